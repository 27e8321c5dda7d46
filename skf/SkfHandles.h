// The provider's handles: every handle an application holds is a small
// number (type << 24 | 24-bit serial) that one of seven process-local tables
// resolves to the Slot-layer identifiers it stands for and to its ancestors,
// so that closing a device, an application or a container closes every
// handle below it.
//
// One mutex guards all seven tables.  Lock order: a caller that holds a slot
// lock may take the table mutex; the table mutex is never held while a slot
// lock is taken or a token is called.
#pragma once
#include "common/QvTypes.h"
#include "skf/SkfTypes.h"

enum SkfHandleType : u32 {
    kSkfDev = 0,
    kSkfApp = 1,
    kSkfCnt = 2,
    kSkfHash = 3,
    kSkfKey = 4,
    kSkfMac = 5,
    kSkfAgreement = 6,
};
constexpr u32 kSkfHandleTypes = 7;

constexpr u32 SkfHandleTypeOf(u64 handle) { return static_cast<u32>(handle >> 24) & 0xFF; }
inline u64 SkfHandleValue(HANDLE h) { return static_cast<u64>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE SkfHandleOf(u64 value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

// Records, each beginning with its handle.  A lookup hands out the table's
// own record, which the caller may change in place while it holds the slot
// lock of its call.
struct BlkSkfDevTag {
    u64 handle;
    u32 slotId;
    u8 identity[8];  // the slot's attach identity when the device was connected
    bool removed;    // the token connected is known gone (SkfMarkSlotRemoved)
};
struct BlkSkfAppTag {
    u64 handle;
    u64 devHandle;
    u32 slotId;
    char name[33];
    u32 slotAppId;
};
struct BlkSkfCntTag {
    u64 handle;
    u64 devHandle;
    u64 appHandle;
    u32 slotId;
    u32 slotAppId;
    u32 slotCntId;
};
struct BlkSkfHashTag {
    u64 handle;
    u64 devHandle;
    u32 slotHash;  // 0 once released
    u32 slotId;
    u32 hashAlg;
    u32 zPending;  // 1 while the SM2 Z value still has to be fed to the hash
    u8 z[32];
};
struct BlkSkfKeyTag {
    u64 handle;
    u64 devHandle;
    u64 appHandle;  // 0 for a key made with SKF_SetSymmKey
    u64 cntHandle;  // 0 for the same
    u32 slotId;
    u32 slotAlg;
    u32 slotMode;
    u32 padding;
    u32 keyLen;  // 0 when the host does not know the key value
    u8 key[32];
    u8 carry[32];
    u32 carryLen;
    u32 hostCipher;  // 1: ECB encryption runs on the host
    u64 slotKey;     // 0 when the key exists only on the host
};
struct BlkSkfMacTag {
    u64 handle;
    u64 keyHandle;
    u64 devHandle;
    u64 appHandle;
    u64 cntHandle;
    u32 slotId;
    u64 slotKey;  // the key's, which the key record owns
};
struct BlkSkfAgreementTag {
    u64 handle;
    u64 devHandle;
    u64 appHandle;
    u64 cntHandle;
    u32 slotId;
    u32 slotAlg;
    u32 slotMode;
    u64 slotAgreement;
};

// Created at provider start, destroyed at its stop.  Destroy releases the
// Slot hash objects and token session keys the records still hold, after the
// tables are gone and only when release is set (the Slot list still bound);
// a token's errors there are ignored.
u32 SkfTablesCreate();
void SkfTablesDestroy(bool release);
bool SkfTablesExist();

// flag: 1 while this caller holds the mutex.
u32 SkfTablesLock(u32* flag);
void SkfTablesUnlock(u32* flag);

// Draw a serial, write the handle into the record's first word and insert a
// copy at the head of the table.  The caller returns record.handle.
u32 SkfNewDevHandle(BlkSkfDevTag* rec);
u32 SkfNewAppHandle(BlkSkfAppTag* rec);
u32 SkfNewCntHandle(BlkSkfCntTag* rec);
u32 SkfNewHashHandle(BlkSkfHashTag* rec);
u32 SkfNewKeyHandle(BlkSkfKeyTag* rec);
u32 SkfNewMacHandle(BlkSkfMacTag* rec);
u32 SkfNewAgreementHandle(BlkSkfAgreementTag* rec);

// The slot and device handle a handle stands for (either output optional).
// SAR_INVALIDHANDLEERR for 0, a type beyond the seven or an unknown handle;
// QV_ERR_INVALID_PARAM while the provider is stopped.
u32 SkfResolveHandle(u64 handle, u32* slotId, u64* devHandle);
u32 SkfResolveHandleSlot(u64 handle, u32* slotId);
// The table's own record of a handle, or SAR_INVALIDHANDLEERR.
u32 SkfFindRecord(u64 handle, void** record);
// A copy of a device record (so the caller reads it without the mutex).
u32 SkfGetDevRecord(u64 devHandle, BlkSkfDevTag* out);

// The handle type of each record of the typed acquire below.
template <typename T>
struct SkfRecordType;
template <>
struct SkfRecordType<BlkSkfHashTag> {
    static constexpr u32 value = kSkfHash;
};
template <>
struct SkfRecordType<BlkSkfKeyTag> {
    static constexpr u32 value = kSkfKey;
};
template <>
struct SkfRecordType<BlkSkfMacTag> {
    static constexpr u32 value = kSkfMac;
};
template <>
struct SkfRecordType<BlkSkfAgreementTag> {
    static constexpr u32 value = kSkfAgreement;
};

// The prologue of a call on a hash, session-key, MAC or agreement handle: a
// handle of another type is SAR_INVALIDHANDLEERR before any lock; otherwise
// the handle's slot is locked into the call's lock word, its record found
// and its device checked (SkfAcquireObject).  *record is the table's own
// record, and null unless the call succeeds.
u32 SkfAcquireTyped(u64 handle, u32 type, void** record, u32* lockWord);
template <typename T>
u32 SkfAcquire(u64 handle, T** record, u32* lockWord)
{
    void* found = nullptr;
    const u32 rc = SkfAcquireTyped(handle, SkfRecordType<T>::value, &found, lockWord);
    *record = rc == 0 ? static_cast<T*>(found) : nullptr;
    return rc;
}

// Cascade close: every record below the handle, then the handle's own.
// Hash objects and token session keys the records held are released after
// the mutex, with the caller's slot lock; a token's errors there are ignored
// (the records are gone either way).  A device whose slot now holds another
// token releases nothing on the token: its objects left with the old one.
u32 SkfCloseCntHandles(u64 cntHandle);
u32 SkfCloseAppHandles(u64 appHandle);
u32 SkfCloseDevHandles(u64 devHandle, bool sameToken);

// The token of that slot is gone: every device connected to it, and every
// handle below them, answers SAR_DEVICE_REMOVED from now on, without a look
// at the slot (a token put back there is another connection's).
void SkfMarkSlotRemoved(u32 slotId);

// The first application record of that slot and name / container record of
// that Slot container id; 0 and handle 0 when none.
u32 SkfFindAppHandle(u32 slotId, const char* name, u64* handle);
u32 SkfFindCntHandle(u32 slotCntId, u64* handle);
u32 SkfRemoveCntById(u32 slotCntId);

// The inner close of SKF_CloseHandle: hashes, session keys, MACs and key
// agreements only.
u32 SkfCloseHandle(u64 handle);

// The number of records of a type (tests).
u32 SkfTableCount(u32 type);
