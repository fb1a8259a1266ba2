// Disk image files for tests: a sparse file in its own temporary directory
// (removed with the object), opened read-write through the file-system
// package, and a runner for the independent partitioning tools.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "common/disk/diskfs/util/util.h"
#include "common/fs/fs.h"

namespace kelvo::common::disk::testing {

class Image {
 public:
  explicit Image(std::int64_t size);
  // A new image with the same size and bytes (holes stay holes): the
  // partitioning tools take a second or so per run, so tests that need many
  // copies of one table make it once.
  explicit Image(const Image& from);
  ~Image();
  Image& operator=(const Image&) = delete;

  const std::string& Path() const { return path_; }
  diskfs::util::File& File() { return *file_; }
  std::int64_t Size() const { return size_; }
  // Sets the file's length (sparse when growing).
  void Resize(std::int64_t size);
  std::vector<std::uint8_t> ReadBytes(std::int64_t offset, size_t n);
  void WriteBytes(std::int64_t offset, const std::vector<std::uint8_t>& b);

 private:
  std::string dir_;
  std::string path_;
  std::int64_t size_;
  std::unique_ptr<fs::File> raw_;
  std::unique_ptr<diskfs::util::File> file_;
};

struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};
// Runs a shell command line.
Ran Run(const std::string& command);

std::uint32_t CRC32(std::span<const std::uint8_t> b);

// Edits the primary GPT header (LBA 1 of an image with 512-byte sectors),
// then recomputes the entry array's checksum (when asked, over the array the
// edited header describes) and the header's own.
void PatchGPTHeader(Image& img, const std::function<void(std::vector<std::uint8_t>& header)>& edit,
                    bool fixArrayCRC);

}  // namespace kelvo::common::disk::testing
