/*
 * Takes a restored file in chunks, writes them into a preallocated temporary file and publishes it
 * under a name that replaces nothing. Init checks and opens the folder, creates the file and
 * enters a push in pushes_; PushData fills it at given offsets; Complete, Cancel, Cleanup, Stop or
 * the idle sweep ends it. The one that sets closed under the push's own mutex does the closing and
 * removing, so an end happens once. mu_ guards the table and its counters. Locks nest one way, a
 * push's mutex first and mu_ inside it, so code holding mu_ must not lock a push.
 */
#include "agent/push/push.h"

#include <algorithm>
#include <climits>
#include <regex>
#include <tuple>

#include <fmt/format.h>

namespace kelvo::agent::push {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

// The path's last element: after the last backslash or slash, trailing
// separators and a leading drive ignored.
std::string baseName(std::string path) {
  // Without this a drive-relative name such as "C:a.txt" would keep its colon. "C:\data\a.txt\"
  // becomes "a.txt", and a bare "C:\" ends up empty.
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

errs::Status validateRestorePath(const std::string& path) {
  // Compiled once, on the first call. regex_match needs the whole string to fit: "D:\KelvoRestore"
  // passes, while "d:\KelvoRestore", a trailing backslash or a subfolder is refused.
  static const std::regex re{std::string(restorePathRegex)};
  if (std::regex_match(path, re)) return {};
  return std::unexpected(
      errs::NewCode(errCodeInvalidRestorePath, "destination restore path is invalid", "destination_path", path));
}

}  // namespace

const errs::Err& errRenameTargetExists() {
  // Allocated once and deliberately not destroyed, so the reference stays valid even while static
  // objects are torn down at exit.
  static const errs::Err& e = *new errs::Err(errs::Plain("rename target already exists"));
  return e;
}

std::string formatSnapshotTime(SnapshotTime t) {
  using namespace std::chrono;
  // 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
  constexpr SnapshotTime first{seconds(-62135596800)}, last{seconds(253402300799)};
  t = std::clamp(t, first, last);
  // floor, unlike a cast that truncates toward zero, also suits times before 1970: second -1 falls
  // on day -1, giving 1969-12-31 23-59-59 rather than a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // The time of day uses dashes because Windows allows no colon in a file name.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}-{:02d}-{:02d} +0000", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Suffix 0 stands for the first try and does not appear in the text; later tries show their
// number.
std::string restoredFrom(const std::string& time, int suffix) {
  if (suffix == 0) return fmt::format(" (restored from {})", time);
  return fmt::format(" (restored from {}, {})", time, suffix);
}

// "report.txt" becomes "report (restored from 2024-03-05 14-07-09 +0000).txt", and suffix 2 puts
// ", 2" before the closing bracket. That time text makes the insert 42 bytes long, so with suffix
// 0 names of up to 213 bytes fit; a longer one loses the insert altogether and is distinguished by
// the bare suffix number alone.
std::string restoreName(const std::string& name, const std::string& time, int suffix) {
  std::string ext;
  auto dot = name.rfind('.');
  // The last dot starts the extension, so "a.tar.gz" splits into "a.tar" and ".gz". A leading dot
  // starts none: ".profile" is all base.
  if (dot != std::string::npos && dot != 0) ext = name.substr(dot);
  std::string base = name.substr(0, name.size() - ext.size());
  std::string candidate = base + restoredFrom(time, suffix) + ext;
  if (candidate.size() <= maxFilenameLength) return candidate;
  // For ".txt" and suffix 2 the tail is "2.txt", leaving 250 bytes for the base. With suffix 0 the
  // tail is the extension alone, so a 214-byte name comes back unchanged.
  std::string tail = suffix == 0 ? ext : std::to_string(suffix) + ext;
  // The subtraction below is unsigned, so this test must come first. In the loop, a byte of the
  // form 10xxxxxx continues a character, and cut steps back until it stands on a first byte; cut
  // == base.size() needs no step because nothing is split.
  if (maxFilenameLength > tail.size()) {
    // Cut at a character's start, so the name stays valid UTF-8 (which the
    // file system stores as UTF-16).
    size_t cut = std::min(base.size(), maxFilenameLength - tail.size());
    while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut) + tail;
  }
  return tail;
}

// Runs on the caller's thread. Five attempts have four pauses between them, so a removal that
// keeps failing takes at least 400 ms on the clock and then returns the last error.
errs::Status removeWithRetry(util::TimeProvider& clock, const std::function<errs::Status()>& remove,
                             const std::function<bool(const errs::Err&)>& isNotExist) {
  errs::Err last;
  for (int attempt = 0; attempt < removeRetryAttempts; ++attempt) {
    if (attempt > 0) clock.Sleep(removeRetryDelay);
    auto st = remove();
    // A missing name counts as success: the goal is that the file is gone, whoever removed it.
    if (st || isNotExist(st.error())) return {};
    last = st.error();
  }
  return std::unexpected(last);
}

// clock_ must be initialized before idleClock_, which falls back to it; the members' declaration
// order decides that, not this list. The sweep context is made once here and shared by each sweep
// started later.
Service::Service(slog::Logger logger, std::shared_ptr<MountPointProvider> mountPoints, Options opts)
    : logger_(std::move(logger)),
      mountPoints_(std::move(mountPoints)),
      fs_(opts.fs ? std::move(opts.fs) : NewRestoreFS()),
      clock_(opts.clock ? opts.clock : &util::SystemTime()),
      idleClock_(opts.idleClock ? opts.idleClock : clock_),
      sweepDone_(std::make_shared<common::sync::WaitGroup>()) {
  std::tie(sweepCtx_, stopSweep_) = common::sync::WithCancel(common::sync::Context::Background());
}

Service::~Service() {
  // The sweep uses this object through a raw pointer, so its sleep is cancelled first and the
  // members may go only after the wait. Open pushes are not discarded here; Stop does that.
  stopSweep_();
  sweepDone_->Wait();
}

// The idle sweep runs only while pushes are open. Caller holds mu_.
void Service::startSweepLocked() {
  if (sweeping_) return;
  sweeping_ = true;
  // Counted before the task starts, so a destructor running right after still waits for it.
  sweepDone_->Add(1);
  // The context and the wait group are captured as copies. Once Done is called the Service may be
  // destroyed, so the task touches no member after that and relies on its own share of the wait
  // group.
  common::sync::Go([this, ctx = sweepCtx_, done = sweepDone_] {
    while (util::SleepCtx(*idleClock_, ctx, idleSweepInterval)) {
      expireIdlePushes();
      // The empty test and the clearing of sweeping_ share one hold of mu_, and setPush inserts
      // and checks the flag under the same mutex. A push added at this moment is therefore either
      // seen here or starts a new sweep.
      std::unique_lock lock(mu_);
      if (pushes_.empty()) {
        sweeping_ = false;
        break;
      }
    }
    done->Done();
  });
}

// Stored as a plain tick count in an atomic, because several chunks of one push may set it at once
// under the shared lock.
void Service::touch(pushState& p) { p.lastActive = idleClock_->Now().time_since_epoch().count(); }

// Pushes without a request for pushIdleTimeout are cancelled like a
// device's delete; one that a request touched meanwhile stays.
void Service::expireIdlePushes() {
  // With a limit of 10 minutes, a sweep at 12:11 ends pushes last touched at 12:01 or before. As
  // sweeps come a minute apart, an idle push may live about a minute beyond the limit.
  const auto cutoff = (idleClock_->Now() - pushIdleTimeout).time_since_epoch().count();
  std::vector<std::pair<std::string, pushPtr>> idle;
  {
    // Candidates are only collected here. Locking a push under mu_ would reverse the order used by
    // discardPush, which takes mu_ while the push is locked, and could deadlock.
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : pushes_) {
      if (p->lastActive <= cutoff) idle.emplace_back(id, p);
    }
  }
  for (auto& [text, p] : idle) {
    std::unique_lock lock(p->mu);
    // Looked at again under the push's lock, since a chunk or another end may have come between
    // collecting and locking.
    if (p->closed || p->lastActive > cutoff) continue;
    p->closed = true;
    common::id::FileRestorePushID id(text);
    logger_.Warn("Cancelling idle file restore push and deleting temporary file", id, "path",
                 joinPath(p->destinationPath, p->tempName), "idle_timeout", errs::Duration(pushIdleTimeout));
    if (auto st = discardPush(id, p); !st) {
      logger_.Error("Failed to discard idle push", id, "error", st.error());
    }
  }
}

// The returned share keeps the state alive even after the entry is erased, so a caller must lock
// the push and test closed before using its file.
Service::pushPtr Service::getPush(const common::id::FileRestorePushID& id) {
  std::shared_lock lock(mu_);
  auto it = pushes_.find(id.Text());
  return it == pushes_.end() ? nullptr : it->second;
}

bool Service::setPush(const common::id::FileRestorePushID& id, pushPtr p) {
  std::unique_lock lock(mu_);
  // Tested in the same hold of mu_ as the insert. Stop sets the flag and copies the table in one
  // hold too, so a push is either in Stop's copy or refused here.
  if (stopping_) return false;
  pushes_[id.Text()] = std::move(p);
  startSweepLocked();
  return true;
}

// Removes the entry only while it is still this push: a new Init of the
// same ID after a discard keeps its own entry.
void Service::removePush(const common::id::FileRestorePushID& id, const pushPtr& p) {
  std::unique_lock lock(mu_);
  auto it = pushes_.find(id.Text());
  if (it != pushes_.end() && it->second == p) pushes_.erase(it);
}

// Repeating Init for an open push succeeds and changes nothing, not even the size announced first.
// Otherwise it reserves a place, opens the folder, compares the size with the free space, creates
// the file and enters the push in the table last; a failing step undoes what came before it.
errs::Status Service::Init(const common::id::FileRestorePushID& id, const std::string& destination,
                           std::int64_t totalBytes) {
  logger_.Debug("Initializing file restore push", id, "destination_path", destination, "total_bytes", totalBytes);
  // A push of this ID that is ending (closed, not yet out of the table) is
  // no open push: the new one replaces its entry.
  if (auto old = getPush(id); old && !old->closed) {
    logger_.Warn("Ignoring init for already initialized ID", id);
    return {};
  }
  auto stopping = [&] {
    logger_.Error("Restore push service is stopping, refusing init", id);
    return std::unexpected(errs::NewCode(errCodeOpenRestoreFile, "restore push service is stopping"));
  };
  // A place among the open pushes is held from here until the push is in
  // the table or has failed.
  {
    std::unique_lock lock(mu_);
    if (stopping_) return stopping();
    // Inits under way count as well, or several at once could pass the test together: 30 open
    // pushes and 2 Inits in flight already refuse the next.
    if (pushes_.size() + initsInFlight_ >= maxOpenPushes) {
      logger_.Error("Too many open file restore pushes, refusing init", id, "open_pushes", pushes_.size(),
                    "max_open_pushes", maxOpenPushes);
      return std::unexpected(errs::NewCode(errCodeOpenRestoreFile, "too many open restore pushes", "max_open_pushes",
                                           static_cast<std::int64_t>(maxOpenPushes)));
    }
    ++initsInFlight_;
  }
  // Gives the place back on each return from here on. After a success the push is briefly counted
  // twice, in the table and in flight, which can refuse an Init early but cannot exceed the limit.
  common::sync::Defer release([this] {
    std::unique_lock lock(mu_);
    --initsInFlight_;
  });
  auto dir = prepareRestoreDir(id, destination);
  if (!dir) return std::unexpected(dir.error());
  // Until the folder handle moves into a pushState, no other code closes it explicitly, so the
  // failing paths below call this.
  auto closeDir = [&] {
    if (auto st = dir->root->Close(); !st) {
      logger_.Error("Failed to close restore dir during Init cleanup", id, "error", st.error());
    }
  };
  // More than the volume holds could never be written, and on Windows the
  // size is reserved at once.
  auto freeBytes = fs_->FreeBytes(destination);
  // The sign is tested before the cast, as -1 would turn into a huge unsigned number. A negative
  // size passes this point and is refused in createTempFile.
  if (!freeBytes || (totalBytes > 0 && static_cast<std::uint64_t>(totalBytes) > *freeBytes)) {
    closeDir();
    if (!freeBytes) {
      logger_.Error("Failed to read free space of restore volume", id, "destination_path", destination, "error",
                    freeBytes.error());
      return std::unexpected(errs::WrapCodeMessage(errCodeFailedReserveSpace, "failed to read free space for restore",
                                                   freeBytes.error(), "destination_path", destination));
    }
    // The free space is unsigned and the reported field signed, so it is capped at INT64_MAX
    // instead of wrapping to a negative number.
    logger_.Error("Announced size exceeds free space of restore volume", id, "destination_path", destination, "size",
                  totalBytes, "free_bytes", static_cast<std::int64_t>(std::min<std::uint64_t>(*freeBytes, INT64_MAX)));
    return std::unexpected(errs::NewCode(errCodeFailedReserveSpace, "not enough free space for restore file", "size",
                                         totalBytes, "free_bytes",
                                         static_cast<std::int64_t>(std::min<std::uint64_t>(*freeBytes, INT64_MAX))));
  }
  // The name depends on the ID alone and the file is created exclusively. Of two Inits racing for
  // one ID, the later fails while the first one's file exists, as does an Init that comes before
  // an ending push has removed its file.
  std::string tempName = "kelvo_tmp_" + id.Text();
  auto file = createTempFile(id, *dir, tempName, totalBytes);
  if (!file) {
    closeDir();
    return std::unexpected(file.error());
  }
  auto p = std::make_shared<pushState>();
  // Set before the push enters the table: with lastActive still 0, a sweep could take the new push
  // for an idle one.
  touch(*p);
  p->file = std::move(*file);
  p->dir = std::move(*dir);
  p->tempName = tempName;
  p->destinationPath = destination;
  p->totalBytes = totalBytes;
  std::string path = joinPath(p->dir.path, tempName);
  // The fields must be complete by now, since other threads can find the push as soon as it is in
  // the table.
  if (!setPush(id, p)) {
    // Stop came while the file was made: it goes as Stop's pushes do.
    std::unique_lock lock(p->mu);
    // discardPush requires the push to be locked and marked closed. This one never got into the
    // table, so the removal of its entry there does nothing.
    p->closed = true;
    if (auto st = discardPush(id, p); !st) {
      logger_.Error("Failed to discard push of an init refused at stop", id, "path", path, "error", st.error());
    }
    return stopping();
  }
  logger_.Debug("Successfully truncated file to allocate space for push file restore", id, "path", path, "size",
                totalBytes);
  return {};
}

errs::Result<Service::restoreDir> Service::prepareRestoreDir(const common::id::FileRestorePushID& id,
                                                             const std::string& destination) {
  // Read at every Init, yet the folder check goes by the pattern alone:
  // whether the drive must be one of them is left open.
  if (mountPoints_) (void)mountPoints_->MountPoints();
  // Comes before openRestoreDir, which would otherwise create whatever folder the caller named.
  if (auto st = validateRestorePath(destination); !st) {
    logger_.Error("Destination restore path is invalid", id, "destination_path", destination);
    return std::unexpected(st.error());
  }
  auto dir = openRestoreDir(destination);
  if (!dir) {
    logger_.Error("Failed to open restore directory", id, "destination_path", destination);
    return std::unexpected(dir.error());
  }
  return dir;
}

// The handle is opened first and then compared with what the path names, so the later file
// operations go through a handle that has been checked. The path is kept beside it for messages
// only.
errs::Result<Service::restoreDir> Service::openRestoreDir(const std::string& path) {
  if (auto st = fs_->MkdirAll(path, 0777); !st) {
    return std::unexpected(errs::WrapCodeMessage(errCodeCreateRestoreDir, "failed to create directory for restore",
                                                 st.error(), "path", path));
  }
  auto root = fs_->OpenDir(path);
  if (!root) {
    return std::unexpected(errs::WrapCodeMessage(errCodeCreateRestoreDir, "failed to open restore directory",
                                                 root.error(), "path", path));
  }
  if (auto st = assertDirNotSymlinked(**root, path); !st) {
    (void)(*root)->Close();
    return std::unexpected(st.error());
  }
  return restoreDir{std::move(*root), path};
}

// Opens the path a second time without following a reparse point and compares that object with the
// one root holds. If the folder was swapped after OpenDir, the path leads to another file index
// and the check fails. The caller closes root on failure.
errs::Status Service::assertDirNotSymlinked(AnchoredDir& root, const std::string& path) {
  auto fail = [&](std::string_view msg, errs::Err cause) -> errs::Status {
    // A null cause means that the check itself decided against the folder, so there is no error to
    // wrap.
    if (!cause) return std::unexpected(errs::NewCode(errCodeCreateRestoreDir, std::string(msg), "path", path));
    return std::unexpected(errs::WrapCodeMessage(errCodeCreateRestoreDir, msg, std::move(cause), "path", path));
  };
  auto byPath = fs_->OpenNoFollow(path);
  if (!byPath) return fail("failed to open restore directory without following reparse points", byPath.error());
  auto pathID = (*byPath)->Identity();
  if (!pathID) return fail("failed to stat restore directory", pathID.error());
  // Tested before the comparison, so that a junction is reported as such and not as differing IDs.
  if (pathID->reparsePoint) return fail("restore directory is a reparse point — refusing to follow", nullptr);
  auto self = root.OpenSelf();
  if (!self) return fail("failed to open anchored restore root for verification", self.error());
  auto rootID = (*self)->Identity();
  if (!rootID) return fail("failed to stat restore root", rootID.error());
  // Compared field by field, without the reparsePoint flag that operator== would include: identity
  // here means the same volume and the same index.
  if (pathID->volumeSerial != rootID->volumeSerial || pathID->indexHigh != rootID->indexHigh ||
      pathID->indexLow != rootID->indexLow) {
    return fail("restore root and dir file IDs diverged — refusing to operate on a racing path", nullptr);
  }
  return {};
}

// On success the file already has its full announced size. On failure the file is closed and its
// removal tried here, while the folder handle stays open for the caller to close.
errs::Result<std::unique_ptr<RestoreFile>> Service::createTempFile(const common::id::FileRestorePushID& id,
                                                                   restoreDir& dir, const std::string& name,
                                                                   std::int64_t total) {
  std::string path = joinPath(dir.path, name);
  auto file = dir.root->CreateExclusive(name, 0644);
  if (!file) {
    logger_.Error("Failed to create restore file", id, "path", path);
    return std::unexpected(
        errs::WrapCodeMessage(errCodeOpenRestoreFile, "failed to create restore file", file.error(), "path", path));
  }
  // A negative size fails here, like any other the file system refuses.
  errs::Status sized = total < 0 ? errs::Status(std::unexpected(errs::Errno(EINVAL, "truncate")))
                                 : (*file)->Truncate(total);
  if (!sized) {
    logger_.Debug("Failed to allocate space for temporary restore file", id, "path", path, "size", total);
    // Closed before the unlink, since Windows refuses to delete a file that is open without delete
    // sharing.
    if (auto st = (*file)->Close(); !st) {
      logger_.Error("Failed to close restore file during truncate cleanup", id, "path", path, "error", st.error());
    }
    if (auto st = removeInDir(dir, name); !st) {
      logger_.Error("Failed to unlink restore file during truncate cleanup", id, "path", path, "error", st.error());
    }
    return std::unexpected(errs::WrapCodeMessage(errCodeFailedReserveSpace, "failed to truncate restore file",
                                                 sized.error(), "size", total));
  }
  return file;
}

errs::Status Service::removeInDirWithRetry(restoreDir& dir, const std::string& name) {
  return removeWithRetry(*clock_, [&] { return removeInDir(dir, name); },
                         [&](const errs::Err& e) { return fs_->IsNotExist(e); });
}

errs::Status Service::removeInDir(restoreDir& dir, const std::string& name) {
  if (auto st = dir.root->Unlink(name); !st) {
    // Handed on unwrapped, so that the IsNotExist test in the retry loop gets the facility's own
    // error.
    if (fs_->IsNotExist(st.error())) return st;
    return std::unexpected(errs::WrapMessage("remove failed", st.error(), "path", joinPath(dir.path, name)));
  }
  return {};
}

// Chunks of one push may arrive in any order and be written at the same time, as writes are
// positioned and share the lock. An out-of-bounds chunk or a failed write ends the whole push, and
// later chunks for the ID are answered as unknown.
errs::Status Service::PushData(const common::id::FileRestorePushID& id, std::string_view data,
                               std::int64_t offset) {
  auto unknown = [&]() -> errs::Status {
    logger_.Error("PushData called for missing/cancelled ID or missing file handle", id);
    return std::unexpected(
        errs::NewCode(errCodeOpenRestoreFile, "file handle not found or push ID missing/cancelled"));
  };
  auto p = getPush(id);
  if (!p) return unknown();
  std::string path = joinPath(p->destinationPath, p->tempName);
  auto len = static_cast<std::int64_t>(data.size());
  // Subtracting avoids the overflow that offset + len could cause; the first two tests keep the
  // difference from going negative. With 100 bytes in total, offset 90 takes 10 bytes but not 11,
  // and offset 100 takes only an empty chunk.
  bool inside = offset >= 0 && offset <= p->totalBytes && len <= p->totalBytes - offset;
  errs::Status written;
  {
    std::shared_lock lock(p->mu);
    // Completed, cancelled or discarded meanwhile: the file is gone.
    if (p->closed) return unknown();
    touch(*p);
    if (inside) written = p->file->WriteAt(std::span<const char>(data.data(), data.size()), offset);
  }
  // written still holds success when the chunk was out of bounds, so inside has to be tested as
  // well.
  if (inside && written) return {};

  // Out of bounds or a failed write: the push is discarded, once.
  {
    // A shared lock cannot be upgraded, so it was released and the exclusive one is taken anew.
    // Another thread may have ended the push in between, which the test of closed catches; this
    // call still returns its own error below.
    std::unique_lock lock(p->mu);
    if (!p->closed) {
      p->closed = true;
      if (!inside) {
        logger_.Error("Push chunk out of bounds for declared totalBytes, discarding", id, "path", path, "offset", offset,
                      "len", len, "total_bytes", p->totalBytes);
      } else {
        logger_.Error("Failed to write file data, cleaning up", id, "path", path);
      }
      if (auto st = discardPush(id, p); !st) {
        logger_.Error(inside ? "Failed to discard push after write failure"
                             : "Failed to discard push after out-of-bounds chunk",
                      id, "path", path, "error", st.error());
      }
    }
  }
  if (!inside) {
    return std::unexpected(errs::NewCode(errCodeWriteRestoreFile, "push chunk out of bounds for declared totalBytes",
                                         "path", path, "offset", offset, "len", len, "total_bytes", p->totalBytes));
  }
  return std::unexpected(
      errs::WrapCodeMessage(errCodeWriteRestoreFile, "failed to write to restore file", written.error(), "path", path));
}

void Service::closeRestoreDir(const common::id::FileRestorePushID& id, pushState& p, std::string_view failureMessage) {
  if (!p.dir.root) return;
  if (auto st = p.dir.root->Close(); !st) logger_.Error(failureMessage, id, "error", st.error());
  // Dropping the handle makes a second call do nothing. A failed close is only logged, as the
  // outcome of the push is settled by then.
  p.dir.root.reset();
}

// The exclusive lock waits for chunks still being written, and closed then turns later ones away.
// Success or failure, the push is over afterwards and its ID leaves the table.
errs::Result<std::string> Service::Complete(const common::id::FileRestorePushID& id, const std::string& sourcePath,
                                            SnapshotTime snapshotTime) {
  auto unknown = [&]() -> errs::Result<std::string> {
    logger_.Error("Complete called for missing/cancelled ID", id);
    return std::unexpected(
        errs::NewCode(errCodeOpenRestoreFile, "file info not found or push ID missing/cancelled"));
  };
  auto p = getPush(id);
  if (!p) return unknown();
  std::unique_lock lock(p->mu);
  if (p->closed) return unknown();
  p->closed = true;
  std::string path = joinPath(p->destinationPath, p->tempName);
  // Runs on each return below. It is declared after the lock and so destroyed before it, which
  // means the folder is closed and the entry erased while the push is still locked.
  struct finish {
    Service& s;
    const common::id::FileRestorePushID& id;
    pushPtr p;
    ~finish() {
      s.closeRestoreDir(id, *p, "Failed to close restore dir on complete");
      s.removePush(id, p);
    }
  } done{*this, id, p};

  // Closing can report write errors that the system had held back, so it comes before the rename:
  // a file whose close failed is removed and not published.
  auto closed = p->file->Close();
  p->file.reset();
  if (!closed) {
    logger_.Error("Failed to close restore file on complete; discarding", id, "path", path, "error", closed.error());
    if (auto st = removeInDirWithRetry(p->dir, p->tempName); !st) {
      logger_.Error("Failed to unlink temp file after close failure", id, "path", path, "error", st.error());
    }
    return std::unexpected(
        errs::WrapCodeMessage(errCodeWriteRestoreFile, "failed to close restore file", closed.error(), "path", path));
  }
  // The file has had its announced size since Init, and bytes no chunk
  // wrote read as zeros: a device leaves out runs of zeros (a sparse file,
  // its unwritten end), so a file with gaps is published as it stands.
  auto name = renameToNonConflictingName(*p, sourcePath, snapshotTime);
  if (!name) return std::unexpected(name.error());
  std::string finalPath = joinPath(p->destinationPath, *name);
  logger_.Info("Restore completed successfully", id, "final_path", finalPath);
  return finalPath;
}

// Tries suffixes 0 to 999, so 1000 names. If "a (restored from <time>).txt" is taken, the next try
// is "a (restored from <time>, 1).txt". It attempts the link itself instead of asking first
// whether the name exists, since another process could take the name between question and link.
errs::Result<std::string> Service::renameToNonConflictingName(pushState& p, const std::string& sourcePath,
                                                              SnapshotTime snapshotTime) {
  std::string time = formatSnapshotTime(snapshotTime);
  std::string name = baseName(sourcePath);
  for (int suffix = 0; suffix <= maxRestoreFilenameAttempts; ++suffix) {
    std::string candidate = restoreName(name, time, suffix);
    auto st = renameNoReplaceInDir(p.dir, p.tempName, candidate);
    if (st) return candidate;
    // Only a taken name leads to the next suffix; another error would most likely repeat, so it
    // ends the search.
    if (errs::Is(st.error(), errRenameTargetExists())) continue;
    return std::unexpected(errs::WrapCodeMessage(errCodeRenameRestoreFile,
                                                 "failed to rename temporary file to final path", st.error(),
                                                 "temp_name", p.tempName, "candidate", candidate));
  }
  logger_.Error("Failed to find non-conflicting filename after many attempts", "source_path", sourcePath);
  return std::unexpected(errs::NewCode(errCodeNoRestorePath, "no available restore paths without conflicts"));
}

// A rename in two steps: link the new name without replacing, then remove the old one. The
// taken-name signal is returned bare for the suffix loop above to recognize.
errs::Status Service::renameNoReplaceInDir(restoreDir& dir, const std::string& oldName, const std::string& newName) {
  if (auto st = dir.root->LinkNoReplace(oldName, newName); !st) {
    if (errs::Is(st.error(), errRenameTargetExists())) return st;
    return std::unexpected(errs::WrapMessage("link failed", st.error(), "old_path", joinPath(dir.path, oldName),
                                             "new_path", joinPath(dir.path, newName)));
  }
  // Both names now refer to the same file, so removing the old one leaves the data in place under
  // the new.
  if (auto st = removeInDirWithRetry(dir, oldName); !st) {
    return std::unexpected(errs::WrapMessage("failed to remove temp name after publishing restore", st.error(),
                                             "temp_path", joinPath(dir.path, oldName), "final_path",
                                             joinPath(dir.path, newName)));
  }
  return {};
}

// The common end of pushes that are not published. Removal may pause between attempts, and the
// caller holds the push's lock throughout, so other requests for this push wait meanwhile.
errs::Status Service::discardPush(const common::id::FileRestorePushID& id, const pushPtr& p) {
  // Its destructor closes the folder and erases the entry even when the file could not be deleted,
  // so a stuck file does not occupy one of the open places.
  struct finish {
    Service& s;
    const common::id::FileRestorePushID& id;
    const pushPtr& p;
    ~finish() {
      s.closeRestoreDir(id, *p, "Failed to close restore dir on discard");
      s.removePush(id, p);
    }
  } done{*this, id, p};
  if (p->file) {
    if (auto st = p->file->Close(); !st) {
      logger_.Error("Failed to close restore file on discard", id, "path", p->tempName, "error", st.error());
    }
    p->file.reset();
  }
  // The name is resolved through the folder handle, so this has to run before the guard above
  // closes it.
  if (auto st = removeInDirWithRetry(p->dir, p->tempName); !st) {
    return std::unexpected(
        errs::WrapMessage("failed to delete restored file on cancel after multiple attempts", st.error()));
  }
  logger_.Debug("Successfully deleted restored file", id, "temp_name", p->tempName);
  return {};
}

// Can be repeated: an unknown ID or a push that has already ended counts as success, whereas
// Cleanup reports both as errors.
errs::Status Service::Cancel(const common::id::FileRestorePushID& id) {
  auto p = getPush(id);
  if (!p) {
    logger_.Warn("No cached state found for cancel request, file may not exist", id);
    return {};
  }
  std::unique_lock lock(p->mu);
  if (p->closed) return {};
  p->closed = true;
  logger_.Debug("Cancelling file restore push and deleting temporary file", id, "path",
                joinPath(p->destinationPath, p->tempName));
  return discardPush(id, p);
}

void Service::Stop() {
  std::vector<std::pair<std::string, pushPtr>> open;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // Copied because discardPush erases entries and takes mu_ itself; walking the table directly
    // would deadlock on the mutex.
    open.assign(pushes_.begin(), pushes_.end());
  }
  for (auto& [text, p] : open) {
    // Waits for chunks being written and for an end already under way. Pushes go one after
    // another, so 32 whose removal keeps failing add 32 x 400 ms, or 12.8 s, of pauses.
    std::unique_lock lock(p->mu);
    if (p->closed) continue;
    p->closed = true;
    common::id::FileRestorePushID id(text);
    logger_.Info("Service stopping, discarding file restore push and deleting temporary file", id, "path",
                 joinPath(p->destinationPath, p->tempName));
    if (auto st = discardPush(id, p); !st) logger_.Error("Failed to discard push at stop", id, "error", st.error());
  }
}

// Discards like Cancel, but tells the caller when there was nothing to discard or when the file
// could not be deleted.
errs::Status Service::Cleanup(const common::id::FileRestorePushID& id) {
  logger_.Debug("Push restore cleanup requested", id);
  auto unknown = [&]() -> errs::Status {
    logger_.Error("Cleanup called for missing/cancelled ID", id);
    return std::unexpected(errs::NewCode(errCodeOpenRestoreFile, "file info not found or push ID missing/cancelled",
                                         "file_restore_push_id", id.Text()));
  };
  auto p = getPush(id);
  if (!p) return unknown();
  std::unique_lock lock(p->mu);
  if (p->closed) return unknown();
  p->closed = true;
  if (auto st = discardPush(id, p); !st) return st;
  logger_.Info("Push restore cleanup successful", id);
  return {};
}

}  // namespace kelvo::agent::push
