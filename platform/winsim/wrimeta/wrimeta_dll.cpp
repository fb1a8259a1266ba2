// The writer-metadata library of the simulated machine, installed as
// "wrimeta.dll" in the program directory (<root>/Program Files/kelvo/agent).
//
// GatherWriterMetadataUtil gathers the writer metadata on the backup
// components object it is given. On this machine that object is the
// components layer's service object (the simulated shadow-copy service's
// BackupComponentsAPI): the library starts its GatherWriterMetadata, waits
// for the operation and returns a state record of four machine words: the
// object, the async object, an error text or 0, and the result.
// ReleaseGatherWriterMetadataUtil releases the async object and frees the
// record.
//
// Failure switches come from the machine's fault table (<root>/faults.json,
// found from this library's own location):
//   {"op": "GatherWriterMetadataUtil", "error": N}       result N with a text
//                                                         (a Win32 error name: E_FAIL)
//   {"op": "GatherWriterMetadataUtil", "empty": true}    E_FAIL without a text
//   {"op": "ReleaseGatherWriterMetadataUtil", "error": N} the release answers N
// The library keeps no call counts, so an entry's "call" is ignored: an entry
// applies to every call while it is in the table.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/api.h"

namespace {

using Word = std::uintptr_t;
using ComResult = std::int32_t;

constexpr ComResult kFail = static_cast<ComResult>(0x80004005u);
constexpr ComResult kPointer = static_cast<ComResult>(0x80004003u);
constexpr ComResult kAsyncFinished = 0x0004230A;
// The longest the library waits for the writers (ten minutes); an operation
// still pending then is cancelled and reported.
constexpr std::uint32_t kGatherWaitMillis = 600000;

namespace vss = kelvo::agent::platform::windows::vss;

struct State {
  Word pVssBC;
  Word pAsync;
  Word error;
  Word hr;
};

struct Switch {
  bool present = false;
  bool empty = false;
  std::uint32_t code = 0;
};

std::uint32_t codeOf(const nlohmann::json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    // A symbolic name (the fault table writes known Win32 errors by name)
    // is not decoded here: it fails the call with E_FAIL.
    const std::string text = v.get<std::string>();
    char* end = nullptr;
    auto n = std::strtoull(text.c_str(), &end, 0);
    if (!text.empty() && end != nullptr && *end == '\0') return static_cast<std::uint32_t>(n);
  }
  return static_cast<std::uint32_t>(kFail);
}

bool sameOp(const std::string& a, const char* b) {
  std::string x = a, y = b;
  for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return x == y;
}

// The machine's root: this library lies in <root>/Program Files/kelvo/agent.
std::filesystem::path machineRoot() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&machineRoot), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path().parent_path().parent_path().parent_path();
}

Switch faultFor(const char* op) {
  Switch s;
  std::ifstream in(machineRoot() / "faults.json");
  if (!in) return s;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("faults") || !j["faults"].is_array()) return s;
  for (const auto& f : j["faults"]) {
    if (!f.is_object() || !f.contains("op") || !f["op"].is_string() || !sameOp(f["op"].get<std::string>(), op)) continue;
    s.present = true;
    if (f.value("empty", false)) {
      s.empty = true;
      s.code = static_cast<std::uint32_t>(kFail);
    } else {
      s.code = f.contains("error") ? codeOf(f["error"]) : static_cast<std::uint32_t>(kFail);
    }
    return s;
  }
  return s;
}

Word failed(State* st, ComResult hr, const char* text) {
  st->hr = static_cast<Word>(static_cast<std::uint32_t>(hr));
  st->error = reinterpret_cast<Word>(text);
  return reinterpret_cast<Word>(st);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Word GatherWriterMetadataUtil(Word vssBC) {
  auto* st = static_cast<State*>(std::calloc(1, sizeof(State)));
  if (st == nullptr) return 0;
  st->pVssBC = vssBC;
  if (Switch s = faultFor("GatherWriterMetadataUtil"); s.present) {
    return failed(st, static_cast<ComResult>(s.code), s.empty ? nullptr : "writer metadata could not be gathered");
  }
  if (vssBC == 0) return failed(st, kPointer, "no backup components object");

  auto* components = reinterpret_cast<vss::BackupComponentsAPI*>(vssBC);
  vss::Started started = components->GatherWriterMetadata();
  if (started.hr != 0) return failed(st, started.hr, "GatherWriterMetadata failed");
  if (!started.async) return failed(st, kPointer, "GatherWriterMetadata returned no async object");
  // Kept until the release, as the record's async object.
  vss::AsyncAPI* async = started.async.release();
  st->pAsync = reinterpret_cast<Word>(async);
  if (ComResult hr = async->Wait(kGatherWaitMillis); hr != 0) {
    return failed(st, hr, "waiting for the writer metadata failed");
  }
  ComResult status = 0;
  if (ComResult hr = async->QueryStatus(&status); hr != 0) {
    return failed(st, hr, "querying the writer metadata gathering failed");
  }
  if (status == vss::kVSS_S_ASYNC_PENDING) async->Cancel();
  if (status != 0 && status != kAsyncFinished) return failed(st, status, "writer metadata gathering did not finish");
  return reinterpret_cast<Word>(st);
}

extern "C" __attribute__((visibility("default"))) Word ReleaseGatherWriterMetadataUtil(Word state, Word vssBC) {
  (void)vssBC;
  auto* st = reinterpret_cast<State*>(state);
  if (st == nullptr) return static_cast<Word>(static_cast<std::uint32_t>(kPointer));
  delete reinterpret_cast<vss::AsyncAPI*>(st->pAsync);
  std::free(st);
  if (Switch s = faultFor("ReleaseGatherWriterMetadataUtil"); s.present) return s.code;
  return 0;
}
