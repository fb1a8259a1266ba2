#include "common/util/retry.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo::common::util {
namespace {

using namespace std::chrono_literals;

errs::Status fail(const errs::Err& e) { return std::unexpected(e); }

TEST(RetryTest, WaitsDoubleUpToTheCapAfterEveryFailedCall) {
  struct Case {
    const char* name;
    int maxRetries;
    Duration initial, max;
    std::vector<Duration> waits;  // after each failed call, the last one included
  } cases[] = {
      {"doubling", 3, 1s, 10s, {1s, 2s, 4s}},
      {"capped", 4, 1s, 2s, {1s, 2s, 2s, 2s}},
      {"initial above the cap", 2, 5s, 3s, {5s, 3s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TimePoint start = clock.Now();
    errs::Err boom = errs::Plain("boom");
    std::vector<Duration> calls;
    RetryPolicy policy;
    policy.MaxRetries = c.maxRetries;
    policy.InitialBackoff = c.initial;
    policy.MaxBackoff = c.max;
    policy.Clock = &clock;
    errs::Status result;
    std::thread loop([&] {
      result = RetryWithBackoffPolicy(
          sync::Context::Background(),
          [&] {
            calls.push_back(clock.Now() - start);
            return fail(boom);
          },
          policy);
    });
    std::vector<Duration> wantCalls;
    Duration at{};
    for (Duration w : c.waits) {
      wantCalls.push_back(at);
      ASSERT_TRUE(clock.WaitForWaiters(1));
      clock.Advance(w - 1ns);
      EXPECT_EQ(clock.Waiters(), 1u) << "wait shorter than " << w.count();
      clock.Advance(1ns);
      at += w;
    }
    loop.join();
    EXPECT_EQ(calls, wantCalls);
    EXPECT_EQ(clock.Now() - start, at);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), boom);
  }
}

TEST(RetryTest, StopsAtTheFirstSuccessAndReportsEarlierFailures) {
  errs::Err boom = errs::Plain("boom");
  int calls = 0;
  RetryErrors reported;
  RetryPolicy policy;
  policy.MaxRetries = 5;
  policy.ReportErrors = [&](const RetryErrors& list) {
    reported = list;
    return errs::Plain("ignored after a success");
  };
  auto st = RetryWithBackoffPolicy(
      sync::Context::Background(), [&]() -> errs::Status { return ++calls < 3 ? fail(boom) : errs::Ok(); }, policy);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].Attempt, 2);
  EXPECT_EQ(reported[1].Err, boom);
}

TEST(RetryTest, ZeroRetriesNeverCalls) {
  bool called = false;
  EXPECT_TRUE(RetryWithBackoff(
      [&] {
        called = true;
        return fail(errs::Plain("x"));
      },
      0, 1s, 1s));
  EXPECT_FALSE(called);
}

TEST(RetryTest, FalseConditionStopsWithoutWaiting) {
  ManualClock clock;
  TimePoint start = clock.Now();
  errs::Err boom = errs::Plain("boom");
  int calls = 0;
  RetryPolicy policy;
  policy.MaxRetries = 3;
  policy.InitialBackoff = policy.MaxBackoff = 1h;
  policy.Clock = &clock;
  policy.Condition = [&](const errs::Err& e) { return e != boom; };
  // A wait would never end on the manual clock.
  auto st = RetryWithBackoffPolicy(
      sync::Context::Background(),
      [&] {
        ++calls;
        return fail(boom);
      },
      policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.Now(), start);
}

TEST(RetryTest, ContextEndingDuringAWaitEndsTheLoop) {
  ManualClock clock;
  errs::Err boom = errs::Plain("boom");
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  RetryErrors reported;
  RetryPolicy policy;
  policy.MaxRetries = 3;
  policy.InitialBackoff = policy.MaxBackoff = 1s;
  policy.Clock = &clock;
  policy.ReportErrors = [&](const RetryErrors& list) {
    reported = list;
    return nullptr;
  };
  std::thread canceller([&, cancel = cancel] {
    clock.WaitForWaiters(1);
    cancel();
  });
  int calls = 0;
  auto st = RetryWithBackoffPolicyCtx(
      ctx,
      [&](const sync::Context& c) {
        EXPECT_FALSE(c.Done());
        ++calls;
        return fail(boom);
      },
      policy);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), sync::Canceled()));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].Err, boom);
  EXPECT_EQ(reported[1].Attempt, 1);
  EXPECT_TRUE(errs::Is(reported[1].Err, sync::Canceled()));
}

TEST(RetryTest, ReportErrorIsJoinedAfterTheLoopError) {
  RetryPolicy policy;
  policy.MaxRetries = 2;  // zero back-off: no wait
  policy.ReportErrors = [](const RetryErrors& list) { return errs::Plain("report of " + std::to_string(list.size())); };
  auto st = RetryWithBackoffPolicy(
      sync::Context::Background(), [] { return fail(errs::Plain("boom")); }, policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Text(), "boom\nreport of 2");

  policy.ReportErrors = [](const RetryErrors&) { return nullptr; };
  st = RetryWithBackoffPolicy(
      sync::Context::Background(), [] { return fail(errs::Plain("boom")); }, policy);
  EXPECT_EQ(st.error()->Text(), "boom");
}

TEST(RetryTest, ErrorFormsAndPolicyFields) {
  errs::Err boom = errs::Plain("disk \"gone\"");
  auto one = std::make_shared<RetryError>(2, boom);
  EXPECT_EQ(one->Text(), "disk \"gone\"");
  EXPECT_TRUE(errs::Is(one, boom));
  RetryErrors list{RetryError(1, errs::Plain("a")), RetryError(2, boom)};
  std::string json;
  list.AppendJSON(json);
  EXPECT_EQ(json, R"({"retry_errors":[{"retry_attempt":1,"retry_error":"a"},)"
                  R"({"retry_attempt":2,"retry_error":"disk \"gone\""}]})");

  RetryPolicy policy;
  policy.MaxRetries = 4;
  policy.InitialBackoff = 500ms;
  policy.MaxBackoff = 1s;
  json.clear();
  policy.AppendJSON(json);
  EXPECT_EQ(json, R"({"policy_initial_backoff":"500ms","policy_max_backoff":"1s","policy_max_retries":4})");
}

}  // namespace
}  // namespace kelvo::common::util
