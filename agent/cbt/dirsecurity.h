// The access list of the change-file folder. Change files steer which
// blocks an incremental backup reads, so only SYSTEM and Administrators may
// write there: the folder gets a protected access list granting those two
// alone, and a folder found in place that is a reparse point or owned by
// anyone else is not trusted.
#pragma once

#include <memory>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::agent::cbt {

class DirectorySecurity {
 public:
  virtual ~DirectorySecurity() = default;
  // Sets the protected access list (no inherited entries) granting full
  // control to SYSTEM and Administrators, with Administrators as owner.
  virtual common::errs::Status Protect(const std::string& dir) = 0;
  // Whether the folder's owner is SYSTEM or Administrators.
  virtual common::errs::Result<bool> OwnedBySystem(const std::string& dir) = 0;
};

// The machine's own: the Win32 security calls on Windows; on the simulated
// machine the access list is recorded with the folder in the machine's
// security table.
std::shared_ptr<DirectorySecurity> NewDirectorySecurity();

}  // namespace kelvo::agent::cbt
