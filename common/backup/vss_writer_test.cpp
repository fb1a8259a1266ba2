/*
 * Pins the exact report texts for writer states and failure codes, including the numbers at and
 * beyond the end of the state table.
 */
#include "common/backup/vss_writer.h"

#include <gtest/gtest.h>

namespace kelvo::common::backup {
namespace {

TEST(VSSWriter, StateDesc) {
  struct Case {
    std::uint32_t state;
    const char* text;
  };
  // States 15 and 16 sit on either side of the table's end, and 4294967295 is the largest value
  // the parameter can hold.
  const Case cases[] = {
      {0, "[16] Unknown"},  // the number in the text is 16, not the state
      {1, "[1] Stable"},
      {2, "[2] Waiting for freeze"},
      {5, "[5] Waiting for backup complete"},
      {9, "[9] Failed at Freeze"},
      {15, "[15] Failed at BackupShutdown"},
      {16, "[16] Unknown"},
      {20, "[20] Unknown"},
      {4294967295u, "[4294967295] Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriterStateDesc(c.state), c.text) << c.state;
}

TEST(VSSWriter, LastError) {
  EXPECT_EQ(WriterLastError(0), "No error");
  EXPECT_EQ(WriterLastError(static_cast<std::int32_t>(0x800423f2)), "0x800423f2");  // top bit set: no sign
  // Small codes are padded with zeros to eight digits.
  EXPECT_EQ(WriterLastError(5), "0x00000005");
  EXPECT_EQ(WriterLastError(-1), "0xffffffff");
}

}  // namespace
}  // namespace kelvo::common::backup
