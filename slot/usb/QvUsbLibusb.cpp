// The libusb back end: a thin pass-through to libusb-1.0 for real tokens.
//
// libusb is loaded when this back end first starts, not with the library: a
// host whose tokens are on the virtual bus, or that loads the module without
// initialising it, maps none of libusb and libudev.  Once loaded it stays for
// the life of the process (as libcrypto and libstdc++ do), so a host that
// unloads and loads the module again pays for it once; libusb_exit has
// stopped its thread by then, so nothing of it runs while it waits.
#include <dlfcn.h>
#include <libusb.h>

#include "QvUsbBackend.h"

namespace QvUsb {
namespace {

// Every libusb call the back end makes, named once.
#define QV_LIBUSB_CALLS(X)                                                                                  \
    X(libusb_init) X(libusb_exit) X(libusb_has_capability) X(libusb_hotplug_register_callback)              \
    X(libusb_hotplug_deregister_callback) X(libusb_interrupt_event_handler)                                 \
    X(libusb_handle_events_timeout_completed) X(libusb_get_device_descriptor) X(libusb_get_bus_number)      \
    X(libusb_get_port_numbers) X(libusb_get_config_descriptor) X(libusb_free_config_descriptor)             \
    X(libusb_ref_device) X(libusb_unref_device) X(libusb_open) X(libusb_close) X(libusb_kernel_driver_active) \
    X(libusb_detach_kernel_driver) X(libusb_attach_kernel_driver) X(libusb_claim_interface)                 \
    X(libusb_release_interface) X(libusb_control_transfer) X(libusb_bulk_transfer) X(libusb_clear_halt)     \
    X(libusb_get_device_list) X(libusb_free_device_list)

struct LibusbCalls {
#define QV_LIBUSB_POINTER(name) decltype(&::name) name = nullptr;
    QV_LIBUSB_CALLS(QV_LIBUSB_POINTER)
#undef QV_LIBUSB_POINTER
};

// libusb's calls, or null when the system has no libusb (or one without a
// call the back end needs).
const LibusbCalls* Libusb()
{
    static const LibusbCalls* const calls = []() -> const LibusbCalls* {
        static LibusbCalls table;
        void* lib = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!lib) return nullptr;
        bool all = true;
#define QV_LIBUSB_BIND(name) \
    all = all && (table.name = reinterpret_cast<decltype(table.name)>(dlsym(lib, #name))) != nullptr;
        QV_LIBUSB_CALLS(QV_LIBUSB_BIND)
#undef QV_LIBUSB_BIND
        return all ? &table : nullptr;
    }();
    return calls;
}

// The context lives as long as the back end, not from Start to Stop.
// libusb_exit frees the context, and a device that has left the bus keeps
// pointing at it: a device let go after libusb_exit (a pulled token whose
// departure notice was not handled yet, held by the manager's table or by a
// caller past the manager's Final) would meet freed memory.  The manager and
// its device objects share the back end, so it goes with the last of them,
// after that one let go of its device.
class LibusbBackend final : public IUsbBackend {
public:
    ~LibusbBackend() override
    {
        Stop();
        if (ctx_) usb_->libusb_exit(ctx_);
    }

    // A back end stopped before registers again on the context it kept;
    // libusb's enumeration reports the devices attached now.
    int Start(HotplugFn callback, void* context) override
    {
        if (registered_) return 0;
        if (!ctx_) {
            usb_ = Libusb();
            if (!usb_) return LIBUSB_ERROR_NOT_SUPPORTED;
            int rc = usb_->libusb_init(&ctx_);
            if (rc < 0) {
                ctx_ = nullptr;
                return rc;
            }
            if (!usb_->libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
                usb_->libusb_exit(ctx_);
                ctx_ = nullptr;
                return LIBUSB_ERROR_NOT_SUPPORTED;
            }
        }
        callback_ = callback;
        cbContext_ = context;
        const int rc = usb_->libusb_hotplug_register_callback(
            ctx_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBackend::OnHotplug, this, &hotplug_);
        if (rc < 0) return rc;
        registered_ = true;
        return 0;
    }

    // Callbacks run only inside HandleEvents and Start, which the manager
    // calls under the same lock as Stop: none runs after this returns.
    void Stop() override
    {
        if (!registered_) return;
        usb_->libusb_interrupt_event_handler(ctx_);
        usb_->libusb_hotplug_deregister_callback(ctx_, hotplug_);
        registered_ = false;
        callback_ = nullptr;
    }

    void HandleEvents() override
    {
        if (!registered_) return;
        struct timeval zero = {0, 0};
        usb_->libusb_handle_events_timeout_completed(ctx_, &zero, nullptr);
    }

    int Describe(UsbDeviceRef device, UsbDeviceDesc* desc) override
    {
        auto* dev = static_cast<libusb_device*>(device);
        libusb_device_descriptor dd;
        int rc = usb_->libusb_get_device_descriptor(dev, &dd);
        if (rc < 0) return rc;
        desc->vendorId = dd.idVendor;
        desc->productId = dd.idProduct;
        desc->busNumber = usb_->libusb_get_bus_number(dev);
        u8 ports[8];
        int n = usb_->libusb_get_port_numbers(dev, ports, sizeof ports);
        desc->portNumbers.assign(ports, ports + (n > 0 ? n : 0));
        desc->configs.clear();
        for (u8 c = 0; c < dd.bNumConfigurations; ++c) {
            libusb_config_descriptor* cfg = nullptr;
            if (usb_->libusb_get_config_descriptor(dev, c, &cfg) < 0 || !cfg) continue;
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
            usb_->libusb_free_config_descriptor(cfg);
            desc->configs.push_back(config);
        }
        return 0;
    }

    void Ref(UsbDeviceRef device) override { usb_->libusb_ref_device(static_cast<libusb_device*>(device)); }
    void Unref(UsbDeviceRef device) override { usb_->libusb_unref_device(static_cast<libusb_device*>(device)); }

    int Open(UsbDeviceRef device, UsbHandleRef* handle) override
    {
        libusb_device_handle* h = nullptr;
        int rc = usb_->libusb_open(static_cast<libusb_device*>(device), &h);
        *handle = h;
        return rc;
    }
    void Close(UsbHandleRef handle) override { usb_->libusb_close(H(handle)); }
    int KernelDriverActive(UsbHandleRef handle, int itf) override { return usb_->libusb_kernel_driver_active(H(handle), itf); }
    int DetachKernelDriver(UsbHandleRef handle, int itf) override { return usb_->libusb_detach_kernel_driver(H(handle), itf); }
    int AttachKernelDriver(UsbHandleRef handle, int itf) override { return usb_->libusb_attach_kernel_driver(H(handle), itf); }
    int ClaimInterface(UsbHandleRef handle, int itf) override { return usb_->libusb_claim_interface(H(handle), itf); }
    int ReleaseInterface(UsbHandleRef handle, int itf) override { return usb_->libusb_release_interface(H(handle), itf); }

    int ControlTransfer(UsbHandleRef handle, u8 requestType, u8 request, u16 value, u16 index, u8* data,
                        u16 length, u32 timeoutMs) override
    {
        return usb_->libusb_control_transfer(H(handle), requestType, request, value, index, data, length, timeoutMs);
    }

    int BulkTransfer(UsbHandleRef handle, u8 endpoint, u8* data, int length, int* transferred,
                     u32 timeoutMs) override
    {
        return usb_->libusb_bulk_transfer(H(handle), endpoint, data, length, transferred, timeoutMs);
    }

    int ClearHalt(UsbHandleRef handle, u8 endpoint) override { return usb_->libusb_clear_halt(H(handle), endpoint); }

    // libusb keeps one device object for as long as the device is attached,
    // and takes in the system's pending hot-plug news before it hands out
    // its list: a device that left is not in it, even before its departure
    // notice is delivered.
    int DeviceListed(UsbDeviceRef device) override
    {
        if (!ctx_) return LIBUSB_ERROR_NOT_SUPPORTED;
        libusb_device** list = nullptr;
        const ssize_t n = usb_->libusb_get_device_list(ctx_, &list);
        if (n < 0) return static_cast<int>(n);
        int listed = 0;
        for (ssize_t i = 0; i < n && !listed; ++i) listed = list[i] == device;
        usb_->libusb_free_device_list(list, 1);
        return listed;
    }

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

    const LibusbCalls* usb_ = nullptr;  // set by the first Start
    libusb_context* ctx_ = nullptr;  // from the first Start that made one to the destructor
    bool registered_ = false;        // between Start and Stop
    libusb_hotplug_callback_handle hotplug_ = 0;
    HotplugFn callback_ = nullptr;
    void* cbContext_ = nullptr;
};

}  // namespace

std::unique_ptr<IUsbBackend> QvUsbCreateLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace QvUsb
