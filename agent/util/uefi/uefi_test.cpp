/*
 * Tests the variable reader in two ways. Most cases run it over a simulated machine whose
 * variables, facts and faults they set beforehand, covering which variables are listed and how
 * failures are worded. The last one uses a hand-written firmware to reach the retry limit, since
 * it needs a name list that grows at each call.
 */
#include "agent/util/uefi/uefi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/util/uefi/uefi_posix.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/firmware.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::util::uefi {
namespace {

namespace winsim = platform::winsim;
constexpr char kGlobal[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr char kSecurity[] = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

// Gives each test its own machine directory, named after process and test, and removes it
// afterwards. The firmware shares the machine with the test, so facts and faults set through m_
// take effect on the next read.
class UEFITest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("uefi-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    fw_ = NewFirmwareOnMachine(m_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // A failed ASSERT here leaves only this helper; the calling test goes on, marked as failed.
  void fault(const std::string& j) { ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(j)))); }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<Firmware> fw_;
};

TEST_F(UEFITest, ReadsBothNamespacesInNameListOrderAndSkipsTheRest) {
  ASSERT_TRUE(winsim::SetEFIVar(*m_, {"Ab", kGlobal, 7, {0x01, 0xAB}}));
  // One byte over the reader's buffer, against Full below, which fills it exactly: 98305 is
  // skipped and 98304 is read.
  ASSERT_TRUE(winsim::SetEFIVar(*m_, {"Big", kGlobal, 7, std::vector<std::uint8_t>(maxVariableDataSize + 1, 1)}));
  ASSERT_TRUE(winsim::SetEFIVar(*m_, {"Full", kSecurity, 7, std::vector<std::uint8_t>(maxVariableDataSize, 2)}));
  ASSERT_TRUE(winsim::SetEFIVar(*m_, {"Empty", kGlobal, 7, {}}));
  ASSERT_TRUE(winsim::SetEFIVar(*m_, {"Denied", kGlobal, 7, {0x05}}));
  fault(R"({"op": "GetFirmwareEnvironmentVariableEx", "object": "Denied", "error": 5})");

  auto vars = VariablesFrom(*fw_);
  ASSERT_TRUE(vars) << vars.error()->Text();
  std::vector<std::string> names;
  for (const auto& v : vars->Variables) names.push_back(v->Name + "/" + v->GUID);
  // init's VendorConfig lives in a third namespace; Big does not fit the
  // buffer; Empty reads 0 bytes; Denied fails to read.
  EXPECT_EQ(names, (std::vector<std::string>{"Ab/" + std::string(kGlobal), "BootCurrent/" + std::string(kGlobal),
                                             "BootOrder/" + std::string(kGlobal), "Full/" + std::string(kSecurity),
                                             "SecureBoot/" + std::string(kGlobal), "SetupMode/" + std::string(kGlobal),
                                             "db/" + std::string(kSecurity)}));
  EXPECT_EQ(vars->Variables[0]->Data, "01ab");
  EXPECT_EQ(vars->Variables[0]->Attr, 7u);
  // Two hex digits for each byte: 98304 bytes give 196608 characters.
  EXPECT_EQ(vars->Variables[3]->Data.size(), 2 * maxVariableDataSize);
  EXPECT_EQ(vars->Variables[6]->Attr, 0x27u);
}

TEST_F(UEFITest, FailuresOfTheMachine) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;
    bool notUEFI = false;
  } cases[] = {
      {"BIOS", [&] { ASSERT_TRUE(winsim::SetFact(*m_, "firmware_type", 1)); }, "system not booted with UEFI", true},
      {"privilege", [&] { fault(R"({"op": "AdjustTokenPrivileges", "error": 1300})"); },
       "unable to enable SeSystemEnvironmentPrivilege"},
      {"enumeration", [&] { fault(R"({"op": "NtEnumerateSystemEnvironmentValuesEx", "error": "0xC0000022"})"); },
       "unable to enumerate EFI variable names: NTSTATUS 0xC0000022"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(m_->Faults().Clear(""));
    // The BIOS row leaves the type at 1, which would make the rows after it fail as "not UEFI"
    // before reaching their own fault.
    ASSERT_TRUE(winsim::SetFact(*m_, "firmware_type", 2));
    c.setup();
    auto vars = VariablesFrom(*fw_);
    ASSERT_FALSE(vars) << c.name;
    // Compares the error itself, not its text: wrapping it on the way up would break this check.
    EXPECT_EQ(vars.error() == ErrNotUEFIBooted(), c.notUEFI) << c.name;
    // A prefix test, because the privilege row gives only the start of its message.
    EXPECT_EQ(vars.error()->Text().rfind(c.text, 0), 0u) << c.name << ": " << vars.error()->Text();
  }
}

// A firmware whose name list grows between every two calls.
class GrowingFirmware final : public Firmware {
 public:
  errs::Status EnablePrivilege() override { return errs::Ok(); }
  // Asks for 64 bytes more than it was just offered: the calls report 64, 128, 192 and 256, so no
  // buffer is ever large enough.
  std::uint32_t EnumerateValues(std::uint32_t, std::uint8_t*, std::uint32_t* len) override {
    ++calls;
    *len += 64;
    return statusBufferTooSmall;
  }
  std::uint32_t GetVariable(const std::u16string&, const std::u16string&, std::span<std::uint8_t>,
                            std::uint32_t*) override {
    // Not reached in this test, since enumeration fails first.
    return 0;
  }
  int calls = 0;
};

TEST(UEFI, ANameListThatKeepsGrowingGivesUpAfterFourCalls) {
  GrowingFirmware fw;
  auto vars = VariablesFrom(fw);
  ASSERT_FALSE(vars);
  EXPECT_EQ(fw.calls, enumerateVarNamesRetryCount);
  EXPECT_NE(vars.error()->Text().find("efi variable list kept growing during enumeration"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::agent::util::uefi
