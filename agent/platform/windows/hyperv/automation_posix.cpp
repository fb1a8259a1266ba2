// WbemScripting's objects on the simulated machine, answered by the
// machine's CIM repository: the locator, services objects, result sets,
// objects with their Path_, classes with Methods_, method definitions,
// in-parameter instances and out-parameter objects. Values take the
// automation types WMI's scripting objects give them: 16- and 32-bit
// integers as VT_I4, 64-bit integers as decimal texts, references and
// date-times as texts.
#include "agent/platform/windows/hyperv/automation_posix.h"

#include <memory>

#include "common/os/os.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

namespace winsim = ::kelvo::platform::winsim;
namespace cim = winsim::cim;
using nlohmann::json;

// DISP_E_UNKNOWNNAME: a member the object does not have.
constexpr std::uint32_t kDispEUnknownName = 0x80020006;
// DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH.
constexpr std::uint32_t kDispEBadParamCount = 0x8002000E;
constexpr std::uint32_t kDispETypeMismatch = 0x80020005;

// Every failure the objects below raise themselves goes out through here as an HRESULT; errors
// from the repository are passed on as they come.
errs::Err fail(std::uint32_t hr) { return winsim::Win32Error(hr); }

// Shared by every object handed out, so the machine lives as long as the last of them. The clock
// is only pointed to and must outlive them all. repo() builds a new Repository on each call, so no
// object keeps one between calls.
struct Sim {
  std::shared_ptr<const winsim::Machine> machine;
  common::util::TimeProvider* clock;
  cim::Repository repo() const { return cim::Repository(*machine, *clock); }
};
using SimRef = std::shared_ptr<const Sim>;

// Null is tested before the type, so a null property of any type reads as VNull and never as the
// text "null". A value that does not fit a boolean or integer type also reads as VNull instead of
// failing.
Variant toVariant(const cim::Type& type, const json& v) {
  if (v.is_null()) return VNull{};
  if (type == "boolean") return v.is_boolean() ? Variant(v.get<bool>()) : Variant(VNull{});
  if (type == "uint8") return v.is_number() ? Variant(v.get<std::uint8_t>()) : Variant(VNull{});
  if (type == "uint16" || type == "sint16" || type == "uint32" || type == "sint32") {
    if (!v.is_number()) return VNull{};
    // Goes through 32 unsigned bits so that the bit pattern survives in VT_I4's signed range: an
    // unsigned 4294967295 reads as -1, and a stored -1 reads as -1 too, while 65535 stays 65535.
    return static_cast<std::int32_t>(v.is_number_unsigned() ? static_cast<std::uint32_t>(v.get<std::uint64_t>())
                                                            : static_cast<std::uint32_t>(v.get<std::int64_t>()));
  }
  if (type == "uint64" || type == "sint64") {
    // A number becomes its decimal digits, so 8589934592 reads as "8589934592"; one already kept
    // as text is passed through unchanged.
    return v.is_number() ? Variant(v.dump()) : v.is_string() ? Variant(v.get<std::string>()) : Variant(VNull{});
  }
  // Elements that are not strings are dropped, so the result can be shorter than the stored array;
  // a value that is no array reads as an empty list, not as VNull.
  if (type == "string[]") {
    std::vector<std::string> out;
    if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_string()) out.push_back(e.get<std::string>());
      }
    }
    return out;
  }
  // Types not named above, such as references and date-times, end here: text as it is, anything
  // else as its JSON text.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The way back from toVariant, for values a caller puts. The declared type matters only for texts;
// booleans, integers and lists are stored as given, without a check against it.
errs::Result<json> toJSON(const cim::Type& type, const Variant& v) {
  return std::visit(
      [&](const auto& x) -> errs::Result<json> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, VNull>) {
          return json();
        } else if constexpr (std::is_same_v<T, bool>) {
          return json(x);
        } else if constexpr (std::is_integral_v<T>) {
          return json(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Undoes the decimal text of 64-bit integers: "8589934592" for a uint64 is stored as a
          // number again. stoll throws on a text without a number, and the catch turns that into a
          // type mismatch so that no exception leaves Put.
          if (type.starts_with("uint") || type.starts_with("sint")) {
            try {
              return json(std::stoll(x));
            } catch (...) {
              return std::unexpected(fail(kDispETypeMismatch));
            }
          }
          return json(x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return json(x);
        } else {
          return std::unexpected(fail(kDispETypeMismatch));  // an object: the stand-in takes no embedded objects
        }
      },
      v);
}

// Refuses every member. A derived object overrides only what it answers and hands other names back
// here, so that a caller gets the same unknown-name error from all of them.
class Base : public Dispatch {
 public:
  errs::Result<Variant> Get(std::string_view) override { return std::unexpected(fail(kDispEUnknownName)); }
  errs::Status Put(std::string_view, const Variant&) override { return std::unexpected(fail(kDispEUnknownName)); }
  errs::Result<Variant> Call(std::string_view, const std::vector<Variant>&) override {
    return std::unexpected(fail(kDispEUnknownName));
  }
  errs::Status ForEach(const std::function<errs::Status(Variant&)>&) override {
    return std::unexpected(fail(kDispEUnknownName));
  }
};

// Null both for a missing argument and for one that is not text, so callers report either as a bad
// parameter count. The pointer leads into args and is good only while args lives.
const std::string* textArg(const std::vector<Variant>& args, size_t i) {
  return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
}

class PathObject final : public Base {
 public:
  explicit PathObject(cim::Object o) : o_(std::move(o)) {}
  errs::Result<Variant> Get(std::string_view name) override {
    if (winsim::EqualFold(name, "Path")) return o_.path;
    if (winsim::EqualFold(name, "RelPath")) return o_.relPath;
    if (winsim::EqualFold(name, "Class")) return o_.cls;
    if (winsim::EqualFold(name, "Namespace")) return o_.ns;
    return Base::Get(name);
  }

 private:
  cim::Object o_;
};

class Object;

class MethodDefinition final : public Base {
 public:
  MethodDefinition(SimRef sim, cim::Object cls, cim::Object::Method m)
      : sim_(std::move(sim)), cls_(std::move(cls)), m_(std::move(m)) {}
  // Defined after Object, because it makes one, and Object in turn leads back here through
  // MethodCollection.
  errs::Result<Variant> Get(std::string_view name) override;

 private:
  SimRef sim_;
  cim::Object cls_;
  cim::Object::Method m_;
};

class MethodCollection final : public Base {
 public:
  MethodCollection(SimRef sim, cim::Object cls) : sim_(std::move(sim)), cls_(std::move(cls)) {}
  errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) override {
    if (!winsim::EqualFold(name, "Item")) return Base::Call(name, args);
    // Methods are looked up by name only: a numeric index is refused like a missing argument.
    const std::string* method = textArg(args, 0);
    if (!method) return std::unexpected(fail(kDispEBadParamCount));
    for (const auto& [n, m] : cls_.methods) {
      if (winsim::EqualFold(n, *method)) return DispRef(std::make_shared<MethodDefinition>(sim_, cls_, m));
    }
    return std::unexpected(fail(winsim::kWbemENotFound));
  }

 private:
  SimRef sim_;
  cim::Object cls_;
};

// An instance, a class, an in-parameters definition or instance, or an
// out-parameters object.
class Object final : public Base {
 public:
  // Only SpawnInstance_ passes writable as true; query results, fetched objects, parameter
  // definitions and out-parameters refuse Put.
  Object(SimRef sim, cim::Object o, bool writable = false)
      : sim_(std::move(sim)), o_(std::move(o)), writable_(writable) {}

  const cim::Object& object() const { return o_; }

  errs::Result<Variant> Get(std::string_view name) override {
    if (winsim::EqualFold(name, "Path_")) return DispRef(std::make_shared<PathObject>(o_));
    // On anything but a class, Methods_ falls through to the property lookup and is answered like
    // any other property name.
    if (winsim::EqualFold(name, "Methods_") && o_.isClass) {
      return DispRef(std::make_shared<MethodCollection>(sim_, o_));
    }
    auto p = o_.Prop(name);
    if (!p) return std::unexpected(fail(winsim::kWbemENotFound));
    return toVariant(p->first, p->second);
  }

  // Changes this object's own copy and nothing in the repository; the values reach it when the
  // object is given to ExecMethod_. A failed check or conversion leaves the copy as it was.
  errs::Status Put(std::string_view name, const Variant& value) override {
    if (!writable_) return std::unexpected(fail(winsim::kWbemEFailed));
    auto p = o_.Prop(name);
    if (!p) return std::unexpected(fail(winsim::kWbemENotFound));
    auto j = toJSON(p->first, value);
    if (!j) return std::unexpected(j.error());
    // Stores under the declared spelling of the name, since the caller's may differ in case: a
    // second key beside the declared one would otherwise be added to what ExecMethod_ sends.
    for (const auto& [n, t] : o_.types) {
      if (winsim::EqualFold(n, name)) o_.props[n] = *j;
    }
    return errs::Ok();
  }

  errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) override {
    if (winsim::EqualFold(name, "SpawnInstance_")) {
      // The copy keeps the types and current values, so one spawned from an InParameters
      // definition starts with every parameter null.
      cim::Object inst = o_;
      inst.isClass = false;
      return DispRef(std::make_shared<Object>(sim_, std::move(inst), true));
    }
    if (!winsim::EqualFold(name, "ExecMethod_")) return Base::Call(name, args);
    const std::string* method = textArg(args, 0);
    if (!method) return std::unexpected(fail(kDispEBadParamCount));
    json in = json::object();
    // Without a second argument the method gets an empty object. One that is present must be an
    // Object from here: passing on the VNull that InParameters gives for a method without inputs
    // is a type mismatch, so such a caller leaves it out.
    if (args.size() > 1) {
      auto* d = std::get_if<DispRef>(&args[1]);
      auto* params = d ? dynamic_cast<Object*>(d->get()) : nullptr;
      if (!params) return std::unexpected(fail(kDispETypeMismatch));
      in = params->object().props;
    }
    auto r = sim_->repo().ExecMethod(o_.ns, o_.path, *method, in);
    if (!r) return std::unexpected(r.error());
    return DispRef(std::make_shared<Object>(sim_, std::move(r->out)));
  }

 private:
  SimRef sim_;
  cim::Object o_;
  bool writable_;
};

// The start of a method call: the definition returned here is spawned, filled with Put and passed
// to ExecMethod_. Each parameter is entered as null, so one the caller never sets is sent as null,
// not left out.
errs::Result<Variant> MethodDefinition::Get(std::string_view name) {
  if (winsim::EqualFold(name, "InParameters")) {
    if (m_.in.empty()) return VNull{};
    cim::Object def;
    def.ns = cls_.ns;
    def.cls = "__PARAMETERS";
    def.isClass = true;
    def.types = m_.in;
    for (const auto& [n, t] : m_.in) def.props[n] = json();
    return DispRef(std::make_shared<Object>(sim_, std::move(def)));
  }
  return Base::Get(name);
}

// Holds the rows as the query found them, so later changes in the repository do not show and
// ForEach can be run again. Each row is handed out as a copy, and the first failure of the
// callback ends the walk and is returned.
class ResultSet final : public Base {
 public:
  ResultSet(SimRef sim, std::vector<cim::Object> rows) : sim_(std::move(sim)), rows_(std::move(rows)) {}
  errs::Status ForEach(const std::function<errs::Status(Variant&)>& fn) override {
    for (auto& o : rows_) {
      Variant v = DispRef(std::make_shared<Object>(sim_, o));
      if (auto st = fn(v); !st) return st;
    }
    return errs::Ok();
  }

 private:
  SimRef sim_;
  std::vector<cim::Object> rows_;
};

class Services final : public Base {
 public:
  Services(SimRef sim, std::string ns) : sim_(std::move(sim)), ns_(std::move(ns)) {}
  errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) override {
    // Looked up early but checked only inside each branch, so that an unknown member without
    // arguments is still reported as unknown.
    const std::string* text = textArg(args, 0);
    if (winsim::EqualFold(name, "ExecQuery")) {
      if (!text) return std::unexpected(fail(kDispEBadParamCount));
      auto rows = sim_->repo().Query(ns_, *text);
      if (!rows) return std::unexpected(rows.error());
      return DispRef(std::make_shared<ResultSet>(sim_, std::move(*rows)));
    }
    if (winsim::EqualFold(name, "Get")) {
      if (!text) return std::unexpected(fail(kDispEBadParamCount));
      auto o = sim_->repo().Get(ns_, *text);
      if (!o) return std::unexpected(o.error());
      return DispRef(std::make_shared<Object>(sim_, std::move(*o)));
    }
    return Base::Call(name, args);
  }

 private:
  SimRef sim_;
  std::string ns_;
};

class Locator final : public Base {
 public:
  explicit Locator(SimRef sim) : sim_(std::move(sim)) {}
  errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) override {
    if (!winsim::EqualFold(name, "ConnectServer")) return Base::Call(name, args);
    // The namespace is the second argument, after the server name, which is not looked at. Connect
    // judges it before a Services object exists, so a bad one fails here and not at the first
    // query.
    const std::string* ns = textArg(args, 1);
    if (!ns) return std::unexpected(fail(kDispEBadParamCount));
    if (auto st = sim_->repo().Connect(*ns); !st) return std::unexpected(st.error());
    return DispRef(std::make_shared<Services>(sim_, *ns));
  }

 private:
  SimRef sim_;
};

}  // namespace

// The factory and all it creates share one Sim; clock is kept by address and must outlive them.
ObjectFactory SimulatedObjectFactory(std::shared_ptr<const winsim::Machine> machine,
                                     common::util::TimeProvider& clock) {
  auto sim = std::make_shared<const Sim>(Sim{std::move(machine), &clock});
  return [sim](std::string_view progID) -> errs::Result<DispRef> {
    if (!winsim::EqualFold(progID, "WbemScripting.SWbemLocator")) {
      return std::unexpected(fail(0x800401F3));  // CO_E_CLASSSTRING: no such program ID
    }
    return DispRef(std::make_shared<Locator>(sim));
  };
}

ObjectFactory DefaultObjectFactory() {
  return SimulatedObjectFactory(winsim::Machine::Default(), common::os::MachineTime());
}

}  // namespace kelvo::agent::platform::windows::hyperv
