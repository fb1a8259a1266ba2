#include "common/db/sql.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace kelvo::dbtest {
namespace {

using namespace common::db;
namespace errs = common::errs;
using ::testing::HasSubstr;

// Handles are locals of the test bodies, so they are destroyed before the fixture's destructor
// removes the directory holding their file.
class SQLTest : public ::testing::Test {
 protected:
  SQLTest() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-sql-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    file_ = (dir_ / "t.db").string();
  }
  ~SQLTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string file_;
};

// Falls back to the error's full text when Nearest finds nothing in the chain.
std::string message(const errs::Err& err) {
  auto e = errs::Nearest(err);
  return e ? e->Message() : err->Text();
}

// The table name is concatenated because SQL placeholders stand for values, not identifiers.
// Taking a Querier lets the same count run on the pool or inside an open transaction.
std::string count(Querier& q, const std::string& table) {
  std::string n;
  auto st = q.QueryRow("SELECT count(*) FROM " + table).Scan(&n);
  EXPECT_TRUE(st) << st.error()->Text();
  return n;
}

TEST_F(SQLTest, ScanConvertsColumnsLikeTheirTargets) {
  auto h = Handle::Open(file_);
  // Each case reads one SQL value into one kind of target and prints it.
  using Read = std::function<errs::Result<std::string>(Row)>;
  // The type of v picks the Dest alternative that Scan uses. The lambda keeps its own copy of v,
  // and is mutable so that Scan can write to it.
  auto as = [](auto v, auto print) -> Read {
    return [=](Row row) mutable -> errs::Result<std::string> {
      if (auto st = row.Scan(&v); !st) return std::unexpected(st.error());
      return print(v);
    };
  };
  Read text = as(std::string(), [](const std::string& s) { return s; });
  Read optText = as(std::optional<std::string>(), [](const auto& s) { return s ? *s : "<null>"; });
  Read i64 = as(std::int64_t(), [](auto v) { return std::to_string(v); });
  Read optI64 = as(std::optional<std::int64_t>(), [](const auto& v) { return v ? std::to_string(*v) : "<null>"; });
  Read i32 = as(std::int32_t(), [](auto v) { return std::to_string(v); });
  Read u64 = as(std::uint64_t(), [](auto v) { return std::to_string(v); });
  // The numeric cases sit at range edges: 3000000000 exceeds the int32 maximum of 2147483647, and
  // 18446744073709551615 (2^64 - 1) is given as text because a SQLite integer is signed and cannot
  // hold it.
  struct Case {
    const char* value;
    Read read;
    std::string want;  // or the error text it must contain
    bool fails = false;
  } cases[] = {
      {"'abc'", text, "abc"},
      {"42", text, "42"},
      {"NULL", text, "converting NULL to string is unsupported", true},
      {"NULL", optText, "<null>"},
      {"'x'", optText, "x"},
      {"'17'", i64, "17"},
      {"'12ab'", i64, "invalid syntax", true},
      {"NULL", i64, "converting NULL to int64 is unsupported", true},
      {"NULL", optI64, "<null>"},
      {"-5", optI64, "-5"},
      {"3000000000", i32, "out of range", true},
      {"-1", u64, "out of range", true},
      {"'18446744073709551615'", u64, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto got = c.read(h.QueryRow(std::string("SELECT ") + c.value + " AS v"));
    if (c.fails) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_THAT(got.error()->Text(), HasSubstr(c.want)) << c.value;
      // The name v in the error comes from the "AS v" alias in the query.
      EXPECT_THAT(got.error()->Text(), HasSubstr("Scan error on column index 0, name \"v\"")) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error()->Text();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

TEST_F(SQLTest, ArgumentsBindInOrderAcrossABatch) {
  auto h = Handle::Open(file_);
  ASSERT_TRUE(h.Exec("CREATE TABLE t (a, b)"));
  // The four arguments are split by placeholder count: the first INSERT takes 1 and "one", the
  // second takes NULL (the empty optional) and 9.
  auto r = h.Exec("INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?, ?);",
                  {1, "one", std::optional<std::string>(), std::uint64_t{9}});
  ASSERT_TRUE(r) << r.error()->Text();
  // Two rows were inserted, but the count covers the last statement alone.
  EXPECT_EQ(r->rowsAffected, 1);
  std::string got;
  // quote() turns NULL into the text NULL, which keeps the concatenation from becoming NULL, and
  // puts quotes around text so that it differs from a number.
  ASSERT_TRUE(h.QueryRow("SELECT group_concat(quote(a) || ':' || quote(b), ',') FROM t").Scan(&got));
  EXPECT_EQ(got, "1:'one',NULL:9");

  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer.
  struct Case {
    const char* sql;
    Args args;
    std::string error;
  } cases[] = {
      {"INSERT INTO t VALUES (?, ?)", {1}, "sql: expected 2 arguments, got 1"},
      {"INSERT INTO t VALUES (?, ?)", {1, 2, 3}, "sql: expected 2 arguments, got 3"},
      {"INSERT INTO t VALUES (?, 0)", {std::uint64_t{1} << 63}, "sql: uint64 values with high bit set are not supported"},
  };
  for (const auto& c : cases) {
    auto bad = h.Exec(c.sql, c.args);
    ASSERT_FALSE(bad) << c.sql;
    EXPECT_EQ(message(bad.error()), c.error);
  }
  // The two rows are those of the batch above.
  EXPECT_EQ(count(h, "t"), "2") << "a refused statement does not run";
}

TEST_F(SQLTest, SingleRowLookupsTellMissingRowsFromFailures) {
  auto h = Handle::Open(file_);
  ASSERT_TRUE(h.Exec("CREATE TABLE t (a)"));
  std::string v;
  auto none = h.QueryRow("SELECT a FROM t WHERE a = ?", {"x"}).Scan(&v);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoRows());

  auto missing = h.QueryRow("SELECT a FROM nowhere").Scan(&v);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(errs::Is(missing.error(), ErrNoRows()));
  EXPECT_TRUE(IsNoSuchTable(missing.error(), "nowhere"));
  EXPECT_FALSE(IsNoSuchTable(missing.error(), "t"));
  auto sqlErr = errs::As<SQLiteError>(missing.error());
  ASSERT_TRUE(sqlErr);
  EXPECT_EQ(sqlErr->Primary(), SQLITE_ERROR);
}

TEST_F(SQLTest, TransactionsRollBackUnlessCommitted) {
  auto h = Handle::Open(file_);
  ASSERT_TRUE(h.Exec("CREATE TABLE t (a)"));
  {
    auto tx = h.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(h, "t"), "0") << "a dropped transaction is rolled back";

  auto tx = h.Begin(TxMode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  // Counting through the transaction uses its own connection, which sees the row before it is
  // committed.
  EXPECT_EQ(count(*tx, "t"), "1");
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count(h, "t"), "1");
  EXPECT_EQ(tx->Rollback().error(), ErrTxDone());
  EXPECT_EQ(tx->Commit().error(), ErrTxDone());
  EXPECT_EQ(tx->Exec("INSERT INTO t VALUES (2)").error(), ErrTxDone());

  // A COMMIT that fails ends the transaction; its changes are gone and the
  // connection serves the next statement.
  ASSERT_TRUE(h.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                     "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  // SQLite keeps foreign_keys per connection and ignores changes to it inside a transaction.
  // Dropping the free connections makes Begin open a new one, where the hook runs before BEGIN.
  h.CloseIdle();
  h.SetConnectHook([](Querier& q) -> errs::Status {
    if (auto r = q.Exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
    return {};
  });
  auto fk = h.Begin();
  ASSERT_TRUE(fk);
  // The constraint is deferred, so inserting 7 without a parent succeeds here and is checked at
  // COMMIT.
  ASSERT_TRUE(fk->Exec("INSERT INTO child VALUES (7)"));
  auto st = fk->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(fk->Rollback().error(), ErrTxDone());
  // SQLite leaves a transaction open when a deferred foreign key fails its COMMIT, so a count of 0
  // shows that Commit also rolled back.
  EXPECT_EQ(count(h, "child"), "0");
}

TEST_F(SQLTest, EveryNewConnectionGetsTheBusyWaitAndTheHook) {
  auto h = Handle::Open(file_, {.busyTimeout = std::chrono::milliseconds(6500)});
  std::atomic<int> hooked = 0;
  h.SetConnectHook([&](Querier& q) -> errs::Status {
    ++hooked;
    if (auto r = q.Exec("PRAGMA temp_store = memory"); !r) return std::unexpected(r.error());
    return {};
  });
  // Two result sets held open at once run on two connections.
  auto a = h.Query("PRAGMA busy_timeout");
  // The first result set still holds its connection, so this query has to open another.
  auto b = h.Query("PRAGMA temp_store");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  std::int64_t busy = 0, temp = 0;
  ASSERT_TRUE(a->Next() && a->Scan(&busy));
  ASSERT_TRUE(b->Next() && b->Scan(&temp));
  EXPECT_EQ(busy, 6500);
  // SQLite reports temp_store = memory as 2.
  EXPECT_EQ(temp, 2);
  EXPECT_EQ(hooked, 2);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(h.QueryRow("PRAGMA busy_timeout").Scan(&busy));
  EXPECT_EQ(hooked, 2) << "free connections are reused";

  // A failing hook fails the statement that needed the connection.
  h.CloseIdle();
  // Without the CloseIdle before it, the next statement would reuse a free connection and this
  // hook would not run.
  h.SetConnectHook([](Querier&) -> errs::Status { return std::unexpected(errs::New("hook broke")); });
  auto r = h.Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "hook broke");
}

TEST_F(SQLTest, ClosedHandleRefusesWorkButFinishesOpenResultSets) {
  auto h = Handle::Open(file_);
  ASSERT_TRUE(h.Exec("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)"));
  auto rows = h.Query("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows);
  // Query has fetched only the first row by now, so reading the second one shows that the held
  // connection outlives Close.
  ASSERT_TRUE(h.Close());
  EXPECT_EQ(h.Exec("SELECT 1").error(), ErrDBClosed());
  EXPECT_EQ(h.Ping().error(), ErrDBClosed());
  int n = 0;
  while (rows->Next()) ++n;
  // Next returns false both at the end and on failure; Err tells them apart.
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(n, 2);
}

TEST_F(SQLTest, ConcurrentWritersAndReadersShareThePool) {
  auto h = Handle::Open(file_);
  // WAL mode is stored in the database file, so connections opened later by the threads use it
  // too.
  ASSERT_TRUE(h.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (worker, n)"));
  constexpr int kThreads = 6, kRows = 30;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int w = 0; w < kThreads; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        if (!h.Exec("INSERT INTO t VALUES (?, ?)", {w, i})) ++failures;
        std::int64_t mine = 0;
        // Each worker number is written by one thread, so after insert i the count is exactly i +
        // 1, even if the read runs on a different connection.
        if (!h.QueryRow("SELECT count(*) FROM t WHERE worker = ?", {w}).Scan(&mine) || mine != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(h, "t"), std::to_string(kThreads * kRows));
}

}  // namespace
}  // namespace kelvo::dbtest
