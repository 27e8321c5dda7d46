// The two key-envelope forms of the CFCA certification authority: an RSA
// recipient gets a 3DES session key under its public key and the key pair's
// private key DER under the session key; an SM2 recipient gets the SM2 pair
// itself SM2-encrypted.  A third reader takes an SM2 enveloped key spelled
// out as consecutive elements.
#include <cstring>
#include <vector>

#include "QvAsymKey.h"
#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerKey.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvP12Priv.h"
#include "QvP7.h"
#include "QvSymm.h"

namespace {

// This OID goes into an RSA envelope whatever type the wrapped key pair has, since it names the
// recipient's algorithm and not that of the pair.
const char kOidRsa[] = "1.2.840.113549.1.1.1";

// Symmetric algorithms an RSA envelope may name.
struct SymmOidRow {
    int symmId;
    const char* oid;
};
// Both directions search this table: encoding turns an id into an OID, decoding an OID into an id.
// The decoder uses 0 for "no match", so a row must never carry id 0.
const SymmOidRow kSymmOids[] = {
    {4, "1.3.6.1.4.1.4929.1.7"},  // three-key 3DES
};

// Room offered to the private key encoder. The buffer holding the DER is 64 bytes larger, so that
// PKCS#5 padding, which adds at most one cipher block, fits behind the longest DER.
constexpr u32 kMaxPriKeyDer = 4096;
constexpr u32 kSm2Len = 32;

using Der = std::vector<u8>;

// A byte vector wiped before it is released.
struct Secret {
    // The size is fixed at construction and the code then writes in place. Growing the vector
    // later could reallocate it and release the old storage unwiped.
    Der b;
    explicit Secret(size_t n = 0) : b(n) {}
    ~Secret()
    {
        if (!b.empty()) QvMemSafeClear(b.data(), static_cast<u32>(b.size()));
    }
};

struct Tree {
    // Owns the parsed tree and frees it on every return path. Node pointers and their content die
    // with it, so results are copied into blocks of their own first.
    BlkBerTreeTag* t = nullptr;
    ~Tree() { QvBerTreeFree(t); }
};

// Writes tag, length and content at the end of out; version 1, for example, becomes 02 01 01. data
// must not point into out, because the insertion may move its storage.
void AppendTlv(Der* out, u16 tag, const u8* data, u32 len)
{
    u8 head[8];
    u32 h = QvBerEncodeTag(tag, head);
    h += QvBerEncodeLen(len, head + h);
    out->insert(out->end(), head, head + h);
    out->insert(out->end(), data, data + len);
}

// No tag or length is added here: what QvDerOidStr2Hex writes is appended as the whole element. n
// goes in as the room of der and comes back as the bytes used. On failure out is unchanged.
QvErrorCode AppendOid(Der* out, const char* dotted)
{
    u8 der[64];
    u32 n = sizeof(der);
    QvErrorCode rc = QvDerOidStr2Hex(dotted, der, &n);
    if (rc == QV_OK) out->insert(out->end(), der, der + n);
    return rc;
}

// Copies the vector into a QvMemAlloc block that the caller owns. The outputs are set only after
// the allocation succeeded.
QvErrorCode Hand(const Der& der, u8** out, int* outLen)
{
    void* block = nullptr;
    QvErrorCode rc = QvMemAlloc(&block, der.data(), static_cast<u32>(der.size()));
    if (rc != QV_OK) return rc;
    *out = static_cast<u8*>(block);
    *outLen = static_cast<int>(der.size());
    return QV_OK;
}

// keyLen counts bytes here, so these are moduli of 1024, 2048 and 4096 bits.
bool RsaKeyUsable(const BlkAsymKeyTag* k)
{
    return k->keyLen == 128 || k->keyLen == 256 || k->keyLen == 512;
}

// Each step runs only while rc is still QV_OK, and out is touched only once both ciphertexts and
// both OIDs are ready.
QvErrorCode RsaEnvelope(const BlkAsymKeyTag* recipient, int symmId, const BlkAsymKeyTag* keyPair, Der* out)
{
    const char* symmOid = nullptr;
    for (const SymmOidRow& r : kSymmOids)
        if (r.symmId == symmId) symmOid = r.oid;
    if (!symmOid || !RsaKeyUsable(recipient)) return QV_ERR_INVALID_PARAM;
    u32 block = 0, keyLen = 0;
    QvErrorCode rc = QvSymmGetInfo(static_cast<u32>(symmId), &block, &keyLen);
    if (rc != QV_OK || !keyLen || !block) return QV_ERR_INVALID_PARAM;

    // The session key, PKCS#1 type 2 under the recipient's public key.
    const u32 modLen = recipient->keyLen;
    // Both the session key and its padded form reveal the secret, so both are wiped on return.
    Secret session(keyLen), padded(modLen);
    QvGetRand(session.b.data(), keyLen);
    u32 n = modLen;
    // Padding to exactly modLen bytes gives a block with a leading 00, which keeps its value below
    // the modulus as RSA requires.
    rc = QvPadding(session.b.data(), keyLen, QV_PAD_PKCS1_TYPE2, modLen, padded.b.data(), &n);
    Der encKey(modLen);
    u32 encKeyLen = modLen;
    if (rc == QV_OK) rc = QvAsymEnc(recipient, padded.b.data(), modLen, encKey.data(), &encKeyLen);

    // The private key DER, PKCS#5 padded and enciphered in ECB mode.
    Secret pri(kMaxPriKeyDer + 64);
    // On input priLen is the room, on output the length of the DER.
    u32 priLen = kMaxPriKeyDer;
    if (rc == QV_OK) rc = QvDerEncodePriKey(keyPair, pri.b.data(), &priLen);
    u32 paddedLen = static_cast<u32>(pri.b.size());
    // Padding happens in place, which the appending modes of QvPadding allow. With 8-byte blocks a
    // DER of 1190 bytes gets two bytes of value 2 and paddedLen becomes 1192.
    if (rc == QV_OK) rc = QvPadding(pri.b.data(), priLen, QV_PAD_PKCS5, block, pri.b.data(), &paddedLen);
    Der encData(paddedLen);
    u32 encDataLen = paddedLen;
    if (rc == QV_OK)
        rc = QvSymmEncEcb(static_cast<u32>(symmId), session.b.data(), pri.b.data(), paddedLen, encData.data(),
                          &encDataLen);
    if (rc != QV_OK) return rc;

    Der body;
    const u8 version[] = {1};
    AppendTlv(&body, QV_TAG_INTEGER, version, 1);
    rc = AppendOid(&body, kOidRsa);
    if (rc == QV_OK) rc = AppendOid(&body, symmOid);
    if (rc != QV_OK) return rc;
    AppendTlv(&body, QV_TAG_OCTET_STRING, encKey.data(), encKeyLen);
    AppendTlv(&body, QV_TAG_OCTET_STRING, encData.data(), encDataLen);
    // The SEQUENCE header needs the total length, so the elements are collected in body first and
    // wrapped last.
    out->clear();
    AppendTlv(out, QV_TAG_SEQUENCE, body.data(), static_cast<u32>(body.size()));
    return QV_OK;
}

// Only the recipient's x and y are used, while the wrapped pair must be SM2 and supplies its
// private d as well. The symmetric id plays no part in this form.
QvErrorCode Sm2Envelope(const BlkAsymKeyTag* recipient, const BlkAsymKeyTag* keyPair, Der* out)
{
    if (recipient->keyLen != kSm2Len || keyPair->keyType != QV_ASYM_SM2 || keyPair->keyLen != kSm2Len)
        return QV_ERR_INVALID_PARAM;
    Secret plain(3 * kSm2Len);
    memcpy(plain.b.data(), keyPair->sm2.x, kSm2Len);
    memcpy(plain.b.data() + kSm2Len, keyPair->sm2.y, kSm2Len);
    memcpy(plain.b.data() + 2 * kSm2Len, keyPair->sm2.d, kSm2Len);
    // SM2 adds a curve point of 64 or 65 bytes and a 32-byte hash to the 96 plaintext bytes, so
    // 224 bytes leave room to spare.
    u8 cipher[3 * kSm2Len + 128];
    u32 n = sizeof(cipher);
    QvErrorCode rc = QvSm2Enc(recipient->sm2.x, recipient->sm2.y, plain.b.data(), 3 * kSm2Len, cipher, &n);
    if (rc != QV_OK) return rc;
    out->clear();
    AppendTlv(out, QV_TAG_OCTET_STRING, cipher, n);
    return QV_OK;
}

// Accepts only a non-empty OCTET STRING. The copy lets the result outlive the tree.
QvErrorCode CopyNode(const BlkBerTreeTag* n, u8** out, int* outLen)
{
    if (!P7Is(n, QV_TAG_OCTET_STRING) || !n->length) return QV_ERR_INVALID_PARAM;
    return Hand(Der(n->content, n->content + n->length), out, outLen);
}

// One element of the SM2 sequence: its tag and content.
struct Piece {
    u16 tag = 0;
    // Points into the caller's input and owns nothing, so it is valid only as long as that buffer.
    const u8* content = nullptr;
    u32 length = 0;
};

// Steps over one element and reports its tag without judging it. An element 02 20 with 32 content
// bytes has h 2 and length 32, so the cursor moves by 34. On failure the cursor stays where it
// was.
QvErrorCode NextPiece(const u8** at, u32* remain, Piece* p)
{
    u32 h = 0;
    if (QvDerGetTagAndLen(*at, *remain, &p->tag, &p->length, &h) != QV_OK) return QV_ERR_INVALID_PARAM;
    p->content = *at + h;
    *at += h + p->length;
    *remain -= h + p->length;
    return QV_OK;
}

// A 32-byte value, or 33 bytes with a leading byte (a sign or unused-bit
// octet) that is dropped.
const u8* Value32(const Piece& p)
{
    if (p.length == kSm2Len) return p.content;
    if (p.length == kSm2Len + 1) return p.content + 1;
    // The caller treats null as malformed input.
    return nullptr;
}

}  // namespace

QvErrorCode QvCfcaEnvelopData(const BlkAsymKeyTag* recipient, int symmId, const BlkAsymKeyTag* keyPair, u8** out,
                              int* outLen)
{
    if (!recipient || !keyPair || !out || !outLen) return QV_ERR_INVALID_PARAM;
    Der der;
    QvErrorCode rc;
    // The recipient's key type alone selects the envelope form; the type of keyPair is left to the
    // chosen builder.
    if (recipient->keyType == QV_ASYM_RSA)
        rc = RsaEnvelope(recipient, symmId, keyPair, &der);
    else if (recipient->keyType == QV_ASYM_SM2)
        rc = Sm2Envelope(recipient, keyPair, &der);
    else
        rc = QV_ERR_INVALID_PARAM;
    return rc == QV_OK ? Hand(der, out, outLen) : rc;
}

QvErrorCode QvCfcaEnvelopDataDecode(const u8* der, int length, int* asymType, int* symmId, u8** encKey,
                                    int* encKeyLen, u8** encData, int* encDataLen)
{
    if (!der || length <= 0 || !asymType || !symmId || !encKey || !encKeyLen || !encData || !encDataLen)
        return QV_ERR_INVALID_PARAM;
    Tree t;
    if (QvBerTreeDeflat(der, static_cast<u32>(length), &t.t) != QV_OK) return QV_ERR_INVALID_PARAM;
    const BlkBerTreeTag* root = t.t;
    // The constructed bit tells the forms apart: the RSA envelope is a SEQUENCE, the SM2 one a
    // primitive OCTET STRING.
    if (!root->constructed) {
        // The SM2 form: the ciphertext alone.
        if (!root->length) return QV_ERR_INVALID_PARAM;
        u8* data = nullptr;
        int dataLen = 0;
        QvErrorCode rc = Hand(Der(root->content, root->content + root->length), &data, &dataLen);
        if (rc != QV_OK) return rc;
        *asymType = QV_ASYM_SM2;
        *symmId = 0;
        *encKey = nullptr;
        *encKeyLen = 0;
        *encData = data;
        *encDataLen = dataLen;
        return QV_OK;
    }

    // version, asymmetric OID, symmetric OID, encrypted key, encrypted data.
    u32 type = 0, hash = 0;
    // Children count from zero, so 1 is the asymmetric OID, after the version.
    if (!P7Is(P7Child(root, 1), QV_TAG_OID) || QvDerOid2QvAlgId(P7Child(root, 1), &type, &hash) != QV_OK)
        return QV_ERR_INVALID_PARAM;
    // A general curve type is reported as SM2, so the caller sees one value for both.
    if (type == QV_ASYM_ECC) type = QV_ASYM_SM2;
    int symm = 0;
    for (const SymmOidRow& r : kSymmOids)
        if (P7OidIs(P7Child(root, 2), r.oid)) symm = r.symmId;
    if (!symm) return QV_ERR_INVALID_PARAM;
    u8 *key = nullptr, *data = nullptr;
    int keyLen = 0, dataLen = 0;
    QvErrorCode rc = CopyNode(P7Child(root, 3), &key, &keyLen);
    if (rc == QV_OK) rc = CopyNode(P7Child(root, 4), &data, &dataLen);
    if (rc != QV_OK) {
        // Only key can be held here, because copying data is the last step that can fail.
        QvMemFree(&key);
        return rc;
    }
    *asymType = static_cast<int>(type);
    *symmId = symm;
    *encKey = key;
    *encKeyLen = keyLen;
    *encData = data;
    *encDataLen = dataLen;
    return QV_OK;
}

QvErrorCode QvCfcaSm2EnvelopDataDecode(const u8* der, int length, int* algorithm, u8** sm2Cipher, u32* sm2CipherLen,
                                       u8** pubKey, int* pubKeyLen, u8** encPriKey, int* encPriKeyLen)
{
    if (!der || length <= 0 || !algorithm || !sm2Cipher || !sm2CipherLen || !pubKey || !pubKeyLen || !encPriKey ||
        !encPriKeyLen)
        return QV_ERR_INVALID_PARAM;
    const u8* at = der;
    u32 remain = static_cast<u32>(length);
    Piece oid, x, y, hash, cipher, pub, pri;
    // The order of this list is the order of the elements in the input, which has no enclosing
    // SEQUENCE.
    for (Piece* p : {&oid, &x, &y, &hash, &cipher, &pub, &pri})
        if (NextPiece(&at, &remain, p) != QV_OK) return QV_ERR_INVALID_PARAM;

    if (oid.tag != QV_TAG_OID) return QV_ERR_INVALID_PARAM;
    // QvDerOid2QvAlgId takes a tree node, so the bare OID content is wrapped in one.
    Tree oidNode;
    if (QvBerTreeNew(QV_TAG_OID, oid.length, oid.content, &oidNode.t) != QV_OK) return QV_ERR_INVALID_PARAM;
    u32 type = 0, unusedHash = 0;
    if (QvDerOid2QvAlgId(oidNode.t, &type, &unusedHash) != QV_OK) return QV_ERR_INVALID_PARAM;

    const u8* xv = Value32(x);
    const u8* yv = Value32(y);
    const u8* hv = Value32(hash);
    const u8* pv = Value32(pri);
    // The public key is 00 04 x y (unused-bit octet, point form).
    if (!xv || !yv || !hv || !pv || pub.length != 2 + 2 * kSm2Len) return QV_ERR_INVALID_PARAM;
    const u8* ct = cipher.content;
    u32 ctLen = cipher.length;
    // An odd length is taken to include one leading extra octet: 33 bytes give 32. A single byte
    // leaves nothing and is refused below.
    if (ctLen % 2) ++ct, --ctLen;
    if (!ctLen) return QV_ERR_INVALID_PARAM;

    // C1 || C2 || C3, in a block sized to hold it whatever the ciphertext length.
    Der joined;
    // The input has the hash before the ciphertext, the output has it last. A 32-byte ciphertext
    // gives 32 + 32 + 32 + 32 = 128 bytes.
    joined.reserve(3 * kSm2Len + ctLen);
    joined.insert(joined.end(), xv, xv + kSm2Len);
    joined.insert(joined.end(), yv, yv + kSm2Len);
    joined.insert(joined.end(), ct, ct + ctLen);
    joined.insert(joined.end(), hv, hv + kSm2Len);
    u8 *c = nullptr, *p = nullptr, *k = nullptr;
    int cLen = 0, pLen = 0, kLen = 0;
    QvErrorCode rc = Hand(joined, &c, &cLen);
    if (rc == QV_OK) rc = Hand(Der(pub.content + 2, pub.content + pub.length), &p, &pLen);
    if (rc == QV_OK) rc = Hand(Der(pv, pv + kSm2Len), &k, &kLen);
    // Any of the three copies may have failed, so all are released and no output is set. The
    // pointers start as null, so one never filled holds no stray address.
    if (rc != QV_OK) {
        QvMemFree(&c);
        QvMemFree(&p);
        QvMemFree(&k);
        return rc;
    }
    *algorithm = static_cast<int>(type);
    *sm2Cipher = c;
    *sm2CipherLen = static_cast<u32>(cLen);
    *pubKey = p;
    *pubKeyLen = pLen;
    *encPriKey = k;
    *encPriKeyLen = kLen;
    return QV_OK;
}
