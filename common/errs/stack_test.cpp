#include "common/errs/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errs/errors.h"

namespace kelvo::stacktest {

// Not inlined, so it is a frame of its own in the captured stack.
[[gnu::noinline]] std::string CaptureHere() {
  std::string s = common::errs::Stack();
  asm volatile("" ::: "memory");
  return s;
}

}  // namespace kelvo::stacktest

namespace kelvo::common::errs::stack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(StackTest, FunctionNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"kelvo::common::util::Retry(int, std::string)", "kelvo::common::util::Retry"},
      {"main()", "main()"},
      {"std::shared_ptr<X> kelvo::a::New<char const (&) [4]>(std::string, char const (&) [4])", "kelvo::a::New<char const (&) [4]>"},
      {"kelvo::a::(anonymous namespace)::helper(int)", "kelvo::a::(anonymous namespace)::helper"},
      {"kelvo::a::B::run() const", "kelvo::a::B::run()"},
      {"plain_c_function", "plain_c_function"},
  };
  for (const auto& c : cases) EXPECT_EQ(FunctionName(c.in), c.want) << c.in;
}

TEST(StackTest, TrimDropsMachineryFrames) {
  std::vector<Frame> frames = {
      {"kelvo::common::errs::NewCodes(std::string)", "errors.cpp", 10},
      {"kelvo::common::slog::Logger::Log(int)", "logger.cpp", 20},
      {"kelvo::common::util::StackLabel()", "util.cpp", 5},
      {"kelvo::common::util::Retry(int)", "retry.cpp", 30},
      {"", "", 0},
      {"void std::__invoke_impl<void>(F&&)", "invoke.h", 61},
      {"__invoke_r<void, F&>", "/usr/include/c++/12/bits/invoke.h", 111},  // inlined: no namespace in its name
      {"kelvo::agent::backup::Run()", "backup.cpp", 40},
  };
  EXPECT_EQ(Trim(frames), "kelvo::common::util::Retry retry.cpp:30\nkelvo::agent::backup::Run() backup.cpp:40");
}

TEST(StackTest, InitializerOnlyStackIsEmpty) {
  std::vector<Frame> frames = {
      {"kelvo::common::errs::New()", "errors.h", 1},
      {"__static_initialization_and_destruction_0(int, int)", "x.cpp", 3},
      {"_GLOBAL__sub_I_x.cpp", "x.cpp", 9},
  };
  EXPECT_EQ(Trim(frames), "");
}

TEST(StackTest, RealCaptureStartsAtTheCaller) {
  std::string s = stacktest::CaptureHere();
  EXPECT_THAT(s, StartsWith("kelvo::stacktest::CaptureHere() "));
  EXPECT_THAT(s, HasSubstr("stack_test.cpp:"));
  EXPECT_THAT(s, Not(HasSubstr("kelvo::common::errs::")));
}

}  // namespace
}  // namespace kelvo::common::errs::stack
