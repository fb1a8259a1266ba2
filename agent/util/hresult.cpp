/*
 * Turns numeric result codes into names, messages and log fields, and searches a chain of wrapped
 * errors for a given code. A fixed table holds the entries, and an index built from it on first
 * use maps a code to its entry. The text and field methods reach that index through one lookup
 * helper, which answers null for a code the table lacks, and each of them then falls back to a
 * form that shows the number. Table and index live until the process ends, so pointers and string
 * views into them stay valid and no set-up call is needed.
 */
#include "agent/util/hresult.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <unordered_map>

namespace kelvo::agent::util {

namespace errs = common::errs;

namespace {

// Two codes share one text: VSS reports either for the same kind of damage.
constexpr std::string_view kXMLDocumentMessage =
    "The XML document given to or returned by VSS is not valid: it is either corrupt or does not match its "
    "schema.";

// Codes are the published values of their names; the three LSA_E_ names are
// this program's names for Win32 errors in HRESULT form.
//
// Made on first use rather than as a namespace-scope object, so that code
// running in another file's static initialiser already finds it, and never
// destroyed, so that a thread still logging while the process exits does too.
using Table = std::array<HRESULTInfo, 72>;
// The array size is part of the type, so it must change together with the list. A 73rd entry would
// not compile, while a missing one would leave a default entry at the end, with code 0 and an
// empty name.
const Table& catalogue() {
  // The order of the entries is visible to callers through Catalogue(), and the tests compare it
  // position by position. A new entry therefore needs the same place in the expected list there.
  // Lookups by code do not depend on the order.
  static const Table* const table = new Table{{
    {0x00000000u, "S_OK", ""},
    {0x00000001u, "S_FALSE", ""},
    {0x80070005u, "E_ACCESSDENIED", ""},
    {0x8007000Eu, "E_OUTOFMEMORY", ""},
    {0x80070057u, "E_INVALIDARG", ""},
    {0x80070006u, "LSA_E_INVALID_HANDLE", "The handle is invalid."},
    {0x80070002u, "LSA_E_OBJECT_NAME_NOT_FOUND", "The object name was not found."},
    {0x800705AAu, "LSA_E_INSUFFICIENT_RESOURCES",
     "The system does not have enough resources to complete the operation."},
    {0x00042309u, "VSS_S_ASYNC_PENDING", "The asynchronous operation is pending."},
    {0x0004230Au, "VSS_S_ASYNC_FINISHED", "The asynchronous operation has completed."},
    {0x0004230Bu, "VSS_S_ASYNC_CANCELLED", "The asynchronous operation has been cancelled."},
    {0x80042301u, "VSS_E_BAD_STATE",
     "A function call was made when the object was in an incorrect state. This indicates that Microsoft's VSS "
     "framework and/or perhaps some of the VSS writers are in a bad state."},
    {0x80042302u, "VSS_E_UNEXPECTED", "A volume shadow copy service (VSS) component encountered an unexpected error."},
    {0x80042303u, "VSS_E_PROVIDER_ALREADY_REGISTERED", "The shadow copy provider is already registered."},
    {0x80042304u, "VSS_E_PROVIDER_NOT_REGISTERED", "The shadow copy provider named in the call is not registered."},
    {0x80042306u, "VSS_E_PROVIDER_VETO",
     "The shadow copy provider had an error. The provider was unable to perform the request at this time. This can "
     "be a transient problem. It is recommended to wait ten minutes and try again, up to three times."},
    {0x80042307u, "VSS_E_PROVIDER_IN_USE", "The shadow copy provider is in use and cannot be unregistered now."},
    {0x80042308u, "VSS_E_OBJECT_NOT_FOUND",
     "The specified object was not found. This error means that Microsoft VSS failed to take a snapshot of your file "
     "systems and that the backup job will be unable to backup any files that are opened exclusively by other "
     "applications. The most common cause of this error is that VSS has been disabled on one or more of the volumes "
     "that are part of the backup."},
    {0x8004230Cu, "VSS_E_VOLUME_NOT_SUPPORTED", "Shadow copies are not supported on the specified volume."},
    {0x8004230Eu, "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER",
     "The specified shadow copy provider does not support shadow copies of the volume."},
    {0x8004230Du, "VSS_E_OBJECT_ALREADY_EXISTS", "The object to be created already exists."},
    {0x8004230Fu, "VSS_E_UNEXPECTED_PROVIDER_ERROR",
     "The shadow copy provider returned an unexpected error. The provider may log further details in the event log."},
    {0x80042310u, "VSS_E_CORRUPT_XML_DOCUMENT", kXMLDocumentMessage},
    {0x80042311u, "VSS_E_INVALID_XML_DOCUMENT", kXMLDocumentMessage},
    {0x80042312u, "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED",
     "The shadow copy set already holds the largest number of volumes allowed. No further volume can be added."},
    {0x80042313u, "VSS_E_FLUSH_WRITES_TIMEOUT",
     "The shadow copy provider timed out while flushing data to the volume being shadow copied. This is probably due "
     "to excessive activity on the volume. Try again later when the volume is not being used so heavily."},
    {0x80042314u, "VSS_E_HOLD_WRITES_TIMEOUT",
     "The shadow copy provider timed out while holding writes to the volume being shadow copied. This is probably "
     "due to excessive activity on the volume by an application or a system service. Try again later when activity "
     "on the volume is reduced."},
    {0x80042315u, "VSS_E_UNEXPECTED_WRITER_ERROR",
     "A VSS writer returned an unexpected error. The writer's own status tells more."},
    {0x80042316u, "VSS_E_SNAPSHOT_SET_IN_PROGRESS",
     "Another shadow copy creation is already in progress. Wait a few moments and try again."},
    {0x80042317u, "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED",
     "The specified volume has already reached its maximum number of shadow copies. The volume has been added to the "
     "maximum number of shadow copy sets. The specified volume was not added to the shadow copy set. Other possible "
     "reasons: There is not enough free disk space on the drive where the locked file is located. Delete temporary "
     "files, empty recycle bin, etc. Fow WinXP, VSS has the limitation that only one shadow volume can be created per "
     "drive at a time. There could be another software that is already using the shadow volume for the drive. "
     "Restart your computer and try again."},
    {0x80042318u, "VSS_E_WRITER_INFRASTRUCTURE",
     "The VSS writer infrastructure is not working properly. Check that the event system and the VSS service are "
     "running."},
    {0x80042319u, "VSS_E_WRITER_NOT_RESPONDING",
     "A writer did not respond to a GatherWriterStatus call. The writer might have terminated, or it might be "
     "stuck."},
    {0x8004231Au, "VSS_E_WRITER_ALREADY_SUBSCRIBED", "The writer has already subscribed to VSS events."},
    {0x8004231Bu, "VSS_E_UNSUPPORTED_CONTEXT", "The shadow copy provider does not support the requested context."},
    {0x8004231Du, "VSS_E_VOLUME_IN_USE",
     "The volume is in use by another shadow copy operation and cannot be used for this one."},
    {0x8004231Eu, "VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED",
     "The largest number of shadow copy storage associations has been reached."},
    {0x8004231Fu, "VSS_E_INSUFFICIENT_STORAGE",
     "Insufficient storage available to create either the shadow copy storage file or other shadow copy data."},
    {0x80042320u, "VSS_E_NO_SNAPSHOTS_IMPORTED", "None of the shadow copies in the set could be imported."},
    {0x80042321u, "VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED", "Some of the shadow copies in the set could not be imported."},
    {0x80042322u, "VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED",
     "The largest number of remote machines for this operation has been reached."},
    {0x80042323u, "VSS_E_REMOTE_SERVER_UNAVAILABLE", "The remote server is unavailable."},
    {0x80042324u, "VSS_E_REMOTE_SERVER_UNSUPPORTED",
     "The remote server is running a version of VSS that does not support remote shadow copies."},
    {0x80042325u, "VSS_E_REVERT_IN_PROGRESS", "A revert to a shadow copy is in progress on the volume."},
    {0x80042326u, "VSS_E_REVERT_VOLUME_LOST", "The volume was lost while it was being reverted to a shadow copy."},
    {0x80042327u, "VSS_E_REBOOT_REQUIRED", "The machine must be restarted before the operation can finish."},
    {0x80042328u, "VSS_E_TRANSACTION_FREEZE_TIMEOUT",
     "A timeout occurred while freezing a transaction manager for the shadow copy."},
    {0x80042329u, "VSS_E_TRANSACTION_THAW_TIMEOUT",
     "A timeout occurred while thawing a transaction manager after the shadow copy."},
    {0x8004232Du, "VSS_E_VOLUME_NOT_LOCAL", "The volume is not a local volume of this machine."},
    {0x8004232Eu, "VSS_E_CLUSTER_TIMEOUT", "A timeout occurred while preparing a cluster shared volume for backup."},
    {0x800423F0u, "VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT",
     "The shadow copy contains only part of the volumes that a writer needs for a consistent backup of its "
     "component."},
    {0x800423F1u, "VSS_E_WRITERERROR_OUTOFRESOURCES", "A writer ran out of memory or other system resources."},
    {0x800423F2u, "VSS_E_WRITERERROR_TIMEOUT",
     "A writer timed out between the freeze and the thaw of the shadow copy. Activity on the machine may be too high."},
    {0x800423F3u, "VSS_E_WRITERERROR_RETRYABLE",
     "The writer experienced a transient error. If the backup process is retried, the error might not reoccur."},
    {0x800423F4u, "VSS_E_WRITERERROR_NONRETRYABLE",
     "The writer experienced a non-transient error. If the backup process is retried, the error is likely to "
     "reoccur."},
    {0x800423F5u, "VSS_E_WRITERERROR_RECOVERY_FAILED",
     "A writer failed to recover the shadow copy volume after it was made."},
    {0x800423F6u, "VSS_E_BREAK_REVERT_ID_FAILED",
     "The revert identifier of the shadow copy could not be changed while breaking the shadow copy set."},
    {0x800423F7u, "VSS_E_LEGACY_PROVIDER", "The operation is not supported by a legacy shadow copy provider."},
    {0x800423F8u, "VSS_E_MISSING_DISK", "A disk that the restore needs is missing."},
    {0x800423F9u, "VSS_E_MISSING_HIDDEN_VOLUME", "A hidden volume that the restore needs is missing."},
    {0x800423FAu, "VSS_E_MISSING_VOLUME", "A volume that the restore needs is missing."},
    {0x800423FBu, "VSS_E_AUTORECOVERY_FAILED", "The automatic recovery of the shadow copy failed."},
    {0x800423FCu, "VSS_E_DYNAMIC_DISK_ERROR", "An error occurred while handling a dynamic disk."},
    {0x800423FDu, "VSS_E_NONTRANSPORTABLE_BCD",
     "The boot configuration data cannot be moved to another machine with the backup."},
    {0x800423FEu, "VSS_E_CANNOT_REVERT_DISKID", "The disk identifier could not be reverted."},
    {0x800423FFu, "VSS_E_RESYNC_IN_PROGRESS", "A resynchronisation of the volume is already in progress."},
    {0x80042400u, "VSS_E_CLUSTER_ERROR", "The cluster service reported an error during the shadow copy operation."},
    {0x8004232Au, "VSS_E_UNSELECTED_VOLUME", "The volume was not selected for the operation."},
    {0x8004232Bu, "VSS_E_SNAPSHOT_NOT_IN_SET", "The shadow copy is not part of the shadow copy set."},
    {0x8004232Cu, "VSS_E_NESTED_VOLUME_LIMIT",
     "The volume is nested too deeply to take part in a shadow copy set."},
    {0x8004232Fu, "VSS_E_NOT_SUPPORTED", "The requested operation is not supported."},
    {0x80042336u, "VSS_E_WRITERERROR_PARTIAL_FAILURE",
     "A writer reported a failure for some of its components. The others may be backed up."},
    {0x80042409u, "VSS_E_WRITER_STATUS_NOT_AVAILABLE",
     "Writer status is not available for one or more writers. A writer might have reached the limit to the number of "
     "available backup-restore session states."},
  }};
  return *table;
}

// Filled on first use (thread-safe static initialisation) and only read
// afterwards, so any thread may look codes up.
const std::unordered_map<HRESULT::Code, const HRESULTInfo*>& hresultToInfo() {
  // The lambda runs once, inside the initialiser of the static. A second thread that arrives while
  // the map is being filled waits for it to finish, so no caller sees a half-built index. Later
  // calls only read the pointer.
  static const auto* const byCode = [] {
    auto* m = new std::unordered_map<HRESULT::Code, const HRESULTInfo*>;
    // Calling catalogue() here makes sure the table exists before the index refers to it. The map
    // stores addresses of table entries, not copies, so the table must never move or be freed.
    // Should two entries carry the same code, emplace keeps the first and silently ignores the
    // second, and a lookup would then give the first one's name for both.
    for (const HRESULTInfo& info : catalogue()) m->emplace(info.ErrorCode.value(), &info);
    return m;
  }();
  return *byCode;
}

// The match is on the whole word, with no masking or nearest value. On a 64-bit build,
// 0xFFFFFFFF80042316 would miss the entry for 0x80042316, which is why the constructor
// zero-extends signed 32-bit codes before they get here. The pointer returned refers to the shared
// table entry and needs no release; null means the code has no entry, and callers must test for
// it.
const HRESULTInfo* find(HRESULT::Code code) {
  const auto& m = hresultToInfo();
  auto it = m.find(code);
  return it == m.end() ? nullptr : it->second;
}

// Eight digits is a minimum, padded with zeros: 223 gives 0x000000DF. A value wider than 32 bits
// prints in full rather than being cut. The prefix is literal text, so its x stays lower case
// while the digits are upper case.
std::string hexCode(HRESULT::Code code) { return fmt::format("0x{:08X}", code); }

}  // namespace

// Returns a copy of the entry, but its two texts are views of string literals, so the copy is
// cheap and outlives both this object and the call.
std::pair<HRESULTInfo, bool> HRESULT::Info() const {
  if (const HRESULTInfo* info = find(code_)) return {*info, true};
  // The default entry has code 0, the same value as S_OK. A caller must look at the flag, not at
  // ErrorCode, to tell a missing entry from success.
  return {HRESULTInfo{}, false};
}

// One lookup chooses between three forms. 0x80070006 gives "LSA_E_INVALID_HANDLE - The handle is
// invalid.", 0x80070005 has no message and gives "E_ACCESSDENIED", and 223 has no entry and gives
// "UNKNOWN error with code: 223". Error() and Text() return this same string, so a change of
// wording here also shows in the messages of errors that wrap a code.
std::string HRESULT::String() const {
  const HRESULTInfo* info = find(code_);
  if (!info) return fmt::format("UNKNOWN error with code: {}", code_);
  // Without this case a code that has no message would end in a dangling separator, as in "S_OK -
  // ".
  if (info->ErrorMessage.empty()) return std::string(info->ErrorCodeString);
  return fmt::format("{} - {}", info->ErrorCodeString, info->ErrorMessage);
}

// Unlike String, this falls back to hexadecimal, not decimal: 0x80004005 gives "0x80004005" here
// but "UNKNOWN error with code: 2147500037" there.
std::string HRESULT::CodeString() const {
  if (const HRESULTInfo* info = find(code_)) return std::string(info->ErrorCodeString);
  return hexCode(code_);
}

// The three keys are present whether or not the code has an entry. For one without, the first and
// third values are equal: 223 yields "0x000000DF", "UNKNOWN error with code: 223" and
// "0x000000DF".
errs::FieldMap HRESULT::Fields() const {
  return {{"hresult_code", hexCode(code_)}, {"hresult_error", String()}, {"hresult_error_code", CodeString()}};
}

// The shared object is a copy, so calling this on a temporary such as HRESULT(223) is fine. The
// result is non-null even for code 0, so a caller has to test for success before turning a code
// into an error.
errs::Err HRESULT::ToErr() const { return std::make_shared<HRESULT>(*this); }

// The span looks straight into the table without copying, and stays usable for as long as the
// process runs.
std::span<const HRESULTInfo> Catalogue() { return catalogue(); }

// The walk starts at err itself and follows Unwrap until it reaches null. A null err therefore
// gives false at once, and asking for code 0 is true only when the chain really holds an HRESULT
// of 0, not when it holds none.
bool HasHRESULT(const errs::Err& err, HRESULT code) {
  for (errs::Err e = err; e; e = e->Unwrap()) {
    // The cast gives null for a link of another type, and the comparison is then skipped. An
    // HRESULT with a different code does not end the search, so a deeper one can still match.
    // Equality covers the whole word: asking for 5 does not match 0x80070005, although its low 16
    // bits are 5.
    if (auto* hr = dynamic_cast<const HRESULT*>(e.get()); hr && *hr == code) return true;
  }
  return false;
}

}  // namespace kelvo::agent::util
