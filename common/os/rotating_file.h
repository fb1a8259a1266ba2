// An append-only log file in a folder of the service's, rotating by size
// into gzip-compressed generations: N (current), N.1 (just rotated, until
// compressed), N.1.gz (newest old file) ... N.<MaxFiles>.gz (oldest kept).
//
// Every name is reached through the folder's handle, and every item found
// at one is judged on its handle before a byte of it is read, renamed or
// removed: a plain file of the service's account, written by no other, with
// one link. Whatever else lies there (a folder, a link, a pipe, another
// account's file, a hard link) is set aside under a fresh name, never read
// into the log's history, never deleted, never a reason to stop rotating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/errs/errors.h"
#include "common/os/datafolder.h"
#include "common/slog/handler.h"
#include "common/sync/context.h"

namespace kelvo::common::os {

struct RotationPolicy {
  // Size in bytes above which the current file is rotated.
  std::uint64_t MaxSize = 0;
  // Compressed old files kept (N.1.gz up to N.MaxFiles.gz); 0 keeps one too.
  std::uint32_t MaxFiles = 0;
  // Compress the rotated file on a background thread instead of inside the
  // write that rotated it (there after the file's lock is released: other
  // writers go on meanwhile).
  bool AsyncCompress = false;
};

// A plain byte writer, safe from any thread: one Write per log line.
class RotatingFile final : public slog::Writer, public std::enable_shared_from_this<RotatingFile> {
 public:
  // How a write ended: the bytes written and the failure, if any. A short
  // write reports both; a failed rotation reports 0 although the bytes that
  // triggered it are in the file.
  struct WriteResult {
    size_t n = 0;
    errs::Status status;
  };

  // Closes the current file if still open; a background compression goes on.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data, then rotates when the file has grown past MaxSize. No
  // write waits for a compression: while one runs, or while an N.1 still
  // waits for its own, the rotation is left to a later write or to the
  // compression's thread once it has ended (a synchronous compression of
  // that N.1 is done in this write, then it rotates).
  // Errors: "failed to write to file", "failed to rotate log file" (field
  // "file"), wrapping the cause.
  WriteResult WriteBytes(std::span<const std::byte> data);
  // WriteBytes for the log handler.
  errs::Status Write(std::span<const std::byte> data) override { return WriteBytes(data).status; }

  // Closes the current file; there is no reopening. It neither waits for nor
  // stops a background compression.
  errs::Status Close();

  // Waits until the background compressions started so far have ended (an
  // orderly shutdown, tests), or ctx ends (then its error).
  errs::Status WaitCompressions(const sync::Context& ctx) const;

  // What was set aside when the file was opened, at the file's names (see
  // OpenRotatingFile), for its owner to log once logging is up (one line
  // each, LogSetAside). What a rotation or a compression sets aside later
  // is logged from a thread of its own, as the writer cannot log.
  const SetAsides& SetAside() const { return setAside_; }

 private:
  struct Shared;
  // What a rotation leaves for after the file's lock: the items it set
  // aside, an N.1 to compress, its failure.
  struct Rotation {
    SetAsides setAside;
    bool compress = false;
    errs::Status status;
  };
  friend errs::Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(Folder dir, std::string name,
                                                                      RotationPolicy policy);

  RotatingFile(std::shared_ptr<Shared> shared, RotationPolicy policy, OwnedHandle file, std::uint64_t size);
  // Under mu_: rotates when the file has grown past the limit and no
  // compression runs.
  void rotateIfDue(Rotation& r);
  // Under mu_ and the compression lock: the renames of a rotation. Sets
  // compress when an N.1 is there to compress.
  errs::Status rotate(SetAsides& setAside, bool& compress);
  // With no lock held: tells what was set aside and compresses the N.1 a
  // rotation left, here or on a background thread, then lets a rotation
  // that the compression held up go on.
  errs::Status finish(Rotation r);
  void compressInBackground();

  const std::string name_;
  const RotationPolicy policy_;
  const std::shared_ptr<Shared> shared_;  // the compression side, shared with background threads

  // Over file_, size_, writing and the renames of a rotation; never held
  // while a file is read or compressed.
  std::mutex mu_;
  OwnedHandle file_;
  std::uint64_t size_;
  SetAsides setAside_;  // set once, before the file is handed out
};

// Opens the log file name in dir, the log's folder, which the file holds
// from now on. First every name of the log's is judged (N, N.1, the
// compression's temporary N.1.gz.tmp, N.1.gz ... N.<MaxFiles>.gz): what is
// not the log's own is set aside (SetAside), an own file with wider rights
// narrowed to 0600. Then a leftover N.1 is compressed (on a background
// thread with AsyncCompress) and name opened for appending (made 0600 when
// missing) and its size taken. A synchronous compression failure or an open
// failure is returned and no file is made.
errs::Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(Folder dir, std::string name, RotationPolicy policy);

// The log line of an item set aside at a log's name: "Log file may have been
// written by another account, setting it aside" with the reason, "file" and
// "set_aside_as".
void LogSetAside(const SetAsideItem& item);

}  // namespace kelvo::common::os
