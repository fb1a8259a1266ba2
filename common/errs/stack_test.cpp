#include "common/errs/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/errs/errors.h"
#include "common/errs/stack_sys.h"
#include "common/errs/test_alloc.h"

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
      // A frame of a stripped program: kept, to be named later.
      {"", "", 0, "KelvoAgent+0x1a2b3c"},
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
            "kelvo::common::util::Retry retry.cpp:30\nKelvoAgent+0x1a2b3c\nkelvo::agent::backup::Run() backup.cpp:40\n"
            "main main.cpp:12");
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

// A text without names: one line per frame, the module and the offset.
bool unnamed(const std::string& text) {
  static const std::regex line(R"([^ \n]+\+0x[0-9a-f]+)");
  std::istringstream in(text);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    if (!std::regex_match(l, line)) return false;
  }
  return lines > 0;
}

// Waits until the namer, no longer held, names stacks again (it finishes
// the stacks it was held on first: a first naming takes a while in this
// build); true once it does.
bool namedAgain() {
  std::string later;
  for (int i = 0; i < 500 && later.find("stack_test.cpp:") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = stacktest::ErrorStackHere();
  }
  return later.starts_with("kelvo::stacktest::ErrorStackHere() ");
}

// Holds the namer in its hook, as the simulated machine's fault table can
// hold it, from the first stack it is handed until Open(). What the hook
// touches is its own and lives as long as the hook: the namer, let go,
// leaves the hook when it next runs, which may be after the holder is gone
// (and a namer that took the hook before it was unset may still call it).
class heldNamer {
 public:
  heldNamer() {
    SetBeforeNaming([s = s_] {
      std::unique_lock lock(s->mu);
      if (s->entered) return;  // the stacks after the held one pass
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->open; });
    });
  }
  ~heldNamer() {
    Open();
    SetBeforeNaming(nullptr);
  }
  // False when no stack reached the namer within a while: a stack whose
  // places are all named already does not wait for it.
  bool WaitUntilHeld() {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 10 * kNamingBudget, [&] { return s_->entered; });
  }
  void Open() {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

// Names more places elsewhere than the namer keeps, so that it forgets
// every place named before: a stack of places named earlier (by an earlier
// run of the same test in this process) would not wait at all.
void forgetNamedPlaces() {
  const auto elsewhere = reinterpret_cast<std::uintptr_t>(&Trim);
  for (std::uintptr_t pc = elsewhere; pc <= elsewhere + 4096; ++pc) Symbolize(pc);
}

// While the namer is held, a reader gets the stack without names after a
// bounded wait, and so does the next one (which does not wait): one line per
// frame, the module and the offset, from which the same build names the
// frames. A stack whose every place was named before keeps its names
// meanwhile, as long as its places are among the last few thousand named.
// Once the namer goes on, texts have their names again.
TEST(StackTest, AHeldNamerGivesTextsWithoutNames) {
  std::optional<heldNamer> held;
  std::string known[3], first, second;
  for (int i = 0; i < 3; ++i) {  // one place, so the same addresses each time
    if (i == 1) held.emplace();
    if (i == 2) {
      first = stacktest::ErrorStackHere();
      second = stacktest::ErrorStackHere();
      // Four thousand places named since: the known place is not kept.
      const auto elsewhere = reinterpret_cast<std::uintptr_t>(&Trim);
      for (std::uintptr_t pc = elsewhere; pc < elsewhere + 4096; ++pc) Symbolize(pc);
    }
    known[i] = stacktest::CaptureHere();
  }
  held->Open();
  EXPECT_THAT(known[1], StartsWith("kelvo::stacktest::CaptureHere() "));
  EXPECT_EQ(known[1], known[0]);
  EXPECT_TRUE(unnamed(known[2])) << known[2];

  const std::regex line(R"(([^ \n]+)\+0x([0-9a-f]+))");
  for (const std::string& text : {first, second}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(unnamed(text));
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
  EXPECT_TRUE(namedAgain());
}

// One episode of a held namer with two readers, the second handing its
// stack halfway through the first one's wait. False when the second came
// too late to wait beside the first (a loaded machine can start a thread
// that slowly): the round shows nothing then. Each round is a place of its
// own, as a place named in an earlier round would not wait at all.
template <int Round>
bool twoReadersOnAHeldNamer(std::string& first, std::string& second) {
  std::atomic<bool> firstDone = false;
  bool together = false;
  forgetNamedPlaces();
  {
    heldNamer held;
    std::thread firstReader([&] {
      first = stacktest::ErrorStackHere();
      firstDone = true;
    });
    if (!held.WaitUntilHeld()) {
      firstReader.join();
      ADD_FAILURE() << "the first reader's stack never reached the namer";
      return false;
    }
    std::this_thread::sleep_for(kNamingBudget / 2);
    std::thread secondReader([&] { second = stacktest::CaptureHere(); });
    while (!(together = ReadersWaiting() == 2) && !firstDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    firstReader.join();
    held.Open();
    secondReader.join();
  }
  EXPECT_TRUE(namedAgain());
  return together;
}

// The budget holds for an episode of a held namer, not for each stack: once
// one reader gives up, a stack still waiting is given up with it at once.
// Its reader gets no names even though the namer goes on right after (and
// would name it quickly), however late that reader wakes to see it.
TEST(StackTest, ReadersStillWaitingGiveUpWithTheFirst) {
  // Names of this program's places come at once from here on.
  ASSERT_THAT(stacktest::ErrorStackHere(), StartsWith("kelvo::stacktest::ErrorStackHere() "));
  std::string first, second;
  const bool together = twoReadersOnAHeldNamer<0>(first, second) || twoReadersOnAHeldNamer<1>(first, second) ||
                        twoReadersOnAHeldNamer<2>(first, second) || twoReadersOnAHeldNamer<3>(first, second);
  ASSERT_TRUE(together) << "the second reader never waited beside the first";
  EXPECT_TRUE(unnamed(first)) << first;
  EXPECT_TRUE(unnamed(second)) << "the second reader waited on after the first gave up:\n" << second;
}

// Whatever fails while a stack is named (the hook throws, memory runs out
// in the middle of naming) leaves that stack without names, and its reader
// goes on; the namer names the next stack as before.
TEST(StackTest, AFailureWhileNamingLeavesTheStackUnnamed) {
  struct Case {
    const char* name;
    std::function<void()> hook;
  } cases[] = {
      {"the hook throws", [] { throw std::runtime_error("the fault table cannot be read"); }},
      {"the hook throws what is not an exception", [] { throw 42; }},
      {"memory runs out while naming", [] { errstest::FailNextAllocation(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBeforeNaming(c.hook);
    const std::string text = stacktest::ErrorStackHere();
    EXPECT_TRUE(unnamed(text)) << text;
    EXPECT_TRUE(Capture().empty());
  }
  SetBeforeNaming(nullptr);
  EXPECT_TRUE(namedAgain());
}

// A namer thread that cannot start (the process is out of threads or
// memory) leaves the stack without names, and the next stack tries again.
TEST(StackTest, ANamerThatCannotStartLeavesTheStackUnnamed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's first stack starts its namer; a thread whose stack is
    // larger than the address space cannot start.
    pthread_attr_t usual, huge;
    ::pthread_getattr_default_np(&usual);
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 52);
    ::pthread_setattr_default_np(&huge);
    const std::string first = stacktest::CaptureHere();
    ::pthread_setattr_default_np(&usual);
    const std::string second = stacktest::CaptureHere();
    ::_exit(unnamed(first) && second.starts_with("kelvo::stacktest::CaptureHere() ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace kelvo::common::errs::stack
