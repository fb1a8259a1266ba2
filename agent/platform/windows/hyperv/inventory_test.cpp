/*
 * Exercises the inventory against a simulated Windows machine with the Hyper-V role, and its pure
 * lookup functions with plain tables. The fixture installs the role and opens a connection; a test
 * then declares disk files before the machines that attach them, calls the inventory over that
 * connection and compares the result. Injected faults show which failures end a call and which
 * merely leave fields empty.
 */
#include "agent/platform/windows/hyperv/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/platform/windows/hyperv/testing_test.h"
#include "platform/winsim/host.h"
#include "platform/winsim/hyperv_role.h"

namespace kelvo::agent::platform::windows::hyperv {
namespace {

using testing::HyperVMachine;
namespace winsim = ::kelvo::platform::winsim;

// Written in the canonical form, upper case without braces, so they can be used directly as keys
// for the results. Some tests add braces on the way in to check that they are removed.
constexpr const char* kGen2 = "1B2C3D4E-0000-4000-8000-000000000001";
constexpr const char* kGen1 = "1B2C3D4E-0000-4000-8000-000000000002";
constexpr const char* kBare = "1B2C3D4E-0000-4000-8000-000000000003";

// Each test gets its own fixture object, so machines, disks and facts declared in one test don't
// reach another.
class Inventory : public HyperVMachine {
 protected:
  void SetUp() override {
    HyperVMachine::SetUp();
    // The role is installed before connecting. A failed assertion in SetUp also keeps the test
    // body from running with a null conn_.
    ASSERT_TRUE(winsim::InstallHyperVRole(*machine_));
    auto c = connectWMI(factory(), kNS, common::slog::Default(), clock_);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
  }
  // Declares one file. The two sector sizes differ on purpose, so swapped fields would show.
  // Format 3 is VHDX, and an empty parent makes it a base disk. A failed assertion leaves only
  // this helper; the calling test carries on.
  void disk(const std::string& path, const std::string& id, std::uint64_t size, std::uint16_t format = 3,
            const std::string& parent = "") {
    ASSERT_TRUE(winsim::DeclareDisks(*machine_, {{path, id, size, 512, 4096, parent, format}}));
  }
  DispRef images() { return *singletonDisp(*conn_, "Msvm_ImageManagementService"); }

  std::unique_ptr<services> conn_;
};

TEST_F(Inventory, ListsTheHostsMachines) {
  // A generation-2 machine whose second disk is a differencing file over a base.
  disk("C:\\VMs\\a\\os.vhdx", "{aaaaaaaa-0000-4000-8000-000000000001}", 1 << 30);
  // The three files have sizes of 1, 2 and 3 GiB, so a checked size reveals which file it came
  // from. This ID has no braces while the one above has them; both must normalize alike.
  disk("C:\\VMs\\a\\base.vhdx", "bbbbbbbb-0000-4000-8000-000000000001", 2u << 30);
  disk("C:\\VMs\\a\\data.avhdx", "cccccccc-0000-4000-8000-000000000001", 3u << 30, 3, "C:\\VMs\\a\\base.vhdx");
  // The braces around the ID test the join, since settings, guest facts and addresses must all
  // find the machine under its canonical ID. The second MAC is expected to be dropped.
  winsim::VMSpec a{.id = std::string("{") + kGen2 + "}", .name = "web", .generation = 2, .secureBoot = true,
                   .tpm = true, .processors = 4, .memoryMB = 2048, .configVersion = "9.0", .enabledState = 2,
                   .uptimeMs = 60'000, .macs = {"00-15-5D-01-02-03", "000000000000"},
                   .kvp = std::map<std::string, std::string>{{"OSName", "Windows Server 2019"},
                                                              {"ProcessorArchitecture", "9"},
                                                              {"ProductType", "3"}},
                   .guestAddresses = {"10.0.0.5", "fe80::1"},
                   .disks = {"C:\\VMs\\a\\os.vhdx", "C:\\VMs\\a\\data.avhdx"}};
  ASSERT_TRUE(winsim::AddVM(*machine_, a));
  // Format 2 is not diskFormatVHDX, which by itself rules out CBTAvailable for this disk.
  disk("C:\\VMs\\b\\old.vhd", "dddddddd-0000-4000-8000-000000000001", 1 << 20, 2);
  // The machine is stopped yet has an uptime of 5000 ms, to show that the value is ignored unless
  // it is running.
  ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kGen1, .name = "legacy", .generation = 1, .configVersion = "5.0",
                                         .enabledState = 3, .uptimeMs = 5000, .disks = {"C:\\VMs\\b\\old.vhd"}}));
  // No KVP row, running with an uptime of 0, and a disk the image service cannot read.
  ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kBare, .name = "bare", .enabledState = 2, .uptimeMs = 0,
                                         .disks = {"C:\\VMs\\c\\gone.vhdx"}}));
  // A fixed time makes the expected boot time exact.
  clock_.Set(errs::TimePoint(std::chrono::hours(500000)));

  auto vms = listVMs(*conn_);
  ASSERT_TRUE(vms) << vms.error()->Text();
  ASSERT_EQ(vms->size(), 3u);
  // Looking machines up by ID keeps the test independent of row order; the size check catches two
  // machines with one ID.
  std::map<std::string, VM> by;
  for (const auto& vm : *vms) by[vm.ID.Str()] = vm;
  ASSERT_EQ(by.size(), 3u);

  const VM& web = by.at(kGen2);  // canonical: braces gone
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.State, VMStateRunning);
  EXPECT_EQ(web.FirmwareType, "UEFI");
  EXPECT_TRUE(web.SecureBoot);
  EXPECT_TRUE(web.TPMPresent);
  EXPECT_EQ(web.CPUCount, 4);
  EXPECT_EQ(web.MemoryBytes, 2048ll * 1048576);
  EXPECT_EQ(web.MACAddresses, std::vector<std::string>{"00:15:5D:01:02:03"});
  // The uptime of 60000 ms is one minute before the fixed clock.
  EXPECT_EQ(web.BootTime, clock_.Now() - std::chrono::minutes(1));
  EXPECT_TRUE(web.GuestToolsPresent);
  EXPECT_EQ(GuestOSType(web.GuestOS), "windows");
  EXPECT_EQ(GuestArch(web.GuestOS), "x86_64");
  EXPECT_EQ(GuestProductTypeName(web.GuestOS), "Server");
  EXPECT_EQ(web.GuestOS.IPAddresses, (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  ASSERT_EQ(web.Disks.size(), 2u);
  EXPECT_EQ(web.Disks[0].Path, "C:\\VMs\\a\\os.vhdx");
  EXPECT_EQ(web.Disks[0].DiskID.Str(), "AAAAAAAA-0000-4000-8000-000000000001");
  EXPECT_TRUE(web.Disks[0].CBTAvailable);
  // The differencing file: the base's path and ID, its own size and sectors.
  EXPECT_EQ(web.Disks[1].Path, "C:\\VMs\\a\\base.vhdx");
  EXPECT_EQ(web.Disks[1].DiskID.Str(), "BBBBBBBB-0000-4000-8000-000000000001");
  // 3 GiB is the size of the differencing file; its base has 2 GiB.
  EXPECT_EQ(web.Disks[1].SizeBytes, 3ull << 30);
  EXPECT_EQ(web.Disks[1].LogicalSectorSize, 512u);
  EXPECT_EQ(web.Disks[1].PhysicalSectorSize, 4096u);

  const VM& legacy = by.at(kGen1);
  EXPECT_EQ(legacy.State, VMStateStopped);
  EXPECT_EQ(legacy.FirmwareType, "BIOS");
  EXPECT_EQ(legacy.ConfigVersion, "5.0");
  EXPECT_EQ(legacy.BootTime, errs::TimePoint{});  // stopped: the uptime is not read
  ASSERT_EQ(legacy.Disks.size(), 1u);
  EXPECT_FALSE(legacy.Disks[0].CBTAvailable);
  EXPECT_EQ(legacy.Disks[0].SizeBytes, 1u << 20);

  const VM& bare = by.at(kBare);
  EXPECT_FALSE(bare.GuestToolsPresent);
  EXPECT_EQ(GuestOSType(bare.GuestOS), "");
  EXPECT_EQ(GuestArch(bare.GuestOS), "");
  EXPECT_TRUE(bare.MACAddresses.empty());
  EXPECT_EQ(bare.BootTime, errs::TimePoint{});  // running, but an uptime of 0
  // A disk whose settings can't be read stays in the list under its attached path, with no ID and
  // no size.
  ASSERT_EQ(bare.Disks.size(), 1u);
  EXPECT_EQ(bare.Disks[0].Path, "C:\\VMs\\c\\gone.vhdx");
  EXPECT_TRUE(bare.Disks[0].DiskID.Str().empty());
  EXPECT_EQ(bare.Disks[0].SizeBytes, 0u);

  // The braces check that getVM normalizes the wanted ID before comparing.
  auto one = getVM(*conn_, VMID(std::string("{") + kGen1 + "}"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "legacy");
  auto none = getVM(*conn_, VMID("1B2C3D4E-0000-4000-8000-0000000000FF"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNotFound());
}

// One host goes through standalone, clustered, workstation and faulty in turn. Facts set earlier
// stay in force, so the order of the steps matters.
TEST_F(Inventory, HostFacts) {
  ASSERT_TRUE(winsim::SetFact(*machine_, "edition", "server"));
  ASSERT_TRUE(winsim::SetFact(*machine_, "os_version", "10.0.17763"));
  // Blanks on both sides check that the caption is trimmed before the vendor prefix is cut.
  ASSERT_TRUE(winsim::SetFact(*machine_, "os_caption", " Microsoft Windows Server 2019 Standard "));
  // 32 GiB does not fit in 32 bits, so a narrowing on the way would show.
  ASSERT_TRUE(winsim::SetFact(*machine_, "memory_bytes", 34359738368ull));
  ASSERT_TRUE(winsim::SetFact(*machine_, "cpu_count", 12));
  auto info = getHypervisorInfo(*conn_);
  ASSERT_TRUE(info) << info.error()->Text();
  EXPECT_EQ(info->Platform, "Windows Server 2019 Standard");
  EXPECT_EQ(info->PlatformVersion, "10.0.17763");
  EXPECT_EQ(info->HypervisorVersion, "Hyper-V 10.0.17763");
  EXPECT_EQ(info->BuildNumber, 17763u);
  EXPECT_TRUE(info->IsServer);
  EXPECT_TRUE(info->SupportsProxy());
  EXPECT_EQ(info->TotalMemoryBytes, 34359738368ll);
  EXPECT_EQ(info->CPUCount, 12);
  EXPECT_EQ(info->NodeCount, 1);  // outside a cluster
  EXPECT_TRUE(info->ClusterName.empty());
  EXPECT_TRUE(info->Capabilities.Incremental);

  // Three nodes must replace the default count of 1.
  ASSERT_TRUE(winsim::SetCluster(*machine_, {"CL1", "cluster-id", {"N1", "N2", "N3"}}));
  info = getHypervisorInfo(*conn_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->NodeCount, 3);
  EXPECT_EQ(info->ClusterName, "CL1");
  EXPECT_EQ(info->ClusterID, "cluster-id");

  // A workstation is no proxy; a failed query of the operating system fails the call.
  ASSERT_TRUE(winsim::SetFact(*machine_, "edition", "workstation"));
  info = getHypervisorInfo(*conn_);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->SupportsProxy());
  // Comes last because the fault is not cleared again.
  fault(R"({"op": "ExecQuery", "object": "Win32_OperatingSystem", "error": 2147749889})");
  info = getHypervisorInfo(*conn_);
  ASSERT_FALSE(info);
  // Looks for the text that getHypervisorInfo wraps around the cause, which tells the failing
  // query from the others.
  EXPECT_NE(info.error()->Text().find("query Win32_OperatingSystem"), std::string::npos) << info.error()->Text();
}

TEST_F(Inventory, DiskChainWalk) {
  // base <- d1 <- ... <- d65
  std::vector<winsim::VirtualDiskFacts> chain{{"C:\\c\\d0.vhdx", "00000000-0000-4000-8000-000000000000", 1}};
  // Makes 66 files in which number i has exactly i parents. The padding to 12 digits keeps the
  // last group of the ID at full length: 7 becomes 000000000007.
  for (int i = 1; i <= 65; ++i) {
    chain.push_back({fmt::format("C:\\c\\d{}.avhdx", i), fmt::format("00000000-0000-4000-8000-{:012}", i), 1, 512,
                     4096, chain.back().path});
  }
  ASSERT_TRUE(winsim::DeclareDisks(*machine_, chain));
  // Two files that name each other as parent. The walk has no loop detection of its own and must
  // stop at the bound.
  disk("C:\\loop\\x.avhdx", "eeeeeeee-0000-4000-8000-000000000001", 1, 3, "C:\\loop\\y.avhdx");
  disk("C:\\loop\\y.avhdx", "eeeeeeee-0000-4000-8000-000000000002", 1, 3, "C:\\loop\\x.avhdx");
  auto ims = images();
  // The cases sit on both sides of the limit: 64 parents resolve and 65 do not.
  struct Case {
    std::string leaf;
    std::string base;  // "": fails
  } cases[] = {
      {"C:\\c\\d0.vhdx", "C:\\c\\d0.vhdx"},    // a base disk resolves to itself
      {"C:\\c\\d64.avhdx", "C:\\c\\d0.vhdx"},  // 64 parents
      {"C:\\c\\d65.avhdx", ""},
      {"C:\\loop\\x.avhdx", ""},
  };
  for (const auto& c : cases) {
    auto leaf = queryDiskSettingData(*conn_, ims, c.leaf);
    ASSERT_TRUE(leaf) << c.leaf;
    auto b = resolveBaseDisk(*conn_, ims, c.leaf, *leaf);
    if (c.base.empty()) {
      ASSERT_FALSE(b) << c.leaf;
      // The message names the attached file, not the one where the walk stopped.
      EXPECT_EQ(b.error()->Text(), "disk chain exceeds 64 parents: " + c.leaf);
    } else {
      ASSERT_TRUE(b) << c.leaf << ": " << b.error()->Text();
      EXPECT_EQ(b->path, c.base);
      // Every case that succeeds ends at d0, so a single ID fits them all.
      EXPECT_EQ(b->settings.diskID.Str(), "00000000-0000-4000-8000-000000000000");
    }
  }
}

// These functions need no connection, so the test does without the fixture.
TEST(InventoryTables, VMStateAndArch) {
  // Covers each code the mapping knows, both codes of saved and of paused included, and 4 as one
  // it doesn't.
  struct {
    std::uint32_t enabled;
    VMState state;
    const char* text;
    const char* power;
  } states[] = {{2, VMStateRunning, "running", "running"},   {3, VMStateStopped, "stopped", "stopped"},
                {6, VMStateSaved, "saved", "stopped"},       {32769, VMStateSaved, "saved", "stopped"},
                {9, VMStatePaused, "paused", "paused"},      {32768, VMStatePaused, "paused", "paused"},
                {10, VMStateStarting, "starting", "running"}, {4, VMStateUnknown, "unknown", "stopped"}};
  for (const auto& c : states) {
    EXPECT_EQ(newVMState(c.enabled), c.state) << c.enabled;
    EXPECT_EQ(VMStateString(c.state), c.text) << c.enabled;
    EXPECT_EQ(VMPowerState(c.state), c.power) << c.enabled;
  }
  // newVMState does not produce these two states, so the table can't reach them. "critical" is
  // also the last name in the list and checks the upper bound.
  EXPECT_EQ(VMStateString(VMStateCritical), "critical");
  EXPECT_EQ(VMPowerState(VMStatePausing), "paused");

  // Mixes numeric codes, names in varying case and surrounding blanks. "Sparc" is not in the table
  // and must keep its capital; empty stays empty.
  struct {
    const char* in;
    const char* arch;
  } arches[] = {{" AMD64 ", "x86_64"}, {"9", "x86_64"}, {"i686", "x86"}, {"0", "x86"},   {"ARMv7l", "arm"},
                {"12", "arm64"},     {"aarch64", "arm64"}, {"6", "ia64"}, {" Sparc ", "Sparc"}, {"", ""}};
  for (const auto& c : arches) {
    GuestOS g;
    g.ProcessorArchitecture = c.in;
    EXPECT_EQ(GuestArch(g), c.arch) << c.in;
  }
  // Items that do not parse are skipped; names and values are trimmed.
  auto g = newGuestOS({"<INSTANCE><PROPERTY NAME=\"Name\"><VALUE> OSName </VALUE></PROPERTY>"
                       "<PROPERTY NAME=\"Data\"><VALUE> FreeBSD 13 </VALUE></PROPERTY></INSTANCE>",
                       "<INSTANCE><PROPERTY NAME=\"Name\"><VALUE>OSVersion"});
  // The first item yields a trimmed name and value. The second is cut off in the middle, so its
  // OSVersion must stay empty without spoiling the first.
  EXPECT_EQ(g.OSName, "FreeBSD 13");
  EXPECT_EQ(g.OSVersion, "");
  EXPECT_EQ(GuestOSType(g), "other");
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv

namespace kelvo::agent::platform::windows::hyperv {
namespace {

// Only the queries the inventory cannot do without end it; the others leave
// their facts empty.
TEST_F(Inventory, FailedQueriesEndTheListOnlyWhereItCannotGoOn) {
  // The machine has every fact that a case below takes away, so an empty field can be put down to
  // the fault.
  disk("C:\\v\\a.vhdx", "aaaaaaaa-0000-4000-8000-000000000001", 1);
  ASSERT_TRUE(winsim::AddVM(*machine_, {.id = kGen2, .name = "a", .tpm = true, .macs = {"00155D000001"},
                                         .kvp = std::map<std::string, std::string>{{"OSName", "Ubuntu"}},
                                         .guestAddresses = {"10.0.0.9"}, .disks = {"C:\\v\\a.vhdx"}}));
  // listed says whether listVMs still returns the machine when the given operation fails on that
  // object.
  struct {
    const char* op;
    const char* object;
    bool listed;
  } cases[] = {
      {"ExecQuery", "Msvm_KvpExchangeComponent", true},
      {"ExecQuery", "Msvm_GuestNetworkAdapterConfiguration", true},
      {"ExecQuery", "Msvm_SecuritySettingData", true},
      {"GetVirtualHardDiskSettingData", "Msvm_ImageManagementService", true},
      {"ExecQuery", "Msvm_ComputerSystem", false},
      {"ExecQuery", "Msvm_ImageManagementService", false},
  };
  for (const auto& c : cases) {
    fault(fmt::format(R"({{"op": "{}", "object": "{}", "error": 2147749889}})", c.op, c.object));
    auto vms = listVMs(*conn_);
    // Cleared straight after the call and before the checks, so the fault can't leak into the next
    // case.
    ASSERT_TRUE(machine_->Faults().Clear(c.op));
    ASSERT_EQ(vms.has_value(), c.listed) << c.object;
    if (!c.listed) continue;
    ASSERT_EQ(vms->size(), 1u) << c.object;
    const VM& vm = vms->front();
    // Each comparison works both ways: the fact is missing when its own query failed and must be
    // present in the other cases.
    EXPECT_EQ(vm.GuestOS.OSName.empty(), std::string(c.object) == "Msvm_KvpExchangeComponent") << c.object;
    EXPECT_EQ(vm.GuestOS.IPAddresses.empty(), std::string(c.object) == "Msvm_GuestNetworkAdapterConfiguration")
        << c.object;
    EXPECT_EQ(vm.TPMPresent, std::string(c.object) != "Msvm_SecuritySettingData") << c.object;
    ASSERT_EQ(vm.Disks.size(), 1u);
    // When the image service call fails the disk is still listed, but without an ID.
    EXPECT_EQ(vm.Disks[0].DiskID.Str().empty(), std::string(c.op) == "GetVirtualHardDiskSettingData") << c.object;
    // No case breaks the adapter query, so the address must survive each of them.
    EXPECT_EQ(vm.MACAddresses, std::vector<std::string>{"00:15:5D:00:00:01"}) << c.object;
  }
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv
