/*
 * Turns hot-plug notices from a USB back end into a table of reference-counted device objects, one
 * per admitted interface, and moves bytes to and from them. A process-wide manager filters each
 * arriving device against allow and deny lists, then creates a HID, CCID or mass-storage object
 * for each fitting interface. Callers obtain the manager, fetch a device by class or full name,
 * and then call Open, Write, Read and Close on it. A device's departure marks the object, raises a
 * process-wide counter and drops the table's reference, so a holder can still close its handle
 * afterwards. The table is guarded by the manager's lock, but device objects have none of their
 * own, so one thread at a time must drive them.
 */
#include "QvUsb.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "QvDevTransport.h"
#include "QvUsbBackend.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvSettings.h"

namespace QvUsb {

// ---- reference counting --------------------------------------------------------

namespace {
u32 g_nextObjectId = 0;
// Set by QvUsbClaimNoWait for its thread.
thread_local bool t_claimNoWait = false;
// Departures of known devices (QvUsbDepartures).
std::atomic<u32> g_departures{0};
}  // namespace

// The acquire load pairs with the increment in OnDeviceLeft, which comes after MarkLeft. A caller
// that sees the count move therefore also sees HasLeft return true on the object concerned.
u32 QvUsbDepartures() { return g_departures.load(std::memory_order_acquire); }

// The previous value is kept so that scopes can nest: an inner one ending puts back true, and only
// the outermost restores false. The flag belongs to the thread, so the object must end on the
// thread that created it.
QvUsbClaimNoWait::QvUsbClaimNoWait() : outer_(t_claimNoWait) { t_claimNoWait = true; }
QvUsbClaimNoWait::~QvUsbClaimNoWait() { t_claimNoWait = outer_; }

CQvRef::CQvRef() : id_(static_cast<i32>(QvAtomicAdd32(&g_nextObjectId, 1) + 1)) {}

i32 CQvRef::AddRef() { return __atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST); }

i32 CQvRef::Release()
{
    // The count is kept in a local because the object may be gone after the delete, and because
    // another thread may change refs_ before the return.
    const i32 left = __atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST);
    if (left == 0) delete this;
    return left;
}

// Maps a libusb return code to a device error; write only picks between the two fallback codes.
// Despite its name, *stall is set for each nonzero code, not just LIBUSB_ERROR_PIPE, and Bulk
// relies on that to clear the endpoint after timeouts too.
u32 QvUsbMapError(int rc, bool write, bool* stall)
{
    if (stall) *stall = rc != 0;
    switch (rc) {
    case 0: return 0;
    case LIBUSB_ERROR_PIPE: return QV_DEV_ERR_PIPE;
    case LIBUSB_ERROR_TIMEOUT: return QV_DEV_ERR_USB_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE: return QV_DEV_ERR_NOT_OPEN;
    default: return write ? QV_DEV_ERR_WRITE : QV_DEV_ERR_READ;
    }
}

namespace {

// ---- device objects ------------------------------------------------------------

class CQvUsbDevice : public IQvUsbDevice, public CQvRef {
public:
    explicit CQvUsbDevice(std::shared_ptr<IUsbBackend> backend) : backend_(std::move(backend))
    {
        memset(&info_, 0, sizeof info_);
    }
    // Clearing held_ first lets Close go through even when a Hold was never matched. The handle is
    // closed before the device reference is dropped, and that order must stay.
    ~CQvUsbDevice() override
    {
        held_ = 0;
        Close();
        if (info_.device) backend_->Unref(info_.device);
    }

    // Takes its own reference on the device, so the caller may discard info afterwards. The copied
    // handle is cleared because a handle belongs to the object that opened it.
    bool Init(const BlkUsbDevInfoTag* info) override
    {
        if (!info || !info->device) return false;
        if (info_.device) backend_->Unref(info_.device);
        info_ = *info;
        info_.handle = nullptr;
        backend_->Ref(info_.device);
        return true;
    }
    const char* GetFullName() override { return info_.device ? info_.fullName : ""; }
    const char* GetName() override { return info_.device ? info_.name : ""; }
    // Vendor in the upper half, product in the lower: vendor 0x1234 with product 0x5678 gives
    // 0x12345678. The allow and deny lists use the same layout.
    u32 GetDeviceId() override { return info_.device ? (u32(info_.vendorId) << 16 | info_.productId) : 0; }
    u32 GetInterfaceNumber() override { return info_.device ? info_.interfaceNumber : 0; }
    u64 GetLocation() override { return info_.device ? info_.location : 0; }
    u32 GetBusNumber() override { return info_.device ? info_.busNumber : 0; }
    u32 GetInterfaceClass() override { return info_.device ? info_.interfaceClass : 0; }

    // Opens the device and claims its interface; on an object that is already open it returns 0 at
    // once. info_.handle is set only after both steps succeed, so a failed call leaves the object
    // closed and ready for another try.
    u32 Open() override
    {
        if (!info_.device) return QV_DEV_ERR_NOT_OPEN;
        if (info_.handle) return 0;
        UsbHandleRef h = nullptr;
        int rc = LIBUSB_ERROR_OTHER;
        for (int attempt = 0; attempt < 10; ++attempt) {
            rc = backend_->Open(info_.device, &h);
            if (rc == 0 && h) break;
            // A device that is gone will not come back under this reference, so the remaining
            // tries are skipped. Other failures are retried, ten tries in total with a pause after
            // each.
            if (rc == LIBUSB_ERROR_NO_DEVICE) return QV_DEV_ERR_NOT_OPEN;
            QvOsSleep(50);
        }
        if (rc != 0 || !h) return QV_DEV_ERR_USB_OPEN;
        const int claimed = Claim(h);
        if (claimed != 0) {
            // Close cannot undo this, since info_.handle is still null. A kernel driver detached
            // by Claim must be given back here, while the handle is still open, or the interface
            // would be left without one.
            if (reattach_) backend_->AttachKernelDriver(h, info_.interfaceNumber);
            reattach_ = false;
            backend_->Close(h);
            if (claimed == LIBUSB_ERROR_NO_DEVICE) return QV_DEV_ERR_NOT_OPEN;
            // Busy is reported apart from other failures, so the caller can tell an interface held
            // by another program from a device that cannot be used.
            return claimed == LIBUSB_ERROR_BUSY ? QV_DEV_ERR_BUSY_TIMEOUT : QV_DEV_ERR_USB_OPEN;
        }
        info_.handle = h;
        return 0;
    }

    bool HasLeft() override { return left_.load(std::memory_order_acquire); }
    // The departure flag is looked at first, so the back end is asked only about a device not yet
    // reported gone.
    bool StillOnBus() override
    {
        if (HasLeft() || !info_.device) return false;
        return backend_->DeviceListed(info_.device) != 0;
    }
    // Set by the manager on the bus's notice, before the manager lets go.
    void MarkLeft() { left_.store(true, std::memory_order_release); }

    void Hold() override { ++held_; }
    // Only the Unhold that brings the depth to zero closes the handle, and it does so even if
    // nobody called Close meanwhile. With held_ at 2, the first call leaves 1 and returns, the
    // second reaches 0 and closes. A surplus Unhold at depth zero does nothing.
    void Unhold() override
    {
        if (held_ == 0 || --held_ > 0) return;
        Close();
    }

    // Does nothing while a Hold is outstanding; the last Unhold then does the closing.
    void Close() override
    {
        if (!info_.handle || held_ > 0) return;
        // The claim has to go first: the kernel cannot bind its driver to an interface that is
        // still claimed through this handle.
        backend_->ReleaseInterface(info_.handle, info_.interfaceNumber);
        // The kernel driver goes back whenever one ever held the interface,
        // not only when this handle took it away: another process that took
        // it first may have failed to give it back while we held the claim.
        // Other functions of a composite device (a keyboard, a storage
        // volume) keep working.  A driver already bound refuses, harmlessly.
        if (reattach_ || kernelDriverSeen_ || info_.interfaceClass == QV_USB_CLASS_HID)
            backend_->AttachKernelDriver(info_.handle, info_.interfaceNumber);
        backend_->Close(info_.handle);
        info_.handle = nullptr;
        reattach_ = false;
    }

protected:
    // Runs one bulk transfer and clears the endpoint's halt after a failure, unless the device is
    // gone. The returned error is the transfer's own, not that of the clearing. A short transfer
    // comes back as success, so callers compare *transferred themselves. The handle must be open.
    u32 Bulk(u8 endpoint, u8* data, int length, int* transferred, u32 timeoutMs, bool write)
    {
        *transferred = 0;
        int rc = backend_->BulkTransfer(info_.handle, endpoint, data, length, transferred, timeoutMs);
        bool stall = false;
        u32 err = QvUsbMapError(rc, write, &stall);
        if (stall && rc != LIBUSB_ERROR_NO_DEVICE) backend_->ClearHalt(info_.handle, endpoint);
        return err;
    }

    // Claims our interface, taking it from the kernel driver when one holds
    // it; only that interface is taken.  An interface that another program
    // holds (a process of another user, any libusb program) is busy, not
    // gone: it is tried again, more slowly each time, for up to
    // kUsbClaimWaitMs or its setting.  The driver is looked at before every try, since the
    // other program gives it back to the kernel when it lets go.
    int Claim(UsbHandleRef h)
    {
        const auto start = std::chrono::steady_clock::now();
        // A zero limit still allows one try, because the time is checked only after a claim came
        // back busy.
        const auto limit =
            std::chrono::milliseconds(t_claimNoWait ? 0 : QvSettingU32("usb.claim_wait_ms", kUsbClaimWaitMs));
        u32 pause = 1;
        for (;;) {
            if (backend_->KernelDriverActive(h, info_.interfaceNumber) == 1) {
                kernelDriverSeen_ = true;
                // A failed detach is not reported here; the claim that follows shows whether the
                // interface can be had. reattach_ is set only when this handle really removed the
                // driver.
                if (backend_->DetachKernelDriver(h, info_.interfaceNumber) == 0) reattach_ = true;
            }
            const int rc = backend_->ClaimInterface(h, info_.interfaceNumber);
            // Success and errors other than busy both end the loop; waiting helps only against
            // another holder.
            if (rc != LIBUSB_ERROR_BUSY) return rc;
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited >= limit) return rc;
            QvOsSleep(pause);
            // The pauses run 1, 2, 4, 8, 16 and then stay at 20, so a short hold is noticed
            // quickly and a long one costs few wakeups.
            pause = pause < 16 ? pause * 2 : 20;
        }
    }

    std::shared_ptr<IUsbBackend> backend_;
    // A non-null device means Init succeeded, and a non-null handle means the interface is open
    // and claimed. The methods test these two pointers instead of keeping a separate state.
    BlkUsbDevInfoTag info_;
    std::atomic<bool> left_{false};
    bool reattach_ = false;          // this handle took the interface from the kernel
    bool kernelDriverSeen_ = false;  // a kernel driver ever held it (device lifetime)
    u32 held_ = 0;                   // Hold depth: Close waits for the last Unhold
};

// HID: every report is a class control transfer on interface 0; the first
// byte of the buffer is the report id.
class CQvUsbDeviceHid final : public CQvUsbDevice {
public:
    using CQvUsbDevice::CQvUsbDevice;
    u32 Write(const u8* data, u32 length, u32 timeoutMs) override
    {
        if (!info_.handle) return QV_DEV_ERR_NOT_OPEN;
        // The length must fit the 16-bit length field of a control transfer, hence the upper
        // bound; data[0] is read below, hence the refusal of empty input.
        if (!data || !length || length > 0xFFFF) return QV_DEV_ERR_BAD_ARG;
        // A SET_REPORT class request to an interface. The value holds report type 3 (feature) in
        // its high byte and the report id in the low one, so an id of 2 gives 0x0302.
        int rc = backend_->ControlTransfer(info_.handle, 0x21, 0x09, static_cast<u16>(0x0300 | data[0]), 0,
                                           const_cast<u8*>(data), static_cast<u16>(length), timeoutMs);
        if (rc > 0) return 0;
        // Zero bytes moved must be caught here, since QvUsbMapError would take 0 for success.
        if (rc == 0) return QV_DEV_ERR_WRITE;
        return QvUsbMapError(rc, true, nullptr);
    }
    // The caller puts the wanted report id in buffer[0] before the call; the answer then
    // overwrites the buffer. *length is the capacity going in and the received count coming out,
    // and it is left alone on failure.
    u32 Read(u8* buffer, u32* length, u32 timeoutMs) override
    {
        if (!info_.handle) return QV_DEV_ERR_NOT_OPEN;
        if (!buffer || !length || !*length || *length > 0xFFFF) return QV_DEV_ERR_BAD_ARG;
        int rc = backend_->ControlTransfer(info_.handle, 0xA1, 0x01, static_cast<u16>(0x0300 | buffer[0]), 0,
                                           buffer, static_cast<u16>(*length), timeoutMs);
        if (rc > 0) {
            *length = static_cast<u32>(rc);
            return 0;
        }
        if (rc == 0) return QV_DEV_ERR_READ;
        return QvUsbMapError(rc, false, nullptr);
    }
};

// CCID: the device object speaks the bulk messages; the transport above it
// sees APDUs and answers only.
class CQvUsbDeviceCcid final : public CQvUsbDevice {
public:
    using CQvUsbDevice::CQvUsbDevice;
    static constexpr u32 kMaxAnswer = 4112;

    // Wraps an APDU in a ten-byte CCID header and sends both as one bulk message. Null data or a
    // zero length sends a power-on message instead. For an APDU of 0x0123 bytes, msg[1] is 0x23,
    // msg[2] is 0x01 and 0x12D bytes go out.
    u32 Write(const u8* data, u32 length, u32 timeoutMs) override
    {
        if (!info_.handle) return QV_DEV_ERR_NOT_OPEN;
        if (length >= 65536) return QV_DEV_ERR_BAD_ARG;
        std::unique_ptr<u8[]> msg(new u8[10 + length]);
        memset(msg.get(), 0, 10);
        if (data && length) {
            msg[0] = 0x6F;  // PC_to_RDR_XfrBlock
            msg[1] = static_cast<u8>(length);
            msg[2] = static_cast<u8>(length >> 8);
            msg[3] = static_cast<u8>(length >> 16);
            msg[4] = static_cast<u8>(length >> 24);
            memcpy(msg.get() + 10, data, length);
        } else {
            msg[0] = 0x62;  // PC_to_RDR_IccPowerOn
            msg[7] = 0x01;  // bPowerSelect: automatic voltage
            // Null data may come with a nonzero length; without this reset the power-on message
            // would carry that many stray bytes after its header.
            length = 0;
        }
        sequence_ = 1;
        int sent = 0;
        u32 rc = Bulk(info_.bulkOut, msg.get(), static_cast<int>(10 + length), &sent, timeoutMs, true);
        if (rc) return rc;
        return sent == static_cast<int>(10 + length) ? 0 : QV_DEV_ERR_WRITE;
    }

    // Receives one message and strips its header. With a null buffer only the answer's length is
    // returned. When the buffer is too small, *length gets the needed size, but the message has
    // already been taken from the endpoint by then.
    u32 Read(u8* buffer, u32* length, u32 timeoutMs) override
    {
        if (!info_.handle) return QV_DEV_ERR_NOT_OPEN;
        if (!length) return QV_DEV_ERR_BAD_ARG;
        std::unique_ptr<u8[]> msg(new u8[kMaxAnswer]);
        int got = 0;
        u32 rc = Bulk(info_.bulkIn, msg.get(), kMaxAnswer, &got, timeoutMs, false);
        if (rc) return rc;
        if (got < 10 || msg[0] != 0x80) return QV_DEV_ERR_READ;  // RDR_to_PC_DataBlock only
        u32 dw;
        memcpy(&dw, msg.get() + 1, 4);
        dw = le32toh(dw);
        // The length in the header must account for the whole transfer: 12 bytes received need a
        // payload of 2. The sum is made in 64 bits so that a huge length cannot wrap round, and
        // the check also keeps the copy below within msg.
        if (static_cast<u64>(dw) + 10 != static_cast<u64>(got)) return QV_DEV_ERR_READ;
        if (buffer && *length < dw) {
            *length = dw;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        if (buffer && dw) memcpy(buffer, msg.get() + 10, dw);
        *length = dw;
        return 0;
    }

private:
    u8 sequence_ = 0;
};

// Mass storage: plain bulk transfers on the two noted endpoints; the
// transport builds the CBW/CSW around them.
class CQvUsbDeviceScsi final : public CQvUsbDevice {
public:
    using CQvUsbDevice::CQvUsbDevice;
    u32 Write(const u8* data, u32 length, u32 timeoutMs) override
    {
        if (!info_.handle) return QV_DEV_ERR_NOT_OPEN;
        // Bulk takes the length as an int, so larger values are refused before the cast.
        if (!data || !length || length > 0x7FFFFFFF) return QV_DEV_ERR_BAD_ARG;
        int sent = 0;
        u32 rc = Bulk(info_.bulkOut, const_cast<u8*>(data), static_cast<int>(length), &sent, timeoutMs, true);
        if (rc) return rc;
        return sent == static_cast<int>(length) ? 0 : QV_DEV_ERR_WRITE;
    }
    // A short read is a success here: asking for 512 bytes and getting 13 returns 0 with *length
    // set to 13. The caller has to judge whether that is enough.
    u32 Read(u8* buffer, u32* length, u32 timeoutMs) override
    {
        if (!info_.handle) return QV_DEV_ERR_NOT_OPEN;
        if (!buffer || !length || !*length || *length > 0x7FFFFFFF) return QV_DEV_ERR_BAD_ARG;
        int got = 0;
        u32 rc = Bulk(info_.bulkIn, buffer, static_cast<int>(*length), &got, timeoutMs, false);
        if (rc) return rc;
        *length = static_cast<u32>(got);
        return 0;
    }
};

// ---- the device manager ---------------------------------------------------------

constexpr u32 kMaxEntries = 32;

// One slot of the manager's table, free when object is null. The slot owns one reference to
// object. The device field is only compared; the reference that keeps it valid belongs to the
// object.
struct InterfaceEntry {
    UsbDeviceRef device;
    u64 location;
    u8 busNumber;
    u32 interfaceClass;
    u8 interfaceNumber;
    IQvUsbDevice* object;
};

// The index selects a list in allow_ and must follow the order of bits in Init. A result of -1
// means the interface class is not handled.
int ListIndexOfClass(u32 interfaceClass)
{
    switch (interfaceClass) {
    case QV_USB_CLASS_HID: return 0;
    case QV_USB_CLASS_CCID: return 1;
    case QV_USB_CLASS_SCSI: return 2;
    default: return -1;
    }
}

bool ListMatches(const BlkVidPidListTag& list, u32 deviceId)
{
    for (u32 i = 0; i < list.count && i < kVidPidListMax; ++i)
        if (QvVidPidMatch(list.entries[i], deviceId)) return true;
    return false;
}

class CQvUsbDeviceManagerOS final : public IQvUsbDeviceManager, public CQvRef {
public:
    explicit CQvUsbDeviceManagerOS(std::unique_ptr<IUsbBackend> backend) : backend_(std::move(backend))
    {
        memset(allow_, 0, sizeof allow_);
        memset(entries_, 0, sizeof entries_);
    }
    ~CQvUsbDeviceManagerOS() override { Final(); }

    // Works out the effective allow lists and starts the back end on first use. A later call
    // replaces the lists but neither restarts the back end nor removes entries already in the
    // table.
    u32 Init(const BlkDevCfgTag* cfg) override
    {
        if (!cfg || !cfg->transports) return QV_DEV_ERR_NOT_INIT;
        BlkVidPidListTag lists[3];
        memcpy(lists, cfg->allow, sizeof lists);
        const u32 bits[3] = {QV_TRANSPORT_HID, QV_TRANSPORT_CCID, QV_TRANSPORT_SCSI};
        bool any = false;
        for (int t = 0; t < 3; ++t) {
            if (!(cfg->transports & bits[t])) lists[t].count = 0;
            // The count is clipped before ApplyDenyList, which walks the allow list by its count
            // alone.
            if (lists[t].count > kVidPidListMax) lists[t].count = kVidPidListMax;
            ApplyDenyList(&lists[t], cfg->deny[t]);
            any = any || lists[t].count;
        }
        // Returning before allow_ is touched leaves an earlier configuration in force.
        if (!any) return QV_DEV_ERR_NOT_INIT;

        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The lists must be in place before Start, since the arrival notices it delivers are
        // filtered against them.
        memcpy(allow_, lists, sizeof allow_);
        if (!started_) {
            // Arrival notices for devices already attached come in during Start.
            int rc = backend_->Start(&CQvUsbDeviceManagerOS::OnHotplug, this);
            if (rc < 0) {
                // No USB on this machine (no usbfs, a container): there is
                // simply no token to find, which is not a start failure.
                return 0;
            }
            started_ = true;
        }
        return 0;
    }

    // Stops the back end, then drops the table's references; objects that callers still hold live
    // on. It can be called twice, as the destructor may do, and Init can start the manager again
    // afterwards.
    u32 Final() override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (started_) {
            backend_->Stop();
            started_ = false;
        }
        for (InterfaceEntry& e : entries_) {
            if (e.object) e.object->Release();
            memset(&e, 0, sizeof e);
        }
        return 0;
    }

    // After fork: nothing of the parent's is touched or told (no Stop, no
    // release of device objects, whose destructors would close handles).
    void ForgetAfterFork()
    {
        // lock_ is not taken: a thread of the parent may have held it at the fork, and in the
        // child nobody would ever release it.
        backend_->ForgetAfterFork();
        started_ = false;
    }

    u32 InitEx(const BlkDevCfgTag* cfg) override { return Init(cfg); }
    // Nothing to refresh here, since List and Find take in pending notices themselves.
    u32 Update() override { return 0; }

    // Returns the known interfaces of one class, each with a reference the caller must release.
    u32 List(IQvUsbDevice** devices, u32* count, u32 interfaceClass) override
    {
        if (!devices || !count) return QV_ERR_INVALID_PARAM;
        // Room for the full table is demanded even when few devices are present, so the loop below
        // needs no bounds check of its own.
        if (*count < kMaxEntries) return QV_ERR_BUFFER_TOO_SMALL;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (started_) backend_->HandleEvents();
        u32 n = 0;
        for (InterfaceEntry& e : entries_) {
            if (!e.object || e.interfaceClass != interfaceClass) continue;
            e.object->AddRef();
            devices[n++] = e.object;
        }
        *count = n;
        return 0;
    }

    // Looks for an exact, case-sensitive match. The object comes back with a reference the caller
    // must release; a null or empty name finds nothing.
    IQvUsbDevice* Find(const char* fullName) override
    {
        if (!fullName || !*fullName) return nullptr;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (started_) backend_->HandleEvents();
        for (InterfaceEntry& e : entries_) {
            if (e.object && strcmp(e.object->GetFullName(), fullName) == 0) {
                e.object->AddRef();
                return e.object;
            }
        }
        return nullptr;
    }

private:
    // Removes denied ids from an allow list in place. A deny entry with vendor FFFF empties the
    // list, one with product FFFF drops that vendor's entries, and others drop only an equal
    // entry. With 12340001, 12340002 and 56780001 allowed, denying 1234FFFF leaves 56780001.
    static void ApplyDenyList(BlkVidPidListTag* allow, const BlkVidPidListTag& deny)
    {
        for (u32 d = 0; d < deny.count && d < kVidPidListMax; ++d) {
            const u32 entry = deny.entries[d];
            if ((entry >> 16) == 0xFFFF) {
                allow->count = 0;
                return;
            }
            u32 kept = 0;
            for (u32 i = 0; i < allow->count; ++i) {
                const u32 a = allow->entries[i];
                const bool drop = (entry & 0xFFFF) == 0xFFFF ? (a >> 16) == (entry >> 16) : a == entry;
                // kept never runs ahead of i, so compacting in place overwrites only entries
                // already looked at.
                if (!drop) allow->entries[kept++] = a;
            }
            allow->count = kept;
        }
    }

    static void OnHotplug(void* self, UsbDeviceRef device, HotplugEvent event)
    {
        auto* me = static_cast<CQvUsbDeviceManagerOS*>(self);
        if (event == HotplugEvent::Arrived)
            me->OnDeviceArrived(device);
        else
            me->OnDeviceLeft(device);
    }

    void OnDeviceArrived(UsbDeviceRef device)
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        UsbDeviceDesc desc;
        if (backend_->Describe(device, &desc) != 0) return;
        const u32 deviceId = u32(desc.vendorId) << 16 | desc.productId;
        bool wanted = false;
        // A first look across the three lists, to skip unrelated devices early. The list of the
        // interface's own class decides below.
        for (const BlkVidPidListTag& list : allow_) wanted = wanted || ListMatches(list, deviceId);
        if (!wanted) return;

        u64 location = 0;
        const size_t ports = desc.portNumbers.size() < 8 ? desc.portNumbers.size() : 8;
        // Packs the port path one byte per port, which is why at most eight ports are used. Ports
        // 1, 4, 2 give 0x010402.
        for (size_t i = 0; i < ports; ++i) location = location << 8 | desc.portNumbers[i];
        char locText[24];
        snprintf(locText, sizeof locText, "%" PRIX64, location);
        std::string loc = locText;
        // The hex text has no leading zero, so 0x010402 prints as 10402; the added 0 restores two
        // digits per port.
        if (loc.size() % 2) loc.insert(0, "0");

        for (const UsbConfigDesc& config : desc.configs) {
            for (const UsbInterfaceDesc& itf : config.interfaces) {
                const int listIndex = ListIndexOfClass(itf.interfaceClass);
                if (listIndex < 0) continue;
                // For HID devices with product ids 0xFD00 to 0xFDFF only interface 0 is taken; a
                // HID interface 1 of product 0xFD12 is skipped.
                if (itf.interfaceClass == QV_USB_CLASS_HID && (desc.productId >> 8) == 0xFD && itf.number != 0)
                    continue;
                // Admission is per class: a device allowed for CCID does not get its storage
                // interface listed unless the storage list names it too.
                if (!ListMatches(allow_[listIndex], deviceId)) continue;

                BlkUsbDevInfoTag* info = new BlkUsbDevInfoTag;
                memset(info, 0, sizeof *info);
                info->device = device;
                info->location = location;
                info->busNumber = desc.busNumber;
                info->interfaceClass = itf.interfaceClass;
                info->interfaceNumber = itf.number;
                info->vendorId = desc.vendorId;
                info->productId = desc.productId;
                if (itf.interfaceClass != QV_USB_CLASS_HID) {
                    int bulkSeen = 0;
                    for (const UsbEndpointDesc& ep : itf.endpoints) {
                        // The low two attribute bits give the transfer type, 2 being bulk, and
                        // only the first two bulk endpoints count. Bit 7 of the address gives the
                        // direction: 0x81 goes to bulkIn, 0x02 to bulkOut.
                        if ((ep.attributes & 3) != 2 || bulkSeen == 2) continue;
                        ++bulkSeen;
                        if (ep.address & 0x80)
                            info->bulkIn = ep.address;
                        else
                            info->bulkOut = ep.address;
                    }
                }
                snprintf(info->name, sizeof info->name, "IOUSB#Vid_%04X&Pid_%04X#Bus_%02x#Location_%s",
                         desc.vendorId, desc.productId, desc.busNumber, loc.c_str());
                // Class and interface number are appended because the interfaces of one device
                // share the same name; this full text is what Find compares.
                snprintf(info->fullName, sizeof info->fullName, "%.4000s#Class=%02X,Interface=%02X", info->name,
                         itf.interfaceClass, itf.number);
                AddInterface(info);
                delete info;
            }
        }
    }

    // Adds one interface to the table; the caller holds lock_. Interfaces are recognised by bus,
    // location, class and number, so a repeated arrival notice, or the same interface in a second
    // configuration, does not add a second object.
    void AddInterface(const BlkUsbDevInfoTag* info)
    {
        InterfaceEntry* free = nullptr;
        for (InterfaceEntry& e : entries_) {
            if (e.object && e.location == info->location && e.busNumber == info->busNumber &&
                e.interfaceClass == info->interfaceClass && e.interfaceNumber == info->interfaceNumber)
                return;  // already known
            // The first free slot is only noted, and the scan goes on, because a matching entry
            // may still follow it.
            if (!e.object && !free) free = &e;
        }
        if (!free) return;  // a full table ignores further interfaces

        IQvUsbDevice* object = nullptr;
        switch (info->interfaceClass) {
        case QV_USB_CLASS_HID: object = new CQvUsbDeviceHid(backend_); break;
        case QV_USB_CLASS_CCID: object = new CQvUsbDeviceCcid(backend_); break;
        default: object = new CQvUsbDeviceScsi(backend_); break;
        }
        // The reference is taken before Init so that Release deletes the object on failure. On
        // success the same reference passes to the table slot.
        object->AddRef();
        if (!object->Init(info)) {
            object->Release();
            return;
        }
        free->device = info->device;
        free->location = info->location;
        free->busNumber = static_cast<u8>(info->busNumber);
        free->interfaceClass = info->interfaceClass;
        free->interfaceNumber = info->interfaceNumber;
        free->object = object;
    }

    // Handles each entry of the device, so a composite one with two listed interfaces raises the
    // departure count by two. Comparing pointers is sound because the objects' references keep the
    // device from being freed and its address reused.
    void OnDeviceLeft(UsbDeviceRef device)
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (InterfaceEntry& e : entries_) {
            if (!e.object || e.device != device) continue;
            // The holders (an open slot) learn it from the object itself, at
            // their next look, without asking the bus.
            static_cast<CQvUsbDevice*>(e.object)->MarkLeft();
            // Counted after MarkLeft, so that whoever sees the new count also finds the mark.
            g_departures.fetch_add(1, std::memory_order_acq_rel);
            e.object->Release();  // holders keep the object alive until they let go
            memset(&e, 0, sizeof e);
        }
    }

    // Device objects share the back end: one that a caller still holds
    // after the manager's Final or after the manager is gone can still close
    // its handle and let go of its device (see IUsbBackend::Stop).
    std::shared_ptr<IUsbBackend> backend_;
    // Recursive because the back end delivers notices from within Start and HandleEvents, which
    // run with the lock held, and the handlers take it again.
    std::recursive_mutex lock_;
    bool started_ = false;
    BlkVidPidListTag allow_[3];
    InterfaceEntry entries_[kMaxEntries];
};

// ---- the process singleton --------------------------------------------------------

u32 g_managerLock = 0;
IQvUsbDeviceManager* g_manager = nullptr;
// The manager a forked child left behind: kept reachable, never used.
IQvUsbDeviceManager* g_forgottenManager = nullptr;
UsbBackendFactory g_backendFactory = &QvUsbCreateBackend;

// Gives up after 300 tries instead of blocking forever. Callers must handle false, and unlock by
// swapping 1 back to 0 on each path out.
bool TakeSingletonLock()
{
    for (int i = 0; i < 300; ++i) {
        if (QvAtomicCAS32(&g_managerLock, 0, 1)) return true;
        QvOsSleep(10);
    }
    return false;
}

}  // namespace

// Takes over the back end and returns the manager with one reference, which belongs to the caller.
// Without a back end the result is null.
IQvUsbDeviceManager* QvUsbCreateManager(std::unique_ptr<IUsbBackend> backend)
{
    if (!backend) return nullptr;
    auto* m = new CQvUsbDeviceManagerOS(std::move(backend));
    m->AddRef();
    return m;
}

// Affects only managers created later by QvUsbGetManager; an existing one keeps its back end. Null
// restores the default factory.
void QvUsbSetBackendFactory(UsbBackendFactory factory)
{
    g_backendFactory = factory ? factory : &QvUsbCreateBackend;
}

// Creates the manager on first use and returns it with a reference that is to be given back
// through QvUsbReleaseManager. Null means the lock was not obtained or no back end could be made;
// a later call tries again.
IQvUsbDeviceManager* QvUsbGetManager()
{
    if (!TakeSingletonLock()) return nullptr;
    if (!g_manager) {
        g_manager = QvUsbCreateManager(g_backendFactory());  // holds the singleton's own reference
        if (!g_manager) {
            QvAtomicCAS32(&g_managerLock, 1, 0);
            return nullptr;
        }
    }
    // Taken while the singleton lock is held, so that a concurrent QvUsbReleaseManager cannot
    // delete the manager between the lookup and this reference.
    g_manager->AddRef();
    IQvUsbDeviceManager* m = g_manager;
    QvAtomicCAS32(&g_managerLock, 1, 0);
    return m;
}

// Run in the child of a fork. The old manager is parked without dropping its references, as its
// destructor would release device objects of the parent. The next QvUsbGetManager builds a fresh
// one.
void QvUsbForgetAfterFork()
{
    if (auto* m = dynamic_cast<CQvUsbDeviceManagerOS*>(g_manager)) m->ForgetAfterFork();
    if (g_manager) g_forgottenManager = g_manager;
    g_manager = nullptr;
    // Overwritten instead of waited for: a parent thread that held it at the fork does not exist
    // in the child.
    g_managerLock = 0;
}

void QvUsbReleaseManager()
{
    if (!TakeSingletonLock()) return;
    // A count of 1 means only the singleton's own reference is left. With one user the count goes
    // from 2 to 1 and the manager is deleted; with two users it goes from 3 to 2 and the manager
    // stays.
    if (g_manager && g_manager->Release() == 1) {
        g_manager->Release();  // drop the singleton's own reference: deletes it
        g_manager = nullptr;
    }
    QvAtomicCAS32(&g_managerLock, 1, 0);
}

}  // namespace QvUsb
