// The agent's recovery snapshots: the tag by which it knows its own, and
// the metadata text that puts the tag on a snapshot.
#pragma once

#include <string>
#include <string_view>

#include "agent/platform/windows/hyperv/service.h"

namespace kelvo::agent::platform::windows::hyperv {

// The element name of a tagged snapshot: this prefix, then Hyper-V's name.
inline constexpr std::string_view kelvoSnapshotPrefix = "kelvo-backup: ";
// The one note of a tagged snapshot.
inline constexpr std::string_view kelvoSnapshotNote = "kelvo-backup";

// "unclassifiable" when the notes could not be read; "kelvo_tagged" with the
// prefix (case kept) and a note equal to the tag; else "foreign".
SnapshotOwnership Ownership(const Snapshot& s);

// XML character data: & < > as named references, quotes, tab, line feed
// and carriage return as numeric ones; invalid UTF-8 and characters XML
// does not allow become U+FFFD. Never fails: the names come from the
// machines' operators, and unescaped text must never reach a method.
std::string xmlEscape(std::string_view s);

// The embedded Msvm_VirtualSystemSettingData that "ModifySystemSettings"
// takes: the instance ID, the element name and the one note, each escaped.
std::string snapshotMetadataXML(std::string_view instanceID, std::string_view elementName, std::string_view note);

}  // namespace kelvo::agent::platform::windows::hyperv
