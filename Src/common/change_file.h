// Change files: one tracking bitmap on disk. A 20480-byte header
// (KELVOCBT_CHANGE_FILE_HEADER) is followed by the bitmap's allocated pages,
// 4096 bytes each, in increasing page index; the header's presence bits say
// which pages are stored. The driver writes change files and reads its
// shutdown file back; the library reads them to report and merge them.
//
// A change file lies on a volume where any program can write, so nothing in
// it is trusted before ChangeFileValidateHeader accepted it, and the page
// walk never reads past what the presence bits promise.
#pragma once

#include <cstdint>

#include "Src/common/bitmap.h"
#include "Src/common/control.h"

namespace kelvo::Src::common {

inline constexpr std::uint32_t KELVOCBT_TAG_CHANGE_FILE = PoolTag("KvCF");
// Pages handed to one write of the bitmap's pages.
inline constexpr std::uint32_t KELVOCBT_WRITE_BATCH_PAGES = 128;

// Storage of one change file: transfers of whole 4096-byte memory pages at a
// byte offset of the file. The moved byte count may fall short of the request
// (end of file, end of the file's extents); that is not an error here, the
// callers decide.
class ChangeFileIo {
 public:
  virtual NTSTATUS Read(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                        std::uint64_t* bytesRead) = 0;
  virtual NTSTATUS Write(std::uint64_t fileOffset, const std::uint8_t* const* pages, std::uint32_t pageCount,
                         std::uint64_t* bytesWritten) = 0;

 protected:
  ~ChangeFileIo() = default;
};

// CRC-32 of the header computed with its Crc field taken as 0.
std::uint32_t ChangeFileHeaderCrc(const KELVOCBT_CHANGE_FILE_HEADER* header);

// Checks a header of which bytesRead bytes were read: fewer than 20480 give
// STATUS_END_OF_FILE; a wrong magic, version or CRC, an unknown kind, a block
// size that is not a power of two, a page size other than 4096 or presence
// bits that contradict each other give STATUS_FILE_CORRUPT_ERROR. Which kind
// a caller expects is the caller's check.
NTSTATUS ChangeFileValidateHeader(const KELVOCBT_CHANGE_FILE_HEADER* header, std::uint64_t bytesRead);

// Reads the header at file offset 0 into *header and validates it.
NTSTATUS ChangeFileReadHeader(ChangeFileIo* io, KELVOCBT_CHANGE_FILE_HEADER* header);

// Number of pages the header says are stored.
std::uint32_t ChangeFileStoredPages(const KELVOCBT_CHANGE_FILE_HEADER* header);

// Called once per run of consecutive set bits: byte offset and length on the
// volume, first block and run length in blocks. A failing status ends the
// enumeration with that status.
using ChangeFileRunCallback = NTSTATUS (*)(void* context, std::uint64_t byteOffset, std::uint64_t byteLength,
                                           std::uint32_t firstBlock, std::uint32_t blockCount);

// Calls fn for every run of the stored pages of a validated header, in
// increasing block order. Runs end at page ends: a run over the last bit of
// one stored page and bit 0 of the next comes out as two runs. A page read
// that returns fewer than 4096 bytes ends the walk with STATUS_END_OF_FILE;
// pages whose CRC differs from the header's PagesCrc end it with
// STATUS_FILE_CORRUPT_ERROR after their runs were reported, so a caller
// uses the runs only when the whole walk succeeded.
NTSTATUS ChangeFileEnumerateRuns(const KELVOCBT_CHANGE_FILE_HEADER* header, ChangeFileIo* io,
                                 ChangeFileRunCallback fn, void* context);

// Writes the bitmap as a change file of the kind: its allocated pages from
// file offset 20480, in batches straight from the bitmap's memory, then the
// header at offset 0. *bytesWritten is the length of valid data,
// 20480 + 4096 x pages. A short page write gives STATUS_END_OF_FILE and
// leaves the old header in place. Pages created while the write runs are
// included when they come after the position reached; the presence bits
// always describe exactly the pages written, and PagesCrc exactly their
// bytes. saveID, when given, names a shutdown save in the header.
NTSTATUS ChangeFileWrite(const KELVOCBT_TRACKING_BITMAP* bitmap, std::uint32_t kind, ChangeFileIo* io,
                         std::uint64_t* bytesWritten, const Guid* saveID = nullptr);

}  // namespace kelvo::Src::common
