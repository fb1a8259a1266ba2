#include "common/api/conn.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <semaphore>
#include <thread>
#include <unistd.h>

#include "apipb/v1/api.pb.h"
#include "common/api/stream.h"
#include "common/api/testing/fakes.h"
#include "common/api/testing/pair.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"
#include "common/metrics/metrics.h"
#include "common/sync/sync.h"

namespace kelvo::common::api {
namespace {

using namespace std::chrono_literals;
using google::protobuf::BytesValue;
using google::protobuf::Int64Value;
using google::protobuf::StringValue;
using google::protobuf::UInt32Value;
using testing::NewPair;
using testing::Pair;
using testing::PairOptions;
using testing::Transport;

std::string text(const errs::Status& st) { return st ? "ok" : st.error()->Text(); }

// Handlers record what they saw through these. Shared with the handlers:
// a handler thread may still finish after the test's fixture is gone.
struct Seen {
  std::counting_semaphore<> handlerStarted{0};
  std::counting_semaphore<> handlerCanceled{0};
  sync::Event oneWay;
  std::atomic<int64_t> oneWayValue{0};
};

// The server side's routes: echo, a handler that waits for its context,
// failing handlers and a guard.
void serverRoutes(Router& r, const std::shared_ptr<Seen>& seen) {
  r.Add(StringValue(), [](const sync::Context& ctx, Conn& c, const apipb::v1::Message& m) -> errs::Status {
    StringValue in;
    m.payload().UnpackTo(&in);
    StringValue out;
    out.set_value("echo:" + in.value());
    auto md = MetadataFromContext(ctx);
    if (md->contains("k")) out.set_value(out.value() + ":" + md->at("k"));
    return c.Respond(m, out);
  });
  r.Add(Int64Value(), [seen](const sync::Context&, Conn&, const apipb::v1::Message& m) -> errs::Status {
    Int64Value in;
    m.payload().UnpackTo(&in);
    seen->oneWayValue = in.value();
    seen->oneWay.Fire();
    return {};
  });
  // Waits until its context ends (the requester gave up), then notes it.
  r.Add(UInt32Value(), [seen](const sync::Context& ctx, Conn&, const apipb::v1::Message&) -> errs::Status {
    seen->handlerStarted.release();
    ctx.Wait();
    seen->handlerCanceled.release();
    return {};
  });
  r.Add(BytesValue(), [](const sync::Context&, Conn& c, const apipb::v1::Message& m) -> errs::Status {
    BytesValue in;
    m.payload().UnpackTo(&in);
    BytesValue out;
    // "big" asks for an answer over the limit; anything else gets a small one.
    if (in.value() == "big") out.set_value(std::string(messageMaxBytes + 1, 'r'));
    return c.Respond(m, out);
  });
  r.Add(
      google::protobuf::DoubleValue(),
      [](const sync::Context&, Conn&, const apipb::v1::Message& m) -> errs::Status {
        google::protobuf::DoubleValue in;
        m.payload().UnpackTo(&in);
        if (in.value() == 1) return std::unexpected(errs::NewCodes({"e_test_one", "e_test_two"}, "handler failed"));
        if (in.value() == 2) throw std::runtime_error("kaboom");
        if (in.value() == 3) throw 42;
        return std::unexpected(errs::New("no codes here"));
      });
  r.Add(
      google::protobuf::FloatValue(),
      [](const sync::Context&, Conn&, const apipb::v1::Message&) -> errs::Status { return {}; },
      [](const sync::Context&, Conn&, const apipb::v1::Message&) -> errs::Status {
        return std::unexpected(errs::NewCode("e_guard_not_device", "not a device"));
      });
}

class ConnTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    PairOptions o;
    o.transport = GetParam();
    o.server_routes = [this](Router& r) { serverRoutes(r, seen_); };
    auto p = NewPair(std::move(o));
    ASSERT_TRUE(p) << p.error()->Text();
    pair_ = std::move(*p);
  }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<Pair> pair_;
};

TEST_P(ConnTest, RequestResponseAndOneWay) {
  StringValue req, resp;
  req.set_value("hi");
  ASSERT_TRUE(pair_->client->Request(req, resp)) << "request";
  EXPECT_EQ(resp.value(), "echo:hi");

  // Request metadata of a handler's context travels on with RequestCtx.
  apipb::v1::Message incoming;
  (*incoming.mutable_metadata())["k"] = "v";
  auto [ctx, cancel] = NewRequestContext(sync::Context::Background(), incoming);
  ASSERT_TRUE(pair_->client->RequestCtx(ctx, req, resp));
  EXPECT_EQ(resp.value(), "echo:hi:v");
  cancel();

  Int64Value one;
  one.set_value(77);
  ASSERT_TRUE(pair_->client->Send(one));
  ASSERT_TRUE(seen_->oneWay.WaitFor(20s));
  EXPECT_EQ(seen_->oneWayValue, 77);
}

TEST_P(ConnTest, GivingUpCancelsThePeersHandler) {
  UInt32Value req;
  Int64Value resp;

  // The caller's context ends while the handler runs: the handler's context
  // is cancelled by the CancelRequest.
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  errs::Status st;
  sync::WaitGroup wg;
  wg.Go([&, ctx = ctx] { st = pair_->client->RequestCtx(ctx, req, resp, {WithTimeout(0s)}); });
  ASSERT_TRUE(seen_->handlerStarted.try_acquire_for(20s));
  cancel();
  ASSERT_TRUE(wg.WaitFor(20s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), sync::Canceled())) << text(st);
  EXPECT_NE(text(st).find("request context done"), std::string::npos) << text(st);
  EXPECT_NE(text(st).find("message_type=google.protobuf.UInt32Value"), std::string::npos) << text(st);
  EXPECT_TRUE(seen_->handlerCanceled.try_acquire_for(20s)) << "the CancelRequest did not reach the handler";

  // The time limit passes: the timeout code and the limit. (The cancel
  // may overtake the request on the wire, so the handler is not watched.)
  st = pair_->client->Request(req, resp, {WithTimeout(50ms)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeRequestTimeout)) << text(st);
  EXPECT_NE(text(st).find("timeout=50ms"), std::string::npos) << text(st);
}

TEST_P(ConnTest, TimeLimitOnTheCallersClock) {
  // The connection's own limit (30 s) expires when the caller's clock
  // passes it, with the usual error, and the handler is told.
  UInt32Value req;
  Int64Value resp;
  util::ManualClock clock;
  errs::Status st;
  sync::WaitGroup wg;
  wg.Go([&] { st = pair_->client->Request(req, resp, {WithClock(clock)}); });
  ASSERT_TRUE(seen_->handlerStarted.try_acquire_for(20s));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(DefaultRequestTimeout - 1s);
  EXPECT_FALSE(wg.WaitFor(10ms));  // not yet
  clock.Advance(1s);
  ASSERT_TRUE(wg.WaitFor(20s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeRequestTimeout)) << text(st);
  EXPECT_NE(text(st).find("timeout=30s"), std::string::npos) << text(st);
  EXPECT_TRUE(seen_->handlerCanceled.try_acquire_for(20s)) << "the CancelRequest did not reach the handler";
}

TEST_P(ConnTest, FailuresComeBackAsErrorRepliesWithCodes) {
  struct Case {
    const char* name;
    std::function<errs::Status(Conn&)> call;
    std::vector<std::string> codes;
    std::string textPart;
  };
  auto dbl = [](double v) {
    return [v](Conn& c) {
      google::protobuf::DoubleValue req;
      req.set_value(v);
      Int64Value resp;
      return c.Request(req, resp, {WithTimeout(20s)});
    };
  };
  std::vector<Case> cases = {
      {"handler error", dbl(1), {"e_test_one", "e_test_two"}, "handler failed"},
      {"handler error without codes", dbl(4), {}, "no codes here"},
      {"handler throws", dbl(2), {}, "panic in handler: kaboom"},
      {"handler throws a non-exception", dbl(3), {}, "panic in handler: unknown exception"},
      {"no route",
       [](Conn& c) {
         google::protobuf::BoolValue req;
         Int64Value resp;
         return c.Request(req, resp, {WithTimeout(20s)});
       },
       {std::string(ErrCodeRouteNotFound)},
       "no handler for incoming message"},
      {"guard refuses",
       [](Conn& c) {
         google::protobuf::FloatValue req;
         Int64Value resp;
         return c.Request(req, resp, {WithTimeout(20s)});
       },
       {"e_guard_not_device", std::string(ErrCodeUnauthorized)},
       "not a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call(*pair_->client);
    ASSERT_FALSE(st);
    auto nearest = errs::Nearest(st.error());
    ASSERT_TRUE(nearest);
    EXPECT_EQ(nearest->Codes().Strings(), c.codes);
    EXPECT_NE(text(st).find(c.textPart), std::string::npos) << text(st);
  }
}

TEST_P(ConnTest, CloseFailsEveryWaitingRequest) {
  std::vector<errs::Status> results(3);
  sync::WaitGroup wg;
  for (auto& r : results) {
    wg.Go([&r, c = pair_->client] {
      UInt32Value req;
      Int64Value resp;
      r = c->Request(req, resp, {WithTimeout(0s)});
    });
  }
  // The three handlers are running once the server has three in flight; a
  // Close before that would also fail them, but through the closed check.
  std::this_thread::sleep_for(50ms);
  pair_->client->Close();
  ASSERT_TRUE(wg.WaitFor(20s));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrConnectionClosed())) << text(r);
  }
  StringValue req, resp;
  auto after = pair_->client->Request(req, resp);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errs::Is(after.error(), ErrConnectionClosed()));
}

TEST_P(ConnTest, DisconnectClosesTheReceiver) {
  apipb::v1::Disconnect bye;  // an empty reason still closes
  ASSERT_TRUE(pair_->server->Send(bye));
  EXPECT_TRUE(pair_->client->Context().WaitFor(20s));
}

// The size of the envelope the connection builds for a BytesValue of n bytes.
size_t envelopeSize(size_t n) {
  apipb::v1::Message env;
  env.set_message_id(NewMessageID());
  env.mutable_auth_context();
  BytesValue v;
  v.set_value(std::string(n, 'x'));
  env.mutable_payload()->PackFrom(v);
  return env.ByteSizeLong();
}

TEST_P(ConnTest, SizeLimit) {
  // In this range every length prefix has a fixed width, so the size grows
  // by one per byte.
  const size_t exact = messageMaxBytes - (envelopeSize(messageMaxBytes - 100) - (messageMaxBytes - 100));
  ASSERT_EQ(envelopeSize(exact), messageMaxBytes);

  BytesValue req, resp;
  req.set_value(std::string(exact, 'x'));
  auto st = pair_->client->Request(req, resp, {WithTimeout(60s)});
  EXPECT_TRUE(st) << text(st);

  // One byte more fails at once, with no time limit to wait for.
  req.set_value(std::string(exact + 1, 'x'));
  st = pair_->client->Request(req, resp, {WithTimeout(0s)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeMessageTooLarge)) << text(st);
  EXPECT_NE(text(st).find("max_message_size_bytes=16777216"), std::string::npos) << text(st);

  // An oversized answer becomes an error reply with the same code.
  req.set_value("big");
  st = pair_->client->Request(req, resp, {WithTimeout(60s)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeMessageTooLarge)) << text(st);
  EXPECT_FALSE(errs::HasCode(st.error(), ErrCodeRequestTimeout)) << text(st);
}

TEST_P(ConnTest, RetriesEveryFailure) {
  auto& total = RequestTotalMetric();
  const double before = total.Value({std::string(kUnknownMessageType), "not_found"});
  auto client = pair_->client;
  google::protobuf::BoolValue req;
  Int64Value resp;
  auto st = RequestWithRetry([client]() -> errs::Result<std::shared_ptr<Conn>> { return client; },
                             slog::Default(), req, resp, {WithRetryBackOffs({1ms, 1ms}), WithTimeout(20s)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeRouteNotFound));
  auto fields = errs::Nearest(st.error())->Fields();
  EXPECT_EQ(fields["retries"], errs::Value(size_t{2}));
  EXPECT_EQ(fields["max_retries"], errs::Value(size_t{2}));
  EXPECT_EQ(total.Value({std::string(kUnknownMessageType), "not_found"}) - before, 3);
}

// The waits between attempts run on the request's clock, like its time limit:
// a caller on a test clock never sleeps in real time.
TEST(RequestRetry, WaitsOnTheRequestsClock) {
  for (bool withContext : {false, true}) {
    SCOPED_TRACE(withContext ? "with a context" : "without a context");
    // Shared with the requesting thread, which a failing check leaves behind.
    struct state {
      util::ManualClock clock;
      std::atomic<int> attempts{0};
      sync::Event done;
      errs::Status st;
    };
    auto s = std::make_shared<state>();
    std::thread([s, withContext] {
      google::protobuf::BoolValue req;
      Int64Value resp;
      std::vector<RequestOption> opts{WithRetryBackOffs({1h, 1h}), WithClock(s->clock)};
      if (withContext) opts.push_back(WithContext(sync::Context::Background()));
      s->st = RequestWithRetry(
          [s]() -> errs::Result<std::shared_ptr<Conn>> {
            ++s->attempts;
            return std::unexpected(errs::Plain("no connection"));
          },
          slog::Default(), req, resp, opts);
      s->done.Fire();
    }).detach();
    for (int wait = 1; wait <= 2; ++wait) {
      ASSERT_TRUE(s->clock.WaitForWaiters(1, 30s)) << "wait " << wait << " is not on the clock";
      EXPECT_EQ(s->attempts.load(), wait);
      s->clock.Advance(1h);
    }
    ASSERT_TRUE(s->done.WaitFor(30s));
    EXPECT_EQ(s->attempts.load(), 3);
    ASSERT_FALSE(s->st);
    EXPECT_EQ(errs::Nearest(s->st.error())->Fields()["retries"], errs::Value(size_t{2}));
  }
}

// Many requests in both directions at once, with handlers that block until
// every request of their side has arrived and then make a nested request
// back: any serialisation of handlers or of receiving would deadlock.
TEST_P(ConnTest, ConcurrentRequestsBothWaysDoNotDeadlock) {
  constexpr int kEach = 24;
  testing::PairOptions o;
  o.transport = GetParam();
  auto arrivedAtServer = std::make_shared<std::latch>(kEach);
  auto arrivedAtClient = std::make_shared<std::latch>(kEach);
  auto blocking = [](std::shared_ptr<std::latch> arrived) {
    return [arrived](Router& r) {
      r.Add(StringValue(), [arrived](const sync::Context&, Conn& c, const apipb::v1::Message& m) -> errs::Status {
        arrived->count_down();
        arrived->wait();
        Int64Value nestedReq, nestedResp;
        if (auto st = c.Request(nestedReq, nestedResp, {WithTimeout(60s)}); !st) return st;
        StringValue in, out;
        m.payload().UnpackTo(&in);
        out.set_value(in.value() + std::to_string(nestedResp.value()));
        return c.Respond(m, out);
      });
      r.Add(Int64Value(), [](const sync::Context&, Conn& c, const apipb::v1::Message& m) -> errs::Status {
        Int64Value out;
        out.set_value(7);
        return c.Respond(m, out);
      });
    };
  };
  o.server_routes = blocking(arrivedAtServer);
  o.client_routes = blocking(arrivedAtClient);
  auto p = NewPair(std::move(o));
  ASSERT_TRUE(p) << p.error()->Text();
  std::atomic<int> ok{0};
  sync::WaitGroup wg;
  for (int i = 0; i < kEach; ++i) {
    for (auto conn : {(*p)->client, (*p)->server}) {
      wg.Go([conn, i, &ok] {
        StringValue req, resp;
        req.set_value(std::to_string(i) + ":");
        auto st = conn->Request(req, resp, {WithTimeout(60s)});
        if (st && resp.value() == std::to_string(i) + ":7") ++ok;
      });
    }
  }
  ASSERT_TRUE(wg.WaitFor(120s));
  EXPECT_EQ(ok, 2 * kEach);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnTest, ::testing::Values(Transport::kUnix, Transport::kTLS),
                         [](const auto& info) { return info.param == Transport::kUnix ? "Unix" : "MutualTLS"; });

// A connection whose streams never came cannot wait for them: it fails and
// closes instead of hanging.
// A peer that sends faster than handlers finish, or that never reads our
// answers, holds at most the connection's places in threads: the stream
// stops reading, the sends wait, and everything moves again once the
// handlers may go on.
TEST(ConnBounds, EnvelopesAndSendsStayWithinTheirPlaces) {
  struct Gate {
    sync::Event open;
    std::atomic<int> running{0}, peak{0}, done{0};
  };
  auto gate = std::make_shared<Gate>();
  PairOptions o;
  o.server_routes = [gate](Router& r) {
    r.Add(Int64Value(), [gate](const sync::Context& ctx, Conn&, const apipb::v1::Message&) -> errs::Status {
      int now = ++gate->running;
      for (int seen = gate->peak; now > seen && !gate->peak.compare_exchange_weak(seen, now);) {
      }
      const sync::Event* evs[] = {&gate->open, &ctx.DoneEvent()};
      sync::WaitAny(evs);
      --gate->running;
      ++gate->done;
      return {};
    });
  };
  auto p = NewPair(std::move(o));
  ASSERT_TRUE(p) << p.error()->Text();
  const int kSent = 3 * static_cast<int>(envelopeHandlingLimit);
  Int64Value one;
  for (int i = 0; i < kSent; ++i) {
    one.set_value(i);
    ASSERT_TRUE((*p)->client->Send(one));
  }
  // The sends that fit went out; the server handles at most its places.
  while (gate->running < envelopeHandlingLimit) std::this_thread::yield();
  EXPECT_LE(gate->peak.load(), envelopeHandlingLimit);
  gate->open.Fire();
  while (gate->done < kSent) std::this_thread::yield();
  EXPECT_LE(gate->peak.load(), envelopeHandlingLimit);
}

TEST(ConnWithoutStreams, StartAndWaitRecvFailsAndCloses) {
  auto conn = NewConn(sync::Context::Background(), nullptr, "peer", "me", "peer", "127.0.0.1:1", {}, "", std::nullopt,
                      nullptr);
  auto st = conn->StartAndWaitRecv();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("at least one stream"), std::string::npos) << st.error()->Text();
  EXPECT_TRUE(conn->Context().Done());
}

// ---------------------------------------------------------------------------
// Protocol edges against a peer written by hand: it receives the envelopes
// of a real connection and answers with whatever bytes a case chooses.

apipb::v1::Message rawEnvelope(const std::string& type, const std::string& value, const std::string& request_id,
                               const std::string& message_id) {
  apipb::v1::Message env;
  env.mutable_payload()->set_type_url("type.googleapis.com/" + type);
  env.mutable_payload()->set_value(value);
  env.set_request_id(request_id);
  env.set_message_id(message_id);
  return env;
}
apipb::v1::Message packed(const google::protobuf::Message& m, const std::string& request_id,
                          const std::string& message_id) {
  return rawEnvelope(m.GetDescriptor()->full_name(), m.SerializeAsString(), request_id, message_id);
}
std::string typeOf(const apipb::v1::Message& env) {
  return env.payload().type_url().substr(env.payload().type_url().rfind('/') + 1);
}

// What the hand-written peer may do with the stream while a case runs.
class PeerStream {
 public:
  explicit PeerStream(grpc::ServerStream& ss) : ss_(ss) {}
  void Send(const apipb::v1::Message& env) { (void)ss_.Send(ss_.Context(), env.SerializeAsString()); }
  // The next envelope from the connection under test.
  std::optional<apipb::v1::Message> Recv() {
    auto m = ss_.Recv(ss_.Context());
    if (!m) return std::nullopt;
    apipb::v1::Message env;
    if (!env.ParseFromString(*m)) return std::nullopt;
    return env;
  }

 private:
  grpc::ServerStream& ss_;
};

// A real connection (the client side) on a stream to a peer that hands the
// first envelope it receives to script.
class HandWrittenPeer {
 public:
  using Script = std::function<void(PeerStream&, const apipb::v1::Message& request)>;
  HandWrittenPeer(Script script, std::shared_ptr<Router> router) {
    path_ = "/tmp/kelvo-api-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock";
    listener_ = std::move(*grpc::ListenUnix(path_));
    server_.Handle(std::string(CreateStreamMethod), [script](grpc::ServerStream& ss) -> errs::Status {
      (void)ss.SendHeader({});
      PeerStream peer(ss);
      if (auto first = peer.Recv()) script(peer, *first);
      ss.Context().Wait();  // the stream stays until the connection goes
      return {};
    });
    serving_.Go([this] { (void)server_.Serve(*listener_, nullptr); });
    cc_ = *grpc::Dial(sync::Context::Background(), "unix", path_, nullptr);
    auto opened = OpenClientStream(sync::Context::Background(), *cc_, Config(), modeUnauthenticatedPlaintext, "",
                                   std::nullopt, PurposeDefault, true);
    EXPECT_TRUE(opened) << text(opened ? errs::Ok() : errs::Status(std::unexpected(opened.error())));
    if (!opened) return;
    conn = NewConn(sync::Context::Background(), nullptr, opened->conn_id, "me", "", opened->remote_address, {}, "",
                   std::nullopt, std::move(router));
    conn->AddStream(std::move(opened->stream), PurposeDefault, nullptr);
    serving_.Go([c = conn] { (void)c->StartAndWaitRecv(); });
  }
  ~HandWrittenPeer() {
    if (conn) conn->Close();
    cc_->Close();
    server_.Stop();
    serving_.Wait();
    ::unlink(path_.c_str());
  }
  std::shared_ptr<RealConn> conn;

 private:
  static inline std::atomic<int> counter_{0};
  std::string path_;
  grpc::Server server_;
  std::unique_ptr<grpc::Listener> listener_;
  std::shared_ptr<grpc::ClientConn> cc_;
  sync::WaitGroup serving_;
};

TEST(ProtocolEdges, RequestsAgainstAHandWrittenPeer) {
  slog::HandlerPtr previous;
  sync::Defer restore([&] {
    if (previous) slog::SetDefaultHandler(previous);
  });

  auto answer = [](const std::string& v, const apipb::v1::Message& req, const std::string& id) {
    StringValue out;
    out.set_value(v);
    return packed(out, req.message_id(), id);
  };
  // The client side's own handler, for requests from the peer.
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto canceledInHandler = std::make_shared<std::atomic<bool>>(false);

  struct Case {
    const char* name;
    HandWrittenPeer::Script script;
    Duration timeout;        // of the request under test
    std::string wantValue;   // the answer; empty: the request fails
    std::string wantError;   // part of the failure's text
    std::string wantLog;     // a pattern in the client's log
    std::string nextValue;   // the answer to a second request, when one is made
  };
  std::vector<Case> cases = {
      {"duplicate response: the first counts",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         p.Send(answer("first", req, "m_peer0001"));
         p.Send(answer("second", req, "m_peer0002"));
       },
       30s, "first", "", "Dropping duplicate or late response for request|no request with matching ID found"},
      {"late response after the time limit",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         // The requester gives up (its cancel, which it sends without
         // waiting long, is skipped); its next request shows that the first
         // one has ended: only then comes the answer.
         std::optional<apipb::v1::Message> next;
         for (next = p.Recv(); next && typeOf(*next) != "google.protobuf.StringValue"; next = p.Recv()) {
         }
         p.Send(answer("late", req, "m_peer0001"));
         if (next) p.Send(answer("next", *next, "m_peer0002"));
       },
       100ms, "", "request timed out", "no request with matching ID found", "next"},
      {"peer that never answers",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         // The requester gives up with a cancel naming its request.
         for (auto env = p.Recv(); env; env = p.Recv()) {
           apipb::v1::CancelRequest got;
           if (typeOf(*env) == "apipb.v1.CancelRequest" && env->payload().UnpackTo(&got) &&
               got.request_id() == req.message_id()) {
             p.Send(answer("cancel seen", rawEnvelope("", "", "", "m_probe"), "m_peer0003"));
             break;
           }
         }
       },
       100ms, "", "request timed out", "no request with matching ID found"},
      {"malformed Error reply",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         p.Send(rawEnvelope("apipb.v1.Error", "\xff\xff\xff", req.message_id(), "m_peer0001"));
       },
       30s, "", "failed to unmarshal error response", ""},
      {"reply of the wrong type",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         Int64Value other;
         other.set_value(5);
         p.Send(packed(other, req.message_id(), "m_peer0001"));
       },
       30s, "", "mismatched message type", ""},
      {"malformed Disconnect changes nothing",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         p.Send(rawEnvelope("apipb.v1.Disconnect", "\xff\xff\xff", "", "m_peer0001"));
         p.Send(answer("still here", req, "m_peer0002"));
       },
       30s, "still here", "", "Received malformed disconnect message"},
      {"cancel before its request changes nothing",
       [&](PeerStream& p, const apipb::v1::Message& req) {
         apipb::v1::CancelRequest cancel;
         cancel.set_request_id("m_early001");
         p.Send(packed(cancel, "", "m_peer0001"));
         StringValue ask;
         ask.set_value("x");
         p.Send(packed(ask, "", "m_early001"));
         // Our handler answers the request that was cancelled too early.
         for (auto env = p.Recv(); env; env = p.Recv()) {
           if (env->request_id() == "m_early001") break;
         }
         p.Send(answer("after the early cancel", req, "m_peer0002"));
       },
       30s, "after the early cancel", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_shared<slog::StringWriter>();
    auto replaced = slog::SetDefaultHandler(slog::NewJSONHandler(logs, {.level = slog::LevelDebug}));
    if (!previous) previous = replaced;
    auto router = NewRouter();
    router->Add(StringValue(), [handled, canceledInHandler](const sync::Context& ctx, Conn& conn,
                                                           const apipb::v1::Message& m) -> errs::Status {
      ++*handled;
      if (ctx.Done()) *canceledInHandler = true;
      StringValue out;
      out.set_value("handled");
      return conn.Respond(m, out);
    });
    HandWrittenPeer peer(c.script, router);
    ASSERT_TRUE(peer.conn);
    StringValue req, resp;
    req.set_value("q");
    auto st = peer.conn->Request(req, resp, {WithTimeout(c.timeout)});
    if (c.wantValue.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(text(st).find(c.wantError), std::string::npos) << text(st);
    } else {
      ASSERT_TRUE(st) << text(st);
      EXPECT_EQ(resp.value(), c.wantValue);
    }
    if (!c.nextValue.empty()) {
      auto next = peer.conn->Request(req, resp);
      ASSERT_TRUE(next) << text(next);
      EXPECT_EQ(resp.value(), c.nextValue);
    }
    if (!c.wantLog.empty()) {
      const std::regex want(c.wantLog);
      EXPECT_TRUE(testing::Eventually([&] { return std::regex_search(logs->String(), want); })) << logs->String();
    }
    EXPECT_FALSE(peer.conn->IsClosed());
  }
  EXPECT_EQ(handled->load(), 1);
  EXPECT_FALSE(canceledInHandler->load());
}

// A client connection whose data stream is up while its default stream is
// on its way (opened on the same transport, not yet joined), to a peer that
// runs ask on the data stream and keeps what arrives on either stream.
class LateDefaultStream {
 public:
  using Ask = std::function<void(PeerStream&)>;
  LateDefaultStream(Ask ask, std::shared_ptr<Router> router) {
    path_ = "/tmp/kelvo-api-late-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock";
    listener_ = std::move(*grpc::ListenUnix(path_));
    server_.Handle(std::string(CreateStreamMethod), [this, ask](grpc::ServerStream& ss) -> errs::Status {
      (void)ss.SendHeader({});
      PeerStream peer(ss);
      for (const auto& [k, v] : ss.ClientMetadata()) {
        if (k == "purpose" && v == PurposeBackupData.Text()) ask(peer);
      }
      for (auto env = peer.Recv(); env; env = peer.Recv()) {
        std::lock_guard lock(mu_);
        arrived_.push_back(std::move(*env));
      }
      return {};
    });
    threads_.Go([this] { (void)server_.Serve(*listener_, nullptr); });
    cc_ = *grpc::Dial(sync::Context::Background(), "unix", path_, nullptr);
    auto open = [&](const Purpose& purpose, bool first) {
      return OpenClientStream(sync::Context::Background(), *cc_, Config(), modeUnauthenticatedPlaintext, "",
                              std::nullopt, purpose, first);
    };
    auto data = open(PurposeBackupData, true);
    main_ = open(PurposeDefault, false);
    EXPECT_TRUE(data && main_);
    if (!data || !main_) return;
    conn = NewConn(sync::Context::Background(), nullptr, data->conn_id, "me", "", data->remote_address, {}, "",
                   std::nullopt, std::move(router));
    dataID_ = conn->AddStream(std::move(data->stream), PurposeBackupData, nullptr);
  }
  ~LateDefaultStream() {
    if (conn) conn->Close();
    cc_->Close();
    server_.Stop();
    threads_.Wait();
    ::unlink(path_.c_str());
  }
  // Starts receiving on the data stream: the peer's asks come in.
  void Receive() {
    threads_.Go([c = conn, id = dataID_] { (void)c->StartAndWaitStreamRecv(id); });
  }
  // The default stream joins.
  void Join() {
    const std::string id = conn->AddStream(std::move(main_->stream), PurposeDefault, nullptr);
    threads_.Go([c = conn, id] { (void)c->StartAndWaitStreamRecv(id); });
  }
  // What the peer got in answer to request_id, if it came.
  std::optional<apipb::v1::Message> Answer(const std::string& request_id) {
    std::lock_guard lock(mu_);
    for (const auto& env : arrived_) {
      if (env.request_id() == request_id) return env;
    }
    return std::nullopt;
  }
  std::shared_ptr<RealConn> conn;

 private:
  static inline std::atomic<int> counter_{0};
  std::string path_;
  grpc::Server server_;
  std::unique_ptr<grpc::Listener> listener_;
  std::shared_ptr<grpc::ClientConn> cc_;
  errs::Result<OpenedClientStream> main_ = std::unexpected(errs::Plain("not opened"));
  std::string dataID_;
  std::mutex mu_;
  std::vector<apipb::v1::Message> arrived_;  // under mu_
  sync::WaitGroup threads_;
};

// An ask whose answer goes on purpose.
apipb::v1::Message askFor(const std::string& value, const Purpose& purpose, const std::string& message_id) {
  StringValue ask;
  ask.set_value(value);
  apipb::v1::Message env = packed(ask, "", message_id);
  env.set_purpose(purpose.Text());
  return env;
}

// Answers "handled <value>" and keeps what Respond said of each.
std::shared_ptr<Router> answering(std::mutex& mu, std::map<std::string, std::string>& said) {
  auto router = NewRouter();
  router->Add(StringValue(), [&mu, &said](const sync::Context&, Conn& conn, const apipb::v1::Message& m) {
    StringValue in, out;
    (void)m.payload().UnpackTo(&in);
    out.set_value("handled " + in.value());
    auto st = conn.Respond(m, out);
    std::lock_guard lock(mu);
    said[in.value()] = st ? "ok" : text(st);
    return st;
  });
  return router;
}

// A peer may ask on the first stream of a connection before the stream of
// the answer's purpose has joined (a server publishes a connection with the
// stream that came first): the answer waits for that stream and then goes.
TEST(ProtocolEdges, AnswerWaitsForTheStreamOfItsPurpose) {
  auto logs = std::make_shared<slog::StringWriter>();
  auto previous = slog::SetDefaultHandler(slog::NewJSONHandler(logs, {.level = slog::LevelDebug}));
  sync::Defer restore([&] { slog::SetDefaultHandler(previous); });
  std::mutex mu;
  std::map<std::string, std::string> said;
  LateDefaultStream late([](PeerStream& peer) { peer.Send(askFor("q", PurposeDefault, "m_early001")); },
                         answering(mu, said));
  ASSERT_TRUE(late.conn);
  late.Receive();

  // The answer is on its way before the connection has a default stream.
  ASSERT_TRUE(testing::Eventually([&] {
    return logs->String().find("Waiting for a stream of the message's purpose") != std::string::npos;
  })) << logs->String();
  late.Join();

  ASSERT_TRUE(testing::Eventually([&] { return late.Answer("m_early001").has_value(); })) << "the answer was dropped";
  StringValue got;
  ASSERT_TRUE(late.Answer("m_early001")->payload().UnpackTo(&got));
  EXPECT_EQ(got.value(), "handled q");
}

// Answers waiting for a stream that is on its way hold no place among the
// sends: more of them than there are places leave the streams that are
// there to everything else. An answer for a purpose no stream is on its way
// for fails at once, and the peer hears so.
TEST(ProtocolEdges, AnswersForALateStreamHoldNoPlaceAndNoneWaitsForAStreamNeverOpened) {
  constexpr int waiting = sendsInFlightLimit + 1;
  std::mutex mu;
  std::map<std::string, std::string> said;
  LateDefaultStream late(
      [](PeerStream& peer) {
        for (int i = 0; i < waiting; ++i) peer.Send(askFor(std::to_string(i), PurposeDefault, "m_late" + std::to_string(i)));
        peer.Send(askFor("data", PurposeBackupData, "m_data"));
        peer.Send(askFor("elsewhere", Purpose("elsewhere"), "m_else"));
      },
      answering(mu, said));
  ASSERT_TRUE(late.conn);
  late.Receive();

  ASSERT_TRUE(testing::Eventually([&] { return late.Answer("m_data").has_value(); }))
      << "answers waiting for the default stream held every place";
  // Every ask was handled, none of them held up by another.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return said.size() == static_cast<size_t>(waiting + 2);
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(said["elsewhere"].rfind("no streams for purpose", 0), 0u) << said["elsewhere"];
  }

  late.Join();
  for (int i = 0; i < waiting; ++i) {
    ASSERT_TRUE(testing::Eventually([&] { return late.Answer("m_late" + std::to_string(i)).has_value(); })) << i;
  }
  // The refusal goes on the default purpose, as every error reply does.
  ASSERT_TRUE(testing::Eventually([&] { return late.Answer("m_else").has_value(); }));
  EXPECT_EQ(typeOf(*late.Answer("m_else")), "apipb.v1.Error");
}

// A stream that stays on its way is waited for no longer than the
// connection's request time limit.
TEST(ProtocolEdges, AnAnswerWaitsForALateStreamWithinTheRequestLimit) {
  auto logs = std::make_shared<slog::StringWriter>();
  auto previous = slog::SetDefaultHandler(slog::NewJSONHandler(logs, {.level = slog::LevelDebug}));
  sync::Defer restore([&] { slog::SetDefaultHandler(previous); });
  std::mutex mu;
  std::map<std::string, std::string> said;
  LateDefaultStream late([](PeerStream& peer) { peer.Send(askFor("q", PurposeDefault, "m_never01")); },
                         answering(mu, said));
  ASSERT_TRUE(late.conn);
  late.conn->SetRequestTimeout(300ms);
  late.Receive();

  const std::regex gaveUp(R"("msg":"Failed to send message".*"error":"no streams for purpose")");
  EXPECT_TRUE(testing::Eventually([&] { return std::regex_search(logs->String(), gaveUp); })) << logs->String();
}

}  // namespace
}  // namespace kelvo::common::api
