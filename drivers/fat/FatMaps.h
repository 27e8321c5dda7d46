// The maps from the system's algorithm ids to the codes the FAT-COS takes:
// symmetric ciphers, the hash of a signature by key family, and the hash
// index of the card's own hashing commands.  Each map is one table of data.
// Beside them, the small pieces the FAT operations share: host verification
// by key family, the device-data TLV and the edition classifiers.
#pragma once
#include "common/QvErrors.h"
#include "common/QvTypes.h"

// Symmetric algorithm (QvSymmAlgId) -> card code, block and key length; each
// output optional.  Unknown ids: SLOT_ERR_PARAM.
QvErrorCode FatSymmAlgToCard(u32 alg, u8* code, u32* blockLength, u32* keyLength);

// family 0 RSA, 1 SM2; hashAlg a QvHashAlgId.  Unknown pairs: SLOT_ERR_PARAM.
constexpr u32 FAT_FAMILY_RSA = 0, FAT_FAMILY_SM2 = 1;
QvErrorCode FatHashAlgToCard(u32 family, u32 hashAlg, u8* code);

// The hash of a remote-authentication block (remote unblock and remote
// initialisation) as a card code.  The product profile's key-family word
// (1 RSA, 2 SM2) chooses the family, the block's kind must be 0 and its
// hash id must have a code in that family: otherwise SLOT_ERR_PARAM, before
// anything is sent.  No profile getter: QV_ERR_INVALID_DATA.
struct BlkRemoteAuthTag;
QvErrorCode FatRemoteAuthHashCode(const BlkRemoteAuthTag* block, u8* code);

// The on-token hash codes of the Slot layer (1 MD5 ... 6 SM3, the low byte of
// their QvHashAlgId) and the further indexes up to 15 -> the card's hash
// byte.  Indexes 1 and 2 (MD5, SHA-1) have no card code of their own: the
// card's bytes C2 and C3 are SHA-256 and SHA-384, so they are refused rather
// than answered with another algorithm's digest.
QvErrorCode FatHashIndexToCard(u32 index, u8* card);

// ---- host verification over a sign-data description (operations table slot 59) ----------------------
// By the key's algorithm word: RSA to hook slot 14, SM2 to hook slot 15,
// with every argument as given and the hook's result (an empty slot:
// QV_ERR_INVALID_DATA); any other algorithm: SLOT_ERR_NOT_SUPPORTED.
struct BlkAsymKeyTag;
struct BlkSignDescTag;
QvErrorCode FatTokenVerifySignHash2(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                                    u32 sigLen);

// ---- the device-data TLV of the dialogs (hook slot 18) ---------------------------------------------
// Items of 2-byte tag and 2-byte length, both little-endian, in this order:
// 1 the device identification (COS item 12, at most 32 bytes), 2 the token
// label zero-padded to 64 bytes, 3 the user PIN's remaining tries (u32),
// 8 the device policy's last word (u32).  Kinds other than 1, 2, 4 to 8
// give nothing (length 0).  out NULL asks for the length; a shorter buffer
// gets QV_ERR_BUFFER_TOO_SMALL with the length needed.
QvErrorCode GetDevInfoTlv(u32 slot, u32 app, u32 kind, u8* out, u16* length);
constexpr u32 FAT_DEVTLV_ID = 1, FAT_DEVTLV_LABEL = 2, FAT_DEVTLV_PIN = 3, FAT_DEVTLV_POLICY = 8;
constexpr u32 FAT_DEVTLV_LABEL_SIZE = 64;

// ---- text fields ----------------------------------------------------------------------------------------
// A text field with the size-query rule (out NULL: *length = the source's
// length); a buffer shorter than the source gets its first *length bytes
// instead, *length unchanged, so that the text arrives cut to the field
// (QV_ERR_BUFFER_TOO_SMALL, which the token information does not look at).
QvErrorCode FatCopyTruncated(const void* source, u32 sourceLength, void* out, u32* length);

// ---- edition classifiers (an edition build's; nothing here calls them) --------------------------------
// By the device identification's prefix: customer code, and a, b, c, d by
// one character after it.  No prefix matching: nothing written, success.
struct BlkFatEditionTag {
    u32 customer;
    u8 a, b, c, d;
};
static_assert(sizeof(BlkFatEditionTag) == 8, "the edition record is 8 bytes");
QvErrorCode FatClassifyBySerial(u32 slot, BlkFatEditionTag* edition);
// By the USB product id the card reports: its customer code, 0 for others.
QvErrorCode FatClassifyByProduct(u32 slot, u32* code);
