// Display-and-confirm signing: the message goes to the token in pieces, the
// token shows it, and the last piece's answer is the signature once the user
// has confirmed on the token.
#include "drivers/fat/FatDisplay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "common/LinuxGlobalApi.h"
#include "crypto/QvHash.h"
#include "drivers/CardCmd.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatAnswers.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatToken.h"
#include "slot/ui/QvUiRecords.h"
#include "slot/ui/QvUiRequest.h"

namespace {

constexpr u32 kSignKind = 1;  // the confirmation kind of signing
constexpr QvErrorCode kConfirmAsked = QvCardStatus(0x908C), kConfirmAskedAlt = QvCardStatus(0x908A);
constexpr QvErrorCode kDataRefused = QvCardStatus(0x6FEB);

void PutWord(u8* p, u32 at, u32 v) { std::memcpy(p + at, &v, 4); }

bool HasSavedState(const BlkSignDescTag* d) { return d->hashedCount != kSignDescNoCount; }

// The display text up to its terminator, at most what the payload holds.
u32 TextLength(const BlkSignDescTag* d)
{
    const void* end = std::memchr(d->displayText, 0, FAT_PAYLOAD_TEXT_MAX);
    return end ? static_cast<u32>(static_cast<const char*>(end) - d->displayText) : FAT_PAYLOAD_TEXT_MAX;
}

QvErrorCode CheckDesc(const BlkSignDescTag* d, u32* sigLen)
{
    if (!d || !sigLen || (d->dataLen && !d->data)) return SLOT_ERR_PARAM;
    // The saved state lives in the description's 512-byte value and travels
    // in an item with a one-byte length.
    if (HasSavedState(d) && (d->valueLen == 0 || d->valueLen > 255)) return SLOT_ERR_PARAM;
    return 0;
}

// Sends a cut message: the first command carries the key, the saved state
// and its byte count (names ahead of them for the field-name edition), the
// last one answers the signature.
QvErrorCode SendPlan(u32 slot, u16 keyRef, u8 alg, const BlkSignDescTag* d, const std::vector<FatSignPiece>& plan,
                     u8* sig, u32* sigLen, const u8* names = nullptr, u32 namesLength = 0)
{
    const bool saved = HasSavedState(d);
    const u8* state = saved ? d->value : nullptr;
    const u32 stateLength = saved ? d->valueLen : 0;
    const u32 count = saved ? d->hashedCount : kFatNoCount;
    for (size_t i = 0; i < plan.size(); ++i) {
        const FatSignPiece& p = plan[i];
        const bool last = i + 1 == plan.size();
        const bool first = i == 0;
        // The description carries no count byte of its own; the card takes 0.
        const QvErrorCode rc =
            FatCosDisplaySign(slot, keyRef, alg, p.mode, state, stateLength, count, 0, d->data + p.at, p.length,
                              last ? sig : nullptr, last ? sigLen : nullptr, first ? names : nullptr,
                              first ? namesLength : 0);
        if (rc == kDataRefused) return SLOT_ERR_SIGNATURE;
        if (rc) return rc;
    }
    return 0;
}

u32 BlockOf(u32 hashAlg, u32* block)
{
    u32 mid = 0, digest = 0;
    if (QvHashGetParam(hashAlg, block, &mid, &digest) != 0 || *block == 0 || *block >= FAT_SIGN_COMMAND_DATA)
        return SLOT_ERR_PARAM;
    return 0;
}

// A cut message after its first piece of `first` bytes: full middle pieces
// (a command's data less one hash block), then what is left as the last.
void CutAfterFirst(u32 length, u32 first, u32 block, std::vector<FatSignPiece>* plan)
{
    const u32 middle = FAT_SIGN_COMMAND_DATA - block;
    plan->push_back({FAT_SIGN_FIRST, 0, first});
    u32 at = first;
    for (; length - at > middle; at += middle) plan->push_back({FAT_SIGN_MIDDLE, at, middle});
    plan->push_back({FAT_SIGN_LAST, at, length - at});
}

bool ZInFirstPiece(u8 keyType, const BlkSignDescTag* d) { return keyType == 1 && !HasSavedState(d) && d->sm2ZFlag == 1; }

// The confirmation payload of a signing: kind 1, the kind's flag, whether
// a text is shown, the text, and the device's confirmation style.
void FillPayload(u8* payload, const BlkSignDescTag* d, u32 flag, u32 policyWord)
{
    std::memset(payload, 0, kUiPayloadSize);
    const u32 textLength = TextLength(d);
    PutWord(payload, FAT_PAYLOAD_KIND, kSignKind);
    PutWord(payload, FAT_PAYLOAD_FLAG, flag);
    PutWord(payload, FAT_PAYLOAD_VALUE, textLength ? 1 : 0);
    std::memcpy(payload + FAT_PAYLOAD_TEXT_AT, d->displayText, textLength);  // the zero after it stays
    PutWord(payload, FAT_PAYLOAD_POLICY, policyWord);
    static_assert(FAT_PAYLOAD_TEXT_AT + FAT_PAYLOAD_TEXT_MAX + 1 == FAT_PAYLOAD_POLICY,
                  "the display text ends before the policy word");
}

// The countdown the dialog shows: its end in milliseconds and its length,
// when the confirmation has a time-out.
void PutDeadline(u8* payload, u32 timeout)
{
    if (!timeout) return;
    PutWord(payload, FAT_PAYLOAD_DEADLINE, static_cast<u32>((static_cast<u64>(time(nullptr)) + timeout) * 1000));
    PutWord(payload, FAT_PAYLOAD_TIMEOUT, timeout);
}

// What every confirmed signing checks first: the description, then the
// confirmation settings of kind 1 (hook slot 16) it will show.
QvErrorCode CheckSigning(u32 slot, const BlkSignDescTag* d, u32* sigLen, u32* timeout, u32* flag)
{
    if (QvErrorCode rc = CheckDesc(d, sigLen)) return rc;
    const FatHookConfirmSettings settings = FatTokenGetHooks()->GetConfirmSettings;
    if (!settings) return QV_ERR_INVALID_DATA;
    return settings(slot, kSignKind, timeout, flag);
}

// What a display signing sends: the protocol's own cut, or an edition's.
using Sender = QvErrorCode (*)(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig,
                               u32* sigLen);

// The confirmation around a sender: the dialog shows the display text and
// the countdown while the token waits for the user; the signature comes
// with the user's press.
QvErrorCode DisplayFrame(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig, u32* sigLen,
                         Sender send)
{
    u32 timeout = 0, flag = 0;
    if (QvErrorCode rc = CheckSigning(slot, d, sigLen, &timeout, &flag)) return rc;
    static thread_local u8 payload[kUiPayloadSize];
    FillPayload(payload, d, flag, CardDevPolicyWord(slot, 1));

    BlkUiContextTag ui;
    if (QvErrorCode rc = FatTokenUiGetContext(slot, 0, 4, &ui)) return rc;
    tagBlkUiParam* record = nullptr;
    if (QvErrorCode rc = UiReqOpenConfirm(&ui, payload, &record)) return rc;

    const u32 room = *sigLen;
    QvErrorCode rc = send(slot, keyRef, keyType, alg, d, sig, sigLen);
    if (rc == kConfirmAsked || rc == kConfirmAskedAlt) {
        *sigLen = room;
        PutDeadline(payload, timeout);
        rc = FatTokenConfirmWait(slot, record, payload, sig, sigLen);
        // What the wait brought is the signing command's answer: one that
        // does not fit leaves nothing.
        if (rc == 0 && (rc = FatCheckAnswer(FatCmd::DisplaySign, 0, sig, *sigLen, room)) != 0) {
            QvMemSafeClear(sig, room);
            *sigLen = room;
        }
    }
    if (record) UiReqClose(&record);
    return rc;
}

}  // namespace

// ---- the protocol --------------------------------------------------------------------------------

QvErrorCode FatSignPlanPieces(u32 length, u32 first, u32 block, std::vector<FatSignPiece>* plan)
{
    if (!plan || first == 0 || block == 0 || block >= FAT_SIGN_COMMAND_DATA) return SLOT_ERR_PARAM;
    plan->clear();
    if (length <= first) {
        plan->push_back({FAT_SIGN_WHOLE, 0, length});
        return 0;
    }
    CutAfterFirst(length, first, block, plan);
    return 0;
}

QvErrorCode FatTokenSendSignData(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig,
                                 u32* sigLen)
{
    if (QvErrorCode rc = CheckDesc(d, sigLen)) return rc;
    u32 block = 0;
    if (QvErrorCode rc = BlockOf(d->hashAlg, &block)) return rc;
    const u32 first = ZInFirstPiece(keyType, d) ? FAT_SIGN_FIRST_PIECE_Z : FAT_SIGN_FIRST_PIECE;
    std::vector<FatSignPiece> plan;
    if (QvErrorCode rc = FatSignPlanPieces(d->dataLen, first, block, &plan)) return rc;
    return SendPlan(slot, keyRef, alg, d, plan, sig, sigLen);
}

u32 FatTokenHookDisplaySign(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig, u32* sigLen)
{
    return DisplayFrame(slot, keyRef, keyType, alg, d, sig, sigLen, FatTokenSendSignData);
}

QvErrorCode FatTokenCntSignHashEx(u32 slot, u8 app, u16 cnt, u32 usage, const BlkSignDescTag* d, u8* sig,
                                  u32* sigLen)
{
    if (!d || !sigLen) return SLOT_ERR_PARAM;
    u16 keyRef = 0;
    u32 keyType = 0, needed = 0;
    // The signature's size is answered before anything reaches the token:
    // the message is shown and confirmed once, for the real signing.
    if (QvErrorCode rc = FatTokenGetSignKey(slot, app, cnt, usage, &keyRef, &keyType, &needed)) return rc;
    if (!sig || *sigLen < needed) {
        *sigLen = needed;
        return sig ? SLOT_ERR_OUTPUT_SMALL : 0;
    }
    u8 alg = 0;
    if (QvErrorCode rc = FatHashAlgToCard(keyType, d->hashAlg, &alg)) return rc;
    const FatHookDisplaySign display = FatTokenGetHooks()->DisplaySign;
    if (!display) return QV_ERR_INVALID_DATA;
    // The member gets room for exactly the key's signature: what the card
    // answers must fill it.
    u32 n = needed;
    const QvErrorCode rc = display(slot, keyRef, static_cast<u8>(keyType), alg, d, sig, &n);
    if (rc == 0) *sigLen = n;
    return rc == FAT_SW_USER_CANCELLED ? SLOT_ERR_CANCELLED : rc;
}

// ---- the separator edition -------------------------------------------------------------------------

namespace {

constexpr u8 kSeparator[3] = {'~', '|', '~'};
constexpr u32 kSepFirstWindow = 1920, kSepMiddleWindow = 1984, kSepLastMax = 1536, kSepAlign = 64;

// The separators wholly inside a window, by their start.
std::vector<u32> Separators(const u8* w, u32 s)
{
    std::vector<u32> at;
    for (u32 p = 0; p + 3 <= s; ++p)
        if (std::memcmp(w + p, kSeparator, 3) == 0) at.push_back(p);
    return at;
}

bool AnyWithin(const std::vector<u32>& seps, u32 limit)
{
    return std::any_of(seps.begin(), seps.end(), [limit](u32 p) { return p + 3 <= limit; });
}

// q, the last separator's start, rounded down to whole blocks; qualified
// when a separator lies wholly before q and one wholly inside those d bytes.
bool Qualified(const std::vector<u32>& seps, u32* d)
{
    if (seps.empty()) return false;
    const u32 q = seps.back();
    *d = q / kSepAlign * kSepAlign;
    return seps.size() >= 2 && AnyWithin(seps, q) && AnyWithin(seps, *d);
}

QvErrorCode WindowCut(const u8* w, u32 s, u32* cut)
{
    const std::vector<u32> seps = Separators(w, s);
    if (seps.empty()) return SLOT_ERR_SIGNATURE;
    u32 d = 0;
    if (Qualified(seps, &d)) {
        *cut = d;
        return 0;
    }
    const bool endsOpen = w[s - 1] == '~' || (s >= 2 && w[s - 2] == '~' && w[s - 1] == '|');
    *cut = s > kSepAlign && endsOpen && AnyWithin(seps, s - kSepAlign) ? s - kSepAlign : s;
    return 0;
}

QvErrorCode LastCut(const u8* w, u32 s, u32* cut)
{
    u32 d = 0;
    if (!Qualified(Separators(w, s), &d) || s - d > kSepLastMax) return SLOT_ERR_SIGNATURE;
    *cut = d;
    return 0;
}

// The card's display information (item BD, form 02 01): the separator cut
// is for the cards that answer this, or nothing.
constexpr u8 kSeparatorCard[] = {0xBD, 0x08, 0x02, 0x03, 0x58, 0x9B, 0x20, 0x16, 0x08, 0x19};

bool ShowsSeparators(u32 slot)
{
    u8 answer[16];
    u32 n = sizeof answer;
    if (FatCosGetDisplayInfo(slot, answer, &n) != 0) return false;
    // An answer longer than the pattern is another card's.
    return n <= sizeof kSeparatorCard && std::memcmp(answer, kSeparatorCard, n) == 0;
}

bool Contains(const u8* data, u32 length, const u8* what, u32 whatLength, u32* at = nullptr)
{
    const u8* end = data + length;
    const u8* p = std::search(data, end, what, what + whatLength);
    if (p == end) return false;
    if (at) *at = static_cast<u32>(p - data);
    return true;
}

QvErrorCode SendSeparated(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig, u32* sigLen)
{
    if (QvErrorCode rc = CheckDesc(d, sigLen)) return rc;
    const bool cut = d->dataLen > kSepLastMax && alg == 0 && Contains(d->data, d->dataLen, kSeparator, 3) &&
                     ShowsSeparators(slot);
    if (!cut) return FatTokenSendSignData(slot, keyRef, keyType, alg, d, sig, sigLen);
    std::vector<FatSignPiece> plan;
    if (QvErrorCode rc = FatSignPlanSeparated(d->data, d->dataLen, &plan)) return rc;
    return SendPlan(slot, keyRef, alg, d, plan, sig, sigLen);
}

}  // namespace

QvErrorCode FatSignPlanSeparated(const u8* msg, u32 length, std::vector<FatSignPiece>* plan)
{
    if (!msg || !plan || length <= kSepLastMax) return SLOT_ERR_PARAM;
    plan->clear();
    u32 cut = 0;
    if (length < kSepFirstWindow) {
        if (QvErrorCode rc = LastCut(msg, length, &cut)) return rc;
        plan->push_back({FAT_SIGN_FIRST, 0, cut});
        plan->push_back({FAT_SIGN_LAST, cut, length - cut});
        return 0;
    }
    if (QvErrorCode rc = WindowCut(msg, kSepFirstWindow, &cut)) return rc;
    plan->push_back({FAT_SIGN_FIRST, 0, cut});
    u32 at = cut;
    while (length - at > kSepMiddleWindow) {
        if (QvErrorCode rc = WindowCut(msg + at, kSepMiddleWindow, &cut)) return rc;
        plan->push_back({FAT_SIGN_MIDDLE, at, cut});
        at += cut;
    }
    if (length - at > kSepLastMax) {
        if (QvErrorCode rc = LastCut(msg + at, length - at, &cut)) return rc;
        plan->push_back({FAT_SIGN_MIDDLE, at, cut});
        at += cut;
    }
    plan->push_back({FAT_SIGN_LAST, at, length - at});
    return 0;
}

u32 FatTokenDisplaySignSeparated(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig,
                                 u32* sigLen)
{
    return DisplayFrame(slot, keyRef, keyType, alg, d, sig, sigLen, SendSeparated);
}

// ---- the field-name edition -------------------------------------------------------------------------

namespace {

constexpr char kNames[] = "_field_dispNames", kNamesCn[] = "_field_DispNameCNs";
// Room the first command leaves for the names and the first message bytes.
constexpr u32 kNamedRoom = 1917;

QvErrorCode SendFieldNames(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig, u32* sigLen)
{
    if (QvErrorCode rc = CheckDesc(d, sigLen)) return rc;
    if (d->dataLen <= FAT_SIGN_FIRST_PIECE) return FatTokenSendSignData(slot, keyRef, keyType, alg, d, sig, sigLen);
    u32 block = 0;
    if (QvErrorCode rc = BlockOf(d->hashAlg, &block)) return rc;
    u32 namesAt = 0;
    std::vector<FatSignPiece> plan;
    if (QvErrorCode rc = FatSignPlanFieldNames(d->data, d->dataLen, block, ZInFirstPiece(keyType, d), &namesAt, &plan))
        return rc;
    return SendPlan(slot, keyRef, alg, d, plan, sig, sigLen, d->data + namesAt, d->dataLen - namesAt);
}

}  // namespace

QvErrorCode FatSignPlanFieldNames(const u8* msg, u32 length, u32 block, bool lessZ, u32* namesAt,
                                  std::vector<FatSignPiece>* plan)
{
    if (!msg || !namesAt || !plan || block == 0 || block >= FAT_SIGN_COMMAND_DATA) return SLOT_ERR_PARAM;
    plan->clear();
    u32 a = 0, b = 0;
    if (!Contains(msg, length, reinterpret_cast<const u8*>(kNames), sizeof kNames - 1, &a) ||
        !Contains(msg, length, reinterpret_cast<const u8*>(kNamesCn), sizeof kNamesCn - 1, &b))
        return SLOT_ERR_SIGNATURE;
    *namesAt = std::min(a, b);
    const u32 names = length - *namesAt;
    // Names that fill the first command leave no room for the message.
    if (names >= kNamedRoom) return SLOT_ERR_SIGNATURE;
    u32 first = std::min(kNamedRoom - names, length) / block * block;
    if (lessZ) first = first >= 32 ? first - 32 : 0;
    CutAfterFirst(length, first, block, plan);
    return 0;
}

u32 FatTokenDisplaySignFieldNames(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig,
                                  u32* sigLen)
{
    return DisplayFrame(slot, keyRef, keyType, alg, d, sig, sigLen, SendFieldNames);
}

// ---- the threaded editions -----------------------------------------------------------------------------

namespace {

// 9088 and 9089: the card asks for the press and its countdown starts over.
constexpr QvErrorCode kRestartAsked = QvCardStatus(0x9088), kRestartAskedAlt = QvCardStatus(0x9089);
// The card's own confirmation time-out, for a confirmation that sets none,
// and how long past the time-out the host still waits for the card's final
// answer before it stops waiting.
constexpr u32 kCardTimeOut = 60, kWaitGrace = 30;
// How long one step of the calling thread waits for the sender, and how
// long it leaves the card alone after a "still waiting".
constexpr std::chrono::milliseconds kStepWait{100};

bool AsksForPress(QvErrorCode rc)
{
    return rc == kConfirmAsked || rc == kConfirmAskedAlt || rc == kRestartAsked || rc == kRestartAskedAlt;
}

// Who waits for the press: the calling thread, polling the confirmation's
// result, or the sending thread, with the confirmation wait step.
enum class Waiter { Caller, Sender };

// One threaded signing.  The sender owns answer, answerLen, result and
// cardHolds until it sets finished under lock; the calling thread reads
// them only once it has seen finished, and joins the sender before the
// record goes.  The rest is set before the sender starts, or belongs to
// the calling thread.
struct ThreadedSign {
    u32 slot = 0;
    u16 keyRef = 0;
    u8 keyType = 0, alg = 0;
    const BlkSignDescTag* desc = nullptr;
    Waiter waiter = Waiter::Caller;
    u32 waitSeconds = 0;
    tagBlkUiParam block{};  // the sender's copy of the request block

    u32 sigLength = 0;  // the key's signature: the room the caller gave
    u8 answer[FAT_SIGN_COMMAND_DATA] = {};
    u32 answerLen = 0;
    QvErrorCode result = 0;
    bool cardHolds = false;  // the card may still wait for a press

    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::atomic<bool> stop{false};

    u8 payload[kUiPayloadSize] = {};
    u8 p2 = 0;                 // the time-out's code the result poll sends
    bool sent = false;         // the calling thread has seen the sending end
    bool finalAnswer = false;  // the result poll had the card's final answer
    u8 polled[512] = {};
    u32 polledLen = 0;
    std::chrono::steady_clock::time_point pollEnd;
};

bool SenderFinished(ThreadedSign* s, std::chrono::milliseconds most)
{
    std::unique_lock<std::mutex> g(s->lock);
    return s->changed.wait_for(g, most, [s] { return s->finished; });
}

// The sender's every exchange is bounded by the device layer, and its wait
// looks at the stop request between two polls, so this wait ends.
void AwaitSender(ThreadedSign* s)
{
    std::unique_lock<std::mutex> g(s->lock);
    s->changed.wait(g, [s] { return s->finished; });
}

void Publish(ThreadedSign* s, QvErrorCode rc, u32 n, bool holds)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->result = rc;
    s->answerLen = rc == 0 && n <= sizeof s->answer ? n : 0;
    s->cardHolds = holds;
    s->finished = true;
    s->changed.notify_all();
}

// The sender's wait for the press: the wait step's polls until the card's
// final answer, a stop request or the bound.
QvErrorCode WaitInSender(ThreadedSign* s, u32* n, bool* holds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s->waitSeconds);
    for (;;) {
        *holds = true;
        if (s->stop.load()) return SLOT_ERR_CANCELLED;
        if (std::chrono::steady_clock::now() >= end) return SLOT_ERR_TIMEOUT;
        u32 done = 0;
        *n = s->sigLength;
        const QvErrorCode rc = FatConfirmWaitStep(s->slot, &s->block, s->answer, n, &done);
        if (done || (rc != 0 && !FatIsPressStatus(rc))) {
            *holds = !done;
            return rc;
        }
    }
}

void RunSender(ThreadedSign* s)
{
    u32 n = s->sigLength;
    QvErrorCode rc = FatTokenSendSignData(s->slot, s->keyRef, s->keyType, s->alg, s->desc, s->answer, &n);
    bool holds = AsksForPress(rc);
    if (holds && s->waiter == Waiter::Sender) {
        if (rc == kRestartAsked || rc == kRestartAskedAlt) {
            if (const FatHookRefresh refresh = FatTokenGetHooks()->RefreshConfirm)
                refresh(QvStatusWord(rc) & 1, &s->block);
        }
        rc = WaitInSender(s, &n, &holds);
        // What the wait brought is the signing command's answer.
        if (rc == 0) rc = FatCheckAnswer(FatCmd::DisplaySign, 0, s->answer, n, s->sigLength);
    }
    Publish(s, rc, n, holds);
}

long SenderThread(void* arg)
{
    RunSender(static_cast<ThreadedSign*>(arg));
    return 0;
}

// The first form's step: once the sending is in, the confirmation's result
// from the card.
u32 PollStep(u32 slot, tagBlkUiParam*, void* data, u32*, u32* more)
{
    ThreadedSign* s = static_cast<ThreadedSign*>(data);
    *more = 0;
    if (!s->sent) {
        if (!SenderFinished(s, kStepWait)) {
            *more = 1;
            return 0;
        }
        s->sent = true;
        if (s->result != 0 && !AsksForPress(s->result)) return s->result;  // the sending failed
        s->pollEnd = std::chrono::steady_clock::now() + std::chrono::seconds(s->waitSeconds);
    }
    if (std::chrono::steady_clock::now() >= s->pollEnd) return SLOT_ERR_TIMEOUT;
    u32 done = 0;
    s->polledLen = s->sigLength;
    const QvErrorCode rc = FatCosGetConfirmResult(slot, s->p2, s->polled, &s->polledLen, &done);
    if (done) {
        s->finalAnswer = true;
        if (rc) s->polledLen = 0;
        return rc;
    }
    s->polledLen = 0;
    if (!FatIsPressStatus(rc)) return rc;
    std::this_thread::sleep_for(kStepWait);
    *more = 1;
    return 0;
}

// The second form's step: the card is the sender's; this only waits for
// it, so that the dialog ends as soon as the signing has.
u32 WatchStep(u32, tagBlkUiParam*, void* data, u32*, u32* more)
{
    ThreadedSign* s = static_cast<ThreadedSign*>(data);
    *more = 0;
    if (!SenderFinished(s, kStepWait)) {
        *more = 1;
        return 0;
    }
    return s->result;
}

// The dialog ended first (cancelled, closed, or failed).  The hook runs on
// the calling thread inside the dialog loop and gets only the slot: the
// signing it belongs to is this thread's current one.  It only asks the
// sender to stop; the card is told after the sender is gone.
thread_local ThreadedSign* t_current = nullptr;

void CancelHook(u32)
{
    if (ThreadedSign* s = t_current) s->stop.store(true);
}

struct CurrentSigning {
    ThreadedSign* previous;
    explicit CurrentSigning(ThreadedSign* s) : previous(t_current) { t_current = s; }
    ~CurrentSigning() { t_current = previous; }
};

QvErrorCode CopySignature(const ThreadedSign* s, u8* sig, u32* sigLen)
{
    if (s->waiter == Waiter::Caller && s->polledLen) return card::SizedCopy(s->polled, s->polledLen, sig, sigLen);
    if (s->result == 0 && s->answerLen) return card::SizedCopy(s->answer, s->answerLen, sig, sigLen);
    return QV_APDU_ERR_ANSWER;  // the card said success and gave no signature
}

QvErrorCode ThreadedFrame(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig, u32* sigLen,
                          Waiter waiter)
{
    u32 timeout = 0, flag = 0;
    if (QvErrorCode rc = CheckSigning(slot, d, sigLen, &timeout, &flag)) return rc;

    std::unique_ptr<ThreadedSign> s(new (std::nothrow) ThreadedSign);
    if (!s) return QV_ERR_NO_MEMORY;
    s->slot = slot, s->keyRef = keyRef, s->keyType = keyType, s->alg = alg, s->desc = d, s->waiter = waiter;
    if (*sigLen > sizeof s->polled || *sigLen > sizeof s->answer) return SLOT_ERR_PARAM;
    s->sigLength = *sigLen;
    const u32 cardTimeOut = timeout ? timeout : kCardTimeOut;
    s->waitSeconds = cardTimeOut + kWaitGrace;
    s->p2 = FatCosConfirmTimeOutCode(cardTimeOut);
    FillPayload(s->payload, d, 0, CardDevPolicyWord(slot, 1));  // these forms leave the flag 0

    BlkUiContextTag ui;
    if (QvErrorCode rc = FatTokenUiGetContext(slot, 0, 4, &ui)) return rc;
    tagBlkUiParam* record = nullptr;
    if (QvErrorCode rc = UiReqOpenConfirm(&ui, s->payload, &record)) return rc;

    BlkThreadTag* thread = nullptr;
    QvErrorCode rc = 0;
    if (keyType == 1) {
        PutDeadline(s->payload, timeout);
        if (record) {
            UiReqUpdateConfirm(record, s->payload);
            s->block = *record;
        }
        rc = QvThreadBegin(SenderThread, s.get(), &thread);
    } else {
        RunSender(s.get());
    }
    if (rc == 0) {
        const CurrentSigning current(s.get());
        u32 n = 0;
        rc = UiReqRunSteps(slot, record, waiter == Waiter::Caller ? PollStep : WatchStep, CancelHook, s.get(), &n);
    }

    s->stop.store(true);
    if (thread) {
        AwaitSender(s.get());
        QvThreadEnd(thread);  // joins at once: the sender has returned
    }
    // A confirmation the card may still hold, with nobody left to press:
    // the card stops waiting (now that no other thread talks to it).
    const bool holds = s->finished && s->cardHolds && (waiter == Waiter::Sender || !s->finalAnswer);
    if (holds) FatConfirmCancelStep(slot);
    if (record) UiReqClose(&record);
    return rc ? rc : CopySignature(s.get(), sig, sigLen);
}

}  // namespace

u32 FatTokenDisplaySignThreadPoll(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig,
                                  u32* sigLen)
{
    return ThreadedFrame(slot, keyRef, keyType, alg, d, sig, sigLen, Waiter::Caller);
}

u32 FatTokenDisplaySignThreadWait(u32 slot, u16 keyRef, u8 keyType, u8 alg, const BlkSignDescTag* d, u8* sig,
                                  u32* sigLen)
{
    return ThreadedFrame(slot, keyRef, keyType, alg, d, sig, sigLen, Waiter::Sender);
}

// Each is a member hook slot 13 can hold.
static_assert(std::is_same_v<decltype(&FatTokenDisplaySignThreadPoll), FatHookDisplaySign> &&
                  std::is_same_v<decltype(&FatTokenDisplaySignThreadWait), FatHookDisplaySign>,
              "the threaded forms have the signature of hook slot 13");
