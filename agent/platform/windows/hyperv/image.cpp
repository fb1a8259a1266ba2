/*
 * Attaches a virtual disk file to the host read-only and reports which byte ranges changed since a
 * baseline ID. Open reads the disk's identifier, attaches it, finds its physical device and fills
 * an image with the results; Close undoes the attachment. The handle from Open is kept while the
 * disk is attached, whereas QueryChangedRanges opens one of its own on the same path. Attaching,
 * detaching and the matching changes to the register of attached disks happen under the
 * diskattachments lock.
 */
#include "agent/platform/windows/hyperv/image.h"

#include <cstring>

#include <fmt/format.h>

#include "agent/diskattachments/diskattachments.h"
#include "agent/platform/windows/hyperv/errors.h"
#include "common/disk/discovery.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

constexpr VirtualDiskHandle imageClosedHandle = static_cast<VirtualDiskHandle>(-1);

std::uint32_t imageLE32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t imageLE64(const std::uint8_t* p) { return imageLE32(p) | std::uint64_t{imageLE32(p + 4)} << 32; }

// An information record: the version word, 4 reserved bytes, the data.
std::vector<std::uint8_t> infoRecord(std::uint32_t version, size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  std::memcpy(b.data(), &version, 4);
  return b;
}

// Wraps a Win32 code as an HRESULT: 5 becomes 0x80070005. Zero, and codes with the top bit set,
// which are HRESULTs already, pass unchanged.
std::uint32_t hresultOf(std::uint32_t code) {
  return code == 0 || (code & 0x80000000u) ? code : ((code & 0xFFFF) | 0x80070000u);
}

class image final : public Image {
 public:
  image(std::shared_ptr<VirtDisk> api, std::string path) : api_(std::move(api)), vhdxPath(std::move(path)) {}

  errs::Status Close() override {
    // call_once also makes concurrent callers wait, so closeErr is settled before any of them
    // reads it.
    std::call_once(closeOnce_, [&] {
      if (handle == imageClosedHandle) return;
      diskattachments::Lock();
      // A failed detach is kept for later, not returned at once: the number must still leave the
      // register and the handle must still be closed.
      if (auto st = api_->DetachVirtualDisk(handle); !st) closeErr = NewError("DetachVirtualDisk", st.error());
      diskattachments::Unregister(diskNumber);
      api_->CloseHandle(handle);
      handle = imageClosedHandle;
      diskattachments::Unlock();
    });
    if (closeErr) return std::unexpected(closeErr);
    return {};
  }
  std::string PhysicalDevicePath() const override { return physicalPath; }
  VMDiskID VirtualDiskID() const override { return VMDiskID(diskID); }

  errs::Result<std::vector<ChangedRange>> QueryChangedRanges(const common::sync::Context&,
                                                             const VMDiskCBTID& baseline) override {
    auto h = api_->OpenVirtualDisk(vhdxPath);
    if (!h) return std::unexpected(NewError("QueryChangedRanges/OpenVirtualDisk", h.error()));
    struct closer {
      VirtDisk& api;
      VirtualDiskHandle h;
      ~closer() { api.CloseHandle(h); }
    } guard{*api_, *h};

    auto size = infoRecord(getVirtualDiskInfoSize, 32);
    if (auto rc = api_->GetVirtualDiskInformation(*h, size)) {
      return std::unexpected(NewError("GetVirtualDiskInformation(Size)", api_->SystemError(rc), 0, hresultOf(rc)));
    }
    std::uint64_t virtualSize = imageLE64(size.data() + 8);
    // Without a baseline the whole disk counts as changed, whatever the tracking state.
    if (baseline.Str().empty()) return std::vector<ChangedRange>{{0, virtualSize}};

    auto state = infoRecord(getVirtualDiskInfoChangeTrackingState, 272);
    if (auto rc = api_->GetVirtualDiskInformation(*h, state)) {
      return std::unexpected(
          NewError("GetVirtualDiskInformation(ChangeTrackingState)", api_->SystemError(rc), 0, hresultOf(rc)));
    }
    if (imageLE32(state.data() + 8) == 0) {
      return std::unexpected(
          NewError("QueryChangedRanges", errs::New("rct not enabled on disk", "baseline", baseline.Str())));
    }
    std::u16string wide;
    {
      // The baseline is ASCII in practice; anything else is converted as
      // UTF-8 and refused when it is not.
      const std::string& s = baseline.Str();
      for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        // The lead byte gives the sequence length n, and 0x7F >> n masks off its marker bits. For
        // C3 A9, n is 2 and cp becomes 3 << 6 | 0x29, which is U+00E9.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
          return std::unexpected(NewError("QueryChangedRanges", errs::New("baseline is not valid UTF-8")));
        }
        cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // Code points above U+FFFF take two UTF-16 units: U+1F600 leaves 0xF600 and gives D83D
        // DE00.
        if (cp >= 0x10000) {
          cp -= 0x10000;
          wide.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
          wide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
          wide.push_back(static_cast<char16_t>(cp));
        }
        i += n;
      }
    }
    std::vector<ChangedRange> out;
    std::vector<queryChangesRange> buf(queryChangesBufferEntries);
    std::uint64_t offset = 0;
    while (offset < virtualSize) {
      // Goes in as the buffer's capacity and comes back as the number of entries filled, so it
      // must be set again for each call.
      std::uint32_t count = queryChangesBufferEntries;
      std::uint64_t processed = 0;
      std::uint32_t rc =
          api_->QueryChangesVirtualDisk(*h, wide, offset, virtualSize - offset, buf, count, processed);
      // errorMoreData is no failure here: the entries of this page are taken and the loop goes on
      // from the new offset.
      if (rc != 0 && rc != errorMoreData) {
        return std::unexpected(NewError("QueryChangesVirtualDisk", api_->SystemError(rc), 0, hresultOf(rc)));
      }
      for (std::uint32_t i = 0; i < count && i < buf.size(); ++i) out.push_back({buf[i].ByteOffset, buf[i].ByteLength});
      // Without progress the next call would ask for the same range, and the loop might not end.
      if (processed == 0) break;
      offset += processed;
    }
    return out;
  }

  std::shared_ptr<VirtDisk> api_;
  std::string vhdxPath;
  // Open sets this only after the attach has succeeded; while it is imageClosedHandle, Close does
  // nothing.
  VirtualDiskHandle handle = imageClosedHandle;
  std::string physicalPath;
  std::uint32_t diskNumber = 0;
  std::string diskID;

 private:
  std::once_flag closeOnce_;
  errs::Err closeErr;
};

}  // namespace

// The first three groups are stored little-endian and the last eight bytes in text order, so 78 56
// 34 12 prints as 12345678.
std::string formatGUID(const std::uint8_t (&g)[16]) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", imageLE32(g),
                     static_cast<unsigned>(g[4] | g[5] << 8), static_cast<unsigned>(g[6] | g[7] << 8), g[8], g[9],
                     g[10], g[11], g[12], g[13], g[14], g[15]);
}

errs::Result<std::shared_ptr<Image>> Open(const common::sync::Context& ctx, const std::string& path) {
  return Open(ctx, path, DefaultVirtDisk());
}

errs::Result<std::shared_ptr<Image>> Open(const common::sync::Context&, const std::string& path,
                                          std::shared_ptr<VirtDisk> api) {
  auto h = api->OpenVirtualDisk(path);
  if (!h) return std::unexpected(NewError("OpenVirtualDisk", h.error()));
  auto img = std::make_shared<image>(api, path);
  auto ident = infoRecord(getVirtualDiskInfoIdentifier, 32);
  // The image has no destructor that closes the handle, so each failure from here on must close it
  // explicitly.
  if (auto rc = api->GetVirtualDiskInformation(*h, ident)) {
    api->CloseHandle(*h);
    return std::unexpected(NewError("GetVirtualDiskInformation(Identifier)", api->SystemError(rc), 0, hresultOf(rc)));
  }
  std::uint8_t guid[16];
  std::memcpy(guid, ident.data() + 8, 16);
  img->diskID = formatGUID(guid);
  if (auto st = api->EnableManageVolumePrivilege(); !st) {
    api->CloseHandle(*h);
    return std::unexpected(NewError("Open", errs::WrapMessage("seManageVolumePrivilege", st.error())));
  }

  // Held over both the attach and Register, so that no other holder of the lock finds the disk
  // attached but not yet registered.
  diskattachments::Lock();
  struct unlocker {
    ~unlocker() { diskattachments::Unlock(); }
  } unlock;
  if (auto st = api->AttachVirtualDisk(*h, attachReadOnlyNoDriveLetter); !st) {
    api->CloseHandle(*h);
    return std::unexpected(NewError("AttachVirtualDisk", st.error()));
  }
  // For failures after the attach: detach first, then close. The result of the detach is dropped
  // so that the caller sees the original cause.
  auto failAttached = [&](std::string op, errs::Err cause) -> errs::Result<std::shared_ptr<Image>> {
    (void)api->DetachVirtualDisk(*h);
    api->CloseHandle(*h);
    return std::unexpected(NewError(std::move(op), std::move(cause)));
  };
  auto phys = api->GetVirtualDiskPhysicalPath(*h);
  if (!phys) return failAttached("GetVirtualDiskPhysicalPath", phys.error());
  auto number = common::disk::PhysicalDiskNumber(*phys);
  if (!number) return failAttached("Open", number.error());
  img->physicalPath = *phys;
  img->diskNumber = *number;
  img->handle = *h;
  diskattachments::Register(*number);
  return std::shared_ptr<Image>(img);
}

}  // namespace kelvo::agent::platform::windows::hyperv
