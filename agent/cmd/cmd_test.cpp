// Black-box tests of KelvoAgent: the real program, installed as the
// machine's "C:\Program Files\kelvo\agent\KelvoAgent.exe", on machines that
// kelvo-sim makes, with kelvo-cloud as its cloud where a test needs one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/testing.h"
#include "common/api/grpc/net.h"
#include "common/api/grpc/tls.h"
#include "common/sync/context.h"
#include "tools/kelvo-sim/testing.h"
#include "tools/peerkit/peerkit.h"
#include "tools/peerkit/testing.h"

namespace kelvo::agent::cmd {
namespace {

namespace fs = std::filesystem;
namespace grpc = common::api::grpc;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Proc;
using testing::readFile;
using testing::Result;

class AgentTest : public tools::sim::testing::SimMachineFixture {
 protected:
  AgentTest() : SimMachineFixture("ag") {}

  void SetUp() override {
    SimMachineFixture::SetUp();
    fs::path program = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(program);
    fs::create_hard_link(KELVO_AGENT, program / "KelvoAgent.exe");
    std::ofstream(program / "kelvo-machine.conf") << machine_ << "\n";
    exe_ = (program / "KelvoAgent.exe").string();
    data_ = fs::path(machine_) / "ProgramData" / "kelvo" / "agent";
    fs::create_directories(data_);
    // kelvo-cloud's authority, trusted by the agent; the agent's certificate
    // as enrolment leaves it, issued by that authority.
    cloudDir_ = dir_ / "cloud";
    fs::create_directories(data_ / "trusted.d");
    auto made = runner_->RunWithOutput(KELVO_CLOUD, {"issue", "--dir", cloudDir_.string(), "--cn", agentID, "--out",
                                                     "agent"});
    ASSERT_TRUE(made) << made.output;
    fs::copy_file(cloudDir_ / "ca" / "ca.crt", data_ / "trusted.d" / "ca.crt");
    fs::copy_file(cloudDir_ / "agent.crt", data_ / "endpoint.crt");
    fs::copy_file(cloudDir_ / "agent.key", data_ / "endpoint.key");
  }

  static constexpr const char* agentID = "a_7f3a00000001";

  // Starts kelvo-cloud with more arguments; its address.
  std::string startCloud(std::vector<std::string> args = {}) {
    std::vector<std::string> all{"serve", "--dir", cloudDir_.string()};
    all.insert(all.end(), args.begin(), args.end());
    cloud_ = std::make_unique<Proc>(KELVO_CLOUD, all, dir_);
    return waitLine(cloudDir_ / "cloud.addr");
  }
  std::string cloudCtl(std::vector<std::string> words) {
    std::vector<std::string> all{"ctl", "--dir", cloudDir_.string()};
    all.insert(all.end(), words.begin(), words.end());
    auto r = Proc(KELVO_CLOUD, all, dir_).Wait();
    return r.out;
  }
  // The first line of a file once it exists (bounded real-time wait).
  std::string waitLine(const fs::path& file) {
    for (int i = 0; i < 800; ++i) {
      std::ifstream in(file);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }
  // The serve command against a cloud at addr, without tray programs.
  std::vector<std::string> serveArgs(const std::string& addr, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"serve", "--env", "dev", "--cloud-address", addr, "--no-gui"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The server ends at once: verification without a device.
  std::vector<std::string> quickServe(std::vector<std::string> more = {}) {
    std::vector<std::string> a{"serve", "--verify", "--verify-address="};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // A key that is not the certificate's: the server cannot be built.
  void breakKey() {
    auto made = runner_->RunWithOutput("openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                                                   (data_ / "endpoint.key").string()});
    ASSERT_TRUE(made) << made.output;
  }
  void configFile(const std::string& yaml) { std::ofstream(data_ / "agent.yml") << yaml; }

  Result agent(std::vector<std::string> args) { return Proc(exe_, args, dir_).Wait(); }
  // Whether standard error holds a text line (not a JSON one) of the level
  // with the message, as the logging before the set-up writes it:
  // "2006/01/02 15:04:05 LEVEL msg key=value".
  static bool textRecord(const std::string& err, const std::string& level, const std::string& msg,
                         const std::string& more = "") {
    std::istringstream in(err);
    const std::regex head("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + level + " ");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, head)) continue;
      const std::string rest = line.substr(m.length());
      if (rest.starts_with(msg) && rest.find(more) != std::string::npos) return true;
    }
    return false;
  }
  std::unique_ptr<Proc> start(std::vector<std::string> args) { return std::make_unique<Proc>(exe_, args, dir_); }

  // The records of a JSON-lines log file.
  std::vector<json> records(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  json record(const std::vector<json>& recs, const std::string& msg) {
    for (const auto& r : recs) {
      if (r["msg"] == msg) return r;
    }
    ADD_FAILURE() << "no record " << msg;
    return json::object();
  }
  // Waits (in real time, bounded) until the text shows up in a file.
  // Up to 30 s: a loaded machine is slow to start a sanitized service.
  bool waitFor(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      if (readFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void TearDown() override {
    // A service a failed test left running ends with its machine.
    sim({"service", "control", "kelvoagent", "stop"});
    if (cloud_) cloud_->Signal(SIGTERM);
    cloud_.reset();
    SimMachineFixture::TearDown();
  }

  void installService(const std::string& more = "") {
    simOK({"service", "put", "kelvoagent", "--start", "auto", "--path",
           "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" serve --service" + (more.empty() ? "" : " " + more)});
  }
  // The service's reports once its program has ended (bounded real-time
  // wait).
  std::string finalReports() {
    std::string r;
    for (int i = 0; i < 400; ++i) {
      r = simOK({"service", "reports", "kelvoagent"});
      if (r.find("exit ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return r;
  }

  // Moves the machine's frozen clock a second at a time until done() holds
  // (at most a minute of machine time).
  bool advanceUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 60; ++i) {
      if (done()) return true;
      advanceClock("1s");
      for (int j = 0; j < 8 && !done(); ++j) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
  }

  // Moves the machine's frozen clock by step at a time, looking for settle
  // (real time) after each move, until done() holds. A move made while the
  // agent is still at work, before it sleeps, wakes nothing: where a few
  // moves must each wake a step of the agent's, a busy machine needs a
  // longer settle.
  bool advanceBy(const std::string& step, const std::function<bool()>& done, int maxSteps = 20,
                 std::chrono::milliseconds settle = std::chrono::seconds(1)) {
    for (int i = 0; i < maxSteps; ++i) {
      if (done()) return true;
      advanceClock(step);
      testing::eventually(done, settle, std::chrono::milliseconds(25));
    }
    return done();
  }
  // The settle of a move that must wake one step of the agent's.
  static constexpr std::chrono::milliseconds kSettle{5000};

  std::string exe_;
  fs::path data_;
  fs::path cloudDir_;
  std::unique_ptr<Proc> cloud_;
};

TEST_F(AgentTest, NotElevatedRunsNothing) {
  simOK({"fact", "set", "elevation", "limited"});
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"--version"}, {"serve"}}) {
    auto r = agent(args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "This program must be run as administrator\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

TEST_F(AgentTest, VersionAndHelp) {
  auto v = agent({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "agent version 1.34.3\n");
  auto h = agent({});
  EXPECT_EQ(h.code, 0);
  EXPECT_THAT(h.out, StartsWith("A backup agent\n\nUsage:\n  agent [command]\n\nAvailable Commands:\n"));
  EXPECT_THAT(h.out, HasSubstr("\n  serve "));
  // A subcommand's help names its arguments and lists each flag once (the
  // group's flags of the same names are the subcommand's own).
  struct usage {
    std::vector<std::string> args;
    std::string line;
  };
  for (const auto& u : std::vector<usage>{
           {{"cbt", "delete", "--help"}, "agent cbt delete <volume_id> <tracking_id>"},
           {{"cbt", "disable", "--help"}, "agent cbt disable <volume_id>"},
           {{"cbt", "dst", "--help"}, "agent cbt disableShutdown <volume_id>"},
           {{"cbt", "changeFileInfo", "--help"}, "agent cbt changeFileInfo <file_path>"},
           {{"cbt", "state", "--help"}, "agent cbt state [flags]"},
           {{"backup", "list", "--help"}, "agent backup list [flags]"},
       }) {
    auto r = agent(u.args);
    EXPECT_EQ(r.code, 0) << u.line;
    EXPECT_THAT(r.out, HasSubstr("\nUsage:\n  " + u.line + "\n\nFlags:\n")) << r.out;
    for (const char* flag :
         {"--cert-file string", "--connect-address string", "--log-level string", "--env string", "--config string"}) {
      size_t n = 0;
      for (size_t at = r.out.find(flag); at != std::string::npos; at = r.out.find(flag, at + 1)) ++n;
      EXPECT_EQ(n, 1u) << flag << " in " << r.out;
    }
  }
  auto f = agent({"feature", "invalidate-cache", "--help"});
  EXPECT_EQ(f.code, 0);
  EXPECT_THAT(f.out, StartsWith("Drop a locally cached feature check result. Drops every cached check if no feature is "
                                "given.\n\nUsage:\n  agent feature invalidate-cache [feature resource_type resource_id]\n"));
}

// The data directory lies in the ProgramData known folder; when the system
// cannot tell where that is, under C:\ProgramData.
TEST_F(AgentTest, DataDirectoryFollowsTheKnownFolder) {
  simOK({"fact", "set", "known_folder.ProgramData", "D:\\Shared"});
  EXPECT_THAT(agent({"--help"}).out, HasSubstr("(default \"D:\\Shared\\kelvo\\agent\\agent.yml\")"));
  simOK({"fault", "add", "SHGetKnownFolderPath", "--object", "ProgramData", "--error", "2"});
  auto r = agent({"--help"});
  EXPECT_THAT(r.out, HasSubstr("(default \"C:\\ProgramData\\kelvo\\agent\\agent.yml\")"));
  EXPECT_TRUE(textRecord(r.err, "ERROR", "Can not determine ProgramData folder: ")) << r.err;
}

TEST_F(AgentTest, ServeRefusesBadSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--env", "dev"}, "cloud address not specified"},
      {{"--listen-unix=", "--cert-file="}, "gRPC Unix listen address not specified"},
      {{"--verify", "--verify-methods="}, "when verify mode is enabled, verify-methods must be non-empty"},
      {{"--verify", "--verify-methods", "process_idle,nosuch"}, "invalid verify method"},
      {{"--env", "PROD"}, "invalid environment"},
      // Before every other check.
      {{"--listen-unix=", "-C", "agent_volumes_v2"}, "capability overrides must start with + or -, and must exist"},
      {{"-C", "+no_such_capability"}, "capability overrides must start with + or -, and must exist"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve", "--log-file="};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = agent(args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\nUsage:\n  agent serve [flags]\n")) << c.error;
  }
  // Without --verify the methods are not looked at.
  auto ok = agent({"serve", "--log-file=", "--verify-methods", "nosuch", "--listen-unix="});
  EXPECT_EQ(ok.code, 1);
  EXPECT_THAT(ok.err, StartsWith("Error: gRPC Unix listen address not specified\n"));
  // Verification mode runs no tray programs, with or without --no-gui.
  auto verify = agent(quickServe());
  ASSERT_EQ(verify.code, 0) << verify.err;
  auto starting = record(records(data_ / "logs" / "agent.log"), "Agent service starting");
  EXPECT_EQ(starting["gui_enabled"], false);
  EXPECT_EQ(starting["verify"], true);
}

TEST_F(AgentTest, ConfigurationFile) {
  configFile("cloud-address: [unclosed\n");
  auto bad = agent({"serve", "--log-file="});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: yaml: "));
  EXPECT_THAT(bad.err, HasSubstr("\nUsage:\n  agent serve [flags]\n"));

  // The command line beats the file; the file beats the environment's
  // defaults; "features" counts while "capabilities" is empty.
  configFile("cloud-address: file.example:443\nfeatures: \"-agent_hyperv_proxy\"\nvss-provider-id: \"{00000000-0000-0000-0000-000000000001}\"\n");
  auto log = data_ / "logs" / "a.log";
  auto r = agent(quickServe({"--env", "staging", "--cloud-address", "cli.example:443", "--log-level", "trace",
                             "--log-file", "C:\\ProgramData\\kelvo\\agent\\logs\\a.log"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Starting agent server [stage], listening on \\\\.\\pipe\\ProtectedPrefix\\Administrators\\kelvo\\agent.sock[unix]\n"
            "Logs will be written to C:\\ProgramData\\kelvo\\agent\\logs\\a.log, log level is trace\n");
  auto recs = records(log);
  ASSERT_FALSE(recs.empty());
  auto starting = record(recs, "Agent service starting");
  EXPECT_EQ(starting["cloud_address"], "cli.example:443");
  EXPECT_EQ(starting["vss_provider_id"], "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(starting["ca_set"], "stage");
  EXPECT_EQ(starting["env"], "stage");
  EXPECT_EQ(starting["request_timeout"], "30s");
  EXPECT_EQ(starting["capabilities"], json({"agent_push_file_restores", "agent_service_verification",
                                            "agent_volumes_v2", "agent_graceful_disconnect", "agent_generations"}));
  for (const char* key : {"listen_unix", "listen_profile_http", "cert_file", "key_file", "ca_set", "ca_directory",
                          "cloud_address", "database_file", "request_timeout", "compression", "verify",
                          "verify_address", "verify_methods", "vss_provider_id", "gui_enabled", "capabilities", "env",
                          "version", "pid", "app", "hostname", "endpoint_id", "agent_id", "app_agent_type"}) {
    EXPECT_TRUE(starting.contains(key)) << key;
  }
  EXPECT_EQ(starting["agent_id"], agentID);
  EXPECT_EQ(starting["app_agent_type"], "windows");
  EXPECT_EQ(starting["hostname"], "KELVO-SIM");
  EXPECT_FALSE(starting.contains("config_dir"));

  // Every line: time, level, msg, then the attributes in key order.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex("\\{\"time\":\"[-0-9]+T[:.0-9]+Z\",\"level\":\"[A-Z]+[-0-9]*\",\"msg\":.*"));
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    ASSERT_GE(keys.size(), 3u);
    EXPECT_TRUE(std::is_sorted(keys.begin() + 3, keys.end())) << line;
  }

  // A trust set in the file stays, whatever the environment.
  configFile("ca-set: prod\n");
  auto r2 = agent(quickServe({"--env", "staging", "--log-file", "C:\\ProgramData\\kelvo\\agent\\logs\\b.log"}));
  ASSERT_EQ(r2.code, 0) << r2.err;
  EXPECT_EQ(record(records(data_ / "logs" / "b.log"), "Agent service starting")["ca_set"], "prod");
}

// Before the service first runs, every account may make folders and files
// in its data folder (the ProgramData folder lets it): the console user's
// configuration file is not read, its CA folder is set aside whole before
// anything builds trust from it, its store is set aside (and not used by the
// commands that open the store themselves), and its logs folder, with its
// log file a link to a file elsewhere, is set aside whole without writing
// there.
TEST_F(AgentTest, WhatTheConsoleUserLeftInTheDataFolderIsNotTrusted) {
  constexpr uid_t consoleUser = 65534;  // nobody: kelvo-sim's console users are such host accounts
  // A store as an agent leaves it, with a device of its own.
  auto made = agent(quickServe({"--log-file="}));
  ASSERT_EQ(made.code, 0) << made.err;
  auto sql = [&](const fs::path& db, const std::string& query) {
    auto out = runner_->RunWithOutput("sqlite3", {db.string(), query});
    EXPECT_TRUE(out) << out.output;
    return out.output;
  };
  sql(data_ / "agent.db", "insert or replace into config values ('device_id', 'd_0000000000aa')");
  const fs::path outside = dir_ / "outside.log";
  std::ofstream(outside) << "not the agent's\n";
  fs::create_directories(data_ / "logs");
  fs::create_symlink(outside, data_ / "logs" / "agent.log");
  configFile("log-file: C:\\ProgramData\\kelvo\\agent\\logs\\planted.log\n"
             "vss-provider-id: \"{00000000-0000-0000-0000-000000000001}\"\n");
  for (const fs::path& p : {data_ / "agent.yml", data_ / "trusted.d", data_ / "trusted.d" / "ca.crt",
                            data_ / "agent.db", data_ / "logs"}) {
    ASSERT_EQ(::chown(p.c_str(), consoleUser, consoleUser), 0) << p;
  }
  fs::permissions(data_ / "trusted.d", fs::perms::all);

  for (const char* command : {"disks-immediate", "all-disks-immediate", "clear-tracking-ids"}) {
    auto refused = agent({command});
    EXPECT_EQ(refused.code, 1) << command;
    EXPECT_THAT(refused.err, HasSubstr("database may have been written by another account")) << command;
    EXPECT_THAT(refused.err, HasSubstr("file is owned by another account")) << command;
  }
  // An administrator's client command tells of the ignored configuration
  // file in one line; no stack reaches the terminal.
  auto info = agent({"info"});
  EXPECT_THAT(info.err, HasSubstr("Warning: ignoring configuration file C:\\ProgramData\\kelvo\\agent\\agent.yml, it "
                                  "may have been written by another account: file is owned by another account\n"));
  EXPECT_THAT(info.err, Not(HasSubstr("error_stack")));
  EXPECT_EQ(sql(data_ / "agent.db", "select value from config where key = 'device_id'"), "d_0000000000aa\n");

  // The agent's certificate is of the authority whose certificate lay only
  // in the user's CA directory: no longer one the agent trusts, it goes
  // aside (the key kept) and the start waits to enrol again, which a stop
  // ends.
  auto p = start(quickServe());
  ASSERT_TRUE(waitFor(data_ / "logs" / "agent.log", "Waiting to retry create certificate"));
  p->Signal(SIGINT);
  auto r = p->Wait();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(data_ / "logs" / "planted.log"));
  EXPECT_EQ(readFile(outside), "not the agent's\n");
  auto recs = records(data_ / "logs" / "agent.log");
  // The user's logs folder, with its link, set aside whole; a new one made.
  auto log = record(recs, "Log file may have been written by another account, setting it aside");
  EXPECT_EQ(log["file"], "C:\\ProgramData\\kelvo\\agent\\logs");
  EXPECT_THAT(log.dump(), HasSubstr("folder is owned by another account"));
  const std::string asideAs = log.value("set_aside_as", "");
  EXPECT_THAT(asideAs, StartsWith("C:\\ProgramData\\kelvo\\agent\\logs.untrusted-"));
  EXPECT_TRUE(fs::is_symlink(data_ / asideAs.substr(asideAs.rfind('\\') + 1) / "agent.log"));
  auto store = record(recs, "Database file may have been written by another account, setting the database aside");
  EXPECT_EQ(store["file"], "C:\\ProgramData\\kelvo\\agent\\agent.db");
  const std::string storeAs = store.value("set_aside_as", "");
  EXPECT_THAT(storeAs, StartsWith("C:\\ProgramData\\kelvo\\agent\\agent.db.untrusted-"));
  EXPECT_THAT(store.dump(), HasSubstr("file is owned by another account"));
  record(recs, "Certificate file is not of an authority the agent trusts, enrolling again");
  EXPECT_FALSE(fs::exists(data_ / "endpoint.crt"));
  EXPECT_TRUE(fs::exists(data_ / "endpoint.key"));
  // A new store; the planted one kept.
  EXPECT_EQ(sql(data_ / "agent.db", "select value from config where key = 'device_id'"), "");
  EXPECT_EQ(sql(data_ / storeAs.substr(storeAs.rfind('\\') + 1), "select value from config where key = 'device_id'"),
            "d_0000000000aa\n");
  auto config = record(recs, "Configuration file may have been written by another account, ignoring it");
  EXPECT_EQ(config["file"], "C:\\ProgramData\\kelvo\\agent\\agent.yml");
  EXPECT_THAT(config.dump(), HasSubstr("file is owned by another account"));
  // The CA directory the user owns goes aside whole, its certificate with
  // it, and a new one is made.
  auto ca = record(recs, "CA directory may have been made by another account, setting it aside");
  EXPECT_EQ(ca["file"], "C:\\ProgramData\\kelvo\\agent\\trusted.d");
  const std::string caAs = ca.value("set_aside_as", "");
  EXPECT_THAT(caAs, StartsWith("C:\\ProgramData\\kelvo\\agent\\trusted.d.untrusted-"));
  EXPECT_TRUE(fs::exists(data_ / caAs.substr(caAs.rfind('\\') + 1) / "ca.crt"));
  for (const auto& rec : recs) EXPECT_NE(rec["msg"], "Adding cert to trust store") << rec;
  EXPECT_FALSE(fs::exists(data_ / "trusted.d" / "ca.crt"));
  EXPECT_TRUE(fs::exists(data_ / "agent.yml"));  // left for an administrator to look at
  struct stat st {};
  ASSERT_EQ(::lstat((data_ / "trusted.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << st.st_mode;
}

TEST_F(AgentTest, LoggingChoices) {
  // A bar in front: the file and coloured lines on standard output.
  auto tee = agent(quickServe({"--log-level", "info", "--log-file", "|C:\\ProgramData\\kelvo\\agent\\logs\\t.log"}));
  ASSERT_EQ(tee.code, 0) << tee.err;
  EXPECT_THAT(tee.out, HasSubstr("\x1b[92mINFO\x1b[0m Agent service starting"));
  EXPECT_THAT(readFile(data_ / "logs" / "t.log"), HasSubstr("\"msg\":\"Agent service starting\""));

  auto rot = agent(quickServe({"--log-rotate", "5x10t", "--log-file", "C:\\ProgramData\\kelvo\\agent\\logs\\r.log"}));
  ASSERT_EQ(rot.code, 0) << rot.err;
  // The set-up's warnings go to the text logging in place before it.
  EXPECT_TRUE(textRecord(rot.err, "WARN", "Invalid rotate policy, falling back to no rotation", " policy=5x10t"))
      << rot.err;
  EXPECT_THAT(readFile(data_ / "logs" / "r.log"), HasSubstr("Agent service starting"));

  // A log folder that cannot be made (an administrator's path, under a
  // file): the console, and the command goes on.
  std::ofstream(dir_ / "blocked") << "x";
  auto fb = agent(quickServe({"--log-level", "info", "--log-file", (dir_ / "blocked" / "x.log").string()}));
  ASSERT_EQ(fb.code, 0) << fb.err;
  EXPECT_TRUE(textRecord(fb.err, "WARN", "Failed to open log file, falling back to text handler",
                         " error=\"failed to create log directory"))
      << fb.err;
  EXPECT_THAT(fb.out, HasSubstr("Agent service starting"));

  // A client command writes no log file in the data folder, even when told
  // to: the log files there are the service's.
  auto client = agent({"info", "--log-level", "info", "--log-file", "C:\\ProgramData\\kelvo\\agent\\logs\\c.log"});
  EXPECT_FALSE(fs::exists(data_ / "logs" / "c.log"));
  EXPECT_TRUE(textRecord(client.err, "WARN", "Failed to open log file, falling back to text handler",
                         " error=\"failed to create log directory"))
      << client.err;
}

TEST_F(AgentTest, ConsoleRunEnds) {
  // A key readable by others is tightened at start.
  fs::permissions(data_ / "endpoint.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
  // An interrupt: a graceful end.
  auto addr = startCloud();
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started"));
  p->Signal(SIGINT);
  auto r = p->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  auto recs = records(log);
  record(recs, "Interrupt signal received, gracefully shutting down");
  record(recs, "Server context canceled, shutting down server");
  record(recs, "Server exiting cleanly");
  record(recs, "Agent service stopping");
  // No Hyper-V role on this machine: the proxy is off at once.
  EXPECT_EQ(record(recs, "Agentless HyperV proxy disabled: HyperV role is not installed")["tag"], "hyperv");
  EXPECT_EQ(fs::status(data_ / "endpoint.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A server that cannot be built (its trust set is not in the program):
  // logged, exit 1; a server that ends: exit 0 at once.
  auto f = agent({"serve", "--ca-set", "no-such-set"});
  EXPECT_EQ(f.code, 1);
  EXPECT_THAT(f.err, HasSubstr("[unix]\nLogs will be written to C:\\ProgramData\\kelvo\\agent\\logs\\agent.log, "
                               "log level is debug\nError: failed to create server: "));
  record(records(data_ / "logs" / "agent.log"), "Failed to create server");
}

TEST_F(AgentTest, ServiceStartsAnswersControlsAndStops) {
  auto addr = startCloud();
  installService({"--env dev --no-gui --cloud-address " + addr});
  simOK({"service", "start", "kelvoagent"});
  ASSERT_TRUE(waitFor(data_ / "logs" / "agent.log", "Server started"));
  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "interrogate"}), "status 4 5");
  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "interrogate"}), "status 4 5");
  // Not a control the service acts on: logged, no report.
  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "pause"}), "status 4 5");
  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "stop"}), "status 3 0");
  EXPECT_EQ(finalReports(), "status 2 0\nstatus 4 5\nstatus 4 5\nstatus 4 5\nstatus 3 0\nstatus 1 0\nexit 0");
  EXPECT_THAT(simOK({"service", "list"}), HasSubstr("kelvoagent\t2\t1\t"));
  auto recs = records(data_ / "logs" / "agent.log");
  EXPECT_EQ(record(recs, "Windows service received unexpected control request")["control_request"], 2);
  EXPECT_EQ(record(recs, "Windows service received shutdown request")["control_request"], 1);
  record(recs, "Run exited cleanly");
  EXPECT_FALSE(sim({"service", "control", "kelvoagent", "stop"}));
}

// The machine's power states reach the services its manager runs: a boot
// starts the automatic ones with a new boot time, an orderly reboot gives
// the running service its shutdown notice and lets it end before the
// kernel stops, a crash ends it at once without any notice.
TEST_F(AgentTest, PowerStatesStopCrashAndStartTheService) {
  auto addr = startCloud();
  installService({"--env dev --no-gui --cloud-address " + addr});
  simOK({"fact", "set", "boot_time", "1700000000"});
  auto log = data_ / "logs" / "agent.log";
  // Records of the log so far that match; a line still being written is
  // left for the next look.
  auto count = [&](const std::function<bool(const json&)>& match) {
    std::ifstream in(log);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
      json r = json::parse(line, nullptr, false);
      if (!r.is_discarded() && match(r)) ++n;
    }
    return n;
  };
  auto started = [&](long n) {
    for (int i = 0; i < 800; ++i) {
      if (count([](const json& r) { return r.value("msg", "") == "Server started"; }) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  auto shutdownNotices = [&] {
    return count([](const json& r) {
      return r.value("msg", "") == "Windows service received shutdown request" && r.value("control_request", 0) == 5;
    });
  };
  auto cleanExits = [&] { return count([](const json& r) { return r.value("msg", "") == "Run exited cleanly"; }); };

  simOK({"power", "on"});
  EXPECT_NE(simOK({"fact", "get", "boot_time"}), "1700000000");
  ASSERT_TRUE(started(1)) << readFile(log);
  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "interrogate"}), "status 4 5");

  simOK({"fact", "set", "boot_time", "1700000000"});
  simOK({"power", "reboot"});
  EXPECT_NE(simOK({"fact", "get", "boot_time"}), "1700000000");
  EXPECT_EQ(shutdownNotices(), 1);
  EXPECT_EQ(cleanExits(), 1);
  ASSERT_TRUE(started(2)) << readFile(log);

  simOK({"power", "crash"});
  EXPECT_EQ(finalReports(), "status 2 0\nstatus 4 5\nexit 137");
  EXPECT_EQ(shutdownNotices(), 1);
  EXPECT_EQ(cleanExits(), 1);
  EXPECT_FALSE(sim({"service", "control", "kelvoagent", "interrogate"}));

  simOK({"power", "on"});
  ASSERT_TRUE(started(3)) << readFile(log);
  // Stopped by hand, and started again as soon as the manager lists it
  // stopped: not refused as a second instance of a running service.
  simOK({"service", "control", "kelvoagent", "stop"});
  bool stopped = false;
  for (int i = 0; i < 4000 && !stopped; ++i) {
    const json services = json::parse(readFile(fs::path(machine_) / "services.json"), nullptr, false);
    for (const auto& svc : services.is_object() ? services.value("services", json::array()) : json::array()) {
      stopped = stopped || (svc.value("name", "") == "kelvoagent" && svc.value("state", 0) == 1);
    }
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stopped);
  simOK({"service", "start", "kelvoagent"});
  ASSERT_TRUE(started(4)) << readFile(log);
  simOK({"power", "off"});
  EXPECT_EQ(shutdownNotices(), 2);
  EXPECT_EQ(cleanExits(), 3);
  EXPECT_THAT(finalReports(), ::testing::EndsWith("status 1 0\nexit 0"));
  EXPECT_THAT(simOK({"service", "list"}), HasSubstr("kelvoagent\t2\t1\t"));
}

TEST_F(AgentTest, ServiceRunThatFailsExitsWithoutStoppedReport) {
  installService("--ca-set no-such-set");
  simOK({"service", "start", "kelvoagent"});
  EXPECT_EQ(finalReports(), "status 2 0\nstatus 4 5\nexit 1");
  record(records(data_ / "logs" / "agent.log"), "Forcefully stopping Windows service due to error");
}

// A stop while a call that takes no cancellation holds the start (the
// machine answers the open of the pair code after ten minutes) is forced
// after the service's limit.
TEST_F(AgentTest, ServiceStopThatHangsIsForced) {
  installService({"--env dev --no-gui --cloud-address 127.0.0.1:1"});
  simOK({"clock", "manual"});
  simOK({"fault", "add", "OpenFile", "--object", "C:\\ProgramData\\kelvo\\agent\\pair_code", "--call", "1",
         "--delay-seconds", "600"});
  simOK({"service", "start", "kelvoagent"});
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Checking for client certificate"));
  ASSERT_TRUE(testing::eventually([&] { return simOK({"fault", "list"}).find("\"seen\":1") != std::string::npos; },
                                  std::chrono::seconds(30)));
  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "stop"}), "status 3 0");
  ASSERT_TRUE(waitFor(log, "Shutting down Windows service"));
  ASSERT_TRUE(advanceUntil([&] {
    return readFile(log).find("Windows service failed to stop within timeout, forcing exit") != std::string::npos;
  }));
  EXPECT_EQ(finalReports(), "status 2 0\nstatus 4 5\nstatus 3 0\nexit 3");
  EXPECT_EQ(record(records(log), "Windows service failed to stop within timeout, forcing exit")["level"], "WARN");
}

// A verification that fails at once while the start-up's event-log scan is
// still held up (the machine's WMI answers after a minute): the failure is
// the outcome, also when the forced exit comes first.
TEST_F(AgentTest, AFailedRunWinsOverTheForcedExit) {
  simOK({"clock", "manual"});
  simOK({"fault", "add", "ExecQuery", "--object", "Win32_NTLogEvent", "--delay-seconds", "60"});
  // No device is stored: verification fails at once.
  auto p = start({"serve", "--verify"});
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Interrupt signal received, gracefully shutting down"));
  ASSERT_TRUE(advanceUntil([&] { return p->Exited(); }));
  EXPECT_EQ(p->Code(), 1) << readFile(log);
  EXPECT_THAT(p->Err(), HasSubstr("Error: no device ID in DB, cannot dial device\nUsage:"));
}

TEST_F(AgentTest, ServiceModeOutsideTheServiceManager) {
  auto r = agent({"serve", "--service"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: The service process could not connect to the service controller.\nUsage:"));
  record(records(data_ / "logs" / "agent.log"), "Error occurred while running Windows service");
}


// The hyperv commands in their own process, on a Hyper-V host that kelvo-sim
// makes: what they print and what they leave on the host.
TEST_F(AgentTest, HyperVCommandsDriveTheHostByHand) {
  const std::string web = "1B2C3D4E-0000-4000-8000-000000000001", off = "1B2C3D4E-0000-4000-8000-000000000002";
  simOK({"hyperv", "init"});
  simOK({"fact", "set", "edition", "server"});
  simOK({"fact", "set", "os_version", "10.0.20348"});
  simOK({"hyperv", "disk", "add", "C:\\VMs\\a.vhdx", "--id", "AAAAAAAA-0000-4000-8000-000000000001", "--size",
         "1048576"});
  simOK({"hyperv", "vm", "add", "web", "--id", web, "--state", "running", "--disk", "C:\\VMs\\a.vhdx", "--kvp",
         "OSName=Windows Server 2019", "--kvp", "ProductType=3", "--guest-ip", "10.0.0.7", "--memory-mb", "2048"});
  simOK({"hyperv", "vm", "add", "off", "--id", off});

  auto detect = agent({"hyperv", "detect"});
  ASSERT_EQ(detect.code, 0) << detect.err;
  EXPECT_EQ(detect.out, "Present:    true\nClusterID:  \nNodeCount:  1\nGuestCount: 2\n");
  auto info = agent({"hyperv", "info"});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_THAT(info.out, StartsWith("SupportsProxy:     true\nPlatform:          "));
  EXPECT_THAT(info.out, HasSubstr("\nBuildNumber:       20348\nIsServer:          true\nClusterID:         \n"));
  EXPECT_THAT(info.out, ::testing::EndsWith("\nCapabilities:      appConsistent=true  incremental=true  "
                                            "clusterScope=false\n"));
  EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 12);

  auto vms = agent({"hyperv", "vms", "list"});
  ASSERT_EQ(vms.code, 0) << vms.err;
  EXPECT_THAT(vms.out, HasSubstr(web + "  web" + std::string(27, ' ') + "  state=1 (running)  pid=")) << vms.out;
  EXPECT_THAT(vms.out, HasSubstr("mem=2048MiB"));
  EXPECT_THAT(vms.out, HasSubstr("    os=\"Windows Server 2019\"  ver="));
  EXPECT_THAT(vms.out, HasSubstr("  wintype=3 (Server)  "));
  EXPECT_THAT(vms.out, HasSubstr("    ips=[10.0.0.7]\n"));
  EXPECT_THAT(vms.out, HasSubstr("  C:\\VMs\\a.vhdx  access="));
  EXPECT_THAT(vms.out, HasSubstr("diskID=AAAAAAAA-0000-4000-8000-000000000001  size=1048576  cbt=true  "
                                 "sectors=512/4096\n"));
  // The machine without guest facts has no guest lines.
  EXPECT_EQ(vms.out.find("os=", vms.out.find(off)), std::string::npos) << vms.out;

  // A snapshot at each consistency level, converted: the level the host
  // recorded shows in the reference point.
  std::vector<std::string> refpoints;
  for (auto [crash, level] : {std::pair{false, 1}, std::pair{true, 2}}) {
    std::vector<std::string> args{"hyperv", "snapshot", "create", web};
    if (crash) args.push_back("--crash");
    auto made = agent(args);
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_THAT(made.out, StartsWith("Snapshot: "));
    const std::string id = made.out.substr(10, made.out.size() - 11);
    auto conv = agent({"hyperv", "snapshot", "convert", web, id});
    ASSERT_EQ(conv.code, 0) << conv.err;
    EXPECT_THAT(conv.out, StartsWith("ReferencePoint: "));
    EXPECT_THAT(conv.out, HasSubstr("\n  VirtualSystemIdentifier: " + web + "\n"));
    EXPECT_THAT(conv.out, HasSubstr("\n  ConsistencyLevel:        " + std::to_string(level) + "\n"));
    EXPECT_THAT(conv.out, HasSubstr("\n  Disk: "));
    refpoints.push_back(conv.out.substr(16, conv.out.find('\n') - 16));
  }
  auto listed = agent({"hyperv", "refpoint", "list", web});
  for (const auto& rp : refpoints) EXPECT_THAT(listed.out, HasSubstr("ReferencePoint: " + rp + "\n"));
  // The machines' listing shows the reference points under their machine,
  // each with its disk and change-tracking ID.
  vms = agent({"hyperv", "vms", "list"});
  std::string webLines = vms.out.substr(std::min(vms.out.find(web + "  web"), vms.out.size()));
  webLines = webLines.substr(0, webLines.find("\n" + off));
  for (size_t i = 0; i < refpoints.size(); ++i) {
    EXPECT_THAT(webLines, ::testing::ContainsRegex("\n    refpoint: " + refpoints[i] + "  type=[0-9]+  consistency=" +
                                                   std::to_string(i + 1) +
                                                   "  associated=(true|false)\n      disk: [^ ]+  rct: rctid:"))
        << vms.out;
  }
  ASSERT_EQ(agent({"hyperv", "refpoint", "destroy", web, refpoints[0]}).code, 0);
  listed = agent({"hyperv", "refpoint", "list", web});
  EXPECT_THAT(listed.out, Not(HasSubstr(refpoints[0])));

  // A snapshot listed, then destroyed.
  auto made = agent({"hyperv", "snapshot", "create", web});
  const std::string snap = made.out.substr(10, made.out.size() - 11);
  auto snaps = agent({"hyperv", "snapshot", "list", web});
  EXPECT_THAT(snaps.out, HasSubstr("  " + snap + "  name=\"kelvo-backup: ")) << snaps.out;
  EXPECT_THAT(snaps.out, HasSubstr("  notes=[kelvo-backup]\n"));
  ASSERT_EQ(agent({"hyperv", "snapshot", "destroy", web, snap}).code, 0);
  EXPECT_EQ(agent({"hyperv", "snapshot", "list", web}).out, "");

  // Refusals before any Hyper-V work: the argument count, and a baseline
  // the machine does not have (no snapshot is made).
  auto noArg = agent({"hyperv", "snapshot", "create"});
  EXPECT_EQ(noArg.code, 1);
  EXPECT_THAT(noArg.err, HasSubstr("Error: accepts 1 arg(s), received 0"));
  auto twoArgs = agent({"hyperv", "incremental", web, "x"});
  EXPECT_EQ(twoArgs.code, 1);
  EXPECT_THAT(twoArgs.err, HasSubstr("Error: accepts 1 arg(s), received 2"));
  auto unknown = agent({"hyperv", "incremental", web, "--from", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Error: reference point \"nope\" not found for VM " + web));
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(agent({"hyperv", "snapshot", "list", web}).out, "");

  // One cycle makes a reference point; the next one from it destroys it.
  auto first = agent({"hyperv", "incremental", web});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.out, StartsWith("CreateRecoverySnapshot...\n  snapshot: "));
  EXPECT_THAT(first.out, HasSubstr("\n  1 disk(s)\nOpen "));
  const auto rpAt = first.out.find("\nConvertToReferencePoint...\nReferencePoint: ");
  ASSERT_NE(rpAt, std::string::npos) << first.out;
  const std::string baseline = first.out.substr(rpAt + 44, first.out.find('\n', rpAt + 44) - rpAt - 44);
  auto second = agent({"hyperv", "incremental", web, "--from", baseline});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.out, ::testing::EndsWith("DestroyReferencePoint (baseline " + baseline + ")...\n"));
  EXPECT_THAT(agent({"hyperv", "refpoint", "list", web}).out, Not(HasSubstr(baseline)));
  EXPECT_EQ(agent({"hyperv", "snapshot", "list", web}).out, "");
  // A cycle that fails leaves no snapshot behind, unless that fails too.
  simOK({"fault", "add", "ConvertToReferencePoint", "--object", "Msvm_VirtualSystemSnapshotService", "--return",
         "32775"});
  auto failed = agent({"hyperv", "incremental", web});
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.out, HasSubstr("ConvertToReferencePoint...\n"));
  EXPECT_EQ(agent({"hyperv", "snapshot", "list", web}).out, "");
  simOK({"fault", "add", "DestroySnapshot", "--object", "Msvm_VirtualSystemSnapshotService", "--return", "32775"});
  auto stuck = agent({"hyperv", "incremental", web});
  EXPECT_EQ(stuck.code, 1);
  const std::string left = stuck.out.substr(38, stuck.out.find('\n', 38) - 38);
  EXPECT_THAT(stuck.err, HasSubstr("warning: unable to destroy snapshot " + left + ": ")) << stuck.out;
  EXPECT_THAT(agent({"hyperv", "snapshot", "list", web}).out, HasSubstr(left));
  simOK({"fault", "clear"});
}

// The incremental cycle over a real VHDX file (1 MiB blocks): without a
// baseline it sums up the disk's allocation as the image has it; from a
// reference point it lists the ranges written since and reads a sample of
// them.
TEST_F(AgentTest, HyperVIncrementalReadsTheVirtualDisk) {
  const std::string web = "1B2C3D4E-0000-4000-8000-000000000001";
  simOK({"power", "on"});
  simOK({"hyperv", "init"});
  const fs::path vhdx = fs::path(machine_) / "drives" / "C" / "VMs" / "a.vhdx";
  fs::create_directories(vhdx.parent_path());
  auto made = runner_->RunWithOutput("qemu-img", {"create", "-q", "-f", "vhdx", "-o", "block_size=1M", vhdx.string(),
                                                  "8M"});
  ASSERT_TRUE(made) << made.output;
  simOK({"hyperv", "disk", "add", "C:\\VMs\\a.vhdx", "--id", "AAAAAAAA-0000-4000-8000-000000000001", "--size",
         "8388608"});
  simOK({"hyperv", "vm", "add", "web", "--id", web, "--state", "running", "--disk", "C:\\VMs\\a.vhdx"});
  int seq = 0;
  auto write = [&](std::uint64_t offset, size_t length) {
    const fs::path bytes = dir_ / ("write" + std::to_string(seq++));
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + offset / 512) & 0xff);
    std::ofstream(bytes, std::ios::binary) << data;
    simOK({"hyperv", "disk", "write", "web", "0", std::to_string(offset), "--from", bytes.string()});
  };
  write((1 << 20) + 4096, 4096);
  write(6 << 20, 512);

  // The summary counts in the disk's 512-byte blocks what the image's
  // allocation table holds: the two 1 MiB blocks written, between three
  // runs of unallocated ones. (qemu-img map cannot tell: it reports every
  // byte of a VHDX as data.)
  auto full = agent({"hyperv", "incremental", web});
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_THAT(full.out, HasSubstr("  QueryChangedRanges (full w/ LBA Ranging)...\n"
                                  "    block size: 512 bytes\n"
                                  "    total:       16384 blocks (8388608 bytes)\n"
                                  "    mapped:      4096 blocks (2097152 bytes, 25.0%)\n"
                                  "    deallocated: 12288 blocks (6291456 bytes, 75.0%, 3 ranges)\n"))
      << full.out;
  const auto rpAt = full.out.find("ConvertToReferencePoint...\nReferencePoint: ");
  ASSERT_NE(rpAt, std::string::npos) << full.out;
  const std::string baseline = full.out.substr(rpAt + 43, full.out.find('\n', rpAt + 43) - rpAt - 43);

  // Two writes since the baseline: the ranges are exactly those; the sample
  // starts at the first one's offset rounded down to 4096 and is one block
  // long, as the image's raw bytes there.
  write(5120, 1024);
  write((3 << 20) + 512, 8192);
  auto incr = agent({"hyperv", "incremental", web, "--from", baseline});
  ASSERT_EQ(incr.code, 0) << incr.err;
  const fs::path raw = dir_ / "a.raw";
  auto converted = runner_->RunWithOutput("qemu-img", {"convert", "-O", "raw", vhdx.string(), raw.string()});
  ASSERT_TRUE(converted) << converted.output;
  auto digest = runner_->RunWithOutput(
      "sh", {"-c", "dd if=" + raw.string() + " bs=4096 skip=1 count=1 status=none | sha256sum"});
  ASSERT_TRUE(digest) << digest.output;
  EXPECT_THAT(incr.out, HasSubstr("  QueryChangedRanges (incremental)...\n"
                                  "    offset=5120            length=1024\n"
                                  "    offset=3146240         length=8192\n"
                                  "  2 ranges, 9216 bytes total\n"
                                  "  sample read: 4096 bytes @ offset 4096, sha256=" + digest.output.substr(0, 64) +
                                  "\n"))
      << incr.out;
  EXPECT_THAT(incr.out, HasSubstr("DestroyReferencePoint (baseline " + baseline + ")...\n"));
}

// ---------------------------------------------------------------------------
// Enrolment, start-up gating and unpair against kelvo-cloud.

class ServeTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A fresh machine: no identity yet.
    fs::remove(data_ / "endpoint.crt");
    fs::remove(data_ / "endpoint.key");
  }
  // kelvo-cloud's records of the requests of one type.
  std::vector<json> requests(const std::string& type) {
    std::vector<json> out;
    for (const auto& r : records(cloudDir_ / "cloud.jsonl")) {
      if (r.value("event", "") == "envelope" && r.contains("payload") &&
          r["payload"].value("@type", "").ends_with(type)) {
        out.push_back(r["payload"].value("value", json::object()));
      }
    }
    return out;
  }
  std::string run(const std::string& cmd, const std::string& input = "") {
    fs::path in = dir_ / "stdin.txt";
    std::ofstream(in) << input;
    auto out = runner_->RunWithOutput("sh", {"-c", cmd + " < " + in.string()});
    return out.output;
  }
  std::string sql(const std::string& query) {
    auto s = run("sqlite3 " + (data_ / "agent.db").string() + " \"" + query + "\"");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string pubkeyOf(const std::string& csr) { return run("openssl req -noout -pubkey", csr); }
  // kelvo-box in boxDir as the device d_abcdef123456, trusting the cloud's
  // authority; its address.
  std::string startBox(const fs::path& boxDir) {
    fs::create_directories(boxDir);
    box_ = std::make_unique<Proc>(KELVO_BOX, std::vector<std::string>{"serve", "--dir", boxDir.string(),
                                                                      "--authority", cloudDir_.string(),
                                                                      "--device-id", "d_abcdef123456"},
                                  dir_);
    return waitLine(boxDir / "box.addr");
  }
  // A first start of the service, which enrols and makes the store, and
  // its orderly stop.
  void enrolAndStop(const std::string& cloudAddr) {
    auto first = start(serveArgs(cloudAddr));
    auto log = data_ / "logs" / "agent.log";
    ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
    first->Signal(SIGINT);
    ASSERT_EQ(first->Wait().code, 0);
  }
  // Stops the service (asService) or the console run p and expects a clean
  // end: stopped reported, exit 0, no forced exit. Under a machine clock
  // that stands still the forced exits fire only if it moves: it is moved
  // past them once the run has had eight seconds of real time to end by
  // itself.
  void stopAndExpectACleanEnd(bool asService, Proc* p, const fs::path& log) {
    if (asService) {
      EXPECT_EQ(simOK({"service", "control", "kelvoagent", "stop"}), "status 3 0");
    } else {
      p->Signal(SIGINT);
    }
    auto ended = [&] {
      return asService ? simOK({"service", "reports", "kelvoagent"}).find("exit ") != std::string::npos : p->Exited();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    bool byItself = false;
    while (!(byItself = ended()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!byItself) advanceClock("5s");
    if (asService) {
      EXPECT_EQ(finalReports(), "status 2 0\nstatus 4 5\nstatus 3 0\nstatus 1 0\nexit 0");
    } else {
      EXPECT_EQ(p->Wait().code, 0) << p->Err();
    }
    EXPECT_THAT(readFile(log), Not(HasSubstr("forcing exit")));
  }
  void TearDown() override {
    box_.reset();
    AgentTest::TearDown();
  }
  std::unique_ptr<Proc> box_;
  // The pipe's socket on the host, as the machine maps the pipe's name.
  bool pipeListening() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(machine_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().parent_path().filename() == "pipes" && it->is_socket(ec)) return true;
    }
    return false;
  }
};

// A TCP relay on the loopback in front of a real peer that holds each new
// connection until no other has come for a while (300 ms once it holds
// eight or more, else 2 s), then relays all it holds. It counts the
// connections and the most it held at once: how many clients were waiting
// for the peer together.
class HoldingRelay {
 public:
  explicit HoldingRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldingRelay() {
    stop_ = true;
    accepter_.join();
    for (auto& t : relays_) t.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Peak() const { return peak_; }
  int Total() const { return total_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void acceptLoop() {
    using namespace std::chrono;
    auto last = steady_clock::now();
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        held_.push_back(c);
        ++total_;
        peak_ = std::max(peak_.load(), static_cast<int>(held_.size()));
        last = steady_clock::now();
        continue;
      }
      const auto quiet = steady_clock::now() - last;
      if (held_.empty() || quiet < milliseconds(held_.size() >= 8 ? 300 : 2000)) continue;
      for (int c : held_) {
        int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        if (::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(peer);
          ::close(c);
          continue;
        }
        relays_.emplace_back([this, c, peer] { relay(c, peer); });
      }
      held_.clear();
    }
  }
  // Copies both ways until either side closes.
  void relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  int target_, listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0}, total_{0};
  std::vector<int> held_;
  std::vector<std::thread> relays_;
  std::thread accepter_;
};

// A cloud on the loopback that takes each connection and never answers:
// it holds the TLS handshake for a while, then completes it with the
// cloud's certificate and reads whatever comes without a word back. A dial
// to it spends both of its bounded waits, the handshake's and the stream
// header's, inside it.
class SilentCloud {
 public:
  SilentCloud(const fs::path& certFile, const fs::path& keyFile, std::chrono::milliseconds handshakeAfter)
      : handshakeAfter_(handshakeAfter) {
    std::tie(ctx_, cancel_) = common::sync::WithCancel(common::sync::Context::Background());
    auto tls = grpc::NewServerTLS({.cert_pem = readFile(certFile), .key_pem = readFile(keyFile)});
    auto listener = grpc::ListenTCP("127.0.0.1:0");
    if (!tls || !listener) {
      ADD_FAILURE() << "silent cloud cannot listen";
      return;
    }
    tls_ = *tls;
    listener_ = std::move(*listener);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~SilentCloud() {
    cancel_();
    if (listener_) listener_->Close();
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Address() const { return listener_ ? listener_->Address() : ""; }
  int Accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!ctx_.Done()) {
      auto raw = listener_->Accept();
      if (!raw) return;
      ++accepted_;
      conns_.emplace_back([this, raw = std::move(*raw)]() mutable {
        if (ctx_.WaitFor(handshakeAfter_)) return;
        auto secure = tls_->Handshake(ctx_, std::move(raw));
        if (!secure) return;
        std::shared_ptr<grpc::ByteStream> s = std::move(*secure);
        // The end of the test ends the read.
        const auto closer = ctx_.OnDone([s] { s->Close(); });
        char buf[4096];
        while (s->Read(buf, sizeof buf).value_or(0) > 0) {
        }
        ctx_.RemoveOnDone(closer);
      });
    }
  }

  std::chrono::milliseconds handshakeAfter_;
  std::shared_ptr<grpc::TLSContext> tls_;
  std::unique_ptr<grpc::Listener> listener_;
  common::sync::Context ctx_;
  common::sync::CancelFunc cancel_;
  std::atomic<int> accepted_{0};
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

// The answer of a plain HTTP GET on the loopback port.
std::string httpGet(int port, const std::string& path) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

TEST_F(ServeTest, FreshMachineEnrolsWithThePairCode) {
  std::ofstream(data_ / "pair_code") << " XYZ \n";
  auto addr = startCloud({"--pair-code", "XYZ=d_abcdef123456@127.0.0.1:9"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);

  auto reqs = requests("CertificateCreateRequest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["role"], "agent");
  EXPECT_EQ(reqs[0]["pair_code"], "XYZ");
  EXPECT_EQ(reqs[0]["timezone"], "UTC");
  std::string text = run("openssl req -noout -text", reqs[0]["csr"].get<std::string>());
  EXPECT_THAT(text, HasSubstr("Subject: CN = replaceme\n"));
  EXPECT_THAT(text, HasSubstr("DNS:replaceme\n"));
  EXPECT_EQ(text.find("DNS:", text.find("DNS:") + 1), std::string::npos) << text;

  // The key and the certificate are the service's alone; the certificate's
  // public copy is every account's (the tray reads it as the console user).
  EXPECT_EQ(fs::status(data_ / "endpoint.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_ / "endpoint.crt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_ / "public" / "endpoint.crt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(readFile(data_ / "public" / "endpoint.crt"), readFile(data_ / "endpoint.crt"));
  EXPECT_FALSE(fs::exists(data_ / "pair_code"));
  std::string subject = run("openssl x509 -noout -subject -in " + (data_ / "endpoint.crt").string());
  EXPECT_EQ(subject, "subject=CN = " + sql("select value from config where key='agent_id'") + "\n");
  EXPECT_EQ(sql("select value from config where key='generation_id'"), "origin");
  // The cloud's answer to the short-code request is stored.
  EXPECT_EQ(sql("select value from config where key='short_code'").size(), 6u);

  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
}

TEST_F(ServeTest, RefusedPairCodeIsDroppedAndEnrolmentGoesOnAtOnce) {
  std::ofstream(data_ / "pair_code") << "BAD";
  auto addr = startCloud();
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  auto reqs = requests("CertificateCreateRequest");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["pair_code"], "BAD");
  EXPECT_FALSE(reqs[1].contains("pair_code"));  // empty
  EXPECT_EQ(pubkeyOf(reqs[0]["csr"]), pubkeyOf(reqs[1]["csr"]));
  EXPECT_FALSE(fs::exists(data_ / "pair_code"));
  auto recs = records(log);
  record(recs, "Pair secret invalid, falling back to manual pairing flow");
  for (const auto& r : recs) EXPECT_NE(r["msg"], "Waiting to retry create certificate");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
}

// Refusals and a certificate that cannot be written are retried with the
// same key, waiting on the machine's clock; a stored agent ID that is not
// the certificate's is replaced.
TEST_F(ServeTest, EnrolmentRetriesWithTheSameKey) {
  auto addr = startCloud();
  simOK({"clock", "manual"});
  EXPECT_EQ(cloudCtl({"refuse", "CertificateCreateRequest", "5"}), "ok\n");
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  std::vector<double> waits;
  for (int i = 0; i < 400 && readFile(log).find("Checking for client certificate") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Seven attempts: five refusals, the write fault, then success.
  // Each move is longer than any wait: one move per attempt.
  for (size_t n = 1; n < 7; ++n) {
    // After the fifth refusal the certificate's write fails once, at the
    // creation of its temporary file.
    if (n == 5) {
      simOK({"fault", "add", "CreateFile", "--object", "C:\\ProgramData\\kelvo\\agent\\endpoint.crt", "--call", "1",
             "--error", "5"});
    }
    ASSERT_TRUE(advanceBy("80s", [&] { return requests("CertificateCreateRequest").size() > n; }, 5, kSettle)) << n;
  }
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  auto reqs = requests("CertificateCreateRequest");
  ASSERT_EQ(reqs.size(), 7u);
  for (const auto& r : reqs) EXPECT_EQ(pubkeyOf(r["csr"]), pubkeyOf(reqs[0]["csr"]));
  for (const auto& r : records(log)) {
    if (r["msg"] != "Waiting to retry create certificate") continue;
    // The duration's text: "4.2s" or "1m4.2s".
    std::string t = r["wait_time"].get<std::string>();
    double secs = 0;
    if (size_t m = t.find('m'); m != std::string::npos) {
      secs = 60 * std::stod(t.substr(0, m));
      t = t.substr(m + 1);
    }
    waits.push_back(secs + std::stod(t));
  }
  ASSERT_EQ(waits.size(), 6u) << readFile(log);
  const std::pair<double, double> bounds[] = {{3.5, 6.5}, {7, 13}, {14, 26}, {21, 39}, {42, 78}, {42, 78}};
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], bounds[i].first) << i;
    EXPECT_LT(waits[i], bounds[i].second) << i;
  }
  record(records(log), "Error writing signed cert to disk");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);

  // A stored ID that differs: logged and replaced by the certificate's.
  sql("update config set value='a_000000000009' where key='agent_id'");
  fs::remove(log);
  auto again = start(quickServe());
  EXPECT_EQ(again->Wait().code, 0);
  auto mismatch = record(records(log), "Agent ID mismatch");
  EXPECT_EQ(mismatch["cached_agent_id"], "a_000000000009");
  std::string cn = sql("select value from config where key='agent_id'");
  EXPECT_EQ(mismatch["cert_agent_id"], cn);
  EXPECT_NE(cn, "a_000000000009");
}

// An answer without a certificate or with an agent ID off the pattern
// stores nothing and is retried; an answer whose agent ID is not the
// certificate's leaves the certificate's.
TEST_F(ServeTest, BadEnrolmentAnswersAreRetried) {
  auto addr = startCloud();
  EXPECT_EQ(cloudCtl({"spoil", "cert", "agent_id", "mismatch"}), "ok\n");
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  // The first two answers failed and left nothing behind.
  ASSERT_TRUE(advanceBy("80s", [&] { return readFile(log).find("Error parsing agent id from the cloud") !=
                                             std::string::npos; }, 5, kSettle));
  EXPECT_FALSE(fs::exists(data_ / "endpoint.crt"));
  ASSERT_TRUE(advanceBy("80s", [&] { return readFile(log).find("Server started") != std::string::npos; }, 5, kSettle))
      << readFile(log);
  auto recs = records(log);
  record(recs, "Invalid cert received from cloud");
  EXPECT_THAT(record(recs, "Error parsing agent id from the cloud")["agentID"].get<std::string>(),
              StartsWith("agent-a_"));
  record(recs, "Agent ID from cloud differs from certificate, using the certificate's");
  std::string subject = run("openssl x509 -noout -subject -in " + (data_ / "endpoint.crt").string());
  EXPECT_EQ(subject, "subject=CN = " + sql("select value from config where key='agent_id'") + "\n");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
}

// No short code from the cloud nor in the store: the pipe stays closed and
// the check repeats every 30 s of the machine's clock.
TEST_F(ServeTest, ShortCodeGatesThePipe) {
  auto addr = startCloud();
  EXPECT_EQ(cloudCtl({"refuse", "AgentShortQRCodeRequest", "-1"}), "ok\n");
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  const std::string waiting = "Unable to get short code and QR code from cloud or database, will keep trying...";
  ASSERT_TRUE(waitFor(log, waiting)) << readFile(log);
  ASSERT_TRUE(advanceBy("30s", [&] {
    size_t n = 0;
    for (const auto& r : records(log)) n += r["msg"] == waiting;
    return n >= 2;
  }, 5));
  EXPECT_FALSE(pipeListening());
  EXPECT_EQ(readFile(log).find("Server started"), std::string::npos);
  EXPECT_EQ(cloudCtl({"refuse", "AgentShortQRCodeRequest", "0"}), "ok\n");
  ASSERT_TRUE(advanceBy("30s", [&] { return readFile(log).find("Server started") != std::string::npos; }, 5));
  bool listening = false;
  for (int i = 0; i < 400 && !(listening = pipeListening()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(listening);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);

  // A stored code without a cloud: the start goes on after the cloud wait.
  cloud_->Signal(SIGTERM);
  cloud_.reset();
  fs::remove(log);
  auto q = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, "Connecting to cloud"));
  ASSERT_TRUE(advanceBy("10s", [&] { return readFile(log).find("Server started") != std::string::npos; }, 8));
  auto recs = records(log);
  record(recs, "Unable to connect to cloud within wait period");
  auto verify = record(recs, "Unable to verify short code and QR code data from cloud, but we have one");
  EXPECT_THAT(verify["short_code"].get<std::string>(), ::testing::MatchesRegex("\\*\\*\\*\\*[a-z0-9]{2}"));
  q->Signal(SIGINT);
  EXPECT_EQ(q->Wait().code, 0);
}

TEST_F(ServeTest, UnpairDeletesTheIdentityAndTheStore) {
  auto addr = startCloud();
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  std::string id = sql("select value from config where key='agent_id'");
  // A request naming another agent is refused and deletes nothing.
  EXPECT_THAT(cloudCtl({"unpair", id, "a_000000000009"}), HasSubstr("unpair request names another agent"));
  for (const char* f : {"agent.db", "endpoint.crt", "endpoint.key"}) EXPECT_TRUE(fs::exists(data_ / f)) << f;
  EXPECT_EQ(cloudCtl({"unpair", id, "-"}), "ok\n");
  auto r = p->Wait();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: unpaired\n"));
  for (const char* f : {"agent.db", "agent.db-shm", "agent.db-wal", "endpoint.crt", "endpoint.key"}) {
    EXPECT_FALSE(fs::exists(data_ / f)) << f;
  }
  EXPECT_FALSE(pipeListening());
  record(records(log), "Agent unpairing");

  // As a service: exit code 2.
  fs::remove(log);
  installService("--env dev --no-gui --cloud-address " + addr);
  simOK({"service", "start", "kelvoagent"});
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  EXPECT_EQ(cloudCtl({"unpair", sql("select value from config where key='agent_id'")}), "ok\n");
  EXPECT_THAT(finalReports(), ::testing::EndsWith("exit 2"));
}

TEST_F(ServeTest, ProfilingListenerFailuresStopTheService) {
  auto addr = startCloud();
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (const std::string& where : {taken, std::string("10.1.2.3:6060")}) {
    auto r = agent(serveArgs(addr, {"--listen-profile-http", where, "--log-file="}));
    EXPECT_EQ(r.code, 1) << where;
    EXPECT_THAT(r.err, HasSubstr("Error: error from server wait")) << where;
  }
  ::close(busy);

  // A free loopback port: the figures are served, and a stop ends cleanly.
  auto p = start(serveArgs(addr, {"--listen-profile-http", taken}));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Profiling listener started")) << readFile(log);
  EXPECT_THAT(httpGet(ntohs(a.sin_port), "/debug/pprof/heap"), HasSubstr("heap_objects "));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
}

TEST_F(ServeTest, PairCodeFile) {
  auto addr = startCloud();
  // White space only: no code, and the file stays.
  std::ofstream(data_ / "pair_code") << " \n\t";
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  EXPECT_FALSE(requests("CertificateCreateRequest").at(0).contains("pair_code"));
  EXPECT_TRUE(fs::exists(data_ / "pair_code"));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);

  // Unreadable: the service does not start.
  simOK({"fault", "add", "OpenFile", "--object", "C:\\ProgramData\\kelvo\\agent\\pair_code", "--error", "5"});
  auto r = agent(serveArgs(addr, {"--log-file="}));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: certificate check failed: error reading pair code file"));
}

// Whatever key a restore, a conversion tool or an administrator left, the
// start ends with an identity that works. With no certificate, the kind of
// key the agent makes (EC P-256) enrols in any encoding OpenSSL reads,
// after whatever blocks come first in its file, and is kept; one that
// writes its curve as explicit parameters is written again by the curve's
// name; a key of any other kind, which the cloud never signs, is set aside
// with one warning and a new key enrols. A certificate the cloud's peers
// refuse whatever its dates (of another authority, or written with explicit
// parameters) is set aside with one warning, the key kept. A key of another
// kind whose own certificate works is the agent's identity and is kept.
TEST_F(ServeTest, AnyKeyTheStartFindsEndsInAWorkingIdentity) {
  auto addr = startCloud();
  const fs::path key = data_ / "endpoint.key", cert = data_ / "endpoint.crt";
  auto log = data_ / "logs" / "agent.log";
  // The key's public key; for an EC key, with its curve named whatever
  // the file writes.
  auto pubkeyOfKey = [&](const std::string& more = "") {
    return run("openssl pkey -pubout " + more + " -in " + key.string());
  };
  const std::string out = " -out " + key.string(), agentKey = (cloudDir_ / "agent.key").string();
  enum class Key { Kept, ByName, Replaced };
  struct Row {
    std::string name, make;  // the openssl command that writes the key
    Key key;
    std::string makeCert = "", certWarning = "";  // the certificate's command, and the warning that sets it aside
  };
  const std::string explicitCert = KELVO_CLOUD + std::string(" issue --dir ") + cloudDir_.string() +
                                   " --cn a_explicit0001 --out explicit --key " + key.string() + " && cp " +
                                   (cloudDir_ / "explicit.crt").string() + " " + cert.string();
  const Row rows[] = {
      {"P-256 as PKCS #8", "openssl pkcs8 -topk8 -nocrypt -in " + agentKey + out, Key::Kept},
      {"P-256 after its curve's parameters", "openssl ecparam -name prime256v1 -genkey" + out, Key::Kept},
      {"P-256 after a public key", "(openssl pkey -pubout -in " + agentKey + "; cat " + agentKey + ") >" + key.string(),
       Key::Kept},
      {"P-256 with explicit parameters, and a certificate of them",
       "openssl ec -param_enc explicit -in " + agentKey + out, Key::ByName, explicitCert,
       "Certificate file cannot be used, enrolling again"},
      {"P-256 with a certificate of another authority", "cp " + agentKey + " " + key.string(), Key::Kept,
       "openssl req -new -x509 -key " + key.string() + " -subj /CN=a_other0000001 -days 30 -out " + cert.string(),
       "Certificate file is not of an authority the agent trusts, enrolling again"},
      {"RSA", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048" + out, Key::Replaced},
      {"Ed25519", "openssl genpkey -algorithm ED25519" + out, Key::Replaced},
      {"X25519", "openssl genpkey -algorithm X25519" + out, Key::Replaced},
      {"P-384 as SEC 1", "openssl ecparam -name secp384r1 -genkey -noout" + out, Key::Replaced},
  };
  auto named = [&](const std::string& prefix) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with(prefix)) found.insert(e.path().string());
    }
    return found;
  };
  auto said = [&](const std::string& msg) {
    size_t n = 0;
    for (const auto& r : records(log)) n += r["msg"] == msg;
    return n;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(cert);
    fs::remove(key);
    run(row.make);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    if (!row.makeCert.empty()) {
      run(row.makeCert);
      ASSERT_THAT(readFile(cert), HasSubstr("BEGIN CERTIFICATE"));
      fs::permissions(cert, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string byName = row.key == Key::Replaced ? "" : "-ec_param_enc named_curve";
    const std::string before = readFile(key), certBefore = readFile(cert), pubkey = pubkeyOfKey(byName);
    ASSERT_THAT(pubkey, HasSubstr("BEGIN PUBLIC KEY"));
    const size_t asked = requests("CertificateCreateRequest").size();
    fs::remove(log);
    auto p = start(serveArgs(addr));
    ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
    auto reqs = requests("CertificateCreateRequest");
    ASSERT_EQ(reqs.size(), asked + 1);
    EXPECT_EQ(pubkeyOf(reqs.back()["csr"]), pubkeyOfKey());
    // The request names its curve, as the cloud's peers want it.
    EXPECT_THAT(run("openssl req -noout -text", reqs.back()["csr"]), HasSubstr("ASN1 OID: prime256v1"));
    const std::string logged = readFile(log);
    const std::set<std::string> aside = named("endpoint.key.untrusted-");
    if (row.key != Key::Replaced) {
      EXPECT_EQ(pubkeyOfKey(byName), pubkey);
      EXPECT_THAT(logged, Not(HasSubstr("Key file cannot be used")));
      EXPECT_TRUE(aside.empty());
    }
    if (row.key == Key::Kept) {
      EXPECT_EQ(readFile(key), before);
    }
    if (row.key == Key::ByName) {
      EXPECT_THAT(run("openssl ec -noout -text -in " + key.string()), HasSubstr("ASN1 OID: prime256v1"));
      EXPECT_EQ(said("Key file writes its curve as explicit parameters, writing it again by the curve's name"), 1u)
          << logged;
    }
    if (row.key == Key::Replaced) {
      EXPECT_NE(pubkeyOfKey(), pubkey);
      EXPECT_EQ(said("Key file cannot be used to enrol, making a new one"), 1u) << logged;
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(readFile(*aside.begin()), before);
      fs::remove(*aside.begin());
    }
    const std::set<std::string> certAside = named("endpoint.crt.untrusted-");
    if (!row.certWarning.empty()) {
      EXPECT_EQ(said(row.certWarning), 1u) << logged;
      ASSERT_EQ(certAside.size(), 1u);
      EXPECT_EQ(readFile(*certAside.begin()), certBefore);
    }
    for (const auto& f : certAside) fs::remove(f);
    p->Signal(SIGINT);
    ASSERT_EQ(p->Wait().code, 0);
  }

  // An RSA key with a certificate of the cloud's authority for it.
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048" + out);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const std::string rsa = readFile(key);
  fs::remove(cert);
  const fs::path request = dir_ / "rsa.csr";
  run("openssl req -new -key " + key.string() + " -subj /CN=a_rsa000000001 -out " + request.string());
  run("openssl x509 -req -in " + request.string() + " -CA " + (cloudDir_ / "ca" / "ca.crt").string() + " -CAkey " +
      (cloudDir_ / "ca.key").string() + " -days 30 -set_serial 7 -out " + cert.string());
  ASSERT_THAT(readFile(cert), HasSubstr("BEGIN CERTIFICATE"));
  const size_t asked = requests("CertificateCreateRequest").size();
  fs::remove(log);
  auto p = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  EXPECT_EQ(requests("CertificateCreateRequest").size(), asked);
  EXPECT_EQ(readFile(key), rsa);
  EXPECT_THAT(readFile(log), Not(HasSubstr("Key file cannot be used")));
  // The cloud hears from the agent under that certificate's name.
  EXPECT_TRUE(testing::eventually(
      [&] { return readFile(cloudDir_ / "cloud.jsonl").find("\"a_rsa000000001\"") != std::string::npos; },
      std::chrono::seconds(30)));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
}

// A cloud whose certificates become valid only tomorrow refuses each of
// them (bad_certificate) until then: the agent enrols once and waits for
// its certificate with one warning, however often the cloud refuses it.
// Started again with this machine's clock two days on, it finds the
// certificate valid: the cloud's refusal alone sets nothing aside.
TEST_F(ServeTest, ACertificateTheCloudRefusesUntilItsStartIsWaitedFor) {
  auto addr = startCloud({"--cert-valid-from", "1"});
  auto log = data_ / "logs" / "agent.log";
  auto refused = [&] {
    size_t n = 0;
    for (const auto& r : records(log)) n += r["msg"] == "Connecting to server failed" && r["address"] == addr;
    return n;
  };
  const std::string waiting =
      "Cloud refuses the new certificate, which is not valid yet, waiting for it to become valid";
  auto p = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, waiting)) << readFile(log);
  // The dial loop's next attempt, refused too.
  ASSERT_TRUE(testing::eventually([&] { return refused() >= 2; }, std::chrono::seconds(30))) << readFile(log);
  EXPECT_EQ(requests("CertificateCreateRequest").size(), 1u);
  size_t warned = 0;
  for (const auto& r : records(log)) warned += r["msg"] == waiting;
  EXPECT_EQ(warned, 1u);
  const std::string cert = readFile(data_ / "endpoint.crt");
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait().code, 0);

  simOK({"clock", "manual"});
  simOK({"clock", "advance", "48h"});
  fs::remove(log);
  auto q = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, "Connecting to server failed")) << readFile(log);
  ASSERT_TRUE(advanceBy("5s", [&] { return refused() >= 2; }, 5, kSettle)) << readFile(log);
  EXPECT_EQ(requests("CertificateCreateRequest").size(), 1u);
  EXPECT_EQ(readFile(data_ / "endpoint.crt"), cert);
  EXPECT_THAT(readFile(log), Not(HasSubstr("Cloud refuses")));
  q->Signal(SIGINT);
  EXPECT_EQ(q->Wait().code, 0);
}

// Identity files that another account could have written are not the
// agent's: a key owned by another account, or that others may write, is
// replaced by a new one (with the certificate issued for it), a
// certificate another account owns is asked for again, a pair code that
// another account owns is dropped unsent.
TEST_F(ServeTest, IdentityFilesOtherAccountsCouldHaveWrittenAreNotTrusted) {
  constexpr uid_t other = 65534;  // nobody
  auto addr = startCloud({"--pair-code", "XYZ=d_abcdef123456@127.0.0.1:9"});
  auto pubkeyOfKey = [&] { return run("openssl pkey -pubout -in " + (data_ / "endpoint.key").string()); };
  auto owner = [](const fs::path& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  breakKey();
  std::string planted = pubkeyOfKey();
  ASSERT_THAT(planted, HasSubstr("BEGIN PUBLIC KEY"));
  std::ofstream(data_ / "pair_code") << "XYZ";
  for (const char* f : {"endpoint.key", "pair_code"}) ASSERT_EQ(::chown((data_ / f).c_str(), other, other), 0) << f;

  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  auto reqs = requests("CertificateCreateRequest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].contains("pair_code")) << reqs[0];
  EXPECT_NE(pubkeyOf(reqs[0]["csr"]), planted);
  EXPECT_EQ(pubkeyOf(reqs[0]["csr"]), pubkeyOfKey());
  EXPECT_FALSE(fs::exists(data_ / "pair_code"));
  EXPECT_EQ(owner(data_ / "endpoint.key"), ::geteuid());
  EXPECT_EQ(owner(data_), ::geteuid());
  EXPECT_EQ(fs::status(data_).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  auto recs = records(log);
  EXPECT_THAT(record(recs, "Key file may have been written by another account, making a new one").dump(),
              HasSubstr("file is owned by another account"));
  EXPECT_THAT(record(recs, "Pair code file may have been written by another account, ignoring it").dump(),
              HasSubstr("file is owned by another account"));
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait().code, 0);

  // The enrolled agent's own key, made writable by others: it and its
  // certificate are replaced by a new enrolment.
  std::string enrolled = pubkeyOfKey(), cert = readFile(data_ / "endpoint.crt");
  fs::permissions(data_ / "endpoint.key", fs::perms::others_write, fs::perm_options::add);
  fs::remove(log);
  auto again = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  EXPECT_THAT(record(records(log), "Key file may have been written by another account, making a new one").dump(),
              HasSubstr("file may be written by another account"));
  reqs = requests("CertificateCreateRequest");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(pubkeyOf(reqs[1]["csr"]), enrolled);
  EXPECT_EQ(pubkeyOf(reqs[1]["csr"]), pubkeyOfKey());
  EXPECT_NE(readFile(data_ / "endpoint.crt"), cert);
  EXPECT_EQ(fs::status(data_ / "endpoint.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait().code, 0);

  // A certificate another account owns, beside the agent's own key: a new
  // one is asked for that key.
  std::string key = pubkeyOfKey();
  cert = readFile(data_ / "endpoint.crt");
  ASSERT_EQ(::chown((data_ / "endpoint.crt").c_str(), other, other), 0);
  fs::remove(log);
  auto third = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  EXPECT_THAT(record(records(log), "Certificate file may have been written by another account, enrolling again").dump(),
              HasSubstr("file is owned by another account"));
  reqs = requests("CertificateCreateRequest");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(pubkeyOf(reqs[2]["csr"]), key);
  EXPECT_EQ(pubkeyOfKey(), key);
  EXPECT_NE(readFile(data_ / "endpoint.crt"), cert);
  EXPECT_EQ(owner(data_ / "endpoint.crt"), ::geteuid());
  third->Signal(SIGINT);
  EXPECT_EQ(third->Wait().code, 0);
}

// The device's seven Hyper-V requests, each well formed.
const std::pair<const char*, const char*> hyperVRequests[] = {
    {"HypervisorInfoRequest", "{}"},
    {"VMListRequest", "{}"},
    {"SnapshotCreateRequest", R"({"vm_id":"1B2C3D4E-0000-4000-8000-000000000001","consistency":"crash"})"},
    {"SnapshotSealRequest", R"({"snapshot_id":"S1","prev_cbt_ids":{"D1":"r1"}})"},
    {"SnapshotReleaseRequest", R"({"snapshot_id":"S1"})"},
    {"SnapshotListRequest", R"({"vm_id":"1B2C3D4E-0000-4000-8000-000000000001"})"},
    {"VMConfigRequest", R"({"snapshot_id":"S1"})"},
};

// The stored device is dialled once, at its addresses in order, with the
// generation and a data stream beside the default one.
TEST_F(ServeTest, PairedDeviceIsDialled) {
  auto addr = startCloud();
  fs::path boxDir = dir_ / "box";
  std::string boxAddr = startBox(boxDir);
  ASSERT_FALSE(boxAddr.empty());
  // The first start enrols and makes the store; then the device is stored.
  ASSERT_NO_FATAL_FAILURE(enrolAndStop(addr));
  auto log = data_ / "logs" / "agent.log";
  EXPECT_THAT(readFile(log), HasSubstr("No device ID/addresses in DB, cannot dial device"));
  auto noDevice = agent({"serve", "--verify", "--verify-address", boxAddr, "--log-file="});
  EXPECT_EQ(noDevice.code, 1);
  EXPECT_THAT(noDevice.err, HasSubstr("Error: no device ID in DB, cannot dial device"));
  sql("insert or replace into config values ('device_id', 'd_abcdef123456'), "
      "('device_addresses', '127.0.0.1:1," + boxAddr + ",127.0.0.1:2')");
  // A certificate an earlier release left readable by every account.
  fs::permissions(data_ / "endpoint.crt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);

  // The machine's clock stands still: the loop's first check-in never comes.
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));
  std::string streams;
  for (int i = 0; i < 40 && streams.size() < 2; ++i) {
    auto r = Proc(KELVO_BOX, {"ctl", "--dir", boxDir.string(), "streams"}, dir_).Wait();
    streams = r.out;
    if (streams.find("backup_data") == std::string::npos) streams.clear();
  }
  EXPECT_EQ(streams, "[\"\",\"backup_data\"]\n");
  // The start that dialled the device made the certificate the service's
  // alone, as the key (the tray reads the public copy).
  auto mode = [&](const char* name) { return static_cast<unsigned>(fs::status(data_ / name).permissions()); };
  EXPECT_EQ(mode("endpoint.crt"), 0600u) << std::oct << mode("endpoint.crt");
  EXPECT_EQ(mode("endpoint.key"), 0600u) << std::oct << mode("endpoint.key");
  std::vector<json> connected;
  for (const auto& r : records(boxDir / "box.jsonl")) {
    if (r.value("event", "") == "connection" && r.value("state", "") == "connected") connected.push_back(r);
  }
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["metadata"]["generation_id"], "origin");
  // The device's ask for a check-in is answered and brings one (the report
  // needs a disk).
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  auto ask = Proc(KELVO_BOX, {"ctl", "--dir", boxDir.string(), "send", "agentpb.device.v1.AskCheckinRequest", "{}"},
                  dir_).Wait();
  EXPECT_EQ(ask.out, "ok {}\n");
  EXPECT_TRUE(waitFor(cloudDir_ / "cloud.jsonl", "AgentCheckinRequest"));
  EXPECT_EQ(requests("AgentCheckinRequest").size(), 1u);

  // The device's own requests.
  auto send = [&](const std::string& type, const std::string& body) {
    return Proc(KELVO_BOX, {"ctl", "--dir", boxDir.string(), "send", "agentpb.device.v1." + type, body}, dir_)
        .Wait()
        .out;
  };
  EXPECT_EQ(send("StatusRequest", "{}"), "ok {\"cpu_available\":1,\"cpu_used\":2,\"memory\":3}\n");
  // No Hyper-V role here: the proxy is off, and each Hyper-V request says so.
  for (const auto& [type, body] : hyperVRequests) {
    EXPECT_THAT(send(type, body), StartsWith("error agentless hypervisor not connected")) << type;
  }
  EXPECT_EQ(send("BackupListRequest", "{}"), "ok {}\n");
  // The inventory is built before the ID is looked at.
  EXPECT_THAT(send("BackupStartRequest", R"({"backup_id":"B_X"})"),
              ::testing::StartsWith("error invalid backup ID: B_X"));
  ASSERT_TRUE(waitFor(log, "Starting backup"));
  // A completion verdict: the hash of the known volume is stored, the one
  // of an unknown volume only logged; the unknown backup's error comes
  // after them.
  std::string volumeID = sql("select volume_id from volume limit 1");
  ASSERT_THAT(volumeID, ::testing::MatchesRegex("v_[a-z0-9]{12}"));
  auto verdict = send("BackupCompleteRequest", R"({"backup_id":"b_000000000009","success":true,"volume_hashes":[)"
                                               R"({"volume_id":"v_0000000000ff","prefix_hash":"8"},)"
                                               R"({"volume_id":")" + volumeID + R"(","prefix_hash":"7"}]})");
  EXPECT_THAT(verdict, ::testing::StartsWith("error backupCompleteMoveToFinalizeStage: backup not found"));
  EXPECT_EQ(sql("select last_prefix_hash from volume where volume_id = '" + volumeID + "'"), "7");
  EXPECT_THAT(readFile(log), HasSubstr("Error updating last prefix hash"));
  // Starts answer the inventory and the Secure Boot state read afresh: off
  // on UEFI, absent on BIOS. Each backup then fails (no snapshot ID); the
  // box's own order of the same ID, which the service answers with the
  // running backup, lets the box take its reports, and the machine's clock
  // carries it through them.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ctl", "--dir", boxDir.string()});
    return Proc(KELVO_BOX, args, dir_).Wait().out;
  };
  auto startAndEnd = [&](const std::string& backupID, const std::string& body) {
    auto answer = send("BackupStartRequest", body);
    EXPECT_EQ(ctl({"backup", R"({"backup_id":")" + backupID + R"("})"}), "started " + backupID + "\n");
    auto ended = [&] {
      return send("BackupListRequest", "{}") == "ok {}\n";
    };
    EXPECT_TRUE(advanceBy("5s", ended, 60)) << backupID;
    EXPECT_THAT(ctl({"wait", backupID}), ::testing::Not(::testing::StartsWith("error")));
    return answer;
  };
  // The second form of the start is answered with the full inventory, the
  // first with the backup set: the volumes of each, as the in-process
  // commands gather them on this machine (whose volume lies on no disk it
  // knows, so only the full inventory holds it).
  auto answered = [](const std::string& answer) {
    std::vector<std::string> ids;
    auto j = json::parse(answer.substr(answer.find('{')), nullptr, false);
    if (j.is_discarded()) return ids;
    for (const auto& v : j["volumes_and_disks"].value("volumes", json::array())) ids.push_back(v.value("volume_id", ""));
    return ids;
  };
  auto gathered = [&](const std::string& command) {
    std::vector<std::string> ids;
    auto r = agent({command});
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j["Volumes"].is_array()) return ids;
    for (const auto& v : j["Volumes"]) ids.push_back(v.value("VolumeID", ""));
    return ids;
  };
  const auto full = gathered("all-disks-immediate");
  const auto backupSet = gathered("disks-immediate");
  ASSERT_NE(full, backupSet) << "the machine must tell the two inventories apart";
  simOK({"fact", "set", "firmware", "uefi"});
  simOK({"fact", "set", "secure_boot", "false"});
  auto uefi = startAndEnd("b_000000000002", R"({"backup_id":"b_000000000002","backup_request_v2":true})");
  EXPECT_THAT(uefi, ::testing::StartsWith(R"(ok {"backup_id":"b_000000000002","volumes_and_disks":{)")) << uefi;
  EXPECT_THAT(uefi, HasSubstr(volumeID));
  EXPECT_THAT(uefi, ::testing::EndsWith(",\"secure_boot\":false}\n")) << uefi;
  EXPECT_EQ(answered(uefi), full) << uefi;
  simOK({"fact", "set", "firmware", "bios"});
  auto bios = startAndEnd("b_000000000003", R"({"backup_id":"b_000000000003"})");
  EXPECT_THAT(bios, ::testing::StartsWith(R"(ok {"backup_id":"b_000000000003")")) << bios;
  EXPECT_THAT(bios, ::testing::Not(HasSubstr("secure_boot"))) << bios;
  EXPECT_EQ(answered(bios), backupSet) << bios;
  EXPECT_EQ(send("BackupListRequest", "{}"), "ok {}\n");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);

  // Boot verification dials the device at the verify address, as a
  // connection of its own use.
  auto v = agent({"serve", "--verify", "--verify-address", boxAddr, "--log-file="});
  EXPECT_EQ(v.code, 0) << v.err;
  bool verifyDial = false;
  for (const auto& r : records(boxDir / "box.jsonl")) {
    verifyDial |= r.value("event", "") == "connection" && r.value("state", "") == "connected" &&
                  r.value("connection_id", "").ends_with("/verify_boot");
  }
  EXPECT_TRUE(verifyDial);
}

// The device's file-restore push to the running service, onto a drive that
// is a host folder: a file whose chunks leave a gap and its end out is
// published at its announced size with zeros there, a push the device
// deletes before completing publishes nothing, a size beyond the drive's
// free space is refused, the open pushes are bounded in number and end
// after their idle time on the machine's clock, and a snapshot time far
// from today names the file by its own date.
TEST_F(ServeTest, RestorePushFromTheDevice) {
  // D: holds NTFS in a disk image, which the machine's kernel serves.
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "24M", "--letter", "D"});
  simOK({"power", "on"});
  auto addr = startCloud();
  fs::path boxDir = dir_ / "box";
  std::string boxAddr = startBox(boxDir);
  ASSERT_FALSE(boxAddr.empty());
  ASSERT_NO_FATAL_FAILURE(enrolAndStop(addr));
  auto log = data_ / "logs" / "agent.log";
  sql("insert or replace into config values ('device_id', 'd_abcdef123456'), ('device_addresses', '" + boxAddr + "')");
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));

  auto send = [&](const std::string& type, const json& body) {
    return Proc(KELVO_BOX, {"ctl", "--dir", boxDir.string(), "send", "agentpb.device.v1." + type, body.dump()}, dir_)
        .Wait()
        .out;
  };
  auto init = [&](const std::string& id, std::int64_t total, const std::string& folder = "C:\\KelvoRestore") {
    return send("FileRestorePushInitRequest",
                {{"file_restore_push_id", id}, {"destination_path", folder}, {"total_bytes", total}});
  };
  auto chunk = [&](const std::string& id, const std::string& base64, std::int64_t offset) {
    return send("FileRestorePushSendChunkRequest",
                {{"file_restore_push_id", id}, {"data", base64}, {"offset", offset}});
  };
  auto complete = [&](const std::string& id, const std::string& created,
                      const std::string& folder = "C:\\KelvoRestore") {
    return send("FileRestorePushCompleteRequest", {{"file_restore_push_id", id},
                                                   {"original_path", "C:\\docs\\report.txt"},
                                                   {"destination_path", folder},
                                                   {"snapshot_created", created}});
  };
  const fs::path folder = fs::path(machine_) / "drives" / "C" / "KelvoRestore";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // D:\KelvoRestore's names, as the machine's kernel lists them.
  auto namesOnD = [&] {
    std::vector<std::string> out;
    for (const auto& e : json::parse(simOK({"file", "list", "D", "\\KelvoRestore"}))) {
      out.push_back(e.value("name", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  // 100,000 bytes announced; "world" at 50,000 and then "hello" at 0 sent,
  // the runs of zeros between and after them left out.
  ASSERT_EQ(init("frp_sparse000001", 100000), "ok {}\n");
  ASSERT_EQ(chunk("frp_sparse000001", "d29ybGQ=", 50000), "ok {}\n");
  ASSERT_EQ(chunk("frp_sparse000001", "aGVsbG8=", 0), "ok {}\n");
  const std::string sparseName = "report (restored from 2024-03-05 14-07-09 +0000).txt";
  EXPECT_EQ(complete("frp_sparse000001", "2024-03-05T14:07:09Z"),
            "ok {\"restored_path\":\"C:\\\\KelvoRestore\\\\" + sparseName + "\"}\n");
  std::string sparse(100000, '\0');
  sparse.replace(0, 5, "hello");
  sparse.replace(50000, 5, "world");
  EXPECT_TRUE(readFile(folder / sparseName) == sparse) << "the published file differs";
  fs::remove(folder / sparseName);

  // Every byte sent, but the device deletes the push instead of completing.
  ASSERT_EQ(init("frp_never0000001", 5), "ok {}\n");
  ASSERT_EQ(chunk("frp_never0000001", "aGVsbG8=", 0), "ok {}\n");
  EXPECT_EQ(names(), std::vector<std::string>{"kelvo_tmp_frp_never0000001"});
  ASSERT_EQ(send("FileRestorePushDeleteRequest", {{"file_restore_push_id", "frp_never0000001"}}), "ok {}\n");
  EXPECT_TRUE(names().empty());
  EXPECT_THAT(complete("frp_never0000001", "2024-03-05T14:07:09Z"), StartsWith("error file info not found"));
  EXPECT_TRUE(names().empty());

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(folder.c_str(), &vfs), 0);
  const std::int64_t free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  EXPECT_THAT(init("frp_large0000001", free + (std::int64_t{16} << 30)),
              StartsWith("error not enough free space for restore file"));
  EXPECT_TRUE(names().empty());

  for (int i = 0; i < 32; ++i) ASSERT_EQ(init(fmt::format("frp_open{:08d}", i), 1), "ok {}\n") << i;
  EXPECT_THAT(init("frp_open99999999", 1), StartsWith("error too many open restore pushes"));
  auto temporary = [&] {
    size_t n = 0;
    for (const auto& name : names()) n += name.starts_with("kelvo_tmp_");
    return n;
  };
  EXPECT_EQ(temporary(), 32u);
  // Ten idle minutes on the machine's clock end them all. The sweep looks
  // once a minute from when it wakes: a step it wakes late for costs it a
  // minute, so the steps allowed leave room for a slow machine.
  EXPECT_TRUE(advanceBy("1m", [&] { return temporary() == 0; }, 30));
  EXPECT_THAT(chunk("frp_open00000000", "eA==", 0), StartsWith("error file handle not found"));
  EXPECT_EQ(init("frp_open99999999", 1), "ok {}\n");

  // Snapshot times that a nanosecond clock cannot hold.
  for (const auto& [created, tag] : {std::pair{"0001-01-01T00:00:00Z", "0001-01-01 00-00-00 +0000"},
                                     std::pair{"9999-12-31T23:59:59Z", "9999-12-31 23-59-59 +0000"}}) {
    ASSERT_EQ(init("frp_times0000001", 3), "ok {}\n");
    ASSERT_EQ(chunk("frp_times0000001", "YWJj", 0), "ok {}\n");
    EXPECT_THAT(complete("frp_times0000001", created), StartsWith("ok ")) << created;
    EXPECT_EQ(readFile(folder / ("report (restored from " + std::string(tag) + ").txt")), "abc") << created;
  }

  // The temporary file's close fails at Complete (a write the file system
  // could not finish): the file is not published, and its temporary name
  // goes.
  simOK({"fault", "add", "CloseHandle", "--object", "\\\\.\\D:\\KelvoRestore\\kelvo_tmp_frp_close0000001",
         "--error", "112"});
  ASSERT_EQ(init("frp_close0000001", 5, "D:\\KelvoRestore"), "ok {}\n");
  ASSERT_EQ(chunk("frp_close0000001", "aGVsbG8=", 0), "ok {}\n");
  EXPECT_EQ(namesOnD(), std::vector<std::string>{"kelvo_tmp_frp_close0000001"});
  EXPECT_THAT(complete("frp_close0000001", "2024-03-05T14:07:09Z", "D:\\KelvoRestore"),
              StartsWith("error failed to close restore file"));
  EXPECT_TRUE(namesOnD().empty());
  simOK({"fault", "clear"});

  // An orderly stop ends the pushes still open on both kinds of drive, as
  // the device's delete would: a start after it finds no temporary file,
  // and a push of the same ID starts afresh.
  ASSERT_EQ(init("frp_stop00000001", 100000), "ok {}\n");
  ASSERT_EQ(chunk("frp_stop00000001", "aGVsbG8=", 0), "ok {}\n");
  ASSERT_EQ(init("frp_stop00000002", 100000, "D:\\KelvoRestore"), "ok {}\n");
  EXPECT_EQ(temporary(), 2u);  // with frp_open99999999's
  EXPECT_EQ(namesOnD(), std::vector<std::string>{"kelvo_tmp_frp_stop00000002"});
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
  EXPECT_EQ(temporary(), 0u);
  EXPECT_TRUE(namesOnD().empty());
  // The box drops the stopped service's connection once it has read its
  // end, which a busy machine may delay: a send before that takes the dead
  // connection ("connection closed") rather than waiting for the next
  // start's.
  auto boxConnections = [&](std::string_view state) {
    size_t n = 0;
    std::ifstream in(boxDir / "box.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line, nullptr, false);
      n += r.is_object() && r.value("event", "") == "connection" && r.value("state", "") == state;
    }
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return boxConnections("disconnected") == boxConnections("connected"); },
                                  std::chrono::seconds(60)))
      << readFile(boxDir / "box.jsonl");
  p = start(serveArgs(addr));
  ASSERT_EQ(init("frp_stop00000001", 3), "ok {}\n");
  ASSERT_EQ(chunk("frp_stop00000001", "YWJj", 0), "ok {}\n");
  EXPECT_THAT(complete("frp_stop00000001", "2024-03-06T10:00:00Z"), StartsWith("ok "));
  EXPECT_EQ(readFile(folder / "report (restored from 2024-03-06 10-00-00 +0000).txt"), "abc");
  ASSERT_EQ(init("frp_stop00000002", 3, "D:\\KelvoRestore"), "ok {}\n");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().code, 0);
}

// The client commands against the running service over the machine's pipe.
TEST_F(ServeTest, ClientCommandsTalkToTheService) {
  // Before enrolment there is no certificate to present.
  auto none = agent({"info"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("Error: client service is not provisioned, no certificate file found"));

  // Two NTFS volumes under the change-tracking filter, whose library is
  // installed beside the agent, for the change-tracking commands.
  simOK({"disk", "add", "--size", "64M"});
  std::vector<std::string> guids;
  for (const char* letter : {"D", "E"}) {
    std::string g = simOK({"volume", "add", "--disk", "0", "--size", "24M", "--letter", letter});
    if (g.starts_with("{")) g = g.substr(1, g.size() - 2);
    guids.push_back(g);
  }
  simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
         "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
  fs::copy_file(KELVO_DLL, fs::path(machine_) / "Program Files" / "kelvo" / "agent" / "KelvoCBT.dll");
  fs::create_hard_link(KELVO_TRACKER_PROBE, dir_ / "bin" / "kelvo-tracker-probe");
  simOK({"power", "on"});

  auto addr = startCloud();
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  bool listening = false;
  for (int i = 0; i < 400 && !(listening = pipeListening()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(listening);
  std::string id = sql("select value from config where key='agent_id'");
  ASSERT_THAT(id, ::testing::MatchesRegex("a_[a-z0-9]{12}"));
  // The connection IDs of the pipe's streams so far, in their order.
  auto cliConnections = [&] {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      // A line still being written is left out.
      auto r = json::parse(line, nullptr, false);
      if (r.is_object() && r.value("msg", "") == "Server: New stream") out.push_back(r.value("connection_id", ""));
    }
    return out;
  };

  auto info = agent({"info"});
  ASSERT_EQ(info.code, 0) << info.err;
  // Labels are highlighted and padded; the values follow " | ".
  std::string plain = std::regex_replace(info.out, std::regex("\x1B\\[[0-9;]*m"), "");
  for (const std::string& line : {"Agent ID +\\| " + id, std::string("Device ID +\\| Unpaired"),
                                  std::string("Device Connected \\| false"), std::string("Cloud Connected +\\| true"),
                                  std::string("Agent Version +\\| [0-9]"), std::string("Driver Version +\\| \n"),
                                  std::string("Pairing Code +\\| [a-z0-9]+\n"),
                                  std::string("Generation ID +\\| [a-z]+")}) {
    EXPECT_THAT(plain, ::testing::ContainsRegex(line)) << plain;
  }

  auto asJSON = agent({"info", "--json"});
  ASSERT_EQ(asJSON.code, 0) << asJSON.err;
  ASSERT_TRUE(asJSON.out.ends_with("}\n"));
  EXPECT_EQ(asJSON.out.find('\n'), asJSON.out.size() - 1) << "compact: " << asJSON.out;
  auto j = json::parse(asJSON.out);
  EXPECT_EQ(j.value("agentId", ""), id);
  EXPECT_FALSE(j.contains("deviceConnected")) << asJSON.out;
  EXPECT_EQ(j.value("deviceId", ""), "Unpaired");

  auto checkin = agent({"checkin"});
  EXPECT_EQ(checkin.code, 0);
  EXPECT_EQ(checkin.err, "INFO Checkin successful\n");
  EXPECT_EQ(checkin.out, "");

  auto watchcat = agent({"watchcat"});
  EXPECT_EQ(watchcat.code, 0);
  EXPECT_EQ(watchcat.err, "INFO Watchcat stats logged\n");
  ASSERT_TRUE(waitFor(log, "Watchcat stack trace"));
  record(records(log), "Watchcat memory stats");

  // Every volume of the machine, with its ID and root path.
  auto state = agent({"cbt", "state"});
  ASSERT_EQ(state.code, 0) << state.err;
  std::string table = std::regex_replace(state.out, std::regex("\x1B\\[[0-9;]*m"), "");
  EXPECT_THAT(table, ::testing::StartsWith("Volume ID"));
  EXPECT_THAT(table, ::testing::ContainsRegex("Volume ID +\\| Path +\\| CBT State"));
  for (const char* root : {"D:", "E:"}) {
    EXPECT_THAT(table, ::testing::ContainsRegex(std::string("v_[a-z0-9]{12} +\\| ") + root)) << table;
  }
  // The inventory in the command's own process: the IDs the service gave.
  auto disks = agent({"disks-immediate"});
  ASSERT_EQ(disks.code, 0) << disks.err;
  auto inv = json::parse(disks.out);
  ASSERT_TRUE(inv["Volumes"].is_array()) << disks.out;
  EXPECT_EQ(inv["Volumes"].size(), 2u);
  for (const auto& v : inv["Volumes"]) {
    // The description's fields beside the ID.
    EXPECT_THAT(table, HasSubstr(v.value("VolumeID", "?"))) << table;
    EXPECT_EQ(v.value("FileSystem", ""), "NTFS");
  }
  EXPECT_THAT(disks.out, ::testing::StartsWith("{\n \"Volumes\": [\n  {\n   \"RootPath\""));
  // The service's answer carries the same IDs.
  auto served = agent({"disks"});
  ASSERT_EQ(served.code, 0) << served.err;
  auto servedInv = json::parse(served.out);
  ASSERT_EQ(servedInv["Volumes"].size(), 2u) << served.out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(servedInv["Volumes"][i].value("VolumeID", "?"), inv["Volumes"][i].value("VolumeID", "!"));
  }
  auto all = agent({"all-disks-immediate"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_GE(json::parse(all.out)["Volumes"].size(), 2u);
  // Another store is created and migrated.
  auto other = dir_ / "other.db";
  auto elsewhere = agent({"disks-immediate", "--database-file", other.string()});
  ASSERT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_EQ(run("sqlite3 " + other.string() + " 'select count(*) from volume'"), "2\n");

  // No snapshot set was made: no tracking IDs, and only a message.
  auto tracking = agent({"cbt", "tracking"});
  EXPECT_EQ(tracking.code, 0) << tracking.err;
  EXPECT_EQ(tracking.out, "");
  EXPECT_EQ(tracking.err, "INFO No tracking information\n");

  // Volume IDs are checked before anything is sent (no connection is
  // made); the count first.
  const size_t connected = cliConnections().size();
  struct bad {
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& b : std::vector<bad>{
           {{"cbt", "disable", "V_X"}, "Error: invalid volume ID: V_X\n"},
           {{"cbt", "reset", "v_abc"}, "Error: invalid volume ID: v_abc\n"},
           {{"cbt", "dst", "x_abcdefabcdef"}, "Error: invalid volume ID: x_abcdefabcdef\n"},
           {{"cbt", "delete", "v_abcdefabcdef"}, "Error: accepts 2 arg(s), received 1\n"},
       }) {
    auto r = agent(b.args);
    EXPECT_EQ(r.code, 1) << b.args[1];
    EXPECT_EQ(r.err, b.want);
  }
  EXPECT_EQ(cliConnections().size(), connected);
  // Two snapshot sets as the service takes them: the tracker prepares each
  // volume, the machine copies both at one instant, the tracker ends and
  // prints the volume's new tracking ID. The driver lists the IDs whose
  // tracking a later set ended: the first set's.
  auto probe = [&](std::vector<std::string> args) {
    auto out = runner_->RunWithOutput((dir_ / "bin" / "kelvo-tracker-probe").string(), args);
    EXPECT_TRUE(out) << out.output;
    std::string last;
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("{\"")) last = line;  // debug records are JSON lines
    }
    return last;
  };
  auto volumePath = [](const std::string& guid) { return "\\\\?\\Volume{" + guid + "}\\"; };
  std::vector<std::string> tids, nextTids;
  for (auto* ids : {&tids, &nextTids}) {
    const std::string set =
        ids == &tids ? "11111111-1111-1111-1111-111111111111" : "22222222-2222-2222-2222-222222222222";
    for (const auto& g : guids) EXPECT_EQ(probe({"prepare", volumePath(g), "4096", set}), "ok");
    simOK({"vss", "create", "D", "E"});
    for (const auto& g : guids) ids->push_back(probe({"end", volumePath(g), set}));
  }
  // A GUID as a regular expression.
  auto literal = [](const std::string& guid) { return std::regex_replace(guid, std::regex("[{}]"), "\\$&"); };
  // The listing's line that holds a tracking ID, or "" without one.
  auto trackingRow = [&](const std::string& out, const std::string& tid) -> std::string {
    std::istringstream in(std::regex_replace(out, std::regex("\x1B\\[[0-9;]*m"), ""));
    for (std::string line; std::getline(in, line);) {
      if (line.find(tid) != std::string::npos) return line;
    }
    return "";
  };
  auto listed = agent({"cbt", "tracking"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::string trackingTable = std::regex_replace(listed.out, std::regex("\x1B\\[[0-9;]*m"), "");
  EXPECT_THAT(trackingTable, ::testing::StartsWith("Volume ID"));
  EXPECT_THAT(trackingTable, ::testing::ContainsRegex("Volume ID +\\| Path +\\| Tracking ID +\\| "
                                                      "Snapshot Set ID +\\| Next Tracking ID"));
  std::vector<std::string> trackedVolumes;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_THAT(tids[i], ::testing::MatchesRegex("\\{[0-9A-F-]{36}\\}"));
    std::string row = trackingRow(listed.out, tids[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row, m,
                                  std::regex("^(v_[a-z0-9]{12}) +\\| ([DE]):\\\\ +\\| " + literal(tids[i]) +
                                             " +\\| .* +\\| " + literal(nextTids[i]))))
        << listed.out;
    EXPECT_EQ(m[2].str(), i == 0 ? "D" : "E") << row;
    trackedVolumes.push_back(m[1].str());
  }
  // Deleting D:'s tracking ID leaves only E:'s in the listing.
  auto deleted = agent({"cbt", "delete", trackedVolumes[0], tids[0]});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "INFO CBT deleted tracking ID " + tids[0] + " for volume with ID " + trackedVolumes[0] + "\n");
  auto relisted = agent({"cbt", "tracking"});
  ASSERT_EQ(relisted.code, 0) << relisted.err;
  EXPECT_EQ(trackingRow(relisted.out, tids[0]), "") << relisted.out;
  EXPECT_NE(trackingRow(relisted.out, tids[1]), "") << relisted.out;
  // An incremental on E: saves its listed ID's changes into change files
  // in the volume's own folder.
  EXPECT_THAT(probe({"incremental", volumePath(guids[1]), tids[1], nextTids[1]}), ::testing::StartsWith("unchanged "));
  std::string changeFile;
  for (const auto& f : json::parse(simOK({"file", "list", "E", "\\.KelvoAgent"}))) {
    std::string name = f.value("name", "");
    if (name.find(tids[1]) != std::string::npos && name.ends_with("_vol.cbt")) changeFile = name;
  }
  ASSERT_FALSE(changeFile.empty()) << simOK({"file", "list", "E", "\\.KelvoAgent"});
  auto cfi = agent({"cbt", "cfi", "E:\\.KelvoAgent\\" + changeFile});
  ASSERT_EQ(cfi.code, 0) << cfi.err;
  std::string cfiTable = std::regex_replace(cfi.out, std::regex("\x1B\\[[0-9;]*m"), "");
  EXPECT_THAT(cfiTable, ::testing::StartsWith("Tracking ID"));
  EXPECT_THAT(cfiTable, ::testing::ContainsRegex("Tracking ID +\\| Snapshot Set ID +\\| Next Tracking ID +\\| Type"));
  EXPECT_THAT(cfiTable,
              ::testing::ContainsRegex(literal(tids[1]) + " +\\| .* +\\| " + literal(nextTids[1]) + " +\\| Volume"))
      << cfiTable;
  // The aliases run their commands on E:.
  for (const auto& [alias, want] : std::vector<std::pair<std::string, std::string>>{
           {"dst", "INFO CBT shutdown tracking disabled for volume with ID "},
           {"reset", "INFO CBT disabled for volume with ID "},
       }) {
    auto r = agent({"cbt", alias, trackedVolumes[1]});
    EXPECT_EQ(r.code, 0) << alias << ": " << r.err;
    EXPECT_EQ(r.err, want + trackedVolumes[1] + "\n");
  }
  // Two commands at once: each its own connection, with its own usage.
  const size_t before = cliConnections().size();
  auto stateProc = start({"cbt", "state"});
  auto disksProc = start({"disks"});
  auto afterReset = stateProc->Wait();
  EXPECT_EQ(disksProc->Wait().code, 0);
  ASSERT_EQ(afterReset.code, 0) << afterReset.err;
  auto both = cliConnections();
  ASSERT_EQ(both.size(), before + 2);
  EXPECT_NE(both[before], both[before + 1]);
  for (size_t i = before; i < both.size(); ++i) EXPECT_THAT(both[i], ::testing::StartsWith(id + "/cli_"));
  // Only E:'s tracking was disabled.
  std::string states = std::regex_replace(afterReset.out, std::regex("\x1B\\[[0-9;]*m"), "");
  EXPECT_THAT(states, ::testing::ContainsRegex(trackedVolumes[0] + " +\\| D:\\\\ +\\| Tracking\n"));
  EXPECT_THAT(states, ::testing::ContainsRegex(trackedVolumes[1] + " +\\| E:\\\\ +\\| Disabled\n"));

  // Backups: none runs. IDs and argument counts are checked before the
  // service is asked: the service never logs the start.
  auto backups = agent({"backup", "list"});
  EXPECT_EQ(backups.code, 0) << backups.err;
  EXPECT_EQ(backups.err, "INFO No active backups\n");
  EXPECT_EQ(backups.out, "");
  for (const auto& b : std::vector<bad>{
           {{"backup", "start", "B_x"}, "Error: invalid backup ID: B_x\n"},
           {{"backup", "start"}, "Error: accepts 1 arg(s), received 0\n"},
           {{"backup", "status", "b_abc"}, "Error: invalid backup ID: b_abc\n"},
           {{"backup", "stop", "x_000000000001"}, "Error: invalid backup ID: x_000000000001\n"},
       }) {
    auto r = agent(b.args);
    EXPECT_EQ(r.code, 1) << b.args.size();
    EXPECT_EQ(r.err, b.want);
  }
  EXPECT_THAT(readFile(log), ::testing::Not(HasSubstr("Starting backup")));
  // An unknown backup: cancelling it succeeds, its status is the service's
  // error.
  auto stopped = agent({"backup", "stop", "b_000000000001"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "INFO Backup with ID b_000000000001 canceled\n");
  auto noStatus = agent({"backup", "status", "b_000000000001"});
  EXPECT_EQ(noStatus.code, 1);
  EXPECT_EQ(noStatus.err, "Error: backup not found\n");
  EXPECT_EQ(noStatus.out, "");
  // A backup started by hand (it names no snapshot, so validation fails
  // it) has a report whatever its state; an independent parser reads the
  // printed record in its order.
  auto started = agent({"backup", "start", "b_000000000004"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.err, "INFO Backup started with ID b_000000000004\n");
  auto report = agent({"backup", "status", "b_000000000004"});
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_EQ(report.err, "");
  auto rj = nlohmann::ordered_json::parse(report.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"BackupID", "BackupStatus", "ErrorMessage", "ErrorCode", "StatusTime",
                                            "StartTime", "EndTime", "ElapsedSeconds", "Volume", "Disk"}));
  EXPECT_EQ(rj["BackupID"], "b_000000000004");
  EXPECT_EQ(rj["StartTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(rj["EndTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(rj["ElapsedSeconds"], 0);
  EXPECT_TRUE(rj["Volume"].is_null()) << report.out;
  EXPECT_TRUE(rj["Disk"].is_null()) << report.out;

  // A volume the store does not know: the service's answer.
  auto unknown = agent({"cbt", "disable", "v_abcdefabcdef"});
  EXPECT_EQ(unknown.code, 1);
  // Its message alone, on one line: the service's fields (its stack among
  // them) are for the service's log.
  EXPECT_THAT(unknown.err, StartsWith("Error: error getting volume GUID"));
  EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1) << unknown.err;
  for (const char* field : {"error_stack=", "volume_id=", "error="}) {
    EXPECT_THAT(unknown.err, Not(HasSubstr(field))) << unknown.err;
  }

  // Dropping cached feature checks: all, one, or a refusal that fails the
  // process (scripts see it) with its one ERROR line and sends nothing.
  struct invalidation {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const auto& v : std::vector<invalidation>{
           {{"feature", "invalidate-cache"}, 0, "INFO Invalidated every cached feature check\n"},
           {{"feature", "invalidate-cache", "quote_hubspot_deal_exempt", "agent", id},
            0,
            "INFO Invalidated the cached quote_hubspot_deal_exempt check for agent " + id + "\n"},
           {{"feature", "invalidate-cache", "no_such_feature", "agent", id}, 1, "ERROR Error: invalid feature\n"},
           {{"feature", "invalidate-cache", "quote_hubspot_deal_exempt", "planet", "x"},
            1,
            "ERROR Error: invalid feature flag resource type\n"},
           {{"feature", "invalidate-cache", "quote_hubspot_deal_exempt", "agent"},
            1,
            "Error: expected no arguments, or a feature and resource type and resource id\n"},
       }) {
    auto r = agent(v.args);
    EXPECT_EQ(r.code, v.code) << v.args.size();
    EXPECT_EQ(r.err, v.err);
    EXPECT_EQ(r.out, "");
  }

  // A command with arguments it does not take sends nothing.
  auto extra = agent({"checkin", "now"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_THAT(extra.err, HasSubstr("Error: unknown command \"now\""));
  EXPECT_THAT(extra.err, ::testing::Not(HasSubstr("Usage:")));

  // In its own process, beside the running service.
  ASSERT_EQ(sql("update volume set tracking_id = '{00000000-0000-0000-0000-000000000001}'"), "");
  ASSERT_NE(sql("select count(*) from volume where tracking_id is not null"), "0");
  auto cleared = agent({"clear-tracking-ids"});
  EXPECT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Cleared all volume tracking IDs\n");
  EXPECT_EQ(sql("select count(*) from volume where tracking_id is not null"), "0");
  // Not a client command: a wrong count shows the usage.
  auto wrong = agent({"clear-tracking-ids", "x"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("Usage:"));

  auto unpair = agent({"unpair"});
  EXPECT_EQ(unpair.code, 0) << unpair.err;
  EXPECT_THAT(unpair.err, HasSubstr("SUCCESS Unpaired agent " + id + "\n"));
  auto r = p->Wait();
  EXPECT_EQ(r.code, 1);
  for (const char* f : {"agent.db", "endpoint.crt", "endpoint.key"}) EXPECT_FALSE(fs::exists(data_ / f)) << f;
}

// The check-in loop on the machine's clock: the first report 7 to 13 s
// after the start, the answer's interval held to 60..3600 s, an ask from
// the cloud answered by a check-in whose answer stores the device and the
// settings.
TEST_F(ServeTest, CheckinReportsTheMachineAndAppliesTheAnswer) {
  auto addr = startCloud({"--checkin-interval", "7200"});
  simOK({"clock", "manual"});
  simOK({"fact", "set", "time_zone", "Pacific Standard Time"});
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  simOK({"efivar", "set", "BootOrder", "8be4df61-93ca-11d2-aa0d-00e098032b8c", "7", "00000100"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Waiting for initial checkin")) << readFile(log);
  const double firstWait = record(records(log), "Waiting for initial checkin")["delay_seconds"].get<double>();
  EXPECT_GE(firstWait, 7.0);
  EXPECT_LT(firstWait, 13.0);
  auto checkins = [&] { return requests("AgentCheckinRequest"); };
  ASSERT_TRUE(advanceBy("1s", [&] { return !checkins().empty(); }, 15)) << readFile(log);
  auto r = checkins()[0];
  EXPECT_EQ(r["agent_type"], "windows");
  EXPECT_EQ(r["capabilities"].size(), 6u) << r.dump();
  EXPECT_EQ(r["timezone"], "America/Los_Angeles");
  EXPECT_EQ(r["os_version"], "10.0.19045");
  EXPECT_EQ(r["firmware_type"], "UEFI");
  ASSERT_TRUE(r.contains("efi_variables")) << r.dump();
  bool bootOrder = false;
  for (const auto& v : r["efi_variables"]["variables"]) bootOrder |= v["name"] == "BootOrder" && v["data"] == "00000100";
  EXPECT_TRUE(bootOrder) << r.dump();
  ASSERT_EQ(r["all_volumes_and_disks"]["volumes"].size(), 1u) << r.dump();
  EXPECT_EQ(r["all_volumes_and_disks"]["volumes"][0]["mount_points"], json::array({"C:\\"}));
  EXPECT_FALSE(r.contains("ip_addresses"));
  EXPECT_FALSE(r.contains("quiescence_scripts"));
  EXPECT_FALSE(r.contains("hypervisor_capable"));
  // The machine's writers with their states; no Hyper-V on this machine.
  ASSERT_TRUE(r.contains("vss_writers")) << r.dump();
  EXPECT_FALSE(r["vss_writers"].empty());
  for (const auto& w : r["vss_writers"]) EXPECT_FALSE(w.value("writer_name", "").empty()) << w.dump();
  EXPECT_FALSE(r.contains("hyperv_info"));

  // The wait after a successful check-in is the answer's 7200 s held to
  // 3600 s, never varied.
  ASSERT_TRUE(advanceBy("100s", [&] { return checkins().size() >= 2; }, 5)) << readFile(log);
  ASSERT_TRUE(advanceBy("1s", [&] {
    int n = 0;
    for (const auto& rec : records(log)) n += rec["msg"] == "Waiting for next checkin";
    return n >= 2;
  }, 3));
  std::vector<double> waits;
  for (const auto& rec : records(log)) {
    if (rec["msg"] == "Waiting for next checkin") waits.push_back(rec["delay_seconds"].get<double>());
  }
  ASSERT_GE(waits.size(), 2u);
  EXPECT_GE(waits[0], 210.0);
  EXPECT_LT(waits[0], 390.0);
  EXPECT_EQ(waits[1], 3600.0);

  // Pairing asks for a check-in; its answer stores the device and the
  // changed setting.
  EXPECT_EQ(cloudCtl({"set", "skip_empty_disks", "true"}), "ok\n");
  const std::string code = sql("select value from config where key='short_code'");
  EXPECT_THAT(cloudCtl({"pair", code, "d_abcdef123456", "127.0.0.1:9"}), ::testing::StartsWith("ok "));
  ASSERT_TRUE(advanceBy("1s", [&] { return sql("select value from config where key='device_id'") == "d_abcdef123456"; },
                        10))
      << readFile(log);
  EXPECT_EQ(sql("select value from config where key='skip_empty_disks'"), "true");
  // The change of device asks for one more.
  EXPECT_TRUE(advanceBy("1s", [&] { return checkins().size() == 4; }, 10));

  // An orphaned agent stores nothing of the answer and unpairs.
  EXPECT_EQ(cloudCtl({"set", "self_delete", "true"}), "ok\n");
  EXPECT_EQ(cloudCtl({"ask-checkin", sql("select value from config where key='agent_id'")}), "ok\n");
  auto end = p->Wait();
  EXPECT_EQ(end.code, 1);
  EXPECT_THAT(end.err, HasSubstr("Error: unpaired\n"));
  for (const char* f : {"agent.db", "endpoint.crt", "endpoint.key"}) EXPECT_FALSE(fs::exists(data_ / f)) << f;
  record(records(log), "Orphaned agent detected, self-deleting");
}

// The services report: the cloud's ask answered by one report sorted by
// name, through the three tables, without per-user services, with single
// failures summed per error number; the loop's first report comes 5,040 to
// 9,360 s after the start on the machine's clock; a trigger while a
// reconcile runs is dropped.
TEST_F(ServeTest, ServicesReportOnAskAndOnTheLoop) {
  auto addr = startCloud();
  simOK({"clock", "manual"});
  for (const auto& s : std::vector<std::vector<std::string>>{
           {"Zeta", "--start", "auto", "--delayed", "true", "--state", "running", "--description", "Late"},
           {"Mid", "--start", "manual", "--delayed", "true"},
           {"Sys", "--start", "system", "--state", "running"},
           {"UserSvc_4e2a", "--type", "user", "--start", "manual"},
           {"NoText", "--start", "disabled", "--description-missing"},
           {"Deny2", "--start", "manual"},
           {"Deny1", "--start", "manual"},
           {"Other", "--start", "manual"}}) {
    std::vector<std::string> args{"service", "put"};
    args.insert(args.end(), s.begin(), s.end());
    simOK(args);
  }
  simOK({"fault", "add", "OpenService", "--object", "Deny2", "--error", "5"});
  simOK({"fault", "add", "QueryServiceConfig", "--object", "Deny1", "--error", "5"});
  simOK({"fault", "add", "QueryServiceConfig2", "--object", "Other", "--error", "1060"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  auto reports = [&] { return requests("ReconcileServicesRequest"); };
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };

  // Nothing before the loop's shortest wait.
  advanceClock("5039s");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(cloudCtl({"ask-reconcile", sql("select value from config where key='agent_id'")}), "ok\n");
  ASSERT_TRUE(eventually([&] { return reports().size() == 1u; }));
  std::vector<std::string> got;
  const json first = reports()[0];
  for (const auto& a : first["services"]) {
    got.push_back(a.value("name", "") + "|" + a.value("status", "") + "|" + a.value("startup", "") + "|" +
                  a.value("description", "") + "|" + a.value("display_name", ""));
  }
  EXPECT_THAT(got, ::testing::IsSupersetOf({"Mid|Stopped|Manual||Mid", "NoText|Stopped|Disabled||NoText",
                                            "Sys|Running|Unknown(1)||Sys", "Zeta|Running|AutomaticDelayedStart|Late|Zeta"}));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << ::testing::PrintToString(got);
  for (const auto& g : got) {
    EXPECT_THAT(g, Not(::testing::AnyOf(StartsWith("UserSvc"), StartsWith("Deny"), StartsWith("Other|"))));
  }
  std::vector<json> failed;
  for (const auto& r : records(log)) {
    if (r["msg"] == "Failed to query services") failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 2u) << readFile(log);
  EXPECT_EQ(failed[0]["errno"], 5);
  EXPECT_EQ(failed[0]["services"], json::array({"Deny1", "Deny2"}));
  EXPECT_EQ(failed[1]["errno"], 1060);
  EXPECT_EQ(failed[1]["services"], json::array({"Other"}));

  // The loop's longest first wait has passed: one more report.
  advanceClock("4321s");
  EXPECT_TRUE(eventually([&] { return reports().size() == 2u; })) << readFile(log);

  // Two asks at once run one reconcile: while the first waits for the
  // service manager's list (10 s of the machine's clock), the second is
  // answered at once without a report.
  simOK({"fault", "add", "EnumServicesStatusEx", "--call", "1", "--delay-seconds", "10"});
  const std::string id = sql("select value from config where key='agent_id'");
  std::string firstAnswer;
  std::thread firstAsk([&] { firstAnswer = cloudCtl({"ask-reconcile", id}); });
  bool waiting = false;
  for (int i = 0; i < 40 && !waiting; ++i) {
    waiting = simOK({"fault", "list"}).find("\"seen\":1") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(waiting);
  EXPECT_EQ(cloudCtl({"ask-reconcile", id}), "ok\n");
  advanceClock("10s");
  firstAsk.join();
  EXPECT_EQ(firstAnswer, "ok\n");
  EXPECT_EQ(cloudCtl({"ask-reconcile", id}), "ok\n");
  EXPECT_TRUE(eventually([&] { return reports().size() >= 4u; })) << readFile(log);
  EXPECT_EQ(reports().size(), 4u);
  p->Signal(SIGTERM);
  p->Wait();
}

// A release server on the loopback whose release is a redirect with a body
// that never ends, to a body that stops after its first bytes. It counts the
// requests of each path.
class StallingRelease {
 public:
  StallingRelease() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "release server cannot listen";
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) served_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~StallingRelease() {
    stop_ = true;
    accepter_.join();
    for (auto& t : served_) t.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/release"; }
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }

 private:
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string path = req.substr(4, req.find(' ', 4) - 4);
    {
      std::lock_guard lock(mu_);
      ++requests_[path];
    }
    auto send = [c](const std::string& text) {
      return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    if (path == "/release") {
      bool open = send("HTTP/1.1 302 Found\r\nLocation: /stalled\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
      while (open && !stop_) {
        open = send(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n#!");
      // Nothing more, until the client hangs up.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && ::read(c, buf, sizeof buf) <= 0) break;
      }
    }
    ::close(c);
  }

  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> served_;
  std::mutex mu_;
  std::map<std::string, int> requests_;
};

// The installer's download takes at most an hour on the machine's clock,
// whatever the release server does: here a redirect whose body never ends
// to a body that stalls. The update then fails, and the check-ins go on.
TEST_F(ServeTest, SelfUpdateDownloadEndsAtTheHourOnTheMachineClock) {
  const fs::path release = dir_ / "KelvoAgentSetup.exe";
  std::ofstream(release) << std::string(1000, 'r');
  simOK({"fact", "set", "free_space.C", "2147483648"});
  // A check-in needs disks to report.
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  StallingRelease server;
  auto addr = startCloud({"--should-update", "--release-file", release.string(), "--release-url", server.URL()});
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  // The first check-in comes 7 to 13 s after the start; on a busy machine
  // its gathering and the release's checks take a few seconds of real time
  // more before the download starts (the hour counts from then).
  const auto stalled = [&] { return server.Requests("/stalled") == 1; };
  ASSERT_TRUE(advanceBy("13s", stalled, 3) || testing::eventually(stalled, std::chrono::seconds(60)))
      << readFile(log);
  EXPECT_EQ(server.Requests("/release"), 1);
  advanceClock("1h");
  ASSERT_TRUE(waitFor(log, "download time limit exceeded")) << readFile(log);
  EXPECT_EQ(record(records(log), "Unable to update agent")["level"], "WARN");
  // The check-in queue goes on: the next check-in asks for the release
  // again.
  EXPECT_EQ(cloudCtl({"ask-checkin", sql("select value from config where key='agent_id'")}), "ok\n");
  ASSERT_TRUE(advanceBy("1s", [&] { return requests("ReleaseInfoRequest").size() >= 2; })) << readFile(log);
  EXPECT_TRUE(requests("AttemptUpdateRequest").empty());
  p->Signal(SIGTERM);
  p->Wait();
}

// Self-update from the check-in answer: the release behind a redirect is
// downloaded, checked and announced, the installer runs with "/S" alone,
// and its failing exit is reported with the runner's text; an installer of
// another publisher is never announced or run.
TEST_F(ServeTest, SelfUpdateRunsOnlyTheSignedInstaller) {
  const fs::path marker = dir_ / "installer-ran";
  const fs::path release = dir_ / "KelvoAgentSetup.exe";
  auto installer = [&](const std::string& publisher) {
    std::ofstream(release) << "#!/bin/sh\necho \"$@\" > " << marker.string() << "\nexit 3\n";
    fs::permissions(release, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    simOK({"sign", release.string(), "--publisher", publisher});
  };
  installer("Kelvo Test Publisher");
  simOK({"fact", "set", "free_space.C", "2147483648"});
  // A check-in needs disks to report.
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  auto addr = startCloud({"--should-update", "--release-file", release.string()});
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  // The first check-in comes 7 to 13 s after the start; the download, the
  // checks and the installer's run take real time.
  const auto reported = [&] { return !requests("UpdateFailureRequest").empty(); };
  ASSERT_TRUE(advanceBy("13s", reported, 3) || testing::eventually(reported, std::chrono::seconds(60)))
      << readFile(log);
  EXPECT_EQ(requests("ReleaseInfoRequest").size(), 1u);
  EXPECT_EQ(requests("AttemptUpdateRequest").size(), 1u);
  EXPECT_EQ(readFile(marker), "/S\n");
  const std::string reason = requests("UpdateFailureRequest")[0].value("reason", "");
  EXPECT_THAT(reason, HasSubstr("error running command"));
  EXPECT_THAT(reason, HasSubstr("exit status 3"));
  EXPECT_EQ(readFile(fs::path(machine_) / "Program Files" / "kelvo" / "agent" / "KelvoAgentUpdate.exe"),
            readFile(release));

  fs::remove(marker);
  installer("Other Publisher");
  EXPECT_EQ(cloudCtl({"ask-checkin", sql("select value from config where key='agent_id'")}), "ok\n");
  ASSERT_TRUE(advanceBy("1s", [&] {
    return requests("ReleaseInfoRequest").size() == 2u &&
           readFile(log).find("agent installer is signed by another publisher") != std::string::npos;
  })) << readFile(log);
  EXPECT_EQ(requests("AttemptUpdateRequest").size(), 1u);
  EXPECT_FALSE(fs::exists(marker));
  p->Signal(SIGTERM);
  p->Wait();
}

// Boot verification against kelvo-box on the machine's clock, with real
// programs on the machine: an idle LogonUI.exe is idle from its 20th
// sample; a busy TiWorker.exe and a group policy run started after boot
// without its end keep the status at "probing"; once both are gone the
// status is "success" with the services, and stays so when TiWorker.exe
// comes back busy; the box's "enough" ends the run (exit 0). Auto-logon
// detection sees explorer.exe beside LogonUI.exe as no logon, and alone as
// one. An address where nothing answers ends the run with "unable to reach
// device".
TEST_F(ServeTest, BootVerificationReportsUntilTheBoxHasSeenEnough) {
  auto addr = startCloud();
  fs::path boxDir = dir_ / "box";
  fs::create_directories(boxDir);
  Proc box(KELVO_BOX, {"serve", "--dir", boxDir.string(), "--authority", cloudDir_.string(), "--device-id",
                       "d_abcdef123456", "--verify-keep-probing", "29", "--verify-reason", "booted"}, dir_);
  std::string boxAddr = waitLine(boxDir / "box.addr");
  ASSERT_FALSE(boxAddr.empty());
  ASSERT_NO_FATAL_FAILURE(enrolAndStop(addr));
  auto log = data_ / "logs" / "agent.log";
  sql("insert or replace into config values ('device_id', 'd_abcdef123456'), ('device_addresses', '" + boxAddr + "')");
  simOK({"service", "put", "Spooler", "--display", "Print Spooler", "--start", "auto", "--state", "running"});
  simOK({"reg", "set", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell", "REG_SZ",
         "explorer.exe"});

  const std::string logonUI = "C:\\Windows\\System32\\LogonUI.exe", tiWorker = "C:\\Windows\\WinSxS\\TiWorker.exe",
                    explorer = "C:\\Windows\\explorer.exe";
  struct Programs {
    std::function<void()> stop;
    ~Programs() { stop(); }
  } programs{[&] {
    for (const auto& p : {logonUI, tiWorker, explorer}) sim({"process", "stop", p});
  }};
  const auto now = std::chrono::system_clock::now();
  simOK({"fact", "set", "boot_time",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 3600)});
  const std::string uiPid = simOK({"process", "start", logonUI});
  const std::string workerPid = simOK({"process", "start", tiWorker, "--busy"});
  const std::string explorerPid = simOK({"process", "start", explorer});
  auto groupPolicy = [&](const char* id) {
    simOK({"event", "add", "Microsoft-Windows-GroupPolicy/Operational", "--provider", "Microsoft-Windows-GroupPolicy",
           "--id", id});
  };
  groupPolicy("4117");

  simOK({"clock", "manual"});
  auto p = start({"serve", "--verify", "--verify-address", boxAddr});
  // The box's log read on from where the last look ended (each report
  // carries the machine's whole process list).
  std::vector<json> seenReports;
  std::ifstream boxLog;
  std::string partial;
  auto reports = [&]() -> const std::vector<json>& {
    if (!boxLog.is_open()) boxLog.open(boxDir / "box.jsonl");
    boxLog.clear();
    for (std::string l; std::getline(boxLog, l);) {
      if (boxLog.eof()) {
        partial += l;  // a line still being written
        break;
      }
      l = partial + l;
      partial.clear();
      auto r = json::parse(l);
      if (r.value("event", "") == "envelope" && r.contains("payload") &&
          r["payload"].value("@type", "").ends_with("VerifyStatusRequest")) {
        seenReports.push_back(r["payload"].value("value", json::object()));
      }
    }
    return seenReports;
  };
  // Moves the clock 2 s at a time, each time once the pass before has
  // reported, until the n-th report has come.
  auto untilReport = [&](size_t n) {
    for (int i = 0; i < 80 && reports().size() < n; ++i) {
      const size_t next = reports().size() + 1;
      advanceClock("2s");
      for (int j = 0; j < 120 && reports().size() < next; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return reports().size() >= n;
  };
  auto details = [](const json& r) { return r.value("check_result_process_idle_details", ""); };
  auto line = [&](const json& r, const std::string& name, const std::string& pid) {
    std::smatch m;
    const std::string d = details(r);
    std::regex re("\n- " + std::regex_replace(name, std::regex("\\."), "\\.") + " \\(pid " + pid +
                  ", seen [0-9:]{8}\\) (is idle|is not idle), CPU: [^\n]*\\(stddev: ([0-9.]+) [<>]=? 0\\.15\\)");
    return std::regex_search(d, m, re) ? std::pair{m[1].str(), std::stod(m[2].str())} : std::pair{std::string(), -1.0};
  };

  ASSERT_TRUE(untilReport(21)) << readFile(log);
  auto seen = reports();
  for (size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(seen[i]["status"], "probing") << i;
    EXPECT_EQ(seen[i]["check_result_process_idle"], "probing") << i;
    EXPECT_EQ(seen[i]["check_result_group_policy_completed"], "probing") << i;
  }
  EXPECT_EQ(line(seen[18], "LogonUI.exe", uiPid).first, "is not idle") << details(seen[18]);
  EXPECT_EQ(line(seen[19], "LogonUI.exe", uiPid).first, "is idle") << details(seen[19]);
  // Twenty samples of the busy program, still far apart.
  auto worker = line(seen[20], "TiWorker.exe", workerPid);
  EXPECT_EQ(worker.first, "is not idle") << details(seen[20]);
  EXPECT_GE(worker.second, 0.15) << details(seen[20]);

  // Group policy ends, and TiWorker.exe is dropped 10 s after it was last
  // seen.
  simOK({"process", "stop", tiWorker});
  groupPolicy("5117");
  size_t success = 0;
  for (size_t n = 22; n <= 28 && !success; ++n) {
    ASSERT_TRUE(untilReport(n)) << readFile(log);
    if (reports()[n - 1]["status"] == "success") success = n;
  }
  ASSERT_NE(success, 0u) << details(reports().back());
  const json ok = reports()[success - 1];
  const std::string clock = simOK({"clock", "now"});
  ASSERT_NE(clock.find('T'), std::string::npos) << clock;
  const std::string hms = clock.substr(clock.find('T') + 1, 8);
  // The CPU figures are the real program's: an idle one may have used a
  // clock tick while starting.
  const std::string cpu = "[0-9]+\\.[0-9]{4}", header = "\n\nRelevant processes (Name, PID, CPU):\n";
  const std::string text = details(ok);
  ASSERT_NE(text.find(header), std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find(header)),
                               std::regex("All tracked processes are idle:\n- LogonUI\\.exe \\(pid " + uiPid +
                                          ", seen " + hms + "\\) is idle, CPU: \\.\\.\\.(," + cpu + "){5} \\(stddev: " +
                                          cpu + " <= 0\\.15\\)")))
      << text;
  EXPECT_THAT(text, HasSubstr("\nLogonUI.exe," + uiPid + ","));
  EXPECT_THAT(details(ok), Not(HasSubstr("TiWorker.exe")));
  EXPECT_EQ(ok["check_result_group_policy_completed"], "success");
  bool spooler = false;
  for (const auto& s : ok["check_result_services"]) {
    spooler |= s["name"] == "Spooler" && s["startup"] == "Automatic" && s["state"] == "Running";
  }
  EXPECT_TRUE(spooler) << ok.dump();

  // Busy again, and the logon screen gone with explorer.exe running: the
  // user is logged on, so explorer.exe is watched instead; the check says
  // "probing", the status stays.
  const std::string again = simOK({"process", "start", tiWorker, "--busy"});
  simOK({"process", "stop", logonUI});
  ASSERT_TRUE(untilReport(30)) << readFile(log);
  auto end = p->Wait();
  EXPECT_EQ(end.code, 0) << end.err;
  seen = reports();
  ASSERT_EQ(seen.size(), 30u);
  for (size_t i = success; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["status"], "success") << i;
    EXPECT_EQ(seen[i]["check_result_process_idle"], "probing") << i;
    EXPECT_EQ(line(seen[i], "TiWorker.exe", again).first, "is not idle") << details(seen[i]);
    EXPECT_THAT(details(seen[i]), HasSubstr("\n- explorer.exe (pid " + explorerPid + ", seen ")) << i;
  }
  auto recs = records(log);
  EXPECT_EQ(record(recs, "Boot verification complete")["reason"], "booted");
  auto detected = record(recs, "Auto logon detection complete");
  EXPECT_EQ(detected["enabled"], false);
  EXPECT_THAT(detected["methods"].dump(), HasSubstr("\"runtime=false\""));
  record(recs, "Auto logon detected at runtime");

  auto unreachable = start({"serve", "--verify", "--verify-address", "127.0.0.1:1"});
  ASSERT_TRUE(advanceBy("5s", [&] { return readFile(log).find("unable to reach device") != std::string::npos ||
                                           unreachable->Err().find("unable to reach device") != std::string::npos; },
                        10));
  auto failed = unreachable->Wait();
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, HasSubstr("unable to reach device"));
}

// Magic pairing: the first cycle 10.5 to 19.5 s after the start probes the
// cloud's candidates on their addresses and reports the one that answered
// with its own ID; no candidates still make a report; twenty candidates are
// probed eight at a time; a paired agent never asks. Each start copies the
// System log's errors about the service that are new since the last start
// into the agent's log.
TEST_F(ServeTest, MagicPairingReportsTheCandidatesThatAnswer) {
  auto serviceEvent = [&](const std::string& channel, const std::string& level, const std::string& time,
                          const std::string& text) {
    simOK({"event", "add", channel, "--provider", "Service Control Manager", "--id", "7031", "--level", level,
           "--time", time, text});
  };
  serviceEvent("System", "2", "2026-03-04T05:06:07Z", "The Kelvo Agent service terminated unexpectedly.");
  serviceEvent("System", "3", "2026-03-04T05:07:00Z", "The Kelvo Agent service is slow to start.");
  serviceEvent("Application", "2", "2026-03-04T05:08:00Z", "The Kelvo Agent service crashed.");
  serviceEvent("System", "2", "2026-03-04T05:09:00Z", "The Print Spooler service terminated unexpectedly.");
  fs::path boxX = dir_ / "box-x", boxZ = dir_ / "box-z";
  fs::create_directories(boxX);
  fs::create_directories(boxZ);
  Proc x(KELVO_BOX, {"serve", "--dir", boxX.string(), "--authority", cloudDir_.string(), "--device-id",
                     "d_aaaaaaaaaaaa"}, dir_);
  Proc z(KELVO_BOX, {"serve", "--dir", boxZ.string(), "--authority", cloudDir_.string(), "--device-id",
                     "d_cccccccccccc", "--hello-device-id", "d_dddddddddddd"}, dir_);
  std::string xAddr = waitLine(boxX / "box.addr"), zAddr = waitLine(boxZ / "box.addr");
  ASSERT_FALSE(xAddr.empty());
  ASSERT_FALSE(zAddr.empty());
  auto addr = startCloud({"--candidate", "d_aaaaaaaaaaaa@" + xAddr, "--candidate", "d_bbbbbbbbbbbb@127.0.0.1:1",
                          "--candidate", "d_cccccccccccc@" + zAddr});
  simOK({"clock", "manual"});
  auto p = start(serveArgs(addr));
  auto log = data_ / "logs" / "agent.log";
  ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
  auto reports = [&] { return requests("ReachableDevicesRequest"); };
  // Real time, bounded: a closed port takes the probe's 5 s to give up.
  auto reported = [&](size_t n) {
    for (int i = 0; i < 1200 && reports().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return reports().size() >= n;
  };
  auto cycles = [&](const std::vector<json>& recs) {
    std::vector<json> out;
    for (const auto& r : recs) {
      if (r["msg"] == "Magic pairing cycle complete") out.push_back(r);
    }
    return out;
  };
  advanceClock("10s");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(requests("CandidateDevicesRequest").empty());
  advanceClock("10s");
  ASSERT_TRUE(reported(1)) << readFile(log);
  EXPECT_EQ(reports()[0]["reachable_device_ids"], json::array({"d_aaaaaaaaaaaa"})) << reports()[0].dump();
  auto cycle = cycles(records(log));
  ASSERT_EQ(cycle.size(), 1u);
  EXPECT_EQ(cycle[0]["candidates"], 3);
  EXPECT_EQ(cycle[0]["reachable"], 1);

  // The next cycles come 10.5 to 19.5 s apart. None offered: an empty report.
  auto nextCycle = [&](size_t n) {
    return advanceBy("20s", [&] { return requests("CandidateDevicesRequest").size() >= n; }, 5);
  };
  EXPECT_EQ(cloudCtl({"candidates"}), "ok\n");
  ASSERT_TRUE(nextCycle(2)) << readFile(log);
  ASSERT_TRUE(reported(2)) << readFile(log);
  EXPECT_FALSE(reports()[1].contains("reachable_device_ids")) << reports()[1].dump();
  EXPECT_EQ(cycles(records(log)).at(1)["candidates"], 0);

  // Twenty offers of box x, all through one relay (box x can prove no
  // other ID): eight wait for it together.
  const int xPort = std::stoi(xAddr.substr(xAddr.rfind(':') + 1));
  HoldingRelay relay(xPort);
  std::vector<std::string> twenty{"candidates"};
  for (int i = 0; i < 20; ++i) twenty.push_back("d_aaaaaaaaaaaa@" + relay.Address());
  EXPECT_EQ(cloudCtl(twenty), "ok\n");
  ASSERT_TRUE(nextCycle(3)) << readFile(log);
  ASSERT_TRUE(reported(3)) << readFile(log);
  EXPECT_EQ(reports()[2]["reachable_device_ids"], json(std::vector<std::string>(20, "d_aaaaaaaaaaaa")));
  EXPECT_EQ(relay.Total(), 20);
  EXPECT_EQ(relay.Peak(), 8);
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait().code, 0);

  // The first start copied the one error, asking for every match.
  auto copied = [&] {
    std::vector<json> out;
    for (const auto& r : records(log)) {
      if (r["msg"] == "Kelvo Agent service log event") out.push_back(r);
    }
    return out;
  };
  auto scans = [&] {
    std::vector<std::string> out;
    std::ifstream in(fs::path(machine_) / "wmi-queries.log");
    for (std::string l; std::getline(in, l);) {
      if (l.find("Win32_NTLogEvent") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  auto events = copied();
  ASSERT_EQ(events.size(), 1u) << readFile(log);
  EXPECT_EQ(events[0]["windows_event_log_message"], "The Kelvo Agent service terminated unexpectedly.");
  EXPECT_EQ(events[0]["windows_event_log_event_code"], 7031);
  EXPECT_EQ(events[0]["windows_event_log_source_name"], "Service Control Manager");
  EXPECT_EQ(events[0]["windows_event_log_time_generated"], "2026-03-04T05:06:07Z");
  ASSERT_EQ(scans().size(), 1u);
  EXPECT_THAT(scans()[0], ::testing::EndsWith("WHERE LogFile = 'System' AND Type = 'Error' AND Message LIKE "
                                              "'%%Kelvo Agent%%'"));

  // Paired: the loop stays idle. The next start asks only for newer errors.
  serviceEvent("System", "1", "2026-03-05T00:00:00Z", "The Kelvo Agent service hung on starting.");
  sql("insert or replace into config values ('device_id', 'd_aaaaaaaaaaaa'), ('device_addresses', '" + xAddr + "')");
  const size_t asked = requests("CandidateDevicesRequest").size();
  fs::remove(log);
  auto paired = start(serveArgs(addr));
  ASSERT_TRUE(waitFor(log, "Server started"));
  advanceClock("60s");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(requests("CandidateDevicesRequest").size(), asked);
  paired->Signal(SIGINT);
  paired->Wait();
  events = copied();
  ASSERT_EQ(events.size(), 1u) << readFile(log);
  EXPECT_EQ(events[0]["windows_event_log_message"], "The Kelvo Agent service hung on starting.");
  ASSERT_EQ(scans().size(), 2u);
  EXPECT_THAT(scans()[1], ::testing::EndsWith("AND Message LIKE '%Kelvo Agent%' AND TimeGenerated > "
                                              "'20260304050607.000000+000'"));
}

// A stop while magic pairing probes candidates that never answer ends the
// probes with the run: the service exits 0, in the console and as a
// service, with no forced exit. The machine's clock stands still, so the
// forced exits fire only if the test moves it on, which it does once the
// service has had a while (real time) to end by itself.
TEST_F(ServeTest, AStopDuringMagicPairingProbesEndsCleanly) {
  std::vector<std::string> args;
  // Three rounds of eight probes, 5 s each, where nothing listens.
  for (int i = 0; i < 24; ++i) args.insert(args.end(), {"--candidate", "d_bbbbbbbbbbbb@127.0.0.1:1"});
  auto addr = startCloud(args);
  simOK({"clock", "manual"});
  auto log = data_ / "logs" / "agent.log";
  for (bool asService : {false, true}) {
    SCOPED_TRACE(asService ? "service" : "console");
    fs::remove(log);
    const size_t asked = requests("CandidateDevicesRequest").size();
    std::unique_ptr<Proc> p;
    if (asService) {
      installService("--env dev --no-gui --cloud-address " + addr);
      simOK({"service", "start", "kelvoagent"});
    } else {
      p = start(serveArgs(addr));
    }
    ASSERT_TRUE(waitFor(log, "Server started")) << readFile(log);
    // The first cycle comes 10.5 to 19.5 s after the start.
    ASSERT_TRUE(advanceBy("20s", [&] { return requests("CandidateDevicesRequest").size() > asked; }, 3));
    // The probes are dialling (nothing else of the agent dials a closed
    // port).
    ASSERT_TRUE(waitFor(log, "Connecting to server failed")) << readFile(log);
    // Eight seconds of real time, while the probes would last fifteen.
    stopAndExpectACleanEnd(asService, p.get(), log);
  }
}

// A stop at any moment of a slow start-up ends the run within the stop's
// limits, exit 0, in the console and as a service: while the server object
// is built (the system's version resources answer late), while it deletes
// the shadow copies earlier backups left, while the server waits for the
// cloud (also for a resolver that never answers for the cloud's name),
// while it waits for a short code, while the event-log scan waits
// for WMI, while enrolment waits to read a certificate another program
// holds, while the server waits to read the key another program holds,
// while enrolment waits to try again, while its dial waits on a cloud that
// took the connection and says nothing, and while its certificate request
// waits for an answer the cloud holds back, while the store's opening waits
// for another program's write, and while the public copies are tried again
// because another program holds one; in the console also while the naming
// of stacks is held.
// The machine's clock stands still, so each
// slow step is held until the test moves it, and the forced exits fire only
// if the test moves it on, which it does once the service has had a while
// (real time) to end by itself.
TEST_F(ServeTest, AStopAtAnyMomentOfASlowStartUpEndsCleanly) {
  auto addr = startCloud();
  ASSERT_NO_FATAL_FAILURE(enrolAndStop(addr));
  simOK({"clock", "manual"});
  auto log = data_ / "logs" / "agent.log";
  auto logged = [&](const std::string& msg) {
    return readFile(log).find("\"msg\":\"" + msg + "\"") != std::string::npos;
  };
  // The fault added for the moment holds its call now (or soon: the call
  // comes a little after the line logged before it).
  auto held = [&] {
    return testing::eventually([&] { return simOK({"fault", "list"}).find("\"seen\":1") != std::string::npos; },
                               std::chrono::seconds(30));
  };
  const std::string unreachable = "127.0.0.1:1";
  std::unique_ptr<Proc> holder;  // another program's hold on a file
  // Runs the Python text take, which takes the hold, in a program that then
  // keeps it.
  const auto holdWith = [&](const std::string& take) {
    holder = std::make_unique<Proc>(
        "/usr/bin/python3",
        std::vector<std::string>{"-c", take + "import time\nprint('held', flush=True)\ntime.sleep(600)\n"}, dir_);
    ASSERT_TRUE(testing::eventually([&] { return holder->Out().find("held") != std::string::npos; },
                                    std::chrono::seconds(30)));
  };
  // A lease of the service's account that it never lets go.
  const auto leaseOn = [](const fs::path& file) {
    return "import fcntl, os, signal\n"
           "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
           "fd = os.open('" + file.string() + "', os.O_RDWR)\n"
           "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n";
  };
  // The handshake completes a second before the dial would give it up, so
  // a dial that a stop does not end goes on into the stream header's wait.
  SilentCloud silent(cloudDir_ / "cloud.crt", cloudDir_ / "cloud.key", std::chrono::seconds(4));
  int silentBefore = 0;
  const auto heldLines = [&] {
    const std::string text = readFile(cloudDir_ / "cloud.jsonl");
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\"event\":\"held\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  size_t heldBefore = 0;
  struct Moment {
    std::string name;
    std::function<void()> arrange;  // before the start
    std::string cloud;
    std::function<bool()> reached;  // moves the clock where the moment needs it
  };
  const Moment moments[] = {
      {"building the server",
       [&] {
         // A feature version was stored: the start compares it with the
         // system's.
         sql("insert or replace into config values ('windows_os_feature_version', '10.0.1')");
         simOK({"fault", "add", "GetFileVersionInfoSize", "--call", "1", "--delay-seconds", "600"});
       },
       addr, [&] { return waitFor(log, "Agent service starting") && held() && !logged("Connecting to cloud"); }},
      {"deleting shadow copies left by earlier backups",
       [&] {
         sql("insert or replace into shadow_copy values ('{5B3C2D1E-0000-4000-8000-00000000C0DE}')");
         simOK({"fault", "add", "DeleteSnapshots", "--call", "1", "--delay-seconds", "600"});
       },
       addr,
       [&] {
         return waitFor(log, "Deleting any tracking snapshots that were left behind from previous backups") &&
                held() && !logged("Connecting to cloud");
       }},
      {"connecting to the cloud", [] {}, unreachable, [&] { return waitFor(log, "Connecting to cloud"); }},
      // The resolver never answers for the cloud's name.
      {"resolving the cloud's name",
       [&] {
         simOK({"fault", "add", "getaddrinfo", "--object", "cloud.kelvo.invalid", "--call", "1", "--delay-seconds",
                "600"});
       },
       "cloud.kelvo.invalid:443", [&] { return waitFor(log, "Connecting to cloud") && held(); }},
      {"waiting for a short code", [&] { sql("delete from config where key='short_code'"); }, unreachable,
       [&] {
         return waitFor(log, "Connecting to cloud") && advanceUntil([&] {
                  return logged("Unable to get short code and QR code from cloud or database, will keep trying...");
                });
       }},
      {"scanning the event log",
       [&] { simOK({"fault", "add", "ExecQuery", "--object", "Win32_NTLogEvent", "--call", "1", "--delay-seconds", "600"}); },
       addr, [&] { return waitFor(log, "Server started") && held(); }},
      // Another program of the service's account holds the certificate
      // without sharing (a lease it never lets go): the start goes on to
      // enrolment, which cannot read it and tries again on its back-off.
      {"waiting to read a certificate another open holds",
       [&] { holdWith(leaseOn(data_ / "endpoint.crt")); },
       addr,
       [&] {
         return waitFor(log, "Waiting to retry create certificate") &&
                readFile(log).find("file is in use by another open") != std::string::npos;
       }},
      // Another program of the service's account holds the store's write
      // lock (a store command's long write): the start's VACUUM waits for
      // it, as it would work through a large store.
      {"opening a store another program is writing",
       [&] {
         holdWith("import sqlite3\n"
                  "c = sqlite3.connect('" + (data_ / "agent.db").string() + "', isolation_level=None)\n"
                  "c.execute('BEGIN IMMEDIATE')\n"
                  "c.execute(\"INSERT OR REPLACE INTO config VALUES ('writer', '1')\")\n");
       },
       addr, [&] { return waitFor(log, "No migrations to apply"); }},
      // Another program holds the public copy of the certificate: the
      // start goes on and tries the copies again later.
      {"retrying the public copies while one is held",
       [&] { holdWith(leaseOn(data_ / "public" / "endpoint.crt")); },
       addr,
       [&] {
         return waitFor(log, "Failed to publish public copies of the certificate and CA certificates, trying again later");
       }},
      // A lease on the key, which only the server reads once the
      // certificate has been checked: the start waits on enrolment's
      // back-off.
      {"waiting to read a key another open holds", [&] { holdWith(leaseOn(data_ / "endpoint.key")); }, addr,
       [&] {
         return waitFor(log, "Waiting to retry create server") &&
                readFile(log).find("file is in use by another open") != std::string::npos;
       }},
      // From here on the agent enrols again: with a cloud that never
      // answers, one that says nothing once connected, and one that holds
      // the request (last, as the cloud holds it from then on).
      {"waiting to retry the enrolment", [&] { fs::remove(data_ / "endpoint.crt"); }, unreachable,
       [&] { return waitFor(log, "Waiting to retry create certificate"); }},
      {"dialling the cloud to enrol",
       [&] {
         fs::remove(data_ / "endpoint.crt");
         silentBefore = silent.Accepted();
       },
       silent.Address(),
       [&] { return testing::eventually([&] { return silent.Accepted() > silentBefore; }, std::chrono::seconds(30)); }},
      {"waiting for the cloud to sign the certificate request",
       [&] {
         fs::remove(data_ / "endpoint.crt");
         heldBefore = heldLines();
         EXPECT_EQ(cloudCtl({"hold", "CertificateCreateRequest", "-1"}), "ok\n");
       },
       addr, [&] { return testing::eventually([&] { return heldLines() > heldBefore; }, std::chrono::seconds(30)); }},
  };
  // The console form once more with the naming of stacks held from the
  // start (a slow first naming of an error's stack on a busy machine): the
  // errors logged on the way and the stack of every query wait for names at
  // most their short budget.
  struct Form {
    bool asService, namingHeld;
  };
  for (const auto& m : moments) {
    for (Form form : {Form{false, false}, Form{true, false}, Form{false, true}}) {
      const bool asService = form.asService;
      SCOPED_TRACE(m.name + (asService ? ", service" : ", console") + (form.namingHeld ? ", naming held" : ""));
      fs::remove(log);
      simOK({"fault", "clear"});
      if (form.namingHeld) simOK({"fault", "add", "NameStack", "--delay-seconds", "600"});
      holder.reset();
      m.arrange();
      std::unique_ptr<Proc> p;
      if (asService) {
        installService("--env dev --no-gui --cloud-address " + m.cloud);
        simOK({"service", "start", "kelvoagent"});
      } else {
        p = start(serveArgs(m.cloud));
      }
      ASSERT_TRUE(m.reached()) << readFile(log);
      stopAndExpectACleanEnd(asService, p.get(), log);
    }
  }
}

// ---------------------------------------------------------------------------
// The Hyper-V proxy of the service under the machine's service control
// manager: decided at each start by the host it runs on, serving the
// device's Hyper-V requests over the wire.

class HyperVProxyTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // The identity enrolment would leave: no enrolment at each start.
    fs::copy_file(cloudDir_ / "agent.crt", data_ / "endpoint.crt");
    fs::copy_file(cloudDir_ / "agent.key", data_ / "endpoint.key");
    cloudAddr_ = startCloud();
    log_ = data_ / "logs" / "agent.log";
  }
  void TearDown() override {
    if (box_) box_->Signal(SIGTERM);
    box_.reset();
    ServeTest::TearDown();
  }

  // kelvo-box as the paired device, stored where the service looks for it
  // (in the store an earlier run made, or one that ends at once).
  void pairBox() {
    const fs::path boxDir = dir_ / "box";
    fs::create_directories(boxDir);
    box_ = std::make_unique<Proc>(KELVO_BOX,
                                  std::vector<std::string>{"serve", "--dir", boxDir.string(), "--authority",
                                                           cloudDir_.string(), "--device-id", "d_abcdef123456"},
                                  dir_);
    const std::string boxAddr = waitLine(boxDir / "box.addr");
    ASSERT_FALSE(boxAddr.empty());
    if (!fs::exists(data_ / "agent.db")) {
      auto made = agent(quickServe({"--log-file="}));
      ASSERT_EQ(made.code, 0) << made.err;
    }
    sql("insert or replace into config values ('device_id', 'd_abcdef123456'), ('device_addresses', '" + boxAddr +
        "')");
  }
  // A server edition of a recent build with the Hyper-V role and its
  // management service.
  void qualifyingHost() {
    simOK({"service", "put", "vmms"});
    simOK({"hyperv", "init"});
    host("server", "10.0.20348");
  }
  // The edition and version of the host (set only when they change).
  void host(const std::string& edition, const std::string& version) {
    if (edition != edition_) simOK({"fact", "set", "edition", edition});
    if (version != version_) simOK({"fact", "set", "os_version", version});
    edition_ = edition;
    version_ = version;
  }

  // One run of the service, with a fresh log.
  void startService(const std::string& more = "") {
    fs::remove(log_);
    const std::string args = "--env dev --no-gui --cloud-address " + cloudAddr_ + (more.empty() ? "" : " " + more);
    if (args != installed_) installService(args);
    installed_ = args;
    simOK({"service", "start", "kelvoagent"});
    ASSERT_TRUE(waitFor(log_, "Server started")) << readFile(log_);
  }
  // Stops it; with the device, until the device has seen the connection go
  // (so that the next run's requests find the next connection).
  void stopService() {
    EXPECT_EQ(simOK({"service", "control", "kelvoagent", "stop"}), "status 3 0");
    EXPECT_THAT(finalReports(), ::testing::EndsWith("exit 0"));
    if (!box_) return;
    EXPECT_TRUE(tools::peerkit::testing::Eventually([&] {
      int open = 0;
      for (const auto& r : jsonLines(dir_ / "box" / "box.jsonl")) {
        if (r.value("event", "") != "connection") continue;
        open += r["state"] == "connected" ? 1 : r["state"] == "disconnected" ? -1 : 0;
      }
      return open == 0;
    }));
  }
  // The records of a JSON-lines file that another process may be writing
  // (a last line not yet whole is left out).
  static std::vector<json> jsonLines(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line, nullptr, false);
      if (r.is_object()) out.push_back(std::move(r));
    }
    return out;
  }
  // The service's log records of a tag.
  std::vector<json> tagged(const std::string& tag) {
    std::vector<json> out;
    for (auto& r : jsonLines(log_)) {
      if (r.value("tag", "") == tag) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> messages(const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& r : tagged(tag)) out.push_back(r["msg"]);
    return out;
  }
  // A request of the device, sent by kelvo-box (through its control
  // socket, as its ctl command does): "ok <answer as JSON>" or "error <text>".
  std::string send(const std::string& type, const std::string& body) {
    auto out = tools::peerkit::ControlCall((dir_ / "box" / "ctl.sock").string(),
                                           "send agentpb.device.v1." + type + " " + body);
    return out ? *out : "error " + out.error()->Text();
  }
  // The answer of a request that must succeed.
  json answer(const std::string& type, const json& body) {
    auto out = send(type, body.dump());
    EXPECT_THAT(out, StartsWith("ok ")) << type << " " << body.dump();
    return out.starts_with("ok ") ? json::parse(out.substr(3)) : json::object();
  }
  // Each of the device's Hyper-V requests fails as the proxy is not there.
  void everyRequestIsNotConnected() {
    for (const auto& [type, body] : hyperVRequests) {
      EXPECT_THAT(send(type, body), StartsWith("error agentless hypervisor not connected")) << type;
    }
  }

  std::string cloudAddr_, installed_, edition_, version_;
  fs::path log_;
  std::unique_ptr<Proc> box_;
};

TEST_F(HyperVProxyTest, OnlyAQualifyingHostBecomesTheProxy) {
  // A check-in reports the machine's volumes.
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  simOK({"clock", "manual"});
  simOK({"service", "put", "vmms"});
  simOK({"hyperv", "init"});
  // Hosts that do not qualify, and one without the capability; the device's
  // requests find no proxy. (A host without "vmms" is refused at once:
  // AgentTest.ConsoleRunEnds.)
  struct Case {
    const char* name;
    std::string edition, version, more;
    std::vector<std::string> lines;
    json build, isServer;  // of the line that refuses the host
    bool requests;         // the device's requests are sent
  } cases[] = {
      {"server 14392", "server", "10.0.14392", "",
       {"Agentless HyperV proxy disabled: host does not meet proxy requirements"}, 14392, true, false},
      {"workstation", "workstation", "10.0.20348", "",
       {"Agentless HyperV proxy disabled: host does not meet proxy requirements"}, 20348, false, true},
      {"without the capability", "server", "10.0.20348", "--capabilities=-agent_hyperv_proxy", {}, nullptr, nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // (The first run makes the store the device is stored in.)
    if (c.requests && !box_) pairBox();
    host(c.edition, c.version);
    startService(c.more);
    if (!c.lines.empty()) {
      ASSERT_TRUE(waitFor(log_, c.lines[0])) << readFile(log_);
    }
    if (c.requests) everyRequestIsNotConnected();
    stopService();
    EXPECT_EQ(messages("hyperv"), c.lines);
    if (!c.build.is_null()) {
      auto line = tagged("hyperv").at(0);
      EXPECT_EQ(line["build"], c.build);
      EXPECT_EQ(line["is_server"], c.isServer);
      EXPECT_EQ(line["level"], "INFO");
    }
  }

  // A server edition of build 20348 whose management service becomes
  // available 9 s after the start (the role's namespace appears), polled
  // every 3 s on the machine's clock: the proxy, reported at check-in. A
  // stop while waiting for it ends the wait without a word.
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while waiting" : "available after 9 s");
    simOK({"hyperv", "remove"});
    startService();
    for (int i = 0; i < 2; ++i) {
      advanceClock("3s");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(messages("hyperv"), std::vector<std::string>{});
    if (!stop) {
      simOK({"hyperv", "init"});
      ASSERT_TRUE(advanceBy("3s", [&] { return !messages("hyperv").empty(); }, 3)) << readFile(log_);
      const size_t before = requests("AgentCheckinRequest").size();
      EXPECT_EQ(cloudCtl({"ask-checkin", agentID}), "ok\n");
      ASSERT_TRUE(tools::peerkit::testing::Eventually(
          [&] { return requests("AgentCheckinRequest").size() > before; }));
      EXPECT_EQ(requests("AgentCheckinRequest").back().value("hypervisor_capable", false), true);
    }
    stopService();
    EXPECT_EQ(messages("hyperv"),
              stop ? std::vector<std::string>{} : std::vector<std::string>{"Agentless HyperV proxy enabled"});
  }
}

// At the start the proxy destroys the recovery snapshots earlier runs left
// behind (tagged, older than 30 minutes); a machine whose snapshot cannot be
// destroyed is tried again alone after 30, 60 and 120 s of the machine's
// clock, and given up after the fourth attempt.
TEST_F(HyperVProxyTest, LeftOverSnapshotsAreDestroyedAtStart) {
  simOK({"clock", "manual"});
  qualifyingHost();
  const std::string keep = "1B2C3D4E-0000-4000-8000-0000000000A1", stuck = "1B2C3D4E-0000-4000-8000-0000000000A2";
  simOK({"hyperv", "vm", "add", "keep", "--id", keep});
  simOK({"hyperv", "vm", "add", "stuck", "--id", stuck});
  auto snapshot = [&](const std::string& vm, const std::string& name, const std::string& note,
                      const std::string& created) {
    std::vector<std::string> args{"hyperv", "snapshot", "add", vm, "--name", name, "--note", note};
    if (!created.empty()) args.insert(args.end(), {"--created", created});
    return simOK(args);
  };
  const std::string old = "2026-01-01T00:00:00Z";
  const std::vector<std::string> gone{snapshot(keep, "kelvo-backup: a", "kelvo-backup", old),
                                      snapshot(keep, "kelvo-backup: b", "kelvo-backup", old)};
  const std::vector<std::string> kept{snapshot(keep, "kelvo-backup: now", "kelvo-backup", ""),
                                      snapshot(keep, "nightly", "another tool", old),
                                      snapshot(stuck, "kelvo-backup: c", "kelvo-backup", old)};
  // The host destroys keep's two first (calls 1 and 2), then stuck's, which
  // fails then and at every later call.
  for (const char* call : {"3", "4", "5", "6"}) {
    simOK({"fault", "add", "DestroySnapshot", "--object", "Msvm_VirtualSystemSnapshotService", "--call", call,
           "--return", "32775"});
  }
  auto snapshotsLeft = [&] {
    std::vector<std::string> ids;
    const json listed = json::parse(simOK({"hyperv", "snapshot", "list"}));
    for (const auto& s : listed["snapshots"]) ids.push_back(s["InstanceID"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::string retrying = "Hyper-V snapshot cleanup failed, retrying";
  const std::string givenUp = "Hyper-V snapshot cleanup failed after repeated attempts, giving up until next restart";
  const std::string unable = "Unable to destroy hyperv recovery snapshot during cleanup";
  auto count = [&](const std::string& msg) {
    size_t n = 0;
    for (const auto& r : tagged("hyperv_cleanup")) n += r["msg"] == msg;
    return n;
  };
  startService();
  ASSERT_TRUE(waitFor(log_, retrying)) << readFile(log_);
  auto sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(snapshotsLeft(), sorted);
  // The waits before the second, third and fourth attempt, and the one
  // after the fourth.
  size_t attempts = 1;
  for (const char* wait : {"30s", "60s", "120s"}) {
    ASSERT_TRUE(advanceBy(wait, [&] { return count(unable) > attempts; }, 3)) << wait << readFile(log_);
    ++attempts;
  }
  ASSERT_TRUE(advanceBy("240s", [&] { return count(givenUp) == 1; }, 3)) << readFile(log_);
  stopService();
  EXPECT_EQ(snapshotsLeft(), sorted);

  std::vector<json> warnings;
  std::vector<std::string> destroyed, failed;
  for (const auto& r : tagged("hyperv_cleanup")) {
    if (r["msg"] == retrying || r["msg"] == givenUp) warnings.push_back(r);
    if (r["msg"] == "Destroyed hyperv recovery snapshot during cleanup") destroyed.push_back(r["vm_snapshot_id"]);
    if (r["msg"] == unable) failed.push_back(r["vm_snapshot_id"]);
  }
  EXPECT_EQ(destroyed, gone);
  EXPECT_EQ(failed, std::vector<std::string>(4, kept[2]));
  ASSERT_EQ(warnings.size(), 4u) << readFile(log_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings[i]["msg"], retrying);
    EXPECT_EQ(warnings[i]["attempt"], i + 1);
    EXPECT_EQ(warnings[i]["vm_ids"], json::array({stuck}));
    EXPECT_EQ(warnings[i]["level"], "WARN");
  }
  EXPECT_EQ(warnings[3]["msg"], givenUp);
  EXPECT_EQ(warnings[3]["attempts"], 4);
  EXPECT_EQ(warnings[3]["level"], "WARN");
}

// The device's seven Hyper-V requests, from kelvo-box over the wire, against
// the service serving as the proxy of a host that kelvo-sim made.
TEST_F(HyperVProxyTest, TheDeviceDrivesTheProxy) {
  pairBox();
  simOK({"clock", "manual"});
  qualifyingHost();
  simOK({"hyperv", "cluster", "set", "--name", "clu", "--id", "5d1c0000-cl", "--node", "n1", "--node", "n2"});
  const std::string web = "1B2C3D4E-0000-4000-8000-000000000001", off = "1B2C3D4E-0000-4000-8000-000000000002";
  const std::string disk = "AAAAAAAA-0000-4000-8000-000000000001";
  simOK({"hyperv", "disk", "add", "C:\\VMs\\web.vhdx", "--id", disk, "--size", "1048576"});
  simOK({"hyperv", "disk", "add", "C:\\VMs\\off.vhd", "--id", "AAAAAAAA-0000-4000-8000-000000000002", "--size",
         "1048576", "--format", "2"});
  simOK({"hyperv", "vm", "add", "web", "--id", web, "--state", "running", "--uptime-ms", "60000", "--disk",
         "C:\\VMs\\web.vhdx", "--kvp", "OSName=Windows Server 2022", "--kvp", "FullyQualifiedDomainName=web.example",
         "--guest-ip", "10.0.0.7"});
  simOK({"hyperv", "vm", "add", "off", "--id", off, "--disk", "C:\\VMs\\off.vhd"});
  startService();
  ASSERT_TRUE(waitFor(log_, "Agentless HyperV proxy enabled")) << readFile(log_);

  // The host's facts (memory and processors as the machine has them by
  // default); clusterScope false.
  EXPECT_EQ(answer("HypervisorInfoRequest", json::object()),
            json::parse(R"({"platform":"Windows Server 2019 Datacenter","platform_version":"10.0.20348",
                            "hypervisor_version":"Hyper-V 10.0.20348","cluster_id":"5d1c0000-cl","node_count":2,
                            "total_memory_bytes":"17179869184","cpu_count":8,
                            "capabilities":{"app_consistent":true,"incremental":true}})"));

  // No guest facts: no guest_info; off: no boot_time; the two change-tracking
  // flags of a disk agree, with change tracking (VHDX) and without (VHD).
  std::map<std::string, json> vms;
  const json listedVMs = answer("VMListRequest", json::object());
  for (const auto& vm : listedVMs["vms"]) vms[vm["vm_id"]] = vm;
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[web]["guest_info"]["os_name"], "Windows Server 2022");
  EXPECT_EQ(vms[web]["guest_info"]["ip_addresses"], json::array({"10.0.0.7"}));
  EXPECT_TRUE(vms[web].contains("boot_time"));
  EXPECT_FALSE(vms[off].contains("guest_info")) << vms[off].dump();
  EXPECT_FALSE(vms[off].contains("boot_time")) << vms[off].dump();
  std::vector<bool> cbt;
  for (const auto& vm : {vms[web], vms[off]}) {
    for (const auto& d : vm["disks"]) {
      EXPECT_EQ(d.value("cbt_available", false), d.value("cbt_id_valid", false)) << d.dump();
      cbt.push_back(d.value("cbt_available", false));
    }
  }
  EXPECT_EQ(cbt, (std::vector<bool>{true, false}));

  // Two backups: each snapshot is sealed into a reference point; the second
  // seal, naming the first one's change-tracking IDs, destroys the first.
  auto create = [&](const json& body) {
    auto made = answer("SnapshotCreateRequest", body);
    EXPECT_NE(made.value("snapshot_id", ""), body.value("snapshot_id", "")) << made.dump();
    EXPECT_EQ(made["disks"], json::parse(R"([{"disk_id":")" + disk + R"("}])")) << made.dump();
    return made;
  };
  auto referencePoints = [&] {
    std::vector<std::string> ids;
    const json listed = json::parse(simOK({"hyperv", "snapshot", "list"}));
    for (const auto& rp : listed["reference_points"]) ids.push_back(rp["InstanceID"]);
    return ids;
  };
  auto first = create({{"vm_id", "{" + web + "}"}, {"snapshot_id", "ignored"}, {"consistency", "crash"}});
  EXPECT_EQ(first["consistency"], "crash");
  auto firstIDs = answer("SnapshotSealRequest", {{"snapshot_id", first["snapshot_id"]}})["cbt_ids"];
  ASSERT_EQ(firstIDs.size(), 1u) << firstIDs.dump();
  EXPECT_THAT(firstIDs.value(disk, ""), StartsWith("rctid:"));
  EXPECT_EQ(referencePoints(), std::vector<std::string>{first["snapshot_id"]});
  auto second = create({{"vm_id", web}, {"consistency", "application"}});
  EXPECT_EQ(second["consistency"], "application");
  auto secondIDs =
      answer("SnapshotSealRequest", {{"snapshot_id", second["snapshot_id"]}, {"prev_cbt_ids", firstIDs}})["cbt_ids"];
  ASSERT_EQ(secondIDs.size(), 1u) << secondIDs.dump();
  EXPECT_THAT(secondIDs.value(disk, ""), StartsWith("rctid:"));
  EXPECT_NE(secondIDs[disk], firstIDs[disk]);
  EXPECT_EQ(referencePoints(), std::vector<std::string>{second["snapshot_id"]});

  // A third snapshot, listed, its configuration read by its ID alone, then
  // released.
  auto third = create({{"vm_id", web}, {"consistency", "crash"}});
  const std::string id = third["snapshot_id"];
  auto listed = answer("SnapshotListRequest", {{"vm_id", web}})["snapshots"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["snapshot_id"], id);
  EXPECT_EQ(listed[0]["vm_id"], web);
  EXPECT_TRUE(listed[0].contains("created_at"));
  auto files = answer("VMConfigRequest", {{"vm_id", off}, {"snapshot_id", id}});
  ASSERT_FALSE(files.value("files", json::array()).empty()) << files.dump();
  EXPECT_EQ(files, answer("VMConfigRequest", {{"vm_id", web}, {"snapshot_id", id}}));
  EXPECT_EQ(answer("SnapshotReleaseRequest", {{"snapshot_id", id}}), json::object());
  EXPECT_EQ(answer("SnapshotListRequest", {{"vm_id", web}}), json::object());
  // Gone from the host: sealing it or reading its configuration says so by
  // the code the device knows; releasing it again is done.
  for (const char* type : {"SnapshotSealRequest", "VMConfigRequest"}) {
    EXPECT_THAT(send(type, json{{"snapshot_id", id}}.dump()), HasSubstr("e_agentless_snapshot_invalid")) << type;
  }
  EXPECT_EQ(answer("SnapshotReleaseRequest", {{"snapshot_id", id}}), json::object());

  // Identifiers that do not parse are refused before any WMI call.
  const fs::path queries = fs::path(machine_) / "wmi-queries.log";
  std::ofstream(queries, std::ios::trunc).close();
  const std::pair<const char*, std::string> refused[] = {
      {"SnapshotCreateRequest", R"({"vm_id":"x' OR Name LIKE '%","consistency":"crash"})"},
      {"SnapshotListRequest", R"({"vm_id":"{)" + web + "\"}"},
      {"SnapshotSealRequest", R"({"snapshot_id":"S1","prev_cbt_ids":{"D\u0001":"r1"}})"},
      {"SnapshotReleaseRequest", R"({"snapshot_id":""})"},
      {"VMConfigRequest", R"({"vm_id":")" + web + R"(","snapshot_id":"S\n1"})"},
  };
  for (const auto& [type, body] : refused) {
    EXPECT_THAT(send(type, body), StartsWith("error invalid VM ")) << type;
  }
  EXPECT_EQ(readFile(queries), "");
  stopService();
}

// A started program that never ends (a client command blocked on a read
// of a named pipe) is ended at its limit: the test gets what it wrote and
// a word that it was ended, and goes on.
TEST(StartedProgramTest, OneThatHangsIsEndedAtItsLimitWithWhatItWrote) {
  const fs::path dir = fs::temp_directory_path() / ("hang" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  Proc p("/bin/sh", {"-c", "echo reading; exec cat \"$0\"", (dir / "pipe").string()}, dir);
  ASSERT_TRUE(testing::eventually([&] { return p.Out() == "reading\n"; }, std::chrono::seconds(30)));
  const Result r = p.Wait(std::chrono::milliseconds(100));
  EXPECT_TRUE(r.hung);
  EXPECT_EQ(r.code, 128 + SIGKILL);
  EXPECT_EQ(r.out, "reading\n");
  EXPECT_THAT(r.err, HasSubstr("still running after 100 ms: killed by the test"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::agent::cmd
