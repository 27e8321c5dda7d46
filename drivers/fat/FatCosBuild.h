// Private to the FAT command builders: the bounded command assembler and
// the answer buffer the builder files share.
#pragma once
#include <cstring>

#include "common/QvCommon.h"
#include "drivers/fat/FatCos.h"

namespace fat {

inline void PutBe16(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline u32 GetBe16(const u8* p) { return (static_cast<u32>(p[0]) << 8) | p[1]; }
inline u32 GetBe32(const u8* p) { return (GetBe16(p) << 16) | GetBe16(p + 2); }

// One command in a zeroed fixed buffer.  A part that does not fit marks the
// command too long, and Finish() refuses it rather than send it cut short.
class Cmd {
public:
    Cmd() { std::memset(buf_, 0, sizeof buf_); }
    ~Cmd() { QvMemSafeClear(buf_, sizeof buf_); }
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;

    // lcWidth 0: header only (Le or nothing follows as data bytes);
    // 1: one-byte Lc at byte 4; 2: extended 00 Lh Ll at bytes 4..6.
    void Begin(u8 cla, u8 ins, u8 p1, u8 p2, u32 lcWidth)
    {
        std::memset(buf_, 0, sizeof buf_);
        buf_[0] = cla, buf_[1] = ins, buf_[2] = p1, buf_[3] = p2;
        lcWidth_ = lcWidth;
        len_ = lcWidth == 0 ? 4 : lcWidth == 1 ? 5 : 7;
        dataStart_ = len_;
        overflow_ = false;
    }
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
    void Zeros(u32 n)
    {
        if (n > sizeof buf_ - len_) {
            overflow_ = true;
            return;
        }
        len_ += n;
    }
    void Append(const void* data, u32 n)
    {
        if (n == 0) return;
        if (!data || n > sizeof buf_ - len_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buf_ + len_, data, n);
        len_ += n;
    }
    // Writes Lc; data longer than the header form carries is refused.
    QvErrorCode Finish()
    {
        if (overflow_) return QV_APDU_ERR_TOO_LONG;
        const u32 n = len_ - dataStart_;
        if (lcWidth_ == 1) {
            if (n > 255) return QV_APDU_ERR_TOO_LONG;
            buf_[4] = static_cast<u8>(n);
        } else if (lcWidth_ == 2) {
            if (n > 0xFFFF) return QV_APDU_ERR_TOO_LONG;
            buf_[4] = 0;
            PutBe16(buf_ + 5, n);
        }
        return 0;
    }
    const u8* Data() const { return buf_; }
    u32 Length() const { return len_; }

private:
    u8 buf_[FAT_CMD_MAX];
    u32 len_ = 0;
    u32 dataStart_ = 0;
    u32 lcWidth_ = 0;
    bool overflow_ = false;
};

// A zeroed answer buffer, wiped after use (answers carry keys).
template <u32 N>
struct Answer {
    u8 data[N];
    u32 len = N;
    Answer() { std::memset(data, 0, N); }
    ~Answer() { QvMemSafeClear(data, N); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
};

template <u32 N>
QvErrorCode Send(u32 slot, FatRoute route, Cmd& cmd, Answer<N>* answer)
{
    if (QvErrorCode rc = cmd.Finish()) return rc;
    if (!answer) {
        u32 none = 0;
        return FatCosSend(slot, route, cmd.Data(), cmd.Length(), nullptr, &none);
    }
    answer->len = N;
    const QvErrorCode rc = FatCosSend(slot, route, cmd.Data(), cmd.Length(), answer->data, &answer->len);
    if (answer->len > N) answer->len = 0;  // a transmit that overstates what it wrote
    return rc;
}
inline QvErrorCode Send(u32 slot, FatRoute route, Cmd& cmd) { return Send<1>(slot, route, cmd, nullptr); }

// NULL output -> length only; output smaller than n -> QV_APDU_ERR_SMALL
// with the needed length.
inline QvErrorCode SizedCopy(const u8* src, u32 n, u8* out, u32* outLen)
{
    if (!outLen) return QV_ERR_INVALID_PARAM;
    if (!out) {
        *outLen = n;
        return 0;
    }
    if (*outLen < n) {
        *outLen = n;
        return QV_APDU_ERR_SMALL;
    }
    if (n) std::memcpy(out, src, n);
    *outLen = n;
    return 0;
}

}  // namespace fat
