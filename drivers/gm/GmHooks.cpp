#include "drivers/gm/GmHooks.h"

#include <atomic>

#include "common/QvCommon.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmDevice.h"

namespace {

const BlkGmTokenHooksTag kLibraryHooks = {
    sizeof(BlkGmTokenHooksTag),
    GmTokenTransmit,
    GmTokenGetDevInfo,
    GmTokenGetRandom,
    GmTokenEncodePinHook,
    nullptr,  // BuildPinCmd: joins with the PIN operations
    nullptr,  // BuildPinCmdEx
    nullptr,  // InitTokenHook
    GetTokenInfoBlob,
    GmTokenGetAppCreateExtra,
    nullptr,  // GetConfigPair
    nullptr,  // UiNotify
    nullptr,  // GetInitDefaults: the driver's built-in defaults
};

std::atomic<const BlkGmTokenHooksTag*> g_hooks{&kLibraryHooks};

}  // namespace

const BlkGmTokenHooksTag* GmTokenGetHooks() { return g_hooks.load(); }

const BlkGmTokenHooksTag* GmTokenSetHooks(const BlkGmTokenHooksTag* hooks)
{
    return g_hooks.exchange(hooks != nullptr ? hooks : &kLibraryHooks);
}

u32 GmTokenTransmit(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength)
{
    return GmDevTransmit(slot, GM_DEV_MODE_SECURE_SM2, command, length, answer, answerLength);
}

u32 GmTokenTransmitMode3(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength)
{
    return GmDevTransmit(slot, 3, command, length, answer, answerLength);
}

u32 GmTokenGetDevInfo(u32 slot, u8* out, u32* length)
{
    u8 record[GM_DEVINFO_SIZE];
    const u32 rc = GmDevInfoCopy(slot, record);
    if (rc != 0)
        return rc;
    const u8* serial = record + GM_DEVINFO_SERIAL;
    // A full 32-byte field has no terminating zero.
    u32 n = 32;
    if (serial[31] == 0) {
        n = 0;
        while (n < 32 && serial[n] != 0)
            ++n;
    }
    return QvGetReturnData(serial, n, out, length);
}

u32 GmTokenGetRandom(u32 slot, u32 flag, u8* buffer, u32 count)
{
    return flag != 0 ? GmApduGenRandomHook(slot, buffer, count) : GmApduGenRandom(slot, buffer, count);
}

u32 GmTokenEncodePinHook(u32, const u8* pin, u32 length, u8* out, u32* outLength)
{
    return QvGetReturnData(pin, length, out, outLength);
}

u32 GmTokenGetAppCreateExtra(u32, const char*, u32* first, u32* second)
{
    if (first != nullptr)
        *first = 0;
    if (second != nullptr)
        *second = 0x00010103;
    return 0;
}
