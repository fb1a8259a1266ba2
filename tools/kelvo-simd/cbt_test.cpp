// The change-tracking filter on NTFS volumes of the simulated kernel: change
// files are real files of the volume, found by the handle a process puts
// into its control, their extents checked against the file system's own
// retrieval pointers; and the bitmaps on both sides of every snapshot swap,
// read back from change files, account for every write exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "Src/KelvoCbt/KelvoCbt.h"
#include "Src/common/change_file.h"
#include "Src/common/km_io_user.h"
#include "Src/common/memory_file.h"
#include "common/disk/device/device_posix.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/host.h"
#include "platform/winsim/registry.h"
#include "tools/kelvo-simd/ntfs.h"

#include <nlohmann/json.hpp>

namespace kelvo::tools::simd {
namespace {

namespace sk = platform::simkernel;
namespace cbt = Src::KelvoCbt;
namespace km = Src::common;
namespace errs = common::errs;
using namespace common::disk::device;
using sk::testing::MiB;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kVolumeBytes = 32 * MiB;

std::uint32_t code(const errs::Err& e) {
  auto s = errs::As<errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0xFFFFFFFF;
}

template <typename T>
std::vector<std::uint8_t> Bytes(const T& v) {
  std::vector<std::uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

km::Guid SetID(std::uint32_t n) { return km::Guid{n, 0x7777, 0x2222, {9, 2, 3, 4, 5, 6, 7, 8}}; }

struct FileRun {
  std::uint64_t fileOffset, volumeOffset, length;
};

// NTFS volumes D: and E: whose volumes run the change-tracking filter; the
// kernel serves the agent's device calls over its socket.
class CbtNtfs : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    platform::winsim::RegValue v;
    v.type = platform::winsim::RegType::MultiSz;
    v.strings = {sk::kChangeTrackingFilter};
    ASSERT_TRUE(platform::winsim::Registry(m_).Set(sk::kVolumeClassKey, sk::kUpperFilters, v));
    addDisk("gpt", 64 * MiB);
    sk::VolumeParams d;
    d.disk = 0, d.size = kVolumeBytes, d.letter = "D";
    guid_ = addVolume(d);
    d.size = 16 * MiB, d.letter = "E";
    addVolume(d);
    powerOn();
  }
  void TearDown() override {
    powerOff(true);
    MachineFixture::TearDown();
  }
  void powerOn() {
    kernel_ = std::make_shared<sk::Kernel>(m_);
    kernel_->SetMounter(ntfs::NewMounter());
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
    dev_ = NewOnMachine(m_);
    vol_ = openVolume();
  }
  // Orderly: the filters get their shutdown notice. Otherwise a crash: the
  // kernel goes without one.
  // afterNotices runs once the filters had their notice, while the volumes
  // still take writes.
  void powerOff(bool orderly, const std::function<void()>& afterNotices = {}) {
    if (!kernel_) return;
    dev_.reset();
    server_->Stop();
    thread_.join();
    server_.reset();
    if (orderly) kernel_->Shutdown(afterNotices);
    kernel_.reset();
  }
  // After a boot load the driver reopens its shutdown file on its own
  // thread, as a control on the volume's one-at-a-time control queue. The
  // kernel handle shows the reopen has begun; a control of ours queued
  // behind it returns once the reopen is whole. An orderly shutdown before
  // then saves nothing, and the next boot rightly fails the volume.
  void awaitShutdownFileHeld() {
    for (int i = 0; i < 60000 && km::KmUserOpenKernelHandles() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(km::KmUserOpenKernelHandles(), 1u);
    ASSERT_NE(state(), 99u);
  }
  std::uint32_t state() {
    auto [status, out] = control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_GET_STATE, {}, 4);
    std::uint32_t s = 99;
    if (status == 0 && out.size() == 4) std::memcpy(&s, out.data(), 4);
    return s;
  }
  std::uint32_t headerKind(const std::vector<FileRun>& runs) {
    std::vector<std::uint8_t> b(512);  // a device read takes whole sectors
    auto n = dev_->ReadFile(vol_, b, static_cast<std::int64_t>(runs.front().volumeOffset));
    EXPECT_TRUE(n);
    std::uint32_t kind = 0;
    std::memcpy(&kind, b.data() + 12, 4);
    return kind;
  }

  Handle openVolume(const std::string& name = "\\\\.\\D:") {
    auto h = dev_->CreateFileW(name, GenericRead | GenericWrite, FileShareReadWrite, OpenExisting, 0);
    EXPECT_TRUE(h) << h.error()->Text();
    return h ? *h : 0;
  }
  std::pair<std::uint32_t, std::vector<std::uint8_t>> control(Handle h, std::uint32_t ioctl,
                                                              std::vector<std::uint8_t> in = {},
                                                              size_t outLength = 0) {
    std::vector<std::uint8_t> out(outLength);
    auto n = dev_->DeviceIoControl(h, ioctl, in, out);
    if (!n) return {code(n.error()), {}};
    out.resize(*n);
    return {0, out};
  }
  km::Guid snapshot(std::uint32_t set, const std::function<void()>& atHold = {}) {
    cbt::KELVOCBT_PREPARE_SNAPSHOT_INPUT in{SetID(set), kVolumeBytes / kBlock, kBlock, 0};
    EXPECT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, Bytes(in)).first, 0u);
    EXPECT_EQ(kernel_->SendVolumeControl(guid_, cbt::IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, {}, 0).status, 0u);
    if (atHold) atHold();
    EXPECT_EQ(kernel_->SendVolumeControl(guid_, cbt::IOCTL_VOLSNAP_RELEASE_WRITES, {}, 0).status, 0u);
    cbt::KELVOCBT_END_SNAPSHOT_INPUT end{SetID(set), 1, {}};
    auto [status, out] = control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, Bytes(end), sizeof(km::Guid));
    EXPECT_EQ(status, 0u);
    km::Guid id{};
    if (out.size() == sizeof id) std::memcpy(&id, out.data(), sizeof id);
    return id;
  }

  // A preallocated file of the volume and where its clusters lie.
  Handle createFile(const std::string& path, std::uint64_t bytes, std::vector<FileRun>& runs) {
    auto h = dev_->CreateFileW(path, GenericRead | GenericWrite, FileShareRead, CreateAlways, 0);
    EXPECT_TRUE(h) << h.error()->Text();
    if (!h) return 0;
    std::vector<std::uint8_t> zeros(bytes, 0);
    EXPECT_TRUE(dev_->WriteFile(*h, zeros, 0));
    std::vector<std::uint8_t> vd(96);
    auto n = dev_->DeviceIoControl(*h, FsctlGetNtfsVolumeData, {}, vd);
    EXPECT_TRUE(n);
    std::uint32_t cluster = 0;
    std::memcpy(&cluster, vd.data() + 44, 4);
    std::vector<std::uint8_t> out(16 + 16 * 64);
    std::vector<std::uint8_t> startVcn(8, 0);
    auto r = dev_->DeviceIoControl(*h, FsctlGetRetrievalPointers, startVcn, out);
    EXPECT_TRUE(r);
    std::uint32_t count = 0;
    std::int64_t vcn = 0;
    std::memcpy(&count, out.data(), 4);
    std::memcpy(&vcn, out.data() + 8, 8);
    runs.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::int64_t next = 0, lcn = 0;
      std::memcpy(&next, out.data() + 16 + 16 * i, 8);
      std::memcpy(&lcn, out.data() + 24 + 16 * i, 8);
      runs.push_back({static_cast<std::uint64_t>(vcn) * cluster, static_cast<std::uint64_t>(lcn) * cluster,
                      static_cast<std::uint64_t>(next - vcn) * cluster});
      vcn = next;
    }
    return *h;
  }
  std::vector<std::uint8_t> descriptor(std::uint64_t file, const km::Guid& id, const std::vector<FileRun>& runs) {
    std::vector<std::uint8_t> b(km::KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE + runs.size() * sizeof(km::KELVOCBT_FILE_EXTENT));
    km::KELVOCBT_CHANGE_FILE_DESCRIPTOR d{};
    d.Kind = km::KELVOCBT_CHANGE_FILE_VOLUME;
    d.TrackingID = id;
    d.FileHandle = file;
    for (const FileRun& r : runs) d.TotalBytes += r.length;
    d.ExtentCount = static_cast<std::uint32_t>(runs.size());
    std::memcpy(b.data(), &d, km::KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE);
    for (size_t i = 0; i < runs.size(); ++i) {
      km::KELVOCBT_FILE_EXTENT e{runs[i].fileOffset, runs[i].volumeOffset, runs[i].length};
      std::memcpy(b.data() + km::KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE + i * sizeof e, &e, sizeof e);
    }
    return b;
  }
  // The blocks that the bitmap of the tracking ID holds, as written into
  // the change file and read back from the volume through its extents.
  std::set<std::uint32_t> bitmapBlocks(Handle file, const std::vector<FileRun>& runs, const km::Guid& id) {
    auto [status, out] = control(vol_, km::IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE, descriptor(file, id, runs), 4);
    EXPECT_EQ(status, 0u);
    std::vector<std::uint8_t> bytes;
    for (const FileRun& r : runs) {
      std::vector<std::uint8_t> part(r.length);
      auto n = dev_->ReadFile(vol_, part, static_cast<std::int64_t>(r.volumeOffset));
      EXPECT_TRUE(n);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    km::MemoryChangeFile io(std::move(bytes));
    km::KELVOCBT_CHANGE_FILE_HEADER header;
    std::set<std::uint32_t> blocks;
    EXPECT_EQ(km::ChangeFileReadHeader(&io, &header), km::STATUS_SUCCESS);
    auto collect = [](void* ctx, std::uint64_t, std::uint64_t, std::uint32_t first, std::uint32_t count) {
      for (std::uint32_t b = first; b < first + count; ++b) static_cast<std::set<std::uint32_t>*>(ctx)->insert(b);
      return km::STATUS_SUCCESS;
    };
    EXPECT_EQ(km::ChangeFileEnumerateRuns(&header, &io, collect, &blocks), km::STATUS_SUCCESS);
    return blocks;
  }

  // Tracking on D: with its shutdown file; the scratch file's clusters
  // take the test's raw writes.
  void trackWithShutdownFile() {
    ASSERT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
    t1_ = snapshot(1);
    createFile("\\\\?\\D:\\scratch.bin", 64 * 1024, scratchRuns_);
    Handle file = createFile("\\\\?\\D:\\shutdown.cbt", 1 << 20, shutdownRuns_);
    auto d = descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, shutdownRuns_);
    reinterpret_cast<km::KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(d.data())->Kind = km::KELVOCBT_CHANGE_FILE_SHUTDOWN;
    ASSERT_EQ(control(vol_, km::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, d).first, 0u);
  }
  std::uint64_t scratchBlock(std::uint32_t i) const { return scratchRuns_.front().volumeOffset / kBlock + i; }
  void writeScratch(std::uint32_t i) {
    std::vector<std::uint8_t> data(kBlock, static_cast<std::uint8_t>(0x40 + i));
    ASSERT_TRUE(dev_->WriteFile(vol_, data, static_cast<std::int64_t>(scratchBlock(i) * kBlock)));
  }
  // Bytes of D: in its disk's image, while the machine is off.
  std::int64_t imageOffset(std::uint64_t volumeOffset) const {
    auto t = sk::Storage(m_).Load();
    return t->Volume(guid_)->extents.at(0).offset + static_cast<std::int64_t>(volumeOffset);
  }
  std::vector<std::uint8_t> readImage(std::uint64_t volumeOffset, size_t n) const {
    return imageBytes(0, imageOffset(volumeOffset), n);
  }
  void writeImage(std::uint64_t volumeOffset, const std::vector<std::uint8_t>& bytes) const {
    std::fstream f(image(0), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(imageOffset(volumeOffset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
  }

  std::string guid_;
  km::Guid t1_{};
  std::vector<FileRun> scratchRuns_, shutdownRuns_;
  std::shared_ptr<sk::Kernel> kernel_;
  std::unique_ptr<sk::Server> server_;
  std::thread thread_;
  std::shared_ptr<Devices> dev_;
  Handle vol_ = 0;
};

// A change file is written only where its own clusters lie: extents naming
// other clusters of the volume, a file of another volume, or a handle that
// is no file of the caller are refused, and nothing is written.
TEST_F(CbtNtfs, ChangeFileExtentsMustBeTheFilesOwn) {
  ASSERT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  snapshot(1);
  std::vector<FileRun> runs;
  Handle file = createFile("\\\\?\\D:\\kelvo.cbt", 256 * 1024, runs);
  ASSERT_FALSE(runs.empty());
  std::vector<std::uint8_t> bootBefore(kBlock);
  ASSERT_TRUE(dev_->ReadFile(vol_, bootBefore, 0));

  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> input;
    std::uint32_t expected;
  };
  std::vector<FileRun> e;
  Handle other = createFile("\\\\?\\E:\\kelvo.cbt", 256 * 1024, e);
  const std::vector<Case> cases = {
      {"extents moved onto the boot sector",
       [&] {
         auto moved = runs;
         moved.front().volumeOffset = 0;
         return descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, moved);
       },
       sk::kErrAccessDenied},
      {"a longer extent than the file has",
       [&] {
         auto longer = runs;
         longer.back().length += 1 << 20;
         return descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, longer);
       },
       sk::kErrAccessDenied},
      {"a file on another volume", [&] { return descriptor(other, km::KELVOCBT_CURRENT_TRACKING_ID, e); }, 17},
      {"a volume handle instead of a file", [&] { return descriptor(vol_, km::KELVOCBT_CURRENT_TRACKING_ID, runs); }, 6},
      {"a handle value nobody has", [&] { return descriptor(0x7FFF0, km::KELVOCBT_CURRENT_TRACKING_ID, runs); }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control(vol_, km::IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE, c.input(), 4).first, c.expected);
  }
  std::vector<std::uint8_t> bootAfter(kBlock);
  ASSERT_TRUE(dev_->ReadFile(vol_, bootAfter, 0));
  EXPECT_EQ(bootAfter, bootBefore);
  // The file's own extents are taken.
  EXPECT_EQ(control(vol_, km::IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE,
                    descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, runs), 4)
                .first,
            0u);
}

// Eight writers put every block of a scratch file's clusters down once, in
// random order, while snapshots are taken. At each hold the volume is read:
// the blocks that changed between two holds are exactly the blocks of the
// bitmap that the later swap ended.
TEST_F(CbtNtfs, EveryWriteCountsOnItsSideOfEachSwap) {
  ASSERT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  std::vector<FileRun> changeRuns, scratchRuns;
  Handle changeFile = createFile("\\\\?\\D:\\change.cbt", 256 * 1024, changeRuns);
  Handle scratch = createFile("\\\\?\\D:\\scratch.bin", 4 * MiB, scratchRuns);
  (void)scratch;
  std::vector<std::uint32_t> blocks;  // volume blocks of the scratch file
  for (const FileRun& r : scratchRuns) {
    for (std::uint64_t o = 0; o < r.length; o += kBlock) blocks.push_back(static_cast<std::uint32_t>((r.volumeOffset + o) / kBlock));
  }
  ASSERT_GE(blocks.size(), 1000u);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(24));
  std::set<std::uint32_t> scratchSet(blocks.begin(), blocks.end());

  // Which scratch blocks hold written data right now.
  auto written = [&] {
    std::set<std::uint32_t> out;
    std::vector<std::uint8_t> b(kBlock);
    for (std::uint32_t blk : scratchSet) {
      EXPECT_TRUE(dev_->ReadFile(vol_, b, std::int64_t{blk} * kBlock));
      if (b[0] != 0) out.insert(blk);
    }
    return out;
  };

  std::vector<km::Guid> ids;
  std::vector<std::set<std::uint32_t>> atHold;
  auto take = [&](std::uint32_t set) { ids.push_back(snapshot(set, [&] { atHold.push_back(written()); })); };
  take(1);

  std::atomic<size_t> next{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      Handle h = openVolume();
      std::vector<std::uint8_t> data(kBlock, static_cast<std::uint8_t>(t + 1));
      for (size_t i; (i = next.fetch_add(1)) < blocks.size();) {
        ASSERT_TRUE(dev_->WriteFile(h, data, std::int64_t{blocks[i]} * kBlock));
      }
      (void)dev_->CloseHandle(h);
    });
  }
  // Snapshots while the writers run: each after another share of the
  // blocks was handed out.
  for (std::uint32_t s = 2; s <= 6; ++s) {
    while (next.load() < blocks.size() * (s - 1) / 6) std::this_thread::yield();
    take(s);
  }
  for (auto& w : writers) w.join();
  take(7);

  std::set<std::uint32_t> seen;
  for (size_t k = 1; k < ids.size(); ++k) {
    SCOPED_TRACE(k);
    std::set<std::uint32_t> changed;
    std::set_difference(atHold[k].begin(), atHold[k].end(), atHold[k - 1].begin(), atHold[k - 1].end(),
                        std::inserter(changed, changed.end()));
    std::set<std::uint32_t> marked;
    for (std::uint32_t b : bitmapBlocks(changeFile, changeRuns, ids[k - 1])) {
      if (scratchSet.count(b)) marked.insert(b);
    }
    EXPECT_EQ(marked, changed);
    seen.insert(marked.begin(), marked.end());
  }
  EXPECT_EQ(seen, scratchSet);
}

// Shutdown tracking across power states: an orderly reboot keeps the
// current bitmap (the first read loads it back, the file's header then says
// it was recovered); a crash leaves nothing to load and fails the volume.
TEST_F(CbtNtfs, RebootKeepsTheBitmapCrashFailsTheVolume) {
  ASSERT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  km::Guid t1 = snapshot(1);
  std::vector<FileRun> scratchRuns, shutdownRuns;
  createFile("\\\\?\\D:\\scratch.bin", 64 * 1024, scratchRuns);
  Handle file = createFile("\\\\?\\D:\\shutdown.cbt", 1 << 20, shutdownRuns);
  std::vector<std::uint8_t> data(kBlock, 7);
  ASSERT_TRUE(dev_->WriteFile(vol_, data, static_cast<std::int64_t>(scratchRuns.front().volumeOffset)));
  auto d = descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, shutdownRuns);
  reinterpret_cast<km::KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(d.data())->Kind = km::KELVOCBT_CHANGE_FILE_SHUTDOWN;
  ASSERT_EQ(control(vol_, km::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, d).first, 0u);

  powerOff(true);
  powerOn();
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_ENABLED);  // nothing read yet
  EXPECT_EQ(headerKind(shutdownRuns), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_TRACKING);
  auto [is, out] = control(vol_, km::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, Bytes(km::KELVOCBT_CURRENT_TRACKING_ID),
                           sizeof(km::KELVOCBT_TRACKING_ID_INFO));
  ASSERT_EQ(is, 0u);
  km::KELVOCBT_TRACKING_ID_INFO info{};
  std::memcpy(&info, out.data(), sizeof info);
  EXPECT_TRUE(info.TrackingID == t1);
  // The write before the reboot is still in the bitmap.
  std::vector<FileRun> changeRuns;
  Handle change = createFile("\\\\?\\D:\\change.cbt", 256 * 1024, changeRuns);
  auto blocks = bitmapBlocks(change, changeRuns, km::KELVOCBT_CURRENT_TRACKING_ID);
  EXPECT_TRUE(blocks.count(static_cast<std::uint32_t>(scratchRuns.front().volumeOffset / kBlock)));

  powerOff(false);
  powerOn();
  EXPECT_EQ(headerKind(shutdownRuns), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_FAILED);
}

// After the load the driver opens the shutdown file again by its name on
// NTFS, so the next orderly shutdown saves again and the boot after it goes
// on with the same tracking ID. In safe mode the save is used up all the
// same, but the volume fails.
TEST_F(CbtNtfs, ReopenedFileSavesAgainSafeModeFails) {
  ASSERT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  km::Guid t1 = snapshot(1);
  std::vector<FileRun> scratchRuns, shutdownRuns;
  createFile("\\\\?\\D:\\scratch.bin", 64 * 1024, scratchRuns);
  Handle file = createFile("\\\\?\\D:\\shutdown.cbt", 1 << 20, shutdownRuns);
  auto d = descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, shutdownRuns);
  reinterpret_cast<km::KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(d.data())->Kind = km::KELVOCBT_CHANGE_FILE_SHUTDOWN;
  ASSERT_EQ(control(vol_, km::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, d).first, 0u);
  ASSERT_TRUE(dev_->CloseHandle(file));

  powerOff(true);
  powerOn();
  ASSERT_EQ(km::KmUserOpenKernelHandles(), 0u);
  EXPECT_EQ(headerKind(shutdownRuns), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  ASSERT_EQ(state(), cbt::KELVOCBT_STATE_TRACKING);
  ASSERT_NO_FATAL_FAILURE(awaitShutdownFileHeld());
  std::vector<std::uint8_t> data(kBlock, 7);
  ASSERT_TRUE(dev_->WriteFile(vol_, data, static_cast<std::int64_t>(scratchRuns.front().volumeOffset)));

  powerOff(true);
  powerOn();
  EXPECT_EQ(headerKind(shutdownRuns), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_TRACKING);
  auto [is, out] = control(vol_, km::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, Bytes(km::KELVOCBT_CURRENT_TRACKING_ID),
                           sizeof(km::KELVOCBT_TRACKING_ID_INFO));
  ASSERT_EQ(is, 0u);
  km::KELVOCBT_TRACKING_ID_INFO info{};
  std::memcpy(&info, out.data(), sizeof info);
  EXPECT_TRUE(info.TrackingID == t1);
  std::vector<FileRun> changeRuns;
  Handle change = createFile("\\\\?\\D:\\change.cbt", 256 * 1024, changeRuns);
  auto blocks = bitmapBlocks(change, changeRuns, km::KELVOCBT_CURRENT_TRACKING_ID);
  EXPECT_TRUE(blocks.count(static_cast<std::uint32_t>(scratchRuns.front().volumeOffset / kBlock)));
  ASSERT_TRUE(dev_->CloseHandle(change));
  ASSERT_NO_FATAL_FAILURE(awaitShutdownFileHeld());

  powerOff(true);
  ASSERT_TRUE(platform::winsim::SetFact(*m_, "safe_boot", true));
  powerOn();
  EXPECT_EQ(headerKind(shutdownRuns), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_FAILED);
}

// Orderly reboots of a volume whose saved bitmap is loaded at boot, each
// followed at once by a file call and a shadow copy. The file call's mount
// does the first read, which loads the bitmap; the driver then reopens its
// shutdown file by name, a file-system call of its own, on whichever
// thread its queue hands it to (the reader's, or its own while the reader
// mounts or a copy quiets the volume). None of them may wait for another.
// A hang is reported by the watchdog instead of the test's time limit.
TEST_F(CbtNtfs, RebootsWithFileCallsRightAfterEachBoot) {
  constexpr int kReboots = 10;  // --gtest_repeat multiplies it for a long run
  ASSERT_EQ(control(vol_, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  snapshot(1);
  std::vector<FileRun> shutdownRuns;
  Handle file = createFile("\\\\?\\D:\\shutdown.cbt", 1 << 20, shutdownRuns);
  auto d = descriptor(file, km::KELVOCBT_CURRENT_TRACKING_ID, shutdownRuns);
  reinterpret_cast<km::KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(d.data())->Kind = km::KELVOCBT_CHANGE_FILE_SHUTDOWN;
  ASSERT_EQ(control(vol_, km::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, d).first, 0u);
  ASSERT_TRUE(dev_->CloseHandle(file));

  std::mutex mu;
  std::condition_variable cv;
  int progress = 0;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    for (int seen = -1; !finished;) {
      if (seen == progress) {
        std::fprintf(stderr, "hung after %d reboots\n", progress);
        std::abort();
      }
      seen = progress;
      cv.wait_for(lock, std::chrono::seconds(90), [&] { return finished || progress != seen; });
    }
  });
  for (int i = 0; i < kReboots; ++i) {
    powerOff(true);
    powerOn();
    auto h = dev_->CreateFileW("\\\\?\\D:\\after-boot.txt", GenericRead | GenericWrite, FileShareReadWrite,
                               OpenAlways, 0);
    ASSERT_TRUE(h) << h.error()->Text();
    ASSERT_TRUE(dev_->CloseHandle(*h));
    auto made = kernel_->Admin(nlohmann::json{{"op", "vss_create"}, {"volumes", nlohmann::json::array({"\\\\.\\D:"})}});
    ASSERT_EQ(made.status, 0u) << std::string(made.data.begin(), made.data.end());
    ASSERT_EQ(kernel_->Admin(nlohmann::json{{"op", "vss_delete"}, {"all", true}}).status, 0u);
    // The next shutdown saves only into a file the driver holds again.
    ASSERT_NO_FATAL_FAILURE(awaitShutdownFileHeld()) << "reboot " << i;
    ASSERT_EQ(state(), cbt::KELVOCBT_STATE_TRACKING) << "reboot " << i;
    std::lock_guard lock(mu);
    ++progress;
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
  watchdog.join();
}

// A raw write that reaches a volume before anything read it after the boot
// waits for the bitmap saved at shutdown and is counted in it.
TEST_F(CbtNtfs, WriteBeforeTheFirstReadIsCounted) {
  ASSERT_NO_FATAL_FAILURE(trackWithShutdownFile());
  powerOff(true);
  powerOn();
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_ENABLED);  // nothing read yet
  ASSERT_NO_FATAL_FAILURE(writeScratch(1));
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_TRACKING);
  std::vector<FileRun> changeRuns;
  Handle change = createFile("\\\\?\\D:\\change.cbt", 256 * 1024, changeRuns);
  auto blocks = bitmapBlocks(change, changeRuns, km::KELVOCBT_CURRENT_TRACKING_ID);
  EXPECT_TRUE(blocks.count(static_cast<std::uint32_t>(scratchBlock(1))));
}

// A write that reaches the volume after the shutdown save (through a handle
// opened before the shutdown, as the machine goes down) is in no save: the
// next boot fails the volume instead of loading a bitmap that misses it.
TEST_F(CbtNtfs, WriteAfterTheShutdownSaveFailsTheVolume) {
  ASSERT_NO_FATAL_FAILURE(trackWithShutdownFile());
  ASSERT_NO_FATAL_FAILURE(writeScratch(0));
  const std::uint64_t session = kernel_->NewSession();
  auto opened = kernel_->Open(session, "\\\\.\\D:", sk::kGenericRead | sk::kGenericWrite, 0);
  ASSERT_EQ(opened.status, 0u);
  powerOff(true, [&] {
    std::vector<std::uint8_t> data(kBlock, 0x5A);
    auto written = kernel_->Write(session, opened.value, static_cast<std::int64_t>(scratchBlock(1) * kBlock), data);
    EXPECT_EQ(written.status, 0u);
  });
  EXPECT_EQ(readImage(scratchBlock(1) * kBlock, 1)[0], 0x5A);
  powerOn();
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_ENABLED);
  EXPECT_NE(headerKind(shutdownRuns_), km::KELVOCBT_CHANGE_FILE_RECOVERED);  // nothing loadable was found
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_FAILED);
}

// The saved bitmap on disk is trusted only whole: one bit of its page
// cleared while the machine was off fails the volume instead of leaving a
// write out.
TEST_F(CbtNtfs, SaveWithAClearedBitFailsTheVolume) {
  ASSERT_NO_FATAL_FAILURE(trackWithShutdownFile());
  ASSERT_NO_FATAL_FAILURE(writeScratch(0));
  powerOff(true);
  // D: has 8192 blocks: the save holds one page, after the five header pages.
  const std::uint64_t pageAt = shutdownRuns_.front().volumeOffset + 5 * kBlock;
  ASSERT_GE(shutdownRuns_.front().length, 6u * kBlock);
  std::uint64_t bit = scratchBlock(0) % km::KELVOCBT_BITS_PER_PAGE;
  std::vector<std::uint8_t> byte = readImage(pageAt + bit / 8, 1);
  ASSERT_TRUE(byte[0] >> (bit % 8) & 1);
  byte[0] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
  ASSERT_NO_FATAL_FAILURE(writeImage(pageAt + bit / 8, byte));
  powerOn();
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_ENABLED);
  EXPECT_EQ(headerKind(shutdownRuns_), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_FAILED);
}

// A save loads once: the save of an earlier boot put back into the file
// before a crash (its kind and sequence number as they were) fails the
// volume; the writes since its load are in no save.
TEST_F(CbtNtfs, EarlierSavePutBackFailsTheVolume) {
  ASSERT_NO_FATAL_FAILURE(trackWithShutdownFile());
  ASSERT_NO_FATAL_FAILURE(writeScratch(0));
  powerOff(true);
  const std::uint64_t fileAt = shutdownRuns_.front().volumeOffset;
  std::vector<std::uint8_t> save = readImage(fileAt, 6 * kBlock);
  powerOn();
  EXPECT_EQ(headerKind(shutdownRuns_), km::KELVOCBT_CHANGE_FILE_RECOVERED);
  ASSERT_EQ(state(), cbt::KELVOCBT_STATE_TRACKING);
  ASSERT_NO_FATAL_FAILURE(writeScratch(2));
  powerOff(false);
  ASSERT_NO_FATAL_FAILURE(writeImage(fileAt, save));
  powerOn();
  EXPECT_EQ(headerKind(shutdownRuns_), km::KELVOCBT_CHANGE_FILE_SHUTDOWN);
  EXPECT_EQ(state(), cbt::KELVOCBT_STATE_FAILED);
}

}  // namespace
}  // namespace kelvo::tools::simd
