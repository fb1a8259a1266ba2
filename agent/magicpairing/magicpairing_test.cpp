// One magic-pairing cycle with probe clients that stand for devices on the
// network: which candidates are reported, and how many probes run at once.
#include "agent/magicpairing/magicpairing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/client.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::magicpairing {
namespace {

namespace api = common::api;
namespace cpb = cloudpb::agent::v1;

// Devices by ID: the ID their hello names; absent ones never connect. A
// connect is held until the test has seen enough probes at once.
struct network {
  std::map<std::string, std::string> hello;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  int holdUntil = 0;  // connects wait until this many probes run (or all have started)
  int started = 0, total = 0;
  // Connects that reach nothing and wait for their context, or for release.
  bool hang = false, release = false;
};

class probeClient final : public api::Client {
 public:
  explicit probeClient(network& n) : n_(n) {}
  errs::Status DialBackgroundAndWaitWithOptions(errs::Duration d, const api::EndpointID& id,
                                                const std::vector<api::DialOption>& opts) override {
    return DialBackgroundAndWaitCtx(sync::Context::Background(), d, id, opts);
  }
  errs::Status DialBackgroundAndWaitCtx(const sync::Context& ctx, errs::Duration, const api::EndpointID& id,
                                        const std::vector<api::DialOption>&) override {
    if (n_.hang) {
      const std::uint64_t wake = ctx.OnDone([&n = n_] {
        std::lock_guard lock(n.mu);
        n.cv.notify_all();
      });
      {
        std::unique_lock lock(n_.mu);
        ++n_.started;
        n_.cv.notify_all();
        n_.cv.wait(lock, [&] { return ctx.Done() || n_.release; });
      }
      ctx.RemoveOnDone(wake);
      return std::unexpected(ctx.Done() ? ctx.Err() : errs::New("timed out waiting for connection"));
    }
    std::unique_lock lock(n_.mu);
    ++n_.running;
    ++n_.started;
    n_.most = std::max(n_.most, n_.running);
    n_.cv.notify_all();
    n_.cv.wait(lock, [&] { return n_.running >= n_.holdUntil || n_.started == n_.total; });
    id_ = id;
    if (!n_.hello.contains(id)) {
      --n_.running;
      n_.cv.notify_all();
      return std::unexpected(errs::New("timed out waiting for connection"));
    }
    return {};
  }
  errs::Status Request(const google::protobuf::Message&, google::protobuf::Message& resp,
                       const std::vector<api::RequestOption>&) override {
    static_cast<devicepb::agent::v1::HelloResponse&>(resp).set_device_id(n_.hello.at(id_));
    return {};
  }
  void Stop() override {
    if (n_.hello.contains(id_)) {
      std::lock_guard lock(n_.mu);
      --n_.running;
      n_.cv.notify_all();
    }
  }
  errs::Result<std::shared_ptr<api::Conn>> Conn() const override { return std::unexpected(errs::New("none")); }
  bool Connected() const override { return false; }
  errs::Status Dial(const api::EndpointID&, const std::string&) override { return {}; }
  void DialBackground(const api::EndpointID&, std::vector<std::string>) override {}
  errs::Status DialBackgroundAndWait(errs::Duration, const api::EndpointID&, std::vector<std::string>) override {
    return {};
  }
  void DialBackgroundWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) override {}
  errs::Status DialWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) override { return {}; }
  errs::Status DialCtx(const sync::Context&, const api::EndpointID&, const std::vector<api::DialOption>&) override {
    return {};
  }
  void Handle(const google::protobuf::Message&, api::LegacyHandlerFunc, api::LegacyAuthFunc) override {}
  void HandleCtx(const google::protobuf::Message&, api::HandlerFunc, api::AuthFunc) override {}
  api::EndpointID ID() const override { return {}; }
  void Observe(const common::event::Event&, common::event::Notifier) override {}
  errs::Status RequestCtx(const sync::Context&, const google::protobuf::Message& req, google::protobuf::Message& resp,
                          const std::vector<api::RequestOption>& opts) override {
    return Request(req, resp, opts);
  }
  errs::Status Send(const google::protobuf::Message&) override { return {}; }

 private:
  network& n_;
  api::EndpointID id_;
};

struct cycle {
  network net;
  cpb::CandidateDevicesResponse candidates;
  std::vector<cpb::ReachableDevicesRequest> reports;
  std::shared_ptr<Service> svc;

  cycle() {
    sync::Context never = sync::Context::Background();
    // The loop's first wait never ends: the test runs the cycles itself.
    static common::util::ManualClock frozen;
    svc = Service::New(never, {.request = [this](const sync::Context&, const google::protobuf::Message& req,
                                                 google::protobuf::Message& resp) -> errs::Status {
                                 if (req.GetDescriptor()->name() == "CandidateDevicesRequest") resp.CopyFrom(candidates);
                                 if (req.GetDescriptor()->name() == "ReachableDevicesRequest") {
                                   reports.push_back(static_cast<const cpb::ReachableDevicesRequest&>(req));
                                 }
                                 return {};
                               },
                               .newProbeClient = [this]() -> errs::Result<std::unique_ptr<api::Client>> {
                                 return std::make_unique<probeClient>(net);
                               },
                               .storedDeviceID = []() -> errs::Result<std::string> { return std::string(); },
                               .clock = &frozen,
                               .logger = {}});
  }
  void candidate(const std::string& id, const std::string& addr) {
    auto* c = candidates.add_candidates();
    c->set_device_id(id);
    c->add_local_addresses(addr);
  }
};

TEST(MagicPairingTest, ReportsOnlyCandidatesThatAnswerWithTheirOwnID) {
  cycle c;
  c.net.hello = {{"d_aaaaaaaaaaaa", "d_aaaaaaaaaaaa"}, {"d_cccccccccccc", "d_dddddddddddd"}};
  c.candidate("d_aaaaaaaaaaaa", "10.0.0.1:443");
  c.candidate("d_bbbbbbbbbbbb", "10.0.0.2:443");
  c.candidate("d_cccccccccccc", "10.0.0.3:443");
  c.candidates.add_candidates()->set_device_id("d_eeeeeeeeeeee");  // no address: not probed
  c.net.total = 3;
  c.svc->probeCandidates(sync::Context::Background());
  ASSERT_EQ(c.reports.size(), 1u);
  ASSERT_EQ(c.reports[0].reachable_device_ids_size(), 1);
  EXPECT_EQ(c.reports[0].reachable_device_ids(0), "d_aaaaaaaaaaaa");
  EXPECT_EQ(c.net.started, 3);
}

// A stop during the probes ends them at once, whatever their own limits,
// and the cycle cut short sends no report.
TEST(MagicPairingTest, AStopEndsTheProbesAndSendsNoReport) {
  cycle c;
  for (const char* id : {"d_aaaaaaaaaaaa", "d_bbbbbbbbbbbb", "d_cccccccccccc"}) c.candidate(id, "10.0.0.1:443");
  c.net.hang = true;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  sync::Event done;
  std::thread probing([&, ctx] {
    c.svc->probeCandidates(ctx);
    done.Fire();
  });
  {
    std::unique_lock lock(c.net.mu);
    c.net.cv.wait(lock, [&] { return c.net.started == 3; });
  }
  cancel();
  // Real time, bounded; probes that missed the stop are let go after it.
  const bool ended = done.WaitFor(std::chrono::seconds(20));
  if (!ended) {
    std::lock_guard lock(c.net.mu);
    c.net.release = true;
    c.net.cv.notify_all();
  }
  probing.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(c.reports.empty());
}

TEST(MagicPairingTest, NoCandidatesStillReports) {
  cycle c;
  c.svc->probeCandidates(sync::Context::Background());
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_EQ(c.reports[0].reachable_device_ids_size(), 0);
}

// Twenty reachable candidates: never more than 8 probes at once, and 8 do
// run together.
TEST(MagicPairingTest, ProbesEightAtATime) {
  cycle c;
  for (int i = 0; i < 20; ++i) {
    std::string id = "d_" + std::string(10, 'a') + std::to_string(10 + i);
    c.net.hello[id] = id;
    c.candidate(id, "10.0.1." + std::to_string(i) + ":443");
  }
  c.net.holdUntil = 8;
  c.net.total = 20;
  c.svc->probeCandidates(sync::Context::Background());
  EXPECT_EQ(c.net.most, 8);
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_EQ(c.reports[0].reachable_device_ids_size(), 20);
}

// The loop on a clock the test moves: every cycle comes after a wait of
// 15 s during the first two minutes, 30 s until five, 60 s until ten and
// 300 s after that (counted from the loop's start to the wait's start),
// each drawn anew within 30 % either way.
TEST(MagicPairingTest, CyclesFollowTheScheduleWithItsJitter) {
  using namespace std::chrono_literals;
  common::util::ManualClock clock;
  const errs::TimePoint start = clock.Now();
  std::mutex mu;
  std::vector<errs::Duration> cycles;  // when each cycle asked the cloud, from the start
  {
    auto svc = Service::New(
        sync::Context::Background(),
        {.request = [&](const sync::Context&, const google::protobuf::Message& req, google::protobuf::Message&) -> errs::Status {
           if (req.GetDescriptor()->name() == "CandidateDevicesRequest") {
             std::lock_guard lock(mu);
             cycles.push_back(clock.Now() - start);
           }
           return {};
         },
         .newProbeClient = []() -> errs::Result<std::unique_ptr<api::Client>> {
           return std::unexpected(errs::New("no probes here"));
         },
         .storedDeviceID = []() -> errs::Result<std::string> { return std::string(); },
         .clock = &clock,
         .logger = {}});
    // Small steps, each once the loop waits again: a cycle is seen at most
    // one step after it was due.
    const errs::Duration step = 250ms;
    ASSERT_TRUE(clock.WaitForWaiters(1));
    for (errs::Duration moved{}; moved < 1800s; moved += step) {
      clock.Advance(step);
      ASSERT_TRUE(clock.WaitForWaiters(1)) << "the loop did not wait again";
    }
  }
  std::lock_guard lock(mu);
  ASSERT_GE(cycles.size(), 15u);
  auto nominal = [](errs::Duration elapsed) {
    if (elapsed < 120s) return 15s;
    if (elapsed < 300s) return 30s;
    if (elapsed < 600s) return 60s;
    return 300s;
  };
  std::map<std::int64_t, std::set<std::int64_t>> drawn;  // nominal wait (s) -> the waits seen (ms)
  errs::Duration previous{};
  for (const auto& at : cycles) {
    const std::chrono::milliseconds want = nominal(previous);
    const errs::Duration wait = at - previous;
    EXPECT_GE(wait, want * 7 / 10) << "cycle at " << std::chrono::duration<double>(at).count() << " s";
    EXPECT_LE(wait, want * 13 / 10 + 250ms) << "cycle at " << std::chrono::duration<double>(at).count() << " s";
    const auto tier = std::chrono::duration_cast<std::chrono::seconds>(want).count();
    drawn[tier].insert(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    previous = at;
  }
  // Every step of the schedule was reached, and its waits differ.
  for (std::int64_t tier : {15, 30, 60, 300}) {
    ASSERT_TRUE(drawn.contains(tier)) << tier;
    if (tier != 300) {
      EXPECT_GT(drawn[tier].size(), 1u) << tier;
    }
  }
}

}  // namespace
}  // namespace kelvo::agent::magicpairing
