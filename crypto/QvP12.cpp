// PKCS#12 files and the password-based derivations they use.
#include "QvP12.h"

#include <cstring>
#include <vector>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerKey.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvFile.h"
#include "QvHash.h"
#include "QvP12Priv.h"
#include "QvP7.h"
#include "QvSymm.h"

namespace {

// Reads a password-protected PKCS#12 file down to one private key and one certificate, and derives
// the keys and IVs this takes. QvPfxParse checks the MAC first, which also settles how an empty
// password is encoded, then decodes the contents of the AuthenticatedSafe and gives their bags to
// ParseBags. A shared flags word records what has been found and ends the search once key and
// certificate are both there. P12GenKey serves the MAC and the PKCS#12 PBE algorithms, QvPbkdf2
// serves PBES2. Node pointers are borrowed and live only as long as the Tree that owns them.
const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidPbes2[] = "1.2.840.113549.1.5.13";
const char kOidPbkdf2[] = "1.2.840.113549.1.5.12";
const char kOidLocalKeyId[] = "1.2.840.113549.1.9.21";
const char kOidX509Cert[] = "1.2.840.113549.1.9.22.1";

// Bag kinds by bagId.
enum BagKind { kKeyBag, kShroudedKeyBag, kCertBag, kCrlBag, kSecretBag, kSafeContentsBag };
struct BagRow {
    const char* oid;
    BagKind kind;
};
// CRL and secret bags are listed so that ParseBags can pass over them; a bagId without a row here
// makes it fail.
const BagRow kBags[] = {
    {"1.2.840.113549.1.12.10.1.1", kKeyBag},  {"1.2.840.113549.1.12.10.1.2", kShroudedKeyBag},
    {"1.2.840.113549.1.12.10.1.3", kCertBag}, {"1.2.840.113549.1.12.10.1.4", kCrlBag},
    {"1.2.840.113549.1.12.10.1.5", kSecretBag}, {"1.2.840.113549.1.12.10.1.6", kSafeContentsBag},
};

// PBKDF2 pseudo-random functions.
struct PrfRow {
    const char* oid;
    u32 hashId;
};
// A prf that a file names must be one of these, otherwise Pbes2KeyIv refuses the file.
const PrfRow kPrfs[] = {
    {"1.2.840.113549.2.6", QV_HASH_MD5},     {"1.2.840.113549.2.7", QV_HASH_SHA1},
    {"1.2.840.113549.2.9", QV_HASH_SHA256},  {"1.2.840.113549.2.10", QV_HASH_SHA384},
    {"1.2.840.113549.2.11", QV_HASH_SHA512},
};

// Nesting of safeContentsBags followed; files made by real tools use none.
constexpr int kMaxBagDepth = 4;
// ContentInfos of an AuthenticatedSafe that are read.
constexpr u32 kMaxSafes = 8;

// A byte vector wiped before it is released.
struct SecretBytes {
    // The wipe reaches only the buffer held at the end. Give the vector its final size before
    // secrets go in, as the users below do, because growing it later would leave the old buffer
    // unwiped.
    std::vector<u8> b;
    explicit SecretBytes(size_t n = 0) : b(n) {}
    ~SecretBytes()
    {
        if (!b.empty()) QvMemSafeClear(b.data(), static_cast<u32>(b.size()));
    }
};

// Owner of a parsed tree. Pointers got from it through P7Child become invalid when it leaves
// scope.
struct Tree {
    BlkBerTreeTag* t = nullptr;
    ~Tree() { QvBerTreeFree(t); }
};

// Owner of a decoded or decrypted buffer, wiped before it is freed. len must be set along with p,
// since it is the number of bytes wiped.
struct Block {
    void* p = nullptr;
    int len = 0;
    ~Block()
    {
        if (p) QvMemSafeClear(p, static_cast<u32>(len));
        QvMemFree(&p);
    }
};

// Looks at all n bytes without an early exit, so the time taken does not show where a wrong MAC
// first differs. Any differing bit stays set in d: 41 against 43 leaves 02. With n = 0 the result
// is true, so lengths must be compared beforehand.
bool ConstantEqual(const u8* a, const u8* b, u32 n)
{
    u8 d = 0;
    for (u32 i = 0; i < n; ++i) d |= static_cast<u8>(a[i] ^ b[i]);
    return d == 0;
}

// The most key-derivation rounds a file may ask for.  Tools write 2048
// (OpenSSL) or 2000 (Windows), and current guidance goes up to 600,000;
// 2^31-1 rounds would keep a parse busy for minutes of CPU.
constexpr u32 kMaxIterations = 1000000;

// DER writes an INTEGER in as few bytes as its value needs, as OpenSSL's
// reader insists: a leading 00 before a clear top bit, or FF before a set
// one, is padding that a conforming writer never makes.
bool MinimalInteger(const BlkBerTreeTag* n)
{
    if (!n || n->length == 0 || !n->content) return false;
    if (n->length == 1) return true;
    const u8 a = n->content[0], b = n->content[1];
    // 00 7F and FF 80 are refused because one byte would do; 00 80 (128) and FF 7F (-129) need
    // both bytes and pass.
    return !(a == 0x00 && !(b & 0x80)) && !(a == 0xFF && (b & 0x80));
}

// An INTEGER node as an iteration count; below 1 counts as 1, above
// kMaxIterations is refused before any round runs.
QvErrorCode Count(const BlkBerTreeTag* n, u32* out)
{
    i32 v = 0;
    // For example, content 08 00 gives 2048, 00 gives 1, and 0F 42 41 (1,000,001) is refused.
    if (!P7Is(n, QV_TAG_INTEGER) || !MinimalInteger(n) || QvBerGetInteger(n, &v) != QV_OK)
        return QV_ERR_INVALID_DATA;
    // A value of more than four bytes reads as -1 and is refused rather than run.
    if (n->length > 4 || v > static_cast<i32>(kMaxIterations)) return QV_ERR_INVALID_DATA;
    *out = v < 1 ? 1u : static_cast<u32>(v);
    return QV_OK;
}

// Recomputes the file's MAC over the content octets of the data OCTET STRING, without its tag and
// length, and compares it with the stored one. Failures are reported as QV_ERR_INVALID_DATA, so a
// wrong password looks the same as a damaged file.
QvErrorCode VerifyMac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData, const P12Pass& pass)
{
    if (!P7Is(authSafe, QV_TAG_SEQUENCE) || !P7OidIs(P7Child(authSafe, 0), kOidData)) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* data = P7Child(P7Child(authSafe, 1), 0);
    if (!P7Is(P7Child(authSafe, 1), 0xA0) || !P7Is(data, QV_TAG_OCTET_STRING)) return QV_ERR_INVALID_DATA;

    const BlkBerTreeTag* digestInfo = P7Child(macData, 0);
    const BlkBerTreeTag* alg = P7Child(digestInfo, 0);
    const BlkBerTreeTag* mac = P7Child(digestInfo, 1);
    const BlkBerTreeTag* salt = P7Child(macData, 1);
    const BlkBerTreeTag* iter = P7Child(macData, 2);
    if (!P7Is(macData, QV_TAG_SEQUENCE) || !P7Is(digestInfo, QV_TAG_SEQUENCE) || !P7Is(alg, QV_TAG_SEQUENCE) ||
        !P7Is(mac, QV_TAG_OCTET_STRING) || !P7Is(salt, QV_TAG_OCTET_STRING))
        return QV_ERR_INVALID_DATA;
    // The iteration count is optional in MacData and defaults to 1.
    u32 iterations = 1;
    if (iter && Count(iter, &iterations) != QV_OK) return QV_ERR_INVALID_DATA;

    u32 keyType = 0, hashId = 0;
    // An OID that stands for no hash gives hashId 0 and cannot be used for a MAC.
    if (QvDerOid2QvAlgId(P7Child(alg, 0), &keyType, &hashId) != QV_OK || !hashId) return QV_ERR_INVALID_DATA;
    u32 block = 0, mid = 0, u = 0;
    if (QvHashGetParam(hashId, &block, &mid, &u) != QV_OK || !u || u > QV_HASH_MAX_DIGEST)
        return QV_ERR_INVALID_DATA;

    u8 key[QV_HASH_MAX_DIGEST], out[QV_HASH_MAX_DIGEST];
    // The MAC key has the length u of the hash's digest; QV_P12_ID_MAC keeps it distinct from keys
    // and IVs made from the same password and salt.
    QvErrorCode rc = P12GenKey(pass, salt->content, salt->length, QV_P12_ID_MAC, iterations, hashId, key, u);
    u32 outLen = sizeof(out);
    if (rc == QV_OK) rc = QvHmac(hashId, key, u, data->content, data->length, out, &outLen);
    // Wiped before rc is examined, so the failing path clears the key as well.
    QvMemSafeClear(key, sizeof(key));
    if (rc != QV_OK) return QV_ERR_INVALID_DATA;
    // The length test comes first and keeps ConstantEqual from reading past the end of a short
    // stored MAC.
    if (mac->length != outLen || !ConstantEqual(mac->content, out, outLen)) return QV_ERR_INVALID_DATA;
    return QV_OK;
}

// Key and IV for PBES2. The algorithm node holds the PBKDF2 parameters (salt, count, optional key
// length, optional prf) beside the cipher OID with its IV. A call with key or iv null returns
// cipher, mode and both lengths without deriving anything, so callers can size their buffers
// first.
QvErrorCode Pbes2KeyIv(const BlkBerTreeTag* alg, const P12Pass& pass, int* symmId, int* mode, u8* key, u32* keyLen,
                       u8* iv, u32* ivLen)
{
    if (!alg || !symmId || !mode || !keyLen || !ivLen) return QV_ERR_INVALID_PARAM;
    if (!P7Is(alg, QV_TAG_SEQUENCE) || !P7OidIs(P7Child(alg, 0), kOidPbes2)) return QV_ERR_NOT_SUPPORTED;
    const BlkBerTreeTag* params = P7Child(alg, 1);
    const BlkBerTreeTag* kdf = P7Child(params, 0);
    const BlkBerTreeTag* enc = P7Child(params, 1);
    if (!P7Is(params, QV_TAG_SEQUENCE) || !P7Is(kdf, QV_TAG_SEQUENCE) || !P7Is(enc, QV_TAG_SEQUENCE) ||
        !P7OidIs(P7Child(kdf, 0), kOidPbkdf2))
        return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* kp = P7Child(kdf, 1);
    const BlkBerTreeTag* salt = P7Child(kp, 0);
    if (!P7Is(kp, QV_TAG_SEQUENCE) || !P7Is(salt, QV_TAG_OCTET_STRING) || salt->length == 0)
        return QV_ERR_INVALID_DATA;
    u32 iterations = 0;
    if (Count(P7Child(kp, 1), &iterations) != QV_OK) return QV_ERR_INVALID_DATA;
    // Both remaining fields are optional and are told apart by tag: an INTEGER is the key length,
    // and whatever follows it, or stands in its place, must be the prf.
    const BlkBerTreeTag* rest = P7Child(kp, 2);
    u32 wantLen = 0;
    if (P7Is(rest, QV_TAG_INTEGER)) {
        i32 v = 0;
        if (!MinimalInteger(rest) || QvBerGetInteger(rest, &v) != QV_OK || v < 1 || rest->length > 4)
            return QV_ERR_INVALID_DATA;
        wantLen = static_cast<u32>(v);
        rest = rest->next;
    }
    // RFC 8018 makes HMAC-SHA-1 the prf when none is named.
    u32 prf = QV_HASH_SHA1;
    if (rest) {
        // Resetting to 0 makes an unknown prf an error; the SHA-1 default holds only where the
        // field is absent.
        prf = 0;
        if (P7Is(rest, QV_TAG_SEQUENCE))
            for (const PrfRow& r : kPrfs)
                if (P7OidIs(P7Child(rest, 0), r.oid)) prf = r.hashId;
        if (!prf) return QV_ERR_INVALID_DATA;
    }

    const BlkBerTreeTag* ivNode = P7Child(enc, 1);
    u32 hash = 0, symm = 0, m = 0;
    // Here the OID names a plain cipher, so the hash it returns is not used; the prf was chosen
    // above.
    if (QvDerOid2PBEQvAlgId(P7Child(enc, 0), &hash, &symm, &m) != QV_OK) return QV_ERR_NOT_SUPPORTED;
    if (!P7Is(ivNode, QV_TAG_OCTET_STRING) || ivNode->length > 256) return QV_ERR_INVALID_DATA;
    u32 blockLen = 0, cipherKeyLen = 0;
    if (QvSymmGetInfo(symm, &blockLen, &cipherKeyLen) != QV_OK || !cipherKeyLen) return QV_ERR_NOT_SUPPORTED;
    // The key is as long as the cipher needs; a stated keyLength must agree.
    if (wantLen && wantLen != cipherKeyLen) return QV_ERR_INVALID_DATA;

    *symmId = static_cast<int>(symm);
    *mode = static_cast<int>(m);
    if (!key || !iv) {
        *keyLen = cipherKeyLen;
        *ivLen = ivNode->length;
        return QV_OK;
    }
    // Both capacities are checked before the costly derivation, and the lengths needed are handed
    // back.
    if (*keyLen < cipherKeyLen || *ivLen < ivNode->length) {
        *keyLen = cipherKeyLen;
        *ivLen = ivNode->length;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    // PBKDF2 takes the password bytes as they are, unlike P12GenKey, which widens them to two
    // bytes each and adds a terminator.
    QvErrorCode rc = QvPbkdf2(prf, pass.text, pass.len, salt->content, salt->length, iterations, key, cipherKeyLen);
    if (rc != QV_OK) return rc;
    if (ivNode->length) memcpy(iv, ivNode->content, ivNode->length);
    *keyLen = cipherKeyLen;
    *ivLen = ivNode->length;
    return QV_OK;
}

// The private scalar of an ECPrivateKey on a named curve, with its public point.
QvErrorCode ParseEcKey(u32 type, const BlkBerTreeTag* octet, BlkAsymKeyTag* key)
{
    // The limit of 256 keeps x and y, L bytes each, within the 512 bytes of point.
    const u32 L = QvEccGetModLen(type);
    if (!L || L > 256) return QV_ERR_NOT_SUPPORTED;
    Tree ec;
    if (QvBerTreeDeflat(octet->content, octet->length, &ec.t) != QV_OK) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* d = P7Child(ec.t, 1);
    // The scalar must have the full length of the curve, 32 bytes on a 256-bit curve; one with its
    // leading zeroes stripped is refused.
    if (!P7Is(ec.t, QV_TAG_SEQUENCE) || !P7Is(P7Child(ec.t, 0), QV_TAG_INTEGER) || !P7Is(d, QV_TAG_OCTET_STRING) ||
        d->length != L)
        return QV_ERR_INVALID_DATA;
    tinyEcc_st* ctx = nullptr;
    if (QvEccInit(type, &ctx) != QV_OK) return QV_ERR_NOT_SUPPORTED;
    u8 point[512];
    // The public point is computed from the scalar; a public key stored in the file is not read.
    QvErrorCode rc = QvEccGetPubKey(ctx, d->content, point);
    // Released before rc is tested, so a failure does not leak the context.
    QvEccRelease(&ctx);
    if (rc != QV_OK) return rc;
    memset(key, 0, sizeof(*key));
    key->keyType = type;
    key->keyLen = L;
    if (type == QV_ASYM_SM2) {
        memcpy(key->sm2.x, point, 32);
        memcpy(key->sm2.y, point + 32, 32);
        memcpy(key->sm2.d, d->content, 32);
    } else {
        memcpy(key->ecc.x, point, L);
        memcpy(key->ecc.y, point + L, L);
        memcpy(key->ecc.d, d->content, L);
    }
    return QV_OK;
}

// Big-endian bytes as upper-case hex text (room for 2 * len + 1).
bool HexText(const u8* data, u32 len, char* out, u32 room)
{
    static const char digits[] = "0123456789ABCDEF";
    // Two digits a byte and the terminator must fit: 32 bytes need 65. ExplicitCurve relies on the
    // false result when a number is too long for its field in the curve record.
    if (!len || 2 * len + 1 > room) return false;
    for (u32 i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    out[2 * len] = 0;
    return true;
}

// An INTEGER's magnitude: content without its leading zero bytes.
bool Magnitude(const BlkBerTreeTag* n, const u8** data, u32* len)
{
    if (!P7Is(n, QV_TAG_INTEGER) || !n->length || (n->content[0] & 0x80)) return false;
    // Leading zeroes are dropped but the last byte always stays, so 00 FF becomes FF and a zero
    // value is the single byte 00. ExplicitCurve detects a zero p by that.
    u32 skip = 0;
    while (skip + 1 < n->length && n->content[skip] == 0) ++skip;
    *data = n->content + skip;
    *len = n->length - skip;
    return true;
}

// Explicit prime-field ECParameters: SEQUENCE { version, fieldID { prime-field,
// p }, curve { a, b [, seed] }, base 04 || x || y, order, cofactor }, matched
// against the built-in curves.
QvErrorCode ExplicitCurve(const BlkBerTreeTag* params, u32* curveId)
{
    const BlkBerTreeTag* field = P7Child(params, 1);
    const BlkBerTreeTag* curve = P7Child(params, 2);
    const BlkBerTreeTag* base = P7Child(params, 3);
    const BlkBerTreeTag* a = P7Child(curve, 0);
    const BlkBerTreeTag* b = P7Child(curve, 1);
    const BlkBerTreeTag* cofactor = P7Child(params, 5);
    const u8 *p = nullptr, *n = nullptr;
    u32 pLen = 0, nLen = 0;
    if (!P7Is(P7Child(params, 0), QV_TAG_INTEGER) || !P7Is(field, QV_TAG_SEQUENCE) ||
        !P7OidIs(P7Child(field, 0), "1.2.840.10045.1.1") || !Magnitude(P7Child(field, 1), &p, &pLen) ||
        !P7Is(curve, QV_TAG_SEQUENCE) || !P7Is(a, QV_TAG_OCTET_STRING) || !P7Is(b, QV_TAG_OCTET_STRING) ||
        !P7Is(base, QV_TAG_OCTET_STRING) || !Magnitude(P7Child(params, 4), &n, &nLen))
        return QV_ERR_NOT_SUPPORTED;
    // Only uncompressed base points; a and b no longer than p.
    if (!p[0] || pLen > 256 || nLen > 256 || a->length > pLen || b->length > pLen || !a->length || !b->length ||
        base->length != 1 + 2 * pLen || base->content[0] != 0x04)
        return QV_ERR_NOT_SUPPORTED;
    // The cofactor is optional; an absent one counts as 1.
    u32 h = 1;
    if (cofactor) {
        i32 v = 0;
        // A single content byte limits the cofactor to 1 to 127, so it fits the 8-bit field below.
        if (!P7Is(cofactor, QV_TAG_INTEGER) || cofactor->length > 1 || QvBerGetInteger(cofactor, &v) != QV_OK ||
            v < 1)
            return QV_ERR_NOT_SUPPORTED;
        h = static_cast<u32>(v);
    }

    BlkEccCurveTag rec;
    memset(&rec, 0, sizeof(rec));
    u32 bits = 8 * pLen;
    // Takes one bit off for each leading zero bit of the top byte. A 66-byte p starting with 01
    // gives 528 - 7 = 521 bits and byteLen 66. The loop ends because p[0] was checked to be
    // non-zero.
    for (u8 top = p[0]; !(top & 0x80); top = static_cast<u8>(top << 1)) --bits;
    rec.bitLen = static_cast<u16>(bits);
    rec.byteLen = static_cast<u16>((bits + 7) / 8);
    rec.fieldType = 1;
    rec.cofactor = static_cast<u8>(h);
    // The base point is 04 || x || y, so x starts at offset 1 and y at 1 + pLen.
    if (!HexText(p, pLen, rec.p, sizeof(rec.p)) || !HexText(a->content, a->length, rec.a, sizeof(rec.a)) ||
        !HexText(b->content, b->length, rec.b, sizeof(rec.b)) ||
        !HexText(base->content + 1, pLen, rec.Gx, sizeof(rec.Gx)) ||
        !HexText(base->content + 1 + pLen, pLen, rec.Gy, sizeof(rec.Gy)) || !HexText(n, nLen, rec.n, sizeof(rec.n)))
        return QV_ERR_NOT_SUPPORTED;
    tinyEcc_st* ctx = nullptr;
    if (QvEccInitWithCurve(&rec, &ctx) != QV_OK) return QV_ERR_NOT_SUPPORTED;
    u32 id = 0;
    // The context reports which curve it holds. QV_ASYM_EXPLICIT_CURVE means that the parameters
    // matched none of the built-in ones, and such a key is refused.
    QvErrorCode rc = QvEccGetCurveParam(ctx, &id, nullptr);
    QvEccRelease(&ctx);
    if (rc != QV_OK || id == QV_ASYM_EXPLICIT_CURVE) return QV_ERR_NOT_SUPPORTED;
    *curveId = id;
    return QV_OK;
}

// Only the presence of a localKeyID attribute is tested; its value is not read. Null attrs give
// false.
bool HasLocalKeyId(const BlkBerTreeTag* attrs)
{
    for (const BlkBerTreeTag* a = attrs ? attrs->children : nullptr; a; a = a->next)
        if (P7Is(a, QV_TAG_SEQUENCE) && P7OidIs(P7Child(a, 0), kOidLocalKeyId)) return true;
    return false;
}

// Walks one SafeContents and stores the key and certificate from bags that carry a localKeyID.
// flags, key and cert are shared with the nested calls and with earlier SafeContents, so a key
// from one and a certificate from another add up. On entry *cert must be null or an allocation
// that QvMemFree can take.
QvErrorCode ParseBags(const BlkBerTreeTag* safeContents, const P12Pass& pass, BlkAsymKeyTag* key, u8** cert,
                      int* certLen, int* flags, int depth)
{
    if (!P7Is(safeContents, QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;
    for (const BlkBerTreeTag* bag = safeContents->children; bag; bag = bag->next) {
        // Checked before each bag, so once both are found the rest is not even examined for
        // errors.
        if ((*flags & (QV_P12_HAVE_KEY | QV_P12_HAVE_CERT)) == (QV_P12_HAVE_KEY | QV_P12_HAVE_CERT)) break;
        const BlkBerTreeTag* wrap = P7Child(bag, 1);
        const BlkBerTreeTag* value = P7Child(wrap, 0);
        if (!P7Is(bag, QV_TAG_SEQUENCE) || !P7Is(wrap, 0xA0) || !value) return QV_ERR_INVALID_DATA;
        const BagRow* row = nullptr;
        for (const BagRow& r : kBags)
            if (P7OidIs(P7Child(bag, 0), r.oid)) row = &r;
        if (!row) return QV_ERR_NOT_SUPPORTED;
        if (row->kind == kSafeContentsBag) {
            // The top call has depth 0, so four levels of nesting are followed and a fifth is
            // refused. This bounds the recursion whatever the file holds.
            if (depth >= kMaxBagDepth) return QV_ERR_INVALID_DATA;
            QvErrorCode rc = ParseBags(value, pass, key, cert, certLen, flags, depth + 1);
            if (rc != QV_OK) return rc;
            continue;
        }
        // Bags without attributes (a CA chain, typically) carry no localKeyID
        // and are passed over like any other bag without one.
        const BlkBerTreeTag* attrs = P7Child(bag, 2);
        if (attrs && !P7Is(attrs, QV_TAG_SET)) return QV_ERR_INVALID_DATA;
        if (!HasLocalKeyId(attrs)) continue;

        if (row->kind == kKeyBag || row->kind == kShroudedKeyBag) {
            BlkAsymKeyTag k;
            QvErrorCode rc;
            // A key bag holds the PrivateKeyInfo in the clear. A shrouded one holds it encrypted,
            // so it is decrypted and parsed first; both the plaintext and its tree are gone when
            // this branch ends.
            if (row->kind == kKeyBag) {
                rc = PKCS8_parse_prikey(value, &k);
            } else {
                if (!P7Is(value, QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;
                Block plain;
                rc = P7DecryptData(P7Child(value, 0), pass, &plain.p, &plain.len);
                Tree pki;
                if (rc == QV_OK && QvBerTreeDeflat(static_cast<const u8*>(plain.p), static_cast<u32>(plain.len),
                                                   &pki.t) != QV_OK)
                    rc = QV_ERR_INVALID_DATA;
                if (rc == QV_OK) rc = PKCS8_parse_prikey(pki.t, &k);
            }
            if (rc == QV_OK) {
                // The caller's key is replaced only after a full parse. If another key bag comes
                // before a certificate is found, the later key wins.
                memcpy(key, &k, sizeof(k));
                *flags |= QV_P12_HAVE_KEY;
            }
            // The local copy is wiped before rc is tested, since a failed parse may have left part
            // of a key in it.
            QvMemSafeClear(&k, sizeof(k));
            if (rc != QV_OK) return rc;
        } else if (row->kind == kCertBag) {
            // The certificate is an OCTET STRING inside [0], after the OID that names its type;
            // only X.509 is accepted.
            const BlkBerTreeTag* der = P7Child(P7Child(value, 1), 0);
            if (!P7Is(value, QV_TAG_SEQUENCE) || !P7OidIs(P7Child(value, 0), kOidX509Cert) ||
                !P7Is(P7Child(value, 1), 0xA0) || !P7Is(der, QV_TAG_OCTET_STRING) || !der->length)
                return QV_ERR_INVALID_DATA;
            void* copy = nullptr;
            // The tree dies with its owner, so the certificate is copied. The earlier one is freed
            // only after the copy has succeeded.
            if (QvMemAlloc(&copy, der->content, der->length) != QV_OK) return QV_ERR_NO_MEMORY;
            QvMemFree(cert);
            *cert = static_cast<u8*>(copy);
            *certLen = static_cast<int>(der->length);
            *flags |= QV_P12_HAVE_CERT;
        }
    }
    return QV_OK;
}

}  // namespace

// Compares an OID node with dotted text. A node that is no OID, or whose text does not fit in 128
// bytes, counts as different.
bool P7OidIs(const BlkBerTreeTag* n, const char* dotted)
{
    if (!P7Is(n, QV_TAG_OID)) return false;
    char text[128];
    if (QvDerOid2Str(n, text, sizeof(text)) != QV_OK) return false;
    return strcmp(text, dotted) == 0;
}

QvErrorCode P12GenKey(const P12Pass& pass, const u8* salt, u32 saltLen, int id, u32 iterations, u32 hashId, u8* out,
                      u32 outLen)
{
    if ((!salt && saltLen) || (!out && outLen) || (!pass.text && pass.len)) return QV_ERR_INVALID_PARAM;
    u32 v = 0, mid = 0, u = 0;
    if (QvHashGetParam(hashId, &v, &mid, &u) != QV_OK || !v || !u || v > 128 || u > 64) return QV_ERR_NOT_SUPPORTED;
    if (iterations < 1) iterations = 1;

    // The password as a BMPString with its terminator.
    SecretBytes bmp;
    if (pass.len) {
        // The resize fills with zeroes, which supplies the high bytes and the terminator; the loop
        // writes just the low bytes. "ab" becomes 00 61 00 62 00 00. Bytes are widened one by one,
        // without decoding UTF-8.
        bmp.b.resize(2 * static_cast<size_t>(pass.len) + 2);
        for (u32 i = 0; i < pass.len; ++i) bmp.b[2 * i + 1] = static_cast<u8>(pass.text[i]);
    } else if (pass.emptyAsBmp) {
        // An empty password then counts as the terminator 00 00 alone. With emptyAsBmp false it
        // adds nothing to I, and the derived bytes differ.
        bmp.b.resize(2);
    }
    // Salt and password are each repeated up to a multiple of v. With v = 64 an 8-byte salt fills
    // 64 bytes and a 65-byte one 128. An empty part stays empty, so the modulo in the loops below
    // never divides by zero.
    const size_t sLen = saltLen ? v * ((static_cast<size_t>(saltLen) + v - 1) / v) : 0;
    const size_t pLen = bmp.b.empty() ? 0 : v * ((bmp.b.size() + v - 1) / v);
    SecretBytes I(sLen + pLen);
    for (size_t i = 0; i < sLen; ++i) I.b[i] = salt[i % saltLen];
    for (size_t i = 0; i < pLen; ++i) I.b[sLen + i] = bmp.b[i % bmp.b.size()];
    // D is the id byte repeated v times. It alone separates key, IV and MAC key when password,
    // salt and count are the same.
    std::vector<u8> D(v, static_cast<u8>(id));

    u8 A[QV_HASH_MAX_DIGEST];
    QvErrorCode rc = QV_OK;
    for (u32 done = 0; done < outLen && rc == QV_OK;) {
        QvHashHandle h = nullptr;
        rc = QvHashInit(&h, nullptr, hashId);
        if (rc != QV_OK) break;
        rc = QvHashUpdate(h, D.data(), v);
        if (rc == QV_OK && !I.b.empty()) rc = QvHashUpdate(h, I.b.data(), static_cast<u32>(I.b.size()));
        if (rc == QV_OK) rc = QvHashFinal(h, A);
        // Runs after success and failure of the steps above, so the handle does not leak.
        QvHashRelease(h);
        for (u32 k = 1; rc == QV_OK && k < iterations; ++k)
            if (QvHashData(hashId, A, u, A) != u) rc = QV_ERR_GENERAL;
        if (rc != QV_OK) break;
        // The last block is cut to what is missing: 24 bytes from SHA-1 take 20 from the first
        // round and 4 from the second.
        const u32 n = outLen - done < u ? outLen - done : u;
        memcpy(out + done, A, n);
        done += n;
        if (done >= outLen) break;
        // I_j = (I_j + B + 1) mod 2^(8v), with B = A repeated to v bytes.
        for (size_t j = 0; j < I.b.size(); j += v) {
            // Starting the carry at 1 supplies the + 1. The sum runs from the last byte to the
            // first: FF + 01 + 1 = 101 hex stores 01 and carries 1. A carry out of the first byte
            // is dropped, which is the mod 2^(8v).
            u32 carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += static_cast<u32>(I.b[j + k]) + A[k % u];
                I.b[j + k] = static_cast<u8>(carry);
                carry >>= 8;
            }
        }
    }
    QvMemSafeClear(A, sizeof(A));
    // Blocks finished before the failure are key material too and are not left with the caller.
    if (rc != QV_OK && out) QvMemSafeClear(out, outLen);
    return rc;
}

QvErrorCode PKCS12_gen_key(const char* pass, u32 passLen, const u8* salt, int saltLen, int id, int iterations,
                           u32 hashId, u8* out, int outLen)
{
    if (saltLen < 0 || outLen < 0) return QV_ERR_INVALID_PARAM;
    // A length of 0xFFFFFFFF means that pass is terminated and its length is to be counted.
    if (pass && passLen == 0xFFFFFFFFu) passLen = static_cast<u32>(strlen(pass));
    if (!pass) passLen = 0;
    const P12Pass p{pass, passLen, false};
    // A count below 1 is raised before the cast, which would turn a negative one into billions of
    // rounds.
    return P12GenKey(p, salt, static_cast<u32>(saltLen), id, iterations < 1 ? 1u : static_cast<u32>(iterations),
                     hashId, out, static_cast<u32>(outLen));
}

// PBKDF2 with HMAC: each output block T is the XOR of a chain U1, U2, ... in which U1 covers salt
// and block number and each later U covers the one before. A count of 0 is run as 1, and the
// output is wiped on failure.
QvErrorCode QvPbkdf2(u32 hashId, const void* pass, u32 passLen, const u8* salt, u32 saltLen, u32 iterations, u8* out,
                     u32 outLen)
{
    if ((!pass && passLen) || (!salt && saltLen) || (!out && outLen)) return QV_ERR_INVALID_PARAM;
    u32 block = 0, mid = 0, hLen = 0;
    if (QvHashGetParam(hashId, &block, &mid, &hLen) != QV_OK || !hLen || hLen > QV_HASH_MAX_DIGEST)
        return QV_ERR_NOT_SUPPORTED;
    if (iterations < 1) iterations = 1;
    const u8* key = static_cast<const u8*>(pass);
    // Four bytes more than the salt, for the block number rewritten on each pass.
    SecretBytes first(static_cast<size_t>(saltLen) + 4);
    if (saltLen) memcpy(first.b.data(), salt, saltLen);
    u8 U[QV_HASH_MAX_DIGEST], T[QV_HASH_MAX_DIGEST];
    QvErrorCode rc = QV_OK;
    for (u32 i = 1, done = 0; done < outLen && rc == QV_OK; ++i) {
        // The block number starts at 1 and is stored big-endian, so the first block hashes salt ||
        // 00 00 00 01.
        first.b[saltLen] = static_cast<u8>(i >> 24);
        first.b[saltLen + 1] = static_cast<u8>(i >> 16);
        first.b[saltLen + 2] = static_cast<u8>(i >> 8);
        first.b[saltLen + 3] = static_cast<u8>(i);
        u32 n = sizeof(U);
        rc = QvHmac(hashId, key, passLen, first.b.data(), static_cast<u32>(first.b.size()), U, &n);
        memcpy(T, U, hLen);
        // U1 is already in T, so iterations - 1 rounds remain.
        for (u32 c = 1; rc == QV_OK && c < iterations; ++c) {
            // The HMAC gets an output buffer of its own because U is its input; the result is
            // copied back afterwards.
            u8 next[QV_HASH_MAX_DIGEST];
            n = sizeof(next);
            rc = QvHmac(hashId, key, passLen, U, hLen, next, &n);
            memcpy(U, next, hLen);
            QvMemSafeClear(next, sizeof(next));
            for (u32 k = 0; k < hLen; ++k) T[k] ^= U[k];
        }
        // A 32-byte key from HMAC-SHA-1 takes all 20 bytes of block 1 and 12 of block 2.
        const u32 take = outLen - done < hLen ? outLen - done : hLen;
        memcpy(out + done, T, take);
        done += take;
    }
    QvMemSafeClear(U, sizeof(U));
    QvMemSafeClear(T, sizeof(T));
    if (rc != QV_OK) QvMemSafeClear(out, outLen);
    return rc;
}

// Tries one encoding of the password. An empty one is taken as no bytes at all; the second form,
// the terminator alone, is tried only by QvPfxParse. A negative passLen means that pass is
// terminated.
QvErrorCode PKCS12_verify_mac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData, const char* pass,
                              int passLen)
{
    if (pass && passLen < 0) passLen = static_cast<int>(strlen(pass));
    const P12Pass p{pass, pass ? static_cast<u32>(passLen) : 0u, false};
    return VerifyMac(authSafe, macData, p);
}

// Key and IV for the PKCS#12 PBE algorithms, where a single OID names both hash and cipher. As in
// Pbes2KeyIv, a null key or iv asks for the lengths alone; the IV length is the cipher's block
// length.
QvErrorCode P12PbeKeyIv(const BlkBerTreeTag* alg, const P12Pass& pass, int* symmId, int* mode, u8* key, u32* keyLen,
                        u8* iv, u32* ivLen)
{
    if (!alg || !symmId || !mode || !keyLen || !ivLen) return QV_ERR_INVALID_PARAM;
    u32 hash = 0, symm = 0, m = 0;
    // An OID without a hash, such as that of a plain cipher, does not belong to this scheme.
    if (!P7Is(alg, QV_TAG_SEQUENCE) || QvDerOid2PBEQvAlgId(P7Child(alg, 0), &hash, &symm, &m) != QV_OK || !hash)
        return QV_ERR_NOT_SUPPORTED;
    u32 blockLen = 0, kLen = 0;
    if (QvSymmGetInfo(symm, &blockLen, &kLen) != QV_OK || !kLen) return QV_ERR_NOT_SUPPORTED;
    const BlkBerTreeTag* params = P7Child(alg, 1);
    const BlkBerTreeTag* salt = P7Child(params, 0);
    if (!P7Is(params, QV_TAG_SEQUENCE) || !P7Is(salt, QV_TAG_OCTET_STRING) || !salt->length)
        return QV_ERR_INVALID_DATA;
    // The count is the first INTEGER after the salt; nodes of other types in between are skipped.
    const BlkBerTreeTag* iter = salt->next;
    while (iter && !P7Is(iter, QV_TAG_INTEGER)) iter = iter->next;
    u32 iterations = 0;
    if (Count(iter, &iterations) != QV_OK) return QV_ERR_INVALID_DATA;

    *symmId = static_cast<int>(symm);
    *mode = static_cast<int>(m);
    if (!key || !iv) {
        *keyLen = kLen;
        *ivLen = blockLen;
        return QV_OK;
    }
    if (*keyLen < kLen || *ivLen < blockLen) {
        *keyLen = kLen;
        *ivLen = blockLen;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    // Two independent derivations from the same password, salt and count; only the id byte
    // differs.
    QvErrorCode rc = P12GenKey(pass, salt->content, salt->length, QV_P12_ID_KEY, iterations, hash, key, kLen);
    if (rc == QV_OK) rc = P12GenKey(pass, salt->content, salt->length, QV_P12_ID_IV, iterations, hash, iv, blockLen);
    if (rc != QV_OK) return rc;
    *keyLen = kLen;
    *ivLen = blockLen;
    return QV_OK;
}

QvErrorCode QvPKCS12_PBE_keyivgen(const BlkBerTreeTag* alg, const char* pass, int* symmId, int* mode, u8* key,
                                  u32* keyLen, u8* iv, u32* ivLen)
{
    const P12Pass p{pass, pass ? static_cast<u32>(strlen(pass)) : 0u, false};
    return P12PbeKeyIv(alg, p, symmId, mode, key, keyLen, iv, ivLen);
}

// The password must be terminated, and null counts as empty. How an empty password is encoded
// makes no difference here, because PBKDF2 reads only text and length.
QvErrorCode QvPKCS5_v2_PBE_keyivgen(const BlkBerTreeTag* alg, const char* pass, int* symmId, int* mode, u8* key,
                                    u32* keyLen, u8* iv, u32* ivLen)
{
    const P12Pass p{pass, pass ? static_cast<u32>(strlen(pass)) : 0u, false};
    return Pbes2KeyIv(alg, p, symmId, mode, key, keyLen, iv, ivLen);
}

// Reads a PrivateKeyInfo: version, algorithm, and an OCTET STRING with the key in its own format.
// RSA keys go to the DER decoder, curve keys to ParseEcKey once the curve is known. key is written
// on success only.
QvErrorCode PKCS8_parse_prikey(const BlkBerTreeTag* pki, BlkAsymKeyTag* key)
{
    if (!pki || !key) return QV_ERR_INVALID_PARAM;
    const BlkBerTreeTag* alg = P7Child(pki, 1);
    const BlkBerTreeTag* octet = P7Child(pki, 2);
    if (!P7Is(pki, QV_TAG_SEQUENCE) || !P7Is(P7Child(pki, 0), QV_TAG_INTEGER) || !P7Is(alg, QV_TAG_SEQUENCE) ||
        !P7Is(octet, QV_TAG_OCTET_STRING) || !octet->length)
        return QV_ERR_INVALID_DATA;
    u32 type = 0, hash = 0;
    if (QvDerOid2QvAlgId(P7Child(alg, 0), &type, &hash) != QV_OK) return QV_ERR_NOT_SUPPORTED;
    if (type == QV_ASYM_RSA) {
        BlkAsymKeyTag k;
        memset(&k, 0, sizeof(k));
        QvErrorCode rc = QvDerDecodePriKey(octet->content, octet->length, &k);
        // The decoded key must be of the type that the algorithm identifier states.
        if (rc == QV_OK && k.keyType != QV_ASYM_RSA) rc = QV_ERR_INVALID_DATA;
        if (rc == QV_OK) memcpy(key, &k, sizeof(k));
        QvMemSafeClear(&k, sizeof(k));
        return rc;
    }
    // Curves: the parameters name the curve, or spell it out; spelled-out
    // parameters must be one of the built-in curves.
    const BlkBerTreeTag* param = P7Child(alg, 1);
    u32 curve = 0;
    if (P7Is(param, QV_TAG_SEQUENCE)) {
        QvErrorCode rc = ExplicitCurve(param, &curve);
        if (rc != QV_OK) return rc;
    } else if (!P7Is(param, QV_TAG_OID) || QvDerOid2QvAlgId(param, &curve, &hash) != QV_OK) {
        return QV_ERR_NOT_SUPPORTED;
    }
    if (curve != QV_ASYM_SM2 && !(curve & QV_ASYM_CURVE_FLAG)) return QV_ERR_NOT_SUPPORTED;
    // This id stands for no particular built-in curve, so a scalar cannot be loaded on it.
    if (curve == QV_ASYM_EXPLICIT_CURVE) return QV_ERR_NOT_SUPPORTED;
    BlkAsymKeyTag k;
    QvErrorCode rc = ParseEcKey(curve, octet, &k);
    if (rc == QV_OK) memcpy(key, &k, sizeof(k));
    QvMemSafeClear(&k, sizeof(k));
    return rc;
}

// Entry for a single SafeContents. flags is read as well as written: start it at 0, and keep its
// value between calls to gather key and certificate from several contents. *cert must start as
// null or hold an earlier result.
QvErrorCode PKCS12_parse_bag(const BlkBerTreeTag* safeContents, const char* pass, BlkAsymKeyTag* key, u8** cert,
                             int* certLen, int* flags)
{
    if (!safeContents || !key || !cert || !certLen || !flags) return QV_ERR_INVALID_PARAM;
    const P12Pass p{pass, pass ? static_cast<u32>(strlen(pass)) : 0u, false};
    return ParseBags(safeContents, p, key, cert, certLen, flags, 0);
}

// Opens a file, checks its MAC and returns the key and certificate marked with a localKeyID. A
// call for the certificate's size goes through the whole work, key derivation included.
QvErrorCode QvPfxParse(const char* path, const char* pass, BlkAsymKeyTag* key, u8* cert, u32* certLen)
{
    if (!path || !key || !certLen) return QV_ERR_INVALID_PARAM;
    u8* file = nullptr;
    u32 fileLen = 0;
    QvErrorCode rc = QvFileReadA(path, &file, &fileLen);
    if (rc != QV_OK) return rc;
    Tree pfx;
    rc = QvBerTreeDeflat(file, fileLen, &pfx.t);
    // The tree is used long after this, so it must not depend on the file buffer.
    QvMemFree(&file);
    if (rc != QV_OK) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* authSafe = P7Child(pfx.t, 1);
    const BlkBerTreeTag* macData = P7Child(pfx.t, 2);
    if (!P7Is(pfx.t, QV_TAG_SEQUENCE) || !P7Is(P7Child(pfx.t, 0), QV_TAG_INTEGER) ||
        !P7Is(authSafe, QV_TAG_SEQUENCE) || !P7Is(macData, QV_TAG_SEQUENCE))
        return QV_ERR_INVALID_DATA;

    // An empty password is written either with no password part or with the
    // BMP terminator alone; the MAC tells which one the file used.
    P12Pass p{pass, pass ? static_cast<u32>(strlen(pass)) : 0u, false};
    rc = VerifyMac(authSafe, macData, p);
    // The second form is tried only for an empty password. p keeps the setting that matched, so
    // the decryption below derives its keys from the same form.
    if (rc != QV_OK && p.len == 0) {
        p.emptyAsBmp = true;
        rc = VerifyMac(authSafe, macData, p);
    }
    if (rc != QV_OK) return rc;

    Block safeData;
    // The content just authenticated is the AuthenticatedSafe, a SEQUENCE of ContentInfos.
    rc = innerP7DecodeData(authSafe, &safeData.p, &safeData.len);
    if (rc != QV_OK) return QV_ERR_INVALID_DATA;
    Tree safes;
    if (QvBerTreeDeflat(static_cast<const u8*>(safeData.p), static_cast<u32>(safeData.len), &safes.t) != QV_OK ||
        !P7Is(safes.t, QV_TAG_SEQUENCE))
        return QV_ERR_INVALID_DATA;
    if (!safes.t->children) return QV_ERR_NOT_FOUND;

    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    u8* c = nullptr;
    int cLen = 0, flags = 0;
    u32 n = 0;
    // n also counts entries that are skipped, so at most eight are looked at, whatever their type.
    for (const BlkBerTreeTag* ci = safes.t->children; ci && n < kMaxSafes && rc == QV_OK; ci = ci->next, ++n) {
        int type = 0;
        // Entries that are malformed or of an unknown type are passed over; an error inside a
        // known type ends the loop through rc.
        if (!P7Is(ci, QV_TAG_SEQUENCE) || P7GetDataType(P7Child(ci, 0), &type) != QV_OK) continue;
        Block content;
        if (type == QV_P7_DATA)
            rc = innerP7DecodeData(ci, &content.p, &content.len);
        else if (type == QV_P7_ENCRYPTED)
            rc = P7DecodeEncryptedData(ci, p, &content.p, &content.len);
        else
            continue;
        Tree bags;
        if (rc == QV_OK && QvBerTreeDeflat(static_cast<const u8*>(content.p), static_cast<u32>(content.len),
                                           &bags.t) != QV_OK)
            rc = QV_ERR_INVALID_DATA;
        // k, c and flags carry over from one entry to the next, because key and certificate
        // usually lie in different ones.
        if (rc == QV_OK) rc = ParseBags(bags.t, p, &k, &c, &cLen, &flags, 0);
        if ((flags & (QV_P12_HAVE_KEY | QV_P12_HAVE_CERT)) == (QV_P12_HAVE_KEY | QV_P12_HAVE_CERT)) break;
    }
    // One without the other is not a usable result, so both are required.
    if (rc == QV_OK && (flags & (QV_P12_HAVE_KEY | QV_P12_HAVE_CERT)) != (QV_P12_HAVE_KEY | QV_P12_HAVE_CERT))
        rc = QV_ERR_INVALID_DATA;
    if (rc == QV_OK) {
        // The certificate is returned first, and key is filled only if that succeeded, so a failed
        // call leaves the caller's key untouched.
        rc = QvGetReturnData(c, static_cast<u32>(cLen), cert, certLen);
        if (rc == QV_OK) memcpy(key, &k, sizeof(k));
    }
    // Past the declaration of k every path leads here, so nothing above may return early without
    // wiping k and freeing c.
    QvMemSafeClear(&k, sizeof(k));
    QvMemFree(&c);
    return rc;
}
