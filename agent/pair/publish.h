// The copies of the service's public files that other accounts read.
//
// The service's own certificate and CA certificates are its account's
// alone: a file another account may open, it may also hold (a reader that
// shares nothing, an opportunistic lock; here a lease) and so keep the
// service from reading it. What the tray program reads as the console user
// (the certificate, to learn the service's ID, and the CAs, to verify the
// service's pipe certificate) is a copy the service writes into a folder
// of its own that every account may list and read. A copy another open
// holds delays nothing of the service's: its refresh fails and is tried
// again later.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"
#include "common/os/datafolder.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::agent::pair {

namespace errs = common::errs;

// The data folder's subfolder of public copies ("public"), and in it the
// folder of the CA certificates' copies.
inline constexpr std::string_view kPublicFolder = "public";
inline constexpr std::string_view kPublicCAFolder = "trusted.d";

// What the service publishes: its certificate, and the ".crt" files of its
// CA directory (either may be missing).
struct PublicFiles {
  std::string dataDir;  // the data folder, which holds the public folder
  std::string certFile;
  std::string caDirectory;
};

// Writes the public copies: the public folder (mode 0755, made when
// missing) holds the certificate as "endpoint.crt" and its "trusted.d" the
// CA certificates under their names, each 0644 and replaced whole (a
// temporary renamed over it) when it differs from the service's file. A
// copy that no longer has its original is removed, as is a copy of a
// certificate the service no longer has. A copy or an original that
// another open holds fails it (IsInUse), as does any other failure; a CA
// the data folder's gate refuses is not the service's and is not
// published. What lay at a folder's name and was not the service's is set
// aside (Folder::Sub) and added to setAside when given.
errs::Status PublishPublicFiles(const PublicFiles& files, common::os::SetAsides* setAside = nullptr);

// One warning for each item set aside in place of a folder of the service's.
void LogSetAsideFolders(const common::slog::Logger& logger, const common::os::SetAsides& items);

// Waits between tries of a failed publication (the last one repeats).
inline constexpr int kPublishRetrySeconds[] = {2, 5, 10, 30, 60};

// PublishPublicFiles again after each wait on clock until it succeeds or
// ctx ends; a failure is not logged again (the first one was), success
// is, and so is each folder set aside on the way.
void RetryPublishPublicFiles(const common::sync::Context& ctx, const common::slog::Logger& logger,
                             common::util::TimeProvider& clock, const PublicFiles& files);

}  // namespace kelvo::agent::pair
