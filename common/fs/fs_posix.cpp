// realFS on Linux: the real POSIX file facility, with Windows path texts put
// onto the simulated machine's root by its path mapper. Every primitive also
// honours the machine's fault table under its own name (Lstat, Stat, Mkdir,
// OpenFile, ReadDir, Readlink, Remove, Rename, Link, Symlink; Read and Write
// on an open file), with the caller's path text as the object, so that
// failures the real facility cannot be made to produce here (access denied
// while running as root, a short read) can still be reached.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>

#include "common/fs/fs_internal.h"
#include "common/fs/fs_posix.h"
#include "common/fs/volumes_posix.h"
#include "common/util/random.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::fs {

namespace {

namespace winsim = platform::winsim;
using MachinePtr = std::shared_ptr<const winsim::Machine>;

// Turns a POSIX st_mode into the portable layout of fs.h. Only the nine permission bits are kept,
// so set-user-ID and sticky bits are dropped. A regular file gets no type bit, and a character
// device gets two. A folder of mode 0755 becomes ModeDir | 0755, which is 0x800001ED.
std::uint32_t modeOf(const struct stat& st) {
  std::uint32_t m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFBLK:
      m |= ModeDevice;
      break;
    case S_IFCHR:
      m |= ModeDevice | ModeCharDevice;
      break;
    case S_IFDIR:
      m |= ModeDir;
      break;
    case S_IFIFO:
      m |= ModeNamedPipe;
      break;
    case S_IFLNK:
      m |= ModeSymLink;
      break;
    case S_IFSOCK:
      m |= ModeSocket;
      break;
    default:
      break;
  }
  return m;
}

// The name comes from the caller because struct stat holds none. With the result of lstat on a
// link, size is the length of the target text and isDir is false even if the link leads to a
// folder.
FileInfo infoOf(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = modeOf(st);
  fi.modTime = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  fi.isDir = S_ISDIR(st.st_mode);
  return fi;
}

// The last element of a path of either kind.
std::string baseName(std::string_view path) {
  // Only in a Windows text does the backslash separate; in a POSIX path it is an ordinary
  // character of the name. "C:\a\b\" gives "b", "C:\" gives "C:", and "/a/b" gives "b".
  bool win = winsim::IsWindowsPath(path);
  while (path.size() > 1 && (path.back() == '/' || (win && path.back() == '\\'))) path.remove_suffix(1);
  size_t cut = path.find_last_of(win ? "\\/" : "/");
  if (cut == std::string_view::npos) return std::string(path);
  // Only a text that is a single separator gets here, as the loop above leaves one character
  // standing. Taking the part after the cut would give an empty name.
  if (cut + 1 == path.size()) return std::string(path);  // a root
  return std::string(path.substr(cut + 1));
}

// A timeout fault is reported as ETIMEDOUT whatever code it carries; other kinds have their Win32
// number translated to an errno.
int faultErrno(const winsim::Fault& f) {
  return f.kind == winsim::Fault::Kind::Timeout ? ETIMEDOUT : winsim::ErrnoFromWin32(f.code);
}

// Built with errs::Errno like the real failures, so IsNotExist and IsExist judge an injected
// failure by its errno in the same way.
errs::Err faultError(const winsim::Fault& f, const std::string& op, const std::string& path) {
  return errs::Errno(faultErrno(f), op + " " + path);
}

// Owns the descriptor, and holds the machine by shared pointer so that the fault table outlives
// the FS that opened the file. path_ is the caller's text, used for fault checks and messages and
// never to reach the file again.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path, MachinePtr m) : fd_(fd), path_(std::move(path)), m_(std::move(m)) {}
  // Closes a file the caller left open. A failure of that close is lost here, so a writer that
  // needs to know about it must call Close itself.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  errs::Status Close() override {
    if (fd_ < 0) return std::unexpected(errs::Errno(EBADF, "close " + path_));
    // fd_ becomes -1 before the close, so neither a second Close (which gets EBADF) nor the
    // destructor can close a number the system has since given to another file.
    int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is released even when close reports EINTR. That counts as success,
    // and a retry could hit another thread's new descriptor.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errs::Errno(errno, "close " + path_));
    return {};
  }
  std::uintptr_t Fd() const override { return static_cast<std::uintptr_t>(fd_); }

  // The offset -1 tells readOp to use and advance the file's own position. ReadAt must therefore
  // refuse negative offsets first, or they would turn into sequential reads.
  errs::Result<size_t> Read(std::span<char> buf) override { return readOp(buf, -1); }
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(std::make_shared<PathError>("readat", path_, errs::Errno(EINVAL, "")));
    return readOp(buf, offset);
  }

  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Any whence other than 0 and 1 counts from the end: Seek(-10, 2) on a file of 100 bytes gives
    // 90.
    off_t r = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) return std::unexpected(errs::Errno(errno, "seek " + path_));
    return r;
  }
  // The file position stays where it was. Growing a file this way fills the new part with zero
  // bytes.
  errs::Status Truncate(std::int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return std::unexpected(errs::Errno(errno, "truncate " + path_));
    return {};
  }
  errs::Result<size_t> Write(std::span<const char> buf) override { return writeOp(buf, -1); }
  errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(errs::Errno(EINVAL, "writeat " + path_));
    return writeOp(buf, offset);
  }

 private:
  // Reads until buf is full or the file ends for ReadAt (as pread callers
  // expect), once for Read.
  errs::Result<size_t> readOp(std::span<char> buf, std::int64_t offset) {
    const char* op = offset < 0 ? "read" : "readat";
    // The errno text is left empty because PathError already supplies the operation and the path.
    // The error number comes in as an argument, so the allocations here cannot overwrite it.
    auto failed = [&](int e) { return std::unexpected(errs::Err(std::make_shared<PathError>(op, path_, errs::Errno(e, "")))); };
    // Asked once per call, not once per system call. A short-read fault is no failure: it only
    // shrinks the buffer, so with 4096 bytes asked and a fault of 100, at most 100 arrive and the
    // caller must cope.
    if (auto f = m_->Faults().Check("Read", path_)) {
      if (f->kind != winsim::Fault::Kind::ShortRead) return failed(faultErrno(*f));
      buf = buf.first(std::min<size_t>(buf.size(), f->bytes));
    }
    size_t done = 0;
    while (done < buf.size()) {
      // A sequential read moves the kernel's position, while pread leaves it alone and needs the
      // progress added to the offset. ReadAt of 100 bytes at 950 in a file of 1000 gets 50, then 0
      // at offset 1000, and returns 50.
      ssize_t n = offset < 0 ? ::read(fd_, buf.data() + done, buf.size() - done)
                             : ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += static_cast<size_t>(n);
      // Read stops after one successful call, since waiting to fill the buffer could block on a
      // pipe or terminal that has already delivered data.
      if (n == 0 || offset < 0) break;
    }
    return done;
  }

  // Unlike readOp, this loops for both forms until the whole buffer is written, so a success
  // always returns buf.size(). On a failure the bytes already written stay in the file and their
  // count is not reported.
  errs::Result<size_t> writeOp(std::span<const char> buf, std::int64_t offset) {
    const char* op = offset < 0 ? "write " : "writeat ";
    if (auto f = m_->Faults().Check("Write", path_)) return std::unexpected(faultError(*f, op, path_));
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = offset < 0 ? ::write(fd_, buf.data() + done, buf.size() - done)
                             : ::pwrite(fd_, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errs::Errno(errno, op + path_));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  int fd_;
  std::string path_;
  MachinePtr m_;
};

// Each operation first asks volumes_ whether the path belongs to a volume served by the machine's
// kernel. Such paths must never reach the POSIX calls; the rest are mapped to a host path by
// prepare or map.
class PosixFS final : public internal::BaseFS {
 public:
  // A null machine stands for the process's default one, which machine() resolves.
  explicit PosixFS(MachinePtr m) : fixed_(std::move(m)), volumes_(machine()) {}

  errs::Status Link(const std::string& oldPath, const std::string& newPath) override {
    // Hard links are not offered on the kernel's volumes, so one routed side is enough to refuse.
    if (volumes_.Routed(oldPath) || volumes_.Routed(newPath)) return fail(ENOTSUP, "link", oldPath + " " + newPath);
    auto [o, n] = two("link", "Link", oldPath, newPath);
    if (!o) return std::unexpected(o.error());
    if (!n) return std::unexpected(n.error());
    if (::link(o->c_str(), n->c_str()) != 0) {
      // errno is copied before the message is built: the string allocations may change it, and the
      // order in which arguments are evaluated is not fixed.
      int e = errno;
      return fail(e, "link", oldPath + " " + newPath);
    }
    return {};
  }

  errs::Result<FileInfo> Lstat(const std::string& path) override { return statOp("Lstat", "lstat", path, true); }
  errs::Result<FileInfo> Stat(const std::string& path) override { return statOp("Stat", "stat", path, false); }

  errs::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, std::uint32_t perm) override {
    if (volumes_.Routed(path)) {
      if (auto e = faultOnly("OpenFile", "open", path)) return std::unexpected(e);
      return volumes_.Open(path, flags);
    }
    auto host = prepare("OpenFile", "open", path);
    if (!host) return std::unexpected(host.error());
    // Close-on-exec is set in the open itself, so a process started by another thread cannot
    // inherit the descriptor in between.
    int f = O_CLOEXEC;
    // The low two bits hold the access mode and the rest are options, translated one by one so
    // that the values in fs.h need not equal the platform's. 0x241 is write-only, create and
    // truncate. The unused mode 3 falls to read-only.
    switch (flags & 3) {
      case OpenWriteOnly:
        f |= O_WRONLY;
        break;
      case OpenReadWrite:
        f |= O_RDWR;
        break;
      default:
        f |= O_RDONLY;
    }
    if (flags & OpenCreate) f |= O_CREAT;
    if (flags & OpenExclusive) f |= O_EXCL;
    if (flags & OpenTruncate) f |= O_TRUNC;
    if (flags & OpenAppend) f |= O_APPEND;
    // perm matters only when the file is created, and the umask may still narrow it.
    int fd = ::open(host->c_str(), f, perm & 07777);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path, machine()));
  }

  errs::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    // Checked here and not through prepare because an Empty fault is an answer, a folder without
    // entries, and not an error. It comes before the routing, so it covers the kernel's volumes
    // too.
    if (auto f = machine()->Faults().Check("ReadDir", path); f && f->kind == winsim::Fault::Kind::Empty) {
      return std::vector<DirEntry>{};
    } else if (f) {
      return std::unexpected(faultError(*f, "open", path));
    }
    if (volumes_.Routed(path)) return volumes_.ReadDir(path);
    auto host = map(path, "open");
    if (!host) return std::unexpected(host.error());
    DIR* d = ::opendir(host->c_str());
    if (!d) return std::unexpected(errs::Errno(errno, "open " + path));
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on failure; only errno tells them apart. It must be
    // zero before each call, hence the second reset at the end of the loop, after lstat may have
    // set it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = *host + "/" + name;
      std::uint32_t type = 0;
      switch (e->d_type) {
        case DT_DIR:
          type = ModeDir;
          break;
        case DT_LNK:
          type = ModeSymLink;
          break;
        case DT_REG:
          break;
        // Reached for pipes, sockets and devices, and for file systems that do not report a type.
        // If lstat fails, say because the entry has just vanished, the entry is still listed, with
        // type 0.
        default: {
          struct stat st{};
          if (::lstat(child.c_str(), &st) == 0) type = modeOf(st) & ModeType;
        }
      }
      // The strings are captured by copy because the entry outlives this loop. The lstat runs only
      // when Info is called, so it shows the file as it is then and fails if it is gone.
      out.emplace_back(name, type, [child, name, path]() -> errs::Result<FileInfo> {
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "lstat " + path));
        return infoOf(name, st);
      });
      errno = 0;
    }
    // Saved before closedir can change it. A failure partway discards the entries already read, so
    // a caller never takes a partial list for a full one.
    int e = errno;
    ::closedir(d);
    if (e) return std::unexpected(errs::Errno(e, "readdirent " + path));
    // readdir gives no fixed order; sorting by name makes listings repeatable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); });
    return out;
  }

  errs::Result<std::string> Readlink(const std::string& path) override {
    if (volumes_.Routed(path)) return std::unexpected(errs::Errno(EINVAL, "readlink " + path));
    auto host = prepare("Readlink", "readlink", path);
    if (!host) return std::unexpected(host.error());
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(host->c_str(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(errs::Errno(errno, "readlink " + path));
      // readlink cuts a long target without saying so. A result that fills the buffer may be cut,
      // so it is read again with twice the room: 256, 512 and so on.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    // A link made from a Windows text points into the machine: read it back
    // as the Windows text.
    if (winsim::IsWindowsPath(path)) {
      // A target that has no Windows text is returned below as the host text.
      if (auto w = machine()->WindowsPath(buf)) return *w;
    }
    return buf;
  }

  errs::Status Remove(const std::string& path) override {
    if (volumes_.Routed(path)) {
      if (auto e = faultOnly("Remove", "remove", path)) return std::unexpected(e);
      return volumes_.Remove(path);
    }
    auto host = prepare("Remove", "remove", path);
    if (!host) return std::unexpected(host.error());
    // Tries the path as a file and then as an empty folder, which avoids a separate look that
    // could be out of date by the time of the removal.
    if (::unlink(host->c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(host->c_str()) == 0) return {};
    // Report the error that fits what the path is.
    if (errno != ENOTDIR) e = errno;
    return std::unexpected(errs::Errno(e, "remove " + path));
  }

  errs::Status Rename(const std::string& oldPath, const std::string& newPath) override {
    if (volumes_.Routed(oldPath) || volumes_.Routed(newPath)) {
      if (auto e = faultOnly("Rename", "rename", oldPath)) return std::unexpected(e);
      // A move from the host onto a kernel volume crosses file systems, so it gets EXDEV, as
      // rename(2) gives between mounts.
      if (!volumes_.Routed(oldPath)) return fail(EXDEV, "rename", oldPath + " " + newPath);
      return volumes_.Rename(oldPath, newPath);
    }
    auto [o, n] = two("rename", "Rename", oldPath, newPath);
    if (!o) return std::unexpected(o.error());
    if (!n) return std::unexpected(n.error());
    if (::rename(o->c_str(), n->c_str()) != 0) {
      int e = errno;
      return fail(e, "rename", oldPath + " " + newPath);
    }
    return {};
  }

  errs::Status WriteFileAtomic(const std::string& path, std::string_view data, std::uint32_t perm) override {
    if (volumes_.Routed(path)) return fail(ENOTSUP, "writeatomic", path);
    auto placed = folderAndName(path);
    if (!placed) return std::unexpected(placed.error());
    const auto& [dir, name] = *placed;
    // A step of the write as the fault table knows it.
    auto step = [&](const char* op) -> errs::Err {
      if (auto f = machine()->Faults().Check(op, path)) return faultError(*f, op, path);
      return nullptr;
    };

    // Everything through the folder's one handle: the folder cannot be
    // swapped between the steps, and its flush is the rename's.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return fail(errno, "open folder of", path);
    std::string tmp;
    int fd = -1;
    // The single way out on failure once the folder is open. fd and tmp record how far the write
    // came: a file is closed only while fd is not negative, and removed only while tmp holds its
    // name. The error is built before the call, so the closes here cannot disturb its errno.
    auto cleanup = [&](errs::Err err) -> errs::Status {
      if (fd >= 0) ::close(fd);
      if (!tmp.empty()) ::unlinkat(folder, tmp.c_str(), 0);
      ::close(folder);
      return std::unexpected(std::move(err));
    };
    if (auto e = step("CreateFile")) return cleanup(e);
    // O_EXCL refuses any existing name, links included, so a taken name only leads to another
    // random number. Other errors end the write at once, and so does the 101st collision. tmp is
    // set only after success, so cleanup cannot remove a file made by someone else.
    for (int tries = 0; fd < 0; ++tries) {
      std::string candidate = name + ".tmp-" + std::to_string(util::UniformN(1ull << 32));
      fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0777);
      if (fd >= 0) {
        tmp = std::move(candidate);
      } else if (errno != EEXIST || tries == 100) {
        return cleanup(errs::Errno(errno, "create " + path + ".tmp-"));
      }
    }
    // Exactly the mode asked for: the process's umask may have narrowed it
    // (it never widens it), and a file local users read must be readable.
    if (::fchmod(fd, perm & 0777) != 0) return cleanup(errs::Errno(errno, "chmod " + path + ".tmp-"));
    if (auto e = step("WriteFile")) return cleanup(e);
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return cleanup(errs::Errno(errno, "write " + path + ".tmp-"));
      }
      done += static_cast<size_t>(n);
    }
    if (auto e = step("FlushFileBuffers")) return cleanup(e);
    // The data must be on the disk before the rename. Otherwise a power cut could leave the new
    // name with missing or partial content.
    if (::fsync(fd) != 0) return cleanup(errs::Errno(errno, "sync " + path + ".tmp-"));
    // fd is cleared first so that cleanup does not close it again.
    const int closed = ::close(std::exchange(fd, -1));
    if (closed != 0 && errno != EINTR) return cleanup(errs::Errno(errno, "close " + path + ".tmp-"));
    if (auto e = step("MoveFileEx")) return cleanup(e);
    if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
      return cleanup(errs::Errno(errno, "rename " + path + ".tmp- " + path));
    }
    // The temporary name no longer exists, so cleanup must not unlink it. A failure from here on
    // is still returned, although the new content already stands at path.
    tmp.clear();
    // Until the folder is flushed, a power cut may bring back the old name.
    if (auto e = step("FlushFolder")) return cleanup(e);
    if (::fsync(folder) != 0) return cleanup(errs::Errno(errno, "sync folder of " + path));
    ::close(folder);
    return {};
  }

  errs::Status RemoveAtomicTemporaries(const std::string& path) override {
    // WriteFileAtomic makes nothing on the kernel's volumes.
    if (volumes_.Routed(path)) return {};
    auto placed = folderAndName(path);
    if (!placed) return std::unexpected(placed.error());
    const auto& [dir, name] = *placed;
    // The folder as WriteFileAtomic opens it: a link there is no folder of
    // its writes.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
      // No folder means no temporaries, which is success.
      if (errno == ENOENT) return {};
      return fail(errno, "open folder of", path);
    }
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // folder stays open for the checks and removals below.
    const int listed = ::dup(folder);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!d) {
      const int e = errno;
      if (listed >= 0) ::close(listed);
      ::close(folder);
      return fail(e, "read folder of", path);
    }
    // Names are gathered first and removed after the listing is closed, so that removals do not
    // alter the folder while it is being read.
    std::vector<std::string> found;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (internal::IsAtomicTemporary(name, e->d_name)) found.emplace_back(e->d_name);
      errno = 0;
    }
    const int readErr = errno;
    ::closedir(d);
    errs::Err failed;
    // The failure is kept, but the names found before it are still dealt with.
    if (readErr != 0) failed = errs::Errno(readErr, "read folder of " + path);
    // In messages the temporary is named as the caller names its file.
    auto shown = [&](const std::string& tmp) { return path + tmp.substr(name.size()); };
    for (const std::string& tmp : found) {
      // Only what WriteFileAtomic itself makes there: a plain file of the
      // service's account with one link. Only its own account could swap
      // the name between the look and the removal, the folder being the
      // service's.
      struct stat st{};
      if (::fstatat(folder, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An item that vanished since the listing is already in the wanted state, here and at the
        // unlink below. Other failures are gathered and the loop goes on to the next name.
        if (errno != ENOENT) failed = errs::Join({failed, errs::Errno(errno, "lstat " + shown(tmp))});
        continue;
      }
      const bool own = st.st_uid == ::geteuid() || st.st_uid == 0;
      if (!S_ISREG(st.st_mode) || !own || st.st_nlink != 1) continue;
      if (::unlinkat(folder, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        failed = errs::Join({failed, errs::Errno(errno, "remove " + shown(tmp))});
      }
    }
    ::close(folder);
    if (failed) return std::unexpected(failed);
    return {};
  }

  errs::Status Symlink(const std::string& oldName, const std::string& newName) override {
    if (volumes_.Routed(newName)) return fail(ENOTSUP, "symlink", oldName + " " + newName);
    auto host = prepare("Symlink", "symlink", newName);
    if (!host) return std::unexpected(host.error());
    std::string target = oldName;
    // Only a Windows target is mapped, since the kernel follows the stored text and knows host
    // paths only. A POSIX target, relative ones included, is stored as given. The target need not
    // exist.
    if (winsim::IsWindowsPath(oldName)) {
      auto t = machine()->MapPath(oldName);
      if (!t) return std::unexpected(t.error());
      target = *t;
    }
    if (::symlink(target.c_str(), host->c_str()) != 0) {
      int e = errno;
      return fail(e, "symlink", oldName + " " + newName);
    }
    return {};
  }

 protected:
  errs::Status Mkdir(const std::string& path, std::uint32_t perm) override {
    if (volumes_.Routed(path)) {
      if (auto e = faultOnly("Mkdir", "mkdir", path)) return std::unexpected(e);
      return volumes_.Mkdir(path);
    }
    auto host = prepare("Mkdir", "mkdir", path);
    if (!host) return std::unexpected(host.error());
    // An existing folder fails with EEXIST, the code IsExist looks for.
    if (::mkdir(host->c_str(), perm & 07777) != 0) {
      int e = errno;
      return fail(e, "mkdir", path);
    }
    return {};
  }
  // The temporary folder of the service's account on the machine.
  std::string TempDir() override { return "C:\\Windows\\Temp"; }
  char Separator(std::string_view path) const override { return winsim::IsWindowsPath(path) ? '\\' : '/'; }
  bool IsSeparator(std::string_view path, char c) const override {
    return c == '/' || (c == '\\' && winsim::IsWindowsPath(path));
  }
  // "C:\x" gives 2 and "\\?\C:\x" gives 6. A prefix not followed by a drive letter's colon gives
  // 0.
  size_t VolumeLen(std::string_view path) const override {
    if (path.size() >= 2 && path[1] == ':' && winsim::IsWindowsPath(path)) return 2;
    if (path.size() >= 6 && (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) && path[5] == ':') return 6;
    return 0;
  }
  bool IsExist(const errs::Err& err) const override {
    auto se = errs::As<errs::SysError>(err);
    return se && se->code() == EEXIST;
  }

 private:
  const MachinePtr& machine() const {
    if (fixed_) return fixed_;
    static const MachinePtr def = winsim::Machine::Default();
    return def;
  }

  // A Windows text that cannot be mapped is reported as ENOENT, so callers see a path that does
  // not exist and IsNotExist holds for it.
  errs::Result<std::string> map(const std::string& path, const char* op) const {
    if (!winsim::IsWindowsPath(path)) return path;
    auto host = machine()->MapPath(path);
    if (!host) return std::unexpected(errs::Errno(ENOENT, std::string(op) + " " + path));
    return host;
  }

  // The host folder of path and path's last name, for the calls made
  // through the folder's handle.
  errs::Result<std::pair<std::string, std::string>> folderAndName(const std::string& path) const {
    auto host = map(path, "open");
    if (!host) return std::unexpected(host.error());
    // Works on the host path, where only "/" separates: "/a/b" splits into "/a" and "b", "/b" into
    // "/" and "b", and "b" into "." and "b". A text ending in "/" has no last name and is refused
    // with EISDIR.
    const size_t cut = host->find_last_of('/');
    std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : host->substr(0, cut);
    std::string name = cut == std::string::npos ? *host : host->substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return std::unexpected(errs::Errno(EISDIR, "open " + path));
    return std::pair{std::move(dir), std::move(name)};
  }

  // For routed paths, which have no host path to prepare. Null means no fault is set and the
  // operation goes on.
  errs::Err faultOnly(const char* faultOp, const char* op, const std::string& path) const {
    if (auto f = machine()->Faults().Check(faultOp, path)) return faultError(*f, op, path);
    return nullptr;
  }

  // Fault check, then mapping.
  errs::Result<std::string> prepare(const char* faultOp, const char* op, const std::string& path) const {
    // The fault comes first, so it also takes effect for a path that could not be mapped.
    if (auto f = machine()->Faults().Check(faultOp, path)) return std::unexpected(faultError(*f, op, path));
    return map(path, op);
  }

  // Only the first path is checked for a fault. When it fails, both results carry its error, so
  // callers test the first result and then the second.
  std::pair<errs::Result<std::string>, errs::Result<std::string>> two(const char* op, const char* faultOp,
                                                                      const std::string& a, const std::string& b) {
    auto ha = prepare(faultOp, op, a);
    if (!ha) return {ha, ha};
    return {ha, map(b, op)};
  }

  static errs::Status fail(int e, const char* op, const std::string& what) {
    return std::unexpected(errs::Errno(e, std::string(op) + " " + what));
  }

  errs::Result<FileInfo> statOp(const char* faultOp, const char* op, const std::string& path, bool lstat) {
    if (volumes_.Routed(path)) {
      if (auto e = faultOnly(faultOp, op, path)) return std::unexpected(e);
      return volumes_.Stat(path, lstat);
    }
    auto host = prepare(faultOp, op, path);
    if (!host) return std::unexpected(host.error());
    struct stat st{};
    if ((lstat ? ::lstat(host->c_str(), &st) : ::stat(host->c_str(), &st)) != 0) {
      return std::unexpected(errs::Errno(errno, std::string(op) + " " + path));
    }
    // The name is taken from the caller's text and not from the host path. For Stat through a link
    // it is the link's name with the target's information.
    return infoOf(baseName(path), st);
  }

  // Null means the default machine. It must stay declared before volumes_, whose initializer calls
  // machine() and so reads this field.
  MachinePtr fixed_;
  // Files on the volumes the machine's kernel serves.
  internal::Volumes volumes_;
};

}  // namespace

// Created on the first call and kept for the rest of the process; the initialization of a local
// static is safe between threads.
std::shared_ptr<FS> NewFS() {
  static const std::shared_ptr<FS> shared = std::make_shared<PosixFS>(nullptr);
  return shared;
}

// Gives a separate FS on each call, bound to the given machine; a null machine would select the
// default one.
std::shared_ptr<FS> NewFSOnMachine(std::shared_ptr<const platform::winsim::Machine> machine) {
  return std::make_shared<PosixFS>(std::move(machine));
}

// Judges by the code of the SysError that errs::As finds in err. Only ENOENT counts, so a path
// that runs through a plain file (ENOTDIR) is not "not found".
bool IsNotExist(const errs::Err& err) {
  auto se = errs::As<errs::SysError>(err);
  return se && se->code() == ENOENT;
}

}  // namespace kelvo::common::fs
