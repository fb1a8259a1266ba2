// The Windows services inventory: reads every service from the service
// control manager and reports the list to the cloud every 2 hours
// (jittered), at once when the paired device changes, and whenever the
// cloud asks. Boot verification reads the same list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/model/model.h"
#include "agent/services/scm.h"
#include "common/errs/errors.h"
#include "common/event/event.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/task/service.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api {
class Client;
}

namespace kelvo::agent::services {

namespace sync = common::sync;

inline constexpr auto checkDelay = std::chrono::seconds(7200);
inline constexpr double checkJitter = 0.3;
inline constexpr std::uint32_t serviceUserService = 0x40;
inline constexpr std::uint32_t errMUIFileNotFound = 15100;
inline constexpr std::string_view ErrCodeSkippingPerUserService = "e_agent_services_skipping_per_user_service";

// The tables of the service's state, start type and error control.
std::string stateToString(std::uint32_t state);
std::string startTypeToString(std::uint32_t startType, bool delayed);
std::string errorControlToString(std::uint32_t errorControl);

class Service {
 public:
  virtual ~Service() = default;
  // Runs one reconcile unless one is already running (then nothing).
  virtual errs::Status MaybeReconcileServices(const sync::Context& ctx) = 0;
  // Every service but the per-user ones, in the manager's order.
  virtual errs::Result<std::vector<model::ServiceInfo>> QueryAllServices(const sync::Context& ctx) = 0;
  // Stops the loop and the device-change trigger and waits for a reconcile
  // they started: afterwards nothing reaches the cloud client, which its
  // owner may then free.
  virtual void Close() {}
};

// What the service takes besides the cloud; absent ones are the machine's.
struct Options {
  std::shared_ptr<Platform> platform;
  common::util::TimeProvider* clock = nullptr;
  // The one-way send to the cloud; the cloud client's Send when absent.
  std::function<errs::Status(const google::protobuf::Message&)> send;
};

// Starts the reconcile loop (its first reconcile after the first wait) and
// observes the paired device's changes on bus. The loop ends when the
// service is destroyed.
std::shared_ptr<Service> NewService(common::api::Client* cloud, std::string agentID,
                                    common::task::ServicePtr taskService, std::shared_ptr<common::event::Bus> bus,
                                    Options opts = {});

// Reads every service without a loop or a cloud (boot verification, tests).
errs::Result<std::vector<model::ServiceInfo>> QueryAllServices(const sync::Context& ctx, Platform& platform,
                                                               const common::slog::Logger& logger);

}  // namespace kelvo::agent::services
