#include "common/api/quic/quic.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/certs.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::quic {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kEcho[] = "/test.Echo/Stream";

std::string Der(const std::string& pem) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_pem_base64_decode2("CERTIFICATE", &in, &out), 0);
  std::string der(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return der;
}

size_t OpenFDs() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Records every chain a verify callback sees and accepts only a peer whose
// leaf is the expected certificate.
class Checker {
 public:
  explicit Checker(std::string leaf) : leaf(std::move(leaf)) {}
  std::string leaf;
  std::atomic<bool> refuse{false};

  std::vector<std::vector<std::string>> Seen() {
    std::lock_guard l(mu);
    return seen;
  }

  std::function<errs::Status(const std::vector<std::string>&)> Fn() {
    return [this](const std::vector<std::string>& chain) -> errs::Status {
      std::lock_guard l(mu);
      seen.push_back(chain);
      if (refuse) return std::unexpected(errs::Plain("unauthorized endpoint"));
      if (chain.empty() || chain[0] != leaf) return std::unexpected(errs::Plain("unexpected remote endpoint"));
      return {};
    };
  }

 private:
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
};

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = grpc::testing::MakePKI();
    log_ = std::make_shared<slog::StringWriter>();
    previous_ = slog::SetDefaultHandler(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}));
    server_check_ = std::make_unique<Checker>(Der(pki_.client.cert_pem));
    client_check_ = std::make_unique<Checker>(Der(pki_.server.cert_pem));
  }
  void TearDown() override { slog::SetDefaultHandler(previous_); }

  TLSConfig ServerTLS() {
    return TLSConfig{.cert_pem = pki_.server.cert_pem,
                     .key_pem = pki_.server.key_pem,
                     .request_client_cert = true,
                     .verify = server_check_->Fn()};
  }
  TLSConfig ClientTLS() {
    return TLSConfig{.cert_pem = pki_.client.cert_pem, .key_pem = pki_.client.key_pem, .verify = client_check_->Fn()};
  }

  std::unique_ptr<Listener> MustListen(Settings settings = {}) {
    auto l = Listen("127.0.0.1:0", ServerTLS(), settings);
    EXPECT_TRUE(l) << l.error()->Text();
    return std::move(*l);
  }
  std::unique_ptr<Connection> MustDial(const Listener& l, Settings settings = {}) {
    auto c = Dial(ctx_, l.Address(), ClientTLS(), settings);
    EXPECT_TRUE(c) << c.error()->Text();
    return std::move(*c);
  }

  // Waits (bounded) until a log line with the message appeared; the line.
  std::string WaitForLog(std::string_view msg) {
    std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (int i = 0; i < 1000; ++i) {
      std::string all = log_->String();
      if (auto at = all.find(needle); at != std::string::npos) {
        auto begin = all.rfind('\n', at);
        return all.substr(begin == std::string::npos ? 0 : begin + 1, all.find('\n', at) - begin);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no log line " << msg << " in " << log_->String();
    return "";
  }

  sync::Context ctx_ = sync::WithTimeout(sync::Context::Background(), 30s).first;
  grpc::testing::TestPKI pki_;
  std::shared_ptr<slog::StringWriter> log_;
  slog::HandlerPtr previous_;
  std::unique_ptr<Checker> server_check_, client_check_;
};

// The whole stack: our gRPC server on the QUIC listener, a client with two
// streams of one QUIC connection, each carrying its own HTTP/2 connection.
TEST_F(QuicTest, TwoStreamsOfOneConnectionCarryFullConversations) {
  auto listener = MustListen();
  std::mutex mu;
  std::vector<grpc::PeerInfo> peers;
  grpc::Server server;
  server.Handle(kEcho, [&](grpc::ServerStream& s) -> errs::Status {
    {
      std::lock_guard l(mu);
      peers.push_back(s.Peer());
    }
    for (;;) {
      auto m = s.Recv(s.Context());
      if (!m) return errs::Is(m.error(), grpc::EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
      if (auto st = s.Send(s.Context(), *m); !st) return st;
    }
  });
  sync::WaitGroup serving;
  serving.Go([&] { (void)server.Serve(*listener, nullptr); });

  auto conn = MustDial(*listener);
  std::vector<std::shared_ptr<grpc::ClientConn>> clients;
  for (int i = 0; i < 2; ++i) {
    auto s = conn->OpenStream(ctx_);
    ASSERT_TRUE(s) << s.error()->Text();
    clients.push_back(grpc::ClientConn::New(std::move(*s), {}));
  }
  // Both conversations at once, with a message larger than the stream
  // windows so flow control has to turn over.
  sync::WaitGroup talks;
  std::atomic<int> good{0};
  for (int i = 0; i < 2; ++i) {
    talks.Go([&, i] {
      auto call = clients[i]->NewStream(ctx_, kEcho);
      ASSERT_TRUE(call) << call.error()->Text();
      std::vector<std::string> msgs = {"hello " + std::to_string(i), std::string(3 << 20, static_cast<char>('a' + i)),
                                       "bye"};
      for (const auto& m : msgs) {
        ASSERT_TRUE((*call)->Send(ctx_, m));
        auto back = (*call)->Recv(ctx_);
        ASSERT_TRUE(back) << back.error()->Text();
        ASSERT_EQ(*back, m);
      }
      ASSERT_TRUE((*call)->CloseSend());
      auto end = (*call)->Recv(ctx_);
      ASSERT_FALSE(end);
      EXPECT_TRUE(errs::Is(end.error(), grpc::EndOfStream())) << end.error()->Text();
      ++good;
    });
  }
  talks.Wait();
  EXPECT_EQ(good, 2);

  ASSERT_EQ(peers.size(), 2u);
  for (const auto& p : peers) {
    EXPECT_EQ(p.network, "quic");
    EXPECT_EQ(p.address, "127.0.0.1:" + Port(conn->LocalAddress()));
    EXPECT_TRUE(p.secure);
    EXPECT_EQ(p.tls_version, "TLSv1.3");
    ASSERT_FALSE(p.cert_chain_der.empty());
    EXPECT_EQ(p.cert_chain_der[0], Der(pki_.client.cert_pem));
  }
  // Mutual authentication: each side's check saw the other's leaf once.
  EXPECT_EQ(server_check_->Seen().size(), 1u);
  EXPECT_EQ(client_check_->Seen().size(), 1u);
  EXPECT_THAT(WaitForLog("Accepted QUIC connection"), HasSubstr("\"remote_endpoint_address\":\"127.0.0.1:"));
  EXPECT_THAT(log_->String(), HasSubstr("\"listen_quic\":\"" + listener->Address() + "\""));

  for (auto& c : clients) c->Close();
  EXPECT_TRUE(conn->Close());
  server.Stop();
  serving.Wait();
}

// A raw stream under a reader that does not read: the writer stalls within
// the window plus its own buffer, then everything arrives intact once the
// reader drains it. Closing the stream ends it cleanly (FIN after the data)
// and leaves the connection usable for another stream.
TEST_F(QuicTest, FlowControlAndStreamCloseKeepTheConnection) {
  Settings small{.stream_receive_window = 64 << 10, .stream_send_buffer = 32 << 10};
  auto listener = MustListen(small);
  auto conn = MustDial(*listener, small);
  auto client = conn->OpenStream(ctx_);
  ASSERT_TRUE(client);

  constexpr size_t kTotal = 2 << 20;
  constexpr size_t kPiece = 1000;
  std::atomic<size_t> written{0};
  sync::WaitGroup writer;
  writer.Go([&] {
    char buf[kPiece];
    for (size_t off = 0; off < kTotal; off += kPiece) {
      for (size_t i = 0; i < kPiece; ++i) buf[i] = static_cast<char>((off + i) % 251);
      ASSERT_TRUE((*client)->Write(buf, std::min(kPiece, kTotal - off)));
      written += std::min(kPiece, kTotal - off);
    }
    (*client)->Close();
  });

  auto server = listener->Accept();
  ASSERT_TRUE(server) << server.error()->Text();
  // Nobody reads yet: the writer gets at most the window and its buffer out.
  while (written < small.stream_receive_window) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(written.load(), small.stream_receive_window + small.stream_send_buffer + kPiece);

  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*server)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error()->Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.Wait();
  ASSERT_EQ(got.size(), kTotal);
  for (size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(got[i], static_cast<char>(i % 251)) << "at " << i;
  }
  (*server)->Close();

  // The stream closed on both sides; the connection carries a new one.
  auto again = conn->OpenStream(ctx_);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Write("next", 4));
  auto second = listener->Accept();
  ASSERT_TRUE(second) << second.error()->Text();
  char four[4];
  size_t have = 0;
  while (have < 4) {
    auto n = (*second)->Read(four + have, 4 - have);
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  EXPECT_EQ(std::string(four, 4), "next");
  EXPECT_EQ((*second)->Peer().address, "127.0.0.1:" + Port(conn->LocalAddress()));

  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(listener->Shutdown());
}

// Every way the handshake can be refused fails the dial; the listener never
// hands out a stream for it.
TEST_F(QuicTest, RefusedHandshakesFailTheDial) {
  struct Case {
    std::string name;
    std::function<void(TLSConfig&)> client;
    bool server_refuses = false;
    std::string want;
  };
  // The server's refusals arrive as TLS alerts inside QUIC's crypto error
  // codes: 0x178 no_application_protocol, 0x12a bad_certificate.
  std::vector<Case> cases = {
      {"other protocol", [](TLSConfig& t) { t.alpn = "h3"; }, false, "transport error 0x178"},
      {"server refuses the client's certificate", [](TLSConfig&) {}, true, "transport error 0x12a"},
      {"client refuses the server's certificate",
       [&](TLSConfig& t) {
         t.verify = [](const auto&) -> errs::Status {
           return std::unexpected(errs::Plain("unexpected remote endpoint"));
         };
       },
       false, "unexpected remote endpoint"},
      {"no client certificate", [](TLSConfig& t) { t.cert_pem = t.key_pem = ""; }, false, "transport error 0x12a"},
  };
  auto listener = MustListen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_check_->refuse = c.server_refuses;
    TLSConfig tls = ClientTLS();
    c.client(tls);
    auto [ctx, cancel] = sync::WithTimeout(ctx_, 10s);
    auto conn = Dial(ctx, listener->Address(), tls);
    ASSERT_FALSE(conn);
    EXPECT_FALSE(errs::Is(conn.error(), sync::DeadlineExceeded())) << conn.error()->Text();
    EXPECT_THAT(conn.error()->Text(), HasSubstr("unable to dial QUIC"));
    EXPECT_THAT(conn.error()->Text(), HasSubstr(c.want));
  }
  // The server's check saw the chains of the three clients that reached it,
  // leaf first; the one without a certificate came with an empty chain.
  auto seen = server_check_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][0], Der(pki_.client.cert_pem));
  EXPECT_TRUE(seen[1].empty());
  EXPECT_TRUE(listener->Shutdown());
}

// Close while a stream waits in the hand-off: the stream is dropped, Accept
// reports the closed listener, and a second Close does nothing.
TEST_F(QuicTest, CloseDropsWaitingStreamAndIsIdempotent) {
  auto listener = MustListen();
  auto conn = MustDial(*listener);
  auto first = conn->OpenStream(ctx_);
  ASSERT_TRUE(first && (*first)->Write("1", 1));
  ASSERT_TRUE(listener->Accept());  // the connection's stream thread is live
  auto waiting = conn->OpenStream(ctx_);
  ASSERT_TRUE(waiting && (*waiting)->Write("2", 1));
  // Gives the stream time to reach the hand-off; the outcome is the same if
  // it has not.
  std::this_thread::sleep_for(100ms);

  EXPECT_TRUE(listener->Shutdown());
  auto after = listener->Accept();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error()->Text(), "use of closed network connection");
  EXPECT_TRUE(listener->Shutdown());
  listener->Close();

  // The client learns that its streams ended.
  char c;
  auto r = (*waiting)->Read(&c, 1);
  EXPECT_TRUE(!r || *r == 0);
  (void)conn->Close();
}

// Each failure of Listen names its step and leaves no socket behind (the
// threads start only after the last step that can fail).
TEST_F(QuicTest, ListenFailuresLeaveNothingOpen) {
  auto taken = MustListen();
  struct Case {
    std::string name;
    std::string address;
    TLSConfig tls;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unresolvable", "no-such-host.invalid:443", ServerTLS(), "unable to resolve UDP address"},
      {"port in use", taken->Address(), ServerTLS(), "unable to listen for UDP"},
      {"no certificate", "127.0.0.1:0", TLSConfig{.verify = server_check_->Fn()}, "unable to listen for QUIC"},
      {"no peer check", "127.0.0.1:0", TLSConfig{.cert_pem = pki_.server.cert_pem, .key_pem = pki_.server.key_pem},
       "unable to listen for QUIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t fds = OpenFDs();
    auto l = Listen(c.address, c.tls);
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error()->Text(), HasSubstr(c.want));
    EXPECT_THAT(l.error()->Text(), HasSubstr("address="));
    // Other threads of the process may close descriptors meanwhile (the
    // resolver's, a finished test's); a leak can only add.
    EXPECT_LE(OpenFDs(), fds);
  }
  EXPECT_TRUE(taken->Shutdown());
}

// A connection that stays idle past the time-out is closed by QUIC itself;
// its stream-accepting thread ends with "QUIC connection closed".
TEST_F(QuicTest, IdleConnectionIsClosed) {
  Settings quick{.idle_timeout = 300ms, .keep_alive = 0s};
  auto listener = MustListen(quick);
  auto conn = MustDial(*listener, quick);
  auto s = conn->OpenStream(ctx_);
  ASSERT_TRUE(s && (*s)->Write("x", 1));
  auto served = listener->Accept();
  ASSERT_TRUE(served);

  auto line = WaitForLog("QUIC connection closed");
  EXPECT_THAT(line, HasSubstr("idle"));
  EXPECT_THAT(line, HasSubstr("\"remote_endpoint_address\":\"127.0.0.1:"));
  char c;
  auto r = (*served)->Read(&c, 1);
  EXPECT_TRUE(r && *r == 1);  // what arrived before stays readable
  r = (*served)->Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error()->Text(), HasSubstr("idle"));

  (void)conn->Close();
  EXPECT_TRUE(listener->Shutdown());
}

// A caller that gives up on OpenStream (its context ended) leaves no stream
// behind: with room for one stream, abandoned opens must not use the slot.
TEST_F(QuicTest, AbandonedOpenStreamKeepsNoSlot) {
  auto listener = MustListen(Settings{.max_incoming_streams = 1});
  auto conn = MustDial(*listener);
  // Serves every stream that arrives: reads to the end, then closes it.
  sync::WaitGroup server;
  server.Go([&] {
    for (;;) {
      auto s = listener->Accept();
      if (!s) return;
      char buf[16];
      for (auto n = (*s)->Read(buf, sizeof buf); n && *n > 0; n = (*s)->Read(buf, sizeof buf)) {
      }
      (*s)->Close();
    }
  });

  auto [gone, cancel] = sync::WithCancel(sync::Context::Background());
  cancel();
  for (int i = 0; i < 5; ++i) {
    // The loop may win the race and hand the stream over; ending it at
    // once frees the slot the same way.
    if (auto s = conn->OpenStream(gone)) (*s)->Close();
  }
  auto bounded = sync::WithTimeout(ctx_, 10s).first;
  auto s = conn->OpenStream(bounded);
  ASSERT_TRUE(s) << s.error()->Text();
  ASSERT_TRUE((*s)->Write("x", 1));
  (*s)->Close();

  EXPECT_TRUE(listener->Shutdown());
  server.Wait();
  (void)conn->Close();
}

}  // namespace
}  // namespace kelvo::common::api::quic
