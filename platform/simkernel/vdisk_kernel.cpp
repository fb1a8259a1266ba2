// The virtual disk API of the simulated machine: VHDX files opened by path,
// their facts, resilient change tracking over the file's change journal,
// and attachment as a read-only disk. An attached disk is a disk of the
// tables like any other ("\\.\PhysicalDriveN") without an image of its
// own: as on a Windows host, nothing is copied at attach; reads come from
// the VHDX file through its block allocation table, and GET LBA STATUS
// answers from that table (the blocks it holds no data for read as zeros
// and report deallocated).
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/simkernel/json_fields.h"
#include "platform/simkernel/kernel.h"
#include "platform/winsim/rct_journal.h"
#include "platform/winsim/vhdx.h"

namespace kelvo::platform::simkernel {

using json = nlohmann::json;

namespace {

// Answers the calls that need an attached disk when the handle has none.
constexpr std::uint32_t kErrDevNotExist = 55;
// Answers when the VHDX image or its change journal cannot be loaded.
constexpr std::uint32_t kErrFileCorrupt = 1392;

// Data and a non-zero status can travel together: a change query cut short sends its ranges with
// kErrMoreData.
Reply vdiskAnswer(const json& j, std::uint32_t status = 0) {
  Reply r;
  r.status = status;
  std::string text = j.dump();
  r.data.assign(text.begin(), text.end());
  return r;
}

// Two digits for each byte in stored order, so 0x0a gives "0a" and the whole is 32 characters
// without dashes.
std::string vdiskHex(const std::array<std::uint8_t, 16>& g) {
  std::string s;
  for (auto b : g) s += fmt::format("{:02x}", b);
  return s;
}

// An attached disk's bytes as the partition-table reader's file.
class vhdxContent final : public common::disk::diskfs::util::File {
 public:
  // Keeps a reference only, so the AttachedVhdx must outlive this object.
  explicit vhdxContent(const AttachedVhdx& v) : v_(v) {}
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    // Checked before the cast below, which would turn -1 into a huge unsigned offset.
    if (offset < 0) return std::unexpected(errs::Plain("negative offset"));
    std::vector<Segment> segs;
    v_.Segments(static_cast<std::uint64_t>(offset), buf.size(), segs);
    // The count comes from the mapped segments, not from the buffer, so a range mapped only in
    // part gives a short read.
    const size_t n = SegmentsLength(segs);
    if (ReadSegments(segs, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), n))) {
      return std::unexpected(errs::Plain("virtual disk: a read of its file failed"));
    }
    return n;
  }
  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Whence 2 is the end of the file: Seek(0, 2) returns the virtual size. No position is kept,
    // as ReadAt takes its own offset.
    if (whence != 2) return std::unexpected(errs::Plain("virtual disk: only its end is sought"));
    return static_cast<std::int64_t>(v_.table.Info().virtualSize) + offset;
  }
  errs::Result<size_t> WriteAt(std::span<const char>, std::int64_t) override {
    return std::unexpected(errs::Plain("an attached virtual disk is read-only"));
  }

 private:
  const AttachedVhdx& v_;
};

}  // namespace

// Translates a range of the virtual disk into pieces of the VHDX file. A piece with file offset 0
// has no data there and gets a null file, which marks it as zeros. Pieces are appended; out is not
// cleared.
void AttachedVhdx::Segments(std::uint64_t offset, std::uint64_t length, std::vector<Segment>& out) const {
  for (const auto& p : table.Map(offset, length)) {
    out.push_back({p.fileOffset ? file : nullptr, static_cast<std::int64_t>(p.fileOffset), static_cast<size_t>(p.length)});
  }
}

// The caller holds mu_ and passes the entry in vdisks_ itself, since the attachment is cleared in
// it. A disk that is not attached counts as success, and an injected fault returns before anything
// changes.
std::uint32_t Kernel::detachLocked(VirtualDisk& v) {
  if (!v.attached) return 0;
  if (auto e = faultLocked("DetachVirtualDisk", v.path)) return e;
  std::uint32_t n = *v.attached;
  v.attached.reset();
  // Handles of the disk that are still open see a device gone.
  if (auto st = storage_.RemoveDisk(n); !st) return kErrDeviceNotConnected;
  (void)reloadLocked();
  return 0;
}

std::uint32_t Kernel::closeVirtualDisk(std::uint64_t session, std::uint64_t handle) {
  std::lock_guard lock(mu_);
  auto it = vdisks_.find(handle);
  if (it == vdisks_.end() || it->second.session != session) return kErrInvalidHandle;
  // Closing the last handle of a disk attached without the permanent flag
  // detaches it, whatever a detach fault says.
  if (it->second.attached) {
    // Goes to the storage directly, not through detachLocked, because that would stop at an
    // injected fault. The handle is erased below even when the removal fails.
    std::uint32_t n = *it->second.attached;
    if (storage_.RemoveDisk(n)) (void)reloadLocked();
  }
  vdisks_.erase(it);
  return 0;
}

std::vector<std::uint32_t> Kernel::AttachedVirtualDisks() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> out;
  // A non-empty virtualSource is what tells an attached virtual disk from one with its own image.
  // The answer covers the disks of all sessions.
  for (const auto& d : tables_.disks) {
    if (!d.virtualSource.empty()) out.push_back(d.number);
  }
  return out;
}

// Handles one vdisk_ request. Opening makes a handle owned by the session; the other calls look
// theirs up and work on a copy of its entry, so files can be read without holding mu_. Calls that
// change the entry must take the lock and find it again.
Reply Kernel::VirtualDiskCall(std::uint64_t session, const std::string& call, const json& req) {
  if (call == "vdisk_open") {
    std::string path = Required<std::string>(req, "path");
    auto host = machine_->MapPath(path);
    if (!host) return Failed(kErrFileNotFound);
    {
      // Held only for the checks, so that the file is opened and parsed without blocking the
      // kernel.
      std::lock_guard lock(mu_);
      if (!on_) return Failed(kErrNotReady);
      if (auto e = faultLocked("OpenVirtualDisk", path)) return Failed(e);
    }
    // errno must be read right after access, before another call can overwrite it.
    if (::access(host->c_str(), F_OK) != 0) return Failed(errno == ENOENT ? kErrFileNotFound : kErrAccessDenied);
    // Parsed only to refuse a bad file now; the image is dropped, and later calls open it again by
    // host path.
    if (auto img = winsim::VhdxImage::Open(*host); !img) return Failed(kErrFileCorrupt);
    std::lock_guard lock(mu_);
    std::uint64_t h = nextHandle_++;
    vdisks_[h] = VirtualDisk{session, path, *host, std::nullopt};
    return Reply{0, h, 0, {}};
  }

  std::uint64_t handle = Required<std::uint64_t>(req, "handle");
  VirtualDisk v;
  {
    std::lock_guard lock(mu_);
    auto it = vdisks_.find(handle);
    // A handle of another session is answered like an unknown one.
    if (it == vdisks_.end() || it->second.session != session) return Failed(kErrInvalidHandle);
    v = it->second;
  }

  if (call == "vdisk_info") {
    std::string what = Required<std::string>(req, "what");
    auto img = winsim::VhdxImage::Open(v.hostPath);
    if (!img) return Failed(kErrFileCorrupt);
    const auto& in = img->Info();
    if (what == "identifier") return vdiskAnswer({{"identifier", vdiskHex(in.diskID)}});
    if (what == "size") {
      struct stat st{};
      ::stat(v.hostPath.c_str(), &st);
      return vdiskAnswer({{"virtual_size", in.virtualSize},
                          {"physical_size", static_cast<std::uint64_t>(st.st_size)},
                          {"block_size", in.blockSize},
                          {"sector_size", in.logicalSectorSize}});
    }
    if (what == "change_tracking") {
      // Two layers: a failed load is an error, while a loaded but empty result means the file has
      // no change tracking, reported as not enabled with an empty id.
      auto j = winsim::LoadJournal(v.hostPath);
      if (!j) return Failed(kErrFileCorrupt);
      return vdiskAnswer({{"enabled", j->has_value()},
                          {"newer_changes", false},
                          {"most_recent_id", *j ? (*j)->Current() : std::string()}});
    }
    return Failed(kErrInvalidParameter);
  }

  if (call == "vdisk_attach") {
    {
      std::lock_guard lock(mu_);
      if (v.attached) return Failed(kErrBusy);
      if (auto e = faultLocked("AttachVirtualDisk", v.path)) return Failed(e);
    }
    auto img = winsim::VhdxImage::Open(v.hostPath);
    if (!img) return Failed(kErrFileCorrupt);
    auto file = ImageFile::OpenReadOnly(v.hostPath);
    if (!file) return Failed(kErrAccessDenied);
    // Shared, so the table and the open file live on in vhdxDisks_ after this call returns.
    auto backing = std::make_shared<const AttachedVhdx>(AttachedVhdx{std::move(*img), std::move(*file)});
    ::mkdir(storage_.Dir().c_str(), 0755);  // a machine without disks has no folder yet
    std::lock_guard lock(mu_);
    // The lock was released while the files were opened, so the handle may have been closed or
    // attached meanwhile; both are checked again.
    auto it = vdisks_.find(handle);
    if (it == vdisks_.end() || it->second.attached) return Failed(it == vdisks_.end() ? kErrInvalidHandle : kErrBusy);
    const auto& in = backing->table.Info();
    vhdxContent content(*backing);
    auto n = storage_.AddVirtualDisk(content, static_cast<std::int64_t>(in.virtualSize), in.logicalSectorSize, v.path,
                                     winsim::FormatWindowsGUID(in.diskID));
    if (!n) return Failed(kErrInvalidParameter);
    // Written to the map's entry, as v is only a copy.
    it->second.attached = *n;
    // Stored before the reload, so that the disk's bytes can already be found under its number.
    vhdxDisks_[*n] = backing;
    (void)reloadLocked();
    return vdiskAnswer({{"number", *n}});
  }

  if (call == "vdisk_physical_path") {
    if (!v.attached) return Failed(kErrDevNotExist);
    std::lock_guard lock(mu_);
    if (auto e = faultLocked("GetVirtualDiskPhysicalPath", v.path)) return Failed(e);
    return vdiskAnswer({{"path", fmt::format("\\\\.\\PhysicalDrive{}", *v.attached)}});
  }

  if (call == "vdisk_detach") {
    std::lock_guard lock(mu_);
    // Looked up again because detachLocked must clear the entry in the map, not the copy.
    auto it = vdisks_.find(handle);
    if (it == vdisks_.end()) return Failed(kErrInvalidHandle);
    if (!it->second.attached) return Failed(kErrDevNotExist);
    return Failed(detachLocked(it->second));
  }

  if (call == "vdisk_query_changes") {
    std::string baseline = Required<std::string>(req, "baseline");
    std::uint64_t offset = Required<std::uint64_t>(req, "offset");
    std::uint64_t length = Required<std::uint64_t>(req, "length");
    std::uint64_t most = Required<std::uint64_t>(req, "max");
    // Also guards the loop below: with a maximum of 0, ranges.back() would be read from an empty
    // array.
    if (most == 0) return Failed(kErrInvalidParameter);
    auto j = winsim::LoadJournal(v.hostPath);
    if (!j) return Failed(kErrFileCorrupt);
    if (!*j) return Failed(kErrNotSupported);
    auto img = winsim::VhdxImage::Open(v.hostPath);
    if (!img) return Failed(kErrFileCorrupt);
    auto since = (*j)->Since(baseline, img->Info().logicalSectorSize);
    if (!since) return Failed(kErrInvalidParameter);
    std::uint64_t end = offset + length;
    json ranges = json::array();
    std::uint64_t processed = length;
    std::uint32_t status = 0;
    // Clips each change to the range asked for. With offset 4096 and length 8192, end is 12288,
    // and a change of 6144 bytes at 0 becomes 2048 bytes at 4096.
    for (auto [o, l] : *since) {
      std::uint64_t from = std::max(o, offset), to = std::min(o + l, end);
      if (from >= to) continue;
      // Reached only when one more overlapping change exists, so exactly max ranges still count as
      // complete. In the example above with max 1, processed is 4096 + 2048 - 4096 = 2048 and the
      // caller goes on at 6144. This relies on the changes coming in ascending order.
      if (ranges.size() == most) {
        // The caller asks again from where this answer stops.
        processed = ranges.back()[0].get<std::uint64_t>() + ranges.back()[1].get<std::uint64_t>() - offset;
        status = kErrMoreData;
        break;
      }
      ranges.push_back({from, to - from});
    }
    return vdiskAnswer({{"ranges", ranges}, {"processed", processed}}, status);
  }
  return Failed(kErrInvalidParameter);
}

}  // namespace kelvo::platform::simkernel
