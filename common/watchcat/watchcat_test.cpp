#include "common/watchcat/watchcat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/slog/handler.h"
#include "common/sync/sync.h"

namespace kelvo::common::watchcat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A thread started with sync::Go that waits, a few calls deep, in a
// function the stack report must name.
[[gnu::noinline]] void ParkedInWatchcatTest(sync::WaitGroup& ready, const sync::Event& release, int depth) {
  if (depth > 0) {
    ParkedInWatchcatTest(ready, release, depth - 1);
    asm volatile("" ::: "memory");  // keeps the recursion a real call
    return;
  }
  ready.Done();
  release.Wait();
}

// Threads parked in ParkedInWatchcatTest until the end of the scope.
class Parked {
 public:
  Parked(int threads, int depth) {
    ready_.Add(threads);
    for (int i = 0; i < threads; ++i) {
      done_.Go([this, depth] { ParkedInWatchcatTest(ready_, release_, depth); });
    }
    ready_.Wait();
  }
  ~Parked() {
    release_.Fire();
    done_.Wait();
  }

 private:
  sync::WaitGroup ready_, done_;
  sync::Event release_;
};

class WatchcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<slog::StringWriter>();
    previous_ = slog::SetDefaultHandler(slog::NewJSONHandler(out_, {.level = slog::LevelDebug}));
  }
  void TearDown() override { slog::SetDefaultHandler(previous_); }

  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream lines(out_->String());
    std::string line;
    while (std::getline(lines, line)) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r["msg"]);
    return out;
  }
  json only(const std::string& msg) const {
    json found;
    int n = 0;
    for (const auto& r : records()) {
      if (r["msg"] == msg) {
        found = r;
        ++n;
      }
    }
    EXPECT_EQ(n, 1) << msg;
    return found;
  }
  // Waits (in real time, bounded) until a record with msg was written.
  bool waitFor(const std::string& msg) const {
    for (int i = 0; i < 10000; ++i) {
      for (const auto& m : messages()) {
        if (m == msg) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  util::ManualClock clock_;
  std::shared_ptr<slog::StringWriter> out_;
  slog::HandlerPtr previous_;
};

TEST_F(WatchcatTest, LoopReportsOnceADelayHasPassed) {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  New(ctx, clock_);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting watchcat loop", "Sleeping until next watch"}));
  const json sleeping = only("Sleeping until next watch");
  EXPECT_EQ(sleeping["level"], "DEBUG");
  EXPECT_EQ(sleeping["tag"], "watchcat_service");
  const double delay = sleeping["delay_seconds"];
  EXPECT_GE(delay, 630.0);
  EXPECT_LT(delay, 1170.0);

  clock_.Advance(1170s);  // beyond any drawn delay
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting watchcat loop", "Sleeping until next watch",
                                                  "Watchcat stack trace", "Watchcat memory stats",
                                                  "Sleeping until next watch"}));
  const json trace = only("Watchcat stack trace");
  EXPECT_EQ(trace["level"], "DEBUG");
  EXPECT_EQ(trace["tag"], "watchcat_service");
  EXPECT_EQ(trace["watchcat_stack_trace_time"], "2023-11-14T22:32:50Z");
  // The loop reports from its own thread: watchcatLoop is on the collecting stack.
  EXPECT_THAT(trace["watchcat_stack_trace"].get<std::string>(), HasSubstr("watchcatLoop"));
  EXPECT_EQ(only("Watchcat memory stats")["tag"], "watchcat_service");

  cancel();
  ASSERT_TRUE(waitFor("Exiting watchcat loop"));
  EXPECT_EQ(only("Exiting watchcat loop")["level"], "INFO");
}

TEST_F(WatchcatTest, ContextEndingDuringTheWaitEndsTheLoopWithoutAReport) {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  New(ctx, clock_);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  cancel();
  ASSERT_TRUE(waitFor("Exiting watchcat loop"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting watchcat loop", "Sleeping until next watch",
                                                  "Exiting watchcat loop"}));
}

TEST_F(WatchcatTest, StackTraceShowsTheGoThreadsAndTheCaller) {
  Parked parked(2, 3);
  // Each thread answers from its signal handler within the collector's time
  // limit; on a loaded machine (ThreadSanitizer on two cores) one can miss
  // it, so a report that lists a thread as not answering is taken again, a
  // few times at most, each into a fresh log.
  for (int attempt = 0; attempt < 5; ++attempt) {
    out_ = std::make_shared<slog::StringWriter>();
    slog::SetDefaultHandler(slog::NewJSONHandler(out_, {.level = slog::LevelDebug}));
    NewService(clock_).LogStackStace();
    const std::string taken = only("Watchcat stack trace")["watchcat_stack_trace"];
    if (taken.find("did not answer") == std::string::npos) break;
  }
  const std::string stacks = only("Watchcat stack trace")["watchcat_stack_trace"];
  // Two threads, each four calls deep.
  size_t frames = 0;
  for (size_t at = stacks.find("ParkedInWatchcatTest"); at != std::string::npos;
       at = stacks.find("ParkedInWatchcatTest", at + 1)) {
    ++frames;
  }
  EXPECT_GE(frames, 8u) << stacks;
  EXPECT_EQ(only("Watchcat stack trace")["watchcat_stack_trace_time"], "2023-11-14T22:13:20Z");
  EXPECT_THAT(stacks, HasSubstr("watchcat_test.cpp:"));
  EXPECT_THAT(stacks, HasSubstr("[go "));
  // The caller's own stack comes first.
  EXPECT_THAT(stacks.substr(0, stacks.find("\n\n")), HasSubstr("StackTraceShowsTheGoThreadsAndTheCaller"));
  EXPECT_THAT(stacks, Not(HasSubstr("did not answer")));
}

TEST_F(WatchcatTest, LongStackTracesAreCutAtTheCap) {
  Parked parked(48, 20);
  NewService(clock_).LogStackStace();
  const std::string stacks = only("Watchcat stack trace")["watchcat_stack_trace"];
  EXPECT_EQ(stacks.size(), watchcatTraceSize);
}

TEST_F(WatchcatTest, MemoryStatsCarryTheTenFields) {
  NewService(clock_).LogMemStats();
  const json r = only("Watchcat memory stats");
  EXPECT_EQ(r["level"], "DEBUG");
  for (const char* key : {"watchcat_mem_stats_alloc", "watchcat_mem_stats_total_alloc", "watchcat_mem_stats_sys",
                          "watchcat_mem_stats_mallocs", "watchcat_mem_stats_frees",
                          "watchcat_mem_stats_live_objects", "watchcat_mem_stats_heap_objects",
                          "watchcat_mem_stats_stack_in_use", "watchcat_mem_stats_num_gc",
                          "watchcat_mem_stats_pause_total_ns"}) {
    ASSERT_TRUE(r.contains(key)) << key;
    EXPECT_TRUE(r[key].is_number_unsigned()) << key;
  }
  EXPECT_EQ(r["watchcat_mem_stats_live_objects"].get<std::uint64_t>(),
            r["watchcat_mem_stats_mallocs"].get<std::uint64_t>() - r["watchcat_mem_stats_frees"].get<std::uint64_t>());
  EXPECT_GT(r["watchcat_mem_stats_sys"].get<std::uint64_t>(), 0u);
  EXPECT_GT(r["watchcat_mem_stats_stack_in_use"].get<std::uint64_t>(), 0u);
  // The process memory counters are a Windows facility.
  EXPECT_FALSE(r.contains("watchcat_mem_stats_windows_pagefile_usage"));
  EXPECT_FALSE(r.contains("watchcat_mem_stats_windows_working_set_size"));
}

}  // namespace
}  // namespace kelvo::common::watchcat
