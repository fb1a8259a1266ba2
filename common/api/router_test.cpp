/*
 * Drives Router::Handle directly, with hand-built envelopes and a connection that is given no
 * stream, and checks the returned status together with the metrics and log lines left behind. The
 * request metrics outlive a single Router, so the tests compare values read before and after a
 * dispatch instead of expecting totals. The count of unknown envelopes, by contrast, belongs to
 * each Router and starts at zero with it. The last test registers routes on one thread while
 * another dispatches.
 */
#include "common/api/router.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>

#include "apipb/v1/api.pb.h"
#include "common/api/conn.h"
#include "common/metrics/metrics.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"

namespace kelvo::common::api {
namespace {

using google::protobuf::StringValue;

// PackFrom also writes the type URL, "type.googleapis.com/google.protobuf.StringValue" for a
// StringValue; Handle looks up the part after the slash, the same full name that Add registers.
apipb::v1::Message envelopeOf(const google::protobuf::Message& m) {
  apipb::v1::Message env;
  env.mutable_payload()->PackFrom(m);
  return env;
}

errs::Status fail(std::string code) { return std::unexpected(errs::NewCode(code, "refused")); }

// Outcomes, their codes and how each is counted; the duration histogram
// sees successful requests only.
TEST(Router, OutcomesCodesAndMetrics) {
  auto conn = NewConn(sync::Context::Background(), nullptr, "c", "me", "peer", "addr", {}, "", std::nullopt, nullptr);
  const HandlerFunc ok = [](const sync::Context&, Conn&, const apipb::v1::Message&) { return errs::Ok(); };
  const HandlerFunc bad = [](const sync::Context&, Conn&, const apipb::v1::Message&) { return fail("e_handler"); };
  const AuthFunc deny = [](const sync::Context&, Conn&, const apipb::v1::Message&) { return fail("e_guard"); };

  struct Case {
    const char* name;
    std::function<void(Router&)> routes;
    apipb::v1::Message msg;
    std::string status;
    // Order matters: a refusal carries the guard's own code first, then the ErrCodeUnauthorized
    // that Handle wraps round it.
    std::vector<std::string> codes;  // none: success
  };
  std::vector<Case> cases = {
      {"no route", [](Router&) {}, envelopeOf(StringValue()), "not_found",
       {std::string(ErrCodeRouteNotFound)}},
      {"no payload", [](Router&) {}, apipb::v1::Message(), "not_found", {std::string(ErrCodeRouteNotFound)}},
      {"guard refuses", [&](Router& r) { r.Add(StringValue(), ok, deny); }, envelopeOf(StringValue()),
       "unauthorized", {"e_guard", std::string(ErrCodeUnauthorized)}},
      {"handler fails", [&](Router& r) { r.Add(StringValue(), bad); }, envelopeOf(StringValue()), "error",
       {"e_handler"}},
      {"later registration wins", [&](Router& r) { r.Add(StringValue(), bad); r.Add(StringValue(), ok); },
       envelopeOf(StringValue()), "success", {}},
      {"legacy handler and guard",
       [](Router& r) {
         r.AddLegacy(StringValue(), [](Conn&, const apipb::v1::Message&) { return errs::Ok(); },
                     [](Conn& c, const apipb::v1::Message&) {
                       // "peer" is the remote ID given to NewConn above, so success here also
                       // shows that the adapter hands the guard the real connection.
                       return c.RemoteEndpointID() == "peer" ? errs::Ok() : fail("e_who");
                     });
       },
       envelopeOf(StringValue()), "success", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    c.routes(r);
    // Envelopes without a route share one label value.
    const std::string type =
        c.msg.has_payload() && c.status != "not_found" ? "google.protobuf.StringValue" : std::string(kUnknownMessageType);
    // Earlier cases move the same series: the legacy case is the second success for StringValue,
    // so a total would read 2 where the difference is 1.
    const double before = RequestTotalMetric().Value({type, c.status});
    const uint64_t timed = RequestDurationMetric().Count({type});

    auto st = r.Handle(sync::Context::Background(), *conn, c.msg);

    if (c.codes.empty()) {
      EXPECT_TRUE(st) << st.error()->Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(errs::Nearest(st.error())->Codes().Strings(), c.codes);
    }
    EXPECT_EQ(RequestTotalMetric().Value({type, c.status}) - before, 1);
    EXPECT_EQ(RequestDurationMetric().Count({type}) - timed, c.status == "success" ? 1u : 0u);
  }
}

// Message names come from the peer: a stream of ever new names must not
// grow the metric series nor write a log line each.
TEST(Router, PeerChosenNamesShareOneSeriesAndAreLoggedSparsely) {
  auto conn = NewConn(sync::Context::Background(), nullptr, "c", "me", "peer", "addr", {}, "", std::nullopt, nullptr);
  auto logs = std::make_shared<slog::StringWriter>();
  // Handle logs through slog::Default(), so the capturing handler must be installed before the
  // first envelope.
  auto previous = slog::SetDefaultHandler(slog::NewJSONHandler(logs));
  sync::Defer restore([&] { slog::SetDefaultHandler(previous); });
  Router r;
  const double before = RequestTotalMetric().Value({std::string(kUnknownMessageType), "not_found"});
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("evil.Type" + std::to_string(i) + std::string(200, 'x'));
    apipb::v1::Message env;
    env.mutable_payload()->set_type_url("type.googleapis.com/" + names.back());
    auto st = r.Handle(sync::Context::Background(), *conn, env);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeRouteNotFound));
  }
  EXPECT_EQ(RequestTotalMetric().Value({std::string(kUnknownMessageType), "not_found"}) - before, 100);
  for (const auto& n : names) EXPECT_EQ(RequestTotalMetric().Value({n, "not_found"}), 0) << n;
  // The 1st, 2nd, 4th … 64th: seven lines for a hundred envelopes.
  const std::string text = logs->String();
  size_t lines = 0;
  for (size_t at = text.find("Route not found"); at != std::string::npos; at = text.find("Route not found", at + 1)) ++lines;
  EXPECT_EQ(lines, 7u);
  // Handle logs when n & (n - 1) is 0: 64 & 63 gives 0 and is logged, 65 & 64 gives 64 and is not,
  // so 64 is the last count logged within 100.
  EXPECT_NE(text.find("\"not_found_count\":64"), std::string::npos);
}

// Users may register handlers while connections already dispatch (a client
// or server exposes Handle at any time); the ThreadSanitizer run shows a
// route table read and written without a lock.
TEST(Router, RegistrationWhileDispatching) {
  auto conn = NewConn(sync::Context::Background(), nullptr, "c", "me", "peer", "addr", {}, "", std::nullopt, nullptr);
  const HandlerFunc ok = [](const sync::Context&, Conn&, const apipb::v1::Message&) { return errs::Ok(); };
  Router r;
  r.Add(StringValue(), ok);
  std::atomic<bool> stop{false};
  sync::WaitGroup wg;
  wg.Go([&] {
    // The modulus limits the table to 64 extra names: the first 64 rounds insert entries and later
    // ones overwrite them, so both kinds of write can run against the lookups.
    for (int i = 0; !stop; ++i) r.AddName("test.Name" + std::to_string(i % 64), ok);
  });
  // EXPECT rather than ASSERT matters: returning early would skip stop and Wait while the other
  // thread still uses these locals.
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(r.Handle(sync::Context::Background(), *conn, envelopeOf(StringValue())));
  stop = true;
  wg.Wait();
}

}  // namespace
}  // namespace kelvo::common::api
