// The model-hook table of this configuration and its default members for
// login and token initialisation.  The members of the object, key and
// signing hooks join the table with the code that calls them.
#include "p11_hooks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvCert.h"
#include "p11_token.h"
#include "p11_tokobj.h"
#include "slot/SlotKeys.h"
#include "slot/SlotClient.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

const BlkP11ModelHooksTag gs_blkP11ModelHooks = {
    sizeof(BlkP11ModelHooksTag),
    P11HookMakeObjectId,        // pfnMakeObjectId
    P11HookCheckKeyPairGen,     // pfnCheckKeyPairGen
    P11HookCheckDecrypt,        // pfnCheckDecrypt
    P11HookCheckUnwrap,         // pfnCheckUnwrap
    P11HookCheckSign,           // pfnCheckSign
    nullptr,                    // pfnMapReturnCode: the built-in mapping
    P11HookMakeInitTokenParam,  // pfnMakeInitTokenParam
    P11HookGetKeyContainer,     // pfnGetKeyContainer
    P11HookGetObjectContainer,  // pfnGetObjectContainer
    P11HookFindContainerByLabel, // pfnFindContainerByLabel
    nullptr,                    // pfnAfterKeyImport
    P11HookCheckKeyPairTemplates, // pfnCheckKeyPairTemplates
    nullptr,                    // pfnMapUserType: CKU_SO and CKU_USER only
    nullptr,                    // pfnGetObjectAppName
    nullptr,                    // pfnCheckCreate
    nullptr,                    // pfnListFileObjects
    nullptr,                    // pfnGetFileObjectNameFromTemplate
    nullptr,                    // pfnAdjustObjectAttrs
    nullptr,                    // pfnGetFileObjectName
    P11HookLogin,               // pfnLogin
    P11HookImportEnvelopedKeyPair, // pfnImportEnvelopedKeyPair
    P11HookSignHash,            // pfnSignHash
    nullptr,                    // pfnGetVendorConfig: the defaults stay
    nullptr,                    // pfnGetAppName: the product profile's
};

namespace {
QvOverridable<const BlkP11ModelHooksTag*> gs_hooks{&gs_blkP11ModelHooks};
constexpr u32 kIdMax = 256;  // the longest CKA_ID a container key takes
}

const BlkP11ModelHooksTag& P11Hooks() { return *gs_hooks.Current(); }
const BlkP11ModelHooksTag* P11HooksInstall(const BlkP11ModelHooksTag* table) { return gs_hooks.Install(table); }

u32 P11HookLogin(u32 slot, u32 app, u32 kind, const u8* pin, u32 pinLength)
{
    // Without a PIN only a dialog could ask for it: where none can be shown
    // the client is told at once to pass the PIN itself.
    if (kind != 0 && (pinLength == 0 || !pin) && !P11TokenCanShowDialogs()) return CKR_PIN_INVALID;
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    if (kind == 0) return XSlotVerifyPin(app, kPinSo, pin, pinLength);

    if (pinLength == 0 || !pin) {
        // Without a PIN the user types it where the token allows it to be
        // asked for: on a token without applications, or with a protected
        // path of its own.
        if (info.tokenType != 2 || (info.flags & kTokenFlagProtectedAuthPath))
            return XSlotUiVerifyPinDefaultMode(app, kPinUser, 0u);
        return CKR_PIN_INVALID;
    }

    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) == 0 && profile) {
        const BlkCfgValue64& placeholder = profile->pinFormValue;
        if (placeholder.length > 0 && placeholder.length <= sizeof placeholder.data && pinLength <= 64 &&
            pinLength == placeholder.length && memcmp(pin, placeholder.data, pinLength) == 0) {
            // The placeholder asks for the real PIN in a dialog (the sensor's
            // PIN type on a token that matches fingerprints).
            const u32 type = info.verifyMethod == kTokenVerifyFingerprint ? kPinFpUser : kPinUser;
            return XSlotUiVerifyPinDefaultMode(app, type, 2u);
        }
    }
    return XSlotVerifyPin(app, kPinUser, pin, pinLength);
}

u32 P11HookMakeInitTokenParam(u32 slot, const BlkP11InitTokenRequestTag* request, BlkInitTokenParamTag* out)
{
    // The label without its trailing blanks.
    size_t labelLen = sizeof request->label;
    while (labelLen > 0 && request->label[labelLen - 1] == ' ') --labelLen;
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;

    memset(out, 0, sizeof *out);
    out->kind = 0;
    memcpy(out->label, request->label, labelLen);
    out->labelLen = static_cast<u32>(labelLen);
    const u32 pinLen = std::min<u32>(request->soPinLen, sizeof out->pin);
    if (request->soPin && pinLen) memcpy(out->pin, request->soPin, pinLen);
    out->pinLen = request->soPin ? pinLen : kInitTokenNoLength;  // no PIN: the default
    out->userPinRetries = static_cast<u8>(info.userPinMaxTries);
    return 0;
}

u32 P11HookMakeObjectId(const void*, const char* containerName, u32 keySpec, u8* id, u32* length)
{
    if (!containerName || !id || !length) return CKR_ARGUMENTS_BAD;
    std::string text(containerName);
    if (keySpec == 2) text += "#1";
    else if (keySpec == 1) text += "#2";
    const u32 n = std::min<u32>(static_cast<u32>(text.size()), *length);
    memcpy(id, text.data(), n);
    *length = n;
    return keySpec == 1 || keySpec == 2 ? 0 : static_cast<u32>(CKR_ATTRIBUTE_VALUE_INVALID);
}

namespace {

// The public values that identify a key: the RSA modulus, or the SM2 point.
struct BlkP11KeyMatchTag {
    bool sm2 = false;
    std::vector<u8> first, second;  // modulus (RSA) or X, Y (SM2), leading zeros dropped
};

std::vector<u8> Significant(const u8* v, u32 n)
{
    while (n > 0 && *v == 0) {
        ++v;
        --n;
    }
    return std::vector<u8>(v, v + n);
}

bool MatchOfKey(const BlkAsymKeyTag& key, BlkP11KeyMatchTag* out)
{
    out->sm2 = key.keyType == QV_ASYM_SM2;
    if (out->sm2) {
        out->first = Significant(key.sm2.x, 32);
        out->second = Significant(key.sm2.y, 32);
    } else {
        out->first = Significant(key.rsa.modulus, std::min<u32>(key.keyLen, sizeof key.rsa.modulus));
        out->second.clear();
    }
    return !out->first.empty();
}

// The public values of the object a record describes: a certificate's
// subject key, a key's own values.
bool MatchOfRecord(CK_OBJECT_CLASS cls, const u8* record, u32 length, BlkP11KeyMatchTag* out)
{
    const u8 *a = nullptr, *b = nullptr;
    u32 na = 0, nb = 0;
    if (cls == CKO_CERTIFICATE) {
        if (!P11RecordFind(record, length, CKA_VALUE, &a, &na) || na == 0) return false;
        BlkCertInfoTag ci;
        memset(&ci, 0, sizeof ci);
        if (QvCertParse(a, static_cast<int>(na), nullptr, 0, &ci) != 0) return false;
        return MatchOfKey(ci.publicKey, out);
    }
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (P11RecordFind(record, length, static_cast<u32>(v.attrSm2X), &a, &na) &&
        P11RecordFind(record, length, static_cast<u32>(v.attrSm2Y), &b, &nb)) {
        out->sm2 = true;
        out->first = Significant(a, na);
        out->second = Significant(b, nb);
        return !out->first.empty();
    }
    if (!P11RecordFind(record, length, CKA_MODULUS, &a, &na)) return false;
    out->sm2 = false;
    out->first = Significant(a, na);
    out->second.clear();
    return !out->first.empty();
}

bool SameKey(const BlkP11KeyMatchTag& a, const BlkP11KeyMatchTag& b)
{
    return a.sm2 == b.sm2 && a.first == b.first && a.second == b.second;
}

// The key a container half holds: its public key, else its certificate's
// (*has false where it holds neither, or a certificate that gives no key).
// A read the card refuses or the link fails is answered: it says nothing
// of the key.
u32 MatchOfHalf(u32 cnt, const BlkSlotCntInfoTag& info, u32 keySpec, BlkP11KeyMatchTag* out, bool* has)
{
    *has = false;
    const BlkSlotCntHalfTag& half = keySpec == 2 ? info.sign : info.exchange;
    if (half.flags & kCntHalfKeyPresent) {
        P11KeyRecord key;
        if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
        if ((*has = MatchOfKey(key, out))) return 0;
    }
    if (!(half.flags & kCntHalfCertPresent) || half.certLen == 0 || half.certLen > 0x10000) return 0;
    std::vector<u8> der(half.certLen);
    u32 n = half.certLen;
    if (u32 rc = XSlotCntReadCert(cnt, keySpec, der.data(), &n)) return rc;
    BlkCertInfoTag ci;
    memset(&ci, 0, sizeof ci);
    if (QvCertParse(der.data(), static_cast<int>(std::min<u32>(n, half.certLen)), nullptr, 0, &ci) == 0)
        *has = MatchOfKey(ci.publicKey, out);
    return 0;
}

// The container and half whose key is the object's: compared from the keys
// the token holds, never by a test signature, so no PIN is asked for.  A
// container deleted since the list was read holds none; one whose keys
// could not be read this time may, and is answered (a new container would
// put a second copy of the key on the token).
u32 FindMatchingHalf(u32 app, const BlkP11KeyMatchTag& want, u32* container, u32* keySpec, bool* found)
{
    *found = false;
    std::vector<u32> cnts;
    if (u32 rc = P11TokenListContainers(app, &cnts)) return rc;
    for (size_t i = 0; i < cnts.size(); ++i) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (u32 rc = XSlotCntGetInfo(cnts[i], &info)) {
            if (p11tok::NoSuchObject(rc) == SLOT_ERR_NOT_FOUND) continue;
            return rc;
        }
        for (u32 spec : {1u, 2u}) {
            BlkP11KeyMatchTag have;
            bool has = false;
            if (u32 rc = MatchOfHalf(cnts[i], info, spec, &have, &has)) return rc;
            if (has && SameKey(have, want)) {
                *container = cnts[i];
                *keySpec = spec;
                *found = true;
                return 0;
            }
        }
    }
    return 0;
}

// The half an object with nothing to match takes: a certificate by its
// KeyUsage (a signing bit, or no KeyUsage: the signature half), a private
// key by CKA_SIGN.
u32 UnmatchedKeySpec(CK_OBJECT_CLASS cls, const u8* record, u32 length)
{
    const u8* v = nullptr;
    u32 n = 0;
    if (cls != CKO_CERTIFICATE) return P11RecordFind(record, length, CKA_SIGN, &v, &n) && n && v[0] ? 2 : 1;
    constexpr u32 kDigitalSignature = 0x1, kNonRepudiation = 0x2;
    if (!P11RecordFind(record, length, CKA_VALUE, &v, &n)) return 2;
    BlkCertInfoTag ci;
    memset(&ci, 0, sizeof ci);
    ci.depth = 1;
    u32 bits = kDigitalSignature;
    if (QvCertParse(v, static_cast<int>(n), nullptr, 0, &ci) == 0 && ci.extensions)
        QvCertParseKeyUsage(ci.extensions, static_cast<int>(ci.extensionsLen), &bits);
    return bits & (kDigitalSignature | kNonRepudiation) ? 2 : 1;
}

// An object whose CKA_ID names no half: the half holding its key; with none,
// a certificate or private key gets a new container of its own (named by a
// fresh UUID), a public key is refused, since it would describe no key the
// token holds.  *name is set when the container is still to be made.
u32 ContainerByKey(u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32* container, u32* keySpec,
                   std::string* name)
{
    BlkP11KeyMatchTag want;
    if (!MatchOfRecord(cls, record, length, &want)) return CKR_TEMPLATE_INCOMPLETE;
    bool found = false;
    if (u32 rc = FindMatchingHalf(app, want, container, keySpec, &found)) return rc;
    if (found) return 0;
    if (cls == CKO_PUBLIC_KEY) return CKR_TEMPLATE_INCONSISTENT;
    *keySpec = UnmatchedKeySpec(cls, record, length);
    char uuid[40] = {};
    P11GenUuid(uuid, sizeof uuid);
    *name = uuid;
    return 0;
}

}  // namespace

u32 P11HookGetObjectContainer(u32, u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32* container,
                              u32* keySpec)
{
    bool made = false;
    return P11PlaceObject(app, cls, record, length, container, keySpec, &made);
}

u32 P11PlaceObject(u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32* container, u32* keySpec,
                   bool* made, const std::function<u32(const std::string&, u32)>& beforeMaking)
{
    *made = false;
    std::string name;
    if (P11RecordHasClientId(record, length)) {
        // An id of the client's own (or none) places the object by its key.
        if (u32 rc = ContainerByKey(app, cls, record, length, container, keySpec, &name)) return rc;
        if (name.empty()) return 0;
    } else {
        // The key specification comes first, so that a bad id makes no container.
        if (u32 rc = P11LabelledHalf(record, length, &name, keySpec)) return rc;
        if (P11FindContainerNamed(app, name, container) == 0) return 0;
        // A public key describes a pair a container holds already: none is
        // made for it.
        if (cls == CKO_PUBLIC_KEY) return CKR_TEMPLATE_INCONSISTENT;
    }
    if (beforeMaking)
        if (u32 rc = beforeMaking(name, *keySpec)) return rc;
    if (u32 rc = XSlotCntCreate(app, name.c_str(), container)) return rc;
    *made = true;
    return 0;
}

u32 P11CertIsForHalf(u32 container, const BlkSlotCntInfoTag& info, u32 keySpec, const u8* record, u32 length,
                     bool* isFor)
{
    *isFor = false;
    BlkP11KeyMatchTag want, have;
    if (!MatchOfRecord(CKO_CERTIFICATE, record, length, &want)) return 0;
    bool has = false;
    if (u32 rc = MatchOfHalf(container, info, keySpec, &have, &has)) return rc;
    *isFor = has && SameKey(have, want);
    return 0;
}

u32 P11LabelledHalf(const u8* record, u32 length, std::string* name, u32* keySpec)
{
    const u8 *label = nullptr, *id = nullptr;
    u32 labelLen = 0, idLen = 0;
    if (!P11RecordFind(record, length, CKA_LABEL, &label, &labelLen)) return CKR_FUNCTION_FAILED;
    if (labelLen == 0) return CKR_TEMPLATE_INCOMPLETE;
    // A container name has at most 64 characters: a longer label names none.
    if (!P11LabelToContainerName(label, labelLen, name)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // An id ending in "#" and another digit names a half no container has.
    P11RecordFind(record, length, CKA_ID, &id, &idLen);
    if (idLen > kIdMax || P11IdKeySpec(id, idLen) == kP11IdSpecBad) return CKR_ATTRIBUTE_VALUE_INVALID;
    *keySpec = P11IdKeySpec(id, idLen);
    return 0;
}

u32 P11IdKeySpec(const u8* id, u32 length)
{
    if (length < 2 || id[length - 2] != '#') return kP11IdSpecNone;
    if (id[length - 1] == '1') return 2;
    if (id[length - 1] == '2') return 1;
    return id[length - 1] >= '0' && id[length - 1] <= '9' ? kP11IdSpecBad : kP11IdSpecNone;
}

u32 P11FindContainerNamed(u32 app, const std::string& name, u32* container)
{
    // One lookup by name on the token, not a reading of every container:
    // an application may hold hundreds.
    u32 found = 0;
    const u32 rc = XSlotCntFind(app, name.c_str(), &found);
    if (rc == 0) {
        *container = found;
        return 0;
    }
    const bool none = rc == QV_SW_NO_DATA || rc == SLOT_ERR_NO_CONTAINER || rc == SLOT_ERR_NOT_FOUND;
    return none ? CKR_DEVICE_ERROR : rc;
}
