// A small RAII layer over SQLite's C API: a pool of connections to one file
// (Handle), result sets that hold their connection until closed (Rows),
// single-row lookups (Row) and transactions that roll back unless committed
// (Tx). Every value travels as a bound parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::common::db {

// The SQL layer's no-row condition: a single-row lookup found no row.
const errs::Err& ErrNoRows();  // "sql: no rows in result set"
// Commit or rollback of a transaction that has already ended.
const errs::Err& ErrTxDone();  // "sql: transaction has already been committed or rolled back"
// Any use of a handle after Close.
const errs::Err& ErrDBClosed();  // "sql: database is closed"

// A failure reported by SQLite: its (extended) result code and its message
// ("no such table: schema_migration", "database is locked").
class SQLiteError final : public errs::Failure {
 public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }
  // The primary result code (SQLITE_BUSY for SQLITE_BUSY_SNAPSHOT and so on).
  int Primary() const { return code_ & 0xff; }

 private:
  int code_;
  std::string message_;
};

// True when err's chain holds a SQLite failure whose message is exactly
// "no such table: " and the table.
bool IsNoSuchTable(const errs::Err& err, std::string_view table);

// True when err's chain holds a SQLite failure that says the file is not a
// database or its content is malformed (SQLITE_NOTADB, SQLITE_CORRUPT):
// what the file holds, not how it was reached (an I/O error, a lock).
bool IsUnreadable(const errs::Err& err);

// An error that says the database is damaged (SQLITE_CORRUPT, so
// IsUnreadable), with what a check found.
errs::Err Damaged(std::string found);

// Copies the database at from (what its write-ahead log holds included) into
// the file to, which must exist and be empty or a database, with SQLite's
// backup interface; to is synced when it returns. to keeps no journal: a
// copy cut short (a crash) is torn, and only good to be removed. Each side
// waits busyTimeout at most for the other processes' locks. The end of ctx
// ends the copy, its waits included, with ctx's error.
errs::Status CopyDatabase(const sync::Context& ctx, const std::string& from, const std::string& to,
                          std::chrono::milliseconds busyTimeout);

// A bound parameter. Unsigned values above the signed 64-bit range are
// refused when bound (SQLite integers are signed).
class Arg {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;
  Arg() = default;
  Arg(std::nullptr_t) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Arg(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Arg(double v) : v_(v) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(std::optional<std::string> v) {
    if (v) v_ = std::move(*v);
  }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};
using Args = std::vector<Arg>;

// Where Scan puts one column. Text targets refuse NULL, optional ones take it
// as empty; integer targets accept integer columns and decimal text.
using Dest = std::variant<std::string*, std::optional<std::string>*, std::int64_t*, std::optional<std::int64_t>*,
                          std::int32_t*, std::uint64_t*, double*>;

namespace detail {
struct Pool;
// One connection taken from the pool; returned to it on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, sqlite3* conn) : pool_(std::move(pool)), conn_(conn) {}
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  sqlite3* get() const { return conn_; }

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  sqlite3* conn_ = nullptr;
};
}  // namespace detail

// A result set: the statement and the connection it runs on. Move-only; the
// destructor closes it.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on failure (see Err).
  bool Next();
  // The failure that ended the iteration, if any.
  errs::Status Err() const;
  // Reads the current row's first columns into dests, in order.
  errs::Status ScanInto(std::span<const Dest> dests);
  template <typename... T>
  errs::Status Scan(T*... dests) {
    const Dest ds[] = {Dest(dests)...};
    return ScanInto(ds);
  }
  // Ends the statement and gives the connection back (to the transaction
  // that owns it, or to the pool). A second Close does nothing.
  errs::Status Close();

 private:
  friend class Querier;
  // The statement was already stepped once; rc is that step's result.
  Rows(std::shared_ptr<detail::Lease> lease, sqlite3_stmt* stmt, int firstRC);

  std::shared_ptr<detail::Lease> lease_;
  sqlite3_stmt* stmt_ = nullptr;
  int pendingRC_ = 0;  // the eager first step, handed out by the first Next
  bool onRow_ = false;
  errs::Err err_;
};

// The outcome of a single-row query: Scan reads the first row, or returns
// ErrNoRows when there is none, or the query's failure.
class Row {
 public:
  explicit Row(errs::Result<Rows> rows) : rows_(std::move(rows)) {}
  errs::Status ScanInto(std::span<const Dest> dests);
  template <typename... T>
  errs::Status Scan(T*... dests) {
    const Dest ds[] = {Dest(dests)...};
    return ScanInto(ds);
  }

 private:
  errs::Result<Rows> rows_;
};

struct ExecResult {
  std::int64_t rowsAffected = 0;  // of the last statement
  std::int64_t lastInsertID = 0;
};

// What a handle and a transaction both offer.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs every statement of sql in order (a batch), binding args to their
  // placeholders in order; the number of args must match.
  errs::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // Runs the first statement of sql and steps to its first row at once, so
  // a failure to fetch that row is a failure of Query, never an empty set.
  errs::Result<Rows> Query(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {}) { return Row(Query(sql, args)); }

 protected:
  // The connection a statement runs on.
  virtual errs::Result<std::shared_ptr<detail::Lease>> conn() = 0;
};

enum class TxMode { Deferred, Immediate };

// A transaction on one connection of the pool. Ends with Commit or
// Rollback; a transaction still open when destroyed is rolled back.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx() override;
  // A failed COMMIT also ends the transaction (rolled back).
  errs::Status Commit();
  // ErrTxDone after Commit or Rollback.
  errs::Status Rollback();

 protected:
  errs::Result<std::shared_ptr<detail::Lease>> conn() override;

 private:
  friend class Handle;
  explicit Tx(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<detail::Lease> lease_;
  bool done_ = false;
};

struct Options {
  // Set on every connection as it is opened, before onConnect.
  std::chrono::milliseconds busyTimeout{5000};
  // When given, its end ends the connections' work at once: a busy wait
  // gives up (SQLITE_BUSY) and a running statement is interrupted
  // (SQLITE_INTERRUPT). The connections then wait busyTimeout by a handler
  // of this layer's; a "PRAGMA busy_timeout" run on one would put SQLite's
  // own wait back, which no context ends.
  std::optional<sync::Context> ctx;
};

// Runs on every new connection before its first use; a failure closes it and
// fails the statement that needed it.
using ConnectHook = std::function<errs::Status(Querier& conn)>;

// Runs "PRAGMA quick_check" (every page's structure, each record's form and
// the NOT NULL constraints; no index compared with its table): a problem it
// reports fails it with Damaged.
errs::Status QuickCheck(Querier& q);

// A pool of connections to one database file, safe for use from many
// threads. Copies share the pool. Connections open on demand: each statement
// runs on a free connection, a new one when none is free; a result set or a
// transaction keeps its connection until it ends.
class Handle final : public Querier {
 public:
  // Opens nothing yet; the file name goes to SQLite unchanged.
  static Handle Open(std::string filename, Options opts = {});

  // Opens a connection when none is free (creating the file when missing).
  errs::Status Ping();
  errs::Result<Tx> Begin(TxMode mode = TxMode::Deferred);
  // Closes the free connections; later statements open new ones.
  void CloseIdle();
  // For connections opened from now on.
  void SetConnectHook(ConnectHook hook);
  // Closes the free connections; connections still held by result sets or
  // transactions close when they come back. Later use fails with ErrDBClosed.
  errs::Status Close();
  const std::string& Filename() const;

 protected:
  errs::Result<std::shared_ptr<detail::Lease>> conn() override;

 private:
  explicit Handle(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace kelvo::common::db
