// How the cryptographic layer reaches a key: its attributes by handle (a
// session object by reference, a token object as a fresh copy) and, for a
// key kept on the token, the container and key specification that hold it.
// Both lookups belong to the object store; the crypto layer asks only these
// two functions, so that the store is named in one place.
#pragma once
#include <map>
#include <vector>

#include "p11_types.h"

struct BlkP11SessionTag;

// The attributes of one key, copied out of the object store.  Values are
// wiped when the view goes.
class P11KeyObject {
public:
    P11KeyObject() = default;
    ~P11KeyObject();
    P11KeyObject(const P11KeyObject&) = delete;
    P11KeyObject& operator=(const P11KeyObject&) = delete;

    void Set(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { Set(type, &value, sizeof value); }
    void SetBool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
        Set(type, &b, 1);
    }
    void Clear();
    // A copy of another view's attributes (the one held for an operation).
    void CopyFrom(const P11KeyObject& other);

    // Null when absent.
    const std::vector<u8>* Find(CK_ATTRIBUTE_TYPE type) const;
    // The first byte of a boolean; absent or empty is false.
    bool Bool(CK_ATTRIBUTE_TYPE type) const;
    // A CK_ULONG attribute; false when absent or not one word long.
    bool Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const;
    bool IsToken() const { return Bool(CKA_TOKEN); }
    // A private key, or any object marked private.
    bool IsPrivate() const;

private:
    std::map<CK_ATTRIBUTE_TYPE, std::vector<u8>> attrs_;
};

// The key of handle in the session's slot.  CKR_OBJECT_HANDLE_INVALID (or
// the store's own code) when there is none.
CK_RV P11KeyGet(CK_SLOT_ID slot, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11KeyObject* out);

// ---- a token key kept for one operation ---------------------------------------------------
// Reading a token key costs card commands, and a signature or a decryption
// reads its key at init and again at each later part.  A P11KeyHold, alive
// for one call of a session's operation, lets the later parts use what the
// init read: at init (kCapture) it notes the token key P11KeyGet hands out,
// and Keep makes that copy the operation's once the init succeeded; at a
// later part (kReuse) P11KeyGet of the same handle answers from the copy,
// after the login check the object store makes (a private key serves only
// a session of the logged-in user).  The copy lives in the session and is
// wiped by P11KeyRelease when the operation ends, or with the session.
class P11KeyHold {
public:
    enum Mode { kCapture, kReuse };
    P11KeyHold(BlkP11SessionTag* session, int op, Mode mode);
    ~P11KeyHold();
    P11KeyHold(const P11KeyHold&) = delete;
    P11KeyHold& operator=(const P11KeyHold&) = delete;

    // Capture: the operation keeps the copy of key (none when the init read
    // no token key of that handle).
    void Keep(CK_OBJECT_HANDLE key);

private:
    friend CK_RV P11KeyGet(CK_SLOT_ID, BlkP11SessionTag*, CK_OBJECT_HANDLE, P11KeyObject*);
    BlkP11SessionTag* session_;
    int op_;
    Mode mode_;
    P11KeyHold* outer_;
    CK_OBJECT_HANDLE captured_ = 0;
    P11KeyObject copy_;
};

// Wipes the copy an operation of the session kept (none: nothing happens).
void P11KeyRelease(BlkP11SessionTag* session, int op);
// Whether an operation of the session keeps a copy (tests).
bool P11KeyHeld(const BlkP11SessionTag* session, int op);

// A token key's place: the container handle (application handle | number
// << 16), the key specification (1 exchange, 2 signature) and the
// application handle.  Non-zero when the handle names no key on the token.
u32 P11KeyResolveToken(u32 slot, CK_OBJECT_HANDLE handle, u32* container, u32* keySpec, u32* appHandle);

// Test seams: another source of keys and of token places (tests use
// ScopedOverride; null puts the object store's back, the replaced one is
// returned).
using P11KeySourceFn = CK_RV (*)(CK_SLOT_ID, BlkP11SessionTag*, CK_OBJECT_HANDLE, P11KeyObject*);
using P11KeyResolverFn = u32 (*)(u32, CK_OBJECT_HANDLE, u32*, u32*, u32*);
P11KeySourceFn P11KeySourceInstall(P11KeySourceFn source);
P11KeyResolverFn P11KeyResolverInstall(P11KeyResolverFn resolver);
