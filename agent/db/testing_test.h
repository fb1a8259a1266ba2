// Shared pieces of the store's tests: a scratch directory, captured log
// lines, and raw SQL on the store's own connections.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/db/db.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"

namespace kelvo::agent::db {

struct DBTestAccess {
  static sqldb::Handle& Handle(DB& d) { return d.handle_; }
};

namespace testing_ {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Every log line of the process at trace level while it lives.
class LogCapture {
 public:
  LogCapture()
      : w_(std::make_shared<common::slog::StringWriter>()),
        prev_(common::slog::SetDefaultHandler(common::slog::NewJSONHandler(w_, {common::slog::LevelTrace}))) {}
  ~LogCapture() { common::slog::SetDefaultHandler(prev_); }
  std::string Text() const { return w_->String(); }
  bool Has(const std::string& msg) const { return Text().find("\"msg\":\"" + msg + "\"") != std::string::npos; }

 private:
  std::shared_ptr<common::slog::StringWriter> w_;
  common::slog::HandlerPtr prev_;
};

// The first column of every row of query, as text ("" for NULL).
inline std::vector<std::string> Column(sqldb::Querier& q, const std::string& query, const sqldb::Args& args = {}) {
  std::vector<std::string> out;
  auto rows = q.Query(query, args);
  EXPECT_TRUE(rows) << query << ": " << rows.error()->Text();
  if (!rows) return out;
  while (rows->Next()) {
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan(&v));
    out.push_back(v.value_or(""));
  }
  EXPECT_TRUE(rows->Err());
  return out;
}

inline void MustExec(sqldb::Querier& q, const std::string& sql) {
  auto r = q.Exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error()->Text();
}

// The outcome of a call without its value.
template <typename T>
errs::Status StatusOf(const errs::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The "db query error" in err's chain (an accessor's own message may wrap
// it), or none.
inline errs::ErrorPtr QueryError(errs::Err err) {
  for (; err; err = err->Unwrap()) {
    auto e = std::dynamic_pointer_cast<errs::Error>(err);
    if (e && e->Message() == "db query error") return e;
  }
  return nullptr;
}

// The text of a field of an error ("" when missing).
inline std::string Field(const errs::ErrorPtr& e, const std::string& key) {
  if (!e) return "";
  auto f = e->Fields();
  auto it = f.find(key);
  return it == f.end() ? "" : it->second.Text();
}

// The message of the nearest coded error of err.
inline std::string Message(const errs::Err& err) {
  auto e = errs::Nearest(err);
  return e ? e->Message() : (err ? err->Text() : "");
}

}  // namespace testing_
}  // namespace kelvo::agent::db
