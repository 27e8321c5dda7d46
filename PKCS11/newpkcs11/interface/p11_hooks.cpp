// The model-hook table of this configuration and its default members for
// login and token initialisation.  The members of the object, key and
// signing hooks join the table with the code that calls them.
#include "p11_hooks.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/QvCommon.h"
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
const BlkP11ModelHooksTag* gs_pHooks = &gs_blkP11ModelHooks;
}

const BlkP11ModelHooksTag& P11Hooks() { return *gs_pHooks; }
void P11HooksOverride(const BlkP11ModelHooksTag* table) { gs_pHooks = table ? table : &gs_blkP11ModelHooks; }

u32 P11HookLogin(u32 slot, u32 app, u32 kind, const u8* pin, u32 pinLength)
{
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

u32 P11HookGetObjectContainer(u32, u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32* container,
                              u32* keySpec)
{
    const u8* label = nullptr;
    const u8* id = nullptr;
    u32 labelLen = 0, idLen = 0;
    if (!P11RecordFind(record, length, CKA_LABEL, &label, &labelLen)) return CKR_FUNCTION_FAILED;
    if (labelLen == 0) return CKR_TEMPLATE_INCOMPLETE;
    // A container name has at most 64 characters: a longer label names none.
    std::string name;
    if (!P11LabelToContainerName(label, labelLen, &name)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The key specification comes first, so that a bad id makes no container.
    if (!P11RecordFind(record, length, CKA_ID, &id, &idLen) || idLen < 2) return CKR_FUNCTION_FAILED;
    if (idLen > 256) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (id[idLen - 2] != '#' || (id[idLen - 1] != '1' && id[idLen - 1] != '2')) return CKR_FUNCTION_FAILED;
    *keySpec = id[idLen - 1] == '1' ? 2 : 1;

    if (P11FindContainerNamed(app, name, container) == 0) return 0;
    // A public key describes a pair a container holds already: none is made
    // for it.
    if (cls == CKO_PUBLIC_KEY) return CKR_TEMPLATE_INCONSISTENT;
    return XSlotCntCreate(app, name.c_str(), container);
}

u32 P11FindContainerNamed(u32 app, const std::string& name, u32* container)
{
    u32 cnts[256];
    u32 n = 256;
    if (u32 rc = XSlotCntList(app, cnts, &n)) return rc;
    for (u32 i = 0; i < std::min<u32>(n, 256); ++i) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(cnts[i], &info) != 0) continue;
        const size_t have = strnlen(info.name, sizeof info.name);
        if (have == name.size() && memcmp(info.name, name.data(), have) == 0) {
            *container = cnts[i];
            return 0;
        }
    }
    return CKR_DEVICE_ERROR;
}
