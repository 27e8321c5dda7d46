// Helpers shared by the DER modules and nobody else.
#pragma once
#include <cstddef>

#include "QvTypes.h"

// Encodes dotted OID text (at most maxChars characters, every arc decimal,
// first arc 0 to 2, later arcs below 2^31) as OID content bytes.  Returns
// false for malformed text or content longer than capacity.
bool DerOidTextToContent(const char* text, size_t maxChars, u8* out, u32 capacity, u32* contentLen);
