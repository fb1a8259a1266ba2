/*
 * Decides for each simulated call whether a scripted fault applies, from a table kept in a JSON
 * file. Check asks find, which works from a parsed copy of the table and reads the file again when
 * its stamp changes. Calls that match a counted entry also rewrite the file, because the count
 * lives there. Add and Clear rewrite the whole table too, through FaultFromJSON and FaultToJSON,
 * so a new field of Fault must be handled in both or it is lost at the next rewrite. The mutex
 * guards the cached copy, not the file.
 */
#include "platform/winsim/faults.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/winsim/clock.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

// Sizes are compared first because a view need not end in a zero byte and strncasecmp alone would
// accept a common prefix.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The wildcard holds for the entry's object; its op must be named.
bool matches(const Fault& f, std::string_view op, std::string_view object) {
  return sameName(f.op, op) && (f.object == "*" || sameName(f.object, object));
}

// A null document is an empty table. One bad entry fails the whole table, so a rewrite cannot
// silently drop it.
errs::Result<std::vector<Fault>> parseTable(const nlohmann::json& j) {
  std::vector<Fault> out;
  if (j.is_null()) return out;
  if (!j.is_object() || !j.contains("faults") || !j["faults"].is_array()) {
    return std::unexpected(errs::Plain("faults.json: expected {\"faults\": [...]}"));
  }
  for (const auto& e : j["faults"]) {
    auto f = FaultFromJSON(e);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

nlohmann::json tableJSON(const std::vector<Fault>& faults) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& f : faults) arr.push_back(FaultToJSON(f));
  return nlohmann::json{{"faults", std::move(arr)}};
}

}  // namespace

errs::Err Fault::AsError(std::uint32_t timeoutCode) const {
  return Win32Error(kind == Kind::Timeout ? timeoutCode : code);
}

// Each outcome key found adds one to kinds, and the sum must be 1 at the end: {"error": 5,
// "empty": true} makes 2 and is refused, as is an entry with no outcome. Keys that only refine an
// outcome, such as job_seconds, are not counted.
errs::Result<Fault> FaultFromJSON(const nlohmann::json& j) {
  auto bad = [&](std::string why) { return std::unexpected(errs::Plain("fault " + j.dump() + ": " + why)); };
  if (!j.is_object()) return bad("not an object");
  Fault f;
  if (!j.contains("op") || !j["op"].is_string() || j["op"].get<std::string>().empty()) return bad("no op");
  f.op = j["op"].get<std::string>();
  if (j.contains("object")) {
    if (!j["object"].is_string()) return bad("object must be a text");
    f.object = j["object"].get<std::string>();
  }
  if (j.contains("call")) {
    if (!j["call"].is_number_unsigned()) return bad("call must be a positive number");
    f.call = j["call"].get<std::uint64_t>();
  }
  // The count is read back because each rewrite of the table passes through here; without it, an
  // entry for the third call would start from 0 every time.
  if (j.contains("seen") && j["seen"].is_number_unsigned()) f.seen = j["seen"].get<std::uint64_t>();
  int kinds = 0;
  if (j.contains("error")) {
    ++kinds;
    f.kind = Fault::Kind::Error;
    const auto& e = j["error"];
    std::optional<std::uint32_t> code;
    if (e.is_number_unsigned()) {
      code = e.get<std::uint32_t>();
    } else if (e.is_string()) {
      code = ParseErrorCode(e.get<std::string>());
    }
    if (!code) return bad("error must be a number, a 0x text or a known name");
    f.code = *code;
  }
  if (j.contains("short_read")) {
    ++kinds;
    if (!j["short_read"].is_number_unsigned()) return bad("short_read must be a byte count");
    f.kind = Fault::Kind::ShortRead;
    f.bytes = j["short_read"].get<std::uint64_t>();
  }
  // A false value is the same as leaving the key out, here and for the other flags.
  if (j.value("timeout", false)) {
    ++kinds;
    f.kind = Fault::Kind::Timeout;
  }
  if (j.value("empty", false)) {
    ++kinds;
    f.kind = Fault::Kind::Empty;
  }
  if (j.contains("return")) {
    ++kinds;
    if (!j["return"].is_number_unsigned()) return bad("return must be a number");
    f.kind = Fault::Kind::Method;
    f.returnValue = j["return"].get<std::uint32_t>();
  }
  // The two job keys describe one outcome and count once. With job_never_ends alone jobState stays
  // unset, which is how a job without end is represented; if both are given, job_state decides.
  if (j.contains("job_state") || j.value("job_never_ends", false)) {
    ++kinds;
    f.kind = Fault::Kind::Method;
    if (j.contains("job_state")) {
      if (!j["job_state"].is_number_unsigned()) return bad("job_state must be a number");
      f.jobState = j["job_state"].get<std::uint16_t>();
    }
    if (j.contains("job_seconds")) {
      if (!j["job_seconds"].is_number_unsigned()) return bad("job_seconds must be a number");
      f.jobSeconds = j["job_seconds"].get<std::uint64_t>();
    }
    if (j.contains("description") && j["description"].is_string()) f.description = j["description"].get<std::string>();
  }
  if (j.contains("delay_seconds")) {
    ++kinds;
    if (!j["delay_seconds"].is_number_unsigned()) return bad("delay_seconds must be a number");
    f.kind = Fault::Kind::Delay;
    f.delaySeconds = j["delay_seconds"].get<std::uint64_t>();
  }
  if (j.value("crash", false)) {
    ++kinds;
    f.kind = Fault::Kind::Crash;
  }
  if (kinds != 1) {
    return bad(
        "exactly one of error, short_read, timeout, empty, return, job_state, job_never_ends, delay_seconds, crash "
        "is needed");
  }
  return f;
}

nlohmann::json FaultToJSON(const Fault& f) {
  nlohmann::json j{{"op", f.op}, {"object", f.object}};
  // An entry for every call has no count to keep, so both keys are left out and read back as 0.
  if (f.call) {
    j["call"] = f.call;
    j["seen"] = f.seen;
  }
  switch (f.kind) {
    case Fault::Kind::Error:
      // An error given as a number may come back as its name; FaultFromJSON takes either form.
      if (auto name = ErrorName(f.code)) {
        j["error"] = std::string(*name);
      } else {
        j["error"] = f.code;
      }
      break;
    case Fault::Kind::ShortRead:
      j["short_read"] = f.bytes;
      break;
    case Fault::Kind::Timeout:
      j["timeout"] = true;
      break;
    case Fault::Kind::Empty:
      j["empty"] = true;
      break;
    case Fault::Kind::Delay:
      j["delay_seconds"] = f.delaySeconds;
      break;
    case Fault::Kind::Crash:
      j["crash"] = true;
      break;
    case Fault::Kind::Method:
      // An immediate return value rules out a job, so the job keys are written only without one.
      if (f.returnValue) {
        j["return"] = *f.returnValue;
        break;
      }
      if (f.jobState) {
        j["job_state"] = *f.jobState;
      } else {
        j["job_never_ends"] = true;
      }
      if (f.jobSeconds) j["job_seconds"] = f.jobSeconds;
      if (!f.description.empty()) j["description"] = f.description;
      break;
  }
  return j;
}

std::optional<Fault> FaultTable::Check(std::string_view op, std::string_view object) const {
  auto f = find(op, object);
  if (f && f->kind == Fault::Kind::Crash) {
    // Nothing of the process runs on: no handler, no flush, no destructor.
    ::kill(::getpid(), SIGKILL);
    // Check must not return to the caller after a crash, so the thread waits here for the signal
    // to take effect.
    for (;;) ::pause();
  }
  if (!f || f->kind != Fault::Kind::Delay) return f;
  // The table's file lies directly in the machine's root, so its parent folder is enough to open
  // the machine and reach its clock. find has released the mutex by now, so other threads can
  // check faults during the wait.
  auto m = std::make_shared<const Machine>(std::filesystem::path(file_.path()).parent_path().string());
  NewMachineClock(m)->Sleep(std::chrono::seconds(f->delaySeconds));
  return std::nullopt;
}

// Looks in the cache first and touches the file's counts only if a counted entry matches. With
// "call": 2 the first matching call sets seen to 1 and passes, the second sets it to 2 and fails,
// the third sets it to 3 and passes again.
std::optional<Fault> FaultTable::find(std::string_view op, std::string_view object) const {
  struct stat st{};
  if (::stat(file_.path().c_str(), &st) != 0) return std::nullopt;
  // Device and inode show a file that was replaced by another, even if size and time happen to
  // agree.
  Stamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
              static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  bool counted = false;
  std::optional<Fault> always;
  {
    std::lock_guard lock(mu_);
    if (!stamp_ || *stamp_ != stamp) {
      auto j = file_.Read();
      auto table = j ? parseTable(*j) : std::unexpected(j.error());
      // A table that cannot be read injects nothing: a broken test set-up
      // shows as faults that never fire, and kelvo-sim refuses to write one.
      cached_ = table ? std::move(*table) : std::vector<Fault>{};
      // Set for an unreadable table too, so that it is not parsed again on each call until the
      // file changes.
      stamp_ = stamp;
    }
    for (const auto& f : cached_) {
      if (!matches(f, op, object)) continue;
      if (f.call == 0) {
        // The first such entry in table order wins, but the loop goes on, since a later counted
        // entry may match as well.
        if (!always) always = f;
      } else {
        counted = true;
      }
    }
  }
  if (!counted) return always;

  // Entries that fail only the n-th call count every matching call, in the
  // file, so that the count is the machine's and not one process's.
  std::optional<Fault> fired;
  auto st2 = file_.Update([&](nlohmann::json& j) -> errs::Status {
    // Parsed afresh from the file's current content: another process may have moved the counts
    // since the cache was filled.
    auto table = parseTable(j);
    if (!table) return std::unexpected(table.error());
    for (auto& f : *table) {
      if (!matches(f, op, object) || f.call == 0) continue;
      ++f.seen;
      // Every matching counted entry advances, even once one has fired. If two reach their number
      // in the same call, the first in the table is applied and the other's turn is used up.
      if (f.seen == f.call && !fired) fired = f;
    }
    j = tableJSON(*table);
    return errs::Ok();
  });
  // A counted entry that fires goes before one for every call; if the file could not be updated,
  // the latter still applies.
  if (!st2 || !fired) return always;
  return fired;
}

errs::Status FaultTable::Add(const Fault& f) const {
  return file_.Update([&](nlohmann::json& j) -> errs::Status {
    auto table = parseTable(j);
    if (!table) return std::unexpected(table.error());
    Fault added = f;
    // Counting starts when the entry is added, whatever count the caller's copy carries.
    added.seen = 0;
    table->push_back(std::move(added));
    j = tableJSON(*table);
    return errs::Ok();
  });
}

errs::Result<size_t> FaultTable::Clear(std::string_view op) const {
  size_t removed = 0;
  auto st = file_.Update([&](nlohmann::json& j) -> errs::Status {
    auto table = parseTable(j);
    if (!table) return std::unexpected(table.error());
    std::vector<Fault> kept;
    for (auto& f : *table) {
      // The object plays no part: clearing an op drops its entries for all objects.
      if (op.empty() || sameName(f.op, op)) {
        ++removed;
      } else {
        kept.push_back(std::move(f));
      }
    }
    j = tableJSON(kept);
    return errs::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return removed;
}

errs::Result<std::vector<Fault>> FaultTable::List() const {
  auto j = file_.Read();
  if (!j) {
    // No file means no faults, but any other read error is reported here, whereas find treats it
    // as an empty table.
    if (auto se = errs::As<errs::SysError>(j.error()); se && se->code() == ENOENT) return std::vector<Fault>{};
    return std::unexpected(j.error());
  }
  return parseTable(*j);
}

}  // namespace kelvo::platform::winsim
