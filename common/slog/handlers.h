// Handlers that combine or decorate other handlers: fan-out to several sinks,
// the sink that drops everything, and the one that adds the current trace
// span to every record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/slog/handler.h"

namespace kelvo::common::slog {

// Hands every record to each of its handlers in order.
class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<HandlerPtr> handlers);
  // True as soon as one handler, asked in order, is enabled.
  bool Enabled(const sync::Context& ctx, Level level) const override;
  // Each handler gets its own copy of the record, without being asked
  // whether it is enabled; the first failure stops the rest and is returned.
  errs::Status Handle(const sync::Context& ctx, Record record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

 private:
  std::vector<HandlerPtr> handlers_;
};

HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers);

// Accepts no level and writes nothing (the log level "off").
class DiscardHandler final : public Handler, public std::enable_shared_from_this<DiscardHandler> {
 public:
  bool Enabled(const sync::Context&, Level) const override { return false; }
  errs::Status Handle(const sync::Context&, Record) const override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return self(); }
  HandlerPtr WithGroup(std::string_view) const override { return self(); }

 private:
  HandlerPtr self() const;
};

// A W3C trace-context span: a 16-byte trace id and an 8-byte span id. It is
// valid when neither id is all zero.
struct TraceSpan {
  std::array<std::uint8_t, 16> traceId{};
  std::array<std::uint8_t, 8> spanId{};
  bool Valid() const;
};

// A context that carries span, for the trace handler to find.
sync::Context WithTraceSpan(const sync::Context& ctx, TraceSpan span);
std::optional<TraceSpan> TraceSpanFrom(const sync::Context& ctx);

// Wraps h: when the record's context carries a valid span, "trace_id" and
// "span_id" (lower-case hex) are added at the end of the record.
HandlerPtr NewTraceHandler(HandlerPtr h);

}  // namespace kelvo::common::slog
