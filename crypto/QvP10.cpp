// PKCS#10 certification requests.
#include "QvP10.h"

#include <cstring>
#include <string>
#include <vector>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerKey.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvHash.h"
#include "QvSettings.h"

// Builds PKCS#10 certification requests for RSA, SM2 and named-curve keys, and reads them back
// with their signature checked. A BlkP10ReqTag collects subject, keys and signature; keySet,
// secondSet and signedFlag tell later calls which parts are in place. The caller sets subject and
// key, has the bytes from QvP10ReqGetInfo signed elsewhere, hands the signature to
// QvP10ReqSetSignature and fetches the result from QvP10ReqGetSignedRequest.
// QvP10MakeRequestInfoEx and QvP10BuildSignedRequest cover the same two steps without a lasting
// object, and both ways end in Assemble. QvP10ParseRequest goes from DER back to keys and subject.
struct BlkP10ReqTag {
    char* subject;
    BlkAsymKeyTag key;
    u32 keySet;
    u8 signature[512];
    u32 signatureLen;
    BlkAsymKeyTag second;
    u32 secondSet;
    u32 mode;
    u32 hashId;
    u8 algId[64];
    u32 algIdLen;
    u32 signedFlag;
};

namespace {

const char kOidChallenge[] = "1.2.840.113549.1.9.7";
const char kOidSecondKey[] = "1.2.840.113549.1.9.63";

// One permitted pairing of key class and hash; a pair without a row cannot be signed, because
// QvP10SignAlgOid then returns null and its callers refuse.
struct SignAlgRow {
    u32 keyClass;  // 1 RSA, 2 SM2, 0x100 any named curve
    u32 hashId;
    const char* oid;
};
// SM2 goes with SM3 alone, while RSA also takes SM3 through an OID of its own. The named-curve row
// with hash 0 gives an OID that names no particular hash.
const SignAlgRow kSignAlgs[] = {
    {1, QV_HASH_MD5, "1.2.840.113549.1.1.4"},     {1, QV_HASH_SHA1, "1.2.840.113549.1.1.5"},
    {1, QV_HASH_SHA256, "1.2.840.113549.1.1.11"}, {1, QV_HASH_SHA384, "1.2.840.113549.1.1.12"},
    {1, QV_HASH_SHA512, "1.2.840.113549.1.1.13"}, {1, QV_HASH_SM3, "1.2.156.10197.1.504"},
    {2, QV_HASH_SM3, "1.2.156.10197.1.501"},      {0x100, 0, "1.2.840.10045.4.3"},
    {0x100, QV_HASH_SHA1, "1.2.840.10045.4.1"},   {0x100, QV_HASH_SHA256, "1.2.840.10045.4.3.2"},
    {0x100, QV_HASH_SHA384, "1.2.840.10045.4.3.3"}, {0x100, QV_HASH_SHA512, "1.2.840.10045.4.3.4"},
};

// SM2 second-key blob: a fixed header, then x and y each in a 64-byte field.
const u8 kSm2BlobHead[8] = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
// 8 header bytes + 64 for x + 64 for y = 136, so x starts at offset 8 and y at 8 + 64 = 72.
// ParseSecondKey depends on the same offsets.
constexpr u32 kSm2BlobLen = 136;

// Room for a whole request; the info takes at most kMaxInfo of it.
constexpr u32 kReqRoom = 4096;
constexpr u32 kMaxInfo = 4091;

// Owns one tree and frees it at scope exit, which lets the builders below return early. Fill it
// through &node.t only while t is null, since an old pointer would be overwritten and not freed.
// Do not copy a Node: both copies would free the same tree.
struct Node {
    BlkBerTreeTag* t = nullptr;
    ~Node() { QvBerTreeFree(t); }
    BlkBerTreeTag* release()
    {
        // Clearing t hands the tree to the caller, and the destructor no longer frees it.
        BlkBerTreeTag* r = t;
        t = nullptr;
        return r;
    }
};

// Adds child to parent; the child is owned by the parent afterwards, or freed.
QvErrorCode Add(BlkBerTreeTag* parent, BlkBerTreeTag* child)
{
    // A null child counts as a failed allocation, so the caller needs no test of its own.
    if (!child) return QV_ERR_NO_MEMORY;
    QvErrorCode rc = QvBerTreeAddChild(parent, child);
    // Callers pass child.release() and have given up their pointer by now, so a child that was not
    // attached would leak here.
    if (rc != QV_OK) QvBerTreeFree(child);
    return rc;
}

// Bytes in one coordinate of a curve key. The 0 for other types is the refusal that KeyAcceptable
// and SignatureLen build on.
u32 CurveLen(u32 type)
{
    if (type == QV_ASYM_SM2) return 32;
    if (type & QV_ASYM_CURVE_FLAG) return QvEccGetModLen(type);
    return 0;
}

// Serialises a tree in two passes: the first, without a buffer, asks for the size, the second
// fills the vector. After a failed second pass the vector already has its size but no valid
// content, so look at the return code first.
QvErrorCode Flat(const BlkBerTreeTag* node, std::vector<u8>* out)
{
    u32 n = 0;
    QvErrorCode rc = QvBerTreeFlat(node, nullptr, &n);
    if (rc != QV_OK) return rc;
    out->resize(n);
    return QvBerTreeFlat(node, out->data(), &n);
}

// Attribute SEQUENCE { OID, SET { value } }; value is owned afterwards.
QvErrorCode NewAttribute(const char* oid, BlkBerTreeTag* value, BlkBerTreeTag** out)
{
    Node seq, set, id;
    QvErrorCode rc = QvDerTreeNewSequence(&seq.t);
    if (rc == QV_OK) rc = QvDerTreeNewSet(&set.t);
    // No Add has taken value yet, so it must be freed here to keep the promise that the caller no
    // longer owns it.
    if (rc != QV_OK) {
        QvBerTreeFree(value);
        return rc;
    }
    // From here on value belongs to the set or has been freed by Add, whatever the result, and the
    // Nodes clean up the rest.
    rc = Add(set.t, value);
    if (rc == QV_OK) rc = QvDerTreeNewOid(oid, &id.t);
    if (rc == QV_OK) rc = Add(seq.t, id.release());
    if (rc == QV_OK) rc = Add(seq.t, set.release());
    // The output is written on full success only, so a caller's Node stays null after a failure.
    if (rc == QV_OK) *out = seq.release();
    return rc;
}

// Serialises SEQUENCE { version 0, subject, public key info, [0] attributes }. Each step runs only
// while rc is QV_OK, so the first error is the one returned, and pieces not yet attached are freed
// by their Nodes. The subject must be non-null, which the callers check.
QvErrorCode BuildInfo(BlkP10ReqTag* req, std::vector<u8>* out)
{
    Node info, version, subject, spki, attrs;
    QvErrorCode rc = QvDerTreeNewSequence(&info.t);
    if (rc == QV_OK) rc = QvDerTreeNewInteger(0, &version.t);
    if (rc == QV_OK) rc = QvDerTreeNewSubjectSequence(req->subject, static_cast<u32>(strlen(req->subject)), &subject.t);
    // QvP10NewPubKeyInfo ignores the hash it is given. The info bytes are therefore the same
    // before and after QvP10ReqSetSignature stores hashId, as the signature over them requires.
    if (rc == QV_OK) rc = QvP10NewPubKeyInfo(&req->key, static_cast<int>(req->hashId), &spki.t);
    // Without a second key this still yields a node, an empty [0], so the info has four children
    // either way.
    if (rc == QV_OK) rc = QvP10BuildAttributes(req->mode, req->secondSet ? &req->second : nullptr, &attrs.t);
    if (rc == QV_OK) rc = Add(info.t, version.release());
    if (rc == QV_OK) rc = Add(info.t, subject.release());
    if (rc == QV_OK) rc = Add(info.t, spki.release());
    if (rc == QV_OK) rc = Add(info.t, attrs.release());
    if (rc == QV_OK) rc = Flat(info.t, out);
    return rc;
}

// SEQUENCE { info, algorithm, BIT STRING signature } in a bounded buffer.
QvErrorCode Assemble(const u8* info, u32 infoLen, u32 keyType, const u8* alg, u32 algLen, const u8* sig, u32 sigLen,
                     u8* out, u32* length)
{
    if (infoLen > kMaxInfo) return QV_ERR_INVALID_LENGTH;
    u8 encSig[600];
    const u8* value = sig;
    u32 valueLen = sigLen;
    // An RSA signature goes into the BIT STRING as it is. For the other key types the 2 * CurveLen
    // signature bytes are first turned into their DER form, whose length varies with the values.
    if (keyType != QV_ASYM_RSA) {
        u32 n = sizeof(encSig);
        QvErrorCode rc = QvDerEncodeEccSignature(sig, sigLen, encSig, &n);
        if (rc != QV_OK) return rc;
        value = encSig;
        valueLen = n;
    }
    // The 16 spare bytes hold what the BIT STRING adds in front: tag, length and the unused-bits
    // octet. A 256-byte RSA signature needs 1 + 3 + 1 = 5 of them.
    std::vector<u8> bits(valueLen + 16);
    const u32 bitsLen = QvDerEncode(QV_TAG_BIT_STRING, value, valueLen, bits.data());
    if (!bitsLen) return QV_ERR_INVALID_DATA;
    const u32 body = infoLen + algLen + bitsLen;
    u8 head[8];
    // The SEQUENCE tag takes one byte, so the length goes to head + 1. The two calls write
    // different bytes, and their order of evaluation does not matter. A body of 300 bytes gives 30
    // 82 01 2C and headLen 4.
    const u32 headLen = QvBerEncodeTag(QV_TAG_SEQUENCE, head) + QvBerEncodeLen(body, head + 1);
    // An info within kMaxInfo can still be too long once the rest is added: 4000 bytes of info and
    // a 261-byte BIT STRING already exceed 4096.
    if (headLen + body > kReqRoom) return QV_ERR_INVALID_LENGTH;
    std::vector<u8> all(headLen + body);
    memcpy(all.data(), head, headLen);
    memcpy(all.data() + headLen, info, infoLen);
    memcpy(all.data() + headLen + infoLen, alg, algLen);
    memcpy(all.data() + headLen + infoLen + algLen, bits.data(), bitsLen);
    // The request is built in full even when only its size is asked for, which keeps the reported
    // size exact despite the varying length of DER curve signatures.
    return QvGetReturnData(all.data(), static_cast<u32>(all.size()), out, length);
}

// Bytes a caller's signature must have, as the interfaces take no signature length: the modulus
// length for RSA, otherwise two values of curve length. SM2 gives 2 * 32 = 64; an unknown type
// gives 0, which callers refuse.
u32 SignatureLen(const BlkAsymKeyTag* key)
{
    return key->keyType == QV_ASYM_RSA ? key->keyLen : 2 * CurveLen(key->keyType);
}

}  // namespace

// Maps the key type to a class and looks for the row with that class and hash. SM2 is tested
// before the curve flag, so it gets class 2 whatever bits its id has. RSA with SHA-256 finds
// 1.2.840.113549.1.1.11, while SM2 with SHA-256 finds nothing and returns null.
const char* QvP10SignAlgOid(u32 keyType, u32 hashId)
{
    const u32 cls = keyType == QV_ASYM_RSA ? 1u : keyType == QV_ASYM_SM2 ? 2u : (keyType & QV_ASYM_CURVE_FLAG) ? 0x100u : 0u;
    for (const SignAlgRow& r : kSignAlgs)
        if (r.keyClass == cls && r.hashId == hashId) return r.oid;
    return nullptr;
}

// Returns the encoded length, or 0 on failure. A null oid also gives 0, and a null out asks for
// the length alone. The size of out is not passed in, so give it 64 bytes, the most that tmp can
// hold.
u32 QvP10EncodeAlgId(const char* oid, u8* out)
{
    if (!oid) return 0;
    u8 tmp[64];
    u32 n = sizeof(tmp);
    if (QvDerEncodeAlg(oid, nullptr, 0, tmp, &n) != QV_OK) return 0;
    if (out) memcpy(out, tmp, n);
    return n;
}

QvErrorCode QvP10ReqNew(BlkP10ReqTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    void* p = nullptr;
    QvErrorCode rc = QvMemAlloc(&p, nullptr, sizeof(BlkP10ReqTag));
    if (rc != QV_OK) return rc;
    // The zeroes are the starting state: no key, no second key, not signed, mode 0.
    // QvP10ReqSetSubject frees the old subject pointer and needs it to be null the first time.
    memset(p, 0, sizeof(BlkP10ReqTag));
    *out = static_cast<BlkP10ReqTag*>(p);
    return QV_OK;
}

void QvP10ReqFree(BlkP10ReqTag* req)
{
    if (!req) return;
    // The subject is a separate allocation and has to go first, because the wipe below erases the
    // pointer to it.
    QvMemFree(&req->subject);
    QvMemSafeClear(req, sizeof(*req));
    // This resets the local parameter alone; the caller's own pointer is left dangling and must
    // not be used again.
    QvMemFree(&req);
}

QvErrorCode QvP10ReqSetSubject(BlkP10ReqTag* req, const char* dn)
{
    if (!req || !dn) return QV_ERR_INVALID_PARAM;
    void* copy = nullptr;
    // The copy, terminator included, is made before the old subject is freed. A failed allocation
    // thus leaves the request as it was, and dn may even point into the old subject.
    if (QvMemAlloc(&copy, dn, static_cast<u32>(strlen(dn) + 1)) != QV_OK) return QV_ERR_NO_MEMORY;
    QvMemFree(&req->subject);
    req->subject = static_cast<char*>(copy);
    return QV_OK;
}

// Accepts RSA moduli of 1024, 2048 and 4096 bits (128, 256 and 512 bytes), SM2 with 32 bytes, and
// curve keys whose stated length is that of their curve.
static bool KeyAcceptable(const BlkAsymKeyTag* key)
{
    if (key->keyType == QV_ASYM_RSA) return key->keyLen == 128 || key->keyLen == 256 || key->keyLen == 512;
    if (key->keyType == QV_ASYM_SM2) return key->keyLen == 32;
    // The test for non-zero matters: a curve whose length is reported as 0 would otherwise match a
    // key with keyLen 0.
    if (key->keyType & QV_ASYM_CURVE_FLAG) return key->keyLen && key->keyLen == CurveLen(key->keyType);
    return false;
}

QvErrorCode QvP10ReqSetKey(BlkP10ReqTag* req, const BlkAsymKeyTag* key)
{
    if (!req || !key || !KeyAcceptable(key)) return QV_ERR_INVALID_PARAM;
    // Only the public part is kept.
    memset(&req->key, 0, sizeof(req->key));
    req->key.keyType = key->keyType;
    req->key.keyLen = key->keyLen;
    // The fields are copied one by one into the zeroed key, so the RSA private members stay zero.
    if (key->keyType == QV_ASYM_RSA) {
        req->key.rsa.exponentLen = key->rsa.exponentLen;
        memcpy(req->key.rsa.exponent, key->rsa.exponent, sizeof(key->rsa.exponent));
        memcpy(req->key.rsa.modulus, key->rsa.modulus, sizeof(key->rsa.modulus));
    } else {
        memcpy(req->key.ecc.x, key->ecc.x, sizeof(key->ecc.x));
        memcpy(req->key.ecc.y, key->ecc.y, sizeof(key->ecc.y));
        // Cleared after the ecc copies, so that nothing they may have brought into sm2.d stays in
        // the request.
        if (key->keyType == QV_ASYM_SM2) memset(req->key.sm2.d, 0, sizeof(req->key.sm2.d));
    }
    req->keySet = 1;
    return QV_OK;
}

// Stores the key for the attribute, or drops it when key is null. Dropping clears only the flag,
// which is enough because BuildInfo passes the second key on only while secondSet is non-zero.
QvErrorCode QvP10ReqSetSecondKey(BlkP10ReqTag* req, const BlkAsymKeyTag* key)
{
    if (!req) return QV_ERR_INVALID_PARAM;
    if (!key) {
        req->secondSet = 0;
        return QV_OK;
    }
    // QvP10NewAttributes has an encoding for these two types and no other.
    if (key->keyType != QV_ASYM_RSA && key->keyType != QV_ASYM_SM2) return QV_ERR_INVALID_PARAM;
    memcpy(&req->second, key, sizeof(*key));
    // The private part is wiped after the whole-struct copy. For RSA that is everything from
    // privateExponent to the end of the struct, so a public member of BlkRsaKeyTag has to stand
    // before privateExponent or it would be lost here.
    if (key->keyType == QV_ASYM_SM2) memset(req->second.sm2.d, 0, sizeof(req->second.sm2.d));
    else memset(req->second.rsa.privateExponent, 0, sizeof(req->second.rsa) - offsetof(BlkRsaKeyTag, privateExponent));
    req->secondSet = 1;
    return QV_OK;
}

// Attaches a signature made elsewhere over the bytes of QvP10ReqGetInfo. The key must be set
// first, since it decides both the algorithm OID and how many bytes are read from sig: 256 for a
// 256-byte RSA modulus, 64 for SM2.
QvErrorCode QvP10ReqSetSignature(BlkP10ReqTag* req, const u8* sig, u32 hashId)
{
    if (!req || !sig) return QV_ERR_INVALID_PARAM;
    if (!req->keySet) return QV_ERR_WRONG_STATE;
    const char* oid = QvP10SignAlgOid(req->key.keyType, hashId);
    if (!oid) return QV_ERR_INVALID_PARAM;
    const u32 len = SignatureLen(&req->key);
    if (!len || len > sizeof(req->signature)) return QV_ERR_INVALID_PARAM;
    req->algIdLen = QvP10EncodeAlgId(oid, req->algId);
    if (!req->algIdLen) return QV_ERR_INVALID_PARAM;
    memcpy(req->signature, sig, len);
    req->signatureLen = len;
    req->hashId = hashId;
    // Set last, once algorithm, signature and length are all stored, because
    // QvP10ReqGetSignedRequest relies on this flag for the three of them.
    req->signedFlag = 1;
    return QV_OK;
}

// Returns the bytes to be signed. Key and subject are required, the second key is optional.
QvErrorCode QvP10ReqGetInfo(BlkP10ReqTag* req, u8* out, u32* length)
{
    if (!req || !length) return QV_ERR_INVALID_PARAM;
    if (!req->keySet || !req->subject) return QV_ERR_WRONG_STATE;
    std::vector<u8> info;
    QvErrorCode rc = BuildInfo(req, &info);
    if (rc != QV_OK) return rc;
    return QvGetReturnData(info.data(), static_cast<u32>(info.size()), out, length);
}

// The info is built anew from the current fields and not kept from the signing step. Subject,
// keys, mode and the challenge setting must therefore be the same as when the info was signed, or
// the signature will not match.
QvErrorCode QvP10ReqGetSignedRequest(BlkP10ReqTag* req, u8* out, u32* length)
{
    if (!req || !length) return QV_ERR_INVALID_PARAM;
    // The key needs no test here, since signedFlag is set only when keySet was.
    if (!req->signedFlag || !req->subject) return QV_ERR_WRONG_STATE;
    std::vector<u8> info;
    QvErrorCode rc = BuildInfo(req, &info);
    if (rc != QV_OK) return rc;
    return Assemble(info.data(), static_cast<u32>(info.size()), req->key.keyType, req->algId, req->algIdLen,
                    req->signature, req->signatureLen, out, length);
}

// Runs the first step with a temporary request: the caller gets the info to sign and keeps nothing
// else. Modes 0 and 1 are accepted and give the same bytes.
QvErrorCode QvP10MakeRequestInfoEx(u32 mode, const BlkAsymKeyTag* key, const BlkAsymKeyTag* second, const char* dn,
                                   u8* out, u32* length)
{
    if (mode > 1 || !key || !dn || !length) return QV_ERR_INVALID_PARAM;
    BlkP10ReqTag* req = nullptr;
    QvErrorCode rc = QvP10ReqNew(&req);
    if (rc != QV_OK) return rc;
    req->mode = mode;
    rc = QvP10ReqSetSubject(req, dn);
    if (rc == QV_OK) rc = QvP10ReqSetKey(req, key);
    if (rc == QV_OK && second) rc = QvP10ReqSetSecondKey(req, second);
    if (rc == QV_OK) rc = QvP10ReqGetInfo(req, out, length);
    // Reached on success and failure alike, so the temporary request is always wiped and freed.
    QvP10ReqFree(req);
    return rc;
}

QvErrorCode QvP10MakeRequestInfo(const BlkAsymKeyTag* key, const BlkAsymKeyTag* second, const char* dn, u8* out,
                                 u32* length)
{
    return QvP10MakeRequestInfoEx(0, key, second, dn, out, length);
}

// Second step for callers that hold only the info and its signature. The info is copied unchanged,
// which keeps the signature valid. The signature is placed but not verified.
QvErrorCode QvP10BuildSignedRequest(const u8* info, u32 infoLen, const u8* sig, u32 hashId, u8* out, u32* length)
{
    if (!info || !infoLen || !sig || !length) return QV_ERR_INVALID_PARAM;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    // The public key inside the info tells the key type and, through SignatureLen, how many bytes
    // to read from sig.
    QvErrorCode rc = QvP10GetPubKey(info, static_cast<int>(infoLen), &key);
    if (rc != QV_OK) return rc;
    const char* oid = QvP10SignAlgOid(key.keyType, hashId);
    if (!oid) return QV_ERR_INVALID_PARAM;
    u8 alg[64];
    const u32 algLen = QvP10EncodeAlgId(oid, alg);
    const u32 sigLen = SignatureLen(&key);
    if (!algLen || !sigLen) return QV_ERR_INVALID_PARAM;
    return Assemble(info, infoLen, key.keyType, alg, algLen, sig, sigLen, out, length);
}

QvErrorCode QvP10NewPubKeyInfo(const BlkAsymKeyTag* key, int, BlkBerTreeTag** out)
{
    if (!key || !out) return QV_ERR_INVALID_PARAM;
    // The key's algorithm (rsaEncryption, or ecPublicKey with the curve),
    // never the signature's: that is what readers decode the key by.
    Node spki, alg, pub;
    QvErrorCode rc = QvDerTreeNewSequence(&spki.t);
    if (rc == QV_OK) rc = QvDerTreeNewSignOid(key->keyType, 0, &alg.t);
    if (rc == QV_OK) rc = QvDerTreeNewPubKey(key, &pub.t);
    // For RSA the key tree is flattened and wrapped in a BIT STRING here; for the other types the
    // node is attached as QvDerTreeNewPubKey returned it.
    if (rc == QV_OK && key->keyType == QV_ASYM_RSA) {
        std::vector<u8> der;
        rc = Flat(pub.t, &der);
        // The old tree has to be freed before &pub.t is filled again. The flattened copy in der no
        // longer needs it.
        QvBerTreeFree(pub.release());
        if (rc == QV_OK) rc = QvDerTreeNewBitString(der.data(), static_cast<u32>(der.size()), &pub.t);
    }
    if (rc == QV_OK) rc = Add(spki.t, alg.release());
    if (rc == QV_OK) rc = Add(spki.t, pub.release());
    if (rc == QV_OK) *out = spki.release();
    return rc;
}

// Only checks the range of mode; 0 and 1 lead to the same attributes.
QvErrorCode QvP10BuildAttributes(u32 mode, const BlkAsymKeyTag* second, BlkBerTreeTag** out)
{
    if (mode > 1) return QV_ERR_GENERIC;
    return QvP10NewAttributes(second, out);
}

QvErrorCode QvP10NewAttributes(const BlkAsymKeyTag* second, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    Node attrs;
    // 0xA0 is the constructed context tag [0] of the attributes field. Without a second key it is
    // returned empty.
    QvErrorCode rc = DerTreeNew(0xA0, &attrs.t);
    if (rc != QV_OK || !second) {
        if (rc == QV_OK) *out = attrs.release();
        return rc;
    }
    std::vector<u8> blob;
    if (second->keyType == QV_ASYM_RSA) {
        u8 der[1100];
        u32 n = sizeof(der);
        rc = QvDerEncodePubKey(second, der, &n);
        if (rc != QV_OK) return rc;
        // Leaves ample room for a 4096-bit key: with exponent 65537 its DER form is 4 + (4 + 513)
        // + 5 = 526 bytes.
        if (n > 1024) return QV_ERR_INVALID_PARAM;
        blob.assign(der, der + n);
    } else if (second->keyType == QV_ASYM_SM2) {
        // x fills bytes 8 to 39 and y bytes 72 to 103. The second half of each 64-byte field stays
        // zero.
        blob.assign(kSm2BlobLen, 0);
        memcpy(blob.data(), kSm2BlobHead, sizeof(kSm2BlobHead));
        memcpy(blob.data() + 8, second->sm2.x, 32);
        memcpy(blob.data() + 72, second->sm2.y, 32);
    } else {
        return QV_ERR_INVALID_DATA;
    }
    // Read at each build with a second key, so a changed setting changes the info bytes too.
    const std::string challenge = QvSettingString(QV_P10_CHALLENGE_SETTING, QV_P10_CHALLENGE_DEFAULT);
    Node text, a1, a2, inner, one, octBlob, octet;
    rc = QvDerTreeNewPrintableString(challenge.c_str(), &text.t);
    if (rc == QV_OK) rc = NewAttribute(kOidChallenge, text.release(), &a1.t);
    // The blob is nested twice: SEQUENCE { INTEGER 1, OCTET STRING blob } is flattened, and its
    // DER becomes the content of another OCTET STRING. ParseSecondKey undoes the layers in
    // reverse.
    if (rc == QV_OK) rc = QvDerTreeNewSequence(&inner.t);
    if (rc == QV_OK) rc = QvDerTreeNewInteger(1, &one.t);
    if (rc == QV_OK) rc = Add(inner.t, one.release());
    if (rc == QV_OK) rc = QvDerTreeNewOctString(blob.data(), static_cast<u32>(blob.size()), &octBlob.t);
    if (rc == QV_OK) rc = Add(inner.t, octBlob.release());
    std::vector<u8> innerDer;
    if (rc == QV_OK) rc = Flat(inner.t, &innerDer);
    if (rc == QV_OK) rc = QvDerTreeNewOctString(innerDer.data(), static_cast<u32>(innerDer.size()), &octet.t);
    if (rc == QV_OK) rc = NewAttribute(kOidSecondKey, octet.release(), &a2.t);
    if (rc == QV_OK) rc = Add(attrs.t, a1.release());
    if (rc == QV_OK) rc = Add(attrs.t, a2.release());
    if (rc == QV_OK) *out = attrs.release();
    return rc;
}

// Finds the public key in a serialised info by stepping over TLVs, without building a tree. The
// attributes after the key are not looked at.
QvErrorCode QvP10GetPubKey(const u8* info, int length, BlkAsymKeyTag* key)
{
    if (!info || length <= 0 || !key) return QV_ERR_INVALID_PARAM;
    u16 tag = 0;
    u32 c = 0, h = 0;
    // Header and content must fill the input exactly. An info starting 30 82 01 0A has h = 4 and c
    // = 266 and passes only with length 270.
    if (QvDerGetTagAndLen(info, static_cast<u32>(length), &tag, &c, &h) != QV_OK || tag != QV_TAG_SEQUENCE ||
        h + c != static_cast<u32>(length))
        return QV_ERR_INVALID_DATA;
    const u8* p = info + h;
    u32 remain = c;
    // Steps over the version and the subject; p then stands at the public key info.
    if (QvDerSkipTlv(&p, &remain, QV_TAG_INTEGER) != QV_OK || QvDerSkipTlv(&p, &remain, QV_TAG_SEQUENCE) != QV_OK)
        return QV_ERR_INVALID_DATA;
    if (QvDerGetTagAndLen(p, remain, &tag, &c, &h) != QV_OK || tag != QV_TAG_SEQUENCE) return QV_ERR_INVALID_DATA;
    return QvDerGetPubKeyViaSequence(p, h + c, key);
}

// Accepts a SEQUENCE with at least two children; their types are not examined.
QvErrorCode QvP10CheckSequence(const BlkBerTreeTag* node)
{
    return node && node->tag == QV_TAG_SEQUENCE && node->children && node->children->next ? QV_OK
                                                                                           : QV_ERR_INVALID_DATA;
}

// Splits a request into its three parts, which must be exactly SEQUENCE, SEQUENCE and BIT STRING.
// The results point into req and last as long as that tree. They are written on success only.
QvErrorCode QvP10SplitRequest(const BlkBerTreeTag* req, const BlkBerTreeTag** info, const BlkBerTreeTag** alg,
                              const BlkBerTreeTag** sig)
{
    if (!req || !info || !alg || !sig) return QV_ERR_INVALID_PARAM;
    const BlkBerTreeTag* a = req->children;
    const BlkBerTreeTag* b = a ? a->next : nullptr;
    const BlkBerTreeTag* s = b ? b->next : nullptr;
    if (req->tag != QV_TAG_SEQUENCE || !a || a->tag != QV_TAG_SEQUENCE || !b || b->tag != QV_TAG_SEQUENCE || !s ||
        s->tag != QV_TAG_BIT_STRING || s->next)
        return QV_ERR_INVALID_DATA;
    *info = a;
    *alg = b;
    *sig = s;
    return QV_OK;
}

// headerLen is also the offset of the info within the request. With a request header 30 82 02 00
// and an info header 30 82 01 00 the results are 4 and 4 + 256 = 260.
QvErrorCode QvP10GetInfoSpan(const BlkBerTreeTag* req, int* headerLen, int* infoLen)
{
    if (!req || !headerLen || !infoLen) return QV_ERR_INVALID_PARAM;
    const BlkBerTreeTag* info = req->children;
    if (!info) return QV_ERR_INVALID_DATA;
    *headerLen = QvBerTreeGetHeadLen(req);
    *infoLen = static_cast<int>(QvBerTreeGetHeadLen(info) + info->length);
    return QV_OK;
}

namespace {

// The second key of the 1.2.840.113549.1.9.63 attribute.
QvErrorCode ParseSecondKey(const BlkBerTreeTag* attrs, BlkAsymKeyTag* second)
{
    for (const BlkBerTreeTag* a = attrs->children; a; a = a->next) {
        const BlkBerTreeTag* oid = a->children;
        if (a->tag != QV_TAG_SEQUENCE || !oid || oid->tag != QV_TAG_OID) return QV_ERR_INVALID_DATA;
        char text[64];
        // Attributes with another OID, or one that cannot be written into text, are passed over
        // and do not fail the request.
        if (QvDerOid2Str(oid, text, sizeof(text)) != QV_OK || strcmp(text, kOidSecondKey) != 0) continue;
        const BlkBerTreeTag* value = oid->next;
        // Values sit in their SET; requests of older builders put them bare.
        if (value && value->tag == QV_TAG_SET) value = value->children;
        if (!value || value->tag != QV_TAG_OCTET_STRING) return QV_ERR_INVALID_DATA;
        Node inner;
        // The OCTET STRING content is itself DER and needs a tree of its own, which inner frees on
        // each return below.
        if (QvBerTreeDeflat(value->content, value->length, &inner.t) != QV_OK) return QV_ERR_INVALID_DATA;
        const BlkBerTreeTag* ver = inner.t->children;
        const BlkBerTreeTag* blob = ver ? ver->next : nullptr;
        if (inner.t->tag != QV_TAG_SEQUENCE || !ver || ver->tag != QV_TAG_INTEGER || !blob ||
            blob->tag != QV_TAG_OCTET_STRING || !blob->length)
            return QV_ERR_INVALID_DATA;
        memset(second, 0, sizeof(*second));
        // The first byte tells the two forms apart: an RSA key is a DER SEQUENCE, while the SM2
        // header starts with 00.
        if (blob->content[0] == QV_TAG_SEQUENCE) {
            const u8* p = blob->content;
            u32 remain = blob->length;
            u16 tag = 0;
            u32 c = 0, h = 0;
            if (QvDerGetTagAndLen(p, remain, &tag, &c, &h) != QV_OK) return QV_ERR_INVALID_DATA;
            p += h;
            remain = c;
            u32 n = sizeof(second->rsa.modulus), e = sizeof(second->rsa.exponent);
            u8 ebuf[512];
            // The exponent is decoded into the larger ebuf and copied to the key only after its
            // length is known to be 1 to 4 bytes.
            if (QvDerDecodeBigInt(&p, &remain, second->rsa.modulus, &n) != QV_OK || n <= 128 - 1 ||
                QvDerDecodeBigInt(&p, &remain, ebuf, &e) != QV_OK || !e || e > 4)
                return QV_ERR_INVALID_DATA;
            if (n != 128 && n != 256 && n != 512) return QV_ERR_INVALID_DATA;
            second->keyType = QV_ASYM_RSA;
            second->keyLen = n;
            second->rsa.exponentLen = e;
            memcpy(second->rsa.exponent, ebuf, e);
            return QV_OK;
        }
        if (blob->length != kSm2BlobLen) return QV_ERR_INVALID_DATA;
        second->keyType = QV_ASYM_SM2;
        second->keyLen = 32;
        memcpy(second->sm2.x, blob->content + 8, 32);
        memcpy(second->sm2.y, blob->content + 72, 32);
        return QV_OK;
    }
    // A request without the attribute is not an error. second keeps the zeroes from
    // QvP10ParseRequest, so keyType 0 means that none was sent.
    return QV_OK;
}

}  // namespace

// Decodes a request and verifies its signature with the key it contains. key, second and dn are
// filled before the verification at the end, so use them only when the result is QV_OK.
QvErrorCode QvP10ParseRequest(const u8* der, int length, BlkAsymKeyTag* key, BlkAsymKeyTag* second, char* dn,
                              u32* dnLen)
{
    if (!der || length <= 0 || !key || !dnLen) return QV_ERR_INVALID_PARAM;
    memset(key, 0, sizeof(*key));
    if (second) memset(second, 0, sizeof(*second));
    Node req;
    if (QvBerTreeDeflat(der, static_cast<u32>(length), &req.t) != QV_OK) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag *info = nullptr, *alg = nullptr, *bits = nullptr;
    QvErrorCode rc = QvP10SplitRequest(req.t, &info, &alg, &bits);
    if (rc != QV_OK) return rc;
    u32 sigType = 0, hashId = 0;
    rc = QvDerGetAlgIdFromAlgSequence(alg, &sigType, &hashId);
    if (rc != QV_OK) return rc;

    const BlkBerTreeTag* version = info->children;
    const BlkBerTreeTag* subject = version ? version->next : nullptr;
    const BlkBerTreeTag* spki = subject ? subject->next : nullptr;
    if (!spki) return QV_ERR_INVALID_DATA;
    u32 need = *dnLen;
    rc = QvDerTreeGetDnFromSubject(subject, dn, &need);
    *dnLen = need;
    if (rc != QV_OK) return rc;
    rc = QvDerTreeGetPublicKey(spki, key);
    if (rc != QV_OK) return rc;
    // Attributes are optional here, and they are looked at only if the caller wants the second
    // key.
    if (second && spki->next) {
        if (spki->next->tag != 0xA0) return QV_ERR_INVALID_DATA;
        rc = ParseSecondKey(spki->next, second);
        if (rc != QV_OK) return rc;
    }
    u8 sig[512];
    u32 sigLen = sizeof(sig);
    rc = QvDerTreeGetSignature(bits, key->keyType, sig, &sigLen);
    if (rc != QV_OK) return rc;
    // The algorithm must suit the key: equal types, or the general QV_ASYM_ECC with a key on any
    // flagged curve. A sigType of 0 names no key type and is let through to the verification.
    if (sigType && sigType != key->keyType && !(sigType == QV_ASYM_ECC && (key->keyType & QV_ASYM_CURVE_FLAG)))
        return QV_ERR_INVALID_DATA;

    // The signature covers the info TLV as it stands in the request.
    u16 tag = 0;
    u32 c = 0, h = 0;
    // Only h is needed: the length of the outer header, which is where the info starts in der.
    QvDerGetTagAndLen(der, static_cast<u32>(length), &tag, &c, &h);
    const u32 infoLen = QvBerTreeGetHeadLen(info) + info->length;
    if (h + infoLen > static_cast<u32>(length)) return QV_ERR_INVALID_DATA;
    // The original bytes are verified and not a re-encoding, which could differ from what was
    // signed.
    return QvAsymVerifySignatureMsg(key, 1, hashId, der + h, infoLen, sig, sigLen);
}
