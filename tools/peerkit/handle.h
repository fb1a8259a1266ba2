// Handler registration shared by the peers: every request is logged as one
// line before anything else, checked by the peer's guard, unpacked into its
// type and handed on; a refusal or failure is logged and goes back to the
// requester as an error reply.
#pragma once

#include <functional>
#include <string>

#include "apipb/v1/api.pb.h"
#include "common/api/conn.h"
#include "common/api/server.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "tools/peerkit/peerkit.h"

namespace kelvo::tools::peerkit {

// Decides whether the peer of the connection may send the request; an
// error refuses it.
using Guard = std::function<errs::Status(const common::api::Conn&)>;

inline errs::Status Refuse(JSONLog& log, const std::string& message_type, errs::Err err) {
  log.Write({{"event", "error_reply"}, {"message_type", message_type}, {"error", err->Text()}});
  return std::unexpected(std::move(err));
}

// The log line of one received envelope.
inline void LogEnvelope(JSONLog& log, const common::api::Conn& c, const apipb::v1::Message& m) {
  nlohmann::json line = EnvelopeJSON(m);
  line["event"] = "envelope";
  line["connection_id"] = c.ConnectionID();
  line["remote_endpoint_id"] = c.RemoteEndpointID();
  log.Write(std::move(line));
}

template <typename Req>
void Handle(common::api::Server& s, JSONLog& log, Guard guard,
            std::function<errs::Status(common::api::Conn&, const apipb::v1::Message&, const Req&)> fn) {
  const std::string name = Req::descriptor()->full_name();
  auto auth = [&log, name, guard](const common::sync::Context&, common::api::Conn& c,
                                  const apipb::v1::Message& m) -> errs::Status {
    LogEnvelope(log, c, m);
    if (guard) {
      if (auto st = guard(c); !st) return Refuse(log, name, st.error());
    }
    return errs::Ok();
  };
  s.HandleCtx(
      Req{},
      [&log, name, fn](const common::sync::Context&, common::api::Conn& c,
                       const apipb::v1::Message& m) -> errs::Status {
        Req req;
        if (!m.payload().UnpackTo(&req)) {
          return Refuse(log, name, errs::New("cannot unpack request", "message_type", name));
        }
        auto st = fn(c, m, req);
        if (!st) return Refuse(log, name, st.error());
        return st;
      },
      auth);
}

}  // namespace kelvo::tools::peerkit
