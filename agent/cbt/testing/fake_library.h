// A stand-in for the change-tracking library, built as a shared library
// with the same fourteen exports: each answers the code the test set and
// records what it was given. The test reaches the state through the
// exported FakeKelvoState.
#pragma once

#include <cstdint>

namespace kelvo::agent::cbt::testing {

struct FakeState {
  std::uint32_t result[14];  // per export, in the binding's order
  std::uint32_t calls[14];
  std::uint32_t state;          // the answer of the state export
  std::uint32_t idCount;        // IDs in the list handed out
  std::uint32_t bitmapSize;     // bytes of the bitmap handed out
  std::int32_t buffersLive;     // handed out, not yet released
  std::int32_t buffersFreed;
  char16_t lastPath[300];       // the first text argument of the last call
  char16_t lastSecondText[300];
  std::uint8_t lastGUID[16];
  std::uint32_t lastBlockSize, lastFlags, lastCount;
  std::uint8_t lastSucceeded;
};

using FakeStateFn = FakeState* (*)();

}  // namespace kelvo::agent::cbt::testing
