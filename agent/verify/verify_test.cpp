// Boot verification's passes on a clock the test moves: scripted process
// lists, the simulated machine's group policy log, and a device that
// answers as each test says.
#include "agent/verify/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/util/autologon/autologon_posix.h"
#include "agent/util/eventlog/eventlog_posix.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "common/slog/handlers.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::verify {
namespace {

namespace winsim = ::kelvo::platform::winsim;
namespace dpb = devicepb::agent::v1;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const errs::TimePoint t0{std::chrono::seconds(1'700'000'000)};  // 22:13:20 UTC
const errs::TimePoint bootAt = t0 - std::chrono::seconds(300);

// Holds the scripted process lists, the device's received reports and the clock for one test. The
// members are public because the case table's lambdas reach them through a VerifyTest reference,
// which protected access would not allow.
class VerifyTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("verify-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine(dir_.string()));
    m_ = std::make_shared<winsim::Machine>(dir_.string());
    common::slog::SetDefaultHandler(std::make_shared<common::slog::DiscardHandler>());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void groupPolicy(std::uint32_t id, errs::TimePoint at) {
    winsim::StoredEvent e;
    e.provider = "Microsoft-Windows-GroupPolicy";
    e.id = id;
    e.time = errs::FormatTime(at);
    ASSERT_TRUE(winsim::AppendEvent(*m_, "Microsoft-Windows-GroupPolicy/Operational", e));
  }

  // Runs Verify, moving the clock 2 s whenever it waits; answer(pass,
  // request) is the device (none: no device). The requests in order.
  errs::Status run(std::function<errs::Result<bool>(int, const dpb::VerifyStatusRequest&)> answer,
                   std::vector<std::string> methods = {"process_idle"}) {
    Sources s;
    if (answer) {
      s.request = [&, answer](const google::protobuf::Message& m, google::protobuf::Message& r) -> errs::Status {
        std::lock_guard lock(mu_);
        // Copied, because the request lives only for one pass of the loop. The cast relies on
        // Verify sending this type.
        reports_.push_back(static_cast<const dpb::VerifyStatusRequest&>(m));
        ++calls_;
        // The pass number is the count of reports so far, starting at 1. Retries count as well,
        // and reports_ must be cleared before a new run for the numbering to start over.
        auto keep = answer(static_cast<int>(reports_.size()), reports_.back());
        if (!keep) return std::unexpected(keep.error());
        static_cast<dpb::VerifyStatusResponse&>(r).set_keep_probing(*keep);
        static_cast<dpb::VerifyStatusResponse&>(r).set_reason(*keep ? "" : "seen enough");
        return {};
      };
    }
    s.methods = std::move(methods);
    s.queryServices = [](const sync::Context&) -> errs::Result<std::vector<model::ServiceInfo>> {
      return std::vector<model::ServiceInfo>{{"VSS", "Stopped", "Manual", "", "Volume Shadow Copy", ""}};
    };
    s.events = util::eventlog::New(util::eventlog::NewApiOnMachine(m_));
    s.processes = [this]() -> errs::Result<std::vector<Process>> {
      std::lock_guard lock(mu_);
      // Counts process listings rather than reports, so it stays put when the process_idle method
      // is off.
      ++pass_;
      return processes_(pass_);
    };
    s.bootTime = []() -> errs::Result<errs::TimePoint> { return bootAt; };
    s.autologon = std::make_shared<util::autologon::Detector>(util::autologon::Sources{
        .platform = util::autologon::NewSimulatedPlatform(m_),
        .processNames = [this]() -> errs::Result<std::vector<std::string>> {
          // Uses the current pass without advancing it, so the detector sees the list of the
          // latest listing.
          std::vector<std::string> names;
          for (const auto& p : processes_(pass_)) names.push_back(p.name.value_or(""));
          return names;
        },
        .events = util::eventlog::New(util::eventlog::NewApiOnMachine(m_)),
        .bootTime = []() -> errs::Result<errs::TimePoint> { return bootAt; }});
    s.clock = &clock_;
    std::atomic<bool> done{false};
    errs::Status result;
    // Verify blocks on the manual clock, so it needs its own thread while this one moves the time.
    std::thread t([&] {
      result = Verify(ctx_, s);
      done = true;
    });
    while (!done) {
      // The 50 ms limit lets the loop look at done again when Verify has returned and nothing
      // waits on the clock any more. One 2 s step matches the pause between passes, so the report
      // times follow from the pass number.
      if (clock_.WaitForWaiters(1, std::chrono::milliseconds(50))) clock_.Advance(std::chrono::seconds(2));
    }
    t.join();
    return result;
  }

  std::filesystem::path dir_;
  std::shared_ptr<winsim::Machine> m_;
  common::util::ManualClock clock_{t0};
  // This context does not end, so a run stops through the device's answer or a failed send.
  sync::Context ctx_ = sync::Context::Background();
  std::mutex mu_;
  int pass_ = 0, calls_ = 0;
  // Must be set before run: calling an empty function throws. The argument is the pass, from 1 for
  // Verify's own listings.
  std::function<std::vector<Process>(int)> processes_;
  std::vector<dpb::VerifyStatusRequest> reports_;
};

// An idle logon screen: probing until 20 values, then success with the
// services; success stays when the process gets busy again; the device's
// "enough" ends the run.
TEST_F(VerifyTest, IdleLogonScreenSucceedsOnceAndStays) {
  processes_ = [](int pass) {
    // Twenty steady samples fill the window. Pass 21 then brings 5.0 next to nineteen values of
    // 0.5: the mean is 0.725 and the deviation about 0.98, well over 0.15, so the idle check goes
    // back to "probing".
    double cpu = pass <= 20 ? 0.5 : (pass % 2 ? 5.0 : 0.0);
    // System and svchost.exe are on the list of names left out of the details, so the expected
    // text names LogonUI.exe alone.
    return std::vector<Process>{{4, "System", 0.0}, {100, "LogonUI.exe", cpu}, {200, "svchost.exe", 1.0}};
  };
  auto st = run([](int pass, const dpb::VerifyStatusRequest&) -> errs::Result<bool> { return pass < 23; });
  ASSERT_TRUE(st) << st.error()->Text();
  ASSERT_EQ(reports_.size(), 23u);
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(reports_[i].status(), "probing") << i;
    EXPECT_EQ(reports_[i].check_result_process_idle(), "probing") << i;
  }
  // Index 19 is pass 20, the first with a full window. It comes 19 steps of 2 s after 22:13:20,
  // hence the 22:13:58 in the text; the report before it shows 22:13:56.
  const auto& first = reports_[19];
  EXPECT_EQ(first.status(), "success");
  EXPECT_EQ(first.check_result_group_policy_completed(), "success");
  ASSERT_EQ(first.check_result_services_size(), 1);
  EXPECT_EQ(first.check_result_services(0).name(), "VSS");
  EXPECT_EQ(first.check_result_services(0).startup(), "Manual");
  EXPECT_EQ(first.check_result_process_idle_details(),
            "All tracked processes are idle:\n"
            "- LogonUI.exe (pid 100, seen 22:13:58) is idle, CPU: ...,0.5000,0.5000,0.5000,0.5000,0.5000 "
            "(stddev: 0.0000 <= 0.15)\n\n"
            "Relevant processes (Name, PID, CPU):\nLogonUI.exe,100,0.50");
  EXPECT_THAT(reports_[18].check_result_process_idle_details(),
              StartsWith("Tracked processes not yet idle:\n- LogonUI.exe (pid 100, seen 22:13:56) is not idle, CPU: "
                         "...,0.5000,0.5000,0.5000,0.5000,0.5000 (stddev: 0.0000 > 0.15)"));
  // The overall status holds while the idle check itself reports "probing" again.
  for (size_t i = 20; i < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].status(), "success") << i;
    EXPECT_EQ(reports_[i].check_result_process_idle(), "probing") << i;
  }
}

// What keeps the status at "probing" with an idle logon screen.
TEST_F(VerifyTest, WhatKeepsProbing) {
  struct Case {
    std::string name;
    // Runs after the fixture is rebuilt, so events it adds land on the new machine and a list it
    // sets replaces the default one.
    std::function<void(VerifyTest&)> arrange;
    std::vector<std::string> methods;
    std::string processIdle, groupPolicy;
  };
  const std::vector<Case> cases = {
      {"busy tiworker.exe",
       [](VerifyTest& t) {
         t.processes_ = [](int pass) {
           // The idle logon screen is not enough: samples alternating between 10 and 40 have a
           // deviation of 15. The mixed-case name also shows that matching ignores case.
           return std::vector<Process>{{100, "logonui.exe", 0.1}, {300, "TiWorker.exe", pass % 2 ? 10.0 : 40.0}};
         };
       },
       {"process_idle"}, "probing", "success"},
      {"group policy started after boot, not completed",
       [](VerifyTest& t) {
         // This completion is 60 s older than the boot and must be ignored; the start that follows
         // is 10 s after it and so remains open.
         t.groupPolicy(5117, bootAt - std::chrono::seconds(60));
         t.groupPolicy(4117, bootAt + std::chrono::seconds(10));
       },
       {"process_idle"}, "success", "probing"},
      {"process idle not configured", [](VerifyTest&) {}, {}, "skipped", "success"},
      {"no logon screen", [](VerifyTest& t) { t.processes_ = [](int) { return std::vector<Process>{}; }; },
       {"process_idle"}, "probing", "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the machine for each case; otherwise the group policy events of one case would
    // still be in the log for the next.
    TearDown();
    SetUp();
    reports_.clear();
    pass_ = 0;
    processes_ = [](int) { return std::vector<Process>{{100, "logonui.exe", 0.1}}; };
    c.arrange(*this);
    // 25 passes are more than the 20 samples the window needs, so a final "probing" comes from the
    // case and not from a short window.
    auto st = run([](int pass, const dpb::VerifyStatusRequest&) -> errs::Result<bool> { return pass < 25; },
                  c.methods);
    ASSERT_TRUE(st);
    ASSERT_EQ(reports_.size(), 25u);
    EXPECT_EQ(reports_.back().status(), "probing");
    EXPECT_EQ(reports_.back().check_result_process_idle(), c.processIdle);
    EXPECT_EQ(reports_.back().check_result_group_policy_completed(), c.groupPolicy);
  }
}

// The device's answers: "enough" at once ends after one report; a device
// that cannot be reached is tried after 1, 5 and 7 s, then the run fails.
TEST_F(VerifyTest, DeviceAnswers) {
  processes_ = [](int) { return std::vector<Process>{}; };
  ASSERT_TRUE(run([](int, const dpb::VerifyStatusRequest&) -> errs::Result<bool> { return false; }));
  EXPECT_EQ(reports_.size(), 1u);

  reports_.clear();
  const auto start = clock_.Now();
  auto st = run([](int, const dpb::VerifyStatusRequest&) -> errs::Result<bool> {
    return std::unexpected(errs::New("connection refused"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "error sending status to device: connection refused");
  // One first attempt and three retries, all within a single pass.
  EXPECT_EQ(reports_.size(), 4u);
  // The waits of 1, 5 and 7 s add up to 13 s. The clock moves in 2 s steps, so they end after 2, 6
  // and 8 s, which is why the test sets a lower bound and not an exact time.
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(13));
}

TEST(FormatValuesTest, KeepsTheLastFive) {
  EXPECT_EQ(formatValues({0.1, 0.25}), "0.1000,0.2500");
  // Six values are one over the limit, so the first is replaced by the dots; the shorter list
  // above is printed whole.
  EXPECT_EQ(formatValues({1, 2, 3, 4, 5, 6}), "...,2.0000,3.0000,4.0000,5.0000,6.0000");
}

}  // namespace
}  // namespace kelvo::agent::verify
