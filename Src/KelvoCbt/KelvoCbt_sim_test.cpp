// The filter driver as the simulated machine runs it: named in the volume
// class's UpperFilters, attached to every volume at power-on, its controls
// sent by a process through DeviceIoControl on a volume handle, and the
// snapshot provider's hold sent down the volume's stack from the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "Src/KelvoCbt/KelvoCbt.h"
#include "common/disk/device/device_posix.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/registry.h"

namespace kelvo::Src::KelvoCbt {
namespace {

namespace sk = platform::simkernel;
namespace device = kelvo::common::disk::device;
namespace errs = kelvo::common::errs;
using sk::testing::Bytes;
using sk::testing::code;
using sk::testing::MiB;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kNoDataDetected = 1104;
constexpr std::uint32_t kBadCommand = 22;  // STATUS_INVALID_DEVICE_STATE at DeviceIoControl

Guid SetID(std::uint32_t n) { return Guid{n, 0x5151, 0x2222, {9, 2, 3, 4, 5, 6, 7, 8}}; }

// A machine with D: (32 MiB) whose volumes run the change-tracking filter,
// served over the daemon's socket to the agent's device calls.
class CbtMachine : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(useFilter(sk::kChangeTrackingFilter));
    addDisk("gpt", 48 * MiB);
    sk::VolumeParams d;
    d.disk = 0, d.size = kVolumeBytes, d.letter = "D";
    guid_ = addVolume(d);
    dev_ = device::NewOnMachine(m_);
    powerOn();
  }
  void TearDown() override {
    powerOff();
    MachineFixture::TearDown();
  }
  void powerOn() { serve(); }
  void powerOff() { stopServing(); }

  device::Handle open(std::uint32_t access = device::GenericRead | device::GenericWrite) {
    auto h = dev_->CreateFileW("\\\\.\\D:", access, device::FileShareReadWrite, device::OpenExisting, 0);
    EXPECT_TRUE(h) << h.error()->Text();
    return h ? *h : 0;
  }
  // The control's Win32 error (0: done) and its output.
  std::pair<std::uint32_t, std::vector<std::uint8_t>> control(device::Handle h, std::uint32_t ioctl,
                                                              std::vector<std::uint8_t> in = {},
                                                              size_t outLength = 0) {
    std::vector<std::uint8_t> out(outLength);
    auto n = dev_->DeviceIoControl(h, ioctl, in, out);
    if (!n) return {code(n.error()), {}};
    out.resize(*n);
    return {0, out};
  }
  std::uint32_t prepare(device::Handle h, std::uint32_t set) {
    KELVOCBT_PREPARE_SNAPSHOT_INPUT in{SetID(set), kVolumeBytes / kBlock, kBlock, 0};
    return control(h, IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, Bytes(in)).first;
  }
  std::uint32_t kernelControl(std::uint32_t ioctl) { return kernel_->SendVolumeControl(guid_, ioctl, {}, 0).status; }
  std::pair<std::uint32_t, Guid> end(device::Handle h, std::uint32_t set) {
    KELVOCBT_END_SNAPSHOT_INPUT in{SetID(set), 1, {}};
    auto [status, out] = control(h, IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, Bytes(in), sizeof(Guid));
    Guid id{};
    if (status == 0 && out.size() == sizeof id) std::memcpy(&id, out.data(), sizeof id);
    return {status, id};
  }
  // A whole snapshot: prepare, the provider's hold and release, end.
  Guid snapshot(device::Handle h, std::uint32_t set) {
    EXPECT_EQ(prepare(h, set), 0u);
    EXPECT_EQ(kernelControl(IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES), 0u);
    EXPECT_EQ(kernelControl(IOCTL_VOLSNAP_RELEASE_WRITES), 0u);
    auto [status, id] = end(h, set);
    EXPECT_EQ(status, 0u);
    return id;
  }
  std::pair<std::uint32_t, KELVOCBT_TRACKING_ID_INFO> info(device::Handle h, const Guid& id) {
    auto [status, out] = control(h, IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, Bytes(id),
                                 sizeof(KELVOCBT_TRACKING_ID_INFO));
    KELVOCBT_TRACKING_ID_INFO i{};
    if (status == 0) std::memcpy(&i, out.data(), std::min(out.size(), sizeof i));
    return {status, i};
  }
  std::uint32_t state(device::Handle h) {
    auto [status, out] = control(h, IOCTL_KELVOCBT_VOLUME_GET_STATE, {}, 4);
    EXPECT_EQ(status, 0u);
    std::uint32_t s = 0xFF;
    if (out.size() == 4) std::memcpy(&s, out.data(), 4);
    return s;
  }
  void writeBlock(device::Handle h, std::uint64_t block, std::uint8_t fill) {
    std::vector<std::uint8_t> b(kBlock, fill);
    auto n = dev_->WriteFile(h, b, static_cast<std::int64_t>(block * kBlock));
    ASSERT_TRUE(n) << n.error()->Text();
  }

  static constexpr std::uint32_t kVolumeBytes = 32 * MiB;
  std::string guid_;
  std::shared_ptr<device::Devices> dev_;
};

TEST_F(CbtMachine, SnapshotRoundsThroughTheDeviceControls) {
  device::Handle h = open();
  EXPECT_EQ(state(h), KELVOCBT_STATE_DISABLED);
  ASSERT_EQ(control(h, IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  EXPECT_EQ(state(h), KELVOCBT_STATE_ENABLED);
  // The enable is kept under the volume's hardware key.
  auto flags = platform::winsim::Registry(m_).GetInteger(
      sk::VolumeHardwareKey(*sk::Storage(m_).Load()->Volume(guid_)), KELVOCBT_VALUE_ENABLED_FLAGS);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, KELVOCBT_ENABLED_TRACKING);

  // First snapshot: a write sent while the provider holds the volume waits
  // for the release and is counted after the swap.
  ASSERT_EQ(prepare(h, 1), 0u);
  EXPECT_EQ(prepare(h, 2), kBadCommand);  // one preparation at a time
  ASSERT_EQ(kernelControl(IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES), 0u);
  std::atomic<bool> written{false};
  device::Handle other = open();  // a handle's calls go one at a time
  std::thread writer([&] {
    writeBlock(other, 100, 0xAA);
    written = true;
  });
  std::vector<std::uint8_t> before(kBlock);
  ASSERT_TRUE(dev_->ReadFile(h, before, 100 * kBlock));  // reads go on
  EXPECT_FALSE(written.load());
  ASSERT_EQ(kernelControl(IOCTL_VOLSNAP_RELEASE_WRITES), 0u);
  writer.join();
  auto [s1, t1] = end(h, 1);
  ASSERT_EQ(s1, 0u);
  EXPECT_EQ(state(h), KELVOCBT_STATE_TRACKING);

  writeBlock(h, 3, 1);
  writeBlock(h, 5, 2);
  Guid t2 = snapshot(h, 2);
  EXPECT_FALSE(t2 == t1);

  // The list holds the ended bitmaps (the old ID); the old one's info
  // names its successor and counts what was written in between.
  auto [ls, list] = control(h, IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS, {}, 4 + 8 * sizeof(Guid));
  ASSERT_EQ(ls, 0u);
  std::uint32_t count = 0;
  std::memcpy(&count, list.data(), 4);
  std::set<std::string> ids;
  for (std::uint32_t i = 0; i < count; ++i) ids.emplace(reinterpret_cast<const char*>(list.data() + 4 + i * 16), 16);
  EXPECT_EQ(ids, std::set<std::string>{std::string(reinterpret_cast<const char*>(&t1), 16)});
  auto [is, i1] = info(h, t1);
  ASSERT_EQ(is, 0u);
  EXPECT_TRUE(i1.NextTrackingID == t2);
  EXPECT_EQ(i1.VolumeStats.BlocksWritten, 3u);

  // An end whose snapshot never held the volume: no tracking ID.
  ASSERT_EQ(prepare(h, 3), 0u);
  EXPECT_EQ(end(h, 3).first, kNoDataDetected);
}

TEST_F(CbtMachine, ControlsNeedTheHandlesAccess) {
  device::Handle rw = open();
  device::Handle ro = open(device::GenericRead);
  EXPECT_EQ(control(ro, IOCTL_KELVOCBT_VOLUME_ENABLE).first, 5u);
  EXPECT_EQ(state(ro), KELVOCBT_STATE_DISABLED);
  ASSERT_EQ(control(rw, IOCTL_KELVOCBT_VOLUME_ENABLE).first, 0u);
  EXPECT_EQ(state(ro), KELVOCBT_STATE_ENABLED);
  EXPECT_EQ(prepare(ro, 1), 5u);
  // The provider's hold is not the business of a process's handle.
  EXPECT_EQ(control(rw, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES).first, 1u);
}

}  // namespace
}  // namespace kelvo::Src::KelvoCbt
