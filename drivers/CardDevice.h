// What a token driver needs of the device slot manager: one exchange with
// the token of a slot, the per-device attributes, and the answer to reset.
// Both drivers reach them only through this small table, so that their
// command builders and file systems run against a scripted card in the
// tests; the library's own table forwards to the device slot manager.
#pragma once
#include "common/QvErrors.h"
#include "slot/QvDevAttr.h"  // the attribute ids the drivers read

// Transmit modes of the device layer: plain, plain as well (the FAT
// confirmation-result fetch names it), and the SM2-keyed secure channel.
constexpr u32 CARD_DEV_MODE_PLAIN = 0;
constexpr u32 CARD_DEV_MODE_PLAIN_ALT = 1;
constexpr u32 CARD_DEV_MODE_SECURE_SM2 = 4;

struct BlkCardDevOpsTag {
    // One command to the slot's token.  *responseLength: capacity in, answer
    // length (without the status word) out.  0 for status 9000, 0xE061SSSS
    // for any other status, or a device error.
    u32 (*transmit)(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength);
    // Blob attributes (256..263): the blob's address into *(void**)out and its
    // size into *size; no blob -> size 0 and an error.  Word attributes: the
    // value into out, *size its width.
    u32 (*getAttr)(u32 slot, u32 id, void* out, u32* size);
    // Blob attributes: size 0 frees, NULL data zero-fills.
    u32 (*setAttr)(u32 slot, u32 id, const void* data, u32 size);
    // The token's answer to reset.  *length: capacity in, length out.
    u32 (*powerOn)(u32 slot, u8* out, u32* length);
};

// The table in force.  CardDevSetOps installs another one (NULL puts the
// library's own back) and returns the one it replaced.
const BlkCardDevOpsTag* CardDevGetOps();
const BlkCardDevOpsTag* CardDevSetOps(const BlkCardDevOpsTag* ops);

// Convenience wrappers over the table in force.
u32 CardDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength);
// Address and size of a blob attribute; no blob -> an error and *blob NULL.
u32 CardDevGetBlob(u32 slot, u32 id, void** blob, u32* size);
u32 CardDevSetBlob(u32 slot, u32 id, const void* data, u32 size);
u32 CardDevGetWord(u32 slot, u32 id, u32* value);
u32 CardDevSetWord(u32 slot, u32 id, u32 value);
// The word at offset 272 of the device's policy blob (the confirmation
// policy and key-generation style), or `otherwise` while the blob is absent
// or too short to hold it.
u32 CardDevPolicyWord(u32 slot, u32 otherwise);
u32 CardDevPowerOn(u32 slot, u8* out, u32* length);
