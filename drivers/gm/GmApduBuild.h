// Private to the command builders: the bounded command assembler and the
// answer helpers both builder files share.
#pragma once
#include <cstring>

#include "common/QvCommon.h"
#include "drivers/gm/GmApdu.h"

namespace gm {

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
inline u32 GetBe32(const u8* p)
{
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

// One command in a zeroed 4096-byte buffer.  Every part is placed only when
// it fits; a part that does not fit marks the command as too long, and
// Finish() then refuses it instead of sending a command with data missing.
class Cmd {
public:
    Cmd() { std::memset(buf_, 0, sizeof(buf_)); }
    ~Cmd() { QvMemSafeClear(buf_, sizeof(buf_)); }
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;

    // Extended form: CLA INS P1 P2 00 Lc-high Lc-low, data from byte 7.
    void BeginE(u8 cla, u8 ins, u8 p1, u8 p2) { Begin(cla, ins, p1, p2, 2); }
    // Short form: CLA INS P1 P2 Lc, data from byte 5.
    void BeginS(u8 cla, u8 ins, u8 p1, u8 p2) { Begin(cla, ins, p1, p2, 1); }
    // Extended, no data: CLA INS P1 P2 00 Le-high Le-low.
    void BeginE0(u8 cla, u8 ins, u8 p1, u8 p2, u32 le)
    {
        Begin(cla, ins, p1, p2, 0);
        buf_[4] = 0;
        PutBe16(buf_ + 5, le);
        len_ = 7;
    }
    // The tagged form's header with a one-byte (S) or two-byte (E) Lc.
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
        if (n > GM_APDU_BUFFER - len_) {
            overflow_ = true;
            return;
        }
        len_ += n;  // the buffer is zero already
    }
    void Append(const void* data, u32 n)
    {
        if (n == 0)
            return;
        if (data == nullptr || n > GM_APDU_BUFFER - len_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buf_ + len_, data, n);
        len_ += n;
    }
    // Sets Lc to the data length.  A part that did not fit, or data longer
    // than the header form carries, gives QV_APDU_ERR_TOO_LONG.
    QvErrorCode Finish()
    {
        if (overflow_)
            return QV_APDU_ERR_TOO_LONG;
        const u32 dataLen = len_ - dataStart_;
        if (lcWidth_ == 1) {
            if (dataLen > 255)
                return QV_APDU_ERR_TOO_LONG;
            buf_[4] = static_cast<u8>(dataLen);
        } else if (lcWidth_ == 2) {
            buf_[4] = 0;
            PutBe16(buf_ + 5, dataLen);
        }
        return 0;
    }
    u8* Data() { return buf_; }
    u32 Length() const { return len_; }
    u32 Room() const { return GM_APDU_BUFFER - len_; }
    void SetByte(u32 at, u8 v) { buf_[at] = v; }

private:
    void Begin(u8 cla, u8 ins, u8 p1, u8 p2, u32 lcWidth)
    {
        std::memset(buf_, 0, sizeof(buf_));
        buf_[0] = cla;
        buf_[1] = ins;
        buf_[2] = p1;
        buf_[3] = p2;
        lcWidth_ = lcWidth;
        dataStart_ = lcWidth == 1 ? 5 : 7;
        len_ = dataStart_;
        overflow_ = false;
    }

    u8 buf_[GM_APDU_BUFFER];
    u32 len_ = 0;
    u32 dataStart_ = 0;
    u32 lcWidth_ = 0;
    bool overflow_ = false;
};

// A zeroed answer buffer, wiped after use (answers carry keys and plaintext).
struct Answer {
    u8 data[GM_APDU_BUFFER];
    u32 len = GM_APDU_BUFFER;
    Answer() { std::memset(data, 0, sizeof(data)); }
    ~Answer() { QvMemSafeClear(data, sizeof(data)); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
};

// Sends cmd (after Finish) by the route given.
QvErrorCode Send(u32 slot, GmRoute route, Cmd& cmd, Answer* answer);

// The builders' own sized-copy rule: NULL output -> length only; output
// smaller than the answer -> required length and QV_APDU_ERR_SMALL.
QvErrorCode SizedCopy(const u8* src, u32 n, u8* out, u32* outLen);

// Key record fields, checked: an SM2 key has 32-byte coordinates, an RSA key
// a modulus of 128, 256 or 512 bytes.
bool IsSm2Key(const BlkAsymKeyTag* key);
bool IsRsaKey(const BlkAsymKeyTag* key);
void PutEccPoint(Cmd& cmd, const BlkAsymKeyTag* key);  // x then y, keyLen bytes each
// Answer parsers into a zeroed key record.
void SetSm2Key(BlkAsymKeyTag* key, const u8* x, const u8* y, u32 n);
void SetRsaKey(BlkAsymKeyTag* key, const u8* modulus, u32 n, const u8* exponent, u32 exponentLen);

}  // namespace gm
