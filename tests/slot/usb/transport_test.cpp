// The three transports byte for byte, against an in-process fake bus.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>

#include "fake_bus.h"
#include "slot/usb/QvDevTransport.h"
#include "slot/usb/QvUsb.h"

using fakebus::Bus;
using fakebus::Bytes;
using fakebus::Device;

namespace {

// The backend factory is a plain function pointer and can capture nothing, so Start passes the
// devices to it through this global.
std::vector<std::shared_ptr<Device>> g_plugged;

std::unique_ptr<QvUsb::IUsbBackend> MakeFakeBus()
{
    auto bus = std::make_unique<Bus>();
    bus->devices = g_plugged;
    // Ownership goes to the caller with the return, so Current is a borrowed pointer through which
    // a test reaches the bus behind its transport.
    Bus::Current() = bus.get();
    return bus;
}

std::shared_ptr<Device> MakeDevice(u16 vid, u16 pid, std::vector<QvUsb::UsbInterfaceDesc> interfaces, u8 port = 1)
{
    auto d = std::make_shared<Device>();
    d->desc.vendorId = vid;
    d->desc.productId = pid;
    d->desc.busNumber = 1;
    d->desc.portNumbers = {port, 4};
    d->desc.configs.push_back({std::move(interfaces)});
    return d;
}

// The only endpoint is an interrupt IN one, which is why HID commands are expected as control
// requests and only answers come over the endpoint.
const QvUsb::UsbInterfaceDesc kHid{0, 3, {{0x81, 3}}};
// Interface number 1 lets this stand beside kHid on one composite device. Bulk 0x01 carries
// commands, bulk 0x82 the answers.
const QvUsb::UsbInterfaceDesc kCcid{1, 11, {{0x01, 2}, {0x82, 2}, {0x83, 3}}};
const QvUsb::UsbInterfaceDesc kScsi{0, 8, {{0x01, 2}, {0x82, 2}}};

// Builds a framing B report: id 0x21, kind, length, then the data, zero-filled to 64 bytes. The
// three header bytes leave 61 for data, and a longer chunk would be copied past the end.
Bytes Report(u8 kind, const Bytes& chunk)
{
    Bytes r(64, 0);
    r[0] = 0x21;
    r[1] = kind;
    r[2] = static_cast<u8>(chunk.size());
    std::copy(chunk.begin(), chunk.end(), r.begin() + 3);
    return r;
}

// Counting bytes make a lost, doubled or swapped chunk show up in a comparison, which a constant
// fill would hide.
Bytes Seq(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i);
    return b;
}

class Transport : public testing::Test {
protected:
    u32 type = 0;
    BlkDevTransportOpsTag ops{};
    void* handle = nullptr;
    std::shared_ptr<Device> dev;

    // Goes through the transport's whole life up to an open handle: factory, ops, Init, Enumerate,
    // Open. If a step fails, handle stays null and TearDown skips Close.
    void Start(u32 transportType, std::shared_ptr<Device> device, u32 deviceClass = 2)
    {
        type = transportType;
        dev = device;
        g_plugged = {dev};
        // Must come before Init, so that the transport is set up on the fake bus and not on real
        // USB.
        QvUsb::QvUsbSetBackendFactory(&MakeFakeBus);
        ASSERT_EQ(QvDevGetTransportOps(type, &ops), 0u);
        BlkDevCfgTag cfg{};
        cfg.transports = QV_TRANSPORT_HID | QV_TRANSPORT_CCID | QV_TRANSPORT_SCSI;
        for (auto& list : cfg.allow) {
            list.count = 1;
            list.entries[0] = 0xFFFFFFFF;
        }
        ASSERT_EQ(ops.Init(&cfg), 0u);
        // Enumerate takes a plain function pointer, so its lambda cannot capture; a static can be
        // used without capturing. It outlives the test, hence the clear.
        static std::vector<std::string> names;
        names.clear();
        ASSERT_EQ(ops.Enumerate([](const char* name, const char*, u32, u32) -> u32 {
                      names.push_back(name);
                      return 0;
                  }),
                  0u);
        // One name is expected even for a composite device, since a transport lists only
        // interfaces of its own class.
        ASSERT_EQ(names.size(), 1u);
        ASSERT_EQ(ops.Open(names[0].c_str(), deviceClass, &handle), 0u);
    }

    void TearDown() override
    {
        // The handle is closed before Final shuts the transport down, and the factory is reset
        // last so that the fake bus does not leak into other tests.
        if (handle) ops.Close(handle);
        if (ops.Final) ops.Final();
        QvUsb::QvUsbSetBackendFactory(nullptr);
        g_plugged.clear();
    }

    u32 Transmit(const Bytes& cmd, Bytes* out)
    {
        u8 buf[8192];
        u32 len = sizeof buf;
        u32 rc = ops.Transmit(handle, 0, cmd.data(), static_cast<u32>(cmd.size()), buf, &len);
        // Codes 0xE061xxxx can come with data, as 63C2 does after 70 bytes, so the output is kept
        // for them as well as for success. For any other code len is not relied on and out ends up
        // empty.
        out->assign(buf, buf + (rc == 0 || (rc >> 16) == 0xE061 ? len : 0));
        return rc;
    }
};

TEST_F(Transport, HidFramingBChunksCommandsByCounter)
{
    Start(QV_DEV_TYPE_HID, MakeDevice(0x3A59, 0xC11F, {kHid}));
    // Set after Open, so the transport has to take the interface from the kernel driver for the
    // exchange itself.
    dev->kernelDriverItf = 0;
    dev->answers = {Report(0x00, {0x90, 0x00})};
    Bytes out;
    // 122 is exactly two chunks of 61. The first has kind 0x20, high nibble 2 for more to follow
    // and counter 0; the last has 0x01, high nibble 0 and counter 1. No empty third report may
    // follow.
    ASSERT_EQ(Transmit(Seq(122), &out), 0u);
    // The status word 9000 is cut off the answer and turned into the return code 0.
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(dev->sent.size(), 2u);
    const Bytes cmd = Seq(122);
    EXPECT_EQ(dev->sent[0].data, Report(0x20, Bytes(cmd.begin(), cmd.begin() + 61)));
    EXPECT_EQ(dev->sent[1].data[1], 0x01);
    EXPECT_EQ(dev->sent[1].data[2], 61);
    // The SET_REPORT value: report type 3 (feature) in the high byte, report id 0x21 in the low
    // one. The request type below has the same value by chance: host to device, class, interface.
    EXPECT_EQ(dev->sent[0].value, 0x0321);
    EXPECT_EQ(dev->sent[0].requestType, 0x21);
    EXPECT_EQ(dev->kernelDriverItf, 0) << "the kernel driver is given its interface back after the exchange";

    dev->sent.clear();
    dev->answers = {Report(0x00, {0x90, 0x00})};
    // One byte over two full chunks: kinds 0x20, 0x21 and 0x02, the last report holding a single
    // byte.
    ASSERT_EQ(Transmit(Seq(123), &out), 0u);
    ASSERT_EQ(dev->sent.size(), 3u);
    EXPECT_EQ(dev->sent[0].data[1], 0x20);
    EXPECT_EQ(dev->sent[1].data[1], 0x21);
    EXPECT_EQ(dev->sent[2].data[1], 0x02);
    EXPECT_EQ(dev->sent[2].data[2], 1);
}

TEST_F(Transport, HidFramingBAnswersBusyAndStatus)
{
    Start(QV_DEV_TYPE_HID, MakeDevice(0x3A59, 0xC11F, {kHid}));
    Bytes data = Seq(70);
    Bytes first(data.begin(), data.begin() + 61), rest(data.begin() + 61, data.end());
    // The status word follows the data directly, so the second chunk is 9 + 2 = 11 bytes and the
    // status is known only once the chunks are joined.
    rest.push_back(0x63);
    rest.push_back(0xC2);
    // An empty C3 report means busy: the host reads again and does not count it as a chunk.
    dev->answers = {Report(0xC3, {}), Report(0x20, first), Report(0x01, rest)};
    Bytes out;
    // A status other than 9000 becomes 0xE0610000 plus the word, and the 70 data bytes are still
    // handed over.
    EXPECT_EQ(Transmit({0x00, 0x20, 0x00, 0x01, 0x00}, &out), 0xE06163C2u);
    EXPECT_EQ(out, data);
}

TEST_F(Transport, HidFramingBRefusesMalformedReports)
{
    Start(QV_DEV_TYPE_HID, MakeDevice(0x3A59, 0xC11F, {kHid}));
    struct Case {
        const char* what;
        std::deque<Bytes> answers;
        u32 rc;
    };
    // Each broken report differs from a good one in a single byte, so no other check can be what
    // refuses it.
    Bytes badId = Report(0x00, {0x90, 0x00});
    badId[0] = 0x20;
    Bytes tooLong = Report(0x00, {0x90, 0x00});
    tooLong[2] = 62;
    const Case cases[] = {
        {"wrong report id", {badId}, 0xE0619FFB},
        {"chunk longer than 61", {tooLong}, 0xE0619FFB},
        {"counter skips", {Report(0x20, Seq(61)), Report(0x02, {0x90, 0x00})}, 0xE0619FFB},
        {"unknown kind nibble", {Report(0x40, {0x90, 0x00})}, 0xE0619FFB},
        {"answer of one byte", {Report(0x00, {0x90})}, 0xE0619FFB},
        {"token error byte", {Report(0xC3, {0x42})}, 0xE0619042},
    };
    // All cases share one open handle, so a refused answer must leave no chunk or counter behind
    // for the next. C3 with a byte in it is an error and gives 0xE0619000 plus that byte, unlike
    // the empty C3 that means busy.
    for (const Case& c : cases) {
        dev->answers = c.answers;
        Bytes out;
        EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &out), c.rc) << c.what;
    }
}

TEST_F(Transport, HidPowerOnReturnsTheWholeAnswer)
{
    Start(QV_DEV_TYPE_HID, MakeDevice(0x3A59, 0xC11F, {kHid}));
    const Bytes atr = {0x3B, 0x0A, 0x51, 0x56};
    dev->answers = {Report(0x00, atr)};
    u8 buf[64];
    u32 len = sizeof buf;
    ASSERT_EQ(ops.PowerOn(handle, buf, &len), 0u);
    // An ATR has no status word, so its last two bytes must not be stripped as Transmit would do:
    // all four come back.
    EXPECT_EQ(Bytes(buf, buf + len), atr);
    ASSERT_EQ(dev->sent.size(), 1u);
    EXPECT_EQ(dev->sent[0].data, Report(0x00, {})) << "PowerOn is one empty report";
}

TEST_F(Transport, HidControlCommandOnlyReads)
{
    Start(QV_DEV_TYPE_HID, MakeDevice(0x3A59, 0xC11F, {kHid}));
    dev->answers = {Report(0xC3, {}), Report(0x00, {0x90, 0x00})};
    // Four FF bytes mark the control command; the 32-bit time limit in milliseconds follows in
    // host byte order, so 5000 is 88 13 00 00 on a little-endian machine.
    Bytes control = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    const u32 limit = 5000;
    memcpy(control.data() + 4, &limit, 4);
    Bytes out;
    EXPECT_EQ(Transmit(control, &out), 0u);
    EXPECT_TRUE(dev->sent.empty()) << "the control command is never sent";

    // A token that stays busy past the time limit ends the wait.
    const u32 shortLimit = 60;
    memcpy(control.data() + 4, &shortLimit, 4);
    // Nothing but busy reports are queued, so the wait cannot end with an answer.
    dev->answers.assign(10, Report(0xC3, {}));
    EXPECT_EQ(Transmit(control, &out), 0xE06190F0u);
}

TEST_F(Transport, HidFramingAPlainFrame)
{
    // Device class 1 selects framing A; the default of 2 used by the other HID tests gives framing
    // B.
    Start(QV_DEV_TYPE_HID, MakeDevice(0x3A59, 0x1234, {kHid}), 1);
    // Of the 8 bytes 3 are header and 3 padding, which leaves the 2 bytes of the status word.
    Bytes answer(8, 0);
    answer[0] = 1;     // report id 1: 8 bytes
    answer[1] = 3;     // pad count
    answer[2] = 4;     // plain command answer
    answer[3] = 0x90;  // two payload bytes: the status word
    answer[4] = 0x00;
    // The first read (report 51, 3344 bytes) is a busy status: frame type
    // 0, status byte 0x60, wait 1 x 5 ms.
    Bytes busy(3344, 0);
    busy[0] = 51;
    busy[5] = 3;
    busy[6] = 1;
    busy[7] = 0x60;
    dev->answers = {busy, answer};
    Bytes out;
    EXPECT_EQ(Transmit({1, 2, 3, 4, 5}, &out), 0u);
    // A busy status leads to another read, not to sending the command again, which could run it
    // twice.
    ASSERT_EQ(dev->sent.size(), 1u);
    // Header and five command bytes fill the 8-byte report exactly, so the pad count is 0. Type 4
    // marks a plain command, as in the answer.
    EXPECT_EQ(dev->sent[0].data, (Bytes{0x01, 0x00, 0x04, 1, 2, 3, 4, 5}));
}

TEST_F(Transport, CcidBlocksAndBusy)
{
    // The HID interface is there to be passed over: only interface 1 has the CCID class.
    Start(QV_DEV_TYPE_CCID, MakeDevice(0x3A59, 0xC11F, {kHid, kCcid}));
    // A reader-to-PC data block: ten header bytes, type 0x80 first and the length after it, low
    // byte first. Only that low byte is set, which is enough for data under 256 bytes.
    auto block = [](const Bytes& data) {
        Bytes b(10 + data.size(), 0);
        b[0] = 0x80;
        b[1] = static_cast<u8>(data.size());
        std::copy(data.begin(), data.end(), b.begin() + 10);
        return b;
    };
    dev->answers = {block({0x90, 0x60}), block({0xAB, 0x90, 0x00})};
    Bytes out;
    // Status 9060 means busy, so the first block is not passed on. The GET RESPONSE that follows
    // brings AB 90 00, of which AB is the data.
    ASSERT_EQ(Transmit({0x00, 0xA4, 0x04, 0x00}, &out), 0u);
    EXPECT_EQ(out, Bytes{0xAB});
    ASSERT_EQ(dev->sent.size(), 2u);
    EXPECT_EQ(dev->sent[0].endpoint, 0x01);
    // 0x6F sends a block to the card: length 4 in bytes 1 to 4, then the remaining header bytes,
    // all zero here, and the APDU from byte 10 on.
    EXPECT_EQ(dev->sent[0].data, (Bytes{0x6F, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00}));
    EXPECT_EQ(Bytes(dev->sent[1].data.begin() + 10, dev->sent[1].data.end()), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}))
        << "busy is polled with GET RESPONSE";

    dev->sent.clear();
    dev->answers = {block({0x90, 0x00})};
    ASSERT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &out), 0u);
    EXPECT_TRUE(out.empty());

    Bytes slotStatus = block({0x90, 0x00});
    slotStatus[0] = 0x81;
    // The contents are good but the type is 0x81, a slot status, where a data block is due. CCID
    // repeats a broken exchange, so the bad block is queued several times to keep a retry from
    // succeeding.
    dev->answers.assign(4, slotStatus);
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &out), 0xE060100Cu);
    Bytes shortBlock = block({0x90, 0x00});
    shortBlock[1] = 3;  // dwLength says one byte more than was read
    dev->answers.assign(4, shortBlock);
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &out), 0xE060100Cu);
}

TEST_F(Transport, ScsiTaggedFraming)
{
    Start(QV_DEV_TYPE_SCSI, MakeDevice(0x3A59, 0xC11F, {kScsi}), 2);
    // An answer of 12 00 02 90 00: status 9000 and no data.
    dev->answers = {fakebus::kCsw, {0x12, 0x00, 0x02, 0x90, 0x00}, fakebus::kCsw};
    // The order of the queue is the order of the transfers: a CSW that closes the data-out phase,
    // then the answer data, then the CSW of the read.
    Bytes ok;
    ASSERT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &ok), 0u);
    EXPECT_TRUE(ok.empty());
    ASSERT_EQ(dev->sent.size(), 3u) << "CBW and data out, then CBW for the answer";
    // The SCSI command block starts at byte 15 of the CBW, so byte 16 is the second byte of the
    // command, after FE.
    EXPECT_EQ(dev->sent[2].data[16], 0x02) << "the answer is read with FE 02";
    EXPECT_EQ(dev->sent[2].data[12], 0x80) << "data in";

    // An answer whose length field claims more than was read.
    dev->sent.clear();
    dev->answers = {fakebus::kCsw};
    // After the CSW for the command come four rounds of data and CSW, so reading again meets the
    // same short answer. The field 00 03 promises three bytes and none follow.
    for (int i = 0; i < 4; ++i) {
        dev->answers.push_back({0x12, 0x00, 0x03});
        dev->answers.push_back(fakebus::kCsw);
    }
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &ok), 0xE0601009u);

    dev->sent.clear();
    dev->answers.clear();
    // The CSW must echo the CBW's random tag: a CSW with the wrong tag fails
    // every attempt, and the exchange gives up with the mass-storage code.
    dev->answers.assign(8, Bytes{'U', 'S', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes out;
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, &out), 0xE0601009u);
    ASSERT_GE(dev->sent.size(), 2u);
    const Bytes& cbw = dev->sent[0].data;
    ASSERT_EQ(cbw.size(), 31u);
    EXPECT_EQ(Bytes(cbw.begin(), cbw.begin() + 4), (Bytes{'U', 'S', 'B', 'C'}));
    // Lowest byte of the CBW's transfer length, which is stored low byte first: 1 + 2 + 5 = 8.
    EXPECT_EQ(cbw[8], 8u) << "data length: 12, two length bytes and the 5-byte command";
    EXPECT_EQ(cbw[12], 0x00) << "data out";
    // FE 01 writes a command where FE 02 reads an answer. The eleven bytes compared start where
    // the SCSI command block does.
    EXPECT_EQ(Bytes(cbw.begin() + 15, cbw.begin() + 26), (Bytes{0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'}));
    // The framed command: tag 0x12, the length high byte first (00 05), then the APDU unchanged.
    EXPECT_EQ(dev->sent[1].data, (Bytes{0x12, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08}));
}

// A pulled token, as each transport meets it: the transfers fail with an I/O
// error (as a device pulled mid-transfer often answers) and the bus no
// longer lists the device, before any hot-plug notice.
struct PulledRoad {
    const char* name;
    u32 type;
    // The only interface on the device, so each row reaches just the transport it is meant for.
    QvUsb::UsbInterfaceDesc itf;
    u32 deviceClass;
    // A function rather than fixed data, because the test needs one answer with 9000 and one with
    // a refusal in each transport's own framing.
    std::deque<Bytes> (*answer)(u16 sw);  // the IN transfers of an answer with that status word
    u32 broken;                           // what the transport makes of the failed transfers
};

// The length goes into one byte, so data must stay under 256 bytes.
Bytes CcidBlock(const Bytes& data)
{
    Bytes b(10 + data.size(), 0);
    b[0] = 0x80;
    b[1] = static_cast<u8>(data.size());
    std::copy(data.begin(), data.end(), b.begin() + 10);
    return b;
}

// The rows copy kHid, kCcid and kScsi, which have to be defined above: objects in one source file
// are initialised in the order they are written.
const PulledRoad kPulledRoads[] = {
    {"Hid", QV_DEV_TYPE_HID, kHid, 2,
     [](u16 sw) { return std::deque<Bytes>{Report(0x00, {static_cast<u8>(sw >> 8), static_cast<u8>(sw)})}; },
     QV_DEV_ERR_READ},
    {"Ccid", QV_DEV_TYPE_CCID, kCcid, 2,
     [](u16 sw) { return std::deque<Bytes>{CcidBlock({static_cast<u8>(sw >> 8), static_cast<u8>(sw)})}; },
     QV_DEV_ERR_READ},
    {"Scsi", QV_DEV_TYPE_SCSI, kScsi, 2,
     [](u16 sw) {
         return std::deque<Bytes>{fakebus::kCsw, {0x12, 0x00, 0x02, static_cast<u8>(sw >> 8), static_cast<u8>(sw)},
                                  fakebus::kCsw};
     },
     QV_DEV_ERR_SCSI_EXCHANGE},
};

// googletest finds this by argument-dependent lookup, so it has to be in the namespace of
// PulledRoad. Without it a failure would print the struct as raw bytes.
void PrintTo(const PulledRoad& road, std::ostream* os) { *os << road.name; }

// Transport supplies the fixture and its helpers, WithParamInterface adds GetParam, so the steps
// are the same for every row.
class TransportPulled : public Transport, public testing::WithParamInterface<PulledRoad> {};

TEST_P(TransportPulled, AFailedTransferIsAPullWhereTheBusNoLongerListsTheDevice)
{
    const PulledRoad& road = GetParam();
    Start(road.type, MakeDevice(0x3A59, 0xC11F, {road.itf}), road.deviceClass);
    // Set by MakeFakeBus, so it can be read only after Start has made the transport create its
    // backend.
    Bus* bus = Bus::Current();
    ASSERT_NE(bus, nullptr);
    const Bytes cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes out;

    // What the token answers asks the bus nothing: a good answer, a refusal.
    dev->answers = road.answer(0x9000);
    ASSERT_EQ(Transmit(cmd, &out), 0u);
    dev->answers = road.answer(0x6982);
    ASSERT_EQ(Transmit(cmd, &out), QvCardStatus(0x6982));
    // A refusal such as 6982 is still an answer from a token that is present, so it must not cost
    // a look at the bus.
    EXPECT_EQ(bus->listAsked, 0) << "the bus is asked only after a failed exchange";

    // Failed transfers on a device the bus still lists: a device error.
    dev->answers.clear();
    // With no answers left every transfer fails, and 32 errors leave plenty for a transport that
    // retries.
    dev->errors.assign(32, LIBUSB_ERROR_IO);
    EXPECT_EQ(Transmit(cmd, &out), road.broken);
    EXPECT_GT(bus->listAsked, 0);

    // The same failure once the device left the bus, its notice not handled
    // yet: the token is gone.
    dev->unplugged = true;
    // Filled up again, since the exchange before has used some of the errors.
    dev->errors.assign(32, LIBUSB_ERROR_IO);
    EXPECT_EQ(Transmit(cmd, &out), QV_DEV_ERR_NOT_OPEN);
}

// The row name becomes the end of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Roads, TransportPulled, testing::ValuesIn(kPulledRoads),
                         [](const testing::TestParamInfo<PulledRoad>& info) { return std::string(info.param.name); });

TEST(VidPid, ParseFromDeviceName)
{
    u16 vid = 0, pid = 0;
    // Only the two id fields matter here; the bus, location and class parts after them are
    // skipped.
    EXPECT_TRUE(QvDevParseVidPid("IOUSB#Vid_3A59&Pid_C11F#Bus_01#Location_0104#Class=03,Interface=00", &vid, &pid));
    EXPECT_EQ(vid, 0x3A59);
    EXPECT_EQ(pid, 0xC11F);
    // The vendor has three hex digits instead of four, so the name is refused rather than read as
    // a shorter number.
    EXPECT_FALSE(QvDevParseVidPid("IOUSB#Vid_3A5&Pid_C11F", &vid, &pid));
    EXPECT_FALSE(QvDevParseVidPid("no ids here", &vid, &pid));
    // A null name is an accepted input and gives false, just like a name without ids.
    EXPECT_FALSE(QvDevParseVidPid(nullptr, &vid, &pid));
}

}  // namespace
