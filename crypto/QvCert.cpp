// Certificate parsing over the node tree, with pointers into the caller's DER.
#include "QvCert.h"

#include <cstdio>
#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerKey.h"
#include "QvTime.h"

namespace {

// Frees the tree on every return. Results that must outlive the call therefore have to point into
// the caller's DER or be copied out, never into a node.
struct TreeHolder {
    BlkBerTreeTag* root = nullptr;
    ~TreeHolder() { QvBerTreeFree(root); }
};

// Walks the elements of one constructed element in the caller's bytes, so
// that pointers keep the headers exactly as they were encoded.
struct RawCursor {
    // Invariant: p + remain stays at the end of the enclosing element, because Next moves both by
    // the same header-plus-content size.
    const u8* p;
    u32 remain;
    bool Next(u16* tag, const u8** start, u32* total)
    {
        u32 c = 0, h = 0;
        // The end of the data and a malformed header both give false, and the cursor then stays
        // where it was.
        if (!remain || QvDerGetTagAndLen(p, remain, tag, &c, &h) != QV_OK) return false;
        *start = p;
        *total = h + c;
        p += h + c;
        remain -= h + c;
        return true;
    }
};

// Sets the cursor on the content behind the header. For 30 03 02 01 05 that is the byte 02 with 3
// bytes left, and one Next then takes all three.
bool Enter(const u8* der, u32 len, RawCursor* cur)
{
    u32 c = 0, h = 0;
    if (QvDerGetTagAndLen(der, len, nullptr, &c, &h) != QV_OK) return false;
    *cur = {der + h, c};
    return true;
}

bool IsDigits(const u8* p, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Expects digits that IsDigits has already accepted. Callers pass at most four, so the value stays
// within 9999 and fits a u16.
u16 Num(const char* p, int n)
{
    u16 v = 0;
    for (int i = 0; i < n; ++i) v = static_cast<u16>(v * 10 + (p[i] - '0'));
    return v;
}

// Deep enough for every certificate signature (RSA-4096: 512 bytes).
constexpr u32 kSigBuf = sizeof(BlkCertInfoTag::signature);

}  // namespace

// Reads the certificate twice in parallel: the tree gives structure and decoded parts, the raw
// cursor gives pointers to the original encoding. The caller must set info->depth first, and since
// the record is not cleared here, fields beyond that depth keep their old content. Verification
// comes last, so info is already filled when it fails and the return code has to be checked.
QvErrorCode QvCertParse(const u8* der, int length, const BlkAsymKeyTag* issuerKey, int sm3Flag,
                        BlkCertInfoTag* info)
{
    if (!der || length <= 0 || !info) return QV_ERR_INVALID_PARAM;
    const u32 len = static_cast<u32>(length);
    TreeHolder t;
    QvErrorCode rc = QvBerTreeDeflat(der, len, &t.root);
    if (rc != QV_OK) return rc;
    const BlkBerTreeTag* tbs = t.root->children;
    const BlkBerTreeTag* sigAlg = tbs ? tbs->next : nullptr;
    const BlkBerTreeTag* sigValue = sigAlg ? sigAlg->next : nullptr;
    if (t.root->tag != QV_TAG_SEQUENCE || !tbs || tbs->tag != QV_TAG_SEQUENCE || !sigAlg ||
        sigAlg->tag != QV_TAG_SEQUENCE || !sigValue)
        return QV_ERR_INVALID_DATA;

    // Signature algorithm.  An ECDSA OID names only its hash; without an
    // issuer key to name the curve the signature is still a generic ECC one
    // and is read at its natural width.
    u32 sigType = 0, sigHash = 0;
    rc = QvDerGetAlgIdFromAlgSequence(sigAlg, &sigType, &sigHash);
    if (rc != QV_OK) return rc;
    if (sigType == 0) {
        u32 oidType = 0;
        QvDerOid2QvAlgId(sigAlg->children, &oidType, nullptr);
        if (issuerKey) sigType = issuerKey->keyType;
        else if (oidType == QV_ASYM_ECC) sigType = QV_ASYM_ECC;
        else return QV_ERR_INVALID_DATA;
    }
    // As large as info->signature, so whatever fits here also fits the copy below.
    u8 sig[kSigBuf];
    u32 sigLen = sizeof(sig);
    rc = QvDerTreeGetSignature(sigValue, sigType, sig, &sigLen);
    if (rc != QV_OK) return rc;
    // The signature is decoded at any depth because verification needs it; depth only decides
    // whether it is also stored.
    if (info->depth >= 2) {
        info->sigKeyType = sigType;
        info->sigHashId = sigHash;
        memcpy(info->signature, sig, sigLen);
        info->signatureLen = sigLen;
    }

    // tbsCertificate, walked in the tree and in the caller's bytes together.
    RawCursor outer{}, raw{};
    u16 tag = 0;
    const u8* tbsStart = nullptr;
    u32 tbsLen = 0;
    // Steps into Certificate, takes its first element with the header, then steps into that.
    // tbsStart has to include the header because the signature covers the complete tbsCertificate
    // encoding.
    if (!Enter(der, len, &outer) || !outer.Next(&tag, &tbsStart, &tbsLen) || !Enter(tbsStart, tbsLen, &raw))
        return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* node = tbs->children;
    const u8* at = nullptr;
    u32 atLen = 0;
    // Moves the tree node and the raw cursor in step and demands the same tag from both. After a
    // false the two may no longer match, so the caller has to give up.
    auto next = [&](u16 want) {
        if (!node || node->tag != want || !raw.Next(&tag, &at, &atLen) || tag != want) return false;
        node = node->next;
        return true;
    };
    if (node && node->tag == 0xA0 && !next(0xA0)) return QV_ERR_INVALID_DATA;  // version; absent in v1
    // Signature algorithm, issuer, validity, subject and key all carry the SEQUENCE tag, so only
    // their position tells them apart; this order must not change.
    if (!next(QV_TAG_INTEGER)) return QV_ERR_INVALID_DATA;
    info->serial = at, info->serialLen = atLen;
    if (!next(QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;  // signature
    if (!next(QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;
    info->issuer = at, info->issuerLen = atLen;
    if (!next(QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;
    info->validity = at, info->validityLen = atLen;
    if (!next(QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;
    info->subject = at, info->subjectLen = atLen;
    // Saved before next() moves node on to the following element.
    const BlkBerTreeTag* spki = node;
    if (!next(QV_TAG_SEQUENCE)) return QV_ERR_INVALID_DATA;
    memset(&info->publicKey, 0, sizeof(info->publicKey));
    rc = QvDerTreeGetPublicKey(spki, &info->publicKey);
    if (rc != QV_OK) return rc;

    // Reset so that a reused record does not keep the extensions of an earlier certificate.
    info->extensions = nullptr;
    info->extensionsLen = 0;
    if (info->depth >= 1) {
        // issuerUniqueID [1] and subjectUniqueID [2] may stand before the
        // extensions; they are passed over, not mistaken for their absence.
        static const u16 kUniqueIds[2][2] = {{0x81, 0xA1}, {0x82, 0xA2}};
        // Each identifier may come in primitive or constructed form, 0x81 or 0xA1 for the first.
        // An absent one fails the tag test and consumes nothing.
        for (const auto& uid : kUniqueIds) {
            for (u16 tagOfUid : uid)
                if (node && node->tag == tagOfUid && !next(tagOfUid)) return QV_ERR_INVALID_DATA;
        }
        if (node && node->tag == 0xA3) {
            if (!next(0xA3)) return QV_ERR_INVALID_DATA;
            info->extensions = at;
            info->extensionsLen = atLen;
        }
    }

    if (issuerKey) return QvAsymVerifySignatureMsg(issuerKey, static_cast<u32>(sm3Flag), sigHash, tbsStart, tbsLen,
                                                   sig, sigLen);
    return QV_OK;
}

// Takes the whole INTEGER element, such as info->serial, and drops only its header. A leading sign
// byte stays: 02 02 00 9A yields 00 9A.
QvErrorCode QvCertParseSn(const u8* serial, int length, u8* out, u32* outLen)
{
    if (!serial || length <= 0 || !outLen) return QV_ERR_INVALID_PARAM;
    u16 tag = 0;
    u32 c = 0, h = 0;
    QvErrorCode rc = QvDerGetTagAndLen(serial, static_cast<u32>(length), &tag, &c, &h);
    if (rc != QV_OK) return rc;
    if (tag != QV_TAG_INTEGER || c == 0) return QV_ERR_INVALID_DATA;
    return QvGetReturnData(serial + h, c, out, outLen);
}

// Expects info->extensions. A certificate without extensions leaves that pointer NULL, which is
// refused here as a bad parameter, so callers should test it first.
QvErrorCode QvCertParseKeyUsage(const u8* extensions, int length, u32* bits)
{
    if (!extensions || length <= 0 || !bits) return QV_ERR_INVALID_PARAM;
    TreeHolder t;
    QvErrorCode rc = QvBerTreeDeflat(extensions, static_cast<u32>(length), &t.root);
    if (rc != QV_OK) return rc;
    return QvDerTreeGetKeyUsage(t.root, bits);
}

QvErrorCode QvCertParseDn(const u8* name, int length, char* out, u32* outLen)
{
    if (!name || length <= 0 || !outLen) return QV_ERR_INVALID_PARAM;
    TreeHolder t;
    QvErrorCode rc = QvBerTreeDeflat(name, static_cast<u32>(length), &t.root);
    if (rc != QV_OK) return rc;
    return QvDerTreeGetDnFromSubject(t.root, out, outLen);
}

QvErrorCode QvCertParseValidity(const u8* validity, int length, char* notBefore, u32* notBeforeLen,
                                char* notAfter, u32* notAfterLen)
{
    if (!validity || length <= 0) return QV_ERR_INVALID_PARAM;
    TreeHolder t;
    QvErrorCode rc = QvBerTreeDeflat(validity, static_cast<u32>(length), &t.root);
    if (rc != QV_OK) return rc;
    const BlkBerTreeTag* nb = t.root->children;
    // Both dates must be present even when the caller asks for only one.
    if (t.root->tag != QV_TAG_SEQUENCE || !nb || !nb->next) return QV_ERR_INVALID_DATA;
    if (notBeforeLen && (rc = X509ParseTime(nb, notBefore, notBeforeLen)) != QV_OK) return rc;
    if (notAfterLen && (rc = X509ParseTime(nb->next, notAfter, notAfterLen)) != QV_OK) return rc;
    return QV_OK;
}

QvErrorCode X509ParseTime(const BlkBerTreeTag* time, char* out, u32* outLen)
{
    if (!time || !outLen) return QV_ERR_INVALID_PARAM;
    const u8* c = time->content;
    const u32 n = c ? time->length : 0;
    char digits[16];
    // Prefilled with '0' so that a UTCTime without seconds gets 00: 2401020304Z becomes
    // 20240102030400.
    memset(digits, '0', sizeof(digits));
    if (time->tag == QV_TAG_UTCTIME && !time->constructed && (n == 13 || n == 11) && c[n - 1] == 'Z' &&
        IsDigits(c, n - 1)) {
        // The two-digit year turns at 50: 49 means 2049 and 50 means 1950.
        const bool before50 = (c[0] - '0') * 10 + (c[1] - '0') < 50;
        memcpy(digits, before50 ? "20" : "19", 2);
        memcpy(digits + 2, c, n - 1);
    } else if (time->tag == QV_TAG_GENTIME && !time->constructed && n == 15 && c[14] == 'Z' && IsDigits(c, 14)) {
        memcpy(digits, c, 14);
    } else {
        return QV_ERR_INVALID_DATA;
    }
    digits[14] = '\0';

    BlkSysTimeTag t{};
    t.year = Num(digits, 4);
    t.month = Num(digits + 4, 2);
    t.day = Num(digits + 6, 2);
    t.hour = Num(digits + 8, 2);
    t.minute = Num(digits + 10, 2);
    t.second = Num(digits + 12, 2);
    char text[32];
    // If the conversion to local time fails, the digits stay as encoded, in UTC.
    if (QvSysTimeToLocal(&t) == QV_OK) {
        snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
        // A field wider than expected would lengthen the text, so only exactly 14 characters
        // replace the digits; the 15th byte copied is the terminator.
        if (strlen(text) == 14) memcpy(digits, text, 15);
    }
    return QvGetReturnString(digits, 14, out, outLen);
}

QvErrorCode QvCertGetParam(const u8* der, int selector, u8* out, u32* outLen)
{
    if (!der || !outLen || selector < 0 || selector > 2) return QV_ERR_INVALID_PARAM;
    const u32 total = QvDerGetElementLen(der, nullptr);
    // QvCertParse takes an int length, so larger totals are refused before the cast.
    if (!total || total > 0x7FFFFFFF) return QV_ERR_INVALID_DATA;
    BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    // sigKeyType is filled only from depth 2 on, and selector 2 needs it.
    info.depth = 2;
    QvErrorCode rc = QvCertParse(der, static_cast<int>(total), nullptr, 1, &info);
    if (rc != QV_OK) return rc;
    if (selector == 2) return QvGetReturnData(&info.sigKeyType, sizeof(info.sigKeyType), out, outLen);
    // A working copy takes the capacity in and the length out; it is stored back on failure too.
    u32 len = *outLen;
    // info.validity points into der, so it is still usable although QvCertParse has freed its
    // tree.
    rc = QvCertParseValidity(info.validity, static_cast<int>(info.validityLen), selector == 0 ? reinterpret_cast<char*>(out) : nullptr,
                             selector == 0 ? &len : nullptr, selector == 1 ? reinterpret_cast<char*>(out) : nullptr,
                             selector == 1 ? &len : nullptr);
    *outLen = len;
    return rc;
}
