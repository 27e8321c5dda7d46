// The key view and the two lookups the crypto layer makes of the object
// store.
#include "p11_keyref.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "p11_object.h"
#include "p11_tokobj.h"

namespace {

// The object store: the key as a session of the slot may use it (a private
// one only in a user's session), attribute by attribute.
CK_RV StoreKey(CK_SLOT_ID, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11KeyObject* out)
{
    P11ObjectRef ref;
    if (CK_RV rc = P11ObjectGetForUse(session, handle, &ref)) return rc;
    for (const BlkP11AttrTag* a : ref->items)
        if (a) out->Set(a->type, a->pValue, a->ulValueLen);
    return CKR_OK;
}

u32 StorePlace(u32 slot, CK_OBJECT_HANDLE handle, u32* container, u32* keySpec, u32* appHandle)
{
    if (P11HandleIsSession(handle)) return QV_ERR_NOT_FOUND;
    return P11ObjectResolveKey(slot, handle, keySpec, container, nullptr, appHandle);
}

P11KeySourceFn gs_pfnKeySource = StoreKey;
P11KeyResolverFn gs_pfnKeyResolver = StorePlace;

}  // namespace

P11KeyObject::~P11KeyObject() { Clear(); }

void P11KeyObject::Clear()
{
    for (auto& entry : attrs_)
        if (!entry.second.empty()) QvMemSafeClear(entry.second.data(), entry.second.size());
    attrs_.clear();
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

CK_RV P11KeyGet(CK_SLOT_ID slot, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11KeyObject* out)
{
    out->Clear();
    return gs_pfnKeySource(slot, session, handle, out);
}

u32 P11KeyResolveToken(u32 slot, CK_OBJECT_HANDLE handle, u32* container, u32* keySpec, u32* appHandle)
{
    *container = *keySpec = *appHandle = 0;
    return gs_pfnKeyResolver(slot, handle, container, keySpec, appHandle);
}

void P11KeySourceOverride(P11KeySourceFn source) { gs_pfnKeySource = source ? source : StoreKey; }
void P11KeyResolverOverride(P11KeyResolverFn resolver) { gs_pfnKeyResolver = resolver ? resolver : StorePlace; }
