// What datafolder.cpp and its platform parts share. Internal.
#pragma once

#include <string>
#include <string_view>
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

// Whether path is vendor or lies below it.
bool Within(const std::string& vendor, const std::string& path);
// The names of the folders from vendor (not included) down to path.
std::vector<std::string> Below(const std::string& vendor, const std::string& path);

// How many times a name that another account makes again at once is set
// aside before the make gives up.
inline constexpr int kMakeTries = 8;

}  // namespace kelvo::common::os::detail
