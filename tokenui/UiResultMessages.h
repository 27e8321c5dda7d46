// The result messages of tokenui's message dialog: which configured text a
// result code (and the kind of operation it ended) shows, what the text is
// formatted with, and which buttons it gets.  One table of rows, and the
// rules for wrong and blocked PINs that a table cannot say.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

// Operation kinds the library sends with a result.
enum : u32 {
    UI_KIND_CHANGE_PIN = 1,
    UI_KIND_CHANGE_LABEL = 2,
    UI_KIND_INITIALISE = 3,
    UI_KIND_VERIFY_PIN = 4,
    UI_KIND_CONFIRM_INIT = 5,
    UI_KIND_UNBLOCK_PIN = 6,
    UI_KIND_FP_REGISTER = 9,
    UI_KIND_FP_DELETE = 10,
    UI_KIND_FP_VERIFY = 11,
    UI_KIND_FP_UNBLOCK = 12,
};
constexpr u32 kUiAnyKind = 0xFFFFFFFFu;

// Button modes: OK alone (no close box), or Yes and No (with a close box).
enum : u32 { UI_BUTTONS_OK = 0, UI_BUTTONS_YES_NO = 2 };
constexpr u32 kUiModeKept = 0xFFFFFFFFu;  // the row leaves the mode as it is

// What the text's one conversion is filled with.
enum class UiMessageArg : u8 { Plain, Code, CallerText, Tries };

struct UiMessageRow {
    u32 code;
    u32 kind;    // kUiAnyKind, or the one kind the row is for
    u32 record;  // the configured text
    u32 mode;    // a button mode, or kUiModeKept
    UiMessageArg arg;
};

// The rows, kind-specific rows before the row of the same code for any kind.
extern const UiMessageRow kUiResultMessages[];
extern const size_t kUiResultMessageCount;

// The codes and texts of the rules beside the table.
constexpr u32 kUiPromptPinNotSet = 0x60606001;
constexpr u32 kUiPromptConfirmInit = 0x60606002;
constexpr u32 kUiMsgUnknown = CFG_MSG_ERR_UNKNOWN;       // "Unknown error, error code: 0x%08x!"
constexpr u32 kUiMsgPinLocked = CFG_MSG_PIN_LOCKED;     // "Your %s PIN has been locked, ..."
constexpr u32 kUiMsgFpLocked = CFG_MSG_FP_LOCKED;       // "Your fingerprint has been locked, ..."
constexpr u32 kUiMsgFpRetry = CFG_MSG_FP_RETRY;         // "... failed %d times in a row, continue?"
constexpr u32 kUiMsgLastTry = 0x0001004D;               // not in the built-in data
constexpr u32 kUiMsgWrongPin = CFG_MSG_WRONG_PIN_RETRY; // "Your PIN is wrong,you have %d chance(s) left ..."
constexpr u32 kUiFingerMark = 0x0B;                     // third byte of a fingerprint retry word

// What a code and kind show: the row (record, mode, argument), the wrong-PIN
// and blocked rules applied.  tries is the number a Tries argument shows.
struct UiMessageChoice {
    u32 record;
    u32 mode;
    UiMessageArg arg;
    u32 tries;
};
UiMessageChoice UiChooseMessage(u32 code, u32 kind);
