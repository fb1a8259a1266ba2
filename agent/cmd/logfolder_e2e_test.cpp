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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/service_machine.h"
#include "agent/cmd/testing.h"

namespace kelvo::agent::cmd::logfolder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Proc;
using testing::readFile;
using testing::snapshot;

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

class LogFolderEndToEndTest : public testing::ServiceMachineFixture, public ::testing::WithParamInterface<Row> {
 protected:
  LogFolderEndToEndTest() : ServiceMachineFixture("lg", kDevice) { base_ = OpenTestDir(); }

  void SetUp() override {
    ServiceMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    addVolumeE("48M", "32M", {"KelvoCbt", "kelvorec"});
    putFile("\\notes.txt", std::string(64 << 10, 'n'));

    plant();
    if (HasFatalFailure()) return;
    before_ = {snapshot(usersDir()), snapshot(otherProgramsDir())};

    simOK({"clock", "manual"});
    startPeers();
    if (HasFatalFailure()) return;
    trustCloud();
    putService(" --log-rotate 10x16k");
    simOK({"service", "start", "kelvoagent"});
    pairWithBox();
  }

  fs::path usersDir() const { return dir_ / "user"; }
  fs::path otherProgramsDir() const { return dir_ / "other"; }

  // The agent's whole log: the current file after the generations, oldest
  // first.
  std::string logText() {
    std::string all;
    for (int g = 10; g >= 1; --g) {
      const fs::path gz = data() / "logs" / ("agent.log." + std::to_string(g) + ".gz");
      if (fs::is_regular_file(gz)) all += runBounded("gzip", {"-dc", gz.string()}).output;
    }
    return all + readFile(data() / "logs" / "agent.log");
  }

  // A shell script run as the console user.
  void asUser(const std::string& script) {
    auto r = asConsoleUser(script);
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
      Proc& holder = startAsConsoleUser({"/bin/sh", "-c",
                                         "exec 3<>'" + (data() / name).string() + "'; : > '" + ready.string() +
                                             "'; exec sleep 600"});
      ASSERT_TRUE(poll([&] { return fs::exists(ready); })) << holder.Err();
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

  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> before_;
};

TEST_P(LogFolderEndToEndTest, TheServiceBacksUpAndLogsOnlyIntoItsOwnFolder) {
  // A verified full backup; the machine's clock moves while the box waits.
  const std::string id = order("full", {{"verify", true}});
  ASSERT_THAT(id, StartsWith("b_"));
  EXPECT_THAT(finish(id), StartsWith("ok " + id + " transfer_success=true verdict=true"));

  // An orderly stop.
  simOK({"service", "control", "kelvoagent", "stop"});
  const std::string reports = serviceEnd();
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
  // A rotation just before the stop leaves agent.log.1 (and a compression
  // cut short, its temporary file) for the next start to compress: the
  // service does not wait for a compression to stop.
  EXPECT_TRUE(fs::is_regular_file(data() / "logs" / "agent.log.1.gz") ||
              fs::is_regular_file(data() / "logs" / "agent.log.1"))
      << "the log never rotated";
  for (const auto& e : fs::directory_iterator(data() / "logs")) {
    const std::string name = e.path().filename().string();
    if (name.find(".untrusted-") != std::string::npos) continue;
    const bool compressed = name.starts_with("agent.log.") && name.ends_with(".gz");
    EXPECT_TRUE(name == "agent.log" || name == "agent.log.1" || name == "agent.log.1.gz.tmp" || compressed) << name;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    const std::uintmax_t size =
        compressed ? runBounded("gzip", {"-dc", e.path().string()}).output.size() : fs::file_size(e.path());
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
