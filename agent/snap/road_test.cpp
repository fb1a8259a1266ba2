// The road of one change-tracked snapshot on a powered simulated machine:
// kelvo-sim starts kelvo-simd with the change-tracking filter on two NTFS
// volumes, C: and E:, the change-tracking library and the writer-metadata
// library are installed, and a program of the machine makes two snapshot
// sets with the service's own parts around writes (testing/road_probe.cpp):
// the tracker prepares and ends each volume through the installed library
// and the driver, the shadow-copy service holds the volumes' writes at each
// set.
//
// What the volumes really went through comes from the copies themselves:
// each copy's copy-on-write map marks every cluster written after its
// moment, whoever wrote it, and block copies of the two copies' devices show
// the volumes at the two moments. The tracker's incremental is checked
// against both, and the copies against independent NTFS tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/db/db.h"
#include "common/command/command.h"
#include "common/event/event.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/filter.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/registry.h"
#include "tools/kelvo-sim/testing.h"

namespace kelvo::agent::snap {
namespace {

namespace fs = std::filesystem;
namespace winsim = ::kelvo::platform::winsim;
namespace sk = ::kelvo::platform::simkernel;
using nlohmann::json;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kClusters = (64u << 20) / kCluster;

std::string slurp(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  std::string out(size, '\0');
  std::ifstream(file, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The clusters a copy's map marks saved: written after the copy's moment.
std::set<std::uint64_t> savedClusters(const fs::path& map) {
  std::string bytes = slurp(map);
  std::set<std::uint64_t> out;
  for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
    if (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8) & 1) out.insert(i);
  }
  return out;
}

// Clusters that break a rule: how many, and the first few.
struct Breaches {
  std::vector<std::uint64_t> clusters;
  void Add(std::uint64_t c) { clusters.push_back(c); }
  bool empty() const { return clusters.empty(); }
  std::string Text() const {
    std::string s = std::to_string(clusters.size()) + " cluster(s):";
    for (std::size_t i = 0; i < clusters.size() && i < 12; ++i) s += " " + std::to_string(clusters[i]);
    if (clusters.size() > 12) s += " ...";
    return s;
  }
};

// The user's files the probe writes on C:.
std::string patternFile() {
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return big;
}
const std::string kNote = "the road of one snapshot\r\n";

class RoadTest : public tools::sim::testing::SimMachineFixture {
 protected:
  RoadTest() : SimMachineFixture("road", {{KELVO_ROAD_PROBE, "snap-road-probe"}}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimMachineFixture::SetUp());
    m_ = std::make_shared<const winsim::Machine>(machine_);
    winsim::RegValue v;
    v.type = winsim::RegType::MultiSz;
    v.strings = {sk::kChangeTrackingFilter};
    ASSERT_TRUE(winsim::Registry(m_).Set(sk::kVolumeClassKey, sk::kUpperFilters, v));
    fs::copy_file(KELVO_DLL, fs::path(machine_) / "Program Files/kelvo/agent/KelvoCBT.dll");
    simOK({"disk", "add", "--size", "160M"});
    c_ = simOK({"volume", "add", "--disk", "0", "--size", "64M", "--letter", "C"});
    e_ = simOK({"volume", "add", "--disk", "0", "--size", "64M", "--letter", "E"});
    simOK({"power", "on"});
  }

  // The program's output (both streams) and whether it succeeded.
  std::pair<std::string, bool> tool(const std::string& name, std::vector<std::string> args) {
    auto out = runner_->RunWithOutput(name, args);
    return {out.output, static_cast<bool>(out)};
  }
  // path -> inode address of every entry of an NTFS image, as the Sleuth
  // Kit lists them (its own NTFS reader, not the daemon's).
  std::map<std::string, std::string> listing(const fs::path& image) {
    auto [text, ok] = tool("fls", {"-r", "-p", image.string()});
    EXPECT_TRUE(ok) << text;
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find(":\t"), space = line.find(' ');
      if (tab == std::string::npos || space == std::string::npos || space > tab) continue;
      out[line.substr(tab + 2)] = line.substr(space + 1, tab - space - 1);
    }
    return out;
  }

  std::string c_, e_;
  std::shared_ptr<const winsim::Machine> m_;
};

TEST_F(RoadTest, TwoChangeTrackedSetsAroundWrites) {
  // The agent's store lives where the service keeps it, in one of C:'s
  // system folders: a host folder beside the NTFS volume that is C:.
  auto dbHost = m_->MapPath("C:\\ProgramData\\kelvo\\agent\\agent.db");
  ASSERT_TRUE(dbHost);
  const fs::path dbFile = *dbHost;
  fs::create_directories(dbFile.parent_path());
  const fs::path outDir = dir_ / "out";
  fs::create_directories(outDir);
  auto out = runner_->RunWithOutput((dir_ / "bin" / "snap-road-probe").string(),
                                    {dbFile.string(), c_, e_, outDir.string()});
  ASSERT_TRUE(out) << out.output;
  // The probe's answer is its last line (log lines may come before it).
  auto at = out.output.rfind("{\"C\"");
  ASSERT_NE(at, std::string::npos) << out.output;
  auto r = json::parse(out.output.substr(at));

  // Set IDs in braces, one tracking ID per volume.
  for (const char* set : {"set1", "set2"}) {
    const std::string id = r[set];
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
  }
  EXPECT_NE(r["tracking_e"][0], r["tracking_e"][1]);
  EXPECT_NE(r["tracking_c"][0], r["tracking_c"][1]);
  EXPECT_NE(r["tracking_c"][0], r["tracking_e"][0]);
  // While the sets are open, the store records each of them.
  std::set<std::string> rows(r["shadow_copy_rows"].begin(), r["shadow_copy_rows"].end());
  EXPECT_EQ(rows, (std::set<std::string>{r["set1"], r["set2"]})) << r["shadow_copy_rows"].dump();

  // The program's files and the agent's store stayed in the host folders;
  // the user's files went to the volume.
  EXPECT_TRUE(fs::is_regular_file(fs::path(machine_) / "ProgramData/kelvo/agent/agent.db"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(machine_) / "Program Files/kelvo/agent/KelvoCBT.dll"));
  EXPECT_FALSE(fs::exists(fs::path(machine_) / "drives/C/road"));
  EXPECT_EQ(r["fs"]["note"], kNote);
  EXPECT_TRUE(r["fs"]["db"]);
  EXPECT_TRUE(r["fs"]["dll"]);

  for (const char* v : {"C", "E"}) {
    SCOPED_TRACE(v);
    const json& vol = r[v];
    ASSERT_TRUE(vol.is_object()) << r.dump();
    // Nothing wrote to the volume while its copies were read.
    EXPECT_TRUE(vol["quiet"]);
    EXPECT_EQ(vol["total_blocks"], kClusters);
    std::set<std::uint64_t> changed;
    std::uint64_t next = 0, left = 0;
    for (const auto& run : vol["unchanged"]) {
      const std::uint64_t from = run[0], length = run[1];
      ASSERT_GE(from, next) << "runs out of order: " << run.dump();
      for (; next < from; ++next) changed.insert(next);
      next = from + length;
      left += length;
    }
    for (; next < kClusters; ++next) changed.insert(next);
    EXPECT_EQ(left, vol["unchanged_blocks"].get<std::uint64_t>());

    const fs::path base = outDir / v;
    const auto map1 = savedClusters(base.string() + "1.map"), map2 = savedClusters(base.string() + "2.map");
    const std::string img1 = slurp(base.string() + "1.img"), img2 = slurp(base.string() + "2.img");
    ASSERT_EQ(img1.size(), kClusters * kCluster);
    ASSERT_EQ(img2.size(), kClusters * kCluster);
    auto same = [&](std::uint64_t c) {
      return img1.compare(c * kCluster, kCluster, img2, c * kCluster, kCluster) == 0;
    };

    // Nothing is reported that was not written after S1: the driver starts
    // its new bitmap at S1's hold, before the copy is made.
    Breaches notWritten;
    for (auto c : changed) {
      if (!map1.count(c)) notWritten.Add(c);
    }
    EXPECT_TRUE(notWritten.empty()) << "reported changed, not written after S1: " << notWritten.Text();
    // Everything written between the sets is reported: written after S1 and
    // not after S2, or written after both yet different at the two moments.
    // Clusters written after neither are the same in both copies.
    Breaches missed, differ;
    std::uint64_t differing = 0;
    for (std::uint64_t c = 0; c < kClusters; ++c) {
      const bool in1 = map1.count(c) > 0, in2 = map2.count(c) > 0;
      const bool equal = same(c);
      differing += !equal;
      if (in1 && (!in2 || !equal) && !changed.count(c)) missed.Add(c);
      if (!in1 && !in2 && !equal) differ.Add(c);
    }
    EXPECT_TRUE(missed.empty()) << "written between the sets, not reported: " << missed.Text();
    EXPECT_TRUE(differ.empty()) << "written after neither copy, yet the copies differ: " << differ.Text();
    EXPECT_GT(differing, 0u);

    // S1's copy, read after the writes, is the volume as it was at S1: as
    // the volume read just after S1 was made, but for the clusters already
    // written by then.
    {
      const auto map0 = savedClusters(base.string() + "0.map");
      const std::string img0 = slurp(base.string() + "0.img");
      ASSERT_EQ(img0.size(), kClusters * kCluster);
      Breaches lost, unmapped;
      for (std::uint64_t c = 0; c < kClusters; ++c) {
        if (map0.count(c)) {
          if (!map1.count(c)) unmapped.Add(c);
        } else if (img0.compare(c * kCluster, kCluster, img1, c * kCluster, kCluster) != 0) {
          lost.Add(c);
        }
      }
      EXPECT_TRUE(lost.empty()) << "S1's copy differs from the volume at S1: " << lost.Text();
      EXPECT_TRUE(unmapped.empty()) << "saved chunks dropped from S1's map: " << unmapped.Text();
    }

    // Both copies are consistent NTFS volumes.
    for (const char* n : {"1", "2"}) {
      auto [text, ok] = tool("ntfsfix", {"-n", base.string() + n + ".img"});
      EXPECT_TRUE(ok) << "copy " << n << ": " << text;
    }

    if (std::string(v) == "E") {
      // The raw write at 256-257 and nothing of the clusters around it; the
      // rest is what NTFS itself wrote on E: meanwhile (the tracker's
      // change-file folder and files, the second set's storage file and the
      // metadata they touched).
      bool endsAt256 = false, startsAt258 = false;
      for (const auto& run : vol["unchanged"]) {
        const std::uint64_t from = run[0], length = run[1];
        endsAt256 |= from + length == 256 && from < 200;
        startsAt258 |= from == 258 && length > 1000;
        EXPECT_FALSE(from < 258 && from + length > 256) << run.dump();
      }
      EXPECT_TRUE(changed.count(256) && changed.count(257));
      EXPECT_TRUE(endsAt256) << vol["unchanged"].dump();
      EXPECT_TRUE(startsAt258) << vol["unchanged"].dump();
      const std::string written(2 * kCluster, '\x5A');
      EXPECT_EQ(img2.substr(256 * kCluster, 2 * kCluster), written);
      EXPECT_NE(img1.substr(256 * kCluster, 2 * kCluster), written);
    } else {
      // The user's files: not in S1's copy, in S2's with their content,
      // as an NTFS reader of its own finds them.
      auto files1 = listing(base.string() + "1.img"), files2 = listing(base.string() + "2.img");
      EXPECT_FALSE(files1.empty());
      for (const auto& [path, inode] : files1) EXPECT_NE(path.rfind("road", 0), 0u) << path;
      for (const auto& [name, content] : {std::pair{"road/pattern.bin", patternFile()}, {"road/note.txt", kNote}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(files2.count(name));
        auto [got, ok] = tool("icat", {base.string() + "2.img", files2[name]});
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == content) << got.size() << " bytes, not the " << content.size() << " written";
      }
    }
  }

  // The shadow copy of the first set keeps the volume as it was.
  EXPECT_TRUE(r["volume_changed"]);
  // The copy's storage files, found on the shadow device, are left out of
  // the backup; a volume outside the set has none.
  ASSERT_EQ(r["snapshot_files_e"].size(), 1u);
  const std::string file = r["snapshot_files_e"][0];
  const std::string shadow = r["shadow_e"];
  EXPECT_EQ(file.rfind(shadow + "\\System Volume Information\\", 0), 0u) << file;
  EXPECT_NE(file.find("{3808876b-c176-4e48-b7ae-04046e6cc752}"), std::string::npos) << file;
  EXPECT_TRUE(r["snapshot_files_none"].empty());
  EXPECT_TRUE(r["shadow_kept"]);

  // 56276 and 56277 for each set, 56279 at each close; no set left recorded.
  std::vector<std::uint32_t> ids;
  auto events = winsim::ReadEvents(*m_, "Application");
  ASSERT_TRUE(events);
  for (const auto& e : *events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{56276, 56277, 56276, 56277, 56279, 56279}));
  auto db = db::DB::New(dbFile.string(), common::event::NewBus());
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->ShadowCopyIDs()->empty());
}

}  // namespace
}  // namespace kelvo::agent::snap
