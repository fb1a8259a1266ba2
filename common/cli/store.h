// The configuration store: every setting by key (a flag's long name,
// compared without regard to case). A lookup returns, in this order, the
// flag's value when given on the command line, the configuration file's
// value, a default the program set at run time, the flag's own default.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/command.h"
#include "common/errs/errors.h"

namespace kelvo::common::cli {

// Text in ASCII lower case: the store's keys and choices compare without case.
std::string Lower(std::string_view s);

class Store {
 public:
  // Reads a YAML file of keys and values into the store, replacing what an
  // earlier file gave, through the data folder's gate (os::ReadDataFile): a
  // missing file fails with the system's not-found error, one the gate
  // refuses as os::IsUntrusted, one that cannot be parsed with the
  // parser's error.
  errs::Status ReadFile(const std::string& path);
  // Reads YAML text (the file's content).
  errs::Status ReadYAML(std::string_view text);

  void BindFlag(std::string_view key, const Flag* flag);
  void SetDefault(std::string_view key, std::string value);
  void SetDefaultList(std::string_view key, std::vector<std::string> value);

  // Held by the command line, the file or a run-time default.
  bool IsSet(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::vector<std::string> GetStringList(std::string_view key) const;

  // Forgets everything (tests).
  void Reset();

 private:
  struct Value {
    bool isList = false;
    std::string text;
    std::vector<std::string> list;
  };
  std::optional<Value> find(std::string_view key) const;

  mutable std::mutex mu_;
  std::map<std::string, const Flag*> flags_;
  std::map<std::string, Value> file_;
  std::map<std::string, Value> defaults_;
};

// The one store of the process.
Store& GlobalStore();

}  // namespace kelvo::common::cli
