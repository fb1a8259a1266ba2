// Programs on the machine: start an idle or busy program under a Windows
// name (logonui.exe, TiWorker.exe, ...), stop it, and the busy program
// itself.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/winsim/processes.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

// The idle program: any program that waits for ever when told so.
constexpr const char* idleProgram = "/bin/sleep";

double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A busy program as a process list sees it: its CPU time over its
// lifetime swings between 30 % and 70 % (it works until the average reaches
// the top, then rests until it falls to the bottom), so that no two looks a
// moment apart see the same average. It ends once its program file is gone
// (its machine was removed) or after ten minutes.
errs::Status runBusy() {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  bool working = true;
  auto lastCheck = start;
  for (;;) {
    const auto now = steady_clock::now();
    const double lived = duration<double>(now - start).count();
    if (lived > 600) return {};
    if (now - lastCheck > milliseconds(200)) {
      lastCheck = now;
      char buf[4096];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
      if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)).ends_with(" (deleted)")) return {};
    }
    const double average = lived > 0 ? processCPUSeconds() / lived : 0;
    if (working && average >= 0.7) working = false;
    if (!working && average <= 0.3) working = true;
    if (working) {
      const auto until = steady_clock::now() + milliseconds(5);
      while (steady_clock::now() < until) {
      }
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
}

std::string selfProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void AddProcessVerbs(VerbTable& t) {
  t.push_back({{"process", "start"},
               "start a program as PATH (a Windows path such as C:\\Windows\\System32\\LogonUI.exe): idle, or with "
               "--busy one whose CPU use keeps changing; prints its process ID",
               [](CLI::App& app) {
                 auto path = std::make_shared<std::string>();
                 auto busy = std::make_shared<bool>(false);
                 app.add_option("path", *path)->required();
                 app.add_flag("--busy", *busy, "a busy program instead of an idle one");
                 return [=](Env& env) -> errs::Status {
                   auto pid = *busy ? winsim::StartProcess(*env.machine(), *path, selfProgram(), {"process", "busy"})
                                    : winsim::StartProcess(*env.machine(), *path, idleProgram, {"infinity"});
                   if (!pid) return std::unexpected(pid.error());
                   Print(std::to_string(*pid));
                   return {};
                 };
               }});
  t.push_back({{"process", "stop"}, "end every process that runs the program at PATH", [](CLI::App& app) {
                 auto path = std::make_shared<std::string>();
                 app.add_option("path", *path)->required();
                 return [=](Env& env) -> errs::Status {
                   auto n = winsim::StopProcesses(*env.machine(), *path);
                   if (!n) return std::unexpected(n.error());
                   Print(fmt::format("{} ended", *n));
                   return {};
                 };
               }});
  t.push_back({{"process", "busy"}, "be the busy program that process start --busy runs", [](CLI::App&) {
                 return [](Env&) { return runBusy(); };
               }});
}

}  // namespace kelvo::tools::sim
