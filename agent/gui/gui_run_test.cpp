// The tray program's object against a real pipe server: what the service
// sends reaches the tray, and every way it ends.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/gui/gui.h"
#include "agent/gui/menu/desktop.h"
#include "agentpb/gui/v1/agent_gui.pb.h"
#include "common/api/pipe.h"
#include "common/api/server.h"
#include "common/api/testing/fakes.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"
#include "common/util/random.h"

namespace kelvo::agent::gui {
namespace {

namespace fs = std::filesystem;
namespace api = common::api;
namespace guipb = agentpb::gui::v1;
using json = nlohmann::json;

constexpr const char* kAgentID = "a_000000000001";

// Holds every record with the one message until opened, so that the
// request handler logging it stays in the middle of its work.
struct Gate {
  std::string message;
  sync::Event reached, open;
};
class GateHandler final : public common::slog::Handler {
 public:
  GateHandler(common::slog::HandlerPtr next, std::shared_ptr<Gate> gate)
      : next_(std::move(next)), gate_(std::move(gate)) {}
  bool Enabled(const sync::Context& ctx, common::slog::Level level) const override {
    return next_->Enabled(ctx, level);
  }
  errs::Status Handle(const sync::Context& ctx, common::slog::Record r) const override {
    if (r.message == gate_->message) {
      gate_->reached.Fire();
      (void)gate_->open.WaitFor(std::chrono::seconds(20));
    }
    return next_->Handle(ctx, std::move(r));
  }
  common::slog::HandlerPtr WithAttrs(std::vector<common::slog::Attr> attrs) const override {
    return std::make_shared<GateHandler>(next_->WithAttrs(std::move(attrs)), gate_);
  }
  common::slog::HandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<GateHandler>(next_->WithGroup(name), gate_);
  }

 private:
  common::slog::HandlerPtr next_;
  std::shared_ptr<Gate> gate_;
};

class GUIRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int seq = 0;
    dir_ = fs::temp_directory_path() / ("kelvo-gui-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
    api::SetPipeMachineRoot(dir_.string());
    auto ca = api::testing::TestAuthority::New(dir_.string());
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto issued = ca_->Issue(kAgentID, "endpoint");
    ASSERT_TRUE(issued);
    api::Config sc;
    sc.ListenUnix = pipe_;
    sc.CertFile = issued->cert_file;
    sc.KeyFile = issued->key_file;
    sc.CADirectory = ca_->CADir();
    sc.AdmitLocalClientsByIdentity = true;
    sc.Validators = validators_;
    auto srv = api::NewServer(sc);
    ASSERT_TRUE(srv);
    server_ = std::move(*srv);
    out_ = std::make_shared<common::slog::StringWriter>();
    logger_ = common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}));
  }
  void TearDown() override {
    // The tray program ends whatever the test left it doing, as on an
    // interrupt.
    interrupt_();
    if (server_) server_->Stop();
    listening_.Wait();
    running_.Wait();
    api::SetPipeMachineRoot("");
    fs::remove_all(dir_);
  }
  void listen() {
    listening_.Go([this] { (void)server_->ListenAndServe(); });
    ASSERT_TRUE(server_->WaitListening(sync::Context::Background()));
  }
  // Runs the tray program's object on a thread; its result in result_.
  void run() {
    api::Config cc;
    cc.CADirectory = ca_->CADir();
    cc.Usage = common::util::RandomStringPrefix("cli_", api::CLIUsageLength);
    auto cl = api::NewUnauthenticatedClient(cc);
    ASSERT_TRUE(cl);
    std::shared_ptr<api::Client> client(std::move(*cl));
    GUI::Options o;
    o.menu = std::make_shared<menu::Menu>(menu::NewDesktopSystray((dir_ / "desktop").string(), clock_), clock_,
                                          logger_);
    o.client = client;
    o.serviceID = kAgentID;
    o.dialFn = [client, this] { return client->Dial(kAgentID, pipe_); };
    o.clock = &clock_;
    o.parentPID = [] { return std::int64_t{4242}; };
    o.signalCtx = signalCtx_;
    running_.Go([this, o = std::move(o)]() mutable {
      result_ = GUI(std::move(o), logger_).Run();
      ended_.Fire();
    });
  }
  // The first whole line of the desktop's notifications, empty while there
  // is none.
  std::string firstNotification() {
    std::ifstream in(dir_ / "desktop" / "notifications.jsonl");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.find('\n');
    return end == std::string::npos ? "" : text.substr(0, end);
  }
  size_t count(const std::string& msg) {
    size_t n = 0;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) n += json::parse(line)["msg"] == msg;
    return n;
  }

  fs::path dir_;
  std::string pipe_ = std::string(api::PipeAddressPrefix) + "kelvo-gui-test";
  std::unique_ptr<api::testing::TestAuthority> ca_;
  std::unique_ptr<api::Server> server_;
  common::util::ManualClock clock_;
  std::shared_ptr<common::slog::StringWriter> out_;
  common::slog::Logger logger_;
  std::shared_ptr<std::vector<api::ConnValidator>> validators_ = std::make_shared<std::vector<api::ConnValidator>>();
  std::pair<sync::Context, sync::CancelFunc> interruptPair_ = sync::WithCancel(sync::Context::Background());
  sync::Context signalCtx_ = interruptPair_.first;
  sync::CancelFunc interrupt_ = interruptPair_.second;
  sync::WaitGroup listening_, running_;
  sync::Event ended_;
  errs::Status result_;
};

TEST_F(GUIRunTest, NotificationsAndTwoShutdownRequests) {
  listen();
  run();
  ASSERT_TRUE(api::testing::Eventually([&] { return server_->ConnectedCLI(kAgentID); }));
  guipb::ToastNotificationRequest toast;
  toast.set_app_id("Kelvo Agent");
  toast.set_message("pair me");
  toast.set_icon_file_path((dir_ / "toast_icon.png").string());
  ASSERT_TRUE(server_->BroadcastCLI(kAgentID, toast));
  // The file exists before its first line is whole.
  ASSERT_TRUE(api::testing::Eventually([&] { return !firstNotification().empty(); }));
  json note = json::parse(firstNotification());
  EXPECT_EQ(note["message"], "pair me");
  EXPECT_EQ(note["icon"], "");
  EXPECT_EQ(count("Toast icon file doesn't exist"), 1u);

  // The second order finds the client stopping or stopped: one end, no
  // handler left waiting.
  ASSERT_TRUE(server_->BroadcastCLI(kAgentID, guipb::ShutdownRequest{}));
  (void)server_->BroadcastCLI(kAgentID, guipb::ShutdownRequest{});
  ASSERT_TRUE(ended_.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(result_);
  EXPECT_GE(count("Received shutdown request"), 1u);
  EXPECT_EQ(count("GUI told to quit, shutting down"), 1u);
  // Every record of the tray's own logger names the user it runs as.
  size_t tagged = 0;
  std::istringstream in(out_->String());
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line);
    if (r.value("tag", "") != "gui") continue;
    ++tagged;
    EXPECT_EQ(r.value("uid", "?"), std::to_string(::getuid())) << line;
  }
  EXPECT_GE(tagged, 3u) << out_->String();
}

// The service answers a tray's connection at once with the menu and the
// notification, while the new connection may still be under its checks:
// what it sends then must reach the tray.
TEST_F(GUIRunTest, WhatIsSentAsTheTrayConnectsReachesIt) {
  server_->Observe(api::ConnStateChangeEvent{}, [this](const common::event::EventPtr& e) -> errs::Status {
    auto ev = std::dynamic_pointer_cast<const api::ConnStateChangeEvent>(e);
    if (ev && ev->State == api::ConnStateConnected) {
      guipb::ToastNotificationRequest toast;
      toast.set_message("sent on connect");
      (void)server_->BroadcastCLI(kAgentID, toast);
    }
    return {};
  });
  // The check holds the connection until the notification has arrived.
  validators_->push_back([this](const sync::Context&, const api::ConnInfo&) -> errs::Status {
    (void)api::testing::Eventually([&] { return !firstNotification().empty(); });
    return {};
  });
  listen();
  run();
  ASSERT_TRUE(api::testing::Eventually([&] { return !firstNotification().empty(); }));
  EXPECT_EQ(json::parse(firstNotification())["message"], "sent on connect");
}

// A tray that is not ready 15 s after a menu arrived ends the program, with
// nothing built.
TEST_F(GUIRunTest, ATrayNotReadyInTimeEndsTheProgram) {
  fs::create_directories(dir_ / "desktop");
  std::ofstream(dir_ / "desktop" / "ready_delay") << "20\n";
  listen();
  run();
  ASSERT_TRUE(api::testing::Eventually([&] { return server_->ConnectedCLI(kAgentID); }));
  guipb::MenuUpdateRequest update;
  update.set_data(R"({"icon":"paired","items":[]})");
  ASSERT_TRUE(server_->BroadcastCLI(kAgentID, update));
  // The tray's readiness and the build's wait for it.
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  clock_.Advance(menu::readyTimeout + std::chrono::seconds(1));
  ASSERT_TRUE(ended_.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(result_);
  EXPECT_EQ(count("Timed out waiting for systray to become ready, shutting down"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "desktop" / "tray.json"));
}

TEST_F(GUIRunTest, ALostConnectionEndsTheProgramWithoutError) {
  listen();
  run();
  // Lost only once the tray's dial has returned too: a stop before that is
  // a failed dial.
  ASSERT_TRUE(api::testing::Eventually([&] { return count("Dialing done") == 1; }));
  server_->Stop();
  // The monitor looks every 2 s of the clock.
  for (int i = 0; i < 100 && !ended_.Fired(); ++i) {
    clock_.Advance(checkinInterval);
    ended_.WaitFor(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended_.Fired());
  EXPECT_TRUE(result_);
  EXPECT_EQ(count("GUI client disconnected, stopping"), 1u);
}

// Every request is handled on a thread of its own that nothing joins: one
// still going when the program has ended finishes without touching the
// ended tray program's object.
TEST_F(GUIRunTest, AHandlerOutlivingTheProgramFinishesSafely) {
  auto gate = std::make_shared<Gate>();
  gate->message = "Received toast notification request";
  logger_ = common::slog::NewWithLogger(std::make_shared<GateHandler>(
      common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}), gate));
  listen();
  run();
  ASSERT_TRUE(api::testing::Eventually([&] { return server_->ConnectedCLI(kAgentID); }));
  guipb::ToastNotificationRequest toast;
  toast.set_message("late");
  ASSERT_TRUE(server_->BroadcastCLI(kAgentID, toast));
  ASSERT_TRUE(gate->reached.WaitFor(std::chrono::seconds(20)));
  interrupt_();
  ASSERT_TRUE(ended_.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(result_);
  gate->open.Fire();
  ASSERT_TRUE(api::testing::Eventually([&] { return !firstNotification().empty(); }));
  EXPECT_EQ(json::parse(firstNotification())["message"], "late");
}

TEST_F(GUIRunTest, AFailedDialIsTheOnlyError) {
  run();  // nothing listens
  ASSERT_TRUE(ended_.WaitFor(std::chrono::seconds(20)));
  EXPECT_FALSE(result_);
}

}  // namespace
}  // namespace kelvo::agent::gui
