// devslot_probe: starts the device slot manager with the built-in profile in
// a process of its own and prints "<slot> <device name>" for every slot it
// finds, so a test can compare two processes' views of the slot table.
#include <cstdio>

#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"

int main()
{
    const BlkProductCfgTag* profile = nullptr;
    if (GetProductConfig(&profile) != 0) return 2;
    if (QvDevInit(&profile->devCfg) != 0) return 3;
    u32 slots[32];
    u32 count = 32;
    if (QvDevEnum(slots, &count) != 0) return 4;
    for (u32 i = 0; i < count; ++i) {
        char name[4096];
        u32 size = sizeof name;
        if (QvDevGetAttr(slots[i], QV_ATTR_NAME, name, &size) == 0) printf("%u %s\n", slots[i], name);
    }
    QvDevFinal();
    return 0;
}
