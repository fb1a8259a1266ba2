// Between the portable part of fileversion and its platform files.
#pragma once

#include "common/os/fileversion/fileversion.h"

namespace kelvo::common::os::fileversion::internal {

// The platform's VerQueryValue on a block.
errs::Result<BlockValue> QueryBlock(const std::string& block, std::string_view subBlock);
errs::Result<std::vector<Locale>> ReadLocales(const Info& info);
// "prefix: cause", unwrapping to cause (the "%w" form of a plain error).
errs::Err Prefixed(std::string prefix, errs::Err cause);

}  // namespace kelvo::common::os::fileversion::internal
