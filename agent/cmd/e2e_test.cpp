// Whole backups between real processes: the agent runs as the "kelvoagent"
// service under the machine's service control manager, kelvo-cloud pairs it
// by its pairing code with kelvo-box, and kelvo-box orders the backups,
// receives them and checks them against the machine. Every wait that is not
// under test moves the machine's clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/service_machine.h"
#include "agent/cmd/testing.h"

namespace kelvo::agent::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Proc;
using testing::readFile;

constexpr const char* kDevice = "d_e2e000000001";
constexpr uint64_t kCluster = 4096;

class EndToEndTest : public testing::ServiceMachineFixture {
 protected:
  EndToEndTest() : ServiceMachineFixture("e2e", kDevice) {}

  void SetUp() override {
    ServiceMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    // E: of 32 MiB on a GPT disk, under the change-tracking filter and the
    // recording filter that logs every write.
    addVolumeE(diskSize_, volumeSize_, {"KelvoCbt", "kelvorec"});
    putFile("\\Samples\\notes.txt", text(200 << 10));
    putFile("\\Samples\\random.bin", random(2 << 20, 1));
    for (int i = 0; i < 12; ++i) putFile("\\Samples\\small\\f" + std::to_string(i) + ".dat", random(3000 + i * 500, i));
    prepareHost();
    if (HasFatalFailure()) return;

    // The peers, then the service, with the machine's clock standing still.
    simOK({"clock", "manual"});
    startPeers();
    if (HasFatalFailure()) return;
    // As an installer does: the vendor and the data folder made as the
    // service makes them, whatever a user left at their names set aside,
    // before the CA goes in.
    simOK({"install", "data-folder", "C:\\ProgramData\\kelvo\\agent"});
    trustCloud();
    putService();
    simOK({"service", "start", "kelvoagent"});
    pairWithBox();
  }

  // What a kind of host has beyond E:, before the service starts.
  virtual void prepareHost() {}

  common::command::Output run(const std::string& exe, std::vector<std::string> args) {
    return runBounded(exe, std::move(args));
  }

  static std::string text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the sample notes\n";
    return s.substr(0, n);
  }
  static std::string random(size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
  }
  // The clusters a file's data lie in.
  std::set<uint64_t> clustersOf(const std::string& path) {
    std::set<uint64_t> out;
    const json extents = json::parse(simOK({"file", "extents", "E", path}));
    for (const auto& e : extents["extents"]) {
      const int64_t lcn = e["lcn"];
      for (int64_t i = 0; lcn >= 0 && i < e["clusters"].get<int64_t>(); ++i) out.insert(static_cast<uint64_t>(lcn + i));
    }
    return out;
  }

  // The machine's time, to the second.
  std::chrono::seconds machineTime() {
    const std::string now = simOK({"clock", "now"});  // "manual 2026-12-14T09:21:19.5Z"
    std::tm tm{};
    std::istringstream in(now.substr(now.find(' ') + 1));
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    EXPECT_FALSE(in.fail()) << now;
    return std::chrono::seconds(::timegm(&tm));
  }
  // The envelopes of one message type the box received, in order, each
  // with its place in the box's log.
  std::vector<std::pair<size_t, json>> received(const std::string& type) {
    std::vector<std::pair<size_t, json>> out;
    std::ifstream in(boxDir_ / "box.jsonl");
    size_t at = 0;
    for (std::string line; std::getline(in, line); ++at) {
      auto r = json::parse(line, nullptr, false);
      if (!r.is_object() || r.value("event", "") != "envelope" || !r.contains("payload")) continue;
      if (!r["payload"].value("@type", "").ends_with("." + type)) continue;
      json v = r["payload"].value("value", json::object());
      if (r.contains("data")) v["_data"] = r["data"];
      out.emplace_back(at, v);
    }
    return out;
  }
  // The agent's last status report of a backup.
  json lastStatus(const std::string& id) {
    json last;
    for (const auto& [at, v] : received("BackupStatusResponse")) {
      if (v.value("backup_id", "") == id) last = v;
    }
    return last;
  }
  json shadowCopies() { return json::parse(simOK({"vss", "list"})); }
  // Kills the agent's process at once, as a crash would.
  void killAgent() {
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(p.path() / "exe", ec) == fs::path(exe_)) ::kill(std::stoi(p.path().filename()), SIGKILL);
    }
  }
  // Stops kelvo-box and starts it again on the address the agent knows,
  // with the same folder.
  void restartBox() {
    const std::string addr = firstLine(boxDir_ / "box.addr");
    box_->Stop();
    fs::remove(boxDir_ / "box.addr");
    startBox({"--listen", addr});
    ASSERT_EQ(boxAddr_, addr) << box_->Out() << box_->Err();
  }

  // How often the box saw an agent's connection come up so far.
  size_t connected() {
    size_t n = 0;
    std::ifstream in(boxDir_ / "box.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line, nullptr, false);
      n += r.is_object() && r.value("event", "") == "connection" && r.value("state", "") == "connected";
    }
    return n;
  }
  // A power verb of the machine ("reboot", "crash" then "on", ...); once
  // it is back, the service it restarted has dialled the box anew.
  void power(const std::vector<std::string>& verbs) {
    const size_t before = connected();
    for (const auto& v : verbs) simOK({"power", v});
    ASSERT_TRUE(poll([&] {
      advanceClock("1s");
      return connected() > before && ctl({"agents"}).find("\"a_") != std::string::npos;
    })) << readFile(log_);
  }
  // The volume's part of a backup's last status report.
  json volumeStatus(const std::string& id) {
    const json status = lastStatus(id);
    EXPECT_EQ(status["volume"].size(), 1u) << status.dump();
    return status["volume"].empty() ? json::object() : status["volume"][0];
  }

  // A verified full, then what the command line shows of E:'s change
  // tracking (the "CBT State" text), a change, an orderly reboot, more
  // changes, and a verified incremental ordered after it: the volume's part
  // of its last status report.
  json incrementalAcrossAReboot(const std::string& cbtState) {
    const std::string full = order("full", {{"verify", true}});
    EXPECT_THAT(finish(full), StartsWith("ok " + full + " transfer_success=true verdict=true"));
    auto state = run(exe_, {"cbt", "state"});
    EXPECT_THAT(state.output, HasSubstr(cbtState)) << state.output;

    putFile("\\Samples\\new.bin", random(300 << 10, 7));
    power({"reboot"});
    if (HasFatalFailure()) return json::object();
    putFile("\\Samples\\small\\f3.dat", random(9000, 8));
    simOK({"file", "delete", "E", "\\Samples\\small\\f4.dat"});
    const std::string incr = order("incremental", {{"verify", true}});
    EXPECT_THAT(finish(incr), StartsWith("ok " + incr + " transfer_success=true verdict=true"));
    EXPECT_THAT(box_->Out(), HasSubstr("verify " + incr + ": OK volumes=1"));
    return volumeStatus(incr);
  }

  std::string diskSize_ = "48M", volumeSize_ = "32M";
};

// A full backup, then changes, then an incremental: both verify against
// their snapshots, and the incremental sends only clusters written since
// the full began, among them every cluster of the changed files. Then a
// file read from the box's image with ntfscat and pushed back to
// E:\KelvoRestore lands there under its "restored from" name, with the
// same bytes.
TEST_F(EndToEndTest, FullThenIncrementalThenARestorePush) {
  auto writesSoFar = [&] {
    size_t n = 0;
    std::ifstream in(fs::path(machine_) / "disks" / "kelvorec.jsonl");
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const size_t mark = writesSoFar();
  const std::string full = order("full", {{"verify", true}});
  EXPECT_THAT(finish(full), StartsWith("ok " + full + " transfer_success=true verdict=true"));
  EXPECT_THAT(box_->Out(), HasSubstr("verify " + full + ": OK volumes=1 clusters="));
  EXPECT_EQ(lastStatus(full).value("backup_status", ""), "succeeded");

  putFile("\\Samples\\new.bin", random(300 << 10, 7));
  putFile("\\Samples\\small\\f3.dat", random(9000, 8));
  simOK({"file", "delete", "E", "\\Samples\\small\\f4.dat"});
  std::set<uint64_t> changed = clustersOf("\\Samples\\new.bin");
  changed.merge(clustersOf("\\Samples\\small\\f3.dat"));
  const std::string incr = order("incremental", {{"verify", true}});
  EXPECT_THAT(finish(incr), StartsWith("ok " + incr + " transfer_success=true verdict=true"));
  EXPECT_THAT(box_->Out(), HasSubstr("verify " + incr + ": OK volumes=1 clusters="));
  const json status = lastStatus(incr);
  ASSERT_EQ(status["volume"].size(), 1u) << status.dump();
  EXPECT_EQ(status["volume"][0].value("backup_type", ""), "incremental");

  // The clusters the volume's writes touched since the mark.
  std::set<uint64_t> written;
  {
    std::ifstream in(fs::path(machine_) / "disks" / "kelvorec.jsonl");
    size_t at = 0;
    const std::string bare = guid_.substr(1, guid_.size() - 2);
    for (std::string line; std::getline(in, line); ++at) {
      auto r = json::parse(line);
      if (at < mark || r.value("event", "") != "write" || r.value("volume", "").find(bare) == std::string::npos) {
        continue;
      }
      const uint64_t off = r["offset"], len = r["length"];
      for (uint64_t c = off / kCluster; c * kCluster < off + len; ++c) written.insert(c);
    }
  }
  // The incremental's volume data: the data requests after the full's
  // transfer ended.
  const size_t fullEnd = received("BackupTransferCompleteRequest").front().first;
  std::set<uint64_t> sent;
  for (const auto& [at, req] : received("BackupDataRequest")) {
    if (at < fullEnd || req.value("data_type", "") != "volume" || req.value("data_range_type", "") != "data") continue;
    const auto& ranges = req["ranges"];
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t off = ranges[i].value("offset", uint64_t{0});
      const uint64_t len = req.contains("_data") ? req["_data"][i].get<uint64_t>() : 0;
      for (uint64_t c = off / kCluster; c * kCluster < off + len; ++c) sent.insert(c);
    }
  }
  ASSERT_FALSE(sent.empty());
  for (uint64_t c : sent) EXPECT_TRUE(written.contains(c)) << "cluster " << c << " sent but not written";
  for (uint64_t c : changed) EXPECT_TRUE(sent.contains(c)) << "changed cluster " << c << " not sent";
  EXPECT_LT(sent.size() * kCluster, (4u << 20)) << "an incremental of a few changed files";

  const fs::path image = boxDir_ / "images" / "volumes" / (volumeID_ + ".img");
  const fs::path extracted = dir_ / "new.bin";
  auto cat = run("sh", {"-c", "ntfscat '" + image.string() + "' /Samples/new.bin > '" + extracted.string() + "'"});
  ASSERT_TRUE(cat) << cat.output;
  ASSERT_EQ(readFile(extracted), random(300 << 10, 7));
  const std::string pushed = ctl({"push-file", "frp_e2e000000001", extracted.string(), "E:\\KelvoRestore", "65536"});
  ASSERT_THAT(pushed, StartsWith("ok ")) << pushed;
  const std::string restored = pushed.substr(3, pushed.find('\n') - 3);
  EXPECT_THAT(restored, ::testing::MatchesRegex(R"(E:\\KelvoRestore\\new \(restored from .*\)\.bin)")) << restored;
  const fs::path back = dir_ / "back.bin";
  simOK({"file", "get", "E", restored.substr(2), "--to", back.string()});
  EXPECT_EQ(readFile(back), random(300 << 10, 7));
}

// A full, then files deleted and a shadow-copy storage file left with
// bytes in it (as a copy that a crash cut short leaves one), then a
// differential. The agent leaves every storage file out, so the box's copy
// keeps other bytes where that file lies; the box leaves out the same
// files, found on the snapshot, and both backups verify, with the clusters
// it left out shown.
TEST_F(EndToEndTest, ADifferentialBesideAStorageFileVerifies) {
  const std::string full = order("full", {{"verify", true}});
  EXPECT_THAT(finish(full), StartsWith("ok " + full + " transfer_success=true verdict=true"));
  EXPECT_THAT(box_->Out(), HasSubstr("verify " + full + ": OK volumes=1 clusters="));

  simOK({"file", "delete", "E", "\\Samples\\random.bin"});
  for (int i = 0; i < 12; i += 2) simOK({"file", "delete", "E", "\\Samples\\small\\f" + std::to_string(i) + ".dat"});
  const std::string left = "\\System Volume Information\\{00000000-0000-0000-0000-00000000C0DE}"
                           "{3808876b-c176-4e48-b7ae-04046e6cc752}";
  putFile(left, random(300 << 10, 9));
  const size_t leftClusters = clustersOf(left).size();
  const std::string diff = order("differential", {{"verify", true}});
  EXPECT_THAT(finish(diff), StartsWith("ok " + diff + " transfer_success=true verdict=true"));
  const json status = lastStatus(diff);
  ASSERT_EQ(status["volume"].size(), 1u) << status.dump();
  EXPECT_EQ(status["volume"][0].value("backup_type", ""), "differential");
  const std::string out = box_->Out();
  const std::string okLine = "verify " + diff + ": OK volumes=1 clusters=";
  const size_t at = out.find(okLine);
  ASSERT_NE(at, std::string::npos) << out;
  // That file's clusters and those of the snapshot's own storage file.
  const std::string line = out.substr(at, out.find('\n', at) - at);
  const size_t excluded = line.find(" excluded_clusters=");
  ASSERT_NE(excluded, std::string::npos) << line;
  EXPECT_GT(std::stoull(line.substr(excluded + 19)), leftClusters) << line;
}

// A file lengthened without writing (SetEndOfFile) over clusters a deleted
// file left its bytes in, after the full that found them free: no write
// reaches them, so the incremental leaves the box's copy as it was there,
// while the file reads zeros. The box leaves them out, counts them, and
// the incremental verifies.
TEST_F(EndToEndTest, AFileLengthenedWithoutWritingVerifiesAfterAnIncremental) {
  putFile("\\old.bin", random(16 << 20, 11));
  const std::set<uint64_t> old = clustersOf("\\old.bin");
  simOK({"file", "delete", "E", "\\old.bin"});
  putFile("\\grown.bin", random(5000, 12));
  const std::string full = order("full", {{"verify", true}});
  EXPECT_THAT(finish(full), StartsWith("ok " + full + " transfer_success=true verdict=true"));

  simOK({"file", "truncate", "E", "\\grown.bin", std::to_string(4 << 20)});
  // Its clusters from the third on hold no valid byte; some of them hold
  // the deleted file's.
  uint64_t unwritten = 0, stale = 0;
  const json grown = json::parse(simOK({"file", "extents", "E", "\\grown.bin"}));
  for (const auto& e : grown.at("extents")) {
    const int64_t vcn = e["vcn"], lcn = e["lcn"], n = e["clusters"];
    for (int64_t i = std::max<int64_t>(0, 2 - vcn); lcn >= 0 && i < n; ++i) {
      ++unwritten;
      stale += old.contains(static_cast<uint64_t>(lcn + i));
    }
  }
  ASSERT_EQ(unwritten, (4u << 20) / kCluster - 2);
  ASSERT_GT(stale, 0u) << "the lengthened file took none of the deleted file's clusters";

  const std::string incr = order("incremental", {{"verify", true}});
  EXPECT_THAT(finish(incr), StartsWith("ok " + incr + " transfer_success=true verdict=true"));
  EXPECT_EQ(volumeStatus(incr).value("backup_type", ""), "incremental");
  const std::string out = box_->Out();
  const size_t at = out.find("verify " + incr + ": ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_THAT(line, StartsWith("verify " + incr + ": OK volumes=1 clusters="));
  EXPECT_THAT(line, HasSubstr(" past_valid_data_clusters=" + std::to_string(unwritten))) << line;
}

// The box's verification outlasts the agent's wait for the verdict (the
// machine's clock runs on while the box verifies): the agent ends the
// backup failed and deletes its shadow copy, and the box, whose verdict
// comes too late, records that failure, never "ok".
TEST_F(EndToEndTest, AVerificationLongerThanTheAgentsWaitEndsTheBackupFailed) {
  // The verdict held back a little more, so that it never reaches the
  // agent inside its wait however fast the box verifies.
  const std::string id = order("full", {{"verify", true}, {"verdict_delay_ms", 5000}});
  ASSERT_TRUE(poll([&] {
    return box_->Out().find("backup " + id + ": verifying\n") != std::string::npos &&
           readFile(log_).find("Waiting for signal from box that backup is complete") != std::string::npos;
  })) << box_->Out();
  advanceClock("121s");
  EXPECT_THAT(finish(id), StartsWith("failed " + id + " transfer_success=true verdict=true agent_status=failed"));
  EXPECT_EQ(lastStatus(id).value("backup_status", ""), "failed");
  EXPECT_THAT(readFile(log_), HasSubstr("timed out waiting for device to send handleBackupCompleteRequest"));
  EXPECT_EQ(shadowCopies(), json::array());
}

// E: is too small for the shutdown change file, so an orderly reboot ends
// its chain: the incremental asked for after it falls back to a
// differential that says why, and verifies. The command line shows that
// the volume's changes do not survive a reboot.
TEST_F(EndToEndTest, ARebootWithoutShutdownTrackingFallsBackWithItsReason) {
  const json v = incrementalAcrossAReboot("Tracking, shutdown tracking unavailable");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(v.value("backup_type", ""), "differential");
  EXPECT_EQ(v.value("diff_merge_reason", ""), "The system was restarted since the last backup of this volume.");
}

// The machine crashes in the middle of an incremental (its shadow copy
// made and its data sent, the device slow to give its verdict, so that the
// copy is there when the crash comes): the service and the kernel end at
// once, and that backup comes to an end. After power-on the service
// starts by itself, the next backup (an incremental or the fall-back its
// checks choose) verifies, and no shadow copy is left behind.
TEST_F(EndToEndTest, ACrashMidBackupLeavesTheNextOneWhole) {
  const std::string full = order("full", {{"verify", true}});
  EXPECT_THAT(finish(full), StartsWith("ok " + full + " transfer_success=true verdict=true"));
  putFile("\\Samples\\new.bin", random(300 << 10, 7));
  const std::string cut = order("incremental", {{"verdict_delay_ms", 5000}});
  ASSERT_TRUE(poll([&] { return shadowCopies().size() == 1; })) << readFile(log_);
  ASSERT_NO_FATAL_FAILURE(power({"crash", "on"}));
  // However it ends (the agent back in time to finish it, or not), it
  // ends.
  EXPECT_THAT(finish(cut), ::testing::AnyOf(StartsWith("ok " + cut), StartsWith("failed " + cut)));

  putFile("\\Samples\\small\\f3.dat", random(9000, 8));
  const std::string next = order("incremental", {{"verify", true}});
  EXPECT_THAT(finish(next), StartsWith("ok " + next + " transfer_success=true verdict=true"));
  EXPECT_THAT(box_->Out(), HasSubstr("verify " + next + ": OK volumes=1"));
  const json v = volumeStatus(next);
  EXPECT_THAT(v.value("backup_type", ""), ::testing::AnyOf("differential", "incremental")) << v.dump();
  EXPECT_EQ(shadowCopies(), json::array());
}

// E: large enough for the shutdown change file (a sparse image: what is
// never written takes no room), its free space split by earlier writes and
// deletions: shutdown tracking comes on, and the incremental after an
// orderly reboot is an incremental that verifies.
// Before the service first runs, the console user may make the vendor
// folder in ProgramData, as every account may on Windows, and leave in the
// data folder whatever it likes under every name the service and its
// client commands read: its own file, a folder holding one, a named pipe, a
// link to its file elsewhere. Each row gives every name another kind, so
// that over the rows every name meets every kind; a tree too deep to walk
// comes with each. The service still starts, enrols with the cloud and
// backs up; no log line names the user's certificate; an administrator's
// client command neither hangs nor dials the address the user's
// configuration names; and once the service has run, the user can no
// longer swap the data folder for one of its own.
enum class Kind { File, Folder, Pipe, Link };

class PlantedDataFolderEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<int> {
 protected:
  PlantedDataFolderEndToEndTest() { base_ = OpenTestDir(); }

  static constexpr uid_t consoleUser = 65534;
  static constexpr const char* plantedID = "a_b1a27ed00001";

  // A shell script run as the console user; its exit code.
  int asUser(const std::string& script) {
    auto r = asConsoleUser(script);
    userErr_ = r.err;
    return r.code;
  }

  void prepareHost() override {
    // The user's own files, outside the machine: a certificate and key of
    // its making, which also serves as the CA it would have trusted, and a
    // configuration naming a server of its own.
    const fs::path own = dir_ / "user";
    fs::create_directories(own);
    auto made = run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-days", "30", "-subj", std::string("/CN=") + plantedID, "-keyout",
                                (own / "endpoint.key").string(), "-out", (own / "endpoint.crt").string()});
    ASSERT_TRUE(made) << made.output;
    fs::copy_file(own / "endpoint.crt", own / "user.crt");
    userSocket_ = dir_ / "user.sock";
    std::ofstream(own / "agent.yml") << "connect-address: " << userSocket_.string() << "\n"
                                     << "ca-directory: " << own.string() << "\n"
                                     << "cloud-address: 127.0.0.1:9\n";
    std::ofstream(own / "pair_code") << "PLANTED\n";
    std::ofstream(own / "agent.db") << "not a store\n";
    std::ofstream(own / "agent.log") << "not the agent's log\n";
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "user")) {
      ASSERT_EQ(::chown(e.path().c_str(), consoleUser, consoleUser), 0);
    }
    ASSERT_EQ(::chown(own.c_str(), consoleUser, consoleUser), 0);

    // Every name the agent reads or writes, from the data folder (the
    // store's copy mark and the public copies' folder too); each row shifts
    // the kinds by one.
    const std::pair<const char*, const char*> names[] = {
        {"endpoint.crt", "endpoint.crt"}, {"endpoint.key", "endpoint.key"}, {"agent.yml", "agent.yml"},
        {"pair_code", "pair_code"},       {"agent.db", "agent.db"},         {"logs/agent.log", "agent.log"},
        {"trusted.d/user.crt", "user.crt"}, {"agent.db.private-pending", "pair_code"},
        {"public", "user.crt"},
    };
    std::string script = "set -e; cd '" + (fs::path(machine_) / "ProgramData").string() +
                         "'; mkdir -p kelvo/agent/logs kelvo/agent/trusted.d; cd kelvo/agent; "
                         "mkdir -p deep/$(printf 'd/%.0s' $(seq 40)); ";
    for (size_t i = 0; i < std::size(names); ++i) {
      const auto [name, from] = names[i];
      const std::string src = "'" + (own / from).string() + "'";
      switch (static_cast<Kind>((i + static_cast<size_t>(GetParam())) % 4)) {
        case Kind::File: script += "cp " + src + " " + name + "; "; break;
        case Kind::Folder: script += std::string("mkdir ") + name + "; cp " + src + " " + name + "/; "; break;
        case Kind::Pipe: script += std::string("mkfifo ") + name + "; "; break;
        case Kind::Link: script += "ln -s " + src + " " + name + "; "; break;
      }
    }
    ASSERT_EQ(asUser(script), 0) << script << "\n" << userErr_;
  }

  std::string userErr_;
  fs::path userSocket_;
};

TEST_P(PlantedDataFolderEndToEndTest, TheServiceStartsEnrolsAndBacksUpWithNothingOfTheUsers) {
  const std::string full = order("full", {{"verify", true}});
  EXPECT_THAT(finish(full), StartsWith("ok " + full + " transfer_success=true verdict=true"));

  // An administrator's client command: the user's server is never dialled,
  // a pipe in the configuration file's place does not hold it.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", userSocket_.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << userSocket_;
  ASSERT_EQ(::listen(listener, 8), 0);
  Proc info(exe_, {"info", "--json"}, dir_);
  EXPECT_TRUE(poll([&] { return info.Exited(); })) << "info still runs";
  auto answered = info.Wait();
  EXPECT_EQ(answered.code, 0) << answered.err;
  EXPECT_TRUE(json::parse(answered.out, nullptr, false).is_object()) << answered.out;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the client command dialled the user's address";
  ::close(listener);

  // No log line names the user's certificate.
  const std::string log = readFile(log_);
  ASSERT_THAT(log, HasSubstr("Agent service starting"));
  EXPECT_EQ(log.find(plantedID), std::string::npos) << log;
  const std::string identity = readFile(fs::path(machine_) / "ProgramData" / "kelvo" / "agent" / "endpoint.crt");

  // The vendor folder is the service's now: the data folder can be neither
  // renamed away nor replaced, and the folder holding it not moved.
  const std::string vendor = (fs::path(machine_) / "ProgramData" / "kelvo").string();
  EXPECT_NE(asUser("mv '" + vendor + "/agent' '" + vendor + "/moved'"), 0);
  EXPECT_THAT(userErr_, HasSubstr("denied"));
  EXPECT_NE(asUser("mv '" + vendor + "' '" + vendor + "-moved'"), 0);
  EXPECT_NE(asUser("mkdir '" + vendor + "/other'"), 0);

  // The next start keeps the agent's identity (once: it is the same start
  // whatever the row planted).
  if (GetParam() == 0) power({"reboot"});
  EXPECT_EQ(readFile(fs::path(machine_) / "ProgramData" / "kelvo" / "agent" / "endpoint.crt"), identity);
}

INSTANTIATE_TEST_SUITE_P(EveryKindAtEveryName, PlantedDataFolderEndToEndTest, ::testing::Range(0, 4));

class ShutdownTrackingEndToEndTest : public EndToEndTest {
 protected:
  ShutdownTrackingEndToEndTest() {
    diskSize_ = "1560M";
    volumeSize_ = "1536M";
  }
  // The allocator starts each new file about 16 MiB past the last one, so
  // a hundred small files spread over the whole volume leave no free run
  // anywhere near the shutdown file's size, and a quarter of them deleted
  // splits what is free further.
  void prepareHost() override {
    for (int i = 0; i < 128; ++i) putFile("\\Split\\" + std::to_string(i) + ".bin", random(64 << 10, 20 + i));
    for (int i = 0; i < 128; i += 4) simOK({"file", "delete", "E", "\\Split\\" + std::to_string(i) + ".bin"});
  }
};

TEST_F(ShutdownTrackingEndToEndTest, AnOrderlyRebootKeepsTheChain) {
  const json v = incrementalAcrossAReboot("Tracking, shutdown tracking on");
  ASSERT_FALSE(HasFatalFailure());
  // No free run held the shutdown file whole.
  EXPECT_GT(json::parse(simOK({"file", "extents", "E", "\\.KelvoAgent\\shutdown.cbt"}))["extents"].size(), 1u);
  EXPECT_EQ(v.value("backup_type", ""), "incremental") << v.dump();
  EXPECT_EQ(v.value("diff_merge_reason", ""), "");
}

// kelvo-box cancels while the data arrive: the backup ends "canceled", the
// agent still reports its end, no shadow copy is left, and the next backup
// succeeds.
TEST_F(EndToEndTest, CancelledBackupLeavesNothingAndTheNextSucceeds) {
  const std::string id = order("full", {{"cancel_at", "data"}});
  const std::string out = finish(id);
  EXPECT_THAT(out, HasSubstr(id));
  EXPECT_THAT(box_->Out(), HasSubstr("backup " + id + ": cancel at data\n"));
  EXPECT_EQ(lastStatus(id).value("backup_status", ""), "canceled");
  size_t agentComplete = 0;
  for (const auto& [at, v] : received("BackupAgentCompleteRequest")) agentComplete += v.value("backup_id", "") == id;
  EXPECT_EQ(agentComplete, 1u);
  EXPECT_EQ(shadowCopies(), json::array());

  const std::string next = order("full");
  EXPECT_THAT(finish(next), StartsWith("ok " + next + " transfer_success=true verdict=true"));
  EXPECT_EQ(lastStatus(next).value("backup_status", ""), "succeeded");
}

// kelvo-box orders a backup, never tells it to send and soon gives the order
// up. The agent's wait for the signal times out, and it tells the device of
// the failure with a transfer-complete that names no backup; the box, with
// no order then, refuses it, and the agent would retry it for minutes.
// Backups ordered one after another over more machine time than those
// retries take all succeed and verify: nothing of the failed backup is
// taken for one of them.
TEST_F(EndToEndTest, AFailedBackupsTransferCompleteFailsNoLaterBackup) {
  const std::string failed = order("full", {{"withhold_send_data", true}, {"timeout_s", 1}});
  EXPECT_THAT(finish(failed), HasSubstr("timed out waiting for the transfer"));
  ASSERT_TRUE(poll([&] {
    advanceClock("1s");
    return !received("BackupTransferCompleteRequest").empty();
  })) << readFile(log_);
  EXPECT_THAT(readFile(log_), HasSubstr("Timed out waiting for device to send handleBackupStartSendDataRequest"));

  // The retries' waits add up to a little over four minutes. Each order
  // waits a while before its send-data, and the clock moves on by up to a
  // minute meanwhile (the agent waits two for the signal), so that those
  // minutes pass while the box has an order; the verifications stop the
  // clock.
  const auto failedAt = machineTime();
  std::string type = "full";
  for (int n = 0; n < 20 && machineTime() - failedAt < std::chrono::minutes(5); ++n) {
    const std::string id = order(type, {{"verify", true}, {"send_data_delay_ms", 3000}});
    for (int k = 0; k < 12 && box_->Out().find("backup " + id + ": send-data taken") == std::string::npos; ++k) {
      advanceClock("5s");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_THAT(finish(id), StartsWith("ok " + id + " transfer_success=true verdict=true")) << box_->Out();
    EXPECT_THAT(box_->Out(), HasSubstr("verify " + id + ": OK volumes=1"));
    type = "incremental";
  }
  EXPECT_GE(machineTime() - failedAt, std::chrono::minutes(5));
}

// kelvo-box orders a backup and gives it up without a send-data; the
// agent's wait for the signal runs out and it tells the box of the failure
// with a transfer-complete, which the box, with no order then, refuses. The
// service is stopped while the agent waits to try it again: it ends at
// once, exit 0 and with nothing left running, and the box hears no
// transfer-complete after the stop, even when the machine's clock passes
// the next try's time while the service goes down.
TEST_F(EndToEndTest, AStopWhileAFailuresTransferCompleteIsRetriedEndsItAtOnce) {
  const std::string failed = order("full", {{"withhold_send_data", true}, {"timeout_s", 1}});
  EXPECT_THAT(finish(failed), HasSubstr("timed out waiting for the transfer"));
  // The agent's wait for the signal runs out; its first try is refused,
  // and the next comes two seconds later on the machine's clock, which
  // now stands still.
  advanceClock("120s");
  ASSERT_TRUE(poll([&] { return received("BackupTransferCompleteRequest").size() == 1; })) << readFile(log_);
  ASSERT_TRUE(poll([&] {
    return readFile(log_).find("Timed out waiting for device to send handleBackupStartSendDataRequest") !=
           std::string::npos;
  }));

  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "stop"}), "status 3 0");
  // The run has ended; the process waits a moment for the tasks still
  // running. Two seconds is the retry's wait and less than either limit
  // of the stop.
  ASSERT_TRUE(poll([&] { return readFile(log_).find("\"msg\":\"Agent service stopping\"") != std::string::npos; }))
      << readFile(log_);
  advanceClock("2s");
  const std::string reports = serviceEnd();
  EXPECT_THAT(reports, ::testing::EndsWith("exit 0")) << reports;
  const std::string log = readFile(log_);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("forcing exit")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Tasks still running at shutdown")));
  EXPECT_EQ(received("BackupTransferCompleteRequest").size(), 1u);
}

// kelvo-box orders backups one after another and cancels each as soon as
// its start is answered, without ever sending it the send-data. Each ends
// at once, "canceled", while the machine's clock stands still: the agent
// reports its end, says nothing of a failed transfer, and no thread of
// these backups is left in the service's process.
TEST_F(EndToEndTest, BackupsCancelledBeforeTheirSendDataEndAndLeaveNoThread) {
  int pid = 0;
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(p.path() / "exe", ec) == fs::path(exe_)) pid = std::stoi(p.path().filename());
  }
  ASSERT_GT(pid, 0);
  auto threads = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  // The threads of the set-up's requests end a moment after them: the
  // process's own are the fewest seen over two seconds.
  size_t before = threads();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = std::min(before, threads());
  }

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string id = order("full", {{"cancel_at", "start"}, {"withhold_send_data", true}, {"timeout_s", 10}});
    EXPECT_THAT(ctl({"wait", id}), StartsWith("failed " + id + " transfer_success=false")) << box_->Out();
    EXPECT_THAT(box_->Out(), HasSubstr("backup " + id + ": cancel at start\n"));
    ids.push_back(id);
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const json last = lastStatus(id);
    EXPECT_EQ(last.is_object() ? last.value("backup_status", "") : "", "canceled") << last.dump();
    size_t agentComplete = 0;
    for (const auto& [at, v] : received("BackupAgentCompleteRequest")) agentComplete += v.value("backup_id", "") == id;
    EXPECT_EQ(agentComplete, 1u);
  }
  EXPECT_TRUE(received("BackupTransferCompleteRequest").empty());
  size_t now = threads();
  EXPECT_TRUE(poll([&] { return (now = threads()) <= before; })) << now << " threads, " << before << " before";
}

// The box answers the first data request "canceling", as a device whose
// side of the backup is being cancelled does, and never sends a cancel of
// its own: the agent cancels the backup, which ends "canceled" without a
// transfer-complete, reports its end once and leaves no shadow copy.
TEST_F(EndToEndTest, ADataAnswerOfCancelingCancelsTheBackup) {
  const std::string id =
      order("full", {{"answers", json::array({{{"request", "data"}, {"k", 1}, {"status", "canceling"}}})}});
  EXPECT_THAT(finish(id), StartsWith("failed " + id + " transfer_success=false"));
  EXPECT_THAT(box_->Out(), ::testing::Not(HasSubstr("backup " + id + ": cancel at")));
  EXPECT_EQ(lastStatus(id).value("backup_status", ""), "canceled") << lastStatus(id).dump();
  EXPECT_TRUE(received("BackupTransferCompleteRequest").empty());
  size_t agentComplete = 0;
  for (const auto& [at, v] : received("BackupAgentCompleteRequest")) agentComplete += v.value("backup_id", "") == id;
  EXPECT_EQ(agentComplete, 1u);
  EXPECT_EQ(shadowCopies(), json::array());
}

// A read fault on E:'s shadow copy: E: fails with 14010, the backup fails,
// the box hears of one failed transfer, the Application log has the
// failure's event, and no shadow copy is left.
TEST_F(EndToEndTest, AVolumeWhoseShadowCopyGoesAwayFails) {
  // The first shadow copy of this machine is E:'s; its first read is the
  // snapshot stage's own test (a failure there makes a new snapshot set),
  // the next ones the transfer's.
  simOK({"fault", "add", "ReadFile", "--object", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", "--call",
         "2", "--error", "21"});
  const std::string id = order("full");
  EXPECT_THAT(finish(id), StartsWith("failed " + id + " transfer_success=false"));
  const json status = lastStatus(id);
  EXPECT_EQ(status.value("backup_status", ""), "failed") << status.dump();
  ASSERT_EQ(status["volume"].size(), 1u) << status.dump();
  EXPECT_EQ(status["volume"][0].value("volume_state", ""), "failed");
  EXPECT_EQ(status["volume"][0].value("error_code", 0), 14010) << status.dump();
  EXPECT_THAT(status["volume"][0].value("error_message", ""), HasSubstr("file is no longer available"));
  const auto transfers = received("BackupTransferCompleteRequest");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].second.value("success", false));
  const std::string events = simOK({"event", "list", "Application"});
  EXPECT_THAT(events, HasSubstr("\"id\":56281"));
  EXPECT_THAT(events, HasSubstr("Kelvo Agent backup failed with ID: " + id));
  EXPECT_EQ(shadowCopies(), json::array());
}

// The agent dies in the middle of a backup (its reads of the shadow copy
// held) and its service starts again. kelvo-box ends the backup it ordered
// with a clear outcome instead of waiting out its timeout; it is then
// restarted, and its next order waits for the agent to dial the new box,
// goes over that connection and succeeds.
TEST_F(EndToEndTest, AnInterruptedBackupEndsAndTheNextOrderWaitsForTheRedial) {
  simOK({"fault", "add", "ReadFile", "--object", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1",
         "--call", "3", "--delay-seconds", "20"});
  const std::string cut = order("full");
  ASSERT_TRUE(poll([&] { return box_->Out().find("backup " + cut + ": send-data taken") != std::string::npos; }))
      << box_->Out();
  ASSERT_TRUE(poll([&] { return sim({"fault", "list"}).output.find("\"seen\":3") != std::string::npos; }))
      << sim({"fault", "list"}).output;
  killAgent();
  simOK({"fault", "clear"});
  // The service manager sees its program's end in its own time: until then
  // a start is refused as the service still running.
  ASSERT_TRUE(poll([&] { return static_cast<bool>(sim({"service", "start", "kelvoagent"})); }))
      << sim({"service", "start", "kelvoagent"}).output;
  // The machine's clock runs while the agent starts and dials again, for
  // longer than the box waits for the redial.
  EXPECT_THAT(finish(cut), StartsWith("failed " + cut + " the agent's connection closed during the backup"))
      << box_->Out();

  restartBox();
  const std::string next = order("full", {{"verify", true}});
  EXPECT_THAT(finish(next), StartsWith("ok " + next + " transfer_success=true verdict=true")) << box_->Out();
  EXPECT_EQ(lastStatus(next).value("backup_status", ""), "succeeded");
}

// A Hyper-V host as the agent's proxy for agentless backups: a server
// edition with the role and its management service, and a running virtual
// machine of two VHDX disks that qemu-img made.
class AgentlessEndToEndTest : public EndToEndTest {
 protected:
  static constexpr const char* kVM = "5A5A0000-0000-4000-8000-0000000000E2";
  struct Disk {
    const char* id;
    const char* file;
    uint64_t size;
  };
  static constexpr Disk kDisks[] = {{"E2E2E2E2-0000-4000-8000-00000000000A", "a.vhdx", 4 << 20},
                                    {"E2E2E2E2-0000-4000-8000-00000000000B", "b.vhdx", 6 << 20}};

  void prepareHost() override {
    simOK({"hyperv", "init"});
    simOK({"service", "put", "vmms"});
    simOK({"fact", "set", "edition", "server"});
    simOK({"fact", "set", "os_version", "10.0.20348"});
    fs::create_directories(fs::path(machine_) / "drives" / "C" / "VMs");
    std::vector<std::string> vm{"hyperv", "vm", "add", "web", "--id", kVM, "--state", "running"};
    if (!baseDisk().empty()) {
      simOK({"hyperv", "disk", "add", baseDisk(), "--id", "E2E2E2E2-0000-4000-8000-0000000000BA", "--size", "6291456"});
    }
    for (const auto& d : kDisks) {
      auto made = run("qemu-img", {"create", "-q", "-f", "vhdx", "-o", "block_size=1M", hostFile(d), std::to_string(d.size)});
      ASSERT_TRUE(made) << made.output;
      std::vector<std::string> add{"hyperv", "disk", "add", std::string("C:\\VMs\\") + d.file, "--id", d.id, "--size",
                                   std::to_string(d.size)};
      if (!baseDisk().empty()) add.insert(add.end(), {"--parent", baseDisk()});
      simOK(add);
      vm.insert(vm.end(), {"--disk", std::string("C:\\VMs\\") + d.file});
    }
    simOK(vm);
  }
  // The base disk under both disks of the machine, in the machine's disk
  // model; none: each disk is a base disk of its own.
  virtual std::string baseDisk() const { return ""; }

  std::string hostFile(const Disk& d) { return (fs::path(machine_) / "drives" / "C" / "VMs" / d.file).string(); }
  // Bytes written into a disk by the machine, recorded in its change journal.
  void write(const Disk& d, uint64_t offset, const std::string& bytes) {
    const fs::path host = dir_ / "write.tmp";
    std::ofstream(host, std::ios::binary) << bytes;
    simOK({"hyperv", "disk", "write", "web", std::string("C:\\VMs\\") + d.file, std::to_string(offset), "--from",
           host.string()});
  }
  // The JSON object from a place in a text on; an empty one if there is none.
  static json objectAt(const std::string& text, size_t at) {
    json j = at < text.size() ? json::parse(text.substr(at), nullptr, false) : json();
    return j.is_object() ? j : json::object();
  }
  // A device request through the box; the answer's JSON.
  json send(const std::string& type, const json& body) {
    const std::string out = ctlWhileTheClockRuns({"send", "agentpb.device.v1." + type, body.dump()});
    EXPECT_THAT(out, StartsWith("ok {")) << type;
    return objectAt(out, 3);
  }

  // One backup cycle of the device: a snapshot, its disks' raw images as
  // qemu-img converts them right then, a transfer of both disks from the
  // last seal's change-tracking IDs, the seal. The transfer's answer;
  // cbt_ the seal's IDs.
  json cycle() {
    std::string snapshot;
    const json answer = snapshotAndTransfer(snapshot);
    seal(snapshot);
    return answer;
  }
  // The cycle up to the seal; snapshot its snapshot's ID.
  json snapshotAndTransfer(std::string& snapshot) {
    const json created = send("SnapshotCreateRequest", {{"vm_id", kVM}, {"consistency", "crash"}});
    snapshot = created.value("snapshot_id", "");
    EXPECT_FALSE(snapshot.empty()) << created.dump();
    EXPECT_EQ(created.value("disks", json::array()).size(), 2u) << created.dump();
    json order{{"vm_snapshot_id", snapshot}, {"disks", json::object()}};
    for (const auto& d : kDisks) {
      auto raw = run("qemu-img", {"convert", "-U", "-O", "raw", hostFile(d), reference(d).string()});
      EXPECT_TRUE(raw) << raw.output;
      order["disks"][d.id] = {{"size", d.size}, {"base_cbt_id", cbt_.value(d.id, "")}, {"box_has_copy", cbt_.contains(d.id)}};
    }
    const std::string out = ctlWhileTheClockRuns({"agentless", order.dump()});
    EXPECT_THAT(out, StartsWith("ok tr_"));
    return objectAt(out, out.find('{'));
  }
  void seal(const std::string& snapshot) {
    const json sealed = send("SnapshotSealRequest", {{"snapshot_id", snapshot}, {"prev_cbt_ids", cbt_}});
    cbt_ = sealed.value("cbt_ids", json::object());
    EXPECT_EQ(cbt_.size(), 2u) << sealed.dump();
  }
  json hostSnapshots() { return json::parse(simOK({"hyperv", "snapshot", "list"})); }
  fs::path reference(const Disk& d) { return dir_ / (std::string(d.id) + ".raw"); }
  // kelvo-box's comparison of its copy of the disk with the raw image.
  std::string verify(const Disk& d) {
    return run((dir_ / "bin" / "kelvo-box").string(), {"verify", "--dir", boxDir_.string(), "--vm-disk", d.id,
                                                       "--reference", reference(d).string()})
        .output;
  }

  json cbt_ = json::object();
};

// kelvo-box asks the agent for a snapshot of the virtual machine, receives
// both disks in full and seals; after a write to one disk the next cycle is
// incremental and sends only that write's sectors. After each cycle the box
// holds each disk as qemu-img converts its file at the snapshot, and in the
// end the host keeps one reference point and no snapshot.
TEST_F(AgentlessEndToEndTest, FullThenIncrementalOfTheOneChangedDisk) {
  ASSERT_TRUE(poll([&] { return readFile(log_).find("Agentless HyperV proxy enabled") != std::string::npos; }))
      << readFile(log_);
  write(kDisks[0], 100 << 10, random(300 << 10, 11));
  write(kDisks[0], (3 << 20) - 700, random(5000, 12));  // across two blocks
  write(kDisks[1], 0, random(4096, 13));
  write(kDisks[1], 5 << 20, random(1 << 20, 14));

  const json full = cycle();
  for (const auto& d : kDisks) {
    EXPECT_EQ(full.value("backup_types", json::object()).value(d.id, ""), "full") << full.dump();
    EXPECT_THAT(verify(d), StartsWith(std::string("verify ") + d.id + ": OK"));
  }
  // The blocks of the disks' files that hold data: 3 MiB of a, 2 MiB of b.
  EXPECT_EQ(full.value("total_bytes", "0"), std::to_string(5 << 20)) << full.dump();

  // 64 KiB and 10 bytes inside one more sector, on a only.
  write(kDisks[0], (1 << 20) + 512, random(64 << 10, 15));
  write(kDisks[0], (2 << 20) + 20, random(10, 16));
  const json incr = cycle();
  for (const auto& d : kDisks) {
    EXPECT_EQ(incr.value("backup_types", json::object()).value(d.id, ""), "incremental") << incr.dump();
    EXPECT_THAT(verify(d), StartsWith(std::string("verify ") + d.id + ": OK"));
  }
  EXPECT_EQ(incr.value("total_bytes", "0"), std::to_string((64 << 10) + 512)) << incr.dump();

  const json left = hostSnapshots();
  EXPECT_EQ(left["snapshots"].size(), 0u) << left.dump();
  EXPECT_EQ(left["reference_points"].size(), 1u) << left.dump();
}

// The device gives up on a seal while the host converts the snapshot (a job
// of 120 s). The reference point made for nobody goes again, so the
// device's retry finds the snapshot gone; the next backup goes on from the
// earlier baseline, holds both disks as qemu-img converts them, and leaves
// one reference point and no snapshot.
TEST_F(AgentlessEndToEndTest, ASealTheDeviceGaveUpOnLeavesOneReferencePoint) {
  ASSERT_TRUE(poll([&] { return readFile(log_).find("Agentless HyperV proxy enabled") != std::string::npos; }))
      << readFile(log_);
  write(kDisks[0], 100 << 10, random(300 << 10, 21));
  cycle();
  const json baseline = cbt_;

  write(kDisks[0], (1 << 20) + 512, random(64 << 10, 22));
  std::string snapshot;
  snapshotAndTransfer(snapshot);
  simOK({"fault", "add", "ConvertToReferencePoint", "--object", "Msvm_VirtualSystemSnapshotService", "--call", "1",
         "--job-state", "7", "--job-seconds", "120"});
  const json body{{"snapshot_id", snapshot}, {"prev_cbt_ids", baseline}};
  EXPECT_THAT(ctlWhileTheClockRuns({"send-within", "3", "agentpb.device.v1.SnapshotSealRequest", body.dump()}),
              StartsWith("error"));
  // Behind the abandoned conversion on the host's worker.
  EXPECT_THAT(ctlWhileTheClockRuns({"send", "agentpb.device.v1.SnapshotSealRequest", body.dump()}), StartsWith("error"));
  simOK({"fault", "clear"});

  write(kDisks[1], 5 << 20, random(4096, 23));
  const json next = cycle();
  for (const auto& d : kDisks) {
    EXPECT_EQ(next.value("backup_types", json::object()).value(d.id, ""), "incremental") << next.dump();
    EXPECT_THAT(verify(d), StartsWith(std::string("verify ") + d.id + ": OK"));
  }
  const json left = hostSnapshots();
  EXPECT_EQ(left["snapshots"].size(), 0u) << left.dump();
  EXPECT_EQ(left["reference_points"].size(), 1u) << left.dump();
}

// Both disks of the machine are differencing disks over one base disk (so
// declared in the machine's disk model; see docs/decisions.md): each is
// snapshotted, sent and sealed under an ID of its own, and the box holds
// each as qemu-img converts its file at the snapshot, full and then
// incremental.
class AgentlessSharedBaseEndToEndTest : public AgentlessEndToEndTest {
 protected:
  std::string baseDisk() const override { return "C:\\VMs\\base.vhdx"; }
};

TEST_F(AgentlessSharedBaseEndToEndTest, BothDisksOnOneBaseAreSentUnderIDsOfTheirOwn) {
  ASSERT_TRUE(poll([&] { return readFile(log_).find("Agentless HyperV proxy enabled") != std::string::npos; }))
      << readFile(log_);
  write(kDisks[0], 100 << 10, random(300 << 10, 31));
  write(kDisks[1], 5 << 20, random(1 << 20, 32));
  const json full = cycle();
  for (const auto& d : kDisks) {
    EXPECT_EQ(full.value("backup_types", json::object()).value(d.id, ""), "full") << full.dump();
    EXPECT_TRUE(cbt_.contains(d.id)) << cbt_.dump();
    EXPECT_THAT(verify(d), StartsWith(std::string("verify ") + d.id + ": OK"));
  }
  write(kDisks[0], (2 << 20) + 20, random(10, 33));
  write(kDisks[1], 0, random(4096, 34));
  const json incr = cycle();
  for (const auto& d : kDisks) {
    EXPECT_EQ(incr.value("backup_types", json::object()).value(d.id, ""), "incremental") << incr.dump();
    EXPECT_THAT(verify(d), StartsWith(std::string("verify ") + d.id + ": OK"));
  }
  EXPECT_EQ(incr.value("total_bytes", "0"), std::to_string(512 + 4096)) << incr.dump();
  const json left = hostSnapshots();
  EXPECT_EQ(left["snapshots"].size(), 0u) << left.dump();
  EXPECT_EQ(left["reference_points"].size(), 1u) << left.dump();
}

}  // namespace
}  // namespace kelvo::agent::cmd::e2e
