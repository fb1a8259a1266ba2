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

// Deeper than any folder the agent makes; a deeper tree, which only another
// account could have made, is refused rather than walked.
constexpr int maxFolderDepth = 32;

// The folder open as fd becomes the process's user's, and no one else may
// create, remove or rename anything in it.
errs::Status takeOver(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return std::unexpected(errs::Errno(errno, "chown " + path));
  }
  if ((st.st_mode & 022) != 0 && ::fchmod(fd, st.st_mode & 0755) != 0) {
    return std::unexpected(errs::Errno(errno, "chmod " + path));
  }
  return {};
}

// Takes over every folder below the folder open as fd, top down, so that
// each is closed to other accounts before what it holds is looked at. Links
// are never followed: a folder swapped for one while the walk runs is
// skipped like any other link. Files keep their owner and mode: whoever
// reads one judges it by them (CheckOwnFile), as a file another account
// owns or may write could hold anything.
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
    if (depth >= maxFolderDepth) return std::unexpected(errs::New("data folder nests too deep", "path", sub));
    int subFd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subFd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return std::unexpected(errs::Errno(errno, "open " + sub));
    }
    errs::Status st = takeOver(subFd, sub);
    if (st) st = takeOverFolders(subFd, sub, depth + 1);
    ::close(subFd);
    if (!st) return st;
  }
  return {};
}

}  // namespace

errs::Status SecureDataDir(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  std::error_code ec;
  std::filesystem::create_directories(*native, ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + path));
  // Through one descriptor of the folder itself: a link in its place is
  // refused, and nothing else can be swapped in between the calls.
  int fd = ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(errs::Errno(errno, "open " + path));
    return std::unexpected(errs::New("data folder is not a folder", "path", path));
  }
  // The folder first, so that nothing can be added to it while the folders
  // it holds are taken over: a folder made before the service first ran
  // (by anyone, as the ProgramData folder lets every account make one) or
  // left by an earlier install may hold folders of another account.
  errs::Status result = takeOver(fd, path);
  if (result) result = takeOverFolders(fd, path, 0);
  ::close(fd);
  return result;
}

errs::Status CheckOwnFile(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  struct stat st {};
  if (::lstat(native->c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errs::New("not a plain file", "path", path));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(errs::New("file is owned by another account", "path", path, "owner_uid",
                                     static_cast<std::int64_t>(st.st_uid)));
  }
  if ((st.st_mode & 022) != 0) {
    return std::unexpected(errs::New("file may be written by another account", "path", path, "mode",
                                     fmt::format("{:04o}", st.st_mode & 07777)));
  }
  return {};
}

}  // namespace kelvo::agent::pair
