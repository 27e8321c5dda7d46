#include "QvDevSlot.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/QvCommon.h"
#include "common/QvCrc.h"
#include "common/QvErrors.h"
#include "common/QvMark.h"
#include "common/QvNews.h"
#include "common/QvSettings.h"
#include "common/QvShareMem.h"
#include "crypto/QvCommonLib.h"
#include "common/LinuxGlobalApi.h"
#include "slot/usb/QvDevTransport.h"

namespace {

// The table lock guards short read-modify-writes of the slot records; a
// holder that hangs must not freeze every process, so waits are bounded.
constexpr u32 kTableLockMs = 10000;

constexpr u32 kTransportOrder[5] = {QV_DEV_TYPE_HID, QV_DEV_TYPE_CCID, QV_DEV_TYPE_SCSI, QV_DEV_TYPE_VIRTUAL,
                                    QV_DEV_TYPE_ANY};
constexpr u32 kTransportBits[5] = {QV_TRANSPORT_HID, QV_TRANSPORT_CCID, QV_TRANSPORT_SCSI, QV_TRANSPORT_VIRTUAL,
                                   QV_TRANSPORT_ANY};

struct Manager {
    u32 initialised = 0;
    BlkDevCfgTag cfg;
    QvShareMemHandle table = nullptr;
    BlkDevSlotTag* records = nullptr;
    BlkDevSlotLocalTag local[kDevSlotCount];
    u32 found[kDevSlotCount];
    u32 foundCount = 0;
};
Manager g_mgr{};  // all zero: in place at load, nothing to run

bool ValidSlot(u32 slot) { return slot >= 1 && slot <= kDevSlotCount; }

struct TableLock {
    bool held = false;
    TableLock() { held = g_mgr.table && QvShareMemLockTimeout(g_mgr.table, kTableLockMs) == 0; }
    ~TableLock()
    {
        if (held) QvShareMemUnlock(g_mgr.table);
    }
};

u32 OpsOf(u32 transportType, BlkDevTransportOpsTag* ops) { return QvDevGetTransportOps(transportType, ops); }

void DropSession(BlkDevSlotLocalTag& e)
{
    QvMemSafeClear(&e.session, sizeof e.session);
}

// Closes the device of a slot in this process (the caller holds the table lock).
// Holds of each slot's device lock in this process.  Changed only by the
// thread that holds the lock, so the lock itself guards it.
u32 g_lockDepth[kDevSlotCount];

// The slots (bit n - 1 for slot n) whose device this process found gone: a
// transfer that found no device, or the bus's notice that it left.  Nothing
// is sent to it any more, the next refresh closes it whatever the bus says
// then, and the layers above learn it at their next call from two words of
// this process (QvDevDepartures), without a call to the bus.  A slot's bit
// goes when the slot closes.
std::atomic<u32> g_goneSlots{0};
// Advanced once for each slot found gone.
std::atomic<u32> g_departures{0};
// The bus's count of departure notices as last looked at.
std::atomic<u32> g_noticesSeen{0};

u32 SlotBit(u32 slot) { return 1u << (slot - 1); }

void MarkGone(u32 slot)
{
    if (!(g_goneSlots.fetch_or(SlotBit(slot)) & SlotBit(slot))) g_departures.fetch_add(1);
}

bool MarkedGone(u32 slot) { return g_goneSlots.load(std::memory_order_acquire) & SlotBit(slot); }

u32 CloseLocal(u32 slot)
{
    BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
    BlkDevSlotTag& r = g_mgr.records[slot - 1];
    u32 rc = 0;
    // A claim still kept for the device lock goes with the transport.
    if (e.transport && g_lockDepth[slot - 1] > 0) QvDevTransportHold(e.transport, false);
    g_lockDepth[slot - 1] = 0;
    BlkDevTransportOpsTag ops;
    if (e.transport && OpsOf(r.transportType, &ops) == 0) rc = ops.Close(e.transport);
    DropSession(e);
    e.transport = nullptr;
    e.refused = 0;
    r.flags &= ~(QV_SLOT_IN_USE | QV_SLOT_PRESENT);
    g_goneSlots.fetch_and(~SlotBit(slot));
    return rc;
}

// What a lock or an exchange of a slot that is not open here, or has no
// device mutex, answers: nothing reaches a device that the processes of the
// user cannot order.
u32 WithoutMutex(const BlkDevSlotLocalTag& e) { return e.transport && e.refused ? e.refused : QV_DEV_ERR_NOT_OPEN; }

// Makes the slot's device mutex, shared by every process of the user under
// its fixed name.  An entry of the wrong kind at that name (a FIFO, a
// directory, a link) cannot be stepped around, since every process must
// meet on the same lock: the device is kept open without it, listed, and
// every lock of it answers why, until the mutex can be made (each refresh
// tries again) or the device leaves.
u32 MakeDeviceMutex(u32 slot)
{
    BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
    if (e.mutex) return 0;
    char name[64];
    snprintf(name, sizeof name, "QvDevMutex_%08X_%02d", g_mgr.cfg.tableId, static_cast<int>(slot - 1));
    QvMutexHandle made = nullptr;
    e.refused = QvMutexCreate(name, &made);
    if (e.refused == 0) e.mutex = made;
    return e.refused;
}

u32 MakerVendorId()
{
    static const u32 vid = QvSettingMakerVid();
    return vid;
}

bool ListMatches(const BlkVidPidListTag& list, u32 id)
{
    for (u32 i = 0; i < list.count && i < kVidPidListMax; ++i)
        if (QvVidPidMatch(list.entries[i], id)) return true;
    return false;
}

// The slot table is mapped, and the transports (with them the USB back
// end: libusb's context and event thread, or the virtual bus connection)
// start, at the first call that needs them, not at QvDevInit: most programs
// that load the library (every GnuTLS program through p11-kit, a browser at
// its start) never use a token.  Once per start, whichever thread comes
// first; QvDevFinal stops and unmaps only what was started.  Until the table
// is mapped no device is open in this process.
std::mutex g_startLock;
std::atomic<bool> g_tableMapped{false};
std::atomic<bool> g_started{false};

// The caller holds g_startLock.
u32 MapTableLocked()
{
    if (g_tableMapped.load(std::memory_order_relaxed)) return 0;
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    char name[64];
    snprintf(name, sizeof name, "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", g_mgr.cfg.tableId);
    QvShareMemHandle table = nullptr;
    if (u32 rc = QvShareMemOpen(name, kDevSlotTableSize, &table)) return rc;
    void* data = nullptr;
    QvShareMemGetData(table, &data);
    g_mgr.table = table;
    g_mgr.records = static_cast<BlkDevSlotTag*>(data);
    g_tableMapped.store(true, std::memory_order_release);
    return 0;
}

u32 MapTable()
{
    if (g_tableMapped.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> guard(g_startLock);
    return MapTableLocked();
}

// Nothing is open in this process before the table is mapped.
bool TableMapped() { return g_tableMapped.load(std::memory_order_acquire); }

// The bus's departure notices since the last look (they come on whichever
// thread handles the bus's events, at any time): the open slots whose
// device left are marked gone.  Without a new notice this is one read of a
// word.
void TakeNotices()
{
    const u32 heard = QvDevTransportDepartures();
    if (heard == g_noticesSeen.load(std::memory_order_acquire) || !TableMapped()) return;
    // The transports are closed under the table lock.
    TableLock lock;
    if (!lock.held) return;  // the next look tries again
    g_noticesSeen.store(heard, std::memory_order_release);
    for (u32 slot = 1; slot <= kDevSlotCount; ++slot) {
        void* transport = g_mgr.local[slot - 1].transport;
        if (transport && QvDevTransportLeft(transport)) MarkGone(slot);
    }
}

// Stops the configured transports of the first upTo in start order; the
// first failure of their Final, or 0.
u32 FinalTransports(int upTo)
{
    u32 result = 0;
    for (int i = 0; i < upTo; ++i) {
        BlkDevTransportOpsTag ops;
        if (!(g_mgr.cfg.transports & kTransportBits[i]) || OpsOf(kTransportOrder[i], &ops) != 0) continue;
        const u32 rc = ops.Final();
        if (rc && !result) result = rc;
    }
    return result;
}

u32 StartDevices()
{
    if (g_started.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> guard(g_startLock);
    if (g_started.load(std::memory_order_relaxed)) return 0;
    if (u32 rc = MapTableLocked()) return rc;
    // Not fatal: without it each process sets up a session of its own.
    QvDevSessionShareOpen(g_mgr.cfg.tableId);
    for (int i = 0; i < 5; ++i) {
        if (!(g_mgr.cfg.transports & kTransportBits[i])) continue;
        BlkDevTransportOpsTag ops;
        u32 rc = OpsOf(kTransportOrder[i], &ops);
        if (rc == 0) rc = ops.Init(&g_mgr.cfg);
        if (rc) {
            FinalTransports(i);
            QvDevSessionShareClose();
            return rc;  // the next call that needs devices tries again
        }
    }
    g_started.store(true, std::memory_order_release);
    return 0;
}

// The first failure of a transport's Final, or 0.
u32 StopDevices()
{
    std::lock_guard<std::mutex> guard(g_startLock);
    if (!g_started.load(std::memory_order_relaxed)) return 0;
    const u32 result = FinalTransports(5);
    QvDevSessionShareClose();
    g_started.store(false, std::memory_order_relaxed);
    return result;
}

}  // namespace

u32 QvDevGetSessionId() { return 1; }

u32 QvDevSessionChanged(u64* stamp)
{
    if (!stamp) return 0;
    const u64 old = *stamp;
    const u32 now = QvDevGetSessionId();
    *stamp = now;
    return old != 0 && old != now && now != 1 ? 1 : 0;
}

void* QvDevPassThrough(void* p) { return p; }

BlkDevSlotTag* QvDevGetSlotRecord(u32 index)
{
    if (index >= kDevSlotCount || MapTable() != 0) return nullptr;
    return &g_mgr.records[index];
}

u32 QvDevGetClass(u32 deviceId)
{
    if (deviceId == 0x1234ABCD) return 4;
    if (deviceId == 0) return 6;
    const u32 vid = deviceId >> 16, pid = deviceId & 0xFFFF;
    if (vid == MakerVendorId()) {
        if (pid == 0xB00A || pid == 0xB00B) return 5;
        switch (pid >> 8) {
        case 0x21: case 0xC1: case 0x31: case 0x51: case 0x61: case 0xFD: return 2;
        }
        if (pid == 0xB006) return 2;
    }
    return 1;
}

u32 QvDevFilter(u32 deviceId, u32 transportType)
{
    int index;
    switch (transportType) {
    case QV_DEV_TYPE_HID: index = 0; break;
    case QV_DEV_TYPE_CCID: index = 1; break;
    case QV_DEV_TYPE_SCSI: index = 2; break;
    case QV_DEV_TYPE_VIRTUAL: return deviceId == 0x1234ABCD ? 0 : QV_DEV_ERR_FILTERED;
    case QV_DEV_TYPE_ANY: return 0;
    default: return QV_DEV_ERR_FILTERED;
    }
    if (ListMatches(g_mgr.cfg.allow[index], deviceId) && !ListMatches(g_mgr.cfg.deny[index], deviceId)) return 0;
    return QV_DEV_ERR_FILTERED;
}

u32 QvDevInit(const BlkDevCfgTag* cfg)
{
    if (g_mgr.initialised & 1) return 0;
    if (!cfg) return QV_ERR_INVALID_PARAM;
    u32 rc = QvCommonLibInit();
    if (rc) return rc;
    g_mgr.cfg = *cfg;
    memset(g_mgr.local, 0, sizeof g_mgr.local);
    // The table and the transports come with the first call that needs them.
    g_mgr.initialised |= 1;
    return 0;
}

u32 QvDevFinal()
{
    if (!(g_mgr.initialised & 1)) return 0;
    u32 result = 0;
    {
        TableLock lock;
        for (u32 i = 0; i < kDevSlotCount; ++i) {
            BlkDevSlotLocalTag& e = g_mgr.local[i];
            if (e.mutex) {
                QvMutexDestroy(e.mutex);
                e.mutex = nullptr;
            }
            e.refused = 0;
            BlkDevTransportOpsTag ops;
            if (e.transport && OpsOf(g_mgr.records[i].transportType, &ops) == 0) ops.Close(e.transport);
            e.transport = nullptr;
            for (int b = 0; b < 8; ++b) {
                if (e.blobs[b]) QvMemSafeClear(e.blobs[b], e.blobSizes[b]);
                free(e.blobs[b]);
                e.blobs[b] = nullptr;
                e.blobSizes[b] = 0;
            }
            DropSession(e);
        }
        g_goneSlots.store(0);
        result = StopDevices();
    }
    if (g_mgr.table) {
        const u32 rc = QvShareMemClose(g_mgr.table);
        if (rc && !result) result = rc;
    }
    g_mgr.table = nullptr;
    g_mgr.records = nullptr;
    g_tableMapped.store(false);
    QvCommonLibRelease();
    g_mgr.initialised &= ~1u;
    return result;
}

void QvDevForgetAfterFork()
{
    for (BlkDevSlotLocalTag& e : g_mgr.local) {
        DropSession(e);
        for (int b = 0; b < 8; ++b) {
            if (e.blobs[b]) QvMemSafeClear(e.blobs[b], e.blobSizes[b]);
            free(e.blobs[b]);
        }
    }
    memset(g_mgr.local, 0, sizeof g_mgr.local);
    memset(g_lockDepth, 0, sizeof g_lockDepth);
    g_goneSlots.store(0);
    g_mgr.table = nullptr;
    g_mgr.records = nullptr;
    QvDevSessionShareForget();
    // A parent thread may have held the start lock at fork.
    new (&g_startLock) std::mutex();
    g_tableMapped.store(false);
    g_started.store(false);
    g_mgr.foundCount = 0;
    g_mgr.initialised = 0;
    QvDevTransportForgetAfterFork();
}

u32 QvDevOpenSlot(u32 slot, u32 deviceClass)
{
    if (!ValidSlot(slot) || !(g_mgr.initialised & 1)) return QV_DEV_ERR_BAD_SLOT;
    if (u32 rc = StartDevices()) return rc;
    BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
    BlkDevSlotTag& r = g_mgr.records[slot - 1];
    BlkDevTransportOpsTag ops;
    u32 rc = OpsOf(r.transportType, &ops);
    if (rc) return rc;
    if (!e.transport) {
        if ((rc = ops.Open(r.name, deviceClass, &e.transport)) != 0) {
            e.transport = nullptr;
            return rc;
        }
        e.deviceClass = deviceClass;
    }
    MakeDeviceMutex(slot);  // a refusal keeps the device open and listed
    e.slot = slot;
    return 0;
}

u32 QvDevOnDeviceFound(const char* name, const char* description, u32 deviceId, u32 transportType)
{
    if (!name) return QV_DEV_ERR_BAD_ARG;
    if (u32 rc = QvDevFilter(deviceId, transportType)) return rc;
    if (u32 rc = MapTable()) return rc;
    u32 slot = 0;
    {
        TableLock lock;
        if (!lock.held) return QV_ERR_LOCK;
        for (u32 i = 0; i < kDevSlotCount; ++i)
            if (g_mgr.local[i].transport && strncmp(g_mgr.records[i].name, name, sizeof g_mgr.records[i].name) == 0)
                return 0;  // already open in this process
        if (!QvOsProcRunInActiveSession()) return 0;
        for (u32 i = 0; i < kDevSlotCount && !slot; ++i) {
            BlkDevSlotTag& r = g_mgr.records[i];
            if (r.transportType == transportType && strncmp(r.name, name, sizeof r.name) == 0) {
                r.flags |= QV_SLOT_IN_USE | QV_SLOT_PRESENT;
                slot = i + 1;
            }
        }
        for (u32 i = 0; i < kDevSlotCount && !slot; ++i) {
            BlkDevSlotTag& r = g_mgr.records[i];
            if (r.flags & QV_SLOT_IN_USE) continue;
            memset(r.name, 0, sizeof r.name);
            snprintf(r.name, sizeof r.name, "%s", name);
            memset(r.description, 0, sizeof r.description);
            if (description && *description) snprintf(r.description, sizeof r.description, "%s", description);
            r.flags |= QV_SLOT_IN_USE | QV_SLOT_PRESENT;
            r.transportType = transportType;
            r.deviceId = deviceId;
            slot = i + 1;
        }
        if (!slot) return 0;  // a full table ignores further devices
    }
    BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
    if (QvDevOpenSlot(slot, QvDevGetClass(deviceId)) != 0) {
        TableLock lock;
        g_mgr.records[slot - 1].flags &= ~(QV_SLOT_IN_USE | QV_SLOT_PRESENT);
        e.sessionStamp = 0;
        e.slot = 0;
        return 0;
    }
    e.sessionStamp = QvDevGetSessionId();
    if (g_mgr.foundCount < kDevSlotCount) g_mgr.found[g_mgr.foundCount++] = slot;
    return 0;
}

u32 QvDevEnum(u32* slots, u32* count)
{
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    if (u32 rc = StartDevices()) return rc;
    g_mgr.foundCount = 0;
    for (int i = 0; i < 5; ++i) {
        if (!(g_mgr.cfg.transports & kTransportBits[i])) continue;
        BlkDevTransportOpsTag ops;
        if (u32 rc = OpsOf(kTransportOrder[i], &ops)) return rc;
        ops.Enumerate(QvDevOnDeviceFound);
    }
    return QvGetReturnCount(g_mgr.found, g_mgr.foundCount, slots, count, sizeof(u32));
}

u32 QvDevRefresh(u32* removed, u32* removedCount, u32* added, u32* addedCount)
{
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    if (u32 rc = StartDevices()) return rc;
    u32 gone[kDevSlotCount], regained[kDevSlotCount];
    u32 goneCount = 0, regainedCount = 0;
    {
        TableLock lock;
        if (!lock.held) return QV_ERR_LOCK;
        const bool active = QvOsProcRunInActiveSession() != 0;
        for (u32 slot = 1; slot <= kDevSlotCount; ++slot) {
            BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
            if (!e.transport) continue;
            BlkDevTransportOpsTag ops;
            if (u32 rc = OpsOf(g_mgr.records[slot - 1].transportType, &ops)) return rc;
            if (active && !MarkedGone(slot) && ops.IsPresent(e.transport) == 0) {
                if (QvDevSessionChanged(&e.sessionStamp)) {
                    QvDevSessionShareDrop(&e, &g_mgr.records[slot - 1], false);
                    DropSession(e);
                }
                // A device refused its mutex is new to the layers above
                // once the mutex can be made.
                if (!e.mutex && MakeDeviceMutex(slot) == 0) regained[regainedCount++] = slot;
                continue;
            }
            // A token that left has lost its sessions: no process of the
            // user should try the published one on whatever comes next.
            QvDevSessionShareDrop(&e, &g_mgr.records[slot - 1], true);
            CloseLocal(slot);
            gone[goneCount++] = slot;
        }
    }
    u32 rc = QvGetReturnCount(gone, goneCount, removed, removedCount, sizeof(u32));
    if (rc) return rc;
    if (!QvOsProcRunInActiveSession()) return QvGetReturnCount(nullptr, 0, added, addedCount, sizeof(u32));
    u32 fresh[kDevSlotCount];
    u32 freshCount = kDevSlotCount;
    if ((rc = QvDevEnum(fresh, &freshCount))) return rc;
    // The enumeration skips what is open here already: no slot comes twice.
    for (u32 i = 0; i < regainedCount && freshCount < kDevSlotCount; ++i) fresh[freshCount++] = regained[i];
    return QvGetReturnCount(fresh, freshCount, added, addedCount, sizeof(u32));
}

u32 QvDevList(u32 mode, u32* slots, u32* count)
{
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    if (!slots || !count) return QV_ERR_INVALID_PARAM;
    if (*count < kDevSlotCount) {
        *count = kDevSlotCount;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    if (!TableMapped()) {
        const u32 n = mode == 1 ? 0 : kDevSlotCount;  // nothing is open here yet
        for (u32 i = 0; i < n; ++i) slots[i] = i + 1;
        *count = n;
        return 0;
    }
    TableLock lock;
    if (!lock.held) return QV_ERR_LOCK;
    u32 n = 0;
    for (u32 slot = 1; slot <= kDevSlotCount; ++slot) {
        const BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
        // This process's own record first: a slot it has not open needs no
        // look at the shared table (each record there is a page of its own).
        // A device refused its mutex is listed all the same: it is there.
        if (mode == 1 && !((e.mutex || e.refused) && e.transport && (g_mgr.records[slot - 1].flags & QV_SLOT_IN_USE)))
            continue;
        slots[n++] = slot;
    }
    *count = n;
    return 0;
}

u32 QvDevGetState(u32 slot, u32* state)
{
    if (!state) return QV_DEV_ERR_BAD_ARG;
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    *state = 8;
    if (!ValidSlot(slot) || !TableMapped()) return 0;
    TableLock lock;
    if (!lock.held) return QV_ERR_LOCK;
    BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
    BlkDevTransportOpsTag ops;
    if (e.mutex && e.transport && !MarkedGone(slot) && OpsOf(g_mgr.records[slot - 1].transportType, &ops) == 0 &&
        ops.IsPresent(e.transport) == 0)
        *state = 1;
    return 0;
}

u32 QvDevClose(u32 slot)
{
    if (!ValidSlot(slot)) return QV_DEV_ERR_BAD_SLOT;
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    if (!TableMapped()) return QV_DEV_ERR_NOT_OPEN;
    TableLock lock;
    if (!lock.held) return QV_ERR_LOCK;
    if (!g_mgr.local[slot - 1].transport) return QV_DEV_ERR_NOT_OPEN;
    return CloseLocal(slot);
}

u32 QvDevGetSlot(u32 slot, BlkDevSlotLocalTag** local, BlkDevSlotTag** shared)
{
    if (!ValidSlot(slot)) return QV_DEV_ERR_BAD_SLOT;
    if (u32 rc = MapTable()) return rc;
    if (local) *local = &g_mgr.local[slot - 1];
    if (shared) *shared = &g_mgr.records[slot - 1];
    return 0;
}

u32 QvDevGetAttr(u32 slot, u32 attr, void* buffer, u32* size)
{
    BlkDevSlotLocalTag* e;
    BlkDevSlotTag* r;
    if (u32 rc = QvDevGetSlot(slot, &e, &r)) return rc;
    if (!size) return QV_DEV_ERR_BAD_ARG;
    auto word = [&](u32 v) -> u32 {
        if (!buffer || *size < 4) {
            *size = 4;
            return buffer ? QV_ERR_BUFFER_TOO_SMALL : 0;
        }
        memcpy(buffer, &v, 4);
        *size = 4;
        return 0;
    };
    switch (attr) {
    case QV_ATTR_NAME:
        if (!buffer || !*size) return QV_DEV_ERR_BAD_ARG;
        snprintf(static_cast<char*>(buffer), *size, "%s", r->name);
        return 0;
    case QV_ATTR_FLAGS: return word(r->flags);
    case QV_ATTR_DEVICE_ID: return word(r->deviceId);
    case QV_ATTR_CLASS: return word(e->deviceClass);
    default: break;
    }
    if (attr < QV_ATTR_DRIVER_INFO || attr > QV_ATTR_DRIVER_INFO + 7) return QV_DEV_ERR_BAD_ARG;
    const u32 b = attr - QV_ATTR_DRIVER_INFO;
    if (!e->blobs[b]) {
        *size = 0;
        return QV_DEV_ERR_BAD_ARG;
    }
    // The caller receives the blob itself, not a copy.
    if (buffer) memcpy(buffer, &e->blobs[b], sizeof(void*));
    *size = e->blobSizes[b];
    return 0;
}

u32 QvDevSetAttr(u32 slot, u32 attr, const void* data, u32 size)
{
    BlkDevSlotLocalTag* e;
    BlkDevSlotTag* r;
    if (u32 rc = QvDevGetSlot(slot, &e, &r)) return rc;
    if (attr == QV_ATTR_SET_ENVELOPE) {
        u32 v = 0;
        if (data && size >= 4) memcpy(&v, data, 4);
        if (v) r->flags |= QV_SLOT_ENVELOPE;
        return 0;
    }
    if (attr < QV_ATTR_DRIVER_INFO || attr > QV_ATTR_DRIVER_INFO + 7) return QV_DEV_ERR_BAD_ARG;
    const u32 b = attr - QV_ATTR_DRIVER_INFO;
    if (size == 0) {
        if (e->blobs[b]) QvMemSafeClear(e->blobs[b], e->blobSizes[b]);
        free(e->blobs[b]);
        e->blobs[b] = nullptr;
        e->blobSizes[b] = 0;
        return 0;
    }
    if (!e->blobs[b] || e->blobSizes[b] < size) {
        void* fresh = calloc(1, size);
        if (!fresh) return QV_DEV_ERR_NO_MEMORY;
        if (e->blobs[b]) QvMemSafeClear(e->blobs[b], e->blobSizes[b]);
        free(e->blobs[b]);
        e->blobs[b] = fresh;
    }
    // A blob reused for a smaller value records the new size, so a later
    // reader never takes stale bytes past it for data.
    e->blobSizes[b] = size;
    if (data)
        memmove(e->blobs[b], data, size);
    else
        memset(e->blobs[b], 0, size);
    return 0;
}

u32 QvDevLock(u32 slot, u32 ms)
{
    BlkDevSlotLocalTag* e;
    if (u32 rc = QvDevGetSlot(slot, &e, nullptr)) return rc;
    if (!e->mutex) return WithoutMutex(*e);
    if (u32 rc = QvMutexWait(e->mutex, ms)) return rc;
    // The device lock orders the processes of one user; the USB claim, held
    // from the first exchange to the last unlock, orders everyone else.
    if (g_lockDepth[slot - 1]++ == 0 && e->transport) QvDevTransportHold(e->transport, true);
    return 0;
}

void QvDevUnlock(u32 slot)
{
    BlkDevSlotLocalTag* e;
    if (QvDevGetSlot(slot, &e, nullptr) != 0 || !e->mutex) return;
    if (g_lockDepth[slot - 1] > 0 && --g_lockDepth[slot - 1] == 0 && e->transport)
        QvDevTransportHold(e->transport, false);
    QvMutexRelease(e->mutex);
}

namespace {

// Named by the device (its transport and its name there), not by the
// slot it was given: a table made again after every process of the user
// ended may give the device another slot.  Only the slot's device lock
// holder advances it, and a device has one slot at a time.
u32 TallyName(u32 slot, std::string* name)
{
    BlkDevSlotTag* r = nullptr;
    if (u32 rc = QvDevGetSlot(slot, nullptr, &r)) return rc;
    std::string device(reinterpret_cast<const char*>(&r->transportType), sizeof r->transportType);
    device.append(r->name, strnlen(r->name, sizeof r->name));
    char text[64];
    snprintf(text, sizeof text, "QvDevWrites_%08X_%016llX", g_mgr.cfg.tableId,
             static_cast<unsigned long long>(QvCrc(device.data(), static_cast<u32>(device.size()), QV_CRC_64_XZ)));
    *name = text;
    return 0;
}

}  // namespace

u32 QvDevTallyRead(u32 slot, QvMarkTallyTag* tally)
{
    std::string name;
    if (!tally) return QV_DEV_ERR_BAD_ARG;
    if (u32 rc = TallyName(slot, &name)) return rc;
    return QvMarkTallyRead(name, tally);
}

void QvDevTallyAdd(u32 slot)
{
    std::string name;
    if (TallyName(slot, &name) == 0) QvMarkTallyAdd(name);
}

namespace {

// The key the slot's driver gave for its token's news, or null.
const char* NewsKey(u32 slot)
{
    BlkDevSlotLocalTag* e;
    if (QvDevGetSlot(slot, &e, nullptr) != 0) return nullptr;
    const u32 b = QV_ATTR_NEWS_KEY - QV_ATTR_DRIVER_INFO;
    const char* key = static_cast<const char*>(e->blobs[b]);
    return key && e->blobSizes[b] != 0 && memchr(key, 0, e->blobSizes[b]) ? key : nullptr;
}

}  // namespace

u32 QvDevOthersNews(u32 slot, u64* news)
{
    if (!news) return QV_ERR_INVALID_PARAM;
    const char* key = NewsKey(slot);
    if (!key) return SLOT_ERR_NOT_SUPPORTED;
    QvNewsSeen seen{};
    const u32 rc = QvNewsOthers(key, &seen);
    *news = seen.writes;
    return rc;
}

u32 QvDevNewsReady(u32 slot)
{
    const char* key = NewsKey(slot);
    if (!key) return 0;
    const u32 rc = QvNewsReady(key);
    if (rc == 0 || rc == QV_ERR_NOT_SUPPORTED) return 0;
    const int why = errno;
    syslog(LOG_USER | LOG_WARNING,
           "tokenp11: a write to a token refused: no news of it can be left for the machine's other users in %s (%s)",
           QvNewsDir().c_str(), strerror(why));
    return SLOT_ERR_NO_NEWS;
}

u32 QvDevNewsAnnounce(u32 slot, u32 kinds)
{
    const char* key = NewsKey(slot);
    const u32 rc = key ? QvNewsAnnounce(key, kinds) : 0;
    const int why = errno;  // before QvNewsDir, which may read the settings again
    // The file was had before the write (QvDevNewsReady): only its owner or
    // root can have taken it away since.
    if (rc != 0 && rc != QV_ERR_NOT_SUPPORTED)
        syslog(LOG_USER | LOG_WARNING,
               "tokenp11: the news of a write to a token could not be left for the machine's other users in %s (%s)",
               QvNewsDir().c_str(), strerror(why));
    return rc;
}

u32 QvDevPowerOn(u32 slot, u8* buffer, u32* length)
{
    BlkDevSlotLocalTag* e;
    BlkDevSlotTag* r;
    if (u32 rc = QvDevGetSlot(slot, &e, &r)) return rc;
    if (!e->transport || !e->mutex) return WithoutMutex(*e);
    if (QvDevIsGone(slot)) return QV_DEV_ERR_NOT_OPEN;
    BlkDevTransportOpsTag ops;
    if (u32 rc = OpsOf(r->transportType, &ops)) return rc;
    const u32 rc = ops.PowerOn(e->transport, buffer, length);
    if (QvIsDeviceGone(rc)) MarkGone(slot);
    return rc;
}

u32 QvDevDepartures(u32* goneSlots)
{
    TakeNotices();
    // The count first: a slot's bit is set before the count moves for it.
    const u32 count = g_departures.load(std::memory_order_acquire);
    if (goneSlots) *goneSlots = g_goneSlots.load(std::memory_order_acquire);
    return count;
}

u32 QvDevLookAtBus(u32 slot, u32* present)
{
    if (!present) return QV_DEV_ERR_BAD_ARG;
    *present = 0;
    if (!ValidSlot(slot)) return QV_DEV_ERR_BAD_SLOT;
    if (!(g_mgr.initialised & 1)) return QV_DEV_ERR_NOT_INIT;
    if (u32 rc = StartDevices()) return rc;
    // A session that is not the active one sees no token (as at a listing).
    if (!QvOsProcRunInActiveSession()) return 0;
    u32 type = 0;
    char name[sizeof g_mgr.records[0].name];
    {
        TableLock lock;
        if (!lock.held) return QV_ERR_LOCK;
        BlkDevSlotLocalTag& e = g_mgr.local[slot - 1];
        BlkDevSlotTag& r = g_mgr.records[slot - 1];
        BlkDevTransportOpsTag ops;
        if (e.transport && !MarkedGone(slot) && OpsOf(r.transportType, &ops) == 0) {
            if (ops.IsPresent(e.transport) == 0) {
                *present = 1;
                return 0;
            }
            r.flags &= ~QV_SLOT_PRESENT;
            MarkGone(slot);
        }
        type = r.transportType;
        memcpy(name, r.name, sizeof name);
        name[sizeof name - 1] = 0;
    }
    *present = QvDevTransportListed(type, name) ? 1 : 0;
    return 0;
}

bool QvDevIsGone(u32 slot)
{
    if (!ValidSlot(slot)) return false;
    TakeNotices();
    return MarkedGone(slot);
}

u32 QvDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength)
{
    BlkDevSlotLocalTag* e;
    BlkDevSlotTag* r;
    if (u32 rc = QvDevGetSlot(slot, &e, &r)) return rc;
    if (!e->transport || !e->mutex) return WithoutMutex(*e);
    if (!command || !length) return QV_ERR_INVALID_PARAM;
    if (mode > 4) return QV_DEV_ERR_BAD_ARG;
    // A device found gone is not asked again: the token that comes back is
    // a new device, in a slot the next refresh gives it.
    if (QvDevIsGone(slot)) return QV_DEV_ERR_NOT_OPEN;
    const u32 capacity = responseLength ? *responseLength : 0;
    const bool control = QvDevIsControlCommand(command, length, nullptr);
    u32 rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (responseLength) *responseLength = capacity;
        if (mode >= 2) {
            rc = QvDevSecureTransmit(e, r, mode, command, length, response, responseLength);
        } else {
            BlkDevTransportOpsTag ops;
            if ((rc = OpsOf(r->transportType, &ops))) return rc;
            BlkDevExchangeTag ctx{ops.Transmit, (r->flags & QV_SLOT_ENVELOPE) ? 1u : 0u, e->transport, mode};
            rc = QvDevApduExchange(&ctx, command, length, response, responseLength);
        }
        if (QvIsDeviceGone(rc)) {
            r->flags &= ~QV_SLOT_PRESENT;
            MarkGone(slot);
            return rc;
        }
        const u32 low = rc & 0xFFFF;
        if (!QvIsCardStatus(rc)) return rc;
        if (low == 0x6FFA) continue;
        if (low == 0x6FFB || low == 0x6FFF) {
            // The other processes of the user must not take it up again either.
            if (mode >= 2) QvDevSessionShareDrop(e, r, false);
            e->session.flags &= ~1u;
            if (control) return rc;
            continue;
        }
        return rc;
    }
    return rc;
}
