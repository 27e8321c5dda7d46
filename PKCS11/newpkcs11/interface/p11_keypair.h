// Key pairs placed on the token: generated into the container that the
// templates' CKA_LABEL names (the key specification from the CKA_ID suffix,
// "#1" the signature pair, "#2" the exchange pair), or imported from an
// enveloped blob into a container's exchange pair.  Each takes the slot lock
// itself and writes the stored records of both key objects.  Results are
// internal codes or CKR_* values; the workers map them.
#pragma once
#include <cstddef>

#include "p11_types.h"

// The two records are the serialised public and private objects.  Handles
// are set only when the whole operation succeeded; a pair generated before
// a later step failed stays on the token.
u32 P11TokenGenerateKeyPair(CK_KEY_TYPE keyType, u32 slot, const u8* publicRecord, u32 publicLength,
                            const u8* privateRecord, u32 privateLength, CK_OBJECT_HANDLE* publicHandle,
                            CK_OBJECT_HANDLE* privateHandle);

// Imports the enveloped key pair of the wrapped bytes into the container the
// record's CKA_LABEL names; unwrappingKey 0 lets the container's exchange key
// unwrap.  Gives the new private key's handle.
u32 P11TokenUnwrapKeyPair(u32 slot, CK_KEY_TYPE keyType, CK_OBJECT_HANDLE unwrappingKey, const u8* record,
                          u32 length, const u8* wrapped, u32 wrappedLength, CK_OBJECT_HANDLE* privateHandle);

// The generation mode: 5, 6 or 7 by a container name starting "@1", "@2" or
// "@3" when byte 5 of the token's parameter 0 is 1; else 7 for RSA
// (algorithm 1) and 6 for SM2.
u32 P11KeyPairGenMode(const u8* param, u32 paramLength, const char* containerName, size_t nameLength,
                      u32 algorithm);
