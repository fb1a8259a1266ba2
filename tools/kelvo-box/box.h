// kelvo-box: the backup device's side of the agent's conversations, for
// tests and demos. The agent dials it; it orders backups over the agent's
// connection, stores what the agent sends in sparse images, answers the
// agent's requests as a scenario scripts them, and logs every connection
// and envelope as JSON lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/api/server.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/task/service.h"
#include "common/transfer/service.h"
#include "tools/kelvo-box/store.h"
#include "tools/peerkit/peerkit.h"

namespace kelvo::tools::box {

struct Options {
  std::string dir;             // the box's folder: images, logs, control socket
  std::string authority;       // the authority's folder (kelvo-cloud's --dir)
  std::string deviceID;        // certificate common name; not checked, so tests may present a wrong one
  std::string listen = "127.0.0.1:0";
  bool envelopeData = true;    // announce "device_backup_envelope_data"
  int verifyKeepProbing = 0;   // answer keep_probing to this many VerifyStatusRequests
  std::string verifyReason;
  // The device ID a HelloResponse names; its own when empty.
  std::string helloDeviceID;
  std::vector<std::string> scenarios;  // run in order once an agent is connected, then exit
  nlohmann::json order;                // a scenario made of flags, run first; null for none
};

// What one order ends with.
struct Outcome {
  enum Kind { kOK, kFailure, kMismatch } kind = kFailure;
  std::string text;
};

class Box {
 public:
  explicit Box(Options o);
  ~Box();
  // Serves until SIGTERM (or, with scenarios, until they have run); the
  // process's exit code.
  int Run();

 private:
  struct Backup;

  void routes();
  errs::Status guard(const common::api::Conn& c) const;
  std::shared_ptr<Backup> backupOf(const std::string& agent_id);
  std::string answerStatus(Backup& b, const std::string& request);
  std::string control(const std::string& line);
  errs::Result<common::api::ConnID> waitAgent(const std::string& agent_id);
  // A connection of the agent (any agent when empty) that answers a status
  // request: one that has closed or stays silent is passed over while the
  // agent dials again, for at most 60 s.
  errs::Result<std::shared_ptr<common::api::Conn>> liveAgent(const std::string& agent_id);
  // After the connection a backup was ordered over closed: the backup goes
  // on over the agent's next connection if the agent still knows it;
  // otherwise why not.
  errs::Status rebind(Backup& b);
  // A transfer-complete without success names no backup: an ended backup
  // of the agent may still send one (a retry, or an attempt that crossed
  // the next order's start), and it must not fail the order the box has
  // now. Only the backup whose failure sent it is "failing" or "failed" on
  // the agent, or "canceling" when a cancel crossed that failure, so the
  // agent's status of the order decides; anything else is refused.
  errs::Status confirmFailure(common::api::Conn& c, const Backup& b);
  void logStreams(const common::api::ConnID& id);
  std::string startOrder(const nlohmann::json& scenario);
  Outcome runOrder(std::shared_ptr<Backup> b);
  Outcome verify(const Backup& b);
  // The agent's end state of a backup it has reported ended, as it answers
  // a status request.
  errs::Result<std::string> agentOutcome(const Backup& b);
  // Sends the backup's cancel to its agent; step names the moment.
  void cancel(const Backup& b, const std::string& step);
  std::string sendAny(const std::string& type, const std::string& body,
                      std::chrono::seconds timeout = std::chrono::seconds(180));
  std::string pushFile(const std::vector<std::string>& w);
  std::string agentless(const nlohmann::json& order);
  void progress(const std::string& text);

  Options o_;
  std::unique_ptr<peerkit::JSONLog> log_;
  std::unique_ptr<common::api::Server> srv_;
  ImageStore store_;
  common::sync::Context ctx_;
  common::sync::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Backup>> backups_;  // by backup ID
  std::map<std::string, uint64_t> prefixHashes_;            // by volume ID, kept in prefix-hashes.json
  std::atomic<int> verifyCount_{0};
  std::vector<std::thread> orders_;
  common::task::ServicePtr tasks_;
  common::transfer::ServicePtr transfers_;
};

}  // namespace kelvo::tools::box
