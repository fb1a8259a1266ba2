#include "agent/magicpairing/magicpairing.h"

#include <mutex>
#include <semaphore>

#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/client.h"
#include "common/util/random.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::magicpairing {

namespace cpb = cloudpb::agent::v1;
namespace dpb = devicepb::agent::v1;
namespace api = common::api;

errs::Duration cycleWait(errs::Duration elapsed) {
  using std::chrono::seconds;
  if (elapsed < seconds(120)) return seconds(15);
  if (elapsed < seconds(300)) return seconds(30);
  if (elapsed < seconds(600)) return seconds(60);
  return seconds(300);
}

Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = &common::util::SystemTime();
}

std::shared_ptr<Service> Service::New(const sync::Context& ctx, Options o) {
  std::shared_ptr<Service> s(new Service(std::move(o)));
  auto [loopCtx, cancel] = sync::WithCancel(ctx);
  s->stop_ = cancel;
  s->loop_ = std::thread([raw = s.get(), loopCtx] { raw->runCandidateRequestLoop(loopCtx); });
  return s;
}

Service::~Service() {
  stop_();
  if (loop_.joinable()) loop_.join();
}

void Service::runCandidateRequestLoop(const sync::Context& ctx) {
  o_.logger.Debug("Starting magic-pairing candidate request loop");
  const auto start = o_.clock->Now();
  for (;;) {
    const errs::Duration wait = common::util::RandomizeDuration(cycleWait(o_.clock->Now() - start), waitJitter);
    if (!common::util::SleepCtx(*o_.clock, ctx, wait)) {
      o_.logger.Debug("Stopped magic-pairing candidate request loop");
      return;
    }
    auto device = o_.storedDeviceID();
    if (!device) {
      o_.logger.Warn("Unable to read local device for magic pairing", device.error());
      continue;
    }
    if (!device->empty()) continue;
    probeCandidates(ctx);
  }
}

void Service::probeCandidates(const sync::Context& ctx) {
  cpb::CandidateDevicesResponse resp;
  if (auto st = o_.request(ctx, cpb::CandidateDevicesRequest{}, resp); !st) {
    o_.logger.Warn("Candidate devices request failed", st.error());
    return;
  }
  std::vector<Candidate> candidates;
  for (const auto& c : resp.candidates()) {
    candidates.push_back({c.device_id(), {c.local_addresses().begin(), c.local_addresses().end()}});
  }
  std::vector<std::string> reachable;
  if (!candidates.empty()) reachable = probeDevices(ctx, candidates);
  // A stop during the probes leaves the cycle without a report: the
  // probes cut short proved nothing.
  if (ctx.Done()) return;
  o_.logger.Info("Magic pairing cycle complete", "candidates", candidates.size(), "reachable", reachable.size());
  cpb::ReachableDevicesRequest report;
  for (const auto& id : reachable) report.add_reachable_device_ids(id);
  cpb::ReachableDevicesResponse ack;
  if (auto st = o_.request(ctx, report, ack); !st) o_.logger.Warn("Reachable devices report failed", st.error());
}

std::vector<std::string> Service::probeDevices(const sync::Context& ctx, const std::vector<Candidate>& candidates) {
  std::counting_semaphore<maxConcurrentProbes> slots(maxConcurrentProbes);
  std::mutex mu;
  std::vector<std::string> reachable;
  std::vector<std::thread> tasks;
  for (const auto& c : candidates) {
    tasks.emplace_back([&, c] {
      slots.acquire();
      if (probeDevice(ctx, c)) {
        std::lock_guard lock(mu);
        reachable.push_back(c.deviceID);
      }
      slots.release();
    });
  }
  for (auto& t : tasks) t.join();
  return reachable;
}

bool Service::probeDevice(const sync::Context& ctx, const Candidate& c) {
  if (c.deviceID.empty() || c.addresses.empty() || ctx.Done()) return false;
  auto client = o_.newProbeClient();
  if (!client) {
    o_.logger.Warn("Unable to create probe client", client.error());
    return false;
  }
  struct stopper {
    api::Client& c;
    ~stopper() { c.Stop(); }
  } onExit{**client};
  if (!(*client)->DialBackgroundAndWaitCtx(ctx, probeConnectTimeout, c.deviceID, {api::WithAddresses(c.addresses)})) {
    o_.logger.Debug("Probe could not reach device", "device_id", c.deviceID);
    return false;
  }
  dpb::HelloResponse hello;
  if (auto st = (*client)->RequestCtx(ctx, dpb::HelloRequest{}, hello, {api::WithTimeout(probeRequestTimeout)}); !st) {
    o_.logger.Debug("Probe request failed", st.error(), "device_id", c.deviceID);
    return false;
  }
  return hello.device_id() == c.deviceID;
}

}  // namespace kelvo::agent::magicpairing
