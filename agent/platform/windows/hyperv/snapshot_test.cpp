/*
 * Checks the tag rules and the metadata text as plain functions over tables, then runs the
 * snapshot operations against a simulated Hyper-V host. The fixture builds that host, sets a clock
 * that moves when a test moves it, and opens one connection, which most tests use directly from
 * their own thread. They follow a snapshot from creation and tagging through its disk list to its
 * conversion, after which it is no longer a snapshot. Errors come from faults set on the host, and
 * some outcomes are read from its repository rather than through the code under test. The last
 * test goes through the service and its worker queue instead.
 */
#include "agent/platform/windows/hyperv/snapshot.h"

#include "agent/platform/windows/hyperv/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <thread>

#include "agent/platform/windows/hyperv/testing_test.h"
#include "platform/winsim/hyperv_role.h"

namespace kelvo::agent::platform::windows::hyperv {
namespace {

// Unreadable notes are decided before the name is looked at: "web" without readable notes is
// unclassifiable, not foreign, although it lacks the prefix.
TEST(SnapshotTag, Ownership) {
  using Notes = std::optional<std::vector<std::string>>;
  struct {
    const char* name;
    // An absent value means the notes could not be read and an empty list means there are none.
    // The two must stay distinct, since they give different answers for the same name.
    Notes notes;
    SnapshotOwnership want;
  } cases[] = {
      {"kelvo-backup: web - (12/15/2026 - 10:00:00)", Notes{{"kelvo-backup"}}, SnapshotOwnershipKelvoTagged},
      {"kelvo-backup: web", Notes{{"other", "kelvo-backup"}}, SnapshotOwnershipKelvoTagged},  // among others
      {"kelvo-backup: web", Notes{{"other"}}, SnapshotOwnershipForeign},                      // prefix, no note
      {"kelvo-backup: web", Notes{{"kelvo-backup "}}, SnapshotOwnershipForeign},              // the note exactly
      {"web", Notes{{"kelvo-backup"}}, SnapshotOwnershipForeign},                             // note, no prefix
      {"Kelvo-Backup: web", Notes{{"kelvo-backup"}}, SnapshotOwnershipForeign},               // prefix's case
      {"kelvo-backup:web", Notes{{"kelvo-backup"}}, SnapshotOwnershipForeign},                // the blank
      {"kelvo-backup: web", Notes{std::vector<std::string>{}}, SnapshotOwnershipForeign},     // no notes
      {"kelvo-backup: web", std::nullopt, SnapshotOwnershipUnclassifiable},                   // unreadable notes
      {"web", std::nullopt, SnapshotOwnershipUnclassifiable},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.ElementName = c.name;
    s.Notes = c.notes;
    EXPECT_EQ(Ownership(s), c.want) << c.name;
  }
}

// Each byte that cannot start or continue a character is replaced on its own, so the overlong pair
// gives two U+FFFD and the surrogate three. U+FFFE is well-formed UTF-8, so its three bytes give
// just one.
TEST(SnapshotTag, XMLEscapeNeverFails) {
  struct {
    // Held as std::string because one input contains a zero byte, at which a plain C string would
    // end. That input gives its length, 5, and its literal is split so that "b" and "c" are not
    // read as further hex digits.
    std::string in, want;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"it's\"", "&#34;it&#39;s&#34;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept
      {std::string("a\x01" "b\x00" "c", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},  // not allowed in XML
      {"x\xFF" "y", "x\xEF\xBF\xBDy"},                 // not UTF-8
      {"\xC3", "\xEF\xBF\xBD"},                        // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                // U+FFFE
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

// Reads the text back with a real XML parser, so it checks what a reader of the metadata would get
// rather than the exact spelling of the escapes.
TEST(SnapshotTag, MetadataTextParsesBackToTheGivenValues) {
  // The last two bytes are a control character that XML forbids and a byte that is not UTF-8. Each
  // must come back as one U+FFFD while the markup characters before them survive unchanged.
  std::string name = std::string("kelvo-backup: <web> & 'db' \x01\xFF");
  auto xml = snapshotMetadataXML("Microsoft:1B2C\\'x'", name, "kelvo-backup");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto inst = doc.child("INSTANCE");
  EXPECT_STREQ(inst.attribute("CLASSNAME").value(), "Msvm_VirtualSystemSettingData");
  EXPECT_STREQ(inst.find_child_by_attribute("PROPERTY", "NAME", "InstanceID").child_value("VALUE"),
               "Microsoft:1B2C\\'x'");
  EXPECT_EQ(std::string(inst.find_child_by_attribute("PROPERTY", "NAME", "ElementName").child_value("VALUE")),
            "kelvo-backup: <web> & 'db' \xEF\xBF\xBD\xEF\xBF\xBD");
  // The notes are an array property, so the value sits one level deeper than in the two scalar
  // properties above.
  EXPECT_STREQ(inst.find_child_by_attribute("PROPERTY.ARRAY", "NAME", "Notes").child("VALUE.ARRAY").child_value("VALUE"),
               "kelvo-backup");
}


namespace winsim = ::kelvo::platform::winsim;

constexpr const char* kWebVM = "5A5A0000-0000-4000-8000-000000000001";

// A host with one generation-2 machine "web": an OS disk and a data disk
// that is a differencing file over a base.
class SnapshotCycle : public testing::HyperVMachine {
 protected:
  // The order matters: the role, then the disks, then the machine that names them by path, and the
  // connection last. A failed assertion here makes the test framework skip the test body.
  void SetUp() override {
    HyperVMachine::SetUp();
    ASSERT_TRUE(winsim::InstallHyperVRole(*machine_));
    // The data disk and its base are 2u << 30 bytes, 2147483648, which is one more than a signed
    // 32-bit int can hold, hence the unsigned literal. 1 << 30 still fits.
    ASSERT_TRUE(winsim::DeclareDisks(
        *machine_, {{"C:\\VMs\\web\\os.vhdx", "AAAAAAAA-0000-4000-8000-000000000001", 1 << 30, 512, 4096, "", 3},
                    {"C:\\VMs\\web\\base.vhdx", "BBBBBBBB-0000-4000-8000-000000000001", 2u << 30, 512, 4096, "", 3},
                    {"C:\\VMs\\web\\data.avhdx", "CCCCCCCC-0000-4000-8000-000000000001", 2u << 30, 512, 4096,
                     "C:\\VMs\\web\\base.vhdx", 3}}));
    ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kWebVM, .name = "web", .enabledState = 2, .uptimeMs = 1000,
                                          .disks = {"C:\\VMs\\web\\os.vhdx", "C:\\VMs\\web\\data.avhdx"}}));
    // The fixed time is what lets a test compare a whole element name and an exact creation time.
    clock_.Set(errs::TimePoint(std::chrono::seconds(1'800'000'000)));  // 2027-01-15 08:00:00 UTC
    auto c = connectWMI(factory(), kNS, common::slog::Default(), clock_);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
  }
  // One backup of the machine: its recovery snapshot's disk IDs, then the
  // snapshot's conversion to a reference point.
  std::vector<std::string> backUpDiskIDs(const char* vm) {
    // This helper returns a value, so it cannot use the ASSERT macros. It records the failure and
    // returns an empty list, which then also differs from the IDs the caller expects. The error
    // text is evaluated only when the check fails.
    auto snap = createRecoverySnapshot(*conn_, VMID(vm), ConsistencyCrash);
    EXPECT_TRUE(snap) << snap.error()->Text();
    if (!snap) return {};
    // The disks have to be read before the conversion below, because the snapshot is no longer
    // there to list afterwards.
    auto disks = listSnapshotDisks(*conn_, snap->ID);
    EXPECT_TRUE(disks) << disks.error()->Text();
    std::vector<std::string> ids;
    for (const auto& d : disks.value_or(std::vector<VMDisk>{})) ids.push_back(d.DiskID.Str());
    EXPECT_TRUE(convertToReferencePoint(*conn_, *snap));
    return ids;
  }
  // The settings objects of snapshot types on the host, as the repository holds them.
  size_t snapshotsOnHost() {
    // Asks the repository directly, so the count also includes snapshots that listSnapshots leaves
    // out, across all machines on the host.
    auto rows = repo_->Query(kNS, "SELECT InstanceID, VirtualSystemType FROM Msvm_VirtualSystemSettingData");
    size_t n = 0;
    // Adds 1 for each row whose type has the snapshot prefix, whether recovery or standard. A
    // machine's own settings are in the same class but have another type, so they add 0.
    for (const auto& r : *rows) n += r.props.value("VirtualSystemType", "").starts_with("Microsoft:Hyper-V:Snapshot:");
    return n;
  }

  // Owned by the fixture and opened anew for each test. With no service in between, an operation
  // called on it runs on the calling thread.
  std::unique_ptr<services> conn_;
};

// Follows one snapshot through its whole life, next to two that the agent did not make, so that
// each step also shows what it must leave alone.
TEST_F(SnapshotCycle, CreateListConvertDestroy) {
  const VMID vm(kWebVM);
  auto snap = createRecoverySnapshot(*conn_, vm, ConsistencyApplication);
  ASSERT_TRUE(snap) << snap.error()->Text();
  // The date in the name comes from the fixture's clock, 08:00 UTC, and is written without leading
  // zeros. The tag's prefix stands in front of it.
  EXPECT_EQ(snap->ElementName, "kelvo-backup: web - (1/15/2027 - 8:00:00 AM)");
  EXPECT_EQ(snap->Notes, std::vector<std::string>{"kelvo-backup"});
  EXPECT_EQ(Ownership(*snap), SnapshotOwnershipKelvoTagged);
  EXPECT_EQ(snap->ConsistencyLevel, ConsistencyApplication);
  EXPECT_EQ(snap->VirtualSystemIdentifier, vm);
  EXPECT_EQ(snap->CreationTime, clock_.Now());

  // Another tool's snapshot, older, and a standard snapshot, which is no recovery snapshot.
  auto foreign = winsim::AddSnapshot(*machine_, {.vmID = kWebVM, .name = "nightly", .notes = std::vector<std::string>{},
                                                 .created = clock_.Now() - std::chrono::hours(1)});
  ASSERT_TRUE(foreign);
  auto standard = winsim::AddSnapshot(*machine_, {.vmID = kWebVM, .type = "Realized", .created = clock_.Now()});
  ASSERT_TRUE(standard);
  auto list = listSnapshots(*conn_, vm);
  ASSERT_TRUE(list) << list.error()->Text();
  ASSERT_EQ(list->size(), 2u);
  // This snapshot was added after the agent's own but is dated an hour earlier, so its first place
  // shows a sort by creation time and not by the order of insertion.
  EXPECT_EQ((*list)[0].ID.Str(), *foreign);  // oldest first
  EXPECT_EQ(Ownership((*list)[0]), SnapshotOwnershipForeign);
  EXPECT_EQ((*list)[1].ID, snap->ID);
  EXPECT_EQ(Ownership((*list)[1]), SnapshotOwnershipKelvoTagged);

  // The snapshot's disks: its own files, each with its base disk's identity.
  auto disks = listSnapshotDisks(*conn_, snap->ID);
  ASSERT_TRUE(disks) << disks.error()->Text();
  ASSERT_EQ(disks->size(), 2u);
  for (const auto& d : *disks) {
    EXPECT_TRUE(d.Path.starts_with("C:\\VMs\\web\\Snapshots\\")) << d.Path;
    EXPECT_TRUE(d.CBTAvailable);
  }
  EXPECT_TRUE((*disks)[1].Path.ends_with("\\data.avhdx"));
  // The OS disk has no parent, so it is its own base.
  EXPECT_EQ((*disks)[0].DiskID.Str(), "AAAAAAAA-0000-4000-8000-000000000001");
  // The data disk is a differencing file with the ID CCCCCCCC-..., but it reports the ID of its
  // base, BBBBBBBB-..., since no other disk of this machine shares that base.
  EXPECT_EQ((*disks)[1].DiskID.Str(), "BBBBBBBB-0000-4000-8000-000000000001");
  EXPECT_EQ((*disks)[1].SizeBytes, 2u << 30);

  auto rp = convertToReferencePoint(*conn_, *snap);
  ASSERT_TRUE(rp) << rp.error()->Text();
  // The reference point keeps the snapshot's instance ID, so one ID leads from the snapshot to the
  // reference point it became.
  EXPECT_EQ(rp->ID, snap->ID.Str());
  EXPECT_EQ(rp->VirtualSystemIdentifier, vm);
  EXPECT_EQ(rp->ConsistencyLevel, ConsistencyApplication);
  EXPECT_EQ(rp->VirtualDiskIdentifiers,
            (std::vector<VMDiskInstanceID>{"Microsoft:" + std::string(kWebVM) + "\\Disk0\\D",
                                           "Microsoft:" + std::string(kWebVM) + "\\Disk1\\D"}));
  ASSERT_EQ(rp->ResilientChangeTrackingIdentifiers.size(), 2u);
  list = listSnapshots(*conn_, vm);
  ASSERT_TRUE(list);
  // The one left is the other tool's snapshot.
  EXPECT_EQ(list->size(), 1u);  // the snapshot became the reference point

  // The next reference point carries the change-tracking IDs the disks moved on to.
  auto next = createRecoverySnapshot(*conn_, vm, ConsistencyCrash);
  ASSERT_TRUE(next);
  auto rp2 = convertToReferencePoint(*conn_, *next);
  ASSERT_TRUE(rp2) << rp2.error()->Text();
  EXPECT_EQ(rp2->ConsistencyLevel, ConsistencyCrash);
  ASSERT_EQ(rp2->ResilientChangeTrackingIdentifiers.size(), 2u);
  // Each backup moves change tracking on. Were the IDs equal, the second reference point could not
  // mark a later state than the first.
  EXPECT_NE(rp2->ResilientChangeTrackingIdentifiers[0], rp->ResilientChangeTrackingIdentifiers[0]);
  auto rps = listReferencePoints(*conn_, vm);
  ASSERT_TRUE(rps) << rps.error()->Text();
  EXPECT_EQ(rps->size(), 2u);

  ASSERT_TRUE(destroyReferencePoint(*conn_, *rp));
  EXPECT_TRUE(errs::Is(fetchReferencePoint(*conn_, rp->ID).error(), ErrNotFound()));
  // Repeating the deletion must neither fail nor touch the other reference point: the count below
  // goes from 2 to 1, not to 0.
  EXPECT_TRUE(destroyReferencePoint(*conn_, *rp));  // gone already: success
  rps = listReferencePoints(*conn_, vm);
  ASSERT_TRUE(rps);
  EXPECT_EQ(rps->size(), 1u);
  // The first snapshot was used up by its conversion, so converting it again finds nothing under
  // its ID.
  EXPECT_TRUE(errs::Is(convertToReferencePoint(*conn_, *snap).error(), ErrNotFound()));
}

// The snapshot returned to the caller repeats the level that was asked for, so it cannot show what
// was sent. For ConsistencyUnknown it still says unknown, while the reference point reports 1.
TEST_F(SnapshotCycle, ConsistencyLevelSent) {
  struct {
    ConsistencyLevel asked;
    int sent;
  } cases[] = {{ConsistencyUnknown, 1}, {ConsistencyApplication, 1}, {ConsistencyCrash, 2}};
  for (const auto& c : cases) {
    auto snap = createRecoverySnapshot(*conn_, VMID(kWebVM), c.asked);
    ASSERT_TRUE(snap) << snap.error()->Text();
    EXPECT_EQ(snap->ConsistencyLevel, c.asked);
    // The repository keeps the level the settings asked for; the reference point reports it.
    auto rp = convertToReferencePoint(*conn_, *snap);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->ConsistencyLevel, c.sent) << c.asked;
  }
}

// Each case breaks one step after the request is made, and the expected text names that step.
// Whatever the host had made by then must be gone when the error is returned.
TEST_F(SnapshotCycle, FailuresLeaveNoSnapshot) {
  struct {
    const char* fault;
    const char* want;
  } cases[] = {
      // Tagging fails: the new snapshot is deleted again.
      {R"({"op": "ModifySystemSettings", "object": "Msvm_VirtualSystemManagementService", "return": 32768})",
       "set metadata"},
      // Reading it back fails (the first settings query after the call).
      {R"({"op": "ExecQuery", "object": "Msvm_VirtualSystemSettingData", "call": 1, "error": "0x80041001"})",
       "re-fetch snapshot"},
      // The job made a snapshot that cannot be found through it: the
      // untagged snapshot, which nothing would ever remove, goes again.
      {R"({"op": "ExecQuery", "object": "Msvm_ConcreteJob", "error": "0x80041001"})", "find snapshot"},
      // Finished without a job: nothing to find, nothing made.
      {R"({"op": "CreateSnapshot", "object": "Msvm_VirtualSystemSnapshotService", "return": 0})", "find snapshot"},
      {R"({"op": "CreateSnapshot", "object": "Msvm_VirtualSystemSnapshotService", "job_state": 10,
           "description": "no room"})",
       "hyperv CreateSnapshot"},
  };
  for (const auto& c : cases) {
    // The fault stays in force while the operation cleans up after itself, so the deletion has to
    // succeed in spite of it.
    fault(c.fault);
    auto snap = createRecoverySnapshot(*conn_, VMID(kWebVM), ConsistencyApplication);
    ASSERT_FALSE(snap) << c.fault;
    EXPECT_NE(snap.error()->Text().find(c.want), std::string::npos) << snap.error()->Text();
    EXPECT_EQ(snapshotsOnHost(), 0u) << c.fault;
    // Without this the fault would carry over into the next case, and the error could then come
    // from the wrong step.
    ASSERT_TRUE(machine_->Faults().Clear(""));
  }
}

// Two disks of one machine built on one base disk: each takes the identity
// of its own file next to the base, in every snapshot and in the
// inventory, so neither stands for the other. Disks that cannot be told
// apart even so are refused, naming both.
TEST_F(SnapshotCycle, DisksOnOneBaseKeepIDsOfTheirOwn) {
  constexpr const char* kPairVM = "5A5A0000-0000-4000-8000-000000000002";
  constexpr const char* kTwinsVM = "5A5A0000-0000-4000-8000-000000000003";
  const std::string base = "C:\\VMs\\gold\\base.vhdx";
  // All four differencing files sit on the same base. "left" and "right" have identifiers of their
  // own, while the two files of "twins" carry the same one, so for them the file above the base
  // does not help either.
  ASSERT_TRUE(winsim::DeclareDisks(
      *machine_, {{base, "DDDDDDDD-0000-4000-8000-000000000001", 1 << 30, 512, 4096, "", 3},
                  {"C:\\VMs\\pair\\left.avhdx", "EEEEEEEE-0000-4000-8000-000000000001", 1 << 30, 512, 4096, base, 3},
                  {"C:\\VMs\\pair\\right.avhdx", "FFFFFFFF-0000-4000-8000-000000000001", 1 << 30, 512, 4096, base, 3},
                  {"C:\\VMs\\twins\\one.avhdx", "99999999-0000-4000-8000-000000000001", 1 << 30, 512, 4096, base, 3},
                  {"C:\\VMs\\twins\\two.avhdx", "99999999-0000-4000-8000-000000000001", 1 << 30, 512, 4096, base, 3}}));
  ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kPairVM, .name = "pair", .enabledState = 2,
                                        .disks = {"C:\\VMs\\pair\\left.avhdx", "C:\\VMs\\pair\\right.avhdx"}}));
  ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kTwinsVM, .name = "twins", .enabledState = 2,
                                        .disks = {"C:\\VMs\\twins\\one.avhdx", "C:\\VMs\\twins\\two.avhdx"}}));
  const std::vector<std::string> want{"EEEEEEEE-0000-4000-8000-000000000001", "FFFFFFFF-0000-4000-8000-000000000001"};
  // Two backups in a row must give the same IDs in the same order, or a disk could not be matched
  // with its earlier backup.
  for (int backup = 0; backup < 2; ++backup) EXPECT_EQ(backUpDiskIDs(kPairVM), want) << backup;
  auto vms = listVMs(*conn_);
  // The listing succeeds although the "twins" machine is on the host too: its disks do not make
  // the whole inventory fail.
  ASSERT_TRUE(vms) << vms.error()->Text();
  for (const auto& vm : *vms) {
    if (vm.ID.Str() == kPairVM) {
      ASSERT_EQ(vm.Disks.size(), 2u);
      EXPECT_EQ((std::vector<std::string>{vm.Disks[0].DiskID.Str(), vm.Disks[1].DiskID.Str()}), want);
    }
  }

  // Making the snapshot still works for this machine. The refusal comes when its disks are listed.
  auto twins = createRecoverySnapshot(*conn_, VMID(kTwinsVM), ConsistencyCrash);
  ASSERT_TRUE(twins);
  auto disks = listSnapshotDisks(*conn_, twins->ID);
  ASSERT_FALSE(disks);
  const std::string text = disks.error()->Text();
  // Only the file names are matched, not the folders in front of them. The identifier in the
  // message is the one of the shared base.
  EXPECT_NE(text.find("one.avhdx and "), std::string::npos) << text;
  EXPECT_NE(text.find("two.avhdx share the virtual disk identifier DDDDDDDD-0000-4000-8000-000000000001"),
            std::string::npos)
      << text;
}

// Disks on one base whose own files carry checkpoints: each chain runs base,
// the disk's own file, then one checkpoint file more with every checkpoint
// taken between two backups. The leaf changes, the disk's own file does not:
// its identity is the disk's ID in every backup.
TEST_F(SnapshotCycle, DisksOnOneBaseKeepTheirIDsWhileCheckpointsGrowTheirChains) {
  constexpr const char* kDeskVM = "5A5A0000-0000-4000-8000-000000000004";
  const std::string base = "C:\\VMs\\gold\\base.vhdx";
  const std::vector<std::string> own{"C:\\VMs\\desk\\left.vhdx", "C:\\VMs\\desk\\right.vhdx"};
  const std::vector<std::string> want{"EEEEEEEE-0000-4000-8000-000000000002", "FFFFFFFF-0000-4000-8000-000000000002"};
  ASSERT_TRUE(winsim::DeclareDisks(
      *machine_, {{base, "DDDDDDDD-0000-4000-8000-000000000002", 1 << 30, 512, 4096, "", 3},
                  {own[0], want[0], 1 << 30, 512, 4096, base, 3},
                  {own[1], want[1], 1 << 30, 512, 4096, base, 3}}));
  // Starts as the disks' own files and then holds the current top file of each chain. After two
  // rounds the first chain is base.vhdx, left.vhdx, 0-1.avhdx, 0-2.avhdx.
  std::vector<std::string> leaves = own;
  for (int backup = 1; backup <= 2; ++backup) {
    SCOPED_TRACE(backup);
    // A checkpoint: a new file over each disk's current one becomes the leaf.
    for (size_t i = 0; i < leaves.size(); ++i) {
      std::string leaf = fmt::format("C:\\VMs\\desk\\{}-{}.avhdx", i, backup);
      ASSERT_TRUE(winsim::DeclareDisks(
          *machine_, {{leaf, fmt::format("12345678-0000-4000-8000-0000000000{}{}", i, backup), 1 << 30, 512, 4096,
                       leaves[i], 3}}));
      // The next round builds on this file. Otherwise both checkpoints would hang side by side on
      // the disk's own file and the chain would not grow.
      leaves[i] = leaf;
    }
    // In the second round the ID is already in use: the machine is added again with its new top
    // files, and must still show exactly two disks below.
    ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kDeskVM, .name = "desk", .enabledState = 2, .disks = leaves}));
    EXPECT_EQ(backUpDiskIDs(kDeskVM), want);
    auto vms = listVMs(*conn_);
    ASSERT_TRUE(vms) << vms.error()->Text();
    auto vm = std::find_if(vms->begin(), vms->end(), [&](const VM& v) { return v.ID.Str() == kDeskVM; });
    ASSERT_NE(vm, vms->end());
    ASSERT_EQ(vm->Disks.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{vm->Disks[0].DiskID.Str(), vm->Disks[1].DiskID.Str()}), want);
    // The inventory gives the disk's own file as its path, left.vhdx for instance, although the
    // machine is attached to the checkpoint file above it.
    EXPECT_EQ((std::vector<std::string>{vm->Disks[0].Path, vm->Disks[1].Path}), own);
  }
}

TEST_F(SnapshotCycle, ConfigurationFilesThatCannotBeNamed) {
  auto put = [&](const char* id, const char* file) {
    // Writes the settings object straight into the repository, which allows configuration file
    // names that a snapshot made in the usual way would not show.
    ASSERT_TRUE(repo_->PutInstance(kNS, "Msvm_VirtualSystemSettingData",
                                   {{"InstanceID", id},
                                    {"VirtualSystemType", "Microsoft:Hyper-V:Snapshot:Recovery"},
                                    {"ConfigurationDataRoot", "file://C:\\VMs"},
                                    {"ConfigurationFile", file}}));
  };
  put("Microsoft:empty", "");
  put("Microsoft:xml", "Snapshots\\a.xml");
  // Compared for equality, so the error must be ErrNotFound itself and not one that wraps it.
  EXPECT_EQ(snapshotConfig(*conn_, VMSnapshotID("Microsoft:none")).error(), ErrNotFound());
  auto r = snapshotConfig(*conn_, VMSnapshotID("Microsoft:empty"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Text().starts_with("snapshot configuration file is empty")) << r.error()->Text();
  r = snapshotConfig(*conn_, VMSnapshotID("Microsoft:xml"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error()->Text().find("unrecognized config file extension"), std::string::npos) << r.error()->Text();
}

TEST_F(SnapshotCycle, UnknownMachineIsNotFound) {
  // The ID is well formed and differs from the "web" machine's only in its last two digits, so the
  // failure is about the machine and not about the format.
  auto snap = createRecoverySnapshot(*conn_, VMID("5A5A0000-0000-4000-8000-0000000000FF"), ConsistencyCrash);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), ErrNotFound());  // unwrapped
}

TEST_F(SnapshotCycle, DestroyDeletesOnlyRecoverySnapshots) {
  auto standard = winsim::AddSnapshot(*machine_, {.vmID = kWebVM, .type = "Realized", .created = clock_.Now()});
  ASSERT_TRUE(standard);
  // The third ID contains quotes. Put into a query as it stands, it would turn the condition into
  // one that matches every row, but it has to be taken as a plain ID that matches none.
  for (const std::string& id : {std::string("Microsoft:no-such-snapshot"), *standard, std::string("x' OR '1'='1")}) {
    // Only the ID is filled in, which is all that the deletion needs.
    Snapshot s;
    s.ID = VMSnapshotID(id);
    EXPECT_TRUE(destroySnapshot(*conn_, s)) << id;
  }
  EXPECT_EQ(snapshotsOnHost(), 1u);
  auto list = listSnapshots(*conn_, VMID(kWebVM));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());  // only other types

  auto snap = createRecoverySnapshot(*conn_, VMID(kWebVM), ConsistencyCrash);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snapshotsOnHost(), 2u);
  ASSERT_TRUE(destroySnapshot(*conn_, *snap));
  // The count goes from 2 back to 1: the recovery snapshot went and the standard one is still
  // there.
  EXPECT_EQ(snapshotsOnHost(), 1u);
}

// The name has the agent's prefix, but that is not enough for a claim of ownership when the notes
// cannot be checked.
TEST_F(SnapshotCycle, UnreadableNotesMakeASnapshotUnclassifiable) {
  auto id = winsim::AddSnapshot(*machine_, {.vmID = kWebVM, .name = "kelvo-backup: old", .created = clock_.Now()});
  ASSERT_TRUE(id);
  // A host whose settings class and snapshot have no Notes: reading them fails.
  ASSERT_TRUE(repo_->DefineClass(kNS, {"Msvm_VirtualSystemSettingData",
                                       "CIM_VirtualSystemSettingData",
                                       {"InstanceID"},
                                       {{"InstanceID", "string"},
                                        {"ElementName", "string"},
                                        {"VirtualSystemIdentifier", "string"},
                                        {"VirtualSystemType", "string"},
                                        {"CreationTime", "datetime"}},
                                       {}}));
  auto list = listSnapshots(*conn_, VMID(kWebVM));
  ASSERT_TRUE(list) << list.error()->Text();
  // The snapshot stays in the list. Unreadable notes neither drop it nor fail the call.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].Notes.has_value());
  EXPECT_EQ(Ownership((*list)[0]), SnapshotOwnershipUnclassifiable);
  EXPECT_EQ((*list)[0].ElementName, "kelvo-backup: old");
}

TEST_F(SnapshotCycle, ConvertRetriesAnImmediate32768OnceAfterTwoSeconds) {
  auto snap = createRecoverySnapshot(*conn_, VMID(kWebVM), ConsistencyCrash);
  ASSERT_TRUE(snap);
  // "call": 1 limits the fault to the first attempt, so the retry gets the host's real answer.
  fault(R"({"op": "ConvertToReferencePoint", "object": "Msvm_VirtualSystemSnapshotService", "call": 1,
            "return": 32768})");
  const auto start = clock_.Now();
  std::optional<errs::Result<ReferencePoint>> rp;
  // The conversion blocks on the clock until it is moved, so it needs a thread of its own while
  // this one moves the time. The result is read only after the join.
  std::thread t([&] { rp = convertToReferencePoint(*conn_, *snap); });
  // Waiting until the other thread sleeps on the clock keeps the time from being moved too early.
  // On failure the thread is joined first, because destroying a running std::thread ends the
  // process.
  if (!clock_.WaitForWaiters(1)) {
    t.join();
    FAIL() << "no wait before the retry";
  }
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock_.Waiters(), 1u);  // still waiting: the retry is due at 2 s
  clock_.Advance(std::chrono::milliseconds(1));
  t.join();
  ASSERT_TRUE(*rp) << (*rp).error()->Text();
  EXPECT_EQ((*rp)->ID, snap->ID.Str());
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(2));

  // A second 32768 stands.
  auto other = createRecoverySnapshot(*conn_, VMID(kWebVM), ConsistencyCrash);
  ASSERT_TRUE(other);
  // With no call number the fault answers both attempts.
  fault(R"({"op": "ConvertToReferencePoint", "object": "Msvm_VirtualSystemSnapshotService", "return": 32768})");
  std::thread t2([&] { rp = convertToReferencePoint(*conn_, *other); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // Moved once, by exactly one delay. A further retry would wait on the clock again, and the join
  // below would not return.
  clock_.Advance(std::chrono::seconds(2));
  t2.join();
  ASSERT_FALSE(*rp);
  EXPECT_TRUE(isWMIError((*rp).error(), 32768));
}

// Cancelling frees the caller but does not withdraw the request: it stays in the queue and the
// worker still carries it out.
TEST_F(SnapshotCycle, ACallerThatStopsWaitingStillLeavesItsSnapshot) {
  auto svc = NewService(common::slog::Default(), {factory(), &clock_});
  ASSERT_TRUE(svc);
  // Hold the worker in a job of 60 s so that the request waits in the queue.
  auto touch = [](services& s) -> errs::Status {
    auto obj = findObject(s, "SELECT * FROM Kelvo_TestService");
    if (!obj) return std::unexpected(obj.error());
    return callMethod(s, *obj, "Touch", {{"Note", std::string("held")}, {"By", std::uint32_t{1}}});
  };
  fault(R"({"op": "Touch", "object": "Kelvo_TestService", "call": 1, "job_state": 7, "job_seconds": 60})");
  errs::Status held;
  std::thread holder([&] { held = (*svc)->submitVoid(common::sync::Context::Background(), touch); });
  // Once something waits on the clock, the worker is inside the held job, so the request below is
  // sure to queue behind it.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  auto [ctx, cancel] = common::sync::WithCancel(common::sync::Context::Background());
  // Cancelled before the request is even submitted, so the submit returns at once instead of
  // waiting for the held job.
  cancel();
  // The function captures nothing. It runs after this call has returned, so a reference to a local
  // of a caller that has left would no longer be valid.
  auto r = (*svc)->submit<Snapshot>(ctx, [](services& s) {
    return createRecoverySnapshot(s, VMID(kWebVM), ConsistencyApplication);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), common::sync::Canceled()));
  // Ends the held job, after which the worker goes on to the cancelled caller's request.
  clock_.Advance(std::chrono::seconds(60));
  holder.join();
  EXPECT_TRUE(held);
  // A later request runs after it; by then the snapshot is on the host, tagged.
  auto list = (*svc)->submit<std::vector<Snapshot>>(common::sync::Context::Background(),
                                                     [](services& s) { return listSnapshots(s, VMID(kWebVM)); });
  ASSERT_TRUE(list);
  // The queue runs in order, so this listing comes after the creation and needs no other wait to
  // see its result.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(Ownership((*list)[0]), SnapshotOwnershipKelvoTagged);
  // The service was given a pointer to the fixture's clock, so the test also waits until no worker
  // is left before the fixture is torn down.
  ASSERT_TRUE((*svc)->Close());
  while (LiveWorkers() > 0) std::this_thread::yield();
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv
