// Certificate building.
#include "QvCertBuild.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvErrors.h"
#include "QvHash.h"
#include "QvP10.h"

namespace {

// Owns a subtree until release() hands it over, so any early failure frees what has not been
// attached yet.
struct Node {
    BlkBerTreeTag* t = nullptr;
    ~Node() { QvBerTreeFree(t); }
    BlkBerTreeTag* release()
    {
        BlkBerTreeTag* r = t;
        t = nullptr;
        return r;
    }
};

// Takes over the child in either case: the parent owns it on success and it is freed on failure.
// That is why callers can pass x.release() without looking after it again.
QvErrorCode Add(BlkBerTreeTag* parent, BlkBerTreeTag* child)
{
    QvErrorCode rc = QvBerTreeAddChild(parent, child);
    if (rc != QV_OK) QvBerTreeFree(child);
    return rc;
}

// Encodes twice: a pass with a null buffer to learn the size, then one to fill the vector.
QvErrorCode Flat(const BlkBerTreeTag* node, std::vector<u8>* out)
{
    u32 n = 0;
    QvErrorCode rc = QvBerTreeFlat(node, nullptr, &n);
    if (rc != QV_OK) return rc;
    out->resize(n);
    return QvBerTreeFlat(node, out->data(), &n);
}

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects UTC, since the text ends in Z. tm counts years from 1900 and months from 0, so 124 and 0
// print as 2024 and 01; the UTCTime form keeps only the last two digits of the year.
QvErrorCode NewTime(const tm& t, bool general, BlkBerTreeTag** out)
{
    char text[32];
    if (general) {
        snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
        return QvDerTreeNewGeneralizedTime(text, out);
    }
    snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ", (t.tm_year + 1900) % 100, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return QvDerTreeNewUtc(text, out);
}

// Validity from now to the same moment 30 years on (February 29 becomes
// March 1 in a common year).  Both dates are GeneralizedTime when either
// falls in 2050 or later, else both UTCTime.
QvErrorCode NewValidity(time_t now, BlkBerTreeTag** out)
{
    tm from{}, to{};
    if (!gmtime_r(&now, &from)) return QV_ERR_GENERAL;
    to = from;
    to.tm_year += 30;
    // A leap year plus 30 is never a leap year, because 30 is not a multiple of 4. A start on
    // 2024-02-29 therefore ends on 2054-03-01.
    if (to.tm_mon == 1 && to.tm_mday == 29 && !Leap(to.tm_year + 1900)) to.tm_mon = 2, to.tm_mday = 1;
    // A start in 2019 ends in 2049 and gives UTCTime; a start in 2020 ends in 2050 and turns both
    // dates into GeneralizedTime.
    const bool general = from.tm_year + 1900 >= 2050 || to.tm_year + 1900 >= 2050;
    Node validity, nb, na;
    QvErrorCode rc = QvDerTreeNewSequence(&validity.t);
    if (rc == QV_OK) rc = NewTime(from, general, &nb.t);
    if (rc == QV_OK) rc = NewTime(to, general, &na.t);
    if (rc == QV_OK) rc = Add(validity.t, nb.release());
    if (rc == QV_OK) rc = Add(validity.t, na.release());
    if (rc == QV_OK) *out = validity.release();
    return rc;
}

// Extension SEQUENCE { OID, OCTET STRING value }.
QvErrorCode NewExtension(const char* oid, const u8* value, u32 len, BlkBerTreeTag** out)
{
    // No critical flag is added, which by the X.509 default means not critical. The value must
    // already be DER, since it is only wrapped in the OCTET STRING.
    Node seq, id, oct;
    QvErrorCode rc = QvDerTreeNewSequence(&seq.t);
    if (rc == QV_OK) rc = QvDerTreeNewOid(oid, &id.t);
    if (rc == QV_OK) rc = QvDerTreeNewOctString(value, len, &oct.t);
    if (rc == QV_OK) rc = Add(seq.t, id.release());
    if (rc == QV_OK) rc = Add(seq.t, oct.release());
    if (rc == QV_OK) *out = seq.release();
    return rc;
}

}  // namespace

// Builds tbsCertificate as a tree, flattens it, signs those bytes and wraps tree, algorithm and
// signature into the certificate. issuer and subject are DER Names. Once rc holds an error the
// remaining building steps are skipped and the Node destructors clean up. *outLen is the capacity
// on entry and receives the length at the end; earlier failures leave it alone.
QvErrorCode CertConstruct(const BlkAsymKeyTag* caKey, const u8* issuer, int issuerLen, const BlkAsymKeyTag* subjectKey,
                          const u8* subject, int subjectLen, int usage, u8* out, int* outLen)
{
    if (!caKey || !issuer || issuerLen <= 0 || !subjectKey || !subject || subjectLen <= 0 || !outLen)
        return QV_ERR_INVALID_PARAM;
    const char* sigOid = nullptr;
    u32 hash = 0;
    // The CA key, not the subject key, decides algorithm and hash. SM2 is tested before the
    // general curve flag so that it is paired with SM3 in any case.
    if (caKey->keyType == QV_ASYM_RSA) sigOid = "1.2.840.113549.1.1.11", hash = QV_HASH_SHA256;
    else if (caKey->keyType == QV_ASYM_SM2) sigOid = "1.2.156.10197.1.501", hash = QV_HASH_SM3;
    else if (caKey->keyType & QV_ASYM_CURVE_FLAG) sigOid = "1.2.840.10045.4.3.2", hash = QV_HASH_SHA256;
    else return QV_ERR_INVALID_PARAM;

    Node tbs, ver, verWrap, serial, alg, alg2, iss, validity, subj, spki, exts, extSeq, ku, ski;
    QvErrorCode rc = QvDerTreeNewSequence(&tbs.t);
    // The value 2 stands for version 3, which X.509 requires when extensions are present; it sits
    // inside the explicit [0] wrapper.
    if (rc == QV_OK) rc = QvDerTreeNewInteger(2, &ver.t);
    if (rc == QV_OK) rc = DerTreeNew(0xA0, &verWrap.t);
    if (rc == QV_OK) rc = Add(verWrap.t, ver.release());
    // A random positive serial: two certificates for one subject must differ.
    u8 sn[16];
    QvGetRand(sn, sizeof(sn));
    // Clearing the top bit keeps the INTEGER positive, and setting the next one keeps the first
    // byte nonzero, so the serial always has 16 bytes. A random 85 becomes 45.
    sn[0] = static_cast<u8>((sn[0] & 0x7F) | 0x40);
    if (rc == QV_OK) rc = QvDerTreeNewBigInt(sn, sizeof(sn), &serial.t);
    if (rc == QV_OK) rc = QvDerTreeNewSequenceOid(sigOid, nullptr, &alg.t);
    // The algorithm appears both inside tbsCertificate and next to it. A node can belong to one
    // parent only, so it is built twice.
    if (rc == QV_OK) rc = QvDerTreeNewSequenceOid(sigOid, nullptr, &alg2.t);
    if (rc == QV_OK && QvBerTreeDeflat(issuer, static_cast<u32>(issuerLen), &iss.t) != QV_OK) rc = QV_ERR_INVALID_DATA;
    if (rc == QV_OK && QvBerTreeDeflat(subject, static_cast<u32>(subjectLen), &subj.t) != QV_OK)
        rc = QV_ERR_INVALID_DATA;

    if (rc == QV_OK) rc = NewValidity(time(nullptr), &validity.t);
    if (rc == QV_OK) rc = QvP10NewPubKeyInfo(subjectKey, 0, &spki.t);

    // keyUsage and subjectKeyIdentifier, neither critical.
    const u8 bits = usage == 2 ? 0xC0 : usage == 1 ? 0x30 : 0xF0;
    // DER drops trailing zero bits from a named-bit list, so they are counted as unused: C0 gives
    // 6, while 30 and F0 give 4. For usage 2 the extension value is 03 02 06 C0.
    u8 unused = 0;
    while (unused < 7 && !(bits & (1u << unused))) ++unused;
    const u8 kuValue[4] = {0x03, 0x02, unused, bits};
    u8 keyBits[1100];
    u32 keyBitsLen = sizeof(keyBits);
    // The second child of the key info is the BIT STRING with the key itself; the first is its
    // algorithm.
    if (rc == QV_OK) rc = QvDerGetBitString(spki.t ? spki.t->children->next : nullptr, keyBits, &keyBitsLen);
    // 04 14 is the header of a 20-byte OCTET STRING, and the SHA-1 digest goes right behind it.
    // NewExtension then wraps these 22 bytes in the extension's own OCTET STRING.
    u8 skiValue[22] = {0x04, 0x14};
    if (rc == QV_OK && QvHashData(QV_HASH_SHA1, keyBits, keyBitsLen, skiValue + 2) != 20) rc = QV_ERR_GENERAL;
    if (rc == QV_OK) rc = NewExtension("2.5.29.15", kuValue, sizeof(kuValue), &ku.t);
    if (rc == QV_OK) rc = NewExtension("2.5.29.14", skiValue, sizeof(skiValue), &ski.t);
    if (rc == QV_OK) rc = QvDerTreeNewSequence(&extSeq.t);
    if (rc == QV_OK) rc = Add(extSeq.t, ku.release());
    if (rc == QV_OK) rc = Add(extSeq.t, ski.release());
    if (rc == QV_OK) rc = DerTreeNew(0xA3, &exts.t);
    if (rc == QV_OK) rc = Add(exts.t, extSeq.release());

    // The list order is the encoding order of tbsCertificate, and QvCertParse relies on the same
    // order when reading.
    for (Node* n : {&verWrap, &serial, &alg, &iss, &validity, &subj, &spki, &exts})
        if (rc == QV_OK) rc = Add(tbs.t, n->release());
    std::vector<u8> tbsDer;
    if (rc == QV_OK) rc = Flat(tbs.t, &tbsDer);

    u8 sig[512], sigDer[600];
    u32 sigLen = sizeof(sig);
    if (rc == QV_OK) rc = QvAsymSignMsg(caKey, hash, tbsDer.data(), static_cast<u32>(tbsDer.size()), sig, &sigLen);
    const u8* value = sig;
    // Signatures other than RSA are converted to their DER form first, as X.509 carries them that
    // way; an RSA value goes in unchanged.
    if (rc == QV_OK && caKey->keyType != QV_ASYM_RSA) {
        u32 n = sizeof(sigDer);
        rc = QvDerEncodeEccSignature(sig, sigLen, sigDer, &n);
        value = sigDer;
        sigLen = n;
    }
    Node cert, bitsNode;
    if (rc == QV_OK) rc = QvDerTreeNewBitString(value, sigLen, &bitsNode.t);
    if (rc == QV_OK) rc = QvDerTreeNewSequence(&cert.t);
    // The tree that was just flattened and signed is attached here, so it must not be changed
    // after signing or the signature would no longer match.
    if (rc == QV_OK) rc = Add(cert.t, tbs.release());
    if (rc == QV_OK) rc = Add(cert.t, alg2.release());
    if (rc == QV_OK) rc = Add(cert.t, bitsNode.release());
    std::vector<u8> der;
    if (rc == QV_OK) rc = Flat(cert.t, &der);
    if (rc != QV_OK) return rc;
    // A null out or a negative *outLen counts as no room.
    u32 room = out ? static_cast<u32>(*outLen < 0 ? 0 : *outLen) : 0;
    rc = QvGetReturnData(der.data(), static_cast<u32>(der.size()), out, &room);
    *outLen = static_cast<int>(room);
    return rc;
}

#include <mutex>
#include <string>

#include "QvCert.h"

namespace {

// The process-wide issuer for QvCertConstruct. Every access to these fields holds lock; dn has
// room for 256 characters and a terminator.
struct CaParams {
    std::mutex lock;
    bool set = false;
    BlkAsymKeyTag key;
    char dn[257];
    u32 dnLen = 0;
};
// Created on first use, which the language makes safe even when several threads arrive together.
CaParams& Ca()
{
    static CaParams p;
    return p;
}

}  // namespace

// Takes the start time as a parameter, whereas CertConstruct uses the current time.
QvErrorCode CertBuildValidity(time_t now, u8* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    Node v;
    QvErrorCode rc = NewValidity(now, &v.t);
    return rc == QV_OK ? QvBerTreeFlat(v.t, out, length) : rc;
}

QvErrorCode QvCertConstructEx(const BlkAsymKeyTag* caKey, const u8* caCert, int caCertLen,
                              const BlkAsymKeyTag* subjectKey, const u8* subject, int subjectLen, int usage, u8* out,
                              int* outLen)
{
    if (!caCert || caCertLen <= 0) return QV_ERR_INVALID_PARAM;
    BlkCertInfoTag info;
    // Zeroing also sets depth to 0, which is enough because the subject is a basic field.
    memset(&info, 0, sizeof(info));
    QvErrorCode rc = QvCertParse(caCert, caCertLen, nullptr, 0, &info);
    if (rc != QV_OK) return rc;
    // The CA certificate's subject becomes the new issuer. info.subject points into caCert, so
    // that buffer must stay in place until this call returns.
    return CertConstruct(caKey, info.subject, static_cast<int>(info.subjectLen), subjectKey, subject, subjectLen,
                         usage, out, outLen);
}

QvErrorCode QvCaSetParam(const BlkAsymKeyTag* caKey, const char* issuerDn, u32 maxLen)
{
    if (!caKey || !issuerDn || maxLen >= 257) return QV_ERR_INVALID_PARAM;
    CaParams& p = Ca();
    std::lock_guard<std::mutex> g(p.lock);
    QvMemSafeClear(&p.key, sizeof(p.key));
    memcpy(&p.key, caKey, sizeof(*caKey));
    // Reads at most maxLen bytes, so issuerDn needs no terminator within them; longer text is cut
    // there. With maxLen below 257 the zeroed dn always keeps its terminator.
    const size_t len = strnlen(issuerDn, maxLen);
    memset(p.dn, 0, sizeof(p.dn));
    memcpy(p.dn, issuerDn, len);
    p.dnLen = static_cast<u32>(len);
    p.set = true;
    return QV_OK;
}

// Wipes the key and forgets the issuer; QvCertConstruct then answers QV_ERR_WRONG_STATE until
// QvCaSetParam is called again.
void QvCaReleaseParam()
{
    CaParams& p = Ca();
    std::lock_guard<std::mutex> g(p.lock);
    QvMemSafeClear(&p.key, sizeof(p.key));
    memset(p.dn, 0, sizeof(p.dn));
    p.dnLen = 0;
    p.set = false;
}

QvErrorCode QvCertEncodeDn(const char* dn, u8* out, u32* length)
{
    if (!dn || !length) return QV_ERR_INVALID_PARAM;
    Node name;
    QvErrorCode rc = QvDerTreeNewSubjectSequence(dn, static_cast<u32>(strlen(dn)), &name.t);
    if (rc != QV_OK) return rc;
    return QvBerTreeFlat(name.t, out, length);
}

// Issues with the stored CA parameters. The unnamed int is ignored.
QvErrorCode QvCertConstruct(const BlkAsymKeyTag* subjectKey, const char* subjectDn, int, int usage, u8* out,
                            int* outLen)
{
    if (!subjectKey || !subjectDn || !outLen) return QV_ERR_INVALID_PARAM;
    CaParams& p = Ca();
    BlkAsymKeyTag key;
    std::string issuerDn;
    {
        // Key and name are copied under the lock and used after it is released, so slow signing
        // does not block other callers and a later QvCaSetParam cannot change this certificate
        // half-way.
        std::lock_guard<std::mutex> g(p.lock);
        if (!p.set || strlen(p.dn) != p.dnLen) return QV_ERR_WRONG_STATE;
        memcpy(&key, &p.key, sizeof(key));
        issuerDn.assign(p.dn, p.dnLen);
    }
    std::vector<u8> issuer, subject;
    u32 n = 0;
    // Each name is encoded twice, first for its size and then into the resized vector.
    QvErrorCode rc = QvCertEncodeDn(issuerDn.c_str(), nullptr, &n);
    if (rc == QV_OK) issuer.resize(n), rc = QvCertEncodeDn(issuerDn.c_str(), issuer.data(), &n);
    if (rc == QV_OK) rc = QvCertEncodeDn(subjectDn, nullptr, &n);
    if (rc == QV_OK) subject.resize(n), rc = QvCertEncodeDn(subjectDn, subject.data(), &n);
    if (rc == QV_OK)
        rc = CertConstruct(&key, issuer.data(), static_cast<int>(issuer.size()), subjectKey, subject.data(),
                           static_cast<int>(subject.size()), usage, out, outLen);
    // Success and failure both arrive here, so the private copy of the key is wiped either way;
    // the wrong-state return leaves before the copy is made.
    QvMemSafeClear(&key, sizeof(key));
    return rc;
}
