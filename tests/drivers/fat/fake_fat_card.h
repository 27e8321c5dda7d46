// A FAT-COS card behind the driver's device table, in the test process: it
// keeps card files (select, READ BINARY, UPDATE BINARY within their sizes),
// answers the information items the driver reads at open, records every
// command with its transmit mode, and can instead answer from a script (the
// builder tables) or fail every command after a count (a removal).
#pragma once
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/QvErrors.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatImage.h"
#include "tests/support/hex.h"

namespace fattest {

using Bytes = std::vector<u8>;
using testhex::Hex;

// One command as the driver handed it to the device table, kept even when the card then fails it.
struct Sent {
    u32 slot;
    u32 mode;
    Bytes bytes;
};

// A default reply is plain success, which is also what an exhausted script gives.
struct Reply {
    u16 sw = 0x9000;
    Bytes data;
};

inline Reply Ok(Bytes data = {}) { return Reply{0x9000, std::move(data)}; }
inline Reply Sw(u16 sw) { return Reply{sw, {}}; }

// The geometry a test formats its card with (the bank routine's by default,
// smaller regions where the test wants to fill them).
struct Geometry {
    // The regions must be whole clusters: 22528 / 64 = 352 and 3072 / 64 = 48. `n` and `keys` are
    // stored in one byte each, `a` and `cluster` in two.
    u32 cluster = 64, n = 64, a = 832, r1 = 22528, r2 = 3072, keys = 8;
    u32 unitEntries = 8, unitCount = 32, unitSize = 512;
};

// One instance for the whole process, because the device table takes plain functions that carry no
// object. Each command runs through Transmit(), which records it and then fails it, takes a
// scripted reply, or passes it to Simulate().
class FakeFatCard {
public:
    static FakeFatCard& Get()
    {
        static FakeFatCard card;
        return card;
    }

    void Install()
    {
        Reset();
        // Static, so the table outlives this call while the driver goes on using it.
        static const BlkCardDevOpsTag ops = {Transmit, GetAttr, SetAttr, PowerOn};
        CardDevSetOps(&ops);
    }
    void Uninstall() { CardDevSetOps(nullptr); }

    // Returns the card to a known state between tests. It leaves no files behind, so a test needs
    // Format() or Unformatted() before it can select one.
    void Reset()
    {
        sent.clear();
        script.clear();
        scripted = false;
        blobs.clear();
        files.clear();
        selected = 0;
        failAfter = -1;
        version = 0x0205;
        readLimit = 1024;
        writeLimit = 1024;
        flags = 0;
        feature = 0;
        kind = 5;
        capacity = 64 * 1024;
        serial = Hex("11 22 33 44 55 66 77 88");
        deviceId = Hex("D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC");
        devParam = Bytes(128, 0);
        envelope = 0;
        extra = nullptr;
    }

    // Script mode: every command gets the next reply (9000 when none is left).
    void Script(std::vector<Reply> replies)
    {
        // Stays on until Reset(). Scripted replies bypass both `extra` and the card files.
        scripted = true;
        script.assign(replies.begin(), replies.end());
        sent.clear();
    }

    // Lays down an empty file system: the header fields are set, and the bitmaps, chains and data
    // stay zero. Region 1 lies in the header file behind the tables, region 2 in a file of its
    // own.
    void Format(const Geometry& g)
    {
        Bytes header(FAT_BITMAP_AT + 2 * g.n + g.a + g.r1, 0);
        header[FAT_HDR_KEYCOUNT] = static_cast<u8>(g.keys);
        header[FAT_HDR_N] = static_cast<u8>(g.n);
        PutLe16(&header[FAT_HDR_A], g.a);
        PutLe32(&header[FAT_HDR_R1], g.r1);
        PutLe32(&header[FAT_HDR_R2], g.r2);
        PutLe16(&header[FAT_HDR_CLUSTER], g.cluster);
        PutLe16(&header[FAT_HDR_MAGIC], FAT_MAGIC);
        header[FAT_HDR_UNITS] = static_cast<u8>(g.unitEntries);
        header[FAT_HDR_UNITS + 1] = static_cast<u8>(g.unitCount);
        PutLe16(&header[FAT_HDR_UNITS + 2], g.unitSize);
        files[FAT_FILE_HEADER] = header;
        files[FAT_FILE_DATA] = Bytes(g.r2, 0);
        files[FAT_FILE_UNITS] = Bytes(g.unitCount * g.unitSize, 0);
    }
    // A blank header without the magic; other files stay as they are.
    void Unformatted() { files[FAT_FILE_HEADER] = Bytes(1024, 0); }

    static void PutLe16(u8* p, u32 v) { p[0] = static_cast<u8>(v), p[1] = static_cast<u8>(v >> 8); }
    // Low half first: 22528 = 0x5800 becomes 00 58 00 00.
    static void PutLe32(u8* p, u32 v) { PutLe16(p, v), PutLe16(p + 2, v >> 16); }

    // Commands sent since the last Mark(), by instruction byte.
    void Mark() { mark = sent.size(); }
    // Matches the instruction byte alone, whatever the class; commands too short to have one are
    // passed over.
    size_t Count(u8 ins) const
    {
        size_t n = 0;
        for (size_t i = mark; i < sent.size(); ++i)
            if (sent[i].bytes.size() > 1 && sent[i].bytes[1] == ins) ++n;
        return n;
    }
    size_t Since() const { return sent.size() - mark; }
    std::vector<Sent> Updates() const
    {
        std::vector<Sent> out;
        for (size_t i = mark; i < sent.size(); ++i)
            if (sent[i].bytes[1] == 0xD6) out.push_back(sent[i]);
        return out;
    }

    std::vector<Sent> sent;
    size_t mark = 0;
    std::deque<Reply> script;
    bool scripted = false;
    // Device attributes by slot and id. GetAttr() hands out the address of the bytes, so a test
    // can change them in place.
    std::map<std::pair<u32, u32>, std::unique_ptr<Bytes>> blobs;
    std::map<u16, Bytes> files;
    // The file that reads and updates act on, set by the last successful select.
    u16 selected = 0;
    long failAfter = -1;  // >= 0: that many more commands work, then the token is gone
    u16 version;
    // The largest single read and update. The card reports them in item BB and also enforces them.
    u16 readLimit, writeLimit;
    u8 flags, feature, kind;
    u32 capacity;
    Bytes serial, deviceId, devParam;
    u32 envelope;
    // A test's own answers for commands this card does not play (asked
    // first; false: the card answers as usual).
    std::function<bool(const Bytes& command, Reply* reply)> extra;

private:
    // `rspLen` is the room on entry and the length on return, and it is zeroed first so that
    // failures report no data. Data that does not fit is refused before the status is looked at. A
    // null `rspLen` counts as no room, so the length is not written through it.
    static u32 Answer(const Bytes& data, u16 sw, u8* rsp, u32* rspLen)
    {
        const u32 room = rspLen ? *rspLen : 0;
        if (rspLen) *rspLen = 0;
        if (!data.empty()) {
            if (!rsp || data.size() > room) return QV_ERR_BUFFER_TOO_SMALL;
            std::memcpy(rsp, data.data(), data.size());
            *rspLen = static_cast<u32>(data.size());
        }
        return sw == 0x9000 ? 0 : QvCardStatus(sw);
    }

    u32 Simulate(const Bytes& c, u8* rsp, u32* rspLen)
    {
        if (c.size() < 4) return Answer({}, 0x6700, rsp, rspLen);
        // `extra` works on a reference into `sent`, so it must not transmit commands itself:
        // growing the list could move the entry.
        if (extra) {
            Reply r;
            if (extra(c, &r)) return Answer(r.data, r.sw, rsp, rspLen);
        }
        const u8 cla = c[0], ins = c[1];
        const u32 p12 = (c[2] << 8) | c[3];
        // Extended form, 00 hi lo from byte 4 on: 00 01 2C is 300. A shorter command counts as
        // length 0.
        auto extLen = [&]() -> u32 { return c.size() >= 7 ? (c[5] << 8) | c[6] : 0; };
        if (cla == 0x00 && ins == 0xA4) {
            const u16 id = static_cast<u16>((c[5] << 8) | c[6]);
            // A failed select leaves the earlier selection in force.
            if (!files.count(id)) return Answer({}, 0x6A82, rsp, rspLen);
            selected = id;
            return Answer({}, 0x9000, rsp, rspLen);
        }
        if (cla == 0x00 && ins == 0x84) {
            // A fixed challenge, so tests can compute the expected proofs. A zero fifth byte means
            // the length is in extended form.
            Bytes r(c[4] ? c[4] : extLen(), 0x5C);
            return Answer(r, 0x9000, rsp, rspLen);
        }
        if (cla == 0x80 && ins == 0xB0) {
            const u32 n = extLen();
            if (!files.count(selected)) return Answer({}, 0x6986, rsp, rspLen);
            const Bytes& f = files[selected];
            // A read past the end is refused whole, not cut short: in a 1024-byte file, offset
            // 1000 with 100 bytes gives 6B00.
            if (n > readLimit || p12 + n > f.size()) return Answer({}, 0x6B00, rsp, rspLen);
            return Answer(Bytes(f.begin() + p12, f.begin() + p12 + n), 0x9000, rsp, rspLen);
        }
        if (cla == 0x80 && ins == 0xD6) {
            const u32 n = extLen();
            if (!files.count(selected)) return Answer({}, 0x6986, rsp, rspLen);
            Bytes& f = files[selected];
            // Updates must be in extended form with exactly the announced data, and they cannot
            // make a file grow. The checks come before the copy, which relies on them.
            if (n > writeLimit || c.size() != 7 + n || p12 + n > f.size()) return Answer({}, 0x6B00, rsp, rspLen);
            std::memcpy(f.data() + p12, c.data() + 7, n);
            return Answer({}, 0x9000, rsp, rspLen);
        }
        if (cla == 0x80 && ins == 0x33 && c.size() >= 6) {
            // The first data byte names the item. A tag not listed leaves the switch and ends in
            // 6D00.
            switch (c[5]) {
            case 0xBD: return Answer({0xBD, 2, static_cast<u8>(version >> 8), static_cast<u8>(version)}, 0x9000, rsp, rspLen);
            case 0xBB: {
                // Length 0x0B = 11: two limits of 2 bytes, 4 zeros, then feature, flags and kind.
                Bytes r = {0xBB, 0x0B, static_cast<u8>(readLimit >> 8), static_cast<u8>(readLimit),
                           static_cast<u8>(writeLimit >> 8), static_cast<u8>(writeLimit), 0, 0, 0, 0, feature,
                           flags, kind};
                return Answer(r, 0x9000, rsp, rspLen);
            }
            case 0xB3: {
                Bytes r = {0xB3, 8, 0, 0, 0, 0};
                // High byte first: 64 KiB goes out as 00 01 00 00.
                for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<u8>(capacity >> s));
                return Answer(r, 0x9000, rsp, rspLen);
            }
            case 0xB6: {
                // The length is fixed at 12, 4 constant bytes and the serial, so `serial` must
                // stay 8 bytes long.
                Bytes r = {0xB6, 0x0C, 0x3A, 0x59, 0xC0, 0x25};
                r.insert(r.end(), serial.begin(), serial.end());
                return Answer(r, 0x9000, rsp, rspLen);
            }
            case 0xD1: {
                Bytes r = {0xD1, static_cast<u8>(deviceId.size())};
                r.insert(r.end(), deviceId.begin(), deviceId.end());
                return Answer(r, 0x9000, rsp, rspLen);
            }
            case 0xD7: {
                Bytes r = {0xD7, static_cast<u8>(devParam.size())};
                r.insert(r.end(), devParam.begin(), devParam.end());
                return Answer(r, 0x9000, rsp, rspLen);
            }
            case 0xE1: return Answer({0xE1, 1, 0}, 0x9000, rsp, rspLen);
            }
        }
        return Answer({}, 0x6D00, rsp, rspLen);
    }

    static u32 Transmit(u32 slot, u32 mode, const u8* command, u32 length, u8* rsp, u32* rspLen)
    {
        FakeFatCard& f = Get();
        // Recorded before anything can fail, so a command lost to a removal still counts in
        // Since().
        f.sent.push_back(Sent{slot, mode, Bytes(command, command + length)});
        // At 0 the count stays there, so each later command fails too until a test sets it anew. A
        // negative count never reaches this branch.
        if (f.failAfter == 0) {
            if (rspLen) *rspLen = 0;
            return QV_DEV_ERR_GONE;
        }
        if (f.failAfter > 0) --f.failAfter;
        if (f.scripted) {
            Reply r;
            if (!f.script.empty()) {
                r = std::move(f.script.front());
                f.script.pop_front();
            }
            return Answer(r.data, r.sw, rsp, rspLen);
        }
        return f.Simulate(f.sent.back().bytes, rsp, rspLen);
    }
    // Puts the address of the blob into `out`, not its content, while `size` gets the length of
    // the blob. The address holds until the attribute is set again, removed or reset.
    static u32 GetAttr(u32 slot, u32 id, void* out, u32* size)
    {
        FakeFatCard& f = Get();
        auto it = f.blobs.find({slot, id});
        if (it == f.blobs.end() || !it->second) {
            *size = 0;
            return QV_DEV_ERR_BAD_ARG;
        }
        void* address = it->second->data();
        std::memcpy(out, &address, sizeof address);
        *size = static_cast<u32>(it->second->size());
        return 0;
    }
    static u32 SetAttr(u32 slot, u32 id, const void* data, u32 size)
    {
        FakeFatCard& f = Get();
        if (id == QV_ATTR_SET_ENVELOPE) {
            std::memcpy(&f.envelope, data, 4);
            return 0;
        }
        auto& blob = f.blobs[{slot, id}];
        // Size 0 removes the attribute: the map entry stays but is empty, and GetAttr() treats
        // that as missing.
        if (size == 0) {
            blob.reset();
            return 0;
        }
        // Fresh storage on each set, so addresses given out earlier are no longer valid. Without
        // data the blob starts as zeros.
        blob = std::make_unique<Bytes>(size, 0);
        if (data) std::memcpy(blob->data(), data, size);
        return 0;
    }
    static u32 PowerOn(u32, u8* out, u32* length)
    {
        const Bytes atr = Hex("3B 02 14 50");
        if (*length < atr.size()) return QV_ERR_BUFFER_TOO_SMALL;
        std::memcpy(out, atr.data(), atr.size());
        *length = static_cast<u32>(atr.size());
        return 0;
    }
};

}  // namespace fattest
