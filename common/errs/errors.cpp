#include "common/errs/errors.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/errs/stack.h"

namespace kelvo::common::errs {

namespace {

// The global fields as set (the list) and as every new error merges them (a
// map made once per change). Errors are made on failure-heavy paths from
// many threads at once, so making one takes no lock and writes no shared
// memory: each thread keeps its own reference to the current map and
// refreshes it only when the version has moved. The lock, the list and the
// current map are made once and never destroyed, so that threads may still
// make errors while the process exits.
std::mutex& globalMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
KV& globalFields() {
  static auto* fields = new KV;
  return *fields;
}
using GlobalMap = std::shared_ptr<const FieldMap>;
GlobalMap& globalMap() {  // guarded by globalMu
  static auto* m = new GlobalMap(std::make_shared<const FieldMap>());
  return *m;
}
std::atomic<std::uint64_t> globalVersion{1};

// Caller holds globalMu.
void publishLocked() {
  auto m = std::make_shared<FieldMap>();
  MergeKV(*m, globalFields());
  globalMap() = std::move(m);
  globalVersion.fetch_add(1, std::memory_order_release);
}

const FieldMap& currentGlobals() {
  thread_local std::uint64_t seen = 0;
  thread_local GlobalMap mine;
  if (std::uint64_t v = globalVersion.load(std::memory_order_acquire); v != seen) [[unlikely]] {
    std::lock_guard lock(globalMu());
    mine = globalMap();
    seen = globalVersion.load(std::memory_order_relaxed);
  }
  return *mine;
}

void mergeGlobals(FieldMap& fields) {
  for (const auto& [k, v] : currentGlobals()) fields.insert_or_assign(k, v);
}

constexpr std::string_view kNilWrap = "sanity failure: WrapCode called with nil error";

}  // namespace

bool Codes::Has(std::string_view code) const {
  for (const auto& c : *this) {
    if (c == code) return true;
  }
  return false;
}

std::string Codes::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i];
  }
  return out;
}

Codes Error::Codes() const {
  std::shared_lock lock(mu_);
  return codes_;
}

std::string Error::Text() const {
  std::shared_lock lock(mu_);
  std::string pairs;
  for (const auto& [k, v] : fields_) {
    if (!pairs.empty()) pairs += ", ";
    pairs += k;
    pairs += '=';
    pairs += v.Text();
  }
  return message_ + " (" + pairs + ")";
}

FieldMap Error::Fields() const {
  std::shared_lock lock(mu_);
  return fields_;
}

void Error::AppendJSON(std::string& out) const {
  std::shared_lock lock(mu_);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : fields_) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    if (k == "error_codes" && !codes_.empty()) {
      // In JSON the codes are a list, not the joined text.
      Value(codes_.Strings()).AppendJSON(out);
    } else {
      v.AppendJSON(out);
    }
  }
  out += '}';
}

std::string Error::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

std::string Error::Message() const {
  std::shared_lock lock(mu_);
  return message_;
}

void Error::SetMessage(std::string msg) {
  std::unique_lock lock(mu_);
  message_ = std::move(msg);
}

Err Error::Unwrap() const {
  std::shared_lock lock(mu_);
  return err_;
}

ErrorPtr NewCodesKV(errs::Codes codes, std::string msg, std::span<const Value> kv) {
  auto e = std::make_shared<Error>();
  e->fields_.emplace("error", msg);
  // Only the return addresses now; the names when the text is first read.
  e->fields_.emplace("error_stack", stack::CaptureLazy());
  if (!codes.empty()) e->fields_.emplace("error_codes", codes.String());
  e->message_ = std::move(msg);
  e->codes_ = std::move(codes);
  MergeKV(e->fields_, kv);
  mergeGlobals(e->fields_);
  return e;
}

ErrorPtr WrapCodeMessageKV(std::string_view code, std::string_view msg, Err err, std::span<const Value> kv) {
  if (!err) {
    Codes codes;
    if (!code.empty()) codes.emplace_back(code);
    return NewCodesKV(std::move(codes), std::string(kNilWrap), kv);
  }

  ErrorPtr e;
  if (ErrorPtr nearest = Nearest(err)) {
    e = std::make_shared<Error>();
    {
      std::shared_lock lock(nearest->mu_);
      e->message_ = nearest->message_;
      e->codes_ = nearest->codes_;
      e->fields_ = nearest->fields_;
    }
    e->err_ = std::move(err);
    MergeKV(e->fields_, kv);
    mergeGlobals(e->fields_);
  } else {
    e = NewCodesKV({}, err->Text(), kv);
    e->err_ = std::move(err);
  }

  if (!msg.empty()) {
    e->message_ = std::string(msg) + ": " + e->message_;
    e->fields_.insert_or_assign("error", e->message_);
  }
  if (!code.empty()) {
    e->codes_.emplace_back(code);
    e->fields_.insert_or_assign("error_codes", e->codes_.String());
  }
  // An error made during start-up initialisation has an empty stack; it gets
  // the stack of its first wrap. Whether a captured stack is empty shows only
  // once its names are looked up, which making and wrapping never do: so the
  // wrap's stack is captured too and stands in when the first turns out empty.
  if (auto it = e->fields_.find("error_stack"); it != e->fields_.end()) {
    Value& st = it->second;
    if (const std::string* s = st.AsText(); s && s->empty()) {
      st = stack::CaptureLazy();
    } else if (const LazyText* lazy = st.AsLazyText()) {
      const std::string* made = lazy->IfMade();
      if (!made) {
        st = stack::FirstNonEmpty(std::get<Value::LazyRef>(st.storage()), stack::CaptureLazy());
      } else if (made->empty()) {
        st = stack::CaptureLazy();
      }
    }
  }
  return e;
}

ErrorPtr Nearest(const Err& err) { return As<Error>(err); }

bool HasCode(const Err& err, std::string_view code) {
  ErrorPtr e = Nearest(err);
  return e && e->Codes().Has(code);
}

bool Is(const Err& err, const Err& target) {
  if (!target) return !err;
  for (Err e = err; e; e = e->Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

KV GlobalFields() {
  std::lock_guard lock(globalMu());
  return globalFields();
}

void AddFields(KV kv) {
  std::lock_guard lock(globalMu());
  auto& g = globalFields();
  g.insert(g.end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
  publishLocked();
}

void SetFields(KV kv) {
  std::lock_guard lock(globalMu());
  globalFields() = std::move(kv);
  publishLocked();
}

namespace {

class PlainError final : public Failure {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class AnnotatedError final : public Failure {
 public:
  AnnotatedError(Err cause, std::string_view detail) : cause_(std::move(cause)), detail_(detail) {}
  std::string Text() const override { return cause_->Text() + ": " + detail_; }
  Err Unwrap() const override { return cause_; }

 private:
  Err cause_;
  std::string detail_;
};

class JoinedError final : public Failure {
 public:
  explicit JoinedError(std::vector<Err> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i]->Text();
    }
    return out;
  }
  // The first error is the chain that callers test for codes and sentinels.
  Err Unwrap() const override { return errs_.front(); }

 private:
  std::vector<Err> errs_;
};

}  // namespace

Err Plain(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Err Annotate(Err cause, std::string_view detail) { return std::make_shared<AnnotatedError>(std::move(cause), detail); }

Err Errno(int errnum, std::string_view op) {
  return std::make_shared<SysError>(errnum, std::string(op), std::strerror(errnum));
}

int SysCode(const Err& err) {
  auto s = As<SysError>(err);
  return s ? s->code() : 0;
}

Err Join(std::initializer_list<Err> errs) {
  std::vector<Err> present;
  for (const auto& e : errs) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return nullptr;
  if (present.size() == 1) return present.front();
  return std::make_shared<JoinedError>(std::move(present));
}

}  // namespace kelvo::common::errs
