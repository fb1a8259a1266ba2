// File-name patterns as the file-finding calls (FindFirstFileW) match them.
#pragma once

#include <cctype>
#include <string_view>

namespace kelvo::common::fs {

// Whether name matches pattern: '*' stands for any run of characters, '?'
// for one, and letters match without regard to case.
inline bool WildcardMatch(std::string_view pattern, std::string_view name) {
  auto same = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p, ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kelvo::common::fs
