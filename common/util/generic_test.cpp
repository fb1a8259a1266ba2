/*
 * Exercises the list helpers, statistics, defaults and the locked value with small inputs whose
 * results can be worked out by hand. The item type serves where a key function or a type without
 * ordering is needed, and the fatal path runs as a death test.
 */
#include "common/util/generic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

namespace kelvo::common::util {
namespace {

// Has equality but no ordering, which sends SlicesEqualNoOrder down its pairwise branch instead of
// the counting map.
struct item {
  std::string name;
  int n;
  bool operator==(const item&) const = default;
};

TEST(GenericTest, ListOperations) {
  std::vector<int> xs = {3, 1, 4, 1, 5};
  EXPECT_EQ(Map(xs, [](int x) { return std::to_string(x); }), (std::vector<std::string>{"3", "1", "4", "1", "5"}));
  EXPECT_EQ(Filter(xs, [](int x) { return x > 2; }), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(Find(xs, [](int x) { return x % 2 == 0; }), 4);
  EXPECT_EQ(Find(xs, [](int x) { return x > 9; }), std::nullopt);

  std::vector<item> items = {{"a", 1}, {"b", 2}, {"a", 3}};
  auto byName = AsMap(items, [](const item& i) { return i.name; });
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["a"].n, 3);  // the later one wins
}

TEST(GenericTest, MapEStopsAtTheFirstFailure) {
  errs::Err odd = errs::Plain("odd");
  int calls = 0;
  auto half = [&](int x) -> errs::Result<int> {
    ++calls;
    if (x % 2) return std::unexpected(odd);
    return x / 2;
  };
  EXPECT_EQ(MapE(std::vector<int>{2, 4}, half).value(), (std::vector<int>{1, 2}));
  calls = 0;
  auto r = MapE(std::vector<int>{2, 3, 5}, half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), odd);
  // 2 succeeds and 3 fails, so 5 is never passed to half.
  EXPECT_EQ(calls, 2);
}

TEST(GenericTest, SlicesEqualNoOrderCountsOccurrences) {
  using V = std::vector<int>;
  EXPECT_TRUE(SlicesEqualNoOrder(V{1, 2, 2}, V{2, 1, 2}));
  EXPECT_TRUE(SlicesEqualNoOrder(V{}, V{}));
  // Equal lengths, so the counts decide: the first list holds a single 2, and the second 2 of the
  // other list finds its count at zero.
  EXPECT_FALSE(SlicesEqualNoOrder(V{1, 1, 2}, V{1, 2, 2}));
  EXPECT_FALSE(SlicesEqualNoOrder(V{1, 2}, V{1, 2, 2}));
  // Types with equality only.
  using I = std::vector<item>;
  EXPECT_TRUE(SlicesEqualNoOrder(I{{"a", 1}, {"a", 1}, {"b", 2}}, I{{"b", 2}, {"a", 1}, {"a", 1}}));
  // The first {"a", 1} claims the only match in the other list, and its duplicate finds that slot
  // already used.
  EXPECT_FALSE(SlicesEqualNoOrder(I{{"a", 1}, {"a", 1}, {"b", 2}}, I{{"b", 2}, {"b", 2}, {"a", 1}}));
}

// The sum is 40 over 8 numbers, so the mean is 5; the squared deviations add up to 32, giving a
// variance of 4 and a deviation of 2.
TEST(GenericTest, Statistics) {
  std::vector<int> xs = {2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(Mean(xs), 5.0);
  EXPECT_DOUBLE_EQ(Variance(xs), 4.0);  // divided by the count
  EXPECT_DOUBLE_EQ(StdDev(xs), 2.0);
  EXPECT_TRUE(std::isnan(Mean(std::vector<double>{})));
}

TEST(GenericTest, Defaults) {
  EXPECT_EQ(OrDefault(0, 7), 7);
  EXPECT_EQ(OrDefault(3, 7), 3);
  EXPECT_EQ(OrDefault(std::string(), std::string("x")), "x");
  std::vector<int> def = {1};
  EXPECT_EQ(OrDefaultSlice<int>(std::nullopt, def), def);
  // An empty list is still present, so the default must not replace it.
  EXPECT_EQ(OrDefaultSlice<int>(std::vector<int>{}, def), std::vector<int>{});
  EXPECT_EQ(Uint32ToString(4294967295u), "4294967295");
}

TEST(GenericTest, AtomicValueAcrossThreads) {
  AtomicValue<std::string> v("first");
  std::thread writer([&] { v.Store("second"); });
  std::string seen = v.Load();
  writer.join();
  // The load races with the writer, so either value is right, but never a mix; after join only the
  // second can be seen.
  EXPECT_TRUE(seen == "first" || seen == "second");
  EXPECT_EQ(v.Load(), "second");
}

TEST(GenericDeathTest, MustSucceedStopsOnFailure) {
  // Both successes run in the test process itself, so a wrong abort would end the whole run.
  MustSucceed(errs::Ok());
  MustSucceed(errs::Err());
  EXPECT_DEATH(MustSucceed(errs::Plain("cannot start")), "fatal: cannot start");
}

}  // namespace
}  // namespace kelvo::common::util
