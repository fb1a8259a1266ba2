// The one error value of the system: a message, an ordered list of codes, the
// wrapped cause and key/value fields (always "error" and "error_stack").
//
// Every failure is an Err: a shared handle to a Failure. Error is the coded
// kind; foreign failures (errno, sentinels, context ends) are other Failures
// and may stand in a cause chain between two Errors.
#pragma once

#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/value.h"

namespace kelvo::common::errs {

// Anything that failed. Text is the full error text (Go's Error()).
class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or none.
  virtual Err Unwrap() const { return nullptr; }
};

template <typename T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

inline Status Ok() { return {}; }

using Code = std::string;

class Codes : public std::vector<Code> {
 public:
  using std::vector<Code>::vector;
  bool Has(std::string_view code) const;
  std::string String() const;  // joined with ","
  std::vector<std::string> Strings() const { return {begin(), end()}; }
};

class Error;
using ErrorPtr = std::shared_ptr<Error>;

class Error final : public Failure, public Fielder {
 public:
  errs::Codes Codes() const;
  // The full text: the message and every field, "msg (k=v, k=v)".
  std::string Text() const override;
  // The field map itself (a snapshot; the fields never change after publication).
  FieldMap Fields() const override;
  std::string MarshalJSON() const;
  std::string Message() const;
  // Replaces the message only; the "error" field keeps its old value.
  void SetMessage(std::string msg);
  Err Unwrap() const override;

  std::string String() const override { return Text(); }
  void AppendJSON(std::string& out) const override;

 private:
  friend ErrorPtr NewCodesKV(errs::Codes codes, std::string msg, std::span<const Value> kv);
  friend ErrorPtr WrapCodeMessageKV(std::string_view code, std::string_view msg, Err err, std::span<const Value> kv);

  mutable std::shared_mutex mu_;
  std::string message_;
  errs::Codes codes_;
  Err err_;
  FieldMap fields_;
};

// Constructors. kv is a key/value list (see MergeKV); the process-wide global
// fields are merged last, so they win over the call's keys.
// The two forms that all others use; kv already collected.
ErrorPtr NewCodesKV(Codes codes, std::string msg, std::span<const Value> kv);
ErrorPtr WrapCodeMessageKV(std::string_view code, std::string_view msg, Err err, std::span<const Value> kv);

template <typename... A>
ErrorPtr NewCodes(Codes codes, std::string msg, A&&... kv) {
  return NewCodesKV(std::move(codes), std::move(msg), KV{Value(std::forward<A>(kv))...});
}
template <typename... A>
ErrorPtr WrapCodeMessage(std::string_view code, std::string_view msg, Err err, A&&... kv) {
  return WrapCodeMessageKV(code, msg, std::move(err), KV{Value(std::forward<A>(kv))...});
}

template <typename... A>
ErrorPtr New(std::string msg, A&&... kv) {
  return NewCodesKV({}, std::move(msg), KV{Value(std::forward<A>(kv))...});
}
template <typename... A>
ErrorPtr NewCode(std::string_view code, std::string msg, A&&... kv) {
  Codes codes;
  if (!code.empty()) codes.emplace_back(code);
  return NewCodesKV(std::move(codes), std::move(msg), KV{Value(std::forward<A>(kv))...});
}
template <typename... A>
ErrorPtr Wrap(Err err, A&&... kv) {
  return WrapCodeMessageKV({}, {}, std::move(err), KV{Value(std::forward<A>(kv))...});
}
template <typename... A>
ErrorPtr WrapMessage(std::string_view msg, Err err, A&&... kv) {
  return WrapCodeMessageKV({}, msg, std::move(err), KV{Value(std::forward<A>(kv))...});
}
template <typename... A>
ErrorPtr WrapCode(std::string_view code, Err err, A&&... kv) {
  return WrapCodeMessageKV(code, {}, std::move(err), KV{Value(std::forward<A>(kv))...});
}

// The nearest Error in the cause chain of err, or none.
ErrorPtr Nearest(const Err& err);
// True when the nearest Error in the chain of err has the code.
bool HasCode(const Err& err, std::string_view code);
// True when target (by identity) is err or stands in its cause chain.
bool Is(const Err& err, const Err& target);

// The process-wide global error fields.
KV GlobalFields();
void AddFields(KV kv);
void SetFields(KV kv);
template <typename... A>
void AddFields(A&&... kv) {
  AddFields(KV{Value(std::forward<A>(kv))...});
}
template <typename... A>
void SetFields(A&&... kv) {
  SetFields(KV{Value(std::forward<A>(kv))...});
}

// The trimmed stack text of the calling thread, innermost frame first.
std::string Stack();

// Foreign (uncoded) failures.
// A plain text error, the usual sentinel: compare with Is. Sentinels are
// made once and never destroyed (`*new`), so that detached threads may still
// return them while the process exits.
Err Plain(std::string text);
// "%w: %s": the text of cause, ": " and detail; unwraps to cause.
Err Annotate(Err cause, std::string_view detail);
// An operating-system error number with the operation that failed, such as
// "open /x: No such file or directory" (errno) or a Win32 error.
class SysError final : public Failure {
 public:
  SysError(int code, std::string op, std::string text) : code_(code), op_(std::move(op)), text_(std::move(text)) {}
  std::string Text() const override { return op_.empty() ? text_ : op_ + ": " + text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string op_;
  std::string text_;
};
Err Errno(int errnum, std::string_view op);
// The number of the first SysError in err's cause chain, 0 when it has none.
int SysCode(const Err& err);

// The first failure of type T in the cause chain of err, or none.
template <typename T>
std::shared_ptr<T> As(Err err) {
  for (; err; err = err->Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<T>(err)) return t;
  }
  return nullptr;
}
// Errors joined with a line break; absent ones left out; none at all gives none.
Err Join(std::initializer_list<Err> errs);

}  // namespace kelvo::common::errs
