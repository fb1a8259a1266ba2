// A full backup of a mostly used NTFS volume through the backup engine's
// data path (the volume transfer, the chunker, the send pool) over mutual
// TLS on loopback to an in-process device that writes a sparse image with
// the backup device's own store (tools/kelvo-box/store.cpp); against
// ntfsclone's image of the same volume's bytes fed into a loopback TCP
// connection whose reader discards, in the same run. Then an incremental
// after 1 % of the volume's clusters changed (the tracker's merged bitmap
// given, so only the data path is measured). The volume is read through
// the simulated kernel daemon (a real kelvo-simd process), as the agent
// reads a snapshot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/backup/send.h"
#include "agent/backup/stages.h"
#include "agent/backup/testing/conn_client.h"
#include "agent/blk/sources.h"
#include "agent/cbt/tracker.h"
#include "agent/db/db.h"
#include "agent/snap/snap.h"
#include "apipb/v1/api.pb.h"
#include "bench/faults.h"
#include "common/api/testing/pair.h"
#include "common/disk/device/device_posix.h"
#include "common/event/event.h"
#include "common/fs/fs_posix.h"
#include "common/slog/handlers.h"
#include "common/task/service.h"
#include "common/transfer/types.h"
#include "common/util/clock.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/init.h"
#include "tools/kelvo-box/store.h"

namespace {

namespace kb = kelvo::agent::backup;
namespace sk = kelvo::platform::simkernel;
namespace winsim = kelvo::platform::winsim;
namespace device = kelvo::common::disk::device;
namespace api = kelvo::common::api;
namespace errs = kelvo::common::errs;
namespace cbk = kelvo::common::backup;
namespace id = kelvo::common::id;
namespace pb = devicepb::agent::v1;

// Drives backups of one simulated NTFS volume, which the first call to machine() builds and later
// benchmarks share until the process exits. For each iteration backupOnce makes a fresh device
// image, a connection pair and a backup of one volume, hands transferVolume the functions that
// read that volume, and runs the clock for that call. A full backup passes no tracker and no
// database; the incremental passes a tracker with a fixed bitmap and a database file in the
// machine's directory. The reads-only benchmarks run a Chunker over the same clusters with no
// connection, and the ntfsclone one reads a plain copy of the volume made during set-up.
constexpr std::int64_t kMiB = 1 << 20;
// The fill takes 200 of the volume's 256 MiB, about 78 %, so a full backup still has free clusters
// to leave out. Raising kFill to the volume's size would leave no room for NTFS's own structures.
constexpr std::int64_t kVolume = 256 * kMiB;
constexpr std::int64_t kFill = 200 * kMiB;
// The unit of the tracker's bitmap, of the volume's BlockSize and of the chunker's ranges. These
// must agree, since cluster numbers are turned into byte offsets with it.
constexpr std::uint64_t kCluster = 4096;
const std::string kGUIDBraces = "{AAAAAAAA-0000-0000-0000-000000000001}";

// Owns the temporary directory and the power state of the simulated machine. Disk and volume are
// declared before the first power-on; the daemon then runs to take the fill, stops for the raw
// copy, and runs again for the benchmarks.
struct Machine {
  std::string root, guid, volumeImage;
  std::shared_ptr<const winsim::Machine> m;
  std::shared_ptr<device::Devices> dev;
  std::shared_ptr<kelvo::common::fs::FS> fs;
  std::uint64_t size = 0;

  Machine() {
    root = (std::filesystem::temp_directory_path() / ("backup-bench-" + std::to_string(::getpid()))).string();
    // The name holds only the process id, so a directory left by an earlier process with the same
    // id is cleared before the machine is laid out.
    std::filesystem::remove_all(root);
    if (!winsim::InitMachine(root)) std::abort();
    m = std::make_shared<const winsim::Machine>(root);
    sk::Storage s(m);
    sk::DiskParams d;
    // The disk is 264 MiB, 8 MiB more than the volume, because the volume begins at an offset into
    // the disk and not at its first byte.
    d.size = kVolume + 8 * kMiB;
    if (!s.AddDisk(d)) std::abort();
    sk::VolumeParams v;
    v.disk = 0, v.size = kVolume, v.letter = "D";
    if (!s.AddVolume(v)) std::abort();
    // Loaded after both additions, so that the volume's GUID and its place on the disk are the
    // recorded ones. The GUID is kept without braces; the device paths below add them.
    auto t = s.Load();
    guid = t->volumes[0].guid;
    const std::string image = s.ImagePath(t->disks[0]);
    const std::int64_t start = t->volumes[0].extents[0].offset;
    // The fill goes through the daemon's file interface, so the machine has to be on before the
    // file is created and written.
    if (!sk::PowerOn(*m, KELVO_SIMD)) std::abort();
    dev = device::NewOnMachine(m);
    fs = kelvo::common::fs::NewFSOnMachine(m);
    // Mostly used: one large file of varied bytes.
    auto h = dev->CreateFileW("D:\\fill.bin", device::GenericWrite, 0, device::CreateAlways, 0);
    if (!h) std::abort();
    // One buffer serves all 200 writes and is refilled before each. Its size is a multiple of 8,
    // so the 8-byte steps leave no tail, and the fixed seed gives the same content in each
    // process.
    std::vector<std::uint8_t> b(kMiB);
    std::mt19937_64 rng(1);
    for (std::int64_t at = 0; at < kFill; at += kMiB) {
      for (size_t i = 0; i + 8 <= b.size(); i += 8) {
        const auto r = rng();
        std::memcpy(&b[i], &r, 8);
      }
      if (!dev->WriteFile(*h, b, at)) std::abort();
    }
    (void)dev->CloseHandle(*h);
    // The reference reads the same volume's bytes as a file.
    (void)sk::PowerOff(*m);
    volumeImage = root + "/volume.img";
    {
      // Made while the machine is off, so the daemon is not serving the disk during the copy.
      // Reading at start + at and writing in sequence moves the volume's first byte to offset 0 of
      // the new file, which is where ntfsclone looks for the boot sector.
      int in = ::open(image.c_str(), O_RDONLY), out = ::open(volumeImage.c_str(), O_WRONLY | O_CREAT, 0644);
      std::vector<char> buf(kMiB);
      for (std::int64_t at = 0; at < kVolume; at += kMiB) {
        (void)!::pread(in, buf.data(), buf.size(), start + at);
        (void)!::write(out, buf.data(), buf.size());
      }
      ::close(in);
      ::close(out);
    }
    if (!sk::PowerOn(*m, KELVO_SIMD)) std::abort();
    // Both interfaces are made again for the restarted machine, replacing the ones that served the
    // fill.
    dev = device::NewOnMachine(m);
    fs = kelvo::common::fs::NewFSOnMachine(m);
    // That is 268434944 bytes, not a whole number of clusters: divided by 4096 it rounds down to
    // 65535, so the last, partial cluster is in none of the cluster counts below.
    size = kVolume - 512;  // the NTFS backup boot sector lies beyond the volume
  }
  ~Machine() {
    (void)sk::PowerOff(*m);
    std::filesystem::remove_all(root);
  }
};

Machine& machine() {
  // Built on the first call and destroyed at normal process exit, which powers the daemon off and
  // removes the directory. A run whose filter selects no benchmark never builds it.
  static Machine m;
  return m;
}

// The device: kelvo-box's store, which writes every data range into a
// sparse image of the volume and punches its holes; answers nothing else.
// The image is made afresh for each backup, as for a device's first.
struct SparseDevice {
  kelvo::tools::box::ImageStore store;
  explicit SparseDevice(const std::string& root, const std::string& volumeID, std::uint64_t size) : store(root) {
    // Calls of backupOnce share one box directory and one volume ID, so the image of the previous
    // iteration would still be there. It has to go before Prepare, or later iterations would write
    // over blocks that are already allocated.
    std::filesystem::remove(store.ImagePath("volume", volumeID));
    if (!store.Prepare("volume", volumeID, size)) std::abort();
  }
  // The handler keeps a pointer to this device, so the device must outlive the connection that
  // uses the router. backupOnce declares it before the pair for that reason.
  void routes(api::Router& r) {
    r.Add(pb::BackupDataRequest{}, [this](const kelvo::common::sync::Context&, api::Conn& c,
                                          const apipb::v1::Message& m) {
      pb::BackupDataRequest req;
      // Unpacking fails when the payload is of another message type; the handler then returns an
      // error and sends no response.
      if (!m.payload().UnpackTo(&req)) return errs::Status(std::unexpected(errs::Err(errs::New("bad payload"))));
      // The acknowledgement comes after the write, so the time a sender waits for its response
      // includes the device's store.
      if (auto st = store.Write(req, m); !st) return st;
      return c.Respond(m, pb::BackupDataResponse{});
    });
  }
};

// The incremental's tracker: a given merged bitmap.
class GivenTracker final : public kelvo::agent::cbt::Tracker {
 public:
  // One bit for each cluster, lowest bit first: cluster 13 is bit 5 of byte 1. The benchmark fills
  // it once and nothing here changes it, so each iteration sends the same clusters.
  std::vector<std::uint8_t> changed;  // set bit: written
  errs::Result<kelvo::agent::cbt::IncrementalRanges> Incremental(const cbk::VolumeInfoWithID& v, const std::string&,
                                                               const kelvo::agent::cbt::TrackingID&,
                                                               const kelvo::agent::cbt::TrackingID&) override {
    kelvo::agent::cbt::IncrementalRanges r;
    // A bitmap ranger yields the clusters whose bits are clear. Over this bitmap those are the
    // unchanged ones, the ranges to leave out, which is why its total serves as the unchanged
    // count below.
    r.Ranger = kelvo::agent::blk::NewBitmapRanger(changed);
    r.TotalBlocks = v->Size / v->BlockSize;
    r.UnchangedBlocks = r.Ranger->Total();
    return r;
  }
// Overrides a method with one that returns an error, so a transfer that begins to call it gets a
// failure and not an empty success. The signature is a single macro argument: a comma outside its
// parentheses, as in a template with two arguments, would split it.
#define NOT_USED(sig) \
  sig override { return std::unexpected(errs::Err(errs::New("not used"))); }
  NOT_USED(errs::Result<kelvo::agent::cbt::ChangeFileDescription> ChangeFileInfo(const std::string&))
  NOT_USED(errs::Status DeleteTrackingID(const std::string&, const kelvo::agent::cbt::TrackingID&))
  NOT_USED(errs::Status Disable(const std::string&))
  NOT_USED(errs::Status DisableShutdownTracking(const std::string&))
  NOT_USED(errs::Result<kelvo::agent::cbt::TrackingID> EndSnapshot(const std::string&,
                                                                  const kelvo::agent::cbt::SnapshotSetID&, bool))
  NOT_USED(errs::Status PrepareForSnapshot(const std::string&, const kelvo::agent::cbt::SnapshotSetID&, std::uint32_t))
  NOT_USED(errs::Status Reset(const std::string&, const kelvo::agent::cbt::TrackingID&))
  NOT_USED(errs::Result<std::string> State(const std::string&))
  NOT_USED(errs::Result<std::vector<kelvo::agent::cbt::TrackingID>> TrackingIDs(const std::string&))
  NOT_USED(errs::Result<kelvo::agent::cbt::TrackingRecord> TrackingInfo(const std::string&,
                                                                       const kelvo::agent::cbt::TrackingID&))
#undef NOT_USED
};

// Lets the backup run without taking a snapshot. The data comes through the read functions that
// backupOnce sets on the volume, so the two path methods return errors, while the set and tracking
// IDs are fixed strings.
class TargetSet final : public kelvo::agent::snap::SnapshotSet {
 public:
  void BackupSuccess() override {}
  errs::Status Close() override { return {}; }
  errs::Result<std::string> SnapshotDevicePath(const id::VolumeID&) const override {
    return std::unexpected(errs::Err(errs::New("not used")));
  }
  std::vector<std::string> SnapshotFiles(const id::VolumeID&) const override { return {}; }
  id::SnapshotID SnapshotID() const override { return {}; }
  errs::Result<std::string> SnapshotMountPath(const id::VolumeID&) const override {
    return std::unexpected(errs::Err(errs::New("not used")));
  }
  std::string SnapshotSetID() const override { return "{S}"; }
  errs::Result<std::string> TrackingID(const id::VolumeID&) const override {
    return std::string("{AAAAAAAA-0000-0000-0000-000000000002}");
  }
};

// One volume transfer of the given type, timed alone (the connection, the
// backup and the snapshot's handles are made and closed outside the
// timing); the bytes the device acknowledged.
std::int64_t backupOnce(benchmark::State& state, std::string_view type, GivenTracker* tracker,
                        kelvo::agent::db::DB* store) {
  auto& m = machine();
  // Stops the clock while the device, the connection, the backup and the volume's handles are
  // made; it runs again just before the transfer.
  state.PauseTiming();
  SparseDevice box(m.root + "/box", "v_vvvvvvvvvvvv", m.size);
  api::testing::PairOptions po;
  po.transport = api::testing::Transport::kTLS;
  po.streams.push_back(api::DialOptionStream{.Purpose = api::PurposeBackupData, .Count = 2});
  // Captures the device by reference. Locals are destroyed in reverse order, so the pair, and with
  // it this route, goes before the device.
  po.server_routes = [&](api::Router& r) { box.routes(r); };
  auto pair = api::testing::NewPair(std::move(po));
  if (!pair) {
    state.SkipWithError("pair failed");
    state.ResumeTiming();
    return 0;
  }
  kb::testing::ConnClient client((*pair)->client);
  auto tasks = kelvo::common::task::NewService({});
  // The tracker's shared_ptr is made from an empty owner, so it points at the caller's object
  // without ever deleting it. With a null tracker it compares equal to null, which is the full
  // backup's case. The database is a borrowed pointer too; both must outlive this call.
  kb::BackupDeps deps{&client, store, tasks, &kelvo::common::util::SystemTime(), nullptr, nullptr, {},
                      kelvo::common::slog::Default(),
                      {.fileSystem = m.fs,
                       .tracker = std::shared_ptr<kelvo::agent::cbt::Tracker>(std::shared_ptr<void>(), tracker)}};
  auto b = kb::NewBackup(std::move(deps), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID("b_bbbbbbbbbbbb"), {}, {},
                         false, nullptr);
  // Set by hand, since nothing here negotiates it. The device's route hands its store the whole
  // message along with the unpacked request.
  b->setDeviceSupportsEnvelopeData(true);
  b->setSnapshotSet(std::make_shared<TargetSet>());
  auto info = std::make_shared<kelvo::common::disk::types::VolumeInfo>();
  info->BlockSize = kCluster;
  info->Size = m.size;
  info->FileSystem.value = "NTFS";
  auto v = std::make_shared<kb::backupVolume>();
  // Must be the ID the device prepared its image under, and the one the incremental adds to its
  // database.
  v->volumeID = id::VolumeID("v_vvvvvvvvvvvv");
  v->info.VolumeInfo = info;
  v->info.VolumeID = v->volumeID;
  v->info.DiskID = id::DiskID("d_dddddddddddd");
  v->backupType = cbk::BackupType(type);
  b->addVolume(v);
  kb::snapshotVolume sv;
  sv.volume = v;
  auto file = m.fs->OpenFileReadOnly("\\\\?\\Volume{" + m.guid + "}");
  if (!file) std::abort();
  // Shared by the two read functions below, each of which holds a reference, so the file stays
  // open for as long as either of them exists.
  std::shared_ptr<kelvo::common::fs::File> f(std::move(*file));
  sv.readAt = [f](std::span<char> buf, std::int64_t off) { return f->ReadAt(buf, off); };
  sv.readPieces = [f](std::span<kelvo::common::fs::ReadPiece> pieces) { f->ReadPieces(pieces); };
  // A second opening of the same volume, used to get the cluster bitmap; the data is read through
  // the file above.
  auto h = m.dev->CreateFileW("\\\\?\\Volume{" + m.guid + "}\\", device::GenericRead, device::FileShareReadWrite,
                              device::OpenExisting, 0);
  if (!h) std::abort();
  // Carries a copy of the handle and does not close it. The handle is closed by hand after the
  // transfer, and freeClusters must not be used past that point.
  const kelvo::agent::blk::DeviceFile df{m.dev, *h};
  // The ranger is built when the transfer asks for it and not here, so the cost of asking counts
  // as part of the transfer.
  sv.freeClusters = [df] {
    return kelvo::agent::blk::NewFreeRanger(kelvo::agent::blk::NewVolumeBitmapGetter(kelvo::common::slog::Default(), df));
  };
  state.ResumeTiming();
  auto r = kb::transferVolume(*b, kelvo::common::sync::Context::Background(), sv);
  state.PauseTiming();
  if (!r) state.SkipWithError(r.error()->Text().c_str());
  (void)m.dev->CloseHandle(*h);
  std::int64_t read = 0;
  {
    // The volume's own mutex guards the counter, and a shared lock is enough to read it. The block
    // ends the lock before the connection is shut down.
    std::shared_lock lock(v->mu);
    read = v->bytesSent;
  }
  (*pair)->Shutdown();
  // Bounds the stop to 20 seconds, so a task that does not end cannot hold up the benchmark for
  // good.
  auto [ctx, cancel] = kelvo::common::sync::WithTimeout(kelvo::common::sync::Context::Background(), std::chrono::seconds(20));
  (void)tasks->Stop(ctx);
  cancel();
  state.ResumeTiming();
  return read;
}

void BM_FullBackup(benchmark::State& state) {
  std::int64_t bytes = 0;
  // Both pointers are null: no tracker is given, so what to leave out comes from the volume's free
  // clusters.
  for (auto _ : state) bytes += backupOnce(state, cbk::BackupTypeFull, nullptr, nullptr);
  // The rate rests on the bytes sent and not on the volume's 256 MiB, so the clusters left out do
  // not raise it.
  state.SetBytesProcessed(bytes);
}

void BM_Incremental1Percent(benchmark::State& state) {
  auto& m = machine();
  const std::string dbPath = m.root + "/agent.db";
  // The machine's directory outlives a run, so with repetitions the database of the previous one
  // would still be there.
  std::filesystem::remove(dbPath);
  auto store = kelvo::agent::db::DB::New(dbPath, kelvo::common::event::NewBus());
  if (!store) std::abort();
  (void)(*store)->AddVolume(id::VolumeID("v_vvvvvvvvvvvv"), m.guid, "D:\\", m.size);
  (void)(*store)->UpdateTrackingInfoByGUID(kGUIDBraces, m.size, "", m.guid);
  GivenTracker tracker;
  const std::uint64_t clusters = m.size / kCluster;
  // Rounded up to whole bytes: 65535 clusters need (65535 + 7) / 8 = 8192 bytes, which hold one
  // bit more than there are clusters.
  tracker.changed.assign((clusters + 7) / 8, 0);
  std::mt19937 rng(2);
  // Draws 655 clusters, about 2.6 MiB. A cluster drawn twice sets the same bit again, so the
  // number changed may be a little lower.
  for (std::uint64_t i = 0; i < clusters / 100; ++i) {
    const std::uint64_t c = rng() % clusters;
    // For c = 13 this sets bit 5 of byte 1, the mask 0x20.
    tracker.changed[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
  }
  std::int64_t bytes = 0;
  for (auto _ : state) bytes += backupOnce(state, cbk::BackupTypeIncremental, &tracker, store->get());
  state.SetBytesProcessed(bytes);
}

// The same clusters read by the chunker through the file facility, nothing
// sent: the share of the reads in the full backup's time.
void BM_FullBackupReadsOnly(benchmark::State& state) {
  auto& m = machine();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = m.fs->OpenFileReadOnly("\\\\?\\Volume{" + m.guid + "}");
    auto h = m.dev->CreateFileW("\\\\?\\Volume{" + m.guid + "}\\", device::GenericRead,
                                device::FileShareReadWrite, device::OpenExisting, 0);
    if (!file || !h) std::abort();
    std::shared_ptr<kelvo::common::fs::File> f(std::move(*file));
    const kelvo::agent::blk::DeviceFile df{m.dev, *h};
    // Counted in clusters and not in bytes. The ranger and the chunker must get the same value, so
    // that no range is longer than the chunker's piece.
    const std::uint64_t piece = kb::chunkBufSizeBlocks(kCluster);
    // Starts from the whole volume, clusters 0 to 65535 with the end excluded, takes out the free
    // ones, and cuts what remains into pieces.
    auto ranges = std::make_shared<kelvo::agent::blk::SplitRanger>(
        piece, kelvo::agent::blk::NewMergedRanger(
                   {0, m.size / kCluster},
                   kelvo::agent::blk::NewFreeRanger(
                       kelvo::agent::blk::NewVolumeBitmapGetter(kelvo::common::slog::Default(), df))));
    // Gets two ways to read, one range at a time or several pieces together, both on the same file
    // as in the real transfer.
    kb::Chunker chunker(
        kelvo::common::slog::Default(), [f](std::span<char> buf, std::int64_t off) { return f->ReadAt(buf, off); },
        ranges, piece, kCluster, nullptr,
        [f](std::span<kelvo::common::fs::ReadPiece> pieces) { f->ReadPieces(pieces); });
    state.ResumeTiming();
    for (;;) {
      // An empty result marks the end of the ranges. Each batch is dropped after its sizes are
      // added up.
      auto batch = chunker.Next();
      if (!batch) break;
      for (const auto& c : *batch) bytes += static_cast<std::int64_t>(c.Data.size());
    }
    state.PauseTiming();
    (void)m.dev->CloseHandle(*h);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}

// The incremental's clusters read by the chunker through the file facility,
// nothing sent: 1 % of the clusters changed at random lie apart, so each is
// a read of its own (counted), and this shows what those reads cost beside
// the incremental's whole time.
void BM_IncrementalReadsOnly(benchmark::State& state) {
  auto& m = machine();
  const std::uint64_t clusters = m.size / kCluster;
  // The reverse of the tracker's bitmap: all bits start set and the drawn clusters are cleared.
  // Starting from 0xff also keeps the spare last bit, beyond cluster 65534, from counting as a
  // cluster to read.
  std::vector<std::uint8_t> bits((clusters + 7) / 8, 0xff);
  // The same seed, generator and number of draws as in the incremental, so both work on the same
  // clusters.
  std::mt19937 rng(2);
  for (std::uint64_t i = 0; i < clusters / 100; ++i) {
    const std::uint64_t c = rng() % clusters;
    // For c = 13 this clears bit 5 of byte 1, the mask 0xdf.
    bits[c / 8] &= static_cast<std::uint8_t>(~(1u << (c % 8)));
  }
  std::int64_t bytes = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = m.fs->OpenFileReadOnly("\\\\?\\Volume{" + m.guid + "}");
    if (!file) std::abort();
    std::shared_ptr<kelvo::common::fs::File> f(std::move(*file));
    const std::uint64_t piece = kb::chunkBufSizeBlocks(kCluster);
    // Clear bits are the clusters to read.
    auto ranges = std::make_shared<kelvo::agent::blk::SplitRanger>(
        piece, std::make_shared<kelvo::agent::blk::BitmapRanger>(bits));
    kb::Chunker chunker(
        kelvo::common::slog::Default(),
        [f, &reads](std::span<char> buf, std::int64_t off) {
          // Both functions add to one counter, so it holds the sum whichever way the chunker
          // reads: one for a single read, one for each piece of a group.
          ++reads;
          return f->ReadAt(buf, off);
        },
        ranges, piece, kCluster, nullptr,
        [f, &reads](std::span<kelvo::common::fs::ReadPiece> pieces) {
          reads += static_cast<std::int64_t>(pieces.size());
          f->ReadPieces(pieces);
        });
    state.ResumeTiming();
    for (;;) {
      auto batch = chunker.Next();
      if (!batch) break;
      for (const auto& c : *batch) bytes += static_cast<std::int64_t>(c.Data.size());
    }
  }
  // The counter runs over all iterations, so it is divided by their number to give the reads of
  // one pass.
  state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(bytes);
}

// ntfsclone's image of the volume into a loopback TCP connection whose
// reader discards.
void BM_NtfsCloneReference(benchmark::State& state) {
  auto& m = machine();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose a free one; getsockname then writes it into the same
    // structure, which the connect below uses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(ls, 1);
    (void)::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    // Takes the listening socket by value. The connect below need not wait for this thread,
    // because the kernel completes the connection from the listen backlog.
    std::thread reader([ls] {
      int s = ::accept(ls, nullptr, nullptr);
      std::vector<char> buf(kMiB);
      while (::read(s, buf.data(), buf.size()) > 0) {
      }
      ::close(s);
    });
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // ntfsclone writes its image to standard output, read here through a pipe. Its messages are
    // dropped so that they do not mix with the benchmark's report.
    FILE* p = ::popen(("ntfsclone --save-image -o - " + m.volumeImage + " 2>/dev/null").c_str(), "r");
    std::vector<char> buf(kMiB);
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), p);
      if (n == 0) break;
      for (size_t at = 0; at < n;) {
        // A socket may take fewer bytes than it is offered, so the rest of the buffer is offered
        // again from where the last write stopped.
        const ssize_t w = ::write(out, buf.data() + at, n - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      bytes += static_cast<std::int64_t>(n);
    }
    ::pclose(p);
    ::close(out);
    // Has to follow the closing of the writing end: that close ends the reader's loop, and joining
    // earlier would wait forever. The join also puts the draining of the last bytes inside the
    // measured time.
    reader.join();
    ::close(ls);
  }
  state.SetBytesProcessed(bytes);
}

// Real time, because the work is spread over other threads and the daemon's process, which the CPU
// time of the benchmark's own thread would miss. The fixed count of three keeps the library from
// choosing its own number of iterations.
BENCHMARK(BM_FullBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FullBackupReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Incremental1Percent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IncrementalReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NtfsCloneReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the agent and the device set it: without it every
  // encoded request and received message of 4 MiB is a fresh mapping whose
  // pages fault in, which the programs never see.
  kelvo::bench::SetUpAllocator();
  // Set before the benchmarks run, as they pass the default logger to the backup and the chunker;
  // log output would otherwise add to the measured time.
  kelvo::common::slog::SetDefaultHandler(std::make_shared<kelvo::common::slog::DiscardHandler>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The shared machine is destroyed after this return, among the static objects, so the daemon
  // still runs while the library shuts down.
  return 0;
}
