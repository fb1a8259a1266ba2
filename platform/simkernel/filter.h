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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

// The registry key and value that list the volume filters, top first.
inline constexpr const char* kVolumeClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}";
inline constexpr const char* kUpperFilters = "UpperFilters";

// A device control on its way down a volume's stack. Controls sent by a
// process carry its id and the access granted to the handle they came
// through; controls of the kernel's own senders carry fromKernel.
struct VolumeControl {
  std::uint32_t code = 0;
  std::span<const std::uint8_t> in;
  std::uint32_t outLength = 0;
  std::uint32_t pid = 0;
  std::uint32_t access = 0;
  bool fromKernel = false;
};

// A control's answer: a Win32 error number (0: done) and the output bytes.
struct ControlAnswer {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> data;
};

class VolumeFilter {
 public:
  virtual ~VolumeFilter() = default;
  using ControlNext = std::function<ControlAnswer(const VolumeControl& control)>;
  using ReadNext = std::function<std::uint32_t(std::int64_t offset, std::uint32_t length)>;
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
  // The end of power-on: the volume's start-up applications have completed
  // and its file system can be used by name.
  virtual void StartupCompleted(const VolumeRec& /*volume*/) {}
  // The machine stops, by a crash as well: the filter's own threads end
  // here, while the kernel still serves what they may be doing. Requests may
  // still pass the filter afterwards.
  virtual void Halt() {}
  // A device control sent to the volume; a filter answers it or passes it
  // on with next (the bottom of the stack is the kernel's volume device).
  virtual ControlAnswer Control(const VolumeRec& /*volume*/, const VolumeControl& control, const ControlNext& next) {
    return next(control);
  }
  // A read of the volume, before its bytes are fetched: a filter may delay
  // it (it runs on the reader's thread) or fail it; next lets it go on.
  virtual std::uint32_t Read(const VolumeRec& /*volume*/, std::int64_t offset, std::uint32_t length,
                             const ReadNext& next) {
    return next(offset, length);
  }
};

// Where a file lies on its volume: byte runs in file order (offset -1: a
// run without clusters).
struct FileLayout {
  std::string volume;  // GUID
  std::string name;    // the volume's device name followed by the file's path
  std::uint64_t fileId = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // volume offset, length
};

// What the kernel offers its filters.
class FilterHost {
 public:
  // The file that a handle value of a client process names, as a driver
  // sees it after duplicating the handle; none for a handle that is not a
  // file of that process.
  virtual std::optional<FileLayout> ResolveFile(std::uint32_t pid, std::uint64_t handle) = 0;
  // A write that a filter hands down now and carries on later, on another
  // thread: true when it was admitted past the bottom's hold at this
  // moment (see writeAdmitted).
  virtual bool AdmitWrite(const std::string& volume) = 0;
  // An admitted write that never reached the bottom (a filter below ended
  // it): it no longer counts as in flight.
  virtual void DropAdmittedWrite(const std::string& volume) = 0;
  // An existing file opened by its full name (the volume's device name
  // followed by its path, any case) from kernel mode, as a driver opens
  // it: sharing is not checked, a file whose deletion is pending refuses
  // (ERROR_ACCESS_DENIED). A Win32 error number in *error when none.
  virtual std::optional<FileLayout> OpenFileByName(const std::string& name, std::uint32_t* error) = 0;
  // Keeps the file system from moving a file's clusters (FSCTL_MARK_HANDLE
  // with MARK_HANDLE_PROTECT_CLUSTERS): a Win32 error number.
  virtual std::uint32_t PinFile(const std::string& volume, std::uint64_t fileId) = 0;
  // The delete disposition of a file a driver holds: while it is set, opens
  // of the file are refused with ERROR_ACCESS_DENIED, and the file is
  // removed once the driver lets go of it (ReleaseHeldFile) and no client
  // handle is open, or at the last client close after that. A Win32 error
  // number.
  virtual std::uint32_t SetHeldFileDelete(const std::string& volume, std::uint64_t fileId, bool deleteFile) = 0;
  // The driver closed its handle to the file (its full name, as
  // OpenFileByName takes it). Nothing happens once the machine goes down:
  // a file held at power-off stays, as after a shutdown.
  virtual void ReleaseHeldFile(const std::string& volume, std::uint64_t fileId, const std::string& name) = 0;
  // A control that a filter makes up itself, answered by the volume device
  // at the bottom of the stack.
  virtual ControlAnswer ControlBelow(const std::string& volume, const VolumeControl& control) = 0;
  // Transfers bytes to or from the volume below every filter, bypassing the
  // stack and any hold: a Win32 error number.
  virtual std::uint32_t TransferBelow(const std::string& volume, std::int64_t offset, std::span<std::uint8_t> buffer,
                                      bool write) = 0;

 protected:
  ~FilterHost() = default;
};

// Set by a filter on the thread that carries an admitted write further
// down; the bottom of the stack takes (and clears) it instead of waiting
// at a hold.
inline thread_local bool writeAdmitted = false;

// The filter of a name, or none for an unknown name. Filters that need the
// kernel get the host.
std::shared_ptr<VolumeFilter> NewFilter(const std::string& name, const winsim::Machine& machine,
                                        FilterHost* host = nullptr);

// "kelvorec": appends each event as a JSON line to <root>/disks/kelvorec.jsonl
// ({"event":"start"|"write"|"shutdown","volume":GUID[,"offset":N,"length":N]}),
// so that tests can see what a filter in the stack is shown.
inline constexpr const char* kRecordingFilter = "kelvorec";

}  // namespace kelvo::platform::simkernel
