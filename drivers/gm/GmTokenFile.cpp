// Plain card files of a GM application (create, find, read, write, delete,
// list) and the per-process file handles.
#include "drivers/gm/GmTokenFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvList.h"
#include "common/QvMark.h"
#include "crypto/QvHash.h"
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

// ---- the pieces of a transfer -----------------------------------------------------------------
// Bytes [offset, offset + length) of a file read or written in commands of
// at most chunk bytes each.  A read goes in the file's order.  A write goes
// from its last piece to its first, so that a range that runs past the
// file's end is refused before any byte of it changes; *done counts the
// bytes the card took before a failure.
QvErrorCode ReadPieces(u32 slot, u16 appId, const char* name, u32 offset, u8* buffer, u32 length, u32 chunk)
{
    const u32 nameLen = NameLen(name);
    for (u32 at = 0; at < length;) {
        const u32 want = length - at > chunk ? chunk : length - at;
        u32 got = want;
        if (QvErrorCode rc = GmApduReadFile(slot, appId, name, nameLen, offset + at, want, buffer + at, &got))
            return rc;
        // The last piece too: bytes the card did not give must not pass
        // for file content.
        if (got < want) return SLOT_ERR_SHORT_READ;
        at += want;
    }
    return 0;
}

QvErrorCode WritePieces(u32 slot, u16 appId, const char* name, u32 offset, const u8* data, u32 length, u32 chunk,
                        u32* done = nullptr)
{
    const u32 nameLen = NameLen(name);
    u32 taken = 0;
    for (u32 end = length; end > 0;) {
        const u32 at = (end - 1) / chunk * chunk;
        if (done) *done = taken;
        if (QvErrorCode rc = GmApduWriteFile(slot, appId, name, nameLen, offset + at, data + at, end - at))
            return rc;
        taken += end - at;
        end = at;
    }
    if (done) *done = length;
    return 0;
}

// ---- writes cut short -------------------------------------------------------------------------
// The card has no transaction: a write that takes more than one command,
// cut off between them (the token pulled, the process killed), would leave
// its range part old, part new.  Such a write goes through a shadow: a file
// of the object store's namespace, hidden from and refused to every client
// (GM_SHADOW_FILE_PREFIX), named after the target so that any process finds
// it from the target's name alone, made with the target's rights (whoever
// may not read the target cannot read the shadow).  The shadow takes the
// new bytes behind a head (the target, the range, a digest of it all); the
// command that completes it carries the head and comes last, so that the
// shadow is whole from the moment that command is answered and stands for
// the write.  Then the target's range is written and the shadow deleted.
// A shadow found later is put right before its file is used: one whose
// digest holds is written again into its target (the state after the
// write) and deleted, any other is deleted (the target was not touched yet:
// the state before).  Both are safe to repeat when they are cut off in turn.
//
// The user's processes learn of a shadow from a mark (common/QvMark.h) that
// the write leaves from before the shadow is made to after it is gone;
// every process learns of one where it lists the application's files, and
// a write of the file that finds one in its way.  Where the card makes no
// shadow (no room for it, no right to make files, or a command too small
// for its head), the write goes straight to the file and the mark keeps its
// range as torn until a write covers it again or the file is deleted: a
// read of bytes in that range reports it.

struct Range {
    u32 from = 0, to = 0;  // [from, to)
    bool Covers(const Range& r) const { return from <= r.from && r.to <= to; }
    bool Meets(const Range& r) const { return from < r.to && r.from < to; }
    Range Join(const Range& r) const { return {std::min(from, r.from), std::max(to, r.to)}; }
};

// What a file's mark says: bytes a write left torn, a shadow that may stand
// for a write of a range.  Its text: "FROM TO" for the torn bytes (the
// form the mark had before shadows), "shadow FROM TO" for the shadow, both
// when both.
struct MarkState {
    bool torn = false, shadow = false;
    Range tornRange, shadowRange;
};

bool ParseRange(std::istringstream& in, Range* r)
{
    unsigned long from = 0, to = 0;
    if (!(in >> from >> to) || from >= to || to > kOffsetLimit) return false;
    r->from = static_cast<u32>(from);
    r->to = static_cast<u32>(to);
    return true;
}

MarkState ReadMark(const std::string& mark)
{
    MarkState m;
    std::string text;
    if (!QvMarkGet(mark, &text)) return m;
    std::istringstream in(text);
    if (text.rfind("shadow", 0) != 0) m.torn = ParseRange(in, &m.tornRange);
    std::string word;
    if (in >> word && word == "shadow") m.shadow = ParseRange(in, &m.shadowRange);
    return m;
}

QvErrorCode StoreMark(const std::string& mark, const MarkState& m)
{
    if (!m.torn && !m.shadow) {
        QvMarkClear(mark);
        return 0;
    }
    std::string text;
    if (m.torn) text = std::to_string(m.tornRange.from) + " " + std::to_string(m.tornRange.to);
    if (m.shadow)
        text += std::string(m.torn ? " " : "") + "shadow " + std::to_string(m.shadowRange.from) + " " +
                std::to_string(m.shadowRange.to);
    return QvMarkSet(mark, text);
}

// Token serial, application and file, in hex: no two files share a mark.
QvErrorCode MarkName(const FileCall& call, const char* appName, const char* name, std::string* mark)
{
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(call.ctx->device, call.ctx->image, &di)) return rc;
    *mark = "filewrite." + QvMarkHex(di->mediaId, std::min<size_t>(di->mediaIdLen, sizeof di->mediaId)) + "." +
            QvMarkHex(appName, strnlen(appName, kNameMax)) + "." + QvMarkHex(name, NameLen(name));
    return 0;
}

// The head of a shadow.  Integers big-endian: the card may be read on any
// host.  The digest covers every byte after it, the new bytes included, so
// that only a shadow whose every byte the write put there stands for it.
#pragma pack(push, 1)
struct BlkGmShadowHeadTag {
    u8 digest[32];    // SM3 of the rest of the head and the new bytes
    char magic[4];    // "QVSW"
    u8 version;       // 1
    u8 nameLen;       // the target's name: 1..32 bytes
    u8 reserved[2];   // zero
    char name[32];    // the target's name, zero-padded
    u8 offset[4];     // where the new bytes go in the target
    u8 length[4];     // how many: the shadow holds the head and then them
};
#pragma pack(pop)
static_assert(sizeof(BlkGmShadowHeadTag) == 80, "a shadow's head is 80 bytes");
static_assert(offsetof(BlkGmShadowHeadTag, magic) == 32 && offsetof(BlkGmShadowHeadTag, name) == 40 &&
                  offsetof(BlkGmShadowHeadTag, offset) == 72,
              "the shadow head's fields stand where the card keeps them");
constexpr u32 kHead = sizeof(BlkGmShadowHeadTag);
constexpr u32 kDigest = sizeof(BlkGmShadowHeadTag{}.digest);
constexpr char kShadowMagic[4] = {'Q', 'V', 'S', 'W'};
constexpr u8 kShadowVersion = 1;
// Bytes of the target name's SM3 in a shadow's name, in hex after the prefix.
constexpr u32 kShadowHashBytes = 12;
constexpr u32 kShadowNameLen = sizeof(GM_SHADOW_FILE_PREFIX) - 1 + 2 * kShadowHashBytes;
static_assert(kShadowNameLen <= kNameMax, "a shadow's name is a card file name");

void PutBe32(u8* at, u32 v)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(v >> (24 - 8 * i));
}
u32 GetBe32(const u8* at) { return static_cast<u32>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3]; }

std::string ShadowName(const char* target)
{
    u8 d[QV_HASH_MAX_DIGEST] = {};
    QvHashData(QV_HASH_SM3, target, NameLen(target), d);
    std::string name = GM_SHADOW_FILE_PREFIX;
    char two[3];
    for (u32 i = 0; i < kShadowHashBytes; ++i) {
        snprintf(two, sizeof two, "%02X", d[i]);
        name += two;
    }
    return name;
}

bool IsShadowName(const char* name, u32 len)
{
    return len == kShadowNameLen &&
           std::strncmp(name, GM_SHADOW_FILE_PREFIX, sizeof(GM_SHADOW_FILE_PREFIX) - 1) == 0;
}

// The shadow's whole content: the head, then the new bytes.
std::vector<u8> ShadowImage(const char* target, u32 offset, const u8* data, u32 length)
{
    std::vector<u8> image(kHead + static_cast<size_t>(length), 0);
    BlkGmShadowHeadTag head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(head.magic, kShadowMagic, sizeof head.magic);
    head.version = kShadowVersion;
    head.nameLen = static_cast<u8>(NameLen(target));
    std::memcpy(head.name, target, head.nameLen);
    PutBe32(head.offset, offset);
    PutBe32(head.length, length);
    std::memcpy(image.data(), &head, kHead);
    std::memcpy(image.data() + kHead, data, length);
    QvHashData(QV_HASH_SM3, image.data() + kDigest, static_cast<u32>(image.size() - kDigest), image.data());
    return image;
}

// What was found of a shadow and done with it.
struct Settled {
    enum Kind { kNone, kDropped, kReplayed, kOthers } kind = kNone;
    std::string target;  // the file it stood for (read from a whole head)
    Range range;         // the bytes written again into it (kReplayed)
};

// Whether a card's refusal of a write again says the target is not the
// file the shadow was made for: gone, or remade shorter.
bool TargetGone(QvErrorCode rc)
{
    return rc == QV_SW_NO_FILE || rc == QvCardStatus(0x6A84) || rc == QvCardStatus(0x6B00);
}

// Puts right the shadow of that name: written again into its target and
// deleted when it is whole, deleted otherwise.  With a target given, a
// whole shadow of another file (names whose digests meet) is left to that
// file (kOthers).  A card that refuses a step leaves the shadow where it is
// and answers why.
QvErrorCode SettleShadow(u32 slot, const FileCall& call, const std::string& shadow, const char* target, Settled* out)
{
    *out = Settled();
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(call.ctx->device, call.ctx->image, &di)) return rc;
    const u32 readChunk = GmTokenFileReadChunk(di->maxCommandData);
    const u32 writeChunk = GmTokenFileWriteChunk(di->maxCommandData);
    if (readChunk == 0 || writeChunk == 0) return SLOT_ERR_PARAM;
    const u16 appId = call.AppId();
    std::vector<u8> image(kHead);
    QvErrorCode rc = ReadPieces(slot, appId, shadow.c_str(), 0, image.data(), kHead, readChunk);
    if (rc == QV_SW_NO_FILE) return 0;
    bool whole = false;
    BlkGmShadowHeadTag head;
    std::memset(&head, 0, sizeof head);
    if (rc == 0) {
        std::memcpy(&head, image.data(), kHead);
        const u32 offset = GetBe32(head.offset), length = GetBe32(head.length);
        const bool named = head.nameLen != 0 && head.nameLen <= kNameMax &&
                           strnlen(head.name, head.nameLen) == head.nameLen;
        if (std::memcmp(head.magic, kShadowMagic, sizeof head.magic) == 0 && head.version == kShadowVersion &&
            named && RangeOk(offset, length) && length <= kOffsetLimit - kHead) {
            image.resize(kHead + static_cast<size_t>(length));
            rc = ReadPieces(slot, appId, shadow.c_str(), kHead, image.data() + kHead, length, readChunk);
            u8 d[QV_HASH_MAX_DIGEST] = {};
            if (rc == 0) QvHashData(QV_HASH_SM3, image.data() + kDigest, static_cast<u32>(image.size() - kDigest), d);
            whole = rc == 0 && std::memcmp(d, head.digest, kDigest) == 0;
            out->target.assign(head.name, head.nameLen);
            out->range = {offset, offset + length};
            // A whole shadow under a name that is not its target's was not
            // made by a write: nothing it says is taken.
            if (whole && ShadowName(out->target.c_str()) != shadow) whole = false;
        }
    }
    // Bytes missing at the end make a shadow that never became whole; any
    // other failure to read it (a refusal, the token gone) is the answer.
    if (rc != 0 && rc != SLOT_ERR_SHORT_READ && rc != QvCardStatus(0x6B00)) return rc;
    if (whole && target != nullptr && out->target != target) {
        out->kind = Settled::kOthers;
        return 0;
    }
    if (whole) {
        const u32 length = out->range.to - out->range.from;
        rc = WritePieces(slot, appId, out->target.c_str(), out->range.from, image.data() + kHead, length, writeChunk);
        if (rc != 0 && !TargetGone(rc)) return rc;
        out->kind = rc == 0 ? Settled::kReplayed : Settled::kDropped;
    } else {
        out->kind = Settled::kDropped;
    }
    rc = GmApduDeleteFile(slot, appId, shadow.c_str(), NameLen(shadow.c_str()));
    // The card's free space changed.
    GmTokenDevInfoChanged(call.ctx);
    return rc == QV_SW_NO_FILE ? 0 : rc;
}

// What a settled shadow leaves of its target's mark: none of the shadow,
// and no torn bytes where it wrote the range again.
void AfterSettled(const Settled& s, MarkState* m)
{
    m->shadow = false;
    if (s.kind == Settled::kReplayed && m->torn && s.range.Covers(m->tornRange)) m->torn = false;
}

// Before a file is used: the shadow its mark says may stand for a write
// put right, and the mark with it.
QvErrorCode SettleMarked(u32 slot, const FileCall& call, const char* name, const std::string& mark, MarkState* m)
{
    if (!m->shadow) return 0;
    Settled s;
    if (QvErrorCode rc = SettleShadow(slot, call, ShadowName(name), name, &s)) return rc;
    AfterSettled(s, m);
    return StoreMark(mark, *m);
}

// The write through a shadow.  Where the card makes none, *none is set (and
// the mark is as it was): the caller writes straight to the file.
QvErrorCode WriteThroughShadow(u32 slot, const FileCall& call, const BlkGmFileTag& e, const std::string& mark,
                               MarkState* m, const u8* data, u32 offset, u32 length, u32 chunk, bool* none)
{
    *none = chunk < kHead || length > kOffsetLimit - kHead;
    if (*none) return 0;
    const std::string shadow = ShadowName(e.name);
    const u16 appId = call.AppId();
    const MarkState before = *m;
    m->shadow = true;
    m->shadowRange = {offset, offset + length};
    if (QvErrorCode rc = StoreMark(mark, *m)) return rc;
    const u32 size = kHead + length;
    auto create = [&] {
        return GmApduCreateFile(slot, appId, shadow.c_str(), size, e.readRights, e.writeRights, call.app->extended);
    };
    constexpr QvErrorCode kExists = QvCardStatus(0x6A89);
    QvErrorCode rc = create();
    if (rc == kExists) {
        // A shadow that no mark of this user named: another user's, or one
        // made on another machine.  Put right first (a card that will not
        // let this caller do so keeps this write off the file), then made
        // afresh.
        Settled s;
        if ((rc = SettleShadow(slot, call, shadow, e.name, &s))) {
            *m = before;
            StoreMark(mark, *m);
            return rc;
        }
        rc = s.kind == Settled::kOthers ? kExists : create();
    }
    if (QvIsCardStatus(rc)) {
        // The card made no shadow: no room for it, or no right to make files.
        *m = before;
        *none = true;
        return StoreMark(mark, *m);
    }
    if (rc) return rc;
    // The head goes last, with the first new bytes, in one command: the
    // shadow is whole when that command is answered, and not before.
    const std::vector<u8> image = ShadowImage(e.name, offset, data, length);
    if ((rc = WritePieces(slot, appId, shadow.c_str(), chunk, image.data() + chunk, size - chunk, chunk))) return rc;
    if ((rc = WritePieces(slot, appId, shadow.c_str(), 0, image.data(), chunk, chunk))) return rc;
    u32 done = 0;
    if ((rc = WritePieces(slot, appId, e.name, offset, data, length, chunk, &done))) {
        // A range the file does not hold (the file deleted or made anew
        // elsewhere meanwhile): nothing changed, the shadow goes at once.
        if (done == 0 && TargetGone(rc) &&
            GmApduDeleteFile(slot, appId, shadow.c_str(), NameLen(shadow.c_str())) == 0) {
            *m = before;
            StoreMark(mark, *m);
        }
        return rc;
    }
    if ((rc = GmApduDeleteFile(slot, appId, shadow.c_str(), NameLen(shadow.c_str())))) return rc;
    Settled written;
    written.kind = Settled::kReplayed;
    written.range = m->shadowRange;
    AfterSettled(written, m);
    return StoreMark(mark, *m);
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
    if (QvErrorCode rc = Find(call, name, file)) return rc;
    // What a cut-off write left is put right before the file is looked at.
    // Where the card refuses that to this caller, the read or write that
    // follows says why; a token gone meanwhile is said at once.
    std::string mark;
    if (MarkName(call, call.app->name, name, &mark) == 0) {
        MarkState m = ReadMark(mark);
        const QvErrorCode rc = SettleMarked(slot, call, name, mark, &m);
        if (rc != 0 && !QvIsCardStatus(rc)) return rc;
    }
    return 0;
}

QvErrorCode GmTokenFileCreateViaNameEx(u32 slot, u8 app, const char* name, u32 size, u32 readRights,
                                       u32 writeRights, u32* file)
{
    const u32 n = NameLen(name);
    if (n == 0 || n > kNameMax || file == nullptr) return SLOT_ERR_PARAM;
    if (IsObjectFile(name)) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    // A shadow that a write of a file of that name left goes before a new
    // file takes the name: it would be written into the new file.
    std::string mark;
    const bool named = MarkName(call, call.app->name, name, &mark) == 0;
    MarkState m;
    if (named) m = ReadMark(mark);
    if (QvErrorCode rc = SettleMarked(slot, call, name, mark, &m)) return rc;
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
    if (named) QvMarkClear(mark);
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
        // The file's shadow goes first (written into it, when whole): a
        // deletion cut off after it leaves the file as the write made it.
        std::string mark;
        const bool named = MarkName(call, e->appName, e->name, &mark) == 0;
        MarkState m;
        if (named) m = ReadMark(mark);
        rc = SettleMarked(slot, call, e->name, mark, &m);
        if (rc == 0) rc = GmApduDeleteFile(slot, call.AppId(), e->name, NameLen(e->name));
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
    const Range range{offset, offset + length};
    if (MarkName(call, e->appName, e->name, &mark) == 0) {
        MarkState m = ReadMark(mark);
        if (QvErrorCode rc = SettleMarked(slot, call, e->name, mark, &m)) {
            // The card would not let the write be put right (a shadow the
            // caller may not read or whose target it may not write): bytes
            // the write may have torn are not read as data.  A login lacking
            // says so, so that a kept PIN proves it and the read runs again.
            if (!QvIsCardStatus(rc)) return rc;
            if (m.shadowRange.Meets(range)) return rc == QV_SW_NOT_VERIFIED ? rc : SLOT_ERR_TORN_WRITE;
        }
        if (m.torn && m.tornRange.Meets(range)) return SLOT_ERR_TORN_WRITE;
    }
    std::memset(buffer, 0, length);
    return ReadPieces(slot, call.AppId(), e->name, offset, buffer, length, c);
}

QvErrorCode GmTokenFileWrite(u32 slot, u8 app, u32 file, const u8* data, u32 offset, u32 length)
{
    if (data == nullptr || !RangeOk(offset, length)) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    BlkGmFileTag* e = nullptr;
    u32 c = 0;
    if (QvErrorCode rc = BeginTransfer(file, &call, GmTokenFileWriteChunk, &e, &c)) return rc;
    std::string mark;
    if (QvErrorCode rc = MarkName(call, e->appName, e->name, &mark)) return rc;
    MarkState m = ReadMark(mark);
    // A shadow of an earlier write is put right first: written again later,
    // it would undo this one.
    if (QvErrorCode rc = SettleMarked(slot, call, e->name, mark, &m)) return rc;
    const Range range{offset, offset + length};
    if (length > c) {
        bool none = false;
        const QvErrorCode rc = WriteThroughShadow(slot, call, *e, mark, &m, data, offset, length, c, &none);
        if (rc != 0 || !none) return rc;
        // No shadow: marked before the first command, the whole span that
        // may be torn.
        MarkState torn = m;
        torn.torn = true;
        torn.tornRange = m.torn ? m.tornRange.Join(range) : range;
        if (QvErrorCode rc2 = StoreMark(mark, torn)) return rc2;
    }
    u32 done = 0;
    if (QvErrorCode rc = WritePieces(slot, call.AppId(), e->name, offset, data, length, c, &done)) {
        // The card refused the first command: nothing of the range changed.
        if (length > c && done == 0 && QvIsCardStatus(rc)) StoreMark(mark, m);
        return rc;
    }
    // Whole now: only what an earlier cut-off write left outside this range
    // stays marked.
    const bool covered = m.torn && range.Covers(m.tornRange);
    if (covered) m.torn = false;
    return length > c || covered ? StoreMark(mark, m) : 0;
}

QvErrorCode GmTokenFileEnumName(u32 slot, u8 app, char* names, u32* length)
{
    if (length == nullptr) return SLOT_ERR_PARAM;
    FileCall call(slot, app);
    if (call.rc) return call.rc;
    if (names != nullptr) std::memset(names, 0, *length);
    std::vector<char> all(GM_FILE_LIST_MAX + 1, 0);
    u32 n = static_cast<u32>(all.size());
    if (QvErrorCode rc = GmTokenListObjFiles(call.ctx, call.app, 2, all.data(), &n)) return rc;
    // The list the caller gets: neither the object store's files nor the
    // shadows of writes.  A shadow seen is put right where the card lets
    // this caller (its rights), so that every process of every user that
    // lists the files clears up after a cut-off write.
    std::vector<char> shown;
    for (u32 at = 0; at < n && all[at] != 0;) {
        const char* name = all.data() + at;
        const u32 nl = static_cast<u32>(strnlen(name, n - at));
        at += nl + 1;
        if (IsShadowName(name, nl)) {
            Settled s;
            const QvErrorCode rc = SettleShadow(slot, call, std::string(name, nl), nullptr, &s);
            if (rc != 0 && !QvIsCardStatus(rc)) return rc;
            std::string mark;
            if (rc == 0 && !s.target.empty() && MarkName(call, call.app->name, s.target.c_str(), &mark) == 0) {
                MarkState m = ReadMark(mark);
                if (m.shadow) {
                    AfterSettled(s, &m);
                    StoreMark(mark, m);
                }
            }
            continue;
        }
        if (IsObjectFile(name)) continue;
        shown.insert(shown.end(), name, name + nl);
        shown.push_back(0);
    }
    shown.push_back(0);
    return QvGetReturnData(shown.data(), static_cast<u32>(shown.size()), names, length);
}
