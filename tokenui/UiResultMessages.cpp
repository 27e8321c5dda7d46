/*
 * Maps a result code and the kind of operation to a configured text, a button mode and the
 * argument that fills the text. UiChooseMessage applies the blocked and retry rules first, because
 * they read marks and counts out of the code or the kind, then searches the table from the top and
 * ends at the unknown error. It only returns a choice: GUImessage::ParseMessage fetches the text,
 * formats it and applies the mode.
 */
#include "tokenui/UiResultMessages.h"

#include "common/QvErrors.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {

using A = UiMessageArg;
// Not a mode itself: ParseMessage tests for it and then leaves m_mode alone.
constexpr u32 K = kUiModeKept;
constexpr u32 kAny = kUiAnyKind;
constexpr u32 kLockedFpCode = QV_SW_PIN_RETRY;  // 63C0 sent with the fingerprint kind

}  // namespace

// The first matching row wins, so a row for any kind hides the rows of the same code below it.
// Code 0 with kind 1 stops at the change-PIN text, while code 0 with kind 7 has no row of its own
// and reaches the general success text. A new kind-specific row must go above its general one.
const UiMessageRow kUiResultMessages[] = {
    {0, UI_KIND_CHANGE_PIN, CFG_MSG_CHANGE_PIN_OK, K, A::Plain},
    {0, UI_KIND_CHANGE_LABEL, CFG_MSG_CHANGE_LABEL_OK, K, A::Plain},
    {0, UI_KIND_INITIALISE, CFG_MSG_INIT_OK, K, A::Plain},
    {0, UI_KIND_VERIFY_PIN, CFG_MSG_VERIFY_PIN_OK, K, A::Plain},
    {0, UI_KIND_CONFIRM_INIT, CFG_MSG_CONFIRM_INIT, K, A::Plain},
    {0, UI_KIND_UNBLOCK_PIN, CFG_MSG_UNBLOCK_PIN_OK, K, A::Plain},
    {0, UI_KIND_FP_REGISTER, CFG_MSG_FP_REGISTER_OK, K, A::Plain},
    {0, UI_KIND_FP_DELETE, CFG_MSG_FP_DELETE_OK, K, A::Plain},
    {0, UI_KIND_FP_VERIFY, CFG_MSG_FP_VERIFY_OK, K, A::Plain},
    {0, UI_KIND_FP_UNBLOCK, CFG_MSG_FP_UNBLOCK_OK, K, A::Plain},
    {0, kAny, CFG_MSG_SUCCESS, K, A::Plain},
    {kUiPromptPinNotSet, kAny, CFG_MSG_PIN_NOT_SET, K, A::Plain},
    {kUiPromptConfirmInit, kAny, CFG_MSG_CONFIRM_INIT, UI_BUTTONS_YES_NO, A::Plain},
    {QV_ERR_LOCK, kAny, CFG_MSG_ERR_LOCK, K, A::Plain},
    {QV_ERR_NO_MEMORY, kAny, CFG_MSG_ERR_NO_MEMORY, K, A::Plain},
    {QV_ERR_INVALID_DATA, kAny, CFG_MSG_ERR_INVALID_DATA, K, A::Plain},
    {QV_ERR_INVALID_LENGTH, kAny, CFG_MSG_ERR_INVALID_LENGTH, K, A::Plain},
    {QV_APDU_ERR_ANSWER, kAny, CFG_MSG_ERR_INVALID_LENGTH, K, A::Plain},
    {QV_ERR_BUFFER_TOO_SMALL, kAny, CFG_MSG_ERR_BUFFER_TOO_SMALL, K, A::Plain},
    {QV_APDU_ERR_SMALL, kAny, CFG_MSG_ERR_BUFFER_TOO_SMALL, K, A::Plain},
    {QV_ERR_SIGNATURE, kAny, CFG_MSG_ERR_SIGNATURE, K, A::Plain},
    {QV_ERR_INVALID_PARAM, kAny, CFG_MSG_ERR_INVALID_PARAM, K, A::Plain},
    {QV_DEV_ERR_BAD_ARG, kAny, CFG_MSG_ERR_INVALID_PARAM, K, A::Plain},
    {QV_APDU_ERR_ARG, kAny, CFG_MSG_ERR_INVALID_PARAM, K, A::Plain},
    {SLOT_ERR_PARAM, kAny, CFG_MSG_ERR_INVALID_PARAM, K, A::Plain},
    {QV_ERR_NOT_FOUND, kAny, CFG_MSG_ERR_NOT_FOUND, K, A::Plain},
    {SLOT_ERR_NOT_FOUND, kAny, CFG_MSG_ERR_NOT_FOUND, K, A::Plain},
    {QV_DEV_ERR_NOT_INIT, kAny, CFG_MSG_ERR_DRIVER_NOT_INIT, K, A::Plain},
    {QV_DEV_ERR_NOT_OPEN, kAny, CFG_MSG_ERR_NO_DEVICE, K, A::Plain},
    {QV_DEV_ERR_GONE, kAny, CFG_MSG_ERR_NO_DEVICE, K, A::Plain},
    {QV_DEV_ERR_BAD_SLOT, kAny, CFG_MSG_ERR_DEVICE_ID, K, A::Plain},
    {SLOT_ERR_NO_TOKEN, kAny, CFG_MSG_ERR_DEVICE_ID, K, A::Plain},
    {QV_DEV_ERR_NO_MEMORY, kAny, CFG_MSG_ERR_STORAGE_FULL, K, A::Plain},
    {SLOT_ERR_NO_FREE, kAny, CFG_MSG_ERR_STORAGE_FULL, K, A::Plain},
    {QV_DEV_ERR_FILTERED, kAny, CFG_MSG_ERR_UNSUPPORTED_DEVICE, K, A::Plain},
    {QV_DEV_ERR_READER, kAny, CFG_MSG_ERR_READER, K, A::Plain},
    {QV_DEV_ERR_PROTOCOL, kAny, CFG_MSG_ERR_PROTOCOL, K, A::Plain},
    {QV_DEV_ERR_PIPE, kAny, CFG_MSG_ERR_COMMUNICATION, K, A::Plain},
    {SLOT_ERR_NO_CACHE, kAny, CFG_MSG_ERR_SHARED_MEMORY, K, A::Plain},
    {SLOT_ERR_CACHE_FOREIGN, kAny, CFG_MSG_ERR_SAME_SN, K, A::Plain},
    {SLOT_ERR_RANGE, kAny, CFG_MSG_ERR_HANDLE, K, A::Plain},
    {SLOT_ERR_CANCELLED, kAny, CFG_MSG_ERR_CANCELLED, K, A::Plain},
    {SLOT_ERR_TIMEOUT, kAny, CFG_MSG_ERR_TIMEOUT, K, A::Plain},
    {SLOT_ERR_INIT_STATUS, kAny, CFG_MSG_ERR_FORMAT, K, A::Plain},
    {SLOT_ERR_UI_FAILED, kAny, CFG_MSG_ERR_UI, K, A::Plain},
    {SLOT_ERR_UNBLOCK_REFUSED, UI_KIND_FP_UNBLOCK, CFG_MSG_FP_NOT_LOCKED, UI_BUTTONS_OK, A::Plain},
    {SLOT_ERR_UNBLOCK_REFUSED, kAny, CFG_MSG_PIN_NOT_LOCKED, UI_BUTTONS_OK, A::Plain},
    {SLOT_ERR_NOT_FORMATTED, kAny, CFG_MSG_ERR_NOT_INITIALIZED, K, A::Plain},
    {SLOT_ERR_SHORT_READ, kAny, CFG_MSG_ERR_NO_FILE_SELECTED, K, A::Plain},
    {SLOT_ERR_FS_CHAIN, kAny, CFG_MSG_ERR_FAT, K, A::Plain},
    {SLOT_ERR_NO_CONTAINER, kAny, CFG_MSG_ERR_NO_CONTAINER, K, A::Plain},
    {SLOT_ERR_CONTAINER_INDEX, kAny, CFG_MSG_ERR_CONTAINER_INDEX, K, A::Plain},
    {SLOT_ERR_NO_CERT, kAny, CFG_MSG_ERR_CERT_ACCESS, K, A::Plain},
    {SLOT_ERR_EXISTS, kAny, CFG_MSG_ERR_EXISTS, K, A::Plain},
    {SLOT_ERR_HELP_DOCUMENT, kAny, CFG_MSG_ERR_HELP_DOCUMENT, K, A::Plain},
    // Blocked: the fingerprint's own text for the fingerprint kind (the
    // retry-word form is ruled in UiChooseMessage), else the PIN's with the
    // token's name.
    {QV_SW_BLOCKED, UI_KIND_FP_VERIFY, kUiMsgFpLocked, K, A::Plain},
    {kLockedFpCode, UI_KIND_FP_VERIFY, kUiMsgFpLocked, K, A::Plain},
    {QV_SW_BLOCKED, kAny, kUiMsgPinLocked, K, A::CallerText},
    {QvCardStatus(0x6FFE), kAny, CFG_MSG_ERR_WRONG_KEY, UI_BUTTONS_OK, A::Plain},
    {QV_DEV_ERR_SETUP, kAny, CFG_MSG_ERR_SECURE_CHANNEL, K, A::Plain},
};
// Taken from the array itself, so the search covers added rows without another edit.
const size_t kUiResultMessageCount = sizeof kUiResultMessages / sizeof kUiResultMessages[0];

// The blocked rule has to come before the table, whose rows compare the whole kind. A kind of
// 0x000B0000 carries the mark 0x0B in its third byte but equals no listed kind, so the search
// would end at the PIN's blocked row.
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
        // 63C3 gives t = 3 from the code. For 63CF the kind is the retry word instead, so this
        // code must not go through QvPinTriesLeft.
        const u32 t = code == QV_SW_FP_NO_MATCH ? kind : QvPinTriesLeft(code);
        // A word of 0x000B0003 has the mark 0x0B, and its low 16 bits give 3 failures to show.
        // This test comes first because the tests below compare the whole word as a count of tries
        // left.
        if (((t >> 16) & 0xFF) == kUiFingerMark) return {kUiMsgFpRetry, UI_BUTTONS_YES_NO, UiMessageArg::Tries, t & 0xFFFF};
        if (t == 0) return {kUiMsgPinLocked, kUiModeKept, UiMessageArg::CallerText, 0};
        // A last-try text (mode 0) is used when the configuration has one;
        // the caller falls back to the wrong-PIN question when it has not.
        if (t == 1) return {kUiMsgLastTry, UI_BUTTONS_OK, UiMessageArg::Tries, t};
        return {kUiMsgWrongPin, UI_BUTTONS_YES_NO, UiMessageArg::Tries, t};
    }
    // Of the retry codes only 63C0 with the fingerprint kind gets this far and is searched, to
    // find its locked row. 63C2 with that kind skips the table and shows the unknown error.
    if (!retry || code == kLockedFpCode)
        for (size_t i = 0; i < kUiResultMessageCount; ++i) {
            const UiMessageRow& r = kUiResultMessages[i];
            // No row uses the Tries argument, so the count returned with a row is 0.
            if (r.code == code && (r.kind == kUiAnyKind || r.kind == kind)) return {r.record, r.mode, r.arg, 0};
        }
    // The Code argument puts the result code itself into the text, so a code without a row can
    // still be identified.
    return {kUiMsgUnknown, kUiModeKept, UiMessageArg::Code, 0};
}
