// The service's log folder and its rotating log on the simulated machine,
// with what the console user left at their names: the service, started
// with --log-rotate 10x16k, enrols with kelvo-cloud and sends a backup that
// kelvo-box verifies; whatever the user left is set aside in one rename and
// told in the log; nothing outside the data folder is read or changed; a
// stop ends the service with exit code 0; the log stays within its bound.
//
// The user makes its things before the first start of an earlier version,
// which took the folders it found over in place (owned by the service,
// writable by no one else) and left what they held: so the data folder and
// a logs folder are the service's when this version first starts, and what
// lies in them is met by the log's own set-up, not by the data folder's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/testing.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::cmd::logfolder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Proc;
using testing::readFile;

constexpr uid_t kConsoleUser = 65534;
constexpr const char* kDevice = "d_e2e000000109";
constexpr std::uintmax_t kLogLimit = 16 << 10;
// What the user's own files hold: never in the agent's log.
constexpr std::string_view kUsers = "written by the console user, not by the agent";

// What the user leaves at a name of the data folder.
enum class Plant {
  LinkToUsersFolder,   // a link to a folder of the user's
  LinkToOtherProgram,  // a link to a root-owned folder of another program
  File,
  Pipe,
  HeldPipe,  // a pipe the user holds open for writing
  Folder,
};

struct Row {
  const char* name;
  std::vector<std::pair<std::string, Plant>> plants;  // name under the data folder, what is there
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    {"LogsLinksToTheUsersFolder", {{"logs", Plant::LinkToUsersFolder}}},
    {"LogsLinksToAnotherProgramsFolder", {{"logs", Plant::LinkToOtherProgram}}},
    {"LogsIsAFile", {{"logs", Plant::File}}},
    {"LogsIsAPipe", {{"logs", Plant::Pipe}}},
    // Each kind at the first and at the oldest generation's name.
    {"FolderAtFirstFileAtOldest", {{"logs/agent.log.1", Plant::Folder}, {"logs/agent.log.10.gz", Plant::File}}},
    {"FileAtFirstHeldPipeAtOldest", {{"logs/agent.log.1", Plant::File}, {"logs/agent.log.10.gz", Plant::HeldPipe}}},
    {"HeldPipeAtFirstFolderAtOldest", {{"logs/agent.log.1", Plant::HeldPipe}, {"logs/agent.log.10.gz", Plant::Folder}}},
};

// What a folder holds, all the way down, links not followed: each name's
// type, owner, mode and bytes (a link's target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::vector<fs::path> todo{root};
  while (!todo.empty()) {
    const fs::path p = todo.back();
    todo.pop_back();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream what;
    what << std::oct << st.st_mode << " " << std::dec << st.st_uid << " ";
    if (S_ISLNK(st.st_mode)) what << fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) what << readFile(p);
    if (S_ISDIR(st.st_mode)) {
      for (const auto& e : fs::directory_iterator(p)) todo.push_back(e.path());
    }
    out[fs::relative(p, root.parent_path()).string()] = what.str();
  }
  return out;
}

// The names whose entries differ between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, what] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != what) out.push_back(name);
  }
  for (const auto& [name, what] : after) {
    if (!before.contains(name)) out.push_back(name);
  }
  return out;
}

class LogFolderEndToEndTest : public tools::sim::testing::SimMachineFixture, public ::testing::WithParamInterface<Row> {
 protected:
  LogFolderEndToEndTest() : SimMachineFixture("lg", {{KELVO_BOX, "kelvo-box"}}) { base_ = OpenTestDir(); }

  void SetUp() override {
    SimMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    const fs::path program = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(program);
    fs::create_hard_link(KELVO_AGENT, program / "KelvoAgent.exe");
    fs::copy_file(KELVO_DLL, program / "KelvoCBT.dll");
    std::ofstream(program / "kelvo-machine.conf") << machine_ << "\n";
    exe_ = (program / "KelvoAgent.exe").string();
    simOK({"disk", "add", "--size", "48M"});
    guid_ = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "E"});
    simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
           "UpperFilters", "REG_MULTI_SZ", "KelvoCbt", "kelvorec"});
    simOK({"power", "on"});
    std::ofstream(dir_ / "put.tmp") << std::string(64 << 10, 'n');
    simOK({"file", "put", "E", "\\notes.txt", "--from", (dir_ / "put.tmp").string()});

    plant();
    if (HasFatalFailure()) return;
    before_ = {snapshot(usersDir()), snapshot(otherProgramsDir())};

    simOK({"clock", "manual"});
    fs::create_directories(dir_ / "cloud");
    fs::create_directories(dir_ / "box");
    cloud_ = std::make_unique<Proc>(KELVO_CLOUD, std::vector<std::string>{"serve", "--dir", (dir_ / "cloud").string()},
                                    dir_);
    const std::string cloudAddr = firstLine(dir_ / "cloud" / "cloud.addr");
    ASSERT_FALSE(cloudAddr.empty()) << cloud_->Err();
    box_ = std::make_unique<Proc>((dir_ / "bin" / "kelvo-box").string(),
                                  std::vector<std::string>{"serve", "--dir", (dir_ / "box").string(), "--authority",
                                                           (dir_ / "cloud").string(), "--device-id", kDevice},
                                  dir_);
    const std::string boxAddr = firstLine(dir_ / "box" / "box.addr");
    ASSERT_FALSE(boxAddr.empty()) << box_->Err();
    fs::create_directories(data() / "trusted.d");
    fs::copy_file(dir_ / "cloud" / "ca" / "ca.crt", data() / "trusted.d" / "ca.crt");
    simOK({"service", "put", "kelvoagent", "--start", "auto", "--path",
           "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" serve --service --env dev --cloud-address " + cloudAddr +
               " --no-gui --log-rotate 10x16k"});
    simOK({"service", "start", "kelvoagent"});

    std::string code;
    ASSERT_TRUE(poll([&] {
      auto info = Proc(exe_, {"info", "--json"}, dir_).Wait();
      if (info.code != 0) return false;
      code = json::parse(info.out, nullptr, false).value("pairingCode", "");
      return !code.empty();
    })) << logText();
    auto paired = runner_->RunWithOutput(KELVO_CLOUD, {"ctl", "--dir", (dir_ / "cloud").string(), "pair", code,
                                                       kDevice, boxAddr});
    ASSERT_TRUE(paired) << paired.output;
    ASSERT_TRUE(poll([&] { return ctl({"agents"}).find("\"a_") != std::string::npos; })) << logText();
    auto disks = Proc(exe_, {"disks"}, dir_).Wait();
    ASSERT_EQ(disks.code, 0) << disks.err;
    const json inventory = json::parse(disks.out);
    for (const auto& v : inventory["Volumes"]) {
      if (v.dump().find(guid_.substr(1, guid_.size() - 2)) != std::string::npos) volumeID_ = v["VolumeID"];
    }
    ASSERT_THAT(volumeID_, StartsWith("v_")) << disks.out;
  }

  void TearDown() override {
    sim({"service", "control", "kelvoagent", "stop"});
    holders_.clear();
    if (box_) box_->Stop();
    if (cloud_) cloud_->Stop();
    SimMachineFixture::TearDown();
  }

  fs::path data() const { return fs::path(machine_) / "ProgramData" / "kelvo" / "agent"; }
  fs::path usersDir() const { return dir_ / "user"; }
  fs::path otherProgramsDir() const { return dir_ / "other"; }

  // Until done() holds, looking every 50 ms for at most 30 s.
  static bool poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::string firstLine(const fs::path& file) {
    std::string line;
    poll([&] {
      std::ifstream in(file);
      return std::getline(in, line) && !line.empty();
    });
    return line;
  }
  std::string ctl(std::vector<std::string> words) {
    words.insert(words.begin(), {"ctl", "--dir", (dir_ / "box").string()});
    return runner_->RunWithOutput((dir_ / "bin" / "kelvo-box").string(), words).output;
  }
  // The agent's whole log: the current file after the generations, oldest
  // first.
  std::string logText() {
    std::string all;
    for (int g = 10; g >= 1; --g) {
      const fs::path gz = data() / "logs" / ("agent.log." + std::to_string(g) + ".gz");
      if (fs::is_regular_file(gz)) all += runner_->RunWithOutput("gzip", {"-dc", gz.string()}).output;
    }
    return all + readFile(data() / "logs" / "agent.log");
  }

  // A shell script run as the console user.
  void asUser(const std::string& script) {
    auto r = Proc("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script},
                  dir_)
                 .Wait();
    ASSERT_EQ(r.code, 0) << script << "\n" << r.err;
  }

  // The row's things, made by the console user before any service ran,
  // then the folders taken over as an earlier version did.
  void plant() {
    // A folder of the user's, and a folder of another program's with a
    // log of its own, root's alone.
    fs::create_directories(usersDir() / "logs");
    std::ofstream(usersDir() / "logs" / "notes.txt") << kUsers;
    for (const auto& e : fs::recursive_directory_iterator(usersDir())) {
      ASSERT_EQ(::chown(e.path().c_str(), kConsoleUser, kConsoleUser), 0);
    }
    ASSERT_EQ(::chown(usersDir().c_str(), kConsoleUser, kConsoleUser), 0);
    fs::create_directories(otherProgramsDir() / "logs");
    std::ofstream(otherProgramsDir() / "logs" / "agent.log") << "{\"msg\":\"the other program's\"}\n";
    std::ofstream(otherProgramsDir() / "logs" / "agent.log.1") << "{\"msg\":\"the other program's, rotated\"}\n";
    for (const char* f : {"agent.log", "agent.log.1"}) ::chmod((otherProgramsDir() / "logs" / f).c_str(), 0600);
    ::chmod((otherProgramsDir() / "logs").c_str(), 0700);

    std::string script = "set -e; umask 022; cd '" + (fs::path(machine_) / "ProgramData").string() +
                         "'; mkdir -p kelvo/agent/logs; cd kelvo/agent; ";
    std::vector<std::string> held;
    for (const auto& [name, kind] : GetParam().plants) {
      if (name == "logs") script += "rmdir logs; ";
      switch (kind) {
        case Plant::LinkToUsersFolder: script += "ln -s '" + (usersDir() / "logs").string() + "' " + name + "; "; break;
        case Plant::LinkToOtherProgram:
          script += "ln -s '" + (otherProgramsDir() / "logs").string() + "' " + name + "; ";
          break;
        case Plant::File: script += "printf '" + std::string(kUsers) + "' > " + name + "; "; break;
        case Plant::Pipe: script += "mkfifo " + name + "; "; break;
        case Plant::HeldPipe:
          script += "mkfifo " + name + "; ";
          held.push_back(name);
          break;
        case Plant::Folder: script += "mkdir " + name + "; printf x > " + name + "/inside; "; break;
      }
    }
    asUser(script);
    if (HasFatalFailure()) return;
    // The user holds each pipe open for writing, for as long as the test
    // runs: a read of it would wait for as long.
    fs::create_directories(dir_ / "ready");
    ASSERT_EQ(::chown((dir_ / "ready").c_str(), kConsoleUser, kConsoleUser), 0);
    for (const auto& name : held) {
      const fs::path ready = dir_ / "ready" / fs::path(name).filename();
      holders_.push_back(std::make_unique<Proc>(
          "/usr/bin/setpriv",
          std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                   "exec 3<>'" + (data() / name).string() + "'; : > '" + ready.string() +
                                       "'; exec sleep 600"},
          dir_));
      ASSERT_TRUE(poll([&] { return fs::exists(ready); })) << holders_.back()->Err();
    }
    // An earlier version's start: every folder from the vendor folder down
    // becomes root's, writable by no one else; files, links and pipes keep
    // their owners.
    std::vector<fs::path> folders{data().parent_path(), data()};
    if (fs::is_directory(fs::symlink_status(data() / "logs"))) folders.push_back(data() / "logs");
    for (const auto& [name, kind] : GetParam().plants) {
      if (kind == Plant::Folder) folders.push_back(data() / name);
    }
    for (const auto& f : folders) {
      ASSERT_EQ(::chown(f.c_str(), 0, 0), 0) << f;
      ASSERT_EQ(::chmod(f.c_str(), 0755), 0) << f;
    }
  }

  std::string exe_, guid_, volumeID_;
  std::unique_ptr<Proc> cloud_, box_;
  std::vector<std::unique_ptr<Proc>> holders_;
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> before_;
};

TEST_P(LogFolderEndToEndTest, TheServiceBacksUpAndLogsOnlyIntoItsOwnFolder) {
  // A verified full backup; the machine's clock moves while the box waits.
  const std::string started =
      ctl({"backup", json{{"volumes", json::array({{{"volume_id", volumeID_}, {"backup_type", "full"}}})},
                          {"verify", true}}
                         .dump()});
  ASSERT_THAT(started, StartsWith("started b_"));
  const std::string id = started.substr(8, started.find('\n') - 8);
  Proc wait((dir_ / "bin" / "kelvo-box").string(), {"ctl", "--dir", (dir_ / "box").string(), "wait", id}, dir_);
  ASSERT_TRUE(poll([&] {
    advanceClock("1s");
    return wait.Exited();
  })) << logText();
  EXPECT_THAT(wait.Out(), StartsWith("ok " + id + " transfer_success=true verdict=true")) << wait.Out() << wait.Err();

  // An orderly stop.
  simOK({"service", "control", "kelvoagent", "stop"});
  std::string reports;
  EXPECT_TRUE(poll([&] {
    reports = simOK({"service", "reports", "kelvoagent"});
    return reports.find("exit ") != std::string::npos;
  })) << reports;
  EXPECT_THAT(reports, HasSubstr("exit 0")) << reports;

  // Nothing outside the data folder was changed.
  EXPECT_THAT(changed(before_.first, snapshot(usersDir())), ::testing::IsEmpty());
  EXPECT_THAT(changed(before_.second, snapshot(otherProgramsDir())), ::testing::IsEmpty());

  // The log folder is the service's, with a log of its own, rotated within
  // its bound; nothing of the user's went into it.
  struct stat st{};
  ASSERT_EQ(::lstat((data() / "logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"Agent service starting\""));
  EXPECT_EQ(log.find(kUsers), std::string::npos);
  EXPECT_EQ(log.find("the other program's"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(data() / "logs" / "agent.log.1.gz")) << "the log never rotated";
  for (const auto& e : fs::directory_iterator(data() / "logs")) {
    const std::string name = e.path().filename().string();
    if (name.find(".untrusted-") != std::string::npos) continue;
    EXPECT_TRUE(name == "agent.log" || (name.starts_with("agent.log.") && name.ends_with(".gz"))) << name;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    const std::uintmax_t size = name == "agent.log" ? fs::file_size(e.path())
                                                     : runner_->RunWithOutput("gzip", {"-dc", e.path().string()}).output.size();
    EXPECT_LE(size, 2 * kLogLimit) << name;
  }

  // Each thing the user left was set aside once, whole, and told.
  for (const auto& [name, kind] : GetParam().plants) {
    const fs::path at = data() / name;
    std::vector<fs::path> asides;
    for (const auto& e : fs::directory_iterator(at.parent_path())) {
      if (e.path().filename().string().starts_with(at.filename().string() + ".untrusted-")) asides.push_back(e.path());
    }
    ASSERT_EQ(asides.size(), 1u) << name;
    ASSERT_EQ(::lstat(asides[0].c_str(), &st), 0);
    switch (kind) {
      case Plant::LinkToUsersFolder:
      case Plant::LinkToOtherProgram: EXPECT_TRUE(S_ISLNK(st.st_mode)) << name; break;
      case Plant::File: EXPECT_EQ(readFile(asides[0]), kUsers) << name; break;
      case Plant::Pipe:
      case Plant::HeldPipe: EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name; break;
      case Plant::Folder: EXPECT_EQ(readFile(asides[0] / "inside"), "x") << name; break;
    }
    std::string windowsName = "C:\\ProgramData\\kelvo\\agent\\" + name;
    std::replace(windowsName.begin(), windowsName.end(), '/', '\\');
    EXPECT_THAT(log, HasSubstr("\"msg\":\"Log file may have been written by another account, setting it aside\""));
    EXPECT_THAT(log, HasSubstr("\"file\":" + json(windowsName).dump())) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(WhatTheUserLeft, LogFolderEndToEndTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::agent::cmd::logfolder
