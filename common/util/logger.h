// The one logging operation this package needs. The structured logger of
// common/slog satisfies it, so util does not depend on the logging package.
#pragma once

#include <string_view>

#include "common/errs/value.h"

namespace kelvo::common::util {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warn(std::string_view msg, const errs::KV& args) const = 0;
};

}  // namespace kelvo::common::util
