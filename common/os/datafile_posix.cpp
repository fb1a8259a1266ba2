#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/os/datafolder_sys.h"
#include "common/os/os.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::os {

namespace winsim = platform::winsim;

namespace detail {

errs::Err Faulted(const std::string& path, const char* op) {
  if (!winsim::IsWindowsPath(path)) return nullptr;
  if (auto f = winsim::Machine::Default()->Faults().Check(op, path)) {
    const std::string_view name = op;
    const std::string what = name == "OpenFile" ? "open" : name == "MoveFileEx" ? "rename" : std::string(name);
    return errs::Errno(winsim::ErrnoFromWin32(f->code), what + " " + path);
  }
  return nullptr;
}

errs::Result<OwnedHandle> OpenAsIs(const std::string& path) {
  auto native = NativePath(path);
  if (!native) return std::unexpected(native.error());
  // Only a pipe or a device does not hold the open, nor a lease's break.
  OwnedHandle file(::open(native->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid()) {
    const int e = errno;
    // Nothing is judged here: a lease another open holds leaves the file
    // in use, never refused.
    if (e == EAGAIN || e == EWOULDBLOCK) return std::unexpected(InUse("file is in use by another open (a lease or a lock)", path));
    return std::unexpected(errs::Errno(e, "open " + path));
  }
  const int fd = static_cast<int>(file.Get());
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

}  // namespace detail

}  // namespace kelvo::common::os
