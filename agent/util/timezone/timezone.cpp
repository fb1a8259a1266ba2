/*
 * Turns a failed read and an unmapped name alike into "UTC", so callers get a name and no error.
 */
#include "agent/util/timezone/timezone.h"

#include "common/timezone/timezone.h"

namespace kelvo::agent::util::timezone {

std::string GuessFrom(const errs::Result<std::string>& standardName) {
  if (!standardName) return "UTC";
  auto iana = common::timezone::WindowsToIANA(*standardName);
  return iana ? *iana : "UTC";
}

std::string Guess() { return GuessFrom(StandardName()); }

}  // namespace kelvo::agent::util::timezone
