// What datafolder.cpp and its platform parts share. Internal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errs/errors.h"
#include "common/os/datafolder.h"

namespace kelvo::common::os::detail {

// Closes a native handle (platform part).
void CloseNative(OwnedHandle::Native h);

// ".untrusted-" and 16 random hexadecimal digits: a name no one can make
// beforehand.
std::string FreshSuffix();

// folder joined with name: Windows path texts as Windows joins them,
// host paths with '/'.
std::string JoinPath(const std::string& folder, std::string_view name);

// Null when name is one name in a folder (no separator, not "." or "..").
errs::Err ValidName(std::string_view name);

// A refusal (IsUntrusted) with msg and "path".
errs::Err Refused(std::string msg, const std::string& path);

// A file of the service's that another open holds (IsInUse) with msg and
// "path".
errs::Err InUse(std::string msg, const std::string& path);

// Whether path is vendor or lies below it.
bool Within(const std::string& vendor, const std::string& path);
// The names of the folders from vendor (not included) down to path.
std::vector<std::string> Below(const std::string& vendor, const std::string& path);

// The folder that holds path, and path's last name. In the vendor folder
// the folder is the service's or refused (every folder from the vendor
// folder down judged, OpenService); elsewhere (an administrator's explicit
// path) it is taken as it is (OpenAsIs), and only the item is judged.
struct Placed {
  Folder folder;
  std::string name;
};
errs::Result<Placed> Place(const std::string& path);

// The whole content of the file open as h (path for messages), from its
// current place on (platform part). On Windows h is OpenAsIs's
// asynchronous handle, read from its start, and each read waits about a
// second at most (a
// reader of another account may hold an opportunistic lock whose break
// the open started), then the file is in use.
errs::Result<std::string> ReadAll(const OwnedHandle& h, const std::string& path);

// The file at path open for reading as it is, links followed, nothing
// judged; never waiting for a pipe's other end, a device, a lease's or an
// opportunistic lock's break (what another open holds is in use, IsInUse).
// Platform part.
errs::Result<OwnedHandle> OpenAsIs(const std::string& path);

// What the simulated machine's fault table answers for the call op on path
// (the open, "OpenFile", unless said); null elsewhere and on Windows.
errs::Err Faulted(const std::string& path, const char* op = "OpenFile");

// Called by the data folder's gate between the judgement of a file's
// handle and the read of its bytes, and (here) by the make of a folder
// right after it set aside what lay at the folder's name (path the
// folder's): the tests' hook swaps the file, or makes the name again as
// another account, there.
void AfterJudged(const std::string& path);
void SetAfterJudged(std::function<void(const std::string&)> hook);

// How many times a name that another account makes again at once is set
// aside before the make gives up.
inline constexpr int kMakeTries = 8;

// How often an open of a file of the service's that another open holds is
// tried, with kHeldPauseMs between the tries (about a second in all), before
// it is reported in use; and how long one read of it may wait (Windows).
inline constexpr int kHeldTries = 5;
inline constexpr int kHeldPauseMs = 250;
inline constexpr int kHeldReadMs = 1000;
// How often the set-aside of a folder another account made, which another
// open holds, is tried (about three seconds in all: within a start's
// time), before the start or the install step reports it (Windows).
inline constexpr int kHeldFolderTries = 13;

}  // namespace kelvo::common::os::detail
