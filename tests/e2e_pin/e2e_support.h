// Shared steps of the end-to-end PIN tests: start the Slot layer against a
// private vtoken and find the slot its token is attached to.
#pragma once
#include <unistd.h>

#include <cstring>
#include <string>

#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace e2epin {

// The slot of the first attached token, 0 when none shows up within a few
// seconds (a token that was just inserted or restarted needs a scan or two).
// answering: the token must also answer a token-information read.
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

inline std::string Label(const BlkTokenInfoTag& info)
{
    return std::string(reinterpret_cast<const char*>(info.label), info.labelLen);
}

}  // namespace e2epin
