// The shadow-copy service's user-mode side of a simulated machine: its
// writers and the outcomes of its asynchronous operations, kept in
// <root>/vss/writers.json and set with kelvo-sim's vss verbs. The shadow
// copies themselves belong to the simulated kernel (<root>/vss/shadows.json).
//
//   {"writers": [{"id": "{class GUID}", "instance": "{GUID}", "name": "...",
//                 "state": 1, "failure": "0x800423F2"}],
//    "operations": {"DoSnapshotSet": {"result": "0x80042318", "delay_ms": 5000}}}
//
// A writer's state is a VSS writer state number, its failure the HRESULT it
// last failed with (0: none). An operation entry makes every asynchronous
// operation of that name (GatherWriterMetadata, GatherWriterStatus,
// PrepareForBackup, DoSnapshotSet, BackupComplete) finish after delay_ms
// with result: an HRESULT, "pending" (it never finishes) or "cancelled".
// Without an entry an operation finishes at once with success. A machine
// without the file has the default writers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

struct VSSWriterState {
  std::string id;        // writer class, braced GUID
  std::string instance;  // braced GUID
  std::string name;
  std::uint32_t state = 1;    // VSS_WS_STABLE
  std::uint32_t failure = 0;  // HRESULT
};

struct VSSOperationOutcome {
  enum class Kind { Result, Pending, Cancelled };
  Kind kind = Kind::Result;
  std::uint32_t result = 0;  // Kind::Result: the operation's HRESULT
  std::uint32_t delayMs = 0;
};

struct VSSState {
  std::vector<VSSWriterState> writers;
  std::vector<std::pair<std::string, VSSOperationOutcome>> operations;

  // The outcome set for an operation, if any (names compare without case).
  std::optional<VSSOperationOutcome> Outcome(std::string_view operation) const;
};

// The writers a machine has until kelvo-sim changes them.
std::vector<VSSWriterState> DefaultVSSWriters();

nlohmann::json VSSStateToJSON(const VSSState& s);
errs::Result<VSSState> VSSStateFromJSON(const nlohmann::json& j);
// An outcome from its command-line or file text: an HRESULT (decimal or
// 0x hexadecimal), "pending" or "cancelled".
errs::Result<VSSOperationOutcome> ParseVSSOutcome(std::string_view text, std::uint32_t delayMs);

std::string VSSStatePath(const Machine& m);
errs::Result<VSSState> LoadVSSState(const Machine& m);
errs::Status UpdateVSSState(const Machine& m, const std::function<errs::Status(VSSState&)>& fn);

}  // namespace kelvo::platform::winsim
