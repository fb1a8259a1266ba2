/*
 * Reads events from Windows event log channels and writes messages under the agent's own event
 * source. A query takes event handles in batches, renders each to XML and gets its time from that
 * XML through EventTime, which runs the small XML parser and then the RFC 3339 parser. Writing
 * first asks for the source's registration in the registry, then opens a source handle, reports
 * and closes it for each message. Both directions reach the system through Api, and the handles
 * obtained from it are closed here.
 */
#include "agent/util/eventlog/eventlog.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "common/fs/utf16.h"

namespace kelvo::agent::util::eventlog {

// Replaces only the first "%s": "open %s: %s" with "x" gives "open x: %s". A message without one
// comes back unchanged, and a "%s" inside arg is not expanded.
std::string EventText::With(std::string_view arg) const {
  std::string out(message);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

namespace {

// An element of the rendered XML: its name and attributes, and the range of
// its content.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Element> children;
};

// A small parser for the well-formed XML the event log renders: elements,
// attributes in either quote, text, comments and the XML declaration. Any
// structural fault fails, as a strict XML decoder would.
class XMLParser {
 public:
  explicit XMLParser(std::string_view s) : s_(s) {}

  // Exactly one root element is accepted, with blanks, comments and processing instructions around
  // it. Anything left over after it fails the whole document.
  std::optional<Element> Document() {
    skipMisc();
    auto root = element();
    if (!root) return std::nullopt;
    skipMisc();
    if (pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  // Bytes from 0x80 up count as name characters, so UTF-8 names pass without being decoded. The
  // colon is one too, so a prefix stays part of the name.
  static bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Blanks, comments and processing instructions between elements.
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (s_.substr(pos_).starts_with("<?")) {
        size_t e = s_.find("?>", pos_);
        // An unterminated construct moves pos_ one past the end, a position no valid parse
        // reaches. Callers treat it as a failure.
        pos_ = e == std::string_view::npos ? s_.size() + 1 : e + 2;
      } else if (s_.substr(pos_).starts_with("<!--")) {
        size_t e = s_.find("-->", pos_);
        pos_ = e == std::string_view::npos ? s_.size() + 1 : e + 3;
      } else {
        return;
      }
      // Must come before the next round, since substr throws when its start lies beyond the end.
      if (pos_ > s_.size()) return;
    }
  }
  std::string name() {
    size_t b = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }
  // Expects pos_ on the '<' and leaves it just after the element's end. Nested elements are parsed
  // by recursion, and a failure at any depth gives none for the whole document.
  std::optional<Element> element() {
    if (pos_ >= s_.size() || s_[pos_] != '<') return std::nullopt;
    ++pos_;
    Element el;
    el.name = name();
    if (el.name.empty()) return std::nullopt;
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return std::nullopt;
      // A self-closing element has no content, so it returns without looking for an end tag.
      if (s_.substr(pos_).starts_with("/>")) {
        pos_ += 2;
        return el;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      std::string attr = name();
      if (attr.empty()) return std::nullopt;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return std::nullopt;
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return std::nullopt;
      // The value runs to the next quote of the same kind, so the other kind may appear inside it.
      char q = s_[pos_++];
      size_t e = s_.find(q, pos_);
      if (e == std::string_view::npos) return std::nullopt;
      el.attrs.emplace_back(attr, unescape(s_.substr(pos_, e - pos_)));
      pos_ = e + 1;
    }
    for (;;) {
      // Text between tags is skipped, not stored: the callers need only names, attributes and
      // children.
      size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return std::nullopt;
      pos_ = lt;
      if (s_.substr(pos_).starts_with("</")) {
        pos_ += 2;
        // The end tag must repeat the start tag's name exactly, including case and prefix.
        if (name() != el.name) return std::nullopt;
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return std::nullopt;
        ++pos_;
        return el;
      }
      // Has to be tested before the child element, whose name would be empty here and fail the
      // parse.
      if (s_.substr(pos_).starts_with("<!--") || s_.substr(pos_).starts_with("<?")) {
        skipMisc();
        if (pos_ > s_.size()) return std::nullopt;
        continue;
      }
      auto child = element();
      if (!child) return std::nullopt;
      el.children.push_back(std::move(*child));
    }
  }
  // Decodes the five predefined entities only. "a&lt;b" becomes "a<b", while "&#65;" or a lone '&'
  // stays as written.
  static std::string unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '&') {
        out += v[i];
        continue;
      }
      size_t semi = v.find(';', i);
      // Without a semicolon the entity is taken as empty, which matches no known name, so the '&'
      // is kept.
      std::string_view ent = v.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1);
      const std::pair<std::string_view, char> known[] = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
      bool done = false;
      for (auto [n, c] : known) {
        if (ent == n) {
          out += c;
          // Moves to the semicolon; the loop's own increment then steps past it.
          i = semi;
          done = true;
          break;
        }
      }
      if (!done) out += '&';
    }
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// RFC 3339 with optional fractional seconds: 2024-05-06T07:08:09.1234567Z,
// also with an offset (+02:00).
std::optional<errs::TimePoint> parseRFC3339(std::string_view s) {
  // Reads exactly len characters as a number and fails if the text ends early or a character is
  // left unread.
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
    return ec == std::errc() && p == s.data() + at + len;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes first because the separators are read by index. The shortest accepted
  // form, such as 2024-05-06T07:08:09Z, has 20 characters.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t b = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    size_t digits = i - b;
    // Nine digits are the most that nanoseconds can hold, and 999999999 still fits an int.
    if (digits == 0 || digits > 9) return std::nullopt;
    int v = 0;
    if (!num(b, digits, v)) return std::nullopt;
    nanos = v;
    // Scales the fraction to nanoseconds: ".1234567" has 7 digits, so 1234567 is multiplied by 10
    // twice and becomes 123456700.
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // Seconds east of UTC: +02:00 gives 7200 and -05:30 gives -19800.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() turns down dates the calendar lacks, such as 30 February. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The offset is subtracted to reach UTC: 09:08:09+02:00 becomes 07:08:09.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) - std::chrono::seconds(offset);
  return std::chrono::time_point_cast<errs::Duration>(t) +
         std::chrono::duration_cast<errs::Duration>(std::chrono::nanoseconds(nanos));
}

// Finds the first direct child of that exact name, or null. The pointer leads into e and is valid
// only while e lives unchanged.
const Element* child(const Element& e, std::string_view name) {
  for (const auto& c : e.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

class realEventLog final : public EventLog {
 public:
  explicit realEventLog(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  errs::Result<std::vector<std::shared_ptr<Event>>> Query(const std::string& path, const std::string& query) override {
    // The largest 64-bit limit stands for no limit.
    return QueryLimit(path, query, std::numeric_limits<std::int64_t>::max());
  }

  errs::Result<std::vector<std::shared_ptr<Event>>> QueryLimit(const std::string& path, const std::string& query,
                                                               std::int64_t limit) override {
    auto wpath = common::fs::ToUTF16(path);
    // A zero character inside the text is refused, since a call that takes terminated strings
    // would silently stop at it.
    if (!wpath || wpath->find(u'\0') != std::u16string::npos) {
      return std::unexpected(errs::WrapMessage("failed to convert log name to UTF16",
                                               errs::Plain("invalid argument"), "path", path));
    }
    auto wquery = common::fs::ToUTF16(query);
    if (!wquery || wquery->find(u'\0') != std::u16string::npos) {
      return std::unexpected(errs::WrapMessage("failed to convert query to UTF16", errs::Plain("invalid argument"),
                                               "query", query));
    }
    // The channel is read in reverse, newest event first, so a limit keeps the latest events.
    auto h = api_->EvtQuery(*wpath, *wquery, evtQueryChannelPath | evtQueryReverseDirection);
    if (!h) return std::unexpected(errs::WrapMessage("failed to query event log", h.error(), "path", path, "query", query));
    // Closes the query handle on every way out below, including a failed render.
    struct Closer {
      Api& api;
      Api::Handle h;
      ~Closer() { api.EvtClose(h); }
    } closeQuery{*api_, *h};

    std::vector<std::shared_ptr<Event>> out;
    // One buffer serves all events of the query, so each event's text must be copied out before
    // the next is rendered.
    std::vector<char16_t> buf(renderBufferChars);
    auto full = [&] { return static_cast<std::int64_t>(out.size()) >= limit; };
    // Ends when the limit is reached or EvtNext returns false. A limit of 0 or less gives an empty
    // list without fetching anything.
    while (!full()) {
      Api::Handle events[evtNextBatch] = {};
      std::uint32_t returned = 0;
      if (!api_->EvtNext(*h, evtNextBatch, events, evtNextTimeoutMillis, &returned)) break;
      errs::Err failed;
      for (std::uint32_t i = 0; i < returned; ++i) {
        // After the first failure or the last wanted event the rest of the batch is not rendered,
        // but the loop goes on to close its handles. An event that gave none does not count
        // towards the limit.
        if (!failed && !full()) {
          if (auto ev = render(events[i], buf); !ev) {
            failed = ev.error();
          } else if (*ev) {
            out.push_back(std::move(*ev));
          }
        }
        // Every handle of the batch is closed, also those past the limit.
        api_->EvtClose(events[i]);
      }
      // Returned only after the whole batch is closed; the events gathered so far are dropped.
      if (failed) return std::unexpected(failed);
    }
    return out;
  }

 private:
  // The event, or none when it cannot be rendered (also when its XML does
  // not fit the buffer), or the failure to read its time.
  errs::Result<std::shared_ptr<Event>> render(Api::Handle ev, std::vector<char16_t>& buf) {
    std::uint32_t used = 0;
    // The size is passed in bytes, not characters.
    if (!api_->EvtRender(ev, evtRenderEventXML, static_cast<std::uint32_t>(buf.size() * sizeof(char16_t)), buf.data(),
                         &used)) {
      // A null event inside a successful result: the caller skips it and the query continues.
      return nullptr;
    }
    size_t n = 0;
    while (n < buf.size() && buf[n] != 0) ++n;
    auto xml = common::fs::FromUTF16(std::u16string_view(buf.data(), n));
    if (!xml) return nullptr;
    auto t = EventTime(*xml);
    // Unlike an event that cannot be rendered, one whose time cannot be read fails the whole
    // query.
    if (!t) return std::unexpected(t.error());
    // The time was taken from the XML beforehand, so the text can be moved into the event.
    return std::make_shared<Event>(Event{*t, std::move(*xml)});
  }

  std::shared_ptr<Api> api_;
};

}  // namespace

// Follows System, then TimeCreated, to the SystemTime attribute; the root's own name is not
// checked. If any of them is missing, the text stays empty and the timestamp error is returned,
// not the XML one.
errs::Result<errs::TimePoint> EventTime(std::string_view xml) {
  auto doc = XMLParser(xml).Document();
  if (!doc) return std::unexpected(errs::WrapMessage("failed to parse event details XML", errs::Plain("XML syntax error")));
  std::string systemTime;
  if (const Element* sys = child(*doc, "System")) {
    if (const Element* tc = child(*sys, "TimeCreated")) {
      for (const auto& [k, v] : tc->attrs) {
        if (k == "SystemTime") systemTime = v;
      }
    }
  }
  auto t = parseRFC3339(systemTime);
  if (!t) {
    return std::unexpected(
        errs::WrapMessage("failed to parse timestamp", errs::Plain("cannot parse \"" + systemTime + "\" as RFC 3339")));
  }
  return *t;
}

std::shared_ptr<EventLog> New(std::shared_ptr<Api> api) {
  return std::make_shared<realEventLog>(api ? std::move(api) : SystemApi());
}

// The callback captures this, so the Writer must stay at its address for as long as registered_
// may call it.
Writer::Writer(std::shared_ptr<Api> api, slog::Logger logger)
    : api_(std::move(api)), logger_(std::move(logger)), registered_([this] { return registration(); }) {}

// Makes sure the event source has its registry key. A key that can be opened counts as registered
// and its values are left alone; otherwise the key is created and filled.
errs::Result<bool> Writer::registration() {
  // Code 2, the key not found, is the normal first run and is not logged. Another failure is
  // logged at debug level, and creation is still tried.
  if (auto st = api_->RegOpenKey(std::string(eventSourceKey)); st) return true;
  else if (auto se = errs::As<errs::SysError>(st.error()); !se || se->code() != 2) {
    logger_.Debug("Error checking if event source exists", st.error());
  }
  const std::string parent = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
  auto existed = api_->RegCreateKey(parent, std::string(eventSource));
  if (!existed) return std::unexpected(existed.error());
  // Reached when the open failed but the creation found the key there. It is reported as an error
  // and the existing values are not overwritten.
  if (*existed) return std::unexpected(errs::Plain(std::string(eventSourceKey) + " registry key already exists"));
  const std::string key(eventSourceKey);
  if (auto st = api_->RegSetDWORD(key, "CustomSource", 1); !st) return std::unexpected(st.error());
  // Stored as an expandable string, so %SystemRoot% stays in the registry as text and whoever
  // reads the value expands it.
  if (auto st = api_->RegSetExpandString(key, "EventMessageFile", "%SystemRoot%\\System32\\EventCreate.exe"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = api_->RegSetDWORD(key, "TypesSupported", 7); !st) return std::unexpected(st.error());
  return true;
}

// A failed registration stops the write before a source is opened.
errs::Status Writer::write(std::uint16_t type, std::uint32_t id, const std::string& message) {
  auto reg = registered_.Get();
  if (!reg) return std::unexpected(reg.error());
  auto src = api_->RegisterEventSource(std::string(eventSource));
  if (!src) return std::unexpected(src.error());
  auto st = api_->ReportEvent(*src, type, id, message);
  // The source handle is released whether or not the report succeeded; st keeps the report's
  // result for the caller.
  api_->DeregisterEventSource(*src);
  return st;
}

void Writer::Info(std::uint32_t id, std::string_view message) {
  std::string msg(message);
  // Type 4 is the Windows type for informational events. A failure here is only logged at debug
  // level, so callers are not told, and the message still reaches the agent's own log below.
  if (auto st = write(4, id, msg); !st) {
    logger_.Debug("Could not log informational message to event log", st.error(), "message", msg);
  }
  logger_.Info("Event log message", "message", msg);
}

void Info(std::uint32_t id, std::string_view message) {
  // Built on the first call and shared by all later ones; the language makes that safe between
  // threads. SystemApi() and slog::Default() are evaluated only then.
  static Writer w(SystemApi(), slog::Default());
  w.Info(id, message);
}

}  // namespace kelvo::agent::util::eventlog
