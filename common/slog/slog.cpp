#include "common/slog/slog.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

#include "common/errs/stack.h"
#include "common/util/random.h"

namespace kelvo::common::slog {

namespace {

// Every time the process formats or computes in local time (log timestamps
// above all) must be UTC, whatever zone the machine is set to, so the zone
// is switched before any component can log.
[[maybe_unused]] const bool utcZone = [] {
#if defined(_WIN32)
  _putenv_s("TZ", "UTC");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  return true;
}();

// The stack namer says once in the log why the program's stacks name their
// functions without files and lines (its debug information is absent,
// compressed or damaged), or give its frames by module and offset only (it
// has no symbols, or its file cannot be read). It tells it on its own
// thread while holding no lock, so the record may read stacks of its own.
[[maybe_unused]] const bool stackNotice = [] {
  errs::stack::SetNotice([](const std::string& line) { Default().Warn(line); });
  return true;
}();

// The global log fields. Records take a snapshot under the read lock and
// expand it without holding the lock; a change swaps in a new list.
struct GlobalFields {
  std::shared_mutex mu;
  std::shared_ptr<const errs::KV> fields = std::make_shared<const errs::KV>();
};
GlobalFields& globals() {
  static auto* g = new GlobalFields;  // never freed: threads may log during exit
  return *g;
}
std::shared_ptr<const errs::KV> globalSnapshot() {
  auto& g = globals();
  std::shared_lock lock(g.mu);
  return g.fields;
}

void put(errs::FieldMap& m, std::string key, errs::Value v) { m.insert_or_assign(std::move(key), std::move(v)); }

// Expands one argument list into m; n numbers the bad elements of the record.
void expand(errs::FieldMap& m, int& n, std::span<const errs::Value> kv) {
  for (size_t i = 0; i < kv.size(); ++i) {
    const errs::Value& el = kv[i];
    if (const errs::Fielder* f = el.AsFielder()) {
      for (auto& [k, v] : f->Fields()) put(m, k, std::move(v));
      continue;
    }
    if (const errs::Err* e = el.AsError()) {
      // A foreign error: wrapping gives it the error fields and the stack of
      // this call (the logger's own frames are trimmed from it).
      for (auto& [k, v] : errs::Wrap(*e)->Fields()) put(m, k, std::move(v));
      continue;
    }
    if (const std::string* key = el.AsText(); key && i + 1 < kv.size()) {
      const errs::Value& v = kv[++i];
      if (const errs::Fielder* f = v.AsFielder()) {
        for (auto& [k, fv] : f->Fields()) put(m, fmt::format("{}_{}", *key, k), std::move(fv));
      } else {
        put(m, *key, v);
      }
      continue;
    }
    put(m, fmt::format("!BADKEY{}", n++), el);
  }
}

}  // namespace

struct Logger::Node {
  HandlerPtr sink;  // none: the process default sink
  std::shared_ptr<const Node> parent;
  errs::KV args;
};

namespace {

// The context of a logger: every ancestor's args from the root down, then
// the logger's own.
template <typename NodeT>
void expandChain(const NodeT* node, errs::FieldMap& m, int& n) {
  std::vector<const NodeT*> chain;
  for (; node; node = node->parent.get()) chain.push_back(node);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) expand(m, n, (*it)->args);
}

}  // namespace

bool Logger::Enabled(Level level) const {
  if (level == LevelOff) return false;
  const Handler& h = node_ && node_->sink ? *node_->sink : DefaultSink();
  return h.Enabled(EmptyContext(), level);
}

errs::FieldMap Logger::Fields() const {
  errs::FieldMap m;
  int n = 1;
  expandChain(node_.get(), m, n);
  return m;
}

Logger Logger::WithKV(errs::KV args) const {
  if (args.empty()) return *this;
  auto child = std::make_shared<Node>();
  child->sink = node_ ? node_->sink : nullptr;
  child->parent = node_;
  child->args = std::move(args);
  return Logger(std::move(child));
}

void Logger::LogContextKV(const sync::Context& ctx, Level level, std::string_view msg,
                          std::span<const errs::Value> args) const {
  if (level == LevelOff) return;
  const Handler& h = node_ && node_->sink ? *node_->sink : DefaultSink();
  if (!h.Enabled(ctx, level)) return;
  try {
    errs::FieldMap m;
    int n = 1;
    expandChain(node_.get(), m, n);
    expand(m, n, args);
    put(m, "log_id", util::RandomStringPrefix("log_", 12));
    expand(m, n, *globalSnapshot());

    Record r{
        std::chrono::time_point_cast<errs::Duration>(std::chrono::system_clock::now()), level, std::string(msg), {}};
    // The map is ordered by key in byte order: the attributes come out sorted.
    r.attrs.reserve(m.size());
    while (!m.empty()) {
      auto node = m.extract(m.begin());
      r.attrs.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    (void)h.Handle(ctx, std::move(r));  // a sink that cannot write has nobody to tell
  } catch (...) {
    // Logging never takes the caller down.
  }
}

void Logger::Warn(std::string_view msg, const errs::KV& args) const {
  if (Enabled(LevelWarn)) LogContextKV(EmptyContext(), LevelWarn, msg, args);
}

const Logger& Default() {
  // Made once on first use; never freed, so threads may log during exit.
  static const auto* root = new Logger(New());
  return *root;
}

Logger New() { return Logger(std::make_shared<const Logger::Node>()); }

Logger NewWithLoggerKV(HandlerPtr sink, errs::KV args) {
  auto node = std::make_shared<Logger::Node>();
  node->sink = std::move(sink);
  node->args = std::move(args);
  return Logger(std::move(node));
}

errs::KV Fields() { return *globalSnapshot(); }

void AddFieldsKV(errs::KV kv) {
  auto& g = globals();
  std::unique_lock lock(g.mu);
  auto next = std::make_shared<errs::KV>(*g.fields);
  next->insert(next->end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
  g.fields = std::move(next);
}

void SetFieldsKV(errs::KV kv) {
  auto& g = globals();
  std::unique_lock lock(g.mu);
  g.fields = std::make_shared<const errs::KV>(std::move(kv));
}

}  // namespace kelvo::common::slog
