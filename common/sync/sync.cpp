#include "common/sync/sync.h"

#include <thread>

namespace kelvo::common::sync {

void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

void WaitGroup::Add(std::int64_t n) {
  std::shared_ptr<Event> zero;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) std::abort();  // more Done than Add: a programming error
    if (count_ != 0) return;
    zero = std::exchange(zero_, nullptr);
    cv_.notify_all();
  }
  if (zero) zero->Fire();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

errs::Status WaitGroup::Wait(const Context& ctx) const {
  std::shared_ptr<Event> zero;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return {};
    if (!zero_) zero_ = std::make_shared<Event>();
    zero = zero_;
  }
  const Event* events[] = {zero.get(), &ctx.DoneEvent()};
  if (WaitAny(events) == 0u) return {};
  return std::unexpected(ctx.Err());
}

void WaitGroup::Go(std::function<void()> fn) {
  Add(1);
  sync::Go([this, fn = std::move(fn)] {
    fn();
    Done();
  });
}

ErrGroup::ErrGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

ErrGroup::~ErrGroup() {
  wg_.Wait();
  cancel_();
}

void ErrGroup::Go(std::function<errs::Status()> fn) {
  wg_.Go([this, fn = std::move(fn)] {
    errs::Status st = fn();
    if (!st) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = st.error();
      }
      cancel_();
    }
  });
}

errs::Status ErrGroup::Wait() {
  wg_.Wait();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) return std::unexpected(first_);
  return {};
}

const errs::Err& SlotClosed() {
  static const errs::Err e = errs::Plain("slot closed");
  return e;
}

}  // namespace kelvo::common::sync
