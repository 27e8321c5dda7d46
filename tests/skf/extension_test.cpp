// The unexported extension commands against a test double of the Slot
// function list that captures every command: the bytes of each command
// sequence as a table, and the group's result map as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "skf/SkfExtension.h"
#include "skf/SkfFrame.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "tests/skf/scripted_slot.h"
#include "tests/support/hex.h"

namespace {

using skftest::Put;

using Bytes = std::vector<u8>;

constexpr u32 kSlot = 2;
// The ids nest: the application id keeps the slot in its low byte and adds 1 << 8, giving 0x102,
// and the container id adds 4 << 16 to that, giving 0x40102.
constexpr u32 kApp = kSlot | (1u << 8);
constexpr u32 kCnt = kApp | (4u << 16);
// FakeGetIdViaHandle hands these out, and they come back in the commands high byte first: 0x3F01
// as 3F 01, 0x2F02 as 2F 02.
constexpr u32 kAppFid = 0x3F01, kCntFid = 0x2F02;

// An answer of the double: a result code and the answer's data.
struct Answer {
    u32 code;
    Bytes data;
};

// The fakes are plain functions called through the list, so what they record and answer lives in
// this one global, which SetUp replaces before each test.
struct Double {
    std::vector<Bytes> commands;
    std::vector<Answer> answers;  // in order; an empty queue answers 9000 with no data
    std::vector<u32> setParams;
} g;

// Records the command before it looks at the answer, so a command the card refuses counts as sent
// too.
u32 FakeSendApduPlus(u32 slot, const u8* command, u32 length, u8* response, u32* responseLength, u32 throughHook)
{
    EXPECT_EQ(slot, kSlot);
    EXPECT_EQ(throughHook, 1u) << "the slot's secure-transmit path";
    EXPECT_GE(*responseLength, 4096u) << "a 4096-byte answer buffer";
    g.commands.emplace_back(command, command + length);
    Answer a{0, {}};
    if (!g.answers.empty()) {
        a = g.answers.front();
        g.answers.erase(g.answers.begin());
    }
    if (a.code) return a.code;
    return QvGetReturnData(a.data.data(), static_cast<u32>(a.data.size()), response, responseLength);
}
// Handle kind 1 must arrive with the container's id, other kinds with the application's. The id
// kind then picks the answer: 0 the slot, 1 the application's file id, anything else the
// container's.
u32 FakeGetIdViaHandle(u32 handle, u32 handleKind, u32 idKind, u32* id)
{
    EXPECT_EQ(handle, handleKind == 1 ? kCnt : kApp);
    *id = idKind == 0 ? kSlot : idKind == 1 ? kAppFid : kCntFid;
    return 0;
}
u32 FakeSetParamEx(u32 slot, u32 id, const u8*, u32, u32, void*)
{
    EXPECT_EQ(slot, kSlot);
    g.setParams.push_back(id);
    return 0;
}

u32 FakeGetList(BlkSlotFunListTag* list)
{
    skftest::PutScriptedBase(list);
    Put(list, kXEntry_SlotSendApduPlus, &FakeSendApduPlus);
    Put(list, kXEntry_SlotGetIdViaHandle, &FakeGetIdViaHandle);
    Put(list, kXEntry_SlotSetParamEx, &FakeSetParamEx);
    return 0;
}

Bytes Fill(size_t n, u8 v) { return Bytes(n, v); }

// 80 INS 00 00, the 3-byte extended length, then the parts of the data.
Bytes Apdu(u8 ins, std::initializer_list<Bytes> parts)
{
    Bytes data;
    for (const Bytes& p : parts) data.insert(data.end(), p.begin(), p.end());
    // The first length byte stays 0 and the other two hold the size of the data, high byte first.
    // File id, algorithm and a 16-byte key are 20 bytes, so 00 00 14; with a 2048-byte piece it is
    // 2052, so 00 08 04. Data past 65535 bytes would not fit.
    Bytes out = {0x80, ins, 0x00, 0x00, 0x00, static_cast<u8>(data.size() >> 8), static_cast<u8>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

const Bytes kFid = {0x3F, 0x01};
// The algorithm argument travels as two bytes, 0x80 and then the value itself, so 0xA6 becomes 80
// A6.
const Bytes kA6 = {0x80, 0xA6};
const Bytes kA2 = {0x80, 0xA2};

class SkfExtension : public skftest::ScriptedSlotTest {
protected:
    void SetUp() override
    {
        g = Double{};
        ASSERT_NO_FATAL_FAILURE(StartScripted(&FakeGetList, 2));
        ASSERT_NO_FATAL_FAILURE(AddRecords(kSlot, "APP", kApp, kCnt));
    }
};

// Every command sequence, byte for byte, with the output it leaves.
TEST_F(SkfExtension, CommandBytes)
{
    const Bytes key = Fill(16, 0x11), iv = Fill(16, 0x33);
    const Bytes data1 = {1, 2, 3}, data2 = Fill(16, 0x22);
    const Bytes small = Fill(32, 0x44), big = Fill(2048 + 32, 0x55), bigger = Fill(4096 + 16, 0x66);
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::function<u32(HAPPLICATION, HCONTAINER, u8*, u32*)> call;
        std::vector<Bytes> commands;
        Bytes output;
    };
    const Case cases[] = {
        {"key, BC, BE",
         {{0, {}}, {0, {}}, {0, {0xAA, 0xBB}}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) {
             // The 1 before the key says that a key is given, and it goes out first, under C3.
             // Then BC carries the first data, which need not be whole blocks, and BE the second.
             // The output is BE's answer.
             return SkfExtCommandBcBe(a, 0xA6, 0x402, data1.data(), 3, 1, key.data(), 16, data2.data(), 16, out, n);
         },
         {Apdu(0xC3, {kFid, kA6, key}), Apdu(0xBC, {kFid, kA6, data1}), Apdu(0xBE, {kFid, kA6, data2})},
         {0xAA, 0xBB}},
        {"BC, BE without a key",
         {{0, {}}, {0, {0x01}}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) {
             return SkfExtCommandBcBe(a, 0xA2, 0x402, data1.data(), 3, 0, nullptr, 0, data2.data(), 16, out, n);
         },
         {Apdu(0xBC, {kFid, kA2, data1}), Apdu(0xBE, {kFid, kA2, data2})},
         {0x01}},
        {"ECB in one command",
         {{0, {}}, {0, Fill(32, 0x99)}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) {
             // Mode 0x401 takes no IV, so AC carries just the file id and the algorithm. Data that
             // fits one piece goes under AE instead of B0 and B2.
             return SkfExtCommandAc(a, 0xA2, 0x401, nullptr, 0, 0, nullptr, 0, small.data(), 32, out, n);
         },
         {Apdu(0xAC, {kFid, kA2}), Apdu(0xAE, {kFid, kA2, small})},
         Fill(32, 0x99)},
        {"CBC in pieces of 2048",
         {{0, {}}, {0, Fill(2048, 0x01)}, {0, Fill(32, 0x02)}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) {
             // The 2080 bytes are split: B0 takes the first 2048, and B2 takes the remaining 32
             // and closes the run. The two answers are joined in order, 2048 + 32 bytes.
             return SkfExtCommandAc(a, 0xA6, 0x402, iv.data(), 16, 0, nullptr, 0, big.data(),
                                    static_cast<u32>(big.size()), out, n);
         },
         {Apdu(0xAC, {kFid, kA6, iv}), Apdu(0xB0, {kFid, kA6, Fill(2048, 0x55)}),
          Apdu(0xB2, {kFid, kA6, Fill(32, 0x55)})},
         [] {
             Bytes b = Fill(2048, 0x01);
             b.insert(b.end(), 32, 0x02);
             return b;
         }()},
        {"A4 with a key in one command",
         {{0, {}}, {0, {}}, {0, Fill(32, 0x77)}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) {
             // A4 opens this family as AC opens the other. A single piece goes under A6, which is
             // the command byte here and not the algorithm of the same value.
             return SkfExtCommandA4(a, 0xA6, 0x402, iv.data(), 16, 1, key.data(), 16, small.data(), 32, out, n);
         },
         {Apdu(0xC3, {kFid, kA6, key}), Apdu(0xA4, {kFid, kA6, iv}), Apdu(0xA6, {kFid, kA6, small})},
         Fill(32, 0x77)},
        {"A4 in three pieces",
         {{0, {}}, {0, {0x0A}}, {0, {0x0B}}, {0, {0x0C}}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) {
             // A8 goes out for each piece but the last, which goes under AA: 2048, 2048, 16. The
             // one-byte answers show that the output advances by the length of each answer and not
             // by the piece sent, so 0A 0B 0C lie side by side.
             return SkfExtCommandA4(a, 0xA2, 0x401, nullptr, 0, 0, nullptr, 0, bigger.data(),
                                    static_cast<u32>(bigger.size()), out, n);
         },
         {Apdu(0xA4, {kFid, kA2}), Apdu(0xA8, {kFid, kA2, Fill(2048, 0x66)}), Apdu(0xA8, {kFid, kA2, Fill(2048, 0x66)}),
          Apdu(0xAA, {kFid, kA2, Fill(16, 0x66)})},
         {0x0A, 0x0B, 0x0C}},
        {"read, padding taken off",
         {{0, {0xDE, 0xAD, 0xBE, 0xEF, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C}}},
         [&](HAPPLICATION a, HCONTAINER, u8* out, u32* n) { return SkfExtReadCommand(a, 0xA6, 12345, out, n); },
         {Apdu(0x3C, {kFid, kA6})},
         {0xDE, 0xAD, 0xBE, 0xEF}},
        {"write",
         {{0, {}}},
         [&](HAPPLICATION a, HCONTAINER, u8*, u32* n) {
             *n = 0;
             // The data follows the file id directly, with no algorithm between them. There is no
             // output, so n is set to 0 for the comparison in the loop.
             return SkfExtWriteCommand(a, small.data(), 32);
         },
         {Apdu(0x3E, {kFid, small})},
         {}},
        {"container command",
         {{0, {}}},
         [&](HAPPLICATION, HCONTAINER c, u8*, u32* n) {
             // The record points at the body and does not hold it, so data1 must live until the
             // call is done. The command carries 2 + 2 + 2 bytes of ids and algorithm, the 104
             // bytes of the head and 3 of the body, 113 in all.
             BlkSkfExtCntRecordTag rec;
             memset(rec.head, 0x5A, sizeof rec.head);
             rec.body = data1.data();
             rec.bodyLen = 3;
             *n = 0;
             return HCntParse(c, 0xA2, &rec);
         },
         {Apdu(0xA0, {kFid, {0x2F, 0x02}, kA2, Fill(104, 0x5A), data1})},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.commands.clear();
        g.setParams.clear();
        g.answers = c.answers;
        Bytes out(8192, 0);
        u32 n = static_cast<u32>(out.size());
        EXPECT_EQ(c.call(app, cnt, out.data(), &n), 0u);
        // Fatal, because the loop below indexes both lists by the expected count.
        ASSERT_EQ(g.commands.size(), c.commands.size());
        for (size_t i = 0; i < c.commands.size(); ++i)
            EXPECT_EQ(testhex::ToHex(g.commands[i]), testhex::ToHex(c.commands[i])) << "command " << i;
        // Cuts the buffer to the reported length. For the read that is 4: the 16-byte answer ends
        // in 0x0C, so twelve bytes of padding come off.
        out.resize(n);
        EXPECT_EQ(out, c.output);
        EXPECT_TRUE(g.answers.empty()) << "every answer was asked for";
    }
    // Only the write tells the Slot layer that the token's data changed.
    EXPECT_EQ(g.setParams, std::vector<u32>{});
    g.commands.clear();
    EXPECT_EQ(SkfExtWriteCommand(app, small.data(), 32), 0u);
    EXPECT_EQ(g.setParams, std::vector<u32>{kParamExDataChanged});
}

// The group's map of results, alone and as the entries give it.
TEST_F(SkfExtension, ResultMap)
{
    struct MapCase {
        u32 code;
        u32 app, cnt;  // what the application commands and the container command report
    };
    // The group's own codes, the security status and an unknown handle keep a meaning; the other
    // failures in the table become 0x0A000001. The unknown handle is the row where the columns
    // differ, 0xE0500006 for an application and 0xE0500005 for a container.
    const MapCase map[] = {
        {0, 0, 0},
        {0xE0500003, 0xE0500003, 0xE0500003},  // the group's own codes pass
        {0xE0616982, 0xE0500001, 0xE0500001},  // the card's security status is not met
        {0x0A000005, 0xE0500006, 0xE0500005},  // an unknown handle
        {0x0A000006, 0x0A000001, 0x0A000001},
        {0xE0616A88, 0x0A000001, 0x0A000001},
        {0xE0603004, 0x0A000001, 0x0A000001},
    };
    for (const MapCase& m : map) {
        EXPECT_EQ(SkfMapExtResult(m.code, false), m.app) << std::hex << m.code;
        EXPECT_EQ(SkfMapExtResult(m.code, true), m.cnt) << std::hex << m.code;
    }

    const Bytes key = Fill(16, 0x11), iv = Fill(16, 0x33), data = Fill(32, 0x44);
    const HAPPLICATION unknown = SkfHandleOf((1u << 24) | 0x123);
    const HCONTAINER unknownCnt = SkfHandleOf((2u << 24) | 0x123);
    BlkSkfExtCntRecordTag rec{};
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::function<u32(u8*, u32*)> call;
        u32 result;
        size_t commands;  // how many reached the card
    };
    const Case cases[] = {
        {"card refuses", {{0, {}}, {0xE0616982, {}}},
         [&](u8* o, u32* n) {
             return SkfExtCommandBcBe(app, 0xA6, 0x402, data.data(), 3, 0, nullptr, 0, data.data(), 16, o, n);
         },
         0xE0500001, 2},
        {"algorithm 0x10", {},
         [&](u8* o, u32* n) {
             return SkfExtCommandAc(app, 0x10, 0x402, iv.data(), 16, 0, nullptr, 0, data.data(), 32, o, n);
         },
         0xE0500007, 0},
        {"container command, algorithm 0xA7", {},
         [&](u8*, u32*) { return HCntParse(cnt, 0xA7, &rec); }, 0xE0500007, 0},
        {"second data not whole blocks", {},
         [&](u8* o, u32* n) {
             return SkfExtCommandBcBe(app, 0xA6, 0x402, data.data(), 3, 0, nullptr, 0, data.data(), 15, o, n);
         },
         0x0A000001, 0},
        {"BC, BE for ECB", {},
         [&](u8* o, u32* n) {
             return SkfExtCommandBcBe(app, 0xA6, 0x401, data.data(), 3, 0, nullptr, 0, data.data(), 16, o, n);
         },
         0x0A000001, 0},
        {"ECB with an IV", {},
         [&](u8* o, u32* n) {
             // IV and mode must agree both ways: 0x401 refuses an IV, and the next case has 0x402
             // refusing to go without one.
             return SkfExtCommandAc(app, 0xA6, 0x401, iv.data(), 16, 0, nullptr, 0, data.data(), 32, o, n);
         },
         0x0A000001, 0},
        {"CBC without an IV", {},
         [&](u8* o, u32* n) {
             return SkfExtCommandA4(app, 0xA6, 0x402, nullptr, 0, 0, nullptr, 0, data.data(), 32, o, n);
         },
         0x0A000001, 0},
        {"a key of 15 bytes", {},
         [&](u8* o, u32* n) {
             return SkfExtCommandAc(app, 0xA6, 0x402, iv.data(), 16, 1, key.data(), 15, data.data(), 32, o, n);
         },
         0x0A000001, 0},
        {"output too short, after the init", {{0, {}}},
         [&](u8* o, u32* n) {
             *n = 31;
             // 31 is one short of the 32 bytes to come. The room is checked after AC has gone out,
             // so one command is counted.
             return SkfExtCommandAc(app, 0xA6, 0x402, iv.data(), 16, 0, nullptr, 0, data.data(), 32, o, n);
         },
         0x0A000001, 1},
        {"write longer than 2048", {},
         [&](u8*, u32*) {
             // 2064 is 2048 + 16, whole blocks, so it is the limit of one command that refuses it:
             // a write is not split into pieces.
             const Bytes big(2064, 0);
             return SkfExtWriteCommand(app, big.data(), 2064);
         },
         0x0A000001, 0},
        {"read without a length", {},
         [&](u8* o, u32*) { return SkfExtReadCommand(app, 0xA6, 0, o, nullptr); }, 0x0A000001, 0},
        {"read, bad padding", {{0, Fill(16, 0x00)}},
         [&](u8* o, u32* n) { return SkfExtReadCommand(app, 0xA6, 0, o, n); }, 0x0A000001, 1},
        {"unknown application", {},
         [&](u8* o, u32* n) { return SkfExtReadCommand(unknown, 0xA6, 0, o, n); }, 0xE0500006, 0},
        {"unknown container", {},
         [&](u8*, u32*) { return HCntParse(unknownCnt, 0xA6, &rec); }, 0xE0500005, 0},
        {"no record", {},
         [&](u8*, u32*) { return HCntParse(cnt, 0xA6, nullptr); }, 0x0A000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.commands.clear();
        g.answers = c.answers;
        Bytes out(64, 0);
        u32 n = static_cast<u32>(out.size());
        const u32 rc = c.call(out.data(), &n);
        EXPECT_EQ(rc, c.result) << std::hex << rc;
        // The read with bad padding counts 1, since its last byte 0x00 can be judged only once the
        // answer is there.
        EXPECT_EQ(g.commands.size(), c.commands);
    }
}

// Without an output the piecewise commands name the length after the init.
TEST_F(SkfExtension, SizeQueryAfterTheInit)
{
    const Bytes iv = Fill(16, 0x33), data = Fill(48, 0x44);
    u32 n = 0;
    // With a null output the 0 in n is not taken as a capacity. The call names the 48 bytes of the
    // input and sends none of the data.
    EXPECT_EQ(SkfExtCommandAc(app, 0xA6, 0x402, iv.data(), 16, 0, nullptr, 0, data.data(), 48, nullptr, &n), 0u);
    EXPECT_EQ(n, 48u);
    ASSERT_EQ(g.commands.size(), 1u);
    EXPECT_EQ(g.commands[0], Apdu(0xAC, {kFid, kA6, iv}));
    g.commands.clear();
    g.answers = {{0, {0x01, 0x02, 0x03, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D}}};
    n = 0;
    // A read has to be sent even to learn its length, because the padding is in the answer: 16
    // bytes ending in 0x0D leave 3.
    EXPECT_EQ(SkfExtReadCommand(app, 0xA2, 0, nullptr, &n), 0u);
    EXPECT_EQ(n, 3u) << "the length without its padding";
}

}  // namespace
