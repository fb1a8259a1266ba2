/*
 * Answers WMI-style calls from a JSON state file: object paths and WQL text are parsed, classes
 * and instances are looked up in a namespace's entry, and results come back as typed objects.
 * Query and Get work on a copy from readState, which derives root\cimv2 from the machine's facts;
 * ExecMethod and the editing calls change the file inside StateFile's Update. Both sides use NS
 * for inheritance, keys and paths. A method may leave a job instance whose state is computed from
 * the clock when it is read, so polling writes nothing.
 */
#include "platform/winsim/cim.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "platform/winsim/eventlog.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/host.h"
#include "platform/winsim/hyperv_role.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim::cim {

namespace {

errs::Err wbem(std::uint32_t code) { return Win32Error(code); }
errs::Err invalidQuery() { return wbem(kWbemEInvalidQuery); }

// Used for the keys of the handler map, which makes class and method names there independent of
// case. The cast matters: toupper is undefined for a negative char.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---- object paths ----------------------------------------------------------

struct Path {
  std::string ns;  // empty when the path has no namespace part
  std::string cls;
  std::vector<std::pair<std::string, json>> keys;  // value: string or number
  // Set by the "=@" ending. A path with no keys and without this mark names the class itself,
  // which is how Get and ExecMethod tell the two apart.
  bool singleton = false;
};

// A quoted literal starting at s[i] (the quote); backslash escapes any
// character. Moves i past the closing quote.
std::optional<std::string> readQuoted(std::string_view s, size_t& i) {
  char q = s[i++];
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so the literal is refused like
      // one without its closing quote.
      if (i >= s.size()) return std::nullopt;
      out += s[i++];
    } else if (c == q) {
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Takes Class, Class=@ and Class.Key=value,Key2=value, optionally behind \\host\namespace: or
// namespace:. The host is dropped and names keep the spelling given; comparing them without regard
// to case is left to NS. Text that does not fit to its last character yields nothing.
std::optional<Path> parsePath(std::string_view s) {
  Path p;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with("\\\\") || s.starts_with("//")) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // From \\HOST\root\x:Cls this cuts HOST\root\x, and the part after the first separator,
    // root\x, is the namespace.
    std::string_view prefix = s.substr(2, colon - 2);
    size_t sep = prefix.find_first_of("\\/");
    if (sep == std::string_view::npos) return std::nullopt;
    p.ns = std::string(prefix.substr(sep + 1));
    s.remove_prefix(colon + 1);
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos && s.find_first_of(".=") > colon) {
    // A colon separates a namespace only when it comes before the first '.' or '='. In
    // Cls.Id="a:b" it belongs to the key's value and the path has no namespace.
    p.ns = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  if (i == 0) return std::nullopt;
  p.cls = std::string(s.substr(0, i));
  if (i == s.size()) return p;
  if (s.substr(i) == "=@") {
    p.singleton = true;
    return p;
  }
  if (s[i] != '.') return std::nullopt;
  ++i;
  for (;;) {
    size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    // This also refuses a trailing comma: after "A=1," no name follows, so i still equals start.
    if (i == start || i >= s.size() || s[i] != '=') return std::nullopt;
    std::string key(s.substr(start, i - start));
    ++i;
    if (i >= s.size()) return std::nullopt;
    json value;
    // Quotes may hold commas and equals signs; readQuoted moves i past the closing one.
    if (s[i] == '"' || s[i] == '\'') {
      auto v = readQuoted(s, i);
      if (!v) return std::nullopt;
      value = *v;
    } else {
      // A value without quotes must be a whole signed 64-bit number. from_chars has to use up the
      // text, so 12x, an empty value and TRUE are refused.
      size_t vs = i;
      while (i < s.size() && s[i] != ',') ++i;
      std::string_view text = s.substr(vs, i - vs);
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
      value = n;
    }
    p.keys.emplace_back(std::move(key), std::move(value));
    if (i == s.size()) return p;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// The counterpart of readQuoted for double quotes: a"b\c is written a\"b\\c and reads back as it
// was. A path inside a path, as in a reference used as a key, depends on this.
std::string escapePathValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// ---- WQL -------------------------------------------------------------------

struct Token {
  // End is the default kind, so an empty Token is the end mark that lex appends.
  enum Kind { Word, String, Number, Punct, Braced, End } kind = End;
  std::string text;
};

// Splits WQL into words, literals, punctuation and the raw text of {...}.
std::optional<std::vector<Token>> lex(std::string_view q) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < q.size()) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalpha(c) || c == '_') {
      size_t s = i;
      while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_')) ++i;
      out.push_back({Token::Word, std::string(q.substr(s, i - s))});
    } else if (std::isdigit(c) || (c == '-' && i + 1 < q.size() && std::isdigit(static_cast<unsigned char>(q[i + 1])))) {
      size_t s = i++;
      while (i < q.size() && std::isdigit(static_cast<unsigned char>(q[i]))) ++i;
      out.push_back({Token::Number, std::string(q.substr(s, i - s))});
    } else if (c == '\'' || c == '"') {
      auto v = readQuoted(q, i);
      if (!v) return std::nullopt;
      out.push_back({Token::String, std::move(*v)});
    } else if (c == '{') {
      // Braced text is kept raw, quotes and backslashes included, because parsePath reads it
      // later.
      size_t s = ++i;
      while (i < q.size() && q[i] != '}') {
        // Quoted parts are skipped as a whole, so a '}' inside a key's value does not end the
        // braces.
        if (q[i] == '"' || q[i] == '\'') {
          if (!readQuoted(q, i)) return std::nullopt;
        } else {
          ++i;
        }
      }
      if (i >= q.size()) return std::nullopt;
      out.push_back({Token::Braced, std::string(q.substr(s, i - s))});
      ++i;
    } else if (c == ',' || c == '*' || c == '=' || c == '>') {
      out.push_back({Token::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    } else {
      // Characters outside the small grammar, such as '<', '(' or ';', refuse the whole query.
      return std::nullopt;
    }
  }
  // The end mark lets parseWQL look one token past any token that is not the end mark itself
  // without checking the length.
  out.push_back({});
  return out;
}

struct Condition {
  std::string prop;
  Token value;
  std::string op = "=";  // "=", "LIKE" (a text with % for any text) or ">"
};

// The conditions in where are joined by AND; an empty list lets each instance of the class
// through.
struct Select {
  std::vector<std::string> props;  // empty: *
  std::string cls;
  std::vector<Condition> where;
};

// An empty filter means no restriction. object is the raw path text from the braces.
struct Associators {
  std::string object;
  std::string assocClass, resultClass, resultRole;
};

// parseWQL sets exactly one of the two, and Query relies on that when select is empty.
struct Parsed {
  std::optional<Select> select;
  std::optional<Associators> assoc;
};

// Keywords match in any case, but a quoted 'SELECT' is a String token and does not count.
bool isWord(const Token& t, std::string_view w) { return t.kind == Token::Word && EqualFold(t.text, w); }
bool isPunct(const Token& t, char c) { return t.kind == Token::Punct && t.text[0] == c; }

// Walks the tokens by index and returns nothing at the first that does not fit. Names of classes
// and properties are not checked here; Query does that against the namespace.
std::optional<Parsed> parseWQL(std::string_view q) {
  auto toks = lex(q);
  if (!toks) return std::nullopt;
  const auto& t = *toks;
  size_t i = 0;
  Parsed out;
  if (isWord(t[i], "SELECT")) {
    Select s;
    ++i;
    if (isPunct(t[i], '*')) {
      ++i;
    } else {
      for (;;) {
        if (t[i].kind != Token::Word) return std::nullopt;
        s.props.push_back(t[i++].text);
        if (!isPunct(t[i], ',')) break;
        ++i;
      }
    }
    if (!isWord(t[i++], "FROM") || t[i].kind != Token::Word) return std::nullopt;
    s.cls = t[i++].text;
    if (isWord(t[i], "WHERE")) {
      ++i;
      for (;;) {
        if (t[i].kind != Token::Word) return std::nullopt;
        // t[i + 1] exists because t[i] is a word, not the end mark. Once an operator is found, t[i
        // + 1] is not the end mark either, so reading t[i + 2] below is in range too.
        std::string op = isPunct(t[i + 1], '=') ? "=" : isPunct(t[i + 1], '>') ? ">" : isWord(t[i + 1], "LIKE") ? "LIKE" : "";
        if (op.empty()) return std::nullopt;
        Condition c{t[i].text, t[i + 2], op};
        bool literal = c.value.kind == Token::String || c.value.kind == Token::Number ||
                       isWord(c.value, "TRUE") || isWord(c.value, "FALSE");
        // TRUE and FALSE are the bare words taken as values. LIKE needs a quoted text, so LIKE 5
        // is refused.
        if (!literal || (op == "LIKE" && c.value.kind != Token::String)) return std::nullopt;
        s.where.push_back(std::move(c));
        i += 3;
        if (!isWord(t[i], "AND")) break;
        ++i;
      }
    }
    // Leftover tokens refuse the query, so OR or ORDER BY is not silently dropped.
    if (t[i].kind != Token::End) return std::nullopt;
    out.select = std::move(s);
    return out;
  }
  if (isWord(t[i], "ASSOCIATORS") && isWord(t[i + 1], "OF") && t[i + 2].kind == Token::Braced) {
    Associators a;
    a.object = t[i + 2].text;
    i += 3;
    if (isWord(t[i], "WHERE")) {
      ++i;
      // The filters follow one another without AND, as in WHERE AssocClass=A ResultClass=B. Each
      // may appear once, and its value is a bare name.
      while (t[i].kind == Token::Word) {
        std::string* slot = isWord(t[i], "AssocClass")    ? &a.assocClass
                            : isWord(t[i], "ResultClass") ? &a.resultClass
                            : isWord(t[i], "ResultRole")  ? &a.resultRole
                                                          : nullptr;
        if (!slot || !slot->empty() || !isPunct(t[i + 1], '=') || t[i + 2].kind != Token::Word) return std::nullopt;
        *slot = t[i + 2].text;
        i += 3;
      }
    }
    if (t[i].kind != Token::End) return std::nullopt;
    out.assoc = std::move(a);
    return out;
  }
  return std::nullopt;
}

// ---- the state -------------------------------------------------------------

// The namespace's entry in the state (case-insensitive), or null.
json* findNS(json& state, std::string_view ns) {
  if (!state.is_object() || !state.contains("namespaces") || !state["namespaces"].is_object()) return nullptr;
  for (auto it = state["namespaces"].begin(); it != state["namespaces"].end(); ++it) {
    // The pointer leads into state, so it must not be used after state is gone or the namespace is
    // erased.
    if (EqualFold(it.key(), ns)) return &it.value();
  }
  return nullptr;
}

// Returns a reference in each case, so an instance without usable properties needs a lasting empty
// object to refer to. That object is never freed and stays valid during process exit.
const json& propsOf(const json& inst) {
  static const json* empty = new json(json::object());
  return inst.is_object() && inst.contains("props") && inst["props"].is_object() ? inst["props"] : *empty;
}

// Compares names without regard to case by walking the object, and gives null when obj is no
// object or lacks the name.
const json* findKey(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Gives the spelling already stored, or the name as passed when there is none. Writing through the
// result keeps "jobstate" from becoming a second entry beside "JobState".
std::string canonicalKey(const json& obj, std::string_view name) {
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (EqualFold(it.key(), name)) return it.key();
    }
  }
  return std::string(name);
}

// An event's RFC 3339 time (2024-05-06T07:08:09.1234567Z) in CIM form:
// 20240506070809.123456+000.
std::string cimTime(std::string_view t) {
  // Text too short to hold date and time down to the seconds gives an empty string.
  if (t.size() < 19) return "";
  std::string out;
  // These positions are the digits of the fixed layout; 4, 7, 10, 13 and 16 are the separators
  // left out.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) out += t[i];
  std::string frac;
  if (t.size() > 20 && t[19] == '.') {
    for (size_t i = 20; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) frac += t[i];
  }
  // Pads with zeros on the right or cuts to microseconds: .5 becomes .500000, and .1234567 becomes
  // .123456.
  frac.resize(6, '0');
  return out + "." + frac.substr(0, 6) + "+000";
}

// root\cimv2, made from the facts at every call.
json derivedCIMv2(const Machine& m) {
  auto facts = ReadFacts(m);
  // Unreadable facts, or facts that are no object, count as an empty object, so the defaults below
  // fill in.
  json f = facts && facts->is_object() ? *facts : json::object();
  json ns{{"classes",
           {{"Win32_ComputerSystem",
             {{"keys", {"Name"}},
              {"properties",
               {{"Name", "string"},
                {"Manufacturer", "string"},
                {"Model", "string"},
                {"TotalPhysicalMemory", "uint64"},
                {"NumberOfLogicalProcessors", "uint32"}}}}},
            {"Win32_OperatingSystem",
             {{"keys", {"Name"}},
              {"properties",
               {{"Name", "string"},
                {"Caption", "string"},
                {"Version", "string"},
                {"BuildNumber", "string"},
                {"ProductType", "uint32"}}}}},
            {"Win32_Volume",
             {{"keys", {"DeviceID"}}, {"properties", {{"DeviceID", "string"}, {"SystemVolume", "boolean"}}}}},
            {"Win32_NTLogEvent",
             {{"keys", {"LogFile", "RecordNumber"}},
              {"properties",
               {{"LogFile", "string"},
                {"RecordNumber", "uint32"},
                {"EventCode", "uint16"},
                {"SourceName", "string"},
                {"Type", "string"},
                {"Message", "string"},
                {"TimeGenerated", "datetime"}}}}}}},
          {"instances", json::array()}};
  // The System channel of the event log, as WMI shows it.
  if (auto events = ReadEvents(m, "System")) {
    for (const auto& e : *events) {
      std::string message;
      // The message is the event's strings joined by single spaces.
      for (const auto& str : e.strings) message += (message.empty() ? "" : " ") + str;
      // Levels 1 and 2 show as Error and 3 as Warning; the others, 0 included, show as
      // Information.
      const char* type = e.level == 1 || e.level == 2 ? "Error" : e.level == 3 ? "Warning" : "Information";
      ns["instances"].push_back({{"class", "Win32_NTLogEvent"},
                                 {"props",
                                  {{"LogFile", "System"},
                                   {"RecordNumber", e.record},
                                   {"EventCode", e.id},
                                   {"SourceName", e.provider},
                                   {"Type", type},
                                   {"Message", message},
                                   {"TimeGenerated", cimTime(e.time.value_or(""))}}}});
    }
  }
  // Facts that are not recorded fall back to empty texts, 17179869184 bytes (16 GiB) of memory and
  // 8 processors.
  ns["instances"].push_back({{"class", "Win32_ComputerSystem"},
                             {"props",
                              {{"Name", f.value("host_name", std::string())},
                               {"Manufacturer", f.value("manufacturer", std::string())},
                               {"Model", f.value("model", std::string())},
                               {"TotalPhysicalMemory", f.value("memory_bytes", std::uint64_t{17179869184})},
                               {"NumberOfLogicalProcessors", f.value("cpu_count", std::uint32_t{8})}}}});
  // The edition decides the product type (1 workstation, 3 server) and the
  // default caption; "os_caption" names it outright.
  bool server = f.value("edition", std::string()) == "server";
  std::string version = f.value("os_version", std::string());
  // The build is what follows the last dot: 10.0.17763 gives 17763. A version without a dot gives
  // an empty build.
  std::string build = version.rfind('.') == std::string::npos ? "" : version.substr(version.rfind('.') + 1);
  std::string caption = f.value("os_caption", std::string(server ? "Microsoft Windows Server 2019 Datacenter"
                                                                  : "Microsoft Windows 10 Pro"));
  ns["instances"].push_back({{"class", "Win32_OperatingSystem"},
                             {"props",
                              {{"Name", caption},
                               {"Caption", caption},
                               {"Version", version},
                               {"BuildNumber", build},
                               {"ProductType", server ? 3 : 1}}}});
  // Without a recorded system volume there is no instance at all, so a query finds no rows rather
  // than one with an empty DeviceID.
  if (std::string id = f.value("system_volume", std::string()); !id.empty()) {
    ns["instances"].push_back({{"class", "Win32_Volume"}, {"props", {{"DeviceID", id}, {"SystemVolume", true}}}});
  }
  return ns;
}

// A state file's content, parsed once per content: a job poll reads the
// repository several times a second, and the text is far cheaper to compare
// than to parse. Files are replaced whole, so equal text is equal content.
errs::Result<json> readParsed(const std::string& path) {
  struct Cached {
    std::string text;
    json value;
  };
  // Both are allocated once and never destroyed, so calls from other threads during process exit
  // still find them.
  static auto* mu = new std::mutex;
  static auto* cache = new std::map<std::string, Cached>;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (errno != ENOENT) return StateFile(path).Read();  // the reader's own error
      // The code ENOENT must survive, because readState takes exactly this error for an empty
      // repository.
      return std::unexpected(errs::Errno(ENOENT, "open " + path));
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  {
    std::lock_guard lock(*mu);
    auto it = cache->find(path);
    // Returned as a copy, so callers may change or move from it without touching the cache.
    if (it != cache->end() && it->second.text == text) return it->second.value;
  }
  // Parsing runs without the lock, so a large file does not hold up readers of others. Two threads
  // may parse the same new text; the later one replaces an equal entry. Malformed text returns
  // before it is stored.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(errs::Plain("malformed state file " + path));
  std::lock_guard lock(*mu);
  (*cache)[path] = Cached{std::move(text), j};
  return j;
}

// Falls back to a fixed name when machine.json cannot be read or has no host_name text, so paths
// can still be built.
std::string hostName(const Machine& m) {
  auto f = readParsed(m.File("machine.json"));
  if (f && f->is_object() && f->contains("host_name") && (*f)["host_name"].is_string()) {
    return (*f)["host_name"].get<std::string>();
  }
  return "KELVO-SIM";
}

// Reads the state: the file (none: empty), with root\cimv2 derived when
// the call is about it.
errs::Result<json> readState(const Machine& m, std::string_view forNS) {
  json state = json::object();
  auto j = readParsed(StateFilePath(m));
  if (j) {
    if (!j->is_object()) return std::unexpected(errs::Annotate(wbem(kWbemEFailed), "cim repository: not an object"));
    state = std::move(*j);
  } else if (auto se = errs::As<errs::SysError>(j.error()); !se || se->code() != ENOENT) {
    // Errors other than a missing file are passed on. Treating them as empty would make an
    // unreadable repository look like one without namespaces.
    return std::unexpected(errs::Annotate(j.error(), "cim repository"));
  }
  if (!state.contains("namespaces") || !state["namespaces"].is_object()) state["namespaces"] = json::object();
  // Put into this copy only. Callers of readState do not write it back, so the derived namespace
  // does not reach the file.
  if (EqualFold(forNS, kCIMv2)) state["namespaces"][std::string(kCIMv2)] = derivedCIMv2(m);
  return state;
}

// The view of one namespace for the engine.
class NS {
 public:
  NS(const Machine& m, std::string name, json& entry, common::util::TimeProvider& clock)
      : m_(m), name_(std::move(name)), entry_(entry), clock_(clock) {
    // Replaces missing or mistyped members, so the methods below can index both without checking.
    // entry_ refers to the caller's JSON, which must outlive this object and shows the change.
    if (!entry_.contains("classes") || !entry_["classes"].is_object()) entry_["classes"] = json::object();
    if (!entry_.contains("instances") || !entry_["instances"].is_array()) entry_["instances"] = json::array();
  }

  json& entry() { return entry_; }

  const json* classDef(std::string_view cls) const { return findKey(entry_["classes"], cls); }
  // The stored spelling of a defined class, or cls as given when the namespace does not define it.
  std::string className(std::string_view cls) const { return canonicalKey(entry_["classes"], cls); }

  // The class and its superclasses' names, nearest first (an undefined
  // superclass ends the chain but still counts).
  std::vector<std::string> chain(std::string_view cls) const {
    std::vector<std::string> out{className(cls)};
    // The limit ends a chain whose classes name each other as superclass; otherwise the loop would
    // not finish.
    for (int depth = 0; depth < 16; ++depth) {
      const json* c = classDef(out.back());
      if (!c || !c->contains("superclass") || !(*c)["superclass"].is_string()) break;
      std::string sup = (*c)["superclass"].get<std::string>();
      if (sup.empty()) break;
      out.push_back(className(sup));
    }
    return out;
  }

  // A class counts as its own base. Since an undefined superclass still counts, Msvm_ConcreteJob
  // is a CIM_ConcreteJob even in a namespace that lacks the latter.
  bool isA(std::string_view cls, std::string_view base) const {
    for (const auto& c : chain(cls)) {
      if (EqualFold(c, base)) return true;
    }
    return false;
  }

  // A member ("properties", "keys", "methods") merged along the chain, base first.
  std::vector<std::pair<std::string, Type>> properties(std::string_view cls) const {
    std::vector<std::pair<std::string, Type>> out;
    auto ch = chain(cls);
    // Walking from the base down puts inherited properties first. A class that declares one again
    // changes its type in place and leaves the order as it was.
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) {
      const json* c = classDef(*it);
      if (!c || !c->contains("properties")) continue;
      for (auto p = (*c)["properties"].begin(); p != (*c)["properties"].end(); ++p) {
        bool seen = false;
        for (auto& [n, t] : out) {
          if (EqualFold(n, p.key())) {
            t = p.value().get<std::string>();
            seen = true;
          }
        }
        if (!seen) out.emplace_back(p.key(), p.value().is_string() ? p.value().get<std::string>() : "string");
      }
    }
    return out;
  }

  // Keys are not merged: the nearest class in the chain with a non-empty list decides alone. An
  // empty result marks a class without keys, whose instances get "=@" paths.
  std::vector<std::string> keys(std::string_view cls) const {
    for (const auto& c : chain(cls)) {
      const json* d = classDef(c);
      if (d && d->contains("keys") && (*d)["keys"].is_array() && !(*d)["keys"].empty()) {
        return (*d)["keys"].get<std::vector<std::string>>();
      }
    }
    return {};
  }

  std::map<std::string, Object::Method> methods(std::string_view cls) const {
    std::map<std::string, Object::Method> out;
    auto ch = chain(cls);
    // Base first, so that a subclass's definition replaces the inherited one when the method's
    // name is spelled the same.
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) {
      const json* c = classDef(*it);
      if (!c || !c->contains("methods") || !(*c)["methods"].is_object()) continue;
      for (auto mth = (*c)["methods"].begin(); mth != (*c)["methods"].end(); ++mth) {
        Object::Method md;
        for (const char* dir : {"in", "out"}) {
          if (!mth.value().contains(dir) || !mth.value()[dir].is_object()) continue;
          auto& list = std::string_view(dir) == "in" ? md.in : md.out;
          for (auto p = mth.value()[dir].begin(); p != mth.value()[dir].end(); ++p) {
            list.emplace_back(p.key(), p.value().is_string() ? p.value().get<std::string>() : "string");
          }
        }
        out[mth.key()] = std::move(md);
      }
    }
    return out;
  }

  // Builds the path from the class's key list, in that list's order and not the instance's. Two
  // instances of one class with equal keys thus give equal text, on which PutInstance and Query's
  // duplicate check rest. A number is written bare, a text quoted and escaped.
  std::string relPath(const json& inst) const {
    std::string cls = inst.value("class", std::string());
    auto ks = keys(cls);
    if (ks.empty()) return cls + "=@";
    std::string out = cls + ".";
    const json& props = propsOf(inst);
    for (size_t i = 0; i < ks.size(); ++i) {
      if (i) out += ",";
      const json* v = findKey(props, ks[i]);
      out += ks[i] + "=";
      if (v && v->is_number()) {
        out += v->dump();
      } else {
        out += "\"" + escapePathValue(v && v->is_string() ? v->get<std::string>() : std::string()) + "\"";
      }
    }
    return out;
  }

  std::string fullPath(const std::string& rel) const {
    if (host_.empty()) host_ = hostName(m_);  // machine.json is read once per call, not per object
    return "\\\\" + host_ + "\\" + name_ + ":" + rel;
  }

  // The object a call sees: typed properties in class order, the job's
  // state on the caller's clock.
  Object materialize(const json& inst) const {
    Object o;
    o.ns = name_;
    o.cls = className(inst.value("class", std::string()));
    auto ch = chain(o.cls);
    // chain returns at least the class itself, so begin() + 1 is valid even without superclasses.
    o.superclasses.assign(ch.begin() + 1, ch.end());
    o.types = properties(o.cls);
    const json& props = propsOf(inst);
    for (const auto& [n, t] : o.types) {
      const json* v = findKey(props, n);
      // A declared property without a value is present as null, and a condition on it does not
      // hold.
      o.props[n] = v ? *v : json();
    }
    if (props.is_object()) {  // properties the class does not declare keep their JSON kind
      for (auto it = props.begin(); it != props.end(); ++it) {
        // Such a property appears in whole objects, but Query refuses it in a SELECT list or
        // WHERE, because it checks names against the class alone.
        if (!o.Prop(it.key())) {
          o.types.emplace_back(it.key(), it.value().is_boolean()          ? "boolean"
                                         : it.value().is_number_unsigned() ? "uint32"
                                         : it.value().is_number()          ? "sint32"
                                                                           : "string");
          o.props[it.key()] = it.value();
        }
      }
    }
    // _job is the job's schedule, kept beside props so that it does not show as a property. The
    // state is worked out anew for each object and not stored.
    if (inst.contains("_job") && inst["_job"].is_object()) {
      const json& job = inst["_job"];
      std::uint16_t state = kJobRunning;
      std::string description;
      // A null duration marks a job that does not end; it stays running at whatever time it is
      // read.
      if (!job["seconds"].is_null()) {
        auto end = errs::TimePoint(std::chrono::nanoseconds(job.value("start_ns", std::int64_t{0})) +
                                   std::chrono::seconds(job.value("seconds", std::int64_t{0})));
        // A job started at 100 s with 5 seconds is running at 104 s and shows its end state from
        // 105 s on. The error text appears only together with the end state.
        if (clock_.Now() >= end) {
          state = job.value("end_state", kJobCompleted);
          description = job.value("description", std::string());
        }
      }
      // Replaces the stored JobState, which stays at the running value written when the job was
      // made.
      o.props[canonicalKey(o.props, "JobState")] = state;
      o.props[canonicalKey(o.props, "ErrorDescription")] = description;
      // Prop searches the type list, so without these entries the two values would be invisible
      // for a class that does not declare them.
      if (!o.Prop("JobState")) o.types.emplace_back("JobState", "uint16");
      if (!o.Prop("ErrorDescription")) o.types.emplace_back("ErrorDescription", "string");
    }
    o.relPath = relPath(inst);
    o.path = fullPath(o.relPath);
    return o;
  }

  // Stands for the class itself, as a static method's target: declared properties are null,
  // methods are filled in, and the path is the bare class name.
  Object classObject(std::string_view cls) const {
    Object o;
    o.ns = name_;
    o.cls = className(cls);
    o.isClass = true;
    auto ch = chain(o.cls);
    o.superclasses.assign(ch.begin() + 1, ch.end());
    o.types = properties(o.cls);
    for (const auto& [n, t] : o.types) o.props[n] = json();
    o.methods = methods(o.cls);
    o.relPath = o.cls;
    o.path = fullPath(o.cls);
    return o;
  }

  // The path's class may be a base of the instance's. Only the keys named in the path are
  // compared, so a path with fewer keys than the class has, or with none, fits more than one
  // instance.
  bool keyMatches(const json& inst, const Path& p) const {
    if (!isA(inst.value("class", std::string()), p.cls)) return false;
    const json& props = propsOf(inst);
    for (const auto& [k, v] : p.keys) {
      const json* have = findKey(props, k);
      if (!have) return false;
      if (have->is_string() && v.is_string()) {
        if (!EqualFold(have->get<std::string>(), v.get<std::string>())) return false;
      } else if (have->is_number() && v.is_number()) {
        if (have->get<std::int64_t>() != v.get<std::int64_t>()) return false;
      } else if (have->is_number() && v.is_string()) {
        // A number also matches its quoted form: RecordNumber="12" finds the stored 12. The other
        // way round, a stored text against a bare number, does not match.
        if (have->dump() != v.get<std::string>()) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // The instance at a path (null when none).
  json* findInstance(const Path& p) {
    // The first match in stored order wins. The pointer leads into the instances array, so adding
    // or removing an instance can make it invalid.
    for (auto& inst : entry_["instances"]) {
      if (inst.is_object() && keyMatches(inst, p)) return &inst;
    }
    return nullptr;
  }

  const std::string& name() const { return name_; }

 private:
  const Machine& m_;
  std::string name_;
  json& entry_;
  common::util::TimeProvider& clock_;
  // Filled by the first fullPath call, hence mutable; empty means not read yet.
  mutable std::string host_;
};

// A LIKE pattern: "%" (also several in a row) matches any text, the rest
// itself without regard to case.
bool likeMatches(std::string_view text, std::string_view pattern) {
  // Works by recursion on the first pattern character. For "web01" against "%B0%", the text is
  // tried from each position until "b01" fits "B0%"; the final "%" then accepts the rest. A
  // pattern without "%" has to match the whole text.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '%') {
    size_t rest = pattern.find_first_not_of('%');
    if (rest == std::string_view::npos) return true;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (likeMatches(text.substr(i), pattern.substr(rest))) return true;
    }
    return false;
  }
  return !text.empty() && std::tolower(static_cast<unsigned char>(text[0])) ==
                              std::tolower(static_cast<unsigned char>(pattern[0])) &&
         likeMatches(text.substr(1), pattern.substr(1));
}

// A CIM date-time text (yyyymmddHHMMSS.ffffff+000, the offset in minutes)
// as microseconds since the epoch.
std::optional<std::int64_t> cimDateTime(std::string_view t) {
  // These three places fix the layout: the dot after 14 digits and the sign after 6 more. Other
  // text, such as a plain word, is no date.
  if (t.size() < 22 || t[14] != '.' || (t[21] != '+' && t[21] != '-')) return std::nullopt;
  // A field with anything but digits gives nothing, so a time with '*' in place of digits is
  // refused as a whole.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2), us = num(15, 6);
  auto off = num(22, t.size() - 22);
  if (!y || !mo || !d || !h || !mi || !se || !us || !off) return std::nullopt;
  const auto day = std::chrono::sys_days(std::chrono::year(*y) / *mo / *d);
  std::int64_t secs = day.time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *se;
  // The offset is how far local time runs ahead of UTC, so it is taken off: 07:08:09 with +120 is
  // 05:08:09 UTC.
  secs -= (t[21] == '-' ? -1 : 1) * static_cast<std::int64_t>(*off) * 60;
  return secs * 1'000'000 + *us;
}

// Compares by the property's stored JSON type, not its declared CIM type. A null or unknown
// property fails each operator.
bool conditionHolds(const Object& o, const Condition& c) {
  auto p = o.Prop(c.prop);
  if (!p || p->second.is_null()) return false;
  const json& v = p->second;
  const Token& lit = c.value;
  if (c.op == "LIKE") return v.is_string() && likeMatches(v.get<std::string>(), lit.text);
  if (c.op == ">") {
    if (v.is_number() && lit.kind == Token::Number) return v.get<double>() > std::stod(lit.text);
    if (!v.is_string()) return false;
    // Two CIM times are compared as instants, so different offsets are put in order correctly. If
    // either side is no such time, the texts are compared byte by byte, which unlike "=" regards
    // case.
    auto a = cimDateTime(v.get<std::string>()), b = cimDateTime(lit.text);
    if (a && b) return *a > *b;
    return v.get<std::string>() > lit.text;
  }
  if (v.is_boolean()) {
    if (isWord(lit, "TRUE")) return v.get<bool>();
    if (isWord(lit, "FALSE")) return !v.get<bool>();
    // A quoted 'true' or 'False' is taken for a boolean in any case; a number is not.
    if (lit.kind == Token::String) return EqualFold(lit.text, v.get<bool>() ? "true" : "false");
    return false;
  }
  if (v.is_number()) {
    // Equality of numbers compares text: a stored 3 equals 3 and '3', but not 03.
    if (lit.kind == Token::Number || lit.kind == Token::String) return v.dump() == lit.text;
    return false;
  }
  if (v.is_string()) {
    // A bare number may stand for a text, so BuildNumber = 17763 finds the stored "17763".
    if (lit.kind == Token::String || lit.kind == Token::Number) return EqualFold(v.get<std::string>(), lit.text);
    return false;
  }
  return false;
}

// Both parts are upper case, made so by RegisterMethod and findHandler. The ordering itself
// regards case, so a key built otherwise would not be found.
struct HandlerKey {
  std::string cls, method;
  bool operator<(const HandlerKey& o) const { return std::tie(cls, method) < std::tie(o.cls, o.method); }
};

// Guards the map from handlers(). Neither is ever destroyed, so both work from static initialisers
// and during exit.
std::mutex& handlersMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<HandlerKey, MethodHandler>& handlers() {
  static auto* h = new std::map<HandlerKey, MethodHandler>;
  return *h;
}

std::optional<MethodHandler> findHandler(const NS& ns, std::string_view cls, std::string_view method) {
  // The role's own handlers, in every process that calls a method.
  static std::once_flag roleHandlers;
  // Runs before the lock is taken, because RegisterMethod locks the same mutex and std::mutex must
  // not be locked twice by one thread.
  std::call_once(roleHandlers, RegisterHyperVRoleMethods);
  std::lock_guard lock(handlersMu());
  // Searches from the class up its chain, so a handler registered for a base class serves its
  // subclasses unless one has its own.
  for (const auto& c : ns.chain(cls)) {
    auto it = handlers().find({upper(c), upper(method)});
    // Returned as a copy, so the handler runs without the lock and may itself register methods.
    if (it != handlers().end()) return it->second;
  }
  return std::nullopt;
}

// The number's low 48 bits form the last group and its upper 32 bits the first, so different
// numbers give different texts: 1 becomes 00000000-0000-4000-8000-000000000001.
std::string jobGUID(std::uint64_t n) {
  return fmt::format("{:08X}-0000-4000-8000-{:012X}", static_cast<std::uint32_t>(n >> 32), n & 0xFFFFFFFFFFFFull);
}

// The classes a job needs, defined where a namespace lacks them.
void ensureJobClasses(NS& ns) {
  json& classes = ns.entry()["classes"];
  for (const auto& c : JobClasses()) {
    // A definition already present, in whatever spelling, is left alone.
    if (!ns.classDef(c.name)) classes[c.name] = c.ToJSON();
  }
}

// The counter stands in the state beside the namespaces, so jobs and handlers of different
// namespaces draw from one sequence, starting at 1. It has to be called inside Update for the
// raised value to be saved.
std::uint64_t nextID(json& state) {
  std::uint64_t n = state.value("next_id", std::uint64_t{1});
  state["next_id"] = n + 1;
  return n;
}

// The state file lies in this directory, so it has to exist before Update writes there. A
// directory already present is no error.
errs::Status ensureDir(const Machine& m) {
  std::error_code ec;
  std::filesystem::create_directories(m.File("hyperv"), ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + m.File("hyperv")));
  return errs::Ok();
}

// Runs a call of the repository; a repository whose content has other types
// than the engine expects (edited by hand, damaged) fails the call, never
// the process.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  // The JSON library throws when a member has another type than asked for, for example when an
  // instance's "class" is a number. f must return a Result or Status, because the handler below
  // answers with std::unexpected in f's own return type.
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(errs::Annotate(wbem(kWbemEFailed), std::string("cim repository: ") + e.what()));
  }
}

}  // namespace

// The type list decides what exists: a listed property without a value comes back as null, and one
// absent from the list as nothing, even when props holds it.
std::optional<std::pair<Type, json>> Object::Prop(std::string_view name) const {
  for (const auto& [n, t] : types) {
    if (EqualFold(n, name)) {
      const json* v = findKey(props, n);
      return std::pair<Type, json>{t, v ? *v : json()};
    }
  }
  return std::nullopt;
}

// Writes the layout that NS reads back: properties and parameters as name-to-type objects, and
// superclass only when there is one, since a missing one ends the chain.
json ClassDef::ToJSON() const {
  json j{{"keys", keys}, {"properties", json::object()}, {"methods", json::object()}};
  if (!superclass.empty()) j["superclass"] = superclass;
  for (const auto& [n, t] : properties) j["properties"][n] = t;
  for (const auto& mth : methods) {
    json md{{"in", json::object()}, {"out", json::object()}};
    for (const auto& [n, t] : mth.in) md["in"][n] = t;
    for (const auto& [n, t] : mth.out) md["out"][n] = t;
    j["methods"][mth.name] = std::move(md);
  }
  return j;
}

// A second registration for the same pair replaces the first.
void RegisterMethod(std::string_view cls, std::string_view method, MethodHandler h) {
  std::lock_guard lock(handlersMu());
  handlers()[{upper(cls), upper(method)}] = std::move(h);
}

std::string StateFilePath(const Machine& m) { return m.File("hyperv/cim.json"); }

// Null values, arrays and objects are left out, so a missing name can mean that the property has
// no text form. Booleans become True and False.
std::map<std::string, std::string> RowTexts(const Object& o) {
  std::map<std::string, std::string> out;
  for (const auto& [n, t] : o.types) {
    const json* v = findKey(o.props, n);
    if (!v || v->is_null() || v->is_array() || v->is_object()) continue;
    if (v->is_string()) {
      out[n] = v->get<std::string>();
    } else if (v->is_boolean()) {
      out[n] = v->get<bool>() ? "True" : "False";
    } else {
      out[n] = v->dump();
    }
  }
  return out;
}

errs::Result<bool> Repository::HasNamespace(std::string_view ns) const {
  auto state = readState(m_, ns);
  if (!state) return std::unexpected(state.error());
  // root\cimv2 exists on each machine, yet an unreadable repository has already failed above, for
  // this namespace too.
  return EqualFold(ns, kCIMv2) || findNS(*state, ns) != nullptr;
}

errs::Status Repository::Connect(std::string_view ns) const {
  // A scripted fault is checked first, so it shows even for a namespace that does not exist.
  if (auto f = m_.Faults().Check("ConnectServer", ns)) return std::unexpected(f->AsError(kWbemEFailed));
  auto has = HasNamespace(ns);
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(wbem(kWbemEInvalidNamespace));
  return errs::Ok();
}

errs::Result<std::vector<Object>> Repository::Query(std::string_view nsName, std::string_view wql) const {
  // Every query text, one a line, so tests read exactly what was asked.
  {
    // Written before the query is parsed, so refused queries appear as well.
    std::ofstream log(m_.File("wmi-queries.log"), std::ios::app | std::ios::binary);
    log << wql << '\n';
  }
  return guarded([&]() -> errs::Result<std::vector<Object>> {
    auto state = readState(m_, nsName);
    if (!state) return std::unexpected(state.error());
    json* entry = findNS(*state, nsName);
    if (!entry) return std::unexpected(wbem(kWbemEInvalidNamespace));
    auto parsed = parseWQL(wql);
    if (!parsed) return std::unexpected(invalidQuery());
    NS ns(m_, std::string(nsName), *entry, clock_);
    // Three outcomes: nothing when no fault is scripted, an empty result set for the Empty kind,
    // or an error. The caller returns the inner result whenever there is one.
    auto faulted = [&](std::string_view cls) -> std::optional<errs::Result<std::vector<Object>>> {
      if (auto f = m_.Faults().Check("ExecQuery", cls)) {
        if (f->kind == Fault::Kind::Empty) return std::vector<Object>{};
        return std::unexpected(f->AsError(HResultFromWin32(kErrorTimeout)));
      }
      return std::nullopt;
    };
    std::vector<Object> out;
    if (parsed->select) {
      const Select& s = *parsed->select;
      // An unknown class makes the query itself invalid, whereas Get answers not found for it. The
      // fault check comes after, under the class's stored spelling.
      if (!ns.classDef(s.cls)) return std::unexpected(invalidQuery());
      if (auto f = faulted(ns.className(s.cls))) return *f;
      auto types = ns.properties(s.cls);
      auto known = [&](const std::string& p) {
        for (const auto& [n, t] : types) {
          if (EqualFold(n, p)) return true;
        }
        return false;
      };
      for (const auto& p : s.props) {
        if (!known(p)) return std::unexpected(invalidQuery());
      }
      for (const auto& c : s.where) {
        if (!known(c.prop)) return std::unexpected(invalidQuery());
      }
      for (const auto& inst : (*entry)["instances"]) {
        // Instances of subclasses are rows of the base class too.
        if (!inst.is_object() || !ns.isA(inst.value("class", std::string()), s.cls)) continue;
        // Built before the conditions are tested, so WHERE JobState = 7 sees the state at this
        // moment and not the stored one.
        Object o = ns.materialize(inst);
        bool all = true;
        for (const auto& c : s.where) all = all && conditionHolds(o, c);
        if (!all) continue;
        if (!s.props.empty()) {  // only the selected properties, keys kept in the path
          // The copy keeps class, namespace and both paths, so a row can still be addressed when
          // its keys were not selected.
          Object p = o;
          p.types.clear();
          p.props = json::object();
          for (const auto& name : s.props) {
            auto v = o.Prop(name);
            std::string n = canonicalKey(o.props, name);
            // v has a value here: known() accepted the name for the queried class, and an instance
            // of that class or of a subclass lists its properties.
            p.types.emplace_back(n, v->first);
            p.props[n] = v->second;
          }
          o = std::move(p);
        }
        out.push_back(std::move(o));
      }
      return out;
    }
    const Associators& a = *parsed->assoc;
    auto src = parsePath(a.object);
    if (!src) return std::unexpected(invalidQuery());
    if (auto f = faulted(ns.className(src->cls))) return *f;
    // The source must exist as an instance, or the call ends with not found instead of an empty
    // list.
    json* source = ns.findInstance(*src);
    if (!source) return std::unexpected(wbem(kWbemENotFound));
    std::string sourceRel = ns.relPath(*source);
    std::vector<std::string> seen;
    for (const auto& assoc : (*entry)["instances"]) {
      if (!assoc.is_object()) continue;
      std::string acls = assoc.value("class", std::string());
      if (!a.assocClass.empty() && !ns.isA(acls, a.assocClass)) continue;
      auto types = ns.properties(acls);
      // An association is an instance with properties of type "ref". One that points at the source
      // gives the source's role, and its other references give the results. For a job as source,
      // an Msvm_AffectedJobElement matches by AffectingElement, and its AffectedElement names the
      // result.
      std::optional<std::string> sourceRole;
      for (const auto& [n, t] : types) {
        const json* v = findKey(propsOf(assoc), n);
        if (t != "ref" || !v || !v->is_string()) continue;
        auto p = parsePath(v->get<std::string>());
        if (p && ns.keyMatches(*source, *p)) sourceRole = n;
      }
      if (!sourceRole) continue;
      for (const auto& [n, t] : types) {
        if (t != "ref" || EqualFold(n, *sourceRole)) continue;
        if (!a.resultRole.empty() && !EqualFold(n, a.resultRole)) continue;
        const json* v = findKey(propsOf(assoc), n);
        if (!v || !v->is_string()) continue;
        auto p = parsePath(v->get<std::string>());
        if (!p) continue;
        json* other = ns.findInstance(*p);
        // A reference to an object that is not in this namespace's instances is skipped.
        if (!other) continue;
        if (!a.resultClass.empty() && !ns.isA(other->value("class", std::string()), a.resultClass)) continue;
        std::string rel = ns.relPath(*other);
        // An object reached through several associations is returned once, and the source is not
        // its own result.
        if (rel == sourceRel || std::find(seen.begin(), seen.end(), rel) != seen.end()) continue;
        seen.push_back(rel);
        out.push_back(ns.materialize(*other));
      }
    }
    return out;
  });
}

errs::Result<Object> Repository::Get(std::string_view nsName, std::string_view path) const {
  return guarded([&]() -> errs::Result<Object> {
    auto p = parsePath(path);
    if (!p) return std::unexpected(wbem(kWbemEInvalidObjectPath));
    // A namespace inside the path wins over the one passed in. The view refers to p, which lives
    // to the end of the call.
    std::string_view want = p->ns.empty() ? nsName : std::string_view(p->ns);
    auto state = readState(m_, want);
    if (!state) return std::unexpected(state.error());
    json* entry = findNS(*state, want);
    if (!entry) return std::unexpected(wbem(kWbemEInvalidNamespace));
    NS ns(m_, std::string(want), *entry, clock_);
    if (auto f = m_.Faults().Check("Get", ns.className(p->cls))) return std::unexpected(f->AsError(kWbemEFailed));
    if (!ns.classDef(p->cls)) return std::unexpected(wbem(kWbemENotFound));
    // A bare class name returns the definition; "=@" goes on to look for an instance.
    if (p->keys.empty() && !p->singleton) return ns.classObject(p->cls);
    json* inst = ns.findInstance(*p);
    if (!inst) return std::unexpected(wbem(kWbemENotFound));
    return ns.materialize(*inst);
  });
}

errs::Result<MethodResult> Repository::ExecMethod(std::string_view nsName, std::string_view path,
                                                  std::string_view method, const json& in) const {
  return guarded([&]() -> errs::Result<MethodResult> {
    if (auto st = ensureDir(m_); !st) return std::unexpected(st.error());
    MethodResult result;
    // Lookup, handler and job creation share one Update, so the handler's changes and the job that
    // reports them enter the state together.
    auto st = StateFile(StateFilePath(m_)).Update([&](json& state) -> errs::Status {
      if (state.is_null()) state = json::object();
      if (!state.is_object()) return std::unexpected(errs::Annotate(wbem(kWbemEFailed), "cim repository: not an object"));
      auto p = parsePath(path);
      if (!p) return std::unexpected(wbem(kWbemEInvalidObjectPath));
      std::string_view want = p->ns.empty() ? nsName : std::string_view(p->ns);
      // root\cimv2 is derived in readState alone, so it is found here only when the file itself
      // holds it.
      json* entry = findNS(state, want);
      if (!entry) return std::unexpected(wbem(kWbemEInvalidNamespace));
      NS ns(m_, std::string(want), *entry, clock_);
      if (!ns.classDef(p->cls)) return std::unexpected(wbem(kWbemENotFound));
      // A materialized copy, not a pointer into the instances, so it stays valid while the handler
      // or the job code below adds instances.
      Object target;
      if (p->keys.empty() && !p->singleton) {
        target = ns.classObject(p->cls);
      } else {
        json* inst = ns.findInstance(*p);
        if (!inst) return std::unexpected(wbem(kWbemENotFound));
        target = ns.materialize(*inst);
      }
      auto methods = ns.methods(target.cls);
      const Object::Method* def = nullptr;
      std::string methodName;
      for (const auto& [n, md] : methods) {
        // methodName takes the defined spelling, which the fault check, the handler lookup and the
        // job's ElementName use from here on.
        if (EqualFold(n, method)) {
          def = &md;
          methodName = n;
        }
      }
      if (!def) return std::unexpected(wbem(kWbemEInvalidMethod));
  
      MethodOutcome outcome;
      std::optional<std::uint16_t> jobEnd;  // a job's end state; none: never ends
      std::string description;
      bool job = false, ran = false;
      auto fault = m_.Faults().Check(methodName, target.cls);
      // A fault of another kind than Method fails the call before the handler runs.
      if (fault && fault->kind != Fault::Kind::Method) return std::unexpected(fault->AsError(kWbemEFailed));
      if (fault && fault->returnValue) {
        // A scripted return value replaces the handler, so nothing else in the state changes and
        // no job is made.
        outcome.returnValue = *fault->returnValue;
      } else if (fault && fault->jobState != kJobCompleted && fault->jobState != kJobCompletedWithWarnings) {
        // The job is scripted to end badly, so the handler does not run. A fault without a job
        // state comes here too, since an empty optional differs from both values; jobEnd then
        // stays empty and the job does not end.
        job = true;
        jobEnd = fault->jobState;
        outcome.jobSeconds = fault->jobSeconds;
        description = fault->description;
      } else {
        // A method that is defined but has no handler goes on with the default outcome instead of
        // failing.
        if (auto h = findHandler(ns, target.cls, methodName)) {
          json given = json::object();  // parameters left unset (NULL) are not given
        if (in.is_object()) {
          for (auto it = in.begin(); it != in.end(); ++it) {
            if (!it.value().is_null()) given[it.key()] = it.value();
          }
        }
        // The number source refers to this Update's state, so a handler must not keep it past the
        // call.
        MethodCall call{std::string(want), *entry, target, given, clock_, [&] { return nextID(state); }, &m_};
          auto r = (*h)(call);
          if (!r) return std::unexpected(r.error());
          outcome = std::move(*r);
        }
        ran = true;
        job = outcome.asJob;
        jobEnd = kJobCompleted;
        if (fault) {  // a completed job scripted for a method: it runs the handler, slowly
          job = true;
          outcome.jobSeconds = fault->jobSeconds;
          if (fault->jobState) jobEnd = *fault->jobState;
          description = fault->description;
        }
      }
      (void)ran;
      result.out.ns = std::string(want);
      result.out.cls = "__PARAMETERS";
      result.out.types = {{"ReturnValue", "uint32"}};
      if (job) {
        // Must come before relPath below: without the class's key list the job's path would end in
        // "=@" instead of naming its InstanceID.
        ensureJobClasses(ns);
        std::uint64_t n = nextID(state);
        json jobInst{{"class", "Msvm_ConcreteJob"},
                     {"props", {{"InstanceID", jobGUID(n)}, {"ElementName", methodName}, {"JobState", kJobRunning},
                                {"ErrorDescription", ""}}},
                     {"_job",
                      {{"start_ns", clock_.Now().time_since_epoch().count()},
                       {"seconds", jobEnd ? json(outcome.jobSeconds) : json()},
                       {"end_state", jobEnd.value_or(kJobRunning)},
                       {"description", description}}}};
        // The path contains the InstanceID drawn from nextID, which tells this job apart from the
        // others.
        std::string jobPath = ns.fullPath(ns.relPath(jobInst));
        (*entry)["instances"].push_back(jobInst);
        std::vector<std::string> affected = outcome.affected;
        // A handler that names no affected objects gets the method's target, so at least one
        // Msvm_AffectedJobElement links the job to something.
        if (affected.empty()) affected.push_back(target.path);
        for (const auto& el : affected) {
          (*entry)["instances"].push_back(
              {{"class", "Msvm_AffectedJobElement"}, {"props", {{"AffectedElement", el}, {"AffectingElement", jobPath}}}});
        }
        // For a job the handler's own return value is not passed on; the caller learns the result
        // from the job's state.
        result.returnValue = kReturnJobStarted;
        result.jobPath = jobPath;
        result.out.types.emplace_back("Job", "ref");
        result.out.props["Job"] = jobPath;
      } else {
        result.returnValue = outcome.returnValue;
      }
      result.out.props["ReturnValue"] = result.returnValue;
      for (const auto& [n, t] : def->out) {
        // These two were set above from the outcome; copying them from the handler's output would
        // list them twice.
        if (EqualFold(n, "Job") || EqualFold(n, "ReturnValue")) continue;
        result.out.types.emplace_back(n, t);
        // A declared output that the handler did not set is present as null.
        const json* v = findKey(outcome.out, n);
        result.out.props[n] = v ? *v : json();
      }
      return errs::Ok();
    });
    if (!st) return std::unexpected(st.error());
    return result;
  });
}

// The shared way to edit the repository: fn gets an object whose "namespaces" is an object too,
// even when no file existed. fn runs inside guarded, so a JSON type error in it becomes a failed
// call.
errs::Status Repository::Update(const std::function<errs::Status(json&)>& fn) const {
  return guarded([&]() -> errs::Status {
    if (auto st = ensureDir(m_); !st) return st;
    return StateFile(StateFilePath(m_)).Update([&](json& state) -> errs::Status {
      if (state.is_null()) state = json::object();
      if (!state.is_object()) return std::unexpected(errs::Annotate(wbem(kWbemEFailed), "cim repository: not an object"));
      if (!state.contains("namespaces") || !state["namespaces"].is_object()) state["namespaces"] = json::object();
      return fn(state);
    });
  });
}

errs::Status Repository::AddNamespace(std::string_view ns) const {
  // Nothing to add: readState builds this namespace whenever it is asked for.
  if (EqualFold(ns, kCIMv2)) return errs::Ok();
  return Update([&](json& state) -> errs::Status {
    // An existing namespace keeps its classes and instances, so adding it again changes nothing.
    if (!findNS(state, ns)) {
      state["namespaces"][std::string(ns)] = {{"classes", json::object()}, {"instances", json::array()}};
    }
    return errs::Ok();
  });
}

errs::Status Repository::RemoveNamespace(std::string_view ns) const {
  return Update([&](json& state) -> errs::Status {
    for (auto it = state["namespaces"].begin(); it != state["namespaces"].end(); ++it) {
      if (EqualFold(it.key(), ns)) {
        state["namespaces"].erase(it);
        // erase makes the iterator invalid, so the loop must end here. A name that is not found is
        // no error.
        break;
      }
    }
    return errs::Ok();
  });
}

// Replaces an existing definition under its stored spelling, so another case does not create a
// second class. Instances already stored stay as they are and are read by the new definition from
// then on.
errs::Status Repository::DefineClass(std::string_view nsName, const ClassDef& c) const {
  return Update([&](json& state) -> errs::Status {
    json* entry = findNS(state, nsName);
    if (!entry) return std::unexpected(wbem(kWbemEInvalidNamespace));
    NS ns(m_, std::string(nsName), *entry, clock_);
    (*entry)["classes"][ns.className(c.name)] = c.ToJSON();
    return errs::Ok();
  });
}

errs::Result<std::string> Repository::PutInstance(std::string_view nsName, std::string_view cls,
                                                   const json& props) const {
  std::string path;
  auto st = Update([&](json& state) -> errs::Status {
    json* entry = findNS(state, nsName);
    if (!entry) return std::unexpected(wbem(kWbemEInvalidNamespace));
    NS ns(m_, std::string(nsName), *entry, clock_);
    if (!ns.classDef(cls)) return std::unexpected(wbem(0x80041010));  // WBEM_E_INVALID_CLASS
    // Stores the class under its defined spelling; props that are no object count as no
    // properties.
    json inst{{"class", ns.className(cls)}, {"props", props.is_object() ? props : json::object()}};
    std::string rel = ns.relPath(inst);
    auto& list = (*entry)["instances"];
    bool replaced = false;
    // Instances of a class without keys share one "=@" path, so a comparison would make each new
    // one replace the last. They are appended instead.
    if (!ns.keys(cls).empty()) {
      for (auto& other : list) {
        if (other.is_object() && EqualFold(ns.relPath(other), rel)) {
          // The old instance is replaced as a whole: properties missing from props are gone, not
          // merged.
          other = inst;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) list.push_back(inst);
    path = ns.fullPath(rel);
    return errs::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return path;
}

// Removes the instances of cls and its subclasses whose properties fit every member of match, and
// returns how many went. A match that is no object, or an empty one, selects the whole class.
errs::Result<size_t> Repository::DeleteInstances(std::string_view nsName, std::string_view cls,
                                                 const json& match) const {
  size_t n = 0;
  auto st = Update([&](json& state) -> errs::Status {
    json* entry = findNS(state, nsName);
    if (!entry) return std::unexpected(wbem(kWbemEInvalidNamespace));
    NS ns(m_, std::string(nsName), *entry, clock_);
    json kept = json::array();
    for (auto& inst : (*entry)["instances"]) {
      bool hit = inst.is_object() && ns.isA(inst.value("class", std::string()), cls);
      if (hit && match.is_object()) {
        for (auto it = match.begin(); it != match.end() && hit; ++it) {
          const json* v = findKey(propsOf(inst), it.key());
          // Texts compare without regard to case, other values by JSON equality. An instance that
          // lacks the property does not fit.
          hit = v && (v->is_string() && it.value().is_string()
                          ? EqualFold(v->get<std::string>(), it.value().get<std::string>())
                          : *v == it.value());
        }
      }
      if (hit) {
        ++n;
      } else {
        // Entries that are not objects are no hits and are kept in their order.
        kept.push_back(std::move(inst));
      }
    }
    (*entry)["instances"] = std::move(kept);
    return errs::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

// Gives key values as text, whether quoted or not: Cls.A=5,B="x" yields 5 and x. The namespace
// part is dropped and the names keep the path's spelling.
std::optional<PathKeys> ParsePathKeys(std::string_view path) {
  auto p = parsePath(path);
  if (!p) return std::nullopt;
  PathKeys out{p->cls, {}};
  for (const auto& [k, v] : p->keys) out.keys[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

// ensureJobClasses adds these where a namespace lacks them. The keys matter for relPath, which
// needs InstanceID to tell jobs apart, and the "ref" types matter for Query, which follows only
// such properties from a job to what it affects.
std::vector<ClassDef> JobClasses() {
  return {ClassDef{"Msvm_ConcreteJob",
                   "CIM_ConcreteJob",
                   {"InstanceID"},
                   {{"InstanceID", "string"},
                    {"ElementName", "string"},
                    {"JobState", "uint16"},
                    {"ErrorDescription", "string"},
                    {"ErrorCode", "uint16"}},
                   {}},
          ClassDef{"Msvm_AffectedJobElement",
                   "CIM_AffectedJobElement",
                   {"AffectedElement", "AffectingElement"},
                   {{"AffectedElement", "ref"}, {"AffectingElement", "ref"}},
                   {}}};
}

}  // namespace kelvo::platform::winsim::cim
