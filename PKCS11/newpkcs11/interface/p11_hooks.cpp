// The model-hook table of this configuration and its default members for
// login and token initialisation.  The members of the object, key and
// signing hooks join the table with the code that calls them.
#include "p11_hooks.h"

#include <algorithm>
#include <cstring>

#include "common/QvCommon.h"
#include "slot/SlotClient.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

const BlkP11ModelHooksTag gs_blkP11ModelHooks = {
    sizeof(BlkP11ModelHooksTag),
    nullptr,                    // pfnMakeObjectId
    nullptr,                    // pfnCheckKeyPairGen
    P11HookCheckDecrypt,        // pfnCheckDecrypt
    nullptr,                    // pfnCheckUnwrap
    P11HookCheckSign,           // pfnCheckSign
    nullptr,                    // pfnMapReturnCode: the built-in mapping
    P11HookMakeInitTokenParam,  // pfnMakeInitTokenParam
    nullptr,                    // pfnGetKeyContainer
    nullptr,                    // pfnGetObjectContainer
    nullptr,                    // pfnFindContainerByLabel
    nullptr,                    // pfnAfterKeyImport
    nullptr,                    // pfnCheckKeyPairTemplates
    nullptr,                    // pfnMapUserType: CKU_SO and CKU_USER only
    nullptr,                    // pfnGetObjectAppName
    nullptr,                    // pfnCheckCreate
    nullptr,                    // pfnListFileObjects
    nullptr,                    // pfnGetFileObjectNameFromTemplate
    nullptr,                    // pfnAdjustObjectAttrs
    nullptr,                    // pfnGetFileObjectName
    P11HookLogin,               // pfnLogin
    nullptr,                    // pfnImportEnvelopedKeyPair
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
