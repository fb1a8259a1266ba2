// The kernel's side of shadow copies: making a set of copies at one point
// in time, their devices (reads, writes, controls, the read-only file-system
// view) and deleting them.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/disk/diskfs/partition/gpt/guid.h"
#include "platform/simkernel/json_fields.h"
#include "platform/simkernel/kernel.h"
#include "platform/winsim/host.h"

namespace kelvo::platform::simkernel {

namespace gpt = common::disk::diskfs::partition::gpt;
using nlohmann::json;

namespace {

Reply answer(std::uint32_t status, const json& body) {
  Reply r;
  r.status = status;
  std::string text = body.dump();
  r.data.assign(text.begin(), text.end());
  return r;
}
Reply refused(std::uint32_t status, const std::string& text) { return answer(status, {{"error", text}}); }

// A GUID text in the braced upper-case form, or empty when it is none.
std::string braced(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  auto g = gpt::ParseGUID(text);
  return g ? "{" + gpt::FormatGUID(*g, true) + "}" : "";
}

std::string newGUID() { return "{" + gpt::FormatGUID(gpt::NewGUID(), true) + "}"; }

// Now as Windows stamps files: 100-ns intervals since 1601.
std::int64_t fileTimeNow() {
  constexpr std::int64_t kEpochDelta = 116444736000000000;  // 1601 to 1970
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return kEpochDelta + ns.count() / 100;
}

json describe(const ShadowRec& s, size_t inSet) {
  json j = ShadowToJSON(s);
  j["device"] = s.DeviceName();
  j["device_object"] = s.DeviceObject();
  j["original_volume_name"] = "\\\\?\\Volume{" + s.volume + "}\\";
  j["snapshots_count"] = inSet;
  return j;
}

}  // namespace

const VolumeRec* Kernel::deviceLocked(const Handle& h) const {
  return h.shadow ? shadows_->Device(h.shadow) : volumeLocked(h.volume);
}

const VolumeRec* Kernel::volumeLocked(std::string_view guid) const {
  if (const VolumeRec* v = tables_.Volume(guid)) return v;
  return shadows_->DeviceByGUID(guid);
}

std::uint32_t Kernel::volumeBytesWriteLocked(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data) {
  if (auto e = shadows_->SaveBefore(h.volume, offset, static_cast<std::int64_t>(data.size()), originLocked(h.volume))) {
    return e;
  }
  return writeSegmentsLocked(h, offset, data);
}

OriginRead Kernel::originLocked(const std::string& guid) {
  return [this, guid](std::int64_t offset, std::span<std::uint8_t> out) -> std::uint32_t {
    Handle h;
    h.volume = guid;
    std::vector<Segment> segs;
    if (auto e = mapLocked(h, offset, out.size(), segs, false)) return e;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(SegmentsLength(segs)), out.end(), 0);
    return ReadSegments(segs, out);
  };
}

std::uint32_t Kernel::shadowReadLocked(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out) {
  const ShadowRec* s = shadows_->ByNumber(n);
  if (!s) return kErrDeviceNotConnected;
  return shadows_->Read(n, offset, out, originLocked(s->volume));
}

std::uint32_t Kernel::shadowBlockRead(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  if (!on_) return kErrNotReady;
  return shadowReadLocked(n, offset, out);
}

Reply Kernel::shadowPlanReadLocked(const Handle& h, std::int64_t offset, std::uint32_t length,
                                   std::vector<Segment>& out, CopyBuffer& copied) {
  const VolumeRec* dev = shadows_->Device(h.shadow);
  const ShadowRec* s = shadows_->ByNumber(h.shadow);
  if (!dev || !s) return Reply{kErrDeviceNotConnected, 0, 0, {}};
  std::uint32_t sector = 512;
  if (const DiskRec* d = tables_.Disk(dev->extents.front().disk)) sector = d->sectorSize;
  if (offset < 0) return Reply{kErrInvalidParameter, 0, 0, {}};
  if ((h.flags & kFlagNoBuffering) && (offset % sector || length % sector)) return Reply{kErrInvalidParameter, 0, 0, {}};
  if (offset >= s->length) return Reply{};
  size_t n = static_cast<size_t>(std::min<std::int64_t>(length, s->length - offset));
  // The bytes are copied now, under the lock: a write to the volume after
  // this answer must not change what the copy reads, nor may the copy's
  // deletion. They go out of the caller's buffer, not as the image's pages
  // (which the write would change while they wait in a pipe).
  std::span<std::uint8_t> bytes = copied.Take(n);
  if (auto e = shadowReadLocked(h.shadow, offset, bytes)) return Reply{e, 0, 0, {}};
  out.push_back({nullptr, 0, n, bytes.data()});
  return Reply{0, n, 0, {}};
}

std::uint32_t Kernel::shadowWrite(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data) {
  VolumeRec dev;
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  std::uint32_t n = h.shadow;
  {
    std::lock_guard lock(mu_);
    if (!on_) return kErrNotReady;
    const VolumeRec* d = shadows_->Device(n);
    const ShadowRec* s = shadows_->ByNumber(n);
    if (!d || !s) return kErrDeviceNotConnected;
    std::uint32_t sector = 512;
    if (const DiskRec* disk = tables_.Disk(d->extents.front().disk)) sector = disk->sectorSize;
    if ((h.flags & kFlagNoBuffering) && (offset % sector || data.size() % sector)) return kErrInvalidParameter;
    if (!WithinBounds(offset, data.size(), s->length)) return kErrInvalidParameter;
    dev = *d;
    filters = filters_;
  }
  // The copy's device has a filter stack of its own, passed without the
  // kernel's lock as a volume's is.
  std::function<std::uint32_t(size_t, std::int64_t, std::span<const std::uint8_t>)> down =
      [&](size_t level, std::int64_t off, std::span<const std::uint8_t> bytes) -> std::uint32_t {
    if (level < filters.size()) {
      return filters[level]->Write(dev, off, bytes, [&, level](std::int64_t o, std::span<const std::uint8_t> b) {
        return down(level + 1, o, b);
      });
    }
    // A copy's device is never held: a write a filter admitted on its way
    // down leaves the count at once.
    if (writeAdmitted) {
      writeAdmitted = false;
      holds_.Leave(dev.guid);
    }
    std::lock_guard lock(mu_);
    if (!on_) return kErrNotReady;
    const ShadowRec* s = shadows_->ByNumber(n);
    if (!s) return kErrDeviceNotConnected;
    return shadows_->Write(n, off, bytes, originLocked(s->volume));
  };
  return down(0, offset, data);
}

ControlAnswer Kernel::shadowControlDown(std::uint32_t n, const VolumeControl& control) {
  VolumeRec dev;
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  {
    std::lock_guard lock(mu_);
    if (!on_) return {kErrNotReady, {}};
    const VolumeRec* d = shadows_->Device(n);
    if (!d) return {kErrDeviceNotConnected, {}};
    dev = *d;
    filters = filters_;
  }
  std::function<ControlAnswer(size_t, const VolumeControl&)> down = [&](size_t level,
                                                                        const VolumeControl& c) -> ControlAnswer {
    if (level == filters.size()) return shadowBottomControl(n, c);
    return filters[level]->Control(dev, c, [&, level](const VolumeControl& next) { return down(level + 1, next); });
  };
  return down(0, control);
}

ControlAnswer Kernel::ControlBelow(const std::string& volume, const VolumeControl& control) {
  std::uint32_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (const VolumeRec* d = shadows_->DeviceByGUID(volume)) n = d->shadowCopy;
  }
  return n ? shadowBottomControl(n, control) : bottomControl(volume, control);
}

// The bottom of a copy's stack: the shadow-copy device itself.
ControlAnswer Kernel::shadowBottomControl(std::uint32_t n, const VolumeControl& c) {
  std::lock_guard lock(mu_);
  const ShadowRec* s = shadows_->ByNumber(n);
  if (!on_ || !s) return {kErrDeviceNotConnected, {}};
  std::uint32_t outLength = c.outLength;
  ControlAnswer r;
  switch (c.code) {
    case kIoctlVolsnapQueryOriginalVolumeName: {
      // A u16 byte count, then the origin's device name in UTF-16.
      const std::string& name = s->originDevice;
      size_t bytes = 2 * name.size();
      if (outLength < 2 + bytes) return {kErrInsufficientBuffer, {}};
      r.data.resize(2 + bytes);
      r.data[0] = static_cast<std::uint8_t>(bytes);
      r.data[1] = static_cast<std::uint8_t>(bytes >> 8);
      for (size_t i = 0; i < name.size(); ++i) r.data[2 + 2 * i] = static_cast<std::uint8_t>(name[i]);
      return r;
    }
    case kIoctlDiskGetLengthInfo: {
      if (outLength < 8) return {kErrInsufficientBuffer, {}};
      r.data.resize(8);
      for (int i = 0; i < 8; ++i) r.data[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(s->length) >> (8 * i));
      return r;
    }
    // A copy is no volume on the disks: it has no extents there, and
    // nothing else a volume answers.
    default: return {kErrInvalidFunction, {}};
  }
}

void Kernel::startShadowFiltersLocked() {
  for (const ShadowRec* s : shadows_->List()) {
    if (const VolumeRec* dev = shadows_->Device(s->number)) startFiltersLocked(*dev);
  }
}

Reply Kernel::shadowAdmin(const json& req) {
  std::string op = Required<std::string>(req, "op");
  if (op == "vss_create") return createShadows(req);
  if (op == "vss_delete") return deleteShadows(req);
  if (op == "vss_list") {
    std::lock_guard lock(mu_);
    if (!on_) return refused(kErrNotReady, "the machine is off");
    json list = json::array();
    for (const ShadowRec* s : shadows_->List()) list.push_back(describe(*s, shadows_->CountOf(s->set)));
    return answer(0, {{"shadows", list}});
  }
  return refused(kErrInvalidParameter, "unknown request " + op);
}

// {"op":"vss_create","volumes":[name,...],"ids":[GUID,...],"set":GUID,
//  "provider":GUID,"attributes":N}: one copy of each volume, all of the same
// moment. ids, set and provider are optional (fresh GUIDs, the system
// provider).
Reply Kernel::createShadows(const json& req) {
  struct Want {
    std::string guid, id;
    std::shared_ptr<Mount> mount;
    std::string fileSystem;
    BlockDevice dev;
  };
  std::vector<Want> wants;
  std::string set, provider;
  std::uint32_t attributes = 0;
  try {
    set = req.contains("set") ? braced(Required<std::string>(req, "set")) : newGUID();
    provider = braced(Field<std::string>(req, "provider", "{b5946137-7b9f-4925-af80-51abd60b20d5}"));
    attributes = Field<std::uint32_t>(req, "attributes", 0);
    if (set.empty() || provider.empty()) return refused(kErrInvalidParameter, "invalid set or provider ID");
    std::lock_guard lock(mu_);
    if (!on_) return refused(kErrNotReady, "the machine is off");
    auto names = req.at("volumes");
    auto ids = req.value("ids", json::array());
    if (!names.is_array() || names.empty()) return refused(kErrInvalidParameter, "no volumes");
    if (!ids.is_array()) return refused(kErrInvalidParameter, "ids must be a list");
    for (size_t i = 0; i < names.size(); ++i) {
      std::string name = FieldValue<std::string>(names[i], "volumes");
      const VolumeRec* v = findVolumeLocked(name);
      if (!v) v = tables_.Volume(LowerASCII(name));
      if (!v || v->shadowCopy) return refused(kErrFileNotFound, "no volume " + name);
      if (v->notReady || v->extents.empty()) return refused(kErrNotReady, "volume " + name + " is not ready");
      if (v->fileSystem != "NTFS" && v->fileSystem != "ReFS") {
        return refused(kErrInvalidParameter, "volume " + name + " does not support shadow copies");
      }
      for (const auto& w : wants) {
        if (w.guid == v->guid) return refused(kErrInvalidParameter, "volume " + name + " named twice");
      }
      Want w;
      w.guid = v->guid;
      w.id = i < ids.size() ? braced(FieldValue<std::string>(ids[i], "ids")) : newGUID();
      if (w.id.empty()) return refused(kErrInvalidParameter, "invalid shadow copy ID");
      w.fileSystem = v->fileSystem;
      if (mounter_ && v->fileSystem == "NTFS") w.mount = mountLocked(*v, w.dev);
      wants.push_back(std::move(w));
    }
  } catch (const json::exception& e) {
    return refused(kErrInvalidParameter, std::string("malformed request: ") + e.what());
  }
  // The file systems are quiet while the copies are made: each volume is
  // quieted in turn (in one order, so that two sets cannot block each
  // other), which waits for the client's file request in progress and keeps
  // new ones out. The mount lock itself is let go before the holds: a
  // filter may use the file system while it handles one.
  std::vector<Want*> byGUID;
  for (auto& w : wants) byGUID.push_back(&w);
  std::sort(byGUID.begin(), byGUID.end(), [](const Want* a, const Want* b) { return a->guid < b->guid; });
  struct Quieted {
    std::vector<std::shared_ptr<Mount>> mounts;
    ~Quieted() {
      for (auto& m : mounts) {
        std::lock_guard lock(m->mu);
        m->quiet = false;
        m->cv.notify_all();
      }
    }
  } quieted;
  for (Want* wp : byGUID) {
    Want& w = *wp;
    if (!w.mount) continue;
    auto lock = lockMount(*w.mount);
    w.mount->quiet = true;
    quieted.mounts.push_back(w.mount);
    if (!w.mount->fs) {
      auto fs = mounter_(w.fileSystem, w.dev);
      if (fs) w.mount->fs = std::move(*fs);
    }
    // The copy's storage file, where Windows keeps it: readers of the copy
    // find it there and leave its blocks out of a backup.
    if (w.mount->fs) {
      std::string zeros(2 * 65536, '0');
      (void)w.mount->fs->Call({{"op", "file_put"},
                               {"path", std::string(kDiffAreaFolder) + "\\" + w.id + kDiffAreaSuffix},
                               {"data", zeros}});
    }
  }
  // The volumes' writes are held down their stacks (the filters see the
  // hold: it is the moment the copies show), the copies are made, and the
  // writes go on.
  std::vector<std::string> held;
  auto release = [&] {
    for (const auto& g : held) (void)SendVolumeControl(g, kIoctlVolsnapReleaseWrites, {}, 0);
  };
  for (Want* wp : byGUID) {
    Reply h = SendVolumeControl(wp->guid, kIoctlVolsnapFlushAndHoldWrites, {}, 0);
    if (h.status) {
      release();
      return refused(h.status, "cannot hold the writes of volume " + wp->guid);
    }
    held.push_back(wp->guid);
  }
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{release};
  std::lock_guard lock(mu_);
  if (!on_) return refused(kErrNotReady, "the machine is off");
  std::string host = winsim::HostName(*machine_).value_or("");
  std::vector<std::uint32_t> made;
  for (const auto& w : wants) {
    const VolumeRec* v = tables_.Volume(w.guid);
    errs::Result<const ShadowRec*> s = std::unexpected(errs::Plain("volume " + w.guid + " left"));
    if (v) {
      ShadowRec rec;
      rec.id = w.id;
      rec.set = set;
      rec.provider = provider;
      rec.attributes = attributes;
      rec.created = fileTimeNow();
      rec.originatingMachine = rec.serviceMachine = host;
      s = shadows_->Add(std::move(rec), *v);
    }
    if (!s) {
      for (auto n : made) (void)shadows_->Remove(n);
      return refused(kErrInvalidParameter, s.error()->Text());
    }
    made.push_back((*s)->number);
  }
  shadows_->Bind(tables_);
  json list = json::array();
  for (auto n : made) {
    startFiltersLocked(*shadows_->Device(n));
    list.push_back(describe(*shadows_->ByNumber(n), made.size()));
  }
  return answer(0, {{"set", set}, {"shadows", list}});
}

// {"op":"vss_delete"} with "set": GUID, "id": GUID, "number": N or
// "all": true; the answer counts what went ({"deleted":N}).
Reply Kernel::deleteShadows(const json& req) {
  std::vector<std::shared_ptr<Mount>> views;
  std::vector<std::pair<std::string, std::shared_ptr<Mount>>> storage;  // copy ID, its origin's mount
  size_t deleted = 0;
  {
    std::lock_guard lock(mu_);
    if (!on_) return refused(kErrNotReady, "the machine is off");
    std::string set, id;
    std::uint32_t number = 0;
    bool all = false;
    try {
      set = braced(Field<std::string>(req, "set", ""));
      id = braced(Field<std::string>(req, "id", ""));
      number = Field<std::uint32_t>(req, "number", 0);
      all = Field<bool>(req, "all", false);
    } catch (const json::exception& e) {
      return refused(kErrInvalidParameter, std::string("malformed request: ") + e.what());
    }
    if (req.contains("set") && set.empty()) return refused(kErrInvalidParameter, "invalid set ID");
    if (req.contains("id") && id.empty()) return refused(kErrInvalidParameter, "invalid shadow copy ID");
    if (set.empty() && id.empty() && number == 0 && !all) return refused(kErrInvalidParameter, "nothing named to delete");
    struct Gone {
      std::uint32_t number;
      std::string volume, id;
    };
    std::vector<Gone> gone;
    for (const ShadowRec* s : shadows_->List()) {
      if (all || (!set.empty() && s->set == set) || (!id.empty() && s->id == id) || s->number == number) {
        gone.push_back({s->number, s->volume, s->id});
      }
    }
    for (const auto& [n, volume, copyId] : gone) {
      if (const VolumeRec* dev = shadows_->Device(n)) {
        auto it = mounts_.find(dev->guid);
        if (it != mounts_.end()) {
          views.push_back(it->second);
          mounts_.erase(it);
        }
        started_.erase(dev->guid);
      }
      if (auto s = shadows_->Remove(n); !s) return refused(kErrInvalidParameter, s.error()->Text());
      ++deleted;
      auto it = mounts_.find(volume);
      if (it != mounts_.end()) storage.emplace_back(copyId, it->second);
    }
  }
  // The copies' read-only views unmount; a request still in one finds its
  // device gone.
  for (auto& m : views) {
    std::lock_guard lock(m->mu);
    m->fs.reset();
  }
  // Their storage files on the origins go with them, as on Windows: a file
  // left behind for each copy ever made would be one more name for every
  // later backup to look up and leave out.
  for (auto& [copyId, m] : storage) {
    std::lock_guard lock(m->mu);
    if (m->fs) (void)m->fs->Remove(std::string(kDiffAreaFolder) + "\\" + copyId + kDiffAreaSuffix);
  }
  return answer(0, {{"deleted", deleted}});
}

}  // namespace kelvo::platform::simkernel
