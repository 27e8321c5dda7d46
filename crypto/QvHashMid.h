// Mid-state export and import for the OpenSSL hash engines.
//
// GetIv writes the engine's chaining words (in the byte order of the
// engine's own digest) and, when count is given, the number of message bytes
// those words cover; then the context is re-initialised.  SetIv loads such a
// pair into an initialised context of the same engine and discards pending
// bytes.  Mid values are exchanged at block boundaries.
#pragma once
#define OPENSSL_SUPPRESS_DEPRECATED 1  // the context structures are the interface here
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "QvTypes.h"

void MD5_GetIv(MD5_CTX* c, u8* out, u64* count);            // 16 bytes, little-endian words
void MD5_SetIv(MD5_CTX* c, const u8* in, u64 count);
void SHA1_GetIv(SHA_CTX* c, u8* out, u64* count);           // 20 bytes, big-endian words
void SHA1_SetIv(SHA_CTX* c, const u8* in, u64 count);
void SHA256_GetIv(SHA256_CTX* c, u8* out, u64* count);      // 32 bytes, big-endian words
void SHA256_SetIv(SHA256_CTX* c, const u8* in, u64 count);
void SHA384_GetIv(SHA512_CTX* c, u8* out, u64* count);      // all eight 64-bit words: 64 bytes
void SHA384_SetIv(SHA512_CTX* c, const u8* in, u64 count);
void SHA512_GetIv(SHA512_CTX* c, u8* out, u64* count);      // 64 bytes, big-endian words
void SHA512_SetIv(SHA512_CTX* c, const u8* in, u64 count);
void SHA384512_SetIv(SHA512_CTX* c, const u8* in, u64 count);
void RIPEMD160_GetIv(RIPEMD160_CTX* c, u8* out, u64* count);  // 20 bytes, little-endian words
void RIPEMD160_SetIv(RIPEMD160_CTX* c, const u8* in, u64 count);
