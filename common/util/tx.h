// A rollback list for multi-step set-ups: register an undo after each step,
// call Success when all steps succeeded, and run Done on every way out so
// that a failure undoes the completed steps.
//
//   Tx tx = NewTx();
//   sync::Defer rollback([&] { (void)tx.Done(); });
//   ... step 1 ...; tx.OnFail(undo1);
//   ... step 2 ...; tx.OnFail(undo2);
//   tx.Success();
#pragma once

#include <functional>
#include <vector>

#include "common/errs/errors.h"
#include "common/util/logger.h"

namespace kelvo::common::util {

// Used by one thread, its owner.
class Tx {
 public:
  Tx() = default;
  // The logger is not owned; it must outlive the Tx.
  explicit Tx(const Logger* logger) : logger_(logger) {}

  // Registers a rollback function.
  void OnFail(std::function<errs::Status()> fn);
  // Forgets every registered function.
  void Success();
  // Runs the registered functions from the last registered to the first and
  // stops at the first failure (logged as "Rollback failed" when there is a
  // logger), which it returns; the earlier ones are not run. The list is kept.
  errs::Status Done();

 private:
  std::vector<std::function<errs::Status()>> fns_;
  const Logger* logger_ = nullptr;
};

Tx NewTx();
Tx NewTxWithDeps(const Logger* logger);

}  // namespace kelvo::common::util
