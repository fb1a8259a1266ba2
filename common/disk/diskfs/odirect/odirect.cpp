#include "common/disk/diskfs/odirect/odirect.h"

#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kelvo::common::disk::diskfs::odirect {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr size_t hugePage = 2 << 20;
#else
constexpr size_t hugePage = 0;
#endif

// Asks for huge pages for the whole 2 MiB pages inside a large buffer. A
// fresh page costs its first touch, a fault per 4 KiB; on a virtual machine
// that is 13-30 us each, and a backup's first batch buffers (17 of 4 MiB)
// took about 0.3 s of its reading thread to fault in. A huge page is one
// fault per 2 MiB. Only pages wholly inside the block are marked, so no
// byte of memory beyond it is taken; memory already faulted in (a block
// the allocator had before) stays as it is. Advice only: where it is
// refused the pages come as before.
void preferHugePages([[maybe_unused]] char* p, [[maybe_unused]] size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + hugePage - 1) & ~(hugePage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(hugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

// Where the data of a buffer of this capacity starts: on a multiple of the
// alignment, and of the huge page once the buffer holds one, so that a 4 MiB
// batch lies on two whole huge pages rather than on one and 2 MiB of small
// ones. The room that placement needs before the data is address space
// only: nothing touches it, so no page of it is ever faulted in.
size_t placement(size_t capacity, size_t align) {
  if (hugePage != 0 && capacity >= hugePage && hugePage % align == 0) return hugePage;
  return align;
}

}  // namespace

const errs::Err& ErrFailedAlloc() {
  static const errs::Err& err = *new errs::Err(errs::Plain("odirect: allocation failed"));
  return err;
}

errs::Result<Buffer> allocate(std::int64_t size, std::int64_t align, bool zero) {
  if (size <= 0) {
    return std::unexpected(errs::WrapMessage("invalid odirect buffer size", ErrFailedAlloc(), "size", size));
  }
  if (align <= 0) align = pageSize;
  if (align % pageSize != 0) align = (align / pageSize + 1) * pageSize;
  const auto a = static_cast<std::uint64_t>(align);
  const auto s = static_cast<std::uint64_t>(size);
  // The size comes from callers that may have read it from a disk: refuse
  // what cannot be had (or whose rounding overflows) instead of ending the
  // process.
  if (a > SIZE_MAX / 4 || s > SIZE_MAX / 2 - 2 * a) {
    return std::unexpected(errs::WrapMessage("invalid odirect buffer size", ErrFailedAlloc(), "size", size));
  }
  const size_t capacity = static_cast<size_t>((s + a - 1) / a * a);
  // A plain block with room to align inside it, not an aligned allocation:
  // the allocator hands a freed block of one size back for the next of
  // that size, while its aligned allocations split blocks and left the
  // batches' memory to be faulted in afresh again and again.
  const size_t place = placement(capacity, static_cast<size_t>(a));
  Buffer b;
  b.mem_.reset(new (std::nothrow) char[capacity + place]);
  if (!b.mem_) {
    return std::unexpected(errs::WrapMessage("invalid odirect buffer size", ErrFailedAlloc(), "size", size));
  }
  preferHugePages(b.mem_.get(), capacity + place);
  const auto start = reinterpret_cast<std::uintptr_t>(b.mem_.get());
  b.data_ = b.mem_.get() + (place - start % place) % place;
  if (zero) std::memset(b.data_, 0, capacity);
  b.size_ = static_cast<size_t>(s);
  b.capacity_ = capacity;
  return b;
}

errs::Result<Buffer> Alloc(std::int64_t size, std::int64_t align) { return allocate(size, align, true); }

errs::Result<Buffer> AllocUnset(std::int64_t size, std::int64_t align) { return allocate(size, align, false); }

}  // namespace kelvo::common::disk::diskfs::odirect
