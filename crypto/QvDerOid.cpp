// Object identifiers as text and DER, the maps from algorithm OIDs to the
// library's key types, hash ids and symmetric ids, AlgorithmIdentifier and
// KeyUsage decoding, and the OID catalogue file.
#include <cstdio>
#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerPriv.h"
#include "QvFile.h"

namespace {

// Translates object identifiers between DER and dotted text and looks them up in constant tables.
// An OID node is first turned into text, and that text is compared with the rows to find a key
// type, hash, cipher or mode. The AlgorithmIdentifier readers build on this lookup and take a
// second step for elliptic curve keys, whose curve is named by the parameters. In the other
// direction dotted text becomes DER, which feeds both the AlgorithmIdentifier encoder and the
// catalogue writer. No state is kept between calls.
struct OidAlgRow {
    const char* oid;
    u32 keyType;  // QvAsymAlgId; 3 id-ecPublicKey, 4 the 1.3.6.1.4.1.4929 key kind
    u32 hashId;   // QvHashAlgId, 0 none
};

// OID -> key type and hash.  The first row of a (key type, hash) pair is also
// the OID written for it.
const OidAlgRow QvOidAlgMap[] = {
    {"1.2.840.113549.1.1.1", 1, 0},
    {"1.3.14.3.2.26", 0, 0x80000002},
    {"1.2.156.10197.1.301", 2, 0},
    {"1.2.156.10197.1.301.1", 2, 0},
    {"1.2.156.10197.1.301.2", 2, 0},
    {"1.2.156.10197.1.301.3", 2, 0},
    {"1.2.156.10197.1.401", 0, 0x80000006},
    {"1.2.840.113549.1.1.5", 1, 0x80000002},
    {"1.3.14.3.2.29", 1, 0x80000002},
    {"1.2.840.113549.1.1.4", 1, 0x80000001},
    {"1.2.840.113549.2.5", 0, 0x80000001},  // the MD5 digest itself
    {"1.2.840.113549.1.1.11", 1, 0x80000003},
    {"1.2.840.113549.1.1.12", 1, 0x80000004},
    {"1.2.840.113549.1.1.13", 1, 0x80000005},
    {"1.2.156.10197.1.501", 2, 0x80000006},
    {"1.2.156.10197.1.504", 1, 0x80000006},
    {"1.3.6.1.4.1.4929.1.7", 4, 0},
    {"2.16.840.1.101.3.4.2.1", 0, 0x80000003},
    {"2.16.840.1.101.3.4.2.2", 0, 0x80000004},
    {"2.16.840.1.101.3.4.2.3", 0, 0x80000005},
    {"1.2.840.10045.2.1", 3, 0},
    {"1.2.840.10045.3.1.1", 0x101, 0},
    {"1.3.132.0.33", 0x102, 0},
    {"1.2.840.10045.3.1.7", 0x103, 0},
    {"1.3.132.0.34", 0x104, 0},
    {"1.3.132.0.35", 0x105, 0},
    {"1.3.132.0.31", 0x111, 0},
    {"1.3.132.0.32", 0x112, 0},
    {"1.3.132.0.10", 0x113, 0},
    {"1.2.840.10045.4.1", 3, 0x80000002},
    {"1.2.840.10045.4.3.2", 3, 0x80000003},
    {"1.2.840.10045.4.3.3", 3, 0x80000004},
    {"1.2.840.10045.4.3.4", 3, 0x80000005},
};

// A row ties one OID to everything needed to set up its cipher. hashId is 0 for the plain cipher
// OIDs, which name no hash.
struct OidPbeRow {
    const char* oid;
    u32 hashId;
    u32 symmId;  // QvSymmAlgId
    u32 mode;    // 1 CBC, 0 ECB
};

// Holds password-based schemes and plain cipher OIDs side by side, so a successful lookup does not
// by itself mean that the OID is password based; a hashId of 0 tells them apart.
const OidPbeRow QvOidPbeMap[] = {
    {"1.2.840.113549.1.12.1.1", 0x80000002, 2048, 1},
    {"1.2.840.113549.1.12.1.2", 0x80000002, 4096, 1},
    {"1.2.840.113549.1.12.1.3", 0x80000002, 4, 1},
    {"1.2.840.113549.1.12.1.4", 0x80000002, 2, 1},
    {"1.2.840.113549.1.12.1.5", 0x80000002, 0x2000, 1},
    {"1.2.840.113549.1.12.1.6", 0x80000002, 0x8000, 1},
    {"1.2.840.113549.1.5.3", 0x80000001, 1, 1},
    {"1.2.840.113549.1.5.6", 0x80000001, 0x2000, 1},
    {"1.2.840.113549.1.5.10", 0x80000002, 1, 1},
    {"1.2.840.113549.1.5.11", 0x80000002, 0x2000, 1},
    {"2.16.840.1.101.3.4.1.1", 0, 8, 0},
    {"2.16.840.1.101.3.4.1.2", 0, 8, 1},
    {"2.16.840.1.101.3.4.1.21", 0, 16, 0},
    {"2.16.840.1.101.3.4.1.22", 0, 16, 1},
    {"2.16.840.1.101.3.4.1.41", 0, 32, 0},
    {"2.16.840.1.101.3.4.1.42", 0, 32, 1},
    {"1.3.14.3.2.6", 0, 1, 0},
    {"1.3.14.3.2.7", 0, 1, 1},
    {"1.2.840.113549.3.7", 0, 4, 1},
};

// Coordinate width of a public point, per curve.  It differs from the curve
// length (the order's byte length) for secp224k1, whose order has 225 bits.
struct CurveRow {
    u32 keyType;
    u32 fieldLen;
};
// Widths are in bytes, rounded up: the 521-bit field of 0x105 takes (521 + 7) / 8 = 66. A key type
// without a row gets width 0 from QvDerCurveFieldLen.
const CurveRow kCurveFields[] = {
    {2, 32}, {0x101, 24}, {0x102, 28}, {0x103, 32}, {0x104, 48},
    {0x105, 66}, {0x111, 24}, {0x112, 28}, {0x113, 32},
};

const char kOidKeyUsage[] = "2.5.29.15";
// Not a finished key type but a marker shared by id-ecPublicKey and the ECDSA signature OIDs. The
// AlgorithmIdentifier readers replace it with the curve from the parameters.
constexpr u32 kKeyEc = 3;

struct AlgOidRow {
    const char* name;
    const char* oid;
};

// The catalogue written by QvBuildAlgOidList.
const AlgOidRow g_pblkAlgOid[] = {
    {"RSA", "1.2.840.113549"},
    {"PKCS", "1.2.840.113549.1"},
    {"RSA_HASH", "1.2.840.113549.2"},
    {"RSA_ENCRYPT", "1.2.840.113549.3"},
    {"PKCS_1", "1.2.840.113549.1.1"},
    {"PKCS_2", "1.2.840.113549.1.2"},
    {"PKCS_3", "1.2.840.113549.1.3"},
    {"PKCS_4", "1.2.840.113549.1.4"},
    {"PKCS_5", "1.2.840.113549.1.5"},
    {"PKCS_6", "1.2.840.113549.1.6"},
    {"PKCS_7", "1.2.840.113549.1.7"},
    {"PKCS_8", "1.2.840.113549.1.8"},
    {"PKCS_9", "1.2.840.113549.1.9"},
    {"PKCS_10", "1.2.840.113549.1.10"},
    {"PKCS_12", "1.2.840.113549.1.12"},
    {"RSA_RSA", "1.2.840.113549.1.1.1"},
    {"RSA_MD2RSA", "1.2.840.113549.1.1.2"},
    {"RSA_MD4RSA", "1.2.840.113549.1.1.3"},
    {"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
    {"RSA_SHA1RSA", "1.2.840.113549.1.1.5"},
    {"RSA_SETOAEP_RSA", "1.2.840.113549.1.1.6"},
    {"RSAES_OAEP", "1.2.840.113549.1.1.7"},
    {"RSA_MGF1", "1.2.840.113549.1.1.8"},
    {"RSA_PSPECIFIED", "1.2.840.113549.1.1.9"},
    {"RSA_SSA_PSS", "1.2.840.113549.1.1.10"},
    {"RSA_SHA256RSA", "1.2.840.113549.1.1.11"},
    {"RSA_SHA384RSA", "1.2.840.113549.1.1.12"},
    {"RSA_SHA512RSA", "1.2.840.113549.1.1.13"},
    {"RSA_DH", "1.2.840.113549.1.3.1"},
    {"RSA_data", "1.2.840.113549.1.7.1"},
    {"RSA_signedData", "1.2.840.113549.1.7.2"},
    {"RSA_envelopedData", "1.2.840.113549.1.7.3"},
    {"RSA_signEnvData", "1.2.840.113549.1.7.4"},
    {"RSA_digestedData", "1.2.840.113549.1.7.5"},
    {"RSA_hashedData", "1.2.840.113549.1.7.5"},
    {"RSA_encryptedData", "1.2.840.113549.1.7.6"},
    {"RSA_emailAddr", "1.2.840.113549.1.9.1"},
    {"RSA_unstructName", "1.2.840.113549.1.9.2"},
    {"RSA_contentType", "1.2.840.113549.1.9.3"},
    {"RSA_messageDigest", "1.2.840.113549.1.9.4"},
    {"RSA_signingTime", "1.2.840.113549.1.9.5"},
    {"RSA_counterSign", "1.2.840.113549.1.9.6"},
    {"RSA_challengePwd", "1.2.840.113549.1.9.7"},
    {"RSA_unstructAddr", "1.2.840.113549.1.9.8"},
    {"RSA_extCertAttrs", "1.2.840.113549.1.9.9"},
    {"RSA_certExtensions", "1.2.840.113549.1.9.14"},
    {"RSA_SMIMECapabilities", "1.2.840.113549.1.9.15"},
    {"RSA_preferSignedData", "1.2.840.113549.1.9.15.1"},
    {"RSA_SMIMEalg", "1.2.840.113549.1.9.16.3"},
    {"RSA_SMIMEalgESDH", "1.2.840.113549.1.9.16.3.5"},
    {"RSA_SMIMEalgCMS3DESwrap", "1.2.840.113549.1.9.16.3.6"},
    {"RSA_SMIMEalgCMSRC2wrap", "1.2.840.113549.1.9.16.3.7"},
    {"RSA_MD2", "1.2.840.113549.2.2"},
    {"RSA_MD4", "1.2.840.113549.2.4"},
    {"RSA_MD5", "1.2.840.113549.2.5"},
    {"RSA_RC2CBC", "1.2.840.113549.3.2"},
    {"RSA_RC4", "1.2.840.113549.3.4"},
    {"RSA_DES_EDE3_CBC", "1.2.840.113549.3.7"},
    {"RSA_RC5_CBCPad", "1.2.840.113549.3.9"},
    {"ANSI_X942", "1.2.840.10046"},
    {"ANSI_X942_DH", "1.2.840.10046.2.1"},
    {"X957", "1.2.840.10040"},
    {"X957_DSA", "1.2.840.10040.4.1"},
    {"X957_SHA1DSA", "1.2.840.10040.4.3"},
    {"ECC_PUBLIC_KEY", "1.2.840.10045.2.1"},
    {"ECC_CURVE_P256", "1.2.840.10045.3.1.7"},
    {"ECC_CURVE_P384", "1.3.132.0.34"},
    {"ECC_CURVE_P521", "1.3.132.0.35"},
    {"ECDSA_SHA1", "1.2.840.10045.4.1"},
    {"ECDSA_SPECIFIED", "1.2.840.10045.4.3"},
    {"ECDSA_SHA256", "1.2.840.10045.4.3.2"},
    {"ECDSA_SHA384", "1.2.840.10045.4.3.3"},
    {"ECDSA_SHA512", "1.2.840.10045.4.3.4"},
    {"NIST_AES128_CBC", "2.16.840.1.101.3.4.1.2"},
    {"NIST_AES192_CBC", "2.16.840.1.101.3.4.1.22"},
    {"NIST_AES256_CBC", "2.16.840.1.101.3.4.1.42"},
    {"NIST_AES128_WRAP", "2.16.840.1.101.3.4.1.5"},
    {"NIST_AES192_WRAP", "2.16.840.1.101.3.4.1.25"},
    {"NIST_AES256_WRAP", "2.16.840.1.101.3.4.1.45"},
    {"DH_SINGLE_PASS_STDDH_SHA1_KDF", "1.3.133.16.840.63.0.2"},
    {"DS", "2.5"},
    {"DSALG", "2.5.8"},
    {"DSALG_CRPT", "2.5.8.1"},
    {"DSALG_HASH", "2.5.8.2"},
    {"DSALG_SIGN", "2.5.8.3"},
    {"DSALG_RSA", "2.5.8.1.1"},
    {"OIW", "1.3.14"},
    {"OIWSEC", "1.3.14.3.2"},
    {"OIWSEC_md4RSA", "1.3.14.3.2.2"},
    {"OIWSEC_md5RSA", "1.3.14.3.2.3"},
    {"OIWSEC_md4RSA2", "1.3.14.3.2.4"},
    {"OIWSEC_desECB", "1.3.14.3.2.6"},
    {"OIWSEC_desCBC", "1.3.14.3.2.7"},
    {"OIWSEC_desOFB", "1.3.14.3.2.8"},
    {"OIWSEC_desCFB", "1.3.14.3.2.9"},
    {"OIWSEC_desMAC", "1.3.14.3.2.10"},
    {"OIWSEC_rsaSign", "1.3.14.3.2.11"},
    {"OIWSEC_dsa", "1.3.14.3.2.12"},
    {"OIWSEC_shaDSA", "1.3.14.3.2.13"},
    {"OIWSEC_mdc2RSA", "1.3.14.3.2.14"},
    {"OIWSEC_shaRSA", "1.3.14.3.2.15"},
    {"OIWSEC_dhCommMod", "1.3.14.3.2.16"},
    {"OIWSEC_desEDE", "1.3.14.3.2.17"},
    {"OIWSEC_sha", "1.3.14.3.2.18"},
    {"OIWSEC_mdc2", "1.3.14.3.2.19"},
    {"OIWSEC_dsaComm", "1.3.14.3.2.20"},
    {"OIWSEC_dsaCommSHA", "1.3.14.3.2.21"},
    {"OIWSEC_rsaXchg", "1.3.14.3.2.22"},
    {"OIWSEC_keyHashSeal", "1.3.14.3.2.23"},
    {"OIWSEC_md2RSASign", "1.3.14.3.2.24"},
    {"OIWSEC_md5RSASign", "1.3.14.3.2.25"},
    {"OIWSEC_sha1", "1.3.14.3.2.26"},
    {"OIWSEC_dsaSHA1", "1.3.14.3.2.27"},
    {"OIWSEC_dsaCommSHA1", "1.3.14.3.2.28"},
    {"OIWSEC_sha1RSASign", "1.3.14.3.2.29"},
    {"OIWDIR", "1.3.14.7.2"},
    {"OIWDIR_CRPT", "1.3.14.7.2.1"},
    {"OIWDIR_HASH", "1.3.14.7.2.2"},
    {"OIWDIR_SIGN", "1.3.14.7.2.3"},
    {"OIWDIR_md2", "1.3.14.7.2.2.1"},
    {"OIWDIR_md2RSA", "1.3.14.7.2.3.1"},
    {"INFOSEC", "2.16.840.1.101.2.1"},
    {"INFOSEC_sdnsSignature", "2.16.840.1.101.2.1.1.1"},
    {"INFOSEC_mosaicSignature", "2.16.840.1.101.2.1.1.2"},
    {"INFOSEC_sdnsConfidentiality", "2.16.840.1.101.2.1.1.3"},
    {"INFOSEC_mosaicConfidentiality", "2.16.840.1.101.2.1.1.4"},
    {"INFOSEC_sdnsIntegrity", "2.16.840.1.101.2.1.1.5"},
    {"INFOSEC_mosaicIntegrity", "2.16.840.1.101.2.1.1.6"},
    {"INFOSEC_sdnsTokenProtection", "2.16.840.1.101.2.1.1.7"},
    {"INFOSEC_mosaicTokenProtection", "2.16.840.1.101.2.1.1.8"},
    {"INFOSEC_sdnsKeyManagement", "2.16.840.1.101.2.1.1.9"},
    {"INFOSEC_mosaicKeyManagement", "2.16.840.1.101.2.1.1.10"},
    {"INFOSEC_sdnsKMandSig", "2.16.840.1.101.2.1.1.11"},
    {"INFOSEC_mosaicKMandSig", "2.16.840.1.101.2.1.1.12"},
    {"INFOSEC_SuiteASignature", "2.16.840.1.101.2.1.1.13"},
    {"INFOSEC_SuiteAConfidentiality", "2.16.840.1.101.2.1.1.14"},
    {"INFOSEC_SuiteAIntegrity", "2.16.840.1.101.2.1.1.15"},
    {"INFOSEC_SuiteATokenProtection", "2.16.840.1.101.2.1.1.16"},
    {"INFOSEC_SuiteAKeyManagement", "2.16.840.1.101.2.1.1.17"},
    {"INFOSEC_SuiteAKMandSig", "2.16.840.1.101.2.1.1.18"},
    {"INFOSEC_mosaicUpdatedSig", "2.16.840.1.101.2.1.1.19"},
    {"INFOSEC_mosaicKMandUpdSig", "2.16.840.1.101.2.1.1.20"},
    {"INFOSEC_mosaicUpdatedInteg", "2.16.840.1.101.2.1.1.21"},
    {"NIST_sha256", "2.16.840.1.101.3.4.2.1"},
    {"NIST_sha384", "2.16.840.1.101.3.4.2.2"},
    {"NIST_sha512", "2.16.840.1.101.3.4.2.3"},
    {"SM2", "1.2.156.10197.1.301"},
    {"SM3", "1.2.156.10197.1.401"},
    {"SM2_SM3", "1.2.156.10197.1.501"},
    {"RSA_SM2", "1.2.156.10197.1.504"},
};
// Adding or removing a row stops the build until this number is changed too. Rows are counted, not
// distinct OIDs: RSA_digestedData and RSA_hashedData share one.
static_assert(sizeof(g_pblkAlgOid) / sizeof(g_pblkAlgOid[0]) == 150, "the catalogue holds 150 OIDs");

// Dotted text of an OID node; false when the node is not a well-formed OID.
bool NodeOidText(const BlkBerTreeTag* node, char* text, u32 capacity)
{
    // Also false when the text does not fit the capacity. The lookups pass 256 bytes, far more
    // than any table entry needs, so an OID that is too long could not have matched anyway.
    return node && !node->constructed && node->tag == QV_TAG_OID &&
           QvDerOid2Str(node, text, capacity) == QV_OK;
}

// Returns a pointer into the constant table, valid for the life of the program and not to be
// freed, or null for a bad node or an unknown OID.
const OidAlgRow* FindAlg(const BlkBerTreeTag* node)
{
    char text[256];
    if (!NodeOidText(node, text, sizeof(text))) return nullptr;
    for (const OidAlgRow& r : QvOidAlgMap)
        if (strcmp(r.oid, text) == 0) return &r;
    return nullptr;
}

bool IsSequence(const BlkBerTreeTag* n)
{
    return n && n->tag == QV_TAG_SEQUENCE;
}

// Appends "fmt" output within the capacity; false when it did not fit.
bool Append(char* out, u32 capacity, u32* pos, const char* fmt, unsigned long long v)
{
    // Once an append has failed, the position equals the capacity, so every later call stops here.
    if (*pos >= capacity) return false;
    // snprintf returns the length the full text would have had, without the terminator. With 3
    // bytes left, ".12" returns 3 and counts as not fitting, because the terminator needs a fourth
    // byte.
    const int n = snprintf(out + *pos, capacity - *pos, fmt, v);
    if (n < 0 || static_cast<u32>(n) >= capacity - *pos) {
        *pos = capacity;
        return false;
    }
    *pos += static_cast<u32>(n);
    return true;
}

}  // namespace

// ---- OID text ---------------------------------------------------------------------

QvErrorCode QvDerOidHexValue2Str(const u8* content, u32 contentLen, char* out, u32 capacity)
{
    if (!out || !capacity) return QV_ERR_INVALID_PARAM;
    // Done before the content is checked, so a caller that passes a usable buffer gets an empty
    // string when there is no content.
    out[0] = '\0';
    if (!content || !contentLen) return QV_ERR_INVALID_DATA;
    u32 pos = 0;
    // When the buffer runs out, fits turns false but decoding goes on. Malformed content is
    // therefore reported as QV_ERR_INVALID_DATA even if the text had already stopped fitting.
    bool first = true, fits = true;
    u32 i = 0;
    while (i < contentLen) {
        // One subidentifier, base 128; a value past 64 bits or one cut off
        // by the end of the content is malformed.
        u64 v = 0;
        bool done = false;
        while (i < contentLen) {
            const u8 b = content[i++];
            // The next step shifts left by 7, so a value with any bit at position 57 or above
            // would lose its top bits.
            if (v >> 57) return QV_ERR_INVALID_DATA;
            // Seven bits for each octet, high group first. For 86 48 the groups are 6 and 0x48,
            // giving 6 * 128 + 72 = 840.
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        if (!done) return QV_ERR_INVALID_DATA;
        if (first) {
            // The first subidentifier packs two arcs as 40 * a + b. 0x2A is 42 and gives 1.2; 0x55
            // is 85 and gives 2.5. Only under arc 2 may b exceed 39, so everything from 80 up
            // belongs to 2.
            const u64 a = v < 40 ? 0 : v < 80 ? 1 : 2;
            fits = fits && Append(out, capacity, &pos, "%llu", a);
            fits = fits && Append(out, capacity, &pos, ".%llu", v - 40 * a);
            first = false;
        } else {
            fits = fits && Append(out, capacity, &pos, ".%llu", v);
        }
    }
    return fits ? QV_OK : QV_ERR_BUFFER_TOO_SMALL;
}

QvErrorCode QvDerOid2Str(const BlkBerTreeTag* node, char* out, u32 capacity)
{
    // Tag and form are checked here because the decoder below sees only the content octets.
    if (!node || node->tag != QV_TAG_OID || node->constructed) return QV_ERR_INVALID_DATA;
    return QvDerOidHexValue2Str(node->content, node->length, out, capacity);
}

QvErrorCode QvDerOidHex2Str(const u8* der, char* out, u32 capacity)
{
    // No length is passed, so the caller must guarantee der[1] + 2 readable octets. Only the short
    // length form is accepted, where der[1] is the content length itself.
    if (!der || der[0] != QV_TAG_OID || der[1] >= 0x80) return QV_ERR_INVALID_DATA;
    return QvDerOidHexValue2Str(der + 2, der[1], out, capacity);
}

QvErrorCode QvDerOidStr2Hex(const char* dotted, u8* out, u32* outLen)
{
    // The capacity of out is not passed either: up to 127 content octets are written behind the
    // two header octets, so it needs room for 129. The callers in this file use 130.
    if (!out || !outLen) return QV_ERR_INVALID_DATA;
    u32 len = 0;
    // A text longer than 63 characters is refused, never cut to another OID.
    if (!DerOidTextToContent(dotted, 63, out + 2, 127, &len)) return QV_ERR_INVALID_DATA;
    out[0] = QV_TAG_OID;
    // The 127 octet limit above keeps this in the short form, one octet with the high bit clear.
    // "1.2.840.113549" becomes 06 06 2A 86 48 86 F7 0D.
    out[1] = static_cast<u8>(len);
    *outLen = len + 2;
    return QV_OK;
}

u32 QvHex2Code(const u8* data, u32 length, char* out)
{
    // Null pointers give 0 and nothing is written, not even a terminator.
    if (!data || !out) return 0;
    static const char hex[] = "0123456789ABCDEF";
    // Each byte becomes four characters, so out must hold 4 * length + 1. The bytes 06 2A give the
    // text \x06\x2A and a result of 8, which leaves out the terminator.
    for (u32 i = 0; i < length; ++i) {
        out[4 * i] = '\\';
        out[4 * i + 1] = 'x';
        out[4 * i + 2] = hex[data[i] >> 4];
        out[4 * i + 3] = hex[data[i] & 15];
    }
    out[4 * length] = '\0';
    return 4 * length;
}

// ---- algorithm maps ---------------------------------------------------------------

QvErrorCode QvDerOid2QvAlgId(const BlkBerTreeTag* oid, u32* keyType, u32* hashId)
{
    // Success does not mean that both results are set: a digest OID gives key type 0 and a bare
    // key OID gives hash 0, so a caller needing one of them must test it. For an unknown OID the
    // outputs stay unchanged.
    const OidAlgRow* r = FindAlg(oid);
    if (!r) return QV_ERR_INVALID_DATA;
    if (keyType) *keyType = r->keyType;
    if (hashId) *hashId = r->hashId;
    return QV_OK;
}

QvErrorCode QvDerOid2PBEQvAlgId(const BlkBerTreeTag* oid, u32* hashId, u32* symmId, u32* mode)
{
    // The mode is preset to CBC before the lookup and keeps that value when the OID is unknown.
    // The hash and cipher ids are left as they were in that case.
    if (mode) *mode = 1;
    char text[256];
    if (!NodeOidText(oid, text, sizeof(text))) return QV_ERR_INVALID_DATA;
    for (const OidPbeRow& r : QvOidPbeMap) {
        if (strcmp(r.oid, text) != 0) continue;
        if (hashId) *hashId = r.hashId;
        if (symmId) *symmId = r.symmId;
        if (mode) *mode = r.mode;
        return QV_OK;
    }
    return QV_ERR_INVALID_DATA;
}

const char* QvDerAlgOidText(u32 keyType, u32 hashId)
{
    if (keyType != 1) hashId = 0;  // keys other than RSA are named by their curve
    // Row order decides where several OIDs share a pair: key type 1 with hash 0x80000002 yields
    // 1.2.840.113549.1.1.5, not the later 1.3.14.3.2.29. Key type 0 finds nothing, because its
    // hash has been set to 0 and no row holds that pair.
    for (const OidAlgRow& r : QvOidAlgMap)
        if (r.keyType == keyType && r.hashId == hashId) return r.oid;
    return nullptr;
}

u32 QvDerCurveFieldLen(u32 keyType)
{
    for (const CurveRow& c : kCurveFields)
        if (c.keyType == keyType) return c.fieldLen;
    // Key types that are not listed, RSA among them, have no coordinate width.
    return 0;
}

QvErrorCode QvDerGetAsymAlgIdFromSequence2(const BlkBerTreeTag* algId, u32* keyType)
{
    if (!keyType) return QV_ERR_INVALID_PARAM;
    if (!IsSequence(algId) || !algId->children) return QV_ERR_INVALID_DATA;
    u32 type = 0;
    QvErrorCode rc = QvDerOid2QvAlgId(algId->children, &type, nullptr);
    if (rc != QV_OK) return rc;
    *keyType = type;
    // The OID says only that this is an elliptic curve key; the curve is the next child.
    // id-ecPublicKey followed by 1.2.840.10045.3.1.7 gives 0x103. Missing parameters are an error
    // here, while QvDerGetAlgIdFromAlgSequence accepts them and reports key type 0. On such an
    // error *keyType has already been set to 3, so it must be ignored unless the call succeeds.
    if (type == kKeyEc) {
        if (!algId->children->next) return QV_ERR_INVALID_DATA;
        rc = QvDerOid2QvAlgId(algId->children->next, &type, nullptr);
        if (rc != QV_OK) return rc;
        *keyType = type;
    }
    return QV_OK;
}

QvErrorCode QvDerGetAsymAlgIdFromSequence(const u8* der, u32 length, u32* keyType)
{
    u16 tag = 0;
    u32 c = 0, h = 0;
    QvErrorCode rc = QvDerGetTagAndLen(der, length, &tag, &c, &h);
    if (rc != QV_OK) return rc;
    if (tag != QV_TAG_SEQUENCE) return QV_ERR_INVALID_DATA;
    BlkBerTreeTag* tree = nullptr;
    // h + c covers the header and content of this one element, so bytes that follow it in the
    // buffer are not parsed.
    rc = QvBerTreeDeflat(der, h + c, &tree);
    if (rc != QV_OK) return rc;
    rc = QvDerGetAsymAlgIdFromSequence2(tree, keyType);
    // The tree is only needed for the lookup. The key type is a plain number and does not refer to
    // it, so freeing on both outcomes is enough.
    QvBerTreeFree(tree);
    return rc;
}

QvErrorCode QvDerGetAlgIdFromAlgSequence(const BlkBerTreeTag* algId, u32* keyType, u32* hashId)
{
    if (!IsSequence(algId) || !algId->children) return QV_ERR_INVALID_DATA;
    u32 type = 0, hash = 0;
    QvErrorCode rc = QvDerOid2QvAlgId(algId->children, &type, &hash);
    if (rc != QV_OK) return rc;
    if (type == kKeyEc) {
        // id-ecPublicKey names its curve in the parameters; an ECDSA
        // signature OID has none, so only its hash is known from here.
        const BlkBerTreeTag* param = algId->children->next;
        u32 curve = 0;
        // ECDSA with SHA-256, 1.2.840.10045.4.3.2 without parameters, gives key type 0 and hash
        // 0x80000003. id-ecPublicKey with the P-256 OID gives 0x103 and hash 0. A parameter that
        // is an OID but has no row fails the call.
        if (param && param->tag == QV_TAG_OID) {
            rc = QvDerOid2QvAlgId(param, &curve, nullptr);
            if (rc != QV_OK) return rc;
            type = curve;
        } else {
            type = 0;
        }
    }
    // Results are stored only after every lookup has succeeded, so a failed call leaves both
    // outputs alone. Either pointer may be null.
    if (keyType) *keyType = type;
    if (hashId) *hashId = hash;
    return QV_OK;
}

QvErrorCode QvDerTreeGetKeyUsage(const BlkBerTreeTag* extensions, u32* bits)
{
    if (!bits) return QV_ERR_INVALID_PARAM;
    // 0xA3 is the constructed context tag [3] under which a certificate carries its extensions.
    // The caller passes that wrapper, not the SEQUENCE inside it.
    if (!extensions || extensions->tag != 0xA3) return QV_ERR_INVALID_DATA;
    const BlkBerTreeTag* list = extensions->children;
    // Success without touching *bits, as at the end of the function when no KeyUsage is found. The
    // caller must set *bits beforehand to tell absence from a value.
    if (!list) return QV_OK;
    if (!IsSequence(list) || !list->children) return QV_ERR_INVALID_DATA;
    for (const BlkBerTreeTag* ext = list->children; ext; ext = ext->next) {
        if (!IsSequence(ext)) return QV_ERR_INVALID_DATA;
        u32 n = 0;
        QvBerTreeGetChildren(ext, nullptr, &n);
        // An extension has two or three elements: the OID, an optional critical flag and the
        // value. Too many and too few are reported with different codes.
        if (n > 3) return QV_ERR_BUFFER_TOO_SMALL;
        if (n < 2) return QV_ERR_INVALID_DATA;
        const BlkBerTreeTag* oid = ext->children;
        const BlkBerTreeTag* value = oid->next;
        // With three elements the middle one is the critical flag, which must be a BOOLEAN and is
        // skipped to reach the value.
        if (n == 3) {
            if (value->tag != QV_TAG_BOOLEAN) return QV_ERR_INVALID_DATA;
            value = value->next;
        }
        char text[256];
        // Checked before the OID is compared, so a malformed extension ahead of KeyUsage fails the
        // call. Extensions behind KeyUsage are not looked at, because the loop returns on the
        // first match.
        if (!NodeOidText(oid, text, sizeof(text)) || value->tag != QV_TAG_OCTET_STRING || value->constructed)
            return QV_ERR_INVALID_DATA;
        if (strcmp(text, kOidKeyUsage) != 0) continue;
        // KeyUsage defines nine bits, hence two bytes. They start at zero so that the usual
        // one-byte string leaves the upper half of the result clear.
        u8 b[2] = {0, 0};
        u32 len = sizeof(b);
        QvErrorCode rc = QvDerGetBitString2(value->content, value->length, b, &len);
        if (rc != QV_OK) return rc;
        // DER numbers bits from the top of the first byte, so each byte is reversed to make
        // KeyUsage bit n equal to 1 << n in the result. For the string 03 02 05 A0 the byte A0 has
        // bits 0 and 2 set and gives 0x05, digitalSignature and keyEncipherment. Bit 8, the 0x80
        // of the second byte, becomes 0x100.
        auto mirror = [](u8 x) {
            u8 r = 0;
            for (int i = 0; i < 8; ++i) r |= static_cast<u8>(((x >> i) & 1) << (7 - i));
            return static_cast<u32>(r);
        };
        *bits = mirror(b[0]) | (mirror(b[1]) << 8);
        return QV_OK;
    }
    return QV_OK;
}

QvErrorCode QvDerEncodeAlg(const char* dotted, const u8* params, u32 paramsLen, u8* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    static const u8 kNull[2] = {0x05, 0x00};
    u8 oid[130];
    u32 oidLen = 0;
    QvErrorCode rc = QvDerOidStr2Hex(dotted, oid, &oidLen);
    if (rc != QV_OK) return rc;
    // A null pointer asks for an explicit NULL and paramsLen is then ignored. To leave the
    // parameters out altogether, as ECDSA signature OIDs require, pass a non-null pointer with
    // length 0.
    if (!params) {
        params = kNull;
        paramsLen = sizeof(kNull);
    }
    // Added in 64 bits so that a huge paramsLen cannot wrap around. The limit below also leaves
    // room for the tag and length octets, so total still fits 32 bits.
    const u64 body = static_cast<u64>(oidLen) + paramsLen;
    if (body > 0xFFFFFF00u) return QV_ERR_INVALID_PARAM;
    // Without an output pointer this only counts the length octets. For 1.2.840.113549.1.1.11 with
    // NULL the body is 11 + 2 = 13, one length octet is enough, and total is 15: 30 0D, the OID,
    // then 05 00.
    const u32 lenOctets = QvBerEncodeLen(static_cast<u32>(body), nullptr);
    const u32 total = 1 + lenOctets + static_cast<u32>(body);
    if (!out) {
        *length = total;
        return QV_OK;
    }
    // The needed size is stored here as well, so a caller can enlarge its buffer and try again
    // without a separate size query.
    if (*length < total) {
        *length = total;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    out[0] = QV_TAG_SEQUENCE;
    QvBerEncodeLen(static_cast<u32>(body), out + 1);
    memcpy(out + 1 + lenOctets, oid, oidLen);
    if (paramsLen) memmove(out + 1 + lenOctets + oidLen, params, paramsLen);
    *length = total;
    return QV_OK;
}

// ---- catalogue ------------------------------------------------------------------------

QvErrorCode QvBuildAlgOidList(const char* path)
{
    // Writes one line for each row, shaped as a C initializer of name, dotted text and escaped DER
    // bytes. The RSA row ends in "\x06\x06\x2A\x86\x48\x86\xF7\x0D"}, after its two text columns.
    if (!path) return QV_ERR_INVALID_PARAM;
    FILE* f = nullptr;
    QvErrorCode rc = QvFileOpenA(&f, path, "wt");
    if (rc != QV_OK) return rc;
    for (const AlgOidRow& row : g_pblkAlgOid) {
        u8 der[130];
        u32 derLen = 0;
        rc = QvDerOidStr2Hex(row.oid, der, &derLen);
        // Leaves the loop instead of returning, so that the file is still closed below. The lines
        // already written stay in the file.
        if (rc != QV_OK) break;
        char line[256];
        // Blanks fill the line first, so the columns start at offsets 0, 48 and 96 whatever the
        // length of the texts.
        memset(line, ' ', sizeof(line));
        int n = snprintf(line, 48, "{\"%s\",", row.name);
        // Replaces the terminator snprintf wrote, which would otherwise put a zero byte into the
        // file. snprintf returns the untruncated length, so this relies on names of at most 43
        // characters: four more for the punctuation, and n stays within the 48-byte column.
        line[n] = ' ';
        // Same scheme for the second column. The quotes and comma take three characters, which
        // leaves 44 for the dotted text.
        n = snprintf(line + 48, 48, "\"%s\",", row.oid);
        line[48 + n] = ' ';
        // From here the line is packed without padding. Behind the opening quote and before the
        // three closing characters there are 256 - 100 = 156 bytes, enough for 39 DER bytes at
        // four characters each; a longer OID in the table would need a larger line.
        u32 pos = 96;
        line[pos++] = '"';
        pos += QvHex2Code(der, derLen, line + pos);
        // Lands on the terminator QvHex2Code left behind, so the zero does not reach the file.
        memcpy(line + pos, "\"},", 3);
        pos += 3;
        // A short count from either write ends the run with QV_ERR_SYSCALL. pos is the exact line
        // length, so the unused rest of the buffer is not written.
        if (fwrite(line, 1, pos, f) != pos || fwrite("\r\n", 1, 2, f) != 2) {
            rc = QV_ERR_SYSCALL;
            break;
        }
    }
    // Closing reports nothing, so a write that fails on the final flush is
    // caught here.
    if (rc == QV_OK && fflush(f) != 0) rc = QV_ERR_SYSCALL;
    // Reached on success and on every failure after the open, which keeps the handle from leaking.
    QvFileClose(&f);
    return rc;
}
