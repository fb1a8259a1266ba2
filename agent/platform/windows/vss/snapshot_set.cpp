#include "agent/platform/windows/vss/snapshot_set.h"

#include <fmt/format.h>

#include "agent/platform/windows/vss/async_wait.h"
#include "agent/platform/windows/vss/components_surface.h"
#include "agent/platform/windows/vss/writers.h"
#include "agent/util/eventlog/eventlog.h"
#include "agent/util/strings.h"
#include "common/sync/sync.h"
#include "common/util/tx.h"

namespace kelvo::agent::platform::windows::vss {

namespace backup = common::backup;
using internal::callAsyncFunctionAndWait;
using internal::newVSSTextError;

const errs::Err& ErrSnapshotDeviceNotFound = *new errs::Err(errs::Plain("volume not found in VSS snapshot set"));
const errs::Err& ErrChangeBlockTrackingUnavailable =
    *new errs::Err(errs::Plain("change block tracking unavailable for volume"));
const errs::Err& ErrMismatchedSnapshotOriginVolume =
    *new errs::Err(errs::Plain("snapshot original volume path does not match expected volume path"));

namespace {

common::util::TimeProvider& clockOf(const Environment& env) {
  return env.clock ? *env.clock : common::util::SystemTime();
}

errs::Result<ComponentsPtr> makeComponents(const Environment& env, const slog::Logger& logger,
                                           const std::string& providerID) {
  if (env.factory) return env.factory(logger, providerID);
  Options options;
  options.clock = env.clock;
  return ServiceComponents(options)(logger, providerID);
}

void writeEvent(const Environment& env, std::uint32_t id, std::string_view message) {
  if (env.event) {
    env.event(id, message);
  } else {
    agent::util::eventlog::Info(id, message);
  }
}

std::string eventText(std::string_view format, std::string_view arg = {}) {
  std::string out(format);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

// A list of records as one field value.
std::string listText(const std::map<id::VolumeID, Snapshot>& snapshots) {
  std::string out = "[";
  for (const auto& [vid, s] : snapshots) {
    if (out.size() > 1) out += " ";
    out += fmt::format("{{{} {} {}}}", vid.Text(), s.volumeGUIDPath, s.snapshotID);
  }
  return out + "]";
}

struct Attempt {
  const slog::Logger& logger;
  const id::SnapshotID& snapshotID;
  const std::vector<id::VolumeID>& volumeIDs;
  const std::vector<std::uint32_t>& volumeBlockSizes;
  db::DB* db;
  errs::Duration timeout;
  const std::vector<backup::VSSWriterConfig>& writerConfigs;
  snap::SnapshotTracker& tracker;
  common::command::Runner& runner;
  agent::util::GatherWriterMetadataProvider& gatherProvider;
  const std::string& vssProviderID;
  const Environment& env;

  errs::Result<std::shared_ptr<VSSSnapshotSet>> run();
  errs::Status initForBackup(const slog::Logger& l, ComponentsApi& c, bool writerless);
  errs::Result<VSSSnapshotSet::Parts> commit(const slog::Logger& l, ComponentsPtr c,
                                             const std::vector<std::string>& paths,
                                             const std::map<id::VolumeID, volumeInfo>& infos,
                                             const std::string& setID, errs::TimePoint deadline,
                                             gatherWriterMetadataReleaser& releaser);
};

// The device object and the copied volume's name of one snapshot.
errs::Result<std::pair<std::string, std::string>> snapshotProperties(const slog::Logger& logger, ComponentsApi& c,
                                                                     const Snapshot& s, const volumeInfo& info) {
  auto props = c.GetSnapshotProperties(s.snapshotID);
  if (!props) {
    return std::unexpected(errs::WrapMessage(
        "failed to get VSS snapshot properties. This VSS snapshot may have been removed out from under the backup",
        props.error(), s));
  }
  logger.Debug("Retrieved VSS snapshot properties", s, *props, info);
  if (props->SnapshotDeviceObject.empty()) {
    return std::unexpected(errs::New("failed to get VSS snapshot device object", s));
  }
  return std::make_pair(props->SnapshotDeviceObject, props->OriginalVolumeName);
}

volumeInfo infoOrPlaceholder(const std::map<id::VolumeID, volumeInfo>& infos, const id::VolumeID& vid) {
  if (auto it = infos.find(vid); it != infos.end()) return it->second;
  volumeInfo v;
  v.volumeGUID = "not found";
  v.prettyName = "not found";
  return v;
}

errs::Status Attempt::initForBackup(const slog::Logger& l, ComponentsApi& c, bool writerless) {
  l.Debug("Initializing VSS backup components");
  if (auto st = c.InitializeForBackup(); !st) {
    return std::unexpected(errs::WrapMessage("error initializing VSS for backup", st.error()));
  }
  std::int32_t context = vssCtxBackupWithWriters;
  if (writerless) {
    l.Debug("Writerless snapshot requested - setting VSS context to VSS_CTX_NAS_ROLLBACK");
    context = vssCtxBackupWriterless;
  } else {
    l.Debug("Writer involved snapshot requested - setting VSS context to VSS_CTX_BACKUP");
  }
  if (auto st = c.SetContext(context); !st) {
    return std::unexpected(errs::WrapMessage("error setting VSS context", st.error()));
  }
  return {};
}

errs::Result<std::shared_ptr<VSSSnapshotSet>> Attempt::run() {
  slog::Logger l = logger.With(snapshotID);
  auto& clock = clockOf(env);
  const auto start = clock.Now();
  const auto deadline = start + timeout;

  std::vector<std::string> excluded;
  bool writerless = true;
  for (const auto& w : writerConfigs) {
    if (w.Excluded) {
      excluded.push_back(w.WriterID);
    } else {
      writerless = false;
    }
  }

  LogVSSInformation(l, runner);

  auto made = makeComponents(env, l, vssProviderID);
  if (!made) return std::unexpected(errs::WrapMessage("error creating VSS backup components", made.error()));
  ComponentsPtr c = *made;
  // Declared before the rollback, so the release (which needs the object)
  // runs before the rollback closes it.
  gatherWriterMetadataReleaser releaser;
  common::util::Tx tx = common::util::NewTxWithDeps(&l);
  tx.OnFail([&l, c]() -> errs::Status {
    l.Debug("Closing VSS backup components");
    c->Close();
    return {};
  });
  common::sync::Defer rollback([&] {
    releaser.Release();
    (void)tx.Done();
  });

  if (auto st = initForBackup(l, *c, writerless); !st) {
    return std::unexpected(errs::WrapMessage("error initializing VSS for backup", st.error()));
  }
  l.Debug("Setting VSS backup state");
  if (auto st = c->SetBackupState(false, true, vssBackup::Full, false); !st) {
    return std::unexpected(errs::WrapMessage("error setting VSS backup state", st.error()));
  }
  l.Debug("Disabling VSS writer classes");
  for (const auto& wid : excluded) l.Debug("Disabled VSS writer ID", "vss_writer_id", wid);
  if (auto st = c->DisableWriterClasses(excluded); !st) {
    return std::unexpected(errs::WrapMessage("error disabling VSS writer classes", st.error(),
                                             "disable_writer_classes_guids", excluded));
  }
  l.Debug("Gathering VSS writer metadata");
  auto release = gatherProvider.GatherWriterMetadata(c->Pointer());
  if (!release) return std::unexpected(errs::WrapMessage("error gathering VSS writer metadata", release.error()));
  releaser.Set(std::move(*release));

  if (auto writers = writerInformation(l, *c); !writers) {
    l.Debug("Failed to check VSS writer status before snapshot", writers.error());
  } else {
    bool stable = true;
    for (const auto& w : *writers) {
      if (w.State != vssWriterStable) {
        stable = false;
        l.Debug("VSS writer is not stable", w);
      }
    }
    if (stable) l.Debug("VSS writers are in stable states");
  }

  std::map<id::VolumeID, volumeInfo> infos;
  std::vector<std::string> paths;
  for (const auto& vid : volumeIDs) {
    l.Debug("Validating VSS support for volume", vid);
    volumeInfo info;
    if (auto fields = db->VolumeFieldsByID(vid); !fields) {
      l.Info("Unable to get volume by ID for logging", vid, fields.error());
    } else {
      info.volumeGUID = fields->GUID;
      info.prettyName = fields->PrettyName;
      info.volumeSizeBytes = fields->SizeBytes;
    }
    infos[vid] = info;
    auto path = agent::util::VolumeGUIDPath(info.volumeGUID);
    // An empty or malformed GUID still gets a path, so that the support
    // check is what refuses it.
    std::string guidPath = path ? *path : "\\\\?\\Volume{" + info.volumeGUID + "}\\";
    auto supported = c->IsVolumeSupported(guidPath);
    if (!supported) {
      return std::unexpected(errs::WrapMessage("error checking if volume is supported by VSS", supported.error(), vid,
                                               "volume_guid_path", guidPath));
    }
    if (!*supported) {
      return std::unexpected(newVSSTextError(fmt::format("Snapshots are not supported for volume {}", vid.Text())));
    }
    paths.push_back(guidPath);
  }

  l.Debug("Starting VSS snapshot set");
  writeEvent(env, eventIDSnapshotStarted, agent::util::eventlog::EventSnapshotSetStarting.message);
  auto setID = c->StartSnapshotSet();
  if (!setID) return std::unexpected(errs::WrapMessage("error starting VSS snapshot set", setID.error()));
  l = l.With("vss_snapshot_set_id", *setID);
  if (auto st = db->AddShadowCopyID(*setID); !st) {
    l.Warn("Unable to add shadow copy ID to database", st.error(), "vss_snapshot_set_id", *setID);
  }

  auto parts = commit(l, c, paths, infos, *setID, deadline, releaser);
  if (!parts) return std::unexpected(errs::WrapMessage("error committing VSS snapshot set", parts.error()));

  writeEvent(env, eventIDSnapshotCreated, eventText(agent::util::eventlog::EventSnapshotSetCreated.message, *setID));
  l.Debug("Retrieving VSS snapshot properties");
  for (auto& [vid, s] : parts->snapshots) {
    auto props = snapshotProperties(l, *c, s, infoOrPlaceholder(infos, vid));
    if (!props) return std::unexpected(errs::WrapMessage("error getting VSS snapshot properties", props.error()));
    if (props->second != s.volumeGUIDPath) {
      return std::unexpected(errs::Wrap(ErrMismatchedSnapshotOriginVolume, s, "snapshot_original_volume_path",
                                        props->second));
    }
    s.snapshotDeviceObject = props->first;
  }
  if (auto st = logVSSWriters(l, *c); !st) l.Warn("Unable to log VSS writer information", st.error());

  tx.Success();
  l.Debug("VSS snapshot set created", "duration", clock.Since(start), "timeout", timeout);
  parts->logger = l;
  return std::make_shared<VSSSnapshotSet>(std::move(*parts));
}

errs::Result<VSSSnapshotSet::Parts> Attempt::commit(const slog::Logger& l, ComponentsPtr c,
                                                    const std::vector<std::string>& paths,
                                                    const std::map<id::VolumeID, volumeInfo>& infos,
                                                    const std::string& setID, errs::TimePoint deadline,
                                                    gatherWriterMetadataReleaser& releaser) {
  std::map<id::VolumeID, Snapshot> snapshots;
  // The volumes whose tracking was prepared: when the set fails they must
  // be ended, or each keeps a pending bitmap that makes every later prepare
  // of the volume fail.
  std::vector<std::string> prepared;
  // Declared after what its steps use, so that it runs while they live.
  common::util::Tx tx = common::util::NewTxWithDeps(&l);
  common::sync::Defer rollback([&] { (void)tx.Done(); });
  tx.OnFail([&]() -> errs::Status {
    l.Warn("Failed to commit snapshot set, aborting backup");
    writeEvent(env, eventIDSnapshotFailed, agent::util::eventlog::EventSnapshotSetCommitFailed.message);
    if (auto st = c->AbortBackup(); !st) {
      l.Warn("Failed to abort backup", st.error());
      return st;
    }
    return {};
  });

  tx.OnFail([&]() -> errs::Status {
    l.Warn("Failed to commit snapshot set, informing change block tracker of snapshot failure result");
    for (const auto& path : prepared) {
      auto tid = tracker.EndSnapshot(path, setID, false);
      if (!tid) {
        l.Debug("Unable to indicate snapshot failure to change block tracker", "volume_guid_path", path, snapshotID,
                tid.error());
      } else {
        l.Info("Change block tracking ID created before failed snapshot", "cbt_tracking_id", *tid);
      }
    }
    l.Debug("Failed to commit VSS snapshot set, listing volumes involved", "vss_snapshot_set_id", setID);
    for (const auto& [vid, s] : snapshots) l.Debug("Failed attempt to snapshot volume", s);
    return {};
  });

  l.Debug("Adding volumes to VSS snapshot set");
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& vid = volumeIDs[i];
    l.Debug("Adding volume to VSS snapshot set", "volume_guid_path", paths[i], snapshotID, vid);
    auto shadowID = c->AddToSnapshotSet(paths[i]);
    if (!shadowID) {
      return std::unexpected(errs::WrapMessage("error adding volume to VSS snapshot set", shadowID.error(),
                                               "volume_guid_path", paths[i], snapshotID, vid));
    }
    Snapshot s;
    s.volumeID = vid;
    s.volumeGUIDPath = paths[i];
    s.snapshotID = *shadowID;
    l.Debug("Successfully added volume to VSS snapshot set", "volume_guid_path", paths[i], snapshotID, vid,
            "vss_snapshot_id", *shadowID);
    snapshots[vid] = s;
    if (auto st = tracker.PrepareForSnapshot(paths[i], setID, volumeBlockSizes[i]); !st) {
      l.Error("Unable to prepare change block tracking for snapshot", "volume_guid_path", paths[i], snapshotID,
              "vss_snapshot_id", *shadowID, st.error());
    } else {
      prepared.push_back(paths[i]);
    }
  }
  // From here a failure tells the tracker about every volume of the set.
  prepared = paths;

  releaser.Release();

  errs::KV setFields{errs::Value("vss_snapshot_set_id"), errs::Value(setID), errs::Value("vss_snapshots"),
                     errs::Value(listText(snapshots))};
  auto& clock = clockOf(env);
  l.Debug("Preparing VSS for backup");
  if (auto st = callAsyncFunctionAndWait([&] { return c->PrepareForBackup(); }, "PrepareForBackup", deadline, clock);
      !st) {
    return std::unexpected(errs::WrapCodeMessageKV({}, "error preparing VSS for backup", st.error(), setFields));
  }
  l.Debug("Doing VSS snapshot set");
  if (auto st = callAsyncFunctionAndWait([&] { return c->DoSnapshotSet(); }, "DoSnapshotSet", deadline, clock); !st) {
    return std::unexpected(errs::WrapCodeMessageKV({}, "error doing VSS snapshot set", st.error(), setFields));
  }
  tx.Success();

  VSSSnapshotSet::Parts parts;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto tid = tracker.EndSnapshot(paths[i], setID, true);
    if (!tid) {
      l.Debug("Unable to indicate snapshot success to change block tracker", tid.error(), "volume_guid_path", paths[i],
              snapshotID);
      continue;
    }
    l.Info("Change block tracking ID created for successful snapshot", "cbt_tracking_id", *tid, volumeIDs[i]);
    parts.trackingIDs[volumeIDs[i]] = *tid;
  }
  parts.snapshotID = snapshotID;
  parts.snapshotSetID = setID;
  parts.snapshots = std::move(snapshots);
  parts.volumeInfos = infos;
  parts.vss = c;
  parts.timeout = timeout;
  parts.db = db;
  parts.env = env;
  return parts;
}

}  // namespace

std::optional<std::string> ParseGUIDText(std::string_view text) {
  auto g = ParseGUID(text);
  if (!g) return std::nullopt;
  return GUIDString(*g);
}

errs::FieldMap Snapshot::Fields() const {
  return errs::FieldMap{{"volume_id", volumeID.Text()},
                        {"volume_guid_path", volumeGUIDPath},
                        {"vss_snapshot_id", snapshotID},
                        {"vss_snapshot_device_path", snapshotDeviceObject}};
}

errs::FieldMap volumeInfo::Fields() const {
  return errs::FieldMap{{"volume_guid", volumeGUID}, {"pretty_name", prettyName}, {"volume_size_bytes", volumeSizeBytes}};
}

errs::Result<std::shared_ptr<VSSSnapshotSet>> NewSnapshotSet(
    const slog::Logger& logger, const id::SnapshotID& snapshotID, const std::vector<id::VolumeID>& volumeIDs,
    const std::vector<std::uint32_t>& volumeBlockSizes, db::DB* db, errs::Duration timeout,
    const std::vector<backup::VSSWriterConfig>& writerConfigs, snap::SnapshotTracker& tracker,
    common::command::Runner& runner, agent::util::GatherWriterMetadataProvider& gatherProvider,
    const std::string& vssProviderID, const Environment& env) {
  // One block size per volume: lists that differ cannot say which volume a
  // size belongs to, and no attempt could prepare tracking correctly.
  if (volumeIDs.size() != volumeBlockSizes.size()) {
    return std::unexpected(errs::New("volume block sizes do not match the volumes", "num_volumes",
                                     static_cast<std::int64_t>(volumeIDs.size()), "num_block_sizes",
                                     static_cast<std::int64_t>(volumeBlockSizes.size())));
  }
  // The configured provider answers whether each volume is supported; a
  // provider ID that is not a GUID is a setting's fault that no retry
  // mends, so it is refused before the service is asked anything.
  if (!ParseGUID(vssProviderID)) {
    return std::unexpected(errs::New("invalid VSS provider ID", "vss_provider_id", vssProviderID));
  }
  Attempt attempt{logger,  snapshotID, volumeIDs, volumeBlockSizes, db,           timeout,
                  writerConfigs, tracker, runner, gatherProvider,   vssProviderID, env};
  for (int retries = 0;; ++retries) {
    auto set = attempt.run();
    if (set) {
      if (retries > 0) {
        logger.Debug("NewSnapshotSet succeeded after retries", "retries", retries, "max_retries", vssMaxRetries);
      }
      return set;
    }
    if (retries == vssMaxRetries) {
      logger.Debug("NewSnapshotSet failed after retries", "retries", retries, "max_retries", vssMaxRetries,
                   set.error());
      return set;
    }
    auto wait = vssRetryBackoffSeconds[retries];
    logger.Debug("NewSnapshotSet failed, retrying", "retries", retries, "max_retries", vssMaxRetries, set.error(),
                 "sleep_seconds", std::chrono::duration<double>(wait).count());
    clockOf(env).Sleep(wait);
  }
}

errs::Status VSSSnapshotSet::Close() {
  bool ran = false;
  std::call_once(closeOnce_, [&] {
    ran = true;
    closed_ = close();
  });
  return ran ? closed_ : errs::Status{};
}

errs::Status VSSSnapshotSet::close() {
  const auto& l = p_.logger;
  l.Debug("Closing VSS snapshot set and freeing resources");
  if (!p_.vss) return {};
  ComponentsApi& c = *p_.vss;
  l.Debug("Retrieving VSS snapshot properties");
  for (const auto& [vid, s] : p_.snapshots) {
    if (auto props = snapshotProperties(l, c, s, infoOrPlaceholder(p_.volumeInfos, vid)); !props) {
      l.Error("Failed to log snapshot properties", props.error());
    }
  }
  if (auto st = logVSSWriters(l, c); !st) l.Error("Failed to log VSS writers", st.error());

  auto& clock = clockOf(p_.env);
  auto deadline = clock.Now() + p_.timeout;
  l.Debug("Informing VSS writers that the backup process has completed");
  writeEvent(p_.env, eventIDBackupCompleted,
             eventText(agent::util::eventlog::EventWritersBackupComplete.message, p_.snapshotSetID));
  errs::Status result;
  if (auto st = callAsyncFunctionAndWait([&] { return c.BackupComplete(); }, "BackupComplete", deadline, clock); !st) {
    result = std::unexpected(errs::WrapMessage("error completing VSS backup", st.error()));
  }

  DeleteOutcome del = c.DeleteSnapshotSet(p_.snapshotSetID, true);
  if (del.err) {
    l.Error("Failed to delete shadow copy set", "num_deleted_snapshots", del.Deleted, "non_deleted_snapshot_id",
            del.NonDeleted, del.err);
  } else {
    l.Debug("Deleted shadow copy set", "num_deleted_snapshots", del.Deleted);
    if (auto st = p_.db->DeleteShadowCopyByShadowCopyID(p_.snapshotSetID); !st) {
      l.Debug("Unable to delete shadow copy set from database", st.error());
    }
  }
  c.Close();
  return result;
}

errs::Result<std::string> VSSSnapshotSet::SnapshotDevicePath(const id::VolumeID& volumeID) const {
  auto it = p_.snapshots.find(volumeID);
  if (it == p_.snapshots.end()) return std::unexpected(errs::Wrap(ErrSnapshotDeviceNotFound, volumeID));
  return it->second.snapshotDeviceObject;
}

errs::Result<std::string> VSSSnapshotSet::TrackingID(const id::VolumeID& volumeID) const {
  auto it = p_.trackingIDs.find(volumeID);
  if (it == p_.trackingIDs.end()) {
    return std::unexpected(errs::WrapCodeMessage(codeCBTVolumeTrackingUnavailable, "cbt not available for volume",
                                                 ErrChangeBlockTrackingUnavailable, volumeID));
  }
  return it->second;
}

std::vector<std::string> VSSSnapshotSet::SnapshotFiles(const id::VolumeID& volumeID) const {
  const auto& l = p_.logger;
  auto device = SnapshotDevicePath(volumeID);
  if (!device) {
    l.Debug("Could not get snapshot device path for volume", "error_message", device.error()->Text());
    return {};
  }
  auto devices = p_.env.devices ? p_.env.devices : common::disk::device::Default();
  std::string root = *device;
  if (!root.empty() && root.back() != '\\') root += '\\';
  const std::string pattern = root + std::string(vssSnapshotDirPattern);
  auto matches = devices->FindFiles(pattern);
  std::vector<std::string> out;
  if (!matches) {
    // No match at all is an empty list, not a failure.
    auto sys = errs::As<common::errs::SysError>(matches.error());
    if (!sys || (sys->code() != 2 && sys->code() != 3)) {
      l.Debug("Failed to glob VSS files", matches.error(), "pattern", pattern);
      return {};
    }
  } else {
    // The lister reads each entry's size with its name.
    for (const auto& f : *matches) {
      std::string file = root + std::string(vssSnapshotDir) + "\\" + f.name;
      l.Trace("VSS file found for backup exclusion", "file", file, "size", f.size);
      out.push_back(file);
    }
  }
  if (out.empty()) l.Debug("No VSS files found to exclude");
  return out;
}

errs::Status DeleteSnapshotSet(const slog::Logger& logger, const std::string& setID, const std::string& vssProviderID,
                               const Environment& env) {
  auto parsed = ParseGUIDText(setID);
  if (!parsed) return std::unexpected(errs::New("invalid snapshot set ID", "vss_snapshot_set_id", setID));
  auto made = makeComponents(env, logger, vssProviderID);
  if (!made) return std::unexpected(errs::WrapMessage("error creating VSS backup components", made.error()));
  ComponentsPtr c = *made;
  common::sync::Defer close([&] { c->Close(); });
  logger.Debug("Initializing VSS backup components");
  if (auto st = c->InitializeForBackup(); !st) {
    return std::unexpected(errs::WrapMessage("error initializing VSS for backup",
                                             errs::WrapMessage("error initializing VSS for backup", st.error())));
  }
  if (auto st = c->SetContext(vssCtxAll); !st) {
    return std::unexpected(
        errs::WrapMessage("error initializing VSS for backup", errs::WrapMessage("error setting VSS context", st.error())));
  }
  DeleteOutcome del = c->DeleteSnapshotSet(*parsed, false);
  if (del.err) {
    return std::unexpected(errs::WrapMessage("failed to delete shadow copy set", del.err, "num_deleted_snapshots",
                                             del.Deleted, "vss_snapshot_set_id", setID));
  }
  logger.Debug("Deleted shadow copy set", "num_deleted_snapshots", del.Deleted, "vss_snapshot_set_id", setID);
  return {};
}

}  // namespace kelvo::agent::platform::windows::vss
