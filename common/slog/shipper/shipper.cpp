#include "common/slog/shipper/shipper.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/rotating_file_sys.h"
#include "common/slog/shipper/queue.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "common/util/random.h"
#include "murlopb/any/v1/murlo_any.pb.h"

namespace kelvo::common::slog::shipper {

namespace rotsys = os::rotsys;
namespace murlopb = ::murlopb::any::v1;

const errs::Err& ErrNoItems() {
  static const errs::Err& e = *new errs::Err(errs::Plain("no items in queue"));
  return e;
}

namespace {

constexpr double kJitter = 0.3;
constexpr size_t kReadBufferSize = 4096;
constexpr std::uint32_t kStateFilePerm = 0600;
constexpr std::string_view kOwnTag = "log_shipper";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Fields copied out of something at one moment, so that a record logged
// later from another thread shows them as they were.
struct fieldSnapshot final : errs::Fielder {
  explicit fieldSnapshot(errs::FieldMap f) : fields(std::move(f)) {}
  errs::FieldMap Fields() const override { return fields; }
  errs::FieldMap fields;
};

// One batch of lines. Lines are appended only while the batch is current
// (the shipper's lock sees to that); afterwards it is only read.
class Batch final : public errs::Fielder {
 public:
  using DoneFunc = std::function<void(const std::string& last)>;
  explicit Batch(DoneFunc done) : done_(std::move(done)) {}

  // Appends line unless the batch would then weigh more than maxBytes; an
  // empty batch takes any line. Checking and appending are one step, so
  // writers appending at the same time never overfill a batch.
  bool TryAppend(std::string_view line, std::int64_t maxBytes) {
    std::unique_lock lock(mu_);
    auto n = static_cast<std::int64_t>(line.size());
    if (!lines_.empty() && bytes_ + n > maxBytes) return false;
    lines_.emplace_back(line);
    bytes_ += n;
    last_ = lines_.back();
    return true;
  }

  std::vector<std::string> Lines() const {
    std::shared_lock lock(mu_);
    return lines_;
  }

  std::int64_t Weight() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

  // Hands the last line to the callback (the state writer).
  void Done() const {
    std::shared_lock lock(mu_);
    done_(last_);
  }

  const DoneFunc& Callback() const { return done_; }

  errs::FieldMap Fields() const override {
    std::shared_lock lock(mu_);
    return {{"lines", static_cast<std::int64_t>(lines_.size())}, {"bytes", bytes_}};
  }

 private:
  const DoneFunc done_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> lines_;
  std::int64_t bytes_ = 0;
  std::string last_;
};

using BatchPtr = std::shared_ptr<Batch>;

// Every record of the shipper is logged from a thread of its own: the
// shipper sits inside the log pipeline, and its Write runs while the sink
// is writing a line.
void logAsync(const slog::Logger& logger, slog::Level level, std::string msg, errs::KV args = {}) {
  if (!logger.Enabled(level)) return;
  sync::Go([logger, level, msg = std::move(msg), args = std::move(args)] {
    logger.LogContextKV(slog::EmptyContext(), level, msg, args);
  });
}

errs::Value fieldsOf(const Batch& b) { return errs::Value(fieldSnapshot(b.Fields())); }

// Replaces the state file whole: a crash or a power cut mid-write leaves
// the old state (or none), never a torn line that matches nothing.
errs::Status writeStateFile(const std::string& path, std::string_view line) {
  if (auto st = fs::NewFS()->WriteFileAtomic(path, line, kStateFilePerm); !st) {
    return std::unexpected(errs::Wrap(st.error(), "file", path));
  }
  return {};
}

// The whole state file; a missing or unreadable one reads as empty, and so
// does one that another account could have written (a link included), with
// why in refused: it would choose which lines are never shipped.
std::string readStateFile(const std::string& path, errs::Err& refused) {
  auto data = os::ReadJudgedFile(path);
  if (!data) {
    if (os::IsUntrusted(data.error())) refused = data.error();
    return {};
  }
  return std::move(*data);
}

// Reads complete lines (with their line break) of any length through a
// buffer of 4096 bytes.
class lineReader {
 public:
  // Lines longer than max_line are never shipped, so they are not kept
  // either: a file without line breaks (zeros after a crash) must not be
  // read into memory whole.
  lineReader(rotsys::Handle h, size_t max_line) : h_(h), buf_(kReadBufferSize), max_(max_line) {}

  // True with the next complete line in line (empty when the line was longer
  // than max_line); false at the end of the file, where a rest without a line
  // break is left out.
  errs::Result<bool> Next(std::string& line) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      if (pos_ < len_) {
        auto* begin = reinterpret_cast<const char*>(buf_.data()) + pos_;
        auto* end = reinterpret_cast<const char*>(buf_.data()) + len_;
        auto* nl = std::find(begin, end, '\n');
        auto* stop = nl != end ? nl + 1 : end;
        pos_ += static_cast<size_t>(stop - begin);
        if (!tooLong) {
          line.append(begin, stop);
          if (line.size() > max_) {
            tooLong = true;
            line.clear();
          }
        }
        if (nl != end) return true;
      }
      auto n = rotsys::Read(h_, buf_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return false;
      pos_ = 0;
      len_ = *n;
    }
  }

 private:
  rotsys::Handle h_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t max_;
};

}  // namespace

struct Shipper::Core {
  Core(std::string file, std::shared_ptr<LazyMurlo> m, const Options& o)
      : filename(std::move(file)),
        murlo(std::move(m)),
        queueProcessInterval(o.QueueProcessInterval > errs::Duration::zero() ? o.QueueProcessInterval
                                                                             : defaultQueueProcessInterval),
        batchMaxBytes(o.BatchMaxBytes > 0 ? o.BatchMaxBytes : defaultBatchMaxBytes),
        batchMaxWait(o.BatchMaxWait > errs::Duration::zero() ? o.BatchMaxWait : defaultBatchMaxWait),
        batchShipDelay(o.BatchShipDelay > errs::Duration::zero() ? o.BatchShipDelay : defaultBatchShipDelay),
        batchRetryBackoffSeconds(o.BatchRetryBackoffSeconds.empty()
                                     ? std::vector<int>(std::begin(defaultBatchRetryBackoffSeconds),
                                                        std::end(defaultBatchRetryBackoffSeconds))
                                     : o.BatchRetryBackoffSeconds),
        queue(o.QueueMaxBytes > 0 ? o.QueueMaxBytes : defaultQueueMaxBytes),
        logger(slog::Default().With("tag", std::string(kOwnTag), "file", filename)),
        clock(o.Clock ? o.Clock : &util::SystemTime()) {
    std::tie(done, cancel) = sync::WithCancel(sync::Context::Background());
    // The callback copies what it needs: batches never point back at the core.
    batch = std::make_shared<Batch>([state = filename + ".state", lg = logger](const std::string& last) {
      if (auto st = writeStateFile(state, last); !st) {
        logAsync(lg, slog::LevelWarn, "Error writing state file", {st.error()});
      }
    });
  }

  // One line into the current batch; a full batch is queued first.
  void Write(std::string_view line) {
    if (static_cast<std::int64_t>(line.size()) > batchMaxBytes || line.find(kOwnTag) != std::string_view::npos) {
      return;
    }
    for (;;) {
      BatchPtr full;
      {
        // Appends take the read lock: the batch cannot be queued meanwhile,
        // since queuing takes the write lock.
        std::shared_lock lock(mu);
        if (batch->TryAppend(line, batchMaxBytes)) return;
        full = batch;
      }
      queueIfCurrent(full);
    }
  }

  // Queues b and installs a fresh batch, only while b is still the current
  // batch and holds something: a writer and the batch loop that both found
  // the same batch full or due queue it once between them.
  void queueIfCurrent(const BatchPtr& b) {
    std::unique_lock lock(mu);
    if (batch != b || b->Weight() == 0) return;
    logAsync(logger, slog::LevelTrace, "Queueing current batch", {fieldsOf(*b)});
    queue.Enqueue(b);
    batch = std::make_shared<Batch>(b->Callback());
  }

  BatchPtr current() {
    std::shared_lock lock(mu);
    return batch;
  }

  // Waits d on the shipper's clock; false when Close came first.
  bool sleep(errs::Duration d) { return util::SleepCtx(*clock, done, d).has_value(); }

  void batchLoop() {
    while (sleep(util::RandomizeDuration(batchMaxWait, kJitter))) queueIfCurrent(current());
  }

  void queueLoop() {
    while (sleep(util::RandomizeDuration(queueProcessInterval, kJitter))) processQueue();
  }

  void processQueue() {
    logAsync(logger, slog::LevelTrace, "Processing log batches");
    for (;;) {
      auto b = queue.Dequeue();
      if (!b) return;
      ship(**b);
      if (!sleep(util::RandomizeDuration(batchShipDelay, kJitter))) return;
    }
  }

  void ship(const Batch& b) {
    std::shared_ptr<Requester> client = murlo ? murlo->Murlo(done) : nullptr;
    if (!client) return;  // dropped: its lines come back only by a later replay
    logAsync(logger, slog::LevelTrace, "Shipping log batch", {fieldsOf(b)});
    murlopb::LogRequest req;
    for (auto& line : b.Lines()) req.add_lines(std::move(line));
    for (size_t attempt = 0;; ++attempt) {
      errs::Status st = request(*client, done, req);
      if (st) {
        b.Done();
        logAsync(logger, slog::LevelDebug, "Successfully shipped log batch", {fieldsOf(b)});
        return;
      }
      errs::Duration wait = util::NextBackoffWaitTime(batchRetryBackoffSeconds, kJitter, attempt);
      logAsync(logger, slog::LevelWarn, "Failed to ship log batch, waiting to retry",
               {st.error(), fieldsOf(b), "wait_seconds",
                std::chrono::duration<double>(wait).count(), "attempt", static_cast<std::int64_t>(attempt)});
      if (!sleep(wait)) return;
    }
  }

  // The client is foreign code running on our loop: an exception from it is
  // a failed attempt, not the end of the loop.
  static errs::Status request(Requester& client, const sync::Context& ctx, const murlopb::LogRequest& req) {
    try {
      murlopb::LogResponse resp;
      return client.Request(ctx, req, &resp);
    } catch (const std::exception& e) {
      return std::unexpected(errs::Plain(std::string("log request failed: ") + e.what()));
    } catch (...) {
      return std::unexpected(errs::Plain("log request failed"));
    }
  }

  // Replays the log file from the line after the one named by the state
  // file.
  errs::Status recover() {
    logAsync(logger, slog::LevelTrace, "Reading logs from log file");
    auto h = rotsys::OpenRead(filename);
    if (!h) {
      if (rotsys::IsNotExist(h.error())) return {};
      return std::unexpected(h.error());
    }
    rotsys::Handle file = *h;
    sync::Defer closeFile([&] { (void)rotsys::Close(file); });

    errs::Err refused;
    const std::string state = readStateFile(filename + ".state", refused);
    if (refused) {
      logAsync(logger, slog::LevelWarn, "Log shipper state file may have been written by another account, ignoring it",
               {refused, "file", filename + ".state"});
    }
    const std::string_view want = trimSpace(state);
    std::string line;
    std::optional<lineReader> reader(std::in_place, file, static_cast<size_t>(batchMaxBytes));
    if (!want.empty()) {
      bool found = false;
      for (;;) {
        auto more = reader->Next(line);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (trimSpace(line) == want) {
          found = true;
          break;
        }
      }
      if (!found) {
        // The recorded line is gone (rotated away): everything is new.
        (void)rotsys::Close(file);
        auto again = rotsys::OpenRead(filename);
        if (!again) {
          file = rotsys::kNoFile;
          return std::unexpected(again.error());
        }
        file = *again;
        reader.emplace(file, static_cast<size_t>(batchMaxBytes));
      }
    }
    std::int64_t count = 0;
    for (;;) {
      auto more = reader->Next(line);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (line.empty()) continue;  // longer than a batch: never shipped
      Write(line);
      ++count;
    }
    logAsync(logger, slog::LevelTrace, "Read logs from file", {"lines", count});
    return {};
  }

  const std::string filename;
  const std::shared_ptr<LazyMurlo> murlo;
  const errs::Duration queueProcessInterval;
  const std::int64_t batchMaxBytes;
  const errs::Duration batchMaxWait;
  const errs::Duration batchShipDelay;
  const std::vector<int> batchRetryBackoffSeconds;
  BatchPtr batch;  // under mu
  LimitedFIFOQueue<BatchPtr> queue;
  sync::Context done;  // ended by Close
  sync::CancelFunc cancel;
  const slog::Logger logger;
  std::shared_mutex mu;  // over the batch reference

  util::TimeProvider* const clock;
  sync::WaitGroup loops;
  std::once_flag closed;
};

Shipper::~Shipper() { Close(); }

errs::Status Shipper::Write(std::span<const std::byte> data) {
  core_->Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return {};
}

void Shipper::Close() {
  std::call_once(core_->closed, [&] {
    core_->cancel();
    core_->loops.Wait();
  });
}

std::shared_ptr<Shipper> New(std::string filename, std::shared_ptr<LazyMurlo> murlo) {
  return NewWithOpts(std::move(filename), std::move(murlo), Options{});
}

std::shared_ptr<Shipper> NewWithOpts(std::string filename, std::shared_ptr<LazyMurlo> murlo, Options opts) {
  auto core = std::make_shared<Shipper::Core>(std::move(filename), std::move(murlo), opts);
  // A crash while the state file was replaced may have left the write's
  // temporary file; nothing else would ever remove it.
  if (auto st = fs::NewFS()->RemoveAtomicTemporaries(core->filename + ".state"); !st) {
    logAsync(core->logger, slog::LevelWarn, "Error removing temporary state files", {st.error()});
  }
  if (auto st = core->recover(); !st) {
    logAsync(core->logger, slog::LevelWarn, "Error recovering log from state file", {st.error()});
  }
  core->loops.Go([core] { core->batchLoop(); });
  core->loops.Go([core] { core->queueLoop(); });
  return std::shared_ptr<Shipper>(new Shipper(core));
}

}  // namespace kelvo::common::slog::shipper
