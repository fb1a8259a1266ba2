// The dialling endpoint of the transport: dials one peer (by endpoint ID) at
// one of a list of addresses over TCP or the local named pipe, keeps at most
// one live connection, publishes every change of its state on the event bus
// and, for background dials, reconnects with a jittered back-off table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/api/api.h"
#include "common/api/conn.h"
#include "common/errs/errors.h"
#include "common/event/event.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api {

class Client {
 public:
  virtual ~Client() = default;

  // The live connection, or ErrNoConnections.
  virtual errs::Result<std::shared_ptr<api::Conn>> Conn() const = 0;
  virtual bool Connected() const = 0;
  // One attempt at the one address; never reconnects.
  virtual errs::Status Dial(const EndpointID& endpoint_id, const std::string& address) = 0;
  // Starts the dial loop (unless the same target is already being dialled)
  // and returns at once.
  virtual void DialBackground(const EndpointID& endpoint_id, std::vector<std::string> addresses) = 0;
  // DialBackground, then waits at most max_wait for a live connection:
  // "timed out waiting for connection" otherwise (the loop goes on).
  virtual errs::Status DialBackgroundAndWait(Duration max_wait, const EndpointID& endpoint_id,
                                             std::vector<std::string> addresses) = 0;
  virtual errs::Status DialBackgroundAndWaitWithOptions(Duration max_wait, const EndpointID& endpoint_id,
                                                        const std::vector<DialOption>& opts) = 0;
  // The same wait that also ends when ctx ends, with ctx's error (the loop
  // goes on until Stop).
  virtual errs::Status DialBackgroundAndWaitCtx(const sync::Context& ctx, Duration max_wait,
                                                const EndpointID& endpoint_id, const std::vector<DialOption>& opts) = 0;
  virtual void DialBackgroundWithOptions(const EndpointID& endpoint_id, const std::vector<DialOption>& opts) = 0;
  // One attempt at the first address of the options; never reconnects.
  virtual errs::Status DialWithOptions(const EndpointID& endpoint_id, const std::vector<DialOption>& opts) = 0;
  // DialWithOptions whose attempt (connect, handshake, stream opening) also
  // ends when ctx ends, with ctx's error. The connection it makes outlives
  // ctx, until Stop or the next dial.
  virtual errs::Status DialCtx(const sync::Context& ctx, const EndpointID& endpoint_id,
                               const std::vector<DialOption>& opts) = 0;
  // Handlers for the requests the peer sends over this client's connections.
  virtual void Handle(const google::protobuf::Message& prototype, LegacyHandlerFunc handler,
                      LegacyAuthFunc auth = nullptr) = 0;
  virtual void HandleCtx(const google::protobuf::Message& prototype, HandlerFunc handler, AuthFunc auth = nullptr) = 0;
  virtual EndpointID ID() const = 0;
  virtual void Observe(const event::Event& prototype, event::Notifier observer) = 0;
  // Through the retry wrapper; every attempt uses the connection live then.
  virtual errs::Status Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                               const std::vector<RequestOption>& opts = {}) = 0;
  virtual errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                                  google::protobuf::Message& response, const std::vector<RequestOption>& opts = {}) = 0;
  // One-way; "cannot send message" wrapping ErrNoConnections without a
  // live connection.
  virtual errs::Status Send(const google::protobuf::Message& msg) = 0;
  // Closes the connection, ends the dial loop and waits for every task of
  // the client. The client may be dialled again afterwards.
  virtual void Stop() = 0;
};

// What a client takes beyond its Config.
struct ClientOptions {
  // The clock of every wait of the dial loop, of the pipe dialer's busy
  // retries and of DialBackgroundAndWait (the connect and stream-header
  // time-outs of the wire stay on the system clock); the system clock when
  // null. Must outlive the client.
  util::TimeProvider* clock = nullptr;
};

// With the own certificate (CertFile, KeyFile): "cannot load client
// certificate" / "cannot parse client certificate" on failure.
errs::Result<std::unique_ptr<Client>> NewClient(const Config& config, ClientOptions options = {});
// TLS without a client certificate (enrolment).
errs::Result<std::unique_ptr<Client>> NewUnauthenticatedClient(const Config& config, ClientOptions options = {});
// No TLS at all; for tests.
errs::Result<std::unique_ptr<Client>> NewPlaintextClient(const Config& config, ClientOptions options = {});

// An own certificate chain and key read from PEM files; the key must belong
// to the first certificate, which leaf_der holds.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string leaf_der;
};
errs::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);
// Whether key_pem holds a private key that LoadKeyPair takes (with the
// same failure when not).
errs::Status CheckPrivateKey(std::string_view key_pem);
// Whether LoadKeyPair takes cert_pem with key_pem (with the same failure
// when not): the key is the first certificate's.
errs::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace kelvo::common::api
