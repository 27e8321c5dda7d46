// Key material in and out of key objects, for wrapping and unwrapping.  An
// RSA private key travels as a PKCS#8 PrivateKeyInfo through the provider's
// own DER codec, the one codec of the provider for it.
#include <cstring>

#include "common/QvCommon.h"
#include "p11_der.h"
#include "p11_object.h"

namespace {

// False means the template gives no usable CKA_VALUE_LEN: P11ObjectGetUlong refuses an absent one
// and one that is not exactly a CK_ULONG long. In both cases *v is left as it was, so callers must
// test the result before trusting the number.
bool TemplateValueLen(const BlkP11AttrListTag* list, CK_ULONG* v) { return P11ObjectGetUlong(list, CKA_VALUE_LEN, v); }

}  // namespace

// Private keys go whole to the DER reader. For secret keys the switch first settles how many bytes
// the key needs, then that many are cut from data and stored as CKA_VALUE. A failure can leave
// list partly changed, for instance with a new CKA_VALUE_LEN but no value.
CK_RV P11KeyValueFromBytes(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, const u8* data,
                           CK_ULONG length, bool fromEnd)
{
    if (!list || (!data && length)) return CKR_ARGUMENTS_BAD;
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (cls == CKO_PRIVATE_KEY) {
        if (keyType != CKK_RSA) return CKR_WRAPPED_KEY_INVALID;
        if (P11DerReadRsaPrivateKey(data, length, list) != CKR_OK) return CKR_WRAPPED_KEY_INVALID;
    } else if (cls == CKO_SECRET_KEY) {
        CK_ULONG take = 0;
        CK_ULONG given = 0;
        const bool hasLen = TemplateValueLen(list, &given);
        switch (keyType) {
        case CKK_GENERIC_SECRET:
        case CKK_RC2:
        case CKK_RC4:
        case CKK_CAST:
        case CKK_CAST3:
        case CKK_CAST128:
        case CKK_RC5:
            take = length;
            // A given length of 0 counts as not stated: with 20 bytes and CKA_VALUE_LEN 0 the key
            // takes all 20, and the attribute is rewritten to 20.
            if (hasLen) {
                if (length < given) return CKR_ATTRIBUTE_VALUE_INVALID;
                if (given) take = given;
            }
            if (!hasLen || given != take)
                if (CK_RV rc = P11AttrSetUlong(list, CKA_VALUE_LEN, take)) return rc;
            break;
        case CKK_DES:
        case CKK_CDMF:
            take = 8;
            break;
        case CKK_DES3:
            take = 24;
            break;
        case CKK_AES:
            if (!hasLen) return CKR_TEMPLATE_INCOMPLETE;
            if (given != 16 && given != 24 && given != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
            take = given;
            break;
        default:
            // The vendor key types are variables, not constants, so they cannot be case labels and
            // are compared here.
            if (keyType == v.keyB16 || keyType == v.keyB32) {
                take = keyType == v.keyB16 ? 16 : 32;
                if (hasLen && given != take) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            return CKR_WRAPPED_KEY_INVALID;
        }
        // This check also keeps length - take below from wrapping round.
        if (length < take) return CKR_WRAPPED_KEY_INVALID;
        // With length 20 and take 16, fromEnd starts at byte 4, and otherwise the last 4 bytes are
        // ignored.
        const u8* from = fromEnd ? data + (length - take) : data;
        if (gs_blkP11TemplateSwitches.desParity && (keyType == CKK_DES || keyType == CKK_CDMF || keyType == CKK_DES3))
            for (CK_ULONG i = 0; i < take; ++i)
                if (!P11OddParity(from[i])) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (CK_RV rc = P11AttrSetValue(list, CKA_VALUE, from, take)) return rc;
    } else {
        return CKR_WRAPPED_KEY_INVALID;
    }
    // An unwrapped key was never local, nor always sensitive; what the
    // caller asked of its sensitivity and extractability stays.
    if (CK_RV rc = P11AttrSetBool(list, CKA_LOCAL, 0, true)) return rc;
    if (CK_RV rc = P11AttrSetBool(list, CKA_ALWAYS_SENSITIVE, 0, true)) return rc;
    if (CK_RV rc = P11AttrSetBool(list, CKA_NEVER_EXTRACTABLE, 0, true)) return rc;
    if (CK_RV rc = P11AttrSetBool(list, CKA_SENSITIVE, 0, false)) return rc;
    return P11AttrSetBool(list, CKA_EXTRACTABLE, 1, false);
}

// The reverse of P11KeyValueFromBytes, for fewer types: RC2, RC4, RC5 and the CAST keys can be
// read in but are refused here with CKR_KEY_NOT_WRAPPABLE.
CK_RV P11KeyValueToBytes(const BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                         std::vector<u8>* out)
{
    out->clear();
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (cls == CKO_PRIVATE_KEY) {
        if (keyType != CKK_RSA) return CKR_KEY_NOT_WRAPPABLE;
        const CK_RV rc = P11DerWriteRsaPrivateKey(list, out);
        // A failed encoding may already have put private key parts into out.
        if (rc != CKR_OK) P11DerWipe(out);
        return rc == CKR_HOST_MEMORY ? rc : rc == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    if (cls != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
    const bool wrappable = keyType == CKK_GENERIC_SECRET || keyType == CKK_AES || keyType == CKK_DES ||
                           keyType == CKK_CDMF || keyType == CKK_DES3 || keyType == v.keyB16 || keyType == v.keyB32;
    const BlkP11AttrTag* value = nullptr;
    // A key object without CKA_VALUE gets the same answer as a type that cannot be wrapped.
    if (!wrappable || !P11AttrFind(list, CKA_VALUE, &value)) return CKR_KEY_NOT_WRAPPABLE;
    out->assign(value->Bytes(), value->Bytes() + value->ulValueLen);
    return CKR_OK;
}
