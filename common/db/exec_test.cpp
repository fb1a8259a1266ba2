/*
 * Checks ExecTx and ReadAll against a real database file in a fresh temporary directory. The
 * metrics are process-wide and keep their values between tests, so the fixture records them at the
 * start and the tests compare only the changes. Row counts then show whether a transaction took
 * effect.
 */
#include "common/db/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace kelvo::dbtest {
namespace {

using namespace common::db;
namespace errs = common::errs;

// Transactions run from the test bodies, so that is the caller label.
const std::vector<std::string> kSuccess = {"exec_test.cpp.TestBody", "<transaction>", "success"};
const std::vector<std::string> kError = {"exec_test.cpp.TestBody", "<transaction>", "error"};
const std::vector<std::string> kDuration = {"exec_test.cpp.TestBody", "<transaction>"};

class ExecTxTest : public ::testing::Test {
 protected:
  ExecTxTest() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-exec-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    h_ = Handle::Open((dir_ / "t.db").string());
    EXPECT_TRUE(h_.Exec("CREATE TABLE t (a)"));
    success_ = QueryTotal().Value(kSuccess);
    error_ = QueryTotal().Value(kError);
    observed_ = QueryDuration().Count(kDuration);
  }
  ~ExecTxTest() override {
    (void)h_.Close();
    // Runs after Close, so that the database file is no longer in use.
    std::filesystem::remove_all(dir_);
  }
  // Changes of the metrics since the test began.
  double successes() const { return QueryTotal().Value(kSuccess) - success_; }
  double errors() const { return QueryTotal().Value(kError) - error_; }
  uint64_t observed() const { return QueryDuration().Count(kDuration) - observed_; }
  std::int64_t rows() {
    // Starts at a value that count(*) cannot give, so a failed scan does not pass for an empty
    // table.
    std::int64_t n = -1;
    EXPECT_TRUE(h_.QueryRow("SELECT count(*) FROM t").Scan(&n));
    return n;
  }

  std::filesystem::path dir_;
  // The constructor body replaces this handle with the one for the temporary file.
  Handle h_ = Handle::Open("");
  double success_ = 0, error_ = 0;
  uint64_t observed_ = 0;
};

TEST_F(ExecTxTest, CommitIsCountedAndObserved) {
  ASSERT_TRUE(ExecTx(h_, [](Tx& tx) -> errs::Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return {};
  }));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(successes(), 1);
  EXPECT_EQ(errors(), 0);
  EXPECT_EQ(observed(), 1u);
  EXPECT_NE(QueryTotal().Help(), "");
  EXPECT_EQ(QueryDuration().Buckets(), (std::vector<double>{0.01, 0.05, 0.1, 0.5, 1, 3, 10, 30, 90, 180, 300, 600}));
}

TEST_F(ExecTxTest, FailedBodyRollsBackAndLeavesTheMetricsAlone) {
  errs::Err boom = errs::New("boom");
  auto st = ExecTx(h_, [&](Tx& tx) -> errs::Status {
    // The insert itself succeeds, so the later count of 0 rows shows that the rollback undid it.
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (1)"));
    return std::unexpected(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom) << "returned unchanged";
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(successes(), 0);
  EXPECT_EQ(errors(), 0);
  EXPECT_EQ(observed(), 0u);
}

TEST_F(ExecTxTest, BeginAndCommitFailuresAreCountedAsErrors) {
  // A deferred key is checked at commit, so the insert without a parent succeeds and only Commit
  // fails.
  ASSERT_TRUE(h_.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  // SQLite keeps the foreign_keys setting per connection. Idle ones are closed so that the
  // transaction opens a new one, which runs the hook.
  h_.CloseIdle();
  h_.SetConnectHook([](Querier& q) -> errs::Status {
    if (auto r = q.Exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
    return {};
  });
  auto st = ExecTx(h_, [](Tx& tx) -> errs::Status {
    if (auto r = tx.Exec("INSERT INTO child VALUES (1); INSERT INTO t VALUES (1)"); !r) {
      return std::unexpected(r.error());
    }
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "failed to commit transaction: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(errors(), 1);

  ASSERT_TRUE(h_.Close());
  // The error count goes from 1 to 2, as Begin fails on the closed handle and fn is not run.
  st = ExecTx(h_, [](Tx&) -> errs::Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "cannot start transaction: sql: database is closed");
  EXPECT_EQ(errors(), 2);
  EXPECT_EQ(successes(), 0);
  EXPECT_EQ(observed(), 0u);
}

TEST_F(ExecTxTest, ReadAllCollectsRowsInOrder) {
  // The column has no declared type, so SQLite stores 'x' as text next to the integers.
  ASSERT_TRUE(h_.Exec("INSERT INTO t VALUES (3), (1), ('x'), (2)"));
  std::function<errs::Result<std::int64_t>(Rows&)> readInt = [](Rows& r) -> errs::Result<std::int64_t> {
    std::int64_t v = 0;
    if (auto st = r.Scan(&v); !st) return std::unexpected(st.error());
    return v;
  };
  // Ordering by rowid gives insertion order, 3, 1, 2, so a result sorted by value would fail.
  auto good = h_.Query("SELECT a FROM t WHERE a != 'x' ORDER BY rowid");
  ASSERT_TRUE(good);
  EXPECT_EQ(ReadAll(*good, readInt), (std::vector<std::int64_t>{3, 1, 2}));

  auto none = h_.Query("SELECT a FROM t WHERE 0");
  ASSERT_TRUE(none);
  auto empty = ReadAll(*none, readInt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto bad = h_.Query("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(bad);
  // The first two rows, 3 and 1, are read before 'x' fails; the result then holds the error and no
  // partial list.
  auto failed = ReadAll(*bad, readInt);
  ASSERT_FALSE(failed);
  EXPECT_THAT(errs::Nearest(failed.error())->Message(), ::testing::StartsWith("error reading entity: sql: Scan error"));
}

}  // namespace
}  // namespace kelvo::dbtest
