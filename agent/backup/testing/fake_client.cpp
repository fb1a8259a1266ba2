/*
 * Replaces the device client in tests: it records what is sent and answers requests from a script
 * keyed by the protobuf message's full name. A request is copied into a record together with the
 * options it was given, and the scripted answer then decides whether it succeeds, fails or is
 * held. The connection that SetRemote makes passes its requests and sends back to the client, so
 * both routes fill one list. A single mutex guards script, records and connection state, and each
 * new record wakes the tests in WaitFor. Answers must be scripted before the request arrives,
 * because it copies its answer at that point.
 */
#include "agent/backup/testing/fake_client.h"

#include <google/protobuf/message.h>

#include "apipb/v1/api.pb.h"

namespace kelvo::agent::backup::testing {

namespace {

// The device's end as the client sees it; everything sent on it goes back
// through the client.
class fakeConn final : public api::Conn {
 public:
  // Keeps a plain reference, so the FakeClient must outlive every copy of this connection that a
  // caller got from Conn.
  fakeConn(FakeClient& client, common::capability::Capabilities caps, std::string version)
      : client_(client), caps_(std::move(caps)), version_(std::move(version)) {}
  void Close() override {}
  api::ConnID ConnectionID() const override { return "conn_fake"; }
  const sync::Context& Context() const override { return ctx_; }
  api::EndpointID EndpointID() const override { return client_.ID(); }
  api::Metadata Metadata() const override { return std::nullopt; }
  std::string RemoteEndpointAddress() const override { return "127.0.0.1:0"; }
  common::capability::Capabilities RemoteEndpointCapabilities() const override { return caps_; }
  api::EndpointID RemoteEndpointID() const override { return "d_dddddddddddd"; }
  std::string RemoteEndpointVersion() const override { return version_; }
  errs::Status Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                       const std::vector<api::RequestOption>& opts) override {
    return client_.Request(request, response, opts);
  }
  errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                          google::protobuf::Message& response, const std::vector<api::RequestOption>& opts) override {
    return client_.RequestCtx(ctx, request, response, opts);
  }
  errs::Status Respond(const apipb::v1::Message&, const google::protobuf::Message&) override {
    return std::unexpected(errs::New("not supported by the fake"));
  }
  errs::Status Send(const google::protobuf::Message& msg) override { return client_.Send(msg); }

 private:
  FakeClient& client_;
  common::capability::Capabilities caps_;
  std::string version_;
  sync::Context ctx_;
};

}  // namespace

FakeClient::FakeClient() = default;
FakeClient::~FakeClient() = default;

// A second answer for the same type replaces the first. Answers are not used up: each later
// request of that type gets the same one, and a type without one succeeds with its response
// untouched.
void FakeClient::Script(const std::string& type, Answer answer) {
  std::lock_guard lock(mu_);
  script_[type] = std::move(answer);
}

// Affects later calls only; a request that is already held has read the flag and goes on.
void FakeClient::SetConnected(bool connected) {
  std::lock_guard lock(mu_);
  connected_ = connected;
}

// The list is a copy, but its entries share their message objects with the client's own records.
std::vector<FakeClient::Record> FakeClient::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Records already present count, as the predicate is tested before any waiting; the result is
// false if it still fails after 20 seconds. It runs with mu_ held, so it must not call back into
// the client, for example through Records.
bool FakeClient::WaitFor(const std::function<bool(const std::vector<Record>&)>& pred) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(records_); });
}

// Replaces the connection for later calls of Conn; holders of the earlier one keep its
// capabilities and version. The connected flag is not changed, and Conn needs both.
void FakeClient::SetRemote(common::capability::Capabilities capabilities, std::string version) {
  auto conn = std::make_shared<fakeConn>(*this, std::move(capabilities), std::move(version));
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
}

errs::Result<std::shared_ptr<api::Conn>> FakeClient::Conn() const {
  std::lock_guard lock(mu_);
  if (!connected_ || !conn_) return std::unexpected(api::NewNoConnections());
  return conn_;
}

bool FakeClient::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

// Dialing is refused here and in the variants below: the connection state changes only through
// SetConnected and SetRemote.
errs::Status FakeClient::Dial(const api::EndpointID&, const std::string&) {
  return std::unexpected(errs::New("not supported by the fake"));
}
errs::Status FakeClient::DialBackgroundAndWait(api::Duration, const api::EndpointID&, std::vector<std::string>) {
  return std::unexpected(errs::New("not supported by the fake"));
}
errs::Status FakeClient::DialBackgroundAndWaitWithOptions(api::Duration, const api::EndpointID&,
                                                          const std::vector<api::DialOption>&) {
  return std::unexpected(errs::New("not supported by the fake"));
}
errs::Status FakeClient::DialWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) {
  return std::unexpected(errs::New("not supported by the fake"));
}

// The background context never ends, so a scripted hold blocks this call until its event is set.
errs::Status FakeClient::Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                                 const std::vector<api::RequestOption>& opts) {
  return RequestCtx(sync::Context::Background(), request, response, opts);
}

errs::Status FakeClient::RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                                    google::protobuf::Message& response, const std::vector<api::RequestOption>& opts) {
  apipb::v1::Message envelope;
  api::RequestOptions o;
  // Set before the options run, because the purpose is read back from this envelope afterwards.
  o.Message = &envelope;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  Record r;
  r.request = true;
  r.type = request.GetDescriptor()->full_name();
  // New makes an empty message of the same concrete type, and the copy keeps the content as sent
  // even if the caller later changes or frees its request.
  r.msg.reset(request.New());
  r.msg->CopyFrom(request);
  r.purpose = envelope.purpose();
  r.timeout = o.Timeout;
  r.retryBackOffs = o.RetryBackOffs;
  r.withClock = o.Clock != nullptr;
  Answer answer;
  bool connected;
  {
    // Recording the request and reading its answer happen in one hold of the lock, so a test that
    // reacts to the record cannot change the outcome of this request. The lock ends before any
    // hold, leaving the client usable meanwhile.
    std::lock_guard lock(mu_);
    records_.push_back(r);
    connected = connected_;
    if (auto it = script_.find(r.type); it != script_.end()) answer = it->second;
    changed_.notify_all();
  }
  // Checked after recording, so attempts made while disconnected still appear in Records.
  if (!connected) return std::unexpected(api::NewNoConnections());
  if (answer.hold) {
    const sync::Event* events[] = {answer.hold.get(), &ctx.DoneEvent()};
    // Index 0 is the hold's event; any other result is treated as the end of the context.
    if (sync::WaitAny(events) != 0u) {
      // Imitates a request that is slow to stop after a cancel. With an unwind of 200 ms the call
      // lingers up to 200 ms, less if the hold is set, and returns the context error either way.
      if (answer.unwind > api::Duration::zero()) (void)answer.hold->WaitFor(answer.unwind);
      return std::unexpected(errs::WrapMessage("request context done", ctx.Err()));
    }
  }
  // A scripted error wins over a scripted response, which is then not copied.
  if (answer.err) return std::unexpected(answer.err);
  if (answer.response) response.CopyFrom(*answer.response);
  return {};
}

// The script plays no part here: only the connected flag decides the result. The message is
// recorded first, so a failed send is in the list as well.
errs::Status FakeClient::Send(const google::protobuf::Message& msg) {
  Record r;
  r.type = msg.GetDescriptor()->full_name();
  r.msg.reset(msg.New());
  r.msg->CopyFrom(msg);
  std::lock_guard lock(mu_);
  records_.push_back(r);
  changed_.notify_all();
  if (!connected_) return std::unexpected(errs::WrapMessage("cannot send message", api::NewNoConnections()));
  return {};
}

}  // namespace kelvo::agent::backup::testing
