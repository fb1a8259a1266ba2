#include "common/errs/stack.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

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

// The frames of one return address: the inlined calls first, then the
// function that holds them.
int onLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  Frame f;
  if (function) f.function = demangle(function);
  if (file) f.file = file;
  f.line = line;
  frames->push_back(std::move(f));
  return 0;
}

void onSymbol(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = demangle(symname);
}

}  // namespace

// Names are looked up one address at a time under one lock: libbacktrace
// builds its tables lazily, publishing them with atomics that the thread
// sanitizer cannot see in the uninstrumented library. Only readers of a
// stack text come here, once per stack; making an error never does.
std::vector<Frame> Symbolize(std::uintptr_t pc) {
  static auto* mu = new std::mutex;  // never destroyed: stacks may be read during exit
  std::lock_guard lock(*mu);
  std::vector<Frame> lines;
  std::string symbol;
  if (backtrace_state* s = sys::State()) {
    backtrace_pcinfo(s, pc, onLine, sys::OnError, &lines);
    backtrace_syminfo(s, pc, onSymbol, sys::OnError, &symbol);
  }
  // The debug information may name a member function without its class;
  // the symbol table has the full name of the outermost (non-inlined) one.
  if (lines.empty()) lines.push_back(Frame{});
  if (!symbol.empty()) lines.back().function = symbol;
  return lines;
}

namespace {

std::vector<Frame> symbolizeAll(const std::uintptr_t* pcs, std::size_t n) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& f : Symbolize(pcs[i])) frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

std::vector<Frame> Capture() {
  std::array<std::uintptr_t, kMaxFrames> pcs;
  return symbolizeAll(pcs.data(), CaptureAddresses(pcs.data(), pcs.size()));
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
    if (f.function.empty()) continue;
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
    text_ = Trim(symbolizeAll(pcs_.data(), n_));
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

std::string Stack() { return stack::Trim(stack::Capture()); }

}  // namespace kelvo::common::errs
