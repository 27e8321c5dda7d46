// DER on buffers and on node trees: element headers, the one-call element
// writer, typed node builders, object identifiers, the algorithm maps,
// AlgorithmIdentifier and KeyUsage decoding, X.509 names in both directions,
// ECC/SM2 signature encodings, Base64 and Base58.
//
// Output parameters (out or NULL, in/out length) follow the size-query rule:
// NULL out gives the needed length and 0; a short buffer gives
// QV_ERR_BUFFER_TOO_SMALL with the needed length.
#pragma once
#include "QvBer.h"
#include "QvTypes.h"

// ---- elements on buffers ---------------------------------------------------------
// Header of the element at data, which must fit in dataLen.
QvErrorCode QvDerGetTagAndLen(const u8* data, u32 dataLen, u16* tag, u32* contentLen, u32* headLen);
// Moves *data past one element of the expected tag.
QvErrorCode QvDerSkipTlv(const u8** data, u32* remain, u16 tag);
// Total size told by the header alone (no bound); 0 when it cannot be told.
// *lenOctets counts the length octets including the first.
u32 QvDerGetElementLen(const u8* data, u32* lenOctets);
// Reads one INTEGER, moves past it, and returns its value without leading
// zero bytes.
QvErrorCode QvDerDecodeBigInt(const u8** data, u32* remain, u8* out, u32* outLen);
// Writes one element: tag 6 takes dotted text (length ignored), tag 2 an
// unsigned big-endian value written minimal and non-negative, tag 3 the bits
// behind a zero unused-bit count.  Returns the bytes written, 0 on failure.
// The content is at most 65535 bytes; out must have room for it.
u32 QvDerEncode(u16 tag, const void* data, u32 dataLen, u8* out);

// ---- node builders ---------------------------------------------------------------
QvErrorCode DerTreeNew(u16 tag, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewSet(BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewSequence(BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewNull(BlkBerTreeTag** out);
QvErrorCode QvDerTreeNew(u16 tag, const void* content, u32 length, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewGeneralizedTime(const char* text, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewUtc(const char* text, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewPrintableString(const char* text, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewUtf8(const char* text, u32 length, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewOctString(const void* data, u32 length, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewBitString(const void* data, u32 length, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewBigInt(const void* data, u32 length, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewInteger(u32 value, BlkBerTreeTag** out);
QvErrorCode QvDerTreeNewOid(const char* dotted, BlkBerTreeTag** out);
// AlgorithmIdentifier { OID, param or NULL }.  The parameter node is owned by
// the new SEQUENCE once this succeeds.
QvErrorCode QvDerTreeNewSequenceOid(const char* dotted, BlkBerTreeTag* param, BlkBerTreeTag** out);
// AlgorithmIdentifier of a key type (RSA with the hash of the signature).
QvErrorCode QvDerTreeNewSignOid(u32 keyType, u32 hashId, BlkBerTreeTag** out);
// One RDN: SET { SEQUENCE { type, value } }.
QvErrorCode QvDerTreeNewSubject(const char* name, u32 valueLen, const char* value, BlkBerTreeTag** out);
// A Name from text "name=value,name=value".
QvErrorCode QvDerTreeNewSubjectSequence(const char* text, u32 length, BlkBerTreeTag** out);

void QvDerTreeFree(BlkBerTreeTag** node);
QvErrorCode QvDerTreeNewParent(u16 tag, BlkBerTreeTag** node);
QvErrorCode QvDerTreeNewParent2(u16 tag, BlkBerTreeTag** second, BlkBerTreeTag** first);

// ---- object identifiers ----------------------------------------------------------
// OID content to dotted text within capacity (terminated);
// QV_ERR_BUFFER_TOO_SMALL when the text did not fit, QV_ERR_INVALID_DATA for
// malformed content.
QvErrorCode QvDerOidHexValue2Str(const u8* content, u32 contentLen, char* out, u32 capacity);
QvErrorCode QvDerOid2Str(const BlkBerTreeTag* node, char* out, u32 capacity);
// DER of an OID with a short-form length.
QvErrorCode QvDerOidHex2Str(const u8* der, char* out, u32 capacity);
// Dotted text (at most 63 characters) to the whole DER; out holds >= 64 bytes.
QvErrorCode QvDerOidStr2Hex(const char* dotted, u8* out, u32* outLen);
// "\xAB" per byte; out holds 4 * length + 1 characters.
u32 QvHex2Code(const u8* data, u32 length, char* out);

// ---- algorithm maps and decoders ---------------------------------------------------
QvErrorCode QvDerOid2QvAlgId(const BlkBerTreeTag* oid, u32* keyType, u32* hashId);
QvErrorCode QvDerOid2PBEQvAlgId(const BlkBerTreeTag* oid, u32* hashId, u32* symmId, u32* mode);
QvErrorCode QvDerGetAsymAlgIdFromSequence2(const BlkBerTreeTag* algId, u32* keyType);
QvErrorCode QvDerGetAsymAlgIdFromSequence(const u8* der, u32 length, u32* keyType);
QvErrorCode QvDerGetAlgIdFromAlgSequence(const BlkBerTreeTag* algId, u32* keyType, u32* hashId);
// The dotted OID that names a signature of this key type and hash (RSA), or
// the key (curves, SM2); NULL when there is none.
const char* QvDerAlgOidText(u32 keyType, u32 hashId);
// Byte length of the coordinates of a public point on a named curve (SM2
// included); 0 for any other type.
u32 QvDerCurveFieldLen(u32 keyType);
// KeyUsage bits (bit i = named bit i) from an extensions [3] node.
QvErrorCode QvDerTreeGetKeyUsage(const BlkBerTreeTag* extensions, u32* bits);
// AlgorithmIdentifier as flat DER; parameters default to NULL.
QvErrorCode QvDerEncodeAlg(const char* dotted, const u8* params, u32 paramsLen, u8* out, u32* length);

// ---- names ---------------------------------------------------------------------------
// One attribute as "TYPE=value" (value escaped so the text cannot be read as
// another name).
QvErrorCode MakeX509Name(const BlkBerTreeTag* type, const BlkBerTreeTag* value, char* out, u32* length);
// A Name as text: RDNs joined by ",", values of one RDN by "+".
QvErrorCode QvDerTreeGetDnFromSubject(const BlkBerTreeTag* name, char* out, u32* length);
// Splits "name=value[,...]" in place; *cursor becomes NULL at the end.
QvErrorCode ParseName(char** cursor, char** name, char** value, u32* valueLen);
// Writes the catalogue of algorithm OIDs as C initialiser lines.
QvErrorCode QvBuildAlgOidList(const char* path);

// ---- ECC and SM2 signatures: raw r || s and DER SEQUENCE { r, s } --------------------
QvErrorCode innerPaddingEccSignature(u32 half, const u8* raw, u32 rawLen, u8* out, u32* length);
QvErrorCode QvDerDecodeEccSignature(const u8* der, u32 derLen, u8* out, u32* length);
QvErrorCode QvDerDecodeEccSignatureEx(const u8* der, u32 derLen, u32 half, u8* out, u32* length);
QvErrorCode QvDerDecodeSm2Signature(const u8* der, u32 derLen, u8* out, u32* length);
QvErrorCode QvDerEncodeEccSignature(const u8* raw, u32 rawLen, u8* out, u32* length);
QvErrorCode QvDerEncodeSm2Signature(const u8* raw, u32 rawLen, u8* out, u32* length);

// ---- Base64 (RFC 4648, '=' padding) and Base58 (Bitcoin alphabet) --------------------
char GetB64Char(u32 index);
int GetB64Index(char c);
// Returns the characters written (terminator not counted), 0 on failure.
u32 QvBase64Encode(const u8* data, u32 length, char* out, u32 capacity);
// Skips white space, refuses other characters outside the alphabet; writes
// the bytes and a terminating zero.  Returns the bytes written, 0 on failure.
u32 QvBase64Decode(const char* text, u32 length, u8* out, u32 capacity);
QvErrorCode QvBase58Encode(const u8* data, u32 length, char* out, u32* outLen);
