// X.509 certificate parsing: locates issuer, subject, serial number,
// validity, subject key, extensions and signature in a DER certificate
// without copying them, and turns single parts into the forms callers want.
#pragma once
#include "QvAsymKey.h"
#include "QvBer.h"

// Parse result.  Every pointer refers into the caller's DER, which must
// outlive the record.
struct BlkCertInfoTag {
    u32 depth;  // set by the caller: 0 basic fields, 1 also extensions, 2 also signature
    const u8* issuer;  // issuer Name TLV
    u32 issuerLen;
    const u8* subject;  // subject Name TLV
    u32 subjectLen;
    const u8* serial;  // serialNumber INTEGER TLV
    u32 serialLen;
    const u8* validity;  // Validity SEQUENCE TLV
    u32 validityLen;
    BlkAsymKeyTag publicKey;  // from subjectPublicKeyInfo
    const u8* extensions;     // the [3] TLV; NULL when absent or depth 0
    u32 extensionsLen;
    u32 sigKeyType;  // QvAsymAlgId of signatureAlgorithm
    u32 sigHashId;   // QvHashAlgId of signatureAlgorithm
    u8 signature[512];  // RSA: the value; ECC/SM2: r || s
    u32 signatureLen;
};

// With an issuer key the signature is verified over tbsCertificate (SM3 flag:
// SM2 hashes Z || data).  Version-1 certificates (no [0]) parse.
QvErrorCode QvCertParse(const u8* der, int length, const BlkAsymKeyTag* issuerKey, int sm3Flag,
                        BlkCertInfoTag* info);
// The serial number's content bytes as encoded (size query).
QvErrorCode QvCertParseSn(const u8* serial, int length, u8* out, u32* outLen);
// KeyUsage bits (bit i = named bit i); no KeyUsage: 0 and *bits untouched.
QvErrorCode QvCertParseKeyUsage(const u8* extensions, int length, u32* bits);
// The Name as text (size query).
QvErrorCode QvCertParseDn(const u8* name, int length, char* out, u32* outLen);
// notBefore / notAfter as 14 local-time digits; a NULL length skips one.
QvErrorCode QvCertParseValidity(const u8* validity, int length, char* notBefore, u32* notBeforeLen,
                                char* notAfter, u32* notAfterLen);
// UTCTime or GeneralizedTime as YYYYMMDDHHMMSS in local time (15 bytes with
// the terminator, size query).
QvErrorCode X509ParseTime(const BlkBerTreeTag* time, char* out, u32* outLen);
// Selector 0 notBefore text, 1 notAfter text, 2 signature key type (4 bytes).
// The certificate's length is taken from its outer header.
QvErrorCode QvCertGetParam(const u8* der, int selector, u8* out, u32* outLen);
