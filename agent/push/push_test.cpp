#include "agent/push/push.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent/push/push_posix.h"

namespace kelvo::agent::push {
namespace {

namespace stdfs = std::filesystem;
using common::id::FileRestorePushID;

std::string readAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string codeOf(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n && !n->Codes().empty() ? n->Codes().front() : "";
}
std::string messageOf(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n ? n->Message() : e->Text();
}

// A clock whose sleeps return at once, counted.
class countingClock final : public util::TimeProvider {
 public:
  common::sync::EventRef At(errs::TimePoint t) override { return inner.At(t); }
  errs::TimePoint Now() override { return inner.Now(); }
  void Sleep(errs::Duration d) override {
    sleeps++;
    inner.Advance(d);
  }
  std::shared_ptr<util::Ticker> Tick(errs::Duration d) override { return inner.Tick(d); }
  std::atomic<int> sleeps{0};
  util::ManualClock inner;
};

struct PushTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-push-XXXXXX";
    root = mkdtemp(tmpl);
    stdfs::create_directories(root / "drives" / "E");
    machine = std::make_shared<platform::winsim::Machine>(root.string());
    svc = std::make_unique<Service>(slog::Default(), nullptr, Service::Options{NewRestoreFSOnMachine(machine), &clock});
  }
  void TearDown() override { stdfs::remove_all(root); }

  stdfs::path folder() const { return root / "drives" / "E" / "KelvoRestore"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!stdfs::exists(folder())) return out;
    for (const auto& e : stdfs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path root;
  std::shared_ptr<platform::winsim::Machine> machine;
  countingClock clock;
  std::unique_ptr<Service> svc;
  FileRestorePushID a{"frp_aaaaaaaaaaaa"}, b{"frp_bbbbbbbbbbbb"};
  // 2024-03-05T14:07:09Z
  SnapshotTime snap{std::chrono::seconds(1709647629)};
};

TEST_F(PushTest, OnlyTheRestoreFolderAtADriveRootIsAccepted) {
  for (std::string bad : {"e:\\KelvoRestore", "E:\\KelvoRestore\\", "E:\\kelvorestore", "E:\\KelvoRestore\\sub",
                          "\\\\server\\share\\KelvoRestore", "E:\\KelvoRestore\\..", "E:/KelvoRestore",
                          "EE:\\KelvoRestore", ""}) {
    auto st = svc->Init(a, bad, 1);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(codeOf(st.error()), errCodeInvalidRestorePath) << bad;
  }
  EXPECT_FALSE(stdfs::exists(folder()));
  EXPECT_TRUE(svc->Init(a, "E:\\KelvoRestore", 1));
}

TEST_F(PushTest, ChunksArePublishedUnderANameThatNeverReplaces) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 11));
    EXPECT_EQ(names().front(), "kelvo_tmp_frp_aaaaaaaaaaaa");
    EXPECT_EQ(stdfs::file_size(folder() / "kelvo_tmp_frp_aaaaaaaaaaaa"), 11u);
    // Out of order; a second Init of an open push changes nothing.
    std::string second = round == 0 ? " world" : " again";
    ASSERT_TRUE(svc->PushData(a, second, 5));
    ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 99));
    ASSERT_TRUE(svc->PushData(a, "hello", 0));
    auto path = svc->Complete(a, "C:\\docs\\report.docx", snap);
    ASSERT_TRUE(path) << path.error()->Text();
    std::string want = round == 0 ? "report (restored from 2024-03-05 14-07-09 +0000).docx"
                                  : "report (restored from 2024-03-05 14-07-09 +0000, 1).docx";
    EXPECT_EQ(*path, "E:\\KelvoRestore\\" + want);
    EXPECT_EQ(readAll(folder() / want), "hello" + second);
    EXPECT_EQ(stdfs::status(folder() / want).permissions() & stdfs::perms::owner_write, stdfs::perms::owner_write);
  }
  // The first file is untouched and no temporary name is left.
  EXPECT_EQ(readAll(folder() / "report (restored from 2024-03-05 14-07-09 +0000).docx"), "hello world");
  EXPECT_EQ(names().size(), 2u);
  // The ID is free again.
  auto late = svc->PushData(a, "x", 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(messageOf(late.error()), "file handle not found or push ID missing/cancelled");
}

TEST_F(PushTest, AFolderThatIsALinkIsRefused) {
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directory_symlink(root / "elsewhere", folder());
  auto st = svc->Init(a, "E:\\KelvoRestore", 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), errCodeCreateRestoreDir);
  EXPECT_EQ(messageOf(st.error()), "restore directory is a reparse point — refusing to follow");
  EXPECT_TRUE(stdfs::is_empty(root / "elsewhere"));
}

// A facility whose folder handle holds another directory than the path
// names: what a folder swapped between the two opens looks like.
class swappedFS final : public RestoreFS {
 public:
  swappedFS(std::shared_ptr<RestoreFS> real, std::string other) : real_(std::move(real)), other_(std::move(other)) {}
  errs::Status MkdirAll(const std::string& p, std::uint32_t perm) override { return real_->MkdirAll(p, perm); }
  errs::Result<std::unique_ptr<AnchoredDir>> OpenDir(const std::string&) override { return real_->OpenDir(other_); }
  errs::Result<std::unique_ptr<Handle>> OpenNoFollow(const std::string& p) override { return real_->OpenNoFollow(p); }
  bool IsNotExist(const errs::Err& e) override { return real_->IsNotExist(e); }
  errs::Result<std::uint64_t> FreeBytes(const std::string& p) override { return real_->FreeBytes(p); }

 private:
  std::shared_ptr<RestoreFS> real_;
  std::string other_;
};

TEST_F(PushTest, AFolderSwappedUnderTheHandleIsRefused) {
  stdfs::create_directories(root / "drives" / "F" / "KelvoRestore");
  Service s(slog::Default(), nullptr,
            {std::make_shared<swappedFS>(NewRestoreFSOnMachine(machine), "F:\\KelvoRestore"), &clock});
  auto st = s.Init(a, "E:\\KelvoRestore", 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(messageOf(st.error()), "restore root and dir file IDs diverged — refusing to operate on a racing path");
  EXPECT_TRUE(stdfs::is_empty(root / "drives" / "F" / "KelvoRestore"));
}

TEST_F(PushTest, ChunksOutsideTheDeclaredSizeDiscardThePush) {
  struct row {
    std::int64_t offset;
    std::string data;
  };
  for (row r : {row{-1, "a"}, row{8, "abcde"}, row{9, ""}, row{0, "abcdefghi"}}) {
    ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 8));
    ASSERT_TRUE(svc->PushData(a, "abcd", 4));  // ends at the total
    auto st = svc->PushData(a, r.data, r.offset);
    ASSERT_FALSE(st) << r.offset;
    EXPECT_EQ(codeOf(st.error()), errCodeWriteRestoreFile);
    EXPECT_EQ(messageOf(st.error()), "push chunk out of bounds for declared totalBytes");
    EXPECT_TRUE(names().empty()) << r.offset;
    auto later = svc->PushData(a, "x", 0);
    ASSERT_FALSE(later);
    EXPECT_EQ(messageOf(later.error()), "file handle not found or push ID missing/cancelled");
  }
  // An empty push takes an empty chunk only.
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 0));
  EXPECT_TRUE(svc->PushData(a, "", 0));
  EXPECT_FALSE(svc->PushData(a, "x", 0));

  auto neg = svc->Init(b, "E:\\KelvoRestore", -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(codeOf(neg.error()), errCodeFailedReserveSpace);
  EXPECT_TRUE(names().empty());
}

TEST_F(PushTest, FailuresAroundTheFiles) {
  // A temporary file left from before a restart.
  stdfs::create_directories(folder());
  std::ofstream(folder() / "kelvo_tmp_frp_aaaaaaaaaaaa") << "old";
  auto st = svc->Init(a, "E:\\KelvoRestore", 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), errCodeOpenRestoreFile);
  EXPECT_EQ(messageOf(st.error()).rfind("failed to create restore file", 0), 0u);
  EXPECT_EQ(readAll(folder() / "kelvo_tmp_frp_aaaaaaaaaaaa"), "old");

  // A name Windows refuses: the temporary file stays.
  ASSERT_TRUE(svc->Init(b, "E:\\KelvoRestore", 3));
  ASSERT_TRUE(svc->PushData(b, "abc", 0));
  auto bad = svc->Complete(b, "C:\\docs\\a|b.txt", snap);
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), errCodeRenameRestoreFile);
  EXPECT_TRUE(stdfs::exists(folder() / "kelvo_tmp_frp_bbbbbbbbbbbb"));

  // Cancel of an unknown push succeeds, Cleanup does not.
  EXPECT_TRUE(svc->Cancel(FileRestorePushID("frp_cccccccccccc")));
  auto cl = svc->Cleanup(FileRestorePushID("frp_cccccccccccc"));
  ASSERT_FALSE(cl);
  EXPECT_EQ(codeOf(cl.error()), errCodeOpenRestoreFile);
  auto co = svc->Complete(FileRestorePushID("frp_cccccccccccc"), "x", snap);
  ASSERT_FALSE(co);
  EXPECT_EQ(messageOf(co.error()), "file info not found or push ID missing/cancelled");
}

TEST_F(PushTest, CancelAndCleanupDeleteTheTemporaryFile) {
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 3));
  ASSERT_TRUE(svc->Init(b, "E:\\KelvoRestore", 3));
  EXPECT_EQ(names().size(), 2u);
  EXPECT_TRUE(svc->Cancel(a));
  EXPECT_TRUE(svc->Cleanup(b));
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(svc->Cleanup(b));
}

// A stopping service leaves no temporary file behind: the open pushes are
// discarded, a published file stays, and no push starts after it.
TEST_F(PushTest, StopDiscardsTheOpenPushesAndRefusesNewOnes) {
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 3));
  ASSERT_TRUE(svc->PushData(a, "abc", 0));
  ASSERT_TRUE(svc->Complete(a, "C:\\docs\\a.txt", snap));
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 3));
  ASSERT_TRUE(svc->PushData(a, "abc", 0));
  ASSERT_TRUE(svc->Init(b, "E:\\KelvoRestore", 1 << 20));
  EXPECT_EQ(names().size(), 3u);
  svc->Stop();
  EXPECT_EQ(names(), std::vector<std::string>{"a (restored from 2024-03-05 14-07-09 +0000).txt"});
  auto st = svc->Init(b, "E:\\KelvoRestore", 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), errCodeOpenRestoreFile);
  EXPECT_EQ(messageOf(st.error()), "restore push service is stopping");
  EXPECT_FALSE(svc->PushData(a, "x", 0));
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(PushTest, AThousandTakenNamesExhaustTheCandidates) {
  stdfs::create_directories(folder());
  std::string time = formatSnapshotTime(snap);
  for (int i = 0; i <= maxRestoreFilenameAttempts; ++i) std::ofstream(folder() / restoreName("r.txt", time, i));
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 1));
  ASSERT_TRUE(svc->PushData(a, "r", 0));
  auto st = svc->Complete(a, "D:\\r.txt", snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), errCodeNoRestorePath);
}

TEST(RestoreName, Table) {
  const std::string t = "2024-03-05 14-07-09 +0000";
  EXPECT_EQ(formatSnapshotTime(SnapshotTime(std::chrono::seconds(1709647629))), t);
  struct row {
    std::string name;
    int suffix;
    std::string want;
  };
  std::string longBase(300, 'n');
  std::string u8Base;  // multi-byte characters: the cut counts bytes
  for (int i = 0; i < 150; ++i) u8Base += "\xc3\xa9";
  for (const row& r : {
           row{"report.docx", 0, "report (restored from " + t + ").docx"},
           row{"report.docx", 2, "report (restored from " + t + ", 2).docx"},
           row{".profile", 0, ".profile (restored from " + t + ")"},
           row{"archive.tar.gz", 0, "archive.tar (restored from " + t + ").gz"},
           row{"noext", 999, "noext (restored from " + t + ", 999)"},
           row{longBase + ".txt", 0, std::string(251, 'n') + ".txt"},
           row{longBase + ".txt", 17, std::string(249, 'n') + "17.txt"},
           // The extension alone exceeds the limit: the tail alone is left.
           row{"a." + std::string(300, 'x'), 0, "." + std::string(300, 'x')},
           // A candidate of exactly 255 bytes is kept whole; one byte more
           // loses the tag.
           row{std::string(209, 'k') + ".txt", 0, std::string(209, 'k') + " (restored from " + t + ").txt"},
           row{std::string(210, 'k') + ".txt", 0, std::string(210, 'k') + ".txt"},
       }) {
    EXPECT_EQ(restoreName(r.name, t, r.suffix), r.want) << r.name << " " << r.suffix;
  }
  EXPECT_EQ(restoreName(std::string(209, 'k') + ".txt", t, 0).size(), 255u);
  // 251 bytes would split a character: 250 are kept.
  EXPECT_EQ(restoreName(u8Base + ".doc", t, 0), u8Base.substr(0, 250) + ".doc");
}

// Any time the device's message can carry names the file by its own date
// from the year 0001 to 9999, and by the nearest end of that range beyond.
TEST(SnapshotTimeName, EveryTimeTheMessageCarries) {
  struct row {
    std::int64_t seconds;
    std::string want;
  };
  for (const row& r : {
           row{0, "1970-01-01 00-00-00 +0000"},
           row{-1, "1969-12-31 23-59-59 +0000"},
           row{-62135596800, "0001-01-01 00-00-00 +0000"},
           row{-9223372037, "1677-09-21 00-12-43 +0000"},  // beyond a nanosecond clock
           row{9223372037, "2262-04-11 23-47-17 +0000"},
           row{253402300799, "9999-12-31 23-59-59 +0000"},
           row{253402300800, "9999-12-31 23-59-59 +0000"},
           row{-62135596801, "0001-01-01 00-00-00 +0000"},
           row{INT64_MAX, "9999-12-31 23-59-59 +0000"},
           row{INT64_MIN, "0001-01-01 00-00-00 +0000"},
       }) {
    EXPECT_EQ(formatSnapshotTime(SnapshotTime(std::chrono::seconds(r.seconds))), r.want) << r.seconds;
  }
}

TEST(RemoveWithRetry, FiveAttemptsAHundredMillisecondsApart) {
  countingClock clock;
  auto notExist = [](const errs::Err& e) { return errs::SysCode(e) == ENOENT; };
  struct row {
    std::vector<int> errnos;  // one per attempt, 0 succeeds
    bool ok;
    int calls;
  };
  for (const row& r : {row{{0}, true, 1}, row{{EBUSY, EBUSY, 0}, true, 3}, row{{EBUSY, ENOENT}, true, 2},
                       row{{EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, 0}, false, 5}}) {
    int calls = 0;
    clock.sleeps = 0;
    auto st = removeWithRetry(
        clock,
        [&]() -> errs::Status {
          int e = r.errnos[static_cast<size_t>(calls++)];
          if (e == 0) return {};
          return std::unexpected(errs::Errno(e, "remove"));
        },
        notExist);
    EXPECT_EQ(static_cast<bool>(st), r.ok);
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(clock.sleeps, r.calls - 1);
  }
}

// Chunks of many pushes race their Complete and Cancel: every byte lands in
// its own push's file or nowhere, and no write meets a closed file.
TEST_F(PushTest, ChunksRacingCompleteAndCancelStayInTheirFile) {
  constexpr int pushes = 8, chunks = 512, chunkSize = 64;
  std::vector<FileRestorePushID> ids;
  for (int i = 0; i < pushes; ++i) {
    ids.emplace_back(fmt::format("frp_race{:08d}", i));
    ASSERT_TRUE(svc->Init(ids.back(), "E:\\KelvoRestore", chunks * chunkSize));
  }
  std::vector<std::atomic<int>> written(pushes);
  std::vector<std::thread> threads;
  for (int i = 0; i < pushes; ++i) {
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, i, w] {
        std::string data(chunkSize, static_cast<char>('A' + i));
        for (int c = w; c < chunks; c += 2) {
          (void)svc->PushData(ids[i], data, c * chunkSize);
          ++written[i];
        }
      });
    }
    // The close comes while the chunks are still being written.
    threads.emplace_back([&, i] {
      while (written[i] < chunks / 4) std::this_thread::yield();
      if (i % 2 == 0) {
        (void)svc->Complete(ids[i], fmt::format("C:\\f{}.bin", i), snap);
      } else {
        (void)svc->Cancel(ids[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every completed push is published at its full size, each byte its own
  // push's or, where its chunk came after the close, a zero; a cancelled
  // push leaves nothing.
  EXPECT_EQ(names().size(), static_cast<size_t>(pushes / 2));
  for (const auto& n : names()) {
    ASSERT_EQ(n.rfind("f", 0), 0u) << "left over: " << n;
    char own = static_cast<char>('A' + (n[1] - '0'));
    std::string got = readAll(folder() / n);
    EXPECT_EQ(got.size(), static_cast<size_t>(chunks * chunkSize)) << n;
    EXPECT_EQ(got.find_first_not_of(std::string{own, '\0'}), std::string::npos) << n;
  }
}

// Chunks may come in any order and leave bytes out: Complete publishes the
// file at its announced size, every byte no chunk wrote a zero (a gap, an
// unwritten end, a file of no chunk at all), and the ID is free again.
TEST_F(PushTest, CompletePublishesASparseFileAtItsAnnouncedSize) {
  auto z = [](size_t n) { return std::string(n, '\0'); };
  struct row {
    std::int64_t total;
    std::vector<std::pair<std::int64_t, std::string>> chunks;
    std::string want;
  };
  for (const row& r : {
           row{11, {{0, "hello"}}, "hello" + z(6)},                    // the end skipped
           row{11, {{6, "world"}, {0, "hel"}}, "hel" + z(3) + "world"},  // a gap, out of order
           row{16, {{0, "hello wor"}, {3, "lo"}, {12, "ab"}}, "hello wor" + z(3) + "ab" + z(2)},
           row{4096, {}, z(4096)},
           row{0, {}, ""},
       }) {
    ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", r.total));
    for (const auto& [at, data] : r.chunks) ASSERT_TRUE(svc->PushData(a, data, at));
    auto path = svc->Complete(a, "C:\\docs\\report.txt", snap);
    ASSERT_TRUE(path) << path.error()->Text();
    const auto published = folder() / "report (restored from 2024-03-05 14-07-09 +0000).txt";
    EXPECT_EQ(stdfs::file_size(published), static_cast<std::uintmax_t>(r.total)) << r.total;
    EXPECT_EQ(readAll(published), r.want) << r.total;
    EXPECT_EQ(names(), std::vector<std::string>{published.filename().string()});
    stdfs::remove(published);
    EXPECT_FALSE(svc->PushData(a, "x", 0));
  }
}

// A push that never completes publishes nothing: its bytes stay under the
// temporary name, which the device's delete or a restart of the service
// never turns into a restored file.
TEST_F(PushTest, APushNeverCompletedPublishesNothing) {
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 5));
  ASSERT_TRUE(svc->PushData(a, "hello", 0));
  ASSERT_TRUE(svc->Init(b, "E:\\KelvoRestore", 5));
  ASSERT_TRUE(svc->PushData(b, "world", 0));
  EXPECT_EQ(names(), (std::vector<std::string>{"kelvo_tmp_frp_aaaaaaaaaaaa", "kelvo_tmp_frp_bbbbbbbbbbbb"}));
  ASSERT_TRUE(svc->Cancel(a));
  svc.reset();  // the service stops with b still open
  EXPECT_EQ(names(), std::vector<std::string>{"kelvo_tmp_frp_bbbbbbbbbbbb"});
}

// A facility that reports a given free space on every volume.
class freeSpaceFS final : public RestoreFS {
 public:
  freeSpaceFS(std::shared_ptr<RestoreFS> real, std::uint64_t free) : real_(std::move(real)), free_(free) {}
  errs::Status MkdirAll(const std::string& p, std::uint32_t perm) override { return real_->MkdirAll(p, perm); }
  errs::Result<std::unique_ptr<AnchoredDir>> OpenDir(const std::string& p) override { return real_->OpenDir(p); }
  errs::Result<std::unique_ptr<Handle>> OpenNoFollow(const std::string& p) override { return real_->OpenNoFollow(p); }
  bool IsNotExist(const errs::Err& e) override { return real_->IsNotExist(e); }
  errs::Result<std::uint64_t> FreeBytes(const std::string&) override { return free_; }

 private:
  std::shared_ptr<RestoreFS> real_;
  std::uint64_t free_;
};

TEST_F(PushTest, AnnouncedSizeBeyondTheFreeSpaceIsRefused) {
  Service s(slog::Default(), nullptr, {std::make_shared<freeSpaceFS>(NewRestoreFSOnMachine(machine), 4096), &clock});
  auto st = s.Init(a, "E:\\KelvoRestore", 4097);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), errCodeFailedReserveSpace);
  EXPECT_EQ(messageOf(st.error()), "not enough free space for restore file");
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(s.Init(a, "E:\\KelvoRestore", 4096));
  EXPECT_EQ(stdfs::file_size(folder() / "kelvo_tmp_frp_aaaaaaaaaaaa"), 4096u);
}

// No more than maxOpenPushes are open at once; a push without a request
// for the idle time (on the given clock) is cancelled and its temporary
// file deleted, and a request keeps a push alive.
TEST_F(PushTest, OpenPushesAreBoundedInNumberAndIdleTime) {
  std::vector<FileRestorePushID> ids;
  for (size_t i = 0; i < maxOpenPushes; ++i) {
    ids.emplace_back(fmt::format("frp_lim{:09d}", i));
    ASSERT_TRUE(svc->Init(ids.back(), "E:\\KelvoRestore", 1)) << i;
  }
  auto full = svc->Init(a, "E:\\KelvoRestore", 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(codeOf(full.error()), errCodeOpenRestoreFile);
  EXPECT_EQ(messageOf(full.error()), "too many open restore pushes");
  EXPECT_FALSE(stdfs::exists(folder() / "kelvo_tmp_frp_aaaaaaaaaaaa"));
  ASSERT_TRUE(svc->Cancel(ids.back()));
  ids.pop_back();
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 1));
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(svc->Cancel(ids[i]));

  // ids[0] and a are open; a alone gets a chunk halfway through.
  auto sweepDone = [&] { ASSERT_TRUE(clock.inner.WaitForWaiters(1)); };
  sweepDone();
  clock.inner.Advance(pushIdleTimeout / 2);
  sweepDone();
  ASSERT_TRUE(svc->PushData(a, "x", 0));
  clock.inner.Advance(pushIdleTimeout / 2 + std::chrono::minutes(1));
  sweepDone();
  EXPECT_EQ(names(), std::vector<std::string>{"kelvo_tmp_frp_aaaaaaaaaaaa"});
  auto late = svc->PushData(ids[0], "x", 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(messageOf(late.error()), "file handle not found or push ID missing/cancelled");
  clock.inner.Advance(pushIdleTimeout);
  // The last push gone, the sweep ends: nothing waits on the clock.
  for (int i = 0; i < 400 && !(names().empty() && clock.inner.Waiters() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(clock.inner.Waiters(), 0u);
  EXPECT_FALSE(svc->Complete(a, "C:\\x.txt", snap));
}

// A facility whose first folder close, once armed, waits until released:
// a push stays in its ending for as long as the test wants.
class gatedFS final : public RestoreFS {
 public:
  explicit gatedFS(std::shared_ptr<RestoreFS> real) : real_(std::move(real)) {}
  errs::Status MkdirAll(const std::string& p, std::uint32_t perm) override { return real_->MkdirAll(p, perm); }
  errs::Result<std::unique_ptr<AnchoredDir>> OpenDir(const std::string& p) override {
    auto d = real_->OpenDir(p);
    if (!d) return d;
    return std::make_unique<gatedDir>(std::move(*d), *this);
  }
  errs::Result<std::unique_ptr<Handle>> OpenNoFollow(const std::string& p) override { return real_->OpenNoFollow(p); }
  bool IsNotExist(const errs::Err& e) override { return real_->IsNotExist(e); }
  errs::Result<std::uint64_t> FreeBytes(const std::string& p) override { return real_->FreeBytes(p); }

  std::atomic<bool> armed{false};
  std::promise<void> reached, release;

 private:
  class gatedDir final : public AnchoredDir {
   public:
    gatedDir(std::unique_ptr<AnchoredDir> d, gatedFS& g) : d_(std::move(d)), g_(g) {}
    errs::Result<std::unique_ptr<Handle>> OpenSelf() override { return d_->OpenSelf(); }
    errs::Result<std::unique_ptr<RestoreFile>> CreateExclusive(const std::string& n, std::uint32_t perm) override {
      return d_->CreateExclusive(n, perm);
    }
    errs::Status LinkNoReplace(const std::string& o, const std::string& n) override { return d_->LinkNoReplace(o, n); }
    errs::Status Unlink(const std::string& n) override { return d_->Unlink(n); }
    errs::Status Close() override {
      if (g_.armed.exchange(false)) {
        g_.reached.set_value();
        g_.release.get_future().wait();
      }
      return d_->Close();
    }

   private:
    std::unique_ptr<AnchoredDir> d_;
    gatedFS& g_;
  };
  std::shared_ptr<RestoreFS> real_;
};

// A new push of an ID whose old push is still ending takes the ID's entry,
// and the old push's end leaves it there.
TEST_F(PushTest, EndingAnOldPushKeepsANewerPushOfItsID) {
  auto g = std::make_shared<gatedFS>(NewRestoreFSOnMachine(machine));
  Service s(slog::Default(), nullptr, {g, &clock});
  ASSERT_TRUE(s.Init(a, "E:\\KelvoRestore", 3));
  ASSERT_TRUE(s.PushData(a, "old", 0));
  g->armed = true;
  errs::Result<std::string> first;
  std::thread ending([&] { first = s.Complete(a, "C:\\x.txt", snap); });
  g->reached.get_future().wait();
  ASSERT_TRUE(s.Init(a, "E:\\KelvoRestore", 3));
  g->release.set_value();
  ending.join();
  ASSERT_TRUE(first) << first.error()->Text();
  ASSERT_TRUE(s.PushData(a, "new", 0));
  auto second = s.Complete(a, "C:\\x.txt", snap);
  ASSERT_TRUE(second) << second.error()->Text();
  EXPECT_EQ(readAll(folder() / "x (restored from 2024-03-05 14-07-09 +0000).txt"), "old");
  EXPECT_EQ(readAll(folder() / "x (restored from 2024-03-05 14-07-09 +0000, 1).txt"), "new");
}

}  // namespace
}  // namespace kelvo::agent::push
