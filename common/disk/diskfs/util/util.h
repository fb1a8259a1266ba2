// The random-access file through which the partition-table readers and
// writers reach a disk or a disk image, the byte streams that partition
// contents travel through, and the error shape those packages share.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::common::disk::diskfs::util {

// A disk or disk image. ReadAt returns fewer bytes than asked only at the
// end of the file (0 past it); a failure is an error, never a short count.
class File {
 public:
  virtual ~File() = default;
  virtual errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) = 0;
};

// Any open file with the same three calls (the file-system package's files,
// for one) seen as a File. The file stays owned by the caller.
template <typename F>
class FileOf final : public File {
 public:
  explicit FileOf(F& f) : f_(f) {}
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    // A file-system read returns at most what one call gives: loop to the
    // end of the buffer or of the file.
    size_t done = 0;
    while (done < buf.size()) {
      auto n = f_.ReadAt(buf.subspan(done), offset + static_cast<std::int64_t>(done));
      if (!n) return n;
      if (*n == 0) break;
      done += *n;
    }
    return done;
  }
  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override { return f_.Seek(offset, whence); }
  errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) override {
    return f_.WriteAt(buf, offset);
  }

 private:
  F& f_;
};

// Where partition contents go: takes all bytes or fails.
using Writer = std::function<errs::Status(std::span<const char>)>;
// Where partition contents come from: the count of bytes placed in the
// buffer, 0 at the end of the data.
using Reader = std::function<errs::Result<size_t>(std::span<char>)>;

// A failure whose text is prefix followed by the cause's text (a "%v" or
// "%w" at the end of a format). The cause stays reachable through Unwrap,
// so callers can still test for it; with keepCause false (the "%v" form)
// only the text is taken.
errs::Err Errorf(std::string prefix, const errs::Err& cause, bool keepCause = true);

// The text form of an error for a message: the message of a coded error
// (its fields travel separately), the text of any other failure.
std::string ErrText(const errs::Err& err);

// "[85 0]": a list of bytes as "%v" prints it.
std::string ByteList(std::span<const std::uint8_t> bytes);

}  // namespace kelvo::common::disk::diskfs::util
