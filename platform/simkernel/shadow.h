// Shadow copies of the simulated machine's volumes: the copy-on-write store
// below the volume filters. A shadow copy of a volume is a device
// (\Device\HarddiskVolumeShadowCopyN) that reads as the volume read at the
// moment the copy was made: every later write to the volume first saves the
// old bytes of the chunks it touches into the copy's difference file, and a
// read of the copy takes saved chunks from there and all others from the
// volume. Writes to the copy's own device land in its difference file too.
//
// The copies outlive the daemon (persistent shadow copies survive a reboot):
// <root>/vss/shadows.json lists them, <root>/vss/<N>.diff holds the saved
// chunks at their volume offsets (a sparse file of the volume's size), and
// <root>/vss/<N>.map one bit per chunk, set once the chunk is saved. The
// data goes to the difference file before its bit, so a crash between the
// two loses nothing the copy had.
//
// Not thread-safe: the kernel calls it under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"
#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

// The control a filter on a shadow copy's device sends down to learn which
// volume the copy is of: the answer is a u16 byte count, then the origin's
// device name in UTF-16.
inline constexpr std::uint32_t kIoctlVolsnapQueryOriginalVolumeName = 0x530190;
// The storage files of a copy on its origin volume, in the folder that
// Windows keeps them in; the kernel puts a small one there when it makes a
// copy so that a reader of the copy finds it as it would on Windows.
inline constexpr const char* kDiffAreaFolder = "\\System Volume Information";
inline constexpr const char* kDiffAreaSuffix = "{3808876b-c176-4e48-b7ae-04046e6cc752}";

struct ShadowRec {
  std::string id;        // the copy's GUID, braced upper case
  std::string set;       // its snapshot set's GUID, braced upper case
  std::string volume;    // the origin volume's GUID (bare, lower case)
  std::uint32_t number = 0;  // N of \Device\HarddiskVolumeShadowCopyN
  std::int64_t length = 0;   // the origin's length when the copy was made
  std::int64_t created = 0;  // 100-ns intervals since 1601-01-01 (UTC)
  std::string provider;      // braced upper case
  std::uint32_t attributes = 0;
  std::string originatingMachine, serviceMachine;
  std::string originDevice;  // \Device\HarddiskVolumeM of the origin

  std::string DeviceName() const { return "\\Device\\HarddiskVolumeShadowCopy" + std::to_string(number); }
  // The device object the copy's properties name.
  std::string DeviceObject() const { return "\\\\?\\GLOBALROOT" + DeviceName(); }
};

nlohmann::json ShadowToJSON(const ShadowRec& s);

// Reads len bytes of the origin volume at offset into out (Win32 error).
using OriginRead = std::function<std::uint32_t(std::int64_t offset, std::span<std::uint8_t> out)>;

class Shadows {
 public:
  static constexpr std::int64_t kChunk = 4096;

  explicit Shadows(std::string dir);
  ~Shadows();
  Shadows(const Shadows&) = delete;
  Shadows& operator=(const Shadows&) = delete;

  // (Re)reads the copies from the folder; a copy whose files are missing
  // or short is left out.
  errs::Status Load();
  // Builds each copy's device record from its origin's record in the
  // tables; a copy whose origin is gone has no device.
  void Bind(const Tables& t);

  std::vector<const ShadowRec*> List() const;
  const ShadowRec* ByNumber(std::uint32_t n) const;
  // The device record a filter and the file system see for copy n: the
  // origin's record with the copy's identity, read-only.
  const VolumeRec* Device(std::uint32_t n) const;
  // The same by the device record's GUID (the copy's ID, bare, lower case).
  const VolumeRec* DeviceByGUID(std::string_view guid) const;
  size_t CountOf(const std::string& set) const;

  // Adds a copy of the volume (its record given) as it is now.
  errs::Result<const ShadowRec*> Add(ShadowRec rec, const VolumeRec& origin);
  errs::Status Remove(std::uint32_t n);

  // Before bytes [offset, offset+length) of the volume change: saves the
  // chunks they touch into every copy of the volume that has not saved them.
  std::uint32_t SaveBefore(const std::string& volume, std::int64_t offset, std::int64_t length,
                           const OriginRead& origin);
  // The copy's content.
  std::uint32_t Read(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out, const OriginRead& origin);
  // A write to the copy's device.
  std::uint32_t Write(std::uint32_t n, std::int64_t offset, std::span<const std::uint8_t> data,
                      const OriginRead& origin);

 private:
  struct Copy {
    ShadowRec rec;
    VolumeRec device;
    int diff = -1, map = -1;
    std::vector<std::uint8_t> bits;
    bool saved(std::int64_t chunk) const { return bits[static_cast<size_t>(chunk / 8)] & (1u << (chunk % 8)); }
  };
  std::uint32_t save(Copy& c, std::int64_t chunk, const OriginRead& origin);
  errs::Status writeIndex() const;
  // Opens a copy's files; fresh ones are created (and *made* set for each
  // file that now exists because of it).
  errs::Status open(Copy& c, bool fresh, bool* madeDiff = nullptr, bool* madeMap = nullptr);
  static void close(Copy& c);

  std::string dir_;
  std::map<std::uint32_t, Copy> copies_;
  std::uint32_t next_ = 1;
};

}  // namespace kelvo::platform::simkernel
