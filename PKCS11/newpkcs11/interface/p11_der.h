// The provider's own small DER codec for private keys: what C_WrapKey and
// C_UnwrapKey exchange for an RSA private key, a PKCS#8 PrivateKeyInfo
// (RFC 5208) carrying a PKCS#1 RSAPrivateKey (RFC 8017 A.1.2).  Only the
// three element kinds those need (INTEGER, SEQUENCE, OCTET STRING) and
// lengths of up to three bytes (content below 2^24) are spoken.
//
// INTEGERs: the attributes hold unsigned big-endian magnitudes, DER holds
// two's complement.  The writer therefore emits the minimal form with a
// zero byte before a value whose high bit is set (so a modulus is never
// negative, and other readers accept what we wrap); the reader accepts
// that form and the bare one alike and drops the sign byte, so a value
// read back equals the magnitude written.
//
// Errors: malformed input CKR_FUNCTION_FAILED, memory CKR_HOST_MEMORY, a
// missing output CKR_ARGUMENTS_BAD.  Nothing here locks; the buffers may
// hold key material, and every intermediate copy is wiped.
#pragma once
#include <cstddef>
#include <vector>

#include "p11_attr.h"

constexpr u8 kP11DerInteger = 0x02;
constexpr u8 kP11DerOctetString = 0x04;
constexpr u8 kP11DerSequence = 0x30;
constexpr size_t kP11DerMaxContent = size_t{1} << 24;

// rsaEncryption 1.2.840.113549.1.1.1, its AlgorithmIdentifier with NULL
// parameters, and id-dsa 1.2.840.10040.4.1 (recognised when unwrapping).
extern const u8 kP11DerOidRsa[11];
extern const u8 kP11DerRsaAlgId[15];
extern const u8 kP11DerOidDsa[9];

// One element read: its content and header + content length.  For an
// INTEGER the content is the magnitude (a sign byte 00 before a byte with
// the high bit set is not part of it).
struct BlkP11DerElemTag {
    const u8* content;
    size_t contentLen;
    size_t totalLen;
};

// The element at buf (avail bytes there); a wrong tag, a NULL buffer, a
// length form other than short or 0x81..0x83, an element reaching past
// avail or an empty INTEGER → CKR_FUNCTION_FAILED.
CK_RV P11DerReadInteger(const u8* buf, size_t avail, BlkP11DerElemTag* out);
CK_RV P11DerReadSequence(const u8* buf, size_t avail, BlkP11DerElemTag* out);
CK_RV P11DerReadOctetString(const u8* buf, size_t avail, BlkP11DerElemTag* out);

// Splits a PrivateKeyInfo: the AlgorithmIdentifier's content and the
// private key (the OCTET STRING's content).  The version is not checked.
CK_RV P11DerReadPrivateKeyInfo(const u8* buf, size_t length, const u8** algorithm, size_t* algorithmLen,
                               const u8** privateKey, size_t* privateKeyLen);

// A PrivateKeyInfo of an RSA key into the eight RSA attributes (CKA_MODULUS
// .. CKA_COEFFICIENT), set into out.  Not rsaEncryption, or anything
// malformed → CKR_FUNCTION_FAILED and out unchanged.
CK_RV P11DerReadRsaPrivateKey(const u8* buf, size_t length, BlkP11AttrListTag* out);

// Writers: one element around content (an INTEGER from its magnitude) into
// *out, sized exactly; *total is its length.  With sizeOnly only *total is
// set and out may be NULL.
CK_RV P11DerWriteInteger(bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out, size_t* total);
CK_RV P11DerWriteSequence(bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out, size_t* total);
CK_RV P11DerWriteOctetString(bool sizeOnly, const u8* content, size_t length, std::vector<u8>* out,
                             size_t* total);

// SEQUENCE { INTEGER 0, the AlgorithmIdentifier as given, OCTET STRING {key} }.
CK_RV P11DerWritePrivateKeyInfo(const u8* algorithmId, size_t algorithmIdLen, const u8* privateKey,
                                size_t privateKeyLen, std::vector<u8>* out);

// The PrivateKeyInfo of the RSA key whose eight attributes the list holds
// (each present and non-empty, else CKR_FUNCTION_FAILED).
CK_RV P11DerWriteRsaPrivateKey(const BlkP11AttrListTag* key, std::vector<u8>* out);

// Wipes key material from a buffer and empties it.
void P11DerWipe(std::vector<u8>* bytes);
