// The few file operations the rotating log file needs, on native handles
// (a file descriptor, or a HANDLE on Windows). Platform implementation.
//
// The log files live in a folder that only the service's account may change,
// but what another account left there before the folder was secured stays:
// no open follows a link (or other reparse point) at its name, as one there
// would let the service write into, or copy out of, any file it can reach.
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
// Read-write, a new file made with perm; fails when anything (a link
// included) is at name: remove it first.
errs::Result<Handle> Create(const std::string& name, std::uint32_t perm);
// Why another account than the process's could have written the file open
// as h: it is not a plain file, another account owns it, or another
// account may write it ("not a plain file", "file is owned by another
// account", "file may be written by another account", with "path" name);
// null when none could. On Windows the process's accounts are the
// service's, SYSTEM and the Administrators, as for the identity files: a
// log file of a program running as a plain user (the tray) would be
// refused, and none is written (its log folder is the service's).
errs::Err NotOwn(Handle h, const std::string& name);

// NotOwn of the file at name, opened for reading (a link is refused as not
// a plain file); null when there is none.
errs::Err NotOwnFile(const std::string& name);

// OpenAppend of a file that only the process's account may have written.
// A link at name, or a file there that NotOwn refuses, is not appended to:
// it is renamed to name + ".untrusted" beside it (replacing one left there
// before), for an administrator to look at, and a new file is made; why
// comes back in setAside.
struct Appending {
  Handle h = kNoFile;
  errs::Err setAside;
};
errs::Result<Appending> OpenOwnAppend(const std::string& name, std::uint32_t perm);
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
// Whether err is an open's refusal of a link at the name.
bool IsLink(const errs::Err& err);
// The failure of an operation on a file that is not open ("invalid argument").
errs::Err NotOpen(const std::string& op);

}  // namespace kelvo::common::os::rotsys
