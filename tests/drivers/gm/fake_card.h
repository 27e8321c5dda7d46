// A scripted GM card behind the driver's device table: it records every
// command with its transmit mode, answers from a queue (or with 9000 and no
// data once the queue is empty), and keeps per-slot blob attributes.
#pragma once
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "drivers/CardDevice.h"
#include "tests/support/hex.h"

namespace gmtest {

using Bytes = std::vector<u8>;

using testhex::Hex;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Key records the builders take, with recognisable coordinates or modulus.
inline BlkAsymKeyTag Sm2Key()
{
    BlkAsymKeyTag k = {};
    k.keyType = QV_ASYM_SM2;
    k.keyLen = 32;
    std::memset(k.sm2.x, 0x11, 32);
    std::memset(k.sm2.y, 0x22, 32);
    return k;
}

inline BlkAsymKeyTag RsaKey(u32 n)
{
    BlkAsymKeyTag k = {};
    k.keyType = QV_ASYM_RSA;
    k.keyLen = n;
    std::memset(k.rsa.modulus, 0xAB, n);
    k.rsa.exponentLen = 4;
    const u8 e[] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(k.rsa.exponent, e, 4);
    return k;
}

// The command is held as a copy, so a test can still compare it after the driver has reused or
// released its own buffer.
struct SentCommand {
    u32 slot;
    u32 mode;
    Bytes bytes;
};

struct Reply {
    u16 sw = 0x9000;
    Bytes data;
};

class FakeCard {
public:
    // The device table holds plain functions with no context argument, so the static callbacks
    // below reach the script through this one instance. Its state outlives a test until Reset
    // clears it.
    static FakeCard& Get()
    {
        static FakeCard card;
        return card;
    }

    void Install()
    {
        Reset();
        // Static, so that the table's address stays valid after Install has returned.
        static const BlkCardDevOpsTag ops = {Transmit, GetAttr, SetAttr, PowerOn};
        CardDevSetOps(&ops);
    }
    void Uninstall() { CardDevSetOps(nullptr); }

    void Reset()
    {
        sent.clear();
        replies.clear();
        blobs.clear();
        deviceId = 0x55AA21C1;
        atr = Hex("3B 02 14 50");
    }

    // Replies leave in the order they were queued, one for each command, whatever the command is.
    // A test must therefore also queue an answer for any earlier command that has to return data.
    void Queue(u16 sw, Bytes data = {}) { replies.push_back(Reply{sw, std::move(data)}); }
    void Queue(Bytes data) { replies.push_back(Reply{0x9000, std::move(data)}); }

    // A device information record (big-endian as the card sends it) with the
    // given random block size and serial number.
    static Bytes DevInfo(u16 block, const std::string& serial = "0123456789ABCDEF")
    {
        Bytes r(288, 0);
        std::memcpy(r.data() + 4, "Quorv", 5);
        std::memcpy(r.data() + 132, "TOKEN", 5);
        std::memcpy(r.data() + 164, serial.data(), serial.size() < 32 ? serial.size() : 32);
        r[196] = 2;
        r[197] = 1;
        r[200] = 0x12;
        r[203] = 0x34;  // word at 200 = 0x12000034
        // Split by hand, high byte first, so the record is the same on any host: a block of 0x0100
        // gives the bytes 01 00.
        r[224] = static_cast<u8>(block >> 8);
        r[225] = static_cast<u8>(block);
        r[226] = 0;
        r[227] = 1;
        return r;
    }

    std::vector<SentCommand> sent;
    std::deque<Reply> replies;
    std::map<std::pair<u32, u32>, std::unique_ptr<Bytes>> blobs;
    u32 deviceId = 0;
    Bytes atr;

private:
    static u32 Transmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength)
    {
        FakeCard& c = Get();
        // Recorded before a reply is chosen, so a command that ends in an error still shows up in
        // sent.
        c.sent.push_back(SentCommand{slot, mode, Bytes(command, command + length)});
        Reply r;
        if (!c.replies.empty()) {
            r = std::move(c.replies.front());
            c.replies.pop_front();
        }
        // The caller's capacity has to be read before the length is zeroed. An answer that does
        // not fit is used up all the same and leaves the length at 0.
        const u32 capacity = responseLength != nullptr ? *responseLength : 0;
        if (responseLength != nullptr)
            *responseLength = 0;
        if (!r.data.empty()) {
            if (response == nullptr || r.data.size() > capacity)
                return QV_ERR_BUFFER_TOO_SMALL;
            std::memcpy(response, r.data.data(), r.data.size());
            *responseLength = static_cast<u32>(r.data.size());
        }
        // Data queued with another status has already been copied by now, so the caller gets both
        // the bytes and the error.
        return r.sw == 0x9000 ? 0 : QvCardStatus(r.sw);
    }
    static u32 GetAttr(u32 slot, u32 id, void* out, u32* size)
    {
        FakeCard& c = Get();
        if (id == QV_ATTR_DEVICE_ID) {
            std::memcpy(out, &c.deviceId, 4);
            *size = 4;
            return 0;
        }
        auto it = c.blobs.find({slot, id});
        // A blob cleared through SetAttr leaves its key behind with a null pointer, which counts
        // as absent just like a key that was never set.
        if (it == c.blobs.end() || !it->second) {
            *size = 0;
            return 0xE0601004;
        }
        // The caller gets the address of the stored bytes, not a copy, while the size tells the
        // blob's length. Writes through that address change the blob, and it holds until the blob
        // is cleared or has to grow.
        void* address = it->second->data();
        std::memcpy(out, &address, sizeof(address));
        *size = static_cast<u32>(it->second->size());
        return 0;
    }
    static u32 SetAttr(u32 slot, u32 id, const void* data, u32 size)
    {
        FakeCard& c = Get();
        auto& blob = c.blobs[{slot, id}];
        if (size == 0) {
            blob.reset();
            return 0;
        }
        // A blob grows but does not shrink: 10 bytes set into a blob of 16 keep its address, its
        // last 6 bytes and its reported size of 16.
        if (!blob || blob->size() < size)
            blob = std::make_unique<Bytes>(size, 0);
        if (data != nullptr)
            std::memcpy(blob->data(), data, size);
        else
            std::memset(blob->data(), 0, size);
        return 0;
    }
    static u32 PowerOn(u32, u8* out, u32* length)
    {
        FakeCard& c = Get();
        // The length is the capacity on entry and the size of the answer on return; when the
        // buffer is too small it is left as it was.
        if (*length < c.atr.size())
            return QV_ERR_BUFFER_TOO_SMALL;
        std::memcpy(out, c.atr.data(), c.atr.size());
        *length = static_cast<u32>(c.atr.size());
        return 0;
    }
};

}  // namespace gmtest
