/*
 * Checks how stack frames turn into a label and a trace. The table tests pass hand-written frames
 * to CallerLabelOf, so names and line numbers are fixed; the last test captures a real stack
 * through Outer and Inner, which sit in their own namespace so that the capture prefix matches
 * them but not the test body.
 */
#include "common/util/caller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::calltest {

// Not inlined and not tail calls, so each is a frame of its own.
[[gnu::noinline]] std::pair<std::string, std::string> Inner() {
  auto r = common::util::CallerLabel({"kelvo::calltest::"}, {"kelvo::calltest::Inner"});
  // Leaves work to do after the call returns, so the compiler cannot turn the call into a jump
  // that would drop this frame from the stack.
  asm volatile("" ::: "memory");
  return r;
}

[[gnu::noinline]] std::pair<std::string, std::string> Outer() {
  auto r = Inner();
  asm volatile("" ::: "memory");
  return r;
}

}  // namespace kelvo::calltest

namespace kelvo::common::util {
namespace {

using errs::stack::Frame;

// The nested lambda case peels from the end: the last lambda gives ".func1", the one around it
// puts ".func2" in front, and Run remains, so the result is "Run.func2.func1".
TEST(CallerLabelTest, ShortFunctionNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"kelvo::common::util::Tx::Done()", "Done"},
      {"kelvo::common::util::Tx::Done(int)", "Done"},
      {"kelvo::agent::db::(anonymous namespace)::exec(std::string const&)", "exec"},
      {"kelvo::a::New<std::map<int, int> >(int)", "New<std::map<int, int> >"},
      {"kelvo::a::B::Run()::{lambda()#1}::operator()() const", "Run.func1"},
      {"kelvo::a::B::Run()::{lambda(int)#2}::operator()(int) const::{lambda()#1}::operator()() const",
       "Run.func2.func1"},
      {"main", "main"},
  };
  for (const auto& c : cases) {
    auto [label, trace] = detail::CallerLabelOf(std::vector<Frame>{{c.in, "x.cpp", 1}}, {""}, {});
    EXPECT_EQ(label, std::string("x.cpp.") + c.want) << c.in;
  }
}

// The db prefix lies inside the captured one, so db frames count but can only set the fallback,
// and each further one overwrites it. The std::function frame fails the capture prefix, and the
// nameless frame is passed over before any matching.
TEST(CallerLabelTest, LabelAndTraceRules) {
  std::vector<std::string> capture = {"kelvo::agent::"};
  std::vector<std::string> skip = {"kelvo::agent::db::"};
  struct Case {
    const char* name;
    std::vector<Frame> frames;  // innermost first
    const char* label;
    const char* trace;
  } cases[] = {
      {"no frames", {}, "common", ""},
      {"nothing captured", {{"kelvo::common::util::Tx::Done()", "/src/tx.cpp", 3}}, "common", ""},
      {"skipped only: the outermost skipped frame is the fallback",
       {{"kelvo::agent::db::Exec(int)", "/src/db/exec.cpp", 10}, {"kelvo::agent::db::Query()", "/src/db/q.cpp", 20}},
       "q.cpp.Query",
       ""},
      {"first counted frame is the label, trace outermost first",
       {
           {"kelvo::agent::db::Exec(int)", "/src/db/exec.cpp", 10},
           {"std::function<void()>::operator()() const", "/usr/include/functional", 5},
           {"kelvo::agent::backup::Job::Run() const", "/src/backup/job.cpp", 42},
           {"", "", 0},
           {"kelvo::agent::service::Serve(int)", "C:\\src\\service.cpp", 7},
       },
       "job.cpp.Run",
       "service.cpp.Serve:7|job.cpp.Run:42"},
  };
  for (const auto& c : cases) {
    auto [label, trace] = detail::CallerLabelOf(c.frames, capture, skip);
    EXPECT_EQ(label, c.label) << c.name;
    EXPECT_EQ(trace, c.trace) << c.name;
  }
}

TEST(CallerLabelTest, RealStackStartsAtTheCaller) {
  auto [label, trace] = calltest::Outer();
  EXPECT_EQ(label, "caller_test.cpp.Outer");
  // The line number is matched as a pattern because it moves with edits to this source.
  EXPECT_THAT(trace, ::testing::MatchesRegex("caller_test\\.cpp\\.Outer:[0-9]+"));
}

}  // namespace
}  // namespace kelvo::common::util
