// The tracker through whole snapshots on a powered-on simulated machine: the
// real kelvo-simd runs the change-tracking filter on an NTFS volume, shadow
// copies are made by the machine (kelvo-sim vss create), and the tracker
// runs as a program of the machine with the installed library. What the
// volume really went through comes from the first copy: its copy-on-write
// store saved every 4 KiB cluster written since its moment, whoever wrote
// it (files, raw writes, NTFS's own records).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/cbt/ids.h"
#include "agent/cbt/tracker.h"
#include "common/command/command.h"
#include "common/disk/device/device_posix.h"
#include "platform/winsim/machine.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::cbt {
namespace {

namespace fs = std::filesystem;
namespace device = common::disk::device;
using nlohmann::json;

constexpr std::uint64_t kCluster = 4096;

class TrackerSnapshotTest : public tools::sim::testing::SimMachineFixture {
 protected:
  // Short: the machine's socket path must fit a socket address.
  TrackerSnapshotTest() : SimMachineFixture("ts", {{KELVO_TRACKER_PROBE, "kelvo-tracker-probe"}}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimMachineFixture::SetUp());
    simOK({"disk", "add", "--size", "48M"});
    guid_ = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "D"});
    if (guid_.starts_with("{")) guid_ = guid_.substr(1, guid_.size() - 2);
    volume_ = "\\\\?\\Volume{" + guid_ + "}\\";
    simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
           "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
    fs::path agentDir = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(agentDir);
    fs::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");
    simOK({"power", "on"});
    m_ = std::make_shared<const platform::winsim::Machine>(machine_);
    dev_ = device::NewOnMachine(m_);
  }

  // The probe's debug records (JSON lines) and its results (the other lines).
  struct ProbeOut {
    std::vector<json> records;
    std::vector<std::string> lines;
    std::string all;
  };
  ProbeOut probe(std::vector<std::string> args, bool succeeds = true) {
    auto out = runner_->RunWithOutput((dir_ / "bin" / "kelvo-tracker-probe").string(), args);
    EXPECT_EQ(static_cast<bool>(out), succeeds) << out.output;
    ProbeOut p;
    p.all = out.output;
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{\"")) {
        p.records.push_back(json::parse(line, nullptr, false));
      } else {
        p.lines.push_back(line);
      }
    }
    return p;
  }

  // One snapshot as the service takes it: the tracker prepares, the machine
  // makes the shadow copy (holding the volume's writes while it does), the
  // tracker ends. between runs after the copy and before the end. Returns
  // the new tracking ID and the copy's number.
  std::pair<std::string, int> snapshot(const std::string& set, const std::function<void()>& between = {}) {
    auto prepared = probe({"prepare", volume_, "4096", set});
    EXPECT_EQ(prepared.lines, std::vector<std::string>{"ok"}) << prepared.all;
    json made = json::parse(simOK({"vss", "create", "D"}), nullptr, false);
    int number = made.is_object() ? made["shadows"].at(0)["number"].get<int>() : -1;
    if (between) between();
    auto ended = probe({"end", volume_, set});
    EXPECT_EQ(ended.lines.size(), 1u) << ended.all;
    return {ended.lines.empty() ? "" : ended.lines.back(), number};
  }

  // The clusters a copy has saved: those written since its moment.
  std::set<std::uint64_t> savedClusters(int copy) {
    std::ifstream in(fs::path(machine_) / "vss" / (std::to_string(copy) + ".map"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::uint64_t> out;
    for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
      if (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8) & 1) out.insert(i);
    }
    return out;
  }

  // Raw writes to clusters no file holds, through the volume's handle.
  void writeClusters(std::initializer_list<std::uint64_t> clusters) {
    auto h = dev_->CreateFileW("\\\\.\\D:", device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                               device::OpenExisting, 0);
    ASSERT_TRUE(h) << h.error()->Text();
    std::vector<std::uint8_t> b(kCluster, 0xA7);
    for (auto c : clusters) ASSERT_TRUE(dev_->WriteFile(*h, b, static_cast<std::int64_t>(c * kCluster)));
    ASSERT_TRUE(dev_->CloseHandle(*h));
  }
  void putFile(const std::string& path, std::size_t size, char fill) {
    fs::path host = dir_ / "put.bin";
    std::ofstream(host, std::ios::binary) << std::string(size, fill);
    simOK({"file", "put", "D", path, "--from", host.string()});
  }

  std::vector<std::string> changeFiles() {
    std::vector<std::string> out;
    auto found = dev_->FindFiles(ChangeFileDir(volume_) + "\\*.cbt");
    if (found) {
      for (const auto& f : *found) out.push_back(f.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string guid_, volume_;
  std::shared_ptr<const platform::winsim::Machine> m_;
  std::shared_ptr<device::Devices> dev_;
};

// Runs of the clusters outside changed, over a bitmap of bits clusters.
std::vector<std::string> unchangedRuns(const std::set<std::uint64_t>& changed, std::uint64_t bits) {
  std::vector<std::string> out;
  std::uint64_t start = 0;
  for (std::uint64_t c = 0; c <= bits; ++c) {
    if (c == bits || changed.count(c)) {
      if (c > start) out.push_back(std::to_string(start) + "+" + std::to_string(c - start));
      start = c + 1;
    }
  }
  return out;
}

TEST_F(TrackerSnapshotTest, IncrementalLeavesOutExactlyTheClustersNotWrittenSinceTheBase) {
  const std::string s1 = "11111111-0000-4000-8000-000000000001", s2 = "11111111-0000-4000-8000-000000000002",
                    s3 = "11111111-0000-4000-8000-000000000003";
  auto [t1, copy1] = snapshot(s1);
  ASSERT_FALSE(t1.empty());

  putFile("\\data\\first.bin", 40960, 'a');
  putFile("\\data\\small.txt", 100, 'b');
  writeClusters({6000, 6001});
  auto [t2, copy2] = snapshot(s2);
  ASSERT_FALSE(t2.empty());

  putFile("\\data\\first.bin", 20480, 'c');
  putFile("\\data\\second.bin", 16384, 'd');
  writeClusters({7000});
  std::set<std::uint64_t> written;
  auto [t3, copy3] = snapshot(s3, [&] { written = savedClusters(copy1); });
  ASSERT_FALSE(t3.empty());
  EXPECT_NE(copy1, copy3);

  // The raw writes are there, and NTFS wrote more than the files' data.
  for (std::uint64_t c : {6000, 6001, 7000}) EXPECT_TRUE(written.count(c)) << c;
  EXPECT_GT(written.size(), 3u + 40960 / kCluster + 16384 / kCluster);

  auto inc = probe({"incremental", volume_, t1, t3});
  ASSERT_FALSE(inc.lines.empty()) << inc.all;
  EXPECT_EQ(inc.lines.back(), "unchanged " + std::to_string(8192 - written.size())) << inc.all;
  std::vector<std::string> runs(inc.lines.begin(), inc.lines.end() - 1);
  EXPECT_EQ(runs, unchangedRuns(written, 8192)) << inc.all;

  // The chain: T1's volume file leads to T2's, whose next is the target, so
  // T2's shadow file closes it. Nothing else is merged or kept.
  auto id1 = NewTrackingID(t1), id2 = NewTrackingID(t2);
  ASSERT_TRUE(id1 && id2);
  const std::string dir = ChangeFileDir(volume_);
  std::vector<std::string> included;
  for (const auto& r : inc.records) {
    if (r.is_object() && r.value("msg", "") == "Change file included for bitmap merging") {
      included.push_back(r.value("change_file_path", ""));
    }
  }
  EXPECT_EQ(included, (std::vector<std::string>{VolumeChangeFilePath(dir, guid_, *id1),
                                                VolumeChangeFilePath(dir, guid_, *id2)}))
      << inc.all;
  auto kept = changeFiles();
  std::erase(kept, std::string(shutdownChangeFileName));
  auto name = [&](const std::string& path) { return path.substr(dir.size() + 1); };
  // T2's bitmap ended at T3: its shadow file is named by T3's set.
  std::vector<std::string> want{name(VolumeChangeFilePath(dir, guid_, *id1)),
                                name(VolumeChangeFilePath(dir, guid_, *id2)),
                                name(ShadowChangeFilePath(dir, guid_, *id2, SnapshotSetID(*NewTrackingID(s3))))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);

  // A link of the chain lost: the walk stops with the missing-file code.
  ASSERT_TRUE(dev_->DeleteFileW(VolumeChangeFilePath(dir, guid_, *id2)));
  auto broken = probe({"incremental", volume_, t1, t3}, /*succeeds=*/false);
  EXPECT_NE(std::find(broken.lines.begin(), broken.lines.end(), "code " + std::string(ErrCodeVolumeMissingChangeFile)),
            broken.lines.end())
      << broken.all;
}

}  // namespace
}  // namespace kelvo::agent::cbt
