// The server's own QUIC listener: a client on the QUIC dialler carries whole
// conversations (stream opening, requests both ways) on streams of one QUIC
// connection, and the server identifies it from the QUIC handshake exactly as
// over TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/api/conn.h"
#include "common/api/grpc/grpc.h"
#include "common/api/quic/quic.h"
#include "common/api/router.h"
#include "common/api/server.h"
#include "common/api/stream.h"
#include "common/api/testing/fakes.h"
#include "common/api/trust.h"
#include "common/api/grpc/tls.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"

namespace kelvo::common::api {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::TestAuthority;
namespace cli = agentpb::cli::v1;

constexpr char kServerID[] = "agent-1";
constexpr char kClientID[] = "device-7";

std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// One logical connection of the client, on its own stream of the QUIC
// connection.
struct ClientEnd {
  std::shared_ptr<grpc::ClientConn> cc;
  std::shared_ptr<RealConn> conn;
  OpenedClientStream opened;
};

// A server of kServerID listening on QUIC only; it admits kClientID besides
// its own name, and answers InfoRequest with the connection as it sees it.
class QUICServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-quic-srv-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_ / "other");
    auto ca = TestAuthority::New(dir_.string());
    ASSERT_TRUE(ca) << ca.error()->Text();
    ca_ = std::move(*ca);
    auto server = ca_->Issue(kServerID, "server");
    auto client = ca_->Issue(kClientID, "client");
    ASSERT_TRUE(server && client);
    client_ = *client;
    server_identity_ = *server;
    auto pool = LoadCertPool("", ca_->CADir());
    ASSERT_TRUE(pool) << pool.error()->Text();
    pool_ = *pool;

    log_ = std::make_shared<slog::StringWriter>();
    previous_ = slog::SetDefaultHandler(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}));
    restoreLog_ = true;

    Config cfg;
    cfg.ListenQUIC = "127.0.0.1:0";
    cfg.CADirectory = ca_->CADir();
    cfg.CertFile = server->cert_file;
    cfg.KeyFile = server->key_file;
    cfg.VerifyPeerCommonName = [](const std::string& cn) -> errs::Status {
      if (cn == kClientID) return {};
      return std::unexpected(errs::New("unknown device", "common_name", cn));
    };
    auto s = NewServer(cfg);
    ASSERT_TRUE(s) << s.error()->Text();
    server_ = std::move(*s);
    server_->HandleCtx(cli::InfoRequest{}, [](const sync::Context&, Conn& c, const apipb::v1::Message& m) {
      cli::InfoResponse r;
      r.set_agent_id(c.ConnectionID());
      r.set_device_id(c.RemoteEndpointID());
      return c.Respond(m, r);
    });
    serving_.Go([this] { result_ = server_->ListenAndServe(); });
    ASSERT_TRUE(testing::Eventually([&] { return !server_->QUICAddress().empty(); }));
    address_ = server_->QUICAddress();
  }

  void TearDown() override {
    for (auto& e : ends_) {
      if (e.conn) e.conn->Close();
      if (e.cc) e.cc->Close();
    }
    if (quic_) (void)quic_->Close();
    if (server_) server_->Stop();
    serving_.Wait();
    EXPECT_TRUE(result_) << result_.error()->Text();
    ends_.clear();
    server_.reset();
    if (restoreLog_) slog::SetDefaultHandler(previous_);
    std::filesystem::remove_all(dir_);
  }

  // The client's half of the handshake: its certificate, and the dialling
  // side's check that the server is kServerID.
  quic::TLSConfig clientTLS(const TestAuthority::Issued& identity) {
    return quic::TLSConfig{
        .cert_pem = identity.cert_pem,
        .key_pem = identity.key_pem,
        .verify = verifyPeerCertFn(pool_, DialerCommonNameRule(kServerID, slog::Default())),
    };
  }

  // Opens a stream of the QUIC connection and runs a whole dial over it: the
  // HTTP/2 connection, stream opening with usage, and the client connection
  // with its receive loop. Client-side requests from the server are answered
  // with the usage.
  ClientEnd& open(const std::string& usage) {
    ClientEnd end;
    auto stream = quic_->OpenStream(ctx_);
    EXPECT_TRUE(stream) << stream.error()->Text();
    if (!stream) return ends_.emplace_back(std::move(end));
    end.cc = grpc::ClientConn::New(std::move(*stream), {});
    Config cfg;
    cfg.Version = "1.2.3";
    auto opened = OpenClientStream(ctx_, *end.cc, cfg, modeAuthenticatedTLS, usage, {}, PurposeDefault, true);
    EXPECT_TRUE(opened) << opened.error()->Text();
    if (!opened) return ends_.emplace_back(std::move(end));
    auto router = NewRouter();
    router->Add(cli::InfoRequest{}, [usage](const sync::Context&, Conn& c, const apipb::v1::Message& m) {
      cli::InfoResponse r;
      r.set_agent_id(usage);
      return c.Respond(m, r);
    });
    end.conn = NewConn(sync::Context::Background(), nullptr, opened->conn_id, kClientID, opened->remote_endpoint_id,
                       opened->remote_address, opened->capabilities, opened->version, std::nullopt, router);
    end.conn->AddStream(std::move(opened->stream), PurposeDefault, nullptr);
    end.opened = std::move(*opened);
    serving_.Go([conn = end.conn] { (void)conn->StartAndWaitRecv(); });
    return ends_.emplace_back(std::move(end));
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  std::unique_ptr<TestAuthority> ca_;
  TestAuthority::Issued client_, server_identity_;
  CertPoolPtr pool_;
  std::shared_ptr<slog::StringWriter> log_;
  slog::HandlerPtr previous_;
  bool restoreLog_ = false;
  sync::Context ctx_ = sync::WithTimeout(sync::Context::Background(), 60s).first;
  std::unique_ptr<Server> server_;
  errs::Status result_;
  std::string address_;
  std::unique_ptr<quic::Connection> quic_;
  std::vector<ClientEnd> ends_;
  sync::WaitGroup serving_;
};

TEST_F(QUICServerTest, TwoConnectionsOnOneQUICConnection) {
  auto dialled = quic::Dial(ctx_, address_, clientTLS(client_));
  ASSERT_TRUE(dialled) << dialled.error()->Text();
  quic_ = std::move(*dialled);
  ends_.reserve(2);
  ClientEnd& a = open("a");
  ClientEnd& b = open("b");
  ASSERT_TRUE(a.conn && b.conn);
  // The client read the server's ID from the QUIC handshake too.
  EXPECT_EQ(a.opened.remote_endpoint_id, kServerID);
  EXPECT_EQ(b.opened.remote_endpoint_id, kServerID);

  const std::string idA = std::string(kClientID) + "/a", idB = std::string(kClientID) + "/b";
  ASSERT_TRUE(testing::Eventually([&] { return server_->Endpoints().size() == 2; }));
  EXPECT_THAT(server_->Endpoints(), UnorderedElementsAre(idA, idB));
  auto connA = server_->Conn(idA);
  auto connB = server_->Conn(idB);
  ASSERT_TRUE(connA && connB);
  // Both streams of the one QUIC connection share its remote address; the
  // peer's ID comes from the chain of the QUIC handshake.
  EXPECT_EQ((*connA)->RemoteEndpointAddress(), "127.0.0.1:" + Port(quic_->LocalAddress()));
  EXPECT_EQ((*connA)->RemoteEndpointAddress(), (*connB)->RemoteEndpointAddress());
  EXPECT_EQ((*connA)->RemoteEndpointID(), kClientID);
  EXPECT_EQ((*connB)->RemoteEndpointID(), kClientID);
  EXPECT_EQ((*connA)->RemoteEndpointVersion(), "1.2.3");

  // Requests both ways, each on its own connection.
  for (auto* end : {&a, &b}) {
    cli::InfoResponse r;
    ASSERT_TRUE(end->conn->Request(cli::InfoRequest{}, r));
    EXPECT_EQ(r.device_id(), kClientID);
    EXPECT_EQ(r.agent_id(), std::string(kClientID) + "/" + (end == &a ? "a" : "b"));
  }
  for (const auto& [id, usage] : {std::pair{idA, "a"}, std::pair{idB, "b"}}) {
    cli::InfoResponse r;
    auto st = server_->Request(id, cli::InfoRequest{}, r);
    ASSERT_TRUE(st) << st.error()->Text();
    EXPECT_EQ(r.agent_id(), usage);
  }

  // Ending one conversation ends only its stream: the other connection and
  // the QUIC connection under it stay.
  a.conn->Close();
  a.cc->Close();
  ASSERT_TRUE(testing::Eventually([&] { return server_->Endpoints().size() == 1; }));
  EXPECT_THAT(server_->Endpoints(), UnorderedElementsAre(idB));
  cli::InfoResponse r;
  auto st = server_->Request(idB, cli::InfoRequest{}, r);
  ASSERT_TRUE(st) << st.error()->Text();
  EXPECT_EQ(r.agent_id(), "b");
}

// Whether the server's TLS configuration over TCP (the one of the pipe too)
// admits the identity: the server's side of a handshake with it.
bool AdmittedOverTCP(const CertPoolPtr& pool, const TestAuthority::Issued& server,
                     const TestAuthority::Issued& client) {
  auto stls = NewServerTLSConfig(pool, server.cert_pem, server.key_pem, [](const std::string& cn) -> errs::Status {
    if (cn == kClientID) return {};
    return std::unexpected(errs::New("unknown device", "common_name", cn));
  });
  auto ctls = NewTLSConfig(pool, client.cert_pem, client.key_pem, kServerID, slog::Default());
  auto listener = grpc::ListenTCP("127.0.0.1:0");
  if (!stls || !ctls || !listener) return false;
  auto ctx = sync::WithTimeout(sync::Context::Background(), 20s).first;
  bool admitted = false;
  std::thread server_side([&] {
    auto raw = (*listener)->Accept();
    if (raw) admitted = bool((*stls)->Handshake(ctx, std::move(*raw)));
  });
  auto raw = grpc::DialTCP(ctx, (*listener)->Address());
  if (raw) {
    auto s = (*ctls)->Handshake(ctx, std::move(*raw));
    if (s) (*s)->Close();
  }
  server_side.join();
  return admitted;
}

// The QUIC handshake runs the same peer check as TCP: the chain must lead to
// the server's pool for client authentication and the name must pass the
// listener's rule (own name or VerifyPeerCommonName). A refused client gets
// no connection at all; each case is admitted over QUIC exactly when it is
// over TCP.
TEST_F(QUICServerTest, HandshakeRunsTheListenersPeerCheck) {
  auto other = TestAuthority::New((dir_ / "other").string());
  ASSERT_TRUE(other);
  auto foreign = (*other)->Issue(kClientID, "foreign");
  auto stranger = ca_->Issue("device-9", "stranger");
  auto self = ca_->Issue(kServerID, "self");
  auto serverOnly = ca_->Issue(kClientID, "server-only", "serverAuth");
  auto clientAuth = ca_->Issue(kClientID, "client-auth", "clientAuth");
  auto both = ca_->Issue(kClientID, "both", "serverAuth,clientAuth");
  ASSERT_TRUE(foreign && stranger && self && serverOnly && clientAuth && both);
  struct Case {
    const char* name;
    TestAuthority::Issued identity;
    const char* refusal;  // in the server's debug line; null: admitted
  } cases[] = {
      {"certificate of another authority", *foreign, "x509: "},
      {"name the rule refuses", *stranger, "unknown device"},
      {"the server's own name", *self, nullptr},
      {"name VerifyPeerCommonName admits", client_, nullptr},
      {"marked for server authentication only", *serverOnly, "x509: "},
      {"marked for client authentication only", *clientAuth, "x509: "},
      {"marked for both", *both, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdmittedOverTCP(pool_, server_identity_, c.identity), c.refusal == nullptr);
    auto log = std::make_shared<slog::StringWriter>();
    slog::SetDefaultHandler(slog::NewJSONHandler(log, {.level = slog::LevelDebug}));
    auto [ctx, cancel] = sync::WithTimeout(ctx_, 20s);
    auto conn = quic::Dial(ctx, address_, clientTLS(c.identity));
    if (!c.refusal) {
      ASSERT_TRUE(conn) << conn.error()->Text();
      EXPECT_TRUE((*conn)->Close());
      continue;
    }
    ASSERT_FALSE(conn);
    const std::string logged = log->String();
    EXPECT_THAT(logged, HasSubstr("Failed to verify peer certificate"));
    EXPECT_THAT(logged, HasSubstr(c.refusal));
  }
  EXPECT_TRUE(server_->Endpoints().empty());
}

}  // namespace
}  // namespace kelvo::common::api
