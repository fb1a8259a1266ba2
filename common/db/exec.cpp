/*
 * Counts and times queries in two process-wide metrics, and runs a function inside a transaction
 * that is recorded there as one query. ExecTx starts the clock, begins, calls the function, and
 * then commits or rolls back. Its time thus covers the start, the body and the commit, and only a
 * commit reaches the histogram.
 */
#include "common/db/exec.h"

#include "common/db/log/log.h"

namespace kelvo::common::db {

metrics::Counter& QueryTotal() {
  // Registered once, on the first call; later calls return the same counter.
  static metrics::Counter& c = metrics::Default().NewCounter(
      "db_query_total", "Total number of queries, split out by status (execution only; setup errors excluded)",
      {"caller", "query", "status"});
  return c;
}

metrics::Histogram& QueryDuration() {
  // There is no status label, as failures are not observed here.
  static metrics::Histogram& h =
      metrics::Default().NewHistogram("db_query_duration_seconds", "Duration of successful database queries in seconds",
                                      {"caller", "query"}, {0.01, 0.05, 0.1, 0.5, 1, 3, 10, 30, 90, 180, 300, 600});
  return h;
}

namespace {

// Registered when the program starts, so that both metrics are listed before
// the first query.
[[maybe_unused]] const bool registered = (QueryTotal(), QueryDuration(), true);

void recordSuccessfulQuery(const slog::Logger* logger, std::string_view query, log::Clock::time_point start) {
  log::RecordSuccessful(logger, query, start, QueryTotal(), QueryDuration());
}

void recordFailedQuery(const slog::Logger* logger, std::string_view query, log::Clock::time_point start) {
  log::RecordFailed(logger, query, start, QueryTotal());
}

}  // namespace

errs::Status ExecTx(Handle& db, const std::function<errs::Status(Tx&)>& fn) {
  auto start = log::Clock::now();
  auto tx = db.Begin();
  if (!tx) {
    recordFailedQuery(nullptr, kTransactionQuery, start);
    return std::unexpected(errs::WrapMessage("cannot start transaction", tx.error()));
  }
  if (auto st = fn(*tx); !st) {
    // The rollback error leads, with the error of fn attached as original_error, so neither is
    // lost.
    if (auto rb = tx->Rollback(); !rb) {
      recordFailedQuery(nullptr, kTransactionQuery, start);
      return std::unexpected(errs::WrapMessage("transaction rollback failed", rb.error(), "original_error", st.error()));
    }
    // Neither metric changes on this path: the transaction itself worked.
    return st;
  }
  if (auto st = tx->Commit(); !st) {
    recordFailedQuery(nullptr, kTransactionQuery, start);
    return std::unexpected(errs::WrapMessage("failed to commit transaction", st.error()));
  }
  recordSuccessfulQuery(nullptr, kTransactionQuery, start);
  return {};
}

}  // namespace kelvo::common::db
