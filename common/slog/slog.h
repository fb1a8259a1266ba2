// The logging front end. A Logger carries context inherited from the logger
// it was derived from; each record flattens that context, the call's
// arguments and the process-wide log fields into one sorted set of
// attributes, adds a unique "log_id" and hands it to the sink.
//
// Arguments are key/value lists (errs::KV shape):
//  - a standalone Fielder (an Attr, an errs::Error, any Fielder) adds its
//    fields under their own keys; a standalone foreign error adds the fields
//    of errs::Wrap of it ("error", "error_stack", the global error fields);
//  - a text followed by a value is a key and its value; a Fielder value is
//    spread into one field per key, named key + "_" + field key;
//  - anything else is kept under "!BADKEY1", "!BADKEY2", ... (numbered per
//    record across all of its lists).
// Later keys win; the global log fields are applied last, so they win over
// everything.
//
// A call below the enabled level costs one level test: the arguments are not
// even converted.
#pragma once

#include <array>
#include <concepts>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "common/errs/errors.h"
#include "common/slog/handler.h"
#include "common/sync/context.h"
#include "common/util/logger.h"

namespace kelvo::common::slog {

// Anything a log call accepts as an argument.
template <typename... A>
concept LogArgs = (std::constructible_from<errs::Value, A> && ...);

// Immutable; copies share the same logger and may be used from any thread.
class Logger : public util::Logger {
 public:
  // An empty root: the process default sink, no context.
  Logger() = default;

  // False for LevelOff; otherwise whether the sink accepts the level.
  bool Enabled(Level level) const;

  // The logger's own context alone: the ancestors' args, then its own,
  // expanded like the arguments of a record.
  errs::FieldMap Fields() const;

  // Without args the same logger; else a child with the same sink that adds
  // args to every record.
  template <typename... A>
  requires LogArgs<A...> Logger With(A&&... args)
  const {
    if constexpr (sizeof...(A) == 0) {
      return *this;
    } else {
      return WithKV(errs::KV{errs::Value(std::forward<A>(args))...});
    }
  }
  Logger WithKV(errs::KV args) const;

  template <typename... A>
  requires LogArgs<A...>
  void Trace(std::string_view msg, A&&... args) const {
    if (Enabled(LevelTrace)) emit(EmptyContext(), LevelTrace, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void Debug(std::string_view msg, A&&... args) const {
    if (Enabled(LevelDebug)) emit(EmptyContext(), LevelDebug, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void Info(std::string_view msg, A&&... args) const {
    if (Enabled(LevelInfo)) emit(EmptyContext(), LevelInfo, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void Warn(std::string_view msg, A&&... args) const {
    if (Enabled(LevelWarn)) emit(EmptyContext(), LevelWarn, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void Error(std::string_view msg, A&&... args) const {
    if (Enabled(LevelError)) emit(EmptyContext(), LevelError, msg, std::forward<A>(args)...);
  }

  template <typename... A>
  requires LogArgs<A...>
  void TraceContext(const sync::Context& ctx, std::string_view msg, A&&... args) const {
    if (Enabled(LevelTrace)) emit(ctx, LevelTrace, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void DebugContext(const sync::Context& ctx, std::string_view msg, A&&... args) const {
    if (Enabled(LevelDebug)) emit(ctx, LevelDebug, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void InfoContext(const sync::Context& ctx, std::string_view msg, A&&... args) const {
    if (Enabled(LevelInfo)) emit(ctx, LevelInfo, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void WarnContext(const sync::Context& ctx, std::string_view msg, A&&... args) const {
    if (Enabled(LevelWarn)) emit(ctx, LevelWarn, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void ErrorContext(const sync::Context& ctx, std::string_view msg, A&&... args) const {
    if (Enabled(LevelError)) emit(ctx, LevelError, msg, std::forward<A>(args)...);
  }

  template <typename... A>
  requires LogArgs<A...>
  void Log(Level level, std::string_view msg, A&&... args) const {
    if (Enabled(level)) emit(EmptyContext(), level, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  requires LogArgs<A...>
  void LogContext(const sync::Context& ctx, Level level, std::string_view msg, A&&... args) const {
    if (Enabled(level)) emit(ctx, level, msg, std::forward<A>(args)...);
  }
  // LogContext with the arguments already collected.
  void LogContextKV(const sync::Context& ctx, Level level, std::string_view msg,
                    std::span<const errs::Value> args) const;

  // The rollback list's logging interface (util::Logger).
  void Warn(std::string_view msg, const errs::KV& args) const override;

  // The same logger: one made by the other's With without arguments, or a copy.
  friend bool operator==(const Logger& a, const Logger& b) { return a.node_ == b.node_; }

 private:
  friend Logger New();
  friend Logger NewWithLoggerKV(HandlerPtr sink, errs::KV args);
  struct Node;

  explicit Logger(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  template <typename... A>
  void emit(const sync::Context& ctx, Level level, std::string_view msg, A&&... args) const {
    const std::array<errs::Value, sizeof...(A)> kv{errs::Value(std::forward<A>(args))...};
    LogContextKV(ctx, level, msg, kv);
  }

  // None: an empty root (default sink, no context).
  std::shared_ptr<const Node> node_;
};

// The process root logger: no sink of its own, no context.
const Logger& Default();
// A new empty root logger.
Logger New();
// A root logger with its own sink and context.
Logger NewWithLoggerKV(HandlerPtr sink, errs::KV args);
template <typename... A>
requires LogArgs<A...> Logger NewWithLogger(HandlerPtr sink, A&&... args) {
  return NewWithLoggerKV(std::move(sink), errs::KV{errs::Value(std::forward<A>(args))...});
}

// Package forms: the same on Default().
template <typename... A>
requires LogArgs<A...> Logger With(A&&... args) { return Default().With(std::forward<A>(args)...); }
template <typename... A>
requires LogArgs<A...>
void Trace(std::string_view msg, A&&... args) { Default().Trace(msg, std::forward<A>(args)...); }
template <typename... A>
requires LogArgs<A...>
void Debug(std::string_view msg, A&&... args) { Default().Debug(msg, std::forward<A>(args)...); }
template <typename... A>
requires LogArgs<A...>
void Info(std::string_view msg, A&&... args) { Default().Info(msg, std::forward<A>(args)...); }
template <typename... A>
requires LogArgs<A...>
void Warn(std::string_view msg, A&&... args) { Default().Warn(msg, std::forward<A>(args)...); }
template <typename... A>
requires LogArgs<A...>
void Error(std::string_view msg, A&&... args) { Default().Error(msg, std::forward<A>(args)...); }

// The process-wide log fields, applied to every record after its own
// arguments. Separate from the global error fields of errs.
errs::KV Fields();
void AddFieldsKV(errs::KV kv);
void SetFieldsKV(errs::KV kv);
template <typename... A>
requires LogArgs<A...>
void AddFields(A&&... kv) { AddFieldsKV(errs::KV{errs::Value(std::forward<A>(kv))...}); }
template <typename... A>
requires LogArgs<A...>
void SetFields(A&&... kv) { SetFieldsKV(errs::KV{errs::Value(std::forward<A>(kv))...}); }

}  // namespace kelvo::common::slog
