// A stand-in for the change-tracking library in the tracker's tests: a
// driver with per-volume state and finished bitmaps, and change files as
// text ("<kind> <id> <set> <next> <bits as hex>") wherever the test keeps
// them.
#pragma once

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cbt/ids.h"
#include "agent/cbt/library.h"
#include "agent/cbt/tracker.h"
#include "agent/util/hresult.h"

namespace kelvo::agent::cbt::testing {

inline TrackingID tid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-0000-0000-%012x", n, n);
  return *NewTrackingID(buf);
}

inline errs::Err libErr(std::uint32_t code) {
  return errs::WrapMessage("library call failed", util::HRESULT(code).ToErr());
}

class FakeLibrary final : public Library {
 public:
  struct Finished {
    TrackingID id;
    SnapshotSetID set;
    TrackingID next;
    std::string volumeBits, shadowBits;  // hex
    std::uint32_t infoAnswer = 0;        // the code its record is refused with (1104: it missed a write)
    std::uint32_t changesAnswer = 0;     // the code its change files are refused with
  };

  // Where change files live: write a whole file (false when it exists
  // already or cannot be made), read one (none when it cannot be read).
  using WriteFn = std::function<bool(const std::string& path, const std::string& text)>;
  using ReadFn = std::function<std::optional<std::string>(const std::string& path)>;
  FakeLibrary(WriteFn write, ReadFn read) : write_(std::move(write)), read_(std::move(read)) {}

  errs::Err loadError;
  volumeState state = KelvoDisabled;
  volumeState stateAfterEnable = KelvoEnabled;
  volumeState stateAfterEnd = KelvoTracking;
  errs::Err stateError;
  std::function<std::uint32_t(std::uint32_t)> prepare = [](std::uint32_t) { return 0u; };
  std::vector<std::uint32_t> prepared;
  std::uint32_t shutdownAnswer = 0;
  std::vector<std::string> shutdownPaths;
  std::vector<Finished> driver;  // the finished bitmaps, in the driver's order
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> merged;
  GUIDBytes newID = tid(99).Bytes();
  std::uint32_t fileBlockSize = 0;  // the headers' block size
  std::uint32_t saveAnswer = 0;
  std::uint32_t mergeAnswer = 0;

  errs::Status findProc(std::string_view name) override {
    calls.push_back("find " + std::string(name));
    if (loadError) return std::unexpected(loadError);
    return {};
  }
  errs::Status volumeEnable(const std::string&) override {
    calls.push_back("enable");
    state = stateAfterEnable;
    return {};
  }
  errs::Status volumeDisable(const std::string&) override {
    calls.push_back("disable");
    return {};
  }
  errs::Result<volumeState> volumeGetState(const std::string&) override {
    calls.push_back("state");
    if (stateError) return std::unexpected(stateError);
    return state;
  }
  errs::Status volumePrepareForSnapshot(const std::string&, const GUIDBytes&, std::uint32_t blockSize) override {
    calls.push_back("prepare");
    prepared.push_back(blockSize);
    if (auto rc = prepare(blockSize)) return std::unexpected(libErr(rc));
    return {};
  }
  errs::Result<GUIDBytes> volumeEndSnapshot(const std::string&, const GUIDBytes&, bool) override {
    calls.push_back("end");
    state = stateAfterEnd;
    return newID;
  }
  errs::Result<std::vector<GUIDBytes>> volumeGetTrackingIDs(const std::string&) override {
    calls.push_back("ids");
    std::vector<GUIDBytes> out;
    for (const auto& f : driver) out.push_back(f.id.Bytes());
    return out;
  }
  errs::Result<trackingInfo> volumeGetTrackingIDInfo(const std::string&, const GUIDBytes& id) override {
    calls.push_back("info");
    for (const auto& f : driver) {
      if (f.id.Bytes() == id) {
        if (f.infoAnswer) return std::unexpected(libErr(f.infoAnswer));
        trackingInfo t;
        t.TrackingID = f.id.Bytes();
        t.SnapshotID = f.set.Bytes();
        t.NextTrackingID = f.next.Bytes();
        return t;
      }
    }
    return std::unexpected(libErr(1168));
  }
  errs::Status volumeGetTrackingIDChanges(const std::string&, const GUIDBytes& id, const std::string& volumeFile,
                                          const std::string& shadowFile) override {
    calls.push_back("save " + TrackingID::FromBytes(id).String());
    if (saveAnswer) {
      write_(volumeFile, "");  // as the library leaves a file it could not fill
      return std::unexpected(libErr(saveAnswer));
    }
    for (const auto& f : driver) {
      if (f.id.Bytes() != id) continue;
      if (f.changesAnswer) {
        write_(volumeFile, "");
        return std::unexpected(libErr(f.changesAnswer));
      }
      // The library creates new files only.
      if (!WriteChangeFile(volumeFile, ChangeFileTypeVolume, f.id, f.set, f.next, f.volumeBits) ||
          !WriteChangeFile(shadowFile, ChangeFileTypeShadow, f.id, f.set, f.next, f.shadowBits)) {
        return std::unexpected(libErr(80));
      }
    }
    return {};
  }
  errs::Status volumeDeleteTrackingID(const std::string&, const GUIDBytes& id) override {
    calls.push_back("delete " + TrackingID::FromBytes(id).String());
    std::erase_if(driver, [&](const Finished& f) { return f.id.Bytes() == id; });
    return {};
  }
  errs::Status volumeEnableShutdownTracking(const std::string&, const std::string& path) override {
    calls.push_back("shutdown");
    shutdownPaths.push_back(path);
    if (shutdownAnswer) return std::unexpected(libErr(shutdownAnswer));
    return {};
  }
  errs::Status volumeDisableShutdownTracking(const std::string&) override {
    calls.push_back("noshutdown");
    return {};
  }
  errs::Result<std::vector<std::uint8_t>> changeFilesGetBitmap(const std::vector<std::string>& names) override {
    merged.push_back(names);
    if (mergeAnswer) return std::unexpected(libErr(mergeAnswer));
    std::vector<std::uint8_t> out;
    for (const auto& n : names) {
      std::istringstream in(read_(n).value_or(""));
      std::string kind, id, set, next, hex;
      in >> kind >> id >> set >> next >> hex;
      if (out.size() < hex.size() / 2) out.resize(hex.size() / 2, 0);
      for (size_t i = 0; i < hex.size() / 2; ++i) out[i] |= static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
  }
  errs::Result<changeFileInfo> changeFileGetInfo(const std::string& name) override {
    std::istringstream in(read_(name).value_or(""));
    std::uint32_t kind = 0;
    std::string id, set, next;
    if (!(in >> kind >> id >> set >> next)) return std::unexpected(libErr(13));
    changeFileInfo c;
    c.FileType = kind;
    c.Stats.BlockSize = fileBlockSize;
    c.TrackingID = NewTrackingID(id)->Bytes();
    c.SnapshotID = NewTrackingID(set)->Bytes();
    c.NextTrackingID = NewTrackingID(next)->Bytes();
    return c;
  }
  void bufferFree(void*) override {}
  errs::Result<std::string> KelvoCBTSysFileVersion() override { return std::string("1.2.3.4"); }

  bool WriteChangeFile(const std::string& path, changeFileType kind, const TrackingID& id, const SnapshotSetID& set,
                       const TrackingID& next, const std::string& hex) {
    return write_(path, std::to_string(kind) + " " + id.String() + " " + set.String() + " " + next.String() + " " +
                            hex + "\n");
  }

 private:
  WriteFn write_;
  ReadFn read_;
};

}  // namespace kelvo::agent::cbt::testing
