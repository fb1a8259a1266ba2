/*
 * Checks the shared vocabulary of the API layer: identifiers, option lists, request contexts,
 * state events, start-up metrics and the errors that failures return. Most tests build a value
 * with the public helpers and compare its fields, so no network is needed. Option tests apply a
 * list in order and look at the result, which fixes which options replace and which append. The
 * last test provokes real failures on a connection, a router, a client and a server that have no
 * peer, and inspects the identity, code and stack of each error.
 */
#include "common/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <google/protobuf/wrappers.pb.h>

#include "apipb/v1/api.pb.h"
#include "common/api/client.h"
#include "common/api/conn.h"
#include "common/api/router.h"
#include "common/api/server.h"
#include "common/metrics/metrics.h"

namespace kelvo::common::api {
namespace {

using ::testing::ElementsAre;

TEST(Vocabulary, ConnIDRule) {
  struct Case {
    std::string id, usage, address, want;
  };
  // A usage is appended to a non-empty ID after a slash, as in "agent/cli_abc". With an empty ID
  // the address alone is the result, and the usage is dropped.
  for (const auto& c : std::vector<Case>{{"dev1", "", "10.0.0.1:443", "dev1"},
                                         {"agent", "cli_abc", "/run/a.sock", "agent/cli_abc"},
                                         {"", "cli_abc", "/run/a.sock", "/run/a.sock"}}) {
    EXPECT_EQ(MakeConnID(c.id, c.usage, c.address), c.want);
  }
}

TEST(Vocabulary, IdentifierForms) {
  // regex_match must cover the whole string, so this also fixes the lengths: 16 characters for a
  // stream ID and 10 for a message ID.
  EXPECT_TRUE(std::regex_match(NewStreamID(), std::regex("str_[a-z0-9]{12}")));
  EXPECT_TRUE(std::regex_match(NewMessageID(), std::regex("m_[a-z0-9]{8}")));
  EXPECT_NE(NewMessageID(), NewMessageID());
}

TEST(Vocabulary, ConfigCloneSharesTheLists) {
  Config a;
  a.Capabilities = std::make_shared<capability::Capabilities>(capability::Capabilities{"x"});
  a.ReconnectBackoffSeconds = std::make_shared<std::vector<int>>(std::vector<int>{1});
  Config b = a.Clone();
  b.Version = "2";
  // The push goes through a after the clone was taken, yet b sees "y" because both hold the same
  // list. Version is a plain value, so setting it on b leaves a untouched.
  a.Capabilities->push_back("y");
  EXPECT_EQ(b.Caps(), (capability::Capabilities{"x", "y"}));
  // This compares the two shared pointers, not the contents, so an equal copy of the list would
  // fail.
  EXPECT_EQ(b.ReconnectBackoffSeconds, a.ReconnectBackoffSeconds);
  EXPECT_EQ(a.Version, "");
  EXPECT_TRUE(Config().Caps().empty());
}

TEST(Options, RequestOptionsShapeTheEnvelope) {
  apipb::v1::Message incoming;
  (*incoming.mutable_metadata())["trace"] = "t1";
  // The context is used inside the table below, so cancel() is not called until every case has
  // run.
  auto [withMd, cancel] = NewRequestContext(sync::Context::Background(), incoming);

  struct Case {
    const char* name;
    std::vector<RequestOption> opts;
    std::function<void(const RequestOptions&, const apipb::v1::Message&)> check;
  };
  std::vector<Case> cases = {
      {"context with request metadata copies it",
       {WithContext(withMd)},
       [](const RequestOptions& o, const apipb::v1::Message& m) {
         EXPECT_TRUE(o.Context.has_value());
         EXPECT_EQ(m.metadata().at("trace"), "t1");
       }},
      {"context without request metadata adds none",
       {WithContext(sync::Context::Background())},
       [](const RequestOptions&, const apipb::v1::Message& m) { EXPECT_TRUE(m.metadata().empty()); }},
      {"purpose, data, timeout, back-offs, log fields",
       {WithPurpose(PurposeBackupData), WithData({"a", "bc"}), WithTimeout(std::chrono::seconds(60)),
        WithRetryBackOffs({std::chrono::seconds(2)}), WithLogFields({"k", "v"})},
       [](const RequestOptions& o, const apipb::v1::Message& m) {
         EXPECT_EQ(m.purpose(), "backup_data");
         EXPECT_THAT(m.data(), ElementsAre("a", "bc"));
         EXPECT_EQ(o.Timeout, std::chrono::seconds(60));
         EXPECT_EQ(o.RetryBackOffs.size(), 1u);
         // Keys and values are separate entries in one flat list, so the single pair k, v counts
         // as two.
         EXPECT_EQ(o.LogFields.size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apipb::v1::Message m;
    RequestOptions o;
    // Message must be set before the options run, because purpose, data and metadata are written
    // through this pointer into m, while time-out and back-offs stay in o.
    o.Message = &m;
    for (const auto& opt : c.opts) opt(o);
    c.check(o, m);
  }
  cancel();
}

TEST(Options, RequestContextCarriesTheEnvelope) {
  apipb::v1::Message msg;
  msg.set_message_id("m_12345678");
  msg.mutable_auth_context()->set_account_id("acc");
  auto [ctx, cancel] = NewRequestContext(sync::Context::Background(), msg);
  EXPECT_EQ(MessageIDFromContext(ctx), "m_12345678");
  ASSERT_NE(AuthContextFromContext(ctx), nullptr);
  EXPECT_EQ(AuthContextFromContext(ctx)->account_id(), "acc");
  EXPECT_EQ(MetadataFromContext(ctx), MetadataMap{}) << "an envelope without metadata gives an empty map";
  EXPECT_EQ(MetadataFromContext(sync::Context::Background()), MetadataMap{});
  // MetadataFromContext() gives an empty map both for an envelope without metadata and for a
  // context without a request. RequestMetadataOf() reports the second case as nullopt.
  EXPECT_EQ(RequestMetadataOf(sync::Context::Background()), std::nullopt);
  cancel();
  EXPECT_TRUE(ctx.Done());
}

TEST(Options, DialOptions) {
  // WithAddresses replaces, so {"a"} gives way to {"b", "c"}. WithStreams appends to a list that
  // starts with the default stream: the default plus two backup streams makes three, and index 2
  // is the one with Count 2.
  auto o = NewDialOptions({WithAddresses({"a"}), WithAddresses({"b", "c"}),
                           WithStreams({NewDialOptionStream(PurposeBackupData, 1)}),
                           WithStreams({NewDialOptionStream(PurposeBackupData, 2)}), WithUsage("verify_boot"),
                           WithConnMetadata(MetadataMap{{"generation_id", "g"}})});
  EXPECT_THAT(o.Addresses, ElementsAre("b", "c"));
  ASSERT_EQ(o.Streams.size(), 3u);
  EXPECT_EQ(o.Streams[0].Purpose, PurposeDefault);
  EXPECT_EQ(o.Streams[2].Count, 2u);
  EXPECT_EQ(o.Usage, "verify_boot");
  EXPECT_EQ(o.DialerName, "tcp");
  // An unset usage stays nullopt rather than becoming an empty string, which lets the client's
  // dialOnce() fall back to the usage in its Config.
  EXPECT_EQ(NewDialOptions({}).Usage, std::nullopt);
}

TEST(Vocabulary, MetricsRegisteredAtStartUp) {
  // The test sends no request first, so finding the metric shows that registration does not wait
  // for traffic. ElementsAre also fixes the order of labels and buckets.
  auto* h = metrics::Default().FindHistogram("api_request_duration_seconds");
  ASSERT_NE(h, nullptr);
  EXPECT_THAT(h->Labels(), ElementsAre("message_type"));
  EXPECT_THAT(h->Buckets(), ElementsAre(0.05, 0.1, 0.3, 0.5, 1, 3, 10, 30, 90, 180, 300, 600, 1200));
  auto* c = metrics::Default().FindCounter("api_request_total");
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(c->Labels(), ElementsAre("message_type", "status"));
}

TEST(Vocabulary, StateEventFields) {
  ConnStateChangeEvent e;
  e.State = std::string(ConnStateConnected);
  e.RemoteEndpointAddresses = {"a:1"};
  auto f = e.Fields();
  EXPECT_EQ(f["state"], errs::Value("connected"));
  EXPECT_EQ(f["remote_endpoint_addresses"], errs::Value(std::vector<std::string>{"a:1"}));
  EXPECT_TRUE(f["remote_endpoint_metadata"].IsNull());
  // These keys must be present although the event above never set the values behind them.
  for (const char* k : {"remote_endpoint_id", "connection_id"}) EXPECT_TRUE(f.contains(k)) << k;
}

// Drops the value and keeps the error, so that calls with different result types fit the one
// signature of Case::fail.
template <typename T>
errs::Status statusOf(const errs::Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Failures that happen at run time carry the stack of the place they
// happened (not that of the package's start-up), their code and their
// identity.
TEST(Errors, RunTimeFailuresCarryTheirOwnStack) {
  // No stream is ever added to this connection, so the request made on it below cannot be answered
  // and runs into its 1 ms limit.
  auto conn = NewConn(sync::Context::Background(), nullptr, "c", "me", "peer", "addr", {}, "", std::nullopt, nullptr);
  auto client = NewPlaintextClient(Config{});
  auto server = NewPlaintextServer(Config{}, "srv");
  ASSERT_TRUE(client && server);
  struct Case {
    const char* name;
    std::function<errs::Status()> fail;
    const errs::Err& identity;
    std::string_view code;
    const char* place;  // the source file that made the error
  } cases[] = {
      {"no route", [&] { return Router().Handle(sync::Context::Background(), *conn, apipb::v1::Message()); },
       ErrRouteNotFound(), ErrCodeRouteNotFound, "router.cpp"},
      {"request time-out",
       [&] {
         google::protobuf::StringValue out;
         return conn->Request(google::protobuf::StringValue(), out, {WithTimeout(std::chrono::milliseconds(1))});
       },
       ErrRequestTimeout(), ErrCodeRequestTimeout, "conn.cpp"},
      {"client without connection", [&] { return statusOf((*client)->Conn()); }, ErrNoConnections(),
       ErrCodeNoConnections, "client.cpp"},
      {"server without the ID", [&] { return statusOf((*server)->Conn("nobody")); },
       ErrNoConnections(), ErrCodeNoConnections, "server.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stack's names come within the namer's budget, and on a busy machine
    // the first naming of a unit's lines can outlast it: the stack is then
    // given bare ("module+0x..."), and the failure is made again.
    std::string stack;
    // At most ten tries with half a second between them, so a machine that never names the lines
    // costs about five seconds before the check below fails. Identity and code are checked on
    // every try, as they do not depend on the naming.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto st = c.fail();
      ASSERT_FALSE(st);
      EXPECT_TRUE(errs::Is(st.error(), c.identity));
      EXPECT_TRUE(errs::HasCode(st.error(), c.code));
      const errs::FieldMap fields = errs::Nearest(st.error())->Fields();
      stack = fields.at("error_stack").Text();
      if (stack.find(".cpp") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_THAT(stack, ::testing::HasSubstr(c.place));
    EXPECT_THAT(stack, ::testing::Not(::testing::HasSubstr("api.cpp")));
  }
  (*client)->Stop();
}

}  // namespace
}  // namespace kelvo::common::api
