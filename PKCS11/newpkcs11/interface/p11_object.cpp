// The object store: session objects, the way from a handle to an object,
// building objects from templates, the packed description token objects
// travel in, and the object and search exports.
#include "p11_object.h"

#include <cstring>
#include <new>
#include <set>

#include "common/QvCommon.h"
#include "p11_frame.h"
#include "p11_tokobj.h"

// ---- references -------------------------------------------------------------------------

void P11ObjectRef::Reset()
{
    if (owned_) delete object_;
    object_ = nullptr;
    handle_ = 0;
    owned_ = false;
}

void P11ObjectRef::SetSession(CK_OBJECT_HANDLE h, BlkP11AttrListTag* obj)
{
    Reset();
    object_ = obj;
    handle_ = h;
}

void P11ObjectRef::SetToken(CK_OBJECT_HANDLE h, BlkP11AttrListTag* obj)
{
    Reset();
    object_ = obj;
    handle_ = h;
    owned_ = true;
}

// ---- readers ------------------------------------------------------------------------------

bool P11ObjectGetBool(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, bool def)
{
    const BlkP11AttrTag* a = nullptr;
    if (!P11AttrFind(obj, type, &a) || a->ulValueLen == 0) return def;
    return a->Bytes()[0] != 0;
}

bool P11ObjectGetUlong(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    const BlkP11AttrTag* a = nullptr;
    if (!P11AttrFind(obj, type, &a) || a->ulValueLen != sizeof(CK_ULONG)) return false;
    memcpy(value, a->pValue, sizeof *value);
    return true;
}

bool P11ObjectIsToken(const BlkP11AttrListTag* obj) { return P11ObjectGetBool(obj, CKA_TOKEN, false); }
bool P11ObjectIsSession(const BlkP11AttrListTag* obj) { return !P11ObjectIsToken(obj); }
bool P11ObjectIsPrivate(const BlkP11AttrListTag* obj) { return P11ObjectGetBool(obj, CKA_PRIVATE, false); }
bool P11ObjectIsPublic(const BlkP11AttrListTag* obj) { return !P11ObjectIsPrivate(obj); }
bool P11ObjectIsModifiable(const BlkP11AttrListTag* obj) { return P11ObjectGetBool(obj, CKA_MODIFIABLE, true); }

bool P11ObjectClassOf(const BlkP11AttrListTag* obj, CK_OBJECT_CLASS* cls, CK_ULONG* subtype)
{
    *cls = *subtype = 0xFFFFFFFF;
    return P11AttrGetClassAndSubtype(obj, cls, subtype);
}

// ---- the packed description ---------------------------------------------------------------

bool P11AttrTypeIsUlong(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_HW_FEATURE_TYPE:
        return true;
    default:
        return type == gs_blkP11VendorNumbers.attrSm2Bits;
    }
}

CK_RV P11ObjectFromTlv(const u8* bytes, size_t length, std::unique_ptr<BlkP11AttrListTag>* out)
{
    std::unique_ptr<BlkP11AttrListTag> obj(new (std::nothrow) BlkP11AttrListTag());
    if (!obj) return CKR_HOST_MEMORY;
    size_t at = 0;
    u32 type, len;
    const u8* value;
    // A record may end in an empty attribute (an empty label, say): every
    // record of at least its 8 header bytes is read.
    while (P11RecordNext(bytes, length, &at, &type, &value, &len)) {
        CK_RV rc;
        if (P11AttrTypeIsUlong(type)) {
            if (len < 4) return CKR_ATTRIBUTE_VALUE_INVALID;
            u32 v;
            memcpy(&v, value, 4);
            rc = P11AttrSetUlong(obj.get(), type, v);
        } else {
            rc = P11AttrSetValue(obj.get(), type, value, len);
        }
        if (rc) return rc;
    }
    if (at != length) return CKR_ATTRIBUTE_VALUE_INVALID;
    *out = std::move(obj);
    return CKR_OK;
}

CK_RV P11ObjectToTlv(const BlkP11AttrListTag* obj, std::vector<u8>* out)
{
    out->clear();
    if (!obj || obj->items.empty()) return CKR_HOST_MEMORY;
    for (const BlkP11AttrTag* a : obj->items) {
        const u32 type = static_cast<u32>(a->type);
        if (P11AttrTypeIsUlong(a->type)) {
            CK_ULONG v = 0;
            if (a->ulValueLen == sizeof v) memcpy(&v, a->pValue, sizeof v);
            P11RecordAppendU32(out, type, static_cast<u32>(v));
        } else {
            if (a->ulValueLen > kP11TokenRecordMax) return CKR_ATTRIBUTE_VALUE_INVALID;
            P11RecordAppend(out, type, a->pValue, static_cast<u32>(a->ulValueLen));
        }
    }
    return CKR_OK;
}

// ---- session objects ----------------------------------------------------------------------

void P11SessionObjectsFree(BlkP11SessionTag* session)
{
    if (session) session->objects.clear();
}

void P11SessionObjectsDropPrivate(BlkP11SessionTag* session)
{
    if (!session) return;
    auto& objs = session->objects;
    for (auto it = objs.begin(); it != objs.end();) {
        if (P11ObjectIsPrivate(it->second.get())) it = objs.erase(it);
        else ++it;
    }
}

namespace {

u32 SlotOf(const BlkP11SessionTag* session) { return static_cast<u32>(session->slot->slotId); }

// The session (of the slot) holding object number n, or null.
BlkP11SessionTag* HolderOf(const BlkP11SlotTag& slot, CK_ULONG n)
{
    for (const auto& entry : slot.sessions)
        if (entry.second->objects.count(n)) return entry.second.get();
    return nullptr;
}

CK_RV ReadTokenObject(u32 slot, CK_OBJECT_HANDLE handle, P11ObjectRef* out)
{
    std::vector<u8> record;
    if (u32 rc = P11TokenReadObject(slot, handle, &record)) return rc;
    std::unique_ptr<BlkP11AttrListTag> obj;
    CK_RV rc = P11ObjectFromTlv(record.data(), record.size(), &obj);
    QvMemSafeClear(record.data(), static_cast<u32>(record.size()));
    if (rc) return rc;
    out->SetToken(handle, obj.release());
    return CKR_OK;
}

bool IsRwState(CK_STATE s) { return s == CKS_RW_PUBLIC_SESSION || s == CKS_RW_USER_FUNCTIONS || s == CKS_RW_SO_FUNCTIONS; }

}  // namespace

// Object numbers are unique in the slot and chosen like session numbers:
// the highest in use plus one, and once that reached the top, the lowest free.
CK_RV P11ObjectNewNumber(const BlkP11SlotTag& slot, CK_ULONG* n)
{
    std::set<CK_ULONG> used;
    for (const auto& entry : slot.sessions)
        for (const auto& obj : entry.second->objects) used.insert(obj.first);
    if (used.empty()) {
        *n = 1;
        return CKR_OK;
    }
    if (*used.rbegin() < kP11MaxObjectNumber) {
        *n = *used.rbegin() + 1;
        return CKR_OK;
    }
    CK_ULONG expect = 1;
    for (CK_ULONG number : used) {
        if (number != expect) break;
        ++expect;
    }
    if (expect > kP11MaxObjectNumber) return CKR_SESSION_COUNT;
    *n = expect;
    return CKR_OK;
}

CK_RV P11ObjectGet(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11ObjectRef* out)
{
    out->Reset();
    if (!session || !session->slot || handle == 0) return CKR_OBJECT_HANDLE_INVALID;
    if (P11HandleIsSession(handle)) {
        const CK_ULONG n = handle & 0x7FFFFFFF;
        BlkP11SessionTag* holder = HolderOf(*session->slot, n);
        if (!holder) return CKR_OBJECT_HANDLE_INVALID;
        out->SetSession(handle, holder->objects[n].get());
        return CKR_OK;
    }
    if (handle > 0xFFFFFFFFUL) return CKR_OBJECT_HANDLE_INVALID;
    return ReadTokenObject(SlotOf(session), handle, out);
}

CK_RV P11ObjectGetForUse(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, P11ObjectRef* out)
{
    out->Reset();
    if (!session || !session->slot || handle == 0) return CKR_OBJECT_HANDLE_INVALID;
    const bool user = P11StateIsUser(session->state);
    if (!P11HandleIsSession(handle) && !user) {
        // A private token object is not even read for a session without the
        // user: the handle says whether the object is private.
        CK_OBJECT_CLASS cls = 0;
        bool priv = false;
        if (handle > 0xFFFFFFFFUL) return CKR_OBJECT_HANDLE_INVALID;
        if (u32 rc = P11TokenObjectClass(SlotOf(session), handle, &cls, &priv)) return rc;
        if (priv) return CKR_USER_NOT_LOGGED_IN;
    }
    if (CK_RV rc = P11ObjectGet(session, handle, out)) return rc;
    if (!user && P11ObjectIsPrivate(out->get())) {
        out->Reset();
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

// ---- building -----------------------------------------------------------------------------

CK_RV P11ObjectBuild(const CK_ATTRIBUTE* tmpl, CK_ULONG count, u32 op, CK_OBJECT_CLASS cls, CK_ULONG subtype,
                     std::unique_ptr<BlkP11AttrListTag>* out)
{
    std::unique_ptr<BlkP11AttrListTag> obj(new (std::nothrow) BlkP11AttrListTag());
    std::unique_ptr<BlkP11AttrListTag> given(new (std::nothrow) BlkP11AttrListTag());
    if (!obj || !given) return CKR_HOST_MEMORY;
    if (CK_RV rc = P11AttrApplyDefaults(obj.get(), cls, subtype, op)) return rc;
    if (CK_RV rc = P11AttrAddTemplate(given.get(), tmpl, count)) return rc;
    if (op != kP11AttrUnwrap)
        if (CK_RV rc = P11AttrValidateEach(given.get(), cls, subtype, op)) return rc;
    // What a kind of object needs must come from the caller.
    if (CK_RV rc = P11AttrValidateObject(given.get(), cls, subtype, op)) return rc;
    if (CK_RV rc = P11AttrListMerge(obj.get(), given.get())) return rc;
    *out = std::move(obj);
    return CKR_OK;
}

CK_RV P11ObjectCopyBuild(const CK_ATTRIBUTE* tmpl, CK_ULONG count, const BlkP11AttrListTag* source,
                         std::unique_ptr<BlkP11AttrListTag>* out)
{
    std::unique_ptr<BlkP11AttrListTag> obj(new (std::nothrow) BlkP11AttrListTag());
    std::unique_ptr<BlkP11AttrListTag> given(new (std::nothrow) BlkP11AttrListTag());
    if (!obj || !given) return CKR_HOST_MEMORY;
    if (CK_RV rc = P11AttrListAppendCopies(obj.get(), source)) return rc;
    if (CK_RV rc = P11AttrAddTemplate(given.get(), tmpl, count)) return rc;
    // Restating a source value is never refused.
    P11AttrRemoveEqual(obj.get(), given.get());
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    if (!P11ObjectClassOf(obj.get(), &cls, &subtype)) return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rc = P11AttrValidateEach(given.get(), cls, subtype, kP11AttrCopy)) return rc;
    if (CK_RV rc = P11AttrListMerge(obj.get(), given.get())) return rc;
    if (CK_RV rc = P11AttrValidateObject(obj.get(), cls, subtype, kP11AttrCopy)) return rc;
    *out = std::move(obj);
    return CKR_OK;
}

namespace {

// A session private key is held to what a key on the token is: an SM2
// private value outside 1..n-2 makes no key any SM2 operation can use (the
// token's own check, P11TokenCreateObject, refuses it the same way).
CK_RV CheckSessionPrivateKey(const BlkP11AttrListTag* obj)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    CK_OBJECT_CLASS cls;
    CK_ULONG keyType;
    const BlkP11AttrTag* d = nullptr;
    if (!P11ObjectClassOf(obj, &cls, &keyType) || cls != CKO_PRIVATE_KEY || keyType != v.keySm2 ||
        !P11AttrFind(obj, v.attrSm2Private, &d))
        return CKR_OK;
    return P11CheckSm2PrivateValue(d->Bytes(), static_cast<u32>(d->ulValueLen));
}

}  // namespace

CK_RV P11ObjectCreateIn(BlkP11SessionTag* session, std::unique_ptr<BlkP11AttrListTag>* obj,
                        CK_OBJECT_HANDLE* handle)
{
    const bool token = P11ObjectIsToken(obj->get());
    const bool priv = P11ObjectIsPrivate(obj->get());
    const CK_STATE s = session->state;
    if (priv && !P11StateIsUser(s)) return CKR_USER_NOT_LOGGED_IN;
    if (token && !IsRwState(s)) return CKR_SESSION_READ_ONLY;

    if (token) {
        CK_OBJECT_CLASS cls;
        CK_ULONG subtype;
        if (!P11ObjectClassOf(obj->get(), &cls, &subtype)) return CKR_TEMPLATE_INCOMPLETE;
        std::vector<u8> record;
        if (CK_RV rc = P11ObjectToTlv(obj->get(), &record)) return rc;
        if (record.size() > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
        CK_OBJECT_HANDLE h = 0;
        const u32 rc = P11TokenCreateObject(SlotOf(session), cls, record.data(), static_cast<u32>(record.size()), &h);
        QvMemSafeClear(record.data(), static_cast<u32>(record.size()));
        if (rc) return rc;
        *handle = h;
        return CKR_OK;
    }
    if (CK_RV rc = CheckSessionPrivateKey(obj->get())) return rc;
    CK_ULONG n = 0;
    if (CK_RV rc = P11ObjectNewNumber(*session->slot, &n)) return rc;
    try {
        session->objects.emplace(n, std::move(*obj));
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    *handle = kP11SessionObjectBit | n;
    return CKR_OK;
}

CK_RV P11TokenPrivateKeyCheck(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; tmpl && i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        if (a.type != CKA_SENSITIVE && a.type != CKA_EXTRACTABLE) continue;
        const bool yes = a.pValue && a.ulValueLen > 0 && *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
        if (yes != (a.type == CKA_SENSITIVE)) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV P11TokenPrivateKeyMark(BlkP11AttrListTag* obj)
{
    const struct {
        CK_ATTRIBUTE_TYPE type;
        u8 value;
    } kImported[] = {{CKA_SENSITIVE, 1}, {CKA_EXTRACTABLE, 0}, {CKA_ALWAYS_SENSITIVE, 0}, {CKA_NEVER_EXTRACTABLE, 0}};
    for (const auto& a : kImported)
        if (CK_RV rc = P11AttrSetBool(obj, a.type, a.value, true)) return rc;
    return CKR_OK;
}

bool P11ObjectIsTokenPrivateKey(const BlkP11AttrListTag* obj)
{
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    return P11ObjectIsToken(obj) && P11ObjectClassOf(obj, &cls, &subtype) && cls == CKO_PRIVATE_KEY;
}

CK_RV P11ObjectDestroy(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle)
{
    if (P11HandleIsSession(handle)) {
        const CK_ULONG n = handle & 0x7FFFFFFF;
        BlkP11SessionTag* holder = HolderOf(*session->slot, n);
        if (!holder) return CKR_OBJECT_HANDLE_INVALID;
        holder->objects.erase(n);
        return CKR_OK;
    }
    // The handle says where the object sits and whether it is private: an
    // object is destroyed even when it no longer reads whole (a key whose
    // other half went first).
    if (handle > 0xFFFFFFFFUL) return CKR_OBJECT_HANDLE_INVALID;
    CK_OBJECT_CLASS cls = 0;
    bool priv = false;
    if (u32 rc = P11TokenObjectClass(SlotOf(session), handle, &cls, &priv)) return rc;
    const CK_STATE s = session->state;
    if (priv && s != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    if (!IsRwState(s)) return CKR_SESSION_READ_ONLY;
    return P11TokenDestroyObject(SlotOf(session), handle);
}

// ---- search -------------------------------------------------------------------------------

namespace {

CK_RV FindPush(BlkP11SessionTag* session, CK_OBJECT_HANDLE h)
{
    try {
        session->findHandles.push_back(h);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// What an object answers for an attribute of its class that it does not
// hold: a size that follows from a value it holds (an RSA public key's
// modulus bits, the length of an AES or generic secret key), else the
// value PKCS#11 gives it (P11AttrReadDefault: records written before the
// attribute was kept, the sets the token synthesises for keys without a
// record).  False where the object has no such attribute.
bool AbsentAnswer(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, BlkP11AttrDefaultTag* out)
{
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    if (!P11ObjectClassOf(obj, &cls, &subtype)) return false;
    const BlkP11AttrTag* from = nullptr;
    auto ulong = [out](CK_ULONG v) {
        memcpy(out->bytes, &v, sizeof v);
        out->length = sizeof v;
        return true;
    };
    if (type == CKA_MODULUS_BITS && cls == CKO_PUBLIC_KEY && subtype == CKK_RSA &&
        P11AttrFind(obj, CKA_MODULUS, &from) && from->ulValueLen) {
        CK_ULONG skip = 0;
        while (skip < from->ulValueLen && from->Bytes()[skip] == 0) ++skip;
        CK_ULONG bits = (from->ulValueLen - skip) * 8;
        if (skip < from->ulValueLen) bits -= __builtin_clz(from->Bytes()[skip]) - 24;
        return ulong(bits);
    }
    if (type == CKA_VALUE_LEN && cls == CKO_SECRET_KEY && (subtype == CKK_AES || subtype == CKK_GENERIC_SECRET) &&
        P11AttrFind(obj, CKA_VALUE, &from))
        return ulong(from->ulValueLen);
    return P11AttrReadDefault(obj, type, out);
}

// Whether the object matches every entry of a template as its reads
// answer: an attribute it does not hold matches as the value it reads.
bool Matches(const CK_ATTRIBUTE* tmpl, CK_ULONG count, const BlkP11AttrListTag* obj)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        const BlkP11AttrTag* a = nullptr;
        if (P11AttrFind(obj, tmpl[i].type, &a)) {
            if (!P11TemplateMatches(&tmpl[i], 1, obj)) return false;
            continue;
        }
        BlkP11AttrDefaultTag value;
        if (!AbsentAnswer(obj, tmpl[i].type, &value) || tmpl[i].ulValueLen != value.length) return false;
        if (value.length && (!tmpl[i].pValue || memcmp(tmpl[i].pValue, value.bytes, value.length) != 0)) return false;
    }
    return true;
}

CK_RV FindSessionObjects(BlkP11SessionTag* session, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    const bool user = P11StateIsUser(session->state);
    for (const auto& entry : session->slot->sessions)
        for (const auto& obj : entry.second->objects) {
            if (!user && P11ObjectIsPrivate(obj.second.get())) continue;
            if (count && !Matches(tmpl, count, obj.second.get())) continue;
            if (CK_RV rc = FindPush(session, kP11SessionObjectBit | obj.first)) return rc;
        }
    return CKR_OK;
}

// A read of an object that failed for the token's sake rather than the
// object's: the device layer's failures (the token pulled, a broken link,
// a token busy past its wait), any card status left once the token adapter
// has named the "no such object" words (SLOT_ERR_NOT_FOUND), an answer of
// the wrong shape or shorter than the card said the object is, and no
// memory for the read.
bool TokenFailed(CK_RV rc)
{
    if (rc > 0xFFFFFFFFu) return false;
    const QvErrorCode code = static_cast<QvErrorCode>(rc);
    return QvIsDeviceLayerCode(code) || QvIsCardStatus(code) || code == QV_APDU_ERR_ANSWER ||
           code == SLOT_ERR_SHORT_READ || code == QV_ERR_NO_MEMORY || code == QV_DEV_ERR_NO_MEMORY ||
           rc == CKR_HOST_MEMORY;
}

// A template that asks for CKA_TOKEN false: no token object can match it.
bool AsksSessionObjectsOnly(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_TOKEN && tmpl[i].ulValueLen == 1 && tmpl[i].pValue &&
            *static_cast<const CK_BBOOL*>(tmpl[i].pValue) == CK_FALSE)
            return true;
    return false;
}

CK_RV FindTokenObjects(BlkP11SessionTag* session, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // Every token object says CKA_TOKEN true, so such a search would list and
    // read the token's objects from the card only to drop each of them.
    if (AsksSessionObjectsOnly(tmpl, count)) return CKR_OK;
    CK_OBJECT_CLASS cls = 0xFFFFFFFF;
    CK_ULONG subtype = 0xFFFFFFFF;
    if (P11TemplateGetClass(tmpl, count, &cls, &subtype) != CKR_OK) cls = 0xFFFFFFFF;
    // Without the user, private objects are not listed at all.
    const u32 privacy = P11StateIsUser(session->state) ? 0 : 1;
    std::vector<CK_OBJECT_HANDLE> handles;
    u32 listed = P11TokenListObjects(SlotOf(session), &handles, cls, privacy);
    // A listing without the user, refused for want of a login: the card
    // would describe a file to a login it no longer holds, one that a
    // program of the user proved (another one, or this one before its
    // logout) and the driver took for held until this refusal.  The driver
    // has let go of it, and a listing again takes such a file for a private
    // one, as every listing without a login does: this program asked for no
    // private object, and is not told to log in.  A refusal that comes
    // again is a refusal like any other, never a call to log in.
    const auto wantsLogin = [](u32 rc) {
        return rc == QV_SW_NOT_VERIFIED || rc == SLOT_ERR_NO_LOGIN || rc == CKR_USER_NOT_LOGGED_IN;
    };
    if (privacy == 1 && wantsLogin(listed)) {
        listed = P11TokenListObjects(SlotOf(session), &handles, cls, privacy);
        if (wantsLogin(listed)) listed = CKR_DEVICE_ERROR;
    }
    if (listed) return listed;
    for (CK_OBJECT_HANDLE h : handles) {
        P11ObjectRef ref;
        // An object that is not there to be read is skipped (another process
        // deleted it since the listing, a write cut short left no whole
        // record).  But one the card refuses for want of a login that cannot
        // be proved again is there, and so is every object when the token
        // or its link failed: a list without them would say the token holds
        // less than it does.
        if (const CK_RV got = P11ObjectGetForUse(session, h, &ref)) {
            if (got == SLOT_ERR_NO_LOGIN || got == QV_SW_NOT_VERIFIED || got == CKR_USER_NOT_LOGGED_IN)
                return CKR_USER_NOT_LOGGED_IN;
            if (TokenFailed(got)) return got;
            continue;
        }
        if (count && !Matches(tmpl, count, ref.get())) continue;
        if (CK_RV rc = FindPush(session, h)) return rc;
    }
    return CKR_OK;
}

void FindClear(BlkP11SessionTag* session)
{
    session->findActive = false;
    session->findHandles.clear();
    session->findHandles.shrink_to_fit();
    session->findPos = 0;
}

// The session of a call after its locks: the slot lock of its slot.
CK_RV Enter(P11CallLock& lock, CK_SESSION_HANDLE h, BlkP11SessionTag** session)
{
    if (CK_RV rc = lock.LockSessionSlot(h)) return rc;
    return P11SessionFind(h, nullptr, session);
}

// A value into the caller's entry: its length alone when no buffer is
// given, CKR_BUFFER_TOO_SMALL when the buffer is short.
CK_RV CopyValueOut(const void* value, CK_ULONG length, CK_ATTRIBUTE* t)
{
    if (!t->pValue) {
        t->ulValueLen = length;
        return CKR_OK;
    }
    if (t->ulValueLen < length) {
        t->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length) memcpy(t->pValue, value, length);
    t->ulValueLen = length;
    return CKR_OK;
}

// The attribute's value into the caller's entry, by the rules of
// C_GetAttributeValue; the failure of this entry, or CKR_OK.
CK_RV GetOne(const BlkP11AttrListTag* obj, CK_ATTRIBUTE* t)
{
    const BlkP11AttrTag* a = nullptr;
    if (!P11AttrCanReveal(obj, t->type)) {
        t->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    if (!P11AttrFind(obj, t->type, &a)) {
        BlkP11AttrDefaultTag value;
        if (AbsentAnswer(obj, t->type, &value)) return CopyValueOut(value.bytes, value.length, t);
        if (t->type == 0xCE534352) {
            t->ulValueLen = 0;
            return CKR_OK;
        }
        t->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return CopyValueOut(a->pValue, a->ulValueLen, t);
}

CK_RV SetAttributes(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    P11ObjectRef ref;
    if (CK_RV rc = P11ObjectGetForUse(session, handle, &ref)) return rc;
    BlkP11AttrListTag* obj = ref.get();
    if (!P11ObjectIsModifiable(obj)) return CKR_ATTRIBUTE_READ_ONLY;
    const CK_STATE s = session->state;
    const bool token = ref.isToken();
    const bool priv = P11ObjectIsPrivate(obj);
    if (s == CKS_RO_PUBLIC_SESSION && priv) return CKR_USER_NOT_LOGGED_IN;
    if (token && !IsRwState(s)) return CKR_SESSION_READ_ONLY;
    if (priv && !P11StateIsUser(s)) return CKR_USER_NOT_LOGGED_IN;
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    if (!P11ObjectClassOf(obj, &cls, &subtype)) return CKR_FUNCTION_FAILED;

    BlkP11AttrListTag given;
    if (CK_RV rc = P11AttrAddTemplate(&given, tmpl, count)) return rc;
    if (CK_RV rc = P11AttrValidateEach(&given, cls, subtype, kP11AttrSet)) return rc;
    if (!token) return P11AttrListMerge(obj, &given);

    // A token object changes on the token first; the copy is thrown away.
    if (CK_RV rc = P11AttrListMerge(obj, &given)) return rc;
    std::vector<u8> record;
    if (CK_RV rc = P11ObjectToTlv(obj, &record)) return rc;
    const u32 rc = P11TokenUpdateObject(SlotOf(session), handle, record.data(), static_cast<u32>(record.size()));
    QvMemSafeClear(record.data(), static_cast<u32>(record.size()));
    return rc;
}

}  // namespace

bool P11ObjectReadsTrue(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type)
{
    const BlkP11AttrTag* a = nullptr;
    if (P11AttrFind(obj, type, &a)) return a->ulValueLen > 0 && a->Bytes()[0] != 0;
    BlkP11AttrDefaultTag value;
    return AbsentAnswer(obj, type, &value) && value.length == 1 && value.bytes[0] != 0;
}

// ---- exports ------------------------------------------------------------------------------

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    static const char kName[] = "C_CreateObject";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pTemplate || !hSession || !phObject || !ulCount) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    if (CK_RV rc = P11TemplateGetClassForCreate(pTemplate, ulCount, &cls, &subtype))
        return P11MapReturnCode(kName, rc);
    std::unique_ptr<BlkP11AttrListTag> obj;
    if (CK_RV rc = P11ObjectBuild(pTemplate, ulCount, kP11AttrCreate, cls, subtype, &obj))
        return P11MapReturnCode(kName, rc);
    if (cls == CKO_PRIVATE_KEY && P11ObjectIsPublic(obj.get()))
        return P11MapReturnCode(kName, CKR_TEMPLATE_INCONSISTENT);
    if (P11ObjectIsTokenPrivateKey(obj.get())) {
        if (CK_RV rc = P11TokenPrivateKeyCheck(pTemplate, ulCount)) return P11MapReturnCode(kName, rc);
        if (CK_RV rc = P11TokenPrivateKeyMark(obj.get())) return P11MapReturnCode(kName, rc);
    }
    CK_OBJECT_HANDLE h = 0;
    if (CK_RV rc = P11ObjectCreateIn(session, &obj, &h)) return P11MapReturnCode(kName, rc);
    *phObject = h;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    static const char kName[] = "C_CopyObject";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!phNewObject || !pTemplate || !hSession || !hObject || !ulCount)
        return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    P11ObjectRef source;
    if (CK_RV rc = P11ObjectGetForUse(session, hObject, &source))
        return P11MapReturnCode(kName, rc == kP11TokenNoObject ? CKR_OBJECT_HANDLE_INVALID : rc);
    std::unique_ptr<BlkP11AttrListTag> obj;
    if (CK_RV rc = P11ObjectCopyBuild(pTemplate, ulCount, source.get(), &obj)) return P11MapReturnCode(kName, rc);
    source.Reset();
    if (P11ObjectIsTokenPrivateKey(obj.get())) {
        if (CK_RV rc = P11TokenPrivateKeyCheck(pTemplate, ulCount)) return P11MapReturnCode(kName, rc);
        if (CK_RV rc = P11TokenPrivateKeyMark(obj.get())) return P11MapReturnCode(kName, rc);
    }
    CK_OBJECT_HANDLE h = 0;
    if (CK_RV rc = P11ObjectCreateIn(session, &obj, &h)) return P11MapReturnCode(kName, rc);
    *phNewObject = h;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    static const char kName[] = "C_DestroyObject";
    if (!hObject || !hSession) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    return P11MapReturnCode(kName, P11ObjectDestroy(session, hObject));
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    static const char kName[] = "C_GetObjectSize";
    if (!hSession || !hObject || !pulSize) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    P11ObjectRef ref;
    if (CK_RV rc = P11ObjectGetForUse(session, hObject, &ref)) return P11MapReturnCode(kName, rc);
    *pulSize = P11AttrListSize(ref.get());
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    static const char kName[] = "C_GetAttributeValue";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!hObject || !hSession || !ulCount || !pTemplate) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    P11ObjectRef ref;
    if (CK_RV rc = P11ObjectGetForUse(session, hObject, &ref)) return P11MapReturnCode(kName, rc);
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (CK_RV rc = GetOne(ref.get(), &pTemplate[i])) result = rc;
    return P11MapReturnCode(kName, result);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    static const char kName[] = "C_SetAttributeValue";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!hObject || !hSession || !ulCount || !pTemplate) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    return P11MapReturnCode(kName, SetAttributes(session, hObject, pTemplate, ulCount));
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    static const char kName[] = "C_FindObjectsInit";
    if (!hSession) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (ulCount && !pTemplate) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    if (session->findActive) return P11MapReturnCode(kName, CKR_OPERATION_ACTIVE);
    FindClear(session);
    CK_RV rc = FindSessionObjects(session, pTemplate, ulCount);
    if (rc == CKR_OK) rc = FindTokenObjects(session, pTemplate, ulCount);
    if (rc != CKR_OK) {
        FindClear(session);
        return P11MapReturnCode(kName, rc);
    }
    session->findActive = true;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    static const char kName[] = "C_FindObjects";
    if (!phObject || !hSession || !pulObjectCount) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    if (!session->findActive) return P11MapReturnCode(kName, CKR_OPERATION_NOT_INITIALIZED);
    const size_t left = session->findHandles.size() - session->findPos;
    const size_t n = left < ulMaxObjectCount ? left : static_cast<size_t>(ulMaxObjectCount);
    for (size_t i = 0; i < n; ++i) phObject[i] = session->findHandles[session->findPos + i];
    session->findPos += n;
    *pulObjectCount = n;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    static const char kName[] = "C_FindObjectsFinal";
    if (!hSession) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = Enter(lock, hSession, &session)) return P11MapReturnCode(kName, rc);
    if (session->findActive) FindClear(session);
    return P11MapReturnCode(kName, CKR_OK);
}

}  // extern "C"
