// The model hooks: the product decisions the provider leaves to one table of
// function pointers.  An empty slot means the hook is absent; each caller
// says whether it then skips its step or fails with QV_ERR_INVALID_DATA.
#pragma once
#include <functional>
#include <string>

#include "p11_token.h"
#include "p11_types.h"
#include "slot/SlotKeys.h"

struct BlkInitTokenParamTag;

struct BlkP11ModelHooksTag {
    u64 size;
    u32 (*pfnMakeObjectId)(const void* publicKey, const char* containerName, u32 keySpec, u8* id, u32* length);
    u32 (*pfnCheckKeyPairGen)(u32 slot, u32 app, u32 container, u32 keySpec, u32 algorithm, u32 bits, u32* mode);
    u32 (*pfnCheckDecrypt)(u32 slot, u32 app, u32 container, u32 keySpec);
    u32 (*pfnCheckUnwrap)(u32 slot, u32 app, u32 one, u32 container);
    u32 (*pfnCheckSign)(u32 slot, u32 app, u32 container, u32 keySpec, u32 hashId, u32 hashHandle);
    u32 (*pfnMapReturnCode)(const char* function, CK_RV code, CK_RV* out);
    u32 (*pfnMakeInitTokenParam)(u32 slot, const BlkP11InitTokenRequestTag* request, BlkInitTokenParamTag* out);
    u32 (*pfnGetKeyContainer)(u32 slot, u32 app, const u8* record, u32 length, u32* container, u32* keySpec);
    u32 (*pfnGetObjectContainer)(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length,
                                 u32* container, u32* keySpec);
    u32 (*pfnFindContainerByLabel)(u32 slot, u32 app, CK_OBJECT_HANDLE unwrappingKey, const u8* record, u32 length,
                                   u32* container);
    u32 (*pfnAfterKeyImport)(u32 slot, u32 app, u32 container);
    u32 (*pfnCheckKeyPairTemplates)(const u8* publicRecord, u32 publicLength, const u8* privateRecord,
                                    u32 privateLength);
    u32 (*pfnMapUserType)(u32 slot, CK_USER_TYPE userType, u32* kind, char* appName, u32* length);
    u32 (*pfnGetObjectAppName)(const u8* record, u32 length, char* name, u32* nameLength);
    u32 (*pfnCheckCreate)(u32 slot, u32 app, const u8* record, u32 length);
    u32 (*pfnListFileObjects)(u32 slot, u32 app, u32 privateFlag, u32* fileHandles, u32* count);
    u32 (*pfnGetFileObjectNameFromTemplate)(u32 slot, const u8* record, u32 length, char* name, u32* nameLength);
    u32 (*pfnAdjustObjectAttrs)(u32 slot, u32 app, u32 container, CK_OBJECT_CLASS cls, u32* keySpec, u32* use,
                                char* name, u32* nameCapacity, CK_ULONG* typeValue);
    u32 (*pfnGetFileObjectName)(u32 slot, u32 app, const void* fileAttributes, char* name, u32* capacity);
    u32 (*pfnLogin)(u32 slot, u32 app, u32 kind, const u8* pin, u32 pinLength);
    u32 (*pfnImportEnvelopedKeyPair)(u32 slot, u32 app, u32 container, u32 algorithm, u32 keySpec, u32 wrappingSpec,
                                     const u8* blob, u32 blobLength);
    u32 (*pfnSignHash)(u32 slot, u32 app, u32 container, u32 keySpec, u32 hashId, u32 hashHandle, u8* signature,
                       u32* length);
    u32 (*pfnGetVendorConfig)(BlkP11VendorConfigTag* record);
    u32 (*pfnGetAppName)(char* name, u32* length);
};
static_assert(sizeof(BlkP11ModelHooksTag) == 200, "the hook table is its size word and 24 pointers");
static_assert(offsetof(BlkP11ModelHooksTag, pfnMapReturnCode) == 48, "slot 6 at byte 48");
static_assert(offsetof(BlkP11ModelHooksTag, pfnLogin) == 160, "slot 20 at byte 160");
static_assert(offsetof(BlkP11ModelHooksTag, pfnGetAppName) == 192, "slot 24 at byte 192");

// The table in force: this configuration's defaults.  Constant for the life
// of the library; tests read it to check which slots are filled.
extern const BlkP11ModelHooksTag gs_blkP11ModelHooks;
// The table the provider consults: the one above unless a test installed
// another (tests use ScopedOverride; null puts the defaults back, the
// replaced one is returned).
const BlkP11ModelHooksTag& P11Hooks();
const BlkP11ModelHooksTag* P11HooksInstall(const BlkP11ModelHooksTag* table);

// Default members of this configuration.
u32 P11HookLogin(u32 slot, u32 app, u32 kind, const u8* pin, u32 pinLength);
u32 P11HookMakeInitTokenParam(u32 slot, const BlkP11InitTokenRequestTag* request, BlkInitTokenParamTag* out);
// Token cryptography's members (p11_tokencrypto.cpp): the key-use checks
// before a decryption and a signature, and the signature itself.
u32 P11HookCheckDecrypt(u32 slot, u32 app, u32 container, u32 keySpec);
u32 P11HookCheckSign(u32 slot, u32 app, u32 container, u32 keySpec, u32 hashId, u32 hashHandle);
u32 P11HookSignHash(u32 slot, u32 app, u32 container, u32 keySpec, u32 hashId, u32 hashHandle, u8* signature,
                    u32* length);
// The id of a container key: the container name + "#1" (signature pair) or
// "#2" (exchange pair), cut to the capacity given.
u32 P11HookMakeObjectId(const void* publicKey, const char* containerName, u32 keySpec, u8* id, u32* length);
// The container named by the record's CKA_LABEL (made when missing, except
// for a public key: CKR_TEMPLATE_INCONSISTENT) and the key specification
// from the last two characters of its CKA_ID.
u32 P11HookGetObjectContainer(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length,
                              u32* container, u32* keySpec);
// The same, telling whether the container was made by this call (a caller
// that fails afterwards takes back no container that was there before).
// beforeMaking, when given, hears the name of a container about to be made
// and the key specification, and may stop the making.
u32 P11PlaceObject(u32 app, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32* container, u32* keySpec,
                   bool* made, const std::function<u32(const std::string&, u32)>& beforeMaking = nullptr);
// Whether the certificate a record carries (CKA_VALUE) is for the key a
// container half holds: the half's public key, or with none the key of the
// certificate the half holds.  Compared from what the token holds; no PIN.
// A read of the half that fails says nothing of its key, and is answered.
u32 P11CertIsForHalf(u32 container, const BlkSlotCntInfoTag& info, u32 keySpec, const u8* record, u32 length,
                     bool* isFor);
// The container of the application whose name is exactly the one given;
// CKR_DEVICE_ERROR when none is.
u32 P11FindContainerNamed(u32 app, const std::string& name, u32* container);
// The key specification a CKA_ID names by its last two characters: "#1" → 2
// (signature pair), "#2" → 1 (exchange pair); "#" and another digit names
// none and is refused; an id without such an ending is the client's own.
constexpr u32 kP11IdSpecNone = 0, kP11IdSpecBad = ~0u;
u32 P11IdKeySpec(const u8* id, u32 length);
// Where a record whose CKA_ID names a half goes: the container name its
// CKA_LABEL gives and the key specification of its id.  Nothing is looked
// up or made.  No label: CKR_FUNCTION_FAILED; an empty one:
// CKR_TEMPLATE_INCOMPLETE; a label no container name can be (over 64
// characters), an id over 256 bytes or one naming no half:
// CKR_ATTRIBUTE_VALUE_INVALID.
u32 P11LabelledHalf(const u8* record, u32 length, std::string* name, u32* keySpec);

// Key-pair generation and import (p11_keypair.cpp).
// Both templates carry CKA_LABEL and CKA_ID, equal on both sides, the id
// ending "#1" or "#2" or in no key specification at all.
u32 P11HookCheckKeyPairTemplates(const u8* publicRecord, u32 publicLength, const u8* privateRecord,
                                 u32 privateLength);
// The container the label names (made when missing), the key specification
// from the id's suffix; an id with no suffix: a new container of its own,
// named by a fresh UUID.
u32 P11HookGetKeyContainer(u32 slot, u32 app, const u8* record, u32 length, u32* container, u32* keySpec);
// The key-use check of a generation and the generation mode the token's
// parameter and the container's name choose.
u32 P11HookCheckKeyPairGen(u32 slot, u32 app, u32 container, u32 keySpec, u32 algorithm, u32 bits, u32* mode);
// The container whose name is the label exactly (compared as generation
// compares it); none: CKR_DEVICE_ERROR.
u32 P11HookFindContainerByLabel(u32 slot, u32 app, CK_OBJECT_HANDLE unwrappingKey, const u8* record, u32 length,
                                u32* container);
u32 P11HookCheckUnwrap(u32 slot, u32 app, u32 one, u32 container);
// Parses an enveloped key pair and imports it into the container.
u32 P11HookImportEnvelopedKeyPair(u32 slot, u32 app, u32 container, u32 algorithm, u32 keySpec, u32 wrappingSpec,
                                  const u8* blob, u32 blobLength);
