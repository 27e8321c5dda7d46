// Wrapping and unwrapping keys, and key derivation (not offered).
// C_WrapKey enciphers a key's bytes (a secret key's value, an RSA private
// key's PKCS#8) with the session's encrypt context.  C_UnwrapKey brings an
// enveloped private key into the token, or deciphers with the session's
// decrypt context on the host and stores the key like any new object.
#include <cstring>
#include <memory>
#include <vector>

#include "common/QvCommon.h"
#include "p11_der.h"
#include "p11_frame.h"
#include "p11_keypair.h"
#include "p11_mech.h"
#include "p11_object.h"
#include "p11_ops.h"
#include "p11_session.h"

namespace {

// What a wrapping or unwrapping mechanism may carry: secret keys only, or
// any class the key bytes can be had of.
enum class P11WrapScope { kSecretOnly, kAnyClass };

struct BlkP11WrapMechTag {
    CK_MECHANISM_TYPE mechanism;
    P11WrapScope wrap;    // under C_WrapKey
    P11WrapScope unwrap;  // under C_UnwrapKey, on the host
};

const BlkP11WrapMechTag gs_blkP11WrapMechs[] = {
    {CKM_RSA_PKCS, P11WrapScope::kSecretOnly, P11WrapScope::kSecretOnly},
    {CKM_RSA_X_509, P11WrapScope::kSecretOnly, P11WrapScope::kSecretOnly},
    {CKM_DES_ECB, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_DES_CBC, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_DES_CBC_PAD, P11WrapScope::kAnyClass, P11WrapScope::kAnyClass},
    {CKM_DES3_ECB, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_DES3_CBC, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_DES3_CBC_PAD, P11WrapScope::kAnyClass, P11WrapScope::kAnyClass},
    {CKM_CDMF_ECB, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_CDMF_CBC, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_CDMF_CBC_PAD, P11WrapScope::kAnyClass, P11WrapScope::kAnyClass},
    {CKM_AES_ECB, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_AES_CBC, P11WrapScope::kSecretOnly, P11WrapScope::kAnyClass},
    {CKM_AES_CBC_PAD, P11WrapScope::kAnyClass, P11WrapScope::kAnyClass},
};

const BlkP11WrapMechTag* FindWrapMech(CK_MECHANISM_TYPE mechanism)
{
    for (const BlkP11WrapMechTag& row : gs_blkP11WrapMechs)
        if (row.mechanism == mechanism) return &row;
    return nullptr;
}

bool Allows(P11WrapScope scope, CK_OBJECT_CLASS cls) { return scope == P11WrapScope::kAnyClass || cls == CKO_SECRET_KEY; }

// The largest wrapped key taken: far above a PKCS#8 RSA-4096 key.
constexpr CK_ULONG kMaxWrappedLen = 0x10000;

// Bytes that may be key material, wiped when they go.
struct Wiped : std::vector<u8> {
    using std::vector<u8>::vector;
    ~Wiped()
    {
        if (!empty()) QvMemSafeClear(data(), static_cast<u32>(size()));
    }
};

bool TemplateUlong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* v)
{
    bool found = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type != type || tmpl[i].ulValueLen != sizeof(CK_ULONG) || !tmpl[i].pValue) continue;
        memcpy(v, tmpl[i].pValue, sizeof(CK_ULONG));
        found = true;
    }
    return found;
}

bool TemplateTrue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    bool yes = false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == type)
            yes = tmpl[i].pValue && tmpl[i].ulValueLen > 0 && *static_cast<const u8*>(tmpl[i].pValue) != 0;
    return yes;
}

// The answer for a key handle that names nothing (none there, or the
// object went with another process): the code of the call's key argument.
CK_RV KeyHandleAnswer(CK_RV rc, CK_RV invalid)
{
    return rc == CKR_OBJECT_HANDLE_INVALID || rc == SLOT_ERR_NOT_FOUND ? invalid : rc;
}

// The session's encrypt or decrypt context for one call, with a key that
// must have the call's use (CKA_WRAP, CKA_UNWRAP, not the cipher's own):
// started, run as a single part, and always left idle again.
CK_RV RunCipher(CK_SLOT_ID slot, BlkP11SessionTag* session, P11OpKind index, CK_OBJECT_HANDLE key,
                CK_ATTRIBUTE_TYPE use, const CK_MECHANISM* mechanism, u8* out, CK_ULONG* outLen, const u8* in,
                CK_ULONG inLen, CK_RV initFailure)
{
    if (CK_RV rc = P11OpInit(slot, session, index, key, mechanism, use))
        return rc == CKR_OPERATION_ACTIVE || initFailure == 0 ? rc : initFailure;
    const CK_RV rc = P11OpOutWorker(slot, session, index, kP11StageSingle, out, outLen, in, inLen);
    P11OpFree(session, index);
    return rc;
}

CK_RV P11WrapKeyWorker(BlkP11SessionTag* session, CK_SLOT_ID slot, const CK_MECHANISM* mechanism,
                       CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, u8* out, CK_ULONG* outLen)
{
    if (hWrappingKey == 0) return CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (hKey == 0) return CKR_KEY_HANDLE_INVALID;
    // Both keys are used, so a private one needs the user's login.
    P11ObjectRef wrapping, key;
    if (CK_RV rc = P11ObjectGetForUse(session, hWrappingKey, &wrapping))
        return KeyHandleAnswer(rc, CKR_WRAPPING_KEY_HANDLE_INVALID);
    if (CK_RV rc = P11ObjectGetForUse(session, hKey, &key)) return KeyHandleAnswer(rc, CKR_KEY_HANDLE_INVALID);
    // Refused before the key's bytes are taken out.
    if (!P11ObjectReadsTrue(wrapping.get(), CKA_WRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // A private or secret key that may not leave the token is unextractable,
    // as PKCS#11 names it; anything else that cannot be carried so is not
    // wrappable.
    CK_OBJECT_CLASS cls = 0;
    CK_ULONG keyType = 0;
    if (!P11ObjectClassOf(key.get(), &cls, &keyType)) return CKR_KEY_NOT_WRAPPABLE;
    if (!P11ObjectReadsTrue(key.get(), CKA_EXTRACTABLE))
        return cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY ? CKR_KEY_UNEXTRACTABLE : CKR_KEY_NOT_WRAPPABLE;
    const BlkP11WrapMechTag* row = FindWrapMech(mechanism->mechanism);
    if (!row || !Allows(row->wrap, cls)) return CKR_KEY_NOT_WRAPPABLE;
    Wiped bytes;
    {
        std::vector<u8> value;
        const CK_RV rc = P11KeyValueToBytes(key.get(), cls, keyType, &value);
        bytes.assign(value.begin(), value.end());
        P11DerWipe(&value);
        if (rc) return rc;
    }
    return RunCipher(slot, session, kP11OpEncrypt, hWrappingKey, CKA_WRAP, mechanism, out, outLen, bytes.data(),
                     bytes.size(), 0);
}

// The answers of a deciphering's failure (as the export would give them)
// that an unwrap gives as they are: the context it found busy, the wrapped
// bytes refused, and what befell the token, the session or the host (a
// card that answered badly is a device error, not a failed function).
bool PassesThrough(CK_RV rc)
{
    switch (rc) {
    case CKR_OPERATION_ACTIVE:
    case CKR_WRAPPED_KEY_INVALID:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_MEMORY:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_HOST_MEMORY:
    case CKR_FUNCTION_CANCELED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_SESSION_CLOSED:
        return true;
    default:
        return false;
    }
}

// The token's enveloped import: for a private key under RSA PKCS#1 or an
// SM2 mechanism.
bool GoesToToken(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    if (m != CKM_RSA_PKCS && m != v.sm2Encrypt && m != v.sm2EncryptAlt) return false;
    CK_ULONG cls = CKO_PRIVATE_KEY;
    TemplateUlong(tmpl, count, CKA_CLASS, &cls);
    return cls == CKO_PRIVATE_KEY;
}

CK_RV UnwrapOnToken(BlkP11SessionTag* session, CK_SLOT_ID slot, const CK_MECHANISM* mechanism,
                    CK_OBJECT_HANDLE hUnwrappingKey, const u8* wrapped, CK_ULONG wrappedLen, const CK_ATTRIBUTE* tmpl,
                    CK_ULONG count, CK_OBJECT_HANDLE* phKey)
{
    const CK_KEY_TYPE keyType = mechanism->mechanism == CKM_RSA_PKCS ? CKK_RSA : gs_blkP11VendorNumbers.keySm2;
    std::unique_ptr<BlkP11AttrListTag> obj;
    if (CK_RV rc = P11ObjectBuild(tmpl, count, kP11AttrUnwrap, CKO_PRIVATE_KEY, keyType, &obj)) return rc;
    // The key goes into the card, which never gives its parts back.
    if (CK_RV rc = P11TokenPrivateKeyCheck(tmpl, count)) return rc;
    if (CK_RV rc = P11TokenPrivateKeyMark(obj.get())) return rc;
    // The new key is a private token object: the user's, in a session that
    // may write.
    if (session->state != CKS_RW_USER_FUNCTIONS)
        return P11StateIsUser(session->state) ? CKR_SESSION_READ_ONLY : CKR_USER_NOT_LOGGED_IN;
    if (!wrapped || wrappedLen > kMaxWrappedLen) return CKR_WRAPPED_KEY_LEN_RANGE;
    // An unwrapping key given must be there (another process may have
    // destroyed it): the token's import would only name its container.  It
    // deciphers on the card, and must unwrap as any other.
    if (hUnwrappingKey != 0) {
        P11ObjectRef unwrapping;
        if (CK_RV rc = P11ObjectGetForUse(session, hUnwrappingKey, &unwrapping))
            return KeyHandleAnswer(rc, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
        if (!P11ObjectReadsTrue(unwrapping.get(), CKA_UNWRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    Wiped record;
    {
        std::vector<u8> tlv;
        const CK_RV rc = P11ObjectToTlv(obj.get(), &tlv);
        record.assign(tlv.begin(), tlv.end());
        P11DerWipe(&tlv);
        if (rc) return rc;
    }
    return P11TokenUnwrapKeyPair(static_cast<u32>(slot), keyType, hUnwrappingKey, record.data(),
                                 static_cast<u32>(record.size()), wrapped, static_cast<u32>(wrappedLen), phKey);
}

CK_RV UnwrapOnHost(BlkP11SessionTag* session, CK_SLOT_ID slot, const CK_MECHANISM* mechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, const u8* wrapped, CK_ULONG wrappedLen, const CK_ATTRIBUTE* tmpl,
                   CK_ULONG count, CK_OBJECT_HANDLE* phKey)
{
    if (!wrapped || !phKey) return CKR_ARGUMENTS_BAD;
    if (hUnwrappingKey == 0) return CKR_WRAPPING_KEY_HANDLE_INVALID;
    {
        P11ObjectRef unwrapping;
        if (CK_RV rc = P11ObjectGetForUse(session, hUnwrappingKey, &unwrapping))
            return KeyHandleAnswer(rc, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
        if (!P11ObjectReadsTrue(unwrapping.get(), CKA_UNWRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    CK_ULONG cls = 0, keyType = 0;
    if (!TemplateUlong(tmpl, count, CKA_CLASS, &cls)) return CKR_TEMPLATE_INCOMPLETE;
    if (cls != CKO_PRIVATE_KEY && !TemplateUlong(tmpl, count, CKA_KEY_TYPE, &keyType)) return CKR_TEMPLATE_INCOMPLETE;
    const BlkP11WrapMechTag* row = FindWrapMech(mechanism->mechanism);
    if (!row || !Allows(row->unwrap, cls)) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (wrappedLen == 0 || wrappedLen > kMaxWrappedLen) return CKR_WRAPPED_KEY_LEN_RANGE;
    // A private key for the token is refused before the key is deciphered
    // when its template asks for what the token cannot honour.
    if (cls == CKO_PRIVATE_KEY && TemplateTrue(tmpl, count, CKA_TOKEN))
        if (CK_RV rc = P11TokenPrivateKeyCheck(tmpl, count)) return rc;

    // Deciphering never lengthens: a buffer of the wrapped length (and a
    // block of room) holds the largest key.
    Wiped plain(wrappedLen + 16, 0);
    CK_ULONG plainLen = plain.size();
    if (CK_RV rc = RunCipher(slot, session, kP11OpDecrypt, hUnwrappingKey, CKA_UNWRAP, mechanism, plain.data(),
                             &plainLen, wrapped, wrappedLen, CKR_WRAPPED_KEY_INVALID)) {
        const CK_RV answer = P11MapReturnCode("C_UnwrapKey", rc);
        return PassesThrough(answer) ? answer : CKR_FUNCTION_FAILED;
    }
    plainLen = std::min<CK_ULONG>(plainLen, plain.size());

    if (cls == CKO_PRIVATE_KEY) {
        const u8 *alg = nullptr, *key = nullptr;
        size_t algLen = 0, keyLen = 0;
        if (P11DerReadPrivateKeyInfo(plain.data(), plainLen, &alg, &algLen, &key, &keyLen) != CKR_OK)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        auto startsWith = [&](const u8* oid, size_t n) { return algLen >= n && memcmp(alg, oid, n) == 0; };
        if (startsWith(kP11DerOidRsa, sizeof kP11DerOidRsa)) keyType = CKK_RSA;
        else if (startsWith(kP11DerOidDsa, sizeof kP11DerOidDsa)) keyType = CKK_DSA;
        else return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    }
    // A template the object store refuses, or a token that will not take
    // the key, answers as C_CreateObject would for it.
    std::unique_ptr<BlkP11AttrListTag> obj;
    if (CK_RV rc = P11ObjectBuild(tmpl, count, kP11AttrUnwrap, cls, keyType, &obj)) return rc;
    const bool fromEnd = mechanism->mechanism == CKM_RSA_X_509;
    if (CK_RV rc = P11KeyValueFromBytes(obj.get(), cls, keyType, plain.data(), plainLen, fromEnd)) return rc;
    if (P11ObjectIsTokenPrivateKey(obj.get()))
        if (CK_RV rc = P11TokenPrivateKeyMark(obj.get())) return rc;
    return P11ObjectCreateIn(session, &obj, phKey);
}

CK_RV P11UnwrapKeyWorker(BlkP11SessionTag* session, CK_SLOT_ID slot, const CK_MECHANISM* mechanism,
                         CK_OBJECT_HANDLE hUnwrappingKey, const u8* wrapped, CK_ULONG wrappedLen,
                         const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* phKey)
{
    *phKey = 0;
    if (GoesToToken(mechanism, tmpl, count)) {
        const CK_RV rc = UnwrapOnToken(session, slot, mechanism, hUnwrappingKey, wrapped, wrappedLen, tmpl, count,
                                       phKey);
        if (rc != CKR_DATA_INVALID) return rc;
    }
    return UnwrapOnHost(session, slot, mechanism, hUnwrappingKey, wrapped, wrappedLen, tmpl, count, phKey);
}

// The call frame both exports share: the session and its slot under lock,
// the mechanism known.
template <typename Work>
CK_RV KeyCall(const char* name, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, Work work)
{
    P11CallLock lock;
    if (CK_RV rc = lock.LockSessionSlot(hSession)) return P11MapReturnCode(name, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(name, rc);
    if (CK_RV rc = P11MechIsKnown(pMechanism->mechanism)) return P11MapReturnCode(name, rc);
    return P11MapReturnCode(name, work(session, slot->slotId));
}

}  // namespace

extern "C" {

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    static const char kName[] = "C_WrapKey";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pMechanism) return P11MapReturnCode(kName, CKR_MECHANISM_INVALID);
    if (!pulWrappedKeyLen) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    return KeyCall(kName, hSession, pMechanism, [&](BlkP11SessionTag* session, CK_SLOT_ID slot) {
        return P11WrapKeyWorker(session, slot, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey)
{
    static const char kName[] = "C_UnwrapKey";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pMechanism) return P11MapReturnCode(kName, CKR_MECHANISM_INVALID);
    if (!phKey || (!pTemplate && ulAttributeCount) || (!pWrappedKey && ulWrappedKeyLen))
        return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    return KeyCall(kName, hSession, pMechanism, [&](BlkP11SessionTag* session, CK_SLOT_ID slot) {
        return P11UnwrapKeyWorker(session, slot, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                                  ulAttributeCount, phKey);
    });
}

// Announced for the SSL3 derivations, but no derivation is offered.
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR)
{
    static const char kName[] = "C_DeriveKey";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    return P11MapReturnCode(kName, CKR_FUNCTION_NOT_SUPPORTED);
}

}  // extern "C"
