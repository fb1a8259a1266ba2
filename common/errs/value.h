// Field values: the one value type carried by error fields, log attributes and
// every Fielder, with its text form (as a "%v" would print it) and JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvo::common::errs {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

class Value;
class Failure;
using Err = std::shared_ptr<Failure>;

// Sorted by key, so JSON objects and log records come out in key order.
using FieldMap = std::map<std::string, Value, std::less<>>;

// Anything that can describe itself as key/value fields. Passing a Fielder to
// an error constructor or a log call adds all of its fields.
class Fielder {
 public:
  virtual ~Fielder() = default;
  virtual FieldMap Fields() const = 0;
  // Text form when the Fielder is itself a field value; by default the fields.
  virtual std::string String() const;
  // JSON form when the Fielder is itself a field value; by default the fields
  // as an object.
  virtual void AppendJSON(std::string& out) const;
};

// A text that is made only when first read, then kept: an error's stack text
// is captured as return addresses when the error is made, and the addresses
// are turned into names only if someone reads the text. Safe for concurrent
// use; Get always returns the same text.
class LazyText {
 public:
  virtual ~LazyText() = default;
  virtual const std::string& Get() const = 0;
  // The text when it has been made already, else none (never makes it).
  virtual const std::string* IfMade() const = 0;
};

class Value {
 public:
  using FielderRef = std::shared_ptr<const Fielder>;
  using LazyRef = std::shared_ptr<const LazyText>;
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                               Duration, TimePoint, std::vector<std::string>, Err, FielderRef, LazyRef>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) : v_(std::string(v ? v : "")) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(TimePoint t) : v_(t) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  template <typename E>
    requires std::is_base_of_v<Failure, E>
  Value(std::shared_ptr<E> e) {
    if (e) v_ = Err(std::move(e));
  }
  Value(FielderRef f) {
    if (f) v_ = std::move(f);
  }
  // A lazy text is a text in every form (text, JSON, comparison), but never a key.
  Value(LazyRef t) {
    if (t) v_ = std::move(t);
  }
  // A Fielder given by value is copied so that the Value owns it.
  template <typename F>
    requires(std::is_base_of_v<Fielder, std::decay_t<F>> && !std::is_base_of_v<Failure, std::decay_t<F>> &&
             std::is_copy_constructible_v<std::decay_t<F>>)
  Value(F&& f) : v_(FielderRef(std::make_shared<const std::decay_t<F>>(std::forward<F>(f)))) {}

  const Storage& storage() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // Plain text is the only kind of element that can be a key.
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const Err* AsError() const { return std::get_if<Err>(&v_); }
  const LazyText* AsLazyText() const {
    const auto* t = std::get_if<LazyRef>(&v_);
    return t ? t->get() : nullptr;
  }
  // The Fielder behind this value: a Fielder, or an error that is one.
  const Fielder* AsFielder() const;

  // The value's default text form ("%v").
  std::string Text() const;
  void AppendJSON(std::string& out) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// A key/value argument list: keys are plain texts, every other element is a
// value or a standalone Fielder.
using KV = std::vector<Value>;

// Reads a key/value list into a map. Fielders contribute their fields, a text
// followed by an element is a key and its value (stored unchanged), a lone
// trailing key is stored under "!BADKEY", anything else is skipped.
void MergeKV(FieldMap& into, std::span<const Value> kv);

// Text forms shared by every package (errors, logs, messages).
std::string FormatDuration(Duration d);  // "1h2m3.5s", "250ms", "0s"
std::string FormatTime(TimePoint t);     // RFC 3339 in UTC with nanoseconds trimmed: "2026-12-14T09:21:19.5Z"
// RFC 3339 in UTC with exactly `digits` fraction digits (0 to 9), truncated:
// digits 3 gives "2026-12-14T09:21:19.500Z", digits 0 "2026-12-14T09:21:19Z".
void AppendTimeFixed(std::string& out, TimePoint t, int digits);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);
bool IsValidUTF8(std::string_view s);

// JSON helpers. Invalid UTF-8 is replaced by U+FFFD: encoding never fails.
void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONObject(std::string& out, const FieldMap& fields);

}  // namespace kelvo::common::errs
