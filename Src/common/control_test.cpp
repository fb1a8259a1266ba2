#include "Src/common/control.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo::Src::common {
namespace {

TEST(ControlCodes, ValuesAndOwnRange) {
  const std::uint32_t codes[] = {
      IOCTL_KELVOCBT_VOLUME_GET_STATE,          IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT,
      IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT,       IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE,
      IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING, IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO,
      IOCTL_KELVOCBT_VOLUME_ENABLE,             IOCTL_KELVOCBT_VOLUME_DISABLE,
      IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS,   IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID,
      IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING, IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE,
  };
  for (std::uint32_t n = 0; n < 12; ++n) {
    EXPECT_EQ(codes[n], 0xAC792004u + 4 * n) << n;
    EXPECT_TRUE(IsKelvoCbtControlCode(codes[n])) << n;
  }
  for (std::uint32_t other : {0xAC792000u, 0xAC792034u, 0xAC792005u, 0xAC79202Eu, 0u, 0xFFFFFFFFu,
                              IOCTL_DISK_COPY_DATA, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, IOCTL_VOLSNAP_RELEASE_WRITES}) {
    EXPECT_FALSE(IsKelvoCbtControlCode(other)) << std::hex << other;
  }
}

TEST(ControlRecords, ReservedIdAndDescriptorLength) {
  const std::uint8_t want[16] = {0x2E, 0x00, 0x48, 0xC9, 0xBB, 0x7D, 0xE7, 0x42,
                                 0xB8, 0xB9, 0xD5, 0x6B, 0xFA, 0x7A, 0xFE, 0x3D};
  EXPECT_EQ(std::memcmp(&KELVOCBT_CURRENT_TRACKING_ID, want, 16), 0);

  struct Case {
    std::uint32_t extents;
    NTSTATUS status;
    std::uint32_t size;
  };
  const Case cases[] = {
      {0, STATUS_SUCCESS, 80},
      {1, STATUS_SUCCESS, 104},
      {178956967, STATUS_SUCCESS, 4294967288u},  // the largest that fits
      {178956968, STATUS_INTEGER_OVERFLOW, 0},   // the sum wraps
      {178956971, STATUS_INTEGER_OVERFLOW, 0},   // the product alone wraps
      {0xFFFFFFFFu, STATUS_INTEGER_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t size = 0;
    EXPECT_EQ(ChangeFileDescriptorSize(c.extents, &size), c.status) << c.extents;
    EXPECT_EQ(size, c.size) << c.extents;
  }
}

}  // namespace
}  // namespace kelvo::Src::common
