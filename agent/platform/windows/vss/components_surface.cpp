#include "agent/platform/windows/vss/components_surface.h"

#include "agent/platform/windows/vss/async_wait.h"

namespace kelvo::agent::platform::windows::vss {

namespace {

errs::Result<AsyncOpPtr> over(errs::Result<AsyncPtr> a) {
  if (!a) return std::unexpected(a.error());
  if (!*a) return AsyncOpPtr{};
  return internal::asyncOver(std::move(*a));
}

class MetadataOver final : public WriterMetadataApi {
 public:
  explicit MetadataOver(std::unique_ptr<ExamineWriterMetadata> m) : m_(std::move(m)) {}
  errs::Result<WriterIdentity> GetIdentity() override {
    auto id = m_->GetIdentity();
    if (!id) return std::unexpected(id.error());
    return WriterIdentity{GUIDString(id->instance), GUIDString(id->writer), id->name, id->usage, id->source};
  }
  void Close() override { m_->Close(); }

 private:
  std::unique_ptr<ExamineWriterMetadata> m_;
};

errs::Result<Guid> guidOf(const std::string& text) {
  auto g = ParseGUID(text);
  if (!g) return std::unexpected(errs::New("invalid GUID", "guid", text));
  return *g;
}

class ComponentsOver final : public ComponentsApi {
 public:
  explicit ComponentsOver(std::unique_ptr<BackupComponents> c) : c_(std::move(c)) {}

  errs::Status InitializeForBackup() override { return c_->InitializeForBackup(); }
  errs::Status SetBackupState(bool sel, bool boot, vssBackup type, bool partial) override {
    return c_->SetBackupState(sel, boot, type, partial);
  }
  errs::Result<std::uint32_t> GetWriterMetadataCount() override { return c_->GetWriterMetadataCount(); }
  errs::Result<WriterMetadataPtr> GetWriterMetadata(std::uint32_t index) override {
    auto md = c_->GetWriterMetadata(index);
    if (!md) return std::unexpected(md.error());
    if (!*md) return WriterMetadataPtr{};
    return std::make_unique<MetadataOver>(std::move(*md));
  }
  errs::Status FreeWriterMetadata() override { return c_->FreeWriterMetadata(); }
  errs::Result<AsyncOpPtr> PrepareForBackup() override { return over(c_->PrepareForBackup()); }
  errs::Status AbortBackup() override { return c_->AbortBackup(); }
  errs::Result<AsyncOpPtr> GatherWriterStatus() override { return over(c_->GatherWriterStatus()); }
  errs::Status FreeWriterStatus() override { return c_->FreeWriterStatus(); }
  errs::Result<WriterStatusInfo> GetWriterStatus(std::uint32_t index) override {
    auto s = c_->GetWriterStatus(index);
    if (!s) return std::unexpected(s.error());
    return WriterStatusInfo{GUIDString(s->instance), GUIDString(s->writer), s->name,
                            static_cast<std::uint32_t>(s->state), s->failure};
  }
  errs::Result<AsyncOpPtr> BackupComplete() override { return over(c_->BackupComplete()); }
  errs::Status SetContext(std::int32_t context) override { return c_->SetContext(context); }
  errs::Result<std::string> StartSnapshotSet() override {
    auto g = c_->StartSnapshotSet();
    if (!g) return std::unexpected(g.error());
    return GUIDString(*g);
  }
  errs::Result<std::string> AddToSnapshotSet(const std::string& volumeName) override {
    auto g = c_->AddToSnapshotSet(volumeName);
    if (!g) return std::unexpected(g.error());
    return GUIDString(*g);
  }
  errs::Result<AsyncOpPtr> DoSnapshotSet() override { return over(c_->DoSnapshotSet()); }
  DeleteOutcome DeleteSnapshotSet(const std::string& setID, bool errorIfNotFound) override {
    auto g = guidOf(setID);
    if (!g) return {0, {}, g.error()};
    auto d = c_->DeleteSnapshotSet(*g, errorIfNotFound);
    if (!d) return {0, {}, d.error()};
    return {d->deleted, d->nonDeleted.IsZero() ? std::string() : GUIDString(d->nonDeleted), nullptr};
  }
  errs::Result<SnapshotProperties> GetSnapshotProperties(const std::string& snapshotID) override {
    auto g = guidOf(snapshotID);
    if (!g) return std::unexpected(g.error());
    auto p = c_->SnapshotProperties(*g);
    if (!p) return std::unexpected(p.error());
    SnapshotProperties out;
    out.SnapshotID = GUIDString(p->snapshotID);
    out.SnapshotSetID = GUIDString(p->snapshotSetID);
    out.SnapshotsCount = p->snapshotsCount;
    out.SnapshotDeviceObject = p->snapshotDeviceObject;
    out.OriginalVolumeName = p->originalVolumeName;
    out.OriginatingMachine = p->originatingMachine;
    out.ServiceMachine = p->serviceMachine;
    out.ExposedName = p->exposedName;
    out.ExposedPath = p->exposedPath;
    out.ProviderID = GUIDString(p->providerID);
    out.SnapshotAttributes = static_cast<std::uint32_t>(p->snapshotAttributes);
    out.CreationTimestamp = static_cast<std::uint64_t>(p->creationTimestamp);
    out.Status = static_cast<std::uint32_t>(p->status);
    return out;
  }
  errs::Result<bool> IsVolumeSupported(const std::string& volumeName) override {
    auto [supported, err] = c_->IsVolumeSupported(volumeName);
    if (err) return std::unexpected(err);
    return supported;
  }
  errs::Status DisableWriterClasses(const std::vector<std::string>& ids) override {
    return c_->DisableWriterClasses(ids);
  }
  std::uintptr_t Pointer() const override { return reinterpret_cast<std::uintptr_t>(c_->RawPointer()); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<BackupComponents> c_;
};

}  // namespace

ComponentsFactory ServiceComponents(Options options) {
  return [options](const slog::Logger& logger, const std::string& providerID) -> errs::Result<ComponentsPtr> {
    auto c = NewVSSBackupComponents(logger, providerID, options);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<ComponentsOver>(std::move(*c));
  };
}

}  // namespace kelvo::agent::platform::windows::vss
