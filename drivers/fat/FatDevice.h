// What the FAT driver needs of the device slot manager: one exchange with
// the token of a slot, the per-device attributes, and the answer to reset.
// The driver reaches them only through this table so that its command
// builders and its file system run against a scripted card in the tests;
// the library's own table forwards to the device slot manager.
#pragma once
#include "common/QvErrors.h"
#include "slot/QvDevAttr.h"

// Transmit modes: plain (the mode the driver's plain commands use) and the
// SM2-keyed secure channel that the hook transmit takes.
constexpr u32 FAT_DEV_MODE_PLAIN = 0;
constexpr u32 FAT_DEV_MODE_PLAIN_ALT = 1;  // plain as well; the confirmation-result fetch names it
constexpr u32 FAT_DEV_MODE_SECURE_SM2 = 4;

struct BlkFatDevOpsTag {
    // *responseLength: capacity in, answer length (status word removed) out.
    u32 (*transmit)(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength);
    // Blob attributes: the address into *(void**)out, the size into *size.
    // Word attributes: the value into out.
    u32 (*getAttr)(u32 slot, u32 id, void* out, u32* size);
    // Blob attributes: size 0 frees, NULL data zero-fills.
    u32 (*setAttr)(u32 slot, u32 id, const void* data, u32 size);
    u32 (*powerOn)(u32 slot, u8* out, u32* length);
};

const BlkFatDevOpsTag* FatDevGetOps();
// Installs another table (NULL: the library's own); returns the replaced one.
const BlkFatDevOpsTag* FatDevSetOps(const BlkFatDevOpsTag* ops);

u32 FatDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength);
// The blob of an attribute; none -> an error and *blob NULL.
u32 FatDevGetBlob(u32 slot, u32 id, void** blob, u32* size);
// The word at offset 272 of the device's policy blob (the confirmation
// policy and key-generation style), or `otherwise` while the blob is absent
// or too short to hold it.
u32 FatDevPolicyWord(u32 slot, u32 otherwise);
u32 FatDevSetBlob(u32 slot, u32 id, const void* data, u32 size);
u32 FatDevSetWord(u32 slot, u32 id, u32 value);
u32 FatDevPowerOn(u32 slot, u8* out, u32* length);
