/*
 * Judges whether the machine signs a user in without anyone typing a password, from the Winlogon
 * registry values, a stored LSA secret, the running processes and the System event log. Detect
 * runs these checks one after another and says yes as soon as one of them does, while a logon
 * notice set by policy is reported beside that answer and does not change it. The checks share
 * only the sources held in s_, which the constructor completes, and each opens the registry key or
 * lists the processes anew. A value that does not exist counts as off or empty, but any other read
 * failure is passed up as an error.
 */
#include "agent/util/autologon/autologon.h"

#include <algorithm>
#include <cctype>

#include "common/os/os.h"

namespace kelvo::agent::util::autologon {

namespace {

constexpr std::uint32_t errFileNotFound = 2;

bool absent(const errs::Err& err) { return errs::SysCode(err) == static_cast<int>(errFileNotFound); }

// True for an empty string too, so a missing value and one of spaces are treated alike. The cast
// matters because isspace is undefined for a negative char.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The value may be stored as text or as a number, so both reads are tried. Only the exact text "1"
// or the number 1 is on: "01" and 2 are off, and a value absent under both reads is off without an
// error.
errs::Result<bool> readRegistryFlag(Platform::Key& key, const std::string& name) {
  auto text = key.GetStringValue(name);
  if (text) return *text == "1";
  auto number = key.GetIntegerValue(name);
  if (absent(text.error())) {
    if (number) return *number == 1;
    if (absent(number.error())) return false;
    return std::unexpected(errs::WrapMessage("error reading registry flag value", number.error(), "key",
                                             std::string(winlogonKey), "name", name));
  }
  if (number) return *number == 1;
  // A value that is neither: the text read's failure says more when the
  // number read only found nothing.
  const errs::Err& cause = absent(number.error()) ? text.error() : number.error();
  return std::unexpected(
      errs::WrapMessage("error reading registry flag value", cause, "key", std::string(winlogonKey), "name", name));
}

errs::Result<std::string> readRegistryString(Platform::Key& key, const std::string& name) {
  auto text = key.GetStringValue(name);
  if (text) return *text;
  if (absent(text.error())) return std::string();
  return std::unexpected(errs::WrapMessage("error reading registry string value", text.error(), "key",
                                           std::string(winlogonKey), "name", name));
}

// Only sources the caller left empty get the system's own, so a caller can replace one and keep
// the rest.
Detector::Detector(Sources s) : s_(std::move(s)) {
  if (!s_.platform) s_.platform = DefaultPlatform();
  if (!s_.processNames) {
    s_.processNames = []() -> errs::Result<std::vector<std::string>> {
      auto list = common::os::ProcessList();
      if (!list) return std::unexpected(list.error());
      std::vector<std::string> names;
      for (const auto& p : *list) {
        if (!p.Name.empty()) names.push_back(p.Name);
      }
      return names;
    };
  }
  if (!s_.events) s_.events = eventlog::New();
  if (!s_.bootTime) s_.bootTime = [] { return common::os::BootTime(); };
}

errs::Result<std::unique_ptr<Platform::Key>> Detector::openWinlogonKey() {
  auto k = s_.platform->OpenWinlogonKey();
  if (!k) return std::unexpected(errs::WrapMessage("error opening registry key", k.error(), "key", std::string(winlogonKey)));
  return k;
}

// A blank user name does not settle the matter: ForceAutoLogon then decides. With AutoAdminLogon
// "1", DefaultUserName " " and no ForceAutoLogon the answer is false.
errs::Result<bool> Detector::EnabledFromRegistry() {
  auto key = openWinlogonKey();
  if (!key) return std::unexpected(key.error());
  auto on = readRegistryFlag(**key, "AutoAdminLogon");
  if (!on || !*on) return on;
  auto user = readRegistryString(**key, "DefaultUserName");
  if (!user) return std::unexpected(user.error());
  if (!blank(*user)) return true;
  return readRegistryFlag(**key, "ForceAutoLogon");
}

// Asks for the secret's length alone; no secret and one of length 0 both mean not configured.
errs::Result<bool> Detector::lsaDefaultPasswordConfigured() {
  auto length = s_.platform->PrivateDataLength("DefaultPassword");
  if (!length) return std::unexpected(length.error());
  return length->has_value() && **length != 0;
}

// Stricter than the registry check: without a stored password the key is not even opened, and a
// blank user name means no, whatever ForceAutoLogon says.
errs::Result<bool> Detector::EnabledFromLSA() {
  auto configured = lsaDefaultPasswordConfigured();
  if (!configured) {
    return std::unexpected(errs::WrapMessage("error checking LSA DefaultPassword secret", configured.error()));
  }
  if (!*configured) return false;
  auto key = openWinlogonKey();
  if (!key) return std::unexpected(key.error());
  auto on = readRegistryFlag(**key, "AutoAdminLogon");
  if (!on || !*on) return on;
  auto user = readRegistryString(**key, "DefaultUserName");
  if (!user) return std::unexpected(user.error());
  return !blank(*user);
}

errs::Result<bool> Detector::processRunning(std::string_view name) {
  auto names = s_.processNames();
  if (!names) return std::unexpected(names.error());
  return std::any_of(names->begin(), names->end(), [&](const std::string& n) { return equalFold(n, name); });
}

// A desktop shell counts as a logged-in user only while the logon screen is not running, so
// explorer.exe together with logonui.exe gives false.
errs::Result<bool> Detector::UserIsLoggedIn() {
  auto explorer = processRunning("explorer.exe");
  auto logonui = processRunning("logonui.exe");
  if (!explorer) return std::unexpected(errs::WrapMessage("error checking for explorer.exe", explorer.error()));
  if (!logonui) return std::unexpected(errs::WrapMessage("error checking for logonui.exe", logonui.error()));
  return *explorer && !*logonui;
}

errs::Result<bool> Detector::EnabledFromEventLog(errs::TimePoint bootTime) {
  auto events = s_.events->QueryLimit("System", std::string(winlogonEventQuery), 5);
  if (!events) return std::unexpected(errs::WrapMessage("error querying winlogon logon events", events.error()));
  for (const auto& e : *events) {
    // The comparison is strict, so an event stamped exactly at boot does not count. The first
    // later event ends the loop, and the answer then rests on whether the logon screen is gone.
    if (e->Timestamp > bootTime) {
      auto logonui = processRunning("logonui.exe");
      if (!logonui) return std::unexpected(errs::WrapMessage("error checking for logonui.exe", logonui.error()));
      return !*logonui;
    }
  }
  return false;
}

errs::Result<bool> Detector::BlockedByPolicy() {
  auto key = openWinlogonKey();
  if (!key) return std::unexpected(key.error());
  auto caption = readRegistryString(**key, "LegalNoticeCaption");
  if (!caption) return std::unexpected(caption.error());
  auto text = readRegistryString(**key, "LegalNoticeText");
  if (!text) return std::unexpected(text.error());
  return !blank(*caption) || !blank(*text);
}

// A failed check leaves no entry in methods, which tells it apart from one that answered false;
// the remaining checks still run.
Detection Detector::Detect() {
  Detection d;
  errs::Err failures;
  auto collect = [&](const errs::Err& e) { failures = errs::Join({failures, e}); };
  if (auto b = BlockedByPolicy()) {
    d.blockedByPolicy = *b;
  } else {
    collect(b.error());
  }
  auto record = [&](std::string_view method, const errs::Result<bool>& r) {
    if (r) {
      d.methods[std::string(method)] = *r;
    } else {
      collect(r.error());
    }
  };
  record(MethodRegistry, EnabledFromRegistry());
  record(MethodLSA, EnabledFromLSA());
  record(MethodRuntime, UserIsLoggedIn());
  if (auto boot = s_.bootTime()) {
    record(MethodEventLog, EnabledFromEventLog(*boot));
  } else {
    collect(boot.error());
  }
  d.enabled = std::any_of(d.methods.begin(), d.methods.end(), [](const auto& m) { return m.second; });
  // Failures matter only when nothing said yes. If the registry read fails but the runtime check
  // is true, enabled is true and err stays unset; if every check fails, methods is empty, enabled
  // is false and err holds the joined causes.
  if (!d.enabled) d.err = failures;
  return d;
}

}  // namespace kelvo::agent::util::autologon
