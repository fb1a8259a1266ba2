// The `config` table: one text value per key.
#include "agent/model/model.h"
#include "agent/db/db.h"


namespace kelvo::agent::db {

namespace {


std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

errs::Result<std::string> DB::get(std::string_view key) {
  auto rows = db_.Query("SELECT value FROM config where key = ?", {key});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    // A failed fetch is a failure of the read, never a missing value.
    if (auto st = rows->Err(); !st) return std::unexpected(st.error());
    maybeWarn(rows->Close());
    return std::unexpected(sqldb::ErrNoRows());
  }
  std::string value;
  auto st = rows->Scan(&value);
  maybeWarn(rows->Close());
  if (!st) return std::unexpected(st.error());
  return value;
}

errs::Status DB::set(std::string_view key, const std::string& value) {
  if (auto r = db_.Exec("INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)", {key, value}); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

errs::Result<std::string> DB::getOrEmpty(std::string_view key) {
  auto v = get(key);
  if (!v && errs::Is(v.error(), sqldb::ErrNoRows())) return std::string();
  return v;
}

errs::Result<id::AgentID> DB::AgentID() {
  auto v = getOrEmpty("agent_id");
  if (!v) return std::unexpected(v.error());
  if (v->empty()) return id::AgentID();
  return id::ParseAgentID(*v);
}

errs::Status DB::SetAgentID(const id::AgentID& agentID) { return set("agent_id", agentID.Text()); }

errs::Result<PairedDevice> DB::Device() {
  auto deviceID = get("device_id");
  if (!deviceID) return std::unexpected(deviceID.error());
  auto addresses = get("device_addresses");
  if (!addresses) return std::unexpected(addresses.error());
  auto parsed = id::ParseDeviceID(*deviceID);
  if (!parsed) return std::unexpected(parsed.error());
  return PairedDevice{std::move(*parsed), split(*addresses, ',')};
}

errs::Status DB::SetDevice(const id::DeviceID& deviceID, const std::vector<std::string>& addresses) {
  auto current = get("device_id");
  if (!current && !errs::Is(current.error(), sqldb::ErrNoRows())) return std::unexpected(current.error());
  std::string old = current ? *current : std::string();
  if (auto st = set("device_id", deviceID.Text()); !st) return st;
  if (auto st = set("device_addresses", join(addresses, ",")); !st) return st;
  if (old != deviceID.Text() && events_) {
    events_->Notify(std::make_shared<model::BoxDeviceIDChangedEvent>(deviceID));
  }
  return {};
}

errs::Result<id::GenerationID> DB::GenerationID() {
  auto v = get("generation_id");
  if (!v) return std::unexpected(errs::WrapMessage("failed to get generation id from database", v.error()));
  return id::GenerationID(std::move(*v));
}

errs::Status DB::SetGenerationID(const id::GenerationID& generationID) {
  return set("generation_id", generationID.Text());
}

namespace {

errs::Result<bool> flag(errs::Result<std::string> v, std::string_view failure) {
  if (!v) {
    if (errs::Is(v.error(), sqldb::ErrNoRows())) return false;
    return std::unexpected(errs::WrapMessage(failure, v.error()));
  }
  return *v == "true";
}

const char* flagText(bool v) { return v ? "true" : "false"; }

}  // namespace

errs::Result<bool> DB::SkipEmptyDisks() {
  return flag(get("skip_empty_disks"), "failed to get skip empty disks setting from database");
}
errs::Status DB::SetSkipEmptyDisks(bool skip) { return set("skip_empty_disks", flagText(skip)); }

errs::Result<bool> DB::SkipNonVolumePartitions() {
  return flag(get("skip_non_volume_partitions"), "failed to get skip non-volume partitions setting from database");
}
errs::Status DB::SetSkipNonVolumePartitions(bool skip) { return set("skip_non_volume_partitions", flagText(skip)); }

errs::Result<std::string> DB::ShortCode() { return getOrEmpty("short_code"); }
errs::Status DB::SetShortCode(const std::string& code) { return set("short_code", code); }
errs::Result<std::string> DB::UpdateChannel() { return getOrEmpty("update_channel"); }
errs::Status DB::SetUpdateChannel(const std::string& channel) { return set("update_channel", channel); }
errs::Result<std::string> DB::OSFeatureVersion() { return getOrEmpty("windows_os_feature_version"); }
errs::Status DB::SetOSFeatureVersion(const std::string& version) {
  return set("windows_os_feature_version", version);
}
errs::Result<std::string> DB::LastLogEventTimeGenerated() { return getOrEmpty("last_log_event_time_generated"); }
errs::Status DB::SetLastLogEventTimeGenerated(const std::string& wmiTime) {
  return set("last_log_event_time_generated", wmiTime);
}

}  // namespace kelvo::agent::db
