// Random sources: the cryptographic one (identifiers, random names) and a
// fast non-cryptographic one (jitter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/value.h"

namespace kelvo::common::util {

// Fills buf from the operating system's cryptographic generator. A failure
// stops the process: nothing can be named safely without it.
void CryptoRandom(std::span<std::uint8_t> buf);

// A uniform value in [0, 1) from the non-cryptographic source (thread-local,
// seeded from the cryptographic one).
double Uniform01();
// A uniform integer in [0, n) from the non-cryptographic source; n > 0.
std::uint64_t UniformN(std::uint64_t n);

// prefix followed by length characters of charset, each drawn uniformly by
// the cryptographic source (no modulo bias). The charset is read as bytes.
std::string RandomStringPrefixWithCharset(std::string_view prefix, size_t length, std::string_view charset);
// The same with "abcdefghijklmnopqrstuvwxyz0123456789".
std::string RandomStringPrefix(std::string_view prefix, size_t length);

// d x (1 - j + 2 x j x r), r uniform in [0, 1), truncated to nanoseconds.
errs::Duration RandomizeDuration(errs::Duration d, double jitter);
// RandomizeDuration of the table entry at min(index, last) (whole seconds).
errs::Duration NextBackoffWaitTime(std::span<const int> backoffSeconds, double jitter, size_t index);

}  // namespace kelvo::common::util
