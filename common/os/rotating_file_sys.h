// The few file operations the rotating log file needs, on native handles
// (a file descriptor, or a HANDLE on Windows). Platform implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::common::os::rotsys {

using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

// Write-only, appending, created with perm when missing.
errs::Result<Handle> OpenAppend(const std::string& name, std::uint32_t perm);
errs::Result<Handle> OpenRead(const std::string& name);
// Read-write, created with perm when missing, truncated.
errs::Result<Handle> Create(const std::string& name, std::uint32_t perm);
errs::Result<std::uint64_t> Size(Handle h);
// Writes all of data unless it fails; the count is what went out before.
struct Written {
  size_t n = 0;
  errs::Err err;
};
Written Write(Handle h, std::span<const std::byte> data);
// 0 at the end of the file.
errs::Result<size_t> Read(Handle h, std::span<std::byte> buf);
errs::Status Close(Handle h);
// Replaces an existing to.
errs::Status Rename(const std::string& from, const std::string& to);
errs::Status Remove(const std::string& name);
// Whether err is the system's "no such file".
bool IsNotExist(const errs::Err& err);
// The failure of an operation on a file that is not open ("invalid argument").
errs::Err NotOpen(const std::string& op);

}  // namespace kelvo::common::os::rotsys
