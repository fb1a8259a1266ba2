// kelvo-cloud: the cloud side of the agent's conversations, for tests and
// demos. It is its own certificate authority (the agent trusts it through
// its CA directory, and kelvo-box's certificate is issued from the same
// folder), enrols agents on connections without a client certificate,
// answers check-ins from its own small state, pairs on command through a
// control socket and runs the log service as a second listener.
#include <CLI/CLI.hpp>

#include <xxhash.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "agentpb/cloud/v1/agent_cloud.pb.h"
#include "apipb/v1/api.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/api.h"
#include "common/api/server.h"
#include "common/event/event.h"
#include "common/id/id.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"
#include "murlopb/any/v1/murlo_any.pb.h"
#include "tools/peerkit/handle.h"
#include "tools/peerkit/http.h"
#include "tools/peerkit/peerkit.h"

namespace kelvo::tools::cloud {
namespace {

namespace api = common::api;
namespace errs = common::errs;
namespace sync = common::sync;
namespace pk = peerkit;
namespace cpb = cloudpb::agent::v1;
using nlohmann::json;

// Answers agents on one TLS listener and takes log lines on another, working from a single folder
// that holds the authority, certificates, address files, logs and control socket. The serve
// command hands its options to Cloud::Run, which issues the certificates, registers the routes,
// starts both listeners and then waits for a stop signal. Requests pass through handle(), which
// applies the refusals and holds before the route answers from state_ and agents_. The ctl command
// sends a line to control(), which changes that same state under mu_ or sends a request to a
// connected agent. The issue command uses the authority alone, without a server.
constexpr std::string_view ErrCodeInvalidPairSecret = "e_agent_invalid_pair_secret";
// Sent in place of an answer while a count set by the "refuse" command lasts, so a test can tell
// an ordered refusal from a real one.
constexpr std::string_view ErrCodeRefused = "e_test_refused";

// "DEVICE@addr,addr" -> device and addresses.
std::pair<std::string, std::vector<std::string>> splitDevice(const std::string& text) {
  std::vector<std::string> addrs;
  size_t at = text.find('@');
  // Without an "@" the position is npos, so the whole text is the device and the address list
  // stays empty.
  std::string dev = text.substr(0, at);
  if (at != std::string::npos) {
    std::stringstream s(text.substr(at + 1));
    for (std::string a; std::getline(s, a, ',');) {
      // Empty pieces are dropped: "d_1@a:1,,b:2" gives the addresses a:1 and b:2.
      if (!a.empty()) addrs.push_back(a);
    }
  }
  return {dev, addrs};
}

// Filled from the command line. Cloud keeps one copy as given and a second that commands may
// change, so a field's effect at run time depends on which copy a handler reads.
struct Options {
  std::string dir;
  // Port 0 lets the system pick a free port, so several clouds can run side by side; the real
  // address is written to a file.
  std::string listen = "127.0.0.1:0";
  std::string logListen = "127.0.0.1:0";
  // Clients check this name when they dial, so one that dials "cloud" refuses the connection if it
  // is changed.
  std::string id = "cloud";
  std::string logID = "murlo";
  std::vector<std::string> pairCodes;   // CODE=DEVICE@addr,...
  std::vector<std::string> candidates;  // DEVICE@addr,...
  std::vector<std::string> features;
  uint32_t checkinInterval = 3600;
  bool skipEmptyDisks = false;
  bool skipNonVolumePartitions = false;
  bool shouldUpdate = false;
  std::string updateChannel;
  bool selfDelete = false;
  std::string releaseFile;
  std::string releaseURL;  // the release's address instead of the served file's
  std::string releaseVersion = "1.0.0";
  // The first day of the certificates enrolment issues, from today; unset:
  // an hour ago.
  std::optional<long> certValidFromDays;
};

// An empty short code means the agent has not asked for one yet, and an empty device ID means it
// is not paired.
struct Agent {
  std::string shortCode;
  std::string deviceID;
  std::vector<std::string> addresses;
};

// Handlers and control commands can run at the same time, so state_, agents_, refusals_, holds_
// and spoils_ are touched under mu_ once the listeners are up. Replies and requests to agents are
// sent after the lock is released. pairCodes_ and o_ don't change after start-up.
class Cloud {
 public:
  explicit Cloud(Options o) : o_(std::move(o)) {}

  // Sets everything up in dependency order, blocks until a stop signal and then takes it down. A
  // failed step returns 1 through fail().
  int Run() {
    auto ca = pk::Authority::Open(o_.dir);
    if (!ca) return fail("cannot open the authority", ca.error());
    ca_ = std::move(*ca);
    // The second argument is the file stem: the server settings below read cloud.crt and
    // cloud.key, and the log service log.crt and log.key.
    if (auto st = ca_->Issue(o_.id, "cloud"); !st) return fail("cannot issue the cloud's certificate", st.error());
    if (auto st = ca_->Issue(o_.logID, "log"); !st) {
      return fail("cannot issue the log service's certificate", st.error());
    }
    auto log = pk::JSONLog::Open(o_.dir + "/cloud.jsonl");
    if (!log) return fail("cannot open the log", log.error());
    log_ = std::move(*log);
    for (const auto& p : o_.pairCodes) {
      // The first "=" ends the code, so a code can't contain one. "good=d_1@a:1" maps good to
      // device d_1 with address a:1. Given twice, a code keeps the later device.
      size_t eq = p.find('=');
      if (eq == std::string::npos) return fail("--pair-code takes CODE=DEVICE@addresses", nullptr);
      pairCodes_[p.substr(0, eq)] = splitDevice(p.substr(eq + 1));
    }
    // From here on the check-in and candidate answers come from this copy.
    state_ = o_;

    api::Config cfg;
    cfg.ListenTCP = o_.listen;
    cfg.CertFile = o_.dir + "/cloud.crt";
    cfg.KeyFile = o_.dir + "/cloud.key";
    cfg.CADirectory = ca_->CADir();
    // Every agent holds a certificate of this authority, whose chain the TLS
    // layer has checked; its name is its agent ID.
    cfg.VerifyPeerCommonName = [](const std::string&) { return errs::Ok(); };
    cfg.HandlerDrainTimeout = std::chrono::seconds(5);
    // Our own bus, shut down before the cloud goes: its observers run on
    // threads of their own and use the cloud.
    bus_ = common::event::NewBus();
    cfg.Events = bus_;
    auto srv = api::NewServer(cfg);
    if (!srv) return fail("cannot make the cloud server", srv.error());
    srv_ = std::move(*srv);

    // Copying takes over the CA folder, the name check and the event bus; the address and the
    // certificate are replaced.
    api::Config lcfg = cfg;
    lcfg.ListenTCP = o_.logListen;
    lcfg.CertFile = o_.dir + "/log.crt";
    lcfg.KeyFile = o_.dir + "/log.key";
    auto lsrv = api::NewServer(lcfg);
    if (!lsrv) return fail("cannot make the log server", lsrv.error());
    logSrv_ = std::move(*lsrv);

    // Routes are registered before either listener starts, so the first connection finds them. The
    // release route looks at http_ when a request comes, which is why http_ may be set after this.
    routes();
    if (!o_.releaseFile.empty()) {
      // This serves the folder that holds the release file, so its neighbours in that folder can
      // be fetched too.
      auto h = pk::ServeFiles("127.0.0.1:0", std::filesystem::path(o_.releaseFile).parent_path().string());
      if (!h) return fail("cannot serve the release", h.error());
      http_ = std::move(*h);
    }

    sync::WaitGroup serving;
    // ListenAndServe blocks until its server stops, so each listener runs in a task of its own,
    // and Wait below joins them.
    serving.Go([this] { report("cloud", srv_->ListenAndServe()); });
    serving.Go([this] { report("log service", logSrv_->ListenAndServe()); });
    // Both waits share this one context, so the two listeners together have 20 seconds.
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(20));
    if (!srv_->WaitListening(ctx) || !logSrv_->WaitListening(ctx)) {
      cancel();
      // Both servers are stopped even if one of them did listen, because Wait returns only when
      // both tasks have ended, and the tasks use this object.
      srv_->Stop();
      logSrv_->Stop();
      serving.Wait();
      return fail("cannot listen", nullptr);
    }
    cancel();
    // Opened after the listeners are up, since commands such as "pair" send requests through srv_.
    auto ctl = pk::ControlServer::Listen(o_.dir + "/ctl.sock", [this](const std::string& l) { return control(l); });
    if (!ctl) return fail("cannot open the control socket", ctl.error());
    // Written last, as a sign of readiness: whoever has read log.addr can also use the control
    // socket.
    pk::WriteFileAtomic(o_.dir + "/cloud.addr", srv_->TCPAddress() + "\n");
    pk::WriteFileAtomic(o_.dir + "/log.addr", logSrv_->TCPAddress() + "\n");
    std::printf("kelvo-cloud: listening cloud=%s log=%s\n", srv_->TCPAddress().c_str(),
                logSrv_->TCPAddress().c_str());
    // Output to a file or pipe is buffered in blocks, so without this the line could stay unseen
    // for as long as the program runs.
    std::fflush(stdout);

    int sig = pk::WaitStopSignal();
    std::fprintf(stderr, "kelvo-cloud: stopping on signal %d\n", sig);
    // The control socket goes first so that no new command uses a server being stopped. Then the
    // listeners stop and their tasks end, and the bus is shut down after that because its
    // observers write to log_.
    ctl->reset();
    srv_->Stop();
    logSrv_->Stop();
    serving.Wait();
    {
      auto [sctx, scancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(20));
      (void)bus_->Shutdown(sctx);
      scancel();
    }
    http_.reset();
    // This is 1 if a listener ended with an error, even when the program itself was stopped by a
    // signal.
    return exitCode_.load();
  }

 private:
  // The error may be null, and then the text alone is printed. Returning 1 lets callers write
  // "return fail(...)".
  int fail(const std::string& what, const errs::Err& err) {
    std::fprintf(stderr, "kelvo-cloud: %s%s%s\n", what.c_str(), err ? ": " : "", err ? err->Text().c_str() : "");
    return 1;
  }
  void report(const char* what, const errs::Status& st) {
    if (st) return;
    std::fprintf(stderr, "kelvo-cloud: %s: %s\n", what, st.error()->Text().c_str());
    // Both listener tasks may get here, so the exit code is atomic.
    exitCode_ = 1;
  }

  // Refuses every request but the enrolment one on a connection without a
  // certificate, and the requests that "refuse" names.
  template <typename Req>
  void handle(api::Server& s, std::function<errs::Status(api::Conn&, const apipb::v1::Message&, const Req&)> fn,
              bool enrolment = false) {
    // The short name without the package, such as "CertificateCreateRequest", is the key that
    // "refuse" and "hold" take.
    const std::string name = Req::descriptor()->name();
    pk::Handle<Req>(
        s, *log_,
        [this, enrolment, name](const api::Conn& c) -> errs::Status {
          // This comes before refused(), so a request turned away for want of a certificate
          // doesn't use up a refusal.
          if (c.RemoteEndpointID().empty() && !enrolment) {
            return std::unexpected(errs::NewCode(api::ErrCodeUnauthorized, "request needs a client certificate"));
          }
          if (refused(name)) return std::unexpected(errs::NewCode(ErrCodeRefused, "refused on command"));
          return errs::Ok();
        },
        [this, name, fn = std::move(fn)](api::Conn& c, const apipb::v1::Message& m, const Req& r) -> errs::Status {
          // A held request gets no answer at all: the requester waits for as
          // long as it chooses to.
          if (held(name)) {
            // Logged because no reply will show what became of the request. Returning Ok keeps it
            // from being answered with an error.
            log_->Write({{"event", "held"}, {"message_type", name}, {"connection_id", c.ConnectionID()}});
            return errs::Ok();
          }
          return fn(c, m, r);
        });
  }

  // kNone leaves the answer alone; the others match the words of the "spoil" command.
  enum class Spoil { kNone, kCert, kAgentID, kMismatch };
  // How the next enrolment answer is spoiled; counts it.
  Spoil spoiled() {
    std::lock_guard lock(mu_);
    if (spoils_.empty()) return Spoil::kNone;
    Spoil s = spoils_.front();
    // Taken from the front, so the kinds apply in the order they were given.
    spoils_.erase(spoils_.begin());
    return s;
  }

  // Whether the next request of the type is refused; counts it.
  bool refused(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = refusals_.find(name);
    // A missing entry and a used-up count both let the request through. Using find() avoids adding
    // an entry for every type that comes in.
    if (it == refusals_.end() || it->second == 0) return false;
    // A negative count is left as it is and so refuses without end, while 2 refuses two requests
    // and then stays at 0.
    if (it->second > 0) --it->second;
    return true;
  }

  // Whether the next request of the type is left unanswered; counts it.
  bool held(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = holds_.find(name);
    if (it == holds_.end() || it->second == 0) return false;
    // Counts as refused() does, in a map of its own, so a type can have a refusal count and a hold
    // count at once.
    if (it->second > 0) --it->second;
    return true;
  }

  // Registers the handlers of both servers. Enrolment is the one route that passes true to
  // handle() and so works without a client certificate.
  void routes() {
    srv_->Observe(api::ConnStateChangeEvent{}, [this](const common::event::EventPtr& e) -> errs::Status {
      // The observer was registered with this event type, which is what makes the cast valid.
      const auto& ev = static_cast<const api::ConnStateChangeEvent&>(*e);
      json line{{"event", "connection"}, {"state", ev.State}, {"remote_endpoint_id", ev.RemoteEndpointID},
                {"connection_id", ev.ConnectionID}, {"addresses", ev.RemoteEndpointAddresses}};
      // The key is written as null when there is no metadata, so readers of the log find it on
      // every connection line.
      line["metadata"] = ev.Metadata ? json(*ev.Metadata) : json(nullptr);
      log_->Write(std::move(line));
      return errs::Ok();
    });

    handle<cpb::CertificateCreateRequest>(*srv_, [this](api::Conn& c, const apipb::v1::Message& m,
                                                        const cpb::CertificateCreateRequest& r) -> errs::Status {
      std::string device;
      std::vector<std::string> addrs;
      if (!r.pair_code().empty()) {
        std::lock_guard lock(mu_);
        // The code is looked up but not removed, so several agents can enrol with the same one. An
        // unknown code returns before anything is signed or stored.
        auto it = pairCodes_.find(r.pair_code());
        if (it == pairCodes_.end()) {
          return std::unexpected(errs::NewCode(ErrCodeInvalidPairSecret, "invalid pair secret"));
        }
        device = it->second.first;
        addrs = it->second.second;
      }
      // The ID is made here and passed to the signing, so the certificate carries it whatever
      // names the request holds.
      const std::string agentID = "a_" + pk::RandomText(12);
      pk::Authority::Validity validity;
      // Days become seconds: -2 gives -172800, two days back. Without the option the validity
      // keeps its defaults.
      if (o_.certValidFromDays) validity.notBefore = *o_.certValidFromDays * 86400;
      // A request that can't be signed ends here with the authority's error, and no agent is
      // recorded.
      auto cert = ca_->SignCSR(r.csr(), agentID, validity);
      if (!cert) return std::unexpected(cert.error());
      {
        std::lock_guard lock(mu_);
        // Stored before the answer goes out, so a check-in sent right after enrolment finds the
        // device.
        agents_[agentID] = Agent{.shortCode = "", .deviceID = device, .addresses = addrs};
      }
      log_->Write({{"event", "enrolled"}, {"agent_id", agentID}, {"paired_device_id", device}});
      cpb::CertificateCreateResponse resp;
      resp.set_cert(*cert);
      resp.set_agent_id(agentID);
      // Asked for once the certificate is signed, so a failed enrolment doesn't use up a kind.
      // Just the response is changed: agents_ and the log keep the real ID.
      switch (spoiled()) {
        case Spoil::kCert:
          resp.set_cert("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
          break;
        case Spoil::kAgentID:
          resp.set_agent_id("agent-" + agentID);
          break;
        case Spoil::kMismatch:
          // A fresh ID of the right form that belongs to no recorded agent.
          resp.set_agent_id("a_" + pk::RandomText(12));
          break;
        case Spoil::kNone:
          break;
      }
      return c.Respond(m, resp);
    }, true);

    handle<cpb::AgentShortQRCodeRequest>(*srv_, [this](api::Conn& c, const apipb::v1::Message& m,
                                                       const cpb::AgentShortQRCodeRequest&) -> errs::Status {
      cpb::AgentShortQRCodeResponse resp;
      {
        std::lock_guard lock(mu_);
        // A valid certificate may name an agent not enrolled in this run, for example one made by
        // the issue command. Such an agent gets an empty entry here and can then be paired.
        Agent& a = agents_[c.RemoteEndpointID()];
        // Made once and kept, so asking again returns the same code, and a code already shown to a
        // user still works.
        if (a.shortCode.empty()) a.shortCode = pk::RandomText(6);
        resp.set_short_code(a.shortCode);
        resp.set_qr_code_data("kelvo:pair:" + a.shortCode);
      }
      return c.Respond(m, resp);
    });

    handle<cpb::AgentCheckinRequest>(*srv_, [this](api::Conn& c, const apipb::v1::Message& m,
                                                   const cpb::AgentCheckinRequest&) -> errs::Status {
      cpb::AgentCheckinResponse resp;
      {
        std::lock_guard lock(mu_);
        // The lookup can insert an entry, so it is a write and needs the lock; an unknown agent is
        // answered as unpaired.
        const Agent& a = agents_[c.RemoteEndpointID()];
        // Read from state_ and not o_, so a "set" command shows in the next check-in without a
        // restart.
        resp.set_next_checkin_seconds(state_.checkinInterval);
        resp.set_device_id(a.deviceID);
        for (const auto& addr : a.addresses) resp.add_device_addresses(addr);
        resp.set_skip_empty_disks(state_.skipEmptyDisks);
        resp.set_skip_non_volume_partitions(state_.skipNonVolumePartitions);
        resp.set_should_update(state_.shouldUpdate);
        resp.set_update_channel(state_.updateChannel);
        resp.set_self_delete(state_.selfDelete);
      }
      return c.Respond(m, resp);
    });

    handle<cpb::CandidateDevicesRequest>(*srv_, [this](api::Conn& c, const apipb::v1::Message& m,
                                                       const cpb::CandidateDevicesRequest&) -> errs::Status {
      cpb::CandidateDevicesResponse resp;
      std::vector<std::string> candidates;
      {
        std::lock_guard lock(mu_);
        // Copied under the lock, so splitting the texts and sending the answer happen without it.
        candidates = state_.candidates;
      }
      for (const auto& text : candidates) {
        auto [dev, addrs] = splitDevice(text);
        auto* cd = resp.add_candidates();
        cd->set_device_id(dev);
        for (const auto& a : addrs) cd->add_local_addresses(a);
      }
      return c.Respond(m, resp);
    });
    handle<cpb::ReachableDevicesRequest>(*srv_, [](api::Conn& c, const apipb::v1::Message& m,
                                                   const cpb::ReachableDevicesRequest&) {
      return c.Respond(m, cpb::ReachableDevicesResponse{});
    });
    handle<cpb::FeatureCheckRequest>(*srv_, [this](api::Conn& c, const apipb::v1::Message& m,
                                                   const cpb::FeatureCheckRequest& r) {
      cpb::FeatureCheckResponse resp;
      // Features are read from o_, which no command changes, so no lock is taken. A name not given
      // with --feature is answered as disabled.
      resp.set_enabled(std::find(o_.features.begin(), o_.features.end(), r.feature_name()) != o_.features.end());
      return c.Respond(m, resp);
    });
    handle<cpb::ReleaseInfoRequest>(*srv_, [this](api::Conn& c, const apipb::v1::Message& m,
                                                  const cpb::ReleaseInfoRequest&) -> errs::Status {
      cpb::ReleaseInfoResponse resp;
      resp.set_version(o_.releaseVersion);
      // Without a release file the answer has the version and, if given, the --release-url
      // address, but no checksum or size.
      if (http_) {
        // The file is read again for each request, so the checksum and size follow a file that is
        // replaced while the cloud runs.
        std::ifstream in(o_.releaseFile, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string bytes = s.str();
        char hex[17];
        // Padded to 16 digits, so a hash of 0x1f is sent as 000000000000001f.
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
        resp.set_url("http://" + http_->Address() + "/release/" +
                     std::filesystem::path(o_.releaseFile).filename().string());
        resp.set_checksum(hex);
        resp.set_file_size(bytes.size());
      }
      // This replaces the address alone; checksum and size still describe the file given with
      // --release-file.
      if (!o_.releaseURL.empty()) resp.set_url(o_.releaseURL);
      return c.Respond(m, resp);
    });
    handle<cpb::AttemptUpdateRequest>(*srv_, [](api::Conn& c, const apipb::v1::Message& m,
                                                const cpb::AttemptUpdateRequest&) {
      return c.Respond(m, cpb::AttemptUpdateResponse{});
    });
    handle<cpb::UpdateFailureRequest>(*srv_, [](api::Conn& c, const apipb::v1::Message& m,
                                                const cpb::UpdateFailureRequest&) {
      return c.Respond(m, cpb::UpdateFailureResponse{});
    });
    // One-way: logged by the envelope log only.
    handle<cpb::ReconcileServicesRequest>(*srv_, [](api::Conn&, const apipb::v1::Message&,
                                                    const cpb::ReconcileServicesRequest&) { return errs::Ok(); });

    // The log service: lines appended to a file of their own.
    auto lines = std::make_shared<std::mutex>();
    // The handler shares ownership of the mutex, which must live on after routes() returns. It is
    // separate from mu_, so file writes don't hold up the cloud's own answers.
    handle<murlopb::any::v1::LogRequest>(*logSrv_, [this, lines](api::Conn& c, const apipb::v1::Message& m,
                                                                 const murlopb::any::v1::LogRequest& r) {
      {
        std::lock_guard lock(*lines);
        // Opened for each request and closed at the end of this block, before the reply, so a
        // client that has its answer can read its lines in the file.
        std::ofstream out(o_.dir + "/log-lines.jsonl", std::ios::app | std::ios::binary);
        for (const auto& l : r.lines()) {
          out << l;
          // Gives each entry a line end without doubling one: "a" and "a\n" both end up as "a\n",
          // and an empty entry becomes an empty line.
          if (l.empty() || l.back() != '\n') out << '\n';
        }
      }
      return c.Respond(m, murlopb::any::v1::LogResponse{});
    });
  }

  // The agent's connection: its ID with or without a usage.
  errs::Result<api::ConnID> agentConn(const std::string& agentID) {
    for (const auto& id : srv_->Endpoints()) {
      // The slash is part of the match so that a_1 finds "a_1/usage" but not "a_12/usage". The
      // first match is taken.
      if (id == agentID || id.starts_with(agentID + "/")) return id;
    }
    return std::unexpected(errs::New("agent not connected", "agent_id", agentID));
  }

  template <typename Req, typename Resp>
  std::string ask(const std::string& agentID, const Req& req) {
    // Must be called without mu_: this waits up to 30 seconds for the agent, and a check-in the
    // agent sends meanwhile needs that lock to be answered.
    auto conn = agentConn(agentID);
    if (!conn) return "error " + conn.error()->Text();
    Resp resp;
    auto st = srv_->Request(*conn, req, resp, {api::WithTimeout(std::chrono::seconds(30))});
    // Logged whether it worked or not; an empty error text means the agent answered.
    log_->Write({{"event", "asked"}, {"message_type", Req::descriptor()->full_name()}, {"agent_id", agentID},
                 {"error", st ? "" : st.error()->Text()}});
    return st ? "ok" : "error " + st.error()->Text();
  }

  std::string control(const std::string& line) {
    std::vector<std::string> w;
    std::stringstream s(line);
    // Splitting at blanks means an argument can't contain one, and runs of blanks count as a
    // single separator.
    for (std::string t; s >> t;) w.push_back(t);
    if (w.empty()) return "error empty command";
    const std::string& cmd = w[0];
    // The word count is part of the condition, so a known command with too few words falls through
    // to the unknown command reply at the end.
    if (cmd == "pair" && w.size() >= 3) {
      // pair SHORT_CODE DEVICE_ID [ADDRESS...]
      if (!common::id::ParseDeviceID(w[2])) return "error invalid device ID: " + w[2];
      std::string agentID;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, a] : agents_) {
          if (!a.shortCode.empty() && a.shortCode == w[1]) {
            a.deviceID = w[2];
            // The new addresses replace the old ones. With three words the range is empty, and the
            // agent is left with no address.
            a.addresses.assign(w.begin() + 3, w.end());
            agentID = id;
          }
        }
      }
      if (agentID.empty()) return "error unknown short code";
      log_->Write({{"event", "paired"}, {"agent_id", agentID}, {"device_id", w[2]}});
      // The pairing is already stored and the lock released. If the agent is not connected the
      // command reports an error, but the device is still given at the next check-in.
      std::string r = ask<agentpb::cloud::v1::AskCheckinRequest, agentpb::cloud::v1::AskCheckinResponse>(
          agentID, agentpb::cloud::v1::AskCheckinRequest{});
      return r == "ok" ? "ok " + agentID : r;
    }
    if (cmd == "ask-checkin" && w.size() == 2) {
      return ask<agentpb::cloud::v1::AskCheckinRequest, agentpb::cloud::v1::AskCheckinResponse>(w[1], {});
    }
    if (cmd == "ask-reconcile" && w.size() == 2) {
      return ask<agentpb::cloud::v1::AskReconcileServicesRequest, agentpb::cloud::v1::AskReconcileServicesResponse>(
          w[1], {});
    }
    if (cmd == "unpair" && (w.size() == 2 || w.size() == 3)) {
      // unpair AGENT_ID [REQUESTED_ID]: the request names REQUESTED_ID
      // ("-": none) instead of the agent it goes to.
      agentpb::cloud::v1::AgentUnpairRequest req;
      // "unpair a_1" names a_1, "unpair a_1 a_2" sends a_2 to a_1, and "unpair a_1 -" sends an
      // empty ID. The cloud's own record of the agent is not changed.
      req.set_agent_id(w.size() == 3 ? (w[2] == "-" ? "" : w[2]) : w[1]);
      return ask<agentpb::cloud::v1::AgentUnpairRequest, agentpb::cloud::v1::AgentUnpairResponse>(w[1], req);
    }
    if (cmd == "set" && w.size() == 3) {
      std::lock_guard lock(mu_);
      const std::string& k = w[1];
      // "true" and "1" switch a setting on, and another word switches it off. The text and number
      // settings below use the word itself.
      const bool on = w[2] == "true" || w[2] == "1";
      if (k == "should_update") state_.shouldUpdate = on;
      else if (k == "self_delete") state_.selfDelete = on;
      else if (k == "skip_empty_disks") state_.skipEmptyDisks = on;
      else if (k == "skip_non_volume_partitions") state_.skipNonVolumePartitions = on;
      else if (k == "update_channel") state_.updateChannel = w[2];
      else if (k == "checkin_interval") state_.checkinInterval = static_cast<uint32_t>(std::stoul(w[2]));
      else return "error unknown setting " + k;
      return "ok";
    }
    if (cmd == "candidates") {
      // candidates [DEVICE@addr,...]...: the candidate devices from now on
      // (none without words).
      std::lock_guard lock(mu_);
      // The texts are stored as they are and split when an agent asks for them.
      state_.candidates.assign(w.begin() + 1, w.end());
      return "ok";
    }
    if (cmd == "refuse" && w.size() == 3) {
      // refuse MESSAGE_NAME N: the next N requests of that type (-1: all of
      // them, 0: none from now on) get an error reply.
      std::lock_guard lock(mu_);
      try {
        // The new count replaces what was left of the old one. A word that is no number throws
        // before the assignment, so the old count stays.
        refusals_[w[1]] = std::stoi(w[2]);
      } catch (...) {
        return "error refuse takes a count";
      }
      return "ok";
    }
    if (cmd == "hold" && w.size() == 3) {
      // hold MESSAGE_NAME N: the next N requests of that type (-1: all of
      // them, 0: none from now on) are received and never answered.
      std::lock_guard lock(mu_);
      try {
        // Follows the rules of "refuse"; a held request still leaves a "held" line in the log.
        holds_[w[1]] = std::stoi(w[2]);
      } catch (...) {
        return "error hold takes a count";
      }
      return "ok";
    }
    if (cmd == "spoil" && w.size() >= 2) {
      // spoil KIND...: the next enrolment answers, one KIND each: "cert" (no
      // certificate), "agent_id" (off the pattern), "mismatch" (another
      // agent's ID than the certificate's).
      std::vector<Spoil> kinds;
      // The words are all checked before the queue is touched, so an unknown one leaves the queue
      // as it was.
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "cert") kinds.push_back(Spoil::kCert);
        else if (w[i] == "agent_id") kinds.push_back(Spoil::kAgentID);
        else if (w[i] == "mismatch") kinds.push_back(Spoil::kMismatch);
        else return "error unknown spoil " + w[i];
      }
      std::lock_guard lock(mu_);
      // Added behind what is still waiting: "spoil cert" and then "spoil mismatch" spoil the next
      // two enrolments in that order.
      spoils_.insert(spoils_.end(), kinds.begin(), kinds.end());
      return "ok";
    }
    if (cmd == "agents") {
      std::lock_guard lock(mu_);
      // Started as an object so that with no agents the reply is {} and not null.
      json j = json::object();
      for (const auto& [id, a] : agents_) {
        j[id] = {{"short_code", a.shortCode}, {"device_id", a.deviceID}, {"addresses", a.addresses}};
      }
      return j.dump();
    }
    return "error unknown command: " + line;
  }

  // The options as given at start, not changed afterwards and so read without a lock.
  Options o_;
  Options state_;  // the check-in answer's settings, changeable by "set"
  std::unique_ptr<pk::Authority> ca_;
  // Shared by the request handlers, the connection observer and the control commands.
  std::unique_ptr<pk::JSONLog> log_;
  std::shared_ptr<common::event::Bus> bus_;
  std::unique_ptr<api::Server> srv_, logSrv_;
  std::unique_ptr<pk::HTTPServer> http_;
  std::mutex mu_;
  // Keyed by agent ID and held in memory, so short codes and pairings are gone after a restart
  // although the certificates stay valid.
  std::map<std::string, Agent> agents_;
  std::map<std::string, int> refusals_;  // message name -> refusals left (-1: all)
  std::map<std::string, int> holds_;     // message name -> requests left unanswered (-1: all)
  std::vector<Spoil> spoils_;            // of the next enrolment answers, in order
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> pairCodes_;
  std::atomic<int> exitCode_{0};
};

}  // namespace
}  // namespace kelvo::tools::cloud

int main(int argc, char** argv) {
  using namespace kelvo::tools;
  // Must come before the first thread is started: threads inherit the signal mask, and one without
  // it could take the signal that WaitStopSignal waits for.
  peerkit::BlockStopSignals();
  CLI::App app{"kelvo-cloud: the cloud side of the agent's conversations, for tests"};
  // Exactly one of serve, issue and ctl must be given.
  app.require_subcommand(1);
  cloud::Options o;
  auto* serve = app.add_subcommand("serve", "listen as the cloud and the log service until SIGTERM");
  serve->add_option("--dir", o.dir, "folder of the authority, certificates, addresses and logs")->required();
  serve->add_option("--listen", o.listen, "address of the cloud listener");
  serve->add_option("--log-listen", o.logListen, "address of the log service listener");
  serve->add_option("--id", o.id, "the cloud's certificate common name");
  serve->add_option("--log-id", o.logID, "the log service's certificate common name");
  serve->add_option("--pair-code", o.pairCodes, "CODE=DEVICE_ID@addr,... pairs an enrolling agent at once");
  serve->add_option("--candidate", o.candidates, "DEVICE_ID@addr,... offered as candidate device");
  serve->add_option("--feature", o.features, "feature name answered enabled");
  serve->add_option("--checkin-interval", o.checkinInterval, "next_checkin_seconds of the check-in answer");
  serve->add_flag("--skip-empty-disks", o.skipEmptyDisks);
  serve->add_flag("--skip-non-volume-partitions", o.skipNonVolumePartitions);
  serve->add_flag("--should-update", o.shouldUpdate);
  serve->add_option("--update-channel", o.updateChannel);
  serve->add_flag("--self-delete", o.selfDelete);
  serve->add_option("--release-file", o.releaseFile, "installer served over HTTP for the release information");
  serve->add_option("--release-version", o.releaseVersion);
  serve->add_option("--release-url", o.releaseURL, "the release's download address, instead of the served file's");
  serve->add_option("--cert-valid-from", o.certValidFromDays,
                    "first day of validity of the certificates enrolment issues, from today (may be negative)");

  // issue and ctl can share dir because one subcommand runs at a time; serve has its own in the
  // options.
  std::string dir, cn, stem;
  auto* issue = app.add_subcommand("issue", "issue a certificate of the authority in --dir");
  issue->add_option("--dir", dir)->required();
  issue->add_option("--cn", cn)->required();
  issue->add_option("--out", stem, "file stem inside --dir")->required();
  std::string keyFile;
  // By default a certificate issued for a given key starts now and runs for 365 days.
  long fromDays = 0, untilDays = 365;
  auto* forKey = issue->add_option("--key", keyFile, "issue for this private key's public key (only STEM.crt)");
  issue->add_option("--valid-from", fromDays, "with --key: first day of validity, from today (may be negative)")
      ->needs(forKey);
  issue->add_option("--valid-until", untilDays, "with --key: last day of validity, from today (may be negative)")
      ->needs(forKey);

  std::vector<std::string> words;
  auto* ctl = app.add_subcommand("ctl", "send one command to a running kelvo-cloud");
  ctl->add_option("--dir", dir)->required();
  ctl->add_option("words", words)->required();
  // On a bad command line or a request for help, this macro prints the text and returns from main.
  CLI11_PARSE(app, argc, argv);

  if (*serve) return cloud::Cloud(o).Run();
  if (*issue) {
    auto ca = peerkit::Authority::Open(dir);
    if (!ca) return std::fprintf(stderr, "kelvo-cloud: %s\n", ca.error()->Text().c_str()), 1;
    // The stem is joined to the authority's folder, and a slash would place the files elsewhere.
    if (stem.find('/') != std::string::npos) return std::fprintf(stderr, "kelvo-cloud: --out is a file stem\n"), 1;
    kelvo::common::errs::Status st;
    if (keyFile.empty()) {
      // Writes STEM.crt and STEM.key, while the branch below signs for a key the caller already
      // has.
      st = (*ca)->Issue(cn, stem);
    } else {
      std::ifstream in(keyFile, std::ios::binary);
      std::stringstream key;
      key << in.rdbuf();
      // Both limits are offsets in seconds from now: -1 day is -86400 and 365 days are 31536000.
      // Negative values for both make a certificate that has already expired.
      st = (*ca)->IssueFor(cn, key.str(), stem, {.notBefore = fromDays * 86400, .notAfter = untilDays * 86400});
    }
    if (!st) return std::fprintf(stderr, "kelvo-cloud: %s\n", st.error()->Text().c_str()), 1;
    return 0;
  }
  std::string line;
  // Joined with single blanks, as control() splits them again, so a quoted word with a blank
  // inside arrives as two.
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  auto r = peerkit::ControlCall(dir + "/ctl.sock", line);
  if (!r) return std::fprintf(stderr, "kelvo-cloud: %s\n", r.error()->Text().c_str()), 1;
  std::printf("%s\n", r->c_str());
  // A refused command still prints its reply on standard output; the exit code lets scripts notice
  // it without reading the text.
  return r->starts_with("error") ? 1 : 0;
}
