#include "tokenui/UiResultMessages.h"

#include "common/QvErrors.h"

namespace {

using A = UiMessageArg;
constexpr u32 K = kUiModeKept;
constexpr u32 kAny = kUiAnyKind;
constexpr u32 kLockedFpCode = QV_SW_PIN_RETRY;  // 63C0 sent with the fingerprint kind

}  // namespace

const UiMessageRow kUiResultMessages[] = {
    {0, UI_KIND_CHANGE_PIN, 0x0001001D, K, A::Plain},
    {0, UI_KIND_CHANGE_LABEL, 0x0001001E, K, A::Plain},
    {0, UI_KIND_INITIALISE, 0x0001001F, K, A::Plain},
    {0, UI_KIND_VERIFY_PIN, 0x00010020, K, A::Plain},
    {0, UI_KIND_CONFIRM_INIT, 0x00010022, K, A::Plain},
    {0, UI_KIND_UNBLOCK_PIN, 0x00010021, K, A::Plain},
    {0, UI_KIND_FP_REGISTER, 0x00010053, K, A::Plain},
    {0, UI_KIND_FP_DELETE, 0x00010057, K, A::Plain},
    {0, UI_KIND_FP_VERIFY, 0x00010055, K, A::Plain},
    {0, UI_KIND_FP_UNBLOCK, 0x0021012E, K, A::Plain},
    {0, kAny, 0x0001004C, K, A::Plain},
    {kUiPromptPinNotSet, kAny, 0x00210051, K, A::Plain},
    {kUiPromptConfirmInit, kAny, 0x00010022, UI_BUTTONS_YES_NO, A::Plain},
    {QV_ERR_LOCK, kAny, 0x00010023, K, A::Plain},
    {QV_ERR_NO_MEMORY, kAny, 0x00010024, K, A::Plain},
    {QV_ERR_INVALID_DATA, kAny, 0x00010025, K, A::Plain},
    {QV_ERR_INVALID_LENGTH, kAny, 0x00010026, K, A::Plain},
    {QV_APDU_ERR_ANSWER, kAny, 0x00010026, K, A::Plain},
    {QV_ERR_BUFFER_TOO_SMALL, kAny, 0x00010027, K, A::Plain},
    {QV_APDU_ERR_SMALL, kAny, 0x00010027, K, A::Plain},
    {QV_ERR_SIGNATURE, kAny, 0x00010028, K, A::Plain},
    {QV_ERR_INVALID_PARAM, kAny, 0x00010029, K, A::Plain},
    {QV_DEV_ERR_BAD_ARG, kAny, 0x00010029, K, A::Plain},
    {QV_APDU_ERR_ARG, kAny, 0x00010029, K, A::Plain},
    {SLOT_ERR_PARAM, kAny, 0x00010029, K, A::Plain},
    {QV_ERR_NOT_FOUND, kAny, 0x0001002B, K, A::Plain},
    {SLOT_ERR_NOT_FOUND, kAny, 0x0001002B, K, A::Plain},
    {QV_DEV_ERR_NOT_INIT, kAny, 0x0001002C, K, A::Plain},
    {QV_DEV_ERR_NOT_OPEN, kAny, 0x0001002D, K, A::Plain},
    {QV_DEV_ERR_GONE, kAny, 0x0001002D, K, A::Plain},
    {QV_DEV_ERR_BAD_SLOT, kAny, 0x0001002E, K, A::Plain},
    {SLOT_ERR_NO_TOKEN, kAny, 0x0001002E, K, A::Plain},
    {QV_DEV_ERR_NO_MEMORY, kAny, 0x0001002F, K, A::Plain},
    {SLOT_ERR_NO_FREE, kAny, 0x0001002F, K, A::Plain},
    {QV_DEV_ERR_FILTERED, kAny, 0x00010030, K, A::Plain},
    {QV_DEV_ERR_READER, kAny, 0x00010031, K, A::Plain},
    {QV_DEV_ERR_PROTOCOL, kAny, 0x00010032, K, A::Plain},
    {QV_DEV_ERR_PIPE, kAny, 0x00010033, K, A::Plain},
    {SLOT_ERR_NO_CACHE, kAny, 0x00010034, K, A::Plain},
    {SLOT_ERR_CACHE_FOREIGN, kAny, 0x00010035, K, A::Plain},
    {SLOT_ERR_RANGE, kAny, 0x00010036, K, A::Plain},
    {SLOT_ERR_CANCELLED, kAny, 0x0001002A, K, A::Plain},
    {SLOT_ERR_TIMEOUT, kAny, 0x00010037, K, A::Plain},
    {SLOT_ERR_INIT_STATUS, kAny, 0x00010038, K, A::Plain},
    {SLOT_ERR_UI_FAILED, kAny, 0x00010039, K, A::Plain},
    {SLOT_ERR_UNBLOCK_REFUSED, UI_KIND_FP_UNBLOCK, 0x0021012C, UI_BUTTONS_OK, A::Plain},
    {SLOT_ERR_UNBLOCK_REFUSED, kAny, 0x00010059, UI_BUTTONS_OK, A::Plain},
    {SLOT_ERR_NOT_FORMATTED, kAny, 0x0001003A, K, A::Plain},
    {SLOT_ERR_SHORT_READ, kAny, 0x0001003B, K, A::Plain},
    {SLOT_ERR_FS_CHAIN, kAny, 0x0001003D, K, A::Plain},
    {SLOT_ERR_NO_CONTAINER, kAny, 0x0001003E, K, A::Plain},
    {SLOT_ERR_CONTAINER_INDEX, kAny, 0x0001003F, K, A::Plain},
    {SLOT_ERR_NO_CERT, kAny, 0x00010040, K, A::Plain},
    {SLOT_ERR_EXISTS, kAny, 0x00010041, K, A::Plain},
    {SLOT_ERR_HELP_DOCUMENT, kAny, 0x00010046, K, A::Plain},
    // Blocked: the fingerprint's own text for the fingerprint kind (the
    // retry-word form is ruled in UiChooseMessage), else the PIN's with the
    // token's name.
    {QV_SW_BLOCKED, UI_KIND_FP_VERIFY, kUiMsgFpLocked, K, A::Plain},
    {kLockedFpCode, UI_KIND_FP_VERIFY, kUiMsgFpLocked, K, A::Plain},
    {QV_SW_BLOCKED, kAny, kUiMsgPinLocked, K, A::CallerText},
    {QvCardStatus(0x6FFE), kAny, 0x00010047, UI_BUTTONS_OK, A::Plain},
    {QV_DEV_ERR_SETUP, kAny, 0x00010045, K, A::Plain},
};
const size_t kUiResultMessageCount = sizeof kUiResultMessages / sizeof kUiResultMessages[0];

UiMessageChoice UiChooseMessage(u32 code, u32 kind)
{
    // The blocked code with a fingerprint retry word is the fingerprint's.
    if (code == QV_SW_BLOCKED && ((kind >> 16) & 0xFF) == kUiFingerMark)
        return {kUiMsgFpLocked, kUiModeKept, UiMessageArg::Plain, 0};
    // Wrong PIN: 63C0-63CE count their low four bits, 63CF the kind word
    // (the fingerprint's failures); 63C1-63CE with the fingerprint kind have
    // no text of their own.
    const bool retry = QvIsPinRetry(code);
    if (retry && !(code != QV_SW_FP_NO_MATCH && kind == UI_KIND_FP_VERIFY)) {
        const u32 t = code == QV_SW_FP_NO_MATCH ? kind : QvPinTriesLeft(code);
        if (((t >> 16) & 0xFF) == kUiFingerMark) return {kUiMsgFpRetry, UI_BUTTONS_YES_NO, UiMessageArg::Tries, t & 0xFFFF};
        if (t == 0) return {kUiMsgPinLocked, kUiModeKept, UiMessageArg::CallerText, 0};
        // A last-try text (mode 0) is used when the configuration has one;
        // the caller falls back to the wrong-PIN question when it has not.
        if (t == 1) return {kUiMsgLastTry, UI_BUTTONS_OK, UiMessageArg::Tries, t};
        return {kUiMsgWrongPin, UI_BUTTONS_YES_NO, UiMessageArg::Tries, t};
    }
    if (!retry || code == kLockedFpCode)
        for (size_t i = 0; i < kUiResultMessageCount; ++i) {
            const UiMessageRow& r = kUiResultMessages[i];
            if (r.code == code && (r.kind == kUiAnyKind || r.kind == kind)) return {r.record, r.mode, r.arg, 0};
        }
    return {kUiMsgUnknown, kUiModeKept, UiMessageArg::Code, 0};
}
