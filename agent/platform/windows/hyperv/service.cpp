/*
 * Runs WMI requests one at a time on a single worker thread while callers on other threads wait
 * for the results. New starts the worker and returns only once it has reported whether its
 * connection stands. From then on enqueue and the worker meet in State: its mutex guards the queue
 * and the closed flag, and its one condition variable signals new work, free room and the close
 * alike. Close sets the flag, which ends the worker's loop, and fires done, which frees callers in
 * waitFor.
 */
#include "agent/platform/windows/hyperv/service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/os/os.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

std::atomic<size_t>& liveWorkers() {
  static std::atomic<size_t> n{0};
  return n;
}

}  // namespace

// What the callers and the worker share; the worker keeps it alive after the
// service object is gone.
struct service::State {
  common::slog::Logger logger;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::function<void(services&)>> reqs;
  bool closed = false;
  common::sync::Event done;  // the close signal
};

size_t LiveWorkers() { return liveWorkers().load(); }

errs::Result<std::shared_ptr<service>> service::New(common::slog::Logger logger, ServiceOptions opts) {
  if (!opts.factory) opts.factory = DefaultObjectFactory();
  // The worker keeps this raw pointer for its whole life, so a clock passed in must outlive the
  // worker, not just the service object.
  common::util::TimeProvider* clock = opts.clock ? opts.clock : &common::os::MachineTime();
  auto st = std::make_shared<State>();
  st->logger = logger.With("tag", "hyperv");

  // The one-slot start hand-off.
  struct Start {
    std::mutex mu;
    std::condition_variable cv;
    bool reported = false;
    errs::Err err;
  };
  auto start = std::make_shared<Start>();
  ++liveWorkers();
  std::thread worker([st, start, factory = std::move(opts.factory), clock] {
    auto report = [&](errs::Err e) {
      std::lock_guard lock(start->mu);
      start->err = std::move(e);
      start->reported = true;
      start->cv.notify_all();
    };
    // The process's apartment, held for the worker's life instead of
    // initialising COM on this thread.
    if (auto com = common::os::AcquireCOM(); !com) {
      report(NewError("connectWMI", com.error()));
    } else {
      auto conn = connectWMI(factory, kNamespace, st->logger, *clock);
      if (!conn) {
        report(conn.error());
      } else {
        report(nullptr);
        for (;;) {
          std::function<void(services&)> req;
          {
            std::unique_lock lock(st->mu);
            st->changed.wait(lock, [&] { return st->closed || !st->reqs.empty(); });
            // Checked before the queue, so a close drops whatever is still queued.
            if (st->closed) break;
            req = std::move(st->reqs.front());
            st->reqs.pop_front();
            st->changed.notify_all();  // room for a waiting caller
          }
          // Run without the lock, so callers can queue and Close can return during a long request.
          req(**conn);
        }
        (*conn)->Release();
      }
      common::os::ReleaseCOM();
    }
    // Last step, after COM is released: a count of zero means no worker uses COM or its clock any
    // more.
    --liveWorkers();
  });
  std::unique_lock lock(start->mu);
  start->cv.wait(lock, [&] { return start->reported; });
  if (start->err) {
    lock.unlock();
    worker.join();  // it ends right after its report
    return std::unexpected(start->err);
  }
  worker.detach();
  return std::shared_ptr<service>(new service(st));
}

service::~service() { Close(); }

errs::Status service::Close() {
  {
    std::lock_guard lock(st_->mu);
    // A second Close, the destructor's included, ends here without firing done again.
    if (st_->closed) return errs::Ok();
    st_->closed = true;
    st_->changed.notify_all();
  }
  st_->done.Fire();
  return errs::Ok();
}

errs::Status service::enqueue(std::function<void(services&)> req) {
  std::unique_lock lock(st_->mu);
  // No context here: a full queue holds every caller until there is room.
  st_->changed.wait(lock, [&] { return st_->closed || st_->reqs.size() < kQueueSize; });
  // Closed wins over free room, so nothing enters the queue after Close.
  if (st_->closed) return std::unexpected(ErrClosed());
  st_->reqs.push_back(std::move(req));
  st_->changed.notify_all();
  return errs::Ok();
}

errs::Err service::waitFor(const common::sync::Context& ctx, const common::sync::Event& ready) {
  const common::sync::Event* events[] = {&ready, &ctx.DoneEvent(), &st_->done};
  auto i = common::sync::WaitAny(events);
  // A result that is ready wins even when the context or the close woke the wait.
  if (ready.Fired()) return nullptr;
  if (i == 1) return ctx.Err();
  return ErrClosed();
}

errs::Status service::submitVoid(const common::sync::Context& ctx, std::function<errs::Status(services&)> op) {
  auto r = submit<std::monostate>(ctx, [op = std::move(op)](services& s) -> errs::Result<std::monostate> {
    if (auto st = op(s); !st) return std::unexpected(st.error());
    return std::monostate{};
  });
  if (!r) return std::unexpected(r.error());
  return errs::Ok();
}

const common::slog::Logger& service::logger() const { return st_->logger; }

}  // namespace kelvo::agent::platform::windows::hyperv
