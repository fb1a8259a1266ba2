// Byte buffers whose start is aligned for unbuffered device reads, which
// need buffers aligned to the sector size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/errs/errors.h"

namespace kelvo::common::disk::diskfs::odirect {

// The alignment default: one page, which serves every sector size up to it.
inline constexpr int pageSize = 4096;

// "odirect: allocation failed", made once.
const errs::Err& ErrFailedAlloc();

// Exactly size bytes at an aligned address; the spare bytes behind them up
// to size rounded up to the alignment stay reachable as capacity, which
// depends only on size and alignment, never on where the memory lies.
// Movable, owns its memory.
class Buffer {
 public:
  Buffer() = default;
  char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<char> span() const { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {reinterpret_cast<const std::uint8_t*>(data_), size_}; }

 private:
  friend errs::Result<Buffer> allocate(std::int64_t size, std::int64_t align, bool zero);
  std::unique_ptr<char[]> mem_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// size bytes, all zero, whose address is a multiple of the alignment: an
// alignment of 0 or less becomes pageSize, any other is rounded up to a
// multiple of pageSize. The capacity is size rounded up to that
// alignment. A size of 0 or less fails with "invalid odirect buffer size"
// wrapping ErrFailedAlloc, with the field size.
errs::Result<Buffer> Alloc(std::int64_t size, std::int64_t align);

// As Alloc, but the bytes are not set: they hold whatever the memory held
// before. Only for callers that overwrite every byte they later use (a
// read that fills exactly what is sent), since anything else would pass on
// stale memory.
errs::Result<Buffer> AllocUnset(std::int64_t size, std::int64_t align);

}  // namespace kelvo::common::disk::diskfs::odirect
