// What the object store knows per class and key type, as tables: the default
// attributes of each kind of object, the rule that accepts or refuses each
// template attribute per operation kind, and the attributes a finished
// object needs.  A lookup walks the object's chain of scopes, most specific
// first; the common rule ends every chain.
#include <cstring>

#include "p11_attr.h"
#include "p11_tokobj.h"

const BlkP11TemplateSwitchesTag gs_blkP11TemplateSwitches = {1, 0, 1, 1};

namespace {

// Scopes of the tables.
enum Scope : u8 {
    kStorage,  // every object of a class with sets of its own, and the bare classes
    kData, kCert, kX509,
    kKey, kPub, kPriv, kSecret,
    kPubRsa, kPubEc, kPubSm2,
    kPrivRsa, kPrivEc, kPrivSm2,
    kSecGeneric, kSecDes, kSecDes2, kSecDes3, kSecAes, kSecB16, kSecB32,
    kScopeNone = 0xFF,
};

constexpr u32 kAllOps = 0x3F;
constexpr u32 kCreateGen = kP11AttrCreate | kP11AttrGenerate;
constexpr u32 kCreateGen16 = kCreateGen | kP11AttrOp16;
constexpr u32 kKeyTypeOps = kCreateGen16 | kP11AttrUnwrap;

// The chain of scopes of a class and subtype (up to three, then the common
// rule).  False for a combination the store does not handle.
bool ChainOf(CK_OBJECT_CLASS cls, CK_ULONG subtype, Scope chain[3])
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    chain[0] = chain[1] = chain[2] = kScopeNone;
    switch (cls) {
    case CKO_DATA:
    case kP11ClassFileObject:  // a named file of the application, a data object to its callers
        chain[0] = kData;
        return true;
    case CKO_CERTIFICATE:
        if (subtype == CKC_X_509) {
            chain[0] = kX509;
            chain[1] = kCert;
        } else {
            chain[0] = kCert;
        }
        return true;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        const bool pub = cls == CKO_PUBLIC_KEY;
        if (subtype == CKK_RSA) chain[0] = pub ? kPubRsa : kPrivRsa;
        else if (subtype == CKK_EC) chain[0] = pub ? kPubEc : kPrivEc;
        else if (subtype == v.keySm2) chain[0] = pub ? kPubSm2 : kPrivSm2;
        else return false;
        chain[1] = pub ? kPub : kPriv;
        chain[2] = kKey;
        return true;
    }
    case CKO_SECRET_KEY:
        if (subtype == CKK_GENERIC_SECRET) chain[0] = kSecGeneric;
        else if (subtype == CKK_DES) chain[0] = kSecDes;
        else if (subtype == CKK_DES2) chain[0] = kSecDes2;
        else if (subtype == CKK_DES3) chain[0] = kSecDes3;
        else if (subtype == CKK_AES) chain[0] = kSecAes;
        else if (subtype == v.keyB16) chain[0] = kSecB16;
        else if (subtype == v.keyB32) chain[0] = kSecB32;
        else return false;
        chain[1] = kSecret;
        chain[2] = kKey;
        return true;
    default:
        return false;
    }
}

// Classes with no sets of their own: no defaults beyond the common ones,
// and nothing of theirs is validated.
bool IsBareClass(CK_OBJECT_CLASS cls)
{
    return cls == CKO_HW_FEATURE || cls == CKO_DOMAIN_PARAMETERS || cls == CKO_VENDOR_DEFINED;
}

// ---- defaults -----------------------------------------------------------------------------

enum DefKind : u8 { kDefEmpty, kDefBool, kDefUlong, kDefKeyType };
// A certificate's category and Java MIDP security domain when none is given.
constexpr CK_ULONG kUnspecified = 0;
// A row that no operation sets: it only says what an object read without
// the attribute answers.
constexpr u32 kReadOnlyRow = 0x100;
static_assert((kReadOnlyRow & kAllOps) == 0, "no operation kind sets a row only read");
// A row whose value is also what an object read without the attribute
// answers (P11AttrReadDefault).
constexpr bool kRead = true;
struct DefaultRow {
    Scope scope;
    CK_ATTRIBUTE_TYPE type;  // 0 with kDefKeyType: the subtype itself
    DefKind kind;
    CK_ULONG value;
    u32 ops;  // 0: always; else only in these operation kinds (kReadOnlyRow: in none)
    bool sm2Attr;  // type is the index of a configured SM2 attribute (1 X, 2 Y, 3 private)
    // Rows without it say nothing of an object read without the attribute:
    // every object holds it (its class, its key type, whether it is
    // sensitive), or it would tell how the object came to be.  A use or a
    // claim an object does not hold reads false (the operations take its
    // absence so), whatever a template that leaves it out is given.
    bool read = false;
};

// In the order they are set (each replaces an earlier one of its type).
// What PKCS#11 gives every attribute of a class that has a default reads
// so on an object without it (a record written before the attribute was
// kept, a set the token synthesises for a key without a record): only one
// that truly is not the class's answers CKR_ATTRIBUTE_TYPE_INVALID.
const DefaultRow kDefaults[] = {
    {kStorage, CKA_TOKEN, kDefBool, 0, 0, false},
    {kStorage, CKA_PRIVATE, kDefBool, 0, 0, false},
    {kStorage, CKA_MODIFIABLE, kDefBool, 1, 0, false, kRead},
    {kStorage, CKA_LABEL, kDefEmpty, 0, 0, false, kRead},
    {kStorage, CKA_COPYABLE, kDefBool, 1, kReadOnlyRow, false, kRead},
    {kStorage, CKA_DESTROYABLE, kDefBool, 1, kReadOnlyRow, false, kRead},

    {kData, CKA_CLASS, kDefUlong, CKO_DATA, 0, false},
    {kData, CKA_APPLICATION, kDefEmpty, 0, 0, false, kRead},
    {kData, CKA_VALUE, kDefEmpty, 0, 0, false, kRead},
    {kData, CKA_OBJECT_ID, kDefEmpty, 0, kReadOnlyRow, false, kRead},

    {kCert, CKA_TRUSTED, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kCert, CKA_CERTIFICATE_CATEGORY, kDefUlong, kUnspecified, kReadOnlyRow, false, kRead},
    {kCert, CKA_START_DATE, kDefEmpty, 0, kReadOnlyRow, false, kRead},
    {kCert, CKA_END_DATE, kDefEmpty, 0, kReadOnlyRow, false, kRead},
    {kCert, CKA_PUBLIC_KEY_INFO, kDefEmpty, 0, kReadOnlyRow, false, kRead},

    {kX509, CKA_ID, kDefEmpty, 0, 0, false, kRead},
    {kX509, CKA_ISSUER, kDefEmpty, 0, 0, false, kRead},
    {kX509, CKA_SERIAL_NUMBER, kDefEmpty, 0, 0, false, kRead},
    {kX509, CKA_CERTIFICATE_TYPE, kDefUlong, CKC_X_509, 0, false},
    {kX509, CKA_URL, kDefEmpty, 0, kReadOnlyRow, false, kRead},
    {kX509, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, kDefEmpty, 0, kReadOnlyRow, false, kRead},
    {kX509, CKA_HASH_OF_ISSUER_PUBLIC_KEY, kDefEmpty, 0, kReadOnlyRow, false, kRead},
    {kX509, CKA_JAVA_MIDP_SECURITY_DOMAIN, kDefUlong, kUnspecified, kReadOnlyRow, false, kRead},
    {kX509, CKA_NAME_HASH_ALGORITHM, kDefUlong, CKM_SHA_1, kReadOnlyRow, false, kRead},

    {kKey, CKA_ID, kDefEmpty, 0, 0, false, kRead},
    {kKey, CKA_START_DATE, kDefEmpty, 0, 0, false, kRead},
    {kKey, CKA_END_DATE, kDefEmpty, 0, 0, false, kRead},
    {kKey, CKA_DERIVE, kDefBool, 0, 0, false, kRead},
    // A key the token cannot show to have been made on it is not local.
    {kKey, CKA_LOCAL, kDefBool, 0, 0, false, kRead},
    {kKey, CKA_KEY_GEN_MECHANISM, kDefUlong, CK_UNAVAILABLE_INFORMATION, kReadOnlyRow, false, kRead},

    {kPub, CKA_CLASS, kDefUlong, CKO_PUBLIC_KEY, 0, false},
    {kPub, CKA_SUBJECT, kDefEmpty, 0, 0, false, kRead},
    {kPub, CKA_ENCRYPT, kDefBool, 1, 0, false},
    {kPub, CKA_ENCRYPT, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPub, CKA_VERIFY, kDefBool, 1, 0, false},
    {kPub, CKA_VERIFY, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPub, CKA_VERIFY_RECOVER, kDefBool, 1, 0, false},
    {kPub, CKA_VERIFY_RECOVER, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPub, CKA_WRAP, kDefBool, 1, 0, false},
    {kPub, CKA_WRAP, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPub, CKA_TRUSTED, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPub, CKA_PUBLIC_KEY_INFO, kDefEmpty, 0, kReadOnlyRow, false, kRead},

    {kPubRsa, 0, kDefKeyType, 0, 0, false},
    {kPubRsa, CKA_MODULUS_BITS, kDefUlong, 0, kP11AttrGenerate, false},
    {kPubEc, 0, kDefKeyType, 0, 0, false},
    {kPubEc, CKA_EC_PARAMS, kDefEmpty, 0, 0, false},
    {kPubEc, CKA_EC_POINT, kDefEmpty, 0, 0, false},
    {kPubSm2, 0, kDefKeyType, 0, 0, false},
    {kPubSm2, 1, kDefEmpty, 0, kP11AttrCreate, true},
    {kPubSm2, 2, kDefEmpty, 0, kP11AttrCreate, true},

    {kPriv, CKA_CLASS, kDefUlong, CKO_PRIVATE_KEY, 0, false},
    {kPriv, CKA_SUBJECT, kDefEmpty, 0, 0, false, kRead},
    {kPriv, CKA_SENSITIVE, kDefBool, 0, 0, false},
    {kPriv, CKA_DECRYPT, kDefBool, 1, 0, false},
    {kPriv, CKA_DECRYPT, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_SIGN, kDefBool, 1, 0, false},
    {kPriv, CKA_SIGN, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_SIGN_RECOVER, kDefBool, 1, 0, false},
    {kPriv, CKA_SIGN_RECOVER, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_UNWRAP, kDefBool, 1, 0, false},
    {kPriv, CKA_UNWRAP, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_EXTRACTABLE, kDefBool, 1, 0, false},
    {kPriv, CKA_EXTRACTABLE, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_NEVER_EXTRACTABLE, kDefBool, 0, 0, false, kRead},
    {kPriv, CKA_ALWAYS_SENSITIVE, kDefBool, 0, 0, false, kRead},
    // No key asks for its PIN at every use.
    {kPriv, CKA_ALWAYS_AUTHENTICATE, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_WRAP_WITH_TRUSTED, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kPriv, CKA_PUBLIC_KEY_INFO, kDefEmpty, 0, kReadOnlyRow, false, kRead},

    {kPrivRsa, 0, kDefKeyType, 0, 0, false},
    {kPrivRsa, CKA_MODULUS, kDefEmpty, 0, 0, false},
    {kPrivRsa, CKA_PUBLIC_EXPONENT, kDefEmpty, 0, 0, false},
    {kPrivRsa, CKA_PRIVATE_EXPONENT, kDefEmpty, 0, 0, false},
    {kPrivRsa, CKA_PRIVATE, kDefBool, 1, 0, false},
    {kPrivEc, 0, kDefKeyType, 0, 0, false},
    {kPrivEc, CKA_EC_PARAMS, kDefEmpty, 0, 0, false},
    {kPrivEc, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kPrivSm2, 0, kDefKeyType, 0, 0, false},
    {kPrivSm2, 3, kDefEmpty, 0, kP11AttrCreate, true},

    {kSecret, CKA_CLASS, kDefUlong, CKO_SECRET_KEY, 0, false},
    {kSecret, CKA_SENSITIVE, kDefBool, 0, 0, false},
    {kSecret, CKA_ENCRYPT, kDefBool, 1, 0, false},
    {kSecret, CKA_DECRYPT, kDefBool, 1, 0, false},
    {kSecret, CKA_SIGN, kDefBool, 1, 0, false},
    {kSecret, CKA_VERIFY, kDefBool, 1, 0, false},
    {kSecret, CKA_WRAP, kDefBool, 1, 0, false},
    {kSecret, CKA_UNWRAP, kDefBool, 1, 0, false},
    {kSecret, CKA_EXTRACTABLE, kDefBool, 1, 0, false},
    {kSecret, CKA_ALWAYS_SENSITIVE, kDefBool, 0, 0, false, kRead},
    {kSecret, CKA_NEVER_EXTRACTABLE, kDefBool, 0, 0, false, kRead},
    {kSecret, CKA_ENCRYPT, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_DECRYPT, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_SIGN, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_VERIFY, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_WRAP, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_UNWRAP, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_EXTRACTABLE, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_WRAP_WITH_TRUSTED, kDefBool, 0, kReadOnlyRow, false, kRead},
    {kSecret, CKA_TRUSTED, kDefBool, 0, kReadOnlyRow, false, kRead},

    {kSecGeneric, 0, kDefKeyType, 0, 0, false},
    {kSecGeneric, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kSecGeneric, CKA_VALUE_LEN, kDefUlong, 0, 0, false},
    {kSecDes, 0, kDefKeyType, 0, 0, false},
    {kSecDes, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kSecDes2, 0, kDefKeyType, 0, 0, false},
    {kSecDes2, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kSecDes3, 0, kDefKeyType, 0, 0, false},
    {kSecDes3, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kSecAes, 0, kDefKeyType, 0, 0, false},
    {kSecAes, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kSecB16, 0, kDefKeyType, 0, 0, false},
    {kSecB16, CKA_VALUE, kDefEmpty, 0, 0, false},
    {kSecB32, 0, kDefKeyType, 0, 0, false},
    {kSecB32, CKA_VALUE, kDefEmpty, 0, 0, false},
};

CK_ATTRIBUTE_TYPE Sm2AttrType(CK_ULONG index)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    return index == 1 ? v.attrSm2X : index == 2 ? v.attrSm2Y : v.attrSm2Private;
}

CK_RV ApplyScopeDefaults(BlkP11AttrListTag* list, Scope scope, CK_ULONG subtype, u32 op)
{
    for (const DefaultRow& row : kDefaults) {
        if (row.scope != scope || (row.ops && !(row.ops & op))) continue;
        const CK_ATTRIBUTE_TYPE type = row.sm2Attr ? Sm2AttrType(row.type) : row.type;
        CK_RV rc = CKR_OK;
        switch (row.kind) {
        case kDefEmpty:
            rc = P11AttrSetValue(list, type, nullptr, 0);
            break;
        case kDefBool: {
            const u8 b = static_cast<u8>(row.value);
            rc = P11AttrSetValue(list, type, &b, 1);
            break;
        }
        case kDefUlong:
            rc = P11AttrSetUlong(list, type, row.value);
            break;
        case kDefKeyType:
            rc = P11AttrSetUlong(list, CKA_KEY_TYPE, subtype);
            break;
        }
        if (rc) return rc;
    }
    return CKR_OK;
}

// ---- validators ---------------------------------------------------------------------------

enum RuleKind : u8 {
    kAccept,
    kReadOnly,
    kInOps,          // accepted in the ops mask, else read-only
    kInOpsStrip,     // as kInOps, stripped of leading zeros
    kUsage,          // accepted; when setting only while usage attributes may change
    kSensitive,      // any value in the ops mask; elsewhere only true
    kExtractable,    // true in the ops mask; false always
    kFalseOnly,      // false accepted; true asks for what the token cannot give
    kCertType,       // when creating: 0 or vendor values; else read-only
    kModulusBits,    // only when generating: 1024..4096, multiple of 8
    kSm2Bits,        // must be 256 in every operation
    kExactStrip,     // only in the ops mask, exactly len bytes, stripped
    kSecretValue,    // only when creating, len bytes (0 any; 1 AES 16/24/32)
    kValueLenFixed,  // switch; in ops must equal len; read-only elsewhere
    kValueLenAny,    // switch; in ops any value; read-only elsewhere
    kValueLenAes,    // in ops 16/24/32; every other case inconsistent
    kValueLenGeneric,// generating, op 16, unwrapping while the switch allows
};
struct RuleRow {
    Scope scope;
    CK_ATTRIBUTE_TYPE type;
    RuleKind kind;
    u32 ops;
    u32 len;
    bool sm2Attr;  // type: 1 X, 2 Y, 3 private, 4 curve, 5 bits
};

constexpr u32 kValueLenOps = kCreateGen16 | kP11AttrUnwrap;

const RuleRow kRules[] = {
    {kData, CKA_APPLICATION, kAccept, 0, 0, false},
    {kData, CKA_VALUE, kAccept, 0, 0, false},
    {kData, CKA_OBJECT_ID, kAccept, 0, 0, false},

    {kX509, CKA_VALUE, kInOps, kP11AttrCreate, 0, false},
    {kX509, CKA_SUBJECT, kInOps, kP11AttrCreate, 0, false},
    {kX509, CKA_ISSUER, kAccept, 0, 0, false},
    {kX509, CKA_SERIAL_NUMBER, kAccept, 0, 0, false},
    {kX509, CKA_ID, kAccept, 0, 0, false},
    {kCert, CKA_CERTIFICATE_TYPE, kCertType, 0, 0, false},

    {kPubRsa, CKA_MODULUS_BITS, kModulusBits, 0, 0, false},
    {kPubRsa, CKA_PUBLIC_EXPONENT, kInOpsStrip, kCreateGen, 0, false},
    {kPubRsa, CKA_MODULUS, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPubEc, CKA_EC_PARAMS, kInOps, kCreateGen, 0, false},
    {kPubEc, CKA_EC_POINT, kInOps, kP11AttrCreate, 0, false},
    {kPubSm2, 4, kAccept, 0, 0, true},
    {kPubSm2, 5, kSm2Bits, 0, 0, true},
    {kPubSm2, 1, kExactStrip, kP11AttrCreate, 32, true},
    {kPubSm2, 2, kExactStrip, kP11AttrCreate, 32, true},
    {kPub, CKA_ENCRYPT, kUsage, 0, 0, false},
    {kPub, CKA_WRAP, kUsage, 0, 0, false},
    {kPub, CKA_VERIFY, kUsage, 0, 0, false},
    {kPub, CKA_VERIFY_RECOVER, kUsage, 0, 0, false},
    {kPub, CKA_SUBJECT, kAccept, 0, 0, false},

    {kPrivRsa, CKA_MODULUS, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_PUBLIC_EXPONENT, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_PRIVATE_EXPONENT, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_PRIME_1, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_PRIME_2, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_EXPONENT_1, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_EXPONENT_2, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivRsa, CKA_COEFFICIENT, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivEc, CKA_VALUE, kInOpsStrip, kP11AttrCreate, 0, false},
    {kPrivEc, CKA_EC_PARAMS, kInOps, kP11AttrCreate, 0, false},
    {kPrivSm2, 4, kAccept, 0, 0, true},
    {kPrivSm2, 5, kSm2Bits, 0, 0, true},
    {kPrivSm2, 1, kExactStrip, kP11AttrCreate, 32, true},
    {kPrivSm2, 2, kExactStrip, kP11AttrCreate, 32, true},
    {kPrivSm2, 3, kExactStrip, kP11AttrCreate, 32, true},
    {kPriv, CKA_SENSITIVE, kSensitive, kCreateGen, 0, false},
    {kPriv, CKA_SUBJECT, kAccept, 0, 0, false},
    {kPriv, CKA_DECRYPT, kUsage, 0, 0, false},
    {kPriv, CKA_UNWRAP, kUsage, 0, 0, false},
    {kPriv, CKA_SIGN, kUsage, 0, 0, false},
    {kPriv, CKA_SIGN_RECOVER, kUsage, 0, 0, false},
    {kPriv, CKA_NEVER_EXTRACTABLE, kReadOnly, 0, 0, false},
    {kPriv, CKA_ALWAYS_SENSITIVE, kReadOnly, 0, 0, false},
    {kPriv, CKA_EXTRACTABLE, kExtractable, kCreateGen, 0, false},
    // No key asks for its PIN at every use.
    {kPriv, CKA_ALWAYS_AUTHENTICATE, kFalseOnly, 0, 0, false},

    {kSecGeneric, CKA_VALUE, kSecretValue, 0, 0, false},
    {kSecGeneric, CKA_VALUE_LEN, kValueLenGeneric, 0, 0, false},
    {kSecDes, CKA_VALUE, kSecretValue, 0, 8, false},
    {kSecDes, CKA_VALUE_LEN, kValueLenFixed, kValueLenOps, 8, false},
    {kSecDes2, CKA_VALUE, kSecretValue, 0, 16, false},
    {kSecDes2, CKA_VALUE_LEN, kValueLenFixed, kValueLenOps, 16, false},
    {kSecDes3, CKA_VALUE, kSecretValue, 0, 24, false},
    {kSecDes3, CKA_VALUE_LEN, kValueLenAny, kValueLenOps, 0, false},
    {kSecAes, CKA_VALUE, kSecretValue, 0, 1, false},
    {kSecAes, CKA_VALUE_LEN, kValueLenAes, kValueLenOps, 0, false},
    {kSecB16, CKA_VALUE, kSecretValue, 0, 16, false},
    {kSecB16, CKA_VALUE_LEN, kValueLenFixed, kValueLenOps, 16, false},
    {kSecB32, CKA_VALUE, kSecretValue, 0, 32, false},
    {kSecB32, CKA_VALUE_LEN, kValueLenFixed, kValueLenOps, 32, false},
    {kSecret, CKA_SENSITIVE, kSensitive, kCreateGen16, 0, false},
    {kSecret, CKA_ENCRYPT, kUsage, 0, 0, false},
    {kSecret, CKA_DECRYPT, kUsage, 0, 0, false},
    {kSecret, CKA_WRAP, kUsage, 0, 0, false},
    {kSecret, CKA_UNWRAP, kUsage, 0, 0, false},
    {kSecret, CKA_SIGN, kUsage, 0, 0, false},
    {kSecret, CKA_VERIFY, kUsage, 0, 0, false},
    {kSecret, CKA_NEVER_EXTRACTABLE, kReadOnly, 0, 0, false},
    {kSecret, CKA_ALWAYS_SENSITIVE, kReadOnly, 0, 0, false},
    {kSecret, CKA_EXTRACTABLE, kExtractable, kCreateGen16, 0, false},

    {kKey, CKA_KEY_TYPE, kInOps, kKeyTypeOps, 0, false},
    {kKey, CKA_LOCAL, kReadOnly, 0, 0, false},
    {kKey, CKA_ID, kAccept, 0, 0, false},
    {kKey, CKA_DERIVE, kAccept, 0, 0, false},
    {kKey, CKA_START_DATE, kAccept, 0, 0, false},
    {kKey, CKA_END_DATE, kAccept, 0, 0, false},
};

CK_ATTRIBUTE_TYPE RuleType(const RuleRow& row)
{
    if (!row.sm2Attr) return row.type;
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    switch (row.type) {
    case 1: return v.attrSm2X;
    case 2: return v.attrSm2Y;
    case 3: return v.attrSm2Private;
    case 4: return v.attrSm2Curve;
    default: return v.attrSm2Bits;
    }
}

bool UlongValue(const BlkP11AttrTag* a, CK_ULONG* v)
{
    if (a->ulValueLen != sizeof(CK_ULONG)) return false;
    memcpy(v, a->pValue, sizeof *v);
    return true;
}

bool TrueValue(const BlkP11AttrTag* a) { return a->ulValueLen > 0 && a->Bytes()[0] != 0; }

bool DesParityOk(const BlkP11AttrTag* a)
{
    if (!gs_blkP11TemplateSwitches.desParity) return true;
    for (CK_ULONG i = 0; i < a->ulValueLen; ++i)
        if (!P11OddParity(a->Bytes()[i])) return false;
    return true;
}

CK_RV ApplyRule(const RuleRow& row, BlkP11AttrTag* a, u32 op)
{
    const BlkP11TemplateSwitchesTag& sw = gs_blkP11TemplateSwitches;
    CK_ULONG v = 0;
    switch (row.kind) {
    case kAccept:
        return CKR_OK;
    case kReadOnly:
        return CKR_ATTRIBUTE_READ_ONLY;
    case kInOps:
        return (op & row.ops) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case kInOpsStrip:
        if (!(op & row.ops)) return CKR_ATTRIBUTE_READ_ONLY;
        P11AttrStripLeadingZeros(a);
        return CKR_OK;
    case kUsage:
        return (op == kP11AttrSet && !sw.usageSettable) ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    case kSensitive:
        return (op & row.ops) || TrueValue(a) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case kExtractable:
        // Made unextractable later, a key keeps CKA_NEVER_EXTRACTABLE as its
        // history has it: false where it ever was extractable, true where it
        // never was.
        return !TrueValue(a) || (op & row.ops) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case kFalseOnly:
        return TrueValue(a) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
    case kCertType:
        if (op != kP11AttrCreate) return CKR_ATTRIBUTE_READ_ONLY;
        if (!UlongValue(a, &v)) return CKR_ATTRIBUTE_VALUE_INVALID;
        return (v == CKC_X_509 || v >= 0x80000000UL) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case kModulusBits:
        if (op != kP11AttrGenerate) return CKR_ATTRIBUTE_READ_ONLY;
        if (!UlongValue(a, &v) || v < 1024 || v > 4096 || v % 8) return CKR_ATTRIBUTE_VALUE_INVALID;
        return CKR_OK;
    case kSm2Bits:
        return UlongValue(a, &v) && v == 256 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case kExactStrip:
        if (!(op & row.ops)) return CKR_ATTRIBUTE_READ_ONLY;
        if (a->ulValueLen != row.len) return CKR_ATTRIBUTE_VALUE_INVALID;
        P11AttrStripLeadingZeros(a);
        return CKR_OK;
    case kSecretValue:
        if (op != kP11AttrCreate) return CKR_ATTRIBUTE_READ_ONLY;
        if (row.len == 1) {
            const CK_ULONG n = a->ulValueLen;
            return n == 16 || n == 24 || n == 32 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (row.len && a->ulValueLen != row.len) return CKR_ATTRIBUTE_VALUE_INVALID;
        if ((row.scope == kSecDes || row.scope == kSecDes2 || row.scope == kSecDes3) && !DesParityOk(a))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        return CKR_OK;
    case kValueLenFixed:
        if (!sw.secretValueLen) return CKR_TEMPLATE_INCONSISTENT;
        if (!(op & row.ops)) return CKR_ATTRIBUTE_READ_ONLY;
        return UlongValue(a, &v) && v == row.len ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case kValueLenAny:
        if (!sw.secretValueLen) return CKR_TEMPLATE_INCONSISTENT;
        return (op & row.ops) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case kValueLenAes:
        if ((op & row.ops) && UlongValue(a, &v) && (v == 16 || v == 24 || v == 32)) return CKR_OK;
        return CKR_TEMPLATE_INCONSISTENT;
    case kValueLenGeneric:
        if (op & (kP11AttrGenerate | kP11AttrOp16)) return CKR_OK;
        if ((op & kP11AttrUnwrap) && sw.secretValueLen) return CKR_OK;
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV ValidateOne(BlkP11AttrListTag* list, BlkP11AttrTag* a, const Scope chain[3], u32 op)
{
    for (int i = 0; i < 3 && chain[i] != kScopeNone; ++i)
        for (const RuleRow& row : kRules)
            if (row.scope == chain[i] && RuleType(row) == a->type) return ApplyRule(row, a, op);
    return P11AttrCheckCommon(list, a, op);
}

// ---- whole-object checks -------------------------------------------------------------------

struct NeedRow {
    Scope scope;
    CK_ATTRIBUTE_TYPE type;
    u32 ops;
    bool sm2Attr;  // 1 X, 2 Y, 3 private
};

const NeedRow kNeeds[] = {
    {kX509, CKA_SUBJECT, kAllOps, false},
    {kX509, CKA_VALUE, kAllOps, false},
    {kPubRsa, CKA_MODULUS, kP11AttrCreate, false},
    {kPubRsa, CKA_MODULUS_BITS, kP11AttrGenerate, false},
    {kPubRsa, CKA_PUBLIC_EXPONENT, kCreateGen, false},
    {kPubEc, CKA_EC_PARAMS, kCreateGen, false},
    {kPubEc, CKA_EC_POINT, kP11AttrCreate, false},
    {kPubSm2, 1, kP11AttrCreate, true},
    {kPubSm2, 2, kP11AttrCreate, true},
    {kPrivRsa, CKA_MODULUS, kP11AttrCreate, false},
    {kPrivRsa, CKA_PUBLIC_EXPONENT, kP11AttrCreate, false},
    {kPrivRsa, CKA_PRIVATE_EXPONENT, kP11AttrCreate, false},
    {kPrivRsa, CKA_PRIME_1, kP11AttrCreate, false},
    {kPrivRsa, CKA_PRIME_2, kP11AttrCreate, false},
    {kPrivRsa, CKA_EXPONENT_1, kP11AttrCreate, false},
    {kPrivRsa, CKA_EXPONENT_2, kP11AttrCreate, false},
    {kPrivRsa, CKA_COEFFICIENT, kP11AttrCreate, false},
    {kPrivEc, CKA_EC_PARAMS, kP11AttrCreate, false},
    {kPrivEc, CKA_VALUE, kP11AttrCreate, false},
    {kPrivSm2, 3, kP11AttrCreate, true},
    {kSecGeneric, CKA_VALUE, kP11AttrCreate, false},
    {kSecDes, CKA_VALUE, kP11AttrCreate, false},
    {kSecDes2, CKA_VALUE, kP11AttrCreate, false},
    {kSecDes3, CKA_VALUE, kP11AttrCreate, false},
    {kSecAes, CKA_VALUE, kP11AttrCreate, false},
    {kSecB16, CKA_VALUE, kP11AttrCreate, false},
    {kSecB32, CKA_VALUE, kP11AttrCreate, false},
    {kKey, CKA_KEY_TYPE, kP11AttrCreate, false},
};

}  // namespace

CK_RV P11AttrApplyDefaults(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_ULONG subtype, u32 op)
{
    if (!list) return CKR_FUNCTION_FAILED;
    if (CK_RV rc = ApplyScopeDefaults(list, kStorage, subtype, op)) return rc;
    if (IsBareClass(cls)) return CKR_OK;
    Scope chain[3];
    if (!ChainOf(cls, subtype, chain)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The general sets first, the specific ones after (they replace).
    for (int i = 2; i >= 0; --i)
        if (chain[i] != kScopeNone)
            if (CK_RV rc = ApplyScopeDefaults(list, chain[i], subtype, op)) return rc;
    return CKR_OK;
}

bool P11AttrReadDefault(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, BlkP11AttrDefaultTag* out)
{
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    Scope chain[3];
    if (!obj || !P11AttrGetClassAndSubtype(obj, &cls, &subtype) || !ChainOf(cls, subtype, chain)) return false;
    // The most specific scope first, the storage attributes last.
    const Scope scopes[] = {chain[0], chain[1], chain[2], kStorage};
    for (Scope scope : scopes) {
        if (scope == kScopeNone) continue;
        for (const DefaultRow& row : kDefaults) {
            if (!row.read || row.scope != scope || row.type != type) continue;
            switch (row.kind) {
            case kDefEmpty:
                out->length = 0;
                return true;
            case kDefBool:
                out->bytes[0] = static_cast<u8>(row.value);
                out->length = 1;
                return true;
            case kDefUlong:
                memcpy(out->bytes, &row.value, sizeof row.value);
                out->length = sizeof row.value;
                return true;
            case kDefKeyType:
                return false;
            }
        }
    }
    return false;
}

CK_RV P11AttrValidateEach(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_ULONG subtype, u32 op)
{
    if (!list) return CKR_FUNCTION_FAILED;
    Scope chain[3];
    if (!ChainOf(cls, subtype, chain)) return CKR_ATTRIBUTE_VALUE_INVALID;
    for (BlkP11AttrTag* a : list->items)
        if (CK_RV rc = ValidateOne(list, a, chain, op)) return rc;
    return CKR_OK;
}

CK_RV P11AttrValidateObject(const BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_ULONG subtype, u32 op)
{
    if (!list) return CKR_FUNCTION_FAILED;
    if (IsBareClass(cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
    Scope chain[3];
    if (!ChainOf(cls, subtype, chain)) return CKR_ATTRIBUTE_VALUE_INVALID;
    const BlkP11AttrTag* a = nullptr;
    for (int i = 0; i < 3 && chain[i] != kScopeNone; ++i) {
        for (const NeedRow& row : kNeeds) {
            if (row.scope != chain[i] || !(row.ops & op)) continue;
            const CK_ATTRIBUTE_TYPE type = row.sm2Attr ? Sm2AttrType(row.type) : row.type;
            if (!P11AttrFind(list, type, &a)) return CKR_TEMPLATE_INCOMPLETE;
        }
        // A generic secret's length follows from its value: stated while
        // creating it is refused; absent, nothing more is needed.
        if (chain[i] == kSecGeneric) {
            if (!P11AttrFind(list, CKA_VALUE_LEN, &a)) return CKR_OK;
            if (op & kP11AttrCreate) return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return P11AttrRequireClass(list, op);
}
