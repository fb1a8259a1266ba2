// Texts with which a shadow-copy writer's state is reported (at check-in and
// in logs): the state number as text and the writer's last failure code.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::common::backup {

// "[1] Stable" ... "[15] Failed at BackupShutdown" for the writer states 1 to
// 15; state 0 (unknown) reads "[16] Unknown", and any state beyond the table
// "[<state>] Unknown".
std::string WriterStateDesc(std::uint32_t state);

// "No error" for 0; otherwise "0x" and the code's 32 bits as eight lower-case
// hexadecimal digits, without a sign ("0x800423f2").
std::string WriterLastError(std::int32_t failure);

}  // namespace kelvo::common::backup
