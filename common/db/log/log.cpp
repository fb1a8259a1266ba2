/*
 * Turns one finished database query into metric samples and, when a logger is given, a log line.
 * Both record functions take the elapsed time first, ask util::CallerLabel who issued the query,
 * and build their label values from that and a shortened query text. They keep no state between
 * calls: the start time, the metrics and the extra labels come from the caller.
 */
#include "common/db/log/log.h"

#include "common/util/caller.h"

namespace kelvo::common::db::log {

const std::vector<std::string> CaptureList = {"kelvo::"};
// The skip prefix lies inside the capture prefix, so kelvo::common::db::log::RecordSuccessful
// matches both lists, while kelvo::dblogtest::QueryFromAgentCode matches the capture list alone.
const std::vector<std::string> SkipList = {"kelvo::common::"};

namespace {

constexpr size_t kMetricQueryLength = 100;
constexpr size_t kLogQueryLength = 200;

// Order matters: {"f", "SELECT 1", "success"} with extra {"main"} gives four values, which must
// line up with the labels the metric declared.
std::vector<std::string> labels(std::initializer_list<std::string> first, const std::vector<std::string>& extra) {
  std::vector<std::string> out(first);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void logLine(const slog::Logger& logger, slog::Level level, std::string_view msg, std::string_view query,
             Clock::duration d, const std::string& trace) {
  if (!logger.Enabled(level)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (trace.empty()) {
    logger.Log(level, msg, "query", shortenQuery(query, kLogQueryLength), "duration_ms", ms);
  } else {
    logger.Log(level, msg, "query", shortenQuery(query, kLogQueryLength), "duration_ms", ms, "caller_trace", trace);
  }
}

}  // namespace

slog::Level SuccessLevel(Clock::duration d) {
  if (d > SlowQueryWarnThreshold) return slog::LevelWarn;
  if (d <= SlowQueryInfoThreshold) return slog::LevelTrace;
  return slog::LevelInfo;
}

void RecordSuccessful(const slog::Logger* logger, std::string_view query, Clock::time_point start,
                      metrics::Counter& total, metrics::Histogram& duration,
                      const std::vector<std::string>& extraLabels) {
  Clock::duration d = Clock::now() - start;
  auto [caller, trace] = util::CallerLabel(CaptureList, SkipList);
  std::string shortQuery = shortenQuery(query, kMetricQueryLength);
  total.Inc(labels({caller, shortQuery, "success"}, extraLabels));
  duration.Observe(labels({caller, shortQuery}, extraLabels), std::chrono::duration<double>(d).count());
  if (logger) logLine(*logger, SuccessLevel(d), "Query successful", query, d, trace);
}

void RecordFailed(const slog::Logger* logger, std::string_view query, Clock::time_point start,
                  metrics::Counter& total, const std::vector<std::string>& extraLabels) {
  Clock::duration d = Clock::now() - start;
  auto [caller, trace] = util::CallerLabel(CaptureList, SkipList);
  total.Inc(labels({caller, shortenQuery(query, kMetricQueryLength), "error"}, extraLabels));
  if (logger) logLine(*logger, slog::LevelWarn, "Query failed", query, d, trace);
}

std::string shortenQuery(std::string_view query, size_t length) {
  std::string out;
  out.reserve(query.size());
  bool pendingBlank = false;
  for (char c : query) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    if (space) {
      // Leading white space leaves no blank because out is still empty, and a trailing run is
      // dropped because no later character writes it.
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
  }
  // The three spare bytes avoid a cut that saves nothing: with length 100, 103 bytes stay whole,
  // while 104 become 100 plus the dots.
  if (out.size() <= length + 3) return out;
  out.resize(length);
  out += "...";
  return out;
}

}  // namespace kelvo::common::db::log
