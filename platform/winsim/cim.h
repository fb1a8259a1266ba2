// The simulated machine's CIM repository: what WMI answers on Windows. One
// engine answers every WMI call of every program on the machine (the host
// facts of common/os, the Hyper-V service and its detection, kelvo-sim):
// namespaces, classes with typed properties, key properties, superclasses
// and methods, instances, associations (instances of association classes
// whose properties are references), methods run by registered handlers, and
// jobs whose state moves on the caller's clock.
//
// State: <root>/hyperv/cim.json, read and written under the state-file lock
// (see state_file.h), so the service, kelvo-sim and the tests see one host:
//
//   {"namespaces": {"root\\virtualization\\v2": {
//      "classes": {"Msvm_ConcreteJob": {"superclass": "CIM_ConcreteJob", "keys": ["InstanceID"],
//                                        "properties": {"InstanceID": "string", "JobState": "uint16"},
//                                        "methods": {"RequestStateChange": {"in": {"RequestedState": "uint16"},
//                                                                           "out": {}}}}},
//      "instances": [{"class": "Msvm_ConcreteJob", "props": {"InstanceID": "J1", "JobState": 4}}]}},
//    "next_id": 1}
//
// root\cimv2 always exists: its classes (Win32_ComputerSystem, Win32_Volume)
// are derived from the machine's facts (machine.json) at every call, and
// Win32_NTLogEvent from the System channel of the event log (Type "Error"
// for levels 1 and 2, "Warning" for 3, else "Information"; TimeGenerated in
// CIM form yyyymmddHHMMSS.ffffff+000).
//
// WQL, names and string comparisons without regard to case:
//   SELECT <property>[, <property>...] | * FROM <class> [WHERE <p> <op> <v> [AND <p> <op> <v>...]]
// with <op> "=", "LIKE" (a string where "%", once or doubled, matches any
// text) or ">" (numbers, CIM date-times by their instants, else texts);
//   ASSOCIATORS OF {<class>.<key>=<v>[,<key>=<v>]} [WHERE [AssocClass = <c>] [ResultClass = <c>] [ResultRole = <r>]]
// where <v> is a string literal in single or double quotes with backslash
// escapes (\' \" \\), TRUE, FALSE or a decimal number. Anything else fails
// with WBEM_E_INVALID_QUERY; an unknown namespace with WBEM_E_INVALID_NAMESPACE.
//
// Every query text is appended to <root>/wmi-queries.log, one a line.
//
// Fault table (op, object): ConnectServer (namespace), ExecQuery (class of
// the query, or of the ASSOCIATORS OF object: error, timeout, empty), Get
// (class of the path), and each method by its name with the class's name as
// object: "error" fails the call itself; "return" N answers N at once
// without effect; "job_state" 8, 9 or 10 (with "job_seconds", "description")
// starts a job without effect that ends in that state; "job_never_ends" a job
// that stays running; "job_state" 7 a job that runs the handler and completes
// after "job_seconds"; "job_state" 32768 the same, but it ends "completed with
// warnings" with the "description".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errs/errors.h"
#include "common/util/clock.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim::cim {

namespace errs = common::errs;
using nlohmann::json;

inline constexpr std::string_view kCIMv2 = "root\\cimv2";
inline constexpr std::string_view kVirtualizationV2 = "root\\virtualization\\v2";
inline constexpr std::string_view kMSCluster = "root\\MSCluster";

// Method return values and job states, as Hyper-V uses them.
inline constexpr std::uint32_t kReturnSuccess = 0;
inline constexpr std::uint32_t kReturnJobStarted = 4096;
inline constexpr std::uint16_t kJobRunning = 4;
inline constexpr std::uint16_t kJobCompleted = 7;
inline constexpr std::uint16_t kJobCompletedWithWarnings = 32768;

// CIM types by their names in the class definitions: "string", "boolean",
// "uint8", "uint16", "uint32", "uint64", "sint16", "sint32", "sint64",
// "datetime", "string[]", "ref" (an object path text), "object" (an
// embedded instance text).
using Type = std::string;

// One object as a call sees it: an instance (or a class) with its typed
// property values (null: NULL) in the class's order.
struct Object {
  std::string ns;
  std::string cls;         // the class as defined
  std::string path;        // \\HOST\ns:Class.Key="v" (a class: \\HOST\ns:Class)
  std::string relPath;     // Class.Key="v"
  bool isClass = false;
  std::vector<std::string> superclasses;  // nearest first
  std::vector<std::pair<std::string, Type>> types;  // property name, type
  json props = json::object();
  // A class: its methods, each with typed in- and out-parameters.
  struct Method {
    std::vector<std::pair<std::string, Type>> in, out;
  };
  std::map<std::string, Method> methods;

  // The property's type and value (case-insensitive name), or none.
  std::optional<std::pair<Type, json>> Prop(std::string_view name) const;
};

// What a method handler sees and changes: the namespace's state (classes
// and instances, changed in place inside the repository's transaction), the
// object it was called on and its in-parameters.
struct MethodCall {
  std::string ns;
  json& state;   // {"classes": ..., "instances": [...]} of the namespace
  const Object& target;
  const json& in;  // parameter name -> value
  common::util::TimeProvider& clock;
  std::function<std::uint64_t()> nextID;  // a fresh number of the machine
  const Machine* machine = nullptr;  // for handlers that make files on it
};

struct MethodOutcome {
  std::uint32_t returnValue = kReturnSuccess;
  json out = json::object();
  // Run as a job: 4096, with a job that completes after jobSeconds.
  bool asJob = false;
  std::uint64_t jobSeconds = 0;
  // Elements the job affects (object paths); none: the target.
  std::vector<std::string> affected;
};

using MethodHandler = std::function<errs::Result<MethodOutcome>(MethodCall&)>;

// Registers the handler of a method of a class (and of its subclasses) for
// this process; later registrations replace earlier ones. A declared method
// without handler answers 0 without effect.
void RegisterMethod(std::string_view cls, std::string_view method, MethodHandler h);

// A class definition for a namespace's "classes" (see the header comment).
struct ClassDef {
  std::string name;
  std::string superclass;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, Type>> properties;
  struct Method {
    std::string name;
    std::vector<std::pair<std::string, Type>> in, out;
  };
  std::vector<Method> methods;
  json ToJSON() const;
};

// The job class and its link to the elements a job affects: defined once,
// for every namespace whose methods answer with a job.
std::vector<ClassDef> JobClasses();

struct MethodResult {
  std::uint32_t returnValue = 0;
  std::string jobPath;  // when 4096
  // The out-parameters object (ReturnValue, Job and the method's own).
  Object out;
};

class Repository {
 public:
  // clock: the caller's (jobs move on it).
  // Both must outlive the repository object.
  Repository(const Machine& m, common::util::TimeProvider& clock) : m_(m), clock_(clock) {}

  // ConnectServer: the namespace must exist.
  errs::Status Connect(std::string_view ns) const;
  errs::Result<std::vector<Object>> Query(std::string_view ns, std::string_view wql) const;
  // An instance or a class by its path (full or relative).
  errs::Result<Object> Get(std::string_view ns, std::string_view path) const;
  errs::Result<MethodResult> ExecMethod(std::string_view ns, std::string_view path, std::string_view method,
                                        const json& in) const;

  // Editing (kelvo-sim, tests, handlers of later classes). Namespaces:
  // adding one that exists keeps its content.
  errs::Status AddNamespace(std::string_view ns) const;
  errs::Status RemoveNamespace(std::string_view ns) const;
  errs::Status DefineClass(std::string_view ns, const ClassDef& c) const;
  // Adds an instance (props: name -> value); returns its path. An instance
  // with the same key values is replaced.
  errs::Result<std::string> PutInstance(std::string_view ns, std::string_view cls, const json& props) const;
  // Removes the instances of the class whose properties equal all of match
  // (strings without case); returns how many.
  errs::Result<size_t> DeleteInstances(std::string_view ns, std::string_view cls, const json& match) const;
  // Changes the whole state at once under the lock.
  errs::Status Update(const std::function<errs::Status(json&)>& fn) const;
  errs::Result<bool> HasNamespace(std::string_view ns) const;

  const Machine& machine() const { return m_; }

 private:
  const Machine& m_;
  common::util::TimeProvider& clock_;
};

// The file of the repository.
std::string StateFilePath(const Machine& m);

// An object path's class and key values (texts as given, numbers in
// decimal), for handlers that take paths as in-parameters; none when the
// text is no path.
struct PathKeys {
  std::string cls;
  std::map<std::string, std::string> keys;  // key names as written
};
std::optional<PathKeys> ParsePathKeys(std::string_view path);

// A row's properties as texts (the form the host facts read): strings as
// they are, numbers in decimal, TRUE/FALSE as "True"/"False", arrays and
// NULLs left out.
std::map<std::string, std::string> RowTexts(const Object& o);

}  // namespace kelvo::platform::winsim::cim
