// The copy of the System event log's errors about the agent service into
// the agent's own log, once per service start, remembering in the store the
// time of the newest event copied.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/db/db.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"

namespace kelvo::agent::server {

namespace errs = common::errs;
namespace slog = common::slog;

using wmiRow = std::map<std::string, std::string>;
// Runs a WQL query in root\cimv2.
using wmiQueryFunc = std::function<errs::Result<std::vector<wmiRow>>(const std::string&)>;

// A CIM date-time text (yyyymmddHHMMSS.ffffff, the sign of the offset and
// the offset in minutes) as an instant in UTC.
errs::Result<errs::TimePoint> parseWMIDateTime(std::string_view text);

// The scan; every failure is only logged. It ends with ctx: a query still
// running then finishes on its own thread and its rows are dropped, so a
// slow event log never holds up the service's stop. query: the machine's
// WMI when null; it runs on a thread of its own and must own what it uses.
void maybeLogEvents(const common::sync::Context& ctx, const slog::Logger& logger, db::DB& store,
                    const wmiQueryFunc& query = nullptr);

}  // namespace kelvo::agent::server
