// The libusb back end: a thin pass-through to libusb-1.0 for real tokens.
#include <libusb.h>

#include "QvUsbBackend.h"

namespace QvUsb {
namespace {

class LibusbBackend final : public IUsbBackend {
public:
    ~LibusbBackend() override { Stop(); }

    int Start(HotplugFn callback, void* context) override
    {
        if (ctx_) return 0;
        callback_ = callback;
        cbContext_ = context;
        int rc = libusb_init(&ctx_);
        if (rc < 0) {
            ctx_ = nullptr;
            return rc;
        }
        if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            libusb_exit(ctx_);
            ctx_ = nullptr;
            return LIBUSB_ERROR_NOT_SUPPORTED;
        }
        rc = libusb_hotplug_register_callback(
            ctx_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBackend::OnHotplug, this, &hotplug_);
        if (rc < 0) {
            libusb_exit(ctx_);
            ctx_ = nullptr;
        }
        return rc;
    }

    void Stop() override
    {
        if (!ctx_) return;
        libusb_interrupt_event_handler(ctx_);
        libusb_hotplug_deregister_callback(ctx_, hotplug_);
        libusb_exit(ctx_);
        ctx_ = nullptr;
    }

    void HandleEvents() override
    {
        if (!ctx_) return;
        struct timeval zero = {0, 0};
        libusb_handle_events_timeout_completed(ctx_, &zero, nullptr);
    }

    int Describe(UsbDeviceRef device, UsbDeviceDesc* desc) override
    {
        auto* dev = static_cast<libusb_device*>(device);
        libusb_device_descriptor dd;
        int rc = libusb_get_device_descriptor(dev, &dd);
        if (rc < 0) return rc;
        desc->vendorId = dd.idVendor;
        desc->productId = dd.idProduct;
        desc->busNumber = libusb_get_bus_number(dev);
        u8 ports[8];
        int n = libusb_get_port_numbers(dev, ports, sizeof ports);
        desc->portNumbers.assign(ports, ports + (n > 0 ? n : 0));
        desc->configs.clear();
        for (u8 c = 0; c < dd.bNumConfigurations; ++c) {
            libusb_config_descriptor* cfg = nullptr;
            if (libusb_get_config_descriptor(dev, c, &cfg) < 0 || !cfg) continue;
            UsbConfigDesc config;
            for (u8 i = 0; i < cfg->bNumInterfaces; ++i) {
                const libusb_interface& itf = cfg->interface[i];
                if (itf.num_altsetting < 1) continue;
                const libusb_interface_descriptor& alt = itf.altsetting[0];
                UsbInterfaceDesc d;
                d.number = alt.bInterfaceNumber;
                d.interfaceClass = alt.bInterfaceClass;
                for (u8 e = 0; e < alt.bNumEndpoints; ++e)
                    d.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
                config.interfaces.push_back(d);
            }
            libusb_free_config_descriptor(cfg);
            desc->configs.push_back(config);
        }
        return 0;
    }

    void Ref(UsbDeviceRef device) override { libusb_ref_device(static_cast<libusb_device*>(device)); }
    void Unref(UsbDeviceRef device) override { libusb_unref_device(static_cast<libusb_device*>(device)); }

    int Open(UsbDeviceRef device, UsbHandleRef* handle) override
    {
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(static_cast<libusb_device*>(device), &h);
        *handle = h;
        return rc;
    }
    void Close(UsbHandleRef handle) override { libusb_close(H(handle)); }
    int KernelDriverActive(UsbHandleRef handle, int itf) override { return libusb_kernel_driver_active(H(handle), itf); }
    int DetachKernelDriver(UsbHandleRef handle, int itf) override { return libusb_detach_kernel_driver(H(handle), itf); }
    int AttachKernelDriver(UsbHandleRef handle, int itf) override { return libusb_attach_kernel_driver(H(handle), itf); }
    int ClaimInterface(UsbHandleRef handle, int itf) override { return libusb_claim_interface(H(handle), itf); }
    int ReleaseInterface(UsbHandleRef handle, int itf) override { return libusb_release_interface(H(handle), itf); }

    int ControlTransfer(UsbHandleRef handle, u8 requestType, u8 request, u16 value, u16 index, u8* data,
                        u16 length, u32 timeoutMs) override
    {
        return libusb_control_transfer(H(handle), requestType, request, value, index, data, length, timeoutMs);
    }

    int BulkTransfer(UsbHandleRef handle, u8 endpoint, u8* data, int length, int* transferred,
                     u32 timeoutMs) override
    {
        return libusb_bulk_transfer(H(handle), endpoint, data, length, transferred, timeoutMs);
    }

    int ClearHalt(UsbHandleRef handle, u8 endpoint) override { return libusb_clear_halt(H(handle), endpoint); }

private:
    static libusb_device_handle* H(UsbHandleRef h) { return static_cast<libusb_device_handle*>(h); }

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                     void* self)
    {
        auto* me = static_cast<LibusbBackend*>(self);
        if (me->callback_)
            me->callback_(me->cbContext_, device,
                          event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? HotplugEvent::Arrived : HotplugEvent::Left);
        return 0;  // stay registered
    }

    libusb_context* ctx_ = nullptr;
    libusb_hotplug_callback_handle hotplug_ = 0;
    HotplugFn callback_ = nullptr;
    void* cbContext_ = nullptr;
};

}  // namespace

std::unique_ptr<IUsbBackend> QvUsbCreateLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace QvUsb
