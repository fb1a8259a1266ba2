// The log shipper: gathers the process's log lines into batches, queues the
// finished batches and sends them one by one to the log service, retrying
// with back-off. After each accepted batch its last line goes to a state
// file beside the log file, and the next start replays the log file from the
// line after it, so lines logged while the service was unreachable (or the
// process was down) are shipped later: at least once, some possibly twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/handler.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::slog::shipper {

inline constexpr std::int64_t defaultQueueMaxBytes = 52428800;  // 50 MiB
inline constexpr errs::Duration defaultQueueProcessInterval = std::chrono::seconds(30);
inline constexpr std::int64_t defaultBatchMaxBytes = 1048576;  // 1 MiB
inline constexpr errs::Duration defaultBatchMaxWait = std::chrono::seconds(60);
inline constexpr errs::Duration defaultBatchShipDelay = std::chrono::seconds(15);
inline constexpr int defaultBatchRetryBackoffSeconds[] = {10, 30, 60, 120, 300};

// Every field is optional: a zero number or an empty list takes the default.
struct Options {
  std::int64_t QueueMaxBytes = 0;
  errs::Duration QueueProcessInterval{0};
  std::int64_t BatchMaxBytes = 0;
  errs::Duration BatchMaxWait{0};
  errs::Duration BatchShipDelay{0};
  std::vector<int> BatchRetryBackoffSeconds;
  // The clock of every wait; none: the system clock. It must outlive the
  // shipper.
  util::TimeProvider* Clock = nullptr;
};

// What the shipper needs of the RPC client to the log service: one request
// and its answer. A failure of any kind means the batch was not accepted.
// ctx ends when the shipper closes; the request should end with it.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual errs::Status Request(const sync::Context& ctx, const google::protobuf::Message& request,
                               google::protobuf::Message* response) = 0;
};

// Hands out the client to the log service, making it on first use.
class LazyMurlo {
 public:
  virtual ~LazyMurlo() = default;
  // The client, or none when it cannot be made now (the next call tries
  // again). A wait inside (for certificate files, say) ends with done, which
  // ends when the shipper closes.
  virtual std::shared_ptr<Requester> Murlo(const sync::Context& done) = 0;
};

// A byte writer for the log pipeline: one Write is one log line. Safe for
// concurrent use.
class Shipper final : public slog::Writer {
 public:
  // Closes the shipper.
  ~Shipper() override;
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  // Takes one log line (ending in a line break, in the order of the log
  // file). Touches memory only: it never waits for the disk, the network or
  // a shipment. Always succeeds; a line longer than the batch limit or one
  // that contains "log_shipper" is dropped.
  errs::Status Write(std::span<const std::byte> data) override;

  // Stops both loops (a retry wait ends at once) and drops the batches held
  // in memory; the state file tells the next start where to resume. Returns
  // once both loops have ended; a LazyMurlo or Requester call in progress
  // sees the shipper's context end. Later calls do nothing.
  void Close();

  struct Core;

 private:
  friend std::shared_ptr<Shipper> NewWithOpts(std::string filename, std::shared_ptr<LazyMurlo> murlo,
                                              Options opts);
  explicit Shipper(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;  // shared with the loops
};

// NewWithOpts with the default options.
std::shared_ptr<Shipper> New(std::string filename, std::shared_ptr<LazyMurlo> murlo);
// Applies the defaults, removes the temporary files a crash left of the
// state file's replacement (fs::FS::RemoveAtomicTemporaries), replays the
// log file from the line after the one in the state file (before returning;
// a failure is logged, never returned) and starts the batch loop and the
// queue loop.
std::shared_ptr<Shipper> NewWithOpts(std::string filename, std::shared_ptr<LazyMurlo> murlo, Options opts = {});

}  // namespace kelvo::common::slog::shipper
