// Small services of the Slot layer: the cipher that protects PIN values kept
// in memory or in the shared token cache, deadlines in seconds of the
// monotonic clock.
#pragma once
#include "common/QvTypes.h"

// A protected PIN is at most this long (a PIN of up to 255 bytes, padded).
constexpr u32 kProtectedPinMax = 256;

// SHA-1 over the build's protection constant and value (native order); the
// ciphers use the first 16 bytes.  value: what a protected PIN is bound to
// (the slot id for cached PINs).
void P11PinProtectKeyDerive(u32 value, u8 digest[20], u32* length);
// PKCS#5-padded, two-key 3DES ECB.  out NULL asks for the length.
u32 P11PinProtectEncrypt(u32 value, const u8* pin, u32 length, u8* out, u32* outLength);
// The PIN back; a wrong value or damaged input shows as invalid data.  Only
// whole blocks up to kProtectedPinMax are taken, and the PIN goes out by the
// size-query rule.
u32 P11PinProtectDecrypt(u32 value, const u8* protectedPin, u32 length, u8* out, u32* outLength);

// 0 for 0 seconds (no deadline); else now + seconds, in 32 bits.
u32 P11DeadlineFromNow(u32 seconds);
// A deadline of 0 never expires.
bool P11DeadlineExpired(u32 deadline);
