// For the end-to-end tests of the agent: a simulated machine with the
// agent installed as the "kelvoagent" service, kelvo-cloud and kelvo-box
// running beside it, and the steps those tests share (E: made, the peers
// started, the service pairing with the box, backups ordered and waited
// for). Every wait is bounded in real time, and a failed wait says what the
// service did: its reports to the service manager and the end of its log.
// The including test target defines what tools/kelvo-sim/testing.h asks
// for and KELVO_AGENT, KELVO_DLL, KELVO_CLOUD and KELVO_BOX.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/testing.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::cmd::testing {

class ServiceMachineFixture : public tools::sim::testing::SimMachineFixture {
 protected:
  // prefix names the machine's folder; device is the box's device ID.
  ServiceMachineFixture(std::string prefix, std::string device)
      : SimMachineFixture(std::move(prefix), {{KELVO_BOX, "kelvo-box"}}), device_(std::move(device)) {}

  // A fresh machine with the agent's program installed, as an installer
  // places it, and nothing else.
  void SetUp() override {
    SimMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::filesystem::path program = std::filesystem::path(machine_) / "Program Files" / "kelvo" / "agent";
    std::filesystem::create_directories(program);
    std::filesystem::create_hard_link(KELVO_AGENT, program / "KelvoAgent.exe");
    std::filesystem::copy_file(KELVO_DLL, program / "KelvoCBT.dll");
    std::ofstream(program / "kelvo-machine.conf") << machine_ << "\n";
    exe_ = (program / "KelvoAgent.exe").string();
    cloudDir_ = dir_ / "cloud";
    boxDir_ = dir_ / "box";
    log_ = data() / "logs" / "agent.log";
  }

  void TearDown() override {
    sim({"service", "control", "kelvoagent", "stop"});
    userPrograms_.clear();
    if (box_) box_->Stop();
    if (cloud_) cloud_->Stop();
    SimMachineFixture::TearDown();
  }

  std::filesystem::path data() const {
    return std::filesystem::path(machine_) / "ProgramData" / "kelvo" / "agent";
  }

  // E: on a GPT disk, under the volume filters given (none: the class's
  // filters left unset), the machine powered on.
  void addVolumeE(const std::string& diskSize, const std::string& volumeSize, std::vector<std::string> filters) {
    simOK({"disk", "add", "--size", diskSize});
    guid_ = simOK({"volume", "add", "--disk", "0", "--size", volumeSize, "--letter", "E"});
    if (!filters.empty()) {
      const std::string diskClass =
          "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}";
      filters.insert(filters.begin(), {"reg", "set", diskClass, "UpperFilters", "REG_MULTI_SZ"});
      simOK(filters);
    }
    simOK({"power", "on"});
  }

  // kelvo-cloud, then kelvo-box under it; their addresses once they listen.
  void startPeers() {
    std::filesystem::create_directories(cloudDir_);
    std::filesystem::create_directories(boxDir_);
    cloud_ = std::make_unique<Proc>(KELVO_CLOUD, std::vector<std::string>{"serve", "--dir", cloudDir_.string()}, dir_);
    cloudAddr_ = firstLine(cloudDir_ / "cloud.addr");
    ASSERT_FALSE(cloudAddr_.empty()) << cloud_->Out() << cloud_->Err();
    startBox({});
    ASSERT_FALSE(boxAddr_.empty()) << box_->Out() << box_->Err();
  }
  // kelvo-box with the box's folder and more arguments; its address.
  void startBox(const std::vector<std::string>& more) {
    std::vector<std::string> args{"serve",      "--dir", boxDir_.string(), "--authority", cloudDir_.string(),
                                  "--device-id", device_};
    args.insert(args.end(), more.begin(), more.end());
    box_ = std::make_unique<Proc>(box(), args, dir_);
    boxAddr_ = firstLine(boxDir_ / "box.addr");
  }
  // The cloud's CA in the agent's CA folder (made if missing).
  void trustCloud() {
    std::filesystem::create_directories(data() / "trusted.d");
    std::filesystem::copy_file(cloudDir_ / "ca" / "ca.crt", data() / "trusted.d" / "ca.crt");
  }
  // The service, to start automatically, dialling the cloud; more: further
  // arguments of its command line.
  void putService(const std::string& more = "") {
    simOK({"service", "put", "kelvoagent", "--start", "auto", "--path",
           "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" serve --service --env dev --cloud-address " +
               cloudAddr_ + " --no-gui" + more});
  }

  // Paired by the code the running agent shows, the agent dials the box;
  // then E:'s volume ID.
  void pairWithBox() {
    std::string code;
    // The answers on standard output alone: a command's warnings go to
    // standard error. A command that hangs is ended, and so is the wait.
    Result info;
    ASSERT_TRUE(poll([&] {
      info = Proc(exe_, {"info", "--json"}, dir_).Wait(kClientLimit);
      const nlohmann::json answer = nlohmann::json::parse(info.out, nullptr, false);
      if (info.code == 0 && answer.is_object()) code = answer.value("pairingCode", "");
      return !code.empty();
    })) << "no pairing code shown; the last info ended with " << info.code << ":\n"
        << info.out << info.err << seen();
    auto paired = runBounded(KELVO_CLOUD, {"ctl", "--dir", cloudDir_.string(), "pair", code, device_, boxAddr_});
    ASSERT_TRUE(paired) << paired.output;
    ASSERT_TRUE(poll([&] { return ctl({"agents"}).find("\"a_") != std::string::npos; })) << seen();
    findVolumeE();
  }
  // E:'s volume ID in the agent's inventory.
  void findVolumeE() {
    auto disks = Proc(exe_, {"disks"}, dir_).Wait(kClientLimit);
    ASSERT_EQ(disks.code, 0) << disks.out << disks.err;
    const nlohmann::json inventory = nlohmann::json::parse(disks.out);
    for (const auto& v : inventory["Volumes"]) {
      if (v.dump().find(guid_.substr(1, guid_.size() - 2)) != std::string::npos) volumeID_ = v["VolumeID"];
    }
    ASSERT_THAT(volumeID_, ::testing::StartsWith("v_")) << disks.out;
  }

  // Until done() holds, looking every 50 ms for at most a minute (real
  // time, however long each look takes).
  static bool poll(const std::function<bool()>& done) { return eventually(done, std::chrono::minutes(1)); }
  // What the service did, for a failure's message: its reports to the
  // service manager and the end of its log.
  std::string seen() {
    return "\nthe service's reports:\n" + sim({"service", "reports", "kelvoagent"}).output + "the end of its log:\n" +
           tail(readFile(log_));
  }
  // The service's reports once its program has ended; a service that does
  // not end fails the test.
  std::string serviceEnd() {
    std::string reports;
    EXPECT_TRUE(poll([&] {
      reports = simOK({"service", "reports", "kelvoagent"});
      return reports.find("exit ") != std::string::npos;
    })) << "the service does not end"
        << seen();
    return reports;
  }
  // The first line of a file once it has one (an address a peer writes).
  std::string firstLine(const std::filesystem::path& file) {
    std::string line;
    poll([&] {
      std::ifstream in(file);
      return std::getline(in, line) && !line.empty();
    });
    return line;
  }

  std::string box() const { return (dir_ / "bin" / "kelvo-box").string(); }
  // The output of a kelvo-box and of a kelvo-cloud command.
  std::string ctl(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--dir", boxDir_.string()});
    return runBounded(box(), std::move(words)).output;
  }
  std::string cloudCtl(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--dir", cloudDir_.string()});
    return runBounded(KELVO_CLOUD, std::move(words)).output;
  }
  // Orders a backup of E: (JSON of the order's other keys); its ID.
  std::string order(const std::string& type, nlohmann::json more = nlohmann::json::object()) {
    more["volumes"] = nlohmann::json::array({{{"volume_id", volumeID_}, {"backup_type", type}}});
    const std::string started = ctl({"backup", more.dump()});
    EXPECT_THAT(started, ::testing::StartsWith("started b_"));
    return started.substr(8, started.find('\n') - 8);
  }
  // The answer of a box command that may wait on the machine's clock,
  // moving that clock a second every 100 ms until the answer is there (at
  // most an hour of machine time).
  std::string ctlWhileTheClockRuns(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--dir", boxDir_.string()});
    Proc call(box(), words, dir_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int i = 0; i < 3600 && !call.Exited() && std::chrono::steady_clock::now() < until; ++i) {
      // The machine's time stands still while the box verifies: how long
      // it takes to read a volume's copy is the test host's pace, not the
      // agent's, whose wait for the verdict runs on the machine's clock.
      if (!boxVerifying()) advanceClock("1s");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(call.Exited()) << words[3] << " still waits; the box's output ends:\n"
                               << tail(box_->Out() + box_->Err()) << seen();
    return call.Out() + call.Err();
  }
  bool boxVerifying() {
    const std::string out = box_->Out();
    size_t started = 0, ended = 0;
    for (size_t at = 0; (at = out.find(": verifying\n", at)) != std::string::npos; ++at) ++started;
    for (size_t at = 0; (at = out.find("kelvo-box: verify ", at)) != std::string::npos; ++at) ++ended;
    return started > ended;
  }
  // The box's outcome of the backup, the machine's clock running.
  std::string finish(const std::string& id) { return ctlWhileTheClockRuns({"wait", id}); }

  // A file of E: with these bytes.
  void putFile(const std::string& path, const std::string& bytes) {
    const std::filesystem::path host = dir_ / "put.tmp";
    std::ofstream(host, std::ios::binary) << bytes;
    simOK({"file", "put", "E", path, "--from", host.string()});
  }

  // A shell script run as the console user (uid 65534).
  Result asConsoleUser(const std::string& script) {
    return Proc(setpriv(), asConsoleUserArgs({"/bin/sh", "-c", script}), dir_).Wait();
  }
  // A program the console user keeps running until the test ends.
  Proc& startAsConsoleUser(const std::vector<std::string>& command) {
    userPrograms_.push_back(std::make_unique<Proc>(setpriv(), asConsoleUserArgs(command), dir_));
    return *userPrograms_.back();
  }
  static std::string setpriv() { return "/usr/bin/setpriv"; }
  static std::vector<std::string> asConsoleUserArgs(const std::vector<std::string>& command) {
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // How long one of the agent's client commands may take.
  static constexpr std::chrono::seconds kClientLimit{30};

  std::string device_;
  std::string exe_, guid_, volumeID_, cloudAddr_, boxAddr_;
  std::filesystem::path cloudDir_, boxDir_, log_;
  std::unique_ptr<Proc> cloud_, box_;
  std::vector<std::unique_ptr<Proc>> userPrograms_;
};

}  // namespace kelvo::agent::cmd::testing
