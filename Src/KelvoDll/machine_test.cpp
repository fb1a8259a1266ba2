// The library as the service meets it: KelvoCBT.dll installed in the
// simulated machine's program directory, loaded with dlopen by a C program
// and by the service's binding, both run as programs of a powered-on
// machine whose volumes hold real NTFS file systems.
#include "platform/winsim/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Src/common/bitmap.h"
#include "Src/common/change_file.h"
#include "Src/common/memory_file.h"
#include "common/command/command.h"
#include "common/disk/device/device_posix.h"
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
    // D: a small NTFS volume; F: too large to track in 512-byte blocks
    // (exFAT, which the machine records without formatting: FAT32 ends at
    // 2 TiB, and formatting 2.5 TiB would only cost time).
    simOK({"disk", "add", "--size", "64M"});
    d_ = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D"});
    simOK({"disk", "add", "--size", "3T"});
    f_ = simOK({"volume", "add", "--disk", "1", "--size", "2560G", "--letter", "F", "--fs", "exFAT"});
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

  // Switches the change-tracking filter on for the machine's volumes;
  // whileOff changes the machine before it is powered on again.
  void addFilter(const std::function<void()>& whileOff = {}) {
    simOK({"power", "off"});
    if (whileOff) whileOff();
    simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
           "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
    simOK({"power", "on"});
  }
  // A shadow copy of a volume made by the machine; the copy's number.
  int shadowCopy(const std::string& letter) {
    auto made = nlohmann::json::parse(simOK({"vss", "create", letter}), nullptr, false);
    return made.is_object() ? made["shadows"].at(0)["number"].get<int>() : -1;
  }
  // The clusters a copy has saved: those written on its volume since its
  // moment.
  std::vector<std::uint64_t> savedClusters(int copy) {
    std::ifstream in(fs::path(machine_) / "vss" / (std::to_string(copy) + ".map"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
      if (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8) & 1) out.push_back(i);
    }
    return out;
  }
  // Raw writes to clusters of a volume that no file holds.
  void writeClusters(const std::string& letter, std::initializer_list<std::uint64_t> clusters) {
    auto dev = kelvo::common::disk::device::NewOnMachine(std::make_shared<const platform::winsim::Machine>(machine_));
    namespace device = kelvo::common::disk::device;
    auto h = dev->CreateFileW("\\\\.\\" + letter + ":", device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                              device::OpenExisting, 0);
    ASSERT_TRUE(h) << h.error()->Text();
    std::vector<std::uint8_t> b(4096, 0x3C);
    for (auto c : clusters) ASSERT_TRUE(dev->WriteFile(*h, b, static_cast<std::int64_t>(c * 4096)));
    ASSERT_TRUE(dev->CloseHandle(*h));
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
  addFilter();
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

// The whole round with the machine's own shadow copies holding the volume
// between prepare and end: the clusters written between two snapshots (the
// file's data, NTFS's own records, raw writes) come back as the merged
// bitmap of the change file the driver wrote, exactly those the first copy
// had to save. The volume is large enough for the shutdown file.
TEST_F(MachineTest, SnapshotsByShadowCopiesTrackTheClustersWrittenBetweenThem) {
  std::string e;
  addFilter([&] {
    simOK({"disk", "add", "--size", "2G"});
    e = simOK({"volume", "add", "--disk", "2", "--size", "1G", "--letter", "E"});
  });
  const std::string v = guidPath(e);
  simOK({"file", "put", "E", "\\.KelvoAgent\\keep", "--from", "/dev/null"});
  EXPECT_EQ(probe({"enable", v}), "rc 0\n");
  EXPECT_EQ(probe({"prepare", v, "4096", "1"}), "rc 0\n");
  int first = shadowCopy("E");
  auto end = probe({"end", v, "1"});
  ASSERT_TRUE(end.starts_with("rc 0 id ")) << end;
  const std::string id = end.substr(8, 32);
  EXPECT_EQ(probe({"state", v}), "rc 0 state 2\n");

  fs::path host = dir_ / "data.bin";
  std::ofstream(host, std::ios::binary) << std::string(24576, 'k');
  simOK({"file", "put", "E", "\\data\\file.bin", "--from", host.string()});
  // Far from the file system's own files in the middle of the volume.
  writeClusters("E", {200000, 200001, 250000});

  EXPECT_EQ(probe({"prepare", v, "4096", "2"}), "rc 0\n");
  int second = shadowCopy("E");
  EXPECT_NE(first, second);
  auto written = savedClusters(first);
  end = probe({"end", v, "2"});
  ASSERT_TRUE(end.starts_with("rc 0 id ")) << end;
  EXPECT_NE(end.substr(8, 32), id);
  for (std::uint64_t c : {200000, 200001, 250000}) {
    EXPECT_NE(std::find(written.begin(), written.end(), c), written.end()) << c;
  }
  EXPECT_GT(written.size(), 3u + 24576 / 4096) << "NTFS wrote its records too";

  // Shutdown tracking, as the service turns it on after each snapshot.
  const std::string shutdownFile = "E:\\.KelvoAgent\\shutdown.cbt";
  EXPECT_EQ(probe({"shutdown-on", v, shutdownFile}), "rc 0\n");
  // The driver holds the file with its deletion pending: every other open,
  // the library's own in a repeated enable, is refused.
  EXPECT_EQ(probe({"shutdown-on", v, shutdownFile}), "rc 5\n");

  // The tracking-ID calls: the ended bitmap under the first ID, written out
  // as change files, then dropped.
  EXPECT_EQ(probe({"ids", v}), "rc 0 count 1 " + id + "\n");
  EXPECT_TRUE(probe({"info", v, id}).starts_with("rc 0 id " + id + " blocksize 4096 blockcount 262143 "));
  const std::string vf = "E:\\.KelvoAgent\\" + id + ".cbt", sf = "E:\\.KelvoAgent\\" + id + ".shadow.cbt";
  EXPECT_EQ(probe({"changes", v, id, vf, sf}), "rc 0\n");
  std::string bits;
  for (auto c : written) bits += " " + std::to_string(c);
  EXPECT_EQ(probe({"bitmap", vf}), "rc 0 size 32768 bits" + bits + "\nfreed 1\n");
  // Nothing wrote to the second copy's device.
  EXPECT_EQ(probe({"bitmap", sf}), "rc 0 size 32768 bits\nfreed 1\n");
  EXPECT_EQ(probe({"delete", v, id}), "rc 0\n");
  EXPECT_EQ(probe({"ids", v}), "rc 0 count 0\n");
  EXPECT_EQ(probe({"shutdown-off", v}), "rc 0\n");
  // Let go, the file went with the driver's handle; enabling makes it anew.
  EXPECT_EQ(probe({"shutdown-on", v, shutdownFile}), "rc 0\n");
  EXPECT_EQ(probe({"shutdown-off", v}), "rc 0\n");
}

}  // namespace
}  // namespace kelvo::Src::KelvoDll
