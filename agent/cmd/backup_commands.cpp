// The backup client commands: list, start, cancel (stop) and status of the
// backups the running service holds. Backup IDs are checked before
// anything is sent.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/cmd.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "common/cli/json_output.h"
#include "common/cli/output.h"
#include "common/cli/protojson.h"
#include "common/id/id.h"
#include "commonpb/v1/common.pb.h"

namespace kelvo::agent::cmd {

namespace clipb = agentpb::cli::v1;

// RFC 3339 in UTC with the fraction's trailing zeros dropped (none when
// whole), for any time from year 1 on.
std::string RFC3339UTC(std::int64_t seconds, std::int32_t nanos) {
  using namespace std::chrono;
  // The count starts at 1970 and may be negative for earlier times.
  const sys_seconds t{std::chrono::seconds(seconds)};
  // Rounding must go down, not toward zero. For -1 second, floor gives 1969-12-31 and leaves 86399
  // seconds, printed as 23:59:59; rounding toward zero would give 1970-01-01 with a negative time
  // of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> hms{t - day};
  std::string frac;
  // A zero or negative nanos value adds no fraction, not even the point.
  if (nanos > 0) {
    // Padding to nine digits keeps the place value: 500000000 becomes ".500000000" and then ".5",
    // while 1200 becomes ".000001200" and then ".0000012". A positive value has at least one digit
    // that is not zero, so the trimming stops before it reaches the point.
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  // The fraction brings its own point or is empty, so it can sit directly before the Z. Years are
  // padded to four digits, which makes year 1 "0001".
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), frac);
}

// Builds the value in memory and prints nothing; the status command hands it to PrintJSON. The
// ordered type keeps insertion order, so moving an assignment below changes the printed output.
nlohmann::ordered_json BackupStatusInfoJSON(const commonpb::v1::BackupStatusResponse& resp) {
  // The answer carries no start or end time: both stay the zero time, and
  // so the elapsed seconds 0.
  constexpr std::int64_t zeroTime = -62135596800;  // 0001-01-01T00:00:00Z
  nlohmann::ordered_json j;
  j["BackupID"] = resp.backup_id();
  j["BackupStatus"] = resp.backup_status();
  j["ErrorMessage"] = resp.error_message();
  j["ErrorCode"] = resp.error_code();
  // Presence is tested, not the value, and the fallback prints "1970-01-01T00:00:00Z". A time that
  // is present but zero prints the same text.
  j["StatusTime"] = resp.has_status_time() ? RFC3339UTC(resp.status_time().seconds(), resp.status_time().nanos())
                                           : RFC3339UTC(0, 0);
  // The constant is exactly -719162 days, so no time of day is left over and the result ends in
  // T00:00:00Z.
  j["StartTime"] = RFC3339UTC(zeroTime, 0);
  j["EndTime"] = RFC3339UTC(zeroTime, 0);
  j["ElapsedSeconds"] = 0;
  // The parameter is generic so that one function serves both the volume and the disk entries.
  auto list = [](const auto& entries) {
    // Without this branch an empty list would print as [] instead of null. Both branches must
    // return the same JSON type for the lambda's return type to be deduced.
    if (entries.empty()) return nlohmann::ordered_json(nullptr);
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(cli::ProtoRecordJSON(e));
    return arr;
  };
  j["Volume"] = list(resp.volume());
  j["Disk"] = list(resp.disk());
  return j;
}

namespace {

// A command on one backup: the ID's form is checked before the service is
// dialled.
std::unique_ptr<cli::Command> backupIDCommand(const std::string& name, const std::string& help,
                                              std::function<errs::Status(common::api::Client&, cli::Command&,
                                                                         const common::id::BackupID&)>
                                                  send) {
  auto cmd = std::make_unique<cli::Command>(name, help);
  cmd->SetArgs(cli::ExactArgs(1));
  // The action outlives this function, so it takes ownership of send instead of referring to the
  // parameter.
  cmd->SetAction([send = std::move(send)](cli::Command& cmd, const std::vector<std::string>& a) -> errs::Status {
    // Reading a[0] relies on the ExactArgs(1) rule set above.
    auto backupID = common::id::ParseBackupID(a[0]);
    if (!backupID) return std::unexpected(backupID.error());
    // Capturing by reference works because the wrapped action is called at once, while backupID
    // and send are still alive. Storing it for later would leave dangling references.
    return RunWithAPIClient([&](common::api::Client& c, cli::Command& cmd, const std::vector<std::string>&) {
      return send(c, cmd, *backupID);
    })(cmd, a);
  });
  return cmd;
}

std::unique_ptr<cli::Command> newBackupListCommand() {
  auto cmd = std::make_unique<cli::Command>("list", "List backups");
  cmd->SetArgs(cli::NoArgs());
  cmd->SetAction(RunWithAPIClient([](common::api::Client& c, cli::Command& cmd,
                                     const std::vector<std::string>&) -> errs::Status {
    clipb::BackupListResponse resp;
    if (auto st = c.Request(clipb::BackupListRequest{}, resp); !st) return st;
    // An empty answer is a success with a message, so no table of bare headings appears.
    if (resp.backups().empty()) return cli::Info(cmd, "No active backups");
    // The first row holds the headings, and the rows added below must keep the same column order.
    cli::Table rows{{"Backup ID", "Agent ID"}};
    for (const auto& b : resp.backups()) rows.push_back({b.backup_id(), b.agent_id()});
    return cli::RenderTable(cmd, rows);
  }));
  return cmd;
}

}  // namespace

// Assembles the command tree without contacting the service. The connection is made when a
// subcommand's action runs, after its ID check where it takes an ID.
std::unique_ptr<cli::Command> newBackupCommand() {
  auto cmd = std::make_unique<cli::Command>("backup", "Manage backups");
  cmd->AddCommand(newBackupListCommand());
  cmd->AddCommand(backupIDCommand("start", "Start a backup",
                                  [](common::api::Client& c, cli::Command& cmd,
                                     const common::id::BackupID& backupID) -> errs::Status {
                                    clipb::BackupStartRequest req;
                                    // The request carries the text form of the parsed ID, not the
                                    // raw argument.
                                    req.set_backup_id(backupID.Text());
                                    clipb::BackupStartResponse resp;
                                    if (auto st = c.Request(req, resp); !st) return st;
                                    // The ID printed is the one in the answer, so the message
                                    // reports what the service returned.
                                    return cli::Info(cmd, "Backup started with ID {}", resp.backup_id());
                                  }));
  // Kept in a local variable, unlike its siblings, because the alias has to be set before
  // ownership moves to the parent command.
  auto cancel = backupIDCommand("cancel", "Cancel a backup",
                                [](common::api::Client& c, cli::Command& cmd,
                                   const common::id::BackupID& backupID) -> errs::Status {
                                  clipb::BackupCancelRequest req;
                                  req.set_backup_id(backupID.Text());
                                  clipb::BackupCancelResponse resp;
                                  if (auto st = c.Request(req, resp); !st) return st;
                                  return cli::Info(cmd, "Backup with ID {} canceled", resp.backup_id());
                                });
  cancel->SetAliases({"stop"});
  cmd->AddCommand(std::move(cancel));
  // The answer is printed as JSON, not as a message. It is also the one answer here whose type
  // comes from the shared commonpb package, not from the client protocol.
  cmd->AddCommand(backupIDCommand("status", "Get the status information for a backup",
                                  [](common::api::Client& c, cli::Command& cmd,
                                     const common::id::BackupID& backupID) -> errs::Status {
                                    clipb::BackupStatusRequest req;
                                    req.set_backup_id(backupID.Text());
                                    commonpb::v1::BackupStatusResponse resp;
                                    if (auto st = c.Request(req, resp); !st) return st;
                                    return cli::PrintJSON(cmd, BackupStatusInfoJSON(resp));
                                  }));
  return cmd;
}

}  // namespace kelvo::agent::cmd
