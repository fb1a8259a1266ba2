// The log pipeline end to end: JSON lines written through the file handler's
// fan-out reach a fake log service over mutual TLS through the real RPC
// client that RealLazyMurlo makes, in order and exactly once, across an
// outage of the service and a restart of the shipper.
#include "common/cli/murlo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "common/api/testing/fakes.h"
#include "murlopb/any/v1/murlo_any.pb.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"

namespace kelvo::common::cli {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// What the fake log service received: the lines of every LogRequest.
class received {
 public:
  void Add(std::string_view envelope_json) {
    auto j = nlohmann::json::parse(envelope_json, nullptr, false);
    if (j.is_discarded() || !j.contains("payload")) return;
    std::lock_guard lock(mu_);
    for (const auto& line : j["payload"].value("lines", nlohmann::json::array())) lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class MurloPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (sfs::temp_directory_path() / "murlo_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto ca = api::testing::TestAuthority::New(dir_);
    ASSERT_TRUE(ca.has_value()) << ca.error()->Text();
    ca_ = std::move(*ca);
    auto agent = ca_->Issue("agent-1", "agent");
    ASSERT_TRUE(agent.has_value());
    agentID_ = *agent;
    startService("127.0.0.1:0");
    logFile_ = dir_ + "/agent.log";
  }
  void TearDown() override {
    shipper_.reset();
    service_.reset();
    sfs::remove_all(dir_);
  }

  void startService(const std::string& listen) {
    auto svc = api::testing::StartFakeMurlo(*ca_, [this](std::string_view line) { got_.Add(line); }, listen);
    ASSERT_TRUE(svc.has_value()) << svc.error()->Text();
    service_ = std::move(*svc);
  }

  // The log set-up's fan-out (file first, then shipper) under a JSON handler,
  // with the shipper on the manual clock.
  void startShipper() {
    slog::shipper::Options o;
    o.Clock = &clock_;
    o.BatchMaxWait = 1s;
    o.QueueProcessInterval = 1s;
    o.BatchShipDelay = 1s;
    o.BatchRetryBackoffSeconds = {1};
    auto settings = [this](std::string_view key) -> std::string {
      if (key == "cert-file") return agentID_.cert_file;
      if (key == "key-file") return agentID_.key_file;
      if (key == "ca-directory") return ca_->CADir();
      return "";
    };
    shipper_ = slog::shipper::NewWithOpts(
        logFile_, std::make_shared<RealLazyMurlo>(service_->Address(), settings, &clock_), o);
    file_ = std::shared_ptr<std::FILE>(std::fopen(logFile_.c_str(), "a"), std::fclose);
    auto out = std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<slog::Writer>>{
        std::make_shared<slog::FileWriter>(file_.get()), shipper_});
    logger_ = slog::NewWithLogger(slog::NewJSONHandler(out));
  }
  void stopShipper() {
    shipper_->Close();
    shipper_.reset();
  }

  void logLines(int from, int to) {
    for (int i = from; i < to; ++i) logger_.Info("backup step", "n", i);
    std::fflush(file_.get());
  }

  // Waits until the state file names line n: the service has answered the
  // batch that ends with it. A line whose answer is lost (the service going
  // away right after taking it) is sent again: the shipper
  // promises at least once, not exactly once.
  bool shippedThrough(int n) {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(logFile_ + ".state");
      std::string line;
      if (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("n", -1) == n) return true;
      }
      clock_.Advance(500ms);
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const auto& line : got_.Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == "backup step") out.push_back(j.value("n", -1));
    }
    return out;
  }
  static std::string joined(const std::vector<int>& v) {
    std::string s;
    for (int n : v) s += std::to_string(n) + " ";
    return s;
  }
  static std::vector<int> iota(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  std::string dir_, logFile_;
  std::unique_ptr<api::testing::TestAuthority> ca_;
  api::testing::TestAuthority::Issued agentID_;
  std::unique_ptr<api::testing::FakePeer> service_;
  received got_;
  util::ManualClock clock_;
  std::shared_ptr<slog::shipper::Shipper> shipper_;
  std::shared_ptr<std::FILE> file_;
  slog::Logger logger_;
};

TEST_F(MurloPipelineTest, LinesArriveInOrderOnceAcrossAnOutageAndARestart) {
  startShipper();
  logLines(0, 20);
  ASSERT_TRUE(shippedThrough(19));
  EXPECT_EQ(numbers(), iota(0, 20));

  // The service goes away; lines logged meanwhile arrive once it is back.
  const std::string address = service_->Address();
  service_->Stop();
  logLines(20, 40);
  for (int i = 0; i < 20; ++i) clock_.Advance(1s);
  startService(address);
  ASSERT_TRUE(shippedThrough(39));
  EXPECT_EQ(numbers(), iota(0, 40));

  // The service refuses for a while: the batch is retried until accepted.
  // (Refused requests arrive too, so count only what the state file says.)
  service_->ScriptError("murlopb.any.v1.LogRequest", "overloaded", {"e_test_overloaded"});
  logLines(40, 45);
  auto timesSeen = [this](int n) { return std::ranges::count(numbers(), n); };
  for (int i = 0; i < 3000 && timesSeen(44) == 0; ++i) {
    clock_.Advance(500ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(timesSeen(44), 1);  // offered and refused
  service_->Script("murlopb.any.v1.LogRequest", std::make_shared<murlopb::any::v1::LogResponse>());
  ASSERT_TRUE(shippedThrough(44));
  EXPECT_GE(timesSeen(44), 2);  // offered again and accepted
  const size_t beforeRestart = got_.Lines().size();

  // A restart replays the log file only after the last shipped line.
  stopShipper();
  startShipper();
  logLines(45, 50);
  ASSERT_TRUE(shippedThrough(49));
  auto all = numbers();
  std::vector<int> afterRestart(all.begin() + static_cast<std::ptrdiff_t>(beforeRestart), all.end());
  EXPECT_EQ(afterRestart, iota(45, 50)) << joined(all);
}

// The holder on its own: the wait for the endpoint's certificate files and
// the reuse of the client once made.
class LazyMurloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (sfs::temp_directory_path() / "lazy_murlo_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto ca = api::testing::TestAuthority::New(dir_);
    ASSERT_TRUE(ca.has_value()) << ca.error()->Text();
    ca_ = std::move(*ca);
    auto issued = ca_->Issue("agent-1", "issued");
    ASSERT_TRUE(issued.has_value());
    issued_ = *issued;
    certFile_ = dir_ + "/agent.crt";
    keyFile_ = dir_ + "/agent.key";
    logs_ = std::make_shared<slog::StringWriter>();
    prev_ = slog::SetDefaultHandler(slog::NewJSONHandler(logs_, {.level = slog::LevelDebug}));
  }
  void TearDown() override {
    slog::SetDefaultHandler(prev_);
    sfs::remove_all(dir_);
  }

  SettingFunc settings() {
    return [this](std::string_view key) -> std::string {
      if (key == "cert-file") return certFile_;
      if (key == "key-file") return keyFile_;
      if (key == "ca-directory") return ca_->CADir();
      return "";
    };
  }

  // The records with the message, once at least n have been written (they
  // leave from threads of their own).
  std::vector<nlohmann::json> records(std::string_view msg, size_t n = 1) {
    std::vector<nlohmann::json> out;
    for (int i = 0; i < 5000; ++i) {
      out.clear();
      std::istringstream in(logs_->String());
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }

  std::string dir_, certFile_, keyFile_;
  std::unique_ptr<api::testing::TestAuthority> ca_;
  api::testing::TestAuthority::Issued issued_;
  std::shared_ptr<slog::StringWriter> logs_;
  slog::HandlerPtr prev_;
  util::ManualClock clock_;
};

TEST_F(LazyMurloTest, WaitsOnlyWhileNeitherFileExists) {
  RealLazyMurlo holder("127.0.0.1:1", settings(), &clock_);
  auto [done, cancel] = sync::WithCancel(sync::Context::Background());
  auto got = std::async(std::launch::async, [&, done = done] { return holder.Murlo(done); });

  ASSERT_TRUE(clock_.WaitForWaiters(1)) << "waits while neither file exists";
  auto waiting = records("Waiting for cert files to exist");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["level"], "INFO");
  EXPECT_EQ(waiting[0]["cert_file"], certFile_);
  EXPECT_EQ(waiting[0]["key_file"], keyFile_);

  // The certificate alone is enough to stop waiting; without its key the
  // client cannot be made, which is reported, and the call returns none.
  sfs::copy_file(issued_.cert_file, certFile_);
  clock_.Advance(60s);
  if (got.wait_for(30s) != std::future_status::ready) {
    cancel();
    FAIL() << "still waiting although the certificate file exists";
  }
  EXPECT_EQ(got.get(), nullptr);
  auto failed = records("Error creating murlo client");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  // The error value is spread into the record's fields under its key.
  EXPECT_THAT(failed[0].value("error_error", ""), ::testing::HasSubstr("agent.key")) << failed[0].dump();
  EXPECT_EQ(records("Waiting for cert files to exist").size(), 1u);

  // A key that others may write is not the agent's: no client, and the
  // next call looks again.
  sfs::copy_file(issued_.key_file, keyFile_);
  sfs::permissions(keyFile_, sfs::perms::others_write, sfs::perm_options::add);
  EXPECT_EQ(holder.Murlo(done), nullptr);
  auto refused = records("Log service client file may have been written by another account, not using it");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["file"], keyFile_);
  EXPECT_EQ(refused[0]["level"], "WARN");
  sfs::permissions(keyFile_, sfs::perms::owner_read | sfs::perms::owner_write);

  // The next call tries again, and once made the client is kept.
  auto first = holder.Murlo(done);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder.Murlo(done), first) << "the client made before";
  EXPECT_EQ(holder.Murlo(done), first);
  cancel();
}

}  // namespace
}  // namespace kelvo::common::cli
