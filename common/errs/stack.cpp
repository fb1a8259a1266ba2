#include "common/errs/stack.h"

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/errs/errors.h"
#include "common/errs/stack_sys.h"

namespace kelvo::common::errs {

namespace stack {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Frames that describe the error and logging machinery itself, or the
// language runtime underneath a thread, say nothing about where a failure
// happened.
bool dropped(const std::string& name) {
  static constexpr std::string_view kDroppedPrefixes[] = {
      "kelvo::common::errs::", "kelvo::common::slog::", "kelvo::common::util::Stack", "kelvo::common::util::stack",
      "std::",                 "__gnu_cxx::",           "testing::",
      // C runtime and thread start-up (call_init and _dl_init run the
      // static initialisers of the program and of shared libraries).
      "__libc_", "_start", "start_thread", "clone", "call_init", "_dl_",
      // The same on Windows, where mingw-w64's C runtime and thread library
      // and the standard library's start of a thread are part of the
      // program.
      "__tmainCRTStartup", "mainCRTStartup", "WinMainCRTStartup", "pthread_create_wrapper",
      "execute_native_thread_routine",
  };
  for (auto p : kDroppedPrefixes) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

bool isInitializer(std::string_view line) {
  return line.find("__static_initialization_and_destruction") != std::string_view::npos ||
         startsWith(line, "_GLOBAL__sub_I");
}

std::string demangle(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// The frames of recent addresses (most stacks of a process come from a few
// places); the set is emptied when it reaches its bound.
class knownFrames {
 public:
  std::optional<std::vector<Frame>> Find(std::uintptr_t pc) {
    std::lock_guard lock(mu_);
    if (auto it = frames_.find(pc); it != frames_.end()) return it->second;
    return std::nullopt;
  }

  // The frames of a whole stack when every address of it is known.
  std::optional<std::vector<Frame>> FindAll(const std::uintptr_t* pcs, std::size_t n) {
    std::vector<Frame> out;
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = frames_.find(pcs[i]);
      if (it == frames_.end()) return std::nullopt;
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }

  void Add(std::uintptr_t pc, const std::vector<Frame>& frames) {
    constexpr std::size_t kMax = 4096;
    std::lock_guard lock(mu_);
    if (frames_.size() >= kMax) frames_.clear();
    frames_.emplace(pc, frames);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uintptr_t, std::vector<Frame>> frames_;
};

class namer;

// What a process names stacks with: the reader of its own program, the
// frames it knows, and the namer. A child of fork() has only the thread
// that forked, while any of these may be locked by, or wait on, a thread
// it does not have: it makes a state of its own at its first stack and
// leaves the parent's as it is. (Its fork handler only forgets the
// parent's: a child may call nothing but async-signal-safe functions before
// it execs, and an allocation there can wait forever on a lock that
// another thread of the parent held.)
struct namingState {
  std::once_flag readerMade;
  dwarf::Reader* reader = nullptr;
  knownFrames known;
  namer* names = nullptr;
};

std::atomic<namingState*> current{nullptr};
std::atomic<bool> forkHandled{false};

// The hook the namer calls before each stack; every one set is kept, since
// the namer may be running it, and a forked child keeps its parent's.
std::atomic<const std::function<void()>*> beforeNaming{nullptr};

// What the namer tells, once, when the program's stacks are named without
// files and lines or without functions (see SetNotice); whether it has told
// it.
std::atomic<void (*)(const std::string&)> notice{nullptr};
std::atomic<bool> noticeGiven{false};

namingState& state();

// Names of the program's own addresses come from the DWARF reader, those of
// shared libraries from the loader. A frame of the program that neither the
// symbols nor the debug information name (a stripped program, or one whose
// file cannot be read) keeps its module and offset. Throws what naming
// throws (running out of memory for a unit): the namer then leaves the
// whole stack unnamed.
std::vector<Frame> symbolize(std::uintptr_t pc) {
  knownFrames& known = state().known;
  if (auto frames = known.Find(pc)) return std::move(*frames);
  std::vector<Frame> frames;
  const auto addr = sys::ImageAddress(pc);
  if (addr) {
    if (dwarf::Reader* r = sys::Reader()) frames = r->Name(*addr);
  } else if (std::string name = sys::ExportedName(pc); !name.empty()) {
    frames.push_back(Frame{std::move(name), {}, 0, {}});
  }
  for (auto& f : frames) {
    if (!f.function.empty()) f.function = demangle(f.function.c_str());
  }
  if (frames.empty()) frames.push_back(Frame{});
  if (addr && frames.back().function.empty()) frames.back().module = sys::ModuleOffset(pc);
  known.Add(pc, frames);
  return frames;
}

std::vector<Frame> symbolizeAll(const std::uintptr_t* pcs, std::size_t n) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& f : symbolize(pcs[i])) frames.push_back(std::move(f));
  }
  return frames;
}

// Why this program's stacks name their functions without files and lines,
// or their frames by module and offset only, or nothing when they have
// names, files and lines. Without the symbol table (a stripped ELF program
// keeps only its few dynamic symbols) only readable debug information names
// functions.
std::string whyBare() {
  using DebugInfo = dwarf::Reader::DebugInfo;
  dwarf::Reader* r = sys::Reader();
  if (!r) {
    return "Stack texts name the program's frames by module and offset, without functions, files and lines: the "
           "program's file cannot be read";
  }
  const DebugInfo debug = r->Debug();
  if (debug == DebugInfo::Readable) return {};
  if (!r->HasSymbolTable()) {
    switch (debug) {
      case DebugInfo::Absent:
        return "Stack texts name the program's frames by module and offset, without functions, files and lines: the "
               "program has no symbol table and no debug information";
      case DebugInfo::Compressed:
        return "Stack texts name the program's frames by module and offset, without functions, files and lines: the "
               "program has no symbol table and its debug information is compressed";
      case DebugInfo::Damaged:
        return "Stack texts name some or all of the program's frames by module and offset, without functions, files "
               "and lines: the program has no symbol table and its debug information is damaged";
      case DebugInfo::Readable: break;
    }
    return {};
  }
  switch (debug) {
    case DebugInfo::Absent:
      return "Stack texts name functions without files and lines: the program has no debug information";
    case DebugInfo::Compressed:
      return "Stack texts name functions without files and lines: the program's debug information is compressed";
    case DebugInfo::Damaged:
      return "Stack texts name some or all functions without files and lines: the program's debug information is "
             "damaged";
    case DebugInfo::Readable: break;
  }
  return {};
}

// Tells once in the process's life, through the notice, why its stacks are
// bare, as soon as they are: damaged debug information may show only in a
// unit that a later stack needs, so a program whose stacks are named in
// full is looked at again after each stack (its reader keeps what it
// found). Called on the namer's thread between stacks, where it holds no
// lock: logging the line may make and read stacks, which that thread names
// where they are read.
void tellOnceWhyBare() {
  auto* tell = notice.load(std::memory_order_acquire);
  if (!tell || noticeGiven.load(std::memory_order_relaxed)) return;
  try {
    const std::string why = whyBare();
    if (!why.empty() && !noticeGiven.exchange(true)) tell(why);
  } catch (...) {
    // The line is not told; stacks are named as before.
  }
}

}  // namespace

std::vector<Frame> Symbolize(std::uintptr_t pc) {
  try {
    return symbolize(pc);
  } catch (...) {
  }
  try {
    return {Frame{}};  // as for an address that nothing names
  } catch (...) {
    return {};
  }
}

namespace {

// Set on the namer's thread.
thread_local bool onNamerThread = false;

// The one thread that names stacks, started at the first stack that is not
// known already. Readers hand it a stack and wait for the names at most
// kNamingBudget. One that gives up marks the namer held up, and every reader
// still waiting gives up with it; until the namer has caught up (finished
// what it was handed before), nobody waits for it nor queues work it would
// do for nobody. Whatever fails on the way (the hook, the naming, starting
// the thread) leaves the stack unnamed and its reader unharmed.
class namer {
 public:
  static namer& Get() { return *state().names; }

  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  std::optional<std::vector<Frame>> Name(const std::uintptr_t* pcs, std::size_t n) {
    try {
      return name(pcs, n);
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  struct Job {
    std::vector<std::uintptr_t> pcs;
    std::vector<Frame> frames;
    bool done = false, failed = false, abandoned = false;
  };

  std::optional<std::vector<Frame>> name(const std::uintptr_t* pcs, std::size_t n) {
    // The namer's own stacks (the hook may make and log errors) are named
    // where they are read.
    if (onNamerThread) return symbolizeAll(pcs, n);
    // A stack from places named before (a query's caller, an error that
    // repeats) is named here, without waiting on the namer, even while it
    // is held up.
    if (auto frames = state().known.FindAll(pcs, n)) return frames;
    auto job = std::make_shared<Job>();
    job->pcs.assign(pcs, pcs + n);
    std::unique_lock lock(mu_);
    if (heldUp_) return std::nullopt;
    if (!started_) {
      // A thread that cannot start (the process is out of threads or
      // memory) throws: this stack stays unnamed, the next one tries again.
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    queue_.push_back(job);
    work_.notify_one();
    // The budget holds for the whole episode, not for each stack: once one
    // reader has given up, a reader that still waits would only wait out a
    // budget of its own for a namer known to be held up.
    ++waiting_;
    done_.wait_for(lock, kNamingBudget, [&] { return job->done || job->abandoned || heldUp_; });
    --waiting_;
    if (!job->done) {
      if (!job->abandoned) {
        // The first to give up gives up for every stack still queued, at
        // once: a woken reader may come back only after the namer got on,
        // and the namer is not to spend itself on stacks given up.
        heldUp_ = true;
        for (const auto& queued : queue_) queued->abandoned = true;
        done_.notify_all();
      }
      job->abandoned = true;
      return std::nullopt;
    }
    if (job->failed) return std::nullopt;
    return std::move(job->frames);
  }

  [[noreturn]] void run() {
    onNamerThread = true;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        // Stacks whose readers gave up are dropped unnamed. Once none of
        // those handed before the give-up is left (nothing was handed
        // since), the namer has caught up.
        while (!queue_.empty() && queue_.front()->abandoned) queue_.pop_front();
        if (queue_.empty()) heldUp_ = false;
        work_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        if (job->abandoned) continue;
      }
      std::vector<Frame> frames;
      bool failed = false;
      try {
        if (const auto* hook = beforeNaming.load(std::memory_order_acquire); hook && *hook) (*hook)();
        frames = symbolizeAll(job->pcs.data(), job->pcs.size());
      } catch (...) {
        failed = true;
      }
      // Before the first stack's reader has it: the line comes ahead of
      // the bare stack that it explains.
      tellOnceWhyBare();
      std::lock_guard lock(mu_);
      job->frames = std::move(frames);
      job->failed = failed;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool heldUp_ = false, started_ = false;
  std::size_t waiting_ = 0;
};

namingState* newState() {
  auto* s = new namingState;
  s->names = new namer;
  return s;
}

// Made on first use, without a lock of its own (a fork while one was held
// would leave the child waiting on it); a state made by a thread that lost
// the race is dropped unused.
namingState& state() {
  if (namingState* s = current.load(std::memory_order_acquire)) return *s;
  namingState* made = newState();
  namingState* first = nullptr;
  if (!current.compare_exchange_strong(first, made, std::memory_order_acq_rel)) {
    delete made->names;
    delete made;
    return *first;
  }
  // The parent's state is left as it is, never destroyed like any state:
  // stacks may be named during exit.
  if (!forkHandled.exchange(true)) sys::AtForkChild([] { current.store(nullptr, std::memory_order_relaxed); });
  return *made;
}

}  // namespace

namespace sys {

dwarf::Reader* Reader() {
  namingState& s = state();
  std::call_once(s.readerMade, [&] { s.reader = NewReader().release(); });
  return s.reader;
}

}  // namespace sys

void SetBeforeNaming(std::function<void()> hook) {
  // Kept where the process can reach them, never destroyed.
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<const std::function<void()>>>;
  const std::function<void()>* h = nullptr;
  if (hook) {
    std::lock_guard lock(*mu);
    h = kept->emplace_back(std::make_unique<const std::function<void()>>(std::move(hook))).get();
  }
  beforeNaming.store(h, std::memory_order_release);
}

std::size_t ReadersWaiting() { return namer::Get().Waiting(); }

void SetNotice(void (*tell)(const std::string& line)) { notice.store(tell, std::memory_order_release); }

std::string Unnamed(const std::uintptr_t* pcs, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += sys::ModuleOffset(pcs[i]);
  }
  return out;
}

std::vector<Frame> Capture() {
  std::array<std::uintptr_t, kMaxFrames> pcs;
  const std::size_t n = CaptureAddresses(pcs.data(), pcs.size());
  try {
    return namer::Get().Name(pcs.data(), n).value_or(std::vector<Frame>{});
  } catch (...) {
    return {};
  }
}

std::string FunctionName(const std::string& full) {
  // ABI tags ("[abi:cxx11]") are an artefact of the standard library's ABI.
  std::string demangled = full;
  for (size_t p; (p = demangled.find("[abi:")) != std::string::npos;) {
    size_t e = demangled.find(']', p);
    if (e == std::string::npos) break;
    demangled.erase(p, e - p + 1);
  }
  // Find the parameter list: the last parenthesised group outside template
  // brackets that is not a namespace such as "(anonymous namespace)::".
  int angle = 0, paren = 0;
  size_t groupStart = std::string::npos, paramStart = std::string::npos, paramEnd = std::string::npos;
  for (size_t i = 0; i < demangled.size(); ++i) {
    char c = demangled[i];
    if (c == '<' && paren == 0) {
      ++angle;
    } else if (c == '>' && paren == 0 && angle > 0) {
      --angle;
    } else if (c == '(' && angle == 0) {
      if (paren++ == 0) groupStart = i;
    } else if (c == ')' && angle == 0 && paren > 0) {
      if (--paren == 0 && demangled.compare(i + 1, 2, "::") != 0) {
        paramStart = groupStart;
        paramEnd = i;
      }
    }
  }
  std::string name = demangled;
  std::string params;
  if (paramStart != std::string::npos) {
    name = demangled.substr(0, paramStart);
    params = demangled.substr(paramStart, paramEnd - paramStart + 1);
  }
  // Drop a return type: whatever precedes the last blank outside brackets.
  angle = paren = 0;
  size_t lastBlank = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(') ++paren;
    if (c == ')' && paren > 0) --paren;
    if (c == ' ' && angle == 0 && paren == 0) lastBlank = i;
  }
  if (lastBlank != std::string::npos) name = name.substr(lastBlank + 1);
  // An empty parameter list stays; a non-empty one is removed.
  if (params == "()") name += params;
  return name;
}

std::string Trim(const std::vector<Frame>& frames) {
  std::vector<std::string> lines;
  for (const auto& f : frames) {
    if (f.function.empty()) {
      if (!f.module.empty()) lines.push_back(f.module);
      continue;
    }
    if (dropped(f.function)) continue;
    // Calls inlined from the standard library's headers are named without
    // their namespace ("__invoke_impl<...>"); their file tells them apart.
    if (f.file.find("/include/c++/") != std::string::npos) continue;
    std::string name = FunctionName(f.function);
    if (name.empty() || dropped(name)) continue;
    std::string line = name + ' ' + (f.file.empty() ? "?" : f.file) + ':' + std::to_string(f.line);
    lines.push_back(std::move(line));
  }
  // A stack made only of static initialisers is one of start-up: no stack.
  bool allInit = !lines.empty();
  for (const auto& l : lines) allInit = allInit && isInitializer(l);
  if (allInit) return {};

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

CapturedStack::CapturedStack() { n_ = CaptureAddresses(pcs_.data(), pcs_.size()); }

const std::string& CapturedStack::Get() const {
  std::call_once(once_, [this] {
    try {
      auto frames = namer::Get().Name(pcs_.data(), n_);
      text_ = frames ? Trim(*frames) : Unnamed(pcs_.data(), n_);
    } catch (...) {
      text_.clear();  // no memory left even for the text: the stack reads empty
    }
    made_.store(true, std::memory_order_release);
  });
  return text_;
}

const std::string* CapturedStack::IfMade() const { return made_.load(std::memory_order_acquire) ? &text_ : nullptr; }

std::shared_ptr<const LazyText> CaptureLazy() { return std::make_shared<const CapturedStack>(); }

namespace {

class firstNonEmpty final : public LazyText {
 public:
  firstNonEmpty(std::shared_ptr<const LazyText> first, std::shared_ptr<const LazyText> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  const std::string& Get() const override {
    const std::string& t = first_->Get();
    return t.empty() ? second_->Get() : t;
  }
  const std::string* IfMade() const override {
    const std::string* t = first_->IfMade();
    if (!t || !t->empty()) return t;
    return second_->IfMade();
  }

 private:
  const std::shared_ptr<const LazyText> first_, second_;
};

}  // namespace

std::shared_ptr<const LazyText> FirstNonEmpty(std::shared_ptr<const LazyText> first,
                                              std::shared_ptr<const LazyText> second) {
  return std::make_shared<const firstNonEmpty>(std::move(first), std::move(second));
}

}  // namespace stack

std::string Stack() {
  std::array<std::uintptr_t, stack::kMaxFrames> pcs;
  const std::size_t n = stack::CaptureAddresses(pcs.data(), pcs.size());
  try {
    auto frames = stack::namer::Get().Name(pcs.data(), n);
    return frames ? stack::Trim(*frames) : stack::Unnamed(pcs.data(), n);
  } catch (...) {
    return {};
  }
}

}  // namespace kelvo::common::errs
