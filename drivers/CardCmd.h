// The command kit both token drivers build their card commands with: the
// big-endian byte order of the commands, a bounded command assembler, a
// wiped answer buffer, the one way a built command goes out, and the
// builders' sized-copy rule.  Each driver fixes its buffer sizes and its
// transmit (drivers/gm/GmApduBuild.h, drivers/fat/FatCosBuild.h).
#pragma once
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"

namespace card {

inline void PutBe16(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline void PutBe32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
inline u32 GetBe16(const u8* p) { return (static_cast<u32>(p[0]) << 8) | p[1]; }
inline u32 GetBe32(const u8* p) { return (GetBe16(p) << 16) | GetBe16(p + 2); }

// A PIN's count of tries as a card answered it: more tries left than the
// PIN's maximum is no count a card keeps (a bit flipped on the way, say),
// and the answer is refused as a bad one rather than passed on.
inline bool TriesAnswerSound(u32 maximum, u32 remaining) { return remaining <= maximum; }

// One command in a zeroed buffer of Capacity bytes.  Every part is placed
// only when it fits; a part that does not fit marks the command as too long,
// and Finish() then refuses it instead of sending a command with data missing.
template <u32 Capacity>
class Cmd {
    static_assert(Capacity >= 7, "room for the longest header");

public:
    Cmd() { std::memset(buf_, 0, sizeof(buf_)); }
    ~Cmd() { QvMemSafeClear(buf_, sizeof(buf_)); }
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;

    // Short form: CLA INS P1 P2 Lc, data from byte 5.
    void BeginS(u8 cla, u8 ins, u8 p1, u8 p2) { Begin(cla, ins, p1, p2, 1); }
    // Extended form: CLA INS P1 P2 00 Lc-high Lc-low, data from byte 7.
    void BeginE(u8 cla, u8 ins, u8 p1, u8 p2) { Begin(cla, ins, p1, p2, 2); }
    // Short, no data: CLA INS P1 P2 Le.
    void BeginS0(u8 cla, u8 ins, u8 p1, u8 p2, u32 le)
    {
        Begin(cla, ins, p1, p2, 0);
        U8(le);
    }
    // Extended, no data: CLA INS P1 P2 00 Le-high Le-low.
    void BeginE0(u8 cla, u8 ins, u8 p1, u8 p2, u32 le)
    {
        Begin(cla, ins, p1, p2, 0);
        U8(0);
        U16(le);
    }
    // The tagged information form 80 33 00 00 with a one-byte (short) or
    // two-byte (extended) Lc.
    void BeginTagged(bool extended) { Begin(0x80, 0x33, 0x00, 0x00, extended ? 2 : 1); }

    void U8(u32 v)
    {
        const u8 b = static_cast<u8>(v);
        Append(&b, 1);
    }
    void U16(u32 v)
    {
        u8 b[2];
        PutBe16(b, v);
        Append(b, 2);
    }
    void U32(u32 v)
    {
        u8 b[4];
        PutBe32(b, v);
        Append(b, 4);
    }
    void Zeros(u32 n)
    {
        if (n > Room()) {
            overflow_ = true;
            return;
        }
        len_ += n;  // the buffer is zero already
    }
    void Append(const void* data, u32 n)
    {
        if (n == 0)
            return;
        if (data == nullptr || n > Room()) {
            overflow_ = true;
            return;
        }
        std::memcpy(buf_ + len_, data, n);
        len_ += n;
    }
    // Sets Lc to the data length.  A part that did not fit, or data longer
    // than the header form carries, gives QV_APDU_ERR_TOO_LONG.  Finishing
    // twice gives the same command.
    QvErrorCode Finish()
    {
        if (overflow_)
            return QV_APDU_ERR_TOO_LONG;
        const u32 dataLen = len_ - dataStart_;
        if (lcWidth_ == 1) {
            if (dataLen > 0xFF)
                return QV_APDU_ERR_TOO_LONG;
            buf_[4] = static_cast<u8>(dataLen);
        } else if (lcWidth_ == 2) {
            if (dataLen > 0xFFFF)
                return QV_APDU_ERR_TOO_LONG;
            buf_[4] = 0;
            PutBe16(buf_ + 5, dataLen);
        }
        return 0;
    }
    u8* Data() { return buf_; }
    const u8* Data() const { return buf_; }
    u32 Length() const { return len_; }
    u32 Room() const { return Capacity - len_; }
    void SetByte(u32 at, u8 v) { buf_[at] = v; }

private:
    // lcWidth 0: the header alone (what follows is Le); 1: Lc at byte 4;
    // 2: 00 Lc-high Lc-low at bytes 4..6.
    void Begin(u8 cla, u8 ins, u8 p1, u8 p2, u32 lcWidth)
    {
        std::memset(buf_, 0, sizeof(buf_));
        buf_[0] = cla;
        buf_[1] = ins;
        buf_[2] = p1;
        buf_[3] = p2;
        lcWidth_ = lcWidth;
        dataStart_ = lcWidth == 0 ? 4 : lcWidth == 1 ? 5 : 7;
        len_ = dataStart_;
        overflow_ = false;
    }

    u8 buf_[Capacity];
    u32 len_ = 0;
    u32 dataStart_ = 0;
    u32 lcWidth_ = 0;
    bool overflow_ = false;
};

// A zeroed answer buffer of N bytes, wiped after use (answers carry keys and
// plaintext).
template <u32 N>
struct Answer {
    u8 data[N];
    u32 len = N;
    Answer() { std::memset(data, 0, sizeof(data)); }
    ~Answer() { QvMemSafeClear(data, sizeof(data)); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
};

// ---- the answer each command must give ------------------------------------------------------
// A card may answer any command badly once: a refusal, an answer cut short
// behind 9000, a garbled one.  Each card command has one rule, kept with the
// other commands' in its driver's table: the shape of its answer and the
// statuses by which the card says "none" for it.  The answer is held to the
// rule as it comes in, before the builder reads a byte of it: one that does
// not fit is QV_APDU_ERR_ANSWER, and nothing the caller builds on can come
// from it.
enum class Shape : u8 {
    None,      // nothing the host reads
    Fixed,     // exactly `min` bytes
    Range,     // `min` to `max` bytes
    Expected,  // exactly the length the builder expects of this call (the
               // random bytes it asked for, a signature as long as its key)
    UpTo,      // `min` bytes up to the length the builder expects (a read
               // that stops at its file's end)
    Counted,   // a big-endian u32 n, then exactly n bytes; n at most the
               // length the builder expects, where it expects one
    NameList,  // names, each ended by 00, then one more 00
    Parsed,    // a structure the builder's own parser takes apart whole,
               // refusing what does not fit (tagged records, key records)
};

// The statuses by which a card says "nothing of that name" (no such file,
// no such item, no application, no container, nothing enrolled).  Each is
// absence only for the commands whose rule names it; to any other command
// it is an answer that does not fit.
constexpr u16 kNoneStatuses[] = {0x6A82, 0x6A83, 0x6A88, 0x6A8B, 0x6A93, 0x6A94};

// The most statuses one command's rule names as "none".
constexpr u32 kRuleNoneMax = 6;

struct AnswerRule {
    Shape shape;
    u32 min;
    u32 max;
    // The statuses that mean "none" for this command (0 unused): those of
    // kNoneStatuses it looks up, and any other by which a card says it holds
    // nothing of the kind (one that does not know the command, say).
    u16 none[kRuleNoneMax];
};

// Whether the rule names the card's status rc as "none".
constexpr bool NamesNone(const AnswerRule& rule, QvErrorCode rc)
{
    if (!QvIsCardStatus(rc))
        return false;
    for (u16 none : rule.none)
        if (none != 0 && none == QvStatusWord(rc))
            return true;
    return false;
}

// No length expected of this call (the rule's shape needs none).
constexpr u32 kNoLength = 0xFFFFFFFFu;

// Names, each ended by 00, and one more 00 as the last byte: a list cut
// anywhere (inside a name, or before its last 00) does not end so.
inline bool NameListSound(const u8* data, u32 len)
{
    u32 at = 0;
    while (at < len) {
        if (data[at] == 0)
            return at + 1 == len;
        const void* end = std::memchr(data + at, 0, len - at);
        if (end == nullptr)
            return false;
        at = static_cast<u32>(static_cast<const u8*>(end) - data) + 1;
    }
    return false;
}

// What a command's answer comes to under its rule: a status that means
// "none" for it stays the card's word; one that means "none" of something
// this command does not look up does not fit; any other status stays.  A
// 9000 answer must have the rule's shape, `expected` giving the length the
// builder expects of this call for the shapes that need one.
inline QvErrorCode CheckAnswer(const AnswerRule& rule, QvErrorCode rc, const u8* data, u32 len, u32 expected)
{
    if (QvIsCardStatus(rc)) {
        if (NamesNone(rule, rc))
            return rc;
        for (u16 none : kNoneStatuses)
            if (none == QvStatusWord(rc))
                return QV_APDU_ERR_ANSWER;
        return rc;
    }
    if (rc != 0)
        return rc;
    bool fits = false;
    switch (rule.shape) {
    case Shape::None:
    case Shape::Parsed:
        fits = true;
        break;
    case Shape::Fixed:
        fits = len == rule.min;
        break;
    case Shape::Range:
        fits = len >= rule.min && len <= rule.max;
        break;
    case Shape::Expected:
        fits = expected != kNoLength && len == expected;
        break;
    case Shape::UpTo:
        fits = expected != kNoLength && len >= rule.min && len <= expected;
        break;
    case Shape::Counted:
        fits = len >= 4 && GetBe32(data) == len - 4 && (expected == kNoLength || len - 4 <= expected);
        break;
    case Shape::NameList:
        fits = NameListSound(data, len);
        break;
    }
    return fits ? 0 : QV_APDU_ERR_ANSWER;
}

// A driver's transmit: one command by its route; *answerLength is the
// capacity in and the answer's length out.
template <class Route>
using Transmit = QvErrorCode (*)(u32 slot, Route route, const u8* command, u32 length, u8* answer,
                                 u32* answerLength);

// One command's bytes sent by route, its answer (room bytes at most) into
// answer and its length into *answerLength, held to a check
// (QvErrorCode check(rc, data, length), card::CheckAnswer's form).  The room
// holds any sound answer of the command: an answer the transmit could not
// fit in it, or says it wrote past it, does not fit the command either.  An
// answer that does not fit leaves nothing: its bytes wiped, its length 0.
// answer NULL: no room, an answer the host does not read.
template <class Route, class Check>
QvErrorCode Exchange(Transmit<Route> transmit, u32 slot, Route route, const u8* command, u32 length, u8* answer,
                     u32 room, u32* answerLength, Check check)
{
    if (answer == nullptr)
        room = 0;
    u32 got = room;
    QvErrorCode rc = transmit(slot, route, command, length, answer, &got);
    if (rc == QV_ERR_BUFFER_TOO_SMALL)
        rc = QV_APDU_ERR_ANSWER;
    if (got > room) {
        got = 0;
        if (rc == 0)
            rc = QV_APDU_ERR_ANSWER;
    }
    rc = check(rc, answer, got);
    if (rc != 0) {
        if (answer != nullptr)
            QvMemSafeClear(answer, room);
        got = 0;
    }
    if (answerLength != nullptr)
        *answerLength = got;
    return rc;
}

// The same, held to a command's rule.
template <class Route>
QvErrorCode Exchange(Transmit<Route> transmit, u32 slot, Route route, const u8* command, u32 length, u8* answer,
                     u32 room, u32* answerLength, const AnswerRule& rule, u32 expected = kNoLength)
{
    return Exchange(transmit, slot, route, command, length, answer, room, answerLength,
                    [&](QvErrorCode rc, const u8* data, u32 n) { return CheckAnswer(rule, rc, data, n, expected); });
}

// Finishes cmd and sends it, its answer held to the command's rule: one that
// does not fit leaves nothing in *answer (its length 0) and gives
// QV_APDU_ERR_ANSWER.
template <class Route, u32 C, u32 N>
QvErrorCode Send(Transmit<Route> transmit, u32 slot, Route route, Cmd<C>& cmd, Answer<N>* answer,
                 const AnswerRule& rule, u32 expected = kNoLength)
{
    if (const QvErrorCode rc = cmd.Finish())
        return rc;
    u32 got = 0;
    const QvErrorCode rc = Exchange(transmit, slot, route, cmd.Data(), cmd.Length(),
                                    answer != nullptr ? answer->data : nullptr, N, &got, rule, expected);
    if (answer != nullptr)
        answer->len = got;
    return rc;
}

// The builders' sized-copy rule: no length -> QV_ERR_INVALID_PARAM; NULL
// output -> the length only; output smaller than n -> the needed length and
// QV_APDU_ERR_SMALL; else the copy and its length.
inline QvErrorCode SizedCopy(const u8* src, u32 n, u8* out, u32* outLen)
{
    if (outLen == nullptr)
        return QV_ERR_INVALID_PARAM;
    if (out == nullptr) {
        *outLen = n;
        return 0;
    }
    if (*outLen < n) {
        *outLen = n;
        return QV_APDU_ERR_SMALL;
    }
    if (n != 0)
        std::memcpy(out, src, n);
    *outLen = n;
    return 0;
}

}  // namespace card
