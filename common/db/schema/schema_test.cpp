/*
 * Runs the migration manager against real SQLite files in a temporary directory and checks what it
 * recorded, which steps ran and what it logged. The fixture supplies four steps that note their
 * names when called, and helpers that read tables back as text. Tests lay down a starting state
 * with plain SQL, call run, and compare; several run twice to show that a second open does no work
 * or picks up after a failure.
 */
#include "common/db/schema/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/slog/handler.h"

namespace kelvo::dbtest {
namespace {

using namespace common::db;
using namespace common::db::schema;
namespace schema = common::db::schema;
namespace errs = common::errs;
namespace slog = common::slog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The table initial_marker has no use besides showing whether this text was executed. The text
// brings its own BEGIN and COMMIT, since setupNew passes it to Exec without opening a transaction.
constexpr const char* kInitial =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS item (id TEXT PRIMARY KEY, widgets INTEGER, gadgets INTEGER);"
    "CREATE TABLE IF NOT EXISTS initial_marker (x);"
    "COMMIT;";

// Each test gets its own directory, database and log. The default log handler is process-wide, so
// the old one is kept and put back at the end.
class SchemaTest : public ::testing::Test {
 protected:
  // The handler is replaced before a Manager exists, because a Manager derives its logger from the
  // default one when it is constructed.
  SchemaTest()
      : logs_(std::make_shared<slog::StringWriter>()),
        prevHandler_(slog::SetDefaultHandler(slog::NewJSONHandler(logs_, {slog::LevelTrace}))) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // string literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-schema-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    h_ = Handle::Open((dir_ / "s.db").string());
  }
  ~SchemaTest() override {
    slog::SetDefaultHandler(prevHandler_);
    (void)h_.Close();
    // The handle is closed first, so that its idle connections no longer hold the files being
    // removed.
    std::filesystem::remove_all(dir_);
  }

  // Four steps that note when they run; the third fails while failThird.
  Migrations migrations() {
    auto step = [this](std::string name, std::string sql) {
      return Step{name, [this, name, sql](Tx& tx) -> errs::Status {
                    // The name is noted before the SQL runs, so a step that fails still appears in
                    // ran_.
                    ran_.push_back(name);
                    if (auto r = tx.Exec(sql); !r) return std::unexpected(r.error());
                    // The failure comes after the UPDATE has succeeded, so a test can tell whether
                    // that change was rolled back.
                    if (name == "addWidgets" && failThird_) return std::unexpected(errs::New("widgets broke"));
                    return {};
                  }};
    };
    return MigrationsFrom({
        step("migrate2", "INSERT INTO item (id) VALUES ('two')"),
        step("migrate3", "INSERT INTO item (id) VALUES ('three')"),
        step("addWidgets", "UPDATE item SET widgets = 1"),
        step("addGadgets", "UPDATE item SET gadgets = 1"),
    });
  }
  errs::Status run() { return schema::Setup(h_, migrations(), kInitial); }

  std::vector<std::string> column(const std::string& query) {
    std::vector<std::string> out;
    auto rows = h_.Query(query);
    EXPECT_TRUE(rows) << rows.error()->Text();
    while (rows && rows->Next()) {
      // An optional target accepts NULL, which a plain string target refuses with an error.
      std::optional<std::string> v;
      EXPECT_TRUE(rows->Scan(&v));
      out.push_back(v.value_or("NULL"));
    }
    return out;
  }
  // Ordering by rowid gives the order of insertion, so these comparisons also check the order in
  // which steps were recorded.
  std::vector<std::string> recorded() { return column("SELECT schema_migration_id FROM schema_migration ORDER BY rowid"); }
  bool hasTable(const std::string& name) {
    return !column("SELECT name FROM sqlite_master WHERE name = '" + name + "'").empty();
  }
  // This searches everything logged since the fixture was built, so a message from an earlier run
  // in the same test matches too.
  bool logged(const std::string& msg) { return logs_->String().find("\"msg\":\"" + msg + "\"") != std::string::npos; }
  void exec(const std::string& sql) { ASSERT_TRUE(h_.Exec(sql)) << sql; }

  std::shared_ptr<slog::StringWriter> logs_;
  slog::HandlerPtr prevHandler_;
  std::filesystem::path dir_;
  // Open only stores the name and options, so this placeholder costs no connection before the
  // constructor body replaces it.
  Handle h_ = Handle::Open("");
  std::vector<std::string> ran_;
  bool failThird_ = false;
};

const std::vector<std::string> kAll = {"migrate2", "migrate3", "addWidgets", "addGadgets"};

TEST_F(SchemaTest, NewDatabaseRecordsEveryStepWithoutRunningAny) {
  ASSERT_TRUE(run());
  EXPECT_TRUE(hasTable("initial_marker"));
  EXPECT_THAT(recorded(), ElementsAreArray(kAll));
  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_TRUE(logged("Unable to read schema migrations or current version, setting up new database"));
  EXPECT_TRUE(logged("Setting up new database"));

  // Joining the ID with its timestamp makes a row that was deleted and written again visible, not
  // just a changed list of names.
  auto before = column("SELECT schema_migration_id || created FROM schema_migration ORDER BY rowid");
  ASSERT_TRUE(run());
  EXPECT_TRUE(logged("No migrations to apply"));
  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_EQ(column("SELECT schema_migration_id || created FROM schema_migration ORDER BY rowid"), before);
}

TEST_F(SchemaTest, WhatTheFileHoldsDecidesThePath) {
  struct Case {
    const char* name;
    const char* fixture;
    bool initialRuns;
    std::vector<std::string> recorded;
    std::vector<std::string> ran;
  } cases[] = {
      {"empty migration table: every step runs",
       "CREATE TABLE schema_migration (schema_migration_id TEXT PRIMARY KEY NOT NULL, created TIMESTAMP NOT NULL);"
       "CREATE TABLE item (id TEXT PRIMARY KEY, widgets INTEGER, gadgets INTEGER);",
       false, kAll, kAll},
      {"legacy version 0: new",
       "CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, version INTEGER);"
       "INSERT INTO schema_version VALUES (1, 0);",
       true, kAll, {}},
      {"legacy table without row 1: new",
       "CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, version INTEGER);"
       "INSERT INTO schema_version VALUES (2, 5);",
       true, kAll, {}},
      {"legacy version that is no number: new",
       "CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, version);"
       "INSERT INTO schema_version VALUES (1, 'seven');",
       true, kAll, {}},
      {"legacy version 3: its steps count as applied",
       "CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, version INTEGER);"
       "INSERT INTO schema_version VALUES (1, 3);"
       "CREATE TABLE item (id TEXT PRIMARY KEY, widgets INTEGER, gadgets INTEGER);",
       false, {"migrate1", "migrate2", "migrate3", "addWidgets", "addGadgets"}, {"addWidgets", "addGadgets"}},
  };
  // The cases share one file and their order matters: the checks after the loop read the tables
  // left by the last one, legacy version 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker table goes too, or its presence after an earlier case would look like a fresh run
    // of the initial schema.
    exec("DROP TABLE IF EXISTS schema_migration; DROP TABLE IF EXISTS schema_version;"
         "DROP TABLE IF EXISTS item; DROP TABLE IF EXISTS initial_marker;");
    exec(c.fixture);
    ran_.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(hasTable("initial_marker"), c.initialRuns);
    EXPECT_THAT(recorded(), ElementsAreArray(c.recorded));
    EXPECT_THAT(ran_, ElementsAreArray(c.ran));
  }
  // The legacy table is only read.
  EXPECT_THAT(column("SELECT version FROM schema_version"), ElementsAre("3"));
  // Five IDs are recorded at this point, migrate1 among them, but Status reports one entry for
  // each of the four listed steps.
  auto status = New(h_, migrations(), kInitial).Status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 4u) << "recorded IDs that no step carries are ignored";
  EXPECT_EQ((*status)[0].ID, "migrate2");
  EXPECT_TRUE((*status)[3].Applied);
}

// In both cases the table exists but lacks the expected column. SQLite's error then names a column
// and not a missing table, so Run must stop.
TEST_F(SchemaTest, OnlyAMissingTableMeansNotSetUp) {
  struct Case {
    const char* name;
    const char* fixture;
    std::string message;
  } cases[] = {
      {"migration table that cannot be read",
       "CREATE TABLE schema_migration (id TEXT);",
       "unable to query schema migrations: no such column: schema_migration_id"},
      {"legacy table that cannot be read",
       "CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO schema_version VALUES (1, 4);",
       "unable to read schema version: no such column: version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS schema_migration; DROP TABLE IF EXISTS schema_version;");
    exec(c.fixture);
    auto st = run();
    ASSERT_FALSE(st);
    // The prefix of the message tells which of the two reads refused, so a case cannot pass by
    // failing at the other one.
    EXPECT_EQ(errs::Nearest(st.error())->Message(), c.message);
    EXPECT_FALSE(hasTable("initial_marker")) << "never laid over an unreadable file";
  }
  EXPECT_FALSE(logged("Setting up new database"));
}

TEST_F(SchemaTest, FailedStepLeavesNoTraceAndRunsAgainNextTime) {
  exec("CREATE TABLE schema_migration (schema_migration_id TEXT PRIMARY KEY NOT NULL, created TIMESTAMP NOT NULL);"
       "CREATE TABLE item (id TEXT PRIMARY KEY, widgets INTEGER, gadgets INTEGER);");
  failThird_ = true;
  auto st = run();
  ASSERT_FALSE(st);
  auto e = errs::Nearest(st.error());
  EXPECT_EQ(e->Message(), "cannot run migration step: widgets broke");
  EXPECT_EQ(e->Fields().at("migration_id").Text(), "addWidgets");
  EXPECT_TRUE(logged("Unable to run migrations"));
  // The two steps before the failure were committed in their own transactions and stay recorded.
  EXPECT_THAT(recorded(), ElementsAre("migrate2", "migrate3"));
  EXPECT_THAT(column("SELECT count(*) FROM item WHERE widgets IS NOT NULL"), ElementsAre("0"))
      << "the step's change is rolled back with its record";
  // The fourth step is absent: the loop ends at the first failure and does not skip ahead.
  EXPECT_THAT(ran_, ElementsAre("migrate2", "migrate3", "addWidgets"));

  failThird_ = false;
  ran_.clear();
  ASSERT_TRUE(run());
  // The second run starts at the step that failed and leaves the two recorded ones alone.
  EXPECT_THAT(ran_, ElementsAre("addWidgets", "addGadgets"));
  EXPECT_THAT(recorded(), ElementsAreArray(kAll));
  EXPECT_TRUE(logged("Database migrations complete"));
}

TEST_F(SchemaTest, StepOnTheHandleRunsOutsideATransaction) {
  exec("CREATE TABLE schema_migration (schema_migration_id TEXT PRIMARY KEY NOT NULL, created TIMESTAMP NOT NULL)");
  Migration vacuum;
  vacuum.ID = "vacuumOnce";
  vacuum.dbFn = [](Handle& h) -> errs::Status {
    if (auto r = h.Exec("VACUUM"); !r) return std::unexpected(r.error());  // refused inside a transaction
    return {};
  };
  // Migrate is called directly because the migration table already exists. VACUUM fails inside a
  // transaction, so success shows that none was open.
  ASSERT_TRUE(New(h_, {vacuum}, kInitial).Migrate());
  EXPECT_THAT(recorded(), ElementsAre("vacuumOnce"));
}

// End 0 covers just the applied "a" and gives nothing; end 9 lies past the four entries and gives
// the same as 3.
TEST(OutstandingTest, NotAppliedUpToTheEnd) {
  std::vector<MigrationStatus> s = {{"a", true}, {"b", false}, {"c", true}, {"d", false}};
  struct Case {
    size_t end;
    std::vector<MigrationID> want;
  } cases[] = {{0, {}}, {1, {"b"}}, {3, {"b", "d"}}, {9, {"b", "d"}}};
  for (const auto& c : cases) EXPECT_EQ(OutstandingIDsThrough(s, c.end), c.want) << c.end;

  auto err = UnknownMigration("gone");
  // Wrapping adds the ID as a field but keeps the shared error recognisable to errs::Is.
  EXPECT_TRUE(errs::Is(err, ErrUnknownMigration()));
  EXPECT_EQ(errs::Nearest(err)->Fields().at("migration_id").Text(), "gone");
}

}  // namespace
}  // namespace kelvo::dbtest
