#include "agent/cbt/testing/fake_library.h"

#include <cstdlib>
#include <cstring>

using kelvo::agent::cbt::testing::FakeState;

namespace {

FakeState state;

using text = const char16_t*;

void copyText(char16_t* to, text from) {
  std::size_t i = 0;
  if (from != nullptr) {
    for (; from[i] != 0 && i + 1 < 300; ++i) to[i] = from[i];
  }
  to[i] = 0;
}

std::uint32_t enter(int which, text path, text second = nullptr) {
  ++state.calls[which];
  copyText(state.lastPath, path);
  copyText(state.lastSecondText, second);
  return state.result[which];
}

void* handOut(std::size_t bytes) {
  ++state.buffersLive;
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT FakeState* FakeKelvoState() { return &state; }

EXPORT std::uint32_t KelvoDllVolumeEnable(text v) { return enter(0, v); }
EXPORT std::uint32_t KelvoDllVolumeDisable(text v) { return enter(1, v); }
EXPORT std::uint32_t KelvoDllVolumeGetState(text v, std::uint32_t* s) {
  *s = state.state;
  return enter(2, v);
}
EXPORT std::uint32_t KelvoDllVolumePrepareForSnapshot(text v, const void* id, std::uint32_t blockSize,
                                                      std::uint32_t flags) {
  std::memcpy(state.lastGUID, id, 16);
  state.lastBlockSize = blockSize;
  state.lastFlags = flags;
  return enter(3, v);
}
EXPORT std::uint32_t KelvoDllVolumeEndSnapshot(text v, const void* id, std::uint8_t succeeded, void* next) {
  std::memcpy(state.lastGUID, id, 16);
  state.lastSucceeded = succeeded;
  std::uint32_t rc = enter(4, v);
  if (rc == 0) std::memset(next, 0x6B, 16);
  return rc;
}
EXPORT std::uint32_t KelvoDllVolumeGetTrackingIds(text v, void** list) {
  std::uint32_t rc = enter(5, v);
  if (rc != 0) return rc;
  auto* p = static_cast<std::uint8_t*>(handOut(4 + 16 * std::size_t{state.idCount}));
  std::memcpy(p, &state.idCount, 4);
  for (std::uint32_t i = 0; i < state.idCount; ++i) std::memset(p + 4 + 16 * i, static_cast<int>(i), 16);
  *list = p;
  return 0;
}
EXPORT std::uint32_t KelvoDllVolumeGetTrackingIdInfo(text v, const void* id, void* info) {
  std::memcpy(state.lastGUID, id, 16);
  std::uint32_t rc = enter(6, v);
  if (rc == 0) std::memset(info, 0x21, 96);
  return rc;
}
EXPORT std::uint32_t KelvoDllVolumeGetTrackingIdChanges(text v, const void* id, text file, text shadow) {
  std::memcpy(state.lastGUID, id, 16);
  return enter(7, v, shadow != nullptr ? file : nullptr);
}
EXPORT std::uint32_t KelvoDllVolumeDeleteTrackingId(text v, const void* id) {
  std::memcpy(state.lastGUID, id, 16);
  return enter(8, v);
}
EXPORT std::uint32_t KelvoDllVolumeEnableShutdownTracking(text v, text file) { return enter(9, v, file); }
EXPORT std::uint32_t KelvoDllVolumeDisableShutdownTracking(text v) { return enter(10, v); }
EXPORT std::uint32_t KelvoDllChangeFilesGetBitmap(const text* files, std::uint32_t count, std::uint8_t** bitmap,
                                                  std::uint32_t* size) {
  state.lastCount = count;
  std::uint32_t rc = enter(11, count > 0 ? files[0] : nullptr, count > 1 ? files[count - 1] : nullptr);
  if (rc != 0) return rc;
  auto* p = static_cast<std::uint8_t*>(handOut(state.bitmapSize));
  for (std::uint32_t i = 0; i < state.bitmapSize; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  *bitmap = p;
  *size = state.bitmapSize;
  return 0;
}
EXPORT std::uint32_t KelvoDllChangeFileGetInfo(text file, void* info) {
  std::uint32_t rc = enter(12, file);
  if (rc == 0) std::memset(info, 0x33, 76);
  return rc;
}
EXPORT std::int32_t KelvoDllBufferFree(void* p) {
  ++state.calls[13];
  if (p == nullptr) return 0;
  std::free(p);
  --state.buffersLive;
  ++state.buffersFreed;
  return 1;
}
