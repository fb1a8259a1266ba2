/*
 * Copies error events about the agent from the Windows System log into the agent's log and
 * remembers how far it got. maybeLogEvents reads the stored time, builds a WQL query from it, runs
 * that query under the context and walks the rows, moving the stored time forward as newer ones
 * appear. parseWMIDateTime serves three places: the stored time, each row's time and the logged
 * field. The stored text goes into the next query as it stands, so its form is checked both on
 * reading and before writing.
 */
#include "agent/server/eventlog_scan.h"

#include <charconv>
#include <regex>

#include "common/api/conv/utf8.h"
#include "common/os/host_facts.h"
#include "common/sync/sync.h"

namespace kelvo::agent::server {

namespace {

constexpr std::string_view selectNTLogEvents =
    "SELECT EventCode, Message, SourceName, TimeGenerated FROM Win32_NTLogEvent "
    "WHERE LogFile = 'System' AND Type = 'Error' AND Message LIKE '%%Kelvo Agent%%'";

// The decimal number of text, or the reason it is none.
errs::Result<std::int64_t> decimal(std::string_view text) {
  // from_chars stops at the first character that is no digit, so p must have reached the end:
  // "12x" is refused, as are empty text and a value too big for 64 bits.
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return std::unexpected(errs::New("invalid number " + std::string(text)));
  }
  return v;
}

// One row of Win32_NTLogEvent as the log shows it.
struct win32_NTLogEvent final : errs::Fielder {
  std::uint16_t EventCode = 0;
  std::string Message, SourceName, TimeGenerated;
  errs::FieldMap Fields() const override {
    // A time that does not parse is logged as the default TimePoint, so the record still carries
    // the message, code and source.
    auto t = parseWMIDateTime(TimeGenerated);
    return {{"windows_event_log_message", common::api::conv::ToValidUTF8(Message)},
            {"windows_event_log_event_code", EventCode},
            {"windows_event_log_source_name", common::api::conv::ToValidUTF8(SourceName)},
            {"windows_event_log_time_generated", t ? *t : errs::TimePoint{}}};
  }
};

// A column absent from the row reads as empty text, which decimal and parseWMIDateTime then
// refuse.
std::string value(const wmiRow& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? "" : it->second;
}

}  // namespace

// Reads by fixed position: 14 digits of date and time, microseconds at 15, the sign at 21, offset
// minutes from 22. For "20240131235959.123456+060" the local 23:59:59 less 60 minutes gives
// 22:59:59 UTC.
errs::Result<errs::TimePoint> parseWMIDateTime(std::string_view text) {
  if (text.size() <= 24) return std::unexpected(errs::New("invalid WMI datetime format: " + std::string(text)));
  int part[6];
  const size_t widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    auto v = decimal(text.substr(at, widths[i]));
    if (!v) return std::unexpected(errs::New("failed to parse datetime part: " + v.error()->Text()));
    part[i] = static_cast<int>(*v);
    at += widths[i];
  }
  const std::chrono::year_month_day ymd{std::chrono::year(part[0]), std::chrono::month(static_cast<unsigned>(part[1])),
                                        std::chrono::day(static_cast<unsigned>(part[2]))};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || part[3] > 23 || part[4] > 59 || part[5] > 60) {
    return std::unexpected(errs::New("failed to parse datetime part: out of range " + std::string(text.substr(0, 14))));
  }
  auto micros = decimal(text.substr(15, 6));
  if (!micros) return std::unexpected(errs::New("failed to parse microseconds: " + micros.error()->Text()));
  auto offset = decimal(text.substr(22));
  if (!offset) return std::unexpected(errs::New("failed to parse offset minutes: " + offset.error()->Text()));
  errs::TimePoint t = std::chrono::sys_days(ymd) + std::chrono::hours(part[3]) + std::chrono::minutes(part[4]) +
                      std::chrono::seconds(part[5]) + std::chrono::microseconds(*micros);
  // The offset is how far local time is ahead of UTC.
  if (text[21] == '-') {
    t += std::chrono::minutes(*offset);
  } else {
    t -= std::chrono::minutes(*offset);
  }
  return t;
}

void maybeLogEvents(const common::sync::Context& ctx, const slog::Logger& logger, db::DB& store,
                    const wmiQueryFunc& queryFn) {
  wmiQueryFunc query = queryFn;
  if (!query) {
    // Captures nothing, so it may go on running after maybeLogEvents has returned.
    query = [](const std::string& q) { return common::os::DefaultPlatform()->WmiQuery(q); };
  }
  // Only a stored time of the exact CIM form enters the query text.
  static const std::regex cimForm(R"(^\d{14}\.\d{6}[+-]\d{3}$)");
  std::optional<errs::TimePoint> since;
  std::string stored;
  if (auto last = store.LastLogEventTimeGenerated(); !last) {
    logger.Warn("Failed to get database last log event time generated", last.error());
  } else {
    stored = *last;
    auto t = parseWMIDateTime(stored);
    // Parsing alone is too lenient here: it ignores character 14 and takes anything but '-' at 21
    // as plus. An empty stored time already fails to parse, so the first scan warns and selects
    // everything.
    if (t && !std::regex_match(stored, cimForm)) t = std::unexpected(errs::New("invalid WMI datetime format: " + stored));
    if (!t) {
      logger.Warn("Failed to parse database last log event time generated WMI time", t.error());
    } else {
      since = *t;
    }
  }
  std::string q(selectNTLogEvents);
  if (!since) {
    logger.Info("Searching for all Kelvo Agent service log events");
  } else {
    logger.Info("Searching for recent Kelvo Agent service log events", "last_time_generated", *since);
    q = "SELECT EventCode, Message, SourceName, TimeGenerated FROM Win32_NTLogEvent "
        "WHERE LogFile = 'System' AND Type = 'Error' AND Message LIKE '%Kelvo Agent%' AND TimeGenerated > '" +
        stored + "'";
  }
  // WMI takes no cancellation: the query is left to itself when the run
  // ends first, and shows here as a failed query.
  auto rows = common::sync::CallCtx<std::vector<wmiRow>>(ctx, [query, q] { return query(q); });
  if (!rows) {
    logger.Warn("Failed to query Windows  event log for Kelvo Agent service log events", rows.error());
    return;
  }
  // The newest time seen so far, so an unordered result never moves the
  // stored time back.
  errs::TimePoint newest = since.value_or(errs::TimePoint{});
  for (const auto& row : *rows) {
    win32_NTLogEvent e;
    auto code = decimal(value(row, "EventCode"));
    // A code that is missing or not a number becomes 0; the row is logged all the same.
    e.EventCode = code ? static_cast<std::uint16_t>(*code) : 0;
    e.Message = value(row, "Message");
    e.SourceName = value(row, "SourceName");
    e.TimeGenerated = value(row, "TimeGenerated");
    logger.Info("Kelvo Agent service log event", e);
    auto t = parseWMIDateTime(e.TimeGenerated);
    if (!t) {
      logger.Warn("Failed to parse last log event time generated WMI time", t.error());
      continue;
    }
    // Rows at 09:00, 07:00 and 08:00 cause one write, for 09:00. The form is checked again because
    // this text becomes part of the next scan's query.
    if (*t > newest && std::regex_match(e.TimeGenerated, cimForm)) {
      newest = *t;
      if (auto st = store.SetLastLogEventTimeGenerated(e.TimeGenerated); !st) {
        logger.Warn("Failed to set database last log event time generated", st.error());
      }
    }
  }
}

}  // namespace kelvo::agent::server
