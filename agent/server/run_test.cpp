#include "agent/server/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/os/datafile.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"
#include "common/sync/event.h"
#include "common/util/clock.h"

namespace kelvo::agent::server {
namespace {

namespace slog = common::slog;

// A log sink whose writes, once held, never return: a log file on a disk
// that stopped answering, a console nobody reads.
class heldWriter final : public slog::Writer {
 public:
  errs::Status Write(std::span<const std::byte>) override {
    while (held.load()) std::this_thread::sleep_for(std::chrono::hours(1));
    return {};
  }
  std::atomic<bool> held{false};
};

// A server that runs until its run ends.
class idleServer final : public RunnableServer {
 public:
  explicit idleServer(std::shared_ptr<common::sync::Event> running) : running_(std::move(running)) {}
  errs::Status Run(const sync::Context& ctx) override {
    running_->Fire();
    ctx.Wait();
    return std::unexpected(ctx.Err());
  }

 private:
  std::shared_ptr<common::sync::Event> running_;
};

// A line on standard error, past every stream and lock of the process.
void say(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

enum class StopBy { ServiceControl, ConsoleInterrupt };

// The child of the death test: the service runs with its logging held from
// the stop on, and the machine's clock moves a second at a time. Only the
// forced exit can end it; a process still there after ten minutes of that
// clock ends with 97.
[[noreturn]] void runAndStopWithLoggingHeld(StopBy by, const std::filesystem::path& dir) {
  auto writer = std::make_shared<heldWriter>();
  slog::SetDefaultHandler(slog::NewJSONHandler(writer, slog::HandlerOptions{.level = slog::LevelDebug}));
  auto clock = std::make_shared<common::util::ManualClock>();
  auto running = std::make_shared<common::sync::Event>();
  Deps deps;
  deps.clock = clock.get();
  deps.certificateCheck = [](const sync::Context&, const slog::Logger&, const config::Config&, db::DB&) {
    return errs::Ok();
  };
  deps.newServer = [running](const sync::Context&, std::shared_ptr<config::Config>, const std::string&,
                             std::shared_ptr<db::DB>, std::shared_ptr<common::event::Bus>,
                             sync::CancelFunc) -> errs::Result<std::shared_ptr<RunnableServer>> {
    return std::make_shared<idleServer>(running);
  };
  auto cfg = std::make_shared<config::Config>();
  cfg->ConfigDir = dir.string();
  cfg->DatabaseFile = (dir / "agent.db").string();
  cfg->GUIEnabled = false;
  cfg->Verify = true;  // nothing of a backup warmed up

  ChangeRequests requests;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::thread([&, cancel = cancel] {
    running->Wait();
    writer->held = true;
    if (by == StopBy::ServiceControl) {
      requests.Push({.Cmd = CmdStop});
    } else {
      cancel();  // what the interrupt's listener does
    }
    for (int i = 0; i < 600; ++i) {
      clock->Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    say("no forced exit\n");
    std::_Exit(97);
  }).detach();

  if (by == StopBy::ServiceControl) {
    auto handler = NewServiceHandler(slog::With("tag", "winsvc"), cfg, deps);
    handler->Execute({"kelvoagent"}, requests,
                     [](const ServiceStatus& s) { say("report " + std::to_string(s.State) + "\n"); });
  } else {
    (void)Run(ctx, cfg, deps);
  }
  say("ended without the forced exit\n");
  std::_Exit(98);
}

// A stop ends within the forced exit's time, with its exit code, while
// every log write hangs from the stop on: the limit is armed before the
// stop logs anything, and the forced exit does not wait for its own line.
// The service control manager hears of the pending stop all the same.
TEST(ForcedExit, AStopEndsWhileLoggingIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same in each child, which runs the test anew up to its statement.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "kelvo-forced-exit";
  std::filesystem::remove_all(dir);
  EXPECT_EXIT(runAndStopWithLoggingHeld(StopBy::ServiceControl, dir / "service"),
              ::testing::ExitedWithCode(exitCodeForceShutdown), "report 3");
  EXPECT_EXIT(runAndStopWithLoggingHeld(StopBy::ConsoleInterrupt, dir / "console"),
              ::testing::ExitedWithCode(exitCodeForceShutdown), "");
  std::filesystem::remove_all(dir);
}

// A file of the service's that another open holds when the server is made
// (an administrator's program with a lease on the key) is waited for, on
// enrolment's back-off: the server runs once it reads, and a stop during
// the wait ends the run as a stop, not as a failure.
TEST(StartUp, WaitsForAFileAnotherOpenHoldsWhenMakingTheServer) {
  DisarmForcedExits();  // the stops below are on a clock nobody moves after them
  for (bool stopWhileHeld : {false, true}) {
    SCOPED_TRACE(stopWhileHeld ? "stopped while held" : "released");
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("kelvo-run-held-" + std::to_string(::getpid()) + (stopWhileHeld ? "-stop" : "-go"));
    std::filesystem::remove_all(dir);
    // Static: the forced exit's wait armed on it outlives the run.
    static common::util::ManualClock clocks[2];
    auto* clock = &clocks[stopWhileHeld ? 1 : 0];
    auto running = std::make_shared<common::sync::Event>();
    auto tries = std::make_shared<std::atomic<int>>(0);
    Deps deps;
    deps.clock = clock;
    deps.certificateCheck = [](const sync::Context&, const slog::Logger&, const config::Config&, db::DB&) {
      return errs::Ok();
    };
    deps.newServer = [running, tries](const sync::Context&, std::shared_ptr<config::Config>, const std::string&,
                                      std::shared_ptr<db::DB>, std::shared_ptr<common::event::Bus>,
                                      sync::CancelFunc) -> errs::Result<std::shared_ptr<RunnableServer>> {
      if (++*tries <= 2) {
        return std::unexpected(errs::NewCode(common::os::kInUseCode, "file is in use by another open (a lease or a lock)",
                                             "path", "endpoint.key"));
      }
      return std::make_shared<idleServer>(running);
    };
    auto cfg = std::make_shared<config::Config>();
    cfg->ConfigDir = dir.string();
    cfg->DatabaseFile = (dir / "agent.db").string();
    cfg->GUIEnabled = false;
    cfg->Verify = true;

    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    errs::Status result = std::unexpected(errs::New("not returned"));
    std::thread runner([&, ctx = ctx] { result = server::Run(ctx, cfg, deps); });
    if (stopWhileHeld) {
      while (tries->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel();
    } else {
      // The clock moves until the server runs (other waits of the start
      // share it).
      for (int i = 0; i < 1000 && !running->WaitFor(std::chrono::milliseconds(10)); ++i) {
        clock->Advance(std::chrono::seconds(5));
      }
      EXPECT_TRUE(running->Fired());
      cancel();
    }
    runner.join();
    EXPECT_TRUE(result) << result.error()->Text();
    EXPECT_EQ(tries->load(), stopWhileHeld ? 1 : 3);
    std::filesystem::remove_all(dir);
  }
}

// A server whose round ends at once asking for a new enrolment, but for
// the round numbered lasting, which lasts two hours of the clock first.
class enrollingAgainServer final : public RunnableServer {
 public:
  enrollingAgainServer(common::util::TimeProvider& clock, bool lasting) : clock_(clock), lasting_(lasting) {}
  errs::Status Run(const sync::Context& ctx) override {
    if (lasting_ && !common::util::SleepCtx(clock_, ctx, std::chrono::hours(2))) return std::unexpected(ctx.Err());
    return std::unexpected(ErrEnrolAgain());
  }

 private:
  common::util::TimeProvider& clock_;
  bool lasting_;
};

// The log's lines, kept.
class keptWriter final : public slog::Writer {
 public:
  errs::Status Write(std::span<const std::byte> b) override {
    std::lock_guard lock(mu);
    text.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  std::mutex mu;
  std::string text;
};

// Seconds of a duration's text: "4.2s", "1m4.2s".
double secondsOf(std::string t) {
  double secs = 0;
  if (size_t m = t.find('m'); m != std::string::npos) {
    secs = 60 * std::stod(t.substr(0, m));
    t = t.substr(m + 1);
  }
  return secs + std::stod(t);
}

// Rounds that end in a new enrolment follow each other at once only the
// first time; the next ones wait, longer each time, on the run's clock. A
// round that lasted longer than the longest wait starts the count again.
TEST(Rounds, NewEnrolmentsAreSpacedOnTheClock) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "kelvo-rounds";
  std::filesystem::remove_all(dir);
  auto writer = std::make_shared<keptWriter>();
  slog::SetDefaultHandler(slog::NewJSONHandler(writer, slog::HandlerOptions{.level = slog::LevelInfo}));
  common::util::ManualClock clock;
  std::mutex mu;
  std::vector<errs::TimePoint> checks;  // the clock at each enrolment
  Deps deps;
  deps.clock = &clock;
  deps.certificateCheck = [&](const sync::Context&, const slog::Logger&, const config::Config&, db::DB&) {
    std::lock_guard lock(mu);
    checks.push_back(clock.Now());
    return errs::Ok();
  };
  deps.newServer = [&](const sync::Context&, std::shared_ptr<config::Config>, const std::string&,
                       std::shared_ptr<db::DB>, std::shared_ptr<common::event::Bus>,
                       sync::CancelFunc) -> errs::Result<std::shared_ptr<RunnableServer>> {
    std::lock_guard lock(mu);
    return std::make_shared<enrollingAgainServer>(clock, checks.size() == 4);
  };
  auto cfg = std::make_shared<config::Config>();
  cfg->ConfigDir = dir.string();
  cfg->DatabaseFile = (dir / "agent.db").string();
  cfg->GUIEnabled = false;
  cfg->Verify = true;

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto enrolments = [&] {
    std::lock_guard lock(mu);
    return checks.size();
  };
  std::thread run([&, ctx = ctx] { (void)server::Run(ctx, cfg, deps); });
  // The clock moves five seconds at a time until the sixth enrolment.
  for (int i = 0; i < 20000 && enrolments() < 6; ++i) {
    clock.Advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  run.join();
  DisarmForcedExits();
  std::filesystem::remove_all(dir);
  ASSERT_GE(checks.size(), 6u);

  // Each round's start ("S") and each wait before one ("W"), in order.
  std::string order;
  std::vector<double> waits;
  {
    std::lock_guard lock(writer->mu);
    std::istringstream lines(writer->text);
    for (std::string line; std::getline(lines, line);) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (!r.is_object()) continue;
      if (r.value("msg", "") == "Agent service starting") order += 'S';
      if (r.value("msg", "") == "Waiting before enrolling again") {
        order += 'W';
        waits.push_back(secondsOf(r.value("wait_time", "0s")));
      }
    }
  }
  // At once, then after about 60 s and about 300 s (within the jitter of
  // 30 %); the fourth round lasted two hours: the next comes at once, the
  // one after it waits about 60 s again.
  EXPECT_EQ(order.substr(0, 9), "SSWSWSSWS");
  ASSERT_GE(waits.size(), 3u);
  EXPECT_GE(waits[0], 42);
  EXPECT_LT(waits[0], 78);
  EXPECT_GE(waits[1], 210);
  EXPECT_LT(waits[1], 390);
  EXPECT_GE(waits[2], 42);
  EXPECT_LT(waits[2], 78);
  // Each wait was spent on the clock before the next enrolment.
  const auto gap = [&](size_t i) { return std::chrono::duration<double>(checks[i] - checks[i - 1]).count(); };
  EXPECT_GE(gap(2), waits[0]);
  EXPECT_GE(gap(3), waits[1]);
  EXPECT_GE(gap(5), waits[2]);
}

}  // namespace
}  // namespace kelvo::agent::server
