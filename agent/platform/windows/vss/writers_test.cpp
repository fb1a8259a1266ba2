#include "agent/platform/windows/vss/writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/testing_test.h"
#include "common/command/command_posix.h"
#include "common/slog/handler.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::platform::windows::vss {
namespace {

using testing_::FakeComponents;
using testing_::FakeVSS;
using testing_::FakeWriter;
namespace winsim = kelvo::platform::winsim;

FakeWriter writer(std::string id, std::string name, std::uint32_t state, std::int32_t failure = 0) {
  FakeWriter w;
  w.identity = {"{11111111-0000-0000-0000-" + id.substr(25, 12) + "}", id, std::move(name), 0, 0};
  w.state = state;
  w.failure = failure;
  return w;
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<common::slog::StringWriter>();
    c_ = std::make_unique<FakeComponents>(&vss_);
  }
  slog::Logger logger(slog::Level level = common::slog::LevelDebug) {
    return common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {level}));
  }
  std::vector<nlohmann::json> records(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
  // Marks the writer metadata as gathered, as the library does.
  void gather() {
    auto* raw = reinterpret_cast<BackupComponentsAPI*>(c_->Pointer());
    (void)raw->GatherWriterMetadata();
  }

  FakeVSS vss_;
  std::unique_ptr<FakeComponents> c_;
  std::shared_ptr<common::slog::StringWriter> out_;
};

TEST_F(WritersTest, TheListLeavesOutDisabledAndNamelessWritersAndNamesEachState) {
  vss_.writers = {
      writer("{AAAAAAAA-0000-0000-0000-000000000001}", "System Writer", 1),
      writer("{cd3f2362-8bef-46c7-9181-d62844cdc0b2}", "Search Service Writer", 1),
      writer("{AAAAAAAA-0000-0000-0000-000000000002}", "", 1),
      writer("{4DC3BDD4-AB48-4D07-ADB0-3BEE2926FD7F}", "Optimization Writer", 1),
      writer("{AAAAAAAA-0000-0000-0000-000000000003}", "Registry Writer", 0),
      writer("{AAAAAAAA-0000-0000-0000-000000000004}", "Task Writer", 17, static_cast<std::int32_t>(0x800423F2u)),
      writer("{AAAAAAAA-0000-0000-0000-000000000005}", "No Identity", 1),
      writer("{AAAAAAAA-0000-0000-0000-000000000006}", "No Metadata", 1),
      writer("{AAAAAAAA-0000-0000-0000-000000000007}", "WMI Writer", 9),
  };
  vss_.writers[6].identityFails = true;
  vss_.writers[7].noMetadata = true;
  gather();

  ASSERT_TRUE(logVSSWriters(logger(), *c_));
  auto logged = records("VSS writers identified");
  ASSERT_EQ(logged.size(), 1u);
  auto list = nlohmann::json::parse(logged[0]["writers"].get<std::string>());
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"vss_writer_id":"{AAAAAAAA-0000-0000-0000-000000000001}","vss_writer_name":"System Writer",
     "vss_writer_instance_id":"{11111111-0000-0000-0000-000000000001}","vss_writer_state":1,
     "vss_writer_state_description":"[1] Stable","vss_writer_last_error":"No error"},
    {"vss_writer_id":"{AAAAAAAA-0000-0000-0000-000000000003}","vss_writer_name":"Registry Writer",
     "vss_writer_instance_id":"{11111111-0000-0000-0000-000000000003}","vss_writer_state":0,
     "vss_writer_state_description":"[16] Unknown","vss_writer_last_error":"No error"},
    {"vss_writer_id":"{AAAAAAAA-0000-0000-0000-000000000004}","vss_writer_name":"Task Writer",
     "vss_writer_instance_id":"{11111111-0000-0000-0000-000000000004}","vss_writer_state":17,
     "vss_writer_state_description":"[17] Unknown","vss_writer_last_error":"0x800423f2"},
    {"vss_writer_id":"{AAAAAAAA-0000-0000-0000-000000000007}","vss_writer_name":"WMI Writer",
     "vss_writer_instance_id":"{11111111-0000-0000-0000-000000000007}","vss_writer_state":9,
     "vss_writer_state_description":"[9] Failed at Freeze","vss_writer_last_error":"No error"}])");
  EXPECT_EQ(list, want);
  // Indented with two blanks per level.
  EXPECT_NE(logged[0]["writers"].get<std::string>().find("\n    \"vss_writer_id\""), std::string::npos);
  EXPECT_EQ(records("Number of VSS writers involved in backup").at(0)["num_vss_writers"], 4);
  // The status is freed before the async object is released.
  auto freeAt = std::find(vss_.calls.begin(), vss_.calls.end(), "FreeWriterStatus");
  auto releaseAt = std::find(vss_.calls.begin(), vss_.calls.end(), "Release GatherWriterStatus");
  EXPECT_LT(freeAt, releaseAt);
}

TEST_F(WritersTest, AFailedGatherOfTheWritersStatesFailsTheWholeList) {
  struct Case {
    std::string name;
    std::uint32_t state;
    std::string failOp;
    std::string text;
    bool cancelled;
    std::string code;
  };
  const Case cases[] = {
      {"pending", vssAsyncPending, "", "error during gather writer status: VSS error: async operation pending", true,
       ""},
      {"cancelled", vssAsyncCancelled, "", "error during gather writer status: VSS error: async operation cancelled",
       false, ""},
      {"writer time-out", 0x800423F2u, "", "error during gather writer status: VSS error", false,
       "VSS_E_WRITERERROR_TIMEOUT"},
      {"status unreadable", vssAsyncFinished, "GetWriterStatus",
       "error getting writer status while getting writer info: VSS error", false, "VSS_E_UNEXPECTED"},
      {"count unreadable", vssAsyncFinished, "GetWriterMetadataCount",
       "error gathering writer metadata count while getting writer info: VSS error", false, "VSS_E_UNEXPECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vss_ = FakeVSS{};
    vss_.writers = {writer("{AAAAAAAA-0000-0000-0000-000000000001}", "System Writer", 1)};
    vss_.async["GatherWriterStatus"].state = c.state;
    if (!c.failOp.empty()) vss_.fail[c.failOp] = vssUnexpected;
    gather();
    auto got = writerInformation(logger(), *c_);
    ASSERT_FALSE(got);
    EXPECT_EQ(errs::Nearest(got.error())->Message(), c.text);
    EXPECT_EQ(vss_.count("Cancel GatherWriterStatus"), c.cancelled ? 1u : 0u);
    if (!c.code.empty()) {
      EXPECT_EQ(errs::Nearest(got.error())->Fields().at("vss_error_hresult_code"), errs::Value(c.code));
    }
    // A started gather is always released.
    EXPECT_EQ(vss_.count("Release GatherWriterStatus"), c.failOp == "GetWriterMetadataCount" ? 0u : 1u);
  }
}

// The check-in path on a simulated machine with its installed library.
class CheckInWritersTest : public WritersTest {
 protected:
  void SetUp() override {
    WritersTest::SetUp();
    root_ = std::filesystem::temp_directory_path() /
            ("vss-writers-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    dll_ = *m_->MapPath("C:\\Program Files\\kelvo\\agent\\wrimeta.dll");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::string dll_;
};

TEST_F(CheckInWritersTest, WritersAreReadOnAnObjectOfTheirOwnThroughTheLibrary) {
  vss_.writers = {writer("{AAAAAAAA-0000-0000-0000-000000000001}", "System Writer", 5)};
  auto provider = agent::util::NewWrimetaAt(logger(), dll_);
  auto got = ParseVSSWriterInformation(logger(), std::string(msShadowCopyProvider), *provider,
                                       testing_::FactoryOf(&vss_));
  ASSERT_TRUE(got) << got.error()->Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].StateDesc, "[5] Waiting for backup complete");
  const std::vector<std::string> want = {"Create " + std::string(msShadowCopyProvider),
                                         "InitializeForBackup",
                                         "GatherWriterMetadata",
                                         "GetWriterMetadataCount",
                                         "GatherWriterStatus",
                                         "Wait GatherWriterStatus",
                                         "GetWriterStatus",
                                         "FreeWriterStatus",
                                         "Release GatherWriterStatus",
                                         "FreeWriterMetadata",
                                         "Close"};
  EXPECT_EQ(vss_.calls, want);
  EXPECT_EQ(records("ReleaseGatherWriterMetadata state handle").size(), 1u);
  EXPECT_EQ(vss_.open, 0);
}

TEST_F(CheckInWritersTest, WithoutTheLibraryNoWriterListIsReported) {
  std::filesystem::remove(dll_);
  auto provider = agent::util::NewWrimetaAt(logger(), dll_);
  auto got = ParseVSSWriterInformation(logger(), std::string(msShadowCopyProvider), *provider,
                                       testing_::FactoryOf(&vss_));
  ASSERT_FALSE(got);
  EXPECT_EQ(errs::Nearest(got.error())->Message(),
            "error gathering VSS writer metadata: error in GatherWriterMetadata is wrimeta.dll might be missing");
  EXPECT_EQ(vss_.open, 0);

  vss_.createFails = true;
  got = ParseVSSWriterInformation(logger(), "", *provider, testing_::FactoryOf(&vss_));
  ASSERT_FALSE(got);
  EXPECT_EQ(errs::Nearest(got.error())->Message(), "error creating VSS backup components while getting writer info: VSS error");
}

TEST_F(CheckInWritersTest, TheSystemToolIsAskedOnlyAtTraceLevel) {
  common::util::ManualClock clock;
  auto runner = common::command::NewRunnerOnMachine(m_, {}, logger(), clock);
  LogVSSInformation(logger(common::slog::LevelDebug), *runner);
  EXPECT_TRUE(records("Shadow storage settings").empty());
  EXPECT_TRUE(records("Shadow copies").empty());

  LogVSSInformation(logger(common::slog::LevelTrace), *runner);
  auto storage = records("Shadow storage settings");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_NE(storage[0]["vss_shadowstorage_data"].get<std::string>().find("No items found"), std::string::npos);
  ASSERT_EQ(records("Shadow copies").size(), 1u);

  std::filesystem::remove(root_ / "Windows/System32/vssadmin.exe");
  LogVSSInformation(logger(common::slog::LevelTrace), *runner);
  auto failed = records("Failed to log VSS shadow storage");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"].get<std::string>().rfind("failed to get shadow storage settings", 0), 0u);
  EXPECT_EQ(records("Failed to log VSS shadows").size(), 1u);
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::vss
