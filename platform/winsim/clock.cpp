#include "platform/winsim/clock.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/winsim/state_file.h"

namespace kelvo::platform::winsim {

namespace util = common::util;
using nlohmann::json;

namespace {

StateFile clockFile(const Machine& m) { return StateFile(m.File("clock.json")); }

ClockState parse(const json& j) {
  ClockState s;
  if (j.is_object() && j.value("manual", false) && j.contains("now_ns") && j["now_ns"].is_number_integer()) {
    s.manual = true;
    s.now = errs::TimePoint(std::chrono::duration_cast<errs::TimePoint::duration>(
        std::chrono::nanoseconds(j["now_ns"].get<std::int64_t>())));
  }
  return s;
}

json unparse(const ClockState& s) {
  if (!s.manual) return json{{"manual", false}};
  return json{{"manual", true},
              {"now_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(s.now.time_since_epoch()).count()}};
}

// A frozen machine clock: a manual clock that a thread of its own keeps in
// step with clock.json.
class followingClock final : public util::TimeProvider, public std::enable_shared_from_this<followingClock> {
 public:
  explicit followingClock(errs::TimePoint start) : clock_(start) {}

  common::sync::EventRef At(errs::TimePoint t) override { return clock_.At(t); }
  errs::TimePoint Now() override { return clock_.Now(); }
  void Sleep(errs::Duration d) override { clock_.Sleep(d); }
  std::shared_ptr<util::Ticker> Tick(errs::Duration d) override { return clock_.Tick(d); }

  void Follow(std::shared_ptr<const Machine> m) {
    std::thread([self = weak_from_this(), m] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto c = self.lock();
        if (!c) return;
        auto s = ReadClock(*m);
        if (s && s->manual && s->now > c->clock_.Now()) c->clock_.Set(s->now);
      }
    }).detach();
  }

 private:
  util::ManualClock clock_;
};

}  // namespace

errs::Result<ClockState> ReadClock(const Machine& m) {
  auto j = clockFile(m).Read();
  if (!j) {
    auto se = errs::As<errs::SysError>(j.error());
    if (se && se->code() == ENOENT) return ClockState{};
    return std::unexpected(j.error());
  }
  return parse(*j);
}

errs::Status SetClockManual(const Machine& m) {
  return clockFile(m).Update([](json& j) -> errs::Status {
    ClockState s = parse(j);
    if (!s.manual) s = ClockState{.manual = true, .now = std::chrono::system_clock::now()};
    j = unparse(s);
    return {};
  });
}

errs::Status SetClockReal(const Machine& m) { return clockFile(m).Write(unparse(ClockState{})); }

errs::Result<errs::TimePoint> AdvanceClock(const Machine& m, errs::Duration d) {
  errs::TimePoint now;
  auto st = clockFile(m).Update([&](json& j) -> errs::Status {
    ClockState s = parse(j);
    if (!s.manual) return std::unexpected(errs::Plain("the clock runs in real time (freeze it with \"clock manual\")"));
    s.now += std::chrono::duration_cast<errs::TimePoint::duration>(d);
    now = s.now;
    j = unparse(s);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return now;
}

std::shared_ptr<util::TimeProvider> NewMachineClock(std::shared_ptr<const Machine> m) {
  auto s = ReadClock(*m);
  if (!s || !s->manual) return std::shared_ptr<util::TimeProvider>(&util::SystemTime(), [](util::TimeProvider*) {});
  auto c = std::make_shared<followingClock>(s->now);
  c->Follow(m);
  return c;
}

}  // namespace kelvo::platform::winsim
