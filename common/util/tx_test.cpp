#include "common/util/tx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::common::util {
namespace {

struct recordingLogger : Logger {
  void Warn(std::string_view msg, const errs::KV& args) const override {
    records.push_back(std::string(msg));
    this->args = args;
  }
  mutable std::vector<std::string> records;
  mutable errs::KV args;
};

TEST(TxTest, DoneRollsBackNewestFirstAndStopsAtTheFirstFailure) {
  recordingLogger log;
  Tx tx = NewTxWithDeps(&log);
  std::vector<std::string> ran;
  errs::Err bFailed = errs::Plain("b failed");
  auto step = [&ran](std::string name, errs::Err err = nullptr) {
    return [&ran, name, err]() -> errs::Status {
      ran.push_back(name);
      if (err) return std::unexpected(err);
      return {};
    };
  };
  tx.OnFail(step("A"));
  tx.OnFail(step("B", bFailed));
  tx.OnFail(step("C"));
  auto st = tx.Done();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), bFailed);
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(log.records, std::vector<std::string>{"Rollback failed"});
  EXPECT_EQ(log.args, (errs::KV{"error", bFailed}));

  // The list is kept: a second Done runs again.
  ran.clear();
  EXPECT_FALSE(tx.Done());
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B"}));
}

TEST(TxTest, SuccessForgetsTheRollbacks) {
  Tx tx = NewTx();  // no logger: a failure is only returned
  int runs = 0;
  tx.OnFail([&]() -> errs::Status {
    ++runs;
    return std::unexpected(errs::Plain("x"));
  });
  EXPECT_FALSE(tx.Done());
  tx.Success();
  EXPECT_TRUE(tx.Done());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelvo::common::util
