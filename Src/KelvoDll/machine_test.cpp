// The library as the service meets it: KelvoCBT.dll installed in the
// simulated machine's program directory, loaded with dlopen by a C program
// and by the service's binding, both run as programs of a powered-on
// machine whose volumes hold real NTFS file systems.
#include "platform/winsim/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Src/common/bitmap.h"
#include "Src/common/change_file.h"
#include "Src/common/memory_file.h"
#include "common/command/command.h"
#include "platform/winsim/init.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::Src::KelvoDll {
namespace {

namespace fs = std::filesystem;
namespace c = Src::common;
namespace command = kelvo::common::command;

class MachineTest : public tools::sim::testing::SimMachineFixture {
 protected:
  MachineTest()
      : SimMachineFixture("kd", {{KELVO_DLL_PROBE, "kelvodll-probe"}, {KELVO_CBT_PROBE, "kelvo-cbt-probe"}}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimMachineFixture::SetUp());
    // D: a small NTFS volume; F: too large to track in 512-byte blocks.
    simOK({"disk", "add", "--size", "64M"});
    d_ = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D"});
    simOK({"disk", "add", "--size", "3T"});
    f_ = simOK({"volume", "add", "--disk", "1", "--size", "2560G", "--letter", "F", "--fs", "FAT32"});
    simOK({"power", "on"});
    // Installed where the service looks for it.
    fs::path agentDir = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(agentDir);
    fs::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");
    dll_ = (agentDir / "KelvoCBT.dll").string();
  }
  std::string run(const std::string& program, std::vector<std::string> args) {
    auto out = runner_->RunWithOutput((dir_ / "bin" / program).string(), args);
    EXPECT_TRUE(out) << out.output;
    return out.output;
  }
  std::string probe(std::vector<std::string> args) {
    args.insert(args.begin(), dll_);
    return run("kelvodll-probe", args);
  }
  static std::string guidPath(const std::string& guid) {
    std::string g = guid;
    if (g.starts_with("{")) g = g.substr(1, g.size() - 2);
    return "\\\\?\\Volume{" + g + "}\\";
  }

  // A change file as the driver writes one, put on D: at path.
  void putChangeFile(const std::string& path, std::uint32_t blockSize, std::uint32_t blockCount,
                     std::vector<std::uint32_t> blocks) {
    c::KELVOCBT_TRACKING_BITMAP* b = nullptr;
    ASSERT_EQ(c::BitmapCreateRoot(blockSize, blockCount, 0, 1, &b), c::STATUS_SUCCESS);
    for (auto k : blocks) ASSERT_EQ(c::BitmapMark(b, std::uint64_t{k} * blockSize, blockSize), c::STATUS_SUCCESS);
    c::MemoryChangeFile mem;
    std::uint64_t written = 0;
    ASSERT_EQ(c::ChangeFileWrite(b, c::KELVOCBT_CHANGE_FILE_VOLUME, &mem, &written), c::STATUS_SUCCESS);
    c::BitmapFree(b);
    fs::path host = dir_ / "cf.bin";
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(mem.bytes().data()), static_cast<std::streamsize>(mem.bytes().size()));
    simOK({"file", "put", "D", path, "--from", host.string()});
  }

  std::string dll_, d_, f_;
};

TEST_F(MachineTest, TooManyBlocksIsRefusedBeforeTheDriver) {
  EXPECT_EQ(probe({"exports"}), "exports 14\n");
  // 2.5 TiB in 512-byte blocks is more than 2^32 blocks.
  EXPECT_EQ(probe({"prepare", guidPath(f_), "512"}), "rc 223\n");
  // The service's binding keeps the library's code in its error chain.
  auto out = run("kelvo-cbt-probe", {"prepare", guidPath(f_), "512", "223"});
  EXPECT_NE(out.find("error preparing CBT for snapshot failed"), std::string::npos) << out;
  EXPECT_NE(out.find("has 223 true"), std::string::npos) << out;
}

TEST_F(MachineTest, ChangeFilesOfTheVolumeAreReadAndMerged) {
  // The volume's 8191 clusters in 4096-byte blocks, as preparing the volume
  // counts them.
  putChangeFile("\\.KelvoAgent\\1.cbt", 4096, 8191, {0, 5, 4095, 8190});
  putChangeFile("\\.KelvoAgent\\2.cbt", 4096, 8191, {5, 7});
  putChangeFile("\\.KelvoAgent\\doubled.cbt", 8192, 4096, {1, 100});
  putChangeFile("\\.KelvoAgent\\other.cbt", 4096, 4096, {1});
  const std::string one = "D:\\.KelvoAgent\\1.cbt", two = "D:\\.KelvoAgent\\2.cbt";

  EXPECT_EQ(probe({"info", one}), "rc 0 kind 2328 blocksize 4096 blockcount 8191\n");
  EXPECT_EQ(probe({"bitmap", one, two}), "rc 0 size 1024 bits 0 5 7 4095 8190\nfreed 1\n");
  EXPECT_EQ(run("kelvo-cbt-probe", {"bitmap", one, two}), "size 1024 bits 0 5 7 4095 8190\n");
  // Blocks of twice the cluster size stand for two clusters each.
  EXPECT_EQ(probe({"bitmap", "D:\\.KelvoAgent\\doubled.cbt"}), "rc 0 size 1024 bits 2 3 200 201\nfreed 1\n");
  // Refused: a chain mixing block sizes, a file that is not of this volume,
  // a file that is not there.
  EXPECT_EQ(probe({"bitmap", one, "D:\\.KelvoAgent\\doubled.cbt"}), "rc 13 size 0 bits\n");
  EXPECT_EQ(probe({"info", "D:\\.KelvoAgent\\other.cbt"}), "rc 13 kind 0 blocksize 0 blockcount 0\n");
  auto missing = probe({"info", "D:\\.KelvoAgent\\none.cbt"});
  EXPECT_TRUE(missing.starts_with("rc ") && !missing.starts_with("rc 0 ")) << missing;
}

TEST_F(MachineTest, DriverFileVersion) {
  EXPECT_NE(run("kelvo-cbt-probe", {"sysversion"}).find("error"), std::string::npos) << "no driver installed yet";
  platform::winsim::Machine m(machine_);
  ASSERT_TRUE(platform::winsim::WriteVersionedImage(m, "C:\\Windows\\System32\\drivers\\KelvoCBT.sys", "2.7.1.40",
                                                    "change tracking"));
  EXPECT_EQ(run("kelvo-cbt-probe", {"sysversion"}), "2.7.1.40\n");
}

// With the change-tracking filter on the volume stack: the controls reach
// the driver through the library, on handles with the access each needs.
TEST_F(MachineTest, ControlsReachTheDriver) {
  simOK({"power", "off"});
  simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
         "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
  simOK({"power", "on"});
  const std::string v = guidPath(d_);
  EXPECT_EQ(probe({"state", v}), "rc 0 state 0\n");
  EXPECT_EQ(probe({"enable", v}), "rc 0\n");
  EXPECT_EQ(probe({"enable", "D:"}), "rc 0\n") << "enabling again changes nothing";
  EXPECT_EQ(probe({"state", v}), "rc 0 state 1\n");
  EXPECT_EQ(probe({"prepare", v, "4096"}), "rc 0\n");
  // No shadow copy held the volume's writes: the snapshot did not happen,
  // and no tracking ID comes out of it.
  auto end = probe({"end", v});
  EXPECT_FALSE(end.starts_with("rc 0 ")) << end;
  EXPECT_TRUE(end.ends_with(" id 00000000000000000000000000000000\n")) << end;
  EXPECT_EQ(probe({"ids", v}), "rc 0 count 0\n");
  EXPECT_EQ(probe({"info", v, "00000000000000000000000000000000"}).substr(0, 9), "rc 1168 i");
  // Writing change files: the live bitmap cannot be written this way, and
  // an ID the driver does not hold is not found (the privilege switched on
  // for the call and off again on the way).
  const std::string vf = "D:\\.KelvoAgent\\v.cbt", sf = "D:\\.KelvoAgent\\s.cbt";
  EXPECT_EQ(probe({"changes", v, "2e0048c9bb7de742b8b9d56bfa7afe3d", vf, sf}), "rc 87\n");
  EXPECT_EQ(probe({"changes", v, "0102030405060708090a0b0c0d0e0f10", vf, sf}), "rc 1168\n");
  EXPECT_EQ(probe({"disable", v}), "rc 0\n");
  EXPECT_EQ(probe({"state", v}), "rc 0 state 0\n");
}

}  // namespace
}  // namespace kelvo::Src::KelvoDll
