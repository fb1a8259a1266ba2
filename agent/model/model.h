// Records of the agent service shared between its parts.
#pragma once

#include <string_view>

#include "common/event/event.h"
#include "common/id/id.h"

namespace kelvo::agent::model {

// Published when the paired backup device changes.
struct BoxDeviceIDChangedEvent final : common::event::Event {
  static constexpr std::string_view kTypeName = "*model.BoxDeviceIDChangedEvent";

  BoxDeviceIDChangedEvent() = default;
  explicit BoxDeviceIDChangedEvent(common::id::DeviceID deviceID) : DeviceID(std::move(deviceID)) {}

  std::string_view TypeName() const override { return kTypeName; }
  common::errs::FieldMap Fields() const override;

  common::id::DeviceID DeviceID;
};

}  // namespace kelvo::agent::model
