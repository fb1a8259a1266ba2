#include "common/disk/diskfs/odirect/odirect.h"

#include <new>

namespace kelvo::common::disk::diskfs::odirect {

const errs::Err& ErrFailedAlloc() {
  static const errs::Err& err = *new errs::Err(errs::Plain("odirect: allocation failed"));
  return err;
}

errs::Result<Buffer> Alloc(std::int64_t size, std::int64_t align) {
  if (size <= 0) {
    return std::unexpected(errs::WrapMessage("invalid odirect buffer size", ErrFailedAlloc(), "size", size));
  }
  if (align <= 0) align = pageSize;
  if (align % pageSize != 0) align = (align / pageSize + 1) * pageSize;
  Buffer b;
  // The size comes from callers that may have read it from a disk: refuse
  // what cannot be had instead of ending the process.
  b.mem_.reset(new (std::nothrow) char[static_cast<size_t>(size + align)]());
  if (!b.mem_) {
    return std::unexpected(errs::WrapMessage("invalid odirect buffer size", ErrFailedAlloc(), "size", size));
  }
  auto start = reinterpret_cast<std::uintptr_t>(b.mem_.get());
  size_t offset = (align - start % align) % align;
  b.data_ = b.mem_.get() + offset;
  b.size_ = static_cast<size_t>(size);
  b.capacity_ = static_cast<size_t>(size + align) - offset;
  return b;
}

}  // namespace kelvo::common::disk::diskfs::odirect
