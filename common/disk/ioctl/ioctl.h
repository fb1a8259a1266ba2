// A device handle opened for queries, and its two queries: the storage
// device descriptor and whether a volume is a clustered shared volume.
// The calls go through the device calls (common/disk/device): Win32 on
// Windows, the simulated machine's kernel on Linux.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/disk/ioctl/records.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"

namespace kelvo::common::disk::device {
class Devices;
}

namespace kelvo::common::disk::ioctl {

// Belongs to the one call that opened it; Close on every path.
class Ioctl final : public errs::Fielder {
 public:
  Ioctl() = default;
  Ioctl(Ioctl&& o) noexcept;
  Ioctl& operator=(Ioctl&& o) noexcept;
  Ioctl(const Ioctl&) = delete;
  Ioctl& operator=(const Ioctl&) = delete;
  ~Ioctl() override = default;

  // Closes the handle when there is one; a failure is also logged.
  errs::Status Close();
  // {"disk_path": path}.
  errs::FieldMap Fields() const override;
  errs::Result<ioctl::DiskProperties> DiskProperties();
  // False without error when the driver does not know the control.
  errs::Result<bool> IsClusteredSharedVolume();

  const std::string& DiskPath() const { return diskPath_; }

 private:
  friend errs::Result<Ioctl> Open(std::shared_ptr<device::Devices> devices, const std::string& diskPath);
  std::shared_ptr<device::Devices> devices_;
  std::string diskPath_;
  std::uintptr_t handle_ = 0;
  slog::Logger logger_;
};

// Opens a disk or volume device for generic read, shared for reading and
// writing, unbuffered with random access.
errs::Result<Ioctl> Open(const std::string& diskPath);
// The same on the given devices (discovery over an explicit machine).
errs::Result<Ioctl> Open(std::shared_ptr<device::Devices> devices, const std::string& diskPath);

}  // namespace kelvo::common::disk::ioctl
