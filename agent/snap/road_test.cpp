// The road of one change-tracked snapshot on a powered simulated machine:
// kelvo-sim starts kelvo-simd with the change-tracking filter on two NTFS
// volumes, the change-tracking library and the writer-metadata library are
// installed, and a program of the machine makes two snapshot sets with the
// service's own parts around a write (testing/road_probe.cpp): the tracker
// prepares and ends each volume through the installed library and the
// driver, the shadow-copy service holds the volumes' writes at each set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    d_ = simOK({"volume", "add", "--disk", "0", "--size", "64M", "--letter", "D"});
    e_ = simOK({"volume", "add", "--disk", "0", "--size", "64M", "--letter", "E"});
    simOK({"power", "on"});
  }
  std::string d_, e_;
  std::shared_ptr<const winsim::Machine> m_;
};

TEST_F(RoadTest, TwoChangeTrackedSetsAroundAWrite) {
  const std::string dbFile = (dir_ / "agent.db").string();
  auto out = runner_->RunWithOutput((dir_ / "bin" / "snap-road-probe").string(), {dbFile, d_, e_});
  ASSERT_TRUE(out) << out.output;
  // The probe's answer is its last line (log lines may come before it).
  auto at = out.output.rfind("{\"set1\"");
  ASSERT_NE(at, std::string::npos) << out.output;
  auto r = json::parse(out.output.substr(at));

  // Set IDs in braces, one tracking ID per volume.
  for (const char* set : {"set1", "set2"}) {
    const std::string id = r[set];
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
  }
  EXPECT_NE(r["tracking_e"][0], r["tracking_e"][1]);
  EXPECT_NE(r["tracking_d"], r["tracking_e"][0]);

  // The incremental of E: between the sets holds clusters 256-257 and
  // leaves out the clusters around them; the rest it holds is what NTFS
  // itself wrote on E: meanwhile (the tracker's change-file folder and files,
  // the second set's storage file and the metadata they touched).
  bool endsAt256 = false, startsAt258 = false;
  std::uint64_t left = 0;
  for (const auto& run : r["unchanged"]) {
    const std::uint64_t from = run[0], length = run[1];
    endsAt256 |= from + length == 256 && from < 200;
    startsAt258 |= from == 258 && length > 1000;
    left += length;
    EXPECT_FALSE(from < 258 && from + length > 256) << run.dump();
  }
  EXPECT_TRUE(endsAt256) << r["unchanged"].dump();
  EXPECT_TRUE(startsAt258) << r["unchanged"].dump();
  EXPECT_EQ(left, r["unchanged_blocks"].get<std::uint64_t>());
  EXPECT_EQ(r["total_blocks"], 16384u);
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
  auto db = db::DB::New(dbFile, common::event::NewBus());
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->ShadowCopyIDs()->empty());
}

}  // namespace
}  // namespace kelvo::agent::snap
