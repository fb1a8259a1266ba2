// The WMI access layer of the Hyper-V service: connecting to a namespace,
// running WQL row by row, fetching objects by path, typed property reads,
// calling methods with in-parameters and waiting for the jobs they start,
// and the texts CIM hands back. Written once against the automation surface
// of dispatch.h; everything here runs on the service's worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/windows/hyperv/dispatch.h"
#include "agent/platform/windows/hyperv/errors.h"
#include "common/slog/slog.h"
#include "common/util/clock.h"

namespace kelvo::agent::platform::windows::hyperv {

inline constexpr std::uint32_t wmiReturnSuccess = 0;
inline constexpr std::uint32_t wmiReturnStarted = 4096;
inline constexpr std::uint32_t jobStateCompleted = 7;
inline constexpr std::uint32_t jobStateTerminated = 8;
inline constexpr std::uint32_t jobStateKilled = 9;
inline constexpr std::uint32_t jobStateException = 10;
// Hyper-V's own end state: the work is done, with warnings in the job's
// ErrorDescription.
inline constexpr std::uint32_t jobStateCompletedWithWarnings = 32768;
inline constexpr std::chrono::milliseconds jobPollInterval{200};
inline constexpr std::chrono::milliseconds wmiJobTimeout{600'000};

// The error by which a row function ends a query early ("stop query").
const errs::Err& errStopQuery();

// One WMI connection: the services object of one namespace, the service's
// logger, and the clock its job waits run on.
class services {
 public:
  services(DispRef disp, common::slog::Logger logger, common::util::TimeProvider& clock)
      : disp_(std::move(disp)), logger_(std::move(logger)), clock_(&clock) {}

  // Releases the services object once; later calls do nothing.
  void Release() { disp_.reset(); }

  // Runs the query, calling row with each row's object in WMI's order.
  errs::Status query(std::string_view wql, const std::function<errs::Status(const DispRef&)>& row);
  // The object at the path (none when WMI gives none), or an Error with Op
  // "Get " and the path.
  errs::Result<DispRef> get(std::string_view path);

  const common::slog::Logger& logger() const { return logger_; }
  common::util::TimeProvider& clock() const { return *clock_; }
  // The factory this connection came from: other namespaces are reached
  // through it for one call.
  const ObjectFactory& factory() const { return factory_; }
  void setFactory(ObjectFactory f) { factory_ = std::move(f); }

 private:
  ObjectFactory factory_;
  DispRef disp_;
  common::slog::Logger logger_;
  common::util::TimeProvider* clock_;
};

// Connects to the namespace through the locator the factory makes; a
// failure is an Error with Op "connectWMI".
errs::Result<std::unique_ptr<services>> connectWMI(const ObjectFactory& factory, std::string_view ns,
                                                   common::slog::Logger logger, common::util::TimeProvider& clock);

// The first row's object (none without rows) or the query's error.
errs::Result<DispRef> findObject(services& s, std::string_view wql);
// The path of the class's instance with that instance ID (each extra
// predicate joined with " AND "), or "" when there is none.
errs::Result<std::string> objectPathByInstanceID(services& s, std::string_view cls, std::string_view instanceID,
                                                 const std::vector<std::string>& extra = {});
// The first instance of a class that has one ("no WMI instance found", field "class").
errs::Result<DispRef> singletonDisp(services& s, std::string_view cls);

// Property readers: a value of another type gives the zero value; a failed
// read wraps the cause with "property read" and the field "property".
errs::Result<std::string> strProp(const DispRef& obj, std::string_view name);
errs::Result<std::uint32_t> uint32Prop(const DispRef& obj, std::string_view name);
errs::Result<std::uint64_t> uint64Prop(const DispRef& obj, std::string_view name);
errs::Result<bool> boolProp(const DispRef& obj, std::string_view name);
errs::Result<std::vector<std::string>> strSliceProp(const DispRef& obj, std::string_view name);
// The zero time for an empty text; else parseCIMDatetime.
errs::Result<errs::TimePoint> cimTimeProp(const DispRef& obj, std::string_view name);

// An integer of any kind as unsigned 32 bits (low bits kept); anything else 0.
std::uint32_t variantUint32(const Variant& v);
// As variantUint32 with 64 bits, and a decimal text (WMI's 64-bit form).
std::uint64_t variantUint64(const Variant& v);
// The object a variant holds (the variant is cleared), or none.
DispRef takeDisp(Variant& v);
// The object's full path (Path_.Path); "" when that is not a text.
errs::Result<std::string> wmiObjectPath(const DispRef& obj);

// In-parameters of a method: name -> value.
using InParams = std::map<std::string, Variant>;

// The method's in-parameters instance, from the object's class (none when
// the method takes none).
errs::Result<DispRef> spawnInParams(services& s, const DispRef& obj, std::string_view method);
// Calls the method; its out-parameters object (possibly none), or an Error
// with Op the method's name.
errs::Result<DispRef> execMethod(services& s, const DispRef& obj, std::string_view method, const InParams& in);
// Calls a method that may start a job and waits for the job; returns the
// job's path ("" when the method finished at once).
errs::Result<std::string> callMethodJob(services& s, const DispRef& obj, std::string_view method, const InParams& in);
errs::Status callMethod(services& s, const DispRef& obj, std::string_view method, const InParams& in);
// Calls a method that answers at once; its out-parameters object.
errs::Result<DispRef> callMethodOut(services& s, const DispRef& obj, std::string_view method, const InParams& in);
// Polls the job every 200 ms on the connection's clock until it ends, for
// at most 600 s; errors are Errors with Op the operation's name.
errs::Status awaitJob(services& s, std::string_view jobPath, std::string_view op);
// Whether err is or wraps an Error whose WMIError is code.
bool isWMIError(const errs::Err& err, std::uint32_t code);

// Texts.
// A value for a WQL string literal in single quotes: backslash and single
// quote escaped with a backslash.
std::string escapeWQL(std::string_view s);
// Trimmed, braces removed at both ends, upper-cased.
std::string canonicalGUID(std::string_view s);
// "yyyymmddHHMMSS.mmmmmmsUUU" to UTC.
errs::Result<errs::TimePoint> parseCIMDatetime(std::string_view s);
// The PROPERTY elements of an embedded CIM instance: name -> value text.
errs::Result<std::map<std::string, std::string>> parseCIMInstanceProps(std::string_view xml);
// The first field (split at ':' and '\') that is a known VM ID.
errs::Result<std::string> vmGUIDFromInstanceID(std::string_view instanceID, const std::set<std::string>& known);
// "AA:BB:CC:DD:EE:FF", or none when the text is no usable address.
std::optional<std::string> normalizeMAC(std::string_view s);
// Major and minor of "9.0" (a third piece is allowed), or none.
std::optional<std::pair<int, int>> parseVersion(std::string_view s);
// Whether a configuration version supports resilient change tracking (6.2 on).
bool cbtAvailable(std::string_view configVersion);

}  // namespace kelvo::agent::platform::windows::hyperv
