/*
 * Checks the byte meter against hand-worked sizes, busy times and rates. A manual clock stands in
 * for real time, so the results are exact rather than bounded, except in the concurrent test. The
 * table test replays spans through run() and compares the whole field map built by want(); the
 * other tests hold the end functions themselves, to control when each is called and how long it
 * lives.
 */
#include "common/stats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

namespace kelvo::common::stats {
namespace {

using namespace std::chrono_literals;

struct Span {
  int start, end;  // seconds
  std::int64_t size;
};

// Runs the spans on a manual clock: at each instant, ends first, then starts.
void run(util::ManualClock& clock, ByteStats& s, const std::vector<Span>& spans) {
  const auto t0 = clock.Now();
  // Tuples sort by time, then by kind, then by index, so at one instant an end (0) precedes a
  // start (1). A span therefore needs end > start: with equal times its end would be called while
  // its slot in ends is still empty.
  std::vector<std::tuple<int, int, size_t>> events;  // time, 0 = end / 1 = start, span
  for (size_t i = 0; i < spans.size(); ++i) {
    events.emplace_back(spans[i].start, 1, i);
    events.emplace_back(spans[i].end, 0, i);
  }
  std::sort(events.begin(), events.end());
  std::vector<EndMeasurement> ends(spans.size());
  for (auto [t, isStart, i] : events) {
    clock.Set(t0 + std::chrono::seconds(t));
    if (isStart) {
      ends[i] = s.StartMeasurement();
    } else {
      ends[i](spans[i].size);
    }
  }
}

errs::FieldMap want(std::int64_t size, std::chrono::seconds d, std::int64_t avg, std::int64_t windowed) {
  return {{"size", size},
          {"duration", d},
          {"duration_second", static_cast<std::int64_t>(d.count())},
          {"average_per_second", avg},
          {"windowed_average_per_second", windowed}};
}

TEST(ByteStatsTest, OverlapsCountOnce) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    errs::FieldMap fields;
  };
  // Worked rates: "overlapping" is busy from 0 to 15 s, and 200 / 15 = 13.3 gives 13; "half rounds
  // away from zero" is 25 / 10 = 2.5, which gives 3. In the two "moves nobody" cases the empty
  // transfer ends inside a running one, whose full 10 s must still count.
  const Case cases[] = {
      {"fresh", {}, want(0, 0s, 0, 0)},
      {"overlapping", {{0, 10, 100}, {5, 15, 100}}, want(200, 15s, 13, 13)},
      {"apart", {{0, 10, 100}, {20, 30, 100}}, want(200, 20s, 10, 10)},
      {"nested", {{0, 20, 100}, {5, 10, 100}}, want(200, 20s, 10, 10)},
      {"same start", {{0, 10, 100}, {0, 5, 100}}, want(200, 10s, 20, 20)},
      {"three deep", {{0, 20, 100}, {1, 5, 100}, {2, 3, 100}}, want(300, 20s, 15, 15)},
      {"half rounds away from zero", {{0, 10, 25}}, want(25, 10s, 3, 3)},
      {"zero size records nothing", {{0, 10, 100}, {20, 30, 0}}, want(100, 10s, 10, 10)},
      {"zero size moves nobody", {{0, 10, 100}, {5, 8, 0}}, want(100, 10s, 10, 10)},
      {"negative size moves nobody", {{0, 10, 100}, {2, 8, -1}}, want(100, 10s, 10, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ManualClock clock;
    auto s = NewByteStats(clock);
    run(clock, *s, c.spans);
    EXPECT_EQ(s->Fields(), c.fields);
  }
}

TEST(ByteStatsTest, NestedCreditsInnerThenRest) {
  util::ManualClock clock;
  auto s = NewByteStats(clock);
  auto outer = s->StartMeasurement();
  clock.Advance(5s);
  auto inner = s->StartMeasurement();
  clock.Advance(5s);
  inner(100);
  // The inner transfer is credited from its own start, 5 s to 10 s. The outer one later adds the
  // rest, 0 to 5 s and 10 to 20 s, which makes 20 s.
  EXPECT_EQ(s->Duration(), 5s);
  clock.Advance(10s);
  outer(100);
  EXPECT_EQ(s->Duration(), 20s);
}

TEST(ByteStatsTest, WindowedRateUsesOnlyTheLastWindow) {
  util::ManualClock clock;
  auto s = NewByteStats(clock);
  // 44 fast one-second transfers, then 256 slow ones back to back.
  for (int i = 0; i < 300; ++i) {
    auto end = s->StartMeasurement();
    clock.Advance(1s);
    end(i < 44 ? 1000 : 10);
  }
  // The default window of 256 holds just the slow transfers: 2560 bytes in 256 s.
  EXPECT_EQ(s->WindowedAveragePerSecond(), 10);
  EXPECT_EQ(s->AveragePerSecond(), 155);  // 46560 bytes in 300 s
  EXPECT_EQ(s->Size(), 44 * 1000 + 256 * 10);

  auto small = NewByteStatsCustomWindowSize(0, clock);  // taken as 1
  run(clock, *small, {{0, 10, 100}, {20, 22, 100}});
  // Only the second span is in the window: 100 bytes in 2 s. With both spans it would be 200 bytes
  // in 12 s, or 17.
  EXPECT_EQ(small->WindowedAveragePerSecond(), 50);
}

TEST(ByteStatsTest, EndMeasurementCountsOnceAndKeepsTheMeter) {
  util::ManualClock clock;
  auto s = NewByteStats(clock);
  auto first = s->StartMeasurement();
  clock.Advance(10s);
  first(100);
  auto second = s->StartMeasurement();
  clock.Advance(10s);
  first(500);  // no effect, also not on the running measurement
  clock.Advance(10s);
  second(100);
  EXPECT_EQ(s->Size(), 200);
  // 10 s for the first and 20 s for the second, which ran on through the repeated call.
  EXPECT_EQ(s->Duration(), 30s);

  auto third = s->StartMeasurement();
  std::weak_ptr<ByteStats> weak = s;
  s.reset();
  clock.Advance(1s);
  third(1);  // the meter lives as long as an open measurement
  EXPECT_FALSE(weak.expired());
  // With s reset, the end functions are what can still hold the meter, so all three are emptied
  // before it is expected to be gone.
  third = nullptr;
  first = nullptr;
  second = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST(ByteStatsTest, ClockSteppingBackAddsNoNegativeTime) {
  util::ManualClock clock;
  auto s = NewByteStats(clock);
  auto end = s->StartMeasurement();
  clock.Set(clock.Now() - 5s);
  end(100);
  // The bytes still count; with no busy time the rates are 0 instead of a division by zero.
  EXPECT_EQ(s->Fields(), want(100, 0s, 0, 0));
}

TEST(ByteStatsTest, SameInstantStartCountsOnFromTheOthersEnd) {
  // Two transfers started at one instant: when one ends, the other's time
  // counts from that end, not from its own start. Only a clock that stepped
  // back in between tells the two apart.
  util::ManualClock clock;
  const auto t0 = clock.Now();
  auto s = NewByteStats(clock);
  auto first = s->StartMeasurement();
  auto second = s->StartMeasurement();
  clock.Set(t0 - 5s);
  first(100);
  clock.Set(t0 + 10s);
  second(100);
  // From the first's end at -5 s to 10 s is 15 s; from the second's own start at 0 it would be 10
  // s.
  EXPECT_EQ(s->Duration(), 15s);
}

TEST(ByteStatsTest, ConcurrentMeasurements) {
  util::ManualClock clock;
  const auto t0 = clock.Now();
  auto s = NewByteStats(clock);
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock.Advance(1ms);
      (void)s->Fields();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto end = s->StartMeasurement();
        std::this_thread::yield();
        end(1);
        // The repeat must add nothing: 8 threads with 200 rounds each give 1600 bytes, not 3200.
        end(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  ticker.join();
  EXPECT_EQ(s->Size(), kThreads * kEach);
  // Overlaps count once, so busy time cannot exceed the time elapsed on the clock, however many
  // threads ran. The ticker is joined first, so the clock stands still here.
  EXPECT_LE(s->Duration(), clock.Now() - t0);
}

}  // namespace
}  // namespace kelvo::common::stats
