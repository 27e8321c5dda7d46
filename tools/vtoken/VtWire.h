// Byte-level helpers of the virtual bus: little-endian readers and writers and
// the length-prefixed message I/O of a connection (see PROTOCOL.md).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

// Sent low byte first, so the wire carries 56 54 4B 4E, which reads "VTKN".
constexpr uint32_t kHelloMagic = 0x4E4B5456;  // "VTKN"
constexpr uint16_t kProtocolVersion = 1;
// Limit for the body, 1 MiB; the four prefix bytes are not counted.
constexpr uint32_t kMaxMessage = 1u << 20;

// libusb error codes, as they cross the wire.
enum : int32_t {
    kErrIo = -1,
    kErrInvalidParam = -2,
    kErrNoDevice = -4,
    kErrNotFound = -5,
    kErrBusy = -6,
    kErrTimeout = -7,
    kErrOverflow = -8,
    kErrPipe = -9,
    kErrNotSupported = -12,
};

// The opcode is the first body byte, directly after the length prefix. The vtoken client sends
// kOpHello and then one request from the 0x40 group.
enum Op : uint8_t {
    kOpHello = 0x01,
    kOpGetDeviceList = 0x02,
    kOpHotplugRegister = 0x03,
    kOpHandleEvents = 0x04,
    kOpHotplugDeregister = 0x05,
    kOpOpen = 0x10,
    kOpClose = 0x11,
    kOpKernelDriverActive = 0x12,
    kOpDetachKernelDriver = 0x13,
    kOpAttachKernelDriver = 0x14,
    kOpClaimInterface = 0x15,
    kOpReleaseInterface = 0x16,
    kOpControlTransfer = 0x20,
    kOpBulkTransfer = 0x21,
    kOpClearHalt = 0x22,
    kOpInsert = 0x40,
    kOpRemove = 0x41,
    kOpList = 0x42,
    kOpStop = 0x43,
    kOpLatency = 0x44,
    kOpCounters = 0x45,
    kOpFault = 0x46,
    kOpTrace = 0x47,
    kOpReply = 0x80,
};

// Builds one outgoing message in a single buffer. The constructor reserves four zero bytes for the
// length, which is unknown until Done.
class Writer {
public:
    explicit Writer(uint8_t op) { b_.assign(4, 0); b_.push_back(op); }
    Writer& U8(uint8_t v) { b_.push_back(v); return *this; }
    Writer& U16(uint16_t v) { return Le(v, 2); }
    Writer& U32(uint32_t v) { return Le(v, 4); }
    Writer& I32(int32_t v) { return Le(static_cast<uint32_t>(v), 4); }
    Writer& Raw(const void* p, size_t n) {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), s, s + n);
        return *this;
    }
    Writer& Raw(const Bytes& v) { return Raw(v.data(), v.size()); }
    // The length goes out as 16 bits, so s must not exceed 65535 bytes.
    Writer& Str16(const std::string& s) { U16(static_cast<uint16_t>(s.size())); return Raw(s.data(), s.size()); }
    // The finished message with its length prefix filled in.
    const Bytes& Done() {
        // The length counts the opcode but not the prefix: a hello with a U32 and a U16 has 1 + 4
        // + 2 = 7 bytes, giving the prefix 07 00 00 00. The result refers to the writer's own
        // buffer, so the writer must outlive its use.
        uint32_t n = static_cast<uint32_t>(b_.size() - 4);
        for (int i = 0; i < 4; i++) b_[i] = static_cast<uint8_t>(n >> (8 * i));
        return b_;
    }

private:
    Writer& Le(uint32_t v, int n) {
        for (int i = 0; i < n; i++) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes b_;
};

// Reads fields of a message body; any read past the end clears ok().
class Reader {
public:
    // Keeps only the pointer; the bytes must stay alive and unmoved while the reader is used.
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
    uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
    int32_t I32() { return static_cast<int32_t>(Le(4)); }
    Bytes Take(size_t n) {
        // off_ never passes n_, so the subtraction cannot wrap, while off_ + n could for a huge n
        // taken from the wire. Once ok_ is false all later reads fail too, so callers can read
        // several fields and check ok() once.
        if (!ok_ || n_ - off_ < n) { ok_ = false; return {}; }
        Bytes v(p_ + off_, p_ + off_ + n);
        off_ += n;
        return v;
    }
    // If the length itself cannot be read, U16 returns 0 and Take still fails because ok_ is
    // already cleared.
    std::string Str16() { Bytes v = Take(U16()); return std::string(v.begin(), v.end()); }
    size_t Left() const { return ok_ ? n_ - off_ : 0; }
    bool ok() const { return ok_; }
    // Tells a fully consumed body from one with extra bytes, which ok() alone does not show.
    bool AtEnd() const { return ok_ && off_ == n_; }

private:
    // Assembles n bytes low byte first: 34 12 gives 0x1234. A short read returns 0 and consumes
    // nothing.
    uint64_t Le(int n) {
        if (!ok_ || n_ - off_ < static_cast<size_t>(n)) { ok_ = false; return 0; }
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p_[off_ + i]) << (8 * i);
        off_ += n;
        return v;
    }
    const uint8_t* p_;
    size_t n_;
    size_t off_ = 0;
    bool ok_ = true;
};

// Whole-buffer socket I/O that survives EINTR and short transfers.
bool SendAll(int fd, const void* p, size_t n);
bool RecvAll(int fd, void* p, size_t n);
// One message: false on a closed or broken connection or an oversized message.
bool ReadMessage(int fd, Bytes* body);
inline bool WriteMessage(int fd, const Bytes& framed) { return SendAll(fd, framed.data(), framed.size()); }

// High byte first, unlike the message fields: 12 34 gives 0x1234. The caller must supply two
// readable bytes.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const Bytes& v) { return Hex(v.data(), v.size()); }
bool FromHex(const std::string& s, Bytes* out);

}  // namespace vt
