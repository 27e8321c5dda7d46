// A second copy of the runtime inside one process, as when the manager tool
// (one copy) loads the token library (another copy).  Everything of the
// runtime stays local to this module; only these entry points are visible.
#include <cstdio>
#include <cstring>

#include "common/QvCommunication.h"
#include "common/QvMutex.h"
#include "common/QvShareMem.h"
#include "common/UnixIpc.h"

#define COPY_API extern "C" __attribute__((visibility("default")))

COPY_API void* CopyFileOpen(const char* path, u32 size, u32* created) { return FileOpen(path, size, false, created); }
COPY_API u32 CopyFileClose(void* info) { return FileClose(static_cast<BlkFileInfoTag*>(info)); }
COPY_API u32 CopyMutexCreate(const char* name, void** h)
{
    return QvMutexCreate(name, reinterpret_cast<QvMutexHandle*>(h));
}
COPY_API u32 CopyMutexWait(void* h, u32 ms) { return QvMutexWait(static_cast<QvMutexHandle>(h), ms); }
COPY_API u32 CopyMutexRelease(void* h) { return QvMutexRelease(static_cast<QvMutexHandle>(h)); }
COPY_API u32 CopyMutexDestroy(void* h) { return QvMutexDestroy(static_cast<QvMutexHandle>(h)); }
COPY_API u32 CopyIpcInit() { return UnixIpcInit(); }
COPY_API u32 CopyIpcDeinit() { return UnixIpcDeinit(); }
// The runtime's OS start and final, and one server channel opened and closed.
COPY_API u32 CopyRuntimeInit() { return QvOsCommonLibInit(); }
COPY_API u32 CopyRuntimeFinal() { return QvOsCommonLibFinal(); }
COPY_API u32 CopyServeAndClose(const char* name)
{
    BlkCommInitParamTag p;
    memset(&p, 0, sizeof p);
    p.type = 1;
    snprintf(p.shm.name, sizeof p.shm.name, "%s", name);
    p.shm.capacity = 4096;
    QvCommHandle h = nullptr;
    const u32 rc = QvCommConnectAsServer(&p, &h);
    return rc != QV_OK ? rc : QvCommDisconnect(h);
}
