// What every implementation of the smart-token interface shares: the lazy
// start of the provider and its stop, the per-call slot lock and device
// check, and SkfFinishCall, the one place where internal results become the
// interface's result codes.
//
// The per-call pattern of an implementation that takes a handle:
//     u32 lock = 0;
//     u32 rc = SkfAcquireObject(handle, 1, &record, &lock);   // or SkfAcquireDevice
//     if (rc == 0) rc = ...the work through XSlot calls...;
//     return SkfFinishCall("QvSKF_Name", rc, &lock);
#pragma once
#include "common/QvTypes.h"
#include "skf/SkfHandles.h"
#include "skf/SkfTypes.h"

constexpr u32 kSkfForever = 0xFFFFFFFF;

// ---- start and stop ---------------------------------------------------------------------
// Starts the provider when it is stopped; 0 when it runs.  Called by the
// device-level functions that need no handle.
u32 SkfLibInit();
u32 SkfLibFinal();
u32 SkfLibFinalLocked();
bool SkfProviderRunning();

// The process-keyed spin lock around start and stop: a word holding the
// holder's process id; a holder of another process id (a lock copied into a
// child by fork) is cleared.
void SkfInitLock();
void SkfInitUnlock();

// Run by the loader.  Only the process that loaded the library stops the
// provider at unload; a forked child stops nothing.
void SkfOnLoad();
void SkfOnUnload();

// Held by every exported call for its length.  The unload runs at process
// exit too, while threads of the application may still be inside the
// provider: from its start no call goes in (Refused, the export answers
// SAR_NOTINITIALIZEERR), and it stops the provider only once no call is
// left inside.
class SkfCallScope {
public:
    SkfCallScope();
    ~SkfCallScope();
    SkfCallScope(const SkfCallScope&) = delete;
    SkfCallScope& operator=(const SkfCallScope&) = delete;
    bool Refused() const { return refused_; }

private:
    bool refused_;
};

// The host-cipher record, filled at start from the product profile.
struct BlkSkfHostCipherTag {
    u32 size;  // 12
    u32 softAlgId;
    u32 softAlgAllowed;  // 1 when softAlgId is neither SM1 nor SSF33
};
static_assert(sizeof(BlkSkfHostCipherTag) == 12, "the host-cipher record is 12 bytes");
const BlkSkfHostCipherTag* SkfHostCipher();

// ---- the per-call lock word ---------------------------------------------------------------
// Bit 0: this call holds the slot lock; bits 24-31: that slot.
u32 SkfLockSlot(u32 slotId, u32 timeoutMs, u32* lockWord);
u32 SkfUnlockSlot(u32* lockWord);
// The 8-byte identity of the token in a slot, new at every attach.
u32 SkfGetDevIdentity(u32 slotId, u8 identity[8]);

// Resolve, lock the handle's slot, find its record and, with checkDevice,
// check that the slot still holds the token that was connected
// (SAR_DEVICE_REMOVED otherwise).  *record is the table's own record.  A
// handle whose token is known gone (the Slot layer found it so, or the
// listing detached it) answers SAR_DEVICE_REMOVED before any lock, whatever
// checkDevice says, and its record still comes out for the calls that close
// it; the call then holds no slot lock.
u32 SkfAcquireObject(u64 handle, u32 checkDevice, void** record, u32* lockWord);
// The slot of a device handle, for a call that leaves the slot lock to the
// Slot function it calls: SkfResolveHandleSlot's answer, then
// SAR_INVALIDHANDLEERR for a handle of another type, SAR_DEVICE_REMOVED when
// its token is known gone.
u32 SkfResolveDevice(u64 devHandle, u32* slotId);
u32 SkfAcquireDevice(u64 devHandle, u32 checkDevice, u32 timeoutMs, BlkSkfDevTag** record, u32* lockWord);

// The same for a handle that must be of one type: an application or a
// container handle (any other gives SAR_INVALIDHANDLEERR before any lock).
u32 SkfAcquireApp(u64 appHandle, u32 checkDevice, BlkSkfAppTag** record, u32* lockWord);
u32 SkfAcquireCnt(u64 cntHandle, u32 checkDevice, BlkSkfCntTag** record, u32* lockWord);

// The PIN-result convention of the PIN functions: a blocked PIN sets the
// caller's retry count to 0 and becomes SAR_PIN_LOCKED, a wrong one sets the
// tries the card reports and becomes SAR_PIN_INCORRECT; other codes pass.
u32 SkfPinResult(u32 code, ULONG* retryCount);

// Releases the call's slot lock and maps the code.
u32 SkfFinishCall(const char* name, u32 code, u32* lockWord);
// The mapping alone: codes of the interface pass, others by the table.
u32 SkfMapCode(u32 code);

// The mapping table, as data (tests walk it).
struct SkfCodeMapRow {
    u32 first;
    u32 last;
    u32 sar;
};
extern const SkfCodeMapRow kSkfCodeMap[];
extern const u32 kSkfCodeMapRows;
