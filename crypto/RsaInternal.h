// Shared between the RSA modules of this folder; not part of the crypto API.
#pragma once
#include "QvTypes.h"

// 00 01 FF..FF 00 || t in modLen bytes (128, 256 or 512); false when t leaves
// room for fewer than eight FF bytes.
bool QvRsaBuildType1Block(u32 modLen, const u8* t, u32 tLen, u8* block);
