// The words every piece of the RPC transport shares: identities and
// connection IDs, stream purposes, metadata, the settings record, the
// handler function types, per-request and per-dial options, the request
// context, the connection-state event, the package's errors and constants.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/api/grpc/net.h"
#include "common/api/grpc/tls.h"
#include "common/capability/capability.h"
#include "common/errs/errors.h"
#include "common/event/event.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace apipb::v1 {
class Message;
class AuthContext;
}  // namespace apipb::v1

namespace kelvo::common::metrics {
class Counter;
class Histogram;
}  // namespace kelvo::common::metrics

namespace kelvo::common::api {

using Duration = std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Identities and names

// The common name of an endpoint's certificate (the agent's ID, a device ID,
// "cloud", ...). Empty for a peer without a certificate.
using EndpointID = std::string;
// The ID of one logical connection (see MakeConnID).
using ConnID = std::string;
// The name of an embedded trust set ("prod", "stage", "dev").
using CASet = std::string;

// A stream purpose. The empty purpose is the default one every connection
// has; "backup_data" is the only other in use.
class Purpose : public errs::Fielder {
 public:
  Purpose() = default;
  Purpose(std::string p) : p_(std::move(p)) {}
  Purpose(std::string_view p) : p_(p) {}
  Purpose(const char* p) : p_(p) {}
  std::string String() const override { return p_; }
  const std::string& Text() const noexcept { return p_; }
  // {"purpose": the text}.
  errs::FieldMap Fields() const override;
  friend bool operator==(const Purpose& a, const Purpose& b) { return a.p_ == b.p_; }
  friend std::strong_ordering operator<=>(const Purpose& a, const Purpose& b) { return a.p_ <=> b.p_; }

 private:
  std::string p_;
};

inline const Purpose PurposeDefault{};
inline const Purpose PurposeBackupData{"backup_data"};

// Connection states as published in ConnStateChangeEvent.
using ConnState = std::string;
inline constexpr std::string_view ConnStateDisconnected = "disconnected";
inline constexpr std::string_view ConnStateConnecting = "connecting";
inline constexpr std::string_view ConnStateConnected = "connected";
inline constexpr std::string_view ConnStateWaitingToReconnect = "waiting_to_reconnect";

// "str_" + 12 and "m_" + 8 characters of [a-z0-9], from the cryptographic
// source.
std::string NewStreamID();
std::string NewMessageID();

// The one rule for connection IDs on both ends: the peer's endpoint ID,
// followed by "/" and the usage when there is one; the peer's network
// address when it has no endpoint ID.
ConnID MakeConnID(const EndpointID& remote_endpoint_id, const std::string& usage, const std::string& remote_address);

// ---------------------------------------------------------------------------
// Metadata

// Connection metadata (from stream opening) and request metadata. An absent
// map (std::nullopt) differs from an empty one: a client connection has none,
// and an envelope without metadata stays without. Copying keeps absent
// absent, so copying is Clone.
using MetadataMap = std::map<std::string, std::string>;
using Metadata = std::optional<MetadataMap>;

// The metadata key the server sets on a connection it admitted by the
// client's operating-system identity; a client cannot send it.
inline constexpr std::string_view LocalIdentityMetadataKey = "local-identity";
inline Metadata Clone(const Metadata& md) { return md; }
// A log/field value for metadata: a nested object, or null when absent.
errs::Value MetadataValue(const Metadata& md);

// ---------------------------------------------------------------------------
// Transport modes

enum Mode : int {
  modeAuthenticatedTLS = 0,          // TLS with the own certificate
  modeUnauthenticatedTLS = 1,        // TLS without a client certificate
  modeUnauthenticatedPlaintext = 2,  // no TLS
};
inline bool TLS(Mode m) { return m < modeUnauthenticatedPlaintext; }
inline bool Authenticated(Mode m) { return m == modeAuthenticatedTLS; }

// ---------------------------------------------------------------------------
// Function types

class Conn;

// Handles one received request or one-way message; answers by calling
// Respond itself. An error goes back to the requester as an error reply.
using HandlerFunc = std::function<errs::Status(const sync::Context&, Conn&, const apipb::v1::Message&)>;
// Decides whether the handler may run; an error refuses.
using AuthFunc = HandlerFunc;
// The forms without context (tray handlers).
using LegacyHandlerFunc = std::function<errs::Status(Conn&, const apipb::v1::Message&)>;
using LegacyAuthFunc = LegacyHandlerFunc;

// The read-only view of a connection given to validators. Conn extends it.
class ConnInfo {
 public:
  virtual ~ConnInfo() = default;
  virtual api::Metadata Metadata() const = 0;
  virtual std::string RemoteEndpointAddress() const = 0;
  virtual capability::Capabilities RemoteEndpointCapabilities() const = 0;
  virtual api::EndpointID RemoteEndpointID() const = 0;
  virtual std::string RemoteEndpointVersion() const = 0;
};

// Server-side check of a new connection.
using ConnValidator = std::function<errs::Status(const sync::Context&, const ConnInfo&)>;
// Opens the byte stream under a dial.
using ContextDialer =
    std::function<errs::Result<std::unique_ptr<grpc::ByteStream>>(const sync::Context&, const std::string& address)>;
// Builds a replacement dialer for one dial. Declared for completeness; no
// option of this system sets one.
using DialerBuilder = std::function<ContextDialer(const std::shared_ptr<grpc::TLSContext>&)>;

// ---------------------------------------------------------------------------
// Settings

inline constexpr std::string_view DefaultCASet = "prod";

// Settings of a client or a server. Fields keep their designed names and
// order. The three lists are held by shared pointers so that Clone (a plain
// copy) shares them with the source; a null list is an empty one.
struct Config {
  std::string ListenGRPC;
  std::string ListenTCP;
  std::string ListenQUIC;
  std::string ListenUnix;
  std::string CertFile;
  std::string KeyFile;
  api::CASet CASet;  // empty means "prod"
  std::string CADirectory;
  std::shared_ptr<std::vector<int>> ReconnectBackoffSeconds;  // null: 2, 5, 7, 10, 15, 20, 30
  std::string Usage;
  std::string CompressorName;
  std::function<errs::Status(const std::string& common_name)> VerifyPeerCommonName;
  std::shared_ptr<std::vector<ConnValidator>> Validators;
  std::shared_ptr<event::Bus> Events;  // null: the owner makes its own bus
  std::shared_ptr<capability::Capabilities> Capabilities;
  std::string Version;
  Duration HandlerDrainTimeout = std::chrono::seconds(60);
  // Server only: a local-pipe client without a certificate is admitted under
  // the server's own endpoint ID, marked as known by its operating-system
  // identity alone (IsLocalIdentityConn), instead of with no ID.
  bool AdmitLocalClientsByIdentity = false;

  Config Clone() const { return *this; }
  // The announced capabilities; empty when none are set.
  const capability::Capabilities& Caps() const;
};

// ---------------------------------------------------------------------------
// Connection-state event

struct ConnStateChangeEvent final : event::Event {
  static constexpr std::string_view kTypeName = "*api.ConnStateChangeEvent";
  std::string_view TypeName() const override { return kTypeName; }
  // "state", "remote_endpoint_id", "remote_endpoint_addresses",
  // "connection_id", "remote_endpoint_metadata".
  errs::FieldMap Fields() const override;

  ConnState State;
  api::EndpointID RemoteEndpointID;
  std::vector<std::string> RemoteEndpointAddresses;
  ConnID ConnectionID;
  api::Metadata Metadata;
  // Waiting to reconnect after failed attempts: the last attempt's failure
  // (none after a connection that broke).
  errs::Err Cause;
};

// ---------------------------------------------------------------------------
// Request options

struct RequestOptions {
  std::optional<sync::Context> Context;  // none: the connection's context
  Duration Timeout{0};                   // <= 0: no time limit
  std::vector<Duration> RetryBackOffs;   // waits before the 2nd, 3rd, ... attempt
  errs::KV LogFields;                    // added to the retry log records
  apipb::v1::Message* Message = nullptr; // the envelope being sent, when there is one
  util::TimeProvider* Clock = nullptr;   // the clock of the time limit and retry waits; none: the system clock
  std::vector<std::string_view> DataViews;  // data entries after the envelope's own (WithDataViews)
  std::shared_ptr<const void> DataOwner;     // holds DataViews' memory (WithDataViews)
};
using RequestOption = std::function<void(RequestOptions&)>;

// Sets the context and copies the request metadata it carries (see
// NewRequestContext) into the envelope's metadata, creating the map; a
// context without request metadata leaves the envelope's metadata absent.
RequestOption WithContext(const sync::Context& ctx);
// 0 or less: no time limit.
RequestOption WithTimeout(Duration d);
// Measures the request's time limit (the connection's or WithTimeout's) and
// the waits between retries on clock instead of the system clock, so that
// callers driven by a replaceable clock see their requests expire and retry
// on it too.
RequestOption WithClock(util::TimeProvider& clock);
RequestOption WithRetryBackOffs(std::vector<Duration> backoffs);
RequestOption WithPurpose(Purpose purpose);
RequestOption WithData(std::vector<std::string> chunks);
// The same data list without copying the chunks into the envelope first.
// Without an owner they are written from the caller's memory straight into
// the encoded request, once, and the memory must stay valid until the
// request returns. With one they are not copied into the request at all:
// the connection copies them from where they lie into its write buffer
// and holds owner (which must keep the memory valid) until it has, which
// may be after the request returned (a time limit, a retry).
RequestOption WithDataViews(std::vector<std::string_view> chunks, std::shared_ptr<const void> owner = nullptr);
RequestOption WithLogFields(errs::KV items);

// ---------------------------------------------------------------------------
// Dial options

// A byte-rate limiter for one stream. None is given in this system.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Waits until n bytes may pass, bounded by ctx.
  virtual errs::Status WaitN(const sync::Context& ctx, size_t n) = 0;
};

struct DialOptionStream {
  api::Purpose Purpose;
  uint32_t Count = 1;
  std::shared_ptr<api::Limiter> Limiter;  // none
};
DialOptionStream NewDialOptionStream(Purpose purpose, uint32_t count);

struct DialOptions {
  std::vector<std::string> Addresses;
  std::vector<DialOptionStream> Streams;  // NewDialOptions puts the default stream first
  std::optional<std::string> Usage;       // set: replaces Config::Usage in the stream-open metadata
  api::Metadata Metadata;                 // extra stream-open metadata
  std::string DialerName = "tcp";         // only logged as "dialer"
  DialerBuilder Dialer;                   // none
};
using DialOption = std::function<void(DialOptions&)>;

// Replaces Addresses.
DialOption WithAddresses(std::vector<std::string> addresses);
// Appends stream requests.
DialOption WithStreams(std::vector<DialOptionStream> streams);
DialOption WithUsage(std::string usage);
// Replaces Metadata.
DialOption WithConnMetadata(Metadata md);
// The record of a dial: one default stream (count 1, no limiter), then the
// options applied in order.
DialOptions NewDialOptions(const std::vector<DialOption>& opts);

// ---------------------------------------------------------------------------
// Request context

// A cancellable child of parent carrying the envelope's message_id, its
// auth_context when present and a copy of its metadata (an empty map when it
// has none).
std::pair<sync::Context, sync::CancelFunc> NewRequestContext(const sync::Context& parent,
                                                             const apipb::v1::Message& msg);
// The request metadata carried by ctx, or a new empty map.
Metadata MetadataFromContext(const sync::Context& ctx);
// The request metadata carried by ctx, absent when it carries none.
Metadata RequestMetadataOf(const sync::Context& ctx);
// The message_id of the request that ctx was made for; empty when none.
std::string MessageIDFromContext(const sync::Context& ctx);
// The auth_context of that request; null when none.
const apipb::v1::AuthContext* AuthContextFromContext(const sync::Context& ctx);

// ---------------------------------------------------------------------------
// Errors (test by code with errs::HasCode, never by text)

inline constexpr std::string_view ErrCodeUnauthorized = "e_common_api_unauthorized";
inline constexpr std::string_view ErrCodeRouteNotFound = "e_common_api_route_not_found";
inline constexpr std::string_view ErrCodeRequestTimeout = "e_common_api_request_timeout";
inline constexpr std::string_view ErrCodeNoConnections = "e_common_api_connections_not_found";
inline constexpr std::string_view ErrCodeMessageTooLarge = "e_common_api_message_too_large";

// Process-wide values; wrap them (errs::Wrap, errs::WrapMessage) to add fields.
const errs::ErrorPtr& ErrUnauthorized();      // "unauthorized"
const errs::ErrorPtr& ErrMessageTooLarge();   // "message too large"
// The identities of three failures that happen at run time. Each failure is
// a new coded error made where it happens (NewRouteNotFound and the like),
// so its stack is that place's; errs::Is(err, ErrRequestTimeout()) and
// errs::HasCode(err, ErrCodeRequestTimeout) both hold for it.
const errs::Err& ErrRouteNotFound();          // "no handler for incoming message"
const errs::Err& ErrRequestTimeout();         // "request timed out"
const errs::Err& ErrNoConnections();          // "no connections for endpoint"
template <typename... A>
errs::ErrorPtr NewRouteNotFound(A&&... kv) {
  return errs::WrapCode(ErrCodeRouteNotFound, ErrRouteNotFound(), std::forward<A>(kv)...);
}
template <typename... A>
errs::ErrorPtr NewRequestTimeout(A&&... kv) {
  return errs::WrapCode(ErrCodeRequestTimeout, ErrRequestTimeout(), std::forward<A>(kv)...);
}
template <typename... A>
errs::ErrorPtr NewNoConnections(A&&... kv) {
  return errs::WrapCode(ErrCodeNoConnections, ErrNoConnections(), std::forward<A>(kv)...);
}
const errs::Err& ErrConnectionClosed();       // "connection closed" (no code)
const errs::Err& ErrStreamNotFound();         // "stream not found" (no code)
// The peer presented no certificate (plaintext or TLS without client cert).
const errs::Err& ErrNoPeerCertificate();      // "no peer certificate"

// ---------------------------------------------------------------------------
// Peer identity

// What the peer's transport information says of its identity.
struct PeerEndpoint {
  api::EndpointID EndpointID;  // empty without a certificate
  std::string Address;         // always filled
  errs::Err Err;               // ErrNoPeerCertificate() or another failure; none on success
};
using PeerEndpointReader = std::function<PeerEndpoint(const grpc::PeerInfo&)>;
// The endpoint ID is the subject common name of the leaf certificate; a
// plaintext peer fails with "cannot get peer TLS info", a TLS peer without
// a certificate with ErrNoPeerCertificate().
PeerEndpoint ReadEndpointFromPeer(const grpc::PeerInfo& peer);

// ---------------------------------------------------------------------------
// Named constants

inline constexpr Duration DefaultRequestTimeout = std::chrono::seconds(30);
inline constexpr size_t CLIUsageLength = 16;
inline constexpr size_t messageMaxBytes = 16'777'216;
inline constexpr Duration readStreamHeaderTimeout = std::chrono::seconds(5);
inline constexpr Duration connectionTimeout = std::chrono::seconds(5);
inline constexpr Duration connectionKeepaliveInterval = std::chrono::seconds(60);
inline constexpr Duration connectionKeepaliveTimeout = std::chrono::seconds(180);
inline constexpr Duration connectionCheckInterval = std::chrono::milliseconds(50);
inline constexpr Duration connectionSucceededIfConnectedLongerThan = std::chrono::seconds(60);
inline constexpr int connectionResetReconnectBaseSeconds = 5;
inline constexpr size_t idLength = 12;
inline constexpr size_t messageIDLength = 8;
inline constexpr Duration connectionMinKeepaliveInterval = std::chrono::seconds(50);
inline constexpr Duration handlerDrainDefaultTimeout = std::chrono::seconds(60);
inline constexpr Duration gracefulDisconnectTimeout = std::chrono::seconds(10);
// The reconnect table used when Config::ReconnectBackoffSeconds is null.
const std::vector<int>& DefaultReconnectBackoffSeconds();

// ---------------------------------------------------------------------------
// Metrics (registered at start-up in metrics::Default(); the router writes them)

metrics::Histogram& RequestDurationMetric();  // "api_request_duration_seconds" {message_type}
metrics::Counter& RequestTotalMetric();       // "api_request_total" {message_type, status}

}  // namespace kelvo::common::api
