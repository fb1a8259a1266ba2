#include "platform/winsim/registry.h"


#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

using nlohmann::json;

constexpr std::pair<RegType, std::string_view> kTypes[] = {
    {RegType::None, "REG_NONE"},   {RegType::Sz, "REG_SZ"},          {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::Binary, "REG_BINARY"}, {RegType::Dword, "REG_DWORD"}, {RegType::MultiSz, "REG_MULTI_SZ"},
    {RegType::Qword, "REG_QWORD"},
};

// "HKLM\A\\B\" -> "HKLM\A\B"; none for another hive.
std::optional<std::string> normalKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c == '/') c = '\\';
  }
  std::string out;
  for (char c : k) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  for (std::string_view hive : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
    if (out.size() >= hive.size() && EqualFold(std::string_view(out).substr(0, hive.size()), hive) &&
        (out.size() == hive.size() || out[hive.size()] == '\\')) {
      return "HKLM" + out.substr(hive.size());
    }
  }
  return std::nullopt;
}

// The stored spelling of a key or value name that matches without case.
json* findCI(json& obj, std::string_view name, std::string* stored = nullptr) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) {
      if (stored) *stored = it.key();
      return &it.value();
    }
  }
  return nullptr;
}

errs::Result<RegValue> valueFromJSON(const json& j) {
  auto bad = errs::Plain("registry.json: malformed value " + j.dump());
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return std::unexpected(bad);
  auto type = ParseRegType(j["type"].get<std::string>());
  if (!type) return std::unexpected(bad);
  RegValue v;
  v.type = *type;
  const json& d = j.contains("data") ? j["data"] : json();
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      if (!d.is_string()) return std::unexpected(bad);
      v.text = d.get<std::string>();
      break;
    case RegType::MultiSz:
      if (!d.is_array()) return std::unexpected(bad);
      for (const auto& s : d) {
        if (!s.is_string()) return std::unexpected(bad);
        v.strings.push_back(s.get<std::string>());
      }
      break;
    case RegType::Dword:
    case RegType::Qword:
      if (!d.is_number_unsigned()) return std::unexpected(bad);
      v.number = d.get<std::uint64_t>();
      break;
    case RegType::Binary:
    case RegType::None: {
      auto parsed = RegValue::Parse(RegType::Binary, {d.is_string() ? d.get<std::string>() : std::string()});
      if (!parsed) return std::unexpected(bad);
      v.bytes = parsed->bytes;
      break;
    }
  }
  return v;
}

json toJSON(const RegValue& v) {
  json j{{"type", std::string(RegTypeName(v.type))}};
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      j["data"] = v.text;
      break;
    case RegType::MultiSz:
      j["data"] = v.strings;
      break;
    case RegType::Dword:
    case RegType::Qword:
      j["data"] = v.number;
      break;
    case RegType::Binary:
    case RegType::None:
      j["data"] = v.Text();
      break;
  }
  return j;
}

errs::Result<json> readKeys(const Machine& m) {
  auto j = StateFile(m.File("registry.json")).Read();
  if (!j) {
    if (auto se = errs::As<errs::SysError>(j.error()); se && se->code() == ENOENT) return json::object();
    return std::unexpected(j.error());
  }
  if (!j->is_object() || !j->contains("keys") || !(*j)["keys"].is_object()) {
    return std::unexpected(errs::Plain("registry.json: expected {\"keys\": {...}}"));
  }
  return (*j)["keys"];
}

}  // namespace

std::string_view RegTypeName(RegType t) {
  for (auto [type, name] : kTypes) {
    if (type == t) return name;
  }
  return "REG_NONE";
}

std::optional<RegType> ParseRegType(std::string_view s) {
  for (auto [type, name] : kTypes) {
    if (EqualFold(s, name) || EqualFold(s, name.substr(4))) return type;
  }
  return std::nullopt;
}

errs::Result<RegValue> RegValue::Parse(RegType type, const std::vector<std::string>& data) {
  RegValue v;
  v.type = type;
  auto one = [&]() -> errs::Result<std::string> {
    if (data.size() != 1) return std::unexpected(errs::Plain(fmt::format("{} takes one value", RegTypeName(type))));
    return data[0];
  };
  switch (type) {
    case RegType::Sz:
    case RegType::ExpandSz: {
      auto s = one();
      if (!s) return std::unexpected(s.error());
      v.text = *s;
      break;
    }
    case RegType::MultiSz:
      v.strings = data;
      break;
    case RegType::Dword:
    case RegType::Qword: {
      auto s = one();
      if (!s) return std::unexpected(s.error());
      std::string_view t = *s;
      int base = 10;
      if (t.starts_with("0x") || t.starts_with("0X")) {
        t.remove_prefix(2);
        base = 16;
      }
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v.number, base);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size() ||
          (type == RegType::Dword && v.number > 0xFFFFFFFFull)) {
        return std::unexpected(errs::Plain(fmt::format("{}: bad number {}", RegTypeName(type), *s)));
      }
      break;
    }
    case RegType::Binary:
    case RegType::None: {
      std::string hex;
      for (const auto& d : data) hex += d;
      if (hex.size() % 2) return std::unexpected(errs::Plain("REG_BINARY: odd number of hexadecimal digits"));
      for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned b = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (ec != std::errc() || p != hex.data() + i + 2) {
          return std::unexpected(errs::Plain("REG_BINARY: bad hexadecimal digits"));
        }
        v.bytes.push_back(static_cast<std::uint8_t>(b));
      }
      break;
    }
  }
  return v;
}

std::string RegValue::Text() const {
  switch (type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return text;
    case RegType::MultiSz:
      return fmt::format("{}", fmt::join(strings, "\n"));
    case RegType::Dword:
    case RegType::Qword:
      return std::to_string(number);
    default: {
      std::string out;
      for (auto b : bytes) out += fmt::format("{:02x}", b);
      return out;
    }
  }
}

Registry::Registry(std::shared_ptr<const Machine> machine) : machine_(std::move(machine)) {}

errs::Result<RegValue> Registry::Query(std::string_view key, std::string_view name) const {
  auto k = normalKey(key);
  if (!k) return std::unexpected(Win32Error(kErrorFileNotFound));
  if (auto f = machine_->Faults().Check("RegOpenKey", *k)) return std::unexpected(f->AsError());
  auto keys = readKeys(*machine_);
  if (!keys) return std::unexpected(keys.error());
  json* values = findCI(*keys, *k);
  if (!values) return std::unexpected(Win32Error(kErrorFileNotFound));
  if (auto f = machine_->Faults().Check("RegQueryValue", *k + "\\" + std::string(name))) {
    return std::unexpected(f->AsError());
  }
  json* v = findCI(*values, name);
  if (!v) return std::unexpected(Win32Error(kErrorFileNotFound));
  return valueFromJSON(*v);
}

errs::Result<std::string> Registry::GetString(std::string_view key, std::string_view name) const {
  auto v = Query(key, name);
  if (!v) return std::unexpected(v.error());
  if (v->type != RegType::Sz && v->type != RegType::ExpandSz) {
    return std::unexpected(Win32Error(kErrorUnsupportedType));
  }
  return v->text;
}

errs::Result<std::uint64_t> Registry::GetInteger(std::string_view key, std::string_view name) const {
  auto v = Query(key, name);
  if (!v) return std::unexpected(v.error());
  if (v->type != RegType::Dword && v->type != RegType::Qword) {
    return std::unexpected(Win32Error(kErrorUnsupportedType));
  }
  return v->number;
}

namespace {

errs::Status updateKeys(const Machine& m, const std::function<errs::Status(json&)>& fn) {
  return StateFile(m.File("registry.json")).Update([&](json& j) -> errs::Status {
    if (j.is_null()) j = json{{"keys", json::object()}};
    if (!j.is_object() || !j.contains("keys") || !j["keys"].is_object()) {
      return std::unexpected(errs::Plain("registry.json: expected {\"keys\": {...}}"));
    }
    return fn(j["keys"]);
  });
}

}  // namespace

errs::Status Registry::Set(std::string_view key, std::string_view name, const RegValue& value) const {
  auto k = normalKey(key);
  if (!k) return std::unexpected(Win32Error(kErrorInvalidParameter));
  return updateKeys(*machine_, [&](json& keys) -> errs::Status {
    std::string stored = *k;
    json* values = findCI(keys, *k, &stored);
    if (!values) values = &(keys[*k] = json::object());
    std::string valueName(name);
    findCI(*values, name, &valueName);
    (*values)[valueName] = toJSON(value);
    return errs::Ok();
  });
}

errs::Status Registry::DeleteValue(std::string_view key, std::string_view name) const {
  auto k = normalKey(key);
  if (!k) return std::unexpected(Win32Error(kErrorFileNotFound));
  return updateKeys(*machine_, [&](json& keys) -> errs::Status {
    json* values = findCI(keys, *k);
    std::string stored;
    if (!values || !findCI(*values, name, &stored)) return std::unexpected(Win32Error(kErrorFileNotFound));
    values->erase(stored);
    return errs::Ok();
  });
}

errs::Status Registry::DeleteKey(std::string_view key) const {
  auto k = normalKey(key);
  if (!k) return std::unexpected(Win32Error(kErrorFileNotFound));
  return updateKeys(*machine_, [&](json& keys) -> errs::Status {
    std::vector<std::string> doomed;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      const std::string& name = it.key();
      if (EqualFold(name, *k) || (name.size() > k->size() && name[k->size()] == '\\' &&
                               EqualFold(std::string_view(name).substr(0, k->size()), *k))) {
        doomed.push_back(name);
      }
    }
    if (doomed.empty()) return std::unexpected(Win32Error(kErrorFileNotFound));
    for (const auto& d : doomed) keys.erase(d);
    return errs::Ok();
  });
}

errs::Result<std::vector<std::pair<std::string, std::vector<std::pair<std::string, RegValue>>>>> Registry::Dump()
    const {
  auto keys = readKeys(*machine_);
  if (!keys) return std::unexpected(keys.error());
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, RegValue>>>> out;
  for (auto it = keys->begin(); it != keys->end(); ++it) {
    auto& entry = out.emplace_back(it.key(), std::vector<std::pair<std::string, RegValue>>{});
    for (auto v = it.value().begin(); v != it.value().end(); ++v) {
      auto parsed = valueFromJSON(v.value());
      if (!parsed) return std::unexpected(parsed.error());
      entry.second.emplace_back(v.key(), std::move(*parsed));
    }
  }
  return out;
}

}  // namespace kelvo::platform::winsim
