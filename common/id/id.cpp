/*
 * Checks, makes and describes typed identifiers from one table that gives each kind its prefix and
 * field name. The parsers and Valid() share validText, so they accept the same texts, and the New
 * functions ask for the same prefix, length and characters. A failed parse returns the kind's
 * sentinel annotated with the rejected text.
 */
#include "common/id/id.h"

#include <algorithm>
#include <array>

#include "common/util/random.h"

namespace kelvo::common::id {

namespace {

// Must stay within what lowerAlnum accepts, or newly made identifiers would fail their own
// Valid().
constexpr std::string_view kCharset = "abcdefghijklmnopqrstuvwxyz0123456789";

// What tells one kind from another: the text in front of the random part, and the name under which
// Fields() reports the identifier.
struct KindInfo {
  std::string_view prefix;
  std::string_view fieldKey;
};

// Indexed by Kind.
constexpr std::array<KindInfo, 13> kKinds = {{
    {"d_", "device_id"},
    {"a_", "agent_id"},
    {"b_", "backup_id"},
    {"s_", "snapshot_id"},
    {"v_", "volume_id"},
    {"act_", "account_id"},
    {"part_", "partition_id"},
    {"disk_", "disk_id"},
    {"ext_", "extent_id"},
    {"c_", "client_id"},
    {"frp_", "file_restore_push_id"},
    {"qs_", "quiescence_script_id"},
    {"gen_", "generation_id"},
}};

// There is no range check, so the rows of kKinds must keep the order of the Kind enum. Kind::Disk
// has the value 7 and picks the eighth row, "disk_" with "disk_id"; a new kind needs its row at
// the matching position.
const KindInfo& info(Kind k) { return kKinds[static_cast<size_t>(k)]; }

// Plain range comparisons do not depend on the locale, as std::isalnum would.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every message of a peer carries identifiers, so this is a direct character
// check rather than a regular expression: the prefix and exactly
// commonIDLength characters of [a-z0-9], nothing before or after.
bool validText(Kind k, std::string_view text) {
  // These two words are whole generation identifiers, without prefix or random part.
  if (k == Kind::Generation && (text == "origin" || text == "verification")) return true;
  std::string_view prefix = info(k).prefix;
  // A disk identifier, for example, must have 5 + 12 = 17 characters, which leaves exactly the 12
  // after the prefix for the scan below.
  if (text.size() != prefix.size() + commonIDLength || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(), lowerAlnum);
}

// The compiler does not check that the sentinel belongs to K, so each parser below has to pass the
// matching pair.
template <Kind K>
errs::Result<TypedID<K>> parseID(std::string_view text, const errs::Err& sentinel) {
  if (!validText(K, text)) return std::unexpected(errs::Annotate(sentinel, text));
  return TypedID<K>(std::string(text));
}

template <Kind K>
TypedID<K> newID() {
  // Prefix and length come from the same sources that validText reads, so a change to either
  // reaches making and checking together.
  return TypedID<K>(util::RandomStringPrefixWithCharset(info(K).prefix, commonIDLength, kCharset));
}

}  // namespace

errs::FieldMap BasicID::Fields() const { return {{std::string(info(kind_).fieldKey), text_}}; }

void BasicID::AppendJSON(std::string& out) const { errs::AppendJSONString(out, text_); }

bool BasicID::Valid() const { return validText(kind_, text_); }

// The size test is needed because substr(2) throws std::out_of_range for a text of fewer than two
// characters.
std::string detail::StripTwo(const std::string& text) { return text.size() < 2 ? std::string() : text.substr(2); }

// Made once and never destroyed: a thread that parses an identifier while
// the process exits still finds them.
const errs::Err& ErrInvalidDeviceID = *new errs::Err(errs::Plain("invalid device ID"));
const errs::Err& ErrInvalidAgentID = *new errs::Err(errs::Plain("invalid agent ID"));
const errs::Err& ErrInvalidBackupID = *new errs::Err(errs::Plain("invalid backup ID"));
const errs::Err& ErrInvalidSnapshotID = *new errs::Err(errs::Plain("invalid snapshot ID"));
const errs::Err& ErrInvalidVolumeID = *new errs::Err(errs::Plain("invalid volume ID"));
const errs::Err& ErrInvalidAccountID = *new errs::Err(errs::Plain("invalid account ID"));
const errs::Err& ErrInvalidPartitionID = *new errs::Err(errs::Plain("invalid partition ID"));
const errs::Err& ErrInvalidDiskID = *new errs::Err(errs::Plain("invalid disk ID"));
const errs::Err& ErrInvalidExtentID = *new errs::Err(errs::Plain("invalid extent ID"));
const errs::Err& ErrInvalidClientID = *new errs::Err(errs::Plain("invalid client ID"));
const errs::Err& ErrInvalidFileRestorePushID = *new errs::Err(errs::Plain("invalid file restore push ID"));

errs::Result<DeviceID> ParseDeviceID(std::string_view text) { return parseID<Kind::Device>(text, ErrInvalidDeviceID); }
errs::Result<AgentID> ParseAgentID(std::string_view text) { return parseID<Kind::Agent>(text, ErrInvalidAgentID); }
errs::Result<BackupID> ParseBackupID(std::string_view text) { return parseID<Kind::Backup>(text, ErrInvalidBackupID); }
errs::Result<SnapshotID> ParseSnapshotID(std::string_view text) {
  return parseID<Kind::Snapshot>(text, ErrInvalidSnapshotID);
}
errs::Result<VolumeID> ParseVolumeID(std::string_view text) { return parseID<Kind::Volume>(text, ErrInvalidVolumeID); }
errs::Result<AccountID> ParseAccountID(std::string_view text) {
  return parseID<Kind::Account>(text, ErrInvalidAccountID);
}
errs::Result<PartitionID> ParsePartitionID(std::string_view text) {
  return parseID<Kind::Partition>(text, ErrInvalidPartitionID);
}
errs::Result<DiskID> ParseDiskID(std::string_view text) { return parseID<Kind::Disk>(text, ErrInvalidDiskID); }
errs::Result<ExtentID> ParseExtentID(std::string_view text) { return parseID<Kind::Extent>(text, ErrInvalidExtentID); }
errs::Result<ClientID> ParseClientID(std::string_view text) { return parseID<Kind::Client>(text, ErrInvalidClientID); }
errs::Result<FileRestorePushID> ParseFileRestorePushID(std::string_view text) {
  return parseID<Kind::FileRestorePush>(text, ErrInvalidFileRestorePushID);
}

VolumeID NewVolumeID() { return newID<Kind::Volume>(); }
PartitionID NewPartitionID() { return newID<Kind::Partition>(); }
DiskID NewDiskID() { return newID<Kind::Disk>(); }
ExtentID NewExtentID() { return newID<Kind::Extent>(); }

}  // namespace kelvo::common::id
