/*
 * Builds the JSON by appending to one string; errs::AppendJSONString writes the string values.
 */
#include "common/backup/efi.h"

#include "common/errs/value.h"

namespace kelvo::common::backup {

std::string EFIVariables::ToJSON() const {
  std::string out = "{\"variables\":[";
  bool first = true;
  for (const auto& v : Variables) {
    if (!v) continue;
    // The comma depends on what was already written, not on the index, so a skipped null entry
    // leaves none behind.
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    errs::AppendJSONString(out, v->Name);
    out += ",\"guid\":";
    errs::AppendJSONString(out, v->GUID);
    out += ",\"attr\":" + std::to_string(v->Attr) + ",\"data\":";
    errs::AppendJSONString(out, v->Data);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace kelvo::common::backup
