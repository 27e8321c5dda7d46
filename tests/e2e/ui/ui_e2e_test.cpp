// The Slot UI functions end to end: the Slot function list through the
// library's own Slot client, the GM driver and a private vtoken, with the
// scripted tokenui stand-in answering the dialogs as a user would.  Every
// outcome is checked on the token afterwards: its retry counters, its login
// state, the PINs it accepts and the label it reads back.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_captures.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/SlotUi.h"
#include "slot/ui/QvUiRecords.h"

namespace {

constexpr u32 kRetry = 0xE06163C0;  // OR the tries the token has left
constexpr u32 kCancelled = 0xE0603007;
constexpr u32 kNoLogin = 0xE0616982;

const u8* Bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 Len(const std::string& s) { return static_cast<u32>(s.size()); }
void* NoArg() { return nullptr; }

class UiE2E : public testing::Test {
protected:
    // The stand-in is the tokenui the library starts; its script, request
    // captures and log live in a directory of the test's own.
    std::string dir = testtmp::MakeTempDir("e2eui");
    vtokentest::Vtoken vt{uistubtest::StandInSettings(dir, 30000)};
    u32 slot = 0;
    u32 app = 0;
    std::string serial;
    std::string userPin, soPin;
    bool started = false;

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        Script("* ok");
        ASSERT_EQ(XSlotLibInit(), 0u);
        started = true;
        slot = e2etest::AttachedSlot();
        ASSERT_NE(slot, 0u);
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        soPin.assign(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
        // The stand-in starts with the first request; on a busy machine that
        // can outlast the client's retries, so it is started here, before
        // the requests a test counts.
        u32 rc = 1;
        for (int i = 0; i < 6 && rc != 0; ++i) rc = XSlotUiSetLang(1u, NoArg());
        ASSERT_EQ(rc, 0u) << "the tokenui stand-in did not start";
        ASSERT_EQ(XSlotClearSecureState(app), 0u);
    }

    void TearDown() override
    {
        if (started) XSlotLibFinal();
        uistubtest::StopStandIns(dir + "/log");
        testtmp::RemoveTempDir(dir);
    }

    // The user's answers, read again by the stand-in at every request.
    void Script(const std::string& text) { std::ofstream(dir + "/script") << text << "\n"; }

    // The records of one request type the stand-in received, in arrival
    // order, deciphered as tokenui deciphers them.
    std::vector<tagBlkUiParam> Received(u32 type) { return uistubtest::Captured(dir + "/cap", type); }

    // The message codes of the wrong-PIN messages shown so far.
    std::vector<u32> ShownCodes()
    {
        std::vector<u32> codes;
        for (const tagBlkUiParam& r : Received(UI_REQ_PROMPT)) codes.push_back(UiGet32(&r, UiOff::Prompt));
        return codes;
    }

    // What the token itself reports of a PIN.
    struct PinState {
        u32 maxTries = 0, remaining = 0, isDefault = 0;
    };
    PinState Pin(u32 type = 1)
    {
        PinState s;
        EXPECT_EQ(XSlotGetPinInfo(app, type, &s.maxTries, &s.remaining, &s.isDefault), 0u);
        return s;
    }

    // Policy class 1: straight to the PIN dialog, no key-use policy.
    u32 UiVerify(u32 type = 1)
    {
        BlkUiVerifyPolicyTag policy{1, 0};
        return XSlotUiVerifyPin(app, type, &policy, NoArg());
    }

    // Whether the card takes the user as logged in: a new container needs it.
    u32 CreateContainer(const char* name)
    {
        u32 cnt = 0;
        return XSlotCntCreate(app, name, &cnt);
    }

    std::string Label()
    {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        const u32 n = info.labelLen < sizeof info.label ? info.labelLen : sizeof info.label;
        return std::string(reinterpret_cast<const char*>(info.label), n);
    }
};

// ---- verify ------------------------------------------------------------------------------

TEST_F(UiE2E, VerifyPinWithTheRightPinLogsTheUserIn)
{
    ASSERT_EQ(CreateContainer("before"), kNoLogin) << "nobody is logged in yet";
    Script("0x10001 pin " + userPin);
    EXPECT_EQ(UiVerify(), 0u);
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), 1u);
    EXPECT_TRUE(ShownCodes().empty());
    EXPECT_EQ(Pin().remaining, Pin().maxTries);
    EXPECT_EQ(CreateContainer("after"), 0u) << "the card took the PIN";
}

TEST_F(UiE2E, WrongPinsAreCountedByTheTokenAndTheMessageShowsItsCount)
{
    const PinState start = Pin();
    ASSERT_GE(start.maxTries, 3u);
    // Two wrong PINs, each answered "try again", then the right one.
    Script("0x10001 times=2 pin 00000000\n0x10001 pin " + userPin + "\n0x10003 choose 1");
    EXPECT_EQ(UiVerify(), 0u);
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), 3u);
    const std::vector<u32> shown = ShownCodes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], kRetry | (start.maxTries - 1)) << "the first message shows the token's count";
    EXPECT_EQ(shown[1], kRetry | (start.maxTries - 2));
    // The messages name the token as the PIN dialog does: by its label.
    const tagBlkUiParam verify = Received(UI_REQ_VERIFY_PIN).at(0);
    const std::string name(verify.text, verify.textLength);
    EXPECT_FALSE(name.empty());
    for (const tagBlkUiParam& r : Received(UI_REQ_PROMPT)) EXPECT_EQ(std::string(r.text, r.textLength), name);
    EXPECT_EQ(Pin().remaining, start.maxTries) << "the right PIN restored the token's tries";
    EXPECT_EQ(CreateContainer("cnt"), 0u);
}

TEST_F(UiE2E, WrongPinsUntilTheTokenBlocks)
{
    const u32 maxTries = Pin().maxTries;
    Script("0x10001 pin 00000000\n0x10003 choose 1");
    EXPECT_EQ(UiVerify(), kRetry) << "the last try leaves none";
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), maxTries);
    EXPECT_EQ(ShownCodes().size(), maxTries - 1) << "no message offers a try the token no longer has";
    EXPECT_EQ(Pin().remaining, 0u);
    // A blocked PIN is refused before any dialog, and the right PIN no
    // longer opens the card.
    EXPECT_EQ(UiVerify(), kRetry);
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), maxTries);
    EXPECT_NE(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), 0u);
}

TEST_F(UiE2E, WrongPinThenTheMessageClosedReturnsTheTokensCount)
{
    const u32 maxTries = Pin().maxTries;
    const struct {
        const char* answer;
        u32 result;  // 0: the wrong-PIN code with the token's count
    } cases[] = {
        {"choose 2", kCancelled},  // the message's second button
        {"choose 3", kCancelled},  // its third button
        {"cancel", kCancelled},    // closed as cancelled
        {"choose 0", 0},           // none of the buttons: the PIN stays unverified
    };
    for (const auto& c : cases) {
        Script(std::string("0x10001 pin 00000000\n0x10003 ") + c.answer);
        const u32 rc = UiVerify();
        const u32 left = Pin().remaining;
        EXPECT_EQ(left, maxTries - 1) << c.answer;
        EXPECT_EQ(rc, c.result ? c.result : kRetry | left) << c.answer;
        EXPECT_EQ(ShownCodes().back(), kRetry | left) << c.answer;
        EXPECT_EQ(CreateContainer("no"), kNoLogin) << c.answer;
        // The right PIN restores the tries for the next case.
        ASSERT_EQ(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), 0u);
        ASSERT_EQ(XSlotClearSecureState(app), 0u);
    }
}

TEST_F(UiE2E, CancelledPinDialogLeavesTheTokenUntouched)
{
    const u32 maxTries = Pin().maxTries;
    Script("0x10001 cancel");
    EXPECT_EQ(UiVerify(), kCancelled);
    EXPECT_EQ(Pin().remaining, maxTries);
    EXPECT_TRUE(ShownCodes().empty());
    EXPECT_EQ(CreateContainer("no"), kNoLogin);
}

TEST_F(UiE2E, KeyUsePolicyAnswersFromTheCachedPin)
{
    Script("0x10001 pin " + userPin);
    const auto verifyFor = [&](u32 kind) {
        BlkUiVerifyPolicyTag policy{0, kind};  // class 0: the operation's key-use policy decides
        return XSlotUiVerifyPin(app, 1u, &policy, NoArg());
    };
    // Signing with a key of kind 1 checks the cached PIN first; none yet.
    EXPECT_EQ(verifyFor(1), 0u);
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), 1u);
    // The verified PIN is cached now: no dialog the second time.
    EXPECT_EQ(verifyFor(1), 0u);
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), 1u);
    EXPECT_EQ(CreateContainer("cnt"), 0u);
    // Kind 4 always asks.
    EXPECT_EQ(verifyFor(4), 0u);
    EXPECT_EQ(Received(UI_REQ_VERIFY_PIN).size(), 2u);
}

// ---- change ------------------------------------------------------------------------------

TEST_F(UiE2E, ChangePinThroughTheDialog)
{
    const PinState start = Pin();
    ASSERT_EQ(start.isDefault, 1u);
    Script("0x10005 pins " + userPin + " 13572468");
    ASSERT_EQ(XSlotUiChangePin(app, 1u, NoArg()), 0u);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes("13572468"), 8u), 0u) << "the token takes the new PIN";
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), kRetry | (start.maxTries - 1))
        << "and refuses the old one";
    EXPECT_EQ(Pin().isDefault, 0u);
}

TEST_F(UiE2E, ChangePinWithAWrongOldPinCostsATry)
{
    const u32 maxTries = Pin().maxTries;
    Script("0x10005 pins 00000000 13572468");
    EXPECT_EQ(XSlotUiChangePin(app, 1u, NoArg()), kRetry | (maxTries - 1));
    EXPECT_EQ(Pin().remaining, maxTries - 1) << "the result carries the token's own count";
    EXPECT_NE(XSlotVerifyPin(app, 1u, Bytes("13572468"), 8u), 0u);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), 0u) << "the PIN is unchanged";
}

TEST_F(UiE2E, CancelledChangeLeavesThePin)
{
    const u32 maxTries = Pin().maxTries;
    Script("0x10005 cancel");
    EXPECT_EQ(XSlotUiChangePin(app, 1u, NoArg()), kCancelled);
    EXPECT_EQ(Pin().remaining, maxTries);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), 0u);
}

// ---- unblock -----------------------------------------------------------------------------

TEST_F(UiE2E, UnblockThroughTheDialog)
{
    const u32 maxTries = Pin().maxTries;
    for (u32 i = 0; i < maxTries; ++i) XSlotVerifyPin(app, 1u, Bytes("00000000"), 8u);
    ASSERT_EQ(Pin().remaining, 0u);

    // Cancelled: still blocked.
    Script("0x10007 cancel");
    EXPECT_EQ(XSlotUiUnblockPin(app, NoArg()), kCancelled);
    EXPECT_EQ(Pin().remaining, 0u);

    // A wrong SO PIN: the SO PIN counts down, and the result says by how much.
    const PinState so = Pin(2);
    Script("0x10007 pins 00000000 24681357");
    EXPECT_EQ(XSlotUiUnblockPin(app, NoArg()), kRetry | (so.remaining - 1));
    EXPECT_EQ(Pin(2).remaining, so.remaining - 1);
    EXPECT_EQ(Pin().remaining, 0u);

    // The right SO PIN: the new user PIN opens the card, with every try back.
    Script("0x10007 pins " + soPin + " 24681357");
    ASSERT_EQ(XSlotUiUnblockPin(app, NoArg()), 0u);
    EXPECT_EQ(Pin().remaining, maxTries);
    EXPECT_EQ(Pin(2).remaining, so.maxTries);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes("24681357"), 8u), 0u);
    EXPECT_EQ(Pin().isDefault, 0u);
}

// ---- label -------------------------------------------------------------------------------

TEST_F(UiE2E, ChangeLabelThroughTheDialog)
{
    const std::string before = Label();
    Script("0x10008 cancel");
    EXPECT_EQ(XSlotUiChangeLabel(slot, NoArg()), kCancelled);
    EXPECT_EQ(Label(), before);

    Script("0x10008 label Quorv-UI-Label");
    ASSERT_EQ(XSlotUiChangeLabel(slot, NoArg()), 0u);
    EXPECT_EQ(Label(), "Quorv-UI-Label") << "the token reads the new label back";
    // It is the card's: the token, restarted from its state, reads it back.
    XSlotLibFinal();
    started = false;
    vt.Stop();
    vt.Start();
    ASSERT_EQ(vt.Insert("hid", serial), serial);
    ASSERT_EQ(XSlotLibInit(), 0u);
    started = true;
    slot = e2etest::AttachedSlot();
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(Label(), "Quorv-UI-Label");
}

// ---- device key -------------------------------------------------------------------------------

// Device authentication as a host does it: the token's challenge, zero-padded
// to a block, enciphered under the key with OpenSSL's SM4.
u32 DeviceAuth(u32 slot, const std::string& key)
{
    u8 block[16] = {};
    if (u32 rc = XSlotGenRand(slot, block, 8u)) return rc;
    u8 answer[32];
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const bool ok = EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, Bytes(key), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, answer, &n, block, 16) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok || n != 16) return 1;
    return XSlotVerifyPin(slot, kPinDevAuth, answer, 16u);
}

TEST_F(UiE2E, DeviceKeyChangedThroughTheDialog)
{
    const std::string blank = "1234567812345678", next = "ABCDEFGHIJKLMNOP";
    ASSERT_EQ(DeviceAuth(slot, blank), 0u) << "the blank card's key";
    Script("0x10005 pins " + blank + " " + next);
    ASSERT_EQ(SlotHookUiChangeDevKey(slot, kPinDevAuth), 0u);
    EXPECT_NE(DeviceAuth(slot, blank), 0u) << "the old key no longer authenticates";
    ASSERT_EQ(DeviceAuth(slot, next), 0u) << "the new one does";

    // A wrong old key: the card refuses the MAC and keeps its key.
    Script("0x10005 pins " + blank + " QRSTUVWXYZ012345");
    EXPECT_NE(SlotHookUiChangeDevKey(slot, kPinDevAuth), 0u);
    EXPECT_EQ(DeviceAuth(slot, next), 0u);
    Script("0x10005 cancel");
    EXPECT_EQ(SlotHookUiChangeDevKey(slot, kPinDevAuth), kCancelled);
    EXPECT_EQ(DeviceAuth(slot, next), 0u);
}

// The new key goes in one, two or three blocks, up to the longest key the
// dialog carries.  Every length the change command can carry reaches the
// card (the token's final step has its room even when the update took the
// whole plaintext): a 16-byte key is taken, any other the card refuses for
// its length only, after checking the MAC and the padding.  A cryptogram
// beyond the command's 32 bytes is refused before anything is sent.  The
// token's key is always the one the results say.
TEST_F(UiE2E, DeviceKeyCryptogramOfEveryBlockCount)
{
    constexpr u32 kWrongLength = 0xE0616700, kParam = 0xE0603004;
    const struct {
        size_t length;  // of the new key
        u32 result;
    } rows[] = {
        {13, kWrongLength},  // with its length word and padding: one block
        {20, kWrongLength},  // two blocks
        {29, kWrongLength},  // two blocks, the padding byte last
        {32, kParam},        // the longest the dialog carries: three blocks
        {16, 0},             // the card's key length
    };
    std::string current = "1234567812345678";
    for (const auto& r : rows) {
        SCOPED_TRACE("a new key of " + std::to_string(r.length) + " bytes");
        std::string next;
        for (size_t i = 0; i < r.length; ++i) next += static_cast<char>('A' + i % 26);
        ASSERT_EQ(DeviceAuth(slot, current), 0u);
        Script("0x10005 pins " + current + " " + next);
        EXPECT_EQ(SlotHookUiChangeDevKey(slot, kPinDevAuth), r.result);
        if (r.result == 0) {
            EXPECT_NE(DeviceAuth(slot, current), 0u) << "the old key no longer authenticates";
            current = next;
        }
        EXPECT_EQ(DeviceAuth(slot, current), 0u) << "the token's key is the one the result says";
    }
    EXPECT_EQ(current.size(), 16u);
}

// ---- choosing a token ----------------------------------------------------------------------

// The slot whose token has this serial, 0 when none shows up in a few seconds.
u32 SlotOfSerial(const std::string& serial)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        u32 ids[32] = {};
        u32 count = 32;
        if (XSlotList(1u, ids, &count) == 0) {
            for (u32 i = 0; i < count && i < 32; ++i) {
                BlkTokenInfoTag info;
                memset(&info, 0, sizeof info);
                if (XSlotGetTokenInfo(ids[i], &info) == 0 &&
                    std::string(reinterpret_cast<const char*>(info.serial),
                                std::min<size_t>(info.serialLen, sizeof info.serial)) == serial)
                    return ids[i];
            }
        }
        usleep(100000);
    }
    return 0;
}

TEST_F(UiE2E, SelectTokenBetweenTwoTokensOnTheBus)
{
    u32 chosen = 0;
    ASSERT_EQ(XSlotUiSelToken(&chosen, NoArg()), 0u);
    EXPECT_EQ(chosen, slot) << "one token is chosen without a dialog";
    EXPECT_TRUE(Received(UI_REQ_SELECT_TOKEN).empty());

    const std::string other = vt.Insert("hid");
    ASSERT_FALSE(other.empty());
    const u32 otherSlot = SlotOfSerial(other);
    ASSERT_NE(otherSlot, 0u);
    ASSERT_EQ(XSlotChangeLabel(otherSlot, "Second"), 0u);
    ASSERT_EQ(XSlotChangeLabel(slot, "First"), 0u);

    Script("0x10009 select SN: " + other + " Name: Second");
    ASSERT_EQ(XSlotUiSelToken(&chosen, NoArg()), 0u);
    EXPECT_EQ(chosen, otherSlot);
    const std::vector<tagBlkUiParam> shown = Received(UI_REQ_SELECT_TOKEN);
    ASSERT_EQ(shown.size(), 1u);
    // The list the dialog showed: one line per token, NUL-separated.
    tagBlkUiParam record = shown[0];
    const char* lines = reinterpret_cast<const char*>(UiAt(&record, UiOff::Select));
    std::vector<std::string> offered;
    for (size_t at = 0; at < kUiSelectLines && lines[at] != 0; at += strlen(lines + at) + 1)
        offered.emplace_back(lines + at);
    std::vector<std::string> expected{"SN: " + other + " Name: Second", "SN: " + serial + " Name: First"};
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);

    Script("0x10009 select SN: " + serial + " Name: First");
    ASSERT_EQ(XSlotUiSelToken(&chosen, NoArg()), 0u);
    EXPECT_EQ(chosen, slot);
    Script("0x10009 cancel");
    EXPECT_EQ(XSlotUiSelToken(&chosen, NoArg()), kCancelled);
}

// ---- model hooks on the real token ---------------------------------------------------------

// A self-signed certificate made by the openssl command line.
std::vector<u8> MakeCert(const std::string& dir, const std::string& name, const std::string& serial)
{
    const std::string key = dir + "/" + name + ".key", der = dir + "/" + name + ".der";
    EXPECT_EQ(vtokentest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-out", key}),
              0);
    EXPECT_EQ(vtokentest::Run({"/usr/bin/openssl", "req", "-x509", "-key", key, "-subj", "/CN=Quorv Issuer",
                               "-set_serial", serial, "-days", "30", "-outform", "DER", "-out", der}),
              0);
    std::ifstream in(der, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(UiE2E, CertificateHeldElsewhereLeavesTheOtherContainers)
{
    const std::vector<u8> a = MakeCert(dir, "a", "7"), b = MakeCert(dir, "b", "8");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), 0u);
    const auto create = [&](const char* name) {
        u32 cnt = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u) << name;
        return cnt;
    };
    const u32 own = create("own"), copy = create("copy"), exch = create("exch"), other = create("other");
    ASSERT_EQ(XSlotCntWriteCert(own, 2u, a.data(), static_cast<u32>(a.size())), 0u);
    ASSERT_EQ(XSlotCntWriteCert(copy, 2u, a.data(), static_cast<u32>(a.size())), 0u);
    ASSERT_EQ(XSlotCntGenKey(exch, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    ASSERT_EQ(XSlotCntWriteCert(exch, 1u, a.data(), static_cast<u32>(a.size())), 0u);
    ASSERT_EQ(XSlotCntWriteCert(other, 2u, b.data(), static_cast<u32>(b.size())), 0u);

    ASSERT_EQ(SlotHookDeleteMatchingCerts(own, 0u, a.data(), static_cast<u32>(a.size())), 0u);
    u32 list[8], n = 8;
    ASSERT_EQ(XSlotCntList(app, list, &n), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({own, exch, other}))
        << "the container that held only the copy is gone";
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(exch, &info), 0u);
    EXPECT_EQ(info.exchange.flags & kCntHalfCertPresent, 0u) << "the copy left the exchange half";
    EXPECT_NE(info.sign.flags & kCntHalfKeyPresent, 0u) << "the key pair stays";
    u8 cert[2048];
    u32 len = sizeof cert;
    ASSERT_EQ(XSlotCntReadCert(own, 2u, cert, &len), 0u);
    EXPECT_EQ(std::vector<u8>(cert, cert + len), a) << "the caller's own certificate stays";
    len = sizeof cert;
    ASSERT_EQ(XSlotCntReadCert(other, 2u, cert, &len), 0u);
    EXPECT_EQ(std::vector<u8>(cert, cert + len), b);

    // Room for a new container: those without a certificate go.
    EXPECT_EQ(SlotHookDeleteEmptyContainers(app), 0u);
    n = 8;
    ASSERT_EQ(XSlotCntList(app, list, &n), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({own, other}));
}

}  // namespace
