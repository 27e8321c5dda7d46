// Cryptography with keys and digests that live on the token: token hash
// objects, signatures, verification, decryption and encryption with a
// container's key pair, and the whole-block symmetric cipher (on the host
// for DES and AES, on the token for the vendor 16-byte cipher).  Results are
// internal codes or CKR_* values; the exports map them.
#pragma once
#include "p11_types.h"

struct BlkAsymKeyTag;

// Hash kinds beyond the digest mechanisms.
constexpr CK_MECHANISM_TYPE kP11HashKindMd5Sha1 = 0x80770001;  // a 36-byte MD5 || SHA-1 value
constexpr CK_MECHANISM_TYPE kP11HashKindBlock = 0x80000014;    // a pre-formatted block
constexpr CK_MECHANISM_TYPE kP11HashKindNone = 0xFFFFFFFF;

// Key-use kinds of the key-use policy.
enum P11KeyUseKind : u32 {
    kP11KeyUseKeyPairGen = 1,
    kP11KeyUseDecrypt = 2,
    kP11KeyUseSignTyped = 3,  // data the Slot layer marks as type 1
    kP11KeyUseSign = 4,
    kP11KeyUseUnwrap = 8,
};

// Cipher codes of the symmetric families.
enum P11CipherCode : u8 {
    kP11CipherDes = 0x10,
    kP11CipherB16 = 0x11,
    kP11CipherB32 = 0x12,
    kP11CipherAes = 0x13,
};
constexpr u32 kP11TokenCipherAlg = 256;  // the token's 16-byte vendor cipher

u32 P11TokenMechToHashAlg(CK_MECHANISM_TYPE mechanism, u32* hashId);
u32 P11TokenDigestInit(u32 slot, CK_MECHANISM_TYPE mechanism, u32* hashHandle);
u32 P11TokenDigestUpdate(u32 hashHandle, const u8* data, CK_ULONG length);
u32 P11TokenDigestFinal(u32 hashHandle, u8* out, CK_ULONG* length);
u32 P11TokenDigestSetValue(u32 hashHandle, const u8* value);
u32 P11TokenDigestRelease(u32 hashHandle);

// The caller holds the slot lock.
u32 P11TokenSign(CK_MECHANISM_TYPE mechanism, u32 slot, CK_OBJECT_HANDLE key, u32 hashHandle, u8* out,
                 CK_ULONG* length);
// A key the token holds, by its handle: the container's public key checks
// the signature.
u32 P11TokenVerify(u32 slot, CK_OBJECT_HANDLE key, u32 hashHandle, const u8* sig, CK_ULONG sigLen);
// The point (x, y) of the SM2 public key of the pair a key handle names, as
// the token holds it: each coordinate as long as the key record says (32
// bytes), copied with the size-query rule (*xLen, *yLen: in the room, out the
// length).  A key of another type (RSA): CKR_KEY_TYPE_INCONSISTENT.
u32 P11TokenReadPublicPoint(u32 slot, CK_OBJECT_HANDLE key, u8* x, u32* xLen, u8* y, u32* yLen);
// Any public key given by its values (a key the token does not hold): the
// same check, without the card.
u32 P11TokenVerifyWithKey(u32 slot, const BlkAsymKeyTag* publicKey, u32 hashHandle, const u8* sig,
                          CK_ULONG sigLen);
// raw: the whole decrypted block, padding left in place (RSA); last: the
// one part or the last part of a streamed operation.
u32 P11TokenDecrypt(u32 slot, CK_OBJECT_HANDLE key, u8* out, u64* length, const u8* in, CK_ULONG inLen, bool last,
                    bool raw);
u32 P11TokenEncrypt(u32 slot, CK_OBJECT_HANDLE key, u8* out, u64* length, const u8* in, CK_ULONG inLen, bool last);

// mode index 0/1 ECB, 2 CBC.
u32 P11TokenSymmEncrypt(u32 slot, u8 cipherCode, u8 modeIndex, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
                        u8* out, u64* outLen, const u8* in, u32 inLen);
u32 P11TokenSymmDecrypt(u32 slot, u8 cipherCode, u8 modeIndex, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
                        u8* out, u64* outLen, const u8* in, u32 inLen);

// Block, state and digest sizes of hash ids 0x80000001..0x80000007; -2 for others.
u32 HashAlgGetSizes(u32 hashId, u32* blockSize, u32* stateSize, u32* digestSize);

// The key-use checks the model hooks share.
u32 P11CheckKeyUse(u32 slot, u32 app, u32 kind);
u32 P11CheckKeyUseWithCachedPin(u32 slot, u32 app, u32 kind);
