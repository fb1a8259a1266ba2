// Auto-logon detection on a simulated machine: its registry with typed
// values, its LSA secrets, its System event log; the process list is a
// fixed list per case (the agent's black-box boot verification test runs
// the real programs).
#include "agent/util/autologon/autologon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/util/autologon/autologon_posix.h"
#include "agent/util/eventlog/eventlog_posix.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"
#include "platform/winsim/lsa.h"
#include "platform/winsim/registry.h"

namespace kelvo::agent::util::autologon {
namespace {

namespace winsim = ::kelvo::platform::winsim;
using ::testing::HasSubstr;

const errs::TimePoint bootAt{std::chrono::seconds(1'800'000'000)};

class AutoLogonTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("autologon-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine(dir_.string()));
    m_ = std::make_shared<winsim::Machine>(dir_.string());
    // Windows always has the key; most machines have no auto-logon values.
    text("Shell", "explorer.exe");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void text(const std::string& name, const std::string& v) {
    ASSERT_TRUE(winsim::Registry(m_).Set(winlogonKey, name, {winsim::RegType::Sz, v, {}, {}, 0}));
  }
  void number(const std::string& name, std::uint64_t v, winsim::RegType t = winsim::RegType::Dword) {
    ASSERT_TRUE(winsim::Registry(m_).Set(winlogonKey, name, {t, {}, {}, {}, v}));
  }
  void fault(const std::string& json) { ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(json)))); }
  void logon(errs::TimePoint at) {
    winsim::StoredEvent e;
    e.provider = "Microsoft-Windows-Winlogon";
    e.id = 7001;
    e.time = errs::FormatTime(at);
    ASSERT_TRUE(winsim::AppendEvent(*m_, "System", e));
  }
  Detector detector() {
    return Detector({.platform = NewSimulatedPlatform(m_),
                     .processNames = [this]() -> errs::Result<std::vector<std::string>> { return processes_; },
                     .events = eventlog::New(eventlog::NewApiOnMachine(m_)),
                     .bootTime = []() -> errs::Result<errs::TimePoint> { return bootAt; }});
  }

  std::filesystem::path dir_;
  std::shared_ptr<winsim::Machine> m_;
  std::vector<std::string> processes_ = {"System", "svchost.exe"};
};

// A flag is the text "1" or the number 1; anything else is no, and a
// value that is neither text nor number fails with the number read's error.
TEST_F(AutoLogonTest, RegistryFlagBranches) {
  struct Case {
    std::string name;
    std::function<void(AutoLogonTest&)> arrange;
    std::optional<bool> want;  // none: an error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"text 1", [](auto& t) { t.text("AutoAdminLogon", "1"); }, true, ""},
      {"DWORD 1", [](auto& t) { t.number("AutoAdminLogon", 1); }, true, ""},
      {"QWORD 1", [](auto& t) { t.number("AutoAdminLogon", 1, winsim::RegType::Qword); }, true, ""},
      {"text 01", [](auto& t) { t.text("AutoAdminLogon", "01"); }, false, ""},
      {"text yes", [](auto& t) { t.text("AutoAdminLogon", "yes"); }, false, ""},
      {"DWORD 2", [](auto& t) { t.number("AutoAdminLogon", 2); }, false, ""},
      {"absent", [](auto&) {}, false, ""},
      {"multi-string", [](auto& t) {
         ASSERT_TRUE(winsim::Registry(t.m_).Set(winlogonKey, "AutoAdminLogon", {winsim::RegType::MultiSz, {}, {"1"}, {}, 0}));
       }, std::nullopt, "error reading registry flag value: Data of this type is not supported."},
      // Absent as text, then the number read fails: that failure.
      {"absent, number read denied", [](auto& t) {
         t.fault(R"({"op": "RegQueryValue", "object": "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\AutoAdminLogon", "call": 2, "error": 87})");
       }, std::nullopt, "error reading registry flag value: The parameter is incorrect."},
      // The text read fails, the number read finds nothing: the text
      // read's failure.
      {"text read denied, number absent", [](auto& t) {
         t.fault(R"({"op": "RegQueryValue", "object": "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\AutoAdminLogon", "call": 1, "error": 5})");
       }, std::nullopt, "error reading registry flag value: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winsim::Registry(m_).DeleteValue(winlogonKey, "AutoAdminLogon") || true);
    ASSERT_TRUE(m_->Faults().Clear(""));
    c.arrange(*this);
    auto key = NewSimulatedPlatform(m_)->OpenWinlogonKey();
    ASSERT_TRUE(key);
    auto got = readRegistryFlag(**key, "AutoAdminLogon");
    if (c.want) {
      ASSERT_TRUE(got) << got.error()->Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errs::Nearest(got.error())->Message(), c.err);
    }
  }
}

// The four methods and the legal notice over the edge cases.
TEST_F(AutoLogonTest, Methods) {
  // Registry: a user name, or else ForceAutoLogon.
  text("AutoAdminLogon", "1");
  text("DefaultUserName", "  ");
  EXPECT_FALSE(detector().EnabledFromRegistry().value_or(true));
  text("ForceAutoLogon", "1");
  EXPECT_TRUE(detector().EnabledFromRegistry().value_or(false));
  text("DefaultUserName", "kiosk");

  // LSA: no secret is no, without error; with one, the registry settings
  // decide; its denial is an error.
  EXPECT_FALSE(detector().EnabledFromLSA().value_or(true));
  ASSERT_TRUE(winsim::LsaSetSecret(*m_, "DefaultPassword", 0));
  EXPECT_FALSE(detector().EnabledFromLSA().value_or(true));
  ASSERT_TRUE(winsim::LsaSetSecret(*m_, "DefaultPassword", 12));
  EXPECT_TRUE(detector().EnabledFromLSA().value_or(false));
  fault(R"({"op": "LsaRetrievePrivateData", "object": "DefaultPassword", "error": 5})");
  auto denied = detector().EnabledFromLSA();
  ASSERT_FALSE(denied);
  EXPECT_EQ(errs::Nearest(denied.error())->Message(),
            "error checking LSA DefaultPassword secret: lsaRetrievePrivateData failed: Access is denied.");

  // Runtime: a desktop without a logon screen.
  processes_ = {"Explorer.EXE"};
  EXPECT_TRUE(detector().UserIsLoggedIn().value_or(false));
  processes_ = {"explorer.exe", "LogonUI.exe"};
  EXPECT_FALSE(detector().UserIsLoggedIn().value_or(true));

  // Event log: only a logon since boot counts, and only without a logon
  // screen now.
  processes_ = {};
  logon(bootAt - std::chrono::seconds(60));
  EXPECT_FALSE(detector().EnabledFromEventLog(bootAt).value_or(true));
  logon(bootAt + std::chrono::seconds(60));
  EXPECT_TRUE(detector().EnabledFromEventLog(bootAt).value_or(false));
  processes_ = {"logonui.exe"};
  EXPECT_FALSE(detector().EnabledFromEventLog(bootAt).value_or(true));

  // A legal notice with a blank caption and a text.
  EXPECT_FALSE(detector().BlockedByPolicy().value_or(true));
  text("LegalNoticeCaption", " ");
  text("LegalNoticeText", "Authorised use only");
  EXPECT_TRUE(detector().BlockedByPolicy().value_or(false));
}

// A yes beats every failure; without one the failures are returned joined,
// beside the answers that came.
TEST_F(AutoLogonTest, DetectJoinsFailuresOnlyWithoutAYes) {
  fault(R"({"op": "RegOpenKey", "error": 5})");
  fault(R"({"op": "LsaOpenPolicy", "error": 5})");
  processes_ = {"explorer.exe"};
  auto d = detector().Detect();
  EXPECT_TRUE(d.enabled);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.methods, (std::map<Method, bool>{{"runtime", true}, {"eventlog", false}}));

  processes_ = {"logonui.exe"};
  d = detector().Detect();
  EXPECT_FALSE(d.enabled);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.methods, (std::map<Method, bool>{{"runtime", false}, {"eventlog", false}}));
  const std::string text = d.err->Text();
  EXPECT_THAT(text, HasSubstr("error opening registry key"));
  EXPECT_THAT(text, HasSubstr("lsaOpenPolicy failed"));
  // In the order asked: the legal notice, the registry, then the LSA.
  EXPECT_LT(text.find("error opening registry key"), text.find("lsaOpenPolicy failed"));
}

}  // namespace
}  // namespace kelvo::agent::util::autologon
