/*
 * Runs real clients and servers against each other within one process, over loopback TCP, Unix
 * sockets and TLS, and checks what each end sees. The usual path is a Fixture that binds a
 * listener, a handler registered on its server, Start, and then calls opened on a connection
 * dialled at first use. Handlers run on the server's threads, so their findings come back through
 * atomics, events, a mutex or the call's own status, and a test waits for one of these before it
 * reads them. Tests that need a silent peer, a foreign identity or a failing handshake build the
 * listener and the two ends by hand.
 */
#include "common/api/grpc/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/api/grpc/compressor.h"
#include "common/api/grpc/testing/certs.h"
#include "common/api/grpc/testing/guard.h"
#include "common/api/grpc/testing/gzip.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::common::api::grpc {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Pair;

using testing::kStreamMethod;

using testing::Guard;

// kTLS is TCP with a TLS context at both ends, so code that branches on the transport treats it as
// TCP for listening and dialling.
enum class Transport { kTCP, kUnix, kTLS };

// A server on a transport of choice and a client connection to it.
class Fixture {
 public:
  // Binds the listener and makes the TLS contexts, but accepts nothing yet: Start does that, which
  // leaves the test room to register its handlers first, as Server::Handle requires.
  explicit Fixture(Transport t, ServerOptions so = {}, ClientOptions co = {}) : transport_(t), server_(so) {
    if (t == Transport::kUnix) {
      // The process id keeps test processes running side by side apart, the counter keeps fixtures
      // of one process apart: in process 4711 the first path ends in 4711-0.sock, the next in
      // 4711-1.sock.
      path_ = "/tmp/kelvo-grpc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock";
      listener_ = *ListenUnix(path_);
    } else {
      // Port 0 lets the system pick a free port; Connect asks the listener for the address that
      // came out of it.
      listener_ = *ListenTCP("127.0.0.1:0");
    }
    if (t == Transport::kTLS) {
      // Made for TLS alone. With the other transports both contexts stay null, which Serve and
      // Dial take as plaintext.
      pki_ = testing::MakePKI();
      server_tls_ = *NewServerTLS({.cert_pem = pki_.server.cert_pem,
                                   .key_pem = pki_.server.key_pem,
                                   .ca_pem = pki_.ca.cert_pem,
                                   .require_client_cert = true});
      client_tls_ = *NewClientTLS({.cert_pem = pki_.client.cert_pem,
                                   .key_pem = pki_.client.key_pem,
                                   .ca_pem = pki_.ca.cert_pem,
                                   .server_name = "localhost"});
    }
    client_options_ = co;
  }
  // The order matters: Serve returns only on Stop or a listener failure, so waiting for its thread
  // before Stop would hang. Stop also waits for running handlers, so a handler that never returns
  // hangs the test here.
  ~Fixture() {
    conn_.reset();
    server_.Stop();
    serve_.Wait();
  }
  Server& server() { return server_; }
  // Serve blocks for the server's whole life and so gets a thread of its own. The listener has
  // existed since construction, so a test may dial right after Start without waiting for that
  // thread.
  void Start() {
    serve_.Go([this] { (void)server_.Serve(*listener_, server_tls_); });
  }
  // Dials a new connection on each call, unlike conn(), which keeps one. A failure is recorded
  // with EXPECT and returned as null, since ASSERT can't be used in a function that returns a
  // value.
  std::shared_ptr<ClientConn> Connect() {
    auto c = Dial(Guard(), transport_ == Transport::kUnix ? "unix" : "tcp",
                  transport_ == Transport::kUnix ? path_ : listener_->Address(), client_tls_, client_options_);
    EXPECT_TRUE(c) << (c ? "" : c.error()->Text());
    return c ? *c : nullptr;
  }
  // Dials on first use and returns the same connection from then on, even after that connection
  // has ended. There is no lock, so a test with several threads must make the first call before it
  // starts them.
  ClientConn& conn() {
    if (!conn_) conn_ = Connect();
    return *conn_;
  }
  const testing::TestPKI& pki() const { return pki_; }
  std::string address() const { return listener_->Address(); }

 private:
  // Static because socket paths must differ between all fixtures of the process, not just within
  // one.
  static inline std::atomic<int> counter_{0};
  Transport transport_;
  std::string path_;
  Server server_;
  std::unique_ptr<Listener> listener_;
  testing::TestPKI pki_;
  std::shared_ptr<TLSContext> server_tls_, client_tls_;
  ClientOptions client_options_;
  std::shared_ptr<ClientConn> conn_;
  // Holds the thread that runs Serve. It uses the server, the listener and the TLS context through
  // this, so it must have ended before the members are destroyed.
  sync::WaitGroup serve_;
};

// Echoes every message, reflecting metadata into the header and trailers.
errs::Status Echo(ServerStream& s) {
  Metadata header = {{"version", "2.0"}};
  // Only keys starting with "x-" are reflected, which leaves out entries such as ":authority" and
  // "user-agent". Repeats survive: x-multi = a and x-multi = b come back as two echo-x-multi
  // entries.
  for (const auto& [k, v] : s.ClientMetadata())
    if (k.starts_with("x-")) header.emplace_back("echo-" + k, v);
  if (auto st = s.SendHeader(header); !st) return st;
  // Set before the loop, since the trailers go out with the status once the handler returns. The
  // blob needs its explicit length 3: it begins with a zero byte, at which a plain C string would
  // end.
  s.SetTrailer({{"done", "yes"}, {"blob-bin", std::string("\0\1\2", 3)}});
  for (;;) {
    auto m = s.Recv(Guard());
    // The client's half-close is the normal end and gives an OK status. Any other receive error is
    // returned as it is and so becomes the status of the call.
    if (!m) return errs::Is(m.error(), EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
    if (auto st = s.Send(Guard(), *m); !st) return st;
  }
}

// Each TEST_P of this suite runs once for every transport named in the INSTANTIATE line below.
class TransportTest : public ::testing::TestWithParam<Transport> {};

TEST_P(TransportTest, BidirectionalEchoWithMetadataAndTrailers) {
  Fixture f(GetParam());
  std::atomic<bool> saw_peer{false};
  f.server().Handle(kStreamMethod, [&](ServerStream& s) {
    auto peer = s.Peer();
    // What identifies a peer depends on the transport. Both ends live in this process, so over a
    // Unix socket the peer's uid must be our own; over TLS it is the client's certificate chain,
    // over TCP the loopback address.
    if (GetParam() == Transport::kUnix) {
      saw_peer = peer.credentials && peer.credentials->uid == static_cast<int64_t>(::getuid());
    } else if (GetParam() == Transport::kTLS) {
      saw_peer = peer.secure && !peer.cert_chain_der.empty();
    } else {
      saw_peer = peer.address.starts_with("127.0.0.1:");
    }
    return Echo(s);
  });
  f.Start();
  // One entry per edge case: a repeated key, an upper-case key and a binary value with a zero
  // byte. X-Upper can only come back as echo-x-upper if it was put in lower case on the way,
  // because Echo looks for a lower-case "x-".
  auto call = f.conn().NewStream(Guard(), kStreamMethod,
                                 {{"x-multi", "a"}, {"x-multi", "b"}, {"X-Upper", "c"}, {"x-raw-bin", std::string("\xff\0", 2)}});
  ASSERT_TRUE(call) << call.error()->Text();
  auto header = (*call)->Header(Guard());
  ASSERT_TRUE(header) << header.error()->Text();
  EXPECT_THAT(*header, Contains(Pair("version", "2.0")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-multi", "a")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-multi", "b")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-upper", "c")));
  EXPECT_THAT(*header, Contains(Pair("echo-x-raw-bin", std::string("\xff\0", 2))));
  // The empty message must arrive as a message and not be taken for the end of the stream. The one
  // of 300000 bytes is far above HTTP/2's default frame size of 16384, so it also covers messages
  // put together from several frames.
  for (std::string msg : {std::string("one"), std::string(), std::string(300000, 'z')}) {
    ASSERT_TRUE((*call)->Send(Guard(), msg));
    auto got = (*call)->Recv(Guard());
    ASSERT_TRUE(got) << got.error()->Text();
    EXPECT_EQ(*got, msg);
  }
  // The half-close ends Echo's loop with OK, which Recv reports as EndOfStream. Only after that
  // are the trailers available, and saw_peer is settled, as the handler set it before it began to
  // echo.
  ASSERT_TRUE((*call)->CloseSend());
  auto end = (*call)->Recv(Guard());
  ASSERT_FALSE(end);
  EXPECT_TRUE(errs::Is(end.error(), EndOfStream())) << end.error()->Text();
  EXPECT_THAT((*call)->Trailer(), Contains(Pair("done", "yes")));
  EXPECT_THAT((*call)->Trailer(), Contains(Pair("blob-bin", std::string("\0\1\2", 3))));
  EXPECT_TRUE(saw_peer);
  if (GetParam() == Transport::kTLS) {
    EXPECT_FALSE((*call)->Peer().cert_chain_der.empty());
  }
}

TEST_P(TransportTest, ManyConcurrentStreamsOnOneConnection) {
  Fixture f(GetParam());
  f.server().Handle(kStreamMethod, Echo);
  f.Start();
  // Taken before the threads start, because conn() dials without a lock.
  auto& conn = f.conn();
  sync::WaitGroup wg;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    wg.Go([&, i] {
      auto call = conn.NewStream(Guard(), kStreamMethod);
      if (!call) return;
      for (int j = 0; j < 20; ++j) {
        // Stream and message number lead the text, so bytes delivered to the wrong stream or out
        // of order are noticed. The sizes grow with j: "3/0" is 3 bytes long, "3/19" with its
        // padding 19004.
        std::string m = std::to_string(i) + "/" + std::to_string(j) + std::string(size_t(j) * 1000, 'p');
        if (!(*call)->Send(Guard(), m)) return;
        auto r = (*call)->Recv(Guard());
        if (!r || *r != m) return;
      }
      (void)(*call)->CloseSend();
      auto end = (*call)->Recv(Guard());
      // A thread that fails anywhere returns early and is not counted, so 8 means that every
      // stream got all 20 echoes back and then an OK end.
      if (!end && errs::Is(end.error(), EndOfStream())) ++ok;
    });
  }
  wg.Wait();
  EXPECT_EQ(ok, 8);
}

INSTANTIATE_TEST_SUITE_P(All, TransportTest, ::testing::Values(Transport::kTCP, Transport::kUnix, Transport::kTLS));

// Opening the call succeeds, as the refusal comes from the server as a status without a response
// header. Header and Recv must both report that status, and its message names only the last part
// of the path.
TEST(Server, UnknownMethodIsUnimplemented) {
  Fixture f(Transport::kTCP);
  f.server().Handle(kStreamMethod, Echo);
  f.Start();
  auto call = f.conn().NewStream(Guard(), "/apipb.v1.StreamService/Nope");
  ASSERT_TRUE(call);
  auto h = (*call)->Header(Guard());
  ASSERT_FALSE(h);
  EXPECT_EQ(CodeOf(h.error()), Code::kUnimplemented);
  EXPECT_EQ(MessageOf(h.error()), "method Nope not implemented");
  auto r = (*call)->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnimplemented);
}

TEST(Server, HandlerStatusReachesClient) {
  struct Case {
    // What the handler returns; null stands for an OK status.
    errs::Err ret;
    // True when the handler returns without sending anything, so that the status comes with no
    // message before it. When false, a first message goes out, and the response header with it.
    bool before_header;
    Code code;
    std::string message;
  };
  // The first message holds a percent sign and a two-byte UTF-8 letter. Both have to be escaped in
  // the grpc-message field, as %25 and %C3%A9, and must read as before once unescaped. The plain
  // error has no code of its own and so arrives as Unknown with its text.
  std::vector<Case> cases = {
      {NewRPCError(Code::kPermissionDenied, "nope: caf\xc3\xa9 100%"), true, Code::kPermissionDenied, "nope: caf\xc3\xa9 100%"},
      {NewRPCError(Code::kNotFound, "gone"), false, Code::kNotFound, "gone"},
      {errs::Plain("plain failure"), false, Code::kUnknown, "plain failure"},
      {nullptr, true, Code::kOK, ""},
  };
  for (const auto& c : cases) {
    Fixture f(Transport::kTCP);
    f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
      if (!c.before_header) {
        (void)s.Send(Guard(), "first");
      }
      if (c.ret) return std::unexpected(c.ret);
      return {};
    });
    f.Start();
    auto call = f.conn().NewStream(Guard(), kStreamMethod);
    ASSERT_TRUE(call);
    if (!c.before_header) {
      auto m = (*call)->Recv(Guard());
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, "first");
    }
    auto r = (*call)->Recv(Guard());
    ASSERT_FALSE(r);
    if (c.code == Code::kOK) {
      EXPECT_TRUE(errs::Is(r.error(), EndOfStream()));
    } else {
      EXPECT_EQ(CodeOf(r.error()), c.code) << r.error()->Text();
      EXPECT_EQ(MessageOf(r.error()), c.message);
    }
  }
}

TEST(Limits, ExactlyTheLimitPassesOneByteMoreIsRefused) {
  ClientOptions co;
  co.max_send_message = kMaxMessageBytes + 1;  // to see the server refuse too
  Fixture f(Transport::kTCP, {}, co);
  f.server().Handle(kStreamMethod, Echo);
  f.Start();
  {
    // The echo takes a message of exactly the limit through the checks of both ends, sending and
    // receiving, so a comparison that is off by one on either side fails here.
    auto call = f.conn().NewStream(Guard(), kStreamMethod);
    std::string big(kMaxMessageBytes, 'L');
    ASSERT_TRUE((*call)->Send(Guard(), big));
    auto got = (*call)->Recv(Guard());
    ASSERT_TRUE(got) << got.error()->Text();
    EXPECT_EQ(got->size(), kMaxMessageBytes);
  }
  {
    // The server refuses a message over its limit.
    auto call = f.conn().NewStream(Guard(), kStreamMethod);
    // The send succeeds because this client's own limit is one byte higher. The server's refusal
    // can therefore only show up in the Recv that follows.
    ASSERT_TRUE((*call)->Send(Guard(), std::string(kMaxMessageBytes + 1, 'L')));
    auto r = (*call)->Recv(Guard());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), Code::kResourceExhausted) << r.error()->Text();
  }
  {
    // A default client refuses to send it at all.
    Fixture g(Transport::kTCP);
    g.server().Handle(kStreamMethod, Echo);
    g.Start();
    auto call = g.conn().NewStream(Guard(), kStreamMethod);
    // Here the error comes from Send itself. It takes a second fixture, since the options belong
    // to the connection and the first one was given the raised limit.
    auto st = (*call)->Send(Guard(), std::string(kMaxMessageBytes + 1, 'L'));
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), Code::kResourceExhausted);
  }
}

TEST(Calls, ClientCancelReachesHandler) {
  Fixture f(Transport::kTCP);
  sync::Event handler_saw_end;
  std::atomic<Code> code{Code::kOK};
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    (void)s.SendHeader();
    // Nothing is ever sent to this handler, so Recv blocks until the cancel ends it. The code is
    // stored before the event fires, so the test reads the final value once its wait is over.
    auto m = s.Recv(Guard());
    if (!m) code = CodeOf(m.error());
    s.Context().Wait();
    handler_saw_end.Fire();
    return {};
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  // The header proves that the handler is running. A cancel sent earlier could reset the stream
  // before it was dispatched, and handler_saw_end would then never fire.
  ASSERT_TRUE((*call)->Header(Guard()));
  (*call)->Cancel();
  auto r = (*call)->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kCanceled);
  handler_saw_end.Wait();
  EXPECT_EQ(code.load(), Code::kCanceled);
}

TEST(Calls, DeadlineEndsCallOnBothSides) {
  // Declared before the server: a handler still running when the test ends
  // finishes while the fixture stops the server.
  sync::Event handler_started, handler_done;
  Fixture f(Transport::kTCP);
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    handler_started.Fire();
    // The handler was given no deadline directly; it can only have come from the client's context,
    // carried in grpc-timeout.
    EXPECT_TRUE(s.Context().Deadline().has_value());
    s.Context().Wait();
    handler_done.Fire();
    return {};
  });
  f.Start();
  // Only the call gets the one-second limit. Recv waits with a different context, so the
  // DeadlineExceeded it returns is the status of the call and not the end of the wait.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 1s);
  sync::Defer end(cancel);
  auto call = f.conn().NewStream(ctx, kStreamMethod);
  ASSERT_TRUE(call);
  auto r = (*call)->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kDeadlineExceeded) << r.error()->Text();
  // On a machine slow enough for the stream to be reset before the server
  // dispatched it, no handler runs at all; one that ran must have ended.
  if (handler_started.Fired()) {
    EXPECT_TRUE(handler_done.WaitFor(30s));
  }
}

// The longest time-outs a client may send (up to 99999999H) reach past the
// end of the steady clock: the call must run as one without a limit, not
// end at once.
TEST(Calls, TimeoutBeyondTheClockSaturates) {
  Fixture f(Transport::kTCP);
  f.server().Handle(kStreamMethod, Echo);
  f.Start();
  // With the deadline at the clock's maximum, the time left at moment t is max - t. Added to the
  // server's slightly later now, t + d, it gives max + d, past what the clock can hold. A sum that
  // wrapped round would lie in the past and end the call before the echo.
  auto [ctx, cancel] = sync::WithDeadline(sync::Context::Background(), sync::SteadyTime::max());
  sync::Defer end(cancel);
  auto call = f.conn().NewStream(ctx, kStreamMethod);
  ASSERT_TRUE(call);
  ASSERT_TRUE((*call)->Send(Guard(), "still alive"));
  auto r = (*call)->Recv(Guard());
  ASSERT_TRUE(r) << r.error()->Text();
  EXPECT_EQ(*r, "still alive");
}

// Blanks at either end of a value are valid metadata: the request's reach
// the server and the response header's reach the client.
TEST(Metadata, ValuesWithLeadingAndTrailingBlanks) {
  Fixture f(Transport::kTCP);
  f.server().Handle(kStreamMethod, Echo);
  f.Start();
  // HTTP/2 bars blanks at the ends of a field value, so a strict layer would refuse or trim the
  // first string. The blank inside the second one is ordinary and serves as the control.
  const std::string padded = " padded\t", inner = "in ner";
  auto call = f.conn().NewStream(Guard(), kStreamMethod, {{"x-pad", padded}, {"x-inner", inner}});
  ASSERT_TRUE(call);
  auto h = (*call)->Header(Guard());
  ASSERT_TRUE(h) << h.error()->Text();
  EXPECT_THAT(*h, Contains(Pair("echo-x-pad", padded)));
  EXPECT_THAT(*h, Contains(Pair("echo-x-inner", inner)));
  // An echo after the header shows that the call itself survived the padded values.
  ASSERT_TRUE((*call)->Send(Guard(), "m"));
  EXPECT_TRUE((*call)->Recv(Guard()));
}

TEST(Calls, HeaderWaitIsBoundedByItsContext) {
  Fixture f(Transport::kTCP);
  sync::Event release;
  // The handler sends nothing before release, so the first wait for the header is certain to run
  // out. Its later Send carries the header along, which lets the second wait succeed.
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    release.Wait();
    return s.Send(Guard(), "late");
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  auto [short_ctx, cancel] = sync::WithTimeout(Guard(), 100ms);
  auto h = (*call)->Header(short_ctx);
  cancel();
  ASSERT_FALSE(h);
  // The error must be that of the waiting context and not a status of the call, since only the
  // wait has ended.
  EXPECT_TRUE(errs::Is(h.error(), sync::DeadlineExceeded()));
  // The call itself goes on.
  release.Fire();
  ASSERT_TRUE((*call)->Header(Guard()));
  auto m = (*call)->Recv(Guard());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "late");
}

TEST(Calls, HalfCloseFromServerThenClientKeepsSending) {
  Fixture f(Transport::kTCP);
  sync::Event got_all;
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    (void)s.Send(Guard(), "bye");
    // The response stream is still open until we return; read the rest.
    int n = 0;
    while (s.Recv(Guard())) ++n;
    // Counts the three messages that followed "bye"; the Recv that reports the half-close ends the
    // loop without being counted.
    EXPECT_EQ(n, 3);
    return {};
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  auto m = (*call)->Recv(Guard());
  ASSERT_TRUE(m);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*call)->Send(Guard(), "more"));
  ASSERT_TRUE((*call)->CloseSend());
  // The end can't come before the handler returns, so an OK here also means that the server has
  // read everything.
  auto r = (*call)->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), EndOfStream()));
}

TEST(Compression, GzipBothWaysAndBombRefused) {
  // Must come before the call is opened: a compressor name that isn't registered makes NewStream
  // fail. Both ends run in this process, so one registration serves them both.
  RegisterCompressor(testing::NewGzip());
  ClientOptions co;
  co.compressor = "gzip";
  // Above the 32 MiB sent further down, so that the client's own limit lets it pass and the server
  // has to refuse it.
  co.max_send_message = 64 << 20;
  Fixture f(Transport::kTCP, {}, co);
  std::atomic<bool> server_saw_gzip{false};
  f.server().Handle(kStreamMethod, [&](ServerStream& s) {
    for (const auto& [k, v] : s.ClientMetadata()) (void)k, (void)v;
    server_saw_gzip = true;
    return Echo(s);
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  std::string text(100000, 'a');
  ASSERT_TRUE((*call)->Send(Guard(), text));
  auto got = (*call)->Recv(Guard());
  ASSERT_TRUE(got) << got.error()->Text();
  EXPECT_EQ(*got, text);
  // 32 MiB of zeros compresses to a few KiB; the server must not inflate it.
  auto bomb = f.conn().NewStream(Guard(), kStreamMethod);
  ASSERT_TRUE((*bomb)->Send(Guard(), std::string(32 << 20, '\0')));
  // The compressed bytes are far below any message limit, so ResourceExhausted can only come from
  // a check on the inflated size.
  auto r = (*bomb)->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kResourceExhausted) << r.error()->Text();
}

// An unregistered name fails in NewStream itself, unlike an unknown method, which shows only in
// the server's answer. No handler is registered because no call gets that far.
TEST(Compression, UnknownCompressorRefusedByClient) {
  ClientOptions co;
  co.compressor = "no-such-codec";
  Fixture f(Transport::kTCP, {}, co);
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  ASSERT_FALSE(call);
  EXPECT_EQ(CodeOf(call.error()), Code::kInternal);
}

TEST(FlowControl, SlowReaderBlocksSenderWithBoundedBuffering) {
  Fixture f(Transport::kTCP);
  std::atomic<int> sent{0};
  sync::Event blocked;
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    std::string chunk(1 << 20, 'f');
    for (;;) {
      // Each send gets a fresh 300 ms. The client reads no messages yet, so sends succeed until
      // windows and buffers are full, and the first one that finds no room in that time ends the
      // loop.
      auto [ctx, cancel] = sync::WithTimeout(Guard(), 300ms);
      auto st = s.Send(ctx, chunk);
      cancel();
      if (!st) break;
      if (++sent > 200) break;  // would mean no back-pressure at all
    }
    blocked.Fire();
    return {};
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  ASSERT_TRUE((*call)->Header(Guard()));
  blocked.Wait();
  // Window (8 MiB) + connection buffers + one send buffer: far below 200.
  EXPECT_LT(sent.load(), 40);
  EXPECT_GT(sent.load(), 0);
  // The reader catches up: every sent message arrives intact.
  for (int i = 0; i < sent.load(); ++i) {
    auto m = (*call)->Recv(Guard());
    ASSERT_TRUE(m) << i << ": " << m.error()->Text();
    EXPECT_EQ(m->size(), size_t{1} << 20);
  }
}

TEST(FlowControl, MessagesQueuedBehindPartlySentOnesArriveIntact) {
  // Large and small messages sent back to back, so that each is queued while
  // the one before it is still partly unsent; each has its own bytes. Every
  // other one is handed over rather than copied, so that a copied message
  // goes into a buffer a drained one left behind; every third one of those
  // borrows its middle from a buffer it keeps, which the connection must let
  // go of once the message is out.
  const std::vector<size_t> sizes = {5 << 20, 3, (1 << 20) + 7, 4 << 20, 64 << 10, 1};
  // Size and letter follow from the index, whose own bytes then overwrite the start as far as they
  // fit. Number 8 is 1 MiB + 7 bytes of 'i' behind an eight-byte index; number 7 has three bytes,
  // all of them taken from the index.
  auto message = [&](size_t i) {
    std::string m(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
    std::memcpy(m.data(), &i, std::min(m.size(), sizeof i));
    return m;
  };
  std::mutex lentMu;
  // Weak references, so the test can see when a lent buffer is released without keeping it alive
  // itself.
  std::vector<std::weak_ptr<const void>> lent;
  auto borrowing = [&](size_t i) {
    auto whole = std::make_shared<const std::string>(message(i));
    // The text owns the first third and the last quarter and borrows what lies between. For the 4
    // MiB message a = 1398101 and b = 3145728: 1747627 bytes are borrowed and 2446677 owned,
    // 4194304 together. The second part is left empty.
    const size_t a = whole->size() / 3, b = whole->size() - whole->size() / 4;
    Gathered g(whole->substr(0, a) + whole->substr(b));
    g.parts = {{a, std::string_view(*whole).substr(a, b - a)}, {0, {}}};
    // Once this function returns, keep is the only owner of the buffer that the borrowed view
    // points into. Letting go of it before the bytes are written would leave the view dangling.
    g.keep = whole;
    std::lock_guard lock(lentMu);
    lent.push_back(whole);
    return g;
  };
  constexpr size_t kCount = 18;
  Fixture f(Transport::kTCP);
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    for (size_t i = 0; i < kCount; ++i) {
      // Numbers 3, 9 and 15 borrow, the other odd ones are handed over whole, and the even ones
      // are copied.
      auto st = i % 6 == 3 ? s.SendOwned(Guard(), borrowing(i))
                : i % 2    ? s.SendOwned(Guard(), message(i))
                           : s.Send(Guard(), message(i));
      if (!st) return st;
    }
    return {};
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  ASSERT_TRUE(call);
  for (size_t i = 0; i < kCount; ++i) {
    auto m = (*call)->Recv(Guard());
    ASSERT_TRUE(m) << i << ": " << m.error()->Text();
    ASSERT_EQ(*m, message(i)) << i;
  }
  std::lock_guard lock(lentMu);
  // 18 / 6 = 3 messages were lent out, the last of them number 15. Two more follow it on the
  // stream, so once number 17 has been read, every borrowed byte has long been written.
  ASSERT_EQ(lent.size(), kCount / 6);
  for (const auto& w : lent) EXPECT_TRUE(w.expired());
}

TEST(FlowControl, SendersHeldByTheConnectionsBudgetAllGoOnOnceTheReaderReads) {
  // Two senders on each of three streams, with a send budget far below what
  // the server's windows let through before its handlers read: most sends
  // wait for the budget, large and small ones on the same stream. Once the
  // server reads, every one of them must be woken and arrive intact.
  constexpr int kStreams = 3, kSendersPerStream = 2, kEach = 6;
  // 2 senders with 6 messages each make 12 per stream, 36 over the three streams.
  constexpr int kPerStream = kSendersPerStream * kEach;
  auto message = [](int stream, int sender, int i) {
    // Even numbers are large, 1.5 MiB plus i (1572866 bytes for i = 2); odd ones are just the
    // three bytes that name stream, sender and number. Three is the least size that can hold them.
    std::string m(i % 2 ? 3 : (3 << 19) + i, static_cast<char>('a' + (stream * 7 + sender * 3 + i) % 26));
    m[0] = static_cast<char>(stream);
    m[1] = static_cast<char>(sender);
    m[2] = static_cast<char>(i);
    return m;
  };
  ClientOptions co;
  // Each stream has six large messages to send, 9 MiB against a receive window of 8 MiB. While no
  // handler reads, about 1 MiB per stream can't leave, some 3 MiB in all, which is more than this
  // budget of 2 MiB.
  co.send_budget = 2 << 20;
  co.send_buffer = 256 << 10;
  Fixture f(Transport::kTCP, {}, co);
  sync::Event read;
  std::atomic<int> intact{0};
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    read.Wait();
    for (;;) {
      auto m = s.Recv(Guard());
      if (!m) return errs::Is(m.error(), EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
      // The two senders of a stream interleave in no fixed order, so each message says which one
      // it is and is compared with a rebuilt copy. The size check comes first because the three
      // index bytes are read from the message.
      if (m->size() >= 3 && *m == message((*m)[0], (*m)[1], (*m)[2])) ++intact;
    }
  });
  f.Start();
  std::vector<std::unique_ptr<ClientStream>> calls;
  for (int i = 0; i < kStreams; ++i) {
    auto c = f.conn().NewStream(Guard(), kStreamMethod);
    ASSERT_TRUE(c);
    calls.push_back(std::move(*c));
  }
  std::atomic<int> sent{0}, failed{0};
  std::vector<std::thread> senders;
  for (int st = 0; st < kStreams; ++st) {
    for (int sd = 0; sd < kSendersPerStream; ++sd) {
      senders.emplace_back([&, st, sd] {
        for (int i = 0; i < kEach; ++i) {
          // One sender of each pair hands its buffers over and the other has them copied, so both
          // ways of queueing compete for the same stream and budget.
          auto r = sd ? calls[st]->SendOwned(Guard(), message(st, sd, i)) : calls[st]->Send(Guard(), message(st, sd, i));
          ++(r ? sent : failed);
        }
      });
    }
  }
  // Gives the senders time to fill windows and budget, so that the count below is taken while some
  // of them are blocked.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(sent.load(), kStreams * kPerStream) << "nothing waited for the budget";
  read.Fire();
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (auto& c : calls) {
    // Closing has to wait until both senders of the stream are done, hence after the joins. The OK
    // end then comes only when the handler has read everything, which makes the count in intact
    // final.
    ASSERT_TRUE(c->CloseSend());
    auto end = c->Recv(Guard());
    EXPECT_TRUE(!end && errs::Is(end.error(), EndOfStream())) << (end ? "a message" : end.error()->Text());
  }
  EXPECT_EQ(intact.load(), kStreams * kPerStream);
}

TEST(Connection, ServerStopFailsOpenCalls) {
  Fixture f(Transport::kTCP);
  sync::Event in_handler;
  f.server().Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    in_handler.Fire();
    s.Context().Wait();
    return {};
  });
  f.Start();
  auto call = f.conn().NewStream(Guard(), kStreamMethod);
  // Stop must meet a call that is really open. It waits for handlers, and this one returns only
  // when the loss of the connection ends its context.
  in_handler.Wait();
  // The fixture's destructor calls Stop again, so stopping a server twice has to work.
  f.server().Stop();
  auto r = (*call)->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable);
  // The call may fail before the connection counts as ended, so the test waits for that too.
  // conn() doesn't dial again, so the next NewStream meets the dead connection and must fail at
  // once.
  f.conn().DoneEvent().Wait();
  auto again = f.conn().NewStream(Guard(), kStreamMethod);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), Code::kUnavailable);
}

TEST(Connection, AlreadyAuthenticatedStreamKeepsItsPeer) {
  // A stream authenticated elsewhere (as a QUIC stream is) runs no TLS of
  // its own; the handler sees the identity its owner gave it.
  std::string path = "/tmp/kelvo-grpc-auth-" + std::to_string(::getpid()) + ".sock";
  auto listener = *ListenUnix(path);
  Server server;
  std::string seen;
  sync::Event handled;
  server.Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    auto p = s.Peer();
    seen = p.secure && !p.cert_chain_der.empty() ? p.cert_chain_der[0] : "";
    handled.Fire();
    return {};
  });
  sync::WaitGroup wg;
  wg.Go([&] {
    auto raw = listener->Accept();
    if (!raw) return;
    // Read before the stream is moved into the wrapper. The real peer's details are kept, and only
    // the identity is put on top.
    PeerInfo peer = (*raw)->Peer();
    peer.secure = true;
    peer.cert_chain_der = {"leaf-der"};
    server.ServeConn(Authenticated(std::move(*raw), peer));
  });
  auto conn = *Dial(Guard(), "unix", path, nullptr);
  auto call = *conn->NewStream(Guard(), kStreamMethod);
  auto r = call->Recv(Guard());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), EndOfStream())) << r.error()->Text();
  // seen is a plain string: it is written before the event fires and read after this wait, which
  // orders the two threads.
  handled.Wait();
  EXPECT_EQ(seen, "leaf-der");
  conn.reset();
  server.Stop();
  wg.Wait();
}

TEST(TLS, UntrustedClientAndVerifyCallbackRefused) {
  auto pki = testing::MakePKI();
  auto listener = *ListenTCP("127.0.0.1:0");
  Server server;
  server.Handle(kStreamMethod, Echo);
  std::atomic<int> verified{0};
  // The certificate is requested but not required, so a client without one gets as far as the
  // callback, which sees an empty chain and turns it away.
  auto stls = *NewServerTLS({.cert_pem = pki.server.cert_pem,
                             .key_pem = pki.server.key_pem,
                             .ca_pem = pki.ca.cert_pem,
                             .request_client_cert = true,
                             .verify = [&](const std::vector<std::string>& chain) -> errs::Status {
                               ++verified;
                               if (chain.empty()) return std::unexpected(errs::Plain("no peer certificate"));
                               return {};
                             }});
  sync::WaitGroup wg;
  wg.Go([&] { (void)server.Serve(*listener, stls); });
  // One client: the certificate it presents (empty for none), the CA it trusts, its own check of
  // the server, and whether a call should get through.
  struct Case {
    testing::CertPair own;
    std::string ca;
    std::function<errs::Status(const std::vector<std::string>&)> verify;
    bool ok;
  };
  std::vector<Case> cases = {
      {pki.client, pki.ca.cert_pem, nullptr, true},
      {pki.stranger, pki.ca.cert_pem, nullptr, false},      // client chain from another CA
      {{}, pki.ca.cert_pem, nullptr, false},                // no client certificate: callback refuses
      {pki.client, pki.other_ca.cert_pem, nullptr, false},  // we do not trust the server
      {pki.client, pki.ca.cert_pem,
       [](const std::vector<std::string>&) -> errs::Status { return std::unexpected(errs::Plain("unexpected remote endpoint")); },
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto ctls = *NewClientTLS({.cert_pem = c.own.cert_pem, .key_pem = c.own.key_pem, .ca_pem = c.ca, .verify = c.verify});
    auto conn = Dial(Guard(), "tcp", listener->Address(), ctls);
    bool ok = false;
    if (conn) {
      // In TLS 1.3 the server judges the client certificate after the
      // client's handshake ends; a refused client sees its first call fail.
      auto call = (*conn)->NewStream(Guard(), kStreamMethod);
      if (call) {
        (void)(*call)->Send(Guard(), "ping");
        auto r = (*call)->Recv(Guard());
        // Only an echoed message counts as success, since neither a finished Dial nor an opened
        // call proves that the server accepted the client.
        ok = r.has_value();
      }
    }
    EXPECT_EQ(ok, c.ok) << "case " << i;
  }
  // The callback is certain to run for the accepted client and for the one without a certificate.
  // The other handshakes may fail before it is reached, so the count is only a lower bound.
  EXPECT_GE(verified.load(), 2);
  server.Stop();
  wg.Wait();
}

// The client judges the server's chain inside the handshake: a refused
// server never sees the handshake complete (nor the client's certificate),
// and the client's error is the callback's own.
TEST(TLS, ClientJudgesTheServerWithinTheHandshake) {
  auto pki = testing::MakePKI();
  auto listener = *ListenTCP("127.0.0.1:0");
  // 99 is no chain length seen here, so a callback that never ran can't be mistaken for one that
  // got an empty chain.
  std::atomic<size_t> client_chain{99};
  auto stls = *NewServerTLS({.cert_pem = pki.server.cert_pem,
                             .key_pem = pki.server.key_pem,
                             .ca_pem = pki.ca.cert_pem,
                             .request_client_cert = true,
                             .verify = [&](const std::vector<std::string>& chain) -> errs::Status {
                               client_chain = chain.size();
                               return {};
                             }});
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    // Starts as a failure, so a thread that returns early without a handshake isn't taken for a
    // success.
    errs::Status server_side = std::unexpected(errs::Plain("no handshake"));
    // Keeps the server's end open after its thread has finished; otherwise it would be closed
    // while the client may still be in its handshake.
    std::unique_ptr<ByteStream> accepted;
    std::thread server([&] {
      auto raw = listener->Accept();
      if (!raw) return;
      auto s = stls->Handshake(Guard(), std::move(*raw));
      server_side = s ? errs::Ok() : errs::Status(std::unexpected(s.error()));
      if (s) accepted = std::move(*s);
    });
    // No CA is given, so the callback alone decides: the same server chain passes in one round and
    // is refused in the other.
    auto ctls = *NewClientTLS({.cert_pem = pki.client.cert_pem,
                               .key_pem = pki.client.key_pem,
                               .verify = [&](const std::vector<std::string>& chain) -> errs::Status {
                                 EXPECT_FALSE(chain.empty());
                                 if (refuse) return std::unexpected(errs::Plain("unexpected remote endpoint"));
                                 return {};
                               }});
    auto raw = DialTCP(Guard(), listener->Address());
    ASSERT_TRUE(raw);
    auto s = ctls->Handshake(Guard(), std::move(*raw));
    if (refuse) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error()->Text(), "unexpected remote endpoint");
    } else {
      ASSERT_TRUE(s) << s.error()->Text();
      // The server's handshake ends with the client's Finished; no data
      // needed for that in TLS 1.3 once the client has written its part.
    }
    if (s) (*s)->Close();
    // The join comes before server_side and accepted are used, as the thread writes both without a
    // lock.
    server.join();
    EXPECT_EQ(bool(server_side), !refuse) << (server_side ? "" : server_side.error()->Text());
    if (!refuse) {
      // The client presents a single certificate, so the chain the server's callback received has
      // one entry.
      EXPECT_EQ(client_chain.load(), 1u);
    }
    accepted.reset();
  }
}

// A key file with a passphrase fails with a clear error; nothing is asked
// on the terminal.
TEST(TLS, EncryptedKeyIsRefusedWithoutPrompting) {
  auto pki = testing::MakePKI();
  // The key is refused when the context is made, before there is any connection. Client and server
  // contexts are both tried, as each loads a key of its own.
  const std::string locked = testing::EncryptKey(pki.client.key_pem, "secret");
  auto c = NewClientTLS({.cert_pem = pki.client.cert_pem, .key_pem = locked, .ca_pem = pki.ca.cert_pem});
  ASSERT_FALSE(c);
  EXPECT_TRUE(errs::Is(c.error(), ErrKeyEncrypted())) << c.error()->Text();
  auto s = NewServerTLS({.cert_pem = pki.client.cert_pem, .key_pem = locked});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errs::Is(s.error(), ErrKeyEncrypted())) << s.error()->Text();
}

TEST(Keepalive, UnansweredPingClosesConnection) {
  // A peer that accepts and then never answers.
  auto listener = *ListenTCP("127.0.0.1:0");
  std::unique_ptr<ByteStream> silent;
  sync::WaitGroup wg;
  // The accepted stream is stored rather than dropped, so the connection stays open and only the
  // missing answer can end it.
  wg.Go([&] { silent = std::move(*listener->Accept()); });
  util::ManualClock clock;
  ClientOptions co;
  co.clock = &clock;
  // No call is opened in this test, so without permit_without_stream no ping would be sent.
  co.keepalive = {.time = 10s, .timeout = 5s, .permit_without_stream = true};
  auto conn = *Dial(Guard(), "tcp", listener->Address(), nullptr, co);
  wg.Wait();
  // The keepalive thread must already be waiting on the clock before time moves; an earlier
  // Advance could pass before its timer is set. The sequence is a ping at 10 s and, with no
  // answer, the close at 15 s.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(10s);  // idle: ping
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(conn->Done());
  clock.Advance(5s);  // no ack
  conn->DoneEvent().Wait();
  EXPECT_THAT(MessageOf(conn->Err()), ::testing::HasSubstr("keepalive"));
}

TEST(Keepalive, ServerEndsConnectionOnPingFlood) {
  util::ManualClock server_clock;
  ServerOptions so;
  so.clock = &server_clock;  // never advances: every ping is too early
  // No call is opened here either. Pings without a stream are allowed, so it is the 50 s minimum
  // that they break: two too-early ones are forgiven and the next one ends the connection.
  so.keepalive = {.min_time = 50s, .permit_without_stream = true, .max_ping_strikes = 2};
  util::ManualClock client_clock;
  ClientOptions co;
  co.clock = &client_clock;
  // The loop moves the client's clock by at most 40 s, so a timeout of 100 s can't expire. If the
  // connection ends, the server ended it.
  co.keepalive = {.time = 1s, .timeout = 100s, .permit_without_stream = true};
  Fixture f(Transport::kTCP, so, co);
  f.Start();
  auto& conn = f.conn();
  for (int i = 0; i < 40 && !conn.Done(); ++i) {
    // No waiter within two seconds can mean that the keepalive thread is gone because the
    // connection has ended, so the loop stops and leaves the verdict to the check below.
    if (!client_clock.WaitForWaiters(1, 2s)) break;
    client_clock.Advance(1s);
    // Let the ack come back so the next tick pings again.
    conn.DoneEvent().WaitFor(50ms);
  }
  ASSERT_TRUE(conn.DoneEvent().WaitFor(20s));
  // Depending on timing, the client learns the reason from the GOAWAY or first notices that the
  // connection was closed, so either text is accepted.
  EXPECT_THAT(MessageOf(conn.Err()), ::testing::AnyOf(::testing::HasSubstr("too_many_pings"),
                                                      ::testing::HasSubstr("closed")));
}

}  // namespace
}  // namespace kelvo::common::api::grpc
