// Maps the full message name of a received payload to its handler, runs the
// route's authorisation first and counts every outcome in the request
// metrics. Owned by a client or server and shared by all its connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/api/api.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api {

// The "message_type" label value of every envelope without a route.
inline constexpr std::string_view kUnknownMessageType = "";

class Router {
 public:
  // The key is the prototype's full message name; a later registration for
  // the same name replaces the earlier one. auth may be empty.
  void Add(const google::protobuf::Message& prototype, HandlerFunc handler, AuthFunc auth = nullptr);
  void AddName(std::string full_name, HandlerFunc handler, AuthFunc auth = nullptr);
  // Handlers without context; the context is ignored.
  void AddLegacy(const google::protobuf::Message& prototype, LegacyHandlerFunc handler, LegacyAuthFunc auth = nullptr);

  // Routes one received envelope: "no handler for incoming message"
  // (ErrCodeRouteNotFound, "message_type"), an authorisation refusal wrapped
  // with ErrCodeUnauthorized, or the handler's own result. Envelopes without
  // a route are counted under kUnknownMessageType and only logged at the
  // 1st, 2nd, 4th, 8th … time.
  errs::Status Handle(const sync::Context& ctx, Conn& conn, const apipb::v1::Message& msg) const;

 private:
  struct Route {
    HandlerFunc handler;
    AuthFunc auth;
  };
  // Clients and servers let their users register handlers at any time,
  // also while connections dispatch envelopes on other threads.
  mutable std::shared_mutex mu_;
  std::map<std::string, Route, std::less<>> routes_;
  mutable std::atomic<uint64_t> notFound_{0};
};

std::shared_ptr<Router> NewRouter();

}  // namespace kelvo::common::api
