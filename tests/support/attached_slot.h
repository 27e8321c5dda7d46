// The slot of the first attached token, found through the Slot client the
// way an application finds it.
#pragma once
#include <unistd.h>

#include <cstring>

#include "crypto/QvCommonLib.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace e2etest {

// 0 when no token shows up within a few seconds (a token that was just
// inserted or restarted needs a scan or two).  answering: the token must
// also answer a token-information read.
inline u32 AttachedSlot(bool answering = true)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        u32 ids[32] = {};
        u32 count = 0;
        if (XSlotList(1u, ids, &count) == 0 && count > 0) {
            if (!answering) return ids[0];
            BlkTokenInfoTag info;
            memset(&info, 0, sizeof info);
            if (XSlotGetTokenInfo(ids[0], &info) == 0) return ids[0];
        }
        usleep(100000);
    }
    return 0;
}

// The Slot layer started, the first attached token's slot found and the
// product's default application opened in it, as the end-to-end tests of
// the Slot functions begin: 0, or the code of the step that failed (all
// ones: no token showed).
inline u32 OpenDefaultApp(u32* slot, u32* app, const BlkProductCfgTag** cfg)
{
    if (u32 rc = XSlotLibInit()) return rc;
    QvCommonLibInit();
    *slot = AttachedSlot(false);
    if (*slot == 0) return 0xFFFFFFFFu;
    if (u32 rc = GetProductConfig(cfg)) return rc;
    return XSlotAppOpen(*slot, static_cast<const char*>((*cfg)->defaultAppName), app);
}

}  // namespace e2etest
