// Lets an open volume handle read past the end of the file system (the
// backup reads whole snapshot devices).
#pragma once

#include <string_view>

#include "common/errs/errors.h"
#include "common/fs/fs.h"

namespace kelvo::common::disk {

// Sends FSCTL_ALLOW_EXTENDED_DASD_IO on the file's handle; the volume ID
// only labels the error. On the simulated machine the file is a device its
// kernel holds (fs::DeviceControlFile); any other file is refused.
errs::Status AllowExtendedDASD(fs::File& file, std::string_view volumeID);

}  // namespace kelvo::common::disk
