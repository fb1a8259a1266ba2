#include "agent/cbt/tracker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/blk/testing/fake_devices.h"
#include "agent/cbt/dirsecurity_posix.h"
#include "agent/cbt/testing/tracker_library.h"
#include "agent/util/hresult.h"
#include "common/command/command_posix.h"
#include "common/errs/eof.h"
#include "common/slog/handlers.h"
#include "common/util/clock.h"
#include "platform/winsim/init.h"
#include "platform/winsim/state_file.h"

namespace kelvo::agent::cbt {
namespace {

namespace fs = std::filesystem;
namespace device = common::disk::device;
namespace slog = common::slog;
namespace winsim = platform::winsim;
using blk::testing::FakeDevices;

const std::string kVolume = "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789ab}\\";
const std::string kGUID = "5e2d0b2c-aa11-4f00-9c3e-0123456789ab";

using testing::FakeLibrary;
using testing::libErr;
using testing::tid;

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("cbt-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    slog::SetDefaultHandler(std::make_shared<slog::DiscardHandler>());
    ASSERT_TRUE(winsim::InitMachine((root_ / "m").string()));
    m_ = std::make_shared<const winsim::Machine>((root_ / "m").string());
    fs::create_directories(root_ / "vol");
    dev_ = std::make_shared<FakeDevices>();
    dev_->volumeRoot = kVolume;
    dev_->hostRoot = root_ / "vol";
    lib_ = std::make_shared<FakeLibrary>(
        [this](const std::string& path, const std::string& text) {
          if (fs::exists(dev_->Host(path))) return false;
          std::ofstream(dev_->Host(path)) << text;
          return true;
        },
        [this](const std::string& path) -> std::optional<std::string> {
          std::ifstream in(dev_->Host(path));
          if (!in) return std::nullopt;
          return std::string(std::istreambuf_iterator<char>(in), {});
        });
    log_ = std::make_shared<slog::StringWriter>();
    auto logger = slog::NewWithLogger(slog::NewJSONHandler(log_, {slog::LevelDebug, {}}));
    security_ = NewDirectorySecurityOn(m_);
    tracker_ = NewKelvoCBTWith(logger, TrackerDeps{lib_, dev_,
                                                   common::command::NewRunnerOnMachine(m_, {}, slog::New(),
                                                                                       common::util::SystemTime()),
                                                   security_});
    dir_ = ChangeFileDir(kVolume);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> changeFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dev_->Host(dir_), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> powershellCalls() {
    std::vector<std::string> out;
    std::ifstream in(m_->File("powershell.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void setFact(const std::string& k, const nlohmann::json& v) {
    ASSERT_TRUE(winsim::StateFile(m_->File("machine.json")).Update([&](nlohmann::json& j) -> errs::Status {
      j[k] = v;
      return {};
    }));
  }
  std::string volFile(int n) { return kGUID + "_" + tid(n).String() + "_vol.cbt"; }
  std::string shadowFile(int n, int set) {
    return kGUID + "_" + tid(n).String() + "_shadow_" + tid(set).String() + ".cbt";
  }
  void finished(int id, int next, std::string volBits, std::string shadowBits) {
    lib_->driver.push_back({tid(id), SnapshotSetID{tid(1000 + id)}, tid(next), volBits, shadowBits});
  }
  common::backup::VolumeInfoWithID volumeOf(std::uint64_t blocks) {
    common::backup::VolumeInfoWithID v;
    v.VolumeInfo = std::make_shared<common::disk::types::VolumeInfo>();
    v.VolumeInfo->BlockSize = 4096;
    v.VolumeInfo->Size = blocks * 4096;
    return v;
  }

  fs::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<FakeDevices> dev_;
  std::shared_ptr<FakeLibrary> lib_;
  std::shared_ptr<slog::StringWriter> log_;
  std::shared_ptr<DirectorySecurity> security_;
  std::shared_ptr<kelvoCBT> tracker_;
  std::string dir_;
};

std::string msg(const errs::Err& e) {
  std::string m = errs::Nearest(e)->Message();
  return m.substr(0, m.find(": "));
}

TEST_F(TrackerTest, StatesAndSimpleOperations) {
  for (auto [state, name] : std::vector<std::pair<volumeState, std::string>>{
           {0, "Disabled"}, {1, "Enabled"}, {2, "Tracking"}, {3, "Failed"}, {4, "Unknown"}, {7, "Unknown"}}) {
    lib_->state = state;
    auto s = tracker_->State(kVolume);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, name);
    EXPECT_TRUE(tracker_->IsDriverLoaded(kVolume).first) << "any readable state";
  }
  lib_->stateError = libErr(2);
  auto [loaded, err] = tracker_->IsDriverLoaded(kVolume);
  EXPECT_FALSE(loaded);
  ASSERT_TRUE(err);
  EXPECT_EQ(msg(err), "could not get CBT volume state while querying state of volume");
  EXPECT_EQ(*tracker_->DriverVersion(), "1.2.3.4");
  lib_->stateError = nullptr;

  // The library's code stays in the chain; the ID is a field.
  auto info = tracker_->TrackingInfo(kVolume, tid(5));
  ASSERT_FALSE(info);
  EXPECT_EQ(msg(info.error()), "could not get tracking info of volume");
  EXPECT_TRUE(util::HasHRESULT(info.error(), util::HRESULT(1168)));
  auto fields = errs::Nearest(info.error())->Fields();
  EXPECT_EQ(fields.at("cbt_tracking_id").Text(), tid(5).String());
  EXPECT_EQ(fields.at("volume_path").Text(), kVolume);
  finished(5, 6, "00", "00");
  auto rec = tracker_->TrackingInfo(kVolume, tid(5));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->NextTrackingID, tid(6));
  EXPECT_EQ(rec->SnapshotID.String(), tid(1005).String());
  EXPECT_EQ(*tracker_->TrackingIDs(kVolume), (std::vector<TrackingID>{tid(5)}));

  // A library that does not load fails every operation at once, naming
  // the operation, and nothing is called.
  lib_->loadError = errs::Plain("failed to load KelvoCBT.dll");
  lib_->calls.clear();
  SnapshotSetID set{tid(7)};
  struct Case {
    std::string message;
    std::function<errs::Err()> run;
  } cases[] = {
      {"could not load CBT DLL while querying driver state of volume", [&] { return tracker_->State(kVolume).error(); }},
      {"could not load CBT DLL while preparing for snapshot",
       [&] { return tracker_->PrepareForSnapshot(kVolume, set, 4096).error(); }},
      {"could not load CBT DLL while ending snapshot", [&] { return tracker_->EndSnapshot(kVolume, set, true).error(); }},
      {"could not load CBT DLL while attempting an incremental backup",
       [&] { return tracker_->Incremental(volumeOf(8), kVolume, tid(1), tid(2)).error(); }},
      {"could not load CBT DLL while getting tracking info of volume",
       [&] { return tracker_->TrackingInfo(kVolume, tid(1)).error(); }},
      {"could not load CBT DLL while getting tracking IDs for volume",
       [&] { return tracker_->TrackingIDs(kVolume).error(); }},
      {"could not load CBT DLL while deleting tracking ID",
       [&] { return tracker_->DeleteTrackingID(kVolume, tid(1)).error(); }},
      {"could not load CBT DLL while disabling tracking support of volume",
       [&] { return tracker_->Disable(kVolume).error(); }},
      {"could not load CBT DLL while disabling shutdown tracking support of volume",
       [&] { return tracker_->DisableShutdownTracking(kVolume).error(); }},
      {"could not load CBT DLL while getting change file info of volume",
       [&] { return tracker_->ChangeFileInfo("x.cbt").error(); }},
  };
  for (const auto& c : cases) {
    auto e = c.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(msg(e), c.message);
  }
  for (const auto& call : lib_->calls) EXPECT_TRUE(call.starts_with("find ")) << call;
  EXPECT_TRUE(tracker_->Reset(kVolume, tid(1))) << "Reset does not need the library";
}

TEST_F(TrackerTest, PrepareEnablesAndDoublesTheBlockSize) {
  SnapshotSetID set{tid(7)};
  // Disabled: enabled first, then prepared; each too-small size doubled.
  lib_->prepare = [](std::uint32_t size) { return size < 16384 ? 223u : 0u; };
  ASSERT_TRUE(tracker_->PrepareForSnapshot(kVolume, set, 4096));
  EXPECT_EQ(lib_->prepared, (std::vector<std::uint32_t>{4096, 8192, 16384}));
  EXPECT_EQ(lib_->calls[1], "state");
  EXPECT_EQ(lib_->calls[2], "enable");
  std::string log = log_->String();
  for (const char* size : {"4096", "8192"}) {
    EXPECT_NE(log.find("\"msg\":\"Block size was too small for volume, retrying with larger block size\","
                       "\"block_size\":" + std::string(size)),
              std::string::npos)
        << log;
  }

  // A size that never fits ends before leaving 32 bits, keeping the code.
  lib_->prepared.clear();
  lib_->prepare = [](std::uint32_t) { return 223u; };
  auto s = tracker_->PrepareForSnapshot(kVolume, set, 1u << 30);
  ASSERT_FALSE(s);
  EXPECT_EQ(msg(s.error()), "failed to prepare volume for snapshot");
  EXPECT_TRUE(util::HasHRESULT(s.error(), util::HRESULT(223)));
  EXPECT_EQ(lib_->prepared, (std::vector<std::uint32_t>{1u << 30, 1u << 31}));
  // Any other failure is not retried.
  lib_->prepared.clear();
  lib_->prepare = [](std::uint32_t) { return 31u; };
  EXPECT_FALSE(tracker_->PrepareForSnapshot(kVolume, set, 4096));
  EXPECT_EQ(lib_->prepared.size(), 1u);

  // A volume that stays disabled is never prepared.
  lib_->state = KelvoDisabled;
  lib_->stateAfterEnable = KelvoDisabled;
  lib_->prepared.clear();
  s = tracker_->PrepareForSnapshot(kVolume, set, 4096);
  ASSERT_FALSE(s);
  EXPECT_EQ(msg(s.error()), "failed to enable change block tracking on volume");
  EXPECT_TRUE(lib_->prepared.empty());
}

TEST_F(TrackerTest, EndSnapshotMakesTheDirectoryAndEnablesShutdownTracking) {
  SnapshotSetID set{tid(7)};
  setFact("dedup_feature", "installed");
  auto id = tracker_->EndSnapshot(kVolume, set, true);
  ASSERT_TRUE(id) << id.error()->Text();
  EXPECT_EQ(*id, tid(99));
  // A new folder: hidden, protected, and no deduplication checks.
  auto attrs = dev_->GetFileAttributesW(dir_);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*attrs, device::FileAttributeHidden | device::FileAttributeDirectory);
  EXPECT_TRUE(*security_->OwnedBySystem(dir_));
  auto sec = winsim::StateFile(m_->File("security.json")).Read();
  ASSERT_TRUE(sec);
  std::string key = dir_;
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ((*sec)[key]["access"], (nlohmann::json{"NT AUTHORITY\\SYSTEM", "BUILTIN\\Administrators"}));
  EXPECT_TRUE(powershellCalls().empty());
  EXPECT_EQ(lib_->shutdownPaths, (std::vector<std::string>{dir_ + "\\shutdown.cbt"}));

  // An existing folder runs the checks every time; a failing shutdown
  // enable still gives the ID.
  lib_->shutdownAnswer = 32;
  id = tracker_->EndSnapshot(kVolume, set, true);
  ASSERT_TRUE(id);
  EXPECT_EQ(powershellCalls().size(), 2u) << "feature installed, volume not enabled";

  // Not tracking after the end: no ID.
  lib_->stateAfterEnd = KelvoEnabled;
  id = tracker_->EndSnapshot(kVolume, set, true);
  ASSERT_FALSE(id);
  EXPECT_EQ(msg(id.error()), "failed to enable begin change block tracking on volume");
}

// Shutdown tracking that cannot be switched on (the shutdown file does not
// fit: ERROR_DISK_FULL) is a state the tracker answers, and one error in the
// log of the run, however often it fails again.
TEST_F(TrackerTest, ShutdownTrackingUnavailableIsAStateAndOneError) {
  auto defaultLog = std::make_shared<slog::StringWriter>();
  slog::SetDefaultHandler(slog::NewJSONHandler(defaultLog, {slog::LevelDebug, {}}));
  SnapshotSetID set{tid(7)};
  EXPECT_EQ(tracker_->ShutdownTracking(kVolume).Status, ShutdownTrackingStatus::Unknown);
  // Switched on, or on already: the driver holds the file (sharing
  // violation) or refuses a second enable (bad command).
  for (std::uint32_t answer : {0u, 32u, 22u}) {
    lib_->shutdownAnswer = answer;
    ASSERT_TRUE(tracker_->EndSnapshot(kVolume, set, true));
    EXPECT_EQ(tracker_->ShutdownTracking(kVolume).Status, ShutdownTrackingStatus::On) << answer;
  }

  auto errors = [&] {
    int n = 0;
    std::istringstream lines(defaultLog->String());
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("level", "") == "ERROR" && j.value("msg", "").starts_with("Shutdown tracking")) {
        EXPECT_EQ(j.value("volume_path", ""), kVolume);
        ++n;
      }
    }
    return n;
  };
  lib_->shutdownAnswer = 112;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(tracker_->EndSnapshot(kVolume, set, true));  // the snapshot still counts
    ShutdownTrackingState st = tracker_->ShutdownTracking(kVolume);
    EXPECT_EQ(st.Status, ShutdownTrackingStatus::Unavailable);
    ASSERT_TRUE(st.Cause);
    EXPECT_TRUE(util::HasHRESULT(st.Cause, util::HRESULT(112)));
    EXPECT_EQ(errors(), 1) << defaultLog->String();
    // Room again, then none: still the one error of this run.
    lib_->shutdownAnswer = 0;
    ASSERT_TRUE(tracker_->EndSnapshot(kVolume, set, true));
    EXPECT_EQ(tracker_->ShutdownTracking(kVolume).Status, ShutdownTrackingStatus::On);
    lib_->shutdownAnswer = 112;
  }
  EXPECT_EQ(tracker_->ShutdownTracking("\\\\?\\Volume{00000000-aa11-4f00-9c3e-0123456789ab}\\").Status,
            ShutdownTrackingStatus::Unknown);
  slog::SetDefaultHandler(std::make_shared<slog::DiscardHandler>());
}

TEST_F(TrackerTest, UntrustedDirectoryIsRecreated) {
  // A folder put there by someone else, holding a forged change file.
  fs::create_directories(dev_->Host(dir_ + "\\sub"));
  std::ofstream(dev_->Host(dir_ + "\\" + volFile(1))) << "forged";
  std::ofstream(dev_->Host(dir_ + "\\sub\\x.cbt")) << "forged";
  SnapshotSetID set{tid(7)};
  ASSERT_TRUE(tracker_->EndSnapshot(kVolume, set, true));
  EXPECT_TRUE(changeFiles().empty());
  EXPECT_TRUE(*security_->OwnedBySystem(dir_));
  EXPECT_EQ(*dev_->GetFileAttributesW(dir_), device::FileAttributeHidden | device::FileAttributeDirectory);
  EXPECT_TRUE(powershellCalls().empty()) << "made anew";
}

TEST_F(TrackerTest, DeduplicationExclusionPassesTheCheckedPath) {
  setFact("dedup_feature", "installed");
  setFact("dedup_volumes", kGUID);
  ASSERT_TRUE(tracker_->ExcludeFromDedup(kVolume));
  auto calls = powershellCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Get-WindowsFeature -Name FS-Data-Deduplication | Select-Object -ExpandProperty Installed");
  EXPECT_NE(calls[1].find("Get-DedupVolume -VolumeId $VolumeId"), std::string::npos);
  EXPECT_TRUE(calls[1].ends_with("\t'" + kVolume + "'")) << calls[1];
  EXPECT_NE(calls[2].find("Set-DedupVolume -VolumeId $VolumeId -ExcludeFileType $FileType"), std::string::npos);
  EXPECT_TRUE(calls[2].ends_with("\t'" + kVolume + "'\t'cbt'")) << calls[2];
  for (const auto& c : calls) EXPECT_EQ(c.substr(0, c.find('\t')).find(kGUID), std::string::npos) << "only as a parameter";

  // A path that is not a volume GUID path never reaches PowerShell.
  std::filesystem::remove(m_->File("powershell.log"));
  for (std::string bad : {"\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789ab}\\\"; Remove-Item C:\\x; \"",
                          "C:\\", "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789a'}\\"}) {
    EXPECT_FALSE(tracker_->ExcludeFromDedup(bad)) << bad;
  }
  EXPECT_TRUE(powershellCalls().empty());

  // A client without the feature, and a volume without deduplication,
  // stop early; a failing exclusion fails.
  setFact("dedup_feature", "absent");
  EXPECT_TRUE(tracker_->ExcludeFromDedup(kVolume));
  EXPECT_EQ(powershellCalls().size(), 1u);
  setFact("dedup_feature", "installed");
  setFact("dedup_volumes", "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(tracker_->ExcludeFromDedup(kVolume));
  EXPECT_EQ(powershellCalls().size(), 3u);
  setFact("dedup_volumes", kGUID);
  ASSERT_TRUE(winsim::StateFile(m_->File("faults.json")).Write(
      nlohmann::json{{"faults", {{{"op", "Set-DedupVolume"}, {"kind", "error"}}}}}));
  auto s = tracker_->ExcludeFromDedup(kVolume);
  ASSERT_FALSE(s);
  EXPECT_EQ(msg(s.error()), "error running Set-DedupVolume");
}

TEST_F(TrackerTest, IncrementalWalksTheChain) {
  // Snapshots 1 -> 2 -> 3 -> 4: base 1, target 3. Bits of the volume
  // files of 1 and 2 and of the shadow file of 2 make the change bitmap.
  finished(1, 2, "01000000", "00000080");
  finished(2, 3, "00010000", "00000001");
  finished(3, 4, "ff000000", "ff000000");
  lib_->state = KelvoTracking;
  fs::create_directories(dev_->Host(dir_));
  ASSERT_TRUE(security_->Protect(dir_));
  std::ofstream(dev_->Host(dir_ + "\\shutdown.cbt")) << "held by the driver";
  std::ofstream(dev_->Host(dir_ + "\\old_vol.cbt")) << "2328 " << tid(50).String() << " " << tid(50).String() << " "
                                                      << tid(51).String() << " 00";

  auto r = tracker_->Incremental(volumeOf(30), kVolume, tid(1), tid(3));
  ASSERT_TRUE(r) << r.error()->Text();
  ASSERT_EQ(lib_->merged.size(), 1u);
  EXPECT_EQ(lib_->merged[0], (std::vector<std::string>{dir_ + "\\" + volFile(1), dir_ + "\\" + volFile(2),
                                                       dir_ + "\\" + shadowFile(2, 1002)}));
  // Saved, then dropped from the driver; files not in the chain deleted,
  // except the shutdown file.
  EXPECT_TRUE(lib_->driver.empty());
  EXPECT_EQ(changeFiles(), (std::vector<std::string>{volFile(1), shadowFile(2, 1002), volFile(2), "shutdown.cbt"}));
  EXPECT_EQ(r->TotalBlocks, 30u);
  // Changed: blocks 0, 8 and 24 of the bitmap's 32 bits (the bits past
  // the volume's 30 blocks count as unchanged).
  EXPECT_EQ(r->UnchangedBlocks, 29u);
  std::vector<blk::Range> got;
  for (auto n = r->Ranger->Next(); n; n = r->Ranger->Next()) got.push_back(**n);
  EXPECT_EQ(got, (std::vector<blk::Range>{{1, 7}, {9, 15}, {25, 7}}));

  // Files of a doubled block size: the library's bitmap already has one bit
  // per cluster, so the ranges stay those of the bits (scaled again, every
  // range would double and cover clusters that changed).
  lib_->fileBlockSize = 8192;
  r = tracker_->Incremental(volumeOf(30), kVolume, tid(1), tid(3));
  ASSERT_TRUE(r) << r.error()->Text();
  got.clear();
  for (auto n = r->Ranger->Next(); n; n = r->Ranger->Next()) got.push_back(**n);
  EXPECT_EQ(got, (std::vector<blk::Range>{{1, 7}, {9, 15}, {25, 7}}));
  EXPECT_EQ(r->UnchangedBlocks, 29u);
  lib_->fileBlockSize = 0;

  // The all-zero base that finalization stores for a volume whose snapshot
  // gave no tracking ID names no change file: the backup falls back, and
  // never reads zero as "every change from the first file on".
  auto zero = tracker_->Incremental(volumeOf(30), kVolume, TrackingID(), tid(3));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(errs::HasCode(zero.error(), ErrCodeVolumeMissingChangeFile)) << zero.error()->Text();

  // Base equal to target.
  auto same = tracker_->Incremental(volumeOf(30), kVolume, tid(1), tid(1));
  ASSERT_FALSE(same);
  EXPECT_NE(same.error()->Text().find("base and target tracking IDs are the same"), std::string::npos);
}

TEST_F(TrackerTest, BrokenChainsCarryTheMissingFileCode) {
  lib_->state = KelvoTracking;
  fs::create_directories(dev_->Host(dir_));
  ASSERT_TRUE(security_->Protect(dir_));
  auto put = [&](const std::string& name, changeFileType kind, int id, int next) {
    lib_->WriteChangeFile(dir_ + "\\" + name, kind, tid(id), SnapshotSetID{tid(1000 + id)}, tid(next), "01");
  };
  struct Case {
    const char* name;
    std::function<void()> files;
    std::string message;
  } cases[] = {
      {"no volume file", [&] { put(volFile(1), ChangeFileTypeVolume, 1, 2); },
       "failed to find volume change file for current tracking ID"},
      {"no shadow file", [&] { put(volFile(1), ChangeFileTypeVolume, 1, 2); put(volFile(2), ChangeFileTypeVolume, 2, 3); },
       "failed to find shadow change file for current tracking ID"},
      {"the needed link unreadable",
       [&] {
         put(volFile(1), ChangeFileTypeVolume, 1, 3);
         std::ofstream(dev_->Host(dir_ + "\\" + shadowFile(1, 1001))) << "garbage";
       },
       "failed to find shadow change file for current tracking ID"},
      {"a cycle", [&] { put(volFile(1), ChangeFileTypeVolume, 1, 2); put(volFile(2), ChangeFileTypeVolume, 2, 1); },
       "failed to find volume change file for current tracking ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : changeFiles()) fs::remove(dev_->Host(dir_ + "\\" + f));
    c.files();
    auto r = tracker_->Incremental(volumeOf(8), kVolume, tid(1), tid(3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::HasCode(r.error(), ErrCodeVolumeMissingChangeFile)) << r.error()->Text();
    EXPECT_NE(r.error()->Text().find(c.message), std::string::npos) << r.error()->Text();
  }

  // A damaged file that sorts first ends only the chains that need it.
  for (const auto& f : changeFiles()) fs::remove(dev_->Host(dir_ + "\\" + f));
  std::ofstream(dev_->Host(dir_ + "\\0000_vol.cbt")) << "garbage";
  put(volFile(1), ChangeFileTypeVolume, 1, 3);
  put(shadowFile(1, 1001), ChangeFileTypeShadow, 1, 3);
  auto whole = tracker_->Incremental(volumeOf(8), kVolume, tid(1), tid(3));
  EXPECT_TRUE(whole) << whole.error()->Text();

  // Every other refusal of the change files carries the code too: a save
  // that fails (a full volume), a merge that fails (a truncated file).
  struct Refusal {
    const char* name;
    std::uint32_t* answer;
  } refusals[] = {{"save fails", &lib_->saveAnswer}, {"merge fails", &lib_->mergeAnswer}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    for (const auto& f : changeFiles()) fs::remove(dev_->Host(dir_ + "\\" + f));
    lib_->driver.clear();
    finished(1, 3, "01", "02");
    *c.answer = c.answer == &lib_->saveAnswer ? 112 : 38;
    auto r = tracker_->Incremental(volumeOf(8), kVolume, tid(1), tid(3));
    *c.answer = 0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::HasCode(r.error(), ErrCodeVolumeMissingChangeFile)) << r.error()->Text();
    EXPECT_TRUE(util::HasHRESULT(r.error(), util::HRESULT(c.answer == &lib_->saveAnswer ? 112 : 38)))
        << "the cause stays in the chain";
  }
  lib_->driver.clear();

  // Not tracking: refused with its code, change files untouched.
  lib_->state = KelvoFailed;
  lib_->calls.clear();
  auto before = changeFiles();
  auto r = tracker_->Incremental(volumeOf(8), kVolume, tid(1), tid(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::HasCode(r.error(), ErrCodeVolumeNotTracking));
  EXPECT_EQ(changeFiles(), before);
  EXPECT_EQ(lib_->calls, (std::vector<std::string>{"find KelvoDllVolumeGetState", "state"}));
}

// A chain from before a boot at which the driver had no bitmap to go on
// with (Enabled: nothing saved; Failed: the save could not be loaded) ended
// with the restart: that is its code, with what is known of shutdown
// tracking, not the missing file. A chain that starts in this run, or a run
// whose first look found the driver tracking, keeps the missing-file code.
TEST_F(TrackerTest, AChainEndedByARestartSaysSo) {
  SnapshotSetID set{tid(7)};
  for (volumeState atBoot : {KelvoEnabled, KelvoFailed, KelvoTracking}) {
    SCOPED_TRACE(VolumeStateName(atBoot));
    auto run = NewKelvoCBTWith(slog::New(), TrackerDeps{lib_, dev_,
                                                        common::command::NewRunnerOnMachine(
                                                            m_, {}, slog::New(), common::util::SystemTime()),
                                                        security_});
    lib_->state = atBoot;
    lib_->shutdownAnswer = 112;
    ASSERT_TRUE(run->PrepareForSnapshot(kVolume, set, 4096));
    ASSERT_TRUE(run->EndSnapshot(kVolume, set, true));  // starts tid(99)
    // A second snapshot of the run looks at a tracking driver.
    ASSERT_TRUE(run->PrepareForSnapshot(kVolume, set, 4096));

    auto before = run->Incremental(volumeOf(8), kVolume, tid(1), tid(99));
    ASSERT_FALSE(before);
    const bool restarted = atBoot != KelvoTracking;
    EXPECT_EQ(errs::HasCode(before.error(), ErrCodeVolumeRestartedSinceLastBackup), restarted) << before.error()->Text();
    EXPECT_EQ(errs::HasCode(before.error(), ErrCodeVolumeMissingChangeFile), !restarted) << before.error()->Text();
    if (restarted) {
      EXPECT_NE(before.error()->Text().find("shutdown_tracking=unavailable"), std::string::npos)
          << before.error()->Text();
    }
    auto within = run->Incremental(volumeOf(8), kVolume, tid(99), tid(100));
    ASSERT_FALSE(within);
    EXPECT_TRUE(errs::HasCode(within.error(), ErrCodeVolumeMissingChangeFile)) << within.error()->Text();
    EXPECT_FALSE(errs::HasCode(within.error(), ErrCodeVolumeRestartedSinceLastBackup));
  }
  lib_->shutdownAnswer = 0;
  EXPECT_EQ(kelvoCBT::StateWithShutdownTracking("Tracking", {ShutdownTrackingStatus::Unavailable, nullptr}),
            "Tracking, shutdown tracking unavailable");
  EXPECT_EQ(kelvoCBT::StateWithShutdownTracking("Tracking", {ShutdownTrackingStatus::On, nullptr}),
            "Tracking, shutdown tracking on");
  EXPECT_EQ(kelvoCBT::StateWithShutdownTracking("Enabled", {}), "Enabled");
}

TEST_F(TrackerTest, SavingCompletesAHalfSavedIdentifier) {
  // The volume file of ID 1 was written, its shadow file not (a save that
  // stopped half-way): both are written before the ID leaves the driver.
  finished(1, 2, "0f", "f0");
  finished(2, 3, "01", "02");
  fs::create_directories(dev_->Host(dir_));
  ASSERT_TRUE(security_->Protect(dir_));
  std::ofstream(dev_->Host(dir_ + "\\" + volFile(1))) << "partial";
  // ID 2 was saved completely before.
  lib_->WriteChangeFile(dir_ + "\\" + volFile(2), ChangeFileTypeVolume, tid(2), SnapshotSetID{tid(1002)}, tid(3), "01");
  lib_->WriteChangeFile(dir_ + "\\" + shadowFile(2, 1002), ChangeFileTypeShadow, tid(2), SnapshotSetID{tid(1002)},
                        tid(3), "02");
  ASSERT_TRUE(tracker_->SaveTrackedChanges(kVolume));
  auto info = lib_->changeFileGetInfo(dir_ + "\\" + shadowFile(1, 1001));
  ASSERT_TRUE(info) << "the shadow bitmap is kept";
  EXPECT_EQ(lib_->changeFileGetInfo(dir_ + "\\" + volFile(1))->FileType, ChangeFileTypeVolume) << "rewritten";
  std::vector<std::string> order;
  for (const auto& c : lib_->calls) {
    if (c.starts_with("save") || c.starts_with("delete")) order.push_back(c.substr(0, c.find(' ')));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"save", "delete", "delete"})) << "ID 2 skipped; deletes after writes";
  EXPECT_TRUE(lib_->driver.empty());

  // A failing write keeps every ID in the driver.
  finished(5, 6, "01", "01");
  lib_->saveAnswer = 112;
  auto s = tracker_->SaveTrackedChanges(kVolume);
  ASSERT_FALSE(s);
  EXPECT_EQ(msg(s.error()), "failed to save tracked changes");
  EXPECT_EQ(lib_->driver.size(), 1u);
}

// A tracking ID whose bitmap missed a write gets no files and leaves the
// driver with the others: the chains that need it fail, later ones work.
// The driver says so when asked for the record, or (a shadow-copy write
// that missed in between) only when asked for the changes.
TEST_F(TrackerTest, IncompleteIdentifierEndsOnlyItsOwnChains) {
  for (bool atChanges : {false, true}) {
    SCOPED_TRACE(atChanges ? "changes refused" : "record refused");
    for (const auto& f : changeFiles()) fs::remove(dev_->Host(dir_ + "\\" + f));
    lib_->state = KelvoTracking;
    finished(1, 2, "01", "00");
    finished(2, 3, "02", "00");
    (atChanges ? lib_->driver.back().changesAnswer : lib_->driver.back().infoAnswer) = 1104;
    finished(3, 4, "04", "08");
    auto broken = tracker_->Incremental(volumeOf(8), kVolume, tid(1), tid(3));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(errs::HasCode(broken.error(), ErrCodeVolumeMissingChangeFile)) << broken.error()->Text();
    EXPECT_TRUE(lib_->driver.empty()) << "every ID left the driver";
    EXPECT_EQ(changeFiles(),
              (std::vector<std::string>{shadowFile(1, 1001), volFile(1), shadowFile(3, 1003), volFile(3)}));
    auto later = tracker_->Incremental(volumeOf(8), kVolume, tid(3), tid(4));
    ASSERT_TRUE(later) << later.error()->Text();
  }
}

// What a failed save left behind goes: a later save writes it whole.
TEST_F(TrackerTest, FailedSaveLeavesNoFiles) {
  finished(1, 2, "01", "02");
  fs::create_directories(dev_->Host(dir_));
  ASSERT_TRUE(security_->Protect(dir_));
  lib_->saveAnswer = 112;
  ASSERT_FALSE(tracker_->SaveTrackedChanges(kVolume));
  EXPECT_TRUE(changeFiles().empty());
}

TEST_F(TrackerTest, ResetKeepsTheShutdownFile) {
  EXPECT_TRUE(tracker_->Reset(kVolume, tid(1))) << "no folder: nothing to delete";
  fs::create_directories(dev_->Host(dir_));
  for (const auto& f : {volFile(1), shadowFile(1, 1001), std::string("shutdown.cbt"), std::string("note.txt")}) {
    std::ofstream(dev_->Host(dir_ + "\\" + f)) << "x";
  }
  ASSERT_TRUE(tracker_->Reset(kVolume, tid(1)));
  EXPECT_EQ(changeFiles(), (std::vector<std::string>{"note.txt", "shutdown.cbt"}));
}

}  // namespace
}  // namespace kelvo::agent::cbt
