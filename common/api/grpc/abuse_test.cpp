// Misbehaving peers, driven frame by frame with a bare HTTP/2 client: the
// server must stay bounded and fail only the offending stream or connection.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/certs.h"
#include "common/api/grpc/testing/guard.h"
#include "common/api/grpc/testing/raw_peer.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::grpc {
namespace {

using namespace std::chrono_literals;
using testing::Framed;
using testing::Guard;
using testing::kStreamMethod;
using testing::RawPeer;

class AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = *ListenTCP("127.0.0.1:0");
    server_.Handle(kStreamMethod, [this](ServerStream& s) -> errs::Status {
      started_.Fire();
      for (;;) {
        auto m = s.Recv(Guard());
        if (!m) {
          last_code_ = CodeOf(errs::Is(m.error(), EndOfStream()) ? nullptr : m.error());
          ended_.Fire();
          return errs::Is(m.error(), EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
        }
        if (auto st = s.Send(Guard(), *m); !st) return st;
      }
    });
    wg_.Go([this] { (void)server_.Serve(*listener_, nullptr); });
  }
  void TearDown() override {
    server_.Stop();
    wg_.Wait();
  }
  // The connection still serves a well-behaved stream.
  void ExpectStillServes(RawPeer& p) {
    int32_t id = p.Open();
    p.Data(id, Framed("fine"));
    ASSERT_TRUE(p.Until([&] { return p.Result(id).data.size() >= 9; }));
    EXPECT_EQ(p.Result(id).data, Framed("fine"));
    p.Reset(id);
    p.Flush();
  }

  std::unique_ptr<Listener> listener_;
  Server server_;
  sync::WaitGroup wg_;
  sync::Event started_, ended_;
  std::atomic<Code> last_code_{Code::kOK};
};

TEST_F(AbuseTest, FourGiBDeclarationFailsOnlyThatStream) {
  RawPeer p(listener_->Address());
  int32_t id = p.Open();
  p.Data(id, std::string("\0\xff\xff\xff\xff", 5));
  ASSERT_TRUE(p.Until([&] { return p.Result(id).headers.contains("grpc-status"); }));
  EXPECT_EQ(p.Result(id).headers["grpc-status"], "8");
  EXPECT_NE(p.Result(id).headers["grpc-message"].find("larger than max"), std::string::npos);
  ended_.Wait();
  EXPECT_EQ(last_code_.load(), Code::kResourceExhausted);
  ExpectStillServes(p);
}

TEST_F(AbuseTest, ResetMidMessageEndsHandler) {
  RawPeer p(listener_->Address());
  int32_t id = p.Open();
  std::string half = Framed(std::string(100000, 'h')).substr(0, 50000);
  p.Data(id, half);
  ASSERT_TRUE(p.Flush());
  // A stream reset before its handler started never gets one.
  started_.Wait();
  p.Reset(id);
  ASSERT_TRUE(p.Flush());
  ended_.Wait();
  EXPECT_EQ(last_code_.load(), Code::kCanceled);
  ExpectStillServes(p);
}

TEST_F(AbuseTest, GoAwayAndDisconnectMidStreamEndsHandler) {
  {
    RawPeer p(listener_->Address());
    int32_t id = p.Open();
    p.Data(id, Framed("x"));
    ASSERT_TRUE(p.Until([&] { return !p.Result(id).data.empty(); }));
    p.GoAway();
    ASSERT_TRUE(p.Flush());
  }  // the connection drops with the stream open
  ended_.Wait();
  EXPECT_NE(last_code_.load(), Code::kOK);
}

TEST_F(AbuseTest, PingFloodGetsEnhanceYourCalm) {
  RawPeer p(listener_->Address());
  for (int i = 0; i < 50; ++i) p.Ping();
  p.Until([&] { return p.goaway_code() >= 0; });
  EXPECT_EQ(p.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// A peer that grants unlimited windows and then never reads its socket: the
// handler's sends fill the socket and our send buffer, then block, and must
// still end with their own context instead of hanging; Stop must return.
TEST(AbusePeerTest, PeerThatStopsReadingCannotHoldSendsPastTheirContext) {
  auto listener = *ListenTCP("127.0.0.1:0");
  Server server;
  sync::Event ended;
  errs::Err send_err;
  size_t sent = 0;
  server.Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
    const std::string chunk(256 << 10, 'z');
    for (;;) {
      auto [ctx, cancel] = sync::WithTimeout(s.Context(), 300ms);
      if (auto st = s.Send(ctx, chunk); !st) {
        send_err = st.error();
        ended.Fire();
        return st;
      }
      sent += chunk.size();
    }
  });
  sync::WaitGroup wg;
  wg.Go([&] { (void)server.Serve(*listener, nullptr); });
  {
    RawPeer p(listener->Address());
    p.HugeWindows();
    p.Open();
    ASSERT_TRUE(p.Flush());
    // The peer is still connected and still not reading.
    EXPECT_TRUE(ended.WaitFor(60s));
    server.Stop();
  }
  wg.Wait();
  ASSERT_NE(send_err, nullptr);
  EXPECT_TRUE(errs::Is(send_err, sync::DeadlineExceeded())) << send_err->Text();
  EXPECT_GT(sent, size_t{0});
}


// ---- Resource bounds ----

// A server whose handlers block until released, counting how many run at
// once on each connection (the design lets a handler block; the
// connection's places must bound them). Counted per connection, by the
// peer's address: a handler of a connection the test is done with may
// still start late on a loaded machine, and is no handler of the next.
class BoundsTest : public ::testing::Test {
 protected:
  void Start(ServerOptions o, std::shared_ptr<TLSContext> tls = nullptr) {
    listener_ = *ListenTCP("127.0.0.1:0");
    server_ = std::make_unique<Server>(o);
    server_->Handle(kStreamMethod, [this](ServerStream& s) -> errs::Status {
      const std::string peer = s.Peer().address;
      ++running_;
      {
        std::lock_guard lock(mu_);
        auto& [now, peak] = perConnection_[peer];
        peak = std::max(peak, ++now);
      }
      auto done = [&] {
        {
          std::lock_guard lock(mu_);
          --perConnection_[peer].first;
        }
        --running_;
      };
      // "fine" is echoed at once; anything else blocks until released.
      auto m = s.Recv(Guard());
      if (m && *m == "fine") {
        done();
        return s.Send(Guard(), *m);
      }
      releaseOf(peer)->Wait();
      done();
      return errs::Ok();
    });
    wg_.Go([this, tls] { served_ = server_->Serve(*listener_, tls); });
  }
  void TearDown() override {
    Release(/*forGood=*/true);
    if (server_) server_->Stop();
    wg_.Wait();
    EXPECT_TRUE(served_) << served_.error()->Text();
    // Stop waits for every handler, also for one whose thread started late.
    EXPECT_EQ(running_.load(), 0);
  }
  // A well-behaved client completes a call on a fresh connection.
  void ExpectServes(std::shared_ptr<TLSContext> tls = nullptr) {
    auto [ctx, cancel] = sync::WithTimeout(Guard(), 20s);
    auto cc = Dial(ctx, "tcp", listener_->Address(), tls);
    ASSERT_TRUE(cc) << cc.error()->Text();
    auto cs = (*cc)->NewStream(ctx, kStreamMethod);
    ASSERT_TRUE(cs) << cs.error()->Text();
    ASSERT_TRUE((*cs)->Send(ctx, "fine"));
    auto r = (*cs)->Recv(ctx);
    ASSERT_TRUE(r) << r.error()->Text();
    EXPECT_EQ(*r, "fine");
  }

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  sync::WaitGroup wg_;
  errs::Status served_;
  // Releases the handlers of the connections made so far; those of later
  // connections block again, until the next release, unless forGood (the
  // server's stop waits for every handler).
  void Release(bool forGood = false) {
    std::lock_guard lock(mu_);
    for (auto& [peer, release] : release_) release->Fire();
    released_ = released_ || forGood;
  }
  // The release of the handlers of the connection from peer: one per
  // connection, so that a release ends the handlers of the connections
  // made before it alone.
  std::shared_ptr<sync::Event> releaseOf(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto& release = release_[peer];
    if (!release) {
      release = std::make_shared<sync::Event>();
      if (released_) release->Fire();
    }
    return release;
  }
  // The most handlers that ran at once on any one connection.
  int peakPerConnection() {
    std::lock_guard lock(mu_);
    int most = 0;
    for (const auto& [peer, counts] : perConnection_) most = std::max(most, counts.second);
    return most;
  }

  std::atomic<int> running_{0};
  std::mutex mu_;
  std::map<std::string, std::pair<int, int>> perConnection_;  // peer -> (running, peak); under mu_
  std::map<std::string, std::shared_ptr<sync::Event>> release_;  // under mu_
  bool released_ = false;                                         // for good; under mu_
};

// Streams opened and reset at once, or opened and left silent, never cost
// more handlers than the connection's places; the rest are refused.
TEST_F(BoundsTest, HandlersStayWithinTheConnectionsPlaces) {
  ServerOptions o;
  o.max_concurrent_streams = 8;
  Start(o);
  struct Case {
    const char* name;
    bool reset;
    int streams;
  };
  for (const Case& c : {Case{"rapid reset", true, 600}, Case{"silent streams", false, 40}}) {
    SCOPED_TRACE(c.name);
    // Everything is written before the peer reads the server's SETTINGS,
    // so it keeps to no limit of the server's.
    RawPeer p(listener_->Address());
    std::vector<int32_t> ids;
    for (int i = 0; i < c.streams; ++i) {
      int32_t id = p.Open();
      ASSERT_GT(id, 0);
      p.Data(id, Framed("x"));
      if (c.reset) {
        // The HEADERS must leave first (a queued request is withdrawn, not
        // reset); the reset then goes with the next stream's HEADERS.
        ASSERT_TRUE(p.Flush());
        p.Reset(id);
      }
      ids.push_back(id);
    }
    ASSERT_TRUE(p.Flush());
    // Every stream ends one way or another except those holding a place.
    p.Until([&] {
      int open = 0;
      for (auto id : ids) open += !p.Result(id).closed;
      return open <= 8;
    });
    EXPECT_LE(peakPerConnection(), 8);
    // The next case has a connection of its own, whose handlers are counted
    // alone. Those of this one end once released; when they have ended is
    // asked of the server's stop, since a handler holds its place from the
    // moment the server took the stream, and its thread may come to run
    // only after the last of the others has ended.
    Release();
  }
  ExpectServes();
}

// A thread that cannot be had refuses the stream, or the connection, with an
// error value; the process goes on and serves once threads are back.
TEST_F(BoundsTest, ThreadFailureRefusesInsteadOfAborting) {
  Start({});
  auto noThreads = [] { return errs::Status(std::unexpected(errs::Plain("no threads left"))); };
  {
    RawPeer p(listener_->Address());
    ASSERT_TRUE(p.Round() || p.pings_acked() > 0);  // the connection runs
    auto prev = sync::SetThreadStartHook(noThreads);
    int32_t id = p.Open();
    p.Data(id, Framed("fine"));
    bool ended = p.Until([&] { return p.Result(id).headers.contains("grpc-status"); });
    sync::SetThreadStartHook(prev);
    ASSERT_TRUE(ended);
    EXPECT_EQ(p.Result(id).headers["grpc-status"], "8");
    EXPECT_NE(p.Result(id).headers["grpc-message"].find("cannot start handler"), std::string::npos);
  }
  {
    auto prev = sync::SetThreadStartHook(noThreads);
    RawPeer p(listener_->Address());
    // The server closes the connection it cannot run.
    EXPECT_FALSE(p.Until([] { return false; }));
    sync::SetThreadStartHook(prev);
  }
  ExpectServes();
}

// TLS handshakes in progress are capped; a failed thread start undoes its
// counts, so Stop returns however the handshakes ended.
TEST_F(BoundsTest, HandshakeFloodIsCappedAndStopReturns) {
  auto pki = testing::MakePKI();
  auto tls = *NewServerTLS({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem});
  ServerOptions o;
  o.max_handshakes = 4;
  Start(o, tls);
  const size_t before = sync::GoThreadCount();
  char b;
  {
    auto prev = sync::SetThreadStartHook([] { return errs::Status(std::unexpected(errs::Plain("no threads left"))); });
    auto c = DialTCP(Guard(), listener_->Address());
    ASSERT_TRUE(c);
    auto r = (*c)->Read(&b, 1);  // closed without a handshake
    sync::SetThreadStartHook(prev);
    EXPECT_TRUE(!r || *r == 0);
  }
  std::vector<std::unique_ptr<ByteStream>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::move(*DialTCP(Guard(), listener_->Address())));
  // Those over the cap are closed at once (the first ones wait in their
  // handshake).
  for (size_t i = 4; i < silent.size(); ++i) {
    auto r = silent[i]->Read(&b, 1);
    EXPECT_TRUE(!r || *r == 0);
  }
  EXPECT_LE(sync::GoThreadCount(), before + 4);
  server_->Stop();  // must not wait for the handshakes' time limit
  silent.clear();
}

// A connection that never sends its preface, and one that has no streams
// for too long, are closed; one over the server's limit is told why.
TEST_F(BoundsTest, SilentIdleAndSurplusConnectionsAreClosed) {
  ServerOptions o;
  o.preface_timeout = 200ms;
  o.idle_timeout = 300ms;
  o.max_connections = 2;
  Start(o);
  char b;
  {
    auto silent = DialTCP(Guard(), listener_->Address());
    ASSERT_TRUE(silent);
    // The server's SETTINGS, then the end.
    for (auto r = (*silent)->Read(&b, 1); r && *r > 0; r = (*silent)->Read(&b, 1)) {
    }
  }
  {
    auto [ctx, cancel] = sync::WithTimeout(Guard(), 20s);
    auto cc = Dial(ctx, "tcp", listener_->Address(), nullptr);
    ASSERT_TRUE(cc);
    auto cs = (*cc)->NewStream(ctx, kStreamMethod);
    ASSERT_TRUE(cs) << cs.error()->Text();
    ASSERT_TRUE((*cs)->Send(ctx, "fine"));
    auto r = (*cs)->Recv(ctx);
    ASSERT_TRUE(r) << r.error()->Text();
    cs->reset();
    // Idle from here on: the server says goodbye.
    EXPECT_TRUE((*cc)->DoneEvent().WaitFor(20s));
  }
  {
    o.preface_timeout = 0s;
    o.idle_timeout = 0s;
    server_->Stop();
    wg_.Wait();
    Start(o);
    RawPeer a(listener_->Address()), c(listener_->Address());
    ASSERT_TRUE(a.Round() || a.pings_acked() > 0);
    ASSERT_TRUE(c.Round() || c.pings_acked() > 0);
    RawPeer third(listener_->Address());
    third.Until([&] { return third.goaway_code() >= 0; });
    EXPECT_EQ(third.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(third.goaway_debug(), "too many connections");
  }
}

// Accept failures that pass (no descriptor left, a client gone before its
// accept) are waited out; the server serves the next client. The failures
// are injected: a process without descriptors also starves the sanitizers'
// own checks.
TEST_F(BoundsTest, AcceptFailuresAreWaitedOut) {
  class Failing final : public Listener {
   public:
    explicit Failing(std::unique_ptr<Listener> in) : in_(std::move(in)) {}
    errs::Result<std::unique_ptr<ByteStream>> Accept() override {
      if (fails_ > 0) {
        int e = fails_-- % 2 ? EMFILE : ECONNABORTED;
        return std::unexpected(errs::Errno(e, "accept"));
      }
      return in_->Accept();
    }
    void Close() override { in_->Close(); }
    std::string Address() const override { return in_->Address(); }

   private:
    std::unique_ptr<Listener> in_;
    std::atomic<int> fails_{4};
  };
  listener_ = std::make_unique<Failing>(*ListenTCP("127.0.0.1:0"));
  server_ = std::make_unique<Server>();
  server_->Handle(kStreamMethod, [](ServerStream& s) -> errs::Status {
    auto m = s.Recv(Guard());
    if (!m) return std::unexpected(m.error());
    return s.Send(Guard(), *m);
  });
  wg_.Go([this] { served_ = server_->Serve(*listener_, nullptr); });
  ExpectServes();
}

// Bytes a stream drops when it ends unread go back to the connection's
// window, in both directions: otherwise a few such streams stall every
// later one.
TEST(WindowTest, EndedStreamsGiveBackTheirWindow) {
  for (bool server_sends : {false, true}) {
    SCOPED_TRACE(server_sends ? "server sends, client cancels" : "client sends, server never reads");
    ConnOptions small;
    small.stream_window = 256 << 10;
    small.conn_window = 1 << 20;
    ServerOptions so;
    static_cast<ConnOptions&>(so) = small;
    auto listener = *ListenTCP("127.0.0.1:0");
    Server server(so);
    const std::string big(200 << 10, 'w');
    server.Handle(kStreamMethod, [&](ServerStream& s) -> errs::Status {
      auto first = s.Recv(s.Context());
      if (!first) return std::unexpected(first.error());
      if (*first == "echo") return s.Send(s.Context(), "echo");
      if (server_sends) {
        for (int i = 0; i < 3; ++i) (void)s.Send(s.Context(), big);
      }
      s.Context().Wait();  // never reads further
      return errs::Ok();
    });
    sync::WaitGroup wg;
    wg.Go([&] { (void)server.Serve(*listener, nullptr); });
    {
      ClientOptions co;
      static_cast<ConnOptions&>(co) = small;
      auto [ctx, cancel] = sync::WithTimeout(Guard(), 30s);
      auto cc = *Dial(ctx, "tcp", listener->Address(), nullptr, co);
      // Fifteen streams of 400 KiB left unread each: far more than the
      // connection's 1 MiB window.
      for (int i = 0; i < 15; ++i) {
        auto cs = *cc->NewStream(ctx, kStreamMethod);
        ASSERT_TRUE(cs->Send(ctx, "hold"));
        if (server_sends) {
          ASSERT_TRUE(cs->Header(ctx));
          // Two of the three messages wait unread on our side.
          ASSERT_TRUE(cs->Recv(ctx));
        } else {
          ASSERT_TRUE(cs->Send(ctx, big));
          ASSERT_TRUE(cs->Send(ctx, big));
        }
        cs->Cancel();
      }
      auto cs = *cc->NewStream(ctx, kStreamMethod);
      ASSERT_TRUE(cs->Send(ctx, "echo"));
      auto r = cs->Recv(ctx);
      ASSERT_TRUE(r) << r.error()->Text();
      EXPECT_EQ(*r, "echo");
    }
    server.Stop();
    wg.Wait();
  }
}

// Messages that never complete hold no more than the budget beyond the
// windows: a peer sending the first 1 MiB of 2 MiB messages on many streams
// gets only that far.
TEST(WindowTest, PartialMessagesStayWithinTheBudget) {
  ServerOptions so;
  so.stream_window = 64 << 10;
  so.conn_window = 1 << 20;
  so.recv_budget = 2 << 20;
  auto listener = *ListenTCP("127.0.0.1:0");
  Server server(so);
  server.Handle(kStreamMethod, [](ServerStream& s) -> errs::Status {
    auto m = s.Recv(s.Context());  // never completes
    return m ? errs::Ok() : std::unexpected(m.error());
  });
  sync::WaitGroup wg;
  wg.Go([&] { (void)server.Serve(*listener, nullptr); });
  {
    RawPeer p(listener->Address());
    std::string prefix("\0\0\x20\0\0", 5);  // 2 MiB declared
    for (int i = 0; i < 20; ++i) {
      int32_t id = p.Open();
      p.Data(id, prefix + std::string((1 << 20) - 5, 'p'));
    }
    while (p.Round()) {
    }
    // The windows (1 MiB of the connection, 64 KiB of each stream's
    // beginning) plus the budget, not 20 MiB.
    EXPECT_LE(p.data_sent(), size_t{(1 << 20) + (2 << 20) + 20 * (64 << 10)});
  }
  server.Stop();
  wg.Wait();
}

}  // namespace
}  // namespace kelvo::common::api::grpc
