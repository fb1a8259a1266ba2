// The Win32 file calls on the volumes' file systems: names checked and
// normalised as Windows does, CreateFileW's dispositions, share modes and
// sharing violations, delete dispositions that take effect at the last
// close, and the calls on paths. Handles of files name their file by its
// ID, so that they follow it through renames.
//
// Locks: a volume's mount lock is taken first and the kernel's lock inside
// it (the file system's block I/O takes the kernel's lock too), so every
// sharing decision of a volume is made under its mount lock.
#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "common/fs/wildcard.h"
#include "platform/simkernel/json_fields.h"
#include "platform/simkernel/kernel.h"

namespace kelvo::platform::simkernel {

using nlohmann::json;

namespace {

// The rights that matter to share modes sit in three masks built by wantsRead, wantsWrite and
// wantsDelete below. kMaximumAllowed counts in all three, so an open that asks for it is checked
// as a reader, a writer and a deleter at once.
constexpr std::uint32_t kDelete = 0x10000, kFileAppendData = 0x4, kFileExecute = 0x20,
                        kMaximumAllowed = 0x02000000;
constexpr std::uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                        kTruncateExisting = 5;
constexpr std::uint32_t kFlagBackupSemantics = 0x02000000, kFlagDeleteOnClose = 0x04000000,
                        kFlagOpenReparsePoint = 0x00200000;
constexpr std::uint32_t kAttrHidden = 0x2, kAttrSystem = 0x4, kAttrArchive = 0x20;
constexpr std::uint32_t kMovefileReplaceExisting = 1;
constexpr size_t kMaxPath = 32767;
// Reparse tags that name another file, and how many of them one open
// follows.
constexpr std::uint32_t kTagMountPoint = 0xA0000003, kTagSymlink = 0xA000000C;
// OpenFile compares its pass counter with this after a pass met a link: 63 links are followed, and
// the 64th met in one open ends it with kErrCantResolveFilename.
constexpr int kMaxReparseFollows = 63;

// The JSON text goes into the reply's data byte for byte, with no terminating zero, so its length
// is the data's size.
Reply answer(const json& j) {
  Reply r;
  std::string text = j.dump();
  r.data.assign(text.begin(), text.end());
  return r;
}

// Execute access counts as reading and append access as writing. An access mask that hits none of
// the three tests, such as one for attributes alone, is what sharingLocked leaves out of the share
// rules.
bool wantsRead(std::uint32_t a) {
  return a & (kGenericRead | kGenericAll | kFileReadData | kFileExecute | kMaximumAllowed);
}
bool wantsWrite(std::uint32_t a) {
  return a & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData | kMaximumAllowed);
}
bool wantsDelete(std::uint32_t a) { return a & (kDelete | kGenericAll | kMaximumAllowed); }

// Compares byte by byte. The casts to unsigned char matter because std::tolower is undefined for
// negative values, which a plain char holding a UTF-8 byte may be.
bool startsNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

// Changes bytes in place and so keeps the length. The move call depends on that: it compares
// upper-cased paths but cuts the original string at the same offset.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The UTF-16 length of a UTF-8 name; none when it is not valid UTF-8 (or
// encodes a surrogate, which no valid UTF-16 name carries alone).
std::optional<size_t> utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence's length; 0 marks a byte that cannot start one, such as a
    // continuation byte. 0xE2 >> 4 is 14, so three bytes follow the rule for n = 3.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    // Strips the length bits from the lead byte; each continuation byte then adds six bits. For E2
    // 82 AC: 0xE2 & 0x0F is 2, then 2 << 6 | 0x02 is 0x82, then 0x82 << 6 | 0x2C is 0x20AC.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = cp << 6 | (d & 0x3F);
    }
    // The smallest code point each length may encode, indexed by n. It refuses overlong forms: C0
    // 80 decodes to 0, which is below 0x80, so a character has one accepted spelling and a
    // separator cannot hide in a longer one.
    static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Code points from 0x10000 up take a surrogate pair in UTF-16, hence two units.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// A path inside a volume made canonical: "\a\b" ("\" for the root). "."
// goes, ".." takes the name before it; Windows' errors for names it
// refuses.
std::uint32_t normalise(std::string_view in, std::string& out, bool pattern = false) {
  // A cheap bound before any splitting: one UTF-16 unit takes at most three bytes of UTF-8, so a
  // longer input cannot fit in kMaxPath units. It applies to the text as given, before "." and
  // ".." are folded.
  if (in.size() > kMaxPath * 3) return kErrFilenameExcedRange;
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the end so that the last element is closed without a trailing
  // separator. Both slashes separate and empty elements are dropped: "a//b/" becomes "\a\b".
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\\' && in[i] != '/') continue;
    std::string_view c = in.substr(start, i - start);
    start = i + 1;
    if (c.empty() || c == ".") continue;
    // A ".." above the root is an error and is not clamped to the root. "\a\..\b" gives "\b",
    // while "\..\b" gives kErrInvalidName.
    if (c == "..") {
      if (parts.empty()) return kErrInvalidName;
      parts.pop_back();
      continue;
    }
    auto units = utf16Length(c);
    if (!units) return kErrInvalidName;
    if (*units > 255) return kErrFilenameExcedRange;
    // Wildcards pass only in pattern mode and only in an element that ends the input, so "\a*\b"
    // and "\a*\" are refused even for a search. The colon is refused everywhere, which also shuts
    // out "file:stream" names.
    bool last = i == in.size();
    for (unsigned char ch : c) {
      bool wild = ch == '*' || ch == '?';
      if (ch < 0x20 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '|' || (wild && !(pattern && last))) {
        return kErrInvalidName;
      }
    }
    parts.emplace_back(c);
  }
  out.clear();
  for (const auto& p : parts) out += "\\" + p;
  // No elements left means the volume's root. The result is therefore never empty, and other code
  // relies on that: an empty Handle::file marks a handle that is not a file's.
  if (out.empty()) out = "\\";
  if (utf16Length(out).value_or(0) > kMaxPath) return kErrFilenameExcedRange;
  return 0;
}

// A file's full name split into the volume's device name and the path
// inside it: "\\?\D:\x", "\\.\D:\x", "D:\x", "\??\D:\x",
// "\\?\Volume{G}\x", "\Device\HarddiskVolumeN\x" (shadow copies too) and
// the same behind "\\?\GLOBALROOT".
std::optional<std::pair<std::string, std::string>> splitName(std::string_view name) {
  // The prefix goes only when a backslash follows it, and that backslash stays:
  // "\\?\GLOBALROOT\Device\HarddiskVolume3\x" is split further as "\Device\HarddiskVolume3\x".
  for (std::string_view p : {"\\\\?\\GLOBALROOT", "\\\\.\\GLOBALROOT"}) {
    if (startsNoCase(name, p) && name.size() > p.size() && name[p.size()] == '\\') name.remove_prefix(p.size());
  }
  // Reads a drive letter at the given offset and names the volume "\\.\D:", with the letter in
  // upper case. "D:" alone yields an empty path, which normalise turns into the root. "D:x",
  // relative to a drive's current folder, is refused because no current folder is known here.
  auto driveAt = [&](size_t at) -> std::optional<std::pair<std::string, std::string>> {
    if (name.size() < at + 2 || name[at + 1] != ':' || !std::isalpha(static_cast<unsigned char>(name[at]))) {
      return std::nullopt;
    }
    if (name.size() > at + 2 && name[at + 2] != '\\' && name[at + 2] != '/') return std::nullopt;
    std::string vol = "\\\\.\\" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[at])))) + ":";
    return std::pair{vol, std::string(name.substr(at + 2))};
  };
  if (startsNoCase(name, "\\\\?\\Volume{") || startsNoCase(name, "\\\\.\\Volume{") ||
      startsNoCase(name, "\\??\\Volume{")) {
    size_t at = name.find('}');
    if (at == std::string_view::npos) return std::nullopt;
    // Cuts out "Volume{G}" after the four-character prefix and puts "\\?\" in front, so that the
    // three prefixes accepted above lead to the same device name. The rest after the brace is the
    // path and may be empty.
    return std::pair{"\\\\?\\" + std::string(name.substr(4, at + 1 - 4)), std::string(name.substr(at + 1))};
  }
  if (startsNoCase(name, "\\\\?\\") || startsNoCase(name, "\\\\.\\") || startsNoCase(name, "\\??\\")) {
    return driveAt(4);
  }
  if (startsNoCase(name, "\\Device\\")) {
    // "\Device\" is eight characters long, so the search finds the separator after the device's
    // own name. With none there, the name is the device itself and stands for its root.
    size_t at = name.find('\\', 8);
    if (at == std::string_view::npos) return std::pair{std::string(name), std::string("\\")};
    return std::pair{std::string(name.substr(0, at)), std::string(name.substr(at))};
  }
  return driveAt(0);
}

json factsJSON(const FileFacts& f) {
  return json{{"file_id", f.id},          {"attributes", f.attributes},  {"size", f.size},
              {"allocation", f.allocation}, {"valid_data", f.validData}, {"links", f.links},
              {"creation_time", f.creationTime}, {"last_access_time", f.lastAccessTime},
              {"last_write_time", f.lastWriteTime}, {"name", f.name}};
}

// Whether name matches a FindFirstFileW pattern (* and ?), without regard
// to case; "*.*" matches every name, as on Windows.
bool matches(std::string_view pattern, std::string_view name) {
  return pattern == "*.*" || common::fs::WildcardMatch(pattern, name);
}

// The target of a name-surrogate reparse point (a symbolic link or a
// junction) as a full name, or none.
std::optional<std::string> reparseTarget(const std::vector<std::uint8_t>& b) {
  // Sixteen bytes cover the header and the four offset and length fields that both kinds of link
  // share. The reads below stay inside the buffer because of this check and the one on the path
  // buffer's end.
  if (b.size() < 16) return std::nullopt;
  auto le16 = [&](size_t at) { return static_cast<size_t>(b[at] | b[at + 1] << 8); };
  std::uint32_t tag = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  if (tag != kTagSymlink && tag != kTagMountPoint) return std::nullopt;
  // In a symbolic link four bytes of flags come before the path buffer, so it starts at 20; in a
  // junction it starts at 16.
  size_t pathBuffer = tag == kTagSymlink ? 20 : 16;
  // Offset and length of the substitute name, the one Windows follows rather than the one it
  // prints. Both count bytes, and the offset is relative to the path buffer, not to the start of
  // the data.
  size_t off = le16(8), len = le16(10);
  if (pathBuffer + off + len > b.size()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < len; i += 2) {
    std::uint32_t u = static_cast<std::uint32_t>(le16(pathBuffer + off + i));
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace

// What a call needs of a volume once the kernel's lock is released: the mount, the block device
// and copies of the volume's fields. The record itself must not be used after the lock is gone,
// hence the copies.
struct Kernel::FsRef {
  std::shared_ptr<Mount> m;
  std::string fileSystem, guid;
  BlockDevice dev;
  std::uint32_t serial = 0;
  bool readOnly = false;
};

// Call with mu_ held. Returns 0 or a Windows error, and out is complete only on 0. A volume that
// is not ready or has no extents fails before its file system is looked at, so
// kErrUnrecognizedVolume speaks only of volumes that are present.
std::uint32_t Kernel::fsLocked(const VolumeRec& v, FsRef& out) {
  if (v.notReady || v.extents.empty()) return kErrNotReady;
  if (!mounter_ || v.fileSystem != "NTFS") return kErrUnrecognizedVolume;
  out.m = mountLocked(v, out.dev);
  if (!out.m) return kErrNotReady;
  out.fileSystem = v.fileSystem;
  out.guid = v.guid;
  out.serial = v.serial;
  out.readOnly = v.readOnly;
  return 0;
}

// Call without mu_ held, since fn takes it inside the mount lock. The block device is moved out of
// r, so one FsRef serves one call. When the file system turns out not to mount,
// kErrUnrecognizedVolume replaces whatever withMount answered.
Reply Kernel::onFs(FsRef& r, const std::function<Reply(MountedFileSystem&)>& fn) {
  bool unmountable = false;
  Reply a = withMount(r.m, r.fileSystem, std::move(r.dev), fn, &unmountable);
  return unmountable ? Failed(kErrUnrecognizedVolume) : a;
}

// Ties the session to a process so that ResolveHandle can tell whose handle a value is; a session
// without an entry here is not resolved for any pid.
std::uint64_t Kernel::NewSession(int pid) {
  std::uint64_t s = NewSession();
  std::lock_guard lock(mu_);
  sessionPids_[s] = pid;
  return s;
}

// Returns 0 or kErrSharingViolation. Call with mu_ held. It only reads the table, so the answer
// holds until the caller acts on it only if the volume's mount lock is held as well.
std::uint32_t Kernel::sharingLocked(const std::string& guid, std::uint64_t fileId, std::uint32_t access,
                                    std::uint32_t share) const {
  // Opens for attributes alone neither check nor count in the sharing.
  auto counts = [](std::uint32_t a) { return wantsRead(a) || wantsWrite(a) || wantsDelete(a); };
  if (!counts(access)) return 0;
  for (const auto& [id, h] : handles_) {
    // Only the low 48 bits of the IDs are compared, here and wherever files are matched; in NTFS
    // the upper 16 bits are a sequence number. Handles of volumes have an empty file and are
    // passed over.
    if (!counts(h.access) || h.file.empty() || h.volume != guid || (h.fileId & 0xFFFFFFFFFFFFull) != (fileId & 0xFFFFFFFFFFFFull)) continue;
    // Both directions must agree. If a file is open with sharing for reading alone, a new open for
    // writing is blocked by that handle. If the file is open for writing, a new open that shares
    // only reading is blocked by its own share mode.
    bool theyBlock = (wantsRead(access) && !(h.share & kShareRead)) || (wantsWrite(access) && !(h.share & kShareWrite)) ||
                     (wantsDelete(access) && !(h.share & kShareDelete));
    bool weBlock = (wantsRead(h.access) && !(share & kShareRead)) ||
                   (wantsWrite(h.access) && !(share & kShareWrite)) ||
                   (wantsDelete(h.access) && !(share & kShareDelete));
    if (theyBlock || weBlock) return kErrSharingViolation;
  }
  return 0;
}

// Runs fn under the mount lock of the volume that name lies on. The path inside the volume is
// stored in path before fn starts, so callers capture that variable by reference. Names that do
// not split and volumes that are not found both give kErrPathNotFound.
Reply Kernel::withVolumeOf(const std::string& name, std::string& path,
                           const std::function<Reply(const std::string& guid, MountedFileSystem&)>& fn) {
  auto split = splitName(name);
  if (!split) return Failed(kErrPathNotFound);
  FsRef r;
  {
    std::lock_guard lock(mu_);
    if (!on_) return Failed(kErrNotReady);
    const VolumeRec* v = findVolumeLocked(split->first);
    if (!v) return Failed(kErrPathNotFound);
    if (auto e = fsLocked(*v, r)) return Failed(e);
  }
  if (auto e = normalise(split->second, path)) return Failed(e);
  std::string guid = r.guid;
  return onFs(r, [&](MountedFileSystem& fs) { return fn(guid, fs); });
}

// On success the reply's value is the new handle, aux the sector size of the volume's first disk,
// and the single data byte tells whether the handle is unbuffered. The fault table is asked once,
// with the name as the caller gave it, and not again for link targets.
Reply Kernel::OpenFile(std::uint64_t session, std::string_view nameIn, std::uint32_t access, std::uint32_t share,
                       std::uint32_t disposition, std::uint32_t flags) {
  std::string name(nameIn);
  {
    std::lock_guard lock(mu_);
    if (!on_) return Failed(kErrNotReady);
    if (auto e = faultLocked("CreateFile", name)) return Failed(e);
  }
  if (disposition < kCreateNew || disposition > kTruncateExisting) return Failed(kErrInvalidParameter);
  // Both checks tie a destructive request to the access it needs: deleting at close needs delete
  // access, and truncating needs write access. They come before any lookup, so they fail alike for
  // names that do not exist.
  if ((flags & kFlagDeleteOnClose) && !wantsDelete(access)) return Failed(kErrInvalidParameter);
  if (disposition == kTruncateExisting && !wantsWrite(access)) return Failed(kErrInvalidParameter);
  // Each pass resolves one name from the start, because a link may lead to another volume with
  // another mount lock. The lambda stores the target in next and answers 0xFFFFFFFF, a private
  // signal that is consumed below and never reaches the caller.
  for (int follows = 0;; ++follows) {
    std::string path, next;
    std::uint32_t sector = 512;
    Reply r = withVolumeOf(name, path, [&](const std::string& guid, MountedFileSystem& fs) -> Reply {
      bool readOnly = false;
      {
        std::lock_guard lock(mu_);
        // Looked up again because mu_ was free between resolving the name and entering the mount,
        // and the volume may have gone in that time.
        const VolumeRec* v = volumeLocked(guid);
        if (!v) return Failed(kErrDeviceNotConnected);
        readOnly = v->readOnly;
        if (const DiskRec* d = tables_.Disk(v->extents.front().disk)) sector = d->sectorSize;
      }
      bool changes = wantsWrite(access) || wantsDelete(access) || disposition != kOpenExisting;
      FileFacts f;
      std::uint32_t st = fs.Lookup(path, f);
      // Only kErrFileNotFound leads on to the creating branch; another lookup error ends the open
      // as it stands.
      if (st && st != kErrFileNotFound) return Failed(st);
      bool exists = st == 0;
      if (exists && (f.attributes & kAttrReparsePoint) && !(flags & kFlagOpenReparsePoint)) {
        std::vector<std::uint8_t> data;
        // The link is followed only when its data can be read and reparseTarget knows its tag.
        // Otherwise the file is opened as itself, reparse point and all.
        if (fs.Control(f.id, kFsctlGetReparsePoint, {}, 16 * 1024, data) == 0) {
          if (auto t = reparseTarget(data)) {
            next = *t;
            return Failed(0xFFFFFFFF);
          }
        }
      }
      // On a read-only volume an open fails when it would write, create or replace. OPEN_ALWAYS
      // with read access still opens an existing file, but gives kErrWriteProtect for a missing
      // one; OPEN_EXISTING with read access passes on and reports kErrFileNotFound.
      if (readOnly && (changes && (wantsWrite(access) || !exists || disposition == kCreateAlways))) {
        return Failed(kErrWriteProtect);
      }
      bool dir = exists && (f.attributes & kAttrDirectory);
      if (exists) {
        if (disposition == kCreateNew) return Failed(kErrFileExists);
        // As on Windows, a folder opens only with the backup semantics flag, and no disposition
        // may replace or truncate it.
        if (dir && !(flags & kFlagBackupSemantics)) return Failed(kErrAccessDenied);
        if (dir && (disposition == kCreateAlways || disposition == kTruncateExisting)) {
          return Failed(kErrAccessDenied);
        }
        if ((f.attributes & kAttrReadOnly) && (wantsWrite(access) || (flags & kFlagDeleteOnClose))) {
          return Failed(kErrAccessDenied);
        }
        bool truncates = disposition == kCreateAlways || disposition == kTruncateExisting;
        // CREATE_ALWAYS over a hidden or system file must name those same attributes. For a hidden
        // file (0x2) and flags 0x80, flags & hs is 0 and not 2, so the open is denied.
        std::uint32_t hs = f.attributes & (kAttrHidden | kAttrSystem);
        if (disposition == kCreateAlways && (flags & hs) != hs) return Failed(kErrAccessDenied);
        {
          // These checks come before truncation, so a refused open leaves the content alone. mu_
          // is released again because SetLength does block I/O, which takes it; the mount lock,
          // held until the handle is in the table, keeps another open from slipping in between.
          std::lock_guard lock(mu_);
          if (deletePending_.count({guid, f.id & 0xFFFFFFFFFFFFull})) return Failed(kErrAccessDenied);
          if (auto e = sharingLocked(guid, f.id, access, share)) return Failed(e);
        }
        if (truncates) {
          if (auto e = fs.SetLength(f.id, 0)) return Failed(e);
          // CREATE_ALWAYS also replaces the attributes: the low 16 bits of flags hold them, the
          // higher bits being open flags. TRUNCATE_EXISTING keeps the old ones.
          if (disposition == kCreateAlways) {
            if (auto e = fs.SetAttributes(f.id, (flags & 0xFFFF) | kAttrArchive)) return Failed(e);
          }
          fs.Facts(f.id, f);
        }
      } else {
        if (disposition == kOpenExisting || disposition == kTruncateExisting) return Failed(kErrFileNotFound);
        if (path == "\\") return Failed(kErrAccessDenied);
        // kAttrNormal stands for no other attribute, so it is dropped when the archive bit is set.
        // A file made here needs no sharing check, since no handle can hold it yet.
        if (auto e = fs.Create(path, false, (flags & 0xFFFF & ~kAttrNormal) | kAttrArchive, f)) return Failed(e);
      }
      std::lock_guard lock(mu_);
      // From here on the open counts in sharing decisions. The name stored is that of the last
      // pass, the link's target if one was followed. h.file follows later renames, while h.name
      // stays as it was.
      Handle h;
      h.session = session;
      h.name = name;
      h.volume = guid;
      h.file = path;
      h.access = access;
      h.flags = flags;
      h.fileId = f.id;
      h.share = share;
      h.deleteOnClose = flags & kFlagDeleteOnClose;
      h.directory = dir;
      std::uint64_t id = nextHandle_;
      // Handle values go up in steps of four, as on Windows.
      nextHandle_ += 4;
      handles_[id] = h;
      Reply a;
      a.value = id;
      a.aux = sector;
      a.data = {static_cast<std::uint8_t>((flags & kFlagNoBuffering) ? 1 : 0)};
      return a;
    });
    // Success and real errors leave the loop here; only the private signal goes round again with
    // the link's target.
    if (r.status != 0xFFFFFFFF) return r;
    if (follows >= kMaxReparseFollows) return Failed(kErrCantResolveFilename);
    name = next;
  }
}

// Takes mu_ itself, and the answer may be out of date once it returns. Callers therefore use it to
// choose a path and leave the binding check to withFileHandle.
bool Kernel::isFileHandle(std::uint64_t session, std::uint64_t handle) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  return it != handles_.end() && it->second.session == session && !it->second.file.empty();
}

// Runs fn under the mount lock of the file's volume. A handle that is not a file's gives
// kErrInvalidFunction, and one the session does not own gives handleLocked's status.
Reply Kernel::withFileHandle(std::uint64_t session, std::uint64_t handle,
                             const std::function<Reply(Handle&, MountedFileSystem&)>& fn) {
  FsRef r;
  {
    std::lock_guard lock(mu_);
    std::uint32_t status = 0;
    Handle* h = handleLocked(session, handle, status);
    if (!h) return Failed(status);
    if (h->file.empty()) return Failed(kErrInvalidFunction);
    if (auto e = fsLocked(*volumeLocked(h->volume), r)) return Failed(e);
  }
  return onFs(r, [&](MountedFileSystem& fs) {
    // The handle is looked up a second time inside the mount lock, since it may have been closed
    // or its path changed by a rename while no lock was held. fn gets a copy and runs without mu_,
    // so a change to h is lost; to change a handle, fn must go to handles_ itself.
    Handle copy;
    {
      std::lock_guard lock(mu_);
      auto it = handles_.find(handle);
      if (it == handles_.end() || it->second.session != session) return Failed(kErrInvalidHandle);
      copy = it->second;
    }
    return fn(copy, fs);
  });
}

// Unbuffered file transfers take whole sectors, as on Windows.
std::uint32_t Kernel::alignedLocked(const Handle& h, std::int64_t offset, size_t length) const {
  if (offset < 0) return kErrInvalidParameter;
  if (!(h.flags & kFlagNoBuffering)) return 0;
  std::uint32_t sector = 512;
  const VolumeRec* v = tables_.Volume(h.volume);
  if (v && !v->extents.empty()) {
    if (const DiskRec* d = tables_.Disk(v->extents.front().disk)) sector = d->sectorSize;
  }
  return offset % sector || length % sector ? kErrInvalidParameter : 0;
}

// The buffer is sized to the request and then cut to what was read, so a short read shows both in
// value and in the data's size. Access and alignment errors win over an injected fault.
Reply Kernel::fileRead(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length) {
  return withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
    if (!wantsRead(h.access)) return Failed(kErrAccessDenied);
    if (h.directory) return Failed(kErrInvalidFunction);
    {
      std::lock_guard lock(mu_);
      if (auto e = alignedLocked(h, offset, length)) return Failed(e);
      if (auto e = faultLocked("ReadFile", h.name)) return Failed(e);
    }
    Reply r;
    r.data.resize(length);
    size_t got = 0;
    if (auto e = fs.Read(h.fileId, offset, r.data, got)) return Failed(e);
    r.data.resize(got);
    r.value = got;
    return r;
  });
}

Reply Kernel::fileWrite(std::uint64_t session, std::uint64_t handle, std::int64_t offset,
                        std::span<const std::uint8_t> data) {
  return withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
    if (!wantsWrite(h.access)) return Failed(kErrAccessDenied);
    if (h.directory) return Failed(kErrInvalidFunction);
    {
      std::lock_guard lock(mu_);
      // This must come before the overflow check: it refuses negative offsets, and without that
      // INT64_MAX - offset could itself overflow.
      if (auto e = alignedLocked(h, offset, data.size())) return Failed(e);
      // The write's end must be a file offset.
      if (data.size() > static_cast<std::uint64_t>(INT64_MAX - offset)) return Failed(kErrInvalidParameter);
      if (auto e = faultLocked("WriteFile", h.name)) return Failed(e);
    }
    if (auto e = fs.Write(h.fileId, offset, data)) return Failed(e);
    return Reply{0, data.size(), 0, {}};
  });
}

Reply Kernel::fileIoctl(std::uint64_t session, std::uint64_t handle, std::uint32_t code,
                        std::span<const std::uint8_t> in, std::uint32_t outLength) {
  return withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
    // The volume bitmap is a question to a volume, so a file's handle refuses it.
    if (code == kFsctlGetVolumeBitmap) return Failed(kErrInvalidFunction);
    bool changes = code == kFsctlSetCompression || code == kFsctlSetReparsePoint || code == kFsctlSetSparse;
    // Codes that alter the file need write access or the 0x100 bit in the handle's access; other
    // codes are passed on without an access check here.
    if (changes && !wantsWrite(h.access) && !(h.access & 0x100)) return Failed(kErrAccessDenied);
    {
      std::lock_guard lock(mu_);
      std::string_view op = ControlName(code);
      // A fault can be set for one control code by its name; codes without a name fall under
      // "DeviceIoControl".
      if (auto e = faultLocked(op.empty() ? "DeviceIoControl" : op, h.name)) return Failed(e);
    }
    Reply a;
    // The status is stored beside the data instead of returning early, so a control that fails but
    // still yields data hands over both.
    a.status = fs.Control(h.fileId, code, in, outLength, a.data);
    a.value = a.data.size();
    return a;
  });
}

// Does the same work as fileIoctl without a handle: the caller names the volume and the file's ID.
// No session, access mask or fault entry is consulted.
Reply Kernel::FileControl(const std::string& volumeGuid, std::uint64_t fileId, std::uint32_t code,
                          std::span<const std::uint8_t> in, std::uint32_t outLength) {
  FsRef r;
  {
    std::lock_guard lock(mu_);
    if (!on_) return Failed(kErrNotReady);
    const VolumeRec* v = volumeLocked(volumeGuid);
    if (!v) return Failed(kErrFileNotFound);
    if (auto e = fsLocked(*v, r)) return Failed(e);
  }
  return onFs(r, [&](MountedFileSystem& fs) {
    Reply a;
    a.status = fs.Control(fileId, code, in, outLength, a.data);
    a.value = a.data.size();
    return a;
  });
}

// Closes in two ways. If the volume cannot be reached, the handle just leaves the table and
// pending deletes stay untouched. Otherwise the close runs under the mount lock, so that the
// decision about the last handle and the removal cannot interleave with an open.
Reply Kernel::closeFile(std::uint64_t session, std::uint64_t handle) {
  FsRef r;
  bool mounted = false;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.session != session) return Failed(kErrInvalidHandle);
    const VolumeRec* v = volumeLocked(it->second.volume);
    mounted = on_ && v && fsLocked(*v, r) == 0;
    if (!mounted) {
      // Copied out first, because the name lives in the entry that is erased next.
      std::string object = it->second.name;
      handles_.erase(it);
      return Failed(faultLocked("CloseHandle", object));
    }
  }
  return onFs(r, [&](MountedFileSystem& fs) {
    Handle h;
    bool removeNow = false;
    std::uint32_t fault = 0;
    {
      std::lock_guard lock(mu_);
      auto it = handles_.find(handle);
      if (it == handles_.end() || it->second.session != session) return Failed(kErrInvalidHandle);
      h = it->second;
      handles_.erase(it);
      // An injected fault is only reported: the handle is already gone, and a pending delete is
      // still carried out.
      fault = faultLocked("CloseHandle", h.name);
      std::pair<std::string, std::uint64_t> key{h.volume, h.fileId & 0xFFFFFFFFFFFFull};
      // Delete-on-close becomes a pending delete when its handle closes, even if others remain.
      // With A so flagged and B plain, closing A marks the file, which refuses new opens; closing
      // B then finds no others and removes it.
      if (h.deleteOnClose) deletePending_.insert(key);
      // Counted after this handle has been erased, so it does not see itself. An entry in
      // driverDeletes_ also counts as a holder and keeps the mark in place.
      bool others = driverDeletes_.count(key) || std::any_of(handles_.begin(), handles_.end(), [&](auto& kv) {
        return !kv.second.file.empty() && kv.second.volume == h.volume &&
               (kv.second.fileId & 0xFFFFFFFFFFFFull) == key.second;
      });
      if (!others && deletePending_.erase(key)) removeNow = true;
    }
    // Done after mu_ is released, since the removal does block I/O that takes it. Comparing the ID
    // protects a different file that now has the old name.
    if (removeNow) {
      // By its name now, when that still names this file.
      FileFacts f;
      if (fs.Lookup(h.file, f) == 0 && (f.id & 0xFFFFFFFFFFFFull) == (h.fileId & 0xFFFFFFFFFFFFull)) fs.Remove(h.file);
    }
    return Failed(fault);
  });
}

// Gives none for an unknown value, for a disk's handle and for a handle of another process. A
// volume's handle does resolve, with an empty file name.
std::optional<Kernel::HandleTarget> Kernel::ResolveHandle(int pid, std::uint64_t value) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(value);
  if (it == handles_.end() || it->second.disk) return std::nullopt;
  auto p = sessionPids_.find(it->second.session);
  if (p == sessionPids_.end() || p->second != pid) return std::nullopt;
  return HandleTarget{it->second.volume, it->second.file, it->second.fileId, it->second.access};
}

// The file calls other than open, read and write:
//   {"call":"info","handle":h}                   GetFileInformationByHandle
//   {"call":"set_end","handle":h,"length":n}     SetEndOfFile
//   {"call":"set_valid","handle":h,"length":n,"privilege":b}  SetFileValidData
//   {"call":"set_delete","handle":h,"delete":b}  the delete disposition
//   {"call":"get_attributes"|"set_attributes","path":p[,"attributes":a]}
//   {"call":"mkdir"|"rmdir"|"delete","path":p}
//   {"call":"move","from":p,"to":q,"flags":f}    MoveFileExW
//   {"call":"find","pattern":p}                  FindFirstFileW and on
//   {"call":"link","from":p,"to":q}              CreateHardLinkW (q the new name)
// and the calls relative to an open folder, see fileCallAt.
Reply Kernel::FileCall(std::uint64_t session, const json& req) {
  std::string call;
  try {
    call = Required<std::string>(req, "call");
    // Sent on before the fault table is read. The calls relative to a folder come back through
    // OpenFile or FileCall, where their faults are looked up under the ordinary Win32 names.
    if (call == "open_at" || call == "link_at" || call == "delete_at") return fileCallAt(session, call, req);
    if (call.starts_with("vdisk_")) return VirtualDiskCall(session, call, req);
    // The fault table names the Win32 call, with the handle's name or the
    // path as its object.
    static const std::map<std::string, std::string, std::less<>> faultNames = {
        {"info", "GetFileInformationByHandle"}, {"set_end", "SetEndOfFile"},
        {"set_valid", "SetFileValidData"},      {"set_delete", "SetFileInformationByHandle"},
        {"get_attributes", "GetFileAttributes"}, {"set_attributes", "SetFileAttributes"},
        {"mkdir", "CreateDirectory"},           {"rmdir", "RemoveDirectory"},
        {"delete", "DeleteFile"},               {"move", "MoveFileEx"},
        {"find", "FindFirstFile"},             {"link", "CreateHardLink"}};
    auto faultName = faultNames.find(call);
    if (faultName == faultNames.end()) return Failed(kErrInvalidParameter);
    std::string object = req.contains("path") ? Required<std::string>(req, "path")
                         : req.contains("from") ? Required<std::string>(req, "from")
                         : req.contains("pattern") ? Required<std::string>(req, "pattern")
                                                   : "";
    if (req.contains("handle")) {
      std::uint64_t handle = Required<std::uint64_t>(req, "handle");
      // Tells two failures apart: handleLocked's status when the session has no such handle, and
      // kErrInvalidFunction when the handle exists but is not a file's.
      if (!isFileHandle(session, handle)) {
        std::lock_guard lock(mu_);
        std::uint32_t status = 0;
        if (!handleLocked(session, handle, status)) return Failed(status);
        return Failed(kErrInvalidFunction);
      }
      {
        std::lock_guard lock(mu_);
        if (auto it = handles_.find(handle); it != handles_.end()) object = it->second.name;
        if (auto e = faultLocked(faultName->second, object)) return Failed(e);
      }
      if (call == "info") {
        std::uint32_t serial = 0;
        Reply a = withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
          FileFacts f;
          if (auto e = fs.Facts(h.fileId, f)) return Failed(e);
          // Taken only after Facts has returned, because the file system's I/O needs the same
          // lock.
          std::lock_guard lock(mu_);
          if (const VolumeRec* v = volumeLocked(h.volume)) serial = v->serial;
          json j = factsJSON(f);
          j["volume_serial"] = serial;
          return answer(j);
        });
        return a;
      }
      if (call == "set_end") {
        std::int64_t length = Required<std::int64_t>(req, "length");
        return withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
          if (!wantsWrite(h.access)) return Failed(kErrAccessDenied);
          if (length < 0) return Failed(kErrInvalidParameter);
          return Failed(fs.SetLength(h.fileId, length));
        });
      }
      if (call == "set_valid") {
        std::int64_t length = Required<std::int64_t>(req, "length");
        bool privilege = Field<bool>(req, "privilege", false);
        return withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
          // The caller states whether it holds the privilege; left out, it counts as not held.
          // This is checked before the handle's access, so a caller lacking both sees
          // kErrPrivilegeNotHeld.
          if (!privilege) return Failed(kErrPrivilegeNotHeld);
          if (!wantsWrite(h.access)) return Failed(kErrAccessDenied);
          if (length < 0) return Failed(kErrInvalidParameter);
          return Failed(fs.SetValidData(h.fileId, length));
        });
      }
      if (call == "set_delete") {
        bool del = Required<bool>(req, "delete");
        // Nothing is removed here. The mark in deletePending_ makes new opens and deletes fail
        // with kErrAccessDenied, and closeFile acts on it at the last close.
        return withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
          if (!wantsDelete(h.access)) return Failed(kErrAccessDenied);
          FileFacts f;
          if (auto e = fs.Facts(h.fileId, f)) return Failed(e);
          if (del && (f.attributes & kAttrReadOnly)) return Failed(kErrAccessDenied);
          if (del && (f.attributes & kAttrDirectory)) {
            std::vector<FileFacts> entries;
            if (fs.List(h.file, entries) == 0 && !entries.empty()) return Failed(kErrDirNotEmpty);
          }
          std::lock_guard lock(mu_);
          std::pair<std::string, std::uint64_t> key{h.volume, h.fileId & 0xFFFFFFFFFFFFull};
          if (del) {
            deletePending_.insert(key);
          } else {
            deletePending_.erase(key);
            // Withdrawing the delete clears delete-on-close on every handle of the file too;
            // otherwise the next close of such a handle would set the mark again.
            for (auto& [id, o] : handles_) {
              if (o.volume == key.first && (o.fileId & 0xFFFFFFFFFFFFull) == key.second) o.deleteOnClose = false;
            }
          }
          return Failed(0);
        });
      }
      return Failed(kErrInvalidParameter);
    }

    {
      std::lock_guard lock(mu_);
      if (!on_) return Failed(kErrNotReady);
      if (auto e = faultLocked(faultName->second, object)) return Failed(e);
    }
    if (call == "move") {
      std::string from = Required<std::string>(req, "from"), to = Required<std::string>(req, "to");
      std::uint32_t moveFlags = Field<std::uint32_t>(req, "flags", 0);
      auto a = splitName(from), b = splitName(to);
      if (!a || !b) return Failed(kErrPathNotFound);
      {
        std::lock_guard lock(mu_);
        const VolumeRec* va = findVolumeLocked(a->first);
        const VolumeRec* vb = findVolumeLocked(b->first);
        if (!va || !vb) return Failed(kErrPathNotFound);
        // Volumes are compared by GUID because the two names may spell one volume differently, for
        // example by drive letter and by volume name.
        if (va->guid != vb->guid) return Failed(kErrNotSameDevice);
      }
      std::string target;
      if (auto e = normalise(b->second, target)) return Failed(e);
      std::string path;
      return withVolumeOf(from, path, [&](const std::string& guid, MountedFileSystem& fs) {
        FileFacts f, t;
        if (auto e = fs.Lookup(path, f)) return Failed(e);
        // Refuses to move a folder into itself. The added backslash keeps siblings apart: "\a" may
        // move to "\ab" but not to "\a\b".
        if (upper(target).starts_with(upper(path) + "\\")) return Failed(kErrSharingViolation);
        std::uint32_t ts = fs.Lookup(target, t);
        // True when the target already names the file being moved, as in a rename from "\readme"
        // to "\README". Such a move needs no replace flag and passes over the check for open
        // handles below.
        bool sameFile = ts == 0 && (t.id & 0xFFFFFFFFFFFFull) == (f.id & 0xFFFFFFFFFFFFull);
        {
          std::lock_guard lock(mu_);
          // A rename opens the file for delete, sharing everything.
          if (sharingLocked(guid, f.id, kDelete, kShareRead | kShareWrite | kShareDelete)) {
            return Failed(kErrSharingViolation);
          }
          if (ts == 0 && !sameFile) {
            if (!(moveFlags & kMovefileReplaceExisting)) return Failed(kErrAlreadyExists);
            // Replacing needs a target nobody has open. Unlike sharingLocked, this counts handles
            // opened for attributes alone as well.
            for (const auto& [id, h] : handles_) {
              if (h.volume == guid && (h.fileId & 0xFFFFFFFFFFFFull) == (t.id & 0xFFFFFFFFFFFFull)) {
                return Failed(kErrAccessDenied);
              }
            }
          }
        }
        if (auto e = fs.Rename(path, target, moveFlags & kMovefileReplaceExisting)) return Failed(e);
        // Open handles are carried along, those of files below a moved folder too. Moving "\a" to
        // "\z\b" turns "\a\x" into "\z\b" plus "\x". closeFile and fileCallAt look files up by
        // this path, so a stale one would make them miss the file.
        std::lock_guard lock(mu_);
        for (auto& [id, h] : handles_) {
          if (h.volume != guid || h.file.empty()) continue;
          if (upper(h.file) == upper(path)) {
            h.file = target;
          } else if (upper(h.file).starts_with(upper(path) + "\\")) {
            h.file = target + h.file.substr(path.size());
          }
        }
        return Failed(0);
      });
    }

    if (call == "link") {
      std::string from = Required<std::string>(req, "from"), to = Required<std::string>(req, "to");
      auto a = splitName(from), b = splitName(to);
      if (!a || !b) return Failed(kErrPathNotFound);
      {
        std::lock_guard lock(mu_);
        const VolumeRec* va = findVolumeLocked(a->first);
        const VolumeRec* vb = findVolumeLocked(b->first);
        if (!va || !vb) return Failed(kErrPathNotFound);
        if (va->guid != vb->guid) return Failed(kErrNotSameDevice);
      }
      std::string target;
      if (auto e = normalise(b->second, target)) return Failed(e);
      std::string path;
      return withVolumeOf(from, path, [&](const std::string&, MountedFileSystem& fs) {
        FileFacts f;
        if (auto e = fs.Lookup(path, f)) return Failed(e);
        // Hard links are for files only, as on Windows. An existing target is left to the file
        // system's Link to judge.
        if (f.attributes & kAttrDirectory) return Failed(kErrAccessDenied);
        return Failed(fs.Link(path, target));
      });
    }

    if (call == "find") {
      std::string pattern = Required<std::string>(req, "pattern");
      auto split = splitName(pattern);
      if (!split) return Failed(kErrPathNotFound);
      std::string full;
      if (auto e = normalise(split->second, full, true)) return Failed(e);
      // full starts with a backslash, so the search finds one. "\docs\*.txt" is cut at 5 into
      // "\docs" and "*.txt"; "\*" is cut at 0 and searches the root. The root by itself leaves an
      // empty leaf and finds nothing.
      size_t cut = full.rfind('\\');
      std::string dir = cut == 0 ? "\\" : full.substr(0, cut), leaf = full.substr(cut + 1);
      if (leaf.empty()) return Failed(kErrFileNotFound);
      std::string dirName = split->first + dir;
      std::string path;
      return withVolumeOf(dirName, path, [&](const std::string&, MountedFileSystem& fs) {
        FileFacts d;
        // A missing folder is kErrPathNotFound, while a folder without a matching entry is
        // kErrFileNotFound further down; callers can tell the two apart.
        if (auto e = fs.Lookup(path, d)) return Failed(e == kErrFileNotFound ? kErrPathNotFound : e);
        if (!(d.attributes & kAttrDirectory)) return Failed(kErrPathNotFound);
        std::vector<FileFacts> entries;
        if (auto e = fs.List(path, entries)) return Failed(e);
        // Every folder but the root lists itself and its parent first.
        if (path != "\\") {
          FileFacts self = d, parent = d;
          self.name = ".";
          parent.name = "..";
          entries.insert(entries.begin(), {self, parent});
        }
        json out = json::array();
        std::vector<FileFacts> hits;
        for (auto& e : entries) {
          if (matches(leaf, e.name)) hits.push_back(e);
        }
        // Sorted by upper-cased name, so the order does not depend on case or on how the file
        // system lists entries. The stable sort keeps the listing order for names that compare
        // equal.
        std::stable_sort(hits.begin(), hits.end(),
                         [](const FileFacts& a, const FileFacts& b) { return upper(a.name) < upper(b.name); });
        for (const auto& e : hits) out.push_back(factsJSON(e));
        if (out.empty()) return Failed(kErrFileNotFound);
        return answer(json{{"entries", out}});
      });
    }

    std::string name = Required<std::string>(req, "path");
    std::string path;
    return withVolumeOf(name, path, [&](const std::string& guid, MountedFileSystem& fs) {
      FileFacts f;
      std::uint32_t st = fs.Lookup(path, f);
      // The one call here that wants the name to be absent, so it is settled before the general
      // check of the lookup's status.
      if (call == "mkdir") {
        if (st == 0) return Failed(kErrAlreadyExists);
        if (st != kErrFileNotFound) return Failed(st);
        return Failed(fs.Create(path, true, 0, f));
      }
      if (st) return Failed(st);
      if (call == "get_attributes") return answer(json{{"attributes", f.attributes}});
      if (call == "set_attributes") return Failed(fs.SetAttributes(f.id, Required<std::uint32_t>(req, "attributes")));
      if (call != "rmdir" && call != "delete") return Failed(kErrInvalidParameter);
      bool dir = f.attributes & kAttrDirectory;
      // The kind is checked first: rmdir on a file is kErrDirectory, and delete on a folder is
      // kErrAccessDenied. Read-only files, the root and folders with entries are refused after
      // that.
      if (call == "rmdir" && !dir) return Failed(kErrDirectory);
      if (call == "delete" && dir) return Failed(kErrAccessDenied);
      if (f.attributes & kAttrReadOnly) return Failed(kErrAccessDenied);
      if (path == "\\") return Failed(kErrAccessDenied);
      if (dir) {
        std::vector<FileFacts> entries;
        if (fs.List(path, entries) == 0 && !entries.empty()) return Failed(kErrDirNotEmpty);
      }
      {
        std::lock_guard lock(mu_);
        std::pair<std::string, std::uint64_t> key{guid, f.id & 0xFFFFFFFFFFFFull};
        if (deletePending_.count(key)) return Failed(kErrAccessDenied);
        // Asks for delete access and shares everything, so the only obstacle is a handle that did
        // not itself share deletion.
        if (sharingLocked(guid, f.id, kDelete, kShareRead | kShareWrite | kShareDelete)) {
          return Failed(kErrSharingViolation);
        }
        bool open = std::any_of(handles_.begin(), handles_.end(), [&](auto& kv) {
          return kv.second.volume == guid && (kv.second.fileId & 0xFFFFFFFFFFFFull) == key.second;
        });
        // Open elsewhere with delete shared: gone at the last close.
        if (open) {
          // Reports success although the name still exists; the handles' owners keep working until
          // closeFile removes it.
          deletePending_.insert(key);
          return Failed(0);
        }
      }
      // Reached only with no handle open. The mount lock is still held, so no open can have come
      // in since the check above.
      return Failed(fs.Remove(path));
    });
  } catch (const json::exception&) {
    return Failed(kErrInvalidParameter);
  }
}

// The calls relative to an open folder: a name is one element inside the
// folder the handle holds, wherever that folder has moved since it was
// opened (the handle's path follows renames), and the call fails when the
// handle's path no longer names that very folder. Opens never follow a
// reparse point at the name.
//   {"call":"open_at","handle":h,"name":n,"access":a,"share":s,"disposition":d,"flags":f}
//                                          CreateFileW; value: the new handle
//   {"call":"link_at","handle":h,"from":n,"to":m}   a second name m, never replacing
//   {"call":"delete_at","handle":h,"name":n}        DeleteFileW
Reply Kernel::fileCallAt(std::uint64_t session, const std::string& call, const json& req) {
  std::uint64_t handle = Required<std::uint64_t>(req, "handle");
  std::string volumeName;
  {
    std::lock_guard lock(mu_);
    std::uint32_t status = 0;
    Handle* h = handleLocked(session, handle, status);
    if (!h) return Failed(status);
    if (h->file.empty()) return Failed(kErrInvalidFunction);
    if (!h->directory) return Failed(kErrDirectory);
    // Only the volume's part is taken from the name given at the open. The folder's path comes
    // from h.file below, which follows renames while h.name does not.
    auto split = splitName(h->name);
    if (!split) return Failed(kErrPathNotFound);
    volumeName = split->first;
  }
  std::string folder;
  Reply checked = withFileHandle(session, handle, [&](Handle& h, MountedFileSystem& fs) {
    FileFacts f;
    if (fs.Lookup(h.file, f) || (f.id & 0xFFFFFFFFFFFFull) != (h.fileId & 0xFFFFFFFFFFFFull)) {
      return Failed(kErrPathNotFound);
    }
    // The root becomes an empty string, so that adding "\" and the name does not double the
    // backslash.
    folder = h.file == "\\" ? "" : h.file;
    return Failed(0);
  });
  if (checked.status) return checked;
  // Builds a full name from one element, such as "\\.\D:" + "\docs" + "\" + "a.txt". Separators
  // and dot names are refused here because normalise would accept them and lead out of the folder;
  // other bad characters are left for normalise to refuse.
  auto inside = [&](const std::string& n) -> std::optional<std::string> {
    if (n.empty() || n == "." || n == ".." || n.find_first_of("\\/") != std::string::npos) return std::nullopt;
    return volumeName + folder + "\\" + n;
  };
  if (call == "open_at") {
    auto name = inside(Required<std::string>(req, "name"));
    if (!name) return Failed(kErrInvalidName);
    return OpenFile(session, *name, Required<std::uint32_t>(req, "access"), Field<std::uint32_t>(req, "share", 0),
                    Required<std::uint32_t>(req, "disposition"),
                    Field<std::uint32_t>(req, "flags", 0) | kFlagOpenReparsePoint);
  }
  // Linking and deleting go back through FileCall with full names, so they obey the same sharing,
  // attribute and fault rules as the calls on paths.
  if (call == "link_at") {
    auto from = inside(Required<std::string>(req, "from")), to = inside(Required<std::string>(req, "to"));
    if (!from || !to) return Failed(kErrInvalidName);
    return FileCall(session, json{{"call", "link"}, {"from", *from}, {"to", *to}});
  }
  // What remains is delete_at, as FileCall sends only three names here.
  auto name = inside(Required<std::string>(req, "name"));
  if (!name) return Failed(kErrInvalidName);
  return FileCall(session, json{{"call", "delete"}, {"path", *name}});
}

}  // namespace kelvo::platform::simkernel
