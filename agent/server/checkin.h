// The check-in loop: at intervals the agent reports the machine to the cloud
// and applies the cloud's answer. Every check-in, from the loop or asked for
// by a peer, is a task on the queue "checkin" (one running, two in all).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/server/server.h"

namespace kelvo::agent::server {

inline constexpr auto initialCheckinDelay = std::chrono::seconds(10);
inline constexpr auto defaultCheckinInterval = std::chrono::seconds(300);
inline constexpr auto minimumCheckinInterval = std::chrono::seconds(60);
inline constexpr auto maximumCheckinInterval = std::chrono::seconds(3600);
inline constexpr double checkinJitter = 0.3;

// The wait an answer asks for, held to 60..3600 s (0 counts as below).
errs::Duration clampCheckinInterval(std::uint32_t seconds);

// A check-in holds its provider (the server object, with the cloud client
// it owns) for as long as it runs: a check-in still running as the server
// goes never reaches a destroyed one. Every wait of a check-in ends with its
// task's context, and with the end of Run: Run returns only once no
// check-in holds the provider (or after taskShutdownWait), and later
// check-ins do nothing, so the provider's owner is the last to let it go
// (never a check-in's thread, where its destructor could not wait for its
// own tasks, and would leave its clients running).
class checkinService final : public CheckinService, public std::enable_shared_from_this<checkinService> {
 public:
  checkinService(api::Client& cloud, common::task::ServicePtr tasks, slog::Logger logger,
                 std::weak_ptr<CheckinProvider> provider, util::TimeProvider& clock);
  errs::Status Run(const sync::Context& ctx) override;
  void QueueCheckin() override;
  // The body of a check-in task's only stage.
  errs::Status checkin(const sync::Context& ctx);
  // The check-in itself, holding the provider; its failure is not logged.
  errs::Status checkinHoldingProvider(const sync::Context& ctx);
  errs::Duration interval() const { return errs::Duration(interval_.load()); }

 private:
  // Whether the wait passed; false when ctx ended first.
  bool wait(const sync::Context& ctx, errs::Duration d);

  api::Client& cloud_;
  common::task::ServicePtr tasks_;
  slog::Logger logger_;
  std::weak_ptr<CheckinProvider> provider_;
  util::TimeProvider& clock_;
  std::atomic<errs::Duration::rep> interval_;
  // Fired as Run ends: cancels the check-ins that hold the provider.
  sync::Event closing_;
  // The check-ins that hold the provider.
  sync::WaitGroup holding_;
  std::mutex mu_;
  bool closed_ = false;  // under mu_; set before closing_ fires
};

}  // namespace kelvo::agent::server
