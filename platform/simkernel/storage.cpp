/*
 * Keeps the disks and volumes of a simulated Windows machine: a JSON table, disks.json, holds the
 * records, and an image file next to it holds the bytes of each disk that is not an attached
 * virtual one. Changes to the table go through Storage::update, which parses and checks the JSON,
 * lets a callback edit the records and stores them only if the callback succeeds. Within those
 * callbacks the image's partition table is rewritten from the records, and the registry's disk
 * enumeration follows when disks come or go. Storage::Apply turns JSON requests into calls of the
 * same methods, and the ...ParamsToJSON functions build such requests.
 */
#include "platform/simkernel/storage.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/disk/diskfs/partition/gpt/gpt.h"
#include "common/disk/diskfs/partition/gpt/guid.h"
#include "common/disk/mbr.h"
#include "platform/simkernel/format.h"
#include "platform/simkernel/image_file.h"
#include "platform/simkernel/json_fields.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/state_file.h"

namespace kelvo::platform::simkernel {

namespace gpt = common::disk::diskfs::partition::gpt;
namespace mbr = common::disk;
using nlohmann::json;

namespace {

constexpr std::int64_t MiB = 1 << 20;

// A byte count as a person reads it: "10 GiB", "511 MiB", "4608 bytes".
std::string sizeText(std::int64_t n) {
  // The largest unit that divides n exactly wins, so nothing is rounded: 1536 MiB prints as "1536
  // MiB", not as 1.5 GiB. Zero passes both divisibility tests, hence the n > 0 guard, and prints
  // as "0 bytes".
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  if (n > 0 && n % GiB == 0) return fmt::format("{} GiB", n / GiB);
  if (n > 0 && n % MiB == 0) return fmt::format("{} MiB", n / MiB);
  return fmt::format("{} bytes", n);
}
// Partition type GUIDs as GPT defines them. They are compared as plain strings, so the upper-case
// spelling matters to the test in writeTable.
constexpr const char* kEFIType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kBasicType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kLDMDataType = "AF9B60A0-1431-4F62-BC68-3311714A69AD";
constexpr const char* kDiskEnumKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\disk\\Enum";

errs::Err fail(std::string text) { return errs::Plain(std::move(text)); }

// Rounds v up to a multiple of a, for v >= 0 and a > 0. With a = 1048576, 1048577 becomes 2097152,
// while 1048576 stays as it is.
std::int64_t alignUp(std::int64_t v, std::int64_t a) { return (v + a - 1) / a * a; }

// One generator per thread, seeded on that thread's first call, so concurrent callers share no
// state and need no lock.
std::uint32_t random32() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

// The next free byte of a disk: after every partition (and its extended
// boot record), aligned to 1 MiB as Windows aligns partitions.
std::int64_t nextFree(const DiskRec& d) {
  // Starting at 1 MiB leaves the front of the disk to the partition tables. Only the furthest end
  // counts, so gaps between partitions are not reused: partitions at 1-11 MiB and 20-30 MiB give
  // 30 MiB.
  std::int64_t at = MiB;
  for (const auto& p : d.partitions) at = std::max(at, alignUp(p.start + p.length, MiB));
  return at;
}

// One past the last byte a partition may use. The backup array of 128 entries of 128 bytes plus
// its header takes 33 sectors of 512 bytes, which fits well within the reserved 1 MiB.
std::int64_t usableEnd(const DiskRec& d) {
  // GPT keeps its backup header and array in the last sectors.
  return d.style == "gpt" ? d.size - MiB : d.size;
}

// Takes bytes and stores sectors, in the 32-bit fields of an MBR entry. The casts would cut off
// larger values; the sector limit in AddDisk and the cap on the extended partition keep them in
// range for disks made here.
mbr::Partition mbrEntry(std::uint8_t type, std::int64_t start, std::int64_t length, std::uint32_t ss) {
  mbr::Partition p;
  p.Type = type;
  p.Start = static_cast<std::uint32_t>(start / ss);
  p.Size = static_cast<std::uint32_t>(length / ss);
  // LBA-only entries: the CHS fields carry the "beyond CHS" marker.
  p.StartHead = p.EndHead = 0xFE;
  p.StartSector = p.EndSector = 0xFF;
  p.StartCylinder = p.EndCylinder = 0xFF;
  return p;
}

errs::Status writeAt(ImageFile& f, std::int64_t off, std::span<const std::uint8_t> b) {
  auto n = f.WriteAt(std::span<const char>(reinterpret_cast<const char*>(b.data()), b.size()), off);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Writes the disk's partition table from its records.
errs::Status writeTable(const std::string& image, const DiskRec& d) {
  // The whole table is rebuilt from d.partitions on each call, so the records must already contain
  // the new partition, and repeating the call writes the same table again.
  auto f = ImageFile::Open(image);
  if (!f) return std::unexpected(f.error());
  if (d.style == "gpt") {
    gpt::Table t;
    t.ProtectiveMBR = true;
    t.LogicalSectorSize = t.PhysicalSectorSize = static_cast<int>(d.sectorSize);
    t.GUID = d.tableId;
    for (const auto& p : d.partitions) {
      auto e = std::make_shared<gpt::Partition>();
      // The units differ: gpt::Partition takes its start in sectors but its size in bytes.
      // AddVirtualDisk converts the same way in the other direction.
      e->Start = static_cast<std::uint64_t>(p.start / d.sectorSize);
      e->Size = static_cast<std::uint64_t>(p.length);
      e->Type = p.type;
      e->GUID = p.guid;
      e->Name = p.type == kEFIType ? "EFI system partition" : "Basic data partition";
      t.Partitions.push_back(e);
    }
    return t.Write(**f, d.size);
  }
  // A raw disk has no table, so its image is left as it is.
  if (d.style != "mbr") return {};
  // Disk signature.
  std::uint32_t sig = static_cast<std::uint32_t>(std::stoul(d.tableId, nullptr, 16));
  // The signature is stored with its low byte first: 1234abcd becomes the bytes cd ab 34 12.
  std::uint8_t sb[4] = {std::uint8_t(sig), std::uint8_t(sig >> 8), std::uint8_t(sig >> 16), std::uint8_t(sig >> 24)};
  if (auto s = writeAt(**f, mbr::partitionTableUUIDStart, sb); !s) return s;
  mbr::Table primary;
  std::vector<const PartitionRec*> logicals;
  for (const auto& p : d.partitions) {
    if (p.logical) {
      logicals.push_back(&p);
      continue;
    }
    // Base 16 lets std::stoul accept the "0x" prefix that AddVolume puts on its types, so "0x07"
    // gives 7.
    primary.Partitions.push_back(
        std::make_shared<mbr::Partition>(mbrEntry(static_cast<std::uint8_t>(std::stoul(p.type, nullptr, 16)), p.start,
                                                  p.length, d.sectorSize)));
  }
  if (!logicals.empty()) {
    // The extended partition starts at the first extended boot record and
    // runs to the disk's end; each logical partition lies 1 MiB behind its
    // boot record.
    std::int64_t ext = logicals.front()->start - MiB;
    // A size field holds at most 0xFFFFFFFF sectors, so the extended partition is capped there.
    std::int64_t extLen = std::min<std::int64_t>(d.size - ext, std::int64_t{0xFFFFFFFF} * d.sectorSize);
    primary.Partitions.push_back(std::make_shared<mbr::Partition>(mbrEntry(0x0F, ext, extLen, d.sectorSize)));
    for (size_t i = 0; i < logicals.size(); ++i) {
      // Each boot record sits 1 MiB before its partition and holds up to two entries: the
      // partition itself, then a link to the next boot record. The partition's start is counted
      // from its own boot record, which makes it 1 MiB every time.
      std::int64_t ebr = logicals[i]->start - MiB;
      mbr::Table t;
      t.Partitions.push_back(std::make_shared<mbr::Partition>(
          mbrEntry(static_cast<std::uint8_t>(std::stoul(logicals[i]->type, nullptr, 16)), MiB, logicals[i]->length,
                   d.sectorSize)));
      if (i + 1 < logicals.size()) {
        // Unlike the entry above, the link's start counts from the start of the extended
        // partition. With 10 MiB logicals at 2 and 13 MiB, ext is 1 MiB and the second boot record
        // lies at 12 MiB, so the link starts at 11 MiB and spans 13 + 10 - 12 = 11 MiB, boot
        // record included.
        std::int64_t next = logicals[i + 1]->start - MiB;
        t.Partitions.push_back(std::make_shared<mbr::Partition>(
            mbrEntry(0x05, next - ext, logicals[i + 1]->start + logicals[i + 1]->length - next, d.sectorSize)));
      }
      if (auto s = writeAt(**f, ebr + mbr::partitionEntriesStart, t.toBytes()); !s) return s;
    }
  }
  // The primary table goes last, so if writing a boot record fails, the entries in the first
  // sector still describe the earlier layout.
  auto b = primary.toBytes();
  return writeAt(**f, mbr::partitionEntriesStart, b);
}

// Reads model, bus, serial and number, so those must be set first. Spaces in the model become
// underscores. A USB disk is told apart by its serial, any other by its number: disk 3 ends in
// "000003".
std::string instanceId(const DiskRec& d) {
  std::string prod;
  for (char c : d.model) prod += c == ' ' ? '_' : c;
  if (d.bus == "usb") return fmt::format("USBSTOR\\Disk&Ven_Kelvo&Prod_{}&Rev_1.0\\{}&0", prod, d.serial);
  return fmt::format("SCSI\\Disk&Ven_Kelvo&Prod_{}\\4&2c5f3a1&0&00000{}", prod, d.number);
}

// The old key is deleted first, or values of removed disks would linger after the list gets
// shorter. A failed delete is ignored, as there may be no key yet.
errs::Status writeDiskEnum(const winsim::Registry& reg, const Tables& t) {
  (void)reg.DeleteKey(kDiskEnumKey);
  winsim::RegValue count;
  count.type = winsim::RegType::Dword;
  count.number = t.disks.size();
  if (auto s = reg.Set(kDiskEnumKey, "Count", count); !s) return s;
  // The value names are positions in the list, not disk numbers: with disks 0 and 2 left, Count is
  // 2 and the values are "0" and "1".
  for (size_t i = 0; i < t.disks.size(); ++i) {
    winsim::RegValue v;
    v.type = winsim::RegType::Sz;
    v.text = t.disks[i].instanceId;
    if (auto s = reg.Set(kDiskEnumKey, std::to_string(i), v); !s) return s;
  }
  return {};
}

}  // namespace

// The sum over all extents, so a spanned volume counts its parts on each disk; a volume without
// extents has length 0.
std::int64_t VolumeRec::Length() const {
  std::int64_t n = 0;
  for (const auto& e : extents) n += e.length;
  return n;
}

// Returns null if no disk has the number. The pointer refers into the disks vector and dies when
// that vector is changed.
const DiskRec* Tables::Disk(std::uint32_t number) const {
  for (const auto& d : disks) {
    if (d.number == number) return &d;
  }
  return nullptr;
}

// Only the argument is lowered, so a stored GUID has to be in lower case to be found. Returns null
// if there is no match.
const VolumeRec* Tables::Volume(std::string_view guid) const {
  for (const auto& v : volumes) {
    if (LowerASCII(std::string(guid)) == v.guid) return &v;
  }
  return nullptr;
}

json TablesToJSON(const Tables& t) {
  json j = {{"next_volume", t.nextVolume}, {"disks", json::array()}, {"volumes", json::array()}};
  for (const auto& d : t.disks) {
    json parts = json::array();
    for (const auto& p : d.partitions) {
      parts.push_back({{"start", p.start}, {"length", p.length}, {"type", p.type}, {"guid", p.guid},
                       {"logical", p.logical}, {"volume", p.volume}});
    }
    j["disks"].push_back({{"number", d.number}, {"image", d.image}, {"size", d.size}, {"sector_size", d.sectorSize},
                          {"style", d.style}, {"model", d.model}, {"serial", d.serial}, {"bus", d.bus},
                          {"removable", d.removable}, {"instance_id", d.instanceId}, {"table_id", d.tableId},
                          {"partitions", parts}});
    // These two keys are written for attached virtual disks alone. For other disks they are left
    // out, and TablesFromJSON then falls back to an empty source and read_only false.
    if (!d.virtualSource.empty()) {
      j["disks"].back()["virtual_source"] = d.virtualSource;
      j["disks"].back()["read_only"] = d.readOnly;
    }
  }
  for (const auto& v : t.volumes) {
    json ext = json::array();
    for (const auto& e : v.extents) ext.push_back({{"disk", e.disk}, {"offset", e.offset}, {"length", e.length}});
    j["volumes"].push_back({{"guid", v.guid}, {"number", v.number}, {"extents", ext}, {"letter", v.letter},
                            {"mount_points", v.mountPoints}, {"label", v.label}, {"serial", v.serial},
                            {"file_system", v.fileSystem}, {"read_only", v.readOnly}, {"not_ready", v.notReady},
                            {"bitlocker_locked", v.bitlockerLocked}, {"cluster_shared", v.clusterShared}});
  }
  return j;
}

errs::Result<Tables> TablesFromJSON(const json& j) {
  Tables t;
  // A null document stands for a table that does not exist yet and yields empty Tables, so the
  // first update can start from nothing.
  if (j.is_null()) return t;
  // The tables come from a file anyone can edit: every field is checked,
  // and so is what the kernel later divides by or reads at.
  auto bad = [](const std::string& what) { return json::out_of_range::create(406, what, nullptr); };
  auto list = [&](const json& o, const char* key) -> const json& {
    // at() throws when the key is absent, so the lists are mandatory even when empty, unlike the
    // fields read with a default.
    const json& l = o.at(key);
    if (!l.is_array()) throw json::type_error::create(302, std::string(key) + " must be a list", nullptr);
    return l;
  };
  try {
    if (!j.is_object()) throw json::type_error::create(302, "the table must be an object", nullptr);
    t.nextVolume = Field<std::uint32_t>(j, "next_volume", 1);
    for (const auto& d : list(j, "disks")) {
      DiskRec r;
      r.number = Required<std::uint32_t>(d, "number");
      r.image = Required<std::string>(d, "image");
      r.size = Required<std::int64_t>(d, "size");
      r.sectorSize = Required<std::uint32_t>(d, "sector_size");
      r.style = Required<std::string>(d, "style");
      r.model = Field<std::string>(d, "model", "");
      r.serial = Field<std::string>(d, "serial", "");
      r.bus = Field<std::string>(d, "bus", "sata");
      r.removable = Field<bool>(d, "removable", false);
      r.instanceId = Field<std::string>(d, "instance_id", "");
      r.tableId = Field<std::string>(d, "table_id", "");
      r.virtualSource = Field<std::string>(d, "virtual_source", "");
      r.readOnly = Field<bool>(d, "read_only", false);
      std::string which = fmt::format("disk {}", r.number);
      // This has to come before the size check, which divides by sectorSize: a zero would
      // otherwise reach the modulo.
      if (r.sectorSize != 512 && r.sectorSize != 4096) throw bad(which + ": sector_size must be 512 or 4096");
      if (r.size <= 0 || r.size % r.sectorSize) throw bad(which + ": size must be a positive number of sectors");
      if (r.style != "mbr" && r.style != "gpt" && r.style != "raw") throw bad(which + ": style must be mbr, gpt or raw");
      // An attached virtual disk may lack an image, as its content comes from virtualSource; any
      // other disk needs one. A slash is refused because ImagePath appends the name to Dir() and
      // must name a direct entry of that folder.
      if ((r.image.empty() && r.virtualSource.empty()) || r.image.find('/') != std::string::npos) {
        throw bad(which + ": image must be a file name");
      }
      if (r.style == "mbr") {
        std::uint32_t sig = 0;
        // The whole string must be consumed and the value must fit 32 bits. "1a2b3c4d" passes; an
        // empty string, "0x1a" or nine significant digits do not. This keeps the later std::stoul
        // in writeTable from throwing.
        auto [p, ec] = std::from_chars(r.tableId.data(), r.tableId.data() + r.tableId.size(), sig, 16);
        if (r.tableId.empty() || ec != std::errc() || p != r.tableId.data() + r.tableId.size()) {
          throw bad(which + ": table_id must be the disk signature in hexadecimal");
        }
      }
      for (const auto& p : list(d, "partitions")) {
        PartitionRec q{Required<std::int64_t>(p, "start"), Required<std::int64_t>(p, "length"),
                       Required<std::string>(p, "type"), Field<std::string>(p, "guid", ""),
                       Field<bool>(p, "logical", false), Field<std::string>(p, "volume", "")};
        // Comparing length with size - start avoids computing start + length, which could overflow
        // for huge values in the file. The earlier tests ensure that the subtraction does not go
        // negative.
        if (q.start < 0 || q.length <= 0 || q.start > r.size || q.length > r.size - q.start) {
          throw bad(which + ": a partition lies outside the disk");
        }
        if (r.style == "mbr") {
          unsigned type = 0;
          // std::from_chars does not accept a "0x" prefix, so it is skipped by hand. "0x07" and
          // "07" both give 7; "0x" alone and "0x100" are refused.
          auto [e, ec] = std::from_chars(q.type.data() + (q.type.starts_with("0x") ? 2 : 0),
                                         q.type.data() + q.type.size(), type, 16);
          if (ec != std::errc() || e != q.type.data() + q.type.size() || type > 0xFF) {
            throw bad(which + ": an MBR partition type must be one byte in hexadecimal");
          }
        }
        r.partitions.push_back(std::move(q));
      }
      t.disks.push_back(std::move(r));
    }
    // Volumes are read after the disks because every extent is checked against the size of the
    // disk it names.
    for (const auto& v : list(j, "volumes")) {
      VolumeRec r;
      r.guid = Required<std::string>(v, "guid");
      r.number = Required<std::uint32_t>(v, "number");
      for (const auto& e : list(v, "extents")) {
        Extent x{Required<std::uint32_t>(e, "disk"), Required<std::int64_t>(e, "offset"),
                 Required<std::int64_t>(e, "length")};
        const DiskRec* d = t.Disk(x.disk);
        if (!d || x.offset < 0 || x.length <= 0 || x.offset > d->size || x.length > d->size - x.offset) {
          throw bad("volume " + r.guid + ": an extent lies outside its disk");
        }
        r.extents.push_back(x);
      }
      r.letter = Field<std::string>(v, "letter", "");
      r.mountPoints = Field(v, "mount_points", std::vector<std::string>{});
      r.label = Field<std::string>(v, "label", "");
      r.serial = Field<std::uint32_t>(v, "serial", 0);
      r.fileSystem = Field<std::string>(v, "file_system", "");
      r.readOnly = Field<bool>(v, "read_only", false);
      r.notReady = Field<bool>(v, "not_ready", false);
      r.bitlockerLocked = Field<bool>(v, "bitlocker_locked", false);
      r.clusterShared = Field<bool>(v, "cluster_shared", false);
      t.volumes.push_back(std::move(r));
    }
  } catch (const json::exception& e) {
    return std::unexpected(fail(std::string("malformed disk table: ") + e.what()));
  }
  return t;
}

std::optional<std::int64_t> ParseSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t mult = 1;
  // The suffix is a binary unit in either case: "64M" and "64m" both give 64 * 1048576 = 67108864.
  // Without a suffix the number is in bytes.
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': mult = 1 << 10; break;
    case 'M': mult = MiB; break;
    case 'G': mult = std::int64_t{1} << 30; break;
    case 'T': mult = std::int64_t{1} << 40; break;
    default: break;
  }
  if (mult != 1) text.remove_suffix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects a lone suffix such as "K", leftovers as in "1.5G", and negative numbers. The division
  // tests for overflow before multiplying: for T the limit is 8388607, so "8388608T", which would
  // be 2^63, is refused.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0 ||
      v > std::numeric_limits<std::int64_t>::max() / mult) {
    return std::nullopt;
  }
  return v * mult;
}

Storage::Storage(std::shared_ptr<const winsim::Machine> m) : machine_(std::move(m)) {}

std::string Storage::Dir() const { return machine_->File("disks"); }
// Meaningful only for a disk with an image name; callers that delete files test for an empty name
// first, since the result would otherwise be the folder itself.
std::string Storage::ImagePath(const DiskRec& d) const { return Dir() + "/" + d.image; }

errs::Result<Tables> Storage::Load() const {
  auto j = winsim::StateFile(Dir() + "/disks.json").Read();
  if (!j) {
    // A missing file means that no disk has been added yet and gives empty tables. Other read
    // errors are passed on, so they are not mistaken for a machine without disks.
    auto se = errs::As<errs::SysError>(j.error());
    if (se && se->code() == ENOENT) return Tables{};
    return std::unexpected(j.error());
  }
  auto t = TablesFromJSON(*j);
  if (!t) return std::unexpected(fail(Dir() + "/disks.json: " + t.error()->Text()));
  return t;
}

errs::Status Storage::update(const std::function<errs::Status(Tables&)>& fn) const {
  ::mkdir(Dir().c_str(), 0755);
  return winsim::StateFile(Dir() + "/disks.json").Update([&](json& j) -> errs::Status {
    auto t = TablesFromJSON(j);
    if (!t) return std::unexpected(t.error());
    // The callback edits a parsed copy, and j is assigned only after it succeeds. An error
    // therefore drops all record changes, but files or registry values the callback has written
    // are its own to undo.
    if (auto s = fn(*t); !s) return s;
    j = TablesToJSON(*t);
    return {};
  });
}

errs::Result<std::uint32_t> Storage::AddDisk(const DiskParams& params) const {
  if (params.style != "mbr" && params.style != "gpt" && params.style != "raw") {
    return std::unexpected(fail("disk style must be mbr, gpt or raw"));
  }
  if (params.sectorSize != 512 && params.sectorSize != 4096) return std::unexpected(fail("sector size must be 512 or 4096"));
  // The modulo relies on the sector size test above. A size that is not whole sectors would also
  // be refused by TablesFromJSON on the next load.
  if (params.size < 8 * MiB || params.size % params.sectorSize) {
    return std::unexpected(fail("disk size must be at least 8M and a multiple of the sector size"));
  }
  // Start and size of an MBR entry are 32-bit sector counts. With 512-byte sectors the limit is
  // just under 2 TiB.
  if (params.style == "mbr" && params.size / params.sectorSize > 0xFFFFFFFFll) {
    return std::unexpected(fail("an MBR disk holds at most 2^32 sectors"));
  }
  // Declared outside the callback so that the number chosen under the lock can be returned. The
  // lowest free number is taken, so numbers of removed disks are used again.
  std::uint32_t number = 0;
  auto s = update([&](Tables& t) -> errs::Status {
    while (t.Disk(number)) ++number;
    DiskRec d;
    d.number = number;
    // The random part keeps a reused disk number from colliding with an older image name; should
    // it still do so, O_EXCL below fails instead of overwriting the file.
    d.image = fmt::format("disk{}-{:08x}.img", number, random32());
    d.size = params.size;
    d.sectorSize = params.sectorSize;
    d.style = params.style;
    d.model = params.model;
    d.serial = params.serial.empty() ? fmt::format("KV{:08X}", random32()) : params.serial;
    d.bus = params.bus;
    d.removable = params.removable;
    d.instanceId = instanceId(d);
    if (d.style == "gpt") d.tableId = gpt::FormatGUID(gpt::NewGUID(), true);
    // Setting the lowest bit ensures that the signature is never zero.
    if (d.style == "mbr") d.tableId = fmt::format("{:08x}", random32() | 1);
    std::string path = ImagePath(d);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "create " + path));
    // Extends the empty file to the full disk size without writing data, so the image reads as
    // zeros. errno is saved at once because close may change it.
    int rc = ::ftruncate(fd, d.size);
    int e = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errs::Errno(e, "truncate " + path));
    if (auto w = writeTable(path, d); !w) {
      ::unlink(path.c_str());
      return w;
    }
    t.disks.push_back(d);
    // Appending puts a reused low number at the end. Sorting restores number order, which
    // writeDiskEnum turns into the order of the registry values.
    std::sort(t.disks.begin(), t.disks.end(), [](auto& a, auto& b) { return a.number < b.number; });
    // Under the table's lock, so that the enumeration follows the table.
    return writeDiskEnum(winsim::Registry(machine_), t);
  });
  if (!s) return std::unexpected(s.error());
  return number;
}

errs::Result<std::uint32_t> Storage::AddVirtualDisk(common::disk::diskfs::util::File& content, std::int64_t size,
                                                    std::uint32_t sectorSize, const std::string& source,
                                                    const std::string& diskID) const {
  // No image is created here: the record keeps only the source and what the partition table says.
  // source must not be empty, because TablesFromJSON refuses a disk that has neither image nor
  // source.
  std::uint32_t number = 0;
  auto s = update([&](Tables& t) -> errs::Status {
    while (t.Disk(number)) ++number;
    DiskRec d;
    d.number = number;
    d.size = size;
    d.sectorSize = sectorSize;
    d.style = "raw";
    d.model = "Virtual Disk";
    d.serial = diskID;
    d.bus = "virtual";
    d.instanceId = fmt::format("SCSI\\Disk&Ven_Msft&Prod_Virtual_Disk\\2&1f4adffe&0&00000{}", number);
    d.virtualSource = source;
    d.readOnly = true;
    // Only a GPT is looked for. If none can be read, the disk is still attached, as "raw" and
    // without partitions.
    if (auto table = gpt::Read(content, static_cast<int>(sectorSize), static_cast<int>(sectorSize))) {
      d.style = "gpt";
      d.tableId = table->GUID;
      for (const auto& p : table->Partitions) {
        PartitionRec r;
        // The start is converted from sectors to bytes; the size is in bytes already.
        r.start = static_cast<std::int64_t>(p->Start * sectorSize);
        r.length = static_cast<std::int64_t>(p->Size);
        r.type = p->Type;
        r.guid = p->GUID;
        d.partitions.push_back(r);
      }
    }
    t.disks.push_back(d);
    std::sort(t.disks.begin(), t.disks.end(), [](auto& a, auto& b) { return a.number < b.number; });
    return writeDiskEnum(winsim::Registry(machine_), t);
  });
  if (!s) return std::unexpected(s.error());
  return number;
}

errs::Status Storage::RemoveVirtualDisks() const {
  // Paths are collected during the update and unlinked only after it succeeds, so a failed update
  // does not leave records whose images are gone.
  std::vector<std::string> images;
  auto s = update([&](Tables& t) -> errs::Status {
    bool any = false;
    std::erase_if(t.disks, [&](const DiskRec& d) {
      if (d.virtualSource.empty()) return false;
      if (!d.image.empty()) images.push_back(ImagePath(d));
      // Sets the flag and returns true, which tells erase_if to drop the disk. The registry is
      // rewritten only if at least one disk went.
      return any = true;
    });
    return any ? writeDiskEnum(winsim::Registry(machine_), t) : errs::Ok();
  });
  if (!s) return s;
  for (const auto& i : images) ::unlink(i.c_str());
  return {};
}

errs::Status Storage::RemoveDisk(std::uint32_t number) const {
  std::string image;
  auto s = update([&](Tables& t) -> errs::Status {
    auto it = std::find_if(t.disks.begin(), t.disks.end(), [&](auto& d) { return d.number == number; });
    if (it == t.disks.end()) return std::unexpected(fail(fmt::format("no disk {}", number)));
    if (!it->image.empty()) image = ImagePath(*it);
    t.disks.erase(it);
    // A volume goes if any of its extents lies on this disk, even when others lie elsewhere. A
    // leftover extent would name an unknown disk, and TablesFromJSON would reject the whole table
    // on the next load.
    std::erase_if(t.volumes, [&](const VolumeRec& v) {
      return std::any_of(v.extents.begin(), v.extents.end(), [&](auto& e) { return e.disk == number; });
    });
    return writeDiskEnum(winsim::Registry(machine_), t);
  });
  if (!s) return s;
  if (!image.empty()) ::unlink(image.c_str());
  return {};
}

errs::Result<std::string> Storage::AddVolume(const VolumeParams& params) const {
  std::string guid = gpt::FormatGUID(gpt::NewGUID(), false);
  if (!params.letter.empty() &&
      (params.letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(params.letter[0])))) {
    return std::unexpected(fail("drive letter must be one letter"));
  }
  std::string letter = params.letter;
  // Letters are stored in upper case, so the duplicate check below treats "e" and "E" as the same
  // drive.
  if (!letter.empty()) letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
  for (const auto& mp : params.mountPoints) {
    // "C:\Mnt\" passes; a bare root such as "C:\" has three characters and is refused.
    if (mp.size() < 4 || mp[1] != ':' || mp.back() != '\\') {
      return std::unexpected(fail("mount point must be a folder path ending in a backslash: " + mp));
    }
  }
  if (!params.disk && !params.notReady) return std::unexpected(fail("a volume without a disk must be not ready"));
  auto s = update([&](Tables& t) -> errs::Status {
    for (const auto& v : t.volumes) {
      if (!letter.empty() && v.letter == letter) return std::unexpected(fail("drive letter in use: " + letter));
    }
    VolumeRec v;
    v.guid = guid;
    // The counter only moves forward, so numbers of removed volumes do not come back. If the call
    // fails later, the increment is dropped with the rest of the copy.
    v.number = t.nextVolume++;
    v.letter = letter;
    v.mountPoints = params.mountPoints;
    v.label = params.label;
    v.serial = random32();
    v.fileSystem = params.fileSystem;
    v.readOnly = params.readOnly;
    v.notReady = params.notReady;
    v.bitlockerLocked = params.bitlockerLocked;
    v.clusterShared = params.clusterShared;
    // The main disk comes first, then the span in the given order; this becomes the order of the
    // extents. More than one part makes the volume spanned, which changes the partition type on
    // every disk involved.
    std::vector<std::pair<std::uint32_t, std::int64_t>> parts;
    if (params.disk) parts.emplace_back(*params.disk, params.size);
    parts.insert(parts.end(), params.span.begin(), params.span.end());
    bool spanned = parts.size() > 1;
    for (auto [num, size] : parts) {
      auto it = std::find_if(t.disks.begin(), t.disks.end(), [&](auto& d) { return d.number == num; });
      if (it == t.disks.end()) return std::unexpected(fail(fmt::format("no disk {}", num)));
      DiskRec& d = *it;
      if (!d.virtualSource.empty()) return std::unexpected(fail(fmt::format("disk {} is an attached virtual disk", num)));
      if (d.style == "raw") return std::unexpected(fail(fmt::format("disk {} has no partition table", num)));
      if (size <= 0 || size % d.sectorSize) {
        return std::unexpected(fail("volume size must be positive and a multiple of the sector size"));
      }
      PartitionRec p;
      p.volume = guid;
      p.length = size;
      // Partitions added earlier in this loop are already in d, so naming the same disk twice
      // places the parts one behind the other.
      p.start = nextFree(d);
      if (d.style == "gpt") {
        if (params.kind == "logical") return std::unexpected(fail("logical partitions need an MBR disk"));
        p.type = spanned ? kLDMDataType : params.kind == "efi" ? kEFIType : kBasicType;
        p.guid = gpt::FormatGUID(gpt::NewGUID(), true);
        if (d.partitions.size() >= 128) return std::unexpected(fail("partition table full"));
      } else {
        if (params.kind == "efi") return std::unexpected(fail("an EFI system partition needs a GPT disk"));
        p.logical = params.kind == "logical";
        // An MBR has four slots, and the extended partition that holds all logical ones takes one.
        // The first logical partition thus needs a free slot, while later ones do not. Once a
        // logical partition exists, no primary can follow.
        bool hasExtended = std::any_of(d.partitions.begin(), d.partitions.end(), [](auto& q) { return q.logical; });
        size_t primaries = std::count_if(d.partitions.begin(), d.partitions.end(), [](auto& q) { return !q.logical; });
        if (p.logical) {
          if (!hasExtended && primaries >= 4) return std::unexpected(fail("no slot for the extended partition"));
          p.start += MiB;  // its extended boot record comes first
        } else if (hasExtended || primaries >= 4) {
          // The extended partition runs to the disk's end.
          return std::unexpected(fail("no free primary partition slot"));
        }
        p.type = spanned ? "0x42" : params.fileSystem.starts_with("FAT") ? "0x0c" : "0x07";
      }
      // p.start already includes the space for a logical partition's boot record. On an empty 8
      // MiB GPT disk the start is 1 MiB and the usable end 7 MiB, so 6 MiB fit.
      if (p.start + p.length > usableEnd(d)) {
        std::int64_t room = std::max<std::int64_t>(0, usableEnd(d) - p.start);
        // The room is rounded down to whole MiB to keep the message readable: 6.5 MiB left is
        // reported as "6 MiB".
        return std::unexpected(fail(fmt::format("disk {} has room for {} more; the volume needs {}", num,
                                                sizeText(room / MiB * MiB), sizeText(p.length))));
      }
      d.partitions.push_back(p);
      v.extents.push_back({num, p.start, p.length});
    }
    // A volume without a disk has no extents and nothing to format. Otherwise the images are
    // passed in extent order, with the sector size of the first extent's disk.
    if (!v.extents.empty()) {
      std::vector<std::string> images;
      std::uint32_t sector = 512;
      for (const auto& e : v.extents) {
        auto it = std::find_if(t.disks.begin(), t.disks.end(), [&](auto& d) { return d.number == e.disk; });
        images.push_back(ImagePath(*it));
        if (images.size() == 1) sector = it->sectorSize;
      }
      if (auto f = FormatVolume(v, sector, images, Dir(), params.clusterSize); !f) return f;
    }
    // Only once every extent has its place: a refused volume leaves no
    // entry in any image.
    for (const auto& e : v.extents) {
      auto it = std::find_if(t.disks.begin(), t.disks.end(), [&](auto& d) { return d.number == e.disk; });
      if (auto w = writeTable(ImagePath(*it), *it); !w) return w;
    }
    t.volumes.push_back(v);
    return {};
  });
  if (!s) return std::unexpected(s.error());
  // Done only after the table is stored, so a refused volume creates no drive folder. The folder
  // may exist from an earlier volume, hence the ignored result.
  if (!letter.empty()) ::mkdir(machine_->File("drives/" + letter).c_str(), 0755);
  if (params.kind == "efi") {
    // On UEFI machines the EFI system partition is the system volume: the
    // system-volume query answers it from now on.
    auto st = winsim::StateFile(machine_->File("machine.json")).Update([&](json& j) -> errs::Status {
      if (!j.is_object()) j = json::object();
      j["system_volume"] = "\\\\?\\Volume{" + guid + "}\\";
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  return guid;
}

errs::Status Storage::Punch(std::uint32_t disk, std::int64_t offset, std::int64_t length) const {
  // Only image bytes change, not the records, so the table is merely loaded and not updated.
  auto t = Load();
  if (!t) return std::unexpected(t.error());
  const DiskRec* d = t->Disk(disk);
  if (!d) return std::unexpected(fail(fmt::format("no disk {}", disk)));
  if (!d->virtualSource.empty()) return std::unexpected(fail(fmt::format("disk {} is an attached virtual disk", disk)));
  // Written without offset + length, which could overflow for large arguments.
  if (offset < 0 || length <= 0 || offset > d->size || length > d->size - offset) {
    return std::unexpected(fail("range outside the disk"));
  }
  std::string path = ImagePath(*d);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  // The blocks are released and the range reads as zeros afterwards. Linux requires KEEP_SIZE
  // together with PUNCH_HOLE; the image keeps its length, which must match the recorded disk size.
  int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errs::Errno(e, "punch " + path));
  return {};
}

json DiskParamsToJSON(const DiskParams& s) {
  // The op and key names must match those that Storage::Apply reads: a misspelt optional key would
  // silently give the default there.
  return {{"op", "disk_add"}, {"size", s.size}, {"style", s.style}, {"sector_size", s.sectorSize},
          {"model", s.model}, {"serial", s.serial}, {"bus", s.bus}, {"removable", s.removable}};
}

json VolumeParamsToJSON(const VolumeParams& s) {
  json span = json::array();
  for (auto [d, n] : s.span) span.push_back({{"disk", d}, {"size", n}});
  json j = {{"op", "volume_add"}, {"size", s.size}, {"kind", s.kind}, {"span", span}, {"letter", s.letter},
            {"mount_points", s.mountPoints}, {"label", s.label}, {"file_system", s.fileSystem},
            {"read_only", s.readOnly}, {"not_ready", s.notReady}, {"bitlocker_locked", s.bitlockerLocked},
            {"cluster_shared", s.clusterShared}};
  // Left out when unset, because Apply takes the mere presence of "disk" as a choice of disk. A
  // missing cluster_size is read back as 0.
  if (s.disk) j["disk"] = *s.disk;
  if (s.clusterSize) j["cluster_size"] = s.clusterSize;
  return j;
}

errs::Result<json> Storage::Apply(const json& req) const {
  try {
    std::string op = Required<std::string>(req, "op");
    if (op == "disk_add") {
      DiskParams s;
      s.size = Required<std::int64_t>(req, "size");
      // The defaults are the initial values of DiskParams itself, so an absent key gives the same
      // result as an untouched field in a direct AddDisk call.
      s.style = Field(req, "style", s.style);
      s.sectorSize = Field(req, "sector_size", s.sectorSize);
      s.model = Field(req, "model", s.model);
      s.serial = Field(req, "serial", s.serial);
      s.bus = Field(req, "bus", s.bus);
      s.removable = Field(req, "removable", false);
      auto n = AddDisk(s);
      if (!n) return std::unexpected(n.error());
      return json{{"number", *n}};
    }
    if (op == "disk_remove") {
      if (auto st = RemoveDisk(Required<std::uint32_t>(req, "number")); !st) return std::unexpected(st.error());
      return json::object();
    }
    if (op == "volume_add") {
      VolumeParams s;
      // Testing for the key first means an absent disk is allowed, while one of the wrong type
      // still raises an error instead of being ignored.
      if (req.contains("disk")) s.disk = Required<std::uint32_t>(req, "disk");
      s.size = Field<std::int64_t>(req, "size", 0);
      s.kind = Field(req, "kind", s.kind);
      auto span = Field(req, "span", json::array());
      if (!span.is_array()) throw json::type_error::create(302, "span must be a list", nullptr);
      for (const auto& e : span) s.span.emplace_back(Required<std::uint32_t>(e, "disk"), Required<std::int64_t>(e, "size"));
      s.letter = Field<std::string>(req, "letter", "");
      s.mountPoints = Field(req, "mount_points", std::vector<std::string>{});
      s.label = Field<std::string>(req, "label", "");
      s.fileSystem = Field(req, "file_system", s.fileSystem);
      s.readOnly = Field(req, "read_only", false);
      s.notReady = Field(req, "not_ready", false);
      s.bitlockerLocked = Field(req, "bitlocker_locked", false);
      s.clusterShared = Field(req, "cluster_shared", false);
      s.clusterSize = Field<std::uint32_t>(req, "cluster_size", 0);
      auto g = AddVolume(s);
      if (!g) return std::unexpected(g.error());
      return json{{"guid", *g}};
    }
    if (op == "punch") {
      if (auto st = Punch(Required<std::uint32_t>(req, "disk"), Required<std::int64_t>(req, "offset"),
                          Required<std::int64_t>(req, "length"));
          !st) {
        return std::unexpected(st.error());
      }
      return json::object();
    }
    // File requests get their own message, so that a caller can tell a known request that cannot
    // be served here from an unknown one.
    if (op.starts_with("file_")) return std::unexpected(fail("the machine is off: files need the simulated kernel"));
    return std::unexpected(fail("unknown request " + op));
  } catch (const json::exception& e) {
    // Missing or mistyped fields throw from within the branches above and end up here as an
    // ordinary error result.
    return std::unexpected(fail(std::string("malformed request: ") + e.what()));
  }
}

std::string LowerASCII(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 0x7F.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace kelvo::platform::simkernel
