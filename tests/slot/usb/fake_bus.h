// An in-process USB bus for framing tests: devices with scripted answers,
// and a record of every transfer the host made.
#pragma once
#include <libusb.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "slot/usb/QvUsbBackend.h"

namespace fakebus {

using Bytes = std::vector<u8>;

// A queued answer of these three bytes is replaced by the CSW that echoes the
// tag of the last CBW the host sent (tags are random).
const Bytes kCsw = {'C', 'S', 'W'};

// Replaces the USB back end inside the test process: a test queues answers on a Device, and the
// host code drives it through the IUsbBackend calls. OUT transfers are appended to the device's
// record, while IN transfers consume its queued answers and then its errors. The device's address
// serves as both device reference and handle, so the shared pointers in the bus must keep it alive
// while the host uses it. Start stores the callback through which Plug and Unplug report at once,
// on the caller's thread. Nothing here takes a lock.
struct Transfer {
    bool control;
    u8 requestType;  // control
    u16 value;       // control
    u8 endpoint;     // bulk
    Bytes data;
};

struct Device {
    QvUsb::UsbDeviceDesc desc;
    std::deque<Bytes> answers;  // IN transfers, in order; each may be an error
    std::deque<int> errors;     // error for the next IN transfer when answers is empty
    std::vector<Transfer> sent; // OUT transfers
    // An interface number, or -1 when no kernel driver is attached; claimed uses -1 in the same
    // way.
    int kernelDriverItf = -1;
    int claimed = -1;
    // Counts Ref minus Unref for tests to inspect; reaching zero frees nothing.
    int refs = 0;
    bool unplugged = false;  // off the bus (Unplug), whether or not its notice went out
};

class Bus : public QvUsb::IUsbBackend {
public:
    std::vector<std::shared_ptr<Device>> devices;
    QvUsb::HotplugFn callback = nullptr;
    void* context = nullptr;
    int listAsked = 0;  // how often the host asked whether a device is listed

    // Returns a reference to the static pointer, so a test can assign the current bus through it;
    // it is null until then.
    static Bus*& Current()
    {
        static Bus* bus = nullptr;
        return bus;
    }

    void Plug(const std::shared_ptr<Device>& d)
    {
        // Added before the notice, so a callback that asks DeviceListed already finds the device.
        // Without a callback the device waits for Start to announce it.
        devices.push_back(d);
        if (callback) callback(context, d.get(), QvUsb::HotplugEvent::Arrived);
    }
    void Unplug(const std::shared_ptr<Device>& d)
    {
        // Set before the notice, so DeviceListed answers 0 even from within the callback. The
        // entry stays in devices, which keeps the host's raw pointer valid.
        d->unplugged = true;
        if (callback) callback(context, d.get(), QvUsb::HotplugEvent::Left);
    }

    int Start(QvUsb::HotplugFn cb, void* ctx) override
    {
        callback = cb;
        context = ctx;
        // Arrivals are delivered before Start returns, so the caller's context must be ready by
        // then.
        for (auto& d : devices) cb(ctx, d.get(), QvUsb::HotplugEvent::Arrived);
        return 0;
    }
    void Stop() override { callback = nullptr; }
    // Nothing is pending here, because Plug and Unplug call the callback directly.
    void HandleEvents() override {}
    int Describe(QvUsb::UsbDeviceRef dev, QvUsb::UsbDeviceDesc* desc) override
    {
        *desc = D(dev)->desc;
        return 0;
    }
    void Ref(QvUsb::UsbDeviceRef dev) override { ++D(dev)->refs; }
    void Unref(QvUsb::UsbDeviceRef dev) override { --D(dev)->refs; }
    int Open(QvUsb::UsbDeviceRef dev, QvUsb::UsbHandleRef* h) override
    {
        *h = dev;
        return 0;
    }
    void Close(QvUsb::UsbHandleRef) override {}
    int KernelDriverActive(QvUsb::UsbHandleRef h, int itf) override { return D(h)->kernelDriverItf == itf; }
    int DetachKernelDriver(QvUsb::UsbHandleRef h, int itf) override
    {
        if (D(h)->kernelDriverItf != itf) return LIBUSB_ERROR_NOT_FOUND;
        D(h)->kernelDriverItf = -1;
        return 0;
    }
    int AttachKernelDriver(QvUsb::UsbHandleRef h, int itf) override
    {
        D(h)->kernelDriverItf = itf;
        return 0;
    }
    int ClaimInterface(QvUsb::UsbHandleRef h, int itf) override
    {
        // The host must detach the kernel driver first: with the driver on interface 0, claiming 0
        // gives BUSY; detaching sets the field to -1, and the next claim succeeds.
        if (D(h)->kernelDriverItf == itf) return LIBUSB_ERROR_BUSY;
        D(h)->claimed = itf;
        return 0;
    }
    int ReleaseInterface(QvUsb::UsbHandleRef h, int) override
    {
        D(h)->claimed = -1;
        return 0;
    }
    int ControlTransfer(QvUsb::UsbHandleRef h, u8 requestType, u8, u16 value, u16, u8* data, u16 length,
                        u32) override
    {
        Device* d = D(h);
        // Bit 0x80 of the request type means device to host in USB, so a clear bit is an OUT
        // transfer to record. The same bit in the endpoint address decides in BulkTransfer.
        if (!(requestType & 0x80)) {
            d->sent.push_back({true, requestType, value, 0, Bytes(data, data + length)});
            return length;
        }
        return TakeAnswer(d, data, length);
    }
    int BulkTransfer(QvUsb::UsbHandleRef h, u8 endpoint, u8* data, int length, int* transferred, u32) override
    {
        Device* d = D(h);
        if (!(endpoint & 0x80)) {
            d->sent.push_back({false, 0, 0, endpoint, Bytes(data, data + length)});
            *transferred = length;
            return 0;
        }
        // The length is capped before it narrows to 16 bits; otherwise 65536 would become 0 and
        // the answer would be lost.
        int rc = TakeAnswer(d, data, static_cast<u16>(length > 65535 ? 65535 : length));
        if (rc < 0) return rc;
        *transferred = rc;
        return 0;
    }
    int ClearHalt(QvUsb::UsbHandleRef, u8) override { return 0; }
    int DeviceListed(QvUsb::UsbDeviceRef dev) override
    {
        ++listAsked;
        for (auto& d : devices)
            if (d.get() == dev) return d->unplugged ? 0 : 1;
        return 0;
    }

private:
    static Device* D(void* p) { return static_cast<Device*>(p); }
    // Returns the byte count or a negative libusb error. With one answer and one error queued, the
    // first IN transfer gets the answer, the second the error and the third a timeout.
    static int TakeAnswer(Device* d, u8* data, u16 length)
    {
        if (d->answers.empty()) {
            if (d->errors.empty()) return LIBUSB_ERROR_TIMEOUT;
            int e = d->errors.front();
            d->errors.pop_front();
            return e;
        }
        Bytes a = d->answers.front();
        d->answers.pop_front();
        if (a == kCsw) {
            // A 13-byte status wrapper: the signature, the tag at bytes 4 to 7, then a zero
            // residue and a zero status, meaning the command passed.
            a = {'U', 'S', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0};
            // Searches from the newest transfer, so data sent after the command block is skipped.
            // A command block is known by its 31 bytes and its 'U' and 'C'; checking the size
            // first keeps the indexing in range. If none was sent, the tag stays zero.
            for (auto it = d->sent.rbegin(); it != d->sent.rend(); ++it) {
                if (it->data.size() == 31 && it->data[0] == 'U' && it->data[3] == 'C') {
                    std::copy(it->data.begin() + 4, it->data.begin() + 8, a.begin() + 4);
                    break;
                }
            }
        }
        // An answer longer than the host's buffer is cut, and the rest is gone because the entry
        // was already popped: 13 bytes read with length 8 lose 5.
        const size_t n = a.size() < length ? a.size() : length;
        memcpy(data, a.data(), n);
        return static_cast<int>(n);
    }
};

}  // namespace fakebus
