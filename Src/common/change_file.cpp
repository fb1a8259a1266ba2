#include "Src/common/change_file.h"

namespace kelvo::Src::common {

namespace {

constexpr std::uint32_t kHeaderPages = KELVOCBT_CHANGE_FILE_HEADER_SIZE / KELVOCBT_PAGE_SIZE;

std::uint64_t Word(const std::uint8_t* bits, std::uint32_t w) {
  std::uint64_t v;
  __builtin_memcpy(&v, bits + w * 8, sizeof v);
  return v;
}

bool IsKnownKind(std::uint32_t kind) {
  return kind >= KELVOCBT_CHANGE_FILE_VOLUME && kind <= KELVOCBT_CHANGE_FILE_RECOVERED;
}

// Every first-level bit set exactly when its slot has a page bit set.
bool PresenceConsistent(const KELVOCBT_CHANGE_FILE_HEADER* h) {
  for (std::uint32_t i = 0; i < KELVOCBT_L1_SLOTS; ++i) {
    const std::uint8_t* slot = h->PagePresent + i * (KELVOCBT_L2_ENTRIES / 8);
    bool any = false;
    for (std::uint32_t w = 0; w < KELVOCBT_L2_ENTRIES / 64; ++w) any = any || Word(slot, w) != 0;
    if (any != TestBit(h->FirstLevelPresent, i)) return false;
  }
  return true;
}

// Runs of set bits in one page, via 64-bit words.
NTSTATUS PageRuns(const std::uint8_t* page, std::uint32_t pageIndex, std::uint32_t blockSize,
                  ChangeFileRunCallback fn, void* context) {
  constexpr std::uint32_t kWords = KELVOCBT_BITS_PER_PAGE / 64;
  std::uint32_t k = 0;
  while (k < KELVOCBT_BITS_PER_PAGE) {
    std::uint32_t w = k >> 6;
    std::uint64_t bits = Word(page, w) & (~std::uint64_t{0} << (k & 63));
    while (bits == 0 && ++w < kWords) bits = Word(page, w);
    if (bits == 0) break;
    const std::uint32_t start = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
    w = start >> 6;
    bits = ~Word(page, w) & (~std::uint64_t{0} << (start & 63));
    while (bits == 0 && ++w < kWords) bits = ~Word(page, w);
    const std::uint32_t end =
        bits == 0 ? KELVOCBT_BITS_PER_PAGE : w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
    const std::uint32_t first = pageIndex * KELVOCBT_BITS_PER_PAGE + start;
    const std::uint32_t count = end - start;
    NTSTATUS status = fn(context, std::uint64_t{first} * blockSize, std::uint64_t{count} * blockSize, first, count);
    if (!NtSuccess(status)) return status;
    k = end;
  }
  return STATUS_SUCCESS;
}

}  // namespace

std::uint32_t ChangeFileHeaderCrc(const KELVOCBT_CHANGE_FILE_HEADER* header) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
  constexpr std::size_t crcAt = offsetof(KELVOCBT_CHANGE_FILE_HEADER, Crc);
  static constexpr std::uint8_t zero[4] = {};
  std::uint32_t crc = Crc32(0, bytes, crcAt);
  crc = Crc32(crc, zero, sizeof zero);
  return Crc32(crc, bytes + crcAt + 4, sizeof *header - crcAt - 4);
}

NTSTATUS ChangeFileValidateHeader(const KELVOCBT_CHANGE_FILE_HEADER* header, std::uint64_t bytesRead) {
  if (bytesRead < KELVOCBT_CHANGE_FILE_HEADER_SIZE) return STATUS_END_OF_FILE;
  if (header->Magic != KELVOCBT_CHANGE_FILE_MAGIC || header->Version != KELVOCBT_CHANGE_FILE_VERSION) {
    return STATUS_FILE_CORRUPT_ERROR;
  }
  if (ChangeFileHeaderCrc(header) != header->Crc) return STATUS_FILE_CORRUPT_ERROR;
  // A CRC is no defence against a writer that means harm; the fields the
  // reader computes with must also make sense on their own.
  const std::uint32_t bs = header->Stats.BlockSize;
  if (!IsKnownKind(header->Kind) || bs == 0 || (bs & (bs - 1)) != 0 ||
      header->Stats.BitmapBufferSize != KELVOCBT_PAGE_SIZE || !PresenceConsistent(header)) {
    return STATUS_FILE_CORRUPT_ERROR;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ChangeFileReadHeader(ChangeFileIo* io, KELVOCBT_CHANGE_FILE_HEADER* header) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(header);
  std::uint8_t* pages[kHeaderPages];
  for (std::uint32_t p = 0; p < kHeaderPages; ++p) pages[p] = bytes + p * KELVOCBT_PAGE_SIZE;
  std::uint64_t got = 0;
  NTSTATUS status = io->Read(0, pages, kHeaderPages, &got);
  if (!NtSuccess(status)) return status;
  return ChangeFileValidateHeader(header, got);
}

std::uint32_t ChangeFileStoredPages(const KELVOCBT_CHANGE_FILE_HEADER* header) {
  std::uint32_t n = 0;
  for (std::uint32_t w = 0; w < sizeof header->PagePresent / 8; ++w) {
    n += static_cast<std::uint32_t>(__builtin_popcountll(Word(header->PagePresent, w)));
  }
  return n;
}

NTSTATUS ChangeFileEnumerateRuns(const KELVOCBT_CHANGE_FILE_HEADER* header, ChangeFileIo* io,
                                 ChangeFileRunCallback fn, void* context) {
  auto* buffer = static_cast<std::uint8_t*>(AllocateZeroed(KELVOCBT_PAGE_SIZE, KELVOCBT_TAG_CHANGE_FILE));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  std::uint32_t crc = 0;
  std::uint64_t offset = KELVOCBT_CHANGE_FILE_HEADER_SIZE;
  for (std::uint32_t i = 0; i < KELVOCBT_L1_SLOTS && NtSuccess(status); ++i) {
    if (!TestBit(header->FirstLevelPresent, i)) continue;
    for (std::uint32_t j = 0; j < KELVOCBT_L2_ENTRIES && NtSuccess(status); ++j) {
      const std::uint32_t pageIndex = i * KELVOCBT_L2_ENTRIES + j;
      if (!TestBit(header->PagePresent, pageIndex)) continue;
      std::uint64_t got = 0;
      status = io->Read(offset, &buffer, 1, &got);
      if (NtSuccess(status) && got < KELVOCBT_PAGE_SIZE) status = STATUS_END_OF_FILE;
      if (NtSuccess(status)) {
        crc = Crc32(crc, buffer, KELVOCBT_PAGE_SIZE);
        status = PageRuns(buffer, pageIndex, header->Stats.BlockSize, fn, context);
      }
      offset += KELVOCBT_PAGE_SIZE;
    }
  }
  FreeMemory(buffer, KELVOCBT_TAG_CHANGE_FILE);
  // A cleared bit or a zeroed page reads as "unchanged": the runs already
  // reported are worthless unless the pages are the ones written.
  if (NtSuccess(status) && crc != header->PagesCrc) status = STATUS_FILE_CORRUPT_ERROR;
  return status;
}

NTSTATUS ChangeFileWrite(const KELVOCBT_TRACKING_BITMAP* bitmap, std::uint32_t kind, ChangeFileIo* io,
                         std::uint64_t* bytesWritten, const Guid* saveID) {
  *bytesWritten = 0;
  auto* header = static_cast<KELVOCBT_CHANGE_FILE_HEADER*>(
      AllocateZeroed(sizeof(KELVOCBT_CHANGE_FILE_HEADER), KELVOCBT_TAG_CHANGE_FILE));
  auto** batch = static_cast<const std::uint8_t**>(
      AllocateZeroed(sizeof(std::uint8_t*) * KELVOCBT_WRITE_BATCH_PAGES, KELVOCBT_TAG_CHANGE_FILE));
  // Pages of a bitmap in use take new bits while they are written: the
  // checksum must be over exactly the bytes that reach the file, so each
  // page is copied once and both come from the copy.
  auto* copies = static_cast<std::uint8_t*>(
      AllocateZeroed(std::size_t{KELVOCBT_PAGE_SIZE} * KELVOCBT_WRITE_BATCH_PAGES, KELVOCBT_TAG_CHANGE_FILE));
  if (!header || !batch || !copies) {
    if (header) FreeMemory(header, KELVOCBT_TAG_CHANGE_FILE);
    if (batch) FreeMemory(batch, KELVOCBT_TAG_CHANGE_FILE);
    if (copies) FreeMemory(copies, KELVOCBT_TAG_CHANGE_FILE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (saveID != nullptr) header->SaveID = *saveID;
  header->Magic = KELVOCBT_CHANGE_FILE_MAGIC;
  header->Version = KELVOCBT_CHANGE_FILE_VERSION;
  header->Kind = kind;
  header->SequenceNumber = bitmap->SequenceNumber;
  header->Stats = BitmapStatistics(bitmap);
  header->TrackingID = bitmap->TrackingID;
  header->NextTrackingID = bitmap->NextTrackingID;
  header->SnapshotID = bitmap->SnapshotID;

  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t pagesWritten = 0;
  std::uint32_t cursor = KELVOCBT_CURSOR_START;
  bool more = true;
  while (more && NtSuccess(status)) {
    std::uint32_t n = 0;
    while (n < KELVOCBT_WRITE_BATCH_PAGES) {
      const std::uint8_t* page = nullptr;
      std::uint32_t index = 0;
      if (!NtSuccess(BitmapNextPage(bitmap, &cursor, &page, &index))) {
        more = false;
        break;
      }
      SetBit(header->FirstLevelPresent, index / KELVOCBT_L2_ENTRIES);
      SetBit(header->PagePresent, index);
      std::uint8_t* copy = copies + std::size_t{n} * KELVOCBT_PAGE_SIZE;
      for (std::uint32_t w = 0; w < KELVOCBT_PAGE_SIZE / 8; ++w) {
        std::uint64_t v = __atomic_load_n(reinterpret_cast<const std::uint64_t*>(page) + w, __ATOMIC_RELAXED);
        __builtin_memcpy(copy + w * 8, &v, 8);
      }
      header->PagesCrc = Crc32(header->PagesCrc, copy, KELVOCBT_PAGE_SIZE);
      batch[n++] = copy;
    }
    if (n == 0) break;
    std::uint64_t done = 0;
    status = io->Write(KELVOCBT_CHANGE_FILE_HEADER_SIZE + pagesWritten * KELVOCBT_PAGE_SIZE, batch, n, &done);
    if (NtSuccess(status) && done != std::uint64_t{n} * KELVOCBT_PAGE_SIZE) status = STATUS_END_OF_FILE;
    pagesWritten += n;
  }

  if (NtSuccess(status)) {
    header->Crc = ChangeFileHeaderCrc(header);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    const std::uint8_t* pages[kHeaderPages];
    for (std::uint32_t p = 0; p < kHeaderPages; ++p) pages[p] = bytes + p * KELVOCBT_PAGE_SIZE;
    std::uint64_t done = 0;
    status = io->Write(0, pages, kHeaderPages, &done);
    if (NtSuccess(status) && done != KELVOCBT_CHANGE_FILE_HEADER_SIZE) status = STATUS_END_OF_FILE;
  }
  if (NtSuccess(status)) *bytesWritten = KELVOCBT_CHANGE_FILE_HEADER_SIZE + pagesWritten * KELVOCBT_PAGE_SIZE;
  FreeMemory(copies, KELVOCBT_TAG_CHANGE_FILE);
  FreeMemory(batch, KELVOCBT_TAG_CHANGE_FILE);
  FreeMemory(header, KELVOCBT_TAG_CHANGE_FILE);
  return status;
}

}  // namespace kelvo::Src::common
