/*
 * Implements the agentless backup service on top of the Hyper-V service. Calls are passed as
 * functions to hv_->submit or submitVoid, and the answers are converted to the agentless types. A
 * backup creates a recovery snapshot, has its disks read, and then either seals it, which turns it
 * into a reference point whose change-tracking IDs are the base of the next incremental, or
 * releases it. Since a caller may give up while a request is under way, the creating and sealing
 * steps clean up what nobody would learn of. NewService also registers the transfer sender that
 * reads the disks.
 */
#include "agent/agentless/service.h"

#include <algorithm>
#include <set>

#include "agent/agentless/sender.h"
#include "agent/platform/windows/hyperv/inventory.h"
#include "agent/platform/windows/hyperv/snapshot.h"
#include "common/transfer/service.h"

namespace kelvo::agent::agentless {

namespace {

namespace slog = common::slog;

// The Hyper-V level of a policy's first attempt.
errs::Result<hyperv::ConsistencyLevel> requestedLevel(const SnapshotConsistency& c) {
  // The fallback policy starts at the application level as well; CreateSnapshot makes the second,
  // crash-consistent attempt.
  const std::string& t = c.String();
  if (t == common::backup::SnapshotConsistencyApplication || t == common::backup::SnapshotConsistencyFallback) {
    return hyperv::ConsistencyApplication;
  }
  if (t == common::backup::SnapshotConsistencyCrash) return hyperv::ConsistencyCrash;
  return std::unexpected(errs::New("invalid requested snapshot consistency", "consistency", t));
}

// The failures of Seal and VMConfig: a snapshot the host does not have is
// told to the device by its own code.
errs::Err notFoundMapped(std::string_view msg, errs::Err cause, const VMSnapshotID& id) {
  if (errs::Is(cause, hyperv::ErrNotFound())) {
    return errs::WrapCodeMessage(ErrCodeSnapshotInvalid, msg, std::move(cause), id);
  }
  return errs::WrapMessage(msg, std::move(cause), id);
}

// The slot of a disk instance ID: what follows its first backslash.
std::optional<std::string> diskSlot(std::string_view instanceID) {
  // Only the first backslash splits: "A\0\D" gives "0\D". An ID without one has no slot and
  // therefore matches no disk.
  auto at = instanceID.find('\\');
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(instanceID.substr(at + 1));
}

// Copies one VM into the agentless type; power state, OS type and architecture go through the
// mapping functions of hyperv.
VM convertVM(const hyperv::VM& v) {
  VM out;
  out.ID = v.ID;
  out.Name = v.Name;
  out.PowerState = PowerState(hyperv::VMPowerState(v.State));
  out.GuestToolsPresent = v.GuestToolsPresent;
  out.Guest.OSType = hyperv::GuestOSType(v.GuestOS);
  out.Guest.Architecture = hyperv::GuestArch(v.GuestOS);
  out.Guest.OSName = v.GuestOS.OSName;
  out.Guest.OSVersion = v.GuestOS.OSVersion;
  out.Guest.IPAddresses = v.GuestOS.IPAddresses;
  out.Guest.Hostname = v.GuestOS.FullyQualifiedDomainName;
  for (const auto& d : v.Disks) {
    // The values are assigned by position, so their order has to follow the fields of the disk
    // type.
    out.Disks.push_back({d.DiskID, d.SizeBytes, d.CBTAvailable, d.Path, d.LogicalSectorSize, d.PhysicalSectorSize});
  }
  out.FirmwareType = v.FirmwareType;
  out.SecureBoot = v.SecureBoot;
  out.TPMPresent = v.TPMPresent;
  out.CPUCount = v.CPUCount;
  out.MemoryBytes = v.MemoryBytes;
  out.MACAddresses = v.MACAddresses;
  out.BootTime = v.BootTime;
  return out;
}

// Holds no record of snapshots or reference points between calls: each method asks the host again,
// so cleanup also works for what an earlier process left behind.
class hypervAgentlessService final : public Service {
 public:
  hypervAgentlessService(const slog::Logger& logger, std::shared_ptr<hyperv::Service> hv,
                         common::util::TimeProvider& clock)
      : logger_(logger.With("tag", "agentless_hyperv")), hv_(std::move(hv)), clock_(clock) {}

  // The method has the same name as its result type and hides it inside the class, hence the fully
  // qualified names.
  errs::Result<::kelvo::agent::agentless::HypervisorInfo> HypervisorInfo(const sync::Context& ctx) override {
    auto h = hv_->submit<hyperv::HypervisorInfo>(ctx, [](hyperv::services& s) { return hyperv::getHypervisorInfo(s); });
    if (!h) return std::unexpected(h.error());
    ::kelvo::agent::agentless::HypervisorInfo out;
    out.Platform = h->Platform;
    out.PlatformVersion = h->PlatformVersion;
    out.HypervisorVersion = h->HypervisorVersion;
    out.ClusterID = h->ClusterID;
    out.NodeCount = h->NodeCount;
    out.TotalMemoryBytes = h->TotalMemoryBytes;
    out.CPUCount = h->CPUCount;
    out.Capabilities = {h->Capabilities.AppConsistent, h->Capabilities.Incremental, h->Capabilities.ClusterScope};
    return out;
  }

  errs::Result<std::vector<VM>> ListVMs(const sync::Context& ctx) override {
    auto vms = hv_->submit<std::vector<hyperv::VM>>(ctx, [](hyperv::services& s) { return hyperv::listVMs(s); });
    if (!vms) return std::unexpected(vms.error());
    std::vector<VM> out;
    for (const auto& v : *vms) out.push_back(convertVM(v));
    return out;
  }

  // Prunes leftovers, creates the snapshot at the level the policy asks for, retries once at crash
  // level under the fallback policy, and lists the disks. The caller gets either a snapshot with
  // its disks or an error.
  errs::Result<Snapshot> CreateSnapshot(const sync::Context& ctx, const VMID& vmID,
                                        const SnapshotConsistency& consistency) override {
    if (!consistency.IsValidPolicy()) {
      return std::unexpected(errs::New("invalid snapshot consistency", "consistency", consistency.String()));
    }
    auto level = requestedLevel(consistency);
    if (!level) return std::unexpected(level.error());

    auto pruneLog = logger_.With("tag", "hyperv_cleanup", "trigger", "pre_create");
    // Age is ignored here, so Kelvo-tagged snapshots of this VM go however recent they are. A VM
    // therefore cannot keep an earlier one across this call. A failed prune is only logged and
    // does not stop the backup.
    if (auto st = pruneVM(ctx, pruneLog, vmID, true, std::chrono::seconds(0)); !st) {
      pruneLog.Warn("Pre-create prune reported an error", st.error(), vmID);
    }

    // A snapshot made for a caller that gave up goes at once.
    auto create = [&](hyperv::ConsistencyLevel l) {
      return hv_->submit<hyperv::Snapshot>(
          ctx, [vmID, l](hyperv::services& s) { return hyperv::createRecoverySnapshot(s, vmID, l); },
          [](hyperv::services& s, const hyperv::Snapshot& made) { (void)hyperv::destroySnapshot(s, made); });
    };
    // Tracks the level really reached, which the result reports in place of the requested policy.
    SnapshotConsistency achieved(*level == hyperv::ConsistencyApplication ? common::backup::SnapshotConsistencyApplication
                                                                          : common::backup::SnapshotConsistencyCrash);
    auto snap = create(*level);
    // A caller that gave up gets no second snapshot made for nobody.
    if (!snap && consistency.String() == common::backup::SnapshotConsistencyFallback && !ctx.Done()) {
      logger_.Warn("Application-consistent agentless snapshot failed, falling back to crash-consistent", snap.error(),
                   vmID);
      // Replaces the first result, whose error then survives only in the warning above. If this
      // attempt fails too, the caller sees the second error.
      snap = create(hyperv::ConsistencyCrash);
      achieved = SnapshotConsistency(common::backup::SnapshotConsistencyCrash);
    }
    if (!snap) {
      return std::unexpected(
          errs::WrapMessage("creating recovery snapshot", snap.error(), vmID, "consistency", consistency.String()));
    }
    // Copied so that the request holds its own ID and does not refer to this frame.
    const VMSnapshotID snapID = snap->ID;
    auto disks = hv_->submit<std::vector<hyperv::VMDisk>>(
        ctx, [snapID](hyperv::services& s) { return hyperv::listSnapshotDisks(s, snapID); });
    // The caller will not learn the snapshot's ID, so it could not release it; that is done here.
    // The listing error is returned whether or not the release works.
    if (!disks) {
      hyperv::Snapshot only;
      only.ID = snapID;
      auto st = hv_->submitVoid(ctx, [only](hyperv::services& s) { return hyperv::destroySnapshot(s, only); });
      if (!st) {
        logger_.Warn("Unable to release agentless snapshot after disk enumeration failed", st.error(), vmID, snapID);
      }
      return std::unexpected(errs::WrapMessage("listing agentless snapshot disks", disks.error(), vmID, snapID));
    }
    Snapshot out;
    out.ID = snapID;
    out.VMID = vmID;
    for (const auto& d : *disks) out.Disks.push_back({d.DiskID, d.SizeBytes});
    out.Consistency = achieved;
    out.CreatedAt = snap->CreationTime;
    return out;
  }

  // Returns the listing without filtering by ownership, so snapshots not made by Kelvo can appear
  // in it.
  errs::Result<std::vector<Snapshot>> ListSnapshots(const sync::Context& ctx, const VMID& vmID) override {
    auto list = hv_->submit<std::vector<hyperv::Snapshot>>(
        ctx, [vmID](hyperv::services& s) { return hyperv::listSnapshots(s, vmID); });
    if (!list) return std::unexpected(list.error());
    std::vector<Snapshot> out;
    for (const auto& s : *list) {
      Snapshot o;
      o.ID = s.ID;
      o.VMID = s.VirtualSystemIdentifier;
      // The listing does not always know the level: then it is not claimed.
      if (s.ConsistencyLevel == hyperv::ConsistencyApplication) {
        o.Consistency = SnapshotConsistency(common::backup::SnapshotConsistencyApplication);
      } else if (s.ConsistencyLevel != hyperv::ConsistencyUnknown) {
        // A known level other than application is reported as crash-consistent; an unknown one
        // leaves the field at its default.
        o.Consistency = SnapshotConsistency(common::backup::SnapshotConsistencyCrash);
      }
      o.CreatedAt = s.CreationTime;
      out.push_back(std::move(o));
    }
    return out;
  }

  // Converts the snapshot to a reference point and returns a change-tracking ID for each disk. The
  // steps are ordered so that the previous baseline is pruned only once the new one is complete: a
  // failure before that leaves the old IDs usable.
  errs::Result<std::map<VMDiskID, VMDiskCBTID>> SealSnapshot(const sync::Context& ctx, const VMSnapshotID& snapshotID,
                                                             const std::map<VMDiskID, VMDiskCBTID>& previous) override {
    // Listed before the conversion, because the disks' instance IDs are needed to match the
    // answer. If the listing fails, nothing has been converted and nothing has to be undone.
    auto disks = hv_->submit<std::vector<hyperv::VMDisk>>(
        ctx, [snapshotID](hyperv::services& s) { return hyperv::listSnapshotDisks(s, snapshotID); });
    if (!disks) return std::unexpected(notFoundMapped("listing snapshot disks", disks.error(), snapshotID));
    hyperv::Snapshot only;
    only.ID = snapshotID;
    // A reference point whose IDs the device never receives is named by no
    // later seal, so nothing would ever prune it: one made for a caller
    // that gave up goes at once.
    auto rp = hv_->submit<hyperv::ReferencePoint>(
        ctx, [only](hyperv::services& s) { return hyperv::convertToReferencePoint(s, only); },
        [](hyperv::services& s, const hyperv::ReferencePoint& made) { (void)hyperv::destroyReferencePoint(s, made); });
    if (!rp) return std::unexpected(notFoundMapped("converting snapshot to reference point", rp.error(), snapshotID));
    // Destroys the new reference point when its IDs will not reach the device. The request is
    // queued even if the caller has gone; in that case its error is not logged.
    auto drop = [&] {
      const hyperv::ReferencePoint made = *rp;
      auto st = hv_->submitVoid(ctx, [made](hyperv::services& s) { return hyperv::destroyReferencePoint(s, made); });
      if (!st && !ctx.Done()) {
        logger_.Warn("Unable to destroy reference point after sealing failed", st.error(), snapshotID,
                     "reference_point_id", made.ID);
      }
    };

    std::map<VMDiskID, VMDiskCBTID> out;
    for (const auto& d : *disks) {
      std::optional<VMDiskCBTID> found;
      // The part before the first backslash is left out of the comparison, so a disk listed as
      // "S\0\D" matches a reference point entry "R\0\D" through the slot "0\D".
      if (auto slot = diskSlot(d.InstanceID)) {
        for (size_t i = 0; i < rp->VirtualDiskIdentifiers.size(); ++i) {
          if (diskSlot(rp->VirtualDiskIdentifiers[i]) != slot) continue;
          // The two lists run in parallel: the ID at index i belongs to the disk at index i. If
          // the ID list is shorter, the disk counts as not found.
          if (i < rp->ResilientChangeTrackingIdentifiers.size()) found = rp->ResilientChangeTrackingIdentifiers[i];
          break;
        }
      }
      // One disk without an ID fails the whole seal, as a partial map would leave that disk
      // without a base.
      if (!found) {
        // The device never learns this reference point's IDs, so no later
        // seal would name them and prune it: it goes now.
        drop();
        return std::unexpected(errs::New("reference point missing snapshot disk", snapshotID, d.DiskID));
      }
      out[d.DiskID] = *found;
    }
    // Runs only after all disks have been matched. Its failures are logged and do not fail the
    // seal; an old reference point left behind does not affect the new IDs.
    pruneSuperseded(ctx, rp->VirtualSystemIdentifier, rp->ID, previous);
    // Likewise when the caller gave up while the conversion's answer was on
    // its way: the answer reaches nobody. The previous baseline stays (a
    // pruning without its caller stops before its next request), and the
    // device goes on from it.
    if (ctx.Done()) {
      drop();
      return std::unexpected(ctx.Err());
    }
    return out;
  }

  // The caller names the snapshot, so ownership and age, which pruneVM checks, play no part here.
  errs::Status ReleaseSnapshot(const sync::Context& ctx, const VMSnapshotID& snapshotID) override {
    hyperv::Snapshot only;
    only.ID = snapshotID;
    auto st = hv_->submitVoid(ctx, [only](hyperv::services& s) { return hyperv::destroySnapshot(s, only); });
    if (!st) return std::unexpected(errs::WrapMessage("destroying snapshot", st.error(), snapshotID));
    return {};
  }

  // Reads the configuration from the snapshot, not from the VM, so it belongs to the same point in
  // time as the disks.
  errs::Result<std::vector<ConfigFile>> VMConfig(const sync::Context& ctx, const VMSnapshotID& snapshotID) override {
    auto files = hv_->submit<std::vector<ConfigFile>>(
        ctx, [snapshotID](hyperv::services& s) { return hyperv::snapshotConfig(s, snapshotID); });
    if (!files) return std::unexpected(notFoundMapped("reading frozen vm config", files.error(), snapshotID));
    return *files;
  }

  // Prunes old Kelvo snapshots of the given VMs, or of all listed VMs if the list is empty. The
  // result names the VMs whose pruning failed; one failure does not stop the others. A cancelled
  // context ends the loop with an error and without that list.
  errs::Result<std::vector<VMID>> CleanupSnapshots(const sync::Context& ctx, std::vector<VMID> vmIDs) override {
    auto log = logger_.With("tag", "hyperv_cleanup", "trigger", "startup");
    if (vmIDs.empty()) {
      auto vms = hv_->submit<std::vector<hyperv::VM>>(ctx, [](hyperv::services& s) { return hyperv::listVMs(s); });
      if (!vms) {
        log.Warn("Unable to list VMs for hyperv snapshot cleanup", vms.error(), "outcome", "list_failed");
        return std::unexpected(vms.error());
      }
      for (const auto& v : *vms) vmIDs.push_back(v.ID);
    }
    std::vector<VMID> failed;
    for (const auto& id : vmIDs) {
      if (ctx.Done()) return std::unexpected(ctx.Err());
      // Unlike the prune before a create, this one respects the grace period, so a snapshot that a
      // running backup may still be using is kept while it is young.
      if (auto st = pruneVM(ctx, log, id, false, hyperv::KelvoGracePeriod); !st) failed.push_back(id);
    }
    return failed;
  }

  // Closes the shared Hyper-V service, which the default disk opener made in NewService uses too.
  errs::Status Close() override { return hv_->Close(); }

 private:
  // Destroys the Kelvo-tagged snapshots of one VM that are old enough, or all tagged ones with
  // ignoreAge. It goes on after a failed destroy and returns the last such error, so an error does
  // not mean that nothing was removed.
  errs::Status pruneVM(const sync::Context& ctx, const slog::Logger& log, const VMID& vmID, bool ignoreAge,
                       std::chrono::seconds minAge) {
    auto list = hv_->submit<std::vector<hyperv::Snapshot>>(
        ctx, [vmID](hyperv::services& s) { return hyperv::listSnapshots(s, vmID); });
    if (!list) {
      log.Warn("Unable to list hyperv recovery snapshots for cleanup", list.error(), vmID);
      return std::unexpected(list.error());
    }
    // Taken once, so that all snapshots of the pass are measured against the same moment.
    const errs::TimePoint now = clock_.Now();
    errs::Err last;
    for (const auto& s : *list) {
      auto owner = hyperv::Ownership(s);
      // Both conditions must hold: the tag, and an age of at least minAge unless age is ignored.
      // With a minAge of 3600 seconds, a snapshot 3599 seconds old stays and one 3600 seconds old
      // goes. One without a creation time has no known age and stays, unless ignoreAge is set.
      bool del = owner == hyperv::SnapshotOwnershipKelvoTagged &&
                 (ignoreAge || (s.CreationTime != errs::TimePoint{} && now - s.CreationTime >= minAge));
      if (!del) {
        // Snapshots of others are reported but left alone. A tagged one that is still too young is
        // skipped without a line in the log.
        if (owner == hyperv::SnapshotOwnershipForeign) {
          log.Warn("Observed non-Kelvo hyperv recovery snapshot", vmID, s.ID, "element_name", s.ElementName);
        } else if (owner == hyperv::SnapshotOwnershipUnclassifiable) {
          log.Warn("Unable to classify hyperv recovery snapshot notes", vmID, s.ID, "element_name", s.ElementName);
        }
        continue;
      }
      hyperv::Snapshot only;
      only.ID = s.ID;
      auto age = std::chrono::duration_cast<std::chrono::seconds>(now - s.CreationTime);
      auto st = hv_->submitVoid(ctx, [only](hyperv::services& sv) { return hyperv::destroySnapshot(sv, only); });
      if (st) {
        log.Info("Destroyed hyperv recovery snapshot during cleanup", vmID, s.ID, "snapshot_age", age);
      } else {
        log.Warn("Unable to destroy hyperv recovery snapshot during cleanup", st.error(), vmID, s.ID, "snapshot_age",
                 age);
        // Each failure has been logged above, so keeping only the last one loses no detail.
        last = st.error();
      }
    }
    if (last) return std::unexpected(last);
    return {};
  }

  // Destroys the reference points that hold one of the previous IDs. It returns nothing, because
  // its failures must not undo a seal that has succeeded.
  void pruneSuperseded(const sync::Context& ctx, const VMID& vmID, const std::string& keep,
                       const std::map<VMDiskID, VMDiskCBTID>& previous) {
    // A first backup has no earlier baseline, so the host is not even asked for a listing.
    if (previous.empty()) return;
    std::set<std::string> superseded;
    for (const auto& [disk, id] : previous) superseded.insert(id.Str());
    auto rps = hv_->submit<std::vector<hyperv::ReferencePoint>>(
        ctx, [vmID](hyperv::services& s) { return hyperv::listReferencePoints(s, vmID); });
    if (!rps) {
      logger_.Warn("Unable to list reference points to prune superseded baseline", rps.error(), vmID);
      return;
    }
    for (const auto& rp : *rps) {
      // The reference point just made is spared by its ID, whatever change-tracking IDs it holds.
      if (rp.ID == keep) continue;
      // One shared ID is enough. With previous IDs a and b, a reference point holding a and c is
      // destroyed as a whole, while one holding only c stays, since this seal does not replace it.
      bool holds = std::any_of(rp.ResilientChangeTrackingIdentifiers.begin(), rp.ResilientChangeTrackingIdentifiers.end(),
                               [&](const VMDiskCBTID& id) { return superseded.contains(id.Str()); });
      if (!holds) continue;
      // A request is queued whatever the caller's context: once the caller
      // has gone, no baseline it would still go on from is destroyed.
      if (ctx.Done()) return;
      auto st = hv_->submitVoid(ctx, [rp](hyperv::services& s) { return hyperv::destroyReferencePoint(s, rp); });
      if (!st) {
        logger_.Warn("Unable to prune superseded reference point", st.error(), vmID, "reference_point_id", rp.ID);
      }
    }
  }

  // The context loggers of the cleanup paths are derived from this one.
  slog::Logger logger_;
  std::shared_ptr<hyperv::Service> hv_;
  // Only a reference, so a clock passed in through the options must outlive the service.
  common::util::TimeProvider& clock_;
};

}  // namespace

// Builds the service and, if a transfer service is given, registers the sender for agentless
// transfers with it. With null transfers the service still manages snapshots, but no sender is
// registered.
std::shared_ptr<Service> NewService(const common::slog::Logger& logger, std::shared_ptr<hyperv::Service> hv,
                                    common::transfer::Service* transfers, ServiceOptions opts) {
  // hv is copied, not moved, because the default opener below needs the same Hyper-V service.
  auto svc = std::make_shared<hypervAgentlessService>(logger, hv, opts.clock ? *opts.clock : common::util::SystemTime());
  if (transfers) {
    auto opener = opts.opener ? opts.opener : NewHypervDiskOpener(hv);
    auto sender = std::make_shared<TransferSender>(logger, opener, transfers);
    // The registered factory shares ownership of the sender, so the local pointer may go out of
    // scope here.
    RegisterTransferSender(sender, *transfers);
  }
  return svc;
}

}  // namespace kelvo::agent::agentless
