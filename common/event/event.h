// The in-process publish-and-subscribe bus. A publisher hands an event to the
// bus; every observer registered for the event's type runs on a thread of its
// own, and the publisher returns at once.
//
// Event types are keyed by a stable name: the package, a point and the type,
// with a leading "*" because events always travel by reference (EventPtr),
// for example "*api.ConnStateChangeEvent". Each concrete event declares that
// name once and returns it from TypeName:
//
//   struct ConnStateChangeEvent final : event::Event {
//     static constexpr std::string_view kTypeName = "*api.ConnStateChangeEvent";
//     std::string_view TypeName() const override { return kTypeName; }
//     errs::FieldMap Fields() const override;
//   };
//
// An observer registers with any value of the type, as a rule an empty one:
// bus->Observe(ConnStateChangeEvent{}, fn). Only its TypeName counts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::event {

// An event's Fields (lower_snake_case keys) go into the log records about it.
class Event : public errs::Fielder {
 public:
  virtual std::string_view TypeName() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;

using Notifier = std::function<errs::Status(const EventPtr&)>;
using NotifierWithCtx = std::function<errs::Status(const sync::Context&, const EventPtr&)>;

// Names one registration of a NotifierWithCtx; 0 means "no handle".
using ObserverHandle = std::uint64_t;

// All operations are safe from any thread, also from inside an observer.
// Observers run concurrently with the publisher and with each other, in no
// guaranteed order, and must be safe for concurrent use.
class Bus {
 public:
  virtual ~Bus() = default;

  // Always fails: the delivered programs never silence the bus.
  virtual errs::Status DisableNotifications() = 0;
  // NotifyWithCtx with a context that never ends.
  virtual void Notify(EventPtr event) = 0;
  // Starts every observer of the event's type on its own thread and returns
  // without waiting; context observers receive ctx. Failures of observers
  // are logged, never reported to the publisher. A null event is dropped.
  virtual void NotifyWithCtx(const sync::Context& ctx, EventPtr event) = 0;
  // Adds an observer of event's type for good; a null notifier is ignored.
  virtual void Observe(const Event& event, Notifier notifier) = 0;
  virtual void ObserveWithCtx(const Event& event, NotifierWithCtx notifier) = 0;
  // Adds a removable observer; 0 for a null notifier.
  virtual ObserverHandle ObserveWithCtxReturningHandle(const Event& event, NotifierWithCtx notifier) = 0;
  // Waits for running observers (at most until ctx ends) and stops the bus
  // for good: later publications are dropped. Never interrupts an observer.
  virtual errs::Status Shutdown(const sync::Context& ctx) = 0;
  // Removes a registration; 0 and unknown or removed handles do nothing. A
  // call of the observer that a publication already started still runs.
  virtual void UnobserveWithCtx(ObserverHandle handle) = 0;
};

std::shared_ptr<Bus> NewBus();

}  // namespace kelvo::common::event
