#include "common/errs/stack.h"

#include <string_view>

#include "common/errs/errors.h"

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
      // C runtime and thread start-up.
      "__libc_", "_start", "start_thread", "clone",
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

}  // namespace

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

}  // namespace stack

std::string Stack() { return stack::Trim(stack::Capture()); }

}  // namespace kelvo::common::errs
