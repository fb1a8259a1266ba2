// The indented JSON form of records on the command line: one blank per
// level, "<", ">" and "&" (and U+2028, U+2029) escaped, bytes that are not
// UTF-8 replaced by U+FFFD, and a line break at the end.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/cli/command.h"
#include "common/errs/errors.h"

namespace kelvo::common::cli {

std::string IndentedJSON(const nlohmann::ordered_json& j);
// Writes IndentedJSON and a line break to the command's output.
errs::Status PrintJSON(Command& cmd, const nlohmann::ordered_json& j);

}  // namespace kelvo::common::cli
