// The answers to the local client commands that reach the service over the
// pipe. Each handler sits behind requireCLICtx, so only a peer holding the
// agent's own certificate gets here; the handlers keep no state.
#include "agent/cbt/tracker.h"
#include "agent/server/server.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/watchcat/watchcat.h"

namespace kelvo::agent::server {

namespace clipb = agentpb::cli::v1;

namespace {

template <typename M>
errs::Status unpackCLIRequest(const apipb::v1::Message& msg, M& out) {
  if (!msg.payload().UnpackTo(&out)) {
    return std::unexpected(errs::Plain("proto: cannot parse invalid wire-format data"));
  }
  return {};
}

}  // namespace

errs::Status Server::handleCLIStatusRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::StatusRequest req;
  if (auto st = unpackCLIRequest(msg, req); !st) return st;
  logger_.Debug("Querying agent status");
  // Fixed figures: the command only proves that the service answers.
  clipb::StatusResponse resp;
  resp.set_cpu_available(1);
  resp.set_cpu_used(2);
  resp.set_memory(3);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLIInfoRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::InfoRequest req;
  if (auto st = unpackCLIRequest(msg, req); !st) return st;
  logger_.Debug("Received info request");

  clipb::InfoResponse resp;
  auto tracker = cbt::NewKelvoCBT(logger_);
  if (auto v = tracker->DriverVersion()) {
    resp.set_driver_version(*v);
  } else {
    logger_.Debug("Unable to get driver version", v.error());
  }

  auto code = db_->ShortCode();
  if (!code || code->empty()) {
    if (!code) {
      logger_.Warn("Unable to get short code data from database", code.error());
    } else {
      logger_.Warn("Unable to get short code data from database");
    }
    resp.set_pairing_code("Unknown");
  } else {
    resp.set_pairing_code(*code);
  }

  // A missing device is the normal state of an unpaired agent: not logged.
  auto device = db_->Device();
  resp.set_device_id(device && !device->ID.Text().empty() ? device->ID.Text() : "Unpaired");

  auto gen = db_->GenerationID();
  if (gen) {
    resp.set_generation_id(gen->Text());
  } else {
    logger_.Debug("Unable to get generation id from database", gen.error());
  }

  resp.set_agent_id(server_->ID());
  resp.set_version(config_->Version);
  resp.set_cloud_connected(cloud_->Connected());
  resp.set_device_connected(device_->Connected());
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLICheckinRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  logger_.Debug("Received checkin request");
  // The answer does not wait for the check-in itself.
  checkin_->QueueCheckin();
  return conn.Respond(msg, clipb::CheckinResponse{});
}

errs::Status Server::handleCLIAgentUnpairRequest(const sync::Context&, api::Conn& conn,
                                                 const apipb::v1::Message& msg) {
  {
    std::unique_lock lock(mu_);
    unpairRequested_ = true;
  }
  clipb::AgentUnpairResponse resp;
  resp.set_agent_id(server_->ID());
  // The answer goes out before the stop, which closes the pipe.
  if (auto st = conn.Respond(msg, resp); !st) logger_.Warn("Failed to respond to CLI", st.error());
  cancel_();
  return {};
}

errs::Status Server::handleCLIWatchcatRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::WatchcatRequest req;
  if (auto st = unpackCLIRequest(msg, req); !st) return st;
  logger_.Debug("Received watchcat request", "memory_only", req.memory_only(), "stack_only", req.stack_only());
  auto wc = common::watchcat::NewService(*clock_);
  bool memory = req.memory_only(), stack = req.stack_only();
  if (!memory && !stack) memory = stack = true;
  if (memory) wc.LogMemStats();
  if (stack) wc.LogStackStace();
  return conn.Respond(msg, clipb::WatchcatResponse{});
}

}  // namespace kelvo::agent::server
