// User-mode host of the I/O framework calls in km.h: devices with their
// queues, requests entering a device from the top, the device below the
// filter, per-device registry values and a clock that tests can replace.
// The simulated kernel daemon stacks the filter on its volumes through this
// host; tests drive the driver in-process through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Src/common/km.h"

namespace kelvo::Src::common {

// What lies below the filter. Process must complete the request with
// KmRequestComplete, now or later, on any thread.
class KmUserLowerDevice {
 public:
  virtual void Process(KM_REQUEST* request) = 0;
  // Page transfers that bypass the filter (see KmTransferPages).
  virtual NTSTATUS Transfer(std::uint64_t volumeOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                            bool write, std::uint64_t* bytesMoved) = 0;
  // A piece of a page (see KmTransferPiece).
  virtual NTSTATUS TransferPiece(std::uint64_t volumeOffset, std::uint8_t* buffer, std::uint32_t length, bool write,
                                 std::uint64_t* bytesMoved) = 0;

 protected:
  ~KmUserLowerDevice() = default;
};

// Where a device's hardware-key values live when not in the host's memory
// (the simulated machine's registry). Answers with the statuses of km.h.
class KmUserRegistry {
 public:
  virtual NTSTATUS ReadU32(const char* name, std::uint32_t* value) = 0;
  virtual NTSTATUS WriteU32(const char* name, std::uint32_t value) = 0;
  virtual NTSTATUS WriteBytes(const char* name, std::uint32_t type, const void* data, std::uint32_t length) = 0;
  virtual NTSTATUS ReadBytes(const char* name, std::uint32_t type, std::vector<std::uint8_t>* bytes) = 0;

 protected:
  ~KmUserRegistry() = default;
};

struct KmUserFileRun;

// Resolves a handle value that a request's process put into its input to
// the file it names (the kernel's handle duplication): whether the file
// lies on the device, and its allocation as byte runs on the volume.
class KmUserFileHost {
 public:
  virtual NTSTATUS OpenRequestorFile(std::uint32_t process, std::uint64_t handle, bool* onThisDevice,
                                     std::vector<KmUserFileRun>* runs, std::u16string* name) = 0;
  // Files of the host: pinning their clusters and their delete
  // disposition.
  virtual NTSTATUS PinClusters(std::uint64_t handle) = 0;
  virtual NTSTATUS SetDeleteDisposition(std::uint64_t handle, bool deleteFile) = 0;
  // The driver closed its last handle to the file.
  virtual void CloseFile(std::uint64_t /*handle*/) {}
  // A file of the device opened by its full name from kernel mode; the
  // returned host handle serves PinClusters and SetDeleteDisposition.
  virtual NTSTATUS OpenFileByName(const std::u16string& /*name*/, std::uint32_t /*access*/, std::uint32_t /*share*/,
                                  std::uint64_t* /*hostHandle*/, std::vector<KmUserFileRun>* /*runs*/) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }

 protected:
  ~KmUserFileHost() = default;
};

struct KmUserDeviceConfig {
  std::u16string name;  // object name of the physical device (\Device\HarddiskVolumeN)
  bool shadowCopy = false;
  bool classQueryFails = false;
  bool nameQueryFails = false;
  KmUserLowerDevice* lower = nullptr;
  KmUserRegistry* registry = nullptr;  // none: values kept in memory
  KmUserFileHost* files = nullptr;     // none: the handles of KmUserOpenFile
  bool safeBoot = false;               // the system was started in safe mode
};

using KmUserCleanup = void (*)(KM_DEVICE* device);

// A device with a zeroed context of contextSize bytes. Delete runs the
// clean-up callback, stops the device's worker threads and frees it.
KM_DEVICE* KmUserCreateDevice(const KmUserDeviceConfig& config, std::size_t contextSize, KmUserCleanup cleanup);
void KmUserDeleteDevice(KM_DEVICE* device);
// The machine stops: the device's work items and timers end (one that is
// running finishes first) and none runs again. The host calls it while it
// still serves what those threads may be doing, so that the device is never
// deleted from one of its own threads.
void KmUserStopDevice(KM_DEVICE* device);

struct KmUserResult {
  NTSTATUS status = 0;
  std::uint64_t information = 0;
  std::vector<std::uint8_t> output;  // the first information bytes of the output buffer
};

// A request entering the device from the top. Submit returns at once;
// Wait blocks until the request is completed and frees it.
KM_REQUEST* KmUserNewRequest(const KM_REQUEST_PARAMETERS& parameters, std::vector<std::uint8_t> input = {},
                             std::uint32_t outputLength = 0);
void KmUserSubmit(KM_DEVICE* device, KM_REQUEST* request);
KmUserResult KmUserWait(KM_REQUEST* request);

// Submit and wait.
KmUserResult KmUserCall(KM_DEVICE* device, const KM_REQUEST_PARAMETERS& parameters,
                        std::vector<std::uint8_t> input = {}, std::uint32_t outputLength = 0);

// A pointer of the host's own that travels with the request (the host's
// write buffer and its way further down), for the device below the filter.
void KmUserRequestSetHostContext(KM_REQUEST* request, void* context);
void* KmUserRequestHostContext(KM_REQUEST* request);
// Runs once the request is completed at the top (before a waiter wakes),
// so that a host can wait for either its completion or other news.
void KmUserRequestOnDone(KM_REQUEST* request, void (*done)(void* context), void* context);
// The requesting process, for the device's file host.
void KmUserRequestSetProcess(KM_REQUEST* request, std::uint32_t process);

// The request's buffers as the lower device sees them.
const std::vector<std::uint8_t>& KmUserRequestInput(KM_REQUEST* request);

// A file on the device whose allocation is the given runs (byte offset on the
// volume, byte length, in file order), opened in the caller's process: the
// returned handle is what a request carries. Close forgets the handle.
struct KmUserFileRun {
  std::uint64_t volumeOffset;
  std::uint64_t length;
};
std::uint64_t KmUserOpenFile(KM_DEVICE* device, std::vector<KmUserFileRun> runs, std::u16string name = u"");
// Makes pinning the file's clusters fail with status (0: succeed).
void KmUserFailPinning(std::uint64_t handle, NTSTATUS status);
// The file's allocation changes (it grew or shrank), as every handle to it
// sees it.
void KmUserSetFileRuns(std::uint64_t handle, std::vector<KmUserFileRun> runs);
// Whether the file's clusters are pinned and its delete disposition set.
void KmUserFileState(std::uint64_t handle, bool* pinned, bool* deleteDisposition);
void KmUserCloseFile(std::uint64_t handle);
// Kernel handles still open (duplicates not closed).
std::size_t KmUserOpenKernelHandles();

// The platform's report that the volume's start-up applications have
// completed (none until this is called with true).
void KmUserSetStartupApplicationsCompleted(KM_DEVICE* device, bool completed);

// Registry values of the device's hardware key.
void KmUserRegistrySetU32(KM_DEVICE* device, const std::string& name, std::uint32_t value);
bool KmUserRegistryGetU32(KM_DEVICE* device, const std::string& name, std::uint32_t* value);
void KmUserRegistrySetBytes(KM_DEVICE* device, const std::string& name, std::uint32_t type,
                            std::vector<std::uint8_t> bytes);
bool KmUserRegistryGetBytes(KM_DEVICE* device, const std::string& name, std::uint32_t* type,
                            std::vector<std::uint8_t>* bytes);
// Makes every registry write of the device fail with status (0: succeed).
void KmUserRegistryFailWrites(KM_DEVICE* device, NTSTATUS status);

// Timers run on the steady clock until a test switches to the manual clock;
// then time moves only by Advance, which runs the timers that fell due on
// the calling thread before it returns.
void KmUserUseManualClock();
void KmUserAdvanceClock(std::uint64_t milliseconds);

}  // namespace kelvo::Src::common
