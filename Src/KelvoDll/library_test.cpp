/*
 * Runs the library's volume and change-file functions against an in-memory platform, so that
 * neither a real volume nor the driver is needed. FakeOs keeps files, handles, the privilege and
 * an allocation count; a control sent to a volume handle goes to the callback a test puts in
 * FakeVolume::control, while a control on a file handle is answered from the FakeFile's fields.
 * The fixture builds change files with the common bitmap code, turns merged bitmaps back into
 * cluster numbers, and checks after each test that no handle or allocation is left. Tests
 * therefore set up the volume, files and callback first, call the library, then compare what the
 * callback recorded with what the caller got.
 */
#include "Src/KelvoDll/library.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Src/common/bitmap.h"
#include "Src/common/change_file.h"
#include "Src/common/control.h"
#include "Src/common/memory_file.h"

namespace kelvo::Src::KelvoDll {
namespace {

namespace c = Src::common;

constexpr std::uint64_t TiB = 1ull << 40;
constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;

// The volume the fake files lie on, and its driver's answers.
struct FakeVolume {
  std::u16string name = u"\\\\?\\Volume{0b2c3d4e-0000-4000-8000-000000000001}";
  // With 4096-byte clusters the default 64 MiB make 16384 clusters, so a merged bitmap takes 2048
  // bytes. The block and cluster numbers used in the tests below depend on this size.
  std::uint64_t totalBytes = 64ull << 20;
  std::uint32_t bytesPerCluster = 4096;
  // The driver: code, input, output; answers the Win32 code and the bytes.
  std::function<std::uint32_t(std::uint32_t, const std::vector<std::uint8_t>&, std::uint8_t*, std::uint32_t,
                              std::uint32_t*)>
      control;
};

// One file in memory, with the facts the library checks before it trusts a file and the placement
// it hands to the driver. Tests change the fields directly to plant links, reparse points, holes
// or fragmentation.
struct FakeFile {
  std::vector<std::uint8_t> data;  // what was written; zeros beyond, up to length
  std::uint64_t length = 0;
  std::uint32_t attributes = 0x20;
  std::uint32_t links = 1;
  std::uint64_t index = 0;
  // Set only when SetFileValidData succeeds; a length past the file's end leaves it as it was.
  std::uint64_t validData = 0;
  std::int64_t firstCluster = 1000;  // -1: a sparse file's hole
  std::uint32_t extents = 1;         // runs of about equal length

  // A file planted by a test has data but length 0, and one the library sized has a length but
  // perhaps no data, so the larger of the two is the size. A file of half a gigabyte thus costs no
  // memory.
  std::uint64_t size() const { return std::max<std::uint64_t>(length, data.size()); }
};

// One call of OpenFile. The access is kept so that tests can tell a query's read handle from the
// write handle a state change needs.
struct Opened {
  std::u16string name;
  std::uint32_t access;
  bool volume;
};

// A stand-in for the platform: one volume, files in memory, the process
// token's privilege, and allocations that are counted.
class FakeOs final : public Os {
 public:
  FakeVolume volume;
  std::map<std::u16string, FakeFile> files;
  std::vector<Opened> opens;  // every open, in order
  std::vector<std::uint32_t> controls;  // every control sent to the volume
  std::vector<std::u16string> spaceRoots;
  bool privilege = false;
  int privilegeToggles = 0;
  // Stays set once valid data was asked for without the privilege, so a test can see it after the
  // threads have ended and the privilege has changed again.
  bool privilegeMissingAtValidData = false;
  // Lengths are recorded before they are compared with the file's size, so a refused length is
  // listed here too.
  std::vector<std::uint64_t> validDataSet;
  // Called with the file's handle when valid data is set (before the check).
  std::function<void()> onValidData;
  // Allocate and Free do not take the mutex, so the count is atomic to stay right when two threads
  // call the library.
  std::atomic<int> live{0};

  // Gives out handles for the volume and for files. The open is recorded before the file is looked
  // up, so an open that fails is in the list as well. A missing file gives 2 unless the
  // disposition is kOpenAlways, which creates an empty one.
  std::uint32_t OpenFile(const char16_t* name, std::uint32_t access, std::uint32_t, std::uint32_t disposition,
                         std::uint32_t, Handle* out) override {
    std::lock_guard lock(mu_);
    std::u16string n(name);
    bool isVolume = n == volume.name || n.starts_with(u"\\\\.\\");
    opens.push_back({n, access, isVolume});
    if (!isVolume) {
      auto it = files.find(n);
      if (it == files.end()) {
        if (disposition != kOpenAlways) return 2;
        files[n].index = nextIndex_++;
      }
    }
    *out = nextHandle_++;
    handles_[*out] = {n, isVolume};
    return 0;
  }

  void CloseHandle(Handle h) override {
    std::lock_guard lock(mu_);
    // Erasing the handle makes a second close find nothing, which is how a double close shows up
    // as a failure.
    EXPECT_EQ(handles_.erase(h), 1u) << "closed twice or never opened";
  }

  // Splits by the kind of handle: a volume handle reaches the test's callback, a file handle gets
  // the file system's answers computed from the FakeFile.
  std::uint32_t DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
    *returned = 0;
    std::unique_lock lock(mu_);
    // Taken by value, since the map entry may not be used once the lock is released below.
    auto [name, isVolume] = handles_.at(h);
    auto* o = static_cast<std::uint8_t*>(out);
    if (isVolume) {
      controls.push_back(code);
      // A null input becomes an empty vector whatever length came with it, so tests can check for
      // "no input" by size.
      std::vector<std::uint8_t> input(static_cast<const std::uint8_t*>(in),
                                      static_cast<const std::uint8_t*>(in) + (in ? inLength : 0));
      // The callback runs without the lock, because the mutex is not recursive and a callback that
      // called back into this object would block on itself. The copy keeps the function object
      // alive for the call.
      auto fn = volume.control;
      lock.unlock();
      // Without a callback the control succeeds and returns no bytes, which is enough for calls
      // such as VolumeEnable that read no answer.
      return fn ? fn(code, input, o, outLength, returned) : 0;
    }
    FakeFile& f = files.at(name);
    const std::uint64_t clusters = volume.totalBytes / volume.bytesPerCluster;
    switch (code) {
      case kFsctlMarkHandle:
        return 0;
      case kFsctlGetNtfsVolumeData: {
        if (outLength < 96) return kErrorInsufficientBuffer;
        std::memset(o, 0, 96);
        // Offsets 16 and 44 are where volumeGeometry reads the cluster count and the cluster size;
        // the rest of the answer stays zero.
        std::memcpy(o + 16, &clusters, 8);
        std::memcpy(o + 44, &volume.bytesPerCluster, 4);
        *returned = 96;
        return 0;
      }
      case kFsctlGetRetrievalPointers: {
        const std::uint64_t fileClusters = f.size() / volume.bytesPerCluster;
        // A file cannot have more runs than clusters. An empty file gives 0 runs, so the loop
        // below is skipped and its division by runs is not reached.
        const auto runs = static_cast<std::uint32_t>(std::min<std::uint64_t>(f.extents, fileClusters));
        // 16 bytes of header, then 16 per run: the library's first buffer of 4096 bytes holds 255
        // runs, and the doubled one of 8192 holds 511. A file of 300 runs therefore needs two
        // rounds.
        std::uint32_t fit = (outLength - 16) / 16;
        std::uint32_t n = std::min(fit, runs);
        std::memset(o, 0, 16);
        std::memcpy(o, &runs, 4);
        for (std::uint32_t i = 0; i < n; ++i) {
          // The end of run i in file clusters, rounded down. With 400 clusters in 300 runs the
          // ends are 1, 2, 4, 5, 6, 8, so the lengths go 1, 1, 2 and repeat; each run has at least
          // one cluster because runs is at most fileClusters.
          std::uint64_t next = fileClusters * (i + 1) / runs;
          // Runs lie apart on the volume, 100 clusters between them.
          std::int64_t lcn = f.firstCluster < 0 ? -1
                                                : f.firstCluster + static_cast<std::int64_t>(fileClusters * i / runs) +
                                                      100 * i;
          std::memcpy(o + 16 + 16 * i, &next, 8);
          std::memcpy(o + 24 + 16 * i, &lcn, 8);
        }
        *returned = 16 + 16 * n;
        // A partial list is reported as kErrorMoreData, on which buildDescriptor frees its buffer
        // and asks again with twice the size.
        return n < runs ? kErrorMoreData : 0;
      }
      default:
        return kErrorInvalidFunction;
    }
  }

  std::uint32_t ReadFile(Handle h, std::uint64_t offset, void* buffer, std::uint32_t length,
                         std::uint32_t* read) override {
    std::lock_guard lock(mu_);
    // The files are opened with kFlagNoBuffering, so each buffer passed in must lie on a page
    // boundary. Allocate returns such memory; a buffer on the stack would normally fail here.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 4096, 0u) << "unbuffered reads need aligned memory";
    const FakeFile& f = files.at(handles_.at(h).first);
    // Reading at or past the end succeeds with 0 bytes and a read across the end is cut short, so
    // the library has to judge by the count and not by the result alone.
    std::uint64_t n = offset >= f.size() ? 0 : std::min<std::uint64_t>(length, f.size() - offset);
    // Zeros first, then whatever part of the range was really written: bytes between the end of
    // data and length read as zero, as in an extended file.
    std::memset(buffer, 0, n);
    if (offset < f.data.size()) {
      std::memcpy(buffer, f.data.data() + offset, std::min<std::uint64_t>(n, f.data.size() - offset));
    }
    *read = static_cast<std::uint32_t>(n);
    return 0;
  }

  std::uint32_t SetFileLength(Handle h, std::uint64_t length) override {
    std::lock_guard lock(mu_);
    FakeFile& f = files.at(handles_.at(h).first);
    f.length = length;
    // Shrinking drops the old contents past the new end. Growing changes only the length and
    // leaves data as it is.
    if (f.data.size() > length) f.data.resize(length);
    return 0;
  }

  std::uint32_t SetFileValidData(Handle h, std::uint64_t length) override {
    // Runs before the lock is taken, so that a callback which waits here does not keep another
    // thread out of the fake platform. The two-thread test depends on that.
    if (onValidData) onValidData();
    std::lock_guard lock(mu_);
    if (!privilege) {
      privilegeMissingAtValidData = true;
      return kErrorPrivilegeNotHeld;
    }
    validDataSet.push_back(length);
    FakeFile& f = files.at(handles_.at(h).first);
    // writeChangeFile counts this code as success. With the 28672 bytes the recorder below
    // answers, a file of 6 pages (24576 bytes) takes this path and one of 8 pages (32768) does
    // not.
    if (length > f.size()) return kErrorInvalidParameter;
    f.validData = length;
    return 0;
  }

  std::uint32_t GetFileInformation(Handle h, FileFacts* out) override {
    std::lock_guard lock(mu_);
    const FakeFile& f = files.at(handles_.at(h).first);
    out->attributes = f.attributes;
    out->links = f.links;
    out->fileIndex = f.index;
    return 0;
  }

  std::uint32_t GetVolumeTotalBytes(const char16_t* root, std::uint64_t* out) override {
    std::lock_guard lock(mu_);
    spaceRoots.emplace_back(root);
    *out = volume.totalBytes;
    return 0;
  }

  std::uint32_t ManageVolumePrivilegeEnabled(bool* enabled) override {
    std::lock_guard lock(mu_);
    *enabled = privilege;
    return 0;
  }
  std::uint32_t AdjustManageVolumePrivilege(bool enable) override {
    std::lock_guard lock(mu_);
    privilege = enable;
    ++privilegeToggles;
    return 0;
  }

  void* Allocate(std::size_t bytes) override {
    void* p = nullptr;
    // Rounded up to whole pages and page-aligned, as ReadFile above demands of the buffers it
    // fills.
    std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    if (posix_memalign(&p, 4096, rounded) != 0) return nullptr;
    std::memset(p, 0, rounded);
    ++live;
    return p;
  }
  bool Free(void* p) override {
    // A null pointer is refused before the count changes, so live goes down only for a real
    // release.
    if (p == nullptr) return false;
    std::free(p);
    --live;
    return true;
  }

  std::size_t openHandles() {
    std::lock_guard lock(mu_);
    return handles_.size();
  }

 private:
  std::mutex mu_;
  // Handles start above 0 because the library takes 0 to mean that there is no handle to close.
  Handle nextHandle_ = 0x100;
  // Only files that OpenFile creates are numbered, starting just above 2^40; a file a test puts
  // into the map itself keeps index 0.
  std::uint64_t nextIndex_ = 0x10000000000ull + 7;
  std::map<Handle, std::pair<std::u16string, bool>> handles_;
};

// Fills all 16 bytes with the seed, so IDs with different seeds differ in every byte and a
// misplaced copy is easy to notice.
GUID guid(std::uint8_t seed) {
  GUID g{};
  std::memset(&g, seed, sizeof g);
  return g;
}
// Views the common ID as the export's GUID type. The library asserts that both types have the same
// size and does the reverse cast itself.
const GUID& current() { return reinterpret_cast<const GUID&>(c::KELVOCBT_CURRENT_TRACKING_ID); }

// Reads a control's input back as the structure it should be. The size must match exactly; on a
// mismatch only the shorter length is copied, so the test fails without reading past the input.
template <typename T>
T record(const std::vector<std::uint8_t>& in) {
  T t{};
  EXPECT_EQ(in.size(), sizeof t);
  std::memcpy(&t, in.data(), std::min(sizeof t, in.size()));
  return t;
}

// Gives each test a fresh platform with one volume, and looks for leaks at the end. Since the
// failing calls run on the same fixture, their cleanup paths are checked as well.
class LibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(os_.openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(os_.live.load(), 0) << "an allocation was left";
  }
  const char16_t* vol() const { return os_.volume.name.c_str(); }

  // A change file of the volume, as the driver writes one: the blocks given
  // marked in a bitmap of blockSize-byte blocks covering the volume.
  std::u16string changeFile(const std::u16string& name, std::uint32_t blockSize, std::vector<std::uint32_t> blocks,
                            std::uint32_t kind = c::KELVOCBT_CHANGE_FILE_VOLUME) {
    // Rounded up so that the blocks cover the volume: 16384 blocks of 4096 bytes, 8192 of 8192
    // bytes, or 65536 of 1024 bytes for the default size.
    const auto count = static_cast<std::uint32_t>((os_.volume.totalBytes + blockSize - 1) / blockSize);
    return changeFileOf(name, blockSize, count, blocks, kind);
  }
  // Takes the block count as given, so a test can make a valid file that does not match the
  // volume. It replaces only the contents of the named file; links, attributes and placement
  // already set on it stay.
  std::u16string changeFileOf(const std::u16string& name, std::uint32_t blockSize, std::uint32_t blockCount,
                              std::vector<std::uint32_t> blocks, std::uint32_t kind = c::KELVOCBT_CHANGE_FILE_VOLUME) {
    c::KELVOCBT_TRACKING_BITMAP* b = nullptr;
    EXPECT_EQ(c::BitmapCreateRoot(blockSize, blockCount, 0, 1, &b), c::STATUS_SUCCESS);
    // BitmapMark takes a byte range, so block k is marked as blockSize bytes from k * blockSize.
    for (auto k : blocks) EXPECT_EQ(c::BitmapMark(b, std::uint64_t{k} * blockSize, blockSize), c::STATUS_SUCCESS);
    c::MemoryChangeFile mem;
    std::uint64_t written = 0;
    EXPECT_EQ(c::ChangeFileWrite(b, kind, &mem, &written), c::STATUS_SUCCESS);
    c::BitmapFree(b);
    os_.files[name].data = mem.bytes();
    return name;
  }

  // Merges the named files and returns the numbers of the clusters marked, in ascending order. On
  // failure it checks that no bitmap was handed out and returns an empty list; the caller has to
  // look at rc to tell that from a bitmap without marks.
  std::vector<std::uint64_t> merged(std::vector<std::u16string> names, std::uint32_t* rc) {
    std::vector<const char16_t*> p;
    for (auto& n : names) p.push_back(n.c_str());
    std::uint8_t* bits = nullptr;
    std::uint32_t size = 0;
    *rc = ChangeFilesGetBitmap(os_, p.data(), static_cast<std::uint32_t>(p.size()), &bits, &size);
    std::vector<std::uint64_t> set;
    if (*rc != 0) {
      EXPECT_EQ(bits, nullptr);
      return set;
    }
    EXPECT_EQ(size, (os_.volume.totalBytes / os_.volume.bytesPerCluster + 7) / 8);
    for (std::uint64_t i = 0; i < std::uint64_t{size} * 8; ++i) {
      // Bit 0 of a byte is its lowest cluster: cluster 9 is bit 1 of byte 1.
      if (bits[i / 8] >> (i % 8) & 1) set.push_back(i);
    }
    // The bitmap belongs to the caller after success; without this release TearDown would report
    // it.
    EXPECT_EQ(BufferFree(os_, bits), 1);
    return set;
  }

  FakeOs os_;
};

TEST_F(LibraryTest, VolumeNamesBecomeDeviceNames) {
  // 259 units and the terminator fill kMaxVolumeName exactly. The leading backslash means no
  // prefix is added, while the names made of D gain four units: 255 of them still fit and 256 do
  // not.
  const std::u16string long259 = u"\\" + std::u16string(258, u'x');
  struct Case {
    std::u16string in;
    std::uint32_t rc;
    std::u16string out;
  } cases[] = {
      {u"C:", 0, u"\\\\.\\C:"},
      {u"C:\\", 0, u"\\\\.\\C:"},
      {u"\\\\?\\Volume{0b2c3d4e-0000-4000-8000-000000000001}\\", 0,
       u"\\\\?\\Volume{0b2c3d4e-0000-4000-8000-000000000001}"},
      {long259, 0, long259},
      {long259 + u"y", kErrorInsufficientBuffer, u""},
      {long259 + u"\\", 0, long259},  // the trailing backslash goes first
      {std::u16string(256, u'D'), kErrorInsufficientBuffer, u""},
      {std::u16string(255, u'D'), 0, u"\\\\.\\" + std::u16string(255, u'D')},
  };
  for (const auto& tc : cases) {
    // Left unfilled, and compared only on success, because a refused name may already have written
    // part of the buffer.
    Char out[kMaxVolumeName];
    ASSERT_EQ(VolumeDeviceName(tc.in.c_str(), out), tc.rc) << tc.in.size();
    if (tc.rc == 0) {
      EXPECT_EQ(std::u16string(out), tc.out);
    }
  }
  Char out[kMaxVolumeName];
  EXPECT_EQ(VolumeDeviceName(nullptr, out), kErrorInvalidParameter);

  // The export opens the device name.
  ASSERT_EQ(VolumeEnable(os_, u"C:\\"), 0u);
  ASSERT_EQ(os_.opens.size(), 1u);
  EXPECT_EQ(os_.opens[0].name, u"\\\\.\\C:");
}

TEST_F(LibraryTest, SimpleControlsReachTheVolume) {
  GUID id = guid(7);
  std::vector<std::uint8_t> lastIn;
  os_.volume.control = [&](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint8_t* out,
                           std::uint32_t outLength, std::uint32_t* got) -> std::uint32_t {
    lastIn = in;
    if (code == c::IOCTL_KELVOCBT_VOLUME_GET_STATE) {
      EXPECT_EQ(outLength, 4u);
      std::uint32_t state = 2;
      std::memcpy(out, &state, 4);
      *got = 4;
    }
    if (code == c::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO) {
      EXPECT_EQ(outLength, 96u);
      std::memset(out, 0xAB, 96);
      *got = 96;
    }
    return 0;
  };
  std::uint32_t state = 0;
  std::uint8_t info[96] = {};
  // Queries read the volume; whatever changes the driver's state writes.
  struct Case {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t code;
    std::size_t inLength;
    std::uint32_t access;
  } cases[] = {
      {"enable", [&] { return VolumeEnable(os_, vol()); }, c::IOCTL_KELVOCBT_VOLUME_ENABLE, 0, kFileWriteData},
      {"disable", [&] { return VolumeDisable(os_, vol()); }, c::IOCTL_KELVOCBT_VOLUME_DISABLE, 0, kFileWriteData},
      {"disable shutdown", [&] { return VolumeDisableShutdownTracking(os_, vol()); },
       c::IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING, 0, kFileWriteData},
      {"delete", [&] { return VolumeDeleteTrackingId(os_, vol(), &id); },
       c::IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, 16, kFileWriteData},
      {"state", [&] { return VolumeGetState(os_, vol(), &state); }, c::IOCTL_KELVOCBT_VOLUME_GET_STATE, 0,
       kFileReadData},
      {"info", [&] { return VolumeGetTrackingIdInfo(os_, vol(), &id, info); },
       c::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, 16, kFileReadData},
  };
  for (const auto& tc : cases) {
    os_.controls.clear();
    os_.opens.clear();
    ASSERT_EQ(tc.call(), 0u) << tc.name;
    // Exactly one control for each call, so a stray extra query would fail as much as a wrong
    // code.
    ASSERT_EQ(os_.controls, std::vector<std::uint32_t>{tc.code}) << tc.name;
    EXPECT_EQ(lastIn.size(), tc.inLength) << tc.name;
    ASSERT_EQ(os_.opens.size(), 1u) << tc.name;
    EXPECT_EQ(os_.opens[0].access, tc.access) << tc.name;
    if (tc.inLength == 16) {
      EXPECT_EQ(std::memcmp(lastIn.data(), &id, 16), 0) << tc.name;
    }
  }

  EXPECT_EQ(state, 2u);
  EXPECT_EQ(info[0], 0xAB);
  EXPECT_EQ(info[95], 0xAB);

  // Null outputs and inputs are refused before anything is opened.
  os_.opens.clear();
  EXPECT_EQ(VolumeGetState(os_, vol(), nullptr), kErrorInvalidParameter);
  EXPECT_EQ(VolumeGetTrackingIdInfo(os_, vol(), nullptr, info), kErrorInvalidParameter);
  EXPECT_EQ(VolumeDeleteTrackingId(os_, vol(), nullptr), kErrorInvalidParameter);
  EXPECT_EQ(VolumeEnable(os_, nullptr), kErrorInvalidParameter);
  EXPECT_TRUE(os_.opens.empty());

  // The driver's failure is the export's result.
  os_.volume.control = [](std::uint32_t, const std::vector<std::uint8_t>&, std::uint8_t*, std::uint32_t,
                          std::uint32_t*) -> std::uint32_t { return 1168; };
  // VolumeGetState takes the answer in a local and copies it out only when the result is 0, so the
  // 9 has to survive the failure.
  state = 9;
  EXPECT_EQ(VolumeGetState(os_, vol(), &state), 1168u);
  EXPECT_EQ(state, 9u);
}

TEST_F(LibraryTest, PrepareCountsBlocksOfTheVolume) {
  std::vector<std::uint8_t> sent;
  os_.volume.control = [&](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint8_t*, std::uint32_t,
                           std::uint32_t*) -> std::uint32_t {
    EXPECT_EQ(code, c::IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT);
    sent = in;
    return 0;
  };
  // Each case sets the volume's size anew, since the block count comes from it: 16 TiB is 2^44
  // bytes, which makes 2^31 blocks of 8192 bytes. A count must fit 32 bits, so 2^32 is the first
  // that is refused.
  GUID set = guid(3);
  struct Case {
    std::uint64_t volumeBytes;
    std::uint32_t blockSize;
    std::uint32_t rc;
    std::uint32_t blocks;
  } cases[] = {
      {16 * TiB, 512, kErrorFileTooLarge, 0},            // 2^35 blocks
      {16 * TiB, 4096, kErrorFileTooLarge, 0},           // 2^32 blocks, one too many
      {16 * TiB, 8192, 0, 1u << 31},
      {16 * TiB - 4096, 4096, 0, 0xFFFFFFFFu},           // the most there can be
      {(64ull << 20) + 1, 4096, 0, 16385},               // rounded up
      {64ull << 20, 0, kErrorInvalidParameter, 0},
      {64ull << 20, 3000, kErrorInvalidParameter, 0},
  };
  for (const auto& tc : cases) {
    os_.volume.totalBytes = tc.volumeBytes;
    os_.controls.clear();
    sent.clear();
    ASSERT_EQ(VolumePrepareForSnapshot(os_, vol(), &set, tc.blockSize, 1), tc.rc) << tc.blockSize;
    if (tc.rc != 0) {
      // The list was cleared for this case, so an entry would mean the driver had been told of a
      // snapshot with a block count or size the library rejects.
      EXPECT_TRUE(os_.controls.empty()) << "the driver is not asked";
      continue;
    }
    auto in = record<c::KELVOCBT_PREPARE_SNAPSHOT_INPUT>(sent);
    EXPECT_EQ(in.BlockCount, tc.blocks);
    EXPECT_EQ(in.BlockSize, tc.blockSize);
    EXPECT_EQ(in.Flags, 1u);
    EXPECT_EQ(std::memcmp(&in.SnapshotSetID, &set, 16), 0);
  }
  // The size is asked of the name as the caller gave it: a root path.
  EXPECT_EQ(os_.spaceRoots.back(), os_.volume.name);
}

TEST_F(LibraryTest, EndSnapshotWritesTheNewIDOnlyOnSuccess) {
  std::uint32_t answer = 0;
  std::vector<std::uint8_t> sent;
  os_.volume.control = [&](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint8_t* out,
                           std::uint32_t outLength, std::uint32_t* got) -> std::uint32_t {
    EXPECT_EQ(code, c::IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT);
    EXPECT_EQ(outLength, 16u);
    sent = in;
    std::memset(out, 0x5A, 16);  // the driver answers only on success, but a partial answer must not leak out
    *got = 16;
    return answer;
  };
  GUID set = guid(4);
  GUID next = guid(0xEE);
  // The failure comes first, while next still holds its fill. The callback writes 16 bytes even
  // then, so this passes only because the library receives them in a buffer of its own.
  answer = 1104;
  ASSERT_EQ(VolumeEndSnapshot(os_, vol(), &set, 1, &next), 1104u);
  const GUID untouched = guid(0xEE), answered = guid(0x5A);
  EXPECT_EQ(std::memcmp(&next, &untouched, 16), 0) << "a failure leaves the output as it was";
  answer = 0;
  ASSERT_EQ(VolumeEndSnapshot(os_, vol(), &set, 1, &next), 0u);
  EXPECT_EQ(std::memcmp(&next, &answered, 16), 0);
  auto in = record<c::KELVOCBT_END_SNAPSHOT_INPUT>(sent);
  EXPECT_EQ(std::memcmp(&in.SnapshotSetID, &set, 16), 0);
  EXPECT_EQ(in.SnapshotSucceeded, 1);
  // The input structure starts out zeroed, so its padding carries no leftover stack bytes to the
  // driver.
  EXPECT_EQ(in.Reserved[0] | in.Reserved[1] | in.Reserved[2], 0);
}

TEST_F(LibraryTest, TrackingIDListGrowsUntilItFits) {
  // 200 IDs of 16 bytes and the count need 3204 bytes. The buffers hold 63, 127 and 255 IDs in
  // turn, so the third try is the first that fits.
  std::uint32_t held = 200;
  std::vector<std::uint32_t> sizes;
  std::uint32_t failure = 0;
  os_.volume.control = [&](std::uint32_t, const std::vector<std::uint8_t>&, std::uint8_t* out,
                           std::uint32_t outLength, std::uint32_t* got) -> std::uint32_t {
    sizes.push_back(outLength);
    if (failure) return failure;
    std::uint32_t fit = std::min(held, (outLength - 4) / 16);
    std::memcpy(out, &fit, 4);
    for (std::uint32_t i = 0; i < fit; ++i) std::memset(out + 4 + 16 * i, static_cast<int>(i), 16);
    *got = 4 + 16 * fit;
    return fit < held ? kErrorInsufficientBuffer : 0;
  };
  // A pointer that is not null shows that the library really sets the output, both on success and,
  // further down, when it must be null after a failure.
  void* list = reinterpret_cast<void*>(1);
  ASSERT_EQ(VolumeGetTrackingIds(os_, vol(), &list), 0u);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{1024, 2048, 4096}));
  ASSERT_NE(list, nullptr);
  std::uint32_t count = 0;
  std::memcpy(&count, list, 4);
  EXPECT_EQ(count, 200u);
  // The callback fills ID number i with the byte i, so the last one shows that the whole list came
  // from the final, large enough answer.
  EXPECT_EQ(static_cast<std::uint8_t*>(list)[4 + 16 * 199], 199);
  EXPECT_EQ(BufferFree(os_, list), 1);
  EXPECT_EQ(BufferFree(os_, nullptr), 0);

  failure = 1168;
  list = reinterpret_cast<void*>(1);
  EXPECT_EQ(VolumeGetTrackingIds(os_, vol(), &list), 1168u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(VolumeGetTrackingIds(os_, vol(), nullptr), kErrorInvalidParameter);
}

// The driver's side of writing change files: the descriptors it was handed
// and the byte count it answers.
struct WriteRecorder {
  std::vector<std::vector<std::uint8_t>> descriptors;
  std::vector<std::uint32_t> access;
  c::KELVOCBT_TRACKING_ID_INFO info{};
  std::uint32_t shadowFailure = 0;

  void install(FakeOs& os) {
    os.volume.control = [this, &os](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint8_t* out,
                                    std::uint32_t outLength, std::uint32_t* got) -> std::uint32_t {
      // The library opens the volume right before it sends a control, so the newest open is the
      // handle this control came through.
      access.push_back(os.opens.back().access);
      if (code == c::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO) {
        std::memcpy(out, &info, std::min<std::size_t>(outLength, sizeof info));
        *got = sizeof info;
        return 0;
      }
      if (code == c::IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE) {
        descriptors.push_back(in);
        auto d = record<c::KELVOCBT_CHANGE_FILE_DESCRIPTOR>(
            std::vector<std::uint8_t>(in.begin(), in.begin() + sizeof(c::KELVOCBT_CHANGE_FILE_DESCRIPTOR)));
        // Only the shadow file can be made to fail, which leaves the volume file written before
        // it.
        if (d.Kind == c::KELVOCBT_CHANGE_FILE_SHADOW && shadowFailure) return shadowFailure;
        // 28672 bytes, seven pages, whatever the size of the file. Tests choose the L3 count so
        // that the file is longer or shorter than this answer.
        std::uint32_t bytes = 20480 + 4096 * 2;
        std::memcpy(out, &bytes, 4);
        *got = 4;
        return 0;
      }
      if (code == c::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING) {
        descriptors.push_back(in);
        return 0;
      }
      return kErrorInvalidFunction;
    };
  }
};

// Copies only the fixed part that precedes the extents; the rest of the returned structure stays
// zero. Extents are read one by one with extent().
c::KELVOCBT_CHANGE_FILE_DESCRIPTOR head(const std::vector<std::uint8_t>& d) {
  c::KELVOCBT_CHANGE_FILE_DESCRIPTOR h{};
  std::memcpy(&h, d.data(), c::KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE);
  return h;
}
c::KELVOCBT_FILE_EXTENT extent(const std::vector<std::uint8_t>& d, std::size_t i) {
  c::KELVOCBT_FILE_EXTENT e{};
  std::memcpy(&e, d.data() + c::KELVOCBT_CHANGE_FILE_DESCRIPTOR_HEADER_SIZE + i * sizeof e, sizeof e);
  return e;
}

TEST_F(LibraryTest, TrackingIDChangesWriteBothFiles) {
  WriteRecorder driver;
  // The library sizes each file as this count plus five pages, so the volume file gets 400 pages
  // and the shadow file 6.
  driver.info.VolumeStats.L3BitmapsAllocated = 395;
  driver.info.ShadowStats.L3BitmapsAllocated = 1;
  std::memset(&driver.info.SnapshotID, 0x44, 16);
  driver.install(os_);
  GUID id = guid(9);
  // A file in more runs than the first answer holds, as a fragmented
  // volume gives.
  os_.files[u"v.cbt"].extents = 300;

  ASSERT_EQ(VolumeGetTrackingIdChanges(os_, vol(), &id, u"v.cbt", u"s.cbt"), 0u);
  ASSERT_EQ(driver.descriptors.size(), 2u);
  EXPECT_FALSE(os_.privilege) << "the privilege is switched off again";
  // Once on and once off for the whole call, not once for each file.
  EXPECT_EQ(os_.privilegeToggles, 2);
  // Both lengths were asked for, although the shadow file of 24576 bytes is shorter than 28672.
  // The refusal for that file is taken as success.
  EXPECT_EQ(os_.validDataSet, (std::vector<std::uint64_t>{28672, 28672}));
  EXPECT_EQ(os_.files[u"v.cbt"].size(), (395u + 5) * 4096);
  EXPECT_EQ(os_.files[u"s.cbt"].size(), (1u + 5) * 4096);
  // The writes go to a volume opened for writing.
  EXPECT_EQ(driver.access, (std::vector<std::uint32_t>{kFileReadData, kFileWriteData, kFileWriteData}));

  auto v = head(driver.descriptors[0]);
  EXPECT_EQ(v.Kind, c::KELVOCBT_CHANGE_FILE_VOLUME);
  EXPECT_EQ(std::memcmp(&v.TrackingID, &id, 16), 0);
  EXPECT_TRUE(c::IsZeroGuid(v.SecondID));
  EXPECT_EQ(v.ExtentCount, 300u);
  EXPECT_EQ(v.TotalBytes, 400u * 4096);
  EXPECT_EQ(v.FileIndex, os_.files[u"v.cbt"].index);
  // Extents follow each other in the file and lie where the volume keeps them.
  std::uint64_t fileOffset = 0;
  for (std::uint32_t i = 0; i < v.ExtentCount; ++i) {
    auto e = extent(driver.descriptors[0], i);
    EXPECT_EQ(e.FileOffset, fileOffset);
    // The same rounding as in the retrieval pointers above. For i = 2 that is 400 * 3 / 300 - 400
    // * 2 / 300 = 4 - 2 clusters, or 8192 bytes.
    EXPECT_EQ(e.Length, (400u * (i + 1) / 300 - 400u * i / 300) * 4096) << i;
    // For i = 2 the run starts at cluster 1000 + 2 + 200 = 1202: the base, the file clusters
    // before it and the gaps.
    EXPECT_EQ(e.VolumeOffset, (1000u + 400u * i / 300 + 100u * i) * 4096) << i;
    fileOffset += e.Length;
  }
  auto s = head(driver.descriptors[1]);
  EXPECT_EQ(s.Kind, c::KELVOCBT_CHANGE_FILE_SHADOW);
  EXPECT_EQ(std::memcmp(&s.SecondID, &driver.info.SnapshotID, 16), 0);
  EXPECT_EQ(s.TotalBytes, 6u * 4096);

  // A privilege the process holds already is left alone.
  os_.privilege = true;
  os_.privilegeToggles = 0;
  ASSERT_EQ(VolumeGetTrackingIdChanges(os_, vol(), &id, u"v.cbt", u"s.cbt"), 0u);
  EXPECT_EQ(os_.privilegeToggles, 0);
  EXPECT_TRUE(os_.privilege);
}

TEST_F(LibraryTest, TrackingIDChangesFailures) {
  WriteRecorder driver;
  // Three pages and the five make 32768 bytes, so the 28672 the driver reports lie inside the file
  // and validData is really set.
  driver.info.VolumeStats.L3BitmapsAllocated = 3;
  driver.install(os_);
  GUID id = guid(9);

  // The live bitmap: refused before the privilege is touched.
  EXPECT_EQ(VolumeGetTrackingIdChanges(os_, vol(), &current(), u"v.cbt", u"s.cbt"), kErrorInvalidParameter);
  EXPECT_EQ(os_.privilegeToggles, 0);
  EXPECT_TRUE(os_.opens.empty());

  // No split child: the volume file stays written, the shadow file's
  // failure is the result.
  driver.shadowFailure = kErrorInvalidParameter;
  EXPECT_EQ(VolumeGetTrackingIdChanges(os_, vol(), &id, u"v.cbt", u"s.cbt"), kErrorInvalidParameter);
  EXPECT_EQ(os_.files[u"v.cbt"].validData, 28672u);
  // The privilege is switched off on the failing path too.
  EXPECT_FALSE(os_.privilege);

  // Valid data past the file's end (the driver wrote less than it said)
  // counts as success: there is nothing more to expose.
  driver.shadowFailure = 0;
  // Both files now have five pages, 20480 bytes, fewer than the 28672 reported, so both take the
  // path where the refused length is no error.
  driver.info.VolumeStats.L3BitmapsAllocated = 0;
  driver.info.ShadowStats.L3BitmapsAllocated = 0;
  EXPECT_EQ(VolumeGetTrackingIdChanges(os_, vol(), &id, u"v.cbt", u"s.cbt"), 0u);
}

TEST_F(LibraryTest, ShutdownTrackingHandsOverAPreparedFile) {
  WriteRecorder driver;
  driver.install(os_);
  ASSERT_EQ(VolumeEnableShutdownTracking(os_, vol(), u"shutdown.cbt"), 0u);
  ASSERT_EQ(driver.descriptors.size(), 1u);
  auto d = head(driver.descriptors[0]);
  EXPECT_EQ(d.Kind, c::KELVOCBT_CHANGE_FILE_SHUTDOWN);
  EXPECT_EQ(d.TrackingID, c::KELVOCBT_CURRENT_TRACKING_ID);
  EXPECT_TRUE(c::IsZeroGuid(d.SecondID));
  EXPECT_EQ(d.TotalBytes, kShutdownFileBytes);
  // 0x20005000 bytes are 131077 pages: five, and the 131072 that hold 2^32 bits at 32768 bits a
  // page.
  EXPECT_EQ(os_.files[u"shutdown.cbt"].size(), kShutdownFileBytes);
  EXPECT_EQ(driver.access, std::vector<std::uint32_t>{kFileWriteData});
  EXPECT_EQ(os_.privilegeToggles, 0);
  // The driver has written nothing into the file yet at this point, so the call neither sets valid
  // data nor needs the privilege.
  EXPECT_TRUE(os_.validDataSet.empty());
}

// Change files lie where programs other than the service can write, so
// the library takes only a plain file with one name.
TEST_F(LibraryTest, ChangeFilesThatAreNotPlainFilesAreRefused) {
  WriteRecorder driver;
  driver.install(os_);
  GUID id = guid(9);
  struct Case {
    const char* name;
    std::function<void(FakeFile&)> plant;
    std::uint32_t rc;
  } cases[] = {
      {"reparse point", [](FakeFile& f) { f.attributes |= kAttributeReparsePoint; }, kErrorCantAccessFile},
      {"second link", [](FakeFile& f) { f.links = 2; }, kErrorTooManyLinks},
      {"sparse hole", [](FakeFile& f) { f.firstCluster = -1; }, kErrorInvalidData},
  };
  for (const auto& tc : cases) {
    os_.files.clear();
    changeFile(u"old.cbt", 4096, {1});
    tc.plant(os_.files[u"old.cbt"]);
    // The calls that prepare a file for writing get a copy, because preparing may resize it;
    // old.cbt stays as planted for the reading calls below.
    os_.files[u"new.cbt"] = os_.files[u"old.cbt"];
    driver.descriptors.clear();
    EXPECT_EQ(VolumeGetTrackingIdChanges(os_, vol(), &id, u"new.cbt", u"s.cbt"), tc.rc) << tc.name;
    EXPECT_EQ(VolumeEnableShutdownTracking(os_, vol(), u"new.cbt"), tc.rc) << tc.name;
    EXPECT_TRUE(driver.descriptors.empty()) << tc.name << ": the driver never sees it";
    if (std::string(tc.name) == "sparse hole") continue;  // reading needs no clusters
    std::uint8_t info[76] = {};
    EXPECT_EQ(ChangeFileGetInfo(os_, u"old.cbt", info), tc.rc) << tc.name;
    std::uint32_t rc = 0;
    merged({u"old.cbt"}, &rc);
    EXPECT_EQ(rc, tc.rc) << tc.name;
  }
}

TEST_F(LibraryTest, ChangeFileInfoReportsTheHeader) {
  changeFile(u"a.cbt", 4096, {0, 5}, c::KELVOCBT_CHANGE_FILE_SHADOW);
  c::KELVOCBT_CHANGE_FILE_HEADER h{};
  // The expected values come from the file's own bytes. The 76-byte result is packed as three IDs
  // of 16 bytes, the kind at 48 and 24 bytes of statistics at 52.
  std::memcpy(&h, os_.files[u"a.cbt"].data.data(), sizeof h);
  std::uint8_t info[76];
  std::memset(info, 0xCC, sizeof info);
  ASSERT_EQ(ChangeFileGetInfo(os_, u"a.cbt", info), 0u);
  EXPECT_EQ(std::memcmp(info, &h.TrackingID, 16), 0);
  EXPECT_EQ(std::memcmp(info + 16, &h.SnapshotID, 16), 0);
  EXPECT_EQ(std::memcmp(info + 32, &h.NextTrackingID, 16), 0);
  std::uint32_t kind = 0;
  std::memcpy(&kind, info + 48, 4);
  EXPECT_EQ(kind, c::KELVOCBT_CHANGE_FILE_SHADOW);
  EXPECT_EQ(std::memcmp(info + 52, &h.Stats, 24), 0);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    std::uint32_t rc;
  } cases[] = {
      {"short", [](std::vector<std::uint8_t>& d) { d.resize(20479); }, kErrorHandleEof},
      {"bad magic", [](std::vector<std::uint8_t>& d) { d[0] ^= 1; }, kErrorFileCorrupt},
      {"bad crc", [](std::vector<std::uint8_t>& d) { d[100] ^= 1; }, kErrorFileCorrupt},
  };
  for (const auto& tc : cases) {
    // Each case spoils a fresh copy, so the defects do not add up and a.cbt stays valid for the
    // checks after the loop.
    auto bytes = os_.files[u"a.cbt"].data;
    tc.spoil(bytes);
    os_.files[u"b.cbt"].data = bytes;
    std::memset(info, 0xCC, sizeof info);
    EXPECT_EQ(ChangeFileGetInfo(os_, u"b.cbt", info), tc.rc) << tc.name;
    // The result is put together in a local and copied out last, so a refused file leaves even the
    // first byte alone.
    EXPECT_EQ(info[0], 0xCC) << tc.name << ": the output is not written";
  }
  EXPECT_EQ(ChangeFileGetInfo(os_, u"missing.cbt", info), 2u);
  EXPECT_EQ(ChangeFileGetInfo(os_, u"a.cbt", nullptr), kErrorInvalidParameter);
}

TEST_F(LibraryTest, MergedBitmapIsTheUnionOfTheChain) {
  // 64 MiB of 4096-byte clusters: 16384 bits.
  changeFile(u"1.cbt", 4096, {0, 7, 4095, 4096, 16383});
  changeFile(u"2.cbt", 4096, {7, 8, 9, 100});
  std::uint32_t rc = 1;
  // Cluster 7 is marked in both files and must appear once. 4095 and 4096 fall in neighbouring
  // bytes, 511 and 512, and 16383 is the last bit of the bitmap.
  auto set = merged({u"1.cbt", u"2.cbt"}, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(set, (std::vector<std::uint64_t>{0, 7, 8, 9, 100, 4095, 4096, 16383}));

  // Only the size, with no bitmap asked for.
  std::vector<const char16_t*> names = {u"1.cbt", u"2.cbt"};
  std::uint32_t size = 0;
  // The files are still opened and validated for this answer; only the merge is left out.
  ASSERT_EQ(ChangeFilesGetBitmap(os_, names.data(), 2, nullptr, &size), 0u);
  EXPECT_EQ(size, 2048u);

  std::uint8_t* bits = nullptr;
  EXPECT_EQ(ChangeFilesGetBitmap(os_, names.data(), 0, &bits, &size), kErrorOutOfMemory);
  // The first bad file ends the call, whatever follows.
  names = {u"1.cbt", u"missing.cbt"};
  // By now 1.cbt is open with its header allocated, so TearDown also checks that the files opened
  // before the bad one are closed.
  EXPECT_EQ(ChangeFilesGetBitmap(os_, names.data(), 2, &bits, &size), 2u);
  EXPECT_EQ(bits, nullptr);
}

// When the volume was too large for one block per cluster, the tracker
// doubled the block size: each changed block then stands for several
// clusters, and the bitmap the service gets is still one bit per cluster.
TEST_F(LibraryTest, DoubledBlocksAreSpreadOverTheirClusters) {
  changeFile(u"1.cbt", 8192, {0, 3});
  changeFile(u"2.cbt", 8192, {8191});
  std::uint32_t rc = 1;
  auto set = merged({u"1.cbt", u"2.cbt"}, &rc);
  ASSERT_EQ(rc, 0u);
  // Block b covers clusters 2b and 2b + 1: 3 gives 6 and 7, and the last block, 8191, gives the
  // last two clusters.
  EXPECT_EQ(set, (std::vector<std::uint64_t>{0, 1, 6, 7, 16382, 16383}));

  // Blocks smaller than a cluster: a cluster changed when any of its blocks did.
  os_.files.clear();
  changeFile(u"small.cbt", 1024, {5, 6, 7, 8});
  set = merged({u"small.cbt"}, &rc);
  ASSERT_EQ(rc, 0u);
  // Blocks 5 to 8 are bytes 5120 to 9215. The start rounds down to cluster 1 and the end rounds up
  // to 3, exclusive, so clusters 1 and 2 are marked although neither changed as a whole.
  EXPECT_EQ(set, (std::vector<std::uint64_t>{1, 2}));
}

// The volume has 16384 blocks of 4096 bytes, and 16385 would still be accepted for a partial last
// cluster. 16383 leaves a cluster without a block, and at 16386 the last block starts a full
// cluster too far. In the first case each file fits the volume, but the two do not share a block
// size.
TEST_F(LibraryTest, ChainsThatDoNotFitTheVolumeAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"differing block sizes",
       [&] {
         changeFile(u"1.cbt", 4096, {1});
         changeFile(u"2.cbt", 8192, {1});
       }},
      {"fewer blocks than the volume",
       [&] {
         changeFile(u"1.cbt", 4096, {1});
         changeFileOf(u"2.cbt", 4096, 16383, {1});
       }},
      {"more blocks than the volume",  // one more is the volume's partial cluster
       [&] {
         changeFile(u"1.cbt", 4096, {1});
         changeFileOf(u"2.cbt", 4096, 16386, {1});
       }},
      {"blocks of another volume",
       [&] {
         changeFile(u"1.cbt", 4096, {1});
         changeFileOf(u"2.cbt", 4096, 2 * 16384, {1});
       }},
  };
  for (const auto& tc : cases) {
    os_.files.clear();
    tc.make();
    std::uint32_t rc = 0;
    merged({u"1.cbt", u"2.cbt"}, &rc);
    EXPECT_EQ(rc, kErrorInvalidData) << tc.name;
  }
  std::uint8_t info[76];
  // Uses the 2.cbt that the last case left behind, so that case must stay last or still leave a
  // file that does not cover the volume. It shows that a single file is checked against the volume
  // as well.
  EXPECT_EQ(ChangeFileGetInfo(os_, u"2.cbt", info), kErrorInvalidData);
}

// Two threads writing change files at once: the first must not switch the
// privilege off while the second still needs it.
TEST_F(LibraryTest, PrivilegeTogglesDoNotOverlap) {
  WriteRecorder driver;
  driver.install(os_);
  std::mutex mu;
  std::condition_variable cv;
  // Counts the threads between entry and exit of the callback. It is guarded by mu, which the
  // waiting thread gives up inside wait_for so that another can come in and be counted.
  int inside = 0;
  bool waited = false, overlapped = false;
  // The first call to reach valid data waits there a while for the other;
  // a second call arriving while the first is inside is the fault.
  os_.onValidData = [&] {
    std::unique_lock lock(mu);
    ++inside;
    if (inside > 1) overlapped = true;
    cv.notify_all();
    if (!waited) {
      waited = true;
      // When the calls are kept apart nobody arrives and the wait runs its full 200 ms, so a
      // passing run takes at least that long. Only the first entry waits; the other three pass
      // straight through.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return inside > 1; });
    }
    --inside;
  };
  GUID a = guid(1), b = guid(2);
  std::uint32_t rcA = 1, rcB = 1;
  // The threads use different IDs and file names, so the privilege and the library's mutex are
  // what they contend for.
  std::thread ta([&] { rcA = VolumeGetTrackingIdChanges(os_, vol(), &a, u"a.cbt", u"as.cbt"); });
  std::thread tb([&] { rcB = VolumeGetTrackingIdChanges(os_, vol(), &b, u"b.cbt", u"bs.cbt"); });
  ta.join();
  tb.join();
  EXPECT_EQ(rcA, 0u);
  EXPECT_EQ(rcB, 0u);
  EXPECT_FALSE(overlapped);
  // Covers the other way to fail: one call switching the privilege off between the other's check
  // and its use, even if both were never in the callback together.
  EXPECT_FALSE(os_.privilegeMissingAtValidData);
  EXPECT_FALSE(os_.privilege);
}

}  // namespace
}  // namespace kelvo::Src::KelvoDll
