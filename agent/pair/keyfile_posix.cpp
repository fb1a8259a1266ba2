#include <sys/stat.h>

#include <cerrno>

#include "agent/pair/csr.h"
#include "common/os/os.h"

namespace kelvo::agent::pair {

namespace {

// Gives the file exactly the permission bits mode.
errs::Status setMode(const std::string& path, mode_t mode) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  struct stat st {};
  if (::stat(native->c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  if ((st.st_mode & 0777) == mode) return {};
  if (::chmod(native->c_str(), mode) != 0) return std::unexpected(errs::Errno(errno, "chmod " + path));
  return {};
}

}  // namespace

errs::Status RestrictKeyFile(const std::string& path) { return setMode(path, 0600); }

errs::Status ShareCertFile(const std::string& path) { return setMode(path, 0644); }

}  // namespace kelvo::agent::pair
