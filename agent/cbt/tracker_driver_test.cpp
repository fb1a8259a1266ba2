// The tracker as the service makes it, against the installed library and
// the change-tracking filter of a simulated machine whose kernel runs in
// this test's process; the tracker runs in a program of that machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/command/command.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/registry.h"

namespace kelvo::agent::cbt {
namespace {

namespace fs = std::filesystem;
namespace sk = platform::simkernel;

class TrackerDriverTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(useFilter(sk::kChangeTrackingFilter));
    // A volume of more than 2^32 - 1 bytes: blocks of one byte are too many
    // for the driver to count (the image stays sparse; the kernel here
    // mounts no file system, its size is all the library asks).
    addDisk("gpt", 6LL << 30);
    sk::VolumeParams d;
    d.disk = 0, d.size = 5LL << 30, d.letter = "D", d.fileSystem = "FAT32";
    volume_ = "\\\\?\\Volume{" + addVolume(d) + "}\\";
    bin_ = fs::path(KELVO_TEST_DIR) / ("td" + std::to_string(::getpid()));
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::create_hard_link(KELVO_TRACKER_PROBE, bin_ / "kelvo-tracker-probe");
    std::ofstream(bin_ / "kelvo-machine.conf") << dir_.string() << "\n";
    fs::path agentDir = dir_ / "Program Files" / "kelvo" / "agent";
    fs::create_directories(agentDir);
    fs::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");

    ASSERT_NO_FATAL_FAILURE(serve());
  }
  void TearDown() override {
    stopServing();
    fs::remove_all(bin_);
    MachineFixture::TearDown();
  }
  // The probe's output: its debug records, then its result on the last
  // line.
  common::command::Output probe(std::vector<std::string> args) {
    return runner_->RunWithOutput((bin_ / "kelvo-tracker-probe").string(), args);
  }
  std::string result(std::vector<std::string> args) {
    std::string out = probe(std::move(args)).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  std::string volume_;
  fs::path bin_;
  std::shared_ptr<common::command::Runner> runner_ = common::command::NewRunner();
};

TEST_F(TrackerDriverTest, PrepareEnablesAndFindsABlockSizeTheDriverCanCount) {
  EXPECT_EQ(result({"loaded", volume_}), "true");
  EXPECT_EQ(result({"state", volume_}), "Disabled");
  auto out = probe({"prepare", volume_, "1"});
  ASSERT_TRUE(out) << out.output;
  EXPECT_TRUE(out.output.ends_with("\nok\n")) << out.output;
  // Each size the library refused, then the one it took.
  for (const char* record : {"\"msg\":\"Block size was too small for volume, retrying with larger block size\",\"block_size\":1",
                             "\"msg\":\"Preparing volume for snapshot\",\"block_size\":2"}) {
    EXPECT_NE(out.output.find(record), std::string::npos) << record << "\n" << out.output;
  }
  EXPECT_EQ(out.output.find("\"block_size\":4"), std::string::npos) << out.output;
  EXPECT_EQ(result({"state", volume_}), "Enabled");
  EXPECT_EQ(result({"disable", volume_}), "ok");
  EXPECT_EQ(result({"state", volume_}), "Disabled");
  // The error's text spans lines (its stack): look for its start.
  auto missing = probe({"state", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"}).output;
  EXPECT_NE(missing.find("\nerror could not get CBT volume state while querying state of volume: "), std::string::npos)
      << missing;
}

}  // namespace
}  // namespace kelvo::agent::cbt
