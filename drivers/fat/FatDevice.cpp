/*
 * Forwards the driver's exchange, attribute and power-on calls through one table of function
 * pointers. The current table sits in an atomic pointer that starts at the slot manager's
 * functions, and each call loads it afresh, so a replacement takes effect from the next call.
 */
#include "drivers/fat/FatDevice.h"

#include <atomic>
#include <cstring>

#include "slot/QvDevSlot.h"

namespace {

const BlkFatDevOpsTag kLibraryOps = {QvDevTransmit, QvDevGetAttr, QvDevSetAttr, QvDevPowerOn};
std::atomic<const BlkFatDevOpsTag*> g_ops{&kLibraryOps};

}  // namespace

const BlkFatDevOpsTag* FatDevGetOps() { return g_ops.load(); }

// Null selects the library's table, so the stored pointer is never null and callers need no test.
// Only the pointer is kept: the table must outlive its use.
const BlkFatDevOpsTag* FatDevSetOps(const BlkFatDevOpsTag* ops) { return g_ops.exchange(ops ? ops : &kLibraryOps); }

u32 FatDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength)
{
    return FatDevGetOps()->transmit(slot, mode, command, length, response, responseLength);
}

u32 FatDevGetBlob(u32 slot, u32 id, void** blob, u32* size)
{
    if (!blob || !size) return QV_ERR_INVALID_PARAM;
    *blob = nullptr;
    *size = 0;
    void* address = nullptr;
    u32 n = 0;
    if (u32 rc = FatDevGetOps()->getAttr(slot, id, &address, &n)) return rc;
    if (!address || n == 0) return QV_DEV_ERR_BAD_ARG;
    *blob = address;
    *size = n;
    return 0;
}

u32 FatDevPolicyWord(u32 slot, u32 otherwise)
{
    void* blob = nullptr;
    u32 size = 0;
    u32 word = otherwise;
    // The word occupies bytes 272 to 275, hence the minimum of 276.
    if (FatDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size) == 0 && size >= 276)
        std::memcpy(&word, static_cast<u8*>(blob) + 272, 4);
    return word;
}

u32 FatDevSetBlob(u32 slot, u32 id, const void* data, u32 size) { return FatDevGetOps()->setAttr(slot, id, data, size); }

u32 FatDevSetWord(u32 slot, u32 id, u32 value) { return FatDevGetOps()->setAttr(slot, id, &value, sizeof value); }

u32 FatDevPowerOn(u32 slot, u8* out, u32* length) { return FatDevGetOps()->powerOn(slot, out, length); }
