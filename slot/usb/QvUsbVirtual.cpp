// The virtual bus back end: the same calls as the libusb back end, carried
// over a Unix-domain socket to the vtoken program, which plays the tokens.
// The bytes inside the transfers are the real transport frames, so all the
// framing code above runs exactly as it does against hardware.
//
// Wire format (both directions): u32 N, then N bytes: an opcode and its
// fields; integers little-endian.  Every reply starts with an i32 status in
// libusb's convention.  vtoken never speaks unasked: hot-plug notices are
// fetched with HANDLE_EVENTS.
#include <errno.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QvUsbBackend.h"
#include "common/QvSettings.h"

namespace QvUsb {
namespace {

// Each request carries one of these as its first byte, and the reply must echo it with bit 7 set
// (OP_BULK_TRANSFER 0x21 is answered as 0xA1). A new opcode therefore has to stay below 0x80.
enum : u8 {
    OP_HELLO = 0x01,
    OP_GET_DEVICE_LIST = 0x02,
    OP_HANDLE_EVENTS = 0x04,
    OP_HOTPLUG_REGISTER = 0x03,
    OP_HOTPLUG_DEREGISTER = 0x05,
    OP_OPEN = 0x10,
    OP_CLOSE = 0x11,
    OP_KERNEL_DRIVER_ACTIVE = 0x12,
    OP_DETACH_KERNEL_DRIVER = 0x13,
    OP_ATTACH_KERNEL_DRIVER = 0x14,
    OP_CLAIM_INTERFACE = 0x15,
    OP_RELEASE_INTERFACE = 0x16,
    OP_CONTROL_TRANSFER = 0x20,
    OP_BULK_TRANSFER = 0x21,
    OP_CLEAR_HALT = 0x22,
};

// Sent low byte first, so the socket carries 56 54 4B 4E, which reads "VTKN" in ASCII.
constexpr u32 kMagic = 0x4E4B5456;  // "VTKN"
// Call checks a reply's announced length against this before it allocates the buffer, so a garbled
// length cannot ask for gigabytes.
constexpr u32 kMaxMessage = 1u << 20;
// vtoken caps every wait at 120 s; a reply later than that means it hung.
constexpr int kReplyMarginMs = 10000;
constexpr int kMaxWaitMs = 120000 + kReplyMarginMs;

// Builds the body of one request, opcode first. The setters return the writer so that fields chain
// in wire order; the length prefix is not part of it, Call sends that separately.
class Writer {
public:
    explicit Writer(u8 op) { buf_.push_back(op); }
    Writer& u8v(u8 v)
    {
        buf_.push_back(v);
        return *this;
    }
    Writer& u16v(u16 v)
    {
        buf_.push_back(static_cast<u8>(v));
        buf_.push_back(static_cast<u8>(v >> 8));
        return *this;
    }
    // Low byte first whatever the host's byte order: 0x11223344 goes out as 44 33 22 11.
    Writer& u32v(u32 v)
    {
        for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<u8>(v >> (8 * i)));
        return *this;
    }
    Writer& bytes(const u8* p, size_t n)
    {
        if (n) buf_.insert(buf_.end(), p, p + n);
        return *this;
    }
    const std::vector<u8>& data() const { return buf_; }

private:
    std::vector<u8> buf_;
};

// A bounds-checked cursor over a reply. It borrows the bytes, so the vector behind it must outlive
// it and stay unchanged. A read that does not fit returns false and leaves both the cursor and the
// output as they were.
class Reader {
public:
    Reader(const u8* p, size_t n) : p_(p), n_(n) {}
    bool u8v(u8* v) { return take(v, 1); }
    bool u16v(u16* v)
    {
        u8 b[2];
        if (!take(b, 2)) return false;
        *v = static_cast<u16>(b[0] | b[1] << 8);
        return true;
    }
    bool u32v(u32* v)
    {
        u8 b[4];
        if (!take(b, 4)) return false;
        *v = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
        return true;
    }
    bool bytes(std::vector<u8>* out, size_t n)
    {
        // off_ never passes n_, so the subtraction cannot wrap; testing off_ + n > n_ instead
        // could wrap for a huge n.
        if (n > n_ - off_) return false;
        out->assign(p_ + off_, p_ + off_ + n);
        off_ += n;
        return true;
    }
    bool take(void* out, size_t n)
    {
        if (n > n_ - off_) return false;
        memcpy(out, p_ + off_, n);
        off_ += n;
        return true;
    }
    size_t left() const { return n_ - off_; }

private:
    const u8* p_;
    size_t n_;
    size_t off_ = 0;
};

// One token as this side knows it. It is freed only when it is both gone and unreferenced, so a
// holder can keep using the pointer after the token has left.
struct VirtualDevice {
    u32 id;
    int refs;
    // Never set back to false on the same object: a token that returns, even under the same id,
    // gets a new VirtualDevice.
    bool gone;
    UsbDeviceDesc desc;
};

// Wraps vtoken's handle number so that the opaque UsbHandleRef is a real pointer. Open allocates
// it and Close deletes it.
struct VirtualHandle {
    u32 handle;
};

// Splits a raw configuration descriptor set into interfaces and endpoints.
bool ParseConfig(const std::vector<u8>& raw, UsbConfigDesc* config)
{
    // Walks the descriptors by their own length bytes. A 9-byte configuration header, a 9-byte
    // interface and a 7-byte endpoint are met at offsets 0, 9 and 18, and the walk ends at 25.
    size_t off = 0;
    // Points into config->interfaces, which may reallocate on push_back; it stays valid because
    // each push_back is followed at once by setting it anew.
    UsbInterfaceDesc* current = nullptr;
    while (off + 2 <= raw.size()) {
        const u8 len = raw[off], type = raw[off + 1];
        // A length of 0 would keep the loop on the same spot for ever, and one past the end would
        // read outside the buffer.
        if (len < 2 || off + len > raw.size()) return false;
        // Type 4 is an interface descriptor: byte 2 is its number, byte 3 the alternate setting,
        // byte 5 the class.
        if (type == 4 && len >= 9) {
            if (raw[off + 3] == 0) {  // first alternate setting only
                config->interfaces.push_back({raw[off + 2], raw[off + 5], {}});
                current = &config->interfaces.back();
            } else {
                // Without this, the endpoints of a later alternate setting would be added to the
                // interface before it.
                current = nullptr;
            }
        } else if (type == 5 && len >= 7 && current) {
            current->endpoints.push_back({raw[off + 2], raw[off + 3]});
        }
        off += len;
    }
    return true;
}

// One lock covers each exchange from request to reply, since the single socket pairs them only by
// order; a long transfer thus holds up the other calls. The lock is recursive because callbacks
// and Unref run while it is held.
class VirtualBackend final : public IUsbBackend {
public:
    explicit VirtualBackend(std::string path) : path_(std::move(path)) {}
    ~VirtualBackend() override
    {
        Stop();
        // Attached devices still carry the bus's own reference, so no Unref would have freed them.
        for (auto& kv : devices_) delete kv.second;
    }

    int Start(HotplugFn callback, void* context) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Set before Dispatch, which already reports arrivals through it.
        callback_ = callback;
        cbContext_ = context;
        int rc = Connect();
        if (rc) return rc;
        started_ = true;
        Dispatch();
        return 0;
    }

    void Stop() override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!started_) return;
        // With the connection already lost there is nobody to tell. Otherwise the result is
        // ignored, as the socket is closed next either way.
        if (fd_ >= 0) {
            std::vector<u8> reply;
            Call(Writer(OP_HOTPLUG_DEREGISTER), &reply, 1000);
        }
        Disconnect();
        started_ = false;
        callback_ = nullptr;
    }

    // The socket is the parent's connection: the child only closes its copy
    // (no deregistration: vtoken would take it as the parent's), so the
    // parent's conversation goes on undisturbed.  The lock is not taken: a
    // parent thread may have held it at fork.
    void ForgetAfterFork() override
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        started_ = false;
        callback_ = nullptr;
    }

    void HandleEvents() override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!started_) return;
        if (fd_ < 0) {
            // vtoken went away: every device it played has left; a new
            // vtoken on the same socket brings its tokens back.
            std::vector<VirtualDevice*> left;
            // Collected first, because Unref may erase an entry from devices_ and so invalidate
            // the iterator of a loop over it.
            for (auto& kv : devices_)
                if (!kv.second->gone) left.push_back(kv.second);
            for (VirtualDevice* d : left) {
                // Must come before Unref, which frees only devices marked gone; the callback in
                // between still sees a live object.
                d->gone = true;
                if (callback_) callback_(cbContext_, d, HotplugEvent::Left);
                Unref(d);  // the bus lets go, as for a removal it reports
            }
            // started_ stays true, so the next HandleEvents tries to connect again.
            if (Connect() != 0) return;
        }
        Dispatch();
    }

    // Answers from the copy taken at arrival, with no exchange, so it also works for a device that
    // has left.
    int Describe(UsbDeviceRef device, UsbDeviceDesc* desc) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!device) return LIBUSB_ERROR_INVALID_PARAM;
        *desc = static_cast<VirtualDevice*>(device)->desc;
        return 0;
    }

    void Ref(UsbDeviceRef device) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (device) ++static_cast<VirtualDevice*>(device)->refs;
    }

    void Unref(UsbDeviceRef device) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto* d = static_cast<VirtualDevice*>(device);
        // The count drops first, whatever follows. With the bus and one holder it is 2: the
        // removal notice makes it 1, and the holder's Unref makes it 0 and deletes the device.
        if (!d || --d->refs > 0 || !d->gone) return;
        // A new bus may have handed the id to a new device meanwhile.
        auto it = devices_.find(d->id);
        if (it != devices_.end() && it->second == d) devices_.erase(it);
        delete d;
    }

    int Open(UsbDeviceRef device, UsbHandleRef* handle) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        *handle = nullptr;
        auto* d = static_cast<VirtualDevice*>(device);
        if (!d) return LIBUSB_ERROR_INVALID_PARAM;
        // Refused here without asking vtoken, because the id may by now belong to a different
        // device.
        if (d->gone) return LIBUSB_ERROR_NO_DEVICE;
        std::vector<u8> reply;
        // A timeout of 0 makes Call use its longest wait, 130 s.
        int rc = Call(Writer(OP_OPEN).u32v(d->id), &reply, 0);
        if (rc < 0) return rc;
        Reader r(reply.data(), reply.size());
        u32 h = 0;
        // 0 is not accepted as a handle number, even with a good status.
        if (!r.u32v(&h) || !h) return LIBUSB_ERROR_IO;
        *handle = new VirtualHandle{h};
        return 0;
    }

    void Close(UsbHandleRef handle) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto* h = static_cast<VirtualHandle*>(handle);
        if (!h) return;
        std::vector<u8> reply;
        // The result is ignored: the local handle is freed even when the connection is lost, and
        // the caller must not use it again.
        Call(Writer(OP_CLOSE).u32v(h->handle), &reply, 0);
        delete h;
    }

    int KernelDriverActive(UsbHandleRef handle, int itf) override { return Simple(OP_KERNEL_DRIVER_ACTIVE, handle, itf); }
    int DetachKernelDriver(UsbHandleRef handle, int itf) override { return Simple(OP_DETACH_KERNEL_DRIVER, handle, itf); }
    int AttachKernelDriver(UsbHandleRef handle, int itf) override { return Simple(OP_ATTACH_KERNEL_DRIVER, handle, itf); }
    int ClaimInterface(UsbHandleRef handle, int itf) override { return Simple(OP_CLAIM_INTERFACE, handle, itf); }
    int ReleaseInterface(UsbHandleRef handle, int itf) override { return Simple(OP_RELEASE_INTERFACE, handle, itf); }

    int ControlTransfer(UsbHandleRef handle, u8 requestType, u8 request, u16 value, u16 index, u8* data,
                        u16 length, u32 timeoutMs) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto* h = static_cast<VirtualHandle*>(handle);
        if (!h) return LIBUSB_ERROR_INVALID_PARAM;
        // Bit 7 of the request type gives the direction; when set, the data comes back in the
        // reply.
        const bool in = requestType & 0x80;
        Writer w(OP_CONTROL_TRANSFER);
        w.u32v(h->handle).u8v(requestType).u8v(request).u16v(value).u16v(index).u16v(length).u32v(timeoutMs);
        // Only an OUT transfer carries data; for IN, the length field alone tells vtoken how much
        // may come back.
        if (!in) w.bytes(data, length);
        std::vector<u8> reply;
        int rc = Call(w, &reply, timeoutMs);
        if (rc < 0 || !in) return rc;
        // For IN the status is the byte count, and it must fit both the caller's buffer and the
        // bytes that really came. A status of 70 for a length of 64 is refused before anything is
        // copied.
        if (static_cast<size_t>(rc) > length || reply.size() < static_cast<size_t>(rc)) return LIBUSB_ERROR_OVERFLOW;
        if (rc) memcpy(data, reply.data(), rc);
        return rc;
    }

    int BulkTransfer(UsbHandleRef handle, u8 endpoint, u8* data, int length, int* transferred,
                     u32 timeoutMs) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        *transferred = 0;
        auto* h = static_cast<VirtualHandle*>(handle);
        if (!h || length < 0) return LIBUSB_ERROR_INVALID_PARAM;
        const bool in = endpoint & 0x80;
        Writer w(OP_BULK_TRANSFER);
        w.u32v(h->handle).u8v(endpoint).u32v(static_cast<u32>(length)).u32v(timeoutMs);
        if (!in) w.bytes(data, static_cast<size_t>(length));
        std::vector<u8> reply;
        int rc = Call(w, &reply, timeoutMs);
        Reader r(reply.data(), reply.size());
        u32 n = 0;
        // The count is read before rc is judged, because a failed transfer may still have moved
        // bytes: a time-out after 16 of 64 bytes returns the time-out with *transferred at 16 and
        // those bytes in data. When Call itself failed the reply is empty, and its error is passed
        // on here.
        if (!r.u32v(&n)) return rc < 0 ? rc : LIBUSB_ERROR_IO;
        if (n > static_cast<u32>(length)) return LIBUSB_ERROR_OVERFLOW;
        if (in) {
            if (r.left() < n) return LIBUSB_ERROR_IO;
            r.take(data, n);
        }
        *transferred = static_cast<int>(n);
        return rc;
    }

    int ClearHalt(UsbHandleRef handle, u8 endpoint) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto* h = static_cast<VirtualHandle*>(handle);
        if (!h) return LIBUSB_ERROR_INVALID_PARAM;
        std::vector<u8> reply;
        return Call(Writer(OP_CLEAR_HALT).u32v(h->handle).u8v(endpoint), &reply, 0);
    }

    // The bus's list now, by device id: vtoken takes a token that leaves in
    // a transfer off its list before it answers that transfer.
    int DeviceListed(UsbDeviceRef device) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto* d = static_cast<VirtualDevice*>(device);
        if (!d) return LIBUSB_ERROR_INVALID_PARAM;
        // Settled without an exchange; asking by id could find a new device that took over the
        // number.
        if (d->gone) return 0;
        std::vector<u8> reply;
        const int rc = Call(Writer(OP_GET_DEVICE_LIST), &reply, 1000);
        // A bus that cannot be reached any more has lost its devices.
        if (rc == LIBUSB_ERROR_NO_DEVICE || fd_ < 0) return 0;
        if (rc < 0) return rc;
        Reader r(reply.data(), reply.size());
        u32 count = 0;
        if (!r.u32v(&count)) return LIBUSB_ERROR_IO;
        for (u32 i = 0; i < count; ++i) {
            // Only the id is compared, but each record has to be parsed whole: its length varies,
            // and the next one starts where it ends.
            VirtualDevice rec{};
            if (!ReadRecord(&r, &rec)) return LIBUSB_ERROR_IO;
            if (rec.id == d->id) return 1;
        }
        return 0;
    }

private:
    // The shared form of the calls that take a handle and an interface number. The number travels
    // as one byte, so a value outside 0 to 255 is refused rather than cut short.
    int Simple(u8 op, UsbHandleRef handle, int itf)
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto* h = static_cast<VirtualHandle*>(handle);
        if (!h || itf < 0 || itf > 255) return LIBUSB_ERROR_INVALID_PARAM;
        std::vector<u8> reply;
        return Call(Writer(op).u32v(h->handle).u8v(static_cast<u8>(itf)), &reply, 0);
    }

    // Opens a fresh connection, greets vtoken and registers for hot-plug notices. Any failure
    // leaves fd_ at -1, so a half-made connection is never used.
    int Connect()
    {
        Disconnect();
        sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // The path must leave room for its closing zero, which the memset above supplies, as only
        // the characters are copied.
        if (path_.empty() || path_.size() >= sizeof addr.sun_path) return LIBUSB_ERROR_INVALID_PARAM;
        memcpy(addr.sun_path, path_.c_str(), path_.size());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return LIBUSB_ERROR_NO_MEM;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return LIBUSB_ERROR_ACCESS;
        }
        // Has to be set before the greeting, since Call talks over fd_.
        fd_ = fd;
        std::vector<u8> reply;
        int rc = Call(Writer(OP_HELLO).u32v(kMagic).u16v(1), &reply, 1000);
        if (rc < 0) {
            Disconnect();
            return rc;
        }
        rc = Call(Writer(OP_HOTPLUG_REGISTER).u8v(1), &reply, 1000);
        if (rc < 0) Disconnect();
        // Any status of 0 or more becomes 0, because the callers take every non-zero result as a
        // failure.
        return rc < 0 ? rc : 0;
    }

    void Disconnect()
    {
        if (fd_ >= 0) close(fd_);
        // -1 is the one mark of a lost connection: Call then fails at once, and HandleEvents
        // reports the departures and reconnects.
        fd_ = -1;
    }

    bool WriteAll(const u8* p, size_t n)
    {
        while (n) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could
            // end the host process.
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // waitMs bounds each wait for more bytes, not the whole read: the poll starts anew after every
    // piece received.
    bool ReadAll(u8* p, size_t n, int waitMs)
    {
        while (n) {
            pollfd pfd = {fd_, POLLIN, 0};
            int pr = poll(&pfd, 1, waitMs);
            if (pr < 0 && errno == EINTR) continue;
            // 0 from poll is a time-out; below, 0 from recv means that the peer closed the
            // connection.
            if (pr <= 0) return false;
            ssize_t r = recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // One request and its reply.  The reply's fields after the status go to
    // *reply.  A broken or hung connection is dropped: the devices count as
    // gone until vtoken is reachable again.
    int Call(const Writer& w, std::vector<u8>* reply, u32 timeoutMs)
    {
        reply->clear();
        if (fd_ < 0) return LIBUSB_ERROR_NO_DEVICE;
        const std::vector<u8>& body = w.data();
        u8 len[4];
        const u32 n = static_cast<u32>(body.size());
        for (int i = 0; i < 4; ++i) len[i] = static_cast<u8>(n >> (8 * i));
        // The margin lets vtoken report a time-out itself before this side gives up: 5000 ms waits
        // 15000, while 0 or anything over 120000 waits 130000.
        const int waitMs = timeoutMs == 0 || timeoutMs > 120000 ? kMaxWaitMs
                                                                : static_cast<int>(timeoutMs) + kReplyMarginMs;
        u8 head[4];
        if (!WriteAll(len, 4) || !WriteAll(body.data(), body.size()) || !ReadAll(head, 4, waitMs)) {
            // Dropped rather than kept, since a reply that came late would be taken for the answer
            // to the next request.
            Disconnect();
            return LIBUSB_ERROR_NO_DEVICE;
        }
        const u32 m = u32(head[0]) | u32(head[1]) << 8 | u32(head[2]) << 16 | u32(head[3]) << 24;
        // The shortest reply is 5 bytes, the echoed opcode and the status; the code below indexes
        // msg[0] to msg[4] on the strength of this.
        if (m < 5 || m > kMaxMessage) {
            Disconnect();
            return LIBUSB_ERROR_IO;
        }
        std::vector<u8> msg(m);
        if (!ReadAll(msg.data(), m, waitMs) || msg[0] != (body[0] | 0x80)) {
            Disconnect();
            return LIBUSB_ERROR_IO;
        }
        i32 status;
        u32 s = u32(msg[1]) | u32(msg[2]) << 8 | u32(msg[3]) << 16 | u32(msg[4]) << 24;
        // Copies the bits to get the signed value: FC FF FF FF on the wire is 0xFFFFFFFC, which is
        // -4, LIBUSB_ERROR_NO_DEVICE. A negative status sent by vtoken leaves the connection open.
        memcpy(&status, &s, 4);
        reply->assign(msg.begin() + 5, msg.end());
        return status;
    }

    // Reads one device record and leaves the cursor at the next. It fills id and desc only; refs
    // and gone are the caller's to set.
    bool ReadRecord(Reader* r, VirtualDevice* out)
    {
        u8 bus, address, portCount, ports[7], dd[18], configs;
        if (!r->u32v(&out->id) || !r->u8v(&bus) || !r->u8v(&address) || !r->u8v(&portCount) ||
            !r->take(ports, 7) || !r->take(dd, 18) || !r->u8v(&configs))
            return false;
        // The port field always takes 7 bytes, of which portCount are used. The next 18 bytes must
        // be a USB device descriptor, which starts with its length 18 and type 1.
        if (portCount > 7 || dd[0] != 18 || dd[1] != 1) return false;
        out->desc.busNumber = bus;
        out->desc.portNumbers.assign(ports, ports + portCount);
        out->desc.vendorId = static_cast<u16>(dd[8] | dd[9] << 8);
        out->desc.productId = static_cast<u16>(dd[10] | dd[11] << 8);
        out->desc.configs.clear();
        for (u8 c = 0; c < configs; ++c) {
            u16 total;
            std::vector<u8> raw;
            if (!r->u16v(&total) || !r->bytes(&raw, total)) return false;
            UsbConfigDesc config;
            if (!ParseConfig(raw, &config)) return false;
            out->desc.configs.push_back(config);
        }
        u16 serialLen;
        std::vector<u8> serial;
        // The serial number is not kept, but it must be read past for the next record to start in
        // the right place.
        return r->u16v(&serialLen) && r->bytes(&serial, serialLen);
    }

    // Fetches queued hot-plug notices and hands them to the manager.
    void Dispatch()
    {
        std::vector<u8> reply;
        if (Call(Writer(OP_HANDLE_EVENTS).u32v(0), &reply, 1000) < 0) return;
        Reader r(reply.data(), reply.size());
        u32 count = 0;
        if (!r.u32v(&count)) return;
        for (u32 i = 0; i < count; ++i) {
            u8 event;
            VirtualDevice rec{};
            // A malformed record ends the batch, as the start of the next one is unknown; notices
            // handled before it stand.
            if (!r.u8v(&event) || !ReadRecord(&r, &rec)) return;
            auto it = devices_.find(rec.id);
            if (event == 1) {
                // A second arrival for an attached device is ignored, so its object and references
                // stay as they are.
                if (it != devices_.end() && !it->second->gone) continue;
                // A gone device under this id lives on only for its holders.
                if (it != devices_.end()) devices_.erase(it);
                auto* d = new VirtualDevice(rec);
                d->refs = 1;  // the bus's own reference while attached
                d->gone = false;
                // Entered in the table before the callback runs, so the device is already complete
                // if the callback takes references or describes it.
                devices_[d->id] = d;
                if (callback_) callback_(cbContext_, d, HotplugEvent::Arrived);
            } else if (event == 2 && it != devices_.end() && !it->second->gone) {
                VirtualDevice* d = it->second;
                d->gone = true;
                if (callback_) callback_(cbContext_, d, HotplugEvent::Left);
                Unref(d);  // the bus lets go; holders keep it alive
            }
        }
    }

    std::recursive_mutex lock_;
    std::string path_;
    int fd_ = -1;
    // Tells a lost connection from a stopped back end: it stays true while fd_ is -1 after a loss,
    // which is what lets HandleEvents reconnect.
    bool started_ = false;
    HotplugFn callback_ = nullptr;
    void* cbContext_ = nullptr;
    // Keyed by vtoken's id. A gone device stays here until its last reference goes or a new
    // arrival takes its id.
    std::map<u32, VirtualDevice*> devices_;
};

}  // namespace

std::unique_ptr<IUsbBackend> QvUsbCreateVirtualBackend(const char* socketPath)
{
    // A null path becomes an empty one, which Connect refuses, so the error shows up at Start and
    // not here.
    return std::make_unique<VirtualBackend>(socketPath ? socketPath : "");
}

std::unique_ptr<IUsbBackend> QvUsbCreateBackend()
{
    const std::string socketPath = QvSettingString("virtual_bus.socket", "");
    if (!socketPath.empty()) return QvUsbCreateVirtualBackend(socketPath.c_str());
    return QvUsbCreateLibusbBackend();
}

}  // namespace QvUsb
