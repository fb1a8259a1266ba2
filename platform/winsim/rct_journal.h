// Resilient change tracking of a virtual disk file, as the simulated machine
// keeps it: a journal beside the file ("<file>.rct") with the file's
// change-tracking IDs in the order they were current (the last one is) and,
// under each, the byte ranges written while it was current. The only writer
// of a virtual disk file (WriteVirtualDisk) appends to it; a snapshot
// freezes a copy of it with the file and starts a new ID on the live file,
// so that "changed since ID X" is every range under the IDs after X.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

struct ChangeJournal {
  struct Entry {
    std::string id;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
  };
  std::vector<Entry> entries;

  const std::string& Current() const { return entries.back().id; }
  // The ranges written after the ID was current, widened to whole units of
  // align bytes (change tracking reports whole sectors at least), in
  // ascending order and merged; none when the journal does not know the ID.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> Since(std::string_view id,
                                                                            std::uint64_t align = 1) const;
};

std::string JournalPath(const std::string& diskFile);
// The journal of a disk file; none when its change tracking is off (no journal).
errs::Result<std::optional<ChangeJournal>> LoadJournal(const std::string& diskFile);
// Turns change tracking on (a journal with a first ID) unless it is on.
errs::Status EnableJournal(const std::string& diskFile);
// Starts a new ID on the file (turning tracking on first when it is off)
// and returns the ID that was current.
errs::Result<std::string> RollJournal(const std::string& diskFile);
// Records a write under the current ID.
errs::Status JournalWrite(const std::string& diskFile, std::uint64_t offset, std::uint64_t length);

// Writes bytes into a VHDX file of the machine (through qemu-io) and records
// them in its journal: the one way tests change a virtual machine's disk.
errs::Status WriteVirtualDisk(const std::string& diskFile, std::uint64_t offset, std::span<const std::uint8_t> data);

}  // namespace kelvo::platform::winsim
