// An in-process stand-in for the backup device's client: records every
// request and one-way message in order, with the options each carried, and
// answers requests from a script (a response, an error reply, a hold until
// released, or no connection at all).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/api/client.h"
#include "common/api/conn.h"

namespace kelvo::agent::backup::testing {

namespace errs = common::errs;
namespace api = common::api;
namespace sync = common::sync;

class FakeClient final : public api::Client {
 public:
  struct Record {
    bool request = false;  // else a one-way message
    std::string type;      // the message's full name
    std::shared_ptr<google::protobuf::Message> msg;
    std::string purpose;
    api::Duration timeout{0};
    std::vector<api::Duration> retryBackOffs;
    bool withClock = false;
  };
  struct Answer {
    errs::Err err;  // an error reply
    std::shared_ptr<const google::protobuf::Message> response;
    // Held until this fires (or the request's context ends).
    std::shared_ptr<sync::Event> hold;
    // A held request whose context ends comes back only this much later
    // (real time), or when hold fires: an attempt that takes a while to
    // unwind, as one blocked in a write to the connection does.
    api::Duration unwind{0};
  };

  FakeClient();
  ~FakeClient() override;

  // How requests of the type (full message name) are answered; unscripted
  // ones succeed with an empty response.
  void Script(const std::string& type, Answer answer);
  // Without a connection every request and message fails as the real client's.
  void SetConnected(bool connected);
  // What Conn() gives while connected: a connection to a device that
  // announced these capabilities and this version (requests and messages on
  // it go through this client's script and records). Until set, Conn()
  // fails as it does without a connection.
  void SetRemote(common::capability::Capabilities capabilities, std::string version);
  std::vector<Record> Records() const;
  // Waits (real time, bounded) until pred holds for the records.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred) const;

  errs::Result<std::shared_ptr<api::Conn>> Conn() const override;
  bool Connected() const override;
  errs::Status Dial(const api::EndpointID&, const std::string&) override;
  void DialBackground(const api::EndpointID&, std::vector<std::string>) override {}
  errs::Status DialBackgroundAndWait(api::Duration, const api::EndpointID&, std::vector<std::string>) override;
  errs::Status DialBackgroundAndWaitWithOptions(api::Duration, const api::EndpointID&,
                                                const std::vector<api::DialOption>&) override;
  errs::Status DialBackgroundAndWaitCtx(const sync::Context&, api::Duration d, const api::EndpointID& id,
                                        const std::vector<api::DialOption>& opts) override {
    return DialBackgroundAndWaitWithOptions(d, id, opts);
  }
  void DialBackgroundWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) override {}
  errs::Status DialWithOptions(const api::EndpointID&, const std::vector<api::DialOption>&) override;
  errs::Status DialCtx(const sync::Context&, const api::EndpointID& id,
                       const std::vector<api::DialOption>& opts) override {
    return DialWithOptions(id, opts);
  }
  void Handle(const google::protobuf::Message&, api::LegacyHandlerFunc, api::LegacyAuthFunc) override {}
  void HandleCtx(const google::protobuf::Message&, api::HandlerFunc, api::AuthFunc) override {}
  api::EndpointID ID() const override { return "a_aaaaaaaaaaaa"; }
  void Observe(const common::event::Event&, common::event::Notifier) override {}
  errs::Status Request(const google::protobuf::Message& request, google::protobuf::Message& response,
                       const std::vector<api::RequestOption>& opts) override;
  errs::Status RequestCtx(const sync::Context& ctx, const google::protobuf::Message& request,
                          google::protobuf::Message& response, const std::vector<api::RequestOption>& opts) override;
  errs::Status Send(const google::protobuf::Message& msg) override;
  void Stop() override {}

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
  std::map<std::string, Answer> script_;
  bool connected_ = true;
  std::shared_ptr<api::Conn> conn_;
};

}  // namespace kelvo::agent::backup::testing
