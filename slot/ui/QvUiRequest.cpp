/*
 * Turns each UI call into a 4096-byte record, passes it to the UiProxy functions and translates
 * the outcome into a result code. The PIN, label and prompt builders share one path: a
 * wiped-on-exit stack record, UiReqInitHeader, the type's own fields, PutText, UiReqExchange, then
 * a checked copy of the answer. Confirm and progress dialogs instead keep a heap record that the
 * caller holds from open to UiReqClose, with updates, polls or step runs in between. The mode
 * stored by UiClientInit governs all of this: with mode 1 no request reaches the proxy.
 */
#include "slot/ui/QvUiRequest.h"

#include <atomic>
#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "slot/QvDevSlot.h"
#include "slot/ui/QvUiClient.h"

namespace {

// Starts as 0, so until UiClientInit stores another mode the builders treat the UI as switched on.
std::atomic<u32> g_uiMode{0};
std::atomic<UiDevStateProc> g_devState{nullptr};
// A thread's key-generation progress dialogs run in a UI session of their
// own, apart from the thread's other dialogs.  Its id is drawn once per
// thread from a range no thread id reaches (kernel thread ids stay below
// 2^22), so it never names another thread's session as "thread id + 1"
// could.
std::atomic<u32> g_progressSession{0};
// The top bit marks a progress session: the first thread to ask gets 0x80000000, the next
// 0x80000001. The 31-bit mask on the counter keeps a carry from reaching that bit.
constexpr u32 kProgressSessionBase = 0x80000000u;

u32 ProgressSessionId()
{
    // The initialiser runs once per thread, at its first call, so later progress dialogs of the
    // thread reuse the same session id.
    thread_local u32 id = kProgressSessionBase | (g_progressSession.fetch_add(1) & 0x7FFFFFFFu);
    return id;
}

// An all-ones pointer is refused like null by BadKept, before anything reads through it.
const tagBlkUiParam* const kAllOnesRecord = reinterpret_cast<const tagBlkUiParam*>(~static_cast<uintptr_t>(0));

// A device state, on another scale than the dialog status UI_STATUS_8, although the number is the
// same.
constexpr u32 kDevStateAbsent = 8;

bool UiSwitchedOff() { return g_uiMode.load() == 1; }

// A fresh record on the stack, wiped whatever the outcome.
struct StackRecord {
    // After an exchange this can hold PINs in clear, hence the wipe in the destructor, which
    // covers each early return of the builders. Copying is deleted so that no second record with
    // the same content arises by accident.
    tagBlkUiParam r;
    StackRecord() { memset(&r, 0, sizeof r); }
    ~StackRecord() { QvMemSafeClear(&r, sizeof r); }
    StackRecord(const StackRecord&) = delete;
    StackRecord& operator=(const StackRecord&) = delete;
};

// Copies the context's caller text into the record. The length is checked before the copy because
// text is the last member of the record; a longer text is refused, not cut. No NUL is added:
// textLength alone marks the end.
u32 PutText(const BlkUiContextTag* ctx, tagBlkUiParam* r)
{
    const u16 len = ctx->textLength;
    if (len > kUiTextMax) return QV_ERR_INVALID_LENGTH;
    r->textLength = len;
    memcpy(r->text, ctx->text, len);
    return QV_OK;
}

// Copies an answer field of width fieldSize whose text may hold max
// characters; the length word (after the text) must agree with the text.
// The field comes from another process: nothing is trusted unchecked.
bool CopyField(const tagBlkUiParam* r, u32 off, u32 max, u8* out)
{
    const u8* f = UiAt(r, off);
    u32 len;
    // The length word sits behind max characters and their NUL: at byte 33 of a PIN field, at byte
    // 65 of a label field. It is read with memcpy as these offsets are not aligned.
    memcpy(&len, f + max + 1, 4);
    // The bound on len comes first, since f[len] and memchr rely on it. The text must end exactly
    // at len: for "1234" the length must be 4, f[4] must be 0 and no earlier byte may be 0.
    if (len > max || f[len] != 0 || memchr(f, 0, len) != nullptr) return false;
    // The whole field goes out, text, NUL and length word: 32 + 5 = 37 bytes for a PIN, 64 + 5 =
    // 69 for a label. The caller's buffer must have that room.
    memcpy(out, f, max + 5);
    return true;
}

bool CopyPin(const tagBlkUiParam* r, u32 off, u8* out) { return CopyField(r, off, kUiPinMax, out); }
bool CopyLabel(const tagBlkUiParam* r, u32 off, u8* out) { return CopyField(r, off, kUiLabelMax, out); }

// Two PIN fields of an answer, both or neither: a bad second field leaves
// the caller's first untouched.
u32 TakePins(const tagBlkUiParam* r, u32 firstOff, u8* first, u32 secondOff, u8* second)
{
    u8 a[kUiPinFieldSize], b[kUiPinFieldSize];
    const u32 rc = CopyPin(r, firstOff, a) && CopyPin(r, secondOff, b) ? 0 : QV_ERR_INVALID_LENGTH;
    if (rc == 0) {
        memcpy(first, a, sizeof a);
        memcpy(second, b, sizeof b);
    }
    // Wiped on both outcomes: the first PIN may have been copied here even though the second was
    // refused.
    QvMemSafeClear(a, sizeof a);
    QvMemSafeClear(b, sizeof b);
    return rc;
}

// Carries the arguments of a step run through the single void pointer that UiProxyRun hands to
// UiDialogPollProc. A null step means that only the dialog is awaited.
struct PollParams {
    u32 slot;
    void* data;
    u32* length;
    tagBlkUiParam* record;
    UiStepProc step;
    UiCancelHook cancel;
};

u32 UiDialogPollProc(void* p);

// Two results come back: rc says whether the proxy could run the poll at all, result is what
// UiDialogPollProc returned. A failure of the proxy takes precedence.
u32 UiRunStepsWithDialog(u32 slot, tagBlkUiParam* record, UiStepProc step, UiCancelHook cancel, void* data,
                         u32* length)
{
    PollParams params{slot, data, length, record, step, cancel};
    u32 result = 0;
    const u32 rc = UiProxyRun(record, UiDialogPollProc, &params, &result);
    return rc != 0 ? rc : result;
}

// Alternates between asking for the dialog's status and, if there is a step, running it once. The
// status is looked at first in each round, so a cancelled dialog stops the card operation before
// the next step starts.
u32 UiDialogPollProc(void* p)
{
    PollParams* params = static_cast<PollParams*>(p);
    for (;;) {
        if (!UiProxyGetStatus(params->record, 200)) {
            if (params->cancel && params->step) params->cancel(params->slot);
            return SLOT_ERR_UI_FAILED;
        }
        const u32 status = params->record->status;
        if (status == UI_STATUS_CANCELLED) {
            if (params->cancel) params->cancel(params->slot);
            return SLOT_ERR_CANCELLED;
        }
        if (status == UI_STATUS_OK || status == UI_STATUS_8) {
            // Without a step, 0 says only that the dialog has ended. UiReqExchange then maps the
            // record's status, which tells UI_STATUS_OK from UI_STATUS_8.
            if (params->step == nullptr) return 0;
            // The dialog went before the card gave its last answer.  Only
            // that answer says the user confirmed on the token: the card's
            // operation is stopped and the wait ends as a cancel.
            if (params->cancel) params->cancel(params->slot);
            return SLOT_ERR_CANCELLED;
        }
        if (params->step == nullptr) {
            // While only the dialog is awaited, pulling the token ends the wait as a cancel.
            // Otherwise the loop pauses 100 ms before it asks again.
            if (!UiDevStillPresent(params->slot)) return SLOT_ERR_CANCELLED;
            Sleep(100);
            continue;
        }
        // Each round offers the step the caller's original length again. If the caller gave 256
        // and a step that wants another call set 0, the next call still sees 256; the caller's
        // value changes only after the last step.
        u32 local = params->length ? *params->length : 0;
        u32 more = 0;
        const u32 rc = params->step(params->slot, params->record, params->data, &local, &more);
        // An error of the step is passed on unchanged and without the cancel hook, which is kept
        // for the cases where the dialog ends or its status cannot be had.
        if (rc != 0) return rc;
        if (more == 1) continue;
        if (params->length) *params->length = local;
        return 0;
    }
}

// Opens a dialog that outlives the call. On success the heap record belongs to the caller, who
// gives it back through UiReqClose; on failure it is wiped and freed here and *out is left alone.
// payloadLength must not exceed kUiPayloadSize, which the two callers meet with 3104 and 4.
u32 OpenKept(u32 n, const BlkUiContextTag* ctx, const u8* payload, u32 payloadLength, bool ownSession,
             tagBlkUiParam** out)
{
    if (out == nullptr) return SLOT_ERR_PARAM;
    // With the UI off, opening succeeds with a null record. The update, poll and close functions
    // return 0 in that mode before they look at the record, so callers need no special case.
    if (UiSwitchedOff()) {
        *out = nullptr;
        return 0;
    }
    if (ctx == nullptr || payload == nullptr) return SLOT_ERR_PARAM;
    tagBlkUiParam* r = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&r), nullptr, sizeof *r) != QV_OK || r == nullptr)
        return QV_ERR_NO_MEMORY;
    memset(r, 0, sizeof *r);
    u32 rc = UiReqInitHeader(n, ctx, r);
    // Must follow UiReqInitHeader, which has just set both ids to the thread id, and precede
    // UiProxyOpen, which is to see the session of the progress dialog.
    if (rc == 0 && ownSession) {
        const u32 id = ProgressSessionId();
        r->sessionId = id;
        r->threadId = id;
    }
    if (rc == 0) {
        memcpy(r->payload, payload, payloadLength);
        rc = PutText(ctx, r);
    }
    if (rc == 0 && !UiProxyOpen(r)) rc = SLOT_ERR_UI_FAILED;
    if (rc != 0) {
        QvMemSafeClear(r, sizeof *r);
        QvMemFree(&r);
        return rc;
    }
    *out = r;
    return 0;
}

// Overwrites the first payloadLength bytes of the payload and sends the record again as a request.
// Header and caller text stay as OpenKept set them.
u32 UpdateKept(tagBlkUiParam* r, const u8* payload, u32 payloadLength)
{
    if (UiSwitchedOff()) return 0;
    if (r == nullptr || payload == nullptr) return SLOT_ERR_PARAM;
    memcpy(r->payload, payload, payloadLength);
    return UiProxyRequest(r) ? 0 : SLOT_ERR_UI_FAILED;
}

bool BadKept(const tagBlkUiParam* r) { return r == nullptr || r == kAllOnesRecord; }

// Serves request 5 and its EX form 6, which share one field layout. pinType 2 takes the SO PIN
// limits, any other value the user PIN limits. Both PINs are delivered or neither.
u32 ChangePin(u32 n, const BlkUiContextTag* ctx, u32 pinType, u8* oldPin, u8* newPin)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (ctx == nullptr || oldPin == nullptr || newPin == nullptr) return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(n, ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::ChangeType, pinType);
    UiPut32(&s.r, UiOff::ChangeMin, pinType == 2 ? ctx->soPinMin : ctx->userPinMin);
    UiPut32(&s.r, UiOff::ChangeMax, pinType == 2 ? ctx->soPinMax : ctx->userPinMax);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    if ((rc = UiReqExchange(ctx->slotId, &s.r)) != 0) return rc;
    return TakePins(&s.r, UiOff::ChangeOld, oldPin, UiOff::ChangeNew, newPin);
}

// Both label calls send request 8. Without a PIN its limits go out as 0 and 0, and the PIN field
// of the answer is neither checked nor copied.
u32 ChangeLabel(const BlkUiContextTag* ctx, bool withPin, u8* pin, u8* label)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (ctx == nullptr || label == nullptr || (withPin && pin == nullptr)) return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(8, ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::LabelPinMin, withPin ? ctx->userPinMin : 0);
    UiPut32(&s.r, UiOff::LabelPinMax, withPin ? ctx->userPinMax : 0);
    UiPut32(&s.r, UiOff::LabelMin, ctx->labelMin);
    UiPut32(&s.r, UiOff::LabelMax, ctx->labelMax);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    if ((rc = UiReqExchange(ctx->slotId, &s.r)) != 0) return rc;
    // Both fields are checked in local copies first, so a bad PIN field does not leave the caller
    // with a new label and no PIN.
    u8 l[kUiLabelFieldSize], p[kUiPinFieldSize];
    if (!CopyLabel(&s.r, UiOff::Label, l) || (withPin && !CopyPin(&s.r, UiOff::LabelPin, p)))
        rc = QV_ERR_INVALID_LENGTH;
    if (rc == 0) {
        memcpy(label, l, sizeof l);
        if (withPin) memcpy(pin, p, sizeof p);
    }
    QvMemSafeClear(l, sizeof l);
    QvMemSafeClear(p, sizeof p);
    return rc;
}

}  // namespace

// ---- life ---------------------------------------------------------------------------------

u32 UiClientInit(u32 mode, u32 tableId, const char*)
{
    // Stored before the proxy is created. This function and UiClientFinal return 1 on every path,
    // unlike the request functions, where 0 stands for success.
    g_uiMode.store(mode);
    if (mode == 0) UiProxyCreate(tableId, nullptr);
    return 1;
}

u32 UiClientFinal()
{
    if (g_uiMode.load() != 1) UiProxyDestroy();
    return 1;
}

void UiClientForgetAfterFork() { UiProxyForgetAfterFork(); }

// ---- internal steps -------------------------------------------------------------------------

u32 UiReqInitHeader(u32 n, const BlkUiContextTag* ctx, tagBlkUiParam* r)
{
    if (ctx == nullptr || r == nullptr) return SLOT_ERR_PARAM;
    const u32 tid = UiCurrentThreadId();
    r->sessionId = tid;
    r->threadId = tid;
    if (n < 1 || n > 12) return SLOT_ERR_UI_FAILED;
    r->requestType = kUiReqBase + n;
    r->dialogMode = ctx->dialogMode;
    // A flag already set to 1 in the record is kept. Otherwise a zero in the context clears it.
    if (r->waitFlag != 1) {
        if (ctx->waitFlag == 0)
            r->waitFlag = 0;
        else if ((0x8F3u >> (n - 1)) & 1)
            r->waitFlag = 1;
    }
    return 0;
}

u32 UiReqMapStatus(u32 status)
{
    switch (status) {
    case UI_STATUS_OK: return 0;
    case UI_STATUS_CANCELLED: return SLOT_ERR_CANCELLED;
    case UI_STATUS_8: return SLOT_ERR_UI_STATUS8;
    // Everything else, including "not served" and "still running", counts as a failure, as a
    // finished exchange should not end in such a status.
    default: return SLOT_ERR_UI_FAILED;
    }
}

// Sends a filled record and waits for the dialog's end; on 0 the answer fields are in r.
// dialogMode 1 opens a session, starts the dialog and polls it to its end; any other mode is a
// single request whose answer is read straight from the record.
u32 UiReqExchange(u32 slot, tagBlkUiParam* r)
{
    if (r == nullptr) return SLOT_ERR_PARAM;
    if (r->dialogMode != 1) {
        if (!UiProxyRequest(r)) return SLOT_ERR_UI_FAILED;
        return UiReqMapStatus(r->status);
    }
    UiProxyOpen(r);
    // A request that was not taken up (tokenui gone before it answered, a
    // dialog not served) leaves no dialog to poll: the record would still
    // read "ready", and polling it would never end.
    const u32 rc = UiProxyRequest(r) ? UiRunStepsWithDialog(slot, r, nullptr, nullptr, nullptr, nullptr)
                                     : SLOT_ERR_UI_FAILED;
    tagBlkUiParam* copy = nullptr;
    // Terminate works on a second record, because r still holds the status mapped below and the
    // answer the builder reads after returning.
    if (QvMemAlloc(reinterpret_cast<void**>(&copy), r, sizeof *r) == QV_OK && copy != nullptr) {
        UiProxyTerminate(copy);
        QvMemSafeClear(copy, sizeof *copy);
        QvMemFree(&copy);
    }
    // The poll's result comes first: if the token was pulled, the record's status may still say
    // that the dialog is running.
    if (rc != 0) return rc;
    return UiReqMapStatus(r->status);
}

void UiSetDevStateProc(UiDevStateProc proc) { g_devState.store(proc); }

bool UiDevStillPresent(u32 slot)
{
    const UiDevStateProc proc = g_devState.load();
    u32 state = 0;
    // A failing query counts as present: only a token seen absent ends the wait.
    if ((proc ? proc : QvDevGetState)(slot, &state) != 0) return true;
    return state != kDevStateAbsent;
}

// ---- one-shot requests ------------------------------------------------------------------------

u32 UiReqVerifyPin(const BlkUiContextTag* ctx, u32 pinType, u32 callerValue, u8* pin)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (ctx == nullptr || pin == nullptr) return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(1, ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::VerifyMin, pinType == 2 ? ctx->soPinMin : ctx->userPinMin);
    UiPut32(&s.r, UiOff::VerifyMax, pinType == 2 ? ctx->soPinMax : ctx->userPinMax);
    UiPut32(&s.r, UiOff::VerifyCaller, callerValue);
    UiPut32(&s.r, UiOff::VerifyPinType, pinType);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    if ((rc = UiReqExchange(ctx->slotId, &s.r)) != 0) return rc;
    return CopyPin(&s.r, UiOff::VerifyPin, pin) ? 0 : QV_ERR_INVALID_LENGTH;
}

// A new PIN is always asked for with the user PIN limits and PIN type 1.
u32 UiReqNewPin(const BlkUiContextTag* ctx, u8* pin)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (ctx == nullptr || pin == nullptr) return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(2, ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::NewMin, ctx->userPinMin);
    UiPut32(&s.r, UiOff::NewMax, ctx->userPinMax);
    UiPut32(&s.r, UiOff::NewPinType, 1);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    if ((rc = UiReqExchange(ctx->slotId, &s.r)) != 0) return rc;
    return CopyPin(&s.r, UiOff::NewPin, pin) ? 0 : QV_ERR_INVALID_LENGTH;
}

// Success is never 0 here: the answer itself is the result, one of the four QV_UI_PROMPT codes.
u32 UiReqPrompt(const BlkUiContextTag* ctx, const u8* message)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (ctx == nullptr || message == nullptr) return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(3, ctx, &s.r);
    if (rc != 0) return rc;
    // The answer index is the last word of this same 1040-byte message, so the dialog's answer
    // replaces the value that the caller's message carried there.
    memcpy(UiAt(&s.r, UiOff::Prompt), message, kUiMessageRecordSize);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    rc = UiReqExchange(ctx->slotId, &s.r);
    // Cancelling the dialog gives the same result as answer index 2.
    if (rc == SLOT_ERR_CANCELLED) return QV_UI_PROMPT_ANSWER3;
    if (rc != 0) return rc;
    // The index counts from 0 and the codes from 1: index 1 gives 0x60600002. Index 0 and any
    // unknown index give QV_UI_PROMPT_ANSWER1.
    switch (UiGet32(&s.r, UiOff::PromptAnswer)) {
    case 1: return QV_UI_PROMPT_ANSWER2;
    case 2: return QV_UI_PROMPT_ANSWER3;
    case 3: return QV_UI_PROMPT_ANSWER4;
    default: return QV_UI_PROMPT_ANSWER1;
    }
}

u32 UiReqChangePin(const BlkUiContextTag* ctx, u32 pinType, u8* oldPin, u8* newPin)
{
    return ChangePin(5, ctx, pinType, oldPin, newPin);
}

u32 UiReqChangePinEx(const BlkUiContextTag* ctx, u32 pinType, u8* oldPin, u8* newPin)
{
    return ChangePin(6, ctx, pinType, oldPin, newPin);
}

u32 UiReqUnblockPin(const BlkUiContextTag* ctx, u8* soPin, u8* userPin)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (ctx == nullptr || soPin == nullptr || userPin == nullptr) return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(7, ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::UnblockUserMin, ctx->userPinMin);
    UiPut32(&s.r, UiOff::UnblockUserMax, ctx->userPinMax);
    UiPut32(&s.r, UiOff::UnblockSoMin, ctx->soPinMin);
    UiPut32(&s.r, UiOff::UnblockSoMax, ctx->soPinMax);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    if ((rc = UiReqExchange(ctx->slotId, &s.r)) != 0) return rc;
    // In the answer the SO PIN comes first, at 320, and the user PIN follows at 357.
    return TakePins(&s.r, UiOff::UnblockSo, soPin, UiOff::UnblockUser, userPin);
}

u32 UiReqChangeLabelWithPin(const BlkUiContextTag* ctx, u8* pin, u8* label)
{
    return ChangeLabel(ctx, true, pin, label);
}

u32 UiReqChangeLabel(const BlkUiContextTag* ctx, u8* label) { return ChangeLabel(ctx, false, nullptr, label); }

u32 UiReqSelectToken(u8* buffer)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    if (buffer == nullptr) return SLOT_ERR_PARAM;
    // No token is chosen yet, so a zeroed context stands in: no caller text, no wait flag and
    // dialogMode 0, which is why the request goes to the proxy directly instead of through
    // UiReqExchange.
    BlkUiContextTag ctx;
    memset(&ctx, 0, sizeof ctx);
    StackRecord s;
    u32 rc = UiReqInitHeader(9, &ctx, &s.r);
    if (rc != 0) return rc;
    memcpy(UiAt(&s.r, UiOff::Select), buffer, kUiSelectBufferSize);
    if (!UiProxyRequest(&s.r)) return SLOT_ERR_UI_FAILED;
    // Any status but OK is reported as a cancel, and the caller's buffer stays as it was.
    if (s.r.status != UI_STATUS_OK) return SLOT_ERR_CANCELLED;
    const u8* choice = UiAt(&s.r, UiOff::SelectAnswer);
    const void* nul = memchr(choice, 0, kUiSelectChoice);
    // A choice without a NUL is cut to 259 characters, so the terminator written below lands at
    // 2048 + 259 = 2307 at most, the last byte of the 2308-byte buffer. The token lines before it
    // are not touched.
    const u32 len = nul ? static_cast<u32>(static_cast<const u8*>(nul) - choice) : kUiSelectChoice - 1;
    memcpy(buffer + kUiSelectLines, choice, len);
    buffer[kUiSelectLines + len] = 0;
    return 0;
}

u32 UiReqSetLanguage(u32 language)
{
    // Unlike the dialogs that must return an answer, setting the language with the UI off is
    // simply a success.
    if (UiSwitchedOff()) return 0;
    BlkUiContextTag ctx;
    memset(&ctx, 0, sizeof ctx);
    StackRecord s;
    u32 rc = UiReqInitHeader(10, &ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::Language, language);
    if (!UiProxyRequest(&s.r)) return SLOT_ERR_UI_FAILED;
    // Only a cancelled status is an error; any other status of an answered request counts as done.
    return s.r.status == UI_STATUS_CANCELLED ? SLOT_ERR_CANCELLED : 0;
}

u32 UiReqRemoteUnblock(const BlkUiContextTag* ctx, u8* pin, u8* data, u32* dataLength)
{
    if (UiSwitchedOff()) return QV_ERR_GENERIC;
    // data may be null only together with a length of 0.
    if (ctx == nullptr || pin == nullptr || dataLength == nullptr || (data == nullptr && *dataLength != 0))
        return SLOT_ERR_PARAM;
    StackRecord s;
    u32 rc = UiReqInitHeader(12, ctx, &s.r);
    if (rc != 0) return rc;
    UiPut32(&s.r, UiOff::RemoteMin, ctx->userPinMin);
    UiPut32(&s.r, UiOff::RemoteMax, ctx->userPinMax);
    if ((rc = PutText(ctx, &s.r)) != 0) return rc;
    if ((rc = UiReqExchange(ctx->slotId, &s.r)) != 0) return rc;
    const u32 len = UiGet32(&s.r, UiOff::RemoteDataLength);
    // The length was written by the other process, so it is held to the field's size before it
    // serves as a copy length.
    if (len > kUiRemoteDataMax) return QV_ERR_INVALID_LENGTH;
    // For 300 bytes of data and room for 256, *dataLength becomes 300 and neither PIN nor data is
    // delivered. The dialog is over by then: calling again with a larger buffer asks the user
    // anew.
    if (len > *dataLength) {
        *dataLength = len;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8 p[kUiPinFieldSize];
    if (!CopyPin(&s.r, UiOff::RemotePin, p)) return QV_ERR_INVALID_LENGTH;
    memcpy(pin, p, sizeof p);
    QvMemSafeClear(p, sizeof p);
    // Skipped for a length of 0, where data may be null.
    if (len) memcpy(data, UiAt(&s.r, UiOff::RemoteData), len);
    *dataLength = len;
    return 0;
}

// ---- kept-open dialogs ------------------------------------------------------------------------

u32 UiReqOpenConfirm(const BlkUiContextTag* ctx, const u8* payload, tagBlkUiParam** record)
{
    return OpenKept(4, ctx, payload, kUiPayloadSize, false, record);
}

u32 UiReqOpenKeygenProgress(const BlkUiContextTag* ctx, const u8* value, tagBlkUiParam** record)
{
    // The progress value is 4 bytes, and the dialog gets its own session, so it can stand beside
    // another dialog of the same thread.
    return OpenKept(11, ctx, value, 4, true, record);
}

u32 UiReqUpdateConfirm(tagBlkUiParam* record, const u8* payload) { return UpdateKept(record, payload, kUiPayloadSize); }

u32 UiReqUpdateKeygenProgress(tagBlkUiParam* record, const u8* value) { return UpdateKept(record, value, 4); }

// Sends the record as it stands through UiProxyUpdate, whereas the two functions above write a new
// payload and send a full request.
u32 UiReqSendUpdate(tagBlkUiParam* record)
{
    if (UiSwitchedOff()) return 0;
    if (record == nullptr) return SLOT_ERR_RANGE;
    return UiProxyUpdate(record) ? 0 : SLOT_ERR_UI_FAILED;
}

// A result of 0 covers a dialog still running as well as one finished with OK; the caller tells
// them apart by record->status.
u32 UiReqPollStatus(tagBlkUiParam* record, u32 waitMs)
{
    if (UiSwitchedOff()) return 0;
    if (record == nullptr) return SLOT_ERR_RANGE;
    const u32 type = record->requestType;
    const bool ok = UiProxyGetStatus(record, waitMs) != 0;
    // Put back even after a failure, so that a later update of the kept record still goes out
    // under its dialog's own request type.
    record->requestType = type;
    if (!ok) return SLOT_ERR_UI_FAILED;
    return record->status == UI_STATUS_CANCELLED ? SLOT_ERR_CANCELLED : 0;
}

// Ends the dialog but keeps the record allocated; UiReqClose is what frees it.
u32 UiReqTerminate(tagBlkUiParam* record)
{
    if (UiSwitchedOff()) return 0;
    if (BadKept(record)) return SLOT_ERR_RANGE;
    return UiProxyTerminate(record) ? 0 : SLOT_ERR_UI_FAILED;
}

u32 UiReqClose(tagBlkUiParam** record)
{
    if (UiSwitchedOff()) return 0;
    if (record == nullptr || BadKept(*record)) return SLOT_ERR_RANGE;
    // If the terminate fails, the record is not freed and still belongs to the caller.
    if (!UiProxyTerminate(*record)) return SLOT_ERR_UI_FAILED;
    QvMemSafeClear(*record, sizeof **record);
    QvMemFree(record);
    return 0;
}

u32 UiReqCloseKeygenProgress(tagBlkUiParam** record) { return UiReqClose(record); }

// ---- step runners -------------------------------------------------------------------------

u32 UiRunSteps(u32 slot, tagBlkUiParam* record, UiStepProc step, void* data, u32* length)
{
    if (step == nullptr) return SLOT_ERR_PARAM;
    u32 local = length ? *length : 0;
    for (;;) {
        u32 more = 0;
        // Reset before each call, so every step sees the caller's full length and not what the
        // previous step wrote.
        local = length ? *length : 0;
        const u32 rc = step(slot, record, data, &local, &more);
        if (rc != 0) return rc;
        if (more != 1) break;
    }
    if (length) *length = local;
    return 0;
}

u32 UiRunStepsNoDialog(u32 slot, tagBlkUiParam* record, UiStepProc step, void* data, u32* length)
{
    return UiRunSteps(slot, record, step, data, length);
}

u32 UiReqRunSteps(u32 slot, tagBlkUiParam* record, UiStepProc step, UiCancelHook cancel, void* data, u32* length)
{
    // With the UI off the steps still run, but get a null record, which the step must accept. The
    // cancel hook is not used, as no dialog can end early.
    if (UiSwitchedOff()) return UiRunSteps(slot, nullptr, step, data, length);
    if (record == nullptr) return SLOT_ERR_PARAM;
    return UiRunStepsWithDialog(slot, record, step, cancel, data, length);
}
