/*
 * Reaches Hyper-V's WMI objects through late-bound calls and turns the values and texts they
 * return into C++ types. A connection from connectWMI runs queries and fetches objects by path,
 * and the lookups and method calls are built on those two operations. A method call goes from
 * execMethod, which fills an in-parameters instance spawned from the object's class, to a check of
 * ReturnValue and, when a job was started, to awaitJob, which polls it on the connection's clock.
 * Failures travel as wrapped errors, so a caller can still find the WMI code or a field further
 * down the chain. The parsers at the end depend on no connection.
 */
#include "agent/platform/windows/hyperv/wmi.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace kelvo::agent::platform::windows::hyperv {

namespace {

// Returns a view into the caller's buffer, so the result must not outlive the text passed in. The
// casts to unsigned char are needed because isspace is undefined for negative char values, which
// bytes above 127 can be.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads the whole text as one decimal number or gives none. Trailing characters fail because p
// must reach the end: "12x" stops at 'x'. A value too large for T fails through ec instead of
// wrapping. Spaces are not skipped, so callers trim first where the text may have them.
template <typename T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  // from_chars accepts a minus sign but no leading plus, so a plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Shared by the typed readers below, so that a failed read names its property in the same way in
// each of them. A value of an unexpected type is no failure here; each reader decides what to make
// of it.
errs::Result<Variant> readProp(const DispRef& obj, std::string_view name) {
  auto v = obj->Get(name);
  if (!v) return std::unexpected(errs::WrapMessage("property read", v.error(), "property", std::string(name)));
  return v;
}

}  // namespace

const errs::Err& errStopQuery() {
  // Created once and never destroyed, so the reference stays valid even during static destruction.
  // findObject recognises the error by comparing with this one instance, so a new error with the
  // same text would not count as a stop.
  static const auto* e = new errs::Err(errs::Plain("stop query"));
  return *e;
}

errs::Result<std::unique_ptr<services>> connectWMI(const ObjectFactory& factory, std::string_view ns,
                                                   common::slog::Logger logger, common::util::TimeProvider& clock) {
  auto locator = factory("WbemScripting.SWbemLocator");
  if (!locator) return std::unexpected(NewError("connectWMI", locator.error()));
  // The null first argument is the server name, which makes ConnectServer use the local computer.
  // The namespace goes into the error as a field because the COM failure need not name it.
  auto r = (*locator)->Call("ConnectServer", {VNull{}, std::string(ns)});
  if (!r) {
    return std::unexpected(
        NewError("connectWMI", errs::WrapMessage("connectServer", r.error(), "namespace", std::string(ns))));
  }
  DispRef disp = takeDisp(*r);
  if (!disp) return std::unexpected(NewError("connectWMI", errs::New("connectServer returned nil dispatch")));
  auto s = std::make_unique<services>(std::move(disp), std::move(logger), clock);
  // The connection keeps the factory so that code holding only the connection can open another
  // namespace.
  s->setFactory(factory);
  return s;
}

errs::Status services::query(std::string_view wql, const std::function<errs::Status(const DispRef&)>& row) {
  // Release empties disp_, so a query after it gives this error instead of calling through a null
  // object.
  if (!disp_) return std::unexpected(NewError("ExecQuery", errs::New("connection released")));
  auto r = disp_->Call("ExecQuery", {std::string(wql)});
  if (!r) return std::unexpected(NewError("ExecQuery", r.error()));
  DispRef set = takeDisp(*r);
  if (!set) return std::unexpected(NewError("ExecQuery", errs::New("execQuery returned nil result set")));
  // Each row's object is taken out of its variant before row sees it, and a row that holds no
  // object is skipped. The error row returns ends the enumeration and reaches the caller
  // unchanged, which findObject relies on.
  return set->ForEach([&](Variant& v) -> errs::Status {
    DispRef obj = takeDisp(v);
    if (!obj) return errs::Ok();
    return row(obj);
  });
}

// The path may be a full object path, as awaitJob passes, or a bare class name, as spawnInParams
// passes to get the class definition. Success can still carry an empty reference, so callers test
// both the result and the object in it.
errs::Result<DispRef> services::get(std::string_view path) {
  std::string op = "Get " + std::string(path);
  if (!disp_) return std::unexpected(NewError(op, errs::New("connection released")));
  auto r = disp_->Call("Get", {std::string(path)});
  if (!r) return std::unexpected(NewError(op, r.error()));
  return takeDisp(*r);
}

errs::Result<DispRef> findObject(services& s, std::string_view wql) {
  DispRef first;
  auto st = s.query(wql, [&](const DispRef& obj) -> errs::Status {
    // Keeps the first object and stops the enumeration with the sentinel, so a large result set is
    // not walked to its end.
    first = obj;
    return std::unexpected(errStopQuery());
  });
  if (!st) {
    // Only the sentinel counts as success. Any other error came from the query itself and is
    // passed on; a query without rows never calls the lambda and falls through to the empty
    // reference below.
    if (st.error() == errStopQuery()) return first;
    return std::unexpected(st.error());
  }
  return DispRef();
}

errs::Result<std::string> objectPathByInstanceID(services& s, std::string_view cls, std::string_view instanceID,
                                                 const std::vector<std::string>& extra) {
  // Only the instance ID is escaped here. The class name and the extra predicates go into the
  // query as written, so a caller that puts a value into a predicate must pass it through
  // escapeWQL first. For example, the ID it's with the predicate Kind = 'disk' ends in InstanceID
  // = 'it\'s' AND Kind = 'disk'.
  std::string wql = fmt::format("SELECT * FROM {} WHERE InstanceID = '{}'", cls, escapeWQL(instanceID));
  for (const auto& p : extra) wql += " AND " + p;
  auto obj = findObject(s, wql);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return std::string();
  return wmiObjectPath(*obj);
}

errs::Result<DispRef> singletonDisp(services& s, std::string_view cls) {
  auto obj = findObject(s, "SELECT * FROM " + std::string(cls));
  if (!obj) return std::unexpected(obj.error());
  // findObject reports a missing row as an empty reference; here it becomes an error, so a
  // successful result can be used without a null test.
  if (!*obj) return std::unexpected(errs::New("no WMI instance found", "class", std::string(cls)));
  return *obj;
}

// A null property gives "", the same as an empty text, so a caller cannot tell the two apart.
errs::Result<std::string> strProp(const DispRef& obj, std::string_view name) {
  auto v = readProp(obj, name);
  if (!v) return std::unexpected(v.error());
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::string();
}

// A number that arrives as text gives 0 here. Properties that WMI delivers as 64-bit texts must be
// read with uint64Prop.
errs::Result<std::uint32_t> uint32Prop(const DispRef& obj, std::string_view name) {
  auto v = readProp(obj, name);
  if (!v) return std::unexpected(v.error());
  return variantUint32(*v);
}

errs::Result<std::uint64_t> uint64Prop(const DispRef& obj, std::string_view name) {
  auto v = readProp(obj, name);
  if (!v) return std::unexpected(v.error());
  return variantUint64(*v);
}

errs::Result<bool> boolProp(const DispRef& obj, std::string_view name) {
  auto v = readProp(obj, name);
  if (!v) return std::unexpected(v.error());
  auto* b = std::get_if<bool>(&*v);
  return b && *b;
}

errs::Result<std::vector<std::string>> strSliceProp(const DispRef& obj, std::string_view name) {
  auto v = readProp(obj, name);
  if (!v) return std::unexpected(v.error());
  if (auto* a = std::get_if<std::vector<std::string>>(&*v)) return *a;
  return std::vector<std::string>{};
}

errs::Result<errs::TimePoint> cimTimeProp(const DispRef& obj, std::string_view name) {
  auto s = strProp(obj, name);
  if (!s) return std::unexpected(s.error());
  // A property that is null or not a text also ends here, because strProp turns it into "". Only a
  // text with content can fail to parse.
  if (s->empty()) return errs::TimePoint{};
  return parseCIMDatetime(*s);
}

namespace {

// An integer of the kinds WMI's values arrive as, converted as a plain
// conversion would (signed values sign-extended); none for anything else.
std::optional<std::uint64_t> integerOf(const Variant& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(x)>;
        // Signed values are widened to 64 bits before the sign is dropped, so int32 -1 becomes
        // 0xFFFFFFFFFFFFFFFF and its low 32 bits are still 0xFFFFFFFF.
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          return static_cast<std::uint64_t>(x);
        } else {
          return std::nullopt;  // signed 16-bit, Boolean, null, text, object: not read as numbers here
        }
      },
      v);
}

}  // namespace

// Keeps the low half of a wider value: 0x100000005 gives 5, and 2^63 gives 0.
std::uint32_t variantUint32(const Variant& v) { return static_cast<std::uint32_t>(integerOf(v).value_or(0)); }

std::uint64_t variantUint64(const Variant& v) {
  if (auto n = integerOf(v)) return *n;
  // WMI's 64-bit properties arrive as decimal texts.
  if (auto* s = std::get_if<std::string>(&v)) return decimal<std::uint64_t>(trimSpace(*s)).value_or(0);
  return 0;
}

// Clears the variant whatever it held, so a text in it is lost too; a caller that also accepts a
// text must look for that first. After the call the returned reference is the only one of the two
// that keeps the object alive.
DispRef takeDisp(Variant& v) {
  DispRef out;
  if (auto* d = std::get_if<DispRef>(&v)) out = *d;
  v = std::monostate{};
  return out;
}

// Path_ is itself an object, so this takes two reads: the path object first, then the text in its
// Path property. awaitJob can fetch the object again later with the result.
errs::Result<std::string> wmiObjectPath(const DispRef& obj) {
  auto p = obj->Get("Path_");
  if (!p) return std::unexpected(errs::WrapMessage("path_", p.error()));
  DispRef path = takeDisp(*p);
  if (!path) return std::unexpected(errs::New("path_ returned nil dispatch"));
  auto text = path->Get("Path");
  if (!text) return std::unexpected(errs::WrapMessage("path_.Path", text.error()));
  if (auto* s = std::get_if<std::string>(&*text)) return *s;
  return std::string();
}

// Walks from the object to its class name, from there to the class definition, the method's entry
// in Methods_ and its InParameters, and spawns an empty instance for the caller to fill. Each step
// reports its own failure, so the error text shows how far the walk came.
errs::Result<DispRef> spawnInParams(services& s, const DispRef& obj, std::string_view method) {
  auto p = obj->Get("Path_");
  if (!p) return std::unexpected(errs::WrapMessage("spawnInParams: Path_", p.error()));
  DispRef path = takeDisp(*p);
  if (!path) return std::unexpected(errs::New("spawnInParams: Path_ returned nil dispatch"));
  auto c = path->Get("Class");
  if (!c) return std::unexpected(errs::WrapMessage("spawnInParams: Path_.Class", c.error()));
  std::string cls;
  if (auto* t = std::get_if<std::string>(&*c)) cls = *t;
  auto classObj = s.get(cls);
  if (!classObj) return std::unexpected(errs::WrapMessage("spawnInParams: get class", classObj.error(), "class", cls));
  if (!*classObj) return std::unexpected(errs::New("spawnInParams: class not found", "class", cls));
  auto m = (*classObj)->Get("Methods_");
  if (!m) return std::unexpected(errs::WrapMessage("spawnInParams: Methods_", m.error()));
  DispRef methods = takeDisp(*m);
  if (!methods) return std::unexpected(errs::New("spawnInParams: Methods_ returned nil dispatch"));
  auto item = methods->Call("Item", {std::string(method)});
  if (!item) {
    return std::unexpected(errs::WrapMessage("spawnInParams: method", item.error(), "method", std::string(method)));
  }
  DispRef def = takeDisp(*item);
  if (!def) return std::unexpected(errs::New("spawnInParams: method returned nil dispatch", "method", std::string(method)));
  auto in = def->Get("InParameters");
  if (!in) return std::unexpected(errs::WrapMessage("spawnInParams: InParameters", in.error()));
  // A null or empty value means that the method takes no parameters, which is a success with an
  // empty reference. It has to be told apart before takeDisp, which would make it look like the
  // missing object reported below.
  if (std::holds_alternative<std::monostate>(*in) || std::holds_alternative<VNull>(*in)) return DispRef();
  DispRef inDef = takeDisp(*in);
  if (!inDef) return std::unexpected(errs::New("spawnInParams: InParameters returned nil dispatch"));
  auto inst = inDef->Call("SpawnInstance_", {});
  if (!inst) return std::unexpected(errs::WrapMessage("spawnInParams: SpawnInstance_", inst.error()));
  return takeDisp(*inst);
}

errs::Result<DispRef> execMethod(services& s, const DispRef& obj, std::string_view method, const InParams& in) {
  std::string op(method);
  auto params = spawnInParams(s, obj, method);
  if (!params) return std::unexpected(NewError(op, params.error()));
  // ExecMethod_ takes the method name and, only if the method has in-parameters, the filled
  // instance as a second argument. A method without any is called with its name alone, and the
  // values in the map are not used.
  std::vector<Variant> args{std::string(method)};
  if (*params) {
    for (const auto& [name, value] : in) {
      // A name the method does not have fails here, before the method has run, so a bad parameter
      // leaves the machine unchanged.
      if (auto st = (*params)->Put(name, value); !st) {
        return std::unexpected(NewError(op, errs::WrapMessage("set param", st.error(), "param", name)));
      }
    }
    args.emplace_back(*params);
  }
  auto out = obj->Call("ExecMethod_", args);
  if (!out) return std::unexpected(NewError(op, out.error()));
  return takeDisp(*out);
}

errs::Result<std::string> callMethodJob(services& s, const DispRef& obj, std::string_view method, const InParams& in) {
  std::string op(method);
  auto out = execMethod(s, obj, method, in);
  // execMethod's errors already carry the method name as Op, so they are passed on without another
  // wrapping.
  if (!out) return std::unexpected(out.error());
  // Without an out-parameters object there is no return code to check, and the call counts as
  // finished. callMethodOut treats the same case as an error because its caller needs the object.
  if (!*out) return std::string();
  auto rv = (*out)->Get("ReturnValue");
  if (!rv) return std::unexpected(NewError(op, errs::WrapMessage("returnValue", rv.error())));
  std::uint32_t code = variantUint32(*rv);
  if (code == wmiReturnSuccess) return std::string();
  // The code is kept in the error with no inner cause, and isWMIError finds it there. A return of
  // 32775, for instance, is neither 0 nor 4096 and ends here.
  if (code != wmiReturnStarted) return std::unexpected(NewError(op, nullptr, code));
  auto job = (*out)->Get("Job");
  if (!job) return std::unexpected(NewError(op, errs::WrapMessage("get Job ref", job.error())));
  std::string path;
  // The job reference may be a path text or an object whose path has to be read. The text is
  // tested first because takeDisp clears the variant. An empty text falls through, yields no
  // object and ends in the error below.
  if (auto* t = std::get_if<std::string>(&*job); t && !t->empty()) {
    path = *t;
  } else if (DispRef jobObj = takeDisp(*job)) {
    auto p = wmiObjectPath(jobObj);
    if (!p) return std::unexpected(NewError(op, errs::WrapMessage("job path", p.error())));
    path = *p;
  } else {
    return std::unexpected(NewError(op, errs::New("nil Job reference in async response")));
  }
  if (auto st = awaitJob(s, path, op); !st) return std::unexpected(st.error());
  return path;
}

// Waits for a started job just as callMethodJob does; only the job's path is dropped.
errs::Status callMethod(services& s, const DispRef& obj, std::string_view method, const InParams& in) {
  auto r = callMethodJob(s, obj, method, in);
  if (!r) return std::unexpected(r.error());
  return errs::Ok();
}

errs::Result<DispRef> callMethodOut(services& s, const DispRef& obj, std::string_view method, const InParams& in) {
  std::string op(method);
  auto out = execMethod(s, obj, method, in);
  if (!out) return std::unexpected(out.error());
  if (!*out) return std::unexpected(NewError(op, errs::New("method returned no out-params")));
  auto rv = (*out)->Get("ReturnValue");
  if (!rv) return std::unexpected(NewError(op, errs::WrapMessage("returnValue", rv.error())));
  // Any code other than 0 is an error, including 4096 for a started job. A method that may start a
  // job must go through callMethodJob, since nothing here would wait for it.
  if (std::uint32_t code = variantUint32(*rv); code != 0) return std::unexpected(NewError(op, nullptr, code));
  return *out;
}

// Fetches the job anew for each poll, so each JobState read comes from a fresh object. The time
// limit runs from the call and is measured on the connection's clock, so a test can drive it
// without real waiting.
errs::Status awaitJob(services& s, std::string_view jobPath, std::string_view op) {
  auto& clock = s.clock();
  const errs::TimePoint deadline = clock.Now() + wmiJobTimeout;
  for (;;) {
    auto job = s.get(jobPath);
    if (!job) return std::unexpected(NewError(std::string(op), errs::WrapMessage("awaitJob", job.error())));
    if (!*job) {
      return std::unexpected(
          NewError(std::string(op), errs::New("awaitJob: job object not found", "path", std::string(jobPath))));
    }
    auto state = uint32Prop(*job, "JobState");
    // Gives the job object up before the sleep or the second fetch, so no reference is held
    // between polls.
    job->reset();
    if (!state) return std::unexpected(NewError(std::string(op), errs::WrapMessage("awaitJob JobState", state.error())));
    if (*state == jobStateCompleted) return errs::Ok();
    // Fetches the job once more for its text, and only when a warning or a failure needs it. A
    // failed fetch or read gives "", so a missing description never hides the state being
    // reported.
    auto description = [&] {
      std::string text;
      if (auto again = s.get(jobPath); again && *again) text = strProp(*again, "ErrorDescription").value_or("");
      return text;
    };
    if (*state == jobStateCompletedWithWarnings) {
      s.logger().Warn("HyperV job completed with warnings", "hyperv_op", std::string(op), "description", description());
      return errs::Ok();
    }
    if (*state == jobStateTerminated || *state == jobStateKilled || *state == jobStateException) {
      return std::unexpected(NewError(
          std::string(op), errs::New("job reached terminal state", "job_state", *state, "description", description())));
    }
    auto left = deadline - clock.Now();
    // The last sleep is cut to the time left, so the wait does not overrun the limit by a poll
    // interval. With 200 ms polls and a 600 s limit there are 3000 fetches if they take no time:
    // the first at 0 s and the last at 599.8 s.
    if (left > std::chrono::nanoseconds::zero()) clock.Sleep(std::min<errs::Duration>(jobPollInterval, left));
    if (clock.Now() >= deadline) {
      return std::unexpected(NewError(std::string(op), errs::New("wmi job timed out", "timeout", wmiJobTimeout)));
    }
  }
}

// Looks at each Error in the chain, not just the outermost, so a code stays visible after callers
// add their own context. A null err gives false.
bool isWMIError(const errs::Err& err, std::uint32_t code) {
  for (errs::Err e = err; e; e = e->Unwrap()) {
    if (auto h = std::dynamic_pointer_cast<Error>(e); h && h->WMIError == code) return true;
  }
  return false;
}

std::string escapeWQL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The backslash has to be escaped as well as the quote. Otherwise a value ending in a
    // backslash would escape the closing quote of the literal around it.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Gives IDs from different sources one form, so that they can be compared as plain strings or
// looked up in a set. Repeated braces are all removed, and nothing checks that the rest is a GUID.
std::string canonicalGUID(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

errs::Result<errs::TimePoint> parseCIMDatetime(std::string_view s) {
  // The fixed layout puts date and time at 0 to 13, microseconds at 15 to 20, the sign at 21 and
  // the offset in minutes at 22 to 24. With 25 characters present, none of the substr calls or
  // indexes below can run past the end.
  if (s.size() < 25) return std::unexpected(errs::New("parseCIMDatetime: string too short", "input", std::string(s)));
  auto num = [&](size_t at, size_t n) { return decimal<int>(s.substr(at, n)); };
  // Once these 14 characters are known to be digits, none of the six num calls below can fail,
  // which is why their results are used without a test.
  for (size_t i = 0; i < 14; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return std::unexpected(errs::WrapMessage("parseCIMDatetime", errs::New("invalid date and time", "input", std::string(s))));
    }
  }
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // ok() rejects dates the calendar lacks, such as month 13 or 30 February, which the digit check
  // lets through.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) {
    return std::unexpected(errs::WrapMessage("parseCIMDatetime", errs::New("date and time out of range", "input", std::string(s))));
  }
  auto micro = decimal<std::int64_t>(s.substr(15, 6));
  if (!micro) {
    return std::unexpected(errs::WrapMessage("parseCIMDatetime: microseconds", errs::New("invalid number", "input", std::string(s.substr(15, 6)))));
  }
  auto offset = decimal<std::int64_t>(s.substr(22, 3));
  if (!offset) {
    return std::unexpected(errs::WrapMessage("parseCIMDatetime: offset", errs::New("invalid number", "input", std::string(s.substr(22, 3)))));
  }
  errs::TimePoint t = std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
                      std::chrono::seconds(*se) + std::chrono::microseconds(*micro);
  // The offset is local time's lead over UTC: "+060" is an hour ahead of UTC.
  return s[21] == '-' ? t + std::chrono::minutes(*offset) : t - std::chrono::minutes(*offset);
}

errs::Result<std::map<std::string, std::string>> parseCIMInstanceProps(std::string_view xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size());
  if (!r) return std::unexpected(errs::WrapMessage("parse CIM instance", errs::New(r.description())));
  std::map<std::string, std::string> out;
  pugi::xml_node root = doc.document_element();
  // Only direct children named PROPERTY are read, so PROPERTY.ARRAY elements are left out. A
  // property without a VALUE gives "", and when a name occurs twice the later value replaces the
  // earlier one.
  for (pugi::xml_node p : root.children("PROPERTY")) {
    out[p.attribute("NAME").value()] = p.child("VALUE").text().get();
  }
  return out;
}

errs::Result<std::string> vmGUIDFromInstanceID(std::string_view instanceID, const std::set<std::string>& known) {
  size_t start = 0;
  // Runs one step past the end so that the last field is closed like the others. Fields are
  // compared in canonical form, so the IDs in known must be upper-case and without braces. With
  // AAAA-1 known, "Microsoft:aaaa-1" first tries MICROSOFT, then finds AAAA-1.
  for (size_t i = 0; i <= instanceID.size(); ++i) {
    if (i < instanceID.size() && instanceID[i] != ':' && instanceID[i] != '\\') continue;
    if (i > start) {
      std::string g = canonicalGUID(instanceID.substr(start, i - start));
      if (known.count(g)) return g;
    }
    start = i + 1;
  }
  return std::unexpected(errs::New("no known VM GUID in InstanceID", "instance_id", std::string(instanceID)));
}

std::optional<std::string> normalizeMAC(std::string_view s) {
  std::string hex;
  for (char c : trimSpace(s)) {
    if (c == '-' || c == ':') continue;
    // Upper-casing first lets the check below test only A to F.
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Separators are already gone, so dashes, colons or none all come down to 12 characters. An
  // address of all zeros counts as no address.
  if (hex.size() != 12 || hex == "000000000000") return std::nullopt;
  for (char c : hex) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 12; i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

std::optional<std::pair<int, int>> parseVersion(std::string_view s) {
  s = trimSpace(s);
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view major = s.substr(0, dot), rest = s.substr(dot + 1);
  // Without a second dot, find returns npos and substr takes the whole rest. In "6.2.1" the minor
  // is "2"; the third piece is never parsed, so "7.0.x" is accepted too.
  std::string_view minor = rest.substr(0, rest.find('.'));
  auto a = decimal<int>(major), b = decimal<int>(minor);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

bool cbtAvailable(std::string_view configVersion) {
  auto v = parseVersion(configVersion);
  // Compares numbers, not text, so 10.0 ranks above 6.2. A version that cannot be parsed counts as
  // not supported.
  return v && (v->first > 6 || (v->first == 6 && v->second >= 2));
}

}  // namespace kelvo::agent::platform::windows::hyperv
