// The event-log calls on Linux: the simulated machine's event log and
// registry. Handles are numbers into a table of this object.
#include <strings.h>

#include <map>
#include <mutex>
#include <variant>

#include "agent/util/eventlog/eventlog_posix.h"
#include "common/fs/utf16.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::util::eventlog {

namespace {

namespace winsim = platform::winsim;

// Compares the lengths first, so a name that is only a prefix of the other does not match.
// Registry key names are matched this way because Windows ignores case in them.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Every open query, rendered event and event source is an entry of one table, and its number is
// the handle. Each call that takes a handle to work on checks that the entry has the right kind,
// so a source's number passed to EvtNext fails like an unknown one.
class simApi final : public SimApi {
 public:
  // reg_ is built from the member m_, not from the parameter, which is already moved from. This
  // relies on m_ being declared before reg_.
  explicit simApi(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)), reg_(m_) {}

  errs::Result<Handle> EvtQuery(const std::u16string& path, const std::u16string& query, std::uint32_t flags) override {
    auto channel = common::fs::FromUTF16(path).value_or("");
    // The whole result is fetched here and kept with the handle, so events appended later do not
    // show up in batches of this query.
    auto events = winsim::QueryEvents(*m_, channel, common::fs::FromUTF16(query).value_or(""),
                                      (flags & evtQueryReverseDirection) != 0);
    if (!events) return std::unexpected(events.error());
    return add(Results{channel, std::move(*events), 0});
  }

  // Hands out up to count events and moves the position on: 25 events fetched ten at a time come
  // as 10, 10 and 5, and the fourth call returns false. The timeout is ignored, as nothing here
  // waits.
  bool EvtNext(Handle results, std::uint32_t count, Handle* events, std::uint32_t, std::uint32_t* returned) override {
    *returned = 0;
    std::vector<std::string> xmls;
    {
      // The lock covers only the collecting of texts. add takes mu_ itself, and the mutex is not
      // recursive, so calling add within this block would deadlock.
      std::lock_guard lock(mu_);
      auto it = handles_.find(results);
      if (it == handles_.end() || !std::holds_alternative<Results>(it->second)) return false;
      auto& r = std::get<Results>(it->second);
      // Checked before the position moves, so a failed call uses up no events.
      if (m_->Faults().Check("EvtNext", r.channel)) return false;
      while (r.pos < r.events.size() && xmls.size() < count) {
        xmls.push_back(winsim::RenderEventXML(*m_, r.channel, r.events[r.pos++]));
      }
    }
    if (xmls.empty()) return false;  // ERROR_NO_MORE_ITEMS
    for (auto& x : xmls) events[(*returned)++] = add(Rendered{std::move(x)});
    return true;
  }

  bool EvtRender(Handle event, std::uint32_t flags, std::uint32_t bufBytes, char16_t* buf,
                 std::uint32_t* used) override {
    std::lock_guard lock(mu_);
    auto it = handles_.find(event);
    if (flags != evtRenderEventXML || it == handles_.end() || !std::holds_alternative<Rendered>(it->second)) {
      return false;
    }
    auto text = common::fs::ToUTF16(std::get<Rendered>(it->second).xml).value_or(u"");
    // Bytes including the closing NUL: 1023 characters need 2048 bytes and just fill a buffer of
    // renderBufferChars, while 1024 characters need 2050 and fail.
    std::uint32_t need = static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
    *used = need;
    if (need > bufBytes) return false;  // ERROR_INSUFFICIENT_BUFFER
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = 0;
    return true;
  }

  void EvtClose(Handle h) override {
    std::lock_guard lock(mu_);
    // Erasing an unknown number does nothing, so closing twice is harmless; numbers are not handed
    // out again.
    handles_.erase(h);
  }

  errs::Status RegOpenKey(const std::string& key) override {
    std::string full = "HKLM\\" + key;
    // The fault is looked up before the registry, so a test can make a key that exists fail to
    // open.
    if (auto f = m_->Faults().Check("RegOpenKey", full)) return std::unexpected(f->AsError());
    auto exists = keyExists(full);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(winsim::Win32Error(winsim::kErrorFileNotFound));
    return errs::Ok();
  }

  errs::Result<bool> RegCreateKey(const std::string& parent, const std::string& sub) override {
    std::string full = "HKLM\\" + parent + "\\" + sub;
    if (auto f = m_->Faults().Check("RegCreateKey", full)) return std::unexpected(f->AsError());
    auto exists = keyExists(full);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return true;
    // The registry stores keys through their values: make the key with a
    // value and take the value away again.
    if (auto st = reg_.Set(full, "", {winsim::RegType::Sz, "", {}, {}, 0}); !st) return std::unexpected(st.error());
    if (auto st = reg_.DeleteValue(full, ""); !st) return std::unexpected(st.error());
    return false;
  }

  errs::Status RegSetDWORD(const std::string& key, const std::string& name, std::uint32_t value) override {
    return set(key, name, {winsim::RegType::Dword, {}, {}, {}, value});
  }
  errs::Status RegSetExpandString(const std::string& key, const std::string& name, const std::string& value) override {
    return set(key, name, {winsim::RegType::ExpandSz, value, {}, {}, 0});
  }

  errs::Result<Handle> RegisterEventSource(const std::string& source) override {
    if (auto f = m_->Faults().Check("RegisterEventSource", source)) return std::unexpected(f->AsError());
    return add(Source{source});
  }

  errs::Status ReportEvent(Handle source, std::uint16_t type, std::uint32_t id, const std::string& message) override {
    std::string name;
    {
      std::lock_guard lock(mu_);
      auto it = handles_.find(source);
      if (it == handles_.end() || !std::holds_alternative<Source>(it->second)) {
        return std::unexpected(winsim::Win32Error(winsim::kErrorInvalidHandle));
      }
      // The name is copied out so that the log is written without holding the lock.
      name = std::get<Source>(it->second).name;
    }
    if (auto f = m_->Faults().Check("ReportEvent", name)) return std::unexpected(f->AsError());
    // Maps the event type to the level stored in the event: error (1) becomes 2, warning (2)
    // becomes 3, and the rest, information (4) among them, becomes 4.
    std::uint32_t level = type == 1 ? 2 : type == 2 ? 3 : 4;
    return winsim::AppendEvent(*m_, logOf(name), {name, id, level, winsim::EventTimeNow(), {message}, 0});
  }

  void DeregisterEventSource(Handle source) override { EvtClose(source); }

  size_t OpenHandles() const override {
    std::lock_guard lock(mu_);
    return handles_.size();
  }

 private:
  struct Results {
    std::string channel;
    std::vector<winsim::StoredEvent> events;
    // Index of the next event to hand out; equal to events.size() when the query is used up.
    size_t pos;
  };
  struct Rendered {
    std::string xml;
  };
  struct Source {
    std::string name;
  };

  // Takes mu_, so callers must not hold it. Numbers start at 1, which leaves 0 unused as a handle.
  Handle add(std::variant<Results, Rendered, Source> v) {
    std::lock_guard lock(mu_);
    Handle h = next_++;
    handles_.emplace(h, std::move(v));
    return h;
  }

  errs::Result<bool> keyExists(const std::string& full) {
    auto dump = reg_.Dump();
    if (!dump) return std::unexpected(dump.error());
    for (const auto& [k, values] : *dump) {
      if (iequal(k, full)) return true;
    }
    return false;
  }

  errs::Status set(const std::string& key, const std::string& name, const winsim::RegValue& v) {
    std::string full = "HKLM\\" + key;
    if (auto f = m_->Faults().Check("RegSetValue", full + "\\" + name)) return std::unexpected(f->AsError());
    return reg_.Set(full, name, v);
  }

  // The log a source writes to: the one whose key holds the source's key;
  // an unregistered source writes to Application, as on Windows.
  std::string logOf(const std::string& source) {
    const std::string prefix = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
    if (auto dump = reg_.Dump()) {
      for (const auto& [k, values] : *dump) {
        // The length check leaves at least one character after the prefix. A key ending in
        // "Application\KelvoAgent" is cut at the backslash: the part after it is compared with the
        // source, the part before it is the log returned.
        if (k.size() <= prefix.size() || !iequal(std::string_view(k).substr(0, prefix.size()), prefix)) continue;
        std::string rest = k.substr(prefix.size());
        size_t slash = rest.find('\\');
        if (slash != std::string::npos && iequal(rest.substr(slash + 1), source)) return rest.substr(0, slash);
      }
    }
    return "Application";
  }

  std::shared_ptr<const winsim::Machine> m_;
  winsim::Registry reg_;
  // Guards handles_ and next_; mutable because OpenHandles is const and locks it too.
  mutable std::mutex mu_;
  std::map<Handle, std::variant<Results, Rendered, Source>> handles_;
  Handle next_ = 1;
};

}  // namespace

std::shared_ptr<SimApi> NewApiOnMachine(std::shared_ptr<const winsim::Machine> machine) {
  return std::make_shared<simApi>(std::move(machine));
}

// Each call makes an object with its own handle table, so a handle is valid only on the object
// that returned it.
std::shared_ptr<Api> SystemApi() { return NewApiOnMachine(winsim::Machine::Default()); }

}  // namespace kelvo::agent::util::eventlog
