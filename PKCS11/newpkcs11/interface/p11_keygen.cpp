// Secret-key generation: C_GenerateKey and its worker.  The key value is
// drawn from the token's random numbers and the key is stored like any new
// object (in the session or on the token, as its CKA_TOKEN says).  Which key
// type and value length each mechanism makes is one table.
#include <cstring>
#include <memory>

#include "common/QvCommon.h"
#include "p11_frame.h"
#include "p11_mech.h"
#include "p11_object.h"
#include "p11_session.h"
#include "p11_token.h"

namespace {

// How a row's value length is found.
enum class P11KeyLen {
    kFixed,        // the row's length
    kTemplate,     // the template's CKA_VALUE_LEN, required and non-zero
    kAes,          // the template's CKA_VALUE_LEN: 16, 24 or 32
    kPreMaster,    // 48, CKA_VALUE_LEN set to it; starts with the client version
};

// One mechanism: a standard number, or the vendor number a member names.
struct BlkP11KeyGenTag {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG BlkP11VendorNumbersTag::*vendorMechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG BlkP11VendorNumbersTag::*vendorKeyType;
    P11KeyLen rule;
    CK_ULONG length;
};

constexpr CK_MECHANISM_TYPE kCdmfKeyGen = 0x140;  // refused by the mechanism check before it gets here
constexpr CK_KEY_TYPE kCdmf = 0x1E;

const BlkP11KeyGenTag gs_blkP11KeyGenTable[] = {
    {CKM_DES_KEY_GEN, nullptr, CKK_DES, nullptr, P11KeyLen::kFixed, 8},
    {CKM_DES2_KEY_GEN, nullptr, CKK_DES2, nullptr, P11KeyLen::kFixed, 16},
    {CKM_DES3_KEY_GEN, nullptr, CKK_DES3, nullptr, P11KeyLen::kFixed, 24},
    {kCdmfKeyGen, nullptr, kCdmf, nullptr, P11KeyLen::kFixed, 32},
    {CKM_GENERIC_SECRET_KEY_GEN, nullptr, CKK_GENERIC_SECRET, nullptr, P11KeyLen::kTemplate, 0},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, nullptr, CKK_GENERIC_SECRET, nullptr, P11KeyLen::kPreMaster, 48},
    {CKM_AES_KEY_GEN, nullptr, CKK_AES, nullptr, P11KeyLen::kAes, 0},
    {0, &BlkP11VendorNumbersTag::b16KeyGen, 0, &BlkP11VendorNumbersTag::keyB16, P11KeyLen::kFixed, 16},
    {0, &BlkP11VendorNumbersTag::b32KeyGen, 0, &BlkP11VendorNumbersTag::keyB32, P11KeyLen::kFixed, 32},
};

CK_MECHANISM_TYPE MechanismOf(const BlkP11KeyGenTag& row)
{
    return row.vendorMechanism ? gs_blkP11VendorNumbers.*row.vendorMechanism : row.mechanism;
}
CK_KEY_TYPE KeyTypeOf(const BlkP11KeyGenTag& row)
{
    return row.vendorKeyType ? gs_blkP11VendorNumbers.*row.vendorKeyType : row.keyType;
}

const BlkP11KeyGenTag* FindRow(CK_MECHANISM_TYPE mechanism)
{
    if (mechanism == 0) return nullptr;  // an unset vendor number names nothing
    for (const BlkP11KeyGenTag& row : gs_blkP11KeyGenTable)
        if (MechanismOf(row) == mechanism) return &row;
    return nullptr;
}

// A CK_ULONG entry of the template: false when absent; a length other than
// a CK_ULONG's is inconsistent.
CK_RV TemplateUlong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool* found, CK_ULONG* v)
{
    *found = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type != type) continue;
        if (tmpl[i].ulValueLen != sizeof(CK_ULONG) || !tmpl[i].pValue) return CKR_TEMPLATE_INCONSISTENT;
        memcpy(v, tmpl[i].pValue, sizeof(CK_ULONG));
        *found = true;
    }
    return CKR_OK;
}

// A buffer of key material wiped when it goes.
struct KeyBytes {
    explicit KeyBytes(CK_ULONG n) : bytes(new (std::nothrow) u8[n ? n : 1]), length(n) {}
    ~KeyBytes()
    {
        if (bytes) QvMemSafeClear(bytes.get(), static_cast<u32>(length));
    }
    std::unique_ptr<u8[]> bytes;
    CK_ULONG length;
};

constexpr CK_ULONG kMaxSecretLen = 0x10000;  // far above any secret a host cipher takes

CK_RV P11GenerateKeyWorker(BlkP11SessionTag* session, CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                           const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* phKey)
{
    *phKey = 0;
    bool found = false;
    CK_ULONG cls = 0, keyType = 0;
    if (CK_RV rc = TemplateUlong(tmpl, count, CKA_CLASS, &found, &cls)) return rc;
    if (found && cls != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    const BlkP11KeyGenTag* row = FindRow(mechanism->mechanism);
    if (!row) return CKR_MECHANISM_INVALID;
    if (CK_RV rc = TemplateUlong(tmpl, count, CKA_KEY_TYPE, &found, &keyType)) return rc;
    if (found && keyType != KeyTypeOf(*row)) return CKR_TEMPLATE_INCONSISTENT;
    const CK_VERSION* version = nullptr;
    if (row->rule == P11KeyLen::kPreMaster) {
        if (!mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_VERSION))
            return CKR_MECHANISM_PARAM_INVALID;
        version = static_cast<const CK_VERSION*>(mechanism->pParameter);
    }

    std::unique_ptr<BlkP11AttrListTag> obj;
    if (CK_RV rc = P11ObjectBuild(tmpl, count, kP11AttrGenerate, CKO_SECRET_KEY, KeyTypeOf(*row), &obj)) return rc;
    if (CK_RV rc = P11AttrSetBool(obj.get(), CKA_LOCAL, 1, true)) return rc;

    CK_ULONG length = row->length;
    if (row->rule == P11KeyLen::kPreMaster) {
        if (CK_RV rc = P11AttrSetUlong(obj.get(), CKA_VALUE_LEN, length)) return rc;
    } else if (row->rule != P11KeyLen::kFixed) {
        if (!P11ObjectGetUlong(obj.get(), CKA_VALUE_LEN, &length)) return CKR_TEMPLATE_INCOMPLETE;
        if (row->rule == P11KeyLen::kTemplate && length == 0) return CKR_TEMPLATE_INCOMPLETE;
        if (row->rule == P11KeyLen::kAes && length != 16 && length != 24 && length != 32)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // A generic secret of any length the caller names would have the
        // token draw for as long as asked: bound it.
        if (length > kMaxSecretLen) return CKR_ATTRIBUTE_VALUE_INVALID;
    }

    KeyBytes value(length);
    if (!value.bytes) return CKR_HOST_MEMORY;
    if (CK_RV rc = P11TokenGenerateRandom(static_cast<u32>(slotId), value.bytes.get(), static_cast<u32>(length)))
        return rc;
    if (version) {
        value.bytes[0] = version->major;
        value.bytes[1] = version->minor;
    }
    if (CK_RV rc = P11AttrSetValue(obj.get(), CKA_VALUE, value.bytes.get(), length)) return rc;
    // The object is complete once stored: nothing after this can fail, so a
    // token object never needs taking back.
    return P11ObjectCreateIn(session, &obj, phKey);
}

}  // namespace

extern "C" {

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    static const char kName[] = "C_GenerateKey";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pTemplate || !pMechanism || !phKey || !ulCount) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    if (CK_RV rc = lock.LockSessionSlot(hSession)) return P11MapReturnCode(kName, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(kName, rc);
    if (CK_RV rc = P11MechIsKnown(pMechanism->mechanism)) return P11MapReturnCode(kName, rc);
    return P11MapReturnCode(kName, P11GenerateKeyWorker(session, slot->slotId, pMechanism, pTemplate, ulCount, phKey));
}

}  // extern "C"
