/*
 * Aborts with the error's text on stderr, the Status overload forwarding to the Err one, and
 * formats a 32-bit number in decimal.
 */
#include "common/util/generic.h"

#include <cstdio>
#include <cstdlib>

namespace kelvo::common::util {

void MustSucceed(const errs::Err& err) {
  if (!err) return;
  std::fprintf(stderr, "fatal: %s\n", err->Text().c_str());
  std::fflush(stderr);
  std::abort();
}

void MustSucceed(const errs::Status& st) {
  if (!st) MustSucceed(st.error());
}

std::string Uint32ToString(std::uint32_t v) { return std::to_string(v); }

}  // namespace kelvo::common::util
