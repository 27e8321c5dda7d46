// tokendemo: the road from the library to a token, step by step, in plain
// words: product profile, the machine-wide slot table, the token's answer to
// reset, random numbers from the card in the clear and through the secure
// channel.  It reaches the token the way the library does, so with the
// `virtual_bus.socket` setting it talks to vtoken.
#include <cstdio>
#include <string>

#include "drivers/gm/GmApdu.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"

namespace {

std::string Hex(const u8* p, u32 n)
{
    std::string s;
    char b[4];
    for (u32 i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

int Fail(const char* what, u32 rc)
{
    printf("  %s failed: 0x%08X\n", what, rc);
    QvDevFinal();
    return 1;
}

}  // namespace

int main()
{
    const BlkProductCfgTag* profile = nullptr;
    u32 rc = GetProductConfig(&profile);
    if (rc) {
        printf("Cannot load the product profile: 0x%08X\n", rc);
        return 1;
    }
    printf("Product: %s %s, default label \"%s\", user PIN %u-%u characters\n", profile->manufacturer,
           profile->tokenModel, profile->defaultLabel, profile->userPinMin, profile->userPinMax);

    if ((rc = QvDevInit(&profile->devCfg)) != 0) {
        printf("Cannot start the device slot manager: 0x%08X\n", rc);
        return 1;
    }
    u32 slots[32], count = 32;
    if ((rc = QvDevEnum(slots, &count)) != 0) return Fail("Listing tokens", rc);
    if (count == 0) {
        printf("No token is plugged in.\n");
        QvDevFinal();
        return 1;
    }
    printf("Tokens found: %u\n", count);
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = slots[i];
        char name[4096];
        u32 size = sizeof name;
        QvDevGetAttr(slot, QV_ATTR_NAME, name, &size);
        u32 cls = 0;
        size = 4;
        QvDevGetAttr(slot, QV_ATTR_CLASS, &cls, &size);
        printf("Slot %u: %s (%s token)\n", slot, name, cls == 2 ? "GM" : cls == 1 ? "FAT" : "other");

        if ((rc = QvDevLock(slot, 5000)) != 0) return Fail("Locking the slot", rc);
        u8 atr[64];
        u32 atrLen = sizeof atr;
        if ((rc = QvDevPowerOn(slot, atr, &atrLen)) != 0) return Fail("Power on", rc);
        printf("  Answer to reset: %s\n", Hex(atr, atrLen).c_str());

        u8 random[16];
        if ((rc = GmApduGenRandom(slot, random, sizeof random)) != 0) return Fail("Random numbers", rc);
        printf("  16 random bytes from the card: %s\n", Hex(random, sizeof random).c_str());
        if ((rc = GmApduGenRandomHook(slot, random, sizeof random)) != 0)
            return Fail("Random numbers through the secure channel", rc);
        printf("  16 random bytes through the SM2/SM4 secure channel: %s\n", Hex(random, sizeof random).c_str());
        QvDevUnlock(slot);
    }
    QvDevFinal();
    printf("Done.\n");
    return 0;
}
