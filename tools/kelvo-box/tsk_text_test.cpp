/*
 * Feeds literal command output to the three parsers; no command is run and no volume is opened.
 * Each parser is first given text it must accept, with the parsed values checked, then text it
 * must refuse. For istat the refused texts are copies of one good answer, each altered in one
 * place by a helper, so a refusal can be put down to that alteration. verify.cpp picks the
 * clusters it skips from these results, which is why refusals are tested as closely as values.
 */
#include "tools/kelvo-box/tsk_text.h"

#include <gtest/gtest.h>

#include <string>

namespace box = kelvo::tools::box;

namespace {

// Bytes per cluster, then clusters in the volume, so valid cluster numbers are 0 to 4095. The
// sample's 196608 bytes need 196608 / 4096 = 48 clusters, which its three runs of 16 cover
// exactly.
constexpr uint64_t kCluster = 4096, kVolume = 4096;

// istat -r of a sparse paging file lengthened past its valid data, as the
// installed istat prints it (the lines before the attribute list cut
// short), with a named stream after its data.
const std::string kIstat =
    "MFT Entry Header Values:\n"
    "Entry: 65        Sequence: 1\n"
    "Name: Pagefile.sys\n"
    "\n"
    "Attributes: \n"
    "Type: $STANDARD_INFORMATION (16-0)   Name: N/A   Resident   size: 48\n"
    "Type: $FILE_NAME (48-4)   Name: N/A   Resident   size: 90\n"
    "Type: $DATA (128-2)   Name: N/A   Non-Resident, Sparse   size: 196608  init_size: 100000\n"
    "  Starting address: 617, length: 16  \n"
    "  Starting address: X, length: 16  Sparse\n"
    "  Starting address: 649, length: 16  \n"
    "Type: $DATA (128-5)   Name: $Bad   Non-Resident   size: 8192  init_size: 0\n"
    "  Starting address: 700, length: 2  \n";

// Changes the first occurrence only. If the sample is edited and a pattern no longer occurs, the
// expectation fails and prints the pattern, so a case can't quietly run on unaltered text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(IstatText, ReadsTheUnnamedDataWithItsHolesAndNothingElse) {
  auto d = box::ParseUnnamedData(kIstat, kCluster, kVolume);
  ASSERT_TRUE(d) << d.error()->Text();
  EXPECT_TRUE(d->found);
  EXPECT_EQ(d->size, 196608u);
  EXPECT_EQ(d->validData, 100000u);
  // The run at 700 belongs to the named stream and must not be added here; it would also push the
  // total past 48 clusters.
  ASSERT_EQ(d->runs.size(), 3u);
  EXPECT_EQ(d->runs[0].first, 617u);
  EXPECT_EQ(d->runs[0].length, 16u);
  EXPECT_FALSE(d->runs[0].hole);
  // A hole's first is 0, which is also a real cluster number, so callers have to test this flag
  // before using first.
  EXPECT_TRUE(d->runs[1].hole);
  EXPECT_EQ(d->runs[1].length, 16u);
  // This run holds file clusters 32 to 47, from byte 131072 on, wholly past the valid 100000
  // bytes. It must still be listed, since pastValidDataClusters takes the clusters to skip from
  // such runs.
  EXPECT_EQ(d->runs[2].first, 649u);
  EXPECT_FALSE(d->runs[2].hole);

  // Data held in the file record: no clusters.
  auto resident = box::ParseUnnamedData(
      "Attributes: \n"
      "Type: $STANDARD_INFORMATION (16-0)   Name: N/A   Resident   size: 48\n"
      "Type: $DATA (128-1)   Name: N/A   Resident   size: 20\n",
      kCluster, kVolume);
  // Resident data is a successful answer with found false, not an error, so a caller can tell it
  // from text that was not understood.
  ASSERT_TRUE(resident) << resident.error()->Text();
  EXPECT_FALSE(resident->found);
}

// Every answer not understood whole is an error that names the line (or
// the runs that do not fit), never a layout read in part: each of these,
// read leniently, left clusters of other files out of the comparison.
TEST(IstatText, FailsOnAnyLineNotUnderstoodWhole) {
  struct {
    const char* name;
    std::string text;
    std::string error;  // a part of the error's text
  } cases[] = {
      {"valid data length with junk", replaced(kIstat, "init_size: 100000", "init_size: 6,garbled"),
       "istat's line 8 is not understood: \"Type: $DATA (128-2)"},
      {"valid data length missing", replaced(kIstat, "  init_size: 100000", ""), "istat's line 8 is not understood"},
      {"size with junk", replaced(kIstat, "size: 196608 ", "size: 196608x "), "istat's line 8 is not understood"},
      {"valid data past the size", replaced(kIstat, "init_size: 100000", "init_size: 200000"),
       "(valid data past the size)"},
      {"run start not a number", replaced(kIstat, "617,", "x,"),
       "istat's line 9 is not understood: \"  Starting address: x, length: 16  \""},
      {"run start too large", replaced(kIstat, "617,", "99999999999999999999,"), "istat's line 9 is not understood"},
      {"hole without its mark", replaced(kIstat, "X, length: 16  Sparse", "X, length: 16  "),
       "istat's line 10 is not understood: \"  Starting address: X, length: 16  \""},
      {"hole mark with junk", replaced(kIstat, "16  Sparse", "16  Sparse!"), "istat's line 10 is not understood"},
      {"run marked as a hole", replaced(kIstat, "617, length: 16  \n", "617, length: 16  Sparse\n"),
       "istat's line 9 is not understood"},
      {"run past the volume", replaced(kIstat, "649, length: 16", "4090, length: 16"),
       "(a run past the volume's 4096 clusters)"},
      {"runs longer than the size", replaced(kIstat, "649, length: 16", "649, length: 17"),
       "istat's runs of the data at line 8 cover 49 clusters, its size 196608 needs 48"},
      {"a run lost", replaced(kIstat, "  Starting address: 649, length: 16  \n", ""),
       "istat's runs of the data at line 8 cover 32 clusters"},
      {"an error after the runs",
       replaced(kIstat, "649, length: 16  \n", "649, length: 16  \n\nError creating run lists\n"),
       "istat's line 12 is not understood: \"\""},
      {"a named stream's run with junk", replaced(kIstat, "700,", "7O0,"), "istat's line 13 is not understood"},
      {"a second unnamed data", replaced(kIstat, "Name: $Bad", "Name: N/A"), "(a second unnamed data attribute)"},
      {"no attribute list", replaced(kIstat, "Attributes: \n", "Attributes:\n"),
       "istat's answer has no attribute list"},
  };
  for (const auto& c : cases) {
    auto d = box::ParseUnnamedData(c.text, kCluster, kVolume);
    // Stops the test if a case parses, because error() may only be read on a failed result.
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error()->Text().find(c.error), std::string::npos) << c.name << ": " << d.error()->Text();
  }
}

TEST(BlklsAndFsstatText, ReadOnlyWholeLines) {
  // The unit at the end of the second line is what the "counted in sectors" case changes.
  const std::string head = "class|host|image|first_time|unit\nblkls|vm||1797503045|Cluster\naddr|alloc\n";
  auto in = box::ParseAllocated(head + "0|a\n1|a\n5|a\n", kVolume);
  ASSERT_TRUE(in) << in.error()->Text();
  // Gaps between numbers are normal: clusters 2 to 4 are simply not in use.
  EXPECT_EQ(*in, (std::vector<uint64_t>{0, 1, 5}));
  // With 4096 clusters, 4096 is the first number out of range, so that case tests the exact bound.
  struct {
    const char* name;
    std::string text;
  } garbled[] = {
      {"address not a number", head + "0|a\nx|a\n5|a\n"},
      {"address with junk", head + "0|a\n1 |a\n"},
      {"not allocated", head + "0|a\n1|f\n"},
      {"past the volume", head + "0|a\n4096|a\n"},
      {"counted in sectors", replaced(head, "|Cluster", "|Sector") + "0|a\n"},
      {"header cut", "class|host|image|first_time|unit\n"},
  };
  for (const auto& g : garbled) EXPECT_FALSE(box::ParseAllocated(g.text, kVolume)) << g.name;

  // The sector size and cluster range lines around it must not be taken for the cluster size.
  auto size = box::ParseClusterSize("Sector Size: 512\nCluster Size: 4096\nTotal Cluster Range: 0 - 4094\n");
  ASSERT_TRUE(size) << size.error()->Text();
  EXPECT_EQ(*size, 4096u);
  // The last text has no cluster size line at all, which must fail rather than give a default.
  for (const char* bad : {"Cluster Size: 4096x\n", "Cluster Size: 0\n", "Cluster Size: \n", "Sector Size: 512\n"}) {
    EXPECT_FALSE(box::ParseClusterSize(bad)) << bad;
  }
}
