/*
 * Keeps a process-wide count of users and runs set-up and tear-down only when that count moves
 * between 0 and 1. The lock is held through the whole of set-up, so a thread calling in meanwhile
 * waits and then finds either a finished library or a count still at 0. The macro at the end
 * stamps out the SM9 entries, which touch neither the count nor the lock.
 */
#include "QvCommonLib.h"

#include "QvCommon.h"
#include "QvShareMem.h"
#include "tinyEcc.h"
#include "tinyRsa.h"

namespace {

u32 gs_u4LibRefCount = 0;
volatile u32 gs_u4LibLock = 0;

struct LockGuard {
    LockGuard() { QvAtomicGetLock(&gs_u4LibLock); }
    ~LockGuard() { QvAtomicReleaseLock(&gs_u4LibLock); }
};

}  // namespace

QvErrorCode QvCommonLibInit()
{
    LockGuard lock;
    if (gs_u4LibRefCount) {
        ++gs_u4LibRefCount;
        return QV_OK;
    }
    QvErrorCode rc = tinyEccAllocGroups();
    if (rc != QV_OK) return rc;
    // A failed OS start-up is reported, not hidden: callers would otherwise
    // go on without IPC and fail later in ways that are hard to trace.
    rc = QvOsCommonLibInit();
    if (rc != QV_OK) {
        // The count is still 0 here, so no later release would free the groups.
        tinyEccFreeGroups();
        return rc;
    }
    gs_u4LibRefCount = 1;
    return QV_OK;
}

QvErrorCode QvCommonLibRelease()
{
    LockGuard lock;
    // Tested before the decrement, because the unsigned count would wrap from 0 to 0xFFFFFFFF.
    if (!gs_u4LibRefCount) return 0xFFFFFFFF;
    if (--gs_u4LibRefCount == 0) {
        QvOsCommonLibFinal();
        tinyEccFreeGroups();
        tinyRsaFlushKeys();
    }
    return QV_OK;
}

#define QV_SM9_UNSUPPORTED(name) \
    QvErrorCode name(...) { return QV_ERR_NOT_SUPPORTED; }
QV_SM9_UNSUPPORTED(QvSm9Init)
QV_SM9_UNSUPPORTED(QvSm9Release)
QV_SM9_UNSUPPORTED(QvSM9GenMasterSignKey)
QV_SM9_UNSUPPORTED(QvSM9GenUserSignKey)
QV_SM9_UNSUPPORTED(QvSM9GenMasterEncKey)
QV_SM9_UNSUPPORTED(QvSM9GenUserEncKey)
QV_SM9_UNSUPPORTED(QvSM9Sign)
QV_SM9_UNSUPPORTED(QvSM9Verify)
QV_SM9_UNSUPPORTED(QvSM9VerifyPre)
QV_SM9_UNSUPPORTED(QvSM9Verify2)
QV_SM9_UNSUPPORTED(QvSM9Enc)
QV_SM9_UNSUPPORTED(QvSM9Dec)
QV_SM9_UNSUPPORTED(QvSM9KeyEncap)
QV_SM9_UNSUPPORTED(QvSM9KeyDecap)
QV_SM9_UNSUPPORTED(QvSM9KeyExA1)
QV_SM9_UNSUPPORTED(QvSM9KeyExB1)
QV_SM9_UNSUPPORTED(QvSM9KeyExA2)
QV_SM9_UNSUPPORTED(QvSM9KeyExB2)
#undef QV_SM9_UNSUPPORTED
