// Records of the agent service shared between its parts.
#pragma once

#include <string>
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

// One Windows service as the services inventory reads it.
struct ServiceInfo {
  std::string Name;
  std::string State;
  std::string Startup;
  // Empty when the service has none or its text resource is missing.
  std::string Description;
  std::string DisplayName;
  // Kept in the record, never sent to a peer.
  std::string Error;
};

}  // namespace kelvo::agent::model
