// Slot functions on token files (plain frame: check, acquire, call, release).
// Those of an application's files (listing, finding, describing, creating,
// reading, writing, deleting) run through SlotWithLogin: a private file
// stays within a login's reach after another process's logout.
#include "slot/SlotFile.h"

#include <cstring>

#include "common/QvCommon.h"
#include "slot/SlotCtx.h"
#include "slot/SlotPin.h"

namespace {
// Scratch sizes the driver fills before the copy-out.
constexpr u32 kFileEnumMax = 512;
// Large enough for kFileEnumMax names of kSlotFileNameMax characters, each followed by its NUL,
// plus the final NUL: 512 * 33 + 1 = 16897.
constexpr u32 kFileNamesBuffer = 16897;

// 1..32 characters; the scan stops at 33 so an unterminated name is never
// read past that bound.
bool NameOk(const char* name)
{
    if (name == nullptr) return false;
    const size_t n = strnlen(name, kSlotFileNameMax + 1);
    return n >= 1 && n <= kSlotFileNameMax;
}

// An application handle packs both numbers, so 0x0203 is application 2 on slot 3. The cast keeps
// the low 8 bits of the index.
u8 App(u32 handle) { return static_cast<u8>(SlotHandleAppIndex(handle)); }
u32 Slot(u32 handle) { return SlotHandleSlotId(handle); }

}  // namespace

QV_EXPORT u32 SlotFileCreate(u32 slotId, const void* attributes, u32 value)
{
    if (attributes == nullptr || value == 0) return SLOT_ERR_PARAM;
    u32 first;
    // No alignment is promised for attributes, so its first u32 is copied out rather than read
    // through a cast pointer. It must be 1 or 2, the same two values SlotFileCreateViaName accepts
    // as kind; nothing past these four bytes is checked here.
    std::memcpy(&first, attributes, sizeof(first));
    if (first != 1 && first != 2) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slotId);
    // g.rc has to be tested before g-> is used, because the driver operations are reached through
    // the acquired context. The guard stays in scope across the driver call, so the context is
    // held until the function returns.
    if (g.rc) return g.rc;
    return SlotOp(g->ops.FileCreate, slotId, attributes, value);
}

QV_EXPORT u32 SlotFileDelete(u32 appHandle, u32 file)
{
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    // The driver call is passed as a lambda so that it runs inside SlotWithLogin's handling for
    // this application. g outlives the lambda, which makes the capture by reference valid.
    return SlotWithLogin(Slot(appHandle), App(appHandle),
                         [&] { return SlotOp(g->ops.FileDelete, Slot(appHandle), App(appHandle), file); });
}

QV_EXPORT u32 SlotFileFind(u32 slotId, u16 fileId, u32* file)
{
    if (file == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.FileFind, slotId, fileId, file);
}

QV_EXPORT u32 SlotFileGetAttr(u32 slotId, u32 file, u8* attributes)
{
    if (attributes == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.FileGetAttr, slotId, file, attributes);
}

QV_EXPORT u32 SlotFileRead(u32 appHandle, u32 file, u8* buffer, u32 offset, u32 length)
{
    // A zero length is an error here, not an empty read. offset is passed on unchecked, and buffer
    // must have room for length bytes, since no scratch copy stands in between.
    if (buffer == nullptr || length == 0) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        return SlotOp(g->ops.FileRead, Slot(appHandle), App(appHandle), file, buffer, offset, length);
    });
}

QV_EXPORT u32 SlotFileWrite(u32 appHandle, u32 file, const u8* data, u32 offset, u32 length)
{
    if (data == nullptr || length == 0) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        return SlotOp(g->ops.FileWrite, Slot(appHandle), App(appHandle), file, data, offset, length);
    });
}

QV_EXPORT u32 SlotFileCreateViaName(u32 slotId, const char* name, u32 size, u32 kind, u32* file)
{
    if (!NameOk(name) || file == nullptr || size == 0 || (kind != 1 && kind != 2)) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.FileCreateViaName, slotId, name, size, kind, file);
}

QV_EXPORT u32 SlotFileEnum(u32 slotId, u32 kind, u32* ids, u32* count)
{
    if (count == nullptr || (kind != 1 && kind != 2)) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    u32 scratch[kFileEnumMax] = {};
    // n is the capacity going in and the count coming out. The list lands in scratch first, so the
    // caller's ids stay untouched if the driver fails or reports more than 512.
    u32 n = kFileEnumMax;
    if (u32 rc = SlotOp(g->ops.FileEnum, slotId, kind, scratch, &n)) return rc;
    if (n > kFileEnumMax) return SLOT_ERR_PARAM;  // a driver that overstates its count
    return QvGetReturnCount(scratch, n, ids, count, sizeof(u32));
}

QV_EXPORT u32 SlotFileGetName(u32 appHandle, u32 file, char* name, u32* length)
{
    if (length == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    char scratch[QV_TOKEN_FILENAME_SIZE] = {};
    u32 n = sizeof(scratch);
    if (u32 rc = SlotOp(g->ops.FileGetName, Slot(appHandle), App(appHandle), file, scratch, &n)) return rc;
    if (n > sizeof(scratch)) return SLOT_ERR_PARAM;
    return QvGetReturnData(scratch, n, name, length);
}

// readRights and writeRights are handed on as they come, unlike the kind of SlotFileCreateViaName,
// which has to be 1 or 2.
QV_EXPORT u32 SlotFileCreateViaNameEx(u32 appHandle, const char* name, u32 size, u32 readRights,
                                      u32 writeRights, u32* file)
{
    if (!NameOk(name) || file == nullptr || size == 0) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        return SlotOp(g->ops.FileCreateViaNameEx, Slot(appHandle), App(appHandle), name, size, readRights,
                      writeRights, file);
    });
}

QV_EXPORT u32 SlotFileGetAttrEx(u32 appHandle, u32 file, u8* attributes)
{
    if (attributes == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        return SlotOp(g->ops.FileGetAttrEx, Slot(appHandle), App(appHandle), file, attributes);
    });
}

QV_EXPORT u32 SlotFileFindEx(u32 appHandle, const char* name, u32* file)
{
    if (!NameOk(name) || file == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle),
                         [&] { return SlotOp(g->ops.FileFindEx, Slot(appHandle), App(appHandle), name, file); });
}

QV_EXPORT u32 SlotFileEnumName(u32 appHandle, char* names, u32* length)
{
    if (length == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    char* buffer = nullptr;
    // A zero return with a null buffer also counts as failure. From here on the function must not
    // return before QvMemFree, so later errors are collected in rc.
    if (QvMemAlloc(reinterpret_cast<void**>(&buffer), nullptr, kFileNamesBuffer) != 0 || buffer == nullptr)
        return QV_ERR_NO_MEMORY;
    u32 n = kFileNamesBuffer;
    u32 rc = SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        // The driver call overwrites n with a length. Setting it back on each run means that a
        // repeated call would be offered the full 16897 bytes, not the length left by the run
        // before.
        n = kFileNamesBuffer;
        return SlotOp(g->ops.FileEnumName, Slot(appHandle), App(appHandle), buffer, &n);
    });
    // The copy-out has to come before QvMemFree, as it reads buffer. An n of 16898 or more is
    // refused, because the copy would run past the allocation.
    if (rc == 0) rc = n > kFileNamesBuffer ? SLOT_ERR_PARAM : QvGetReturnData(buffer, n, names, length);
    QvMemFree(&buffer);
    return rc;
}
