#include "common/util/version.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kelvo::common::util {

namespace {

struct parsed {
  std::string major, minor, patch;
  std::vector<std::string> prerelease;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool isNumeric(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return !s.empty();
}

// Digits without a leading zero (unless the number is 0); advances v.
std::optional<std::string> number(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isDigit(v[n])) ++n;
  if (n == 0 || (n > 1 && v[0] == '0')) return std::nullopt;
  std::string out(v.substr(0, n));
  v.remove_prefix(n);
  return out;
}

// Dot-separated identifiers after the leading "-" or "+"; all of v is used.
std::optional<std::vector<std::string_view>> identifiers(std::string_view v, bool numericLeadingZero) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = v.find('.');
    std::string_view id = v.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!isIdentChar(c)) return std::nullopt;
    }
    if (!numericLeadingZero && isNumeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.push_back(id);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

std::optional<parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  parsed p;
  auto major = number(v);
  if (!major) return std::nullopt;
  p.major = *major;
  p.minor = p.patch = "0";
  if (!v.empty() && v[0] == '.') {
    v.remove_prefix(1);
    auto minor = number(v);
    if (!minor) return std::nullopt;
    p.minor = *minor;
    if (!v.empty() && v[0] == '.') {
      v.remove_prefix(1);
      auto patch = number(v);
      if (!patch) return std::nullopt;
      p.patch = *patch;
    }
  }
  std::string_view build;
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!identifiers(build, true)) return std::nullopt;
  }
  if (!v.empty()) {
    if (v[0] != '-') return std::nullopt;
    auto pre = identifiers(v.substr(1), false);
    if (!pre) return std::nullopt;
    p.prerelease.assign(pre->begin(), pre->end());
  }
  return p;
}

int cmp(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Decimal numbers of any length without leading zeros.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return cmp(static_cast<int>(a.size()), static_cast<int>(b.size()));
  return cmp(a.compare(b), 0);
}

int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release orders above its pre-releases.
  if (a.empty() || b.empty()) return cmp(a.empty() ? 1 : 0, b.empty() ? 1 : 0);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = isNumeric(a[i]), bn = isNumeric(b[i]);
    int c;
    if (an && bn) {
      c = compareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers order below alphanumeric ones
    } else {
      c = cmp(a[i].compare(b[i]), 0);
    }
    if (c != 0) return c;
  }
  return cmp(static_cast<int>(a.size()), static_cast<int>(b.size()));
}

std::optional<parsed> parseVersion(const std::string& text) {
  if (!text.empty() && text[0] == 'v') return parse(text);
  return parse("v" + text);
}

}  // namespace

errs::FieldMap Version::Fields() const { return {{"version", text_}}; }

int Version::compare(const Version& other) const {
  auto a = parseVersion(text_);
  auto b = parseVersion(other.text_);
  if (!a || !b) return cmp(a ? 1 : 0, b ? 1 : 0);
  if (int c = compareNumbers(a->major, b->major)) return c;
  if (int c = compareNumbers(a->minor, b->minor)) return c;
  if (int c = compareNumbers(a->patch, b->patch)) return c;
  return comparePrerelease(a->prerelease, b->prerelease);
}

}  // namespace kelvo::common::util
