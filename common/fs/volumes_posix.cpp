/*
 * Carries out file operations on a simulated machine's Windows volumes by sending requests to a
 * daemon over a socket. Calls that act on a path dial their own connection, send a JSON request or
 * an Open, and turn a nonzero Win32 status into an error with an errno. Open and OpenDir pass that
 * connection on to the object they return, because a handle lives on the connection it was opened
 * on. Routed tells which paths belong here, by their prefix or by drive letters cached from the
 * disk state file, and Rename asks it about the target.
 */
#include "common/fs/volumes_posix.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/simkernel/wire/wire.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::fs::internal {

namespace {

namespace wire = platform::simkernel::wire;
using nlohmann::json;

// CreateFileW's arguments as the file facility uses them: everything
// shared, as POSIX files are.
constexpr std::uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kShareAll = 7;
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                        kTruncateExisting = 5;
constexpr std::uint32_t kBackupSemantics = 0x02000000, kOpenReparsePoint = 0x00200000;
constexpr std::uint32_t kAttrReadOnly = 0x1, kAttrDirectory = 0x10, kAttrReparsePoint = 0x400;
constexpr std::uint32_t kMovefileReplaceExisting = 1;
// Kept apart because a search answers the first for an empty folder and the second for a missing
// one, and ReadDir treats them differently.
constexpr std::uint32_t kNotFound = 2, kPathNotFound = 3;
// FILETIME of the Unix epoch.
constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;

bool startsNoCase(std::string_view s, std::string_view p) {
  // Refusing a shorter s first keeps the loop from indexing past its end. An empty p matches
  // everything.
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    // toupper is undefined for negative values, hence the casts for bytes above 0x7F.
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

// The errno of a file call's Win32 error, so that callers test the
// failures as they do for host files.
int errnoOf(std::uint32_t code) {
  // These codes are settled before the shared table is asked. For example 17 becomes EXDEV, the
  // same errno Rename gives by itself for a target that is not routed.
  switch (code) {
    case 80: return EEXIST;
    case 19: return EROFS;
    case 123: return EINVAL;
    case 206: return ENAMETOOLONG;
    case 267: return ENOTDIR;
    case 17: return EXDEV;
    default: return platform::winsim::ErrnoFromWin32(code);
  }
}

// For a nonzero reply status. DeviceIoControl does not use it, since its callers get the Win32
// code rather than an errno.
errs::Err fail(std::uint32_t code, const std::string& what) { return errs::Errno(errnoOf(code), what); }

// Builds the facts from one entry of a "find" answer. Missing fields take their defaults, so an
// entry without attributes reads as a writable file of size 0.
FileInfo infoOf(const json& e) {
  FileInfo fi;
  fi.name = e.value("name", "");
  std::uint32_t attrs = e.value("attributes", 0u);
  fi.isDir = attrs & kAttrDirectory;
  fi.size = fi.isDir ? 0 : e.value("size", std::int64_t{0});
  // The folder bit wins over the read-only bit: attributes 0x11 give ModeDir | 0755, while 0x1
  // gives 0444 and 0 gives 0644.
  fi.mode = fi.isDir ? (ModeDir | 0755) : (attrs & kAttrReadOnly) ? 0444 : 0644;
  std::uint64_t ft = e.value("last_write_time", std::uint64_t{0});
  // FILETIME counts steps of 100 ns, so 10,000,000 steps past the epoch become 1,000,000,000 ns,
  // one second. The test keeps the unsigned subtraction from wrapping; a missing time, or one at
  // or before the epoch, leaves modTime at its default.
  if (ft > kUnixEpoch) fi.modTime = TimePoint(std::chrono::nanoseconds((ft - kUnixEpoch) * 100));
  return fi;
}

// A volume's root: "D:", "D:\", "\\?\Volume{G}\".
bool isRoot(std::string_view p) {
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  if (p.size() == 2 && p[1] == ':') return true;
  // Four prefix characters, the letter and the colon make six, so the colon of "\\?\D:" sits at
  // index 5.
  if ((startsNoCase(p, "\\\\?\\") || startsNoCase(p, "\\\\.\\")) && p.size() == 6 && p[5] == ':') return true;
  // The brace must come last once trailing separators are gone, so "\\?\Volume{G}\dir" is not a
  // root.
  return startsNoCase(p, "\\\\?\\Volume{") && p.ends_with('}');
}

// One daemon connection and its calls.
class daemonLink {
 public:
  static errs::Result<daemonLink> Dial(const platform::winsim::Machine& m, const std::string& what) {
    auto c = wire::Connection::Dial(wire::SocketPath(m));
    // With the machine off, its volumes are not there.
    if (!c) return std::unexpected(errs::Errno(ENOENT, what + ": the machine is off"));
    return daemonLink(std::move(*c));
  }
  explicit daemonLink(std::unique_ptr<wire::Connection> c) : c_(std::move(c)) {}

  // Sends req as the payload of a File request and returns the status with the parsed answer. An
  // empty payload becomes an empty object, so fields can still be read with defaults. Text that
  // does not parse gives a discarded value instead of an exception.
  std::pair<std::uint32_t, json> call(const json& req) {
    std::string text = req.dump();
    wire::Request r{wire::Op::File};
    // A view into text, which therefore has to stay alive until Call returns. The other File
    // requests here follow the same pattern.
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wire::Reply a = c_->Call(r);
    json j = a.data.empty() ? json::object() : json::parse(a.data.begin(), a.data.end(), nullptr, false);
    return {a.status, j};
  }
  wire::Connection& conn() { return *c_; }
  // Gives the connection to the object that will own the handle. Afterwards c_ is null, so neither
  // call nor conn may be used on this link.
  std::unique_ptr<wire::Connection> release() { return std::move(c_); }

 private:
  std::unique_ptr<wire::Connection> c_;
};

// A physical disk: \\.\PhysicalDriveN (or \\?\PhysicalDriveN).
bool isPhysicalDrive(std::string_view p) {
  if (!startsNoCase(p, "\\\\.\\") && !startsNoCase(p, "\\\\?\\")) return false;
  std::string_view rest = p.substr(4);
  constexpr std::string_view prefix = "PhysicalDrive";
  // Something must follow the prefix, or all_of over an empty rest would accept the bare
  // "\\.\PhysicalDrive".
  if (!startsNoCase(rest, prefix) || rest.size() == prefix.size()) return false;
  rest.remove_prefix(prefix.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A device rather than a file on it: a physical disk, or a volume or
// shadow-copy device named without a path behind it (\\.\D:,
// \\?\Volume{G}, \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1), as
// CreateFileW opens the device itself for such a name.
bool isDevice(std::string_view p) {
  // A trailing separator names the root folder rather than the device: "\\.\D:" is a device,
  // "\\.\D:\" is not.
  if (p.empty() || p.back() == '\\' || p.back() == '/') return false;
  if (isPhysicalDrive(p)) return true;
  if ((startsNoCase(p, "\\\\?\\") || startsNoCase(p, "\\\\.\\")) && p.size() == 6 && p[5] == ':') return true;
  if (startsNoCase(p, "\\\\?\\Volume{") || startsNoCase(p, "\\\\.\\Volume{")) return p.ends_with('}');
  for (std::string_view prefix : {"\\\\?\\GLOBALROOT\\Device\\", "\\\\.\\GLOBALROOT\\Device\\", "\\Device\\"}) {
    if (startsNoCase(p, prefix)) {
      std::string_view rest = p.substr(prefix.size());
      // Exactly one component may follow the prefix. "\Device\X" is a device, while "\Device\X\a"
      // is a path on it.
      return !rest.empty() && rest.find_first_of("\\/") == std::string_view::npos;
    }
  }
  return false;
}

// A file the kernel holds open: the handle lives on its own connection.
class volumeFile final : public File, public DeviceControlFile {
 public:
  // Takes over the open handle h, which is valid on c alone. The path serves error texts only.
  volumeFile(std::shared_ptr<wire::Connection> c, std::uint64_t h, std::string path, bool append)
      : c_(std::move(c)), h_(h), path_(std::move(path)), append_(append) {}
  // After an explicit Close this one just gets EBADF, which is dropped.
  ~volumeFile() override { (void)Close(); }

  errs::Status Close() override {
    if (!c_) return std::unexpected(errs::Errno(EBADF, "close " + path_));
    wire::Reply a = c_->Call(wire::Request{wire::Op::Close, h_});
    // Dropped before the status is looked at, so the file counts as closed even when the daemon
    // reports an error. A broken link is taken as a successful close.
    c_.reset();
    if (a.status && a.status != wire::kErrLinkBroken) return std::unexpected(fail(a.status, "close " + path_));
    return {};
  }
  std::uintptr_t Fd() const override { return static_cast<std::uintptr_t>(h_); }

  errs::Result<std::uint32_t> DeviceIoControl(std::uint32_t code, std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) override {
    if (!c_) return std::unexpected(platform::winsim::Win32Error(6, "DeviceIoControl"));  // invalid handle
    wire::Request r{wire::Op::Ioctl, h_};
    r.arg = code;
    // An Ioctl request carries the control code in arg and the room in out in access.
    r.access = static_cast<std::uint32_t>(out.size());
    r.data = in;
    wire::Reply a = c_->Call(r);
    // Copies whichever is shorter, the reply or out, and does so before the status is tested, so a
    // failing call still delivers the data that came with it. The count is returned on success
    // only.
    size_t n = std::min(a.data.size(), out.size());
    if (n > 0) std::memcpy(out.data(), a.data.data(), n);
    if (a.status) return std::unexpected(platform::winsim::Win32Error(a.status, "DeviceIoControl"));
    return static_cast<std::uint32_t>(n);
  }

  errs::Result<size_t> Read(std::span<char> buf) override {
    auto n = readAt(buf, pos_, false);
    // The position moves by the bytes really read and stays put on failure, so a failed read can
    // be repeated from the same place.
    if (n) pos_ += static_cast<std::int64_t>(*n);
    return n;
  }
  // Neither uses nor moves pos_, so it can be mixed with Read and Seek.
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(readError("readat", EINVAL));
    return readAt(buf, offset, true);
  }
  // Works from front to back and stops at the first failure: the pieces before it have their
  // counts, the failing one has its err, and got and err of the later ones are not set.
  void ReadPieces(std::span<ReadPiece> pieces) override {
    // The pieces one request carries go to the kernel together, so that a
    // batch of scattered clusters costs one wait, not one per cluster; a
    // larger piece is read as ReadAt reads it.
    auto oneRequest = [](const ReadPiece& p) { return p.offset >= 0 && p.buf.size() <= wire::kMaxTransfer; };
    std::vector<wire::ReadOp> ops;
    for (size_t i = 0; i < pieces.size();) {
      if (!oneRequest(pieces[i])) {
        auto n = ReadAt(pieces[i].buf, pieces[i].offset);
        if (!n) {
          pieces[i].err = n.error();
          return;
        }
        pieces[i++].got = *n;
        continue;
      }
      if (!c_) {
        pieces[i].err = readError("readat", EBADF);
        return;
      }
      // The end of the run of small pieces that starts at i. pieces[i] passed the test above, so
      // end is at least i + 1 and the loop moves on. With small, small, large, the run from 0 ends
      // at 2 and the large piece goes through ReadAt next.
      const size_t end = static_cast<size_t>(
          std::find_if_not(pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.end(), oneRequest) - pieces.begin());
      ops.clear();
      for (size_t k = i; k < end; ++k) {
        ops.push_back({pieces[k].offset, {reinterpret_cast<std::uint8_t*>(pieces[k].buf.data()), pieces[k].buf.size()}});
      }
      c_->ReadMany(h_, ops);
      for (size_t k = i; k < end; ++k) {
        // ops holds this run alone, so its index starts at 0: with i = 3, piece 4 is ops[1].
        const wire::ReadOp& op = ops[k - i];
        if (op.status) {
          pieces[k].err = readError("readat", errnoOf(op.status));
          return;
        }
        pieces[k].got = op.value;
      }
      i = end;
    }
  }
  // Whence 0 counts from the start, 2 from the end, and other values from the current position.
  // With a size of 100, offset -10 from the end gives 90. A result past the end is accepted; a
  // negative one is refused and leaves pos_ as it was.
  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t base = pos_;
    if (whence == 0) base = 0;
    if (whence == 2) {
      auto s = size();
      if (!s) return std::unexpected(s.error());
      base = *s;
    }
    if (base + offset < 0) return std::unexpected(errs::Errno(EINVAL, "seek " + path_));
    pos_ = base + offset;
    return pos_;
  }
  errs::Status Truncate(std::int64_t size) override {
    // Tested here because call uses c_ without a check of its own. The position is not moved by a
    // change of length.
    if (!c_) return std::unexpected(errs::Errno(EBADF, "truncate " + path_));
    return call({{"call", "set_end"}, {"handle", h_}, {"length", size}}, "truncate");
  }
  errs::Result<size_t> Write(std::span<const char> buf) override {
    // The end is asked for anew at each write, since the file may have grown through another
    // handle. WriteAt pays no heed to append_.
    if (append_) {
      auto s = size();
      if (!s) return std::unexpected(s.error());
      pos_ = *s;
    }
    auto n = writeAt(buf, pos_, "write ");
    if (n) pos_ += static_cast<std::int64_t>(*n);
    return n;
  }
  errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(errs::Errno(EINVAL, "writeat " + path_));
    return writeAt(buf, offset, "writeat ");
  }

 private:
  // Needs c_ to be set. The answer's payload is ignored; only the status counts.
  errs::Status call(const json& req, const char* op) {
    std::string text = req.dump();
    wire::Request r{wire::Op::File};
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wire::Reply a = c_->Call(r);
    if (a.status) return std::unexpected(fail(a.status, std::string(op) + " " + path_));
    return {};
  }

  // Asks the daemon each time instead of keeping a length, because Seek from the end and appending
  // writes need the current one.
  errs::Result<std::int64_t> size() {
    if (!c_) return std::unexpected(errs::Errno(EBADF, "stat " + path_));
    std::string text = json{{"call", "info"}, {"handle", h_}}.dump();
    wire::Request r{wire::Op::File};
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wire::Reply a = c_->Call(r);
    if (a.status) return std::unexpected(fail(a.status, "stat " + path_));
    auto j = json::parse(a.data.begin(), a.data.end(), nullptr, false);
    return j.is_discarded() ? 0 : j.value("size", std::int64_t{0});
  }

  // Until buf is full or the file ends for ReadAt, once for Read.
  errs::Result<size_t> readAt(std::span<char> buf, std::int64_t offset, bool full) {
    const char* op = full ? "readat" : "read";
    auto failed = [&](int e) { return std::unexpected(readError(op, e)); };
    if (!c_) return failed(EBADF);
    size_t done = 0;
    while (done < buf.size()) {
      // Each round asks for at most kMaxTransfer bytes, so with full set a buffer of two and a
      // half times that takes three rounds. An empty buffer sends no request and gives 0.
      size_t n = std::min<size_t>(buf.size() - done, wire::kMaxTransfer);
      wire::Reply a = c_->ReadInto(h_, offset + static_cast<std::int64_t>(done),
                                   {reinterpret_cast<std::uint8_t*>(buf.data() + done), n});
      // A failure in a later round fails the whole call: the count so far is not returned, though
      // those bytes are already in buf.
      if (a.status) return failed(errnoOf(a.status));
      done += a.value;
      // Fewer bytes than asked for mean the end of the file. Read stops after its first transfer
      // even if that one was full.
      if (a.value < n || !full) break;
    }
    return done;
  }

  // A read's failure, naming the file: the caller can tell a file that
  // went away from its other failures.
  errs::Err readError(const char* op, int e) const {
    // The inner error has an empty text because PathError already carries the operation and the
    // path.
    return std::make_shared<PathError>(op, path_, errs::Errno(e, ""));
  }

  // op brings its own trailing space, as it is joined directly to path_.
  errs::Result<size_t> writeAt(std::span<const char> buf, std::int64_t offset, const char* op) {
    if (!c_) return std::unexpected(errs::Errno(EBADF, op + path_));
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min<size_t>(buf.size() - done, wire::kMaxTransfer);
      wire::Request r{wire::Op::Write, h_, offset + static_cast<std::int64_t>(done)};
      r.data = {reinterpret_cast<const std::uint8_t*>(buf.data() + done), n};
      wire::Reply a = c_->Call(r);
      if (a.status) return std::unexpected(fail(a.status, op + path_));
      // A zero status is taken to mean that the whole chunk was written, so n is added rather than
      // a count from the reply.
      done += n;
    }
    return done;
  }

  // Shared with the folder a file was created in, whose handle lives on the
  // same connection.
  std::shared_ptr<wire::Connection> c_;
  std::uint64_t h_;
  std::string path_;
  bool append_;
  // Kept on this side only: transfers send their offset with them, and the daemon is not told of a
  // Seek.
  std::int64_t pos_ = 0;
};

// The facts a file handle's "info" call answers.
errs::Result<VolumeFileFacts> factsOf(wire::Connection& c, std::uint64_t h, const std::string& what) {
  std::string text = json{{"call", "info"}, {"handle", h}}.dump();
  wire::Request r{wire::Op::File};
  r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  wire::Reply a = c.Call(r);
  if (a.status) return std::unexpected(fail(a.status, what));
  auto j = json::parse(a.data.begin(), a.data.end(), nullptr, false);
  // An answer that does not parse is an error here, while a field missing from a readable one is
  // taken as zero.
  if (j.is_discarded()) return std::unexpected(errs::Errno(EIO, what));
  return VolumeFileFacts{j.value("volume_serial", std::uint64_t{0}), j.value("file_id", std::uint64_t{0}),
                         j.value("attributes", 0u)};
}

// An open folder whose entries are named relative to its handle. Its calls hold mu_ from the test
// of c_ until the reply is in, so a Close on another thread cannot drop the connection between the
// two.
class volumeDir final : public VolumeDir {
 public:
  volumeDir(std::shared_ptr<wire::Connection> c, std::uint64_t h, std::string path)
      : c_(std::move(c)), h_(h), path_(std::move(path)) {}
  ~volumeDir() override { (void)Close(); }

  errs::Result<VolumeFileFacts> Facts() override {
    std::lock_guard lock(mu_);
    if (!c_) return std::unexpected(errs::Errno(EBADF, "stat " + path_));
    return factsOf(*c_, h_, "stat " + path_);
  }
  errs::Result<std::unique_ptr<File>> CreateExclusive(const std::string& name) override {
    const std::string what = "open " + path_ + "\\" + name;
    std::lock_guard lock(mu_);
    if (!c_) return std::unexpected(errs::Errno(EBADF, what));
    // kCreateNew makes an existing name a failure, so the caller knows that it made the file
    // itself.
    std::string text = json{{"call", "open_at"}, {"handle", h_},         {"name", name},
                            {"access", kGenericWrite}, {"share", kShareAll}, {"disposition", kCreateNew}}
                           .dump();
    wire::Request r{wire::Op::File};
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wire::Reply a = c_->Call(r);
    if (a.status) return std::unexpected(fail(a.status, what));
    // The file gets a share of c_, so its handle keeps its connection after this folder is closed.
    return std::unique_ptr<File>(std::make_unique<volumeFile>(c_, a.value, path_ + "\\" + name, false));
  }
  errs::Status Link(const std::string& oldName, const std::string& newName) override {
    return call({{"call", "link_at"}, {"handle", h_}, {"from", oldName}, {"to", newName}},
                "link " + path_ + "\\" + oldName + " " + path_ + "\\" + newName);
  }
  errs::Status Remove(const std::string& name) override {
    return call({{"call", "delete_at"}, {"handle", h_}, {"name", name}}, "remove " + path_ + "\\" + name);
  }
  errs::Status Close() override {
    std::lock_guard lock(mu_);
    if (!c_) return std::unexpected(errs::Errno(EBADF, "close " + path_));
    wire::Reply a = c_->Call(wire::Request{wire::Op::Close, h_});
    // Gives up this folder's share only; files created through it hold theirs until they are
    // closed.
    c_.reset();
    if (a.status && a.status != wire::kErrLinkBroken) return std::unexpected(fail(a.status, "close " + path_));
    return {};
  }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so callers must not hold it. Link and
  // Remove therefore do no locking.
  errs::Status call(const json& req, const std::string& what) {
    std::lock_guard lock(mu_);
    if (!c_) return std::unexpected(errs::Errno(EBADF, what));
    std::string text = req.dump();
    wire::Request r{wire::Op::File};
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wire::Reply a = c_->Call(r);
    if (a.status) return std::unexpected(fail(a.status, what));
    return {};
  }

  std::mutex mu_;  // guards c_ against Close
  std::shared_ptr<wire::Connection> c_;
  std::uint64_t h_;
  std::string path_;
};

}  // namespace

// The upper-case letters of NTFS volumes that list extents, read again only when the state file's
// inode, size or modification time has changed. The set is returned by value, so callers keep a
// copy that later reloads do not touch.
std::set<char> Volumes::letters() {
  std::string file = m_->File("disks/disks.json");
  struct stat st {};
  std::lock_guard lock(mu_);
  if (::stat(file.c_str(), &st) != 0) {
    letters_.clear();
    // No file has this size, so once the state file is back it cannot match the old stamps and is
    // read again.
    seenSize_ = -1;
    return letters_;
  }
  if (st.st_ino == seenIno_ && st.st_size == seenSize_ && st.st_mtim.tv_sec == seen_.tv_sec &&
      st.st_mtim.tv_nsec == seen_.tv_nsec) {
    return letters_;
  }
  letters_.clear();
  if (auto j = platform::winsim::StateFile(file).Read(); j && j->contains("volumes")) {
    for (const auto& v : (*j)["volumes"]) {
      std::string letter = v.value("letter", "");
      bool image = v.contains("extents") && !v["extents"].empty();
      if (letter.size() == 1 && image && v.value("file_system", "") == "NTFS") {
        // Stored in upper case because Routed folds its letter the same way before looking it up.
        letters_.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
      }
    }
  }
  // These stamps were taken before the read. A change made while reading therefore shows up as a
  // difference at the next call and leads to another read.
  seen_ = st.st_mtim;
  seenIno_ = st.st_ino;
  seenSize_ = st.st_size;
  return letters_;
}

bool Volumes::Routed(std::string_view path) {
  // Disks, volume names and device paths are decided by prefix alone, without looking at the state
  // file.
  if (isPhysicalDrive(path)) return true;
  for (std::string_view p : {"\\\\?\\Volume{", "\\\\.\\Volume{", "\\??\\", "\\Device\\", "\\\\?\\GLOBALROOT\\",
                             "\\\\.\\GLOBALROOT\\"}) {
    if (startsNoCase(path, p)) return true;
  }
  std::string_view rest = path;
  // With the prefix gone, "\\?\D:\x" is tested just like "D:\x".
  if (startsNoCase(rest, "\\\\?\\") || startsNoCase(rest, "\\\\.\\")) rest.remove_prefix(4);
  if (rest.size() < 2 || rest[1] != ':' || !std::isalpha(static_cast<unsigned char>(rest[0]))) return false;
  // A name relative to a drive's current folder, such as "D:x", is not routed. "D:" and "D:\x" go
  // on to the letter test.
  if (rest.size() > 2 && rest[2] != '\\' && rest[2] != '/') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  if (letter == 'C') {
    // The system's own folders are where the agent lives.
    std::string_view inner = rest.substr(std::min<size_t>(rest.size(), 3));
    for (std::string_view f : {"ProgramData", "Program Files", "Windows"}) {
      // The match must end at a separator or at the end of the name: "C:\Windows\x" is turned away
      // here, while "C:\WindowsOld" goes on to the letter test.
      if (startsNoCase(inner, f) && (inner.size() == f.size() || inner[f.size()] == '\\' || inner[f.size()] == '/')) {
        return false;
      }
    }
  }
  return letters().count(letter) > 0;
}

errs::Result<FileInfo> Volumes::Stat(const std::string& path, bool lstat) {
  const std::string what = std::string(lstat ? "lstat " : "stat ") + path;
  // A root is no entry of a parent folder, so "find" cannot list it. Asking for its attributes
  // shows whether it is there, and the folder's facts are filled in by hand.
  if (isRoot(path)) {
    auto l = daemonLink::Dial(*m_, what);
    if (!l) return std::unexpected(l.error());
    auto [st, j] = l->call({{"call", "get_attributes"}, {"path", path}});
    if (st) return std::unexpected(fail(st, what));
    FileInfo fi;
    fi.name = path;
    fi.isDir = true;
    fi.mode = ModeDir | 0755;
    return fi;
  }
  // The entry as the folder lists it, by its own name as the pattern.
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  // Wildcards are refused; the question mark of a "\\?\" prefix is none.
  std::string_view name = p;
  if (startsNoCase(name, "\\\\?\\")) name.remove_prefix(4);
  // Left in, a wildcard would make "find" match other entries, and the first of those would be
  // taken for this path.
  if (name.find_first_of("*?") != std::string_view::npos) return std::unexpected(errs::Errno(EINVAL, what));
  auto l = daemonLink::Dial(*m_, what);
  if (!l) return std::unexpected(l.error());
  auto [st, j] = l->call({{"call", "find"}, {"pattern", p}});
  if (st) return std::unexpected(fail(st == kNotFound ? kNotFound : st, what));
  const auto& entries = j["entries"];
  if (!entries.is_array() || entries.empty()) return std::unexpected(errs::Errno(ENOENT, what));
  FileInfo fi = infoOf(entries[0]);
  // Under lstat a reparse point of whatever kind counts as a link, so attributes 0x410 give
  // ModeSymLink | 0777 in place of the folder mode.
  if (lstat && (entries[0].value("attributes", 0u) & kAttrReparsePoint)) fi.mode = ModeSymLink | 0777;
  return fi;
}

errs::Status Volumes::Mkdir(const std::string& path) {
  auto l = daemonLink::Dial(*m_, "mkdir " + path);
  if (!l) return std::unexpected(l.error());
  auto [st, j] = l->call({{"call", "mkdir"}, {"path", path}});
  if (st) return std::unexpected(fail(st, "mkdir " + path));
  return {};
}

errs::Result<std::vector<DirEntry>> Volumes::ReadDir(const std::string& path) {
  auto l = daemonLink::Dial(*m_, "open " + path);
  if (!l) return std::unexpected(l.error());
  std::string dir = path;
  // Avoids a doubled separator: "D:\" becomes "D:\*" and "D:\a" becomes "D:\a\*".
  if (!dir.ends_with('\\') && !dir.ends_with('/')) dir += '\\';
  auto [st, j] = l->call({{"call", "find"}, {"pattern", dir + "*"}});
  std::vector<DirEntry> out;
  if (st == kNotFound) return out;  // nothing in it
  // A missing folder is reported with the code of a missing file, so both fail alike for the
  // caller.
  if (st) return std::unexpected(fail(st == kPathNotFound ? kNotFound : st, "open " + path));
  for (const auto& e : j["entries"]) {
    FileInfo fi = infoOf(e);
    if (fi.name == "." || fi.name == "..") continue;
    std::uint32_t type = fi.mode & ModeType;
    // The entry holds its own copy of the facts, so it can answer for them later without another
    // request and after j is gone.
    out.emplace_back(fi.name, type, [fi]() -> errs::Result<FileInfo> { return fi; });
  }
  // Callers get the names in byte order, whatever order the daemon lists them in.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); });
  return out;
}

errs::Status Volumes::Remove(const std::string& path) {
  auto l = daemonLink::Dial(*m_, "remove " + path);
  if (!l) return std::unexpected(l.error());
  auto [st, j] = l->call({{"call", "get_attributes"}, {"path", path}});
  if (st) return std::unexpected(fail(st, "remove " + path));
  // Folders and files are removed by different calls, so the attributes are fetched first to
  // choose between them.
  bool dir = j.value("attributes", 0u) & kAttrDirectory;
  auto [rs, rj] = l->call({{"call", dir ? "rmdir" : "delete"}, {"path", path}});
  if (rs) return std::unexpected(fail(rs, "remove " + path));
  return {};
}

errs::Status Volumes::Rename(const std::string& from, const std::string& to) {
  const std::string what = "rename " + from + " " + to;
  // A move cannot reach a target outside these volumes. EXDEV is the usual sign that the caller
  // has to copy instead. The source is not tested here.
  if (!Routed(to)) return std::unexpected(errs::Errno(EXDEV, what));
  auto l = daemonLink::Dial(*m_, what);
  if (!l) return std::unexpected(l.error());
  // A rename replaces the file at the new name, as POSIX's does.
  auto [st, j] = l->call({{"call", "move"}, {"from", from}, {"to", to}, {"flags", kMovefileReplaceExisting}});
  if (st) return std::unexpected(fail(st, what));
  return {};
}

errs::Result<std::unique_ptr<File>> Volumes::Open(const std::string& path, int flags) {
  const std::string what = "open " + path;
  auto l = daemonLink::Dial(*m_, what);
  if (!l) return std::unexpected(l.error());
  // The low two bits hold the access mode, and whatever is neither write-only nor read-write opens
  // for reading.
  std::uint32_t access = (flags & 3) == OpenWriteOnly ? kGenericWrite
                         : (flags & 3) == OpenReadWrite ? kGenericRead | kGenericWrite
                                                        : kGenericRead;
  std::uint32_t disposition = kOpenExisting;
  if (flags & OpenCreate) {
    // Exclusive is looked at before truncate, so create with both gives kCreateNew. Exclusive
    // without create has no effect.
    disposition = (flags & OpenExclusive) ? kCreateNew : (flags & OpenTruncate) ? kCreateAlways : kOpenAlways;
  } else if (flags & OpenTruncate) {
    disposition = kTruncateExisting;
  }
  (void)l->conn().UseDataPipe();
  wire::Request r{wire::Op::Open};
  r.name = path;
  r.access = access;
  if (isDevice(path)) {
    // The device itself: reads and device controls on its handle.
    if (flags & (OpenCreate | OpenTruncate)) return std::unexpected(errs::Errno(EINVAL, what));
  } else {
    r.arg = wire::OpenArg(disposition, kShareAll);
    // Folders open too, for reading their entries' facts.
    r.flags = access == kGenericRead ? kBackupSemantics : 0;
  }
  wire::Reply a = l->conn().Call(r);
  if (a.status) return std::unexpected(fail(a.status, what));
  // The file owns the connection from here on; on the error returns above it is still held by l.
  return std::unique_ptr<File>(std::make_unique<volumeFile>(l->release(), a.value, path, flags & OpenAppend));
}

errs::Result<std::unique_ptr<VolumeDir>> Volumes::OpenDir(const std::string& path) {
  const std::string what = "open " + path;
  auto l = daemonLink::Dial(*m_, what);
  if (!l) return std::unexpected(l.error());
  wire::Request r{wire::Op::Open};
  r.name = path;
  r.access = kGenericRead;
  r.arg = wire::OpenArg(kOpenExisting, kShareAll);
  // Win32 opens a folder as a handle only with this flag.
  r.flags = kBackupSemantics;
  wire::Reply a = l->conn().Call(r);
  if (a.status) return std::unexpected(fail(a.status, what));
  std::shared_ptr<wire::Connection> c = l->release();
  auto facts = factsOf(*c, a.value, what);
  // The open succeeds for a plain file as well, so the attributes have to show that this is a
  // folder.
  if (facts && !(facts->attributes & kAttrDirectory)) facts = std::unexpected(errs::Errno(ENOTDIR, what));
  // No volumeDir exists yet to close the handle, so it is closed here before the error goes back.
  if (!facts) {
    (void)c->Call(wire::Request{wire::Op::Close, a.value});
    return std::unexpected(facts.error());
  }
  return std::unique_ptr<VolumeDir>(std::make_unique<volumeDir>(std::move(c), a.value, path));
}

errs::Result<VolumeFileFacts> Volumes::FactsNoFollow(const std::string& path) {
  const std::string what = "open " + path;
  auto l = daemonLink::Dial(*m_, what);
  if (!l) return std::unexpected(l.error());
  // For its attributes alone: it neither checks nor counts in the sharing.
  wire::Request r{wire::Op::Open};
  r.name = path;
  r.access = 0;
  r.arg = wire::OpenArg(kOpenExisting, kShareAll);
  // Opens a link itself rather than its target, so the facts returned are the link's own. The
  // backup flag lets the path be a folder too.
  r.flags = kBackupSemantics | kOpenReparsePoint;
  wire::Reply a = l->conn().Call(r);
  if (a.status) return std::unexpected(fail(a.status, what));
  // The facts are plain values, so they stay good after the handle is closed below, which happens
  // whether or not they could be read.
  auto facts = factsOf(l->conn(), a.value, what);
  (void)l->conn().Call(wire::Request{wire::Op::Close, a.value});
  return facts;
}

}  // namespace kelvo::common::fs::internal
