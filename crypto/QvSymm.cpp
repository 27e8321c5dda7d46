// Symmetric cipher API: the catalogue, the ECB/CBC dispatcher over the
// ciphers of QvCipher.h and the outside slots, and the 4-byte MAC.
#include "QvSymm.h"

#include <cstring>
#include <mutex>

#include "QvCipher.h"
#include "QvCommon.h"

namespace {

struct SymmInfo {
    u32 alg;
    u32 blockLen;
    u32 keyLen;
};

// An entry gives sizes only and does not promise a cipher: SSF33 and SM1 need a registered
// function, and the listed-only id ends in the dispatcher's default case. The cipher calls take no
// key length, so the caller must supply keyLen bytes.
constexpr SymmInfo kCatalogue[] = {
    {QV_SYMM_DES, 8, 8},        {QV_SYMM_3DES_2KEY, 8, 16},   {QV_SYMM_3DES_3KEY, 8, 24},
    {QV_SYMM_AES128, 16, 16},   {QV_SYMM_AES192, 16, 24},     {QV_SYMM_AES256, 16, 32},
    {QV_SYMM_SSF33, 16, 16},    {QV_SYMM_SM1, 16, 16},        {QV_SYMM_SM4, 16, 16},
    {QV_SYMM_RC4, 1, 16},       {QV_SYMM_LISTED_ONLY, 1, 5},  {QV_SYMM_RC2_128, 8, 16},
    {QV_SYMM_RC2_64, 8, 8},     {QV_SYMM_RC2_40, 8, 5},
};

const SymmInfo* Find(u32 alg) {
    for (const SymmInfo& i : kCatalogue)
        if (i.alg == alg) return &i;
    return nullptr;
}

// Bit 0 of flags is QV_SYMM_EXT_CBC. A null fn means that nothing is registered for this id.
struct BlkSymmExtImplTag {
    u32 alg;
    u32 flags;
    QvSymmExtFn fn;
};

std::mutex g_extLock;
BlkSymmExtImplTag gs_blkSsf33ExtImpl = {QV_SYMM_SSF33, 0, nullptr};
BlkSymmExtImplTag gs_blkSm1ExtImpl = {QV_SYMM_SM1, 0, nullptr};

// Returns a copy, so the lock is released before the outside function runs. Any id other than
// SSF33 selects the SM1 record, so callers must pass one of these two.
BlkSymmExtImplTag ExtRecord(u32 alg) {
    std::lock_guard<std::mutex> lock(g_extLock);
    return alg == QV_SYMM_SSF33 ? gs_blkSsf33ExtImpl : gs_blkSm1ExtImpl;
}

// Works in place on buf, which the dispatcher has already filled with the input. The id picks the
// key size: 128, 64 or 40 bits give 16, 8 or 5 bytes.
QvErrorCode Rc2(u32 alg, u32 cbc, u32 decrypt, const u8* key, const u8* iv, u8* buf, u32 len) {
    const int keyLen = alg == QV_SYMM_RC2_128 ? 16 : alg == QV_SYMM_RC2_64 ? 8 : 5;
    u32 table[RC2_KEY_TABLE_BYTES / 4] = {0};
    QvErrorCode rc = QvRC2SetKey(key, keyLen, table);
    if (rc == QV_OK) {
        if (cbc)
            rc = decrypt ? QvRC2DecCbc(table, buf, len, iv, buf) : QvRC2EncCbc(table, buf, len, iv, buf);
        else
            rc = decrypt ? QvRC2DecEcb(table, buf, len, buf) : QvRC2EncEcb(table, buf, len, buf);
    }
    // The expanded key is wiped even when key setup or the cipher failed.
    QvMemSafeClear(table, sizeof(table));
    return rc;
}

}  // namespace

// Either output pointer may be null. An unknown id sets the given outputs to 0 as well as
// returning an error.
QvErrorCode QvSymmGetInfo(u32 alg, u32* blockLen, u32* keyLen) {
    const SymmInfo* info = Find(alg);
    if (blockLen) *blockLen = info ? info->blockLen : 0;
    if (keyLen) *keyLen = info ? info->keyLen : 0;
    return info ? QV_OK : QV_ERR_INVALID_PARAM;
}

QvErrorCode _QvSymmEncDec(u32 alg, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in, u32 inLen,
                          u8* out, u32* outLen) {
    const SymmInfo* info = Find(alg);
    if (info == nullptr) return QV_ERR_INVALID_PARAM;
    if (in == nullptr || key == nullptr || outLen == nullptr || inLen == 0) return QV_ERR_INVALID_PARAM;
    // Nothing is padded here: 20 bytes for AES leave 20 % 16 = 4 and are refused. A block length
    // of 1 lets any length through for RC4.
    if (inLen % info->blockLen != 0) return QV_ERR_INVALID_LENGTH;
    if (out == nullptr) {
        *outLen = inLen;
        return QV_OK;
    }
    if (*outLen < inLen) {
        *outLen = inLen;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    // ECB drops an IV the caller passed by mistake, so the ciphers below see one only in CBC mode.
    const u8* chainIv = cbc ? iv : nullptr;
    u32 done = 0;
    switch (alg) {
    case QV_SYMM_DES:
    case QV_SYMM_3DES_2KEY:
    case QV_SYMM_3DES_3KEY:
        // Any cipher failure becomes QV_ERR_INVALID_DATA, and *outLen keeps its old value because
        // it is set only after the switch.
        if (DesEncDec(alg, cbc, decrypt, key, chainIv, in, inLen, out, &done) != QV_OK) return QV_ERR_INVALID_DATA;
        break;
    case QV_SYMM_AES128:
    case QV_SYMM_AES192:
    case QV_SYMM_AES256:
        if (AesEncDec(alg, cbc, decrypt, key, chainIv, in, inLen, out, &done) != QV_OK) return QV_ERR_INVALID_DATA;
        break;
    case QV_SYMM_SM4:
        if (SM4EncDec(cbc, decrypt, key, chainIv, in, inLen, out, &done) != QV_OK) return QV_ERR_INVALID_DATA;
        break;
    case QV_SYMM_RC4: {
        if (cbc && iv != nullptr) return 0xFFFFFFFF;
        // The cipher then runs in place on out. memmove allows the two buffers to overlap.
        if (out != in) std::memmove(out, in, inLen);
        Rc4State st;
        QvRc4Setup(&st, key, 16);
        // The decrypt flag is not needed: XOR with the same key stream both enciphers and
        // deciphers.
        QvRc4Crypt(&st, out, inLen);
        QvMemSafeClear(&st, sizeof(st));
        break;
    }
    case QV_SYMM_RC2_128:
    case QV_SYMM_RC2_64:
    case QV_SYMM_RC2_40: {
        if (out != in) std::memmove(out, in, inLen);
        *outLen = inLen;
        return Rc2(alg, cbc, decrypt, key, chainIv, out, inLen);
    }
    case QV_SYMM_SSF33:
    case QV_SYMM_SM1: {
        // A registration changed after this point does not affect the call in progress, which goes
        // on with its copy.
        const BlkSymmExtImplTag ext = ExtRecord(alg);
        if (ext.fn == nullptr) return QV_ERR_NOT_SUPPORTED;
        // ECB needs no flag; CBC must have been declared at registration.
        if (cbc && !(ext.flags & QV_SYMM_EXT_CBC)) return QV_ERR_NOT_SUPPORTED;
        // The outside function counts direction the other way round, so decrypt = 1 becomes
        // encrypt = 0. It gets the caller's IV and outLen directly and must set the output length
        // itself.
        return ext.fn(alg, cbc ? 1 : 0, decrypt ? 0 : 1, key, iv, in, inLen, out, outLen);
    }
    default:  // listed only
        return QV_ERR_INVALID_PARAM;
    }
    *outLen = inLen;
    return QV_OK;
}

QvErrorCode QvSymmEncEcb(u32 alg, const u8* key, const u8* in, u32 inLen, u8* out, u32* outLen) {
    return _QvSymmEncDec(alg, 0, 0, key, nullptr, in, inLen, out, outLen);
}
QvErrorCode QvSymmDecEcb(u32 alg, const u8* key, const u8* in, u32 inLen, u8* out, u32* outLen) {
    return _QvSymmEncDec(alg, 0, 1, key, nullptr, in, inLen, out, outLen);
}
QvErrorCode QvSymmEncCbc(u32 alg, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out, u32* outLen) {
    return _QvSymmEncDec(alg, 1, 0, key, iv, in, inLen, out, outLen);
}
QvErrorCode QvSymmDecCbc(u32 alg, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out, u32* outLen) {
    return _QvSymmEncDec(alg, 1, 1, key, iv, in, inLen, out, outLen);
}

// Runs CBC over the whole blocks, keeps the last cipher block in s, mixes the padded tail into s
// and enciphers it once in ECB. That last step equals one more CBC step, so the message is never
// copied just to pad it.
QvErrorCode QvSymmMac(u32 alg, const u8* key, const u8* iv, const u8* data, u32 len, u8* out, u32* outLen) {
    const SymmInfo* info = Find(alg);
    if (info == nullptr) return QV_ERR_INVALID_PARAM;
    if (iv == nullptr || key == nullptr || data == nullptr || outLen == nullptr || out == nullptr || len == 0)
        return QV_ERR_INVALID_PARAM;
    if (*outLen < 4) {
        *outLen = 4;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    // A stream cipher gives no CBC-MAC, and the listed-only id has no cipher.
    if (alg == QV_SYMM_RC4) return QV_ERR_NOT_SUPPORTED;
    if (alg == QV_SYMM_LISTED_ONLY) return QV_ERR_INVALID_PARAM;
    // Keeps len + 16 from wrapping around in 32 bits.
    if (len > 0xFFFFFFFFu - 16) return QV_ERR_INVALID_LENGTH;

    // DES and two-key triple DES chain with single DES (the retail MAC for
    // id 2); every other cipher chains with itself.
    const u32 chainAlg = (alg == QV_SYMM_DES || alg == QV_SYMM_3DES_2KEY) ? QV_SYMM_DES : alg;
    const u32 block = info->blockLen;
    void* mem = nullptr;
    if (QvMemAlloc(&mem, nullptr, len + 16) != QV_OK || mem == nullptr) return QV_ERR_NO_MEMORY;
    u8* work = static_cast<u8*>(mem);

    u8 s[16];
    std::memcpy(s, iv, block);
    QvErrorCode rc = QV_OK;
    // With DES and len = 20, whole is 16 and 4 tail bytes remain. With len below one block, whole
    // is 0 and s still holds the IV.
    const u32 whole = len - len % block;
    if (whole != 0) {
        u32 n = len + 16;
        rc = _QvSymmEncDec(chainAlg, 1, 0, key, s, data, whole, work, &n);
        if (rc == QV_OK) std::memcpy(s, work + whole - block, block);
    }
    if (rc == QV_OK) {
        const u32 r = len - whole;
        for (u32 i = 0; i < r; ++i) s[i] ^= data[whole + i];
        // The zero bytes after 0x80 need no XOR. When r is 0 the padding is a full extra block, 80
        // 00 .. 00, so messages with and without a tail stay distinct.
        s[r] ^= 0x80;
        u32 n = block;
        rc = _QvSymmEncDec(alg, 0, 0, key, nullptr, s, block, s, &n);
    }
    if (rc == QV_OK) {
        std::memcpy(out, s, 4);
        *outLen = 4;
    }
    // The work buffer holds intermediate chaining blocks, so it is wiped before it is freed, on
    // failure too.
    QvMemSafeClear(work, len + 16);
    QvMemFree(&mem);
    QvMemSafeClear(s, sizeof(s));
    return rc;
}

// Replaces the whole record under the lock, so a reader never sees a new fn with old flags.
QvErrorCode QvSymmSetExternImpl(u32 alg, u32 flags, QvSymmExtFn fn) {
    if (alg != QV_SYMM_SSF33 && alg != QV_SYMM_SM1) return QV_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(g_extLock);
    BlkSymmExtImplTag& rec = alg == QV_SYMM_SSF33 ? gs_blkSsf33ExtImpl : gs_blkSm1ExtImpl;
    rec = {alg, flags, fn};
    return QV_OK;
}
