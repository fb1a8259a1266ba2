#include "common/os/datafile.h"
#include "common/os/datafolder_sys.h"

namespace kelvo::common::os::detail {

// Windows has no simulated machine's fault table.
errs::Err Faulted(const std::string&, const char*) { return nullptr; }

}  // namespace kelvo::common::os::detail
