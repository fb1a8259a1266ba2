/*
 * Runs the guess end to end on a simulated machine in a temporary directory: each row stores a
 * zone name, optionally injects a fault, and compares the IANA name that comes out.
 */
#include "agent/util/timezone/timezone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/util/timezone/timezone_posix.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::util::timezone {
namespace {

namespace winsim = platform::winsim;

TEST(Guess, FromTheMachinesTimeZone) {
  // The process id keeps test processes running at the same time out of each other's directories.
  auto root = std::filesystem::temp_directory_path() / ("tz-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  ASSERT_TRUE(winsim::InitMachine(root.string()));
  winsim::Machine m(root.string());
  struct {
    std::string zone;
    bool fault;
    std::string want;
  } cases[] = {
      {"Pacific Standard Time", false, "America/Los_Angeles"},
      {"UTC", false, "UTC"},
      {"Coordinated Universal Time", false, "UTC"},
      {"Pacifique (heure standard)", false, "UTC"},
      {"W. Europe Standard Time", true, "UTC"},
  };
  for (const auto& c : cases) {
    // The rows share one machine, so a fault left by an earlier row would turn later results into
    // "UTC".
    ASSERT_TRUE(m.Faults().Clear(""));
    if (c.fault) {
      ASSERT_TRUE(m.Faults().Add(*winsim::FaultFromJSON(R"({"op": "GetTimeZoneInformation", "error": 5})"_json)));
    }
    ASSERT_TRUE(winsim::SetFact(m, "time_zone", c.zone));
    EXPECT_EQ(GuessFrom(StandardNameOnMachine(m)), c.want) << c.zone;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelvo::agent::util::timezone
