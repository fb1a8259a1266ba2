// The query handle's calls, made through the device calls on both
// platforms, so that one implementation is tested against the simulated
// kernel and runs unchanged on Windows.
#include <utility>
#include <vector>

#include "common/disk/device/device.h"
#include "common/disk/ioctl/ioctl.h"
#include "common/fs/utf16.h"

namespace kelvo::common::disk::ioctl {

namespace {

// Gives 0 when the error holds no system error, which matches none of the codes the caller tests
// for.
std::uint32_t win32Code(const errs::Err& e) {
  auto s = errs::As<errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0;
}

}  // namespace

errs::Result<Ioctl> Open(const std::string& diskPath) { return Open(device::Default(), diskPath); }

errs::Result<Ioctl> Open(std::shared_ptr<device::Devices> devices, const std::string& diskPath) {
  // Checked before the device call, so a malformed path fails with its own text and leaves no
  // handle to close.
  if (!fs::ValidUTF8(diskPath)) {
    return std::unexpected(errs::WrapMessage("unable to parse disk path name", errs::Plain("invalid UTF-8 path"),
                                             "disk_path", diskPath));
  }
  auto h = devices->CreateFileW(diskPath, GenericRead, ShareReadWrite, OpenExisting, NoBufferingRandomAccess);
  if (!h) {
    return std::unexpected(
        errs::WrapMessage("error opening file handle (are you running with admin?)", h.error(), "disk_path", diskPath));
  }
  Ioctl d;
  d.devices_ = std::move(devices);
  d.diskPath_ = diskPath;
  d.handle_ = *h;
  d.logger_ = slog::Default().With("tag", "ioctl", "disk_path", diskPath);
  return d;
}

errs::Status Ioctl::Close() {
  if (handle_ == 0) return {};
  // The field is zeroed before the outcome is known, so a failed close is reported once and a
  // second Close returns success without calling the device again.
  auto s = devices_->CloseHandle(std::exchange(handle_, 0));
  if (!s) {
    auto err = errs::WrapMessage("error closing file handle", s.error(), "disk_path", diskPath_);
    logger_.Warn("Error closing file handle", err);
    return std::unexpected(err);
  }
  return {};
}

errs::Result<DiskProperties> Ioctl::DiskProperties() {
  auto query = EncodeStoragePropertyQuery();
  // Zero-filled and decoded whole: the result of the call serves only as the success test, so
  // bytes the driver leaves unwritten read as zero.
  std::vector<std::uint8_t> out(storageDescriptorBufferSize, 0);
  auto n = devices_->DeviceIoControl(handle_, IOCTL_STORAGE_QUERY_PROPERTY, query, out);
  if (!n) {
    return std::unexpected(errs::WrapMessage("error querying storage properties", n.error(), "tag", "ioctl",
                                             "disk_path", diskPath_));
  }
  return DecodeStorageDeviceDescriptor(out);
}

errs::Result<bool> Ioctl::IsClusteredSharedVolume() {
  // No data passes in either direction; success of the control is itself the answer yes.
  auto n = devices_->DeviceIoControl(handle_, IoctlVolumeIsClustered, {}, {});
  if (n) return true;
  // Codes 1 and 31 alone become false. Code 5, or the 0 of an error without a system code, goes
  // back as an error, so a caller can tell "not clustered" from "could not ask".
  std::uint32_t code = win32Code(n.error());
  // Invalid function, device not functioning: not clustered.
  if (code == 1 || code == 31) return false;
  return std::unexpected(errs::WrapMessage("deviceIoControl IOCTL_VOLUME_IS_CLUSTERED failed", n.error(),
                                           "volume_device_path", diskPath_));
}

}  // namespace kelvo::common::disk::ioctl
