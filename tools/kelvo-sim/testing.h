// A simulated machine as a user makes one: the real kelvo-sim builds and
// powers it (starting the real kelvo-simd), for tests of the agent against
// a running machine. The including test target defines KELVO_SIM and
// KELVO_SIMD (the two programs) and KELVO_TEST_DIR.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/command/command.h"
#include "common/sync/context.h"
#include "platform/winsim/clock.h"

namespace kelvo::tools::sim::testing {

// The test run this process belongs to: under ctest, ctest's process ID,
// which every test group finds in KELVO_TEST_RUN (cmake/KelvoTestGroups.cmake)
// and hands on to whatever it starts, so that the check after the groups
// (scripts/check-machine-leftovers.sh) finds what a run left running, and
// only that. A test program started otherwise belongs to the process that
// started it, and nothing checks it.
inline std::string TestRun() {
  const char* run = std::getenv("KELVO_TEST_RUN");
  return run && *run ? std::string(run) : std::to_string(::getppid());
}

// The folder of a test run's machines under base, made if missing and
// open to every account for traversal (the console users' programs lie
// inside the machines). The leftover check looks for this name.
inline std::filesystem::path RunDir(const std::filesystem::path& base, const std::string& run = TestRun()) {
  const auto dir = base / ("run" + run);
  std::filesystem::create_directories(dir);
  std::error_code ec;
  for (const auto& d : {base, dir}) std::filesystem::permissions(d, std::filesystem::perms(0755), ec);
  return dir;
}

// A fresh machine, made by kelvo-sim init in a folder of its own whose bin
// holds the programs (kelvo-sim, kelvo-simd and the test's own) beside their
// machine's configuration; it is crashed and removed at the end, however the
// test ends: a test that fails, and one whose process is killed (a time-out),
// leave no program of the machine running. A program of the machine that
// still runs after the crash fails the test.
class SimMachineFixture : public ::testing::Test {
 protected:
  // prefix names the folder: short, as the machine's socket path must fit a
  // socket address.
  // programs: more (host file, name in bin) for the machine to run.
  explicit SimMachineFixture(std::string prefix, std::vector<std::pair<std::string, std::string>> programs = {})
      : prefix_(std::move(prefix)), programs_(std::move(programs)) {
    programs_.insert(programs_.begin(), {{KELVO_SIM, "kelvo-sim"}, {KELVO_SIMD, "kelvo-simd"}});
  }

  void SetUp() override {
    static int seq = 0;
    dir_ = base_ / (prefix_ + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    machine_ = (dir_ / "m").string();
    for (const auto& [from, to] : programs_) LinkProgram(from, dir_ / "bin" / to);
    std::ofstream(dir_ / "bin" / "kelvo-machine.conf") << machine_ << "\n";
    startGuard();
    auto made = runBounded(KELVO_SIM, {"init", machine_});
    ASSERT_TRUE(made) << made.output;
  }
  void TearDown() override {
    sim({"power", "crash"});
    for (const auto& [pid, program] : machineProcesses()) {
      ADD_FAILURE() << "process " << pid << " of the machine still runs after its crash: " << program;
      ::kill(pid, SIGKILL);
    }
    std::filesystem::remove_all(dir_);
    stopGuard();
  }

  common::command::Output sim(std::vector<std::string> args) {
    return runBounded((dir_ / "bin" / "kelvo-sim").string(), std::move(args));
  }
  // A program run to its end (its output and error), within kCommandLimit:
  // one that still runs then is killed, and its output says so, so that a
  // command that hangs fails its test instead of holding it until ctest's
  // limit.
  common::command::Output runBounded(const std::string& program, std::vector<std::string> args) {
    auto [ctx, cancel] = common::sync::WithTimeout(common::sync::Context::Background(), kCommandLimit);
    auto out = runner_->RunCommandWithOutput(common::command::Command(ctx, program, std::move(args)));
    if (!out && ctx.Err()) {
      out.output += "\n[" + program + " still running after " + std::to_string(kCommandLimit.count()) +
                    " s: killed by the test]\n";
    }
    cancel();
    return out;
  }
  static constexpr std::chrono::seconds kCommandLimit{120};
  // The output of a command that must succeed, without its final newlines.
  std::string simOK(std::vector<std::string> args) {
    auto out = sim(args);
    EXPECT_TRUE(out) << out.output;
    std::string s = out.output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Moves the machine's frozen clock forward by step ("1s", "80s", "1m",
  // "1h") as "kelvo-sim clock advance" does, in this process: a test that
  // ticks the clock while it waits would otherwise start a program for
  // every tick. A step that cannot be taken fails the test.
  void advanceClock(std::string_view step) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), n);
    const std::string_view unit(end, static_cast<size_t>(step.data() + step.size() - end));
    std::chrono::nanoseconds d{-1};
    if (ec == std::errc() && n >= 0) {
      if (unit == "s") d = std::chrono::seconds(n);
      if (unit == "m") d = std::chrono::minutes(n);
      if (unit == "h") d = std::chrono::hours(n);
    }
    if (d.count() < 0) {
      ADD_FAILURE() << "no clock step " << step;
      return;
    }
    auto now = platform::winsim::AdvanceClock(platform::winsim::Machine(machine_), d);
    if (!now) ADD_FAILURE() << "advancing the clock by " << step << ": " << now.error()->Text();
  }

  // A hard link to a built program; a copy where the folder lies on another
  // file system.
  static void LinkProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
  }
  // A folder for machines whose programs run under other accounts (console
  // users): outside the checkout, whose folders those accounts may not be
  // allowed to enter, and open to every account for traversal; the run's
  // own within <tmp>/kelvo-machines, which every run on the host shares.
  static std::filesystem::path OpenTestDir() {
    return RunDir(std::filesystem::temp_directory_path() / "kelvo-machines");
  }

  // The running processes of the machine (process ID, program): its programs
  // (services, console users' programs, the programs those started) and its
  // service holders and kernel, which run kelvo-sim and kelvo-simd of bin.
  std::vector<std::pair<int, std::string>> machineProcesses() const {
    namespace fs = std::filesystem;
    const std::string inside = (fs::weakly_canonical(machine_) / "").string();
    const fs::path bin = fs::weakly_canonical(dir_ / "bin");
    std::vector<std::pair<int, std::string>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string program = fs::read_symlink(e.path() / "exe", ec).string();
      if (ec) continue;  // ended, or not ours to look at
      if (program.ends_with(" (deleted)")) program.resize(program.size() - 10);
      if (program.starts_with(inside) || program == (bin / "kelvo-sim").string() ||
          program == (bin / "kelvo-simd").string()) {
        out.emplace_back(std::stoi(pid), program);
      }
    }
    return out;
  }

  // Where the machines' folders are made (the run's folder in the test
  // program's); a test may choose another in its constructor.
  std::filesystem::path base_ = RunDir(KELVO_TEST_DIR);
  std::filesystem::path dir_;
  std::string machine_;
  std::shared_ptr<common::command::Runner> runner_ = common::command::NewRunner();

 private:
  // The guard: a shell that outlives this process and stands by while the
  // test runs. When the test's process ends without its tear-down (killed
  // at a time-out, or crashed), the guard's end of a pipe reads as ended:
  // the guard crashes the machine and removes its folder. It is no process
  // of the test's tree (a second fork), which a time-out kills whole.
  void startGuard() {
    // A socket rather than a pipe: a guard gone early is no SIGPIPE here.
    int pipe[2], report[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(pipe[0]);
      ::close(pipe[1]);
      return;
    }
    const std::string sim = (dir_ / "bin" / "kelvo-sim").string(), dir = dir_.string();
    const char* script = "read -r word; [ \"$word\" = done ] || { \"$0\" power crash; rm -rf -- \"$1\"; }";
    pid_t child = ::fork();
    if (child == 0) {
      if (::fork() != 0) ::_exit(0);
      int self = ::getpid();
      (void)!::write(report[1], &self, sizeof self);
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(pipe[0], 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/sh", "sh", "-c", script, sim.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe[0]);
    ::close(report[1]);
    if (child > 0) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      int pid = 0;
      if (::read(report[0], &pid, sizeof pid) == sizeof pid) guardPID_ = pid;
    }
    ::close(report[0]);
    guard_ = pipe[1];
  }
  // Sends the guard away once the machine is gone, and waits for its end.
  void stopGuard() {
    if (guard_ < 0) return;
    int pidfd = guardPID_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, guardPID_, 0)) : -1;
    (void)!::send(guard_, "done\n", 5, MSG_NOSIGNAL);
    ::close(guard_);
    guard_ = -1;
    if (pidfd >= 0) {
      // It ends at once; the bound only keeps a stuck guard from hanging
      // the test.
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, 60'000) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
  }

  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> programs_;
  int guard_ = -1;
  int guardPID_ = 0;
};

}  // namespace kelvo::tools::sim::testing
