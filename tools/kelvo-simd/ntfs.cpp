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
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/misc.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/security.h>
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

constexpr std::uint32_t kErrNotEnoughMemory = 8;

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
      if (op == "file_link") {
        // A second name for the file (a hard link).
        std::string target = joined(*parts, parts->size());
        auto to = components(req.value("link", ""));
        if (!to) return std::unexpected(to.error());
        Walk src, dst;
        if (auto e = walk(target, src); e || !src.exists) return std::unexpected(errs::Plain("open " + target + ": not found"));
        std::string name = joined(*to, to->size());
        if (auto e = walk(name, dst); e || dst.exists || dst.name.empty()) {
          return std::unexpected(errs::Plain("link " + name + ": the name is taken or its folder is missing"));
        }
        if (link(src.ref, dst.parent, dst.name)) return std::unexpected(sysErr("link " + name));
        FileFacts f;
        factsOf(src.ref, f);
        return json{{"file_id", f.id}, {"links", f.links}};
      }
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

  // ---- The Win32 file calls ----

  std::uint32_t Lookup(const std::string& path, FileFacts& out) override {
    Walk w;
    if (auto e = walk(path, w)) return e;
    if (!w.exists) return kErrFileNotFound;
    return factsOf(w.ref, out);
  }

  std::uint32_t Create(const std::string& path, bool directory, std::uint32_t attributes, FileFacts& out) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    Walk w;
    if (auto e = walk(path, w)) return e;
    if (w.exists) return kErrFileExists;
    if (w.name.empty()) return kErrAccessDenied;
    Name n;
    if (auto e = n.Set(w.name)) return e;
    InodeRef dir{ntfs_inode_open(vol_, w.parent)};
    if (!dir.ni) return errnoStatus();
    ntfs_inode* ni = ntfs_create(dir.ni, const_cpu_to_le32(0), n.u, static_cast<u8>(n.len), directory ? S_IFDIR : S_IFREG);
    if (!ni) return errnoStatus();
    InodeRef file{ni, dir.ni};
    if (std::uint32_t set = attributes & kSettable) {
      setFlags(ni, (flagsOf(ni) & ~kSettable) | set);
      NInoSetDirty(ni);
      NInoFileNameSetDirty(ni);
    }
    factsOfOpen(ni, out);
    return 0;
  }

  std::uint32_t Facts(std::uint64_t id, FileFacts& out) override { return factsOf(id, out); }

  std::uint32_t Read(std::uint64_t id, std::int64_t offset, std::span<std::uint8_t> out, size_t& got) override {
    got = 0;
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    if (isDir(f.ni)) return kErrInvalidFunction;
    AttrRef a{ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return errnoStatus();
    if (offset >= a.na->data_size) return 0;
    s64 n = std::min<s64>(static_cast<s64>(out.size()), a.na->data_size - offset);
    while (static_cast<s64>(got) < n) {
      s64 r = ntfs_attr_pread(a.na, offset + static_cast<s64>(got), n - static_cast<s64>(got), out.data() + got);
      if (r <= 0) return errnoStatus();
      got += static_cast<size_t>(r);
    }
    return 0;
  }

  std::uint32_t Write(std::uint64_t id, std::int64_t offset, std::span<const std::uint8_t> data) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    if (isDir(f.ni)) return kErrAccessDenied;
    AttrRef a{ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return errnoStatus();
    s64 end = offset + static_cast<s64>(data.size());
    // Growth first, with every cluster allocated: a write far past the end
    // leaves no hole, as on Windows.
    if (end > a.na->data_size) {
      if (auto e = grow(a.na, end)) return e;
    }
    s64 at = 0, n = static_cast<s64>(data.size());
    while (at < n) {
      s64 w = ntfs_attr_pwrite(a.na, offset + at, n - at, data.data() + at);
      if (w <= 0) return errnoStatus();
      at += w;
    }
    ntfs_inode_update_times(f.ni, static_cast<ntfs_time_update_flags>(NTFS_UPDATE_MCTIME));
    return 0;
  }

  std::uint32_t SetLength(std::uint64_t id, std::int64_t length) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    if (length < 0) return kErrInvalidParameter;
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    if (isDir(f.ni)) return kErrAccessDenied;
    AttrRef a{ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return errnoStatus();
    if (length > a.na->data_size) {
      if (auto e = grow(a.na, length)) return e;
    } else if (length < a.na->data_size && ntfs_attr_truncate(a.na, length)) {
      return errnoStatus();
    }
    ntfs_inode_update_times(f.ni, static_cast<ntfs_time_update_flags>(NTFS_UPDATE_MCTIME));
    return 0;
  }

  std::uint32_t SetValidData(std::uint64_t id, std::int64_t length) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    if (isDir(f.ni)) return kErrInvalidParameter;
    AttrRef a{ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return errnoStatus();
    // Never lowered, never past the end; compressed and sparse data have no
    // valid data length of their own.
    if (length > a.na->data_size) return kErrInvalidParameter;
    if (!NAttrNonResident(a.na)) return 0;
    if (a.na->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) return kErrInvalidParameter;
    if (length < a.na->initialized_size) return kErrInvalidParameter;
    if (length == a.na->initialized_size) return 0;
    // The sizes live in the attribute's first record; only its initialized
    // size changes: the clusters keep whatever they hold.
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(f.ni, nullptr);
    if (!ctx) return errnoStatus();
    if (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
      ntfs_attr_put_search_ctx(ctx);
      return errnoStatus();
    }
    ctx->attr->initialized_size = cpu_to_sle64(length);
    ntfs_inode_mark_dirty(ctx->ntfs_ino);
    ntfs_attr_put_search_ctx(ctx);
    a.na->initialized_size = length;
    return 0;
  }

  std::uint32_t SetAttributes(std::uint64_t id, std::uint32_t attributes) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    setFlags(f.ni, (flagsOf(f.ni) & ~kSettable) | (attributes & kSettable));
    ntfs_inode_update_times(f.ni, static_cast<ntfs_time_update_flags>(NTFS_UPDATE_CTIME));
    NInoSetDirty(f.ni);
    NInoFileNameSetDirty(f.ni);
    return 0;
  }

  std::uint32_t Remove(const std::string& path) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    Walk w;
    if (auto e = walk(path, w)) return e;
    if (!w.exists) return kErrFileNotFound;
    if (w.name.empty()) return kErrAccessDenied;
    return removeName(w.parent, w.ref, w.name);
  }

  std::uint32_t Rename(const std::string& from, const std::string& to, bool replace) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    Walk src, dst;
    if (auto e = walk(from, src)) return e;
    if (!src.exists) return kErrFileNotFound;
    if (auto e = walk(to, dst)) return e;
    if (src.name.empty() || dst.name.empty()) return kErrAccessDenied;
    bool sameFile = dst.exists && MREF(dst.ref) == MREF(src.ref);
    if (dst.exists && !sameFile) {
      if (!replace) return kErrAlreadyExists;
      FileFacts target;
      if (auto e = factsOf(dst.ref, target)) return e;
      if (target.attributes & (kAttrDirectory | kAttrReadOnly)) return kErrAccessDenied;
      if (auto e = removeName(dst.parent, dst.ref, dst.name)) return e;
    }
    if (sameFile) {
      // Only the case changes: the old name goes first, through a
      // temporary second name that keeps the file alive.
      std::string tmp = fmt::format("~rename.{}", MREF(src.ref));
      if (auto e = link(src.ref, src.parent, tmp)) return e;
      if (auto e = removeName(src.parent, src.ref, src.name)) return e;
      if (auto e = link(src.ref, dst.parent, dst.name)) return e;
      return removeName(src.parent, src.ref, tmp);
    }
    if (auto e = link(src.ref, dst.parent, dst.name)) return e;
    return removeName(src.parent, src.ref, src.name);
  }

  std::uint32_t Link(const std::string& from, const std::string& to) override {
    if (NVolReadOnly(vol_)) return kErrWriteProtect;
    Walk src, dst;
    if (auto e = walk(from, src)) return e;
    if (!src.exists) return kErrFileNotFound;
    if (auto e = walk(to, dst)) return e;
    if (dst.exists) return kErrAlreadyExists;
    if (src.name.empty() || dst.name.empty()) return kErrAccessDenied;
    FileFacts f;
    if (auto e = factsOf(src.ref, f)) return e;
    // Folders have one name.
    if (f.attributes & kAttrDirectory) return kErrAccessDenied;
    return link(src.ref, dst.parent, dst.name);
  }

  std::uint32_t List(const std::string& path, std::vector<FileFacts>& out) override {
    out.clear();
    Walk w;
    if (auto e = walk(path, w)) return e;
    if (!w.exists) return kErrPathNotFound;
    std::vector<Entry> entries;
    {
      InodeRef dir{ntfs_inode_open(vol_, w.ref)};
      if (!dir.ni) return errnoStatus();
      if (!isDir(dir.ni)) return kErrDirectory;
      s64 pos = 0;
      if (ntfs_readdir(dir.ni, &pos, &entries, fill)) return errnoStatus();
    }
    for (const auto& e : entries) {
      FileFacts f;
      if (factsOf(e.ref, f)) continue;
      f.name = e.name;
      out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const FileFacts& a, const FileFacts& b) { return a.name < b.name; });
    return 0;
  }

  std::uint32_t Control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::uint32_t outLength, std::vector<std::uint8_t>& out) override {
    out.clear();
    if (code == kFsctlGetNtfsVolumeData) return volumeData(outLength, out);
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    switch (code) {
      case kFsctlGetRetrievalPointers: {
        if (isDir(f.ni)) return kErrInvalidParameter;
        AttrRef a{ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0)};
        if (!a.na) return kErrInvalidFunction;
        return retrievalPointers(a.na, in, outLength, out);
      }
      case kFsctlMarkHandle:
        // MARK_HANDLE_INFO: 12 bytes for 32-bit callers, 24 for 64-bit.
        // Clusters of a file here never move, so protecting them needs
        // nothing more.
        return in.size() < 12 ? kErrInvalidParameter : 0;
      case kFsctlSetCompression: {
        if (in.size() < 2) return kErrInvalidParameter;
        std::uint16_t format = static_cast<std::uint16_t>(in[0] | in[1] << 8);
        if (format > 2) return kErrInvalidParameter;
        if (NVolReadOnly(vol_)) return kErrWriteProtect;
        return setCompression(f.ni, format != 0);
      }
      case kFsctlSetSparse: {
        // FILE_SET_SPARSE_BUFFER (one byte, absent: set). Only setting is
        // taken: a sparse file grows by holes, whose clusters are never
        // allocated, until data are written into them.
        if (NVolReadOnly(vol_)) return kErrWriteProtect;
        if (isDir(f.ni) || (!in.empty() && in[0] == 0)) return kErrInvalidParameter;
        setFlags(f.ni, flagsOf(f.ni) | kAttrSparse);
        NInoSetDirty(f.ni);
        NInoFileNameSetDirty(f.ni);
        return 0;
      }
      case kFsctlSetReparsePoint: {
        if (NVolReadOnly(vol_)) return kErrWriteProtect;
        if (in.size() < 8 || in.size() > 16 * 1024) return kErrInvalidReparseData;
        std::uint16_t length = static_cast<std::uint16_t>(in[4] | in[5] << 8);
        if (length + 8u != in.size()) return kErrInvalidReparseData;
        if (ntfs_set_ntfs_reparse_data(f.ni, reinterpret_cast<const char*>(in.data()), in.size(), 0)) {
          return errno == EINVAL || errno == EEXIST ? kErrInvalidReparseData : errnoStatus();
        }
        return 0;
      }
      case kFsctlGetReparsePoint: {
        if (!(f.ni->flags & FILE_ATTR_REPARSE_POINT)) return kErrNotAReparsePoint;
        int size = ntfs_get_ntfs_reparse_data(f.ni, nullptr, 0);
        if (size <= 0) return kErrNotAReparsePoint;
        std::vector<std::uint8_t> all(static_cast<size_t>(size));
        if (ntfs_get_ntfs_reparse_data(f.ni, reinterpret_cast<char*>(all.data()), all.size()) != size) {
          return errnoStatus();
        }
        if (outLength < 8) return kErrInsufficientBuffer;
        if (outLength < all.size()) {
          out.assign(all.begin(), all.begin() + outLength);
          return kErrMoreData;
        }
        out = std::move(all);
        return 0;
      }
      default: return kErrInvalidFunction;
    }
  }

 private:
  // ---- Helpers of the file calls ----

  // The attributes a caller may set (read-only, hidden, system, archive,
  // temporary, offline, not content indexed).
  static constexpr std::uint32_t kSettable = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x1000 | 0x2000;

  static std::uint32_t flagsOf(ntfs_inode* ni) { return le32_to_cpu(ni->flags); }
  static void setFlags(ntfs_inode* ni, std::uint32_t v) { ni->flags = static_cast<FILE_ATTR_FLAGS>(cpu_to_le32(v)); }
  static bool isDir(ntfs_inode* ni) { return ni->mrec->flags & MFT_RECORD_IS_DIRECTORY; }

  // The library's errno as a Win32 error number.
  static std::uint32_t errnoStatus() {
    switch (errno) {
      case ENOENT: return kErrFileNotFound;
      case ENOTDIR: return kErrPathNotFound;
      case EEXIST: return kErrFileExists;
      case ENOTEMPTY: return kErrDirNotEmpty;
      case ENOSPC: return kErrDiskFull;
      case EROFS: return kErrWriteProtect;
      case EACCES:
      case EPERM: return kErrAccessDenied;
      case EILSEQ: return kErrInvalidName;
      case ENAMETOOLONG: return kErrFilenameExcedRange;
      case EINVAL: return kErrInvalidParameter;
      case EOPNOTSUPP: return kErrNotSupported;
      default: return kErrIoDevice;
    }
  }

  // A name as the library's UTF-16.
  struct Name {
    ntfschar* u = nullptr;
    int len = 0;
    ~Name() { free(u); }
    std::uint32_t Set(const std::string& s) {
      errno = 0;
      len = ntfs_mbstoucs(s.c_str(), &u);
      if (len < 0) return kErrInvalidName;
      return len > 255 ? kErrFilenameExcedRange : 0;
    }
  };

  // Where a path leads: its last name, the file (when it exists) and its
  // folder, as file references.
  struct Walk {
    u64 parent = 0, ref = 0;
    bool exists = true;
    std::string name;  // empty for the root
  };

  // Walks the path a name at a time with the library's uncached lookup (its
  // cache remembers misses), holding one inode at a time.
  std::uint32_t walk(const std::string& path, Walk& w) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path + "\\") {
      if (c == '\\' || c == '/') {
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    w = Walk{FILE_root, FILE_root, true, ""};
    u64 at = FILE_root;
    for (size_t i = 0; i < parts.size(); ++i) {
      Name n;
      if (auto e = n.Set(parts[i])) return e;
      InodeRef dir{ntfs_inode_open(vol_, MREF(at))};
      if (!dir.ni) return errnoStatus();
      if (!isDir(dir.ni)) return kErrPathNotFound;
      errno = 0;
      u64 ref = ntfs_inode_lookup_by_name(dir.ni, n.u, n.len);
      bool last = i + 1 == parts.size();
      if (ref == static_cast<u64>(-1)) {
        if (errno != ENOENT) return errnoStatus();
        if (!last) return kErrPathNotFound;
        w = Walk{at, 0, false, parts[i]};
        return 0;
      }
      // The volume's own metadata files are no one's to open.
      if (MREF(ref) < FILE_first_user) return kErrAccessDenied;
      if (last) w = Walk{at, ref, true, parts[i]};
      at = ref;
    }
    return 0;
  }

  // The inode of a file ID, whose sequence number must still be the
  // record's: a reused record is another file.
  std::uint32_t openId(std::uint64_t id, InodeRef& f) {
    f.ni = ntfs_inode_open(vol_, MREF(id));
    if (!f.ni) return kErrFileNotFound;
    if (!(f.ni->mrec->flags & MFT_RECORD_IN_USE) ||
        (MSEQNO(id) && le16_to_cpu(f.ni->mrec->sequence_number) != MSEQNO(id))) {
      return kErrFileNotFound;
    }
    return 0;
  }

  std::uint32_t factsOf(std::uint64_t id, FileFacts& out) {
    InodeRef f;
    if (auto e = openId(id, f)) return e;
    factsOfOpen(f.ni, out);
    return 0;
  }

  static void factsOfOpen(ntfs_inode* ni, FileFacts& out) {
    out.id = ni->mft_no | static_cast<u64>(le16_to_cpu(ni->mrec->sequence_number)) << 48;
    std::uint32_t attrs = le32_to_cpu(ni->flags) & 0xFFFF & ~kAttrDirectory;
    if (isDir(ni)) attrs |= kAttrDirectory;
    out.attributes = attrs ? attrs : kAttrNormal;
    out.links = le16_to_cpu(ni->mrec->link_count);
    out.creationTime = static_cast<std::uint64_t>(sle64_to_cpu(ni->creation_time));
    out.lastWriteTime = static_cast<std::uint64_t>(sle64_to_cpu(ni->last_data_change_time));
    out.lastAccessTime = static_cast<std::uint64_t>(sle64_to_cpu(ni->last_access_time));
    out.size = out.allocation = out.validData = 0;
    if (isDir(ni)) return;
    AttrRef a{ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return;
    out.size = static_cast<std::uint64_t>(a.na->data_size);
    if (NAttrNonResident(a.na)) {
      bool packed = a.na->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE);
      out.allocation = static_cast<std::uint64_t>(packed ? a.na->compressed_size : a.na->allocated_size);
      out.validData = static_cast<std::uint64_t>(a.na->initialized_size);
    } else {
      out.allocation = (out.size + 7) / 8 * 8;
      out.validData = out.size;
    }
  }

  // Grows data to size with its clusters allocated (compressed and sparse
  // data are grown as the library does it, sparse data by holes).
  static std::uint32_t grow(ntfs_attr* na, s64 size) {
    bool packed = (na->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) || (flagsOf(na->ni) & kAttrSparse);
    if (packed) return ntfs_attr_truncate(na, size) ? errnoStatus() : 0;
    if (ntfs_attr_truncate_solid(na, size) == 0) return 0;
    if (errno != ENOSPC) return errnoStatus();
    // The library's allocator takes at most one free run from each 32768
    // clusters of the bitmap in a pass over the volume, so on a volume whose
    // free space is split it refuses what would fit. NTFS on Windows gives
    // such a file as many runs as it takes: so does this driver.
    return growFragmented(na, size);
  }

  // The volume's free runs (first cluster, length) in the order the
  // allocator prefers them (the data zone after the MFT zone, the space
  // before it, then the MFT zone itself), until they hold `need` clusters;
  // fewer when the volume has no more.
  static std::vector<std::pair<s64, s64>> freeRuns(ntfs_volume* vol, s64 need) {
    std::vector<std::pair<s64, s64>> runs;
    std::vector<std::uint8_t> buf(64 * 1024);
    const std::pair<s64, s64> zones[] = {{vol->mft_zone_end, vol->nr_clusters},
                                         {0, vol->mft_zone_start},
                                         {vol->mft_zone_start, vol->mft_zone_end}};
    for (auto [from, to] : zones) {
      from = std::max<s64>(from, 0), to = std::min<s64>(to, vol->nr_clusters);
      s64 runStart = -1;
      auto close = [&](s64 end) {
        if (runStart < 0) return;
        s64 len = std::min<s64>(end - runStart, need);
        runs.emplace_back(runStart, len);
        need -= len;
        runStart = -1;
      };
      for (s64 at = from & ~s64{7}; at < to && need > 0;) {
        s64 bytes = std::min<s64>(static_cast<s64>(buf.size()), (to - at + 7) / 8);
        s64 got = ntfs_attr_pread(vol->lcnbmp_na, at / 8, bytes, buf.data());
        // A bitmap that cannot be read tells nothing of what follows: the
        // run open so far ends unknown, not free.
        if (got <= 0) {
          runStart = -1;
          break;
        }
        for (s64 c = 0; c < got * 8 && need > 0; ++c) {
          s64 lcn = at + c;
          if (lcn < from || lcn >= to) continue;
          bool used = buf[static_cast<size_t>(c / 8)] >> (c % 8) & 1;
          if (!used && runStart < 0) runStart = lcn;
          if (used) close(lcn);
          if (runStart >= 0 && lcn - runStart >= need) close(lcn);
        }
        at += got * 8;
        if (at >= to) close(to);
      }
      if (need <= 0) break;
    }
    return runs;
  }

  // Grows non-resident, uncompressed data to size by allocating its new
  // clusters from the volume's free runs, however many it takes. Nothing
  // changes when the free clusters do not suffice.
  static std::uint32_t growFragmented(ntfs_attr* na, s64 size) {
    ntfs_volume* vol = na->ni->vol;
    if (!NAttrNonResident(na) && ntfs_attr_force_non_resident(na)) return errnoStatus();
    if (ntfs_attr_map_whole_runlist(na)) return errnoStatus();
    const s64 have = na->allocated_size >> vol->cluster_size_bits;
    const s64 want = (size + vol->cluster_size - 1) >> vol->cluster_size_bits;
    if (want > have) {
      auto runs = freeRuns(vol, want - have);
      s64 found = 0;
      for (const auto& r : runs) found += r.second;
      if (found < want - have) return kErrDiskFull;
      // The new runs, as a runlist the library can merge (its own
      // allocation, so the library may free or grow it).
      auto* rl = static_cast<runlist_element*>(ntfs_calloc((runs.size() + 1) * sizeof(runlist_element)));
      if (!rl) return kErrNotEnoughMemory;  // ERROR_NOT_ENOUGH_MEMORY
      VCN vcn = have;
      size_t marked = 0;
      for (; marked < runs.size(); ++marked) {
        const auto& [lcn, len] = runs[marked];
        if (ntfs_bitmap_set_run(vol->lcnbmp_na, lcn, len)) break;
        rl[marked] = {vcn, lcn, len};
        vcn += len;
      }
      rl[runs.size()] = {vcn, LCN_RL_NOT_MAPPED, 0};
      auto release = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) (void)ntfs_bitmap_clear_run(vol->lcnbmp_na, runs[i].first, runs[i].second);
      };
      if (marked < runs.size()) {
        std::uint32_t e = errnoStatus();
        release(marked);
        free(rl);
        return e;
      }
      runlist_element* merged = ntfs_runlists_merge(na->rl, rl);
      if (!merged) {
        std::uint32_t e = errnoStatus();
        release(marked);
        free(rl);
        return e;
      }
      na->rl = merged;
      vol->free_clusters -= want - have;
      const s64 oldAllocated = na->allocated_size;
      na->allocated_size = want << vol->cluster_size_bits;
      if (ntfs_attr_update_mapping_pairs(na, 0)) {
        std::uint32_t e = errnoStatus();
        // Back to the old runs: the runlist ends where it ended, the new
        // clusters are free again.
        for (runlist_element* r = na->rl; r->length; ++r) {
          if (r->vcn + r->length <= have) continue;
          if (r->vcn < have) r->length = have - r->vcn, ++r;
          *r = {have, LCN_ENOENT, 0};
          break;
        }
        release(marked);
        vol->free_clusters += want - have;
        na->allocated_size = oldAllocated;
        (void)ntfs_attr_update_mapping_pairs(na, 0);
        return e;
      }
      if (auto e = setAllocatedSize(na)) return e;
    }
    // The clusters are there: the library now only moves the data size.
    return ntfs_attr_truncate_solid(na, size) ? errnoStatus() : 0;
  }

  // Writes the attribute's allocated size into its record (and the file's
  // name records, which repeat it).
  static std::uint32_t setAllocatedSize(ntfs_attr* na) {
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(na->ni, nullptr);
    if (!ctx) return errnoStatus();
    if (ntfs_attr_lookup(na->type, na->name, na->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
      std::uint32_t e = errnoStatus();
      ntfs_attr_put_search_ctx(ctx);
      return e;
    }
    ctx->attr->allocated_size = cpu_to_sle64(na->allocated_size);
    ntfs_inode_mark_dirty(ctx->ntfs_ino);
    ntfs_attr_put_search_ctx(ctx);
    if (na->type == AT_DATA && !na->name_len) {
      na->ni->allocated_size = na->allocated_size;
      NInoFileNameSetDirty(na->ni);
    }
    return 0;
  }

  std::uint32_t removeName(u64 parent, u64 ref, const std::string& name) {
    Name n;
    if (auto e = n.Set(name)) return e;
    ntfs_inode* dir = ntfs_inode_open(vol_, MREF(parent));
    if (!dir) return errnoStatus();
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(ref));
    if (!ni) {
      std::uint32_t e = errnoStatus();
      ntfs_inode_close(dir);
      return e;
    }
    // The library closes both inodes, whatever the outcome.
    errno = 0;
    if (ntfs_delete(vol_, nullptr, ni, dir, n.u, static_cast<u8>(n.len))) {
      return errno == ENOTEMPTY ? kErrDirNotEmpty : errnoStatus();
    }
    return 0;
  }

  std::uint32_t link(u64 ref, u64 parent, const std::string& name) {
    Name n;
    if (auto e = n.Set(name)) return e;
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(ref));
    if (!ni) return errnoStatus();
    ntfs_inode* dir = ntfs_inode_open(vol_, MREF(parent));
    if (!dir) {
      std::uint32_t e = errnoStatus();
      ntfs_inode_close(ni);
      return e;
    }
    errno = 0;
    int rc = ntfs_link(ni, dir, n.u, static_cast<u8>(n.len));
    std::uint32_t e = rc ? (errno == EEXIST ? kErrAlreadyExists : errnoStatus()) : 0;
    // The folder first: closing the changed file updates its names in the
    // folders, which it opens itself.
    ntfs_inode_close(dir);
    if (ntfs_inode_close(ni) && !e) e = errnoStatus();
    return e;
  }

  // Compressing or expanding a file rewrites its data: the library
  // compresses data only as it is written.
  std::uint32_t setCompression(ntfs_inode* ni, bool on) {
    if (static_cast<bool>(ni->flags & FILE_ATTR_COMPRESSED) == on) return 0;
    if (isDir(ni)) {
      // A folder's flag is what new files inherit.
      le32 attrib = cpu_to_le32(on ? flagsOf(ni) | kAttrCompressed : flagsOf(ni) & ~kAttrCompressed);
      if (ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&attrib), sizeof attrib, 0)) return errnoStatus();
      return 0;
    }
    if (on && vol_->cluster_size > 4096) return kErrInvalidFunction;
    std::vector<std::uint8_t> data;
    {
      AttrRef a{ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)};
      if (!a.na) return errnoStatus();
      data.resize(static_cast<size_t>(a.na->data_size));
      s64 at = 0;
      while (at < a.na->data_size) {
        s64 r = ntfs_attr_pread(a.na, at, a.na->data_size - at, data.data() + at);
        if (r <= 0) return errnoStatus();
        at += r;
      }
      if (ntfs_attr_rm(a.na)) return errnoStatus();
    }
    if (ntfs_resident_attr_record_add(ni, AT_DATA, AT_UNNAMED, 0, nullptr, 0,
                                      static_cast<ATTR_FLAGS>(on ? ATTR_IS_COMPRESSED : 0)) < 0) {
      return errnoStatus();
    }
    setFlags(ni, on ? flagsOf(ni) | kAttrCompressed : flagsOf(ni) & ~kAttrCompressed);
    NInoSetDirty(ni);
    NInoFileNameSetDirty(ni);
    AttrRef a{ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)};
    if (!a.na) return errnoStatus();
    s64 at = 0, n = static_cast<s64>(data.size());
    while (at < n) {
      s64 w = ntfs_attr_pwrite(a.na, at, n - at, data.data() + at);
      if (w <= 0) return errnoStatus();
      at += w;
    }
    return 0;
  }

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
    // All clusters first, as a write through a handle takes them.
    if (auto e = grow(a.na, n)) {
      if (e == kErrDiskFull) errno = ENOSPC;
      return std::unexpected(sysErr("write " + parts.back()));
    }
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
    // New files in a compressed folder are compressed, as on Windows.
    NVolSetCompression(vol);
    ntfs_create_lru_caches(vol);
    return std::make_unique<Volume>(vol, std::move(device));
  };
}

}  // namespace kelvo::tools::simd::ntfs
