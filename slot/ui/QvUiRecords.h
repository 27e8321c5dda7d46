// The records of the UI protocol between the library and tokenui: the
// 4096-byte request record that travels on a UI session channel, the
// 1044-byte message of the main channel that starts and finishes sessions,
// the dialog context a token driver prepares, and their codes.  Both ends
// (library and tokenui) read these definitions; the layouts are fixed.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/QvCommunication.h"
#include "common/QvErrors.h"
#include "common/QvSettings.h"
#include "slot/QvTokenFunList.h"  // BlkUiContextTag, the context a driver fills

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the UI records are little-endian, as the host");

// ---- request types (offset 4 of a request record) ------------------------------------
enum EnUiRequestType : u32 {
    UI_CTRL_UPDATE = 1,
    UI_CTRL_TERMINATE = 2,
    UI_CTRL_GET_STATUS = 3,
    UI_REQ_VERIFY_PIN = 0x10001,
    UI_REQ_NEW_PIN = 0x10002,
    UI_REQ_PROMPT = 0x10003,
    UI_REQ_CONFIRM = 0x10004,
    UI_REQ_CHANGE_PIN = 0x10005,
    UI_REQ_CHANGE_PIN_EX = 0x10006,
    UI_REQ_UNBLOCK_PIN = 0x10007,
    UI_REQ_CHANGE_LABEL = 0x10008,
    UI_REQ_SELECT_TOKEN = 0x10009,
    UI_REQ_SET_LANGUAGE = 0x1000A,
    UI_REQ_KEYGEN_PROGRESS = 0x1000B,
    UI_REQ_REMOTE_UNBLOCK = 0x1000C,
};
constexpr u32 kUiReqBase = 0x10000;

// ---- status (offset 0) -------------------------------------------------------------
enum EnUiStatus : u32 {
    UI_STATUS_NOT_SERVED = 0,   // tokenui: request type not served
    UI_STATUS_FAILED = 1,       // tokenui: dialog cannot start; client: open failed
    UI_STATUS_OK = 2,           // finished with OK
    UI_STATUS_READY = 3,        // client: session ready, record not yet sent
    UI_STATUS_RUNNING = 4,      // dialog started or still running (also: update refused)
    UI_STATUS_CANCELLED = 5,    // cancelled or failed
    UI_STATUS_NO_SESSION = 7,   // client: no UI session for the thread
    UI_STATUS_8 = 8,
};

// ---- the request record --------------------------------------------------------------
constexpr u32 kUiRecordSize = 4096;
constexpr u32 kUiPayloadSize = 3104;

struct tagBlkUiParam {
    u32 status;
    u32 requestType;
    u32 dialogMode;  // 1: the dialog runs on its own and is polled
    u32 sessionId;
    u32 threadId;
    u32 waitFlag;
    u8 keySeed[16];    // in clear: the payload key is derived from it
    u8 authBlob[80];
    u8 reserved1[176];
    u32 encrypted;     // 1 while the payload is enciphered
    u8 reserved2[12];
    u8 payload[kUiPayloadSize];  // the only enciphered part
    u8 reserved3[166];
    u16 textLength;
    char text[kUiTextMax];
};
static_assert(sizeof(tagBlkUiParam) == 4096, "UI request record is 4096 bytes");
static_assert(offsetof(tagBlkUiParam, status) == 0, "status at 0");
static_assert(offsetof(tagBlkUiParam, requestType) == 4, "request type at 4");
static_assert(offsetof(tagBlkUiParam, dialogMode) == 8, "dialog mode at 8");
static_assert(offsetof(tagBlkUiParam, sessionId) == 12, "session id at 12");
static_assert(offsetof(tagBlkUiParam, threadId) == 16, "thread id at 16");
static_assert(offsetof(tagBlkUiParam, waitFlag) == 20, "wait flag at 20");
static_assert(offsetof(tagBlkUiParam, keySeed) == 24, "key seed at 24");
static_assert(offsetof(tagBlkUiParam, authBlob) == 40, "authentication blob at 40");
static_assert(offsetof(tagBlkUiParam, reserved1) == 120, "reserved at 120");
static_assert(offsetof(tagBlkUiParam, encrypted) == 296, "enciphered flag at 296");
static_assert(offsetof(tagBlkUiParam, reserved2) == 300, "reserved at 300");
static_assert(offsetof(tagBlkUiParam, payload) == 312, "payload at 312");
static_assert(offsetof(tagBlkUiParam, reserved3) == 3416, "reserved at 3416");
static_assert(offsetof(tagBlkUiParam, textLength) == 3582, "text length at 3582");
static_assert(offsetof(tagBlkUiParam, text) == 3584, "text at 3584");

// Fields inside the payload, as offsets from the start of the record.  The
// answer fields: a PIN field (char[33] NUL-terminated, then u32 length) and a
// label field (char[65], then u32 length).
constexpr u32 kUiPinFieldSize = 37;
constexpr u32 kUiPinMax = 32;
constexpr u32 kUiLabelFieldSize = 69;
constexpr u32 kUiLabelMax = 64;
constexpr u32 kUiMessageRecordSize = 1040;
constexpr u32 kUiSelectBufferSize = 2308;
constexpr u32 kUiSelectLines = 2048;
constexpr u32 kUiSelectChoice = 260;
constexpr u32 kUiRemoteDataMax = 2048;

namespace UiOff {
constexpr u32 Payload = 312;
// verify PIN
constexpr u32 VerifyMin = 312, VerifyMax = 316, VerifyPin = 320, VerifyCaller = 357, VerifyPinType = 361;
// new PIN
constexpr u32 NewMin = 312, NewMax = 316, NewPin = 320, NewPinType = 361;
// prompt: the message record, its answer index in the last word
constexpr u32 Prompt = 312, PromptAnswer = 312 + kUiMessageRecordSize - 4;
// change PIN (and its EX form)
constexpr u32 ChangeType = 312, ChangeMin = 316, ChangeMax = 320, ChangeOld = 324, ChangeNew = 361;
// unblock
constexpr u32 UnblockUserMin = 312, UnblockUserMax = 316, UnblockSo = 320, UnblockUser = 357,
              UnblockSoMin = 394, UnblockSoMax = 398;
// change label
constexpr u32 LabelPinMin = 312, LabelPinMax = 316, LabelMin = 320, LabelMax = 324, Label = 328, LabelPin = 397;
// select token: lines, then the choice the dialog writes
constexpr u32 Select = 312, SelectAnswer = 2360;
// language, progress
constexpr u32 Language = 312, Progress = 312;
// remote unblock
constexpr u32 RemoteMin = 316, RemoteMax = 320, RemoteData = 324, RemoteDataLength = 2372, RemotePin = 2376;
}  // namespace UiOff
static_assert(UiOff::PromptAnswer == 1348, "prompt answer index at 1348");
static_assert(UiOff::VerifyPin + kUiPinFieldSize == UiOff::VerifyCaller, "caller value follows the PIN field");
static_assert(UiOff::ChangeOld + kUiPinFieldSize == UiOff::ChangeNew, "new PIN follows the old one");
static_assert(UiOff::Label + kUiLabelFieldSize == UiOff::LabelPin, "PIN follows the label");
static_assert(UiOff::RemoteData + kUiRemoteDataMax == UiOff::RemoteDataLength, "data length follows the data");
static_assert(UiOff::RemotePin + kUiPinFieldSize <= UiOff::Payload + kUiPayloadSize, "remote PIN in the payload");
static_assert(UiOff::Select + kUiSelectBufferSize <= UiOff::Payload + kUiPayloadSize, "selection in the payload");

// Integer access at an offset of a record (never through a misaligned pointer).
inline u32 UiGet32(const tagBlkUiParam* r, u32 off)
{
    u32 v;
    memcpy(&v, reinterpret_cast<const u8*>(r) + off, 4);
    return v;
}
inline void UiPut32(tagBlkUiParam* r, u32 off, u32 v) { memcpy(reinterpret_cast<u8*>(r) + off, &v, 4); }
inline u8* UiAt(tagBlkUiParam* r, u32 off) { return reinterpret_cast<u8*>(r) + off; }
inline const u8* UiAt(const tagBlkUiParam* r, u32 off) { return reinterpret_cast<const u8*>(r) + off; }

// ---- the main-channel message ---------------------------------------------------------
enum : u32 {
    UI_SESSION_START = 1,
    UI_SESSION_FINISH = 2,
};

struct BlkUiSessionMsgTag {
    u32 command;    // echoed in the answer
    u32 status;     // answer: 2 done, 1 failed, 0 other command
    u32 sessionId;  // echoed
    char name[256]; // answer to a start: the session channel's name
    u8 reserved[768];
    u32 uiPid;      // answer: tokenui's process id
    u32 clientPid;  // request: the client's process id (start), 0 (finish)
};
static_assert(sizeof(BlkUiSessionMsgTag) == 1044, "session message is 1044 bytes");
static_assert(offsetof(BlkUiSessionMsgTag, command) == 0, "command at 0");
static_assert(offsetof(BlkUiSessionMsgTag, status) == 4, "status at 4");
static_assert(offsetof(BlkUiSessionMsgTag, sessionId) == 8, "session id at 8");
static_assert(offsetof(BlkUiSessionMsgTag, name) == 12, "name at 12");
static_assert(offsetof(BlkUiSessionMsgTag, reserved) == 268, "reserved at 268");
static_assert(offsetof(BlkUiSessionMsgTag, uiPid) == 1036, "tokenui pid at 1036");
static_assert(offsetof(BlkUiSessionMsgTag, clientPid) == 1040, "client pid at 1040");

// Both channels: type 1, 4096 payload bytes, 500 ms connect.
constexpr u32 kUiChannelCapacity = 4096;

// The caller text of a FAT token's dialog is its device information as a
// list of items (u16 tag, u16 length, little-endian, then the value), not a
// name: the dialogs take the item with this tag, the token's label.
constexpr u16 kUiCallerItemLabel = 2;

// The open parameters of a UI channel (main or session) of the given name:
// shared memory of one record's capacity.  Both ends open it the same way.
inline BlkCommInitParamTag UiChannelParam(const char* name)
{
    BlkCommInitParamTag p;
    memset(&p, 0, sizeof p);
    p.type = 1;
    snprintf(p.shm.name, sizeof p.shm.name, "%s", name);
    p.shm.capacity = kUiChannelCapacity;
    return p;
}
constexpr u32 kUiConnectMs = 500;

// How long a caller waits for a tokenui it has just started to open its
// main channel ("tokenui.start_wait_ms", bounded).  tokenui takes the same
// time to open its display: one that cannot has no caller left waiting for
// it, and ends rather than be found running by the next.
constexpr u32 kUiStartWaitDefaultMs = 5000;
constexpr u32 kUiStartWaitMaxMs = 600000;
inline u32 UiStartWaitMs()
{
    const u32 ms = QvSettingU32("tokenui.start_wait_ms", kUiStartWaitDefaultMs);
    return ms > kUiStartWaitMaxMs ? kUiStartWaitMaxMs : ms;
}


// ---- results of the request builders ----------------------------------------------------
constexpr u32 QV_UI_PROMPT_ANSWER1 = 0x60600001;
constexpr u32 QV_UI_PROMPT_ANSWER2 = 0x60600002;
constexpr u32 QV_UI_PROMPT_ANSWER3 = 0x60600003;
constexpr u32 QV_UI_PROMPT_ANSWER4 = 0x60600004;
