// A USB back end that hands every call to another one (the library's own,
// as the settings choose it): a test derives from it to watch or steer the
// few calls it cares about, and plants it with QvUsbSetBackendFactory.
#pragma once
#include <memory>
#include <utility>

#include "slot/usb/QvUsbBackend.h"

namespace bustest {

// Passes arguments and results through unchanged to the one back end it owns, so the device
// references and handles a caller holds are the inner bus's own. It adds no state, lock or check,
// which leaves call order and threading rules to that bus. An override in a derived class does its
// part and then calls the base method, or bus_ directly, to go on.
class ForwardingBus : public QvUsb::IUsbBackend {
public:
    // Takes ownership; bus must not be null, since the methods use it unchecked.
    explicit ForwardingBus(std::unique_ptr<QvUsb::IUsbBackend> bus) : bus_(std::move(bus)) {}
    // The inner bus gets the callback itself, so its hot-plug reports bypass this object; to see
    // them, override Start and pass a callback of your own.
    int Start(QvUsb::HotplugFn callback, void* context) override { return bus_->Start(callback, context); }
    void Stop() override { bus_->Stop(); }
    void HandleEvents() override { bus_->HandleEvents(); }
    int Describe(QvUsb::UsbDeviceRef d, QvUsb::UsbDeviceDesc* desc) override { return bus_->Describe(d, desc); }
    void Ref(QvUsb::UsbDeviceRef d) override { bus_->Ref(d); }
    void Unref(QvUsb::UsbDeviceRef d) override { bus_->Unref(d); }
    int Open(QvUsb::UsbDeviceRef d, QvUsb::UsbHandleRef* h) override { return bus_->Open(d, h); }
    void Close(QvUsb::UsbHandleRef h) override { bus_->Close(h); }
    int KernelDriverActive(QvUsb::UsbHandleRef h, int i) override { return bus_->KernelDriverActive(h, i); }
    int DetachKernelDriver(QvUsb::UsbHandleRef h, int i) override { return bus_->DetachKernelDriver(h, i); }
    int AttachKernelDriver(QvUsb::UsbHandleRef h, int i) override { return bus_->AttachKernelDriver(h, i); }
    int ClaimInterface(QvUsb::UsbHandleRef h, int i) override { return bus_->ClaimInterface(h, i); }
    int ReleaseInterface(QvUsb::UsbHandleRef h, int i) override { return bus_->ReleaseInterface(h, i); }
    int ControlTransfer(QvUsb::UsbHandleRef h, u8 type, u8 request, u16 value, u16 index, u8* data, u16 length,
                        u32 timeoutMs) override
    {
        return bus_->ControlTransfer(h, type, request, value, index, data, length, timeoutMs);
    }
    int BulkTransfer(QvUsb::UsbHandleRef h, u8 endpoint, u8* data, int length, int* transferred,
                     u32 timeoutMs) override
    {
        return bus_->BulkTransfer(h, endpoint, data, length, transferred, timeoutMs);
    }
    int ClearHalt(QvUsb::UsbHandleRef h, u8 endpoint) override { return bus_->ClearHalt(h, endpoint); }
    int DeviceListed(QvUsb::UsbDeviceRef d) override { return bus_->DeviceListed(d); }
    void ForgetAfterFork() override { bus_->ForgetAfterFork(); }

protected:
    // Destroyed after a derived class's own members, so a callback that uses those must have ended
    // by then.
    std::unique_ptr<QvUsb::IUsbBackend> bus_;
};

}  // namespace bustest
