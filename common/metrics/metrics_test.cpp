/*
 * Exercises counters, gauges and histograms through a registry, covering separate values per label
 * set, bucket edges, lookup by name and the abort messages for misuse. Apart from the test of the
 * process-wide registry, the tests build a local Registry, so short metric names can be reused
 * without clashing. Metric references are used only while their registry is alive. The last test
 * has several threads register and record at once and reads the totals after joining them.
 */
#include "common/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace kelvo::common::metrics {
namespace {

using ::testing::ElementsAre;

TEST(CounterTest, CountsPerLabelSet) {
  Registry r;
  auto& c = r.NewCounter("requests_total", "requests served", {"method", "code"});
  c.Inc({"Get", "ok"});
  c.Inc({"Get", "ok"}, 2.5);
  c.Inc({"Put", "ok"});
  // Values that would collide if label values were simply joined with a
  // separator must stay apart.
  c.Inc({"a,b", "c"});
  // Joined with a plain comma, this set and the one above would both read "a,b,c" and share a
  // series. The amounts 1 and 10 differ, so a merge would show as 11 in both lookups.
  c.Inc({"a", "b,c"}, 10);

  // Exact comparison works here because 1 + 2.5 = 3.5 has an exact binary form.
  EXPECT_EQ(c.Value({"Get", "ok"}), 3.5);
  EXPECT_EQ(c.Value({"Put", "ok"}), 1);
  EXPECT_EQ(c.Value({"Put", "error"}), 0);
  EXPECT_EQ(c.Value({"a,b", "c"}), 1);
  EXPECT_EQ(c.Value({"a", "b,c"}), 10);
  EXPECT_EQ(c.Name(), "requests_total");
}

TEST(CounterTest, NoLabels) {
  Registry r;
  auto& c = r.NewCounter("up", "", {});
  c.Inc({});
  c.Inc({});
  EXPECT_EQ(c.Value({}), 2);
}

TEST(HistogramTest, CumulativeBucketsWithValueOnBound) {
  Registry r;
  // Unsorted on purpose: bounds are kept in order.
  auto& h = r.NewHistogram("latency_seconds", "", {"method"}, {1, 0.1, 0.5});
  // Taken bucket by bucket the values fall as 0.05 and 0.1, 0.3 and 0.5, 0.7 and 1.0, then 2.0.
  // That is 2, 2, 2, 1 on their own and 2, 4, 6, 7 when accumulated.
  for (double v : {0.05, 0.1, 0.3, 0.5, 0.7, 1.0, 2.0}) h.Observe({"Get"}, v);
  h.Observe({"Put"}, 0.1);

  // le semantics: 0.1 counts in the 0.1 bucket, 0.5 in the 0.5 bucket, 1.0 in
  // the 1 bucket; 2.0 only in +Inf.
  EXPECT_THAT(h.BucketCounts({"Get"}), ElementsAre(2, 4, 6, 7));
  EXPECT_EQ(h.Count({"Get"}), 7u);
  // Most of these fractions are not exact in binary, so the sum is compared with a tolerance of a
  // few units in the last place.
  EXPECT_DOUBLE_EQ(h.Sum({"Get"}), 4.65);
  EXPECT_THAT(h.BucketCounts({"Put"}), ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(h.BucketCounts({"Delete"}), ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(h.Count({"Delete"}), 0u);
  EXPECT_EQ(h.Sum({"Delete"}), 0);

  // Infinity is above every finite bound, so only the implicit last bucket may count it.
  h.Observe({"Inf"}, std::numeric_limits<double>::infinity());
  EXPECT_THAT(h.BucketCounts({"Inf"}), ElementsAre(0, 0, 0, 1));
}

TEST(GaugeTest, SetAndAddPerLabelSet) {
  Registry r;
  auto& g = r.NewGauge("inflight", "workers in flight", {"queue"});
  g.Set({"a"}, 5);
  g.Add({"a"}, -2);
  // Add without an earlier Set starts from 0, so "b" ends at 1.
  g.Add({"b"}, 1);
  EXPECT_EQ(g.Value({"a"}), 3);
  EXPECT_EQ(g.Value({"b"}), 1);
  EXPECT_EQ(g.Value({"c"}), 0);
  // The help text differs from the first registration, yet the same object must come back: help is
  // not part of a metric's identity.
  EXPECT_EQ(&r.NewGauge("inflight", "", {"queue"}), &g);
  EXPECT_EQ(r.FindGauge("inflight"), &g);
  EXPECT_EQ(r.FindCounter("inflight"), nullptr);
}

TEST(RegistryTest, SameRegistrationReturnsExistingMetric) {
  Registry r;
  auto& c1 = r.NewCounter("c", "help", {"x"});
  auto& c2 = r.NewCounter("c", "other help", {"x"});
  EXPECT_EQ(&c1, &c2);
  auto& h1 = r.NewHistogram("h", "", {"x"}, {1, 2});
  // The same bounds in another order match only if they are sorted before they are compared.
  auto& h2 = r.NewHistogram("h", "", {"x"}, {2, 1});
  EXPECT_EQ(&h1, &h2);

  EXPECT_EQ(r.FindCounter("c"), &c1);
  EXPECT_EQ(r.FindHistogram("h"), &h1);
  // The name exists but under another kind. A lookup answers null here, whereas registering it as
  // that kind would abort.
  EXPECT_EQ(r.FindCounter("h"), nullptr);
  EXPECT_EQ(r.FindHistogram("c"), nullptr);
  EXPECT_EQ(r.FindCounter("missing"), nullptr);
}

TEST(RegistryTest, DefaultIsOneRegistry) {
  // This registry outlives the test, so the name is long enough not to clash with other metrics,
  // and the test compares addresses instead of a count that repeated runs would raise.
  auto& c = Default().NewCounter("metrics_test_default_total", "", {});
  c.Inc({});
  EXPECT_EQ(Default().FindCounter("metrics_test_default_total"), &c);
  EXPECT_EQ(&Default(), &Default());
}

using RegistryDeathTest = ::testing::Test;

TEST(RegistryDeathTest, ProgrammingErrorsAbort) {
  // In this style the test binary is started afresh for each death statement, so the child does
  // not inherit the state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, and the second argument is a regular expression matched
  // against its stderr, hence the escaped brackets.
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounter("m", "", {"a"});
        r.NewCounter("m", "", {"b"});
      },
      "counter m is already registered with labels \\[a\\], not \\[b\\]");
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounter("m", "", {});
        r.NewHistogram("m", "", {}, {1});
      },
      "metric m is already registered as a counter");
  EXPECT_DEATH(
      {
        Registry r;
        r.NewGauge("m", "", {});
        r.NewCounter("m", "", {});
      },
      "metric m is already registered as a gauge");
  EXPECT_DEATH(
      {
        Registry r;
        r.NewGauge("m", "", {"a"});
        r.NewGauge("m", "", {});
      },
      "gauge m is already registered with labels \\[a\\], not \\[\\]");
  // Name, kind and labels agree here, so the differing buckets alone must cause the abort.
  EXPECT_DEATH(
      {
        Registry r;
        r.NewHistogram("m", "", {}, {1});
        r.NewHistogram("m", "", {}, {2});
      },
      "histogram m is already registered");
  // Registration succeeds; it is Inc that aborts, on one value for two labels.
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounter("m", "", {"a", "b"}).Inc({"x"});
      },
      "metric m has labels \\[a, b\\] but was given 1 label values");
  EXPECT_DEATH(
      {
        Registry r;
        r.NewHistogram("h", "", {}, {1}).Observe({"x"}, 1);
      },
      "metric h has labels \\[\\] but was given 1 label values");
}

TEST(ConcurrencyTest, ManyThreadsRecordAtOnce) {
  Registry r;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      // Registration races too: every thread asks for the same metrics.
      auto& c = r.NewCounter("calls_total", "", {"parity"});
      auto& h = r.NewHistogram("size_bytes", "", {"parity"}, {10, 100});
      std::string parity = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kPerThread; ++i) {
        c.Inc({parity});
        // 2000 iterations make ten full cycles of 0..199. The expected buckets below rely on
        // kPerThread staying a multiple of 200.
        h.Observe({parity}, i % 200);
        // Reads are mixed in so that they contend with the writers; the results are dropped
        // because the values are still moving.
        if (i % 100 == 0) {
          (void)c.Value({parity});
          (void)h.BucketCounts({parity});
        }
      }
    });
  }
  // The threads hold r by reference, so they must end before it is destroyed, and the totals are
  // final only after this.
  for (auto& th : threads) th.join();

  auto* c = r.FindCounter("calls_total");
  ASSERT_NE(c, nullptr);
  // Four threads of each parity make 4 * 2000 = 8000; a lost update would leave less.
  EXPECT_EQ(c->Value({"even"}), kThreads / 2 * kPerThread);
  EXPECT_EQ(c->Value({"odd"}), kThreads / 2 * kPerThread);
  auto* h = r.FindHistogram("size_bytes");
  ASSERT_NE(h, nullptr);
  // Per thread: values 0..199 ten times; 11 are <= 10, 101 are <= 100.
  constexpr uint64_t kRounds = kPerThread / 200 * (kThreads / 2);
  // kRounds is 10 * 4 = 40, so the expected counts are 440, 4040 and 8000.
  EXPECT_THAT(h->BucketCounts({"even"}), ElementsAre(11 * kRounds, 101 * kRounds, 200 * kRounds));
}

}  // namespace
}  // namespace kelvo::common::metrics
