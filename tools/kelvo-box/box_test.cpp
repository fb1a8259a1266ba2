// kelvo-box as a process against a scripted agent on the transport: the
// agent dials it as the real one does (default and "backup_data" streams,
// "generation_id" metadata), the box orders backups through its control
// socket or a scenario file, and the agent answers and sends data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agentpb/device/v1/agent_device.pb.h"
#include "apipb/v1/api.pb.h"
#include "commonpb/v1/common.pb.h"
#include "common/api/client.h"
#include "common/capability/capability.h"
#include "common/transfer/testing/clients.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "tools/peerkit/peerkit.h"
#include "tools/peerkit/testing.h"

namespace kelvo::tools::box {
namespace {

namespace api = common::api;
namespace errs = common::errs;
namespace apb = agentpb::device::v1;
namespace dpb = devicepb::agent::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using peerkit::testing::Eventually;
using peerkit::testing::ReadAll;

constexpr char kDevice[] = "d_box000000001";
constexpr char kAgent[] = "a_agent0000001";
constexpr char kVolume[] = "v_vol000000001";
constexpr char kDisk[] = "disk_disk00000001";
constexpr uint64_t kVolumeSize = 4 << 20;
constexpr int64_t kDiskSize = 2 << 20;

// The agent's side, scripted: answers the box's requests and records them.
class ScriptedAgent {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<apb::BackupStartRequest> starts;
  int sendData = 0;
  std::vector<bool> nonBlocking;  // of each send-data request
  std::vector<apb::BackupCompleteRequest> verdicts;
  std::vector<std::string> cancels;
  // The inventory's volume.
  uint64_t volumeSize = kVolumeSize;
  std::string volumeGUID;
  // Further volumes of the inventory, (volume ID, GUID), of volumeSize.
  std::vector<std::pair<std::string, std::string>> moreVolumes;
  // What the agent answers a status request of any backup; empty: that
  // it does not know it.
  std::string backupStatus = "succeeded";

  void Routes(api::Client& c) {
    c.HandleCtx(apb::BackupStartRequest{}, [this](const common::sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& m) {
      apb::BackupStartRequest r;
      m.payload().UnpackTo(&r);
      apb::BackupStartResponse resp;
      resp.set_backup_id(r.backup_id());
      auto* v = resp.mutable_volumes_and_disks()->add_volumes();
      v->set_volume_id(kVolume);
      v->set_size(volumeSize);
      v->set_guid(volumeGUID);
      for (const auto& [id, guid] : moreVolumes) {
        auto* more = resp.mutable_volumes_and_disks()->add_volumes();
        more->set_volume_id(id);
        more->set_size(volumeSize);
        more->set_guid(guid);
      }
      auto* d = resp.mutable_volumes_and_disks()->add_disks();
      d->set_disk_id(kDisk);
      d->set_size(kDiskSize);
      record([&] { starts.push_back(r); });
      return conn.Respond(m, resp);
    });
    c.HandleCtx(apb::BackupStartSendDataRequest{}, [this](const common::sync::Context&, api::Conn& conn,
                                                          const apipb::v1::Message& m) {
      apb::BackupStartSendDataRequest r;
      m.payload().UnpackTo(&r);
      apb::BackupStartSendDataResponse resp;
      resp.set_backup_id(r.backup_id());
      record([&] {
        ++sendData;
        nonBlocking.push_back(r.non_blocking());
      });
      return conn.Respond(m, resp);
    });
    c.HandleCtx(apb::BackupCompleteRequest{}, [this](const common::sync::Context&, api::Conn& conn,
                                                     const apipb::v1::Message& m) {
      apb::BackupCompleteRequest r;
      m.payload().UnpackTo(&r);
      record([&] { verdicts.push_back(r); });
      return conn.Respond(m, apb::BackupCompleteResponse{});
    });
    c.HandleCtx(apb::BackupStatusRequest{}, [this](const common::sync::Context&, api::Conn& conn,
                                                   const apipb::v1::Message& m) -> errs::Status {
      apb::BackupStatusRequest r;
      m.payload().UnpackTo(&r);
      commonpb::v1::BackupStatusResponse resp;
      resp.set_backup_id(r.backup_id());
      {
        std::lock_guard lock(mu);
        if (backupStatus.empty()) return std::unexpected(errs::New("backup not found"));
        resp.set_backup_status(backupStatus);
      }
      return conn.Respond(m, resp);
    });
    c.HandleCtx(apb::BackupCancelRequest{}, [this](const common::sync::Context&, api::Conn& conn,
                                                   const apipb::v1::Message& m) {
      apb::BackupCancelRequest r;
      m.payload().UnpackTo(&r);
      record([&] { cancels.push_back(r.backup_id()); });
      apb::BackupCancelResponse resp;
      resp.set_backup_id(r.backup_id());
      return conn.Respond(m, resp);
    });
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, pred);
  }

 private:
  void record(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
};

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int seq = 0;
    dir_ = fs::path(KELVO_TEST_DIR) / ("b" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "auth");
    auto ca = peerkit::Authority::Open(d("auth"));
    ASSERT_TRUE(ca);
    ASSERT_TRUE((*ca)->Issue(kAgent, "agent"));
  }
  void TearDown() override {
    client_.reset();
    if (box_.Running()) {
      EXPECT_EQ(box_.Stop(), 0) << ReadAll(d("out.txt"));
    }
    // A machine a failed test left on.
    if (fs::exists(dir_ / "m")) peerkit::testing::Run(d("bin/kelvo-sim"), {"power", "crash"}, d("sim.txt"));
    fs::remove_all(dir_);
  }
  std::string d(const std::string& name) const { return (dir_ / name).string(); }

  // path, when given, comes first on the box's PATH.
  void start(std::vector<std::string> extra = {}, const std::string& exe = KELVO_BOX, const std::string& path = "") {
    std::vector<std::string> args{"serve", "--dir", d("box"), "--authority", d("auth"), "--device-id", kDevice};
    args.insert(args.end(), extra.begin(), extra.end());
    if (path.empty()) {
      ASSERT_TRUE(box_.Start(exe, args, d("out.txt")));
    } else {
      args.insert(args.begin(), {"PATH=" + path + ":" + std::getenv("PATH"), exe});
      ASSERT_TRUE(box_.Start("/usr/bin/env", args, d("out.txt")));
    }
    addr_ = peerkit::testing::WaitLine(d("box/box.addr"));
    ASSERT_FALSE(addr_.empty()) << ReadAll(d("out.txt"));
  }
  // Dials the box as the agent does.
  void dial(const std::function<void(api::Client&)>& routes = {}) {
    api::Config c;
    c.CADirectory = d("auth/ca");
    c.CertFile = d("auth/agent.crt");
    c.KeyFile = d("auth/agent.key");
    auto cl = api::NewClient(c);
    ASSERT_TRUE(cl);
    agent_.Routes(**cl);
    if (routes) routes(**cl);
    auto st = (*cl)->DialWithOptions(kDevice, {api::WithAddresses({addr_}),
                                               api::WithStreams({api::NewDialOptionStream("backup_data", 1)}),
                                               api::WithConnMetadata(api::MetadataMap{{"generation_id", "gen_1"}})});
    ASSERT_TRUE(st) << st.error()->Text();
    client_ = std::move(*cl);
  }
  std::string ctl(const std::vector<std::string>& words, int* rc = nullptr) {
    std::vector<std::string> args{"ctl", "--dir", d("box")};
    args.insert(args.end(), words.begin(), words.end());
    std::string out;
    int code = peerkit::testing::Run(KELVO_BOX, args, d("ctl.txt"), &out);
    if (rc) *rc = code;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Orders a backup of the volume (unless the scenario names its volumes);
  // its ID once send-data was taken.
  std::string order(json scenario = json::object()) {
    if (!scenario.contains("volumes")) {
      scenario["volumes"] = json::array({{{"volume_id", kVolume}, {"backup_type", "full"}}});
    }
    const int before = [&] {
      std::lock_guard lock(agent_.mu);
      return agent_.sendData;
    }();
    std::string out = ctl({"backup", scenario.dump()});
    EXPECT_TRUE(out.starts_with("started b_")) << out;
    EXPECT_TRUE(agent_.WaitFor([&] { return agent_.sendData > before; }));
    return out.substr(8);
  }

  errs::Status data(dpb::BackupDataRequest r, std::vector<std::string> envelope = {},
                    dpb::BackupDataResponse* out = nullptr) {
    dpb::BackupDataResponse resp;
    std::vector<api::RequestOption> opts{api::WithTimeout(30s), api::WithPurpose("backup_data")};
    if (!envelope.empty()) opts.push_back(api::WithData(std::move(envelope)));
    auto st = client_->Request(r, resp, opts);
    if (out) *out = resp;
    return st;
  }
  static dpb::BackupDataRequest volumeData(std::vector<std::pair<int64_t, std::string>> ranges,
                                           const std::string& type = "data", const std::string& volume = kVolume) {
    dpb::BackupDataRequest r;
    r.set_data_type("volume");
    r.set_volume_id(volume);
    r.set_data_range_type(type);
    for (auto& [off, bytes] : ranges) {
      auto* x = r.add_ranges();
      x->set_offset(off);
      x->set_data(bytes);
    }
    return r;
  }
  errs::Status transferComplete(bool success) {
    dpb::BackupTransferCompleteRequest r;
    r.set_success(success);
    dpb::BackupTransferCompleteResponse resp;
    return client_->Request(r, resp, {api::WithTimeout(30s)});
  }
  errs::Status agentComplete(const std::string& id) {
    dpb::BackupAgentCompleteRequest r;
    r.set_backup_id(id);
    dpb::BackupAgentCompleteResponse resp;
    return client_->Request(r, resp, {api::WithTimeout(30s)});
  }
  std::string image(const std::string& rel) { return ReadAll(d("box/images/" + rel)); }

  // A simulated machine in m/ whose programs (kelvo-box among them) run
  // from bin/.
  void makeMachine() {
    fs::create_directories(dir_ / "bin");
    for (auto [from, to] : {std::pair{KELVO_SIM, "kelvo-sim"}, {KELVO_SIMD, "kelvo-simd"}, {KELVO_BOX, "kelvo-box"}}) {
      fs::create_hard_link(from, dir_ / "bin" / to);
    }
    std::ofstream(dir_ / "bin" / "kelvo-machine.conf") << d("m") << "\n";
    sim({"init", d("m")});
  }
  // Such a machine, on, with D: of 16 MiB on a disk of 64 MiB: the volume
  // of the scripted agent's inventory, in clusters of cluster_size bytes
  // (the formatter's choice when 0).
  void machineWithD(uint64_t cluster_size = 0) {
    makeMachine();
    sim({"disk", "add", "--size", "64M"});
    agent_.volumeSize = 16 << 20;
    std::vector<std::string> add{"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"};
    if (cluster_size != 0) add.insert(add.end(), {"--cluster-size", std::to_string(cluster_size)});
    agent_.volumeGUID = sim(add);
    sim({"power", "on"});
  }
  std::string sim(const std::vector<std::string>& args) {
    std::string out;
    int rc = peerkit::testing::Run(d("bin/kelvo-sim"), args, d("sim.txt"), &out);
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A full backup of D: with verification, as the agent makes it: a copy
  // made once it is ordered, the volume's bytes as edit leaves them sent,
  // the copy deleted at the end. The backup's ID, the box's answer to
  // waiting for it, and that answer's exit code.
  std::tuple<std::string, std::string, int> verifiedFullOfD(const std::function<void(std::string&)>& edit) {
    const std::string id = order({{"verify", true}});
    const std::string copy = json::parse(sim({"vss", "create", "D"}))["set"];
    sim({"volume", "read", "D", "0", std::to_string(16 << 20), "--to", d("volume.raw")});
    std::string sent = ReadAll(d("volume.raw"));
    EXPECT_EQ(sent.size(), 16u << 20);
    edit(sent);
    for (size_t off = 0; off < sent.size(); off += 1 << 20) {
      EXPECT_TRUE(data(volumeData({{static_cast<int64_t>(off), sent.substr(off, 1 << 20)}})));
    }
    EXPECT_TRUE(transferComplete(true));
    EXPECT_TRUE(agentComplete(id));
    int rc = 0;
    std::string out = ctl({"wait", id}, &rc);
    sim({"vss", "delete", "--set", copy});
    return {id, out, rc};
  }
  // The clusters of a file of D: by their place in it (holes left out).
  std::map<int64_t, int64_t> clustersOf(const std::string& path) {
    std::map<int64_t, int64_t> lcnOf;
    const json extents = json::parse(sim({"file", "extents", "D", path}));
    for (const auto& e : extents.at("extents")) {
      for (int64_t i = 0; e.value("lcn", int64_t{-1}) >= 0 && i < e.value("clusters", int64_t{0}); ++i) {
        lcnOf[e.value("vcn", int64_t{0}) + i] = e.value("lcn", int64_t{0}) + i;
      }
    }
    return lcnOf;
  }
  // A checker of The Sleuth Kit in tsk/, for the box's PATH: the real one,
  // its answer passed through the sed script in tsk/<tool>.sed while that
  // file exists; when tsk/<tool>.name exists too, only the answers on the
  // file of that name (istat's "Name: " line).
  void fakeChecker(const std::string& tool) {
    fs::create_directories(dir_ / "tsk");
    const std::string sed = d("tsk/" + tool + ".sed"), only = d("tsk/" + tool + ".name");
    {
      std::ofstream script(dir_ / "tsk" / tool);
      script << "#!/bin/bash\nexport PATH='" << std::getenv("PATH") << "'\n"
             << "out=$(" << tool << " \"$@\") || exit\n"
             << "if [ -e '" << sed << "' ] && { [ ! -e '" << only << "' ] ||\n"
             << "     grep -qxF \"Name: $(cat '" << only << "')\" <<<\"$out\"; }; then\n"
             << "  sed -e \"$(cat '" << sed << "')\" <<<\"$out\"\n"
             << "else\n  printf '%s\\n' \"$out\"\nfi\n";
    }
    fs::permissions(dir_ / "tsk" / tool, fs::perms::owner_all);
  }

  fs::path dir_;
  peerkit::testing::Process box_;
  std::string addr_;
  ScriptedAgent agent_;
  std::unique_ptr<api::Client> client_;
};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

TEST_F(BoxTest, StoresABackupAtItsOffsetsAndTheNextOrderLandsOnIt) {
  start({"--verify-keep-probing", "1", "--verify-reason", "booting"});
  dial();
  const std::string id = order();
  {
    std::lock_guard lock(agent_.mu);
    ASSERT_EQ(agent_.starts.size(), 1u);
    EXPECT_EQ(agent_.starts[0].backup_id(), id);
    EXPECT_EQ(agent_.starts[0].volumes(0).prefix_hash(), 0u) << "nothing kept yet";
  }

  // The source the agent backs up: the box's copy must equal it.
  std::string source(kVolumeSize, '\0');
  auto put = [&](int64_t off, const std::string& b) { source.replace(static_cast<size_t>(off), b.size(), b); };
  const std::string a = pattern(1 << 20, 'a'), b = pattern(64 << 10, 'b'), c = pattern(4096, 'c');
  ASSERT_TRUE(data(volumeData({{0, a}})));
  put(0, a);
  // Bytes in the envelope's data list, one entry per range.
  ASSERT_TRUE(data(volumeData({{2 << 20, ""}, {kVolumeSize - 4096, ""}}), {b, c}));
  put(2 << 20, b);
  put(kVolumeSize - 4096, c);
  // A hole over part of what was written.
  dpb::BackupDataRequest hole = volumeData({}, "hole");
  auto* h = hole.add_ranges();
  h->set_offset(512 << 10);
  h->set_length(256 << 10);
  dpb::BackupDataResponse resp;
  ASSERT_TRUE(data(hole, {}, &resp));
  EXPECT_EQ(resp.backup_status(), "running");
  put(512 << 10, std::string(256 << 10, '\0'));
  // Raw disk bytes go to the disk's image, disk-relative.
  dpb::BackupDataRequest raw;
  raw.set_data_type("raw");
  raw.set_disk_id(kDisk);
  raw.set_data_range_type("data");
  auto* rr = raw.add_ranges();
  rr->set_offset(kDiskSize - 8192);
  rr->set_data(c);
  ASSERT_TRUE(data(raw));

  const std::string stored = image(std::string("volumes/") + kVolume + ".img");
  ASSERT_EQ(stored.size(), kVolumeSize);
  EXPECT_TRUE(stored == source) << "the image differs from the source";
  const std::string disk = image(std::string("disks/") + kDisk + ".img");
  ASSERT_EQ(disk.size(), static_cast<size_t>(kDiskSize));
  EXPECT_EQ(disk.substr(kDiskSize - 8192, 4096), c);
  int fd = ::open(d(std::string("box/images/volumes/") + kVolume + ".img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_GE(::lseek(fd, 512 << 10, SEEK_DATA), 768 << 10) << "the hole is punched, not written";
  ::close(fd);

  // Diff-merge answers compare with XXH64 of the stored bytes.
  dpb::BackupDiffMergeDataRequest dm;
  dm.set_data_type("volume");
  dm.set_volume_id(kVolume);
  auto* same = dm.add_ranges();
  same->set_offset(0);
  same->set_length(1 << 20);
  same->set_hash(XXH64(source.data(), 1 << 20, 0));
  auto* other = dm.add_ranges();
  other->set_offset(2 << 20);
  other->set_length(64 << 10);
  other->set_hash(XXH64(a.data(), 64 << 10, 0));
  dpb::BackupDiffMergeDataResponse dmr;
  ASSERT_TRUE(client_->Request(dm, dmr, {api::WithTimeout(30s), api::WithPurpose("backup_data")}));
  ASSERT_EQ(dmr.ranges_size(), 2);
  EXPECT_FALSE(dmr.ranges(0).changed());
  EXPECT_TRUE(dmr.ranges(1).changed());
  EXPECT_EQ(dmr.ranges(1).offset(), 2 << 20);

  // Hello and the scripted verification answers.
  dpb::HelloResponse hello;
  ASSERT_TRUE(client_->Request(dpb::HelloRequest{}, hello, {api::WithTimeout(30s)}));
  EXPECT_EQ(hello.device_id(), kDevice);
  dpb::VerifyStatusResponse v1, v2;
  ASSERT_TRUE(client_->Request(dpb::VerifyStatusRequest{}, v1, {api::WithTimeout(30s)}));
  ASSERT_TRUE(client_->Request(dpb::VerifyStatusRequest{}, v2, {api::WithTimeout(30s)}));
  EXPECT_TRUE(v1.keep_probing());
  EXPECT_FALSE(v2.keep_probing());
  EXPECT_EQ(v2.reason(), "booting");
  // A one-way status report is logged, not answered.
  commonpb::v1::BackupStatusResponse report;
  report.set_backup_id(id);
  report.set_backup_status("running");
  ASSERT_TRUE(client_->Send(report));

  ASSERT_TRUE(transferComplete(true));
  ASSERT_TRUE(agent_.WaitFor([&] { return !agent_.verdicts.empty(); }));
  uint64_t kept = 0;
  {
    std::lock_guard lock(agent_.mu);
    EXPECT_TRUE(agent_.verdicts[0].success());
    ASSERT_EQ(agent_.verdicts[0].volume_hashes_size(), 1);
    EXPECT_EQ(agent_.verdicts[0].volume_hashes(0).volume_id(), kVolume);
    kept = agent_.verdicts[0].volume_hashes(0).prefix_hash();
  }
  ASSERT_TRUE(agentComplete(id));
  int rc = 0;
  EXPECT_EQ(ctl({"wait", id}, &rc), "ok " + id + " transfer_success=true verdict=true");
  EXPECT_EQ(rc, 0);

  // The next order names the kept prefix hash, and its data lands on the
  // previous copy.
  const std::string next = order();
  {
    std::lock_guard lock(agent_.mu);
    ASSERT_EQ(agent_.starts.size(), 2u);
    EXPECT_EQ(agent_.starts[1].volumes(0).prefix_hash(), kept);
  }
  dmr.Clear();
  ASSERT_TRUE(client_->Request(dm, dmr, {api::WithTimeout(30s), api::WithPurpose("backup_data")}));
  EXPECT_FALSE(dmr.ranges(0).changed());

  // The conversation log: the agent's connection with its metadata, and
  // the envelopes with lengths in place of bytes.
  std::string log = ReadAll(d("box/box.jsonl"));
  EXPECT_NE(log.find("\"generation_id\":\"gen_1\""), std::string::npos);
  const size_t streams = log.find("\"event\":\"connection_streams\"");
  ASSERT_NE(streams, std::string::npos);
  EXPECT_NE(log.substr(streams, log.find('\n', streams) - streams).find("\"purpose\":\"backup_data\""),
            std::string::npos) << "the agent's streams";
  EXPECT_NE(log.find("\"data\":[65536,4096]"), std::string::npos) << "the data list's lengths";
  EXPECT_NE(log.find("commonpb.v1.BackupStatusResponse"), std::string::npos);
  EXPECT_EQ(log.find(a.substr(0, 64)), std::string::npos) << "no bytes in the log";
}

TEST_F(BoxTest, RefusesBadDataAndGoesOnServing) {
  start();
  dial();
  // Before any order: data for a backup not ordered.
  EXPECT_FALSE(data(volumeData({{0, "x"}})));
  order();
  ASSERT_TRUE(data(volumeData({{0, pattern(8192, 'z')}})));
  const std::string before = image(std::string("volumes/") + kVolume + ".img");
  const int64_t kMax = std::numeric_limits<int64_t>::max();

  auto withVolume = [](dpb::BackupDataRequest r, const std::string& v) {
    r.set_volume_id(v);
    return r;
  };
  auto holeWithBytes = volumeData({{0, "abc"}}, "hole");
  holeWithBytes.mutable_ranges(0)->set_length(3);
  auto negativeHole = volumeData({{0, ""}}, "hole");
  negativeHole.mutable_ranges(0)->set_length(-4096);
  auto holePast = volumeData({{kVolumeSize - 4096, ""}}, "hole");
  holePast.mutable_ranges(0)->set_length(8192);
  struct Row {
    const char* name;
    dpb::BackupDataRequest req;
    std::vector<std::string> envelope;
  } rows[] = {
      {"range past the image", volumeData({{kVolumeSize - 10, std::string(20, 'x')}}), {}},
      {"second range past the image", volumeData({{0, "good"}, {kVolumeSize, "x"}}), {}},
      {"negative offset", volumeData({{-4096, "x"}}), {}},
      {"overflowing offset", volumeData({{kMax - 2, "xyz"}}), {}},
      {"data list longer than ranges", volumeData({{0, ""}}), {"x", "y"}},
      {"bytes in range and data list", volumeData({{0, "a"}, {4096, ""}}), {"x", "y"}},
      {"hole with bytes", holeWithBytes, {}},
      {"negative hole length", negativeHole, {}},
      {"hole past the image", holePast, {}},
      {"unknown range type", volumeData({{0, "x"}}, "sparkle"), {}},
      {"volume ID failing its pattern", withVolume(volumeData({{0, "x"}}), "v_../../../etc"), {}},
      {"volume not ordered", withVolume(volumeData({{0, "x"}}), "v_other0000001"), {}},
  };
  for (auto& r : rows) {
    auto st = data(r.req, r.envelope);
    EXPECT_FALSE(st) << r.name;
  }
  dpb::BackupDiffMergeDataRequest dm;
  dm.set_data_type("volume");
  dm.set_volume_id(kVolume);
  auto* big = dm.add_ranges();
  big->set_offset(0);
  big->set_length((8 << 20) + 4096);
  dpb::BackupDiffMergeDataResponse dmr;
  EXPECT_FALSE(client_->Request(dm, dmr, {api::WithTimeout(30s)})) << "diff-merge range above 8 MiB";
  dpb::BackupDataRequest unknownType = volumeData({{0, "x"}});
  unknownType.set_data_type("swap");
  EXPECT_FALSE(data(unknownType)) << "unknown data type";

  EXPECT_TRUE(image(std::string("volumes/") + kVolume + ".img") == before) << "the store changed";
  for (const auto& e : fs::recursive_directory_iterator(d("box"))) {
    EXPECT_EQ(e.path().string().find("etc"), std::string::npos) << e.path();
  }
  // A peer without a certificate is no agent: refused too.
  {
    api::Config c;
    c.CADirectory = d("auth/ca");
    auto anon = api::NewUnauthenticatedClient(c);
    ASSERT_TRUE(anon);
    ASSERT_TRUE((*anon)->Dial(kDevice, addr_));
    dpb::HelloResponse hello;
    auto st = (*anon)->Request(dpb::HelloRequest{}, hello, {api::WithTimeout(30s)});
    EXPECT_FALSE(st) << "a request without a client certificate";
  }
  ASSERT_TRUE(data(volumeData({{4096, "after"}}))) << "still serving";
  EXPECT_EQ(image(std::string("volumes/") + kVolume + ".img").substr(4096, 5), "after");
  size_t refusals = 0;
  for (size_t at = 0; (at = ReadAll(d("box/box.jsonl")).find("\"error_reply\"", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, std::size(rows) + 4) << "one log line per refusal";
}

TEST_F(BoxTest, ScenarioScriptsAnswersCancelAndAFalseVerdict) {
  // One-shot: the scenario runs once the agent is connected; a false
  // verdict ends the run with 1.
  const json scenario{{"volumes", json::array({{{"volume_id", kVolume}}})},
                      {"answers", json::array({{{"request", "data"}, {"k", 2}, {"status", "failing"}},
                                               {{"request", "transfer_complete"}, {"k", 1}, {"status", "canceling"}}})},
                      {"cancel_at", "send_data"},
                      {"verdict", false},
                      {"v2", true},
                      {"non_blocking", true},
                      {"disks", json::array({{{"disk_id", kDisk}, {"partition_ids", {"part_000000000001"}}}})}};
  std::ofstream(d("scenario.json")) << scenario.dump();
  start({"--scenario", d("scenario.json"), "--no-envelope-data"});
  dial();
  ASSERT_TRUE(agent_.WaitFor([&] { return !agent_.cancels.empty(); }));
  std::string id;
  {
    std::lock_guard lock(agent_.mu);
    id = agent_.starts.at(0).backup_id();
    EXPECT_EQ(agent_.cancels[0], id);
    // A V2 order names the partition without a volume; send-data in its
    // non-blocking form.
    EXPECT_TRUE(agent_.starts[0].backup_request_v2());
    ASSERT_EQ(agent_.starts[0].disks_size(), 1);
    EXPECT_EQ(agent_.starts[0].disks(0).disk_id(), kDisk);
    EXPECT_EQ(agent_.starts[0].disks(0).partition_ids(0), "part_000000000001");
    EXPECT_EQ(agent_.nonBlocking, std::vector<bool>{true});
  }
  auto conn = client_->Conn();
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->RemoteEndpointCapabilities().Has(common::capability::DeviceBackupEnvelopeData));

  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    dpb::BackupDataResponse resp;
    ASSERT_TRUE(data(volumeData({{i * 4096, "x"}}), {}, &resp));
    statuses.push_back(resp.backup_status());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "failing", "running"}));
  dpb::BackupTransferCompleteRequest tc;
  tc.set_success(true);
  dpb::BackupTransferCompleteResponse tcr;
  ASSERT_TRUE(client_->Request(tc, tcr, {api::WithTimeout(30s)}));
  EXPECT_EQ(tcr.backup_status(), "canceling");
  ASSERT_TRUE(agent_.WaitFor([&] { return !agent_.verdicts.empty(); }));
  {
    std::lock_guard lock(agent_.mu);
    EXPECT_FALSE(agent_.verdicts[0].success());
  }
  ASSERT_TRUE(agentComplete(id));
  EXPECT_EQ(box_.Wait(), 1) << ReadAll(d("out.txt"));
}

// One backup ordered by flags: the box exits with its outcome.
TEST_F(BoxTest, OneShotFlagsOrderABackupAndExitWithItsOutcome) {
  start({"--order-volume", std::string(kVolume) + ":differential", "--order-disk",
         std::string(kDisk) + ":part_000000000001"});
  dial();
  ASSERT_TRUE(agent_.WaitFor([&] { return agent_.sendData == 1; }));
  std::string id;
  {
    std::lock_guard lock(agent_.mu);
    id = agent_.starts.at(0).backup_id();
    EXPECT_EQ(agent_.starts[0].volumes(0).backup_type(), "differential");
    EXPECT_EQ(agent_.starts[0].disks(0).partition_ids(0), "part_000000000001");
  }
  ASSERT_TRUE(data(volumeData({{0, "x"}})));
  ASSERT_TRUE(transferComplete(true));
  ASSERT_TRUE(agent_.WaitFor([&] { return !agent_.verdicts.empty(); }));
  ASSERT_TRUE(agentComplete(id));
  EXPECT_EQ(box_.Wait(), 0) << ReadAll(d("out.txt"));
}

// The agent waits for the verdict for a while only, then ends the backup
// failed on its own; a verdict that comes later is answered and dropped.
// Whether the agent ended before the verdict was sent or dropped it, the
// box records the agent's failure, never "ok"; an agent that ended first
// and cannot say how, or reports the backup cancelled, is no success
// either.
TEST_F(BoxTest, ABackupTheAgentEndedFailedIsNeverRecordedGood) {
  start();
  dial();
  struct Case {
    const char* name;
    bool endsBeforeTheVerdict;
    std::string agentSays;  // empty: no answer
    std::string outcome;    // after "failed <id> "
  } cases[] = {
      {"ended before the verdict", true, "failed", "transfer_success=true verdict=true agent_status=failed"},
      {"dropped a late verdict", false, "failed", "transfer_success=true verdict=true agent_status=failed"},
      {"ended first, no answer", true, "", "transfer_success=true verdict=true agent_status=unknown (backup not found"},
      {"cancelled", false, "canceled", "transfer_success=true verdict=true agent_status=canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t verdicts = [&] {
      std::lock_guard lock(agent_.mu);
      agent_.backupStatus = c.agentSays;
      return agent_.verdicts.size();
    }();
    // The box's verdict comes late, as after a long verification.
    const std::string id = order({{"verdict_delay_ms", c.endsBeforeTheVerdict ? 2000 : 0}});
    ASSERT_TRUE(transferComplete(true));
    if (!c.endsBeforeTheVerdict) {
      ASSERT_TRUE(agent_.WaitFor([&] { return agent_.verdicts.size() > verdicts; }));
    }
    ASSERT_TRUE(agentComplete(id));
    int rc = 0;
    EXPECT_TRUE(ctl({"wait", id}, &rc).starts_with("failed " + id + " " + c.outcome)) << ctl({"wait", id});
    EXPECT_EQ(rc, 1);
  }
}

// A transfer-complete without success names no backup, and one that an
// ended backup of the agent still sends must not fail the order the box has
// now: the box takes it only when the agent reports that order failing or
// failed, or canceling (a cancel that crossed the failure). Otherwise it is
// refused and the order goes on to its own end.
TEST_F(BoxTest, ATransferCompleteWithoutSuccessCountsOnlyForAnOrderTheAgentReportsFailing) {
  start();
  std::mutex mu;
  std::string agentSays;  // empty: the agent does not know the backup
  std::vector<std::string> asked;
  dial([&](api::Client& c) {
    c.HandleCtx(apb::BackupStatusRequest{}, [&](const common::sync::Context&, api::Conn& conn,
                                                const apipb::v1::Message& m) -> errs::Status {
      apb::BackupStatusRequest r;
      m.payload().UnpackTo(&r);
      std::lock_guard lock(mu);
      asked.push_back(r.backup_id());
      if (agentSays.empty()) return std::unexpected(errs::New("backup not found"));
      commonpb::v1::BackupStatusResponse s;
      s.set_backup_id(r.backup_id());
      s.set_backup_status(agentSays);
      return conn.Respond(m, s);
    });
  });
  struct Case {
    std::string agentSays;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"", false}, {"transferring", false}, {"failing", true}, {"failed", true}, {"canceling", true}};
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("the agent says " + (c.agentSays.empty() ? "not found" : c.agentSays));
    {
      std::lock_guard lock(mu);
      agentSays = c.agentSays;
    }
    const std::string id = order();
    EXPECT_EQ(static_cast<bool>(transferComplete(false)), c.taken);
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back(), id);
    }
    if (!c.taken) {
      ASSERT_TRUE(transferComplete(true));
    }
    ASSERT_TRUE(agent_.WaitFor([&] { return agent_.verdicts.size() == n + 1; }));
    {
      std::lock_guard lock(agent_.mu);
      EXPECT_EQ(agent_.verdicts[n].success(), !c.taken);
    }
    ASSERT_TRUE(agentComplete(id));
    EXPECT_TRUE(ctl({"wait", id}).starts_with((c.taken ? "failed " : "ok ") + id));
  }
}

// Any request by name, and a host file pushed in chunks, through the
// control socket.
TEST_F(BoxTest, ControlSendsAnyRequestAndPushesAFileInChunks) {
  start();
  std::mutex mu;
  std::string pushed, pushID, dest;
  int chunks = 0;
  dial([&](api::Client& c) {
    c.HandleCtx(apb::StatusRequest{}, [](const common::sync::Context&, api::Conn& conn, const apipb::v1::Message& m) {
      apb::StatusResponse r;
      r.set_cpu_available(8);
      r.set_memory(4096);
      return conn.Respond(m, r);
    });
    c.HandleCtx(apb::BackupStatusRequest{}, [](const common::sync::Context&, api::Conn& conn,
                                               const apipb::v1::Message& m) {
      apb::BackupStatusRequest r;
      m.payload().UnpackTo(&r);
      commonpb::v1::BackupStatusResponse s;
      s.set_backup_id(r.backup_id());
      s.set_backup_status("transferring");
      return conn.Respond(m, s);
    });
    c.HandleCtx(apb::FileRestorePushInitRequest{}, [&](const common::sync::Context&, api::Conn& conn,
                                                       const apipb::v1::Message& m) {
      apb::FileRestorePushInitRequest r;
      m.payload().UnpackTo(&r);
      std::lock_guard lock(mu);
      pushID = r.file_restore_push_id();
      dest = r.destination_path();
      pushed.assign(static_cast<size_t>(r.total_bytes()), '\0');
      return conn.Respond(m, apb::FileRestorePushInitResponse{});
    });
    c.HandleCtx(apb::FileRestorePushSendChunkRequest{}, [&](const common::sync::Context&, api::Conn& conn,
                                                            const apipb::v1::Message& m) {
      apb::FileRestorePushSendChunkRequest r;
      m.payload().UnpackTo(&r);
      std::lock_guard lock(mu);
      pushed.replace(static_cast<size_t>(r.offset()), r.data().size(), r.data());
      ++chunks;
      return conn.Respond(m, apb::FileRestorePushSendChunkResponse{});
    });
    c.HandleCtx(apb::FileRestorePushCompleteRequest{}, [&](const common::sync::Context&, api::Conn& conn,
                                                           const apipb::v1::Message& m) {
      apb::FileRestorePushCompleteResponse r;
      r.set_restored_path("D:\\KelvoRestore\\report.txt");
      return conn.Respond(m, r);
    });
  });

  // The agent's streams: the default one and its data stream.
  std::string streams;
  ASSERT_TRUE(peerkit::testing::Eventually([&] {
    streams = ctl({"streams"});
    return streams == R"(["","backup_data"])" || streams == R"(["backup_data",""])";
  })) << streams;

  int rc = 0;
  std::string out = ctl({"send", "agentpb.device.v1.StatusRequest", "{}"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, R"(ok {"cpu_available":8,"memory":4096})");
  out = ctl({"send", "agentpb.device.v1.BackupStatusRequest", R"({"backup_id": "b_000000000001"})"}, &rc);
  EXPECT_EQ(out, R"(ok {"backup_id":"b_000000000001","backup_status":"transferring"})");
  ctl({"send", "agentpb.device.v1.NoSuchRequest", "{}"}, &rc);
  EXPECT_EQ(rc, 1);

  const std::string file = pattern(10000, 'p');
  std::ofstream(d("report.txt"), std::ios::binary) << file;
  out = ctl({"push-file", "frp_000000000001", d("report.txt"), "D:\\restore\\report.txt", "4096"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok D:\\KelvoRestore\\report.txt");
  std::lock_guard lock(mu);
  EXPECT_EQ(pushID, "frp_000000000001");
  EXPECT_EQ(dest, "D:\\restore\\report.txt");
  EXPECT_EQ(chunks, 3);
  EXPECT_TRUE(pushed == file);
}

// On a simulated machine: kelvo-box, a program of that machine, compares
// what it received with the shadow copy the backup read.
TEST_F(BoxTest, VerifiesAVolumeAgainstItsShadowCopy) {
  machineWithD();
  std::ofstream(d("file.bin"), std::ios::binary) << pattern(300 << 10, 'f');
  sim({"file", "put", "D", "\\data\\file.bin", "--from", d("file.bin")});
  // A file every full backup leaves out: its clusters are not compared.
  sim({"file", "put", "D", "\\Pagefile.sys", "--from", d("file.bin")});
  // The disk's first 64 KiB (its partition table), sent as a raw area.
  json disks = json::parse(sim({"disk", "list"}));
  fs::path diskImage = disks["disks"][0]["image"].get<std::string>();
  if (diskImage.is_relative()) diskImage = dir_ / "m" / "disks" / diskImage;
  const std::string table = ReadAll(diskImage.string()).substr(0, 64 << 10);
  ASSERT_EQ(table.size(), 64u << 10) << diskImage;

  start({}, d("bin/kelvo-box"));
  dial();
  // As the agent does: a copy made once the backup is ordered, its bytes
  // sent, the copy deleted at the end. The second time one byte of the boot
  // sector (cluster 0, in use) differs.
  uint64_t excluded = 0;
  auto backup = [&](bool change) {
    const std::string id = order({{"verify", true}});
    const std::string copy = json::parse(sim({"vss", "create", "D"}))["set"];
    sim({"volume", "read", "D", "0", std::to_string(16 << 20), "--to", d("volume.raw")});
    const std::string volume = ReadAll(d("volume.raw"));
    EXPECT_EQ(volume.size(), 16u << 20);
    // The excluded files' clusters, from the machine's own answer: the
    // paging file's and those of the copy's storage file, which the copy
    // holds.
    std::string storageFile;
    for (const auto& e : json::parse(sim({"file", "list", "D", "\\System Volume Information"}))) {
      if (e.value("name", "").ends_with("{3808876b-c176-4e48-b7ae-04046e6cc752}")) storageFile = e["name"];
    }
    EXPECT_FALSE(storageFile.empty());
    std::vector<json> extents;
    excluded = 0;
    for (const auto& path : std::vector<std::string>{"\\Pagefile.sys", "\\System Volume Information\\" + storageFile}) {
      extents.push_back(json::parse(sim({"file", "extents", "D", path})));
      EXPECT_FALSE(extents.back()["extents"].empty()) << path;
      for (const auto& e : extents.back()["extents"]) excluded += e.value("clusters", uint64_t{0});
    }
    for (size_t off = 0; off < volume.size(); off += 1 << 20) {
      std::string chunk = volume.substr(off, 1 << 20);
      if (change && off == 0) chunk[3] ^= 0x20;
      EXPECT_TRUE(data(volumeData({{static_cast<int64_t>(off), chunk}})));
    }
    if (!change) {
      // The agent leaves the excluded files out: the box's copy keeps other
      // bytes where they lie (an earlier backup's).
      for (const auto& ext : extents) {
        for (const auto& e : ext["extents"]) {
          const int64_t lcn = e.value("lcn", int64_t{-1}), n = e.value("clusters", int64_t{0});
          if (lcn >= 0 && n > 0) {
            EXPECT_TRUE(data(volumeData({{lcn * 4096, pattern(n * 4096, 's')}})));
          }
        }
      }
    }
    dpb::BackupDataRequest raw;
    raw.set_data_type("raw");
    raw.set_disk_id(kDisk);
    raw.set_data_range_type("data");
    auto* rr = raw.add_ranges();
    rr->set_offset(0);
    rr->set_data(table);
    EXPECT_TRUE(data(raw));
    EXPECT_TRUE(transferComplete(true));
    const size_t verdicts = change ? 2 : 1;
    EXPECT_TRUE(agent_.WaitFor([&] { return agent_.verdicts.size() == verdicts; }));
    EXPECT_TRUE(agentComplete(id));
    int rc = 0;
    std::string out = ctl({"wait", id}, &rc);
    sim({"vss", "delete", "--set", copy});
    return std::make_tuple(id, out, rc);
  };
  auto [ok, okOut, okRC] = backup(false);
  EXPECT_EQ(okRC, 0) << okOut;
  const std::string log = ReadAll(d("out.txt"));
  const std::string okLine = "verify " + ok + ": OK volumes=1 clusters=";
  const size_t at = log.find(okLine);
  ASSERT_NE(at, std::string::npos) << log;
  // Only the clusters in use are compared: more than the boot sector, fewer
  // than the whole volume; the excluded files' clusters (75 of the paging
  // file's) apart.
  const uint64_t clusters = std::stoull(log.substr(at + okLine.size()));
  EXPECT_GT(clusters, 300u / 4 + 1);
  EXPECT_LT(clusters, (16u << 20) / 4096);
  const std::string rest = log.substr(at, log.find('\n', at) - at);
  EXPECT_GT(excluded, 75u);
  EXPECT_NE(rest.find(" raw_bytes=65536 excluded_clusters=" + std::to_string(excluded)), std::string::npos) << rest;
  auto [bad, badOut, badRC] = backup(true);
  EXPECT_EQ(badRC, 2);
  EXPECT_TRUE(badOut.starts_with("mismatch verify " + bad + ": MISMATCH volume " + kVolume +
                                 " cluster 0 (first of 1): 0@0; volumes=1 clusters="))
      << badOut;
  EXPECT_TRUE(badOut.ends_with(" raw_bytes=65536 excluded_clusters=" + std::to_string(excluded) +
                               " past_valid_data_clusters=0"))
      << badOut;

  // An earlier backup's copy left on the machine is no reference for a
  // backup whose own copy is already gone: the box cannot verify it, it
  // does not compare it with the older copy.
  const std::string older = json::parse(sim({"vss", "create", "D"}))["set"];
  const std::string id = order({{"verify", true}});
  EXPECT_TRUE(data(volumeData({{0, pattern(4096, 'x')}})));
  EXPECT_TRUE(transferComplete(true));
  EXPECT_TRUE(agent_.WaitFor([&] { return agent_.verdicts.size() == 3; }));
  EXPECT_TRUE(agentComplete(id));
  int rc = 0;
  const std::string goneOut = ctl({"wait", id}, &rc);
  EXPECT_EQ(rc, 1) << goneOut;
  EXPECT_TRUE(goneOut.starts_with("verify " + id + ": could not verify volume " + kVolume + ": the shadow copy went away"))
      << goneOut;
  EXPECT_EQ(goneOut.find("MISMATCH"), std::string::npos) << goneOut;
  sim({"vss", "delete", "--set", older});
  sim({"power", "crash"});
}

// A file lengthened without writing (SetEndOfFile) keeps on its new
// clusters whatever the disk held, and no write tells change tracking of
// them, so an incremental leaves the box's copy as it was there while the
// file reads zeros. The box leaves out the clusters wholly past the file's
// valid data and counts them; the cluster holding its last valid bytes is
// still compared. When istat's header of the file's data gives no valid
// data length (another version of the tool), nothing of the file is left
// out: the box compares it whole and says why.
TEST_F(BoxTest, LeavesOutClustersPastAFilesValidData) {
  machineWithD();
  std::ofstream(d("grown.bin"), std::ios::binary) << pattern(5000, 'g');
  sim({"file", "put", "D", "\\grown.bin", "--from", d("grown.bin")});
  sim({"file", "truncate", "D", "\\grown.bin", std::to_string(1 << 20)});
  // The clusters of the file by their place in it: its first 5000 bytes
  // are valid, from its third cluster on nothing is.
  const std::map<int64_t, int64_t> lcnOf = clustersOf("\\grown.bin");
  ASSERT_EQ(lcnOf.size(), (1u << 20) / 4096);
  // The box's istat: the real one, whose data headers lose their valid data
  // length ("init_size: N") while tsk/istat.sed exists.
  fakeChecker("istat");
  start({}, d("bin/kelvo-box"), d("tsk"));
  dial();

  // The copy holds other bytes than the machine past the valid data (an
  // earlier backup's); changed says which cluster of the file's also
  // differs.
  auto backup = [&](std::optional<int64_t> changed) {
    return verifiedFullOfD([&](std::string& sent) {
      for (const auto& [vcn, lcn] : lcnOf) {
        if (vcn >= 2) sent.replace(static_cast<size_t>(lcn) * 4096, 4096, pattern(4096, 'o'));
      }
      if (changed) sent[static_cast<size_t>(lcnOf.at(*changed)) * 4096 + 10] ^= 0x20;
    });
  };
  const std::string unwritten = " past_valid_data_clusters=" + std::to_string(lcnOf.size() - 2);
  auto [ok, okOut, okRC] = backup(std::nullopt);
  EXPECT_EQ(okRC, 0) << okOut;
  const std::string log = ReadAll(d("out.txt"));
  const size_t at = log.find("verify " + ok + ": OK volumes=1 clusters=");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_TRUE(log.substr(at, log.find('\n', at) - at).ends_with(unwritten)) << log.substr(at);

  // A byte of the cluster that holds the last valid bytes.
  auto [bad, badOut, badRC] = backup(1);
  EXPECT_EQ(badRC, 2) << badOut;
  const int64_t boundary = lcnOf.at(1);
  EXPECT_TRUE(badOut.starts_with("mismatch verify " + bad + ": MISMATCH volume " + kVolume + " cluster " +
                                 std::to_string(boundary) + " (first of 1): " + std::to_string(boundary) + "@" +
                                 std::to_string(boundary * 4096) + "; volumes=1 clusters="))
      << badOut;
  EXPECT_TRUE(badOut.ends_with(unwritten)) << badOut;

  // No valid data length to be read: the clusters past it are compared and
  // differ, and the box names the file and the reason.
  std::ofstream(d("tsk/istat.sed")) << "s/init_size: [0-9]*//";
  int64_t firstPast = std::numeric_limits<int64_t>::max();
  for (const auto& [vcn, lcn] : lcnOf) {
    if (vcn >= 2) firstPast = std::min(firstPast, lcn);
  }
  auto [whole, wholeOut, wholeRC] = backup(std::nullopt);
  EXPECT_EQ(wholeRC, 2) << wholeOut;
  EXPECT_TRUE(wholeOut.starts_with("mismatch verify " + whole + ": MISMATCH volume " + kVolume + " cluster " +
                                   std::to_string(firstPast) + " (first of " + std::to_string(lcnOf.size() - 2) +
                                   "): "))
      << wholeOut;
  EXPECT_TRUE(wholeOut.ends_with(" past_valid_data_clusters=0")) << wholeOut;
  const std::string said = ReadAll(d("out.txt"));
  EXPECT_NE(said.find("kelvo-box: backup " + whole + ": volume " + kVolume + ": file grown.bin (inode "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(" is not understood: \"Type: $DATA (128-2)   Name: N/A   Non-Resident   size: 1048576  \"\n"),
            std::string::npos)
      << said;
  sim({"power", "crash"});
}

// The box takes a volume's layout from The Sleuth Kit's text. Each row
// garbles one answer (of istat for one file, or of blkls or fsstat) as a
// broken or another version of the tool might print it, and the box's copy
// differs from the shadow copy by a write the backup did not carry, in a
// cluster a lenient reading of that answer left out of the comparison. An
// answer cut short at a line end, or short of a line, still parses whole:
// the box holds it against the copy's boot sector and allocation bitmap.
// The verification never passes: the file is compared whole and a line
// says why, or the volume's check fails.
TEST_F(BoxTest, FailsClosedOnCheckerTextItDoesNotUnderstand) {
  machineWithD();
  // 5000 valid bytes of 4 MiB, in one run (a start read as 0 reaches
  // $UpCase); a paging file with a hole between two runs of 64 KiB.
  std::ofstream(d("grown.bin"), std::ios::binary) << pattern(5000, 'g');
  sim({"file", "put", "D", "\\grown.bin", "--from", d("grown.bin")});
  sim({"file", "truncate", "D", "\\grown.bin", std::to_string(4 << 20)});
  std::ofstream(d("paging.bin"), std::ios::binary)
      << pattern(64 << 10, 'p') << std::string(64 << 10, '\0') << pattern(64 << 10, 'q');
  sim({"file", "put", "D", "\\Pagefile.sys", "--from", d("paging.bin"), "--sparse"});
  const auto grown = clustersOf("\\grown.bin");
  const int64_t upcase = clustersOf("\\$UpCase").at(0);
  ASSERT_EQ(grown.size(), (4u << 20) / 4096);
  ASSERT_GT(upcase, 2);
  ASSERT_EQ(grown.at(1023), grown.at(0) + 1023) << "one run";
  ASSERT_LT(upcase, 1024);
  ASSERT_EQ(clustersOf("\\Pagefile.sys").size(), 32u);
  // In use, compared, and past the first 2 MiB (what a cluster size of 512
  // reaches of 4096 clusters).
  const int64_t mirror = clustersOf("\\$MFTMirr").at(0);
  ASSERT_GE(mirror, 512);
  fakeChecker("istat");
  fakeChecker("blkls");
  fakeChecker("fsstat");
  start({}, d("bin/kelvo-box"), d("tsk"));
  dial();

  constexpr char kX[] = "s/Starting address: [0-9]*,/Starting address: x,/";
  struct {
    const char* name;
    std::string tool, file, sed;
    int64_t written;  // the cluster the box's copy differs in
    std::string why;  // the line's reason or the error
  } rows[] = {
      {"valid data length with junk", "istat", "grown.bin", "s/init_size: 5000$/init_size: 6,garbled/", grown.at(1),
       "size: 4194304  init_size: 6,garbled\""},
      {"run start x", "istat", "grown.bin", kX, upcase, "\"  Starting address: x, length: 1024  \""},
      {"hole without its mark", "istat", "Pagefile.sys", "s/  Sparse$/  /", 0,
       "\"  Starting address: X, length: 16  \""},
      {"excluded file's run start x", "istat", "Pagefile.sys", kX, 0, "\"  Starting address: x, length: 16  \""},
      {"allocation map's address x", "blkls", "", "s/^0|a$/x|a/", 0, "blkls's line 4 is not understood: \"x|a\""},
      {"allocation map cut at a line end", "blkls", "", "/^" + std::to_string(mirror) + "|a$/,$d", mirror,
       " clusters in use, the volume's bitmap "},
      {"allocation map short of a line", "blkls", "", "/^" + std::to_string(mirror) + "|a$/d", mirror,
       " clusters in use, the volume's bitmap "},
      {"allocation map with a line twice for one lost", "blkls", "",
       "/^" + std::to_string(mirror) + "|a$/d; s/^0|a$/0|a\\n0|a/", mirror, "blkls lists cluster 0 after cluster 0"},
      {"cluster size of 512", "fsstat", "", "s/^Cluster Size: 4096$/Cluster Size: 512/", mirror,
       "fsstat's cluster size 512 is not the boot sector's 4096"},
  };
  // Nothing garbled, nothing written: the files are left out as they should.
  auto [ok, okOut, okRC] = verifiedFullOfD([](std::string&) {});
  EXPECT_EQ(okRC, 0) << okOut;
  const std::string okLog = ReadAll(d("out.txt"));
  const size_t okAt = okLog.find("verify " + ok + ": OK volumes=1 clusters=");
  ASSERT_NE(okAt, std::string::npos) << okLog;
  const std::string okLine = okLog.substr(okAt, okLog.find('\n', okAt) - okAt);
  EXPECT_TRUE(okLine.ends_with(" past_valid_data_clusters=1022")) << okLine;
  EXPECT_EQ(okLog.find("compared whole"), std::string::npos) << okLog;
  // The clusters in use: those compared and those left out.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(okLine, counts, std::regex(R"( clusters=(\d+) .* excluded_clusters=(\d+) )")))
      << okLine;
  const uint64_t inUse = std::stoull(counts[1]) + std::stoull(counts[2]) + 1022;
  rows[6].why = "blkls lists " + std::to_string(inUse - 1) + rows[6].why + std::to_string(inUse);
  rows[5].why += std::to_string(inUse);
  for (const auto& r : rows) {
    if (!r.file.empty()) std::ofstream(d("tsk/" + r.tool + ".name")) << r.file;
    std::ofstream(d("tsk/" + r.tool + ".sed")) << r.sed;
    auto [id, out, rc] = verifiedFullOfD([&](std::string& sent) { sent[r.written * 4096 + 100] ^= 0x20; });
    fs::remove(d("tsk/" + r.tool + ".sed"));
    fs::remove(d("tsk/" + r.tool + ".name"));
    if (r.tool != "istat") {
      EXPECT_EQ(rc, 1) << r.name << ": " << out;
      const std::string error = "verify " + id + ": ERROR volume " + kVolume + ": ";
      EXPECT_TRUE(out.starts_with(error)) << r.name << ": " << out;
      const size_t end = out.find("; volumes=1 ");
      EXPECT_TRUE(end != std::string::npos && out.substr(0, end).ends_with(r.why)) << r.name << ": " << out;
      continue;
    }
    const std::string at = std::to_string(r.written);
    EXPECT_EQ(rc, 2) << r.name << ": " << out;
    EXPECT_TRUE(out.starts_with("mismatch verify " + id + ": MISMATCH volume " + kVolume + " cluster " + at +
                                " (first of 1): " + at + "@" + std::to_string(r.written * 4096) + "; "))
        << r.name << ": " << out;
    const std::string log = ReadAll(d("out.txt"));
    const size_t line = log.find("kelvo-box: backup " + id + ": volume " + kVolume + ": file " + r.file + " (inode ");
    EXPECT_NE(line, std::string::npos) << r.name << ": " << log;
    if (line != std::string::npos) {
      EXPECT_TRUE(log.substr(line, log.find('\n', line) - line).ends_with(r.why)) << r.name << ": " << log.substr(line);
    }
  }
  sim({"power", "crash"});
}

class BoxClustersTest : public BoxTest, public ::testing::WithParamInterface<uint64_t> {};

// istat's run list of a file left out in part, well formed and inside the
// volume, moved onto another file's clusters would leave that file's
// uncompared, and a write the backup missed there would pass. The box
// holds each list against the file's own record and fails the volume's
// check, naming the file and the first cluster that differs; the honest
// lists still verify OK. So too for fls's inode of an excluded file: the
// record must carry the file's name, in the root.
TEST_P(BoxClustersTest, FailsClosedOnRunListsMovedOntoAnotherFile) {
  const uint64_t cs = GetParam();
  machineWithD(cs);
  // other.bin: whose clusters the moved lists land on; grown.bin: 5000
  // valid bytes of 256 KiB; the paging file: 64 KiB. One run each.
  // A file's inode: the file record number of its file ID.
  const auto inode = [](uint64_t id) { return id & ((uint64_t{1} << 48) - 1); };
  std::ofstream(d("other.bin"), std::ios::binary) << pattern(256 << 10, 'o');
  const uint64_t otherInode = inode(std::stoull(sim({"file", "put", "D", "\\other.bin", "--from", d("other.bin")})));
  std::ofstream(d("grown.bin"), std::ios::binary) << pattern(5000, 'g');
  sim({"file", "put", "D", "\\grown.bin", "--from", d("grown.bin")});
  sim({"file", "truncate", "D", "\\grown.bin", std::to_string(256 << 10)});
  std::ofstream(d("paging.bin"), std::ios::binary) << pattern(64 << 10, 'p');
  sim({"file", "put", "D", "\\Pagefile.sys", "--from", d("paging.bin")});
  // A file of the paging file's name in a folder of the root.
  const uint64_t nestedInode =
      inode(std::stoull(sim({"file", "put", "D", "\\data\\Pagefile.sys", "--from", d("paging.bin")})));
  const int64_t nested = clustersOf("\\data\\Pagefile.sys").at(0);
  uint64_t dataInode = 0;
  for (const auto& e : json::parse(sim({"file", "list", "D", "\\"}))) {
    if (e.value("name", "") == "data") dataInode = inode(e.value("file_id", uint64_t{0}));
  }
  ASSERT_NE(dataInode, 0u);
  const auto other = clustersOf("\\other.bin"), grown = clustersOf("\\grown.bin"),
             paging = clustersOf("\\Pagefile.sys");
  const auto n = [&](uint64_t bytes) { return static_cast<int64_t>((bytes + cs - 1) / cs); };
  for (const auto* f : {&other, &grown, &paging}) {
    ASSERT_EQ(f->size(), static_cast<size_t>(n(f == &paging ? 64 << 10 : 256 << 10)));
    ASSERT_EQ(f->rbegin()->second, f->begin()->second + f->rbegin()->first) << "one run";
  }
  const int64_t valid = n(5000), o = other.at(0), g = grown.at(0), p = paging.at(0);
  const std::string run = "Starting address: ";
  fakeChecker("istat");
  fakeChecker("fls");
  start({}, d("bin/kelvo-box"), d("tsk"));
  dial();

  auto [ok, okOut, okRC] = verifiedFullOfD([](std::string&) {});
  EXPECT_EQ(okRC, 0) << okOut;
  const std::string okLog = ReadAll(d("out.txt"));
  const size_t okAt = okLog.find("verify " + ok + ": OK volumes=1 clusters=");
  ASSERT_NE(okAt, std::string::npos) << okLog;
  EXPECT_TRUE(okLog.substr(okAt, okLog.find('\n', okAt) - okAt)
                  .ends_with(" past_valid_data_clusters=" + std::to_string(n(256 << 10) - valid)))
      << okLog.substr(okAt);

  // fls's listing of the root, with the paging file's line (or a line added
  // after it) naming another file's inode.
  const std::string paged = "\\tPagefile.sys$", line = "r\\/r " + std::to_string(otherInode) + "-128-2:\\t";
  struct {
    const char* name;
    std::string tool, file, sed, why;
    int64_t written = -1;  // the cluster the box's copy differs in; other.bin's first when -1
  } rows[] = {
      {"the paging file's run on another file's", "istat", "Pagefile.sys",
       "s/" + run + std::to_string(p) + ",/" + run + std::to_string(o) + ",/",
       "istat has cluster 0 of the data at cluster " + std::to_string(o) + ", the file record at cluster " +
           std::to_string(p)},
      {"the run past a lengthened file's valid data on another file's", "istat", "grown.bin",
       "s/" + run + std::to_string(g) + ", length: " + std::to_string(n(256 << 10)) + "  $/" + run + std::to_string(g) +
           ", length: " + std::to_string(valid) + "  \\n  " + run + std::to_string(o) +
           ", length: " + std::to_string(n(256 << 10) - valid) + "  /",
       "istat has cluster " + std::to_string(valid) + " of the data at cluster " + std::to_string(o) +
           ", the file record at cluster " + std::to_string(g + valid)},
      {"another file's inode for the paging file", "fls", "Pagefile.sys",
       "s/^r\\/r [0-9]*-.*" + paged + "/" + line + "Pagefile.sys/",
       "its file record is named other.bin in file record 5, not Pagefile.sys in file record 5"},
      {"another file's inode for a hibernation file added", "fls", "hiberfil.sys",
       "/" + paged + "/a " + line + "hiberfil.sys",
       "its file record is named other.bin in file record 5, not hiberfil.sys in file record 5"},
      {"the inode of a paging file of another folder", "fls", "Pagefile.sys",
       "s/^r\\/r [0-9]*-.*" + paged + "/r\\/r " + std::to_string(nestedInode) + "-128-2:\\tPagefile.sys/",
       "its file record is named Pagefile.sys in file record " + std::to_string(dataInode) +
           ", not Pagefile.sys in file record 5",
       nested},
  };
  for (const auto& r : rows) {
    if (r.tool == "fls" && cs != 4096) continue;  // names do not depend on the cluster size
    if (r.tool == "istat") std::ofstream(d("tsk/istat.name")) << r.file;
    std::ofstream(d("tsk/" + r.tool + ".sed")) << r.sed;
    const int64_t written = r.written < 0 ? o : r.written;
    auto [id, out, rc] = verifiedFullOfD([&](std::string& sent) { sent[written * cs + 100] ^= 0x20; });
    fs::remove(d("tsk/" + r.tool + ".sed"));
    EXPECT_EQ(rc, 1) << r.name << ": " << out;
    const std::string error = "verify " + id + ": ERROR volume " + kVolume + ": file " + r.file + " (inode ";
    EXPECT_TRUE(out.starts_with(error)) << r.name << ": " << out;
    const size_t end = out.find("; volumes=1 ");
    EXPECT_TRUE(end != std::string::npos && out.substr(0, end).ends_with("): " + r.why)) << r.name << ": " << out;
  }
  sim({"power", "crash"});
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, BoxClustersTest, ::testing::Values(512, 4096),
                         [](const auto& info) { return std::to_string(info.param); });

// A backup of two volumes: each damaged volume is named with its clusters
// and their offsets, not only the first. When the copies are gone (one
// deleted before the box reads it, reads of the other failing) the box
// says it could not verify either, and a backup that succeeded does not
// end "ok".
TEST_F(BoxTest, VerifiesEveryVolumeAndSaysWhenItsReferenceIsGone) {
  constexpr char kOther[] = "v_vol000000002";
  makeMachine();
  sim({"disk", "add", "--size", "64M"});
  agent_.volumeSize = 16 << 20;
  agent_.volumeGUID = sim({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "D"});
  const std::string otherGUID = sim({"volume", "add", "--disk", "0", "--size", "16M", "--letter", "E"});
  agent_.moreVolumes = {{kOther, otherGUID}};
  sim({"power", "on"});
  start({}, d("bin/kelvo-box"));
  dial();
  const json both = json::array({{{"volume_id", kVolume}, {"backup_type", "full"}},
                                 {{"volume_id", kOther}, {"backup_type", "full"}}});
  // As the agent does: copies made once the backup is ordered, their bytes
  // sent with the bytes at the offsets given flipped, the copies deleted at
  // the end. meddle sees the copies before the box does.
  auto backup = [&](std::map<std::string, std::vector<size_t>> flips,
                    const std::function<void(const json& copies)>& meddle = {}) {
    const std::string id = order({{"verify", true}, {"volumes", both}});
    const json set = json::parse(sim({"vss", "create", "D", "E"}));
    for (auto [volume, letter] : {std::pair{kVolume, "D"}, {kOther, "E"}}) {
      sim({"volume", "read", letter, "0", std::to_string(16 << 20), "--to", d("volume.raw")});
      std::string sent = ReadAll(d("volume.raw"));
      EXPECT_EQ(sent.size(), 16u << 20);
      for (size_t at : flips[volume]) sent[at] ^= 0x20;
      for (size_t off = 0; off < sent.size(); off += 1 << 20) {
        EXPECT_TRUE(data(volumeData({{static_cast<int64_t>(off), sent.substr(off, 1 << 20)}}, "data", volume)));
      }
    }
    if (meddle) meddle(set["shadows"]);
    EXPECT_TRUE(transferComplete(true));
    EXPECT_TRUE(agentComplete(id));
    int rc = 0;
    std::string out = ctl({"wait", id}, &rc);
    sim({"vss", "delete", "--set", set["set"]});
    return std::make_tuple(id, out, rc);
  };

  // D differs in its boot sector, E in both clusters of its boot file.
  auto [bad, badOut, badRC] = backup({{kVolume, {3}}, {kOther, {3, 4096 + 5}}});
  EXPECT_EQ(badRC, 2) << badOut;
  EXPECT_TRUE(badOut.starts_with("mismatch verify " + bad + ": MISMATCH volume " + kVolume +
                                 " cluster 0 (first of 1): 0@0; MISMATCH volume " + kOther +
                                 " cluster 0 (first of 2): 0@0 1@4096; volumes=2 clusters="))
      << badOut;
  EXPECT_NE(badOut.find(" excluded_clusters="), std::string::npos) << badOut;

  // E's copy is deleted; every read of D's fails.
  auto [gone, goneOut, goneRC] = backup({}, [&](const json& copies) {
    std::string copyOfD, copyOfE;
    for (const auto& c : copies) {
      const std::string volume = c.value("volume", "");
      if (volume.find(agent_.volumeGUID.substr(1, 36)) != std::string::npos) {
        copyOfD = std::to_string(c.value("number", 0));
      }
      if (volume.find(otherGUID.substr(1, 36)) != std::string::npos) copyOfE = c.value("id", "");
    }
    ASSERT_FALSE(copyOfD.empty());
    ASSERT_FALSE(copyOfE.empty());
    sim({"vss", "delete", "--id", copyOfE});
    sim({"fault", "add", "ReadFile", "--object", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + copyOfD,
         "--error", "21"});
  });
  EXPECT_EQ(goneRC, 1) << goneOut;
  EXPECT_TRUE(goneOut.starts_with("verify " + gone + ": could not verify volume " + kVolume +
                                  ": the shadow copy went away: reading it failed with ReadFile: "))
      << goneOut;
  EXPECT_NE(goneOut.find("; could not verify volume " + std::string(kOther) + ": the shadow copy went away; volumes=2 "),
            std::string::npos)
      << goneOut;
  EXPECT_EQ(goneOut.find("MISMATCH"), std::string::npos) << goneOut;
}

// ctl --help names every command the control socket takes and every key a
// scenario may hold.
TEST(BoxHelp, CtlHelpListsTheCommandsAndScenarioKeys) {
  fs::create_directories(KELVO_TEST_DIR);
  std::string out;
  ASSERT_EQ(peerkit::testing::Run(KELVO_BOX, {"ctl", "--help"}, (fs::path(KELVO_TEST_DIR) / "help.txt").string(), &out),
            0)
      << out;
  for (const char* command : {"backup", "wait", "send", "send-within", "push-file", "agentless", "streams", "agents"}) {
    EXPECT_NE(out.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }
  for (const char* key : {"backup_id", "snapshot_id", "agent_id", "volumes", "disks", "v2", "include_pre_partition_data",
                          "include_non_volume_partitions", "non_blocking", "send_data_delay_ms", "withhold_send_data",
                          "cancel_at", "answers", "verify", "verdict", "verdict_delay_ms", "withhold_verdict",
                          "timeout_s"}) {
    EXPECT_NE(out.find(key), std::string::npos) << key;
  }
}

// The transfer service's sender handlers on the agent's client.
class ClientHandlers final : public common::transfer::MessageHandler {
 public:
  explicit ClientHandlers(api::Client& c) : c_(c) {}
  void HandleCtx(const google::protobuf::Message& prototype, api::HandlerFunc handler, api::AuthFunc auth) override {
    c_.HandleCtx(prototype, std::move(handler), std::move(auth));
  }

 private:
  api::Client& c_;
};

TEST_F(BoxTest, ReceivesAnAgentlessTransferAndVerifiesItAgainstTheSource) {
  namespace tr = common::transfer;
  constexpr char kVMDisk[] = "6F1C2A3B-0D4E-4F50-8A9B-C0D1E2F30415";
  const tr::testing::Image img{.size = 6 << 20, .rangeSize = 1 << 20, .holeEvery = 3, .seed = 5};
  start();
  auto tasks = common::task::NewService({});
  auto senders = tr::NewService(tasks);
  auto source = std::make_shared<tr::testing::PatternSender>(img);
  source->mutate = [&](int, tr::TransferData& b) { b.DiskID = kVMDisk; };
  std::mutex openedMu;
  std::string opened;  // what the box asked for
  senders->RegisterSenderClientFactory(
      tr::TransferTypeAgentlessBackup,
      [&](const std::string& tid, const common::id::AgentID& agent, const common::id::SnapshotID& snap,
          const google::protobuf::Any* params,
          const std::shared_ptr<api::Conn>& conn) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
        apb::AgentlessTransferRequest req;
        if (params) params->UnpackTo(&req);
        {
          std::lock_guard lock(openedMu);
          opened = req.snapshot_id() + " " + std::to_string(req.disks().count(kVMDisk));
        }
        (void)senders->SetSenderClient(tid, source);
        tr::SenderConfig cfg;
        cfg.TransferID = tid;
        cfg.TransferType = tr::TransferTypeAgentlessBackup;
        cfg.TransferPurpose = api::PurposeBackupData;
        cfg.AgentID = agent;
        cfg.SnapshotID = snap;
        cfg.Receiver = conn;
        cfg.AllowReordering = true;
        auto sender = senders->NewSender(cfg);
        if (!sender) return std::unexpected(sender.error());
        if (auto st = (*sender)->Send(common::sync::Context::Background(), [] {}, false); !st) {
          return std::unexpected(st.error());
        }
        apb::AgentlessTransferResponse resp;
        (*resp.mutable_backup_types())[kVMDisk] = "full";
        resp.set_total_bytes(img.DataBytes());
        auto any = std::make_shared<google::protobuf::Any>();
        any->PackFrom(resp);
        return any;
      });
  dial([&](api::Client& c) {
    ClientHandlers h(c);
    senders->AddMessageHandlersForSender(h, nullptr);
  });

  const json order{{"vm_snapshot_id", "rp-1"}, {"disks", {{kVMDisk, {{"size", img.size}}}}}};
  int rc = 0;
  std::string out = ctl({"agentless", order.dump()}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(out.starts_with("ok tr_")) << out;
  EXPECT_NE(out.find("\"full\""), std::string::npos) << "the agent's answer: " << out;
  {
    std::lock_guard lock(openedMu);
    EXPECT_EQ(opened, "rp-1 1");
  }

  // The source as a raw file: the copy equals it, and one changed byte is
  // found in its cluster.
  {
    std::ofstream ref(d("source.raw"), std::ios::binary);
    for (int64_t i = 0; i < img.Ranges(); ++i) {
      std::string b = img.IsHole(i) ? std::string(static_cast<size_t>(img.Len(i)), '\0') : img.Bytes(i);
      ref << b;
    }
  }
  auto verify = [&](int* code) {
    std::string o;
    *code = peerkit::testing::Run(KELVO_BOX, {"verify", "--dir", d("box"), "--vm-disk", kVMDisk, "--reference",
                                              d("source.raw")}, d("verify.txt"), &o);
    return o;
  };
  EXPECT_EQ(verify(&rc), std::string("verify ") + kVMDisk + ": OK clusters=1536 raw_bytes=6291456\n");
  EXPECT_EQ(rc, 0);
  {
    std::fstream ref(d("source.raw"), std::ios::binary | std::ios::in | std::ios::out);
    for (int cluster : {4, 9}) {
      ref.seekg(cluster * 4096 + 17);
      const char was = static_cast<char>(ref.get());
      ref.seekp(cluster * 4096 + 17);
      ref.put(static_cast<char>(was ^ 0x5a));
    }
  }
  // Each differing cluster with its byte offset.
  EXPECT_EQ(verify(&rc), std::string("verify ") + kVMDisk + ": MISMATCH cluster 4 (first of 2): 4@16384 9@36864\n");
  EXPECT_EQ(rc, 2);
  client_.reset();
  auto [ctx, cancel] = common::sync::WithTimeout(common::sync::Context::Background(), 20s);
  EXPECT_TRUE(tasks->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace kelvo::tools::box
