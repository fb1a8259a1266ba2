#include "common/slog/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace kelvo::common::slog {

std::string Level::String() const {
  auto named = [this](const char* name, Level base) {
    int d = v_ - base.v_;
    return d == 0 ? std::string(name) : fmt::format("{}{:+}", name, d);
  };
  if (*this < LevelInfo) return named("debug", LevelDebug);
  if (*this < LevelWarn) return named("info", LevelInfo);
  if (*this < LevelError) return named("warn", LevelWarn);
  return named("error", LevelError);
}

errs::Status FileWriter::Write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  size_t n = std::fwrite(data.data(), 1, data.size(), f_);
  if (n != data.size() || std::fflush(f_) != 0) return std::unexpected(errs::Errno(errno ? errno : EIO, "write"));
  return {};
}

errs::Status StringWriter::Write(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

std::string StringWriter::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

namespace {

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
// ("2026-12-14T09:21:19.1234Z"): the form of every time value in a record's
// attributes too, so that one line never holds two forms of time.
void AppendTime(std::string& out, errs::TimePoint t) { errs::AppendJSONString(out, errs::FormatTime(t)); }

// The label of a level in the file: the level's name in upper case, with the
// distance from it ("INFO", "DEBUG-4", "ERROR+2").
std::string levelLabel(Level level) {
  std::string s = level.String();
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The separator before the next member: none right after an opening brace.
void Sep(std::string& out) {
  if (out.empty() || out.back() != '{') out += ',';
}

void AppendAttr(std::string& out, const Attr& a) {
  Sep(out);
  errs::AppendJSONString(out, a.key);
  out += ':';
  a.value.AppendJSON(out);
}

void OpenGroup(std::string& out, const std::string& name) {
  Sep(out);
  errs::AppendJSONString(out, name);
  out += ":{";
}

class JSONHandler final : public Handler, public std::enable_shared_from_this<JSONHandler> {
 public:
  JSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts)
      : out_(std::make_shared<Output>(std::move(w))), opts_(std::make_shared<const HandlerOptions>(std::move(opts))) {}

  bool Enabled(const sync::Context&, Level level) const override { return level >= opts_->level; }

  errs::Status Handle(const sync::Context&, Record record) const override {
    try {
      std::string line;
      line.reserve(256 + pre_.size());
      line += "{\"time\":";
      AppendTime(line, record.time);
      line += ",\"level\":";
      errs::AppendJSONString(line, opts_->levelText ? opts_->levelText(record.level) : levelLabel(record.level));
      line += ",\"msg\":";
      errs::AppendJSONString(line, record.message);
      line += pre_;
      size_t open = opened_;
      if (!record.attrs.empty()) {
        // Groups named without attributes of their own open only when
        // something goes in them: no empty objects in the output.
        for (const auto& g : pending_) OpenGroup(line, g);
        open += pending_.size();
        for (const auto& a : record.attrs) AppendAttr(line, a);
      }
      line.append(open, '}');
      line += "}\n";
      std::lock_guard lock(out_->mu);
      return out_->w->Write(std::as_bytes(std::span(line.data(), line.size())));
    } catch (const std::exception& e) {
      return std::unexpected(errs::Plain(std::string("cannot format log record: ") + e.what()));
    } catch (...) {
      return std::unexpected(errs::Plain("cannot format log record"));
    }
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    if (attrs.empty()) return self();
    auto h = std::make_shared<JSONHandler>(*this);
    for (const auto& g : h->pending_) OpenGroup(h->pre_, g);
    h->opened_ += h->pending_.size();
    h->pending_.clear();
    for (const auto& a : attrs) AppendAttr(h->pre_, a);
    return h;
  }

  HandlerPtr WithGroup(std::string_view name) const override {
    if (name.empty()) return self();
    auto h = std::make_shared<JSONHandler>(*this);
    h->pending_.emplace_back(name);
    return h;
  }

 private:
  // Shared by a handler and every handler derived from it, so that their
  // lines never interleave.
  struct Output {
    explicit Output(std::shared_ptr<Writer> writer) : w(std::move(writer)) {}
    std::shared_ptr<Writer> w;
    std::mutex mu;
  };

  HandlerPtr self() const {
    if (auto s = weak_from_this().lock()) return s;
    return std::make_shared<JSONHandler>(*this);
  }

  std::shared_ptr<Output> out_;
  std::shared_ptr<const HandlerOptions> opts_;
  std::string pre_;                   // attributes of WithAttrs and the groups they opened, ready to copy
  size_t opened_ = 0;                 // groups opened in pre_
  std::vector<std::string> pending_;  // groups named after the last WithAttrs
};

// Sinks are never freed once installed as the default (see SetDefaultHandler),
// and neither is this list, so a thread that logs during exit finds them.
std::mutex defaultMu;
std::atomic<const Handler*> defaultSink{nullptr};
std::vector<HandlerPtr>& installed() {
  static auto* v = new std::vector<HandlerPtr>;
  return *v;
}
HandlerPtr& current() {
  static auto* h = new HandlerPtr;
  return *h;
}
const HandlerPtr& stderrHandler() {
  static const auto* h = new HandlerPtr(NewJSONHandler(std::make_shared<FileWriter>(stderr)));
  return *h;
}

// Caller holds defaultMu.
void installLocked(HandlerPtr h) {
  if (!h) h = stderrHandler();
  auto& keep = installed();
  if (std::find(keep.begin(), keep.end(), h) == keep.end()) keep.push_back(h);
  defaultSink.store(h.get(), std::memory_order_release);
  current() = std::move(h);
}

}  // namespace

HandlerPtr NewJSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  return std::make_shared<JSONHandler>(std::move(w), std::move(opts));
}

HandlerPtr DefaultHandler() {
  std::lock_guard lock(defaultMu);
  if (!current()) installLocked(nullptr);
  return current();
}

HandlerPtr SetDefaultHandler(HandlerPtr h) {
  std::lock_guard lock(defaultMu);
  HandlerPtr prev = current() ? current() : stderrHandler();
  installLocked(std::move(h));
  return prev;
}

const Handler& DefaultSink() {
  if (const Handler* h = defaultSink.load(std::memory_order_acquire)) [[likely]] {
    return *h;
  }
  return *DefaultHandler();  // first use: installs the stderr handler, which stays alive
}

const sync::Context& EmptyContext() {
  static const auto* ctx = new sync::Context(sync::Context::Background());
  return *ctx;
}

}  // namespace kelvo::common::slog
