// The allocation sources against a simulated machine: the real kelvo-sim
// builds and powers it (starting the real kelvo-simd, whose NTFS volumes
// are real file systems), and the sources reach it through the device
// calls. What they report is checked against The Sleuth Kit's reading of
// the image and against the holes kelvo-sim punched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/blk/sources.h"
#include "common/command/command.h"
#include "common/disk/device/device_posix.h"
#include "common/errs/eof.h"
#include "platform/winsim/machine.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::blk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MachineSourcesTest : public tools::sim::testing::SimMachineFixture {
 protected:
  MachineSourcesTest() : SimMachineFixture("bs") {}
  json disk(int n) {
    json t = json::parse(simOK({"disk", "list"}));
    for (const auto& d : t["disks"]) {
      if (d["number"] == n) return d;
    }
    return json();
  }
  std::shared_ptr<device::Devices> devices() {
    return device::NewOnMachine(std::make_shared<const platform::winsim::Machine>(machine_));
  }
  static std::vector<Range> all(Ranger& r) {
    std::vector<Range> out;
    for (;;) {
      auto n = r.Next();
      if (!n) {
        EXPECT_TRUE(errs::Is(n.error(), errs::EndOfFile())) << n.error()->Text();
        return out;
      }
      // Adjacent windows may split one free run in two.
      if (!out.empty() && out.back().End() == (*n)->Offset) {
        out.back().Length += (*n)->Length;
      } else {
        out.push_back(**n);
      }
    }
  }
};

TEST_F(MachineSourcesTest, FreeClustersAreTheClearBitsOfTheBitmap) {
  simOK({"disk", "add", "--size", "96M"});
  std::string guid = simOK({"volume", "add", "--disk", "0", "--size", "80M", "--letter", "D"});
  simOK({"power", "on"});
  std::string host = (dir_ / "payload.bin").string();
  std::ofstream(host, std::ios::binary) << std::string(3 << 20, 'k');
  for (const char* name : {"\\a.bin", "\\dir\\b.bin", "\\c.bin"}) simOK({"file", "put", "D", name, "--from", host});

  auto dev = devices();
  auto h = dev->CreateFileW("\\\\?\\Volume{" + guid + "}\\", device::GenericRead, device::FileShareReadWrite,
                            device::OpenExisting, 0);
  ASSERT_TRUE(h) << h.error()->Text();
  auto ranges = all(*NewFreeRanger(NewVolumeBitmapGetter(common::slog::Default(), DeviceFile{dev, *h})));
  ASSERT_TRUE(dev->CloseHandle(*h));
  simOK({"power", "off"});

  // $Bitmap (record 6) as The Sleuth Kit reads it from the image.
  std::string offset = std::to_string(disk(0)["partitions"][0]["start"].get<std::int64_t>() / 512);
  std::string image = machine_ + "/disks/" + disk(0)["image"].get<std::string>();
  auto icat = runner_->RunWithOutput("icat", {"-o", offset, image, "6"});
  ASSERT_TRUE(icat) << icat.output;
  auto fsstat = runner_->RunWithOutput("fsstat", {"-o", offset, image});
  ASSERT_TRUE(fsstat);
  // "Total Cluster Range: 0 - N"
  auto at = fsstat.output.find("Total Cluster Range: 0 - ");
  ASSERT_NE(at, std::string::npos) << fsstat.output;
  std::uint64_t clusters = std::stoull(fsstat.output.substr(at + 25)) + 1;
  std::vector<Range> want;
  for (std::uint64_t c = 0; c < clusters; ++c) {
    bool used = (static_cast<std::uint8_t>(icat.output[c / 8]) >> (c % 8)) & 1;
    if (used) continue;
    if (!want.empty() && want.back().End() == c) {
      ++want.back().Length;
    } else {
      want.push_back({c, 1});
    }
  }
  ASSERT_FALSE(want.empty());
  // The last byte's bits past the volume's end are passed on as the file
  // system set them: leave them out of the comparison.
  while (!ranges.empty() && ranges.back().Offset >= clusters) ranges.pop_back();
  if (!ranges.empty() && ranges.back().End() > clusters) ranges.back().Length = clusters - ranges.back().Offset;
  EXPECT_EQ(ranges, want);
}

// istat's runs of the $DATA attribute: the cluster numbers it lists after
// "Type: $DATA" up to the next blank line, joined into ranges in file order.
std::vector<Range> istatRuns(const std::string& out) {
  std::vector<Range> runs;
  auto at = out.find("Type: $DATA");
  if (at == std::string::npos) return runs;
  at = out.find('\n', at);
  std::istringstream in(out.substr(at + 1));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    std::istringstream words(line);
    for (std::uint64_t c; words >> c;) {
      if (!runs.empty() && runs.back().End() == c) {
        ++runs.back().Length;
      } else {
        runs.push_back({c, 1});
      }
    }
  }
  return runs;
}

TEST_F(MachineSourcesTest, FileClustersAreTheFilesRuns) {
  simOK({"disk", "add", "--size", "32M"});
  simOK({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"});
  simOK({"power", "on"});
  // The volume filled with small files, every other one deleted: a large
  // file written afterwards fills the gaps, a fragmented page file.
  auto dev = devices();
  auto put = [&](const std::string& path, size_t size) -> bool {
    auto h = dev->CreateFileW(path, device::GenericWrite, 0, device::CreateAlways, 0);
    if (!h) return false;
    std::vector<std::uint8_t> data(size, 0x5A);
    auto n = dev->WriteFile(*h, data, 0);
    EXPECT_TRUE(dev->CloseHandle(*h));
    return n && *n == size;
  };
  int files = 0;
  while (files < 200 && put("D:\\f" + std::to_string(files), 256 << 10)) ++files;
  ASSERT_GT(files, 8);
  for (int i = 0; i < files; i += 2) ASSERT_TRUE(dev->DeleteFileW("D:\\f" + std::to_string(i)));
  ASSERT_TRUE(put("D:\\pagefile.sys", 5 << 18));
  json ext = json::parse(simOK({"file", "extents", "D", "\\pagefile.sys"}));
  ASSERT_GT(ext["extents"].size(), 1u) << "the file should be fragmented: " << ext.dump();
  json list = json::parse(simOK({"file", "list", "D", "\\"}));
  std::uint64_t id = 0;
  for (const auto& e : list) {
    if (e["name"] == "pagefile.sys") id = e["file_id"].get<std::uint64_t>();
  }
  ASSERT_NE(id, 0u);

  std::vector<Range> got;
  for (const char* path : {"D:\\pagefile.sys", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\PAGEFILE.SYS"}) {
    SCOPED_TRACE(path);
    auto ranger = NewFileRanger(dev, path);
    got = all(*ranger);
    EXPECT_FALSE(got.empty());
  }
  // A file kept in its record has no clusters.
  simOK({"file", "put", "D", "\\tiny.txt", "--data", "6869"});
  EXPECT_TRUE(all(*NewFileRanger(dev, "D:\\tiny.txt")).empty());
  auto missing = NewFileRanger(dev, "D:\\absent.sys")->Next();
  ASSERT_FALSE(missing);
  EXPECT_FALSE(errs::Is(missing.error(), errs::EndOfFile()));
  simOK({"power", "off"});

  std::string offset = std::to_string(disk(0)["partitions"][0]["start"].get<std::int64_t>() / 512);
  std::string image = machine_ + "/disks/" + disk(0)["image"].get<std::string>();
  auto istat = runner_->RunWithOutput("istat", {"-o", offset, image, std::to_string(id & 0xFFFFFFFFFFFFull)});
  ASSERT_TRUE(istat) << istat.output;
  auto want = istatRuns(istat.output);
  std::sort(want.begin(), want.end(), [](const Range& a, const Range& b) { return a.Offset < b.Offset; });
  // Neighbouring runs of the file that touch on disk are one range here.
  std::vector<Range> joined;
  for (const auto& r : want) {
    if (!joined.empty() && joined.back().End() == r.Offset) {
      joined.back().Length += r.Length;
    } else {
      joined.push_back(r);
    }
  }
  EXPECT_EQ(got, joined);
}

TEST_F(MachineSourcesTest, DeallocatedBlocksAreThePunchedOnes) {
  simOK({"disk", "add", "--size", "8M"});
  simOK({"disk", "add", "--size", "8M", "--sector-size", "4096"});
  // Every block of the images holds data, then two ranges are punched.
  for (int n : {0, 1}) {
    std::ofstream img(machine_ + "/disks/" + disk(n)["image"].get<std::string>(), std::ios::binary | std::ios::in);
    img << std::string(8 << 20, 'd');
  }
  simOK({"power", "on"});
  simOK({"disk", "punch", "0", "1048576", "262144"});
  simOK({"disk", "punch", "0", "7340032", "1048576"});  // to the end
  simOK({"disk", "punch", "1", "4096", "8192"});
  struct Case {
    int disk;
    std::uint64_t blockSize;
    std::vector<Range> punched;
  } cases[] = {
      {0, 512, {{2048, 512}, {14336, 2048}}},
      {1, 4096, {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    auto p = NewLBABitmapProvider(devices(), "\\\\.\\PhysicalDrive" + std::to_string(c.disk));
    ASSERT_TRUE(p) << p.error()->Text();
    EXPECT_EQ((*p)->BlockSize(), c.blockSize);
    EXPECT_EQ((*p)->TotalBlocks(), (8u << 20) / c.blockSize);
    EXPECT_EQ(all(*NewFreeRanger(*p)), c.punched);
    EXPECT_TRUE((*p)->Close());
  }
}

}  // namespace
}  // namespace kelvo::agent::blk
