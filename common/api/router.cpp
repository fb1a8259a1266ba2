#include "common/api/router.h"

#include <chrono>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/metrics/metrics.h"
#include "common/slog/slog.h"

namespace kelvo::common::api {

void Router::Add(const google::protobuf::Message& prototype, HandlerFunc handler, AuthFunc auth) {
  AddName(prototype.GetDescriptor()->full_name(), std::move(handler), std::move(auth));
}

void Router::AddName(std::string full_name, HandlerFunc handler, AuthFunc auth) {
  std::unique_lock lock(mu_);
  routes_.insert_or_assign(std::move(full_name), Route{std::move(handler), std::move(auth)});
}

void Router::AddLegacy(const google::protobuf::Message& prototype, LegacyHandlerFunc handler, LegacyAuthFunc auth) {
  HandlerFunc h = [handler = std::move(handler)](const sync::Context&, Conn& conn, const apipb::v1::Message& msg) {
    return handler(conn, msg);
  };
  AuthFunc a;
  if (auth) {
    a = [auth = std::move(auth)](const sync::Context&, Conn& conn, const apipb::v1::Message& msg) {
      return auth(conn, msg);
    };
  }
  Add(prototype, std::move(h), std::move(a));
}

errs::Status Router::Handle(const sync::Context& ctx, Conn& conn, const apipb::v1::Message& msg) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string key(msg.has_payload() ? MessageName(msg.payload().type_url()) : std::string_view());

  // A copy: the handler runs without the lock, and a later registration
  // for the same name must not replace the functions while they run.
  Route route;
  {
    std::shared_lock lock(mu_);
    if (auto it = routes_.find(key); it != routes_.end()) route = it->second;
  }
  if (!route.handler) {
    auto err = NewRouteNotFound("message_type", key);
    // A peer chooses the names it sends: each new one must cost neither a
    // log line nor a metric series of its own. The 1st, 2nd, 4th, 8th …
    // unknown envelope is logged (with the count so far), and all share the
    // empty label value, the one of an envelope without payload.
    const uint64_t n = notFound_.fetch_add(1, std::memory_order_relaxed) + 1;
    if ((n & (n - 1)) == 0) slog::Default().Error("Route not found", err, "not_found_count", n);
    RequestTotalMetric().Inc({std::string(kUnknownMessageType), "not_found"});
    return std::unexpected(err);
  }

  if (route.auth) {
    if (auto st = route.auth(ctx, conn, msg); !st) {
      RequestTotalMetric().Inc({key, "unauthorized"});
      return std::unexpected(errs::WrapCode(ErrCodeUnauthorized, st.error()));
    }
  }

  if (auto st = route.handler(ctx, conn, msg); !st) {
    RequestTotalMetric().Inc({key, "error"});
    return st;
  }
  RequestTotalMetric().Inc({key, "success"});
  RequestDurationMetric().Observe(
      {key}, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return {};
}

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

}  // namespace kelvo::common::api
