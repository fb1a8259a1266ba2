/*
 * Takes an agent update from the checks of the machine to the start of the installer, one attempt
 * at a time. UpdateAgent runs the preflight checks, gets a file that matches the release to the
 * staging path, checks its signature, notifies the cloud and runs it; the first step that fails
 * ends the attempt. The steps pass no file to each other but ask pathNameFunc for the path again,
 * so it has to give the same answer throughout an attempt. During a download the calling thread
 * and the clock's callback share one small record under a mutex.
 */
#include "agent/update/update.h"

#include <xxhash.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/command/command.h"
#include "common/fs/fs.h"
#include "common/sync/sync.h"
#include "common/task/task.h"
#include "common/util/clock.h"

namespace kelvo::agent::update {

namespace {

namespace cpb = cloudpb::agent::v1;
namespace slog = common::slog;
namespace fs = common::fs;
namespace sync = common::sync;

// As many redirects as the HTTP library would follow.
constexpr int maxRedirects = CPPHTTPLIB_REDIRECT_MAX_COUNT;

// Has to equal the type text that the send tasks report; with any other value
// checkAgentlessTransfers would find no transfer and let the update start during one.
constexpr std::string_view agentlessSendTaskType = "agentless_backup_send";

// Where a redirect's Location leads, from the server base ("http://host:port")
// and the target ("/path?query") that answered: an absolute address as it
// is, a scheme-relative one ("//host/path") on the same scheme, an
// absolute path on the same server, and any other reference ("file",
// "?query") beside the answering path. A fragment never goes on the wire.
std::string resolveLocation(const std::string& base, const std::string& target, std::string location) {
  location = location.substr(0, location.find('#'));
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  if (location.starts_with("//")) return base.substr(0, base.find("://") + 1) + location;
  if (location.starts_with("/")) return base + location;
  const std::string path = target.substr(0, target.find('?'));
  if (location.starts_with("?")) return base + path + location;
  return base + path.substr(0, path.rfind('/') + 1) + location;
}

// The directory part of a Windows or POSIX path.
std::string dirOf(const std::string& path) {
  auto at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// Sixteen lower-case digits with leading zeros, plus the terminating zero in the buffer: 255 gives
// "00000000000000ff". The release's checksum is compared with this text as it is, so padding and
// case matter.
std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The constructor fills in a missing platform, path function, file system and clock, and a missing
// activeBackups or tasks just skips its check. The request function and the runner have no
// fallback, so both must be set before an update is asked for.
class winService final : public Service {
 public:
  explicit winService(Deps d) : d_(std::move(d)), logger_(slog::With("tag", "update")) {
    if (!d_.platform) d_.platform = DefaultPlatform();
    if (!d_.pathNameFunc) {
      // Holds its own reference to the platform and nothing of the service, so the function stays
      // valid wherever it is copied.
      d_.pathNameFunc = [p = d_.platform]() -> errs::Result<std::string> {
        auto dir = p->ProgramDir();
        if (!dir) return std::unexpected(dir.error());
        return *dir + "\\" + std::string(stagingFileName);
      };
    }
    files_ = d_.files ? d_.files : fs::NewFS();
    clock_ = d_.clock ? d_.clock : &common::util::SystemTime();
  }

  errs::Status UpdateAgent(const std::string&) override {
    // Reads and sets the flag in one step, so of two calls at the same moment just one goes on.
    // The guard that clears the flag is made after this test; made earlier, a refused call would
    // clear the flag of the update that is still running.
    if (inProgress_.exchange(true)) {
      logger_.Debug("Update is already in progress, not updating now.");
      return std::unexpected(errs::WrapCode(ErrCodeUpdateInProgress, ErrUpdateInProgress()));
    }
    struct clear {
      std::atomic<bool>& f;
      ~clear() { f = false; }
    } onExit{inProgress_};

    if (auto st = preflightChecks(); !st) {
      return std::unexpected(errs::WrapMessage("agent update preflight checks failed", st.error()));
    }
    if (auto st = fetchAndVerifyAgentInstaller(); !st) return st;
    auto path = d_.pathNameFunc();
    if (!path) return std::unexpected(path.error());
    // Nothing downloaded runs unless it is signed by our own publisher.
    if (auto st = d_.platform->VerifySameSigner(*path); !st) return st;
    // Sent once the file has passed its checks and before it runs. If the cloud cannot be told,
    // the installer is not started.
    if (auto st = sendAttemptUpdateRequest(); !st) return st;
    logger_.Info("Agent binary validation successful, about to execute installer", "installer_path_name", *path);
    auto run = d_.runner->Run(*path, {"/S"});
    if (!run) {
      const std::string reason = run.error()->Text();
      // The run's error is returned even when the report gets through. If the report fails too,
      // its error becomes the cause and the run's text is kept in "original_error", so neither is
      // lost.
      if (auto st = sendUpdateFailureRequest(reason); !st) {
        return std::unexpected(
            errs::WrapMessage("while trying to report installer execution failure, unable to send failed update request",
                              st.error(), "original_error", reason));
      }
      return std::unexpected(
          errs::WrapMessage("unable to execute agent installer", run.error(), "installer_path_name", *path));
    }
    return {};
  }

 private:
  errs::Status preflightChecks() {
    if (auto st = checkFreeSpace(); !st) return st;
    if (auto st = checkRunningBackups(); !st) return st;
    return checkAgentlessTransfers();
  }

  errs::Status checkFreeSpace() {
    auto path = d_.pathNameFunc();
    if (!path) return std::unexpected(path.error());
    const std::string dir = dirOf(*path);
    auto fs = d_.platform->GetDiskFreeSpace(dir);
    if (!fs) {
      return std::unexpected(errs::WrapCodeMessage(ErrCodeGetDiskFreeSpace,
                                                   "unable to get disk free space for agent update preflight check",
                                                   fs.error()));
    }
    // For example, 8 sectors of 512 bytes and 524,288 free clusters make 2,147,483,648 bytes,
    // exactly the required amount, which passes as the test is for less.
    const std::uint64_t free = fs->sectorsPerCluster * fs->bytesPerSector * fs->freeClusters;
    if (free < requiredFreeSpace) {
      return std::unexpected(errs::NewCode(ErrCodeInsufficientDiskSpace,
                                           "not enough disk space to download and install agent update", "agent_path",
                                           dir, "required_free_space", requiredFreeSpace, "available_free_space",
                                           free));
    }
    return {};
  }

  errs::Status checkRunningBackups() {
    if (!d_.activeBackups) return {};
    auto ids = d_.activeBackups();
    // A list that cannot be read does not block the update, since a broken backup service might be
    // what the update has to replace; only a list that names a backup does.
    if (!ids) {
      logger_.Warn("Unable to list backups, still attempting update.", ids.error());
      return {};
    }
    if (!ids->empty()) {
      logger_.Debug("Backup is running, not updating now.");
      return std::unexpected(errs::WrapCode(ErrCodeBackupInProgress, ErrBackupInProgress()));
    }
    return {};
  }

  errs::Status checkAgentlessTransfers() {
    if (!d_.tasks) return {};
    for (const auto& t : d_.tasks->List()) {
      // Every state other than Completed counts as running, so a transfer that is still waiting to
      // start holds the update back as well.
      if (t->Type() == agentlessSendTaskType && t->State() != common::task::State::Completed) {
        logger_.Debug("Agentless transfer is running, not updating now.", "task_id", t->TaskID().String(), "task_state",
                      std::string(common::task::StateString(t->State())));
        return std::unexpected(errs::WrapCode(ErrCodeAgentlessBackupInProgress, ErrAgentlessBackupInProgress()));
      }
    }
    return {};
  }

  errs::Status fetchAndVerifyAgentInstaller() {
    auto path = d_.pathNameFunc();
    if (!path) return std::unexpected(path.error());
    cpb::ReleaseInfoResponse info;
    if (auto st = d_.request(cpb::ReleaseInfoRequest{}, info); !st) return st;
    // Success here means the staged file is already the release's and the download is skipped. A
    // failure of any kind, a missing file included, is dropped and leads to a fresh download.
    if (verifyChecksumAndSize(info.checksum(), info.file_size(), *path)) return {};
    if (auto st = downloadBinary(info.url(), info.file_size(), *path); !st) return st;
    // The same check again, now on what was written to disk, and this time its failure ends the
    // update.
    if (auto st = verifyChecksumAndSize(info.checksum(), info.file_size(), *path); !st) {
      return std::unexpected(
          errs::WrapMessage("downloaded agent installer failed checksum and size verification", st.error()));
    }
    return {};
  }

  // Streams the body to the staging file. The body may be no longer than
  // the release's file size: a longer one is cut off and refused, so a bad
  // peer cannot fill the disk. One time limit, on the machine's clock,
  // holds for the whole exchange, redirects included, whatever the server
  // sends or withholds: when it passes, the connection in use is shut.
  errs::Status downloadBinary(const std::string& url, std::uint64_t fileSize, const std::string& path) {
    logger_.Debug("Downloading agent installer", "installer_path_name", path, "url", url);
    struct exchange {
      std::mutex mu;
      bool late = false;                  // under mu
      httplib::Client* client = nullptr;  // the request in progress, under mu
    };
    // Shared ownership, because the thread started at the time limit may still hold the record
    // after this method has returned.
    auto ex = std::make_shared<exchange>();
    const auto deadline = clock_->Now() + downloadTimeout;
    sync::EventRef limit = clock_->At(deadline);
    const std::uint64_t onLimit = limit->OnFire([ex] {
      {
        std::lock_guard lock(ex->mu);
        ex->late = true;
        if (!ex->client) return;
      }
      // The client's stop waits for a connect or TLS handshake in progress:
      // it waits on a thread of its own, never on the clock's, which every
      // timer of the process shares.
      sync::Go([ex] {
        // The lock is held through the stop, and the hop's release needs the same lock before its
        // client is destroyed, so the client outlives the stop. If the hop has already ended, the
        // pointer is null and nothing is done.
        std::lock_guard lock(ex->mu);
        if (ex->client) ex->client->stop();
      });
    });
    // Takes the callback off on every way out, so a finished download leaves nothing waiting on
    // the clock for the rest of the hour.
    struct forget {
      sync::EventRef e;
      std::uint64_t id;
      ~forget() { e->RemoveCallback(id); }
    } onExit{limit, onLimit};
    auto isLate = [&] {
      std::lock_guard lock(ex->mu);
      return ex->late;
    };
    auto timeLimit = [&] {
      return std::unexpected(
          errs::WrapMessage("error performing client GET", errs::Plain("download time limit exceeded"), "url", url));
    };

    std::string next = url;
    for (int hops = 0;; ++hops) {
      // The first request is hop 0, so with a limit of 20 there could be 21 requests: the first
      // one and 20 redirects.
      if (hops > maxRedirects) {
        return std::unexpected(errs::New("too many redirects downloading agent installer", "url", url));
      }
      std::string base, target;
      for (std::string_view scheme : {"http://", "https://"}) {
        if (next.starts_with(scheme)) {
          auto slash = next.find('/', scheme.size());
          base = next.substr(0, slash);
          target = slash == std::string::npos ? "/" : next.substr(slash);
        }
      }
      if (base.empty() || base.find_first_of("/", base.find("://") + 3) != std::string::npos ||
          base.size() == base.find("://") + 3) {
        return std::unexpected(errs::New("unable to create GET request", "url", next));
      }
      httplib::Client client(base);
      // Redirects are followed here, each under the time limit: the library
      // would read a redirect's whole body first, however long it is.
      client.set_follow_location(false);
      // Every wait of the hop (the connect, the TLS handshake, each read and
      // write) ends by the time left, as the stop cannot cut the connect and
      // the handshake short.
      const errs::Duration left = std::max<errs::Duration>(deadline - clock_->Now(), std::chrono::seconds(1));
      client.set_connection_timeout(
          std::min<errs::Duration>(left, std::chrono::seconds(CPPHTTPLIB_CONNECTION_TIMEOUT_SECOND)));
      client.set_read_timeout(left);
      client.set_write_timeout(left);
      {
        // Checking the flag and publishing the client under one lock leaves no gap: either the
        // limit has passed and no request starts, or the callback will find this client and stop
        // it.
        std::lock_guard lock(ex->mu);
        if (ex->late) return timeLimit();
        ex->client = &client;
      }
      // Declared after the client and so destroyed before it: the pointer is cleared while the
      // client still exists, on every return and on each redirect.
      struct release {
        exchange& ex;
        ~release() {
          std::lock_guard lock(ex.mu);
          ex.client = nullptr;
        }
      } onHopEnd{*ex};

      int status = 0;
      std::string location;
      std::unique_ptr<fs::File> out;
      errs::Err writeErr;
      bool tooLong = false;
      std::uint64_t got = 0;
      // The first callback sees the headers and decides whether a body is wanted, the second gets
      // the body in pieces. Returning false from either makes the library report a cancelled
      // request, so the reason is kept in the variables above and read after the call.
      auto res = client.Get(
          target,
          [&](const httplib::Response& r) {
            status = r.status;
            if (status >= 300 && status < 400 && r.has_header("Location")) location = r.get_header_value("Location");
            if (status != 200 || isLate()) return false;
            // Opened only for a 200, so redirects and error pages leave the staged file alone.
            // Truncating removes what an earlier attempt left, and the mode lets the owner execute
            // the file.
            auto f = files_->OpenFile(path, fs::OpenWriteOnly | fs::OpenCreate | fs::OpenTruncate, 0700);
            if (!f) {
              writeErr = f.error();
              return false;
            }
            out = std::move(*f);
            return true;
          },
          [&](const char* data, size_t n) {
            if (isLate()) return false;
            got += n;
            // Counted before the write, so the file never grows past the expected size: with 1000
            // bytes expected, pieces of 600 and 500 make 1100 and the second is not written.
            if (got > fileSize) {
              tooLong = true;
              return false;
            }
            auto w = out->Write(std::span<const char>(data, n));
            if (!w) {
              writeErr = w.error();
              return false;
            }
            return true;
          });
      // Closed before the results are judged, as the file is opened again for hashing. A failed
      // close counts as a write error unless an earlier one is already known.
      if (out) {
        if (auto st = out->Close(); !st && !writeErr) writeErr = st.error();
      }
      if (writeErr) {
        return std::unexpected(
            errs::WrapMessage("unable to write agent installer output file", writeErr, "installer_path_name", path));
      }
      if (isLate()) return timeLimit();
      // The order of these tests matters: a redirect, a bad status and an overlong body all appear
      // in res as a cancelled request, so res is looked at last, when no better reason is known.
      if (!location.empty()) {
        next = resolveLocation(base, target, location);
        continue;
      }
      if (status != 0 && status != 200) {
        return std::unexpected(errs::New("unexpected status code", "status_code", status));
      }
      if (tooLong) {
        return std::unexpected(errs::New("agent installer download is longer than its expected size", "url", url,
                                         "expected_size", fileSize));
      }
      if (!res) {
        return std::unexpected(
            errs::WrapMessage("error performing client GET", errs::Plain(httplib::to_string(res.error())), "url", url));
      }
      logger_.Debug("Downloaded agent installer", "installer_path_name", path);
      return {};
    }
  }

  errs::Status verifyChecksumAndSize(const std::string& checksum, std::uint64_t size, const std::string& path) {
    logger_.Debug("Verifying agent installer", "installer_path_name", path, "expected_checksum", checksum,
                  "expected_size", size);
    auto f = files_->OpenFileReadOnly(path);
    if (!f) {
      return std::unexpected(errs::WrapMessage("unable to open agent installer", f.error(), "installer_path_name", path));
    }
    auto info = files_->Stat(path);
    if (!info) {
      (void)(*f)->Close();
      return std::unexpected(errs::WrapMessage("unable to stat agent installer", info.error()));
    }
    // The size is compared first, which refuses a truncated file without reading it through.
    const auto actual = static_cast<std::uint64_t>(info->size);
    if (actual != size) {
      (void)(*f)->Close();
      return std::unexpected(errs::New("agent installer size does not match expected size", "installer_path_name",
                                       path, "expected_size", size, "actual_size", actual));
    }
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, 0);
    std::vector<char> buf(1 << 16);
    // Hashes in pieces of 64 KiB, so memory use does not grow with the installer. A read of zero
    // bytes is the end of the file, and each way out frees the hash state and closes the file.
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n) {
        XXH64_freeState(state);
        (void)(*f)->Close();
        return std::unexpected(errs::WrapMessage("unable to hash agent installer", n.error()));
      }
      if (*n == 0) break;
      XXH64_update(state, buf.data(), *n);
    }
    const std::string sum = hex64(XXH64_digest(state));
    XXH64_freeState(state);
    (void)(*f)->Close();
    if (sum != checksum) {
      return std::unexpected(errs::New("agent installer checksum does not match expected checksum",
                                       "installer_path_name", path, "expected_checksum", checksum, "actual_checksum",
                                       sum));
    }
    return {};
  }

  errs::Status sendAttemptUpdateRequest() {
    logger_.Debug("Sending agent attempt update request");
    cpb::AttemptUpdateResponse resp;
    return d_.request(cpb::AttemptUpdateRequest{}, resp);
  }

  errs::Status sendUpdateFailureRequest(const std::string& reason) {
    logger_.Debug("Sending update failed request");
    cpb::UpdateFailureRequest req;
    req.set_reason(reason);
    cpb::UpdateFailureResponse resp;
    return d_.request(req, resp);
  }

  Deps d_;
  slog::Logger logger_;
  std::shared_ptr<fs::FS> files_;
  common::util::TimeProvider* clock_ = nullptr;
  std::atomic<bool> inProgress_{false};
};

}  // namespace

// Built at the first call and kept, so every refusal wraps the same error object. The error code
// is added by the caller through WrapCode and is not part of it.
const errs::Err& ErrUpdateInProgress() {
  static const errs::Err e = errs::Plain("update is in progress");
  return e;
}
const errs::Err& ErrBackupInProgress() {
  static const errs::Err e = errs::Plain("backup is in progress");
  return e;
}
const errs::Err& ErrAgentlessBackupInProgress() {
  static const errs::Err e = errs::Plain("agentless backup is in progress");
  return e;
}

bool SamePublisher(std::string_view agentSigner, std::string_view installerSigner) {
  // The comparison is exact, case included. Testing one side for emptiness is enough, since an
  // empty installer name cannot equal a name that is not empty.
  return !agentSigner.empty() && agentSigner == installerSigner;
}

std::shared_ptr<Service> New(Deps deps) { return std::make_shared<winService>(std::move(deps)); }

}  // namespace kelvo::agent::update
