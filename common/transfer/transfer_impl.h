// What a sender and a receiver keep alike: the status reported to their
// client, the task that runs them and the end hook of that task. Shared by
// the two implementations only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/api/conn.h"
#include "common/errs/errors.h"
#include "common/sync/sync.h"
#include "common/task/service.h"
#include "common/task/task.h"
#include "common/transfer/types.h"
#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {

// Iface is the public interface (Sender or Receiver), Info the status it
// reports and ClientPtr the client it reports to.
template <typename Iface, typename Info, typename ClientPtr>
class transferState : public Iface {
 public:
  transferState(ClientPtr c, std::function<void()> cleanup)
      : client(std::move(c)), serviceCleanup(std::move(cleanup)) {
    status.Status = StatusCreated;
  }

  Info Status() const override {
    std::shared_lock lock(mu);
    return status;
  }
  errs::ErrorPtr Error() const override {
    std::shared_lock lock(mu);
    return task ? task->Error() : nullptr;
  }
  task::TaskID TaskID() const override {
    std::shared_lock lock(mu);
    return task ? task->TaskID() : task::TaskID();
  }

  TransferStatus currentStatus() const {
    std::shared_lock lock(mu);
    return status.Status;
  }

  // Sets s and adds err to the transfer's error; the lock must be held.
  void setStatusLocked(const TransferStatus& s, const errs::Err& err) {
    status.Status = s;
    if (err) status.TransferError = status.TransferError ? errs::Join({status.TransferError, err}) : err;
  }

  // Applies change under the lock and, when it returns true, tells the
  // client the new status. A client that cannot be told fails a transfer
  // that has not completed yet; failure is the error's message then.
  template <typename F>
  errs::Status updateClient(const sync::Context& ctx, const char* failure, F&& change) {
    Info copy;
    {
      std::unique_lock lock(mu);
      if (!change()) return {};
      copy = status;
    }
    copy.TransferID.clear();
    if (auto st = client->StatusUpdate(ctx, copy); !st) {
      if (!copy.Status.Completed()) {
        std::unique_lock lock(mu);
        status.Status = StatusFailed;
      }
      return std::unexpected(errs::WrapMessage(failure, st.error()));
    }
    return {};
  }

  const ClientPtr client;
  mutable std::shared_mutex mu;
  Info status;
  task::TaskPtr task;
  std::function<void()> serviceCleanup;
};

// An error naming the transfer of config.
template <typename Config>
errs::ErrorPtr transferError(const Config& config, std::string msg) {
  return errs::New(std::move(msg), "transfer_id", config.TransferID, config.AgentID, config.SnapshotID);
}

// Asks the peer on conn to cancel the transfer of config, telling it the
// codes and text of cause; the request is sent even when ctx has ended,
// and its time limit runs on clock.
template <typename Config>
errs::Status requestCancel(const sync::Context& ctx, const Config& config, api::Conn& peer, const errs::Err& cause,
                           util::TimeProvider& clock) {
  commonpb::v1::TransferCancelRequest req;
  req.set_transfer_id(config.TransferID);
  req.set_agent_id(config.AgentID.Text());
  req.set_snapshot_id(config.SnapshotID.Text());
  if (cause) {
    if (auto n = errs::Nearest(cause)) {
      for (const auto& c : n->Codes()) req.add_codes(c);
    }
    req.set_message(cause->Text());
  }
  commonpb::v1::TransferCancelResponse resp;
  if (auto st = peer.RequestCtx(sync::WithoutCancel(ctx), req, resp, {api::WithClock(clock)}); !st) return st;
  if (resp.transfer_id() != config.TransferID) return std::unexpected(errs::New("transfer ID mismatch"));
  return {};
}

// The end hook of a transfer's task: the caller's shutdown, then the
// service's cleanup, then last. The transfer holds its task and the task's
// stages need the transfer: the stages reach it through self, which the hook
// empties, so that the two are freed once the task has ended.
template <typename T, typename F>
std::function<void()> endHook(std::shared_ptr<std::shared_ptr<T>> self, std::function<void()> parentShutdown,
                              F last) {
  return [self = std::move(self), parentShutdown = std::move(parentShutdown), last = std::move(last)] {
    auto s = std::exchange(*self, nullptr);
    if (parentShutdown) parentShutdown();
    if (!s) return;
    if (s->serviceCleanup) s->serviceCleanup();
    last(*s);
  };
}

// A stage running the member fn of the transfer held by self, and rb, when
// given, on rollback.
template <typename T>
task::StagePtr memberStage(const std::shared_ptr<std::shared_ptr<T>>& self, std::string name,
                           errs::Status (T::*fn)(const sync::Context&),
                           errs::Status (T::*rb)(const sync::Context&) = nullptr) {
  task::StageFunc rollback;
  if (rb) rollback = [self, rb](const sync::Context& c) { return ((**self).*rb)(c); };
  return task::NewStage(
      std::move(name), [self, fn](const sync::Context& c) { return ((**self).*fn)(c); }, std::move(rollback));
}

}  // namespace kelvo::common::transfer
