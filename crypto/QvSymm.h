// Symmetric cipher API of the crypto layer: algorithm catalogue, ECB and CBC
// over whole blocks, a 4-byte block-cipher MAC, slots for ciphers supplied by
// the embedding program, block padding, and a streaming context that carries
// a partial block and the CBC chaining value between pieces.
//
// The ECB/CBC calls neither pad nor keep state between calls: every call
// starts from the IV it is given (NULL = all zero) and never writes it back.
// Outputs follow the size-query rule: out NULL reports the length in *outLen,
// a short *outLen gives QV_ERR_BUFFER_TOO_SMALL with the length.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

enum QvSymmAlgId : u32 {
    QV_SYMM_DES = 1,
    QV_SYMM_3DES_2KEY = 2,
    QV_SYMM_3DES_3KEY = 4,
    QV_SYMM_AES128 = 8,
    QV_SYMM_AES192 = 16,
    QV_SYMM_AES256 = 32,
    QV_SYMM_SSF33 = 256,  // supplied from outside
    QV_SYMM_SM1 = 512,    // supplied from outside
    QV_SYMM_SM4 = 1024,
    QV_SYMM_RC4 = 2048,
    QV_SYMM_LISTED_ONLY = 4096,  // in the catalogue, no cipher behind it
    QV_SYMM_RC2_128 = 0x2000,
    QV_SYMM_RC2_64 = 0x4000,
    QV_SYMM_RC2_40 = 0x8000,
};

QvErrorCode QvSymmGetInfo(u32 alg, u32* blockLen, u32* keyLen);
QvErrorCode QvSymmEncEcb(u32 alg, const u8* key, const u8* in, u32 inLen, u8* out, u32* outLen);
QvErrorCode QvSymmDecEcb(u32 alg, const u8* key, const u8* in, u32 inLen, u8* out, u32* outLen);
QvErrorCode QvSymmEncCbc(u32 alg, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out, u32* outLen);
QvErrorCode QvSymmDecCbc(u32 alg, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out, u32* outLen);
// CBC-MAC with ISO/IEC 9797-1 padding method 2, the last block enciphered
// with the full algorithm (for id 2: the retail MAC), truncated to 4 bytes.
QvErrorCode QvSymmMac(u32 alg, const u8* key, const u8* iv, const u8* data, u32 len, u8* out, u32* outLen);

// An outside cipher for id 256 or 512: (alg, cbc 0/1, encrypt 1/0, key, iv, in, inLen, out, outLen).
typedef QvErrorCode (*QvSymmExtFn)(u32 alg, u32 cbc, u32 encrypt, const u8* key, const u8* iv, const u8* in,
                                   u32 inLen, u8* out, u32* outLen);
constexpr u32 QV_SYMM_EXT_CBC = 1;  // flags bit 0: the outside cipher also does CBC
// A NULL fn clears the registration.
QvErrorCode QvSymmSetExternImpl(u32 alg, u32 flags, QvSymmExtFn fn);

// The dispatcher behind the four cipher calls.
QvErrorCode _QvSymmEncDec(u32 alg, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in, u32 inLen,
                          u8* out, u32* outLen);

// ---- padding ---------------------------------------------------------------------------------
enum QvPaddingMode : u32 {
    QV_PAD_ZERO_LEFT = 0,   // zeros in front, to width w
    QV_PAD_PKCS1_TYPE1 = 1, // 00 01 FF.. 00 D
    QV_PAD_PKCS1_TYPE2 = 2, // 00 02 random non-zero.. 00 D
    QV_PAD_PKCS5 = 5,       // p bytes of value p, 1 <= p <= w
    QV_PAD_PKCS1_TYPE9 = 9, // 00 09 FF.. 00 D
    QV_PAD_80 = 0x80,       // 80 00.. up to a multiple of w (an empty D gets a whole block)
};
// out may equal in.  out NULL: only *outLen.  out must hold the padded length.
QvErrorCode QvPadding(const u8* in, u32 inLen, u32 mode, u32 w, u8* out, u32* outLen);
// Bad padding of any kind gives QV_ERR_INVALID_DATA, with nothing written.
QvErrorCode QvPaddingRemove(const u8* in, u32 inLen, u32 mode, u32 w, u8* out, u32* outLen);

// ---- streaming block-cipher context ---------------------------------------------------------------
struct BlkSymmCtxTag;
typedef QvErrorCode (*QvSymmCtxCipherFn)(BlkSymmCtxTag* ctx, u8* out, u32* outLen, const u8* in, u32 inLen,
                                         int encrypt);

struct BlkSymmCtxTag {
    i32 owner;                    // stored for the caller
    QvSymmCtxCipherFn cipher;     // QvSymmCtxCipherBlocks
    u32 alg;
    u32 blockLen;
    u32 mode;                     // 0 ECB, 1 CBC
    u32 padding;                  // 0 or 1
    u8 key[64];
    u32 lastLen;                  // key length, or the IV length when one was given
    u8 iv[64];                    // CBC chaining value, advanced after every piece
    u8 pending[64];               // bytes not yet ciphered
    u32 pending_count;
};

constexpr u32 QV_SYMM_MODE_ECB = 0;
constexpr u32 QV_SYMM_MODE_CBC = 1;

QvErrorCode QvSymmCtxNew(i32 owner, u32 alg, u32 blockLen, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
                         u32 mode, u32 padding, BlkSymmCtxTag** out);
QvErrorCode QvSymmCtxEncryptLen(BlkSymmCtxTag* ctx, u32* out, u32 inLen, int final);
QvErrorCode QvSymmCtxDecryptLen(BlkSymmCtxTag* ctx, u32* out, u32 inLen, int final);
QvErrorCode QvSymmCtxUpdate(BlkSymmCtxTag* ctx, int encrypt, u8* out, u32* outLen, const u8* in, u32 inLen);
QvErrorCode QvSymmCtxFinal(BlkSymmCtxTag* ctx, int encrypt, u8* out, u32* outLen);
QvErrorCode QvSymmCtxEncryptFinal(BlkSymmCtxTag* ctx, u8* out, u32* outLen);
QvErrorCode QvSymmCtxDecryptFinal(BlkSymmCtxTag* ctx, u8* out, u32* outLen);
QvErrorCode QvSymmCtxPad(u32 blockLen, const u8* in, u32 inLen, u8* out, u32* outLen);
// One whole message with the context's key, mode and IV (the IV is not advanced).
QvErrorCode QvSymmCtxCrypt(BlkSymmCtxTag* ctx, int encrypt, u8* out, u32* outLen, const u8* in, u32 inLen);
QvErrorCode QvSymmCtxCipherBlocks(BlkSymmCtxTag* ctx, u8* out, u32* outLen, const u8* in, u32 inLen, int encrypt);
QvErrorCode QvSymmCtxFree(BlkSymmCtxTag* ctx);
