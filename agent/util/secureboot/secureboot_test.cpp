#include "agent/util/secureboot/secureboot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/command/command_posix.h"
#include "common/slog/handlers.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"
#include "platform/winsim/state_file.h"

namespace kelvo::agent::util::secureboot {
namespace {

namespace winsim = platform::winsim;
namespace sync = common::sync;

class SecureBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("secureboot-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    // The test process has no machine of its own, so the System32 lookup
    // falls back to C:\Windows\System32 and logs that; keep it quiet.
    common::slog::SetDefaultHandler(std::make_shared<common::slog::DiscardHandler>());
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    runner_ = common::command::NewRunnerOnMachine(m_, {}, common::slog::New(), common::util::SystemTime());
    make_ = [this](std::optional<sync::Context> ctx, std::string name, command::Args args) {
      programs_.push_back(name);
      return common::command::CommandOnMachine(m_, std::move(ctx), name, std::move(args));
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<common::command::RealRunner> runner_;
  command::CommandFactory make_;
  std::vector<std::string> programs_;
};

TEST_F(SecureBootTest, AnswersFromTheMachine) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, nlohmann::json>> facts;
    std::string fault;   // a fault entry, or empty
    std::string script;  // replaces powershell.exe, or empty
    bool want = false;
    std::string errText;  // in the error's text; empty: no error
    std::string message;  // the error's whole message, when given
  } cases[] = {
      {"UEFI with Secure Boot", {{"firmware_type", 2}, {"secure_boot", true}}, "", "", true, ""},
      {"UEFI without Secure Boot", {{"firmware_type", 2}, {"secure_boot", false}}, "", "", false, ""},
      {"BIOS", {{"firmware_type", 1}, {"secure_boot", false}}, "", "", false, "Cmdlet not supported on this platform",
       "failed to execute Confirm-SecureBootUEFI command: exit status 1"},
      {"cmdlet fails", {}, R"({"op": "Confirm-SecureBootUEFI", "error": 5})", "", false, "Access was denied",
       "failed to execute Confirm-SecureBootUEFI command: exit status 1"},
      {"prints nothing", {}, R"({"op": "Confirm-SecureBootUEFI", "empty": true})", "", false, ""},
      {"hangs past the time limit", {}, R"({"op": "Confirm-SecureBootUEFI", "timeout": true})", "", false,
       "context deadline exceeded"},
      // Last: it replaces the machine's script.
      {"lower-case true with a line break", {}, "", "#!/bin/sh\nprintf 'true\\r\\n'\n", true, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_->Faults().Clear(""));
    for (const auto& [k, v] : c.facts) ASSERT_TRUE(winsim::SetFact(*m_, k, v));
    if (!c.fault.empty()) {
      ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(c.fault))));
    }
    if (!c.script.empty()) {
      ASSERT_TRUE(winsim::WriteFileAtomic(
          *m_->MapPath("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"), c.script, 0755));
    }
    // Only the hanging case waits for its limit; the others get room for a
    // loaded machine that is slow to start the program.
    const bool hangs = c.errText == "context deadline exceeded";
    auto got = EnabledWith(sync::Context::Background(), *runner_, make_,
                           hangs ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30000));
    if (c.errText.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error()->Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      auto text = got.error()->Text();
      EXPECT_EQ(text.rfind("failed to execute Confirm-SecureBootUEFI command", 0), 0u) << c.name << ": " << text;
      EXPECT_NE(text.find(c.errText), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("context canceled"), std::string::npos) << c.name << ": " << text;
      if (!c.message.empty()) {
        EXPECT_EQ(errs::Nearest(got.error())->Message(), c.message) << c.name;
      }
    }
  }
  // Always the system directory's PowerShell, never one found through PATH.
  for (const auto& p : programs_) EXPECT_EQ(p, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace
}  // namespace kelvo::agent::util::secureboot
