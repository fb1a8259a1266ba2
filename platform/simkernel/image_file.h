// A disk image opened by the simulated kernel: a file descriptor with
// positioned reads and writes, seen by the partition-table writers as their
// random-access file.
#pragma once

#include <memory>
#include <string>

#include "common/disk/diskfs/util/util.h"
#include "common/errs/errors.h"

namespace kelvo::platform::simkernel {

namespace errs = common::errs;

class ImageFile final : public common::disk::diskfs::util::File {
 public:
  static errs::Result<std::unique_ptr<ImageFile>> Open(const std::string& path);
  // For reads only: its writes fail.
  static errs::Result<std::unique_ptr<ImageFile>> OpenReadOnly(const std::string& path);
  // Takes over an open descriptor (a scratch file holding bytes copied under
  // the kernel's lock, for instance).
  static std::unique_ptr<ImageFile> Adopt(int fd, std::string name) {
    return std::unique_ptr<ImageFile>(new ImageFile(fd, std::move(name)));
  }
  ~ImageFile() override;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  int Fd() const { return fd_; }
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override;
  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) override;

 private:
  ImageFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace kelvo::platform::simkernel
