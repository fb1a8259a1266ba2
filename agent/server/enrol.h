// Enrolment at service start and the pairing short code: the internal
// steps of the service's start-up, shared by Run, the server object and the
// package's tests.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "agent/db/db.h"
#include "agent/server/config/config.h"
#include "common/api/client.h"
#include "common/cert/cert.h"
#include "common/errs/errors.h"
#include "common/fs/fs.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::agent::server {

namespace errs = common::errs;
namespace slog = common::slog;

// Waits between enrolment attempts (the last one repeats), each drawn with
// jitter certCheckJitter.
inline constexpr std::array<int, 5> certCheckBackoffSeconds = {5, 10, 20, 30, 60};
inline constexpr double certCheckJitter = 0.3;
inline constexpr std::string_view errCodeInvalidPairSecret = "e_agent_invalid_pair_secret";
inline constexpr std::string_view pairCodeFileName = "pair_code";

// Returns once the agent holds an endpoint certificate and its ID is stored,
// on a store or pair-code read failure, or once ctx ends (its error): it
// waits on clock between attempts for as long as the cloud refuses. A
// certificate it obtains from the cloud is noted with this machine's time
// then (certificateObtainedAt).
errs::Status certificateCheck(const common::sync::Context& ctx, const slog::Logger& logger,
                              const config::Config& cfg, db::DB& store, common::fs::FS& fileSystem,
                              common::util::TimeProvider& clock);
// This machine's time when enrolment in this process obtained cert; nothing
// for a certificate the process found, or one of an earlier enrolment.
std::optional<errs::TimePoint> certificateObtainedAt(const common::cert::Certificate& cert);
// The trimmed content of the data directory's pair_code; empty without one.
errs::Result<std::string> getPairCode(const slog::Logger& logger, const config::Config& cfg,
                                      common::fs::FS& fileSystem);
void deletePairCodeFile(const slog::Logger& logger, const config::Config& cfg, common::fs::FS& fileSystem);
// Succeeds when the cloud answers the short-code request (its code is
// stored) or, without an answer, when the store holds a code. The request
// ends with ctx.
errs::Status shortAndQRCodeCheck(const common::sync::Context& ctx, const slog::Logger& logger,
                                 common::api::Client& cloud, db::DB& store);

}  // namespace kelvo::agent::server
