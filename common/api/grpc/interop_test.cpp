// Our wire layer against the official gRPC C++ library, both ways, on the
// real stream service.
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apipb/v1/api.grpc.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/certs.h"
#include "common/api/grpc/testing/guard.h"
#include "common/sync/sync.h"

// The official library's DNS resolver (c-ares) keeps a few bytes for the
// life of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace kelvo::common::api::grpc {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Pair;
using PbMessage = ::apipb::v1::Message;

using testing::kStreamMethod;
constexpr int kLimit = 16 << 20;

using testing::Guard;

// A message whose encoding is exactly n bytes (n >= 2^21 + 5 or small).
PbMessage OfSize(size_t n) {
  PbMessage m;
  size_t data = n >= (1u << 21) + 5 ? n - 5 : n - 2;
  m.add_data(std::string(data, 'd'));
  EXPECT_EQ(m.ByteSizeLong(), n);
  return m;
}

PbMessage WithID(const std::string& id) {
  PbMessage m;
  m.set_message_id(id);
  return m;
}

std::string Encode(const PbMessage& m) { return m.SerializeAsString(); }

class OfficialService final : public ::apipb::v1::StreamService::Service {
 public:
  ::grpc::Status CreateStream(::grpc::ServerContext* ctx,
                              ::grpc::ServerReaderWriter<PbMessage, PbMessage>* rw) override {
    std::string mode;
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size()), val(v.data(), v.size());
      if (key == "mode") mode = val;
      if (key.starts_with("x-")) ctx->AddInitialMetadata("echo-" + key, val);
    }
    ctx->AddInitialMetadata("version", "2.0");
    rw->SendInitialMetadata();
    if (mode == "fail") return {::grpc::StatusCode::PERMISSION_DENIED, "denied: caf\xc3\xa9"};
    if (mode == "wait") {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      saw_cancel = true;
      return ::grpc::Status::CANCELLED;
    }
    PbMessage m;
    while (rw->Read(&m)) rw->Write(m);
    ctx->AddTrailingMetadata("done", "yes");
    return ::grpc::Status::OK;
  }
  std::atomic<bool> saw_cancel{false};
};

class OfficialServer {
 public:
  explicit OfficialServer(const testing::TestPKI* pki) {
    ::grpc::ServerBuilder b;
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    if (pki) {
      ::grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      o.pem_root_certs = pki->ca.cert_pem;
      o.pem_key_cert_pairs.push_back({pki->server.key_pem, pki->server.cert_pem});
      creds = ::grpc::SslServerCredentials(o);
    }
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterService(&service);
    b.SetMaxReceiveMessageSize(kLimit);
    b.SetMaxSendMessageSize(kLimit);
    server_ = b.BuildAndStart();
  }
  ~OfficialServer() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  OfficialService service;

 private:
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

std::shared_ptr<ClientConn> DialOfficial(const OfficialServer& s, const testing::TestPKI* pki, ClientOptions co = {}) {
  std::shared_ptr<TLSContext> tls;
  if (pki) {
    tls = *NewClientTLS({.cert_pem = pki->client.cert_pem,
                         .key_pem = pki->client.key_pem,
                         .ca_pem = pki->ca.cert_pem,
                         .server_name = "localhost"});
  }
  auto c = Dial(Guard(), "tcp", s.Address(), tls, co);
  EXPECT_TRUE(c) << c.error()->Text();
  return *c;
}

class OurClient : public ::testing::TestWithParam<bool> {};

TEST_P(OurClient, EchoesWithMetadataAgainstOfficialServer) {
  auto pki = testing::MakePKI();
  OfficialServer server(GetParam() ? &pki : nullptr);
  auto conn = DialOfficial(server, GetParam() ? &pki : nullptr);
  auto call = conn->NewStream(Guard(), kStreamMethod, {{"x-multi", "a"}, {"x-multi", "b"}, {"x-bin", "\x01\x02"}});
  ASSERT_TRUE(call);
  auto header = (*call)->Header(Guard());
  ASSERT_TRUE(header) << header.error()->Text();
  EXPECT_THAT(*header, Contains(Pair("version", "2.0")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-multi", "a")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-multi", "b")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-bin", "\x01\x02")));
  for (int i = 0; i < 5; ++i) {
    auto m = WithID("m_" + std::to_string(i));
    ASSERT_TRUE((*call)->Send(Guard(), Encode(m)));
    auto got = (*call)->Recv(Guard());
    ASSERT_TRUE(got) << got.error()->Text();
    PbMessage back;
    ASSERT_TRUE(back.ParseFromString(*got));
    EXPECT_EQ(back.message_id(), m.message_id());
  }
  ASSERT_TRUE((*call)->CloseSend());
  auto end = (*call)->Recv(Guard());
  ASSERT_FALSE(end);
  EXPECT_TRUE(errs::Is(end.error(), EndOfStream())) << end.error()->Text();
  EXPECT_THAT((*call)->Trailer(), Contains(Pair("done", "yes")));
}

INSTANTIATE_TEST_SUITE_P(PlainAndMutualTLS, OurClient, ::testing::Bool());

TEST(OurClientInterop, LimitsStatusCancelDeadlineUnimplemented) {
  OfficialServer server(nullptr);
  ClientOptions co;
  co.max_send_message = kLimit + 1;
  auto conn = DialOfficial(server, nullptr, co);
  {
    auto call = conn->NewStream(Guard(), kStreamMethod);
    ASSERT_TRUE((*call)->Send(Guard(), Encode(OfSize(kLimit))));
    auto got = (*call)->Recv(Guard());
    ASSERT_TRUE(got) << got.error()->Text();
    EXPECT_EQ(got->size(), size_t(kLimit));
  }
  {
    auto call = conn->NewStream(Guard(), kStreamMethod);
    ASSERT_TRUE((*call)->Send(Guard(), Encode(OfSize(kLimit + 1))));
    auto r = (*call)->Recv(Guard());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), Code::kResourceExhausted) << r.error()->Text();
  }
  {
    auto call = conn->NewStream(Guard(), kStreamMethod, {{"mode", "fail"}});
    auto r = (*call)->Recv(Guard());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), Code::kPermissionDenied);
    EXPECT_EQ(MessageOf(r.error()), "denied: caf\xc3\xa9");
  }
  {
    auto call = conn->NewStream(Guard(), "/apipb.v1.StreamService/Nope");
    auto r = (*call)->Recv(Guard());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), Code::kUnimplemented);
  }
  {
    auto call = conn->NewStream(Guard(), kStreamMethod, {{"mode", "wait"}});
    ASSERT_TRUE((*call)->Header(Guard()));
    (*call)->Cancel();
    auto r = (*call)->Recv(Guard());
    EXPECT_EQ(CodeOf(r.error()), Code::kCanceled);
    while (!server.service.saw_cancel) std::this_thread::sleep_for(5ms);
  }
  {
    server.service.saw_cancel = false;
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 200ms);
    auto call = conn->NewStream(ctx, kStreamMethod, {{"mode", "wait"}});
    auto r = (*call)->Recv(Guard());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), Code::kDeadlineExceeded);
    while (!server.service.saw_cancel) std::this_thread::sleep_for(5ms);
    cancel();
  }
}

// ---- the official client against our server ----

class OurServer {
 public:
  explicit OurServer(const testing::TestPKI* pki) : listener_(*ListenTCP("127.0.0.1:0")) {
    if (pki) {
      tls_ = *NewServerTLS({.cert_pem = pki->server.cert_pem,
                            .key_pem = pki->server.key_pem,
                            .ca_pem = pki->ca.cert_pem,
                            .require_client_cert = true});
    }
  }
  ~OurServer() {
    server.Stop();
    wg_.Wait();
  }
  void Start() {
    wg_.Go([this] { (void)server.Serve(*listener_, tls_); });
  }
  std::string Port() const { return listener_->Address().substr(listener_->Address().rfind(':') + 1); }
  Server server;

 private:
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<TLSContext> tls_;
  sync::WaitGroup wg_;
};

std::unique_ptr<::apipb::v1::StreamService::Stub> OfficialStub(const OurServer& s, const testing::TestPKI* pki) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kLimit);
  args.SetMaxSendMessageSize(2 * kLimit);
  std::shared_ptr<::grpc::ChannelCredentials> creds = ::grpc::InsecureChannelCredentials();
  if (pki) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = pki->ca.cert_pem;
    o.pem_private_key = pki->client.key_pem;
    o.pem_cert_chain = pki->client.cert_pem;
    creds = ::grpc::SslCredentials(o);
  }
  return ::apipb::v1::StreamService::NewStub(::grpc::CreateCustomChannel("localhost:" + s.Port(), creds, args));
}

errs::Status EchoHandler(ServerStream& s) {
  Metadata header = {{"version", "2.0"}};
  for (const auto& [k, v] : s.ClientMetadata())
    if (k.starts_with("x-")) header.emplace_back("echo-" + k, v);
  if (auto st = s.SendHeader(header); !st) return st;
  s.SetTrailer({{"done", "yes"}});
  for (;;) {
    auto m = s.Recv(Guard());
    if (!m) return errs::Is(m.error(), EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
    if (auto st = s.Send(Guard(), *m); !st) return st;
  }
}

class OfficialClient : public ::testing::TestWithParam<bool> {};

TEST_P(OfficialClient, EchoesWithMetadataAgainstOurServer) {
  auto pki = testing::MakePKI();
  OurServer server(GetParam() ? &pki : nullptr);
  std::atomic<bool> peer_ok{false};
  server.server.Handle(kStreamMethod, [&](ServerStream& s) {
    peer_ok = !GetParam() || !s.Peer().cert_chain_der.empty();
    return EchoHandler(s);
  });
  server.Start();
  auto stub = OfficialStub(server, GetParam() ? &pki : nullptr);
  ::grpc::ClientContext cc;
  cc.AddMetadata("x-multi", "a");
  cc.AddMetadata("x-multi", "b");
  cc.AddMetadata("x-bin", std::string("\0\xff", 2));
  cc.set_deadline(std::chrono::system_clock::now() + 30s);
  auto rw = stub->CreateStream(&cc);
  rw->WaitForInitialMetadata();
  std::multimap<std::string, std::string> got_md;
  for (const auto& [k, v] : cc.GetServerInitialMetadata()) got_md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  EXPECT_EQ(got_md.count("echo-x-multi"), 2u);
  EXPECT_EQ(got_md.find("version")->second, "2.0");
  EXPECT_EQ(got_md.find("echo-x-bin")->second, std::string("\0\xff", 2));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rw->Write(WithID("m_" + std::to_string(i))));
    PbMessage back;
    ASSERT_TRUE(rw->Read(&back));
    EXPECT_EQ(back.message_id(), "m_" + std::to_string(i));
  }
  ASSERT_TRUE(rw->WritesDone());
  PbMessage none;
  EXPECT_FALSE(rw->Read(&none));
  auto status = rw->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  auto trailers = cc.GetServerTrailingMetadata();
  ASSERT_EQ(trailers.count("done"), 1u);
  EXPECT_TRUE(peer_ok);
}

INSTANTIATE_TEST_SUITE_P(PlainAndMutualTLS, OfficialClient, ::testing::Bool());

TEST(OfficialClientInterop, LimitsStatusCancelDeadlineUnimplemented) {
  OurServer server(nullptr);
  sync::Event handler_saw_end;
  server.server.Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    std::string mode;
    for (const auto& [k, v] : s.ClientMetadata())
      if (k == "mode") mode = v;
    if (mode == "fail") return std::unexpected(NewRPCError(Code::kPermissionDenied, "denied: caf\xc3\xa9"));
    if (mode == "wait") {
      (void)s.SendHeader();
      s.Context().Wait();
      handler_saw_end.Fire();
      return {};
    }
    return EchoHandler(s);
  });
  server.Start();
  auto stub = OfficialStub(server, nullptr);
  auto deadline = [] { return std::chrono::system_clock::now() + 30s; };
  for (auto [size, ok] : {std::pair{kLimit, true}, std::pair{kLimit + 1, false}}) {
    ::grpc::ClientContext cc;
    cc.set_deadline(deadline());
    auto rw = stub->CreateStream(&cc);
    rw->Write(OfSize(size_t(size)));
    PbMessage back;
    EXPECT_EQ(rw->Read(&back), ok) << size;
    if (ok) {
      EXPECT_EQ(back.ByteSizeLong(), size_t(size));
    }
    rw->WritesDone();
    while (rw->Read(&back)) {
    }
    auto st = rw->Finish();
    EXPECT_EQ(st.error_code(), ok ? ::grpc::StatusCode::OK : ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }
  {
    ::grpc::ClientContext cc;
    cc.set_deadline(deadline());
    cc.AddMetadata("mode", "fail");
    auto rw = stub->CreateStream(&cc);
    PbMessage m;
    EXPECT_FALSE(rw->Read(&m));
    auto st = rw->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "denied: caf\xc3\xa9");
  }
  {
    // Our server without the method: the official client sees the text.
    OurServer empty(nullptr);
    empty.Start();
    auto stub2 = OfficialStub(empty, nullptr);
    ::grpc::ClientContext cc;
    cc.set_deadline(deadline());
    auto rw = stub2->CreateStream(&cc);
    PbMessage m;
    EXPECT_FALSE(rw->Read(&m));
    auto st = rw->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method CreateStream not implemented");
  }
  {
    ::grpc::ClientContext cc;
    cc.set_deadline(deadline());
    cc.AddMetadata("mode", "wait");
    auto rw = stub->CreateStream(&cc);
    rw->WaitForInitialMetadata();
    cc.TryCancel();
    auto st = rw->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::CANCELLED);
    handler_saw_end.Wait();
  }
  {
    sync::Event saw;
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 200ms);
    cc.AddMetadata("mode", "wait");
    auto rw = stub->CreateStream(&cc);
    PbMessage m;
    EXPECT_FALSE(rw->Read(&m));
    auto st = rw->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  }
}

}  // namespace
}  // namespace kelvo::common::api::grpc
