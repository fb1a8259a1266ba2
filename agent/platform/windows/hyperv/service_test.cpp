// The service's worker and queue over the simulated machine's repository.
#include "agent/platform/windows/hyperv/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "agent/platform/windows/hyperv/testing_test.h"

namespace kelvo::agent::platform::windows::hyperv {
namespace {

namespace sync = common::sync;

class ServiceTest : public testing::HyperVMachine {
 protected:
  // A closed service's worker ends on its own; the machine and the clock
  // it uses must outlive it.
  void TearDown() override {
    while (LiveWorkers() > 0) std::this_thread::yield();
    HyperVMachine::TearDown();
  }
  std::shared_ptr<Service> start() {
    auto s = NewService(common::slog::Default(), {factory(), &clock_});
    EXPECT_TRUE(s) << s.error()->Text();
    return s ? *s : nullptr;
  }
  // Touches the test service: its note becomes text (a job on the clock
  // when the fault table makes one).
  static std::function<errs::Status(services&)> touch(std::string text) {
    return [text](services& s) -> errs::Status {
      auto obj = findObject(s, "SELECT * FROM Kelvo_TestService");
      if (!obj) return std::unexpected(obj.error());
      return callMethod(s, *obj, "Touch", {{"Note", text}, {"By", std::uint32_t{1}}});
    };
  }
  // Holds the worker in a 60 s job until release().
  std::thread hold(Service& svc, errs::Status& result) {
    fault(R"({"op": "Touch", "object": "Kelvo_TestService", "call": 1, "job_state": 7, "job_seconds": 60})");
    std::thread t([&] { result = svc.submitVoid(sync::Context::Background(), touch("long")); });
    EXPECT_TRUE(clock_.WaitForWaiters(1));  // the worker polls the job
    return t;
  }
  void release() { clock_.Advance(std::chrono::seconds(60)); }
  static sync::Context ended() {
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    cancel();
    return ctx;
  }
};

TEST_F(ServiceTest, WithoutTheNamespaceNoServiceAndNoWorker) {
  ASSERT_TRUE(repo_->RemoveNamespace(kNS));
  size_t before = LiveWorkers();
  auto s = NewService(common::slog::Default(), {factory(), &clock_});
  ASSERT_FALSE(s);
  auto e = errs::As<Error>(s.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op, "connectWMI");
  EXPECT_EQ(LiveWorkers(), before);
}

TEST_F(ServiceTest, CloseIsOnceAndLaterCallsAreClosed) {
  auto svc = start();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->submitVoid(sync::Context::Background(), touch("first")));
  EXPECT_EQ(note(), "first");
  EXPECT_TRUE(svc->Close());
  EXPECT_TRUE(svc->Close());
  auto r = svc->submitVoid(sync::Context::Background(), touch("after"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrClosed()));
  EXPECT_EQ(note(), "first");
}

TEST_F(ServiceTest, ACallerThatStopsWaitingLeavesItsRequestToRun) {
  auto svc = start();
  errs::Status held;
  std::thread holder = hold(*svc, held);
  auto r = svc->submitVoid(ended(), touch("late"));  // queued behind the job
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), sync::Canceled()));
  EXPECT_EQ(note(), "long");
  release();
  holder.join();
  EXPECT_TRUE(held);
  // The request runs in its turn all the same; a later one proves it has.
  EXPECT_TRUE(svc->submitVoid(sync::Context::Background(), [](services&) { return errs::Ok(); }));
  EXPECT_EQ(note(), "late");
}

TEST_F(ServiceTest, AFullQueueHoldsCallersWhateverTheirContext) {
  auto svc = start();
  errs::Status held;
  std::thread holder = hold(*svc, held);
  // One thread submits; each caller's context has ended, so each returns
  // as soon as its request is queued. Order and thread are recorded.
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, overlap{0};
  auto record = [&](int i) {
    return [&, i](services&) -> errs::Status {
      if (running.fetch_add(1) != 0) overlap.fetch_add(1);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      running.fetch_sub(1);
      return errs::Ok();
    };
  };
  for (int i = 0; i < static_cast<int>(Service::kQueueSize); ++i) {
    auto r = svc->submitVoid(ended(), record(i));
    ASSERT_TRUE(errs::Is(r.error(), sync::Canceled()));
  }
  std::atomic<bool> returned{false};
  errs::Status extra;
  std::thread blocked([&] {
    extra = svc->submitVoid(ended(), record(32));
    returned = true;
  });
  // Nothing frees a place while the job runs: the 33rd caller stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  release();
  blocked.join();
  holder.join();
  // Its request may well have run before it looked: either answer is right.
  EXPECT_TRUE(extra || errs::Is(extra.error(), sync::Canceled()));
  EXPECT_TRUE(svc->submitVoid(sync::Context::Background(), [](services&) { return errs::Ok(); }));
  std::vector<int> want(33);
  for (int i = 0; i < 33; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ServiceTest, CloseAnswersWaitingCallersAndDropsQueuedRequests) {
  auto svc = start();
  errs::Status held;
  std::thread holder = hold(*svc, held);
  errs::Status waiting;
  std::thread waiter([&] { waiting = svc->submitVoid(sync::Context::Background(), touch("never")); });
  EXPECT_TRUE(svc->Close());
  waiter.join();
  EXPECT_TRUE(errs::Is(waiting.error(), ErrClosed()));
  release();
  holder.join();
  EXPECT_TRUE(held || errs::Is(held.error(), ErrClosed()));
  EXPECT_NE(note(), "never");
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv
