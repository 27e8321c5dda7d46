// The product profile and the device slot manager, against vtoken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bounded_child.h"
#include "tests/support/own_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"
#include "common/QvErrors.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"

namespace {

using Bytes = std::vector<u8>;

TEST(ProductProfile, BuiltInValues)
{
    const BlkProductCfgTag* p = nullptr;
    ASSERT_EQ(GetProductConfig(&p), 0u);
    const BlkProductCfgTag* again = nullptr;
    ASSERT_EQ(GetProductConfig(&again), 0u);
    EXPECT_EQ(p, again) << "loaded once";
    EXPECT_EQ(p->customerTag, 0x00584B54u);
    EXPECT_EQ(p->devCfg.tableId, 0x00584B54u);
    EXPECT_EQ(p->userPinMin, 8u);
    EXPECT_EQ(p->userPinMax, 16u);
    EXPECT_EQ(p->labelMax, 16u);
    EXPECT_STREQ(p->defaultLabel, "QVKey");
    EXPECT_STREQ(p->manufacturer, "Quorvex Ltd.") << "read in English";
    EXPECT_STREQ(p->defaultAppName, "JITAPPLICATION_SM2");
    EXPECT_EQ(p->defaultAppNamePresent, 1u);
    EXPECT_STREQ(p->appNamePrefix, "rhm_app_");
    EXPECT_EQ(p->devCfg.transports, 1u);
    ASSERT_EQ(p->devCfg.allow[0].count, 1u);
    EXPECT_EQ(p->devCfg.allow[0].entries[0], 0x3A59C11Fu);
    EXPECT_EQ(p->devCfg.allow[1].count, 0u);
    EXPECT_EQ(p->devCfg.deny[0].count, 0u);
    EXPECT_EQ(p->pairs[0].value, 300u);
    EXPECT_EQ(p->pairs[0].enabled, 0u) << "bit 1 of 0xA020";
    EXPECT_EQ(p->pairs[3].enabled, 1u) << "bit 5 of 0xA020";
    EXPECT_EQ(p->pairs86[1].enabled, 1u) << "bit 13 of 0xA020";
    EXPECT_EQ(p->pairs86[0].value, 30u);
    EXPECT_EQ(p->pinPromptRetries, 3u);
}

TEST(ProductProfile, VidPidLists)
{
    u32 e[4];
    u32 n = 4;
    ASSERT_EQ(ParseVidPidList("1234ABCD|FFFF0001", e, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(e[0], 0x1234ABCDu);
    EXPECT_EQ(e[1], 0xFFFF0001u);
    n = 4;
    ParseVidPidList("1|zz|3|", e, &n);
    EXPECT_EQ(n, 3u) << "an unparsable piece counts as 0; a trailing bar ends the list";
    EXPECT_EQ(e[1], 0u);
    n = 2;
    ParseVidPidList("1|2|3|4", e, &n);
    EXPECT_EQ(n, 2u) << "only as many as the capacity";
    n = 4;
    ParseVidPidList("", e, &n);
    EXPECT_EQ(n, 0u);
}

TEST(DevSlot, FilterAndClass)
{
    EXPECT_EQ(QvDevGetClass(0x3A59C11F), 2u);
    EXPECT_EQ(QvDevGetClass(0x3A59B00A), 5u);
    EXPECT_EQ(QvDevGetClass(0x3A59B006), 2u);
    EXPECT_EQ(QvDevGetClass(0x3A591234), 1u);
    EXPECT_EQ(QvDevGetClass(0x1234ABCD), 4u);
    EXPECT_EQ(QvDevGetClass(0), 6u);
    EXPECT_EQ(QvDevFilter(0x1234ABCD, QV_DEV_TYPE_VIRTUAL), 0u);
    EXPECT_EQ(QvDevFilter(0x12345678, QV_DEV_TYPE_VIRTUAL), QV_DEV_ERR_FILTERED);
    EXPECT_EQ(QvDevFilter(0x12345678, QV_DEV_TYPE_ANY), 0u);
    EXPECT_EQ(QvDevFilter(0x12345678, 99), QV_DEV_ERR_FILTERED);
}

BlkDevCfgTag AllTransports()
{
    const BlkProductCfgTag* p = nullptr;
    EXPECT_EQ(GetProductConfig(&p), 0u);
    BlkDevCfgTag cfg = p->devCfg;
    cfg.transports = QV_TRANSPORT_HID | QV_TRANSPORT_CCID | QV_TRANSPORT_SCSI;
    for (auto& list : cfg.allow) {
        list.count = 1;
        list.entries[0] = 0x3A59C11F;
    }
    return cfg;
}

class SlotManager : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    void TearDown() override { QvDevFinal(); }

    u32 Added()
    {
        u32 removed[32], added[32];
        u32 nr = 32, na = 32;
        EXPECT_EQ(QvDevRefresh(removed, &nr, added, &na), 0u);
        return na ? added[0] : 0;
    }
    u32 Removed()
    {
        u32 removed[32], added[32];
        u32 nr = 32, na = 32;
        EXPECT_EQ(QvDevRefresh(removed, &nr, added, &na), 0u);
        return nr ? removed[0] : 0;
    }
    u32 Transmit(u32 slot, u32 mode, const Bytes& cmd, Bytes* out)
    {
        out->assign(4096, 0);
        u32 len = 4096;
        u32 rc = QvDevTransmit(slot, mode, cmd.data(), static_cast<u32>(cmd.size()), out->data(), &len);
        out->resize(len);
        return rc;
    }
};

TEST_F(SlotManager, InsertRemoveAndReinsert)
{
    const BlkProductCfgTag* p = nullptr;
    ASSERT_EQ(GetProductConfig(&p), 0u);
    ASSERT_EQ(QvDevInit(&p->devCfg), 0u);
    EXPECT_EQ(Added(), 0u);

    const std::string serial = vt.Insert("hid");
    const u32 slot = Added();
    ASSERT_GE(slot, 1u);
    u32 state = 0;
    ASSERT_EQ(QvDevGetState(slot, &state), 0u);
    EXPECT_EQ(state, 1u);
    u32 flags = 0, size = 4;
    ASSERT_EQ(QvDevGetAttr(slot, QV_ATTR_FLAGS, &flags, &size), 0u);
    EXPECT_EQ(flags & 3, 3u);
    u32 cls = 0;
    size = 4;
    ASSERT_EQ(QvDevGetAttr(slot, QV_ATTR_CLASS, &cls, &size), 0u);
    EXPECT_EQ(cls, 2u);

    // A second process finds the same device in the same slot.
    std::string out;
    ASSERT_EQ(vtokentest::Run({DEVSLOT_PROBE}, &out), 0);
    EXPECT_EQ(out.substr(0, out.find(' ')), std::to_string(slot)) << out;

    u8 atr[64];
    u32 atrLen = sizeof atr;
    ASSERT_EQ(QvDevPowerOn(slot, atr, &atrLen), 0u);
    EXPECT_EQ(atr[0], 0x3B);

    vt.Ctl({"remove", "--serial", serial});
    EXPECT_EQ(Removed(), slot);
    ASSERT_EQ(QvDevGetState(slot, &state), 0u);
    EXPECT_EQ(state, 8u);
    Bytes answer;
    EXPECT_EQ(Transmit(slot, 0, {0xE0, 0x01, 0x00, 0x00, 0x01, 0x00}, &answer), QV_DEV_ERR_NOT_OPEN);

    vt.Insert("hid", serial);
    EXPECT_EQ(Added(), slot) << "a device plugged again comes back in its old slot";
}

TEST_F(SlotManager, TransmitPlainAndSecure)
{
    BlkDevCfgTag cfg = AllTransports();
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    for (const char* transport : {"hid", "ccid", "scsi"}) {
        SCOPED_TRACE(transport);
        const std::string serial = vt.Insert(transport);
        const u32 slot = Added();
        ASSERT_GE(slot, 1u);
        Bytes out;
        ASSERT_EQ(Transmit(slot, 0, {0xE0, 0x02, 0x0B, 0xB8}, &out), 0u);
        EXPECT_EQ(out.size(), 3000u);

        // Mode 4: one SM2 set-up, then wrapped commands.
        const Bytes echo = {0xE0, 0x01, 0x00, 0x00, 0x03, 0xCA, 0xFE, 0x01};
        ASSERT_EQ(Transmit(slot, 4, echo, &out), 0u);
        EXPECT_EQ(out, (Bytes{0xCA, 0xFE, 0x01}));
        ASSERT_EQ(Transmit(slot, 4, {0xE0, 0x02, 0x03, 0x00}, &out), 0u);
        EXPECT_EQ(out.size(), 768u) << "a long answer through a wrapped continuation";
        EXPECT_EQ(Transmit(slot, 4, {0xE0, 0x03, 0x6A, 0x88}, &out), 0xE0616A88u);
        EXPECT_EQ(vt.Counter(serial, "secure_setups"), 1);

        // A lost session is set up again once, and the command goes through.
        vt.Ctl({"fault", "--serial", serial, "lose-session"});
        ASSERT_EQ(Transmit(slot, 4, echo, &out), 0u);
        EXPECT_EQ(out, (Bytes{0xCA, 0xFE, 0x01}));
        EXPECT_EQ(vt.Counter(serial, "secure_setups"), 2);
        EXPECT_EQ(vt.Counter(serial, "interleaved"), 0);
        vt.Ctl({"remove", "--serial", serial});
        Removed();
    }
}

// A token pulled at any USB transfer of an exchange, plain or secure (the
// session set up by the exchange's first wrapped command, in the SM2 mode
// and the two RSA ones), on each transport: the exchange answers that the
// device went, and the slot is known gone at once, before any listing, so
// that the providers close its sessions at their next call.  Put back, the
// token takes its slot again.
TEST_F(SlotManager, APullAtAnyTransferOfAnExchangeIsKnownAsAPull)
{
    BlkDevCfgTag cfg = AllTransports();
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    vtokentest::VtControl link(vt.socket);
    ASSERT_TRUE(link.ok());
    Bytes echo = {0xE0, 0x01, 0x00, 0x00, 200};  // several frames each way
    echo.resize(205, 0x5A);
    const struct {
        const char* transport;
        u32 mode;
    } roads[] = {{"hid", 0}, {"hid", 2}, {"hid", 3}, {"hid", 4}, {"ccid", 0}, {"ccid", 4}, {"scsi", 0}, {"scsi", 4}};
    for (const auto& road : roads) {
        SCOPED_TRACE(std::string(road.transport) + ", mode " + std::to_string(road.mode));
        const std::string serial = link.Insert(road.transport, "");
        ASSERT_FALSE(serial.empty());
        const u32 slot = Added();
        ASSERT_GE(slot, 1u);
        Bytes out;
        const long before = link.Counter(serial, "usb_transfers");
        ASSERT_EQ(Transmit(slot, road.mode, echo, &out), 0u);
        const long transfers = link.Counter(serial, "usb_transfers") - before;
        for (long n = 0; n < transfers; ++n) {
            // Put back, the token has no session: each exchange sets it up.
            SCOPED_TRACE("pulled after " + std::to_string(n) + " of " + std::to_string(transfers) + " transfers");
            ASSERT_TRUE(link.Fault(serial, "remove-after", std::to_string(n)));
            u32 goneBefore = 0;
            const u32 departures = QvDevDepartures(&goneBefore);
            EXPECT_EQ(Transmit(slot, road.mode, echo, &out), QV_DEV_ERR_NOT_OPEN);
            u32 gone = 0;
            EXPECT_EQ(QvDevDepartures(&gone), departures + 1);
            EXPECT_EQ(gone, goneBefore | 1u << (slot - 1));
            ASSERT_EQ(link.Insert(road.transport, serial), serial);
            u32 removed[32], added[32];
            u32 nr = 32, na = 32;
            ASSERT_EQ(QvDevRefresh(removed, &nr, added, &na), 0u);
            ASSERT_EQ(nr, 1u);
            EXPECT_EQ(removed[0], slot);
            ASSERT_EQ(na, 1u);
            EXPECT_EQ(added[0], slot) << "a token put back takes its slot again";
        }
        ASSERT_EQ(Transmit(slot, road.mode, echo, &out), 0u);
        EXPECT_EQ(out, Bytes(echo.begin() + 5, echo.end()));
        ASSERT_TRUE(link.Remove(serial));
        EXPECT_EQ(Removed(), slot);
    }
}

// Modes 2 and 3: the RSA set-ups (the token's key vouched for by the maker's
// 128-byte key), then commands wrapped under two-key triple DES.  A set-up
// answer changed on the way is refused, and the next transmit sets up anew.
TEST_F(SlotManager, TransmitSecureRsaModes)
{
    BlkDevCfgTag cfg = AllTransports();
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    const std::string serial = vt.Insert("hid");
    const u32 slot = Added();
    ASSERT_GE(slot, 1u);
    const Bytes echo8 = {0xE0, 0x01, 0x00, 0x00, 0x03, 0xCA, 0xFE, 0x01};  // a whole block: no padding
    const Bytes echo9 = {0xE0, 0x01, 0x00, 0x00, 0x04, 0xCA, 0xFE, 0x01, 0x02};
    // The offsets flipped: inside the maker's block of the first answer.  In
    // mode 2 that answer comes before the token makes a session; in mode 3
    // the one answer carries it, and it stays unused on the token.
    const struct {
        u32 mode;
        const char* tamperAt;
        long refusedSessions;
    } cases[] = {{2, "20", 0}, {3, "10", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        long setups = vt.Counter(serial, "secure_setups");
        Bytes out;
        vt.Ctl({"fault", "--serial", serial, "tamper", c.tamperAt});
        EXPECT_EQ(Transmit(slot, c.mode, echo8, &out), QV_DEV_ERR_SETUP);
        setups += c.refusedSessions;
        EXPECT_EQ(vt.Counter(serial, "secure_setups"), setups);

        ASSERT_EQ(Transmit(slot, c.mode, echo8, &out), 0u);
        EXPECT_EQ(out, (Bytes{0xCA, 0xFE, 0x01}));
        EXPECT_EQ(vt.Counter(serial, "secure_setups"), ++setups);
        ASSERT_EQ(Transmit(slot, c.mode, echo9, &out), 0u);
        EXPECT_EQ(out, (Bytes{0xCA, 0xFE, 0x01, 0x02}));
        ASSERT_EQ(Transmit(slot, c.mode, {0xE0, 0x02, 0x03, 0x00}, &out), 0u);
        EXPECT_EQ(out.size(), 768u) << "a long answer through a wrapped continuation";
        EXPECT_EQ(out[767], 0xFF);
        EXPECT_EQ(Transmit(slot, c.mode, {0xE0, 0x03, 0x6A, 0x88}, &out), 0xE0616A88u);

        // A lost session is set up again once, and the command goes through.
        vt.Ctl({"fault", "--serial", serial, "lose-session"});
        ASSERT_EQ(Transmit(slot, c.mode, echo9, &out), 0u);
        EXPECT_EQ(out, (Bytes{0xCA, 0xFE, 0x01, 0x02}));
        EXPECT_EQ(vt.Counter(serial, "secure_setups"), ++setups);

        // The next mode starts from a token without a session on either side.
        vt.Ctl({"remove", "--serial", serial});
        EXPECT_EQ(Removed(), slot);
        vt.Insert("hid", serial);
        EXPECT_EQ(Added(), slot);
    }
}

// The shared record of a slot (index 0..31 for slots 1..32) names the device
// it holds; there is none before the table is mapped or past the last slot.
TEST_F(SlotManager, SharedSlotRecords)
{
    EXPECT_EQ(QvDevGetSlotRecord(0), nullptr) << "no table before init";
    const BlkProductCfgTag* p = nullptr;
    ASSERT_EQ(GetProductConfig(&p), 0u);
    ASSERT_EQ(QvDevInit(&p->devCfg), 0u);
    vt.Insert("hid");
    const u32 slot = Added();
    ASSERT_GE(slot, 1u);
    const BlkDevSlotTag* rec = QvDevGetSlotRecord(slot - 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->deviceId, 0x3A59C11Fu);
    EXPECT_EQ(rec->transportType, QV_DEV_TYPE_HID);
    EXPECT_NE(rec->name[0], '\0');
    EXPECT_EQ(QvDevGetSlotRecord(kDevSlotCount), nullptr);
    EXPECT_EQ(QvDevGetSlotRecord(0xFFFFFFFF), nullptr);

    int anything = 0;
    EXPECT_EQ(QvDevPassThrough(&anything), &anything);
    EXPECT_EQ(QvDevPassThrough(nullptr), nullptr);
}

TEST_F(SlotManager, AttributesAndBadSlots)
{
    BlkDevCfgTag cfg = AllTransports();
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    vt.Insert("hid");
    const u32 slot = Added();
    ASSERT_GE(slot, 1u);

    Bytes hundred(100, 0x11), forty(40, 0x22);
    ASSERT_EQ(QvDevSetAttr(slot, QV_ATTR_DRIVER_INFO, hundred.data(), 100), 0u);
    ASSERT_EQ(QvDevSetAttr(slot, QV_ATTR_DRIVER_INFO, forty.data(), 40), 0u);
    void* blob = nullptr;
    u32 size = 8;
    ASSERT_EQ(QvDevGetAttr(slot, QV_ATTR_DRIVER_INFO, &blob, &size), 0u);
    EXPECT_EQ(size, 40u) << "a smaller value records its own size";
    EXPECT_EQ(static_cast<u8*>(blob)[39], 0x22);
    ASSERT_EQ(QvDevSetAttr(slot, QV_ATTR_DRIVER_INFO, nullptr, 0), 0u);
    size = 8;
    EXPECT_EQ(QvDevGetAttr(slot, QV_ATTR_DRIVER_INFO, &blob, &size), QV_DEV_ERR_BAD_ARG);
    EXPECT_EQ(size, 0u);

    u32 one = 1;
    ASSERT_EQ(QvDevSetAttr(slot, QV_ATTR_SET_ENVELOPE, &one, 4), 0u);
    u32 flags = 0;
    size = 4;
    QvDevGetAttr(slot, QV_ATTR_FLAGS, &flags, &size);
    EXPECT_TRUE(flags & QV_SLOT_ENVELOPE);
    EXPECT_EQ(QvDevSetAttr(slot, 99, &one, 4), QV_DEV_ERR_BAD_ARG);

    u32 state = 0;
    for (u32 bad : {0u, 33u}) {
        EXPECT_EQ(QvDevGetAttr(bad, QV_ATTR_FLAGS, &flags, &size), QV_DEV_ERR_BAD_SLOT);
        EXPECT_EQ(QvDevLock(bad, 0), QV_DEV_ERR_BAD_SLOT);
        EXPECT_EQ(QvDevClose(bad), QV_DEV_ERR_BAD_SLOT);
        EXPECT_EQ(QvDevGetState(bad, &state), 0u);
        EXPECT_EQ(state, 8u);
    }
    const u32 other = slot == 32 ? 31 : slot + 1;
    EXPECT_EQ(QvDevClose(other), QV_DEV_ERR_NOT_OPEN);
    EXPECT_EQ(QvDevClose(slot), 0u);
    EXPECT_EQ(QvDevClose(slot), QV_DEV_ERR_NOT_OPEN);
}

TEST(SecureChannel, BuiltInMakerKeysMatchTheTestKeySet)
{
    // The built-in keys are the public halves of the key set the virtual
    // token signs with; a regenerated key set must be copied in.
    std::string text;
    ASSERT_EQ(vtokentest::Run({"/bin/cat", std::string(TOKENP11_SOURCE_DIR) + "/tools/vtoken/keys/maker_public.txt"},
                              &text),
              0);
    auto field = [&](const std::string& key) {
        const size_t at = text.find(key + " = ");
        return text.substr(at + key.size() + 3, text.find('\n', at) - at - key.size() - 3);
    };
    u8 buf[256];
    u32 len = sizeof buf;
    ASSERT_EQ(QvDevGetChannelPubKey(0, buf, &len), 0u);
    ASSERT_EQ(len, 256u);
    char hex[3];
    std::string got;
    for (u32 i = 0; i < len; ++i) {
        snprintf(hex, sizeof hex, "%02X", buf[i]);
        got += hex;
    }
    EXPECT_EQ(got, field("rsa2048.modulus"));
    len = sizeof buf;
    ASSERT_EQ(QvDevGetChannelPubKey(1, buf, &len), 0u);
    EXPECT_EQ(len, 128u);
}

// The maker keys' file as the secure_channel.maker_keys setting names it.  A
// FIFO (also behind a link), a directory or a device there is a file that is
// not there: the built-in keys, at once (each case in a child with an alarm,
// so a read that waits fails by that bound).  A regular file is read.
TEST(SecureChannel, MakerKeysFileThatIsNoRegularFileMeansTheBuiltInKeys)
{
    // The keys are read once per process: the children must be the first to.
    if (testproc::RanInOwnProcess()) return;
    const std::string dir = testtmp::MakeTempDir("makerkeys");
    ASSERT_FALSE(dir.empty());
    std::string text;
    ASSERT_EQ(vtokentest::Run({"/bin/cat", std::string(TOKENP11_SOURCE_DIR) + "/tools/vtoken/keys/maker_public.txt"},
                              &text),
              0);
    const size_t at = text.find("rsa1024.modulus = ") + 18;
    const std::string builtIn = text.substr(at, text.find('\n', at) - at);
    const std::string other = std::string(254, 'A') + "01";
    std::ofstream(dir + "/keys") << "rsa1024.modulus = " << other << "\n";
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir + "/fifo").c_str(), (dir + "/to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir + "/to-zero").c_str()), 0);
    const struct {
        std::string file;
        std::string modulus;
    } cases[] = {
        {dir + "/missing", builtIn}, {dir + "/fifo", builtIn},   {dir + "/to-fifo", builtIn},
        {dir + "/sub", builtIn},     {dir + "/to-zero", builtIn}, {dir + "/keys", other},
    };
    for (const auto& c : cases) {
        std::ofstream(dir + "/settings") << "secure_channel.maker_keys = " << c.file << "\n";
        setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
        EXPECT_EQ(testbound::InChild([] {
                      QvSettingsReload();
                      u8 buf[256];
                      u32 len = sizeof buf;
                      if (QvDevGetChannelPubKey(1, buf, &len) != 0) return std::string("no key");
                      std::string hex;
                      char digits[3];
                      for (u32 i = 0; i < len; ++i) {
                          snprintf(digits, sizeof digits, "%02X", buf[i]);
                          hex += digits;
                      }
                      return hex;
                  }),
                  c.modulus)
            << c.file;
    }
    unsetenv("TOKENP11_SETTINGS");
    testtmp::RemoveTempDir(dir);
}

// The first secure-channel set-up with a FIFO as the maker keys' file: the
// built-in keys vouch for the token, and the exchange ends (a FIFO read
// would keep the slot's device lock, claimed, for good).
TEST(SecureChannel, FirstSetUpWithAFifoAsTheMakerKeysEnds)
{
    if (testproc::RanInOwnProcess()) return;
    vtokentest::Vtoken vt;
    const std::string fifo = vt.dir + "/maker-keys";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(vt.settings, std::ios::app) << "secure_channel.maker_keys = " << fifo << "\n";
    const std::string serial = vt.Insert("hid");
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(testbound::InChild([] {
                  QvSettingsReload();
                  const BlkProductCfgTag* profile = nullptr;
                  if (GetProductConfig(&profile) || QvDevInit(&profile->devCfg)) return std::string("no start");
                  u32 slots[32], count = 32;
                  if (QvDevEnum(slots, &count) || count != 1) return std::string("no token");
                  static const u8 kRandom[5] = {0x80, 0x50, 0x00, 0x00, 0x08};
                  u8 answer[64];
                  u32 len = sizeof answer;
                  u32 rc = QvDevLock(slots[0], 10000);
                  if (rc == 0) {
                      rc = QvDevTransmit(slots[0], 4, kRandom, sizeof kRandom, answer, &len);
                      QvDevUnlock(slots[0]);
                  }
                  QvDevFinal();
                  return testbound::Code(rc) + " " + std::to_string(len);
              }),
              "0x00000000 8");
    EXPECT_EQ(vt.Counter(serial, "secure_setups"), 1);
}

TEST(SecureChannel, Pkcs1Type1Check)
{
    std::vector<u8> b(128, 0xFF);
    b[0] = 0;
    b[1] = 1;
    b[100] = 0;
    EXPECT_EQ(QvDevCheckPkcs1Type1(b.data(), 128), 101u);
    EXPECT_EQ(QvDevCheckPkcs1Type1(b.data(), 127), 0u);
    b[5] = 0;  // fewer than eight FF bytes before the zero
    EXPECT_EQ(QvDevCheckPkcs1Type1(b.data(), 128), 0u);
    b[5] = 0xFF;
    b[1] = 2;
    EXPECT_EQ(QvDevCheckPkcs1Type1(b.data(), 128), 0u);
}

}  // namespace
