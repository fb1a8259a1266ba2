#include "platform/simkernel/ntfs/ntfs.h"

#include <gtest/gtest.h>

TEST(NTFS, Placeholder) {}
