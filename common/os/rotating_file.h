// An append-only log file that rotates by size into gzip-compressed
// generations: N (current), N.1 (just rotated, until compressed),
// N.1.gz (newest old file) ... N.<MaxFiles>.gz (oldest kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/errs/errors.h"
#include "common/slog/handler.h"
#include "common/sync/context.h"

namespace kelvo::common::os {

struct RotationPolicy {
  // Size in bytes above which the current file is rotated.
  std::uint64_t MaxSize = 0;
  // Compressed old files kept (N.1.gz up to N.MaxFiles.gz); 0 keeps one too.
  std::uint32_t MaxFiles = 0;
  // Compress the rotated file on a background thread instead of inside the
  // write that rotated it.
  bool AsyncCompress = false;
};

// A plain byte writer, safe from any thread: one Write per log line.
class RotatingFile final : public slog::Writer {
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

  // Appends data, then rotates when the file has grown past MaxSize.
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

  // Why the file found at the name when it was opened was set aside (see
  // rotsys::OpenOwnAppend), for its owner to log once logging is up; null
  // when it was the process's own or missing.
  const errs::Err& SetAside() const { return setAside_; }

 private:
  struct Shared;
  friend errs::Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(std::string name, RotationPolicy policy);

  RotatingFile(std::shared_ptr<Shared> shared, RotationPolicy policy, std::intptr_t file, std::uint64_t size);
  errs::Status rotate();

  const std::string name_;
  const RotationPolicy policy_;
  const std::shared_ptr<Shared> shared_;  // the compression side, shared with background threads

  std::mutex mu_;  // over file_, size_, writing and rotation
  std::intptr_t file_;
  std::uint64_t size_;
  errs::Err setAside_;  // set once, before the file is handed out
};

// Compresses a leftover N.1 (on a background thread with AsyncCompress),
// then opens name for appending (created with permissions 0644 when missing)
// and takes its size. A synchronous compression failure or an open failure
// is returned and no file is made. No link at a name of the file's is
// followed: one at N is set aside, one at N.1 or at the compression's
// temporary file removed, one at a generation renamed or removed like the
// file it stands for. A file at N that another account could have written
// is set aside too (SetAside), never appended to.
errs::Result<std::shared_ptr<RotatingFile>> OpenRotatingFile(std::string name, RotationPolicy policy);

}  // namespace kelvo::common::os
