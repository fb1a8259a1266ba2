/*
 * Builds log handlers out of other handlers: one passes a record along a list, one adds the trace
 * ids found in the context before passing it on, and one drops it. WithTraceSpan stores the span
 * under a private key, which the trace handler and TraceSpanFrom read back. Deriving with
 * attributes or a group derives the inner handlers and wraps the results again, so fan-out and
 * trace ids survive it.
 */
#include "common/slog/handlers.h"

#include <algorithm>

namespace kelvo::common::slog {

MultiHandler::MultiHandler(std::vector<HandlerPtr> handlers) : handlers_(std::move(handlers)) {
  // Null entries are removed once here, so the loops below call through the pointers without a
  // check. The list may end up empty: Enabled is then false and Handle succeeds.
  std::erase(handlers_, nullptr);
}

bool MultiHandler::Enabled(const sync::Context& ctx, Level level) const {
  return std::any_of(handlers_.begin(), handlers_.end(), [&](const HandlerPtr& h) { return h->Enabled(ctx, level); });
}

errs::Status MultiHandler::Handle(const sync::Context& ctx, Record record) const {
  for (size_t i = 0; i < handlers_.size(); ++i) {
    // The last handler may have the record itself; the others get copies.
    errs::Status st =
        i + 1 == handlers_.size() ? handlers_[i]->Handle(ctx, std::move(record)) : handlers_[i]->Handle(ctx, record);
    if (!st) return st;
  }
  return {};
}

HandlerPtr MultiHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<HandlerPtr> hs;
  hs.reserve(handlers_.size());
  // The list is copied for each handler, since moving it would leave the later ones with nothing.
  for (const auto& h : handlers_) hs.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(hs));
}

HandlerPtr MultiHandler::WithGroup(std::string_view name) const {
  std::vector<HandlerPtr> hs;
  hs.reserve(handlers_.size());
  for (const auto& h : handlers_) hs.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(hs));
}

HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

// The lock fails when the object is not owned by a shared_ptr, for example on the stack. A new
// handler then serves as well, because this type holds no state.
HandlerPtr DiscardHandler::self() const {
  if (auto s = weak_from_this().lock()) return s;
  return std::make_shared<DiscardHandler>();
}

bool TraceSpan::Valid() const {
  auto nonZero = [](const auto& id) {
    return std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
  };
  return nonZero(traceId) && nonZero(spanId);
}

namespace {

// The address is the context key: no other package can collide with it.
const char traceSpanKey = 0;

// Writes two digits per byte, high half first, and keeps leading zeros: 0x0b gives "0b", so N
// bytes make 2N characters.
template <size_t N>
std::string Hex(const std::array<std::uint8_t, N>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (std::uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

class TraceHandler final : public Handler {
 public:
  explicit TraceHandler(HandlerPtr h) : h_(std::move(h)) {}

  bool Enabled(const sync::Context& ctx, Level level) const override { return h_->Enabled(ctx, level); }

  errs::Status Handle(const sync::Context& ctx, Record record) const override {
    // The ids join the record's own attributes, so under a handler derived with WithGroup they
    // land inside that group too.
    if (const auto* span = ctx.ValueAs<TraceSpan>(&traceSpanKey); span && span->Valid()) {
      record.attrs.emplace_back("trace_id", Hex(span->traceId));
      record.attrs.emplace_back("span_id", Hex(span->spanId));
    }
    return h_->Handle(ctx, std::move(record));
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<TraceHandler>(h_->WithAttrs(std::move(attrs)));
  }
  HandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<TraceHandler>(h_->WithGroup(name));
  }

 private:
  HandlerPtr h_;
};

}  // namespace

sync::Context WithTraceSpan(const sync::Context& ctx, TraceSpan span) {
  return sync::WithValue(ctx, &traceSpanKey, span);
}

// The span is returned even when it is not valid; the check is left to the caller.
std::optional<TraceSpan> TraceSpanFrom(const sync::Context& ctx) {
  if (const auto* span = ctx.ValueAs<TraceSpan>(&traceSpanKey)) return *span;
  return std::nullopt;
}

HandlerPtr NewTraceHandler(HandlerPtr h) {
  if (!h) h = std::make_shared<DiscardHandler>();
  return std::make_shared<TraceHandler>(std::move(h));
}

}  // namespace kelvo::common::slog
