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

// Exactly size bytes (zeroed) inside an allocation of size + alignment; the
// spare bytes behind them stay reachable as capacity. Movable, owns its
// memory.
class Buffer {
 public:
  Buffer() = default;
  char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<char> span() const { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {reinterpret_cast<const std::uint8_t*>(data_), size_}; }

 private:
  friend errs::Result<Buffer> Alloc(std::int64_t size, std::int64_t align);
  std::unique_ptr<char[]> mem_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// size bytes whose address is a multiple of the alignment: an alignment of
// 0 or less becomes pageSize, any other is rounded up to a multiple of
// pageSize. A size of 0 or less fails with "invalid odirect buffer size"
// wrapping ErrFailedAlloc, with the field size.
errs::Result<Buffer> Alloc(std::int64_t size, std::int64_t align);

}  // namespace kelvo::common::disk::diskfs::odirect
