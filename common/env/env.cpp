#include "common/env/env.h"

namespace kelvo::common::env {

errs::Result<Env> ParseEnv(std::string_view text) {
  if (text == "prod" || text == "production") return Env("prod");
  if (text == "stage" || text == "staging") return Env("stage");
  if (text == "dev" || text == "development") return Env("dev");
  return std::unexpected(errs::New("invalid environment", "env", std::string(text)));
}

}  // namespace kelvo::common::env
