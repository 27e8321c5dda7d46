// The maps from the system's algorithm ids to the codes the FAT-COS takes:
// symmetric ciphers, the hash of a signature by key family, and the hash
// index of the card's own hashing commands.  Each map is one table of data.
#pragma once
#include "common/QvErrors.h"
#include "common/QvTypes.h"

// Symmetric algorithm (QvSymmAlgId) -> card code, block and key length; each
// output optional.  Unknown ids: SLOT_ERR_PARAM.
QvErrorCode FatSymmAlgToCard(u32 alg, u8* code, u32* blockLength, u32* keyLength);

// family 0 RSA, 1 SM2; hashAlg a QvHashAlgId.  Unknown pairs: SLOT_ERR_PARAM.
constexpr u32 FAT_FAMILY_RSA = 0, FAT_FAMILY_SM2 = 1;
QvErrorCode FatHashAlgToCard(u32 family, u32 hashAlg, u8* code);

// The on-token hash codes of the Slot layer (1 MD5 ... 6 SM3, the low byte of
// their QvHashAlgId) and the further indexes up to 15 -> the card's hash
// byte.  Indexes 1 and 2 (MD5, SHA-1) have no card code of their own: the
// card's bytes C2 and C3 are SHA-256 and SHA-384, so they are refused rather
// than answered with another algorithm's digest.
QvErrorCode FatHashIndexToCard(u32 index, u8* card);
