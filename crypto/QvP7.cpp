// PKCS#7 content types, data and password-encrypted data.
#include "QvP7.h"

#include <cstring>
#include <vector>

#include "QvCert.h"
#include "QvCommon.h"
#include "QvDer.h"
#include "QvErrors.h"
#include "QvHash.h"
#include "QvP12.h"
#include "QvP12Priv.h"
#include "QvSafeStr.h"
#include "QvSymm.h"

namespace {

// Content types, in the order of their numbers.
const char* const kP7Types[] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.4", "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6",
};

// Owns a parsed BER tree and frees it at the end of its scope, so each early return releases it.
// Nodes reached through t must not be used after that. Pass it by pointer: a copy would free the
// same tree a second time.
struct Tree {
    BlkBerTreeTag* t = nullptr;
    ~Tree() { QvBerTreeFree(t); }
};

// The sign of length is checked before the cast, since a negative int would turn into a huge u32.
// Every parser failure is folded into QV_ERR_INVALID_PARAM.
QvErrorCode ParseOne(const u8* der, int length, Tree* out)
{
    if (!der || length <= 0) return QV_ERR_INVALID_PARAM;
    return QvBerTreeDeflat(der, static_cast<u32>(length), &out->t) == QV_OK ? QV_OK : QV_ERR_INVALID_PARAM;
}

}  // namespace

// The number is the table index plus one: "1.2.840.113549.1.7.6" sits at index 5 and gives 6. On
// failure *type keeps its old value. The loop bound has to match the size of kP7Types.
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
    // P7Child accepts NULL and returns NULL for a child that is absent, and P7Is is false for
    // NULL, so these lookups can be chained without separate checks. The [0] element must be
    // present, but what it holds is not looked at.
    if (!P7Is(t.t, QV_TAG_SEQUENCE) || !P7Is(P7Child(t.t, 0), QV_TAG_OID) || !P7Is(P7Child(t.t, 1), 0xA0))
        return QV_ERR_INVALID_PARAM;
    return P7GetDataType(P7Child(t.t, 0), type);
}

// Takes a ContentInfo node that the caller keeps owning. A wrong structure gives
// QV_ERR_INVALID_PARAM, a content type other than plain data gives QV_ERR_INVALID_DATA.
QvErrorCode innerP7DecodeData(const BlkBerTreeTag* ci, void** out, int* outLen)
{
    if (!ci || !out || !outLen) return QV_ERR_INVALID_PARAM;
    int type = 0;
    if (!P7Is(ci, QV_TAG_SEQUENCE) || !P7Is(P7Child(ci, 0), QV_TAG_OID)) return QV_ERR_INVALID_PARAM;
    if (P7GetDataType(P7Child(ci, 0), &type) != QV_OK || type != QV_P7_DATA) return QV_ERR_INVALID_DATA;
    // The octet string is fetched before its [0] wrapper is checked. That works because P7Child
    // passes NULL through, and both are checked before octet is dereferenced.
    const BlkBerTreeTag* octet = P7Child(P7Child(ci, 1), 0);
    if (!P7Is(P7Child(ci, 1), 0xA0) || !P7Is(octet, QV_TAG_OCTET_STRING)) return QV_ERR_INVALID_PARAM;
    // The caller gets its own block, because the tree behind octet is freed when QvP7DecodeData
    // returns.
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

// Handles plain data only; the other content types come back as QV_ERR_INVALID_DATA from
// innerP7DecodeData.
QvErrorCode QvP7Decode(const u8* der, int length, void** out, int* outLen)
{
    return QvP7DecodeData(der, length, out, outLen);
}

// Builds SEQUENCE { OID, [0] { OCTET STRING } } as a tree and flattens it. Three data bytes give n
// = 20: 5 for the octet string, 2 for the wrapper, 11 for the OID and 2 for the outer header. NULL
// data is accepted when length is 0.
QvErrorCode QvP7EncodeData(const u8* data, int length, void** out, int* outLen)
{
    if ((!data && length) || length < 0 || !out || !outLen) return QV_ERR_INVALID_PARAM;
    BlkBerTreeTag *ci = nullptr, *oid = nullptr, *wrap = nullptr, *octet = nullptr;
    QvErrorCode rc = QvDerTreeNewSequence(&ci);
    if (rc == QV_OK) rc = QvDerTreeNewOid(kP7Types[0], &oid);
    // A node belongs to its parent once it has been added, so the local pointer is cleared then
    // and only then. The frees below therefore release each node once, whichever step failed. The
    // comma keeps both assignments under the same if.
    if (rc == QV_OK) rc = QvBerTreeAddChild(ci, oid), oid = rc == QV_OK ? nullptr : oid;
    if (rc == QV_OK) rc = QvDerTreeNewOctString(data, static_cast<u32>(length), &octet);
    if (rc == QV_OK) rc = DerTreeNew(0xA0, &wrap);
    if (rc == QV_OK) rc = QvBerTreeAddChild(wrap, octet), octet = rc == QV_OK ? nullptr : octet;
    if (rc == QV_OK) rc = QvBerTreeAddChild(ci, wrap), wrap = rc == QV_OK ? nullptr : wrap;
    u32 n = 0;
    // The first call only asks for the size, the second one writes into a block of exactly that
    // size.
    if (rc == QV_OK) rc = QvBerTreeFlat(ci, nullptr, &n);
    void* block = nullptr;
    if (rc == QV_OK) rc = QvMemAlloc(&block, nullptr, n);
    if (rc == QV_OK) rc = QvBerTreeFlat(ci, static_cast<u8*>(block), &n);
    QvBerTreeFree(oid);
    QvBerTreeFree(octet);
    QvBerTreeFree(wrap);
    QvBerTreeFree(ci);
    // out and outLen are written only on success.
    if (rc != QV_OK) {
        QvMemFree(&block);
        return rc;
    }
    *out = block;
    *outLen = static_cast<int>(n);
    return QV_OK;
}

// alg must still be linked in its EncryptedContentInfo, because the ciphertext is taken from the
// node after it. The PKCS#12 schemes are tried first and PBES2 second, so when both refuse the
// algorithm the caller sees the PBES2 error. On success the caller owns the block in *out.
QvErrorCode P7DecryptData(const BlkBerTreeTag* alg, const P12Pass& pass, void** out, int* outLen)
{
    if (!alg || !out || !outLen) return QV_ERR_INVALID_PARAM;
    int symm = 0, mode = 0;
    u8 key[256], iv[256];
    u32 keyLen = sizeof(key), ivLen = sizeof(iv);
    QvErrorCode rc = P12PbeKeyIv(alg, pass, &symm, &mode, key, &keyLen, iv, &ivLen);
    if (rc != QV_OK) {
        // Both lengths are in/out and the failed attempt may have changed them, so they are set
        // back to the buffer sizes before the second attempt.
        keyLen = sizeof(key);
        ivLen = sizeof(iv);
        // PBES2 takes the password as NUL-terminated text, so pass.len and pass.emptyAsBmp have no
        // effect on this path.
        rc = QvPKCS5_v2_PBE_keyivgen(alg, pass.text ? pass.text : "", &symm, &mode, key, &keyLen, iv, &ivLen);
    }
    void* plain = nullptr;
    const BlkBerTreeTag* ct = alg->next;
    // Only mode 0 (ECB) and mode 1 (CBC) have a decryption call below.
    if (rc == QV_OK && mode > 1) rc = QV_ERR_NOT_SUPPORTED;
    // The ciphertext has to be one primitive, non-empty run of bytes; a constructed string split
    // into segments is refused.
    if (rc == QV_OK && (!ct || ct->constructed || !ct->length)) rc = QV_ERR_INVALID_DATA;
    u32 blockLen = 0, kl = 0;
    if (rc == QV_OK) rc = QvSymmGetInfo(static_cast<u32>(symm), &blockLen, &kl);
    // n is both the size of the block and the capacity handed to the decryption call, which
    // replaces it with the plaintext length.
    u32 n = rc == QV_OK ? ivLen + ct->length : 0;
    if (rc == QV_OK) rc = QvMemAlloc(&plain, nullptr, n);
    if (rc == QV_OK)
        rc = mode == 1 ? QvSymmDecCbc(static_cast<u32>(symm), key, iv, ct->content, ct->length, static_cast<u8*>(plain), &n)
                       : QvSymmDecEcb(static_cast<u32>(symm), key, ct->content, ct->length, static_cast<u8*>(plain), &n);
    // A cipher with a block length of 1 has no padding to strip.
    if (rc == QV_OK && blockLen > 1) {
        // n is the output length of the next call, so the input length is kept apart. Padding is
        // removed in place: 16 decrypted bytes ending in five bytes of value 5 leave n = 11. A
        // wrong password usually shows up here as bad padding.
        const u32 total = n;
        rc = QvPaddingRemove(static_cast<u8*>(plain), total, QV_PAD_PKCS5, blockLen, static_cast<u8*>(plain), &n);
    }
    // The key and IV are wiped before the result is examined, so the success and the failure path
    // both pass through here.
    QvMemSafeClear(key, sizeof(key));
    QvMemSafeClear(iv, sizeof(iv));
    if (rc != QV_OK) {
        // n may have been changed by a failed call, so the allocated size is worked out again from
        // the same sum as above. Partly decrypted data is wiped before the block is released.
        if (plain) QvMemSafeClear(plain, ivLen + (ct ? ct->length : 0));
        QvMemFree(&plain);
        return rc;
    }
    *out = plain;
    *outLen = static_cast<int>(n);
    return QV_OK;
}

// A NULL password counts as empty. With emptyAsBmp false, an empty password contributes no
// password part to the PKCS#12 derivation.
QvErrorCode innerP7DecryptData(const BlkBerTreeTag* alg, const char* pass, void** out, int* outLen)
{
    const P12Pass p{pass, pass ? static_cast<u32>(strlen(pass)) : 0u, false};
    return P7DecryptData(alg, p, out, outLen);
}

// Walks SEQUENCE { OID, [0] { SEQUENCE { version, SEQUENCE { OID, algorithm, ciphertext } } } }
// and decrypts the innermost part. The password arrives as a P12Pass so that the caller can choose
// the encoding of an empty one. The ciphertext node is checked later, in P7DecryptData.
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
    // type is reused for the inner content type: the encrypted payload itself must be declared as
    // plain data.
    if (P7GetDataType(P7Child(eci, 0), &type) != QV_OK || type != QV_P7_DATA) return QV_ERR_INVALID_DATA;
    return P7DecryptData(P7Child(eci, 1), pass, out, outLen);
}

// Unlike P7DecodeEncryptedData, this entry refuses a NULL or empty password, so the choice between
// the two empty encodings does not arise.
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

// ---- signature algorithm names ---------------------------------------------------------------

namespace {

// Key type 0x100 stands for every named curve.
constexpr u32 kAnyCurve = QV_ASYM_CURVE_FLAG;

// One (key type, hash) pair and its OID. hashId 0 means the key algorithm alone, without a hash.
struct SigOidRow {
    u32 keyType;
    u32 hashId;
    const char* oid;
};
const SigOidRow kSigOids[] = {
    {QV_ASYM_RSA, 0, "1.2.840.113549.1.1.1"},
    {QV_ASYM_RSA, QV_HASH_MD5, "1.2.840.113549.1.1.4"},
    {QV_ASYM_RSA, QV_HASH_SHA1, "1.2.840.113549.1.1.5"},
    {QV_ASYM_RSA, QV_HASH_SHA256, "1.2.840.113549.1.1.11"},
    {QV_ASYM_RSA, QV_HASH_SHA384, "1.2.840.113549.1.1.12"},
    {QV_ASYM_RSA, QV_HASH_SHA512, "1.2.840.113549.1.1.13"},
    {QV_ASYM_RSA, QV_HASH_SM3, "1.2.156.10197.1.504"},
    {QV_ASYM_SM2, 0, "1.2.156.10197.1.301.1"},
    {QV_ASYM_SM2, QV_HASH_SM3, "1.2.156.10197.1.501"},
    {kAnyCurve, 0, "1.2.840.10045.4.3"},
    {kAnyCurve, QV_HASH_SHA1, "1.2.840.10045.4.1"},
    {kAnyCurve, QV_HASH_SHA256, "1.2.840.10045.4.3.2"},
    {kAnyCurve, QV_HASH_SHA384, "1.2.840.10045.4.3.3"},
    {kAnyCurve, QV_HASH_SHA512, "1.2.840.10045.4.3.4"},
};

}  // namespace

// RSA, SM2 and curve types are looked up in the table together with the hash. Other key types
// yield the OID of the hash itself, which is how QvP7EncodeSignedData gets its digest OID by
// passing 0.
QvErrorCode QvAlgId2StrOid(int keyType, u32 hashId, char* text, u32 size)
{
    if (!text || !size) return QV_ERR_INVALID_PARAM;
    const u32 type = static_cast<u32>(keyType);
    // All named curves share the same rows, so any type with the curve flag is folded to kAnyCurve
    // before the search.
    const u32 row = (type & QV_ASYM_CURVE_FLAG) ? kAnyCurve : type;
    if (row == QV_ASYM_RSA || row == QV_ASYM_SM2 || row == kAnyCurve) {
        for (const SigOidRow& r : kSigOids)
            if (r.keyType == row && r.hashId == hashId)
                return QvStrCopy(text, size, r.oid) ? QV_OK : QV_ERR_BUFFER_TOO_SMALL;
        // A known key type with a hash that has no row is an error and does not fall through to
        // the bare hash OID.
        return QV_ERR_INVALID_PARAM;
    }
    // The hash's own OID, read from its DigestInfo prefix:
    // 30 L 30 L 06 n <oid> [05 00] 04 len.
    u8 prefix[32];
    // The n < 7 test comes first so that prefix[4] and prefix[5] are read only when they were
    // filled, and the sum keeps the OID inside the prefix. For SHA-256, n is 19 and the OID takes
    // 9 bytes: 6 + 9 = 15, which fits.
    const u32 n = QvHashGetOid(hashId, prefix);
    if (n < 7 || prefix[4] != QV_TAG_OID || 6u + prefix[5] > n) return QV_ERR_NOT_FOUND;
    return QvDerOidHexValue2Str(prefix + 6, prefix[5], text, size);
}

// ---- signed-data -------------------------------------------------------------------------------

namespace {

// The signed-data and data OIDs exist as a PKCS#7 pair and an SM2 pair. The encoder picks the pair
// by hash, the decoder accepts either.
const char kOidSignedData[] = "1.2.840.113549.1.7.2";
const char kOidSm2Data[] = "1.2.156.10197.6.1.4.2.1";
const char kOidSm2SignedData[] = "1.2.156.10197.6.1.4.2.2";
// Upper limit for a signature value in bytes; it sizes the decoder's buffer and matches the sigLen
// limit of the encoder.
constexpr u32 kMaxSignature = 512;

using Der = std::vector<u8>;

// One element around content already encoded.
Der Tlv(u16 tag, const Der& content)
{
    // Holds the tag and the length field; a 32-bit length needs at most five bytes.
    u8 head[8];
    u32 h = QvBerEncodeTag(tag, head);
    h += QvBerEncodeLen(static_cast<u32>(content.size()), head + h);
    Der out(head, head + h);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Der Tlv(u16 tag, const u8* data, u32 len)
{
    return Tlv(tag, Der(data, data + len));
}

// Joins the parts in the order given, which becomes the field order of the enclosing SEQUENCE. The
// parts are borrowed and must outlive the call only.
Der Cat(std::initializer_list<const Der*> parts)
{
    Der out;
    for (const Der* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// *out is replaced only when the conversion succeeds.
QvErrorCode OidDer(const char* dotted, Der* out)
{
    u8 der[64];
    u32 n = sizeof(der);
    QvErrorCode rc = QvDerOidStr2Hex(dotted, der, &n);
    if (rc == QV_OK) out->assign(der, der + n);
    return rc;
}

// AlgorithmIdentifier; ECDSA names its parameters by leaving them out.
QvErrorCode AlgDer(const char* dotted, bool nullParams, Der* out)
{
    Der oid;
    QvErrorCode rc = OidDer(dotted, &oid);
    if (rc != QV_OK) return rc;
    // The encoded NULL, 05 00, for algorithms whose parameters are present but empty.
    static const Der kNull = {QV_TAG_NULL, 0};
    *out = Tlv(QV_TAG_SEQUENCE, nullParams ? Cat({&oid, &kNull}) : oid);
    return QV_OK;
}

// The element at data: its whole size, which must fit in len.
bool ElementSpan(const u8* data, u32 len, u32* total)
{
    u16 tag = 0;
    u32 c = 0, h = 0;
    // c and h are the content and header sizes. A certificate starting 30 82 01 2C has a 4-byte
    // header and 300 bytes of content, 304 in all.
    if (QvDerGetTagAndLen(data, len, &tag, &c, &h) != QV_OK) return false;
    *total = h + c;
    return true;
}


bool OidIsData(const BlkBerTreeTag* n) { return P7OidIs(n, kP7Types[0]) || P7OidIs(n, kOidSm2Data); }

// Key type of a digestEncryptionAlgorithm: 1 RSA, 2 SM2, 3 ECDSA (the curve
// is the certificate's business).
QvErrorCode SignerKeyType(const BlkBerTreeTag* alg, u32* keyType)
{
    // The OID may also name a hash, as the ECDSA ones do. That value is dropped here, since the
    // decoder takes the hash from the signer's digestAlgorithm.
    u32 type = 0, hash = 0;
    if (!P7Is(alg, QV_TAG_SEQUENCE) || QvDerOid2QvAlgId(P7Child(alg, 0), &type, &hash) != QV_OK)
        return QV_ERR_INVALID_PARAM;
    if (type & QV_ASYM_CURVE_FLAG) type = QV_ASYM_ECC;
    if (type != QV_ASYM_RSA && type != QV_ASYM_SM2 && type != QV_ASYM_ECC) return QV_ERR_INVALID_PARAM;
    *keyType = type;
    return QV_OK;
}

// One output under the size-query rule, checked before anything is copied.
struct Out {
    // NULL asks for the size only.
    u8* buf;
    // Capacity on entry, full size of the data on return.
    u32* len;
    const u8* data;
    u32 size;
};

}  // namespace

// Wraps an existing signature and does no signing itself. The message is assembled from the inside
// out as byte vectors. A NULL sig produces a bare certificate bag with empty algorithm and signer
// sets; a NULL content leaves the content out, as for a detached signature.
QvErrorCode QvP7EncodeSignedData(int keyType, u32 hashId, const u8* content, int contentLen, const u8* cert,
                                 int certLen, const u8* sig, int sigLen, void** out, int* outLen)
{
    // sigLen matters only when sig is given. For SM2 and curve keys sig holds the raw r and s
    // values, not their DER form.
    if (!cert || certLen <= 0 || !out || !outLen || contentLen < 0 || (sig && (sigLen <= 0 || sigLen > 512)))
        return QV_ERR_INVALID_PARAM;
    if (cert[0] != QV_TAG_SEQUENCE) return QV_ERR_INVALID_PARAM;
    u32 certSize = 0;
    // Only the first element of cert goes into the message; bytes after it, within certLen, are
    // left behind.
    if (!ElementSpan(cert, static_cast<u32>(certLen), &certSize)) return QV_ERR_INVALID_PARAM;
    BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    info.depth = 2;
    // The signer is identified by the certificate's issuer and serial number, which come from this
    // parse. It runs without a signature too, so a certificate that cannot be parsed is refused in
    // both cases.
    QvErrorCode rc = QvCertParse(cert, static_cast<int>(certSize), nullptr, 0, &info);
    if (rc != QV_OK) return rc;

    // The hash decides, not the key type: an RSA signature over SM3 also gets the SM2 content
    // OIDs.
    const bool sm2Oids = hashId == QV_HASH_SM3;
    Der digestAlgs, signerInfos;
    if (sig) {
        const u32 type = static_cast<u32>(keyType);
        const bool curve = (type & QV_ASYM_CURVE_FLAG) != 0;
        if (type != QV_ASYM_RSA && type != QV_ASYM_SM2 && !curve) return QV_ERR_INVALID_PARAM;
        char hashOid[64], keyOid[64];
        rc = QvAlgId2StrOid(0, hashId, hashOid, sizeof(hashOid));
        // ECDSA is named with its hash: a bare curve OID names no algorithm a
        // verifier knows.
        if (rc == QV_OK) rc = QvAlgId2StrOid(keyType, curve ? hashId : 0, keyOid, sizeof(keyOid));
        Der digestAlg, keyAlg;
        if (rc == QV_OK) rc = AlgDer(hashOid, true, &digestAlg);
        // RSA and SM2 carry a NULL parameter, ECDSA has none.
        if (rc == QV_OK) rc = AlgDer(keyOid, !curve, &keyAlg);
        if (rc != QV_OK) return rc;

        // SM2 and ECDSA values travel as SEQUENCE { r, s }.
        Der value(sig, sig + sigLen);
        if (type != QV_ASYM_RSA) {
            // The extra 16 bytes cover the DER overhead at the limit: two 256-byte halves need a
            // 4-byte SEQUENCE header and, for each INTEGER, a 4-byte header and possibly a leading
            // zero. That is 512 + 4 + 2 * 5 = 526 of 528 bytes.
            u8 der[kMaxSignature + 16];
            u32 n = sizeof(der);
            rc = QvDerEncodeEccSignature(sig, static_cast<u32>(sigLen), der, &n);
            if (rc != QV_OK) return QV_ERR_INVALID_PARAM;
            value.assign(der, der + n);
        }
        static const Der kVersion = {QV_TAG_INTEGER, 1, 1};
        // Issuer and serial go in unchanged, so both must already be complete DER elements with
        // their own tag and length.
        const Der issuer(info.issuer, info.issuer + info.issuerLen);
        const Der serial(info.serial, info.serial + info.serialLen);
        const Der ias = Tlv(QV_TAG_SEQUENCE, Cat({&issuer, &serial}));
        const Der sigOctets = Tlv(QV_TAG_OCTET_STRING, value);
        const Der signer = Tlv(QV_TAG_SEQUENCE, Cat({&kVersion, &ias, &digestAlg, &keyAlg, &sigOctets}));
        // There is exactly one signer, so the set of digest algorithms holds just that signer's
        // algorithm.
        digestAlgs = Tlv(QV_TAG_SET, digestAlg);
        signerInfos = Tlv(QV_TAG_SET, signer);
    } else {
        // Both sets are mandatory fields, so a bag carries them empty, as 31 00, instead of
        // omitting them.
        digestAlgs = Tlv(QV_TAG_SET, Der());
        signerInfos = digestAlgs;
    }

    Der dataOid, signedOid;
    rc = OidDer(sm2Oids ? kOidSm2Data : kP7Types[0], &dataOid);
    if (rc == QV_OK) rc = OidDer(sm2Oids ? kOidSm2SignedData : kOidSignedData, &signedOid);
    if (rc != QV_OK) return rc;
    Der contentInfo = dataOid;
    // The test is on the pointer, not the length: non-NULL content of length 0 gives an empty
    // OCTET STRING, while NULL leaves only the OID.
    if (content) {
        const Der octets = Tlv(0xA0, Tlv(QV_TAG_OCTET_STRING, content, static_cast<u32>(contentLen)));
        contentInfo = Cat({&dataOid, &octets});
    }
    contentInfo = Tlv(QV_TAG_SEQUENCE, contentInfo);
    static const Der kVersion = {QV_TAG_INTEGER, 1, 1};
    // The [0] tag stands in place of a SET tag, so the certificate follows it directly with no SET
    // in between.
    const Der certs = Tlv(0xA0, cert, certSize);
    const Der signedData = Tlv(QV_TAG_SEQUENCE, Cat({&kVersion, &digestAlgs, &contentInfo, &certs, &signerInfos}));
    const Der wrapped = Tlv(0xA0, signedData);
    const Der message = Tlv(QV_TAG_SEQUENCE, Cat({&signedOid, &wrapped}));

    void* block = nullptr;
    // The vector dies with this function, so the message is handed over in a QvMemAlloc block that
    // the caller owns.
    rc = QvMemAlloc(&block, message.data(), static_cast<u32>(message.size()));
    if (rc != QV_OK) return rc;
    *out = block;
    *outLen = static_cast<int>(message.size());
    return QV_OK;
}

// Takes a signed message apart without verifying the signature; that is left to the caller. The
// outputs are the content, the certificates as DER one after another with their count, and key
// type, hash and raw signature of the first signer. A bag without signers reports key type 0, hash
// 0 and an empty signature.
QvErrorCode QvP7DecodeSignedData(const u8* der, int length, u8* content, u32* contentLen, u8* certs, u32* certsLen,
                                 int* certCount, u32* keyType, u32* hashId, u8* sig, u32* sigLen)
{
    if (!der || length <= 0 || !contentLen || !certsLen || !certCount || !keyType || !hashId || !sigLen)
        return QV_ERR_INVALID_PARAM;
    Tree t;
    if (QvBerTreeDeflat(der, static_cast<u32>(length), &t.t) != QV_OK) return QV_ERR_INVALID_PARAM;
    const BlkBerTreeTag* root = t.t;
    const BlkBerTreeTag* oid = P7Child(root, 0);
    if (!P7Is(root, QV_TAG_SEQUENCE) || !(P7OidIs(oid, kOidSignedData) || P7OidIs(oid, kOidSm2SignedData)) ||
        !P7Is(P7Child(root, 1), 0xA0))
        return QV_ERR_INVALID_PARAM;

    // SignedData: version, digestAlgorithms, contentInfo, [0] certificates,
    // [1] crls, signerInfos.
    const BlkBerTreeTag* sd = P7Child(P7Child(root, 1), 0);
    const BlkBerTreeTag* digestAlgs = P7Child(sd, 1);
    const BlkBerTreeTag* ci = P7Child(sd, 2);
    if (!P7Is(sd, QV_TAG_SEQUENCE) || !P7Is(P7Child(sd, 0), QV_TAG_INTEGER) || !P7Is(digestAlgs, QV_TAG_SET) ||
        !P7Is(ci, QV_TAG_SEQUENCE) || !OidIsData(P7Child(ci, 0)))
        return QV_ERR_INVALID_PARAM;
    u32 hash = 0, type = 0, unused = 0;
    // An empty set is legal and is what the encoder writes for a bag. If a signer follows, its own
    // digest algorithm replaces the one read here.
    if (digestAlgs->children) {
        const BlkBerTreeTag* alg = digestAlgs->children;
        if (!P7Is(alg, QV_TAG_SEQUENCE) || QvDerOid2QvAlgId(P7Child(alg, 0), &unused, &hash) != QV_OK || !hash)
            return QV_ERR_INVALID_PARAM;
    }
    const u8* body = nullptr;
    u32 bodyLen = 0;
    // Absent content is accepted and leaves body NULL. Otherwise body points at data reached
    // through the tree, so it must be copied out before t goes out of scope.
    if (const BlkBerTreeTag* wrap = P7Child(ci, 1)) {
        const BlkBerTreeTag* octets = P7Child(wrap, 0);
        // wrap->children may be dereferenced only because the test on octets has already shown
        // that a first child exists. The wrapper must hold one element and be the last field.
        if (!P7Is(wrap, 0xA0) || !P7Is(octets, QV_TAG_OCTET_STRING) || wrap->children->next || wrap->next)
            return QV_ERR_INVALID_PARAM;
        body = octets->content;
        bodyLen = octets->length;
    }

    const BlkBerTreeTag* n = ci->next;
    Der certDer;
    int count = 0;
    if (P7Is(n, 0xA0)) {
        for (const BlkBerTreeTag* c = n->children; c; c = c->next) {
            u32 size = 0;
            // Each certificate is flattened back from the tree: first a size query, then the
            // write.
            if (!P7Is(c, QV_TAG_SEQUENCE) || QvBerTreeFlat(c, nullptr, &size) != QV_OK) return QV_ERR_INVALID_PARAM;
            const size_t at = certDer.size();
            // resize may move the buffer, so the write position is kept as an offset and turned
            // into a pointer afterwards.
            certDer.resize(at + size);
            if (QvBerTreeFlat(c, certDer.data() + at, &size) != QV_OK) return QV_ERR_INVALID_PARAM;
            ++count;
        }
        n = n->next;
    }
    // Revocation lists are stepped over and not returned.
    if (P7Is(n, 0xA1)) n = n->next;
    // The signer set is mandatory and must be the last field; P7Is also catches the case where the
    // fields have run out.
    if (!P7Is(n, QV_TAG_SET) || n->next) return QV_ERR_INVALID_PARAM;

    u8 value[kMaxSignature];
    u32 valueLen = 0;
    if (const BlkBerTreeTag* si = n->children) {
        // version, issuerAndSerialNumber, digestAlgorithm, [0] authenticated
        // attributes (not supported), digestEncryptionAlgorithm, signature.
        const BlkBerTreeTag* dAlg = P7Child(si, 2);
        // If authenticated attributes are present, their [0] element lands at this index. It is
        // not a SEQUENCE, so SignerKeyType refuses it and the message is rejected.
        const BlkBerTreeTag* kAlg = P7Child(si, 3);
        const BlkBerTreeTag* s = P7Child(si, 4);
        if (!P7Is(si, QV_TAG_SEQUENCE) || !P7Is(P7Child(si, 0), QV_TAG_INTEGER) || !P7Child(si, 1) ||
            !P7Is(dAlg, QV_TAG_SEQUENCE) || QvDerOid2QvAlgId(P7Child(dAlg, 0), &unused, &hash) != QV_OK || !hash)
            return QV_ERR_INVALID_PARAM;
        if (SignerKeyType(kAlg, &type) != QV_OK || !P7Is(s, QV_TAG_OCTET_STRING) || !s->length) return QV_ERR_INVALID_PARAM;
        if (type == QV_ASYM_RSA) {
            // The bound has to be checked before the copy into the fixed buffer.
            if (s->length > kMaxSignature) return QV_ERR_INVALID_PARAM;
            memcpy(value, s->content, s->length);
            valueLen = s->length;
        } else {
            // Goes in as the capacity of value and comes back as the length of the raw signature.
            valueLen = sizeof(value);
            const QvErrorCode rc = type == QV_ASYM_SM2 ? QvDerDecodeSm2Signature(s->content, s->length, value, &valueLen)
                                                       : QvDerDecodeEccSignature(s->content, s->length, value, &valueLen);
            if (rc != QV_OK) return QV_ERR_INVALID_PARAM;
        }
    } else if (body) {
        // Without a signer only a bare certificate bag makes sense.
        return QV_ERR_INVALID_PARAM;
    } else {
        // A digest algorithm listed in a message without a signer is not reported.
        hash = 0;
    }

    const Out outs[] = {{content, contentLen, body, bodyLen},
                        {certs, certsLen, certDer.data(), static_cast<u32>(certDer.size())},
                        {sig, sigLen, value, valueLen}};
    // All three buffers are checked before the first copy, so a call that fails for size leaves
    // none of them partly filled. With room for 100 content bytes and 120 present, nothing is
    // copied, *contentLen becomes 120, and the other two lengths are set to their full sizes as
    // well.
    bool shortBuffer = false;
    for (const Out& o : outs)
        if (o.buf && *o.len < o.size) shortBuffer = true;
    for (const Out& o : outs) {
        // Empty outputs are skipped because their data pointer can be NULL, which memcpy does not
        // allow even for size 0.
        if (o.buf && !shortBuffer && o.size) memcpy(o.buf, o.data, o.size);
        *o.len = o.size;
    }
    *certCount = count;
    *keyType = type;
    *hashId = hash;
    QvMemSafeClear(value, sizeof(value));
    return shortBuffer ? QV_ERR_BUFFER_TOO_SMALL : QV_OK;
}
