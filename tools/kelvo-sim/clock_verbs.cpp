// The machine's clock: real time, or frozen and moved by hand.
#include <charconv>

#include <fmt/format.h>

#include "platform/winsim/clock.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

// "4s", "1m30s", "250ms", "2h": numbers with the units h, m, s, ms.
errs::Result<errs::Duration> parseDuration(std::string_view text) {
  errs::Duration total{0};
  std::string_view s = text;
  if (s.empty()) return std::unexpected(errs::Plain("empty duration"));
  while (!s.empty()) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || n < 0) return std::unexpected(errs::Plain(fmt::format("bad duration {:?}", text)));
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    if (s.starts_with("ms")) {
      total += std::chrono::milliseconds(n);
      s.remove_prefix(2);
    } else if (s.starts_with("h")) {
      total += std::chrono::hours(n);
      s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      total += std::chrono::minutes(n);
      s.remove_prefix(1);
    } else if (s.starts_with("s")) {
      total += std::chrono::seconds(n);
      s.remove_prefix(1);
    } else {
      return std::unexpected(errs::Plain(fmt::format("bad duration {:?}: units h, m, s, ms", text)));
    }
  }
  return total;
}

}  // namespace

void AddClockVerbs(VerbTable& t) {
  t.push_back({{"clock", "manual"},
               "freeze the machine's clock at the current time; programs started from now on follow it",
               [](CLI::App&) { return [](Env& env) { return winsim::SetClockManual(*env.machine()); }; }});
  t.push_back({{"clock", "real"}, "let the machine's clock run in real time again", [](CLI::App&) {
                 return [](Env& env) { return winsim::SetClockReal(*env.machine()); };
               }});
  t.push_back({{"clock", "advance"},
               "move a frozen clock forward by DURATION (4s, 1m30s, 250ms, 2h); every program of the machine fires "
               "the timers it passes",
               [](CLI::App& app) {
                 auto d = std::make_shared<std::string>();
                 app.add_option("duration", *d)->required();
                 return [=](Env& env) -> errs::Status {
                   auto dur = parseDuration(*d);
                   if (!dur) return std::unexpected(dur.error());
                   auto now = winsim::AdvanceClock(*env.machine(), *dur);
                   if (!now) return std::unexpected(now.error());
                   Print(errs::FormatTime(*now));
                   return {};
                 };
               }});
  t.push_back({{"clock", "now"}, "print the machine's time and whether it is frozen", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto s = winsim::ReadClock(*env.machine());
                   if (!s) return std::unexpected(s.error());
                   Print(s->manual ? "manual " + errs::FormatTime(s->now) : std::string("real"));
                   return {};
                 };
               }});
}

}  // namespace kelvo::tools::sim
