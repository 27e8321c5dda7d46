// Typed node builders and tree plumbing over the BER/DER node tree.
#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerPriv.h"

namespace {

constexpr u32 kKeyRsa = 1;
constexpr u32 kKeySm2 = 2;
const char kOidEcPublicKey[] = "1.2.840.10045.2.1";

// Shared by the zero-terminated text builders. The content is the characters without the
// terminator, passed on as they stand, so the caller picks text that suits the tag. The limit of
// 0xFFFFFF also keeps the cast to u32 lossless.
QvErrorCode NewText(u16 tag, const char* text, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!text) return QV_ERR_INVALID_PARAM;
    const size_t n = strlen(text);
    if (n > 0xFFFFFF) return QV_ERR_INVALID_PARAM;
    return QvBerTreeNew(tag, static_cast<u32>(n), reinterpret_cast<const u8*>(text), out);
}

}  // namespace

QvErrorCode DerTreeNew(u16 tag, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    return QvBerTreeNew(tag, 0, nullptr, out);
}

QvErrorCode QvDerTreeNewSet(BlkBerTreeTag** out)
{
    return DerTreeNew(QV_TAG_SET, out);
}

QvErrorCode QvDerTreeNewSequence(BlkBerTreeTag** out)
{
    return DerTreeNew(QV_TAG_SEQUENCE, out);
}

QvErrorCode QvDerTreeNewNull(BlkBerTreeTag** out)
{
    return DerTreeNew(QV_TAG_NULL, out);
}

QvErrorCode QvDerTreeNew(u16 tag, const void* content, u32 length, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    // A NULL content gives an empty element, whatever length says.
    return QvBerTreeNew(tag, content ? length : 0, static_cast<const u8*>(content), out);
}

QvErrorCode QvDerTreeNewGeneralizedTime(const char* text, BlkBerTreeTag** out)
{
    return NewText(QV_TAG_GENTIME, text, out);
}

QvErrorCode QvDerTreeNewUtc(const char* text, BlkBerTreeTag** out)
{
    return NewText(QV_TAG_UTCTIME, text, out);
}

QvErrorCode QvDerTreeNewPrintableString(const char* text, BlkBerTreeTag** out)
{
    return NewText(QV_TAG_PRINTABLE, text, out);
}

QvErrorCode QvDerTreeNewUtf8(const char* text, u32 length, BlkBerTreeTag** out)
{
    return QvDerTreeNew(QV_TAG_UTF8, text, length, out);
}

QvErrorCode QvDerTreeNewOctString(const void* data, u32 length, BlkBerTreeTag** out)
{
    return QvDerTreeNew(QV_TAG_OCTET_STRING, data, length, out);
}

QvErrorCode QvDerTreeNewBitString(const void* data, u32 length, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (length && !data) return QV_ERR_INVALID_PARAM;
    // Keeps length + 1 from wrapping to 0, which would allocate far less than the copy below
    // writes.
    if (length > 0xFFFFFFF0u) return QV_ERR_INVALID_PARAM;
    void* buf = nullptr;
    QvErrorCode rc = QvMemAlloc(&buf, nullptr, length + 1);
    if (rc != QV_OK) return rc;
    // The copy starts at offset 1, because the content of a BIT STRING opens with the count of
    // unused bits. Whole bytes come in, so that count is 0.
    if (length) memcpy(static_cast<u8*>(buf) + 1, data, length);
    rc = QvBerTreeNew(QV_TAG_BIT_STRING, length + 1, static_cast<u8*>(buf), out);
    QvMemSafeClear(buf, length + 1);
    QvMemFree(&buf);
    return rc;
}

// Turns an unsigned big-endian value into the minimal non-negative INTEGER that DER asks for.
// Leading zeros go first, then one 00 is put back if the top bit is set, since the value would
// otherwise read as negative: 00 00 80 becomes 00 80, and 00 7F becomes 7F. NULL, empty and
// all-zero input become the single byte 00.
QvErrorCode QvDerTreeNewBigInt(const void* data, u32 length, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    const u8* p = static_cast<const u8*>(data);
    if (!p) length = 0;
    while (length && *p == 0) ++p, --length;
    if (!length) {
        static const u8 zero = 0;
        return QvBerTreeNew(QV_TAG_INTEGER, 1, &zero, out);
    }
    if (!(p[0] & 0x80)) return QvBerTreeNew(QV_TAG_INTEGER, length, p, out);
    if (length > 0xFFFFFFF0u) return QV_ERR_INVALID_PARAM;
    void* buf = nullptr;
    QvErrorCode rc = QvMemAlloc(&buf, nullptr, length + 1);
    if (rc != QV_OK) return rc;
    memcpy(static_cast<u8*>(buf) + 1, p, length);
    rc = QvBerTreeNew(QV_TAG_INTEGER, length + 1, static_cast<u8*>(buf), out);
    // The copy may hold a secret number, so it is wiped before the memory goes back.
    QvMemSafeClear(buf, length + 1);
    QvMemFree(&buf);
    return rc;
}

QvErrorCode QvDerTreeNewInteger(u32 value, BlkBerTreeTag** out)
{
    // The leading 0 and the fixed width need no care here, as QvDerTreeNewBigInt trims them: 128
    // goes in as 00 00 00 00 80 and ends up as 00 80.
    const u8 be[5] = {0, static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                      static_cast<u8>(value)};
    return QvDerTreeNewBigInt(be, sizeof(be), out);
}

QvErrorCode QvDerTreeNewOid(const char* dotted, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    u8 der[130];
    u32 len = 0;
    QvErrorCode rc = QvDerOidStr2Hex(dotted, der, &len);
    if (rc != QV_OK) return rc;
    // The encoder returns the whole element. Its text limit of 63 characters keeps the content
    // under 128 bytes, so the header is exactly one tag byte and one length byte, both left out
    // here.
    return QvBerTreeNew(QV_TAG_OID, len - 2, der + 2, out);
}

QvErrorCode QvDerTreeNewSequenceOid(const char* dotted, BlkBerTreeTag* param, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    BlkBerTreeTag* seq = nullptr;
    BlkBerTreeTag* oid = nullptr;
    BlkBerTreeTag* nul = nullptr;
    QvErrorCode rc = QvDerTreeNewSequence(&seq);
    if (rc == QV_OK) rc = QvDerTreeNewOid(dotted, &oid);
    if (rc == QV_OK) {
        rc = QvBerTreeAddChild(seq, oid);
        // Freeing seq does not reach a node that was not attached, so this one is freed
        // separately.
        if (rc != QV_OK) QvBerTreeFree(oid);
    }
    if (rc == QV_OK && !param) {
        // nul remembers a parameter made here, so that the error path can free it and leave the
        // caller's own alone.
        rc = QvDerTreeNewNull(&nul);
        param = nul;
    }
    // This is the last step that can fail, so a parameter once attached is not freed along with
    // seq. A new step that can fail belongs above it.
    if (rc == QV_OK) rc = QvBerTreeAddChild(seq, param);
    if (rc != QV_OK) {
        // The caller's parameter stays the caller's when it was not attached.
        QvBerTreeFree(nul);
        QvBerTreeFree(seq);
        return rc;
    }
    *out = seq;
    return QV_OK;
}

QvErrorCode QvDerTreeNewSignOid(u32 keyType, u32 hashId, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    // For RSA this OID names the signature algorithm itself. For SM2 and the curves it names the
    // curve, which goes in as the parameter of the general EC public key algorithm, and the hash
    // does not show in the result.
    const char* oid = QvDerAlgOidText(keyType, hashId);
    if (keyType == kKeyRsa) {
        if (!oid) return QV_ERR_INVALID_PARAM;
        return QvDerTreeNewSequenceOid(oid, nullptr, out);
    }
    if ((keyType != kKeySm2 && !(keyType & 0x100)) || !oid) return QV_ERR_INVALID_PARAM;
    BlkBerTreeTag* curve = nullptr;
    QvErrorCode rc = QvDerTreeNewOid(oid, &curve);
    if (rc != QV_OK) return rc;
    rc = QvDerTreeNewSequenceOid(kOidEcPublicKey, curve, out);
    // The failed call did not take the parameter, so curve still has to be freed here.
    if (rc != QV_OK) QvBerTreeFree(curve);
    return rc;
}

// Clearing the caller's pointer makes a repeated call do nothing, so error paths can run it over
// pointers that may already be empty.
void QvDerTreeFree(BlkBerTreeTag** node)
{
    if (!node || !*node) return;
    QvBerTreeFree(*node);
    *node = nullptr;
}

// Puts a new node above *node and lets *node point to it, so calls can be chained to wrap a tree
// from the inside out. On failure *node is unchanged and stays the caller's.
QvErrorCode QvDerTreeNewParent(u16 tag, BlkBerTreeTag** node)
{
    if (!node || !*node) return QV_ERR_INVALID_PARAM;
    BlkBerTreeTag* parent = nullptr;
    QvErrorCode rc = DerTreeNew(tag, &parent);
    if (rc != QV_OK) return rc;
    rc = QvBerTreeAddChild(parent, *node);
    if (rc != QV_OK) {
        QvBerTreeFree(parent);
        return rc;
    }
    *node = parent;
    return QV_OK;
}

QvErrorCode QvDerTreeNewParent2(u16 tag, BlkBerTreeTag** second, BlkBerTreeTag** first)
{
    if (!second || !*second || !first || !*first) return QV_ERR_INVALID_PARAM;
    BlkBerTreeTag* parent = nullptr;
    // The element held by first goes in ahead of second. Afterwards *first stands for the joined
    // node and *second is empty, so cleaning up both pointers frees nothing twice. On failure both
    // keep their values.
    QvErrorCode rc = QvBerTreeMerge(tag, *first, *second, &parent);
    if (rc != QV_OK) return rc;
    *second = nullptr;
    *first = parent;
    return QV_OK;
}
