// Small generic operations over lists and values, used inline everywhere.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::util {

template <std::ranges::input_range R>
using ElementOf = std::ranges::range_value_t<R>;

// f(x) for every element, same order and length.
template <std::ranges::input_range R, typename F>
auto Map(const R& list, F&& f) {
  using U = std::decay_t<std::invoke_result_t<F&, const ElementOf<R>&>>;
  std::vector<U> out;
  if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(list));
  for (const auto& x : list) out.push_back(std::invoke(f, x));
  return out;
}

// Map with an f that returns errs::Result<U>: the first failure, alone, or
// every result.
template <std::ranges::input_range R, typename F>
auto MapE(const R& list, F&& f) {
  using U = typename std::decay_t<std::invoke_result_t<F&, const ElementOf<R>&>>::value_type;
  std::vector<U> out;
  if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(list));
  for (const auto& x : list) {
    auto r = std::invoke(f, x);
    if (!r) return errs::Result<std::vector<U>>(std::unexpected(std::move(r).error()));
    out.push_back(std::move(*r));
  }
  return errs::Result<std::vector<U>>(std::move(out));
}

// The elements for which pred is true, order kept.
template <std::ranges::input_range R, typename P>
std::vector<ElementOf<R>> Filter(const R& list, P&& pred) {
  std::vector<ElementOf<R>> out;
  for (const auto& x : list) {
    if (std::invoke(pred, x)) out.push_back(x);
  }
  return out;
}

// The first element for which pred is true, if any.
template <std::ranges::input_range R, typename P>
std::optional<ElementOf<R>> Find(const R& list, P&& pred) {
  for (const auto& x : list) {
    if (std::invoke(pred, x)) return x;
  }
  return std::nullopt;
}

// keyFn(x) -> x; a later element with an equal key replaces an earlier one.
template <std::ranges::input_range R, typename F>
auto AsMap(const R& list, F&& keyFn) {
  using K = std::decay_t<std::invoke_result_t<F&, const ElementOf<R>&>>;
  std::map<K, ElementOf<R>> out;
  for (const auto& x : list) out.insert_or_assign(std::invoke(keyFn, x), x);
  return out;
}

// True when both lists have the same length and every value occurs equally
// often in both.
template <typename T>
bool SlicesEqualNoOrder(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  if constexpr (std::totally_ordered<T>) {
    std::map<T, std::int64_t> counts;
    for (const auto& x : a) ++counts[x];
    for (const auto& x : b) {
      auto it = counts.find(x);
      if (it == counts.end() || it->second == 0) return false;
      --it->second;
    }
    return true;
  } else {
    std::vector<bool> used(b.size());
    for (const auto& x : a) {
      bool matched = false;
      for (size_t i = 0; i < b.size() && !matched; ++i) {
        if (!used[i] && b[i] == x) used[i] = matched = true;
      }
      if (!matched) return false;
    }
    return true;
  }
}

template <typename T>
concept Number = std::integral<T> || std::floating_point<T>;

// Sum divided by count; NaN for no numbers.
template <Number T>
double Mean(const std::vector<T>& numbers) {
  if (numbers.empty()) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (T x : numbers) sum += static_cast<double>(x);
  return sum / static_cast<double>(numbers.size());
}

// The mean of the squared deviations from the mean (population variance).
template <Number T>
double Variance(const std::vector<T>& numbers) {
  if (numbers.empty()) return std::numeric_limits<double>::quiet_NaN();
  double mean = Mean(numbers);
  double sum = 0;
  for (T x : numbers) {
    double d = static_cast<double>(x) - mean;
    sum += d * d;
  }
  return sum / static_cast<double>(numbers.size());
}

template <Number T>
double StdDev(const std::vector<T>& numbers) {
  return std::sqrt(Variance(numbers));
}

// def when value is the zero value of its type, else value.
template <typename T>
T OrDefault(const T& value, const T& def) {
  return value == T{} ? def : value;
}

// def when the list is absent; a present list, even an empty one, unchanged.
template <typename T>
std::vector<T> OrDefaultSlice(const std::optional<std::vector<T>>& list, const std::vector<T>& def) {
  return list ? *list : def;
}

// A value that threads load and store as a whole.
template <typename T>
class AtomicValue {
 public:
  explicit AtomicValue(T v = T{}) : v_(std::move(v)) {}
  T Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_;
};

// Stops the process, with the error's text on stderr, when err is present.
// For start-up steps that cannot fail in a working installation.
void MustSucceed(const errs::Err& err);
void MustSucceed(const errs::Status& st);

std::string Uint32ToString(std::uint32_t v);

}  // namespace kelvo::common::util
