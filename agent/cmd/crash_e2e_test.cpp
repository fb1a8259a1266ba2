// The agent's identity across crashes, between real processes: the agent
// runs as the "kelvoagent" service of a simulated machine, enrols with
// kelvo-cloud, is paired with kelvo-box and backs up E:. The service is
// killed (the machine's fault table ends it with SIGKILL) at each step of
// the writes of its key and its certificate, and its files are cut to half
// while it is stopped, as a crash in the middle of a write in place leaves
// them, and its identity is left unusable in the ways a crash during the
// set-aside of an unusable one or an administrator leaves it: every next
// start enrols again and backs up. The store, readable by other accounts as
// an earlier release left it, is copied to a private file at the start: the
// service is killed at each step of that copy, and the store is left in the
// ways SQLite cannot read it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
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

  // The backup's type for E: in the agent's last status report of it, as
  // the box recorded it.
  std::string backupType(const std::string& id) {
    std::string type;
    std::ifstream in(boxDir_ / "box.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line, nullptr, false);
      if (!r.is_object() || r.value("event", "") != "envelope" || !r.contains("payload")) continue;
      if (!r["payload"].value("@type", "").ends_with(".BackupStatusResponse")) continue;
      const json v = r["payload"].value("value", json::object());
      if (v.value("backup_id", "") != id || !v.contains("volume") || v["volume"].empty()) continue;
      type = v["volume"][0].value("backup_type", "");
    }
    return type;
  }

  // The running service shows agent's ID, its pairing kept: a change to E:
  // goes in a verified incremental.
  void keepsIdentityAndBacksUpIncrementally(const std::string& agent, int change) {
    std::string shown;
    ASSERT_TRUE(poll([&] {
      auto r = Proc(exe_, {"info", "--json"}, dir_).Wait(kClientLimit);
      json info = json::parse(r.out, nullptr, false);
      shown = r.code == 0 && info.is_object() ? info.value("agentId", "") : "";
      return !shown.empty();
    })) << seen();
    EXPECT_EQ(shown, agent);
    ASSERT_TRUE(poll([&] { return ctl({"agents"}).find(agent) != std::string::npos; })) << seen();
    putFile("\\change" + std::to_string(change) + ".txt", std::string(40 << 10, static_cast<char>('a' + change)));
    const std::string id = order("incremental", {{"verify", true}});
    ASSERT_THAT(id, StartsWith("b_"));
    EXPECT_THAT(finish(id), StartsWith("ok " + id + " transfer_success=true verdict=true"));
    EXPECT_EQ(backupType(id), "incremental");
  }

  // What the service logged since the log read before.
  std::string loggedSince(const std::string& before) {
    const std::string now = readFile(data() / "logs" / "agent.log");
    return now.starts_with(before) ? now.substr(before.size()) : now;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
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


ino_t inodeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One machine, enrolled, paired and backed up once, through every row, each
// from the service stopped with its store made readable by every account
// (as an earlier release left it): the start that copies it to a private
// file is killed at a step of the copy (its write, its rename, the folder's
// flush, each old companion's removal), or its rename fails (a store
// another open holds, on a system whose rename cannot replace it). The
// next start keeps the agent's identity and pairing, and the next backup
// is an incremental that verifies. In the rows marked, another connection
// keeps the old store open with its write-ahead log (an earlier release's
// store command), so the copy leaves the old log and its index beside it.
TEST_F(CrashEndToEndTest, ACrashInTheStoresPrivateCopyKeepsIdentityPairingAndTracking) {
  simOK({"service", "start", "kelvoagent"});
  enrolsAndBacksUp();
  if (HasFatalFailure()) return;
  const std::string agent = *agents_.begin();
  const fs::path store = data() / "agent.db";
  struct Row {
    const char* step;
    const char* file = "";     // the companion's suffix the step acts on
    bool logKept = false;      // another connection keeps the old log open
    bool renameFails = false;  // the rename fails instead of a crash
  };
  const Row rows[] = {
      {"WriteFile"},
      {"MoveFileEx"},
      {"FlushFolder", "", true},
      {"DeleteFile", "-wal", true},
      {"DeleteFile", "-shm", true},
      {"DeleteFile", "-journal"},
      {"MoveFileEx", "", true, true},
  };
  int change = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.step) + " " + row.file + (row.renameFails ? " fails" : ""));
    stopService();
    std::unique_ptr<Proc> holder;
    if (row.logKept) {
      holder = std::make_unique<Proc>("/usr/bin/python3",
                                      std::vector<std::string>{"-c", "import sqlite3, time\n"
                                                                     "c = sqlite3.connect('" + store.string() + "')\n"
                                                                     "c.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
                                                                     "print('held', flush=True)\n"
                                                                     "time.sleep(600)\n"},
                                      dir_);
      ASSERT_TRUE(poll([&] { return holder->Out().find("held") != std::string::npos || holder->Exited(); }));
      ASSERT_THAT(holder->Out(), HasSubstr("held")) << holder->Err();
      ASSERT_TRUE(fs::exists(store.string() + "-wal"));
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (fs::exists(store.string() + suffix)) ::chmod((store.string() + suffix).c_str(), 0644);
    }
    // The companion the crash comes before the removal of (the log at the
    // folder's flush).
    const std::string kept = store.string() + (std::string_view(row.file).empty() ? "-wal" : row.file);
    const ino_t before = inodeOf(store), logBefore = inodeOf(store.string() + "-wal"), keptBefore = inodeOf(kept);
    const std::string object = std::string("C:\\ProgramData\\kelvo\\agent\\agent.db") + row.file;
    std::string logged = readFile(data() / "logs" / "agent.log");
    if (row.renameFails) {
      // ERROR_ACCESS_DENIED: what the rename meets where another open
      // holds the store. The start goes on with the store narrowed, says
      // so once, and marks it for the next start.
      simOK({"fault", "add", row.step, "--object", object, "--call", "1", "--error", "5"});
      simOK({"service", "start", "kelvoagent"});
      keepsIdentityAndBacksUpIncrementally(agent, ++change);
      if (HasFatalFailure()) return;
      simOK({"fault", "clear"});
      const std::string said = loggedSince(logged);
      EXPECT_EQ(count(said, "Failed to replace readable database with a private copy, narrowing it in place"), 1u)
          << said;
      EXPECT_EQ(inodeOf(store), before);
      EXPECT_EQ(modeOf(store), 0600u) << std::oct << modeOf(store);
      EXPECT_FALSE(named("agent.db.private-pending").empty());
      stopService();
      holder.reset();
    } else {
      simOK({"fault", "add", row.step, "--object", object, "--call", "1", "--crash"});
      simOK({"service", "start", "kelvoagent"});
      EXPECT_THAT(serviceEnd(), ::testing::EndsWith("exit 137"));
      simOK({"fault", "clear"});
      // Before the rename the old store stays, with the copy cut short
      // beside it; after it the copy has the store's name.
      const bool renamed = std::string_view(row.step) == "FlushFolder" || std::string_view(row.step) == "DeleteFile";
      EXPECT_EQ(inodeOf(store) != before, renamed);
      EXPECT_EQ(named("agent.db.tmp-").size(), renamed ? 0u : 1u);
      if (row.logKept) {
        // The old companion is left beside the copy.
        EXPECT_EQ(inodeOf(kept), keptBefore) << kept;
        EXPECT_EQ(modeOf(kept), 0644u) << kept;
      }
    }
    logged = readFile(data() / "logs" / "agent.log");
    simOK({"service", "start", "kelvoagent"});
    keepsIdentityAndBacksUpIncrementally(agent, ++change);
    if (HasFatalFailure()) return;
    const std::string said = loggedSince(logged);
    // Copied again unless the crash left nothing another account can open
    // (at the last companion's removal, no old log left).
    const bool clean = std::string_view(row.file) == "-journal";
    EXPECT_EQ(count(said, "Database file may be read by another account, replaced it with a private copy"),
              clean ? 0u : 1u)
        << said;
    // Nothing of the copy is left over, the store and whatever SQLite now
    // keeps beside it are the service's alone, and no old companion is
    // among them.
    EXPECT_TRUE(named("agent.db.tmp-").empty());
    EXPECT_TRUE(named("agent.db.private-pending").empty());
    EXPECT_NE(inodeOf(store), before);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path f = store.string() + suffix;
      if (!fs::exists(f)) continue;
      EXPECT_EQ(modeOf(f), 0600u) << f << " " << std::oct << modeOf(f);
    }
    // While the old log is held open its inode cannot be reused: a log
    // with that inode is still the old one.
    if (row.logKept && holder) {
      EXPECT_NE(inodeOf(store.string() + "-wal"), logBefore);
      EXPECT_NE(inodeOf(kept), keptBefore) << kept;
    }
    holder.reset();
  }
}

// A store SQLite cannot read (cut in half by a crash of a write in place,
// bytes that are no database at all, private or readable by every account
// as an earlier release left it, or a whole header before a damaged page of
// the configuration) is set aside whole under a fresh name, with one error
// line that names it, and the service starts with a new store: its identity
// kept, it is paired again and a full backup verifies. The file set aside
// is kept as it was.
TEST_F(CrashEndToEndTest, AStoreSQLiteCannotReadIsSetAsideAndTheAgentStartsAnew) {
  simOK({"service", "start", "kelvoagent"});
  enrolsAndBacksUp();
  if (HasFatalFailure()) return;
  const std::string agent = *agents_.begin();
  const fs::path store = data() / "agent.db";
  enum Damage { cut, random, configPage };
  struct Row {
    const char* name;
    Damage damage;
    mode_t mode;
  };
  const Row rows[] = {{"cut in half", cut, 0600},
                      {"random bytes", random, 0600},
                      {"random bytes readable", random, 0644},
                      {"the configuration's page damaged", configPage, 0600}};
  std::mt19937_64 gen(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stopService();
    std::string bytes = readFile(store);
    ASSERT_GT(bytes.size(), 8192u);
    if (row.damage == cut) {
      bytes.resize(bytes.size() / 2);
    } else if (row.damage == random) {
      for (char& c : bytes) c = static_cast<char>(gen());
    } else {
      Proc page("/usr/bin/python3",
                {"-c", "import sqlite3, sys\n"
                       "c = sqlite3.connect(sys.argv[1])\n"
                       "print(c.execute(\"SELECT rootpage FROM sqlite_master WHERE name = 'config'\").fetchone()[0])\n",
                 store.string()},
                dir_);
      const auto found = page.Wait();
      ASSERT_EQ(found.code, 0) << found.err;
      const size_t at = (std::stoul(found.out) - 1) * 4096;
      ASSERT_LT(at + 4096, bytes.size() + 1);
      for (size_t i = 0; i < 4096; ++i) bytes[at + i] = static_cast<char>(gen());
    }
    std::ofstream(store, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(store.c_str(), row.mode);
    const std::string logged = readFile(data() / "logs" / "agent.log");
    const std::set<std::string> asideBefore = named("agent.db.untrusted-");

    simOK({"service", "start", "kelvoagent"});
    std::string code;
    testing::Result info;
    ASSERT_TRUE(poll([&] {
      info = Proc(exe_, {"info", "--json"}, dir_).Wait(kClientLimit);
      const json answer = json::parse(info.out, nullptr, false);
      if (info.code == 0 && answer.is_object() && answer.value("agentId", "") == agent) {
        code = answer.value("pairingCode", "");
      }
      return !code.empty();
    })) << info.out << info.err << seen();
    EXPECT_THAT(cloudCtl({"pair", code, kDevice, boxAddr_}), StartsWith("ok " + agent));
    ASSERT_TRUE(poll([&] { return ctl({"agents"}).find(agent) != std::string::npos; })) << seen();
    // The volume's ID is the new store's.
    volumeID_.clear();
    findVolumeE();
    if (HasFatalFailure()) return;
    const std::string id = order("full", {{"verify", true}});
    ASSERT_THAT(id, StartsWith("b_"));
    EXPECT_THAT(finish(id), StartsWith("ok " + id + " transfer_success=true verdict=true"));
    EXPECT_EQ(backupType(id), "full");

    // One error line names the file set aside, which holds the bytes.
    std::set<std::string> aside = named("agent.db.untrusted-");
    for (const auto& f : asideBefore) aside.erase(f);
    ASSERT_EQ(aside.size(), 1u);
    const std::string as = *aside.begin();
    EXPECT_EQ(readFile(data() / as), bytes);
    std::vector<json> errors;
    std::istringstream said(loggedSince(logged));
    for (std::string line; std::getline(said, line);) {
      json r = json::parse(line, nullptr, false);
      if (r.is_object() && r.value("level", "") == "ERROR" &&
          (r.contains("set_aside_as") || r.value("msg", "").starts_with("Database"))) {
        errors.push_back(r);
      }
    }
    ASSERT_EQ(errors.size(), 1u) << loggedSince(logged);
    EXPECT_EQ(errors[0].value("msg", ""), "Database file is not a database that can be read, setting the database aside");
    EXPECT_EQ(errors[0].value("set_aside_as", ""), "C:\\ProgramData\\kelvo\\agent\\" + as) << errors[0].dump();
    EXPECT_TRUE(named("agent.db.private-pending").empty());
  }
}

}  // namespace
}  // namespace kelvo::agent::cmd::crash_e2e
