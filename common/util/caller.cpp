#include "common/util/caller.h"

#include <algorithm>
#include <string_view>

namespace kelvo::common::util {

namespace {

constexpr size_t kMaxCallerFrames = 32;
constexpr std::string_view kDefaultLabel = "common";

bool hasPrefix(std::string_view s, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return s.starts_with(p); });
}

// Splits a qualified name at the "::" that are outside brackets, so that
// template arguments, parameter lists and lambda names stay whole.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.emplace_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  out.emplace_back(name.substr(start));
  return out;
}

// Drops a trailing parameter list: "Run()" -> "Run"; "operator()()" -> "operator()".
std::string withoutParams(std::string c) {
  if (c == "operator()") return c;
  if (c.empty() || c.back() != ')') return c;
  int depth = 0;
  for (size_t i = c.size(); i-- > 0;) {
    if (c[i] == ')') ++depth;
    if (c[i] == '(' && --depth == 0) return c.substr(0, i);
  }
  return c;
}

// The namespace-qualified name of a demangled frame. Qualifiers of an
// enclosing function ("Run() const::{lambda()#1}") go first: they would read
// as a return type.
std::string fullName(const std::string& demangled) {
  std::string s = demangled;
  for (std::string_view q : {") const::", ") volatile::", ") &&::", ") &::"}) {
    for (size_t p; (p = s.find(q)) != std::string::npos;) s.replace(p, q.size(), ")::");
  }
  return errs::stack::FunctionName(s);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The function without namespaces and class: "kelvo::common::util::Tx::Done"
// -> "Done"; a lambda inside it -> "Done.func1".
std::string shortFunctionName(const std::string& fullName) {
  std::vector<std::string> parts = components(fullName);
  for (auto& p : parts) p = withoutParams(std::move(p));
  // A lambda is "<enclosing>::{lambda(...)#N}::operator()": name it after the
  // enclosing function with the lambda's number, "Run.func1".
  std::string suffix;
  while (parts.size() >= 2 && parts.back() == "operator()" && parts[parts.size() - 2].starts_with("{lambda")) {
    const std::string& lambda = parts[parts.size() - 2];
    size_t hash = lambda.rfind('#');
    std::string number = hash == std::string::npos ? "" : lambda.substr(hash + 1, lambda.size() - hash - 2);
    suffix = ".func" + number + suffix;
    parts.pop_back();
    parts.pop_back();
  }
  return (parts.empty() ? std::string() : parts.back()) + suffix;
}

}  // namespace

namespace detail {

std::pair<std::string, std::string> CallerLabelOf(std::span<const errs::stack::Frame> frames,
                                                  const std::vector<std::string>& captureList,
                                                  const std::vector<std::string>& skipList) {
  std::string label, fallback;
  std::vector<std::string> trace;
  for (size_t i = 0; i < frames.size() && i < kMaxCallerFrames; ++i) {
    const auto& f = frames[i];
    if (f.function.empty()) continue;
    std::string full = fullName(f.function);
    if (!hasPrefix(full, captureList)) continue;
    std::string name = (f.file.empty() ? std::string("?") : baseName(f.file)) + "." + shortFunctionName(full);
    if (hasPrefix(full, skipList)) {
      fallback = std::move(name);
      continue;
    }
    if (label.empty()) label = name;
    trace.push_back(name + ":" + std::to_string(f.line));
  }
  std::string joined;
  for (size_t i = trace.size(); i-- > 0;) {
    joined += trace[i];
    if (i) joined += '|';
  }
  if (label.empty()) label = fallback.empty() ? std::string(kDefaultLabel) : fallback;
  return {std::move(label), std::move(joined)};
}

}  // namespace detail

[[gnu::noinline]] std::pair<std::string, std::string> CallerLabel(const std::vector<std::string>& captureList,
                                                                  const std::vector<std::string>& skipList) {
  std::vector<errs::stack::Frame> frames = errs::stack::Capture();
  // The capture starts inside the stack machinery and this function: begin
  // after the last of their frames.
  size_t start = 0;
  for (size_t i = 0; i < frames.size() && i < 8; ++i) {
    std::string name = fullName(frames[i].function);
    if (name.starts_with("kelvo::common::errs::stack::") || name.starts_with("kelvo::common::util::CallerLabel")) {
      start = i + 1;
    }
  }
  return detail::CallerLabelOf(std::span(frames).subspan(start), captureList, skipList);
}

}  // namespace kelvo::common::util
