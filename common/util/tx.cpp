#include "common/util/tx.h"

namespace kelvo::common::util {

void Tx::OnFail(std::function<errs::Status()> fn) { fns_.push_back(std::move(fn)); }

void Tx::Success() { fns_.clear(); }

errs::Status Tx::Done() {
  for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) {
    if (!*it) continue;
    errs::Status st = (*it)();
    if (!st) {
      if (logger_) logger_->Warn("Rollback failed", {"error", st.error()});
      return st;
    }
  }
  return {};
}

Tx NewTx() { return Tx(); }

Tx NewTxWithDeps(const Logger* logger) { return Tx(logger); }

}  // namespace kelvo::common::util
