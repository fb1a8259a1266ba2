/*
 * Wraps SQLite in handles, transactions and row cursors that borrow connections from a shared
 * pool. A call on a Handle leases an idle connection or opens a new one, and the lease gives it
 * back when its last holder lets go. Rows hold their lease until closed, and a Tx keeps one lease
 * for its statements, so they run on the connection that executed BEGIN. Exec and Query compile,
 * bind and step, and SQLite failures carry its code and message. The last functions check a
 * database and copy one in steps.
 */
#include "common/db/sql.h"

#include <sqlite3.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace kelvo::common::db {

// This error and the two below live on the heap and are not destroyed at exit, so references to
// them stay valid during static destruction.
const errs::Err& ErrNoRows() {
  static const errs::Err& e = *new errs::Err(errs::Plain("sql: no rows in result set"));
  return e;
}
const errs::Err& ErrTxDone() {
  static const errs::Err& e = *new errs::Err(errs::Plain("sql: transaction has already been committed or rolled back"));
  return e;
}
const errs::Err& ErrDBClosed() {
  static const errs::Err& e = *new errs::Err(errs::Plain("sql: database is closed"));
  return e;
}

// SQLite reports a missing table under its general error code, so the message text is what tells
// it apart. The whole text must match, which keeps an error about another table from counting.
bool IsNoSuchTable(const errs::Err& err, std::string_view table) {
  auto e = errs::As<SQLiteError>(err);
  return e && e->Text() == fmt::format("no such table: {}", table);
}

// Connections report extended codes, hence the comparison by primary code: SQLITE_CORRUPT_INDEX is
// 779, and its low byte is 11, SQLITE_CORRUPT.
bool IsUnreadable(const errs::Err& err) {
  auto e = errs::As<SQLiteError>(err);
  return e && (e->Primary() == SQLITE_NOTADB || e->Primary() == SQLITE_CORRUPT);
}

// Gives a problem found by a check the same code SQLite uses for a malformed file, so IsUnreadable
// accepts both.
errs::Err Damaged(std::string found) {
  return std::make_shared<SQLiteError>(SQLITE_CORRUPT,
                                       fmt::format("{}: {}", sqlite3_errstr(SQLITE_CORRUPT), std::move(found)));
}

namespace {

// A busy wait that a context ends: SQLite's own (sqlite3_busy_timeout)
// sleeps inside one step of a statement, where neither an interrupt nor
// anything else reaches it.
struct ctxWait {
  // The SQLite callbacks get a bare pointer to this struct, so it must stay in place for as long
  // as the connection it was registered on.
  std::chrono::milliseconds timeout;
  sync::Context ctx;
};

// SQLite passes how often it has already called for the same lock; 0 gives up with a busy error
// and 1 tries again. The time waited is worked out from that count, not measured: at count 3,
// prior is 1 + 2 + 5 = 8 and the next delay is 10 ms. With a timeout of 10 ms only 2 are left, so
// the wait is cut to 2.
int busyWait(void* arg, int count) {
  const auto* w = static_cast<const ctxWait*>(arg);
  // SQLite's own steps: short at first, then a tenth of a second.
  static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int steps = static_cast<int>(std::size(delays));
  int prior = 0;
  for (int i = 0; i < std::min(count, steps); ++i) prior += delays[i];
  // Past the end of the table each wait counts as 100 ms: the twelve entries add up to 328, so
  // count 14 gives 528.
  if (count > steps) prior += (count - steps) * delays[steps - 1];
  int delay = delays[std::min(count, steps - 1)];
  const auto left = w->timeout.count() - prior;
  if (left <= 0) return 0;
  delay = static_cast<int>(std::min<std::int64_t>(delay, left));
  // A true answer from WaitFor is taken as the end of the context and stops the retries.
  return w->ctx.WaitFor(std::chrono::milliseconds(delay)) ? 0 : 1;
}

// Every few thousand steps of a statement's program: a non-zero answer
// interrupts it (a VACUUM or a check of a large store).
int progress(void* arg) { return static_cast<const ctxWait*>(arg)->ctx.Done() ? 1 : 0; }

void endWithContext(sqlite3* c, const ctxWait& w) {
  // SQLite takes a non-const pointer, but both callbacks cast it back to const and only read
  // through it.
  auto* arg = const_cast<ctxWait*>(&w);
  sqlite3_busy_handler(c, busyWait, arg);
  // SQLite calls this about every 1000 virtual machine instructions, which bounds how long a
  // running statement goes on after the context has ended.
  sqlite3_progress_handler(c, 1000, progress, arg);
}

errs::Err sqliteError(sqlite3* conn, int rc) {
  const char* msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  // After a failed step the connection's message belongs to that failure;
  // fall back to the code's text when it has none.
  return std::make_shared<SQLiteError>(rc, msg ? msg : sqlite3_errstr(rc));
}

void closeConn(sqlite3* conn) {
  if (!conn) return;
  // A connection given back inside a transaction must not keep it open for
  // the next user.
  if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(conn);
}

// Binds args[next...] to the statement's placeholders; advances next.
errs::Status bindArgs(sqlite3* conn, sqlite3_stmt* stmt, const Args& args, size_t& next) {
  // The next index carries over between statements of one text. With three arguments, one of them
  // used, a statement with three placeholders fails as "expected 4 arguments, got 3".
  int n = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(n) > args.size() - next) {
    return std::unexpected(errs::New(fmt::format("sql: expected {} arguments, got {}", next + n, args.size())));
  }
  for (int i = 1; i <= n; ++i) {
    const Arg& a = args[next++];
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt, i, v);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            // SQLite stores signed 64-bit integers, so values above 2^63 - 1 have no faithful
            // form. SQLITE_RANGE serves as a marker here: i stays within 1 to n, so SQLite itself
            // has no reason to return it.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return SQLITE_RANGE;
            return sqlite3_bind_int64(stmt, i, static_cast<std::int64_t>(v));
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt, i, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the argument need
            // not outlive it. Passing the size keeps embedded zero bytes.
            return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        a.storage());
    if (rc == SQLITE_RANGE && std::holds_alternative<std::uint64_t>(a.storage())) {
      return std::unexpected(errs::New("sql: uint64 values with high bit set are not supported"));
    }
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(conn, rc));
  }
  return {};
}

// Whether nothing but blanks and semicolons follows a statement.
bool lastStatement(std::string_view tail) {
  return tail.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

// Declared after the lease in Exec and Query, so the statement is finalized before the connection
// can go back to the pool.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

template <typename T>
errs::Status parseInt(std::string_view text, T& out, std::string_view type) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is compared as well:
  // "12abc" is refused and not read as 12. A number too large for T fails through ec, and out is
  // untouched on failure.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return std::unexpected(errs::New(fmt::format("converting text {:?} to {}: invalid syntax", text, type)));
  }
  out = v;
  return {};
}

errs::Status scanColumn(sqlite3_stmt* stmt, int col, const Dest& dest) {
  // The type is read before any conversion, because SQLite leaves the column type undefined once a
  // value has been converted.
  int type = sqlite3_column_type(stmt, col);
  auto text = [&] {
    // The text must be fetched before its byte count: this call may convert the value, and the
    // count then refers to the converted form.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  };
  auto nullErr = [](std::string_view type) {
    return std::unexpected(errs::New(fmt::format("converting NULL to {} is unsupported", type)));
  };
  return std::visit(
      [&](auto* d) -> errs::Status {
        using D = std::remove_pointer_t<decltype(d)>;
        if constexpr (std::is_same_v<D, std::string>) {
          if (type == SQLITE_NULL) return nullErr("string");
          *d = text();
        } else if constexpr (std::is_same_v<D, std::optional<std::string>>) {
          if (type == SQLITE_NULL) {
            d->reset();
          } else {
            *d = text();
          }
        } else if constexpr (std::is_same_v<D, double>) {
          if (type == SQLITE_NULL) return nullErr("float64");
          *d = sqlite3_column_double(stmt, col);
        } else {
          // Integer targets.
          using I = std::conditional_t<std::is_same_v<D, std::optional<std::int64_t>>, std::int64_t, D>;
          constexpr std::string_view name = std::is_same_v<I, std::int32_t>    ? "int32"
                                            : std::is_same_v<I, std::uint64_t> ? "uint64"
                                                                               : "int64";
          if (type == SQLITE_NULL) {
            if constexpr (std::is_same_v<D, std::optional<std::int64_t>>) {
              d->reset();
              return {};
            } else {
              return nullErr(name);
            }
          }
          I v{};
          if (type == SQLITE_INTEGER) {
            std::int64_t raw = sqlite3_column_int64(stmt, col);
            // For uint64 the lower bound is 0, so -1 is refused; for int32 both ends are checked,
            // so 3000000000 is refused. An int64 target accepts every stored integer.
            if (raw < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                (std::is_same_v<I, std::int32_t> && raw > std::numeric_limits<std::int32_t>::max())) {
              return std::unexpected(errs::New(fmt::format("converting integer {} to {}: value out of range", raw, name)));
            }
            v = static_cast<I>(raw);
          } else {
            // Columns of other types go through their text form. Text "7" is accepted, while a
            // REAL 3.0 reads as "3.0" and is refused for its trailing characters.
            if (auto st = parseInt(text(), v, name); !st) return st;
          }
          *d = v;
        }
        return {};
      },
      dest);
}

}  // namespace

namespace detail {

// The state shared by a handle and its leases. The mutex guards idle, hook and closed. The idle
// list holds bare connections and not leases, so the pool does not keep itself alive.
struct Pool {
  std::string filename;
  Options opts;
  std::optional<ctxWait> wait;  // opts.ctx's, when given
  std::mutex mu;
  std::vector<sqlite3*> idle;
  ConnectHook hook;
  bool closed = false;

  ~Pool() {
    // This runs before the members are destroyed, so the wait struct that the connections point to
    // still exists while they close.
    for (sqlite3* c : idle) closeConn(c);
  }

  void put(sqlite3* c) {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        // The next user must start outside a transaction; a leftover one would make its BEGIN fail
        // and could keep locks held.
        if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        idle.push_back(c);
        return;
      }
    }
    // A connection that was on lease while Close ran arrives here afterwards. It is closed rather
    // than kept, and outside the lock.
    closeConn(c);
  }
};

// The source's connection pointer is cleared, so just one lease hands the connection back.
Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)) {}
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}
Lease::~Lease() { release(); }
void Lease::release() {
  // A lease without a pool merely lends its connection: nothing is returned or closed, and whoever
  // made the lease stays the owner.
  if (conn_ && pool_) pool_->put(conn_);
  conn_ = nullptr;
  pool_.reset();
}

}  // namespace detail

// ---- Rows ----

Rows::Rows(std::shared_ptr<detail::Lease> lease, sqlite3_stmt* stmt, int firstRC)
    : lease_(std::move(lease)), stmt_(stmt), pendingRC_(firstRC) {}

Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      pendingRC_(o.pendingRC_),
      onRow_(o.onRow_),
      err_(std::move(o.err_)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    // The old statement and lease were given up by the Close above, before their members are
    // overwritten.
    lease_ = std::move(o.lease_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    pendingRC_ = o.pendingRC_;
    onRow_ = o.onRow_;
    err_ = std::move(o.err_);
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

bool Rows::Next() {
  onRow_ = false;
  if (!stmt_ || err_) return false;
  // Query has already taken the first step, and its result is used up here before stepping again.
  // Zero can mean "none pending" because SQLITE_ROW is 100 and SQLITE_DONE is 101.
  int rc = pendingRC_ ? std::exchange(pendingRC_, 0) : sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  // The false result does not tell the end from a failure; the error is kept for Err, which
  // callers must check after their loop.
  if (rc != SQLITE_DONE) err_ = sqliteError(lease_->get(), rc);
  return false;
}

errs::Status Rows::Err() const {
  if (err_) return std::unexpected(err_);
  return {};
}

errs::Status Rows::ScanInto(std::span<const Dest> dests) {
  if (!stmt_) return std::unexpected(errs::New("sql: Rows are closed"));
  if (!onRow_) return std::unexpected(errs::New("sql: Scan called without calling Next"));
  int columns = sqlite3_column_count(stmt_);
  if (static_cast<int>(dests.size()) != columns) {
    return std::unexpected(errs::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", columns,
                                                 dests.size())));
  }
  for (size_t i = 0; i < dests.size(); ++i) {
    int col = static_cast<int>(i);
    // Columns are written in order, so when one fails the targets before it already hold new
    // values.
    if (auto st = scanColumn(stmt_, col, dests[i]); !st) {
      return std::unexpected(errs::WrapMessage(
          fmt::format("sql: Scan error on column index {}, name {:?}", i, sqlite3_column_name(stmt_, col)),
          st.error()));
    }
  }
  return {};
}

errs::Status Rows::Close() {
  if (stmt_) {
    // The statement goes before the lease, or the connection could reach another user with a
    // statement still open on it. Further calls find nothing left and succeed.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  onRow_ = false;
  lease_.reset();
  return {};
}

// ---- Row ----

errs::Status Row::ScanInto(std::span<const Dest> dests) {
  // An error from the query itself is held back until this point, so a caller has a single place
  // to check.
  if (!rows_) return std::unexpected(rows_.error());
  Rows& rows = *rows_;
  if (!rows.Next()) {
    if (auto st = rows.Err(); !st) return st;
    return std::unexpected(ErrNoRows());
  }
  auto st = rows.ScanInto(dests);
  (void)rows.Close();
  return st;
}

// ---- Querier ----

errs::Result<ExecResult> Querier::Exec(std::string_view sql, const Args& args) {
  auto lease = conn();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* c = (*lease)->get();
  ExecResult result;
  size_t next = 0;
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  // Runs the statements one after another, each taking its arguments from where the last one
  // stopped. With three arguments, a statement with one placeholder followed by one with two uses
  // the first, then the other two. A failure does not undo earlier statements unless the caller
  // holds a transaction.
  while (p < end) {
    StmtGuard g;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(c, p, static_cast<int>(end - p), &g.stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(c, rc));
    p = tail;
    if (!g.stmt) continue;  // white space or a comment
    if (auto st = bindArgs(c, g.stmt, args, next); !st) return std::unexpected(st.error());
    // Surplus arguments are refused before the last statement runs, so that
    // a refused call leaves the database as it was.
    if (lastStatement(std::string_view(p, end - p)) && next != args.size()) {
      return std::unexpected(errs::New(fmt::format("sql: expected {} arguments, got {}", next, args.size())));
    }
    // Rows a statement returns are stepped over and dropped, since it must be run to its end to
    // take full effect.
    while ((rc = sqlite3_step(g.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(sqliteError(c, rc));
    // These are overwritten by each statement, so the caller gets what the connection reports
    // after the last one.
    result.rowsAffected = sqlite3_changes64(c);
    result.lastInsertID = sqlite3_last_insert_rowid(c);
  }
  // Catches what the check in the loop cannot: a text without statements, or one whose last
  // statement is followed by a comment.
  if (next != args.size()) {
    return std::unexpected(errs::New(fmt::format("sql: expected {} arguments, got {}", next, args.size())));
  }
  return result;
}

errs::Result<Rows> Querier::Query(std::string_view sql, const Args& args) {
  auto lease = conn();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* c = (*lease)->get();
  StmtGuard g;
  // No tail is requested, so only the first statement of the text is compiled and run.
  int rc = sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &g.stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(c, rc));
  if (!g.stmt) return std::unexpected(errs::New("sql: empty query"));
  size_t next = 0;
  if (auto st = bindArgs(c, g.stmt, args, next); !st) return std::unexpected(st.error());
  if (next != args.size()) {
    return std::unexpected(errs::New(fmt::format("sql: expected {} arguments, got {}", next, args.size())));
  }
  // Taking the first step here lets a failure at run time surface from Query. Its code travels
  // into Rows, which hands it out on the first Next.
  rc = sqlite3_step(g.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(sqliteError(c, rc));
  // The exchange empties the guard, so the statement now belongs to Rows and is not finalized
  // twice.
  return Rows(std::move(*lease), std::exchange(g.stmt, nullptr), rc);
}

// ---- Tx ----

Tx::~Tx() {
  if (lease_ && !done_) (void)Rollback();
}

errs::Result<std::shared_ptr<detail::Lease>> Tx::conn() {
  if (done_ || !lease_) return std::unexpected(ErrTxDone());
  // Statements and their Rows share this one lease, so closing the Rows does not send the
  // transaction's connection back to the pool.
  return lease_;
}

errs::Status Tx::Commit() {
  if (done_ || !lease_) return std::unexpected(ErrTxDone());
  done_ = true;
  sqlite3* c = lease_->get();
  int rc = sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  errs::Status st;
  if (rc != SQLITE_OK) {
    st = std::unexpected(sqliteError(c, rc));
    // A commit refused as busy leaves the transaction open, so it is rolled back. The error is
    // built first because the ROLLBACK would replace the connection's message.
    if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  lease_.reset();
  return st;
}

errs::Status Tx::Rollback() {
  if (done_ || !lease_) return std::unexpected(ErrTxDone());
  done_ = true;
  sqlite3* c = lease_->get();
  errs::Status st;
  // SQLite ends a transaction by itself after some errors, such as a full disk. A ROLLBACK would
  // then fail, though there is nothing left to undo.
  if (!sqlite3_get_autocommit(c)) {
    int rc = sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) st = std::unexpected(sqliteError(c, rc));
  }
  lease_.reset();
  return st;
}

// ---- Handle ----

namespace {

// A querier on one connection outside the pool (the connect hook's view).
class Single final : public Querier {
 public:
  // The null pool makes the lease a loan: when the hook is done, the connection stays with
  // Handle::conn.
  explicit Single(sqlite3* c) : lease_(std::make_shared<detail::Lease>(nullptr, c)) {}

 protected:
  errs::Result<std::shared_ptr<detail::Lease>> conn() override { return lease_; }

 private:
  std::shared_ptr<detail::Lease> lease_;
};

}  // namespace

// Opens no connection yet, so a path that cannot be opened shows up at first use; Ping forces
// that.
Handle Handle::Open(std::string filename, Options opts) {
  auto pool = std::make_shared<detail::Pool>();
  pool->filename = std::move(filename);
  pool->opts = opts;
  if (opts.ctx) pool->wait = ctxWait{opts.busyTimeout, *opts.ctx};
  return Handle(std::move(pool));
}

const std::string& Handle::Filename() const { return pool_->filename; }

errs::Result<std::shared_ptr<detail::Lease>> Handle::conn() {
  ConnectHook hook;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return std::unexpected(ErrDBClosed());
    if (!pool_->idle.empty()) {
      // The connection returned last is taken first. There is no upper limit: when none is idle, a
      // new one is opened.
      sqlite3* c = pool_->idle.back();
      pool_->idle.pop_back();
      return std::make_shared<detail::Lease>(pool_, c);
    }
    // The hook is copied under the lock and called without it, so a slow open or hook does not
    // hold up other users of the pool.
    hook = pool_->hook;
  }
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(pool_->filename.c_str(), &c,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    errs::Err e = sqliteError(c, rc);
    // SQLite usually hands out a connection object even when opening fails, and it must be closed.
    // The error is built first because its message is read from that object.
    sqlite3_close_v2(c);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(c, 1);
  // A connection has one busy handler, and setting a timeout installs its own, so just one of the
  // two is used. Both come before the hook, whose statements may have to wait as well.
  if (pool_->wait) {
    endWithContext(c, *pool_->wait);
  } else {
    sqlite3_busy_timeout(c, static_cast<int>(pool_->opts.busyTimeout.count()));
  }
  if (hook) {
    Single single(c);
    if (auto st = hook(single); !st) {
      sqlite3_close_v2(c);
      return std::unexpected(st.error());
    }
  }
  return std::make_shared<detail::Lease>(pool_, c);
}

errs::Status Handle::Ping() {
  // The lease is dropped on return, which leaves the connection idle in the pool for the next
  // call. With an idle connection at hand, no SQL runs.
  auto lease = conn();
  if (!lease) return std::unexpected(lease.error());
  return {};
}

errs::Result<Tx> Handle::Begin(TxMode mode) {
  auto lease = conn();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* c = (*lease)->get();
  // BEGIN IMMEDIATE takes the write lock now, so a conflict shows here. Plain BEGIN takes no lock
  // until the first statement that needs one.
  int rc = sqlite3_exec(c, mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(c, rc));
  return Tx(std::move(*lease));
}

void Handle::CloseIdle() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(pool_->mu);
    // The list is swapped out under the lock and closed outside it. Connections on lease are not
    // touched and return to the pool later.
    idle.swap(pool_->idle);
  }
  for (sqlite3* c : idle) closeConn(c);
}

void Handle::SetConnectHook(ConnectHook hook) {
  std::lock_guard lock(pool_->mu);
  // Applies to connections opened from now on. Idle ones keep the setup they got when opened
  // unless CloseIdle removes them first.
  pool_->hook = std::move(hook);
}

errs::Status Handle::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  errs::Status st;
  for (sqlite3* c : idle) {
    if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    // Unlike sqlite3_close_v2, this reports a connection that still has open statements. The
    // fallback below then releases it anyway, and the first error is the one returned.
    int rc = sqlite3_close(c);
    if (rc != SQLITE_OK) {
      if (st) st = std::unexpected(sqliteError(c, rc));
      sqlite3_close_v2(c);
    }
  }
  return st;
}

errs::Status QuickCheck(Querier& q) {
  auto rows = q.Query("PRAGMA quick_check");
  if (!rows) return std::unexpected(rows.error());
  // One row "ok", or a row for each problem found.
  std::string found;
  while (rows->Next()) {
    std::string line;
    if (auto st = rows->Scan(&line); !st) return st;
    // Only the first problem is kept for the message, but the loop reads on so that a failure of
    // the check itself is also noticed.
    if (line != "ok" && found.empty()) found = line;
  }
  if (auto st = rows->Err(); !st) return st;
  if (!found.empty()) return std::unexpected(Damaged(found));
  return {};
}

errs::Status CopyDatabase(const sync::Context& ctx, const std::string& from, const std::string& to,
                          std::chrono::milliseconds busyTimeout) {
  // Both connections point to this struct, so it is declared before them and lives until they are
  // closed.
  const ctxWait wait{busyTimeout, ctx};
  auto open = [&](const std::string& name, int flags, sqlite3** c) -> errs::Status {
    int rc = sqlite3_open_v2(name.c_str(), c, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(*c, rc));
    sqlite3_extended_result_codes(*c, 1);
    endWithContext(*c, wait);
    return {};
  };
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  sqlite3_backup* b = nullptr;
  // Works from any stage: closing a null connection does nothing, and the backup is finished
  // before the connections it uses. An ended context wins over the given error, which would often
  // be just SQLite's "interrupted".
  auto fail = [&](errs::Err e) -> errs::Status {
    if (b) sqlite3_backup_finish(b);
    sqlite3_close_v2(dst);
    sqlite3_close_v2(src);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    return std::unexpected(std::move(e));
  };
  // Neither side is made here: a missing file is the caller's mistake.
  if (auto st = open(from, SQLITE_OPEN_READWRITE, &src); !st) return fail(st.error());
  if (auto st = open(to, SQLITE_OPEN_READWRITE, &dst); !st) return fail(st.error());
  // A copy cut short is only ever removed: it keeps no journal, which would
  // be one more file for a crash to leave.
  if (int rc = sqlite3_exec(dst, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return fail(sqliteError(dst, rc));
  }
  // One read transaction of the source for the whole copy, so that the
  // copy is one consistent state of it however many steps it takes.
  if (int rc = sqlite3_exec(src, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return fail(sqliteError(src, rc));
  }
  // The SELECT above matters because a plain BEGIN takes no read lock until something is read.
  // Errors of the backup are reported on the destination connection.
  b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return fail(sqliteError(dst, sqlite3_errcode(dst)));
  // Pages in steps of a few MiB, so that a stop need not wait for the copy
  // of a large store. The destination commits as any write does, synced
  // (synchronous FULL) before the last step returns.
  int stepped = SQLITE_OK;
  // SQLITE_OK means pages remain. SQLITE_DONE and errors, busy included, end the loop. With
  // 4096-byte pages one step is 4 MiB.
  while (stepped == SQLITE_OK) {
    if (ctx.Done()) return fail(ctx.Err());
    stepped = sqlite3_backup_step(b, 1024);
  }
  const int finished = sqlite3_backup_finish(b);
  // Cleared so that fail does not finish the same backup a second time.
  b = nullptr;
  // An error from stepping comes first, because finishing would only repeat it; the result of
  // finishing counts once the steps reached their end.
  errs::Err e = stepped != SQLITE_DONE    ? sqliteError(dst, stepped)
                : finished != SQLITE_OK ? sqliteError(dst, finished)
                                        : nullptr;
  if (e) return fail(e);
  sqlite3_exec(src, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(dst);
  sqlite3_close_v2(src);
  return {};
}

}  // namespace kelvo::common::db
