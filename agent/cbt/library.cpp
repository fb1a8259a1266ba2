/*
 * Implements the binding to the change-tracking library on top of a lazily loaded dynamic library.
 * A wrapper first obtains its typed function through `get`, which goes to `resolve` for the cached
 * address and from there to `load` when the address is not known yet. It then converts its texts,
 * logs, calls the function and maps the result code. Loading is serialised by a mutex, while
 * resolved addresses sit in atomics, so later calls take no lock here. Buffers that the library
 * allocates are copied into vectors and given back before the wrapper returns.
 */
#include "agent/cbt/library.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "agent/cbt/dynlib.h"
#include "agent/util/hresult.h"
#include "common/fs/utf16.h"
#include "common/os/os.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;

namespace {

// The library's texts are NUL-terminated UTF-16 (wchar_t on Windows, where
// it is 16 bits wide; char16_t here).
using text16 = const char16_t*;

using fnVolume = std::uint32_t (*)(text16);
using fnGetState = std::uint32_t (*)(text16, std::uint32_t*);
using fnPrepare = std::uint32_t (*)(text16, const void*, std::uint32_t, std::uint32_t);
using fnEndSnapshot = std::uint32_t (*)(text16, const void*, std::uint8_t, void*);
using fnGetIDs = std::uint32_t (*)(text16, void**);
using fnGetIDInfo = std::uint32_t (*)(text16, const void*, void*);
using fnGetIDChanges = std::uint32_t (*)(text16, const void*, text16, text16);
using fnDeleteID = std::uint32_t (*)(text16, const void*);
using fnEnableShutdown = std::uint32_t (*)(text16, text16);
using fnGetBitmap = std::uint32_t (*)(const text16*, std::uint32_t, std::uint8_t**, std::uint32_t*);
using fnFileInfo = std::uint32_t (*)(text16, void*);
using fnBufferFree = std::int32_t (*)(void*);

// Indexes into kelvoCBTExports.
enum proc : std::size_t {
  // The order must follow `kelvoCBTExports` entry by entry, because the value is used as an index
  // both there and in `procs_`. For example `dllVolumeEndSnapshot` is 4 and picks
  // "KelvoDllVolumeEndSnapshot". An entry added in one list but not at the same place in the other
  // would call a function through the wrong signature.
  dllVolumeEnable,
  dllVolumeDisable,
  dllVolumeGetState,
  dllVolumePrepareForSnapshot,
  dllVolumeEndSnapshot,
  dllVolumeGetTrackingIds,
  dllVolumeGetTrackingIdInfo,
  dllVolumeGetTrackingIdChanges,
  dllVolumeDeleteTrackingId,
  dllVolumeEnableShutdownTracking,
  dllVolumeDisableShutdownTracking,
  dllChangeFilesGetBitmap,
  dllChangeFileGetInfo,
  dllBufferFree,
};

// The library's "access denied", which the shutdown-tracking enable answers
// when the driver already holds the shutdown file.
constexpr std::uint32_t errorAccessDenied = 5;

// A text as the library takes it. Go-style conversion: a NUL inside the
// text cannot be passed, nor can bytes that are not UTF-8.
errs::Result<std::u16string> toText16(const std::string& s) {
  // The library reads up to the first NUL, so a path with one inside would silently be cut short
  // and could name something else.
  if (s.find('\0') != std::string::npos) return std::unexpected(errs::Plain("invalid argument"));
  auto w = common::fs::ToUTF16(s);
  if (!w) return std::unexpected(errs::Plain("invalid argument"));
  return std::move(*w);
}

// Meant for codes the caller has already found to be a failure; it does not test for 0 itself. The
// code stays in the error chain as an HRESULT instead of being flattened into the text.
errs::Err failed(std::string_view msg, std::uint32_t code) {
  return errs::WrapMessage(msg, util::HRESULT(code).ToErr());
}

class kelvoCBTDLL final : public Library {
 public:
  kelvoCBTDLL(std::string windowsPath, std::string hostPath, common::slog::Logger logger)
      : windowsPath_(std::move(windowsPath)), hostPath_(std::move(hostPath)), logger_(std::move(logger)) {}

  // A name from the table goes through `resolve`, so a check made before an operation also fills
  // the cache that the operation's wrapper then uses.
  errs::Status findProc(std::string_view exportName) override {
    for (std::size_t i = 0; i < kelvoCBTExports.size(); ++i) {
      if (kelvoCBTExports[i] == exportName) {
        auto p = resolve(static_cast<proc>(i));
        if (!p) return std::unexpected(p.error());
        return {};
      }
    }
    // A name outside the table has no slot in `procs_`, so it is looked up again on each request
    // and only the outcome is reported.
    auto lib = load();
    if (!lib) return std::unexpected(lib.error());
    auto p = (*lib)->Find(exportName);
    if (!p) return std::unexpected(p.error());
    return {};
  }

  errs::Status volumeEnable(const std::string& volumePath) override {
    return simple(dllVolumeEnable, "VolumeEnable", "enabling CBT failed", volumePath);
  }

  errs::Status volumeDisable(const std::string& volumePath) override {
    return simple(dllVolumeDisable, "VolumeDisable", "disabling CBT failed", volumePath);
  }

  errs::Result<volumeState> volumeGetState(const std::string& volumePath) override {
    auto fn = get<fnGetState>(dllVolumeGetState);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    logger_.Debug("VolumeGetState", "volume_path", volumePath);
    std::uint32_t state = 0;
    // The state is handed on only when the code is 0; on failure the local value is dropped, so a
    // caller cannot mistake the initial 0 for a reported state.
    if (auto rc = (*fn)(path->c_str(), &state); rc != 0) return std::unexpected(failed("getting CBT state failed", rc));
    return state;
  }

  errs::Status volumePrepareForSnapshot(const std::string& volumePath, const GUIDBytes& snapshotSetID,
                                        std::uint32_t blockSize) override {
    auto fn = get<fnPrepare>(dllVolumePrepareForSnapshot);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    logger_.Debug("VolumePrepareForSnapshot", "volume_path", volumePath);
    GUIDBytes id = snapshotSetID;
    if (auto rc = (*fn)(path->c_str(), id.data(), blockSize, 0); rc != 0) {
      return std::unexpected(failed("preparing CBT for snapshot failed", rc));
    }
    return {};
  }

  errs::Result<GUIDBytes> volumeEndSnapshot(const std::string& volumePath, const GUIDBytes& snapshotSetID,
                                            bool succeeded) override {
    auto fn = get<fnEndSnapshot>(dllVolumeEndSnapshot);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    logger_.Debug("VolumeEndSnapshot", "volume_path", volumePath);
    GUIDBytes id = snapshotSetID;
    GUIDBytes next{};
    // The library writes the new ID straight into the 16 bytes of `next`. The flag travels as a
    // single byte, 1 or 0, to match the `std::uint8_t` in `fnEndSnapshot`.
    if (auto rc = (*fn)(path->c_str(), id.data(), succeeded ? 1 : 0, next.data()); rc != 0) {
      return std::unexpected(failed("telling CBT snapshot result failed", rc));
    }
    return next;
  }

  errs::Result<std::vector<GUIDBytes>> volumeGetTrackingIDs(const std::string& volumePath) override {
    auto fn = get<fnGetIDs>(dllVolumeGetTrackingIds);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) {
      return std::unexpected(
          errs::WrapMessage("volume path could not be encoded as UTF-16", path.error(), "volume_path", volumePath));
    }
    // The release function is resolved before the list is requested. Were it looked up afterwards,
    // a failed look-up would leave a buffer that could not be given back.
    auto release = get<fnBufferFree>(dllBufferFree);
    if (!release) return std::unexpected(release.error());
    logger_.Debug("VolumeGetTrackingIDs", "volume_path", volumePath);
    void* list = nullptr;
    if (auto rc = (*fn)(path->c_str(), &list); rc != 0) {
      return std::unexpected(failed("getting CBT tracking IDs failed", rc));
    }
    std::vector<GUIDBytes> ids;
    // A null list with code 0 counts as no IDs and gives an empty vector, with nothing to release.
    if (list != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(list);
      std::uint32_t count = 0;
      std::memcpy(&count, bytes, sizeof count);
      // The buffer holds a 4-byte count and then 16 bytes per ID, so the ID at index 2 starts at
      // byte 4 + 16 * 2 = 36. The count is capped before the vector is sized: a count of 250
      // yields the first 100 IDs and the rest are ignored.
      ids.resize(std::min<std::size_t>(count, maxTrackingIDs));
      for (std::size_t i = 0; i < ids.size(); ++i) std::memcpy(ids[i].data(), bytes + 4 + 16 * i, 16);
      (*release)(list);
    }
    return ids;
  }

  errs::Result<trackingInfo> volumeGetTrackingIDInfo(const std::string& volumePath,
                                                     const GUIDBytes& trackingID) override {
    auto fn = get<fnGetIDInfo>(dllVolumeGetTrackingIdInfo);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) {
      return std::unexpected(
          errs::WrapMessage("volume path could not be encoded as UTF-16", path.error(), "volume_path", volumePath));
    }
    logger_.Debug("VolumeGetTrackingIDInfo", "volume_path", volumePath);
    GUIDBytes id = trackingID;
    // The library fills this struct in place, so its field order and packing are part of the
    // call's contract. The 96 bytes are three GUIDs of 16 and two sets of counters of 24.
    trackingInfo info;
    if (auto rc = (*fn)(path->c_str(), id.data(), &info); rc != 0) {
      return std::unexpected(failed("getting CBT tracking statistics failed", rc));
    }
    return info;
  }

  errs::Status volumeGetTrackingIDChanges(const std::string& volumePath, const GUIDBytes& trackingID,
                                          const std::string& changeFileName,
                                          const std::string& shadowChangeFileName) override {
    auto fn = get<fnGetIDChanges>(dllVolumeGetTrackingIdChanges);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    // Both names are converted before the call, so an unusable second name stops the operation
    // before the library has written anything. An empty name would arrive as an empty text, not as
    // a null pointer.
    auto file = toText16(changeFileName);
    if (!file) return std::unexpected(file.error());
    auto shadow = toText16(shadowChangeFileName);
    if (!shadow) return std::unexpected(shadow.error());
    logger_.Debug("VolumeGetTrackingIDChanges", "volume_path", volumePath, "change_file_name", changeFileName,
                  "shadow_change_file_name", shadowChangeFileName);
    GUIDBytes id = trackingID;
    if (auto rc = (*fn)(path->c_str(), id.data(), file->c_str(), shadow->c_str()); rc != 0) {
      return std::unexpected(failed("serializing in memory CBT changes to disk failed", rc));
    }
    return {};
  }

  errs::Status volumeDeleteTrackingID(const std::string& volumePath, const GUIDBytes& trackingID) override {
    auto fn = get<fnDeleteID>(dllVolumeDeleteTrackingId);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    // The ID is logged in lower case, whereas `TrackingID::String` gives upper case, so a search
    // that joins both kinds of log entry has to ignore case.
    logger_.Debug("VolumeDeleteTrackingID", "volume_path", volumePath, "tracking_id", bracedText(trackingID));
    GUIDBytes id = trackingID;
    if (auto rc = (*fn)(path->c_str(), id.data()); rc != 0) {
      return std::unexpected(failed("deleting in memory CBT changes failed", rc));
    }
    return {};
  }

  // Success means that tracking is on, not that this call turned it on: codes 0 and 5 give the
  // same result, and a caller cannot tell them apart.
  errs::Status volumeEnableShutdownTracking(const std::string& volumePath,
                                            const std::string& shutdownChangeFileName) override {
    auto fn = get<fnEnableShutdown>(dllVolumeEnableShutdownTracking);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    auto file = toText16(shutdownChangeFileName);
    if (!file) return std::unexpected(file.error());
    logger_.Debug("VolumeEnableShutdownTracking", "volume_path", volumePath, "shutdown_change_file_name",
                  shutdownChangeFileName);
    auto rc = (*fn)(path->c_str(), file->c_str());
    // The driver holds the shutdown file while shutdown tracking is on, so
    // the library's own open of it is refused: already enabled.
    if (rc != 0 && rc != errorAccessDenied) {
      return std::unexpected(failed("enabling CBT shutdown tracking failed", rc));
    }
    return {};
  }

  errs::Status volumeDisableShutdownTracking(const std::string& volumePath) override {
    return simple(dllVolumeDisableShutdownTracking, "VolumeDisableShutdownTracking",
                  "disabling CBT shutdown tracking failed", volumePath);
  }

  errs::Result<std::vector<std::uint8_t>> changeFilesGetBitmap(
      const std::vector<std::string>& changeFileNames) override {
    auto fn = get<fnGetBitmap>(dllChangeFilesGetBitmap);
    if (!fn) return std::unexpected(fn.error());
    // Resolved ahead of the call for the same reason as in `volumeGetTrackingIDs`: no bitmap is
    // requested unless it can be released.
    auto release = get<fnBufferFree>(dllBufferFree);
    if (!release) return std::unexpected(release.error());
    std::vector<std::u16string> names;
    names.reserve(changeFileNames.size());
    for (const auto& name : changeFileNames) {
      auto w = toText16(name);
      if (!w) {
        return std::unexpected(errs::WrapMessage("change file name could not be encoded as UTF-16", w.error(),
                                                 "change_file_name", name));
      }
      names.push_back(std::move(*w));
    }
    // The pointers refer to the strings inside `names`, so they are collected once that vector is
    // complete, and it must stay unchanged until the call returns. Growing it later could move
    // short strings, whose characters lie inside the string object itself.
    std::vector<text16> ptrs;
    ptrs.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      logger_.Debug("ChangeFilesGetBitmap adding change file", "change_file_name", changeFileNames[i]);
      ptrs.push_back(names[i].c_str());
    }
    std::uint8_t* bitmap = nullptr;
    std::uint32_t size = 0;
    // An empty list is passed as null with a count of 0, because `data()` of an empty vector may
    // or may not be null.
    auto rc = (*fn)(ptrs.empty() ? nullptr : ptrs.data(), static_cast<std::uint32_t>(ptrs.size()), &bitmap, &size);
    if (rc != 0) return std::unexpected(failed("inflating CBT change files into a bitmap failed", rc));
    std::vector<std::uint8_t> out;
    if (bitmap != nullptr) {
      // `size` counts bytes, not bits. The copy is made before the release, since the library's
      // memory must not be read after that.
      out.assign(bitmap, bitmap + size);
      (*release)(bitmap);
    }
    return out;
  }

  errs::Result<changeFileInfo> changeFileGetInfo(const std::string& changeFileName) override {
    auto fn = get<fnFileInfo>(dllChangeFileGetInfo);
    if (!fn) return std::unexpected(fn.error());
    auto file = toText16(changeFileName);
    if (!file) {
      return std::unexpected(errs::WrapMessage("change file name could not be encoded as UTF-16", file.error(),
                                               "change_file_name", changeFileName));
    }
    logger_.Debug("ChangeFileGetInfo", "change_file_name", changeFileName);
    // Filled in place like `trackingInfo`: three GUIDs, the 4-byte type and 24 bytes of counters
    // make the 76 bytes the library writes.
    changeFileInfo info;
    if (auto rc = (*fn)(file->c_str(), &info); rc != 0) {
      return std::unexpected(failed("getting CBT change file information failed", rc));
    }
    return info;
  }

  // There is no result to carry an error, so when the release export cannot be resolved the call
  // simply ends.
  void bufferFree(void* p) override {
    auto fn = get<fnBufferFree>(dllBufferFree);
    if (fn) (*fn)(p);
  }

  // Reads the driver file named by `kelvoCBTSysName` and does not go through `load`, so the
  // version can be asked for without the library being loaded.
  errs::Result<std::string> KelvoCBTSysFileVersion() override { return common::os::FileVersion(kelvoCBTSysName()); }

 private:
  // The library, loaded on first use. A failed load is tried again by the
  // next call (the file may be installed meanwhile); a loaded library stays.
  errs::Result<std::shared_ptr<DynLib>> load() {
    // The lock is held across the whole load, so threads that arrive together on first use wait
    // for one load instead of each starting their own.
    std::lock_guard lock(mu_);
    if (lib_) return lib_;
    std::string host = hostPath_;
    // An explicit host path wins and is used as it is; otherwise the Windows path is mapped anew
    // on each attempt.
    if (host.empty()) {
      auto mapped = HostPath(windowsPath_);
      if (!mapped) return std::unexpected(mapped.error());
      host = *mapped;
    }
    auto lib = LoadDynLib(host);
    if (!lib) return std::unexpected(lib.error());
    // Assigned only after a successful load, which is what lets a later call try again. It is not
    // reset afterwards, so the addresses kept in `procs_` stay matched to the library they came
    // from.
    lib_ = *lib;
    return lib_;
  }

  errs::Result<void*> resolve(proc which) {
    // The usual path once an export is known: one atomic read and no lock. The acquire pairs with
    // the release store below.
    if (void* p = procs_[which].load(std::memory_order_acquire)) return p;
    auto lib = load();
    if (!lib) return std::unexpected(lib.error());
    auto p = (*lib)->Find(kelvoCBTExports[which]);
    if (!p) return std::unexpected(p.error());
    // Two threads may both find the slot empty and both do the look-up. They ask the same loaded
    // library for the same name, so the second store just repeats the first. A failed look-up
    // stores nothing and is tried again next time.
    procs_[which].store(*p, std::memory_order_release);
    return *p;
  }

  // The cast is unchecked: `Fn` has to be the signature of the export that `which` selects, and
  // the compiler cannot notice a wrong pair. When adding a wrapper, choose the alias and the enum
  // value together.
  template <typename Fn>
  errs::Result<Fn> get(proc which) {
    auto p = resolve(which);
    if (!p) return std::unexpected(p.error());
    return reinterpret_cast<Fn>(*p);
  }

  // Shared by the calls that take a volume path and nothing else. The function is resolved first,
  // so a missing library is reported ahead of a bad path, and the debug line appears only when the
  // call is really about to be made.
  errs::Status simple(proc which, std::string_view op, std::string_view failure, const std::string& volumePath) {
    auto fn = get<fnVolume>(which);
    if (!fn) return std::unexpected(fn.error());
    auto path = toText16(volumePath);
    if (!path) return std::unexpected(path.error());
    logger_.Debug(op, "volume_path", volumePath);
    if (auto rc = (*fn)(path->c_str()); rc != 0) return std::unexpected(failed(failure, rc));
    return {};
  }

  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" of a GUID in memory layout.
  static std::string bracedText(const GUIDBytes& g) {
    static constexpr char hex[] = "0123456789abcdef";
    // Maps text position to memory position, undoing the little-endian storage of the first three
    // groups: bytes 3D 2C 1B 0A at the start print as "0a1b2c3d". The last eight bytes are taken
    // in order.
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s = "{";
    for (int i = 0; i < 16; ++i) {
      // Dashes go in before the bytes at positions 4, 6, 8 and 10, which gives groups of 8, 4, 4,
      // 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
      s += hex[g[order[i]] >> 4];
      s += hex[g[order[i]] & 15];
    }
    s += '}';
    return s;
  }

  const std::string windowsPath_;
  const std::string hostPath_;
  common::slog::Logger logger_;
  // Guards `lib_` alone; `procs_` relies on its atomics and is read without the lock.
  std::mutex mu_;
  std::shared_ptr<DynLib> lib_;
  // Null means not resolved yet. The size follows the export table, so each `proc` value has a
  // slot.
  std::array<std::atomic<void*>, kelvoCBTExports.size()> procs_{};
};

}  // namespace

const std::string& kelvoCBTDllName() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and later calls give the same path.
  static const std::string name = common::os::BinaryDir(kelvoCBTDllFile, "agent");
  return name;
}

const std::string& kelvoCBTSysName() {
  static const std::string name = common::os::DriversDir(kelvoCBTSysFile);
  return name;
}

std::shared_ptr<Library> newKelvoCBTDLL(common::slog::Logger logger) {
  // The empty host path is the signal for `load` to map the Windows path.
  return std::make_shared<kelvoCBTDLL>(kelvoCBTDllName(), std::string(), std::move(logger));
}

std::shared_ptr<Library> newKelvoCBTDLLAt(std::string libraryPath, common::slog::Logger logger) {
  // The Windows path can stay empty because `load` does not consult it when a host path is given.
  // An empty `libraryPath` would lose that and send the empty Windows path to the mapping.
  return std::make_shared<kelvoCBTDLL>(std::string(), std::move(libraryPath), std::move(logger));
}

}  // namespace kelvo::agent::cbt
