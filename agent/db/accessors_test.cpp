// The store's methods: missing rows, statement failures, value conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "agent/db/testing_test.h"
#include "agent/model/model.h"

namespace kelvo::agent::db {
namespace {

using namespace testing_;
using common::backup::QuiescenceScript;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Runs the store's methods on a database file in a temporary folder and checks both what they
// answer and what the tables then hold. Each test gets its own folder, event bus and store. It
// calls the methods through d(), and uses raw() to go round them: to drop tables, plant values
// that the methods would not write, or read columns as stored. The tests for missing rows and
// failing statements are tables of named calls, each brought to one common shape before it is
// compared; the others write, read back and write again, so the order of their steps matters.
class StoreTest : public ::testing::Test {
 protected:
  // The bus is made first because the store takes it when it opens. If opening fails, ASSERT_TRUE
  // ends SetUp and gtest skips the test body, so d() never dereferences a null store_; TearDown
  // still runs, and finds bus_ set.
  void SetUp() override {
    bus_ = common::event::NewBus();
    auto s = DB::New(dir_.File("agent.db"), bus_);
    ASSERT_TRUE(s) << s.error()->Text();
    store_ = std::move(*s);
  }
  // This can be the second Shutdown of the same bus, as DeviceAndItsChangeEvent already calls it
  // in its body; the fixture therefore needs a repeated Shutdown to succeed too.
  void TearDown() override { ASSERT_TRUE(bus_->Shutdown(common::sync::Context::Background())); }
  DB& d() { return *store_; }
  // The store's own handle, so a row changed or a table dropped here is what the next call through
  // d() meets.
  sqldb::Handle& raw() { return DBTestAccess::Handle(*store_); }

  // Members are destroyed in reverse order: the store goes first, then this reference to the bus,
  // and last the folder that holds the database file. Keep dir_ above store_.
  TempDir dir_;
  std::shared_ptr<common::event::Bus> bus_;
  std::unique_ptr<DB> store_;
};

// What a method answered about a missing row.
struct Outcome {
  // Null when the method succeeded. Read emptyValue only in that case, since the overload for
  // Status sets it even beside an error.
  errs::Err err;
  bool emptyValue = false;
};

// These overloads decide which value of a type counts as nothing found. For an exact type match
// the plain functions win over the templates below.
bool isEmpty(const std::string& s) { return s.empty(); }
bool isEmpty(bool b) { return !b; }
bool isEmpty(std::uint64_t v) { return v == 0; }
template <typename T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
// Catches the types without an overload of their own. A plain type added to the store's answers,
// such as int, would land here and count as a found record even when it is 0, so it needs its own
// overload above.
template <typename T>
bool isEmpty(const T& v) {
  // Identifiers are told apart at compile time, so Empty() is only required of types derived from
  // id::BasicID and a record struct without it still compiles.
  if constexpr (std::is_base_of_v<id::BasicID, T>) {
    return v.Empty();
  } else {
    return false;  // records: a value means a row was found
  }
}

// An error is handed on as the same object, not as text, so that the test can compare it with the
// no-row condition itself.
template <typename T>
Outcome outcome(const errs::Result<T>& r) {
  if (!r) return {r.error(), false};
  return {nullptr, isEmpty(*r)};
}
// A Status has no value to look at, so success alone counts as empty. That is why deleting a row
// that does not exist is listed as Empty in the table of cases.
Outcome outcome(const errs::Status& st) { return {st ? nullptr : st.error(), true}; }

// All cases run in turn on one newly opened store, so a case must not leave behind a row that a
// later one looks up. A new case goes into the table with the answer its callers rely on, since
// methods that look alike differ: VolumeGUIDByID reports a missing row, while BootIDByGUID
// succeeds with an empty value.
TEST_F(StoreTest, EveryMethodAnswersAMissingRowAsItsOwnWay) {
  // NoRow is an error equal to sqldb::ErrNoRows(), Empty is success with an empty value, and Error
  // is a failure with exactly the given message. GenerationID is an Error although its text ends
  // in the no-row message, because the method puts its own words in front and the result no longer
  // equals the bare condition.
  enum Kind { NoRow, Empty, Error };
  const id::VolumeID vol("v_aaaaaaaaaaaa");
  struct Case {
    const char* name;
    std::function<Outcome()> call;
    Kind want;
    std::string message = {};  // for Error
  } cases[] = {
      {"AgentID", [&] { return outcome(d().AgentID()); }, Empty},
      {"Device", [&] { return outcome(d().Device()); }, NoRow},
      {"GenerationID", [&] { return outcome(d().GenerationID()); }, Error,
       "failed to get generation id from database: sql: no rows in result set"},
      {"SkipEmptyDisks", [&] { return outcome(d().SkipEmptyDisks()); }, Empty},
      {"SkipNonVolumePartitions", [&] { return outcome(d().SkipNonVolumePartitions()); }, Empty},
      {"ShortCode", [&] { return outcome(d().ShortCode()); }, Empty},
      {"UpdateChannel", [&] { return outcome(d().UpdateChannel()); }, Empty},
      {"OSFeatureVersion", [&] { return outcome(d().OSFeatureVersion()); }, Empty},
      {"LastLogEventTimeGenerated", [&] { return outcome(d().LastLogEventTimeGenerated()); }, Empty},
      {"DiskSerialByID", [&] { return outcome(d().DiskSerialByID(id::DiskID("disk_x"))); }, NoRow},
      {"DiskIDBySerial", [&] { return outcome(d().DiskIDBySerial("S")); }, NoRow},
      {"DeleteDiskByDiskID", [&] { return outcome(d().DeleteDiskByDiskID(id::DiskID("disk_x"))); }, Empty},
      {"DeleteDiskByDiskSerial", [&] { return outcome(d().DeleteDiskByDiskSerial("S")); }, Empty},
      {"PhysicalDiskAndStartByteAndSerialByID",
       [&] { return outcome(d().PhysicalDiskAndStartByteAndSerialByID(id::PartitionID("part_x"))); }, NoRow},
      {"PartitionIDByDiskSerialAndStartByte",
       [&] { return outcome(d().PartitionIDByDiskSerialAndStartByte("S", 1024)); }, NoRow},
      {"DeletePartitionByPartitionID",
       [&] { return outcome(d().DeletePartitionByPartitionID(id::PartitionID("part_x"))); }, Empty},
      {"DeletePartitionByDiskSerialAndStartByte",
       [&] { return outcome(d().DeletePartitionByDiskSerialAndStartByte("S", 1)); }, Empty},
      {"VolumeFieldsByID", [&] { return outcome(d().VolumeFieldsByID(vol)); }, NoRow},
      {"VolumeGUIDByID", [&] { return outcome(d().VolumeGUIDByID(vol)); }, NoRow},
      {"VolumeIDByGUID", [&] { return outcome(d().VolumeIDByGUID("g")); }, NoRow},
      {"DeleteVolumeByVolumeID", [&] { return outcome(d().DeleteVolumeByVolumeID(vol)); }, Empty},
      {"DeleteVolumeByVolumeGUID", [&] { return outcome(d().DeleteVolumeByVolumeGUID("g")); }, Empty},
      {"TrackingInfoByGUID", [&] { return outcome(d().TrackingInfoByGUID("g")); }, NoRow},
      {"UpdateTrackingInfoByGUID", [&] { return outcome(d().UpdateTrackingInfoByGUID("{T}", 1, "b", "g")); }, Error,
       "unexpected number of rows updated"},
      {"ClearAllTrackingIDs", [&] { return outcome(d().ClearAllTrackingIDs()); }, Empty},
      {"BootIDByGUID", [&] { return outcome(d().BootIDByGUID("g")); }, Empty},
      {"FinalizingTrackingIDByGUID", [&] { return outcome(d().FinalizingTrackingIDByGUID("g")); }, Empty},
      {"SetFinalizingTrackingIDByGUID", [&] { return outcome(d().SetFinalizingTrackingIDByGUID("{T}", "g")); },
       Error, "unexpected number of rows updated"},
      {"LastPrefixHashByVolumeID", [&] { return outcome(d().LastPrefixHashByVolumeID(vol)); }, Empty},
      {"UpdateLastPrefixHashByVolumeID", [&] { return outcome(d().UpdateLastPrefixHashByVolumeID(vol, 7)); }, Error,
       "unexpected number of rows updated"},
      {"ExtentIDByVolumeIDAndOrder", [&] { return outcome(d().ExtentIDByVolumeIDAndOrder(vol, 0)); }, NoRow},
      {"ExtentsByVolumeID", [&] { return outcome(d().ExtentsByVolumeID(vol)); }, Empty},
      {"DeleteExtentByID", [&] { return outcome(d().DeleteExtentByID(id::ExtentID("ext_x"))); }, Empty},
      {"DeleteExtentsByVolumeID", [&] { return outcome(d().DeleteExtentsByVolumeID(vol)); }, Empty},
      {"QuiescenceScripts", [&] { return outcome(d().QuiescenceScripts()); }, Empty},
      {"OrderedQuiescenceScripts", [&] { return outcome(d().OrderedQuiescenceScripts()); }, Empty},
      {"QuiescenceScriptExistsByPath", [&] { return outcome(d().QuiescenceScriptExistsByPath("p")); }, Empty},
      {"ShadowCopyIDs", [&] { return outcome(d().ShadowCopyIDs()); }, Empty},
      {"DeleteShadowCopyByShadowCopyID", [&] { return outcome(d().DeleteShadowCopyByShadowCopyID("{S}")); }, Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.call();
    switch (c.want) {
      case NoRow:
        // ASSERT_TRUE leaves the whole test when there is no error, so the lines after it can
        // dereference o.err. The cases further down the table are then not run.
        ASSERT_TRUE(o.err);
        EXPECT_EQ(o.err, sqldb::ErrNoRows()) << "the no-row condition itself, unwrapped: " << o.err->Text();
        break;
      case Empty:
        // gtest evaluates the streamed text only when the expectation fails, so o.err->Text() is
        // not reached with a null err.
        EXPECT_FALSE(o.err) << o.err->Text();
        EXPECT_TRUE(o.emptyValue);
        break;
      case Error:
        ASSERT_TRUE(o.err);
        EXPECT_EQ(Message(o.err), c.message);
        break;
    }
  }
  // The table compares only the message, so the counts are checked here: the update should have
  // changed 1 row and changed 0, as no volume has the GUID "g". Both numbers are carried as text
  // fields of the error.
  auto st = d().UpdateTrackingInfoByGUID("{T}", 1, "b", "g");
  ASSERT_FALSE(st);
  auto e = errs::Nearest(st.error());
  EXPECT_EQ(Field(e, "expected"), "1");
  EXPECT_EQ(Field(e, "affected"), "0");
}

// Two shapes of failure are pinned down. Most methods answer with a "db query error" that carries
// the SQL and the driver's text as fields; the single-row queries at the end of the table keep the
// driver's error as the cause of their own message.
TEST_F(StoreTest, StatementFailuresCarryTheStatementAndTheDriversError) {
  // The tables are dropped after SetUp has opened the store, so opening succeeds and each
  // statement below fails on a missing table.
  for (const char* table : {"config", "disk", "partition", "volume", "volume_extent", "quiescence_script", "shadow_copy"}) {
    MustExec(raw(), std::string("DROP TABLE ") + table);
  }
  const id::VolumeID vol("v_aaaaaaaaaaaa");
  struct Case {
    const char* name;
    // StatusOf leaves out the value of a getter's result, so getters and setters fit into one
    // table.
    std::function<errs::Status()> call;
    // The message shows whether a method adds its own words. ShortCode and SkipEmptyDisks run the
    // same SELECT, but the first hands on "db query error" as it is, and the second puts "failed
    // to get skip empty disks setting from database: " before it.
    std::string message;  // of the outermost error
    std::string query;    // of the "db query error"; empty: the driver's error is the cause
    std::string driver;
  } cases[] = {
      {"SetShortCode", [&] { return d().SetShortCode("X"); }, "db query error",
       "INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)", "no such table: config"},
      {"ShortCode", [&] { return StatusOf(d().ShortCode()); }, "db query error",
       "SELECT value FROM config where key = ?", "no such table: config"},
      {"SkipEmptyDisks", [&] { return StatusOf(d().SkipEmptyDisks()); },
       "failed to get skip empty disks setting from database: db query error",
       "SELECT value FROM config where key = ?", "no such table: config"},
      {"AddDisk", [&] { return d().AddDisk(id::DiskID("disk_x"), "S", "P"); }, "db query error",
       "INSERT OR REPLACE INTO disk (disk_id, serial, pretty_name) VALUES (?, ?, ?)", "no such table: disk"},
      {"PartitionIDByDiskSerialAndStartByte", [&] { return StatusOf(d().PartitionIDByDiskSerialAndStartByte("S", 1)); },
       "db query error", "SELECT partition_id FROM partition where disk_serial = ? and start_byte = ?",
       "no such table: partition"},
      {"TrackingInfoByGUID", [&] { return StatusOf(d().TrackingInfoByGUID("g")); }, "db query error",
       "SELECT tracking_id, volume_size_bytes FROM volume WHERE volume_guid = ?", "no such table: volume"},
      {"UpdateTrackingInfoByGUID", [&] { return d().UpdateTrackingInfoByGUID("{T}", 1, "b", "g"); },
       "unable to update volume tracking id: db query error",
       "UPDATE volume SET tracking_id = ?, volume_size_bytes = ?, boot_id = ? WHERE volume_guid = ?",
       "no such table: volume"},
      {"ClearAllTrackingIDs", [&] { return d().ClearAllTrackingIDs(); }, "db query error",
       "UPDATE volume SET tracking_id = NULL", "no such table: volume"},
      {"ExtentsByVolumeID", [&] { return StatusOf(d().ExtentsByVolumeID(vol)); }, "db query error",
       "SELECT extent_id, partition_id, disk_id, backing_kind, volume_offset_bytes, backing_offset_bytes, "
       "extent_size_bytes, extent_order FROM volume_extent WHERE volume_id = ? ORDER BY extent_order",
       "no such table: volume_extent"},
      {"CreateOrRetrieveVolumeID", [&] { return StatusOf(d().CreateOrRetrieveVolumeID("g", "C:\\", 1, id::NewVolumeID)); },
       "db query error", "SELECT volume_id FROM volume WHERE volume_guid = ?", "no such table: volume"},
      {"QuiescenceScripts", [&] { return StatusOf(d().QuiescenceScripts()); },
       "error selecting quiescence scripts: db query error",
       "SELECT quiescence_script_id, script_path FROM quiescence_script", "no such table: quiescence_script"},
      {"AddQuiescenceScript", [&] { return d().AddQuiescenceScript({id::QuiescenceScriptID("qs_x"), "p"}); },
       "failed to insert quiescence script path: db query error",
       "INSERT OR IGNORE INTO quiescence_script (quiescence_script_id, script_path) VALUES (?, ?)",
       "no such table: quiescence_script"},
      {"PruneQuiescenceScripts", [&] { return d().PruneQuiescenceScripts(std::nullopt); },
       "failed to prune quiescence scripts: db query error",
       "DELETE FROM quiescence_script WHERE script_path NOT IN (SELECT value FROM json_each(?))",
       "no such table: quiescence_script"},
      {"AddShadowCopyID", [&] { return d().AddShadowCopyID("{S}"); },
       "failed to add shadow copy ID to database: db query error",
       "INSERT OR REPLACE INTO shadow_copy (shadow_copy_id) VALUES (?)", "no such table: shadow_copy"},
      {"ShadowCopyIDs", [&] { return StatusOf(d().ShadowCopyIDs()); }, "failed to query shadow copy IDs: db query error",
       "SELECT shadow_copy_id FROM shadow_copy", "no such table: shadow_copy"},
      // Single-row queries: the driver's error is the cause of the method's own message.
      {"BootIDByGUID", [&] { return StatusOf(d().BootIDByGUID("g")); }, "unable to read boot id: no such table: volume",
       "", "no such table: volume"},
      {"LastPrefixHashByVolumeID", [&] { return StatusOf(d().LastPrefixHashByVolumeID(vol)); },
       "unable to read last prefix hash: no such table: volume", "", "no such table: volume"},
      {"QuiescenceScriptExistsByPath", [&] { return StatusOf(d().QuiescenceScriptExistsByPath("p")); },
       "failed to query quiescence script by path: no such table: quiescence_script", "",
       "no such table: quiescence_script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(Message(st.error()), c.message);
    if (c.query.empty()) {
      EXPECT_FALSE(QueryError(st.error()));
      // errs::As looks for the error by type, so callers of these methods can still reach the
      // SQLite error behind the message.
      auto cause = errs::As<sqldb::SQLiteError>(st.error());
      ASSERT_TRUE(cause);
      EXPECT_EQ(cause->Text(), c.driver);
    } else {
      auto q = QueryError(st.error());
      ASSERT_TRUE(q) << st.error()->Text();
      // The SQL is compared character by character, so a change to a statement in the store, even
      // of its spacing or letter case, needs the same change in the table above.
      EXPECT_EQ(Field(q, "query"), c.query);
      EXPECT_EQ(Field(q, "error"), c.driver);
      EXPECT_FALSE(errs::As<sqldb::SQLiteError>(st.error())) << "the driver's error is a field, not a cause";
    }
  }
  // Beyond the message, the outermost error names the argument of the failed call. The two methods
  // checked here stand for the two shapes: one with a query error inside, one with the driver's
  // error as its cause.
  auto add = d().AddShadowCopyID("{S}");
  ASSERT_FALSE(add);
  EXPECT_EQ(Field(errs::Nearest(add.error()), "shadow_copy_id"), "{S}");
  auto boot = d().BootIDByGUID("g");
  ASSERT_FALSE(boot);
  EXPECT_EQ(Field(errs::Nearest(boot.error()), "volume_guid"), "g");
}

TEST_F(StoreTest, ConfigurationValues) {
  // Flags are true only for the exact text "true".
  for (auto [stored, want] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"True", false}, {"1", false}, {"false", false}, {"", false}}) {
    // The INSERT below is a plain one, unlike the store's INSERT OR REPLACE, so the rows of the
    // previous pass have to go before the same two keys are written again.
    MustExec(raw(), "DELETE FROM config");
    ASSERT_TRUE(raw().Exec("INSERT INTO config VALUES ('skip_empty_disks', ?), ('skip_non_volume_partitions', ?)",
                           {stored, stored}));
    EXPECT_EQ(d().SkipEmptyDisks(), want) << stored;
    EXPECT_EQ(d().SkipNonVolumePartitions(), want) << stored;
  }
  ASSERT_TRUE(d().SetSkipEmptyDisks(true));
  EXPECT_THAT(Column(raw(), "SELECT value FROM config WHERE key = 'skip_empty_disks'"), ElementsAre("true"));

  ASSERT_TRUE(d().SetAgentID(id::AgentID("a_0123456789ab")));
  EXPECT_EQ(d().AgentID(), id::AgentID("a_0123456789ab"));
  // The setter accepts a malformed ID without complaint and the check comes on reading, so a bad
  // value in the table shows up as an error of AgentID(), not of SetAgentID().
  ASSERT_TRUE(d().SetAgentID(id::AgentID("a_NOTVALID0000")));
  auto agent = d().AgentID();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error()->Text(), "invalid agent ID: a_NOTVALID0000");
  EXPECT_TRUE(errs::Is(agent.error(), id::ErrInvalidAgentID));

  ASSERT_TRUE(d().SetGenerationID(id::GenerationID("gen_0123456789ab")));
  EXPECT_EQ(d().GenerationID(), id::GenerationID("gen_0123456789ab"));

  struct Text {
    std::function<errs::Status(const std::string&)> set;
    std::function<errs::Result<std::string>()> get;
  } texts[] = {
      {[&](const std::string& v) { return d().SetShortCode(v); }, [&] { return d().ShortCode(); }},
      {[&](const std::string& v) { return d().SetUpdateChannel(v); }, [&] { return d().UpdateChannel(); }},
      {[&](const std::string& v) { return d().SetOSFeatureVersion(v); }, [&] { return d().OSFeatureVersion(); }},
      {[&](const std::string& v) { return d().SetLastLogEventTimeGenerated(v); },
       [&] { return d().LastLogEventTimeGenerated(); }},
  };
  // Each setting is written twice before it is read, to show that the second value replaces the
  // first rather than being ignored or added beside it.
  for (auto& t : texts) {
    ASSERT_TRUE(t.set("first"));
    ASSERT_TRUE(t.set("20261214101500.000000-000"));
    EXPECT_EQ(t.get(), "20261214101500.000000-000");
  }
}

// The event goes out when the stored device ID changes, and the first ID ever stored counts as a
// change. Three calls to SetDevice with d1, d1 and d2 therefore give two events.
TEST_F(StoreTest, DeviceAndItsChangeEvent) {
  std::mutex mu;
  std::vector<std::string> events;
  bus_->Observe(model::BoxDeviceIDChangedEvent{}, [&](const common::event::EventPtr& e) -> errs::Status {
    // The lock lets the handler run on whatever thread the bus delivers from.
    std::lock_guard lock(mu);
    events.push_back(e->Fields().at("device_id").Text());
    return {};
  });
  const id::DeviceID d1("d_0123456789ab"), d2("d_ba9876543210");

  ASSERT_TRUE(d().SetDevice(d1, {"10.0.0.1:443", "box.local:443"}));
  auto dev = d().Device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ID, d1);
  EXPECT_THAT(dev->Addresses, ElementsAre("10.0.0.1:443", "box.local:443"));

  ASSERT_TRUE(d().SetDevice(d1, {}));  // same device, new addresses: no event
  dev = d().Device();
  ASSERT_TRUE(dev);
  // Setting an empty address list reads back as a list of one element, not as an empty one, so the
  // size of the list does not tell a caller that there are no addresses.
  EXPECT_THAT(dev->Addresses, ElementsAre(""));

  ASSERT_TRUE(d().SetDevice(d2, {"10.0.0.2:443"}));
  // The bus is shut down before events is looked at. The test reads the vector without the lock
  // and has no other wait, so it counts on the deliveries being over by then. Their order is left
  // open by the unordered matcher.
  ASSERT_TRUE(bus_->Shutdown(common::sync::Context::Background()));
  EXPECT_THAT(events, UnorderedElementsAreArray({d1.Text(), d2.Text()}));

  // The bad ID is planted with SQL to show that Device() checks the stored text on reading,
  // whichever way it got there.
  ASSERT_TRUE(raw().Exec("UPDATE config SET value = 'bogus' WHERE key = 'device_id'"));
  auto bad = d().Device();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Text(), "invalid device ID: bogus");
}

TEST_F(StoreTest, VolumeTrackingState) {
  const id::VolumeID vol("v_0123456789ab");
  const std::string guid = "0f6a8a3c-0000-0000-0000-100000000000";
  // The row has to exist before the three updates: UpdateTrackingInfoByGUID, for one, fails when
  // it changes no row. That call also overwrites the size, which is why 2000 and not 1000 is
  // expected below.
  ASSERT_TRUE(d().AddVolume(vol, guid, "C:\\", 1000));
  ASSERT_TRUE(d().UpdateTrackingInfoByGUID("{T1}", 2000, "boot-1", guid));
  ASSERT_TRUE(d().SetFinalizingTrackingIDByGUID("{T2}", guid));
  ASSERT_TRUE(d().UpdateLastPrefixHashByVolumeID(vol, 42));

  auto info = d().TrackingInfoByGUID(guid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TrackingID, "{T1}");
  EXPECT_EQ(info->SizeBytes, 2000u);
  EXPECT_EQ(d().BootIDByGUID(guid), "boot-1");
  EXPECT_EQ(d().FinalizingTrackingIDByGUID(guid), "{T2}");
  EXPECT_EQ(d().VolumeGUIDByID(vol), guid);
  EXPECT_EQ(d().VolumeIDByGUID(guid), vol);

  // Clearing touches only tracking_id, and writes NULL.
  ASSERT_TRUE(d().ClearAllTrackingIDs());
  // Checked by SQL because TrackingInfoByGUID gives an empty text for NULL, as the next lines
  // show, and so would not reveal which of the two was stored.
  EXPECT_THAT(Column(raw(), "SELECT tracking_id IS NULL FROM volume"), ElementsAre("1"));
  info = d().TrackingInfoByGUID(guid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TrackingID, "");
  EXPECT_EQ(info->SizeBytes, 2000u);
  EXPECT_EQ(d().BootIDByGUID(guid), "boot-1");
  EXPECT_EQ(d().FinalizingTrackingIDByGUID(guid), "{T2}");

  // An empty finalizing ID is NULL; empty tracking and boot IDs stay ''.
  ASSERT_TRUE(d().SetFinalizingTrackingIDByGUID("", guid));
  ASSERT_TRUE(d().UpdateTrackingInfoByGUID("", 3000, "", guid));
  // In SQLite || joins texts and is not a logical or. Each comparison gives 1 or 0, so "111" means
  // that all three hold, and "101" would mean that tracking_id is not ''. A NULL in one of the
  // last two columns would make the whole result NULL and fail the match as well.
  EXPECT_THAT(Column(raw(), "SELECT (finalizing_tracking_id IS NULL) || (tracking_id = '') || (boot_id = '') FROM volume"),
            ElementsAre("111"));
  EXPECT_EQ(d().FinalizingTrackingIDByGUID(guid), "");

  // Re-adding a volume ID replaces the whole row.
  ASSERT_TRUE(d().AddVolume(vol, guid, "D:\\", 5));
  // Adding a volume again loses its tracking state: the tracking ID, prefix hash and finalizing ID
  // go back to NULL and the boot ID to ''. To keep that state, a caller must not use AddVolume
  // merely to change a name or size.
  EXPECT_THAT(Column(raw(), "SELECT (tracking_id IS NULL) || (last_prefix_hash IS NULL) || "
                          "(finalizing_tracking_id IS NULL) || (boot_id = '') FROM volume"),
            ElementsAre("1111"));
  auto fields = d().VolumeFieldsByID(vol);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->PrettyName, "D:\\");
  EXPECT_EQ(fields->SizeBytes, 5u);
}

TEST_F(StoreTest, LastPrefixHashTexts) {
  const id::VolumeID vol("v_0123456789ab");
  ASSERT_TRUE(d().AddVolume(vol, "g", "C:\\", 1));
  ASSERT_TRUE(d().UpdateLastPrefixHashByVolumeID(vol, UINT64_MAX));
  // The hash is kept as decimal text. UINT64_MAX is 18446744073709551615, while SQLite's integers
  // are signed and end at 9223372036854775807, so the upper half of the range would not fit into
  // an integer column.
  EXPECT_THAT(Column(raw(), "SELECT last_prefix_hash FROM volume"), ElementsAre("18446744073709551615"));
  EXPECT_EQ(d().LastPrefixHashByVolumeID(vol), UINT64_MAX);

  struct Case {
    std::optional<std::string> stored;
    // NULL and an empty text read as 0, which is also the answer for a missing row, so 0 does not
    // prove that a hash was stored. Other texts must be a whole number in range: "12ab" fails
    // instead of giving 12, and 18446744073709551616, one above UINT64_MAX, fails instead of
    // wrapping to 0.
    std::optional<std::uint64_t> want;  // none: a parse error
  } cases[] = {
      {std::nullopt, 0}, {"", 0}, {"17", 17}, {"12ab", std::nullopt}, {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(raw().Exec("UPDATE volume SET last_prefix_hash = ?", {c.stored}));
    auto got = d().LastPrefixHashByVolumeID(vol);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.stored.value_or("NULL");
    } else {
      EXPECT_FALSE(got) << c.stored.value_or("NULL");
    }
  }
}

TEST_F(StoreTest, DisksPartitionsAndExtents) {
  ASSERT_TRUE(d().AddDisk(id::DiskID("disk_0123456789ab"), "SER-1", "\\\\.\\PhysicalDrive0"));
  EXPECT_EQ(d().DiskIDBySerial("SER-1"), id::DiskID("disk_0123456789ab"));
  EXPECT_EQ(d().DiskSerialByID(id::DiskID("disk_0123456789ab")), "SER-1");

  // The same start byte on disks of different serials is two partitions.
  ASSERT_TRUE(d().AddPartition(id::PartitionID("part_aaaaaaaaaaaa"), 0, 1048576, "SER-1"));
  // No disk row was added for SER-2. A partition is recorded with the serial alone, so the disk
  // need not be known first.
  ASSERT_TRUE(d().AddPartition(id::PartitionID("part_bbbbbbbbbbbb"), 1, 1048576, "SER-2"));
  EXPECT_EQ(d().PartitionIDByDiskSerialAndStartByte("SER-2", 1048576), id::PartitionID("part_bbbbbbbbbbbb"));
  auto loc = d().PhysicalDiskAndStartByteAndSerialByID(id::PartitionID("part_aaaaaaaaaaaa"));
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->PhysicalDisk, 0);
  EXPECT_EQ(loc->StartByte, 1048576);
  EXPECT_EQ(loc->DiskSerial, "SER-1");
  ASSERT_TRUE(d().DeletePartitionByDiskSerialAndStartByte("SER-1", 1048576));
  // Only the partition at SER-1 was deleted, and the lookup now answers with the bare no-row
  // condition, which a caller can compare directly.
  EXPECT_EQ(d().PartitionIDByDiskSerialAndStartByte("SER-1", 1048576).error(), sqldb::ErrNoRows());

  // Extents come back in order whatever the order they were added in; an
  // empty partition ID is stored as ''.
  const id::VolumeID vol("v_0123456789ab");
  // The records are added with orders 2, 0 and 1, so reading them back by order gives extents[1],
  // extents[2], extents[0]. Their volume offsets 0, 4096 and 8192 follow one another in steps of
  // the extent size, 4096. The backing offset of -1 must come back unchanged, so that field has to
  // stay signed.
  std::vector<ExtentRecord> extents = {
      {id::ExtentID("ext_aaaaaaaaaaa2"), id::PartitionID(""), id::DiskID("disk_0123456789ab"), "disk", 8192, 0, 4096, 2},
      {id::ExtentID("ext_aaaaaaaaaaa0"), id::PartitionID("part_aaaaaaaaaaaa"), id::DiskID("disk_0123456789ab"),
       "partition", 0, 1048576, 4096, 0},
      {id::ExtentID("ext_aaaaaaaaaaa1"), id::PartitionID("part_bbbbbbbbbbbb"), id::DiskID("disk_x"), "partition", 4096,
       -1, 4096, 1},
  };
  for (const auto& e : extents) ASSERT_TRUE(d().AddExtent(vol, e));
  auto got = d().ExtentsByVolumeID(vol);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(extents[1], extents[2], extents[0]));
  EXPECT_THAT(Column(raw(), "SELECT count(*) FROM volume_extent WHERE partition_id = ''"), ElementsAre("1"));
  // The order is a key within the volume, not a position in the list above: order 1 belongs to the
  // record that was added last.
  EXPECT_EQ(d().ExtentIDByVolumeIDAndOrder(vol, 1), id::ExtentID("ext_aaaaaaaaaaa1"));
  ASSERT_TRUE(d().DeleteExtentsByVolumeID(vol));
  EXPECT_TRUE(d().ExtentsByVolumeID(vol)->empty());
}

TEST_F(StoreTest, CreateOrRetrieveRecordsOnceAndReturnsTheStoredText) {
  // Counts how often the store asks for a new ID. It must stay at 1 after two calls, as the second
  // one finds the row and has no need to draw.
  int drawn = 0;
  auto next = [&] {
    ++drawn;
    return id::NewPartitionID();
  };
  auto first = d().CreateOrRetrievePartitionID("SER-1", 4096, 3, next);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Added);
  // The row is found by serial and start byte alone. The disk number 7 plays no part in the search
  // and is not stored either, so the location read below still says 3.
  auto again = d().CreateOrRetrievePartitionID("SER-1", 4096, 7, next);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Added);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(drawn, 1);
  auto loc = d().PhysicalDiskAndStartByteAndSerialByID(first->ID);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->PhysicalDisk, 3) << "an existing row is never rewritten";

  // A stored text that is no valid identifier comes back as it is stored.
  ASSERT_TRUE(d().AddVolume(id::VolumeID("v_UPPER0000000"), "g", "C:\\", 1));
  auto vol = d().CreateOrRetrieveVolumeID("g", "C:\\", 1, [] { return id::NewVolumeID(); });
  ASSERT_TRUE(vol);
  EXPECT_FALSE(vol->Added);
  // Unlike AgentID(), this method reports no error for a malformed stored ID. A caller that needs
  // a well-formed one has to ask Valid() itself.
  EXPECT_EQ(vol->ID.Text(), "v_UPPER0000000");
  EXPECT_FALSE(vol->ID.Valid());

  ExtentRecord e{id::ExtentID(), id::PartitionID("part_x"), id::DiskID("disk_x"), "partition", 0, 512, 4096, 4};
  // The record goes in without an ID; the method draws one and returns it. Once that ID is put
  // into e, the stored row must equal e in all its fields.
  auto ext = d().CreateOrRetrieveExtentID(id::VolumeID("v_0123456789ab"), e, id::NewExtentID);
  ASSERT_TRUE(ext);
  e.ExtentID = ext->ID;
  EXPECT_THAT(*d().ExtentsByVolumeID(id::VolumeID("v_0123456789ab")), ElementsAre(e));
}

TEST_F(StoreTest, PruningQuiescenceScripts) {
  // Scripts 1 and 4 share a path under different IDs, and script 3 differs from them only in the
  // case of one letter. This shows that pruning goes by path, takes or leaves all rows with that
  // path, and does not fold case.
  const std::vector<QuiescenceScript> scripts = {
      {id::QuiescenceScriptID("qs_000000000001"), "C:\\s\\a.ps1"},
      {id::QuiescenceScriptID("qs_000000000002"), "C:\\s\\b.ps1"},
      {id::QuiescenceScriptID("qs_000000000003"), "C:\\s\\A.ps1"},
      {id::QuiescenceScriptID("qs_000000000004"), "C:\\s\\a.ps1"},
  };
  struct Case {
    const char* name;
    // No list and an empty list are opposites: without a list all scripts stay, while an empty
    // list names nothing to keep and removes them all. Code that passes a list on must not turn
    // one into the other.
    std::optional<std::vector<std::string>> keep;
    std::vector<std::string> left;  // IDs
  } cases[] = {
      {"absent list", std::nullopt, {"qs_000000000001", "qs_000000000002", "qs_000000000003", "qs_000000000004"}},
      {"empty list", std::vector<std::string>{}, {}},
      {"one path, compared by bytes", std::vector<std::string>{"C:\\s\\a.ps1"}, {"qs_000000000001", "qs_000000000004"}},
      {"paths not listed go", std::vector<std::string>{"C:\\s\\B.ps1", "C:\\s\\A.ps1", "C:\\other"}, {"qs_000000000003"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(raw(), "DELETE FROM quiescence_script");
    for (const auto& s : scripts) ASSERT_TRUE(d().AddQuiescenceScript(s));
    ASSERT_TRUE(d().PruneQuiescenceScripts(c.keep));
    // The rows are read in ID order, so the IDs in c.left have to be written in that order too.
    EXPECT_THAT(Column(raw(), "SELECT quiescence_script_id FROM quiescence_script ORDER BY 1"),
                ElementsAreArray(c.left));
  }

  // A path that cannot be written as JSON refuses the prune rather than
  // removing the scripts it could not name.
  MustExec(raw(), "DELETE FROM quiescence_script");
  for (const auto& s : scripts) ASSERT_TRUE(d().AddQuiescenceScript(s));
  // The byte 0xff never occurs in valid UTF-8, so this path cannot become a JSON string. The count
  // of 4 at the end shows that the refusal came before anything was deleted.
  auto st = d().PruneQuiescenceScripts(std::vector<std::string>{"C:\\s\\\xff.ps1"});
  ASSERT_FALSE(st);
  EXPECT_THAT(Message(st.error()), ::testing::StartsWith("error JSON marshalling arguments"));
  EXPECT_THAT(Column(raw(), "SELECT count(*) FROM quiescence_script"), ElementsAre("4"));
}

TEST_F(StoreTest, QuiescenceScriptsAndShadowCopies) {
  ASSERT_TRUE(d().AddQuiescenceScript({id::QuiescenceScriptID("qs_000000000001"), "c:\\z.ps1"}));
  // The statement is INSERT OR IGNORE, so a repeated ID succeeds without storing the new path;
  // success does not mean that a row was written. The script added last repeats a path under a new
  // ID and does get its own row, so four calls leave three rows.
  ASSERT_TRUE(d().AddQuiescenceScript({id::QuiescenceScriptID("qs_000000000001"), "c:\\other.ps1"}));
  ASSERT_TRUE(d().AddQuiescenceScript({id::QuiescenceScriptID("qs_000000000002"), "C:\\z.ps1"}));
  ASSERT_TRUE(d().AddQuiescenceScript({id::QuiescenceScriptID("qs_000000000003"), "C:\\z.ps1"}));

  auto all = d().QuiescenceScripts();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_THAT(*all, ::testing::Contains(QuiescenceScript{id::QuiescenceScriptID("qs_000000000001"), "c:\\z.ps1"}))
      << "an existing ID keeps its first path";
  auto ordered = d().OrderedQuiescenceScripts();
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 3u);
  // Paths sort by byte value, where "C" is 67 and "c" is 99. The two rows with "C:\\z.ps1"
  // therefore come before "c:\\z.ps1", although its ID is the lowest.
  EXPECT_EQ((*ordered)[0].ScriptPath, "C:\\z.ps1");
  EXPECT_EQ((*ordered)[2].ScriptPath, "c:\\z.ps1") << "upper case sorts first";
  EXPECT_EQ(d().QuiescenceScriptExistsByPath("C:\\z.ps1"), true);

  ASSERT_TRUE(d().AddShadowCopyID("{11111111-2222-3333-4444-555555555555}"));
  // Adding the same shadow copy again succeeds and leaves one row, so three calls give two IDs
  // below and a caller may repeat an add.
  ASSERT_TRUE(d().AddShadowCopyID("{11111111-2222-3333-4444-555555555555}"));
  ASSERT_TRUE(d().AddShadowCopyID("{AAAAAAAA-2222-3333-4444-555555555555}"));
  auto ids = d().ShadowCopyIDs();
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, UnorderedElementsAreArray(
                        {"{11111111-2222-3333-4444-555555555555}", "{AAAAAAAA-2222-3333-4444-555555555555}"}));
  ASSERT_TRUE(d().DeleteShadowCopyByShadowCopyID("{11111111-2222-3333-4444-555555555555}"));
  EXPECT_THAT(*d().ShadowCopyIDs(), ElementsAre("{AAAAAAAA-2222-3333-4444-555555555555}"));
}

}  // namespace
}  // namespace kelvo::agent::db
