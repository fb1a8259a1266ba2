// The agent's recovery snapshots: the tag by which it knows its own, and
// the metadata text that puts the tag on a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/windows/hyperv/service.h"

namespace kelvo::agent::platform::windows::hyperv {

// The element name of a tagged snapshot: this prefix, then Hyper-V's name.
inline constexpr std::string_view kelvoSnapshotPrefix = "kelvo-backup: ";
// The one note of a tagged snapshot.
inline constexpr std::string_view kelvoSnapshotNote = "kelvo-backup";

// "unclassifiable" when the notes could not be read; "kelvo_tagged" with the
// prefix (case kept) and a note equal to the tag; else "foreign".
SnapshotOwnership Ownership(const Snapshot& s);

// XML character data: & < > as named references, quotes, tab, line feed
// and carriage return as numeric ones; invalid UTF-8 and characters XML
// does not allow become U+FFFD. Never fails: the names come from the
// machines' operators, and unescaped text must never reach a method.
std::string xmlEscape(std::string_view s);

// The embedded Msvm_VirtualSystemSettingData that "ModifySystemSettings"
// takes: the instance ID, the element name and the one note, each escaped.
std::string snapshotMetadataXML(std::string_view instanceID, std::string_view elementName, std::string_view note);

inline constexpr std::string_view snapshotTypeRecoveryName = "Microsoft:Hyper-V:Snapshot:Recovery";
inline constexpr std::uint16_t snapshotTypeRecovery = 32768;
// The immediate answer of "ConvertToReferencePoint" that is worth one retry.
inline constexpr std::uint32_t convertRetryReturn = 32768;
inline constexpr std::chrono::seconds convertRetryDelay{2};

// The embedded Msvm_VirtualSystemSnapshotSettingData that "CreateSnapshot"
// takes: consistency level "2" only for crash consistency, "1" otherwise.
std::string snapshotSettingsFor(ConsistencyLevel level);

// The operations below run on the service's worker over its connection.

// A recovery snapshot of the machine, tagged as the agent's own. Once made,
// a snapshot that cannot be read back or tagged is deleted again. A machine
// that does not exist gives ErrNotFound unwrapped.
errs::Result<Snapshot> createRecoverySnapshot(services& s, const VMID& vmID, ConsistencyLevel level);
// Writes the element name and the single note of a settings object.
errs::Status setSnapshotMetadata(services& s, std::string_view instanceID, std::string_view elementName,
                                 std::string_view note);
// The settings object with that instance ID, whatever its type, or ErrNotFound.
errs::Result<Snapshot> fetchSnapshot(services& s, std::string_view instanceID);
// The instance ID of the first object of the class that the job affected
// and that passes the test.
errs::Result<std::string> affectedInstanceID(services& s, std::string_view jobPath, std::string_view resultClass,
                                             const std::function<bool(const DispRef&)>& accept);
// Turns the recovery snapshot into a reference point. An immediate 32768
// is retried once, after 2 s on the connection's clock (the worker waits).
errs::Result<ReferencePoint> convertToReferencePoint(services& s, const Snapshot& snap);
errs::Result<ReferencePoint> fetchReferencePoint(services& s, std::string_view instanceID);
errs::Result<ReferencePoint> projectReferencePoint(const DispRef& obj);
errs::Result<std::vector<ReferencePoint>> listReferencePoints(services& s, const VMID& vmID);
// The machine's recovery snapshots, oldest first; unreadable notes leave
// Notes absent (the snapshot is "unclassifiable"), other types are left out.
errs::Result<std::vector<Snapshot>> listSnapshots(services& s, const VMID& vmID);
// Delete by ID only; nothing to delete (an unknown ID, or one naming a
// snapshot of another type) is success.
errs::Status destroySnapshot(services& s, const Snapshot& snap);
errs::Status destroyReferencePoint(services& s, const ReferencePoint& rp);
// The snapshot's disks: Path its own file, DiskID the base disk's ID.
errs::Result<std::vector<VMDisk>> listSnapshotDisks(services& s, const VMSnapshotID& snapshotID);
// The snapshot's configuration file as "vm_config.vmcx", and its guest
// state file as "vm_config.vmgs" when there is one; ErrNotFound for an
// unknown snapshot.
errs::Result<std::vector<common::agentless::ConfigFile>> snapshotConfig(services& s, const VMSnapshotID& snapshotID);

}  // namespace kelvo::agent::platform::windows::hyperv
