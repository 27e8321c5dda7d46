// The device-policy accessor.
#include <gtest/gtest.h>

#include "slot/QvDevPolicy.h"

// A failed policy lookup must leave the caller's pointer untouched.
TEST(DevPolicy, NoDeviceGivesTheDeviceError)
{
    BlkDevPolicyTag* marker = reinterpret_cast<BlkDevPolicyTag*>(0x1234);
    BlkDevPolicyTag* out = marker;
    const u32 rc = SlotGetDevPolicy(5, &out);
    // The low 12 bits are ignored, so 0xE0601000 through 0xE0601FFF pass.
    EXPECT_EQ(rc & 0xFFFFF000u, 0xE0601000u);
    EXPECT_EQ(out, marker);
}
