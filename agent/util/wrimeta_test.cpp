/*
 * Tests the wrimeta binding against a library file on a simulated machine whose directory belongs
 * to the running test. A test passes the address of a scripted components object through the
 * binding, then checks the script's gather, wait and release counts and the JSON log records.
 * Failures come from a fault set on the machine, results set in the script, a deleted library file
 * or a replaced export lookup. A binding logs to the writer that was current when it was created,
 * so a test that wants an empty log swaps out_ first.
 */
#include "agent/util/wrimeta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/raw_fake_test.h"
#include "common/slog/handler.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::util {
namespace {

namespace winsim = ::kelvo::platform::winsim;
namespace vss = platform::windows::vss;
using Word = std::uintptr_t;

class WrimetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep parallel runs apart; remove_all then clears what an
    // earlier run with the same ID may have left.
    root_ = std::filesystem::temp_directory_path() /
            ("wrimeta-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    dll_ = *m_->MapPath("C:\\Program Files\\kelvo\\agent\\wrimeta.dll");
    out_ = std::make_shared<common::slog::StringWriter>();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Builds a binding that logs to the current out_ at debug level. Without procs the library at
  // dll_ is used; a finder takes over the lookup of its exports.
  std::shared_ptr<wrimeta> binding(ProcFinder procs = nullptr) {
    auto logger = common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}));
    return NewWrimetaAt(logger, dll_, std::move(procs));
  }
  void fault(const std::string& j) { ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(nlohmann::json::parse(j)))); }
  Word object() { return reinterpret_cast<Word>(components_.RawPointer()); }
  std::vector<nlohmann::json> records(const std::string& msg) {
    std::vector<nlohmann::json> out;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::string dll_;
  std::shared_ptr<common::slog::StringWriter> out_;
  vss::testing_::RawGatherScript script_;
  // Holds the address of script_, so script_ is declared before it and tests reset the script by
  // assigning to it in place.
  vss::testing_::RawComponents components_{&script_};
};

TEST_F(WrimetaTest, TheInstalledLibraryGathersOnTheObjectAndReleasesOnce) {
  auto b = binding();
  ASSERT_EQ(records("Creating wrimeta object").at(0)["dll"], dll_);
  ASSERT_EQ(records("Creating wrimeta object").at(0)["tag"], "wrimeta");

  auto release = b->GatherWriterMetadata(object());
  ASSERT_TRUE(release) << release.error()->Text();
  ASSERT_TRUE(*release);
  EXPECT_EQ(script_.gathers, 1);
  EXPECT_EQ(script_.waits, 1);
  // A successful gather leaves the release to the caller: the count stays 0 until the returned
  // function runs.
  EXPECT_EQ(script_.releases, 0);
  (*release)();
  EXPECT_EQ(script_.releases, 1);
  auto rel = records("ReleaseGatherWriterMetadata state handle");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0]["vss_pointer"], fmt::format("{:#x}", object()));
}

TEST_F(WrimetaTest, FailuresOfTheGatherAreErrorsAndTheRecordIsReleased) {
  struct Case {
    std::string name;
    std::string fault;         // machine fault switch, or empty
    std::int32_t comResult;    // the object's own GatherWriterMetadata result
    std::int32_t asyncStatus;  // the gather's outcome after the wait
    std::string text;
    std::uint64_t hr;
    // The error came without text: the error_msg field is then absent and one sanity record is
    // logged.
    bool warnsNullText;
  };
  // The first two cases fail through the machine's fault and give the script identical values; the
  // last two set no fault and fail through the object's own result or the status after the wait.
  const Case cases[] = {
      {"switch with text", R"({"op":"GatherWriterMetadataUtil","error":"0x800423F2"})", 0, 0x0004230A,
       "error string from GatherWriterMetadata failure", 0x800423F2, false},
      {"switch without text", R"({"op":"GatherWriterMetadataUtil","empty":true})", 0, 0x0004230A,
       "error from GatherWriterMetadata", 0x80004005, true},
      {"object refuses", "", static_cast<std::int32_t>(0x80042302u), 0x0004230A,
       "error string from GatherWriterMetadata failure", 0x80042302, false},
      {"gathering fails", "", 0, static_cast<std::int32_t>(0x800423F4u),
       "error string from GatherWriterMetadata failure", 0x800423F4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m_->Faults().Clear(""));
    if (!c.fault.empty()) fault(c.fault);
    // Assigning the whole script also puts its counters back to their initial values, so the
    // comparison at the end of the loop covers this case's calls alone.
    script_ = {c.comResult, c.asyncStatus};
    out_ = std::make_shared<common::slog::StringWriter>();
    auto got = binding()->GatherWriterMetadata(object());
    ASSERT_FALSE(got);
    auto e = errs::Nearest(got.error());
    EXPECT_EQ(e->Message(), c.text);
    EXPECT_EQ(e->Fields().at("hr"), errs::Value(c.hr));
    EXPECT_EQ(e->Fields().contains("error_msg"), !c.warnsNullText);
    EXPECT_EQ(records("Sanity failure: GatherWriterMetadata returned a null error string").size(),
              c.warnsNullText ? 1u : 0u);
    EXPECT_EQ(records("GatherWriterMetadata returned error, freeing gwmHandle").size(), 1u);
    EXPECT_EQ(records("ReleaseGatherWriterMetadata state handle").size(), 1u);
    // An async object the library got is released with its record.
    EXPECT_EQ(script_.releases, script_.gathers);
  }
}

TEST_F(WrimetaTest, AMissingLibraryFailsTheGatherNotTheBinding) {
  std::filesystem::remove(dll_);
  auto b = binding();
  // The second round shows that a failed load does not change what the next call reports.
  for (int i = 0; i < 2; ++i) {
    auto got = b->GatherWriterMetadata(object());
    ASSERT_FALSE(got);
    auto e = errs::Nearest(got.error());
    EXPECT_EQ(e->Message(), "error in GatherWriterMetadata is wrimeta.dll might be missing");
    EXPECT_TRUE(e->Fields().contains("error"));
  }
  EXPECT_EQ(records("Recovered from panic in GatherWriterMetadata").size(), 2u);
  EXPECT_EQ(script_.gathers, 0);
}

TEST_F(WrimetaTest, AFailingReleaseIsLoggedByTheReleaseFunction) {
  fault(R"({"op":"ReleaseGatherWriterMetadataUtil","error":"0x80042302"})");
  // The binding is a temporary whose pointer is gone before the release function runs, so that
  // function cannot rely on the caller keeping the binding.
  auto release = binding()->GatherWriterMetadata(object());
  ASSERT_TRUE(release);
  (*release)();
  auto logged = records("Failed to release gatherWriterMetadata object");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "releaseGatherWriterMetadata failed");
  EXPECT_EQ(logged[0]["hr"], 0x80042302u);
}

// Records a library could hand back that the installed one does not: an
// object other than the one passed in, and a missing export.
TEST_F(WrimetaTest, RecordsNamingAnotherObjectAreRefusedWithoutRelease) {
  // Static, because the lambdas below must be captureless to become plain function pointers, and
  // because the record's address is used after the lambda has returned.
  static GatherWriterMetadataState record;
  static int releases;
  releases = 0;
  auto procs = [](std::string_view name) -> errs::Result<void*> {
    if (name == gatherExport) {
      return reinterpret_cast<void*>(+[](Word vss) -> Word {
        // An address 16 bytes past the object cannot equal the one passed in, so the binding must
        // refuse the record; expected_state_ptr then carries the address found in the record.
        record = {vss + 16, 0, 0, 0};
        return reinterpret_cast<Word>(&record);
      });
    }
    // The comma expression counts the call and returns 0. The count must stay 0, because the
    // record names an object that is not the caller's.
    return reinterpret_cast<void*>(+[](Word, Word) -> Word { return ++releases, 0; });
  };
  auto got = binding(procs)->GatherWriterMetadata(object());
  ASSERT_FALSE(got);
  auto e = errs::Nearest(got.error());
  EXPECT_EQ(e->Message(), "sanity failure: GatherWriterMetadata returned an unexpected VSS object");
  EXPECT_EQ(e->Fields().at("expected_state_ptr"), errs::Value(fmt::format("{:#x}", object() + 16)));
  EXPECT_EQ(releases, 0);

  // Here the record names the right object, so the gather succeeds; the absent release export
  // shows once the release function is called, as one log record.
  auto noRelease = [](std::string_view name) -> errs::Result<void*> {
    if (name == gatherExport) {
      return reinterpret_cast<void*>(+[](Word vss) -> Word {
        record = {vss, 0, 0, 0};
        return reinterpret_cast<Word>(&record);
      });
    }
    return std::unexpected(errs::Plain("failed to find ReleaseGatherWriterMetadataUtil"));
  };
  out_ = std::make_shared<common::slog::StringWriter>();
  auto release = binding(noRelease)->GatherWriterMetadata(object());
  ASSERT_TRUE(release);
  (*release)();
  EXPECT_EQ(records("Failed to release gatherWriterMetadata object").size(), 1u);
}

}  // namespace
}  // namespace kelvo::agent::util
