#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "agent/pair/csr.h"
#include "common/os/os.h"

namespace kelvo::agent::pair {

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
  struct stat st {};
  if (::lstat(native->c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errs::New("data folder is not a folder", "path", path));
  if (st.st_uid != ::geteuid() && ::chown(native->c_str(), ::geteuid(), ::getegid()) != 0) {
    return std::unexpected(errs::Errno(errno, "chown " + path));
  }
  if ((st.st_mode & 022) != 0 && ::chmod(native->c_str(), st.st_mode & 0755) != 0) {
    return std::unexpected(errs::Errno(errno, "chmod " + path));
  }
  return {};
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
