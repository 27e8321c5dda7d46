// slotctx_probe: the Slot layer in a process of its own, with the stand-in
// driver for GM tokens.
//
//   slotctx_probe list         prints "<slot> <device name>" per attached token
//   slotctx_probe hold SLOT    locks SLOT, prints "locked", waits for a line on
//                              standard input, prints "releasing" and unlocks
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/fake_token_driver.h"
#include "slot/SlotCtx.h"
#include "slot/SlotLib.h"

namespace {

int List()
{
    u32 ids[32];
    u32 n = 32;
    if (u32 rc = SlotList(1, ids, &n)) {
        printf("error %08X\n", rc);
        return 4;
    }
    for (u32 i = 0; i < n; ++i) {
        BlkSlotInfoTag info;
        if (SlotGetInfo(ids[i], &info) == 0) printf("%u %s\n", ids[i], info.name);
    }
    return 0;
}

int Hold(u32 slot)
{
    u32 ids[32];
    u32 n = 32;
    SlotList(1, ids, &n);
    if (u32 rc = SlotLock(slot)) {
        printf("error %08X\n", rc);
        return 5;
    }
    printf("locked\n");
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin)) line[0] = 0;
    printf("releasing\n");
    fflush(stdout);
    const u32 rc = SlotUnlock(slot);
    printf("unlocked %08X\n", rc);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    faketoken::Driver driver;
    if (SlotLibInit() != 0) return 3;
    int result = 2;
    if (strcmp(argv[1], "list") == 0) result = List();
    if (strcmp(argv[1], "hold") == 0 && argc > 2) result = Hold(static_cast<u32>(strtoul(argv[2], nullptr, 10)));
    SlotLibFinal();
    return result;
}
