// Opening the store: new, current and legacy files, the start-up settings,
// and a second process on the same file.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "agent/db/testing_test.h"

namespace kelvo::agent::db {
namespace {

using namespace testing_;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The step names in their order of application: stored in every database.
const std::vector<std::string> kSteps = {
    "migrate2",          "migrate3",           "migrate4",           "migrate5",
    "migrate6",          "addLastPrefixHash",  "addExtents",         "recreateExtents",
    "addQuiescenceTable", "initializeGenerationID", "addFinalizingTrackingID", "addBootID",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kTables = {"config", "volume",        "disk",           "partition",
                                          "volume_extent", "shadow_copy", "quiescence_script"};

std::vector<std::string> columns(sqldb::Querier& q, const std::string& table) {
  auto cols = Column(q, "SELECT name FROM pragma_table_info(?)", {table});
  std::sort(cols.begin(), cols.end());
  return cols;
}

// Runs SQL text on a file outside the store (fixtures, checks).
void rawExec(const std::string& file, const std::string& sql) {
  auto h = sqldb::Handle::Open(file);
  MustExec(h, sql);
  ASSERT_TRUE(h.Close());
}

errs::Result<std::unique_ptr<DB>> open(const std::string& file, std::chrono::milliseconds busy = std::chrono::seconds(15)) {
  return DB::New(file, common::event::NewBus(), {.busyTimeout = std::min<std::chrono::milliseconds>(busy, std::chrono::seconds(5)), .startupBusyTimeout = busy});
}

// A helper process with its standard input and output piped to us.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KELVO_DB_TEST_HELPER));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KELVO_DB_TEST_HELPER, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = ::fdopen(in[1], "w");
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() { (void)Wait(); }

  std::string ReadLine() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void WriteLine(const std::string& s) {
    std::fputs((s + "\n").c_str(), in_);
    std::fflush(in_);
  }
  // Ends its input, collects the rest of its output and its exit code.
  int Wait() {
    if (pid_ <= 0) return exit_;
    if (in_) std::fclose(in_), in_ = nullptr;
    for (std::string line; !(line = ReadLine()).empty();) rest_.push_back(line);
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::vector<std::string> rest_;
  int exit_ = -1;
};

TEST(OpenTest, NewDatabaseRecordsEveryStepAndHoldsTheStartupSettings) {
  TempDir dir;
  LogCapture logs;
  auto store = open(dir.File("agent.db"));
  ASSERT_TRUE(store) << store.error()->Text();
  auto& h = DBTestAccess::Handle(**store);

  EXPECT_THAT(Column(h, "SELECT schema_migration_id FROM schema_migration ORDER BY rowid"), ElementsAreArray(kSteps));
  EXPECT_TRUE(logs.Has("Setting up new database"));
  EXPECT_FALSE(logs.Has("Running database migration step")) << "a new database runs no step";
  // The connection that ran the start-up batch is the one the pool hands out.
  EXPECT_THAT(Column(h, "PRAGMA foreign_keys"), ElementsAreArray({"1"}));
  EXPECT_THAT(Column(h, "PRAGMA synchronous"), ElementsAreArray({"1"}));
  EXPECT_THAT(Column(h, "PRAGMA temp_store"), ElementsAreArray({"2"}));
  EXPECT_THAT(Column(h, "PRAGMA busy_timeout"), ElementsAreArray({"15000"}));
  EXPECT_THAT(Column(h, "PRAGMA journal_mode"), ElementsAreArray({"wal"}));
  for (const auto& table : kTables) EXPECT_FALSE(columns(h, table).empty()) << table;

  // A connection opened while another is busy gets the same settings.
  auto held = h.Query("SELECT 1");
  ASSERT_TRUE(held);
  EXPECT_THAT(Column(h, "PRAGMA busy_timeout"), ElementsAreArray({"15000"}));
  EXPECT_THAT(Column(h, "PRAGMA synchronous"), ElementsAreArray({"1"}));
  (void)held->Close();

  // The journal mode belongs to the file: a connection of another handle sees it.
  auto other = sqldb::Handle::Open(dir.File("agent.db"));
  EXPECT_THAT(Column(other, "PRAGMA journal_mode"), ElementsAreArray({"wal"}));
  ASSERT_TRUE(other.Close());
}

TEST(OpenTest, SecondOpenAppliesNothing) {
  TempDir dir;
  std::string file = dir.File("agent.db");
  std::vector<std::string> before;
  {
    auto store = open(file);
    ASSERT_TRUE(store) << store.error()->Text();
    ASSERT_TRUE((*store)->SetShortCode("ABC123"));
    before = Column(DBTestAccess::Handle(**store),
                    "SELECT schema_migration_id || ' ' || created FROM schema_migration ORDER BY rowid");
    ASSERT_TRUE((*store)->Close());
  }
  LogCapture logs;
  auto store = open(file);
  ASSERT_TRUE(store) << store.error()->Text();
  auto& h = DBTestAccess::Handle(**store);
  EXPECT_TRUE(logs.Has("No migrations to apply"));
  EXPECT_FALSE(logs.Has("Setting up new database"));
  EXPECT_EQ(Column(h, "SELECT schema_migration_id || ' ' || created FROM schema_migration ORDER BY rowid"), before);
  EXPECT_EQ((*store)->ShortCode(), "ABC123");
  EXPECT_THAT(Column(h, "PRAGMA busy_timeout"), ElementsAreArray({"15000"}));
}

// The first numbered schema, and the one after its fifth change.
constexpr const char* kLegacyV1 = R"sql(
CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE volume (volume_id TEXT PRIMARY KEY, volume_guid TEXT NOT NULL, pretty_name TEXT);
CREATE TABLE disk (disk_id TEXT PRIMARY KEY, raw_device TEXT, pretty_name TEXT);
CREATE TABLE partition (partition_id TEXT PRIMARY KEY, physical_disk INTEGER NOT NULL, start_byte INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1, 1);
INSERT INTO disk VALUES ('disk_aaaaaaaaaaaa', '\\.\PhysicalDrive0', 'Disk 0');
INSERT INTO volume VALUES ('v_aaaaaaaaaaaa', 'guid-c', 'C:\');
INSERT INTO config VALUES ('agent_id', 'a_aaaaaaaaaaaa');
)sql";

constexpr const char* kLegacyV6 = R"sql(
CREATE TABLE schema_version (schema_id INTEGER PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE volume (volume_id TEXT PRIMARY KEY, volume_guid TEXT NOT NULL, pretty_name TEXT, tracking_id TEXT,
                     volume_size_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE disk (disk_id TEXT PRIMARY KEY, pretty_name TEXT, serial TEXT NOT NULL);
CREATE TABLE partition (partition_id TEXT PRIMARY KEY, physical_disk INTEGER NOT NULL, start_byte INTEGER NOT NULL,
                        disk_serial TEXT DEFAULT '');
CREATE TABLE shadow_copy (shadow_copy_id TEXT NOT NULL PRIMARY KEY);
INSERT INTO schema_version VALUES (1, 6);
INSERT INTO disk VALUES ('disk_aaaaaaaaaaaa', 'Disk 0', 'SER-1');
INSERT INTO volume VALUES ('v_aaaaaaaaaaaa', 'guid-c', 'C:\', '{TRACK}', 4096);
)sql";

TEST(OpenTest, LegacyDatabasesMigrateToTheFinalSchema) {
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<std::string> recorded;  // schema_migration in order
    std::vector<std::string> disks;     // disk IDs left
    std::string volumeSize;
  } cases[] = {
      {"version 1", kLegacyV1, concat({"migrate1"}, kSteps), {}, "0"},
      {"version 6", kLegacyV6,
       concat({"migrate1", "migrate2", "migrate3", "migrate4", "migrate5", "migrate6"},
              std::vector<std::string>(kSteps.begin() + 5, kSteps.end())),
       {"disk_aaaaaaaaaaaa"}, "4096"},
  };
  TempDir dir;
  auto fresh = open(dir.File("fresh.db"));
  ASSERT_TRUE(fresh);
  auto& freshH = DBTestAccess::Handle(**fresh);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.File(std::string(c.name) + ".db");
    rawExec(file, c.fixture);
    auto store = open(file);
    ASSERT_TRUE(store) << store.error()->Text();
    auto& h = DBTestAccess::Handle(**store);

    EXPECT_THAT(Column(h, "SELECT schema_migration_id FROM schema_migration ORDER BY rowid"),
                ElementsAreArray(c.recorded));
    for (const auto& table : kTables) EXPECT_EQ(columns(h, table), columns(freshH, table)) << table;
    EXPECT_EQ(Column(h, "SELECT disk_id FROM disk"), c.disks);
    EXPECT_EQ((*store)->GenerationID(), id::GenerationID("origin"));
    EXPECT_THAT(Column(h, "SELECT version FROM schema_version"), ElementsAreArray({c.fixture == kLegacyV1 ? "1" : "6"}));
    // The rows kept work with the accessors of a new database.
    auto fields = (*store)->VolumeFieldsByID(id::VolumeID("v_aaaaaaaaaaaa"));
    ASSERT_TRUE(fields) << fields.error()->Text();
    EXPECT_EQ(std::to_string(fields->SizeBytes), c.volumeSize);
    EXPECT_EQ((*store)->BootIDByGUID("guid-c"), "");
    ASSERT_TRUE((*store)->AddExtent(id::VolumeID("v_aaaaaaaaaaaa"),
                                    {id::ExtentID("ext_aaaaaaaaaaaa"), id::PartitionID(""), id::DiskID("disk_x"),
                                     "disk", 0, 1024, 4096, 0}));
  }
}

TEST(OpenTest, MissingDirectoryFailsAtThePing) {
  TempDir dir;
  std::string file = dir.File("missing/agent.db");
  auto store = open(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(Message(store.error()), "unable to open database file: " + file + ": unable to open database file");
}

TEST(OpenTest, FileLockedByAnotherProcessIsAnErrorNeverANewDatabase) {
  TempDir dir;
  std::string file = dir.File("agent.db");
  rawExec(file, "CREATE TABLE config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL)");
  Child locker({"lock", file});
  ASSERT_EQ(locker.ReadLine(), "locked");

  LogCapture logs;
  auto store = open(file, std::chrono::milliseconds(50));
  ASSERT_FALSE(store);
  EXPECT_THAT(Message(store.error()), StartsWith("unable to query schema migrations"));
  auto sqlErr = errs::As<sqldb::SQLiteError>(store.error());
  ASSERT_TRUE(sqlErr);
  EXPECT_EQ(sqlErr->Primary(), SQLITE_BUSY);
  EXPECT_FALSE(logs.Has("Setting up new database"));
  EXPECT_FALSE(logs.Has("Unable to read schema migrations or current version, setting up new database"));
  EXPECT_EQ(locker.Wait(), 0);

  auto h = sqldb::Handle::Open(file);
  EXPECT_TRUE(Column(h, "SELECT name FROM sqlite_master WHERE name = 'schema_migration'").empty());
  ASSERT_TRUE(h.Close());
  // Once the lock is gone the same file opens.
  EXPECT_TRUE(open(file));
}

// The page at which the table's tree starts, in a store no connection holds.
std::int64_t rootPage(const std::string& file, const std::string& table) {
  auto h = sqldb::Handle::Open(file);
  std::int64_t page = 0;
  EXPECT_TRUE(h.QueryRow("SELECT rootpage FROM sqlite_master WHERE name = ?", {table}).Scan(&page));
  EXPECT_TRUE(h.Close());
  return page;
}

// bytes with the (4 KiB, numbered from 1) page garbled, the header whole.
std::string withPageDamaged(std::string bytes, std::int64_t page) {
  const size_t at = static_cast<size_t>(page - 1) * 4096;
  for (size_t i = 0; i < 4096 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(0xa5 ^ (i * 7));
  return bytes;
}

// While it lives, SQLite's default file layer answers every read of a file
// whose name ends in "ioerr.db" as a failing disk would (SQLITE_IOERR_READ).
class FailingReads {
 public:
  FailingReads() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "kelvo-failing-reads";
    vfs_.pNext = nullptr;
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FailingReads() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }

 private:
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    const int rc = base_->xOpen(base_, name, file, flags, outFlags);
    if (rc == SQLITE_OK && file->pMethods && name && std::string_view(name).ends_with("ioerr.db")) {
      // The default layer's files ignore their method table: the copy
      // differs in its reads alone.
      static sqlite3_io_methods failing = [&] {
        sqlite3_io_methods m = *file->pMethods;
        m.xRead = [](sqlite3_file*, void*, int, sqlite3_int64) { return SQLITE_IOERR_READ; };
        return m;
      }();
      file->pMethods = &failing;
    }
    return rc;
  }
  static inline sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

// What a start sets aside and replaces by a new store: a file SQLite reports
// as no database or as malformed, also where the damage lies past the pages
// the opening itself reads. A file it cannot reach (a folder at the name, a
// missing folder, a disk that fails its reads) or one another process locks
// says nothing of what the store holds; an empty file is a new store.
TEST(OpenTest, OnlyAFileThatHoldsNoStoreIsUnreadable) {
  TempDir dir;
  const std::string good = dir.File("good.db");
  // Pages of something else first: the store's own tables lie in the
  // second half.
  rawExec(good,
          "CREATE TABLE filler (v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
          "INSERT INTO filler SELECT randomblob(3000) FROM n");
  {
    auto made = open(good);
    ASSERT_TRUE(made) << made.error()->Text();
    ASSERT_TRUE((*made)->Close());
  }
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 65536u);
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.File(name), std::ios::binary) << content;
    return dir.File(name);
  };
  // The store's own tables, whose pages no step of the opening reads.
  const std::int64_t configPage = rootPage(good, "config"), volumePage = rootPage(good, "volume");
  ASSERT_GT(configPage, 1);
  ASSERT_GT(volumePage, 1);
  std::string noise(bytes.size(), '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::filesystem::create_directory(dir.File("folder.db"));
  Child locker({"lock", good});
  ASSERT_EQ(locker.ReadLine(), "locked");
  FailingReads failing;
  struct Case {
    const char* name;
    std::string file;
    bool opens, unreadable;
  };
  const Case cases[] = {
      {"cut in half", write("cut.db", bytes.substr(0, bytes.size() / 2)), false, true},
      {"random bytes", write("noise.db", noise), false, true},
      {"the config table's page damaged", write("config.db", withPageDamaged(bytes, configPage)), false, true},
      {"the volume table's page damaged", write("volume.db", withPageDamaged(bytes, volumePage)), false, true},
      {"a disk that fails its reads", write("ioerr.db", bytes), false, false},
      {"empty", write("empty.db", ""), true, false},
      {"a folder at the name", dir.File("folder.db"), false, false},
      {"a missing folder", dir.File("missing/agent.db"), false, false},
      {"locked by another process", good, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open(c.file, std::chrono::milliseconds(50));
    EXPECT_EQ(bool(store), c.opens);
    if (!store) {
      EXPECT_EQ(sqldb::IsUnreadable(store.error()), c.unreadable) << store.error()->Text();
    }
  }
  EXPECT_EQ(locker.Wait(), 0);
}

// Damage that appears after the opening (a page written wrong while the
// agent runs) fails the work that meets it with SQLite's own words for it,
// and the next opening finds it wherever it lies.
TEST(OpenTest, DamageMetAfterTheOpeningFailsTheWorkAndTheNextOpening) {
  TempDir dir;
  const std::string file = dir.File("agent.db");
  auto store = open(file);
  ASSERT_TRUE(store) << store.error()->Text();
  DB& d = **store;
  ASSERT_TRUE(d.AddVolume(id::VolumeID("v_0123456789ab"), "{guid}", "C:\\", 1 << 20));
  // Every connection closed, the log folded into the file: what follows is
  // read from the file.
  DBTestAccess::Handle(d).CloseIdle();
  const std::int64_t page = rootPage(file, "volume");
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(file, std::ios::binary | std::ios::in) << withPageDamaged(bytes, page);

  auto found = d.VolumeIDByGUID("{guid}");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error()->Text(), HasSubstr("database disk image is malformed"));
  ASSERT_TRUE(d.Close());

  auto again = open(file);
  ASSERT_FALSE(again);
  EXPECT_TRUE(sqldb::IsUnreadable(again.error())) << again.error()->Text();
}

// The end of the opening's context ends it with the context's error: while
// it waits for another process's lock, and while it works through the
// store (its check, its VACUUM).
TEST(OpenTest, TheEndOfItsContextEndsTheOpening) {
  TempDir dir;
  const std::string file = dir.File("agent.db");
  {
    auto made = open(file);
    ASSERT_TRUE(made) << made.error()->Text();
    MustExec(DBTestAccess::Handle(**made),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO config (key, value) SELECT 'filler-' || i, hex(randomblob(512)) FROM n");
    ASSERT_TRUE((*made)->Close());
  }
  auto openWith = [&](const common::sync::Context& ctx) {
    return DB::New(file, common::event::NewBus(), {.ctx = ctx});
  };
  {
    SCOPED_TRACE("ended before it starts");
    auto [ctx, cancel] = common::sync::WithCancel(common::sync::Context::Background());
    cancel();
    auto st = openWith(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::Is(st.error(), common::sync::Canceled())) << st.error()->Text();
  }
  {
    SCOPED_TRACE("ended while another process holds the store");
    Child locker({"lock", file});
    ASSERT_EQ(locker.ReadLine(), "locked");
    auto [ctx, cancel] = common::sync::WithCancel(common::sync::Context::Background());
    std::thread stop([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    auto st = openWith(ctx);
    stop.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::Is(st.error(), common::sync::Canceled())) << st.error()->Text();
    EXPECT_EQ(locker.Wait(), 0);
  }
  // Nothing was lost.
  auto again = open(file);
  ASSERT_TRUE(again) << again.error()->Text();
  EXPECT_EQ((*again)->ShortCode(), "");
}

TEST(OpenTest, StoreThatCannotVacuumStillOpens) {
  // Two MiB of state, then a process that may not write past one MiB into
  // any file: VACUUM, which rewrites the whole database, cannot finish, as
  // on a disk with less free space than the file.
  TempDir dir;
  std::string file = dir.File("agent.db");
  std::string id;
  {
    auto store = open(file);
    ASSERT_TRUE(store);
    auto got = (*store)->CreateOrRetrieveDiskID("serial-0", "\\\\.\\PhysicalDrive0", common::id::NewDiskID);
    ASSERT_TRUE(got);
    id = got->ID.Text();
    MustExec(DBTestAccess::Handle(**store),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
             "INSERT INTO config (key, value) SELECT 'filler-' || i, hex(randomblob(4096)) FROM n");
    ASSERT_TRUE((*store)->Close());
  }
  Child cramped({"cramped", file, std::to_string(1 << 20)});
  std::vector<std::string> lines;
  for (std::string l; !(l = cramped.ReadLine()).empty();) lines.push_back(l);
  EXPECT_EQ(cramped.Wait(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "serial-0 " + id) << "the store opened and read its state";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("\"msg\":\"Failed to vacuum the database, going on without it\"") != std::string::npos;
  }));
  // Nothing was lost.
  auto again = open(file);
  ASSERT_TRUE(again);
  auto stored = (*again)->DiskIDBySerial("serial-0");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text(), id);
}

TEST(OpenTest, ReadsThatCannotFetchAreFailuresNotMissingRows) {
  TempDir dir;
  std::string file = dir.File("agent.db");
  auto store = open(file, std::chrono::milliseconds(50));
  ASSERT_TRUE(store) << store.error()->Text();
  DB& d = **store;
  DBTestAccess::Handle(d).CloseIdle();
  Child locker({"lock", file});
  ASSERT_EQ(locker.ReadLine(), "locked");

  struct Case {
    const char* name;
    std::function<errs::Status()> read;
  } cases[] = {
      {"ShortCode", [&] { return StatusOf(d.ShortCode()); }},
      {"AgentID", [&] { return StatusOf(d.AgentID()); }},
      {"SkipEmptyDisks", [&] { return StatusOf(d.SkipEmptyDisks()); }},
      {"BootIDByGUID", [&] { return StatusOf(d.BootIDByGUID("g")); }},
      {"FinalizingTrackingIDByGUID", [&] { return StatusOf(d.FinalizingTrackingIDByGUID("g")); }},
      {"LastPrefixHashByVolumeID", [&] { return StatusOf(d.LastPrefixHashByVolumeID(id::VolumeID("v_x"))); }},
      {"QuiescenceScriptExistsByPath", [&] { return StatusOf(d.QuiescenceScriptExistsByPath("p")); }},
      {"TrackingInfoByGUID", [&] { return StatusOf(d.TrackingInfoByGUID("g")); }},
      {"ExtentsByVolumeID", [&] { return StatusOf(d.ExtentsByVolumeID(id::VolumeID("v_x"))); }},
      {"ShadowCopyIDs", [&] { return StatusOf(d.ShadowCopyIDs()); }},
      {"CreateOrRetrieveDiskID", [&] { return StatusOf(d.CreateOrRetrieveDiskID("s", "p", id::NewDiskID)); }},
  };
  for (const auto& c : cases) {
    auto st = c.read();
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(errs::Is(st.error(), sqldb::ErrNoRows())) << c.name;
    // Statements of the store carry the driver's error as a field of "db
    // query error"; single-row queries carry it as their cause.
    auto cause = errs::As<sqldb::SQLiteError>(st.error());
    std::string driver = cause ? cause->Text() : Field(QueryError(st.error()), "error");
    EXPECT_EQ(driver, "database is locked") << c.name << ": " << st.error()->Text();
  }
  EXPECT_EQ(locker.Wait(), 0);
  EXPECT_EQ(d.ShortCode(), "");
}

TEST(IDTest, TwoProcessesGetOneIdentifierPerObject) {
  constexpr int kObjects = 100;
  TempDir dir;
  std::string file = dir.File("agent.db");
  ASSERT_TRUE(open(file));

  Child a({"ids", file, std::to_string(kObjects)});
  Child b({"ids", file, std::to_string(kObjects)});
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_EQ(b.ReadLine(), "ready");
  a.WriteLine("go");
  b.WriteLine("go");
  ASSERT_EQ(a.Wait(), 0);
  ASSERT_EQ(b.Wait(), 0);
  ASSERT_EQ(a.Rest().size(), size_t(kObjects));
  EXPECT_EQ(a.Rest(), b.Rest()) << "both processes name every object alike";

  auto store = open(file);
  ASSERT_TRUE(store);
  auto& h = DBTestAccess::Handle(**store);
  EXPECT_THAT(Column(h, "SELECT count(*) FROM disk"), ElementsAreArray({std::to_string(kObjects)}));
  EXPECT_THAT(Column(h, "SELECT count(DISTINCT serial) FROM disk"), ElementsAreArray({std::to_string(kObjects)}));
  for (const auto& line : a.Rest()) {
    auto space = line.find(' ');
    EXPECT_EQ((*store)->DiskIDBySerial(line.substr(0, space)), id::DiskID(line.substr(space + 1)));
  }
}

TEST(IDTest, ThreadsGetOneIdentifierPerObject) {
  constexpr int kObjects = 40, kThreads = 4;
  TempDir dir;
  auto store = open(dir.File("agent.db"));
  ASSERT_TRUE(store);
  DB& d = **store;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<int> added(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kObjects; ++i) {
        std::string guid = "guid-" + std::to_string(i);
        auto got = d.CreateOrRetrieveVolumeID(guid, "C:\\", 1 << 20, id::NewVolumeID);
        ASSERT_TRUE(got) << got.error()->Text();
        seen[t].push_back(got->ID.Text());
        added[t] += got->Added;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  int total = 0;
  for (int n : added) total += n;
  EXPECT_EQ(total, kObjects) << "each object recorded once";
  EXPECT_THAT(Column(DBTestAccess::Handle(d), "SELECT count(*) FROM volume"),
              ElementsAreArray({std::to_string(kObjects)}));
}

}  // namespace
}  // namespace kelvo::agent::db
