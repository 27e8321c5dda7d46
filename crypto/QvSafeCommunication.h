// Protection of the UI protocol between the library and tokenui: the 24-byte
// three-key 3DES key that enciphers the payload of a UI request record is
// derived from a 16-byte seed carried in clear in that record, so both ends
// read each other's records.  The derivation only keeps the payload out of
// casual view: what keeps other users out is that the channel lives in the
// user's private IPC directory.
//
// Also a time-stamped authentication blob, a 32-bit byte hash and the random
// bytes for seeds (from OpenSSL's generator).
#pragma once
#include "QvTypes.h"


class SafeCommunication {
public:
    SafeCommunication() = delete;

    // h = rotl(h, 19) + b over the bytes; 0 for an empty input.
    static u32 SimpleHash(const u8* data, u32 length);
    // seed: at least 16 bytes (only the first 16 count); key capacity in
    // keyLength, at least 24; out: 24.  False writes nothing.
    static bool TripleDes168GenKey(const u8* seed, int seedLength, u8* key, int& keyLength);
    // Enciphers (encrypt) or deciphers a payload in place: three-key 3DES in
    // ECB under the key derived from seed.  length: whole 8-byte blocks.
    // False leaves the payload as it was.
    static bool CipherPayload(const u8* seed, int seedLength, u8* payload, u32 length, bool encrypt);
    // data: at least 16 bytes.  blob NULL asks for the length.
    static bool SetAuthenticationParam(const u8* data, int length, u8* blob, int& blobLength);
    // The same with a given creation time (calendar seconds).
    static bool SetAuthenticationParamAt(const u8* data, int length, long long created, u8* blob, int& blobLength);
    // True for a blob made at most 120 s ago (and not in the future).
    static bool VerifyAuthenticationParam(const u8* blob, int totalLength);
    // Cryptographically strong random bytes.
    static bool GenRand(u8* buffer, int length);
};

constexpr int kUiKeySeedLength = 16;
constexpr int kUiKeyLength = 24;
constexpr int kUiAuthDataLength = 16;
constexpr int kUiAuthBlobLength = 80;  // for 16 data bytes

// Plain entry points of the two functions above.
u32 QvSimpleHash(const u8* data, u32 length);
bool QvTripleDesDeriveKey(const u8* seed, int seedLength, u8* key, int& keyLength);
