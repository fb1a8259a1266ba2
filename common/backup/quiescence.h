// A quiescence script the agent knows: one row of the store's
// `quiescence_script` table.
#pragma once

#include <string>

#include "common/errs/value.h"
#include "common/id/id.h"

namespace kelvo::common::backup {

// Pairs a script's identifier with its path; neither is checked here, so a default-built record
// holds an empty path.
struct QuiescenceScript : errs::Fielder {
  QuiescenceScript() = default;
  QuiescenceScript(id::QuiescenceScriptID scriptID, std::string path)
      : QuiescenceScriptID(std::move(scriptID)), ScriptPath(std::move(path)) {}

  id::QuiescenceScriptID QuiescenceScriptID;
  std::string ScriptPath;

  // The identifier goes into the fields as text.
  errs::FieldMap Fields() const override {
    return {{"quiescence_script_id", QuiescenceScriptID.Text()}, {"script_path", ScriptPath}};
  }
  // Both members must match: the same path under another identifier is a different script.
  friend bool operator==(const QuiescenceScript& a, const QuiescenceScript& b) {
    return a.QuiescenceScriptID == b.QuiescenceScriptID && a.ScriptPath == b.ScriptPath;
  }
};

}  // namespace kelvo::common::backup
