/*
 * Checks the reader, the writer and the time parser against a simulated machine kept in a
 * temporary directory. The reader tests append events straight to the machine's log and query them
 * through EventLog, while the writer tests go through Writer and read the log, the registry and
 * the JSON log records back. Faults placed on the machine make chosen system calls fail. Tests of
 * both kinds finish by counting open handles where a leak could arise, since failed calls must
 * release theirs too.
 */
#include "agent/util/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/util/eventlog/eventlog_posix.h"
#include "common/slog/handler.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"
#include "platform/winsim/registry.h"

namespace kelvo::agent::util::eventlog {
namespace {

namespace winsim = platform::winsim;

const std::string kWinlogon = "*[System[Provider[@Name='Microsoft-Windows-Winlogon'] and EventID=7001]]";

// Holds one machine per test. api_ and log_ work on the same machine as m_, so what a test appends
// or breaks through m_ is what the reader sees. api_ keeps the SimApi type because OpenHandles is
// not part of Api.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time apart. The directory
    // is still removed first, as an earlier process with the same ID may have left one behind.
    root_ = std::filesystem::temp_directory_path() / ("eventlog-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    api_ = NewApiOnMachine(m_);
    log_ = New(api_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // n events of the provider and ID, one second apart from 2024-05-06T07:08:00.
  void add(const std::string& channel, const std::string& provider, std::uint32_t id, int n,
           const std::string& text = "x") {
    for (int i = 0; i < n; ++i) {
      // The remainder keeps the seconds below 60, so times repeat from the 61st event on. The
      // texts are numbered from 0 in each call: three events with the default text are x0, x1 and
      // x2. A failed assertion leaves only this helper, not the test that called it.
      ASSERT_TRUE(winsim::AppendEvent(*m_, channel,
                                      {provider, id, 4, fmt::format("2024-05-06T07:08:{:02}.1234567Z", i % 60),
                                       {text + std::to_string(i)}, 0}));
    }
  }
  void fault(const std::string& j) { ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(j)))); }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<SimApi> api_;
  std::shared_ptr<EventLog> log_;
};

// The 25 matching events fill more than two batches of evtNextBatch. The other two groups share
// either the provider or the ID with them, so a filter that checked just one of the two would let
// them through.
TEST_F(EventLogTest, QueryReturnsNewestFirstAcrossBatchesAndClosesEveryHandle) {
  add("System", "Microsoft-Windows-Winlogon", 7001, 25);
  add("System", "Microsoft-Windows-Winlogon", 7002, 3);
  add("System", "Service Control Manager", 7001, 2);
  struct Case {
    std::string query;
    std::int64_t limit;
    // A limit of 5 ends inside the first batch and 13 ends three events into the second, so the
    // order must hold across the border between batches. The second provider's events are x1 and
    // x0 because add counts from 0 again.
    std::vector<std::string> want;  // the first Data of each event
  } cases[] = {
      {kWinlogon, 5, {"x24", "x23", "x22", "x21", "x20"}},
      {kWinlogon, 13, {"x24", "x23", "x22", "x21", "x20", "x19", "x18", "x17", "x16", "x15", "x14", "x13", "x12"}},
      {kWinlogon, 0, {}},
      {"*[System[EventID=7001 and Provider[@Name='Service Control Manager']]]", 10, {"x1", "x0"}},
      {"*[System[Provider[@Name='Nobody']]]", 10, {}},
  };
  for (const auto& c : cases) {
    auto got = log_->QueryLimit("System", c.query, c.limit);
    ASSERT_TRUE(got) << c.query << ": " << got.error()->Text();
    std::vector<std::string> data;
    for (const auto& e : *got) {
      auto b = e->XML.find("<Data>"), end = e->XML.find("</Data>");
      // Six is the length of "<Data>", so the text between the tags is left.
      data.push_back(e->XML.substr(b + 6, end - b - 6));
    }
    EXPECT_EQ(data, c.want) << c.query << " limit " << c.limit;
    // Counted after every case, as a limit reached in the middle of a batch must not leave the
    // batch's remaining events open.
    EXPECT_EQ(api_->OpenHandles(), 0u) << c.query;
  }
  auto all = log_->Query("System", kWinlogon);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 25u);
  // The newest of the 25 events has i = 24 and so second 24; the seven fractional digits .1234567
  // are 123456700 nanoseconds.
  EXPECT_EQ(all->front()->Timestamp,
            std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + std::chrono::hours(7) + std::chrono::minutes(8) +
                std::chrono::seconds(24) + std::chrono::nanoseconds(123456700));
}

TEST_F(EventLogTest, OversizedEventsAreSkippedAndTheWaitEndsTheQuery) {
  add("Application", "P", 1, 1, "small");
  add("Application", "P", 1, 1, std::string(1000, 'L'));  // its XML passes 1023 characters
  add("Application", "P", 1, 1, "newest");
  auto got = log_->Query("Application", "*");
  ASSERT_TRUE(got);
  // The oversized event lies between the other two, so finding "small0" shows that the query went
  // on past it instead of stopping there.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NE((*got)[0]->XML.find("newest0"), std::string::npos);
  EXPECT_NE((*got)[1]->XML.find("small0"), std::string::npos);

  // A wait for the next batch that runs out ends the query without error.
  fault(R"({"op": "EvtNext", "object": "Application", "timeout": true})");
  got = log_->Query("Application", "*");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(api_->OpenHandles(), 0u);
}

// Each case must fail with its own message and still leave no handle open. An event whose time
// cannot be read fails the whole query, unlike an oversized one, which is merely left out.
TEST_F(EventLogTest, QueryFailures) {
  ASSERT_TRUE(winsim::AppendEvent(*m_, "Broken", {"P", 1, 4, std::nullopt, {"no time"}, 0}));
  ASSERT_TRUE(winsim::AppendEvent(*m_, "BadTime", {"P", 1, 4, "yesterday", {"bad time"}, 0}));
  struct Case {
    std::string path, query, text;
  } cases[] = {
      {"Broken", "*", "failed to parse timestamp"},
      {"BadTime", "*", "failed to parse timestamp"},
      {"System", "Event/System[EventID=1]", "failed to query event log"},
      {"System", "*[System[TimeCreated[timediff(@SystemTime) <= 86400000]]]", "failed to query event log"},
      {std::string("Sys\0tem", 7), "*", "failed to convert log name to UTF16"},
      {"System", "*\xff", "failed to convert query to UTF16"},
  };
  for (const auto& c : cases) {
    auto got = log_->Query(c.path, c.query);
    ASSERT_FALSE(got) << c.query;
    // rfind from position 0 tests for a prefix, so the cause may follow the expected text.
    EXPECT_EQ(got.error()->Text().rfind(c.text, 0), 0u) << got.error()->Text();
    EXPECT_EQ(api_->OpenHandles(), 0u) << c.query;
  }
  auto invalid = log_->Query("System", "Event/System");
  // The error carries the path and the query as fields, which tells a reader of the log which
  // query failed.
  auto fields = errs::Nearest(invalid.error())->Fields();
  EXPECT_EQ(fields.at("path").Text(), "System");
  EXPECT_EQ(fields.at("query").Text(), "Event/System");
}

// Separates two failures: well-formed XML without a time at System>TimeCreated@SystemTime, and
// text that is not well-formed XML, such as an unclosed System element or an empty string.
TEST(EventTime, ParsesTheRenderedXML) {
  struct Case {
    std::string xml;
    std::string err;  // empty: parses
  } cases[] = {
      {"<Event><System><TimeCreated SystemTime=\"2024-05-06T07:08:09Z\"/></System></Event>", ""},
      {"<?xml version='1.0'?><Event><System><TimeCreated SystemTime='2024-05-06T09:08:09.5+02:00'></TimeCreated>"
       "</System></Event>",
       ""},
      {"<Event><System><TimeCreated/></System></Event>", "failed to parse timestamp"},
      {"<Event><TimeCreated SystemTime='2024-05-06T07:08:09Z'/></Event>", "failed to parse timestamp"},
      {"<Event><System><TimeCreated SystemTime='2024-05-06T07:08:09Z'/></Event>", "failed to parse event details XML"},
      {"", "failed to parse event details XML"},
  };
  for (const auto& c : cases) {
    auto t = EventTime(c.xml);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.xml;
      // 1714979289 is 2024-05-06T07:08:09 UTC. The second case gives 09:08:09.5 at +02:00, which
      // is the same second once the offset is taken off and floor has dropped the half.
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count(), 1714979289) << c.xml;
    } else {
      ASSERT_FALSE(t) << c.xml;
      EXPECT_EQ(t.error()->Text().rfind(c.err, 0), 0u) << t.error()->Text();
    }
  }
}

// Adds a log that is captured in memory, since Info returns nothing and its failures show up only
// there.
class InfoTest : public EventLogTest {
 protected:
  void SetUp() override {
    EventLogTest::SetUp();
    out_ = std::make_shared<common::slog::StringWriter>();
  }
  // Each call gives a Writer that has not yet decided about the registration, on the same machine,
  // and so stands for a new process. The debug level is needed because failed writes are logged at
  // DEBUG. The writer logs to the out_ of this moment, so a test that wants a fresh log must
  // replace out_ first.
  Writer writer() {
    return Writer(api_, common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug})));
  }
  // Relies on the JSON handler writing one record per line.
  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::shared_ptr<common::slog::StringWriter> out_;
};

// The IDs and texts are spelled out again instead of being taken from the constants, so a change
// to a constant fails here. The cases with an empty argument have no "%s" in their message.
TEST_F(InfoTest, TheSystemsEventsReachTheApplicationLog) {
  const std::string set = "{1B2C3D4E-0000-0000-0000-10000000000A}";
  struct Case {
    EventText event;
    std::string arg;
    std::uint32_t id;
    std::string message;
  };
  const Case cases[] = {
      {EventSnapshotSetStarting, "", 56276, "Kelvo Agent starting VSS snapshot set"},
      {EventSnapshotSetCreated, set, 56277, "Kelvo Agent created VSS snapshot set with ID " + set},
      {EventSnapshotSetCommitFailed, "", 56278, "Kelvo Agent failed to commit VSS snapshot set and aborting backup"},
      {EventWritersBackupComplete, set, 56279,
       "Kelvo Agent informing VSS writers that the backup process has completed, snapshot set ID: " + set},
      {EventBackupStarting, "b_abcdefghij01", 56280, "Kelvo Agent starting backup with ID: b_abcdefghij01"},
      {EventBackupFailed, "b_abcdefghij01", 56281, "Kelvo Agent backup failed with ID: b_abcdefghij01"},
      {EventBackupEnding, "b_abcdefghij01", 56282, "Kelvo Agent ending backup with ID: b_abcdefghij01"},
  };
  Writer w = writer();
  for (const auto& c : cases) w.Info(c.event.id, c.event.With(c.arg));
  auto events = winsim::ReadEvents(*m_, "Application");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), std::size(cases));
  // Events are compared by index, so they must also be stored in the order they were written.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ((*events)[i].provider, "KelvoAgent");
    EXPECT_EQ((*events)[i].id, cases[i].id);
    EXPECT_EQ((*events)[i].strings, std::vector<std::string>{cases[i].message});
  }
}

TEST_F(InfoTest, FirstWriteRegistersTheSourceAndLaterProcessesWriteDirectly) {
  const std::string key = "HKLM\\" + std::string(eventSourceKey);
  // The writer is a temporary and is gone after this statement, so the second one below has to
  // find the registration in the registry.
  writer().Info(EventBackupStarting.id, EventBackupStarting.With("b1"));
  winsim::Registry reg(m_);
  EXPECT_EQ(*reg.GetInteger(key, "CustomSource"), 1u);
  // Seven is error (1), warning (2) and information (4) together.
  EXPECT_EQ(*reg.GetInteger(key, "TypesSupported"), 7u);
  auto file = reg.Query(key, "EventMessageFile");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, winsim::RegType::ExpandSz);
  EXPECT_EQ(file->text, "%SystemRoot%\\System32\\EventCreate.exe");

  // A later process: the key exists, so it only writes.
  writer().Info(EventBackupEnding.id, EventBackupEnding.With("b1"));
  auto events = winsim::ReadEvents(*m_, "Application");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].provider, "KelvoAgent");
  EXPECT_EQ((*events)[1].id, 56282u);
  EXPECT_EQ((*events)[1].level, 4u);
  EXPECT_EQ((*events)[1].strings, std::vector<std::string>{"Kelvo Agent ending backup with ID: b1"});
  // A failed write would have added a record with another message, so this also shows that both
  // writes went through.
  for (const auto& r : records()) EXPECT_EQ(r["msg"], "Event log message");

  // The query of the written log reads them back.
  auto got = log_->Query("Application", "*[System[Provider[@Name='KelvoAgent'] and EventID=56280]]");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
}

// The fault is lifted between the two writes, and the second must fail all the same, because the
// writer keeps the outcome of its first attempt, even a failed one.
TEST_F(InfoTest, AFailedRegistrationIsDecidedOnceAndOnlyLogged) {
  fault(R"({"op": "RegCreateKey", "error": "ERROR_ACCESS_DENIED"})");
  Writer w = writer();
  w.Info(EventSnapshotSetStarting.id, EventSnapshotSetStarting.With());
  ASSERT_TRUE(m_->Faults().Clear(""));
  w.Info(EventSnapshotSetStarting.id, EventSnapshotSetStarting.With());  // still fails: decided once
  auto events = winsim::ReadEvents(*m_, "Application");
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  // Each Info leaves two records, first the failure and then the message itself, so the failures
  // are at 0 and 2 and the messages at 1 and 3.
  for (int i : {0, 2}) {
    EXPECT_EQ(recs[i]["msg"], "Could not log informational message to event log");
    EXPECT_EQ(recs[i]["level"], "DEBUG");
    EXPECT_NE(recs[i]["error"].get<std::string>().find("Access is denied."), std::string::npos);
    EXPECT_EQ(recs[i + 1]["msg"], "Event log message");
    EXPECT_EQ(recs[i + 1]["message"], "Kelvo Agent starting VSS snapshot set");
  }
}

// Breaks one call at a time after the source is registered; each case uses a new writer, as an old
// one would already have decided about the registration.
TEST_F(InfoTest, WriteFailuresAfterRegistration) {
  struct Case {
    std::string fault, text;
  } cases[] = {
      {R"({"op": "RegOpenKey", "error": 5})", "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KelvoAgent"
                                              " registry key already exists"},
      {R"({"op": "RegisterEventSource", "error": 5})", "Access is denied."},
      {R"({"op": "ReportEvent", "error": 1502})", "winapi error #1502"},
  };
  // The key exists already: a process that cannot open it takes it for
  // missing, logs why and then finds it when creating it.
  writer().Info(1, "setup");
  for (const auto& c : cases) {
    ASSERT_TRUE(m_->Faults().Clear(""));
    fault(c.fault);
    // Replaced before writer() is called, so the records hold this case only.
    out_ = std::make_shared<common::slog::StringWriter>();
    writer().Info(2, "m");
    auto recs = records();
    ASSERT_GE(recs.size(), 2u) << c.fault;
    // Counted from the end because the case that cannot open the key logs an extra record first;
    // the failure is always followed by the message.
    auto failed = recs[recs.size() - 2];
    EXPECT_EQ(failed["msg"], "Could not log informational message to event log") << c.fault;
    EXPECT_NE(failed["error"].get<std::string>().find(c.text), std::string::npos) << failed.dump();
    EXPECT_EQ(recs.back()["msg"], "Event log message");
  }
  // Covers the source handles as well: the one opened before the failing ReportEvent must have
  // been released.
  EXPECT_EQ(api_->OpenHandles(), 0u);
}

}  // namespace
}  // namespace kelvo::agent::util::eventlog
