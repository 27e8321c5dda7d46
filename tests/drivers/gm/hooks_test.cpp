// The GM hook table's members against a scripted card: the PIN proofs
// (checked with the openssl command line), the wait-for-the-user step, the
// product values and the small device members.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/vtoken_fixture.h"
#include "common/QvScopedOverride.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmDriver.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmToken.h"
#include "fake_card.h"
#include "slot/QvProductCfg.h"
#include "token_fixture.h"

using namespace gmtest;

namespace {

// Runs the GM hook members on one slot against a scripted card and checks their results together
// with the exact command bytes and transmit mode the card received. A typical step queues the
// card's answer in FakeCard, calls one member and then reads the list of sent commands, so that
// list is cleared between steps to keep the counts meaningful. The GmHooks fixture opens the token
// and plants application records before a test body runs. Expected PIN proofs come from Ssl, which
// computes them independently with the openssl program, and Built checks the request for random
// that the PIN builders make first.
constexpr u32 kSlot = kTokenSlot;

std::string HexText(const Bytes& b) { return testhex::ToHex(b); }

// SM4 through the openssl command line, on files in a private directory.
class Ssl {
public:
    Ssl()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/gmssl-XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~Ssl() { vtokentest::Run({"/bin/rm", "-rf", dir_}); }

    // The PIN key: the first 16 bytes of SHA-1 of the PIN, as hex.
    std::string PinKey(const std::string& pin)
    {
        Write(Bytes(pin.begin(), pin.end()));
        std::string out;
        vtokentest::Run({"/usr/bin/openssl", "dgst", "-sha1", "-r", dir_ + "/in"}, &out);
        // With -r the hex digest comes first on the output line, ahead of the file name. SHA-1
        // prints 40 digits; the first 32 are the 16 bytes an SM4 key needs, already in the form
        // that -K takes.
        return out.substr(0, 32);
    }
    // Because of -nopad the data must already be a multiple of 16 bytes, so the callers build
    // whole blocks. Calls share the two files "in" and "out", hence the fixed order of write, run
    // and read.
    Bytes Ecb(const std::string& key, const Bytes& data)
    {
        Write(data);
        vtokentest::Run({"/usr/bin/openssl", "enc", "-sm4-ecb", "-nopad", "-K", key, "-in", dir_ + "/in", "-out",
                         dir_ + "/out"});
        return Read();
    }
    // CBC-MAC with padding method 2, 4 bytes.
    Bytes Mac(const std::string& key, const Bytes& random, const Bytes& data)
    {
        Bytes padded = data;
        // The 0x80 byte is added even when the data already fills its last block: 16 bytes grow to
        // 32, and 25 bytes also grow to 32.
        padded.push_back(0x80);
        while (padded.size() % 16 != 0)
            padded.push_back(0);
        Write(padded);
        Bytes iv = random;
        // The 8 random bytes from the card form the first half of the IV and zeros the second
        // half.
        iv.resize(16, 0);
        vtokentest::Run({"/usr/bin/openssl", "enc", "-sm4-cbc", "-nopad", "-K", key, "-iv", HexText(iv), "-in",
                         dir_ + "/in", "-out", dir_ + "/out"});
        const Bytes out = Read();
        // The MAC is the first 4 bytes of the last cipher block. If openssl produced less than one
        // block the result is empty, so the comparison in the test fails instead of reading before
        // the start of the vector.
        return out.size() >= 16 ? Bytes(out.end() - 16, out.end() - 12) : Bytes();
    }

private:
    std::string dir_;
    void Write(const Bytes& b)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before openssl is started on the file.
        std::ofstream(dir_ + "/in", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    Bytes Read()
    {
        std::ifstream in(dir_ + "/out", std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

class GmHooks : public TokenFixture {
protected:
    BlkGmTokenCtxTag* ctx = nullptr;
    // Serves both as the answer queued for the card and as input to the expected proofs, so a
    // builder that ignored the card's random would not match.
    const Bytes random = Hex("1122334455667788");

    void SetUp() override
    {
        TokenFixture::SetUp();
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
        // The application is open here under index 2, while its record in
        // the shared token cache sits at index 5, where a record was free when
        // another process opened it first; the shared record at index 2 is
        // another application's.
        BlkGmAppLocalTag& local = ctx->apps[2];
        local.index = 2;
        std::strcpy(local.name, "APP");
        local.openCount = 1;
        // This id is the 0011 in the expected commands below. A builder that used the local index
        // 2 to look into the shared records would send 0022 instead.
        local.cardId = 0x0011;
        BlkGmAppSharedTag& app = ctx->image->apps[5];
        app.appId = 0x0011;
        std::strcpy(app.name, "APP");
        app.refCount = 2;
        BlkGmAppSharedTag& other = ctx->image->apps[2];
        other.appId = 0x0022;
        std::strcpy(other.name, "OTHER");
        other.refCount = 1;
        // Whatever was sent while opening is dropped here, so a test counts only its own commands.
        FakeCard::Get().sent.clear();
    }

    // The command a PIN builder made, after the card's random answer.
    Bytes Built(u32 rc, const u8* cmd, u32 len)
    {
        // A non-fatal check is used because the helper returns a value, which the ASSERT macros do
        // not allow. On failure the caller gets an empty vector, and its own comparison then fails
        // too.
        EXPECT_EQ(rc, 0u);
        if (rc != 0)
            return {};
        FakeCard& card = FakeCard::Get();
        EXPECT_EQ(card.sent.size(), 1u);
        if (!card.sent.empty()) {
            EXPECT_EQ(card.sent[0].bytes, Hex("80 50 00 00 00 00 08")) << "8 random bytes, plain";
        }
        // Emptied so that the next case of a loop again finds exactly one command.
        card.sent.clear();
        return Bytes(cmd, cmd + len);
    }
};

TEST_F(GmHooks, VerifyPinProofs)
{
    Ssl ssl;
    const std::string key = ssl.PinKey("12345678");
    u8 cmd[4096];
    u32 len = 0;
    // The room is the caller's: the whole buffer, or exactly the 25 bytes.
    struct Case {
        u32 pinType;
        u32 room;
        std::string head;
        Bytes block;
    };
    // The block is the 16-byte plaintext: a two-byte length 08 00, the 8 random bytes, 80 and five
    // zeros. Type 5 has no length or 80 marker, just the random and eight zeros. The length byte
    // 0x12 is 18, two bytes ahead of the cipher plus its 16, so a whole command takes 7 + 18 = 25
    // bytes.
    const Case cases[] = {
        {1, sizeof(cmd), "80 18 00 01 00 00 12 0011", Cat({Hex("08 00"), random, Hex("80 0000000000")})},
        {2, sizeof(cmd), "80 18 00 00 00 00 12 0011", Cat({Hex("08 00"), random, Hex("80 0000000000")})},
        {5, sizeof(cmd), "80 33 00 00 00 00 12 E1 10", Cat({random, Bytes(8, 0)})},
        {1, 25, "80 18 00 01 00 00 12 0011", Cat({Hex("08 00"), random, Hex("80 0000000000")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pinType);
        SCOPED_TRACE(c.room);
        FakeCard::Get().Queue(random);
        // The length goes in as the room available and comes back as the bytes written, so it is
        // set again for each case.
        len = c.room;
        const u32 rc = GmTokenBuildPinCmd(kSlot, 2, c.pinType, Str("12345678").data(), 8, cmd, &len);
        const Bytes got = Built(rc, cmd, len);
        EXPECT_EQ(got, Cat({Hex(c.head), ssl.Ecb(key, c.block)}));
    }

    // A room one byte short: refused with the length needed, the buffer as it was.
    std::memset(cmd, 0xA5, sizeof(cmd));
    FakeCard::Get().Queue(random);
    len = 24;
    EXPECT_EQ(GmTokenBuildPinCmd(kSlot, 2, 1, Str("12345678").data(), 8, cmd, &len), QV_APDU_ERR_SMALL);
    EXPECT_EQ(len, 25u);
    EXPECT_EQ(Bytes(cmd, cmd + sizeof(cmd)), Bytes(sizeof(cmd), 0xA5)) << "nothing written";
    // Whether the random was fetched before this refusal is left open here. The list is cleared so
    // that the final emptiness check covers just the argument errors that follow.
    FakeCard::Get().sent.clear();

    // A marker value: the refused calls below must leave it in place, unlike the short room above,
    // which replaces the length with the size needed.
    len = 77;
    EXPECT_EQ(GmTokenBuildPinCmd(kSlot, 2, 3, Str("1234").data(), 4, cmd, &len), QV_APDU_ERR_ARG);
    EXPECT_EQ(GmTokenBuildPinCmd(kSlot, 7, 1, Str("1234").data(), 4, cmd, &len), SLOT_ERR_NOT_FOUND)
        << "no application of that index";
    EXPECT_EQ(GmTokenBuildPinCmd(kSlot, 256, 1, Str("1234").data(), 4, cmd, &len), SLOT_ERR_RANGE);
    EXPECT_EQ(GmTokenBuildPinCmd(kSlot + 2, 2, 1, Str("1234").data(), 4, cmd, &len) != 0, true)
        << "no context on that slot";
    EXPECT_EQ(len, 77u) << "failures leave the length alone";
    EXPECT_TRUE(FakeCard::Get().sent.empty()) << "and send nothing";
}

TEST_F(GmHooks, ChangePinProofs)
{
    Ssl ssl;
    const std::string oldKey = ssl.PinKey("oldpin");
    u8 cmd[4096];
    u32 len = 0;
    // New PINs of 6, 13 and 14 characters: 16, 16 and 32 enciphered bytes.
    struct Case {
        std::string pin;
        u32 cipherLen;
    };
    // The plaintext is two length bytes, the PIN and an 80 byte, filled up to a multiple of 16: 6
    // characters make 9 bytes and so 16, 13 make exactly 16, and 14 make 17 and so 32.
    for (const Case& c : {Case{"123456", 16}, Case{"1234567890123", 16}, Case{"12345678901234", 32}}) {
        SCOPED_TRACE(c.pin);
        FakeCard::Get().Queue(random);
        len = sizeof(cmd);
        const u32 rc = GmTokenBuildPinCmdEx(kSlot, 2, 2, Str("oldpin").data(), 6, Str(c.pin).data(),
                                            static_cast<u32>(c.pin.size()), cmd, &len);
        const Bytes got = Built(rc, cmd, len);
        // Seven header bytes and the two-byte application id come first, then the cipher and 4 MAC
        // bytes. The length byte counts all but the header, hence the cipher length plus 6: 22 for
        // 16 enciphered bytes, 38 for 32.
        ASSERT_EQ(got.size(), 9 + c.cipherLen + 4);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 9),
                  Cat({Hex("84 16 00 00 00 00"), Bytes{static_cast<u8>(c.cipherLen + 6)}, Hex("0011")}));
        Bytes plain = Cat({Bytes{static_cast<u8>(c.pin.size()), 0}, Str(c.pin), Hex("80")});
        plain.resize(c.cipherLen, 0);
        EXPECT_EQ(Bytes(got.begin() + 9, got.begin() + 9 + c.cipherLen), ssl.Ecb(oldKey, plain));
        // The MAC covers the header and the id as well as the cipher, so the header must hold its
        // final length byte before the MAC is computed.
        EXPECT_EQ(Bytes(got.end() - 4, got.end()), ssl.Mac(oldKey, random, Bytes(got.begin(), got.end() - 4)));
    }

    // The device PIN: the new PIN's key enciphered, the MAC over the cipher
    // only; into a room of exactly its 29 bytes.
    FakeCard::Get().Queue(random);
    len = 29;
    const u32 rc = GmTokenBuildPinCmdEx(kSlot, 2, 5, Str("oldpin").data(), 6, Str("newpin").data(), 6, cmd, &len);
    const Bytes got = Built(rc, cmd, len);
    ASSERT_EQ(got.size(), 29u);
    // The inner length 0x14 is 20, the 16-byte cipher and the 4-byte MAC; the outer 0x16 adds the
    // two bytes E2 14 themselves.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 9), Hex("80 33 00 00 00 00 16 E2 14"));
    const Bytes newKey = Hex(ssl.PinKey("newpin"));
    // The new key is exactly one block, so it is enciphered without the length bytes and padding
    // that a PIN in the clear needs.
    const Bytes cipher = ssl.Ecb(oldKey, newKey);
    EXPECT_EQ(Bytes(got.begin() + 9, got.begin() + 25), cipher);
    EXPECT_EQ(Bytes(got.end() - 4, got.end()), ssl.Mac(oldKey, random, cipher));

    // A room one byte short: refused before the card is asked for the MAC's
    // random, with the length needed, the buffer as it was.
    std::memset(cmd, 0xA5, sizeof(cmd));
    len = 28;
    EXPECT_EQ(GmTokenBuildPinCmdEx(kSlot, 2, 2, Str("oldpin").data(), 6, Str("123456").data(), 6, cmd, &len),
              QV_APDU_ERR_SMALL);
    EXPECT_EQ(len, 29u);
    EXPECT_EQ(Bytes(cmd, cmd + sizeof(cmd)), Bytes(sizeof(cmd), 0xA5)) << "nothing written";
    EXPECT_TRUE(FakeCard::Get().sent.empty()) << "no card exchange for a command that cannot be handed out";

    // A new PIN of 33 characters and PIN type 3 are both argument errors. No random is queued for
    // them, and the card must not be asked for one.
    const std::string tooLong(33, '7');
    EXPECT_EQ(GmTokenBuildPinCmdEx(kSlot, 2, 1, Str("oldpin").data(), 6, Str(tooLong).data(), 33, cmd, &len),
              QV_APDU_ERR_ARG);
    EXPECT_EQ(GmTokenBuildPinCmdEx(kSlot, 2, 3, Str("oldpin").data(), 6, Str("x").data(), 1, cmd, &len),
              QV_APDU_ERR_ARG);
    EXPECT_TRUE(FakeCard::Get().sent.empty());
}

// The notifications the wait step hands to the dialog.
std::vector<u32> g_notified;
// The hook slot takes a plain function, which cannot carry state of its own, so the values go into
// a global that each case clears beforehand.
u32 RecordNotify(u32, u32 value, void*)
{
    g_notified.push_back(value);
    return 0;
}

TEST_F(GmHooks, WaitForTheUserStep)
{
    ScopedPatch<GmTokenInstallHooks> hooks(*GmTokenGetHooks(), [](BlkGmTokenHooksTag& t) { t.UiNotify = RecordNotify; });
    struct Case {
        const char* what;
        Reply reply;
        u32 rc;
        u32 keepWaiting;
        std::vector<u32> notified;
    };
    // Just the first two statuses keep the wait going, and 90E3 also passes its low byte E3 on.
    // With 9000 the outcome is in the data: a first byte of 00 is success, while 01 is a failed
    // check whose last byte holds the tries left. Two tries give the fixed code ending in 63CF,
    // which is also notified; none gives 63C0 without a notification. A 63C2 status is added to
    // 0xE0610000, and 6A80 ends up as cancelled.
    const Case cases[] = {
        {"still busy", Reply{0x90F0, {}}, 0, 1, {}},
        {"progress code", Reply{0x90E3, {}}, 0, 1, {0xE3}},
        {"time-out", Reply{0x6FF9, {}}, SLOT_ERR_TIMEOUT, 0, {}},
        {"cancelled at the token", Reply{0x6FF8, {}}, SLOT_ERR_CANCELLED, 0, {}},
        {"done", Reply{0x9000, Hex("00 0000")}, 0, 0, {}},
        {"failed check, tries left", Reply{0x9000, Hex("01 0002")}, 0xE06163CF, 0, {0xE06163CF}},
        {"failed check, no tries left", Reply{0x9000, Hex("01 0000")}, 0xE06163C0, 0, {}},
        {"wrong PIN status", Reply{0x63C2, {}}, 0xE06163C2, 0, {}},
        {"another failure", Reply{0x6A80, {}}, SLOT_ERR_CANCELLED, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCard& card = FakeCard::Get();
        card.sent.clear();
        card.replies.push_back(c.reply);
        g_notified.clear();
        u8 answer[64];
        u32 answerLen = sizeof(answer);
        // Neither 0 nor 1, so the check below proves that the step wrote the flag in every case.
        u32 keep = 7;
        EXPECT_EQ(GmTokenWaitUserStep(kSlot, nullptr, answer, &answerLen, &keep), c.rc) << std::hex;
        EXPECT_EQ(keep, c.keepWaiting);
        EXPECT_EQ(g_notified, c.notified);
        ASSERT_EQ(card.sent.size(), 1u);
        // The last four bytes are little-endian: 14 05 00 00 is 0x0514, which is 1300.
        EXPECT_EQ(card.sent[0].bytes, Hex("FFFFFFFF 14050000")) << "collect the answer, 1300 ms of busy time";
        EXPECT_EQ(card.sent[0].mode, 4u);
    }
    u32 state = 9;
    // Taking the transmit hook away has to come after the loop, which needs it. The poll then
    // fails, yet it still resets the state from 9 to 0.
    hooks->Transmit = nullptr;
    EXPECT_EQ(GmTokenPollStatus(kSlot, &state, nullptr, nullptr), QV_ERR_INVALID_DATA);
    EXPECT_EQ(state, 0u);
}

TEST_F(GmHooks, ProductValuesAndDefaults)
{
    const BlkProductCfgTag* cfg = nullptr;
    ASSERT_EQ(GetProductConfig(&cfg), 0u);
    u32 a = 9, b = 9;
    // Keys 15 and 16 select the first and second entry of pairs86. A key without an entry, such as
    // 3 below, still succeeds and gives two zeros, so the caller cannot tell it from a disabled
    // pair by the return code.
    ASSERT_EQ(GmTokenGetConfigPair(kSlot, 15, &a, &b), 0u);
    EXPECT_EQ(a, cfg->pairs86[0].value);
    EXPECT_EQ(b, cfg->pairs86[0].enabled);
    ASSERT_EQ(GmTokenGetConfigPair(kSlot, 16, &a, &b), 0u);
    EXPECT_EQ(a, cfg->pairs86[1].value);
    ASSERT_EQ(GmTokenGetConfigPair(kSlot, 3, &a, &b), 0u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);

    BlkGmInitRecordTag r;
    // Filling with 0xEE first means that a field the function skipped would show up as 0xEE and
    // not pass for a zero.
    std::memset(&r, 0xEE, sizeof(r));
    ASSERT_EQ(GmTokenGetInitDefaults(kSlot, &r), 0u);
    EXPECT_STREQ(r.appName, cfg->defaultAppName);
    EXPECT_EQ(Val(r.userPinLen), cfg->defaultUserPin.length);
    EXPECT_EQ(0, std::memcmp(r.userPin, cfg->defaultUserPin.data, cfg->defaultUserPin.length));
    EXPECT_EQ(Val(r.userPinMin), cfg->userPinMin);
    // The retry counts and file rights are compared with fixed numbers, unlike their neighbours,
    // which follow the product configuration.
    EXPECT_EQ(Val(r.userPinRetries), 6u);
    EXPECT_EQ(Val(r.soPinLen), cfg->defaultSoPin.length);
    EXPECT_EQ(Val(r.soPinMax), cfg->soPinMax);
    EXPECT_EQ(Val(r.soPinRetries), 14u);
    EXPECT_EQ(Val(r.fileRights), 0x11u);
    EXPECT_EQ(r.reserved[58], 0) << "the whole record is cleared first";
    EXPECT_EQ(GmTokenGetInitDefaults(kSlot, nullptr), SLOT_ERR_PARAM);

    // Initialisation takes its defaults from the table's slot when set, and
    // stops at its failure.
    {
        ScopedPatch<GmTokenInstallHooks> hooks(*GmTokenGetHooks(), [](BlkGmTokenHooksTag& t) {
            // The distinctive code has to come back from GmTokenInitTokenHook unchanged, which
            // shows that the hook was called and its failure passed on.
            t.GetInitDefaults = [](u32, void*) -> u32 { return 0xE0600099; };
        });
        EXPECT_EQ(GmTokenInitTokenHook(kSlot, nullptr), 0xE0600099u);
    }
    EXPECT_TRUE(FakeCard::Get().sent.empty());
}

TEST_F(GmHooks, DeviceMembers)
{
    u16 version = 0;
    ASSERT_EQ(GmTokenGetHwVersion(kSlot, &version), 0u);
    EXPECT_EQ(version, 0x0201) << "bytes 196-197, high byte first";
    EXPECT_EQ(GmTokenGetHwVersion(kSlot, nullptr), SLOT_ERR_PARAM);

    FakeCard& card = FakeCard::Get();
    ASSERT_EQ(GmTokenSendParamReset(kSlot), 0u);
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(card.sent[0].bytes, Hex("80 33 00 00 00 00 02 E0 00"));
    EXPECT_EQ(card.sent[0].mode, 4u);

    card.sent.clear();
    // The answer is a tag, a length and a value. Only the two value bytes are handed out, so the
    // reported length is 2 and not 4.
    card.Queue(Hex("D1 02 ABCD"));
    u8 out[8];
    u32 outLen = sizeof(out);
    ASSERT_EQ(GmTokenReadTagD1(kSlot, out, &outLen), 0u);
    EXPECT_EQ(outLen, 2u);
    // The value sent is 33 zero bytes, 0x21, written here as 66 digits. With the two bytes D1 21
    // the data is 35 bytes, which is the 0x23 in the header.
    EXPECT_EQ(card.sent[0].bytes, Hex("80 33 00 00 23 D1 21" + std::string(66, '0')));
    EXPECT_EQ(card.sent[0].mode, 0u);
}

// The two raw transmit members send the caller's bytes unchanged, each in its
// own transmit mode, and hand the answer back.
TEST_F(GmHooks, RawTransmitMembers)
{
    using Transmit = u32 (*)(u32, const u8*, u32, u8*, u32*);
    const struct {
        const char* name;
        Transmit transmit;
        u32 mode;
    } cases[] = {{"GmTokenTransmit", GmTokenTransmit, 4}, {"GmTokenTransmitMode3", GmTokenTransmitMode3, 3}};
    const Bytes command = Hex("80 CA 00 00 02 0102");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCard& card = FakeCard::Get();
        card.sent.clear();
        card.replies.clear();
        card.Queue(Hex("C0FFEE"));
        u8 answer[16];
        u32 answerLen = sizeof(answer);
        ASSERT_EQ(c.transmit(kSlot, command.data(), static_cast<u32>(command.size()), answer, &answerLen), 0u);
        EXPECT_EQ(Bytes(answer, answer + answerLen), Hex("C0FFEE"));
        ASSERT_EQ(card.sent.size(), 1u);
        EXPECT_EQ(card.sent[0].bytes, command);
        EXPECT_EQ(card.sent[0].mode, c.mode);
        card.Queue(0x6A82);
        // The first call replaced the length with 3, so the full room is restored before the
        // buffer is offered again.
        answerLen = sizeof(answer);
        EXPECT_EQ(c.transmit(kSlot, command.data(), static_cast<u32>(command.size()), answer, &answerLen),
                  QvCardStatus(0x6A82))
            << "the card's refusal comes back unchanged";
    }
}

// The forwarding member answers what the table's GetPinInfo answers, from the
// same card command.
TEST_F(GmHooks, PinInformationForwarder)
{
    FakeCard& card = FakeCard::Get();
    BlkTokenFunListTag ops = {};
    GmTokenGetFunctionList(&ops);
    ASSERT_NE(ops.GetPinInfo, nullptr);
    struct Out {
        u32 rc, maxRetries, remaining, defaultPin;
        std::vector<Bytes> sent;
    };
    // Gives both functions the same starting point: an empty list, the same single answer and
    // outputs preset to 99. The parameter is auto so that the table member and the free function
    // can both be passed.
    auto run = [&](auto getPinInfo) {
        card.sent.clear();
        card.replies.clear();
        // After the tag and length come the values checked below: 0A for 10 tries at most, 07 for
        // 7 remaining and 01 for the default PIN flag.
        card.Queue(Hex("E3 03 0A 07 01"));
        Out o = {};
        o.maxRetries = o.remaining = o.defaultPin = 99;
        o.rc = getPinInfo(kSlot, 0, 5, &o.maxRetries, &o.remaining, &o.defaultPin);
        // The bytes are copied out because the next run clears the card's list.
        for (const auto& s : card.sent)
            o.sent.push_back(s.bytes);
        return o;
    };
    const Out direct = run(ops.GetPinInfo);
    const Out forwarded = run(GmTokenGetPinInfoFwd);
    // The direct result is checked against known values first; otherwise two calls failing in the
    // same way would compare equal and pass.
    ASSERT_EQ(direct.rc, 0u);
    EXPECT_EQ(direct.maxRetries, 10u);
    EXPECT_EQ(direct.remaining, 7u);
    EXPECT_EQ(direct.defaultPin, 1u);
    EXPECT_EQ(forwarded.rc, direct.rc);
    EXPECT_EQ(forwarded.maxRetries, direct.maxRetries);
    EXPECT_EQ(forwarded.remaining, direct.remaining);
    EXPECT_EQ(forwarded.defaultPin, direct.defaultPin);
    EXPECT_EQ(forwarded.sent, direct.sent);
}

}  // namespace
