/*
 * Converts keys and SM2 ciphertexts between the library's layout and the fixed-width blobs of the
 * SKF interface. Values sit right-aligned in zeroed fields, so a 32-byte SM2 coordinate fills the
 * upper half of its 64-byte field. The two ciphertext converters mirror each other, while keys go
 * one way, from record to blob. No state is kept between calls, and the caller provides the output
 * buffers.
 */
#include "slot/QvSkfBlob.h"

#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"

namespace {

// Right-aligns n bytes in a field of width bytes; false when they do not fit.
bool RightAlign(u8* field, u32 width, const u8* value, u32 n)
{
    // Leading bytes are left as they are, so the field must be zeroed beforehand.
    if (n > width)
        return false;
    std::memcpy(field + (width - n), value, n);
    return true;
}

}  // namespace

// Takes bare family ids: 0x400 passes, but 0x401, the same family with its ECB bit, is refused. On
// refusal *out stays unchanged.
u32 SkfCheckSymmAlgId(u32 symmAlg, u32* out)
{
    switch (symmAlg) {
    case 1:
    case 2:
    case 4:
    case 256:
    case 512:
    case 1024:
        if (out != nullptr)
            *out = symmAlg;
        return SAR_OK;
    default:
        return SAR_NOTSUPPORTYETERR;
    }
}

u32 SkfRawEccCipherToBlob(const u8* raw, u32 n, BlkSkfEccCipherTag* blob)
{
    // A ciphertext without its fixed part cannot be placed.
    if (raw == nullptr || blob == nullptr || n < SKF_SM2_RAW_HEAD)
        return SAR_INVALIDPARAMERR;
    std::memset(blob, 0, offsetof(BlkSkfEccCipherTag, Cipher) + 1);
    std::memcpy(blob->XCoordinate + 32, raw, 32);
    std::memcpy(blob->YCoordinate + 32, raw + 32, 32);
    std::memcpy(blob->HASH, raw + 64, 32);
    // For example, n = 112 leaves 16 cipher bytes, which land at blob offsets 164 to 179.
    const u32 cipherLen = n - SKF_SM2_RAW_HEAD;
    std::memcpy(&blob->CipherLen, &cipherLen, 4);
    if (cipherLen != 0)
        std::memcpy(reinterpret_cast<u8*>(blob) + offsetof(BlkSkfEccCipherTag, Cipher), raw + SKF_SM2_RAW_HEAD,
                    cipherLen);
    return SAR_OK;
}

u32 SkfEccBlobToRawCipher(const BlkSkfEccCipherTag* blob, u8* raw, u32* length)
{
    if (blob == nullptr || length == nullptr)
        return SAR_INVALIDPARAMERR;
    u32 cipherLen;
    std::memcpy(&cipherLen, &blob->CipherLen, 4);
    // Without this bound the sum would wrap to a small number, pass the capacity check and let the
    // copy overrun raw.
    if (cipherLen > 0xFFFFFFFFu - SKF_SM2_RAW_HEAD)
        return SAR_INVALIDPARAMERR;
    const u32 needed = cipherLen + SKF_SM2_RAW_HEAD;
    if (raw == nullptr) {
        *length = needed;
        return SAR_OK;
    }
    // *length is not updated here; the needed size comes from a call with a null raw.
    if (*length < needed)
        return SAR_BUFFER_TOO_SMALL;
    std::memcpy(raw, blob->XCoordinate + 32, 32);
    std::memcpy(raw + 32, blob->YCoordinate + 32, 32);
    std::memcpy(raw + 64, blob->HASH, 32);
    if (cipherLen != 0)
        std::memcpy(raw + SKF_SM2_RAW_HEAD, reinterpret_cast<const u8*>(blob) + offsetof(BlkSkfEccCipherTag, Cipher),
                    cipherLen);
    *length = needed;
    return SAR_OK;
}

// The caller's buffer must hold the blob chosen by algId and withPrivate, as no capacity is
// passed. Each blob is built locally and copied out whole, so a refused call leaves the buffer
// untouched.
u32 SkfKeyToBlob(const BlkAsymKeyTag* key, u32 algId, u32 withPrivate, void* blob)
{
    if (key == nullptr || blob == nullptr || withPrivate > 1)
        return SAR_INVALIDPARAMERR;
    const u32 n = key->keyLen;
    const u32 bits = n * 8;
    if (algId == SGD_RSA) {
        // The blobs hold keys up to 2048 bits.
        if (n == 0 || n > 256 || n % 2 != 0 || key->rsa.exponentLen == 0 || key->rsa.exponentLen > 4)
            return SAR_INVALIDPARAMERR;
        if (withPrivate == 0) {
            BlkSkfRsaPublicKeyTag b = {};
            b.AlgID = SGD_RSA;
            b.BitLen = bits;
            RightAlign(b.Modulus, 256, key->rsa.modulus, n);
            // Exponent 65537 stored as 01 00 01 becomes 00 01 00 01.
            RightAlign(b.PublicExponent, 4, key->rsa.exponent, key->rsa.exponentLen);
            std::memcpy(blob, &b, sizeof(b));
            return SAR_OK;
        }
        BlkSkfRsaPrivateKeyTag priv = {};
        BlkSkfRsaPrivateKeyTag* b = &priv;
        b->AlgID = SGD_RSA;
        b->BitLen = bits;
        RightAlign(b->Modulus, 256, key->rsa.modulus, n);
        RightAlign(b->PublicExponent, 4, key->rsa.exponent, key->rsa.exponentLen);
        RightAlign(b->PrivateExponent, 256, key->rsa.privateExponent, n);
        RightAlign(b->Prime1, 128, key->rsa.prime1, n / 2);
        RightAlign(b->Prime2, 128, key->rsa.prime2, n / 2);
        RightAlign(b->Prime1Exponent, 128, key->rsa.exponent1, n / 2);
        RightAlign(b->Prime2Exponent, 128, key->rsa.exponent2, n / 2);
        RightAlign(b->Coefficient, 128, key->rsa.coefficient, n / 2);
        std::memcpy(blob, b, sizeof(*b));
        // Wipes the stack copy of the private key; the caller's blob still holds it.
        QvMemSafeClear(b, sizeof(*b));
        return SAR_OK;
    }
    if (algId == SGD_SM2) {
        if (n == 0 || n > 32)
            return SAR_INVALIDPARAMERR;
        if (withPrivate == 0) {
            BlkSkfEccPublicKeyTag b = {};
            b.BitLen = bits;
            RightAlign(b.XCoordinate, 64, key->sm2.x, n);
            RightAlign(b.YCoordinate, 64, key->sm2.y, n);
            std::memcpy(blob, &b, sizeof(b));
            return SAR_OK;
        }
        // This blob carries the private scalar without the public point.
        BlkSkfEccPrivateKeyTag b = {};
        b.BitLen = bits;
        RightAlign(b.PrivateKey, 64, key->sm2.d, n);
        std::memcpy(blob, &b, sizeof(b));
        QvMemSafeClear(&b, sizeof(b));
        return SAR_OK;
    }
    return SAR_INVALIDPARAMERR;
}

// Queries no device, and accepts a null word.
u32 SkfDeviceStateStub(u64* word)
{
    if (word != nullptr)
        *word = 1;
    return SAR_OK;
}
