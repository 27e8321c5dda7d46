// The second process of the FAT two-process cases: attaches the FAT token
// of the test's vtoken (settings from the environment) and does one thing.
//   fat_peer list      the files of region 1: "rc=<hex> files=<n>"
//   fat_peer setevent  announces a data change (event bit 0x10): "rc=<hex>"
//   fat_peer changepin OLD NEW   changes the user PIN through the Slot
//                      function list: "rc=<hex>"
#include <cstdio>
#include <cstring>

#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatToken.h"
#include "slot/SlotClient.h"
#include "tests/support/attached_slot.h"

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[1], "changepin") == 0)) return 2;
    if (XSlotLibInit() != 0) return 3;
    const u32 slot = e2etest::AttachedSlot(false);
    if (!slot) {
        XSlotLibFinal();
        return 4;
    }
    if (argc == 4) {
        const u32 rc = XSlotChangePin(slot, 1u, reinterpret_cast<const u8*>(argv[2]), static_cast<u32>(std::strlen(argv[2])),
                                      reinterpret_cast<const u8*>(argv[3]), static_cast<u32>(std::strlen(argv[3])));
        std::printf("rc=%x\n", rc);
        XSlotLibFinal();
        return 0;
    }
    u32 rc = XSlotLock(slot);
    if (rc == 0) {
        BlkFatTokenCtxTag* ctx = nullptr;
        rc = FatTokenGetFsCtx(slot, &ctx);
        if (std::strcmp(argv[1], "list") == 0) {
            u32 n = 0;
            if (rc == 0) rc = FatFsEnumRegion(ctx, 1, nullptr, &n);
            std::printf("rc=%x files=%u\n", rc, n);
        } else if (std::strcmp(argv[1], "setevent") == 0) {
            if (rc == 0) rc = FatTokenSetEvent(slot, 0x10);
            std::printf("rc=%x\n", rc);
        }
        XSlotUnlock(slot);
    }
    XSlotLibFinal();
    return 0;
}
