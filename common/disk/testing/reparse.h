// Reparse data for tests that make links through the device calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::common::disk::testing {

// A symbolic link's reparse data (absolute, an NT name).
inline std::vector<std::uint8_t> SymlinkReparse(const std::string& target) {
  std::vector<std::uint8_t> name;
  for (char c : target) name.insert(name.end(), {static_cast<std::uint8_t>(c), 0});
  std::vector<std::uint8_t> b(20, 0);
  auto put16 = [&](size_t at, size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  b[0] = 0x0C, b[3] = 0xA0;  // IO_REPARSE_TAG_SYMLINK
  put16(4, 12 + 2 * name.size());
  put16(8, 0), put16(10, name.size());             // substitute name
  put16(12, name.size()), put16(14, name.size());  // print name
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

}  // namespace kelvo::common::disk::testing
