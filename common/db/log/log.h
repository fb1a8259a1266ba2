// Recording of one database query's outcome: a metric sample always, and a
// log line when the caller hands in a logger.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics/metrics.h"
#include "common/slog/slog.h"

namespace kelvo::common::db::log {

using Clock = std::chrono::steady_clock;

// Durations above these raise the level of the "Query successful" line.
inline constexpr std::chrono::milliseconds SlowQueryInfoThreshold{200};
inline constexpr std::chrono::milliseconds SlowQueryWarnThreshold{500};

// The caller label names the innermost function of the system's own code
// outside the shared modules that caused a query.
extern const std::vector<std::string> CaptureList;
extern const std::vector<std::string> SkipList;

// Counts the query as a success, observes its duration and, with a logger,
// logs "Query successful". extraLabels follow the built-in label values in
// the order the metrics declared their labels.
void RecordSuccessful(const slog::Logger* logger, std::string_view query, Clock::time_point start,
                      metrics::Counter& total, metrics::Histogram& duration,
                      const std::vector<std::string>& extraLabels = {});

// Counts the query as an error and, with a logger, logs "Query failed".
void RecordFailed(const slog::Logger* logger, std::string_view query, Clock::time_point start,
                  metrics::Counter& total, const std::vector<std::string>& extraLabels = {});

// The level of the success line for a query that took d.
slog::Level SuccessLevel(Clock::duration d);

// White space collapsed to single blanks; texts longer than length + 3 bytes
// are cut to length bytes and "..." appended.
std::string shortenQuery(std::string_view query, size_t length);

}  // namespace kelvo::common::db::log
