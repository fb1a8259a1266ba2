// The environment the agent runs against: production, staging or
// development. It chooses defaults of the cloud and log-service endpoints and
// of the trust set.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::env {

class Env {
 public:
  Env() = default;
  const std::string& String() const { return text_; }
  friend bool operator==(const Env&, const Env&) = default;

 private:
  friend errs::Result<Env> ParseEnv(std::string_view text);
  explicit Env(std::string t) : text_(std::move(t)) {}
  std::string text_ = "prod";
};

inline const Env Prod{};

// "prod"/"production", "stage"/"staging", "dev"/"development", compared
// exactly; anything else is "invalid environment" with the field "env".
errs::Result<Env> ParseEnv(std::string_view text);

}  // namespace kelvo::common::env
