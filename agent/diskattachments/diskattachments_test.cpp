#include "agent/diskattachments/diskattachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo::agent::diskattachments {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Discoveries that overlap without pause never keep an attach out: once the
// attach waits, new discoveries queue behind it. Each discovery holds the lock
// across a few scheduling points, as a real listing does, so that some
// discovery always holds it; with a lock that prefers readers (glibc's) this
// test does not end.
TEST(AttachmentsRegistryTest, ContinuousDiscoveriesDoNotStarveAnAttach) {
  Registry r;
  constexpr int kReaders = 4;
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      for (;;) {
        r.RLock();
        bool seen = false;
        for (int k = 0; k < 50; ++k) {
          seen = r.DiskNumbers().count(7) > 0;
          std::this_thread::yield();
        }
        r.RUnlock();
        if (!counted) started.fetch_add(1), counted = true;
        if (seen) return;
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();

  r.Lock();
  r.Register(7);
  r.Unlock();
  for (auto& t : readers) t.join();
}

TEST(AttachmentsRegistryTest, DiscoveryDuringAnAttachSeesTheRegisteredDisk) {
  Registry r;
  r.Lock();
  std::atomic<bool> waiting{false};
  std::set<std::uint32_t> seen;
  std::thread discovery([&] {
    waiting = true;
    r.RLock();
    seen = r.DiskNumbers();
    r.RUnlock();
  });
  while (!waiting.load()) std::this_thread::yield();
  r.Register(3);
  r.Unlock();
  discovery.join();
  EXPECT_THAT(seen, ElementsAre(3u));
}

TEST(AttachmentsRegistryTest, SetChanges) {
  Registry r;
  r.RLock();
  EXPECT_THAT(r.DiskNumbers(), IsEmpty());
  r.RUnlock();

  r.Lock();
  r.Register(2);
  r.Register(5);
  auto copy = r.DiskNumbers();
  r.Unregister(9);  // not registered: no error
  r.Unregister(2);  // a failed detach still unregisters
  r.Unlock();

  EXPECT_THAT(copy, ElementsAre(2u, 5u)) << "the copy does not follow later changes";
  r.RLock();
  EXPECT_THAT(r.DiskNumbers(), ElementsAre(5u));
  r.RUnlock();
}

TEST(AttachmentsRegistryTest, WritersTakeTurns) {
  Registry r;
  std::vector<std::thread> writers;
  for (std::uint32_t i = 0; i < 8; ++i) {
    writers.emplace_back([&r, i] {
      r.Lock();
      r.Register(i);
      r.Unlock();
    });
  }
  for (auto& t : writers) t.join();
  r.RLock();
  EXPECT_EQ(r.DiskNumbers().size(), 8u);
  r.RUnlock();
}

TEST(AttachmentsRegistryTest, ProcessRegistryStartsEmpty) {
  RLock();
  EXPECT_THAT(DiskNumbers(), IsEmpty());
  RUnlock();
}

}  // namespace
}  // namespace kelvo::agent::diskattachments
