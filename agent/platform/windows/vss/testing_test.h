// A scriptable shadow-copy service for the tests: Windows' VSS does not
// exist on this machine, so the components surface is played by a fake that
// records every call, fails the operations it is told to, and hands the
// writer-metadata library the service object it expects, whose gather calls
// back into the fake.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/platform/windows/vss/async_wait.h"
#include "agent/platform/windows/vss/components_api.h"
#include "agent/platform/windows/vss/raw_fake_test.h"
#include "agent/snap/snap.h"

namespace kelvo::agent::platform::windows::vss::testing_ {

// IDs and the error text the snapshot set tests share.
inline const ::kelvo::common::id::VolumeID kE("v_eeeeeeeeeeee");
inline const ::kelvo::common::id::SnapshotID kSnap("s_abcdefghijkl");
inline std::string message(const errs::Err& err) { return errs::Nearest(err)->Message(); }

struct FakeWriter {
  WriterIdentity identity;
  std::uint32_t state = vssWriterStable;
  std::int32_t failure = 0;
  bool identityFails = false;
  bool noMetadata = false;
};

struct AsyncScript {
  std::uint32_t waitResult = 0;
  std::uint32_t state = vssAsyncFinished;
  std::function<void()> onStart;  // runs when the operation starts
};

// State shared by every components object the factory makes.
struct FakeVSS {
  std::vector<std::string> calls;
  // Operation name -> result code; failing calls answer "VSS error" with it.
  // failTimes bounds how many calls fail (absent: every call).
  std::map<std::string, std::uint32_t> fail;
  std::map<std::string, int> failTimes;
  std::map<std::string, AsyncScript> async;
  std::vector<FakeWriter> writers;
  std::set<std::string> unsupported;
  std::set<std::string> sets;  // committed set IDs still present
  std::map<std::string, std::string> shadowVolume;  // shadow copy ID -> volume path
  std::string originalVolumeOverride;
  bool emptyDeviceObject = false;
  bool createFails = false;
  int made = 0, open = 0, nextID = 1;

  std::string guid(int n) { return fmt::format("{{00000000-0000-0000-0000-{:012X}}}", n); }
  errs::Status failing(const std::string& op) {
    calls.push_back(op);
    auto it = fail.find(op);
    if (it == fail.end()) return {};
    if (auto t = failTimes.find(op); t != failTimes.end()) {
      if (t->second == 0) return {};
      --t->second;
    }
    return std::unexpected(internal::newVSSError(op + "() failed", HRESULT(it->second)));
  }
  size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

class FakeAsync final : public AsyncApi {
 public:
  FakeAsync(FakeVSS* vss, std::string op, AsyncScript s) : vss_(vss), op_(std::move(op)), s_(std::move(s)) {}
  HRESULT Cancel() override { return vss_->calls.push_back("Cancel " + op_), 0; }
  HRESULT Wait(std::uint32_t) override { return vss_->calls.push_back("Wait " + op_), s_.waitResult; }
  std::pair<HRESULT, HRESULT> QueryStatus() override { return {0, s_.state}; }
  void Close() override {
    if (!closed_) vss_->calls.push_back("Release " + op_);
    closed_ = true;
  }

 private:
  FakeVSS* vss_;
  std::string op_;
  AsyncScript s_;
  bool closed_ = false;
};

class FakeMetadata final : public WriterMetadataApi {
 public:
  explicit FakeMetadata(FakeWriter w) : w_(std::move(w)) {}
  errs::Result<WriterIdentity> GetIdentity() override {
    if (w_.identityFails) return std::unexpected(errs::Plain("GetIdentity() failed"));
    return w_.identity;
  }
  void Close() override {}

 private:
  FakeWriter w_;
};

class FakeComponents final : public ComponentsApi {
 public:
  explicit FakeComponents(FakeVSS* vss) : vss_(vss) {}
  errs::Status InitializeForBackup() override { return vss_->failing("InitializeForBackup"); }
  errs::Status SetBackupState(bool sel, bool boot, vssBackup t, bool partial) override {
    vss_->calls.push_back(fmt::format("SetBackupState {} {} {} {}", sel, boot, static_cast<int>(t), partial));
    return {};
  }
  errs::Result<std::uint32_t> GetWriterMetadataCount() override {
    if (auto st = vss_->failing("GetWriterMetadataCount"); !st) return std::unexpected(st.error());
    if (!gathered_) return 0u;
    return static_cast<std::uint32_t>(vss_->writers.size());
  }
  errs::Result<WriterMetadataPtr> GetWriterMetadata(std::uint32_t i) override {
    if (vss_->writers.at(i).noMetadata) return WriterMetadataPtr{};
    return std::make_unique<FakeMetadata>(vss_->writers.at(i));
  }
  errs::Status FreeWriterMetadata() override { return vss_->failing("FreeWriterMetadata"); }
  errs::Result<AsyncOpPtr> PrepareForBackup() override { return start("PrepareForBackup"); }
  errs::Status AbortBackup() override { return vss_->failing("AbortBackup"); }
  errs::Result<AsyncOpPtr> GatherWriterStatus() override { return start("GatherWriterStatus"); }
  errs::Status FreeWriterStatus() override { return vss_->failing("FreeWriterStatus"); }
  errs::Result<WriterStatusInfo> GetWriterStatus(std::uint32_t i) override {
    if (auto st = vss_->failing("GetWriterStatus"); !st) return std::unexpected(st.error());
    const auto& w = vss_->writers.at(i);
    return WriterStatusInfo{w.identity.InstanceID, w.identity.WriterID, w.identity.WriterName, w.state, w.failure};
  }
  errs::Result<AsyncOpPtr> BackupComplete() override { return start("BackupComplete"); }
  errs::Status SetContext(std::int32_t c) override { return vss_->failing(fmt::format("SetContext {}", c)); }
  errs::Result<std::string> StartSnapshotSet() override {
    if (auto st = vss_->failing("StartSnapshotSet"); !st) return std::unexpected(st.error());
    setID_ = vss_->guid(vss_->nextID++);
    return setID_;
  }
  errs::Result<std::string> AddToSnapshotSet(const std::string& volume) override {
    if (auto st = vss_->failing("AddToSnapshotSet " + volume); !st) return std::unexpected(st.error());
    std::string shadow = vss_->guid(vss_->nextID++);
    vss_->shadowVolume[shadow] = volume;
    return shadow;
  }
  errs::Result<AsyncOpPtr> DoSnapshotSet() override {
    auto a = start("DoSnapshotSet");
    if (a) vss_->sets.insert(setID_);
    return a;
  }
  DeleteOutcome DeleteSnapshotSet(const std::string& setID, bool errorIfNotFound) override {
    vss_->calls.push_back(fmt::format("DeleteSnapshots {} {}", setID, errorIfNotFound));
    if (vss_->sets.erase(setID) == 0) {
      if (!errorIfNotFound) return {0, {}, nullptr};
      return {0, {}, internal::newVSSError("DeleteSnapshots() failed", HRESULT(vssObjectNotFound))};
    }
    return {1, {}, nullptr};
  }
  errs::Result<SnapshotProperties> GetSnapshotProperties(const std::string& shadowID) override {
    if (auto st = vss_->failing("GetSnapshotProperties"); !st) return std::unexpected(st.error());
    SnapshotProperties p;
    p.SnapshotID = shadowID;
    p.SnapshotSetID = setID_;
    p.OriginalVolumeName =
        vss_->originalVolumeOverride.empty() ? vss_->shadowVolume[shadowID] : vss_->originalVolumeOverride;
    if (!vss_->emptyDeviceObject) {
      p.SnapshotDeviceObject = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + shadowID.substr(25, 12);
    }
    return p;
  }
  errs::Result<bool> IsVolumeSupported(const std::string& volume) override {
    if (auto st = vss_->failing("IsVolumeSupported"); !st) return std::unexpected(st.error());
    return !vss_->unsupported.contains(volume);
  }
  errs::Status DisableWriterClasses(const std::vector<std::string>& ids) override {
    std::string call = "DisableWriterClasses";
    for (auto cls : globallyDisabledWriterClasses) call += " " + std::string(cls);
    for (const auto& id : ids) call += " " + id;
    return vss_->failing(call);
  }
  std::uintptr_t Pointer() const override { return reinterpret_cast<std::uintptr_t>(raw_.RawPointer()); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    --vss_->open;
    vss_->calls.push_back("Close");
  }

 private:
  errs::Result<AsyncOpPtr> start(const std::string& op) {
    if (auto st = vss_->failing(op); !st) return std::unexpected(st.error());
    AsyncScript s = vss_->async[op];
    if (s.onStart) s.onStart();
    return std::make_unique<FakeAsync>(vss_, op, s);
  }

  FakeVSS* vss_;
  // What the writer-metadata library is handed: its gather marks the
  // metadata as gathered on this object.
  RawGatherScript script_{0, kVSS_S_ASYNC_FINISHED, 0, 0, 0, [this] {
                            vss_->calls.push_back("GatherWriterMetadata");
                            gathered_ = true;
                          }};
  mutable RawComponents raw_{&script_};
  std::string setID_;
  bool gathered_ = false;
  bool closed_ = false;
};

inline ComponentsFactory FactoryOf(FakeVSS* vss) {
  return [vss](const slog::Logger&, const std::string& provider) -> errs::Result<ComponentsPtr> {
    vss->calls.push_back("Create " + provider);
    if (vss->createFails) {
      return std::unexpected(internal::newVSSError("Failed to create VSS instance", HRESULT(0x80070005u)));
    }
    ++vss->made;
    ++vss->open;
    return std::make_shared<FakeComponents>(vss);
  };
}

// The change-block tracker as the set drives it: records prepares and ends,
// hands out tracking IDs, fails where told.
class FakeTracker final : public snap::SnapshotTracker {
 public:
  errs::Status PrepareForSnapshot(const std::string& path, const std::string& setID, std::uint32_t bs) override {
    calls.push_back(fmt::format("prepare {} {} {}", path, setID, bs));
    if (failPrepare.contains(path)) return std::unexpected(errs::Plain("prepare failed"));
    return {};
  }
  errs::Result<std::string> EndSnapshot(const std::string& path, const std::string& setID, bool success) override {
    calls.push_back(fmt::format("end {} {} {}", path, setID, success));
    if (failEnd.contains(path)) return std::unexpected(errs::Plain("end failed"));
    return fmt::format("{{AAAAAAAA-0000-0000-0000-{:012X}}}", ++next);
  }
  std::vector<std::string> calls;
  std::set<std::string> failPrepare, failEnd;
  int next = 0;
};

}  // namespace kelvo::agent::platform::windows::vss::testing_
