// The machine's IANA time zone, guessed from the Windows time zone.
#pragma once

#include <string>

#include "common/errs/errors.h"

namespace kelvo::agent::util::timezone {

namespace errs = common::errs;

// The IANA name of the machine's zone; "UTC" when the system's zone cannot
// be read or its standard name is not in the table (localised names, the
// UTC zone's own "Coordinated Universal Time").
std::string Guess();
// The same from a standard name as GetTimeZoneInformation reports it.
std::string GuessFrom(const errs::Result<std::string>& standardName);

// The standard name of the system's current zone ("W. Europe Standard
// Time"): the 32-character field up to its first zero.
errs::Result<std::string> StandardName();

}  // namespace kelvo::agent::util::timezone
