// The agent's restore push onto an imaged NTFS volume of a running machine:
// the push service's folder-relative calls go to a real kelvo-simd process,
// and what they left is read back with kelvo-sim and the ntfs-3g tools.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/push/push.h"
#include "agent/push/push_posix.h"
#include "common/fs/fs_posix.h"
#include "common/fs/volumes_posix.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/testing.h"

namespace kelvo::tools::simd_push {
namespace {

namespace sk = platform::simkernel;
namespace errs = common::errs;
namespace push = agent::push;
using sk::testing::MiB;
using sk::testing::run;

std::string pushCode(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n && !n->Codes().empty() ? n->Codes().front() : "";
}
std::string pushMessage(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n ? n->Message() : e->Text();
}

// A machine with one small GPT disk whose volume E: holds NTFS.
class PushOnVolumeTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    disk_ = addDisk("gpt", 16 * MiB);
    sk::VolumeParams v;
    v.disk = disk_, v.size = 8 * MiB, v.letter = "E", v.label = "";
    auto guid = addVolume(v);
    volOffset_ = sk::Storage(m_).Load()->Volume(guid)->extents.front().offset;
    ASSERT_TRUE(sk::PowerOn(*m_, KELVO_SIMD));
    fs_ = common::fs::NewFSOnMachine(m_);
    svc_ = std::make_unique<push::Service>(common::slog::Default(), nullptr,
                                           push::Service::Options{push::NewRestoreFSOnMachine(m_), nullptr});
  }
  void TearDown() override {
    svc_.reset();
    if (sk::Running(*m_)) (void)sk::PowerOff(*m_);
    MachineFixture::TearDown();
  }

  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    auto entries = fs_->ReadDir(folder);
    EXPECT_TRUE(entries) << folder;
    for (const auto& e : entries.value_or(std::vector<common::fs::DirEntry>{})) out.push_back(e.Name());
    return out;
  }
  // The volume's bytes in a file of their own, for the ntfs-3g tools.
  std::string volumeFile() {
    std::string path = (dir_ / "volume.img").string();
    auto b = imageBytes(disk_, volOffset_, 8 * MiB);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }
  std::string sim(const std::string& args) { return std::string(KELVO_SIM) + " --root " + dir_.string() + " " + args; }

  std::uint32_t disk_ = 0;
  std::int64_t volOffset_ = 0;
  std::shared_ptr<common::fs::FS> fs_;
  std::unique_ptr<push::Service> svc_;
  common::id::FileRestorePushID a_{"frp_aaaaaaaaaaaa"}, b_{"frp_bbbbbbbbbbbb"}, c_{"frp_cccccccccccc"},
      d_{"frp_dddddddddddd"}, e_{"frp_eeeeeeeeeeee"};
  // 2024-03-05T14:07:09Z
  push::SnapshotTime snap_{std::chrono::seconds(1709647629)};
};

// Created exclusively and sized, written by position in two chunks,
// published under a new name without replacing (the second push meets the
// first's name and takes ", 1)"), the temporary name deleted; a left-over
// temporary file is not overwritten, a cancelled push leaves nothing, a
// name NTFS refuses keeps the temporary file. The
// bytes are on the volume as the machine's own tools and the independent
// reader see them.
TEST_F(PushOnVolumeTest, PushLandsOnTheVolumeByteExact) {
  ASSERT_TRUE(svc_->Init(a_, "E:\\KelvoRestore", 11));
  ASSERT_TRUE(svc_->PushData(b_, "x", 0).has_value() == false) << "no such push";
  ASSERT_TRUE(svc_->PushData(a_, "world", 6));
  ASSERT_TRUE(svc_->PushData(a_, "hello ", 0));
  auto first = svc_->Complete(a_, "C:\\docs\\report.docx", snap_);
  ASSERT_TRUE(first) << first.error()->Text();
  EXPECT_EQ(*first, "E:\\KelvoRestore\\report (restored from 2024-03-05 14-07-09 +0000).docx");

  ASSERT_TRUE(svc_->Init(b_, "E:\\KelvoRestore", 3));
  ASSERT_TRUE(svc_->PushData(b_, "abc", 0));
  auto second = svc_->Complete(b_, "C:\\docs\\report.docx", snap_);
  ASSERT_TRUE(second) << second.error()->Text();
  EXPECT_EQ(*second, "E:\\KelvoRestore\\report (restored from 2024-03-05 14-07-09 +0000, 1).docx");

  ASSERT_TRUE(fs_->WriteFile("E:\\KelvoRestore\\kelvo_tmp_frp_cccccccccccc", "left", 0644));
  auto stale = svc_->Init(c_, "E:\\KelvoRestore", 4);
  ASSERT_FALSE(stale);
  EXPECT_EQ(pushCode(stale.error()), push::errCodeOpenRestoreFile);
  EXPECT_TRUE(pushMessage(stale.error()).starts_with("failed to create restore file")) << pushMessage(stale.error());
  EXPECT_EQ(fs_->ReadFile("E:\\KelvoRestore\\kelvo_tmp_frp_cccccccccccc").value_or(""), "left");

  ASSERT_TRUE(svc_->Init(d_, "E:\\KelvoRestore", 4));
  ASSERT_TRUE(svc_->PushData(d_, "gone", 0));
  ASSERT_TRUE(svc_->Cancel(d_));

  ASSERT_TRUE(svc_->Init(e_, "E:\\KelvoRestore", 1));
  ASSERT_TRUE(svc_->PushData(e_, "z", 0));
  auto refused = svc_->Complete(e_, "C:\\docs\\a<b.txt", snap_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pushCode(refused.error()), push::errCodeRenameRestoreFile);

  EXPECT_EQ(names("E:\\KelvoRestore"),
            (std::vector<std::string>{"kelvo_tmp_frp_cccccccccccc", "kelvo_tmp_frp_eeeeeeeeeeee",
                                      "report (restored from 2024-03-05 14-07-09 +0000).docx",
                                      "report (restored from 2024-03-05 14-07-09 +0000, 1).docx"}));
  auto got = run(sim("file get E '\\KelvoRestore\\report (restored from 2024-03-05 14-07-09 +0000).docx'"));
  EXPECT_EQ(got.second, 0);
  EXPECT_EQ(got.first, "hello world");

  ASSERT_TRUE(sk::PowerOff(*m_));
  std::string v = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
  EXPECT_EQ(run("ntfscat " + v + " '/KelvoRestore/report (restored from 2024-03-05 14-07-09 +0000).docx'").first,
            "hello world");
  EXPECT_EQ(run("ntfscat " + v + " '/KelvoRestore/report (restored from 2024-03-05 14-07-09 +0000, 1).docx'").first,
            "abc");
}

// A junction made by kelvo-sim in the restore folder's place: an open of
// the folder follows it, the push refuses it and creates nothing where it
// leads.
TEST_F(PushOnVolumeTest, JunctionInPlaceOfTheRestoreFolderIsRefused) {
  ASSERT_TRUE(fs_->MkdirAll("E:\\Elsewhere", 0755));
  ASSERT_EQ(run(sim("file junction E '\\KelvoRestore' --target '\\Elsewhere'")).second, 0);
  common::fs::internal::Volumes volumes(m_);
  auto junction = volumes.FactsNoFollow("E:\\KelvoRestore");
  auto target = volumes.FactsNoFollow("E:\\Elsewhere");
  ASSERT_TRUE(junction && target);
  EXPECT_NE(junction->attributes & 0x400, 0u) << "a reparse point";
  EXPECT_EQ(target->attributes & 0x400, 0u);
  auto followed = volumes.OpenDir("E:\\KelvoRestore");
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)->Facts().value_or(common::fs::internal::VolumeFileFacts{}).fileId, target->fileId);
  ASSERT_TRUE((*followed)->Close());

  auto st = svc_->Init(a_, "E:\\KelvoRestore", 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(pushCode(st.error()), push::errCodeCreateRestoreDir);
  EXPECT_EQ(pushMessage(st.error()), "restore directory is a reparse point — refusing to follow");
  EXPECT_TRUE(names("E:\\Elsewhere").empty());
  EXPECT_TRUE(names("E:\\KelvoRestore").empty());
}

// Chunks of one push written from several threads share the folder's
// connection to the kernel: each lands at its own offset.
TEST_F(PushOnVolumeTest, ParallelChunksLandAtTheirOffsets) {
  constexpr int threads = 4, chunks = 8, chunk = 512;
  std::string want = sk::testing::random(threads * chunks * chunk, 7);
  ASSERT_TRUE(svc_->Init(a_, "E:\\KelvoRestore", static_cast<std::int64_t>(want.size())));
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < threads * chunks; i += threads) {
        auto at = static_cast<size_t>(i) * chunk;
        if (!svc_->PushData(a_, std::string_view(want).substr(at, chunk), static_cast<std::int64_t>(at))) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto name = svc_->Complete(a_, "D:\\data.bin", snap_);
  ASSERT_TRUE(name) << name.error()->Text();
  EXPECT_EQ(fs_->ReadFile(*name).value_or(""), want);
}

// A push whose chunks leave runs of zeros out (between them and at the
// end) is published at its announced size, the runs read as zeros by the
// machine's own calls and by the independent reader.
TEST_F(PushOnVolumeTest, ASparsePushIsPublishedAtItsAnnouncedSize) {
  constexpr std::int64_t total = 192 * 1024;
  std::string want(total, '\0');
  const std::string head = sk::testing::random(4096, 3), middle = sk::testing::random(4096, 5);
  want.replace(0, head.size(), head);
  want.replace(64 * 1024, middle.size(), middle);
  ASSERT_TRUE(svc_->Init(a_, "E:\\KelvoRestore", total));
  ASSERT_TRUE(svc_->PushData(a_, middle, 64 * 1024));
  ASSERT_TRUE(svc_->PushData(a_, head, 0));
  auto name = svc_->Complete(a_, "D:\\sparse.bin", snap_);
  ASSERT_TRUE(name) << name.error()->Text();
  EXPECT_EQ(names("E:\\KelvoRestore"), std::vector<std::string>{"sparse (restored from 2024-03-05 14-07-09 +0000).bin"});
  EXPECT_TRUE(fs_->ReadFile(*name).value_or("") == want);

  ASSERT_TRUE(sk::PowerOff(*m_));
  std::string v = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
  EXPECT_TRUE(run("ntfscat " + v + " '/KelvoRestore/sparse (restored from 2024-03-05 14-07-09 +0000).bin'").first ==
              want);
}

// The folder-relative calls themselves: they stay in the folder the handle
// holds after it was renamed and another folder took its name, refuse names
// that would leave it, create only new files, and a link never replaces.
TEST_F(PushOnVolumeTest, FolderCallsStayInTheHeldFolder) {
  common::fs::internal::Volumes volumes(m_);
  auto sys = [](const errs::Status& st) { return st ? 0 : errs::SysCode(st.error()); };
  ASSERT_TRUE(fs_->MkdirAll("E:\\R", 0755));
  auto dir = volumes.OpenDir("E:\\R");
  ASSERT_TRUE(dir);
  auto held = (*dir)->Facts();
  ASSERT_TRUE(held);
  EXPECT_NE(held->volumeSerial, 0u);
  ASSERT_TRUE(fs_->Rename("E:\\R", "E:\\Moved"));
  ASSERT_TRUE(fs_->MkdirAll("E:\\R", 0755));
  EXPECT_EQ(volumes.FactsNoFollow("E:\\Moved").value_or(common::fs::internal::VolumeFileFacts{}).fileId, held->fileId);

  auto f = (*dir)->CreateExclusive("a.txt");
  ASSERT_TRUE(f) << f.error()->Text();
  ASSERT_TRUE((*f)->Truncate(4096));
  ASSERT_TRUE((*f)->WriteAt(std::span<const char>("data", 4), 100));
  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE(names("E:\\R").empty());
  EXPECT_EQ(names("E:\\Moved"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(fs_->ReadFile("E:\\Moved\\a.txt").value_or(""), std::string(100, '\0') + "data" + std::string(3992, '\0'));
  auto again = (*dir)->CreateExclusive("a.txt");
  ASSERT_FALSE(again);
  EXPECT_EQ(errs::SysCode(again.error()), EEXIST);

  ASSERT_TRUE(fs_->WriteFile("E:\\Moved\\b.txt", "keep", 0644));
  EXPECT_EQ(sys((*dir)->Link("a.txt", "b.txt")), EEXIST);
  EXPECT_EQ(fs_->ReadFile("E:\\Moved\\b.txt").value_or(""), "keep");
  ASSERT_TRUE((*dir)->Link("a.txt", "c.txt"));
  ASSERT_TRUE((*dir)->Remove("a.txt"));
  EXPECT_EQ(fs_->ReadFile("E:\\Moved\\c.txt").value_or("").size(), 4096u);
  auto missing = (*dir)->Remove("a.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::fs::IsNotExist(missing.error()));

  for (std::string bad : {"", ".", "..", "..\\R\\x", "sub\\x", "sub/x"}) {
    auto c = (*dir)->CreateExclusive(bad);
    EXPECT_EQ(c ? 0 : errs::SysCode(c.error()), EINVAL) << bad;
    EXPECT_EQ(sys((*dir)->Link("c.txt", bad)), EINVAL) << bad;
    EXPECT_EQ(sys((*dir)->Remove(bad)), EINVAL) << bad;
  }
  EXPECT_TRUE(names("E:\\R").empty());
  EXPECT_EQ(names("E:\\Moved"), (std::vector<std::string>{"b.txt", "c.txt"}));
  ASSERT_TRUE((*dir)->Close());
}

}  // namespace
}  // namespace kelvo::tools::simd_push
