// The agent's identity across crashes, between real processes: the agent
// runs as the "kelvoagent" service of a simulated machine, enrols with
// kelvo-cloud, is paired with kelvo-box and backs up E:. The service is
// killed (the machine's fault table ends it with SIGKILL) at each step of
// the writes of its key and its certificate, and its files are cut to half
// while it is stopped, as a crash in the middle of a write in place leaves
// them: every next start enrols again and backs up.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/testing.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::cmd::crash_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Proc;
using testing::readFile;

constexpr const char* kDevice = "d_crash0000001";

class CrashEndToEndTest : public tools::sim::testing::SimMachineFixture {
 protected:
  CrashEndToEndTest() : SimMachineFixture("crash", {{KELVO_BOX, "kelvo-box"}}) {}

  void SetUp() override {
    SimMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::path program = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(program);
    fs::create_hard_link(KELVO_AGENT, program / "KelvoAgent.exe");
    fs::copy_file(KELVO_DLL, program / "KelvoCBT.dll");
    std::ofstream(program / "kelvo-machine.conf") << machine_ << "\n";
    exe_ = (program / "KelvoAgent.exe").string();

    // E: of 32 MiB under the change-tracking filter, with a file in it.
    simOK({"disk", "add", "--size", "48M"});
    guid_ = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "E"});
    simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
           "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
    simOK({"power", "on"});
    const fs::path put = dir_ / "put.tmp";
    std::ofstream(put) << std::string(300 << 10, 'k');
    simOK({"file", "put", "E", "\\notes.txt", "--from", put.string()});

    simOK({"clock", "manual"});
    cloudDir_ = dir_ / "cloud";
    boxDir_ = dir_ / "box";
    fs::create_directories(cloudDir_);
    fs::create_directories(boxDir_);
    cloud_ = std::make_unique<Proc>(KELVO_CLOUD, std::vector<std::string>{"serve", "--dir", cloudDir_.string()}, dir_);
    const std::string cloudAddr = firstLine(cloudDir_ / "cloud.addr");
    ASSERT_FALSE(cloudAddr.empty()) << cloud_->Out() << cloud_->Err();
    box_ = std::make_unique<Proc>((dir_ / "bin" / "kelvo-box").string(),
                                  std::vector<std::string>{"serve", "--dir", boxDir_.string(), "--authority",
                                                           cloudDir_.string(), "--device-id", kDevice},
                                  dir_);
    boxAddr_ = firstLine(boxDir_ / "box.addr");
    ASSERT_FALSE(boxAddr_.empty()) << box_->Out() << box_->Err();
    data_ = fs::path(machine_) / "ProgramData" / "kelvo" / "agent";
    fs::create_directories(data_ / "trusted.d");
    fs::copy_file(cloudDir_ / "ca" / "ca.crt", data_ / "trusted.d" / "ca.crt");
    simOK({"service", "put", "kelvoagent", "--start", "auto", "--path",
           "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" serve --service --env dev --cloud-address " +
               cloudAddr + " --no-gui"});
    log_ = data_ / "logs" / "agent.log";
  }

  void TearDown() override {
    sim({"service", "control", "kelvoagent", "stop"});
    if (box_) box_->Stop();
    if (cloud_) cloud_->Stop();
    SimMachineFixture::TearDown();
  }

  // Until done() holds, looking every 50 ms for at most 30 s.
  static bool poll(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string firstLine(const fs::path& file) {
    std::string line;
    poll([&] {
      std::ifstream in(file);
      return std::getline(in, line) && !line.empty();
    });
    return line;
  }
  std::string boxCtl(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--dir", boxDir_.string()});
    return runner_->RunWithOutput((dir_ / "bin" / "kelvo-box").string(), words).output;
  }
  std::string cloudCtl(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--dir", cloudDir_.string()});
    return runner_->RunWithOutput(KELVO_CLOUD, words).output;
  }

  // The service's reports once its program has ended.
  std::string ended() {
    std::string r;
    poll([&] {
      r = simOK({"service", "reports", "kelvoagent"});
      return r.find("exit ") != std::string::npos;
    });
    return r;
  }
  void stopService() {
    simOK({"service", "control", "kelvoagent", "stop"});
    EXPECT_THAT(ended(), ::testing::EndsWith("exit 0"));
  }
  // The names in the data folder that start with prefix.
  std::set<std::string> named(const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with(prefix)) out.insert(e.path().filename().string());
    }
    return out;
  }

  // Once the service has enrolled anew (an agent ID not seen before, which
  // the administrator's info shows), it is paired with the box and a
  // verified full backup of E: succeeds.
  void enrolsAndBacksUp() {
    std::string agent;
    json info;
    ASSERT_TRUE(poll([&] {
      auto r = Proc(exe_, {"info", "--json"}, dir_).Wait();
      info = json::parse(r.out, nullptr, false);
      agent = r.code == 0 && info.is_object() ? info.value("agentId", "") : "";
      return !agent.empty() && !agents_.contains(agent);
    })) << readFile(log_);
    agents_.insert(agent);
    // The store records the first generation, also when the crash came
    // between the certificate and the store.
    EXPECT_EQ(info.value("generationId", ""), "origin") << info.dump();
    std::string code;
    ASSERT_TRUE(poll([&] {
      json known = json::parse(cloudCtl({"agents"}), nullptr, false);
      code = known.is_object() && known.contains(agent) ? known[agent].value("short_code", "") : "";
      return !code.empty();
    })) << cloudCtl({"agents"});
    EXPECT_THAT(cloudCtl({"pair", code, kDevice, boxAddr_}), StartsWith("ok " + agent));
    ASSERT_TRUE(poll([&] { return boxCtl({"agents"}).find(agent) != std::string::npos; })) << readFile(log_);

    if (volumeID_.empty()) {
      auto disks = Proc(exe_, {"disks"}, dir_).Wait();
      ASSERT_EQ(disks.code, 0) << disks.out << disks.err;
      const json inventory = json::parse(disks.out);
      for (const auto& v : inventory["Volumes"]) {
        if (v.dump().find(guid_.substr(1, guid_.size() - 2)) != std::string::npos) volumeID_ = v["VolumeID"];
      }
      ASSERT_THAT(volumeID_, StartsWith("v_")) << disks.out;
    }
    json order{{"verify", true}, {"volumes", json::array({{{"volume_id", volumeID_}, {"backup_type", "full"}}})}};
    const std::string started = boxCtl({"backup", order.dump()});
    ASSERT_THAT(started, StartsWith("started b_"));
    const std::string id = started.substr(8, started.find('\n') - 8);
    // The agent's wait for the verdict runs on the machine's clock, which
    // moves while the box does not verify.
    Proc wait((dir_ / "bin" / "kelvo-box").string(), {"ctl", "--dir", boxDir_.string(), "wait", id}, dir_);
    for (int i = 0; i < 3600 && !wait.Exited(); ++i) {
      const std::string out = box_->Out();
      if (out.find("backup " + id + ": verifying\n") == std::string::npos ||
          out.find("verify " + id + ": ") != std::string::npos) {
        advanceClock("1s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(wait.Out(), StartsWith("ok " + id + " transfer_success=true verdict=true")) << wait.Err();
    EXPECT_THAT(box_->Out(), HasSubstr("verify " + id + ": OK volumes=1"));
  }

  std::string exe_, guid_, boxAddr_, volumeID_;
  fs::path cloudDir_, boxDir_, data_, log_;
  std::unique_ptr<Proc> cloud_, box_;
  std::set<std::string> agents_;
};

// One machine through every row, each from the service stopped: a crash at
// a step of the key's or the certificate's write during enrolment (the
// identity removed first, so that the start writes both), or a file cut to
// half. The first row is the machine's first enrolment, cut short once the
// certificate has its name but before the store knew of it.
TEST_F(CrashEndToEndTest, EveryStartAfterACrashOrATornIdentityFileEnrolsAndBacksUp) {
  struct Row {
    const char* file;  // "endpoint.key" or "endpoint.crt"
    const char* step;  // a step of the write to crash at; none: the file cut to half
  };
  const Row rows[] = {
      {"endpoint.crt", "FlushFolder"},      {"endpoint.key", "CreateFile"},  {"endpoint.key", "WriteFile"},
      {"endpoint.key", "FlushFileBuffers"}, {"endpoint.key", "MoveFileEx"},  {"endpoint.key", "FlushFolder"},
      {"endpoint.crt", "CreateFile"},       {"endpoint.crt", "WriteFile"},   {"endpoint.crt", "FlushFileBuffers"},
      {"endpoint.crt", "MoveFileEx"},       {"endpoint.crt", nullptr},       {"endpoint.key", nullptr},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + (row.step ? row.step : "cut to half"));
    if (!first) stopService();
    const fs::path file = data_ / row.file;
    std::string torn;
    if (row.step) {
      fs::remove(data_ / "endpoint.key");
      fs::remove(data_ / "endpoint.crt");
      simOK({"fault", "add", row.step, "--object", std::string("C:\\ProgramData\\kelvo\\agent\\") + row.file,
             "--call", "1", "--crash"});
      simOK({"service", "start", "kelvoagent"});
      EXPECT_THAT(ended(), ::testing::EndsWith("exit 137"));
      simOK({"fault", "clear"});
      // Before the rename the name is not taken; a temporary file holds
      // what was written so far.
      const bool renamed = std::string_view(row.step) == "FlushFolder";
      EXPECT_EQ(fs::exists(file), renamed);
      EXPECT_EQ(named(std::string(row.file) + ".tmp-").size(),
                renamed || std::string_view(row.step) == "CreateFile" ? 0u : 1u);
    } else {
      const std::string whole = readFile(file);
      torn = whole.substr(0, whole.size() / 2);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << torn;
    }
    simOK({"service", "start", "kelvoagent"});
    enrolsAndBacksUp();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(named("endpoint.key.tmp-").empty());
    EXPECT_TRUE(named("endpoint.crt.tmp-").empty());
    if (!row.step) {
      // The torn file is kept aside for an administrator to look at.
      std::set<std::string> aside = named(std::string(row.file) + ".untrusted");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(readFile(data_ / *aside.begin()), torn);
      fs::remove(data_ / *aside.begin());
    }
    first = false;
  }
}

}  // namespace
}  // namespace kelvo::agent::cmd::crash_e2e
