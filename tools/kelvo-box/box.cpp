#include "tools/kelvo-box/box.h"

#include <signal.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentpb/device/v1/agent_device.pb.h"
#include "apipb/v1/api.pb.h"
#include "commonpb/v1/common.pb.h"
#include "common/api/conn.h"
#include "common/api/messages.h"
#include "common/capability/capability.h"
#include "common/event/event.h"
#include "common/id/id.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "common/sync/event.h"
#include "tools/kelvo-box/agentless.h"
#include "tools/kelvo-box/verify.h"
#include "tools/peerkit/handle.h"

namespace kelvo::tools::box {

namespace {

namespace api = common::api;
namespace pk = peerkit;
namespace apb = agentpb::device::v1;
namespace dpb = devicepb::agent::v1;
namespace pb = google::protobuf;
using nlohmann::json;
using namespace std::chrono_literals;

std::chrono::milliseconds ms(const json& s, const char* key) {
  return std::chrono::milliseconds(s.value(key, 0));
}

// The transfer service's handlers on the box's server, each envelope logged
// and guarded like the box's own.
class serverHandlers final : public common::transfer::MessageHandler {
 public:
  serverHandlers(api::Server& s, pk::JSONLog& log, pk::Guard guard) : s_(s), log_(log), guard_(std::move(guard)) {}
  void HandleCtx(const pb::Message& prototype, api::HandlerFunc handler, api::AuthFunc auth) override {
    s_.HandleCtx(prototype, std::move(handler),
                 // The registry itself is short-lived: capture what outlives it.
                 [&log = log_, guard = guard_, auth](const common::sync::Context& ctx, api::Conn& c,
                                                     const apipb::v1::Message& m) -> errs::Status {
                   pk::LogEnvelope(log, c, m);
                   if (auto st = guard(c); !st) {
                     return pk::Refuse(log, std::string(api::MessageName(m.payload().type_url())), st.error());
                   }
                   return auth ? auth(ctx, c, m) : errs::Ok();
                 });
  }

 private:
  api::Server& s_;
  pk::JSONLog& log_;
  pk::Guard guard_;
};

}  // namespace

struct Box::Backup {
  std::string id;
  std::string agentID;
  json scenario;
  std::map<std::string, int> counts;  // requests of each kind received so far
  bool transferComplete = false;
  bool transferSuccess = false;
  bool agentComplete = false;
  bool done = false;
  // The agent's connection the order goes over: the one it was made on,
  // or the agent's next one once that closed and the agent still knew the
  // backup.
  std::shared_ptr<api::Conn> conn;
  bool dataSeen = false;    // a data request has arrived
  bool cancelSent = false;  // the cancel of "cancel_at": "data" has been answered

  Outcome outcome;
  std::vector<std::string> volumes;  // prepared volume images
  std::map<std::string, std::string> guids;  // volume GUIDs by volume ID, from the inventory
  std::map<std::string, int64_t> diskNumbers;  // disk numbers by disk ID, from the inventory
  // The machine's highest shadow copy number before the order: the
  // backup's own copies are numbered above it.
  int64_t shadowsBefore = 0;
};

Box::Box(Options o) : o_(std::move(o)), store_(o_.dir + "/images") {
  auto [ctx, cancel] = common::sync::WithCancel(common::sync::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Box::~Box() {
  for (auto& t : orders_) t.join();
}

// agentless {"vm_snapshot_id": ..., "snapshot_id": "s_...", "disks": {VM disk ID: {"size": N,
// "base_cbt_id": ..., "box_has_copy": ...}}}: opens an agentless transfer as its
// initiator and receives it to its end.
std::string Box::agentless(const json& order) {
  auto conn = waitAgent(order.value("agent_id", ""));
  if (!conn) return "error " + conn.error()->Text();
  auto c = srv_->Conn(*conn);
  if (!c) return "error " + c.error()->Text();
  auto agentID = common::id::ParseAgentID((*c)->RemoteEndpointID());
  auto snapshotID = common::id::ParseSnapshotID(order.value("snapshot_id", "s_" + peerkit::RandomText(12)));
  if (!agentID || !snapshotID) return "error invalid agent or snapshot ID";
  apb::AgentlessTransferRequest req;
  req.set_snapshot_id(order.value("vm_snapshot_id", ""));
  std::map<std::string, int64_t> sizes;
  const json disks = order.value("disks", json::object());
  for (const auto& [disk, info] : disks.items()) {
    if (!ValidVMDiskID(disk)) return "error invalid VM disk ID " + disk;
    sizes[disk] = info.value("size", int64_t{0});
    auto& d = (*req.mutable_disks())[disk];
    d.set_base_cbt_id(info.value("base_cbt_id", ""));
    d.set_box_has_copy(info.value("box_has_copy", false));
  }
  auto params = std::make_shared<pb::Any>();
  params->PackFrom(req);
  const std::string tid = "tr_" + peerkit::RandomText(12);
  auto client = std::make_shared<VMDiskReceiver>(o_.dir + "/images/vmdisks", sizes);
  if (auto st = transfers_->SetReceiverClient(tid, client); !st) return "error " + st.error()->Text();
  common::transfer::ReceiverConfig cfg;
  cfg.TransferID = tid;
  cfg.TransferType = common::transfer::TransferTypeAgentlessBackup;
  cfg.AgentID = *agentID;
  cfg.SnapshotID = *snapshotID;
  cfg.Initiator = true;
  cfg.Params = params;
  cfg.Sender = *c;
  cfg.AllowReordering = true;
  auto r = transfers_->NewReceiver(cfg);
  if (!r) return "error " + r.error()->Text();
  auto done = std::make_shared<common::sync::Event>();
  progress("agentless " + tid + ": receiving");
  if (auto st = (*r)->Receive([done] { done->Fire(); }, false); !st) return "error " + st.error()->Text();
  const uint64_t stop = ctx_.OnDone([r = *r] { r->Cancel(true); });
  done->Wait();
  ctx_.RemoveOnDone(stop);
  const auto status = (*r)->Status();
  progress("agentless " + tid + ": " + status.Status.String());
  if (status.Status != common::transfer::StatusSucceeded) {
    return "error " + tid + " " + status.Status.String() +
           (status.TransferError ? " " + status.TransferError->Text() : "");
  }
  return "ok " + tid + " bytes=" + std::to_string(status.TransferBytesReceived) + " " + client->Details();
}

void Box::progress(const std::string& text) {
  std::printf("kelvo-box: %s\n", text.c_str());
  std::fflush(stdout);
}

int Box::Run() {
  auto ca = pk::Authority::Open(o_.authority);
  if (!ca) return std::fprintf(stderr, "kelvo-box: %s\n", ca.error()->Text().c_str()), 1;
  std::filesystem::create_directories(o_.dir);
  const std::string stem = "box-" + std::to_string(::getpid());
  if (auto st = (*ca)->Issue(o_.deviceID, stem); !st) {
    return std::fprintf(stderr, "kelvo-box: %s\n", st.error()->Text().c_str()), 1;
  }
  auto log = pk::JSONLog::Open(o_.dir + "/box.jsonl");
  if (!log) return std::fprintf(stderr, "kelvo-box: %s\n", log.error()->Text().c_str()), 1;
  log_ = std::move(*log);
  {
    std::ifstream in(o_.dir + "/prefix-hashes.json");
    json j = json::parse(in, nullptr, false);
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) prefixHashes_[k] = v.get<uint64_t>();
    }
  }

  api::Config cfg;
  cfg.ListenTCP = o_.listen;
  cfg.CertFile = o_.authority + "/" + stem + ".crt";
  cfg.KeyFile = o_.authority + "/" + stem + ".key";
  cfg.CADirectory = (*ca)->CADir();
  // The chain was checked by the TLS layer; the guard checks the agent ID.
  cfg.VerifyPeerCommonName = [](const std::string&) { return errs::Ok(); };
  cfg.HandlerDrainTimeout = 5s;
  // Our own bus, shut down before the box goes: its observers run on
  // threads of their own and use the box.
  cfg.Events = common::event::NewBus();
  cfg.Capabilities = std::make_shared<common::capability::Capabilities>();
  if (o_.envelopeData) cfg.Capabilities->push_back(common::capability::DeviceBackupEnvelopeData);
  auto srv = api::NewServer(cfg);
  if (!srv) return std::fprintf(stderr, "kelvo-box: %s\n", srv.error()->Text().c_str()), 1;
  srv_ = std::move(*srv);
  tasks_ = common::task::NewService({});
  transfers_ = common::transfer::NewService(tasks_);
  routes();

  common::sync::WaitGroup serving;
  std::atomic<int> code{0};
  serving.Go([&] {
    if (auto st = srv_->ListenAndServe(); !st) {
      std::fprintf(stderr, "kelvo-box: %s\n", st.error()->Text().c_str());
      code = 1;
      cancel_();
    }
  });
  auto [wctx, wcancel] = common::sync::WithTimeout(ctx_, 20s);
  const bool listening = static_cast<bool>(srv_->WaitListening(wctx));
  wcancel();
  std::unique_ptr<pk::ControlServer> ctl;
  if (listening) {
    auto c = pk::ControlServer::Listen(o_.dir + "/ctl.sock", [this](const std::string& l) { return control(l); });
    if (c) ctl = std::move(*c);
    pk::WriteFileAtomic(o_.dir + "/box.addr", srv_->TCPAddress() + "\n");
    progress("listening " + srv_->TCPAddress() + " as " + o_.deviceID);
  }

  std::thread oneShot;
  if (listening && (!o_.scenarios.empty() || o_.order.is_object())) {
    // One-shot: the order of the flags, then each scenario file in turn;
    // the worst outcome is the exit code.
    oneShot = std::thread([this, &code] {
      std::vector<std::string> runs = o_.scenarios;
      if (o_.order.is_object()) runs.insert(runs.begin(), "");
      for (const auto& file : runs) {
        json s = o_.order;
        if (!file.empty()) {
          std::ifstream in(file);
          s = json::parse(in, nullptr, false);
        }
        if (!s.is_object()) {
          progress("scenario " + file + " does not parse");
          code = 1;
          break;
        }
        std::string r = startOrder(s);
        if (r.starts_with("started ")) r = control("wait " + r.substr(8));
        progress(r);
        if (r.starts_with("mismatch")) code = std::max(code.load(), 2);
        else if (!r.starts_with("ok")) code = std::max(code.load(), 1);
      }
      // The last answers are sent asynchronously: give the agent up to
      // 2 s to have them (or to go) before the connections close.
      {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 2s, [&] { return ctx_.Done() || srv_->Endpoints().empty(); });
      }
      ::kill(::getpid(), SIGTERM);
    });
  }
  if (listening) {
    int sig = pk::WaitStopSignal();
    progress("stopping on signal " + std::to_string(sig));
  } else {
    code = 1;
  }
  cancel_();
  {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  // Every wait of the one-shot run ends with the box's context.
  if (oneShot.joinable()) oneShot.join();
  ctl.reset();
  srv_->Stop();
  serving.Wait();
  {
    auto [tctx, tcancel] = common::sync::WithTimeout(common::sync::Context::Background(), 20s);
    (void)tasks_->Stop(tctx);
    (void)cfg.Events->Shutdown(tctx);
    tcancel();
  }
  for (auto& t : orders_) t.join();
  orders_.clear();
  return code.load();
}

errs::Status Box::guard(const api::Conn& c) const {
  if (auto a = common::id::ParseAgentID(c.RemoteEndpointID()); !a) return std::unexpected(a.error());
  return errs::Ok();
}

std::shared_ptr<Box::Backup> Box::backupOf(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  for (auto& [_, b] : backups_) {
    if (b->agentID == agent_id && !b->done) return b;
  }
  return nullptr;
}

// The status the scenario gives the k-th request of a kind ("running"
// unless scripted otherwise); counts the request.
std::string Box::answerStatus(Backup& b, const std::string& request) {
  std::lock_guard lock(mu_);
  const int k = ++b.counts[request];
  for (const auto& a : b.scenario.value("answers", json::array())) {
    if (a.value("request", "") == request && a.value("k", 0) == k) return a.value("status", "running");
  }
  return "running";
}

void Box::routes() {
  auto g = [this](const api::Conn& c) { return guard(c); };
  serverHandlers transfer(*srv_, *log_, g);
  transfers_->AddMessageHandlersForReceiver(transfer, nullptr);
  srv_->Observe(api::ConnStateChangeEvent{}, [this](const common::event::EventPtr& e) -> errs::Status {
    const auto& ev = static_cast<const api::ConnStateChangeEvent&>(*e);
    json line{{"event", "connection"}, {"state", ev.State}, {"remote_endpoint_id", ev.RemoteEndpointID},
              {"connection_id", ev.ConnectionID}, {"addresses", ev.RemoteEndpointAddresses}};
    line["metadata"] = ev.Metadata ? json(*ev.Metadata) : json(nullptr);
    if (auto c = srv_->Conn(ev.ConnectionID); c && ev.State == api::ConnStateConnected) {
      line["capabilities"] = (*c)->RemoteEndpointCapabilities().Strings();
      line["version"] = (*c)->RemoteEndpointVersion();
    }
    log_->Write(std::move(line));
    std::lock_guard lock(mu_);
    changed_.notify_all();
    return errs::Ok();
  });

  pk::Handle<dpb::BackupDataRequest>(*srv_, *log_, g, [this](api::Conn& c, const apipb::v1::Message& m,
                                                               const dpb::BackupDataRequest& r) -> errs::Status {
    auto b = backupOf(c.RemoteEndpointID());
    if (!b) return std::unexpected(errs::New("no backup ordered for this agent"));
    if (b->scenario.value("cancel_at", "") == "data") {
      // Cancelled in the middle of the transfer: the first data request is
      // answered only once the agent has taken the cancel.
      std::unique_lock lock(mu_);
      if (!b->dataSeen) {
        b->dataSeen = true;
        orders_.emplace_back([this, b] {
          cancel(*b, "data");
          std::lock_guard lock(mu_);
          b->cancelSent = true;
          changed_.notify_all();
        });
      }
      changed_.wait_for(lock, 60s, [&] { return b->cancelSent || ctx_.Done(); });
    }
    if (auto st = store_.Write(r, m); !st) return st;
    dpb::BackupDataResponse resp;
    resp.set_backup_status(answerStatus(*b, "data"));
    return c.Respond(m, resp);
  });
  pk::Handle<dpb::BackupDiffMergeDataRequest>(*srv_, *log_, g, [this](api::Conn& c, const apipb::v1::Message& m,
                                                                        const dpb::BackupDiffMergeDataRequest& r)
                                                  -> errs::Status {
    auto b = backupOf(c.RemoteEndpointID());
    if (!b) return std::unexpected(errs::New("no backup ordered for this agent"));
    dpb::BackupDiffMergeDataResponse resp;
    if (auto st = store_.DiffMerge(r, resp); !st) return st;
    resp.set_backup_status(answerStatus(*b, "diff_merge"));
    return c.Respond(m, resp);
  });
  pk::Handle<dpb::BackupTransferCompleteRequest>(*srv_, *log_, g, [this](api::Conn& c, const apipb::v1::Message& m,
                                                                           const dpb::BackupTransferCompleteRequest& r)
                                                     -> errs::Status {
    auto b = backupOf(c.RemoteEndpointID());
    if (!b) return std::unexpected(errs::New("no backup ordered for this agent"));
    if (!r.success()) {
      if (auto st = confirmFailure(c, *b); !st) return st;
    }
    dpb::BackupTransferCompleteResponse resp;
    resp.set_backup_status(answerStatus(*b, "transfer_complete"));
    {
      std::lock_guard lock(mu_);
      b->transferComplete = true;
      b->transferSuccess = r.success();
      changed_.notify_all();
    }
    progress("backup " + b->id + ": transfer complete, success=" + (r.success() ? "true" : "false"));
    return c.Respond(m, resp);
  });
  pk::Handle<dpb::BackupAgentCompleteRequest>(*srv_, *log_, g, [this](api::Conn& c, const apipb::v1::Message& m,
                                                                        const dpb::BackupAgentCompleteRequest& r)
                                                  -> errs::Status {
    std::shared_ptr<Backup> b;
    {
      std::lock_guard lock(mu_);
      auto it = backups_.find(r.backup_id());
      if (it != backups_.end() && it->second->agentID == c.RemoteEndpointID()) b = it->second;
    }
    if (!b) return std::unexpected(errs::New("unknown backup", "backup_id", r.backup_id()));
    // The answer goes out before the order can end (and a one-shot box exit).
    auto st = c.Respond(m, dpb::BackupAgentCompleteResponse{});
    std::lock_guard lock(mu_);
    b->agentComplete = true;
    changed_.notify_all();
    return st;
  });
  pk::Handle<dpb::HelloRequest>(*srv_, *log_, g, [this](api::Conn& c, const apipb::v1::Message& m,
                                                        const dpb::HelloRequest&) {
    dpb::HelloResponse resp;
    resp.set_device_id(o_.helloDeviceID.empty() ? o_.deviceID : o_.helloDeviceID);
    return c.Respond(m, resp);
  });
  pk::Handle<dpb::VerifyStatusRequest>(*srv_, *log_, g, [this](api::Conn& c, const apipb::v1::Message& m,
                                                               const dpb::VerifyStatusRequest&) {
    dpb::VerifyStatusResponse resp;
    resp.set_keep_probing(verifyCount_++ < o_.verifyKeepProbing);
    resp.set_reason(o_.verifyReason);
    return c.Respond(m, resp);
  });
  // The agent's one-way status reports: logged with the envelope.
  pk::Handle<commonpb::v1::BackupStatusResponse>(*srv_, *log_, g, [](api::Conn&, const apipb::v1::Message&,
                                                                      const commonpb::v1::BackupStatusResponse&) {
    return errs::Ok();
  });
}

errs::Status Box::confirmFailure(api::Conn& c, const Backup& b) {
  apb::BackupStatusRequest req;
  req.set_backup_id(b.id);
  commonpb::v1::BackupStatusResponse status;
  auto st = c.Request(req, status, {api::WithTimeout(30s)});
  // A cancel that crosses a failure leaves the order "canceling" while the
  // backup still sends its own failed transfer-complete.
  if (st && (status.backup_status() == "failing" || status.backup_status() == "failed" ||
             status.backup_status() == "canceling")) {
    return errs::Ok();
  }
  const std::string agentSays = st ? "reports " + status.backup_status() : "answers " + st.error()->Text();
  progress("backup " + b.id + ": a transfer-complete without success that is not its own (the agent " + agentSays +
           ")");
  return std::unexpected(
      errs::New("transfer complete without success does not belong to the current backup", "backup_id", b.id));
}

// The streams of a connection with their purposes: the agent opens its
// "backup_data" stream after the default one, so this is logged when the
// box starts a conversation rather than at the connection's arrival.
void Box::logStreams(const api::ConnID& id) {
  auto c = srv_->Conn(id);
  if (!c) return;
  auto real = std::dynamic_pointer_cast<api::RealConn>(*c);
  if (!real) return;
  json streams = json::array();
  for (const auto& st : real->Streams().AllStreams()) {
    streams.push_back({{"stream_id", st->ID()}, {"purpose", st->GetPurpose().Text()}});
  }
  log_->Write({{"event", "connection_streams"}, {"connection_id", id}, {"remote_endpoint_id", (*c)->RemoteEndpointID()},
               {"streams", streams}});
}

errs::Result<api::ConnID> Box::waitAgent(const std::string& agent_id) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    lock.unlock();
    for (const auto& id : srv_->Endpoints()) {
      const std::string base = id.substr(0, id.find('/'));
      if (!common::id::ParseAgentID(base)) continue;
      if (agent_id.empty() || base == agent_id) return id;
    }
    lock.lock();
    if (ctx_.Done()) return std::unexpected(errs::New("box stopping"));
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return std::unexpected(errs::New("no agent connected"));
    }
  }
}

namespace {

// Whether a request failed because its connection is gone or silent,
// rather than with the peer's answer.
bool connectionFailed(const api::Conn& c, const errs::Err& err) {
  return c.Context().Done() || errs::Is(err, api::ErrConnectionClosed()) || errs::Is(err, api::ErrRequestTimeout());
}

}  // namespace

errs::Result<std::shared_ptr<api::Conn>> Box::liveAgent(const std::string& agent_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::shared_ptr<api::Conn>> silent;  // connections found dead
  for (;;) {
    for (const auto& id : srv_->Endpoints()) {
      const std::string base = id.substr(0, id.find('/'));
      if (!common::id::ParseAgentID(base) || (!agent_id.empty() && base != agent_id)) continue;
      auto c = srv_->Conn(id);
      if (!c || (*c)->Context().Done() || std::find(silent.begin(), silent.end(), *c) != silent.end()) continue;
      // A connection the agent has given up may not be closed here yet:
      // only one that answers carries an order.
      apb::StatusRequest probe;
      apb::StatusResponse answer;
      auto st = (*c)->Request(probe, answer, {api::WithTimeout(15s)});
      if (st || !connectionFailed(**c, st.error())) return *c;
      progress("agent connection " + id + " does not answer (" + st.error()->Text() +
               "): waiting for the agent to dial again");
      silent.push_back(*c);
    }
    std::unique_lock lock(mu_);
    if (ctx_.Done()) return std::unexpected(errs::New("box stopping"));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(errs::New("no agent connected"));
    // Connection events wake this; the slice bounds a wake-up missed
    // between the look and the wait.
    changed_.wait_for(lock, 1s);
  }
}

errs::Status Box::rebind(Backup& b) {
  progress("backup " + b.id + ": the agent's connection closed; waiting for the agent to dial again");
  auto c = liveAgent(b.agentID);
  if (!c) return std::unexpected(errs::WrapMessage("the agent did not dial again", c.error()));
  apb::BackupStatusRequest req;
  req.set_backup_id(b.id);
  commonpb::v1::BackupStatusResponse status;
  if (auto st = (*c)->Request(req, status, {api::WithTimeout(60s)}); !st) {
    return std::unexpected(errs::WrapMessage("the agent no longer knows the backup", st.error()));
  }
  progress("backup " + b.id + ": the agent dialed again and reports " + status.backup_status());
  std::lock_guard lock(mu_);
  b.conn = *c;
  return errs::Ok();
}

std::string Box::startOrder(const json& scenario) {
  auto b = std::make_shared<Backup>();
  b->id = scenario.value("backup_id", "b_" + peerkit::RandomText(12));
  b->scenario = scenario;
  {
    std::lock_guard lock(mu_);
    if (backups_.contains(b->id)) return "error backup exists: " + b->id;
    backups_[b->id] = b;
    if (ctx_.Done()) return "error box stopping";
    orders_.emplace_back([this, b] {
      Outcome out = runOrder(b);
      progress("backup " + b->id + ": " + out.text);
      std::lock_guard lock(mu_);
      b->outcome = out;
      b->done = true;
      changed_.notify_all();
    });
  }
  return "started " + b->id;
}

// Orders one backup and follows it to its end as the scenario says.
Outcome Box::runOrder(std::shared_ptr<Backup> b) {
  const json& s = b->scenario;
  auto fail = [](std::string text) { return Outcome{Outcome::kFailure, std::move(text)}; };
  auto c = liveAgent(s.value("agent_id", ""));
  if (!c) return fail("error " + c.error()->Text());
  if (s.value("verify", false)) {
    // Without it the verification would find the machine's newest copy,
    // even one left by an earlier backup once this one's copy is deleted.
    auto before = NewestShadowNumber();
    if (!before) return fail("error " + before.error()->Text());
    b->shadowsBefore = *before;
  }
  {
    std::lock_guard lock(mu_);
    b->agentID = (*c)->RemoteEndpointID();
    b->conn = *c;
  }
  auto conn = [&] {
    std::lock_guard lock(mu_);
    return b->conn;
  };
  // Waits until done() holds or the box stops; when the order's connection
  // closes first, goes on over the agent's next one if the agent still
  // knows the backup. False on the deadline; the reason when the agent is
  // gone.
  auto follow = [&](const std::function<bool()>& done) -> errs::Result<bool> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.value("timeout_s", 600));
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!changed_.wait_until(lock, deadline, [&] { return done() || ctx_.Done() || b->conn->Context().Done(); })) {
          return false;
        }
        if (done() || ctx_.Done()) return true;
      }
      if (auto st = rebind(*b); !st) return std::unexpected(st.error());
    }
  };
  auto gone = [&](const errs::Err& why) {
    auto e = errs::Nearest(why);
    return fail("failed " + b->id + " the agent's connection closed during the backup: " +
                (e ? e->Message() : why->Text()));
  };
  auto cancelIf = [&](const char* step) {
    if (s.value("cancel_at", "") == step) cancel(*b, step);
  };

  apb::BackupStartRequest start;
  start.set_backup_id(b->id);
  start.set_snapshot_id(s.value("snapshot_id", "s_" + peerkit::RandomText(12)));
  start.set_include_pre_partition_data(s.value("include_pre_partition_data", false));
  start.set_include_non_volume_partitions(s.value("include_non_volume_partitions", false));
  start.set_backup_request_v2(s.value("v2", false));
  for (const auto& v : s.value("volumes", json::array())) {
    auto* out = start.add_volumes();
    out->set_volume_id(v.value("volume_id", ""));
    out->set_backup_type(v.value("backup_type", "full"));
    out->set_diff_merge_reason(v.value("diff_merge_reason", ""));
    std::lock_guard lock(mu_);
    if (auto it = prefixHashes_.find(out->volume_id()); it != prefixHashes_.end()) out->set_prefix_hash(it->second);
  }
  for (const auto& d : s.value("disks", json::array())) {
    auto* out = start.add_disks();
    out->set_disk_id(d.value("disk_id", ""));
    for (const auto& p : d.value("partition_ids", json::array())) out->add_partition_ids(p.get<std::string>());
  }
  logStreams((*c)->ConnectionID());
  progress("backup " + b->id + ": ordering");
  apb::BackupStartResponse started;
  if (auto st = (*c)->Request(start, started, {api::WithTimeout(180s)}); !st) {
    return fail("error start: " + st.error()->Text());
  }
  // The images of this backup: the ordered volumes and every disk of the
  // inventory, at the sizes the inventory gives.
  store_.Release();
  for (const auto& v : started.volumes_and_disks().volumes()) {
    bool ordered = false;
    for (const auto& o : start.volumes()) ordered |= o.volume_id() == v.volume_id();
    if (!ordered) continue;
    if (auto st = store_.Prepare("volume", v.volume_id(), v.size()); !st) {
      return fail("error volume in inventory: " + st.error()->Text());
    }
    b->volumes.push_back(v.volume_id());
    b->guids[v.volume_id()] = v.guid();
  }
  for (const auto& d : started.volumes_and_disks().disks()) {
    if (auto st = store_.Prepare("raw", d.disk_id(), static_cast<uint64_t>(std::max<int64_t>(d.size(), 0))); !st) {
      return fail("error disk in inventory: " + st.error()->Text());
    }
    b->diskNumbers[d.disk_id()] = d.physical_disk_number();
  }
  cancelIf("start");

  if (!s.value("withhold_send_data", false)) {
    std::this_thread::sleep_for(ms(s, "send_data_delay_ms"));
    apb::BackupStartSendDataRequest go;
    go.set_backup_id(b->id);
    go.set_non_blocking(s.value("non_blocking", false));
    apb::BackupStartSendDataResponse went;
    if (auto st = conn()->Request(go, went, {api::WithTimeout(180s)}); !st) {
      return fail("error send-data: " + st.error()->Text());
    }
    progress("backup " + b->id + ": send-data taken");
  }
  cancelIf("send_data");

  {
    auto followed = follow([&] { return b->transferComplete || b->agentComplete; });
    if (!followed) return gone(followed.error());
    if (!*followed) return fail("error timed out waiting for the transfer");
    if (ctx_.Done()) return fail("error box stopping");
  }
  cancelIf("transfer_complete");

  // Verification reads the shadow copies before the verdict: finalization
  // deletes them.
  std::optional<Outcome> verified;
  if (s.value("verify", false)) {
    progress("backup " + b->id + ": verifying");
    verified = verify(*b);
  }
  bool verdict;
  {
    std::lock_guard lock(mu_);
    verdict = s.value("verdict", b->transferSuccess);
  }
  const bool withhold = s.value("withhold_verdict", false);
  if (!withhold) std::this_thread::sleep_for(ms(s, "verdict_delay_ms"));
  // No verdict is due once the agent has ended the backup on its own.
  const bool agentEnded = [&] {
    std::lock_guard lock(mu_);
    return b->agentComplete;
  }();
  const bool verdictSent = !withhold && !agentEnded;
  if (verdictSent) {
    apb::BackupCompleteRequest done;
    done.set_backup_id(b->id);
    done.set_success(verdict);
    json hashes = json::object();
    for (const auto& v : b->volumes) {
      auto h = store_.PrefixHash(v);
      if (!h) continue;
      auto* vh = done.add_volume_hashes();
      vh->set_volume_id(v);
      vh->set_prefix_hash(*h);
      if (verdict) {
        std::lock_guard lock(mu_);
        prefixHashes_[v] = *h;
      }
    }
    if (verdict) {
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : prefixHashes_) hashes[k] = v;
      pk::WriteFileAtomic(o_.dir + "/prefix-hashes.json", hashes.dump() + "\n");
    }
    apb::BackupCompleteResponse ok;
    // The agent's connection may have closed while the verdict waited (the
    // machine went down): the verdict goes over the agent's next connection
    // when the agent still knows the backup, else the backup ends as gone.
    for (bool again = true;; again = false) {
      auto st = conn()->Request(done, ok, {api::WithTimeout(180s)});
      if (st) break;
      if (!again || !conn()->Context().Done()) return fail("error verdict: " + st.error()->Text());
      if (auto r = rebind(*b); !r) return gone(r.error());
    }
  }
  auto followed = follow([&] { return b->agentComplete; });
  if (!followed) return gone(followed.error());
  if (!*followed) return fail("error timed out waiting for the agent's completion");
  bool transferSuccess;
  {
    std::lock_guard lock(mu_);
    if (!b->agentComplete) return fail("error box stopping");
    transferSuccess = b->transferSuccess;
  }
  bool ok = transferSuccess && verdict;
  // The agent waits for the verdict for a while only, then ends the backup
  // failed and deletes its shadow copy; a verdict that comes later (after
  // a long verification) is answered and dropped. So the agent's own end
  // state decides: a failed or cancelled one is the outcome, and without
  // an answer a backup the agent ended before any verdict reached it
  // cannot have succeeded.
  std::string agentStatus;
  if (ok) {
    auto status = agentOutcome(*b);
    if (!status) {
      agentStatus = "unknown (" + status.error()->Text() + ")";
      ok = verdictSent;
    } else if (*status != "succeeded") {
      agentStatus = *status;
      ok = !(agentStatus.starts_with("fail") || agentStatus.starts_with("cancel"));
    }
  }
  // A difference is always the outcome; a verification that could not
  // be done only when the backup itself succeeded (a failed or cancelled
  // backup's copy may be gone before it is read).
  if (verified && (verified->kind == Outcome::kMismatch || (ok && verified->kind != Outcome::kOK))) {
    return *verified;
  }
  return Outcome{ok ? Outcome::kOK : Outcome::kFailure,
                 std::string(ok ? "ok " : "failed ") + b->id + " transfer_success=" +
                     (transferSuccess ? "true" : "false") + " verdict=" + (verdict ? "true" : "false") +
                     (ok || agentStatus.empty() ? "" : " agent_status=" + agentStatus)};
}

errs::Result<std::string> Box::agentOutcome(const Backup& b) {
  std::shared_ptr<api::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = b.conn;
  }
  apb::BackupStatusRequest req;
  req.set_backup_id(b.id);
  commonpb::v1::BackupStatusResponse status;
  if (auto st = conn->Request(req, status, {api::WithTimeout(60s)}); !st) return std::unexpected(st.error());
  return status.backup_status();
}

void Box::cancel(const Backup& b, const std::string& step) {
  std::shared_ptr<api::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = b.conn;
  }
  apb::BackupCancelRequest req;
  req.set_backup_id(b.id);
  apb::BackupCancelResponse resp;
  auto st = conn->Request(req, resp, {api::WithTimeout(60s)});
  progress("backup " + b.id + ": cancel at " + step + (st ? "" : ": " + st.error()->Text()));
}

namespace {

// One volume's or disk's part of a backup's verification.
struct VerifyPart {
  std::string what;  // "volume v_..." or "disk disk_..."
  uint64_t clusters = 0, excluded = 0, pastValidData = 0, rawBytes = 0;
  std::string mismatch;  // where it differs; empty when it does not
  std::string error;     // why it was not compared; empty when it was
  bool gone = false;     // the error is its reference going away
};

// verify b_...: every ordered volume's clusters in use against the shadow
// copy the backup read and every raw area against its disk, all of them
// even after a first difference. One line: a part for each volume or disk
// that differs ("MISMATCH", with its first clusters or bytes), fails
// ("ERROR") or lost its reference ("could not verify"), in that order, then
// the totals of what was compared and of what was left out; "OK" and the
// totals when nothing is wrong.
Outcome Verify(const std::string& backup_id, const std::vector<VerifyPart>& parts) {
  uint64_t clusters = 0, excluded = 0, pastValidData = 0, rawBytes = 0;
  std::vector<std::string> mismatched, failed, unverified;
  for (const auto& p : parts) {
    clusters += p.clusters;
    excluded += p.excluded;
    pastValidData += p.pastValidData;
    rawBytes += p.rawBytes;
    if (!p.mismatch.empty()) mismatched.push_back("MISMATCH " + p.what + " " + p.mismatch);
    if (!p.error.empty()) {
      (p.gone ? unverified : failed).push_back((p.gone ? "could not verify " : "ERROR ") + p.what + ": " + p.error);
    }
  }
  std::string line = "verify " + backup_id + ": ";
  Outcome::Kind kind = Outcome::kOK;
  if (!mismatched.empty()) kind = Outcome::kMismatch;
  else if (!failed.empty() || !unverified.empty()) kind = Outcome::kFailure;
  if (kind == Outcome::kOK) line += "OK ";
  for (const auto* list : {&mismatched, &failed, &unverified}) {
    for (const auto& part : *list) line += part + "; ";
  }
  size_t volumes = 0;
  for (const auto& p : parts) volumes += p.what.starts_with("volume ");
  line += "volumes=" + std::to_string(volumes) + " clusters=" + std::to_string(clusters) +
          " raw_bytes=" + std::to_string(rawBytes) + " excluded_clusters=" + std::to_string(excluded) +
          " past_valid_data_clusters=" + std::to_string(pastValidData);
  return Outcome{kind, line};
}

}  // namespace

Outcome Box::verify(const Backup& b) {
  std::vector<VerifyPart> parts;
  for (const auto& v : b.volumes) {
    VerifyPart p{.what = "volume " + v};
    auto g = b.guids.find(v);
    auto c = VerifyVolumeAgainstShadow(store_.ImagePath("volume", v), g == b.guids.end() ? "" : g->second,
                                       o_.dir + "/verify", v, b.shadowsBefore);
    if (!c) {
      p.error = c.error()->Text();
      p.gone = errs::Is(c.error(), ErrReferenceGone());
    } else {
      p.clusters = c->clusters;
      p.excluded = c->excluded;
      p.pastValidData = c->pastValidData;
      // Said on a line of its own before the verify line: a file that is
      // left out in part but whose layout was not understood whole, so
      // that a mismatch there is not taken for the backup's.
      for (const auto& whole : c->comparedWhole) progress("backup " + b.id + ": volume " + v + ": " + whole);
      if (c->mismatched > 0) {
        p.mismatch = "cluster " + std::to_string(c->firstMismatch) + " (first of " + std::to_string(c->mismatched) +
                     "): " + MismatchList(c->mismatches, c->clusterSize, c->mismatched);
      }
    }
    parts.push_back(std::move(p));
  }
  // Raw disk areas against the machine's disks.
  for (const auto& [disk, number] : b.diskNumbers) {
    VerifyPart p{.what = "disk " + disk};
    auto c = VerifyRawAgainstDisk(store_.ImagePath("raw", disk), number, store_.RawRanges(disk));
    if (!c) {
      p.error = c.error()->Text();
    } else {
      p.rawBytes = c->bytes;
      if (c->mismatched > 0) {
        p.mismatch = "byte " + std::to_string(c->firstMismatch) + " (first of " + std::to_string(c->mismatched) +
                     " ranges): bytes";
        for (uint64_t at : c->mismatches) p.mismatch += " " + std::to_string(at);
        if (c->mismatched > c->mismatches.size()) {
          p.mismatch += " +" + std::to_string(c->mismatched - c->mismatches.size()) + " more";
        }
      }
    }
    parts.push_back(std::move(p));
  }
  Outcome out = Verify(b.id, parts);
  progress(out.text);
  return out;
}

// Any request of the agent's device packages, given by full name and JSON;
// the answer as JSON.
std::string Box::sendAny(const std::string& type, const std::string& body, std::chrono::seconds timeout) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!d) return "error unknown message type " + type;
  const pb::Descriptor* rd = api::ResponseType(*d);
  if (!rd) return "error no answer type for " + type;
  std::unique_ptr<pb::Message> req(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  std::unique_ptr<pb::Message> resp(pb::MessageFactory::generated_factory()->GetPrototype(rd)->New());
  if (!pb::util::JsonStringToMessage(body.empty() ? "{}" : body, req.get()).ok()) return "error request does not parse";
  auto conn = waitAgent("");
  if (!conn) return "error " + conn.error()->Text();
  if (auto st = srv_->Request(*conn, *req, *resp, {api::WithTimeout(timeout)}); !st) return "error " + st.error()->Text();
  std::string out;
  pb::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)pb::util::MessageToJsonString(*resp, &out, opts);
  return "ok " + out;
}

// push-file FRP_ID HOST_FILE DESTINATION [CHUNK_BYTES]: the host file in
// chunks, then completion.
std::string Box::pushFile(const std::vector<std::string>& w) {
  if (w.size() < 4) return "error push-file FRP_ID HOST_FILE DESTINATION [CHUNK_BYTES]";
  std::ifstream in(w[2], std::ios::binary);
  if (!in) return "error cannot read " + w[2];
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  const size_t chunk = w.size() > 4 ? std::stoul(w[4]) : 1 << 20;
  auto conn = waitAgent("");
  if (!conn) return "error " + conn.error()->Text();
  auto req = [&](const pb::Message& r, pb::Message& a) -> std::string {
    auto st = srv_->Request(*conn, r, a, {api::WithTimeout(60s)});
    return st ? "" : "error " + st.error()->Text();
  };
  apb::FileRestorePushInitRequest init;
  init.set_file_restore_push_id(w[1]);
  init.set_destination_path(w[3]);
  init.set_total_bytes(static_cast<int64_t>(bytes.size()));
  apb::FileRestorePushInitResponse initOK;
  if (auto e = req(init, initOK); !e.empty()) return e;
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    apb::FileRestorePushSendChunkRequest c;
    c.set_file_restore_push_id(w[1]);
    c.set_offset(static_cast<int64_t>(off));
    c.set_data(bytes.substr(off, chunk));
    apb::FileRestorePushSendChunkResponse cOK;
    if (auto e = req(c, cOK); !e.empty()) return e;
  }
  apb::FileRestorePushCompleteRequest done;
  done.set_file_restore_push_id(w[1]);
  done.set_original_path(w[2]);
  done.set_destination_path(w[3]);
  apb::FileRestorePushCompleteResponse doneOK;
  if (auto e = req(done, doneOK); !e.empty()) return e;
  return "ok " + doneOK.restored_path();
}

std::string Box::control(const std::string& line) {
  std::vector<std::string> w;
  std::stringstream ss(line);
  for (std::string t; ss >> t;) w.push_back(t);
  if (w.empty()) return "error empty command";
  const std::string rest = line.size() > w[0].size() ? line.substr(line.find(w[0]) + w[0].size() + 1) : "";
  if (w[0] == "backup") {
    json s = json::parse(rest.empty() ? "{}" : rest, nullptr, false);
    if (!s.is_object()) return "error scenario does not parse";
    return startOrder(s);
  }
  if (w[0] == "wait" && w.size() == 2) {
    std::unique_lock lock(mu_);
    auto it = backups_.find(w[1]);
    if (it == backups_.end()) return "error unknown backup " + w[1];
    auto b = it->second;
    changed_.wait(lock, [&] { return b->done || ctx_.Done(); });
    if (!b->done) return "error box stopping";
    const char* prefix = b->outcome.kind == Outcome::kMismatch ? "mismatch " : "";
    return prefix + b->outcome.text;
  }
  if (w[0] == "send" && w.size() >= 2) {
    const size_t end = line.find(w[1]) + w[1].size();
    const std::string body = line.size() > end ? line.substr(end) : "";
    return sendAny(w[1], body);
  }
  // send-within SECONDS TYPE [JSON]: a device that gives up on its request
  // after SECONDS.
  if (w[0] == "send-within" && w.size() >= 3) {
    if (w[1].empty() || w[1].size() > 6 || !std::all_of(w[1].begin(), w[1].end(), ::isdigit)) {
      return "error send-within wants whole seconds";
    }
    const size_t end = line.find(w[2], line.find(w[1]) + w[1].size()) + w[2].size();
    const std::string body = line.size() > end ? line.substr(end) : "";
    return sendAny(w[2], body, std::chrono::seconds(std::stoul(w[1])));
  }
  if (w[0] == "push-file") return pushFile(w);
  if (w[0] == "agentless") {
    json s = json::parse(rest.empty() ? "{}" : rest, nullptr, false);
    if (!s.is_object()) return "error order does not parse";
    return agentless(s);
  }
  if (w[0] == "streams" && w.size() <= 2) {
    // streams [AGENT_ID]: the purposes of the agent connection's streams.
    auto conn = waitAgent(w.size() == 2 ? w[1] : "");
    if (!conn) return "error " + conn.error()->Text();
    logStreams(*conn);
    auto c = srv_->Conn(*conn);
    auto real = c ? std::dynamic_pointer_cast<api::RealConn>(*c) : nullptr;
    if (!real) return "error agent gone";
    json j = json::array();
    for (const auto& st : real->Streams().AllStreams()) j.push_back(st->GetPurpose().Text());
    return j.dump();
  }
  if (w[0] == "agents") {
    json j = json::array();
    for (const auto& id : srv_->Endpoints()) j.push_back(id);
    return j.dump();
  }
  return "error unknown command: " + w[0];
}

}  // namespace kelvo::tools::box
