// Typed identifiers: every kind of entity that the system and its peers name
// has a text identifier of its own C++ type, so a disk identifier cannot be
// passed where a volume identifier is expected.
//
// The constructor from text does not validate (it is the conversion used for
// trusted text and in tests); untrusted text goes through the Parse functions
// or is checked with Valid().
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::id {

// Number of random characters of a made identifier.
inline constexpr size_t commonIDLength = 12;

// Length of a whole API token identifier: "tk_" and the random part.
inline constexpr size_t APITokenIDFullLength = std::string_view("tk_").size() + commonIDLength;

// The kinds with a type of their own.
enum class Kind : std::uint8_t {
  Device,
  Agent,
  Backup,
  Snapshot,
  Volume,
  Account,
  Partition,
  Disk,
  Extent,
  Client,
  FileRestorePush,
  QuiescenceScript,
  Generation,
};

// What all typed identifiers share: the text and its forms as a field and as
// a field value. A typed identifier passed alone to an error constructor or a
// log call adds one field named after its kind ("volume_id"); given as a value
// it is its text (a JSON string in JSON).
class BasicID : public errs::Fielder {
 public:
  std::string String() const override { return text_; }
  errs::FieldMap Fields() const override;
  void AppendJSON(std::string& out) const override;

  const std::string& Text() const noexcept { return text_; }
  bool Empty() const noexcept { return text_.empty(); }
  // Whether the text has the form of its kind (the check the parsers make).
  bool Valid() const;

 protected:
  BasicID(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  // Copied only as the typed identifier, never sliced to this base.
  BasicID(const BasicID&) = default;
  BasicID(BasicID&&) noexcept = default;
  BasicID& operator=(const BasicID&) = default;
  BasicID& operator=(BasicID&&) noexcept = default;

 private:
  std::string text_;
  Kind kind_;
};

namespace detail {
// The text without its first two characters; empty when it is shorter.
std::string StripTwo(const std::string& text);
}  // namespace detail

template <Kind K>
class TypedID final : public BasicID {
 public:
  TypedID() : BasicID(K, {}) {}
  explicit TypedID(std::string text) : BasicID(K, std::move(text)) {}

  // The identifier without its "d_" or "s_" prefix.
  std::string StripPrefix() const
    requires(K == Kind::Device || K == Kind::Snapshot)
  {
    return detail::StripTwo(Text());
  }

  friend bool operator==(const TypedID& a, const TypedID& b) noexcept { return a.Text() == b.Text(); }
  friend std::strong_ordering operator<=>(const TypedID& a, const TypedID& b) noexcept {
    return a.Text() <=> b.Text();
  }
};

using DeviceID = TypedID<Kind::Device>;
using AgentID = TypedID<Kind::Agent>;
using BackupID = TypedID<Kind::Backup>;
using SnapshotID = TypedID<Kind::Snapshot>;
using VolumeID = TypedID<Kind::Volume>;
using AccountID = TypedID<Kind::Account>;
using PartitionID = TypedID<Kind::Partition>;
using DiskID = TypedID<Kind::Disk>;
using ExtentID = TypedID<Kind::Extent>;
using ClientID = TypedID<Kind::Client>;
using FileRestorePushID = TypedID<Kind::FileRestorePush>;
using QuiescenceScriptID = TypedID<Kind::QuiescenceScript>;
using GenerationID = TypedID<Kind::Generation>;

// Sentinels of failed parses, compared with errs::Is. They live for the
// whole process, exit included.
extern const errs::Err& ErrInvalidDeviceID;
extern const errs::Err& ErrInvalidAgentID;
extern const errs::Err& ErrInvalidBackupID;
extern const errs::Err& ErrInvalidSnapshotID;
extern const errs::Err& ErrInvalidVolumeID;
extern const errs::Err& ErrInvalidAccountID;
extern const errs::Err& ErrInvalidPartitionID;
extern const errs::Err& ErrInvalidDiskID;
extern const errs::Err& ErrInvalidExtentID;
extern const errs::Err& ErrInvalidClientID;
extern const errs::Err& ErrInvalidFileRestorePushID;

// Parsers of untrusted text. The text is taken as it stands (not trimmed, not
// case-folded); a failure reads "<sentinel text>: <text>" and wraps the
// kind's sentinel.
errs::Result<DeviceID> ParseDeviceID(std::string_view text);
errs::Result<AgentID> ParseAgentID(std::string_view text);
errs::Result<BackupID> ParseBackupID(std::string_view text);
errs::Result<SnapshotID> ParseSnapshotID(std::string_view text);
errs::Result<VolumeID> ParseVolumeID(std::string_view text);
errs::Result<AccountID> ParseAccountID(std::string_view text);
errs::Result<PartitionID> ParsePartitionID(std::string_view text);
errs::Result<DiskID> ParseDiskID(std::string_view text);
errs::Result<ExtentID> ParseExtentID(std::string_view text);
errs::Result<ClientID> ParseClientID(std::string_view text);
errs::Result<FileRestorePushID> ParseFileRestorePushID(std::string_view text);

// New identifiers: the prefix and commonIDLength characters of [a-z0-9] from
// the cryptographic source.
VolumeID NewVolumeID();
PartitionID NewPartitionID();
DiskID NewDiskID();
ExtentID NewExtentID();

// Whether text is a valid identifier of one of the kinds that this system
// only carries, named in lower snake case ("api_token", "role",
// "network_short_name", "serial_number", ...). An unknown kind matches
// nothing. The network short name is a prefix match, every other a match of
// the whole text.
bool MatchKind(std::string_view kind, std::string_view text);

}  // namespace kelvo::common::id

template <kelvo::common::id::Kind K>
struct std::hash<kelvo::common::id::TypedID<K>> {
  size_t operator()(const kelvo::common::id::TypedID<K>& id) const noexcept {
    return std::hash<std::string>{}(id.Text());
  }
};
