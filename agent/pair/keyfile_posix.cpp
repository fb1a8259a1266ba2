/*
 * Sets the POSIX permission bits of the pairing files by path, passing a failed path conversion or
 * system call back as an error.
 */
#include <sys/stat.h>

#include <cerrno>

#include "agent/pair/csr.h"
#include "common/os/datafile.h"
#include "common/os/os.h"

namespace kelvo::agent::pair {

errs::Status ShareCertFile(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  // chmod ignores the umask, so the mode ends as exactly 0644.
  if (::chmod(native->c_str(), 0644) != 0) return std::unexpected(errs::Errno(errno, "chmod " + path));
  return {};
}

errs::Status RestrictKeyFile(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  struct stat st {};
  if (::stat(native->c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
  // Only the nine permission bits count: 0600 returns without a write, while 0644 or 0400 goes on
  // to chmod.
  if ((st.st_mode & 0777) == 0600) return {};
  if (::chmod(native->c_str(), 0600) != 0) return std::unexpected(errs::Errno(errno, "chmod " + path));
  return {};
}

errs::Status CheckOwnFile(const std::string& path) { return common::os::CheckDataFile(path); }

}  // namespace kelvo::agent::pair
