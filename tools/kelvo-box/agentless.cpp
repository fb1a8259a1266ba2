#include "tools/kelvo-box/agentless.h"

#include <fcntl.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include <cstring>
#include <filesystem>

#include "agentpb/device/v1/agent_device.pb.h"

namespace kelvo::tools::box {

namespace errs = common::errs;
namespace transfer = common::transfer;

bool ValidVMDiskID(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

VMDiskReceiver::VMDiskReceiver(std::string folder, std::map<std::string, int64_t> sizes)
    : folder_(std::move(folder)), sizes_(std::move(sizes)) {}

VMDiskReceiver::~VMDiskReceiver() {
  for (auto& [_, f] : fds_) ::close(f);
}

errs::Status VMDiskReceiver::Prepare(const common::sync::Context&, const common::id::AgentID&,
                                     const common::id::SnapshotID&) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(errs::New("cannot make the VM disk folder", "error", ec.message()));
  return {};
}

errs::Result<int> VMDiskReceiver::fd(const std::string& diskID, const transfer::DataType& dataType) {
  if (dataType != transfer::DataTypeRaw) {
    return std::unexpected(errs::New("unexpected data type", "data_type", dataType));
  }
  auto size = sizes_.find(diskID);
  if (!ValidVMDiskID(diskID) || size == sizes_.end()) {
    return std::unexpected(errs::New("disk not in this transfer", "disk_id", diskID));
  }
  std::lock_guard lock(mu_);
  if (auto it = fds_.find(diskID); it != fds_.end()) return it->second;
  const std::string path = folder_ + "/" + diskID + ".img";
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (f < 0) return std::unexpected(errs::New("cannot open VM disk image", "path", path, "errno", errno));
  if (::ftruncate(f, size->second) != 0) {
    ::close(f);
    return std::unexpected(errs::New("cannot size VM disk image", "path", path, "errno", errno));
  }
  fds_[diskID] = f;
  return f;
}

errs::Result<std::int64_t> VMDiskReceiver::TargetSize(const common::sync::Context&, const std::string& diskID,
                                                      const std::string&, const transfer::DataType& dataType) {
  auto f = fd(diskID, dataType);
  if (!f) return std::unexpected(f.error());
  return sizes_.at(diskID);
}

errs::Status VMDiskReceiver::ReadRange(const common::sync::Context&, const std::string& diskID, const std::string&,
                                       const transfer::DataType& dataType, std::int64_t offset,
                                       std::span<std::byte> buffer) {
  auto f = fd(diskID, dataType);
  if (!f) return std::unexpected(f.error());
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(*f, buffer.data() + done, buffer.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errs::New("cannot read VM disk image", "errno", errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(buffer.data() + done, 0, buffer.size() - done);
  return {};
}

errs::Result<std::int64_t> VMDiskReceiver::Write(const common::sync::Context&, const transfer::TransferData& data) {
  auto f = fd(data.DiskID, data.DataType);
  if (!f) return std::unexpected(f.error());
  // The transfer's receiver has checked the ranges against TargetSize.
  std::int64_t written = 0;
  for (const auto& r : data.Ranges) {
    if (r.IsHole()) {
      if (::fallocate(*f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.Offset, r.Length) != 0) {
        return std::unexpected(errs::New("cannot punch hole", "errno", errno));
      }
      continue;
    }
    size_t done = 0;
    while (done < r.Bytes.size()) {
      ssize_t n = ::pwrite(*f, r.Bytes.data() + done, r.Bytes.size() - done, r.Offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errs::New("cannot write VM disk image", "errno", errno));
      done += static_cast<size_t>(n);
    }
    written += static_cast<std::int64_t>(r.Bytes.size());
  }
  return written;
}

errs::Status VMDiskReceiver::TransferDetails(const common::sync::Context&, const google::protobuf::Any* params) {
  if (!params) return {};
  agentpb::device::v1::AgentlessTransferResponse resp;
  std::string text;
  if (params->UnpackTo(&resp)) {
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(resp, &text, o);
  }
  std::lock_guard lock(mu_);
  details_ = text;
  return {};
}

std::string VMDiskReceiver::Details() const {
  std::lock_guard lock(mu_);
  return details_;
}

}  // namespace kelvo::tools::box
