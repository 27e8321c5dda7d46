/*
 * Routes the drivers' token calls through one process-wide table of function pointers, held in an
 * atomic. Each wrapper loads the table afresh for its call, so a swap affects later calls but not
 * one already dispatched. The blob and word getters add argument checks and keep failed reads from
 * leaking partial results, and the policy lookup is built on the blob getter.
 */
#include "drivers/CardDevice.h"

#include <atomic>
#include <cstring>

#include "slot/QvDevSlot.h"

namespace {

// The drivers reach their token through the device slot manager; tests put
// a scripted card in its place with CardDevSetOps.
const BlkCardDevOpsTag kLibraryOps = {QvDevTransmit, QvDevGetAttr, QvDevSetAttr, QvDevPowerOn};
std::atomic<const BlkCardDevOpsTag*> g_ops{&kLibraryOps};

constexpr u32 kPolicyWordAt = 272;

}  // namespace

const BlkCardDevOpsTag* CardDevGetOps() { return g_ops.load(); }

const BlkCardDevOpsTag* CardDevSetOps(const BlkCardDevOpsTag* ops)
{
    // Only the pointer is stored, so an installed table must outlive its use; the exchange hands
    // back the old one for restoring.
    return g_ops.exchange(ops != nullptr ? ops : &kLibraryOps);
}

u32 CardDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength)
{
    return CardDevGetOps()->transmit(slot, mode, command, length, response, responseLength);
}

u32 CardDevGetBlob(u32 slot, u32 id, void** blob, u32* size)
{
    if (blob == nullptr || size == nullptr)
        return QV_ERR_INVALID_PARAM;
    *blob = nullptr;
    *size = 0;
    void* address = nullptr;
    u32 blobSize = 0;
    const u32 rc = CardDevGetOps()->getAttr(slot, id, &address, &blobSize);
    if (rc != 0)
        return rc;
    // Success without an address or with size 0 also becomes an error, leaving the caller's
    // cleared outputs as they are.
    if (address == nullptr || blobSize == 0)
        return QV_DEV_ERR_BAD_ARG;  // no such blob
    *blob = address;
    *size = blobSize;
    return 0;
}

u32 CardDevSetBlob(u32 slot, u32 id, const void* data, u32 size)
{
    return CardDevGetOps()->setAttr(slot, id, data, size);
}

u32 CardDevGetWord(u32 slot, u32 id, u32* value)
{
    if (value == nullptr)
        return QV_ERR_INVALID_PARAM;
    // Read into a local so that a failure leaves *value untouched.
    u32 word = 0;
    u32 size = sizeof(word);
    const u32 rc = CardDevGetOps()->getAttr(slot, id, &word, &size);
    if (rc == 0)
        *value = word;
    return rc;
}

u32 CardDevSetWord(u32 slot, u32 id, u32 value) { return CardDevGetOps()->setAttr(slot, id, &value, sizeof(value)); }

u32 CardDevPolicyWord(u32 slot, u32 otherwise)
{
    void* blob = nullptr;
    u32 size = 0;
    u32 word = otherwise;
    // The blob needs at least 276 bytes (272 + 4); at 275 the fallback stands. memcpy avoids an
    // alignment requirement.
    if (CardDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size) == 0 && size >= kPolicyWordAt + sizeof(word))
        std::memcpy(&word, static_cast<const u8*>(blob) + kPolicyWordAt, sizeof(word));
    return word;
}

u32 CardDevPowerOn(u32 slot, u8* out, u32* length) { return CardDevGetOps()->powerOn(slot, out, length); }
