// The program entry of KelvoAgent and its command tree: the root command
// "agent" with its persistent flags and the commands below it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/api/client.h"
#include "common/backup/model.h"
#include "common/cli/command.h"
#include "common/errs/errors.h"

namespace commonpb::v1 {
class BackupStatusResponse;
}

namespace kelvo::agent::blk {
class BitmapProvider;
}

namespace kelvo::agent::cmd {

namespace errs = common::errs;
namespace cli = common::cli;

inline constexpr std::string_view appName = "agent";
inline constexpr std::string_view appNameGUI = "agent-gui";

// A command error that chooses the process's exit code.
class ExitCodeError final : public errs::Failure, public errs::Fielder {
 public:
  ExitCodeError(int code, errs::Err cause) : Code(code), cause_(std::move(cause)) {}
  std::string Text() const override { return cli::ErrorText(cause_); }
  std::string String() const { return Text(); }
  errs::Err Unwrap() const override { return cause_; }
  errs::FieldMap Fields() const override { return {{"exit_code", Code}, {"exit_error", cause_}}; }

  const int Code;

 private:
  errs::Err cause_;
};

std::unique_ptr<cli::Command> newRootCommand(const std::string& version);
std::unique_ptr<cli::Command> newServeCommand();
// The client commands that talk to the running service over the pipe.
std::unique_ptr<cli::Command> newBackupCommand();
std::unique_ptr<cli::Command> newInfoCommand();
std::unique_ptr<cli::Command> newCheckinCommand();
std::unique_ptr<cli::Command> newUnpairCommand();
std::unique_ptr<cli::Command> newWatchcatCommand();
std::unique_ptr<cli::Command> newCBTCommand();
std::unique_ptr<cli::Command> newFeatureCommand();
// In-process on the store: not a client command.
std::unique_ptr<cli::Command> newClearTrackingIDsCommand();
// What `backup status` prints of the service's answer (its keys in this
// order): the answer's fields, "StatusTime" the start of 1970 when absent,
// "StartTime"/"EndTime" the zero time, "ElapsedSeconds" 0, and the volume
// and disk entries as plain records (null when there are none).
nlohmann::ordered_json BackupStatusInfoJSON(const commonpb::v1::BackupStatusResponse& resp);
// RFC 3339 in UTC, the fraction without trailing zeros.
std::string RFC3339UTC(std::int64_t seconds, std::int32_t nanos);
// The indented-JSON form of the inventory the disk commands print.
nlohmann::ordered_json VolumesAndDisksJSON(const common::backup::VolumesAndDisks& vd);
// In-process inventories (decorated, never dialling the service).
std::unique_ptr<cli::Command> newDisksCommand();
std::unique_ptr<cli::Command> newDisksImmediateCommand();
std::unique_ptr<cli::Command> newAllDisksImmediateCommand();

// The Hyper-V diagnostic commands; virtual disks are opened through the
// image layer, attached read-only.
std::unique_ptr<cli::Command> newHyperVCommand();
// The bytes the sample read takes of a changed range: its offset rounded
// down to 4096, up to its end but at most 4 MiB, in whole 4096-byte blocks
// (one block at least). First the start, then the length.
std::pair<std::uint64_t, std::uint64_t> SampleReadGeometry(std::uint64_t offset, std::uint64_t length);
// The mapped and deallocated blocks of a device's allocation map, as the
// incremental cycle prints them.
errs::Result<std::string> AllocationSummary(std::shared_ptr<blk::BitmapProvider> provider, std::uint64_t blockSize,
                                            std::uint64_t totalBlocks);

// The pipe client: built from the keys "cert-file", "key-file", "ca-set",
// "ca-directory" with a fresh "cli_" usage, so that two commands at once
// are two connections; "client service is not provisioned, no certificate
// file found" before enrolment.
errs::Result<std::unique_ptr<common::api::Client>> newAPIClient(cli::Command& cmd);
// newAPIClient and one dial of the service at "connect-address", no retry.
errs::Result<std::unique_ptr<common::api::Client>> NewAPIClient(cli::Command& cmd);
// For the tray program: the undialled client and the dial it calls later.
struct ClientAndDial {
  std::unique_ptr<common::api::Client> client;
  std::function<errs::Status()> dial;
};
errs::Result<ClientAndDial> NewAPIClientNoDial(cli::Command& cmd);
using ClientAction =
    std::function<errs::Status(common::api::Client&, cli::Command&, const std::vector<std::string>&)>;
// The action that dials the service and runs body with the client; a
// client failure ends the command before the body.
cli::Action RunWithAPIClient(ClientAction body);
// The tray program's form: the body gets the undialled client and the dial
// function, and dials when it chooses.
using ClientNoDialAction = std::function<errs::Status(common::api::Client&, const std::function<errs::Status()>& dial,
                                                      cli::Command&, const std::vector<std::string>&)>;
cli::Action RunWithAPIClientNoDial(ClientNoDialAction body);

// Runs the whole program and returns the process's exit code.
int Execute(const std::string& version, const std::vector<std::string>& args);

}  // namespace kelvo::agent::cmd
