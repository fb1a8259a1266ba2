#include "agent/model/model.h"

namespace kelvo::agent::model {

common::errs::FieldMap BoxDeviceIDChangedEvent::Fields() const { return {{"device_id", DeviceID.Text()}}; }

}  // namespace kelvo::agent::model
