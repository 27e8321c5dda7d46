// Small X.509 v3 certificates signed by a given CA key.
#pragma once
#include "QvAsymKey.h"

// Builds and signs a certificate; *outLen enters as the room of out and
// leaves as the certificate's size (QV_ERR_BUFFER_TOO_SMALL when it does not
// fit).  usage 2: digitalSignature+nonRepudiation, 1: key/data encipherment,
// other: all four.  The serial number is random and positive.
QvErrorCode CertConstruct(const BlkAsymKeyTag* caKey, const u8* issuer, int issuerLen, const BlkAsymKeyTag* subjectKey,
                          const u8* subject, int subjectLen, int usage, u8* out, int* outLen);
