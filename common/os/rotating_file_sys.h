// The few file operations the rotating log file needs on native handles (a
// file descriptor, or a HANDLE on Windows). Platform implementation.
//
// Every name of the log is reached through its folder, held open as an
// os::Folder (openat, renameat, unlinkat here; on Windows by the path under
// the held folder, which cannot be renamed or replaced while it is held),
// and every item is judged on its handle before it is used: see
// OpenOwnAppend and rotating_file.cpp. What stays
// here by path is the log shipper's own reading of the file and its state
// file, in the folder the log set-up judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errs/errors.h"
#include "common/os/datafolder.h"

namespace kelvo::common::os::rotsys {

using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

// The rights of the log's files: the service's account alone.
inline constexpr std::uint32_t kLogFilePerm = 0600;

// The file name in dir opened for appending, made with kLogFilePerm when
// missing. Whatever else lies at the name (a link, a folder, a pipe, a file
// that another account owns, may write or reaches by another link) is not
// appended to: it is set aside under a fresh name (Folder::SetAsideFresh),
// reported in setAside, and a new file is made. An own file with wider
// rights is narrowed to kLogFilePerm through its handle.
errs::Result<OwnedHandle> OpenOwnAppend(const Folder& dir, std::string_view name, SetAsides& setAside);

// The file name in dir opened for reading and judged on its handle (no byte
// read, no wait on a pipe), its rights narrowed to kLogFilePerm; an invalid
// handle when nothing is there, or when what was there is not the log's
// own: that is set aside under a fresh name and reported in setAside.
errs::Result<OwnedHandle> OpenOwn(const Folder& dir, std::string_view name, SetAsides& setAside);

// By path, for the log shipper. Never through a link at name and never
// waiting on a pipe there.
errs::Result<Handle> OpenRead(const std::string& name);
// Read-write, a new file made with perm; fails when anything (a link
// included) is at name: remove it first.
errs::Result<Handle> Create(const std::string& name, std::uint32_t perm);
// Replaces an existing to.
errs::Status Rename(const std::string& from, const std::string& to);
errs::Status Remove(const std::string& name);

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
// Flushes the file's bytes to the disk (fsync; FlushFileBuffers).
errs::Status Sync(Handle h);
// Whether err is the system's "no such file".
bool IsNotExist(const errs::Err& err);
// The failure of an operation on a file that is not open ("invalid argument").
errs::Err NotOpen(const std::string& op);

}  // namespace kelvo::common::os::rotsys
