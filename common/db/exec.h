// Transactions with query metrics, and a generic row collector.
#pragma once

#include <functional>
#include <vector>

#include "common/db/sql.h"
#include "common/metrics/metrics.h"

namespace kelvo::common::db {

// The query text under which whole transactions are counted.
inline constexpr std::string_view kTransactionQuery = "<transaction>";

// The two query metrics of the process-wide registry.
metrics::Counter& QueryTotal();         // db_query_total
metrics::Histogram& QueryDuration();    // db_query_duration_seconds

// Runs fn in a new transaction of db and commits it. A failing fn is rolled
// back and its error returned unchanged; begin, rollback and commit failures
// are counted as failed queries, a commit as a successful one.
errs::Status ExecTx(Handle& db, const std::function<errs::Status(Tx&)>& fn);

// Calls read once per row and collects the values in row order; a reader
// failure or a failure of the result set is wrapped "error reading entity".
// The caller closes the result set.
template <typename T>
errs::Result<std::vector<T>> ReadAll(Rows& rows, const std::function<errs::Result<T>(Rows&)>& read) {
  std::vector<T> out;
  while (rows.Next()) {
    auto v = read(rows);
    if (!v) return std::unexpected(errs::WrapMessage("error reading entity", v.error()));
    out.push_back(std::move(*v));
  }
  if (auto st = rows.Err(); !st) return std::unexpected(errs::WrapMessage("error reading entity", st.error()));
  return out;
}

}  // namespace kelvo::common::db
