/*
 * Reads the current zone's standard name from Windows and converts it to UTF-8, passing on
 * failures as errors.
 */
#include <windows.h>

#include "agent/util/timezone/timezone.h"
#include "common/fs/win32_windows.h"

namespace kelvo::agent::util::timezone {

errs::Result<std::string> StandardName() {
  TIME_ZONE_INFORMATION tzi{};
  if (::GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) {
    return std::unexpected(common::fs::win32::LastError("GetTimeZoneInformation"));
  }
  // The bound ends the scan after 32 characters even when the field holds no zero.
  size_t n = 0;
  while (n < std::size(tzi.StandardName) && tzi.StandardName[n] != 0) ++n;
  auto text = common::fs::win32::Narrow(std::wstring_view(tzi.StandardName, n));
  if (!text) return std::unexpected(errs::Plain("time-zone name is not valid UTF-16"));
  return *text;
}

}  // namespace kelvo::agent::util::timezone
