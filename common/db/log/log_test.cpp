/*
 * Tests the shortening of query texts, the level thresholds and the recording of outcomes in a
 * metrics registry and an in-memory JSON log. The recording test issues its queries through a
 * helper whose namespace lies outside the shared modules, because the caller label is taken from
 * the code that asks for the query.
 */
#include "common/db/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/slog/handler.h"

namespace kelvo::dblogtest {

using namespace std::chrono_literals;
namespace dblog = common::db::log;

// Code of the system outside the shared modules: the frame the caller label
// names.
[[gnu::noinline]] void QueryFromAgentCode(const common::slog::Logger* logger, bool ok,
                                          common::metrics::Counter& total, common::metrics::Histogram& hist) {
  if (ok) {
    dblog::RecordSuccessful(logger, "SELECT\n  value   FROM config", dblog::Clock::now(), total, hist, {"main"});
  } else {
    // A start two seconds in the past makes the recorded duration at least 2000 ms without
    // sleeping.
    dblog::RecordFailed(logger, "SELECT\n  value   FROM config", dblog::Clock::now() - 2s, total, {"main"});
  }
  // With an empty asm statement after them, the calls above cannot become tail calls, which would
  // take this function's frame off the stack before the label is formed.
  asm volatile("" ::: "memory");
}

namespace {

TEST(ShortenQueryTest, CollapsesWhiteSpaceAndCutsLongTexts) {
  // These two lengths sit on either side of the limit, 100 + 3 bytes.
  std::string s103(103, 'x'), s104(104, 'y');
  struct Case {
    std::string in;
    size_t length;
    std::string want;
  } cases[] = {
      {"a\n   b", 100, "a b"},
      {"  SELECT *\n\tFROM t  \n", 100, "SELECT * FROM t"},
      {s103, 100, s103},
      {s104, 100, std::string(100, 'y') + "..."},
      {"", 100, ""},
      // The cut counts bytes: a two-byte character may be split.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1, "\xc3..."},
  };
  for (const auto& c : cases) EXPECT_EQ(dblog::shortenQuery(c.in, c.length), c.want) << c.in;
}

// The thresholds are inclusive for the lower level, so one nanosecond more is enough to change it.
TEST(SuccessLevelTest, ThresholdsBelongToTheLowerLevel) {
  struct Case {
    dblog::Clock::duration d;
    common::slog::Level want;
  } cases[] = {
      {0ns, common::slog::LevelTrace},
      {200ms, common::slog::LevelTrace},
      {200ms + 1ns, common::slog::LevelInfo},
      {500ms, common::slog::LevelInfo},
      {500ms + 1ns, common::slog::LevelWarn},
  };
  for (const auto& c : cases) EXPECT_EQ(dblog::SuccessLevel(c.d), c.want) << c.d.count();
}

TEST(RecordTest, MetricsCarryTheCallerAndTheShortQuery) {
  common::metrics::Registry reg;
  auto& total = reg.NewCounter("q_total", "h", {"caller", "query", "status", "db"});
  auto& hist = reg.NewHistogram("q_seconds", "h", {"caller", "query", "db"}, {0.01, 1});
  auto w = std::make_shared<common::slog::StringWriter>();
  // The handler must accept the trace level, since a query this quick logs its success there and
  // the line would otherwise be dropped.
  auto logger = common::slog::NewWithLogger(common::slog::NewJSONHandler(w, {common::slog::LevelTrace}));

  // This call has no logger: it raises the success count to 2 but adds no line, hence two lines
  // for three queries.
  QueryFromAgentCode(nullptr, true, total, hist);
  QueryFromAgentCode(&logger, true, total, hist);
  QueryFromAgentCode(&logger, false, total, hist);

  const std::string caller = "log_test.cpp.QueryFromAgentCode";
  const std::string query = "SELECT value FROM config";
  EXPECT_EQ(total.Value({caller, query, "success", "main"}), 2);
  EXPECT_EQ(total.Value({caller, query, "error", "main"}), 1);
  EXPECT_EQ(hist.Count({caller, query, "main"}), 2u) << "failures are not observed";

  // One line per query that had a logger.
  std::string text = w->String();
  auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 2);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("level":"DEBUG-4","msg":"Query successful")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("level":"WARN","msg":"Query failed")"));
  EXPECT_THAT(text, ::testing::ContainsRegex(R"("duration_ms":[0-9]+,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("query":"SELECT value FROM config")"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"caller_trace\":\""));
  EXPECT_THAT(text, ::testing::HasSubstr("log_test.cpp.QueryFromAgentCode:"));
}

}  // namespace
}  // namespace kelvo::dblogtest
