// Block and PKCS#1 v1.5 padding.  Removal of the paddings that protect
// secret plaintext (PKCS#1 type 2 and PKCS#5/#7) inspects every byte without
// branching on its value and reports one result for every kind of bad
// padding, so the answer tells an attacker nothing about the plaintext.
#include <cstring>

#include "QvCommon.h"
#include "QvSymm.h"

namespace {

// All-ones when a == b, else zero, without a data-dependent branch.
inline u32 CtEq(u32 a, u32 b) {
    // x is zero only when a equals b. Subtracting 1 in 64 bits then wraps and sets the top bit,
    // which the multiplication spreads over the word; for x = 5 the result 4 has a clear top bit
    // and gives 0.
    const u32 x = a ^ b;
    return static_cast<u32>((static_cast<u64>(x) - 1) >> 63) * 0xFFFFFFFFu;
}
// All-ones when a < b (both below 2^31).
inline u32 CtLt(u32 a, u32 b) { return static_cast<u32>(static_cast<i64>(static_cast<u64>(a) - b) >> 63); }

bool Pkcs1Mode(u32 mode) { return mode == QV_PAD_PKCS1_TYPE1 || mode == QV_PAD_PKCS1_TYPE2 || mode == QV_PAD_PKCS1_TYPE9; }

// outLen is only written, never read as a capacity, so out must have room for len bytes. memmove
// lets out overlap the input. A null out just reports the length.
void Deliver(const u8* data, u32 len, u8* out, u32* outLen) {
    if (out && len) std::memmove(out, data, len);
    if (outLen) *outLen = len;
}

}  // namespace

// With out null this only reports the padded size. Otherwise out must hold that many bytes, since
// outLen is not checked as a capacity.
QvErrorCode QvPadding(const u8* in, u32 inLen, u32 mode, u32 w, u8* out, u32* outLen) {
    if ((in == nullptr && inLen != 0) || w == 0) return QV_ERR_INVALID_PARAM;
    const u32 n = inLen;
    u32 total = 0;
    switch (mode) {
    case QV_PAD_ZERO_LEFT:
        if (n > w) return QV_ERR_INVALID_PARAM;
        total = w;
        break;
    case QV_PAD_PKCS1_TYPE1:
    case QV_PAD_PKCS1_TYPE2:
    case QV_PAD_PKCS1_TYPE9:
        // Three bytes are fixed: the leading 00, the type and the 00 separator. The rest is filler
        // and data, and at least one data byte is required.
        if (w < 4 || n < 1 || n > w - 3) return QV_ERR_INVALID_PARAM;
        total = w;
        break;
    case QV_PAD_PKCS5:
        // The pad value is the pad length, up to w, and must fit in one byte.
        if (w > 255) return QV_ERR_INVALID_PARAM;
        // There is always padding: with w 8, 13 bytes become 16 and 16 become 24. The next check
        // catches a sum that wrapped past 32 bits.
        total = n + (w - n % w);
        if (total < n) return QV_ERR_INVALID_LENGTH;
        break;
    case QV_PAD_80:
        // Whole blocks stay as they are and empty input becomes one full block: with w 16, lengths
        // 0, 16 and 20 give 16, 16 and 32.
        total = n == 0 ? w : n % w == 0 ? n : n + (w - n % w);
        if (total < n) return QV_ERR_INVALID_LENGTH;
        break;
    default:
        return QV_ERR_INVALID_PARAM;
    }
    if (outLen) *outLen = total;
    if (out == nullptr) return QV_OK;

    if (mode == QV_PAD_ZERO_LEFT || Pkcs1Mode(mode)) {
        if (n) std::memmove(out + w - n, in, n);  // first, so out may be in
        if (mode == QV_PAD_ZERO_LEFT) {
            std::memset(out, 0, w - n);
        } else {
            out[0] = 0x00;
            // The mode number itself is the block type byte, and removal compares it the same way.
            out[1] = static_cast<u8>(mode);
            // With w 128 and n 24 there are 101 filler bytes, the separator is at 103 and the data
            // starts at 104.
            const u32 psLen = w - n - 3;
            // Type 2 filler must contain no zero, because removal takes the first zero as the
            // separator.
            if (mode == QV_PAD_PKCS1_TYPE2)
                QvGetRandNoZero(out + 2, psLen);
            else
                std::memset(out + 2, 0xFF, psLen);
            out[w - n - 1] = 0x00;
        }
        return QV_OK;
    }
    // Modes 5 and 0x80 append: data already in place when out is in.
    if (out != in && n) std::memmove(out, in, n);
    if (mode == QV_PAD_PKCS5) {
        std::memset(out + n, static_cast<int>(total - n), total - n);
    } else if (total > n) {
        out[n] = 0x80;
        std::memset(out + n + 1, 0, total - n - 1);
    }
    return QV_OK;
}

QvErrorCode QvPaddingRemove(const u8* in, u32 inLen, u32 mode, u32 w, u8* out, u32* outLen) {
    if (in == nullptr || inLen == 0 || w == 0) return QV_ERR_INVALID_PARAM;
    switch (mode) {
    case QV_PAD_ZERO_LEFT: {
        if (inLen != w) return QV_ERR_INVALID_PARAM;
        u32 i = 0;
        while (i < inLen && in[i] == 0) ++i;
        // Leading zeros belonging to the data are dropped too: 00 00 05 gives 05, and all zeros
        // give length 0.
        Deliver(in + i, inLen - i, out, outLen);
        return QV_OK;
    }
    case QV_PAD_PKCS1_TYPE1:
    case QV_PAD_PKCS1_TYPE9: {
        if (w < 4 || inLen != w) return QV_ERR_INVALID_PARAM;
        if (in[0] != 0x00 || in[1] != mode) return QV_ERR_INVALID_DATA;
        u32 i = 2;
        while (i <= inLen - 2 && in[i] == 0xFF) ++i;
        // The separator may be at inLen - 2 at the latest, so at least one data byte follows it.
        if (i > inLen - 2 || in[i] != 0x00) return QV_ERR_INVALID_DATA;
        Deliver(in + i + 1, inLen - i - 1, out, outLen);
        return QV_OK;
    }
    case QV_PAD_PKCS1_TYPE2: {
        if (w < 4 || inLen != w) return QV_ERR_INVALID_PARAM;
        // Find the first zero from index 2 by scanning every byte.
        u32 good = CtEq(in[0], 0) & CtEq(in[1], QV_PAD_PKCS1_TYPE2);
        u32 zeroAt = 0, found = 0;
        for (u32 i = 2; i <= inLen - 2; ++i) {
            // Once found is all-ones it masks later zeros, so zeroAt keeps the first index while
            // the loop still runs to the end.
            const u32 isZero = CtEq(in[i], 0) & ~found;
            zeroAt |= isZero & i;
            found |= isZero;
        }
        good &= found;
        if (!good) return QV_ERR_INVALID_DATA;
        Deliver(in + zeroAt + 1, inLen - zeroAt - 1, out, outLen);
        return QV_OK;
    }
    case QV_PAD_PKCS5: {
        if (inLen % w != 0) return QV_ERR_INVALID_PARAM;
        const u32 p = in[inLen - 1];
        const u32 span = w < inLen ? w : inLen;  // the last block
        // The pad length must lie between 1 and w and not exceed the input.
        u32 good = ~CtEq(p, 0) & ~CtLt(w, p) & ~CtLt(inLen, p);
        for (u32 k = 1; k <= span && k <= 255; ++k) {
            const u32 inPad = CtLt(k - 1, p);  // k <= p
            // Positions beyond the pad leave good unchanged. With w 8 and p 3, the bytes at k 1 to
            // 3 must equal 3, and those at 4 to 8 are read but ignored.
            good &= ~inPad | CtEq(in[inLen - k], p);
        }
        if (!good) return QV_ERR_INVALID_DATA;
        Deliver(in, inLen - p, out, outLen);
        return QV_OK;
    }
    case QV_PAD_80: {
        if (inLen % w != 0) return QV_ERR_INVALID_PARAM;
        if (outLen == nullptr) return QV_ERR_INVALID_PARAM;
        u32 zeros = 0;
        while (zeros < inLen && in[inLen - 1 - zeros] == 0) ++zeros;
        if (zeros == inLen || zeros > w) return QV_ERR_INVALID_DATA;
        // Without a marker the data filled whole blocks and was never padded, so it is returned in
        // full. With w 8, five data bytes followed by 80 00 00 give two zeros and length 5.
        const u32 len = in[inLen - 1 - zeros] == 0x80 ? inLen - 1 - zeros : inLen;
        // Here outLen is also read as the room of out, and a short buffer gets the needed length
        // back.
        if (out != nullptr && *outLen < len) {
            *outLen = len;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        Deliver(in, len, out, outLen);
        return QV_OK;
    }
    default:
        return QV_ERR_INVALID_PARAM;
    }
}
