/*
 * Moves an open query handle from one object to another, leaving zero in the source so that only
 * the new holder's Close reaches the device calls.
 */
#include "common/disk/ioctl/ioctl.h"

#include <utility>

namespace kelvo::common::disk::ioctl {

Ioctl::Ioctl(Ioctl&& o) noexcept
    : devices_(std::move(o.devices_)),
      diskPath_(std::move(o.diskPath_)), handle_(std::exchange(o.handle_, 0)), logger_(std::move(o.logger_)) {}

Ioctl& Ioctl::operator=(Ioctl&& o) noexcept {
  devices_ = std::move(o.devices_);
  diskPath_ = std::move(o.diskPath_);
  handle_ = std::exchange(o.handle_, 0);
  logger_ = std::move(o.logger_);
  return *this;
}

errs::FieldMap Ioctl::Fields() const { return {{"disk_path", errs::Value(diskPath_)}}; }

}  // namespace kelvo::common::disk::ioctl
