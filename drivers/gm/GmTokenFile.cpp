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
#include "common/QvNews.h"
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
    if (handle == 0) return nullptr;  // never given out: the list's notes (below) have it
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
    // The token's device information, read once a call: a settle that
    // deletes a shadow drops the driver's copy (the free space changed),
    // and the call's later steps need none of what changed.
    QvErrorCode DevInfo(const BlkGmDevInfoTag** out) const
    {
        if (!devInfoRead) {
            BlkGmDevInfoTag* di = nullptr;
            if (QvErrorCode rc = GmTokenLoadDevInfo(ctx->device, ctx->image, &di)) return rc;
            devInfo = *di;
            devInfoRead = true;
        }
        *out = &devInfo;
        return 0;
    }

private:
    mutable BlkGmDevInfoTag devInfo{};
    mutable bool devInfoRead = false;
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
    const BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = call->DevInfo(&di)) return rc;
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
// may not read the target cannot read the shadow).  The shadow takes a head
// (the target, the range, the size of the write's pieces, a digest of all
// the shadow holds), a digest of each piece of the range as it was before
// the write (read first), and the new bytes; the command that completes it
// carries the head and comes last, so that the shadow is whole from the
// moment that command is answered and stands for the write.  Then the
// target's range is written, from its last piece to its first, and the
// shadow deleted.
//
// A shadow found later is settled before its file is read, written,
// deleted or made again, and where the application's files are listed.
// One that is not whole is deleted: the target was not touched yet.  A
// whole one is held against what the target's range holds now: pieces as
// they were before the write up to some piece, the write's new bytes from
// there to the last (what the write leaves wherever it is cut), are
// finished from the shadow, which then goes; a range holding anything else
// was written since by a program that did not settle first (one without
// this library, say), and that write stands: the file is left as it is and
// the shadow goes.  Only what the card gives is evidence: a read it refuses
// or cuts short leaves the shadow and answers why, and a shadow is dropped
// on bytes the card gave alike twice, never on one answer.  Each step is
// safe to repeat when it is cut off in turn: the finish writes in the
// write's own order.
//
// A process learns of a shadow from a mark (common/QvMark.h) that its
// user's write leaves from before the shadow is made to after it is gone,
// read at every use of the file; and from the card, where another user or
// another machine left it: at its first use of a file of the application
// since it last dropped what it knew of the token (the token attached
// again, another program's change heard of), it lists the application's
// files once, and any listing of them settles what it finds.  A write of
// more than one command that finds a shadow in its way settles it too.
// Where the card makes no shadow (no room for it, no right to make files or
// to read the range, or a command too small for its head), the write goes
// straight to the file and the mark keeps its range as torn until a write
// covers it again or the file is deleted: a read of bytes in that range
// reports it.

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
    const BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = call.DevInfo(&di)) return rc;
    *mark = "filewrite." + QvMarkHex(di->mediaId, std::min<size_t>(di->mediaIdLen, sizeof di->mediaId)) + "." +
            QvMarkHex(appName, strnlen(appName, kNameMax)) + "." + QvMarkHex(name, NameLen(name));
    return 0;
}

// The head of a shadow.  Integers big-endian: the card may be read on any
// host.  The digest covers every byte after it, so that only a shadow whose
// every byte the write put there stands for it.
#pragma pack(push, 1)
struct BlkGmShadowHeadTag {
    u8 digest[32];    // SM3 of all that follows in the shadow
    char magic[4];    // "QVSW"
    u8 version;       // 2
    u8 nameLen;       // the target's name: 1..32 bytes
    u8 piece[2];      // the write's pieces: bytes of the target per write command
    char name[32];    // the target's name, zero-padded
    u8 offset[4];     // where the new bytes go in the target
    u8 length[4];     // how many
};
#pragma pack(pop)
static_assert(sizeof(BlkGmShadowHeadTag) == 80, "a shadow's head is 80 bytes");
static_assert(offsetof(BlkGmShadowHeadTag, magic) == 32 && offsetof(BlkGmShadowHeadTag, piece) == 38 &&
                  offsetof(BlkGmShadowHeadTag, name) == 40 && offsetof(BlkGmShadowHeadTag, offset) == 72,
              "the shadow head's fields stand where the card keeps them");
constexpr u32 kHead = sizeof(BlkGmShadowHeadTag);
// An SM3 digest: the head's, and each old piece's.
constexpr u32 kDigest = sizeof(BlkGmShadowHeadTag{}.digest);
constexpr char kShadowMagic[4] = {'Q', 'V', 'S', 'W'};
constexpr u8 kShadowVersion = 2;
// Bytes of the target name's SM3 in a shadow's name, in hex after the prefix.
constexpr u32 kShadowHashBytes = 12;
constexpr u32 kShadowNameLen = sizeof(GM_SHADOW_FILE_PREFIX) - 1 + 2 * kShadowHashBytes;
static_assert(kShadowNameLen <= kNameMax, "a shadow's name is a card file name");

// Where things stand in the shadow of a write of length bytes in pieces of
// piece bytes: the head, the digest of each piece as the range held it
// before the write, then the new bytes.
struct ShadowLayout {
    u32 piece, length, pieces;
    ShadowLayout(u32 pieceBytes, u32 bytes) : piece(pieceBytes), length(bytes), pieces((bytes + piece - 1) / piece) {}
    u32 Fresh() const { return kHead + pieces * kDigest; }
    u64 Size() const { return static_cast<u64>(Fresh()) + length; }
    u32 At(u32 k) const { return k * piece; }
    u32 Bytes(u32 k) const { return std::min(piece, length - k * piece); }
};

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

// The shadow's whole content, of a write of data over the bytes old.
std::vector<u8> ShadowImage(const char* target, u32 offset, u32 piece, const u8* old, const u8* data, u32 length)
{
    const ShadowLayout at(piece, length);
    std::vector<u8> image(at.Size(), 0);
    BlkGmShadowHeadTag head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(head.magic, kShadowMagic, sizeof head.magic);
    head.version = kShadowVersion;
    head.nameLen = static_cast<u8>(NameLen(target));
    head.piece[0] = static_cast<u8>(piece >> 8);
    head.piece[1] = static_cast<u8>(piece);
    std::memcpy(head.name, target, head.nameLen);
    PutBe32(head.offset, offset);
    PutBe32(head.length, length);
    std::memcpy(image.data(), &head, kHead);
    for (u32 k = 0; k < at.pieces; ++k)
        QvHashData(QV_HASH_SM3, old + at.At(k), at.Bytes(k), image.data() + kHead + k * kDigest);
    std::memcpy(image.data() + at.Fresh(), data, length);
    QvHashData(QV_HASH_SM3, image.data() + kDigest, static_cast<u32>(image.size() - kDigest), image.data());
    return image;
}

// A read that the card answered short of what was asked: a file shorter
// than the read, or an answer gone wrong.
bool CutShort(QvErrorCode rc) { return rc == SLOT_ERR_SHORT_READ || rc == QvCardStatus(0x6B00); }

// Bytes [offset, offset + length) of a file read whole, for a settle to
// judge by.  *gone is set, and nothing read, where the card's information
// on the file says it is not there or ends before the range (made again
// shorter): its own word, where a refusal or a short answer proves nothing.
QvErrorCode ReadHeld(u32 slot, u16 appId, const char* name, u32 offset, u8* out, u32 length, u32 chunk, bool* gone)
{
    *gone = false;
    const QvErrorCode rc = ReadPieces(slot, appId, name, offset, out, length, chunk);
    if (rc != QV_SW_NO_FILE && !CutShort(rc)) return rc;
    BlkGmFileAttrTag attr;
    std::memset(&attr, 0, sizeof attr);
    const QvErrorCode info = GmApduGetFileInfo(slot, appId, name, NameLen(name), &attr);
    *gone = info == QV_SW_NO_FILE || (info == 0 && attr.size < offset + length);
    return *gone ? 0 : rc;
}

// What a shadow found on the card comes to, by the bytes the card gave of
// it and of its target's range.
struct ShadowLook {
    enum Kind {
        kNone,        // no shadow of that name
        kUnfinished,  // its head never written: the target untouched
        kForeign,     // no whole shadow of a write: a head or digest that does not hold
        kOthers,      // whole, of another file than the one asked about
        kGone,        // whole, its target gone or shorter than the range
        kChanged,     // whole, the range written since by someone else
        kFinish,      // whole, the range as the write left it
    } kind = kNone;
    std::string target;
    Range range;
    u32 piece = 0;
    std::vector<u8> shadow, held;  // as read
    u32 due = 0;                   // kFinish: the range's first bytes still to write
    bool Same(const ShadowLook& o) const { return kind == o.kind && shadow == o.shadow && held == o.held; }
};

// Whether the range holds what the write leaves wherever it is cut: pieces
// as they were before it, then the new ones to the last (the write goes
// from its last piece to its first, one command each).  *due: the bytes of
// the old pieces, which a finish writes.
bool HeldByTheWrite(const ShadowLayout& at, const u8* digests, const u8* fresh, const u8* held, u32* due)
{
    u32 firstNew = at.pieces;  // the new pieces run from here to the last
    while (firstNew > 0) {
        const u32 k = firstNew - 1;
        if (std::memcmp(held + at.At(k), fresh + at.At(k), at.Bytes(k)) != 0) break;
        firstNew = k;
    }
    for (u32 k = 0; k < firstNew; ++k) {
        u8 d[QV_HASH_MAX_DIGEST] = {};
        QvHashData(QV_HASH_SM3, held + at.At(k), at.Bytes(k), d);
        if (std::memcmp(d, digests + k * kDigest, kDigest) != 0) return false;
    }
    *due = firstNew == at.pieces ? at.length : at.At(firstNew);
    return true;
}

// Reads the shadow of that name and, when it is whole, its target's range.
// With a target given, a whole shadow of another file (names whose digests
// meet) is kOthers and its target not read.
QvErrorCode LookAtShadow(u32 slot, const FileCall& call, const std::string& shadow, const char* target, u32 chunk,
                         ShadowLook* out)
{
    *out = ShadowLook();
    const u16 appId = call.AppId();
    out->shadow.assign(kHead, 0);
    QvErrorCode rc = ReadPieces(slot, appId, shadow.c_str(), 0, out->shadow.data(), kHead, chunk);
    if (rc == QV_SW_NO_FILE) return 0;
    out->kind = ShadowLook::kForeign;
    if (CutShort(rc)) return 0;
    if (rc) return rc;
    // The card gives a new file zeros: the head is still zero until the
    // write's last command to the shadow.
    if (std::all_of(out->shadow.begin(), out->shadow.end(), [](u8 b) { return b == 0; })) {
        out->kind = ShadowLook::kUnfinished;
        return 0;
    }
    BlkGmShadowHeadTag head;
    std::memcpy(&head, out->shadow.data(), kHead);
    const u32 offset = GetBe32(head.offset), length = GetBe32(head.length);
    const u32 piece = static_cast<u32>(head.piece[0]) << 8 | head.piece[1];
    const bool named =
        head.nameLen != 0 && head.nameLen <= kNameMax && strnlen(head.name, head.nameLen) == head.nameLen;
    if (std::memcmp(head.magic, kShadowMagic, sizeof head.magic) != 0 || head.version != kShadowVersion || !named ||
        piece == 0 || !RangeOk(offset, length))
        return 0;
    const ShadowLayout at(piece, length);
    if (at.Size() > kOffsetLimit) return 0;
    out->shadow.resize(at.Size());
    rc = ReadPieces(slot, appId, shadow.c_str(), kHead, out->shadow.data() + kHead, static_cast<u32>(at.Size() - kHead),
                    chunk);
    if (CutShort(rc)) return 0;
    if (rc) return rc;
    u8 d[QV_HASH_MAX_DIGEST] = {};
    QvHashData(QV_HASH_SM3, out->shadow.data() + kDigest, static_cast<u32>(out->shadow.size() - kDigest), d);
    out->target.assign(head.name, head.nameLen);
    // A whole shadow under a name that is not its target's was not made by
    // a write: nothing it says is taken.
    if (std::memcmp(d, head.digest, kDigest) != 0 || ShadowName(out->target.c_str()) != shadow) return 0;
    out->range = {offset, offset + length};
    out->piece = piece;
    if (target != nullptr && out->target != target) {
        out->kind = ShadowLook::kOthers;
        return 0;
    }
    out->held.assign(length, 0);
    bool gone = false;
    if ((rc = ReadHeld(slot, appId, out->target.c_str(), offset, out->held.data(), length, chunk, &gone))) return rc;
    if (gone) {
        out->kind = ShadowLook::kGone;
        out->held.clear();
        return 0;
    }
    const u8* digests = out->shadow.data() + kHead;
    const u8* fresh = out->shadow.data() + at.Fresh();
    out->kind = HeldByTheWrite(at, digests, fresh, out->held.data(), &out->due) ? ShadowLook::kFinish
                                                                                : ShadowLook::kChanged;
    return 0;
}

// What was found of a shadow and done with it.
struct Settled {
    enum Kind { kNone, kDropped, kReplayed, kOthers } kind = kNone;
    std::string target;  // the file it stood for (read from a whole head)
    Range range;         // the write's range, which the file holds now (kReplayed)
    // The target's range holds one write's bytes whole, or the shadow is
    // none of the file's: true even where the card then refused the settle.
    bool intact = false;
};

// Whether the card keeps a shadow from this caller (its rights, a login
// lacking, a failing memory, answers that do not agree), as opposed to the
// token gone or the process short of memory.
bool Stays(QvErrorCode rc) { return QvIsCardStatus(rc) || rc == SLOT_ERR_TORN_WRITE; }

// Settles the shadow of that name (see above).  With a target given, a
// whole shadow of another file is left to that file (kOthers).  A card that
// refuses a step leaves the shadow where it is and answers why; answers
// that do not agree leave it too (SLOT_ERR_TORN_WRITE).
QvErrorCode SettleShadow(u32 slot, const FileCall& call, const std::string& shadow, const char* target, Settled* out)
{
    *out = Settled();
    const BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = call.DevInfo(&di)) return rc;
    const u32 readChunk = GmTokenFileReadChunk(di->maxCommandData);
    const u32 writeChunk = GmTokenFileWriteChunk(di->maxCommandData);
    if (readChunk == 0 || writeChunk == 0) return SLOT_ERR_PARAM;
    ShadowLook look;
    if (QvErrorCode rc = LookAtShadow(slot, call, shadow, target, readChunk, &look)) return rc;
    out->target = look.target;
    out->range = look.range;
    switch (look.kind) {
    case ShadowLook::kNone: out->intact = true; return 0;
    case ShadowLook::kOthers:
        out->intact = true;
        out->kind = Settled::kOthers;
        return 0;
    case ShadowLook::kForeign:
    case ShadowLook::kChanged: {
        // Dropped only on what the card gives alike once more: an answer
        // gone wrong is no later write.
        ShadowLook again;
        if (QvErrorCode rc = LookAtShadow(slot, call, shadow, target, readChunk, &again)) return rc;
        if (!again.Same(look)) return SLOT_ERR_TORN_WRITE;
        out->intact = true;
        break;
    }
    case ShadowLook::kFinish: {
        // In the write's own pieces and order: a finish cut off in turn
        // leaves what the write would have.
        const u32 length = look.range.to - look.range.from;
        const u8* fresh = look.shadow.data() + ShadowLayout(look.piece, length).Fresh();
        // Before the finish the range holds one write's bytes whole where
        // none or all of it is new.
        out->intact = look.due == 0 || look.due == length;
        if (look.due != 0) {
            if (QvErrorCode rc = WritePieces(slot, call.AppId(), look.target.c_str(), look.range.from, fresh,
                                             look.due, std::min(look.piece, writeChunk)))
                return rc;
        }
        out->intact = true;
        break;
    }
    case ShadowLook::kUnfinished:
    case ShadowLook::kGone: out->intact = true; break;
    }
    out->kind = look.kind == ShadowLook::kFinish ? Settled::kReplayed : Settled::kDropped;
    const QvErrorCode rc = GmApduDeleteFile(slot, call.AppId(), shadow.c_str(), NameLen(shadow.c_str()));
    // The card's free space changed.
    GmTokenDevInfoChanged(call.ctx);
    return rc == QV_SW_NO_FILE ? 0 : rc;
}

// What a settled shadow leaves of its target's mark: none of the shadow,
// and no torn bytes where the file holds the write's bytes now.
void AfterSettled(const Settled& s, MarkState* m)
{
    m->shadow = false;
    if (s.kind == Settled::kReplayed && m->torn && s.range.Covers(m->tornRange)) m->torn = false;
}

// The shadow the mark of a file says may stand for a write settled, and
// the mark with it.
QvErrorCode SettleMarked(u32 slot, const FileCall& call, const char* name, const std::string& mark, MarkState* m)
{
    if (!m->shadow) return 0;
    Settled s;
    if (QvErrorCode rc = SettleShadow(slot, call, ShadowName(name), name, &s)) return rc;
    AfterSettled(s, m);
    return StoreMark(mark, *m);
}

// ---- what this process knows of the application's shadows -------------------------------------
// Beside the handles it gave out, the file list keeps records without one
// (handle 0, never given out): per application, one with no name once its
// files were listed and their shadows settled, and one named after each
// shadow the card kept from this caller then or later.  They go with the
// list whenever the process drops what it knew of the token (another
// program's change heard of, the token attached again, the application
// gone), so that the next use looks at the card again.
int ByNote(void* item, void* key)
{
    const auto* e = static_cast<const BlkGmFileTag*>(item);
    const auto* k = static_cast<const BlkGmFileTag*>(key);
    return e->handle == 0 && SameName(e->name, k->name) && SameName(e->appName, k->appName) ? 0 : 1;
}

BlkGmFileTag NoteOf(const FileCall& call, const char* name)
{
    BlkGmFileTag e;
    std::memset(&e, 0, sizeof(e));
    std::memcpy(e.name, name, NameLen(name));
    std::memcpy(e.appName, call.app->name, strnlen(call.app->name, kNameMax));
    return e;
}

// Client files have names that are neither empty nor a shadow's: a search
// by name finds only the note.
bool Noted(const FileCall& call, const char* name)
{
    Search s{0, name, call.app->name, nullptr};
    QvListForEach(call.ctx->fileList, Visit, &s);
    return s.found != nullptr;
}

QvErrorCode Note(const FileCall& call, const char* name)
{
    if (Noted(call, name)) return 0;
    BlkGmFileTag e = NoteOf(call, name);
    return QvListPrepend(call.ctx->fileList, &e);
}

void Unnote(const FileCall& call, const char* name)
{
    BlkGmFileTag key = NoteOf(call, name);
    QvListRemoveAll(call.ctx->fileList, &key, ByNote);
}

// What a listing made of the shadow of the file a call is about.
struct OwnShadow {
    std::string name;
    bool seen = false;
    QvErrorCode rc = 0;
    bool intact = false;
};

// A shadow seen in a listing settled where the card lets this caller (its
// rights), and its target's mark with it; one the card keeps is noted.
QvErrorCode SettleListed(u32 slot, const FileCall& call, const std::string& shadow, OwnShadow* own)
{
    Settled s;
    const QvErrorCode rc = SettleShadow(slot, call, shadow, nullptr, &s);
    if (own != nullptr && own->name == shadow) {
        own->seen = true;
        own->rc = rc;
        own->intact = s.intact;
    }
    if (rc != 0) return Stays(rc) ? Note(call, shadow.c_str()) : rc;
    Unnote(call, shadow.c_str());
    std::string mark;
    if (s.kind != Settled::kNone && !s.target.empty() &&
        MarkName(call, call.app->name, s.target.c_str(), &mark) == 0) {
        MarkState m = ReadMark(mark);
        if (m.shadow) {
            AfterSettled(s, &m);
            StoreMark(mark, m);
        }
    }
    return 0;
}

// The application's files as the card lists them, their shadows settled;
// the names but the object store's files and the shadows in *shown when
// given (each ending in a zero byte), what became of own's shadow in *own.
QvErrorCode ListAndSettle(u32 slot, const FileCall& call, std::vector<char>* shown, OwnShadow* own = nullptr)
{
    std::vector<char> all(GM_FILE_LIST_MAX + 1, 0);
    u32 n = static_cast<u32>(all.size());
    if (QvErrorCode rc = GmTokenListObjFiles(call.ctx, call.app, 2, all.data(), &n)) return rc;
    for (u32 at = 0; at < n && all[at] != 0;) {
        const char* name = all.data() + at;
        const u32 nl = static_cast<u32>(strnlen(name, n - at));
        at += nl + 1;
        if (IsShadowName(name, nl)) {
            if (QvErrorCode rc = SettleListed(slot, call, std::string(name, nl), own)) return rc;
        } else if (shown != nullptr && !IsObjectFile(name)) {
            shown->insert(shown->end(), name, name + nl);
            shown->push_back(0);
        }
    }
    return Note(call, "");
}

// Before a file is read, written, deleted or made: the application's files
// looked at on the card once (see above), and what a cut-off write left of
// this one settled, found there, by the mark or by a note.  Where the card
// keeps the shadow from this caller, its answer is the result and the
// shadow is tried again at the next use; *intact then says whether the
// file's range holds one write's bytes whole all the same.
QvErrorCode SettleBeforeUse(u32 slot, const FileCall& call, const char* name, std::string* mark, MarkState* m,
                            bool* intact = nullptr)
{
    if (intact) *intact = false;
    OwnShadow own;
    own.name = ShadowName(name);
    if (!Noted(call, "")) {
        if (QvErrorCode rc = ListAndSettle(slot, call, nullptr, &own)) return rc;
    }
    if (QvErrorCode rc = MarkName(call, call.app->name, name, mark)) return rc;
    *m = ReadMark(*mark);
    if (own.seen && own.rc != 0) {
        if (intact) *intact = own.intact;
        return own.rc;
    }
    if (!m->shadow && !Noted(call, own.name.c_str())) return 0;
    Settled s;
    if (QvErrorCode rc = SettleShadow(slot, call, own.name, name, &s)) {
        if (intact) *intact = s.intact;
        if (Stays(rc)) Note(call, own.name.c_str());
        return rc;
    }
    Unnote(call, own.name.c_str());
    if (!m->shadow) return 0;
    AfterSettled(s, m);
    return StoreMark(*mark, *m);
}

// Whether a card's refusal of a write says the target is not the file the
// shadow was made for: gone, or made again shorter.
bool TargetGone(QvErrorCode rc)
{
    return rc == QV_SW_NO_FILE || rc == QvCardStatus(0x6A84) || rc == QvCardStatus(0x6B00);
}

// The write through a shadow.  Where the card makes none, *none is set (and
// the mark is as it was): the caller writes straight to the file.
QvErrorCode WriteThroughShadow(u32 slot, const FileCall& call, const BlkGmFileTag& e, const std::string& mark,
                               MarkState* m, const u8* data, u32 offset, u32 length, u32 chunk, bool* none)
{
    const ShadowLayout layout(chunk, length);
    *none = chunk < kHead || layout.Size() > kOffsetLimit;
    if (*none) return 0;
    const u16 appId = call.AppId();
    // What the range holds now, for the shadow to tell the write's own
    // bytes from a later write's.  A range the caller may not read, or
    // that the file does not hold, makes no shadow: the write goes
    // straight (and one past the file's end changes nothing).
    const BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = call.DevInfo(&di)) return rc;
    std::vector<u8> old(length, 0);
    QvErrorCode rc = ReadPieces(slot, appId, e.name, offset, old.data(), length,
                                GmTokenFileReadChunk(di->maxCommandData));
    if (rc != 0) {
        *none = QvIsCardStatus(rc) || rc == SLOT_ERR_SHORT_READ;
        return *none ? 0 : rc;
    }
    // The machine's other users hear of the write before its shadow is
    // there, not only as the call ends, which a program killed meanwhile
    // never reaches: a program of theirs that looked at the application's
    // files already looks again at its next call.  The call's end tells
    // them too, and says so where the news cannot be left.
    if (call.ctx->newsKey[0] != 0) QvNewsAnnounce(call.ctx->newsKey, kQvNewsWrite);
    const std::string shadow = ShadowName(e.name);
    const MarkState before = *m;
    m->shadow = true;
    m->shadowRange = {offset, offset + length};
    if ((rc = StoreMark(mark, *m))) return rc;
    const u32 size = static_cast<u32>(layout.Size());
    auto create = [&] {
        return GmApduCreateFile(slot, appId, shadow.c_str(), size, e.readRights, e.writeRights, call.app->extended);
    };
    rc = create();
    if (rc == QV_SW_EXISTS) {
        // A shadow that no mark of this user named and no look at the card
        // found: left since.  Settled first (a card that will not let this
        // caller do so keeps this write off the file), then made afresh.
        Settled s;
        if ((rc = SettleShadow(slot, call, shadow, e.name, &s))) {
            *m = before;
            StoreMark(mark, *m);
            return rc;
        }
        rc = s.kind == Settled::kOthers ? QV_SW_EXISTS : create();
    }
    if (QvIsCardStatus(rc)) {
        // The card made no shadow: no room for it, or no right to make files.
        *m = before;
        *none = true;
        return StoreMark(mark, *m);
    }
    if (rc) return rc;
    // The head goes last, with the first bytes after it, in one command:
    // the shadow is whole when that command is answered, and not before.
    const std::vector<u8> image = ShadowImage(e.name, offset, chunk, old.data(), data, length);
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
    // file takes the name: its file is gone, and a new file that held what
    // the old one did before the write would take the write's bytes.
    std::string mark;
    MarkState m;
    if (QvErrorCode rc = SettleBeforeUse(slot, call, name, &mark, &m)) return rc;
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
    QvMarkClear(mark);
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
        MarkState m;
        rc = SettleBeforeUse(slot, call, e->name, &mark, &m);
        if (rc == 0) rc = GmApduDeleteFile(slot, call.AppId(), e->name, NameLen(e->name));
        if (rc == 0) QvMarkClear(mark);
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
    MarkState m;
    bool intact = false;
    if (QvErrorCode rc = SettleBeforeUse(slot, call, e->name, &mark, &m, &intact)) {
        // The card would not let the write be settled (a shadow the caller
        // may not read, or whose target it may not write): unless the file
        // holds one write's bytes whole all the same, bytes the write may
        // have torn are not read as data.  A login lacking says so, so that
        // a kept PIN proves it and the read runs again.
        if (!QvIsCardStatus(rc)) return rc;
        if (!intact) return rc == QV_SW_NOT_VERIFIED ? rc : SLOT_ERR_TORN_WRITE;
    }
    if (m.torn && m.tornRange.Meets(Range{offset, offset + length})) return SLOT_ERR_TORN_WRITE;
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
    MarkState m;
    // A shadow of an earlier write is settled first, whatever this write's
    // size: settled later, it would find this write's bytes in its range.
    if (QvErrorCode rc = SettleBeforeUse(slot, call, e->name, &mark, &m)) return rc;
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
    // The list the caller gets: neither the object store's files nor the
    // shadows of writes.  A shadow seen is settled where the card lets this
    // caller (its rights), so that every process of every user that lists
    // the files clears up after a cut-off write.
    std::vector<char> shown;
    if (QvErrorCode rc = ListAndSettle(slot, call, &shown)) return rc;
    shown.push_back(0);
    return QvGetReturnData(shown.data(), static_cast<u32>(shown.size()), names, length);
}
