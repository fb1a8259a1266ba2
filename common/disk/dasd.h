// Lets an open volume handle read past the end of the file system (the
// backup reads whole snapshot devices).
#pragma once

#include <string_view>

#include "common/errs/errors.h"
#include "common/fs/fs.h"

namespace kelvo::common::disk {

// Sends FSCTL_ALLOW_EXTENDED_DASD_IO on the file's handle; the volume ID
// only labels the error. Windows only for now: the simulated machine brings
// its own implementation.
errs::Status AllowExtendedDASD(fs::File& file, std::string_view volumeID);

}  // namespace kelvo::common::disk
