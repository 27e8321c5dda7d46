/*
 * Forwards token access to a replaceable table of four functions. Every wrapper fetches the table
 * anew, so a swap takes effect from the next call. Blobs and words share the getAttr entry but
 * pass it different kinds of buffer.
 */
#include "drivers/gm/GmDevice.h"

#include <atomic>

#include "common/QvErrors.h"
#include "slot/QvDevSlot.h"

namespace {

// The driver reaches its token through the device slot manager; tests put
// a scripted card in its place with GmDevSetOps.
const BlkGmDevOpsTag kLibraryOps = {QvDevTransmit, QvDevGetAttr, QvDevSetAttr, QvDevPowerOn};
// Never null, as GmDevSetOps turns null into kLibraryOps; the wrappers rely on this. Only the
// pointer is stored, so an installed table must outlive its use.
std::atomic<const BlkGmDevOpsTag*> g_ops{&kLibraryOps};

}  // namespace

const BlkGmDevOpsTag* GmDevGetOps() { return g_ops.load(); }

// Returns the table that was in force, so a caller can put it back later.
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
    // For a blob, getAttr fills in an address, which is handed on without copying the bytes.
    void* address = nullptr;
    u32 blobSize = 0;
    const u32 rc = GmDevGetOps()->getAttr(slot, id, &address, &blobSize);
    if (rc != 0)
        return rc;
    if (address == nullptr || blobSize == 0)
        return QV_DEV_ERR_BAD_ARG;  // no such blob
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
    // Here size goes in as the room available, 4 bytes, whereas the blob call starts from 0.
    u32 size = sizeof(word);
    const u32 rc = GmDevGetOps()->getAttr(slot, id, &word, &size);
    if (rc == 0)
        *value = word;
    return rc;
}

u32 GmDevPowerOn(u32 slot, u8* out, u32* length) { return GmDevGetOps()->powerOn(slot, out, length); }
