// libFuzzer target for the change-file reader: any bytes as a file. Half of
// the inputs get their CRC field rewritten, so that the fuzzer also reaches
// the checks behind the CRC and the page walk with headers only a
// deliberate forger would make.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Src/common/change_file.h"
#include "Src/common/memory_file.h"

using namespace kelvo::Src::common;

namespace {

struct Walk {
  std::uint32_t blockSize;
  std::uint64_t nextBlock;  // runs must come in increasing block order
};

NTSTATUS OnRun(void* ctx, std::uint64_t byteOffset, std::uint64_t byteLength, std::uint32_t first,
               std::uint32_t count) {
  auto* w = static_cast<Walk*>(ctx);
  if (count == 0 || count > KELVOCBT_BITS_PER_PAGE || first < w->nextBlock ||
      (first & 0x7FFF) + std::uint64_t{count} > KELVOCBT_BITS_PER_PAGE ||
      byteOffset != std::uint64_t{first} * w->blockSize || byteLength != std::uint64_t{count} * w->blockSize) {
    std::abort();
  }
  w->nextBlock = std::uint64_t{first} + count;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (size >= KELVOCBT_CHANGE_FILE_HEADER_SIZE && (bytes[size - 1] & 1)) {
    std::uint32_t crc = ChangeFileHeaderCrc(reinterpret_cast<const KELVOCBT_CHANGE_FILE_HEADER*>(bytes.data()));
    std::memcpy(bytes.data() + offsetof(KELVOCBT_CHANGE_FILE_HEADER, Crc), &crc, sizeof crc);
  }
  MemoryChangeFile file(std::move(bytes));
  auto* header = new KELVOCBT_CHANGE_FILE_HEADER;
  if (ChangeFileReadHeader(&file, header) == STATUS_SUCCESS) {
    Walk walk{header->Stats.BlockSize, 0};
    ChangeFileEnumerateRuns(header, &file, OnRun, &walk);
  }
  delete header;
  return 0;
}
