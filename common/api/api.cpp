#include "common/api/api.h"

#include <any>

#include "apipb/v1/api.pb.h"
#include "common/metrics/metrics.h"
#include "common/util/random.h"

namespace kelvo::common::api {

namespace {

constexpr std::string_view kIDCharset = "abcdefghijklmnopqrstuvwxyz0123456789";

// Fields of a metadata map, for logs and events.
class metadataFielder final : public errs::Fielder {
 public:
  explicit metadataFielder(MetadataMap m) : m_(std::move(m)) {}
  errs::FieldMap Fields() const override {
    errs::FieldMap out;
    for (const auto& [k, v] : m_) out.emplace(k, v);
    return out;
  }

 private:
  MetadataMap m_;
};

// What a request context carries, under one key.
struct requestInfo {
  std::string message_id;
  std::optional<apipb::v1::AuthContext> auth;
  MetadataMap metadata;
};
const char kRequestInfoKey = 0;

const requestInfo* requestInfoOf(const sync::Context& ctx) {
  return ctx.ValueAs<std::shared_ptr<const requestInfo>>(&kRequestInfoKey)
             ? ctx.ValueAs<std::shared_ptr<const requestInfo>>(&kRequestInfoKey)->get()
             : nullptr;
}

}  // namespace

errs::FieldMap Purpose::Fields() const { return {{"purpose", p_}}; }

std::string NewStreamID() { return util::RandomStringPrefixWithCharset("str_", idLength, kIDCharset); }
std::string NewMessageID() { return util::RandomStringPrefixWithCharset("m_", messageIDLength, kIDCharset); }

ConnID MakeConnID(const EndpointID& remote_endpoint_id, const std::string& usage, const std::string& remote_address) {
  if (remote_endpoint_id.empty()) return remote_address;
  if (usage.empty()) return remote_endpoint_id;
  return remote_endpoint_id + "/" + usage;
}

errs::Value MetadataValue(const Metadata& md) {
  if (!md) return errs::Value();
  return errs::Value(errs::Value::FielderRef(std::make_shared<const metadataFielder>(*md)));
}

const capability::Capabilities& Config::Caps() const {
  static const capability::Capabilities empty;
  return Capabilities ? *Capabilities : empty;
}

errs::FieldMap ConnStateChangeEvent::Fields() const {
  return {
      {"state", State},
      {"remote_endpoint_id", RemoteEndpointID},
      {"remote_endpoint_addresses", RemoteEndpointAddresses},
      {"connection_id", ConnectionID},
      {"remote_endpoint_metadata", MetadataValue(Metadata)},
  };
}

// ---------------------------------------------------------------------------
// Options

RequestOption WithContext(const sync::Context& ctx) {
  return [ctx](RequestOptions& o) {
    o.Context = ctx;
    const requestInfo* info = requestInfoOf(ctx);
    if (info && o.Message) {
      auto* md = o.Message->mutable_metadata();
      for (const auto& [k, v] : info->metadata) (*md)[k] = v;
    }
  };
}

RequestOption WithTimeout(Duration d) {
  return [d](RequestOptions& o) { o.Timeout = d; };
}

RequestOption WithClock(util::TimeProvider& clock) {
  return [c = &clock](RequestOptions& o) { o.Clock = c; };
}

RequestOption WithRetryBackOffs(std::vector<Duration> backoffs) {
  return [b = std::move(backoffs)](RequestOptions& o) { o.RetryBackOffs = b; };
}

RequestOption WithPurpose(Purpose purpose) {
  return [p = std::move(purpose)](RequestOptions& o) {
    if (o.Message) o.Message->set_purpose(p.String());
  };
}

RequestOption WithData(std::vector<std::string> chunks) {
  return [c = std::move(chunks)](RequestOptions& o) {
    if (!o.Message) return;
    o.Message->clear_data();
    for (const auto& chunk : c) o.Message->add_data(chunk);
  };
}

RequestOption WithDataViews(std::vector<std::string_view> chunks, std::shared_ptr<const void> owner) {
  return [c = std::move(chunks), owner = std::move(owner)](RequestOptions& o) {
    if (o.Message) o.Message->clear_data();
    o.DataViews = c;
    o.DataOwner = owner;
  };
}

RequestOption WithLogFields(errs::KV items) {
  return [i = std::move(items)](RequestOptions& o) { o.LogFields = i; };
}

DialOptionStream NewDialOptionStream(Purpose purpose, uint32_t count) {
  return DialOptionStream{std::move(purpose), count, nullptr};
}

DialOption WithAddresses(std::vector<std::string> addresses) {
  return [a = std::move(addresses)](DialOptions& o) { o.Addresses = a; };
}

DialOption WithStreams(std::vector<DialOptionStream> streams) {
  return [s = std::move(streams)](DialOptions& o) { o.Streams.insert(o.Streams.end(), s.begin(), s.end()); };
}

DialOption WithUsage(std::string usage) {
  return [u = std::move(usage)](DialOptions& o) { o.Usage = u; };
}

DialOption WithConnMetadata(Metadata md) {
  return [m = std::move(md)](DialOptions& o) { o.Metadata = m; };
}

DialOptions NewDialOptions(const std::vector<DialOption>& opts) {
  DialOptions o;
  o.Streams.push_back(NewDialOptionStream(PurposeDefault, 1));
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Request context

std::pair<sync::Context, sync::CancelFunc> NewRequestContext(const sync::Context& parent,
                                                             const apipb::v1::Message& msg) {
  auto info = std::make_shared<requestInfo>();
  info->message_id = msg.message_id();
  if (msg.has_auth_context()) info->auth = msg.auth_context();
  for (const auto& [k, v] : msg.metadata()) info->metadata.emplace(k, v);
  auto [ctx, cancel] = sync::WithCancel(parent);
  return {sync::WithValue(ctx, &kRequestInfoKey, std::shared_ptr<const requestInfo>(std::move(info))),
          std::move(cancel)};
}

Metadata MetadataFromContext(const sync::Context& ctx) {
  const requestInfo* info = requestInfoOf(ctx);
  return info ? info->metadata : MetadataMap{};
}

Metadata RequestMetadataOf(const sync::Context& ctx) {
  const requestInfo* info = requestInfoOf(ctx);
  if (!info) return std::nullopt;
  return info->metadata;
}

std::string MessageIDFromContext(const sync::Context& ctx) {
  const requestInfo* info = requestInfoOf(ctx);
  return info ? info->message_id : std::string();
}

const apipb::v1::AuthContext* AuthContextFromContext(const sync::Context& ctx) {
  const requestInfo* info = requestInfoOf(ctx);
  return info && info->auth ? &*info->auth : nullptr;
}

// ---------------------------------------------------------------------------
// Errors

const errs::ErrorPtr& ErrUnauthorized() {
  static const errs::ErrorPtr& e = *new errs::ErrorPtr(errs::NewCode(ErrCodeUnauthorized, "unauthorized"));
  return e;
}
// Plain identities: a coded Error here would lend its start-up stack to
// every failure wrapped around it.
const errs::Err& ErrRouteNotFound() {
  static const errs::Err& e = *new errs::Err(errs::Plain("no handler for incoming message"));
  return e;
}
const errs::Err& ErrRequestTimeout() {
  static const errs::Err& e = *new errs::Err(errs::Plain("request timed out"));
  return e;
}
const errs::Err& ErrNoConnections() {
  static const errs::Err& e = *new errs::Err(errs::Plain("no connections for endpoint"));
  return e;
}
const errs::ErrorPtr& ErrMessageTooLarge() {
  static const errs::ErrorPtr& e = *new errs::ErrorPtr(errs::NewCode(ErrCodeMessageTooLarge, "message too large"));
  return e;
}
const errs::Err& ErrConnectionClosed() {
  static const errs::Err& e = *new errs::Err(errs::Plain("connection closed"));
  return e;
}
const errs::Err& ErrStreamNotFound() {
  static const errs::Err& e = *new errs::Err(errs::Plain("stream not found"));
  return e;
}
// ErrNoPeerCertificate and ReadEndpointFromPeer live with the trust code
// (peer_identity.cpp).

const std::vector<int>& DefaultReconnectBackoffSeconds() {
  static const std::vector<int> table = {2, 5, 7, 10, 15, 20, 30};
  return table;
}

// ---------------------------------------------------------------------------
// Metrics

metrics::Histogram& RequestDurationMetric() {
  static metrics::Histogram& h = metrics::Default().NewHistogram(
      "api_request_duration_seconds", "Duration of successful inbound gRPC requests in seconds by message type",
      {"message_type"}, {0.05, 0.1, 0.3, 0.5, 1, 3, 10, 30, 90, 180, 300, 600, 1200});
  return h;
}

metrics::Counter& RequestTotalMetric() {
  static metrics::Counter& c = metrics::Default().NewCounter(
      "api_request_total", "Total number of API requests by message type and status", {"message_type", "status"});
  return c;
}

namespace {
// Package start-up: the error values and both metrics exist before any
// connection is made, so a metrics listing shows them from the start.
[[maybe_unused]] const bool kStartedUp = [] {
  ErrUnauthorized();
  ErrRouteNotFound();
  ErrRequestTimeout();
  ErrNoConnections();
  ErrMessageTooLarge();
  ErrConnectionClosed();
  ErrStreamNotFound();
  RequestDurationMetric();
  RequestTotalMetric();
  return true;
}();
}  // namespace

}  // namespace kelvo::common::api
