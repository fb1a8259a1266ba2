#include "agent/platform/windows/vss/writers.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/async_wait.h"
#include "common/backup/vss_writer.h"
#include "common/os/os.h"
#include "common/sync/sync.h"

namespace kelvo::agent::platform::windows::vss {

namespace backup = common::backup;

namespace {

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool globallyDisabled(std::string_view writerID) {
  for (auto cls : globallyDisabledWriterClasses) {
    if (sameText(cls, writerID)) return true;
  }
  return false;
}

}  // namespace

errs::FieldMap SnapshotProperties::Fields() const {
  return errs::FieldMap{
      {"vss_snapshot_id", SnapshotID},
      {"vss_snapshot_set_id", SnapshotSetID},
      {"vss_snapshots_count", SnapshotsCount},
      {"vss_snapshot_device_object", SnapshotDeviceObject},
      {"vss_original_volume_name", OriginalVolumeName},
      {"vss_originating_machine", OriginatingMachine},
      {"vss_service_machine", ServiceMachine},
      {"vss_exposed_name", ExposedName},
      {"vss_exposed_path", ExposedPath},
      {"vss_provider_id", ProviderID},
      {"vss_snapshots_attributes", SnapshotAttributes},
      {"vss_creation_timestamp", CreationTimestamp},
      {"vss_status", Status},
  };
}

errs::Result<std::vector<backup::VSSWriter>> writerInformation(const slog::Logger& logger,
                                                               ComponentsApi& components) {
  auto count = components.GetWriterMetadataCount();
  if (!count) {
    return std::unexpected(
        errs::WrapMessage("error gathering writer metadata count while getting writer info", count.error()));
  }
  auto async = components.GatherWriterStatus();
  if (!async) {
    return std::unexpected(
        errs::WrapMessage("error gathering writer status while getting writer info", async.error()));
  }
  AsyncOpPtr op = std::move(*async);
  common::sync::Defer closeAsync([&] {
    if (op) op->Close();
  });
  if (auto st = internal::WaitUntilAsyncFinished(*op, writerStatusTimeout); !st) {
    return std::unexpected(errs::WrapMessage("error during gather writer status", st.error()));
  }
  // Declared after closeAsync, so it runs first: the status is freed before
  // the async object is released.
  common::sync::Defer freeStatus([&] {
    if (auto st = components.FreeWriterStatus(); !st) logger.Error("Failed to free writer status", st.error());
  });
  logger.Debug("Writer status gathered", "count", static_cast<std::uint64_t>(*count));

  std::vector<backup::VSSWriter> writers;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto md = components.GetWriterMetadata(i);
    if (!md) {
      return std::unexpected(errs::WrapMessage("error getting writer metadata while getting writer info", md.error()));
    }
    if (!*md) continue;
    WriterMetadataPtr meta = std::move(*md);
    auto identity = meta->GetIdentity();
    if (identity && !identity->WriterName.empty()) {
      auto status = components.GetWriterStatus(i);
      if (!status) {
        meta->Close();
        return std::unexpected(errs::WrapMessage("error getting writer status while getting writer info",
                                                 status.error(), "writer_name", identity->WriterName));
      }
      backup::VSSWriter w;
      w.WriterID = identity->WriterID;
      w.WriterName = identity->WriterName;
      w.InstanceID = identity->InstanceID;
      w.State = status->State;
      w.StateDesc = backup::WriterStateDesc(status->State);
      w.LastError = backup::WriterLastError(status->Failure);
      writers.push_back(std::move(w));
    }
    meta->Close();
  }
  std::erase_if(writers, [](const backup::VSSWriter& w) { return globallyDisabled(w.WriterID); });
  return writers;
}

errs::Status logVSSWriters(const slog::Logger& logger, ComponentsApi& components) {
  logger.Debug("Logging VSS writer information");
  auto writers = writerInformation(logger, components);
  if (!writers) return std::unexpected(errs::WrapMessage("failed to get VSS writer information", writers.error()));
  logger.Debug("Number of VSS writers involved in backup", "num_vss_writers", static_cast<std::int64_t>(writers->size()));
  if (writers->empty()) return {};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : *writers) {
    list.push_back({{"vss_writer_id", w.WriterID},
                    {"vss_writer_name", w.WriterName},
                    {"vss_writer_instance_id", w.InstanceID},
                    {"vss_writer_state", w.State},
                    {"vss_writer_state_description", w.StateDesc},
                    {"vss_writer_last_error", w.LastError}});
  }
  std::string text;
  try {
    text = list.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Writer names come from the writers themselves and need not be valid
    // text; the records still reach the log, field by field.
    logger.Warn("Failed to marshal writers to JSON", "error", std::string(e.what()));
    for (const auto& w : *writers) logger.Debug("VSS writers identified", w);
    return {};
  }
  logger.Debug("VSS writers identified", "writers", text);
  return {};
}

errs::Result<std::vector<backup::VSSWriter>> ParseVSSWriterInformation(const slog::Logger& logger,
                                                                       const std::string& vssProviderID,
                                                                       agent::util::GatherWriterMetadataProvider& provider,
                                                                       const ComponentsFactory& factory) {
  auto made = factory(logger, vssProviderID);
  if (!made) {
    return std::unexpected(
        errs::WrapMessage("error creating VSS backup components while getting writer info", made.error()));
  }
  ComponentsPtr components = *made;
  common::sync::Defer close([&] { components->Close(); });
  if (auto st = components->InitializeForBackup(); !st) {
    return std::unexpected(errs::WrapMessage("error initializing for backup while getting writer info", st.error()));
  }
  auto release = provider.GatherWriterMetadata(components->Pointer());
  if (!release) return std::unexpected(errs::WrapMessage("error gathering VSS writer metadata", release.error()));
  // Runs before close: the release needs the object.
  gatherWriterMetadataReleaser releaser(std::move(*release));

  logger.Debug("Gathering VSS writer information");
  auto writers = writerInformation(logger, *components);
  if (!writers) {
    logger.Warn("Unable to log VSS writers information", writers.error());
    return std::unexpected(writers.error());
  }
  if (auto st = components->FreeWriterMetadata(); !st) logger.Warn("Failed to free writer metadata", st.error());
  return writers;
}

void LogVSSInformation(const slog::Logger& logger, common::command::Runner& runner) {
  if (!logger.Enabled(slog::LevelTrace)) return;
  const std::string vssadmin = common::os::SystemToolPath("vssadmin.exe");
  if (auto out = runner.RunWithOutput(vssadmin, {"list", "shadowstorage"}); !out) {
    logger.Error("Failed to log VSS shadow storage",
                 errs::WrapMessage("failed to get shadow storage settings", out.err));
  } else {
    logger.Debug("Shadow storage settings", "vss_shadowstorage_data", out.output);
  }
  if (auto out = runner.RunWithOutput(vssadmin, {"list", "shadows"}); !out) {
    logger.Error("Failed to log VSS shadows", errs::WrapMessage("failed to get shadow copies", out.err));
  } else {
    logger.Debug("Shadow copies", "vss_shadows_data", out.output);
  }
}

}  // namespace kelvo::agent::platform::windows::vss
