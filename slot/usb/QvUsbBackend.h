// The seam under the USB device layer: exactly the libusb calls the layer
// makes, and nothing more.  Two back ends implement it: libusb itself for
// real tokens, and the virtual bus (a Unix socket to the vtoken program)
// when the `virtual_bus.socket` setting names one.  Results follow libusb's
// conventions (0 or a byte count for success, a negative LIBUSB_ERROR_*
// otherwise), so the layer above maps errors in one place for both.
#pragma once
#include <memory>
#include <vector>

#include "common/QvTypes.h"

namespace QvUsb {

// A device as the back end knows it (libusb_device* or a virtual device).
typedef void* UsbDeviceRef;
// An open device (libusb_device_handle* or a virtual connection).
typedef void* UsbHandleRef;

struct UsbEndpointDesc {
    u8 address;     // bit 7 set: IN
    u8 attributes;  // low two bits: transfer type (2 bulk)
};

struct UsbInterfaceDesc {  // the first alternate setting of an interface
    u8 number;
    u8 interfaceClass;
    std::vector<UsbEndpointDesc> endpoints;
};

struct UsbConfigDesc {
    std::vector<UsbInterfaceDesc> interfaces;
};

struct UsbDeviceDesc {
    u16 vendorId = 0;
    u16 productId = 0;
    u8 busNumber = 0;
    std::vector<u8> portNumbers;  // root first, at most 8
    std::vector<UsbConfigDesc> configs;
};

enum class HotplugEvent { Arrived = 1, Left = 2 };
typedef void (*HotplugFn)(void* context, UsbDeviceRef device, HotplugEvent event);

class IUsbBackend {
public:
    virtual ~IUsbBackend() = default;
    // Starts the context (the first time) and registers for arrival and
    // departure of any device; devices already attached are reported at once.
    virtual int Start(HotplugFn callback, void* context) = 0;
    // Deregisters; no callback runs after it returns.  The devices and
    // handles the back end gave out may still be let go of (Unref, Close)
    // afterwards: what they need goes only with the back end itself, which
    // the manager and its device objects share, so the last of them to go
    // takes it along.
    virtual void Stop() = 0;
    // Delivers pending hot-plug notices on the calling thread, without waiting.
    virtual void HandleEvents() = 0;

    virtual int Describe(UsbDeviceRef device, UsbDeviceDesc* desc) = 0;
    virtual void Ref(UsbDeviceRef device) = 0;
    virtual void Unref(UsbDeviceRef device) = 0;

    virtual int Open(UsbDeviceRef device, UsbHandleRef* handle) = 0;
    virtual void Close(UsbHandleRef handle) = 0;
    virtual int KernelDriverActive(UsbHandleRef handle, int interfaceNumber) = 0;
    virtual int DetachKernelDriver(UsbHandleRef handle, int interfaceNumber) = 0;
    virtual int AttachKernelDriver(UsbHandleRef handle, int interfaceNumber) = 0;
    virtual int ClaimInterface(UsbHandleRef handle, int interfaceNumber) = 0;
    virtual int ReleaseInterface(UsbHandleRef handle, int interfaceNumber) = 0;
    // Bytes transferred, or a negative error.
    virtual int ControlTransfer(UsbHandleRef handle, u8 requestType, u8 request, u16 value, u16 index,
                                u8* data, u16 length, u32 timeoutMs) = 0;
    // 0 with *transferred set, or a negative error.
    virtual int BulkTransfer(UsbHandleRef handle, u8 endpoint, u8* data, int length, int* transferred,
                             u32 timeoutMs) = 0;
    virtual int ClearHalt(UsbHandleRef handle, u8 endpoint) = 0;
    // Whether the bus lists the device now (libusb_get_device_list): 1 when
    // it does, 0 when it has left, a negative error when the bus cannot be
    // asked.  Asked only after an exchange with the device failed, to tell
    // a pulled device from a broken transfer: never on the way of an
    // exchange that went well.
    virtual int DeviceListed(UsbDeviceRef device) = 0;

    // In a child of fork: lets go of what the back end shares with the
    // parent without a word on it (descriptors are closed locally, nothing
    // is sent), and is never called again.  The default keeps everything:
    // libusb cannot be stopped in a child (its event thread lives only in
    // the parent), so its context is left alone; its descriptors are
    // close-on-exec.
    virtual void ForgetAfterFork() {}
};

// The back end the settings ask for: the virtual bus when
// `virtual_bus.socket` is set, else libusb.
std::unique_ptr<IUsbBackend> QvUsbCreateBackend();
std::unique_ptr<IUsbBackend> QvUsbCreateLibusbBackend();
std::unique_ptr<IUsbBackend> QvUsbCreateVirtualBackend(const char* socketPath);

// Where the process's manager gets its back end; tests plant a fake bus.
typedef std::unique_ptr<IUsbBackend> (*UsbBackendFactory)();
void QvUsbSetBackendFactory(UsbBackendFactory factory);

class IQvUsbDeviceManager;
// A device manager over the given back end, holding one reference.
IQvUsbDeviceManager* QvUsbCreateManager(std::unique_ptr<IUsbBackend> backend);

// In a child of fork: the process's manager, its device objects and its back
// end belong to the parent's connection.  They are left behind unused (the
// back end closes its own descriptors locally, with no I/O), and the next
// QvUsbGetManager makes a fresh one.
void QvUsbForgetAfterFork();

}  // namespace QvUsb
