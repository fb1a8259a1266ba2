// The file-system interface every component receives instead of calling the
// operating system: FS, its one implementation realFS (stateless, shared by
// all, safe from any thread), and the open File.
//
// Paths are Windows path texts. On Linux the simulated machine's path mapper
// puts them under the machine's root (a POSIX path passes unchanged), and
// paths the FS hands back (Glob, WalkDir, MkdirTemp, WriteTempFile) are
// Windows texts again when the caller's were.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::fs {

using errs::TimePoint;

// Permission bits.
inline constexpr std::uint32_t ROwnerOnly = 0400;
inline constexpr std::uint32_t RWOwnerOnly = 0600;
inline constexpr std::uint32_t RWOwnerAndRGroup = 0640;
inline constexpr std::uint32_t RWOwnerAndROthers = 0644;
inline constexpr std::uint32_t RWOwnerAndRWGroup = 0660;
inline constexpr std::uint32_t RWOwnerRWGroupRWOthers = 0666;
inline constexpr std::uint32_t RWEOwnerOnly = 0700;
inline constexpr std::uint32_t RWEOwnerREGroup = 0750;
inline constexpr std::uint32_t RWEOwnerREOthers = 0755;
inline constexpr std::uint32_t ROwnerRGroupROthers = 0444;
inline constexpr std::uint32_t RXOwnerRXGroupRXOthers = 0555;

// File-mode bits beyond the permissions (the conventional layout: the type
// bits sit at the top of the 32-bit mode).
inline constexpr std::uint32_t ModeDir = 1u << 31;
inline constexpr std::uint32_t ModeSymLink = 1u << 27;
inline constexpr std::uint32_t ModeDevice = 1u << 26;
inline constexpr std::uint32_t ModeNamedPipe = 1u << 25;
inline constexpr std::uint32_t ModeSocket = 1u << 24;
inline constexpr std::uint32_t ModeCharDevice = 1u << 21;
inline constexpr std::uint32_t ModeIrregular = 1u << 19;
inline constexpr std::uint32_t ModeType =
    ModeDir | ModeSymLink | ModeDevice | ModeNamedPipe | ModeSocket | ModeCharDevice | ModeIrregular;
inline constexpr std::uint32_t ModePerm = 0777;

// Open flags: one access mode combined with options.
inline constexpr int OpenReadOnly = 0;
inline constexpr int OpenWriteOnly = 1;
inline constexpr int OpenReadWrite = 2;
inline constexpr int OpenCreate = 0x40;
inline constexpr int OpenExclusive = 0x80;
inline constexpr int OpenTruncate = 0x200;
inline constexpr int OpenAppend = 0x400;

struct FileInfo {
  std::string name;  // the last element of the path
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  TimePoint modTime;
  bool isDir = false;
};

class DirEntry {
 public:
  DirEntry(std::string name, std::uint32_t type, std::function<errs::Result<FileInfo>()> info)
      : name_(std::move(name)), type_(type), info_(std::move(info)) {}
  const std::string& Name() const { return name_; }
  bool IsDir() const { return (type_ & ModeDir) != 0; }
  // The type bits of the entry's mode.
  std::uint32_t Type() const { return type_; }
  // The entry's information (not following a symbolic link).
  errs::Result<FileInfo> Info() const { return info_(); }

 private:
  std::string name_;
  std::uint32_t type_;
  std::function<errs::Result<FileInfo>()> info_;
};

// One piece of a scattered read (File::ReadPieces): the bytes at offset go
// into buf. got: how many arrived, fewer than buf.size() only where the file
// ends; err: the piece's read failed.
struct ReadPiece {
  std::span<char> buf;
  std::int64_t offset = 0;
  size_t got = 0;
  errs::Err err;
};

// An open file. Read and ReadAt return 0 at the end of the file (for a
// non-empty buffer): the end of input, not a failure.
class File {
 public:
  virtual ~File() = default;
  virtual errs::Status Close() = 0;
  // The native handle (file descriptor or HANDLE).
  virtual std::uintptr_t Fd() const = 0;
  virtual errs::Result<size_t> Read(std::span<char> buf) = 0;
  virtual errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  // Reads each piece as ReadAt would. A file that can have several reads in
  // flight asks for them together; by default they are read one after the
  // other. After a failed piece the later ones may be left unread.
  virtual void ReadPieces(std::span<ReadPiece> pieces);
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual errs::Status Truncate(std::int64_t size) = 0;
  virtual errs::Result<size_t> Write(std::span<const char> buf) = 0;
  virtual errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) = 0;
};

// A failed operation on an open file that names it: the operation
// ("read", "readat"), the file's path as it was opened and the operating
// system's error, in the text "readat PATH: reason". Reads of a File fail
// with one, so that a caller can tell a file that went away under it (a
// snapshot device that was removed, say) from its other failures.
class PathError final : public errs::Failure {
 public:
  PathError(std::string op, std::string path, errs::Err err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  std::string Text() const override { return op_ + " " + path_ + ": " + (err_ ? err_->Text() : std::string()); }
  errs::Err Unwrap() const override { return err_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const errs::Err& Cause() const { return err_; }

 private:
  std::string op_, path_;
  errs::Err err_;
};

// A file whose handle also takes device controls (DeviceIoControl): on the
// simulated machine, the devices and volume files its kernel holds, whose
// handles live on the file's own connection to the kernel. Returns the bytes
// of the answer written into out; a failure carries the Win32 error number.
class DeviceControlFile {
 public:
  virtual ~DeviceControlFile() = default;
  virtual errs::Result<std::uint32_t> DeviceIoControl(std::uint32_t code, std::span<const std::uint8_t> in,
                                                      std::span<std::uint8_t> out) = 0;
};

// What a WalkDir visitor returns besides success or its own failure.
const errs::Err& SkipDir();  // do not descend into this directory (or skip the rest of this one)
const errs::Err& SkipAll();  // end the walk without failure

// The visitor gets the path, its entry (absent when err is set for the root),
// and the failure of reading it, if any.
using WalkDirFunc = std::function<errs::Status(const std::string& path, const DirEntry* entry, const errs::Err& err)>;

class FS {
 public:
  virtual ~FS() = default;
  virtual bool FileExists(const std::string& path) = 0;
  virtual errs::Result<bool> FileExistsOrError(const std::string& path) = 0;
  virtual errs::Result<std::vector<std::string>> Glob(const std::string& pattern) = 0;
  virtual errs::Status Link(const std::string& oldPath, const std::string& newPath) = 0;
  virtual errs::Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual errs::Status MkdirAll(const std::string& path, std::uint32_t perm) = 0;
  virtual errs::Result<std::string> MkdirTemp(const std::string& pattern) = 0;
  virtual errs::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, std::uint32_t perm) = 0;
  virtual errs::Result<std::unique_ptr<File>> OpenFileReadOnly(const std::string& path) = 0;
  virtual errs::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual errs::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual errs::Result<std::string> Readlink(const std::string& path) = 0;
  virtual errs::Status Remove(const std::string& path) = 0;
  virtual errs::Status RemoveAll(const std::string& path) = 0;
  virtual errs::Status Rename(const std::string& oldPath, const std::string& newPath) = 0;
  virtual errs::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual errs::Status Symlink(const std::string& oldName, const std::string& newName) = 0;
  virtual errs::Status Touch(const std::string& path, std::uint32_t perm) = 0;
  virtual errs::Status WalkDir(const std::string& root, const WalkDirFunc& fn) = 0;
  virtual errs::Status WriteFile(const std::string& path, std::string_view data, std::uint32_t perm) = 0;
  // Replaces the file at path whole or not at all, so that a crash or a
  // power cut at any moment leaves the old file or the new one, never a
  // part: the bytes go into a new temporary file beside it
  // ("<name>.tmp-<number>", made exclusively, never through a link, with
  // its final access from creation), which is flushed to the disk and
  // renamed over path, and the folder's change flushed too. perm: RWOwnerOnly
  // for what is private (here mode 0600; on Windows a protected access list
  // of full control for SYSTEM and the Administrators), RWOwnerAndROthers for
  // what local users may read (0644; read for the Users as well). A failure
  // before the rename leaves the old file and no temporary one; a crash
  // may leave the temporary one (RemoveAtomicTemporaries). On the
  // simulated machine each step asks the fault table, object the path as
  // the caller wrote it: CreateFile, WriteFile, FlushFileBuffers,
  // MoveFileEx, FlushFolder.
  virtual errs::Status WriteFileAtomic(const std::string& path, std::string_view data, std::uint32_t perm) = 0;
  // Removes the temporary files that WriteFileAtomic of path left when a
  // crash cut it short: in path's folder, the items named exactly
  // "<name>.tmp-<digits>" that are plain files of the service's account
  // (here the process's user or root; on Windows owned by SYSTEM or the
  // Administrators) with one link. Anything else at such a name (a folder,
  // a link, another account's file) is left alone, nothing is removed
  // recursively and nothing else is touched. Every writer of an atomic file
  // calls it before its first write, as a crash may have come at any step.
  // A missing folder has none; the failures to remove are joined, each
  // naming its file.
  virtual errs::Status RemoveAtomicTemporaries(const std::string& path) = 0;
  virtual errs::Result<std::string> WriteTempFile(std::string_view data, const std::string& pattern) = 0;
};

// The shared realFS (on Linux, on this process's simulated machine).
std::shared_ptr<FS> NewFS();

// Whether err is the operating system's "not found" (ENOENT;
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND on Windows).
bool IsNotExist(const errs::Err& err);

// The failure of a malformed Glob pattern ("syntax error in pattern").
const errs::Err& ErrBadPattern();

// Whether name matches the shell pattern (*, ?, [...] classes; a \ escapes
// the next character unless it is the separator). A malformed pattern fails
// with ErrBadPattern.
errs::Result<bool> Match(std::string_view pattern, std::string_view name, char separator);

}  // namespace kelvo::common::fs
