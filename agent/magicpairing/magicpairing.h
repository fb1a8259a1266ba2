// Magic pairing: while the agent has no paired device, it asks the cloud
// for candidate devices of its account, probes each on the local addresses
// the cloud gave with a short mutually authenticated connection, and
// reports which ones answered. The cloud decides the pairing; the agent
// learns it through a later check-in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}
namespace kelvo::common::api {
class Client;
}

namespace kelvo::agent::magicpairing {

namespace errs = common::errs;
namespace sync = common::sync;

inline constexpr int maxConcurrentProbes = 8;
inline constexpr auto probeConnectTimeout = std::chrono::seconds(5);
inline constexpr auto probeRequestTimeout = std::chrono::seconds(5);
inline constexpr double waitJitter = 0.3;

// The wait before the next cycle by the time since the loop started.
errs::Duration cycleWait(errs::Duration elapsed);

struct Candidate {
  std::string deviceID;
  std::vector<std::string> addresses;
};

struct Options {
  // A request to the cloud with its answer; it ends when ctx ends.
  std::function<errs::Status(const sync::Context& ctx, const google::protobuf::Message&, google::protobuf::Message&)>
      request;
  // A fresh client presenting the agent's certificate, without compressor.
  std::function<errs::Result<std::unique_ptr<common::api::Client>>()> newProbeClient;
  // The stored device's ID; empty when none is stored.
  std::function<errs::Result<std::string>()> storedDeviceID;
  common::util::TimeProvider* clock = nullptr;
  common::slog::Logger logger;
};

class Service {
 public:
  // Starts the loop on a thread of its own; it ends with ctx or with the
  // service. Every wait of the loop (the cloud's answers, the probes'
  // connects and hellos) ends with it, so the end of the service never
  // waits for a probe.
  static std::shared_ptr<Service> New(const sync::Context& ctx, Options o);
  ~Service();

  // One cycle: candidates, probes, report; cut short when ctx ends.
  void probeCandidates(const sync::Context& ctx);
  // The IDs of the candidates that answered, in the order the probes ended.
  std::vector<std::string> probeDevices(const sync::Context& ctx, const std::vector<Candidate>& candidates);
  bool probeDevice(const sync::Context& ctx, const Candidate& c);

 private:
  explicit Service(Options o);
  void runCandidateRequestLoop(const sync::Context& ctx);

  Options o_;
  sync::CancelFunc stop_ = [] {};
  std::thread loop_;
};

}  // namespace kelvo::agent::magicpairing
