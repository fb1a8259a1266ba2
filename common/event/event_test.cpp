#include "common/event/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/slog/handler.h"
#include "common/sync/sync.h"

namespace kelvo::common::event {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct PingEvent final : Event {
  static constexpr std::string_view kTypeName = "*event.PingEvent";
  explicit PingEvent(int v = 0) : n(v) {}
  std::string_view TypeName() const override { return kTypeName; }
  errs::FieldMap Fields() const override { return {{"n", n}}; }
  int n;
};

struct OtherEvent final : Event {
  std::string_view TypeName() const override { return "*event.OtherEvent"; }
  errs::FieldMap Fields() const override { return {}; }
};

EventPtr Ping(int n = 0) { return std::make_shared<PingEvent>(n); }

// A context that has already ended: a Shutdown with it succeeds only when no
// observer call is counted as running.
sync::Context Ended() {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  cancel();
  return ctx;
}

// Ends every wait of these tests at the latest, so that a fault fails a test
// instead of hanging it. One context for the whole run, never cancelled.
const sync::Context& Bound() {
  static const sync::Context ctx = sync::WithTimeout(sync::Context::Background(), 60s).first;
  return ctx;
}

// A gate observers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the arrival and waits until the gate is open or `want` observers
  // are waiting at it together.
  bool Arrive(int want = 0) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return sync::WaitCond(lock, cv_, Bound(), [&] { return open_ || (want && arrived_ >= want); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// Counts observer calls.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Bounded wait for n calls.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return sync::WaitCond(lock, cv_, Bound(), [&] { return n_ >= n; });
  }
  Notifier Plain() {
    return [this](const EventPtr&) -> errs::Status {
      Add();
      return {};
    };
  }
  NotifierWithCtx WithCtx() {
    return [this](const sync::Context&, const EventPtr&) -> errs::Status {
      Add();
      return {};
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(BusTest, RunsEveryObserverConcurrentlyWithThePublicationContext) {
  auto bus = NewBus();
  const char key = 0;
  Gate together;
  std::atomic<int> plainCalls = 0, ctxCalls = 0, otherCalls = 0;
  std::atomic<bool> sawContext = true;

  Notifier plain = [&](const EventPtr& e) -> errs::Status {
    EXPECT_EQ(dynamic_cast<const PingEvent&>(*e).n, 7);
    ++plainCalls;
    EXPECT_TRUE(together.Arrive(3));  // all three observers run at the same time
    return {};
  };
  bus->Observe(PingEvent{}, plain);
  bus->Observe(PingEvent{}, plain);  // twice: runs twice
  bus->ObserveWithCtx(PingEvent{}, [&](const sync::Context& ctx, const EventPtr&) -> errs::Status {
    if (!ctx.ValueAs<int>(&key)) sawContext = false;
    ++ctxCalls;
    EXPECT_TRUE(together.Arrive(3));
    return {};
  });
  bus->Observe(OtherEvent{}, [&](const EventPtr&) -> errs::Status {
    ++otherCalls;
    return {};
  });

  bus->NotifyWithCtx(sync::WithValue(sync::Context::Background(), &key, 1), Ping(7));
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));
  EXPECT_EQ(plainCalls, 2);
  EXPECT_EQ(ctxCalls, 1);
  EXPECT_EQ(otherCalls, 0);
  EXPECT_TRUE(sawContext);
}

TEST(BusTest, NothingToRunStartsNothing) {
  auto bus = NewBus();
  std::atomic<int> calls = 0;
  bus->Observe(PingEvent{}, nullptr);
  EXPECT_EQ(bus->ObserveWithCtxReturningHandle(PingEvent{}, nullptr), 0u);
  bus->Observe(OtherEvent{}, [&](const EventPtr&) -> errs::Status {
    ++calls;
    return {};
  });

  bus->Notify(Ping());   // nobody observes it
  bus->Notify(nullptr);  // no type: dropped
  EXPECT_TRUE(bus->Shutdown(Ended()));
  EXPECT_EQ(calls, 0);

  auto err = bus->DisableNotifications();
  ASSERT_FALSE(err);
  EXPECT_EQ(errs::Nearest(err.error())->Message(), "disabling notifications can only be done from tests");
}

TEST(BusTest, RegistrationChangesAfterAPublicationStartedDoNotAffectIt) {
  auto bus = NewBus();
  Counter removed, added;
  ObserverHandle h = bus->ObserveWithCtxReturningHandle(PingEvent{}, removed.WithCtx());
  bus->Notify(Ping());  // returns once the calls are started
  bus->UnobserveWithCtx(h);
  bus->ObserveWithCtx(PingEvent{}, added.WithCtx());
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));
  EXPECT_EQ(removed.Count(), 1);
  EXPECT_EQ(added.Count(), 0);
}

TEST(BusTest, HandlesAndRemoval) {
  auto bus = NewBus();
  Counter c;
  ObserverHandle h1 = bus->ObserveWithCtxReturningHandle(PingEvent{}, c.WithCtx());
  ObserverHandle h2 = bus->ObserveWithCtxReturningHandle(OtherEvent{}, c.WithCtx());
  ObserverHandle h3 = bus->ObserveWithCtxReturningHandle(PingEvent{}, c.WithCtx());
  EXPECT_EQ(h1, 1u);
  EXPECT_EQ(h2, 2u);
  EXPECT_EQ(h3, 3u);

  bus->UnobserveWithCtx(0);
  bus->UnobserveWithCtx(99);  // never issued
  bus->Notify(Ping());
  ASSERT_TRUE(c.WaitFor(2));

  bus->UnobserveWithCtx(h1);
  bus->UnobserveWithCtx(h1);  // already removed: must not take another one
  bus->Notify(Ping());
  ASSERT_TRUE(c.WaitFor(3));

  bus->UnobserveWithCtx(h3);  // the type's last observer
  bus->Notify(Ping());
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));
  EXPECT_EQ(c.Count(), 3);
}

TEST(BusTest, ShutdownStopsTheBusForGood) {
  auto bus = NewBus();
  Counter before, after;
  bus->Observe(PingEvent{}, before.Plain());
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));

  bus->Notify(Ping());
  bus->Observe(PingEvent{}, after.Plain());
  bus->ObserveWithCtx(PingEvent{}, after.WithCtx());
  bus->Notify(Ping());
  EXPECT_TRUE(bus->Shutdown(Ended()));  // nothing was started
  EXPECT_EQ(before.Count(), 0);
  EXPECT_EQ(after.Count(), 0);
}

TEST(BusTest, ShutdownTimesOutButStillStops) {
  auto bus = NewBus();
  Gate gate;
  Counter c;
  bus->Observe(PingEvent{}, [&](const EventPtr&) -> errs::Status {
    c.Add();
    EXPECT_TRUE(gate.Arrive());
    return {};
  });
  bus->Notify(Ping());

  auto st = bus->Shutdown(Ended());
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "timed out waiting for event observers to drain: context canceled");
  EXPECT_TRUE(errs::Is(st.error(), sync::Canceled()));

  bus->Notify(Ping());  // stopped although the wait failed
  gate.Open();
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));  // a second Shutdown only waits
  EXPECT_EQ(c.Count(), 1);
}

// An observer whose copy, made by a publication while it holds the bus's
// lock, waits at a gate once armed: the publication is then caught between
// its check that the bus is open and its count of the calls it starts.
struct stallingObserver {
  struct State {
    std::atomic<bool> armed{false};
    Gate copying, release, running;
    Counter calls;
  };
  std::shared_ptr<State> st;

  explicit stallingObserver(std::shared_ptr<State> s) : st(std::move(s)) {}
  stallingObserver(const stallingObserver& o) : st(o.st) {
    if (st->armed.exchange(false)) {
      st->copying.Open();
      st->release.Arrive();
    }
  }
  errs::Status operator()(const EventPtr&) const {
    st->calls.Add();
    st->running.Arrive();
    return {};
  }
};

TEST(BusTest, ShutdownWaitsForCallsStartedWhileItStopsTheBus) {
  auto bus = NewBus();
  auto st = std::make_shared<stallingObserver::State>();
  bus->Observe(PingEvent{}, stallingObserver(st));
  st->armed = true;
  std::thread publisher([&] { bus->Notify(Ping()); });
  st->copying.Arrive();  // the publication holds the bus, nothing counted yet

  // The first wait finds nothing running; stopping the bus then waits for
  // the publication, which starts its call. Only the second wait sees that
  // call, which is still running: with an ended context it times out.
  errs::Status result;
  std::thread stopper([&] { result = bus->Shutdown(Ended()); });
  std::this_thread::sleep_for(50ms);  // lets the first wait pass; either order gives the same result
  st->release.Open();
  stopper.join();
  publisher.join();
  EXPECT_FALSE(result) << "returned while an observer call was running";

  st->running.Open();
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));
  EXPECT_EQ(st->calls.Count(), 1);
}

TEST(BusTest, AFailingObserverLogsOneWarningAndOthersStillRun) {
  auto w = std::make_shared<slog::StringWriter>();
  slog::HandlerPtr prev = slog::SetDefaultHandler(slog::NewJSONHandler(w, {slog::LevelDebug}));
  sync::Defer restore([&] { slog::SetDefaultHandler(prev); });

  auto bus = NewBus();
  Counter ok;
  bus->Observe(PingEvent{}, [](const EventPtr&) -> errs::Status {
    return std::unexpected(errs::NewCode("e_obs", "observer broke"));
  });
  bus->Observe(PingEvent{}, ok.Plain());
  bus->Observe(PingEvent{}, [](const EventPtr&) -> errs::Status { throw std::runtime_error("observer threw"); });
  ObserverHandle h = bus->ObserveWithCtxReturningHandle(
      PingEvent{},
      [](const sync::Context&, const EventPtr&) -> errs::Status { return std::unexpected(errs::Plain("ctx broke")); });
  bus->ObserveWithCtx(PingEvent{}, ok.WithCtx());
  bus->Notify(Ping(7));
  ASSERT_TRUE(bus->Shutdown(sync::Context::Background()));
  bus->UnobserveWithCtx(h);
  EXPECT_EQ(ok.Count(), 2);

  std::vector<std::string> lines;
  std::istringstream in(w->String());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto withMsg = [&](std::string_view msg) {
    std::vector<std::string> out;
    std::string tag = "\"msg\":\"" + std::string(msg) + "\",";
    for (const auto& l : lines) {
      if (l.find(tag) != std::string::npos) out.push_back(l);
    }
    return out;
  };

  auto plain = withMsg("Error notifying observer");
  ASSERT_EQ(plain.size(), 2u) << w->String();
  std::string both = plain[0] + plain[1];
  for (const auto& l : plain) {
    EXPECT_THAT(l, HasSubstr("\"level\":\"WARN\""));
    EXPECT_THAT(l, HasSubstr("\"event\":\"*event.PingEvent\""));
    EXPECT_THAT(l, HasSubstr("\"n\":7"));
    EXPECT_THAT(l, HasSubstr("\"tag\":\"event_service\""));
  }
  EXPECT_THAT(both, HasSubstr("\"error\":\"observer broke\",\"error_codes\":\"e_obs\""));
  EXPECT_THAT(both, HasSubstr("\"error\":\"observer threw\""));

  auto withCtx = withMsg("Error notifying observer with ctx");
  ASSERT_EQ(withCtx.size(), 1u);
  EXPECT_THAT(withCtx[0], HasSubstr("\"error\":\"ctx broke\""));
  EXPECT_THAT(withCtx[0], HasSubstr("\"event\":\"*event.PingEvent\""));

  EXPECT_EQ(withMsg("Registered observer for event").size(), 3u);
  auto registered = withMsg("Registered observer for event with ctx");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_THAT(registered[0], HasSubstr("\"event\":\"*event.PingEvent\",\"handle\":1,"));
  auto unregistered = withMsg("Unregistered observer for event with ctx");
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_THAT(unregistered[0], HasSubstr("\"handle\":1,"));
  EXPECT_THAT(unregistered[0], HasSubstr("\"level\":\"DEBUG\""));
}

}  // namespace
}  // namespace kelvo::common::event
