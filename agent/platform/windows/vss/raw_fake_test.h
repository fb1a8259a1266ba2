// The object the writer-metadata library is handed on the simulated machine
// (the components layer's own service object), as the tests play it: only
// the writer-metadata gather answers; the gather's asynchronous operation
// waits, reports its outcome and counts its release.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/platform/windows/vss/api.h"

namespace kelvo::agent::platform::windows::vss::testing_ {

struct RawGatherScript {
  HR result = 0;                       // the gather's start
  HR state = kVSS_S_ASYNC_FINISHED;    // its outcome after the wait
  int gathers = 0, waits = 0, releases = 0;
  std::function<void()> onGather;
};

class RawAsync final : public AsyncAPI {
 public:
  explicit RawAsync(RawGatherScript* s) : s_(s) {}
  ~RawAsync() override { ++s_->releases; }
  HR Cancel() override { return 0; }
  HR Wait(std::uint32_t) override { return ++s_->waits, 0; }
  HR QueryStatus(HR* state) override { return *state = s_->state, 0; }

 private:
  RawGatherScript* s_;
};

class RawComponents final : public BackupComponentsAPI {
 public:
  explicit RawComponents(RawGatherScript* s) : s_(s) {}
  void* RawPointer() override { return this; }
  Started GatherWriterMetadata() override {
    ++s_->gathers;
    if (s_->onGather) s_->onGather();
    return {s_->result, std::make_unique<RawAsync>(s_)};
  }

  HR InitializeForBackup() override { return kNotImpl; }
  HR SetBackupState(bool, bool, std::int32_t, bool) override { return kNotImpl; }
  HR GetWriterMetadataCount(std::uint32_t*) override { return kNotImpl; }
  HR GetWriterMetadata(std::uint32_t, Guid*, std::unique_ptr<ExamineWriterMetadataAPI>*) override { return kNotImpl; }
  HR FreeWriterMetadata() override { return kNotImpl; }
  Started PrepareForBackup() override { return {kNotImpl, nullptr}; }
  HR AbortBackup() override { return kNotImpl; }
  Started GatherWriterStatus() override { return {kNotImpl, nullptr}; }
  HR FreeWriterStatus() override { return kNotImpl; }
  HR GetWriterStatus(std::uint32_t, Guid*, Guid*, std::optional<std::string>*, std::int32_t*, HR*) override {
    return kNotImpl;
  }
  Started BackupComplete() override { return {kNotImpl, nullptr}; }
  HR SetContext(std::int32_t) override { return kNotImpl; }
  HR StartSnapshotSet(Guid*) override { return kNotImpl; }
  HR AddToSnapshotSet(std::u16string_view, const Guid&, Guid*) override { return kNotImpl; }
  Started DoSnapshotSet() override { return {kNotImpl, nullptr}; }
  HR DeleteSnapshots(const Guid&, std::int32_t, bool, std::int32_t*, Guid*) override { return kNotImpl; }
  HR GetSnapshotProperties(const Guid&, SnapshotProp*) override { return kNotImpl; }
  HR IsVolumeSupported(const Guid&, std::u16string_view, bool*) override { return kNotImpl; }
  HR DisableWriterClasses(std::span<const Guid>) override { return kNotImpl; }

 private:
  static constexpr HR kNotImpl = static_cast<HR>(0x80004001u);
  RawGatherScript* s_;
};

}  // namespace kelvo::agent::platform::windows::vss::testing_
