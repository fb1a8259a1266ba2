// The JSON form of the disk inventory on the command line: each record's
// fields under their own names, the fields of the embedded volume, disk and
// partition descriptions at the same level as the IDs beside them (the
// wrapper's own partition list replacing the description's), empty lists
// as null.
#include <nlohmann/json.hpp>

#include "agent/cmd/cmd.h"

namespace kelvo::agent::cmd {

namespace {

using ojson = nlohmann::ordered_json;

ojson embedded(const std::string& text) { return text.empty() ? ojson::object() : ojson::parse(text); }

ojson policyJSON(const common::backup::Policy& p) {
  ojson j;
  j["Status"] = p.Status.String();
  j["Reason"] = p.Reason;
  return j;
}

template <typename T, typename F>
ojson listOrNull(const std::vector<T>& items, F&& each) {
  if (items.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(each(i));
  return a;
}

ojson partitionJSON(const common::backup::PartitionInfoWithID& p) {
  ojson j = p.PartitionInfo ? embedded(p.PartitionInfo->JSON()) : ojson::object();
  j["PartitionID"] = p.PartitionID.Text();
  j["VolumeIDs"] = listOrNull(p.VolumeIDs, [](const auto& v) { return v.Text(); });
  if (p.VolumeNames.empty()) {
    j["VolumeNames"] = nullptr;
  } else {
    ojson names = ojson::object();
    for (const auto& [id, name] : p.VolumeNames) names[id.Text()] = name;
    j["VolumeNames"] = names;
  }
  j["VolumeID"] = p.VolumeID.Text();
  j["VolumeName"] = p.VolumeName;
  j["Policy"] = policyJSON(p.Policy);
  return j;
}

}  // namespace

nlohmann::ordered_json VolumesAndDisksJSON(const common::backup::VolumesAndDisks& vd) {
  ojson out;
  out["Volumes"] = listOrNull(vd.Volumes, [](const common::backup::VolumeInfoWithID& v) {
    ojson j = v.VolumeInfo ? embedded(v.VolumeInfo->JSON()) : ojson::object();
    j["VolumeID"] = v.VolumeID.Text();
    j["Extents"] = listOrNull(v.Extents, [](const common::backup::VolumeExtent& e) {
      ojson x;
      x["ExtentID"] = e.ExtentID.Text();
      x["PartitionID"] = e.PartitionID.Text();
      x["DiskID"] = e.DiskID.Text();
      x["BackingKind"] = e.BackingKind;
      x["VolumeOffsetBytes"] = e.VolumeOffsetBytes;
      x["BackingOffsetBytes"] = e.BackingOffsetBytes;
      x["LengthBytes"] = e.LengthBytes;
      x["ExtentIndex"] = e.ExtentIndex;
      return x;
    });
    j["PartitionID"] = v.PartitionID.Text();
    j["DiskID"] = v.DiskID.Text();
    j["Policy"] = policyJSON(v.Policy);
    return j;
  });
  out["Disks"] = listOrNull(vd.Disks, [](const common::backup::DiskInfoWithID& d) {
    ojson j = d.DiskInfo ? embedded(d.DiskInfo->JSON()) : ojson::object();
    j.erase("Partitions");
    j["DiskID"] = d.DiskID.Text();
    j["Partitions"] = listOrNull(d.Partitions, partitionJSON);
    j["Policy"] = policyJSON(d.Policy);
    return j;
  });
  return out;
}

}  // namespace kelvo::agent::cmd
