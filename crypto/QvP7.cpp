// PKCS#7 content types, data and password-encrypted data.
#include "QvP7.h"

#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvErrors.h"
#include "QvP12.h"
#include "QvP12Priv.h"
#include "QvSymm.h"

namespace {

// Content types, in the order of their numbers.
const char* const kP7Types[] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.4", "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6",
};

struct Tree {
    BlkBerTreeTag* t = nullptr;
    ~Tree() { QvBerTreeFree(t); }
};

QvErrorCode ParseOne(const u8* der, int length, Tree* out)
{
    if (!der || length <= 0) return QV_ERR_INVALID_PARAM;
    return QvBerTreeDeflat(der, static_cast<u32>(length), &out->t) == QV_OK ? QV_OK : QV_ERR_INVALID_PARAM;
}

}  // namespace

QvErrorCode P7GetDataType(const BlkBerTreeTag* oid, int* type)
{
    if (!oid || !type) return QV_ERR_INVALID_PARAM;
    for (int i = 0; i < 6; ++i)
        if (P7OidIs(oid, kP7Types[i])) {
            *type = i + 1;
            return QV_OK;
        }
    return QV_ERR_INVALID_DATA;
}

QvErrorCode QvP7GetDataType(const u8* der, int length, int* type)
{
    if (!type) return QV_ERR_INVALID_PARAM;
    Tree t;
    QvErrorCode rc = ParseOne(der, length, &t);
    if (rc != QV_OK) return rc;
    if (!P7Is(t.t, QV_TAG_SEQUENCE) || !P7Is(P7Child(t.t, 0), QV_TAG_OID) || !P7Is(P7Child(t.t, 1), 0xA0))
        return QV_ERR_INVALID_PARAM;
    return P7GetDataType(P7Child(t.t, 0), type);
}

QvErrorCode innerP7DecodeData(const BlkBerTreeTag* ci, void** out, int* outLen)
{
    if (!ci || !out || !outLen) return QV_ERR_INVALID_PARAM;
    int type = 0;
    if (!P7Is(ci, QV_TAG_SEQUENCE) || !P7Is(P7Child(ci, 0), QV_TAG_OID)) return QV_ERR_INVALID_PARAM;
    if (P7GetDataType(P7Child(ci, 0), &type) != QV_OK || type != QV_P7_DATA) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* octet = P7Child(P7Child(ci, 1), 0);
    if (!P7Is(P7Child(ci, 1), 0xA0) || !P7Is(octet, QV_TAG_OCTET_STRING)) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc = QvMemAlloc(out, octet->content, octet->length);
    if (rc != QV_OK) return rc;
    *outLen = static_cast<int>(octet->length);
    return QV_OK;
}

QvErrorCode QvP7DecodeData(const u8* der, int length, void** out, int* outLen)
{
    if (!out || !outLen) return QV_ERR_INVALID_PARAM;
    Tree t;
    QvErrorCode rc = ParseOne(der, length, &t);
    return rc != QV_OK ? rc : innerP7DecodeData(t.t, out, outLen);
}

QvErrorCode QvP7Decode(const u8* der, int length, void** out, int* outLen)
{
    return QvP7DecodeData(der, length, out, outLen);
}

QvErrorCode QvP7EncodeData(const u8* data, int length, void** out, int* outLen)
{
    if ((!data && length) || length < 0 || !out || !outLen) return QV_ERR_INVALID_PARAM;
    BlkBerTreeTag *ci = nullptr, *oid = nullptr, *wrap = nullptr, *octet = nullptr;
    QvErrorCode rc = QvDerTreeNewSequence(&ci);
    if (rc == QV_OK) rc = QvDerTreeNewOid(kP7Types[0], &oid);
    if (rc == QV_OK) rc = QvBerTreeAddChild(ci, oid), oid = rc == QV_OK ? nullptr : oid;
    if (rc == QV_OK) rc = QvDerTreeNewOctString(data, static_cast<u32>(length), &octet);
    if (rc == QV_OK) rc = DerTreeNew(0xA0, &wrap);
    if (rc == QV_OK) rc = QvBerTreeAddChild(wrap, octet), octet = rc == QV_OK ? nullptr : octet;
    if (rc == QV_OK) rc = QvBerTreeAddChild(ci, wrap), wrap = rc == QV_OK ? nullptr : wrap;
    u32 n = 0;
    if (rc == QV_OK) rc = QvBerTreeFlat(ci, nullptr, &n);
    void* block = nullptr;
    if (rc == QV_OK) rc = QvMemAlloc(&block, nullptr, n);
    if (rc == QV_OK) rc = QvBerTreeFlat(ci, static_cast<u8*>(block), &n);
    QvBerTreeFree(oid);
    QvBerTreeFree(octet);
    QvBerTreeFree(wrap);
    QvBerTreeFree(ci);
    if (rc != QV_OK) {
        QvMemFree(&block);
        return rc;
    }
    *out = block;
    *outLen = static_cast<int>(n);
    return QV_OK;
}

QvErrorCode P7DecryptData(const BlkBerTreeTag* alg, const P12Pass& pass, void** out, int* outLen)
{
    if (!alg || !out || !outLen) return QV_ERR_INVALID_PARAM;
    int symm = 0, mode = 0;
    u8 key[256], iv[256];
    u32 keyLen = sizeof(key), ivLen = sizeof(iv);
    QvErrorCode rc = P12PbeKeyIv(alg, pass, &symm, &mode, key, &keyLen, iv, &ivLen);
    if (rc != QV_OK) {
        keyLen = sizeof(key);
        ivLen = sizeof(iv);
        rc = QvPKCS5_v2_PBE_keyivgen(alg, pass.text ? pass.text : "", &symm, &mode, key, &keyLen, iv, &ivLen);
    }
    void* plain = nullptr;
    const BlkBerTreeTag* ct = alg->next;
    if (rc == QV_OK && mode > 1) rc = QV_ERR_NOT_SUPPORTED;
    if (rc == QV_OK && (!ct || ct->constructed || !ct->length)) rc = QV_ERR_INVALID_DATA;
    u32 blockLen = 0, kl = 0;
    if (rc == QV_OK) rc = QvSymmGetInfo(static_cast<u32>(symm), &blockLen, &kl);
    u32 n = rc == QV_OK ? ivLen + ct->length : 0;
    if (rc == QV_OK) rc = QvMemAlloc(&plain, nullptr, n);
    if (rc == QV_OK)
        rc = mode == 1 ? QvSymmDecCbc(static_cast<u32>(symm), key, iv, ct->content, ct->length, static_cast<u8*>(plain), &n)
                       : QvSymmDecEcb(static_cast<u32>(symm), key, ct->content, ct->length, static_cast<u8*>(plain), &n);
    if (rc == QV_OK && blockLen > 1) {
        const u32 total = n;
        rc = QvPaddingRemove(static_cast<u8*>(plain), total, QV_PAD_PKCS5, blockLen, static_cast<u8*>(plain), &n);
    }
    QvMemSafeClear(key, sizeof(key));
    QvMemSafeClear(iv, sizeof(iv));
    if (rc != QV_OK) {
        if (plain) QvMemSafeClear(plain, ivLen + (ct ? ct->length : 0));
        QvMemFree(&plain);
        return rc;
    }
    *out = plain;
    *outLen = static_cast<int>(n);
    return QV_OK;
}

QvErrorCode innerP7DecryptData(const BlkBerTreeTag* alg, const char* pass, void** out, int* outLen)
{
    const P12Pass p{pass, pass ? static_cast<u32>(strlen(pass)) : 0u, false};
    return P7DecryptData(alg, p, out, outLen);
}

QvErrorCode P7DecodeEncryptedData(const BlkBerTreeTag* ci, const P12Pass& pass, void** out, int* outLen)
{
    if (!ci || !out || !outLen) return QV_ERR_INVALID_PARAM;
    int type = 0;
    if (!P7Is(ci, QV_TAG_SEQUENCE) || !P7Is(P7Child(ci, 0), QV_TAG_OID)) return QV_ERR_INVALID_PARAM;
    if (P7GetDataType(P7Child(ci, 0), &type) != QV_OK || type != QV_P7_ENCRYPTED) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* ed = P7Child(P7Child(ci, 1), 0);
    const BlkBerTreeTag* eci = P7Child(ed, 1);
    if (!P7Is(P7Child(ci, 1), 0xA0) || !P7Is(ed, QV_TAG_SEQUENCE) || !P7Is(P7Child(ed, 0), QV_TAG_INTEGER) ||
        !P7Is(eci, QV_TAG_SEQUENCE) || !P7Is(P7Child(eci, 1), QV_TAG_SEQUENCE))
        return QV_ERR_INVALID_PARAM;
    if (P7GetDataType(P7Child(eci, 0), &type) != QV_OK || type != QV_P7_DATA) return QV_ERR_INVALID_DATA;
    return P7DecryptData(P7Child(eci, 1), pass, out, outLen);
}

QvErrorCode innerP7DecodeEncryptedData(const BlkBerTreeTag* ci, const char* pass, void** out, int* outLen)
{
    if (!pass || !*pass) return QV_ERR_INVALID_PARAM;
    const P12Pass p{pass, static_cast<u32>(strlen(pass)), false};
    return P7DecodeEncryptedData(ci, p, out, outLen);
}

QvErrorCode QvP7DecodeEncryptedData(const u8* der, int length, const char* pass, void** out, int* outLen)
{
    if (!out || !outLen) return QV_ERR_INVALID_PARAM;
    Tree t;
    QvErrorCode rc = ParseOne(der, length, &t);
    return rc != QV_OK ? rc : innerP7DecodeEncryptedData(t.t, pass, out, outLen);
}
