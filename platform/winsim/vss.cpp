/*
 * Holds the shadow-copy writers and the outcomes set for asynchronous operations as one JSON state
 * per machine. Loading turns the stored JSON into a VSSState and falls back to the default writers
 * when the file does not exist. An update starts from the same state, hands it to a callback and
 * turns the result back into JSON. Operation results from outside and from the file go through one
 * parser, and codes are written in a form that it reads back.
 */
#include "platform/winsim/vss.h"

#include <cctype>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/state_file.h"

namespace kelvo::platform::winsim {

using nlohmann::json;

namespace {

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a char has to pass through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The whole text must be one number that fits 32 bits. from_chars knows no 0x prefix, so it is cut
// off first: "0x80042318" is read as 80042318 in base 16 and gives 2147754776. Empty text, a bare
// "0x", a sign, trailing characters and overflow all give nullopt.
std::optional<std::uint32_t> parseCode(std::string_view text) {
  std::uint32_t v = 0;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2), base = 16;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string codeText(std::uint32_t v) { return fmt::format("0x{:08X}", v); }

}  // namespace

// The first matching entry wins, and it is returned as a copy, so it outlives later changes to
// operations.
std::optional<VSSOperationOutcome> VSSState::Outcome(std::string_view operation) const {
  for (const auto& [name, o] : operations) {
    if (sameNoCase(name, operation)) return o;
  }
  return std::nullopt;
}

std::vector<VSSWriterState> DefaultVSSWriters() {
  return {
      {"{E8132975-6F93-4464-A53E-1050253AE220}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E01}", "System Writer", 1, 0},
      {"{AFBAB4A2-367D-4D15-A586-71DBB18F8485}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E02}", "Registry Writer", 1, 0},
      {"{4DC3BDD4-AB48-4D07-ADB0-3BEE2926FD7F}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E03}",
       "Shadow Copy Optimization Writer", 1, 0},
  };
}

// The delay is kept for all three kinds, and result stays 0 unless the text is a number.
errs::Result<VSSOperationOutcome> ParseVSSOutcome(std::string_view text, std::uint32_t delayMs) {
  VSSOperationOutcome o;
  o.delayMs = delayMs;
  if (sameNoCase(text, "pending")) {
    o.kind = VSSOperationOutcome::Kind::Pending;
  } else if (sameNoCase(text, "cancelled")) {
    o.kind = VSSOperationOutcome::Kind::Cancelled;
  } else if (auto v = parseCode(text)) {
    o.result = *v;
  } else {
    return std::unexpected(errs::Plain(fmt::format("bad operation result {:?}: an HRESULT, pending or cancelled", text)));
  }
  return o;
}

json VSSStateToJSON(const VSSState& s) {
  json writers = json::array();
  for (const auto& w : s.writers) {
    writers.push_back({{"id", w.id}, {"instance", w.instance}, {"name", w.name}, {"state", w.state}, {"failure", codeText(w.failure)}});
  }
  json ops = json::object();
  for (const auto& [name, o] : s.operations) {
    std::string result = o.kind == VSSOperationOutcome::Kind::Pending     ? "pending"
                         : o.kind == VSSOperationOutcome::Kind::Cancelled ? "cancelled"
                                                                          : codeText(o.result);
    ops[name] = {{"result", result}, {"delay_ms", o.delayMs}};
  }
  return {{"writers", writers}, {"operations", ops}};
}

// Only "writers", each writer's "id" and each operation's "result" are required: at() throws when
// one is missing, and the catch below turns that into an error.
errs::Result<VSSState> VSSStateFromJSON(const json& j) {
  VSSState s;
  try {
    for (const auto& w : j.at("writers")) {
      VSSWriterState ws;
      ws.id = w.at("id");
      ws.instance = w.value("instance", "");
      ws.name = w.value("name", "");
      ws.state = w.value("state", 1u);
      // A const json may not be indexed with a missing key, hence the contains test; an absent
      // failure counts as 0.
      const json& f = w.contains("failure") ? w["failure"] : json(0);
      auto code = f.is_number() ? std::optional<std::uint32_t>(f.get<std::uint32_t>()) : parseCode(f.get<std::string>());
      if (!code) return std::unexpected(errs::Plain("bad writer failure " + f.dump()));
      ws.failure = *code;
      s.writers.push_back(std::move(ws));
    }
    // A named copy, because items() only refers to the object it walks and a temporary would be
    // gone before the loop runs.
    json ops = j.value("operations", json::object());
    for (const auto& [name, o] : ops.items()) {
      // A numeric result is made decimal text first, so both forms pass through the same parser.
      auto outcome = ParseVSSOutcome(o.at("result").is_string() ? o["result"].get<std::string>()
                                                                : std::to_string(o["result"].get<std::uint32_t>()),
                                     o.value("delay_ms", 0u));
      if (!outcome) return std::unexpected(outcome.error());
      s.operations.emplace_back(name, *outcome);
    }
  } catch (const json::exception& e) {
    return std::unexpected(errs::Plain(std::string("malformed shadow-copy state: ") + e.what()));
  }
  return s;
}

std::string VSSStatePath(const Machine& m) { return m.File("vss/writers.json"); }

errs::Result<VSSState> LoadVSSState(const Machine& m) {
  auto j = StateFile(VSSStatePath(m)).Read();
  if (!j) {
    // Only a missing file means defaults; a file that exists but cannot be read stays an error, so
    // damaged state is not mistaken for a new machine.
    if (!std::filesystem::exists(VSSStatePath(m))) return VSSState{DefaultVSSWriters(), {}};
    return std::unexpected(j.error());
  }
  return VSSStateFromJSON(*j);
}

errs::Status UpdateVSSState(const Machine& m, const std::function<errs::Status(VSSState&)>& fn) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(VSSStatePath(m)).parent_path(), ec);
  return StateFile(VSSStatePath(m)).Update([&](json& j) -> errs::Status {
    VSSState s{DefaultVSSWriters(), {}};
    if (!j.is_null()) {
      auto parsed = VSSStateFromJSON(j);
      if (!parsed) return std::unexpected(parsed.error());
      s = std::move(*parsed);
    }
    // j is replaced only after fn succeeds; when parsing or fn fails, it keeps its old value.
    if (auto st = fn(s); !st) return st;
    j = VSSStateToJSON(s);
    return {};
  });
}

}  // namespace kelvo::platform::winsim
