#include "agent/cbt/library.h"

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agent/cbt/testing/fake_library.h"
#include "agent/util/hresult.h"

namespace kelvo::agent::cbt {
namespace {

namespace errs = common::errs;
using testing::FakeState;

const std::string kVolume = "\\\\?\\Volume{0b2c3d4e-0000-4000-8000-000000000001}\\";

GUIDBytes guid(std::uint8_t seed) {
  GUIDBytes g;
  g.fill(seed);
  return g;
}

// The binding over the stand-in library (a shared library of its own,
// loaded by the binding as it loads the real one).
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KELVO_FAKE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto fn = reinterpret_cast<testing::FakeStateFn>(dlsym(handle_, "FakeKelvoState"));
    ASSERT_NE(fn, nullptr);
    fake_ = fn();
    std::memset(fake_, 0, sizeof *fake_);
    lib_ = newKelvoCBTDLLAt(KELVO_FAKE_LIBRARY, common::slog::Logger());
  }
  void TearDown() override {
    EXPECT_EQ(fake_->buffersLive, 0) << "a buffer of the library was not released";
    dlclose(handle_);
  }
  std::u16string lastPath() const { return fake_->lastPath; }

  void* handle_ = nullptr;
  FakeState* fake_ = nullptr;
  std::shared_ptr<Library> lib_;
};

// One row per wrapper: its call, the export's index, its failure message.
struct Wrapper {
  const char* name;
  int index;
  std::function<errs::Status(Library&)> call;
  const char* failure;
};

std::vector<Wrapper> wrappers() {
  auto status = [](auto r) -> errs::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  return {
      {"enable", 0, [](Library& l) { return l.volumeEnable(kVolume); }, "enabling CBT failed"},
      {"disable", 1, [](Library& l) { return l.volumeDisable(kVolume); }, "disabling CBT failed"},
      {"state", 2, [=](Library& l) { return status(l.volumeGetState(kVolume)); }, "getting CBT state failed"},
      {"prepare", 3, [](Library& l) { return l.volumePrepareForSnapshot(kVolume, guid(1), 4096); },
       "preparing CBT for snapshot failed"},
      {"end", 4, [=](Library& l) { return status(l.volumeEndSnapshot(kVolume, guid(1), true)); },
       "telling CBT snapshot result failed"},
      {"ids", 5, [=](Library& l) { return status(l.volumeGetTrackingIDs(kVolume)); },
       "getting CBT tracking IDs failed"},
      {"info", 6, [=](Library& l) { return status(l.volumeGetTrackingIDInfo(kVolume, guid(2))); },
       "getting CBT tracking statistics failed"},
      {"changes", 7, [](Library& l) { return l.volumeGetTrackingIDChanges(kVolume, guid(2), "v.cbt", "s.cbt"); },
       "serializing in memory CBT changes to disk failed"},
      {"delete", 8, [](Library& l) { return l.volumeDeleteTrackingID(kVolume, guid(2)); },
       "deleting in memory CBT changes failed"},
      {"shutdown on", 9, [](Library& l) { return l.volumeEnableShutdownTracking(kVolume, "sd.cbt"); },
       "enabling CBT shutdown tracking failed"},
      {"shutdown off", 10, [](Library& l) { return l.volumeDisableShutdownTracking(kVolume); },
       "disabling CBT shutdown tracking failed"},
      {"bitmap", 11, [=](Library& l) { return status(l.changeFilesGetBitmap({"1.cbt", "2.cbt"})); },
       "inflating CBT change files into a bitmap failed"},
      {"file info", 12, [=](Library& l) { return status(l.changeFileGetInfo("1.cbt")); },
       "getting CBT change file information failed"},
  };
}

TEST_F(BindingTest, LibraryCodesStayInTheErrorChain) {
  for (const auto& w : wrappers()) {
    fake_->result[w.index] = 0;
    ASSERT_TRUE(w.call(*lib_)) << w.name;
    fake_->result[w.index] = 1168;
    auto s = w.call(*lib_);
    ASSERT_FALSE(s) << w.name;
    auto e = errs::Nearest(s.error());
    ASSERT_TRUE(e) << w.name;
    EXPECT_TRUE(e->Message().starts_with(std::string(w.failure) + ": ")) << e->Message();
    EXPECT_TRUE(util::HasHRESULT(s.error(), 1168)) << w.name;
    EXPECT_EQ(fake_->calls[w.index], 2u) << w.name;
  }
  // Too small a block size for the volume: the caller finds 223 and retries.
  fake_->result[3] = 223;
  auto s = lib_->volumePrepareForSnapshot(kVolume, guid(1), 512);
  ASSERT_FALSE(s);
  EXPECT_TRUE(util::HasHRESULT(s.error(), 223));
  EXPECT_FALSE(util::HasHRESULT(s.error(), 5));
}

TEST_F(BindingTest, ArgumentsReachTheLibrary) {
  fake_->state = 2;
  auto st = lib_->volumeGetState(kVolume);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 2u);
  EXPECT_EQ(lastPath(), u"\\\\?\\Volume{0b2c3d4e-0000-4000-8000-000000000001}\\");

  ASSERT_TRUE(lib_->volumePrepareForSnapshot(kVolume, guid(9), 8192));
  EXPECT_EQ(fake_->lastBlockSize, 8192u);
  EXPECT_EQ(fake_->lastFlags, 0u);
  EXPECT_EQ(fake_->lastGUID[15], 9);

  auto next = lib_->volumeEndSnapshot(kVolume, guid(4), false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, guid(0x6B));
  EXPECT_EQ(fake_->lastSucceeded, 0);

  ASSERT_TRUE(lib_->volumeGetTrackingIDChanges(kVolume, guid(2), "D:\\.KelvoAgent\\ä.cbt", "s.cbt"));
  EXPECT_EQ(std::u16string(fake_->lastSecondText), u"D:\\.KelvoAgent\\ä.cbt");

  auto info = lib_->volumeGetTrackingIDInfo(kVolume, guid(2));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->VolumeStatistics.BlockSize, 0x21212121u);
  auto fileInfo = lib_->changeFileGetInfo("1.cbt");
  ASSERT_TRUE(fileInfo);
  EXPECT_EQ(fileInfo->FileType, 0x33333333u);
}

TEST_F(BindingTest, ListsAreCappedAndReleased) {
  for (std::uint32_t held : {150u, 100u, 0u}) {
    fake_->idCount = held;
    fake_->buffersFreed = 0;
    auto ids = lib_->volumeGetTrackingIDs(kVolume);
    ASSERT_TRUE(ids) << held;
    ASSERT_EQ(ids->size(), std::min<std::size_t>(held, 100)) << held;
    for (std::size_t i = 0; i < ids->size(); ++i) EXPECT_EQ((*ids)[i], guid(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(fake_->buffersFreed, 1) << held;
  }
  // A failure hands out no list, and none is released.
  fake_->result[5] = 21;
  fake_->buffersFreed = 0;
  EXPECT_FALSE(lib_->volumeGetTrackingIDs(kVolume));
  EXPECT_EQ(fake_->buffersFreed, 0);
}

TEST_F(BindingTest, BitmapIsCopiedAndReleased) {
  fake_->bitmapSize = 3000;
  auto bits = lib_->changeFilesGetBitmap({"1.cbt", "2.cbt", "3.cbt"});
  ASSERT_TRUE(bits);
  ASSERT_EQ(bits->size(), 3000u);
  EXPECT_EQ((*bits)[2999], static_cast<std::uint8_t>(2999 * 7));
  EXPECT_EQ(fake_->lastCount, 3u);
  EXPECT_EQ(lastPath(), u"1.cbt");
  EXPECT_EQ(std::u16string(fake_->lastSecondText), u"3.cbt");
  EXPECT_EQ(fake_->buffersFreed, 1);
}

TEST_F(BindingTest, ShutdownTrackingAlreadyOnIsSuccess) {
  fake_->result[9] = 5;
  EXPECT_TRUE(lib_->volumeEnableShutdownTracking(kVolume, "sd.cbt"));
  fake_->result[9] = 32;
  auto s = lib_->volumeEnableShutdownTracking(kVolume, "sd.cbt");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errs::Nearest(s.error())->Message().starts_with("enabling CBT shutdown tracking failed: "));
  EXPECT_TRUE(util::HasHRESULT(s.error(), 32));
  // Anywhere else 5 is a failure like any other.
  fake_->result[0] = 5;
  EXPECT_FALSE(lib_->volumeEnable(kVolume));
}

TEST_F(BindingTest, TextsWithNULFailBeforeTheCall) {
  const std::string bad = std::string("\\\\?\\Volume{x}\\") + '\0' + "y";
  struct Case {
    const char* name;
    std::function<errs::Status()> call;
    const char* wrapped;  // the message around the conversion error, if any
  } cases[] = {
      {"enable", [&] { return lib_->volumeEnable(bad); }, nullptr},
      {"changes", [&] { return lib_->volumeGetTrackingIDChanges(kVolume, guid(1), bad, "s"); }, nullptr},
      {"ids",
       [&]() -> errs::Status {
         auto r = lib_->volumeGetTrackingIDs(bad);
         return r ? errs::Status{} : std::unexpected(r.error());
       },
       "volume path could not be encoded as UTF-16"},
      {"info",
       [&]() -> errs::Status {
         auto r = lib_->volumeGetTrackingIDInfo(bad, guid(1));
         return r ? errs::Status{} : std::unexpected(r.error());
       },
       "volume path could not be encoded as UTF-16"},
      {"bitmap",
       [&]() -> errs::Status {
         auto r = lib_->changeFilesGetBitmap({"ok.cbt", bad});
         return r ? errs::Status{} : std::unexpected(r.error());
       },
       "change file name could not be encoded as UTF-16"},
      {"file info",
       [&]() -> errs::Status {
         auto r = lib_->changeFileGetInfo(bad);
         return r ? errs::Status{} : std::unexpected(r.error());
       },
       "change file name could not be encoded as UTF-16"},
  };
  for (const auto& tc : cases) {
    auto s = tc.call();
    ASSERT_FALSE(s) << tc.name;
    auto e = errs::Nearest(s.error());
    if (tc.wrapped) {
      ASSERT_TRUE(e) << tc.name;
      EXPECT_TRUE(e->Message().starts_with(std::string(tc.wrapped) + ": ")) << e->Message();
    } else {
      EXPECT_FALSE(e) << tc.name << ": the conversion error comes unwrapped";
    }
  }
  for (std::uint32_t c : fake_->calls) EXPECT_EQ(c, 0u) << "the library was called";
}

TEST(Binding, MissingLibraryFailsEveryWrapper) {
  auto lib = newKelvoCBTDLLAt("/nonexistent/KelvoCBT.dll", common::slog::Logger());
  for (const auto& w : wrappers()) {
    auto s = w.call(*lib);
    ASSERT_FALSE(s) << w.name;
    EXPECT_NE(s.error()->Text().find("/nonexistent/KelvoCBT.dll"), std::string::npos) << s.error()->Text();
    EXPECT_FALSE(util::HasHRESULT(s.error(), 0)) << w.name;
  }
  auto found = lib->findProc("KelvoDllVolumeGetState");
  ASSERT_FALSE(found);
}

}  // namespace
}  // namespace kelvo::agent::cbt
