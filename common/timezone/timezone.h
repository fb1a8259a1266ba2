// Windows time-zone standard names and the IANA zones they stand for.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::timezone {

// An IANA zone name, such as "Europe/Berlin".
using IANATimezone = std::string;

// The failure of a lookup of a name the table lacks (compare with errs::Is).
const errs::Err& ErrTimezoneNotFound();

// The IANA zone of a Windows standard name ("W. Europe Standard Time");
// names match exactly, letter case included.
errs::Result<IANATimezone> WindowsToIANA(std::string_view windowsName);

}  // namespace kelvo::common::timezone
