// What the FAT end-to-end tests share: a new vtoken FAT card made usable by
// the driver (it needs a device identification).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/QvDevSlot.h"
#include "slot/SlotClient.h"
#include "tests/support/hex.h"
#include "tests/support/vtoken_fixture.h"

namespace fate2e {

using Bytes = std::vector<u8>;

// vtoken's card answers the device identification (80 33 item D1) with its
// media id, empty on a new card, and the driver refuses an empty item; the
// card gets one (item D0) through the device layer, and comes back so that
// the Slot layer attaches it afresh.
inline void GiveMediaId(vtokentest::Vtoken& vt, const std::string& serial)
{
    u32 ids[32], n = 32;
    XSlotList(1u, ids, &n);
    u32 device = 0;
    for (u32 s = 1; s <= 32 && !device; ++s) {
        u32 c = 0, size = 4;
        if (QvDevGetAttr(s, QV_ATTR_CLASS, &c, &size) == 0 && c == 1) device = s;
    }
    ASSERT_NE(device, 0u);
    ASSERT_EQ(QvDevLock(device, 10000), 0u);
    const Bytes setId = testhex::Hex("80330000 0E D00C 4D4544494149443030303031");
    u8 answer[64];
    u32 len = sizeof answer;
    const u32 rc = QvDevTransmit(device, 0, setId.data(), static_cast<u32>(setId.size()), answer, &len);
    QvDevUnlock(device);
    ASSERT_EQ(rc, 0u);
    vt.Ctl({"remove", "--serial", serial});
    for (int i = 0; i < 50; ++i) {
        n = 32;
        XSlotList(0u, ids, &n);
        u32 c = 0, size = 4;
        if (QvDevGetAttr(device, QV_ATTR_CLASS, &c, &size) != 0) break;
        usleep(100000);
    }
    vt.Ctl({"insert", "--transport", "hid", "--card", "fat", "--serial", serial});
}

}  // namespace fate2e
