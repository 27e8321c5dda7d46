// GM token objects and the attribute area.
//
// Objects that belong to a key pair (certificate, public-key and private-key
// objects of a container half) are stored by the card's object commands
// next to the key; free data objects are card files named "QVOBJ...".  The
// attribute area of the token cache keeps certificates and object
// attributes as a TLV tree: one constructed node per application, one leaf
// per certificate or attribute blob.
//
// The area is shared memory that any process of the user may have left in
// any state, so its length and every node are checked before use.  Private
// key objects are never answered from it: each read goes to the card, which
// serves them only to an application whose user PIN is verified.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvTlv.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmTokenCnt.h"
#include "drivers/gm/GmTokenFile.h"
#include "drivers/gm/GmTokenObject.h"
#include "slot/SlotObject.h"

namespace {

constexpr u32 kNamesCapacity = 16897;
constexpr u32 kObjNameLen = GM_OBJ_NAME_SIZE - 1;
constexpr u32 kRightsPublic = 0xFF;
constexpr u32 kRightsPrivate = 0x11;
constexpr u32 kPrivateBit = 0x10000;
constexpr u32 kObjectAccess = 0xFF;

// ---- the area's TLV codec: u32 tag and u32 length in host order ---------------------------------
u32 AreaParseHeader(const u8* buf, u32 avail, u32* tag, u32* length, u32* constructed)
{
    if (avail < 8)
        return 0;
    std::memcpy(tag, buf, 4);
    std::memcpy(length, buf + 4, 4);
    *constructed = (*tag >> 28) == 8 ? 1 : 0;
    return 8;
}
u32 AreaEncodeTag(u32 tag, u8* out)
{
    if (out)
        std::memcpy(out, &tag, 4);
    return 4;
}
u32 AreaEncodeLen(u32 length, u8* out)
{
    if (out)
        std::memcpy(out, &length, 4);
    return 4;
}
const BlkTlvCodecTag kAreaCodec = {AreaParseHeader, AreaEncodeTag, AreaEncodeLen};

u32 AppTag(u32 appId) { return 0x80000000u + (appId & 0xFFFF); }
u32 LeafTag(u32 cntId, u32 spec, u32 cls)
{
    const u32 base = cls == 0 ? 0x10000000u : 0x20000000u + ((cls & 0xF) << 20);
    return base + ((spec & 0xF) << 16) + (cntId & 0xFFFF);
}

struct Tree {
    BlkTlvNodeTag* head = nullptr;
    ~Tree() { QvTlvTreeFree(&head); }
};

// The stored tree; false when there is none or what is stored is not a tree
// that fits the area.
bool ParseArea(const BlkGmAttrAreaTag* area, Tree* tree)
{
    const u32 len = area->length;
    if (len == 0 || len > GM_ATTR_AREA_MAX)
        return false;
    return QvTlvTreeDeflat(&kAreaCodec, area->data, len, &tree->head) == 0 && tree->head != nullptr;
}

void ClearArea(BlkGmAttrAreaTag* area)
{
    area->length = 0;
    std::memset(area->data, 0, GM_ATTR_AREA_MAX);
}

// Writes the tree back when it fits; an empty tree empties the area.
void StoreArea(BlkGmAttrAreaTag* area, const BlkTlvNodeTag* head)
{
    if (head == nullptr) {
        ClearArea(area);
        return;
    }
    u32 size = 0;
    if (QvTlvTreeFlat(&kAreaCodec, head, nullptr, &size) != 0 || size > GM_ATTR_AREA_MAX)
        return;  // a tree that does not fit is simply not cached
    const u32 old = area->length <= GM_ATTR_AREA_MAX ? area->length : GM_ATTR_AREA_MAX;
    if (QvTlvTreeFlat(&kAreaCodec, head, area->data, &size) != 0) {
        ClearArea(area);
        return;
    }
    if (old > size)
        std::memset(area->data + size, 0, old - size);
    area->length = size;
}

u32 HexValue(const char* s, u32 n, bool* ok)
{
    u32 v = 0;
    for (u32 i = 0; i < n; ++i) {
        const char c = s[i];
        u32 d;
        if (c >= '0' && c <= '9')
            d = static_cast<u32>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<u32>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<u32>(c - 'a' + 10);
        else {
            *ok = false;
            return 0;
        }
        v = (v << 4) | d;
    }
    return v;
}

// A pending copy's file is named as its object's with this bit in the class
// field, which no earlier reader of object names takes for an object.
constexpr u32 kCopyNameClass = 0x10;

// Class and id of an object file name; false for a name that is not one.
// *copy: the name is an object's pending copy (without it, such names are
// refused).
bool ParseObjName(const char* name, u32 len, u32* cls, u32* id, bool* copy = nullptr)
{
    if (len != kObjNameLen || std::strncmp(name, "QVOBJ", 5) != 0)
        return false;
    bool ok = true;
    *cls = HexValue(name + 5, 8, &ok);
    *id = HexValue(name + 13, 4, &ok);
    const bool isCopy = (*cls & ~4u) == kCopyNameClass;
    if (isCopy && copy == nullptr)
        return false;
    if (copy != nullptr)
        *copy = isCopy;
    *cls &= ~kCopyNameClass;
    return ok && (*cls == 0 || *cls == 4);
}

u32 SubKindOf(u32 cls, u32 spec)
{
    static const u32 kSub[4][2] = {{0, 0}, {3, 6}, {1, 4}, {2, 5}};
    return kSub[cls][spec == 2 ? 1 : 0];
}

// The stored attribute length of a sub-kind in its container half.
u32* AttrLenSlot(BlkGmCntSharedTag* rec, u32 subKind, u32* scratch)
{
    BlkGmCntKeyTag* half = subKind >= 4 ? &rec->signKey : &rec->exchKey;
    switch ((subKind - 1) % 3) {
    case 0: *scratch = half->pubAttrLen; break;
    case 1: *scratch = half->priAttrLen; break;
    default: *scratch = half->certAttrLen; break;
    }
    return scratch;
}
void SetAttrLen(BlkGmCntSharedTag* rec, u32 subKind, u32 value)
{
    BlkGmCntKeyTag* half = subKind >= 4 ? &rec->signKey : &rec->exchKey;
    switch ((subKind - 1) % 3) {
    case 0: half->pubAttrLen = value; break;
    case 1: half->priAttrLen = value; break;
    default: half->certAttrLen = value; break;
    }
}

// A decoded object handle.
struct ObjRef {
    u32 cls = 0;
    u32 low = 0;
    u32 spec = 0;
    u32 subKind = 0;
    char name[GM_OBJ_NAME_SIZE] = {};
    bool IsFile() const { return cls == 0 || cls == 4; }
};

QvErrorCode Decode(u32 handle, ObjRef* ref)
{
    if (QvErrorCode rc = GmTokenKeyHandleDecode(handle, &ref->low, &ref->spec, &ref->subKind, ref->name,
                                                sizeof(ref->name)))
        return rc;
    ref->cls = handle >> 28;
    return 0;
}

}  // namespace

// ---- the attribute area --------------------------------------------------------------------

QvErrorCode GmTokenAttrGet(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId, u32 spec, u32 cls, u8* out, u32* len)
{
    if (len == nullptr)
        return SLOT_ERR_PARAM;
    if (ctx == nullptr || ctx->attrArea == nullptr)
        return SLOT_ERR_NOT_FOUND;
    Tree tree;
    if (!ParseArea(ctx->attrArea, &tree))
        return SLOT_ERR_NOT_FOUND;
    BlkTlvNodeTag* app = QvTlvTreeFind(tree.head, AppTag(appId));
    BlkTlvNodeTag* leaf = app ? QvTlvTreeFind(app->child, LeafTag(cntId, spec, cls)) : nullptr;
    if (leaf == nullptr || (leaf->length != 0 && leaf->content == nullptr))
        return SLOT_ERR_NOT_FOUND;
    return QvGetReturnData(leaf->content, leaf->length, out, len);
}

QvErrorCode GmTokenAttrPut(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId, u32 spec, u32 cls, const u8* data, u32 len)
{
    if (ctx == nullptr || ctx->attrArea == nullptr || data == nullptr || len == 0 || len > GM_ATTR_AREA_MAX)
        return 0;
    BlkTlvNodeTag* leaf = nullptr;
    if (QvTlvTreeNew(&kAreaCodec, LeafTag(cntId, spec, cls), len, data, &leaf) != 0)
        return QV_ERR_NO_MEMORY;
    Tree tree;
    if (!ParseArea(ctx->attrArea, &tree)) {
        QvTlvTreeFree(&tree.head);  // an unreadable area starts again empty
        tree.head = nullptr;
    }
    BlkTlvNodeTag* app = tree.head ? QvTlvTreeFind(tree.head, AppTag(appId)) : nullptr;
    if (app != nullptr) {
        QvTlvTreeDeleteChildByTag(&kAreaCodec, app, leaf->tag);
        if (QvTlvTreeAddChild(&kAreaCodec, app, leaf) != 0) {
            QvTlvTreeFree(&leaf);
            return 0;
        }
    } else {
        BlkTlvNodeTag* node = nullptr;
        if (QvTlvTreeNew(&kAreaCodec, AppTag(appId), 0, nullptr, &node) != 0) {
            QvTlvTreeFree(&leaf);
            return QV_ERR_NO_MEMORY;
        }
        if (QvTlvTreeAddChild(&kAreaCodec, node, leaf) != 0) {
            QvTlvTreeFree(&leaf);
            QvTlvTreeFree(&node);
            return 0;
        }
        if (tree.head == nullptr) {
            tree.head = node;
        } else if (QvTlvTreeAddSibling(&kAreaCodec, tree.head, node) != 0) {
            QvTlvTreeFree(&node);
            return 0;
        }
    }
    StoreArea(ctx->attrArea, tree.head);
    return 0;
}

QvErrorCode GmTokenAttrDelete(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId, u32 spec, u32 cls)
{
    if (ctx == nullptr || ctx->attrArea == nullptr)
        return 0;
    Tree tree;
    if (!ParseArea(ctx->attrArea, &tree)) {
        if (ctx->attrArea->length != 0)
            ClearArea(ctx->attrArea);  // nothing readable is left to keep
        return 0;
    }
    BlkTlvNodeTag* app = QvTlvTreeFind(tree.head, AppTag(appId));
    if (app == nullptr)
        return 0;
    const u32 tag = LeafTag(cntId, spec, cls);
    if (QvTlvTreeFind(app->child, tag) == nullptr)
        return 0;
    QvTlvTreeDeleteChildByTag(&kAreaCodec, app, tag);
    if (app->child == nullptr)
        QvTlvTreeDeleteByTag(&kAreaCodec, &tree.head, AppTag(appId));
    StoreArea(ctx->attrArea, tree.head);
    return 0;
}

QvErrorCode GmTokenAttrDeleteApp(BlkGmTokenCtxTag* ctx, u32 appId)
{
    if (ctx == nullptr || ctx->attrArea == nullptr)
        return 0;
    Tree tree;
    if (!ParseArea(ctx->attrArea, &tree)) {
        if (ctx->attrArea->length != 0)
            ClearArea(ctx->attrArea);
        return 0;
    }
    if (QvTlvTreeFind(tree.head, AppTag(appId)) == nullptr)
        return 0;
    QvTlvTreeDeleteByTag(&kAreaCodec, &tree.head, AppTag(appId));
    StoreArea(ctx->attrArea, tree.head);
    return 0;
}

void GmTokenAttrClear(BlkGmTokenCtxTag* ctx)
{
    if (ctx != nullptr && ctx->attrArea != nullptr)
        ClearArea(ctx->attrArea);
}

// ---- handles and object files ----------------------------------------------------------------

QvErrorCode GmTokenKeyHandleDecode(u32 handle, u32* low, u32* spec, u32* subKind, char* name, u32 capacity)
{
    if (handle > 0x4FFFFFFF)
        return SLOT_ERR_PARAM;
    const u32 cls = handle >> 28;
    if (cls >= 1 && cls <= 3) {
        const u32 s = (handle >> 16) & 0xF;
        if (s != 1 && s != 2)
            return SLOT_ERR_PARAM;
        if (low)
            *low = handle & 0xFFFF;
        if (spec)
            *spec = s;
        if (subKind)
            *subKind = SubKindOf(cls, s);
        return 0;
    }
    if (low)
        *low = 0xFFFFFFFF;
    if (spec)
        *spec = 0;
    if (subKind)
        *subKind = 0xFFFFFFFF;
    if (name != nullptr && capacity != 0) {
        char text[GM_OBJ_NAME_SIZE];
        const u32 nameCls = cls | ((handle & kSlotObjectCopyBit) ? kCopyNameClass : 0u);
        std::snprintf(text, sizeof(text), "QVOBJ%08X%04X", nameCls, handle & 0xFFFF);
        if (capacity < sizeof(text))
            return SLOT_ERR_OUTPUT_SMALL;
        std::memcpy(name, text, sizeof(text));
    }
    return 0;
}

QvErrorCode GmTokenListObjFiles(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 mode, char* out,
                                u32* len)
{
    if (len == nullptr)
        return SLOT_ERR_PARAM;
    if (out != nullptr)
        std::memset(out, 0, *len);
    std::vector<char> names(kNamesCapacity + 1, 0);
    u32 n = kNamesCapacity;
    // The card's list, every name of it ended by its zero byte (the builder
    // refuses a list cut anywhere), and no longer than the room given.
    if (QvErrorCode rc = GmApduEnumFiles(ctx->device, static_cast<u16>(app->appId),
                                         reinterpret_cast<u8*>(names.data()), &n))
        return rc;
    if (n > kNamesCapacity)
        return QV_APDU_ERR_ANSWER;
    std::vector<char> kept;
    u32 at = 0;
    while (at < n && names[at] != 0) {
        const u32 nl = static_cast<u32>(strnlen(names.data() + at, n - at));
        const bool isObj = nl >= 5 && std::strncmp(names.data() + at, "QVOBJ", 5) == 0;
        if (mode == 2 || (mode == 1) == isObj) {
            kept.insert(kept.end(), names.data() + at, names.data() + at + nl);
            kept.push_back(0);
        }
        at += nl + 1;
    }
    kept.push_back(0);
    return QvGetReturnData(kept.data(), static_cast<u32>(kept.size()), out, len);
}

// ---- driver operations ---------------------------------------------------------------------------

QvErrorCode GmTokenObjectCreate(u32 slot, u8 app, u32 kind, u32 size, u32* object)
{
    if (object == nullptr)
        return SLOT_ERR_PARAM;
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    const u16 appId = static_cast<u16>(op.app->appId);
    if (*object == 0) {
        bool priv;
        if (kind == 0 || kind == 4)
            priv = false;
        else if (kind == 0x8000 || kind == 0x8004)
            priv = true;
        else
            return SLOT_ERR_PARAM;
        std::vector<char> names(kNamesCapacity, 0);
        u32 n = kNamesCapacity;
        if (QvErrorCode rc = GmTokenListObjFiles(op.ctx, op.app, 1, names.data(), &n))
            return rc;
        std::vector<bool> used(0x10000, false);
        // An id whose object is gone while its pending copy waits to make it
        // again is taken too: the copy is that object's.
        for (u32 at = 0; at < n && names[at] != 0;) {
            const u32 nl = static_cast<u32>(strnlen(names.data() + at, n - at));
            u32 cls = 0, id = 0;
            bool copy = false;
            if (ParseObjName(names.data() + at, nl, &cls, &id, &copy))
                used[id] = true;
            at += nl + 1;
        }
        u32 id = 0;
        for (u32 tries = 0; tries < 0xFFFF; ++tries) {
            u16 candidate = 0;
            QvGetRand(&candidate, sizeof(candidate));
            if (candidate != 0 && !used[candidate]) {
                id = candidate;
                break;
            }
        }
        if (id == 0)
            return SLOT_ERR_NO_FREE;
        const u32 handle = ((kind & 0xF) << 28) + (static_cast<u32>(app) << 20) + (priv ? kPrivateBit : 0) + id;
        ObjRef ref;
        if (QvErrorCode rc = Decode(handle, &ref))
            return rc;
        const u32 rights = priv ? kRightsPrivate : kRightsPublic;
        if (QvErrorCode rc = GmApduCreateFile(slot, appId, ref.name, size, rights, rights, op.app->extended))
            return rc;
        *object = handle;
        return 0;
    }
    ObjRef ref;
    if (QvErrorCode rc = Decode(*object, &ref))
        return rc;
    if (ref.IsFile()) {
        // A stored object made again under the id it had (an update keeps
        // every process's handle naming it): the id must say the same kind,
        // privacy and application as the request.
        const bool priv = (*object & kPrivateBit) != 0;
        if ((kind & 0xF) != ref.cls || ((kind & 0x8000) != 0) != priv || ((*object >> 20) & 0xFF) != app)
            return SLOT_ERR_PARAM;
        const u32 rights = priv ? kRightsPrivate : kRightsPublic;
        return GmApduCreateFile(slot, appId, ref.name, size, rights, rights, op.app->extended);
    }
    BlkGmCntSharedTag* rec = nullptr;
    if (QvErrorCode rc = GmTokenCntResolve(op.ctx, op.app, ref.low, &rec))
        return rc;
    if (QvErrorCode rc = GmApduObjectCreate(slot, appId, static_cast<u16>(rec->cntId), static_cast<u8>(ref.subKind),
                                            size, kObjectAccess, kObjectAccess, kObjectAccess))
        return rc;
    SetAttrLen(rec, ref.subKind, size);
    GmTokenAttrDelete(op.ctx, rec->appId, rec->cntId, ref.spec, ref.cls);
    return 0;
}

namespace {

// A stored object kept in a file travels in pieces the card takes: it
// refuses a command whose data exceeds its largest command data, and a
// record (a certificate's attributes, a long data object) grows past it.
QvErrorCode ObjectFileChunk(const GmAppScope& op, u32 (*chunkOf)(u32), u32* chunk)
{
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(op.ctx->device, op.ctx->image, &di))
        return rc;
    *chunk = chunkOf(di->maxCommandData);
    return *chunk != 0 ? 0 : SLOT_ERR_PARAM;
}

// The first piece goes last: a file the card made holds zeros, so a record
// whose writing is cut short anywhere begins with zeros (no record does:
// its first attribute has a length), which tells every reader that it was
// never finished.
QvErrorCode WriteObjectFile(u32 slot, const GmAppScope& op, const char* name, const u8* data, u32 length)
{
    u32 chunk = 0;
    if (QvErrorCode rc = ObjectFileChunk(op, GmTokenFileWriteChunk, &chunk))
        return rc;
    const u16 appId = static_cast<u16>(op.app->appId);
    const u32 first = length > chunk ? chunk : length;
    for (u32 at = first; at < length;) {
        const u32 n = length - at > chunk ? chunk : length - at;
        if (QvErrorCode rc = GmApduWriteFile(slot, appId, name, kObjNameLen, at, data + at, n))
            return rc;
        at += n;
    }
    return GmApduWriteFile(slot, appId, name, kObjNameLen, 0, data, first);
}

QvErrorCode ReadObjectFile(u32 slot, const GmAppScope& op, const char* name, u32 size, u8* buffer, u32* length)
{
    u32 chunk = 0;
    if (QvErrorCode rc = ObjectFileChunk(op, GmTokenFileReadChunk, &chunk))
        return rc;
    const u16 appId = static_cast<u16>(op.app->appId);
    for (u32 at = 0; at < size;) {
        const u32 want = size - at > chunk ? chunk : size - at;
        u32 got = want;
        if (QvErrorCode rc = GmApduReadFile(slot, appId, name, kObjNameLen, at, want, buffer + at, &got))
            return rc;
        if (got < want)
            return SLOT_ERR_SHORT_READ;
        at += want;
    }
    *length = size;
    return 0;
}

}  // namespace

QvErrorCode GmTokenObjectWrite(u32 slot, u8 app, u32 object, const u8* data, u32 length)
{
    ObjRef ref;
    if (QvErrorCode rc = Decode(object, &ref))
        return rc;
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    if (data == nullptr || length == 0)
        return SLOT_ERR_PARAM;
    const u16 appId = static_cast<u16>(op.app->appId);
    if (ref.IsFile())
        return WriteObjectFile(slot, op, ref.name, data, length);
    BlkGmCntSharedTag* rec = nullptr;
    if (QvErrorCode rc = GmTokenCntResolve(op.ctx, op.app, ref.low, &rec))
        return rc;
    if (QvErrorCode rc =
            GmApduObjectWrite(slot, appId, static_cast<u16>(rec->cntId), static_cast<u8>(ref.subKind), data, length))
        return rc;
    if (ref.cls != GM_OBJ_CLASS_PRIKEY)
        GmTokenAttrPut(op.ctx, rec->appId, rec->cntId, ref.spec, ref.cls, data, length);
    return 0;
}

namespace {

// What the card answered about object files, kept per process while the
// token's count of object changes (which every process's writes advance,
// and no login does) stays where it was: a search lists the public and the
// private objects and then reads each of them, and every step would
// otherwise ask the card again about the same file.  A file's size and
// rights are the same whoever is logged in.  Only these reading operations
// use it.
struct ObjFileInfoMemo {
    const BlkGmTokenCacheTag* image = nullptr;
    u32 changes = 0;
    u32 appId = 0;
    std::map<std::string, BlkGmFileAttrTag> attrs;
};
std::mutex gs_objFileInfoLock;
// By slot; made at the first read, so loading the library builds nothing;
// never destroyed (see QvNoDestroy): a slot's memo goes with its context.
std::map<u32, ObjFileInfoMemo>& ObjFileInfoMemos()
{
    static QvNoDestroy<std::map<u32, ObjFileInfoMemo>> memos;
    return *memos;
}

QvErrorCode ObjFileInfo(u32 slot, const GmAppScope& op, const char* name, u32 nameLen, BlkGmFileAttrTag* attr)
{
    const u32 appId = op.app->appId;
    const u32 changes = GmTokenReadObjectChanges(op.ctx->image);
    const std::string key(name, nameLen);
    {
        std::lock_guard<std::mutex> hold(gs_objFileInfoLock);
        ObjFileInfoMemo& m = ObjFileInfoMemos()[slot];
        if (m.image != op.ctx->image || m.changes != changes || m.appId != appId) {
            m.attrs.clear();
            m.image = op.ctx->image;
            m.changes = changes;
            m.appId = appId;
        }
        const auto it = m.attrs.find(key);
        if (it != m.attrs.end()) {
            *attr = it->second;
            return 0;
        }
    }
    if (QvErrorCode rc = GmApduGetFileInfo(slot, static_cast<u16>(appId), name, nameLen, attr))
        return rc;
    std::lock_guard<std::mutex> hold(gs_objFileInfoLock);
    ObjFileInfoMemo& m = ObjFileInfoMemos()[slot];
    if (m.image == op.ctx->image && m.changes == changes && m.appId == appId)
        m.attrs[key] = *attr;
    return 0;
}

}  // namespace

void GmTokenObjFileInfoForget(u32 slot)
{
    std::lock_guard<std::mutex> hold(gs_objFileInfoLock);
    ObjFileInfoMemos().erase(slot);
}

QvErrorCode GmTokenObjectRead(u32 slot, u8 app, u32 object, u8* buffer, u32* length)
{
    if (length == nullptr)
        return SLOT_ERR_PARAM;
    ObjRef ref;
    if (QvErrorCode rc = Decode(object, &ref))
        return rc;
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    const u16 appId = static_cast<u16>(op.app->appId);
    if (ref.IsFile()) {
        BlkGmFileAttrTag attr;
        if (QvErrorCode rc = ObjFileInfo(slot, op, ref.name, kObjNameLen, &attr))
            return rc;
        if (buffer == nullptr || attr.size == 0) {
            *length = attr.size;
            return 0;
        }
        if (*length < attr.size) {
            *length = attr.size;
            return SLOT_ERR_OUTPUT_SMALL;
        }
        return ReadObjectFile(slot, op, ref.name, attr.size, buffer, length);
    }
    BlkGmCntSharedTag* rec = nullptr;
    if (QvErrorCode rc = GmTokenCntResolve(op.ctx, op.app, ref.low, &rec))
        return rc;
    u32 size = 0;
    AttrLenSlot(rec, ref.subKind, &size);
    if (size == 0 || buffer == nullptr) {
        *length = size;
        return 0;
    }
    if (*length < size) {
        *length = size;
        return SLOT_ERR_OUTPUT_SMALL;
    }
    const bool cacheable = ref.cls != GM_OBJ_CLASS_PRIKEY;
    if (cacheable) {
        u32 n = *length;
        if (GmTokenAttrGet(op.ctx, rec->appId, rec->cntId, ref.spec, ref.cls, buffer, &n) == 0) {
            *length = n;
            return 0;
        }
    }
    if (QvErrorCode rc = GmApduObjectRead(slot, appId, static_cast<u16>(rec->cntId), static_cast<u8>(ref.subKind),
                                          size, buffer, length))
        return rc;
    if (cacheable)
        GmTokenAttrPut(op.ctx, rec->appId, rec->cntId, ref.spec, ref.cls, buffer, *length);
    return 0;
}

QvErrorCode GmTokenObjectDelete(u32 slot, u8 app, u32 object)
{
    ObjRef ref;
    if (QvErrorCode rc = Decode(object, &ref))
        return rc;
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    const u16 appId = static_cast<u16>(op.app->appId);
    if (ref.IsFile())
        return GmApduDeleteFile(slot, appId, ref.name, kObjNameLen);
    BlkGmCntSharedTag* rec = nullptr;
    if (QvErrorCode rc = GmTokenCntResolve(op.ctx, op.app, ref.low, &rec))
        return rc;
    if (QvErrorCode rc = GmApduObjectDelete(slot, appId, static_cast<u16>(rec->cntId), static_cast<u8>(ref.subKind), 0))
        return rc;
    SetAttrLen(rec, ref.subKind, 0);
    GmTokenAttrDelete(op.ctx, rec->appId, rec->cntId, ref.spec, ref.cls);
    return 0;
}

QvErrorCode GmTokenObjectList(u32 slot, u8 app, u32 flags, u32* list, u32* count)
{
    if (count == nullptr)
        return SLOT_ERR_PARAM;
    const bool privateFlag = (flags & ~kSlotObjectListCopies) != 0;
    const bool withCopies = (flags & kSlotObjectListCopies) != 0;
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    std::vector<u32> handles;
    // The containers as the last listing in this process found them, while
    // nothing changed since: a search lists them just before.
    std::vector<u32> cnts;
    if (QvErrorCode rc = GmTokenCntHandles(slot, app, &cnts, true))
        return rc;
    const u32 index = static_cast<u32>(app) << 20;
    for (size_t i = 0; i < cnts.size(); ++i) {
        // A container deleted since the list was read holds nothing to list;
        // one the card would not describe this time holds what it held, and a
        // listing without its objects would say the token holds less.
        BlkGmCntSharedTag* rec = nullptr;
        if (QvErrorCode rc = GmTokenCntResolve(op.ctx, op.app, cnts[i], &rec)) {
            if (rc == QV_SW_NO_DATA)
                continue;
            return rc;
        }
        const u32 cnt = cnts[i] & 0xFFFF;
        for (u32 spec : {1u, 2u}) {
            const BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
            const u32 base = index + (spec << 16) + cnt;
            if (privateFlag) {
                if (half->priAttrLen != 0)
                    handles.push_back((GM_OBJ_CLASS_PRIKEY << 28) + base);
            } else {
                if (half->pubAttrLen != 0)
                    handles.push_back((GM_OBJ_CLASS_PUBKEY << 28) + base);
                if (half->certAttrLen != 0)
                    handles.push_back((GM_OBJ_CLASS_CERT << 28) + base);
            }
        }
    }
    std::vector<char> names(kNamesCapacity, 0);
    u32 len = kNamesCapacity;
    if (QvErrorCode rc = GmTokenListObjFiles(op.ctx, op.app, 1, names.data(), &len))
        return rc;
    for (u32 at = 0; at < len && names[at] != 0;) {
        const char* name = names.data() + at;
        const u32 nl = static_cast<u32>(strnlen(name, len - at));
        at += nl + 1;
        u32 cls = 0, id = 0;
        bool copy = false;
        if (!ParseObjName(name, nl, &cls, &id, &copy) || (copy && !withCopies))
            continue;
        BlkGmFileAttrTag attr;
        if (QvErrorCode rc = ObjFileInfo(slot, op, name, nl, &attr)) {
            // A file gone since its name was read is simply not listed.  One
            // the card describes only to its user is private: passed over
            // in a public listing while the card holds no login to the
            // application, but a private listing without it would say the
            // object is not there (the caller proves the login and lists
            // again).  Any other answer says nothing of the file: the
            // listing fails rather than leave out an object the token holds
            // (a search would keep the shorter list while nothing changes).
            if (rc == QV_SW_NO_FILE || (rc == QV_SW_NOT_VERIFIED && !privateFlag && !(op.app->flags & GM_APP_LOGGED_IN)))
                continue;
            // With a login the card describes every file: its refusal is one
            // like any other, and says the login is gone (another user's
            // program closed the application) or the answer went wrong.
            // What the driver knew of the login goes with it; a proof brings
            // it back.
            if (rc == QV_SW_NOT_VERIFIED && !privateFlag)
                op.app->flags &= ~GM_APP_LOGGED_IN;
            return rc;
        }
        const bool priv = !(attr.readRights == 0xFF && attr.writeRights == 0xFF);
        if (priv != privateFlag)
            continue;
        handles.push_back((cls << 28) + index + (priv ? kPrivateBit : 0) + (copy ? kSlotObjectCopyBit : 0) + id);
    }
    return QvGetReturnCount(handles.data(), static_cast<u32>(handles.size()), list, count, sizeof(u32));
}

QvErrorCode GmTokenObjectFilter(u32, u8, u32 kind, u32* list, u32* count)
{
    if (count == nullptr || (list == nullptr && *count != 0))
        return SLOT_ERR_PARAM;
    std::vector<u32> kept;
    for (u32 i = 0; i < *count; ++i) {
        const u32 h = list[i];
        const u32 cls = h >> 28;
        const bool priv = (h & kPrivateBit) != 0;
        // A pending copy is no object of any kind.
        const bool copy = (cls == 0 || cls == 4) && (h & kSlotObjectCopyBit) != 0;
        bool keep;
        if (copy)
            keep = false;
        else if (kind == 0 || kind == 4)
            keep = cls == kind && !priv;
        else if (kind >= 1 && kind <= 3)
            keep = cls == kind;
        else if (kind == 0x8000 || kind == 0x8004)
            keep = cls == (kind & 0xF) && priv;
        else
            return SLOT_ERR_NOT_SUPPORTED;
        if (keep)
            kept.push_back(h);
    }
    return QvGetReturnCount(kept.data(), static_cast<u32>(kept.size()), list, count, sizeof(u32));
}

QvErrorCode GmTokenObjectGetKeyPairId(u32, u8 app, u16 cnt, u32 spec, u32* pubKeyObject, u32* priKeyObject,
                                      u32* certObject)
{
    const u32 base = (static_cast<u32>(app & 0xFF) << 20) + ((spec & 0xF) << 16) + cnt;
    if (pubKeyObject)
        *pubKeyObject = 0x20000000u + base;
    if (priKeyObject)
        *priKeyObject = 0x30000000u + base;
    if (certObject)
        *certObject = 0x10000000u + base;
    return 0;
}

QvErrorCode GmTokenObjectGetCntHandle(u32, u8, u32 object, u16* cnt, u32* spec)
{
    // The certificate id of key specification 0 (which ObjectGetKeyPairId
    // gives for the certificate files kept beside a container) maps back too.
    if ((object >> 28) == 1 && ((object >> 16) & 0xF) == 0) {
        if (cnt)
            *cnt = static_cast<u16>(object & 0xFFFF);
        if (spec)
            *spec = 0;
        return 0;
    }
    u32 low = 0, s = 0;
    if (QvErrorCode rc = GmTokenKeyHandleDecode(object, &low, &s, nullptr, nullptr, 0))
        return rc;
    if (cnt)
        *cnt = static_cast<u16>(low);
    if (spec)
        *spec = s;
    return 0;
}
