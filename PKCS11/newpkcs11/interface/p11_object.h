// The object store's public face: how any part of the provider reaches an
// object by its handle, reads its class, key type and attributes, and makes
// new session or token objects.  Every function runs under the global mutex
// (the exports hold it, with the slot lock of the session's slot).
//
// Handles: 0x80000000 | n (n 1..0xFFFE) is a session object, visible to every
// session of its slot and gone with the session that made it; any other
// non-zero handle is a token object, read from the token on every use.
//
// The login rule: a private object (CKA_PRIVATE true) is reached only from a
// session of a logged-in user (state CKS_RO_USER_FUNCTIONS or
// CKS_RW_USER_FUNCTIONS); from any other session its handle gives
// CKR_USER_NOT_LOGGED_IN and a search does not list it.
#pragma once
#include <memory>

#include "p11_attr.h"
#include "p11_session.h"

constexpr CK_OBJECT_HANDLE kP11SessionObjectBit = 0x80000000UL;
constexpr CK_ULONG kP11MaxObjectNumber = 0xFFFE;

// The number of a new session object of the slot: unique among the
// objects of all its sessions, the highest in use plus one until that
// reaches kP11MaxObjectNumber, then the lowest free; CKR_SESSION_COUNT when
// every number is taken.
CK_RV P11ObjectNewNumber(const BlkP11SlotTag& slot, CK_ULONG* n);

// A session object's handle (top nibble 8).
constexpr bool P11HandleIsSession(CK_OBJECT_HANDLE h)
{
    return h <= 0xFFFFFFFFUL && (h & 0xF0000000UL) == kP11SessionObjectBit;
}

// An object reached by its handle.  A session object is the store's own (the
// reference only points at it); a token object is a fresh copy that the
// reference frees.  Keep a reference no longer than the call that made it.
class P11ObjectRef {
public:
    P11ObjectRef() = default;
    ~P11ObjectRef() { Reset(); }
    P11ObjectRef(const P11ObjectRef&) = delete;
    P11ObjectRef& operator=(const P11ObjectRef&) = delete;

    BlkP11AttrListTag* get() const { return object_; }
    BlkP11AttrListTag* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    CK_OBJECT_HANDLE handle() const { return handle_; }
    bool isToken() const { return owned_; }

    void Reset();
    void SetSession(CK_OBJECT_HANDLE h, BlkP11AttrListTag* obj);
    void SetToken(CK_OBJECT_HANDLE h, BlkP11AttrListTag* obj);  // takes ownership

private:
    BlkP11AttrListTag* object_ = nullptr;
    CK_OBJECT_HANDLE handle_ = 0;
    bool owned_ = false;
};

// The object behind a handle, for a session of the slot, without the login
// rule (the object functions apply their own state rules).  Session objects:
// CKR_OBJECT_HANDLE_INVALID when none has the number; token objects: the
// token adapter's result.
CK_RV P11ObjectGet(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11ObjectRef* out);
// As P11ObjectGet, then the login rule: what a key operation or a read uses.
CK_RV P11ObjectGetForUse(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11ObjectRef* out);

// Readers of an object (false / the default when absent).
bool P11ObjectIsToken(const BlkP11AttrListTag* obj);        // CKA_TOKEN, false when absent
bool P11ObjectIsSession(const BlkP11AttrListTag* obj);      // not CKA_TOKEN
bool P11ObjectIsPrivate(const BlkP11AttrListTag* obj);      // CKA_PRIVATE, false when absent
bool P11ObjectIsPublic(const BlkP11AttrListTag* obj);       // not CKA_PRIVATE
bool P11ObjectIsModifiable(const BlkP11AttrListTag* obj);   // CKA_MODIFIABLE, true when absent
// The first byte of a boolean attribute; def when absent or empty.
bool P11ObjectGetBool(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, bool def);
// Whether a boolean attribute reads true as C_GetAttributeValue answers it:
// the value the object holds, else what an object of its class answers
// without it (P11AttrReadDefault: a use the object was not given, false).
bool P11ObjectReadsTrue(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type);
// A CK_ULONG attribute (8 bytes); false when absent or of another length.
bool P11ObjectGetUlong(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
// Class and subtype (key type or certificate type); false without a class.
bool P11ObjectClassOf(const BlkP11AttrListTag* obj, CK_OBJECT_CLASS* cls, CK_ULONG* subtype);
// May a session in this state reach a private object?
constexpr bool P11StateIsUser(CK_STATE s) { return s == CKS_RO_USER_FUNCTIONS || s == CKS_RW_USER_FUNCTIONS; }

// Building: a new object from defaults and a template (C_CreateObject with
// kind 2; the generate, unwrap and derive workers with their kinds) ...
CK_RV P11ObjectBuild(const CK_ATTRIBUTE* tmpl, CK_ULONG count, u32 op, CK_OBJECT_CLASS cls, CK_ULONG subtype,
                     std::unique_ptr<BlkP11AttrListTag>* out);
// ... a copy of a source changed by a template (C_CopyObject).
CK_RV P11ObjectCopyBuild(const CK_ATTRIBUTE* tmpl, CK_ULONG count, const BlkP11AttrListTag* source,
                         std::unique_ptr<BlkP11AttrListTag>* out);
// Places a built object by the session's state and its CKA_TOKEN and
// CKA_PRIVATE: a session object takes the next object number of the slot
// (the store keeps the object); a token object is written to the token and
// the object given is left to the caller.
CK_RV P11ObjectCreateIn(BlkP11SessionTag* session, std::unique_ptr<BlkP11AttrListTag>* obj,
                        CK_OBJECT_HANDLE* handle);
// A private key the host hands to the token (created, copied or unwrapped
// into it) goes into the card, which keeps its parts and never gives them
// back: it reads CKA_SENSITIVE true and CKA_EXTRACTABLE false from then on,
// and, having been outside the token, CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE false.  The check refuses a template that asks for
// CKA_SENSITIVE false or CKA_EXTRACTABLE true (CKR_ATTRIBUTE_VALUE_INVALID:
// the token cannot honour it, and must not store the opposite); callers run
// it before anything reaches the card.  The marking sets the four values on
// the object to be stored.  Session keys keep their parts and never come here.
CK_RV P11TokenPrivateKeyCheck(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_RV P11TokenPrivateKeyMark(BlkP11AttrListTag* obj);
// Whether a built object is a private key that goes to the token.
bool P11ObjectIsTokenPrivateKey(const BlkP11AttrListTag* obj);
// Destroys an object by handle with C_DestroyObject's state rules.
CK_RV P11ObjectDestroy(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle);

// The packed attribute description exchanged with the token adapter:
// records {u32 type, u32 length, value}, host byte order; the CK_ULONG types
// travel as 4 bytes.
bool P11AttrTypeIsUlong(CK_ATTRIBUTE_TYPE type);
CK_RV P11ObjectFromTlv(const u8* bytes, size_t length, std::unique_ptr<BlkP11AttrListTag>* out);
CK_RV P11ObjectToTlv(const BlkP11AttrListTag* obj, std::vector<u8>* out);

// Key material between key objects and raw bytes (the wrap and unwrap
// workers).  FromBytes puts the material into a new key object built from
// the unwrap template (bytes taken from the end of data when fromEnd);
// ToBytes takes it out (an RSA private key as its PKCS#8 PrivateKeyInfo).  The caller
// wipes what it received.
CK_RV P11KeyValueFromBytes(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, const u8* data,
                           CK_ULONG length, bool fromEnd);
CK_RV P11KeyValueToBytes(const BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                         std::vector<u8>* out);

// The session-object side of the session records (the session module calls
// these when a session closes and at logout).
void P11SessionObjectsFree(BlkP11SessionTag* session);
void P11SessionObjectsDropPrivate(BlkP11SessionTag* session);
