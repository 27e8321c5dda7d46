/*
 * Derives 3DES keys from a seed to encrypt or decrypt payloads in place, and makes and checks
 * time-stamped authentication blobs. A seed goes through SHA-1 steps in TripleDes168GenKey, and
 * CipherPayload uses the 24-byte result for one call and clears it. An authentication blob carries
 * its data in the clear, followed by 48 encrypted bytes with a marker and the local time. Their
 * key comes from that same data and a constant, so VerifyAuthenticationParam needs only the blob
 * and the clock. The functions keep no state of their own between calls.
 */
#include "QvSafeCommunication.h"

#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "QvCommon.h"
#include "QvHash.h"
#include "QvSymm.h"

namespace {

constexpr u32 kSha1 = 0x80000002;
constexpr u32 kSha1Len = 20;

// Mixed into every derived key; tokenui holds the same text.
constexpr char kDeriveConstant[13] = {'Q', 'v', 'U', 'i', 'C', 'h', 'a', 'n', 'n', 'e', 'l', 'K', 'y'};
// Hashed into the authentication key / expected at the start of its plaintext.
constexpr u8 kMarkerK[8] = {'Q', 'v', 'A', 'u', 't', 'h', 'K', 0};
constexpr u8 kMarkerP[8] = {'Q', 'v', 'A', 'u', 't', 'h', 'P', 0};

constexpr u32 kTagData = 0x11;
constexpr u32 kTagCipher = 0x22;
constexpr u32 kPlainLength = 48;
constexpr u32 kMaxAge = 120;

// Host byte order: a blob reads back only on a machine of the same endianness.
void Put32(u8* p, u32 v) { memcpy(p, &v, 4); }
u32 Get32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// First 12 bytes of SHA-1(marker K) then of SHA-1(data).
bool AuthKey(const u8* data, u32 length, u8 key[24])
{
    u8 h[kSha1Len];
    if (QvHashData(kSha1, kMarkerK, sizeof kMarkerK, h) != kSha1Len) return false;
    memcpy(key, h, 12);
    if (QvHashData(kSha1, data, length, h) != kSha1Len) return false;
    memcpy(key + 12, h, 12);
    QvMemSafeClear(h, sizeof h);
    return true;
}

}  // namespace

u32 SafeCommunication::SimpleHash(const u8* data, u32 length)
{
    u32 h = 0;
    if (data == nullptr) return 0;
    // Rotates left by 19 and adds, so the order of bytes counts: 01 02 gives 1, then 0x80000 + 2 =
    // 0x80002.
    for (u32 i = 0; i < length; ++i) h = ((h << 19) | (h >> 13)) + data[i];
    return h;
}

bool SafeCommunication::TripleDes168GenKey(const u8* seed, int seedLength, u8* key, int& keyLength)
{
    // keyLength is the room in key on entry and the length written on success. Only the first
    // kUiKeySeedLength bytes of seed are used.
    if (seed == nullptr || seedLength < kUiKeySeedLength || key == nullptr || keyLength < kUiKeyLength) return false;
    u8 a[kSha1Len], b[kSha1Len], m[60], h[kSha1Len];
    bool ok = QvHashData(kSha1, seed, kUiKeySeedLength, a) == kSha1Len &&
              QvHashData(kSha1, kDeriveConstant, sizeof kDeriveConstant, b) == kSha1Len;
    if (ok) {
        // A(16) B(14) A(16) B(14), B being bytes 6..19 of its digest.
        memcpy(m, a, 16);
        memcpy(m + 16, b + 6, 14);
        memcpy(m + 30, a, 16);
        memcpy(m + 46, b + 6, 14);
        ok = QvHashData(kSha1, m, sizeof m, h) == kSha1Len;
    }
    if (ok) {
        memcpy(key, h, kSha1Len);
        // SHA-1 yields 20 bytes and the key needs 24; the last four are bytes 12 to 15 of the
        // seed's digest.
        memcpy(key + kSha1Len, a + 12, 4);
        keyLength = kUiKeyLength;
    }
    QvMemSafeClear(a, sizeof a);
    QvMemSafeClear(m, sizeof m);
    QvMemSafeClear(h, sizeof h);
    return ok;
}

bool SafeCommunication::CipherPayload(const u8* seed, int seedLength, u8* payload, u32 length, bool encrypt)
{
    if (payload == nullptr || length == 0 || length % 8 != 0) return false;
    u8 key[kUiKeyLength];
    int keyLength = sizeof key;
    if (!TripleDes168GenKey(seed, seedLength, key, keyLength)) return false;
    // The cipher writes to a separate buffer, so payload is unchanged when it fails.
    std::vector<u8> work(length);
    u32 len = length;
    const QvErrorCode rc = encrypt ? QvSymmEncEcb(QV_SYMM_3DES_3KEY, key, payload, length, work.data(), &len)
                                   : QvSymmDecEcb(QV_SYMM_3DES_3KEY, key, payload, length, work.data(), &len);
    const bool ok = rc == QV_OK && len == length;
    if (ok) memcpy(payload, work.data(), length);
    QvMemSafeClear(work.data(), length);
    QvMemSafeClear(key, sizeof key);
    return ok;
}

bool SafeCommunication::SetAuthenticationParam(const u8* data, int length, u8* blob, int& blobLength)
{
    return SetAuthenticationParamAt(data, length, static_cast<long long>(time(nullptr)), blob, blobLength);
}

bool SafeCommunication::SetAuthenticationParamAt(const u8* data, int length, long long created, u8* blob,
                                                 int& blobLength)
{
    if (data == nullptr || length < kUiAuthDataLength) return false;
    const u32 n = static_cast<u32>(length);
    u8 key[24], plain[kPlainLength], cipher[kPlainLength];
    if (!AuthKey(data, n, key)) return false;
    memset(plain, 0, sizeof plain);
    memcpy(plain, kMarkerP, 8);
    const time_t when = static_cast<time_t>(created);
    struct tm t;
    localtime_r(&when, &t);
    const int fields[9] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
    for (int i = 0; i < 9; ++i) Put32(plain + 8 + 4 * i, static_cast<u32>(fields[i]));
    // Copies the terminating zero as well and fills bytes 44 to 47, right after the nine 4-byte
    // fields from 8 to 43.
    memcpy(plain + 44, "End", 4);
    u32 clen = sizeof cipher;
    const bool ok = QvSymmEncEcb(QV_SYMM_3DES_3KEY, key, plain, kPlainLength, cipher, &clen) == QV_OK;
    QvMemSafeClear(key, sizeof key);
    QvMemSafeClear(plain, sizeof plain);
    if (!ok) return false;
    const u64 total = static_cast<u64>(n) + clen + 16;
    if (total > 0x7FFFFFFF) return false;
    // With blob null only the size is reported, 64 + n: 100 bytes of data need 164. The caller
    // then asks again with blobLength set to the room it has.
    if (blob == nullptr) {
        blobLength = static_cast<int>(total);
        return true;
    }
    if (blobLength < 0 || static_cast<u64>(blobLength) < total) return false;
    Put32(blob, kTagData);
    Put32(blob + 4, n);
    memcpy(blob + 8, data, n);
    Put32(blob + 8 + n, kTagCipher);
    Put32(blob + 12 + n, clen);
    memcpy(blob + 16 + n, cipher, clen);
    blobLength = static_cast<int>(total);
    return true;
}

bool SafeCommunication::VerifyAuthenticationParam(const u8* blob, int totalLength)
{
    if (blob == nullptr || totalLength < 16) return false;
    const u64 total = static_cast<u64>(totalLength);
    const u32 n = Get32(blob + 4);
    // Must come before c is read at 12 + n. The 64-bit sum cannot wrap even when n is near
    // 0xFFFFFFFF.
    if (static_cast<u64>(n) + 16 > total) return false;
    const u32 c = Get32(blob + 12 + n);
    if (static_cast<u64>(n) + c + 16 > total || c != kPlainLength) return false;
    u8 key[24], plain[kPlainLength];
    if (!AuthKey(blob + 8, n, key)) return false;
    u32 plen = sizeof plain;
    const bool ok = QvSymmDecEcb(QV_SYMM_3DES_3KEY, key, blob + 16 + n, c, plain, &plen) == QV_OK;
    QvMemSafeClear(key, sizeof key);
    if (!ok || memcmp(plain, kMarkerP, 8) != 0) return false;
    struct tm t;
    memset(&t, 0, sizeof t);
    int* fields[9] = {&t.tm_sec, &t.tm_min, &t.tm_hour, &t.tm_mday, &t.tm_mon, &t.tm_year, &t.tm_wday, &t.tm_yday, &t.tm_isdst};
    for (int i = 0; i < 9; ++i) *fields[i] = static_cast<int>(Get32(plain + 8 + 4 * i));
    // mktime reads the fields as local time, matching localtime_r above, so both sides must share
    // a time zone.
    const time_t created = mktime(&t);
    const time_t now = time(nullptr);
    if (created == static_cast<time_t>(-1) || created > now) return false;
    // In seconds: an age of 120 passes, 121 does not.
    return now - created <= kMaxAge;
}

bool SafeCommunication::GenRand(u8* buffer, int length)
{
    if (buffer == nullptr || length < 0) return false;
    // An empty request succeeds without calling the generator.
    if (length == 0) return true;
    return RAND_bytes(buffer, length) == 1;
}

u32 QvSimpleHash(const u8* data, u32 length) { return SafeCommunication::SimpleHash(data, length); }

bool QvTripleDesDeriveKey(const u8* seed, int seedLength, u8* key, int& keyLength)
{
    return SafeCommunication::TripleDes168GenKey(seed, seedLength, key, keyLength);
}
