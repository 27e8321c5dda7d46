#include "QvDevTransport.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <cstring>
#include <vector>

#include "QvUsb.h"
#include "QvUsbBackend.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvString.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvSymm.h"

using namespace QvUsb;

namespace {

typedef std::vector<u8> Bytes;

u64 NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}

// How long a busy token may be waited for in this exchange.
struct BusyClock {
    u64 start = NowMs();
    u32 limit;
    explicit BusyClock(u32 limitMs) : limit(limitMs) {}
    bool Expired() const { return NowMs() - start > limit; }
};

// The answer of one exchange: data and the card's status (0 for 9000).
u32 SplitStatus(const Bytes& answer, Bytes* data)
{
    const u16 sw = static_cast<u16>(answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
    data->assign(answer.begin(), answer.end() - 2);
    return sw == 0x9000 ? 0 : QvCardStatus(sw);
}

// Hands data to the caller under the capacity it gave.
u32 Deliver(const Bytes& data, u32 result, u8* response, u32* responseLength)
{
    if (!responseLength) return result;
    const u32 n = static_cast<u32>(data.size());
    if (response && n > *responseLength) {
        *responseLength = n;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    if (response && n) memcpy(response, data.data(), n);
    *responseLength = response ? n : 0;
    return result;
}

// ---- the device manager reference shared by the transports ----------------------

struct TransportState {
    IQvUsbDeviceManager* manager = nullptr;
};
TransportState g_transports[3];  // HID, CCID, SCSI

int StateIndex(u32 type) { return type == QV_DEV_TYPE_HID ? 0 : type == QV_DEV_TYPE_CCID ? 1 : 2; }

u32 TransportInit(u32 type, const BlkDevCfgTag* cfg)
{
    TransportState& t = g_transports[StateIndex(type)];
    if (t.manager) return 0;
    IQvUsbDeviceManager* m = QvUsbGetManager();
    if (!m) return QV_DEV_ERR_NOT_INIT;
    u32 rc = m->Init(cfg);
    if (rc) {
        QvUsbReleaseManager();
        return rc;
    }
    t.manager = m;
    return 0;
}

u32 TransportFinal(u32 type)
{
    TransportState& t = g_transports[StateIndex(type)];
    if (!t.manager) return 0;
    u32 rc = t.manager->Final();
    t.manager = nullptr;
    QvUsbReleaseManager();
    return rc;
}

u32 TransportEnumerate(u32 type, u32 interfaceClass, QvDevFoundFn found)
{
    TransportState& t = g_transports[StateIndex(type)];
    if (!t.manager) return QV_DEV_ERR_NOT_INIT;
    IQvUsbDevice* devices[32];
    u32 count = 32;
    u32 rc = t.manager->List(devices, &count, interfaceClass);
    if (rc) return rc;
    for (u32 i = 0; i < count; ++i) {
        if (found) found(devices[i]->GetFullName(), nullptr, devices[i]->GetDeviceId(), type);
        devices[i]->Release();
    }
    return 0;
}

// What every transport keeps for an open device.
struct DeviceHandle {
    u32 type;
    u32 deviceClass;
    IQvUsbDevice* device;
};

u32 TransportFind(u32 type, const char* name, u32 deviceClass, void** handle)
{
    if (!name || !handle) return QV_DEV_ERR_BAD_ARG;
    TransportState& t = g_transports[StateIndex(type)];
    if (!t.manager) return QV_DEV_ERR_NOT_INIT;
    IQvUsbDevice* dev = t.manager->Find(name);
    if (!dev) return QV_DEV_ERR_NOT_OPEN;
    *handle = new DeviceHandle{type, deviceClass, dev};
    return 0;
}

u32 TransportIsPresent(void* handle)
{
    auto* h = static_cast<DeviceHandle*>(handle);
    if (!h) return QV_DEV_ERR_NOT_OPEN;
    TransportState& t = g_transports[StateIndex(h->type)];
    if (!t.manager) return QV_DEV_ERR_NOT_OPEN;
    IQvUsbDevice* dev = t.manager->Find(h->device->GetFullName());
    if (!dev) return QV_DEV_ERR_NOT_OPEN;
    const bool same = dev == h->device;
    dev->Release();
    return same ? 0 : QV_DEV_ERR_NOT_OPEN;
}

u32 TransportClose(void* handle)
{
    auto* h = static_cast<DeviceHandle*>(handle);
    if (!h) return QV_DEV_ERR_NOT_OPEN;
    h->device->Release();
    delete h;
    return 0;
}

// Whether a device whose exchange broke has left the bus.  A token pulled
// inside a transfer may still be listed for a moment after the transfer
// failed (the hub reports the port after the transfer's error): a device
// still listed is asked about twice more, within 100 ms.
bool LeftTheBus(IQvUsbDevice* dev)
{
    for (u32 pause : {0u, 20u, 80u}) {
        if (pause) QvOsSleep(pause);
        if (!dev->StillOnBus()) return true;
    }
    return false;
}

// One exchange: the USB device is opened and its interface claimed only for
// as long as the exchange lasts.  An exchange that broke, whatever code its
// transfers met or the framing made of them, asks the bus whether the
// device is still there: one that left is gone (QV_DEV_ERR_NOT_OPEN), so
// that the layers above know a pull as a pull.  An exchange that went well,
// or that the token answered (a status word, busy, an error of its own),
// asks nothing.
template <typename Exchange>
u32 WithOpenDevice(DeviceHandle* h, Exchange exchange)
{
    if (!h) return QV_DEV_ERR_NOT_OPEN;
    h->device->AddRef();
    u32 rc = h->device->Open();
    if (rc == 0) {
        rc = exchange(h->device);
        h->device->Close();
    }
    if (QvIsBrokenExchange(rc) && LeftTheBus(h->device)) rc = QV_DEV_ERR_NOT_OPEN;
    h->device->Release();
    return rc;
}

// ---- HID ---------------------------------------------------------------------------

constexpr u32 kHidTimeoutMs = 3000;
constexpr u8 kFramingBReportId = 0x21;
constexpr u32 kFramingBChunk = 61;

// Transfer errors that are not already result codes of ours become
// framing errors.
u32 NormaliseHid(u32 rc)
{
    if (rc == 0 || (rc & 0xFFFF0000u) == QV_ERR_GENERAL || QvIsCardStatus(rc)) return rc;
    return QV_DEV_ERR_PIPE;
}

u32 HidFramingBSend(IQvUsbDevice* dev, const u8* payload, u32 length)
{
    u32 rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) QvOsSleep(10);
        rc = 0;
        u32 off = 0;
        u8 counter = 0;
        do {
            const u32 remaining = length - off;
            const u32 n = std::min(remaining, kFramingBChunk);
            u8 report[64] = {};
            report[0] = kFramingBReportId;
            report[1] = static_cast<u8>((counter & 0x0F) | (remaining >= 62 ? 0x20 : 0));
            report[2] = static_cast<u8>(n);
            if (n) memcpy(report + 3, payload + off, n);
            rc = dev->Write(report, sizeof report, kHidTimeoutMs);
            if (rc) break;
            off += n;
            ++counter;
        } while (off < length);
        if (rc == 0) return 0;
    }
    return rc;
}

u32 HidFramingBReceive(IQvUsbDevice* dev, u32 busyLimitMs, Bytes* answer)
{
    BusyClock clock(busyLimitMs);
    answer->clear();
    bool continuing = false;
    u8 lastCounter = 0;
    int timeouts = 0;
    for (;;) {
        u8 report[64] = {};
        report[0] = kFramingBReportId;
        u32 len = sizeof report;
        u32 rc = dev->Read(report, &len, kHidTimeoutMs);
        if (rc == QV_DEV_ERR_USB_TIMEOUT) {
            if (++timeouts > 11 || clock.Expired()) return rc;
            QvOsSleep(10);
            continue;
        }
        if (rc) return rc;
        timeouts = 0;
        if (len < 3 || report[0] != kFramingBReportId || report[2] > kFramingBChunk ||
            len < 3u + report[2])
            return QV_DEV_ERR_MALFORMED;
        const u8 kind = report[1];
        const u8 n = report[2];
        if (kind == 0xC4 && n == 0) {
            // The token wants a nudge: wait, send an empty report, read on.
            if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
            QvOsSleep(1000);
            if ((rc = HidFramingBSend(dev, nullptr, 0))) return rc;
            continue;
        }
        if (kind == 0xC3) {
            if (n == 0) {
                if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
                QvOsSleep(50);
                continue;
            }
            if (n == 1) return QV_DEV_ERR_TOKEN + report[3];
            return QV_DEV_ERR_MALFORMED;
        }
        const u8 high = kind >> 4;
        if (high != 0 && high != 2) return QV_DEV_ERR_MALFORMED;
        if (continuing && (kind & 0x0F) != ((lastCounter + 1) & 0x0F)) return QV_DEV_ERR_MALFORMED;
        if (answer->size() + n > kMaxTransportAnswer) return QV_DEV_ERR_MALFORMED;
        answer->insert(answer->end(), report + 3, report + 3 + n);
        lastCounter = kind & 0x0F;
        continuing = high == 2;
        if (!continuing) return 0;
    }
}

u32 HidFramingB(IQvUsbDevice* dev, const u8* command, u32 length, bool hasCommand, u8* response,
                u32* responseLength)
{
    u32 busyLimit = kDefaultBusyLimitMs;
    const bool control = hasCommand && QvDevIsControlCommand(command, length, &busyLimit);
    if (!control) {
        u32 rc = HidFramingBSend(dev, hasCommand ? command : nullptr, hasCommand ? length : 0);
        if (rc) return NormaliseHid(rc);
    }
    Bytes answer;
    u32 rc = HidFramingBReceive(dev, busyLimit, &answer);
    if (rc) return NormaliseHid(rc);
    if (answer.size() < 2) return QV_DEV_ERR_MALFORMED;
    if (!hasCommand) return Deliver(answer, 0, response, responseLength);
    Bytes data;
    rc = SplitStatus(answer, &data);
    return Deliver(data, rc, response, responseLength);
}

// Size-coded reports of framing A: report id k holds 8k bytes up to 34,
// then grows in steps of 64, 128 and 256.
u32 FramingAReportSize(u32 id)
{
    if (id <= 34) return 8 * id;
    if (id <= 38) return 64 * id - 1904;
    if (id <= 42) return 128 * id - 4336;
    return 256 * id - 9712;
}

u32 FramingAReportFor(u32 payload, u32* id)
{
    const u32 need = payload + 3;
    u32 size;
    if (need <= 272) {
        size = (need + 7) / 8 * 8;
        *id = size / 8;
    } else if (need <= 528) {
        size = 272 + (payload - 269 + 63) / 64 * 64;
        *id = 34 + (size - 272) / 64;
    } else if (need <= 1040) {
        size = 528 + (payload - 525 + 127) / 128 * 128;
        *id = 38 + (size - 528) / 128;
    } else {
        size = 1040 + (payload - 1037 + 255) / 256 * 256;
        *id = 42 + (size - 1040) / 256;
    }
    return size;
}

struct HidContext {
    DeviceHandle base;  // first: QvDevTransportHold reads it
    u8 lastAnswerId = 51;
    // HID session of framing A (a non-zero mode word): set up by the first
    // enciphered command, dropped on 6FFB; a failed set-up leaves the device
    // plain-only for the life of the handle.
    bool plainOnly = false;
    bool session = false;
    u8 sessionId[4] = {};
    u8 sessionKey[16] = {};
    ~HidContext() { QvMemSafeClear(sessionKey, sizeof sessionKey); }
};

constexpr u8 kFrameCommand = 4, kFrameReset = 8, kFrameKeyExchange = 32, kFrameEnciphered = 36;
constexpr u32 kMaxAtr = 33;  // ISO/IEC 7816-3: TS and at most 32 further bytes
constexpr u32 kShortestEnciphered = 13;  // pad count, session id, one block
constexpr u32 kHidCipher = 2;  // two-key triple DES, ECB

// One framing A report: byte 0 id, byte 1 pad count, byte 2 type, payload.
u32 FramingASend(IQvUsbDevice* dev, u8 type, const u8* payload, u32 n)
{
    u32 id;
    const u32 size = FramingAReportFor(n, &id);
    if (id > 255) return QV_DEV_ERR_BAD_ARG;
    Bytes frame(size, 0);
    frame[0] = static_cast<u8>(id);
    frame[1] = static_cast<u8>(size - n - 3);
    frame[2] = type;
    if (n) memcpy(frame.data() + 3, payload, n);
    u32 rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) QvOsSleep(10);
        if ((rc = dev->Write(frame.data(), size, kHidTimeoutMs)) == 0) break;
    }
    QvMemSafeClear(frame.data(), size);
    return rc;
}

// The enciphered payload of a command: pad count, session id, then the
// command with 80 and g - 1 zeros, enciphered.
u32 FramingAEncipher(const HidContext* ctx, const u8* command, u32 length, Bytes* payload)
{
    const u32 g = (8 - length % 8) % 8;
    Bytes body(command, command + length);
    if (g) {
        body.push_back(0x80);
        body.resize(length + g, 0);
    }
    payload->assign(5 + body.size(), 0);
    (*payload)[0] = static_cast<u8>(g);
    memcpy(payload->data() + 1, ctx->sessionId, 4);
    u32 n = static_cast<u32>(body.size());
    const u32 rc = QvSymmEncEcb(kHidCipher, ctx->sessionKey, body.data(), n, payload->data() + 5, &n);
    QvMemSafeClear(body.data(), static_cast<u32>(body.size()));
    return rc;
}

// Reads one answer frame: its type and payload.  Status reports (busy,
// token errors, "get the response") are handled here; sendGetResponse sends
// 00 C0 00 00 00 in the frame type in use.
template <typename GetResponse>
u32 FramingAReceive(IQvUsbDevice* dev, HidContext* ctx, BusyClock& clock, GetResponse sendGetResponse, u8* type,
                    Bytes* payload)
{
    int timeouts = 0;
    for (;;) {
        const u32 id = ctx->lastAnswerId;
        const u32 size = FramingAReportSize(id);
        Bytes frame(size, 0);
        frame[0] = static_cast<u8>(id);
        u32 len = size;
        u32 rc = dev->Read(frame.data(), &len, kHidTimeoutMs);
        if (rc == QV_DEV_ERR_USB_TIMEOUT) {
            if (++timeouts > 11 || clock.Expired()) return rc;
            QvOsSleep(10);
            continue;
        }
        if (rc) return rc;
        timeouts = 0;
        if (len < 8) return QV_DEV_ERR_MALFORMED;
        if (frame[2] == 0 && frame[0] != 0) {
            // A status report rather than an answer frame.
            const u8 status = frame[7];
            if (status == 0x60) {
                if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
                QvOsSleep(frame[5] == 2 ? frame[6] * 1000u + 100 : frame[5] == 3 ? frame[6] * 5u : 10);
                continue;
            }
            if (status == 0x00) {
                if (frame[6] == 0x86) {
                    if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
                    continue;
                }
                return QV_DEV_ERR_TOKEN + frame[6];
            }
            if (status == 0xC0 && (rc = sendGetResponse())) return rc;
            if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
            continue;
        }
        const u32 a = frame[0];
        const u32 p = frame[1];
        const u32 asize = FramingAReportSize(a);
        const u32 maxPad = a <= 34 ? 7 : a <= 38 ? 63 : a <= 42 ? 127 : 255;
        if (a == 0 || asize > len || p > maxPad || p + 2 >= asize) return QV_DEV_ERR_MALFORMED;
        ctx->lastAnswerId = static_cast<u8>(a);
        *type = frame[2];
        payload->assign(frame.begin() + 3, frame.begin() + (asize - p));
        QvMemSafeClear(frame.data(), size);
        return 0;
    }
}

// The HID session key exchange (frame type 32): a fresh 1024-bit RSA key,
// the token answers with the session id and key under it.  A token that
// answers in another frame type has no HID session (*unsupported); any
// other failure is a broken exchange, which the caller refuses rather than
// fall back to plain frames that the broken answer would have chosen for it.
u32 FramingAKeyExchange(IQvUsbDevice* dev, HidContext* ctx, bool* unsupported)
{
    *unsupported = false;
    struct HostRsa {
        u8 n[128], e[4], d[128], p[64], q[64], dp[64], dq[64], qinv[64], block[128];
        ~HostRsa() { QvMemSafeClear(this, sizeof *this); }
    } rsa;
    if (u32 rc = QvRsaGen(1024, rsa.n, rsa.e, rsa.d, rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv)) return rc;
    u8 out[129] = {0};
    memcpy(out + 1, rsa.n, 128);
    if (u32 rc = FramingASend(dev, kFrameKeyExchange, out, sizeof out)) return rc;
    // The answer (00 and 128 bytes) is read with the report that holds it:
    // the last answer's report, often 8 or 16 bytes, would cut it.
    u32 answerId = 0;
    FramingAReportFor(129, &answerId);
    ctx->lastAnswerId = static_cast<u8>(answerId);
    BusyClock clock(kDefaultBusyLimitMs);
    u8 type = 0;
    Bytes answer;
    if (u32 rc = FramingAReceive(dev, ctx, clock, [] { return QV_DEV_ERR_MALFORMED; }, &type, &answer)) return rc;
    if (type != kFrameKeyExchange) {
        *unsupported = true;
        return QV_DEV_ERR_MALFORMED;
    }
    if (answer.size() < 129) return QV_DEV_ERR_MALFORMED;
    if (QvRsaDec(128, rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv, answer.data() + 1, rsa.block)) return QV_DEV_ERR_MALFORMED;
    // A PKCS#1 v1.5 encryption block: 00 02, padding, 00, the 20 bytes.
    if (rsa.block[0] != 0x00 || rsa.block[1] != 0x02 || rsa.block[107] != 0x00) return QV_DEV_ERR_MALFORMED;
    memcpy(ctx->sessionId, rsa.block + 108, 4);
    memcpy(ctx->sessionKey, rsa.block + 112, 16);
    ctx->session = true;
    return 0;
}

// An enciphered answer (frame type 36): pad count g, the session id, then
// the data and status word with 80 and g - 1 zeros, enciphered.
u32 FramingADecipher(HidContext* ctx, const Bytes& d, Bytes* inner)
{
    if (d.size() < kShortestEnciphered || (d.size() - 5) % 8 != 0 || memcmp(d.data() + 1, ctx->sessionId, 4) != 0)
        return QV_DEV_ERR_MALFORMED;
    const u32 g = d[0];
    if (g + 1 >= d.size() - 5) return QV_DEV_ERR_MALFORMED;
    Bytes plain(d.size() - 5);
    u32 n = static_cast<u32>(plain.size());
    if (QvSymmDecEcb(kHidCipher, ctx->sessionKey, d.data() + 5, n, plain.data(), &n) || n != plain.size())
        return QV_DEV_ERR_MALFORMED;
    inner->assign(plain.begin(), plain.end() - g);
    QvMemSafeClear(plain.data(), static_cast<u32>(plain.size()));
    return 0;
}

// Framing A (tokens of device class 1).  A non-zero mode word asks for the
// HID session: commands go enciphered (type 36) once the key exchange has
// given a session; a device whose exchange failed is spoken to in plain
// frames from then on.
u32 HidFramingA(IQvUsbDevice* dev, HidContext* ctx, u32 mode, const u8* command, u32 length, bool hasCommand,
                u8* response, u32* responseLength)
{
    u32 busyLimit = kDefaultBusyLimitMs;
    const bool control = hasCommand && QvDevIsControlCommand(command, length, &busyLimit);
    bool enciphered = false;
    if (mode != 0 && hasCommand && !control && !ctx->plainOnly) {
        bool unsupported = false;
        if (!ctx->session) {
            const u32 rc = FramingAKeyExchange(dev, ctx, &unsupported);
            if (unsupported) ctx->plainOnly = true;
            else if (rc) return NormaliseHid(rc);  // nothing sent: the next call exchanges again
        }
        enciphered = ctx->session;
        // An enciphered answer's payload takes 13 bytes at least (pad count,
        // session id, one block): the 8-byte report of a short last answer
        // could never hold it, not even its first piece.
        u32 shortestId = 0;
        FramingAReportFor(kShortestEnciphered, &shortestId);
        if (enciphered && ctx->lastAnswerId < shortestId) ctx->lastAnswerId = static_cast<u8>(shortestId);
    }
    // Sends a command in the frame type in use.
    auto sendCommand = [&](const u8* cmd, u32 n) -> u32 {
        if (!enciphered) return FramingASend(dev, hasCommand ? kFrameCommand : kFrameReset, cmd, n);
        Bytes payload;
        if (u32 rc = FramingAEncipher(ctx, cmd, n, &payload)) return rc;
        const u32 rc = FramingASend(dev, kFrameEnciphered, payload.data(), static_cast<u32>(payload.size()));
        QvMemSafeClear(payload.data(), static_cast<u32>(payload.size()));
        return rc;
    };
    if (!control) {
        u32 rc = sendCommand(hasCommand ? command : nullptr, hasCommand ? length : 0);
        if (rc) return NormaliseHid(rc);
    }
    BusyClock clock(busyLimit);
    static const u8 getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    if (!hasCommand) {
        // The answer to reset is one frame that no GET RESPONSE continues:
        // it is read with a report that holds the longest ATR (33 bytes),
        // not with the last answer's, which a short status answer leaves at
        // 8 bytes and which would cut it (reported as a malformed answer).
        u32 atrId = 0;
        FramingAReportFor(kMaxAtr, &atrId);
        ctx->lastAnswerId = static_cast<u8>(atrId);
    }
    u8 type = 0;
    Bytes payload;
    if (u32 rc = FramingAReceive(dev, ctx, clock, [&] { return sendCommand(getResponse, sizeof getResponse); }, &type,
                                 &payload))
        return NormaliseHid(rc);
    u32 rc;
    Bytes data;
    switch (type) {
    case kFrameReset: return Deliver(payload, 0, response, responseLength);
    case kFrameCommand:
        if (payload.size() < 2) return QV_DEV_ERR_MALFORMED;
        rc = SplitStatus(payload, &data);
        break;
    case kFrameEnciphered: {
        if (!ctx->session) return QV_DEV_ERR_MALFORMED;
        Bytes inner;
        if ((rc = FramingADecipher(ctx, payload, &inner))) return rc;
        if (inner.size() < 2) return QV_DEV_ERR_MALFORMED;
        rc = SplitStatus(inner, &data);
        QvMemSafeClear(inner.data(), static_cast<u32>(inner.size()));
        break;
    }
    default: return QvCardStatus(0x6FFB);
    }
    if (rc == QV_DEV_ERR_BAD_PAD) ctx->session = false;  // 6FFB: the token forgot the session
    return Deliver(data, rc, response, responseLength);
}

u32 HidInit(const BlkDevCfgTag* cfg) { return TransportInit(QV_DEV_TYPE_HID, cfg); }
u32 HidFinal() { return TransportFinal(QV_DEV_TYPE_HID); }
u32 HidEnumerate(QvDevFoundFn found) { return TransportEnumerate(QV_DEV_TYPE_HID, QV_USB_CLASS_HID, found); }

u32 HidOpen(const char* name, u32 deviceClass, void** handle)
{
    u16 vid, pid;
    if (!name || !handle || !QvDevParseVidPid(name, &vid, &pid)) return QV_DEV_ERR_BAD_ARG;
    TransportState& t = g_transports[0];
    if (!t.manager) return QV_DEV_ERR_NOT_INIT;
    IQvUsbDevice* dev = t.manager->Find(name);
    if (!dev) return QV_DEV_ERR_NOT_OPEN;
    auto* ctx = new HidContext;
    ctx->base = DeviceHandle{QV_DEV_TYPE_HID, deviceClass, dev};
    *handle = ctx;
    return 0;
}

u32 HidClose(void* handle)
{
    auto* ctx = static_cast<HidContext*>(handle);
    if (!ctx) return QV_DEV_ERR_NOT_OPEN;
    ctx->base.device->Release();
    delete ctx;
    return 0;
}

u32 HidExchange(void* handle, u32 mode, const u8* command, u32 length, bool hasCommand, u8* response,
                u32* responseLength)
{
    auto* ctx = static_cast<HidContext*>(handle);
    if (!ctx) return QV_DEV_ERR_NOT_OPEN;
    return WithOpenDevice(&ctx->base, [&](IQvUsbDevice* dev) {
        return ctx->base.deviceClass == 1
                   ? HidFramingA(dev, ctx, mode, command, length, hasCommand, response, responseLength)
                   : HidFramingB(dev, command, length, hasCommand, response, responseLength);
    });
}

u32 HidTransmit(void* handle, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength)
{
    if (!command || !length) return QV_DEV_ERR_BAD_ARG;
    return HidExchange(handle, mode, command, length, true, response, responseLength);
}

u32 HidPowerOn(void* handle, u8* buffer, u32* length)
{
    return HidExchange(handle, 0, nullptr, 0, false, buffer, length);
}

// ---- CCID -----------------------------------------------------------------------------

constexpr u32 kCcidTimeoutMs = 5000;

u32 CcidExchange(IQvUsbDevice* dev, const u8* command, u32 length, bool hasCommand, u8* response,
                 u32* responseLength)
{
    if (length >= 65536) return QV_DEV_ERR_BAD_ARG;
    static const u8 getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    u32 busyLimit = kDefaultBusyLimitMs;
    const bool control = hasCommand && QvDevIsControlCommand(command, length, &busyLimit);
    const u8* out = hasCommand ? (control ? getResponse : command) : nullptr;
    u32 outLen = hasCommand ? (control ? 5 : length) : 0;
    BusyClock clock(busyLimit);
    Bytes answer(kMaxTransportAnswer);
    for (;;) {
        u32 rc = 0, got = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            rc = dev->Write(out, outLen, kCcidTimeoutMs);
            // A token that has left is not asked again: its code tells the
            // Slot layer the device is gone.
            if (rc == QV_DEV_ERR_NOT_OPEN) return rc;
            if (rc) {
                rc = QV_DEV_ERR_WRITE;
                continue;
            }
            got = static_cast<u32>(answer.size());
            rc = dev->Read(answer.data(), &got, kCcidTimeoutMs);
            if (rc == 0) break;
            if (rc == QV_DEV_ERR_NOT_OPEN) return rc;
            rc = QV_DEV_ERR_READ;
        }
        if (rc) return rc;
        answer.resize(got);
        if (!hasCommand) return Deliver(answer, 0, response, responseLength);
        if (got < 2) return QV_DEV_ERR_PIPE;
        if (answer[got - 2] == 0x90 && answer[got - 1] == 0x60) {
            // The card is still working: poll with GET RESPONSE.
            if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
            out = getResponse;
            outLen = 5;
            answer.resize(kMaxTransportAnswer);
            continue;
        }
        Bytes data;
        rc = SplitStatus(answer, &data);
        return Deliver(data, rc, response, responseLength);
    }
}

u32 CcidInit(const BlkDevCfgTag* cfg) { return TransportInit(QV_DEV_TYPE_CCID, cfg); }
u32 CcidFinal() { return TransportFinal(QV_DEV_TYPE_CCID); }
u32 CcidEnumerate(QvDevFoundFn found) { return TransportEnumerate(QV_DEV_TYPE_CCID, QV_USB_CLASS_CCID, found); }
u32 CcidOpen(const char* name, u32 deviceClass, void** handle)
{
    return TransportFind(QV_DEV_TYPE_CCID, name, deviceClass, handle);
}

u32 CcidTransmit(void* handle, u32, const u8* command, u32 length, u8* response, u32* responseLength)
{
    if (!command || !length) return QV_DEV_ERR_BAD_ARG;
    return WithOpenDevice(static_cast<DeviceHandle*>(handle), [&](IQvUsbDevice* dev) {
        return CcidExchange(dev, command, length, true, response, responseLength);
    });
}

u32 CcidPowerOn(void* handle, u8* buffer, u32* length)
{
    return WithOpenDevice(static_cast<DeviceHandle*>(handle),
                          [&](IQvUsbDevice* dev) { return CcidExchange(dev, nullptr, 0, false, buffer, length); });
}

// ---- mass storage -------------------------------------------------------------------

constexpr u32 kTaggedTimeoutMs = 60000;
constexpr u32 kKeywordTimeoutMs = 5000;

// Bulk-only transport: CBW, optional data stage, CSW with the same tag.
u32 ScsiCommand(IQvUsbDevice* dev, const u8 block[16], bool dataIn, u8* data, u32 dataLength, u32* received,
                u32 timeoutMs)
{
    u8 cbw[31] = {'U', 'S', 'B', 'C'};
    u8 tag[4];
    if (tinyRandBytes(tag, sizeof tag) != QV_OK) return QV_ERR_RANDOM;
    memcpy(cbw + 4, tag, 4);
    cbw[8] = static_cast<u8>(dataLength);
    cbw[9] = static_cast<u8>(dataLength >> 8);
    cbw[10] = static_cast<u8>(dataLength >> 16);
    cbw[11] = static_cast<u8>(dataLength >> 24);
    cbw[12] = dataIn ? 0x80 : 0x00;
    cbw[13] = 0;
    cbw[14] = 16;
    memcpy(cbw + 15, block, 16);
    u32 rc = dev->Write(cbw, sizeof cbw, timeoutMs);
    if (rc) return rc;
    if (dataLength) {
        if (dataIn) {
            u32 got = dataLength;
            if ((rc = dev->Read(data, &got, timeoutMs))) return rc;
            if (received) *received = got;
        } else if ((rc = dev->Write(data, dataLength, timeoutMs))) {
            return rc;
        }
    }
    u8 csw[64];
    u32 got = sizeof csw;
    if ((rc = dev->Read(csw, &got, timeoutMs))) return rc;
    if (got != 13 || memcmp(csw, "USBS", 4) != 0 || memcmp(csw + 4, tag, 4) != 0) return QV_DEV_ERR_PIPE;
    return 0;
}

u32 ScsiTagged(IQvUsbDevice* dev, const u8* command, u32 length, bool hasCommand, u8* response, u32* responseLength)
{
    u32 busyLimit = 0;
    const bool control = hasCommand && QvDevIsControlCommand(command, length, &busyLimit);
    if (hasCommand && !control) {
        if (length > 0xFFFF) return QV_DEV_ERR_BAD_ARG;
        u8 block[16] = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
        Bytes out(3 + length);
        out[0] = 0x12;
        out[1] = static_cast<u8>(length >> 8);
        out[2] = static_cast<u8>(length);
        memcpy(out.data() + 3, command, length);
        u32 rc = 0;
        for (int attempt = 0; attempt < 4; ++attempt)
            if ((rc = ScsiCommand(dev, block, false, out.data(), static_cast<u32>(out.size()), nullptr,
                                  kTaggedTimeoutMs)) == 0 ||
                rc == QV_DEV_ERR_NOT_OPEN)
                break;
        if (rc) return rc == QV_DEV_ERR_NOT_OPEN ? rc : QV_DEV_ERR_SCSI_EXCHANGE;
    }
    u8 block[16] = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
    if (!hasCommand) {
        memset(block, 0, sizeof block);
        block[0] = 0xFE;
        block[1] = 0xFF;
    }
    Bytes in(kMaxTransportAnswer);
    u32 got = 0, rc = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        got = 0;
        if ((rc = ScsiCommand(dev, block, true, in.data(), static_cast<u32>(in.size()), &got, kTaggedTimeoutMs)) == 0 ||
            rc == QV_DEV_ERR_NOT_OPEN)
            break;
    }
    if (rc) return rc == QV_DEV_ERR_NOT_OPEN ? rc : QV_DEV_ERR_SCSI_EXCHANGE;
    if (got < 3 || in[0] != 0x12) return QV_DEV_ERR_SCSI_EXCHANGE;
    const u32 L = static_cast<u32>(in[1] << 8 | in[2]);
    if (got != L + 3) return QV_DEV_ERR_SCSI_EXCHANGE;
    Bytes answer(in.begin() + 3, in.begin() + 3 + L);
    if (!hasCommand) {
        if (L < 1) return QV_DEV_ERR_SCSI_EXCHANGE;
        return Deliver(answer, 0, response, responseLength);
    }
    if (L < 2) return QV_DEV_ERR_SCSI_EXCHANGE;
    Bytes data;
    rc = SplitStatus(answer, &data);
    return Deliver(data, rc, response, responseLength);
}

void KeywordBlock(u8 block[16], u8 operation, u16 length)
{
    memset(block, 0, 16);
    block[0] = 0xFF;
    memcpy(block + 1, "QVKEY", 5);
    block[6] = operation;
    block[7] = static_cast<u8>(length >> 8);
    block[8] = static_cast<u8>(length);
}

u32 ScsiKeyword(IQvUsbDevice* dev, const u8* command, u32 length, bool hasCommand, u8* response,
                u32* responseLength)
{
    u32 busyLimit = kDefaultBusyLimitMs;
    const bool control = hasCommand && QvDevIsControlCommand(command, length, &busyLimit);
    if (hasCommand && length > 0xFFFF) return QV_DEV_ERR_BAD_ARG;
    BusyClock clock(busyLimit);
    auto transfer = [&](u8 op, bool dataIn, u8* data, u32 n, u32* got) -> u32 {
        u8 block[16];
        KeywordBlock(block, op, static_cast<u16>(op == 8 ? 0 : n));
        u32 rc = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            if ((rc = ScsiCommand(dev, block, dataIn, data, n, got, kKeywordTimeoutMs)) == 0) return 0u;
            if (rc == QV_DEV_ERR_NOT_OPEN) return rc;
        }
        return QV_DEV_ERR_SCSI_EXCHANGE;
    };
    for (int repeat = 0;; ++repeat) {
        if (repeat > 3) return QV_DEV_ERR_SCSI_EXCHANGE;
        if (repeat) QvOsSleep(10);
        u32 rc;
        if (hasCommand && !control &&
            (rc = transfer(4, false, const_cast<u8*>(command), length, nullptr)))
            return rc;
        Bytes in(4096);
        bool again = false;
        for (;;) {
            u32 got = 0;
            if ((rc = transfer(hasCommand ? 0xC0 : 8, true, in.data(), 4096, &got))) return rc;
            if (!hasCommand) {
                in.resize(got);
                return Deliver(in, 0, response, responseLength);
            }
            if (got == 10 && in[0] == 0x01 && in[1] == 0x00) {
                if (in[2] != 0) {
                    again = true;
                    break;
                }
                if (in[7] == 0x00) return QV_DEV_ERR_TOKEN + in[6];
                if (in[7] == 0x60) {
                    if (clock.Expired()) return QV_DEV_ERR_BUSY_TIMEOUT;
                    QvOsSleep(in[5] == 2 ? in[6] * 1000u + 100 : in[5] == 3 ? in[6] * 5u : 10);
                    continue;
                }
                return Deliver(Bytes(), 0, response, responseLength);
            }
            if (got < 2) return Deliver(Bytes(), 0, response, responseLength);
            const u32 L = static_cast<u32>(in[0] << 8 | in[1]);
            if (L == 0x6FFA || L == 0x6FFB) return QvCardStatus(static_cast<u16>(L));
            const i64 diff = static_cast<i64>(got) - static_cast<i64>(L + 2);
            if (L >= 2 && diff > -8 && diff < 8 && L + 2 <= got) {
                Bytes answer(in.begin() + 2, in.begin() + 2 + L);
                Bytes data;
                rc = SplitStatus(answer, &data);
                return Deliver(data, rc, response, responseLength);
            }
            again = true;
            break;
        }
        if (!again) return QV_DEV_ERR_SCSI_EXCHANGE;
    }
}

u32 ScsiInit(const BlkDevCfgTag* cfg) { return TransportInit(QV_DEV_TYPE_SCSI, cfg); }
u32 ScsiFinal() { return TransportFinal(QV_DEV_TYPE_SCSI); }
u32 ScsiEnumerate(QvDevFoundFn found) { return TransportEnumerate(QV_DEV_TYPE_SCSI, QV_USB_CLASS_SCSI, found); }
u32 ScsiOpen(const char* name, u32 deviceClass, void** handle)
{
    return TransportFind(QV_DEV_TYPE_SCSI, name, deviceClass, handle);
}

u32 ScsiExchange(void* handle, const u8* command, u32 length, bool hasCommand, u8* response, u32* responseLength)
{
    auto* h = static_cast<DeviceHandle*>(handle);
    if (!h) return QV_DEV_ERR_NOT_OPEN;
    if (h->deviceClass == 5) return QV_ERR_NOT_SUPPORTED;
    return WithOpenDevice(h, [&](IQvUsbDevice* dev) {
        return h->deviceClass == 2 ? ScsiTagged(dev, command, length, hasCommand, response, responseLength)
                                   : ScsiKeyword(dev, command, length, hasCommand, response, responseLength);
    });
}

u32 ScsiTransmit(void* handle, u32, const u8* command, u32 length, u8* response, u32* responseLength)
{
    if (!command || !length) return QV_DEV_ERR_BAD_ARG;
    return ScsiExchange(handle, command, length, true, response, responseLength);
}

u32 ScsiPowerOn(void* handle, u8* buffer, u32* length) { return ScsiExchange(handle, nullptr, 0, false, buffer, length); }

}  // namespace

void QvDevTransportHold(void* handle, bool hold)
{
    // Every transport's handle begins with its DeviceHandle.
    auto* h = static_cast<DeviceHandle*>(handle);
    if (!h || !h->device) return;
    if (hold)
        h->device->Hold();
    else
        h->device->Unhold();
}

bool QvDevTransportLeft(void* handle)
{
    auto* h = static_cast<DeviceHandle*>(handle);
    return h && h->device && h->device->HasLeft();
}

u32 QvDevTransportDepartures() { return QvUsbDepartures(); }

bool QvDevTransportListed(u32 transportType, const char* name)
{
    if (!name || !*name) return false;
    if (transportType != QV_DEV_TYPE_HID && transportType != QV_DEV_TYPE_CCID && transportType != QV_DEV_TYPE_SCSI)
        return false;
    TransportState& t = g_transports[StateIndex(transportType)];
    if (!t.manager) return false;
    IQvUsbDevice* dev = t.manager->Find(name);
    if (!dev) return false;
    dev->Release();
    return true;
}

void QvDevTransportForgetAfterFork()
{
    for (TransportState& t : g_transports) t.manager = nullptr;
    QvUsbForgetAfterFork();
}

bool QvDevIsControlCommand(const u8* command, u32 length, u32* timeLimitMs)
{
    if (!command || length != kControlCommandLength) return false;
    if (command[0] != 0xFF || command[1] != 0xFF || command[2] != 0xFF || command[3] != 0xFF) return false;
    if (timeLimitMs) memcpy(timeLimitMs, command + 4, 4);
    return true;
}

bool QvDevParseVidPid(const char* name, u16* vid, u16* pid)
{
    u32 id = 0;
    if (!name || QvGetVidPidFromName(name, &id) != 1) return false;
    if (vid) *vid = static_cast<u16>(id >> 16);
    if (pid) *pid = static_cast<u16>(id);
    return true;
}

u32 QvDevGetTransportOps(u32 transportType, BlkDevTransportOpsTag* ops)
{
    if (!ops) return QV_DEV_ERR_BAD_ARG;
    memset(ops, 0, sizeof *ops);
    switch (transportType) {
    case QV_DEV_TYPE_HID:
        *ops = {HidInit, HidFinal, HidEnumerate, HidOpen, TransportIsPresent, HidClose, HidTransmit, HidPowerOn};
        return 0;
    case QV_DEV_TYPE_CCID:
        *ops = {CcidInit, CcidFinal, CcidEnumerate, CcidOpen, TransportIsPresent, TransportClose, CcidTransmit,
                CcidPowerOn};
        return 0;
    case QV_DEV_TYPE_SCSI:
        *ops = {ScsiInit, ScsiFinal, ScsiEnumerate, ScsiOpen, TransportIsPresent, TransportClose, ScsiTransmit,
                ScsiPowerOn};
        return 0;
    default: return QV_DEV_ERR_BAD_ARG;
    }
}
