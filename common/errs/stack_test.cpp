#include "common/errs/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/errs/errors.h"
#include "common/errs/stack_sys.h"

namespace kelvo::stacktest {

// Not inlined, so it is a frame of its own in the captured stack.
[[gnu::noinline]] std::string CaptureHere() {
  std::string s = common::errs::Stack();
  asm volatile("" ::: "memory");
  return s;
}

// The stack text of an error made here, read at once.
[[gnu::noinline]] std::string ErrorStackHere() {
  common::errs::stack::CapturedStack st;
  std::string s = st.Get();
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
      // A Windows program's own start of the process and of a thread.
      {"main", "main.cpp", 12},
      {"__tmainCRTStartup", "./mingw-w64-crt/crt/crtexe.c", 321},
      {"mainCRTStartup", "./mingw-w64-crt/crt/crtexe.c", 202},
      {"execute_native_thread_routine", "", 0},
      {"pthread_create_wrapper", "./mingw-w64-libraries/winpthreads/src/thread.c", 1533},
  };
  EXPECT_EQ(Trim(frames),
            "kelvo::common::util::Retry retry.cpp:30\nkelvo::agent::backup::Run() backup.cpp:40\nmain main.cpp:12");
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

// A child of fork() has none of its parent's threads, the namer's among
// them: it names its stacks all the same, within the wait, whether its
// parent had named stacks or not.
TEST(StackTest, AForkedChildNamesItsStacks) {
  for (bool parentNamed : {false, true}) {
    SCOPED_TRACE(parentNamed ? "after the parent named" : "before the parent named");
    if (parentNamed) {
      ASSERT_THAT(stacktest::ErrorStackHere(), StartsWith("kelvo::stacktest::ErrorStackHere() "));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A place the parent never named, then one it may have.
      const bool named = stacktest::CaptureHere().starts_with("kelvo::stacktest::CaptureHere() ") &&
                         stacktest::ErrorStackHere().starts_with("kelvo::stacktest::ErrorStackHere() ");
      ::_exit(named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's stacks were not named";
  }
}

// While the namer is held (here by its hook, as the simulated machine's
// fault table can hold it), a reader gets the stack without names after a
// bounded wait, and so does the next one (which does not wait): one line per
// frame, the module and the offset, from which the same build names the
// frames. A stack whose every place was named before keeps its names
// meanwhile. Once the namer goes on, texts have their names again.
TEST(StackTest, AHeldNamerGivesTextsWithoutNames) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string known[2];
  for (int i = 0; i < 2; ++i) {  // one place, so the same addresses twice
    if (i == 1) {
      SetBeforeNaming([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
      });
    }
    known[i] = stacktest::CaptureHere();
  }
  EXPECT_THAT(known[1], StartsWith("kelvo::stacktest::CaptureHere() "));
  EXPECT_EQ(known[1], known[0]);
  const std::string first = stacktest::ErrorStackHere();
  const std::string second = stacktest::ErrorStackHere();
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();

  const std::regex line(R"(([^ +\n]+)\+0x([0-9a-f]+))");
  for (const std::string& text : {first, second}) {
    SCOPED_TRACE(text);
    std::istringstream in(text);
    bool named = false;
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line));
      if (m[1] != "common_errs_test") continue;
      for (const Frame& f : sys::Reader()->Name(std::stoull(m[2], nullptr, 16))) {
        named = named || f.function.find("ErrorStackHere") != std::string::npos;
      }
    }
    EXPECT_GT(lines, 1);
    EXPECT_TRUE(named) << "no line names the place the stack was taken";
  }
  // The namer finishes the stack it was held on (a first naming, which
  // takes a while in this build), then names again.
  std::string later;
  for (int i = 0; i < 500 && later.find("stack_test.cpp:") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = stacktest::ErrorStackHere();
  }
  EXPECT_THAT(later, StartsWith("kelvo::stacktest::ErrorStackHere() "));
  SetBeforeNaming(nullptr);
}

}  // namespace
}  // namespace kelvo::common::errs::stack
