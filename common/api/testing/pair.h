// Two connected ends of one logical connection over the real wire layer, for
// tests of the connection and of what is built on it: a gRPC server on a
// Unix socket (plaintext) or on TCP with mutual TLS, a client connection,
// one or more CreateStream calls opened with OpenClientStream and accepted
// with AcceptServerStream, and a RealConn with its own router on each side,
// both receive loops running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/api/api.h"
#include "common/api/conn.h"
#include "common/api/grpc/grpc.h"
#include "common/api/router.h"
#include "common/api/stream.h"
#include "common/errs/errors.h"

namespace kelvo::common::api::testing {

enum class Transport { kUnix, kTLS };

struct PairOptions {
  Transport transport = Transport::kUnix;
  // Settings of each side (Version, Capabilities, Usage are announced).
  Config client_config;
  Config server_config;
  // Stream-open extras of the dial.
  std::vector<DialOptionStream> streams;  // added after the default stream
  Metadata conn_metadata;
  std::optional<std::string> usage;
  // Routes registered before the streams open.
  std::function<void(Router&)> client_routes;
  std::function<void(Router&)> server_routes;
};

// One accepted server stream, as the server saw it.
struct ServerSeen {
  ConnID conn_id;
  api::EndpointID remote_endpoint_id;
  std::string remote_address;
  std::string usage;
  Purpose purpose;
  std::string version;
  capability::Capabilities capabilities;
  Metadata metadata;
  std::string stream_id;
};

class Pair {
 public:
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  std::shared_ptr<RealConn> client;
  std::shared_ptr<RealConn> server;
  std::shared_ptr<Router> client_router;
  std::shared_ptr<Router> server_router;
  // Every stream the server accepted, in order of acceptance.
  std::vector<ServerSeen> ServerStreams() const;
  // What the client learned from the first stream.
  OpenedClientStream client_seen;

  // Closes both connections, the client transport and the server.
  void Shutdown();

 private:
  friend errs::Result<std::unique_ptr<Pair>> NewPair(PairOptions opts);
  Pair() = default;
  struct State;
  std::shared_ptr<State> s_;
};

errs::Result<std::unique_ptr<Pair>> NewPair(PairOptions opts = {});

}  // namespace kelvo::common::api::testing
