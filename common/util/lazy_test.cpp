#include "common/util/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/sync/event.h"

namespace kelvo::common::util {
namespace {

TEST(LazyValueTest, ConcurrentCallersShareOneRun) {
  std::atomic<int> runs = 0;
  sync::Event release;
  LazyValue<std::string> lazy([&]() -> errs::Result<std::string> {
    ++runs;
    release.Wait();  // keep the others waiting on the run
    return "C:";
  });
  std::vector<std::thread> callers;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = lazy.Get().value_or("failed"); });
  }
  release.Fire();
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& g : got) EXPECT_EQ(g, "C:");
}

TEST(LazyValueTest, FailureIsCached) {
  int runs = 0;
  errs::Err boom = errs::Plain("boom");
  LazyValue<bool> lazy([&]() -> errs::Result<bool> {
    ++runs;
    return std::unexpected(boom);
  });
  for (int i = 0; i < 3; ++i) {
    auto r = lazy.Get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), boom);
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelvo::common::util
