// The agent's device client over one end of a real connection pair
// (common/api/testing/pair.h): requests and messages go over the wire to an
// in-process device, each request with the retries its options ask for, as
// the agent's own client makes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/api/client.h"
#include "common/api/conn.h"
#include "common/slog/slog.h"

namespace kelvo::agent::backup::testing {

namespace api = common::api;
namespace errs = common::errs;
namespace sync = common::sync;

// Requests and sends use the connection given at construction. As that connection already exists,
// the dial methods succeed without doing anything, and handlers or observers registered here are
// dropped and never called.
class ConnClient final : public api::Client {
 public:
  // Shares ownership of the connection, which must not be null: Send uses it without a check.
  explicit ConnClient(std::shared_ptr<api::Conn> conn) : conn_(std::move(conn)) {}
  errs::Result<std::shared_ptr<api::Conn>> Conn() const override { return conn_; }
  // A constant, so it says nothing about the state of the connection; code under test cannot learn
  // of a closed one here.
  bool Connected() const override { return true; }
  errs::Status Dial(const api::EndpointID&, const std::string&) override { return {}; }
  void DialBackground(const api::EndpointID&, std::vector<std::string>) override {}
  errs::Status DialBackgroundAndWait(api::Duration, const api::EndpointID&, std::vector<std::string>) override {
    return {};
  }
  errs::Status DialBackgroundAndWaitWithOptions(api::Duration, const api::EndpointID&,
                                                const std::vector<api::DialOption>&) override {
    return {};
  }
  errs::Status DialBackgroundAndWaitCtx(const sync::Context&, api::Duration, const api::EndpointID&,
                                        const std::vector<api::DialOption>&) override {
    return {};
  }
  void DialBackgroundWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) override {}
  errs::Status DialWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) override { return {}; }
  errs::Status DialCtx(const sync::Context&, const api::EndpointID&, const std::vector<api::DialOption>&) override {
    return {};
  }
  void Handle(const google::protobuf::Message&, api::LegacyHandlerFunc, api::LegacyAuthFunc) override {}
  void HandleCtx(const google::protobuf::Message&, api::HandlerFunc, api::AuthFunc) override {}
  api::EndpointID ID() const override { return "a_aaaaaaaaaaaa"; }
  void Observe(const common::event::Event&, common::event::Notifier) override {}
  errs::Status Request(const google::protobuf::Message& req, google::protobuf::Message& resp,
                       const std::vector<api::RequestOption>& opts) override {
    // The getter returns the same conn_ whenever it is asked, so a retry never moves to a new
    // connection.
    return api::RequestWithRetry([this]() -> errs::Result<std::shared_ptr<api::Conn>> { return conn_; },
                                 common::slog::Default(), req, resp, opts);
  }
  errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& req,
                          google::protobuf::Message& resp, const std::vector<api::RequestOption>& opts) override {
    // The context travels as one more option, ahead of the caller's own, which keep their order.
    // Both request methods thus share the single retry path in Request.
    std::vector<api::RequestOption> all{api::WithContext(ctx)};
    all.insert(all.end(), opts.begin(), opts.end());
    return Request(req, resp, all);
  }
  // Goes straight to the connection, without the retry helper that requests use; the connection's
  // status is returned as it is.
  errs::Status Send(const google::protobuf::Message& msg) override { return conn_->Send(msg); }
  // Leaves the connection untouched; the client gives up its share only when it is destroyed.
  void Stop() override {}

 private:
  std::shared_ptr<api::Conn> conn_;
};

}  // namespace kelvo::agent::backup::testing
