/*
 * Tests a stream, the pool and the two halves of stream opening at three levels. The stream and
 * pool tests run over an in-memory wire: the test keeps a shared handle to it, queues what the
 * receive loop will read and counts what was sent. The metadata tests compare the built list
 * directly, then check what both ends learned over a real connection pair on each transport. The
 * last tests pit one half against a raw gRPC server whose handler the test writes. Waits on other
 * threads are mostly bounded at 20 seconds, so a hang shows up as a failure.
 */
#include "common/api/stream.h"

#include <google/protobuf/wrappers.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "apipb/v1/api.pb.h"
#include "common/api/conn.h"
#include "common/api/testing/pair.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::common::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A null error reads as "ok", so the helper can be used in failure messages without checking
// first.
std::string text(const errs::Err& e) { return e ? e->Text() : "ok"; }

// ---------------------------------------------------------------------------
// A stream without a wire, for the stream's and the pool's own rules.

struct FakeWire {
  // Guards both the queue and the sizes, as the test and a receive loop touch the wire from
  // different threads.
  std::mutex mu;
  std::condition_variable cv;
  // Holds results rather than messages, so a test can queue a failure behind envelopes and have it
  // surface in order.
  std::deque<errs::Result<apipb::v1::Message>> incoming;
  std::vector<size_t> sentSizes;

  void Push(errs::Result<apipb::v1::Message> m) {
    std::lock_guard lock(mu);
    incoming.push_back(std::move(m));
    cv.notify_all();
  }
  // Queues one end-of-stream result. Recv consumes it, so a further Recv on the same wire would
  // block again.
  void End() { Push(std::unexpected(grpc::EndOfStream())); }
  size_t Sent() {
    std::lock_guard lock(mu);
    return sentSizes.size();
  }
};

// The wire is shared because the stream itself is moved into its owner; the test goes on driving
// it through its own pointer.
class FakeStream final : public RPCStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
  errs::Status Send(const apipb::v1::Message& msg) override {
    std::lock_guard lock(w_->mu);
    w_->sentSizes.push_back(msg.ByteSizeLong());
    return {};
  }
  errs::Result<apipb::v1::Message> Recv() override {
    std::unique_lock lock(w_->mu);
    // Only a Push ends this wait, with no timeout and no look at a context. A test that runs a
    // receive loop must therefore end its wire, or the loop never returns.
    w_->cv.wait(lock, [&] { return !w_->incoming.empty(); });
    auto m = std::move(w_->incoming.front());
    w_->incoming.pop_front();
    return m;
  }
  const sync::Context& Context() const override { return ctx_; }
  grpc::PeerInfo Peer() const override { return {}; }

 private:
  std::shared_ptr<FakeWire> w_;
  sync::Context ctx_ = sync::Context::Background();
};

class RefusingLimiter final : public Limiter {
 public:
  errs::Status WaitN(const sync::Context&, size_t) override { return std::unexpected(errs::New("bucket empty")); }
};

// Builds an envelope whose encoding is exactly size bytes: 1 byte of tag, 4 of length and size - 5
// of data. For 4,000,000 that is 3,999,995 + 5. It holds only while the data length needs a 4-byte
// varint (2,097,152 to 268,435,455); below that the result comes out shorter, and a size under 5
// would wrap around.
apipb::v1::Message envelopeOfSize(size_t size) {
  apipb::v1::Message m;
  m.add_data(std::string(size - 5, 'x'));  // tag + 4-byte length in this range
  return m;
}

TEST(Stream, SizeCheckAndLimiter) {
  auto wire = std::make_shared<FakeWire>();
  Stream s(NewStreamID(), PurposeDefault, nullptr, std::make_unique<FakeStream>(wire), nullptr, nullptr, nullptr);

  auto exact = envelopeOfSize(messageMaxBytes);
  // Confirms the helper's arithmetic for the current limit, without which the two boundary checks
  // below would prove nothing.
  ASSERT_EQ(exact.ByteSizeLong(), messageMaxBytes);
  EXPECT_TRUE(s.SendEncoded(exact.SerializeAsString()));

  // One byte above the limit must fail where the limit itself passed, so the bound is inclusive.
  auto over = envelopeOfSize(messageMaxBytes + 1);
  auto st = s.SendEncoded(over.SerializeAsString());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeMessageTooLarge));
  auto fields = errs::Nearest(st.error())->Fields();
  EXPECT_EQ(fields["message_size_bytes"], errs::Value(messageMaxBytes + 1));
  EXPECT_EQ(fields["max_message_size_bytes"], errs::Value(messageMaxBytes));
  EXPECT_THAT(text(st.error()), ::testing::StartsWith("failed to throttle stream: message too large"));

  Stream limited(NewStreamID(), PurposeDefault, std::make_shared<RefusingLimiter>(),
                 std::make_unique<FakeStream>(wire), nullptr, nullptr, nullptr);
  // An empty envelope passes the size check, so the failure can only come from the limiter. Both
  // kinds share the outer "failed to throttle stream" text.
  st = limited.SendEncoded("");
  ASSERT_FALSE(st);
  EXPECT_THAT(text(st.error()), ::testing::StartsWith("failed to throttle stream: stream limiter error: bucket empty"));
  // Both streams write to the same wire, so this single count covers the oversized and the
  // throttled send as well.
  EXPECT_EQ(wire->Sent(), 1u) << "only the envelope of exactly the limit was sent";
}

TEST(StreamPool, RotatesOverTheStreamsOfAPurpose) {
  StreamPool pool(nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(pool.AddFromGRPCStream(std::make_unique<FakeStream>(std::make_shared<FakeWire>()),
                                         PurposeBackupData, nullptr, nullptr, nullptr, nullptr));
  }
  // A stream of another purpose, which must not turn up in the rotation below.
  pool.AddFromGRPCStream(std::make_unique<FakeStream>(std::make_shared<FakeWire>()), PurposeDefault, nullptr,
                         nullptr, nullptr, nullptr);
  std::vector<std::string> picked;
  // Each pick moves the stream to the back: the list 0,1 gives 0 and becomes 1,0, then gives 1 and
  // becomes 0,1, then gives 0 again.
  for (int i = 0; i < 3; ++i) picked.push_back(pool.Pick(PurposeBackupData)->ID());
  EXPECT_THAT(picked, ElementsAre(ids[0], ids[1], ids[0]));

  auto st = pool.SendEncoded(Purpose("other"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(text(st.error()).rfind("no streams for purpose", 0), 0u) << text(st.error());

  auto missing = pool.StartAndWaitStreamRecvLoopByID("str_nothere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), ErrStreamNotFound()));

  StreamPool empty(nullptr);
  // A pool without streams reports an error instead of counting as a loop that ended well.
  EXPECT_FALSE(empty.StartAndWaitRecvLoop());
}

// The end of one stream's loop closes the whole connection and forgets its
// other streams; envelopes run between the receive hooks.
TEST(StreamPool, OneEndedStreamClosesTheConnection) {
  auto conn = NewConn(sync::Context::Background(), this, "peer", "me", "peer", "addr", {}, "", std::nullopt, nullptr);
  std::atomic<int> before{0}, after{0};
  // Set before the streams are added, because a stream is handed its hooks when it is made.
  conn->SetHandlerHooks([&] { ++before; }, [&] { ++after; });
  auto main = std::make_shared<FakeWire>(), data = std::make_shared<FakeWire>();
  conn->AddStream(std::make_unique<FakeStream>(main), PurposeDefault, nullptr);
  conn->AddStream(std::make_unique<FakeStream>(data), PurposeBackupData, nullptr);

  errs::Status result;
  sync::WaitGroup wg;
  // Needs its own thread: the call returns only when both loops have ended, and the main stream's
  // loop stays blocked until its wire ends below.
  wg.Go([&] { result = conn->StartAndWaitRecv(); });

  apipb::v1::Message unrouted;
  unrouted.set_message_id("m_00000000");
  data->Push(unrouted);
  data->End();
  // The connection's context ends although the main stream is still waiting in Recv, which shows
  // that one ended loop is enough.
  EXPECT_TRUE(conn->Context().WaitFor(20s));
  EXPECT_THAT(conn->Streams().AllStreams(), IsEmpty());
  // The other stream's receive is not interrupted by the close; its wire
  // ending lets the loop return.
  main->End();
  ASSERT_TRUE(wg.WaitFor(20s));
  // Reading result is free of a race only after the wait above. Even an orderly end of stream
  // comes back as an error here, the first one seen.
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsEndOfStream(result.error())) << text(result.error());
  // One envelope was pushed, and the end-of-stream result does not count as one.
  EXPECT_EQ(before, 1);
  // The hook runs on the envelope's own thread, which a loaded machine may
  // schedule late.
  for (int i = 0; i < 20000 && after != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(after, 1);
}

// ---------------------------------------------------------------------------
// Stream-open metadata

TEST(StreamOpenMetadata, Outgoing) {
  Config cfg;
  cfg.Version = "1.2.3";
  struct Case {
    const char* name;
    capability::Capabilities caps;
    Metadata conn;
    grpc::Metadata want;
  };
  // Capabilities go out under both "capabilities" and "features", with the key repeated for every
  // entry. In the last case "Version" becomes "version" once lower-cased and is then reserved, so
  // the configured 1.2.3 stands and only generation_id is added.
  std::vector<Case> cases = {
      {"nothing announced", {}, std::nullopt, {{"usage", ""}, {"purpose", ""}, {"version", "1.2.3"}}},
      {"capabilities twice",
       {"a", "b"},
       std::nullopt,
       {{"usage", ""}, {"purpose", ""}, {"version", "1.2.3"}, {"capabilities", "a"}, {"capabilities", "b"},
        {"features", "a"}, {"features", "b"}}},
      {"connection metadata: reserved keys kept, keys lower-cased",
       {},
       MetadataMap{{"Version", "evil"}, {"usage", "evil"}, {"Generation_ID", "g1"}},
       {{"usage", ""}, {"purpose", ""}, {"version", "1.2.3"}, {"generation_id", "g1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Capabilities = std::make_shared<capability::Capabilities>(c.caps);
    EXPECT_EQ(BuildStreamOpenMetadata(cfg, "", c.conn, PurposeDefault), c.want);
  }
}

// Both halves of the exchange over the real wire, as the pair helper runs
// them (mutual TLS on TCP; TLS without a client certificate on the socket).
class StreamOpenTest : public ::testing::TestWithParam<testing::Transport> {};

TEST_P(StreamOpenTest, MetadataExchange) {
  const bool tls = GetParam() == testing::Transport::kTLS;
  testing::PairOptions o;
  o.transport = GetParam();
  o.client_config.Version = "1.2.3";
  o.client_config.Capabilities = std::make_shared<capability::Capabilities>(capability::Capabilities{"c1", "c2"});
  o.server_config.Version = "9.9";
  o.server_config.Capabilities = std::make_shared<capability::Capabilities>(capability::Capabilities{"s1"});
  o.usage = "u1";
  // "VERSION" tests that reserved keys are matched regardless of case, and "MixedKey" that an
  // ordinary key arrives lower-cased.
  o.conn_metadata = MetadataMap{{"generation_id", "g1"}, {"VERSION", "evil"}, {"MixedKey", "v"}};
  o.streams = {NewDialOptionStream(PurposeBackupData, 2)};
  auto p = testing::NewPair(std::move(o));
  ASSERT_TRUE(p) << text(p.error());

  auto seen = (*p)->ServerStreams();
  // The default stream plus the two backup-data streams asked for above. The check is fatal
  // because the indexes below rely on it.
  ASSERT_EQ(seen.size(), 3u);
  // The streams open side by side; the server may see them in any order.
  std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.purpose < b.purpose; });
  const auto& first = seen[0];
  EXPECT_EQ(first.usage, "u1");
  EXPECT_EQ(first.purpose, PurposeDefault);
  EXPECT_EQ(first.version, "1.2.3");
  EXPECT_EQ(first.capabilities, (capability::Capabilities{"c1", "c2"}));
  EXPECT_EQ(first.metadata, (MetadataMap{{"generation_id", "g1"}, {"mixedkey", "v"}}));
  EXPECT_EQ(first.remote_endpoint_id, tls ? "client" : "");
  // With a client certificate the ID joins endpoint and usage, "client/u1". Without one there is
  // no endpoint ID, and the remote address stands alone, without the usage.
  EXPECT_EQ(first.conn_id, tls ? "client/u1" : first.remote_address);
  EXPECT_EQ(seen[1].purpose, PurposeBackupData);
  EXPECT_EQ(seen[2].purpose, PurposeBackupData);

  const auto& client = (*p)->client_seen;
  // Holds on both transports, since the server presents a certificate on each; only the client's
  // is missing on the socket.
  EXPECT_EQ(client.remote_endpoint_id, "server");
  EXPECT_EQ(client.version, "9.9");
  EXPECT_EQ(client.capabilities, (capability::Capabilities{"s1"}));
  EXPECT_EQ(client.conn_id, "server") << "the client's own Usage (empty), not the dial's";
  // Connection metadata travels one way: the server's connection carries what the client sent,
  // while the client's own stays absent.
  EXPECT_EQ((*p)->server->Metadata(), first.metadata);
  EXPECT_EQ((*p)->client->Metadata(), std::nullopt);
}

TEST_P(StreamOpenTest, NothingAnnouncedNothingReceived) {
  testing::PairOptions o;
  o.transport = GetParam();
  auto p = testing::NewPair(std::move(o));
  ASSERT_TRUE(p) << text(p.error());
  auto seen = (*p)->ServerStreams();
  ASSERT_EQ(seen.size(), 1u);
  // Absent, not an empty map, when the client sent no extra key.
  EXPECT_EQ(seen[0].metadata, std::nullopt);
  EXPECT_THAT(seen[0].capabilities, IsEmpty());
  EXPECT_THAT((*p)->client_seen.capabilities, IsEmpty());
}

// Runs each parameterised test once per transport. The names become part of the test names, so
// they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Transports, StreamOpenTest,
                         ::testing::Values(testing::Transport::kUnix, testing::Transport::kTLS),
                         [](const auto& info) { return info.param == testing::Transport::kUnix ? "Unix" : "MutualTLS"; });

// A plaintext gRPC server on a socket whose stream handler a test chooses,
// for the header outcomes and for peers that speak only "features".
class RawServer {
 public:
  explicit RawServer(grpc::Handler h) {
    // The process ID keeps test processes running side by side apart, and the counter keeps apart
    // servers made within one process.
    path_ = "/tmp/kelvo-api-raw-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock";
    listener_ = std::move(*grpc::ListenUnix(path_));
    server_.Handle(std::string(CreateStreamMethod), std::move(h));
    // Serve blocks until the server is stopped, so it gets a thread. The socket is already
    // listening and the handler registered by then, so the dial below can connect at once.
    wg_.Go([this] { (void)server_.Serve(*listener_, nullptr); });
    cc_ = *grpc::Dial(sync::Context::Background(), "unix", path_, nullptr);
  }
  // The order matters: Stop lets Serve return, and Wait joins its thread before the listener and
  // server it uses are destroyed.
  ~RawServer() {
    cc_->Close();
    server_.Stop();
    wg_.Wait();
    ::unlink(path_.c_str());
  }
  grpc::ClientConn& cc() { return *cc_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::string path_;
  grpc::Server server_;
  std::unique_ptr<grpc::Listener> listener_;
  sync::WaitGroup wg_;
  std::shared_ptr<grpc::ClientConn> cc_;
};

TEST(OpenClientStream, HeaderOutcomes) {
  struct Case {
    const char* name;
    grpc::Handler handler;
    std::string wantError;  // empty: success
  };
  std::vector<Case> cases = {
      {"features only",
       [](grpc::ServerStream& ss) {
         (void)ss.SendHeader({{"version", "v7"}, {"features", "f1"}, {"features", "f2"}});
         // Keeps the stream open until its context ends; returning earlier would end it.
         ss.Context().Wait();
         return errs::Ok();
       },
       ""},
      {"no header before the timer", [](grpc::ServerStream& ss) {
         // Returning here would turn this case into the next one, "stream closed without header".
         ss.Context().Wait();
         return errs::Ok();
       },
       "timed out reading stream header"},
      {"ended without header", [](grpc::ServerStream&) { return errs::Ok(); }, "stream closed without header"},
      {"failed without header",
       [](grpc::ServerStream&) -> errs::Status {
         return std::unexpected(grpc::NewRPCError(grpc::Code::kPermissionDenied, "go away"));
       },
       "error reading stream header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.handler);
    // Time moves only through Advance, so no slow machine can make the other cases time out.
    util::ManualClock clock;
    StreamOpenOptions opts{.clock = &clock};
    // Declared after srv and so destroyed before it: an opened stream is released before the
    // connection under it closes.
    errs::Result<OpenedClientStream> r;
    sync::WaitGroup wg;
    wg.Go([&] {
      r = OpenClientStream(sync::Context::Background(), srv.cc(), Config(), modeUnauthenticatedPlaintext, "",
                           std::nullopt, PurposeDefault, true, opts);
    });
    // Every case waits until the header timer is armed. Advancing earlier would move the clock
    // before the timer started, and the timer would then never fire.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    if (c.wantError == "timed out reading stream header") clock.Advance(readStreamHeaderTimeout);
    // Joins the opening thread before r is read.
    ASSERT_TRUE(wg.WaitFor(20s));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << text(r.error());
      EXPECT_EQ(r->version, "v7");
      EXPECT_EQ(r->capabilities, (capability::Capabilities{"f1", "f2"}));
      EXPECT_EQ(r->remote_endpoint_id, "");
      EXPECT_EQ(r->conn_id, r->remote_address);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text(r.error()).rfind(c.wantError, 0), 0u) << text(r.error());
    }
  }
}

TEST(OpenClientStream, AuthenticatedModeRefusesAPeerWithoutCertificate) {
  RawServer srv([](grpc::ServerStream& ss) {
    (void)ss.SendHeader({});
    ss.Context().Wait();
    return errs::Ok();
  });
  // The peer is read only for the first stream of a dial, so the true at the end is what brings
  // the certificate check into play.
  auto r = OpenClientStream(sync::Context::Background(), srv.cc(), Config(), modeAuthenticatedTLS, "", std::nullopt,
                            PurposeDefault, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrNoPeerCertificate())) << text(r.error());
}

TEST(AcceptServerStream, FeaturesStandInForCapabilities) {
  std::mutex mu;
  // Declared, like the mutex and the event, before the server whose handler refers to them, so
  // they outlive it.
  std::optional<AcceptedServerStream> got;
  sync::Event done;
  RawServer srv([&](grpc::ServerStream& ss) -> errs::Status {
    auto a = AcceptServerStream(ss, Config(), "server");
    if (!a) return std::unexpected(a.error());
    {
      std::lock_guard lock(mu);
      // The result outlives the handler, but the lease must end before the handler returns, so it
      // is dropped before the move. Afterwards the test reads only plain fields.
      a->lease.reset();
      got = std::move(*a);
    }
    // Fired after the lock is released and only on success; if accepting fails, the wait below
    // runs out and fails the test.
    done.Fire();
    return {};
  });
  // Opens the stream by hand because OpenClientStream would announce "capabilities" along with
  // "features", and the fallback would go untested.
  auto cs = srv.cc().NewStream(sync::Context::Background(), std::string(CreateStreamMethod),
                               {{"usage", "u"}, {"features", "f1"}, {"features", "f2"}, {"te-extra", "kept"}});
  ASSERT_TRUE(cs);
  ASSERT_TRUE(done.WaitFor(20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(got->capabilities, (capability::Capabilities{"f1", "f2"}));
  EXPECT_EQ(got->usage, "u");
  EXPECT_EQ(got->metadata, (MetadataMap{{"te-extra", "kept"}})) << "user-agent, te and the like are filtered";
}

}  // namespace
}  // namespace kelvo::common::api
