/*
 * Gives field values their text and JSON forms, compares them, and merges key/value lists into
 * maps. Text and AppendJSON dispatch on the kind a Value holds; a Fielder inside a value leads
 * back, by default, to its Fields() and so to the same two methods, one level deeper. Durations
 * and times become text first, so both forms show them alike. Strings written here as JSON pass
 * through AppendJSONString, which relies on Utf8SequenceLength to accept or replace bytes. The
 * Append functions only add to the end of the caller's string, so a nested object is built in one
 * buffer.
 */
#include "common/errs/value.h"

#include <fmt/format.h>

#include <cmath>
#include <algorithm>

#include "common/errs/errors.h"

namespace kelvo::common::errs {

// Fields {a: 1, b: "x y"} give "map[a:1 b:x y]". Nothing is quoted or escaped, so this form cannot
// be parsed back.
std::string Fielder::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : Fields()) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v.Text();
  }
  out += ']';
  return out;
}

void Fielder::AppendJSON(std::string& out) const { AppendJSONObject(out, Fields()); }

// The pointer is borrowed: it lasts only as long as the object this value shares ownership of. A
// null error ends as nullptr too, because dynamic_cast passes null through.
const Fielder* Value::AsFielder() const {
  if (const auto* f = std::get_if<FielderRef>(&v_)) return f->get();
  if (const auto* e = std::get_if<Err>(&v_)) return dynamic_cast<const Fielder*>(e->get());
  return nullptr;
}

namespace {

// Merges several lambdas into one visitor for std::visit. Without the using line, the call
// operators of the different bases would be ambiguous instead of overloading each other.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// An error gives its own text here even when it is also a Fielder, unlike in AppendJSON. List
// items are joined unquoted, so {"a b"} and {"a", "b"} both print "[a b]". The lazy arm needs no
// null check for a null LazyRef passed in, since the constructor stores that as the null value.
std::string Value::Text() const {
  return std::visit(
      Overloaded{
          [](std::monostate) -> std::string { return "<nil>"; },
          [](bool b) -> std::string { return b ? "true" : "false"; },
          [](std::int64_t i) { return fmt::format("{}", i); },
          [](std::uint64_t u) { return fmt::format("{}", u); },
          [](double d) { return fmt::format("{}", d); },
          [](const std::string& s) { return s; },
          [](Duration d) { return FormatDuration(d); },
          [](TimePoint t) { return FormatTime(t); },
          [](const std::vector<std::string>& list) {
            std::string out = "[";
            for (size_t i = 0; i < list.size(); ++i) {
              if (i) out += ' ';
              out += list[i];
            }
            return out + "]";
          },
          [](const Err& e) -> std::string { return e ? e->Text() : "<nil>"; },
          [](const FielderRef& f) -> std::string { return f ? f->String() : "<nil>"; },
          [](const LazyRef& t) -> std::string { return t->Get(); },
      },
      v_);
}

void Value::AppendJSON(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t i) { fmt::format_to(std::back_inserter(out), "{}", i); },
                 [&](std::uint64_t u) { fmt::format_to(std::back_inserter(out), "{}", u); },
                 [&](double d) {
                   // JSON has no number for infinity or NaN, so these are written as quoted text
                   // to keep the output parseable.
                   if (std::isfinite(d)) {
                     fmt::format_to(std::back_inserter(out), "{}", d);
                   } else {
                     AppendJSONString(out, fmt::format("{}", d));
                   }
                 },
                 [&](const std::string& s) { AppendJSONString(out, s); },
                 [&](Duration d) { AppendJSONString(out, FormatDuration(d)); },
                 [&](TimePoint t) { AppendJSONString(out, FormatTime(t)); },
                 [&](const std::vector<std::string>& list) {
                   out += '[';
                   for (size_t i = 0; i < list.size(); ++i) {
                     if (i) out += ',';
                     AppendJSONString(out, list[i]);
                   }
                   out += ']';
                 },
                 [&](const Err& e) {
                   // The null test must come first, as e->Text() needs an object. An error that is
                   // also a Fielder is written by its own AppendJSON, by default an object of its
                   // fields.
                   if (!e) {
                     out += "null";
                   } else if (const auto* f = dynamic_cast<const Fielder*>(e.get())) {
                     f->AppendJSON(out);
                   } else {
                     AppendJSONString(out, e->Text());
                   }
                 },
                 [&](const FielderRef& f) {
                   if (f) {
                     f->AppendJSON(out);
                   } else {
                     out += "null";
                   }
                 },
                 [&](const LazyRef& t) { AppendJSONString(out, t->Get()); },
             },
             v_);
}

bool operator==(const Value& a, const Value& b) {
  // A lazy text equals a text (lazy or not) of the same content.
  auto text = [](const Value& v) -> const std::string* {
    // Comparing makes the lazy text if it has not been made yet, even when the other side turns
    // out to be no text.
    if (const auto* t = v.AsLazyText()) return &t->Get();
    return v.AsText();
  };
  // Must precede the index check: a lazy and a plain text sit in different alternatives and would
  // be unequal there. A lazy text against a number leaves one pointer null, hence false.
  if (a.AsLazyText() || b.AsLazyText()) {
    const std::string *x = text(a), *y = text(b);
    return x && y && *x == *y;
  }
  // The kind counts, not just the number: Value(5) holds an int64 and Value(5u) a uint64, so they
  // differ.
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* f = std::get_if<Value::FielderRef>(&a.v_)) {
    // Fielders compare by what they describe.
    const auto& g = std::get<Value::FielderRef>(b.v_);
    // The same object, or two nulls, match without building any fields; otherwise the maps are
    // compared, which calls this operator again for each pair of values.
    return f->get() == g.get() || ((*f) && g && (*f)->Fields() == g->Fields());
  }
  // Errors are shared pointers, so two match only when they are the same object, not when their
  // texts agree.
  return a.v_ == b.v_;
}

// {"a", 1, 5, "b"} stores a=1, skips 5 and stores "b" under "!BADKEY". A key that is already
// present, in the map or earlier in the list, is overwritten.
void MergeKV(FieldMap& into, std::span<const Value> kv) {
  for (size_t i = 0; i < kv.size(); ++i) {
    const Value& el = kv[i];
    if (const Fielder* f = el.AsFielder()) {
      // Fields() returns a map of its own, so its values can be moved out without touching the
      // Fielder.
      for (auto& [k, v] : f->Fields()) into.insert_or_assign(k, std::move(v));
    } else if (const std::string* key = el.AsText()) {
      if (i + 1 < kv.size()) {
        into.insert_or_assign(*key, kv[i + 1]);
        // Steps over the value, so that a text or Fielder used as a value is not read again as a
        // key or merged.
        ++i;
      } else {
        into.insert_or_assign("!BADKEY", *key);
      }
    }
  }
}

std::string FormatDuration(Duration d) {
  // The same form as a Go duration: "1h2m3.5s", "1.5ms", "0s".
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again after
  // it as unsigned: -2 gives -(-1) + 1 = 2.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);

  auto frac = [](std::uint64_t v, int digits) {
    // v as an integer part and a fraction of `digits` digits, trailing zeros dropped.
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string s = fmt::format("{}", v / scale);
    std::uint64_t rest = v % scale;
    if (rest) {
      // Padding to full width keeps the leading zeros: v = 1005 with 3 digits has rest 5, which
      // becomes "005" and gives "1.005".
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += '.' + f;
    }
    return s;
  };

  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    out = frac(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = frac(u, 6) + "ms";
  } else {
    std::uint64_t secsTotal = u / 1000000000;
    std::uint64_t nanos = u % 1000000000;
    // 3723.5s has secsTotal 3723, so h = 1, m = 62 % 60 = 2 and s = 3; with the nanos the last
    // part reads "3.5s".
    std::uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60, s = secsTotal % 60;
    if (h) out += fmt::format("{}h", h);
    // Zero minutes are still written after hours, as in "1h0m0s".
    if (h || m) out += fmt::format("{}m", m);
    out += frac(s * 1000000000 + nanos, 9) + "s";
  }
  return neg ? "-" + out : out;
}

void AppendTimeFixed(std::string& out, TimePoint t, int digits) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the remainder non-negative before 1970: -1ns becomes
  // 23:59:59 of the previous day plus 999999999ns.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                 unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
  if (digits > 0) {
    std::string f = fmt::format("{:09}", (t - secs).count());
    out += '.';
    out.append(f, 0, static_cast<size_t>(std::min(digits, 9)));
  }
  out += 'Z';
}

std::string FormatTime(TimePoint t) {
  std::string out;
  // All nine digits are asked for so that a point is always there to stop the stripping; without
  // it, a time ending in ":10" would lose its last zero.
  AppendTimeFixed(out, t, 9);
  // Trailing zeros of the fraction go, and the point with them.
  out.pop_back();
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out + 'Z';
}

// The caller must ensure i < s.size(): the first byte is read before any length check.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Tested before the loop reads ahead, so a sequence cut off by the end of s counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, giving the smallest value that needs n bytes. C0 AF decodes to
  // 0x2F, below kMin[2] = 0x80, and is refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Fast path: copy the run of plain ASCII at once.
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    // Only bytes from 0x80 up get here; ASCII was handled above.
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
      // Moves on by one byte, not by the length the lead byte claims, so E2 followed by "A" keeps
      // the "A".
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

// Keys are escaped like any string, and an empty map gives "{}".
void AppendJSONObject(std::string& out, const FieldMap& fields) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    v.AppendJSON(out);
  }
  out += '}';
}

}  // namespace kelvo::common::errs
