#include "agent/pair/csr.h"
#include "common/os/datafile.h"

namespace kelvo::agent::pair {

// Both through the file's judged handle: an item of the data folder is
// never reached by its name again once it was judged.
errs::Status RestrictCertFile(const std::string& path) { return common::os::SetDataFileRights(path, 0600); }

errs::Status RestrictKeyFile(const std::string& path) { return common::os::SetDataFileRights(path, 0600); }

errs::Status CheckOwnFile(const std::string& path) { return common::os::CheckDataFile(path); }

}  // namespace kelvo::agent::pair
