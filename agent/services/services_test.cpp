// The services inventory on a simulated machine.
#include "agent/services/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/services/scm_posix.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/slog/handler.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"
#include "platform/winsim/services.h"

namespace kelvo::agent::services {
namespace {

namespace winsim = ::kelvo::platform::winsim;
namespace slog = common::slog;
using nlohmann::json;
using ::testing::ElementsAre;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("services-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine(dir_.string()));
    m_ = std::make_shared<winsim::Machine>(dir_.string());
    // Only the services a test puts.
    winsim::ServiceManager scm(m_);
    auto initial = scm.List();
    ASSERT_TRUE(initial);
    for (const auto& s : *initial) ASSERT_TRUE(scm.Delete(s.name));
    log_ = std::make_shared<slog::StringWriter>();
    previous_ = slog::SetDefaultHandler(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}));
    platform_ = NewSimulatedPlatform(m_);
  }
  void TearDown() override {
    slog::SetDefaultHandler(previous_);
    std::filesystem::remove_all(dir_);
  }

  void put(winsim::ServiceRecord r) { ASSERT_TRUE(winsim::ServiceManager(m_).Put(r)); }
  void fault(const std::string& text) {
    ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(json::parse(text))));
  }
  std::vector<json> records(const std::string& msg) {
    std::vector<json> out;
    std::stringstream in(log_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<winsim::Machine> m_;
  std::shared_ptr<slog::StringWriter> log_;
  slog::HandlerPtr previous_;
  std::shared_ptr<Platform> platform_;
};

std::string text(const model::ServiceInfo& s) {
  return s.Name + "|" + s.State + "|" + s.Startup + "|" + s.Description + "|" + s.DisplayName + "|" + s.Error;
}

// The three tables, the per-user services left out, a missing description
// resource read as none, and the manager's order kept.
TEST_F(ServicesTest, ReadsEveryServiceThroughTheTables) {
  put({.name = "Zed", .displayName = "Zed Service", .startType = 2, .state = 4, .delayedStart = true,
       .description = "Runs late"});
  put({.name = "Alpha", .startType = 3, .state = 1, .delayedStart = true, .errorControl = 0,
       .descriptionMissing = true});
  put({.name = "UserSvc_1a2b", .startType = 3, .state = 4, .serviceType = 0x60});
  put({.name = "Kernelish", .startType = 1, .state = 9, .errorControl = 7});
  put({.name = "Off", .startType = 4, .state = 7, .errorControl = 3});
  put({.name = "Auto", .startType = 2, .state = 2, .errorControl = 2});
  auto all = QueryAllServices(sync::Context::Background(), *platform_, slog::With());
  ASSERT_TRUE(all) << all.error()->Text();
  std::vector<std::string> got;
  for (const auto& s : *all) got.push_back(text(s));
  EXPECT_THAT(got, ElementsAre("Zed|Running|AutomaticDelayedStart|Runs late|Zed Service|Service Error Normal",
                               "Alpha|Stopped|Manual|||Service Error Ignore",
                               "Kernelish|Unknown(9)|Unknown(1)|||Unknown(7)",
                               "Off|Paused|Disabled|||Service Error Critical",
                               "Auto|StartPending|Automatic|||Service Error Severe"));
  EXPECT_TRUE(records("Failed to query services").empty());
  EXPECT_TRUE(records("Failed to query service").empty());
}

// Single services that fail are left out and summed per error number, the
// smaller number first, the names sorted; the others are still read.
TEST_F(ServicesTest, FailuresAreSummedPerErrorNumber) {
  for (const char* n : {"First", "Locked2", "Locked1", "Gone", "Fine"}) put({.name = n, .startType = 3});
  fault(R"({"op": "QueryServiceConfig2", "object": "First", "error": 1060})");
  fault(R"({"op": "OpenService", "object": "Locked2", "error": 5})");
  fault(R"({"op": "QueryServiceConfig", "object": "Locked1", "error": 5})");
  fault(R"({"op": "OpenService", "object": "Gone", "error": 1060})");
  auto all = QueryAllServices(sync::Context::Background(), *platform_, slog::With());
  ASSERT_TRUE(all) << all.error()->Text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "Fine");
  auto lines = records("Failed to query services");
  ASSERT_EQ(lines.size(), 2u) << log_->String();
  EXPECT_EQ(lines[0]["errno"], 5);
  EXPECT_EQ(lines[0]["count"], 2);
  EXPECT_EQ(lines[0]["error"], "Access is denied.");
  EXPECT_EQ(lines[0]["services"], json::array({"Locked1", "Locked2"}));
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[1]["errno"], 1060);
  EXPECT_EQ(lines[1]["services"], json::array({"First", "Gone"}));
}

TEST_F(ServicesTest, WholeQueryFailures) {
  put({.name = "A"});
  put({.name = "B"});
  struct Case {
    std::string fault;
    bool cancel;
    std::string want;
    std::string service;  // the field "service" of the failure
  };
  const Case cases[] = {
      {R"({"op": "OpenSCManager", "error": 5})", false, "failed to connect to service manager: Access is denied."},
      {R"({"op": "EnumServicesStatusEx", "error": 1460})", false,
       "failed to list services: This operation returned because the timeout period expired."},
      {"", true, "context canceled while querying services: context canceled", "A"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_->Faults().Clear(""));
    if (!c.fault.empty()) fault(c.fault);
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    if (c.cancel) cancel();
    auto all = QueryAllServices(ctx, *platform_, slog::With());
    ASSERT_FALSE(all) << c.want;
    EXPECT_EQ(errs::Nearest(all.error())->Message(), c.want);
    auto fields = errs::Nearest(all.error())->Fields();
    EXPECT_EQ(fields.contains("service") ? fields.at("service").Text() : "", c.service) << c.want;
  }
}

// A send that blocks until released, recording what it sent.
struct blockingCloud {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int entered = 0;
  std::vector<cloudpb::agent::v1::ReconcileServicesRequest> sent;
  std::function<errs::Status(const google::protobuf::Message&)> send() {
    return [this](const google::protobuf::Message& m) -> errs::Status {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      sent.push_back(static_cast<const cloudpb::agent::v1::ReconcileServicesRequest&>(m));
      return {};
    };
  }
};

// The reconcile sends the services sorted by name; a second trigger while
// one runs returns at once and sends nothing; a change of the paired device
// starts one.
TEST_F(ServicesTest, ReconcileSendsSortedAndRunsOneAtATime) {
  put({.name = "b", .displayName = "Bee", .startType = 2, .state = 4, .delayedStart = true, .description = "x"});
  put({.name = "a", .startType = 3});
  put({.name = "c_user", .serviceType = 0x50});
  blockingCloud cloud;
  common::util::ManualClock clock;
  auto bus = common::event::NewBus();
  auto svc = NewService(nullptr, "a_1", nullptr, bus, {.platform = platform_, .clock = &clock, .send = cloud.send()});

  std::thread first([&] { EXPECT_TRUE(svc->MaybeReconcileServices(sync::Context::Background())); });
  {
    std::unique_lock lock(cloud.mu);
    cloud.cv.wait(lock, [&] { return cloud.entered == 1; });
  }
  EXPECT_TRUE(svc->MaybeReconcileServices(sync::Context::Background()));
  EXPECT_EQ(records("Service reconcile already running, skipping").size(), 1u);
  {
    std::lock_guard lock(cloud.mu);
    cloud.release = true;
    cloud.cv.notify_all();
  }
  first.join();
  ASSERT_EQ(cloud.sent.size(), 1u);
  const auto& req = cloud.sent[0];
  ASSERT_EQ(req.services_size(), 2);
  EXPECT_EQ(req.services(0).name(), "a");
  EXPECT_EQ(req.services(0).startup(), "Manual");
  EXPECT_EQ(req.services(1).name(), "b");
  EXPECT_EQ(req.services(1).status(), "Running");
  EXPECT_EQ(req.services(1).startup(), "AutomaticDelayedStart");
  EXPECT_EQ(req.services(1).description(), "x");
  EXPECT_EQ(req.services(1).display_name(), "Bee");

  bus->Notify(std::make_shared<model::BoxDeviceIDChangedEvent>());
  {
    std::unique_lock lock(cloud.mu);
    cloud.cv.wait(lock, [&] { return cloud.entered == 2; });
  }
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(bus->Shutdown(ctx));
  cancel();
  EXPECT_EQ(cloud.sent.size(), 2u);
  EXPECT_EQ(records("Agent pairing changed, triggering immediate service reconcile").size(), 1u);
}

}  // namespace
}  // namespace kelvo::agent::services
