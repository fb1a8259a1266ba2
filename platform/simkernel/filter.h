// Volume filters of the simulated kernel's block layer. Every write to a
// volume passes down the stack of filters attached to it, top first, before
// it reaches the disk images; writes to a physical disk bypass them, as on
// Windows. The stack is the volume class's "UpperFilters" registry value,
// read at power-on; each name is one filter object serving every volume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

// The registry key and value that list the volume filters, top first.
inline constexpr const char* kVolumeClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}";
inline constexpr const char* kUpperFilters = "UpperFilters";

class VolumeFilter {
 public:
  virtual ~VolumeFilter() = default;
  // Passes a write further down; answers a Win32 error number (0: done).
  using Next = std::function<std::uint32_t(std::int64_t offset, std::span<const std::uint8_t> data)>;

  // Attached to a volume at power-on (the boot-time start) or when the
  // volume arrives while the machine runs.
  virtual void Start(const VolumeRec& volume) = 0;
  // A write to the volume; a filter may fail it or pass it on with next.
  virtual std::uint32_t Write(const VolumeRec& volume, std::int64_t offset, std::span<const std::uint8_t> data,
                              const Next& next) = 0;
  // The orderly shutdown's notification; a crash sends none.
  virtual void Shutdown(const VolumeRec& volume) = 0;
};

// The filter of a name, or none for an unknown name.
std::shared_ptr<VolumeFilter> NewFilter(const std::string& name, const winsim::Machine& machine);

// "kelvorec": appends each event as a JSON line to <root>/disks/kelvorec.jsonl
// ({"event":"start"|"write"|"shutdown","volume":GUID[,"offset":N,"length":N]}),
// so that tests can see what a filter in the stack is shown.
inline constexpr const char* kRecordingFilter = "kelvorec";

}  // namespace kelvo::platform::simkernel
