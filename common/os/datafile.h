// The one way into the vendor's data folder (ProgramData\kelvo) by path.
// Every account may make a folder in ProgramData, so a folder there is the
// service's only when the service made it (datafolder.h); in one of the
// service's, anything an earlier install or an administrator left may
// still lie: links to other files, named pipes and devices that block an
// open, folders in a file's place, files of another account or with other
// names. The service and the client commands read what lies there only
// through ReadDataFile, which opens the file through its folder's handle,
// every folder from the vendor folder down judged (Folder::OpenService),
// and judges the file's handle (Folder::Open) before a byte is read from
// that same handle; what it refuses is set aside or ignored by the caller,
// never a reason to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::common::os {

// The vendor's folder in ProgramData ("C:\ProgramData\kelvo"), which holds
// the data folders of the vendor's programs.
const std::string& DataVendorFolder();

// Whether path names something in the vendor folder (or the folder itself).
bool InDataVendorFolder(const std::string& path);

// The code of a refusal: what lies at the path could have been written by
// another account than the service's ("not a plain file", "file is owned by
// another account", "file may be written by another account", "folder is
// owned by another account", "folder may be written by another account",
// "not a folder", "file has other links", each with "path"). What another
// open holds is judged all the same, and is a refusal only when it is not
// the service's (else IsInUse below).
inline constexpr std::string_view kUntrustedCode = "untrusted_data_file";
bool IsUntrusted(const errs::Err& err);

// The code of a file of the service's that another open holds just now (a
// reader's sharing mode or lock, an opportunistic lock; here a lease): the
// file was judged the service's on a handle that no sharing mode refuses,
// tried again for about a second, and is left where it is ("file is in use
// by another open ...", with "path"). It is never set aside: the caller
// goes without it this time (a CA is left out of one connection's trust
// pool) or reports it.
inline constexpr std::string_view kInUseCode = "data_file_in_use";
bool IsInUse(const errs::Err& err);

// Judges the file at path without reading it (for SQLite, which opens its
// files by name): it must be a regular file that the service's account
// owns (here the process's user or root; on Windows SYSTEM or the
// Administrators), that no other account may write, and that has no other
// name (one link). Links are never followed and an open never blocks on a
// pipe, a device, a lease or an opportunistic lock. An open refused for a
// lease, a lock or a sharing mode is judged on a handle nothing refuses:
// a refusal when the file is not the service's, else in use. In the vendor
// folder every folder from the vendor folder down is judged the same way
// (owned by the service's account, writable by no one else), as a folder
// another account controls lets it swap the file at any time. A missing
// file fails with the system's not-found error; a refusal as IsUntrusted;
// a file of the service's that another open holds as IsInUse.
errs::Status CheckDataFile(const std::string& path);

// The bytes of the file at path, read from the handle CheckDataFile's rules
// judged. A file outside the vendor folder (an administrator's explicit
// path) is read as it is.
errs::Result<std::string> ReadDataFile(const std::string& path);
// ReadDataFile that judges a file outside the vendor folder too, as
// CheckDataFile does.
errs::Result<std::string> ReadJudgedFile(const std::string& path);

// Gives the file at path exactly the rights perm (0600: the service's
// account's alone; 0644: read by every local account too; on Windows the
// protected lists of these), through the handle CheckDataFile's rules
// judged, never by its name.
errs::Status SetDataFileRights(const std::string& path, std::uint32_t perm);

// Makes an empty file at path that only the service's account may open
// (0600; on Windows the protected list of SYSTEM and the Administrators),
// private from its creation on, for a caller that then opens it by name
// (SQLite); in the vendor folder through the folders CheckDataFile's rules
// judged. Whatever lies at path already is left as it is (not an error):
// the caller judges it.
errs::Status CreatePrivateFile(const std::string& path);

// Renames what lies at path (a file, a folder, a link itself, a pipe) to
// a fresh name beside it, "<name>.untrusted-<random>", which no one could
// have made beforehand, for an administrator to look at (Folder's
// SetAsideFresh, through the folder that holds it: in the vendor folder
// that folder must be the service's). Nothing is walked, replaced or
// deleted. Returns the path it now has; a missing path fails with the
// system's not-found error.
errs::Result<std::string> SetAside(const std::string& path);

// One step of a write to path that the simulated machine's fault table
// knows by op, as the atomic write's steps are ("WriteFile", "MoveFileEx",
// "FlushFolder", "DeleteFile"): the table's answer when it fails the step
// (or the process ends there, for a crash), else the step itself. On
// Windows only the step.
errs::Status StepOf(const std::string& path, const char* op, const std::function<errs::Status()>& step);

}  // namespace kelvo::common::os
