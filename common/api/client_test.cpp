#include "common/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/api/grpc/net.h"
#include "common/api/grpc/testing/certs.h"
#include "common/api/grpc/tls.h"
#include "common/api/trust.h"
#include "common/api/testing/fakes.h"
#include "common/sync/sync.h"

namespace kelvo::common::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::RecordingBus;
using testing::TestAuthority;

// An address where nothing listens: a port that was just free.
std::string closedAddress() {
  auto l = grpc::ListenTCP("127.0.0.1:0");
  std::string a = (*l)->Address();
  return a;  // the listener closes here
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-client-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    auto ca = TestAuthority::New(dir_.string());
    ASSERT_TRUE(ca) << ca.error()->Text();
    ca_ = std::move(*ca);
    auto me = ca_->Issue("agent-1", "agent");
    ASSERT_TRUE(me);
    cfg_.CertFile = me->cert_file;
    cfg_.KeyFile = me->key_file;
    cfg_.CADirectory = ca_->CADir();
    auto cloud = testing::StartFakeCloud(*ca_, [this](std::string_view line) {
      std::lock_guard lock(linesMu_);
      lines_.emplace_back(line);
      linesCv_.notify_all();
    });
    ASSERT_TRUE(cloud) << cloud.error()->Text();
    cloud_ = std::move(*cloud);
  }
  void TearDown() override {
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Client> newClient(util::TimeProvider* clock = nullptr) {
    bus_ = std::make_shared<RecordingBus>(clock);
    Config c = cfg_;
    c.Events = bus_;
    auto cl = NewClient(c, {.clock = clock});
    EXPECT_TRUE(cl) << cl.error()->Text();
    return cl ? std::move(*cl) : nullptr;
  }

  std::vector<std::string> waitLines(size_t n) {
    std::unique_lock lock(linesMu_);
    linesCv_.wait_for(lock, 20s, [&] { return lines_.size() >= n; });
    return lines_;
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  std::unique_ptr<TestAuthority> ca_;
  Config cfg_;
  std::unique_ptr<testing::FakePeer> cloud_;
  std::shared_ptr<RecordingBus> bus_;
  std::mutex linesMu_;
  std::condition_variable linesCv_;
  std::vector<std::string> lines_;
};

TEST_F(ClientTest, DialsAndTalksBothWays) {
  auto c = newClient();
  agentpb::cli::v1::StatusResponse scripted;
  scripted.set_cpu_available(4);
  cloud_->Script("agentpb.cli.v1.StatusRequest", std::make_shared<agentpb::cli::v1::StatusResponse>(scripted));
  cloud_->ScriptError("agentpb.cli.v1.InfoRequest", "no info today", {"e_test_no_info"});
  sync::Event pushed;
  c->HandleCtx(agentpb::cli::v1::CheckinRequest{},
               [&](const sync::Context&, Conn&, const apipb::v1::Message&) -> errs::Status {
                 pushed.Fire();
                 return {};
               });

  ASSERT_TRUE(c->Dial("cloud", cloud_->Address()));
  EXPECT_EQ(c->ID(), "agent-1");
  EXPECT_TRUE(c->Connected());
  auto conn = c->Conn();
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->ConnectionID(), "cloud");  // no usage: the peer's ID alone

  agentpb::cli::v1::StatusResponse resp;
  ASSERT_TRUE(c->Request(agentpb::cli::v1::StatusRequest{}, resp));
  EXPECT_EQ(resp.cpu_available(), 4u);

  agentpb::cli::v1::InfoResponse info;
  auto failed = c->RequestCtx(sync::Context::Background(), agentpb::cli::v1::InfoRequest{}, info);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errs::HasCode(failed.error(), "e_test_no_info")) << failed.error()->Text();

  EXPECT_EQ(cloud_->Send(agentpb::cli::v1::CheckinRequest{}), 1u);
  EXPECT_TRUE(pushed.WaitFor(20s));

  ASSERT_TRUE(c->Send(agentpb::cli::v1::CheckinRequest{}));
  // The fake logs every envelope it received as one JSON line.
  auto got = waitLines(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], HasSubstr("agentpb.cli.v1.StatusRequest"));
  EXPECT_THAT(got[1], HasSubstr("agentpb.cli.v1.InfoRequest"));
  EXPECT_THAT(got[2], HasSubstr("agentpb.cli.v1.CheckinRequest"));

  c->Stop();
  EXPECT_FALSE(c->Connected());
  auto none = c->Send(agentpb::cli::v1::CheckinRequest{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::HasCode(none.error(), ErrCodeNoConnections));
}

TEST_F(ClientTest, DirectDialTriesOnceAndNeverReconnects) {
  util::ManualClock clock;
  auto c = newClient(&clock);
  struct Case {
    std::string name, endpoint, address, error;
  };
  const std::string closed = closedAddress();
  for (const Case& tc : std::vector<Case>{
           {"refused", "cloud", closed, ""},
           {"wrong endpoint", "device-9", cloud_->Address(), "unexpected remote endpoint"},
           {"missing pipe", "agent-1", R"(\\.\pipe\kelvo-no-such-pipe)", ""},
       }) {
    SCOPED_TRACE(tc.name);
    auto st = c->Dial(tc.endpoint, tc.address);
    ASSERT_FALSE(st);
    if (!tc.error.empty()) {
      EXPECT_THAT(st.error()->Text(), HasSubstr(tc.error));
    }
    EXPECT_FALSE(c->Connected());
  }
  // One attempt each: no wait was ever started, so no second attempt follows.
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_THAT(bus_->States(), ElementsAre("disconnected", "disconnected", "connecting", "disconnected", "connecting",
                                          "disconnected", "connecting"));
  EXPECT_EQ(bus_->Entries().front().event.RemoteEndpointID, "");  // the new client's own reset
}

// Options whose stream requests all ask for no stream: the dial fails, it
// does not run a connection that was never made.
TEST_F(ClientTest, DialWithoutAnyStreamFails) {
  auto c = newClient();
  auto st = c->DialWithOptions("cloud", {WithAddresses({cloud_->Address()}), [](DialOptions& o) {
                                           for (auto& s : o.Streams) s.Count = 0;
                                         }});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error()->Text(), HasSubstr("no streams provided"));
  EXPECT_FALSE(c->Connected());
}

// Steps a client that waits between passes through one wait: still waiting
// just before 0.7 x nominal, on to its next pass just after 1.3 x nominal.
void stepThroughWait(util::ManualClock& clock, RecordingBus& bus, size_t passes_done, Duration nominal) {
  ASSERT_TRUE(bus.WaitForCount(ConnStateWaitingToReconnect, passes_done));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  const auto low = std::chrono::duration_cast<Duration>(nominal * 0.7);
  const auto high = std::chrono::duration_cast<Duration>(nominal * 1.3);
  clock.Advance(low - 1ms);
  EXPECT_EQ(clock.Waiters(), 1u) << "woke before 0.7 x " << std::chrono::duration<double>(nominal).count() << " s";
  clock.Advance(high - low + 2ms);  // to just past 1.3 x: the first step stopped 1 ms short of 0.7 x
  EXPECT_TRUE(bus.WaitForCount(ConnStateConnecting, passes_done + 1))
      << "still waiting at 1.3 x " << std::chrono::duration<double>(nominal).count() << " s; states "
      << ::testing::PrintToString(bus.States());
}

TEST_F(ClientTest, BackgroundDialBacksOffWithJitter) {
  util::ManualClock clock;
  auto c = newClient(&clock);
  c->DialBackground("cloud", {closedAddress()});
  size_t pass = 1;
  for (int s : {2, 5, 7, 10, 15, 20, 30, 30}) {
    SCOPED_TRACE(s);
    stepThroughWait(clock, *bus_, pass++, std::chrono::seconds(s));
  }
  c->Stop();
  auto states = bus_->States();
  // The new client's reset, the dial's reset, then a failed pass per wait.
  ASSERT_GE(states.size(), 2u + 2 * 8);
  EXPECT_EQ(states[0], "disconnected");
  EXPECT_EQ(states[1], "disconnected");
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(states[2 + 2 * i], "connecting");
    EXPECT_EQ(states[3 + 2 * i], "waiting_to_reconnect");
  }
  EXPECT_EQ(states.back(), "disconnected");  // Stop
}

TEST_F(ClientTest, ReconnectsAfterTheServerGoesAway) {
  util::ManualClock clock;
  auto c = newClient(&clock);
  c->DialBackground("cloud", {cloud_->Address()});
  ASSERT_TRUE(bus_->WaitForCount(ConnStateConnected, 1));

  // A connection that held for 90 s: the next wait is drawn from 0 to 10 s.
  clock.Advance(90s);
  ASSERT_TRUE(cloud_->WaitForClients(1));
  cloud_->DropClients();
  ASSERT_TRUE(bus_->WaitForCount(ConnStateWaitingToReconnect, 1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(10s);
  ASSERT_TRUE(bus_->WaitForCount(ConnStateConnected, 2));
  EXPECT_THAT(bus_->States(), ElementsAre("disconnected", "disconnected", "connecting", "connected", "disconnected",
                                          "waiting_to_reconnect", "connecting", "connected"));

  // A quick failure after that: the count restarted, so about 5 s.
  cloud_->Stop();
  stepThroughWait(clock, *bus_, 2, 5s);
  c->Stop();
}

TEST_F(ClientTest, RedialRules) {
  const std::string a = closedAddress(), b = closedAddress();
  struct Case {
    std::string name;
    bool connected;  // the first dial reaches the cloud
    std::string endpoint;
    std::vector<std::string> second;
    bool redial;
  };
  const std::string live = cloud_->Address();
  for (const Case& tc : std::vector<Case>{
           {"same multiset", false, "cloud", {b, a, a}, false},
           {"other addresses, not connected", false, "cloud", {b}, true},
           {"other count of one address", false, "cloud", {a, b, b}, true},
           {"other addresses, connected", true, "cloud", {b}, false},
           {"other endpoint", true, "device-9", {live}, true},
       }) {
    SCOPED_TRACE(tc.name);
    util::ManualClock clock;
    auto c = newClient(&clock);
    const std::vector<std::string> first = tc.connected ? std::vector<std::string>{live} : std::vector{a, a, b};
    c->DialBackground("cloud", first);
    if (tc.connected) {
      ASSERT_TRUE(bus_->WaitForCount(ConnStateConnected, 1));
    }
    c->DialBackground(tc.endpoint, tc.second);
    // Every reset publishes "disconnected": the new client's, the first dial's,
    // and one more for a redial.
    size_t resets = 0;
    for (const auto& e : bus_->Entries()) {
      if (e.event.State == ConnStateDisconnected && e.event.RemoteEndpointID != "") ++resets;
    }
    EXPECT_EQ(resets, tc.redial ? 2u : 1u);
    if (tc.connected && !tc.redial) {
      EXPECT_TRUE(c->Connected());
    }
    c->Stop();
  }
}

TEST_F(ClientTest, DialBackgroundAndWait) {
  {
    auto c = newClient();
    EXPECT_TRUE(c->DialBackgroundAndWait(20s, "cloud", {closedAddress(), cloud_->Address()}));
    EXPECT_TRUE(c->Connected());
  }
  util::ManualClock clock;
  auto c = newClient(&clock);
  errs::Status got;
  sync::WaitGroup wg;
  const std::string address = closedAddress();
  wg.Go([&] { got = c->DialBackgroundAndWait(1s, "cloud", {address}); });
  // The caller's limit and the loop's first back-off (at least 1.4 s).
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(1s);
  wg.Wait();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error()->Text(), ::testing::StartsWith("timed out waiting for connection"));
  // The loop goes on: its first wait ends by 2.6 s.
  clock.Advance(1600ms);
  EXPECT_TRUE(bus_->WaitForCount(ConnStateConnecting, 2));
  c->Stop();
}

// The wait that takes a context ends when the context ends, with its
// error, however long its own limit: the caller's clock stands still here,
// so only the context can end it. The dialling goes on until Stop.
TEST_F(ClientTest, DialBackgroundAndWaitEndsWithItsContext) {
  util::ManualClock clock;
  auto c = newClient(&clock);
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  errs::Status got;
  sync::Event done;
  sync::WaitGroup wg;
  const std::string address = closedAddress();
  wg.Go([&] {
    got = c->DialBackgroundAndWaitCtx(ctx, 1h, "cloud", {WithAddresses({address})});
    done.Fire();
  });
  // The caller's limit and the loop's first back-off.
  ASSERT_TRUE(clock.WaitForWaiters(2));
  cancel();
  // Real time, bounded; a wait that missed the context is let go by its
  // limit.
  const bool ended = done.WaitFor(20s);
  if (!ended) clock.Advance(1h);
  wg.Wait();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), sync::Canceled())) << got.error()->Text();
  clock.Advance(2600ms);
  EXPECT_TRUE(bus_->WaitForCount(ConnStateConnecting, 2));
  c->Stop();
}

TEST(ServerName, IsTheHostOfATCPAddress) {
  struct Case {
    const char* address;
    const char* name;
  } cases[] = {
      {"cloud.example.com:443", "cloud.example.com"},
      {"localhost:5000", "localhost"},
      {"10.0.0.1:443", ""},
      {"[::1]:443", ""},
      {R"(\\.\pipe\kelvo\agent.sock)", ""},
      {"no-port", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerNameOf(c.address), c.name) << c.address;
}

// The dial names the server it wants in the handshake (SNI) when the
// address holds a host name, never for an IP address.
TEST_F(ClientTest, TLSHandshakeNamesTheDialledHost) {
  auto id = ca_->Issue("cloud", "raw-cloud");
  ASSERT_TRUE(id);
  auto stls = grpc::NewServerTLS({.cert_pem = id->cert_pem, .key_pem = id->key_pem, .request_client_cert = true});
  ASSERT_TRUE(stls) << stls.error()->Text();
  auto listener = grpc::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string port = (*listener)->Address().substr((*listener)->Address().rfind(':') + 1);
  auto c = newClient();
  ASSERT_TRUE(c);
  for (auto [host, want] : {std::pair{"localhost", "localhost"}, std::pair{"127.0.0.1", ""}}) {
    SCOPED_TRACE(host);
    std::string seen = "(no handshake)";
    std::thread server([&] {
      auto ctx = sync::WithTimeout(sync::Context::Background(), 20s).first;
      for (;;) {  // "localhost" may first try an address we do not listen on
        auto raw = (*listener)->Accept();
        if (!raw) return;
        auto s = (*stls)->Handshake(ctx, std::move(*raw));
        if (!s) continue;
        seen = (*s)->Peer().server_name;
        (*s)->Close();
        return;
      }
    });
    (void)c->Dial("cloud", std::string(host) + ":" + port);
    server.join();
    EXPECT_EQ(seen, want);
  }
  c->Stop();
}

// A key file protected by a passphrase fails the client's construction with
// a clear error instead of a prompt on the terminal.
TEST_F(ClientTest, EncryptedKeyFileFailsClearly) {
  auto me = ca_->Issue("agent-1", "locked");
  ASSERT_TRUE(me);
  const std::string locked = (dir_ / "locked-enc.key").string();
  std::ofstream(locked) << grpc::testing::EncryptKey(me->key_pem, "secret");
  auto pair = LoadKeyPair(me->cert_file, locked);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(errs::Is(pair.error(), grpc::ErrKeyEncrypted())) << pair.error()->Text();
  Config c = cfg_;
  c.KeyFile = locked;
  auto cl = NewClient(c);
  ASSERT_FALSE(cl);
  EXPECT_TRUE(errs::Is(cl.error(), grpc::ErrKeyEncrypted())) << cl.error()->Text();
}

}  // namespace
}  // namespace kelvo::common::api
