// The product's members of the Slot model hook table, and the routines they
// share.  The table holds them as variadic pointers (each caller passes its
// own argument list); the prototypes here are the argument lists the callers
// pass, in the same order and with the same widths.
#pragma once
#include "common/QvTypes.h"
#include "slot/SlotModelHooks.h"

struct BlkSlotCtxTag;

// Operation kinds whose key-use policy SlotHookGetKeyUsePolicy hands out.
constexpr u32 kKeyUseKindCount = 9;  // kinds 0 .. 8

// Requirement word (word1) of a key-use policy.
constexpr u32 kKeyUseNoPin = 0;      // no verification needed
constexpr u32 kKeyUseCachedPin = 1;  // the cached PIN is checked
constexpr u32 kKeyUseAskPin = 2;     // the user is asked (any value above 1)

extern "C" {
// Makes room for a new container when the application is full: containers
// without a certificate go.  handle: slot and application packed.
u32 SlotHookCntCreatePrepare(u32 handle, const char* name);
// Describes data to be signed; always 0 (data that is not the product's
// signing XML is signed as plain data).
u32 SlotHookParseSignData(u32 ignored, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out);
// The key-use policy of an operation kind.  Always 0; every given output is
// written (a token that cannot be asked is treated as "ask for the PIN").
u32 SlotHookGetKeyUsePolicy(u32 slot, u32 kind, u32* word1, u32* word2, u32* word3);
// query 1: the PIN-cache mode; other queries: 0.
u32 SlotHookGetConfigValue(u32 ignored, u32 query, u32* value);
// Asks for a PIN (or a finger) and verifies it on the token; mode 2 marks
// the dialog as asked for by a key-use policy.
u32 SlotHookUiVerifyPin(u32 handle, u32 pinType, u32 mode);
// Asks for the old and the new PIN and changes it on the token.
u32 SlotHookUiChangePin(u32 handle, u32 pinType);
// Signature length in bytes for a key: bits / 8, twice that for SM2 (r, s).
u32 SlotHookGetSignatureLength(u32 ignored, u32 keyType, u32 keyBits, u32 ignored2, u32* length);
}

// Encodes both PIN fields (37-byte UI fields) and changes the PIN with the
// driver; wipes the fields and every encoded value on every path.
u32 SlotChangePinByRecords(u8 slot, u8 app, u32 pinType, u8* oldField, u8* newField);
// This process's context of an attached slot, without its lock or a
// reference: for hooks called by a Slot function that holds the slot.
u32 SlotHookGetSlotCtx(u8 slot, BlkSlotCtxTag** out);

// The length of a UI PIN field's text (up to 32 characters, NUL, then an
// unaligned u32 length), bounded by the field whatever the word says.
u32 SlotPinFieldLength(const u8* field);
