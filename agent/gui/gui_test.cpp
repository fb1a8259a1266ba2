// The tray on a machine that kelvo-sim makes: the service (with kelvo-cloud
// as its cloud) starts a tray program for the user logged on at the
// console, under that user's account, which shows the service's menu and
// notification on the user's simulated desktop.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (real time, bounded) until pred holds.
template <typename F>
bool eventually(F pred, int tenthsOfSeconds = 300) {
  for (int i = 0; i < tenthsOfSeconds; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

class TrayTest : public tools::sim::testing::SimMachineFixture {
 protected:
  // The console user runs programs of the machine: it lies where every
  // account may enter, wherever the checkout lies.
  TrayTest() : SimMachineFixture("tr") { base_ = OpenTestDir(); }

  void SetUp() override {
    SimMachineFixture::SetUp();
    // The console user reaches the machine's programs and files.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(machine_, fs::perms(0755));
    fs::path program = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(program);
    LinkProgram(KELVO_AGENT, program / "KelvoAgent.exe");
    LinkProgram(KELVO_AGENT_GUI, program / "KelvoAgentGUI.exe");
    std::ofstream(program / "kelvo-machine.conf") << machine_ << "\n";
    data_ = fs::path(machine_) / "ProgramData" / "kelvo" / "agent";
    fs::create_directories(data_ / "trusted.d");
    cloudDir_ = dir_ / "cloud";
    ASSERT_TRUE(runner_->RunWithOutput(KELVO_CLOUD, {"issue", "--dir", cloudDir_.string(), "--cn", agentID, "--out",
                                                     "agent"}));
    fs::copy_file(cloudDir_ / "ca" / "ca.crt", data_ / "trusted.d" / "ca.crt");
    fs::copy_file(cloudDir_ / "agent.crt", data_ / "endpoint.crt");
    fs::copy_file(cloudDir_ / "agent.key", data_ / "endpoint.key");
    fs::permissions(data_ / "endpoint.key", fs::perms(0600));
    const std::string start = std::string(KELVO_CLOUD) + " serve --dir " + cloudDir_.string() + " > " +
                              (dir_ / "cloud.out").string() + " 2>&1 & echo $! > " + (dir_ / "cloud.pid").string();
    ASSERT_EQ(std::system(start.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !readAll(cloudDir_ / "cloud.addr").empty(); }));
    std::string addr = readAll(cloudDir_ / "cloud.addr");
    addr = addr.substr(0, addr.find('\n'));
    simOK({"service", "put", "kelvoagent", "--start", "auto", "--path",
           "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" serve --service --env dev --cloud-address " + addr});
  }
  void TearDown() override {
    sim({"service", "control", "kelvoagent", "stop"});
    sim({"console", "logout", "nobody"});
    sim({"console", "logout", std::to_string(kOtherUID)});
    for (int pid : trays()) ::kill(pid, SIGKILL);
    std::string pid = readAll(dir_ / "cloud.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    SimMachineFixture::TearDown();
  }

  // The running tray programs of this machine.
  std::vector<int> trays() {
    std::vector<int> out;
    const std::string exe = (fs::path(machine_) / "Program Files" / "kelvo" / "agent" / "KelvoAgentGUI.exe").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && target == exe) out.push_back(std::stoi(e.path().filename().string()));
    }
    return out;
  }
  // The service's program of this machine, 0 when none runs.
  int servicePID() {
    const fs::path exe = fs::path(machine_) / "Program Files" / "kelvo" / "agent" / "KelvoAgent.exe";
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == exe) return std::stoi(e.path().filename().string());
    }
    return 0;
  }
  // The owner of a running process.
  static unsigned ownerOf(int pid) {
    struct stat st{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return ~0u;
    return st.st_uid;
  }
  fs::path desktop(const std::string& user = "nobody") { return fs::path(machine_) / "desktop" / user; }
  json tray(const std::string& user = "nobody") {
    json j = json::parse(readAll(desktop(user) / "tray.json"), nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  std::string cloud(std::vector<std::string> words) {
    std::vector<std::string> args{"ctl", "--dir", cloudDir_.string()};
    args.insert(args.end(), words.begin(), words.end());
    auto out = runner_->RunWithOutput(KELVO_CLOUD, args);
    return out ? out.output : "";
  }

  static constexpr unsigned kOtherUID = 41234;  // a bare numeric user of the host
  static constexpr const char* agentID = "a_7f3a00000001";
  fs::path data_, cloudDir_;
};

TEST_F(TrayTest, ConsoleUserGetsTheUnpairedTray) {
  simOK({"console", "login", "nobody"});
  simOK({"console", "login", "nobody"});  // two explorers, one tray
  simOK({"service", "start", "kelvoagent"});
  // The default menu first, then the service's.
  const std::string prefix = "Kelvo Agent Pairing Code: ";
  ASSERT_TRUE(eventually([&] { return tray().value("tooltip", "").starts_with(prefix); }))
      << readAll(desktop() / "tray.json");
  EXPECT_EQ(tray()["icon"], "unpaired");
  const std::string code = tray()["tooltip"].get<std::string>().substr(prefix.size());
  ASSERT_FALSE(code.empty());
  json items = tray()["items"];
  EXPECT_EQ(items, json::parse(R"([{"label":"Kelvo Agent 1.34.3","disabled":true},{"separator":true},
    {"label":"Copy pairing code )" + code + R"("},{"label":"About Kelvo"}])"));
  ASSERT_TRUE(eventually([&] { return !readAll(desktop() / "notifications.jsonl").empty(); }));
  json note = json::parse(readAll(desktop() / "notifications.jsonl").substr(0, readAll(desktop() / "notifications.jsonl").find('\n')));
  EXPECT_EQ(note["app"], "Kelvo Agent");
  EXPECT_EQ(note["message"], "Your Kelvo Agent needs to be paired to a Kelvo Box. Your pairing code is " + code + ".");

  // One tray, as nobody, with exactly its arguments and PATH and TEMP.
  ASSERT_EQ(trays().size(), 1u);
  const int pid = trays()[0];
  struct stat st{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  std::string cmdline = readAll("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr(std::string("\0run\0--log-file=C:\\ProgramData\\kelvo\\agent\\logs\\agent-gui.log\0"
                                             "--log-level=info\0", 75)));
  std::string env = readAll("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_EQ(std::count(env.begin(), env.end(), '\0'), 2);
  EXPECT_TRUE(env.starts_with("PATH=")) << env;
  EXPECT_THAT(env, HasSubstr(std::string("\0TEMP=", 6)));
  // The key stays the service's alone.
  struct stat key{};
  ASSERT_EQ(::stat((data_ / "endpoint.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(key.st_uid, 0u);

  // A click on the copy item.
  simOK({"tray", "click", "nobody", "Copy pairing code " + code});
  ASSERT_TRUE(eventually([&] { return readAll(desktop() / "clipboard.txt") == code; }));

  // The shell starts again without the icon; its broadcast brings the
  // icon back as it was, from the same tray.
  const json shown = tray();
  simOK({"console", "restart-shell", "nobody"});
  ASSERT_TRUE(eventually([&] { return tray() == shown; }))
      << readAll(desktop() / "tray.json") << "broadcasts: " << readAll(desktop() / "broadcasts.jsonl")
      << "trays: " << ::testing::PrintToString(trays()) << " (was " << pid << ")";
  ASSERT_EQ(trays().size(), 1u);
  EXPECT_EQ(trays()[0], pid);

  // kill -9: another tray within a pass.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { auto t = trays(); return t.size() == 1 && t[0] != pid; }));
  EXPECT_THAT(readAll(data_ / "logs" / "agent.log"), HasSubstr("Found existing GUI process dead for console user"));

  // The service stops: the tray is told to quit and ends in time.
  simOK({"service", "control", "kelvoagent", "stop"});
  ASSERT_TRUE(eventually([&] { return trays().empty(); }));
  // The trays ended within the stop's wait, none had to be killed.
  EXPECT_TRUE(eventually(
      [&] { return readAll(data_ / "logs" / "agent.log").find("Done killing GUI processes") != std::string::npos; }));

  // A service killed outright: the tray loses its connection and ends.
  ASSERT_TRUE(eventually([&] { return servicePID() == 0; }));
  simOK({"service", "start", "kelvoagent"});
  ASSERT_TRUE(eventually([&] { return trays().size() == 1; }));
  const int service = servicePID();
  ASSERT_NE(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return trays().empty(); }, 100));
}

// A fresh agent enrols itself at its first start: the certificate it writes
// is the service's alone, as the key, and the copy it publishes is every
// account's, so the console user's tray learns the service's identity from
// it and shows the unpaired menu and the pairing notification, then the
// paired menu once the cloud pairs the agent.
TEST_F(TrayTest, AnAgentThatEnrolsItselfShowsItsTray) {
  fs::remove(data_ / "endpoint.crt");
  fs::remove(data_ / "endpoint.key");
  // The check-in after the pairing reports the machine's disks.
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  simOK({"console", "login", "nobody"});
  simOK({"service", "start", "kelvoagent"});
  const std::string prefix = "Kelvo Agent Pairing Code: ";
  ASSERT_TRUE(eventually([&] { return tray().value("tooltip", "").starts_with(prefix); }, 600))
      << readAll(desktop() / "tray.json") << readAll(data_ / "logs" / "agent.log");
  EXPECT_EQ(tray()["icon"], "unpaired");
  const std::string code = tray()["tooltip"].get<std::string>().substr(prefix.size());
  ASSERT_TRUE(eventually([&] { return !readAll(desktop() / "notifications.jsonl").empty(); }));
  EXPECT_THAT(readAll(desktop() / "notifications.jsonl"),
              HasSubstr("Your Kelvo Agent needs to be paired to a Kelvo Box. Your pairing code is " + code + "."));
  // The certificate is enrolment's, not the fixture's.
  EXPECT_THAT(readAll(cloudDir_ / "cloud.jsonl"), HasSubstr("\"event\":\"enrolled\""));
  struct stat crt{}, key{}, copy{};
  ASSERT_EQ(::stat((data_ / "endpoint.crt").c_str(), &crt), 0);
  ASSERT_EQ(::stat((data_ / "endpoint.key").c_str(), &key), 0);
  ASSERT_EQ(::stat((data_ / "public" / "endpoint.crt").c_str(), &copy), 0);
  EXPECT_EQ(crt.st_mode & 0777, 0600u);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(copy.st_mode & 0777, 0644u);
  EXPECT_EQ(readAll(data_ / "public" / "endpoint.crt"), readAll(data_ / "endpoint.crt"));
  EXPECT_EQ(key.st_uid, 0u);

  EXPECT_THAT(cloud({"pair", code, "d_0123456789ab", "127.0.0.1:9"}), ::testing::StartsWith("ok "));
  ASSERT_TRUE(eventually([&] {
    json t = tray();
    return t.value("icon", "") == "paired" && t.value("tooltip", "") == "Kelvo Agent: Connecting ...";
  })) << readAll(desktop() / "tray.json");
  EXPECT_EQ(trays().size(), 1u);
}

// Two users at the console get a tray each, under their own accounts; once
// the cloud pairs the agent with a device, every tray shows the paired menu
// with the connection states.
TEST_F(TrayTest, TwoConsoleUsersSeeThePairing) {
  const std::string other = std::to_string(kOtherUID);
  // A check-in reports the machine's disks.
  simOK({"disk", "add", "--size", "64M"});
  simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "C"});
  simOK({"console", "login", "nobody"});
  simOK({"console", "login", other});
  simOK({"service", "start", "kelvoagent"});
  const std::string prefix = "Kelvo Agent Pairing Code: ";
  for (const std::string& user : {std::string("nobody"), other}) {
    ASSERT_TRUE(eventually([&] { return tray(user).value("tooltip", "").starts_with(prefix); })) << user;
  }
  auto running = trays();
  ASSERT_EQ(running.size(), 2u);
  std::vector<unsigned> owners{ownerOf(running[0]), ownerOf(running[1])};
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<unsigned>{kOtherUID, 65534u}));

  const std::string code = tray()["tooltip"].get<std::string>().substr(prefix.size());
  EXPECT_THAT(cloud({"pair", code, "d_0123456789ab", "127.0.0.1:9", "127.0.0.1:10"}), ::testing::StartsWith("ok "));
  // Neither address answers: the device is being reached again and again.
  const std::regex waiting(R"(Cloud connected, waiting to reconnect to device at 127\.0\.0\.1:(9|10) \(and 1 other\) \.\.\.)");
  for (const std::string& user : {std::string("nobody"), other}) {
    ASSERT_TRUE(eventually([&] {
      json t = tray(user);
      return t.value("icon", "") == "paired" && t["items"].is_array() && !t["items"].empty() &&
             std::regex_match(t["items"][0].value("label", ""), waiting);
    })) << user << ": " << readAll(desktop(user) / "tray.json");
    json t = tray(user);
    EXPECT_EQ(t["tooltip"], "Kelvo Agent: Connecting ...");
    ASSERT_EQ(t["items"].size(), 4u);
    EXPECT_EQ(t["items"][0]["disabled"], true);
    EXPECT_EQ(t["items"][1], json::parse(R"({"separator":true})"));
    EXPECT_EQ(t["items"][2], json::parse(R"({"label":"Kelvo Agent 1.34.3","disabled":true})"));
    EXPECT_EQ(t["items"][3], json::parse(R"({"label":"About Kelvo"})"));
  }
  // About opens the web site on the user's desktop.
  simOK({"tray", "click", other, "About Kelvo"});
  ASSERT_TRUE(eventually([&] { return !readAll(desktop(other) / "opened-urls.txt").empty(); }));
  EXPECT_THAT(readAll(desktop(other) / "opened-urls.txt"), ::testing::StartsWith("https://"));
}

// A tray that takes longer to become ready than a menu build waits for
// ends by itself, nothing shown; the service starts another at its next pass.
TEST_F(TrayTest, ATrayNeverReadyEndsAndIsStartedAgain) {
  simOK({"console", "login", "nobody"});
  simOK({"tray", "ready-delay", "nobody", "20"});
  simOK({"clock", "manual"});
  simOK({"service", "start", "kelvoagent"});
  auto connected = [&] {
    std::istringstream log(readAll(data_ / "logs" / "agent.log"));
    for (std::string line; std::getline(log, line);) {
      json rec = json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("msg", "") == "Received connection state change event, triggering GUI updates" &&
          rec.value("event_remote_endpoint_id", "") == agentID && rec.value("event_state", "") == "connected") {
        return true;
      }
    }
    return false;
  };
  auto starts = [&] {
    const std::string log = readAll(data_ / "logs" / "agent.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("\"msg\":\"GUI started\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The tray connected, so the service sent it a menu, whose build waits. A
  // tray started before the service's pipe listens ends at once, and the
  // service starts another at its next pass, five seconds of the machine's
  // clock, which stands still here: the clock moves on only while no tray
  // runs, once for each tray that ended, so that no tray's own wait is
  // shortened.
  size_t ended = 0;
  ASSERT_TRUE(eventually([&] {
    if (connected()) return true;
    if (const size_t n = starts(); n > ended && trays().empty()) {
      ended = n;
      advanceClock("5s");
    }
    return false;
  })) << readAll(data_ / "logs" / "agent.log");
  ASSERT_EQ(trays().size(), 1u);
  const int first = trays()[0];
  // The build gives up 15 s after it began, before the tray would be ready
  // at 20 s: a few seconds one by one while the build begins, most of the
  // rest at once, then second by second.
  for (const char* step : {"1s", "1s", "1s", "12s", "1s", "1s", "1s", "1s"}) {
    if (trays() != std::vector<int>{first}) break;
    advanceClock(step);
    eventually([&] { return trays() != std::vector<int>{first}; }, 3);
  }
  EXPECT_NE(trays(), std::vector<int>{first});
  EXPECT_FALSE(fs::exists(desktop() / "tray.json"));
  advanceClock("5s");
  EXPECT_TRUE(eventually([&] { auto t = trays(); return t.size() == 1 && t[0] != first; }));
}

// However the machine goes, the programs it started go with it: the
// service's program and its holder, the tray the service started for the
// console user and, in a crash, the console user's own programs. A machine
// without disks runs no kernel, as these do, and still has all of them.
class TrayMachineEndTest : public TrayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TrayMachineEndTest, ItsProgramsEndWithIt) {
  simOK({"console", "login", "nobody"});
  simOK({"service", "start", "kelvoagent"});
  ASSERT_TRUE(eventually([&] { return trays().size() == 1; })) << readAll(data_ / "logs" / "agent.log");
  ASSERT_NE(servicePID(), 0);
  // What still runs of the machine, by program name.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& [pid, program] : machineProcesses()) names.push_back(fs::path(program).filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string way = GetParam();
  if (way == "crash") {
    simOK({"power", "crash"});
    EXPECT_EQ(left(), std::vector<std::string>{});
  } else if (way == "off") {
    // The service stops its tray as it stops; the user stays logged on.
    simOK({"power", "off"});
    EXPECT_EQ(left(), std::vector<std::string>{"explorer.exe"});
    EXPECT_THAT(simOK({"service", "reports", "kelvoagent"}), ::testing::EndsWith("exit 0"));
  } else {
    // The machine's folder removed under its running service: nothing is
    // left to stop the service, so its holder ends it, and the tray ends
    // with its connection. The service may still write into the folder
    // until then: the removal goes on until the folder is gone.
    simOK({"console", "logout", "nobody"});
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      fs::remove_all(machine_, ec);
      return !fs::exists(machine_) && left().empty();
    }, 600)) << ::testing::PrintToString(left());
  }
}

INSTANTIATE_TEST_SUITE_P(, TrayMachineEndTest, ::testing::Values("crash", "off", "removed"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvo::agent::gui
