/*
 * Turns a shadow-copy writer's numeric state and failure code into report text, the state through
 * a fixed table with a formatted fallback for larger numbers.
 */
#include "common/backup/vss_writer.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kelvo::common::backup {

namespace {

// Indexed by the writer state as the shadow-copy service numbers them.
constexpr std::array<std::string_view, 16> writerStateMap = {
    "[16] Unknown",
    "[1] Stable",
    "[2] Waiting for freeze",
    "[3] Waiting for thaw",
    "[4] Waiting for PostSnapshot",
    "[5] Waiting for backup complete",
    "[6] Failed at Identify",
    "[7] Failed at PrepareBackup",
    "[8] Failed at PrepareSnapshot",
    "[9] Failed at Freeze",
    "[10] Failed at Thaw",
    "[11] Failed at PostSnapshot",
    "[12] Failed at BackupComplete",
    "[13] Failed at PreRestore",
    "[14] Failed at PostRestore",
    "[15] Failed at BackupShutdown",
};

}  // namespace

std::string WriterStateDesc(std::uint32_t state) {
  // The table has 16 entries, so 15 is the last index; state 16 falls through and formats as "[16]
  // Unknown", the same text state 0 gets from the table.
  if (state < writerStateMap.size()) return std::string(writerStateMap[state]);
  return fmt::format("[{}] Unknown", state);
}

std::string WriterLastError(std::int32_t failure) {
  if (failure == 0) return "No error";
  // The cast makes fmt print the bit pattern instead of a signed number: -1 gives "0xffffffff".
  return fmt::format("0x{:08x}", static_cast<std::uint32_t>(failure));
}

}  // namespace kelvo::common::backup
