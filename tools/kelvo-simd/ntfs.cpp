#include "tools/kelvo-simd/ntfs.h"

#include "platform/simkernel/kernel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// The library's headers expect the configuration of its own build: these
// are the settings of the packaged library (its exported xattr-mapping
// functions show XATTR_MAPPINGS, which changes ntfs_volume's layout).
#define HAVE_STDINT_H 1
#define HAVE_STDIO_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_ERRNO_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_UNISTD_H 1
#define HAVE_FCNTL_H 1
#define HAVE_LIMITS_H 1
#define HAVE_STDARG_H 1
#define HAVE_SYS_PARAM_H 1
#define HAVE_FFS 1
#define HAVE_DAEMON 1
#define HAVE_STRSEP 1
#define XATTR_MAPPINGS 1
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/param.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/cache.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace kelvo::tools::simd::ntfs {

using namespace platform::simkernel;

namespace {

using nlohmann::json;

// The block device behind one mounted volume.
struct Device {
  BlockDevice block;
  s64 pos = 0;
};

Device* dev(struct ntfs_device* d) { return static_cast<Device*>(d->d_private); }

s64 transfer(struct ntfs_device* d, void* rbuf, const void* wbuf, s64 count, s64 offset) {
  Device* b = dev(d);
  if (offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (offset >= b->block.length) return 0;
  count = std::min<s64>(count, b->block.length - offset);
  std::uint32_t e = 0;
  s64 sector = b->block.sectorSize;
  if (rbuf) {
    e = b->block.read(offset, {static_cast<std::uint8_t*>(rbuf), static_cast<size_t>(count)});
  } else if (offset % sector == 0 && count % sector == 0) {
    e = b->block.write(offset, {static_cast<const std::uint8_t*>(wbuf), static_cast<size_t>(count)});
  } else {
    // A disk takes whole sectors: the library's partial writes become a
    // read of the sectors around them and a write of whole sectors, which
    // is what the filters below a real file system see.
    s64 start = offset / sector * sector;
    s64 end = std::min<s64>((offset + count + sector - 1) / sector * sector, b->block.length);
    std::vector<std::uint8_t> buf(static_cast<size_t>(end - start));
    e = b->block.read(start, buf);
    if (!e) {
      std::memcpy(buf.data() + (offset - start), wbuf, static_cast<size_t>(count));
      e = b->block.write(start, buf);
    }
  }
  if (e) {
    errno = e == 19 ? EROFS : EIO;  // ERROR_WRITE_PROTECT
    return -1;
  }
  return count;
}

int opOpen(struct ntfs_device* d, int) {
  NDevSetOpen(d);
  NDevSetBlock(d);
  return 0;
}
int opClose(struct ntfs_device* d) {
  NDevClearOpen(d);
  return 0;
}
s64 opSeek(struct ntfs_device* d, s64 offset, int whence) {
  Device* b = dev(d);
  s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? b->pos : b->block.length;
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  b->pos = base + offset;
  return b->pos;
}
s64 opRead(struct ntfs_device* d, void* buf, s64 count) {
  s64 n = transfer(d, buf, nullptr, count, dev(d)->pos);
  if (n > 0) dev(d)->pos += n;
  return n;
}
s64 opWrite(struct ntfs_device* d, const void* buf, s64 count) {
  s64 n = transfer(d, nullptr, buf, count, dev(d)->pos);
  if (n > 0) dev(d)->pos += n;
  return n;
}
s64 opPread(struct ntfs_device* d, void* buf, s64 count, s64 offset) { return transfer(d, buf, nullptr, count, offset); }
s64 opPwrite(struct ntfs_device* d, const void* buf, s64 count, s64 offset) {
  return transfer(d, nullptr, buf, count, offset);
}
int opSync(struct ntfs_device*) { return 0; }
int opStat(struct ntfs_device* d, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFBLK | 0600;
  st->st_size = dev(d)->block.length;
  st->st_blksize = dev(d)->block.sectorSize;
  return 0;
}
int opIoctl(struct ntfs_device* d, unsigned long request, void* arg) {
  (void)d, (void)request, (void)arg;
  errno = ENOTTY;
  return -1;
}

struct ntfs_device_operations kOps = {opOpen, opClose, opSeek, opRead, opWrite, opPread, opPwrite, opSync, opStat,
                                      opIoctl};

errs::Err sysErr(const std::string& what) { return errs::Errno(errno ? errno : EIO, what); }

// A path inside the volume ("\dir\file" or "dir/file") as its components.
errs::Result<std::vector<std::string>> components(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path + "\\") {
    if (c == '\\' || c == '/') {
      if (cur == "..") return std::unexpected(errs::Plain("path leaves the volume: " + path));
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string p;
  for (size_t i = 0; i < n; ++i) p += "/" + parts[i];
  return p.empty() ? "/" : p;
}

// Closes an inode or attribute when it leaves scope.
// An inode whose folder is open too is closed through it: the library
// would otherwise open a second inode of the folder's record.
struct InodeRef {
  ntfs_inode* ni = nullptr;
  ntfs_inode* dir = nullptr;
  ~InodeRef() {
    if (ni && dir) {
      ntfs_inode_close_in_dir(ni, dir);
    } else if (ni) {
      ntfs_inode_close(ni);
    }
  }
};
struct AttrRef {
  ntfs_attr* na = nullptr;
  ~AttrRef() {
    if (na) ntfs_attr_close(na);
  }
};

std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

errs::Result<std::vector<std::uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2) return std::unexpected(errs::Plain("data: odd number of hexadecimal digits"));
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int h = val(s[2 * i]), l = val(s[2 * i + 1]);
    if (h < 0 || l < 0) return std::unexpected(errs::Plain("data: bad hexadecimal digits"));
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return out;
}

class Volume final : public MountedFileSystem {
 public:
  Volume(ntfs_volume* vol, std::unique_ptr<Device> device) : vol_(vol), device_(std::move(device)) {}
  ~Volume() override {
    // Unmounting writes the volume's state back and releases the device.
    ntfs_umount(vol_, FALSE);
  }

  errs::Result<json> Call(const json& req) override {
    try {
      std::string op = req.at("op");
      auto parts = components(req.value("path", ""));
      if (!parts) return std::unexpected(parts.error());
      if (op == "file_put") {
        auto data = unhex(req.value("data", ""));
        if (!data) return std::unexpected(data.error());
        return put(*parts, *data);
      }
      if (op == "file_get") return get(*parts);
      if (op == "file_list") return list(*parts);
      if (op == "file_extents") return extents(*parts);
      return std::unexpected(errs::Plain("unknown request " + op));
    } catch (const json::exception& e) {
      return std::unexpected(errs::Plain(std::string("malformed request: ") + e.what()));
    }
  }

  std::uint32_t FileControl(const std::string& path, std::uint32_t code, std::span<const std::uint8_t> in,
                            std::uint32_t outLength, std::vector<std::uint8_t>& out) override {
    if (code != kFsctlGetRetrievalPointers) return kErrInvalidFunction;
    auto parts = components(path);
    if (!parts) return kErrInvalidParameter;
    auto f = open(*parts, parts->size());
    if (!f) return kErrFileNotFound;
    InodeRef file{*f};
    AttrRef a{ntfs_attr_open(file.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return kErrInvalidFunction;
    return retrievalPointers(a.na, in, outLength, out);
  }

  std::uint32_t VolumeControl(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t outLength,
                              std::vector<std::uint8_t>& out) override {
    if (code == kFsctlGetNtfsVolumeData) return volumeData(outLength, out);
    if (code == kFsctlGetVolumeBitmap) return bitmap(in, outLength, out);
    return kErrInvalidFunction;
  }

 private:
  static void put64(std::vector<std::uint8_t>& b, size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static void put32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // RETRIEVAL_POINTERS_BUFFER from a STARTING_VCN_INPUT_BUFFER: the runs
  // from the one holding the starting VCN (which the answer rounds down to
  // that run's start); data kept in its record has no clusters (38, as
  // past the end); a buffer too small for every run gets those that fit
  // and ERROR_MORE_DATA, and the caller asks again from the next VCN.
  std::uint32_t retrievalPointers(ntfs_attr* na, std::span<const std::uint8_t> in, std::uint32_t outLength,
                                  std::vector<std::uint8_t>& out) {
    if (in.size() < 8) return kErrInvalidParameter;
    s64 start = 0;
    for (int i = 7; i >= 0; --i) start = start << 8 | in[static_cast<size_t>(i)];
    if (start < 0) return kErrInvalidParameter;
    if (outLength < 32) return kErrInsufficientBuffer;
    if (!NAttrNonResident(na)) return kErrHandleEOF;
    if (ntfs_attr_map_whole_runlist(na)) return kErrNotReady;
    std::vector<runlist_element> runs;
    for (runlist_element* rl = na->rl; rl && rl->length; ++rl) {
      if (rl->vcn + rl->length > start) runs.push_back(*rl);
    }
    if (runs.empty()) return kErrHandleEOF;
    size_t fits = std::min<size_t>(runs.size(), (outLength - 16) / 16);
    out.assign(16 + 16 * fits, 0);
    put32(out, 0, static_cast<std::uint32_t>(fits));
    put64(out, 8, static_cast<std::uint64_t>(runs.front().vcn));
    for (size_t i = 0; i < fits; ++i) {
      put64(out, 16 + 16 * i, static_cast<std::uint64_t>(runs[i].vcn + runs[i].length));
      put64(out, 24 + 16 * i, static_cast<std::uint64_t>(runs[i].lcn < 0 ? -1 : runs[i].lcn));
    }
    return fits < runs.size() ? kErrMoreData : 0;
  }

  // The allocation bitmap's bytes [from, from + n).
  bool bitmapBytes(s64 from, s64 n, std::uint8_t* into) {
    s64 at = 0;
    while (at < n) {
      s64 r = ntfs_attr_pread(vol_->lcnbmp_na, from + at, n - at, into + at);
      if (r <= 0) return false;
      at += r;
    }
    return true;
  }

  // NTFS_VOLUME_DATA_BUFFER.
  std::uint32_t volumeData(std::uint32_t outLength, std::vector<std::uint8_t>& out) {
    constexpr size_t kSize = 96;
    if (outLength < kSize) return kErrInsufficientBuffer;
    std::vector<std::uint8_t> boot(device_->block.sectorSize);
    if (device_->block.read(0, boot)) return kErrNotReady;
    std::uint64_t serial = 0, sectors = 0;
    for (int i = 7; i >= 0; --i) {
      serial = serial << 8 | boot[0x48 + i];
      sectors = sectors << 8 | boot[0x28 + i];
    }
    // Free clusters counted from the bitmap itself, so the two answers
    // agree.
    s64 bytes = (vol_->nr_clusters + 7) / 8;
    std::vector<std::uint8_t> bits(static_cast<size_t>(bytes));
    if (!bitmapBytes(0, bytes, bits.data())) return kErrNotReady;
    s64 used = 0;
    for (s64 c = 0; c < vol_->nr_clusters; ++c) used += bits[static_cast<size_t>(c / 8)] >> (c % 8) & 1;
    out.assign(kSize, 0);
    put64(out, 0, serial);
    put64(out, 8, sectors);
    put64(out, 16, static_cast<std::uint64_t>(vol_->nr_clusters));
    put64(out, 24, static_cast<std::uint64_t>(vol_->nr_clusters - used));
    put32(out, 40, vol_->sector_size);
    put32(out, 44, vol_->cluster_size);
    put32(out, 48, vol_->mft_record_size);
    put32(out, 52, vol_->mft_record_size >= vol_->cluster_size ? vol_->mft_record_size / vol_->cluster_size : 0);
    put64(out, 56, static_cast<std::uint64_t>(vol_->mft_na->initialized_size));
    put64(out, 64, static_cast<std::uint64_t>(vol_->mft_lcn));
    put64(out, 72, static_cast<std::uint64_t>(vol_->mftmirr_lcn));
    put64(out, 80, static_cast<std::uint64_t>(vol_->mft_zone_start));
    put64(out, 88, static_cast<std::uint64_t>(vol_->mft_zone_end));
    return 0;
  }

  // VOLUME_BITMAP_BUFFER from a STARTING_LCN_INPUT_BUFFER: the start is
  // rounded down to a whole byte of the bitmap; a buffer too small for the
  // rest gets what fits and ERROR_MORE_DATA, its size field still counting
  // every remaining cluster.
  std::uint32_t bitmap(std::span<const std::uint8_t> in, std::uint32_t outLength, std::vector<std::uint8_t>& out) {
    if (in.size() < 8) return kErrInvalidParameter;
    s64 start = 0;
    for (int i = 7; i >= 0; --i) start = start << 8 | in[static_cast<size_t>(i)];
    if (start < 0 || start >= vol_->nr_clusters) return kErrInvalidParameter;
    if (outLength < 16) return kErrInsufficientBuffer;
    start &= ~s64{7};
    s64 clusters = vol_->nr_clusters - start;
    s64 need = (clusters + 7) / 8;
    s64 fits = std::min<s64>(need, outLength - 16);
    out.assign(static_cast<size_t>(16 + fits), 0);
    put64(out, 0, static_cast<std::uint64_t>(start));
    put64(out, 8, static_cast<std::uint64_t>(clusters));
    if (!bitmapBytes(start / 8, fits, out.data() + 16)) return kErrNotReady;
    return fits < need ? kErrMoreData : 0;
  }

  errs::Result<ntfs_inode*> open(const std::vector<std::string>& parts, size_t n) {
    errno = 0;
    std::string p = joined(parts, n);
    ntfs_inode* ni = ntfs_pathname_to_inode(vol_, nullptr, p.c_str());
    if (!ni) return std::unexpected(sysErr("open " + p));
    return ni;
  }

  // The child of dir named name, made with the given mode when missing.
  errs::Result<ntfs_inode*> child(ntfs_inode* dir, const std::string& name, mode_t mode) {
    ntfschar* uname = nullptr;
    int len = ntfs_mbstoucs(name.c_str(), &uname);
    if (len < 0) return std::unexpected(sysErr("name " + name));
    struct Free {
      ntfschar* p;
      ~Free() { free(p); }
    } freeName{uname};
    // Not the library's cached lookup by name: it remembers misses, and
    // the file made next would stay unseen.
    u64 ref = ntfs_inode_lookup_by_name(dir, uname, len);
    if (ref != static_cast<u64>(-1)) {
      ntfs_inode* ni = ntfs_inode_open(vol_, ref);
      if (!ni) return std::unexpected(sysErr("open " + name));
      bool isDir = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
      if (isDir != S_ISDIR(mode)) {
        ntfs_inode_close_in_dir(ni, dir);
        return std::unexpected(errs::Plain(name + (isDir ? " is a directory" : " is not a directory")));
      }
      return ni;
    }
    ntfs_inode* ni = ntfs_create(dir, const_cpu_to_le32(0), uname, static_cast<u8>(len), mode);
    if (!ni) return std::unexpected(sysErr("create " + name));
    return ni;
  }

  errs::Result<json> put(const std::vector<std::string>& parts, const std::vector<std::uint8_t>& data) {
    if (parts.empty()) return std::unexpected(errs::Plain("a file needs a name"));
    // The library leaves refusing changes on a read-only mount to its
    // callers: it would change its in-memory inodes and report success.
    if (NVolReadOnly(vol_)) return std::unexpected(errs::Plain("the volume is write-protected"));
    auto root = open(parts, 0);
    if (!root) return std::unexpected(root.error());
    InodeRef dir{*root};
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto d = child(dir.ni, parts[i], S_IFDIR);
      if (!d) return std::unexpected(d.error());
      ntfs_inode_close(dir.ni);
      dir.ni = *d;
    }
    auto f = child(dir.ni, parts.back(), S_IFREG);
    if (!f) return std::unexpected(f.error());
    InodeRef file{*f, dir.ni};
    AttrRef a{ntfs_attr_open(file.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return std::unexpected(sysErr("open data of " + parts.back()));
    if (ntfs_attr_truncate(a.na, 0)) return std::unexpected(sysErr("truncate " + parts.back()));
    s64 at = 0, n = static_cast<s64>(data.size());
    while (at < n) {
      s64 w = ntfs_attr_pwrite(a.na, at, n - at, data.data() + at);
      if (w <= 0) return std::unexpected(sysErr("write " + parts.back()));
      at += w;
    }
    json out = {{"file_id", file.ni->mft_no | static_cast<u64>(le16_to_cpu(file.ni->mrec->sequence_number)) << 48},
                {"size", n}};
    ntfs_attr_close(a.na);
    a.na = nullptr;
    // Closing a changed file updates its entry in the folder: with the
    // folder's inode given, the library does not open a second one for it.
    int rc = ntfs_inode_close_in_dir(file.ni, dir.ni);
    file.ni = nullptr;
    if (rc) return std::unexpected(sysErr("close " + parts.back()));
    return out;
  }

  errs::Result<json> get(const std::vector<std::string>& parts) {
    auto f = open(parts, parts.size());
    if (!f) return std::unexpected(f.error());
    InodeRef file{*f};
    AttrRef a{ntfs_attr_open(file.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return std::unexpected(sysErr("open data of " + joined(parts, parts.size())));
    std::vector<std::uint8_t> out(static_cast<size_t>(a.na->data_size));
    s64 at = 0;
    while (at < a.na->data_size) {
      s64 r = ntfs_attr_pread(a.na, at, a.na->data_size - at, out.data() + at);
      if (r <= 0) return std::unexpected(sysErr("read " + joined(parts, parts.size())));
      at += r;
    }
    return json{{"data", hex(out)}, {"size", out.size()}};
  }

  struct Entry {
    std::string name;
    u64 ref = 0;
    bool directory = false;
  };

  static int fill(void* ctx, const ntfschar* name, const int len, const int type, const s64, const MFT_REF ref,
                  const unsigned dtype) {
    // DOS short names are second names of entries listed by their long
    // name; the metadata files are no one's entries.
    if (type == FILE_NAME_DOS || MREF(ref) < FILE_first_user) return 0;
    char* mb = nullptr;
    if (ntfs_ucstombs(name, len, &mb, 0) < 0) return 0;
    if (std::strcmp(mb, ".") == 0 || std::strcmp(mb, "..") == 0) {
      free(mb);
      return 0;
    }
    static_cast<std::vector<Entry>*>(ctx)->push_back({mb, ref, dtype == NTFS_DT_DIR});
    free(mb);
    return 0;
  }

  errs::Result<json> list(const std::vector<std::string>& parts) {
    std::vector<Entry> entries;
    {
      auto d = open(parts, parts.size());
      if (!d) return std::unexpected(d.error());
      InodeRef dir{*d};
      if (!(dir.ni->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
        return std::unexpected(errs::Plain(joined(parts, parts.size()) + " is not a directory"));
      }
      s64 pos = 0;
      if (ntfs_readdir(dir.ni, &pos, &entries, fill)) return std::unexpected(sysErr("list"));
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    json out = json::array();
    for (const auto& e : entries) {
      json j = {{"name", e.name}, {"file_id", e.ref}, {"directory", e.directory}};
      if (!e.directory) {
        InodeRef ni{ntfs_inode_open(vol_, e.ref)};
        if (ni.ni) j["size"] = ni.ni->data_size;
      }
      out.push_back(j);
    }
    return json{{"entries", out}};
  }

  errs::Result<json> extents(const std::vector<std::string>& parts) {
    auto f = open(parts, parts.size());
    if (!f) return std::unexpected(f.error());
    InodeRef file{*f};
    AttrRef a{ntfs_attr_open(file.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return std::unexpected(sysErr("open data of " + joined(parts, parts.size())));
    json out = {{"cluster_size", vol_->cluster_size}, {"size", a.na->data_size}};
    out["resident"] = !NAttrNonResident(a.na);
    json runs = json::array();
    if (NAttrNonResident(a.na)) {
      if (ntfs_attr_map_whole_runlist(a.na)) return std::unexpected(sysErr("map runs"));
      for (runlist_element* rl = a.na->rl; rl && rl->length; ++rl) {
        // A hole (sparse run) has no clusters: lcn -1.
        runs.push_back({{"vcn", rl->vcn}, {"lcn", rl->lcn < 0 ? -1 : rl->lcn}, {"clusters", rl->length}});
      }
    }
    out["extents"] = runs;
    return out;
  }

  ntfs_volume* vol_;
  std::unique_ptr<Device> device_;
};

}  // namespace

Mounter NewMounter() {
  return [](const std::string& fileSystem, BlockDevice block) -> errs::Result<std::unique_ptr<MountedFileSystem>> {
    if (fileSystem != "NTFS") return std::unexpected(errs::Plain("no driver for the file system " + fileSystem));
    auto device = std::make_unique<Device>();
    device->block = std::move(block);
    std::string name = device->block.name;
    struct ntfs_device* d = ntfs_device_alloc(name.c_str(), 0, &kOps, device.get());
    if (!d) return std::unexpected(sysErr("device " + name));
    errno = 0;
    // A volume a crash left with an unclean log is mounted as Windows
    // would after its own recovery; a read-only one as it is.
    ntfs_volume* vol =
        ntfs_device_mount(d, device->block.readOnly ? NTFS_MNT_RDONLY : NTFS_MNT_RECOVER);
    if (!vol) {
      auto e = errs::Plain(fmt::format("{} is not a readable NTFS volume: {}", name, std::strerror(errno ? errno : EIO)));
      ntfs_device_free(d);
      return std::unexpected(e);
    }
    // Names on Windows compare without regard to case but keep the case
    // they were given (the library's ignore-case mode would store them in
    // lower case).
    NVolClearCaseSensitive(vol);
    ntfs_create_lru_caches(vol);
    return std::make_unique<Volume>(vol, std::move(device));
  };
}

}  // namespace kelvo::tools::simd::ntfs
