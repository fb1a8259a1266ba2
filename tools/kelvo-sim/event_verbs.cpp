// The event log's channels and the firmware variables.
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/eventlog.h"
#include "platform/winsim/firmware.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

errs::Result<std::vector<std::uint8_t>> HexBytes(const std::string& hex) {
  if (hex.size() % 2) return std::unexpected(errs::Plain("data: odd number of hexadecimal digits"));
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned b = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::unexpected(errs::Plain("data: bad hexadecimal digits"));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

namespace {

errs::Result<std::uint32_t> number(const std::string& what, std::string_view t) {
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    t.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return std::unexpected(errs::Plain(fmt::format("{}: bad number {:?}", what, t)));
  }
  return v;
}

}  // namespace

void AddEventVerbs(VerbTable& t) {
  t.push_back({{"event", "add"},
               "append events to a channel: CHANNEL --provider P --id N [--level 1-4] [--time RFC3339|none] "
               "[--count N] [STRING...] (with --count, each event's first string ends in its number)",
               [](CLI::App& app) {
                 struct Opts {
                   std::string channel, provider, time = "now";
                   std::uint32_t id = 0, level = 4, count = 1;
                   std::vector<std::string> strings;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("channel", o->channel)->required();
                 app.add_option("--provider", o->provider)->required();
                 app.add_option("--id", o->id)->required();
                 app.add_option("--level", o->level)->check(CLI::Range(1, 4));
                 app.add_option("--time", o->time, "the creation time; none leaves it out");
                 app.add_option("--count", o->count)->check(CLI::Range(1, 1000000));
                 app.add_option("strings", o->strings);
                 return [o](Env& env) -> errs::Status {
                   auto m = env.machine();
                   for (std::uint32_t i = 0; i < o->count; ++i) {
                     winsim::StoredEvent e{o->provider, o->id, o->level, std::nullopt, o->strings, 0};
                     if (o->time == "now") {
                       e.time = winsim::EventTimeNow();
                     } else if (o->time != "none") {
                       e.time = o->time;
                     }
                     if (o->count > 1) {
                       if (e.strings.empty()) e.strings.emplace_back();
                       e.strings[0] += std::to_string(i);
                     }
                     if (auto s = winsim::AppendEvent(*m, o->channel, e); !s) return s;
                   }
                   return errs::Ok();
                 };
               }});
  t.push_back({{"event", "list"}, "print a channel's events, oldest first, one JSON object a line", [](CLI::App& app) {
                 auto channel = std::make_shared<std::string>();
                 app.add_option("channel", *channel)->required();
                 return [channel](Env& env) -> errs::Status {
                   auto events = winsim::ReadEvents(*env.machine(), *channel);
                   if (!events) return std::unexpected(events.error());
                   for (const auto& e : *events) {
                     nlohmann::json j{{"record", e.record}, {"provider", e.provider}, {"id", e.id},
                                      {"level", e.level}, {"strings", e.strings}};
                     if (e.time) j["time"] = *e.time;
                     Print(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                   }
                   return errs::Ok();
                 };
               }});
}

void AddEFIVerbs(VerbTable& t) {
  t.push_back({{"efivar", "set"}, "set a firmware variable: NAME GUID ATTR HEXDATA", [](CLI::App& app) {
                 auto name = std::make_shared<std::string>(), guid = std::make_shared<std::string>(),
                      attr = std::make_shared<std::string>(), data = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 app.add_option("guid", *guid)->required();
                 app.add_option("attr", *attr)->required();
                 app.add_option("data", *data);
                 return [=](Env& env) -> errs::Status {
                   auto a = number("attr", *attr);
                   if (!a) return std::unexpected(a.error());
                   auto bytes = HexBytes(*data);
                   if (!bytes) return std::unexpected(bytes.error());
                   return winsim::SetEFIVar(*env.machine(), {*name, *guid, *a, *bytes});
                 };
               }});
  t.push_back({{"efivar", "delete"}, "delete a firmware variable: NAME GUID", [](CLI::App& app) {
                 auto name = std::make_shared<std::string>(), guid = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 app.add_option("guid", *guid)->required();
                 return [=](Env& env) { return winsim::DeleteEFIVar(*env.machine(), *name, *guid); };
               }});
  t.push_back({{"efivar", "list"}, "print every variable as NAME<TAB>GUID<TAB>ATTR<TAB>HEXDATA", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto vars = winsim::ListEFIVars(*env.machine());
                   if (!vars) return std::unexpected(vars.error());
                   for (const auto& v : *vars) {
                     std::string hex;
                     for (auto b : v.data) hex += fmt::format("{:02x}", b);
                     Print(fmt::format("{}\t{}\t0x{:x}\t{}", v.name, v.guid, v.attr, hex));
                   }
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
