// Hypervisor detection on a simulated machine.
#include "agent/util/hypervisor/hypervisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/util/hypervisor/hypervisor_posix.h"
#include "platform/winsim/cim.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/hyperv_role.h"
#include "platform/winsim/init.h"
#include "platform/winsim/services.h"

namespace kelvo::agent::util::hypervisor {
namespace {

namespace winsim = ::kelvo::platform::winsim;

// Counts the passes of the detection (its first query).
class Counting final : public Platform {
 public:
  explicit Counting(std::shared_ptr<Platform> p) : p_(std::move(p)) {}
  errs::Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql) override {
    // Of the queries Detect makes, only the first names this class, so one pass adds exactly one,
    // however far the pass gets.
    if (wql.find("Msvm_VirtualSystemManagementService") != std::string_view::npos) ++passes;
    return p_->Query(ns, wql);
  }
  errs::Status OpenSCManager() override { return p_->OpenSCManager(); }
  errs::Status OpenService(std::string_view name) override { return p_->OpenService(name); }
  // Atomic because the waiting thread increments it while the test's own thread reads the total.
  std::atomic<int> passes{0};

 private:
  std::shared_ptr<Platform> p_;
};

class HypervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("hypervisor-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine(dir_.string()));
    m_ = std::make_shared<winsim::Machine>(dir_.string());
    // The counter wraps the simulated platform, and the tests change the same machine through m_,
    // so a change is seen by the detector's next query.
    platform_ = std::make_shared<Counting>(NewSimulatedPlatform(m_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Adds one virtual machine row. The caption matters: Detect's guest query filters on it.
  void guest(const std::string& name) {
    winsim::cim::Repository repo(*m_, clock_);
    ASSERT_TRUE(repo.PutInstance(winsim::cim::kVirtualizationV2, "Msvm_ComputerSystem",
                                 {{"CreationClassName", "Msvm_ComputerSystem"}, {"Name", name},
                                  {"Caption", "Virtual Machine"}}));
  }
  // Makes a later call on the machine fail as the JSON entry describes: op and object select the
  // call, and error or timeout says how it fails.
  void fault(const std::string& text) { ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(text)))); }

  std::filesystem::path dir_;
  std::shared_ptr<winsim::Machine> m_;
  common::util::ManualClock clock_;
  std::shared_ptr<Counting> platform_;
};

// The cases share one machine and run in order, each building on the state left by those before
// it. The two guests added in the third case are therefore still counted after the host leaves the
// cluster, and moving a case changes what later ones should expect.
TEST_F(HypervisorTest, DetectReportsRoleGuestsAndCluster) {
  Detector d(platform_, &clock_);
  struct Case {
    std::string name;
    std::function<void()> setup;
    Detection want;
    std::string err;
  };
  std::vector<Case> cases{
      {"no role", [] {}, {}, ""},
      {"role", [&] { ASSERT_TRUE(winsim::InstallHyperVRole(*m_)); }, {true, "", 1, 0}, ""},
      {"guests", [&] { guest("A-1"), guest("B-2"); }, {true, "", 1, 2}, ""},
      {"cluster", [&] { ASSERT_TRUE(winsim::SetCluster(*m_, {"clu", "ID-7", {"n1", "n2", "n3"}})); },
       {true, "ID-7", 3, 2}, ""},
      {"cluster without node rows", [&] { ASSERT_TRUE(winsim::SetCluster(*m_, {"clu", "ID-8", {}})); },
       {true, "ID-8", 1, 2}, ""},
      {"node query fails",
       [&] { fault(R"({"op": "ExecQuery", "object": "MSCluster_Node", "call": 1, "error": "WBEM_E_FAILED"})"); },
       {}, "could not query failover cluster nodes"},
      {"cluster query fails",
       [&] { fault(R"({"op": "ExecQuery", "object": "MSCluster_ClusterService", "call": 1, "error": "E_FAIL"})"); },
       {}, "could not query failover cluster"},
      {"guest query fails",
       [&] { fault(R"({"op": "ExecQuery", "object": "Msvm_ComputerSystem", "call": 1, "error": "E_FAIL"})"); },
       {}, "could not query HyperV guests"},
      {"management query fails",
       [&] {
         // A timeout is not a missing namespace, so Detect has to report it rather than answer
         // that Hyper-V is absent.
         fault(R"({"op": "ExecQuery", "object": "Msvm_VirtualSystemManagementService", "call": 1, "timeout": true})");
       },
       {}, "could not query HyperV management service"},
      {"left the cluster", [&] { ASSERT_TRUE(winsim::RemoveCluster(*m_)); }, {true, "", 1, 2}, ""},
      {"role removed", [&] { ASSERT_TRUE(winsim::RemoveHyperVRole(*m_)); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = d.Detect();
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      // The colon is part of the comparison because "could not query failover cluster" is also the
      // start of the node query's message; without it the two failures could not be told apart.
      EXPECT_EQ(r.error()->Text().substr(0, c.err.size() + 1), c.err + ":");
      continue;
    }
    ASSERT_TRUE(r) << r.error()->Text();
    EXPECT_EQ(r->Present, c.want.Present);
    EXPECT_EQ(r->ClusterID, c.want.ClusterID);
    EXPECT_EQ(r->NodeCount, c.want.NodeCount);
    EXPECT_EQ(r->GuestCount, c.want.GuestCount);
  }
}

TEST_F(HypervisorTest, WaitForVMMSServiceEndsAtTheFirstPassThatSeesTheRole) {
  Detector d(platform_, &clock_);
  // Starts as a failure, so the success expected below can only come from the waiter.
  errs::Status result = std::unexpected(errs::Plain("not yet"));
  std::thread waiter([&] { result = d.WaitForVMMSService(common::sync::Context::Background()); });
  // Passes at 0, 3, 6 and 9 s see nothing; the role comes at 10 s.
  for (int i = 0; i < 4; ++i) {
    // Time moves only once the waiter is asleep; advancing earlier would shift the times at which
    // its passes run.
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    // Advances of 3, 3, 3 and 1 s bring the clock to 10 s, in the middle of the sleep that began
    // at 9 s.
    clock_.Advance(std::chrono::seconds(i < 3 ? 3 : 1));
  }
  ASSERT_TRUE(winsim::InstallHyperVRole(*m_));
  // Reaches 12 s, where that sleep ends and the fifth pass finds the role.
  clock_.Advance(std::chrono::seconds(2));
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(platform_->passes.load(), 5);

  auto [ctx, cancel] = common::sync::WithCancel(common::sync::Context::Background());
  // Without the role the second wait cannot succeed on its first pass, so it has to sleep and can
  // be cancelled there.
  ASSERT_TRUE(winsim::RemoveHyperVRole(*m_));
  // Cancels from another thread after the wait has gone to sleep, which shows that cancellation
  // ends a sleep under way without the clock moving.
  std::thread later([&] {
    clock_.WaitForWaiters(1);
    cancel();
  });
  auto st = d.WaitForVMMSService(ctx);
  later.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), common::sync::Canceled()));
}

TEST_F(HypervisorTest, WaitForVMMSServiceGivesUpAfterAnHour) {
  Detector d(platform_, &clock_);
  errs::Status result;
  std::thread waiter([&] { result = d.WaitForVMMSService(common::sync::Context::Background()); });
  // 1200 steps of 3 s make exactly the 3600 s limit.
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(std::chrono::seconds(3));
  }
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errs::Is(result.error(), common::sync::DeadlineExceeded()));
  // Passes run at 0, 3, up to 3597 s, which makes 1200; a 1201st would mean that one was made at
  // the deadline.
  EXPECT_EQ(platform_->passes.load(), 1200);
}

TEST_F(HypervisorTest, VmmsServiceInstalled) {
  Detector d(platform_, &clock_);
  // The fallback is the opposite of the expected answer, so an error fails the check instead of
  // passing as "not installed".
  EXPECT_EQ(d.VmmsServiceInstalled().value_or(true), false);
  ASSERT_TRUE(winsim::InstallHyperVRole(*m_));  // the role's classes are not the service
  EXPECT_EQ(d.VmmsServiceInstalled().value_or(true), false);
  winsim::ServiceRecord vmms;
  vmms.name = "vmms";
  ASSERT_TRUE(winsim::ServiceManager(m_).Put(vmms));
  EXPECT_EQ(d.VmmsServiceInstalled().value_or(false), true);
  // Error 5 is not 1060, so it must come back as an error and not as false.
  fault(R"({"op": "OpenService", "object": "vmms", "call": 1, "error": 5})");
  auto denied = d.VmmsServiceInstalled();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error()->Text().substr(0, 34), "failed to open vmms service handle");
  // Fails the step before OpenService, so the message has to name the service manager although the
  // service exists.
  fault(R"({"op": "OpenSCManager", "call": 1, "error": 5})");
  auto noSCM = d.VmmsServiceInstalled();
  ASSERT_FALSE(noSCM);
  EXPECT_EQ(noSCM.error()->Text().substr(0, 36), "failed to connect to service manager");
}

}  // namespace
}  // namespace kelvo::agent::util::hypervisor
