// Change tracking under a hostile run of a simulated machine: two tracked
// NTFS volumes take raw writes and file writes, snapshot sets, orderly
// reboots and crashes at chosen moments (in the middle of a snapshot set,
// in the middle of the shutdown save), in a random order drawn from a
// seed. After every snapshot set the tracker's incremental from the
// previous set's tracking ID is checked against what really changed: the
// clusters that the previous set's shadow copy saved before they were
// overwritten. It must leave none of them out, or refuse with one of the
// tracker's codes (the backup then falls back).
//
// KELVO_TORTURE_SEED picks the seed (printed either way);
// KELVO_TORTURE_STEPS the number of steps (a short run by default).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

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

struct Volume {
  std::string letter, guid, path;
  std::uint64_t clusters = 0;
  // The last snapshot set that gave the volume a tracking ID: the base of
  // the next incremental, and the shadow copy that saw what changed since.
  std::string base;
  int baseCopy = -1;
};

struct Tally {
  int steps = 0, sets = 0, checked = 0, refused = 0, reboots = 0, crashes = 0;
};

class TrackerTorture : public tools::sim::testing::SimMachineFixture {
 protected:
  TrackerTorture() : SimMachineFixture("tt", {{KELVO_TRACKER_PROBE, "kelvo-tracker-probe"}}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimMachineFixture::SetUp());
    // D: has room for the shutdown file (512 MiB), so its bitmap goes
    // through orderly reboots; E: has none, so every reboot ends its chain.
    simOK({"disk", "add", "--size", "720M"});
    for (auto [letter, size] : {std::pair{"D", 640}, std::pair{"E", 16}}) {
      Volume v;
      v.letter = letter;
      v.guid = simOK({"volume", "add", "--disk", "0", "--size", std::to_string(size) + "M", "--letter", letter});
      if (v.guid.starts_with("{")) v.guid = v.guid.substr(1, v.guid.size() - 2);
      v.path = "\\\\?\\Volume{" + v.guid + "}\\";
      v.clusters = std::uint64_t(size) * 1024 * 1024 / kCluster;
      volumes_.push_back(v);
    }
    simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
           "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
    fs::path agentDir = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
    fs::create_directories(agentDir);
    fs::copy_file(KELVO_DLL, agentDir / "KelvoCBT.dll");
    simOK({"power", "on"});
    m_ = std::make_shared<const platform::winsim::Machine>(machine_);
  }

  std::vector<std::string> probe(std::vector<std::string> args) {
    auto out = runner_->RunWithOutput((dir_ / "bin" / "kelvo-tracker-probe").string(), args);
    std::vector<std::string> lines;
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("{\"")) lines.push_back(line);
    }
    return lines;
  }

  // Raw writes of the volume's last sixteenth (but its last cluster, where
  // NTFS keeps the boot sector's copy): NTFS fills a volume from the start,
  // so the file system stays mountable.
  void rawWrite(const Volume& v, std::uint64_t first, std::uint64_t count, std::uint8_t fill) {
    auto dev = device::NewOnMachine(m_);
    auto h = dev->CreateFileW("\\\\.\\" + v.letter + ":", device::GenericRead | device::GenericWrite,
                              device::FileShareReadWrite, device::OpenExisting, 0);
    ASSERT_TRUE(h) << h.error()->Text();
    std::vector<std::uint8_t> b(count * kCluster, fill);
    ASSERT_TRUE(dev->WriteFile(*h, b, static_cast<std::int64_t>(first * kCluster)));
    ASSERT_TRUE(dev->CloseHandle(*h));
  }
  void fileWrite(const Volume& v, const std::string& name, std::size_t size, char fill) {
    fs::path host = dir_ / "put.bin";
    std::ofstream(host, std::ios::binary) << std::string(size, fill);
    simOK({"file", "put", v.letter, "\\data\\" + name, "--from", host.string()});
  }

  // The clusters a copy saved: those written since its moment.
  std::set<std::uint64_t> savedClusters(int copy) {
    std::ifstream in(fs::path(machine_) / "vss" / (std::to_string(copy) + ".map"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::uint64_t> out;
    for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
      if (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8) & 1) out.insert(i);
    }
    return out;
  }

  void powerOn() { simOK({"power", "on"}); }

  std::shared_ptr<const platform::winsim::Machine> m_;
  std::vector<Volume> volumes_;
};

std::string SetGUID(std::mt19937_64& rng) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(rng()),
                static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFF),
                static_cast<unsigned>(rng() & 0xFFF), static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Where a snapshot set stops when the machine crashes in its middle.
enum class SetCrash { None, AfterPrepare, AfterCopies, AfterFirstEnd };

TEST_F(TrackerTorture, IncrementalsHoldEveryChangeOrRefuse) {
  const std::uint64_t seed = EnvNumber("KELVO_TORTURE_SEED", std::random_device{}());
  const std::uint64_t steps = EnvNumber("KELVO_TORTURE_STEPS", 10);
  std::printf("torture seed %llu, %llu steps\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(steps));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  Tally tally;

  // One snapshot set of both volumes as the service makes it; a crash may
  // cut it short.
  auto snapshotSet = [&](SetCrash crash) {
    ++tally.sets;
    const std::string set = SetGUID(rng);
    for (auto& v : volumes_) {
      auto out = probe({"prepare", v.path, "4096", set});
      ASSERT_EQ(out, std::vector<std::string>{"ok"}) << v.letter;
    }
    if (crash == SetCrash::AfterPrepare) return;
    json made = json::parse(simOK({"vss", "create", "D", "E"}), nullptr, false);
    ASSERT_TRUE(made.is_object());
    std::map<std::string, int> copies;
    for (const auto& s : made["shadows"]) {
      copies[lower(s["volume"].get<std::string>())] = s["number"].get<int>();
    }
    if (crash == SetCrash::AfterCopies) return;
    bool first = true;
    for (auto& v : volumes_) {
      if (crash == SetCrash::AfterFirstEnd && !first) return;
      first = false;
      // What changed since the base, before anything writes again.
      std::set<std::uint64_t> truth;
      if (v.baseCopy >= 0) truth = savedClusters(v.baseCopy);
      auto ended = probe({"end", v.path, set});
      ASSERT_EQ(ended.size(), 1u);
      std::string target = ended[0].starts_with("error") ? "" : ended[0];
      if (!v.base.empty() && !target.empty()) {
        auto inc = probe({"incremental", v.path, v.base, target});
        ASSERT_FALSE(inc.empty()) << v.letter;
        std::printf("  %s: incremental %s -> %s: %s (%zu changed)\n", v.letter.c_str(), v.base.c_str(), target.c_str(),
                    inc.back().c_str(), truth.size());
        if (inc.back().starts_with("code e_agent_cbt_")) {
          ++tally.refused;
        } else {
          ASSERT_TRUE(inc.back().starts_with("unchanged ")) << v.letter << ": a refusal without a tracker code: "
                                                            << inc.front();
          ++tally.checked;
          std::set<std::uint64_t> leftOut;
          for (std::size_t i = 0; i + 1 < inc.size(); ++i) {
            std::uint64_t offset = std::stoull(inc[i]), length = std::stoull(inc[i].substr(inc[i].find('+') + 1));
            for (std::uint64_t c = offset; c < offset + length; ++c) {
              if (truth.count(c)) leftOut.insert(c);
            }
          }
          ASSERT_TRUE(leftOut.empty()) << v.letter << ": " << leftOut.size() << " changed clusters left out, first "
                                       << *leftOut.begin() << " (of " << truth.size() << " changed)";
        }
      }
      // The backup engine keeps the new ID whatever the incremental did; a
      // set that gave none leaves the next backup without a base.
      v.base = target;
      std::string origin = lower(v.guid);
      v.baseCopy = target.empty() || !copies.count(origin) ? -1 : copies[origin];
    }
    // Only the copies that are bases stay: each one makes every write slower.
    json all = json::parse(simOK({"vss", "list"}), nullptr, false);
    for (const auto& s : all) {
      int n = s["number"].get<int>();
      bool keep = false;
      for (const auto& v : volumes_) keep = keep || v.baseCopy == n;
      if (!keep) sim({"vss", "delete", "--id", s["id"].get<std::string>()});
    }
  };

  // Each step is printed, so that a failing seed can be read back.
  auto say = [](std::uint64_t step, const std::string& what) {
    std::printf("step %llu: %s\n", static_cast<unsigned long long>(step), what.c_str());
    std::fflush(stdout);
  };
  for (std::uint64_t step = 0; step < steps; ++step) {
    ++tally.steps;
    Volume& v = volumes_[pick(volumes_.size())];
    std::uint64_t what = pick(100);
    if (what < 30) {
      std::uint64_t region = v.clusters / 16, count = 1 + pick(16);
      std::uint64_t first = v.clusters - 1 - region + pick(region - count);
      say(step, "raw write " + v.letter + " " + std::to_string(first) + "+" + std::to_string(count));
      ASSERT_NO_FATAL_FAILURE(rawWrite(v, first, count, static_cast<std::uint8_t>(step)));
    } else if (what < 55) {
      std::string name = "f" + std::to_string(pick(6)) + ".bin";
      std::size_t size = 1 + pick(96 * 1024);
      say(step, "file write " + v.letter + " " + name + " " + std::to_string(size));
      ASSERT_NO_FATAL_FAILURE(fileWrite(v, name, size, static_cast<char>('a' + step % 26)));
    } else if (what < 77) {
      say(step, "snapshot set");
      ASSERT_NO_FATAL_FAILURE(snapshotSet(SetCrash::None));
    } else if (what < 87) {
      ++tally.reboots;
      say(step, "reboot");
      simOK({"power", "reboot"});
    } else if (what < 92) {
      // A crash in the middle of a snapshot set: the set is lost, the bases
      // stay.
      ++tally.crashes;
      SetCrash at = static_cast<SetCrash>(1 + pick(3));
      say(step, "crash in a snapshot set, stage " + std::to_string(static_cast<int>(at)));
      ASSERT_NO_FATAL_FAILURE(snapshotSet(at));
      simOK({"power", "crash"});
      powerOn();
    } else if (what < 97) {
      // A crash while the machine shuts down, the shutdown save included.
      ++tally.crashes;
      auto delay = std::chrono::microseconds(pick(200000));
      say(step, "crash while shutting down, after " + std::to_string(delay.count()) + " us");
      std::thread off([this] {
        auto runner = common::command::NewRunner();
        (void)runner->RunWithOutput((dir_ / "bin" / "kelvo-sim").string(), {"power", "off"});
      });
      std::this_thread::sleep_for(delay);
      sim({"power", "crash"});
      off.join();
      powerOn();
    } else {
      ++tally.crashes;
      say(step, "crash");
      simOK({"power", "crash"});
      powerOn();
    }
    if (HasFatalFailure()) break;
  }
  std::printf("torture seed %llu: %d steps, %d snapshot sets, %d incrementals checked, %d refused, %d reboots, "
              "%d crashes\n",
              static_cast<unsigned long long>(seed), tally.steps, tally.sets, tally.checked, tally.refused,
              tally.reboots, tally.crashes);
}

}  // namespace
}  // namespace kelvo::agent::cbt
