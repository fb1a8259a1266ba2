// A JSON state file of the simulated machine, shared between processes (the
// service, the command-line client, kelvo-sim and the tests). Readers take the
// file as it is; writers replace it whole: read, change, write a temporary
// file beside it and rename it over the old one, all under an advisory lock
// (flock on "<file>.lock"), so that no reader ever sees half a file and no
// two writers lose each other's change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The parsed content; a missing file fails with ENOENT (errs::SysError).
  errs::Result<nlohmann::json> Read() const;
  // Reads the content (null when the file is missing), lets fn change it and
  // writes it back atomically under the lock. A failure of fn writes nothing.
  errs::Status Update(const std::function<errs::Status(nlohmann::json&)>& fn) const;
  // Replaces the content atomically under the lock.
  errs::Status Write(const nlohmann::json& content) const;

 private:
  std::string path_;
};

// Names in the machine's state (folders, keys, values, services, namespaces)
// compare as Windows compares them: without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// Text made safe for an XML element or attribute value (the event log's
// records, the WMI repository's instance texts).
std::string XMLEscape(std::string_view s);

// A file descriptor, closed when it goes out of scope.
struct UniqueFd {
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int fd = -1;
};

// Writes bytes to path atomically (temporary file and rename), without a lock:
// for files that have one writer, such as the PE images made by init.
errs::Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace kelvo::platform::winsim
