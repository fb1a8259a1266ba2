// The `quiescence_script` and `shadow_copy` tables.
#include <nlohmann/json.hpp>

#include "agent/db/db.h"

namespace kelvo::agent::db {

using common::backup::QuiescenceScript;

namespace {

errs::Result<QuiescenceScript> readQuiescenceScript(sqldb::Rows& rows) {
  std::string scriptID, path;
  if (auto st = rows.Scan(&scriptID, &path); !st) {
    return std::unexpected(errs::WrapMessage("failed to read quiescence script", st.error()));
  }
  return QuiescenceScript(id::QuiescenceScriptID(std::move(scriptID)), std::move(path));
}

}  // namespace

namespace {

errs::Result<std::vector<QuiescenceScript>> readScripts(wrappedDB& db, const common::slog::Logger& logger,
                                                        std::string_view query, std::string_view selectFailure,
                                                        std::string_view rowFailure) {
  auto rows = db.Query(query);
  if (!rows) return std::unexpected(errs::WrapMessage(selectFailure, rows.error()));
  std::vector<QuiescenceScript> out;
  while (rows->Next()) {
    auto s = readQuiescenceScript(*rows);
    if (!s) return std::unexpected(errs::WrapMessage(rowFailure, s.error()));
    out.push_back(std::move(*s));
  }
  // A fetch that failed part-way must not pass for the whole list.
  if (auto st = rows->Err(); !st) return std::unexpected(errs::WrapMessage(selectFailure, st.error()));
  if (auto st = rows->Close(); !st) logger.Warn("Database error", st.error());
  return out;
}

}  // namespace

errs::Result<std::vector<QuiescenceScript>> DB::QuiescenceScripts() {
  return readScripts(db_, logger_, "SELECT quiescence_script_id, script_path FROM quiescence_script",
                     "error selecting quiescence scripts", "failed to read quiescence script from row");
}

errs::Result<std::vector<QuiescenceScript>> DB::OrderedQuiescenceScripts() {
  return readScripts(db_, logger_,
                     "SELECT quiescence_script_id, script_path FROM quiescence_script ORDER BY script_path ASC",
                     "error selecting ordered quiescence scripts", "failed to read ordered quiescence script from row");
}

errs::Result<bool> DB::QuiescenceScriptExistsByPath(const std::string& path) {
  std::int64_t one = 0;
  if (auto st = db_.QueryRow("SELECT 1 FROM quiescence_script WHERE script_path = ?", {path}).Scan(&one); !st) {
    if (errs::Is(st.error(), sqldb::ErrNoRows())) return false;
    return std::unexpected(errs::WrapMessage("failed to query quiescence script by path", st.error()));
  }
  return true;
}

errs::Status DB::AddQuiescenceScript(const QuiescenceScript& script) {
  if (auto r = db_.Exec("INSERT OR IGNORE INTO quiescence_script (quiescence_script_id, script_path) VALUES (?, ?)",
                        {script.QuiescenceScriptID.Text(), script.ScriptPath});
      !r) {
    return std::unexpected(errs::WrapMessage("failed to insert quiescence script path", r.error()));
  }
  return {};
}

errs::Status DB::PruneQuiescenceScripts(const std::optional<std::vector<std::string>>& paths) {
  // No list is the JSON null, whose one NULL element makes NOT IN never
  // true: nothing is removed. An empty array removes everything.
  std::string list;
  try {
    list = paths ? nlohmann::json(*paths).dump() : "null";
  } catch (const nlohmann::json::exception& e) {
    // A path that is not valid UTF-8 cannot be named in the list; pruning
    // without it would remove that script.
    return std::unexpected(errs::WrapMessage("error JSON marshalling arguments", errs::Plain(e.what())));
  }
  if (auto r = db_.Exec("DELETE FROM quiescence_script WHERE script_path NOT IN (SELECT value FROM json_each(?))",
                        {list});
      !r) {
    return std::unexpected(errs::WrapMessage("failed to prune quiescence scripts", r.error()));
  }
  return {};
}

errs::Status DB::AddShadowCopyID(const std::string& shadowCopyID) {
  if (auto r = db_.Exec("INSERT OR REPLACE INTO shadow_copy (shadow_copy_id) VALUES (?)", {shadowCopyID}); !r) {
    return std::unexpected(
        errs::WrapMessage("failed to add shadow copy ID to database", r.error(), "shadow_copy_id", shadowCopyID));
  }
  return {};
}

errs::Result<std::vector<std::string>> DB::ShadowCopyIDs() {
  auto rows = db_.Query("SELECT shadow_copy_id FROM shadow_copy");
  if (!rows) return std::unexpected(errs::WrapMessage("failed to query shadow copy IDs", rows.error()));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string shadowCopyID;
    if (auto st = rows->Scan(&shadowCopyID); !st) {
      return std::unexpected(errs::WrapMessage("failed to get shadow copy ID from row", st.error()));
    }
    out.push_back(std::move(shadowCopyID));
  }
  if (auto st = rows->Err(); !st) {
    return std::unexpected(errs::WrapMessage("failed to iterate rows while querying shadow copy IDs", st.error()));
  }
  maybeWarn(rows->Close());
  return out;
}

errs::Status DB::DeleteShadowCopyByShadowCopyID(const std::string& shadowCopyID) {
  if (auto r = db_.Exec("DELETE FROM shadow_copy WHERE shadow_copy_id = ?", {shadowCopyID}); !r) {
    return std::unexpected(
        errs::WrapMessage("failed to delete shadow copy ID from database", r.error(), "shadow_copy_id", shadowCopyID));
  }
  return {};
}

}  // namespace kelvo::agent::db
