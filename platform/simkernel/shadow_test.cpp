// Shadow copies in the simulated kernel, at the block layer: what a copy
// reads after the volume (or the copy itself) was written, across a reboot
// and after it was deleted.
#include "platform/simkernel/shadow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Src/KelvoCbt/KelvoCbt.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/kernel.h"
#include "platform/simkernel/testing.h"

namespace kelvo::platform::simkernel {
namespace {

using nlohmann::json;
using testing::MiB;

// Bytes that do not repeat every 256 offsets, so a chunk read from the
// wrong place cannot match.
std::vector<std::uint8_t> distinctPattern(size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
  return b;
}

// D: (4 MiB) and E: on a GPT disk, and a FAT32 volume F:.
class ShadowTest : public testing::MachineFixture {
 protected:
  static constexpr std::int64_t kSize = 4 * MiB;

  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 32 * MiB);
    VolumeParams d;
    d.disk = 0, d.size = kSize, d.letter = "D", d.fileSystem = "NTFS";
    d_ = addVolume(d);
    d.letter = "E";
    e_ = addVolume(d);
    d.letter = "F", d.fileSystem = "FAT32";
    addVolume(d);
    boot();
    // Bytes the file system never wrote: a known pattern over all of D:.
    model_ = distinctPattern(kSize, 1);
    write(open("\\\\.\\D:"), 0, model_);
  }
  void boot() {
    k_ = std::make_unique<Kernel>(m_);
    ASSERT_TRUE(k_->Boot());
    session_ = k_->NewSession();
  }
  std::uint64_t open(const std::string& name, std::uint32_t flags = 0) {
    Reply r = k_->Open(session_, name, kGenericRead | kGenericWrite, flags);
    EXPECT_EQ(r.status, 0u) << name;
    return r.value;
  }
  void write(std::uint64_t h, std::int64_t off, std::span<const std::uint8_t> b) {
    Reply r = k_->Write(session_, h, off, b);
    ASSERT_EQ(r.status, 0u) << off;
  }
  std::vector<std::uint8_t> read(std::uint64_t h, std::int64_t off, std::uint32_t n) {
    Reply r = k_->Read(session_, h, off, n);
    EXPECT_EQ(r.status, 0u) << off;
    return r.data;
  }
  std::pair<std::uint32_t, json> admin(const json& req) {
    Reply r = k_->Admin(req);
    return {r.status, json::parse(r.data.begin(), r.data.end())};
  }
  // A set of copies of the volumes; the answer's shadows.
  json snapshot(std::vector<std::string> volumes) {
    auto [st, j] = admin({{"op", "vss_create"}, {"volumes", volumes}});
    EXPECT_EQ(st, 0u) << j.dump();
    return j["shadows"];
  }

  std::string d_, e_;
  std::vector<std::uint8_t> model_;
  std::unique_ptr<Kernel> k_;
  std::uint64_t session_ = 0;
};

TEST_F(ShadowTest, CopyKeepsTheBytesOfItsMomentWhateverIsWrittenLater) {
  json first = snapshot({"\\\\.\\D:"});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["device_object"], "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  EXPECT_EQ(first[0]["original_volume_name"], "\\\\?\\Volume{" + d_ + "}\\");
  auto original = model_;
  std::uint64_t vol = open("\\\\.\\D:");
  struct W {
    const char* what;
    std::int64_t offset;
    size_t length;
  };
  // Inside one sector, across a chunk border, over an earlier write, many
  // chunks at once, the volume's last bytes.
  const W writes[] = {{"sub-sector", 100, 10},           {"across a chunk border", 4000, 200},
                      {"overlapping the last", 4090, 4}, {"over the first again", 96, 20},
                      {"many chunks", 65536 + 7, 50000}, {"last bytes", kSize - 3, 3}};
  std::uint8_t seed = 50;
  std::uint64_t shadow = open("\\Device\\HarddiskVolumeShadowCopy1");
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    auto bytes = distinctPattern(w.length, seed += 17);
    write(vol, w.offset, bytes);
    std::copy(bytes.begin(), bytes.end(), model_.begin() + w.offset);
    EXPECT_EQ(read(vol, 0, kSize), model_);
    EXPECT_EQ(read(shadow, 0, kSize), original);
  }
  // A second copy of the same volume shows the later moment; the first
  // still the earlier one.
  json second = snapshot({"\\\\?\\Volume{" + d_ + "}\\"});
  EXPECT_EQ(second[0]["number"], 2);
  auto later = model_;
  auto bytes = distinctPattern(9000, 200);
  write(vol, 1000, bytes);
  std::uint64_t shadow2 = open("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2");
  EXPECT_EQ(read(shadow2, 0, kSize), later);
  EXPECT_EQ(read(shadow, 0, kSize), original);
  // Reads of pieces cross saved and unsaved chunks alike; like every device
  // read they take whole sectors.
  EXPECT_EQ(read(shadow, 3584, 1024), std::vector<std::uint8_t>(original.begin() + 3584, original.begin() + 4608));
  EXPECT_EQ(k_->Read(session_, shadow, 4095, 3).status, kErrInvalidParameter);
  // Past the end nothing is read.
  EXPECT_TRUE(read(shadow, kSize, 512).empty());
}

TEST_F(ShadowTest, WritesToTheCopyChangeOnlyTheCopyAndPassItsOwnFilterStack) {
  json s = snapshot({"\\\\.\\D:"});
  std::uint64_t shadow = open("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  auto bytes = distinctPattern(700, 99);
  write(shadow, 300, bytes);
  auto expect = model_;
  std::copy(bytes.begin(), bytes.end(), expect.begin() + 300);
  EXPECT_EQ(read(shadow, 0, 8192), std::vector<std::uint8_t>(expect.begin(), expect.begin() + 8192));
  EXPECT_EQ(read(open("\\\\.\\D:"), 0, 8192), std::vector<std::uint8_t>(model_.begin(), model_.begin() + 8192));

  // The copy's device has its own filter instance: started once, shown the
  // copy's write (not the volume's).
  std::string device = s[0]["id"].get<std::string>().substr(1, 36);
  for (auto& c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int starts = 0, writes = 0;
  for (const auto& e : recorded()) {
    if (e["volume"] != device) continue;
    if (e["event"] == "start") ++starts;
    if (e["event"] == "write") {
      ++writes;
      EXPECT_EQ(e["offset"], 300);
      EXPECT_EQ(e["length"], 700);
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(writes, 1);
}

TEST_F(ShadowTest, ControlsOfTheCopysDevice) {
  snapshot({"\\\\.\\E:"});
  std::uint64_t shadow = open("\\Device\\HarddiskVolumeShadowCopy1");
  Reply r = k_->Ioctl(session_, shadow, kIoctlVolsnapQueryOriginalVolumeName, {}, 4096);
  ASSERT_EQ(r.status, 0u);
  std::string name;
  size_t bytes = r.data[0] | r.data[1] << 8;
  for (size_t i = 0; i < bytes / 2; ++i) name += static_cast<char>(r.data[2 + 2 * i] | r.data[3 + 2 * i] << 8);
  auto t = Storage(m_).Load();
  EXPECT_EQ(name, t->Volume(e_)->DeviceName());
  EXPECT_EQ(k_->Ioctl(session_, shadow, kIoctlVolsnapQueryOriginalVolumeName, {}, 4).status, kErrInsufficientBuffer);
  r = k_->Ioctl(session_, shadow, kIoctlDiskGetLengthInfo, {}, 8);
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.data[2], kSize >> 16);
  EXPECT_EQ(k_->Ioctl(session_, shadow, kIoctlVolumeGetVolumeDiskExtents, {}, 4096).status, kErrInvalidFunction);
  // Unbuffered reads of the copy keep the volume's alignment rule.
  std::uint64_t raw = open("\\Device\\HarddiskVolumeShadowCopy1", kFlagNoBuffering);
  EXPECT_EQ(k_->Read(session_, raw, 100, 512).status, kErrInvalidParameter);
  EXPECT_EQ(k_->Read(session_, raw, 512, 512).status, 0u);
}

TEST_F(ShadowTest, CopiesOutliveARebootAndGoWhenDeleted) {
  json set = snapshot({"\\\\.\\D:", "\\\\.\\E:"});
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]["set"], set[1]["set"]);
  EXPECT_EQ(set[0]["snapshots_count"], 2);
  auto original = model_;
  auto bytes = distinctPattern(12345, 77);
  write(open("\\\\.\\D:"), 20000, bytes);
  k_->Shutdown();
  boot();

  auto [st, list] = admin({{"op", "vss_list"}});
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(list["shadows"].size(), 2u);
  EXPECT_EQ(list["shadows"][0]["id"], set[0]["id"]);
  std::uint64_t shadow = open("\\Device\\HarddiskVolumeShadowCopy1");
  EXPECT_EQ(read(shadow, 0, kSize), original);
  // Saving goes on after the reboot.
  write(open("\\\\.\\D:"), 0, distinctPattern(4096, 3));
  EXPECT_EQ(read(shadow, 0, kSize), original);

  // Deleting the set: the devices are gone, open handles with them.
  auto [dst, deleted] = admin({{"op", "vss_delete"}, {"set", set[0]["set"]}});
  ASSERT_EQ(dst, 0u);
  EXPECT_EQ(deleted["deleted"], 2);
  EXPECT_EQ(k_->Read(session_, shadow, 0, 512).status, kErrDeviceNotConnected);
  EXPECT_EQ(k_->Open(session_, "\\Device\\HarddiskVolumeShadowCopy1", kGenericRead, 0).status, kErrFileNotFound);
  EXPECT_EQ(admin({{"op", "vss_list"}}).second["shadows"].size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(m_->File("vss/1.diff")));
  // A set that is gone deletes nothing; numbers are not used again.
  EXPECT_EQ(admin({{"op", "vss_delete"}, {"set", set[0]["set"]}}).second["deleted"], 0);
  EXPECT_EQ(snapshot({"\\\\.\\D:"})[0]["number"], 3);
}

TEST_F(ShadowTest, CopyWithLostFilesIsDroppedAtBoot) {
  snapshot({"\\\\.\\D:"});
  snapshot({"\\\\.\\E:"});
  k_->Shutdown();
  std::filesystem::remove(m_->File("vss/1.map"));
  boot();
  json list = admin({{"op", "vss_list"}}).second["shadows"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["number"], 2);
  EXPECT_EQ(k_->Open(session_, "\\Device\\HarddiskVolumeShadowCopy1", kGenericRead, 0).status, kErrFileNotFound);
}

TEST_F(ShadowTest, RefusedRequests) {
  struct Case {
    const char* what;
    json request;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"unknown volume", {{"op", "vss_create"}, {"volumes", {"\\\\.\\Q:"}}}, kErrFileNotFound},
      {"FAT32 volume", {{"op", "vss_create"}, {"volumes", {"\\\\.\\F:"}}}, kErrInvalidParameter},
      {"volume twice", {{"op", "vss_create"}, {"volumes", {"\\\\.\\D:", "\\\\?\\Volume{" + d_ + "}\\"}}}, kErrInvalidParameter},
      {"no volumes", {{"op", "vss_create"}, {"volumes", json::array()}}, kErrInvalidParameter},
      {"bad set ID", {{"op", "vss_create"}, {"volumes", {"\\\\.\\D:"}}, {"set", "nope"}}, kErrInvalidParameter},
      {"delete naming nothing", {{"op", "vss_delete"}}, kErrInvalidParameter},
      {"unknown request", {{"op", "vss_frobnicate"}}, kErrInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [st, j] = admin(c.request);
    EXPECT_EQ(st, c.status) << j.dump();
    EXPECT_TRUE(j.contains("error"));
  }
  // None of them left a copy behind.
  EXPECT_EQ(admin({{"op", "vss_list"}}).second["shadows"].size(), 0u);
}

// A copy that cannot be made leaves no files of its own behind: a folder
// stands where its chunk map would go, or where its index is written.
TEST_F(ShadowTest, FailedCreateLeavesNoFilesBehind) {
  for (const char* inTheWay : {"vss/1.map", "vss/shadows.json"}) {
    SCOPED_TRACE(inTheWay);
    std::filesystem::create_directories(m_->File(inTheWay));
    auto [st, j] = admin({{"op", "vss_create"}, {"volumes", {"\\\\.\\D:"}}});
    EXPECT_NE(st, 0u) << j.dump();
    for (const auto& e : std::filesystem::directory_iterator(m_->File("vss"))) {
      std::string ext = e.path().extension().string();
      EXPECT_FALSE(e.is_regular_file() && (ext == ".diff" || ext == ".map")) << e.path();
    }
    std::filesystem::remove(m_->File(inTheWay));
  }
  EXPECT_EQ(admin({{"op", "vss_list"}}).second["shadows"].size(), 0u);
}

// With the change-tracking driver in the stack: the copy is made at the
// driver's swap, and the copy's device gets a driver instance of its own
// that links to the volume at its first control and tracks the writes made
// to the copy.
class ShadowCbtTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    winsim::RegValue v;
    v.type = winsim::RegType::MultiSz;
    v.strings = {kChangeTrackingFilter};
    ASSERT_TRUE(winsim::Registry(m_).Set(kVolumeClassKey, kUpperFilters, v));
    addDisk("gpt", 32 * MiB);
    VolumeParams d;
    d.disk = 0, d.size = kSize, d.letter = "D";
    addVolume(d);
    k_ = std::make_unique<Kernel>(m_);
    ASSERT_TRUE(k_->Boot());
    session_ = k_->NewSession();
  }
  void TearDown() override {
    k_->Shutdown();
    k_.reset();
    MachineFixture::TearDown();
  }
  template <typename T>
  static std::vector<std::uint8_t> bytes(const T& v) {
    std::vector<std::uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  }
  Reply control(std::uint64_t h, std::uint32_t code, std::vector<std::uint8_t> in = {}, std::uint32_t out = 0) {
    return k_->Ioctl(session_, h, code, in, out);
  }

  static constexpr std::int64_t kSize = 16 * MiB;
  static constexpr std::uint32_t kBlock = 4096;
  std::unique_ptr<Kernel> k_;
  std::uint64_t session_ = 0;
};

TEST_F(ShadowCbtTest, CopyIsMadeAtTheDriversSwapAndItsWritesAreTracked) {
  namespace cbt = Src::KelvoCbt;
  Reply vol = k_->Open(session_, "\\\\.\\D:", kGenericRead | kGenericWrite, 0);
  ASSERT_EQ(vol.status, 0u);
  ASSERT_EQ(control(vol.value, cbt::IOCTL_KELVOCBT_VOLUME_ENABLE).status, 0u);
  // One change-tracked snapshot: prepare, the copy (made at the hold),
  // end with the new tracking ID.
  auto snapshot = [&](std::uint32_t n) {
    cbt::Guid set{n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    cbt::KELVOCBT_PREPARE_SNAPSHOT_INPUT prepare{set, kSize / kBlock, kBlock, 0};
    EXPECT_EQ(control(vol.value, cbt::IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, bytes(prepare)).status, 0u);
    EXPECT_EQ(k_->Admin({{"op", "vss_create"}, {"volumes", {"\\\\.\\D:"}}}).status, 0u);
    cbt::KELVOCBT_END_SNAPSHOT_INPUT end{set, 1, {}};
    Reply ended = control(vol.value, cbt::IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, bytes(end), sizeof(cbt::Guid));
    EXPECT_EQ(ended.status, 0u) << "no swap at the copy's hold";
    cbt::Guid id{};
    if (ended.data.size() == sizeof id) std::memcpy(&id, ended.data.data(), sizeof id);
    return id;
  };
  cbt::Guid t1 = snapshot(1);
  std::vector<std::uint8_t> block(kBlock, 0x5A);
  ASSERT_EQ(k_->Write(session_, vol.value, 3 * kBlock, block).status, 0u);
  cbt::Guid t2 = snapshot(2);

  // The second copy's first control links its driver device to the split
  // bitmap of the volume's bitmap that ended at it; a write to the copy is
  // then counted in that bitmap's shadow statistics.
  Reply shadow = k_->Open(session_, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2",
                          kGenericRead | kGenericWrite, 0);
  ASSERT_EQ(shadow.status, 0u);
  ASSERT_EQ(control(shadow.value, kIoctlDiskGetLengthInfo, {}, 8).status, 0u);
  std::vector<std::uint8_t> other(kBlock, 0xA5);
  ASSERT_EQ(k_->Write(session_, shadow.value, 9 * kBlock, other).status, 0u);
  Reply info = control(vol.value, cbt::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, bytes(t1),
                       sizeof(cbt::KELVOCBT_TRACKING_ID_INFO));
  ASSERT_EQ(info.status, 0u);
  cbt::KELVOCBT_TRACKING_ID_INFO i{};
  std::memcpy(&i, info.data.data(), std::min(info.data.size(), sizeof i));
  EXPECT_TRUE(i.NextTrackingID == t2);
  EXPECT_EQ(i.VolumeStats.BlocksWritten, 1u);
  EXPECT_EQ(i.ShadowStats.BlocksWritten, 1u);
  // The copy holds its own write and the volume's earlier one; the volume
  // only its own.
  EXPECT_EQ(k_->Read(session_, shadow.value, 9 * kBlock, kBlock).data, other);
  EXPECT_EQ(k_->Read(session_, shadow.value, 3 * kBlock, kBlock).data, block);
  EXPECT_NE(k_->Read(session_, vol.value, 9 * kBlock, kBlock).data, other);
}

}  // namespace
}  // namespace kelvo::platform::simkernel
