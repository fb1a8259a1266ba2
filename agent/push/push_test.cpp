#include "agent/push/push.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
  errs::TimePoint snap = errs::TimePoint(std::chrono::seconds(1709647629));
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

TEST_F(PushTest, AThousandTakenNamesExhaustTheCandidates) {
  stdfs::create_directories(folder());
  std::string time = formatSnapshotTime(snap);
  for (int i = 0; i <= maxRestoreFilenameAttempts; ++i) std::ofstream(folder() / restoreName("r.txt", time, i));
  ASSERT_TRUE(svc->Init(a, "E:\\KelvoRestore", 1));
  auto st = svc->Complete(a, "D:\\r.txt", snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), errCodeNoRestorePath);
}

TEST(RestoreName, Table) {
  const std::string t = "2024-03-05 14-07-09 +0000";
  EXPECT_EQ(formatSnapshotTime(errs::TimePoint(std::chrono::seconds(1709647629))), t);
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
       }) {
    EXPECT_EQ(restoreName(r.name, t, r.suffix), r.want) << r.name << " " << r.suffix;
  }
  // 251 bytes would split a character: 250 are kept.
  EXPECT_EQ(restoreName(u8Base + ".doc", t, 0), u8Base.substr(0, 250) + ".doc");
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
  for (const auto& n : names()) {
    ASSERT_EQ(n.rfind("f", 0), 0u) << "left over: " << n;
    char own = static_cast<char>('A' + (n[1] - '0'));
    for (char c : readAll(folder() / n)) ASSERT_TRUE(c == own || c == 0) << n;
  }
  EXPECT_EQ(names().size(), static_cast<size_t>(pushes / 2));
}

}  // namespace
}  // namespace kelvo::agent::push
