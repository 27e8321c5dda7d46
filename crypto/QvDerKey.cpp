// Key encodings: key records to and from PKCS#1, raw points, SM2 private
// integers and SubjectPublicKeyInfo; signature values of certificates.
#include "QvDerKey.h"

#include <cstring>
#include <vector>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvEcc.h"

namespace {

constexpr u32 kSm2Len = 32;
constexpr u32 kPointLen = 65;  // 04 || x || y of SM2

bool IsCurve(u32 type)
{
    return (type & QV_ASYM_CURVE_FLAG) != 0;
}

// Wipes a work buffer before it goes away.
struct Scrub {
    // A reference, so the bytes present at the end of the scope are the ones wiped. The guard must
    // be declared after its vector: destructors run in reverse order, and the storage has to exist
    // still.
    std::vector<u8>& v;
    ~Scrub()
    {
        if (!v.empty()) QvMemSafeClear(v.data(), static_cast<u32>(v.size()));
    }
};

// Coordinate fields and their widths in the record, and the width each
// coordinate has in the encoded point (the curve's field size, which for
// secp224k1 is one byte less than the record's curve length).
bool PointLayout(const BlkAsymKeyTag* key, const u8** x, const u8** y, u32* width, u32* coord)
{
    if (key->keyType == QV_ASYM_SM2) {
        *x = key->sm2.x, *y = key->sm2.y, *width = kSm2Len;
    } else if (IsCurve(key->keyType)) {
        *x = key->ecc.x, *y = key->ecc.y, *width = key->keyLen;
    } else {
        return false;
    }
    // The limit of 513 bytes is one form byte and two coordinates of 256. The test also stops a
    // bad keyLen in the record from leading reads past the coordinate fields.
    if (*width == 0 || *width > sizeof(key->ecc.x) || 2 * *width + 1 > 513) return false;
    // A type without a known field length uses the record's width for the point as well.
    const u32 f = QvDerCurveFieldLen(key->keyType);
    *coord = f ? f : *width;
    return true;
}

// 04 || x || y from the record; false when a value does not fit the
// coordinate width.
bool PointFromRecord(const BlkAsymKeyTag* key, std::vector<u8>* out)
{
    const u8 *x, *y;
    u32 width, coord;
    if (!PointLayout(key, &x, &y, &width, &coord)) return false;
    // Filled with zeros, so a value narrower than the coordinate gets its left padding without a
    // further step.
    out->assign(1 + 2 * coord, 0);
    (*out)[0] = 0x04;
    const u8* src[2] = {x, y};
    for (int i = 0; i < 2; ++i) {
        u8* dst = out->data() + 1 + i * coord;
        if (width >= coord) {
            // For secp224k1 the record has 29 bytes and the point 28, so one byte is dropped from
            // each value. It must be 0, because cutting a non-zero byte would encode a different
            // point.
            for (u32 k = 0; k < width - coord; ++k)
                if (src[i][k]) return false;
            memcpy(dst, src[i] + (width - coord), coord);
        } else {
            memcpy(dst + (coord - width), src[i], width);
        }
    }
    return true;
}

// One INTEGER (one leading 00 dropped) inside [p, end).
bool ReadUnsigned(const u8** p, const u8* end, const u8** value, u32* len)
{
    // The value returned points into the input and is not a copy, so it lives as long as the input
    // does. The position moves only on success.
    u16 tag = 0;
    u32 c = 0, h = 0;
    if (*p >= end || QvDerGetTagAndLen(*p, static_cast<u32>(end - *p), &tag, &c, &h) != QV_OK) return false;
    if (tag != QV_TAG_INTEGER || c == 0) return false;
    const u8* v = *p + h;
    // A lone 00 is kept, so the number zero still has length 1.
    if (c > 1 && v[0] == 0) ++v, --c;
    *value = v;
    *len = c;
    *p += h + (v - (*p + h)) + c;
    return true;
}

// SEQUENCE { INTEGER modulus, INTEGER exponent } into an RSA record.
QvErrorCode DecodeRsaPublic(const u8* data, u32 length, BlkAsymKeyTag* key)
{
    u16 tag = 0;
    u32 c = 0, h = 0;
    if (QvDerGetTagAndLen(data, length, &tag, &c, &h) != QV_OK || tag != QV_TAG_SEQUENCE)
        return QV_ERR_INVALID_DATA;
    const u8* p = data + h;
    const u8* end = p + c;
    const u8 *n, *e;
    u32 nLen, eLen;
    if (!ReadUnsigned(&p, end, &n, &nLen) || !ReadUnsigned(&p, end, &e, &eLen)) return QV_ERR_INVALID_DATA;
    // Both lengths come from the input and must be tested before the copies into the fixed fields.
    if (nLen > sizeof(key->rsa.modulus) || eLen > sizeof(key->rsa.exponent)) return QV_ERR_INVALID_DATA;
    key->keyType = QV_ASYM_RSA;
    // The key length is the modulus length in bytes. Modulus and exponent are stored from the
    // start of their fields, and the bytes behind them keep what the caller put there, which is
    // why the callers clear the record first.
    key->keyLen = nLen;
    memcpy(key->rsa.modulus, n, nLen);
    memcpy(key->rsa.exponent, e, eLen);
    key->rsa.exponentLen = eLen;
    return QV_OK;
}

// Reads the next INTEGER of an RSAPrivateKey right-aligned into width bytes.
QvErrorCode NextAligned(const u8** p, u32* remain, u8* field, u32 cap, u32 width)
{
    // DER drops leading zeros, while the record holds these numbers at a fixed width, so they are
    // put back here: a 127-byte number in a field of width 128 gets one 00 in front. cap is given
    // to the decoder as the room of tmp and so must not exceed 512.
    u8 tmp[512];
    u32 len = cap;
    QvErrorCode rc = QvDerDecodeBigInt(p, remain, tmp, &len);
    // Both tests come before the write. A len above width would make width - len wrap, and a width
    // above cap would run past the field.
    if (rc == QV_OK && (len > width || width > cap)) rc = QV_ERR_INVALID_DATA;
    if (rc == QV_OK) {
        memset(field, 0, width);
        memcpy(field + (width - len), tmp, len);
    }
    // The private numbers pass through tmp, so it is wiped on failure as well as on success.
    QvMemSafeClear(tmp, sizeof(tmp));
    return rc;
}

void AppendInteger(std::vector<u8>* out, const u8* value, u32 len)
{
    // Tag, length octets and a possible leading 00 take at most five bytes, which leaves room for
    // values of up to 515 bytes.
    u8 buf[520];
    static const u8 zero = 0;
    // An empty value is written as the number 0, because QvDerEncode refuses a non-NULL pointer
    // with length 0 and nothing would be appended.
    const u32 n = QvDerEncode(QV_TAG_INTEGER, len ? value : &zero, len ? len : 1, buf);
    out->insert(out->end(), buf, buf + n);
    QvMemSafeClear(buf, sizeof(buf));
}

// Wraps content in a SEQUENCE header.
void WrapSequence(std::vector<u8>* body)
{
    u8 head[6];
    head[0] = QV_TAG_SEQUENCE;
    // Called once the body is complete, because the header depends on its final size. The six
    // bytes cover the tag and the five octets a 32-bit length can need.
    const u32 n = 1 + QvBerEncodeLen(static_cast<u32>(body->size()), head + 1);
    body->insert(body->begin(), head, head + n);
}

// The encoders read keyLen and exponentLen bytes from fixed fields, so both are bounded here
// first. Zero lengths are refused too.
bool RsaPublicSizes(const BlkAsymKeyTag* key)
{
    return key->keyLen && key->keyLen <= sizeof(key->rsa.modulus) && key->rsa.exponentLen &&
           key->rsa.exponentLen <= sizeof(key->rsa.exponent);
}

}  // namespace

// ---- flat encodings -----------------------------------------------------------------------

QvErrorCode QvDerDecodePubKey(const u8* data, u32 length, BlkAsymKeyTag* key)
{
    if (!data || !length || !key) return QV_ERR_INVALID_PARAM;
    memset(key, 0, sizeof(*key));
    u16 tag = 0;
    u32 c = 0, h = 0;
    const bool oneElement = QvDerGetTagAndLen(data, length, &tag, &c, &h) == QV_OK && h + c == length;
    // With no type given, the form has to tell. 04 is both the mark of an uncompressed point and
    // the tag of an OCTET STRING, so a point whose x starts with 3F parses as one element of 2 +
    // 63 = 65 bytes. Data of exactly that length is therefore left to the point branch.
    if (oneElement && length != kPointLen) {
        QvErrorCode rc = DecodeRsaPublic(data, length, key);
        if (rc != QV_OK) memset(key, 0, sizeof(*key));
        return rc;
    }
    if (length == kPointLen && data[0] == 0x04) {
        key->keyType = QV_ASYM_SM2;
        key->keyLen = kSm2Len;
        memcpy(key->sm2.x, data + 1, kSm2Len);
        memcpy(key->sm2.y, data + 1 + kSm2Len, kSm2Len);
        return QV_OK;
    }
    return QV_ERR_INVALID_DATA;
}

// The caller names the type, so nothing is inferred from the length; it is checked against the
// type instead. The record is cleared first, and bytes that a shorter value does not cover stay
// zero.
QvErrorCode QvDerDecodePubKeyEx(const u8* data, u32 length, u32 keyType, BlkAsymKeyTag* key)
{
    if (!data || !length || !key) return QV_ERR_INVALID_PARAM;
    memset(key, 0, sizeof(*key));
    if (keyType == QV_ASYM_RSA) {
        QvErrorCode rc = DecodeRsaPublic(data, length, key);
        if (rc != QV_OK) memset(key, 0, sizeof(*key));
        return rc;
    }
    if (keyType == QV_ASYM_SM2) {
        if (length != kPointLen || data[0] != 0x04) return QV_ERR_INVALID_DATA;
        key->keyType = QV_ASYM_SM2;
        key->keyLen = kSm2Len;
        memcpy(key->sm2.x, data + 1, kSm2Len);
        memcpy(key->sm2.y, data + 1 + kSm2Len, kSm2Len);
        return QV_OK;
    }
    if (IsCurve(keyType)) {
        // The record holds curve-length values; the point carries field-size
        // coordinates, placed right-aligned.
        const u32 m = QvEccGetModLen(keyType);
        const u32 f = QvDerCurveFieldLen(keyType) ? QvDerCurveFieldLen(keyType) : m;
        // f > m is refused because m - f is used as an offset below and would wrap.
        if (!m || m > sizeof(key->ecc.x) || f > m || length != 2 * f + 1 || data[0] != 0x04)
            return QV_ERR_INVALID_DATA;
        key->keyType = keyType;
        key->keyLen = m;
        // With m = 29 and f = 28 the point has 57 bytes, and each coordinate goes in at offset 1
        // behind a zero byte.
        memcpy(key->ecc.x + (m - f), data + 1, f);
        memcpy(key->ecc.y + (m - f), data + 1 + f, f);
        return QV_OK;
    }
    return QV_ERR_INVALID_DATA;
}

// The outer tag picks the form: a bare INTEGER is an SM2 private key, a SEQUENCE an RSAPrivateKey.
// The SM2 branch writes the type, the length and d and leaves the rest of the record alone, while
// the RSA branch clears the whole record first.
QvErrorCode QvDerDecodePriKey(const u8* data, u32 length, BlkAsymKeyTag* key)
{
    if (!data || !length || !key) return QV_ERR_INVALID_PARAM;
    u16 tag = 0;
    u32 c = 0, h = 0;
    QvErrorCode rc = QvDerGetTagAndLen(data, length, &tag, &c, &h);
    if (rc != QV_OK) return rc;
    if (tag == QV_TAG_INTEGER) {
        // SM2: d alone; the caller may already have put the public point in.
        const u8* v = data + h;
        if (c > 1 && v[0] == 0) ++v, --c;
        if (c == 0 || c > kSm2Len) return QV_ERR_INVALID_DATA;
        key->keyType = QV_ASYM_SM2;
        key->keyLen = kSm2Len;
        memset(key->sm2.d, 0, kSm2Len);
        // d is right-aligned in its 32 bytes. A 31-byte value goes in at offset 1, behind the zero
        // from the memset.
        memcpy(key->sm2.d + (kSm2Len - c), v, c);
        return QV_OK;
    }
    if (tag != QV_TAG_SEQUENCE) return QV_ERR_INVALID_DATA;

    memset(key, 0, sizeof(*key));
    const u8* p = data + h;
    u32 remain = c;
    BlkRsaKeyTag& r = key->rsa;
    // The version must be there as an INTEGER, but its value is not looked at.
    rc = QvDerSkipTlv(&p, &remain, QV_TAG_INTEGER);  // version
    u32 n = sizeof(r.modulus);
    // n goes in as the room of the field and comes back as the modulus length without leading
    // zeros. The widths of all private fields follow from it, so the modulus has to be read first.
    if (rc == QV_OK) rc = QvDerDecodeBigInt(&p, &remain, r.modulus, &n);
    u32 e = sizeof(r.exponent);
    if (rc == QV_OK) rc = QvDerDecodeBigInt(&p, &remain, r.exponent, &e);
    if (rc == QV_OK && (n == 0 || e == 0)) rc = QV_ERR_INVALID_DATA;
    if (rc == QV_OK) {
        key->keyType = QV_ASYM_RSA;
        key->keyLen = n;
        r.exponentLen = e;
        rc = NextAligned(&p, &remain, r.privateExponent, sizeof(r.privateExponent), n);
    }
    u8* crt[5] = {r.prime1, r.prime2, r.exponent1, r.exponent2, r.coefficient};
    // The order of crt is the order in the encoding. Each number gets half the modulus length, 128
    // bytes for a modulus of 256, and a longer one is refused. The loop stops at the first
    // failure.
    for (int i = 0; i < 5 && rc == QV_OK; ++i) rc = NextAligned(&p, &remain, crt[i], 256, n / 2);
    // Some private numbers may already be in the record when a later one fails, so the whole
    // record is wiped.
    if (rc != QV_OK) QvMemSafeClear(key, sizeof(*key));
    return rc;
}

QvErrorCode QvDerEncodePubKey(const BlkAsymKeyTag* key, u8* out, u32* length)
{
    if (!key || !length) return QV_ERR_INVALID_PARAM;
    std::vector<u8> der;
    if (key->keyType == QV_ASYM_RSA) {
        if (!RsaPublicSizes(key)) return QV_ERR_INVALID_PARAM;
        // RSA becomes a SEQUENCE of modulus and exponent, the other types a bare point without any
        // DER around it. Neither form names its algorithm, so a reader has to know the type or
        // infer it.
        AppendInteger(&der, key->rsa.modulus, key->keyLen);
        AppendInteger(&der, key->rsa.exponent, key->rsa.exponentLen);
        WrapSequence(&der);
    } else if (key->keyType == QV_ASYM_SM2 || IsCurve(key->keyType)) {
        if (!PointFromRecord(key, &der)) return QV_ERR_INVALID_PARAM;
    }
    return QvGetReturnData(der.data(), static_cast<u32>(der.size()), out, length);
}

QvErrorCode QvDerEncodePriKey(const BlkAsymKeyTag* key, u8* out, u32* length)
{
    if (!key || !length) return QV_ERR_INVALID_PARAM;
    std::vector<u8> der;
    // Declared right after der, so each return below, including the error returns, wipes the
    // encoded key.
    Scrub scrub{der};
    if (key->keyType == QV_ASYM_RSA) {
        const BlkRsaKeyTag& r = key->rsa;
        if (!RsaPublicSizes(key)) return QV_ERR_INVALID_PARAM;
        const u32 half = key->keyLen / 2;
        static const u8 version = 0;
        AppendInteger(&der, &version, 1);
        AppendInteger(&der, r.modulus, key->keyLen);
        AppendInteger(&der, r.exponent, r.exponentLen);
        // This and the five numbers below are read at full record width. QvDerEncode takes the
        // leading zeros off again, and NextAligned restores them when the key is read back.
        AppendInteger(&der, r.privateExponent, key->keyLen);
        for (const u8* v : {r.prime1, r.prime2, r.exponent1, r.exponent2, r.coefficient})
            AppendInteger(&der, v, half);
        WrapSequence(&der);
    } else if (key->keyType == QV_ASYM_SM2) {
        // Just d is written. A record restored from this has no public point unless the caller
        // supplies it.
        AppendInteger(&der, key->sm2.d, kSm2Len);
    } else {
        *length = 0;
        return QV_ERR_NOT_SUPPORTED;
    }
    return QvGetReturnData(der.data(), static_cast<u32>(der.size()), out, length);
}

// ---- trees --------------------------------------------------------------------------------

QvErrorCode QvDerTreeNewPubKey(const BlkAsymKeyTag* key, BlkBerTreeTag** out)
{
    // Gives the key alone, with no AlgorithmIdentifier: a SEQUENCE for RSA, a BIT STRING holding
    // the point for SM2 and the curves.
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!key) return QV_ERR_INVALID_PARAM;
    if (key->keyType == QV_ASYM_RSA) {
        if (!RsaPublicSizes(key)) return QV_ERR_INVALID_PARAM;
        BlkBerTreeTag *seq = nullptr, *n = nullptr, *e = nullptr;
        QvErrorCode rc = QvDerTreeNewSequence(&seq);
        if (rc == QV_OK) rc = QvDerTreeNewBigInt(key->rsa.modulus, key->keyLen, &n);
        // Once attached, the node belongs to seq, and its pointer is cleared. The two frees below
        // then reach just a node that was made but not attached.
        if (rc == QV_OK && (rc = QvBerTreeAddChild(seq, n)) == QV_OK) n = nullptr;
        if (rc == QV_OK) rc = QvDerTreeNewBigInt(key->rsa.exponent, key->rsa.exponentLen, &e);
        if (rc == QV_OK && (rc = QvBerTreeAddChild(seq, e)) == QV_OK) e = nullptr;
        QvDerTreeFree(&n);
        QvDerTreeFree(&e);
        if (rc != QV_OK) {
            QvDerTreeFree(&seq);
            return rc;
        }
        *out = seq;
        return QV_OK;
    }
    std::vector<u8> point;
    if ((key->keyType != QV_ASYM_SM2 && !IsCurve(key->keyType)) || !PointFromRecord(key, &point))
        return QV_ERR_INVALID_PARAM;
    return QvDerTreeNewBitString(point.data(), static_cast<u32>(point.size()), out);
}

QvErrorCode QvDerTreeGetPubKeyFromBitString(const BlkBerTreeTag* bits, u32 keyType, BlkAsymKeyTag* key)
{
    u8 buf[4096];
    u32 len = sizeof(buf);
    QvErrorCode rc = QvDerGetBitString(bits, buf, &len);
    if (rc != QV_OK) return rc;
    // The bits do not tell which kind of key they hold, so the type has to come from the caller,
    // usually out of the AlgorithmIdentifier beside them.
    return QvDerDecodePubKeyEx(buf, len, keyType, key);
}

QvErrorCode QvDerTreeGetPublicKey(const BlkBerTreeTag* spki, BlkAsymKeyTag* key)
{
    // Both children are needed: the first is the AlgorithmIdentifier, the second the BIT STRING
    // with the key.
    if (!spki || !key || spki->tag != QV_TAG_SEQUENCE || !spki->children || !spki->children->next)
        return QV_ERR_INVALID_DATA;
    u32 type = 0;
    QvErrorCode rc = QvDerGetAlgIdFromAlgSequence(spki->children, &type, nullptr);
    if (rc != QV_OK) return rc;
    rc = QvDerTreeGetPubKeyFromBitString(spki->children->next, type, key);
    if (rc != QV_OK) return rc;
    return key->keyType == type ? QV_OK : QV_ERR_INVALID_DATA;
}

// Does the work of QvDerTreeGetPublicKey on flat DER, without building a node tree.
QvErrorCode QvDerGetPubKeyViaSequence(const u8* der, u32 length, BlkAsymKeyTag* key)
{
    u16 tag = 0;
    u32 c = 0, h = 0;
    QvErrorCode rc = QvDerGetTagAndLen(der, length, &tag, &c, &h);
    if (rc != QV_OK) return rc;
    if (tag != QV_TAG_SEQUENCE) return QV_ERR_INVALID_DATA;
    const u8* p = der + h;
    u32 remain = c;
    u32 type = 0;
    rc = QvDerGetAsymAlgIdFromSequence(p, remain, &type);
    // Reading the algorithm did not move p, so its SEQUENCE is stepped over here to reach the BIT
    // STRING.
    if (rc == QV_OK) rc = QvDerSkipTlv(&p, &remain, QV_TAG_SEQUENCE);
    if (rc != QV_OK) return rc;
    // With nothing left, p is at the end of the content and must not be read.
    if (!remain) return QV_ERR_INVALID_DATA;
    u8 buf[1024];
    u32 len = sizeof(buf);
    rc = QvDerGetBitString2(p, remain, buf, &len);
    if (rc != QV_OK) return rc;
    return QvDerDecodePubKeyEx(buf, len, type, key);
}

QvErrorCode QvDerTreeGetSignature(const BlkBerTreeTag* bits, u32 keyType, u8* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    u8 buf[1024];
    u32 len = sizeof(buf);
    QvErrorCode rc = QvDerGetBitString(bits, buf, &len);
    if (rc != QV_OK) return rc;
    // An RSA signature is one block of bytes and is returned as it stands. The other types carry a
    // SEQUENCE of r and s, which is turned into raw r || s.
    if (keyType == QV_ASYM_RSA) return QvGetReturnData(buf, len, out, length);
    const u32 h = QvEccGetModLen(keyType);
    // With a known curve length, r and s get h bytes each, so h = 32 gives 64 bytes even when one
    // of them is short. Without one, the decoder has to settle the width from the signature
    // itself.
    return h ? QvDerDecodeEccSignatureEx(buf, len, h, out, length) : QvDerDecodeEccSignature(buf, len, out, length);
}
