// The event log of the simulated machine: one JSON-lines file per channel,
// <root>/eventlog/<Channel>.jsonl, one event a line:
//   {"provider":"KelvoAgent","id":56280,"level":4,"time":"2024-05-06T07:08:09.1234567Z","strings":["..."]}
// Appends take the advisory lock of the file ("<file>.lock") and write one
// line; readers skip a line they cannot parse.
//
// Queries evaluate the XPath forms the agent and its tests use:
//   *    *[System[EventID=N]]    *[System[Provider[@Name='P']]]
//   *[System[Provider[@Name='P'] and EventID=N]]   (either order, Level=N too)
// and refuse any other with ERROR_EVT_INVALID_QUERY. Rendering builds the
// event's XML as Windows does (System part, then EventData).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorEvtInvalidQuery = 15001;
inline constexpr std::uint32_t kErrorEvtChannelNotFound = 15007;

struct StoredEvent {
  std::string provider;
  std::uint32_t id = 0;
  std::uint32_t level = 4;  // 1 critical, 2 error, 3 warning, 4 information
  std::optional<std::string> time;  // RFC 3339; absent: rendered without SystemTime
  std::vector<std::string> strings;
  std::uint64_t record = 0;  // the line number in the channel, from 1
};

// A channel name that can be a file name (letters, digits, blanks, "-",
// "_", "." and "/" as in "Microsoft-Windows-X/Operational", stored as "%4").
errs::Result<std::string> ChannelFile(const Machine& m, std::string_view channel);

errs::Status AppendEvent(const Machine& m, std::string_view channel, const StoredEvent& e);
// The channel's events, oldest first; a channel without a file has none.
errs::Result<std::vector<StoredEvent>> ReadEvents(const Machine& m, std::string_view channel);

// EvtQuery: the matching events of the channel in the order asked for
// (reverse: newest first). Fault "EvtQuery" (object: the channel).
errs::Result<std::vector<StoredEvent>> QueryEvents(const Machine& m, std::string_view channel, std::string_view query,
                                                   bool reverse);

// The event rendered as XML.
std::string RenderEventXML(const Machine& m, std::string_view channel, const StoredEvent& e);

// The current time as the event log writes it: 2024-05-06T07:08:09.1234567Z.
std::string EventTimeNow();

}  // namespace kelvo::platform::winsim
