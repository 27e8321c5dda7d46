// The private-key DER codec (see p11_der.h).
#include "p11_der.h"

#include <cstring>
#include <new>

#include "common/QvCommon.h"

// Parses and builds the nested DER of a private key. On the way in, ReadElement bounds one header
// by the bytes available, the public readers fix the tag, and the private-key readers walk a
// container by stepping totalLen; elements read point into the caller's buffer. On the way out,
// lengths are worked out first, the vector is sized once, and the bytes are put front to back, so
// sizing and writing must agree. An output vector is wiped before it is refilled, so a writer's
// input must not lie inside its own output.
const u8 kP11DerOidRsa[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// A whole element, header included, because P11DerWritePrivateKeyInfo copies its algorithmId
// argument verbatim.
const u8 kP11DerRsaAlgId[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const u8 kP11DerOidDsa[9] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};

namespace {

// The eight RSA components in RSAPrivateKey order, after its version.
const CK_ATTRIBUTE_TYPE kRsaAttrs[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                        CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// A complete element (tag, length, value), so both the outer PrivateKeyInfo and the inner
// RSAPrivateKey can start with a plain copy of it.
const u8 kVersionZero[3] = {kP11DerInteger, 0x01, 0x00};

// ---- reading -----------------------------------------------------------------------------

CK_RV ReadElement(u8 tag, const u8* buf, size_t avail, BlkP11DerElemTag* out)
{
    // Two bytes, tag and first length byte, must be there before either is read.
    if (!buf || !out || avail < 2 || buf[0] != tag) return CKR_FUNCTION_FAILED;
    size_t len = buf[1];
    size_t head = 2;
    if (len & 0x80) {
        // In the long form the low seven bits count the length bytes that follow. 82 01 2C gives n
        // = 2, len = 300 and head = 4; a count of 0, the indefinite form, is refused.
        const size_t n = len & 0x7F;
        if (n < 1 || n > 3 || avail < 2 + n) return CKR_FUNCTION_FAILED;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | buf[2 + i];
        head += n;
    }
    // Written as a subtraction so that it cannot wrap: head is at most avail here, while head +
    // len is still unproven.
    if (len > avail - head) return CKR_FUNCTION_FAILED;
    // Nothing is copied: content is valid as long as buf is.
    out->content = buf + head;
    out->contentLen = len;
    out->totalLen = head + len;
    return CKR_OK;
}

// ---- writing -----------------------------------------------------------------------------

size_t HeaderLen(size_t n) { return n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : 5; }

// Writes the header and returns the position after it, where the content goes. The caller keeps n
// below kP11DerMaxContent, as HeaderLen allows at most three length bytes.
u8* PutHeader(u8* p, u8 tag, size_t n)
{
    *p++ = tag;
    if (n < 0x80) {
        *p++ = static_cast<u8>(n);
        return p;
    }
    // HeaderLen decides the byte count here too, so the space reserved and the bytes written
    // match. For n = 300 it gives 4, hence 2 length bytes: 82 01 2C.
    const size_t bytes = HeaderLen(n) - 2;
    *p++ = static_cast<u8>(0x80 | bytes);
    for (size_t i = bytes; i-- > 0;) *p++ = static_cast<u8>(n >> (8 * i));
    return p;
}

// An INTEGER's minimal two's-complement content for an unsigned magnitude:
// leading zeros dropped, a sign byte added when the high bit is set (and
// for zero, whose content is the one byte 00).
struct IntegerForm {
    // Borrowed from the caller's value, which must stay unchanged until PutInteger has run.
    const u8* magnitude;
    // Zero for the value 0, which is then written from the sign byte alone.
    size_t magnitudeLen;
    bool signByte;
    size_t ContentLen() const { return magnitudeLen + (signByte ? 1 : 0); }
};

IntegerForm IntegerOf(const u8* v, size_t n)
{
    // An all-zero or empty value ends with n = 0, and the test of n below keeps v[0] from being
    // read then.
    while (n > 0 && *v == 0) {
        ++v;
        --n;
    }
    // 00 00 80 becomes magnitude 80 with a sign byte, so content 00 80; 00 7F becomes 7F without
    // one.
    return IntegerForm{v, n, n == 0 || (v[0] & 0x80) != 0};
}

u8* PutInteger(u8* p, const IntegerForm& f)
{
    p = PutHeader(p, kP11DerInteger, f.ContentLen());
    if (f.signByte) *p++ = 0;
    if (f.magnitudeLen) memcpy(p, f.magnitude, f.magnitudeLen);
    return p + f.magnitudeLen;
}

// Checks shared by the writers; the total length of an element of content
// length n into *total.
CK_RV Sized(bool sizeOnly, const u8* content, size_t length, size_t contentLen, const std::vector<u8>* out,
            size_t* total)
{
    // A size query still needs total, and a null content passes only with length 0.
    if (!total || (!content && length) || (!sizeOnly && !out)) return CKR_ARGUMENTS_BAD;
    // Tests the encoded length, which for an INTEGER can differ from the caller's length by
    // dropped zeros or the sign byte.
    if (contentLen >= kP11DerMaxContent) return CKR_FUNCTION_FAILED;
    *total = HeaderLen(contentLen) + contentLen;
    return CKR_OK;
}

// Turns a failed allocation into a return code, so that bad_alloc does not leave the codec.
CK_RV Allocate(std::vector<u8>* out, size_t n)
{
    try {
        // Wiping comes before resize, because a growing vector would move to new memory and leave
        // the old bytes behind in the freed block.
        P11DerWipe(out);
        out->resize(n);
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
}

CK_RV WritePlain(u8 tag, bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out, size_t* total)
{
    // Checks and sizes first, so a refused call leaves out as it was.
    if (CK_RV rc = Sized(sizeOnly, content, length, length, out, total)) return rc;
    if (sizeOnly) return CKR_OK;
    if (CK_RV rc = Allocate(out, *total)) return rc;
    u8* p = PutHeader(out->data(), tag, length);
    if (length) memcpy(p, content, length);
    return CKR_OK;
}

// Wipes a local buffer on every way out of the scope that owns it.
struct Wiped {
    std::vector<u8> bytes;
    ~Wiped() { P11DerWipe(&bytes); }
};

}  // namespace

void P11DerWipe(std::vector<u8>* bytes)
{
    if (!bytes) return;
    // The bytes must be cleared while size() still counts them: clear() alone drops the count and
    // leaves the contents in the vector's memory.
    if (!bytes->empty()) QvMemSafeClear(bytes->data(), static_cast<u32>(bytes->size()));
    bytes->clear();
}

CK_RV P11DerReadInteger(const u8* buf, size_t avail, BlkP11DerElemTag* out)
{
    if (CK_RV rc = ReadElement(kP11DerInteger, buf, avail, out)) return rc;
    if (out->contentLen == 0) return CKR_FUNCTION_FAILED;
    // 02 02 00 80 yields the one byte 80. A lone 00 stays, so zero keeps one content byte.
    // totalLen is left alone, since callers step over the element as it was encoded.
    if (out->contentLen > 1 && out->content[0] == 0 && (out->content[1] & 0x80)) {
        ++out->content;
        --out->contentLen;
    }
    return CKR_OK;
}

CK_RV P11DerReadSequence(const u8* buf, size_t avail, BlkP11DerElemTag* out)
{
    return ReadElement(kP11DerSequence, buf, avail, out);
}

CK_RV P11DerReadOctetString(const u8* buf, size_t avail, BlkP11DerElemTag* out)
{
    return ReadElement(kP11DerOctetString, buf, avail, out);
}

CK_RV P11DerReadPrivateKeyInfo(const u8* buf, size_t length, const u8** algorithm, size_t* algorithmLen,
                               const u8** privateKey, size_t* privateKeyLen)
{
    if (!buf || length == 0 || !algorithm || !algorithmLen || !privateKey || !privateKeyLen)
        return CKR_FUNCTION_FAILED;
    BlkP11DerElemTag outer, version, alg, key;
    if (CK_RV rc = P11DerReadSequence(buf, length, &outer)) return rc;
    // p and end bound each read by the outer content, not by the whole buffer. Every accepted
    // element fits in end - p, so p cannot pass end, and a missing element fails on avail 0. Bytes
    // after the OCTET STRING are ignored.
    const u8* p = outer.content;
    const u8* end = outer.content + outer.contentLen;
    if (CK_RV rc = P11DerReadInteger(p, static_cast<size_t>(end - p), &version)) return rc;
    p += version.totalLen;
    if (CK_RV rc = P11DerReadSequence(p, static_cast<size_t>(end - p), &alg)) return rc;
    p += alg.totalLen;
    if (CK_RV rc = P11DerReadOctetString(p, static_cast<size_t>(end - p), &key)) return rc;
    *algorithm = alg.content;
    *algorithmLen = alg.contentLen;
    *privateKey = key.content;
    *privateKeyLen = key.contentLen;
    return CKR_OK;
}

CK_RV P11DerReadRsaPrivateKey(const u8* buf, size_t length, BlkP11AttrListTag* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    const u8* alg = nullptr;
    const u8* key = nullptr;
    size_t algLen = 0, keyLen = 0;
    if (CK_RV rc = P11DerReadPrivateKeyInfo(buf, length, &alg, &algLen, &key, &keyLen)) return rc;
    // Compares the leading OID element only, so the algorithm's parameters may be NULL, absent or
    // something else.
    if (algLen < sizeof kP11DerOidRsa || memcmp(alg, kP11DerOidRsa, sizeof kP11DerOidRsa) != 0)
        return CKR_FUNCTION_FAILED;
    BlkP11DerElemTag seq, item;
    if (CK_RV rc = P11DerReadSequence(key, keyLen, &seq)) return rc;
    const u8* p = seq.content;
    const u8* end = seq.content + seq.contentLen;
    if (CK_RV rc = P11DerReadInteger(p, static_cast<size_t>(end - p), &item)) return rc;  // version
    p += item.totalLen;
    BlkP11AttrListTag parts;  // frees (and wipes) what was made when a later part fails
    for (CK_ATTRIBUTE_TYPE type : kRsaAttrs) {
        if (CK_RV rc = P11DerReadInteger(p, static_cast<size_t>(end - p), &item)) return rc;
        if (CK_RV rc = P11AttrSetValue(&parts, type, item.content, item.contentLen)) return rc;
        p += item.totalLen;
    }
    // The caller's list is first touched here, after all eight components have been read.
    return P11AttrListMerge(out, &parts);
}

CK_RV P11DerWriteInteger(bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out, size_t* total)
{
    // IntegerOf reads through content, so a null pointer is given length 0 here; Sized then
    // refuses it if the caller's length was not 0.
    const IntegerForm f = IntegerOf(content, content ? length : 0);
    if (CK_RV rc = Sized(sizeOnly, content, length, f.ContentLen(), out, total)) return rc;
    if (sizeOnly) return CKR_OK;
    if (CK_RV rc = Allocate(out, *total)) return rc;
    PutInteger(out->data(), f);
    return CKR_OK;
}

CK_RV P11DerWriteSequence(bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out, size_t* total)
{
    return WritePlain(kP11DerSequence, sizeOnly, content, length, out, total);
}

CK_RV P11DerWriteOctetString(bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out,
                             size_t* total)
{
    return WritePlain(kP11DerOctetString, sizeOnly, content, length, out, total);
}

CK_RV P11DerWritePrivateKeyInfo(const u8* algorithmId, size_t algorithmIdLen, const u8* privateKey,
                                size_t privateKeyLen, std::vector<u8>* out)
{
    if (!out || !algorithmId || !algorithmIdLen || (!privateKey && privateKeyLen)) return CKR_ARGUMENTS_BAD;
    if (privateKeyLen >= kP11DerMaxContent) return CKR_FUNCTION_FAILED;
    // Example: a 1190-byte key gives octet 4 + 1190 = 1194, content 3 + 15 + 1194 = 1212 with
    // kP11DerRsaAlgId, and 1216 bytes in all.
    const size_t octet = HeaderLen(privateKeyLen) + privateKeyLen;
    const size_t content = sizeof kVersionZero + algorithmIdLen + octet;
    if (content >= kP11DerMaxContent) return CKR_FUNCTION_FAILED;
    if (CK_RV rc = Allocate(out, HeaderLen(content) + content)) return rc;
    u8* p = PutHeader(out->data(), kP11DerSequence, content);
    memcpy(p, kVersionZero, sizeof kVersionZero);
    p += sizeof kVersionZero;
    memcpy(p, algorithmId, algorithmIdLen);
    p = PutHeader(p + algorithmIdLen, kP11DerOctetString, privateKeyLen);
    if (privateKeyLen) memcpy(p, privateKey, privateKeyLen);
    return CKR_OK;
}

// Works in two passes: the first finds each attribute and adds up its encoded size, the second
// writes the INTEGERs in the same order. The forms point into the attribute values, so the list
// must not change in between.
CK_RV P11DerWriteRsaPrivateKey(const BlkP11AttrListTag* key, std::vector<u8>* out)
{
    if (!key || !out) return CKR_ARGUMENTS_BAD;
    IntegerForm forms[8];
    size_t content = sizeof kVersionZero;
    for (size_t i = 0; i < 8; ++i) {
        const BlkP11AttrTag* a = nullptr;
        if (!P11AttrFind(key, kRsaAttrs[i], &a) || a->ulValueLen == 0 || !a->pValue) return CKR_FUNCTION_FAILED;
        forms[i] = IntegerOf(a->Bytes(), a->ulValueLen);
        // Bounding each part before adding keeps the sum of eight from overflowing.
        if (forms[i].ContentLen() >= kP11DerMaxContent) return CKR_FUNCTION_FAILED;
        content += HeaderLen(forms[i].ContentLen()) + forms[i].ContentLen();
    }
    if (content >= kP11DerMaxContent) return CKR_FUNCTION_FAILED;
    Wiped rsa;  // the RSAPrivateKey, wiped once copied into the PrivateKeyInfo
    if (CK_RV rc = Allocate(&rsa.bytes, HeaderLen(content) + content)) return rc;
    u8* p = PutHeader(rsa.bytes.data(), kP11DerSequence, content);
    memcpy(p, kVersionZero, sizeof kVersionZero);
    p += sizeof kVersionZero;
    for (const IntegerForm& f : forms) p = PutInteger(p, f);
    return P11DerWritePrivateKeyInfo(kP11DerRsaAlgId, sizeof kP11DerRsaAlgId, rsa.bytes.data(), rsa.bytes.size(),
                                     out);
}
