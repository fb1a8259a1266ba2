// The identifiers and the configuration-file record of agentless backups of
// virtual machines, shared by the agent and the backup device's side. Each
// identifier is a text that logs under one key of its own.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::agentless {

namespace detail {
// A text that is its own field value and logs under one key.
template <typename Tag>
class Text final : public errs::Fielder {
 public:
  Text() = default;
  explicit Text(std::string text) : text_(std::move(text)) {}
  const std::string& Str() const noexcept { return text_; }
  bool Empty() const noexcept { return text_.empty(); }
  std::string String() const override { return text_; }
  errs::FieldMap Fields() const override { return {{std::string(Tag::kKey), errs::Value(text_)}}; }
  void AppendJSON(std::string& out) const override { errs::Value(text_).AppendJSON(out); }
  friend bool operator==(const Text& a, const Text& b) noexcept { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.text_ <=> b.text_; }

 private:
  std::string text_;
};
struct VMIDTag {
  static constexpr std::string_view kKey = "vm_id";
};
struct VMSnapshotIDTag {
  static constexpr std::string_view kKey = "vm_snapshot_id";
};
struct VMDiskIDTag {
  static constexpr std::string_view kKey = "vm_disk_id";
};
struct VMDiskCBTIDTag {
  static constexpr std::string_view kKey = "vm_disk_cbt_id";
};
struct PowerStateTag {
  static constexpr std::string_view kKey = "power_state";
};
}  // namespace detail

// A virtual machine (Hyper-V: its GUID, upper-case, without braces).
using VMID = detail::Text<detail::VMIDTag>;
// A recovery snapshot (Hyper-V: the instance ID of its settings object).
using VMSnapshotID = detail::Text<detail::VMSnapshotIDTag>;
// A virtual disk, stable across snapshots (the identifier of its chain's base disk).
using VMDiskID = detail::Text<detail::VMDiskIDTag>;
// A disk's resilient change tracking ID at a reference point.
using VMDiskCBTID = detail::Text<detail::VMDiskCBTIDTag>;
// "running", "paused" or "stopped".
using PowerState = detail::Text<detail::PowerStateTag>;

inline const PowerState kPowerStateRunning{"running"};
inline const PowerState kPowerStatePaused{"paused"};
inline const PowerState kPowerStateStopped{"stopped"};

// One configuration file of a virtual machine as frozen in a snapshot.
struct ConfigFile final : errs::Fielder {
  std::string Name;
  std::vector<std::uint8_t> Data;

  // "vm_config_file" (the name) and "size_bytes".
  errs::FieldMap Fields() const override;
  // The name quoted with escapes and the size: "\"vm_config.vmcx\" (12 bytes)".
  std::string String() const override;
};

// "hyperv" for a file whose last path element (slashes or backslashes
// separate them) ends in ".vmcx" or ".vmgs" in any case; "" otherwise.
std::string ConfigHypervisor(std::string_view name);
// "vm_config" and the lowered extension, so that every snapshot's files
// travel under two fixed names; an extension ConfigHypervisor does not know
// fails with "unrecognized config file extension" (field "name").
errs::Result<std::string> NormalizeConfigName(std::string_view name);
// The text in double quotes with backslash escapes and \x.. for other
// control bytes: how names appear inside messages.
std::string Quoted(std::string_view s);

}  // namespace kelvo::common::agentless

template <typename Tag>
struct std::hash<kelvo::common::agentless::detail::Text<Tag>> {
  size_t operator()(const kelvo::common::agentless::detail::Text<Tag>& t) const noexcept {
    return std::hash<std::string>()(t.Str());
  }
};
