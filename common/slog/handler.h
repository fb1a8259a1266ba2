// The structured-logging facility under the logger: levels, attributes,
// records, the Handler interface that sinks implement, the JSON-lines
// handler and the process default sink.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::slog {

// A signed severity; the gaps between the named levels leave room for
// levels in between (info+2 and the like).
class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int v) : v_(v) {}
  constexpr int Int() const { return v_; }
  // The name of the nearest named level at or below, plus the signed
  // distance when not zero: "debug-4", "info", "info+2", "error+2".
  std::string String() const;
  friend constexpr auto operator<=>(Level, Level) = default;

 private:
  int v_ = 0;
};

inline constexpr Level LevelTrace{-8};
inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarn{4};
inline constexpr Level LevelError{8};
// A level no sink accepts: loggers report it disabled whatever the sink says.
inline constexpr Level LevelOff{-2586};

// One key and its value. An Attr is a Fielder of its one field, so an Attr
// passed alone among log arguments lands under its own key.
struct Attr : errs::Fielder {
  Attr() = default;
  Attr(std::string k, errs::Value v) : key(std::move(k)), value(std::move(v)) {}
  errs::FieldMap Fields() const override { return {{key, value}}; }

  std::string key;
  errs::Value value;
};

struct Record {
  errs::TimePoint time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler;
using HandlerPtr = std::shared_ptr<const Handler>;

// A sink for records. Handlers are immutable and used from many threads at
// once; WithAttrs and WithGroup derive new handlers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const sync::Context& ctx, Level level) const = 0;
  // Writes the record; the caller has checked Enabled.
  virtual errs::Status Handle(const sync::Context& ctx, Record record) const = 0;
  // A handler that writes attrs with every record.
  virtual HandlerPtr WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that nests the attributes that follow under name.
  virtual HandlerPtr WithGroup(std::string_view name) const = 0;
};

// A byte sink. Write may be called from many threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errs::Status Write(std::span<const std::byte> data) = 0;
};

// Writes to a C stream (stderr, a log file) and flushes after every write,
// so a line is never held back in a buffer when the process dies.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  errs::Status Write(std::span<const std::byte> data) override;

 private:
  std::FILE* f_;
};

// Collects everything written (tests, in-memory capture).
class StringWriter final : public Writer {
 public:
  errs::Status Write(std::span<const std::byte> data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

struct HandlerOptions {
  // The lowest level written.
  Level level = LevelInfo;
  // The text of the "level" field; when not set, Level::String in upper case
  // ("INFO", "DEBUG-4").
  std::function<std::string(Level)> levelText;
};

// Writes each record as one JSON object on one line: "time" (UTC, RFC 3339
// with up to nine fraction digits, trailing zeros dropped; the form of time
// values among the attributes too), "level", "msg", then the attributes in
// record order.
// Every line is one Write call, serialised with the other lines of this
// handler and of the handlers derived from it.
HandlerPtr NewJSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts = {});

// The process default sink: the sink of every logger without its own. Before
// anything is installed it is a JSON handler on stderr at info level.
HandlerPtr DefaultHandler();
// Installs h as the default sink (none restores the stderr handler) and
// returns the previous one. Sinks once installed stay alive for the life of
// the process, so the logging path reads the current one with a single
// atomic load and never takes a lock.
HandlerPtr SetDefaultHandler(HandlerPtr h);
// The current default sink without touching a reference count.
const Handler& DefaultSink();

// A context that never ends, shared so that disabled log calls need not
// make one.
const sync::Context& EmptyContext();

}  // namespace kelvo::common::slog
