// The key view and the two lookups the crypto layer makes of the object
// store.
#include "p11_keyref.h"

#include <cstring>
#include <new>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvScopedOverride.h"
#include "p11_object.h"
#include "p11_session.h"
#include "p11_tokobj.h"

namespace {

// The uses an operation's init asks of its key.
constexpr CK_ATTRIBUTE_TYPE kKeyUses[] = {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,  CKA_SIGN_RECOVER,
                                          CKA_VERIFY,  CKA_VERIFY_RECOVER, CKA_WRAP, CKA_UNWRAP};

// The object store: the key as a session of the slot may use it (a private
// one only in a user's session), attribute by attribute, and its uses as a
// client reads them whether the object holds them or not: a key does what
// it reads.
CK_RV StoreKey(CK_SLOT_ID, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11KeyObject* out)
{
    P11ObjectRef ref;
    if (CK_RV rc = P11ObjectGetForUse(session, handle, &ref)) return rc;
    for (const BlkP11AttrTag* a : ref->items)
        if (a) out->Set(a->type, a->pValue, a->ulValueLen);
    for (CK_ATTRIBUTE_TYPE use : kKeyUses) out->SetBool(use, P11ObjectReadsTrue(ref.get(), use));
    return CKR_OK;
}

u32 StorePlace(u32 slot, CK_OBJECT_HANDLE handle, u32* container, u32* keySpec, u32* appHandle)
{
    if (P11HandleIsSession(handle)) return QV_ERR_NOT_FOUND;
    return P11ObjectResolveKey(slot, handle, keySpec, container, nullptr, appHandle);
}

QvOverridable<P11KeySourceFn> gs_keySource{StoreKey};
QvOverridable<P11KeyResolverFn> gs_keyResolver{StorePlace};

// The hold of the running call; calls of one thread nest at most through
// their init's own lookups.
thread_local P11KeyHold* t_hold = nullptr;

}  // namespace

// The copies a session's operations keep, one per operation kind.
struct P11HeldKeys {
    struct Entry {
        CK_OBJECT_HANDLE handle = 0;  // 0: none kept
        P11KeyObject key;
    };
    Entry ops[kP11OpKinds];
};

void P11HeldKeysDeleter::operator()(P11HeldKeys* held) const { delete held; }  // each view wipes its values

P11KeyHold::P11KeyHold(BlkP11SessionTag* session, int op, Mode mode)
    : session_(session), op_(op), mode_(mode), outer_(t_hold)
{
    t_hold = this;
}

P11KeyHold::~P11KeyHold() { t_hold = outer_; }

void P11KeyHold::Keep(CK_OBJECT_HANDLE key)
{
    if (mode_ != kCapture || !session_ || op_ < 0 || op_ >= kP11OpKinds) return;
    P11KeyRelease(session_, op_);
    if (captured_ == 0 || captured_ != key) return;
    if (!session_->heldKeys) {
        session_->heldKeys.reset(new (std::nothrow) P11HeldKeys());
        if (!session_->heldKeys) return;  // no copy: the later parts read the token again
    }
    P11HeldKeys::Entry& e = session_->heldKeys->ops[op_];
    e.key.CopyFrom(copy_);
    e.handle = key;
}

void P11KeyRelease(BlkP11SessionTag* session, int op)
{
    if (!session || !session->heldKeys || op < 0 || op >= kP11OpKinds) return;
    P11HeldKeys::Entry& e = session->heldKeys->ops[op];
    e.key.Clear();
    e.handle = 0;
}

P11KeyObject::~P11KeyObject() { Clear(); }

void P11KeyObject::Clear()
{
    for (auto& entry : attrs_)
        if (!entry.second.empty()) QvMemSafeClear(entry.second.data(), entry.second.size());
    attrs_.clear();
}

void P11KeyObject::CopyFrom(const P11KeyObject& other)
{
    Clear();
    attrs_ = other.attrs_;
}

void P11KeyObject::Set(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    std::vector<u8>& v = attrs_[type];
    if (!v.empty()) QvMemSafeClear(v.data(), v.size());
    const u8* p = static_cast<const u8*>(value);
    v.assign(p, p + (p ? length : 0));
}

const std::vector<u8>* P11KeyObject::Find(CK_ATTRIBUTE_TYPE type) const
{
    auto it = attrs_.find(type);
    return it == attrs_.end() ? nullptr : &it->second;
}

bool P11KeyObject::Bool(CK_ATTRIBUTE_TYPE type) const
{
    const std::vector<u8>* v = Find(type);
    return v && !v->empty() && (*v)[0] != 0;
}

bool P11KeyObject::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const
{
    const std::vector<u8>* v = Find(type);
    if (!v || v->size() != sizeof(CK_ULONG)) return false;
    memcpy(out, v->data(), sizeof(CK_ULONG));
    return true;
}

bool P11KeyObject::IsPrivate() const
{
    CK_ULONG cls = 0;
    return Bool(CKA_PRIVATE) || (Ulong(CKA_CLASS, &cls) && cls == CKO_PRIVATE_KEY);
}

bool P11KeyHeld(const BlkP11SessionTag* session, int op)
{
    return session && session->heldKeys && op >= 0 && op < kP11OpKinds && session->heldKeys->ops[op].handle != 0;
}

CK_RV P11KeyGet(CK_SLOT_ID slot, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11KeyObject* out)
{
    out->Clear();
    P11KeyHold* hold = t_hold && t_hold->session_ == session && session ? t_hold : nullptr;
    if (hold && (hold->op_ < 0 || hold->op_ >= kP11OpKinds)) hold = nullptr;
    if (hold && hold->mode_ == P11KeyHold::kReuse && session->heldKeys) {
        const P11HeldKeys::Entry& e = session->heldKeys->ops[hold->op_];
        if (e.handle != 0 && e.handle == handle) {
            if (e.key.IsPrivate() && !P11StateIsUser(session->state)) return CKR_USER_NOT_LOGGED_IN;
            out->CopyFrom(e.key);
            return CKR_OK;
        }
    }
    const CK_RV rc = gs_keySource.Current()(slot, session, handle, out);
    // Only token keys are kept: a session key is read from memory anyway.
    if (rc == CKR_OK && hold && hold->mode_ == P11KeyHold::kCapture && out->IsToken()) {
        hold->copy_.CopyFrom(*out);
        hold->captured_ = handle;
    }
    return rc;
}

u32 P11KeyResolveToken(u32 slot, CK_OBJECT_HANDLE handle, u32* container, u32* keySpec, u32* appHandle)
{
    *container = *keySpec = *appHandle = 0;
    return gs_keyResolver.Current()(slot, handle, container, keySpec, appHandle);
}

P11KeySourceFn P11KeySourceInstall(P11KeySourceFn source) { return gs_keySource.Install(source); }
P11KeyResolverFn P11KeyResolverInstall(P11KeyResolverFn resolver) { return gs_keyResolver.Install(resolver); }
