// The APDU engine: one command APDU to a token and its whole answer.  Long
// commands go in ENVELOPE pieces, long answers are collected through the
// continuation statuses 61xx and 6AA6, and in secure modes every command is
// wrapped and enciphered under a session negotiated with the token.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "slot/usb/QvDevTransport.h"

// Its channel codes (QV_DEV_ERR_GONE .. QV_DEV_ERR_SETUP) are in common/QvErrors.h.

// Everything one exchange needs of its slot.
struct BlkDevExchangeTag {
    u32 (*transmit)(void* handle, u32 modeWord, const u8* command, u32 length, u8* response, u32* responseLength);
    u32 envelope;  // long commands go in ENVELOPE pieces
    void* handle;
    u32 modeWord;
};

// The secure session of one slot.
struct BlkDevSecureSessionTag {
    u32 sessionId;
    u8 key[16];
    u32 flags;  // bit 0: established
    u32 setupWord;
    u8 reserved[24];
};
static_assert(sizeof(BlkDevSecureSessionTag) == 52, "the secure-session state is 52 bytes");

// *responseLength: capacity in, answer length out.  Continuation data is
// added only while it fits; an answer larger than the buffer gives
// QV_ERR_BUFFER_TOO_SMALL with the length collected so far.
u32 QvDevApduExchange(const BlkDevExchangeTag* ctx, const u8* command, u32 length, u8* response,
                      u32* responseLength);

// Wrapping of the secure channel, separated from the session set-up so each
// can be checked on its own.  blockSize is 16 (SM4, mode 4) or 8 (two-key
// triple DES, modes 2 and 3); the cipher enciphers or deciphers whole blocks
// in ECB under the session key.
typedef u32 (*QvDevEcbFn)(const u8 key[16], bool encrypt, const u8* in, u32 length, u8* out);
u32 QvDevWrapCommand(u32 blockSize, QvDevEcbFn ecb, const BlkDevSecureSessionTag* session, const u8* command,
                     u32 length, u8* out, u32* outLength);
u32 QvDevUnwrapAnswer(u32 blockSize, QvDevEcbFn ecb, const BlkDevSecureSessionTag* session, const u8* answer,
                      u32 length, u8* response, u32* responseLength);
