#include "common/backup/excluded_files.h"

#include <gtest/gtest.h>

namespace kelvo::common::backup {
namespace {

// The names the rules take and leave, as a snapshot may hold them.
TEST(ExcludedFiles, NamesMatchAsTheFileFindingCallsMatchThem) {
  const struct {
    const char* name;
    bool root, storage;
  } cases[] = {
      {"hiberfil.sys", true, false},
      {"PAGEFILE.SYS", true, false},
      {"Pagefile.sys.old", false, false},
      {"swapfile.sys", false, false},
      {"{B06FA9CA-C843-4C0A-B28B-1E34F36FAC81}{3808876b-c176-4e48-b7ae-04046e6cc752}", false, true},
      {"{3808876B-C176-4E48-B7AE-04046E6CC752}", false, true},
      {"x{3808876b-c176-4e48-b7ae-04046e6cc752}.old", false, true},
      {"{3808876b-c176-4e48-b7ae-04046e6cc75}", false, false},
      {"tracking.log", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExcludedRootFile(c.name), c.root) << c.name;
    EXPECT_EQ(IsStorageFile(c.name), c.storage) << c.name;
  }
  // A star that must give back what it took, and '?' for exactly one.
  EXPECT_TRUE(fs::WildcardMatch("*ab*ab", "xabyabab"));
  EXPECT_FALSE(fs::WildcardMatch("*ab*ab", "xabyaba"));
  EXPECT_TRUE(fs::WildcardMatch("a?c", "abc"));
  EXPECT_FALSE(fs::WildcardMatch("a?c", "ac"));
}

}  // namespace
}  // namespace kelvo::common::backup
