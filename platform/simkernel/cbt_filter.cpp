#include "platform/simkernel/cbt_filter.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Src/KelvoCbt/KelvoCbt.h"
#include "Src/common/km_io_user.h"
#include "platform/simkernel/kernel.h"
#include "platform/winsim/host.h"
#include "platform/winsim/registry.h"

#include <nlohmann/json.hpp>

namespace kelvo::platform::simkernel {

namespace km = kelvo::Src::common;
namespace cbt = kelvo::Src::KelvoCbt;

std::string VolumeHardwareKey(const VolumeRec& volume) {
  return "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\Volume\\{" + volume.guid + "}\\Device Parameters";
}

std::uint32_t DriverStatusToWin32(std::int32_t status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0: return 0;
    case 0x80000022u: return 1104;  // ERROR_NO_DATA_DETECTED
    case 0xC000000Du:
    case 0xC00000EFu:
    case 0xC00000F0u: return kErrInvalidParameter;
    case 0xC0000023u: return kErrInsufficientBuffer;
    case 0xC0000011u: return kErrHandleEOF;
    case 0xC0000102u: return 1392;  // ERROR_FILE_CORRUPT
    case 0xC0000001u: return 31;    // ERROR_GEN_FAILURE
    case 0xC0000184u: return 22;    // ERROR_BAD_COMMAND
    case 0xC0000225u: return 1168;  // ERROR_NOT_FOUND
    case 0xC0000121u: return kErrAccessDenied;
    case 0xC0000095u: return 534;  // ERROR_ARITHMETIC_OVERFLOW
    case 0xC00000D4u: return 17;   // ERROR_NOT_SAME_DEVICE
    case 0xC000009Au: return 1450;  // ERROR_NO_SYSTEM_RESOURCES
    case 0xC0000008u: return kErrInvalidHandle;
    case 0xC0000022u: return kErrAccessDenied;
    case 0xC0000010u: return kErrInvalidFunction;
    case 0xC00000B5u: return kErrTimeout;
    case 0xC0000206u: return 1784;  // ERROR_INVALID_USER_BUFFER
    case 0xC0000034u: return kErrFileNotFound;
    default: return 317;  // ERROR_MR_MID_NOT_FOUND: no mapping
  }
}

namespace {

// What travels with a request that entered the driver from the kernel's
// stack: the way further down, and what the layer below answered.
// A write passed down is carried further by the thread that sent it into
// the driver, as a real lower driver takes a request and returns at once:
// the driver's thread (one that restarts a stopped queue, say) never waits
// for the layers below.
struct WriteCall {
  const VolumeFilter::Next* next;
  std::span<const std::uint8_t> data;
  std::mutex m;
  std::condition_variable cv;
  km::KM_REQUEST* passedDown = nullptr;
  bool admitted = false;
  bool done = false;
  bool passed = false;
  std::uint32_t status = 0;
};
void WriteDone(void* context) {
  auto* call = static_cast<WriteCall*>(context);
  std::lock_guard lock(call->m);
  call->done = true;
  call->cv.notify_all();
}
struct ControlCall {
  const VolumeFilter::ControlNext* next;
  const VolumeControl* control;
  bool passed = false;
  std::uint32_t status = 0;
};

// A failure of the layers below, reported back by its Win32 number.
constexpr km::NTSTATUS kBelowFailed = km::STATUS_UNSUCCESSFUL;

class Device final : public km::KmUserLowerDevice, public km::KmUserRegistry, public km::KmUserFileHost {
 public:
  Device(const VolumeRec& v, std::shared_ptr<const winsim::Machine> machine, FilterHost* host)
      : guid_(v.guid), key_(VolumeHardwareKey(v)), registry_(std::move(machine)), host_(host) {
    km::KmUserDeviceConfig config;
    std::string name = v.DeviceName();
    config.name.assign(name.begin(), name.end());
    config.lower = this;
    config.shadowCopy = v.shadowCopy != 0;
    config.registry = this;
    config.files = this;
    // The machine's "safe_boot" fact: started in safe mode.
    if (auto facts = winsim::ReadFacts(*registry_); facts && facts->is_object()) {
      auto it = facts->find("safe_boot");
      config.safeBoot = it != facts->end() && it->is_boolean() && it->get<bool>();
    }
    device_ = km::KmUserCreateDevice(config, sizeof(cbt::KELVOCBT_COMMON_CONTEXT), cbt::KelvoCbtDeviceCleanup);
    cbt::KelvoCbtDeviceAdd(device_);
  }
  ~Device() { km::KmUserDeleteDevice(device_); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  km::KM_DEVICE* Handle() const { return device_; }

  void Process(km::KM_REQUEST* r) override {
    km::KM_REQUEST_PARAMETERS p;
    km::KmRequestGetParameters(r, &p);
    void* ctx = km::KmUserRequestHostContext(r);
    if (p.Kind == km::KmRequestWrite && ctx != nullptr) {
      auto* call = static_cast<WriteCall*>(ctx);
      // Handed to the volume device now: a hold that follows waits for it.
      bool admitted = host_->AdmitWrite(guid_);
      std::lock_guard lock(call->m);
      call->admitted = admitted;
      call->passedDown = r;
      call->cv.notify_all();
      return;
    }
    if (p.Kind == km::KmRequestDeviceControl && ctx != nullptr) {
      auto* call = static_cast<ControlCall*>(ctx);
      VolumeControl down = *call->control;
      down.in = km::KmUserRequestInput(r);
      ControlAnswer a = (*call->next)(down);
      call->passed = true;
      call->status = a.status;
      std::size_t n = 0;
      if (!a.data.empty()) {
        void* out = nullptr;
        std::size_t length = 0;
        if (km::NtSuccess(km::KmRequestRetrieveOutputBuffer(r, 1, &out, &length))) {
          n = std::min(length, a.data.size());
          std::memcpy(out, a.data.data(), n);
        }
      }
      return km::KmRequestComplete(r, a.status ? kBelowFailed : km::STATUS_SUCCESS, n);
    }
    if (p.Kind == km::KmRequestRead) return km::KmRequestComplete(r, km::STATUS_SUCCESS, p.Length);
    if (p.Kind == km::KmRequestDeviceControl) {
      // A control the driver makes up itself (a shadow-copy device asking
      // for the volume it copies): the volume device answers it.
      VolumeControl c;
      c.code = p.IoControlCode;
      c.in = km::KmUserRequestInput(r);
      c.outLength = p.OutputLength;
      c.fromKernel = true;
      ControlAnswer a = host_->ControlBelow(guid_, c);
      std::size_t n = 0;
      void* out = nullptr;
      std::size_t length = 0;
      if (a.status == 0 && !a.data.empty() && km::NtSuccess(km::KmRequestRetrieveOutputBuffer(r, 1, &out, &length))) {
        n = std::min(length, a.data.size());
        std::memcpy(out, a.data.data(), n);
      }
      return km::KmRequestComplete(r, a.status ? km::STATUS_INVALID_DEVICE_REQUEST : km::STATUS_SUCCESS, n);
    }
    km::KmRequestComplete(r, km::STATUS_INVALID_DEVICE_REQUEST, 0);
  }

  km::NTSTATUS Transfer(std::uint64_t volumeOffset, std::uint8_t* const* pages, std::uint32_t pageCount, bool write,
                        std::uint64_t* bytesMoved) override {
    *bytesMoved = 0;
    for (std::uint32_t i = 0; i < pageCount; ++i) {
      std::int64_t at = static_cast<std::int64_t>(volumeOffset + std::uint64_t{i} * cbt::KELVOCBT_PAGE_SIZE);
      if (host_->TransferBelow(guid_, at, std::span(pages[i], cbt::KELVOCBT_PAGE_SIZE), write)) {
        return km::STATUS_UNSUCCESSFUL;
      }
      *bytesMoved += cbt::KELVOCBT_PAGE_SIZE;
    }
    return km::STATUS_SUCCESS;
  }
  km::NTSTATUS TransferPiece(std::uint64_t volumeOffset, std::uint8_t* buffer, std::uint32_t length, bool write,
                             std::uint64_t* bytesMoved) override {
    *bytesMoved = 0;
    if (host_->TransferBelow(guid_, static_cast<std::int64_t>(volumeOffset), std::span(buffer, length), write)) {
      return km::STATUS_UNSUCCESSFUL;
    }
    *bytesMoved = length;
    return km::STATUS_SUCCESS;
  }

  km::NTSTATUS OpenRequestorFile(std::uint32_t process, std::uint64_t handle, bool* onThisDevice,
                                 std::vector<km::KmUserFileRun>* runs, std::u16string* name) override {
    auto layout = host_->ResolveFile(process, handle);
    if (!layout) return km::STATUS_INVALID_HANDLE;
    *onThisDevice = layout->volume == guid_;
    name->assign(layout->name.begin(), layout->name.end());
    {
      std::lock_guard lock(filesMu_);
      files_[handle] = {layout->volume, layout->fileId, layout->name};
    }
    for (auto [offset, length] : layout->runs) {
      // A run without clusters matches no extent.
      runs->push_back({offset < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(offset),
                       static_cast<std::uint64_t>(length)});
    }
    return km::STATUS_SUCCESS;
  }

  km::NTSTATUS PinClusters(std::uint64_t handle) override {
    HeldFile file;
    if (!heldFile(handle, file)) return km::STATUS_INVALID_HANDLE;
    std::uint32_t e = host_->PinFile(file.volume, file.fileId);
    return e == 0 ? km::STATUS_SUCCESS : e == kErrAccessDenied ? km::STATUS_ACCESS_DENIED : km::STATUS_UNSUCCESSFUL;
  }
  km::NTSTATUS OpenFileByName(const std::u16string& name, std::uint32_t, std::uint32_t, std::uint64_t* hostHandle,
                              std::vector<km::KmUserFileRun>* runs) override {
    std::string text;
    for (char16_t ch : name) text += static_cast<char>(ch);  // device names and paths here are ASCII
    std::uint32_t error = 0;
    auto layout = host_->OpenFileByName(text, &error);
    if (!layout) {
      if (error == kErrAccessDenied) return km::STATUS_ACCESS_DENIED;
      if (error == kErrFileNotFound || error == kErrPathNotFound) return km::STATUS_OBJECT_NAME_NOT_FOUND;
      return km::STATUS_UNSUCCESSFUL;
    }
    if (layout->volume != guid_) return km::STATUS_NOT_SAME_DEVICE;
    {
      std::lock_guard lock(filesMu_);
      // Apart from the handle values that client processes put into their
      // controls.
      *hostHandle = nextKernelFile_++;
      files_[*hostHandle] = {layout->volume, layout->fileId, layout->name};
    }
    for (auto [offset, length] : layout->runs) {
      runs->push_back({offset < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(offset),
                       static_cast<std::uint64_t>(length)});
    }
    return km::STATUS_SUCCESS;
  }

  km::NTSTATUS SetDeleteDisposition(std::uint64_t handle, bool deleteFile) override {
    HeldFile file;
    if (!heldFile(handle, file)) return km::STATUS_INVALID_HANDLE;
    return host_->SetHeldFileDelete(file.volume, file.fileId, deleteFile) == 0 ? km::STATUS_SUCCESS
                                                                              : km::STATUS_UNSUCCESSFUL;
  }
  void CloseFile(std::uint64_t handle) override {
    HeldFile file;
    if (heldFile(handle, file)) host_->ReleaseHeldFile(file.volume, file.fileId, file.name);
  }

  km::NTSTATUS WriteBytes(const char* name, std::uint32_t type, const void* data, std::uint32_t length) override {
    winsim::RegValue v;
    const auto* b = static_cast<const std::uint8_t*>(data);
    if (type == km::KM_REG_SZ) {
      v.type = winsim::RegType::Sz;
      // UTF-16 of the device's path names, which are ASCII.
      for (std::uint32_t i = 0; i + 1 < length; i += 2) v.text += static_cast<char>(b[i]);
    } else {
      v.type = winsim::RegType::Binary;
      v.bytes.assign(b, b + length);
    }
    return winsim::Registry(registry_).Set(key_, name, v) ? km::STATUS_SUCCESS : km::STATUS_UNSUCCESSFUL;
  }

  km::NTSTATUS ReadBytes(const char* name, std::uint32_t type, std::vector<std::uint8_t>* bytes) override {
    auto v = winsim::Registry(registry_).Query(key_, name);
    if (!v) return km::STATUS_OBJECT_NAME_NOT_FOUND;
    if (type == km::KM_REG_SZ && v->type == winsim::RegType::Sz) {
      for (char ch : v->text) bytes->insert(bytes->end(), {static_cast<std::uint8_t>(ch), 0});
      return km::STATUS_SUCCESS;
    }
    if (type == km::KM_REG_BINARY && v->type == winsim::RegType::Binary) {
      *bytes = v->bytes;
      return km::STATUS_SUCCESS;
    }
    return km::STATUS_INVALID_BUFFER_SIZE;
  }

  km::NTSTATUS ReadU32(const char* name, std::uint32_t* value) override {
    auto v = winsim::Registry(registry_).Query(key_, name);
    if (!v) return km::STATUS_OBJECT_NAME_NOT_FOUND;
    if (v->type != winsim::RegType::Dword) return km::STATUS_INVALID_BUFFER_SIZE;
    *value = static_cast<std::uint32_t>(v->number);
    return km::STATUS_SUCCESS;
  }
  km::NTSTATUS WriteU32(const char* name, std::uint32_t value) override {
    winsim::RegValue v;
    v.type = winsim::RegType::Dword;
    v.number = value;
    return winsim::Registry(registry_).Set(key_, name, v) ? km::STATUS_SUCCESS : km::STATUS_UNSUCCESSFUL;
  }

 private:
  std::string guid_, key_;
  std::shared_ptr<const winsim::Machine> registry_;
  std::mutex filesMu_;
  struct HeldFile {
    std::string volume;
    std::uint64_t fileId = 0;
    std::string name;  // the volume's device name followed by the file's path
  };
  bool heldFile(std::uint64_t handle, HeldFile& out) {
    std::lock_guard lock(filesMu_);
    auto it = files_.find(handle);
    if (it == files_.end()) return false;
    out = it->second;
    return true;
  }
  std::map<std::uint64_t, HeldFile> files_;  // by handle
  std::uint64_t nextKernelFile_ = 0x8000000000000000ull;
  FilterHost* host_;
  km::KM_DEVICE* device_ = nullptr;
};

class ChangeTrackingFilter final : public VolumeFilter {
 public:
  ChangeTrackingFilter(const winsim::Machine& machine, FilterHost* host)
      : machine_(std::make_shared<const winsim::Machine>(machine.Root())), host_(host) {
    cbt::KelvoCbtDriverEntry();
  }

  void Start(const VolumeRec& v) override {
    if (host_ == nullptr) return;
    std::lock_guard lock(mu_);
    auto& d = devices_[v.guid];
    if (!d) d = std::make_unique<Device>(v, machine_, host_);
  }

  std::uint32_t Write(const VolumeRec& v, std::int64_t offset, std::span<const std::uint8_t> data,
                      const Next& next) override {
    Device* d = find(v.guid);
    if (d == nullptr) return next(offset, data);
    km::KM_REQUEST_PARAMETERS p{};
    p.Kind = km::KmRequestWrite;
    p.Offset = static_cast<std::uint64_t>(offset);
    p.Length = static_cast<std::uint32_t>(data.size());
    p.RequestorMode = km::KmUserMode;
    p.GrantedAccess = km::FILE_READ_DATA | km::FILE_WRITE_DATA;
    km::KM_REQUEST* r = km::KmUserNewRequest(p);
    WriteCall call{&next, data};
    km::KmUserRequestSetHostContext(r, &call);
    km::KmUserRequestOnDone(r, WriteDone, &call);
    km::KmUserSubmit(d->Handle(), r);
    km::KM_REQUEST* down = nullptr;
    {
      std::unique_lock lock(call.m);
      call.cv.wait(lock, [&] { return call.passedDown != nullptr || call.done; });
      down = call.passedDown;
    }
    if (down != nullptr) {
      km::KM_REQUEST_PARAMETERS q;
      km::KmRequestGetParameters(down, &q);
      call.passed = true;
      writeAdmitted = call.admitted;
      call.status = next(static_cast<std::int64_t>(q.Offset), data.subspan(0, q.Length));
      if (writeAdmitted) {
        writeAdmitted = false;
        host_->DropAdmittedWrite(v.guid);
      }
      km::KmRequestComplete(down, call.status ? kBelowFailed : km::STATUS_SUCCESS, call.status ? 0 : q.Length);
    }
    km::KmUserResult res = km::KmUserWait(r);
    if (call.passed && res.status == kBelowFailed) return call.status;
    return DriverStatusToWin32(res.status);
  }

  ControlAnswer Control(const VolumeRec& v, const VolumeControl& c, const ControlNext& next) override {
    Device* d = find(v.guid);
    if (d == nullptr) return next(c);
    km::KM_REQUEST_PARAMETERS p{};
    p.Kind = km::KmRequestDeviceControl;
    p.IoControlCode = c.code;
    p.RequestorMode = c.fromKernel ? km::KmKernelMode : km::KmUserMode;
    p.GrantedAccess = c.fromKernel ? km::FILE_READ_DATA | km::FILE_WRITE_DATA : c.access;
    km::KM_REQUEST* r = km::KmUserNewRequest(p, std::vector<std::uint8_t>(c.in.begin(), c.in.end()), c.outLength);
    km::KmUserRequestSetProcess(r, c.pid);
    ControlCall call{&next, &c};
    km::KmUserRequestSetHostContext(r, &call);
    km::KmUserSubmit(d->Handle(), r);
    km::KmUserResult res = km::KmUserWait(r);
    ControlAnswer a;
    if (call.passed && res.status == kBelowFailed) {
      a.status = call.status;
    } else {
      a.status = DriverStatusToWin32(res.status);
    }
    if (a.status == 0) a.data = std::move(res.output);
    return a;
  }

  // The first read after boot is where the driver loads the bitmap it saved
  // at shutdown; reads wait for that.
  std::uint32_t Read(const VolumeRec& v, std::int64_t offset, std::uint32_t length, const ReadNext& next) override {
    Device* d = find(v.guid);
    if (d == nullptr) return next(offset, length);
    km::KM_REQUEST_PARAMETERS p{};
    p.Kind = km::KmRequestRead;
    p.Offset = static_cast<std::uint64_t>(offset);
    p.Length = length;
    p.RequestorMode = km::KmUserMode;
    p.GrantedAccess = km::FILE_READ_DATA;
    km::KmUserResult res = km::KmUserCall(d->Handle(), p);
    if (!km::NtSuccess(res.status)) return DriverStatusToWin32(res.status);
    return next(offset, length);
  }

  void StartupCompleted(const VolumeRec& v) override {
    if (Device* d = find(v.guid)) km::KmUserSetStartupApplicationsCompleted(d->Handle(), true);
  }

  // The orderly shutdown: the driver saves the current bitmap where
  // shutdown tracking asks for it.
  void Shutdown(const VolumeRec& v) override {
    if (Device* d = find(v.guid)) cbt::KelvoCbtShutdown(d->Handle());
  }

  void Halt() override {
    std::vector<km::KM_DEVICE*> handles;
    {
      std::lock_guard lock(mu_);
      for (auto& [guid, d] : devices_) handles.push_back(d->Handle());
    }
    for (auto* h : handles) km::KmUserStopDevice(h);
  }

 private:
  Device* find(const std::string& guid) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(guid);
    return it == devices_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<const winsim::Machine> machine_;
  FilterHost* host_;
  std::mutex mu_;
  // Devices live as long as the filter: requests may still pass them while
  // the machine shuts down.
  std::map<std::string, std::unique_ptr<Device>> devices_;
};

}  // namespace

std::shared_ptr<VolumeFilter> NewChangeTrackingFilter(const winsim::Machine& machine, FilterHost* host) {
  return std::make_shared<ChangeTrackingFilter>(machine, host);
}

}  // namespace kelvo::platform::simkernel
