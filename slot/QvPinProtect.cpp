/*
 * Turns a PIN into 3DES ciphertext bound to a 32-bit value and back, and turns time spans into
 * deadlines. Both cipher directions derive the same key from the value, so decrypting needs the
 * value used for encrypting. Nothing is kept between calls; keys and clear PINs stay in stack
 * buffers that are wiped before return. The two deadline functions share one clock in whole
 * seconds.
 */
#include "slot/QvPinProtect.h"

#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"

namespace {

constexpr u32 kBlock = 8;
// The build's protection constant: every writer and reader of a protected
// PIN in this build uses it.
constexpr u8 kProtectConstant[16] = {0x51, 0x76, 0x50, 0x69, 0x6E, 0x50, 0x72, 0x6F,
                                     0x74, 0x65, 0x63, 0x74, 0x2D, 0x76, 0x31, 0x9A};

u32 NowSeconds() { return static_cast<u32>(QvOsGetTickCount64() / 1000); }

}  // namespace

void P11PinProtectKeyDerive(u32 value, u8 digest[20], u32* length)
{
    u8 input[sizeof kProtectConstant + 4];
    memcpy(input, kProtectConstant, sizeof kProtectConstant);
    memcpy(input + sizeof kProtectConstant, &value, 4);
    QvHashData(QV_HASH_SHA1, input, sizeof input, digest);
    if (length) *length = 20;
}

u32 P11PinProtectEncrypt(u32 value, const u8* pin, u32 length, u8* out, u32* outLength)
{
    if ((pin == nullptr && length != 0) || outLength == nullptr) return QV_ERR_INVALID_PARAM;
    // A PIN of 255 bytes pads to 256 and just fills the buffers; 256 would grow to 264, because
    // the padding adds at least one byte.
    if (length >= kProtectedPinMax) return QV_ERR_INVALID_LENGTH;
    u8 key[20], padded[kProtectedPinMax], cipher[kProtectedPinMax];
    P11PinProtectKeyDerive(value, key, nullptr);
    u32 plen = sizeof padded;
    u32 rc = QvPadding(pin, length, 5, kBlock, padded, &plen);
    u32 clen = sizeof cipher;
    if (rc == QV_OK) rc = QvSymmEncEcb(QV_SYMM_3DES_2KEY, key, padded, plen, cipher, &clen);
    QvMemSafeClear(key, sizeof key);
    QvMemSafeClear(padded, sizeof padded);
    if (rc == QV_OK) rc = QvGetReturnData(cipher, clen, out, outLength);
    QvMemSafeClear(cipher, sizeof cipher);
    return rc;
}

u32 P11PinProtectDecrypt(u32 value, const u8* protectedPin, u32 length, u8* out, u32* outLength)
{
    if (protectedPin == nullptr || outLength == nullptr) return QV_ERR_INVALID_PARAM;
    if (length == 0 || length % kBlock != 0 || length > kProtectedPinMax) return QV_ERR_INVALID_LENGTH;
    u8 key[20], plain[kProtectedPinMax], pin[kProtectedPinMax];
    P11PinProtectKeyDerive(value, key, nullptr);
    u32 plen = sizeof plain;
    u32 rc = QvSymmDecEcb(QV_SYMM_3DES_2KEY, key, protectedPin, length, plain, &plen);
    u32 pinLen = sizeof pin;
    if (rc == QV_OK) rc = QvPaddingRemove(plain, plen, 5, kBlock, pin, &pinLen);
    if (rc == QV_OK) rc = QvGetReturnData(pin, pinLen, out, outLength);
    // The wipes run whatever rc is, so a failed step leaves neither the key nor recovered bytes in
    // these buffers.
    QvMemSafeClear(key, sizeof key);
    QvMemSafeClear(plain, sizeof plain);
    QvMemSafeClear(pin, sizeof pin);
    return rc;
}

u32 P11DeadlineFromNow(u32 seconds)
{
    if (seconds == 0) return 0;
    return NowSeconds() + seconds;
}

bool P11DeadlineExpired(u32 deadline)
{
    if (deadline == 0) return false;
    // Strict comparison: a deadline set at second 100 for 5 seconds is 105, still holds at 105 and
    // has expired at 106.
    return deadline < NowSeconds();
}
