// The agent's identity across crashes, between real processes: the agent
// runs as the "kelvoagent" service of a simulated machine, enrols with
// kelvo-cloud, is paired with kelvo-box and backs up E:. The service is
// killed (the machine's fault table ends it with SIGKILL) at each step of
// the writes of its key and its certificate, and its files are cut to half
// while it is stopped, as a crash in the middle of a write in place leaves
// them, and its identity is left unusable in the ways a crash during the
// set-aside of an unusable one or an administrator leaves it: every next
// start enrols again and backs up.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/service_machine.h"
#include "agent/cmd/testing.h"

namespace kelvo::agent::cmd::crash_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Proc;
using testing::readFile;

constexpr const char* kDevice = "d_crash0000001";

class CrashEndToEndTest : public testing::ServiceMachineFixture {
 protected:
  CrashEndToEndTest() : ServiceMachineFixture("crash", kDevice) {}

  void SetUp() override {
    ServiceMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    // E: of 32 MiB under the change-tracking filter, with a file in it.
    addVolumeE("48M", "32M", {"KelvoCbt"});
    putFile("\\notes.txt", std::string(300 << 10, 'k'));

    simOK({"clock", "manual"});
    startPeers();
    if (HasFatalFailure()) return;
    trustCloud();
    putService();
  }

  void stopService() {
    simOK({"service", "control", "kelvoagent", "stop"});
    EXPECT_THAT(serviceEnd(), ::testing::EndsWith("exit 0"));
  }
  // The names in the data folder that start with prefix.
  std::set<std::string> named(const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with(prefix)) out.insert(e.path().filename().string());
    }
    return out;
  }

  // Once the service has enrolled anew (an agent ID not seen before, which
  // the administrator's info shows), it is paired with the box and a
  // verified full backup of E: succeeds.
  void enrolsAndBacksUp() {
    std::string agent;
    json info;
    ASSERT_TRUE(poll([&] {
      auto r = Proc(exe_, {"info", "--json"}, dir_).Wait(kClientLimit);
      info = json::parse(r.out, nullptr, false);
      agent = r.code == 0 && info.is_object() ? info.value("agentId", "") : "";
      return !agent.empty() && !agents_.contains(agent);
    })) << "no new agent ID shown" << seen();
    agents_.insert(agent);
    current_ = agent;
    // The store records the first generation, also when the crash came
    // between the certificate and the store.
    EXPECT_EQ(info.value("generationId", ""), "origin") << info.dump();
    std::string code;
    ASSERT_TRUE(poll([&] {
      json known = json::parse(cloudCtl({"agents"}), nullptr, false);
      code = known.is_object() && known.contains(agent) ? known[agent].value("short_code", "") : "";
      return !code.empty();
    })) << cloudCtl({"agents"});
    EXPECT_THAT(cloudCtl({"pair", code, kDevice, boxAddr_}), StartsWith("ok " + agent));
    ASSERT_TRUE(poll([&] { return ctl({"agents"}).find(agent) != std::string::npos; })) << seen();

    if (volumeID_.empty()) findVolumeE();
    if (HasFatalFailure()) return;
    const std::string id = order("full", {{"verify", true}});
    ASSERT_THAT(id, StartsWith("b_"));
    // The agent's wait for the verdict runs on the machine's clock, which
    // moves while the box does not verify.
    EXPECT_THAT(finish(id), StartsWith("ok " + id + " transfer_success=true verdict=true"));
    EXPECT_THAT(box_->Out(), HasSubstr("verify " + id + ": OK volumes=1"));
  }

  std::set<std::string> agents_;
  std::string current_;  // the agent ID enrolled last
};

// One machine through every row, each from the service stopped: a crash at
// a step of the key's or the certificate's write during enrolment (the
// identity removed first, so that the start writes both), or a file cut to
// half; a crash at either rename of an unusable identity's set-aside (the
// key cut to half first); the key moved away by an administrator; another
// agent's certificate in the agent's place; the agent's certificate issued
// again by the cloud's authority for the same key and agent ID, valid until
// yesterday or only from the day after tomorrow, which the cloud refuses on
// every connection. The first row is the machine's first enrolment, cut
// short once the certificate has its name but before the store knew of it.
// Last, a machine clock two years ahead of the cloud's, with a certificate
// the cloud holds valid: the agent goes on under its identity.
TEST_F(CrashEndToEndTest, EveryStartAfterACrashOrAnUnusableIdentityEnrolsAndBacksUp) {
  enum class How {
    Write,        // a crash at step of the file's write
    Cut,          // the file cut to half
    SetAside,     // a crash at the file's rename in the identity's set-aside
    KeyMoved,     // the key moved away
    OthersCert,   // an earlier agent's certificate in place
    Expired,      // the certificate issued again, valid until yesterday
    NotYetValid,  // the certificate issued again, valid from the day after tomorrow
  };
  struct Row {
    const char* file;  // "endpoint.key" or "endpoint.crt"
    How how;
    const char* step = nullptr;
  };
  const Row rows[] = {
      {"endpoint.crt", How::Write, "FlushFolder"},      {"endpoint.key", How::Write, "CreateFile"},
      {"endpoint.key", How::Write, "WriteFile"},        {"endpoint.key", How::Write, "FlushFileBuffers"},
      {"endpoint.key", How::Write, "MoveFileEx"},       {"endpoint.key", How::Write, "FlushFolder"},
      {"endpoint.crt", How::Write, "CreateFile"},       {"endpoint.crt", How::Write, "WriteFile"},
      {"endpoint.crt", How::Write, "FlushFileBuffers"}, {"endpoint.crt", How::Write, "MoveFileEx"},
      {"endpoint.crt", How::Cut},                       {"endpoint.key", How::Cut},
      {"endpoint.crt", How::SetAside, "MoveFileEx"},    {"endpoint.key", How::SetAside, "MoveFileEx"},
      {"endpoint.key", How::KeyMoved},                  {"endpoint.crt", How::OthersCert},
      {"endpoint.crt", How::Expired},                   {"endpoint.crt", How::NotYetValid},
  };
  const fs::path key = data() / "endpoint.key", cert = data() / "endpoint.crt";
  auto cutToHalf = [](const fs::path& file) {
    const std::string whole = readFile(file);
    std::string torn = whole.substr(0, whole.size() / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << torn;
    return torn;
  };
  auto crashAt = [&](const std::string& step, const char* file) {
    simOK({"fault", "add", step, "--object", std::string("C:\\ProgramData\\kelvo\\agent\\") + file, "--call", "1",
           "--crash"});
    simOK({"service", "start", "kelvoagent"});
    EXPECT_THAT(serviceEnd(), ::testing::EndsWith("exit 137"));
    simOK({"fault", "clear"});
  };
  std::string firstCert;
  bool first = true;
  const std::string refusedWarning = "\"msg\":\"Cloud refuses the certificate for its dates, enrolling again\"";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + std::to_string(static_cast<int>(row.how)) + " " +
                 (row.step ? row.step : ""));
    if (!first) stopService();
    const fs::path file = data() / row.file;
    std::string torn, refused, keyBefore;
    const std::string logBefore = readFile(data() / "logs" / "agent.log");
    switch (row.how) {
      case How::Write: {
        fs::remove(key);
        fs::remove(cert);
        crashAt(row.step, row.file);
        // Before the rename the name is not taken; a temporary file holds
        // what was written so far.
        const bool renamed = std::string_view(row.step) == "FlushFolder";
        EXPECT_EQ(fs::exists(file), renamed);
        EXPECT_EQ(named(std::string(row.file) + ".tmp-").size(),
                  renamed || std::string_view(row.step) == "CreateFile" ? 0u : 1u);
        break;
      }
      case How::Cut:
        torn = cutToHalf(file);
        break;
      case How::SetAside:
        // The certificate goes first: a crash at its rename leaves both,
        // one at the key's leaves the key alone, never a certificate
        // without its key.
        cutToHalf(key);
        crashAt(row.step, row.file);
        EXPECT_TRUE(fs::exists(key));
        EXPECT_EQ(fs::exists(cert), row.file == std::string_view("endpoint.crt"));
        break;
      case How::KeyMoved:
        fs::rename(key, data() / "endpoint.key.old");
        break;
      case How::OthersCert:
        ASSERT_FALSE(firstCert.empty());
        std::ofstream(cert, std::ios::binary | std::ios::trunc) << firstCert;
        break;
      case How::Expired:
      case How::NotYetValid: {
        const bool expired = row.how == How::Expired;
        auto issued = runBounded(KELVO_CLOUD, {"issue", "--dir", cloudDir_.string(), "--cn", current_, "--out",
                                               "refused", "--key", key.string(), "--valid-from", expired ? "-30" : "2",
                                               "--valid-until", expired ? "-1" : "30"});
        ASSERT_TRUE(issued) << issued.output;
        refused = readFile(cloudDir_ / "refused.crt");
        std::ofstream(cert, std::ios::binary | std::ios::trunc) << refused;
        keyBefore = readFile(key);
        break;
      }
    }
    simOK({"service", "start", "kelvoagent"});
    enrolsAndBacksUp();
    if (HasFatalFailure()) return;
    if (firstCert.empty()) firstCert = readFile(cert);
    EXPECT_TRUE(named("endpoint.key.tmp-").empty());
    EXPECT_TRUE(named("endpoint.crt.tmp-").empty());
    // What this row's starts logged (the whole file once it rotated).
    const std::string logNow = readFile(data() / "logs" / "agent.log");
    const std::string logged = logNow.starts_with(logBefore) ? logNow.substr(logBefore.size()) : logNow;
    if (row.how == How::KeyMoved) {
      EXPECT_THAT(logged, HasSubstr("Certificate file has no key, enrolling again"));
    }
    if (row.how == How::OthersCert) {
      EXPECT_THAT(logged, HasSubstr("Certificate file is not the key's, enrolling again"));
    }
    const bool datesRefused = row.how == How::Expired || row.how == How::NotYetValid;
    if (datesRefused) {
      // One warning that says why; the key stays the agent's.
      size_t warned = 0;
      for (size_t at = 0; (at = logged.find(refusedWarning, at)) != std::string::npos; ++at) ++warned;
      EXPECT_EQ(warned, 1u) << logged;
      EXPECT_EQ(readFile(key), keyBefore);
    }
    if (row.how == How::Cut || row.how == How::KeyMoved || row.how == How::OthersCert || datesRefused) {
      // The file is kept aside for an administrator to look at.
      const std::string aside = row.how == How::KeyMoved ? "endpoint.crt" : row.file;
      std::set<std::string> kept = named(aside + ".untrusted");
      ASSERT_EQ(kept.size(), 1u);
      const std::string keptText = readFile(data() / *kept.begin());
      if (row.how == How::Cut) {
        EXPECT_EQ(keptText, torn);
      }
      if (row.how == How::OthersCert) {
        EXPECT_EQ(keptText, firstCert);
      }
      if (datesRefused) {
        EXPECT_EQ(keptText, refused);
      }
    }
    for (const std::string& left : named("endpoint.")) {
      if (left.find(".untrusted") != std::string::npos || left.ends_with(".old")) fs::remove(data() / left);
    }
    first = false;
  }

  // The machine's clock two years on, the cloud's where it was: the
  // certificate holds for the cloud, and nothing is enrolled again.
  stopService();
  const std::string certBefore = readFile(cert);
  const std::string logBefore = readFile(data() / "logs" / "agent.log");
  simOK({"clock", "advance", "17520h"});
  simOK({"service", "start", "kelvoagent"});
  ASSERT_TRUE(poll([&] { return ctl({"agents"}).find(current_) != std::string::npos; })) << seen();
  const std::string id = order("full", {{"verify", true}});
  ASSERT_THAT(id, StartsWith("b_"));
  EXPECT_THAT(finish(id), StartsWith("ok " + id + " transfer_success=true verdict=true"));
  EXPECT_EQ(readFile(cert), certBefore);
  EXPECT_TRUE(named("endpoint.crt.untrusted").empty());
  const std::string logNow = readFile(data() / "logs" / "agent.log");
  EXPECT_THAT(logNow.starts_with(logBefore) ? logNow.substr(logBefore.size()) : logNow,
              ::testing::Not(HasSubstr("enrolling again")));
}

}  // namespace
}  // namespace kelvo::agent::cmd::crash_e2e
