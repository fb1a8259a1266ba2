/*
 * Implements the by-path and by-handle file operations on POSIX system calls. OpenRead and Create
 * both go through one open helper that fixes the safety flags, and the handle they return is a
 * plain descriptor that the caller passes to Size, Read, Write and Sync and must release with
 * Close. No state is kept here; failures come back as errors built from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/os/rotating_file_sys.h"

namespace kelvo::common::os::rotsys {

namespace {

errs::Err sysErr(const char* op, const std::string& name) { return errs::Errno(errno, std::string(op) + " " + name); }

// Never through a link at name, never waiting at the open for a pipe's
// other end.
errs::Result<Handle> open(const std::string& name, int flags, std::uint32_t perm) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sysErr("open", name));
  // O_NONBLOCK was wanted for the open alone. Left set, a later read of a pipe with no data would
  // fail with EAGAIN instead of waiting.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

errs::Result<Handle> OpenRead(const std::string& name) { return open(name, O_RDONLY, 0); }

errs::Result<Handle> Create(const std::string& name, std::uint32_t perm) {
  return open(name, O_RDWR | O_CREAT | O_EXCL, perm);
}

errs::Result<std::uint64_t> Size(Handle h) {
  // Asks the descriptor, not a name, so the answer stays with the open file even after a rename.
  struct stat st{};
  if (::fstat(static_cast<int>(h), &st) != 0) return std::unexpected(errs::Errno(errno, "stat"));
  return static_cast<std::uint64_t>(st.st_size);
}

Written Write(Handle h, std::span<const std::byte> data) {
  Written w;
  while (w.n < data.size()) {
    // A short write goes on where it stopped: if 60 of 100 bytes went out, the next call offers
    // the 40 from offset 60. Empty data makes no call and succeeds with n 0.
    ssize_t r = ::write(static_cast<int>(h), data.data() + w.n, data.size() - w.n);
    if (r < 0) {
      if (errno == EINTR) continue;
      w.err = errs::Errno(errno, "write");
      break;
    }
    w.n += static_cast<size_t>(r);
  }
  return w;
}

errs::Result<size_t> Read(Handle h, std::span<std::byte> buf) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(h), buf.data(), buf.size());
    // One successful read is enough, so fewer bytes than buf holds is normal and not the end.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(errs::Errno(errno, "read"));
  }
}

errs::Status Close(Handle h) {
  // The descriptor is gone even when close reports a failure; EINTR is not
  // one (retrying could close a descriptor another thread just got).
  if (::close(static_cast<int>(h)) != 0 && errno != EINTR) return std::unexpected(errs::Errno(errno, "close"));
  return {};
}

errs::Status Sync(Handle h) {
  if (::fsync(static_cast<int>(h)) != 0) return std::unexpected(errs::Errno(errno, "sync"));
  return {};
}

errs::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysErr("rename", from + " " + to));
  return {};
}

errs::Status Remove(const std::string& name) {
  if (::unlink(name.c_str()) != 0) return std::unexpected(sysErr("remove", name));
  return {};
}

bool IsNotExist(const errs::Err& err) {
  auto se = errs::As<errs::SysError>(err);
  // Other failures, such as a denied permission, give false.
  return se && se->code() == ENOENT;
}

errs::Err NotOpen(const std::string& op) { return errs::Errno(EINVAL, op); }

}  // namespace kelvo::common::os::rotsys
