// Snapshots through the change-tracking library: the simulated kernel runs
// in this test's process with the daemon's NTFS driver compiled in, so that
// the test can hold and release the volume's writes as a shadow copy does,
// while the installed library is driven by programs of the machine: a C
// program loading it with dlopen, and the service's binding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/command/command.h"
#include "common/disk/device/device_posix.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/registry.h"
#include "tools/kelvo-simd/ntfs.h"

namespace kelvo::tools::simd {
namespace {

namespace fs = std::filesystem;
namespace sk = platform::simkernel;
namespace device = kelvo::common::disk::device;
namespace command = kelvo::common::command;

constexpr std::uint32_t kHold = 0x53C000, kRelease = 0x53C004;

class SnapshotTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(useFilter(sk::kChangeTrackingFilter));
    addDisk("gpt", 48 * sk::testing::MiB);
    sk::VolumeParams d;
    d.disk = 0, d.size = 32 * sk::testing::MiB, d.letter = "D";
    guid_ = addVolume(d);
    volume_ = "\\\\?\\Volume{" + guid_ + "}\\";
    // The program, hard-linked beside its machine's configuration; the
    // library in the machine's program directory.
    bin_ = fs::path(KELVO_TEST_DIR) / ("snap" + std::to_string(::getpid()));
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::create_hard_link(KELVO_DLL_PROBE, bin_ / "kelvodll-probe");
    fs::create_hard_link(KELVO_CBT_PROBE, bin_ / "kelvo-cbt-probe");
    std::ofstream(bin_ / "kelvo-machine.conf") << dir_.string() << "\n";
    fs::path agentDir = dir_ / "Program Files" / "kelvo" / "agent";
    fs::create_directories(agentDir);
    fs::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");
    dll_ = (agentDir / "KelvoCBT.dll").string();

    ASSERT_NO_FATAL_FAILURE(serve(ntfs::NewMounter()));
  }
  void TearDown() override {
    stopServing();
    fs::remove_all(bin_);
    MachineFixture::TearDown();
  }

  std::string run(const std::string& program, std::vector<std::string> args) {
    auto out = runner_->RunWithOutput((bin_ / program).string(), args);
    EXPECT_TRUE(out) << out.output;
    return out.output;
  }
  std::string probe(std::vector<std::string> args) {
    args.insert(args.begin(), dll_);
    return run("kelvodll-probe", args);
  }
  // A shadow copy's part: hold the volume's writes, then release them.
  void holdAndRelease() {
    ASSERT_EQ(kernel_->SendVolumeControl(guid_, kHold, {}, 0).status, 0u);
    ASSERT_EQ(kernel_->SendVolumeControl(guid_, kRelease, {}, 0).status, 0u);
  }
  // The new tracking ID of a whole snapshot.
  std::string snapshot(const std::string& set, const std::string& blockSize = "4096") {
    EXPECT_EQ(probe({"prepare", volume_, blockSize, set}), "rc 0\n");
    holdAndRelease();
    auto out = probe({"end", volume_, set});
    EXPECT_TRUE(out.starts_with("rc 0 id ")) << out;
    return out.size() >= 40 ? out.substr(8, 32) : "";
  }
  void writeBlock(std::uint64_t block) {
    auto dev = device::NewOnMachine(m_);
    auto h = dev->CreateFileW("\\\\.\\D:", device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                              device::OpenExisting, 0);
    ASSERT_TRUE(h) << h.error()->Text();
    std::vector<std::uint8_t> b(4096, 0x5C);
    ASSERT_TRUE(dev->WriteFile(*h, b, static_cast<std::int64_t>(block * 4096)));
    ASSERT_TRUE(dev->CloseHandle(*h));
  }

  std::string guid_, volume_, dll_;
  fs::path bin_;
  std::shared_ptr<command::Runner> runner_ = command::NewRunner();
};

// The whole round: the clusters written between two snapshots come back
// as the merged bitmap of the change file the driver wrote for them.
TEST_F(SnapshotTest, ChangesBetweenSnapshotsComeBackAsClusters) {
  // The folder of the change files.
  auto put = kernel_->Admin({{"op", "file_put"}, {"volume", "\\\\.\\D:"}, {"path", "\\.KelvoAgent\\keep"},
                             {"data", "00"}});
  ASSERT_EQ(put.status, 0u);
  ASSERT_EQ(probe({"enable", volume_}), "rc 0\n");
  std::string first = snapshot("1");
  // Clusters no file holds: raw writes leave the file system as it was.
  for (std::uint64_t cluster : {6000, 6001, 7000}) writeBlock(cluster);
  std::string second = snapshot("2");

  const std::string vf = "D:\\.KelvoAgent\\" + first + ".cbt", sf = "D:\\.KelvoAgent\\" + first + ".shadow.cbt";
  EXPECT_EQ(probe({"changes", volume_, first, vf, sf}), "rc 0\n");
  EXPECT_EQ(probe({"info", vf}), "rc 0 kind 2328 blocksize 4096 blockcount 8191\n");
  // No shadow copy wrote to the split child: its file marks nothing.
  EXPECT_EQ(probe({"info", sf}), "rc 0 kind 2329 blocksize 4096 blockcount 8191\n");
  EXPECT_EQ(probe({"bitmap", sf}), "rc 0 size 1024 bits\nfreed 1\n");
  EXPECT_EQ(probe({"bitmap", vf}), "rc 0 size 1024 bits 6000 6001 7000\nfreed 1\n");
  EXPECT_EQ(run("kelvo-cbt-probe", {"bitmap", vf}), "size 1024 bits 6000 6001 7000\n");

  // The service doubles the block size when a volume has too many
  // clusters: a changed block then comes back as both of its clusters, and
  // a chain mixing the two sizes is refused.
  writeBlock(6500);
  std::string third = snapshot("3", "8192");
  writeBlock(6601);
  snapshot("4", "8192");
  auto files = [&](const std::string& id) {
    return std::pair{"D:\\.KelvoAgent\\" + id + ".cbt", "D:\\.KelvoAgent\\" + id + ".shadow.cbt"};
  };
  auto [v2, s2] = files(second);
  auto [v3, s3] = files(third);
  ASSERT_EQ(probe({"changes", volume_, second, v2, s2}), "rc 0\n");
  ASSERT_EQ(probe({"changes", volume_, third, v3, s3}), "rc 0\n");
  EXPECT_EQ(probe({"info", v3}), "rc 0 kind 2328 blocksize 8192 blockcount 4096\n");
  EXPECT_EQ(probe({"bitmap", v3}), "rc 0 size 1024 bits 6600 6601\nfreed 1\n");
  EXPECT_EQ(probe({"bitmap", v2, v3}), "rc 13 size 0 bits\n");

  // A change file with a second name could be any file outside the folder:
  // neither read nor handed to the driver.
  auto link = kernel_->Admin({{"op", "file_link"},
                              {"volume", "\\\\.\\D:"},
                              {"path", "\\.KelvoAgent\\" + third + ".cbt"},
                              {"link", "\\elsewhere.bin"}});
  ASSERT_EQ(link.status, 0u);
  EXPECT_EQ(probe({"info", v3}), "rc 1142 kind 0 blocksize 0 blockcount 0\n");
  EXPECT_EQ(probe({"bitmap", v3}), "rc 1142 size 0 bits\n");
  EXPECT_EQ(probe({"changes", volume_, third, v3, s3}), "rc 1142\n");
}

TEST_F(SnapshotTest, TrackingIDsOfSnapshots) {
  ASSERT_EQ(probe({"enable", volume_}), "rc 0\n");
  std::string first = snapshot("1");
  EXPECT_EQ(probe({"state", volume_}), "rc 0 state 2\n");
  writeBlock(3);
  writeBlock(5);
  std::string second = snapshot("2");
  EXPECT_NE(first, second);

  // The ended bitmap is listed under the first snapshot's ID and counts the
  // writes between the two snapshots.
  EXPECT_EQ(probe({"ids", volume_}), "rc 0 count 1 " + first + "\n");
  EXPECT_EQ(probe({"info", volume_, first}), "rc 0 id " + first + " blocksize 4096 blockcount 8191 written 2\n");
  EXPECT_EQ(probe({"delete", volume_, first}), "rc 0\n");
  EXPECT_EQ(probe({"ids", volume_}), "rc 0 count 0\n");
  EXPECT_EQ(probe({"info", volume_, first}).substr(0, 8), "rc 1168 ");
}

}  // namespace
}  // namespace kelvo::tools::simd
