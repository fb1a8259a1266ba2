// A value computed once, on first use.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errs/errors.h"

namespace kelvo::common::util {

template <typename T>
class LazyValue {
 public:
  explicit LazyValue(std::function<errs::Result<T>()> fn) : fn_(std::move(fn)) {}
  LazyValue(const LazyValue&) = delete;
  LazyValue& operator=(const LazyValue&) = delete;

  // The result of the single run of the function. The first caller runs it;
  // concurrent callers wait for that run. A failure is kept like a value:
  // the function never runs again.
  errs::Result<T> Get() {
    std::call_once(once_, [this] {
      result_.emplace(fn_());
      fn_ = nullptr;  // release whatever the function captured
    });
    return *result_;
  }

 private:
  std::once_flag once_;
  std::function<errs::Result<T>()> fn_;
  std::optional<errs::Result<T>> result_;
};

}  // namespace kelvo::common::util
