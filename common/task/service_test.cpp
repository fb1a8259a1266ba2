#include "common/task/service.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/errs/stack.h"
#include "common/metrics/metrics.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::common::task {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Waits (bounded, so that a fault fails instead of hanging) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Stages that block until released, and what the tasks of a test did.
class Workload {
 public:
  // A task of type `type` whose one stage records its start and waits until
  // released (or, when `watch`, until its context ends).
  TaskPtr Blocking(const std::string& name, const Type& type = "general", bool watch = false) {
    auto run = [this, name, watch](const sync::Context& ctx) -> errs::Status {
      started(name);
      const sync::Event* ev[] = {&release_, &ctx.DoneEvent()};
      sync::WaitAny(std::span(ev, watch ? 2 : 1));
      std::lock_guard lock(mu_);
      ++finished_;
      return {};
    };
    return New(name, {WithType(type), WithStages(NewStage(name, run, nullptr))});
  }
  void Release() { release_.Fire(); }
  std::vector<std::string> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(started_.size()) - finished_;
  }
  int MaxRunning() const { return maxRunning_.load(); }

 private:
  void started(const std::string& name) {
    std::lock_guard lock(mu_);
    started_.push_back(name);
    int now = static_cast<int>(started_.size()) - finished_;
    if (now > maxRunning_) maxRunning_ = now;
  }
  sync::Event release_;
  mutable std::mutex mu_;
  std::vector<std::string> started_;
  int finished_ = 0;
  std::atomic<int> maxRunning_{0};
};

bool Listed(const ServicePtr& s, const TaskPtr& t) {
  auto l = s->List();
  return std::find(l.begin(), l.end(), t) != l.end();
}

// Captures the records of every logger while alive.
class LogCapture {
 public:
  LogCapture()
      : out_(std::make_shared<slog::StringWriter>()),
        prev_(slog::SetDefaultHandler(slog::NewJSONHandler(out_, {.level = slog::LevelDebug}))) {}
  ~LogCapture() { slog::SetDefaultHandler(prev_); }
  int Count(const std::string& msg) const {
    const std::string needle = "\"msg\":\"" + msg + "\"";
    std::string all = out_->String();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<slog::StringWriter> out_;
  slog::HandlerPtr prev_;
};

TEST(ServiceTest, GeneralQueueAlwaysExistsAndFirstRegistrationWins) {
  struct Case {
    const char* name;
    std::vector<QueuePtr> queues;
    std::map<std::string, int> concurrentOf;  // type -> expected concurrency
  };
  const Case cases[] = {
      {"no queues given", {}, {{"general", ConcurrentUnlimited}}},
      {"a given general queue replaces the service's own", {NewQueue("general", 1, 1)}, {{"general", 1}}},
      {"the first of two queues of one type wins",
       {NewQueue("checkin", 1, 2), NewQueue("checkin", 5, 5), NewQueue("agentless_backup_send", 3, 4)},
       {{"general", ConcurrentUnlimited}, {"checkin", 1}, {"agentless_backup_send", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServicePtr s = NewService(c.queues);
    for (const auto& [type, concurrent] : c.concurrentOf) {
      auto q = s->Queue(type);
      ASSERT_TRUE(q) << type;
      auto f = (*q)->Fields();
      EXPECT_EQ(f.at("task_type").Text(), type);
      EXPECT_EQ(f.at("concurrent").Text(), std::to_string(concurrent));
    }
    auto general = s->Queue("general");
    if (c.concurrentOf.at("general") == ConcurrentUnlimited) {
      auto f = (*general)->Fields();
      EXPECT_EQ(f.at("limit").Text(), "2147483647");
      EXPECT_EQ(f.at("rate_limit").Text(), "-1");
      EXPECT_EQ(f.at("num_queued").Text(), "0");
    }
    auto missing = s->Queue("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ErrQueueNotFound());
    ASSERT_TRUE(s->Stop(sync::Context::Background()));
  }
}

// A queue admits `limit` tasks, waiting and running together.
TEST(ServiceTest, BoundedQueueRefusesWithQueueFull) {
  struct Case {
    const char* name;
    int concurrent, limit;
    int admitted;  // tasks that fit
  };
  const Case cases[] = {
      {"check-in queue: one running, one waiting", 1, 2, 2},
      {"limit 1 refuses while the first runs", 1, 1, 1},
      {"limit 3 with two running", 2, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workload w;
    ServicePtr s = NewService({NewQueue("q", c.concurrent, c.limit)});
    std::vector<TaskPtr> tasks;
    for (int i = 0; i < c.admitted; ++i) {
      tasks.push_back(w.Blocking("t" + std::to_string(i), "q"));
      ASSERT_TRUE(s->Start(tasks.back()));
    }
    ASSERT_TRUE(Eventually([&] { return w.Running() == std::min(c.concurrent, c.admitted); }));
    int shutdowns = 0;
    TaskPtr extra = New("extra", {WithType("q"), WithShutdown([&] { ++shutdowns; })});
    auto st = s->StartWithShutdown(extra);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrQueueFull());
    EXPECT_EQ(st.error()->Text().substr(0, 13), "queue is full");
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(extra->State(), State::Unknown);
    EXPECT_FALSE(s->Exists(extra->TaskID()));
    w.Release();
    // The waiting ones start after the running ones end, then all leave.
    ASSERT_TRUE(Eventually([&] { return s->List().empty(); }));
    EXPECT_EQ(static_cast<int>(w.Started().size()), c.admitted);
    for (auto& t : tasks) EXPECT_EQ(t->State(), State::Completed);
    ASSERT_TRUE(s->Stop(sync::Context::Background()));
  }
}

// No more than `concurrent` tasks run at once; the others start in the order
// they were admitted, and a later admission never puts a running task behind
// a waiting one.
TEST(ServiceTest, ConcurrencyLimitAndOrder) {
  Workload w;
  ServicePtr s = NewService({NewQueue("q", 2, LimitUnlimited)});
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(w.Blocking("t" + std::to_string(i), "q", /*watch=*/true));
    ASSERT_TRUE(s->Start(tasks.back()));
  }
  ASSERT_TRUE(Eventually([&] { return w.Running() == 2; }));
  EXPECT_THAT(w.Started(), UnorderedElementsAre("t0", "t1"));  // two threads
  auto listed = s->List();
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0]->State(), State::Running);
  EXPECT_EQ(listed[1]->State(), State::Running);
  for (size_t i = 2; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i]->State(), State::Queued);
    EXPECT_EQ(listed[i], tasks[i]);
  }
  // Ending the running ones one by one lets the next waiting one in.
  for (int i = 0; i < 4; ++i) {
    s->Cancel(tasks[i]->TaskID());
    ASSERT_TRUE(Eventually([&] { return static_cast<int>(w.Started().size()) == i + 3; }));
    auto l = s->List();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0]->State(), State::Running);
  }
  auto order = w.Started();
  EXPECT_THAT(std::vector(order.begin() + 2, order.end()), ElementsAre("t2", "t3", "t4", "t5"));
  EXPECT_EQ(w.MaxRunning(), 2);
  w.Release();
  ASSERT_TRUE(Eventually([&] { return s->List().empty(); }));
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
}

TEST(ServiceTest, SetConcurrentStartsWaitingTasks) {
  Workload w;
  auto q = NewQueue("q", 1, LimitUnlimited);
  q->SetConcurrent(1);  // before registration: nothing to wake, must not block
  ServicePtr s = NewService({q});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Start(w.Blocking("t" + std::to_string(i), "q")));
  ASSERT_TRUE(Eventually([&] { return w.Running() == 1; }));
  q->SetConcurrent(3);
  ASSERT_TRUE(Eventually([&] { return w.Running() == 3; }));
  EXPECT_EQ(q->Fields().at("concurrent").Text(), "3");
  w.Release();
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
}

// Task starts are throttled by the queue's bucket, on the queue's clock:
// minutes of throttling pass in a moment. A bucket of 0 with a rate cannot
// ever give a token: every task logs a warning and runs anyway.
TEST(ServiceTest, RateLimitedQueue) {
  struct Case {
    const char* name;
    int rateLimit;
    errs::Duration per;
    int atOnce;    // of 5 tasks, how many start without the clock moving
    int warnings;  // "Failed to wait for rate limiter"
  };
  const Case cases[] = {
      {"3 per 10 minutes", 3, 10min, 3, 0},
      {"bucket of 0 with a rate", 0, 10s, 5, 5},
      {"no throttling", RateLimitUnlimited, 0s, 5, 0},
      {"a bucket without a period", 2, 0s, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    util::ManualClock clock;
    std::atomic<int> started{0};
    ServicePtr s =
        NewService({NewRateLimitedQueue("rl", ConcurrentUnlimited, LimitUnlimited, c.rateLimit, c.per, clock)});
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(s->Start(New("t", {WithType("rl"), WithStages(NewStage(
                                                         "count",
                                                         [&](const sync::Context&) -> errs::Status {
                                                           ++started;
                                                           return {};
                                                         },
                                                         nullptr))})));
    }
    ASSERT_TRUE(Eventually([&] { return started == c.atOnce; }));
    const size_t throttled = 5 - c.atOnce;
    ASSERT_TRUE(clock.WaitForWaiters(throttled));
    EXPECT_EQ(started, c.atOnce);
    for (size_t i = 1; i <= throttled; ++i) {
      clock.Advance(c.per);
      ASSERT_TRUE(Eventually([&] { return started == c.atOnce + static_cast<int>(i); }));
      EXPECT_EQ(clock.Waiters(), throttled - i);
    }
    ASSERT_TRUE(Eventually([&] { return s->List().empty(); }));
    ASSERT_TRUE(s->Stop(sync::Context::Background()));
    EXPECT_EQ(logs.Count("Failed to wait for rate limiter"), c.warnings);
  }
}

// The failure's texts as a queue's worker and the synchronous Run report
// them, and the synchronous Run runs on the caller's thread.
TEST(ServiceTest, RunIsSynchronousAndWrapsTheFailure) {
  LogCapture logs;
  ServicePtr s = NewService({});
  std::thread::id ranOn;
  auto failing = [&] {
    return New("t", {WithStages(NewStage(
                        "boom",
                        [&](const sync::Context&) -> errs::Status {
                          ranOn = std::this_thread::get_id();
                          return std::unexpected(errs::New("disk gone"));
                        },
                        nullptr))});
  };
  TaskPtr t = failing();
  auto st = s->Run(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "task failed: failed running stage: failed to run stage: disk gone");
  EXPECT_EQ(t->State(), State::Completed);
  EXPECT_FALSE(s->Exists(t->TaskID()));

  TaskPtr queued = failing();
  ASSERT_TRUE(s->Start(queued));
  ASSERT_TRUE(Eventually([&] { return !s->Exists(queued->TaskID()); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  ASSERT_NE(queued->Error(), nullptr);
  EXPECT_EQ(queued->Error()->Message(), "failed to run stage: disk gone");
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
  EXPECT_EQ(logs.Count("Task failed"), 3);  // once by Run, twice by the queue
  EXPECT_EQ(logs.Count("Error running stage"), 2);
}

TEST(ServiceTest, StartAndRunRefusals) {
  Workload w;
  ServicePtr s = NewService({NewQueue("busy", 1, LimitUnlimited)});

  auto nil = s->Start(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error()->Text().substr(0, 11), "task is nil");
  EXPECT_FALSE(s->Run(nullptr));
  EXPECT_FALSE(s->StartWithShutdown(nullptr));

  int shutdowns = 0;
  TaskPtr lost = New("lost", {WithType("nowhere"), WithShutdown([&] { ++shutdowns; })});
  auto st = s->StartWithShutdown(lost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrQueueNotFound());
  EXPECT_EQ(shutdowns, 1);

  // Twice, while running and while waiting: refused, shutdown not called.
  TaskPtr running = w.Blocking("running", "busy");
  TaskPtr waiting = New("waiting", {WithType("busy"), WithShutdown([&] { ++shutdowns; })});
  ASSERT_TRUE(s->Start(running));
  ASSERT_TRUE(s->Start(waiting));
  ASSERT_TRUE(Eventually([&] { return w.Running() == 1; }));
  for (const TaskPtr& t : {running, waiting}) {
    auto again = s->StartWithShutdown(t);
    ASSERT_FALSE(again);
    EXPECT_TRUE(errs::Is(again.error(), ErrTaskAlreadyRunning()));
    auto run = s->Run(t);
    ASSERT_FALSE(run);
    EXPECT_TRUE(errs::Is(run.error(), ErrTaskAlreadyRunning()));
  }
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(waiting->State(), State::Queued);
  w.Release();
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
}

TEST(ServiceTest, ConcurrentStartsOfOneTaskAdmitItOnce) {
  for (int round = 0; round < 50; ++round) {
    ServicePtr s = NewService({NewQueue("q", 0, LimitUnlimited)});  // nothing runs
    TaskPtr t = New("t", {WithType("q")});
    std::atomic<int> admitted{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
      starters.emplace_back([&] {
        if (s->Start(t)) ++admitted;
      });
    }
    for (auto& th : starters) th.join();
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(s->List().size(), 1u);
    ASSERT_TRUE(s->Stop(sync::Context::Background()));
  }
}

TEST(ServiceTest, CancelWaitingRunningAndUnknownTasks) {
  LogCapture logs;
  Workload w;
  ServicePtr s = NewService({NewQueue("busy", 1, LimitUnlimited)});
  TaskPtr running = w.Blocking("running", "busy", /*watch=*/true);
  TaskPtr waiting = w.Blocking("waiting", "busy");
  // The owner of a waiting task learns of its end through its shutdown.
  std::atomic<int> shutdowns{0};
  TaskPtr dropped = New("dropped", {WithType("busy"), WithShutdown([&] { ++shutdowns; })});
  ASSERT_TRUE(s->Start(running));
  ASSERT_TRUE(s->Start(waiting));
  ASSERT_TRUE(s->Start(dropped));
  ASSERT_TRUE(Eventually([&] { return w.Running() == 1; }));

  // A waiting task leaves at once and keeps its state; it never runs, but
  // its shutdown runs once.
  ASSERT_TRUE(s->CancelAndError(waiting->TaskID()));
  EXPECT_FALSE(s->Exists(waiting->TaskID()));
  EXPECT_EQ(waiting->State(), State::Queued);
  ASSERT_TRUE(s->CancelAndError(dropped->TaskID()));
  EXPECT_TRUE(Eventually([&] { return shutdowns.load() == 1; }));

  // A running one is cancelled with the cause and stays listed until its
  // run ends.
  const errs::Err why = errs::Plain("superseded");
  ASSERT_TRUE(s->CancelWithCause(running->TaskID(), why));
  ASSERT_TRUE(Eventually([&] { return !Listed(s, running); }));
  EXPECT_EQ(running->State(), State::Completed);
  ASSERT_NE(running->Error(), nullptr);
  EXPECT_TRUE(errs::Is(running->Error(), why));
  EXPECT_THAT(w.Started(), ElementsAre("running"));

  // Unknown IDs.
  const TaskID unknown = NewTaskID();
  auto st = s->CancelAndError(unknown);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), ErrTaskNotFound()));
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "task not found when canceling: task not found");
  s->Cancel(unknown);
  EXPECT_EQ(logs.Count("Task not found when canceling"), 1);
  EXPECT_FALSE(s->CancelWithCause(waiting->TaskID(), why));  // gone already

  // A task run synchronously is in no queue: not listed, not cancellable.
  TaskPtr direct;
  direct = New("direct", {WithStages(NewStage(
                             "look",
                             [&](const sync::Context&) -> errs::Status {
                               EXPECT_FALSE(s->Exists(direct->TaskID()));
                               EXPECT_FALSE(Listed(s, direct));
                               EXPECT_FALSE(s->CancelAndError(direct->TaskID()));
                               return {};
                             },
                             nullptr))});
  EXPECT_TRUE(s->Run(direct));
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
  EXPECT_EQ(shutdowns.load(), 1);
}

// A cancel that arrives after the queue picked a task, while the task still
// waits for its start token, cancels the run that follows.
TEST(ServiceTest, CancelAfterThePickCancelsTheRun) {
  util::ManualClock clock;
  ServicePtr s = NewService({NewRateLimitedQueue("rl", ConcurrentUnlimited, LimitUnlimited, 1, 1h, clock)});
  std::atomic<int> sawCancelled{0};
  auto make = [&] {
    return New("t", {WithType("rl"), WithStages(NewStage(
                                         "look",
                                         [&](const sync::Context& ctx) -> errs::Status {
                                           if (ctx.Done()) ++sawCancelled;
                                           return {};
                                         },
                                         nullptr))});
  };
  TaskPtr first = make(), second = make();
  ASSERT_TRUE(s->Start(first));
  ASSERT_TRUE(Eventually([&] { return first->State() == State::Completed; }));
  ASSERT_TRUE(s->Start(second));
  ASSERT_TRUE(clock.WaitForWaiters(1));  // picked, waiting for a token
  EXPECT_EQ(second->State(), State::Running);
  const errs::Err why = errs::Plain("not wanted any more");
  ASSERT_TRUE(s->CancelWithCause(second->TaskID(), why));
  EXPECT_TRUE(s->Exists(second->TaskID()));  // picked tasks stay until they end
  clock.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return !s->Exists(second->TaskID()); }));
  EXPECT_EQ(sawCancelled, 1);
  EXPECT_TRUE(errs::Is(second->Error(), why));
  EXPECT_EQ(first->Error(), nullptr);
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
}

// The queue lets a task go by cancelling the context of its ended run; that
// cancel must not reach a later run of the same task on the caller's thread.
TEST(ServiceTest, ARunOnTheCallersThreadAfterAQueueRunStartsAfresh) {
  ServicePtr s = NewService({});
  std::vector<std::string> ran;
  std::mutex mu;
  auto stage = [&](const std::string& name) {
    return NewStage(
        name,
        [&, name](const sync::Context& ctx) -> errs::Status {
          std::lock_guard lock(mu);
          ran.push_back(name + (ctx.Done() ? " canceled" : ""));
          return {};
        },
        [&, name](const sync::Context&) -> errs::Status {
          std::lock_guard lock(mu);
          ran.push_back(name + " rolled back");
          return {};
        });
  };
  TaskPtr t = New("t", {WithStages(stage("one"), stage("two"))});
  ASSERT_TRUE(s->Start(t));
  ASSERT_TRUE(Eventually([&] { return !s->Exists(t->TaskID()); }));  // removed after its run
  ASSERT_TRUE(s->Run(t));
  EXPECT_EQ(t->Error(), nullptr) << t->Error()->Text();
  std::lock_guard lock(mu);
  EXPECT_THAT(ran, ElementsAre("one", "two", "one", "two"));
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
}

// Stop ends the run loops at once (waiting tasks never start) and waits for
// the running tasks; a context that ends first names the queue.
TEST(ServiceTest, StopDrainsRunningTasks) {
  Workload w;
  ServicePtr s = NewService({NewQueue("busy", 1, LimitUnlimited)});
  TaskPtr running = w.Blocking("running", "busy");
  TaskPtr waiting = w.Blocking("waiting", "busy");
  ASSERT_TRUE(s->Start(running));
  ASSERT_TRUE(s->Start(waiting));
  ASSERT_TRUE(Eventually([&] { return w.Running() == 1; }));

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  cancel();
  auto st = s->Stop(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), sync::Canceled()));
  auto e = errs::Nearest(st.error());
  EXPECT_EQ(e->Message(), "timed out waiting for task queue to drain: context canceled");
  EXPECT_EQ(e->Fields().at("task_type").Text(), "busy");

  // Admissions after the stop are accepted but never start.
  TaskPtr late = w.Blocking("late", "busy");
  ASSERT_TRUE(s->Start(late));
  w.Release();
  ASSERT_TRUE(s->Stop(sync::Context::Background()));
  EXPECT_THAT(w.Started(), ElementsAre("running"));
  EXPECT_EQ(running->State(), State::Completed);
  EXPECT_EQ(waiting->State(), State::Queued);
  EXPECT_EQ(late->State(), State::Queued);
  EXPECT_TRUE(s->Exists(waiting->TaskID()));
}

TEST(ServiceTest, QueueMetricsAreRegistered) {
  NewQueue("any", 1, 1);  // the package is loaded
  auto& r = metrics::Default();
  struct Family {
    const char* name;
    char kind;  // c, g, h
    std::vector<std::string> labels;
    size_t buckets;
  };
  const Family families[] = {
      {"task_per_key_queue_drops_total", 'c', {"queue"}, 0},
      {"task_per_key_queue_executions_total", 'c', {"queue", "status"}, 0},
      {"task_per_key_queue_execution_duration_seconds", 'h', {"queue"}, 12},
      {"task_limiter_limit", 'g', {"limiter"}, 0},
      {"task_limiter_inflight", 'g', {"limiter", "queue"}, 0},
      {"task_limiter_waiting", 'g', {"limiter", "queue"}, 0},
      {"task_limiter_wait_seconds", 'h', {"limiter", "queue"}, 13},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    switch (f.kind) {
      case 'c':
        ASSERT_NE(r.FindCounter(f.name), nullptr);
        EXPECT_EQ(r.FindCounter(f.name)->Labels(), f.labels);
        break;
      case 'g':
        ASSERT_NE(r.FindGauge(f.name), nullptr);
        EXPECT_EQ(r.FindGauge(f.name)->Labels(), f.labels);
        break;
      default:
        ASSERT_NE(r.FindHistogram(f.name), nullptr);
        EXPECT_EQ(r.FindHistogram(f.name)->Labels(), f.labels);
        EXPECT_EQ(r.FindHistogram(f.name)->Buckets().size(), f.buckets);
    }
  }
  EXPECT_EQ(r.FindHistogram("task_limiter_wait_seconds")->Buckets().front(), 0.001);
  EXPECT_EQ(r.FindHistogram("task_per_key_queue_execution_duration_seconds")->Buckets().back(), 300);
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Producers start and cancel tasks on several queues while the service
// stops: every Stop waits for what runs, nothing runs after it, and no
// thread of the service is left.
TEST(ServiceStressTest, ProducersRaceTheStop) {
  {
    // Warm the process-wide threads before counting: the timer thread, and
    // the stack namer, which a logged error (a cancel racing the finish)
    // starts at its first use.
    auto [warm, cancel] = sync::WithTimeout(sync::Context::Background(), 1ms);
    warm.Wait();
    cancel();
    (void)errs::stack::Capture();
  }
  const size_t baseline = ThreadCount();
  for (int round = 0; round < 4; ++round) {
    ServicePtr s = NewService({NewQueue("a", 2, 6), NewQueue("b", 1, 3), NewQueue("c", ConcurrentUnlimited, 20)});
    std::atomic<bool> stopped{false};
    std::atomic<int> ranAfterStop{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 6; ++p) {
      producers.emplace_back([&, p] {
        std::mt19937 rng(static_cast<unsigned>(round * 100 + p));
        std::vector<TaskID> mine;
        for (int i = 0; i < 60; ++i) {
          static const char* types[] = {"a", "b", "c", "general"};
          const bool direct = rng() % 5 == 0;
          auto stage = NewStage(
              "work",
              [&, direct, spin = rng() % 50](const sync::Context& ctx) -> errs::Status {
                if (!direct && stopped.load()) ++ranAfterStop;
                for (unsigned k = 0; k < spin && !ctx.Done(); ++k) std::this_thread::yield();
                return {};
              },
              nullptr);
          TaskPtr t = New("stress", {WithType(types[rng() % 4]), WithStages(stage)});
          if (direct) {
            (void)s->Run(t);
          } else if (s->StartWithShutdown(t)) {
            mine.push_back(t->TaskID());
          }
          if (!mine.empty() && rng() % 3 == 0) s->Cancel(mine[rng() % mine.size()]);
          if (rng() % 7 == 0) (void)s->List();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    ASSERT_TRUE(s->Stop(sync::Context::Background()));
    stopped = true;
    for (auto& p : producers) p.join();
    for (const auto& t : s->List()) EXPECT_NE(t->State(), State::Running);
    EXPECT_EQ(ranAfterStop, 0);  // no queued task started once Stop returned
    EXPECT_TRUE(s->Stop(sync::Context::Background()));
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; })) << ThreadCount() << " > " << baseline;
}

}  // namespace
}  // namespace kelvo::common::task
