// Snapshots through the library: the simulated kernel runs in this test's
// process, so that the test can hold and release the volume's writes as a
// shadow copy does, while the installed library is driven by a program of
// the machine.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/command/command.h"
#include "common/disk/device/device_posix.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/registry.h"

namespace kelvo::Src::KelvoDll {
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
    platform::winsim::RegValue v;
    v.type = platform::winsim::RegType::MultiSz;
    v.strings = {sk::kChangeTrackingFilter};
    ASSERT_TRUE(platform::winsim::Registry(m_).Set(sk::kVolumeClassKey, sk::kUpperFilters, v));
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
    std::ofstream(bin_ / "kelvo-machine.conf") << dir_.string() << "\n";
    fs::path agentDir = dir_ / "Program Files" / "kelvo" / "agent";
    fs::create_directories(agentDir);
    fs::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");
    dll_ = (agentDir / "KelvoCBT.dll").string();

    kernel_ = std::make_shared<sk::Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
      kernel_->Shutdown();
    }
    fs::remove_all(bin_);
    MachineFixture::TearDown();
  }

  std::string probe(std::vector<std::string> args) {
    args.insert(args.begin(), dll_);
    auto out = runner_->RunWithOutput((bin_ / "kelvodll-probe").string(), args);
    EXPECT_TRUE(out) << out.output;
    return out.output;
  }
  // A shadow copy's part: hold the volume's writes, then release them.
  void holdAndRelease() {
    ASSERT_EQ(kernel_->SendVolumeControl(guid_, kHold, {}, 0).status, 0u);
    ASSERT_EQ(kernel_->SendVolumeControl(guid_, kRelease, {}, 0).status, 0u);
  }
  // The new tracking ID of a whole snapshot.
  std::string snapshot(const std::string& set) {
    EXPECT_EQ(probe({"prepare", volume_, "4096", set}), "rc 0\n");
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
  std::shared_ptr<sk::Kernel> kernel_;
  std::unique_ptr<sk::Server> server_;
  std::thread thread_;
  std::shared_ptr<command::Runner> runner_ = command::NewRunner();
};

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
  EXPECT_EQ(probe({"info", volume_, first}), "rc 0 id " + first + " blocksize 4096 blockcount 8192 written 2\n");
  EXPECT_EQ(probe({"delete", volume_, first}), "rc 0\n");
  EXPECT_EQ(probe({"ids", volume_}), "rc 0 count 0\n");
  EXPECT_EQ(probe({"info", volume_, first}).substr(0, 8), "rc 1168 ");
}

}  // namespace
}  // namespace kelvo::Src::KelvoDll
