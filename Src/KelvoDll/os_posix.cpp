// The library's platform calls on the simulated machine: the device calls
// of the machine this process belongs to.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Src/KelvoDll/os.h"
#include "common/disk/device/device.h"
#include "common/fs/utf16.h"

namespace kelvo::Src::KelvoDll {

namespace {

namespace device = ::kelvo::common::disk::device;
namespace errs = ::kelvo::common::errs;

std::uint32_t code(const errs::Err& err) {
  if (auto s = errs::As<errs::SysError>(err); s && s->code() != 0) return static_cast<std::uint32_t>(s->code());
  return kErrorGenFailure;
}

// A NUL-terminated UTF-16 text as the device calls take it; false for
// an unpaired surrogate, which names no file.
bool utf8(const char16_t* s, std::string* out) {
  if (s == nullptr) return false;
  auto t = ::kelvo::common::fs::FromUTF16(std::u16string_view(s));
  if (!t) return false;
  *out = std::move(*t);
  return true;
}

class deviceOs final : public Os {
 public:
  explicit deviceOs(std::shared_ptr<device::Devices> dev) : dev_(std::move(dev)) {}

  std::uint32_t OpenFile(const char16_t* name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                         std::uint32_t flags, Handle* out) override {
    std::string n;
    if (!utf8(name, &n)) return kErrorInvalidParameter;
    auto h = dev_->CreateFileW(n, access, share, disposition, flags);
    if (!h) return code(h.error());
    *out = *h;
    return 0;
  }

  void CloseHandle(Handle h) override { (void)dev_->CloseHandle(h); }

  std::uint32_t DeviceIoControl(Handle h, std::uint32_t ctl, const void* in, std::uint32_t inLength, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
    *returned = 0;
    std::span<const std::uint8_t> input(static_cast<const std::uint8_t*>(in), in != nullptr ? inLength : 0);
    std::span<std::uint8_t> output(static_cast<std::uint8_t*>(out), out != nullptr ? outLength : 0);
    auto n = dev_->DeviceIoControl(h, ctl, input, output);
    if (!n) {
      auto rc = code(n.error());
      // With ERROR_MORE_DATA the output holds the part that fits.
      if (rc == kErrorMoreData) *returned = outLength;
      return rc;
    }
    *returned = *n;
    return 0;
  }

  std::uint32_t ReadFile(Handle h, std::uint64_t offset, void* buffer, std::uint32_t length,
                         std::uint32_t* read) override {
    *read = 0;
    auto n = dev_->ReadFile(h, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), length),
                            static_cast<std::int64_t>(offset));
    if (!n) return code(n.error());
    *read = static_cast<std::uint32_t>(*n);
    return 0;
  }

  std::uint32_t SetFileLength(Handle h, std::uint64_t length) override {
    auto s = dev_->SetEndOfFile(h, static_cast<std::int64_t>(length));
    return s ? 0 : code(s.error());
  }

  std::uint32_t SetFileValidData(Handle h, std::uint64_t length) override {
    auto s = dev_->SetFileValidData(h, static_cast<std::int64_t>(length));
    return s ? 0 : code(s.error());
  }

  std::uint32_t GetFileInformation(Handle h, FileFacts* out) override {
    auto info = dev_->GetFileInformationByHandle(h);
    if (!info) return code(info.error());
    out->attributes = info->attributes;
    out->links = info->links;
    out->fileIndex = info->fileIndex;
    return 0;
  }

  std::uint32_t GetVolumeTotalBytes(const char16_t* root, std::uint64_t* out) override {
    std::string r;
    if (!utf8(root, &r)) return kErrorInvalidParameter;
    auto space = dev_->GetDiskFreeSpaceExW(r);
    if (!space) return code(space.error());
    *out = space->totalBytes;
    return 0;
  }

  std::uint32_t ManageVolumePrivilegeEnabled(bool* enabled) override {
    auto e = dev_->PrivilegeEnabled(device::SeManageVolumePrivilege);
    if (!e) return code(e.error());
    *enabled = *e;
    return 0;
  }

  std::uint32_t AdjustManageVolumePrivilege(bool enable) override {
    auto s = dev_->AdjustPrivilege(device::SeManageVolumePrivilege, enable);
    return s ? 0 : code(s.error());
  }

  // Anonymous mappings, as the Windows library's virtual-memory
  // allocations: zero pages that cost nothing until touched, and a request
  // the system cannot back fails instead of being filled in. The mapping's
  // length is kept in the page in front of the one handed out.
  void* Allocate(std::size_t bytes) override {
    constexpr std::size_t page = 4096;
    if (bytes == 0 || bytes > SIZE_MAX - 2 * page) return nullptr;
    std::size_t length = (bytes + page - 1) / page * page + page;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memcpy(p, &length, sizeof length);
    return static_cast<std::uint8_t*>(p) + page;
  }

  bool Free(void* p) override {
    if (p == nullptr) return false;
    void* base = static_cast<std::uint8_t*>(p) - 4096;
    std::size_t length = 0;
    std::memcpy(&length, base, sizeof length);
    return munmap(base, length) == 0;
  }

 private:
  std::shared_ptr<device::Devices> dev_;
};

}  // namespace

Os& DefaultOs() {
  static deviceOs* os = new deviceOs(device::Default());
  return *os;
}

}  // namespace kelvo::Src::KelvoDll
