#include "common/util/random.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kelvo::common::util {

namespace {

std::mt19937_64& engine() {
  thread_local std::mt19937_64 e = [] {
    std::uint64_t seed = 0;
    CryptoRandom({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return std::mt19937_64(seed);
  }();
  return e;
}

// Rejection sampling over bytes: a byte at or above the largest multiple of n
// is drawn again, so every index is equally likely.
class CryptoIndexSource {
 public:
  size_t Next(size_t n) {
    const unsigned limit = 256 - (256 % n);
    for (;;) {
      if (pos_ == sizeof buf_) {
        CryptoRandom(buf_);
        pos_ = 0;
      }
      unsigned b = buf_[pos_++];
      if (b < limit) return b % n;
    }
  }

 private:
  std::uint8_t buf_[256];
  size_t pos_ = sizeof buf_;
};

}  // namespace

double Uniform01() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine()); }

std::uint64_t UniformN(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine()); }

std::string RandomStringPrefixWithCharset(std::string_view prefix, size_t length, std::string_view charset) {
  std::string out(prefix);
  out.reserve(prefix.size() + length);
  if (charset.empty() || charset.size() > 256) return out;
  // One buffer per thread: a log record or an identifier then costs a system
  // call only every few calls. The bytes are the system generator's all the
  // same.
  thread_local CryptoIndexSource src;
  for (size_t i = 0; i < length; ++i) out += charset[src.Next(charset.size())];
  return out;
}

std::string RandomStringPrefix(std::string_view prefix, size_t length) {
  return RandomStringPrefixWithCharset(prefix, length, "abcdefghijklmnopqrstuvwxyz0123456789");
}

errs::Duration RandomizeDuration(errs::Duration d, double jitter) {
  double factor = 1.0 - jitter + 2.0 * jitter * Uniform01();
  return errs::Duration(static_cast<std::int64_t>(std::trunc(static_cast<double>(d.count()) * factor)));
}

errs::Duration NextBackoffWaitTime(std::span<const int> backoffSeconds, double jitter, size_t index) {
  size_t i = std::min(index, backoffSeconds.size() - 1);
  return RandomizeDuration(std::chrono::seconds(backoffSeconds[i]), jitter);
}

}  // namespace kelvo::common::util
