// The product's members of the Slot model hook table, and the routines they
// share.  The table holds them as variadic pointers (each caller passes its
// own argument list); the prototypes here are the argument lists the callers
// pass, in the same order and with the same widths.
#pragma once
#include "common/QvTypes.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotModelHooks.h"

struct BlkSlotCtxTag;

// Operation kinds whose key-use policy SlotHookGetKeyUsePolicy hands out.
constexpr u32 kKeyUseKindCount = 9;  // kinds 0 .. 8

// The operation kind of signing, and where its triple sits in the profile.
constexpr u32 kKeyUseKindSign = 3;
constexpr u32 kKeyUseTripleSign = 3;

// The driver's answers that tell whether PINs may be cached: the u32 at this
// offset of its GetParamEx record, and its GetDrvParam value of this id.
constexpr u32 kParamExPinCacheOn = 28;
constexpr u32 kDrvParamPinCache = 9;

// Selectors of the driver's CntDelete.
constexpr u32 kCntDeleteExchangeCert = 0x31;
constexpr u32 kCntDeleteSignCert = 0x32;
constexpr u32 kCntDeleteWhole = 0x33;  // both halves and the container itself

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

// ---- members no table slot holds: kept for the product's own callers ----

// Handles split into slot id, application and container (each output
// optional), and packed again.
void SlotHookSplitHandle(u32 handle, u32* slot, u32* app);
void SlotHookSplitCntHandle(u32 handle, u32* slot, u32* app, u32* cnt);
u32 SlotHookPackHandle(u32 slot, u32 app);
u32 SlotHookPackCntHandle(u32 slot, u32 app, u32 cnt);

// Container clean-up of the handle's application.  Each takes the slot.
u32 SlotHookDeleteOtherContainers(u32 handle);  // all but the handle's own container
u32 SlotHookDeleteAllContainers(u32 handle);
// A container of that name goes (none: 0).
u32 SlotHookDeleteContainerByName(u32 handle, const char* name);
u32 SlotHookCntCreatePrepareByName(u32 handle, const char* name);
// Every container without a certificate goes, full application or not.
u32 SlotHookDeleteEmptyContainers(u32 handle);

// Whether the container's certificate of that key specification has the
// serial number and the issuer of the given certificate, compared with cmp
// (QvMemCmp, or QvMemICmp to ignore letter case).  Any failure: false.
bool SlotHookCertMatches(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8* cert, u32 length,
                         int (*cmp)(const void*, int, const void*, int));
// Removes the given certificate from every other container of the handle's
// application: the certificate halves that match go, then containers left
// with nothing.  Exact and letter-case-blind comparison.
u32 SlotHookDeleteMatchingCerts(u32 handle, u32 ignored, const u8* cert, u32 length);
u32 SlotHookDeleteMatchingCertsNoCase(u32 handle, u32 ignored, const u8* cert, u32 length);
// When some other container holds the certificate, every other container
// gives up all its certificates (and goes when left with nothing);
// SLOT_ERR_MISSING when certificates were compared and none matched.
u32 SlotHookDeleteMatchingCertsFirst(u32 handle, u32 ignored, const u8* cert, u32 length);

// PINs without a dialog: an empty PIN verified, empty old and new PINs.
u32 SlotHookVerifyEmptyPin(u32 handle, u32 pinType);
u32 SlotHookChangeEmptyPins(u32 handle, u32 pinType);
// The PIN dialog and its verification, never the finger.
u32 SlotHookUiVerifyPinPlain(u32 handle, u32 pinType, u32 mode);
// UI change of a PIN that shows the default-PIN dialog while the PIN is
// still the default one.  The Auto form changes the user PIN and takes the
// default-PIN dialog only when the type carries kPinTypeOfferDefault.
u32 SlotHookUiChangePinUser(u32 handle, u32 pinType);
u32 SlotHookUiChangePinAuto(u32 handle, u32 pinType);
constexpr u32 kPinTypeOfferDefault = 0x8000;
// The device-authentication key (type 4) changed through the PIN dialog: the
// new key travels enciphered and MACed under the old one.  Other types
// change as SlotHookUiChangePin does.
u32 SlotHookUiChangeDevKey(u32 handle, u32 pinType);
// Verifies a PIN, answered from the token's PIN cache when the cache holds
// the same value; a verified user PIN is cached, a refused one dropped.
u32 SlotHookCheckCachedPin(u32 slot, u32 app, u32 pinType, const u8* pin, u32 length);
// SlotHookGetKeyUsePolicy, except for signing: no verification when the
// driver caches PINs and holds one.
u32 SlotHookGetKeyUsePolicyCached(u32 slot, u32 kind, u32* word1, u32* word2, u32* word3);

// SLOT_ERR_REMOTE_SESSION in a remote session, else 0.
u32 SlotHookCheckRemoteSession();
// The data a hash handle keeps for signing.
u32 SlotHookGetParam2(u32 slot, u32 hashHandle, u8* out, u32* length);
// The description of plain data to be signed, whatever the hash.
u32 SlotHookDefaultSignData(u32 ignored, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out);
// The older signing XML: "R" holds "S" (or "E") whose "V" children are the
// display lines, each of "T" and "D" texts.  Always 0.
u32 SlotHookParseSignDataR(u32 ignored, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out);

// A PIN in the card's form, wiped when it goes.
struct SlotEncodedPin {
    u8 v[QV_TOKEN_PINVALUE_SIZE];
    u32 len = 0;
    SlotEncodedPin();
    ~SlotEncodedPin();
    SlotEncodedPin(const SlotEncodedPin&) = delete;
    SlotEncodedPin& operator=(const SlotEncodedPin&) = delete;
};
// Encodes a UI PIN field with the driver, which may turn *type into the type
// its encoded form goes by.
u32 SlotEncodePinField(BlkSlotCtxTag* ctx, u32 slot, u32* type, const u8* field, SlotEncodedPin* out);

// Encodes both PIN fields (37-byte UI fields) and changes the PIN with the
// driver; wipes the fields and every encoded value on every path.
u32 SlotChangePinByRecords(u8 slot, u8 app, u32 pinType, u8* oldField, u8* newField);
// This process's context of an attached slot, without its lock or a
// reference: for hooks called by a Slot function that holds the slot.
u32 SlotHookGetSlotCtx(u8 slot, BlkSlotCtxTag** out);

// The length of a UI answer field's text (up to max characters, NUL, then an
// unaligned u32 length), bounded by the field whatever the word says.
u32 SlotUiFieldLength(const u8* field, u32 max);
// The same for a UI PIN field (up to 32 characters).
u32 SlotPinFieldLength(const u8* field);
