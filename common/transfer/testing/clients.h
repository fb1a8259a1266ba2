// Test peers of block transfer: a sender client that generates a
// deterministic disk image with holes, a receiver client that writes into a
// sparse file, and a handler registry that watches the requests a side
// receives. Shared by the tests and the benchmark.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "apipb/v1/api.pb.h"
#include "common/errs/eof.h"
#include "common/sync/sync.h"
#include "common/transfer/service.h"
#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer::testing {

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A disk image of `size` bytes cut into ranges of `rangeSize`; every
// `holeEvery`-th range (0: none) is a hole, the others hold pseudo-random
// bytes that depend on the seed and the offset only.
struct Image {
  std::int64_t size = 0;
  std::int64_t rangeSize = 1 << 20;
  int holeEvery = 0;
  std::uint64_t seed = 1;

  std::int64_t Ranges() const { return (size + rangeSize - 1) / rangeSize; }
  bool IsHole(std::int64_t i) const { return holeEvery > 0 && i % holeEvery == holeEvery - 1; }
  std::int64_t Len(std::int64_t i) const { return std::min(rangeSize, size - i * rangeSize); }
  std::string Bytes(std::int64_t i) const {
    std::string out(static_cast<size_t>(Len(i)), '\0');
    const std::int64_t base = i * rangeSize;
    for (size_t k = 0; k < out.size(); k += 8) {
      std::uint64_t w = mix(seed ^ static_cast<std::uint64_t>(base + static_cast<std::int64_t>(k)));
      std::memcpy(out.data() + k, &w, std::min<size_t>(8, out.size() - k));
    }
    return out;
  }
  std::int64_t DataBytes() const {
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < Ranges(); ++i) n += IsHole(i) ? 0 : Len(i);
    return n;
  }
  // XXH64 of the whole image, holes read as zeros.
  std::uint64_t Hash() const {
    XXH64_state_t* st = XXH64_createState();
    XXH64_reset(st, 0);
    for (std::int64_t i = 0; i < Ranges(); ++i) {
      std::string b = IsHole(i) ? std::string(static_cast<size_t>(Len(i)), '\0') : Bytes(i);
      XXH64_update(st, b.data(), b.size());
    }
    auto h = XXH64_digest(st);
    XXH64_freeState(st);
    return h;
  }
};

// Reads an Image, one batch of whole ranges per Read.
class PatternSender final : public SenderClient {
 public:
  explicit PatternSender(Image img) : img_(img) {}

  bool differential = false;
  // The end of data arrives together with the last batch.
  bool eofWithLast = false;
  errs::Err prepareErr, prepareReadErr, statusErr;
  // Runs at the start of Prepare.
  std::function<void()> onPrepare;
  // Runs at the start of PrepareRead; its error fails it.
  std::function<errs::Status(const sync::Context&)> onPrepareRead;
  // Sees every status report; an error fails that report.
  std::function<errs::Err(const SenderStatusInfo&)> onStatus;
  // Read number n (from 0) fails with this error.
  std::map<int, errs::Err> readErr;
  // Changes batch n before it is returned.
  std::function<void(int, TransferData&)> mutate;
  // Runs at the start of every Read (blocking readers, say).
  std::function<void(int)> onRead;
  task::Type taskType = "general";

  errs::Status Cleanup(const sync::Context&) override {
    ++cleanups;
    return {};
  }
  errs::Status Prepare(const sync::Context&) override {
    if (onPrepare) onPrepare();
    return fail(prepareErr);
  }
  errs::Status PrepareRead(const sync::Context& ctx) override {
    if (onPrepareRead) {
      if (auto st = onPrepareRead(ctx); !st) return st;
    }
    return fail(prepareReadErr);
  }
  ReadResult Read(const sync::Context& ctx, std::int64_t maxBytes) override {
    const int n = reads++;
    if (onRead) onRead(n);
    // As a real client does: a read for a cancelled transfer gives up.
    if (ctx.Done()) return {nullptr, 0, ctx.Err()};
    if (auto it = readErr.find(n); it != readErr.end()) return {nullptr, 0, it->second};
    if (next_ >= img_.Ranges()) return {nullptr, 0, errs::EndOfFile()};
    auto b = std::make_shared<TransferData>();
    b->DiskID = "disk_0";
    b->DataType = std::string(DataTypeRaw);
    b->Differential = differential;
    std::int64_t bytes = 0;
    while (next_ < img_.Ranges() && b->Ranges.size() < 64) {
      const std::int64_t i = next_;
      if (img_.IsHole(i)) {
        b->Ranges.push_back(HoleRange(i * img_.rangeSize, img_.Len(i)));
      } else {
        if (bytes + img_.Len(i) > maxBytes) break;
        bytes += img_.Len(i);
        b->Ranges.push_back(DataRange(i * img_.rangeSize, img_.Bytes(i)));
      }
      ++next_;
    }
    if (mutate) mutate(n, *b);
    std::int64_t counted = 0;
    for (const auto& r : b->Ranges) counted += static_cast<std::int64_t>(r.Bytes.size());
    errs::Err err = eofWithLast && next_ >= img_.Ranges() ? errs::EndOfFile() : nullptr;
    return {b, counted, err};
  }
  errs::Status StatusUpdate(const sync::Context&, const SenderStatusInfo& s) override {
    {
      std::lock_guard lock(mu_);
      statuses_.push_back(s.Status.String());
    }
    if (onStatus) {
      if (auto e = onStatus(s)) return std::unexpected(e);
    }
    return fail(statusErr);
  }
  task::Type TaskType() override { return taskType; }
  errs::Status TransferDetails(const sync::Context&, const google::protobuf::Any* params) override {
    std::lock_guard lock(mu_);
    details_ = params ? params->type_url() : "";
    return {};
  }
  errs::Status TransferFailed(const sync::Context&, const std::string& text) override {
    std::lock_guard lock(mu_);
    failed_.push_back(text);
    return {};
  }

  std::vector<std::string> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  std::string Details() const {
    std::lock_guard lock(mu_);
    return details_;
  }
  std::atomic<int> cleanups{0};
  std::atomic<int> reads{0};

 private:
  static errs::Status fail(const errs::Err& e) {
    if (e) return std::unexpected(e);
    return {};
  }
  Image img_;
  std::int64_t next_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> statuses_, failed_;
  std::string details_;
};

// Stores batches in a sparse file: data ranges are written, holes are left
// unwritten, so they stay holes.
class SparseFileReceiver final : public ReceiverClient {
 public:
  SparseFileReceiver(std::string path, std::int64_t size) : path_(std::move(path)), size_(size) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ >= 0 && ::ftruncate(fd_, size) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SparseFileReceiver() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Write number n (from 0) fails with this error.
  std::map<int, errs::Err> writeErr;
  // Runs at the start of every Write.
  std::function<void(int)> onWrite;
  errs::Err finalizeErr, prepareErr;
  // Sees every status report; an error fails that report.
  std::function<errs::Err(const ReceiverStatusInfo&)> onStatus;
  task::Type taskType = "general";
  // Runs at the start of Cleanup and of every ReadRange.
  std::function<void()> onCleanup;
  std::function<void(const sync::Context&)> onReadRange;

  errs::Status Cleanup(const sync::Context&) override {
    ++cleanups;
    if (onCleanup) onCleanup();
    return {};
  }
  errs::Status Finalize(const sync::Context&) override {
    ++finalized;
    if (finalizeErr) return std::unexpected(finalizeErr);
    return {};
  }
  errs::Status Prepare(const sync::Context& ctx, const id::AgentID&, const id::SnapshotID&) override {
    std::lock_guard lock(mu_);
    prepareCtx_ = ctx;
    if (prepareErr) return std::unexpected(prepareErr);
    return {};
  }
  errs::Status ReadRange(const sync::Context& ctx, const std::string&, const std::string&, const DataType&,
                         std::int64_t offset, std::span<std::byte> buf) override {
    ++rangeReads;
    if (onReadRange) onReadRange(ctx);
    if (::pread(fd_, buf.data(), buf.size(), offset) != static_cast<ssize_t>(buf.size())) {
      return std::unexpected(errs::Errno(errno, "pread"));
    }
    return {};
  }
  errs::Status StatusUpdate(const sync::Context&, const ReceiverStatusInfo& s) override {
    {
      std::lock_guard lock(mu_);
      statuses_.push_back(s.Status.String());
    }
    if (onStatus) {
      if (auto e = onStatus(s)) return std::unexpected(e);
    }
    return {};
  }
  errs::Result<std::int64_t> TargetSize(const sync::Context&, const std::string&, const std::string&,
                                        const DataType&) override {
    return size_;
  }
  // The file's size now (a write outside the target would grow it).
  std::int64_t FileSize() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return static_cast<std::int64_t>(st.st_size);
  }
  task::Type TaskType() override { return taskType; }
  errs::Status TransferDetails(const sync::Context&, const google::protobuf::Any* params) override {
    std::lock_guard lock(mu_);
    details_ = params ? params->type_url() : "";
    return {};
  }
  errs::Result<std::int64_t> Write(const sync::Context&, const TransferData& data) override {
    const int n = writes++;
    if (onWrite) onWrite(n);
    if (auto it = writeErr.find(n); it != writeErr.end()) return std::unexpected(it->second);
    std::int64_t total = 0;
    for (const auto& r : data.Ranges) {
      if (r.Bytes.empty()) continue;
      if (::pwrite(fd_, r.Bytes.data(), r.Bytes.size(), r.Offset) != static_cast<ssize_t>(r.Bytes.size())) {
        return std::unexpected(errs::Errno(errno, "pwrite"));
      }
      total += static_cast<std::int64_t>(r.Bytes.size());
    }
    std::lock_guard lock(mu_);
    if (!data.Ranges.empty()) firstOffsets_.push_back(data.Ranges.front().Offset);
    return total;
  }

  // XXH64 of the file's content.
  std::uint64_t Hash() const {
    XXH64_state_t* st = XXH64_createState();
    XXH64_reset(st, 0);
    std::string buf(1 << 20, '\0');
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
      if (n <= 0) break;
      XXH64_update(st, buf.data(), static_cast<size_t>(n));
      off += n;
    }
    auto h = XXH64_digest(st);
    XXH64_freeState(st);
    return h;
  }
  std::int64_t AllocatedBytes() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  std::vector<std::string> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::int64_t> FirstOffsets() const {
    std::lock_guard lock(mu_);
    return firstOffsets_;
  }
  std::string Details() const {
    std::lock_guard lock(mu_);
    return details_;
  }
  sync::Context PrepareCtx() const {
    std::lock_guard lock(mu_);
    return prepareCtx_;
  }
  std::atomic<int> cleanups{0}, finalized{0}, writes{0}, rangeReads{0};

 private:
  std::string path_;
  std::int64_t size_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> statuses_;
  std::vector<std::int64_t> firstOffsets_;
  std::string details_;
  sync::Context prepareCtx_;
};

// Registers handlers on an inner registry and watches them: requests seen
// per message type, the sequence of every data request, and the most data
// requests handled at once. Requests of a held type never reach their
// handler: they wait until the requester gives up (the transport cancels
// them). The handlers share the watch's state, so that a handler thread that
// outlives the watcher stays safe.
class WatchingHandlers final : public MessageHandler {
 public:
  explicit WatchingHandlers(MessageHandler& inner) : inner_(inner) {}
  void HandleCtx(const google::protobuf::Message& prototype, api::HandlerFunc handler, api::AuthFunc auth) override {
    const std::string name = prototype.GetDescriptor()->name();
    inner_.HandleCtx(
        prototype,
        [st = st_, name, handler](const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg) {
          const bool data = name == "TransferDataRequest";
          bool held = false;
          {
            std::lock_guard lock(st->mu);
            ++st->count[name];
            ++st->running[name];
            held = st->held.contains(name);
          }
          sync::Defer leave([&] {
            std::lock_guard lock(st->mu);
            --st->running[name];
          });
          if (held) {
            ctx.Wait();
            std::lock_guard lock(st->mu);
            ++st->released[name];
            return errs::Status(std::unexpected(errs::New("held until the requester gave up")));
          }
          if (data) {
            // A handler answers before it returns, so the sender's next
            // request can arrive while the last one's handler is still on
            // its way out: give it a moment to leave before the two count
            // as seen at once.
            for (int i = 0; i < 50; ++i) {
              {
                std::lock_guard lock(st->mu);
                if (st->active == 0) break;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
          {
            std::lock_guard lock(st->mu);
            if (data) {
              commonpb::v1::TransferDataRequest req;
              msg.payload().UnpackTo(&req);
              st->sequences.push_back(req.sequence());
              st->ranges.push_back(req.ranges_size());
              st->maxActive = std::max(st->maxActive, ++st->active);
            }
          }
          auto res = handler(ctx, conn, msg);
          if (data) {
            std::lock_guard lock(st->mu);
            --st->active;
          }
          return res;
        },
        std::move(auth));
  }
  // Holds every later request of the type (message name without package).
  void Hold(const std::string& name) {
    std::lock_guard lock(st_->mu);
    st_->held.insert(name);
  }
  // Held requests of the type whose requester gave up.
  int Released(const std::string& name) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->released.find(name);
    return it == st_->released.end() ? 0 : it->second;
  }
  int Count(const std::string& name) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->count.find(name);
    return it == st_->count.end() ? 0 : it->second;
  }
  // Handlers of the type that have not returned yet.
  int Running(const std::string& name) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->running.find(name);
    return it == st_->running.end() ? 0 : it->second;
  }
  std::vector<std::uint64_t> Sequences() const {
    std::lock_guard lock(st_->mu);
    return st_->sequences;
  }
  std::vector<int> RangeCounts() const {
    std::lock_guard lock(st_->mu);
    return st_->ranges;
  }
  int MaxActive() const {
    std::lock_guard lock(st_->mu);
    return st_->maxActive;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, int> count, released, running;
    std::set<std::string> held;
    std::vector<std::uint64_t> sequences;
    std::vector<int> ranges;
    int active = 0, maxActive = 0;
  };
  MessageHandler& inner_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace kelvo::common::transfer::testing
