// File-restore push: the backup device pushes a restored file's bytes and
// the agent writes them into "X:\KelvoRestore". Every file operation names
// a file relative to a handle of that folder, and the folder is checked not
// to be a reparse point and to be the very directory the handle holds, so a
// junction or a swapped folder cannot redirect the writes elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/id/id.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::agent::push {

namespace errs = common::errs;
namespace slog = common::slog;
namespace util = common::util;

inline constexpr std::string_view restorePathRegex = R"(^[A-Z]:\\KelvoRestore$)";
inline constexpr int removeRetryAttempts = 5;
inline constexpr auto removeRetryDelay = std::chrono::milliseconds(100);
inline constexpr int maxRestoreFilenameAttempts = 999;
inline constexpr size_t maxFilenameLength = 255;
// Bounds of what a device may hold open: every push keeps a file and its
// folder open and, on Windows, the announced space reserved.
inline constexpr size_t maxOpenPushes = 32;
// A push without a request for this long is cancelled and its temporary
// file deleted: the device that started it has gone.
inline constexpr auto pushIdleTimeout = std::chrono::minutes(10);
// How often open pushes are looked at for their idle time.
inline constexpr auto idleSweepInterval = std::chrono::minutes(1);

inline constexpr std::string_view errCodeInvalidRestorePath = "e_push_invalid_restore_path";
inline constexpr std::string_view errCodeCreateRestoreDir = "e_push_create_restore_dir";
inline constexpr std::string_view errCodeOpenRestoreFile = "e_push_open_restore_file";
inline constexpr std::string_view errCodeFailedReserveSpace = "e_push_failed_reserve_space";
inline constexpr std::string_view errCodeWriteRestoreFile = "e_push_write_restore_file";
inline constexpr std::string_view errCodeRenameRestoreFile = "e_push_rename_restore_file";
inline constexpr std::string_view errCodeNoRestorePath = "e_push_no_restore_path";

// The internal signal of the no-replace rename; never reaches the device.
const errs::Err& errRenameTargetExists();

class MountPointProvider {
 public:
  virtual ~MountPointProvider() = default;
  virtual std::vector<std::string> MountPoints() = 0;
};

// What identifies a file on the machine: the volume serial number and the
// two halves of the file index.
struct FileIdentity {
  std::uint64_t volumeSerial = 0;
  std::uint32_t indexHigh = 0;
  std::uint32_t indexLow = 0;
  bool reparsePoint = false;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open handle that only tells what it holds.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual errs::Result<FileIdentity> Identity() = 0;
};

// The temporary file of a push, open for writing.
class RestoreFile {
 public:
  virtual ~RestoreFile() = default;
  virtual errs::Status Truncate(std::int64_t size) = 0;
  // Writes all of data at offset (positioned: the file has no cursor).
  virtual errs::Status WriteAt(std::span<const char> data, std::int64_t offset) = 0;
  virtual errs::Status Close() = 0;
};

// An anchored folder handle: every name is relative to it and may not
// contain a separator.
class AnchoredDir {
 public:
  virtual ~AnchoredDir() = default;
  // "." through the folder handle, read-only.
  virtual errs::Result<std::unique_ptr<Handle>> OpenSelf() = 0;
  // Write-only, created, failing when the name exists.
  virtual errs::Result<std::unique_ptr<RestoreFile>> CreateExclusive(const std::string& name, std::uint32_t perm) = 0;
  // A hard link that never replaces: an existing newName is
  // errRenameTargetExists.
  virtual errs::Status LinkNoReplace(const std::string& oldName, const std::string& newName) = 0;
  // A missing name fails with the system's not-found error (IsNotExist).
  virtual errs::Status Unlink(const std::string& name) = 0;
  virtual errs::Status Close() = 0;
};

// The file facility of the push service.
class RestoreFS {
 public:
  virtual ~RestoreFS() = default;
  virtual errs::Status MkdirAll(const std::string& path, std::uint32_t perm) = 0;
  virtual errs::Result<std::unique_ptr<AnchoredDir>> OpenDir(const std::string& path) = 0;
  // The path itself, without following a reparse point (or symbolic link).
  virtual errs::Result<std::unique_ptr<Handle>> OpenNoFollow(const std::string& path) = 0;
  // Whether err is the facility's "does not exist".
  virtual bool IsNotExist(const errs::Err& err) = 0;
  // The bytes free for this process on the volume that holds the folder.
  virtual errs::Result<std::uint64_t> FreeBytes(const std::string& path) = 0;
};

// The facility of this machine: Win32 on Windows; on Linux host folders of
// the simulated machine's drives through openat and its kin, and drives
// whose volume holds NTFS in a disk image through the machine's kernel.
std::shared_ptr<RestoreFS> NewRestoreFS();

// A snapshot's creation time as the push names carry it: whole seconds,
// over the whole range the device's message can carry.
using SnapshotTime = std::chrono::sys_seconds;

// The final name: base, " (restored from <time>[, <suffix>])", extension,
// cut to 255 bytes as a whole.
std::string restoredFrom(const std::string& time, int suffix);
std::string restoreName(const std::string& name, const std::string& time, int suffix);
// The snapshot time as the names carry it: "2024-03-05 14-07-09 +0000".
// A time outside the years 0001 to 9999 is taken as the nearest end of
// that range, so the name keeps its four-digit year.
std::string formatSnapshotTime(SnapshotTime t);
// Up to removeRetryAttempts calls of remove, removeRetryDelay apart on
// the clock; success or "does not exist" ends it.
errs::Status removeWithRetry(util::TimeProvider& clock, const std::function<errs::Status()>& remove,
                             const std::function<bool(const errs::Err&)>& isNotExist);

class Service {
 public:
  struct Options {
    std::shared_ptr<RestoreFS> fs;        // NewRestoreFS() when null
    util::TimeProvider* clock = nullptr;  // the system clock when null
    // The clock of the pushes' idle time (the machine's); clock when null.
    util::TimeProvider* idleClock = nullptr;
  };
  Service(slog::Logger logger, std::shared_ptr<MountPointProvider> mountPoints, Options opts);
  // Stops the idle sweep and waits for it.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  errs::Status Init(const common::id::FileRestorePushID& id, const std::string& destination, std::int64_t totalBytes);
  errs::Status PushData(const common::id::FileRestorePushID& id, std::string_view data, std::int64_t offset);
  errs::Result<std::string> Complete(const common::id::FileRestorePushID& id, const std::string& sourcePath,
                                     SnapshotTime snapshotTime);
  errs::Status Cancel(const common::id::FileRestorePushID& id);
  errs::Status Cleanup(const common::id::FileRestorePushID& id);
  // The service is stopping: every open push is discarded as the device's
  // delete would (its temporary file, reserved at the announced size,
  // removed), and every later Init is refused. A push that no process
  // holds would keep its temporary file, and a new push of its ID would
  // find the name taken.
  void Stop();

 private:
  struct restoreDir {
    std::unique_ptr<AnchoredDir> root;
    std::string path;
  };
  // One push. Writes hold mu shared; closing holds it exclusively and
  // marks the push closed, so a chunk never meets a closed file.
  struct pushState {
    std::shared_mutex mu;
    // Set under mu held exclusively; an Init reads it without mu, so that
    // it never waits for a push of the same ID that is ending.
    std::atomic<bool> closed{false};
    std::unique_ptr<RestoreFile> file;
    restoreDir dir;
    std::string tempName;
    std::string destinationPath;
    std::int64_t totalBytes = 0;
    // The last request's time on the idle clock.
    std::atomic<std::int64_t> lastActive{0};
  };
  using pushPtr = std::shared_ptr<pushState>;

  errs::Result<restoreDir> prepareRestoreDir(const common::id::FileRestorePushID& id, const std::string& destination);
  errs::Result<restoreDir> openRestoreDir(const std::string& path);
  errs::Status assertDirNotSymlinked(AnchoredDir& root, const std::string& path);
  errs::Result<std::unique_ptr<RestoreFile>> createTempFile(const common::id::FileRestorePushID& id,
                                                            restoreDir& dir, const std::string& name,
                                                            std::int64_t total);
  errs::Status renameNoReplaceInDir(restoreDir& dir, const std::string& oldName, const std::string& newName);
  errs::Result<std::string> renameToNonConflictingName(pushState& p, const std::string& sourcePath,
                                                       SnapshotTime snapshotTime);
  void touch(pushState& p);
  void expireIdlePushes();
  void startSweepLocked();
  // Caller holds p.mu exclusively and has marked it closed.
  errs::Status discardPush(const common::id::FileRestorePushID& id, const pushPtr& p);
  void closeRestoreDir(const common::id::FileRestorePushID& id, pushState& p, std::string_view failureMessage);
  errs::Status removeInDir(restoreDir& dir, const std::string& name);
  // removeInDir again after a pause while it fails; a name already gone is
  // removed.
  errs::Status removeInDirWithRetry(restoreDir& dir, const std::string& name);

  pushPtr getPush(const common::id::FileRestorePushID& id);
  // False when the service is stopping: the push is not taken.
  bool setPush(const common::id::FileRestorePushID& id, pushPtr p);
  void removePush(const common::id::FileRestorePushID& id, const pushPtr& p);

  slog::Logger logger_;
  std::shared_ptr<MountPointProvider> mountPoints_;
  std::shared_ptr<RestoreFS> fs_;
  util::TimeProvider* clock_;
  util::TimeProvider* idleClock_;
  std::shared_mutex mu_;
  std::map<std::string, pushPtr> pushes_;  // under mu_
  size_t initsInFlight_ = 0;               // under mu_: Inits that hold a place
  bool sweeping_ = false;                  // under mu_: the idle sweep runs
  bool stopping_ = false;                  // under mu_: Stop was called
  common::sync::Context sweepCtx_;
  common::sync::CancelFunc stopSweep_;
  std::shared_ptr<common::sync::WaitGroup> sweepDone_;
};

}  // namespace kelvo::agent::push
