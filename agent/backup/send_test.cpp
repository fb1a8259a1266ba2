// The send path: the chunk reader, the send pool and the differential merge,
// over a real connection pair to an in-process device that keeps a sparse
// image of what it receives, and over the scripted client for the device's
// odd answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <map>
#include <set>

#include "agent/backup/send.h"
#include "agent/backup/stages.h"
#include "agent/backup/testing/conn_client.h"
#include "agent/backup/testing/fake_client.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "agent/snap/snap.h"
#include "common/event/event.h"
#include "common/fs/fs.h"
#include "apipb/v1/api.pb.h"
#include "common/api/testing/pair.h"
#include "common/disk/types/types.h"
#include "common/transfer/types.h"
#include "common/util/clock.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::backup {
namespace {

namespace api = common::api;
namespace pb = devicepb::agent::v1;
using testing::ConnClient;
using testing::FakeClient;

// The full protobuf type names that the scripted client's records carry in their type field. The
// tests compare them before casting a recorded message to its concrete type, so the name and the
// cast have to stay in step.
const std::string kDataRequest = "devicepb.agent.v1.BackupDataRequest";
const std::string kDiffRequest = "devicepb.agent.v1.BackupDiffMergeDataRequest";

// The device's side: a sparse image of one volume, written at the offsets
// the data requests name, and the diff-merge answers computed from it.
struct Device {
  // Guards the fields below: the pool sends up to 16 batches at once over two streams, so handlers
  // may overlap. The tests read the fields without it, which works because sendRanges and
  // transferVolume wait for their sends before they return.
  std::mutex mu;
  // Has to be sized to the whole volume before the first request. string::replace and
  // string_view::substr both throw for an offset past the end, so an image left empty would not
  // grow to fit what arrives.
  std::string image;
  // A set of range starts, so the same range sent twice shows up once. Raw disk data is kept out
  // of it, since its offsets count from the start of the disk and could collide with volume
  // offsets.
  std::set<std::int64_t> received;  // offsets of volume data ranges, over all requests
  std::map<std::int64_t, std::string> raw;  // raw disk data by disk offset
  int dataRequests = 0, envelopeRequests = 0;

  // Both handlers capture this, so the Device must outlive the connection pair it is installed in.
  // The tests get that by declaring the Device first, which destroys it last.
  void routes(api::Router& r) {
    r.Add(pb::BackupDataRequest{}, [this](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) {
      pb::BackupDataRequest req;
      // UnpackTo returns false when the payload is of another type or does not parse. The handler
      // then ends with an error instead of an answer, so the sender sees a failed request and not
      // an acknowledgement.
      if (!m.payload().UnpackTo(&req)) return errs::Status(std::unexpected(errs::New("bad payload")));
      {
        std::lock_guard lock(mu);
        ++dataRequests;
        // Counted once per request, however many ranges it has, so that a test can compare it with
        // dataRequests and see that a backup does not mix the two ways of carrying bytes.
        if (m.data_size() > 0) ++envelopeRequests;
        for (int i = 0; i < req.ranges_size(); ++i) {
          const auto& rg = req.ranges(i);
          // The message's data list runs parallel to the ranges: entry i holds the bytes of range
          // i. Without a list the bytes sit in the range itself. Both branches are existing
          // strings, so the reference binds without a copy.
          const std::string& bytes = m.data_size() > 0 ? m.data(i) : rg.data();
          if (req.data_type() == "raw") {
            raw[rg.offset()] = bytes;
            continue;
          }
          // Count and replacement have the same length, so this overwrites in place and the image
          // keeps its size as long as the range fits. A range at 4096 with 65536 bytes rewrites
          // bytes 4096 to 69631.
          image.replace(static_cast<size_t>(rg.offset()), bytes.size(), bytes);
          received.insert(rg.offset());
        }
      }
      // The answer goes out after the lock's block has ended, so a slow response does not hold up
      // a handler on the other stream. The empty response has no backup status and thus counts as
      // an acceptance.
      return c.Respond(m, pb::BackupDataResponse{});
    });
    r.Add(pb::BackupDiffMergeDataRequest{}, [this](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) {
      pb::BackupDiffMergeDataRequest req;
      if (!m.payload().UnpackTo(&req)) return errs::Status(std::unexpected(errs::New("bad payload")));
      pb::BackupDiffMergeDataResponse resp;
      {
        // Held while hashing, because a data request on the other stream may be replacing bytes of
        // the same image. Without it a hash could cover a half-written range.
        std::lock_guard lock(mu);
        for (const auto& rg : req.ranges()) {
          // One answer per question, echoing offset and length unchanged. The merge drops a chunk
          // only on an exact match of both, so a rounded or clipped length here would make the
          // chunk be sent again.
          auto* out = resp.add_ranges();
          out->set_offset(rg.offset());
          out->set_length(rg.length());
          // Changed means that the hash of the image's bytes differs from the hash the sender
          // computed over its own. Both sides need the same hash function. The string_view keeps
          // substr from copying the range.
          out->set_changed(common::transfer::Hash(std::string_view(image).substr(
                               static_cast<size_t>(rg.offset()), static_cast<size_t>(rg.length()))) != rg.hash());
        }
      }
      return c.Respond(m, resp);
    });
  }
};

// 768 clusters of 4096 bytes make 3145728 bytes. The cluster count is a multiple of 8, so the
// 96-byte bitmaps built from it have no padding bits past the last cluster.
constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kClusters = 768;  // 3 MiB
// Both the longest range and the batch size, 64 KiB, in the connection tests. It is kept small so
// that the used part of a 3 MiB volume needs more batches than the pool has slots.
constexpr std::uint64_t kPieceClusters = 16;

std::string randomBytes(size_t n, unsigned seed) {
  // A fixed seed makes every run use the same bytes, so a failure can be repeated. Different seeds
  // keep the data of different tests apart.
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Fills whole 8-byte words only. If n is not a multiple of 8, the tail stays zero: for n = 12
  // the loop writes bytes 0 to 7 and stops, since 8 + 8 exceeds 12.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

ReadAtFn stringReader(const std::string& src) {
  // Captures src by reference: the string has to outlive the reader, and a later change to it is
  // what the next read returns. Copying would double the memory of tests whose source is tens of
  // MiB.
  return [&src](std::span<char> buf, std::int64_t off) -> errs::Result<size_t> {
    // Zero bytes is the reader's way of saying end of source. This test also has to come before
    // the subtraction below, which is unsigned and would wrap around for an offset past the end.
    if (off >= static_cast<std::int64_t>(src.size())) return size_t{0};
    // A read that crosses the end is cut short and not refused: with a 5120-byte source, 1024
    // bytes asked for at 4608 give 512. The following read at 5120 then reports the end.
    const size_t n = std::min(buf.size(), src.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), src.data() + off, n);
    return n;
  };
}

// An allocation map in the rangers' convention (a clear bit = a cluster to
// read): runs of used and free clusters of mixed lengths.
std::vector<std::uint8_t> usedMap(std::vector<bool>& used) {
  // The engine's sequence is fixed by the C++ standard, and the code takes remainders instead of
  // using a distribution, whose results may differ between libraries. Every call therefore gives
  // the same map.
  std::mt19937 rng(7);
  used.assign(kClusters, false);
  for (std::uint64_t c = 0; c < kClusters;) {
    // Runs of 1 to 40 clusters, in use about two times in three. Two neighbouring runs can be of
    // the same kind and then form one longer run, so code that looks for run starts must go by the
    // map and not by these lengths.
    const std::uint64_t run = 1 + rng() % 40;
    const bool u = rng() % 3 != 0;
    // The last run may reach past the volume, so the fill stops at kClusters. The loop variable
    // still moves on by the full run, which ends the outer loop.
    for (std::uint64_t i = c; i < std::min(kClusters, c + run); ++i) used[i] = u;
    c += run;
  }
  std::vector<std::uint8_t> bits(kClusters / 8, 0);
  for (std::uint64_t c = 0; c < kClusters; ++c) {
    // The lowest bit of a byte is its first cluster, and a set bit means free: a free cluster 10
    // sets mask 4 in byte 1. Starting from zeroed bytes, the used clusters need no work.
    if (!used[c]) bits[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
  }
  return bits;
}

blk::RangerPtr pieces(const std::vector<std::uint8_t>& bits) {
  // The bitmap ranger yields the runs of clear bits and the split ranger cuts each into parts of
  // at most 16 clusters, counted from the run's start: a used run of 40 becomes 16, 16 and 8. A
  // ranger is used up by reading, so each transfer needs a new one.
  return std::make_shared<blk::SplitRanger>(kPieceClusters, std::make_shared<blk::BitmapRanger>(bits));
}

class SendTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals, including its backups, are gone. The 20 seconds bound the
  // wait for background tasks, so a task that does not end fails the test instead of hanging it.
  // EXPECT rather than ASSERT lets cancel still run and release the timer.
  void TearDown() override {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(20));
    EXPECT_TRUE(tasks_->Stop(ctx));
    cancel();
  }
  std::shared_ptr<Backup> backup(api::Client* device, cbk::VolumesAndDisks vd = {}) {
    // Positional, so the order follows the struct's declaration. The second member is the store,
    // left null here; a test that needs one, or a file system or tracker, builds its own
    // BackupDeps. The device is a bare pointer and must outlive the backup.
    BackupDeps d{device, nullptr, tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default()};
    return NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), {}, std::move(vd),
                     false, nullptr);
  }
  // One service for the whole test: a test that loops over cases makes a backup per case on it,
  // and TearDown stops it once for them all.
  task::ServicePtr tasks_ = task::NewService({});
};

SendTarget volumeTarget(std::string_view type, std::atomic<std::int64_t>& acked) {
  // The callback runs on the pool's workers, several at a time, which is why the counter is
  // atomic. It may refer to a local of the test because sendRanges does not return while a
  // callback of its transfer can still run.
  return SendTarget{id::DiskID("d_dddddddddddd"), id::VolumeID("v_vvvvvvvvvvvv"), cbk::BackupType(type),
                    std::string(dataTypeVolume), [&acked](std::int64_t n) { acked += n; }};
}

// A full transfer of every used cluster reaches the device byte-exact, with
// the bytes in the envelope's data list or in the ranges; a differential one
// over the same image then sends exactly the pieces that changed.
TEST_F(SendTest, FullThenDifferentialOverConnection) {
  // The second pass repeats everything with a new device, pair and backup, so neither the image
  // nor the pool's state carries over. Only the way the bytes travel differs, and the image must
  // come out the same.
  for (bool envelope : {false, true}) {
    SCOPED_TRACE(envelope);
    Device dev;
    dev.image.assign(kClusters * kCluster, '\0');
    api::testing::PairOptions po;
    // Opens two streams for backup data, so requests can reach the device's handlers side by side
    // and in an order that differs from the reading order. The checks below therefore go by offset
    // and not by arrival.
    po.streams.push_back(api::DialOptionStream{.Purpose = api::PurposeBackupData, .Count = 2});
    po.server_routes = [&](api::Router& r) { dev.routes(r); };
    auto pair = api::testing::NewPair(std::move(po));
    ASSERT_TRUE(pair) << pair.error()->Text();
    ConnClient client((*pair)->client);
    auto b = backup(&client);
    b->setDeviceSupportsEnvelopeData(envelope);

    std::vector<bool> used;
    // Fills used as well as returning the bits: the bits drive the ranger, while the plain list
    // gives the expected result without going through the bitmap code under test.
    const auto bits = usedMap(used);
    std::string src = randomBytes(kClusters * kCluster, 1);
    std::int64_t usedBytes = 0;
    for (bool u : used) usedBytes += u ? static_cast<std::int64_t>(kCluster) : 0;

    std::atomic<std::int64_t> acked{0};
    // The block count and block size make a 64 KiB batch, the same length the ranger splits to. A
    // range longer than the batch would break the chunker's precondition.
    auto sent = sendRanges(*b, sync::Context::Background(), b->logger(),
                           {stringReader(src), nullptr, pieces(bits), kPieceClusters, kCluster},
                           volumeTarget(cbk::BackupTypeFull, acked));
    ASSERT_FALSE(sent.failure) << sent.failure->err->Text();
    EXPECT_EQ(acked.load(), usedBytes);
    // Compared before the differential pass, since the same backup is used again below and its
    // speed record would go on counting.
    EXPECT_EQ(b->transferSpeed().Size(), usedBytes);
    for (std::uint64_t c = 0; c < kClusters; ++c) {
      // The image started as zeros, so a free cluster that was sent by mistake would show as
      // random bytes here. That makes the loop check both what must arrive and what must not.
      const auto want = used[c] ? src.substr(c * kCluster, kCluster) : std::string(kCluster, '\0');
      ASSERT_EQ(dev.image.substr(c * kCluster, kCluster), want) << "cluster " << c;
    }
    EXPECT_GT(dev.dataRequests, 16);  // more batches than slots: the pool's back-pressure ran
    // All or nothing: with envelope support each request must use the message's data list, and
    // without it none may.
    EXPECT_EQ(dev.envelopeRequests, envelope ? dev.dataRequests : 0);

    // Change two used clusters; the differential sends only their pieces.
    std::set<std::int64_t> changedPieces;
    // Starting points, not the clusters themselves: each moves forward to the next cluster in use,
    // since a change in a free one would not be read. The result is a set, so two clusters in one
    // piece would be expected once.
    for (std::uint64_t c : {5ul, 400ul}) {
      std::uint64_t u = c;
      while (!used[u]) ++u;
      // XOR with a nonzero value is certain to change the byte, which overwriting with a fixed
      // value would not be. One byte is enough, because the merge compares a hash of the whole
      // piece.
      src[u * kCluster + 3] ^= 0x5a;
      // The piece that holds cluster u starts at the start of its used run
      // or kPieceClusters clusters after it.
      std::uint64_t runStart = u;
      while (runStart > 0 && used[runStart - 1]) --runStart;
      // Integer division rounds down to a piece boundary within the run. With a run that starts at
      // 100 and u = 137, 37 / 16 is 2, so the piece starts at cluster 132, byte 540672.
      changedPieces.insert(static_cast<std::int64_t>((runStart + (u - runStart) / kPieceClusters * kPieceClusters) *
                                                     kCluster));
    }
    // Forgets only the offsets of the full transfer. The image has to stay, because the device
    // answers the merge questions from it; cleared, it would report every piece with data as
    // changed.
    dev.received.clear();
    acked = 0;
    // Uses the same backup and so the same send pool. That works because the first transfer left
    // no error: the pool is not reset, and a kept error would drop every batch here.
    sent = sendRanges(*b, sync::Context::Background(), b->logger(),
                      {stringReader(src), nullptr, pieces(bits), kPieceClusters, kCluster},
                      volumeTarget(cbk::BackupTypeDifferential, acked));
    ASSERT_FALSE(sent.failure) << sent.failure->err->Text();
    // Equality of the sets covers both directions: a changed piece that was dropped and an
    // unchanged one that was sent would each fail it.
    EXPECT_EQ(dev.received, changedPieces);
    for (std::uint64_t c = 0; c < kClusters; ++c) {
      // Free clusters are skipped because the source holds random bytes there too, which were not
      // sent; the image still has zeros for them.
      if (!used[c]) continue;
      ASSERT_EQ(dev.image.substr(c * kCluster, kCluster), src.substr(c * kCluster, kCluster)) << c;
    }
    (*pair)->Shutdown();
  }
}

// The chunk reader's end-of-source rules.
TEST_F(SendTest, ChunkerEndOfSource) {
  // Ten blocks, 5120 bytes, so the end of the source lies inside the reach of the ranges below and
  // at a block boundary.
  const std::string src = randomBytes(10 * 512, 2);
  struct Case {
    std::string name;
    blk::Range range;  // in 512-byte blocks
    bool ok;
  };
  // The blocks as bytes: {6, 4} is 3072 to 5120 and ends exactly at the end. {8, 4} gets 1024 of
  // its 2048 bytes before a read returns 0. {12, 2} starts at 6144, so its first read already
  // returns 0. Both shortfalls must be errors, not shorter chunks.
  const std::vector<Case> cases = {
      {"range ending at the end of the source", {6, 4}, true},
      {"range running past the end", {8, 4}, false},
      {"range wholly past the end", {12, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hands out a single range and then the end. A bitmap would not do as simply, since these
    // ranges are meant to lie partly or wholly outside the source.
    struct One final : blk::Ranger {
      blk::Range r;
      bool given = false;
      errs::Result<blk::RangePtr> Next() override {
        if (given) return std::unexpected(errs::EndOfFile());
        given = true;
        return std::make_shared<blk::Range>(r);
      }
    };
    auto one = std::make_shared<One>();
    one->r = c.range;
    // A batch of 8 blocks holds the largest range here. Without a buffer pool passed in, the
    // chunker uses its own.
    Chunker ch(slog::Default(), stringReader(src), one, 8, 512);
    auto batch = ch.Next();
    ASSERT_EQ(batch.has_value(), c.ok) << (batch ? "" : batch.error()->Text());
    if (c.ok) {
      ASSERT_EQ(batch->size(), 1u);
      EXPECT_EQ(std::string((*batch)[0].Data.data(), (*batch)[0].Data.size()), src.substr(6 * 512));
      // The end is reported by a call of its own after the last batch, as an error value and not
      // as an empty batch. Callers have to tell it apart from a real failure with errs::Is.
      EXPECT_TRUE(errs::Is(ch.Next().error(), errs::EndOfFile()));
    } else {
      // Matched as a part of the text, because the chunker may wrap the error with more about
      // where it happened.
      EXPECT_THAT(batch.error()->Text(), ::testing::HasSubstr("unexpected EOF"));
    }
  }
  // A read failure comes back as the error, with where it happened.
  Chunker failing(
      slog::Default(),
      [](std::span<char>, std::int64_t) -> errs::Result<size_t> { return std::unexpected(errs::New("disk gone")); },
      std::make_shared<blk::BitmapRanger>(std::vector<std::uint8_t>{0}), 8, 512);
  // The one zero byte in the bitmap stands for 8 blocks in use, so there is exactly one batch to
  // read and its first read fails.
  auto batch = failing.Next();
  ASSERT_FALSE(batch);
  EXPECT_THAT(batch.error()->Text(), ::testing::HasSubstr("disk gone"));
}

// Batch buffers serve later batches, of this volume or the backup's next
// one, but never while a chunk of their batch lives: a batch held in flight
// keeps its bytes however many batches are read after it, and no two live
// batches share memory.
TEST_F(SendTest, BatchBuffersNeverSharedWhileInFlight) {
  const std::string src = randomBytes(64 * 512, 5);
  // Must be owned by a shared_ptr: the class derives from enable_shared_from_this, and a buffer
  // that comes back needs to find out whether the pool still exists.
  auto buffers = std::make_shared<BatchBuffers>();
  // Makes a new ranger on each call, because a ranger is used up by its chunker. Eight zero bytes
  // are 64 blocks in use, cut into eight ranges that each fill a 4096-byte batch.
  auto allBlocks = [] {
    return std::make_shared<blk::SplitRanger>(
        8, std::make_shared<blk::BitmapRanger>(std::vector<std::uint8_t>(8, 0)));  // 64 blocks, 8 a batch
  };
  std::vector<std::vector<Chunk>> held;  // the batches still in flight
  // Identifies a buffer by the address of its first byte. Each batch here is filled from the start
  // by one range, so the first chunk's address serves as the buffer's.
  std::set<const char*> seen;            // every buffer a batch was read into
  auto check = [&](const std::vector<Chunk>& batch) {
    // The batch's memory as a half-open interval, from the first chunk's first byte to just past
    // the last chunk's end. Two such intervals are apart exactly when one ends at or before the
    // other's start, which is the test in the loop.
    const char* lo = batch.front().Data.data();
    const char* hi = batch.back().Data.data() + batch.back().Data.size();
    for (const auto& h : held) {
      const char* hlo = h.front().Data.data();
      const char* hhi = h.back().Data.data() + h.back().Data.size();
      EXPECT_TRUE(hi <= hlo || hhi <= lo) << "a batch was read into the memory of one still in flight";
    }
    seen.insert(lo);
  };
  // Two volumes of one backup: every second batch stays in flight, the
  // others are sent (dropped) at once.
  for (int volume = 0; volume < 2; ++volume) {
    // Each volume has a chunker of its own but shares the buffers, so what the first volume leaves
    // spare can serve the second.
    Chunker ch(slog::Default(), stringReader(src), allBlocks(), 8, 512, buffers);
    for (int i = 0;; ++i) {
      auto batch = ch.Next();
      // The end has to be tested before the ASSERT below, since it arrives as an error too and
      // would otherwise fail the test after the eighth batch.
      if (!batch && errs::Is(batch.error(), errs::EndOfFile())) break;
      ASSERT_TRUE(batch) << batch.error()->Text();
      ASSERT_FALSE(batch->empty());
      check(*batch);
      // Batches 0, 2, 4 and 6 of each volume stay, eight in all. An odd one dies at the end of its
      // turn and its buffer serves the next: batch 1 leaves B, batch 2 keeps B, batch 3 takes a
      // new C, and so on. Batch 7's buffer passes to the second volume, so nine buffers are seen.
      if (i % 2 == 0) held.push_back(std::move(*batch));
    }
  }
  ASSERT_EQ(held.size(), 8u);
  for (const auto& h : held) {
    for (const auto& c : h) {
      // Compared only after all reading is done. A buffer handed out too early would by now hold
      // the bytes of a later batch, and the chunk's own offset tells what it should hold.
      EXPECT_EQ(std::string(c.Data.data(), c.Data.size()), src.substr(static_cast<size_t>(c.Offset), c.Data.size()));
    }
  }
  // The dropped batches' buffers were used again (one spare between two
  // held batches), across the two volumes: 8 held, 1 reused for the rest.
  EXPECT_EQ(seen.size(), 9u);
  // Those in flight come back once sent; a spare of another size (a volume
  // with other clusters) is not taken, a fresh buffer is.
  held.clear();
  // The eight held buffers join the one already spare. Nine is below maxSpare, 18, so none of them
  // went back to the allocator.
  EXPECT_EQ(buffers->Spare(), 9u);
  // Sixteen blocks of 512 bytes make a batch of 8192 bytes, twice the size of the spares, while
  // the ranges stay at 8 blocks. Only the buffer size changes, which is what Take matches on.
  Chunker other(slog::Default(), stringReader(src), allBlocks(), 16, 512, buffers);
  auto small = other.Next();
  ASSERT_TRUE(small);
  // Read while the new batch is still alive: the count would have dropped to 8 if a spare had been
  // taken. The next check confirms by address that the memory is new.
  EXPECT_EQ(buffers->Spare(), 9u);
  EXPECT_EQ(seen.count(small->front().Data.data()), 0u);
}

// The service warms the process's batch buffers as it starts: a volume's
// batches (clusters of 4 KiB, 4 MiB each) then go into those buffers, as
// many as a backup holds at once, instead of fresh memory that each batch
// would fault in; and they still hold exactly the bytes read.
TEST_F(SendTest, WarmedBatchBuffersServeABackupsBatches) {
  // A run that has ended warms nothing.
  auto [stopped, stop] = sync::WithCancel(sync::Context::Background());
  // Ends the context before the warming starts, so the stop test between buffers must hold already
  // for the first one.
  stop();
  auto pool = std::make_shared<BatchBuffers>();
  WarmBatchBuffers(pool, stopped);
  EXPECT_EQ(pool->Spare(), 0u);
  WarmBatchBuffers(pool, sync::Context::Background());
  const size_t spare = pool->Spare();
  // One buffer for each of the 16 sends in flight and one for the batch being read. It is also
  // within maxSpare, so a warmed buffer is not freed at once on coming back.
  ASSERT_EQ(spare, static_cast<size_t>(sendPoolSlots + 1));
  // 1024 blocks of 4096 bytes give 4 MiB batches aligned to 4096. Size and alignment must both
  // equal those of the warmed buffers, or Take would pass them over and the spare count below
  // would not move.
  constexpr std::uint64_t kBlocks = 1024, kCluster = 4096;
  const std::string src = randomBytes((sendPoolSlots + 1) * kBlocks * kCluster, 4);
  // 68 MiB of source are 17408 clusters and so 2176 bitmap bytes, all clear. Split by 1024
  // clusters they give 17 ranges, one for each warmed buffer.
  auto ranges = std::make_shared<blk::SplitRanger>(
      kBlocks, std::make_shared<blk::BitmapRanger>(std::vector<std::uint8_t>(src.size() / kCluster / 8, 0)));
  Chunker ch(slog::Default(), stringReader(src), ranges, kBlocks, kCluster, pool);
  std::vector<std::vector<Chunk>> held;  // all in flight at once
  for (size_t i = 0; i < sendPoolSlots + 1; ++i) {
    auto batch = ch.Next();
    ASSERT_TRUE(batch) << batch.error()->Text();
    // Each batch must take one spare, so the count runs from 16 after the first batch down to 0
    // after the seventeenth. A count that stands still means a fresh buffer was used.
    EXPECT_EQ(pool->Spare(), spare - i - 1) << "batch " << i << " went into fresh memory";
    for (const auto& c : *batch) {
      EXPECT_EQ(std::string(c.Data.data(), c.Data.size()), src.substr(static_cast<size_t>(c.Offset), c.Data.size()));
    }
    // Keeps the batch alive so that its buffer cannot return. Without this one buffer could serve
    // all batches and the count would prove nothing.
    held.push_back(std::move(*batch));
  }
}

// Batch buffers are not zeroed: a buffer that held another volume's bytes
// serves the next batch, whose chunks must hold exactly the bytes read, in
// exactly the ranges asked for, however the reads come back (short reads)
// and wherever the ranges leave gaps in the batch.
TEST_F(SendTest, ReusedBatchBuffersSendOnlyWhatWasRead) {
  auto buffers = std::make_shared<BatchBuffers>();
  // One repeated byte as the earlier volume's contents, so that bytes left over in a reused buffer
  // are easy to recognise when a comparison below fails.
  const std::string stale(64 * 512, '\xee');
  {
    Chunker first(slog::Default(), stringReader(stale),
                  std::make_shared<blk::SplitRanger>(
                      8, std::make_shared<blk::BitmapRanger>(std::vector<std::uint8_t>(8, 0))),
                  8, 512, buffers);
    // Reads to the end for the side effect. Assigning the next batch releases the one before it,
    // and the end releases the last, so the 0xee-filled buffers are spare afterwards.
    for (auto batch = first.Next(); batch; batch = first.Next()) {
    }
  }
  // A precondition of the test: with nothing spare the second chunker would get fresh memory and
  // the checks below would not touch reuse.
  ASSERT_GT(buffers->Spare(), 0u);
  const std::string src = randomBytes(64 * 512, 9);
  // At most 100 bytes a read.
  ReadAtFn shortReads = [&src](std::span<char> buf, std::int64_t off) -> errs::Result<size_t> {
    if (off >= static_cast<std::int64_t>(src.size())) return size_t{0};
    // 100 does not divide 512, so reads end in the middle of blocks: one block takes five reads of
    // 100 and one of 12. The chunker has to go on from the exact byte where it stopped, which
    // unaligned steps bring out.
    const size_t n = std::min({buf.size(), src.size() - static_cast<size_t>(off), size_t{100}});
    std::memcpy(buf.data(), src.data() + off, n);
    return n;
  };
  // Used blocks (clear bits) with gaps inside and across batches.
  std::vector<std::uint8_t> bits(8, 0xff);
  std::set<std::int64_t> want;
  // Starts from all bits set and clears those of the listed half-open block ranges, 38 blocks in
  // total. The run 40 to 64 is longer than a batch and is split into three ranges of 8; the
  // shorter runs share batches and leave gaps between them in the source.
  for (auto [from, to] : {std::pair{0, 3}, {5, 6}, {9, 16}, {20, 23}, {40, 64}}) {
    for (int blk = from; blk < to; ++blk) {
      bits[blk / 8] &= static_cast<std::uint8_t>(~(1u << (blk % 8)));
      want.insert(blk);
    }
  }
  Chunker ch(slog::Default(), shortReads, std::make_shared<blk::SplitRanger>(8, std::make_shared<blk::BitmapRanger>(bits)),
             8, 512, buffers);
  std::set<std::int64_t> got;
  for (;;) {
    auto batch = ch.Next();
    if (!batch && errs::Is(batch.error(), errs::EndOfFile())) break;
    ASSERT_TRUE(batch) << batch.error()->Text();
    for (const auto& c : *batch) {
      // Offsets and lengths must be whole blocks although the reads were not. This also makes the
      // division by 512 below exact.
      ASSERT_EQ(c.Offset % 512, 0);
      ASSERT_EQ(c.Data.size() % 512, 0u);
      EXPECT_EQ(std::string(c.Data.data(), c.Data.size()), src.substr(static_cast<size_t>(c.Offset), c.Data.size()))
          << "offset " << c.Offset;
      for (std::int64_t b = c.Offset / 512; b < (c.Offset + static_cast<std::int64_t>(c.Data.size())) / 512; ++b) {
        // insert reports whether the block was new, so a block covered by two chunks is noticed
        // even when both hold the right bytes. The comparison at the end then finds blocks that
        // are missing or were not asked for.
        EXPECT_TRUE(got.insert(b).second) << "block " << b << " sent twice";
      }
    }
  }
  EXPECT_EQ(got, want);
}

// A batch's ranges asked for together: however much the pieces reader
// fills, the chunks hold exactly the ranges' bytes (the single reads finish
// what it left short); its first failure fails the batch as a single read's
// would, and nothing after it is read.
TEST_F(SendTest, ChunkerReadsABatchsPiecesTogether) {
  const std::string src = randomBytes(40 * 512, 4);
  // Blocks 0-2, 5, 9-15, 20-22 and 36-39 in batches of 8 blocks: 2 pieces,
  // 1, then 2.
  std::vector<std::uint8_t> bits(5, 0xff);
  // Five bytes of bitmap cover the 40 blocks of the source. The runs are chosen so that some share
  // a batch and some do not, which the expected calls further down spell out.
  for (auto [from, to] : {std::pair{0, 3}, {5, 6}, {9, 16}, {20, 23}, {36, 40}}) {
    for (int blk = from; blk < to; ++blk) bits[blk / 8] &= static_cast<std::uint8_t>(~(1u << (blk % 8)));
  }
  struct Case {
    std::string name;
    // SIZE_MAX stands for no limit, as the reader takes the smaller of this and the piece's
    // length. With 0 the pieces come back empty without an error, which must lead to single reads
    // and not to a failure.
    size_t fill;        // bytes the pieces reader puts in each piece, at most
    int failAt = -1;    // the piece of the first batch whose read fails
    bool pathError = false;
    // Cuts only what the single reads see. In the last case the pieces reader fills nothing, so
    // blocks 36 to 39 are read singly from a source that ends after block 37, and the range comes
    // up two blocks short.
    size_t sourceSize;  // what the single reads see of src
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"pieces read whole", SIZE_MAX, -1, false, src.size(), ""},
      {"pieces left short", 100, -1, false, src.size(), ""},
      {"pieces left unread", 0, -1, false, src.size(), ""},
      {"a piece's file went away", SIZE_MAX, 1, true, src.size(), "file is no longer available"},
      {"a piece's read failed", SIZE_MAX, 1, false, src.size(), "error reading chunk"},
      {"the source ends inside a piece", 0, -1, false, 38 * 512, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = src.substr(0, c.sourceSize);
    std::vector<std::vector<std::pair<std::int64_t, size_t>>> asked;  // per call: the pieces' offsets and lengths
    std::set<std::int64_t> readAlone;
    // Notes the offset of each single read before doing it. The set shows afterwards whether the
    // chunker fell back to this reader at all, and that it did not do so after a failed piece.
    ReadAtFn reader = [&](std::span<char> buf, std::int64_t off) -> errs::Result<size_t> {
      readAlone.insert(off);
      return stringReader(seen)(buf, off);
    };
    ReadPiecesFn pieces = [&](std::span<common::fs::ReadPiece> ps) {
      asked.emplace_back();
      for (size_t i = 0; i < ps.size(); ++i) {
        asked.back().emplace_back(ps[i].offset, ps[i].buf.size());
        // The failure is tied to the first call, since asked has one entry only during it. Index 1
        // is the second piece of that batch, so one piece has already been read whole when the
        // error comes.
        if (asked.size() == 1 && static_cast<int>(i) == c.failAt) {
          // Two kinds of failure that map to different errors: a path error from the file layer
          // means that the source itself is gone, while another error is an ordinary read failure.
          // Both keep their cause in the text, which is checked below.
          ps[i].err = c.pathError ? errs::Err(std::make_shared<common::fs::PathError>(
                                        "readat", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1",
                                        errs::Errno(ENODEV, "")))
                                  : errs::New("sector not found");
          // Stops at the failed piece and leaves later ones untouched, as a reader would that
          // gives up on the first error. The chunker learns of it from the piece's err, since the
          // callback returns nothing.
          return;
        }
        // Fills at most c.fill bytes and reports the number in got. For a piece of 1536 bytes and
        // a limit of 100, the single reads have to supply the other 1436, starting 100 bytes
        // further on.
        const size_t n = std::min(c.fill, ps[i].buf.size());
        auto got = stringReader(src)(ps[i].buf.first(n), ps[i].offset);
        ps[i].got = got.value_or(0);
      }
    };
    Chunker ch(slog::Default(), reader, std::make_shared<blk::SplitRanger>(8, std::make_shared<blk::BitmapRanger>(bits)),
               8, 512, nullptr, pieces);
    std::string error;
    std::map<std::int64_t, std::string> got;
    for (;;) {
      auto batch = ch.Next();
      if (!batch) {
        // The regular end leaves error empty, so an empty string after the loop means that the
        // ranges were read to the end.
        if (!errs::Is(batch.error(), errs::EndOfFile())) error = batch.error()->Text();
        break;
      }
      // Copies the bytes, because the batch dies at the end of this turn and its buffer may be
      // filled with the next one.
      for (const auto& chunk : *batch) got[chunk.Offset] = std::string(chunk.Data.data(), chunk.Data.size());
    }
    if (!c.wantError.empty()) {
      EXPECT_THAT(error, ::testing::HasSubstr(c.wantError));
      if (c.failAt >= 0) {
        // Although the first piece was read whole, no single read may follow: the error of a piece
        // decides the batch before anything left short is completed.
        EXPECT_TRUE(readAlone.empty()) << "read on after a failed piece";
        EXPECT_THAT(error, ::testing::HasSubstr(c.pathError ? "HarddiskVolumeShadowCopy1" : "sector not found"));
      }
      continue;
    }
    ASSERT_EQ(error, "");
    using Asked = std::vector<std::pair<std::int64_t, size_t>>;
    // How the ranges fall into batches of 8 blocks: 3 + 1 blocks fit, and adding the run of 7
    // would make 11. The 7 go alone, as 3 more would make 10. Then 3 + 4 make 7. The range that
    // did not fit is kept for the next batch, so none is lost.
    EXPECT_EQ(asked, (std::vector<Asked>{{{0, 1536}, {2560, 512}}, {{4608, 3584}}, {{10240, 1536}, {18432, 2048}}}));
    EXPECT_EQ(readAlone.empty(), c.fill == SIZE_MAX) << "single reads only for what the pieces left";
    // One chunk for each run, none merged or split. The bytes are compared by the chunk's own
    // length, so the lengths rest on the expected calls above.
    ASSERT_EQ(got.size(), 5u);
    for (const auto& [off, bytes] : got) EXPECT_EQ(bytes, src.substr(static_cast<size_t>(off), bytes.size())) << off;
  }
}

std::vector<Chunk> threeChunks(const std::string& src) {
  std::vector<Chunk> out;
  // The chunks point straight into src and have no buffer to keep them alive, so src must outlive
  // the sends. The caller therefore waits for the pool before its string goes away.
  for (std::int64_t off : {0, 4096, 8192}) out.push_back(Chunk{off, std::span<const char>(src.data() + off, 4096), nullptr});
  return out;
}

// The device's answers to a diff-merge question decide which chunks go; a
// chunk no answer matches exactly is sent.
TEST_F(SendTest, DiffMergeAnswers) {
  const std::string src = randomBytes(3 * 4096, 3);
  // Builds one answer range. The tests pass lengths and offsets that are slightly off on purpose,
  // to show that only an exact match decides about a chunk.
  auto result = [](std::int64_t off, std::int64_t len, bool changed) {
    pb::BackupDiffMergeDataRangeResult r;
    r.set_offset(off);
    r.set_length(len);
    r.set_changed(changed);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<pb::BackupDiffMergeDataRangeResult> ranges;
    std::string status;
    bool errorReply;
    std::vector<std::int64_t> sent;  // offsets that reach a data request
  };
  // In the length mismatch case the answer for 4095 bytes does not match chunk 0, which is sent;
  // chunk 4096 is matched and dropped; chunk 8192 has no answer and is sent. In doubt a chunk goes
  // to the device, because a needless send costs time while a wrong drop would lose data.
  const std::vector<Case> cases = {
      {"no ranges", {}, "", false, {0, 4096, 8192}},
      {"all unchanged: no data request",
       {result(0, 4096, false), result(4096, 4096, false), result(8192, 4096, false)},
       "",
       false,
       {}},
      {"length mismatch keeps the chunk", {result(0, 4095, false), result(4096, 4096, false)}, "", false, {0, 8192}},
      {"first of duplicated results wins", {result(0, 4096, true), result(0, 4096, false)}, "", false, {0, 4096, 8192}},
      {"unknown offsets are ignored", {result(100, 4096, false), result(8192, 4096, false)}, "", false, {0, 4096}},
      {"error reply sends the whole batch", {result(0, 4096, false)}, "", true, {0, 4096, 8192}},
      {"failing sends the whole batch", {result(0, 4096, false)}, "failing", false, {0, 4096, 8192}},
      {"canceling sends nothing", {}, "canceling", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    auto resp = std::make_shared<pb::BackupDiffMergeDataResponse>();
    for (const auto& r : c.ranges) *resp->add_ranges() = r;
    resp->set_backup_status(c.status);
    device.Script(kDiffRequest,
                  FakeClient::Answer{c.errorReply ? errs::Err(errs::New("device says no")) : errs::Err(), resp, nullptr});
    auto b = backup(&device);
    // Goes to the pool directly, without a chunker, as a single differential batch. The backup
    // type makes the worker ask the merge question first; a null callback is allowed.
    b->sendPool().Submit(id::DiskID("d_dddddddddddd"), id::VolumeID("v_vvvvvvvvvvvv"),
                         cbk::BackupType(cbk::BackupTypeDifferential), std::string(dataTypeVolume), threeChunks(src),
                         nullptr);
    // The sends run on workers, so the records are complete only after this wait. It also keeps
    // src alive long enough for the chunks that point into it.
    b->sendPool().Wait();
    std::vector<std::int64_t> sent;
    for (const auto& r : device.Records()) {
      // The merge question is recorded as well. Filtering by type first is what makes the
      // static_cast below valid.
      if (r.type != kDataRequest) continue;
      for (const auto& rg : static_cast<const pb::BackupDataRequest&>(*r.msg).ranges()) sent.push_back(rg.offset());
    }
    EXPECT_EQ(sent, c.sent);
    // A merge that goes wrong does not count as a failed send: neither the error reply nor the
    // failing status leaves an error in the pool, so later batches would still go out.
    EXPECT_FALSE(b->sendPool().ShouldExit());
    // The status changes in the canceling case and in no other. The pool itself records nothing
    // for it, as the line above shows.
    EXPECT_EQ(b->backupStatus() == cbk::BackupStatusCanceling, c.status == "canceling");
  }
}

// A refused send fails the pool with 15000 and the first error; batches
// still waiting for a slot are dropped without a request or a callback.
TEST_F(SendTest, ConcurrentSendsKeepFirstFailure) {
  FakeClient device;
  // Holds back the device's answers until the test fires it. That keeps the first sends in flight,
  // so the state with every slot taken can be reached without relying on timing.
  auto hold = std::make_shared<sync::Event>();
  auto resp = std::make_shared<pb::BackupDataResponse>();
  resp->set_backup_status("failing");
  device.Script(kDataRequest, FakeClient::Answer{nullptr, resp, hold});
  auto b = backup(&device);
  const std::string src = randomBytes(40 * 4096, 4);
  std::atomic<int> callbacks{0};
  SendTarget t{id::DiskID("d_dddddddddddd"), id::VolumeID("v_vvvvvvvvvvvv"), cbk::BackupType(cbk::BackupTypeFull),
               std::string(dataTypeVolume), [&](std::int64_t n) {
                 EXPECT_EQ(n, 0);
                 ++callbacks;
               }};
  std::optional<SendFailure> failed;
  // On a thread of its own, because the reading loop blocks once all 16 slots are taken and the
  // answers are held, while the test still has to fire the event.
  std::thread reader([&] {
    // 40 one-cluster batches against 16 slots.
    failed = sendRanges(*b, sync::Context::Background(), b->logger(),
                        {stringReader(src), nullptr,
                         std::make_shared<blk::SplitRanger>(
                             1, std::make_shared<blk::BitmapRanger>(std::vector<std::uint8_t>(5, 0))),
                         1, 4096},
                        t)
                 .failure;
  });
  // Sixteen requests are as many as can start while the answers are held, so this waits for a full
  // pool. The seventeenth batch can get no slot until a worker ends.
  ASSERT_TRUE(device.WaitFor([](const std::vector<FakeClient::Record>& rs) { return rs.size() == 16; }));
  hold->Fire();
  // Joining before failed is read makes the thread's write to it visible here and ends its use of
  // the locals it refers to.
  reader.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, SendFailure::Kind::Pool);
  EXPECT_EQ(failed->code, cbk::ErrorSendingDataToBox);
  EXPECT_THAT(failed->err->Text(), ::testing::HasSubstr("failing"));
  // The other 24 batches must not have reached the device. That needs a worker to record its
  // failure before it gives its slot back; the other way round, the waiting batch could take the
  // slot and find no error yet.
  EXPECT_EQ(device.Records().size(), 16u);
  // One callback for each request that was sent, none for a batch that was dropped while waiting.
  EXPECT_EQ(callbacks.load(), 16);
}

// A snapshot volume of kClusters 4 KiB clusters plus a tail that is no
// whole cluster, over src.
snapshotVolume volumeOver(const std::string& src, std::uint64_t clusterSize) {
  auto info = std::make_shared<common::disk::types::VolumeInfo>();
  info->BlockSize = clusterSize;
  // The extra 100 bytes are less than a cluster, so they must not turn into a read: 64 clusters of
  // 4096 bytes give a size of 262244, which still holds 64 whole clusters. The source ends at the
  // last of them, so reading the tail would fail.
  info->Size = src.size() + 100;
  auto v = std::make_shared<backupVolume>();
  v->volumeID = id::VolumeID("v_vvvvvvvvvvvv");
  v->info.VolumeInfo = info;
  // The ID stands both in the backup's record and in the description. The disk ID has to equal
  // that of the backup disk a test registers, so that the volume's bytes are counted for the disk
  // too.
  v->info.VolumeID = v->volumeID;
  v->info.DiskID = id::DiskID("d_dddddddddddd");
  v->backupType = cbk::BackupType(cbk::BackupTypeFull);
  // Starts as pending and as a full backup; the incremental tests change the type afterwards.
  // Copies of the snapshotVolume share this one record, so a change through one is seen by the
  // others.
  v->volumeState = cbk::VolumeStatePending;
  snapshotVolume sv;
  sv.volume = v;
  sv.readAt = stringReader(src);
  return sv;
}

// A full volume transfer reads the used clusters but an excluded file's,
// counts the file as excluded, sends the NTFS boot sector to the
// partition's last sector, and ends with every counter at the total.
TEST_F(SendTest, VolumeTransferFull) {
  Device dev;
  dev.image.assign(kClusters * kCluster, '\0');
  api::testing::PairOptions po;
  po.streams.push_back(api::DialOptionStream{.Purpose = api::PurposeBackupData, .Count = 2});
  po.server_routes = [&](api::Router& r) { dev.routes(r); };
  auto pair = api::testing::NewPair(std::move(po));
  ASSERT_TRUE(pair) << pair.error()->Text();
  ConnClient client((*pair)->client);
  // The volume on partition p1 of disk d, 1 MiB into the disk, with 512-byte
  // sectors and one sector after the volume's last whole cluster.
  cbk::DiskInfoWithID disk;
  disk.DiskID = id::DiskID("d_dddddddddddd");
  disk.DiskInfo = std::make_shared<common::disk::types::DiskInfo>();
  disk.DiskInfo->LogicalBlockSize = 512;
  cbk::PartitionInfoWithID part;
  part.PartitionID = id::PartitionID("p_pppppppppppp");
  part.PartitionInfo = std::make_shared<common::disk::types::PartitionInfo>();
  part.PartitionInfo->PartitionDataBytePosition = 1 << 20;
  // One 512-byte sector longer than the volume's whole clusters: 3145728 + 512 = 3146240 bytes.
  // That sector is where the copy of the boot sector belongs, and no cluster overlaps it.
  part.PartitionInfo->LengthBytes = static_cast<std::int64_t>(kClusters * kCluster + 512);
  disk.Partitions.push_back(part);
  cbk::VolumesAndDisks vd;
  vd.Disks.push_back(disk);
  auto b = backup(&client, vd);
  auto bd = std::make_shared<backupDisk>();
  bd->info = disk;
  // Registered so that the transfer can find the disk by its ID and add to its counters, which are
  // compared at the end. The inventory in vd supplies the partition's position.
  b->addDisk(bd);

  std::vector<bool> used;
  const auto freeBits = usedMap(used);  // clear = used
  std::vector<std::uint8_t> usedBits(freeBits.size());
  // The same map turned round. The transfer's ranger yields clear bits, so a clear bit must mean
  // free in the bitmap that lists the free clusters. Passing freeBits itself would make the used
  // clusters count as free.
  for (size_t i = 0; i < freeBits.size(); ++i) usedBits[i] = static_cast<std::uint8_t>(~freeBits[i]);  // clear = free
  // The excluded file: the first used run of at least 8 clusters.
  std::uint64_t fileStart = 0, fileLen = 0;
  // Walks from run to run: e stops at the first free cluster at or after c, and the search goes on
  // behind it. With c = 20 and e = 31 the run has 11 clusters, so the file is placed at 20 to 27
  // and the loop ends.
  for (std::uint64_t c = 0; c < kClusters && fileLen < 8;) {
    std::uint64_t e = c;
    while (e < kClusters && used[e]) ++e;
    if (e - c >= 8) fileStart = c, fileLen = 8;
    c = e + 1;
  }
  // Guards the choice of the map: without a used run of 8 clusters there would be no excluded
  // file, and the rest of the test would pass without testing the exclusion.
  ASSERT_EQ(fileLen, 8u);
  std::vector<std::uint8_t> fileBits(kClusters / 8, 0xff);
  for (std::uint64_t c = fileStart; c < fileStart + fileLen; ++c) fileBits[c / 8] &= static_cast<std::uint8_t>(~(1u << (c % 8)));

  const std::string src = randomBytes(kClusters * kCluster, 5);
  auto sv = volumeOver(src, kCluster);
  // A function that makes a new ranger on each call, since a ranger can be read once and the
  // transfer may need the free clusters more than once. The bitmap is captured by value, so each
  // call starts from the same bits.
  sv.freeClusters = [usedBits] { return std::make_shared<blk::BitmapRanger>(usedBits); };
  sv.excludedFiles = {std::make_shared<blk::BitmapRanger>(fileBits)};
  std::int64_t want = 0;
  for (std::uint64_t c = 0; c < kClusters; ++c) {
    // The expected bytes, worked out from the plain list: in use and not in the file. The file
    // lies wholly within used clusters, so its eight clusters are missing from the total.
    if (used[c] && (c < fileStart || c >= fileStart + fileLen)) want += static_cast<std::int64_t>(kCluster);
  }
  sv.volume->info.PartitionID = part.PartitionID;
  // Decides about the boot sector: on this file system a copy of the volume's first sector is sent
  // for the partition's last one.
  sv.volume->info.VolumeInfo->FileSystem.value = "NTFS";
  // The 512 bytes of the boot sector copy belong to the total, so that processed and sent can end
  // up equal to it.
  sv.volume->bytesTotal = want + 512;
  b->addVolume(sv.volume);

  auto r = transferVolume(*b, sync::Context::Background(), sv);
  ASSERT_TRUE(r) << r.error()->Text();
  EXPECT_EQ(r->first, want + 512);
  // The offset is relative to the disk: the partition's start at 1 MiB plus the 3 MiB of clusters,
  // 4194304.
  const std::int64_t lastSector = (1 << 20) + static_cast<std::int64_t>(kClusters * kCluster);
  ASSERT_EQ(dev.raw.size(), 1u);
  EXPECT_EQ(dev.raw.begin()->first, lastSector);
  // The first 512 bytes of the source, whether or not cluster 0 is in use on the map: the copy
  // does not depend on the cluster transfer.
  EXPECT_EQ(dev.raw.begin()->second, src.substr(0, 512));
  for (std::uint64_t c = 0; c < kClusters; ++c) {
    const bool sent = used[c] && (c < fileStart || c >= fileStart + fileLen);
    // The excluded file's clusters must still be zero in the image, the same as free ones,
    // although the source has data there.
    ASSERT_EQ(dev.image.substr(c * kCluster, kCluster), sent ? src.substr(c * kCluster, kCluster) : std::string(kCluster, '\0'))
        << "cluster " << c;
  }
  std::shared_lock lock(sv.volume->mu);
  EXPECT_EQ(sv.volume->volumeState, cbk::VolumeStateSucceeded);
  EXPECT_EQ(sv.volume->bytesSent, want + 512);
  EXPECT_EQ(sv.volume->bytesProcessed, want + 512);
  EXPECT_EQ(sv.volume->bytesExcluded, static_cast<std::int64_t>(fileLen * kCluster));
  // Released before the disk's lock is taken, so the test does not hold the two together.
  lock.unlock();
  std::shared_lock dlock(bd->mu);
  EXPECT_EQ(bd->bytesSent, want + 512);
  EXPECT_EQ(bd->bytesProcessed, want + 512);
  dlock.unlock();
  (*pair)->Shutdown();
}

// How a volume transfer ends when it cannot finish.
TEST_F(SendTest, VolumeTransferEnds) {
  struct Case {
    std::string name;
    std::uint64_t clusterSize;
    bool deviceFails, cancelled, shortSource;
    std::string state;
    cbk::ErrorCode code;
  };
  // The short source has 10 of 64 clusters, so the single range that covers the volume runs past
  // its end. For 4198400-byte clusters, 1025 pages, the piece length comes out as 0 and there is
  // nothing to read by. The cancelled case is the one that returns a value and leaves the code at
  // none.
  const std::vector<Case> cases = {
      {"device refuses data", 4096, true, false, false, "failed", cbk::ErrorSendingDataToBox},
      {"source shorter than the volume", 4096, false, false, true, "failed", cbk::ErrorUnexpectedEOF},
      {"cluster size of 0", 0, false, false, false, "failed", cbk::ErrorReadingSourceData},
      {"clusters of 4198400 bytes: no piece length", 4198400, false, false, false, "failed", cbk::ErrorReadingSourceData},
      {"cancelled: stays started", 4096, false, true, false, "started", cbk::NoError},
  };
  const std::string src = randomBytes(64 * 4096, 6);
  const std::string shortSrc = src.substr(0, 10 * 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    if (c.deviceFails) {
      auto resp = std::make_shared<pb::BackupDataResponse>();
      resp->set_backup_status("failing");
      device.Script(kDataRequest, FakeClient::Answer{nullptr, resp, nullptr});
    }
    auto b = backup(&device);
    auto sv = volumeOver(src, c.clusterSize);
    if (c.shortSource) sv.readAt = stringReader(shortSrc);
    b->addVolume(sv.volume);
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    // Cancelled before the transfer starts, so the result does not depend on how far the reading
    // would have got.
    if (c.cancelled) cancel();
    auto r = transferVolume(*b, ctx, sv);
    // Called in every case to release the context; in the cancelled case it is the second call.
    cancel();
    EXPECT_EQ(r.has_value(), c.code == cbk::NoError);
    std::shared_lock lock(sv.volume->mu);
    EXPECT_EQ(sv.volume->volumeState, c.state);
    EXPECT_EQ(sv.volume->errorCode, c.code);
  }
}

// A volume is read in pieces of 1024 clusters, fewer for clusters over
// 4 KiB so that a piece stays at 4 MiB (6 KiB clusters: d = 1, 1024): each
// piece of a volume in use throughout is one range of one request.
TEST_F(SendTest, PieceLengthFollowsTheClusterSize) {
  // Clusters over 4 KiB divide 1024 by their size in whole 4 KiB units: 8192 gives 1024 / 2 = 512
  // and 65536 gives 1024 / 16 = 64. For 6144 the unit count rounds down to 1, so the piece stays
  // at 1024 clusters and is 6 MiB long.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      // cluster size, piece in clusters
      {512, 1024},  {1024, 1024},  {2048, 1024},  {4096, 1024}, {6144, 1024},
      {8192, 512}, {16384, 256}, {32768, 128}, {65536, 64}};
  for (const auto& [cluster, piece] : cases) {
    SCOPED_TRACE(cluster);
    FakeClient device;
    auto b = backup(&device);
    // One piece and three clusters more, no cluster free.
    const std::string src = randomBytes(static_cast<size_t>((piece + 3) * cluster), 8);
    auto sv = volumeOver(src, static_cast<std::uint64_t>(cluster));
    b->addVolume(sv.volume);
    auto r = transferVolume(*b, sync::Context::Background(), sv);
    ASSERT_TRUE(r) << r.error()->Text();
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& rec : device.Records()) {
      if (rec.type != kDataRequest) continue;
      for (const auto& rg : static_cast<const pb::BackupDataRequest&>(*rec.msg).ranges()) {
        // The length is taken from the bytes in the range itself, which is where they are while
        // the backup has not been told that the device supports envelope data.
        ranges.emplace_back(rg.offset(), static_cast<std::int64_t>(rg.data().size()));
      }
    }
    // The two batches are sent by different workers, so the order of the records is not fixed.
    // Sorting by offset makes the comparison independent of it.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, piece * cluster},
                                                                          {piece * cluster, 3 * cluster}}));
  }
}

// Which free runs become holes, how they are batched, and what the
// counters count; stage 7's hole-punch and used-bytes totals agree with
// what is sent. Nothing past the volume's last cluster is free, even where
// the bitmap's last byte says so.
TEST_F(SendTest, HolePunching) {
  struct Case {
    std::string name;
    std::uint64_t clusterSize;
    std::vector<std::uint64_t> freeRuns;  // lengths in clusters, one used cluster after each
    bool withDisk, deviceFails;
    std::vector<int> requests;  // ranges per request
    std::int64_t accepted;
    bool endsFree = false;  // the volume ends in its last free run, the bitmap's padding bits clear
  };
  const std::int64_t mib = 1 << 20;
  // The limit is 1 MiB: 255 clusters of 4096 bytes are 1044480 bytes and too short, 256 are
  // exactly enough. With 1 MiB clusters the limit is a single cluster, so runs of 1 and 2 both
  // count, 3 MiB together. 250 runs fill two requests of 100 and leave 50 for the third.
  const std::vector<Case> cases = {
      {"255 clusters of 4 KiB: no hole, no request", 4096, {255}, true, false, {}, 0},
      {"256 clusters of 4 KiB: one hole", 4096, {255, 256}, true, false, {1}, mib},
      {"1 MiB clusters: every run", 1 << 20, {1, 2}, true, false, {2}, 3 * mib},
      {"250 runs in 100, 100 and 50", 4096, std::vector<std::uint64_t>(250, 256), true, false, {100, 100, 50},
       250 * mib},
      {"no backup disk: volume counters only", 4096, {256}, false, false, {1}, mib},
      {"refused batch: counted as sent, not accepted", 4096, {256}, true, true, {1}, 0},
      {"bitmap padding past the last cluster clear: the last hole ends with the volume", 4096, {255, 1, 256}, true,
       false, {1}, mib, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    if (c.deviceFails) {
      auto resp = std::make_shared<pb::BackupDataResponse>();
      resp->set_backup_status("failing");
      device.Script(kDataRequest, FakeClient::Answer{nullptr, resp, nullptr});
    }
    auto b = backup(&device);
    std::vector<bool> used;
    for (auto run : c.freeRuns) {
      // A used cluster after each run keeps neighbouring runs from joining, so each entry of
      // freeRuns stays a run of its own.
      used.insert(used.end(), run, false);
      used.push_back(true);
    }
    // Drops the last used cluster, so the volume ends inside its last free run. For {255, 1, 256}
    // this leaves 514 clusters in 65 bytes, with 6 padding bits. Counted as free, they would make
    // the last hole 262 clusters long, past the end of the volume.
    if (c.endsFree) used.pop_back();
    // Bits past the volume's clusters: set (in use), or clear.
    std::vector<std::uint8_t> bits((used.size() + 7) / 8, c.endsFree ? 0 : 0xff);
    // Sets each real cluster's bit explicitly both ways, because the starting value is chosen for
    // the padding bits and differs between cases.
    for (size_t i = 0; i < used.size(); ++i) {
      if (used[i]) {
        bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      } else {
        bits[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
      }
    }
    ASSERT_TRUE(!c.endsFree || used.size() % 8 != 0) << "the bitmap needs padding bits";
    auto sv = volumeOver(std::string(), c.clusterSize);
    // Replaces the size volumeOver set with a whole number of clusters. The used-bytes check below
    // compares against this size, so a tail would disturb it.
    sv.volume->info->Size = used.size() * c.clusterSize;
    sv.freeClusters = [bits] { return std::make_shared<blk::BitmapRanger>(bits); };
    std::int64_t freeBytes = 0;
    for (bool u : used) freeBytes += u ? 0 : static_cast<std::int64_t>(c.clusterSize);
    std::int64_t holeBytes = 0;
    for (auto run : c.freeRuns) {
      // Uses the same limit as the code under test, so this sum alone would not notice a wrong
      // limit. The fixed request counts and accepted bytes in the table do.
      if (run >= holePunchMinLengthBlocks(c.clusterSize)) holeBytes += static_cast<std::int64_t>(run * c.clusterSize);
    }
    // The totals worked out ahead of the transfer, as bytes and number of holes. They are compared
    // with the same figures that the requests must add up to later, so the plan and the sending
    // cannot drift apart unnoticed.
    auto holeTotals = volumeHolePunchSizes(sv);
    ASSERT_TRUE(holeTotals);
    EXPECT_EQ(*holeTotals, (std::pair<std::int64_t, std::int64_t>{
                               holeBytes, std::accumulate(c.requests.begin(), c.requests.end(), 0)}));
    auto usedBytes = volumeUsedBytes(*b, sv);
    ASSERT_TRUE(usedBytes);
    // All free clusters are subtracted here, including runs too short to be reported as holes:
    // used bytes and hole bytes need not add up to the size of the volume.
    EXPECT_EQ(*usedBytes, static_cast<std::int64_t>(sv.volume->info->Size) - freeBytes);
    backupDisk disk;
    // A null disk is allowed and means that the volume's counters alone are updated.
    const std::int64_t got = holePunchVolume(*b, sync::Context::Background(), c.withDisk ? &disk : nullptr, sv);
    EXPECT_EQ(got, c.accepted);
    std::vector<int> requests;
    std::int64_t tried = 0;
    for (const auto& r : device.Records()) {
      const auto& req = static_cast<const pb::BackupDataRequest&>(*r.msg);
      EXPECT_EQ(req.data_range_type(), "hole");
      EXPECT_EQ(req.disk_id(), "d_dddddddddddd");
      requests.push_back(req.ranges_size());
      for (const auto& rg : req.ranges()) {
        // A hole is described by its length and carries no bytes, which is why the sum uses
        // length() where other tests use the size of the data.
        EXPECT_TRUE(rg.data().empty());
        tried += rg.length();
      }
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(tried, holeBytes);
    std::int64_t count = 0;
    for (int n : c.requests) count += n;
    // The counters go by what was tried, so the refused batch is in them while the function's
    // result leaves it out. In that case this is 1 MiB and got is 0.
    EXPECT_EQ(sv.volume->holePunchBytesSent, tried);
    EXPECT_EQ(sv.volume->holePunchCountSent, count);
    // Without a backup disk the local record must stay untouched at zero.
    EXPECT_EQ(disk.holePunchBytesSent, c.withDisk ? tried : 0);
    EXPECT_EQ(disk.holePunchCountSent, c.withDisk ? count : 0);
  }
}

// ---- incremental transfers ----

constexpr std::string_view kVolumeGUID = "11111111-2222-3333-4444-555555555555";
// The two ends of the change chain: the first is stored as the volume's tracking ID from its last
// backup, the second is what the snapshot set reports for the new one. The tracker below answers
// for this pair and for no other.
constexpr std::string_view kBaseID = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr std::string_view kTargetID = "{AAAAAAAA-0000-0000-0000-000000000002}";

// The snapshot set as the transfer sees it: the volume's new tracking ID.
class TrackingIDSet final : public snap::SnapshotSet {
 public:
  void BackupSuccess() override {}
  errs::Status Close() override { return {}; }
  errs::Result<std::string> SnapshotDevicePath(const id::VolumeID&) const override {
    return std::unexpected(errs::New("no device"));
  }
  std::vector<std::string> SnapshotFiles(const id::VolumeID&) const override { return {}; }
  id::SnapshotID SnapshotID() const override { return {}; }
  errs::Result<std::string> SnapshotMountPath(const id::VolumeID&) const override {
    return std::unexpected(errs::New("no mount path"));
  }
  std::string SnapshotSetID() const override { return "{S}"; }
  // The one method that matters here; it gives the same ID for whatever volume is asked. The path
  // lookups return errors, so a transfer that tried to open the snapshot through this set would
  // fail visibly.
  errs::Result<std::string> TrackingID(const id::VolumeID&) const override { return std::string(kTargetID); }
};

// The driver's side: change files from kBaseID to kTargetID, whose merged
// bitmap leaves out the clusters in unchanged; any other pair of IDs has
// no chain.
class ChainTracker final : public cbt::Tracker {
 public:
  // The ranger built from it yields the clear bits, and those are the unchanged clusters, hence
  // the name. The same bits seen from the other side are the written clusters that the transfer
  // must send.
  std::vector<std::uint8_t> unchanged;  // the merged change bitmap: a set bit = a cluster written
  int calls = 0;
  std::string volumePath;

  errs::Result<cbt::ChangeFileDescription> ChangeFileInfo(const std::string&) override { return no(); }
  errs::Status DeleteTrackingID(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Status Disable(const std::string&) override { return no(); }
  errs::Status DisableShutdownTracking(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingID> EndSnapshot(const std::string&, const cbt::SnapshotSetID&, bool) override {
    return no();
  }
  errs::Result<cbt::IncrementalRanges> Incremental(const cbk::VolumeInfoWithID& volume, const std::string& path,
                                                   const cbt::TrackingID& base,
                                                   const cbt::TrackingID& target) override {
    ++calls;
    volumePath = path;
    // Compares parsed IDs and not text, so the spelling of a stored ID does not matter. An ID that
    // does not parse has already failed before the tracker is asked.
    if (base != *cbt::NewTrackingID(kBaseID) || target != *cbt::NewTrackingID(kTargetID)) {
      // The code, not the text, is what picks the fallback reason: diffMergeReasonFor looks for
      // codes along the error's chain, and this one gives the missing change file reason.
      return std::unexpected(errs::WrapCodeMessage(cbt::ErrCodeVolumeMissingChangeFile,
                                                   "failed to inflate CBT change files while attempting an incremental backup",
                                                   errs::New("no change file for the tracking ID")));
    }
    cbt::IncrementalRanges r;
    r.Ranger = blk::NewBitmapRanger(unchanged);
    // Integer division leaves out the tail that is no whole cluster: (3145728 + 100) / 4096 is
    // 768.
    r.TotalBlocks = volume->Size / volume->BlockSize;
    r.UnchangedBlocks = r.Ranger->Total();
    return r;
  }
  errs::Status PrepareForSnapshot(const std::string&, const cbt::SnapshotSetID&, std::uint32_t) override {
    return no();
  }
  errs::Status Reset(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Result<std::string> State(const std::string&) override { return no(); }
  errs::Result<std::vector<cbt::TrackingID>> TrackingIDs(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingRecord> TrackingInfo(const std::string&, const cbt::TrackingID&) override { return no(); }

 private:
  // Returns the bare unexpected value, which converts to each Result and Status type, so one
  // helper serves all methods. An unplanned call then fails with a text that names the cause.
  static std::unexpected<errs::Err> no() { return std::unexpected(errs::Err(errs::New("not used here"))); }
};

class IncrementalTest : public SendTest {
 protected:
  void SetUp() override {
    // Process ID and test name keep the directories of test processes running side by side apart.
    // Leftovers of an earlier run with the same ID are removed first.
    root_ = std::filesystem::temp_directory_path() /
            ("kelvo-incremental-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // The order matters: the base class first stops the tasks, which may still use the store; then
    // the store is closed; then its directory can be removed.
    SendTest::TearDown();
    db_.reset();
    std::filesystem::remove_all(root_);
  }
  // A fresh store holding the volume with the given tracking facts.
  void store(const std::string& trackingID, std::uint64_t recordedSize, const std::string& finalizing) {
    // Closes the store of the case before, so that its file is not open when it is removed. A
    // backup holds a bare pointer to the store and must be gone by then, which the loops ensure by
    // making one per turn.
    db_.reset();
    std::filesystem::remove(root_ / "agent.db");
    auto opened = db::DB::New((root_ / "agent.db").string(), common::event::NewBus());
    ASSERT_TRUE(opened) << opened.error()->Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->AddVolume(id::VolumeID("v_vvvvvvvvvvvv"), std::string(kVolumeGUID), "C:\\", recordedSize));
    ASSERT_TRUE(db_->UpdateTrackingInfoByGUID(trackingID, recordedSize, "", std::string(kVolumeGUID)));
    // An empty mark means that no finalization was interrupted, so it is not written at all.
    if (!finalizing.empty()) {
      ASSERT_TRUE(db_->SetFinalizingTrackingIDByGUID(finalizing, std::string(kVolumeGUID)));
    }
  }
  std::shared_ptr<Backup> incrementalBackup(api::Client* device, bool osFeatureVersionChanged) {
    // The tracker is passed through a shared_ptr that owns nothing: it is built from an empty
    // owner and a bare pointer, so it does not delete the fixture's member. The fixture outlives
    // the backups of its tests.
    BackupDeps d{device,  db_.get(), tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default(),
                 {.tracker = std::shared_ptr<cbt::Tracker>(std::shared_ptr<void>(), &tracker_)}};
    auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), {}, {},
                       osFeatureVersionChanged, nullptr);
    // The target ID comes from the snapshot set, so without one the incremental check could not
    // get past that step.
    b->setSnapshotSet(std::make_shared<TrackingIDSet>());
    return b;
  }
  std::filesystem::path root_;
  std::unique_ptr<db::DB> db_;
  ChainTracker tracker_;
};

// Why an incremental falls back: each check's reason, the first in order
// when several fail, and a reason the device sent kept. The volume is then
// sent as a differential (its batches diff-merged).
TEST_F(IncrementalTest, FallbackReasons) {
  const std::string src = randomBytes(64 * 4096, 8);
  struct Case {
    std::string name;
    bool featureChanged = false;
    std::string trackingID = std::string(kBaseID);
    std::uint64_t recordedSize = 0;  // 0: the volume's own size
    std::string finalizing, fileSystem = "NTFS", deviceReason;
    std::string reason;
  };
  // Must equal the size volumeOver gives the volume. Otherwise every case that gets as far as the
  // size check would report a resize.
  const std::uint64_t size = src.size() + 100;
  // Some cases fail several checks to pin their order. The first has the update flag, a finalize
  // mark and an empty ID, and reports the update. The mark wins over the empty ID, and the empty
  // ID wins over the size of 5. An ID that parses but has no chain differs from one that does not
  // parse, which has no known code.
  const std::vector<Case> cases = {
      {.name = "OS feature update, before any store lookup",
       .featureChanged = true,
       .trackingID = "",
       .finalizing = "{F}",
       .reason = "An OS feature update occurred since the last backup."},
      {.name = "finalize mark", .trackingID = "", .finalizing = "{F}",
       .reason = "A previous backup was interrupted while finalizing."},
      {.name = "empty tracking ID", .trackingID = "", .recordedSize = 5,
       .reason = "Volume has not yet completed a successful initial backup."},
      {.name = "restart on a file system that loses changes", .fileSystem = "xfs",
       .reason = "The system was restarted since the last backup of this volume."},
      {.name = "resized volume", .recordedSize = size + 4096, .reason = "Volume has been resized."},
      {.name = "missing change file", .trackingID = "{AAAAAAAA-0000-0000-0000-0000000000FF}",
       .reason = "Volume was missing change files."},
      {.name = "stored all-zero ID", .trackingID = "{00000000-0000-0000-0000-000000000000}",
       .reason = "Volume was missing change files."},
      {.name = "unparsable stored ID", .trackingID = "not a guid",
       .reason = "Unrecognized error caused differential merge."},
      {.name = "the device's reason stays", .finalizing = "{F}", .deviceReason = "Because the device says so.",
       .reason = "Because the device says so."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default of 0 in the table is replaced with the real size, so that a case has to ask for
    // a different size on purpose.
    store(c.trackingID, c.recordedSize == 0 ? size : c.recordedSize, c.finalizing);
    FakeClient device;
    auto b = incrementalBackup(&device, c.featureChanged);
    auto sv = volumeOver(src, kCluster);
    sv.volume->backupType = cbk::BackupType(cbk::BackupTypeIncremental);
    // Set before the transfer, as if the device had sent it. The fallback must then leave it
    // alone, although the finalize mark in that case would give a reason of its own.
    sv.volume->diffMergeReason = c.deviceReason;
    sv.volume->info.VolumeInfo->FileSystem.value = c.fileSystem;
    b->addVolume(sv.volume);
    auto r = transferVolume(*b, sync::Context::Background(), sv);
    ASSERT_TRUE(r) << r.error()->Text();
    EXPECT_EQ(sv.volume->backupType, cbk::BackupTypeDifferential);
    EXPECT_EQ(sv.volume->diffMergeReason, c.reason);
    int diffs = 0;
    for (const auto& rec : device.Records()) diffs += rec.type == kDiffRequest;
    // Proves that the change to differential has an effect on the sending and is not just a label:
    // at least one merge question was asked.
    EXPECT_GT(diffs, 0);
  }
}

// A possible incremental sends exactly the clusters written since the last
// backup, free or excluded ones too, then the boot sector and the holes;
// with nothing written it sends no volume data at all.
TEST_F(IncrementalTest, SendsOnlyTheWrittenClusters) {
  const std::string src = randomBytes(kClusters * kCluster, 9);
  std::vector<bool> used;
  const auto freeBits = usedMap(used);
  std::vector<std::uint8_t> usedBits(freeBits.size());
  for (size_t i = 0; i < freeBits.size(); ++i) usedBits[i] = static_cast<std::uint8_t>(~freeBits[i]);
  for (bool nothingWritten : {false, true}) {
    SCOPED_TRACE(nothingWritten);
    std::set<std::uint64_t> written;
    // Includes the first and the last cluster of the volume, a run of three, a single cluster and
    // a pair, so that the ends of the bitmap and short ranges are covered.
    if (!nothingWritten) written = {0, 1, 2, 17, 300, 301, 767};
    // Cluster 17 is free and cluster 300 lies in an excluded file: an
    // incremental sends what was written wherever it lies.
    tracker_.unchanged.assign(kClusters / 8, 0);
    for (auto c : written) tracker_.unchanged[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
    // Here the recorded size is 0, and the transfer is still expected to be incremental, so 0 does
    // not count as a resize.
    store(std::string(kBaseID), 0, "");
    FakeClient device;
    auto b = incrementalBackup(&device, false);
    auto sv = volumeOver(src, kCluster);
    sv.volume->backupType = cbk::BackupType(cbk::BackupTypeIncremental);
    sv.freeClusters = [usedBits] { return std::make_shared<blk::BitmapRanger>(usedBits); };
    std::vector<std::uint8_t> fileBits(kClusters / 8, 0xff);
    // Byte 37 covers clusters 296 to 303, so the excluded file holds both 300 and 301, which were
    // written.
    fileBits[300 / 8] = 0;
    sv.excludedFiles = {std::make_shared<blk::BitmapRanger>(fileBits)};
    sv.volume->bytesTotal = 12345;  // stage 7's figure, replaced
    b->addVolume(sv.volume);
    auto r = transferVolume(*b, sync::Context::Background(), sv);
    ASSERT_TRUE(r) << r.error()->Text();
    EXPECT_EQ(tracker_.volumePath, "\\\\?\\Volume{" + std::string(kVolumeGUID) + "}\\");
    std::set<std::uint64_t> sent;
    int diffs = 0;
    for (const auto& rec : device.Records()) {
      diffs += rec.type == kDiffRequest;
      if (rec.type != kDataRequest) continue;
      const auto& req = static_cast<const pb::BackupDataRequest&>(*rec.msg);
      // Holes carry no bytes, so the data checks below do not apply to them, and their ranges are
      // not clusters that were sent.
      if (req.data_range_type() == "hole") continue;
      for (const auto& rg : req.ranges()) {
        ASSERT_EQ(rg.offset() % kCluster, 0u);
        ASSERT_EQ(rg.data(), src.substr(rg.offset(), rg.data().size()));
        for (std::uint64_t c = rg.offset() / kCluster; c < (rg.offset() + rg.data().size()) / kCluster; ++c) {
          EXPECT_TRUE(sent.insert(c).second) << "cluster sent twice: " << c;
        }
      }
    }
    // With nothing written both sets are empty, which is the check that no volume data goes out at
    // all.
    EXPECT_EQ(sent, written);
    // The tracker has already said what changed, so an incremental asks the device no merge
    // questions.
    EXPECT_EQ(diffs, 0);
    std::shared_lock lock(sv.volume->mu);
    EXPECT_EQ(sv.volume->backupType, cbk::BackupTypeIncremental);
    // The total is counted anew from the written clusters: 7 of 4096 bytes make 28672, and 0 when
    // nothing was written. The earlier figure of 12345 must be gone in both passes.
    EXPECT_EQ(sv.volume->bytesTotal, static_cast<std::int64_t>(written.size() * kCluster));
    EXPECT_EQ(sv.volume->volumeState, cbk::VolumeStateSucceeded);
  }
}

// ---- disk areas outside volumes ----

// A physical disk: its bytes are a function of the offset, so that large
// disks cost no memory.
char diskByte(std::int64_t off) { return static_cast<char>((off * 2654435761u) >> 13); }

class GeneratedDisk final : public common::fs::File {
 public:
  // Reads at failFrom and beyond fail; onRead runs before every read.
  GeneratedDisk(std::int64_t size, std::int64_t failFrom, std::function<void()> onRead)
      : size_(size), failFrom_(failFrom), onRead_(std::move(onRead)) {}
  errs::Status Close() override { return {}; }
  std::uintptr_t Fd() const override { return 0; }
  errs::Result<size_t> Read(std::span<char>) override { return std::unexpected(errs::New("not used")); }
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t off) override {
    // Runs before the read is judged, so a callback that cancels the transfer does so while this
    // read still succeeds. The cancelled case in DiskAreas depends on that order.
    if (onRead_) onRead_();
    // Tests the end of the read and not its start: a read that merely reaches past failFrom fails
    // as a whole and gives no part of its bytes. With failFrom at 0 every read that asks for data
    // fails.
    if (off + static_cast<std::int64_t>(buf.size()) > failFrom_) return std::unexpected(errs::New("device not ready"));
    if (off >= size_) return size_t{0};
    // Cut at the end of the disk like a real read, in 64-bit arithmetic because the disk sizes
    // are; the result is at most the buffer's size and fits size_t.
    const size_t n = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - off));
    for (size_t i = 0; i < n; ++i) buf[i] = diskByte(off + static_cast<std::int64_t>(i));
    return n;
  }
  errs::Result<std::int64_t> Seek(std::int64_t, int) override { return std::unexpected(errs::New("not used")); }
  errs::Status Truncate(std::int64_t) override { return std::unexpected(errs::New("not used")); }
  errs::Result<size_t> Write(std::span<const char>) override { return std::unexpected(errs::New("read only")); }
  errs::Result<size_t> WriteAt(std::span<const char>, std::int64_t) override {
    return std::unexpected(errs::New("read only"));
  }

 private:
  std::int64_t size_, failFrom_;
  std::function<void()> onRead_;
};

// The device calls for physical disks only: \\.\PhysicalDrive0 of the
// given size; other names are not found.
class DiskFS final : public common::fs::FS {
 public:
  std::int64_t size = 0;
  // The largest value means that no read fails. This and onRead are copied into a file as it is
  // opened, so they have to be set before the transfer starts.
  std::int64_t failFrom = std::numeric_limits<std::int64_t>::max();
  std::function<void()> onRead;
  errs::Result<std::unique_ptr<common::fs::File>> OpenFileReadOnly(const std::string& path) override {
    // A disk that cannot be opened is simulated by naming another one; there is no separate switch
    // for it.
    if (path != "\\\\.\\PhysicalDrive0") return std::unexpected(errs::New("the system cannot find the file"));
    return std::unique_ptr<common::fs::File>(std::make_unique<GeneratedDisk>(size, failFrom, onRead));
  }
  bool FileExists(const std::string&) override { return false; }
  errs::Result<bool> FileExistsOrError(const std::string&) override { return no(); }
  errs::Result<std::vector<std::string>> Glob(const std::string&) override { return no(); }
  errs::Status Link(const std::string&, const std::string&) override { return no(); }
  errs::Result<common::fs::FileInfo> Lstat(const std::string&) override { return no(); }
  errs::Status MkdirAll(const std::string&, std::uint32_t) override { return no(); }
  errs::Result<std::string> MkdirTemp(const std::string&) override { return no(); }
  errs::Result<std::unique_ptr<common::fs::File>> OpenFile(const std::string&, int, std::uint32_t) override {
    return no();
  }
  errs::Result<std::vector<common::fs::DirEntry>> ReadDir(const std::string&) override { return no(); }
  errs::Result<std::string> ReadFile(const std::string&) override { return no(); }
  errs::Result<std::string> Readlink(const std::string&) override { return no(); }
  errs::Status Remove(const std::string&) override { return no(); }
  errs::Status RemoveAll(const std::string&) override { return no(); }
  errs::Status Rename(const std::string&, const std::string&) override { return no(); }
  errs::Result<common::fs::FileInfo> Stat(const std::string&) override { return no(); }
  errs::Status Symlink(const std::string&, const std::string&) override { return no(); }
  errs::Status Touch(const std::string&, std::uint32_t) override { return no(); }
  errs::Status WalkDir(const std::string&, const common::fs::WalkDirFunc&) override { return no(); }
  errs::Status WriteFile(const std::string&, std::string_view, std::uint32_t) override { return no(); }
  errs::Status WriteFileAtomic(const std::string&, std::string_view, std::uint32_t) override { return no(); }
  errs::Status RemoveAtomicTemporaries(const std::string&) override { return no(); }
  errs::Result<std::string> WriteTempFile(std::string_view, const std::string&) override { return no(); }

 private:
  static std::unexpected<errs::Err> no() { return std::unexpected(errs::Err(errs::New("not used here"))); }
};

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::string_view kESPType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

cbk::PartitionInfoWithID partition(std::string pid, std::string_view role, std::int64_t ebr, std::int64_t start,
                                   std::int64_t length, std::string volume = "", std::string type = "") {
  cbk::PartitionInfoWithID p;
  p.PartitionID = id::PartitionID(std::move(pid));
  p.PartitionInfo = std::make_shared<common::disk::types::PartitionInfo>();
  p.PartitionInfo->PartitionRole.value = std::string(role);
  // For a logical partition the two positions differ: this one is where its EBR lies, the next
  // where its data begins. For other partitions the tests set both to the same value or leave this
  // one at 0.
  p.PartitionInfo->StartBytePosition = ebr;
  p.PartitionInfo->PartitionDataBytePosition = start;
  p.PartitionInfo->LengthBytes = length;
  p.PartitionInfo->PartitionType = std::move(type);
  // Without a volume the ID stays unset, and that is what makes stage 8 send the partition's own
  // bytes as raw data.
  if (!volume.empty()) p.VolumeID = id::VolumeID(std::move(volume));
  return p;
}

cbk::DiskInfoWithID diskWith(std::string_view layout, std::int64_t size, std::vector<cbk::PartitionInfoWithID> parts) {
  cbk::DiskInfoWithID d;
  d.DiskID = id::DiskID("d_dddddddddddd");
  d.DiskInfo = std::make_shared<common::disk::types::DiskInfo>();
  d.DiskInfo->Device = "\\\\.\\PhysicalDrive0";
  d.DiskInfo->PartitionLayout.value = std::string(layout);
  d.DiskInfo->Size = size;
  d.DiskInfo->LogicalBlockSize = 512;
  // 33 sectors of 512 bytes at the end of the disk, the area the tests expect as the backup GPT.
  // Other layouts have none.
  d.DiskInfo->GPTSpace = layout == "GPT" ? 16896 : 0;
  d.Partitions = std::move(parts);
  return d;
}

// The raw areas that reached the device, as (offset, length), each checked
// byte for byte against the disk; consecutive chunks of one area merge.
std::vector<std::pair<std::int64_t, std::int64_t>> rawAreas(const FakeClient& device) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& rec : device.Records()) {
    if (rec.type != kDataRequest) continue;
    const auto& req = static_cast<const pb::BackupDataRequest&>(*rec.msg);
    if (req.data_type() != "raw") continue;
    // Raw areas belong to a disk and not to a volume, so the request's volume ID must be empty.
    EXPECT_EQ(req.volume_id(), "");
    for (const auto& rg : req.ranges()) {
      for (size_t i = 0; i < rg.data().size(); ++i) {
        if (rg.data()[i] != diskByte(rg.offset() + static_cast<std::int64_t>(i))) {
          ADD_FAILURE() << "raw byte differs at " << rg.offset() + static_cast<std::int64_t>(i);
          // One failure for a chunk is enough; without the break, wrong data would report each of
          // its bytes.
          break;
        }
      }
      const auto len = static_cast<std::int64_t>(rg.data().size());
      // Joins a chunk to the area before it only if it starts exactly where that one ends, going
      // by the order of the records. Areas sent out of disk order, such as 1 MiB first and then 0,
      // stay apart, so the order remains visible in the result.
      if (!out.empty() && out.back().first + out.back().second == rg.offset()) {
        out.back().second += len;
      } else {
        out.emplace_back(rg.offset(), len);
      }
    }
  }
  return out;
}

// Where the area before the first partition ends.
TEST_F(SendTest, PrePartitionEnd) {
  struct Case {
    std::string name;
    std::vector<cbk::PartitionInfoWithID> parts;
    std::int64_t end;
  };
  cbk::PartitionInfoWithID bare;  // listed without its description
  bare.PartitionID = id::PartitionID("p_x");
  // The first case lists the later partition first, so the lowest start has to be found and not
  // the first entry. 101 MiB is the upper limit, 105906176 bytes: one sector beyond it gives the
  // limit. Without a usable partition the area is the first MiB.
  const std::vector<Case> cases = {
      {"first partition at 1 MiB", {partition("p_b", "primary", 0, 5 * kMiB, kMiB), partition("p_a", "primary", 0, kMiB, kMiB)}, kMiB},
      {"at 101 MiB exactly", {partition("p_a", "primary", 0, 101 * kMiB, kMiB)}, 101 * kMiB},
      {"beyond 101 MiB", {partition("p_a", "primary", 0, 101 * kMiB + 512, kMiB)}, 105906176},
      {"no partitions", {}, kMiB},
      {"a partition listed without its description is passed over",
       {bare, partition("p_a", "primary", 0, 2 * kMiB, kMiB)},
       2 * kMiB},
      {"only partitions without a description: as without partitions",
       {bare}, kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    auto b = backup(&device);
    EXPECT_EQ(determinePrePartitionEndOffset(*b, diskWith("GPT", 200 * kMiB, c.parts)), c.end);
  }
}

// Stage 3 then stage 8 over one disk: which areas go, in which order, and
// what each leaves in the disk's record.
TEST_F(SendTest, DiskAreas) {
  struct Case {
    std::string name;
    std::string layout;
    std::vector<cbk::PartitionInfoWithID> parts;
    bool v2 = false;
    bool failGPT = false;  // the disk's last sectors cannot be read
    bool cancelAtFirstRead = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> areas;  // stage 3's, then stage 8's
    std::string pre, nonVolume, gpt, ebr;
    cbk::ErrorCode partitionCode = cbk::NoError;  // of the first backup partition
  };
  const std::int64_t size = 8 * kMiB;
  // Three kinds of partition: the ESP, one with a volume and one without. A partition with a
  // volume must not show up among the raw areas.
  const auto gptDisk = std::vector<cbk::PartitionInfoWithID>{
      partition("p_esp", "primary", kMiB, kMiB, kMiB, "", std::string(kESPType)),
      partition("p_c", "primary", 2 * kMiB, 2 * kMiB, 2 * kMiB, "v_c"),
      partition("p_raw", "primary", 4 * kMiB, 4 * kMiB, kMiB)};
  // The first logical partition's EBR lies where the extended partition starts, and each logical
  // partition's data begins 4096 bytes after its EBR. That leaves the EBR sector and the data as
  // separate areas when the results are joined.
  const auto mbrDisk = std::vector<cbk::PartitionInfoWithID>{
      partition("p_c", "primary", kMiB, kMiB, kMiB, "v_c"),
      partition("p_ext", "extended", 2 * kMiB, 2 * kMiB, 4 * kMiB),
      partition("p_l1", "logical", 2 * kMiB, 2 * kMiB + 4096, kMiB, "v_l1"),
      partition("p_l2", "logical", 3 * kMiB + 4096, 3 * kMiB + 8192, kMiB)};
  // In the V2 case p_l1 is not in the order, yet the sector at 2 MiB is sent, since the EBRs
  // follow the inventory. In the failed GPT case the other reads end at 5 MiB or before, well
  // short of the failing sector. Both dynamic partitions cause a send of the same last MiB.
  const std::vector<Case> cases = {
      {.name = "GPT: ESP once in stage 3, front, backup GPT, partition without volume",
       .layout = "GPT",
       .parts = gptDisk,
       .areas = {{kMiB, kMiB}, {0, kMiB}, {size - 16896, 16896}, {4 * kMiB, kMiB}},
       .pre = "succeeded", .nonVolume = "succeeded", .gpt = "succeeded", .ebr = "not_selected"},
      {.name = "GPT: a failed backup GPT fails nothing else",
       .layout = "GPT",
       .parts = gptDisk,
       .failGPT = true,
       .areas = {{kMiB, kMiB}, {0, kMiB}, {4 * kMiB, kMiB}},
       .pre = "succeeded", .nonVolume = "succeeded", .gpt = "failed", .ebr = "not_selected"},
      {.name = "MBR V1: each logical partition's EBR, data only without a volume",
       .layout = "MBR",
       .parts = mbrDisk,
       .areas = {{0, kMiB}, {2 * kMiB, 512}, {3 * kMiB + 4096, 512}, {3 * kMiB + 8192, kMiB}},
       .pre = "succeeded", .nonVolume = "succeeded", .gpt = "not_selected", .ebr = "succeeded"},
      {.name = "MBR V2: EBRs with the front, the named extended partition refused with 58000",
       .layout = "MBR",
       .parts = {mbrDisk[1], mbrDisk[3]},
       .v2 = true,
       .areas = {{0, kMiB}, {2 * kMiB, 512}, {3 * kMiB + 4096, 512}, {3 * kMiB + 8192, kMiB}},
       .pre = "succeeded", .nonVolume = "succeeded", .gpt = "not_selected", .ebr = "succeeded",
       .partitionCode = cbk::ErrorIncludingExtendedPartition},
      {.name = "cancelled during the front area: it stays started, nothing after it starts",
       .layout = "GPT",
       .parts = gptDisk,
       .cancelAtFirstRead = true,
       .areas = {{0, kMiB}},  // the batch being read when the cancel came
       .pre = "started", .nonVolume = "", .gpt = "", .ebr = ""},
      {.name = "dynamic MBR: the disk's last MiB once per dynamic partition",
       .layout = "MBR",
       .parts = {partition("p_d1", "dynamic", kMiB, kMiB, 2 * kMiB, "v_d"),
                 partition("p_d2", "dynamic", 3 * kMiB, 3 * kMiB, 2 * kMiB, "v_d")},
       .areas = {{0, kMiB}, {size - kMiB, kMiB}, {size - kMiB, kMiB}},
       .pre = "succeeded", .nonVolume = "not_selected", .gpt = "not_selected", .ebr = "not_selected"},
      {.name = "no partitions: the first MiB",
       .layout = "MBR",
       .areas = {{0, kMiB}},
       .pre = "succeeded", .nonVolume = "not_selected", .gpt = "not_selected", .ebr = "not_selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    DiskFS fs;
    fs.size = size;
    // The read of the disk's last 16896 bytes reaches into the failing sector, so the whole backup
    // GPT area fails while everything before it can be read.
    if (c.failGPT) fs.failFrom = size - 512;
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    // The disk's first read cancels the stage's context. That batch is still delivered, and the
    // next area must not start.
    if (c.cancelAtFirstRead) fs.onRead = cancel;
    // The inventory lists every partition; a V2 order names some.
    auto inventory = diskWith(c.layout, size, c.v2 ? mbrDisk : c.parts);
    cbk::VolumesAndDisks vd;
    vd.Disks.push_back(inventory);
    BackupStartRequest req;
    req.IncludePrePartitionData = req.IncludeNonVolumePartitions = true;
    req.BackupRequestV2 = c.v2;
    BackupDeps d{&device, nullptr, tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default(),
                 {.fileSystem = std::shared_ptr<common::fs::FS>(std::shared_ptr<void>(), &fs)}};
    auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), req, vd, false,
                       nullptr);
    auto disk = std::make_shared<backupDisk>();
    // Only the ordered partitions, while the inventory above has the full list for a V2 order. The
    // difference between the two is what the V2 case tests.
    disk->info = diskWith(c.layout, size, c.parts);
    for (const auto& p : c.parts) {
      auto bp = std::make_shared<backupPartition>();
      bp->info = p;
      disk->backupPartitions.push_back(bp);
    }
    b->addDisk(disk);
    // A cancel at the ESP's first read would end stage 3 at once; cancel
    // stage 8 only.
    if (!c.cancelAtFirstRead) {
      ASSERT_TRUE(transferESPData(*b, ctx));
    }
    // Expected to succeed in every case of this table, including the failed backup GPT and the
    // cancel: neither is a failure of the stage.
    ASSERT_TRUE(transferData(*b, ctx));
    cancel();
    // Compared as a sequence, so a wrong order fails as well as a missing or repeated area.
    EXPECT_EQ(rawAreas(device), c.areas);
    std::shared_lock lock(disk->mu);
    EXPECT_EQ(disk->prePartitionDataStatus, c.pre);
    EXPECT_EQ(disk->nonVolumePartitionStatus, c.nonVolume);
    EXPECT_EQ(disk->backupGPTStatus, c.gpt);
    EXPECT_EQ(disk->ebrStatus, c.ebr);
    // The unreadable backup GPT leaves its mark in the area's own status and not in the disk's
    // error code.
    EXPECT_EQ(disk->errorCode, cbk::NoError);
    std::int64_t total = 0;
    for (const auto& a : c.areas) total += a.second;
    // Counts stage 3's bytes as well. An area that could not be read adds nothing, and an area
    // sent twice counts twice.
    EXPECT_EQ(disk->bytesProcessed, total);
    EXPECT_EQ(disk->bytesSent, total);
    lock.unlock();
    if (!disk->backupPartitions.empty()) {
      std::shared_lock pl(disk->backupPartitions[0]->mu);
      // The first backup partition of the V2 case is the extended one, which carries the refusal;
      // in the other cases its code must stay clear.
      EXPECT_EQ(disk->backupPartitions[0]->errorCode, c.partitionCode);
    }
  }
}

// How a disk area fails: the disk's code and the backup's failure.
TEST_F(SendTest, DiskAreaFailures) {
  struct Case {
    std::string name;
    std::string device = "\\\\.\\PhysicalDrive0";
    bool failReads = false, deviceFails = false, cancelled = false, v2 = false;
    cbk::ErrorCode code;
  };
  const std::vector<Case> cases = {
      {.name = "disk cannot be opened", .device = "\\\\.\\PhysicalDrive7", .code = cbk::ErrorOpeningPhysicalDisk},
      {.name = "disk read fails", .failReads = true, .code = cbk::ErrorReadingPhysicalDisk},
      {.name = "device refuses the data", .deviceFails = true, .code = cbk::ErrorSendingDataToBox},
      {.name = "V2 order cancelled during the disks", .cancelled = true, .v2 = true,
       .code = cbk::ErrorRequiredDiskNotPresent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    if (c.deviceFails) {
      auto resp = std::make_shared<pb::BackupDataResponse>();
      resp->set_backup_status("failing");
      device.Script(kDataRequest, FakeClient::Answer{nullptr, resp, nullptr});
    }
    DiskFS fs;
    fs.size = 4 * kMiB;
    // Every read fails from the first byte on, so the disk opens but yields nothing. This
    // separates the read error's code from that of a disk that cannot be opened.
    if (c.failReads) fs.failFrom = 0;
    auto info = diskWith("MBR", 4 * kMiB, {partition("p_a", "primary", kMiB, kMiB, kMiB)});
    info->Device = c.device;
    cbk::VolumesAndDisks vd;
    vd.Disks.push_back(info);
    BackupStartRequest req;
    req.IncludePrePartitionData = req.IncludeNonVolumePartitions = true;
    req.BackupRequestV2 = c.v2;
    BackupDeps d{&device, nullptr, tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default(),
                 {.fileSystem = std::shared_ptr<common::fs::FS>(std::shared_ptr<void>(), &fs)}};
    auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), req, vd, false,
                       nullptr);
    auto disk = std::make_shared<backupDisk>();
    disk->info = info;
    b->addDisk(disk);
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    if (c.cancelled) cancel();
    auto st = transferData(*b, ctx);
    cancel();
    ASSERT_FALSE(st);
    // The code must reach the backup's own status and not just the disk's record, since this is
    // what is reported.
    EXPECT_EQ(b->StatusRequest()->ErrorCode, c.code);
    // After the cancel no area of the disk was at fault, so only the backup's code is checked for
    // that case.
    if (!c.cancelled) {
      std::shared_lock lock(disk->mu);
      EXPECT_EQ(disk->errorCode, c.code);
      EXPECT_EQ(disk->prePartitionDataStatus, "failed");
    }
  }
}

// Stage 8 ends with the first failure of a volume, and with a failure of a
// swap volume's header: the backup is failing with its code, the device
// hears of one failed transfer, and nothing after the failure is sent.
// Stage 9, which reports the transfer's success, runs only after a stage 8
// that succeeded.
TEST_F(SendTest, StageEightEndsWithTheFailure) {
  struct Case {
    std::string name;
    bool swap;
    cbk::ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"a volume's source is short: the volume after it is not sent", false, cbk::ErrorUnexpectedEOF},
      {"a swap volume's header cannot be read", true, cbk::ErrorReadingPhysicalDisk},
  };
  const std::string src = randomBytes(32 * 4096, 9);
  const std::string shortSrc = src.substr(0, 10 * 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient device;
    DiskFS fs;
    fs.size = 4 * kMiB;
    // No read of the physical disk can succeed. The swap case needs that for its header; the short
    // volume has its own reader, and its expected code shows that the disk played no part.
    fs.failFrom = 0;
    auto disk = std::make_shared<backupDisk>();
    disk->info = diskWith("MBR", 4 * kMiB, {partition("p_a", "primary", kMiB, kMiB, kMiB, "v_swap")});
    cbk::VolumesAndDisks vd;
    vd.Disks.push_back(disk->info);
    // The swap volume appears in the inventory alone and is not added as a snapshot volume, so its
    // header has to be read from the disk through its partition.
    if (c.swap) {
      cbk::VolumeInfoWithID swap;
      swap.VolumeID = id::VolumeID("v_swap");
      swap.DiskID = disk->info.DiskID;
      swap.PartitionID = id::PartitionID("p_a");
      swap.VolumeInfo = std::make_shared<common::disk::types::VolumeInfo>();
      swap.VolumeInfo->FileSystem.value = "swap";
      vd.Volumes.push_back(swap);
    }
    BackupDeps d{&device, nullptr, tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default(),
                 {.fileSystem = std::shared_ptr<common::fs::FS>(std::shared_ptr<void>(), &fs)}};
    auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), {}, vd, false,
                       nullptr);
    b->addDisk(disk);
    snapshotVolume failing = volumeOver(shortSrc, 4096), next = volumeOver(src, 4096);
    // Makes the first volume claim the second one's 32 clusters, while its source ends after 10.
    // Left at its own size it would transfer without an error.
    failing.volume->info->Size = next.volume->info->Size;
    // volumeOver gives every volume the same ID. The second needs another one, or its requests
    // could not be told from those of the failing volume.
    next.volume->volumeID = id::VolumeID("v_wwwwwwwwwwww");
    if (!c.swap) {
      for (auto* sv : {&failing, &next}) {
        b->addVolume(sv->volume);
        // The copy shares the volume's record with the original, so the state reached during the
        // transfer is the one registered with addVolume.
        b->addSnapshotVolume(std::make_shared<snapshotVolume>(*sv));
      }
    }
    EXPECT_FALSE(transferData(*b, sync::Context::Background()));
    auto st = b->StatusRequest();
    EXPECT_EQ(st->BackupStatus, cbk::BackupStatusFailing);
    EXPECT_EQ(st->ErrorCode, c.code);
    std::vector<bool> completes;
    for (const auto& rec : device.Records()) {
      if (rec.type == "devicepb.agent.v1.BackupTransferCompleteRequest") {
        completes.push_back(static_cast<const pb::BackupTransferCompleteRequest&>(*rec.msg).success());
      }
      if (rec.type == kDataRequest) {
        // The failing volume's requests are allowed here; a request that names the second volume
        // means that the stage went on after the failure.
        EXPECT_NE(static_cast<const pb::BackupDataRequest&>(*rec.msg).volume_id(), "v_wwwwwwwwwwww");
      }
    }
    // Exactly one message, and it says failure. A second one, or a success, would tell the device
    // something else about the same transfer.
    EXPECT_EQ(completes, std::vector<bool>{false});
  }
}

// A failure after a cancel still tells the device over the connection: a
// second-form order cancelled during its disks fails with 22003, and the
// transfer-complete(false) of its failure processing goes out, is refused
// once and retried until answered, although the stage's context has ended.
TEST_F(SendTest, FailureAfterACancelReachesTheDevice) {
  std::mutex mu;
  std::vector<bool> completes;  // every attempt
  api::testing::PairOptions po;
  po.streams.push_back(api::DialOptionStream{.Purpose = api::PurposeBackupData, .Count = 2});
  po.server_routes = [&](api::Router& r) {
    r.Add(pb::BackupTransferCompleteRequest{}, [&](const sync::Context&, api::Conn& conn, const apipb::v1::Message& m) {
      pb::BackupTransferCompleteRequest req;
      if (!m.payload().UnpackTo(&req)) return errs::Status(std::unexpected(errs::New("bad payload")));
      // Held through the answer, so that the attempt is recorded and the first one singled out in
      // one step. The test reads the list under the same lock.
      std::lock_guard lock(mu);
      completes.push_back(req.success());
      // The first attempt is recorded and then refused with an error, which forces a second one.
      // From then on each attempt is answered.
      if (completes.size() == 1) return errs::Status(std::unexpected(errs::New("device busy")));
      return conn.Respond(m, pb::BackupTransferCompleteResponse{});
    });
  };
  auto pair = api::testing::NewPair(std::move(po));
  ASSERT_TRUE(pair) << pair.error()->Text();
  ConnClient client((*pair)->client);
  auto inventory = diskWith("MBR", 4 * kMiB, {partition("p_a", "primary", kMiB, kMiB, kMiB)});
  cbk::VolumesAndDisks vd;
  vd.Disks.push_back(inventory);
  BackupStartRequest req;
  req.BackupRequestV2 = true;
  // No file system is supplied: the context has ended before the stage starts, so the disk is not
  // expected to be opened.
  BackupDeps d{&client, nullptr, tasks_, &common::util::SystemTime(), nullptr, nullptr, {}, slog::Default()};
  auto b = NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), req, vd, false,
                     nullptr);
  auto disk = std::make_shared<backupDisk>();
  disk->info = inventory;
  b->addDisk(disk);
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // Cancelled before stage 8 begins. The message to the device must therefore go out under
  // something other than this context, or it would be given up at once.
  cancel();
  ASSERT_FALSE(transferData(*b, ctx));
  EXPECT_EQ(b->StatusRequest()->ErrorCode, cbk::ErrorRequiredDiskNotPresent);
  {
    std::lock_guard lock(mu);
    // Two entries, the refused attempt and the answered one. As the list is read right after
    // transferData returned, the retry has to be part of the failure processing and not left to
    // run later.
    EXPECT_EQ(completes, (std::vector<bool>{false, false}));
  }
  (*pair)->Shutdown();
}

}  // namespace
}  // namespace kelvo::agent::backup
