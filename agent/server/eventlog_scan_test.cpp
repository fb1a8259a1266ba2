// The System event-log scan against the simulated machine's WMI view of its
// event log, with a real store.
#include "agent/server/eventlog_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/event/event.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::server {
namespace {

namespace winsim = ::kelvo::platform::winsim;
using ::testing::HasSubstr;

TEST(ParseWMIDateTimeTest, Forms) {
  struct Case {
    std::string text, want;  // want: the instant, or the error
  };
  const Case cases[] = {
      {"20240131235959.123456+060", "2024-01-31T22:59:59.123456Z"},
      {"20240131235959.123456-300", "2024-02-01T04:59:59.123456Z"},
      {"20240131235959x123456+000", "2024-01-31T23:59:59.123456Z"},  // the fifteenth character is not read
      {"20240131235959.123456", "invalid WMI datetime format: 20240131235959.123456"},
      {"2024013123595.1234567+000", "failed to parse datetime part: "},
      {"20240131235959.12345x+000", "failed to parse microseconds: "},
      {"20240131235959.123456+0x0", "failed to parse offset minutes: "},
  };
  for (const auto& c : cases) {
    auto t = parseWMIDateTime(c.text);
    if (t) {
      EXPECT_EQ(errs::FormatTime(*t), c.want) << c.text;
    } else {
      EXPECT_THAT(errs::Nearest(t.error())->Message(), ::testing::StartsWith(c.want)) << c.text;
      EXPECT_FALSE(c.want.ends_with("Z")) << c.text << ": " << t.error()->Text();
    }
  }
}

class EventLogScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("evscan-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine((dir_ / "m").string()));
    m_ = std::make_shared<winsim::Machine>((dir_ / "m").string());
    auto store = db::DB::New((dir_ / "agent.db").string(), common::event::NewBus());
    ASSERT_TRUE(store) << store.error()->Text();
    store_ = std::move(*store);
    log_ = std::make_shared<slog::StringWriter>();
    logger_ = slog::NewWithLoggerKV(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}), {});
  }
  void TearDown() override {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  void event(const std::string& channel, std::uint32_t level, const std::string& message, const std::string& time) {
    winsim::StoredEvent e;
    e.provider = "Service Control Manager";
    e.id = 7031;
    e.level = level;
    e.time = time;
    e.strings = {message};
    ASSERT_TRUE(winsim::AppendEvent(*m_, channel, e));
  }
  void scan() {
    maybeLogEvents(common::sync::Context::Background(), logger_, *store_,
                   [m = m_](const std::string& q) { return winsim::ExecQuery(*m, "root\\cimv2", q); });
  }
  std::vector<nlohmann::json> records(const std::string& msg) {
    std::vector<nlohmann::json> out;
    std::stringstream in(log_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> queries() {
    std::ifstream in(m_->File("wmi-queries.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<winsim::Machine> m_;
  std::unique_ptr<db::DB> store_;
  std::shared_ptr<slog::StringWriter> log_;
  slog::Logger logger_;
};

// The first start copies the matching errors and keeps the newest time;
// the next asks only for newer ones and copies nothing twice; warnings,
// other texts and other logs are never copied.
TEST_F(EventLogScanTest, CopiesEachErrorOnce) {
  event("System", 2, "The Kelvo Agent service terminated unexpectedly.", "2024-05-06T07:08:09.1234567Z");
  event("System", 1, "The Kelvo Agent service hung \xff on starting.", "2024-05-06T07:09:00Z");
  event("System", 3, "The Kelvo Agent service is slow.", "2024-05-06T07:10:00Z");
  event("System", 2, "The Print Spooler service terminated unexpectedly.", "2024-05-06T07:11:00Z");
  event("Application", 2, "The Kelvo Agent service crashed.", "2024-05-06T07:12:00Z");
  scan();
  auto copied = records("Kelvo Agent service log event");
  ASSERT_EQ(copied.size(), 2u) << log_->String();
  EXPECT_EQ(copied[0]["windows_event_log_message"], "The Kelvo Agent service terminated unexpectedly.");
  EXPECT_EQ(copied[0]["windows_event_log_event_code"], 7031);
  EXPECT_EQ(copied[0]["windows_event_log_source_name"], "Service Control Manager");
  EXPECT_EQ(copied[0]["windows_event_log_time_generated"], "2024-05-06T07:08:09.123456Z");
  EXPECT_EQ(copied[1]["windows_event_log_message"], "The Kelvo Agent service hung \xef\xbf\xbd on starting.");
  EXPECT_EQ(store_->LastLogEventTimeGenerated().value_or(""), "20240506070900.000000+000");
  EXPECT_EQ(records("Failed to parse database last log event time generated WMI time").size(), 1u);
  ASSERT_EQ(queries().size(), 1u);
  EXPECT_THAT(queries()[0], HasSubstr("WHERE LogFile = 'System' AND Type = 'Error' AND Message LIKE '%%Kelvo Agent%%'"));

  event("System", 2, "The Kelvo Agent service terminated again.", "2024-05-06T08:00:00Z");
  scan();
  copied = records("Kelvo Agent service log event");
  ASSERT_EQ(copied.size(), 3u) << log_->String();
  EXPECT_EQ(copied[2]["windows_event_log_message"], "The Kelvo Agent service terminated again.");
  ASSERT_EQ(queries().size(), 2u);
  EXPECT_THAT(queries()[1], ::testing::EndsWith(
                                "AND Message LIKE '%Kelvo Agent%' AND TimeGenerated > '20240506070900.000000+000'"));
  EXPECT_EQ(store_->LastLogEventTimeGenerated().value_or(""), "20240506080000.000000+000");
}

// The run ends while the event log is still being read: the scan ends at
// once, logged as a failed query, and the rows that come later are neither
// copied nor remembered.
TEST_F(EventLogScanTest, AStopWhileTheQueryRunsEndsTheScan) {
  event("System", 2, "The Kelvo Agent service terminated unexpectedly.", "2024-05-06T07:08:09Z");
  auto [ctx, cancel] = common::sync::WithCancel(common::sync::Context::Background());
  auto asked = std::make_shared<common::sync::Event>();
  auto release = std::make_shared<common::sync::Event>();
  auto answered = std::make_shared<common::sync::Event>();
  std::thread stopper([&, asked] {
    asked->Wait();
    cancel();
  });
  maybeLogEvents(ctx, logger_, *store_, [m = m_, asked, release, answered](const std::string& q) {
    asked->Fire();
    release->Wait();
    auto rows = winsim::ExecQuery(*m, "root\\cimv2", q);
    answered->Fire();
    return rows;
  });
  stopper.join();
  auto failed = records("Failed to query Windows  event log for Kelvo Agent service log events");
  ASSERT_EQ(failed.size(), 1u) << log_->String();
  EXPECT_THAT(failed[0].dump(), HasSubstr("context canceled"));
  release->Fire();
  ASSERT_TRUE(answered->WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(records("Kelvo Agent service log event").empty());
  EXPECT_EQ(store_->LastLogEventTimeGenerated().value_or("x"), "");
}

// The log's rows need not come in time order: the stored time is the
// newest one seen, never the last row's, so no error is copied twice.
TEST_F(EventLogScanTest, TheNewestTimeIsKeptWhateverTheOrderOfTheRows) {
  event("System", 2, "The Kelvo Agent service terminated (newest).", "2024-05-06T09:00:00Z");
  event("System", 2, "The Kelvo Agent service terminated (oldest).", "2024-05-06T07:00:00Z");
  event("System", 2, "The Kelvo Agent service terminated (middle).", "2024-05-06T08:00:00Z");
  scan();
  ASSERT_EQ(records("Kelvo Agent service log event").size(), 3u) << log_->String();
  EXPECT_EQ(store_->LastLogEventTimeGenerated().value_or(""), "20240506090000.000000+000");
  // The next scan asks only for what is newer: nothing is copied again.
  scan();
  EXPECT_EQ(records("Kelvo Agent service log event").size(), 3u) << log_->String();
  EXPECT_EQ(store_->LastLogEventTimeGenerated().value_or(""), "20240506090000.000000+000");
}

// A stored time off the exact form never enters the query: everything is
// selected, as for a time that does not parse.
TEST_F(EventLogScanTest, StoredTimeOffTheFormSelectsEverything) {
  ASSERT_TRUE(store_->SetLastLogEventTimeGenerated("20240506070900.000000+000' OR '1'='1"));
  scan();
  ASSERT_EQ(queries().size(), 1u);
  EXPECT_THAT(queries()[0], ::testing::EndsWith("LIKE '%%Kelvo Agent%%'"));
  EXPECT_EQ(records("Searching for all Kelvo Agent service log events").size(), 1u);
}

}  // namespace
}  // namespace kelvo::agent::server
