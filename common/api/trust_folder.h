// The CA directory in the vendor folder, read for a trust pool: which of its
// certificates a pool may take. Apart from the pool's TLS code, so that the
// Windows data folder's checks run this same rule.
#pragma once

#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"

namespace kelvo::common::api {

// The ".crt" certificates (their PEM texts, in name order) of the CA
// directory in the vendor folder, read only when it and every folder above
// it down from the vendor folder are the service's, each through the
// folder's handle. A folder another account made, or a link in its place,
// gives none; a certificate the data folder's gate refuses is left out, and
// so is one another open holds just now (the next pool reads it again);
// each is warned on log. A missing directory gives none.
errs::Result<std::vector<std::string>> ReadDataFolderCAs(const std::string& directory, const slog::Logger& log);

}  // namespace kelvo::common::api
