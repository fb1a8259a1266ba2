/*
 * Creates, tags, lists, converts and removes Hyper-V recovery snapshots and reference points
 * through WMI, and reads a snapshot's disks and configuration files. Creation compares the
 * machine's snapshots before and after the job to find the new one, then writes a name prefix and
 * a note on it, and Ownership later recognises a snapshot by those two marks. Convert and destroy
 * turn an instance ID into an object path first and treat an empty path as an object that is gone.
 * Text from outside goes through escapeWQL into queries and through xmlEscape into the embedded
 * instance XML.
 */
#include "agent/platform/windows/hyperv/snapshot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "agent/platform/windows/hyperv/inventory.h"
#include "common/os/os.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

// U+FFFD in UTF-8, written in place of whatever XML cannot carry.
constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Char ::= #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
bool xmlAllowed(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point at s[i] and its length; length 0 for invalid UTF-8
// (overlong forms, surrogates and truncated sequences included).
std::pair<std::uint32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length. C0 and C1 could only begin overlong forms, F5 and above would
  // pass U+10FFFF, and 80 to BF are continuation bytes, so all of these get 0.
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // Keeps the lead byte's payload bits, and each continuation byte then adds six. For E2 82 AC, n
  // is 3 and the mask 0x0F, so c goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  std::uint32_t c = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (cb & 0x3F);
  }
  // Smallest code point for each length, indexed by n. E0 80 80 decodes to 0, which is below
  // 0x800, and is refused as overlong.
  static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, n};
}

}  // namespace

// Needs both the name prefix and the exact note before it calls a snapshot tagged; one without the
// other is foreign. Notes that could not be read prove neither, so they get an answer of their
// own.
SnapshotOwnership Ownership(const Snapshot& s) {
  if (!s.Notes) return SnapshotOwnershipUnclassifiable;
  bool noted = std::find(s.Notes->begin(), s.Notes->end(), kelvoSnapshotNote) != s.Notes->end();
  if (s.ElementName.starts_with(kelvoSnapshotPrefix) && noted) return SnapshotOwnershipKelvoTagged;
  return SnapshotOwnershipForeign;
}

// Makes any byte string fit for an XML text value: markup characters become references, and
// invalid UTF-8 and characters XML forbids become the replacement character. The result can be up
// to five times as long as the input, so the reserve is only a starting size.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decodeUTF8(s, i);
    if (n == 0) {  // one bad byte at a time, as decoders resynchronise
      out += replacementChar;
      ++i;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Tab, line feed and carriage return are legal as they stand, but a parser may normalise
      // them (a raw carriage return becomes a line feed); as references they arrive unchanged.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // Valid UTF-8 is not enough here: U+0001 decodes well yet has no place in XML 1.0.
        if (xmlAllowed(c)) {
          out.append(s.substr(i, n));
        } else {
          out += replacementChar;
        }
    }
    i += n;
  }
  return out;
}

// Builds the embedded instance for ModifySystemSettings. InstanceID picks the settings object to
// change, ElementName and Notes are the new values, and Notes is an array of exactly one entry.
// All three values are escaped, so a machine name such as A<B cannot break the markup.
std::string snapshotMetadataXML(std::string_view instanceID, std::string_view elementName, std::string_view note) {
  return fmt::format(
      "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\"><PROPERTY NAME=\"InstanceID\" "
      "TYPE=\"string\"><VALUE>{}</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" "
      "TYPE=\"string\"><VALUE>{}</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"Notes\" "
      "TYPE=\"string\"><VALUE.ARRAY><VALUE>{}</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>",
      xmlEscape(instanceID), xmlEscape(elementName), xmlEscape(note));
}


// Only ConsistencyCrash is sent as 2; every other level, ConsistencyUnknown included, is sent as
// 1. The inserted values are fixed text, so nothing needs escaping.
std::string snapshotSettingsFor(ConsistencyLevel level) {
  return std::string(
             "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSnapshotSettingData\"><PROPERTY NAME=\"ConsistencyLevel\" "
             "TYPE=\"uint8\"><VALUE>") +
         (level == ConsistencyCrash ? "2" : "1") +
         "</VALUE></PROPERTY><PROPERTY NAME=\"GuestBackupType\" TYPE=\"uint8\"><VALUE>1</VALUE></PROPERTY>"
         "<PROPERTY NAME=\"IgnoreNonSnapshottableDisks\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></PROPERTY></INSTANCE>";
}

namespace {

// The properties a listing and a single read share; Notes absent when they
// cannot be read.
Snapshot snapshotFromObject(const DispRef& o, errs::Err* notesFailure = nullptr) {
  // Properties that cannot be read become empty values instead of failing the snapshot; only Notes
  // keeps the difference. ConsistencyLevel is not read here and stays ConsistencyUnknown, and
  // createRecoverySnapshot fills it in itself.
  Snapshot snap;
  snap.ID = VMSnapshotID(strProp(o, "InstanceID").value_or(""));
  snap.VirtualSystemIdentifier = normalizeVMID(VMID(strProp(o, "VirtualSystemIdentifier").value_or("")));
  snap.ElementName = strProp(o, "ElementName").value_or("");
  snap.VirtualSystemType = strProp(o, "VirtualSystemType").value_or("");
  snap.CreationTime = cimTimeProp(o, "CreationTime").value_or(errs::TimePoint{});
  if (auto notes = strSliceProp(o, "Notes")) {
    snap.Notes = std::move(*notes);
  } else if (notesFailure) {
    *notesFailure = notes.error();
  }
  return snap;
}

// Builds the query for objects tied to one machine. The doubled braces are fmt's way of writing
// the single braces that WQL wants around the source object's path.
std::string vmAssociators(const VMID& vmID, std::string_view where) {
  return fmt::format("ASSOCIATORS OF {{Msvm_ComputerSystem.CreationClassName='Msvm_ComputerSystem',Name='{}'}} WHERE {}",
                     escapeWQL(vmID.Str()), where);
}

}  // namespace

// A query that succeeds without an object is ErrNotFound, apart from a query that failed.
// Unreadable notes raise no error here: the caller sees Notes without a value.
errs::Result<Snapshot> fetchSnapshot(services& s, std::string_view instanceID) {
  auto obj = findObject(
      s, fmt::format("SELECT * FROM Msvm_VirtualSystemSettingData WHERE InstanceID = '{}'", escapeWQL(instanceID)));
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return std::unexpected(ErrNotFound());
  return snapshotFromObject(*obj);
}

errs::Status setSnapshotMetadata(services& s, std::string_view instanceID, std::string_view elementName,
                                 std::string_view note) {
  auto mgmt = singletonDisp(s, "Msvm_VirtualSystemManagementService");
  if (!mgmt) return std::unexpected(NewError("ModifySystemSettings", mgmt.error()));
  return callMethod(s, *mgmt, "ModifySystemSettings",
                    {{"SystemSettings", snapshotMetadataXML(instanceID, elementName, note)}});
}

// Finds what a finished job made or changed: reads the job's InstanceID, walks the elements
// associated with that job and returns the InstanceID of the first one that accept takes. An empty
// jobPath, a job without associated elements and a job whose elements are all refused end in the
// same "no affected instance" error, the first with an empty job_id.
errs::Result<std::string> affectedInstanceID(services& s, std::string_view jobPath, std::string_view resultClass,
                                             const std::function<bool(const DispRef&)>& accept) {
  std::string jobID;
  if (!jobPath.empty()) {
    auto job = s.get(jobPath);
    if (!job) return std::unexpected(errs::WrapMessage("get job", job.error()));
    if (!*job) return std::unexpected(errs::New("job not found", "path", std::string(jobPath)));
    auto id = strProp(*job, "InstanceID");
    if (!id) return std::unexpected(errs::WrapMessage("job InstanceID", id.error()));
    jobID = *id;
    std::string found;
    auto st = s.query(fmt::format("ASSOCIATORS OF {{Msvm_ConcreteJob.InstanceID='{}'}} WHERE "
                                  "AssocClass=CIM_AffectedJobElement ResultRole=AffectedElement ResultClass={}",
                                  escapeWQL(jobID), resultClass),
                      [&](const DispRef& o) -> errs::Status {
                        // The first match stands; later objects are passed over without asking
                        // accept.
                        if (!found.empty() || !accept(o)) return errs::Ok();
                        auto id = strProp(o, "InstanceID");
                        if (!id) return std::unexpected(errs::WrapMessage("accepted object InstanceID", id.error()));
                        // An empty ID has to be an error here, since an empty found means that
                        // nothing was accepted yet.
                        if (id->empty()) {
                          return std::unexpected(errs::New("accepted object has empty InstanceID", "result_class",
                                                           std::string(resultClass)));
                        }
                        found = *id;
                        return errs::Ok();
                      });
    if (!st) return std::unexpected(st.error());
    if (!found.empty()) return found;
  }
  // Without a job (the method finished at once) there is nothing to search.
  return std::unexpected(
      errs::New("no affected instance found for job", "result_class", std::string(resultClass), "job_id", jobID));
}

// Returns the machine's recovery snapshots, oldest first. A snapshot whose notes cannot be read is
// logged and kept, so that Ownership can call it unclassifiable instead of it vanishing from the
// list.
errs::Result<std::vector<Snapshot>> listSnapshots(services& s, const VMID& vmID) {
  std::vector<Snapshot> out;
  auto st = s.query(vmAssociators(vmID, "AssocClass=Msvm_SnapshotOfVirtualSystem ResultClass=Msvm_VirtualSystemSettingData"),
                    [&](const DispRef& o) -> errs::Status {
                      // The association also yields settings objects of other snapshot types; a
                      // type that cannot be read counts as one of them.
                      if (strProp(o, "VirtualSystemType").value_or("") != snapshotTypeRecoveryName) return errs::Ok();
                      errs::Err notesFailure;
                      Snapshot snap = snapshotFromObject(o, &notesFailure);
                      if (notesFailure) {
                        s.logger().Warn("Unable to read hyperv recovery snapshot notes", notesFailure, "vm_id",
                                        vmID.Str(), "instance_id", snap.ID.Str());
                      }
                      out.push_back(std::move(snap));
                      return errs::Ok();
                    });
  if (!st) return std::unexpected(st.error());
  // Stable, so snapshots with the same creation time keep the order in which WMI gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.CreationTime < b.CreationTime; });
  return out;
}

// Takes a recovery snapshot of the machine and returns it already tagged. The order matters: list
// what exists, run the job, find the one that is new, then tag it. A failure after the job tries
// to remove the snapshot, and the caller gets the error of the step that failed, not that of the
// removal.
errs::Result<Snapshot> createRecoverySnapshot(services& s, const VMID& vmID, ConsistencyLevel level) {
  constexpr std::string_view op = "CreateRecoverySnapshot";
  auto fail = [&](std::string_view what, const errs::Err& e) {
    return std::unexpected(NewError(std::string(op), what.empty() ? e : errs::WrapMessage(what, e)));
  };
  auto vm = findObject(s, fmt::format("SELECT * FROM Msvm_ComputerSystem WHERE Name = '{}' AND Caption = "
                                      "'Virtual Machine'",
                                      escapeWQL(vmID.Str())));
  if (!vm) return fail("", vm.error());
  if (!*vm) return std::unexpected(ErrNotFound());
  auto vmPath = wmiObjectPath(*vm);
  vm->reset();
  if (!vmPath) return fail("vm path", vmPath.error());
  auto svc = singletonDisp(s, "Msvm_VirtualSystemSnapshotService");
  if (!svc) return fail("", svc.error());
  // Must come before CreateSnapshot: this set is what tells the new snapshot from older ones, both
  // in the accept test and in the clean-up below.
  auto before = listSnapshots(s, vmID);
  if (!before) return fail("pre-query", before.error());
  std::set<std::string> existing;
  for (const auto& b : *before) existing.insert(b.ID.Str());

  auto job = callMethodJob(s, *svc, "CreateSnapshot",
                           {{"AffectedSystem", *vmPath},
                            {"SnapshotSettings", snapshotSettingsFor(level)},
                            {"SnapshotType", snapshotTypeRecovery}});
  if (!job) return std::unexpected(job.error());
  // Being a recovery snapshot is not enough, as the job may also be associated with older ones;
  // only an ID missing from the earlier list counts as new.
  auto id = affectedInstanceID(s, *job, "Msvm_VirtualSystemSettingData", [&](const DispRef& o) {
    return strProp(o, "VirtualSystemType").value_or("") == snapshotTypeRecoveryName &&
           !existing.contains(strProp(o, "InstanceID").value_or(""));
  });
  if (!id) {
    // The job may have made a snapshot all the same, which carries no tag
    // and so would stay for good. Requests never overlap on the worker, so
    // every recovery snapshot of the machine that was not there before the
    // call is that one.
    if (auto after = listSnapshots(s, vmID)) {
      // Best effort: a failed listing or removal is dropped, and the caller still gets the search
      // error.
      for (const auto& a : *after) {
        if (!existing.contains(a.ID.Str())) (void)destroySnapshot(s, a);
      }
    }
    return fail("find snapshot", id.error());
  }

  // From here on the new snapshot is ours to remove on any failure: it
  // carries no tag yet, so nothing would tell it apart later.
  auto undo = [&] {
    // destroySnapshot looks at nothing but the ID, so an otherwise empty Snapshot will do, even
    // when the fetch below has failed.
    Snapshot made;
    made.ID = VMSnapshotID(*id);
    (void)destroySnapshot(s, made);
  };
  auto snap = fetchSnapshot(s, *id);
  if (!snap) {
    undo();
    return fail("re-fetch snapshot", snap.error());
  }
  // The name Hyper-V gave is kept behind the prefix, and Ownership tests for the prefix at the
  // start.
  std::string name = std::string(kelvoSnapshotPrefix) + snap->ElementName;
  if (auto st = setSnapshotMetadata(s, *id, name, kelvoSnapshotNote); !st) {
    undo();
    return fail("set metadata", st.error());
  }
  // Brings the copy fetched before tagging up to date with what was just written, which spares a
  // second read. The level is the one asked for, not one read back from Hyper-V.
  snap->ElementName = name;
  snap->Notes = std::vector<std::string>{std::string(kelvoSnapshotNote)};
  snap->ConsistencyLevel = level;
  return std::move(*snap);
}

// Strict about the ID and the two identifier lists, since a reference point without them could
// pass for one with no disks or no tracking data. The remaining properties fall back to empty, 0
// or false.
errs::Result<ReferencePoint> projectReferencePoint(const DispRef& o) {
  ReferencePoint rp;
  auto id = strProp(o, "InstanceID");
  if (!id) return std::unexpected(id.error());
  rp.ID = *id;
  rp.VirtualSystemIdentifier = normalizeVMID(VMID(strProp(o, "VirtualSystemIdentifier").value_or("")));
  rp.ReferencePointType = static_cast<std::uint16_t>(uint32Prop(o, "ReferencePointType").value_or(0));
  rp.ConsistencyLevel = static_cast<ConsistencyLevel>(uint32Prop(o, "ConsistencyLevel").value_or(0));
  rp.HasAssociatedData = boolProp(o, "HasAssociatedData").value_or(false);
  auto disks = strSliceProp(o, "VirtualDiskIdentifiers");
  if (!disks) return std::unexpected(errs::WrapMessage("virtualDiskIdentifiers", disks.error()));
  rp.VirtualDiskIdentifiers = std::move(*disks);
  auto rct = strSliceProp(o, "ResilientChangeTrackingIdentifiers");
  if (!rct) return std::unexpected(errs::WrapMessage("resilientChangeTrackingIdentifiers", rct.error()));
  for (auto& r : *rct) rp.ResilientChangeTrackingIdentifiers.emplace_back(std::move(r));
  return rp;
}

// Takes the first match and then stops the query from inside the callback by returning
// errStopQuery.
errs::Result<ReferencePoint> fetchReferencePoint(services& s, std::string_view instanceID) {
  std::optional<errs::Result<ReferencePoint>> got;
  auto st = s.query(
      fmt::format("SELECT * FROM Msvm_VirtualSystemReferencePoint WHERE InstanceID = '{}'", escapeWQL(instanceID)),
      [&](const DispRef& o) -> errs::Status {
        got = projectReferencePoint(o);
        return std::unexpected(errStopQuery());
      });
  // Looked at before the query's status, so that the deliberate stop is not taken for a failure. A
  // projection error is handed out here too.
  if (got) return std::move(*got);
  if (!st) return std::unexpected(st.error());
  return std::unexpected(ErrNotFound());
}

// One reference point that cannot be projected fails the whole listing, where listSnapshots would
// keep a snapshot with unreadable notes.
errs::Result<std::vector<ReferencePoint>> listReferencePoints(services& s, const VMID& vmID) {
  std::vector<ReferencePoint> out;
  auto st = s.query(vmAssociators(vmID, "ResultClass=Msvm_VirtualSystemReferencePoint"),
                    [&](const DispRef& o) -> errs::Status {
                      auto rp = projectReferencePoint(o);
                      if (!rp) return std::unexpected(rp.error());
                      out.push_back(std::move(*rp));
                      return errs::Ok();
                    });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Turns a snapshot into a reference point and returns the latter as read back from WMI. A snapshot
// that is gone is ErrNotFound, unlike in destroySnapshot, because there is nothing to convert.
errs::Result<ReferencePoint> convertToReferencePoint(services& s, const Snapshot& snap) {
  constexpr std::string_view op = "ConvertToReferencePoint";
  auto path = objectPathByInstanceID(s, "Msvm_VirtualSystemSettingData", snap.ID.Str());
  if (!path) {
    return std::unexpected(NewError(std::string(op), errs::WrapMessage("resolve snapshot object path", path.error())));
  }
  if (path->empty()) return std::unexpected(ErrNotFound());
  auto svc = singletonDisp(s, "Msvm_VirtualSystemSnapshotService");
  if (!svc) return std::unexpected(NewError(std::string(op), svc.error()));
  InParams in{{"AffectedSnapshot", *path}};
  auto job = callMethodJob(s, *svc, "ConvertToReferencePoint", in);
  // Only this one return code earns another try, and only once; a second failure of any kind goes
  // to the caller.
  if (!job && isWMIError(job.error(), convertRetryReturn)) {
    // Hyper-V answers so while the snapshot is still settling; the worker
    // waits, and every queued request with it.
    s.clock().Sleep(convertRetryDelay);
    job = callMethodJob(s, *svc, "ConvertToReferencePoint", in);
  }
  if (!job) return std::unexpected(job.error());
  // Looks the reference point up under the snapshot's own InstanceID, so this step relies on the
  // conversion keeping that ID. If it fails, the conversion itself has already happened.
  auto rp = fetchReferencePoint(s, snap.ID.Str());
  if (!rp) return std::unexpected(NewError(std::string(op), errs::WrapMessage("re-fetch", rp.error())));
  return rp;
}

// Removes a recovery snapshot by its ID; the other fields of snap are not used. One that is
// already gone counts as success, so the call can be repeated.
errs::Status destroySnapshot(services& s, const Snapshot& snap) {
  constexpr std::string_view op = "DestroySnapshot";
  // A machine's live settings are objects of this same class. The type condition makes an ID of
  // anything but a recovery snapshot resolve to no path, so it is never handed to DestroySnapshot.
  auto path = objectPathByInstanceID(s, "Msvm_VirtualSystemSettingData", snap.ID.Str(),
                                     {fmt::format("VirtualSystemType = '{}'", escapeWQL(snapshotTypeRecoveryName))});
  if (!path) {
    return std::unexpected(NewError(std::string(op), errs::WrapMessage("resolve snapshot object path", path.error())));
  }
  if (path->empty()) return errs::Ok();
  auto svc = singletonDisp(s, "Msvm_VirtualSystemSnapshotService");
  if (!svc) return std::unexpected(NewError(std::string(op), svc.error()));
  return callMethod(s, *svc, "DestroySnapshot", {{"AffectedSnapshot", *path}});
}

// Works as destroySnapshot does, with success when the object is already gone, but through the
// reference point service and without a type condition, as the class holds reference points only.
errs::Status destroyReferencePoint(services& s, const ReferencePoint& rp) {
  constexpr std::string_view op = "DestroyReferencePoint";
  auto path = objectPathByInstanceID(s, "Msvm_VirtualSystemReferencePoint", rp.ID);
  if (!path) {
    return std::unexpected(
        NewError(std::string(op), errs::WrapMessage("resolve reference point object path", path.error())));
  }
  if (path->empty()) return errs::Ok();
  auto svc = singletonDisp(s, "Msvm_VirtualSystemReferencePointService");
  if (!svc) return std::unexpected(NewError(std::string(op), svc.error()));
  return callMethod(s, *svc, "DestroyReferencePoint", {{"AffectedReferencePoint", *path}});
}

// Lists the snapshot's disks, filling in sizes, sector sizes and tracking support from each image
// file and the identity from its whole chain of base disks. It is all or nothing: one disk that
// cannot be examined fails the call.
errs::Result<std::vector<VMDisk>> listSnapshotDisks(services& s, const VMSnapshotID& snapshotID) {
  // The component query of a settings object that is not there fails as
  // WMI's own "not found": a snapshot that does not exist is told apart
  // as ErrNotFound first.
  if (auto snap = fetchSnapshot(s, snapshotID.Str()); !snap) return std::unexpected(snap.error());
  auto [disks, err] = queryVMDisks(s, snapshotID.Str());
  if (err) return std::unexpected(err);
  auto ims = singletonDisp(s, "Msvm_ImageManagementService");
  if (!ims) return std::unexpected(ims.error());
  // Runs parallel to disks: chains[i] belongs to disks[i]. Every failure in the loop returns, so
  // no disk is skipped and the indexes stay in step.
  std::vector<std::vector<baseDisk>> chains;
  for (auto& d : disks) {
    auto ds = queryDiskSettingData(s, *ims, d.Path);
    if (!ds) return std::unexpected(errs::WrapMessage("snapshot disk setting data", ds.error(), "path", d.Path));
    auto chain = resolveDiskChain(s, *ims, d.Path, *ds);
    if (!chain) return std::unexpected(chain.error());
    chains.push_back(std::move(*chain));
    d.SizeBytes = ds->sizeBytes;
    d.LogicalSectorSize = ds->logicalSectorSize;
    d.PhysicalSectorSize = ds->physicalSectorSize;
    // Change tracking is offered for VHDX images only; a disk in another format is still listed.
    d.CBTAvailable = ds->isVHDX;
  }
  // Two disks under one ID would be one disk to everything keyed by it:
  // the transfer and the seal would silently leave the other out.
  auto ids = stableDiskIdentities(chains);
  if (!ids) return std::unexpected(ids.error());
  // Depends on the identities coming back in the order of the chains, one for each disk.
  for (size_t i = 0; i < disks.size(); ++i) disks[i].DiskID = (*ids)[i].settings.diskID;
  return std::move(disks);
}


namespace {

// A whole file by its Windows path; ENOENT stays recognisable.
errs::Result<std::vector<std::uint8_t>> readConfigFile(const std::string& path) {
  auto native = common::os::NativePath(path);
  if (!native) return std::unexpected(native.error());
  std::ifstream f(*native, std::ios::binary);
  if (!f) return std::unexpected(errs::Errno(errno, "open " + path));
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::unexpected(errs::Errno(EIO, "read " + path));
  return data;
}

// Accepts a drive path with a slash of either kind, a UNC path and a path that starts with a
// slash. "C:a.vmcx" has no slash after the colon, so it counts as relative.
bool isAbsoluteWindowsPath(std::string_view p) {
  return (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
          (p[2] == '\\' || p[2] == '/')) ||
         p.starts_with("\\\\") || p.starts_with("/");
}

}  // namespace

// Returns the snapshot's configuration file first and, where one exists, its guest state file
// second. The configuration path comes from WMI; the guest state path is derived from it by
// changing the extension.
errs::Result<std::vector<common::agentless::ConfigFile>> snapshotConfig(services& s, const VMSnapshotID& snapshotID) {
  auto obj = findObject(s, fmt::format("SELECT * FROM Msvm_VirtualSystemSettingData WHERE InstanceID = '{}'",
                                       escapeWQL(snapshotID.Str())));
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return std::unexpected(ErrNotFound());
  DispRef settings = std::move(*obj);
  // Read and checked even when ConfigurationFile turns out to be absolute, so an unreadable root
  // fails the call either way.
  auto root = strProp(settings, "ConfigurationDataRoot");
  if (!root) return std::unexpected(errs::WrapMessage("snapshot ConfigurationDataRoot", root.error()));
  auto file = strProp(settings, "ConfigurationFile");
  settings.reset();
  if (!file) return std::unexpected(errs::WrapMessage("snapshot ConfigurationFile", file.error()));
  if (file->empty()) {
    return std::unexpected(errs::New("snapshot configuration file is empty", "snapshot_id", snapshotID.Str()));
  }
  std::string path = *file;
  if (!isAbsoluteWindowsPath(path)) {
    std::string dir = *root;
    if (dir.size() >= 7 && std::equal(dir.begin(), dir.begin() + 7, "file://", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      dir.erase(0, 7);
    }
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    path = dir + path;
  }
  // Comes before the read, so a path without an acceptable configuration name fails before any
  // file is opened.
  auto name = common::agentless::NormalizeConfigName(path);
  if (!name) return std::unexpected(errs::WrapMessage("snapshot configuration file", name.error(), "path", path));
  auto data = readConfigFile(path);
  if (!data) return std::unexpected(errs::WrapMessage("read snapshot configuration file", data.error(), "path", path));
  std::vector<common::agentless::ConfigFile> out(1);
  out[0].Name = *name;
  out[0].Data = std::move(*data);

  // Turns "a.vmcx" into "a.vmgs". Without a dot, find_last_of gives npos, substr keeps the whole
  // path and the extension is simply appended.
  auto dot = path.find_last_of('.');
  std::string guestState = path.substr(0, dot) + ".vmgs";
  if (auto native = common::os::NativePath(guestState)) {
    std::error_code ec;
    // Only a definite answer that the file is absent leaves it out. If the path cannot be
    // converted or the check itself fails, control goes on to the read, which then reports the
    // error instead of returning a configuration without its guest state.
    if (!std::filesystem::exists(*native, ec) && !ec) return out;  // no guest state: one file
  }
  auto gs = readConfigFile(guestState);
  if (!gs) return std::unexpected(errs::WrapMessage("read snapshot guest state file", gs.error(), "path", guestState));
  out.emplace_back();
  // A fixed name, whatever the file is called on disk.
  out[1].Name = "vm_config.vmgs";
  out[1].Data = std::move(*gs);
  return out;
}

}  // namespace kelvo::agent::platform::windows::hyperv
