/*
 * Stores events as lines of JSON, one file per channel, and gives them back filtered and as XML.
 * Appending and reading both get their path from ChannelFile, so a bad channel name fails the same
 * way in each. A query first asks the fault table, then parses its text into a Filter, reads the
 * whole channel and keeps what matches. Record numbers are not stored but counted from line
 * positions on reading, so removing or inserting a line renumbers every event after it.
 */
#include "platform/winsim/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/host.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

using nlohmann::json;

// One condition of a query: the provider's name, the event ID or the level.
struct Filter {
  // An unset condition matches any event, so a Filter with none set, as "*" gives, takes the whole
  // channel. Set conditions must all hold.
  std::optional<std::string> provider;
  std::optional<std::uint32_t> id, level;
  bool matches(const StoredEvent& e) const {
    return (!provider || *provider == e.provider) && (!id || *id == e.id) && (!level || *level == e.level);
  }
};

// Consumes the text between the outer brackets term by term. For *[System[Provider[@Name='P'] and
// EventID=7]] the body is Provider[@Name='P']andEventID=7; the first pass takes the provider and
// leaves andEventID=7, the second drops "and" and takes 7. Anything left that is not a term gives
// nullopt.
std::optional<Filter> parseQuery(std::string_view query) {
  // Blanks outside quotes go, so "and" stands right before the next term.
  std::string q;
  bool quoted = false;
  for (char c : query) {
    // Blanks inside quotes are part of the provider's name and must survive, or a name of two
    // words would match no event.
    if (c == '\'') quoted = !quoted;
    if (quoted || (c != ' ' && c != '\t' && c != '\r' && c != '\n')) q += c;
  }
  Filter f;
  if (q == "*") return f;
  static const std::regex whole(R"(^\*\[System\[(.*)\]\]$)");
  std::smatch m;
  if (!std::regex_match(q, m, whole)) return std::nullopt;
  std::string body = m[1];
  // The anchor makes the search match at the front of the body, so no stray text is skipped. Group
  // 2 is the provider, 3 the event ID and 4 the level.
  static const std::regex term(R"(^(Provider\[@Name='([^']*)'\]|EventID=(\d+)|Level=(\d+)))");
  for (bool first = true; !body.empty(); first = false) {
    if (!first) {
      if (!body.starts_with("and")) return std::nullopt;
      body = body.substr(3);
    }
    std::smatch t;
    if (!std::regex_search(body, t, term)) return std::nullopt;
    if (t[2].matched) {
      // A repeated condition is refused rather than letting the later one win; the same holds for
      // the ID and the level.
      if (f.provider) return std::nullopt;
      f.provider = t[2];
    } else if (t[3].matched) {
      if (f.id) return std::nullopt;
      f.id = static_cast<std::uint32_t>(std::stoul(t[3]));
    } else {
      if (f.level) return std::nullopt;
      f.level = static_cast<std::uint32_t>(std::stoul(t[4]));
    }
    body = t.suffix();
  }
  return f;
}

}  // namespace

errs::Result<std::string> ChannelFile(const Machine& m, std::string_view channel) {
  if (channel.empty()) return std::unexpected(Win32Error(kErrorEvtChannelNotFound));
  std::string name;
  for (char c : channel) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.') {
      name += c;
    } else if (c == '/') {
      // A slash would name a subfolder. As "%" itself is refused in a channel name, "A/B" becomes
      // "A%4B" and cannot collide with another channel.
      name += "%4";
    } else {
      return std::unexpected(Win32Error(kErrorEvtChannelNotFound));
    }
  }
  if (name == "." || name == "..") return std::unexpected(Win32Error(kErrorEvtChannelNotFound));
  return m.File("eventlog/" + name + ".jsonl");
}

errs::Status AppendEvent(const Machine& m, std::string_view channel, const StoredEvent& e) {
  auto path = ChannelFile(m, channel);
  if (!path) return std::unexpected(path.error());
  std::string dir = m.File("eventlog");
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errs::Errno(errno, "mkdir " + dir));
  // The record field of e is left out, since ReadEvents sets it from the line's position.
  json j{{"provider", e.provider}, {"id", e.id}, {"level", e.level}, {"strings", e.strings}};
  if (e.time) j["time"] = *e.time;
  // Invalid UTF-8 is replaced, where the default handler would throw. Line breaks inside strings
  // come out escaped, so an event stays on one line.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // The lock is held across the whole write loop: a short write continues in a second call, and
  // another writer's line could otherwise land between the two halves.
  UniqueFd lock{::open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return std::unexpected(errs::Errno(errno, "lock " + *path));
  UniqueFd f{::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  if (f.fd < 0) return std::unexpected(errs::Errno(errno, "open " + *path));
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(f.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errs::Errno(errno, "write " + *path));
    done += static_cast<size_t>(n);
  }
  return errs::Ok();
}

errs::Result<std::vector<StoredEvent>> ReadEvents(const Machine& m, std::string_view channel) {
  auto path = ChannelFile(m, channel);
  if (!path) return std::unexpected(path.error());
  std::vector<StoredEvent> out;
  std::ifstream in(*path);
  if (!in) return out;
  std::uint64_t record = 0;
  for (std::string line; std::getline(in, line);) {
    ++record;
    // With exceptions off, a bad line yields a discarded value, which is not an object and is
    // skipped below.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    StoredEvent e;
    e.record = record;
    e.provider = j.value("provider", std::string());
    e.id = j.value("id", 0u);
    e.level = j.value("level", 4u);
    if (j.contains("time") && j["time"].is_string()) e.time = j["time"].get<std::string>();
    if (j.contains("strings") && j["strings"].is_array()) {
      for (const auto& s : j["strings"]) {
        if (s.is_string()) e.strings.push_back(s.get<std::string>());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

errs::Result<std::vector<StoredEvent>> QueryEvents(const Machine& m, std::string_view channel, std::string_view query,
                                                   bool reverse) {
  // The fault comes before the query is parsed, so an injected error shows even when the query is
  // malformed.
  if (auto f = m.Faults().Check("EvtQuery", channel)) return std::unexpected(f->AsError());
  auto filter = parseQuery(query);
  if (!filter) return std::unexpected(Win32Error(kErrorEvtInvalidQuery));
  auto all = ReadEvents(m, channel);
  if (!all) return std::unexpected(all.error());
  std::vector<StoredEvent> out;
  for (auto& e : *all) {
    if (filter->matches(e)) out.push_back(std::move(e));
  }
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

std::string RenderEventXML(const Machine& m, std::string_view channel, const StoredEvent& e) {
  std::string x = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  x += fmt::format("<Provider Name='{}'/>", XMLEscape(e.provider));
  x += fmt::format("<EventID Qualifiers='0'>{}</EventID><Version>0</Version><Level>{}</Level><Task>0</Task>"
                   "<Opcode>0</Opcode><Keywords>0x80000000000000</Keywords>",
                   e.id, e.level);
  x += e.time ? fmt::format("<TimeCreated SystemTime='{}'/>", XMLEscape(*e.time)) : "<TimeCreated/>";
  x += fmt::format("<EventRecordID>{}</EventRecordID><Correlation/><Execution ProcessID='0' ThreadID='0'/>"
                   "<Channel>{}</Channel><Computer>{}</Computer><Security/></System><EventData>",
                   e.record, XMLEscape(channel), XMLEscape(HostName(m).value_or("KELVO-SIM")));
  for (const auto& s : e.strings) x += "<Data>" + XMLEscape(s) + "</Data>";
  x += "</EventData></Event>";
  return x;
}

std::string EventTimeNow() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // Counts units of 100 ns, hence seven digits: 5 ms is 5,000,000 ns, or 50000 units, printed as
  // 0050000. Rounding secs down keeps the remainder from being negative.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count() / 100;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:07}Z", secs, ticks);
}

}  // namespace kelvo::platform::winsim
