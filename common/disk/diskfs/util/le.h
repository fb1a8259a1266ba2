// Little-endian integers inside byte buffers (every on-disk table record).
#pragma once

#include <cstdint>
#include <span>

namespace kelvo::common::disk::diskfs::util {

template <typename T>
T GetLE(std::span<const std::uint8_t> b, size_t at) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return static_cast<T>(v);
}

template <typename T>
void PutLE(std::span<std::uint8_t> b, size_t at, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

inline std::span<const std::uint8_t> Bytes(std::span<const char> s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::span<std::uint8_t> Bytes(std::span<char> s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

}  // namespace kelvo::common::disk::diskfs::util
