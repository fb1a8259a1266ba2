/*
 * Keeps settings in three layers, bound flags, values from one YAML file and run-time defaults,
 * and answers a lookup from the first layer that has the key. The typed getters go through find,
 * which returns a copy, so results stay valid after the lock is released. Keys are put in lower
 * case on the way in and at lookup. A mutex guards the maps, while the flags themselves are only
 * pointed to.
 */
#include "common/cli/store.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/os/datafile.h"
#include "common/os/os.h"

namespace kelvo::common::cli {

namespace {

// A text read as a list: a file's scalar splits at blanks, as a list
// setting written on one line would.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

errs::Status Store::ReadFile(const std::string& path) {
  auto text = os::ReadDataFile(path);
  if (!text) return std::unexpected(text.error());
  return ReadYAML(*text);
}

errs::Status Store::ReadYAML(std::string_view text) {
  // Filled apart and moved in at the end, so text that fails to parse leaves the earlier file's
  // values in place. An empty document is valid and clears them.
  std::map<std::string, Value> values;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsMap()) {
      for (const auto& kv : root) {
        Value v;
        const YAML::Node& n = kv.second;
        if (n.IsSequence()) {
          v.isList = true;
          for (const auto& item : n) v.list.push_back(item.IsScalar() ? item.Scalar() : YAML::Dump(item));
        } else if (n.IsScalar()) {
          v.text = n.Scalar();
        } else if (n.IsNull()) {
          // A key without a value is stored as empty text and counts as set, so it hides run-time
          // defaults.
          v.text = "";
        } else {
          v.text = YAML::Dump(n);
        }
        values[Lower(kv.first.Scalar())] = std::move(v);
      }
    } else if (!root.IsNull()) {
      return std::unexpected(errs::New("configuration file is not a map of keys and values"));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(errs::New(std::string("yaml: ") + e.what()));
  }
  std::lock_guard lock(mu_);
  file_ = std::move(values);
  return {};
}

void Store::BindFlag(std::string_view key, const Flag* flag) {
  std::lock_guard lock(mu_);
  // The flag must outlive its entry, since lookups read its current value through this pointer.
  flags_[Lower(key)] = flag;
}

void Store::SetDefault(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  defaults_[Lower(key)] = Value{.text = std::move(value)};
}

void Store::SetDefaultList(std::string_view key, std::vector<std::string> value) {
  std::lock_guard lock(mu_);
  defaults_[Lower(key)] = Value{.isList = true, .list = std::move(value)};
}

std::optional<Store::Value> Store::find(std::string_view key) const {
  std::string k = Lower(key);
  std::lock_guard lock(mu_);
  auto f = flags_.find(k);
  // A flag left at its default does not win here; that default is used only at the end, after the
  // file and the run-time defaults.
  if (f != flags_.end() && f->second->changed) {
    const Flag& fl = *f->second;
    if (fl.type == FlagType::StringList) return Value{.isList = true, .list = fl.list};
    return Value{.text = fl.text};
  }
  if (auto it = file_.find(k); it != file_.end()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  if (f != flags_.end()) {
    const Flag& fl = *f->second;
    if (fl.type == FlagType::StringList) return Value{.isList = true, .list = fl.defList};
    return Value{.text = fl.defText};
  }
  return std::nullopt;
}

bool Store::IsSet(std::string_view key) const {
  std::string k = Lower(key);
  std::lock_guard lock(mu_);
  auto f = flags_.find(k);
  return (f != flags_.end() && f->second->changed) || file_.contains(k) || defaults_.contains(k);
}

std::string Store::GetString(std::string_view key) const {
  auto v = find(key);
  if (!v) return "";
  if (!v->isList) return v->text;
  std::string s;
  // A list {"a", "b"} reads as "a,b".
  for (size_t i = 0; i < v->list.size(); ++i) s += (i ? "," : "") + v->list[i];
  return s;
}

bool Store::GetBool(std::string_view key) const {
  std::string s = Lower(GetString(key));
  return s == "true" || s == "1" || s == "t" || s == "yes" || s == "y" || s == "on";
}

std::vector<std::string> Store::GetStringList(std::string_view key) const {
  auto v = find(key);
  if (!v) return {};
  if (v->isList) return v->list;
  // The text "a b" gives {"a", "b"}; commas do not split, so the joined text of GetString is not
  // turned back into a list.
  return fields(v->text);
}

void Store::Reset() {
  std::lock_guard lock(mu_);
  flags_.clear();
  file_.clear();
  defaults_.clear();
}

Store& GlobalStore() {
  static Store s;
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char matters: tolower is undefined for negative values other than EOF, which a
  // plain char can give for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace kelvo::common::cli
