// Disks, volumes and the machine's power states.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/disk/device/device_posix.h"
#include "common/fs/utf16.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/host.h"
#include "platform/winsim/processes.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

namespace sk = platform::simkernel;
namespace device = common::disk::device;

// The daemon is installed beside kelvo-sim.
std::string daemonPath() {
  // Reads the link the kernel keeps to the running binary, so the result doesn't depend on the
  // working directory or on argv[0]. With the error_code overload a failure doesn't throw: self is
  // then empty and the result is the bare relative name kelvo-simd.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "kelvo-simd").string();
}

// Turns size text such as 64M into bytes for lengths and offsets alike. The name in what goes into
// the message so that a verb with several sizes tells which one was wrong, and {:?} quotes the
// text so that blanks in it show.
errs::Result<std::int64_t> size(const std::string& what, const std::string& text) {
  auto v = sk::ParseSize(text);
  if (!v) return std::unexpected(errs::Plain(fmt::format("{}: bad size {:?}", what, text)));
  return *v;
}

// A volume as the command line names it: a drive letter ("D" or "D:"), a
// volume GUID, or a device name as it is.
std::string volumeDevice(const std::string& v) {
  if (v.starts_with("\\")) return v;
  // Both spellings of a drive give the same name: D and D: become \\.\D: because just the first
  // character is used. Text of one character is taken as a letter here and doesn't reach the GUID
  // case.
  if (v.size() == 1 || (v.size() == 2 && v[1] == ':')) return fmt::format("\\\\.\\{}:", v[0]);
  std::string g = v;
  // A GUID may come with or without its braces: the outer pair is cut off here and put back below,
  // so both spellings end up alike. {abc} has 5 characters, so substr(1, 3) keeps abc.
  if (g.starts_with("{")) g = g.substr(1, g.size() - 2);
  return "\\\\?\\Volume{" + g + "}";
}

// The name of a file on a volume: the volume's device name, then the path's
// names.
std::string fileName(const std::string& volume, const std::vector<std::string>& names) {
  std::string name = volumeDevice(volume);
  while (name.size() > 1 && name.back() == '\\') name.pop_back();
  for (const auto& n : names) name += "\\" + n;
  return name;
}

// A junction's reparse data (IO_REPARSE_TAG_MOUNT_POINT): the substitute
// name (an NT name) and the name shown, each followed by a NUL.
std::vector<std::uint8_t> mountPointReparse(const std::string& substitute, const std::string& print) {
  // Gives UTF-16 with the low byte first, as Windows stores it, whatever the host's byte order.
  // Text that cannot be converted gives no bytes at all, so the name is then empty.
  auto utf16 = [](const std::string& s) {
    std::vector<std::uint8_t> b;
    for (char16_t u : common::fs::ToUTF16(s).value_or(u"")) {
      b.push_back(static_cast<std::uint8_t>(u));
      b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return b;
  };
  auto sub = utf16(substitute), shown = utf16(print);
  // The fixed part before the names is 16 bytes: tag (4), data length (2), reserved (2), then
  // offset and length of each of the two names (8). Zero filling leaves the reserved field as it
  // must be.
  std::vector<std::uint8_t> b(16, 0);
  // Stores v as 16 bits, low byte first. Larger values would lose their high bits, so the names
  // have to stay within what a 16-bit byte count can hold.
  auto put16 = [&](size_t at, size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // The tag 0xA0000003 in little-endian order is 03 00 00 A0; the two middle bytes are already
  // zero.
  b[0] = 0x03, b[3] = 0xA0;
  put16(4, 8 + sub.size() + 2 + shown.size() + 2);
  // Offsets count from the start of the names at byte 16, and lengths leave out the NUL. In the
  // example above the substitute name is at 0 with length 20, and the shown name at 22 with length
  // 12, past the first name's NUL.
  put16(8, 0), put16(10, sub.size());
  put16(12, sub.size() + 2), put16(14, shown.size());
  b.insert(b.end(), sub.begin(), sub.end());
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), shown.begin(), shown.end());
  b.insert(b.end(), {0, 0});
  return b;
}

// Large transfers go in pieces of this size: each is one request to the
// kernel, and progress is reported between them.
constexpr size_t kPiece = 4 << 20;
// Transfers of at least this size report their progress on standard error.
constexpr std::int64_t kProgressFrom = 16 << 20;

// Reports how far a transfer got, one line per 16 MiB and at its end.
class Progress {
 public:
  // The total must be the count that Done will finally be given, since n reaching it is what
  // triggers the last line.
  Progress(std::string what, std::int64_t total) : what_(std::move(what)), total_(total) {}
  void Done(std::int64_t n) {
    // Small transfers stay silent, and larger ones speak after another 16 MiB or at the end. A
    // transfer of 40 MiB in pieces of 4 MiB reports at 16, 32 and 40: at 36 just 4 MiB have passed
    // since the last line.
    if (total_ < kProgressFrom || (n < total_ && n - shown_ < kProgressFrom)) return;
    shown_ = n;
    // Standard error keeps these lines out of standard output, which may be carrying the bytes
    // being read. The total is rounded up to whole MiB.
    std::cerr << fmt::format("kelvo-sim: {}: {} of {} MiB\n", what_, n >> 20, (total_ + (1 << 20) - 1) >> 20);
  }

 private:
  std::string what_;
  std::int64_t total_, shown_ = 0;
};

// A host file read or written in pieces.
class HostFile {
 public:
  // The descriptor is -1 until Open succeeds, so an object whose Open failed closes nothing. A
  // copy of the object would close the same descriptor twice; Sink and Source therefore own it
  // through unique_ptr and move just the pointer.
  ~HostFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  errs::Status Open(const std::string& path, bool write) {
    path_ = path;
    // Opening for writing creates the file or empties an existing one at once, before any data
    // arrive. O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
    fd_ = write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(errs::Errno(errno, (write ? "create " : "open ") + path));
    return errs::Ok();
  }
  // The size of a regular file; none for a stream (a pipe, /dev/null).
  errs::Result<std::optional<std::int64_t>> Size() const {
    // The result has two levels: the outer one fails when fstat fails, the inner one is empty when
    // the file has no length known beforehand. Callers have to test both, as openSource does.
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path_));
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  }
  // The rest of a stream.
  errs::Result<std::vector<std::uint8_t>> ReadAll() const {
    // Uses read rather than pread, because a pipe has no offsets to read at. The loop ends at a
    // read of 0 bytes, and one interrupted by a signal is tried again. The whole content is held
    // in memory.
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errs::Errno(errno, "read " + path_));
      if (n == 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
  // Fills buf from the file's offset at; fails when the file ends first.
  errs::Status ReadAt(std::span<std::uint8_t> buf, std::int64_t at) const {
    // pread may give less than asked, so the loop goes on from where it stopped until buf is full.
    // The offset is explicit, so the descriptor's own position is neither used nor moved. A read
    // of 0 bytes means the file is now shorter than when its size was taken; an empty buf succeeds
    // at once.
    for (size_t done = 0; done < buf.size();) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, at + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errs::Errno(errno, "read " + path_));
      if (n == 0) return std::unexpected(errs::Plain(path_ + " ended early"));
      done += static_cast<size_t>(n);
    }
    return errs::Ok();
  }
  // Writes at the descriptor's own position, so successive calls lay their bytes one after another
  // and the pieces must come in file order. A partial write continues with the remaining bytes.
  errs::Status Write(std::span<const std::uint8_t> buf) const {
    for (size_t done = 0; done < buf.size();) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errs::Errno(errno, "write " + path_));
      done += static_cast<size_t>(n);
    }
    return errs::Ok();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Where bytes read from the machine go: a host file, or standard output
// (as they are, or as hexadecimal digits on one line).
class Sink {
 public:
  explicit Sink(bool hex) : hex_(hex) {}
  errs::Status Open(const std::string& to) {
    // No path means standard output: file_ stays null, and Put and End choose by that. The hex
    // flag matters just in this case, as a host file gets the bytes as they are.
    if (to.empty()) return errs::Ok();
    file_ = std::make_unique<HostFile>();
    return file_->Open(to, true);
  }
  // May be called many times; nothing is put between the pieces, so a long read still forms one
  // line of digits. The bytes 0a and ff print as 0aff.
  errs::Status Put(std::span<const std::uint8_t> b) {
    if (file_) return file_->Write(b);
    if (hex_) {
      std::string text;
      text.reserve(b.size() * 2);
      for (auto c : b) text += fmt::format("{:02x}", c);
      std::cout << text;
    } else {
      std::cout.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // By default a stream records a failure in its state rather than throwing, so without this
    // test a full disk or a closed pipe would go unnoticed.
    if (!std::cout) return std::unexpected(errs::Plain("write to standard output failed"));
    return errs::Ok();
  }
  // Call it once after the last Put. Standard output is buffered, so some write errors appear only
  // at this flush; a host file needs nothing here because HostFile::Write hands its bytes to the
  // system directly.
  errs::Status End() {
    if (file_) return errs::Ok();
    if (hex_) std::cout << '\n';
    std::cout.flush();
    if (!std::cout) return std::unexpected(errs::Plain("write to standard output failed"));
    return errs::Ok();
  }

 private:
  bool hex_;
  std::unique_ptr<HostFile> file_;
};

// Where a verb's bytes come from: a host file, or hexadecimal digits given
// on the command line.
struct Source {
  // When file is set the bytes are read from it as they are needed; otherwise bytes holds the
  // whole content. In both cases size is the full length, so callers need not know which kind they
  // have.
  std::unique_ptr<HostFile> file;
  std::vector<std::uint8_t> bytes;
  std::int64_t size = 0;
  // The range from at to at + buf.size() must lie within size. The memory branch copies without a
  // check, so callers cut their pieces to what is left, as in min(size - at, kPiece).
  errs::Status Read(std::span<std::uint8_t> buf, std::int64_t at) const {
    if (file) return file->ReadAt(buf, at);
    std::memcpy(buf.data(), bytes.data() + at, buf.size());
    return errs::Ok();
  }
};

errs::Result<Source> openSource(const std::string& from, const std::string& hex, bool hexGiven) {
  // Exactly one origin must be given. With both, the two sides are false and false; with neither,
  // true and true; either way they are equal and the call is refused. hexGiven tells whether the
  // option appeared, which the text alone could not.
  if (from.empty() == !hexGiven) {
    return std::unexpected(errs::Plain("give the data either as hexadecimal digits or with --from FILE"));
  }
  Source src;
  if (hexGiven) {
    auto b = HexBytes(hex);
    if (!b) return std::unexpected(b.error());
    src.bytes = std::move(*b);
    src.size = static_cast<std::int64_t>(src.bytes.size());
    return src;
  }
  src.file = std::make_unique<HostFile>();
  if (auto s = src.file->Open(from, false); !s) return std::unexpected(s.error());
  auto n = src.file->Size();
  if (!n) return std::unexpected(n.error());
  if (!*n) {
    // A stream is read whole first: its length is known only at its end.
    auto all = src.file->ReadAll();
    if (!all) return std::unexpected(all.error());
    // Dropping the file closes it and makes Source::Read take its bytes from memory. With the
    // pointer still set, Read would call pread on the stream, which a pipe refuses.
    src.file.reset();
    src.bytes = std::move(*all);
    src.size = static_cast<std::int64_t>(src.bytes.size());
    return src;
  }
  // The first star opens the Result, the second the optional. The size is fixed at this moment:
  // bytes added to the file later are not read, and a file that shrinks fails in ReadAt.
  src.size = **n;
  return src;
}

// "what: the error's text": names what failed before the call's own words.
errs::Err prefixed(const std::string& what, const errs::Err& e) { return errs::Plain(what + ": " + e->Text()); }

// The Win32 error number of a failed device call, or 0.
std::uint32_t sysCode(const errs::Err& e) {
  // An error that carries no system code gives 0, which is no Win32 failure and so cannot match a
  // number the caller compares with.
  auto s = errs::As<errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0;
}
// CreateDirectoryW fails with this number when the name is already there; putFile takes that as
// success for the folders on its way.
constexpr std::uint32_t kErrorAlreadyExists = 183;

// A path inside a volume ("\dir\file" or "dir/file") as its names.
errs::Result<std::vector<std::string>> pathNames(const std::string& path) {
  // Both kinds of slash separate, and empty names and single dots vanish, so \dir\.\a//b gives
  // dir, a, b. An empty path or a lone backslash gives no names, which stands for the volume's
  // root; callers that need a file must test for that.
  std::vector<std::string> out;
  std::string cur;
  // The added separator pushes out the last name, so it needs no separate step after the loop.
  for (char c : path + "\\") {
    if (c == '\\' || c == '/') {
      // A parent step is refused wherever it stands, even in a\..\b, which would stay inside the
      // volume; nothing here resolves it.
      if (cur == "..") return std::unexpected(errs::Plain("path leaves the volume: " + path));
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Sends one request and, if printKey is given, prints that field of the answer. A string prints
// bare, so a GUID has no JSON quotes around it; other values print as JSON. An answer without the
// field prints nothing and still counts as success.
errs::Status administer(Env& env, const nlohmann::json& req, const char* printKey) {
  auto a = sk::Administer(env.machine(), req);
  if (!a) return std::unexpected(a.error());
  if (printKey && a->contains(printKey)) {
    const auto& v = (*a)[printKey];
    Print(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return errs::Ok();
}

// Puts a file on a volume through the machine's file calls, in pieces: the
// contents go into a new file beside the target that is deleted if
// anything fails (also when this process dies: its delete disposition is
// set until the end), then that file takes the target's name. A failed put
// leaves no partial file, and an existing file is replaced only whole.
// A sparse file's data are written in blocks of this size; the blocks that
// are all zeros stay holes.
constexpr size_t kSparseBlock = 64 << 10;
constexpr std::uint32_t kFsctlSetSparse = 0x900C4;

errs::Result<std::uint64_t> putFile(Env& env, const std::string& volume, const std::string& path, const Source& src,
                                    bool sparse) {
  auto names = pathNames(path);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(errs::Plain("a file needs a name"));
  auto fail = [&](const errs::Err& e) { return std::unexpected(prefixed("put " + path, e)); };
  auto dev = device::NewOnMachine(env.machine());
  std::string folder = fileName(volume, {});
  // Makes the folders from the root down, since each needs its parent first: for \a\b\c.txt that
  // is a, then a\b, while the last name is left for the file. A name that already exists is
  // accepted. Folders made here remain if a later step fails.
  for (size_t i = 0; i + 1 < names->size(); ++i) {
    folder += "\\" + (*names)[i];
    auto made = dev->CreateDirectoryW(folder);
    if (!made && sysCode(made.error()) != kErrorAlreadyExists) return fail(made.error());
  }
  std::string target = folder + "\\" + names->back();
  // A folder cannot be replaced by the rename at the end, so it is refused here, before any
  // contents are sent. When the attributes cannot be read, as for a target that does not exist
  // yet, the put goes on.
  if (auto a = dev->GetFileAttributesW(target); a && (*a & device::FileAttributeDirectory)) {
    return std::unexpected(errs::Plain(fmt::format("put {}: {} is a folder", path, names->back())));
  }
  // The temporary name lies in the target's own folder, so the final step is a rename within one
  // volume rather than a copy. The process number keeps two puts running at the same time apart.
  std::string temp = fmt::format("{}\\.kelvo-sim-put-{}.tmp", folder, ::getpid());
  // Delete access is needed to set the delete disposition. Delete sharing is needed because the
  // rename opens the file by name while this handle is still open. CreateNew fails on a leftover
  // of the same name instead of writing into it.
  auto h = dev->CreateFileW(temp, device::GenericRead | device::GenericWrite | device::AccessDelete,
                            device::FileShareDelete, device::CreateNew, 0);
  if (!h) return fail(h.error());
  Progress progress("put " + path, src.size);
  // The steps that can fail after the open sit in this lambda, so each early return still reaches
  // the single CloseHandle below.
  auto write = [&]() -> errs::Result<std::uint64_t> {
    // Set before anything else is done to the file: from here on, closing the handle deletes it,
    // so the error returns below need no cleanup of their own.
    if (auto s = dev->SetDeleteDisposition(*h, true); !s) return std::unexpected(s.error());
    if (sparse) {
      if (auto s = dev->DeviceIoControl(*h, kFsctlSetSparse, {}, {}); !s) return std::unexpected(s.error());
    }
    // All clusters first: a file larger than the free space fails here,
    // before its contents travel. A sparse file grows by a hole.
    if (auto s = dev->SetEndOfFile(*h, src.size); !s) return std::unexpected(s.error());
    // The buffer is never larger than one piece, however large the file. For an empty source it
    // has no bytes and the loop does not run, which leaves a file of length 0.
    std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::int64_t>(src.size, kPiece)));
    for (std::int64_t at = 0; at < src.size;) {
      std::span<std::uint8_t> piece(buf.data(), static_cast<size_t>(std::min<std::int64_t>(src.size - at, kPiece)));
      if (auto s = src.Read(piece, at); !s) return std::unexpected(s.error());
      // A plain file writes the whole piece in one call. A sparse one goes in 64 KiB steps, 64 of
      // them in a full 4 MiB piece; as 4 MiB is a multiple of 64 KiB, the blocks stay aligned to
      // the file's offsets across pieces.
      const size_t step = sparse ? kSparseBlock : piece.size();
      for (size_t b = 0; b < piece.size(); b += step) {
        auto block = piece.subspan(b, std::min(step, piece.size() - b));
        // Skipping is correct because the file is new and already has its full length: an
        // unwritten block reads back as zeros, and zeros at the very end still count in the file's
        // size.
        if (sparse && std::all_of(block.begin(), block.end(), [](std::uint8_t c) { return c == 0; })) continue;
        if (auto w = dev->WriteFile(*h, block, at + static_cast<std::int64_t>(b)); !w) {
          return std::unexpected(w.error());
        }
      }
      at += static_cast<std::int64_t>(piece.size());
      progress.Done(at);
    }
    // The file's ID is taken while the handle is open and before the rename; it belongs to the
    // file rather than to its name, so it also holds for the target.
    auto info = dev->GetFileInformationByHandle(*h);
    if (!info) return std::unexpected(info.error());
    // The disposition has to be cleared before the rename, or the file would disappear under its
    // new name when the handle closes. If the rename then fails, it is set again so that the close
    // still removes the temporary file; the error reported is the rename's.
    if (auto s = dev->SetDeleteDisposition(*h, false); !s) return std::unexpected(s.error());
    if (auto s = dev->MoveFileExW(temp, target, device::MovefileReplaceExisting); !s) {
      (void)dev->SetDeleteDisposition(*h, true);
      return std::unexpected(s.error());
    }
    return info->fileIndex;
  };
  // The close comes before either result is examined, because after a failure it is what deletes
  // the temporary file. The error from writing takes precedence over one from closing.
  auto id = write();
  auto c = dev->CloseHandle(*h);
  if (!id) return fail(id.error());
  if (!c) return fail(c.error());
  return *id;
}

// Writes src into the existing file at path, from offset on (from its end
// when offset is none), through the machine's file calls in pieces: the
// change a program makes in place, which the file system records as writes
// to the file's own clusters (a write past the end grows the file).
errs::Status writeInPlace(Env& env, const std::string& volume, const std::string& path, const Source& src,
                          std::optional<std::int64_t> offset) {
  auto names = pathNames(path);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(errs::Plain("a file needs a name"));
  auto fail = [&](const errs::Err& e) { return std::unexpected(prefixed("write " + path, e)); };
  auto dev = device::NewOnMachine(env.machine());
  // OpenExisting makes a missing file an error instead of creating an empty one. Sharing reads and
  // writes lets the open succeed beside programs that already have the file open that way,
  // provided they share it too.
  auto h = dev->CreateFileW(fileName(volume, *names), device::GenericRead | device::GenericWrite,
                            device::FileShareReadWrite, device::OpenExisting, 0);
  if (!h) return fail(h.error());
  auto write = [&]() -> errs::Status {
    // Without an offset the writing starts at the end, whose position is looked up once after the
    // open. For a file of 100 bytes, 10 new bytes go to 100 through 109, and further pieces follow
    // from the same base.
    std::int64_t at0 = offset.value_or(0);
    if (!offset) {
      auto info = dev->GetFileInformationByHandle(*h);
      if (!info) return std::unexpected(info.error());
      at0 = static_cast<std::int64_t>(info->size);
    }
    Progress progress("write " + path, src.size);
    std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::int64_t>(src.size, kPiece)));
    for (std::int64_t at = 0; at < src.size;) {
      std::span<std::uint8_t> piece(buf.data(), static_cast<size_t>(std::min<std::int64_t>(src.size - at, kPiece)));
      // Unlike putFile this changes the live file, so pieces written before a failure stay in it.
      if (auto s = src.Read(piece, at); !s) return s;
      if (auto w = dev->WriteFile(*h, piece, at0 + at); !w) return std::unexpected(w.error());
      at += static_cast<std::int64_t>(piece.size());
      progress.Done(at);
    }
    return errs::Ok();
  };
  auto st = write();
  auto c = dev->CloseHandle(*h);
  if (!st) return fail(st.error());
  if (!c) return fail(c.error());
  return errs::Ok();
}

}  // namespace

// An entry holds the verb's words, its help text and a setup function that declares the options
// and returns the action to run later. CLI11 fills the bound variables when it parses, after setup
// has returned, so they live in shared_ptrs that the action also holds. Locals of the setup
// function bound by reference would be gone by then.
void AddStorageVerbs(VerbTable& t) {
  // Power states of the whole machine: the kernel and the services the
  // service control manager runs. A boot is a new boot time.
  auto on = [](const std::shared_ptr<const winsim::Machine>& m) -> errs::Status {
    // A second start is refused before anything changes; otherwise the boot time would move under
    // a kernel that is already running.
    if (sk::Running(*m)) return std::unexpected(errs::Plain("the machine is already on"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Seconds since the Unix epoch, stored before the kernel starts so that whatever starts with
    // it already finds the new time.
    if (auto s = winsim::SetFact(*m, "boot_time", now.count()); !s) return s;
    if (auto s = sk::PowerOn(*m, daemonPath()); !s) return s;
    // Services come after the kernel is up. Nothing is checked here, so the boot counts as
    // successful once the kernel has started.
    StartAutomaticServices(m);
    return {};
  };
  // A machine without disks runs no kernel, yet its services may run: they
  // stop (or end) with the machine all the same, and only a machine with
  // neither is off already.
  auto off = [](const std::shared_ptr<const winsim::Machine>& m) -> errs::Status {
    const bool kernel = sk::Running(*m);
    // The services stop while the kernel still runs, so their shutdown work can still use it.
    // Without a kernel, two stopped services make this a success, while none at all means the
    // machine was off already.
    const int services = StopServicesForShutdown(m);
    if (!kernel) return services > 0 ? errs::Ok() : std::unexpected(errs::Plain("the machine is off"));
    return sk::PowerOff(*m);
  };
  t.push_back({{"power", "on"},
               "boot: a new boot time, the kernel starts (filters attach and get their boot-time start), then the "
               "services whose start type is automatic",
               [on](CLI::App&) { return [on](Env& env) -> errs::Status { return on(env.machine()); }; }});
  t.push_back({{"power", "off"},
               "orderly shutdown: the running services get a shutdown notice (or a stop) and end, then each "
               "filter's shutdown notification, then the kernel stops",
               [off](CLI::App&) { return [off](Env& env) -> errs::Status { return off(env.machine()); }; }});
  t.push_back({{"power", "reboot"}, "power off, then on", [on, off](CLI::App&) {
                 return [on, off](Env& env) -> errs::Status {
                   auto m = env.machine();
                   // A failed power off ends the reboot, so rebooting a machine that is off
                   // reports that and does not start it.
                   if (auto s = off(m); !s) return s;
                   return on(m);
                 };
               }});
  t.push_back({{"power", "crash"},
               "the machine stops at once: its running services and every program on it end without any notice, "
               "the kernel without any shutdown handling",
               [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto m = env.machine();
                   const bool kernel = sk::Running(*m);
                   // The services first, so that none starts another program
                   // while the machine's programs are being ended.
                   const int services = KillServices(m);
                   // Without a kernel there is nothing to crash, so the counts decide: having
                   // ended at least one service or program is a success, and having ended nothing
                   // means the machine was off.
                   auto programs = winsim::EndMachineProcesses(*m);
                   if (!programs) return std::unexpected(programs.error());
                   if (!kernel) {
                     if (services == 0 && *programs == 0) return std::unexpected(errs::Plain("the machine is off"));
                     return errs::Ok();
                   }
                   return sk::Crash(*m);
                 };
               }});

  t.push_back({{"disk", "add"}, "add a disk (a sparse image with an empty table); prints its number",
               [](CLI::App& app) {
                 struct Opts {
                   std::string size, style = "gpt", model = "Kelvo Virtual Disk", serial, bus = "sata";
                   std::uint32_t sector = 512;
                   bool removable = false;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("--size", o->size, "64M, 2G, ...")->required();
                 app.add_option("--style", o->style)->check(CLI::IsMember({"mbr", "gpt", "raw"}));
                 app.add_option("--sector-size", o->sector)->check(CLI::IsMember({512, 4096}));
                 app.add_option("--model", o->model);
                 app.add_option("--serial", o->serial);
                 app.add_option("--bus", o->bus)->check(CLI::IsMember({"sata", "scsi", "sas", "nvme", "ata", "usb"}));
                 app.add_flag("--removable", o->removable);
                 return [o](Env& env) -> errs::Status {
                   auto n = size("size", o->size);
                   if (!n) return std::unexpected(n.error());
                   // The values go in by position, and several neighbours are strings: swapping
                   // two of them, or reordering the fields of DiskParams, could still compile and
                   // mix up such things as model and serial.
                   sk::DiskParams s{*n, o->style, o->sector, o->model, o->serial, o->bus, o->removable};
                   return administer(env, sk::DiskParamsToJSON(s), "number");
                 };
               }});
  t.push_back({{"disk", "remove"}, "remove a disk with its volumes: NUMBER", [](CLI::App& app) {
                 auto n = std::make_shared<std::uint32_t>();
                 app.add_option("number", *n)->required();
                 return [n](Env& env) -> errs::Status {
                   return administer(env, {{"op", "disk_remove"}, {"number", *n}}, nullptr);
                 };
               }});
  t.push_back({{"disk", "punch"}, "deallocate a byte range of a disk (a hole in its image): NUMBER OFFSET LENGTH",
               [](CLI::App& app) {
                 auto n = std::make_shared<std::uint32_t>();
                 // Both are kept as text so that size can accept units such as 64M. Within this
                 // verb off is the offset and hides the power-off lambda above.
                 auto off = std::make_shared<std::string>(), len = std::make_shared<std::string>();
                 app.add_option("number", *n)->required();
                 app.add_option("offset", *off)->required();
                 app.add_option("length", *len)->required();
                 return [=](Env& env) -> errs::Status {
                   auto o = size("offset", *off);
                   if (!o) return std::unexpected(o.error());
                   auto l = size("length", *len);
                   if (!l) return std::unexpected(l.error());
                   return administer(env, {{"op", "punch"}, {"disk", *n}, {"offset", *o}, {"length", *l}}, nullptr);
                 };
               }});
  t.push_back({{"disk", "list"}, "print the disk and volume tables as JSON", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   // Loads the tables through sk::Storage, without a request through Administer as
                   // the verbs that change disks make.
                   auto tables = sk::Storage(env.machine()).Load();
                   if (!tables) return std::unexpected(tables.error());
                   Print(sk::TablesToJSON(*tables).dump(2));
                   return errs::Ok();
                 };
               }});

  t.push_back({{"volume", "add"},
               "add a volume (its partition entries go into the disks' tables); prints its GUID",
               [](CLI::App& app) {
                 struct Opts {
                   // An optional, because 0 is a valid number to type and could not also mean that
                   // no disk was given.
                   std::optional<std::uint32_t> disk;
                   std::string size = "0", kind = "basic", letter, label, fs;
                   std::vector<std::string> span, mounts;
                   bool readOnly = false, notReady = false, locked = false, csv = false;
                   std::string cluster;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("--disk", o->disk, "the disk (none: a drive without media, with --not-ready)");
                 app.add_option("--size", o->size);
                 app.add_option("--kind", o->kind, "basic, efi (GPT EFI system partition), logical (MBR extended chain)")
                     ->check(CLI::IsMember({"basic", "efi", "logical"}));
                 app.add_option("--span", o->span, "a further extent of a spanned volume: DISK:SIZE");
                 app.add_option("--letter", o->letter);
                 app.add_option("--mount", o->mounts, "a folder mount point, such as C:\\mnt\\data\\");
                 app.add_option("--label", o->label);
                 app.add_option("--fs", o->fs,
                                "NTFS (the default) or FAT32 (an EFI system partition's default) or FAT, all "
                                "formatted; another name is recorded only; none: no file system");
                 app.add_flag("--read-only", o->readOnly);
                 app.add_flag("--not-ready", o->notReady);
                 app.add_flag("--bitlocker-locked", o->locked);
                 app.add_flag("--cluster-shared", o->csv);
                 app.add_option("--cluster-size", o->cluster,
                                "bytes per cluster of the file system: a power of two from 512 (and the disk's "
                                "sector size) to 64K; the formatter's choice when not given");
                 return [o](Env& env) -> errs::Status {
                   sk::VolumeParams s;
                   s.disk = o->disk;
                   auto n = size("size", o->size);
                   if (!n) return std::unexpected(n.error());
                   s.size = *n;
                   s.kind = o->kind;
                   for (const auto& e : o->span) {
                     // For 1:2G the digits before the colon give disk 1 and the rest goes to
                     // ParseSize. Without a colon the number's range is empty, which from_chars
                     // reports as an error, so one test below covers a missing colon, a missing
                     // number and a bad size.
                     auto colon = e.find(':');
                     std::uint32_t d = 0;
                     auto [p, ec] = std::from_chars(e.data(), e.data() + (colon == std::string::npos ? 0 : colon), d);
                     auto z = colon == std::string::npos ? std::nullopt : sk::ParseSize(e.substr(colon + 1));
                     if (ec != std::errc() || !z) return std::unexpected(errs::Plain("span: expected DISK:SIZE, got " + e));
                     s.span.emplace_back(d, *z);
                   }
                   s.letter = o->letter;
                   s.mountPoints = o->mounts;
                   s.label = o->label;
                   // Tried in this order: none becomes an empty name, a given name is kept as it
                   // is, and otherwise the kind decides. So efi alone gives FAT32, efi with --fs
                   // NTFS gives NTFS, and basic alone gives NTFS.
                   s.fileSystem = o->fs == "none" ? "" : !o->fs.empty() ? o->fs : o->kind == "efi" ? "FAT32" : "NTFS";
                   s.readOnly = o->readOnly;
                   s.notReady = o->notReady;
                   s.bitlockerLocked = o->locked;
                   s.clusterShared = o->csv;
                   if (!o->cluster.empty()) {
                     auto c = size("cluster size", o->cluster);
                     if (!c) return std::unexpected(c.error());
                     // The range is tested first, so the bit test and the narrowing below see just
                     // values from 512 to 65536. 4096 has one bit set and passes; 3000 has several
                     // and fails. When the option is absent, clusterSize is left untouched.
                     if (*c < 512 || *c > 65536 || !std::has_single_bit(static_cast<std::uint64_t>(*c))) {
                       return std::unexpected(errs::Plain(
                           fmt::format("cluster size {}: want a power of two from 512 to 64K", o->cluster)));
                     }
                     s.clusterSize = static_cast<std::uint32_t>(*c);
                   }
                   return administer(env, sk::VolumeParamsToJSON(s), "guid");
                 };
               }});
  t.push_back({{"volume", "write"},
               "write bytes to a volume through its filter stack (the machine must be on): VOLUME OFFSET "
               "(HEXDATA | --from FILE [--length N])",
               [](CLI::App& app) {
                 struct Opts {
                   std::string volume, offset, hex, from, length;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("volume", o->volume, "drive letter, volume GUID or device name")->required();
                 app.add_option("offset", o->offset, "where the bytes go on the volume")->required();
                 // The option object is kept so that the action can ask how often it was given. It
                 // belongs to the app, which therefore has to outlive the action.
                 auto* data = app.add_option("data", o->hex, "the bytes as hexadecimal digits");
                 app.add_option("--from", o->from, "a host file with the bytes, written as they are");
                 app.add_option("--length", o->length, "write only the file's first N bytes");
                 return [o, data](Env& env) -> errs::Status {
                   auto off = size("offset", o->offset);
                   if (!off) return std::unexpected(off.error());
                   auto src = openSource(o->from, o->hex, data->count() > 0);
                   if (!src) return std::unexpected(src.error());
                   std::int64_t total = src->size;
                   // A length only shortens: it needs a host file and may not exceed its size,
                   // which keeps the reads below within the source. The bytes taken are the file's
                   // first ones.
                   if (!o->length.empty()) {
                     auto l = size("length", o->length);
                     if (!l) return std::unexpected(l.error());
                     if (o->from.empty() || *l > total) {
                       return std::unexpected(errs::Plain(fmt::format(
                           "--length {} needs --from and a file that long ({} has {} bytes)", *l, o->from, total)));
                     }
                     total = *l;
                   }
                   auto dev = device::NewOnMachine(env.machine());
                   // Opens the volume itself rather than a file on it, so the offset counts from
                   // the volume's start and the bytes do not pass through a file system's files.
                   auto h = dev->CreateFileW(volumeDevice(o->volume), device::GenericRead | device::GenericWrite,
                                             device::FileShareReadWrite, device::OpenExisting, 0);
                   if (!h) return std::unexpected(h.error());
                   Progress progress("volume write", total);
                   std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::int64_t>(total, kPiece)));
                   errs::Status st = errs::Ok();
                   // Errors are kept in st instead of being returned, so the loop ends and the
                   // handle is still closed. The first error is then reported, or else the result
                   // of the close.
                   for (std::int64_t at = 0; at < total && st;) {
                     std::span<std::uint8_t> piece(buf.data(),
                                                   static_cast<size_t>(std::min<std::int64_t>(total - at, kPiece)));
                     st = src->Read(piece, at);
                     if (!st) break;
                     auto w = dev->WriteFile(*h, piece, *off + at);
                     if (!w) st = std::unexpected(w.error());
                     at += static_cast<std::int64_t>(piece.size());
                     progress.Done(at);
                   }
                   auto c = dev->CloseHandle(*h);
                   if (!st) return st;
                   return c;
                 };
               }});
  t.push_back({{"volume", "read"},
               "read bytes of a volume: VOLUME OFFSET LENGTH, printed in hexadecimal or written to --to FILE",
               [](CLI::App& app) {
                 struct Opts {
                   std::string volume, offset, length, to;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("volume", o->volume, "drive letter, volume GUID or device name")->required();
                 app.add_option("offset", o->offset)->required();
                 app.add_option("length", o->length)->required();
                 app.add_option("--to", o->to, "a host file for the bytes, written as they are");
                 return [o](Env& env) -> errs::Status {
                   auto off = size("offset", o->offset);
                   if (!off) return std::unexpected(off.error());
                   auto len = size("length", o->length);
                   if (!len) return std::unexpected(len.error());
                   Sink sink(/*hex=*/true);
                   if (auto s = sink.Open(o->to); !s) return s;
                   auto dev = device::NewOnMachine(env.machine());
                   auto h = dev->CreateFileW(volumeDevice(o->volume), device::GenericRead, device::FileShareReadWrite,
                                             device::OpenExisting, 0);
                   if (!h) return std::unexpected(h.error());
                   // Device reads take whole sectors: read the 4 KiB blocks
                   // (a multiple of every sector size) around the range, in
                   // pieces, and keep the range.
                   const std::int64_t end = *off + *len;
                   const std::int64_t first = *off / 4096 * 4096;
                   const std::int64_t last = (end + 4095) / 4096 * 4096;
                   Progress progress("volume read", *len);
                   std::vector<std::uint8_t> buf(static_cast<size_t>(std::min<std::int64_t>(last - first, kPiece)));
                   errs::Status st = errs::Ok();
                   // A read past the volume's end gives what there is.
                   for (std::int64_t at = first; at < last && st;) {
                     std::span<std::uint8_t> piece(buf.data(),
                                                   static_cast<size_t>(std::min<std::int64_t>(last - at, kPiece)));
                     auto r = dev->ReadFile(*h, piece, at);
                     if (!r) {
                       st = std::unexpected(r.error());
                       break;
                     }
                     const std::int64_t got = static_cast<std::int64_t>(*r);
                     // Cuts the piece to the wanted range, as the first may begin before it and
                     // the last may end after it. In the example above, from is 5000 and to is
                     // 5100, so 100 bytes at position 904 of the buffer are kept.
                     const std::int64_t from = std::max(at, *off), to = std::min(at + got, end);
                     if (to > from) {
                       st = sink.Put(piece.subspan(static_cast<size_t>(from - at), static_cast<size_t>(to - from)));
                     }
                     at += got;
                     // Counts the caller's bytes, not those of the widened range. After the
                     // example's single block at is 8192, which is 3192 past the offset and is
                     // clamped to the 100 asked for.
                     progress.Done(std::clamp<std::int64_t>(at - *off, 0, *len));
                     // A short read marks the volume's end. Stopping here also keeps a read of 0
                     // bytes, which would not advance at, from repeating forever.
                     if (*r < piece.size()) break;
                   }
                   auto c = dev->CloseHandle(*h);
                   if (!st) return st;
                   if (auto s = sink.End(); !s) return s;
                   return c;
                 };
               }});

  // Files on a volume of the running machine, through its kernel's file
  // system: tests make the files a backup must find (or skip) and read what
  // a restore left.
  struct FileOpts {
    // Shared by the file verbs, with to serving several of them: the host file for get, the new
    // name for link and the target folder for junction.
    std::string volume, path, from, data, to;
  };
  // The path is not marked as required, since list can show the root without one; verbs that need
  // a named file check for an empty list of names themselves. Positional arguments are filled in
  // the order declared, so offset or length must be added after this call.
  auto fileArgs = [](CLI::App& app, FileOpts& o) {
    app.add_option("volume", o.volume, "drive letter, volume GUID or device name")->required();
    app.add_option("path", o.path, "the file's path inside the volume, such as \\dir\\file");
  };
  t.push_back({{"file", "put"},
               "write a file on a volume (made with its folders when missing, else replaced); prints its file ID",
               [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--from", o->from, "a host file with the contents");
                 auto* data = app.add_option("--data", o->data, "the contents as hexadecimal digits");
                 auto sparse = std::make_shared<bool>(false);
                 app.add_flag("--sparse", *sparse, "a sparse file: blocks of 64 KiB that are all zeros stay holes");
                 return [o, data, sparse](Env& env) -> errs::Status {
                   auto src = openSource(o->from, o->data, data->count() > 0);
                   if (!src) return std::unexpected(src.error());
                   auto id = putFile(env, o->volume, o->path, *src, *sparse);
                   if (!id) return std::unexpected(id.error());
                   Print(std::to_string(*id));
                   return errs::Ok();
                 };
               }});
  // In-place changes of an existing file: what programs do most.
  auto dataArgs = [](CLI::App& app, FileOpts& o) {
    app.add_option("--from", o.from, "a host file with the bytes");
    return app.add_option("--data", o.data, "the bytes as hexadecimal digits");
  };
  t.push_back({{"file", "write"},
               "write bytes into an existing file of a volume at OFFSET, in place (past its end: the file grows)",
               [fileArgs, dataArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 auto offset = std::make_shared<std::string>();
                 fileArgs(app, *o);
                 app.add_option("offset", *offset, "where the bytes go in the file")->required();
                 auto* data = dataArgs(app, *o);
                 return [o, data, offset](Env& env) -> errs::Status {
                   auto off = size("offset", *offset);
                   if (!off) return std::unexpected(off.error());
                   auto src = openSource(o->from, o->data, data->count() > 0);
                   if (!src) return std::unexpected(src.error());
                   return writeInPlace(env, o->volume, o->path, *src, *off);
                 };
               }});
  t.push_back({{"file", "append"}, "add bytes at the end of an existing file of a volume",
               [fileArgs, dataArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 auto* data = dataArgs(app, *o);
                 return [o, data](Env& env) -> errs::Status {
                   auto src = openSource(o->from, o->data, data->count() > 0);
                   if (!src) return std::unexpected(src.error());
                   // No offset makes writeInPlace start at the file's current end.
                   return writeInPlace(env, o->volume, o->path, *src, std::nullopt);
                 };
               }});
  t.push_back({{"file", "truncate"},
               "set the length of an existing file of a volume: shorter cuts its end off, longer adds zeros",
               [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 auto length = std::make_shared<std::string>();
                 fileArgs(app, *o);
                 app.add_option("length", *length, "the file's new length")->required();
                 return [o, length](Env& env) -> errs::Status {
                   auto n = size("length", *length);
                   if (!n) return std::unexpected(n.error());
                   auto names = pathNames(o->path);
                   if (!names) return std::unexpected(names.error());
                   if (names->empty()) return std::unexpected(errs::Plain("a file needs a name"));
                   auto dev = device::NewOnMachine(env.machine());
                   auto h = dev->CreateFileW(fileName(o->volume, *names), device::GenericWrite,
                                             device::FileShareReadWrite, device::OpenExisting, 0);
                   if (!h) return std::unexpected(prefixed("truncate " + o->path, h.error()));
                   // The new length is passed with the call, so no file position has to be set
                   // first. The close follows at once, before the result is tested, so that a
                   // failure doesn't leave the handle open.
                   auto st = dev->SetEndOfFile(*h, *n);
                   auto c = dev->CloseHandle(*h);
                   if (!st) return std::unexpected(prefixed("truncate " + o->path, st.error()));
                   return c;
                 };
               }});
  t.push_back({{"file", "get"}, "read a file of a volume (to standard output or --to)", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--to", o->to, "a host file to write");
                 return [o](Env& env) -> errs::Status {
                   auto names = pathNames(o->path);
                   if (!names) return std::unexpected(names.error());
                   std::string name = fileName(o->volume, *names);
                   // Raw bytes, so the output is an exact copy of the file; End adds a newline
                   // just in hexadecimal mode.
                   Sink sink(/*hex=*/false);
                   if (auto s = sink.Open(o->to); !s) return s;
                   auto dev = device::NewOnMachine(env.machine());
                   auto h = dev->CreateFileW(name, device::GenericRead, device::FileShareReadWrite,
                                             device::OpenExisting, 0);
                   if (!h) return std::unexpected(prefixed("get " + o->path, h.error()));
                   std::vector<std::uint8_t> buf(kPiece);
                   errs::Status st = errs::Ok();
                   // The file's size is not asked for: reading goes on until a call gives 0 bytes.
                   // The offset advances by what was really read, so a short read in the middle
                   // loses nothing.
                   for (std::int64_t at = 0; st;) {
                     auto r = dev->ReadFile(*h, buf, at);
                     if (!r) {
                       st = std::unexpected(prefixed("get " + o->path, r.error()));
                       break;
                     }
                     if (*r == 0) break;
                     st = sink.Put(std::span<const std::uint8_t>(buf).first(*r));
                     at += static_cast<std::int64_t>(*r);
                   }
                   auto c = dev->CloseHandle(*h);
                   if (!st) return st;
                   if (auto s = sink.End(); !s) return s;
                   return c;
                 };
               }});
  t.push_back({{"file", "delete"}, "delete a file of a volume", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 return [o](Env& env) -> errs::Status {
                   auto names = pathNames(o->path);
                   if (!names) return std::unexpected(names.error());
                   if (names->empty()) return std::unexpected(errs::Plain("a file needs a name"));
                   auto dev = device::NewOnMachine(env.machine());
                   if (auto st = dev->DeleteFileW(fileName(o->volume, *names)); !st) {
                     return std::unexpected(prefixed("delete " + o->path, st.error()));
                   }
                   return errs::Ok();
                 };
               }});
  t.push_back({{"file", "link"}, "give a file of a volume a second name (a hard link)", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--link", o->to, "the new name, a path inside the volume")->required();
                 return [o](Env& env) -> errs::Status {
                   // The request goes to the kernel's administration interface rather than through
                   // file calls. The volume is sent as a device name, while both paths go as
                   // typed, without passing through pathNames.
                   nlohmann::json req = {{"op", "file_link"}, {"volume", volumeDevice(o->volume)}, {"path", o->path},
                                         {"link", o->to}};
                   return administer(env, req, "links");
                 };
               }});
  t.push_back({{"file", "junction"},
               "make a new folder of a volume a junction (a mount-point reparse point) to another folder of it",
               [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 app.add_option("--target", o->to, "the folder it leads to, a path inside the volume")->required();
                 return [o](Env& env) -> errs::Status {
                   auto names = pathNames(o->path);
                   auto target = pathNames(o->to);
                   if (!names) return std::unexpected(names.error());
                   if (!target) return std::unexpected(target.error());
                   if (names->empty()) return std::unexpected(errs::Plain("a volume's root cannot be a junction"));
                   std::string name = fileName(o->volume, *names);
                   // The target as an NT name: "\??\E:\dir" for "\\.\E:\dir".
                   std::string full = fileName(o->volume, *target);
                   std::string nt = full.starts_with("\\\\") ? "\\??\\" + full.substr(4) : full;
                   auto dev = device::NewOnMachine(env.machine());
                   // The folder must be new: an existing name is an error here, unlike in putFile.
                   // Reparse data of this kind can be set just on an empty folder, which a new one
                   // is.
                   if (auto st = dev->CreateDirectoryW(name); !st) {
                     return std::unexpected(prefixed("junction " + o->path, st.error()));
                   }
                   // CreateFileW opens a folder only with backup semantics, and the reparse flag
                   // makes it open the folder itself instead of following where it may lead.
                   auto h = dev->CreateFileW(name, device::GenericWrite, device::FileShareReadWrite,
                                             device::OpenExisting,
                                             device::FlagBackupSemantics | device::FlagOpenReparsePoint);
                   if (!h) return std::unexpected(prefixed("junction " + o->path, h.error()));
                   auto set = dev->DeviceIoControl(*h, device::FsctlSetReparsePoint, mountPointReparse(nt, nt.substr(nt.starts_with("\\??\\") ? 4 : 0)), {});
                   auto c = dev->CloseHandle(*h);
                   if (!set) return std::unexpected(prefixed("junction " + o->path, set.error()));
                   return c;
                 };
               }});
  t.push_back({{"file", "list"}, "list a folder of a volume as JSON, sorted by name", [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "file_list"}, {"volume", volumeDevice(o->volume)}, {"path", o->path}};
                   auto a = sk::Administer(env.machine(), req);
                   if (!a) return std::unexpected(a.error());
                   // Prints the entries in the order the answer has them; no sorting is done on
                   // this side.
                   Print((*a)["entries"].dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"file", "extents"},
               "print where a file's clusters lie on its volume as JSON (cluster size, size, runs of vcn, lcn, clusters)",
               [fileArgs](CLI::App& app) {
                 auto o = std::make_shared<FileOpts>();
                 fileArgs(app, *o);
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "file_extents"}, {"volume", volumeDevice(o->volume)}, {"path", o->path}};
                   auto a = sk::Administer(env.machine(), req);
                   if (!a) return std::unexpected(a.error());
                   // The whole answer is printed, not one field of it, because the runs mean
                   // little without the cluster size that comes with them.
                   Print(a->dump(2));
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
