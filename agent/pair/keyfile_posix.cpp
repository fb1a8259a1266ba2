#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/pair/csr.h"
#include "common/os/datafile.h"
#include "common/os/os.h"

namespace kelvo::agent::pair {

errs::Status ShareCertFile(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  if (::chmod(native->c_str(), 0644) != 0) return std::unexpected(errs::Errno(errno, "chmod " + path));
  return {};
}

errs::Status RestrictKeyFile(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  struct stat st {};
  if (::stat(native->c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  if ((st.st_mode & 0777) == 0600) return {};
  if (::chmod(native->c_str(), 0600) != 0) return std::unexpected(errs::Errno(errno, "chmod " + path));
  return {};
}

namespace {

// Deeper than any folder the agent makes. A deeper tree, which only another
// account could have made, is not walked further: the folder at this depth
// is closed to every other account instead (owned by the service, mode
// 0700), so no other account can reach into what it holds, and the data
// folder's gate refuses anything under folders it has not judged.
constexpr int maxFolderDepth = 32;

// The folder open as fd becomes the process's user's, and no one else may
// create, remove or rename anything in it (group and others lose write
// permission; closedMode, when given, replaces the mode).
errs::Status takeOver(int fd, const std::string& path, mode_t closedMode = 0) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return std::unexpected(errs::Errno(errno, "chown " + path));
  }
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = closedMode != 0 ? closedMode : (mode & 022) != 0 ? (mode & 0755) : mode;
  if (mode != want && ::fchmod(fd, want) != 0) {
    return std::unexpected(errs::Errno(errno, "chmod " + path));
  }
  return {};
}

// Takes over every folder below the folder open as fd, top down, so that
// each is closed to other accounts before what it holds is looked at. Links
// are never followed: a folder swapped for one while the walk runs is
// skipped like any other link. Files keep their owner and mode: whoever
// reads one judges it by them (the data folder's gate), as a file another
// account owns or may write could hold anything.
errs::Status takeOverFolders(int fd, const std::string& path, int depth) {
  int listFd = ::dup(fd);
  if (listFd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    int e = errno;
    ::close(listFd);
    return std::unexpected(errs::Errno(e, "open " + path));
  }
  std::vector<std::string> folders;
  errno = 0;
  for (dirent* ent; (ent = ::readdir(dir)) != nullptr; errno = 0) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) folders.emplace_back(name);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(errs::Errno(e, "read folder " + path));
  for (const std::string& name : folders) {
    const std::string sub = common::os::Join({path, name});
    int subFd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subFd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return std::unexpected(errs::Errno(errno, "open " + sub));
    }
    const bool tooDeep = depth + 1 >= maxFolderDepth;
    errs::Status st = takeOver(subFd, sub, tooDeep ? 0700 : 0);
    if (st && !tooDeep) st = takeOverFolders(subFd, sub, depth + 1);
    ::close(subFd);
    if (!st) return st;
  }
  return {};
}

// Takes over the folder at native (named path) and every folder in it.
errs::Status secureTree(const std::string& native, const std::string& path) {
  // Through one descriptor of the folder itself: a link in its place is
  // refused, and nothing else can be swapped in between the calls.
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(errs::Errno(errno, "open " + path));
    return std::unexpected(errs::New("data folder is not a folder", "path", path));
  }
  // The folder first, so that nothing can be added to it while the folders
  // it holds are taken over.
  errs::Status result = takeOver(fd, path);
  if (result) result = takeOverFolders(fd, path, 0);
  ::close(fd);
  return result;
}

// Whether something other than a folder (a link included) is at native.
bool notAFolder(const std::string& native) {
  struct stat st {};
  return ::lstat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

errs::Status SecureDataDir(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  // A data folder in the vendor folder: every account may make that folder
  // in ProgramData before the service first runs, and its owner could
  // rename the data folder away and put one of its own in its place at any
  // time. The vendor folder is secured first, with all it holds; a link or
  // file in its place, or in the data folder's, is set aside.
  const bool inVendor = common::os::InDataVendorFolder(path);
  const std::string vendor = common::os::DataVendorFolder();
  auto vendorNative = common::os::NativePath(vendor);
  if (!vendorNative) return std::unexpected(vendorNative.error());
  if (inVendor) {
    for (const std::string& p : {vendor, path}) {
      auto n = common::os::NativePath(p);
      if (!n) return std::unexpected(n.error());
      if (p == path) {
        // The vendor folder is the service's by now: nothing can be put
        // between this look and the set-aside.
        if (auto st = secureTree(*vendorNative, vendor); !st) return st;
      }
      if (notAFolder(*n)) {
        if (auto st = common::os::SetAside(p); !st) return st;
      }
      std::error_code ec;
      std::filesystem::create_directories(*n, ec);
      if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + p));
    }
    // Walked with the vendor folder, or made just now by this process.
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(*native, ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + path));
  return secureTree(*native, path);
}

errs::Status CheckOwnFile(const std::string& path) { return common::os::CheckDataFile(path); }

}  // namespace kelvo::agent::pair
