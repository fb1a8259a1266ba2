/*
 * Drives the supervisor through its public methods and checks what it rendered, sent, logged and
 * started. Most tests run it on an in-memory process table, and the last one runs real processes
 * on a simulated machine. Tests of the loop put Run on its own thread, wait until the fake's
 * counters show how far it has come, and only then advance the manual clock. Log output is JSON
 * kept in memory, so a test can also use it as evidence of a step taken or not taken. A test that
 * runs the loop must end it with Stop and see to it that the started trays end too.
 */
#include "agent/server/gui_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent/model/model.h"
#include "agent/server/gui_menu.h"
#include "common/slog/handler.h"
#include "platform/winsim/console.h"
#include "platform/winsim/init.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::server {
namespace {

namespace api = common::api;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// A machine's processes as the supervisor sees them.
class fakeProcesses final : public GUIPlatform, public std::enable_shared_from_this<fakeProcesses> {
 public:
  // A row is never removed. Death only clears alive, so a PID can later be given to another
  // program in the same row.
  struct proc {
    std::int32_t pid;
    std::string path, owner;
    bool alive = true;
  };
  // The handle that StartAsUser returns. It shares ownership of the table, so a thread still
  // blocked in Wait keeps the mutex and condition variable alive.
  class child final : public Process {
   public:
    child(std::shared_ptr<fakeProcesses> p, std::int32_t pid) : p_(std::move(p)), pid_(pid) {}
    std::int32_t PID() const override { return pid_; }
    errs::Result<std::string> Wait() override {
      std::unique_lock lock(p_->mu);
      // Waits on ended and not on alive: after End and then Reuse the row is alive again, but the
      // program that was started is still gone and its Wait must return.
      p_->cv.wait(lock, [&] { return p_->ended.contains(pid_); });
      return std::string("exit status 0");
    }
    errs::Status Kill() override {
      std::lock_guard lock(p_->mu);
      p_->killed.push_back(pid_);
      // The row exists because StartAsUser added it before handing out this child.
      p_->find(pid_)->alive = false;
      p_->ended.insert(pid_);
      p_->cv.notify_all();
      return {};
    }

   private:
    std::shared_ptr<fakeProcesses> p_;
    std::int32_t pid_;
  };
  // Serves both as the process handle and as its token. It carries the PID from OpenProcess
  // through OpenProcessToken to StartAsUser, where it shows whose token was used.
  struct token final : Handle {
    std::int32_t pid;
  };
  // One call of StartAsUser. tokenOf is the PID of the process the token was taken from, not that
  // of the new tray.
  struct start {
    Command cmd;
    std::int32_t tokenOf;
  };

  // For processes that are there before the supervisor acts. Tests use PIDs below 1000 so that
  // they cannot meet those StartAsUser hands out.
  void Add(std::int32_t pid, std::string path, std::string owner) {
    std::lock_guard lock(mu);
    procs.push_back({pid, std::move(path), std::move(owner)});
  }
  // Ends a process as kill -9 would; ignoring: the tray will not end by itself.
  void End(std::int32_t pid) {
    // The PID must already have a row. Clearing alive hides it from listings and lookups, and the
    // entry in ended releases a blocked Wait.
    std::lock_guard lock(mu);
    find(pid)->alive = false;
    ended.insert(pid);
    cv.notify_all();
  }
  // The PID now runs another program.
  void Reuse(std::int32_t pid, std::string path) {
    // Leaves ended untouched. Used without End, the PID shows another program while Wait on the
    // original child goes on blocking.
    std::lock_guard lock(mu);
    proc* p = find(pid);
    p->alive = true;
    p->path = std::move(path);
    cv.notify_all();
  }
  bool WaitStarts(size_t n) {
    std::unique_lock lock(mu);
    // The limit is real time, not the manual clock, so a supervisor that hangs makes this return
    // false. A count already passed also satisfies it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= n; });
  }
  bool WaitListings(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return listings >= n; });
  }
  // Records are made with the path read right after the start.
  bool WaitPathReads(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pathReads >= n; });
  }
  std::vector<start> Starts() {
    // Returns a copy made under the lock, because the supervisor's thread may add a start while
    // the test looks at the result.
    std::lock_guard lock(mu);
    return starts;
  }

  errs::Result<std::vector<Entry>> Processes(const sync::Context&) override {
    std::lock_guard lock(mu);
    // Counts every listing, whatever it is for, so tests must reckon with those made for a start
    // as well as the one made for the users.
    ++listings;
    cv.notify_all();
    std::vector<Entry> out;
    for (const auto& p : procs)
      if (p.alive) out.push_back({p.pid, p.path});
    return out;
  }
  errs::Result<std::string> ProcessOwner(const sync::Context&, std::int32_t pid) override {
    std::lock_guard lock(mu);
    // Works only for a PID that has a row, which holds for each PID taken from a listing.
    return find(pid)->owner;
  }
  errs::Status LookupProcess(const sync::Context&, std::int32_t pid) override {
    std::lock_guard lock(mu);
    proc* p = find(pid);
    // An unknown PID and a dead one give the same error. A reused PID is found, so only its path
    // tells that the tray is gone.
    if (!p || !p->alive) return std::unexpected(errs::New("process not found"));
    return {};
  }
  errs::Result<std::string> ProcessPath(const sync::Context&, std::int32_t pid) override {
    std::lock_guard lock(mu);
    // Counted under the same lock that reads the path, so a waiter released by the count knows
    // that the tray's row was still as it stood then.
    ++pathReads;
    cv.notify_all();
    return find(pid)->path;
  }
  errs::Result<std::unique_ptr<Handle>> OpenProcess(std::int32_t pid) override {
    auto t = std::make_unique<token>();
    t->pid = pid;
    return std::unique_ptr<Handle>(std::move(t));
  }
  errs::Result<std::unique_ptr<Handle>> OpenProcessToken(Handle& process) override {
    // Unset by default, which lets every token request succeed. A test sets it before the
    // supervisor runs.
    if (tokenFault) return std::unexpected(tokenFault);
    auto t = std::make_unique<token>();
    // The cast holds because OpenProcess above hands out nothing but token objects.
    t->pid = static_cast<token&>(process).pid;
    return std::unique_ptr<Handle>(std::move(t));
  }
  errs::Result<std::shared_ptr<Process>> StartAsUser(const Command& cmd, Handle& tok) override {
    std::lock_guard lock(mu);
    const std::int32_t pid = nextPID++;
    // The first start gets PID 1000, the next 1001, and tests rely on these numbers. The row has
    // the tray's path, so a later listing does not take the tray for an explorer.
    procs.push_back({pid, cmd.Path, "(tray)"});
    starts.push_back({cmd, static_cast<token&>(tok).pid});
    cv.notify_all();
    // shared_from_this needs the table to be owned by a shared_ptr, which is how the fixture
    // creates it.
    return std::shared_ptr<Process>(std::make_shared<child>(shared_from_this(), pid));
  }
  std::string Getenv(const std::string& name) override {
    if (name == "PATH") return "C:\\Windows\\system32";
    if (name == "TEMP") return "C:\\Windows\\Temp";
    return "";
  }
  errs::Status Stat(const std::string& path) override {
    // Only paths a test put into files exist, so by default the notification icon is missing.
    if (files.contains(path)) return {};
    return std::unexpected(errs::New("not found: " + path));
  }
  // Stat above has a single kind of error, so every error counts as a missing file.
  bool IsNotExist(const errs::Err&) override { return true; }

  // Guards the table, the lists of starts and kills, and the counters. files and tokenFault are
  // read without it, so tests change them only while no other thread runs the supervisor.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<proc> procs;
  std::vector<start> starts;
  std::vector<std::int32_t> killed;
  std::set<std::int32_t> ended;  // the started programs that ended
  std::set<std::string> files;
  errs::Err tokenFault;
  std::int32_t nextPID = 1000;
  int listings = 0, pathReads = 0;

 private:
  // The caller holds mu. The pointer goes into the vector and is void after the next push_back;
  // null means that no row has this PID.
  proc* find(std::int32_t pid) {
    for (auto& p : procs)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

// An empty deviceID plays the unpaired state, reported as an error like a query without rows. Any
// other value must parse as a device ID, since the result is dereferenced unchecked. There is no
// lock, so tests change the fields only between calls.
class fakeStore final : public GUIRunner::DB {
 public:
  errs::Result<db::PairedDevice> Device() override {
    if (deviceID.empty()) return std::unexpected(errs::New("sql: no rows in result set"));
    return db::PairedDevice{*common::id::ParseDeviceID(deviceID), {}};
  }
  errs::Result<std::string> ShortCode() override {
    if (shortCodeFails) return std::unexpected(errs::New("database is locked"));
    return shortCode;
  }
  std::string deviceID, shortCode;
  bool shortCodeFails = false;
};

// Takes both output roles and keeps what it was given in order of arrival, so back() is the latest
// rendering. It accepts everything, so no failure comes from this side.
class recorder final : public GUIRunner::Updater, public GUIRunner::Notifier {
 public:
  errs::Status UpdateMenu(const std::string& data) override {
    std::lock_guard lock(mu);
    menus.push_back(data);
    return {};
  }
  errs::Status SendToastNotification(const Notification& n) override {
    std::lock_guard lock(mu);
    toasts.push_back(n);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> menus;
  std::vector<Notification> toasts;
};

// Used as the configured program and, on the simulated machine, as the path that is mapped to the
// tray script.
constexpr const char* kTray = "C:\\Program Files\\kelvo\\agent\\KelvoAgentGUI.exe";
constexpr const char* kExplorer = "C:\\Windows\\explorer.exe";

class GUIRunnerTest : public ::testing::Test {
 protected:
  // UpdateInterval and InterruptTimeout keep the defaults of GUIConfig. Tests advance the clock by
  // these fields and not by fixed numbers, so other defaults do not break them.
  void SetUp() override {
    cfg_->CloudAddress = "cloud.example:443";
    cfg_->ExecutablePath = kTray;
    cfg_->ConfigDir = "C:\\ProgramData\\kelvo\\agent";
    cfg_->LogFile = "C:\\ProgramData\\kelvo\\agent\\logs\\agent-gui.log";
    cfg_->Version = "1.34.3";
    out_ = std::make_shared<common::slog::StringWriter>();
  }
  // Each call builds a new supervisor with no connection events of its own, but store, recorder,
  // bus, clock and log are shared. Records from earlier supervisors in the same test therefore
  // stay visible.
  std::shared_ptr<GUIRunner> runner() {
    auto logger = common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}));
    return *GUIRunner::New(cfg_, {store_, rec_, rec_}, bus_, procs_, clock_, logger);
  }
  // Selects by the exact message, oldest first. Every log line must be valid JSON, since a line
  // that does not parse throws and fails the test.
  std::vector<json> records(const std::string& msg) {
    std::vector<json> out;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
  // Stops the runner and, once its loop has left (its wait for the trays
  // has begun), ends the trays as the shutdown request would.
  void stopAndEnd(GUIRunner& r, std::vector<std::int32_t> pids) {
    sync::WaitGroup stopping;
    // Stop blocks until the trays have ended, so it needs a thread of its own while this one ends
    // them.
    stopping.Go([&] { r.Stop(); });
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    // Ending them earlier could let a pass still under way find them dead and start new ones.
    for (auto pid : pids) procs_->End(pid);
    stopping.Wait();
    // The clock is not advanced here, so Stop can only have returned because the trays ended. The
    // absent record confirms that the timeout played no part.
    EXPECT_TRUE(records("GUI processes took to long to exit; killing now").empty());
  }
  // The endpoint ID decides how the supervisor takes the event: "cloud" for the cloud, the paired
  // device's ID for the device, and an ID such as a_000000000001 for a local client.
  static std::shared_ptr<api::ConnStateChangeEvent> event(std::string id, std::string_view state,
                                                         std::vector<std::string> addresses = {}) {
    auto ev = std::make_shared<api::ConnStateChangeEvent>();
    ev->RemoteEndpointID = std::move(id);
    ev->State = std::string(state);
    ev->RemoteEndpointAddresses = std::move(addresses);
    return ev;
  }

  std::shared_ptr<config::GUIConfig> cfg_ = std::make_shared<config::GUIConfig>();
  std::shared_ptr<fakeStore> store_ = std::make_shared<fakeStore>();
  std::shared_ptr<recorder> rec_ = std::make_shared<recorder>();
  std::shared_ptr<common::event::Bus> bus_ = common::event::NewBus();
  std::shared_ptr<fakeProcesses> procs_ = std::make_shared<fakeProcesses>();
  common::util::ManualClock clock_;
  std::shared_ptr<common::slog::StringWriter> out_;
};

// The template, the tooltip and the items for each pairing state; values
// from outside stay text whatever they hold.
TEST_F(GUIRunnerTest, MenuDocumentFollowsPairingState) {
  struct item {
    std::string label;
    bool disabled, separator;
  };
  struct tc {
    std::string name, deviceID, shortCode;
    std::string icon, tooltip;
    std::vector<std::string> labels;
  };
  // Pasted into the template unescaped, this would close the label's string and object and open a
  // second item, and its final backslash would escape the quote that follows. Escaped properly, it
  // comes back from the parser unchanged.
  const std::string hostile = R"(A"},{"label":"evil\)";
  std::vector<tc> cases = {
      {"nothing known", "", "", "default", "Kelvo Agent starting ...", {"Kelvo Agent starting ..."}},
      {"unpaired", "", "ABC123", "unpaired", "Kelvo Agent Pairing Code: ABC123",
       {"Kelvo Agent 1.34.3", "", "Copy pairing code ABC123", "About Kelvo"}},
      {"hostile short code", "", hostile, "unpaired", "Kelvo Agent Pairing Code: " + hostile,
       {"Kelvo Agent 1.34.3", "", "Copy pairing code " + hostile, "About Kelvo"}},
      {"paired", "d_abcdef123456", "ABC123", "paired", "Kelvo Agent: Connecting ...",
       {"Not connected to cloud, Not connected to device", "", "Kelvo Agent 1.34.3", "About Kelvo"}},
  };
  for (const auto& c : cases) {
    store_->deviceID = c.deviceID;
    store_->shortCode = c.shortCode;
    auto r = runner();
    auto doc = r->parseIntoMenuData(r->menuBytes());
    ASSERT_TRUE(doc) << c.name;
    // Parsing is a check in itself: a value that broke the document's syntax would throw here.
    json j = json::parse(*doc);
    EXPECT_EQ(j["icon"], c.icon) << c.name;
    EXPECT_EQ(j["tooltip"], c.tooltip) << c.name;
    std::vector<std::string> labels;
    // An item without a label reads as empty, which is why the unpaired lists expect "" in second
    // place, where the separator stands.
    for (const auto& it : j["items"]) labels.push_back(it.value("label", ""));
    EXPECT_EQ(labels, c.labels) << c.name;
    if (c.icon == "unpaired") {
      EXPECT_TRUE(j["items"][0]["disabled"]) << c.name;
      EXPECT_TRUE(j["items"][1]["separator"]) << c.name;
      EXPECT_EQ(j["items"][2]["action"]["type"], "copy-text");
      // The copied text is the bare code, not the label: the item reads "Copy pairing code ABC123"
      // but copies "ABC123".
      EXPECT_EQ(j["items"][2]["action"]["action"]["text"], c.shortCode) << c.name;
      EXPECT_EQ(j["items"][3]["action"]["action"]["url"], std::string(menu::WebsiteAddress()));
    }
  }
  // The short code never reaches the log.
  EXPECT_THAT(out_->String(), ::testing::Not(HasSubstr("ABC123")));
  // Records pile up over the cases, so the last one belongs to the paired case. The code is masked
  // there too, although the paired menu does not show it.
  EXPECT_EQ(records("Updating menu").back()["short_code"], "******");

  // A store that cannot give the short code while paired: the paired menu.
  store_->deviceID = "d_abcdef123456";
  store_->shortCodeFails = true;
  auto r = runner();
  // Compares addresses, not contents: menuBytes returns a reference to the shared template and
  // makes no copy.
  EXPECT_EQ(&r->menuBytes(), &menu::PairedMenu());
  ASSERT_TRUE(r->parseIntoMenuData(r->menuBytes()));
  // The failed read is logged once and does not stop the rendering, as the check before this one
  // shows.
  EXPECT_EQ(records("Failed to get short code for menu data").size(), 1u);
}

TEST_F(GUIRunnerTest, StatusLineComesFromTheLastCloudAndDeviceEvents) {
  using api::ConnStateConnected, api::ConnStateConnecting, api::ConnStateDisconnected,
      api::ConnStateWaitingToReconnect;
  // A null device means that no device event arrives at all, which must read differently from a
  // device that reported itself disconnected.
  struct tc {
    std::shared_ptr<api::ConnStateChangeEvent> cloud, device;
    std::string tooltip, status;
  };
  const std::string dev = "d_abcdef123456";
  // Only cloud and device both connected give "Active". Of several device addresses the first is
  // named and the rest counted: a:1, b:2 and c:3 become "a:1 (and 2 other)". The connecting cloud
  // event carries no address, and the line names the configured one. A state the supervisor does
  // not know reads as not connected.
  std::vector<tc> cases = {
      {event("cloud", ConnStateConnected), event(dev, ConnStateConnected, {"10.0.0.2:443"}), "Kelvo Agent: Active",
       "Cloud and device connected"},
      {event("cloud", ConnStateConnecting), nullptr, "Kelvo Agent: Connecting ...",
       "Connecting to cloud.example:443, Not connected to device"},
      {event("cloud", ConnStateWaitingToReconnect, {"1.2.3.4:443"}),
       event(dev, ConnStateWaitingToReconnect, {"a:1", "b:2", "c:3"}), "Kelvo Agent: Connecting ...",
       "Waiting to reconnect to 1.2.3.4:443, waiting to reconnect to device at a:1 (and 2 other) ..."},
      {event("cloud", ConnStateConnected), event(dev, ConnStateWaitingToReconnect, {"a:1"}),
       "Kelvo Agent: Connecting ...", "Cloud connected, waiting to reconnect to device at a:1 ..."},
      {event("cloud", ConnStateDisconnected), event(dev, ConnStateConnecting, {"a:1"}), "Kelvo Agent: Connecting ...",
       "Cloud disconnected, connecting to device at a:1 ..."},
      {event("cloud", "unknown"), event(dev, ConnStateDisconnected), "Kelvo Agent: Connecting ...",
       "Not connected to cloud, device disconnected"},
  };
  store_->deviceID = dev;
  for (const auto& c : cases) {
    // A new supervisor per case, because the last cloud and device events are remembered and would
    // leak into a case that sends no device event.
    auto r = runner();
    ASSERT_TRUE(r->handleConnStateChangeEvent(c.cloud));
    if (c.device) {
      ASSERT_TRUE(r->handleConnStateChangeEvent(c.device));
    }
    // The handlers render before they return, so the last menu already reflects both events and
    // nothing has to be waited for.
    json j = json::parse(rec_->menus.back());
    EXPECT_EQ(j["tooltip"], c.tooltip) << c.status;
    EXPECT_EQ(j["items"][0]["label"], c.status);
  }
  // A local client's connection renders again; an event that is no
  // connection event is refused.
  size_t before = rec_->menus.size();
  auto r = runner();
  ASSERT_TRUE(r->handleConnStateChangeEvent(event("a_000000000001", ConnStateConnected)));
  ASSERT_TRUE(r->handleConnStateChangeEvent(event("a_000000000001", ConnStateDisconnected)));
  // Two events, one rendering: the local client's connecting renders the menu, its disconnecting
  // does not.
  EXPECT_EQ(rec_->menus.size(), before + 1);
  // A valid event of another type, so it is the type check that must refuse it.
  auto bad = r->handleConnStateChangeEvent(std::make_shared<model::BoxDeviceIDChangedEvent>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(errs::Nearest(bad.error())->Message(), "invalid device client state change event data");
}

TEST_F(GUIRunnerTest, PairingNotificationOnlyWhileUnpaired) {
  store_->shortCode = "ABC123";
  auto r = runner();
  // A local client connecting is what triggers the notification, since a tray has to be there to
  // show it.
  ASSERT_TRUE(r->handleConnStateChangeEvent(event("a_000000000001", api::ConnStateConnected)));
  ASSERT_EQ(rec_->toasts.size(), 1u);
  const Notification& n = rec_->toasts[0];
  EXPECT_EQ(n.AppID, "Kelvo Agent");
  EXPECT_EQ(n.Title, "");
  EXPECT_EQ(n.Message, "Your Kelvo Agent needs to be paired to a Kelvo Box. Your pairing code is ABC123.");
  // The icon file does not exist yet, so the path is left empty and the notification is still
  // sent. The missing file shows up only as a log record.
  EXPECT_EQ(n.IconFilePath, "");
  ASSERT_EQ(n.Actions.size(), 1u);
  EXPECT_EQ(n.Actions[0].Type, "protocol");
  EXPECT_EQ(n.Actions[0].Label, "Getting Started");
  EXPECT_EQ(n.Actions[0].Arguments, std::string(menu::DocumentationAddress()) + "/getting-started/?code=ABC123");
  EXPECT_EQ(records("UnToast icon file doesn't exist").size(), 1u);

  // The icon is looked for in ConfigDir. toastNotification only builds the notification, so the
  // count of sent ones stays at one.
  procs_->files.insert("C:\\ProgramData\\kelvo\\agent\\toast_icon.png");
  EXPECT_EQ(r->toastNotification()->IconFilePath, "C:\\ProgramData\\kelvo\\agent\\toast_icon.png");

  store_->deviceID = "d_abcdef123456";
  EXPECT_FALSE(r->toastNotification());
  // The paired device changing renders the menu and sends no notification.
  ASSERT_TRUE(r->handleDeviceIDChangedEvent(std::make_shared<model::BoxDeviceIDChangedEvent>()));
  EXPECT_EQ(rec_->toasts.size(), 1u);
  EXPECT_EQ(json::parse(rec_->menus.back())["icon"], "paired");
}

// Console users are owners of "explorer.exe" (exactly that name); each gets
// one tray program under the token of their first explorer, with exactly
// the tray's arguments and environment.
TEST_F(GUIRunnerTest, OneTrayPerConsoleUser) {
  // alice has two explorers but gets one tray, with the token of PID 10. bob counts although his
  // explorer lies in another directory, since only the file name matters. carol's differs by a
  // capital E and dave runs no explorer, so two starts are expected.
  procs_->Add(10, kExplorer, "HOST\\alice");
  procs_->Add(11, kExplorer, "HOST\\alice");
  procs_->Add(12, "C:\\Other\\explorer.exe", "HOST\\bob");
  procs_->Add(13, "C:\\Windows\\Explorer.exe", "HOST\\carol");
  procs_->Add(14, "C:\\Windows\\notepad.exe", "HOST\\dave");
  auto r = runner();
  sync::WaitGroup wg;
  // Run returns only after Stop, so it gets its own thread, and wg.Wait later makes sure it has
  // left before the test ends.
  wg.Go([&] { (void)r->Run(sync::Context::Background()); });
  ASSERT_TRUE(procs_->WaitStarts(2));
  // The first pass listed the processes once for the users and once per
  // start; each later pass once.
  ASSERT_TRUE(procs_->WaitListings(3));
  // The first pass makes 1 + 2 = 3 listings, so the fourth and fifth belong to one later pass
  // each. Waiting for each before advancing again keeps two ticks from falling into one pass.
  clock_.Advance(cfg_->UpdateInterval);
  ASSERT_TRUE(procs_->WaitListings(4));
  clock_.Advance(cfg_->UpdateInterval);
  ASSERT_TRUE(procs_->WaitListings(5));
  stopAndEnd(*r, {1000, 1001});
  wg.Wait();

  auto starts = procs_->Starts();
  ASSERT_EQ(starts.size(), 2u);
  std::vector<std::int32_t> tokens{starts[0].tokenOf, starts[1].tokenOf};
  // The order in which users are served is not part of the contract, so the tokens are sorted
  // before they are compared.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_THAT(tokens, ElementsAre(10, 12));
  EXPECT_EQ(starts[0].cmd.Path, kTray);
  EXPECT_THAT(starts[0].cmd.Args, ElementsAre("run", "--log-file=C:\\ProgramData\\kelvo\\agent\\logs\\agent-gui.log",
                                              "--log-level=info"));
  EXPECT_THAT(starts[0].cmd.Env, ElementsAre("PATH=C:\\Windows\\system32", "TEMP=C:\\Windows\\Temp"));
}

TEST_F(GUIRunnerTest, ADeadTrayIsStartedAgainAtTheNextPass) {
  procs_->Add(10, kExplorer, "HOST\\alice");
  auto r = runner();
  sync::WaitGroup wg;
  wg.Go([&] { (void)r->Run(sync::Context::Background()); });
  ASSERT_TRUE(procs_->WaitStarts(1));
  // The tray must not end before its path was read, or the pass would have no proper record to
  // find dead later.
  ASSERT_TRUE(procs_->WaitPathReads(1));
  procs_->End(1000);
  clock_.Advance(cfg_->UpdateInterval);
  ASSERT_TRUE(procs_->WaitStarts(2));
  stopAndEnd(*r, {1001});
  wg.Wait();
  auto dead = records("Found existing GUI process dead for console user");
  ASSERT_GE(dead.size(), 1u);
  EXPECT_EQ(dead[0]["pid"], 1000);
  EXPECT_EQ(dead[0]["uid"], "HOST\\alice");
  // A dead tray is replaced without a kill, and the second one ended by itself during Stop.
  EXPECT_TRUE(procs_->killed.empty());
}

TEST_F(GUIRunnerTest, ATokenFailureEndsThePass) {
  procs_->Add(10, kExplorer, "HOST\\alice");
  procs_->tokenFault = errs::New("Access is denied.");
  auto r = runner();
  sync::WaitGroup wg;
  wg.Go([&] { (void)r->Run(sync::Context::Background()); });
  // No tray was started, so Stop has none to wait for and the clock need not move.
  r->Stop();
  wg.Wait();
  auto errs = records("Error running GUI for console users");
  ASSERT_EQ(errs.size(), 1u);
  // Each layer puts its own step in front, so the text reads from the outermost call to the cause
  // set in tokenFault.
  EXPECT_EQ(errs[0]["error"],
            "running gui command as user: getting explorer process token: opening process token: Access is denied.");
  EXPECT_TRUE(procs_->Starts().empty());
}

// Trays that ignore the shutdown are killed after InterruptTimeout; a
// record whose PID now runs another program is left alone.
TEST_F(GUIRunnerTest, StopKillsTraysThatDoNotEnd) {
  procs_->Add(10, kExplorer, "HOST\\alice");
  procs_->Add(11, kExplorer, "HOST\\bob");
  auto r = runner();
  sync::WaitGroup wg;
  wg.Go([&] { (void)r->Run(sync::Context::Background()); });
  ASSERT_TRUE(procs_->WaitStarts(2));
  ASSERT_TRUE(procs_->WaitPathReads(2));
  // bob's tray died and its PID went to another program.
  const std::int32_t reused = procs_->Starts()[1].tokenOf == 11 ? 1001 : 1000;
  // Which tray is bob's depends on the order of the starts. If the second start used token 11, his
  // is PID 1001, otherwise 1000. End releases the wait on his tray, and Reuse then makes the PID
  // alive again under another path.
  procs_->End(reused);
  procs_->Reuse(reused, "C:\\Windows\\notepad.exe");

  sync::WaitGroup stopping;
  stopping.Go([&] { r->Stop(); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_TRUE(records("GUI processes took to long to exit; killing now").empty());
  // Only alice's tray still runs, so Stop stays blocked until this advance brings the timeout.
  clock_.Advance(cfg_->InterruptTimeout);
  stopping.Wait();
  wg.Wait();
  EXPECT_EQ(records("GUI processes took to long to exit; killing now").size(), 1u);
  // Just the other PID is killed. Killing the reused one would end a program that has nothing to
  // do with the supervisor.
  EXPECT_THAT(procs_->killed, ElementsAre(reused == 1000 ? 1001 : 1000));
}

// A second Stop returns at once: the first has ended the loop and waited
// for the trays, and nothing is waited for or killed again, even with a
// tray still running (its PID went to another program before it ended, so
// it was not killed).
TEST_F(GUIRunnerTest, ASecondStopReturnsAtOnce) {
  procs_->Add(10, kExplorer, "HOST\\alice");
  auto r = runner();
  sync::WaitGroup wg;
  wg.Go([&] { (void)r->Run(sync::Context::Background()); });
  ASSERT_TRUE(procs_->WaitStarts(1));
  ASSERT_TRUE(procs_->WaitPathReads(1));
  // Reuse without End: the wait on the child never finishes, so the first Stop runs into its
  // timeout, but the changed path keeps the PID from being killed.
  procs_->Reuse(1000, "C:\\Windows\\notepad.exe");
  sync::WaitGroup stopping;
  stopping.Go([&] { r->Stop(); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(cfg_->InterruptTimeout);
  stopping.Wait();
  wg.Wait();
  ASSERT_EQ(records("GUI processes took to long to exit; killing now").size(), 1u);

  // The clock stands still: only a Stop that waits for nothing returns.
  auto second = std::make_shared<sync::Event>();
  // Supervisor and event are captured by value, so both stay alive for this thread however the
  // test ends.
  sync::Go([r, second] {
    r->Stop();
    second->Fire();
  });
  // Real seconds, because the manual clock cannot show that a call is stuck.
  const bool returned = second->WaitFor(std::chrono::seconds(20));
  if (!returned) clock_.Advance(cfg_->InterruptTimeout);  // lets a waiting one end
  second->Wait();
  EXPECT_TRUE(returned) << "the second Stop waited";
  EXPECT_EQ(records("Shutting down GUI runner").size(), 1u);
  EXPECT_EQ(records("GUI processes took to long to exit; killing now").size(), 1u);
  EXPECT_TRUE(procs_->killed.empty());
  // Releases the wait that is still blocked on the child, so that no thread is left behind holding
  // the process table.
  procs_->End(1000);
}

// The simulated machine's processes, with a note of each path read: the
// supervisor reads a started tray's path to make its record.
class pathReadsOf final : public GUIPlatform {
 public:
  // Wraps a platform and hands each call on unchanged, handles included, so the inner platform
  // gets back the objects it made itself.
  explicit pathReadsOf(std::shared_ptr<GUIPlatform> p) : p_(std::move(p)) {}
  // Waits until the path of pid was read.
  bool WaitPathRead(std::int32_t pid) {
    // Waits for a certain PID and not for a count, since real PIDs are not known in advance and a
    // later pass may read the same path again.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return read_.contains(pid); });
  }

  errs::Result<std::vector<Entry>> Processes(const sync::Context& ctx) override { return p_->Processes(ctx); }
  errs::Result<std::string> ProcessOwner(const sync::Context& ctx, std::int32_t pid) override {
    return p_->ProcessOwner(ctx, pid);
  }
  errs::Status LookupProcess(const sync::Context& ctx, std::int32_t pid) override {
    return p_->LookupProcess(ctx, pid);
  }
  errs::Result<std::string> ProcessPath(const sync::Context& ctx, std::int32_t pid) override {
    auto path = p_->ProcessPath(ctx, pid);
    std::lock_guard lock(mu_);
    // Noted after the inner call has returned, whether it succeeded or not, so a released waiter
    // knows that the read is over.
    read_.insert(pid);
    cv_.notify_all();
    return path;
  }
  errs::Result<std::unique_ptr<Handle>> OpenProcess(std::int32_t pid) override { return p_->OpenProcess(pid); }
  errs::Result<std::unique_ptr<Handle>> OpenProcessToken(Handle& process) override {
    return p_->OpenProcessToken(process);
  }
  errs::Result<std::shared_ptr<Process>> StartAsUser(const Command& cmd, Handle& token) override {
    return p_->StartAsUser(cmd, token);
  }
  std::string Getenv(const std::string& name) override { return p_->Getenv(name); }
  errs::Status Stat(const std::string& path) override { return p_->Stat(path); }
  bool IsNotExist(const errs::Err& err) override { return p_->IsNotExist(err); }

 private:
  std::shared_ptr<GUIPlatform> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::int32_t> read_;
};

// The simulated machine's processes: a user logged on at the console gets a
// real tray process under their own account, on their desktop, with only
// PATH and TEMP and the tray's arguments; killed, it is started again at the next pass.
class GUIRunnerMachineTest : public GUIRunnerTest {
 protected:
  void SetUp() override {
    GUIRunnerTest::SetUp();
    // Process ID and test name keep test runs on the same host from sharing a directory.
    root_ = std::filesystem::temp_directory_path() /
            ("gui-runner-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(kelvo::platform::winsim::InitMachine(root_.string()));
    // The tray runs as nobody, who must reach the program.
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    machine_ = std::make_shared<const kelvo::platform::winsim::Machine>(root_.string());
    // The Windows path is mapped to a file below root_, where the script written further down
    // stands in for the tray program.
    const std::string tray = *machine_->MapPath(kTray);
    std::filesystem::create_directories(std::filesystem::path(tray).parent_path());
    // The tray waits on a pipe that nobody writes, without a child of its
    // own that would outlive it when it is killed.
    const std::string fifo = (root_ / "tray.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // The mode given to mkfifo is cut down by the umask, so it is set again, or nobody might not
    // be able to open the pipe.
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
    // Opening the pipe for reading and writing does not block, and since the shell then holds a
    // writing end itself, read never meets end of file. read is built into the shell, so the
    // script stays a single process.
    std::ofstream(tray) << "#!/bin/sh\nexec 3<>\"" << fifo << "\"\nread line <&3\n";
    std::filesystem::permissions(tray, std::filesystem::perms(0755));
    // Another machine on the same host, with a console user of its own.
    otherRoot_ = root_.string() + "-other";
    std::filesystem::remove_all(otherRoot_);
    ASSERT_TRUE(kelvo::platform::winsim::InitMachine(otherRoot_.string()));
    other_ = std::make_shared<const kelvo::platform::winsim::Machine>(otherRoot_.string());
  }
  void TearDown() override {
    if (other_) (void)kelvo::platform::winsim::ConsoleLogout(*other_, "12345");
    std::filesystem::remove_all(otherRoot_);
    (void)kelvo::platform::winsim::ConsoleLogout(*machine_, "nobody");
    for (auto pid : trays_) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(root_);
  }
  // Returns the whole file including its NUL bytes, which separate the entries of environ and
  // cmdline. A file that cannot be opened gives an empty string.
  std::string procFile(std::int32_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // kill -9 of a tray, returning once it has ended (a signal is taken by
  // its process some time after kill returns).
  void killTray(std::int32_t pid) {
    // Opened before the signal is sent, so the descriptor stands for this very process even if its
    // PID is reused. It becomes readable when the process ends, which is what poll waits for.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    struct pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1);
    ::close(fd);
  }
  // The one tray program running as a child of this process, waited for.
  std::int32_t waitTray(std::int32_t other) {
    // Looks at the log up to 1000 times, 10 ms apart, so it gives up after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      auto dead = records("GUI started");
      for (const auto& r : dead) {
        std::int32_t pid = r["pid"];
        // Records are searched from the oldest, so leaving out the first tray's PID finds its
        // successor. With 0 nothing is left out.
        if (pid != other) {
          // Remembered so that the cleanup can kill the tray even if an assertion ends the test
          // early.
          trays_.push_back(pid);
          return pid;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero means that no such tray appeared, so callers check for it before using the PID.
    return 0;
  }

  std::filesystem::path root_, otherRoot_;
  std::shared_ptr<const kelvo::platform::winsim::Machine> machine_, other_;
  std::vector<std::int32_t> trays_;
};

TEST_F(GUIRunnerMachineTest, ATrayRunsAsTheConsoleUser) {
  // The same user logs on twice, so there are two explorers for one account, and still only one
  // tray may start.
  ASSERT_TRUE(kelvo::platform::winsim::ConsoleLogin(*machine_, "nobody"));
  ASSERT_TRUE(kelvo::platform::winsim::ConsoleLogin(*machine_, "nobody"));
  ASSERT_TRUE(kelvo::platform::winsim::ConsoleLogin(*other_, "12345"));
  auto logger = common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}));
  auto platform = std::make_shared<pathReadsOf>(NewGUIPlatformOn(machine_));
  auto r = *GUIRunner::New(cfg_, {store_, rec_, rec_}, bus_, platform, clock_, logger);
  sync::WaitGroup wg;
  wg.Go([&] { (void)r->Run(sync::Context::Background()); });
  // However the test ends, the trays end and so does the supervisor.
  sync::Defer end([&] {
    // Killed first, so that Stop finds these trays ended or ending and need not wait out its
    // timeout for them.
    for (auto t : trays_) ::kill(t, SIGKILL);
    // Trays the test did not see are killed once the stop's wait is over.
    sync::Event stopped;
    sync::Go([&] {
      // Stop runs beside the loop below, which advances the clock by one InterruptTimeout every 10
      // ms until Stop returns. A single advance could come before Stop has begun to wait.
      r->Stop();
      stopped.Fire();
    });
    while (!stopped.WaitFor(std::chrono::milliseconds(10))) clock_.Advance(cfg_->InterruptTimeout);
    wg.Wait();
  });
  std::int32_t pid = waitTray(0);
  ASSERT_NE(pid, 0);
  // The supervisor has its record of the tray.
  ASSERT_TRUE(platform->WaitPathRead(pid));

  // On the user's desktop: the service's own shows nothing.
  EXPECT_TRUE(kelvo::platform::winsim::IsInteractiveDesktop(kelvo::platform::winsim::ProcessDesktop(*machine_, pid)));
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string status = procFile(pid, "status");
  // The four numbers are the real, effective, saved and file system user IDs. All must be
  // nobody's, or the tray could get back the account of the service.
  EXPECT_THAT(status, HasSubstr(fmt::format("\nUid:\t{0}\t{0}\t{0}\t{0}\n", nobody->pw_uid)));
  std::string env = procFile(pid, "environ");
  const char* path = std::getenv("PATH");
  // Compared as a whole, so any further variable inherited from the service would fail the test.
  // Each entry ends with a NUL byte.
  EXPECT_EQ(env, fmt::format("PATH={}", path ? path : "") + std::string(1, '\0') + "TEMP=" + std::string(1, '\0'));
  std::string cmdline = procFile(pid, "cmdline");
  // Looked for as a part, because the kernel puts the interpreter and the script's path in front
  // of the arguments when it runs a script.
  EXPECT_THAT(cmdline, HasSubstr(std::string("run") + '\0' +
                                 "--log-file=C:\\ProgramData\\kelvo\\agent\\logs\\agent-gui.log" + '\0' +
                                 "--log-level=info" + '\0'));
  // Standard output and error (the tray reads its pipe through standard
  // input).
  for (const char* fd : {"1", "2"}) {
    char target[256] = {};
    // readlink adds no terminator. The zeroed buffer and the one byte held back supply it.
    ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/" + fd).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }

  // kill -9: the next pass finds it dead and starts another.
  killTray(pid);
  clock_.Advance(cfg_->UpdateInterval);
  std::int32_t second = waitTray(pid);
  ASSERT_NE(second, 0);
  EXPECT_EQ(records("Found existing GUI process dead for console user").size(), 1u);
  // Two explorers, one tray; the other machine's console user is not this
  // machine's.
  auto started = records("GUI started");
  // The first tray and its replacement make two. A tray for the second explorer or for the other
  // machine's user would raise the count.
  EXPECT_EQ(started.size(), 2u);
  for (const auto& rec : started) EXPECT_THAT(rec["uid"].get<std::string>(), ::testing::EndsWith("\\nobody"));
}

}  // namespace
}  // namespace kelvo::agent::server
