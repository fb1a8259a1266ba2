// The fault-injection table of a simulated machine (<root>/faults.json). A
// stand-in asks it before doing an operation on an object; a matching entry
// makes the stand-in fail the way Windows would: with an error number, a
// short read, a time-out, or an empty answer.
//
//   {"faults": [
//     {"op": "OpenService", "object": "kelvoagent", "error": 5},
//     {"op": "ReadFile", "object": "C:\\x.txt", "call": 2, "short_read": 10},
//     {"op": "ExecQuery", "object": "Win32_ComputerSystem", "empty": true}
//   ]}
//
// "object" defaults to "*" (any object); op and object compare without
// regard to case, as Windows names do. "call" = N makes only the N-th
// matching call fail (counted from the moment the entry was added, across all
// processes of the machine: the count is kept in the entry as "seen"); without
// it every matching call fails. "error" takes a number, a 0x hexadecimal text
// or a symbolic name (ERROR_ACCESS_DENIED). "delay_seconds" = N makes the call
// slow instead of failing: it waits N seconds of the machine's clock, then
// goes on as if no entry matched (a manual clock holds it until moved).
// "crash": true ends the calling process at once with SIGKILL, as a power
// cut or a crash would end it in the middle of that call, before the call
// does anything.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"
#include "platform/winsim/state_file.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

struct Fault {
  // Method: a WMI method's scripted outcome (see cim.h): an immediate
  // return value, or a job that ends in a given state.
  // Crash: the calling process is killed (SIGKILL) before the call acts.
  enum class Kind { Error, ShortRead, Timeout, Empty, Method, Delay, Crash };

  std::string op;
  std::string object = "*";
  std::uint64_t call = 0;  // the n-th matching call fails; 0: every call
  Kind kind = Kind::Error;
  std::uint32_t code = 0;   // Kind::Error: Win32 error number or HRESULT
  std::uint64_t bytes = 0;  // Kind::ShortRead: bytes delivered at most
  std::uint64_t delaySeconds = 0;  // Kind::Delay
  std::uint64_t seen = 0;   // matching calls counted so far (call > 0 only)
  // Kind::Method: "return" N answers N at once; otherwise a job:
  // "job_state" (7 completed, 32768 completed with warnings, 8, 9, 10;
  // absent with "job_never_ends" for a job that stays running),
  // "job_seconds" (its run time on the caller's clock) and "description"
  // (its ErrorDescription).
  std::optional<std::uint32_t> returnValue;
  std::optional<std::uint16_t> jobState;
  std::uint64_t jobSeconds = 0;
  std::string description;

  // The failure for an Error fault, or for a Timeout one the given time-out
  // code (ERROR_TIMEOUT unless the facility has its own).
  errs::Err AsError(std::uint32_t timeoutCode = 1460) const;
};

errs::Result<Fault> FaultFromJSON(const nlohmann::json& j);
nlohmann::json FaultToJSON(const Fault& f);

class FaultTable {
 public:
  explicit FaultTable(std::string path) : file_(std::move(path)) {}

  // The fault to apply to this call of op on object, if any; a delay is
  // served here (the call waits, then has no fault), and so is a crash (the
  // process ends here; the count that fired it is in the file first).
  // Without a faults.json this costs one stat().
  std::optional<Fault> Check(std::string_view op, std::string_view object) const;

  errs::Status Add(const Fault& f) const;
  // Removes the entries of op (all entries when op is empty); returns how
  // many were removed.
  errs::Result<size_t> Clear(std::string_view op) const;
  errs::Result<std::vector<Fault>> List() const;

 private:
  struct Stamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Fault> find(std::string_view op, std::string_view object) const;

  StateFile file_;
  mutable std::mutex mu_;
  mutable std::optional<Stamp> stamp_;
  mutable std::vector<Fault> cached_;
};

}  // namespace kelvo::platform::winsim
