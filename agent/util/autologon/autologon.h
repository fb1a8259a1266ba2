// Auto-logon detection: whether Windows logs a user on automatically, by
// four independent methods (the Winlogon registry settings, the stored
// auto-logon password secret, the processes running now, the Winlogon
// logon event since boot); any one saying yes wins. Also whether a legal
// notice holds an automatic logon at the notice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/util/eventlog/eventlog.h"
#include "common/errs/errors.h"

namespace kelvo::agent::util::autologon {

namespace errs = common::errs;

using Method = std::string;
inline constexpr std::string_view MethodRegistry = "registry";
inline constexpr std::string_view MethodLSA = "lsa";
inline constexpr std::string_view MethodRuntime = "runtime";
inline constexpr std::string_view MethodEventLog = "eventlog";

inline constexpr std::string_view winlogonKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr std::string_view winlogonEventQuery =
    "*[System[Provider[@Name='Microsoft-Windows-Winlogon'] and EventID=7001]]";

// The Winlogon key and the LSA as the detection reads them. Failures carry
// the Windows error number: 2 for an absent value, 1630 for a value of
// another type.
class Platform {
 public:
  virtual ~Platform() = default;
  // Opens the Winlogon key for reading values (closed when the handle goes).
  class Key {
   public:
    virtual ~Key() = default;
    virtual errs::Result<std::string> GetStringValue(const std::string& name) = 0;
    virtual errs::Result<std::uint64_t> GetIntegerValue(const std::string& name) = 0;
  };
  virtual errs::Result<std::unique_ptr<Key>> OpenWinlogonKey() = 0;
  // The length of the LSA private data of that name, none when it does not
  // exist. Failures: "lsaOpenPolicy failed", "lsaRetrievePrivateData
  // failed" (and on Windows "lsaClose failed", "lsaFreeMemory failed"),
  // wrapping the Windows error.
  virtual errs::Result<std::optional<std::uint64_t>> PrivateDataLength(const std::string& name) = 0;
};
std::shared_ptr<Platform> DefaultPlatform();

// Where the detection reads from; absent ones are the system's.
struct Sources {
  std::shared_ptr<Platform> platform;
  // The names of the running processes (those whose name can be read).
  std::function<errs::Result<std::vector<std::string>>()> processNames;
  std::shared_ptr<eventlog::EventLog> events;
  std::function<errs::Result<errs::TimePoint>()> bootTime;
};

struct Detection {
  bool enabled = false;
  bool blockedByPolicy = false;
  std::map<Method, bool> methods;  // the methods that answered
  errs::Err err;                   // the joined failures when no method said yes
};

class Detector {
 public:
  explicit Detector(Sources s = {});

  Detection Detect();
  errs::Result<bool> EnabledFromRegistry();
  errs::Result<bool> EnabledFromLSA();
  // The runtime method: a user's desktop is up (explorer.exe) and no logon
  // screen is shown (logonui.exe).
  errs::Result<bool> UserIsLoggedIn();
  errs::Result<bool> EnabledFromEventLog(errs::TimePoint bootTime);
  errs::Result<bool> BlockedByPolicy();

 private:
  errs::Result<std::unique_ptr<Platform::Key>> openWinlogonKey();
  errs::Result<bool> lsaDefaultPasswordConfigured();
  errs::Result<bool> processRunning(std::string_view name);
  Sources s_;
};

// The three branches of a flag value: the text "1", else the number 1.
errs::Result<bool> readRegistryFlag(Platform::Key& key, const std::string& name);
// A text value; absent gives the empty text.
errs::Result<std::string> readRegistryString(Platform::Key& key, const std::string& name);

}  // namespace kelvo::agent::util::autologon
