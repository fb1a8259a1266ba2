#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/os/datafolder_sys.h"
#include "common/fs/fs.h"
#include "common/os/os.h"

namespace kelvo::common::os {

namespace detail {

void CloseNative(OwnedHandle::Native h) { ::close(static_cast<int>(h)); }

errs::Result<std::string> ReadAll(const OwnedHandle& h, const std::string& path) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h.Get()), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace detail

// Its own namespace: the unity build puts the other files of this package
// beside it.
namespace dfp {
namespace {

// A folder is held as a path descriptor: it needs no right to list the
// folder (other accounts only enter the vendor and the data folder), opens
// nothing but the folder itself, and serves every *at() call. O_NOFOLLOW
// with O_DIRECTORY: a link at the name is no folder.
constexpr int kFolderOpen = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The service's account: the process's user, and root, which stands for
// SYSTEM and the Administrators here.
bool serviceOwned(uid_t uid) { return uid == ::geteuid() || uid == 0; }

errs::Err sysErr(int e, std::string_view op, const std::string& path) {
  return errs::Errno(e, std::string(op) + " " + path);
}

errs::Err ownerAndMode(const struct stat& st, const std::string& path, std::string_view what) {
  if (!serviceOwned(st.st_uid)) {
    return errs::NewCode(kUntrustedCode, std::string(what) + " is owned by another account", "path", path,
                         "owner_uid", static_cast<std::int64_t>(st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return errs::NewCode(kUntrustedCode, std::string(what) + " may be written by another account", "path", path,
                         "mode", std::string(mode));
  }
  return nullptr;
}

// Why the folder open as fd is not the service's; null when it is.
errs::Err judgeFolder(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return sysErr(errno, "stat", path);
  if (!S_ISDIR(st.st_mode)) return detail::Refused("not a folder", path);
  return ownerAndMode(st, path, "folder");
}

// Why the file open as fd is not the service's: not a plain file, another
// account's, writable by another account, or with another name (a hard
// link another account made keeps the file reachable from where it
// chooses); null when it is the service's.
errs::Err judgeFile(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return sysErr(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return detail::Refused("not a plain file", path);
  if (errs::Err bad = ownerAndMode(st, path, "file")) return bad;
  if (st.st_nlink != 1) {
    return errs::NewCode(kUntrustedCode, "file has other links", "path", path, "links",
                         static_cast<std::int64_t>(st.st_nlink));
  }
  return nullptr;
}

// An open of a folder that found something else at the name.
bool notAFolder(int e) { return e == ENOTDIR || e == ELOOP; }

// What an open of a file's name found that is not a file to use: a link
// (ELOOP), a socket or a pipe without a reader (ENXIO), a device without a
// driver (ENODEV), a folder (EISDIR).
bool notAFile(int e) { return e == ELOOP || e == ENXIO || e == ENODEV || e == EOPNOTSUPP || e == EISDIR; }

// An open refused for a lease another open holds (a non-blocking open
// does not wait for its break), or for a running program's text.
bool heldOff(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETXTBSY; }

// Why the open of name, refused for what another open holds, failed: the
// item is judged on a path descriptor, which no lease or lock refuses and
// which breaks none. One that is not the service's is refused as any
// other; a file of the service's is in use. Only the service's own account
// can lease a file of the service's (0600, its owner's), and a lease's
// break takes the lease-break time (45 s), so the open is not tried again
// here: the caller goes without the file this time.
errs::Err judgeHeld(int dir, const std::string& name, const std::string& path) {
  OwnedHandle fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return sysErr(errno, "open", path);
  if (errs::Err bad = judgeFile(static_cast<int>(fd.Get()), path)) return bad;
  return detail::InUse("file is in use by another open (a lease or a lock)", path);
}

// Sets the rights of the folder open (as a path descriptor) as fd.
errs::Status chmodFolder(int fd, mode_t mode, const std::string& path) {
  int rw = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rw < 0) return std::unexpected(sysErr(errno, "open", path));
  int rc = ::fchmod(rw, mode);
  int e = errno;
  ::close(rw);
  if (rc != 0) return std::unexpected(sysErr(e, "chmod", path));
  return {};
}

errs::Result<std::string> setAsideFresh(int dirfd, const std::string& folder, std::string_view name) {
  const std::string from(name);
  for (int i = 0; i < detail::kMakeTries; ++i) {
    const std::string fresh = from + detail::FreshSuffix();
    if (::renameat2(dirfd, from.c_str(), dirfd, fresh.c_str(), RENAME_NOREPLACE) == 0) return fresh;
    if (errno != EEXIST) return std::unexpected(sysErr(errno, "set aside", detail::JoinPath(folder, name)));
  }
  return std::unexpected(errs::Errno(EEXIST, "set aside " + detail::JoinPath(folder, name)));
}

// The folder name in the folder open as parent (at folderPath), made with
// mode when missing; one that is not the service's is set aside whole when
// setAside is given, else refused. A folder made here gets mode exactly;
// one found gets no wider rights than mode.
errs::Result<OwnedHandle> makeFolder(int parent, const std::string& folderPath, const std::string& name, mode_t mode,
                                     SetAsides* setAside, bool mayTake) {
  const std::string path = detail::JoinPath(folderPath, name);
  bool made = false;
  for (int i = 0; i < detail::kMakeTries; ++i) {
    errs::Err reason;
    OwnedHandle fd(::openat(parent, name.c_str(), kFolderOpen));
    if (fd.Valid()) {
      reason = judgeFolder(static_cast<int>(fd.Get()), path);
      if (!reason) {
        struct stat st{};
        if (::fstat(static_cast<int>(fd.Get()), &st) != 0) return std::unexpected(sysErr(errno, "stat", path));
        const mode_t want = made ? mode : (st.st_mode & 07777 & mode);
        if ((st.st_mode & 07777) != want) {
          if (auto st2 = chmodFolder(static_cast<int>(fd.Get()), want, path); !st2) return std::unexpected(st2.error());
        }
        return fd;
      }
      if (!errs::HasCode(reason, kUntrustedCode)) return std::unexpected(reason);
    } else if (errno == ENOENT) {
      // Made with no wider rights than mode (the umask may narrow them
      // further); the next pass opens and judges it like any other.
      if (::mkdirat(parent, name.c_str(), mode) == 0) {
        made = true;
        continue;
      }
      if (errno == EEXIST) continue;
      return std::unexpected(sysErr(errno, "mkdir", path));
    } else if (notAFolder(errno)) {
      reason = detail::Refused("not a folder", path);
    } else {
      return std::unexpected(sysErr(errno, "open", path));
    }
    if (!mayTake) return std::unexpected(reason);
    made = false;
    auto fresh = setAsideFresh(parent, folderPath, name);
    if (!fresh) {
      if (fs::IsNotExist(fresh.error())) continue;
      return std::unexpected(fresh.error());
    }
    if (setAside) setAside->push_back({path, detail::JoinPath(folderPath, *fresh), reason});
    detail::AfterJudged(path);
  }
  return std::unexpected(
      errs::New("another account keeps making the folder's name", "path", path, "tries", static_cast<std::int64_t>(detail::kMakeTries)));
}

// The folder at path, opened by its path, judged.
errs::Result<OwnedHandle> openJudgedFolder(const std::string& path) {
  auto native = NativePath(path);
  if (!native) return std::unexpected(native.error());
  OwnedHandle fd(::open(native->c_str(), kFolderOpen));
  if (!fd.Valid()) {
    if (notAFolder(errno)) return std::unexpected(detail::Refused("not a folder", path));
    return std::unexpected(sysErr(errno, "open", path));
  }
  if (errs::Err bad = judgeFolder(static_cast<int>(fd.Get()), path)) return std::unexpected(bad);
  return fd;
}

}  // namespace
}  // namespace dfp

errs::Result<Folder> Folder::MakeServiceIn(const std::string& vendor, const std::string& path, SetAsides* setAside) {
  if (!detail::Within(vendor, path)) {
    // An administrator's explicit folder: made with its parents when
    // missing, judged, never taken.
    auto native = NativePath(path);
    if (!native) return std::unexpected(native.error());
    const auto [parent, name] = FolderAndName(*native);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + path));
    OwnedHandle up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.Valid()) return std::unexpected(dfp::sysErr(errno, "open", path));
    auto fd = dfp::makeFolder(static_cast<int>(up.Get()), FolderAndName(path).first, name, kServiceFolderMode, nullptr, false);
    if (!fd) return std::unexpected(fd.error());
    return Folder(path, std::move(*fd));
  }
  // ProgramData is the system's: opened by its path.
  const auto [programData, vendorName] = FolderAndName(vendor);
  auto native = NativePath(programData);
  if (!native) return std::unexpected(native.error());
  OwnedHandle up(::open(native->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up.Valid()) return std::unexpected(dfp::sysErr(errno, "open", programData));
  auto cur = dfp::makeFolder(static_cast<int>(up.Get()), programData, vendorName, kServiceFolderMode, setAside, true);
  std::string at = vendor;
  for (const std::string& part : detail::Below(vendor, path)) {
    if (!cur) break;
    cur = dfp::makeFolder(static_cast<int>(cur->Get()), at, part, kServiceFolderMode, setAside, true);
    at = detail::JoinPath(at, part);
  }
  if (!cur) return std::unexpected(cur.error());
  return Folder(path, std::move(*cur));
}

errs::Result<Folder> Folder::OpenServiceIn(const std::string& vendor, const std::string& path) {
  if (!detail::Within(vendor, path)) {
    auto fd = dfp::openJudgedFolder(path);
    if (!fd) return std::unexpected(fd.error());
    return Folder(path, std::move(*fd));
  }
  auto cur = dfp::openJudgedFolder(vendor);
  std::string at = vendor;
  for (const std::string& part : detail::Below(vendor, path)) {
    if (!cur) break;
    at = detail::JoinPath(at, part);
    OwnedHandle fd(::openat(static_cast<int>(cur->Get()), part.c_str(), dfp::kFolderOpen));
    if (!fd.Valid()) {
      if (dfp::notAFolder(errno)) return std::unexpected(detail::Refused("not a folder", at));
      return std::unexpected(dfp::sysErr(errno, "open", at));
    }
    if (errs::Err bad = dfp::judgeFolder(static_cast<int>(fd.Get()), at)) return std::unexpected(bad);
    cur = std::move(fd);
  }
  if (!cur) return std::unexpected(cur.error());
  return Folder(path, std::move(*cur));
}

errs::Result<Folder> Folder::OpenAsIs(const std::string& path) {
  auto native = NativePath(path);
  if (!native) return std::unexpected(native.error());
  OwnedHandle fd(::open(native->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(dfp::sysErr(errno, "open", path));
  return Folder(path, std::move(fd));
}

errs::Result<Folder> Folder::Sub(std::string_view name, bool make, std::uint32_t mode, SetAsides* setAside) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  const std::string n(name);
  if (make) {
    auto fd = dfp::makeFolder(static_cast<int>(h_.Get()), path_, n, static_cast<mode_t>(mode), setAside, true);
    if (!fd) return std::unexpected(fd.error());
    return Folder(PathOf(name), std::move(*fd));
  }
  const std::string path = PathOf(name);
  OwnedHandle fd(::openat(static_cast<int>(h_.Get()), n.c_str(), dfp::kFolderOpen));
  if (!fd.Valid()) {
    if (dfp::notAFolder(errno)) return std::unexpected(detail::Refused("not a folder", path));
    return std::unexpected(dfp::sysErr(errno, "open", path));
  }
  if (errs::Err bad = dfp::judgeFolder(static_cast<int>(fd.Get()), path)) return std::unexpected(bad);
  return Folder(path, std::move(fd));
}

errs::Result<std::vector<std::string>> Folder::Names() const {
  int fd = ::openat(static_cast<int>(h_.Get()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(dfp::sysErr(errno, "open", path_));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(dfp::sysErr(e, "open", path_));
  }
  std::vector<std::string> names;
  errno = 0;
  for (dirent* ent; (ent = ::readdir(dir)) != nullptr; errno = 0) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(dfp::sysErr(e, "read folder", path_));
  return names;
}

errs::Result<OwnedHandle> Folder::Open(std::string_view name, ItemOpen how, std::uint32_t perm) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  const std::string n(name), path = PathOf(name);
  const int dir = static_cast<int>(h_.Get());
  // Never a link, never a wait for a pipe's other end or a lease's break.
  constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OwnedHandle fd;
  bool made = false;
  switch (how) {
    case ItemOpen::Read: fd = OwnedHandle(::openat(dir, n.c_str(), O_RDONLY | common)); break;
    case ItemOpen::Append:
      fd = OwnedHandle(::openat(dir, n.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | common, perm));
      made = fd.Valid();
      if (!made && errno == EEXIST) fd = OwnedHandle(::openat(dir, n.c_str(), O_WRONLY | O_APPEND | common));
      break;
    case ItemOpen::CreateNew:
      fd = OwnedHandle(::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | common, perm));
      made = fd.Valid();
      break;
  }
  if (!fd.Valid()) {
    const int e = errno;
    if (dfp::notAFile(e)) return std::unexpected(detail::Refused("not a plain file", path));
    if (dfp::heldOff(e)) return std::unexpected(dfp::judgeHeld(dir, n, path));
    return std::unexpected(dfp::sysErr(e, "open", path));
  }
  const int f = static_cast<int>(fd.Get());
  // Made here: its rights exactly perm, whatever the umask took away.
  if (made && ::fchmod(f, perm) != 0) return std::unexpected(dfp::sysErr(errno, "chmod", path));
  if (errs::Err bad = dfp::judgeFile(f, path)) return std::unexpected(bad);
  if (int fl = ::fcntl(f, F_GETFL); fl >= 0) (void)::fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

errs::Status Folder::Narrow(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  const int f = static_cast<int>(h.Get());
  struct stat st{};
  if (::fstat(f, &st) != 0) return std::unexpected(dfp::sysErr(errno, "stat", PathOf(name)));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~static_cast<mode_t>(perm)) == 0) return {};
  if (::fchmod(f, mode & perm) != 0) return std::unexpected(dfp::sysErr(errno, "chmod", PathOf(name)));
  return {};
}

errs::Status Folder::SetRights(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  if (::fchmod(static_cast<int>(h.Get()), static_cast<mode_t>(perm)) != 0) {
    return std::unexpected(dfp::sysErr(errno, "chmod", PathOf(name)));
  }
  return {};
}

errs::Result<std::string> Folder::SetAsideFresh(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  return dfp::setAsideFresh(static_cast<int>(h_.Get()), path_, name);
}

errs::Status Folder::Rename(std::string_view from, std::string_view to) const {
  if (errs::Err bad = detail::ValidName(from)) return std::unexpected(bad);
  if (errs::Err bad = detail::ValidName(to)) return std::unexpected(bad);
  const int dir = static_cast<int>(h_.Get());
  if (::renameat(dir, std::string(from).c_str(), dir, std::string(to).c_str()) != 0) {
    return std::unexpected(dfp::sysErr(errno, "rename", PathOf(from)));
  }
  return {};
}

errs::Status Folder::RenameNew(std::string_view from, std::string_view to) const {
  if (errs::Err bad = detail::ValidName(from)) return std::unexpected(bad);
  if (errs::Err bad = detail::ValidName(to)) return std::unexpected(bad);
  const int dir = static_cast<int>(h_.Get());
  if (::renameat2(dir, std::string(from).c_str(), dir, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(dfp::sysErr(errno, "rename", PathOf(from)));
  }
  return {};
}

errs::Result<std::string> Folder::Read(std::string_view name) const {
  auto h = Open(name, ItemOpen::Read);
  if (!h) return std::unexpected(h.error());
  detail::AfterJudged(PathOf(name));
  return detail::ReadAll(*h, PathOf(name));
}

errs::Status Folder::Remove(std::string_view name) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  if (::unlinkat(static_cast<int>(h_.Get()), std::string(name).c_str(), 0) != 0) {
    return std::unexpected(dfp::sysErr(errno, "remove", PathOf(name)));
  }
  return {};
}

// No reader's lease holds a rename here (only the file's owner can take
// one), so the copy is replaced whole.
errs::Status Folder::Overwrite(std::string_view name, std::string_view data, std::uint32_t perm) const {
  if (errs::Err bad = detail::ValidName(name)) return std::unexpected(bad);
  return fs::NewFS()->WriteFileAtomic(PathOf(name), data, perm);
}

errs::Status Folder::RemoveUnheld(std::string_view name) const { return Remove(name); }

errs::Status Folder::ProbeUnheld(std::string_view name) const {
  auto h = Open(name, ItemOpen::Read);
  if (!h) return std::unexpected(h.error());
  return {};
}

errs::Result<bool> Folder::Wider(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const {
  struct stat st{};
  if (::fstat(static_cast<int>(h.Get()), &st) != 0) return std::unexpected(dfp::sysErr(errno, "stat", PathOf(name)));
  return (st.st_mode & 07777 & ~static_cast<mode_t>(perm)) != 0;
}

errs::Status Folder::Flush() const {
  // The folder is held as a path descriptor, which takes no fsync: the
  // folder itself is opened for it.
  const int fd = ::openat(static_cast<int>(h_.Get()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(dfp::sysErr(errno, "open", path_));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(dfp::sysErr(e, "sync", path_));
  return {};
}

}  // namespace kelvo::common::os
