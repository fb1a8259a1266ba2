// Call-stack capture and the trimming rules that make it a stable stack text.
//
// Making an error must stay cheap (failure-heavy paths make thousands a
// second), so an error keeps only the return addresses of the place where it
// was made; names and lines are looked up when its stack text is first read.
//
// Reading a stack text never waits long: the names are looked up on one
// namer thread of the process, and a reader waits for them at most
// kNamingBudget. Past that the text names each frame by its module and
// offset ("KelvoAgent+0x1a2b3c", which can be named later from the same
// build), every other reader still waiting gives up with it, and until the
// namer has caught up, later readers do not wait for it at all. Logging an
// error can then never hold a stop, nor fail: whatever goes wrong in naming
// leaves the stack in that unnamed form.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errs/value.h"

namespace kelvo::common::errs::stack {

struct Frame {
  std::string function;  // demangled full name, possibly with return type and parameters
  std::string file;
  int line = 0;
  // Of a frame of the program that nothing names (its file has no symbols,
  // or cannot be read): its module and offset, "KelvoAgent+0x1a2b3c", from
  // which the same build, unstripped, names it later.
  std::string module;
};

inline constexpr std::size_t kMaxFrames = 64;

// The return addresses of the calling thread, innermost first, at most max
// of them. Looks up no names and takes no lock.
std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max);

// The frames of one code address: the calls inlined there first, then the
// function that holds them (with its full name from the symbol table).
// Never empty; an unknown address gives one frame without names.
std::vector<Frame> Symbolize(std::uintptr_t pc);

// The frames of the calling thread, innermost first, with their names;
// none when the namer did not name them within kNamingBudget.
std::vector<Frame> Capture();

// The longest a reader of a stack waits for its names. The sanitizer
// builds run the reader several times slower (every allocation of a
// decoded unit is recorded and poisoned), so their tests get a budget in
// proportion; it stays well inside a stop's limits.
#if defined(KELVO_ASAN) || defined(KELVO_TSAN)
inline constexpr std::chrono::milliseconds kNamingBudget{2000};
#else
inline constexpr std::chrono::milliseconds kNamingBudget{500};
#endif

// A stack's text without names: one line per frame, "module+0xoffset".
std::string Unnamed(const std::uintptr_t* pcs, std::size_t n);

// Sets what the namer thread calls before it names each stack. The
// simulated machine sets it to consult its fault table (a test can hold
// naming there); nothing else does.
void SetBeforeNaming(std::function<void()> hook);

// How many readers are waiting for the namer just now: lets a test hold
// the namer until every reader it started is in its wait.
std::size_t ReadersWaiting();

// Sets what the namer calls, at most once in the process's life, with a
// line to log when the program's stacks are named without files and lines
// (its debug information is absent, compressed or damaged) or without
// functions too (its file has no symbols or cannot be read: frames are
// then given by module and offset). It is called on the namer thread while
// that holds no lock. The logging package sets it.
void SetNotice(void (*tell)(const std::string& line));

// The full name of a function without return type and without a non-empty
// parameter list: "kelvo::common::util::Retry", "main()".
std::string FunctionName(const std::string& demangled);

// Applies the trimming rules to captured frames and joins them with "\n".
// A frame of the program that nothing names is kept as its module and
// offset: it cannot be told apart from the machinery's frames.
std::string Trim(const std::vector<Frame>& frames);

// The stack of one place: its return addresses, taken when it is made; the
// trimmed text is looked up once, by the first reader.
class CapturedStack final : public LazyText {
 public:
  // Captures the calling thread's stack.
  CapturedStack();
  const std::string& Get() const override;
  const std::string* IfMade() const override;

 private:
  std::array<std::uintptr_t, kMaxFrames> pcs_;
  std::size_t n_ = 0;
  mutable std::once_flag once_;
  mutable std::atomic<bool> made_{false};
  mutable std::string text_;
};

// The stack of the calling thread, text to be made on first need.
std::shared_ptr<const LazyText> CaptureLazy();

// The text of first, or the text of second when that of first is empty.
std::shared_ptr<const LazyText> FirstNonEmpty(std::shared_ptr<const LazyText> first,
                                              std::shared_ptr<const LazyText> second);

}  // namespace kelvo::common::errs::stack
