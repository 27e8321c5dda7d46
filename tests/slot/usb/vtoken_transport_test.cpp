// The transports and the APDU engine against vtoken over the virtual bus:
// the real frames, byte for byte, with an independent peer on the other end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/vtoken_fixture.h"
#include "slot/QvDevApdu.h"
#include "slot/usb/QvDevTransport.h"

namespace {

using Bytes = std::vector<u8>;

struct Case {
    const char* name;
    const char* transport;
    u32 type;
    u32 deviceClass;  // mass storage: 2 the tagged exchange, any other class but 5 the keyword exchange
};

class VirtualBus : public testing::TestWithParam<Case> {
protected:
    vtokentest::Vtoken vt;
    std::string serial;
    BlkDevTransportOpsTag ops{};
    void* handle = nullptr;
    BlkDevExchangeTag ctx{};

    void SetUp() override
    {
        serial = vt.Insert(GetParam().transport);
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(QvDevGetTransportOps(GetParam().type, &ops), 0u);
        BlkDevCfgTag cfg{};
        cfg.transports = QV_TRANSPORT_HID | QV_TRANSPORT_CCID | QV_TRANSPORT_SCSI;
        for (auto& list : cfg.allow) {
            list.count = 1;
            list.entries[0] = 0x3A59C11F;
        }
        ASSERT_EQ(ops.Init(&cfg), 0u);
        static std::vector<std::string> names;
        names.clear();
        ASSERT_EQ(ops.Enumerate([](const char* name, const char*, u32 id, u32) -> u32 {
                      EXPECT_EQ(id, 0x3A59C11Fu);
                      names.push_back(name);
                      return 0;
                  }),
                  0u);
        ASSERT_EQ(names.size(), 1u);
        ASSERT_EQ(ops.Open(names[0].c_str(), GetParam().deviceClass, &handle), 0u);
        ctx = {ops.Transmit, 0, handle, 0};
    }

    void TearDown() override
    {
        if (handle) ops.Close(handle);
        if (ops.Final) ops.Final();
    }

    u32 Exchange(const Bytes& cmd, Bytes* out)
    {
        out->assign(8192, 0);
        u32 len = static_cast<u32>(out->size());
        u32 rc = QvDevApduExchange(&ctx, cmd.data(), static_cast<u32>(cmd.size()), out->data(), &len);
        out->resize(len);
        return rc;
    }
};

TEST_P(VirtualBus, PowerOnEchoContinuationAndStatus)
{
    u8 atr[64];
    u32 atrLen = sizeof atr;
    ASSERT_EQ(ops.PowerOn(handle, atr, &atrLen), 0u);
    EXPECT_EQ(Bytes(atr, atr + atrLen), (Bytes{0x3B, 0x0A, 0x51, 0x56, 0x47, 0x4D, 0x54, 0x4F, 0x4B, 0x45, 0x4E, 0x01}));

    Bytes echo = {0xE0, 0x01, 0x00, 0x00, 100};
    for (int i = 0; i < 100; ++i) echo.push_back(static_cast<u8>(i * 7));
    Bytes out;
    ASSERT_EQ(Exchange(echo, &out), 0u);
    EXPECT_EQ(out, Bytes(echo.begin() + 5, echo.end()));

    // 3,000 bytes come back through 61xx continuation.
    ASSERT_EQ(Exchange({0xE0, 0x02, 0x0B, 0xB8}, &out), 0u);
    ASSERT_EQ(out.size(), 3000u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<u8>(i)) << i;

    EXPECT_EQ(Exchange({0xE0, 0x03, 0x6A, 0x82}, &out), 0xE0616A82u);
    EXPECT_EQ(Exchange({0x80, 0xFE, 0x00, 0x00}, &out), 0xE0616D00u);
    EXPECT_EQ(vt.Counter(serial, "interleaved"), 0);
}

TEST_P(VirtualBus, MalformedAndTruncatedAnswersGiveCodes)
{
    Bytes out;
    const Bytes ping = {0xE0, 0x01, 0x00, 0x00, 0x02, 0x12, 0x34};
    // A broken frame is either refused with a code or, where the framing
    // retries the exchange (CCID), answered correctly: never passed on.
    for (const char* fault : {"malformed", "truncate"}) {
        vt.Ctl({"fault", "--serial", serial, fault});
        const u32 rc = Exchange(ping, &out);
        if (rc == 0)
            EXPECT_EQ(out, (Bytes{0x12, 0x34})) << fault;
        else
            EXPECT_EQ(rc >> 16 == 0xE060 || rc >> 16 == 0xE061, true) << fault << " gave " << std::hex << rc;
    }
    vt.Ctl({"fault", "--serial", serial, "clear"});
    // The token answers normally again afterwards.
    ASSERT_EQ(Exchange(ping, &out), 0u);
    EXPECT_EQ(out, (Bytes{0x12, 0x34}));
}

TEST_P(VirtualBus, RemovedTokenIsGone)
{
    vt.Ctl({"remove", "--serial", serial});
    EXPECT_NE(ops.IsPresent(handle), 0u);
    Bytes out;
    EXPECT_NE(Exchange({0xE0, 0x01, 0x00, 0x00, 0x01, 0x00}, &out), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, VirtualBus,
                         testing::Values(Case{"hid", "hid", QV_DEV_TYPE_HID, 2}, Case{"ccid", "ccid", QV_DEV_TYPE_CCID, 2},
                                         Case{"scsi", "scsi", QV_DEV_TYPE_SCSI, 2},
                                         Case{"scsi_keyword", "scsi", QV_DEV_TYPE_SCSI, 1}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(VirtualBusEconomy, FramingBUsesOneReportPer61Bytes)
{
    vtokentest::Vtoken vt;
    const std::string serial = vt.Insert("hid");
    BlkDevTransportOpsTag ops{};
    ASSERT_EQ(QvDevGetTransportOps(QV_DEV_TYPE_HID, &ops), 0u);
    BlkDevCfgTag cfg{};
    cfg.transports = QV_TRANSPORT_HID;
    cfg.allow[0].count = 1;
    cfg.allow[0].entries[0] = 0x3A59C11F;
    ASSERT_EQ(ops.Init(&cfg), 0u);
    static std::string name;
    ASSERT_EQ(ops.Enumerate([](const char* n, const char*, u32, u32) -> u32 {
                  name = n;
                  return 0;
              }),
              0u);
    void* handle = nullptr;
    ASSERT_EQ(ops.Open(name.c_str(), 2, &handle), 0u);
    const long before = vt.Counter(serial, "usb_transfers");
    // 5 + 117 = 122 command bytes: two reports out; 117 + 2 answer bytes: two in.
    Bytes cmd = {0xE0, 0x01, 0x00, 0x00, 117};
    cmd.resize(122, 0x5A);
    u8 out[256];
    u32 len = sizeof out;
    ASSERT_EQ(ops.Transmit(handle, 0, cmd.data(), static_cast<u32>(cmd.size()), out, &len), 0u);
    EXPECT_EQ(len, 117u);
    EXPECT_EQ(vt.Counter(serial, "usb_transfers") - before, 4);
    ops.Close(handle);
    ops.Final();
}

}  // namespace

// HID framing A (a FAT card, device class 1) against vtoken: each broken
// answer is refused with its code, and the exchange after it is whole.
class FramingA : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    std::string serial;
    BlkDevTransportOpsTag ops{};
    void* handle = nullptr;

    void SetUp() override
    {
        serial = vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(QvDevGetTransportOps(QV_DEV_TYPE_HID, &ops), 0u);
        BlkDevCfgTag cfg{};
        cfg.transports = QV_TRANSPORT_HID;
        cfg.allow[0].count = 1;
        cfg.allow[0].entries[0] = 0x3A59D015;
        ASSERT_EQ(ops.Init(&cfg), 0u);
        static std::string name;
        name.clear();
        ASSERT_EQ(ops.Enumerate([](const char* n, const char*, u32, u32) -> u32 {
                      name = n;
                      return 0;
                  }),
                  0u);
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(ops.Open(name.c_str(), 1, &handle), 0u);
    }
    void TearDown() override
    {
        if (handle) ops.Close(handle);
        if (ops.Final) ops.Final();
    }

    u32 Send(u32 mode, const Bytes& cmd, Bytes* out)
    {
        out->assign(4096, 0);
        u32 len = static_cast<u32>(out->size());
        const u32 rc = ops.Transmit(handle, mode, cmd.data(), static_cast<u32>(cmd.size()), out->data(), &len);
        out->resize(rc == 0 ? len : 0);
        return rc;
    }
    // The echo of two bytes, answered whole.
    void EchoWorks(u32 mode)
    {
        Bytes out;
        ASSERT_EQ(Send(mode, {0xE0, 0x01, 0x00, 0x00, 0x02, 0x12, 0x34}, &out), 0u);
        EXPECT_EQ(out, (Bytes{0x12, 0x34}));
    }
    void Fault(const std::string& kind, const std::string& arg = "")
    {
        int status = 0;
        const std::string text = vt.Ctl({"fault", "--serial", serial, kind, arg}, &status);
        ASSERT_EQ(status, 0) << text;
    }
};

TEST_F(FramingA, AMalformedAnswerFrameIsRefusedAndTheNextExchangeIsWhole)
{
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        Fault("malformed");  // a pad count larger than the report allows
        Bytes out;
        EXPECT_EQ(Send(mode, {0xE0, 0x01, 0x00, 0x00, 0x02, 0x12, 0x34}, &out), 0xE0619FFBu);
        EchoWorks(mode);
    }
}

// A status report (frame type 0) with status byte 00 carries the token's
// error byte: 0x86 asks the host to read again, any other byte ends the
// exchange with 0xE0619000 + the byte.
TEST_F(FramingA, StatusByteZeroReadsAgainOnlyFor86)
{
    const u8 control[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x13, 0x00, 0x00};  // collect, 5 s
    const struct {
        u8 code;
        u32 rc;
    } rows[] = {{0x86, 0}, {0x42, 0xE0619042}, {0xE1, 0xE06190E1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.code));
        Bytes out;
        // A pending answer with one progress step of r.code.
        ASSERT_EQ(Send(0, {0xE0, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, r.code}, &out), 0u);
        EXPECT_EQ(Send(0, Bytes(control, control + 8), &out), r.rc);
        if (r.rc) {
            // The pending answer is still due: the next collection gives it.
            EXPECT_EQ(Send(0, Bytes(control, control + 8), &out), 0u);
        }
        EchoWorks(0);
    }
}

// A key exchange whose answer does not decipher (one bit of it flipped) is
// refused: the command is not sent, in plain or otherwise, and the next
// call sets the session up afresh and goes enciphered.
TEST_F(FramingA, AFailedKeyExchangeIsRefusedAndNotFollowedByPlainFrames)
{
    const long commands = vt.Counter(serial, "commands");
    Fault("tamper", "40");
    Bytes out;
    EXPECT_EQ(Send(1, {0xE0, 0x01, 0x00, 0x00, 0x02, 0x12, 0x34}, &out), 0xE0619FFBu);
    EXPECT_EQ(vt.Counter(serial, "commands"), commands) << "the command never reached the card";
    EXPECT_EQ(vt.Counter(serial, "hid_key_exchanges"), 1);
    EXPECT_EQ(vt.Counter(serial, "hid_enciphered"), 0);
    EchoWorks(1);
    EXPECT_EQ(vt.Counter(serial, "hid_key_exchanges"), 2);
    EXPECT_EQ(vt.Counter(serial, "hid_enciphered"), 1);
}
