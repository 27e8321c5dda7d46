// Key material in and out of key objects, for wrapping and unwrapping.
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvDerKey.h"
#include "p11_object.h"

namespace {

// The eight RSA components, in attribute order, with their field and width
// (1: the modulus length, 2: half of it) in the key record.
struct RsaPart {
    CK_ATTRIBUTE_TYPE type;
    size_t offset;
    int width;
};
const RsaPart kRsaParts[] = {
    {CKA_MODULUS, offsetof(BlkRsaKeyTag, modulus), 1},
    {CKA_PUBLIC_EXPONENT, offsetof(BlkRsaKeyTag, exponent), 0},
    {CKA_PRIVATE_EXPONENT, offsetof(BlkRsaKeyTag, privateExponent), 1},
    {CKA_PRIME_1, offsetof(BlkRsaKeyTag, prime1), 2},
    {CKA_PRIME_2, offsetof(BlkRsaKeyTag, prime2), 2},
    {CKA_EXPONENT_1, offsetof(BlkRsaKeyTag, exponent1), 2},
    {CKA_EXPONENT_2, offsetof(BlkRsaKeyTag, exponent2), 2},
    {CKA_COEFFICIENT, offsetof(BlkRsaKeyTag, coefficient), 2},
};

struct KeyRecord : BlkAsymKeyTag {
    KeyRecord() { memset(static_cast<BlkAsymKeyTag*>(this), 0, sizeof(BlkAsymKeyTag)); }
    ~KeyRecord() { QvMemSafeClear(static_cast<BlkAsymKeyTag*>(this), sizeof(BlkAsymKeyTag)); }
};

u32 Width(const BlkAsymKeyTag& k, int w) { return w == 0 ? k.rsa.exponentLen : w == 1 ? k.keyLen : k.keyLen / 2; }

CK_RV SetStripped(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, const u8* v, u32 n)
{
    while (n > 0 && *v == 0) {
        ++v;
        --n;
    }
    return P11AttrSetValue(list, type, v, n);
}

bool TemplateValueLen(const BlkP11AttrListTag* list, CK_ULONG* v) { return P11ObjectGetUlong(list, CKA_VALUE_LEN, v); }

}  // namespace

CK_RV P11KeyValueFromBytes(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, const u8* data,
                           CK_ULONG length, bool fromEnd)
{
    if (!list || (!data && length)) return CKR_ARGUMENTS_BAD;
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (cls == CKO_PRIVATE_KEY) {
        if (keyType != CKK_RSA || length > 0xFFFFFFFF) return CKR_WRAPPED_KEY_INVALID;
        KeyRecord key;
        if (QvDerDecodePriKey(data, static_cast<u32>(length), &key) || key.keyType != QV_ASYM_RSA ||
            key.keyLen > sizeof key.rsa.modulus)
            return CKR_WRAPPED_KEY_INVALID;
        const u8* base = reinterpret_cast<const u8*>(&key.rsa);
        for (const RsaPart& part : kRsaParts)
            if (CK_RV rc = SetStripped(list, part.type, base + part.offset, Width(key, part.width))) return rc;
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
            if (keyType == v.keyB16 || keyType == v.keyB32) {
                take = keyType == v.keyB16 ? 16 : 32;
                if (hasLen && given != take) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            return CKR_WRAPPED_KEY_INVALID;
        }
        if (length < take) return CKR_WRAPPED_KEY_INVALID;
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

CK_RV P11KeyValueToBytes(const BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                         std::vector<u8>* out)
{
    out->clear();
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (cls == CKO_PRIVATE_KEY) {
        if (keyType != CKK_RSA) return CKR_KEY_NOT_WRAPPABLE;
        KeyRecord key;
        key.keyType = QV_ASYM_RSA;
        const BlkP11AttrTag* mod = nullptr;
        if (!P11AttrFind(list, CKA_MODULUS, &mod) || mod->ulValueLen == 0 || mod->ulValueLen > 512)
            return CKR_FUNCTION_FAILED;
        CK_ULONG n = mod->ulValueLen;
        key.keyLen = n <= 128 ? 128 : n <= 256 ? 256 : 512;
        u8* base = reinterpret_cast<u8*>(&key.rsa);
        for (const RsaPart& part : kRsaParts) {
            const BlkP11AttrTag* a = nullptr;
            if (!P11AttrFind(list, part.type, &a) || a->ulValueLen == 0) return CKR_FUNCTION_FAILED;
            if (part.width == 0) {
                if (a->ulValueLen > sizeof key.rsa.exponent) return CKR_FUNCTION_FAILED;
                key.rsa.exponentLen = static_cast<u32>(a->ulValueLen);
                memcpy(key.rsa.exponent, a->pValue, a->ulValueLen);
                continue;
            }
            const u32 w = Width(key, part.width);
            if (a->ulValueLen > w) return CKR_FUNCTION_FAILED;
            memcpy(base + part.offset + (w - a->ulValueLen), a->pValue, a->ulValueLen);
        }
        u32 len = 0;
        if (QvDerEncodePriKey(&key, nullptr, &len)) return CKR_FUNCTION_FAILED;
        out->assign(len, 0);
        if (QvDerEncodePriKey(&key, out->data(), &len)) {
            QvMemSafeClear(out->data(), static_cast<u32>(out->size()));
            out->clear();
            return CKR_FUNCTION_FAILED;
        }
        out->resize(len);
        return CKR_OK;
    }
    if (cls != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
    const bool wrappable = keyType == CKK_GENERIC_SECRET || keyType == CKK_AES || keyType == CKK_DES ||
                           keyType == CKK_CDMF || keyType == CKK_DES3 || keyType == v.keyB16 || keyType == v.keyB32;
    const BlkP11AttrTag* value = nullptr;
    if (!wrappable || !P11AttrFind(list, CKA_VALUE, &value)) return CKR_KEY_NOT_WRAPPABLE;
    out->assign(value->Bytes(), value->Bytes() + value->ulValueLen);
    return CKR_OK;
}
