// Small X.509 v3 certificates signed by a given CA key.
#pragma once
#include <ctime>

#include "QvAsymKey.h"

// Builds and signs a certificate; *outLen enters as the room of out and
// leaves as the certificate's size (QV_ERR_BUFFER_TOO_SMALL when it does not
// fit).  usage 2: digitalSignature+nonRepudiation, 1: key/data encipherment,
// other: all four.  The serial number is random and positive.
QvErrorCode CertConstruct(const BlkAsymKeyTag* caKey, const u8* issuer, int issuerLen, const BlkAsymKeyTag* subjectKey,
                          const u8* subject, int subjectLen, int usage, u8* out, int* outLen);

// `CertConstruct` with the subject of a CA certificate as the issuer.
QvErrorCode QvCertConstructEx(const BlkAsymKeyTag* caKey, const u8* caCert, int caCertLen,
                              const BlkAsymKeyTag* subjectKey, const u8* subject, int subjectLen, int usage, u8* out,
                              int* outLen);
// Process-wide CA parameters: a copy of the key (wiped when replaced or
// released) and the issuer name text, at most 256 characters.
QvErrorCode QvCaSetParam(const BlkAsymKeyTag* caKey, const char* issuerDn, u32 maxLen);
void QvCaReleaseParam();
// A Name as DER from "name=value,..." text (size query).
QvErrorCode QvCertEncodeDn(const char* dn, u8* out, u32* length);
// `CertConstruct` with the stored CA parameters; none set: QV_ERR_WRONG_STATE.
QvErrorCode QvCertConstruct(const BlkAsymKeyTag* subjectKey, const char* subjectDn, int ignored, int usage, u8* out,
                            int* outLen);

// The Validity SEQUENCE a certificate built at the moment now carries (size query).
QvErrorCode CertBuildValidity(time_t now, u8* out, u32* length);
