/*
 * Checks what a run of a Task does, using stages that note their hook calls so that the order can
 * be compared. A test builds a task with New, runs it on its own thread and then reads the
 * returned status, the state and the error left on the task. The cancellation tests also use the
 * calls meant for a queue (admit, setState, cancelInternal) without any queue. Journals and
 * captured locals belong to the test body and the stages hold them by reference, so they must
 * outlive the run and every thread that may still roll it back.
 */
#include "common/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/sync/sync.h"

namespace kelvo::common::task {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The hooks every stage of a test task went through, in call order.
class Journal {
 public:
  // Locked because the last test adds entries from the running thread and from several threads
  // that ask for a rollback.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a matcher can walk it without holding the mutex.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Compares whole entries, so "a.run" counts neither "a.rollback" nor "b.run".
  int Count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// None goes with the case in which no stage fails; it is never armed in a Recorder.
enum class Hook { None, Starting, Run, Failed, Succeeded, Rollback };
// Fail returns an error as a hook should. The other two throw, one a std::exception and one an
// errs value, since the task has to turn both into "task panicked".
enum class How { Fail, ThrowException, ThrowError };

// A stage that writes each hook call into the journal and misbehaves in one
// hook when told to.
class Recorder final : public Stage {
 public:
  // Keeps a reference to the journal, so the journal must outlive the stage; the tests declare it
  // before the task.
  Recorder(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  // Returns the recorder so that calls can be chained to break several hooks. Naming the same hook
  // again replaces its earlier way of failing. The map has no lock, so set it up before the run
  // starts.
  Recorder& FailIn(Hook h, How how = How::Fail) {
    bad_[h] = how;
    return *this;
  }

  std::string Name() const override { return name_; }
  errs::Status RunStarting(const sync::Context&) override { return hook(Hook::Starting, "starting"); }
  errs::Status Run(const sync::Context&) override { return hook(Hook::Run, "run"); }
  errs::Status RunFailed(const sync::Context&, const errs::Err&) override { return hook(Hook::Failed, "failed"); }
  errs::Status RunSucceeded(const sync::Context&) override { return hook(Hook::Succeeded, "succeeded"); }
  errs::Status Rollback(const sync::Context&) override { return hook(Hook::Rollback, "rollback"); }

 private:
  // The entry is written before the hook misbehaves, so a hook that fails or throws still shows in
  // the journal. Stage "b" told to fail in Run adds "b.run" and then returns "run broke".
  errs::Status hook(Hook h, const std::string& what) {
    j_.Add(name_ + "." + what);
    auto it = bad_.find(h);
    if (it == bad_.end()) return {};
    switch (it->second) {
      case How::Fail:
        return std::unexpected(errs::New(what + " broke"));
      case How::ThrowException:
        throw std::runtime_error(what + " blew up");
      case How::ThrowError:
        throw errs::Plain("thrown error");
    }
    // Each case above leaves the function, so only a value outside How would get here.
    return {};
  }

  std::string name_;
  Journal& j_;
  std::map<Hook, How> bad_;
};

TEST(TaskTest, NewTaskDefaults) {
  TaskPtr t = New("backup");
  EXPECT_TRUE(std::regex_match(t->TaskID().String(), std::regex("^tsk_[a-z0-9]{12}$")));
  EXPECT_NE(New("other")->TaskID(), t->TaskID());
  EXPECT_EQ(t->Name(), "backup");
  EXPECT_EQ(t->Type(), "general");
  EXPECT_EQ(t->Priority(), 1);
  EXPECT_EQ(t->State(), State::Unknown);
  // Progress is compared as a pair: zero percent and an empty status before anything was set.
  EXPECT_EQ(t->Progress(), std::make_pair(0.0, std::string()));
  EXPECT_EQ(t->Error(), nullptr);
  EXPECT_FALSE(t->Response().has_value());
  EXPECT_FALSE(t->Started());
  EXPECT_EQ(New("c", {WithType("checkin")})->Type(), "checkin");
  EXPECT_EQ(t->TaskID().Fields().at("task_id").Text(), t->TaskID().String());
}

// Every run: state "completed", times set, the shutdown function called once.
TEST(TaskTest, EmptyTaskCompletesAndShutsDownOncePerRun) {
  int shutdowns = 0;
  TaskPtr t = New("empty", {WithShutdown([&] { ++shutdowns; })});
  ASSERT_TRUE(t->Run(sync::Context::Background()));
  EXPECT_EQ(t->State(), State::Completed);
  EXPECT_EQ(t->Error(), nullptr);
  EXPECT_TRUE(t->Started() && t->Finished());
  EXPECT_EQ(shutdowns, 1);
  // A completed task may be run again, and the shutdown function is kept for that run, so the
  // count goes from 1 to 2.
  ASSERT_TRUE(t->Run(sync::Context::Background()));
  EXPECT_EQ(shutdowns, 2);
}

// One row of the table below: which stage misbehaves, in which hook and how, with the full journal
// and error text expected.
struct HookCase {
  const char* name;
  int failStage;  // 1-based; 0: none fails
  Hook hook;
  How how;
  std::vector<std::string> journal;
  std::string message;  // of Run's error; empty: success
};

TEST(TaskTest, StageOrderHooksAndRollback) {
  const std::vector<std::string> all = {"a.starting",  "a.run",      "a.succeeded", "b.starting", "b.run",
                                        "b.succeeded", "c.starting", "c.run",       "c.succeeded"};
  // The stage that failed is rolled back as well, and first: a failure in "b" gives "b.rollback",
  // then "a.rollback", and "c" never appears. The "failed" hook is called only when run returns an
  // error; a throw, or a failure in starting or succeeded, goes straight to the rollback.
  const HookCase cases[] = {
      {"all succeed", 0, Hook::None, How::Fail, all, ""},
      {"first stage fails: only it is rolled back",
       1,
       Hook::Run,
       How::Fail,
       {"a.starting", "a.run", "a.failed", "a.rollback"},
       "failed running stage: failed to run stage: run broke"},
      {"middle stage fails in run",
       2,
       Hook::Run,
       How::Fail,
       {"a.starting", "a.run", "a.succeeded", "b.starting", "b.run", "b.failed", "b.rollback", "a.rollback"},
       "failed running stage: failed to run stage: run broke"},
      {"starting fails: run is not called",
       2,
       Hook::Starting,
       How::Fail,
       {"a.starting", "a.run", "a.succeeded", "b.starting", "b.rollback", "a.rollback"},
       "failed running stage: failed to run stage starting: starting broke"},
      {"succeeded fails",
       3,
       Hook::Succeeded,
       How::Fail,
       {"a.starting", "a.run", "a.succeeded", "b.starting", "b.run", "b.succeeded", "c.starting", "c.run",
        "c.succeeded", "c.rollback", "b.rollback", "a.rollback"},
       "failed running stage: failed to run stage succeeded: succeeded broke"},
      {"run throws an exception",
       2,
       Hook::Run,
       How::ThrowException,
       {"a.starting", "a.run", "a.succeeded", "b.starting", "b.run", "b.rollback", "a.rollback"},
       "failed running stage: task panicked\nrun blew up"},
      {"starting throws an error value",
       3,
       Hook::Starting,
       How::ThrowError,
       {"a.starting", "a.run", "a.succeeded", "b.starting", "b.run", "b.succeeded", "c.starting", "c.rollback",
        "b.rollback", "a.rollback"},
       "failed running stage: task panicked\nthrown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    auto a = std::make_shared<Recorder>("a", j);
    auto b = std::make_shared<Recorder>("b", j);
    auto s3 = std::make_shared<Recorder>("c", j);
    Recorder* stages[] = {a.get(), b.get(), s3.get()};
    // The stage number is 1-based, hence the minus one; 0 leaves all three stages well behaved.
    if (c.failStage) stages[c.failStage - 1]->FailIn(c.hook, c.how);
    TaskPtr t = New("t", {WithStages(a, b, s3)});
    auto st = t->Run(sync::Context::Background());
    // Matches order and length, so an extra or missing hook call fails the case too.
    EXPECT_THAT(j.Entries(), ElementsAreArray(c.journal));
    // Checked before the success and failure cases part: a failed run also ends as "completed",
    // and only the status and Error() tell them apart.
    EXPECT_EQ(t->State(), State::Completed);
    if (c.message.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(t->Error(), nullptr);
      continue;
    }
    // Must stop the test here, because error() may not be read from a status that holds success.
    ASSERT_FALSE(st);
    auto e = errs::Nearest(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message(), c.message);
    const char* stageName = c.failStage == 1 ? "a" : c.failStage == 2 ? "b" : "c";
    EXPECT_EQ(e->Fields().at("task_stage_name").Text(), stageName);
    // The stage number in the error fields is 1-based like failStage, so the two compare directly.
    EXPECT_EQ(e->Fields().at("task_stage_num").Text(), std::to_string(c.failStage));
    ASSERT_NE(t->Error(), nullptr);
    // The error kept on the task lacks the outer prefix of the returned one: "failed running
    // stage: failed to run stage: run broke" is stored as "failed to run stage: run broke".
    EXPECT_EQ(t->Error()->Message(), c.message.substr(std::string("failed running stage: ").size()));
    // Holds in both directions: a thrown value must be recognisable as a panic, and a returned
    // failure must not be.
    EXPECT_EQ(errs::Is(st.error(), ErrTaskPanic()), c.how != How::Fail);
  }
}

// When Run and then RunFailed both fail, the second error is the one reported and "run broke" is
// lost. The stage is still rolled back once.
TEST(TaskTest, RunFailedErrorReplacesTheRunError) {
  Journal j;
  auto a = std::make_shared<Recorder>("a", j);
  a->FailIn(Hook::Run).FailIn(Hook::Failed);
  TaskPtr t = New("t", {WithStages(a)});
  auto st = t->Run(sync::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "failed running stage: failed to run stage failed: failed broke");
  EXPECT_THAT(st.error()->Text(), Not(HasSubstr("run broke")));
  EXPECT_THAT(j.Entries(), ElementsAreArray({"a.starting", "a.run", "a.failed", "a.rollback"}));
}

// The failure in "c" starts the rollback in the order c, b, a. The hook of "b" misbehaves in the
// middle, so the count for "a" shows that the walk went on past it, both for a returned error and
// for a throw.
TEST(TaskTest, FailingAndThrowingRollbacksDoNotStopTheOthers) {
  for (How how : {How::Fail, How::ThrowException}) {
    Journal j;
    auto a = std::make_shared<Recorder>("a", j);
    auto b = std::make_shared<Recorder>("b", j);
    auto c = std::make_shared<Recorder>("c", j);
    b->FailIn(Hook::Rollback, how);
    c->FailIn(Hook::Run);
    TaskPtr t = New("t", {WithStages(a, b, c)});
    EXPECT_FALSE(t->Run(sync::Context::Background()));
    EXPECT_EQ(j.Count("a.rollback"), 1);
    EXPECT_EQ(j.Count("b.rollback"), 1);
    EXPECT_EQ(j.Count("c.rollback"), 1);
  }
}

// A missing run function is an ordinary stage failure, so the stage's rollback is still called
// even though nothing was run.
TEST(TaskTest, StageWithoutRunFunction) {
  int rolledBack = 0;
  TaskPtr t = New("t", {WithStages(NewStage("empty", nullptr, [&](const sync::Context&) -> errs::Status {
                    ++rolledBack;
                    return {};
                  }))});
  auto st = t->Run(sync::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "failed running stage: failed to run stage: no stage run function");
  EXPECT_EQ(rolledBack, 1);
}

TEST(TaskTest, FieldsCarryProgressAndTheFailure) {
  TaskPtr t =
      New("named",
          {WithType("checkin"),
           WithStages(NewStage(
               "second", [](const sync::Context&) -> errs::Status { return std::unexpected(errs::New("disk gone")); },
               nullptr))});
  // The map is a snapshot, which is why it is fetched again after each change to the task. Before
  // the run, the status and error keys are absent rather than empty.
  auto f = t->Fields();
  EXPECT_EQ(f.at("task_name").Text(), "named");
  EXPECT_EQ(f.at("task_type").Text(), "checkin");
  EXPECT_EQ(f.at("task_state").Text(), "unknown");
  EXPECT_EQ(f.at("task_priority").Text(), "1");
  EXPECT_FALSE(f.contains("task_progress_status"));
  EXPECT_FALSE(f.contains("task_error"));
  t->SetProgress(42.5, "copying");
  f = t->Fields();
  EXPECT_EQ(f.at("task_progress").Text(), "42.5");
  EXPECT_EQ(f.at("task_progress_status").Text(), "copying");

  ASSERT_FALSE(t->Run(sync::Context::Background()));
  f = t->Fields();
  EXPECT_EQ(f.at("task_error").Text(), "failed to run stage: disk gone");
  // This key already begins with "task_" in the error's own fields, so it is taken over without a
  // second prefix.
  EXPECT_EQ(f.at("task_stage_name").Text(), "second");
  EXPECT_TRUE(f.contains("task_error_stack"));
}

// Cancellation is noticed only after a stage ends; the stage in flight ends
// on its own (or by watching its context) and every stage run so far is
// rolled back, the cancelled one included.
TEST(TaskTest, CancellationIsSeenBetweenStages) {
  struct Case {
    const char* name;
    int cancelIn;  // the stage (1-based) during which the cancel arrives
    // Null means no cause of its own; the error is then the context's "context canceled".
    errs::Err cause;
    std::vector<std::string> journal;
    std::string error;
  };
  const errs::Err why = errs::Plain("replaced by a newer backup");
  const Case cases[] = {
      {"during the first stage", 1, why, {"a.run", "a.rollback"}, "replaced by a newer backup"},
      {"during the last stage, which still succeeds",
       3,
       nullptr,
       {"a.run", "b.run", "c.run", "c.rollback", "b.rollback", "a.rollback"},
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    // Declared before the stages and assigned after them: the hooks capture it by reference and
    // use it only once the run has begun.
    TaskPtr t;
    bool sawDone = false;
    // The hooks copy name and n because these parameters are gone by the time the run calls them;
    // the other captures live until the end of the iteration.
    auto stage = [&](std::string name, int n) {
      return NewStage(
          name,
          [&, name, n](const sync::Context& ctx) -> errs::Status {
            j.Add(name + ".run");
            if (n == c.cancelIn) {
              t->cancelInternal(c.cause);
              sawDone = ctx.Done();  // a stage that watches its context sees it
            }
            // Succeeds despite the cancel, so only the check after the stage can end the run. With
            // a cancel in stage 1, "b.run" is never written; with one in stage 3, the check after
            // the last stage still undoes c, b and a.
            return {};
          },
          [&, name](const sync::Context& ctx) -> errs::Status {
            EXPECT_TRUE(ctx.Done());  // rollback hooks get the ended context
            j.Add(name + ".rollback");
            return {};
          });
    };
    t = New("t", {WithStages(stage("a", 1), stage("b", 2), stage("c", 3))});
    // A cancelled run returns success; the cancellation shows only in Error().
    ASSERT_TRUE(t->Run(sync::Context::Background()));
    EXPECT_TRUE(sawDone);
    EXPECT_THAT(j.Entries(), ElementsAreArray(c.journal));
    ASSERT_NE(t->Error(), nullptr);
    EXPECT_EQ(t->Error()->Message(), c.error);
    if (c.cause) {
      EXPECT_TRUE(errs::Is(t->Error(), c.cause));
    }
  }
}

// The context of WithContext reaches a run on the caller's thread (from the
// task's own context) but not a queue's run (from the background).
TEST(TaskTest, WithContextReachesOnlyRunsDerivedFromIt) {
  for (bool fromTaskContext : {false, true}) {
    SCOPED_TRACE(fromTaskContext ? "run from the task's context" : "run from the background");
    auto [parent, cancel] = sync::WithCancel(sync::Context::Background());
    Journal j;
    auto a = std::make_shared<Recorder>("a", j);
    auto b = std::make_shared<Recorder>("b", j);
    TaskPtr t = New("t", {WithContext(parent), WithStages(a, b)});
    // Cancelled before the run starts, so a run derived from the parent begins with an ended
    // context.
    cancel();
    ASSERT_TRUE(t->Run(fromTaskContext ? t->Canceled() : sync::Context::Background()));
    if (fromTaskContext) {
      // No check before the first stage: it runs, then everything is undone.
      EXPECT_THAT(j.Entries(), ElementsAreArray({"a.starting", "a.run", "a.succeeded", "a.rollback"}));
      EXPECT_TRUE(errs::Is(t->Error(), sync::Canceled()));
    } else {
      // The last hook of the last stage was reached, so the parent's cancel did not touch this
      // run.
      EXPECT_EQ(j.Count("b.succeeded"), 1);
      EXPECT_EQ(j.Count("a.rollback"), 0);
      EXPECT_EQ(t->Error(), nullptr);
    }
  }
}

// A cancel that lands after a queue picked the task but before its run made
// its context still stops that run; a new admission forgets it.
TEST(TaskTest, CancelBeforeTheRunReachesTheRun) {
  const errs::Err why = errs::Plain("stop");
  for (bool readmitted : {false, true}) {
    SCOPED_TRACE(readmitted ? "admitted again after the cancel" : "picked, then cancelled");
    Journal j;
    auto a = std::make_shared<Recorder>("a", j);
    TaskPtr t = New("t", {WithStages(a)});
    t->admit();
    // The state matters: a cancel is remembered for the coming run only while the task is
    // "running".
    t->setState(State::Running);
    t->cancelInternal(why);
    if (readmitted) t->admit();
    // Run from the background, so the cancel can arrive only through what the task itself
    // remembered.
    ASSERT_TRUE(t->Run(sync::Context::Background()));
    if (readmitted) {
      EXPECT_EQ(t->Error(), nullptr);
      EXPECT_EQ(j.Count("a.rollback"), 0);
    } else {
      EXPECT_TRUE(errs::Is(t->Error(), why));
      // The stage runs before the cancel is noticed, so there is one run to undo.
      EXPECT_EQ(j.Count("a.rollback"), 1);
    }
  }
}

// Rollback runs at most once per run, however many parties ask for it: a
// failed inner task, the outer task rolling back that inner task as one of
// its stages, and cancellation arriving from another thread at any moment.
TEST(TaskTest, RollbackRunsAtMostOnceUnderConcurrentCancel) {
  // Many rounds, because each one meets only one interleaving of the threads.
  for (int round = 0; round < 200; ++round) {
    Journal j;
    auto counted = [&](std::string name, bool fail) {
      return NewStage(
          name,
          [&j, name, fail](const sync::Context&) -> errs::Status {
            j.Add(name + ".run");
            // Gives the cancelling thread a chance to step in while a stage is in flight.
            std::this_thread::yield();
            if (fail) return std::unexpected(errs::New("broken"));
            return {};
          },
          [&j, name](const sync::Context&) -> errs::Status {
            j.Add(name + ".rollback");
            return {};
          });
    };
    // Odd rounds fail in "b2": the inner task undoes b2 and b1 itself, and the outer task, rolling
    // back the inner one as its stage, must not undo them again.
    const bool innerFails = round % 2 == 1;
    auto [parent, cancel] = sync::WithCancel(sync::Context::Background());
    TaskPtr inner = New("inner", {WithStages(counted("b1", false), counted("b2", innerFails))});
    TaskPtr outer = New("outer", {WithContext(parent), WithStages(counted("a", false), inner, counted("c", false))});
    // The thread gets its own copy of cancel, while round is read by reference, which holds
    // because the thread is joined within the round.
    std::thread canceller([&, cancel = cancel] {
      // Between 0 and 6 yields, changing with the round, to move the cancel to different points of
      // the run.
      for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
      cancel();
    });
    std::vector<std::thread> rollers;
    (void)outer->Run(outer->Canceled());
    // Late, concurrent requests to undo the same run change nothing.
    for (int i = 0; i < 3; ++i) rollers.emplace_back([&] { (void)outer->Rollback(sync::Context::Background()); });
    // All threads must end before the journal is counted and before the locals they refer to go
    // away.
    canceller.join();
    for (auto& r : rollers) r.join();
    for (const char* name : {"a", "b1", "b2", "c"}) {
      SCOPED_TRACE(std::string(name) + " in round " + std::to_string(round));
      // May be 0: a cancel can stop the run before a stage, and "c" is not reached when the inner
      // task fails. Such a stage must then show 0 rollbacks as well.
      const int runs = j.Count(std::string(name) + ".run");
      const int rollbacks = j.Count(std::string(name) + ".rollback");
      EXPECT_LE(rollbacks, runs);
      EXPECT_LE(rollbacks, 1);
      // Whatever ran was undone exactly once (the three late requests
      // guarantee that a rollback was asked for).
      EXPECT_EQ(rollbacks, runs);
    }
  }
}

}  // namespace
}  // namespace kelvo::common::task
