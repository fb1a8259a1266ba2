// The tracker's change-file folder on a powered simulated machine: the real
// kelvo-sim starts the real kelvo-simd with an NTFS volume, and the tracker
// works on it through the machine's device calls, its PowerShell and its
// security table. The library stands in (it writes its change files
// through the same device calls).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/cbt/dirsecurity_posix.h"
#include "agent/cbt/testing/tracker_library.h"
#include "agent/cbt/tracker.h"
#include "common/command/command_posix.h"
#include "common/disk/device/device_posix.h"
#include "common/disk/testing/reparse.h"
#include "common/slog/handlers.h"
#include "common/util/clock.h"
#include "platform/winsim/machine.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::cbt {
namespace {

namespace fs = std::filesystem;
namespace device = common::disk::device;
using nlohmann::json;
using testing::FakeLibrary;
using testing::tid;
constexpr auto symlink = common::disk::testing::SymlinkReparse;

class TrackerMachineTest : public tools::sim::testing::SimMachineFixture {
 protected:
  TrackerMachineTest() : SimMachineFixture("tm") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimMachineFixture::SetUp());
    simOK({"disk", "add", "--size", "48M"});
    guid_ = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D"});
    volume_ = "\\\\?\\Volume{" + guid_ + "}\\";
    simOK({"power", "on"});

    m_ = std::make_shared<const platform::winsim::Machine>(machine_);
    dev_ = device::NewOnMachine(m_);
    lib_ = std::make_shared<FakeLibrary>(
        [this](const std::string& path, const std::string& text) {
          auto h = dev_->CreateFileW(path, device::GenericWrite, 0, device::CreateNew, 0);
          if (!h) return false;
          auto n = dev_->WriteFile(*h, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0);
          return dev_->CloseHandle(*h) && n && *n == text.size();
        },
        [this](const std::string& path) -> std::optional<std::string> {
          auto h = dev_->CreateFileW(path, device::GenericRead, device::FileShareReadWrite, device::OpenExisting, 0);
          if (!h) return std::nullopt;
          std::vector<std::uint8_t> buf(4096);
          auto n = dev_->ReadFile(*h, buf, 0);
          (void)dev_->CloseHandle(*h);
          if (!n) return std::nullopt;
          return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        });
    common::slog::SetDefaultHandler(std::make_shared<common::slog::DiscardHandler>());
    tracker_ = NewKelvoCBTWith(
        common::slog::New(),
        TrackerDeps{lib_, dev_,
                    common::command::NewRunnerOnMachine(m_, {}, common::slog::New(), common::util::SystemTime()),
                    NewDirectorySecurityOn(m_)});
    folder_ = volume_ + ".KelvoAgent";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto found = dev_->FindFiles(folder_ + "\\*.cbt");
    if (found) {
      for (const auto& f : *found) out.push_back(f.name);
    }
    return out;
  }
  std::vector<std::string> powershellCalls() {
    std::vector<std::string> out;
    std::ifstream in(m_->File("powershell.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string guid_, volume_, folder_;
  std::shared_ptr<const platform::winsim::Machine> m_;
  std::shared_ptr<device::Devices> dev_;
  std::shared_ptr<FakeLibrary> lib_;
  std::shared_ptr<kelvoCBT> tracker_;
};

// A change-file folder that is a link to another folder: the link goes,
// what it points to stays, and a folder of the tracker's own takes its
// place.
TEST_F(TrackerMachineTest, LinkedFolderIsReplaced) {
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\elsewhere"));
  ASSERT_TRUE(lib_->WriteChangeFile("D:\\elsewhere\\keep.cbt", ChangeFileTypeVolume, tid(1), SnapshotSetID{tid(2)},
                                    tid(3), "00"));
  ASSERT_TRUE(dev_->CreateDirectoryW(folder_));
  auto h = dev_->CreateFileW(folder_, device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                             device::OpenExisting, device::FlagBackupSemantics | device::FlagOpenReparsePoint);
  ASSERT_TRUE(h) << h.error()->Text();
  ASSERT_TRUE(dev_->DeviceIoControl(*h, device::FsctlSetReparsePoint, symlink("\\??\\D:\\elsewhere"), {}));
  ASSERT_TRUE(dev_->CloseHandle(*h));
  ASSERT_TRUE(dev_->GetFileAttributesW(folder_).value_or(0) & device::FileAttributeReparsePoint);

  lib_->state = KelvoTracking;
  ASSERT_TRUE(tracker_->EndSnapshot(volume_, SnapshotSetID{tid(7)}, true));
  EXPECT_EQ(dev_->GetFileAttributesW(folder_).value_or(0), device::FileAttributeDirectory | device::FileAttributeHidden);
  EXPECT_TRUE(dev_->GetFileAttributesW("D:\\elsewhere\\keep.cbt")) << "the link's target is untouched";
  EXPECT_TRUE(names().empty());
}

TEST_F(TrackerMachineTest, ChangeFilesOnTheVolume) {
  SnapshotSetID set{tid(7)};
  lib_->state = KelvoTracking;
  ASSERT_TRUE(tracker_->EndSnapshot(volume_, set, true));
  EXPECT_EQ(dev_->GetFileAttributesW(folder_).value_or(0), device::FileAttributeDirectory | device::FileAttributeHidden);
  EXPECT_TRUE(powershellCalls().empty()) << "a new folder";

  // Someone compresses the folder and a change file in it; the next use
  // expands both and keeps the files out of deduplication.
  ASSERT_TRUE(lib_->WriteChangeFile(folder_ + "\\old.cbt", ChangeFileTypeVolume, tid(50), set, tid(51), "00"));
  for (auto [path, flags] : {std::pair{folder_, device::FlagBackupSemantics}, {folder_ + "\\old.cbt", 0u}}) {
    auto h = dev_->CreateFileW(path, device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                               device::OpenExisting, flags);
    ASSERT_TRUE(h) << path;
    const std::uint8_t lznt1[2] = {2, 0};
    ASSERT_TRUE(dev_->DeviceIoControl(*h, device::FsctlSetCompression, lznt1, {}));
    ASSERT_TRUE(dev_->CloseHandle(*h));
    ASSERT_TRUE(dev_->GetFileAttributesW(path).value_or(0) & device::FileAttributeCompressed);
  }
  simOK({"fact", "set", "dedup_feature", "installed"});
  simOK({"fact", "set", "dedup_volumes", guid_});
  ASSERT_TRUE(tracker_->EndSnapshot(volume_, set, true));
  EXPECT_FALSE(dev_->GetFileAttributesW(folder_).value_or(0) & device::FileAttributeCompressed);
  EXPECT_FALSE(dev_->GetFileAttributesW(folder_ + "\\old.cbt").value_or(0) & device::FileAttributeCompressed);
  auto calls = powershellCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].ends_with("\t'" + volume_ + "'\t'cbt'")) << calls[2];

  // Three snapshots' bitmaps saved and walked from the first to the third.
  lib_->driver = {{tid(1), SnapshotSetID{tid(1001)}, tid(2), "01", "00"},
                  {tid(2), SnapshotSetID{tid(1002)}, tid(3), "02", "04"},
                  {tid(3), SnapshotSetID{tid(1003)}, tid(4), "80", "80"}};
  common::backup::VolumeInfoWithID vol;
  vol.VolumeInfo = std::make_shared<common::disk::types::VolumeInfo>();
  vol.VolumeInfo->BlockSize = 4096;
  vol.VolumeInfo->Size = 8 * 4096;
  auto r = tracker_->Incremental(vol, volume_, tid(1), tid(3));
  ASSERT_TRUE(r) << r.error()->Text();
  EXPECT_EQ(r->UnchangedBlocks, 5u) << "blocks 0, 1 and 2 changed";
  std::string vol1 = guid_ + "_" + tid(1).String() + "_vol.cbt", vol2 = guid_ + "_" + tid(2).String() + "_vol.cbt",
              shadow2 = guid_ + "_" + tid(2).String() + "_shadow_" + tid(1002).String() + ".cbt";
  EXPECT_EQ(names(), (std::vector<std::string>{vol1, shadow2, vol2})) << "the rest deleted";

  // One change file gone: the walk fails with the missing-file code.
  lib_->driver.clear();
  ASSERT_TRUE(dev_->DeleteFileW(folder_ + "\\" + vol2));
  auto broken = tracker_->Incremental(vol, volume_, tid(1), tid(3));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(errs::HasCode(broken.error(), ErrCodeVolumeMissingChangeFile));

  ASSERT_TRUE(lib_->WriteChangeFile(folder_ + "\\shutdown.cbt", ChangeFileTypeShutdown, tid(9), set, tid(9), "00"));
  ASSERT_TRUE(tracker_->Reset(volume_, tid(1)));
  EXPECT_EQ(names(), (std::vector<std::string>{"shutdown.cbt"}));
}

}  // namespace
}  // namespace kelvo::agent::cbt
