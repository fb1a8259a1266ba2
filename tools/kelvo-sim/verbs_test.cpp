// kelvo-sim as a user meets it, through kelvo-sim alone (and the tracker
// probe a user runs): files and volume ranges far larger than one request,
// an EFI system partition that a FAT checker accepts, the tracker's chain
// under both spellings of a volume, and the texts of the errors a newcomer
// runs into. What the machine holds is checked with tools nobody here wrote
// (ntfscat, fsck.fat) on the images after power off.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/kelvo-sim/testing.h"

namespace kelvo::tools::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t MiB = 1 << 20;

// Bytes that no run of zeros or repeated pattern could pass for.
std::string noise(size_t n, std::uint64_t seed) {
  std::string b(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(b.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return b;
}

// Read in one piece: the test programs are compiled without optimisation,
// where a character-by-character read of a 100 MiB image takes seconds.
std::string readFile(const fs::path& p, std::size_t limit = std::string::npos) {
  std::ifstream in(p, std::ios::binary);
  std::string b(std::min<std::size_t>(fs::file_size(p), limit), '\0');
  in.read(b.data(), static_cast<std::streamsize>(b.size()));
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

class VerbsTest : public testing::SimMachineFixture {
 protected:
  VerbsTest()
      : SimMachineFixture("vb", {{KELVO_TRACKER_PROBE, "kelvo-tracker-probe"}}) {}

  fs::path hostFile(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A failing command's output (standard output and error).
  std::string simFails(std::vector<std::string> args) {
    auto out = sim(args);
    EXPECT_FALSE(out) << out.output;
    return out.output;
  }
  json volumeRec(const std::string& guid) {
    json tables = json::parse(simOK({"disk", "list"}));
    for (const auto& v : tables["volumes"]) {
      if (v["guid"] == guid) return v;
    }
    return json();
  }
  // A copy of a volume's bytes from its disk image (machine off), sparse
  // where the image reads zeros.
  fs::path volumeBytes(const std::string& guid, const std::string& name) {
    json v = volumeRec(guid);
    json disks = json::parse(simOK({"disk", "list"}))["disks"];
    const json& e = v["extents"].at(0);
    std::string image;
    for (const auto& d : disks) {
      if (d["number"] == e["disk"]) image = machine_ + "/disks/" + d["image"].get<std::string>();
    }
    std::ifstream in(image, std::ios::binary);
    in.seekg(e["offset"].get<std::int64_t>());
    fs::path out = dir_ / name;
    std::int64_t length = e["length"];
    {
      std::ofstream o(out, std::ios::binary);
      std::string buf(MiB, '\0');
      const std::string zeros(MiB, '\0');
      for (std::int64_t at = 0; at < length; at += MiB) {
        in.read(buf.data(), MiB);
        if (buf == zeros) continue;
        o.seekp(at);
        o.write(buf.data(), MiB);
      }
    }
    fs::resize_file(out, static_cast<std::uintmax_t>(length));
    return out;
  }
  // A shell command line's output and status.
  common::command::Output shell(const std::string& line) { return runner_->RunWithOutput("/bin/sh", {"-c", line}); }
};

TEST_F(VerbsTest, LargeFilesGoInWholeOrNotAtAll) {
  simOK({"disk", "add", "--size", "192M"});
  std::string guid = simOK({"volume", "add", "--disk", "0", "--size", "160M", "--letter", "D"});
  // Started from the build tree, as a user starts it: kelvo-simd is found
  // beside kelvo-sim there.
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"--root", machine_, "power", "on"}));

  const std::string small = noise(20 * MiB, 1), large = noise(100 * MiB, 2);
  auto put = sim({"file", "put", "D", "\\data\\small.bin", "--from", hostFile("small", small).string()});
  ASSERT_TRUE(put) << put.output;
  put = sim({"file", "put", "D", "\\data\\large.bin", "--from", hostFile("large", large).string()});
  ASSERT_TRUE(put) << put.output;
  EXPECT_NE(put.output.find("kelvo-sim: put \\data\\large.bin: 100 of 100 MiB"), std::string::npos) << put.output;
  simOK({"file", "get", "D", "\\data\\small.bin", "--to", (dir_ / "small.back").string()});
  EXPECT_TRUE(readFile(dir_ / "small.back") == small);

  // A put that fails half-way (its third piece) leaves the file it would
  // replace as it was, and nothing beside it.
  simOK({"fault", "add", "WriteFile", "--call", "3", "--error", "ERROR_GEN_FAILURE"});
  std::string failed =
      simFails({"file", "put", "D", "\\data\\small.bin", "--from", hostFile("other", noise(20 * MiB, 4)).string()});
  EXPECT_NE(failed.find("put \\data\\small.bin: WriteFile: A device attached to the system is not functioning."),
            std::string::npos)
      << failed;
  simOK({"fault", "clear"});
  // More than the free space: refused before the contents travel.
  fs::path huge = dir_ / "huge";
  std::ofstream(huge).close();
  fs::resize_file(huge, 200 * MiB);
  failed = simFails({"file", "put", "D", "\\data\\huge.bin", "--from", huge.string()});
  EXPECT_NE(failed.find("put \\data\\huge.bin: SetEndOfFile: There is not enough space on the disk."),
            std::string::npos)
      << failed;
  std::vector<std::string> names;
  for (const auto& e : json::parse(simOK({"file", "list", "D", "\\data"}))) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"large.bin", "small.bin"}));

  // What an independent reader finds on the volume's bytes.
  simOK({"power", "off"});
  fs::path vol = volumeBytes(guid, "d.img");
  for (const auto& [name, want] : {std::pair{"small.bin", &small}, {"large.bin", &large}}) {
    fs::path got = dir_ / (std::string(name) + ".ntfscat");
    auto cat = shell("ntfscat " + vol.string() + " /data/" + name + " > " + got.string());
    ASSERT_TRUE(cat) << cat.output;
    EXPECT_TRUE(readFile(got) == *want) << name;
  }
}

TEST_F(VerbsTest, VolumeRangesFromAndToHostFiles) {
  simOK({"disk", "add", "--size", "16M"});
  simOK({"volume", "add", "--disk", "0", "--size", "8M", "--letter", "E", "--fs", "none"});
  simOK({"power", "on"});
  const std::string bytes = noise(MiB, 3);
  fs::path from = hostFile("range", bytes);
  simOK({"volume", "write", "E", "1M", "--from", from.string()});
  simOK({"volume", "read", "E", "1M", "1M", "--to", (dir_ / "range.back").string()});
  EXPECT_TRUE(readFile(dir_ / "range.back") == bytes);
  // --length takes the file's start; the hexadecimal forms still work.
  simOK({"volume", "write", "E", "4096", "--from", from.string(), "--length", "3"});
  simOK({"volume", "write", "E", "4099", "ff"});
  std::string hex;
  for (int i = 0; i < 3; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  }
  EXPECT_EQ(simOK({"volume", "read", "E", "4096", "5"}), hex + "ff00");
}

TEST_F(VerbsTest, EFISystemPartitionsAreFAT) {
  simOK({"disk", "add", "--size", "192M"});
  std::string esp = simOK({"volume", "add", "--disk", "0", "--size", "100M", "--kind", "efi", "--label", "SYSTEM"});
  std::string data = simOK({"volume", "add", "--disk", "0", "--size", "40M", "--fs", "FAT32"});
  for (const auto& guid : {esp, data}) {
    json v = volumeRec(guid);
    EXPECT_EQ(v["file_system"], "FAT32");
    fs::path img = volumeBytes(guid, guid + ".img");
    auto check = shell("fsck.fat -n " + img.string());
    EXPECT_TRUE(check) << check.output;
    std::string boot = readFile(img, 512);
    EXPECT_EQ(boot.substr(0x52, 8), "FAT32   ");
    std::uint32_t serial = 0;
    std::memcpy(&serial, boot.data() + 0x43, 4);
    EXPECT_EQ(serial, v["serial"].get<std::uint32_t>());
  }
}

TEST_F(VerbsTest, TrackerChainUnderBothSpellingsOfAVolume) {
  simOK({"disk", "add", "--size", "48M"});
  std::string guid = simOK({"volume", "add", "--disk", "0", "--size", "32M", "--letter", "E"});
  simOK({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2F802}",
         "UpperFilters", "REG_MULTI_SZ", "KelvoCbt"});
  fs::path agent = fs::path(machine_) / "Program Files" / "kelvo" / "agent";
  fs::create_directories(agent);
  fs::copy_file(KELVO_DLL, agent / "KelvoCBT.dll");
  simOK({"power", "on"});

  auto probe = [&](std::vector<std::string> args) {
    return runner_->RunWithOutput((dir_ / "bin" / "kelvo-tracker-probe").string(), args);
  };
  // The result: the last line that is no debug record.
  auto result = [](const std::string& out) {
    std::string last;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("{\"")) last = line;
    }
    return last;
  };
  auto snapshot = [&](const std::string& volume, const std::string& set) {
    auto prepared = probe({"prepare", volume, "4096", set});
    EXPECT_TRUE(prepared) << prepared.output;
    simOK({"vss", "create", "E"});
    auto ended = probe({"end", volume, set});
    EXPECT_TRUE(ended) << ended.output;
    // The folder the first snapshot made is trusted under every spelling.
    EXPECT_EQ(ended.output.find("not trusted"), std::string::npos) << ended.output;
    return result(ended.output);
  };
  // The chain starts under the drive's spelling (its first snapshot makes
  // the change-file folder) and goes on under the GUID path, as the service
  // spells volumes: one folder, one trust record, so the folder is not made
  // anew (which the driver's open shutdown file would refuse).
  const std::string guidPath = "\\\\?\\Volume{" + guid + "}\\";
  std::string t1 = snapshot("E:", "11111111-1111-1111-1111-111111111111");
  simOK({"file", "put", "E", "\\a.bin", "--data", "0102"});
  // Across a reboot: the driver writes its shutdown file and holds it open
  // (a folder made anew would fail on it, or lose it).
  simOK({"power", "reboot"});
  std::string t2 = snapshot(guidPath, "22222222-2222-2222-2222-222222222222");
  std::string t3 = snapshot(guidPath, "33333333-3333-3333-3333-333333333333");
  ASSERT_FALSE(t1.empty() || t2.empty() || t3.empty()) << t1 << " " << t2 << " " << t3;
  auto inc = probe({"incremental", guidPath, t2, t3});
  ASSERT_TRUE(inc) << inc.output;
  EXPECT_TRUE(result(inc.output).starts_with("unchanged ")) << inc.output;

  // Errors: on standard error, with a status that says so.
  auto missing = probe({"incremental", guidPath, "44444444-4444-4444-4444-444444444444", t3});
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.output.find("\nerror "), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("failed to find a volume change file for tracking ID"), std::string::npos)
      << missing.output;
  EXPECT_EQ(missing.output.find("shutdown.cbt"), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("\ncode "), std::string::npos) << missing.output;
  auto bare = probe({"state", "E"});
  EXPECT_FALSE(bare);
  EXPECT_NE(bare.output.find("VOLUME E: name a drive as E:"), std::string::npos) << bare.output;
  EXPECT_NE(bare.output.find("(not the shadow-copy set's ID)"), std::string::npos) << bare.output;
  auto unknown = probe({"state", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"});
  EXPECT_FALSE(unknown);
  EXPECT_NE(unknown.output.find("\nerror could not get CBT volume state"), std::string::npos) << unknown.output;
}

TEST_F(VerbsTest, ErrorsSayWhatIsWrong) {
  simOK({"disk", "add", "--size", "512M"});
  simOK({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "R", "--read-only"});
  simOK({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"});
  // A bin folder without the kernel's program.
  fs::create_directories(dir_ / "lone");
  fs::create_hard_link(KELVO_SIM, dir_ / "lone" / "kelvo-sim");
  std::string lone = (dir_ / "lone" / "kelvo-sim").string();
  auto off = runner_->RunWithOutput(lone, {"--root", machine_, "power", "on"});
  EXPECT_FALSE(off);
  EXPECT_NE(off.output.find("the simulated kernel's program " + (dir_ / "lone" / "kelvo-simd").string() +
                            ": No such file or directory"),
            std::string::npos)
      << off.output;

  simOK({"power", "on"});
  const std::string nowhere = (dir_ / "nowhere").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--root", nowhere, "disk", "list"},
       "no machine at " + nowhere + " (make one with \"kelvo-sim init " + nowhere + "\")"},
      {{"--root", nowhere, "power", "on"}, "no machine at " + nowhere},
      {{"volume", "add", "--disk", "0", "--size", "10G"}, "disk 0 has room for 478 MiB more; the volume needs 10 GiB"},
      {{"volume", "write", "R", "0", "00"}, "CreateFileW: The media is write protected."},
      {{"file", "put", "R", "\\x", "--data", "00"}, "put \\x: CreateFileW: The media is write protected."},
      {{"file", "put", "D", "\\x"}, "give the data either as hexadecimal digits or with --from FILE"},
      {{"file", "put", "D", "\\..\\x", "--data", "00"}, "path leaves the volume: \\..\\x"},
      {{"file", "get", "D", "\\nope"}, "get \\nope: CreateFileW: The system cannot find the file specified."},
      {{"volume", "write", "D", "0", "--from", nowhere}, "open " + nowhere + ": No such file or directory"},
      {{"volume", "write", "D", "0", "00", "--length", "1"}, "--length 1 needs --from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string out = simFails(c.args);
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
  }
}

// The check after the test groups, on a run of the test's own making: a
// program the machine started with an environment of its own carries no
// mark of its run; it is found by its place in the run's folder of the
// build tree, where its program is still there (the shell test of the
// check, scripts/check-machine-leftovers-test.sh, removes it too), and
// ended. Every other process of a run is found by the mark alone, which the
// group's program therefore carries in its environment under ctest.
class LeftoverCheckTest : public VerbsTest {
 protected:
  LeftoverCheckTest() { base_ = testing::RunDir(KELVO_TEST_DIR, run_); }
  void TearDown() override {
    VerbsTest::TearDown();
    std::error_code ec;
    fs::remove(base_, ec);  // the made-up run's folder, empty once its machine went
  }
  const std::string run_ = testing::TestRun() + "-check" + std::to_string(::getpid());
};

TEST_F(LeftoverCheckTest, FindsTheProgramsOfItsRunsMachines) {
  // Under ctest (the shell that ctest starts for a group becomes the test
  // program, ctest's child) the run's mark, ctest's process ID, is in this
  // program's environment as the check reads it (/proc/<pid>/environ), and
  // so in that of every process a test starts: the peers, the guard shells,
  // the machines' kernels and holders. A mark set but not exported leaves
  // them to run on unfound.
  std::error_code ec;
  const fs::path parent = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", ec);
  if (parent.filename().string().starts_with("ctest")) {
    const std::string mark = "KELVO_TEST_RUN=" + std::to_string(::getppid());
    std::ifstream in("/proc/self/environ", std::ios::binary);
    bool marked = false;
    for (std::string var; std::getline(in, var, '\0');) marked |= var == mark;
    EXPECT_TRUE(marked) << "the group's program, run by " << parent << ", carries no " << mark
                        << " in its environment";
  }

  const int pid = std::stoi(simOK({"process", "start", "C:\\Windows\\System32\\LogonUI.exe"}));
  const std::string build = fs::path(KELVO_TEST_DIR).parent_path().string();
  auto check = [&] { return runner_->RunWithOutput("bash", {KELVO_LEFTOVER_CHECK, "--run", run_, build}); };
  auto runs = [&] { return fs::exists("/proc/" + std::to_string(pid) + "/exe"); };

  auto left = check();
  EXPECT_FALSE(left);
  EXPECT_NE(left.output.find("left running after its test: process " + std::to_string(pid) + ", " + machine_ +
                             "/Windows/System32/LogonUI.exe ("),
            std::string::npos)
      << left.output;
  EXPECT_FALSE(runs()) << "the check ends what it finds";
  auto again = check();
  EXPECT_TRUE(again) << again.output;
}

// A test whose process is killed in its middle, as a ctest time-out kills a
// group: run only by the next test, as a program of its own.
TEST_F(VerbsTest, DISABLED_KilledInItsMiddle) {
  simOK({"process", "start", "C:\\Windows\\System32\\LogonUI.exe"});
  std::ofstream(std::getenv("KELVO_KILLED_TEST_NOTE")) << dir_.string() << "\n";
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

// The machine of a test that never reached its tear-down is crashed and
// removed all the same.
TEST_F(VerbsTest, AKilledTestsMachineGoesWithIt) {
  const std::string note = (dir_ / "killed-test").string(), out = (dir_ / "killed-test.out").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_filter=VerbsTest.DISABLED_KilledInItsMiddle",
                                "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env{"KELVO_KILLED_TEST_NOTE=" + note};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&files);

  // Waits (real time, bounded) until pred holds.
  auto eventually = [](auto pred) {
    for (int i = 0; i < 1200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  std::string killedDir;
  const bool noted = eventually([&] {
    std::ifstream in(note);
    return std::getline(in, killedDir) && !killedDir.empty();
  });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(noted) << readFile(out);
  auto runsThere = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec).string().starts_with(killedDir + "/")) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !runsThere() && !fs::exists(killedDir); })) << killedDir;
  // What the guard missed ends here.
  if (fs::exists(killedDir)) {
    runner_->RunWithOutput(killedDir + "/bin/kelvo-sim", {"power", "crash"});
    fs::remove_all(killedDir);
  }
}

}  // namespace
}  // namespace kelvo::tools::sim
