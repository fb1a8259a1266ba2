#include "Src/KelvoCbt/KelvoCbt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Src/KelvoCbt/KelvoCbt_Util.h"
#include "Src/common/change_file.h"
#include "Src/common/km_io_user.h"

namespace kelvo::Src::KelvoCbt {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA;
constexpr std::uint32_t kPlatformQuery = 0x2D1400;  // some control the filter does not take

// The device below the filter: keeps what reached it. A flush-and-hold
// starts a new epoch, so every write is known to have reached the disk
// before or after the snapshot's hold point.
class Disk final : public KmUserLowerDevice {
 public:
  struct Write {
    std::uint64_t offset;
    std::uint32_t length;
    int epoch;
  };

  void Process(KM_REQUEST* r) override {
    KM_REQUEST_PARAMETERS p;
    KmRequestGetParameters(r, &p);
    NTSTATUS s = STATUS_SUCCESS;
    std::uint64_t info = 0;
    {
      std::lock_guard lock(m);
      if (p.Kind == KmRequestWrite) {
        writes.push_back({p.Offset, p.Length, epoch});
      } else if (p.Kind == KmRequestDeviceControl) {
        controls.push_back(p.IoControlCode);
        if ((p.IoControlCode == IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES && deferHold) ||
            (p.IoControlCode == IOCTL_VOLSNAP_RELEASE_WRITES && deferRelease)) {
          deferred = r;  // answered later by the test
          return;
        }
        if (p.IoControlCode == IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES) {
          if (holdFailure != 0) {
            s = holdFailure;
          } else {
            ++epoch;
          }
        } else if (p.IoControlCode == IOCTL_VOLSNAP_QUERY_ORIGINAL_VOLUME_NAME) {
          void* out = nullptr;
          std::size_t length = 0;
          s = KmRequestRetrieveOutputBuffer(r, 2, &out, &length);
          std::uint16_t bytes = static_cast<std::uint16_t>(originName.size() * 2);
          if (NtSuccess(s) && length >= 2u + bytes) {
            std::memcpy(out, &bytes, 2);
            std::memcpy(static_cast<std::uint8_t*>(out) + 2, originName.data(), bytes);
            info = 2u + bytes;
          }
        } else if (p.IoControlCode != IOCTL_VOLSNAP_RELEASE_WRITES && p.IoControlCode != IOCTL_DISK_COPY_DATA &&
                   p.IoControlCode != kPlatformQuery) {
          s = STATUS_INVALID_DEVICE_REQUEST;  // a volume knows none of the filter's codes
        }
      }
    }
    KmRequestComplete(r, s, info);
  }

  NTSTATUS Transfer(std::uint64_t volumeOffset, std::uint8_t* const* pages, std::uint32_t pageCount, bool write,
                    std::uint64_t* bytesMoved) override {
    std::function<void()> hook;
    if (!write) hook.swap(onFirstRead);
    if (hook) hook();
    std::lock_guard lock(m);
    if (write && transferFailure != 0) return transferFailure;
    for (std::uint32_t i = 0; i < pageCount; ++i) Copy(volumeOffset + std::uint64_t{i} * kBlock, pages[i], kBlock, write);
    *bytesMoved = std::uint64_t{pageCount} * kBlock;
    return STATUS_SUCCESS;
  }
  NTSTATUS TransferPiece(std::uint64_t volumeOffset, std::uint8_t* buffer, std::uint32_t length, bool write,
                         std::uint64_t* bytesMoved) override {
    std::lock_guard lock(m);
    if (write && transferFailure != 0) return transferFailure;
    Copy(volumeOffset, buffer, length, write);
    ++pieces;
    *bytesMoved = length;
    return STATUS_SUCCESS;
  }
  // Bytes at any volume offset, kept in 4096-byte pages at aligned offsets.
  void Copy(std::uint64_t at, std::uint8_t* buffer, std::uint32_t length, bool write) {
    while (length > 0) {
      std::uint64_t base = at / kBlock * kBlock;
      std::uint32_t within = static_cast<std::uint32_t>(at - base);
      std::uint32_t n = std::min(length, kBlock - within);
      std::vector<std::uint8_t>& page = pageStore[base];
      page.resize(kBlock);
      if (write) {
        std::memcpy(page.data() + within, buffer, n);
      } else {
        std::memcpy(buffer, page.data() + within, n);
      }
      at += n;
      buffer += n;
      length -= n;
    }
  }

  std::size_t StoredPages() {
    std::lock_guard lock(m);
    return pageStore.size();
  }

  std::size_t WriteCount() {
    std::lock_guard lock(m);
    return writes.size();
  }

  std::mutex m;
  std::vector<Write> writes;
  std::vector<std::uint32_t> controls;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pageStore;  // transfers that bypass the filter
  int epoch = 0;
  NTSTATUS holdFailure = 0;
  std::u16string originName;  // a shadow-copy device: the volume it copies
  bool deferHold = false, deferRelease = false;
  KM_REQUEST* deferred = nullptr;
  std::function<void()> onFirstRead;  // runs once, before the next page read
  int pieces = 0;                     // transfers of less than a page
  NTSTATUS transferFailure = 0;       // of writes that bypass the filter
};

template <typename T>
std::vector<std::uint8_t> Bytes(const T& v) {
  std::vector<std::uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Guid SetID(std::uint32_t n) { return Guid{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

class Volume {
 public:
  explicit Volume(std::uint32_t enabledFlags = 0, bool nameQueryFails = false, const Volume* originOf = nullptr,
                  bool safeBoot = false) {
    KelvoCbtDriverEntry();
    KmUserDeviceConfig config;
    name = u"\\Device\\HarddiskVolume" + std::u16string(1, static_cast<char16_t>(u'0' + next_++ % 10));
    config.name = name;
    config.nameQueryFails = nameQueryFails;
    config.safeBoot = safeBoot;
    if (originOf != nullptr) {
      config.shadowCopy = true;
      config.name = u"\\Device\\HarddiskVolumeShadowCopy1";
      disk.originName = originOf->name;
    }
    config.lower = &disk;
    device = KmUserCreateDevice(config, sizeof(KELVOCBT_COMMON_CONTEXT), KelvoCbtDeviceCleanup);
    if (enabledFlags != 0) KmUserRegistrySetU32(device, KELVOCBT_VALUE_ENABLED_FLAGS, enabledFlags);
    EXPECT_EQ(KelvoCbtDeviceAdd(device), STATUS_SUCCESS);
  }
  ~Volume() { KmUserDeleteDevice(device); }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  KmUserResult Control(std::uint32_t code, std::vector<std::uint8_t> input = {}, std::uint32_t outputLength = 0,
                       std::uint32_t access = kReadWrite, KM_MODE mode = KmUserMode) {
    KM_REQUEST_PARAMETERS p{};
    p.Kind = KmRequestDeviceControl;
    p.IoControlCode = code;
    p.RequestorMode = mode;
    p.GrantedAccess = access;
    return KmUserCall(device, p, std::move(input), outputLength);
  }
  KM_REQUEST_PARAMETERS WriteParams(std::uint64_t offset, std::uint32_t length, bool paging = false) {
    KM_REQUEST_PARAMETERS p{};
    p.Kind = KmRequestWrite;
    p.Offset = offset;
    p.Length = length;
    p.PagingFile = paging;
    return p;
  }
  NTSTATUS Write(std::uint64_t offset, std::uint32_t length = kBlock, bool paging = false) {
    return KmUserCall(device, WriteParams(offset, length, paging)).status;
  }

  NTSTATUS Enable() { return Control(IOCTL_KELVOCBT_VOLUME_ENABLE).status; }
  NTSTATUS Disable() { return Control(IOCTL_KELVOCBT_VOLUME_DISABLE).status; }
  NTSTATUS Prepare(std::uint32_t set, std::uint32_t blockCount = 1u << 20) {
    KELVOCBT_PREPARE_SNAPSHOT_INPUT in{SetID(set), blockCount, kBlock, 0};
    return Control(IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, Bytes(in)).status;
  }
  // The platform's snapshot provider sends these from kernel mode.
  NTSTATUS Hold() { return Control(IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, {}, 0, 0, KmKernelMode).status; }
  NTSTATUS Release() { return Control(IOCTL_VOLSNAP_RELEASE_WRITES, {}, 0, 0, KmKernelMode).status; }
  KmUserResult End(std::uint32_t set) {
    KELVOCBT_END_SNAPSHOT_INPUT in{SetID(set), 1, {}};
    return Control(IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, Bytes(in), 16);
  }
  Guid Snapshot(std::uint32_t set) {
    EXPECT_EQ(Prepare(set), STATUS_SUCCESS);
    EXPECT_EQ(Hold(), STATUS_SUCCESS);
    EXPECT_EQ(Release(), STATUS_SUCCESS);
    KmUserResult r = End(set);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    Guid id{};
    if (r.output.size() == 16) std::memcpy(&id, r.output.data(), 16);
    return id;
  }
  std::uint32_t State() {
    KmUserResult r = Control(IOCTL_KELVOCBT_VOLUME_GET_STATE, {}, 4);
    std::uint32_t s = 99;
    if (r.output.size() == 4) std::memcpy(&s, r.output.data(), 4);
    return s;
  }
  KmUserResult Info(const Guid& id) { return Control(IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, Bytes(id), 96); }
  KELVOCBT_TRACKING_ID_INFO InfoRecord(const Guid& id) {
    KmUserResult r = Info(id);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    KELVOCBT_TRACKING_ID_INFO info{};
    if (r.output.size() == sizeof info) std::memcpy(&info, r.output.data(), sizeof info);
    return info;
  }
  std::vector<Guid> List(std::uint32_t outputLength, NTSTATUS expected = STATUS_SUCCESS) {
    KmUserResult r = Control(IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS, {}, outputLength);
    EXPECT_EQ(r.status, expected);
    std::vector<Guid> ids;
    std::uint32_t count = 0;
    std::memcpy(&count, r.output.data(), 4);
    EXPECT_EQ(r.information, 4 + 16ull * count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Guid g;
      std::memcpy(&g, r.output.data() + 4 + 16 * i, 16);
      ids.push_back(g);
    }
    return ids;
  }
  KELVOCBT_VOLUME_STATE* state() { return &static_cast<KELVOCBT_COMMON_CONTEXT*>(KmDeviceContext(device))->Volume; }

  Disk disk;
  KM_DEVICE* device = nullptr;
  std::u16string name;

 private:
  static inline int next_ = 1;
};

std::set<std::uint32_t> SetBlocks(const KELVOCBT_TRACKING_BITMAP* b) {
  std::set<std::uint32_t> out;
  std::uint32_t cursor = KELVOCBT_CURSOR_START;
  const std::uint8_t* page = nullptr;
  std::uint32_t index = 0;
  while (BitmapNextPage(b, &cursor, &page, &index) == STATUS_SUCCESS) {
    for (std::uint32_t k = 0; k < KELVOCBT_BITS_PER_PAGE; ++k) {
      if (TestBit(page, k)) out.insert(index * KELVOCBT_BITS_PER_PAGE + k);
    }
  }
  return out;
}

// ---- change files ----

// A change file of `bytes` bytes on the volume in two pieces, far apart.
struct ChangeFileOnVolume {
  ChangeFileOnVolume(Volume& v, std::uint64_t bytes, std::u16string name = {}) {
    std::uint64_t first = bytes / 2 / kBlock * kBlock;
    extents = {{0, 100 * kBlock, first}, {first, 5000 * kBlock, bytes - first}};
    if (name.empty()) name = v.name + u"\\kelvo.shd";
    handle = KmUserOpenFile(v.device, {{100 * kBlock, first}, {5000 * kBlock, bytes - first}}, name);
  }
  // A file whose extents are given, one run each.
  ChangeFileOnVolume(Volume& v, std::vector<KELVOCBT_FILE_EXTENT> given, std::u16string name) : extents(std::move(given)) {
    std::vector<KmUserFileRun> runs;
    for (const auto& e : extents) runs.push_back({e.VolumeOffset, e.Length});
    handle = KmUserOpenFile(v.device, runs, std::move(name));
  }
  ~ChangeFileOnVolume() { KmUserCloseFile(handle); }
  std::vector<std::uint8_t> Descriptor(std::uint32_t kind, const Guid& id, const Guid& second = {}) const {
    std::vector<std::uint8_t> d(KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE + 24 * extents.size());
    auto* h = reinterpret_cast<KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(d.data());
    h->Kind = kind;
    h->TrackingID = id;
    h->SecondID = second;
    h->FileHandle = handle;
    h->TotalBytes = 0;
    for (const auto& e : extents) h->TotalBytes += e.Length;
    h->ExtentCount = static_cast<std::uint32_t>(extents.size());
    std::memcpy(d.data() + KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE, extents.data(), 24 * extents.size());
    return d;
  }
  std::vector<KELVOCBT_FILE_EXTENT> extents;
  std::uint64_t handle = 0;
};

KmUserResult WriteChangeFile(Volume& v, std::vector<std::uint8_t> descriptor) {
  return v.Control(IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE, std::move(descriptor), 4);
}

NTSTATUS CollectRun(void* context, std::uint64_t, std::uint64_t, std::uint32_t first, std::uint32_t count) {
  auto* blocks = static_cast<std::set<std::uint32_t>*>(context);
  for (std::uint32_t b = first; b < first + count; ++b) blocks->insert(b);
  return STATUS_SUCCESS;
}

// ---- the snapshot protocol as sequences of controls ----

enum class Op { Enable, Disable, Prepare, Hold, Release, End, Write, State };
struct Step {
  Op op;
  std::uint32_t arg;  // snapshot set for Prepare and End, expected state for State
  NTSTATUS expected;
};
struct ProtocolCase {
  const char* name;
  NTSTATUS holdFailure;
  std::vector<Step> steps;
};

TEST(KelvoCbtProtocol, ControlSequences) {
  const NTSTATUS ok = STATUS_SUCCESS, bad = STATUS_INVALID_DEVICE_STATE;
  const std::vector<ProtocolCase> cases = {
      {"prepare on a disabled volume", 0, {{Op::Prepare, 1, bad}, {Op::State, 0, ok}}},
      {"full round makes the volume tracking",
       0,
       {{Op::Enable, 0, ok}, {Op::State, 1, ok}, {Op::Prepare, 1, ok}, {Op::Hold, 0, ok}, {Op::Release, 0, ok},
        {Op::End, 1, ok}, {Op::State, 2, ok}, {Op::End, 1, ok}}},
      {"repeated prepare", 0, {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::Prepare, 2, bad}}},
      // The first snapshot of a volume failed: the volume stays enabled, and
      // the next one can be prepared.
      {"end before the first hold leaves the volume enabled",
       0,
       {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::End, 1, bad}, {Op::State, 1, ok}, {Op::Prepare, 2, ok}}},
      // Another program's shadow copy between Prepare and the prepared
      // snapshot's hold: the swap was at the first hold, so the writes
      // between the two would be missing from this snapshot's bitmap.
      {"two holds before end",
       0,
       {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::Hold, 0, ok}, {Op::Release, 0, ok}, {Op::End, 1, ok},
        {Op::Prepare, 2, ok}, {Op::Hold, 0, ok}, {Op::Release, 0, ok}, {Op::Write, 0, ok}, {Op::Hold, 0, ok},
        {Op::Release, 0, ok}, {Op::End, 2, STATUS_NO_DATA_DETECTED}, {Op::State, 2, ok}, {Op::Prepare, 3, ok},
        {Op::Hold, 0, ok}, {Op::Release, 0, ok}, {Op::End, 3, ok}}},
      {"end without a hold on a tracking volume",
       0,
       {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::Hold, 0, ok}, {Op::Release, 0, ok}, {Op::End, 1, ok},
        {Op::Prepare, 2, ok}, {Op::End, 2, STATUS_NO_DATA_DETECTED}, {Op::Prepare, 3, ok}}},
      {"end with another snapshot set",
       0,
       {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::Hold, 0, ok}, {Op::Release, 0, ok},
        {Op::End, 2, STATUS_INVALID_PARAMETER}, {Op::End, 1, ok}}},
      {"hold without a preparation passes down and leaves writes running",
       0,
       {{Op::Enable, 0, ok}, {Op::Hold, 0, ok}, {Op::Write, 0, ok}, {Op::Release, 0, ok}}},
      {"a failed hold restarts writes at once",
       STATUS_UNSUCCESSFUL,
       {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::Hold, 0, STATUS_UNSUCCESSFUL}, {Op::Write, 0, ok},
        {Op::Release, 0, ok}, {Op::End, 1, bad}, {Op::State, 1, ok}}},
      {"disable drops a pending preparation",
       0,
       {{Op::Enable, 0, ok}, {Op::Prepare, 1, ok}, {Op::Disable, 0, ok}, {Op::State, 0, ok}, {Op::Enable, 0, ok},
        {Op::Prepare, 2, ok}}},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    v.disk.holdFailure = c.holdFailure;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::Enable: EXPECT_EQ(v.Enable(), s.expected); break;
        case Op::Disable: EXPECT_EQ(v.Disable(), s.expected); break;
        case Op::Prepare: EXPECT_EQ(v.Prepare(s.arg), s.expected); break;
        case Op::Hold: EXPECT_EQ(v.Hold(), s.expected); break;
        case Op::Release: EXPECT_EQ(v.Release(), s.expected); break;
        case Op::End: EXPECT_EQ(v.End(s.arg).status, s.expected); break;
        case Op::Write: EXPECT_EQ(v.Write(0), s.expected); break;
        case Op::State: EXPECT_EQ(v.State(), s.arg); break;
      }
    }
  }
}

TEST(KelvoCbtProtocol, PrepareFailuresChangeNothing) {
  Volume v;
  ASSERT_EQ(v.Enable(), STATUS_SUCCESS);
  v.Snapshot(1);
  std::uint32_t sequence = v.state()->SequenceCounter;
  std::int32_t open = KelvoCbtOpenPreparations();
  ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
  EXPECT_EQ(v.Prepare(3), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(v.state()->SequenceCounter, sequence + 1);
  EXPECT_EQ(KelvoCbtOpenPreparations(), open + 1);
  std::uint32_t stored = 0;
  ASSERT_TRUE(KmUserRegistryGetU32(v.device, KELVOCBT_VALUE_SEQUENCE_NUMBER, &stored));
  EXPECT_EQ(stored, sequence);
  EXPECT_EQ(v.End(2).status, STATUS_NO_DATA_DETECTED);
  EXPECT_EQ(KelvoCbtOpenPreparations(), open);

  // A registry write that fails fails the Prepare and leaves no pending bitmap.
  KmUserRegistryFailWrites(v.device, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(v.Prepare(4), STATUS_INSUFFICIENT_RESOURCES);
  KmUserRegistryFailWrites(v.device, 0);
  EXPECT_EQ(v.Prepare(5), STATUS_SUCCESS);
}

// ---- tracking IDs ----

TEST(KelvoCbtTrackingIDs, ChainListInfoDelete) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  EXPECT_EQ(v.State(), KELVOCBT_STATE_ENABLED);
  Guid t1 = v.Snapshot(1);
  EXPECT_EQ(v.List(20).size(), 0u);  // the first snapshot has nothing before it
  ASSERT_EQ(v.Write(5 * kBlock), STATUS_SUCCESS);
  Guid t2 = v.Snapshot(2);
  ASSERT_FALSE(t1 == t2);

  EXPECT_EQ(v.List(1024), std::vector<Guid>{t1});
  KELVOCBT_TRACKING_ID_INFO old = v.InfoRecord(t1);
  EXPECT_TRUE(old.TrackingID == t1);
  EXPECT_TRUE(old.NextTrackingID == t2);
  EXPECT_TRUE(old.SnapshotID == SetID(2));
  EXPECT_EQ(old.VolumeStats.BlocksWritten, 1u);
  EXPECT_EQ(old.ShadowStats.BitmapBufferSize, 4096u);  // the split child of snapshot 2

  // The current bitmap answers only to the reserved ID.
  EXPECT_EQ(v.Info(t2).status, STATUS_NOT_FOUND);
  KELVOCBT_TRACKING_ID_INFO current = v.InfoRecord(KELVOCBT_CURRENT_TRACKING_ID);
  EXPECT_TRUE(current.TrackingID == t2);
  EXPECT_TRUE(IsZeroGuid(current.NextTrackingID));

  Guid t3 = v.Snapshot(3);
  EXPECT_EQ(v.List(1024), (std::vector<Guid>{t2, t1}));
  EXPECT_EQ(v.List(20, STATUS_BUFFER_TOO_SMALL), std::vector<Guid>{t2});

  EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, Bytes(KELVOCBT_CURRENT_TRACKING_ID)).status,
            STATUS_CANNOT_DELETE);
  EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, Bytes(t3)).status, STATUS_NOT_FOUND);
  EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, Bytes(t2)).status, STATUS_SUCCESS);
  EXPECT_EQ(v.List(1024), std::vector<Guid>{t1});
  EXPECT_EQ(v.Info(t2).status, STATUS_NOT_FOUND);

  ASSERT_EQ(v.Disable(), STATUS_SUCCESS);
  EXPECT_EQ(v.State(), KELVOCBT_STATE_DISABLED);
  EXPECT_EQ(v.Info(t1).status, STATUS_NOT_FOUND);
  EXPECT_EQ(v.Info(KELVOCBT_CURRENT_TRACKING_ID).status, STATUS_NOT_FOUND);
  std::uint32_t flags = 9;
  ASSERT_TRUE(KmUserRegistryGetU32(v.device, KELVOCBT_VALUE_ENABLED_FLAGS, &flags));
  EXPECT_EQ(flags, 0u);
}

TEST(KelvoCbtAttach, StateAtDeviceAdd) {
  struct Case {
    const char* name;
    std::uint32_t flags;  // 0: no value
    bool classQueryFails;
    std::uint32_t state;
  };
  const std::vector<Case> cases = {
      {"no value", 0, false, KELVOCBT_STATE_DISABLED},
      {"tracking enabled", 1, false, KELVOCBT_STATE_ENABLED},
      {"tracking and shutdown tracking", 3, false, KELVOCBT_STATE_ENABLED},
      {"shutdown bit alone", 2, false, KELVOCBT_STATE_DISABLED},
      {"class query fails: still a volume", 1, true, KELVOCBT_STATE_ENABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvoCbtDriverEntry();
    Disk disk;
    KmUserDeviceConfig config;
    config.name = u"\\Device\\HarddiskVolume1";
    config.classQueryFails = c.classQueryFails;
    config.lower = &disk;
    KM_DEVICE* device = KmUserCreateDevice(config, sizeof(KELVOCBT_COMMON_CONTEXT), KelvoCbtDeviceCleanup);
    if (c.flags != 0) KmUserRegistrySetU32(device, KELVOCBT_VALUE_ENABLED_FLAGS, c.flags);
    ASSERT_EQ(KelvoCbtDeviceAdd(device), STATUS_SUCCESS);
    KM_REQUEST_PARAMETERS p{};
    p.Kind = KmRequestDeviceControl;
    p.IoControlCode = IOCTL_KELVOCBT_VOLUME_GET_STATE;
    p.RequestorMode = KmUserMode;
    p.GrantedAccess = FILE_READ_DATA;
    KmUserResult r = KmUserCall(device, p, {}, 4);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::uint32_t state = 99;
    std::memcpy(&state, r.output.data(), 4);
    EXPECT_EQ(state, c.state);
    KmUserDeleteDevice(device);
  }
}

TEST(KelvoCbtDispatch, OwnCodesPassDownWhenSetUpFailed) {
  Volume v(KELVOCBT_ENABLED_TRACKING, /*nameQueryFails=*/true);
  EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_GET_STATE, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(v.Write(0), STATUS_SUCCESS);
  std::lock_guard lock(v.disk.m);
  EXPECT_EQ(v.disk.controls, std::vector<std::uint32_t>{IOCTL_KELVOCBT_VOLUME_GET_STATE});
}

// ---- marking ----

TEST(KelvoCbtMarking, WhatAWriteMarks) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    bool paging;
    std::set<std::uint32_t> blocks;
  };
  const std::vector<Case> cases = {
      {"one block", 7 * kBlock, kBlock, false, {7}},
      {"unaligned range spans blocks", 3 * kBlock + 100, kBlock, false, {3, 4}},
      {"zero length inside a block", 9 * kBlock + 1, 0, false, {9}},
      {"paging-file write", 2 * kBlock, kBlock, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v(KELVOCBT_ENABLED_TRACKING);
    v.Snapshot(1);
    ASSERT_EQ(v.Write(c.offset, c.length, c.paging), STATUS_SUCCESS);
    EXPECT_EQ(SetBlocks(v.state()->Current), c.blocks);
    EXPECT_EQ(v.disk.WriteCount(), 1u);
  }
  // A copy marks its destination.
  Volume v(KELVOCBT_ENABLED_TRACKING);
  v.Snapshot(1);
  std::uint64_t copy[4] = {0, 20 * kBlock, 2 * kBlock, 0};
  EXPECT_EQ(v.Control(IOCTL_DISK_COPY_DATA, Bytes(copy), 0, kReadWrite).status, STATUS_SUCCESS);
  EXPECT_EQ(SetBlocks(v.state()->Current), (std::set<std::uint32_t>{20, 21}));
}

// A write that cannot be marked still reaches the disk; the bitmap that
// missed it is never handed out as complete, and the next bitmap is.
TEST(KelvoCbtMarking, TrackingFailureNeverFailsTheWrite) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    bool noMemory;
  };
  const std::vector<Case> cases = {
      {"pool exhausted for a new page", (1ull << 24) * kBlock, true},
      {"block beyond what the bitmap can hold", (1ull << 32) * kBlock, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v(KELVOCBT_ENABLED_TRACKING);
    Guid t1 = v.Snapshot(1);
    ASSERT_EQ(v.Write(0), STATUS_SUCCESS);  // a page that exists already needs no memory
    if (c.noMemory) FailAllocationsAfter(0);
    EXPECT_EQ(v.Write(c.offset), STATUS_SUCCESS);
    EXPECT_EQ(v.Write(0), STATUS_SUCCESS);
    FailAllocationsAfter(-1);
    {
      std::lock_guard lock(v.disk.m);
      ASSERT_EQ(v.disk.writes.size(), 3u);
      EXPECT_EQ(v.disk.writes[1].offset, c.offset);
    }
    EXPECT_EQ(v.Info(KELVOCBT_CURRENT_TRACKING_ID).status, STATUS_NO_DATA_DETECTED);

    ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
    ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
    ASSERT_EQ(v.Release(), STATUS_SUCCESS);
    EXPECT_EQ(v.End(2).status, STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(v.Info(t1).status, STATUS_NO_DATA_DETECTED);
    // Nor is it written out as a change file, whoever asks.
    ChangeFileOnVolume out(v, 64 * kBlock);
    EXPECT_EQ(WriteChangeFile(v, out.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, t1)).status, STATUS_NO_DATA_DETECTED);

    Guid t3 = v.Snapshot(3);
    EXPECT_FALSE(IsZeroGuid(t3));
    EXPECT_EQ(v.List(1024).size(), 2u);
  }
}

// Pool failures at every allocation of a burst of writes to fresh pages:
// every write reaches the disk whatever fails.
TEST(KelvoCbtMarking, PoolFailureInjectionDuringMarking) {
  for (long after = 0; after < 6; ++after) {
    SCOPED_TRACE(after);
    Volume v(KELVOCBT_ENABLED_TRACKING);
    v.Snapshot(1);
    FailAllocationsAfter(after);
    for (std::uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(v.Write(std::uint64_t{i} * (1u << 15) * kBlock * 37), STATUS_SUCCESS);
    }
    FailAllocationsAfter(-1);
    EXPECT_EQ(v.disk.WriteCount(), 8u);
    EXPECT_TRUE((v.state()->Current->Flags & KELVOCBT_BITMAP_FLAG_INCOMPLETE) != 0);
  }
}

// ---- shadow-copy devices ----

// A shadow-copy device that appears while its snapshot's preparation is
// open links at its first device control; its writes go to the split child
// of the bitmap that ended at the snapshot and to the current bitmap.
TEST(KelvoCbtShadow, WritesAreMarkedInTheChildAndTheOrigin) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = v.Snapshot(1);
  ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
  ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
  ASSERT_EQ(v.Release(), STATUS_SUCCESS);
  Volume shadow(0, false, &v);
  Volume second(0, false, &v);  // same origin, link already taken
  ASSERT_EQ(v.End(2).status, STATUS_SUCCESS);
  Volume late(0, false, &v);  // added after End: nothing open any more

  for (Volume* s : {&shadow, &second, &late}) {
    EXPECT_EQ(s->Control(kPlatformQuery, {}, 0, kReadWrite, KmKernelMode).status, STATUS_SUCCESS);
    EXPECT_EQ(s->Write(7 * kBlock), STATUS_SUCCESS);
    EXPECT_EQ(s->disk.WriteCount(), 1u);
  }
  KELVOCBT_TRACKING_BITMAP* old = reinterpret_cast<KELVOCBT_TRACKING_BITMAP*>(v.state()->History.Flink);
  ASSERT_TRUE(old->TrackingID == t1);
  EXPECT_EQ(SetBlocks(old->SplitChild), std::set<std::uint32_t>{7});
  EXPECT_EQ(SetBlocks(v.state()->Current), std::set<std::uint32_t>{7});
  EXPECT_EQ(v.InfoRecord(t1).ShadowStats.BlocksWritten, 1u);  // one device marked it

  // Deleting the tracking ID unlinks the device: its writes pass unmarked.
  ASSERT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, Bytes(t1)).status, STATUS_SUCCESS);
  EXPECT_EQ(shadow.Write(9 * kBlock), STATUS_SUCCESS);
  EXPECT_EQ(shadow.disk.WriteCount(), 2u);
  EXPECT_EQ(SetBlocks(v.state()->Current), std::set<std::uint32_t>{7});
}

TEST(KelvoCbtShadow, MarkingFailurePassesTheWriteDown) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = v.Snapshot(1);
  ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
  ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
  ASSERT_EQ(v.Release(), STATUS_SUCCESS);
  Volume shadow(0, false, &v);
  ASSERT_EQ(v.End(2).status, STATUS_SUCCESS);
  ASSERT_EQ(v.Write(6 * kBlock), STATUS_SUCCESS);  // the current bitmap's page exists, the child's does not
  ASSERT_EQ(shadow.Control(kPlatformQuery, {}, 0, kReadWrite, KmKernelMode).status, STATUS_SUCCESS);
  FailAllocationsAfter(0);
  EXPECT_EQ(shadow.Write(7 * kBlock), STATUS_SUCCESS);
  FailAllocationsAfter(-1);
  EXPECT_EQ(shadow.disk.WriteCount(), 1u);
  EXPECT_EQ(v.Info(t1).status, STATUS_NO_DATA_DETECTED);  // its shadow file would miss the write
  // The origin's current bitmap still counts the write: the next backup
  // reads that block again.
  EXPECT_EQ(SetBlocks(v.state()->Current), (std::set<std::uint32_t>{6, 7}));
  EXPECT_FALSE(BitmapIncomplete(v.state()->Current));
  // Disable releases everything while the device is still linked.
  ASSERT_EQ(v.Disable(), STATUS_SUCCESS);
  EXPECT_EQ(shadow.Write(8 * kBlock), STATUS_SUCCESS);
}

// Writes to a linked shadow-copy device race the swap, Delete and Disable
// of its origin: every write reaches the snapshot and nothing marks into a
// released bitmap (the sanitizers see any that did).
TEST(KelvoCbtShadow, WritesRacingReleaseOfTheirBitmaps) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "disable" : "delete");
    Volume v(KELVOCBT_ENABLED_TRACKING);
    Guid t1 = v.Snapshot(1);
    ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
    ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
    ASSERT_EQ(v.Release(), STATUS_SUCCESS);
    Volume shadow(0, false, &v);
    ASSERT_EQ(v.End(2).status, STATUS_SUCCESS);
    ASSERT_EQ(shadow.Control(kPlatformQuery, {}, 0, kReadWrite, KmKernelMode).status, STATUS_SUCCESS);

    constexpr int kThreads = 4, kWrites = 3000;
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        started.fetch_add(1);
        for (int i = 0; i < kWrites; ++i) {
          EXPECT_EQ(shadow.Write(std::uint64_t(t * kWrites + i) * 64 * kBlock), STATUS_SUCCESS);
        }
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    v.Snapshot(3);
    if (disable) {
      EXPECT_EQ(v.Disable(), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, Bytes(t1)).status, STATUS_SUCCESS);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(shadow.disk.WriteCount(), std::size_t{kThreads} * kWrites);
  }
}

// ---- shutdown tracking ----

TEST(KelvoCbtShutdown, EnableHoldsTheFileAndKeepsItsValues) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  std::size_t handles = KmUserOpenKernelHandles();
  ChangeFileOnVolume file(v, 32 * kBlock);
  auto descriptor = file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID);
  ASSERT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, descriptor).status, STATUS_SUCCESS);
  std::uint32_t flags = 0, type = 0;
  ASSERT_TRUE(KmUserRegistryGetU32(v.device, KELVOCBT_VALUE_ENABLED_FLAGS, &flags));
  EXPECT_EQ(flags, KELVOCBT_ENABLED_TRACKING | KELVOCBT_ENABLED_SHUTDOWN);
  std::vector<std::uint8_t> path, kept;
  ASSERT_TRUE(KmUserRegistryGetBytes(v.device, KELVOCBT_VALUE_SHUTDOWN_PATH, &type, &path));
  EXPECT_EQ(type, KM_REG_SZ);
  std::u16string rest(u"\\kelvo.shd");
  EXPECT_EQ(path, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                            reinterpret_cast<const std::uint8_t*>(rest.data() + rest.size())));
  ASSERT_TRUE(KmUserRegistryGetBytes(v.device, KELVOCBT_VALUE_SHUTDOWN_DESCRIPTOR, &type, &kept));
  EXPECT_EQ(type, KM_REG_BINARY);
  EXPECT_EQ(kept, descriptor);
  bool pinned = false, held = false;
  KmUserFileState(file.handle, &pinned, &held);
  EXPECT_TRUE(pinned);
  EXPECT_TRUE(held);
  EXPECT_EQ(KmUserOpenKernelHandles(), handles + 1);

  EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, descriptor).status, STATUS_INVALID_DEVICE_STATE);
  // Disabling lets go of the file and leaves it on the volume.
  ASSERT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING).status, STATUS_SUCCESS);
  KmUserFileState(file.handle, &pinned, &held);
  EXPECT_FALSE(held);
  EXPECT_EQ(KmUserOpenKernelHandles(), handles);
  ASSERT_TRUE(KmUserRegistryGetU32(v.device, KELVOCBT_VALUE_ENABLED_FLAGS, &flags));
  EXPECT_EQ(flags, KELVOCBT_ENABLED_TRACKING);
  EXPECT_TRUE(KmUserRegistryGetBytes(v.device, KELVOCBT_VALUE_SHUTDOWN_PATH, &type, &path));
  EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING).status, STATUS_SUCCESS);
  // Enabled again, the whole disable lets go of it too.
  ASSERT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, descriptor).status, STATUS_SUCCESS);
  ASSERT_EQ(v.Disable(), STATUS_SUCCESS);
  EXPECT_EQ(KmUserOpenKernelHandles(), handles);
}

// A refused enable leaves shutdown tracking off and holds nothing.
TEST(KelvoCbtShutdown, EnableRefusals) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  std::size_t handles = KmUserOpenKernelHandles();
  struct Case {
    const char* name;
    std::u16string fileName;  // empty: on the volume
    NTSTATUS pinFailure;
    bool moveExtent;
    NTSTATUS expected;
  };
  const std::vector<Case> cases = {
      // The volume's device name followed by more digits names another volume.
      {"a file on a volume whose name continues this one's", v.name + u"2\\kelvo.shd", 0, false,
       STATUS_NOT_SAME_DEVICE},
      {"a file on another volume", u"\\Device\\HarddiskVolumeX\\kelvo.shd", 0, false, STATUS_NOT_SAME_DEVICE},
      {"clusters that cannot be pinned", {}, STATUS_INVALID_DEVICE_REQUEST, false, STATUS_INVALID_DEVICE_REQUEST},
      {"extents that are not the file's", {}, 0, true, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeFileOnVolume file(v, 32 * kBlock, c.fileName);
    if (c.moveExtent) file.extents[1].VolumeOffset = 0;
    KmUserFailPinning(file.handle, c.pinFailure);
    EXPECT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                        file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                  .status,
              c.expected);
    std::uint32_t flags = 0;
    ASSERT_TRUE(KmUserRegistryGetU32(v.device, KELVOCBT_VALUE_ENABLED_FLAGS, &flags));
    EXPECT_EQ(flags, KELVOCBT_ENABLED_TRACKING);
    EXPECT_EQ(v.state()->EnabledFlags, KELVOCBT_ENABLED_TRACKING);
    EXPECT_EQ(KmUserOpenKernelHandles(), handles);
    bool pinned = false, held = false;
    KmUserFileState(file.handle, &pinned, &held);
    EXPECT_FALSE(held);
  }
}

// The next boot of a volume: a new device with the registry values and the
// disk contents that the last one left.
std::unique_ptr<Volume> Reboot(Volume& from, bool safeBoot = false) {
  std::uint32_t flags = 0, sequence = 0;
  EXPECT_TRUE(KmUserRegistryGetU32(from.device, KELVOCBT_VALUE_ENABLED_FLAGS, &flags));
  auto next = std::make_unique<Volume>(flags, false, nullptr, safeBoot);
  if (KmUserRegistryGetU32(from.device, KELVOCBT_VALUE_SEQUENCE_NUMBER, &sequence)) {
    KmUserRegistrySetU32(next->device, KELVOCBT_VALUE_SEQUENCE_NUMBER, sequence);
  }
  for (const char* name :
       {KELVOCBT_VALUE_SHUTDOWN_PATH, KELVOCBT_VALUE_SHUTDOWN_DESCRIPTOR, KELVOCBT_VALUE_SHUTDOWN_SAVE_ID}) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
    if (KmUserRegistryGetBytes(from.device, name, &type, &bytes)) KmUserRegistrySetBytes(next->device, name, type, bytes);
  }
  std::lock_guard lock(from.disk.m);
  next->disk.pageStore = from.disk.pageStore;
  return next;
}

std::uint32_t HeaderKind(Volume& v, const ChangeFileOnVolume& file) {
  ExtentChangeFileIo io(v.device, file.extents.data(), static_cast<std::uint32_t>(file.extents.size()));
  KELVOCBT_CHANGE_FILE_HEADER header;
  NTSTATUS s = ChangeFileReadHeader(&io, &header);
  return NtSuccess(s) ? header.Kind : 0;
}

// The blocks written plus those of a shutdown save of that many pages in a
// ChangeFileOnVolume (its first extent starts at block 100): the load marks
// what the save and its own header rewrite changed.
std::set<std::uint32_t> WithSave(std::set<std::uint32_t> blocks, std::uint32_t savedPages) {
  for (std::uint32_t b = 100; b < 100 + 5 + savedPages; ++b) blocks.insert(b);
  return blocks;
}

NTSTATUS Read(Volume& v, std::uint64_t offset) {
  KM_REQUEST_PARAMETERS p{};
  p.Kind = KmRequestRead;
  p.Offset = offset;
  p.Length = kBlock;
  return KmUserCall(v.device, p).status;
}

// Reboot after a shutdown that saved the bitmap: the first read loads it and
// the volume goes on tracking with the same ID; writes that come while the
// load runs wait and are marked. A second boot without a save in between
// (a crash) finds the file already loaded and fails the volume.
TEST(KelvoCbtShutdown, SaveAtShutdownLoadAtTheFirstRead) {
  auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = first->Snapshot(1);
  for (std::uint32_t b : {3u, 40000u}) ASSERT_EQ(first->Write(std::uint64_t{b} * kBlock), STATUS_SUCCESS);
  ChangeFileOnVolume file(*first, 64 * kBlock);
  ASSERT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                           file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                .status,
            STATUS_SUCCESS);
  KelvoCbtShutdown(first->device);
  EXPECT_EQ(HeaderKind(*first, file), KELVOCBT_CHANGE_FILE_SHUTDOWN);

  auto second = Reboot(*first);
  first.reset();
  EXPECT_EQ(second->State(), KELVOCBT_STATE_ENABLED);
  KM_REQUEST* during = nullptr;
  second->disk.onFirstRead = [&] {
    during = KmUserNewRequest(second->WriteParams(9 * kBlock, kBlock));
    KmUserSubmit(second->device, during);
  };
  ASSERT_EQ(Read(*second, 0), STATUS_SUCCESS);
  ASSERT_NE(during, nullptr);
  EXPECT_EQ(KmUserWait(during).status, STATUS_SUCCESS);
  EXPECT_EQ(second->State(), KELVOCBT_STATE_TRACKING);
  EXPECT_EQ(HeaderKind(*second, file), KELVOCBT_CHANGE_FILE_RECOVERED);
  KELVOCBT_TRACKING_ID_INFO info = second->InfoRecord(KELVOCBT_CURRENT_TRACKING_ID);
  EXPECT_TRUE(info.TrackingID == t1);
  // What the current bitmap holds: the saved writes and the one that came
  // during the load.
  ChangeFileOnVolume out(*second, 64 * kBlock);
  ASSERT_EQ(WriteChangeFile(*second, out.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, KELVOCBT_CURRENT_TRACKING_ID)).status,
            STATUS_SUCCESS);
  ExtentChangeFileIo io(second->device, out.extents.data(), static_cast<std::uint32_t>(out.extents.size()));
  KELVOCBT_CHANGE_FILE_HEADER header;
  ASSERT_EQ(ChangeFileReadHeader(&io, &header), STATUS_SUCCESS);
  std::set<std::uint32_t> blocks;
  ASSERT_EQ(ChangeFileEnumerateRuns(&header, &io, CollectRun, &blocks), STATUS_SUCCESS);
  EXPECT_EQ(blocks, WithSave({3, 9, 40000}, 2));

  // A crash: nothing saved since the load.
  auto third = Reboot(*second);
  ASSERT_EQ(Read(*third, 0), STATUS_SUCCESS);
  EXPECT_EQ(third->State(), KELVOCBT_STATE_FAILED);
}

// The blocks that the volume's current bitmap holds, as a change file
// written from it reports them.
std::set<std::uint32_t> CurrentBlocks(Volume& v) {
  ChangeFileOnVolume out(v, 64 * kBlock, v.name + u"\\out.chg");
  std::set<std::uint32_t> blocks;
  EXPECT_EQ(WriteChangeFile(v, out.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, KELVOCBT_CURRENT_TRACKING_ID)).status,
            STATUS_SUCCESS);
  ExtentChangeFileIo io(v.device, out.extents.data(), static_cast<std::uint32_t>(out.extents.size()));
  KELVOCBT_CHANGE_FILE_HEADER header;
  EXPECT_EQ(ChangeFileReadHeader(&io, &header), STATUS_SUCCESS);
  EXPECT_EQ(ChangeFileEnumerateRuns(&header, &io, CollectRun, &blocks), STATUS_SUCCESS);
  return blocks;
}

bool Held(std::uint64_t handle) {
  bool pinned = false, held = false;
  KmUserFileState(handle, &pinned, &held);
  return pinned && held;
}

// A volume that saved its bitmap at shutdown and loaded it at this boot;
// the shutdown file is there again under the name the platform gives it.
struct LoadedVolume {
  explicit LoadedVolume(bool safeBoot = false) {
    auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
    trackingID = first->Snapshot(1);
    EXPECT_EQ(first->Write(3 * kBlock), STATUS_SUCCESS);
    ChangeFileOnVolume saved(*first, 64 * kBlock);
    EXPECT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                             saved.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                  .status,
              STATUS_SUCCESS);
    KelvoCbtShutdown(first->device);
    volume = Reboot(*first, safeBoot);
    // The file system names it in its own case.
    file = std::make_unique<ChangeFileOnVolume>(*volume, 64 * kBlock, volume->name + u"\\KELVO.Shd");
  }
  Guid trackingID{};
  std::unique_ptr<Volume> volume;
  std::unique_ptr<ChangeFileOnVolume> file;
};

NTSTATUS Reopen(Volume& v) {
  return v.Control(IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE, {}, 0, 0, KmKernelMode).status;
}

// Once the volume's start-up applications have completed, the driver holds
// the loaded shutdown file again on its own, so that the next shutdown saves
// again and the boot after it goes on with the same tracking ID.
TEST(KelvoCbtShutdown, ReopenAfterTheLoadKeepsTheChainAcrossTwoReboots) {
  KmUserUseManualClock();
  LoadedVolume loaded;
  Volume& second = *loaded.volume;
  ASSERT_EQ(Read(second, 0), STATUS_SUCCESS);
  ASSERT_EQ(second.State(), KELVOCBT_STATE_TRACKING);
  // The driver keeps asking while the platform has not reported.
  for (int i = 0; i < 3; ++i) {
    KmUserAdvanceClock(KELVOCBT_REOPEN_POLL_MS);
    std::this_thread::yield();
  }
  EXPECT_FALSE(Held(loaded.file->handle));
  KmUserSetStartupApplicationsCompleted(second.device, true);
  for (int i = 0; i < 100000 && !Held(loaded.file->handle); ++i) {
    KmUserAdvanceClock(KELVOCBT_REOPEN_POLL_MS);
    std::this_thread::yield();
  }
  ASSERT_TRUE(Held(loaded.file->handle));

  ASSERT_EQ(second.Write(7 * kBlock), STATUS_SUCCESS);
  KelvoCbtShutdown(second.device);
  EXPECT_EQ(HeaderKind(second, *loaded.file), KELVOCBT_CHANGE_FILE_SHUTDOWN);

  auto third = Reboot(second);
  ASSERT_EQ(Read(*third, 0), STATUS_SUCCESS);
  EXPECT_EQ(third->State(), KELVOCBT_STATE_TRACKING);
  EXPECT_TRUE(third->InfoRecord(KELVOCBT_CURRENT_TRACKING_ID).TrackingID == loaded.trackingID);
  EXPECT_EQ(CurrentBlocks(*third), WithSave({3, 7}, 1));
}

// The reopen handler's answers, in the order a volume can meet them.
TEST(KelvoCbtShutdown, ReopenHandlerAnswers) {
  Volume plain(KELVOCBT_ENABLED_TRACKING);
  EXPECT_EQ(Reopen(plain), STATUS_SUCCESS);  // no shutdown tracking: nothing to hold

  LoadedVolume loaded;
  Volume& v = *loaded.volume;
  ASSERT_EQ(Read(v, 0), STATUS_SUCCESS);
  ASSERT_EQ(v.State(), KELVOCBT_STATE_TRACKING);
  std::size_t handles = KmUserOpenKernelHandles();
  loaded.file.reset();
  EXPECT_EQ(Reopen(v), STATUS_OBJECT_NAME_NOT_FOUND);
  loaded.file = std::make_unique<ChangeFileOnVolume>(v, 64 * kBlock, v.name + u"\\kelvo.shd");
  KmUserFailPinning(loaded.file->handle, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Reopen(v), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_FALSE(Held(loaded.file->handle));
  EXPECT_EQ(KmUserOpenKernelHandles(), handles);
  // Clusters protected already: the file is held all the same.
  KmUserFailPinning(loaded.file->handle, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Reopen(v), STATUS_SUCCESS);
  bool pinned = false, held = false;
  KmUserFileState(loaded.file->handle, &pinned, &held);
  EXPECT_TRUE(held);
  EXPECT_EQ(KmUserOpenKernelHandles(), handles + 1);
  EXPECT_EQ(Reopen(v), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(KmUserOpenKernelHandles(), handles + 1);
  // Disabling shutdown tracking lets go of the reopened file.
  ASSERT_EQ(v.Control(IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING).status, STATUS_SUCCESS);
  KmUserFileState(loaded.file->handle, &pinned, &held);
  EXPECT_FALSE(held);
  EXPECT_EQ(KmUserOpenKernelHandles(), handles);
  EXPECT_EQ(Reopen(v), STATUS_SUCCESS);
}

// Before the first read of a boot: a write waits for the saved bitmap and is
// counted in it; a whole snapshot loads the saved bitmap first, so the swap
// ends it and the load cannot overwrite the swap.
TEST(KelvoCbtShutdown, WritesAndSnapshotsBeforeTheFirstRead) {
  for (bool snapshotFirst : {false, true}) {
    SCOPED_TRACE(snapshotFirst ? "snapshot first" : "write first");
    LoadedVolume loaded;
    Volume& v = *loaded.volume;
    ASSERT_EQ(v.State(), KELVOCBT_STATE_ENABLED);
    if (!snapshotFirst) {
      ASSERT_EQ(v.Write(9 * kBlock), STATUS_SUCCESS);
      EXPECT_EQ(v.State(), KELVOCBT_STATE_TRACKING);
      EXPECT_TRUE(v.InfoRecord(KELVOCBT_CURRENT_TRACKING_ID).TrackingID == loaded.trackingID);
      EXPECT_EQ(CurrentBlocks(v), WithSave({3, 9}, 1));
      continue;
    }
    Guid t2 = v.Snapshot(2);
    ASSERT_EQ(Read(v, 0), STATUS_SUCCESS);
    EXPECT_TRUE(v.InfoRecord(KELVOCBT_CURRENT_TRACKING_ID).TrackingID == t2);
    EXPECT_EQ(v.List(1024), std::vector<Guid>{loaded.trackingID});
    KELVOCBT_TRACKING_ID_INFO old = v.InfoRecord(loaded.trackingID);
    EXPECT_TRUE(old.NextTrackingID == t2);
    EXPECT_EQ(old.VolumeStats.BlocksWritten, 1u + 6);  // block 3, saved at shutdown, and the save's own
  }
}

// A write after the shutdown save is in no saved bitmap: the save must not
// load, whichever way the write came (the volume; a shadow copy whose writes
// mark the volume's current bitmap too; a change file, written underneath
// the filter's queues). Without such a write it does.
TEST(KelvoCbtShutdown, WriteAfterTheSaveVoidsIt) {
  enum class After { Nothing, VolumeWrite, ShadowWrite, ChangeFile };
  for (After after : {After::Nothing, After::VolumeWrite, After::ShadowWrite, After::ChangeFile}) {
    SCOPED_TRACE(static_cast<int>(after));
    auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
    first->Snapshot(1);
    ASSERT_EQ(first->Prepare(2), STATUS_SUCCESS);
    ASSERT_EQ(first->Hold(), STATUS_SUCCESS);
    ASSERT_EQ(first->Release(), STATUS_SUCCESS);
    Volume shadow(0, false, first.get());
    ASSERT_EQ(first->End(2).status, STATUS_SUCCESS);
    ASSERT_EQ(shadow.Control(kPlatformQuery, {}, 0, kReadWrite, KmKernelMode).status, STATUS_SUCCESS);
    ChangeFileOnVolume file(*first, 64 * kBlock);
    ASSERT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                             file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                  .status,
              STATUS_SUCCESS);
    ASSERT_EQ(first->Write(3 * kBlock), STATUS_SUCCESS);
    KelvoCbtShutdown(first->device);
    if (after == After::VolumeWrite) {
      ASSERT_EQ(first->Write(11 * kBlock), STATUS_SUCCESS);
      ASSERT_EQ(first->Write(12 * kBlock), STATUS_SUCCESS);
      EXPECT_EQ(first->disk.WriteCount(), 3u);
    } else if (after == After::ShadowWrite) {
      ASSERT_EQ(shadow.Write(11 * kBlock), STATUS_SUCCESS);
      EXPECT_EQ(shadow.disk.WriteCount(), 1u);
    } else if (after == After::ChangeFile) {
      ChangeFileOnVolume out(*first, {{0, 9000 * kBlock, 64 * kBlock}}, first->name + u"\\out.chg");
      ASSERT_EQ(WriteChangeFile(*first, out.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, KELVOCBT_CURRENT_TRACKING_ID)).status,
                STATUS_SUCCESS);
    }
    auto second = Reboot(*first);
    ASSERT_EQ(Read(*second, 0), STATUS_SUCCESS);
    if (after != After::Nothing) {
      EXPECT_EQ(second->State(), KELVOCBT_STATE_FAILED);
    } else {
      ASSERT_EQ(second->State(), KELVOCBT_STATE_TRACKING);
      EXPECT_EQ(CurrentBlocks(*second), WithSave({3}, 1));
    }
  }
}

// Voiding a save has two ways: zeros over its header, the save ID cleared
// in the registry. Either one is enough; while both fail the save counts as
// not voided, and the next write tries again.
TEST(KelvoCbtShutdown, VoidingFailures) {
  struct Case {
    const char* name;
    bool diskFails, registryFails;
    bool secondWriteAfterRecovery;
  };
  const std::vector<Case> cases = {
      {"header write fails: the save ID is cleared", true, false, false},
      {"registry write fails: the header is zeroed", false, true, false},
      {"both fail for the first write: the next write voids", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
    first->Snapshot(1);
    ChangeFileOnVolume file(*first, 64 * kBlock);
    ASSERT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                             file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                  .status,
              STATUS_SUCCESS);
    KelvoCbtShutdown(first->device);
    ASSERT_EQ(HeaderKind(*first, file), KELVOCBT_CHANGE_FILE_SHUTDOWN);
    if (c.diskFails) first->disk.transferFailure = STATUS_UNSUCCESSFUL;
    if (c.registryFails) KmUserRegistryFailWrites(first->device, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(first->Write(11 * kBlock), STATUS_SUCCESS);
    if (c.secondWriteAfterRecovery) {
      KmUserRegistryFailWrites(first->device, 0);
      ASSERT_EQ(first->Write(12 * kBlock), STATUS_SUCCESS);
    }
    first->disk.transferFailure = 0;
    KmUserRegistryFailWrites(first->device, 0);
    auto second = Reboot(*first);
    ASSERT_EQ(Read(*second, 0), STATUS_SUCCESS);
    EXPECT_EQ(second->State(), KELVOCBT_STATE_FAILED);
  }
}

// The save waits for a write that looked at the volume's state before the
// save began and is still marking: held at the allocation of its bitmap
// page, such a write must end up in the save. The saver's own first
// allocation shows it went ahead without waiting.
namespace held {
std::atomic<int> stage{0};  // 1: the write is held; 2: it may go on
std::atomic<bool> saverAllocated{false};
thread_local bool writer = false, saver = false;
void Hook() {
  if (saver) saverAllocated = true;
  if (!writer || stage.load() != 0) return;
  stage = 1;
  while (stage.load() != 2) std::this_thread::yield();
}
}  // namespace held

TEST(KelvoCbtShutdown, SaveWaitsForWritesStillMarking) {
  auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
  first->Snapshot(1);
  ChangeFileOnVolume file(*first, 64 * kBlock);
  ASSERT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                           file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                .status,
            STATUS_SUCCESS);
  held::stage = 0;
  held::saverAllocated = false;
  SetAllocationHook(held::Hook);
  std::thread writer([&] {
    held::writer = true;
    EXPECT_EQ(first->Write(40000ull * kBlock), STATUS_SUCCESS);  // a bitmap page of its own
  });
  while (held::stage.load() != 1) std::this_thread::yield();
  std::thread saver([&] {
    held::saver = true;
    KelvoCbtShutdown(first->device);
  });
  // A save that does not wait allocates at once; one that waits does not
  // while the write is held, so a bounded look suffices. It sleeps rather
  // than yields: the held writer and the waiting save spin already, and a
  // third spinner on two cores under the race checker took minutes.
  for (int i = 0; i < 200 && !held::saverAllocated.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (held::saverAllocated.load()) {
    // It went ahead: let it finish before the write's mark.
    while (__atomic_load_n(&first->state()->ShutdownPhase, __ATOMIC_SEQ_CST) == KELVOCBT_SHUTDOWN_SAVING) {
      std::this_thread::yield();
    }
  }
  held::stage = 2;
  writer.join();
  saver.join();
  SetAllocationHook(nullptr);

  auto second = Reboot(*first);
  ASSERT_EQ(Read(*second, 0), STATUS_SUCCESS);
  ASSERT_EQ(second->State(), KELVOCBT_STATE_TRACKING);
  EXPECT_EQ(CurrentBlocks(*second).count(40000), 1u);
}

// Writes of the volume and of a linked shadow copy race the shutdown save
// from several threads: every write that passed is in the bitmap the next
// boot loads, or the volume fails.
TEST(KelvoCbtShutdown, WritesRacingTheSaveAreCountedOrVoidIt) {
  auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
  first->Snapshot(1);
  ASSERT_EQ(first->Prepare(2), STATUS_SUCCESS);
  ASSERT_EQ(first->Hold(), STATUS_SUCCESS);
  ASSERT_EQ(first->Release(), STATUS_SUCCESS);
  Volume shadow(0, false, first.get());
  ASSERT_EQ(first->End(2).status, STATUS_SUCCESS);
  ASSERT_EQ(shadow.Control(kPlatformQuery, {}, 0, kReadWrite, KmKernelMode).status, STATUS_SUCCESS);
  ChangeFileOnVolume file(*first, 64 * kBlock);
  ASSERT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                           file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                .status,
            STATUS_SUCCESS);

  constexpr std::uint32_t kThreads = 4, kWrites = 300, kFirstBlock = 20000;
  std::atomic<std::uint32_t> started{0};
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Volume& through = t % 2 == 0 ? *first : shadow;
      started.fetch_add(1);
      for (std::uint32_t i = 0; i < kWrites; ++i) {
        EXPECT_EQ(through.Write(std::uint64_t{kFirstBlock + t * kWrites + i} * kBlock), STATUS_SUCCESS);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  KelvoCbtShutdown(first->device);
  for (auto& w : writers) w.join();

  auto second = Reboot(*first);
  ASSERT_EQ(Read(*second, 0), STATUS_SUCCESS);
  if (second->State() == KELVOCBT_STATE_FAILED) return;
  ASSERT_EQ(second->State(), KELVOCBT_STATE_TRACKING);
  std::set<std::uint32_t> blocks = CurrentBlocks(*second);
  for (std::uint32_t b = kFirstBlock; b < kFirstBlock + kThreads * kWrites; ++b) EXPECT_EQ(blocks.count(b), 1u) << b;
}

// Only the save of the boot before loads, once: an earlier save put back
// into the file (or left in it) is refused even where its kind and sequence
// number match, whether put back before a crash or over the save of the
// next orderly shutdown.
TEST(KelvoCbtShutdown, StaleSaveIsRefused) {
  for (bool overNextSave : {false, true}) {
    SCOPED_TRACE(overNextSave ? "over the next save" : "before a crash");
    LoadedVolume loaded;
    Volume& second = *loaded.volume;
    std::map<std::uint64_t, std::vector<std::uint8_t>> saved;
    {
      std::lock_guard lock(second.disk.m);
      saved = second.disk.pageStore;  // the save, before the load marks it recovered
    }
    ASSERT_EQ(Read(second, 0), STATUS_SUCCESS);
    ASSERT_EQ(second.State(), KELVOCBT_STATE_TRACKING);
    ASSERT_EQ(second.Write(20 * kBlock), STATUS_SUCCESS);
    if (overNextSave) {
      ASSERT_EQ(Reopen(second), STATUS_SUCCESS);
      KelvoCbtShutdown(second.device);
    }
    {
      std::lock_guard lock(second.disk.m);
      for (auto& [at, page] : saved) second.disk.pageStore[at] = page;
    }
    ASSERT_EQ(HeaderKind(second, *loaded.file), KELVOCBT_CHANGE_FILE_SHUTDOWN);
    auto third = Reboot(second);
    ASSERT_EQ(Read(*third, 0), STATUS_SUCCESS);
    EXPECT_EQ(third->State(), KELVOCBT_STATE_FAILED);
  }
}

// What keeps a shutdown save from loading when it must not: each case ends
// in state Failed at the next boot, where the save would otherwise load.
TEST(KelvoCbtShutdown, SavesThatMustNotLoad) {
  struct Case {
    const char* name;
    std::function<void(Volume&, ChangeFileOnVolume&)> beforeShutdown;
    std::function<void(Volume&)> beforeBoot;
  };
  const std::vector<Case> cases = {
      {"the file's allocation changed: its extents are not the file's any more",
       [](Volume&, ChangeFileOnVolume& f) { KmUserSetFileRuns(f.handle, {{100 * kBlock, 32 * kBlock}}); },
       nullptr},
      {"a write that could not be marked: the bitmap is incomplete",
       [](Volume& v, ChangeFileOnVolume&) { ASSERT_EQ(v.Write((1ull << 32) * kBlock), STATUS_SUCCESS); }, nullptr},
      {"a preparation after the save moved the sequence number on", nullptr,
       [](Volume& next) {
         std::uint32_t sequence = 0;
         ASSERT_TRUE(KmUserRegistryGetU32(next.device, KELVOCBT_VALUE_SEQUENCE_NUMBER, &sequence));
         KmUserRegistrySetU32(next.device, KELVOCBT_VALUE_SEQUENCE_NUMBER, sequence + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<Volume>(KELVOCBT_ENABLED_TRACKING);
    first->Snapshot(1);
    ChangeFileOnVolume file(*first, 64 * kBlock);
    ASSERT_EQ(first->Control(IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                             file.Descriptor(KELVOCBT_CHANGE_FILE_SHUTDOWN, KELVOCBT_CURRENT_TRACKING_ID))
                  .status,
              STATUS_SUCCESS);
    ASSERT_EQ(first->Write(3 * kBlock), STATUS_SUCCESS);
    if (c.beforeShutdown) {
      ASSERT_NO_FATAL_FAILURE(c.beforeShutdown(*first, file));
    }
    KelvoCbtShutdown(first->device);
    auto second = Reboot(*first);
    if (c.beforeBoot) {
      ASSERT_NO_FATAL_FAILURE(c.beforeBoot(*second));
    }
    ASSERT_EQ(Read(*second, 0), STATUS_SUCCESS);
    EXPECT_EQ(second->State(), KELVOCBT_STATE_FAILED);
  }
}

// In safe mode the save is used up but the volume does not go on tracking.
TEST(KelvoCbtShutdown, SafeModeBootFailsTheVolume) {
  LoadedVolume loaded(/*safeBoot=*/true);
  Volume& v = *loaded.volume;
  KmUserSetStartupApplicationsCompleted(v.device, true);
  ASSERT_EQ(Read(v, 0), STATUS_SUCCESS);
  EXPECT_EQ(v.State(), KELVOCBT_STATE_FAILED);
  EXPECT_EQ(HeaderKind(v, *loaded.file), KELVOCBT_CHANGE_FILE_RECOVERED);
  EXPECT_EQ(v.Info(KELVOCBT_CURRENT_TRACKING_ID).status, STATUS_NOT_FOUND);
  EXPECT_EQ(v.state()->ShutdownPath, nullptr);
  EXPECT_EQ(v.state()->ShutdownDescriptor, nullptr);
}

TEST(KelvoCbtChangeFile, WritesTheBitmapThroughTheExtents) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = v.Snapshot(1);
  const std::set<std::uint32_t> written = {3, 40000, 5000000};  // three pages
  for (std::uint32_t b : written) ASSERT_EQ(v.Write(std::uint64_t{b} * kBlock), STATUS_SUCCESS);
  ASSERT_EQ(v.Write(std::uint64_t{40001} * kBlock, kBlock, /*paging=*/true), STATUS_SUCCESS);
  v.Snapshot(2);
  const std::uint64_t exact = (3 + 5) * kBlock;

  {
    ChangeFileOnVolume tooSmall(v, exact - 1);
    EXPECT_EQ(WriteChangeFile(v, tooSmall.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, t1)).status,
              STATUS_INVALID_PARAMETER);
  }
  ChangeFileOnVolume file(v, exact);
  KmUserResult r = WriteChangeFile(v, file.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, t1));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, r.output.data(), 4);
  EXPECT_EQ(bytes, exact);
  EXPECT_EQ(KmUserOpenKernelHandles(), 0u);

  ExtentChangeFileIo io(v.device, file.extents.data(), static_cast<std::uint32_t>(file.extents.size()));
  KELVOCBT_CHANGE_FILE_HEADER header;
  ASSERT_EQ(ChangeFileReadHeader(&io, &header), STATUS_SUCCESS);
  EXPECT_EQ(header.Kind, KELVOCBT_CHANGE_FILE_VOLUME);
  EXPECT_TRUE(header.TrackingID == t1);
  std::set<std::uint32_t> blocks;
  ASSERT_EQ(ChangeFileEnumerateRuns(&header, &io, CollectRun, &blocks), STATUS_SUCCESS);
  EXPECT_EQ(blocks, written);
  // Written underneath the file system, the file's blocks count as changed.
  std::set<std::uint32_t> fileBlocks;
  for (std::uint32_t b = 0; b < 8; ++b) fileBlocks.insert(b < 4 ? 100 + b : 5000 + b - 4);
  EXPECT_EQ(SetBlocks(v.state()->Current), fileBlocks);

  // The split child of snapshot 2 holds no write yet: its file is the header.
  EXPECT_EQ(WriteChangeFile(v, file.Descriptor(KELVOCBT_CHANGE_FILE_SHADOW, t1, SetID(2))).status, STATUS_SUCCESS);
  EXPECT_EQ(WriteChangeFile(v, file.Descriptor(KELVOCBT_CHANGE_FILE_SHADOW, t1, SetID(9))).status,
            STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(WriteChangeFile(v, file.Descriptor(KELVOCBT_CHANGE_FILE_SHADOW, KELVOCBT_CURRENT_TRACKING_ID)).status,
            STATUS_INVALID_PARAMETER_1);
}

// On a volume of 512-byte clusters a fragmented file's pages lie across
// extents: they move in pieces, and the file reads back whole.
TEST(KelvoCbtChangeFile, PagesAcrossExtentsOfSmallClusters) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = v.Snapshot(1);
  const std::set<std::uint32_t> written = {3, 40000, 5000000};
  for (std::uint32_t b : written) ASSERT_EQ(v.Write(std::uint64_t{b} * kBlock), STATUS_SUCCESS);
  v.Snapshot(2);
  std::vector<KELVOCBT_FILE_EXTENT> extents;
  const std::uint64_t total = (3 + 5) * kBlock, run = 3 * 512;
  for (std::uint64_t at = 0, i = 0; at < total; at += run, ++i) {
    extents.push_back({at, (100000 + 7 * i) * 512, std::min(run, total - at)});
  }
  ChangeFileOnVolume file(v, extents, v.name + u"\\frag.cbt");
  ASSERT_EQ(WriteChangeFile(v, file.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, t1)).status, STATUS_SUCCESS);
  EXPECT_GT(v.disk.pieces, 0);
  ExtentChangeFileIo io(v.device, file.extents.data(), static_cast<std::uint32_t>(file.extents.size()));
  KELVOCBT_CHANGE_FILE_HEADER header;
  ASSERT_EQ(ChangeFileReadHeader(&io, &header), STATUS_SUCCESS);
  std::set<std::uint32_t> blocks;
  ASSERT_EQ(ChangeFileEnumerateRuns(&header, &io, CollectRun, &blocks), STATUS_SUCCESS);
  EXPECT_EQ(blocks, written);
}

// The driver writes underneath the file system, so what a caller may make
// it write is checked: only its own file, on this volume, through a handle
// it holds.
TEST(KelvoCbtChangeFile, DescriptorsThatAreRefused) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = v.Snapshot(1);
  ASSERT_EQ(v.Write(0), STATUS_SUCCESS);
  v.Snapshot(2);
  Volume other;
  const std::uint64_t bytes = 16 * kBlock;

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, ChangeFileOnVolume&)> change;
    NTSTATUS expected;
  };
  auto desc = [](std::vector<std::uint8_t>& d) { return reinterpret_cast<KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(d.data()); };
  auto extent = [](std::vector<std::uint8_t>& d, int i) {
    return reinterpret_cast<KELVOCBT_FILE_EXTENT*>(d.data() + KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE + 24 * i);
  };
  std::uint64_t foreign = KmUserOpenFile(other.device, {{100 * kBlock, bytes}});
  const std::vector<Case> cases = {
      {"extent pointing elsewhere on the volume", [&](auto& d, auto&) { extent(d, 1)->VolumeOffset = 0; },
       STATUS_ACCESS_DENIED},
      {"extent longer than the file", [&](auto& d, auto&) { extent(d, 1)->Length += kBlock; }, STATUS_ACCESS_DENIED},
      {"file on another volume", [&](auto& d, auto&) { desc(d)->FileHandle = foreign; }, STATUS_NOT_SAME_DEVICE},
      {"handle the caller does not hold", [&](auto& d, auto&) { desc(d)->FileHandle = 0xDEAD; },
       STATUS_INVALID_HANDLE},
      {"extents with a gap", [&](auto& d, auto&) { extent(d, 1)->FileOffset += kBlock; }, STATUS_INVALID_PARAMETER},
      {"more extents than the buffer holds", [&](auto& d, auto&) { desc(d)->ExtentCount = 3; },
       STATUS_BUFFER_TOO_SMALL},
      {"extent count beyond 32-bit lengths", [&](auto& d, auto&) { desc(d)->ExtentCount = 178956971; },
       STATUS_INTEGER_OVERFLOW},
      {"a kind only the driver sets", [&](auto& d, auto&) { desc(d)->Kind = KELVOCBT_CHANGE_FILE_RECOVERED; },
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeFileOnVolume file(v, bytes);
    std::vector<std::uint8_t> d = file.Descriptor(KELVOCBT_CHANGE_FILE_VOLUME, t1);
    c.change(d, file);
    EXPECT_EQ(WriteChangeFile(v, d).status, c.expected);
    EXPECT_EQ(v.disk.StoredPages(), 0u);
    EXPECT_EQ(KmUserOpenKernelHandles(), 0u);
  }
  KmUserCloseFile(foreign);
}

// ---- access ----

TEST(KelvoCbtAccess, ControlsNeedTheRightAccess) {
  struct Case {
    std::uint32_t code;
    std::uint32_t access;
    KM_MODE mode;
    bool denied;
  };
  const std::vector<Case> cases = {
      {IOCTL_KELVOCBT_VOLUME_GET_STATE, FILE_READ_DATA, KmUserMode, false},
      {IOCTL_KELVOCBT_VOLUME_GET_STATE, 0, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS, FILE_READ_DATA, KmUserMode, false},
      {IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS, FILE_WRITE_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_ENABLE, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_ENABLE, FILE_WRITE_DATA, KmUserMode, false},
      {IOCTL_KELVOCBT_VOLUME_DISABLE, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, FILE_READ_DATA, KmUserMode, true},
      {IOCTL_KELVOCBT_VOLUME_ENABLE, 0, KmKernelMode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " access " << c.access << " mode " << int(c.mode));
    Volume v;
    KmUserResult r = v.Control(c.code, std::vector<std::uint8_t>(128), 1024, c.access, c.mode);
    if (c.denied) {
      EXPECT_EQ(r.status, STATUS_ACCESS_DENIED);
      EXPECT_EQ(v.State(), KELVOCBT_STATE_DISABLED);
    } else {
      EXPECT_NE(r.status, STATUS_ACCESS_DENIED);
    }
  }
}

// ---- the bound of a hold ----

TEST(KelvoCbtHold, HeldWritesRestartAfterTheBound) {
  KmUserUseManualClock();
  Volume v(KELVOCBT_ENABLED_TRACKING);
  v.Snapshot(1);
  ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
  ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
  KM_REQUEST* write = KmUserNewRequest(v.WriteParams(3 * kBlock, kBlock));
  KmUserSubmit(v.device, write);
  EXPECT_EQ(v.disk.WriteCount(), 0u);  // held
  KmUserAdvanceClock(KELVOCBT_HOLD_LIMIT_MS - 1);
  EXPECT_EQ(v.disk.WriteCount(), 0u);
  KmUserAdvanceClock(1);
  EXPECT_EQ(v.disk.WriteCount(), 1u);  // the bound restarted writes
  EXPECT_EQ(KmUserWait(write).status, STATUS_SUCCESS);
  EXPECT_EQ(v.Release(), STATUS_SUCCESS);  // late release is harmless
  EXPECT_EQ(v.End(2).status, STATUS_NO_DATA_DETECTED);
  // The next snapshot works normally and its release stops the bound.
  ASSERT_EQ(v.Prepare(3), STATUS_SUCCESS);
  ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
  ASSERT_EQ(v.Release(), STATUS_SUCCESS);
  KmUserAdvanceClock(2 * KELVOCBT_HOLD_LIMIT_MS);
  EXPECT_EQ(v.End(3).status, STATUS_SUCCESS);
}

// Writes flow again only once the layer below let go of its hold: one let
// through earlier would wait there among the held writes and could reach
// the disk after a later snapshot's moment, unmarked in that bitmap.
TEST(KelvoCbtHold, WritesRestartOnlyAfterTheLayerBelowReleased) {
  Volume v(KELVOCBT_ENABLED_TRACKING);
  v.Snapshot(1);
  ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
  ASSERT_EQ(v.Hold(), STATUS_SUCCESS);
  {
    std::lock_guard lock(v.disk.m);
    v.disk.deferRelease = true;
  }
  KM_REQUEST_PARAMETERS rp{};
  rp.Kind = KmRequestDeviceControl;
  rp.IoControlCode = IOCTL_VOLSNAP_RELEASE_WRITES;
  KM_REQUEST* release = KmUserNewRequest(rp);
  KmUserSubmit(v.device, release);
  for (;;) {
    {
      std::lock_guard lock(v.disk.m);
      if (v.disk.deferred != nullptr) break;
    }
    std::this_thread::yield();
  }
  KM_REQUEST* write = KmUserNewRequest(v.WriteParams(3 * kBlock, kBlock));
  KmUserSubmit(v.device, write);
  EXPECT_EQ(v.disk.WriteCount(), 0u) << "the layer below still holds";
  KM_REQUEST* deferred = nullptr;
  {
    std::lock_guard lock(v.disk.m);
    std::swap(deferred, v.disk.deferred);
  }
  KmRequestComplete(deferred, STATUS_SUCCESS, 0);
  EXPECT_EQ(KmUserWait(release).status, STATUS_SUCCESS);
  EXPECT_EQ(KmUserWait(write).status, STATUS_SUCCESS);
  EXPECT_EQ(v.disk.WriteCount(), 1u);
  EXPECT_EQ(v.End(2).status, STATUS_SUCCESS);
}

// The bound runs out while the lower driver still flushes: writes flow
// again, so the late answer must not swap bitmaps any more.
TEST(KelvoCbtHold, BoundRunsOutBeforeTheLowerDriverAnswers) {
  KmUserUseManualClock();
  Volume v(KELVOCBT_ENABLED_TRACKING);
  Guid t1 = v.Snapshot(1);
  ASSERT_EQ(v.Prepare(2), STATUS_SUCCESS);
  v.disk.deferHold = true;
  KM_REQUEST_PARAMETERS hp{};
  hp.Kind = KmRequestDeviceControl;
  hp.IoControlCode = IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES;
  KM_REQUEST* hold = KmUserNewRequest(hp);
  KmUserSubmit(v.device, hold);
  for (;;) {  // the forwarder hands the hold down on its own thread
    {
      std::lock_guard lock(v.disk.m);
      if (v.disk.deferred != nullptr) break;
    }
    std::this_thread::yield();
  }
  KM_REQUEST* write = KmUserNewRequest(v.WriteParams(3 * kBlock, kBlock));
  KmUserSubmit(v.device, write);
  EXPECT_EQ(v.disk.WriteCount(), 0u);
  KmUserAdvanceClock(KELVOCBT_HOLD_LIMIT_MS);
  EXPECT_EQ(KmUserWait(write).status, STATUS_SUCCESS);
  KM_REQUEST* deferred = nullptr;
  {
    std::lock_guard lock(v.disk.m);
    deferred = v.disk.deferred;
  }
  KmRequestComplete(deferred, STATUS_SUCCESS, 0);
  EXPECT_EQ(KmUserWait(hold).status, STATUS_IO_TIMEOUT);
  EXPECT_TRUE(v.InfoRecord(KELVOCBT_CURRENT_TRACKING_ID).TrackingID == t1);  // no swap
  EXPECT_EQ(SetBlocks(v.state()->Current), std::set<std::uint32_t>{3});
  EXPECT_EQ(v.Release(), STATUS_SUCCESS);
  EXPECT_EQ(v.End(2).status, STATUS_NO_DATA_DETECTED);
  EXPECT_EQ(v.Prepare(3), STATUS_SUCCESS);
}

// ---- writes racing snapshots ----

// Eight threads write random blocks while snapshots are taken. Each write
// reaches the disk either before or after a hold point; the bitmap of each
// period must hold exactly the blocks of the writes of that period.
TEST(KelvoCbtConcurrency, EveryWriteLandsOnItsSideOfEachSwap) {
  constexpr int kThreads = 8;
  constexpr int kWritesPerThread = 1500;
  constexpr std::size_t kSnapshots = 6;
  constexpr std::uint32_t kBlocks = 1u << 18;
  Volume v(KELVOCBT_ENABLED_TRACKING);
  v.Snapshot(1);  // the first bitmap starts at epoch 1

  std::atomic<int> running{kThreads};
  // Each writer starts after a swap and waits for another one halfway, so
  // that its writes fall into at least two periods however the threads are
  // scheduled; the swaps go on while any writer runs.
  std::atomic<std::size_t> taken{0};
  auto swapsReach = [&](std::size_t n) {
    while (taken.load() < n) std::this_thread::yield();
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<std::uint32_t> block(0, kBlocks - 1);
      swapsReach(1);
      for (int i = 0; i < kWritesPerThread; ++i) {
        if (i == kWritesPerThread / 2) swapsReach(taken.load() + 1);
        EXPECT_EQ(v.Write(std::uint64_t{block(rng)} * kBlock), STATUS_SUCCESS);
      }
      running.fetch_sub(1);
    });
  }
  std::vector<Guid> ids;
  for (std::uint32_t s = 2; running.load() > 0 || ids.size() < kSnapshots; ++s) {
    ids.push_back(v.Snapshot(s));
    taken.store(ids.size());
  }
  for (auto& w : writers) w.join();

  std::map<int, std::set<std::uint32_t>> expected;  // epoch -> blocks
  {
    std::lock_guard lock(v.disk.m);
    ASSERT_EQ(v.disk.writes.size(), std::size_t{kThreads} * kWritesPerThread);
    for (const Disk::Write& w : v.disk.writes) expected[w.epoch].insert(static_cast<std::uint32_t>(w.offset / kBlock));
  }
  // Bitmaps oldest first: the history list from its tail, then the current.
  std::vector<const KELVOCBT_TRACKING_BITMAP*> bitmaps;
  KELVOCBT_VOLUME_STATE* vs = v.state();
  for (KELVOCBT_LIST_LINKS* l = vs->History.Blink; l != &vs->History; l = l->Blink) {
    bitmaps.push_back(reinterpret_cast<KELVOCBT_TRACKING_BITMAP*>(l));
  }
  bitmaps.push_back(vs->Current);
  ASSERT_EQ(bitmaps.size(), ids.size() + 1);
  std::size_t periodsWithWrites = 0;
  for (const auto& [epoch, blocks] : expected) periodsWithWrites += epoch > 1 && !blocks.empty();
  EXPECT_GT(periodsWithWrites, 1u);  // the writes really raced the swaps
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SetBlocks(bitmaps[i]), expected[static_cast<int>(i) + 1]);
    if (i + 1 < bitmaps.size()) {
      EXPECT_TRUE(bitmaps[i]->NextTrackingID == ids[i]);
    }
  }
}

}  // namespace
}  // namespace kelvo::Src::KelvoCbt
