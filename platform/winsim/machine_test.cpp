/*
 * Exercises the simulated machine from path mapping up to its registry, services and host calls.
 * The mapper tests use made-up roots and compare text, while the MachineTest cases run on a
 * machine that InitMachine creates for each of them. Those tests inject faults through the
 * machine's own table and then check that the calls report the matching Windows error numbers.
 * Expected values such as the product name, the build number and the service list come from what
 * InitMachine writes, so a change there shows up here.
 */
#include "platform/winsim/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/winsim/host.h"
#include "platform/winsim/init.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/services.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {
namespace {

namespace fs = std::filesystem;

// Gives -1 for an error that is not a SysError, so the comparison in the test fails instead of
// following a null pointer.
int code(const errs::Err& e) {
  auto se = errs::As<errs::SysError>(e);
  return se ? se->code() : -1;
}

// Gives each test a fresh machine in a temporary directory named after the process id and the
// test, so test processes running side by side do not share state.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("winsim-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // InitMachine refuses a root that already holds a machine, so the remains of an earlier run
    // with the same process id have to go first.
    fs::remove_all(dir_);
    ASSERT_TRUE(InitMachine(dir_.string()));
    m_ = std::make_shared<const Machine>(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Adds one fault, written as JSON, to the machine's table. A failed ASSERT_TRUE returns from
  // this helper only; the calling test carries on.
  void fault(const std::string& json) {
    auto f = FaultFromJSON(nlohmann::json::parse(json));
    ASSERT_TRUE(f) << f.error()->Text();
    ASSERT_TRUE(m_->Faults().Add(*f));
  }

  fs::path dir_;
  std::shared_ptr<const Machine> m_;
};

TEST(PathMapper, MapsWindowsTextsOntoTheRoot) {
  // The trailing slash checks that the root is normalised, since the expected paths contain no
  // double slash.
  Machine m("/r/");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\ProgramData\\kelvo\\agent", "/r/ProgramData/kelvo/agent"},
      {"c:\\programdata\\kelvo", "/r/ProgramData/kelvo"},
      {"C:\\Program Files\\kelvo\\agent\\KelvoCBT.dll", "/r/Program Files/kelvo/agent/KelvoCBT.dll"},
      {"C:\\Windows\\System32\\kernel32.dll", "/r/Windows/System32/kernel32.dll"},
      {"C:/Windows//System32/./drivers/../kernel32.dll", "/r/Windows/System32/kernel32.dll"},
      {"C:\\", "/r/drives/C"},
      {"C:\\..\\..\\etc\\passwd", "/r/drives/C/etc/passwd"},
      {"C:\\ProgramDataX\\a", "/r/drives/C/ProgramDataX/a"},
      {"d:\\KelvoRestore\\f.txt", "/r/drives/D/KelvoRestore/f.txt"},
      {"D:\\ProgramData", "/r/drives/D/ProgramData"},
      {"\\\\?\\C:\\Windows", "/r/Windows"},
      {"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\kelvo\\agent.sock",
       "/r/pipes/protectedprefix%5Cadministrators%5Ckelvo%5Cagent.sock"},
      {"/tmp/x", "/tmp/x"},
      {"relative/file", "relative/file"},
  };
  for (const auto& c : cases) {
    auto got = m.MapPath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // These are the refused forms: a volume GUID, a physical drive, a UNC share and a drive-relative
  // path. They must give an error and not come back unchanged as the POSIX path does.
  for (std::string bad : {"\\\\?\\Volume{1b2c}\\", "\\\\.\\PhysicalDrive0", "\\\\server\\share\\x", "C:relative"}) {
    EXPECT_FALSE(m.MapPath(bad)) << bad;
  }
}

TEST(PathMapper, LongPipeNamesAreHashedToFitASocketPath) {
  // This root has 45 characters. The plain path would need 45 + 7 + 80 = 132, over the limit of
  // 107, while the hashed one takes 45 + 24 = 69.
  Machine m("/tmp/" + std::string(40, 'r'));
  std::string a = "\\\\.\\pipe\\" + std::string(80, 'a'), b = "\\\\.\\pipe\\" + std::string(80, 'b');
  auto pa = m.MapPath(a), pb = m.MapPath(b), pa2 = m.MapPath("\\\\.\\pipe\\" + std::string(80, 'A'));
  ASSERT_TRUE(pa && pb && pa2);
  EXPECT_LE(pa->size(), kMaxSocketPath);
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(*pa, *pa2) << "pipe names are case-insensitive";
}

TEST(PathMapper, WindowsPathReversesTheMapping) {
  Machine m("/r");
  // The round trip holds for texts already in the mapper's spelling; "c:/windows" would come back
  // as "C:\Windows". The bare "C:\" covers the branch that adds the backslash again.
  for (std::string w : {"C:\\ProgramData\\kelvo\\x.log", "D:\\a\\b", "C:\\Windows\\Temp\\x-1", "C:\\"}) {
    auto host = m.MapPath(w);
    ASSERT_TRUE(host);
    EXPECT_EQ(m.WindowsPath(*host).value_or("none"), w);
  }
  // This file is under the root but in no drive folder, so it has no Windows text.
  EXPECT_FALSE(m.WindowsPath("/r/machine.json"));
  EXPECT_FALSE(m.WindowsPath("/elsewhere/x"));
}

TEST(Discovery, ConfBesideTheExecutableNamesTheRoot) {
  fs::path bin = fs::temp_directory_path() / ("winsim-conf-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  EXPECT_FALSE(RootFromConf(bin.string()));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. The blank line and the spaces check skipping and trimming.
  std::ofstream(bin / "kelvo-machine.conf") << "\n  /srv/machine-a  \n";
  EXPECT_EQ(RootFromConf(bin.string()).value_or(""), "/srv/machine-a");
  std::ofstream(bin / "kelvo-machine.conf") << "m\n";
  EXPECT_EQ(RootFromConf(bin.string()).value_or(""), bin.string() + "/m");
  fs::remove_all(bin);
}

TEST_F(MachineTest, FaultsFireOnEveryCallOrOnlyTheNthAcrossTableInstances) {
  fault(R"({"op": "OpenService", "object": "VSS", "error": "ERROR_ACCESS_DENIED"})");
  fault(R"({"op": "QueryServiceStatusEx", "object": "*", "call": 2, "timeout": true})");
  // A second table on the same file has to see the faults added through the first and share its
  // call count.
  FaultTable other(m_->File("faults.json"));  // another process's view

  auto f = m_->Faults().Check("openservice", "vss");
  ASSERT_TRUE(f);
  EXPECT_EQ(code(f->AsError()), 5);
  EXPECT_FALSE(m_->Faults().Check("OpenService", "EventLog"));

  // This is the first matching call, the one through the other table is the second and fires, and
  // the third passes again. The "*" object makes calls for different services count together.
  EXPECT_FALSE(m_->Faults().Check("QueryServiceStatusEx", "EventLog"));
  auto second = other.Check("QueryServiceStatusEx", "VSS");
  ASSERT_TRUE(second);
  EXPECT_EQ(code(second->AsError()), 1460);
  EXPECT_FALSE(m_->Faults().Check("QueryServiceStatusEx", "VSS"));

  EXPECT_EQ(m_->Faults().Clear("OpenService").value_or(0), 1u);
  EXPECT_FALSE(m_->Faults().Check("OpenService", "VSS"));
  // A fault may not carry both an error and a timeout, and an unknown error name is refused.
  EXPECT_FALSE(FaultFromJSON(nlohmann::json::parse(R"({"op": "X", "error": 5, "timeout": true})")));
  EXPECT_FALSE(FaultFromJSON(nlohmann::json::parse(R"({"op": "X", "error": "NO_SUCH_NAME"})")));
}

TEST_F(MachineTest, RegistryTellsMissingWrongTypeAndDeniedApart) {
  Registry reg(m_);
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(reg.GetString("hklm\\software\\microsoft\\windows nt\\currentversion", "productname").value_or(""),
            "Windows 10 Pro");
  EXPECT_EQ(reg.GetInteger(cv, "UBR").value_or(0), 3636u);
  // UBR holds an integer, so reading it as a string gives 1630 (unsupported type), distinct from 2
  // for a missing value or key.
  EXPECT_EQ(code(reg.GetString(cv, "UBR").error()), 1630);
  EXPECT_EQ(code(reg.GetString(cv, "NoSuchValue").error()), 2);
  EXPECT_EQ(code(reg.GetString("HKLM\\SOFTWARE\\Nope", "X").error()), 2);
  fault(R"({"op": "RegOpenKey", "object": "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "error": 5})");
  EXPECT_EQ(code(reg.GetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid").error()), 5);

  auto multi = RegValue::Parse(RegType::MultiSz, {"a", "b"});
  auto bin = RegValue::Parse(RegType::Binary, {"00ff10"});
  auto qw = RegValue::Parse(RegType::Qword, {"0x100000000"});
  ASSERT_TRUE(multi && bin && qw);
  // 0x100000000 is one more than 32 bits can hold, so it is refused as a Dword though accepted as
  // a Qword above.
  EXPECT_FALSE(RegValue::Parse(RegType::Dword, {"0x100000000"}));
  ASSERT_TRUE(reg.Set("HKLM\\SOFTWARE\\Kelvo", "List", *multi));
  ASSERT_TRUE(reg.Set("HKLM\\SOFTWARE\\Kelvo", "Blob", *bin));
  ASSERT_TRUE(reg.Set("HKLM\\SOFTWARE\\Kelvo", "Big", *qw));
  EXPECT_EQ(reg.Query("HKLM\\SOFTWARE\\Kelvo", "list")->strings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reg.Query("HKLM\\SOFTWARE\\Kelvo", "Blob")->bytes, (std::vector<std::uint8_t>{0, 0xff, 0x10}));
  EXPECT_EQ(reg.GetInteger("HKLM\\SOFTWARE\\Kelvo", "Big").value_or(0), 0x100000000u);
  // Deleting a parent key must take its subkeys along, so the value set below Kelvo is gone too.
  ASSERT_TRUE(reg.DeleteKey("HKLM\\SOFTWARE"));
  EXPECT_EQ(code(reg.Query("HKLM\\SOFTWARE\\Kelvo", "Big").error()), 2);
}

TEST_F(MachineTest, ServiceManagerAnswersInWindowsTerms) {
  ServiceManager scm(m_);
  EXPECT_EQ(scm.EnumServices().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"EventLog", "VSS", "Winmgmt"}));
  EXPECT_EQ(code(scm.OpenService("NoSuch").error()), 1060);
  // The third field is the start type and the fourth the status, which the queries further down
  // read back.
  ASSERT_TRUE(scm.Put({"kelvoagent", "Kelvo Agent", 2, 4, "LocalSystem", "agent.exe service"}));
  ASSERT_TRUE(scm.Put({"VSS", "Volume Shadow Copy", 4, 1, "LocalSystem", "vssvc.exe"}));  // replaced in place
  auto names = scm.EnumServices();
  ASSERT_TRUE(names);
  // The order is part of the check: VSS stays second after being replaced.
  EXPECT_EQ(*names, (std::vector<std::string>{"EventLog", "VSS", "Winmgmt", "kelvoagent"}));
  EXPECT_EQ(scm.QueryServiceConfig("vss")->startType, 4u);
  EXPECT_EQ(scm.QueryServiceStatus("kelvoagent").value_or(0), 4u);
  fault(R"({"op": "QueryServiceConfig", "object": "kelvoagent", "error": 5})");
  EXPECT_EQ(code(scm.QueryServiceConfig("kelvoagent").error()), 5);
  ASSERT_TRUE(scm.Delete("kelvoagent"));
  // A second delete reports 1060, the same number as opening an unknown service.
  EXPECT_EQ(code(scm.Delete("kelvoagent").error()), 1060);
}

TEST_F(MachineTest, HostCallsAnswerFromFactsAndFaults) {
  EXPECT_EQ(GetFirmwareType(*m_).value_or(0), 2u);
  auto v = RtlGetVersion(*m_);
  // Folds the version into one number: 10.0.19045 gives 10,000,000 + 0 + 19,045.
  EXPECT_EQ(v.major * 1'000'000 + v.minor * 100'000 + v.build, 10'019'045u);
  ASSERT_TRUE(SetFact(*m_, "boot_time", 1'700'000'000));
  // The boot time is in seconds and the current time in milliseconds, so 1,700,000,123,456 -
  // 1,700,000,000,000 leaves 123,456.
  EXPECT_EQ(GetTickCount64(*m_, 1'700'000'123'456).value_or(0), 123'456u);
  EXPECT_EQ(KnownFolderPath(*m_, "programfilesx64").value_or(""), "C:\\Program Files");
  // This call reports an HRESULT, here Windows error 2 wrapped as 0x80070002. The cast is needed
  // because code returns a signed int.
  EXPECT_EQ(static_cast<std::uint32_t>(code(KnownFolderPath(*m_, "Fonts").error())), 0x80070002u);
  ASSERT_TRUE(SetFact(*m_, "known_folders.Fonts", "C:\\Windows\\Fonts"));
  EXPECT_EQ(KnownFolderPath(*m_, "Fonts").value_or(""), "C:\\Windows\\Fonts");
  ASSERT_TRUE(SetFact(*m_, "elevation", "limited"));
  // The fallback is true, so a failed query fails the test as well.
  EXPECT_FALSE(TokenElevated(*m_).value_or(true));

  // The class name's case and the trailing space must not matter.
  auto rows = ExecQuery(*m_, "root\\cimv2", "SELECT Manufacturer, Model FROM win32_ComputerSystem ");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["Model"], "Simulated Machine");
  EXPECT_EQ(static_cast<std::uint32_t>(code(ExecQuery(*m_, "root\\cimv2", "SELECT * FROM Win32_Process").error())),
            kWbemEInvalidQuery);
  // An "empty" fault makes the query succeed with no rows, which callers must tell apart from an
  // error.
  fault(R"({"op": "ExecQuery", "object": "Win32_ComputerSystem", "empty": true})");
  EXPECT_TRUE(ExecQuery(*m_, "root\\cimv2", "SELECT Manufacturer, Model FROM win32_ComputerSystem")->empty());
  fault(R"({"op": "GetFirmwareType", "error": 87})");
  EXPECT_EQ(GetFirmwareType(*m_).error()->Text(), "The parameter is incorrect.");
}

TEST_F(MachineTest, InitRefusesAnExistingMachine) {
  // SetUp has already created a machine here, so a second init has to fail and leave its files in
  // place.
  EXPECT_FALSE(InitMachine(dir_.string()));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Windows/System32/kernel32.dll"));
  EXPECT_TRUE(fs::is_directory(dir_ / "drives/C"));
  EXPECT_EQ(fs::status(dir_ / "Windows/System32/vssadmin.exe").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

}  // namespace
}  // namespace kelvo::platform::winsim
