// Plain card files of a GM application (create, find, read, write, delete,
// list) and the per-process file handles.
#include "drivers/gm/GmTokenFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvList.h"
#include "common/QvMark.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenObject.h"

namespace {

constexpr u32 kNameMax = 32;
constexpr u32 kHandleDraws = 0xFFFF;
// Bytes of a write command that are not file data: AppId, offset, name
// length, a name of up to 32 bytes and the data length, with one to spare.
constexpr u32 kWriteOverhead = 41;
// What one answer carries besides its status word.
constexpr u32 kAnswerData = GM_APDU_BUFFER - 2;
// The read and write commands carry u16 lengths and 24-bit offsets.
constexpr u32 kLengthField = 0xFFFF;
constexpr u32 kOffsetLimit = 0x1000000;

u32 NameLen(const char* name) { return name ? static_cast<u32>(strnlen(name, kNameMax + 1)) : 0; }

bool SameName(const char* a, const char* b) { return std::strncmp(a, b, kNameMax + 1) == 0; }

bool IsObjectFile(const char* name)
{
    return std::strncmp(name, GM_OBJECT_FILE_PREFIX, sizeof(GM_OBJECT_FILE_PREFIX) - 1) == 0;
}

// ---- walking the file list (its items are BlkGmFileTag copies) --------------------------------------
int ByHandle(void* item, void* key)
{
    u32 h, k;
    std::memcpy(&h, item, 4);
    std::memcpy(&k, key, 4);
    return h == k ? 0 : 1;
}

int ByAppName(void* item, void* key)
{
    return SameName(static_cast<BlkGmFileTag*>(item)->appName, static_cast<const char*>(key)) ? 0 : 1;
}

struct Search {
    u32 handle;
    const char* name;     // by name within appName when set, else by handle
    const char* appName;
    BlkGmFileTag* found;
};
long Visit(void* item, void* user)
{
    auto* s = static_cast<Search*>(user);
    auto* e = static_cast<BlkGmFileTag*>(item);
    const bool hit = s->name ? SameName(e->name, s->name) && SameName(e->appName, s->appName)
                             : e->handle == s->handle;
    if (!hit) return 0;
    s->found = e;
    return 1;
}

BlkGmFileTag* FindByHandle(BlkListTag* list, u32 handle)
{
    Search s{handle, nullptr, nullptr, nullptr};
    QvListForEach(list, Visit, &s);
    return s.found;
}

// What every file operation starts from: the context and the application's
// two records.
struct FileCall : GmAppScope {
    FileCall(u32 slot, u8 index) : GmAppScope(slot, index)
    {
        if (rc == 0 && ctx->fileList == nullptr) rc = SLOT_ERR_NO_CACHE;
    }
    u16 AppId() const { return static_cast<u16>(app->appId); }
};

// The entry of a handle.  It must belong to the application the caller
// names: the card commands address the file by that application's id and
// the entry's name, so a handle of another application is as unknown as a
// stale one.
QvErrorCode Lookup(const FileCall& call, u32 handle, BlkGmFileTag** entry)
{
    BlkGmFileTag* e = FindByHandle(call.ctx->fileList, handle);
    if (e == nullptr || !SameName(e->appName, call.app->name)) return QV_ERR_NOT_FOUND;
    *entry = e;
    return 0;
}

QvErrorCode AddEntry(const FileCall& call, const char* name, const BlkGmFileAttrTag& attr, u32* handle)
{
    u32 h = 0;
    if (QvErrorCode rc = GmTokenFileNewHandle(call.ctx, call.local->index, &h)) return rc;
    BlkGmFileTag e;
    std::memset(&e, 0, sizeof(e));
    e.handle = h;
    std::memcpy(e.name, name, NameLen(name));
    std::memcpy(e.appName, call.app->name, strnlen(call.app->name, kNameMax));
    e.size = attr.size;
    e.readRights = attr.readRights;
    e.writeRights = attr.writeRights;
    if (QvErrorCode rc = QvListPrepend(call.ctx->fileList, &e)) return rc;  // the list keeps a copy
    *handle = h;
    return 0;
}

// The handle of a file by name: the one given out before, else a new one
// after the card confirms the file.
QvErrorCode Find(const FileCall& call, const char* name, u32* handle)
{
    Search s{0, name, call.app->name, nullptr};
    QvListForEach(call.ctx->fileList, Visit, &s);
    if (s.found) {
        *handle = s.found->handle;
        return 0;
    }
    BlkGmFileAttrTag attr;
    std::memset(&attr, 0, sizeof(attr));
    if (QvErrorCode rc = GmApduGetFileInfo(call.ctx->device, call.AppId(), name, NameLen(name), &attr)) return rc;
    return AddEntry(call, name, attr, handle);
}

// A read or write range the card's offsets can carry.
bool RangeOk(u32 offset, u32 length) { return length != 0 && offset < kOffsetLimit && length <= kOffsetLimit - offset; }

// The common start of a read or a write: the application, the file and the
// file bytes per command that chunkOf makes of the card's command size.  A
// card whose figure leaves no room for data is refused, not looped on.
QvErrorCode BeginTransfer(u32 file, FileCall* call, u32 (*chunkOf)(u32), BlkGmFileTag** e, u32* chunk)
{
    if (call->rc) return call->rc;
    if (QvErrorCode rc = Lookup(*call, file, e)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(call->ctx->device, call->ctx->image, &di)) return rc;
    *chunk = chunkOf(di->maxCommandData);
    return *chunk != 0 ? 0 : SLOT_ERR_PARAM;
}

// ---- writes cut short -------------------------------------------------------------------------
// A write that takes more than one command leaves a mark (common/QvMark.h)
// with its byte range until its last command is answered: the card has no
// transaction, and a kill between the commands leaves the range part old,
// part new.  A read of bytes in a marked range reports it; a later write
// that covers the range, or the file's deletion, takes the mark off.

struct Range {
    u32 from = 0, to = 0;  // [from, to)
    bool Covers(const Range& r) const { return from <= r.from && r.to <= to; }
    bool Meets(const Range& r) const { return from < r.to && r.from < to; }
};

// Token serial, application and file, in hex: no two files share a mark.
QvErrorCode WriteMarkName(const FileCall& call, const BlkGmFileTag& e, std::string* name)
{
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(call.ctx->device, call.ctx->image, &di)) return rc;
    *name = "filewrite." + QvMarkHex(di->mediaId, std::min<size_t>(di->mediaIdLen, sizeof di->mediaId)) + "." +
            QvMarkHex(e.appName, strnlen(e.appName, kNameMax)) + "." + QvMarkHex(e.name, NameLen(e.name));
    return 0;
}

bool MarkedRange(const std::string& mark, Range* r)
{
    std::string text;
    unsigned long from = 0, to = 0;
    if (!QvMarkGet(mark, &text) || sscanf(text.c_str(), "%lu %lu", &from, &to) != 2 || from >= to) return false;
    r->from = static_cast<u32>(from);
    r->to = static_cast<u32>(to);
    return true;
}

QvErrorCode SetMark(const std::string& mark, const Range& r)
{
    return QvMarkSet(mark, std::to_string(r.from) + " " + std::to_string(r.to));
}

}  // namespace

u32 GmTokenFileReadChunk(u32 maxData)
{
    u32 c = maxData;
    if (c > kAnswerData) c = kAnswerData;
    if (c > kLengthField) c = kLengthField;
    return c;
}

u32 GmTokenFileWriteChunk(u32 maxData)
{
    if (maxData <= kWriteOverhead) return 0;
    u32 c = maxData - kWriteOverhead;
    if (c > GM_APDU_MAX_DATA - kWriteOverhead) c = GM_APDU_MAX_DATA - kWriteOverhead;
    if (c > kLengthField) c = kLengthField;
    return c;
}

QvErrorCode GmTokenFileNewHandle(BlkGmTokenCtxTag* ctx, u32 index, u32* handle)
{
    if (ctx == nullptr || ctx->fileList == nullptr || handle == nullptr) return SLOT_ERR_PARAM;
    for (u32 i = 0; i < kHandleDraws; ++i) {
        u8 draw[4] = {};
        QvGetRand(draw, sizeof(draw));
        // A zero random part is drawn again too: for application 0 it
        // would make handle 0, which callers take for "no file".
        const u32 low = (static_cast<u32>(draw[2]) << 8) | draw[3];
        if (low == 0) continue;
        const u32 candidate = ((index << 20) & 0x0FF00000u) + low;
        if (FindByHandle(ctx->fileList, candidate) != nullptr) continue;
        *handle = candidate;
        return 0;
    }
    return SLOT_ERR_NO_FREE;
}

// Called when an application goes away from this process.
void GmTokenFilesForgetApp(BlkGmTokenCtxTag* ctx, const char* appName)
{
    if (ctx == nullptr || ctx->fileList == nullptr || appName == nullptr || appName[0] == 0) return;
    QvListRemoveAll(ctx->fileList, const_cast<char*>(appName), ByAppName);
}

QvErrorCode GmTokenFileFindEx(u32 slot, u8 app, const char* name, u32* file)
{
    const u32 n = NameLen(name);
    if (n == 0 || n > kNameMax || file == nullptr) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    if (n > 4 && IsObjectFile(name)) return SLOT_ERR_MISSING;
    return Find(call, name, file);
}

QvErrorCode GmTokenFileCreateViaNameEx(u32 slot, u8 app, const char* name, u32 size, u32 readRights,
                                       u32 writeRights, u32* file)
{
    const u32 n = NameLen(name);
    if (n == 0 || n > kNameMax || file == nullptr) return SLOT_ERR_PARAM;
    if (IsObjectFile(name)) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    if (QvErrorCode rc = GmApduCreateFile(slot, call.AppId(), name, size, readRights, writeRights,
                                          call.app->extended))
        return rc;
    BlkGmFileAttrTag attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.size = size;
    attr.readRights = readRights;
    attr.writeRights = writeRights;
    const QvErrorCode rc = AddEntry(call, name, attr, file);
    // A new file: whatever a file of that name once left marked is gone.
    BlkGmFileTag* e = nullptr;
    std::string mark;
    if (rc == 0 && Lookup(call, *file, &e) == 0 && WriteMarkName(call, *e, &mark) == 0) QvMarkClear(mark);
    // The card's free space changed.
    GmTokenDevInfoChanged(call.ctx);
    return rc;
}

QvErrorCode GmTokenFileDelete(u32 slot, u8 app, u32 file)
{
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    BlkGmFileTag* e = nullptr;
    QvErrorCode rc = Lookup(call, file, &e);
    if (rc == 0) {
        std::string mark;
        const bool named = WriteMarkName(call, *e, &mark) == 0;
        rc = GmApduDeleteFile(slot, call.AppId(), e->name, NameLen(e->name));
        if (rc == 0 && named) QvMarkClear(mark);
        if (rc == 0) QvListRemoveAll(call.ctx->fileList, &file, ByHandle);
    }
    // Whatever happened, other processes must look at the card again.
    GmTokenDevInfoChanged(call.ctx);
    GmTokenCountEvent(call.ctx, SLOT_EVENT_DATA_CHANGED);
    return rc;
}

QvErrorCode GmTokenFileGetAttrEx(u32 slot, u8 app, u32 file, u8* attributes)
{
    if (attributes == nullptr) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    BlkGmFileTag* e = nullptr;
    if (QvErrorCode rc = Lookup(call, file, &e)) return rc;
    std::memset(attributes, 0, QV_TOKEN_FILEATTR_SIZE);
    std::memcpy(attributes + GM_FILE_ATTR_NAME, e->name, NameLen(e->name));
    std::memcpy(attributes + GM_FILE_ATTR_SIZE, &e->size, 4);
    std::memcpy(attributes + GM_FILE_ATTR_READ, &e->readRights, 4);
    std::memcpy(attributes + GM_FILE_ATTR_WRITE, &e->writeRights, 4);
    return 0;
}

QvErrorCode GmTokenFileGetName(u32 slot, u8 app, u32 file, char* name, u32* length)
{
    if (length == nullptr) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    BlkGmFileTag* e = nullptr;
    if (QvErrorCode rc = Lookup(call, file, &e)) return rc;
    return QvGetReturnData(e->name, NameLen(e->name), name, length);
}

QvErrorCode GmTokenFileRead(u32 slot, u8 app, u32 file, u8* buffer, u32 offset, u32 length)
{
    if (buffer == nullptr || !RangeOk(offset, length)) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    BlkGmFileTag* e = nullptr;
    u32 c = 0;
    if (QvErrorCode rc = BeginTransfer(file, &call, GmTokenFileReadChunk, &e, &c)) return rc;
    std::string mark;
    Range torn;
    if (WriteMarkName(call, *e, &mark) == 0 && MarkedRange(mark, &torn) && torn.Meets({offset, offset + length}))
        return SLOT_ERR_TORN_WRITE;
    std::memset(buffer, 0, length);
    const u32 nameLen = NameLen(e->name);
    for (u32 at = 0; at < length;) {
        const u32 want = length - at > c ? c : length - at;
        u32 got = want;
        if (QvErrorCode rc = GmApduReadFile(slot, call.AppId(), e->name, nameLen, offset + at, want, buffer + at,
                                            &got))
            return rc;
        // The last piece too: bytes the card did not give must not pass
        // for file content.
        if (got < want) return SLOT_ERR_SHORT_READ;
        at += want;
    }
    return 0;
}

QvErrorCode GmTokenFileWrite(u32 slot, u8 app, u32 file, const u8* data, u32 offset, u32 length)
{
    if (data == nullptr || !RangeOk(offset, length)) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    BlkGmFileTag* e = nullptr;
    u32 c = 0;
    if (QvErrorCode rc = BeginTransfer(file, &call, GmTokenFileWriteChunk, &e, &c)) return rc;
    std::string mark;
    if (QvErrorCode rc = WriteMarkName(call, *e, &mark)) return rc;
    const Range range{offset, offset + length};
    Range torn;
    const bool wasTorn = MarkedRange(mark, &torn);
    if (length > c) {
        // Marked before the first command: the whole span that may be torn.
        const Range span = wasTorn ? Range{std::min(torn.from, range.from), std::max(torn.to, range.to)} : range;
        if (QvErrorCode rc = SetMark(mark, span)) return rc;
    }
    const u32 nameLen = NameLen(e->name);
    for (u32 at = 0; at < length;) {
        const u32 n = length - at > c ? c : length - at;
        if (QvErrorCode rc = GmApduWriteFile(slot, call.AppId(), e->name, nameLen, offset + at, data + at, n))
            return rc;
        at += n;
    }
    // Whole now: only what an earlier cut-short write left outside this
    // range stays marked.
    if (wasTorn && !range.Covers(torn)) return SetMark(mark, torn);
    if (wasTorn || length > c) QvMarkClear(mark);
    return 0;
}

QvErrorCode GmTokenFileEnumName(u32 slot, u8 app, char* names, u32* length)
{
    if (length == nullptr) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    return GmTokenListObjFiles(call.ctx, call.app, 0, names, length);
}
