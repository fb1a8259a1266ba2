/*
 * Checks the host facts by running HostFacts against a simulated machine and comparing what it
 * reports. The fixture lays out a new machine in a temporary directory for each of its tests, with
 * a clock that stands still and a log kept in memory. A test then changes facts, registry values
 * and faults on that machine and asks again through the same HostFacts object. Such changes pile
 * up within a test unless it clears them, so the order of the steps matters. Two further tests
 * need no machine: one uses a hand-written platform, the other calls the path and query helpers
 * directly.
 */
#include "common/os/os.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/os/host_facts.h"
#include "common/os/os_posix.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"
#include "platform/winsim/pe_image.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/services.h"
#include "platform/winsim/state_file.h"

// Handed to posix_spawnp so that the child gets this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace kelvo::common::os {
namespace {

namespace winsim = platform::winsim;

class HostFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name keep test programs that run side by side, and the
    // tests within one, out of each other's directories.
    root_ = std::filesystem::temp_directory_path() / ("os-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a directory of the same name, since process numbers
    // come round again.
    std::filesystem::remove_all(root_);
    // The layout must be on disk before the Machine object is made on it. A failed ASSERT in SetUp
    // also keeps the test body from running.
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    log_ = std::make_shared<slog::StringWriter>();
    facts_ = std::make_unique<HostFacts>(NewSimPlatform(m_),
                                         slog::NewWithLogger(slog::NewJSONHandler(log_, {slog::LevelTrace})),
                                         [this] { return now_; });
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
  // runs on.
  void fault(const std::string& json) { ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(json)))); }
  void clearFaults() { ASSERT_TRUE(m_->Faults().Clear("")); }
  void fact(const std::string& name, const nlohmann::json& v) { ASSERT_TRUE(winsim::SetFact(*m_, name, v)); }
  void reg(const std::string& key, const std::string& name, const std::string& value) {
    ASSERT_TRUE(winsim::Registry(m_).Set(key, name, {winsim::RegType::Sz, value, {}, {}, 0}));
  }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<slog::StringWriter> log_;
  errs::TimePoint now_{std::chrono::seconds(1'800'000'000)};
  // Declared last and so destroyed first, while now_, which its clock reads through the fixture,
  // still exists.
  std::unique_ptr<HostFacts> facts_;
};

TEST_F(HostFactsTest, ServiceListReportsEachServicesOwnFailures) {
  winsim::ServiceManager scm(m_);
  // The two numbers are the start type and the state. The expectations below show how they are
  // named: start type 2 is "automatic", 4 "disabled", and 0 and 1 "unknown"; state 4 is "running",
  // 7 "paused", 9 "unknown".
  const winsim::ServiceRecord add[] = {
      {"kelvoagent", "Kelvo Agent", 2, 4, "LocalSystem", "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" service"},
      {"BootDrv", "Boot driver", 0, 4, "", ""},
      {"SysDrv", "System driver", 1, 7, "", ""},
      {"Odd", "Odd", 4, 9, "", ""},
      {"CfgDenied", "", 3, 1, "", ""},
      {"BothFail", "", 3, 1, "", ""},
      {"NoOpen", "", 3, 1, "", ""},
  };
  for (const auto& s : add) ASSERT_TRUE(scm.Put(s));
  // The four faults cover three kinds of failure: configuration only, configuration and status
  // together, and a service that cannot be opened at all.
  fault(R"({"op": "QueryServiceConfig", "object": "CfgDenied", "error": 5})");
  fault(R"({"op": "QueryServiceConfig", "object": "BothFail", "error": 5})");
  fault(R"({"op": "QueryServiceStatusEx", "object": "BothFail", "error": 87})");
  fault(R"({"op": "OpenService", "object": "NoOpen", "error": 1060})");

  auto list = facts_->ServiceList();
  ASSERT_TRUE(list);
  // The seven services added above and three that the new machine already has, VSS among them.
  ASSERT_EQ(list->size(), 10u);
  std::map<std::string, ServiceInfo> by;
  for (const auto& s : *list) by[s.Name] = s;
  // The reference stays good although later lookups may insert: a std::map never moves its
  // entries. A missing name would yield an empty entry and fail the comparison.
  const ServiceInfo& agent = by["kelvoagent"];
  EXPECT_EQ(agent.DisplayName, "Kelvo Agent");
  EXPECT_EQ(agent.Status, "running");
  EXPECT_EQ(agent.StartType, "automatic");
  EXPECT_EQ(agent.User, "LocalSystem");
  EXPECT_EQ(agent.Path, "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" service");
  EXPECT_EQ(agent.Error, "");
  EXPECT_EQ(by["VSS"].StartType, "manual");
  EXPECT_EQ(by["VSS"].Status, "stopped");
  EXPECT_EQ(by["BootDrv"].StartType, "unknown");
  EXPECT_EQ(by["SysDrv"].StartType, "unknown");
  EXPECT_EQ(by["SysDrv"].Status, "paused");
  EXPECT_EQ(by["Odd"].StartType, "disabled");
  EXPECT_EQ(by["Odd"].Status, "unknown");
  EXPECT_EQ(by["CfgDenied"].Error, "Access is denied.");
  // The status is still asked for after the configuration has failed, so one error does not hide
  // the other half of the entry.
  EXPECT_EQ(by["CfgDenied"].Status, "stopped");
  EXPECT_EQ(by["CfgDenied"].StartType, "");
  // When both calls fail, the entry holds both messages, the configuration's first, with a blank
  // between them.
  EXPECT_EQ(by["BothFail"].Error, "Access is denied. The parameter is incorrect.");
  EXPECT_EQ(by["BothFail"].Status, "");
  EXPECT_EQ(by["NoOpen"].Error, "The specified service does not exist as an installed service.");
  EXPECT_EQ(by["NoOpen"].DisplayName, "");

  fault(R"({"op": "EnumServicesStatusEx", "error": 5})");
  // Only the first 40 characters are compared, which leaves open how the full text goes on after
  // the message.
  EXPECT_EQ(facts_->ServiceList().error()->Text().substr(0, 40), "failed to list services: Access is denie");
  // The enumeration fault is still set. That the connection's message comes back shows that
  // connecting is the earlier step.
  fault(R"({"op": "OpenSCManager", "error": 5})");
  auto e = facts_->ServiceList();
  ASSERT_FALSE(e);
  EXPECT_EQ(errs::Nearest(e.error())->Message(), "failed to connect to service manager: Access is denied.");
}

TEST_F(HostFactsTest, ProcessListReadsRealProcesses) {
  pid_t child = 0;
  // Thirty seconds outlast the polling below, and they end the child by themselves should an
  // ASSERT leave the test before the kill.
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto find = [&]() -> std::optional<ProcessInfo> {
    auto list = facts_->ProcessList();
    EXPECT_TRUE(list);
    for (const auto& p : list.value_or(std::vector<ProcessInfo>{})) {
      if (p.PID == child) return p;
    }
    return std::nullopt;
  };
  // The child may still be the test's own image for a moment after the spawn.
  std::optional<ProcessInfo> p;
  // At most 200 tries with 10 ms between them, so about two seconds of waiting; the first try
  // comes without a pause.
  for (int i = 0; i < 200 && (!p || p->Name != "sleep"); ++i) {
    if (i) ::usleep(10'000);
    p = find();
  }
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "sleep");
  EXPECT_EQ(p->CommandLine, "sleep 30");
  // For any other user the expected text would depend on the host's accounts, so only root is
  // checked.
  if (::geteuid() == 0) {
    EXPECT_EQ(p->User, "NT AUTHORITY\\SYSTEM");
  }
  EXPECT_GT(p->PeakMemoryResidentBytes, 0u);
  ASSERT_TRUE(p->StartTime);
  EXPECT_GT(*p->StartTime, errs::TimePoint{});

  // The faults are matched by the name in /proc, which stays "sleep", while the reported name
  // comes from the image path. So the name turns into "unknown" and the command line is still
  // read.
  fault(R"({"op": "QueryFullProcessImageName", "object": "sleep", "error": 5})");
  fault(R"({"op": "GetProcessTimes", "object": "sleep", "error": 5})");
  p = find();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "unknown");
  EXPECT_EQ(p->CommandLine, "sleep 30");
  EXPECT_FALSE(p->StartTime) << "unknown: the zero time, not 1970";
  // CPU usage rests on the same process times as the start time, so the one fault takes away both.
  EXPECT_EQ(p->CPUUsagePercent, 0u);

  fault(R"({"op": "EnumProcesses", "error": 5})");
  auto failed = facts_->ProcessList();
  ASSERT_FALSE(failed);
  EXPECT_EQ(errs::Nearest(failed.error())->Message(), "failed to get process list: Access is denied.");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(HostFactsTest, FirmwareVersionAndBootTime) {
  struct Case {
    nlohmann::json type;
    std::string want, err;
  } cases[] = {{1, "BIOS", ""}, {2, "UEFI", ""}, {3, "", "unknown firmware type"}};
  for (const auto& c : cases) {
    fact("firmware_type", c.type);
    auto r = facts_->FirmwareType();
    if (c.err.empty()) {
      EXPECT_EQ(r.value_or("?"), c.want);
    } else {
      ASSERT_FALSE(r);
      auto e = errs::Nearest(r.error());
      EXPECT_EQ(e->Message(), c.err);
      EXPECT_EQ(e->Fields().at("firmware_type").Text(), "3");
    }
  }
  // The firmware fact is still 3 from the last case; the system's message instead of "unknown
  // firmware type" shows that the fault comes before the fact.
  fault(R"({"op": "GetFirmwareType", "error": 1})");
  EXPECT_EQ(errs::Nearest(facts_->FirmwareType().error())->Message(), "Incorrect function.");

  EXPECT_EQ(facts_->Version(), "10.0.19045");
  // 300 - 256 = 44 and 70000 - 65536 = 4464, while 1 fits as it is. The new value is seen because
  // this Version reads the machine at each call.
  fact("os_version", "300.1.70000");  // major and minor are bytes, the build 16 bits
  EXPECT_EQ(facts_->Version(), "44.1.4464");

  // The fixture's clock stands at 1,800,000,000, so the machine has been up for 10,000 seconds;
  // BootTime has to get back from that span to the exact second.
  fact("boot_time", 1'799'990'000);
  EXPECT_EQ(facts_->BootTime().value_or(errs::TimePoint{}), errs::TimePoint(std::chrono::seconds(1'799'990'000)));
  fault(R"({"op": "GetTickCount64", "error": 5})");
  EXPECT_EQ(facts_->BootTime().error()->Text(), "Access is denied.");
}

TEST_F(HostFactsTest, FileVersions) {
  EXPECT_EQ(facts_->OSFeatureVersion().value_or("?"), "10.0.19041");
  EXPECT_EQ(facts_->FileVersion("C:\\Windows\\System32\\kernel32.dll").value_or("?"), "10.0.19041.3636");
  // Written by its place under the machine's root, then asked for by its Windows path.
  ASSERT_TRUE(winsim::WriteFileAtomic(m_->File("drives/C/plain.dll"), winsim::BuildPEImage("")));
  auto r = facts_->FileVersion("C:\\plain.dll");
  ASSERT_FALSE(r);
  auto e = errs::Nearest(r.error());
  EXPECT_TRUE(e->Message().starts_with("failed to get file version: failed to get VersionInfo: ")) << e->Message();
  EXPECT_EQ(e->Fields().at("path").Text(), "C:\\plain.dll");
  // Names no object, so it also strikes the lookup of kernel32.dll. The caller gave no path here,
  // yet the error must tell which file was read.
  fault(R"({"op": "GetFileVersionInfoSize", "error": 2})");
  EXPECT_EQ(errs::Nearest(facts_->OSFeatureVersion().error())->Fields().at("path").Text(),
            "C:\\Windows\\System32\\kernel32.dll");
}

TEST_F(HostFactsTest, HostIdentityAndModel) {
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string crypt = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
  // Upper-case letters on purpose: the host ID is expected in lower case.
  reg(crypt, "MachineGuid", "0A1B2C3D-1111-2222-3333-444455556666");
  auto h = facts_->Host();
  ASSERT_TRUE(h) << h.error()->Text();
  EXPECT_EQ(h->OS, "windows");
  EXPECT_EQ(h->Platform, "Microsoft Windows 10 Pro");
  EXPECT_EQ(h->HostID, "0a1b2c3d-1111-2222-3333-444455556666");
  EXPECT_EQ(h->Manufacturer, "Kelvo Simulation");
  EXPECT_EQ(h->SystemModel, "Simulated Machine");
  EXPECT_EQ(h->Fields().at("system_model").Text(), "Simulated Machine");

  // The product name says "Windows 10" for later builds too, so the build number decides: 21999
  // stays 10, 22000 becomes 11. "Microsoft" is put in front only where the name lacks it.
  struct Case {
    std::string product, build, csd, want;
  } cases[] = {
      {"Windows 10 Pro", "22631", "", "Microsoft Windows 11 Pro"},
      {"Windows 10 Pro", "22000", "", "Microsoft Windows 11 Pro"},
      {"Windows 10 Pro", "21999", "", "Microsoft Windows 10 Pro"},
      {"Microsoft Windows Server 2008 R2 Standard", "7601", "Service Pack 1",
       "Microsoft Windows Server 2008 R2 Standard Service Pack 1"},
  };
  for (const auto& c : cases) {
    reg(cv, "ProductName", c.product);
    reg(cv, "CurrentBuildNumber", c.build);
    // Nothing removes the value again, so a case with a service pack has to come after those
    // without one.
    if (!c.csd.empty()) reg(cv, "CSDVersion", c.csd);
    EXPECT_EQ(facts_->Host()->Platform, c.want);
  }

  struct Failure {
    std::function<void()> arrange;
    std::string message;
  } failures[] = {
      {[&] { reg(crypt, "MachineGuid", "short"); }, "unknown host status: machine GUID has 5 characters, not 36"},
      {[&] { fault(R"({"op": "RegOpenKey", "object": "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "error": 5})"); },
       "unknown host status: Access is denied."},
      {[&] {
         // A fault on a value names the key and the value joined by a backslash, one on opening
         // names the key alone. The doubled backslashes are JSON escapes, as the raw string leaves
         // them untouched.
         fault(R"({"op": "RegQueryValue",
                   "object": "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\CurrentBuildNumber",
                   "error": 5})");
       },
       "unknown host status: Access is denied."},
      {[&] { fault(R"({"op": "ExecQuery", "object": "Win32_ComputerSystem", "error": "WBEM_E_FAILED"})"); },
       "unknown computer system info: failed to get computer system info: Generic failure"},
      {[&] { fault(R"({"op": "ExecQuery", "object": "Win32_ComputerSystem", "empty": true})"); },
       "unknown computer system info: no computer system info found via WMI"},
  };
  for (const auto& f : failures) {
    // Each case starts without faults and with a valid GUID; otherwise the cause of the case
    // before would still be in place.
    clearFaults();
    reg(crypt, "MachineGuid", "0a1b2c3d-1111-2222-3333-444455556666");
    f.arrange();
    auto r = facts_->Host();
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(errs::Nearest(r.error())->Message(), f.message);
  }
}

TEST_F(HostFactsTest, SystemVolumeAndElevation) {
  fact("system_volume", "\\\\?\\Volume{1b2c3d4e-0000-0000-0000-100000000000}\\");
  EXPECT_EQ(facts_->SystemVolume().value_or("?"), "\\\\?\\Volume{1b2c3d4e-0000-0000-0000-100000000000}\\");
  fact("system_volume", "");
  EXPECT_FALSE(facts_->SystemVolume());

  // Until the fact is set, elevation follows the effective user, so the test holds both for root
  // and for others.
  EXPECT_EQ(facts_->IsSuperUser(), ::geteuid() == 0);
  fact("elevation", "elevated");
  EXPECT_TRUE(facts_->IsSuperUser());
  fault(R"({"op": "OpenProcessToken", "error": 5})");
  // The fact still says elevated: a token that cannot be read counts as not elevated.
  EXPECT_FALSE(facts_->IsSuperUser());
}

TEST_F(HostFactsTest, DirectoriesFallBackToFixedPaths) {
  EXPECT_EQ(facts_->VendorDir(), "C:\\Program Files\\kelvo");
  EXPECT_EQ(facts_->System32Dir(), "C:\\Windows\\System32");
  // Lookups that succeed must not log anything.
  EXPECT_EQ(log_->String(), "");

  fault(R"({"op": "SHGetKnownFolderPath", "object": "ProgramFilesX64", "error": "0x80070002"})");
  // Without the Program Files folder the vendor directory falls back to one directly under C:\.
  EXPECT_EQ(Join({facts_->VendorDir(), "agent", "KelvoCBT.dll"}), "C:\\kelvo\\agent\\KelvoCBT.dll");
  EXPECT_NE(log_->String().find(R"("msg":"Can not determine Program Files (x64) folder: ")"), std::string::npos)
      << log_->String();

  fact("known_folders.System", "D:\\Win\\Sys32");
  EXPECT_EQ(facts_->System32Dir(), "D:\\Win\\Sys32");
  fault(R"({"op": "SHGetKnownFolderPath", "object": "System", "error": "E_FAIL"})");
  // The fixed path comes back, not the D: folder of the call before, so no earlier answer is kept.
  EXPECT_EQ(facts_->System32Dir(), "C:\\Windows\\System32");
  EXPECT_NE(log_->String().find(R"("msg":"Can not determine System32 folder: ")"), std::string::npos);
}

// A System folder whose text is not UTF-8 (an unpaired surrogate on Windows).
TEST(HostFacts, System32PathThatIsNotUTF8) {
  // Only KnownFolder matters to this test; the other calls return plain fillers.
  struct BadFolder final : Platform {
    errs::Result<std::vector<std::uint32_t>> ProcessIDs() override { return {}; }
    RawProcess QueryProcess(std::uint32_t) override { return {}; }
    errs::Result<std::unique_ptr<ScmSession>> ConnectSCM() override { return std::unexpected(errs::Plain("x")); }
    errs::Result<std::uint32_t> GetFirmwareType() override { return 0; }
    std::array<std::uint32_t, 3> RtlGetVersion() override { return {}; }
    errs::Result<std::uint64_t> TickCount(std::int64_t) override { return 0; }
    errs::Result<std::string> RegString(const std::string&, const std::string&) override { return ""; }
    errs::Result<std::vector<WmiRow>> WmiQuery(const std::string&) override { return {}; }
    // ED A0 80 would be the encoding of the surrogate U+D800, which UTF-8 does not allow.
    errs::Result<std::string> KnownFolder(const std::string&) override { return std::string("C:\\W\xED\xA0\x80"); }
    errs::Result<bool> TokenElevated() override { return false; }
    errs::Result<fileversion::Info> FileVersionInfo(const std::string&) override { return fileversion::Info(); }
  };
  auto log = std::make_shared<slog::StringWriter>();
  HostFacts facts(std::make_shared<BadFolder>(), slog::NewWithLogger(slog::NewJSONHandler(log)));
  EXPECT_EQ(facts.System32Dir(), "C:\\Windows\\System32");
  EXPECT_NE(log->String().find(R"("msg":"System32 folder path is not valid UTF-8")"), std::string::npos);
  // The path is logged byte by byte in hex: 43 3a 5c 57 is "C:\W", followed by the three bad
  // bytes.
  EXPECT_NE(log->String().find(R"("path_in_hex":"433a5c57eda080")"), std::string::npos) << log->String();
}

// The cases pin down the edges: ".." cannot climb above a drive root but is kept in a relative
// path, slashes become backslashes, empty parts vanish, a server path keeps its two leading
// backslashes, and no parts give an empty text.
TEST(Paths, JoinCleansWindowsPaths) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  } cases[] = {
      {{"C:\\", "kelvo"}, "C:\\kelvo"},
      {{"C:\\Program Files", "kelvo", "agent", "KelvoCBT.dll"}, "C:\\Program Files\\kelvo\\agent\\KelvoCBT.dll"},
      {{"C:\\Windows\\System32\\", "\\drivers", "KelvoCBT.sys"}, "C:\\Windows\\System32\\drivers\\KelvoCBT.sys"},
      {{"C:\\a", "..", "..", "b"}, "C:\\b"},
      {{"C:/a/./b", "", "c"}, "C:\\a\\b\\c"},
      {{"a", "..", "..", "b"}, "..\\b"},
      {{"\\\\server\\share", "x"}, "\\\\server\\share\\x"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.parts), c.want);
  // The comparison is exact, so the blank at the end of the query is part of what is expected.
  EXPECT_EQ(WmiSelect({"Manufacturer", "Model"}, "win32_ComputerSystem", ""),
            "SELECT Manufacturer, Model FROM win32_ComputerSystem ");
}

}  // namespace
}  // namespace kelvo::common::os
