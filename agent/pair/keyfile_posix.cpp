#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
  struct stat st {};
  errs::Status result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(errs::Errno(errno, "stat " + path));
  } else if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    result = std::unexpected(errs::Errno(errno, "chown " + path));
  } else if ((st.st_mode & 022) != 0 && ::fchmod(fd, st.st_mode & 0755) != 0) {
    result = std::unexpected(errs::Errno(errno, "chmod " + path));
  }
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
