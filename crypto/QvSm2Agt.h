// SM2 key agreement (GM/T 0003 part 3) on the host, for a sponsor (A) and a
// responder (B), each with an SM2 key pair in a key record and an identity
// (NULL: the default user ID).  The optional confirmation hashes are not
// computed: both sides end with the shared key K of the requested length.
#pragma once
#include "QvAsymKey.h"

// The sponsor's state between its two steps.
struct BlkSm2AgtCtxTag {
    u32 startTag;  // 0x41475458
    u8 zA[32];
    u8 tA[32];
    u32 endTag;    // 0x54544741
};
static_assert(sizeof(BlkSm2AgtCtxTag) == 72, "BlkSm2AgtCtxTag layout");

// Computes Z_A and t_A.  A temporary record whose type is 0 is filled with a
// new key pair; afterwards its private key is wiped and it keeps R_A, which
// goes to the responder.
QvErrorCode QvSm2AgtSponsorInit(const char* idA, const BlkAsymKeyTag* sponsorKey, BlkAsymKeyTag* tempKey,
                                BlkSm2AgtCtxTag** out);
// K_A = KDF(x_U || y_U || Z_A || Z_B), U = [t_A](P_B + [xbar_RB] R_B).
QvErrorCode QvSm2AgtSponsorGenSKey(const BlkSm2AgtCtxTag* ctx, const char* idB, const BlkAsymKeyTag* responderPub,
                                   const BlkAsymKeyTag* responderTempPub, u32 keyLen, u8* key);
// Makes the responder's temporary key pair (R_B goes to the sponsor) and K_B.
QvErrorCode QvSm2AgtResponderGenSKey(const char* idA, const BlkAsymKeyTag* sponsorPub,
                                     const BlkAsymKeyTag* sponsorTempPub, const char* idB,
                                     const BlkAsymKeyTag* responderKey, u32 keyLen, BlkAsymKeyTag* outTemp,
                                     u8* key);
QvErrorCode QvSm2AgtSponsorFinal(BlkSm2AgtCtxTag** ctx);
