#include "common/util/random.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kelvo::common::util {
namespace {

using namespace std::chrono_literals;

TEST(RandomTest, RandomStringUsesOnlyTheCharsetUniformly) {
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    std::string s = RandomStringPrefixWithCharset("p_", 10, "abc");
    ASSERT_EQ(s.size(), 12u);
    ASSERT_EQ(s.substr(0, 2), "p_");
    for (char c : s.substr(2)) counts[c]++;
  }
  ASSERT_EQ(counts.size(), 3u);
  // 20000 draws over 3 letters: each near 6667; a modulo bias or a stuck
  // source would be far outside this band.
  for (auto& [c, n] : counts) EXPECT_NEAR(n, 6667, 500) << c;

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomStringPrefix("log_", 12));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, RandomizeDurationStaysInItsBand) {
  for (int i = 0; i < 1000; ++i) {
    auto d = RandomizeDuration(10s, 0.3);
    ASSERT_GE(d, 7s);
    ASSERT_LT(d, 13s);
  }
  EXPECT_EQ(RandomizeDuration(10s, 0), 10s);
}

TEST(RandomTest, NextBackoffWaitTimeClampsTheIndex) {
  const int table[] = {10, 30, 60, 120, 300};
  for (int i = 0; i < 200; ++i) {
    auto d = NextBackoffWaitTime(table, 0.3, 7);
    ASSERT_GE(d, 210s);
    ASSERT_LE(d, 390s);
  }
  EXPECT_EQ(NextBackoffWaitTime(table, 0, 0), 10s);
}

}  // namespace
}  // namespace kelvo::common::util
