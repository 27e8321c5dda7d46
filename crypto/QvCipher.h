// The block and stream ciphers the host runs itself: AES, DES and triple
// DES, SM4, RC2 and RC4, each with its ECB and CBC drivers.  The symmetric
// API (QvSymm.h) is the entry for callers; this header is for the dispatcher,
// the streaming context and the tests.
//
// Conventions of the mode drivers: whole blocks only; an IV is copied to a
// local chaining value (NULL means all zero) unless said otherwise; input and
// output may be the same buffer.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

// ---- AES (FIPS 197) -----------------------------------------------------------------
struct AesKeySchedule {
    u32 rk[60];  // round-key words, each the big-endian value of four key bytes
    u32 rounds;  // 10, 12 or 14
};

// bits 128, 192 or 256; any other value leaves the schedule untouched.
void AesSetEncryptKey(const u8* key, u32 bits, AesKeySchedule* ks);
// The encryption schedule reversed, with InvMixColumns on the inner round keys.
void AesSetDecryptKey(const u8* key, u32 bits, AesKeySchedule* ks);
void AesEncrypt(const u8* in, u8* out, const AesKeySchedule* ks);
void AesDecrypt(const u8* in, u8* out, const AesKeySchedule* ks);
void vAesSetKey(const u8* key, AesKeySchedule* ks, u32 bits, int decrypt);
void vAesEncDec(u8* out, const u8* in, const AesKeySchedule* ks, int decrypt);

// A trailing partial block is ignored.  The CBC drivers leave the last cipher
// block in iv (16 bytes, required).
void AesEncEcb(u8* out, const u8* in, u32 length, const u8* key, u32 bits);
void AesDecEcb(u8* out, const u8* in, u32 length, const u8* key, u32 bits);
void AesEncCbc(u8* out, const u8* in, u32 length, u8* iv, const u8* key, u32 bits);
void AesDecCbc(u8* out, const u8* in, u32 length, u8* iv, const u8* key, u32 bits);
// Ids 8, 16, 32 (AES-128/192/256); length a non-zero multiple of 16.
QvErrorCode AesEncDec(u32 id, int cbc, int decrypt, const u8* key, const u8* iv, const u8* in, u32 length, u8* out,
                      u32* outLen);
// CBC-MAC over a caller-held 16-byte state.  final 1: ISO/IEC 9797-1 padding
// method 2 (an aligned message gets a whole block 80 00 ..); final 0: only
// whole blocks are taken.
void AesMac(u8* state, const u8* data, u32 length, const u8* key, int final, u32 bits);
// mode 0: AesMac with final 1; mode 2: no padding (0xFFFFFFFF for a partial
// block); mode 1 and others: only a partial last block is padded (80 00 ..).
u32 AesMacExtend(u8* state, const u8* data, u32 length, const u8* key, u32 bits, u32 mode);

// The AES instructions are used when the processor has them; tests switch
// them off to check the portable code against them.
bool AesHardwareAvailable();
void AesSetHardwareEnabled(bool enabled);

// ---- DES and triple DES (FIPS 46-3, SP 800-67) ----------------------------------------------
struct DesKeySchedule {
    u8 k[16][8];  // sixteen 48-bit round keys as eight 6-bit groups each
};
void GenSubKey(const u8* key, DesKeySchedule* ks);
// ECB with one key; a partial last block is zero-extended to 8 bytes (out needs room for it).
void Des_Encrypt(const u8* key, const u8* in, u32 length, u8* out);
void Des_Decrypt(const u8* key, const u8* in, u32 length, u8* out);
// Ids 1 (DES), 2 (K1 K2 K1), 4 (K1 K2 K3).
QvErrorCode DesEncDec(u32 id, int cbc, int decrypt, const u8* key, const u8* iv, const u8* in, u32 length, u8* out,
                      u32* outLen);

// ---- SM4 (GB/T 32907) -----------------------------------------------------------------------
QvErrorCode SM4EncDec(int cbc, int decrypt, const u8* key, const u8* iv, const u8* in, u32 length, u8* out,
                      u32* outLen);

// ---- RC2 (RFC 2268) -----------------------------------------------------------------------------
constexpr u32 RC2_KEY_TABLE_BYTES = 256;  // 64 entries of u32, each holding one 16-bit word
// Effective key bits = 8 x key length.
QvErrorCode QvRC2SetKey(const u8* key, int keyLen, u32* table);
// The same with explicit effective key bits (1 to 1024).
QvErrorCode QvRC2SetKeyBits(const u8* key, int keyLen, u32 effectiveBits, u32* table);
void RC2_encrypt(u32* data, const u32* table);
void RC2_decrypt(u32* data, const u32* table);
void RC2_ecb_cipher(const u8* in, u8* out, const u32* table, void (*block)(u32*, const u32*));
QvErrorCode QvRC2EncEcb(const u32* table, const u8* in, u32 length, u8* out);
QvErrorCode QvRC2DecEcb(const u32* table, const u8* in, u32 length, u8* out);
QvErrorCode QvRC2EncCbc(const u32* table, const u8* in, u32 length, const u8* iv, u8* out);
QvErrorCode QvRC2DecCbc(const u32* table, const u8* in, u32 length, const u8* iv, u8* out);

// ---- RC4 ------------------------------------------------------------------------------------------
struct Rc4State {
    u32 i;
    u32 j;
    u32 s[256];
};
void QvRc4Setup(Rc4State* st, const u8* key, u32 keyLen);
// XORs the key stream into buf in place; the state can be continued.
void QvRc4Crypt(Rc4State* st, u8* buf, u32 length);
