#include "common/api/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agentpb/cli/v1/agent_cli.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/client.h"
#include "common/api/grpc/grpc.h"
#include "common/api/pipe.h"
#include "common/api/stream.h"
#include "common/api/trust.h"
#include "common/slog/slog.h"
#include "common/api/testing/fakes.h"
#include "common/capability/capability.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"
#include "common/util/random.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::api {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::RecordingBus;
using testing::TestAuthority;
namespace cli = agentpb::cli::v1;

std::string cliUsage() { return util::RandomStringPrefix("cli_", CLIUsageLength); }

// A server of the agent on a pipe of a temporary simulated machine, and
// clients of it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-srv-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    SetPipeMachineRoot((dir_ / "machine").string());
    auto ca = TestAuthority::New(dir_.string());
    ASSERT_TRUE(ca) << ca.error()->Text();
    ca_ = std::move(*ca);
    auto agent = ca_->Issue("agent-1", "agent");
    ASSERT_TRUE(agent);
    agent_ = *agent;
    pipe_ = std::string(PipeAddressPrefix) + "kelvo-test-" + std::to_string(counter_);
    cfg_.CADirectory = ca_->CADir();
    cfg_.CertFile = agent_.cert_file;
    cfg_.KeyFile = agent_.key_file;
    cfg_.ListenUnix = pipe_;
  }
  void TearDown() override {
    clients_.clear();
    for (auto& s : servers_) s->Stop();
    serving_.Wait();
    servers_.clear();
    SetPipeMachineRoot("");
    std::filesystem::remove_all(dir_);
  }

  // Starts a server with cfg; ListenAndServe's result lands in *result.
  Server* serve(Config cfg, ServerOptions opts = {}, errs::Status* result = nullptr,
                const std::function<void(Server&)>& routes = {}) {
    auto s = NewServer(cfg, opts);
    EXPECT_TRUE(s) << s.error()->Text();
    if (!s) return nullptr;
    Server* raw = s->get();
    if (routes) routes(*raw);
    servers_.push_back(std::move(*s));
    serving_.Go([raw, result] {
      auto st = raw->ListenAndServe();
      if (result) *result = st;
    });
    return raw;
  }

  // A client of the pipe with the agent's certificate (or none), dialled.
  Client* dial(std::string usage, capability::Capabilities caps = {}, bool certificate = true,
               const std::function<void(Client&)>& routes = {}) {
    Config c = cfg_;
    c.ListenUnix.clear();
    c.Usage = std::move(usage);
    c.Capabilities = std::make_shared<capability::Capabilities>(std::move(caps));
    auto cl = certificate ? NewClient(c) : NewUnauthenticatedClient(c);
    EXPECT_TRUE(cl) << cl.error()->Text();
    if (!cl) return nullptr;
    if (routes) routes(**cl);
    // The server may still be setting up its pipe.
    auto st = (*cl)->DialBackgroundAndWait(20s, "agent-1", {pipe_});
    EXPECT_TRUE(st) << st.error()->Text();
    clients_.push_back(std::move(*cl));
    return clients_.back().get();
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  std::unique_ptr<TestAuthority> ca_;
  TestAuthority::Issued agent_;
  std::string pipe_;
  Config cfg_;
  util::ManualClock clock_;  // outlives the servers that wait on it
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<Client>> clients_;
  sync::WaitGroup serving_;
};

TEST_F(ServerTest, RequestsBothWays) {
  Server* srv = serve(cfg_, {}, nullptr, [](Server& s) {
    s.HandleCtx(cli::StatusRequest{}, [](const sync::Context&, Conn& c, const apipb::v1::Message& m) {
      cli::StatusResponse r;
      r.set_cpu_used(7);
      return c.Respond(m, r);
    });
  });
  const std::string usage = cliUsage();
  Client* c = dial(usage, {}, true, [](Client& cl) {
    cl.HandleCtx(cli::InfoRequest{}, [](const sync::Context&, Conn& c, const apipb::v1::Message& m) {
      cli::InfoResponse r;
      r.set_agent_id(c.EndpointID());
      return c.Respond(m, r);
    });
  });
  ASSERT_TRUE(c);

  cli::StatusResponse status;
  ASSERT_TRUE(c->Request(cli::StatusRequest{}, status));
  EXPECT_EQ(status.cpu_used(), 7u);

  const ConnID id = "agent-1/" + usage;
  EXPECT_THAT(srv->Endpoints(), UnorderedElementsAre(id));
  cli::InfoResponse info;
  ASSERT_TRUE(srv->RequestCtx(sync::Context::Background(), id, cli::InfoRequest{}, info));
  EXPECT_EQ(info.agent_id(), "agent-1");

  auto missing = srv->Request("agent-2", cli::InfoRequest{}, info);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::HasCode(missing.error(), ErrCodeNoConnections));
}

TEST_F(ServerTest, BroadcastCLIReachesTheAgentsLocalClientsOnly) {
  // A second identity is admitted so that a look-alike ID exists.
  Config cfg = cfg_;
  cfg.VerifyPeerCommonName = [](const std::string&) -> errs::Status { return {}; };
  Server* srv = serve(cfg);
  std::mutex mu;
  std::map<std::string, int> got;
  auto counting = [&](const std::string& name) {
    return [&, name](Client& cl) {
      cl.HandleCtx(cli::CheckinRequest{}, [&, name](const sync::Context&, Conn&, const apipb::v1::Message&) {
        std::lock_guard lock(mu);
        ++got[name];
        return errs::Ok();
      });
    };
  };
  dial(cliUsage(), {}, true, counting("cli-1"));
  dial(cliUsage(), {}, true, counting("cli-2"));
  dial("", {}, true, counting("bare"));
  dial("tray", {}, true, counting("tray"));
  {
    auto lookalike = ca_->Issue("agent-12", "lookalike");
    ASSERT_TRUE(lookalike);
    Config c = cfg_;
    c.ListenUnix.clear();
    c.CertFile = lookalike->cert_file;
    c.KeyFile = lookalike->key_file;
    c.Usage = cliUsage();
    auto cl = NewClient(c);
    ASSERT_TRUE(cl);
    counting("lookalike")(**cl);
    ASSERT_TRUE((*cl)->DialBackgroundAndWait(20s, "agent-1", {pipe_}));
    clients_.push_back(std::move(*cl));
  }
  ASSERT_TRUE(testing::Eventually([&] { return srv->Endpoints().size() == 5; }));

  EXPECT_TRUE(srv->ConnectedCLI("agent-1"));
  EXPECT_TRUE(srv->Connected("agent-1"));
  EXPECT_FALSE(srv->ConnectedCLI("agent-2"));
  ASSERT_TRUE(srv->BroadcastCLI("agent-1", cli::CheckinRequest{}));
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= 2;
  }));
  ASSERT_TRUE(srv->Broadcast("agent-1", cli::CheckinRequest{}));  // the bare ID only
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return got.contains("bare");
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::map<std::string, int>{{"bare", 1}, {"cli-1", 1}, {"cli-2", 1}}));
  }
  auto none = srv->BroadcastCLI("agent-2", cli::CheckinRequest{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::HasCode(none.error(), ErrCodeNoConnections));
}

TEST_F(ServerTest, DisconnectEvictsGracefullyOrByForce) {
  Server* srv = serve(cfg_, {.clock = &clock_});
  struct Case {
    std::string name;
    capability::Capabilities caps;
  };
  for (const Case& tc : std::vector<Case>{
           {"graceful", {capability::AgentGracefulDisconnect}},
           {"forced", {}},
       }) {
    SCOPED_TRACE(tc.name);
    const std::string usage = cliUsage();
    Client* c = dial(usage, tc.caps);
    ASSERT_TRUE(c);
    const ConnID id = "agent-1/" + usage;
    ASSERT_TRUE(testing::Eventually([&] { return srv->Connected(id); }));
    EXPECT_EQ(srv->Disconnect(id, "replaced"), 1u);
    // The graceful peer closes on request; the 10 s limit is never reached.
    EXPECT_TRUE(testing::Eventually([&] { return !srv->Connected(id) && !c->Connected(); }));
  }
  EXPECT_EQ(srv->Disconnect("agent-1/cli_none", "replaced"), 0u);
}

// A peer that announced graceful disconnect but never acts on the request:
// its stream stays open and nothing reads it.
TEST_F(ServerTest, GracefulDisconnectThatIsIgnoredIsForcedAfterTenSeconds) {
  Server* srv = serve(cfg_, {.clock = &clock_});
  // The stream lives under this context; its end would close the connection
  // too, so it must outlast every wait below.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 120s);
  sync::Defer stop([c = cancel] { c(); });
  errs::Result<std::unique_ptr<grpc::ByteStream>> raw = std::unexpected(errs::New("not dialled"));
  // The raw client's own waits (busy pipe, stream header) run on a clock of
  // their own, so the server's graceful wait is the only waiter on clock_.
  util::ManualClock peerClock;
  while (!ctx.Done() && !(raw = DialNamedPipe(ctx, pipe_, peerClock))) (void)ctx.Sleep(5ms);
  ASSERT_TRUE(raw) << raw.error()->Text();
  auto pool = LoadCertPool("", ca_->CADir());
  ASSERT_TRUE(pool);
  auto tls = NewTLSConfig(*pool, agent_.cert_pem, agent_.key_pem, "agent-1", slog::Default());
  ASSERT_TRUE(tls);
  auto secured = (*tls)->Handshake(ctx, std::move(*raw));
  ASSERT_TRUE(secured) << secured.error()->Text();
  auto cc = grpc::ClientConn::New(std::move(*secured), {});
  sync::Defer closeCC([cc] { cc->Close(); });
  Config cfg = cfg_;
  cfg.Capabilities = std::make_shared<capability::Capabilities>(
      capability::Capabilities{capability::AgentGracefulDisconnect});
  const std::string usage = cliUsage();
  auto opened = OpenClientStream(ctx, *cc, cfg, modeAuthenticatedTLS, usage, std::nullopt, PurposeDefault, true,
                                 {.clock = &peerClock});
  ASSERT_TRUE(opened) << opened.error()->Text();

  const ConnID id = "agent-1/" + usage;
  ASSERT_TRUE(testing::Eventually([&] { return srv->Connected(id); }));
  EXPECT_EQ(srv->Disconnect(id, "replaced"), 1u);
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the graceful wait
  clock_.Advance(10s - 1ms);
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_TRUE(srv->Connected(id));
  clock_.Advance(1ms);
  EXPECT_TRUE(testing::Eventually([&] { return !srv->Connected(id); }));
}

TEST_F(ServerTest, StopDrainsHandlersForAtMostTheLimit) {
  Config cfg = cfg_;
  cfg.HandlerDrainTimeout = 3s;
  errs::Status result = std::unexpected(errs::New("not returned"));
  // Shared with the handler, which outlives the drain by design.
  auto entered = std::make_shared<sync::Event>(), release = std::make_shared<sync::Event>();
  Server* srv = serve(cfg, {.clock = &clock_}, &result, [&](Server& s) {
    s.HandleCtx(cli::CheckinRequest{}, [entered, release](const sync::Context&, Conn&, const apipb::v1::Message&) {
      entered->Fire();
      release->WaitFor(60s);  // ignores its cancelled context, as a stuck handler would
      return errs::Ok();
    });
  });
  Client* c = dial(cliUsage());
  ASSERT_TRUE(c);

  struct sink final : slog::Writer {
    std::mutex mu;
    std::string text;
    errs::Status Write(std::span<const std::byte> d) override {
      std::lock_guard lock(mu);
      text.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {};
    }
  };
  auto logs = std::make_shared<sink>();
  auto previous = slog::SetDefaultHandler(slog::NewJSONHandler(logs));
  sync::Defer restore([&] { slog::SetDefaultHandler(previous); });

  ASSERT_TRUE(c->Send(cli::CheckinRequest{}));
  ASSERT_TRUE(entered->WaitFor(20s));
  srv->Stop();
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the drain's limit
  clock_.Advance(3s);
  auto bounded = sync::WithTimeout(sync::Context::Background(), 20s).first;
  ASSERT_TRUE(srv->WaitListen(bounded));
  ASSERT_TRUE(serving_.Wait(bounded));  // the result is stored after ListenAndServe returned
  EXPECT_TRUE(result) << result.error()->Text();
  EXPECT_FALSE(release->Fired());  // returned while the handler still ran
  release->Fire();
  std::lock_guard lock(logs->mu);
  EXPECT_THAT(logs->text, HasSubstr("Timed out waiting for in-flight API receive handlers"));
}

TEST_F(ServerTest, CertificateLessPipeClientIsRegisteredUnderThePipePathAndRefused) {
  Server* srv = serve(cfg_, {}, nullptr, [](Server& s) {
    // The guard of the local handlers: only holders of the agent's own key.
    s.HandleCtx(
        cli::StatusRequest{},
        [](const sync::Context&, Conn& c, const apipb::v1::Message& m) { return c.Respond(m, cli::StatusResponse{}); },
        [&s](const sync::Context&, Conn& c, const apipb::v1::Message&) -> errs::Status {
          if (c.RemoteEndpointID() != s.ID()) return std::unexpected(errs::New("unknown caller"));
          return {};
        });
  });
  Client* anon = dial(cliUsage(), {}, false);
  ASSERT_TRUE(anon);
  ASSERT_TRUE(testing::Eventually([&] { return srv->Connected(pipe_); }));
  auto conn = srv->Conn(pipe_);
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->RemoteEndpointID(), "");
  auto creds = srv->PeerCredentialsOf(**conn);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->uid, static_cast<int64_t>(::getuid()));

  cli::StatusResponse r;
  auto refused = anon->Request(cli::StatusRequest{}, r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::HasCode(refused.error(), ErrCodeUnauthorized)) << refused.error()->Text();

  Client* cli = dial(cliUsage());
  ASSERT_TRUE(cli);
  EXPECT_TRUE(cli->Request(cli::StatusRequest{}, r));
}

// A validator's refusal ends the stream, but the connection was registered
// before the validators ran: observers see it come and go once each.
TEST_F(ServerTest, ConnectionRejectedByValidatorIsAnnouncedAndWithdrawn) {
  auto bus = std::make_shared<RecordingBus>();
  Config cfg = cfg_;
  cfg.Events = bus;
  std::atomic<int> asked{0};
  cfg.Validators = std::make_shared<std::vector<ConnValidator>>(std::vector<ConnValidator>{
      [&](const sync::Context&, const ConnInfo& info) -> errs::Status {
        ++asked;
        if (info.RemoteEndpointID() == "agent-1") return std::unexpected(errs::New("not today"));
        return {};
      }});
  Server* srv = serve(cfg);
  ASSERT_TRUE(srv);
  // The one dial below must find the pipe there.
  ASSERT_TRUE(srv->WaitListening(sync::WithTimeout(sync::Context::Background(), 60s).first));

  Config c = cfg_;
  c.ListenUnix.clear();
  c.Usage = cliUsage();
  auto cl = NewClient(c);
  ASSERT_TRUE(cl) << cl.error()->Text();
  const ConnID id = "agent-1/" + c.Usage;
  // The stream opens (the header goes out before validation) and then ends.
  (void)(*cl)->Dial("agent-1", pipe_);
  auto count = [&](std::string_view state) {
    auto entries = bus->Entries();
    return std::ranges::count_if(entries, [&](const RecordingBus::Entry& e) {
      return e.event.State == state && e.event.ConnectionID == id;
    });
  };
  ASSERT_TRUE(testing::Eventually([&] { return count("disconnected") == 1; }));
  EXPECT_EQ(count("connected"), 1);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(srv->Connected(id));
  (*cl)->Stop();
}

// The readiness signal: once it is given, a single dial reaches the pipe;
// a server that never listens reports that instead of leaving its waiter
// hanging.
TEST_F(ServerTest, WaitListeningSignalsTheOpenListeners) {
  auto ctx = sync::WithTimeout(sync::Context::Background(), 60s).first;
  Server* srv = serve(cfg_);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->WaitListening(ctx));
  util::ManualClock never;  // no retry: the first attempt must get through
  auto raw = DialNamedPipe(ctx, pipe_, never);
  EXPECT_TRUE(raw) << raw.error()->Text();

  // A server whose pipe cannot be made: a folder holds its path.
  Config blocked = cfg_;
  blocked.ListenUnix = pipe_ + "-blocked";
  const auto in = *platform::winsim::Machine((dir_ / "machine").string()).MapPath(blocked.ListenUnix);
  std::filesystem::create_directories(std::filesystem::path(in) / "held");
  Server* second = serve(blocked);
  ASSERT_TRUE(second);
  auto st = second->WaitListening(ctx);
  EXPECT_FALSE(st);
}

// Over TCP every transport connection has its own address, so one endpoint
// (the same certificate and usage) that connects twice has two connections
// under one ID: the newer one answers lookups, broadcasts reach both, and
// the older one carries on when the newer goes.
TEST_F(ServerTest, SeveralConnectionsOfOneEndpointOverTCP) {
  Config cfg = cfg_;
  cfg.ListenUnix.clear();
  cfg.ListenTCP = "127.0.0.1:0";
  Server* srv = serve(cfg);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->WaitListening(sync::WithTimeout(sync::Context::Background(), 60s).first));
  const std::string address = srv->TCPAddress();
  ASSERT_FALSE(address.empty());

  const std::string usage = cliUsage();
  const ConnID id = "agent-1/" + usage;
  struct End {
    std::unique_ptr<Client> client;
    std::shared_ptr<std::atomic<int>> got = std::make_shared<std::atomic<int>>(0);
  };
  std::vector<End> ends(2);
  for (size_t i = 0; i < ends.size(); ++i) {
    Config c = cfg_;
    c.ListenUnix.clear();
    c.Usage = usage;
    auto cl = NewClient(c);
    ASSERT_TRUE(cl) << cl.error()->Text();
    ends[i].client = std::move(*cl);
    ends[i].client->HandleCtx(cli::CheckinRequest{}, [got = ends[i].got, i](const sync::Context&, Conn& conn,
                                                                             const apipb::v1::Message& m) {
      ++*got;
      cli::InfoResponse r;
      r.set_agent_id("end-" + std::to_string(i));
      return m.message_id().empty() ? errs::Ok() : conn.Respond(m, r);
    });
    ASSERT_TRUE(ends[i].client->Dial("agent-1", address));
    // Lookups and requests go to the newest connection of the ID.
    ASSERT_TRUE(testing::Eventually([&] {
      cli::InfoResponse r;
      return srv->Request(id, cli::CheckinRequest{}, r) && r.agent_id() == "end-" + std::to_string(i);
    }));
  }
  EXPECT_THAT(srv->Endpoints(), ::testing::ElementsAre(id));
  auto a = srv->Conn(id);
  ASSERT_TRUE(a);

  // A broadcast reaches both.
  const int before0 = ends[0].got->load(), before1 = ends[1].got->load();
  ASSERT_TRUE(srv->Broadcast(id, cli::CheckinRequest{}));
  EXPECT_TRUE(testing::Eventually(
      [&] { return ends[0].got->load() == before0 + 1 && ends[1].got->load() == before1 + 1; }));

  // The newer one goes; the older one still serves the ID.
  ends[1].client->Stop();
  ASSERT_TRUE(testing::Eventually([&] {
    auto r2 = cli::InfoResponse();
    return srv->Connected(id) && srv->Request(id, cli::CheckinRequest{}, r2) && r2.agent_id() == "end-0";
  }));
  ends[0].client->Stop();
  EXPECT_TRUE(testing::Eventually([&] { return !srv->Connected(id); }));
}

// A pipe exists while any handle of it is open, its server's or a
// client's: a local user's program that opened it and keeps the handle
// across the service's stop keeps the pipe. The next server serves it all
// the same, as it does a pipe another server still serves (every later
// client reaches the new one; the old one keeps its own) and whatever a
// dead server left at the path.
TEST_F(ServerTest, ANewServerServesThePipeWhateverHoldsIt) {
  errs::Status first = std::unexpected(errs::New("not returned"));
  serve(cfg_, {}, &first);
  ASSERT_TRUE(dial(cliUsage()));
  auto held = DialNamedPipe(sync::Context::Background(), pipe_);
  ASSERT_TRUE(held) << held.error()->Text();
  servers_.front()->Stop();
  serving_.Wait();
  EXPECT_TRUE(first) << first.error()->Text();
  clients_.clear();

  errs::Status next = std::unexpected(errs::New("not returned"));
  Server* restarted = serve(cfg_, {}, &next);
  const std::string back = cliUsage();
  ASSERT_TRUE(dial(back));
  EXPECT_TRUE(testing::Eventually([&] { return restarted->Connected("agent-1/" + back); }));

  // A second server beside a live one.
  Client* old = clients_.back().get();
  Server* second = serve(cfg_);
  const std::string usage = cliUsage();
  ASSERT_TRUE(dial(usage));
  EXPECT_TRUE(testing::Eventually([&] { return second->Connected("agent-1/" + usage); }));
  EXPECT_TRUE(old->Connected());

  // What a dead server left behind is removed.
  held->reset();
  clients_.clear();
  for (auto& s : servers_) s->Stop();
  serving_.Wait();
  EXPECT_TRUE(next) << next.error()->Text();
  auto socket = *platform::winsim::Machine((dir_ / "machine").string()).MapPath(pipe_);
  std::ofstream(socket) << "left over";
  serve(cfg_);
  EXPECT_TRUE(dial(cliUsage()));
}

TEST_F(ServerTest, QUICNeedsAnAuthenticatedTLSEndpoint) {
  Config cfg;
  cfg.ListenQUIC = "127.0.0.1:0";
  auto s = NewPlaintextServer(cfg, "agent-1");
  ASSERT_TRUE(s);
  auto st = (*s)->ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "quic requires an authenticated TLS endpoint");
}

// Runs under ThreadSanitizer too: clients and the server request each other
// while the server stops and a new one takes the pipe over. Every wait is
// bounded by the test's context.
TEST_F(ServerTest, StressRequestsBothWaysWhileServersRestart) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 60s);
  auto routes = [](Server& s) {
    s.HandleCtx(cli::StatusRequest{}, [](const sync::Context&, Conn& c, const apipb::v1::Message& m) {
      return c.Respond(m, cli::StatusResponse{});
    });
  };
  std::atomic<int> toServer{0}, toClients{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  Server* current = serve(cfg_, {}, nullptr, routes);

  constexpr int kClients = 4;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    Config c = cfg_;
    c.ListenUnix.clear();
    c.Usage = cliUsage();
    auto cl = NewClient(c);
    ASSERT_TRUE(cl);
    (*cl)->HandleCtx(cli::InfoRequest{}, [](const sync::Context&, Conn& conn, const apipb::v1::Message& m) {
      return conn.Respond(m, cli::InfoResponse{});
    });
    clients.push_back(std::move(*cl));
  }
  sync::WaitGroup workers;
  sync::Defer stopWorkers([&] {
    done = true;
    workers.Wait();
  });
  for (auto& cl : clients) {
    workers.Go([&, c = cl.get()] {
      while (!done && !ctx.Done()) {
        if (!c->Connected() && !c->Dial("agent-1", pipe_)) {
          (void)ctx.Sleep(5ms);
          continue;
        }
        cli::StatusResponse r;
        auto [rctx, rcancel] = sync::WithTimeout(ctx, 5s);
        if (c->RequestCtx(rctx, cli::StatusRequest{}, r)) ++toServer;
        rcancel();
      }
    });
  }
  workers.Go([&] {
    while (!done && !ctx.Done()) {
      Server* s;
      {
        std::lock_guard lock(mu);
        s = current;
      }
      for (const auto& id : s->Endpoints()) {
        cli::InfoResponse r;
        auto [rctx, rcancel] = sync::WithTimeout(ctx, 5s);
        if (s->RequestCtx(rctx, id, cli::InfoRequest{}, r)) ++toClients;
        rcancel();
      }
      (void)ctx.Sleep(1ms);
    }
  });

  auto progress = [&](int server_goal, int client_goal) {
    while (!ctx.Done() && (toServer < server_goal || toClients < client_goal)) (void)ctx.Sleep(2ms);
    return !ctx.Done();
  };
  for (int cycle = 1; cycle <= 4; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(progress(toServer + 20, toClients + 10));
    current->Stop();
    ASSERT_TRUE(current->WaitListen(ctx));
    std::lock_guard lock(mu);
    current = serve(cfg_, {}, nullptr, routes);
  }
  ASSERT_TRUE(progress(toServer + 20, toClients + 10));
  done = true;
  workers.Wait();
}

}  // namespace
}  // namespace kelvo::common::api
