#include "common/util/size.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace kelvo::common::util {

errs::Result<std::int64_t> ParseSize(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  std::string_view digits = text.substr(0, n);
  std::string_view unit = text.substr(n);
  // The unit letter at position i multiplies by 2^(10 x i).
  constexpr std::string_view kUnits = "bkmgt";
  int shift = -1;
  if (unit.empty()) {
    shift = 0;
  } else if (unit.size() == 1) {
    size_t i = kUnits.find(static_cast<char>(unit[0] | 0x20));  // ASCII lower case
    if (i != std::string_view::npos) shift = 10 * static_cast<int>(i);
  }
  if (digits.empty() || shift < 0) return std::unexpected(errs::New("invalid size " + std::string(text)));
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(errs::New("cannot convert number " + std::string(digits)));
  }
  // A product beyond 64 bits would wrap to a wrong, possibly negative count.
  if (v > (INT64_MAX >> shift)) return std::unexpected(errs::New("invalid size " + std::string(text)));
  return v << shift;
}

}  // namespace kelvo::common::util
