#include "agent/idmaker/idmaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "agent/db/testing_test.h"
#include "agent/idmaker/testing_test.h"

namespace kelvo::agent::idmaker {
namespace {

using db::DBTestAccess;
using db::testing_::Column;
using db::testing_::LogCapture;
using db::testing_::MustExec;
using db::testing_::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace id = common::id;

std::unique_ptr<db::DB> open(const std::string& file) {
  auto store = db::DB::New(file, nullptr);
  EXPECT_TRUE(store) << store.error()->Text();
  return store ? std::move(*store) : nullptr;
}

std::string count(db::DB& store, const std::string& table) {
  return Column(DBTestAccess::Handle(store), "SELECT count(*) FROM " + table).at(0);
}

// Every identifier of one enumeration, by object ("disk3", "part3.1",
// "vol<GUID>", "ext<GUID>.0"): the same keys the helper process prints.
std::map<std::string, std::string> enumerate(db::DB& store, const testing_::Inventory& inv) {
  std::map<std::string, std::string> ids;
  auto disks = DiskIDMaker(store, common::slog::Default()).CreateOrRetrieveDiskIDs(inv.Disks);
  EXPECT_TRUE(disks) << disks.error()->Text();
  if (!disks) return ids;
  for (const auto& d : *disks) {
    ids["disk" + std::to_string(d->PhysicalDiskNumber)] = d.DiskID.Text();
    for (const auto& p : d.Partitions) {
      ids["part" + std::to_string(p->PhysicalDiskNumber) + "." + std::to_string(p->PartitionNumber)] =
          p.PartitionID.Text();
    }
  }
  auto volumes = VolumeIDMaker(store).CreateOrRetrieveAllVolumeIDs(inv.Volumes);
  for (const auto& v : *volumes) {
    ids["vol" + v->GUID] = v.VolumeID.Text();
    auto extents = ExtentIDMaker(store).CreateOrRetrieveExtentIDs(v.VolumeID, testing_::MakeExtents());
    EXPECT_TRUE(extents) << extents.error()->Text();
    if (!extents) continue;
    for (const auto& e : *extents) ids["ext" + v->GUID + "." + std::to_string(e.ExtentIndex)] = e.ExtentID.Text();
  }
  return ids;
}

TEST(IDMakerTest, EnumerationsAgreeAndNoTwoObjectsShareAnIdentifier) {
  TempDir dir;
  auto store = open(dir.File("agent.db"));
  ASSERT_TRUE(store);
  LogCapture logs;

  auto first = enumerate(*store, testing_::MakeInventory());
  // 6 disks, 11 partitions, 2 volumes with a GUID, 2 extents each.
  ASSERT_EQ(first.size(), 6u + 11u + 2u + 4u);
  std::set<std::string> distinct;
  for (const auto& [object, text] : first) {
    EXPECT_TRUE(distinct.insert(text).second) << object << " shares " << text;
  }
  EXPECT_TRUE(logs.Has("Disk has no serial number, cannot assign stable disk ID"));

  // A second enumeration, with the disks listed in the opposite order (disks
  // with shared or empty serials included), gives the same identifiers and
  // records nothing new.
  auto inv = testing_::MakeInventory();
  std::reverse(inv.Disks.begin(), inv.Disks.end());
  EXPECT_EQ(enumerate(*store, inv), first);
  EXPECT_EQ(count(*store, "disk"), "6");
  EXPECT_EQ(count(*store, "partition"), "11");
  EXPECT_EQ(count(*store, "volume"), "2");
  EXPECT_EQ(count(*store, "volume_extent"), "4");

  // Across a restart of the service too.
  store.reset();
  auto reopened = open(dir.File("agent.db"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(enumerate(*reopened, testing_::MakeInventory()), first);
}

TEST(IDMakerTest, RenumberedDiskKeepsItsIdentifiersAndStoredName) {
  TempDir dir;
  auto store = open(dir.File("agent.db"));
  ASSERT_TRUE(store);
  DiskIDMaker maker(*store, common::slog::Default());
  auto before = maker.CreateOrRetrieveDiskIDs({testing_::MakeDisk(1, "0a1b2c3d-4e5f", "", 2)});
  ASSERT_TRUE(before);

  auto moved = testing_::MakeDisk(4, "0a1b2c3d-4e5f", "", 2);
  auto after = maker.CreateOrRetrieveDiskIDs({moved});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].DiskID, (*before)[0].DiskID);
  EXPECT_EQ((*after)[0].Partitions[1].PartitionID, (*before)[0].Partitions[1].PartitionID);
  EXPECT_EQ((*after)[0].DiskInfo, moved) << "the result carries the current record";
  EXPECT_THAT(Column(DBTestAccess::Handle(*store), "SELECT pretty_name FROM disk"),
              ElementsAre("\\\\.\\PhysicalDrive1"));

  // The same data start on a disk with another serial is another partition.
  auto other = maker.CreateOrRetrieveDiskIDs({testing_::MakeDisk(1, "another", "", 2)});
  ASSERT_TRUE(other);
  EXPECT_NE((*other)[0].Partitions[0].PartitionID, (*before)[0].Partitions[0].PartitionID);

  auto none = maker.CreateOrRetrieveDiskIDs({});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST(IDMakerTest, DiskSharingItsSerialKeepsOneIdentifierWhateverTheCallHolds) {
  // The original disk A and disks with its serial: clone B (another product
  // serial), clone N (no product serial), and clone L, which takes a lower
  // number than A. The backup set holds only the disks of backup volumes,
  // the full inventory all of them, and clones come and go: each disk keeps
  // one identifier (and its partitions theirs) through every call, and no
  // two disks share one.
  TempDir dir;
  auto store = open(dir.File("agent.db"));
  ASSERT_TRUE(store);
  DiskIDMaker maker(*store, common::slog::Default());
  const std::map<std::string, std::shared_ptr<types::DiskInfo>> disks = {
      {"A", testing_::MakeDisk(2, "cafe", "PA", 2)},
      {"B", testing_::MakeDisk(3, "cafe", "PB", 2)},
      {"N", testing_::MakeDisk(5, "cafe", "", 2)},
      {"L", testing_::MakeDisk(1, "cafe", "PL", 2)},
  };
  const std::vector<std::vector<std::string>> calls = {
      {"A"}, {"A", "B"}, {"A"}, {"B", "A"}, {"B"}, {"A"}, {"A", "N"}, {"N"},
      {"A"}, {"L", "A"}, {"L"}, {"A", "B", "N", "L"}, {"A"},
  };
  std::map<std::string, std::set<std::string>> seen;  // disk or "<disk>.<partition>" -> identifiers
  for (const auto& call : calls) {
    std::vector<std::shared_ptr<types::DiskInfo>> in;
    for (const auto& name : call) in.push_back(disks.at(name));
    auto got = maker.CreateOrRetrieveDiskIDs(in);
    ASSERT_TRUE(got) << got.error()->Text();
    for (size_t i = 0; i < call.size(); ++i) {
      seen[call[i]].insert((*got)[i].DiskID.Text());
      for (const auto& p : (*got)[i].Partitions) {
        seen[call[i] + "." + std::to_string(p->PartitionNumber)].insert(p.PartitionID.Text());
      }
    }
  }
  std::set<std::string> distinct;
  for (const auto& [object, ids] : seen) {
    EXPECT_EQ(ids.size(), 1u) << object << " changed identifier";
    EXPECT_TRUE(distinct.insert(*ids.begin()).second) << object << " shares " << *ids.begin();
  }
  // A kept the serial's own row; each clone got a row of its own.
  EXPECT_EQ(count(*store, "disk"), "4");
}

TEST(IDMakerTest, VolumesWithoutIdentifierOrRecognisedFileSystemAreLeftOut) {
  TempDir dir;
  auto store = open(dir.File("agent.db"));
  ASSERT_TRUE(store);
  LogCapture logs;
  auto volumes = testing_::MakeInventory().Volumes;  // recognised, unrecognised, no GUID

  auto backupSet = VolumeIDMaker(*store).CreateOrRetrieveVolumeIDs(volumes);
  ASSERT_TRUE(backupSet);
  ASSERT_EQ(backupSet->Kept.size(), 1u);
  EXPECT_EQ(backupSet->Kept[0].VolumeInfo, volumes[0]);
  EXPECT_EQ(backupSet->All, volumes);
  // The unrecognised volume got its row even so.
  EXPECT_EQ(count(*store, "volume"), "2");

  auto all = VolumeIDMaker(*store).CreateOrRetrieveAllVolumeIDs(volumes);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].VolumeID, backupSet->Kept[0].VolumeID);
  EXPECT_EQ((*all)[1].VolumeInfo, volumes[1]);
  EXPECT_EQ(logs.Text(), "") << "an empty GUID is no problem worth a line";
}

TEST(IDMakerTest, TwoProcessesEnumeratingAtOnceRecordEachObjectOnce) {
  TempDir dir;
  const std::string file = dir.File("agent.db");
  { ASSERT_TRUE(open(file)); }  // the schema exists before both start

  struct Child {
    pid_t pid = 0;
    FILE* in = nullptr;
    FILE* out = nullptr;
  };
  constexpr int kExtra = 30;
  std::vector<Child> children(2);
  for (auto& c : children) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      std::string extra = std::to_string(kExtra);
      ::execl(KELVO_IDMAKER_TEST_HELPER, KELVO_IDMAKER_TEST_HELPER, file.c_str(), extra.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = ::fdopen(in[1], "w");
    c.out = ::fdopen(out[0], "r");
  }
  char buf[256];
  for (auto& c : children) {
    ASSERT_TRUE(std::fgets(buf, sizeof buf, c.out));
    ASSERT_STREQ(buf, "ready\n");
  }
  for (auto& c : children) std::fputs("go\n", c.in), std::fclose(c.in);
  std::vector<std::map<std::string, std::string>> seen(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    while (std::fgets(buf, sizeof buf, children[i].out)) {
      std::string line(buf);
      auto space = line.find(' ');
      seen[i][line.substr(0, space)] = line.substr(space + 1, line.size() - space - 2);
    }
    std::fclose(children[i].out);
    int status = 0;
    ::waitpid(children[i].pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper " << i << " status " << status;
  }

  const size_t disks = 6 + kExtra, partitions = 11 + 2 * kExtra, volumes = 2 + kExtra;
  EXPECT_EQ(seen[0].size(), disks + partitions + volumes + 2 * volumes);
  EXPECT_EQ(seen[0], seen[1]);
  auto store = open(file);
  ASSERT_TRUE(store);
  EXPECT_EQ(count(*store, "disk"), std::to_string(disks));
  EXPECT_EQ(count(*store, "partition"), std::to_string(partitions));
  EXPECT_EQ(count(*store, "volume"), std::to_string(volumes));
  EXPECT_EQ(count(*store, "volume_extent"), std::to_string(2 * volumes));
  EXPECT_EQ(enumerate(*store, testing_::MakeInventory(kExtra)), seen[0]);
}

// Failures of disk, partition and extent makers stop the call with the
// error; the store is bent by SQL before the call.
TEST(IDMakerTest, StoreFailuresStopTheCall) {
  const std::string serial = "2882343476";
  struct Case {
    const char* name;
    const char* sql;
    const char* log;
    const common::errs::Err* sentinel;  // the error's kind, when a parse failed
  };
  const Case cases[] = {
      {"stored disk ID invalid", "INSERT INTO disk VALUES ('disk_ABCDEFGHIJKL', '2882343476', '')",
       "Error parsing disk id from database", &id::ErrInvalidDiskID},
      {"disk lookup fails", "ALTER TABLE disk RENAME TO gone", "Error getting disk id from database", nullptr},
      {"new disk ID not stored",
       "CREATE TRIGGER refuse BEFORE INSERT ON disk BEGIN SELECT RAISE(FAIL, 'refused'); END",
       "Unable to store new disk id in database", nullptr},
      {"stored partition ID invalid", "INSERT INTO partition VALUES ('part_', 0, 1048576, '2882343476')",
       "Error parsing partition id from database", &id::ErrInvalidPartitionID},
      {"partition lookup fails", "ALTER TABLE partition RENAME TO gone", "Error getting partition id from database",
       nullptr},
      {"new partition ID not stored",
       "CREATE TRIGGER refuse BEFORE INSERT ON partition BEGIN SELECT RAISE(FAIL, 'refused'); END",
       "Unable to store new partition id in database", nullptr},
      {"stored extent ID invalid",
       "INSERT INTO volume_extent VALUES ('ext_x', 'v_aaaaaaaaaaaa', '', '', 'partition', 0, 0, 1, 0)",
       "Error parsing extent ID from database", &id::ErrInvalidExtentID},
      {"extent lookup fails", "ALTER TABLE volume_extent RENAME TO gone", "Error getting extent ID from database",
       nullptr},
      {"new extent ID not stored",
       "CREATE TRIGGER refuse BEFORE INSERT ON volume_extent BEGIN SELECT RAISE(FAIL, 'refused'); END",
       "Unable to store new extent ID in database", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open(dir.File("agent.db"));
    ASSERT_TRUE(store);
    MustExec(DBTestAccess::Handle(*store), c.sql);
    LogCapture logs;

    common::errs::Err err;
    if (std::string(c.name).find("extent") != std::string::npos) {
      auto r = ExtentIDMaker(*store).CreateOrRetrieveExtentIDs(id::VolumeID("v_aaaaaaaaaaaa"), testing_::MakeExtents());
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = DiskIDMaker(*store, common::slog::Default())
                   .CreateOrRetrieveDiskIDs({testing_::MakeDisk(0, serial, "", 2), testing_::MakeDisk(1, "b", "", 1)});
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_TRUE(logs.Has(c.log)) << logs.Text();
    if (c.sentinel) {
      EXPECT_TRUE(common::errs::Is(err, *c.sentinel)) << err->Text();
    }
    // The call stopped at the failing object: the second disk was never seen.
    EXPECT_EQ(logs.Text().find("PhysicalDrive1"), std::string::npos);
  }
}

TEST(IDMakerTest, VolumeFailuresDropTheVolume) {
  const std::string guid = "11111111-0000-0000-0000-000000000001";
  struct Case {
    const char* name;
    const char* sql;
    const char* log;
    bool rootPathValid;  // afterwards
    const char* rows;    // volume rows afterwards
  };
  const Case cases[] = {
      // No new identifier is drawn for a volume whose stored one is bad.
      {"stored volume ID invalid",
       "INSERT INTO volume (volume_id, volume_guid, volume_size_bytes) "
       "VALUES ('v_AAAAAAAAAAAA', '11111111-0000-0000-0000-000000000001', 0)",
       "Error parsing volume id from database, volume will be skipped", false, "1"},
      {"volume lookup fails", "ALTER TABLE volume RENAME TO gone",
       "Error getting volume id from database, volume will be skipped", true, "0"},
      // Left out rather than reported under an identifier that was never
      // recorded and that the next enumeration would replace.
      {"new volume ID not stored",
       "CREATE TRIGGER refuse BEFORE INSERT ON volume WHEN NEW.volume_guid = '11111111-0000-0000-0000-000000000001' "
       "BEGIN SELECT RAISE(FAIL, 'refused'); END",
       "Unable to store new volume id in database, volume will skipped", false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open(dir.File("agent.db"));
    ASSERT_TRUE(store);
    auto& h = DBTestAccess::Handle(*store);
    MustExec(h, c.sql);
    LogCapture logs;
    auto bad = testing_::MakeVolume(guid, true);
    auto good = testing_::MakeVolume("11111111-0000-0000-0000-000000000003", true);

    auto got = VolumeIDMaker(*store).CreateOrRetrieveVolumeIDs({bad, good});
    ASSERT_TRUE(got);
    EXPECT_TRUE(logs.Has(c.log)) << logs.Text();
    EXPECT_EQ(bad->RootPathValid, c.rootPathValid);
    bool lookupFails = std::string(c.sql).starts_with("ALTER");
    ASSERT_EQ(got->Kept.size(), lookupFails ? 0u : 1u);
    if (!lookupFails) {
      EXPECT_EQ(got->Kept[0].VolumeInfo, good);
      EXPECT_EQ(Column(h, "SELECT count(*) FROM volume WHERE volume_guid = ?", {guid}).at(0), c.rows);
    }
  }
}

}  // namespace
}  // namespace kelvo::agent::idmaker
