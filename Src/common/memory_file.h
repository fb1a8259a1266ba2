// A change file held in memory, for user-mode tools and tests: reads return
// what lies below the end of the data, writes grow the data up to an
// optional capacity (a preallocated file that is too small) and fall short
// beyond it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Src/common/change_file.h"

namespace kelvo::Src::common {

class MemoryChangeFile final : public ChangeFileIo {
 public:
  MemoryChangeFile() = default;
  explicit MemoryChangeFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  void set_capacity(std::uint64_t capacity) { capacity_ = capacity; }
  // Fails every transfer after this many more succeeded (negative: never).
  void fail_after(int transfers, NTSTATUS status) {
    failAfter_ = transfers;
    failStatus_ = status;
  }

  NTSTATUS Read(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                std::uint64_t* bytesRead) override {
    *bytesRead = 0;
    if (Fails()) return failStatus_;
    for (std::uint32_t p = 0; p < pageCount; ++p) {
      std::uint64_t at = fileOffset + std::uint64_t{p} * KELVOCBT_PAGE_SIZE;
      if (at >= bytes_.size()) break;
      std::uint64_t n = std::min<std::uint64_t>(KELVOCBT_PAGE_SIZE, bytes_.size() - at);
      std::memcpy(pages[p], bytes_.data() + at, n);
      *bytesRead += n;
      if (n < KELVOCBT_PAGE_SIZE) break;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Write(std::uint64_t fileOffset, const std::uint8_t* const* pages, std::uint32_t pageCount,
                 std::uint64_t* bytesWritten) override {
    *bytesWritten = 0;
    if (Fails()) return failStatus_;
    for (std::uint32_t p = 0; p < pageCount; ++p) {
      std::uint64_t at = fileOffset + std::uint64_t{p} * KELVOCBT_PAGE_SIZE;
      if (at + KELVOCBT_PAGE_SIZE > capacity_) break;
      if (bytes_.size() < at + KELVOCBT_PAGE_SIZE) bytes_.resize(at + KELVOCBT_PAGE_SIZE);
      std::memcpy(bytes_.data() + at, pages[p], KELVOCBT_PAGE_SIZE);
      *bytesWritten += KELVOCBT_PAGE_SIZE;
    }
    return STATUS_SUCCESS;
  }

 private:
  bool Fails() { return failAfter_ >= 0 && failAfter_-- == 0; }

  std::vector<std::uint8_t> bytes_;
  std::uint64_t capacity_ = std::numeric_limits<std::uint64_t>::max();
  int failAfter_ = -1;
  NTSTATUS failStatus_ = STATUS_SUCCESS;
};

}  // namespace kelvo::Src::common
