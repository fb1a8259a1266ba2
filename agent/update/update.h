// Self-update: when the cloud's check-in answer says so, the agent checks
// that the machine can take an update now, fetches the current release's
// installer (unless an identical one is staged), verifies its size, hash and
// code signature, tells the cloud, and runs it silently. Only a failing
// installer run is reported to the cloud as an update failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/task/service.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::command {
class Runner;
}
namespace kelvo::common::fs {
class FS;
}

namespace kelvo::agent::update {

namespace errs = common::errs;

inline constexpr std::uint64_t requiredFreeSpace = 2'147'483'648ull;
inline constexpr auto downloadTimeout = std::chrono::seconds(3600);
inline constexpr std::string_view stagingFileName = "KelvoAgentUpdate.exe";

inline constexpr std::string_view ErrCodeUpdateInProgress = "e_agent_update_in_progress";
inline constexpr std::string_view ErrCodeGetDiskFreeSpace = "e_agent_get_disk_free_space";
inline constexpr std::string_view ErrCodeInsufficientDiskSpace = "e_agent_insufficient_disk_space";
inline constexpr std::string_view ErrCodeBackupInProgress = "e_agent_backup_in_progress";
inline constexpr std::string_view ErrCodeAgentlessBackupInProgress = "e_agent_agentless_backup_in_progress";

const errs::Err& ErrUpdateInProgress();           // "update is in progress"
const errs::Err& ErrBackupInProgress();           // "backup is in progress"
const errs::Err& ErrAgentlessBackupInProgress();  // "agentless backup is in progress"

// GetDiskFreeSpace's answer.
struct FreeSpace {
  std::uint64_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0;
};

// What the update needs of the system.
class Platform {
 public:
  virtual ~Platform() = default;
  // The program folder (C:\Program Files\kelvo\agent).
  virtual errs::Result<std::string> ProgramDir() = 0;
  // The free space of the volume that holds dir.
  virtual errs::Result<FreeSpace> GetDiskFreeSpace(const std::string& dir) = 0;
  // Passes when the file carries a valid code signature and its signer is
  // the publisher of the running program.
  virtual errs::Status VerifySameSigner(const std::string& path) = 0;
};
std::shared_ptr<Platform> DefaultPlatform();

// Whether an installer's signer is the running program's publisher: the
// publisher names (the signing certificates' common names) are equal. The
// rest of a subject (organisation, locality, serial number) may change when
// the publisher's certificate is renewed, and the publisher is still the
// same. A certificate without a name is nobody's publisher.
bool SamePublisher(std::string_view agentSigner, std::string_view installerSigner);

class Service {
 public:
  virtual ~Service() = default;
  // The channel is not sent anywhere: the cloud decides the release.
  virtual errs::Status UpdateAgent(const std::string& channel) = 0;
};

struct Deps {
  // A request to the cloud with its answer (the cloud client's Request).
  std::function<errs::Status(const google::protobuf::Message&, google::protobuf::Message&)> request;
  // The IDs of the backups that run now (the backup service's List).
  std::function<errs::Result<std::vector<std::string>>()> activeBackups;
  // Asked for agentless transfers; may be absent.
  common::task::ServicePtr tasks;
  std::shared_ptr<common::command::Runner> runner;
  // The installer's staging path; the program folder's
  // KelvoAgentUpdate.exe when absent.
  std::function<errs::Result<std::string>()> pathNameFunc;
  std::shared_ptr<Platform> platform;
  // The files of the staging folder; the system's when absent.
  std::shared_ptr<common::fs::FS> files;
  // The clock of the download's time limit (the machine's); the system
  // clock when null. Must outlive the service.
  common::util::TimeProvider* clock = nullptr;
};

std::shared_ptr<Service> New(Deps deps);

}  // namespace kelvo::agent::update
