#include "platform/simkernel/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::platform::simkernel {

errs::Result<std::unique_ptr<ImageFile>> ImageFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  return std::unique_ptr<ImageFile>(new ImageFile(fd, path));
}

errs::Result<std::unique_ptr<ImageFile>> ImageFile::OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  return std::unique_ptr<ImageFile>(new ImageFile(fd, path));
}

ImageFile::~ImageFile() { ::close(fd_); }

errs::Result<size_t> ImageFile::ReadAt(std::span<char> buf, std::int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "read " + path_));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

errs::Result<std::int64_t> ImageFile::Seek(std::int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return std::unexpected(errs::Errno(errno, "seek " + path_));
  return r;
}

errs::Result<size_t> ImageFile::WriteAt(std::span<const char> buf, std::int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "write " + path_));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace kelvo::platform::simkernel
