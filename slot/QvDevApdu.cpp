/*
 * Sends one command APDU through a slot's transmit callback and gathers its whole answer, and
 * builds and opens the enciphered form of commands and answers. Nothing is kept between calls:
 * transport, session and cipher come in as arguments. On the secure path the caller wraps a
 * command, passes the result to the exchange and unwraps what comes back, so wrapped bytes get the
 * same ENVELOPE and continuation handling as plain ones.
 */
#include "QvDevApdu.h"

#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"

namespace {

// A card that keeps answering "more data" is not followed forever.
constexpr u32 kMaxContinuations = 1024;

// Only the low byte, the count of bytes waiting, is masked off, so 6110 and 61FF both match.
bool IsMoreData(u32 rc) { return (rc & 0xFFFFFF00u) == QvCardStatus(0x6100); }

}  // namespace

u32 QvDevApduExchange(const BlkDevExchangeTag* ctx, const u8* command, u32 length, u8* response,
                      u32* responseLength)
{
    if (!ctx || !ctx->transmit || !command || !length) return QV_ERR_INVALID_PARAM;
    const u32 capacity = response && responseLength ? *responseLength : 0;
    if (responseLength) *responseLength = 0;

    u32 filled = 0;  // bytes of the answer collected in the caller's buffer
    bool overflow = false;
    u32 rc;
    u32 last = 0;  // length of the last answer alone
    // Appends one answer after the bytes already collected, offering just the room left. A
    // too-small result adds nothing to filled and sets overflow, which stops both loops below.
    auto exchange = [&](const u8* cmd, u32 len) {
        const u32 room = capacity > filled ? capacity - filled : 0;
        u32 got = room;
        u32 r = ctx->transmit(ctx->handle, ctx->modeWord, cmd, len, response ? response + filled : nullptr, &got);
        if (r == QV_ERR_BUFFER_TOO_SMALL) {
            overflow = true;
            return r;
        }
        last = response ? got : 0;
        filled += last;
        return r;
    };

    // A zero byte 4 marks the extended form. The 7-byte header of QvDevWrapCommand has it too, so
    // long wrapped commands take this path; 300 bytes leave as pieces of 255 and 45.
    if (length >= 7 && ctx->envelope && command[4] == 0) {
        // An extended-length command: ENVELOPE pieces of up to 255 bytes,
        // then an empty ENVELOPE that collects the answer.
        for (u32 off = 0; off < length; off += 255) {
            const u32 n = length - off < 255 ? length - off : 255;
            u8 piece[5 + 255] = {0x00, 0xC2, 0x00, 0x00, static_cast<u8>(n)};
            memcpy(piece + 5, command + off, n);
            u32 none = 0;
            rc = ctx->transmit(ctx->handle, ctx->modeWord, piece, 5 + n, nullptr, &none);
            if (rc) return rc;
        }
        static const u8 close[5] = {0x00, 0xC2, 0x00, 0x00, 0x00};
        rc = exchange(close, sizeof close);
    } else {
        rc = exchange(command, length);
    }

    // Both loops share this count. Giving up leaves it at 1025, while an answer completed on round
    // 1024 still passes the check below.
    u32 rounds = 0;
    while (!overflow && rc == QV_SW_CONTINUE && rounds++ < kMaxContinuations) {
        static const u8 more[5] = {0x00, 0xA6, 0x00, 0x00, 0x08};
        rc = exchange(more, sizeof more);
    }
    while (!overflow && IsMoreData(rc) && rounds++ < kMaxContinuations) {
        const u8 getResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<u8>(rc & 0xFF)};
        rc = exchange(getResponse, sizeof getResponse);
    }
    if (overflow) {
        if (responseLength) *responseLength = filled;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    if (rounds > kMaxContinuations) return QV_ERR_INVALID_DATA;
    if (responseLength) *responseLength = rc == 0 ? filled : last;
    // A failure hands back the last answer alone: with 300 bytes collected and the last 44 long,
    // bytes 256 to 299 move to the front.
    if (rc != 0 && response && last && filled != last) memmove(response, response + filled - last, last);
    return rc;
}

u32 QvDevWrapCommand(u32 blockSize, QvDevEcbFn ecb, const BlkDevSecureSessionTag* session, const u8* command,
                     u32 length, u8* out, u32* outLength)
{
    if ((blockSize != 8 && blockSize != 16) || !ecb || !session || !command || !length || !out || !outLength)
        return QV_ERR_INVALID_PARAM;
    const u32 pad = (blockSize - length % blockSize) % blockSize;
    // The 8 bytes are three zeros, the pad count and the session id, sent unenciphered. With
    // 16-byte blocks a 5-byte command gets 11 bytes of padding, so body is 24 and the output 29.
    const u32 body = length + pad + 8;
    if (body > 0xFFFF) return QV_ERR_INVALID_LENGTH;
    const u32 header = body <= 255 ? 5 : 7;
    if (*outLength < header + body) {
        *outLength = header + body;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8* p = out;
    *p++ = 0x80;
    *p++ = 0x33;
    *p++ = 0x53;
    *p++ = 0x4D;
    if (body <= 255) {
        *p++ = static_cast<u8>(body);
    } else {
        *p++ = 0x00;
        *p++ = static_cast<u8>(body >> 8);
        *p++ = static_cast<u8>(body);
    }
    *p++ = 0;
    *p++ = 0;
    *p++ = 0;
    *p++ = static_cast<u8>(pad);
    // The session id goes out in the byte order the token handed it over.
    memcpy(p, &session->sessionId, 4);
    p += 4;
    std::vector<u8> plain(command, command + length);
    if (pad) {
        plain.push_back(0x80);
        plain.resize(length + pad, 0);
    }
    u32 rc = ecb(session->key, true, plain.data(), static_cast<u32>(plain.size()), p);
    // Comes before the test of rc so that a cipher failure also clears this copy.
    QvMemSafeClear(plain.data(), static_cast<u32>(plain.size()));
    if (rc) return rc;
    *outLength = header + body;
    return 0;
}

u32 QvDevUnwrapAnswer(u32 blockSize, QvDevEcbFn ecb, const BlkDevSecureSessionTag* session, const u8* answer,
                      u32 length, u8* response, u32* responseLength)
{
    if ((blockSize != 8 && blockSize != 16) || !ecb || !session || !responseLength) return QV_ERR_INVALID_PARAM;
    if (length == 0 || length % blockSize || !answer) return QV_DEV_ERR_WRAP_LENGTH;
    std::vector<u8> plain(length);
    u32 rc = ecb(session->key, false, answer, length, plain.data());
    if (rc) return rc;
    const u32 pad = plain[0];
    // The deciphered layout is pad count, data, two status bytes, padding. This test keeps
    // dataLength from wrapping below zero: 16 bytes with a pad of 11 hold 2 data bytes, and the
    // status at 3 and 4.
    if (length < 3 || length - 3 < pad) {
        QvMemSafeClear(plain.data(), length);
        return QV_DEV_ERR_BAD_PAD;
    }
    const u32 dataLength = length - 3 - pad;
    const u16 sw = static_cast<u16>(plain[1 + dataLength] << 8 | plain[2 + dataLength]);
    if (response && *responseLength < dataLength) {
        QvMemSafeClear(plain.data(), length);
        *responseLength = dataLength;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    // Data is delivered even when the card's status is an error.
    if (response && dataLength) memcpy(response, plain.data() + 1, dataLength);
    *responseLength = response ? dataLength : 0;
    QvMemSafeClear(plain.data(), length);
    return sw == 0x9000 ? 0 : QvCardStatus(sw);
}
