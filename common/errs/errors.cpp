#include "common/errs/errors.h"

#include <cstring>
#include <mutex>

namespace kelvo::common::errs {

namespace {

std::shared_mutex globalMu;
KV& globalFields() {
  static KV fields;
  return fields;
}

void mergeGlobals(FieldMap& fields) {
  std::shared_lock lock(globalMu);
  MergeKV(fields, globalFields());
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
  e->fields_.emplace("error_stack", Stack());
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
  auto stack = e->fields_.find("error_stack");
  if (stack != e->fields_.end()) {
    // An error made during start-up has no stack; it gets one at its first wrap.
    if (const std::string* s = stack->second.AsText(); s && s->empty()) stack->second = Stack();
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
  std::shared_lock lock(globalMu);
  return globalFields();
}

void AddFields(KV kv) {
  std::unique_lock lock(globalMu);
  auto& g = globalFields();
  g.insert(g.end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
}

void SetFields(KV kv) {
  std::unique_lock lock(globalMu);
  globalFields() = std::move(kv);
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
