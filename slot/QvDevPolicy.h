// The device policy record: the blob of device attribute 259, made and
// filled by the token driver when it opens the device, read by the Slot
// layer through SlotGetDevPolicy.  Native byte order, process-local.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"

struct BlkDevPolicyTag {
    u8 cosFeaturesA[128];
    u8 cosFeaturesB[64];  // long form of the COS feature record only
    u8 cosFeaturesC[72];
    u32 cosFeatureWord;
    u8 cosFeatureByte;    // long form only
    u32 flags;            // bit 0: hash handles report data type 1
    u32 words[3];
    u32 dataForm;         // keep DER data in data form when signing
    u32 word2;
    u32 pinEntryModes[3]; // [1] verification, [2] PIN changes; 5: the token collects the PIN
    u32 word3;
};
static_assert(sizeof(BlkDevPolicyTag) == 312, "device policy is 312 bytes");
static_assert(offsetof(BlkDevPolicyTag, flags) == 272, "flags at 272");
static_assert(offsetof(BlkDevPolicyTag, dataForm) == 288, "data-form word at 288");
static_assert(offsetof(BlkDevPolicyTag, pinEntryModes) == 296, "PIN-entry modes at 296");

constexpr u32 kPinEntryByToken = 5;

// The address of the device's policy record (owned by the device slot, not
// copied, no lock taken); the device layer's error when there is none.
u32 SlotGetDevPolicy(u32 slot, BlkDevPolicyTag** out);
