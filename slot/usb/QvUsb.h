// The USB device layer: one device manager per process keeps the USB
// interfaces that pass the allow lists, fed by hot-plug notices; device
// objects open and claim one interface for one exchange and move bytes over
// control (HID) or bulk (CCID, mass storage) transfers.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "slot/QvDevCfg.h"

namespace QvUsb {

// How long an interface that another program has claimed is waited for
// before the exchange gives up with the device-busy code (the setting
// "usb.claim_wait_ms" overrides it).
constexpr u32 kUsbClaimWaitMs = 20000;

// While one lives, the calling thread's claims try a busy interface once
// and do not wait: a listing answers at once and keeps a busy token, and the
// operation that needs the token is the one that waits.
class QvUsbClaimNoWait {
public:
    QvUsbClaimNoWait();
    ~QvUsbClaimNoWait();
    QvUsbClaimNoWait(const QvUsbClaimNoWait&) = delete;
    QvUsbClaimNoWait& operator=(const QvUsbClaimNoWait&) = delete;

private:
    bool outer_;
};

enum : u32 { QV_USB_CLASS_HID = 3, QV_USB_CLASS_SCSI = 8, QV_USB_CLASS_CCID = 11 };

class IQvRef {
public:
    virtual ~IQvRef() = default;
    virtual i32 AddRef() = 0;
    virtual i32 Release() = 0;
    virtual i32 GetId() = 0;
};

// Atomic reference count; the object deletes itself when the count drops
// to 0.  Ids come from a process-wide counter, the first object getting 1.
class CQvRef : public virtual IQvRef {
public:
    CQvRef();
    i32 AddRef() override;
    i32 Release() override;
    i32 GetId() override { return id_; }

private:
    i32 refs_ = 0;
    i32 id_;
};

// What the manager knows of one interface of one device.
struct BlkUsbDevInfoTag {
    void* device;  // back-end device
    void* handle;  // back-end handle while open
    u64 location;  // port numbers, root first, first port in the highest used byte
    u32 busNumber;
    u32 interfaceClass;
    char name[4096];      // "IOUSB#Vid_%04X&Pid_%04X#Bus_%02x#Location_%s"
    char fullName[4096];  // name + "#Class=%02X,Interface=%02X"
    u8 interfaceNumber;
    u8 reserved;
    u8 bulkOut;
    u8 bulkIn;
    u16 vendorId;
    u16 productId;
};
static_assert(sizeof(BlkUsbDevInfoTag) == 8232, "device information is 8232 bytes");

class IQvUsbDevice : public virtual IQvRef {
public:
    virtual bool Init(const BlkUsbDevInfoTag* info) = 0;
    virtual const char* GetFullName() = 0;
    virtual const char* GetName() = 0;
    virtual u32 GetDeviceId() = 0;
    virtual u32 GetInterfaceNumber() = 0;
    virtual u64 GetLocation() = 0;
    virtual u32 GetBusNumber() = 0;
    virtual u32 GetInterfaceClass() = 0;
    virtual u32 Open() = 0;
    virtual void Close() = 0;
    virtual u32 Write(const u8* data, u32 length, u32 timeoutMs) = 0;
    // *length: capacity in, bytes received out.
    virtual u32 Read(u8* buffer, u32* length, u32 timeoutMs) = 0;
    // While held (counted), Close leaves the device open and its interface
    // claimed until the last Unhold, so the exchanges of one locked
    // operation form one claim.
    virtual void Hold() = 0;
    virtual void Unhold() = 0;
    // The bus reported that the device left (its hot-plug notice, on
    // whichever thread handles the bus's events).  An atomic read.
    virtual bool HasLeft() = 0;
    // Whether the bus still lists the device: one question to the back end,
    // asked only after an exchange failed (a pull inside a transfer meets an
    // I/O error, a stall or a time-out as often as "no device").  A bus
    // that cannot be asked leaves the device where it was: listed.
    virtual bool StillOnBus() = 0;
};

class IQvUsbDeviceManager : public virtual IQvRef {
public:
    virtual u32 Init(const BlkDevCfgTag* cfg) = 0;
    virtual u32 Final() = 0;
    virtual u32 InitEx(const BlkDevCfgTag* cfg) = 0;
    virtual u32 Update() = 0;
    // Every device of that interface class, each with a new reference; the
    // array must hold 32.
    virtual u32 List(IQvUsbDevice** devices, u32* count, u32 interfaceClass) = 0;
    // The device of that full name with a new reference, or null.
    virtual IQvUsbDevice* Find(const char* fullName) = 0;
};

// The process's manager with a new reference (made on first use), or null.
IQvUsbDeviceManager* QvUsbGetManager();
void QvUsbReleaseManager();

// How many devices of the managers' tables the bus has reported gone in this
// process, on whichever thread the notice came: a reader that sees it move
// asks its devices HasLeft.  An atomic read, no call to the bus.
u32 QvUsbDepartures();

// libusb result -> device-layer code; every failure asks for a halt clear.
u32 QvUsbMapError(int libusbResult, bool write, bool* stall);

}  // namespace QvUsb
