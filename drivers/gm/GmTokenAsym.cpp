// GM asymmetric operations.  Private-key operations (decrypt, sign) run on
// the card; public-key operations (encrypt, verify) run on the host with the
// public key kept in the container record.  RSA signatures are padded on the
// host; SM2 signatures are made by the card from an SM3 digest.
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmTokenCnt.h"
#include "slot/SlotKeys.h"

namespace {


// An application scope and the container the operation names.
struct KeyOp : GmAppScope {
    // Stays null unless rc is 0, so an operation may use it only after it has checked rc.
    BlkGmCntSharedTag* rec = nullptr;
    // The base class runs first and fills ctx and app, which the container lookup needs. A
    // constructor returns nothing, so rc keeps the first failure of the whole chain and callers
    // test that alone.
    KeyOp(u32 slot, u8 index, u16 cnt) : GmAppScope(slot, index)
    {
        if (rc == 0)
            rc = GmTokenCntResolve(ctx, app, cnt, &rec);
    }
};

// Applies the public key to the signature and compares value with the end of the resulting block,
// which is where GmTokenCntSignHash puts a raw hash. With a 256-byte key and a 32-byte value,
// bytes 224 to 255 are compared.
QvErrorCode RsaVerifyRaw(const BlkAsymKeyTag* key, const u8* value, u32 valueLen, const u8* sig, u32 sigLen)
{
    // Together the two tests ensure that valueLen is at most keyLen; otherwise the comparison
    // below would start before the block.
    if (sigLen < valueLen || sigLen != key->keyLen)
        return QV_ERR_SIGNATURE;
    u8 block[1280];
    if (QvRsaEnc(key->keyLen, key->rsa.modulus, key->rsa.exponent, key->rsa.exponentLen, sig, block) != 0)
        return QV_ERR_SIGNATURE;
    return std::memcmp(block + key->keyLen - valueLen, value, valueLen) == 0 ? 0 : QV_ERR_SIGNATURE;
}

QvErrorCode Sm2VerifyDigest(const BlkAsymKeyTag* key, const u8* digest, u32 digestLen, const u8* sig, u32 sigLen)
{
    // QvSm2Verify is given no lengths, so they are settled here: a 32-byte digest, and a signature
    // of two 32-byte halves, the second starting at sig + 32.
    if (digestLen != 32 || sigLen != 64)
        return QV_ERR_SIGNATURE;
    return QvSm2Verify(key->sm2.x, key->sm2.y, digest, sig, sig + 32) == 0 ? 0 : QV_ERR_SIGNATURE;
}

}  // namespace

// RSA encrypts one block per call and ignores form. SM2 may take a message in pieces: form 0
// passes on a piece, any other form ends the message, and the state between calls is kept per
// application and container in the context.
QvErrorCode GmTokenCntEnc(u32 slot, u8 app, u16 cnt, u32 spec, u8 form, u32 raw, const u8* in, u32 inLen, u8* out,
                          u32* outLen)
{
    if (spec < 1 || spec > 2 || outLen == nullptr || (in == nullptr && inLen != 0))
        return SLOT_ERR_PARAM;
    KeyOp op(slot, app, cnt);
    if (op.rc)
        return op.rc;
    BlkAsymKeyTag key;
    if (QvErrorCode rc = GmTokenCntReadKey(op.ctx, app, cnt, op.rec, spec, &key))
        return rc;
    if (key.keyType == QV_ASYM_RSA) {
        const u32 m = key.keyLen;
        if (out == nullptr || *outLen < m)
            return QvGetReturnData(nullptr, m, out, outLen);
        u8 block[512];
        if (raw) {
            // Without padding nothing fills up a short input, so it must be exactly as long as the
            // modulus.
            if (inLen != m)
                return SLOT_ERR_PARAM;
            std::memcpy(block, in, m);
        } else {
            u32 len = sizeof(block);
            if (QvErrorCode rc = QvPadding(in, inLen, QV_PAD_PKCS1_TYPE2, m, block, &len))
                return rc;
        }
        QvErrorCode rc = QvRsaEnc(m, key.rsa.modulus, key.rsa.exponent, key.rsa.exponentLen, block, out);
        // The block holds the plaintext; it is cleared before rc is looked at, so that a failed
        // encryption clears it too.
        QvMemSafeClear(block, sizeof(block));
        if (rc)
            return rc;
        *outLen = m;
        return 0;
    }
    if (key.keyType != QV_ASYM_SM2)
        return SLOT_ERR_NOT_SUPPORTED;
    BlkGmSm2KeyTag* state = GmTokenSm2KeyFind(op.ctx, app, cnt);
    if (state == nullptr)
        return QV_ERR_NOT_FOUND;
    const bool started = state->state.started != 0;
    // The first output of a message carries the 64-byte point and the last one the 32-byte hash.
    // For 100 bytes of input, form 0 needs 164 on the first call and 100 on later ones; ending a
    // started message needs 132.
    const u32 needed = form != 0 ? inLen + (started ? 32 : QV_SM2_CIPHER_OVERHEAD) : inLen + (started ? 0 : 64);
    if (out == nullptr || *outLen < needed)
        return QvGetReturnData(nullptr, needed, out, outLen);
    u32 len = *outLen;
    QvErrorCode rc = QvSm2EncEx(key.sm2.x, key.sm2.y, form != 0 ? 1 : 0, &state->state, in, inLen, out, &len);
    if (rc)
        return rc;
    if (form != 0) {
        // The message is complete: the next call for this container begins a new one, with a point
        // of its own.
        state->state.started = 0;
        if (len != inLen + QV_SM2_CIPHER_OVERHEAD)
            return QV_ERR_BAD_CIPHERTEXT;
        // C1 C2 C3 -> C1 C3 C2, the order the card and its callers take.
        u8* tmp = nullptr;
        // The reordering moves parts of different lengths within the same buffer, so it reads from
        // a copy and writes to out.
        if (QvMemAlloc(reinterpret_cast<void**>(&tmp), out, len) != 0 || tmp == nullptr)
            return QV_ERR_NO_MEMORY;
        SlotSm2CipherReorder(tmp, len, 1, out);
        QvMemFree(&tmp);
    }
    *outLen = len;
    return 0;
}

// The form argument is ignored: the key type in the container record alone decides between the RSA
// and the SM2 command.
QvErrorCode GmTokenCntDec(u32 slot, u8 app, u16 cnt, u32 spec, u8, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    if (spec < 1 || spec > 2 || in == nullptr || inLen == 0 || outLen == nullptr)
        return SLOT_ERR_PARAM;
    KeyOp op(slot, app, cnt);
    if (op.rc)
        return op.rc;
    const BlkGmCntKeyTag* half = GmTokenCntHalf(op.rec, spec);
    if ((half->usable & 1) == 0)
        return SLOT_ERR_MISSING;
    // The card is addressed by its own ids from the two records, not by the caller's index and
    // container number.
    const u16 appId = static_cast<u16>(op.app->appId);
    const u16 cntId = static_cast<u16>(op.rec->cntId);
    if (half->keyType == 0)
        return GmApduPrivKeyOpTlv(slot, appId, cntId, spec, in, inLen, half->keyLen, out, outLen);
    // A cipher text shorter than its point and hash is the caller's fault.
    const u32 coordLen = static_cast<u32>(half->keyLen);
    // With 32-byte coordinates the least input is 2 * 32 + 32 = 96 bytes. A zero coordLen is
    // refused by itself, as it would lower that limit to 32.
    if (coordLen == 0 || inLen < 2 * coordLen + 32)
        return SLOT_ERR_PARAM;
    return GmApduEccDecryptTlv(slot, appId, cntId, spec, in, inLen, coordLen, out, outLen);
}

// For SM2 the digest goes to the card as it is. For RSA the full block, as long as the modulus, is
// built here and the card only applies the private key.
QvErrorCode GmTokenCntSignHash(u32 slot, u8 app, u16 cnt, u32 spec, u32 hashAlg, const u8* hash, u32 hashLen,
                               u32 prefixed, u8* sig, u32* sigLen)
{
    if (hash == nullptr || hashLen == 0 || sigLen == nullptr)
        return SLOT_ERR_PARAM;
    KeyOp op(slot, app, cnt);
    if (op.rc)
        return op.rc;
    // Any spec other than 2 uses the first key half, but the TLV commands in extended mode and for
    // RSA still get the caller's spec unchanged.
    const u32 half = spec == 2 ? 2 : 1;
    const BlkGmCntKeyTag* k = GmTokenCntHalf(op.rec, half);
    if ((k->usable & 1) == 0)
        return SLOT_ERR_MISSING;
    const u16 appId = static_cast<u16>(op.app->appId);
    const u16 cntId = static_cast<u16>(op.rec->cntId);
    const bool extended = op.ctx->signMode == 1;

    if (k->keyType == 1) {
        if (hashAlg != QV_HASH_SM3)
            return SLOT_ERR_PARAM;
        // The size of an SM2 signature is fixed, so a size query is answered without a card
        // command.
        if (sig == nullptr)
            return QvGetReturnData(nullptr, 64, sig, sigLen);
        if (extended)
            return GmApduEccSignTlv(slot, appId, cntId, spec, nullptr, 0, hash, hashLen, sig, sigLen);
        if (spec == 2)
            return GmApduEccSign(slot, appId, cntId, 1, nullptr, 0, hash, hashLen, sig, sigLen);
        return GmApduEccSignTlv(slot, appId, cntId, 1, nullptr, 0, hash, hashLen, sig, sigLen);
    }

    BlkAsymKeyTag key;
    if (QvErrorCode rc = GmTokenCntReadKey(op.ctx, app, cnt, op.rec, half, &key))
        return rc;
    const u32 m = key.keyLen;
    // The block below has 512 bytes and is filled up to m.
    if (m == 0 || m > 512)
        return SLOT_ERR_PARAM;
    u8 block[512];
    u32 alg = hashAlg;
    if (hashAlg == QV_HASH_RAW) {
        if (hashLen > m)
            return SLOT_ERR_PARAM;
        // A raw hash is right-aligned behind zeros: with m 256 and 20 bytes of hash, bytes 0 to
        // 235 are zero and the hash starts at 236.
        std::memset(block, 0, m);
        std::memcpy(block + m - hashLen, hash, hashLen);
        // From here alg only selects the card command: a raw block counts as SHA-1 there, while
        // its content stays as built.
        alg = QV_HASH_SHA1;
    } else {
        u8 info[512 + 32];
        u32 infoLen = 0;
        // With prefixed set, the caller's hash already starts with its algorithm prefix, and a
        // second one would spoil the signature.
        if (!prefixed)
            infoLen = QvHashGetOid(hashAlg, info);
        // Subtracting from the size, rather than adding to hashLen, keeps a huge hashLen from
        // wrapping round and passing.
        if (hashLen > sizeof(info) - infoLen)
            return SLOT_ERR_PARAM;
        std::memcpy(info + infoLen, hash, hashLen);
        infoLen += hashLen;
        u32 len = sizeof(block);
        if (QvErrorCode rc = QvPadding(info, infoLen, QV_PAD_PKCS1_TYPE1, m, block, &len))
            return rc;
    }
    QvErrorCode rc;
    // The plain RSA command is left for spec values other than 1, outside extended mode, with a
    // modulus of at most 256 bytes and neither MD5 variant. So spec 2 with SHA-256 takes it at 256
    // bytes, but the TLV command at 384.
    if (spec == 1 || extended || alg == QV_HASH_MD5_SHA1 || alg == QV_HASH_MD5 || m > 256)
        rc = GmApduPrivKeyOpTlv(slot, appId, cntId, spec, block, m, m, sig, sigLen);
    else
        rc = GmApduRsaSign(slot, appId, cntId, 1, alg, block, m, m, sig, sigLen);
    return rc;
}

// Works on the host alone, without the slot. For RSA, hashAlg only tells raw values apart and is
// not passed on, so any algorithm prefix must already be in hash.
QvErrorCode GmTokenVerifySignHash(u32, const BlkAsymKeyTag* key, u32 hashAlg, const u8* hash, u32 hashLen,
                                  const u8* sig, u32 sigLen)
{
    if (key == nullptr || hash == nullptr || sig == nullptr)
        return SLOT_ERR_PARAM;
    if (key->keyType == QV_ASYM_RSA) {
        if (hashAlg == QV_HASH_RAW)
            return RsaVerifyRaw(key, hash, hashLen, sig, sigLen);
        return QvRsaVerify(key->keyLen, key->rsa.modulus, key->rsa.exponent, key->rsa.exponentLen, hash, hashLen,
                           sig, sigLen) == 0
                   ? 0
                   : QV_ERR_SIGNATURE;
    }
    if (key->keyType == QV_ASYM_SM2)
        return Sm2VerifyDigest(key, hash, hashLen, sig, sigLen);
    return SLOT_ERR_NOT_SUPPORTED;
}

// Computes the digest itself from the descriptor, either from the start or from a saved middle
// state, and then verifies on the host.
QvErrorCode GmTokenVerifySignHash2(u32, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                                   u32 sigLen)
{
    if (key == nullptr || desc == nullptr || sig == nullptr)
        return SLOT_ERR_PARAM;
    if (key->keyType != QV_ASYM_RSA && key->keyType != QV_ASYM_SM2)
        return SLOT_ERR_NOT_SUPPORTED;
    u8 expected[512];
    // For RSA the prefix comes first in expected and the digest is written right behind it; for
    // SM2 the digest stands alone.
    u32 prefixLen = key->keyType == QV_ASYM_RSA ? QvHashGetOid(desc->hashAlg, expected) : 0;

    QvHashHandle h = nullptr;
    if (QvErrorCode rc = QvHashInit(&h, nullptr, desc->hashAlg))
        return rc;
    QvErrorCode rc = 0;
    if (desc->hashedCount == kSignDescNoCount) {
        // SM2 hashes Z, derived from the user id and the public key, ahead of the message. A
        // resumed hash gets no Z here, so its middle value must already include it.
        if (key->keyType == QV_ASYM_SM2 && desc->sm2ZFlag == 1) {
            char id[65];
            // Longer ids are cut to 64 bytes, leaving room for the terminator: a length of 100
            // copies 64 and sets id[64] to zero.
            const u32 n = desc->userIdLen < 64 ? desc->userIdLen : 64;
            std::memcpy(id, desc->userId, n);
            id[n] = 0;
            u8 z[32];
            rc = QvSm2GetZa(id, key->sm2.x, key->sm2.y, z);
            if (rc == 0)
                rc = QvHashUpdate(h, z, sizeof(z));
        }
    } else {
        rc = QvHashSetMidValue(h, desc->value, desc->hashedCount);
    }
    // Failures from here to the release are kept in rc instead of returned, so that the hash
    // handle is released on each path.
    if (rc == 0 && desc->dataLen != 0)
        rc = desc->data != nullptr ? QvHashUpdate(h, desc->data, desc->dataLen) : SLOT_ERR_PARAM;
    u32 digestLen = 0;
    if (rc == 0)
        rc = QvHashGetInfo(h, nullptr, nullptr, &digestLen);
    // Checked before QvHashFinal, which is not told how much room is left behind the prefix.
    if (rc == 0 && prefixLen + digestLen > sizeof(expected))
        rc = SLOT_ERR_PARAM;
    if (rc == 0)
        rc = QvHashFinal(h, expected + prefixLen);
    QvHashRelease(h);
    if (rc)
        return rc;
    if (key->keyType == QV_ASYM_RSA) {
        if (sigLen != key->keyLen)
            return QV_ERR_SIGNATURE;
        return QvRsaVerify(key->keyLen, key->rsa.modulus, key->rsa.exponent, key->rsa.exponentLen, expected,
                           prefixLen + digestLen, sig, sigLen) == 0
                   ? 0
                   : QV_ERR_SIGNATURE;
    }
    // For SM2 keyLen is the length of one coordinate, so 32 asks for a 64-byte signature.
    if (sigLen != 2 * key->keyLen)
        return QV_ERR_SIGNATURE;
    return Sm2VerifyDigest(key, expected, digestLen, sig, sigLen);
}
