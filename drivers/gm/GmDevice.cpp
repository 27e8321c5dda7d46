#include "drivers/gm/GmDevice.h"

#include <atomic>

#include "common/QvErrors.h"

namespace {

// Until the device slot manager joins this process every request reports that
// there is no manager; the library's attach installs nothing else because the
// slot manager's functions are reached through this table from the start.
u32 NoTransmit(u32, u32, const u8*, u32, u8*, u32* responseLength)
{
    if (responseLength != nullptr)
        *responseLength = 0;
    return GM_DEV_ERR_NO_MANAGER;
}
u32 NoGetAttr(u32, u32, void*, u32* size)
{
    if (size != nullptr)
        *size = 0;
    return GM_DEV_ERR_NO_MANAGER;
}
u32 NoSetAttr(u32, u32, const void*, u32) { return GM_DEV_ERR_NO_MANAGER; }
u32 NoPowerOn(u32, u8*, u32* length)
{
    if (length != nullptr)
        *length = 0;
    return GM_DEV_ERR_NO_MANAGER;
}

const BlkGmDevOpsTag kLibraryOps = {NoTransmit, NoGetAttr, NoSetAttr, NoPowerOn};
std::atomic<const BlkGmDevOpsTag*> g_ops{&kLibraryOps};

}  // namespace

const BlkGmDevOpsTag* GmDevGetOps() { return g_ops.load(); }

const BlkGmDevOpsTag* GmDevSetOps(const BlkGmDevOpsTag* ops)
{
    return g_ops.exchange(ops != nullptr ? ops : &kLibraryOps);
}

u32 GmDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength)
{
    return GmDevGetOps()->transmit(slot, mode, command, length, response, responseLength);
}

u32 GmDevGetBlob(u32 slot, u32 id, void** blob, u32* size)
{
    if (blob == nullptr || size == nullptr)
        return QV_ERR_INVALID_PARAM;
    *blob = nullptr;
    *size = 0;
    void* address = nullptr;
    u32 blobSize = 0;
    const u32 rc = GmDevGetOps()->getAttr(slot, id, &address, &blobSize);
    if (rc != 0)
        return rc;
    if (address == nullptr || blobSize == 0)
        return 0xE0601004;  // no such blob
    *blob = address;
    *size = blobSize;
    return 0;
}

u32 GmDevSetBlob(u32 slot, u32 id, const void* data, u32 size)
{
    return GmDevGetOps()->setAttr(slot, id, data, size);
}

u32 GmDevGetWord(u32 slot, u32 id, u32* value)
{
    if (value == nullptr)
        return QV_ERR_INVALID_PARAM;
    u32 word = 0;
    u32 size = sizeof(word);
    const u32 rc = GmDevGetOps()->getAttr(slot, id, &word, &size);
    if (rc == 0)
        *value = word;
    return rc;
}

u32 GmDevPowerOn(u32 slot, u8* out, u32* length) { return GmDevGetOps()->powerOn(slot, out, length); }
