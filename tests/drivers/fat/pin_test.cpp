// The FAT PIN operations on the in-process card: the cryptograms they send
// are recomputed here with OpenSSL's EVP from the card challenge the script
// gave (the PIN key too, from the PIN and the card serial), the verify's
// dialog opens before the command only with two tries or fewer left, and the
// algorithm maps answer as their tables say.  Slot 19 gives slot 10's
// command over a given challenge, the remote PIN command carries it, and the
// editions' PIN encodings are recomputed the same way.
#include <dirent.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/QvScopedOverride.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatEdition.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatTokenInfo.h"
#include "fat_fixture.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"
#include "tests/support/uistub_standin.h"

using namespace fattest;
using testhex::ToHex;

namespace {

// ---- OpenSSL's view of the cryptograms ----------------------------------------------------------

Bytes Evp(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& in, const Bytes& iv = {})
{
    // The output buffer has 32 spare bytes, more than one block of the ciphers used, so the update
    // and final calls have room. The result is cut to the bytes they report, n + m.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    // A key's length is not passed on: OpenSSL reads as many bytes as the cipher needs, 16 for
    // two-key triple DES and for SM4. An empty iv becomes a null pointer, which suits the ECB
    // calls.
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    // With padding off the input must be whole blocks and the output has the same length. Left on,
    // encryption would add a block, and decryption would take the last bytes for padding and drop
    // or reject them.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}
// Two-key triple DES in ECB mode, so each 8-byte block is enciphered alone. A 16-byte input such
// as R || ~R yields 16 bytes, which can serve directly as the next two-key session key.
Bytes Des2(const Bytes& key, const Bytes& in) { return Evp(EVP_des_ede_ecb(), true, key, in); }

// The first argument is taken by value and extended, so the caller's own array stays as it was and
// calls can be nested.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Copies n bytes from offset at. The range is not checked, so at + n must not exceed the size of
// b.
Bytes Part(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }
Bytes Not(Bytes b)
{
    for (u8& x : b) x = static_cast<u8>(~x);
    return b;
}

// The PIN key: SM4-ECB keyed by the first half of SM3(PIN || card serial)
// over its second half.
Bytes PinKey(const std::string& pin, const Bytes& serial)
{
    // The PIN's characters are hashed as they stand, with the serial directly behind them and no
    // length or separator between the two.
    Bytes in(pin.begin(), pin.end());
    in = Cat(in, serial);
    Bytes h(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), h.data(), &n, EVP_sm3(), nullptr);
    // The 32-byte digest is cut in two: bytes 0 to 15 are the key and bytes 16 to 31 the single
    // block enciphered. The result is therefore 16 bytes, the key length the tests pass to the PIN
    // calls.
    return Evp(EVP_sm4_ecb(), true, Part(h, 0, 16), Part(h, 16, 16));
}

// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 (the retail MAC):
// single DES CBC under the first key half, the last block through the whole
// two-key triple DES; 4 bytes.
Bytes RetailMac4(const Bytes& key, const Bytes& iv, Bytes data)
{
    // The 0x80 byte is added even when the data already fills its blocks. A 16-byte cryptogram
    // thus grows to 24 bytes, with a last block of 80 and seven zeros.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    // Single DES as triple DES with both halves equal (OpenSSL 3 keeps plain
    // DES in its legacy provider).
    const Bytes k1 = Cat(Part(key, 0, 8), Part(key, 0, 8)), k2 = Cat(Part(key, 8, 8), Part(key, 8, 8));
    // With equal halves, encrypt-decrypt-encrypt collapses to one DES encryption, so this is the
    // plain CBC chain under the first key half. The iv is the card's challenge in the callers,
    // which ties the MAC to that exchange.
    const Bytes chain = Evp(EVP_des_ede_cbc(), true, k1, data, iv);
    // The last chain block has already been enciphered under the first half. Deciphering under the
    // second and enciphering under the first again completes the triple DES for this block alone;
    // the MAC is its first 4 bytes.
    Bytes last = Part(chain, chain.size() - 8, 8);
    last = Evp(EVP_des_ede_ecb(), false, k2, last);
    last = Evp(EVP_des_ede_ecb(), true, k1, last);
    return Part(last, 0, 4);
}

// A PIN-information answer (long form): max << 4 | left, state.
Reply PinInfo(u32 ref, u32 left, u32 state = 0)
{
    // The maximum is fixed at 6, so two tries left give the byte 6 << 4 | 2 = 0x62. The count must
    // stay under 16 to fit its half of the byte. State 0 is read back by the tests as initial = 1,
    // and state 1 as initial = 0.
    return Ok(Bytes{0xB9, 6, static_cast<u8>(ref), 0, 0, static_cast<u8>(6 << 4 | left), static_cast<u8>(state), 0});
}

// Every command on its way to the card, with the UI at that moment: opening
// the confirmation starts the session with the stand-in (its main-channel
// message), and closing an opened one sends a terminate request.
const BlkCardDevOpsTag* g_inner = nullptr;
std::string g_capDir;
// Holds one entry for each command with instruction 0x82, namely the number of UI sessions that
// existed just before that command was passed on.
std::vector<size_t> g_sessionsAtVerify;
// Counts the files whose names begin with the prefix and a dash. A directory that does not exist
// yet counts as 0. Nothing is removed between calls, so the number grows over a whole test.
size_t Captured(const std::string& prefix)
{
    size_t n = 0;
    if (DIR* d = opendir(g_capDir.c_str())) {
        while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(prefix + "-", 0) == 0;
        closedir(d);
    }
    return n;
}
// Terminates of closed dialogs (the stand-in stores each as it arrives).
size_t Closed(size_t atLeast)
{
    // The terminate request arrives from another process, so its file may appear a little after
    // the driver call returns. The loop waits up to 100 times 30 ms, about 3 seconds; with atLeast
    // 0 it does not wait at all.
    for (int i = 0; i < 100 && Captured("00002") < atLeast; ++i) usleep(30000);
    return Captured("00002");
}
// Stands in for the card device's transmit function. It observes the command and hands everything
// on unchanged, so the card's answer and status are those of the inner operation.
u32 Watch(u32 slot, u32 mode, const u8* c, u32 len, u8* rsp, u32* rspLen)
{
    // The count is taken before the command is forwarded. Taken afterwards, it could not tell a
    // dialog opened ahead of the verify from one opened later.
    if (len > 1 && c[1] == 0x82) g_sessionsAtVerify.push_back(Captured("main"));
    return g_inner->transmit(slot, mode, c, len, rsp, rspLen);
}

class FatPinTest : public FatFixture {
protected:
    std::string ui;
    const std::string user = "47203958", so = "30927617";

    void SetUp() override
    {
        // The UI directory is made first, and a failure ends the set-up before anything has been
        // installed.
        ui = testtmp::MakeTempDir("fatpinui");
        ASSERT_FALSE(ui.empty());
        FatFixture::SetUp();
        std::ofstream(dir + "/settings", std::ios::app) << uistubtest::StandInSettings(ui, 5000);
        QvSettingsReload();
        std::ofstream(ui + "/script") << "* ok\n";
        g_capDir = ui + "/cap";
        // These globals outlive a single test, so entries left by an earlier one are dropped
        // before the card sees any command.
        g_sessionsAtVerify.clear();
        // The low 24 bits of the process id go under a fixed top byte, which keeps test processes
        // running side by side on different ids. Process id 0x1234 gives 0x0E001234.
        const u32 tableId = 0x0E000000u | (static_cast<u32>(getpid()) & 0x00FFFFFFu);
        UiClientInit(0, tableId, nullptr);
        card.Format(Geometry());
        ASSERT_NE(Open(), nullptr);
        u8 wait = 0;
        ASSERT_EQ(FatCosGetParamE1(kFatSlot, &wait), 0u);
        g_inner = CardDevGetOps();
        // The table is static because its address stays installed after SetUp has returned, until
        // TearDown puts the inner one back. It is a copy of the inner table with transmit alone
        // replaced.
        static BlkCardDevOpsTag watched;
        watched = *g_inner;
        watched.transmit = Watch;
        CardDevSetOps(&watched);
    }
    void TearDown() override
    {
        CardDevSetOps(g_inner);
        UiClientFinal();
        uistubtest::StopStandIns(ui + "/log");
        FatFixture::TearDown();
        testtmp::RemoveTempDir(ui);
    }
    // Runs a PIN through the driver's encoding with type 1. The checks inside are EXPECT and not
    // ASSERT, because ASSERT can be used only in functions that return void.
    Bytes Encoded(const std::string& pin)
    {
        u32 type = 1;
        Bytes out(64);
        u32 n = 64;
        EXPECT_EQ(FatTokenEncodePin(kFatSlot, &type, reinterpret_cast<const u8*>(pin.data()),
                                    static_cast<u32>(pin.size()), out.data(), &n),
                  0u);
        out.resize(n);
        return out;
    }
    // The command sent with that instruction byte (the last one).
    Bytes SentWith(u8 ins)
    {
        // The index is tested and then lowered, so the unsigned loop runs from the last entry down
        // to 0 and stops without wrapping. Searching backwards matters in tests that send the same
        // instruction twice.
        for (size_t i = card.sent.size(); i-- > 0;)
            if (card.sent[i].bytes.size() > 1 && card.sent[i].bytes[1] == ins) return card.sent[i].bytes;
        return {};
    }
    // Gives the mode the last such command was sent with. The value 99 means none was found, so a
    // comparison with the expected mode 4 fails instead of passing by chance.
    u32 ModeOf(u8 ins)
    {
        for (size_t i = card.sent.size(); i-- > 0;)
            if (card.sent[i].bytes.size() > 1 && card.sent[i].bytes[1] == ins) return card.sent[i].mode;
        return 99;
    }
};

// The driver's encoding is compared with the OpenSSL computation, then the two ways around it are
// checked: an input already encoded, and one that is too long.
TEST_F(FatPinTest, ThePinKeyIsSm4OverSm3OfPinAndSerial)
{
    EXPECT_EQ(Encoded(user), PinKey(user, card.serial));
    // Type 17 marks the PIN as already encoded. The three bytes come back as they went in, and the
    // type is rewritten to 1, so a caller sees the same type as after a real encoding.
    u32 type = 17;
    u8 out[64];
    u32 n = sizeof out;
    EXPECT_EQ(FatTokenEncodePin(kFatSlot, &type, reinterpret_cast<const u8*>("abc"), 3u, out, &n), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(Bytes(out, out + n), Hex("616263")) << "an encoded PIN passes unchanged";
    const Bytes tooLong(65, 0x31);
    // The type was changed by the call above and the length too, so both are set again. Otherwise
    // the refusal might come from them and not from the 65-byte PIN.
    type = 1;
    n = sizeof out;
    EXPECT_EQ(FatTokenEncodePin(kFatSlot, &type, tooLong.data(), 65u, out, &n), SLOT_ERR_PARAM);
}

TEST_F(FatPinTest, VerifyCryptogramAndTheDialogWithTwoTriesLeft)
{
    // The two halves of this challenge have different uses: the second half makes the session key,
    // the first half is the block enciphered under it.
    const Bytes r = Hex("00112233445566778899AABBCCDDEEFF");
    const Bytes k = PinKey(user, card.serial);
    const Bytes key = Encoded(user);
    // 3 tries left: no dialog at all; 2 left: the dialog (its session) is
    // there before the command goes, and is closed after it.
    struct Case {
        u32 left;
        size_t sessions, closed;
    };
    // The case with 3 tries comes first because the captured files add up over the test. It must
    // leave both counts at 0, so that the case with 2 tries can expect exactly 1.
    for (const Case& c : {Case{3, 0, 0}, Case{2, 1, 1}}) {
        SCOPED_TRACE(c.left);
        // The answers are used in order: the PIN counts, the 16-byte challenge, then the verify's
        // status.
        card.Script({PinInfo(1, c.left), Ok(r), Ok()});
        BlkFatTokenCtxTag* ctx = nullptr;
        ASSERT_EQ(FatTokenGetCtx(kFatSlot, &ctx), 0u);
        // The first pass leaves the counts in the cache. Without clearing the flag, the second
        // pass would not ask for them, would still believe 3 tries were left, and the scripted
        // answers would be out of step.
        FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
        g_sessionsAtVerify.clear();
        ASSERT_EQ(FatTokenVerifyPin(kFatSlot, 0, 1, key.data(), 16u), 0u);
        ASSERT_EQ(g_sessionsAtVerify.size(), 1u);
        EXPECT_EQ(g_sessionsAtVerify[0], c.sessions);
        EXPECT_EQ(Closed(c.closed), c.closed);
        // With this r, the session key comes from 8899AABBCCDDEEFF followed by its complement
        // 7766554433221100. The 8 bytes sent are 0011223344556677 under that key, which is why the
        // header ends in 08.
        const Bytes sk = Des2(k, Cat(Part(r, 8, 8), Not(Part(r, 8, 8))));
        EXPECT_EQ(ToHex(SentWith(0x82)), ToHex(Cat(Hex("8082000108"), Des2(sk, Part(r, 0, 8)))));
        EXPECT_EQ(ModeOf(0x82), 4u) << "through the secure channel";
        // The last byte 10 of the challenge command asks for 16 bytes, both halves of r.
        EXPECT_EQ(ToHex(SentWith(0x84)), "0084000010");
    }
}

// Follows a failed verify into the cache, contrasts it with the SO PIN, and then checks the limits
// on the PIN type and the application index.
TEST_F(FatPinTest, AWrongUserPinLeavesItsCountInTheCache)
{
    const Bytes key = Encoded("00000000");
    // The card reports 6 tries before the command and 63C1 after it. The cache must end up with
    // the 1 from the status, not the 6 read earlier.
    card.Script({PinInfo(1, 6), Ok(Bytes(16, 7)), Sw(0x63C1)});
    EXPECT_EQ(FatTokenVerifyPin(kFatSlot, 0, 1, key.data(), 16u), QV_SW_PIN_RETRY | 1);
    card.Mark();
    u32 maximum = 0, remaining = 0, initial = 0;
    ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 1, &maximum, &remaining, &initial), 0u);
    // No command since the mark shows that the counts below come from the cache. The remaining 1
    // is from the refusal, while the maximum 6 is from the earlier information answer.
    EXPECT_EQ(card.Since(), 0u) << "no card command";
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(maximum, 6u);
    EXPECT_EQ(initial, 1u);
    // The SO PIN's counts always come from the card.
    card.Script({PinInfo(3, 4, 1)});
    // PIN type 2 is asked from the card as reference 3, with other counts than the user PIN's
    // cached ones, so an answer taken from the wrong place would show.
    ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 2, &maximum, &remaining, &initial), 0u);
    EXPECT_EQ(remaining, 4u);
    EXPECT_EQ(initial, 0u);
    // The two refusals differ: PIN type 4 is a parameter error, and application index 3 is a range
    // error.
    EXPECT_EQ(FatTokenVerifyPin(kFatSlot, 0, 4, key.data(), 16u), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenVerifyPin(kFatSlot, 3, 1, key.data(), 16u), SLOT_ERR_RANGE);
    // The unblock takes the same application indexes, and sends nothing for another.
    card.Mark();
    EXPECT_EQ(FatTokenUnblockPin(kFatSlot, 3, key.data(), 16u, key.data(), 16u), SLOT_ERR_RANGE);
    EXPECT_EQ(card.Since(), 0u) << "no card command for application 3";
}

// The user PIN's counts stay in the image's cache until a refresh reads
// them from the card again.
TEST_F(FatPinTest, ARefreshReadsTheUserPinCountersAgain)
{
    u32 maximum = 0, remaining = 0, initial = 0;
    card.Script({PinInfo(1, 5)});
    card.Mark();
    ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 1, &maximum, &remaining, &initial), 0u);
    EXPECT_EQ(remaining, 5u);
    EXPECT_EQ(card.Since(), 1u);

    // This answer is not used by the read that follows, which is served from the cache. It stays
    // waiting and is taken by the refresh.
    card.Script({PinInfo(1, 3)});
    card.Mark();
    ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 1, &maximum, &remaining, &initial), 0u);
    EXPECT_EQ(remaining, 5u) << "from the cache";
    EXPECT_EQ(card.Since(), 0u);
    // The refresh sends exactly one command and stores its result, so the read after it finds 3
    // tries without going to the card.
    ASSERT_EQ(FatTokenRefreshPinCounters(kFatSlot), 0u);
    EXPECT_EQ(card.Since(), 1u);
    card.Mark();
    ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 1, &maximum, &remaining, &initial), 0u);
    EXPECT_EQ(remaining, 3u) << "the card's new count";
    EXPECT_EQ(maximum, 6u);
    EXPECT_EQ(card.Since(), 0u);

    // A refusal comes back, and the stale count is not used any more.
    card.Script({Sw(0x6F00), PinInfo(1, 2)});
    // Two commands are expected after this mark. The refresh takes the 6F00 refusal, and the next
    // read must then ask the card and get 2; answering from the cache would give the old 3 and
    // only one command.
    card.Mark();
    EXPECT_EQ(FatTokenRefreshPinCounters(kFatSlot), QvCardStatus(0x6F00));
    ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 1, &maximum, &remaining, &initial), 0u);
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(card.Since(), 2u);
}

// The device-level PIN information is the application-0 answer of the
// table's GetPinInfo, from the same card command.
TEST_F(FatPinTest, DevicePinInformationIsTheApplicationZeroAnswer)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(FatTokenGetCtx(kFatSlot, &ctx), 0u);
    // One call's complete outcome, with the command bytes beside the answers, so that two ways of
    // asking can be compared in full.
    struct Out {
        u32 rc, maximum, remaining, initial;
        std::vector<Bytes> sent;
    };
    for (u32 type : {1u, 2u}) {
        SCOPED_TRACE(type);
        // Both ways run through the same steps. The cache flag is cleared each time, as otherwise
        // the second read of the user PIN would send nothing and its commands could not match the
        // first.
        auto run = [&](auto read) {
            FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
            // PIN type 1 is answered as reference 1 and type 2 as reference 3. The counts are the
            // same for both: 4 tries left, and state 1, which reads as initial = 0.
            card.Script({PinInfo(type == 1 ? 1 : 3, 4, 1)});
            card.Mark();
            Out o = {};
            o.rc = read(&o.maximum, &o.remaining, &o.initial);
            for (const auto& s : card.sent) o.sent.push_back(s.bytes);
            return o;
        };
        const Out direct =
            run([&](u32* m, u32* r, u32* i) { return FatTokenGetPinInfo(kFatSlot, 0, type, m, r, i); });
        const Out device = run([&](u32* m, u32* r, u32* i) { return FatTokenGetDevPinInfo(kFatSlot, type, m, r, i); });
        ASSERT_EQ(direct.rc, 0u);
        EXPECT_EQ(direct.remaining, 4u);
        EXPECT_EQ(direct.initial, 0u);
        EXPECT_EQ(device.rc, direct.rc);
        EXPECT_EQ(device.maximum, direct.maximum);
        EXPECT_EQ(device.remaining, direct.remaining);
        EXPECT_EQ(device.initial, direct.initial);
        EXPECT_EQ(device.sent, direct.sent);
    }
}

// Recomputes the two changes and the unblock from the keys and the challenge. Each command's data
// is a 16-byte cryptogram and a 4-byte MAC, hence the length byte 14 hexadecimal.
TEST_F(FatPinTest, ChangeAndUnblockCryptogramsAndMacs)
{
    const Bytes oldK = PinKey(user, card.serial), newK = PinKey("11112222", card.serial);
    const Bytes soK = PinKey(so, card.serial);
    const Bytes r8 = Hex("0A1B2C3D4E5F6071"), r16 = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");

    // The SO PIN: reference 3.
    card.Script({PinInfo(3, 6), Ok(r8), Ok()});
    ASSERT_EQ(FatTokenChangePin(kFatSlot, 0, 2, soK.data(), 16u, newK.data(), 16u), 0u);
    // The change asks for 8 challenge bytes, so the whole challenge and its complement make the
    // session key. The verify uses the second half of a 16-byte challenge instead.
    const Bytes sk = Des2(soK, Cat(r8, Not(r8)));
    const Bytes e = Des2(sk, newK);
    // The MAC runs over the cryptogram without the command header, under the session key, and
    // starts from the challenge.
    EXPECT_EQ(ToHex(SentWith(0x24)), ToHex(Cat(Cat(Hex("8024000314"), e), RetailMac4(sk, r8, e))));
    EXPECT_EQ(ModeOf(0x24), 4u);

    // The user PIN: reference 1.
    card.Script({PinInfo(1, 6), Ok(r8), Ok()});
    FatTokenChangePin(kFatSlot, 0, 1, oldK.data(), 16u, newK.data(), 16u);
    // The user PIN follows the same recipe from its own old key. Besides the key, only the
    // reference byte in the header changes, from 03 to 01.
    const Bytes skU = Des2(oldK, Cat(r8, Not(r8)));
    const Bytes eU = Des2(skU, newK);
    EXPECT_EQ(ToHex(SentWith(0x24)), ToHex(Cat(Cat(Hex("8024000114"), eU), RetailMac4(skU, r8, eU))));

    // Unblock: the new user key under the SO key, its MAC chained from the challenge.
    card.Script({PinInfo(3, 6), Ok(r16), Ok()});
    FatTokenUnblockPin(kFatSlot, 0, soK.data(), 16u, newK.data(), 16u);
    // The unblock has no session key: the SO key enciphers the new user key directly and also keys
    // the MAC. Of the 16 challenge bytes, the first 8 start the MAC chain.
    const Bytes c = Des2(soK, newK);
    EXPECT_EQ(ToHex(SentWith(0x2C)), ToHex(Cat(Cat(Hex("802C838114"), c), RetailMac4(soK, Part(r16, 0, 8), c))));
    EXPECT_EQ(ModeOf(0x2C), 4u);
}

// A test's slot 2: the challenge it was told to give, whatever is asked
// (the length asked kept).
Bytes g_challenge;
// The length of the latest request. Tests set it to 0 beforehand, so a 0 afterwards means that no
// challenge was asked for.
u32 g_asked = 0;
// Gives the first len bytes of g_challenge. A request for more than it holds is refused, so the
// copy cannot run past its end.
u32 FixedChallenge(u32, int, u8* buf, u32 len)
{
    g_asked = len;
    if (len > g_challenge.size()) return SLOT_ERR_PARAM;
    std::memcpy(buf, g_challenge.data(), len);
    return 0;
}

// Builds the same change twice, once with the challenge fetched through slot 2 and once with it
// passed in, then checks the result against OpenSSL so that both cannot be wrong in the same way.
TEST_F(FatPinTest, Slot19IsSlot10sChangeOverAGivenChallenge)
{
    const BlkFatTokenHooksTag* shipped = FatTokenGetHooks();
    ASSERT_EQ(shipped->BuildChangeCmdWithChallenge, FatTokenChangeCmdWithChallenge) << "filled in this configuration";
    const Bytes oldK = PinKey(user, card.serial), newK = PinKey("11112222", card.serial);
    g_challenge = Hex("0A1B2C3D4E5F6071");
    ScopedPatch<FatTokenInstallHooks> fixed(*shipped, [](BlkFatTokenHooksTag& t) { t.GetRandom = FixedChallenge; });
    // The table is fetched again after the patch, so the calls below go through the one whose slot
    // 2 is FixedChallenge.
    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();

    u8 ten[64], nineteen[64];
    u32 n10 = sizeof ten, n19 = sizeof nineteen;
    card.Mark();
    ASSERT_EQ(hooks->BuildChangeCmd(kFatSlot, 3, oldK.data(), 16, newK.data(), 16, ten, &n10), 0u);
    ASSERT_EQ(hooks->BuildChangeCmdWithChallenge(kFatSlot, 3, g_challenge.data(), 8, oldK.data(), 16,
                                                 newK.data(), 16, nineteen, &n19),
              0u);
    EXPECT_EQ(card.Since(), 0u) << "the challenge came from the test's slot 2";
    EXPECT_EQ(ToHex(Bytes(nineteen, nineteen + n19)), ToHex(Bytes(ten, ten + n10)));
    const Bytes sk = Des2(oldK, Cat(g_challenge, Not(g_challenge)));
    const Bytes e = Des2(sk, newK);
    EXPECT_EQ(ToHex(Bytes(nineteen, nineteen + n19)),
              ToHex(Cat(Cat(Hex("8024000314"), e), RetailMac4(sk, g_challenge, e))));

    // The length was overwritten by the successful call and is set to the full room again. The
    // refusal then rests on the 7-byte challenge, one short of the 8 needed.
    n19 = sizeof nineteen;
    EXPECT_EQ(hooks->BuildChangeCmdWithChallenge(kFatSlot, 1, g_challenge.data(), 7, oldK.data(), 16,
                                                 newK.data(), 16, nineteen, &n19),
              SLOT_ERR_PARAM)
        << "a challenge of 7 bytes";
}

TEST_F(FatPinTest, TheRemotePinCommandCarriesSlot19sCryptogramAsC1)
{
    const Bytes oldK = PinKey(user, card.serial), newK = PinKey("11112222", card.serial);
    const Bytes auth = Hex("A1A2A3"), params = Hex("0A1B2C3D4E5F6071 FFFF");  // the reader's answer, challenge first
    // The record keeps pointers into auth and params, so both arrays must live as long as it is
    // used.
    BlkRemoteAuthTag record{};
    record.dataA = auth.data();
    record.dataALen = static_cast<u32>(auth.size());
    record.dataB = params.data();
    record.dataBLen = static_cast<u32>(params.size());
    u8 cmd[128];
    u32 n = sizeof cmd;
    card.Mark();
    ASSERT_EQ(FatCosBuildRemotePinCmd(kFatSlot, FAT_REMOTE_RECORD_USER_PIN, &record, oldK.data(), 16, newK.data(), 16,
                                      cmd, &n),
              0u);
    EXPECT_EQ(card.Since(), 0u) << "built, not sent";
    // Of the 10 parameter bytes, the first 8 are the challenge. The trailing FFFF has no part in
    // the cryptogram.
    const Bytes r8 = Part(params, 0, 8);
    const Bytes sk = Des2(oldK, Cat(r8, Not(r8)));
    const Bytes e = Des2(sk, newK);
    // The length 1D is 29: the C0 item has 3 bytes of tag and length and 3 of data, and the C1
    // item has 3 and 20, so 6 + 23. Each item's length takes two bytes.
    EXPECT_EQ(ToHex(Bytes(cmd, cmd + n)),
              ToHex(Cat(Cat(Hex("803B0101 1D C00003A1A2A3 C10014"), e), RetailMac4(sk, r8, e))));
    // With room for 10 bytes the build fails but reports the size it needs, 5 + 29 = 34, so a
    // caller can come back with a larger buffer.
    n = 10;
    EXPECT_EQ(FatCosBuildRemotePinCmd(kFatSlot, FAT_REMOTE_RECORD_USER_PIN, &record, oldK.data(), 16, newK.data(), 16,
                                      cmd, &n),
              QV_APDU_ERR_SMALL);
    EXPECT_EQ(n, 5u + 0x1D);

    // The refusals, each before anything is built.
    ScopedPatch<FatTokenInstallHooks> table(*FatTokenGetHooks(), [](BlkFatTokenHooksTag&) {});
    const struct {
        const char* name;
        u32 type;
        u32 kind;
        u32 paramsLen;
        bool slot19;
        QvErrorCode rc;
    } rows[] = {
        {"another record type", 2, 0, 10, true, QV_ERR_INVALID_DATA},
        {"record type 0", 0, 0, 10, true, QV_ERR_INVALID_DATA},
        {"a non-zero first word", FAT_REMOTE_RECORD_USER_PIN, 1, 10, true, SLOT_ERR_PARAM},
        {"a challenge under 8 bytes", FAT_REMOTE_RECORD_USER_PIN, 0, 7, true, SLOT_ERR_PARAM},
        {"slot 19 empty", FAT_REMOTE_RECORD_USER_PIN, 0, 10, false, QV_ERR_INVALID_DATA},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        table->BuildChangeCmdWithChallenge = r.slot19 ? FatTokenChangeCmdWithChallenge : nullptr;
        // The copy shares the original's data pointers; only the first word and the stated
        // parameter length are varied. A length of 7 hides the eighth challenge byte without
        // touching the array.
        BlkRemoteAuthTag b = record;
        b.kind = r.kind;
        b.dataBLen = r.paramsLen;
        // The pattern would reveal a write to the buffer's first byte. Together with the unchanged
        // length it shows that a refusal leaves the outputs alone, unlike the case of a small
        // buffer above.
        std::memset(cmd, 0xEE, sizeof cmd);
        n = sizeof cmd;
        EXPECT_EQ(FatCosBuildRemotePinCmd(kFatSlot, r.type, &b, oldK.data(), 16, newK.data(), 16, cmd, &n), r.rc);
        EXPECT_EQ(n, sizeof cmd);
        EXPECT_EQ(cmd[0], 0xEE);
    }
}

// Other editions' PIN encodings (slots 4 and 5), recomputed with EVP.
TEST_F(FatPinTest, TheEditionsPinEncodings)
{
    // Keeps the first 16 bytes of the digest. That cuts SHA-1's 20 bytes and takes the whole of
    // MD5's 16.
    auto digest = [](const EVP_MD* md, const std::string& pin) {
        Bytes h(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_Digest(pin.data(), pin.size(), h.data(), &n, md, nullptr);
        return Part(h, 0, 16);
    };
    const struct {
        const char* name;
        FatHookPin encode;
        Bytes expected;
    } rows[] = {
        {"SM3 with the device identification", FatTokenHookHashPinWithId, PinKey(user, card.deviceId)},
        {"SHA-1, first 16 bytes", FatTokenHookHashPinSha1, digest(EVP_sha1(), user)},
        {"MD5", FatTokenHookHashPinMd5, digest(EVP_md5(), user)},
    };
    const u8* pin = reinterpret_cast<const u8*>(user.data());
    const u32 len = static_cast<u32>(user.size());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        u8 key[32];
        u32 n = sizeof key;
        ASSERT_EQ(r.encode(kFatSlot, pin, len, key, &n), 0u);
        EXPECT_EQ(ToHex(Bytes(key, key + n)), ToHex(r.expected));
        // A null buffer asks for the size: the call succeeds and sets 16 even though the length
        // passed in was 0.
        n = 0;
        EXPECT_EQ(r.encode(kFatSlot, pin, len, nullptr, &n), 0u);
        EXPECT_EQ(n, 16u) << "the length alone";
        // One byte too few is an error once a real buffer is given, and the needed length is still
        // reported.
        n = 15;
        EXPECT_EQ(r.encode(kFatSlot, pin, len, key, &n), QV_APDU_ERR_SMALL);
        EXPECT_EQ(n, 16u);
        const Bytes tooLong(65, 0x31);
        n = sizeof key;
        EXPECT_EQ(r.encode(kFatSlot, tooLong.data(), 65, key, &n), SLOT_ERR_PARAM);
    }
}

// The host's 16 bytes are not known to the test, so the command cannot be recomputed. It is
// deciphered instead, and the half that must be the challenge is compared.
TEST_F(FatPinTest, TheDeviceKeyProofIsSm4OverTheChallengeAndHostBytes)
{
    const Bytes deviceKey(16, 0x44), r = Hex("000102030405060708090A0B0C0D0E0F");
    card.Script({PinInfo(2, 6), Ok(r), Ok()});
    // PIN type 3 is sent as reference 2, as the header 80 82 00 02 shows. Its length byte 20
    // hexadecimal is 32, for the challenge and the host's bytes.
    ASSERT_EQ(FatTokenVerifyPin(kFatSlot, 0, 3, deviceKey.data(), 16u), 0u);
    const Bytes sent = SentWith(0x82);
    ASSERT_EQ(sent.size(), 5u + 32u);
    EXPECT_EQ(ToHex(Part(sent, 0, 5)), "8082000220");
    // In ECB each block stands alone, so the first 16 bytes decipher to the challenge whatever the
    // host put in the second block.
    const Bytes plain = Evp(EVP_sm4_ecb(), false, deviceKey, Part(sent, 5, 32));
    EXPECT_EQ(Part(plain, 0, 16), r);
}

TEST_F(FatPinTest, CachedPinsGoWhereTheProfileSaysAndOnlyForTheUserPin)
{
    const BlkProductCfgTag* profile = nullptr;
    ASSERT_EQ(TokenDrvGetProductConfig(&profile), 0u);
    // The expected results below follow the profile's mode: 1 keeps the copy in the context, 2 the
    // one in the image, and with another value both reads must give zeros.
    const u32 mode = profile->pinCacheMode;
    BlkCachedPinTag v, got;
    std::memset(&v, 0x5A, sizeof v);
    const Bytes zero(72, 0), value(72, 0x5A);
    // The result is filled with another pattern before each read, so zeros or a value must have
    // been written by the call and cannot be left from the read before.
    auto get = [&](u32 where) {
        std::memset(&got, 0xEE, sizeof got);
        EXPECT_EQ(FatTokenCachePinGet(kFatSlot, 0, 1, where, &got), 0u);
        return Bytes(got.data, got.data + 72);
    };
    // Setting type 2 reports success although nothing is stored, so the return code alone would
    // not show it; the two reads after it do.
    EXPECT_EQ(FatTokenCachePinSet(kFatSlot, 0, 2, &v), 0u) << "the SO PIN is never cached";
    EXPECT_EQ(get(1), zero);
    EXPECT_EQ(get(2), zero);
    EXPECT_EQ(FatTokenCachePinSet(kFatSlot, 0, 1, &v), 0u);
    EXPECT_EQ(get(1), mode == 1 ? value : zero);
    EXPECT_EQ(get(2), mode == 2 ? value : zero);
    // A third place is answered as not logged in, while an application index that does not exist
    // is a range error.
    EXPECT_EQ(FatTokenCachePinGet(kFatSlot, 0, 1, 3, &got), SLOT_ERR_NO_LOGIN);
    EXPECT_EQ(FatTokenCachePinGet(kFatSlot, 7, 1, 1, &got), SLOT_ERR_RANGE);

    // Clearing the PIN state drops both copies and the cached counts.
    BlkFatTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(FatTokenGetCtx(kFatSlot, &ctx), 0u);
    // Both copies are filled by hand, with different patterns, since the profile's mode would let
    // the set call fill at most one. The clearing is thus tested on both places under every
    // profile.
    std::memset(ctx->cachedPin, 0x11, sizeof ctx->cachedPin);
    std::memset(FatImageHead(ctx)->cachedPin, 0x22, sizeof ctx->cachedPin);
    FatImageHead(ctx)->cacheFlags |= FAT_CACHE_PIN_INFO;
    // Type 2 is accepted without effect, so the planted pattern must still be there before type 1
    // clears it.
    EXPECT_EQ(FatTokenClearPinState(kFatSlot, 0, 2), 0u);
    EXPECT_EQ(get(1), Bytes(72, 0x11)) << "other PIN types change nothing";
    EXPECT_EQ(FatTokenClearPinState(kFatSlot, 0, 1), 0u);
    EXPECT_EQ(get(1), zero);
    EXPECT_EQ(get(2), zero);
    EXPECT_EQ(Val(FatImageHead(ctx)->cacheFlags) & FAT_CACHE_PIN_INFO, 0u);
}

// ---- the further cryptogram forms -----------------------------------------------------------------

Bytes Sm4(const Bytes& key, const Bytes& in) { return Evp(EVP_sm4_ecb(), true, key, in); }
// Goes over the whole of a, so b must be at least as long.
Bytes Xor(Bytes a, const Bytes& b)
{
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<u8>(a[i] ^ b[i]);
    return a;
}
Bytes Sm3(const Bytes& in)
{
    Bytes h(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), h.data(), &n, EVP_sm3(), nullptr);
    return h;
}
// SM4 CBC-MAC, ISO/IEC 9797-1 padding method 2, the first 4 bytes.
Bytes Sm4Mac4(const Bytes& key, const Bytes& iv, Bytes data)
{
    // The padding is added to full blocks too: a 16-byte cryptogram is chained as 32 bytes and a
    // 48-byte one as 64.
    data.push_back(0x80);
    while (data.size() % 16) data.push_back(0);
    // The whole chain runs under one key and its last block is used as it comes, without the extra
    // steps RetailMac4 applies at the end.
    const Bytes chain = Evp(EVP_sm4_cbc(), true, key, data, iv);
    return Part(chain, chain.size() - 16, 4);
}


// Each form's command over a fixed challenge, against OpenSSL's reading of
// the recipe (the verify forms from the key, the change forms from the old
// and the new key): fetched through slot 2 by the wrapper, and given to the
// form itself.  A change form in slot 19 is what the remote PIN command
// (80 3B 01) carries as C1.
TEST(FatPinForms, EachFormsCommandMatchesAnIndependentComputation)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.GetRandom = FixedChallenge; });
    // The challenge is 16 bytes long. Forms that ask for 8 get its first half, which is r8 in the
    // expected values.
    g_challenge = Hex("8899AABBCCDDEEFF0011223344556677");
    const Bytes r16 = g_challenge, r8 = Part(g_challenge, 0, 8);
    // The 8-byte challenge with its complement, 8899AABBCCDDEEFF7766554433221100. It makes the
    // session keys of the change forms, is the plain text of the SM4 verify, and is the XOR mask
    // of the first change form.
    const Bytes q = Cat(r8, Not(r8));
    const Bytes oldK = Hex("0123456789ABCDEFFEDCBA9876543210"), newK = Hex("00112233445566778899AABBCCDDEEFF");
    using Verify = u32 (*)(u32, u32, const u8*, u32, u8*, u32*);
    using Change = u32 (*)(u32, u32, const u8*, u32, const u8*, u32, u8*, u32*);
    // In each row either the verify pair or the change pair is set and the other is null; the loop
    // chooses its calls by that. The last two members are the same form with the challenge passed
    // in.
    struct Row {
        const char* name;
        Verify verify;
        Change change;
        u32 challenge;
        Bytes expect;
        FatPinCmdWithChallenge verifyOver;
        FatHookChangeCmdWithChallenge changeOver;
    };
    // The SM4 verify takes its session key from the second half of the challenge, while the SM4
    // changes take theirs from the first 8 bytes.
    const Bytes skSm4 = Sm4(oldK, Cat(Part(r16, 8, 8), Not(Part(r16, 8, 8))));
    const Bytes skDes = Des2(oldK, q), skSm4Change = Sm4(oldK, q);
    // The XOR form masks the new key with q before enciphering it under the session key; the form
    // without a session key enciphers it directly under the old one.
    const Bytes eXor = Des2(skDes, Xor(newK, q)), ePlain = Des2(oldK, newK), eSm4 = Sm4(skSm4Change, newK);
    // The new key followed by its SM3 digest is 16 + 32 = 48 bytes. With the 4-byte MAC that makes
    // 52, the 34 hexadecimal in this row's header.
    const Bytes eSm3 = Sm4(skSm4Change, Cat(newK, Sm3(newK)));
    // An SM4 chain needs a 16-byte start value, so the 8 challenge bytes are filled up with zeros.
    const Bytes ivSm4 = Cat(r8, Bytes(8, 0));
    const Row rows[] = {
        {"verify, SM4", FatTokenVerifyCmdSm4, nullptr, 16, Cat(Hex("8082000110"), Sm4(skSm4, Cat(r8, Not(r8)))),
         FatTokenVerifyCmdSm4WithChallenge, nullptr},
        {"verify, 00 82 triple DES", FatTokenVerifyCmdDes, nullptr, 8, Cat(Hex("0082000108"), Des2(oldK, r8)),
         FatTokenVerifyCmdDesWithChallenge, nullptr},
        {"change, XOR", nullptr, FatTokenChangeCmdXor, 8, Cat(Cat(Hex("8024000114"), eXor), RetailMac4(skDes, r8, eXor)),
         nullptr, FatTokenChangeCmdXorWithChallenge},
        {"change, no session key", nullptr, FatTokenChangeCmdNoSession, 8,
         Cat(Cat(Hex("8024000114"), ePlain), RetailMac4(oldK, r8, ePlain)), nullptr,
         FatTokenChangeCmdNoSessionWithChallenge},
        {"change, SM4", nullptr, FatTokenChangeCmdSm4, 8,
         Cat(Cat(Hex("8024000114"), eSm4), Sm4Mac4(skSm4Change, ivSm4, eSm4)), nullptr,
         FatTokenChangeCmdSm4WithChallenge},
        {"change, SM4 and SM3", nullptr, FatTokenChangeCmdSm4Sm3, 8,
         Cat(Cat(Hex("8024000134"), eSm3), Sm4Mac4(skSm4Change, ivSm4, eSm3)), nullptr,
         FatTokenChangeCmdSm4Sm3WithChallenge},
    };
    // The remote PIN command's record: the issuer's authorisation, and the
    // reader's parameters, the challenge first.
    const Bytes auth = Hex("A1A2A3"), params = Cat(r8, Hex("FFFF"));
    BlkRemoteAuthTag remote{};
    remote.dataA = auth.data();
    remote.dataALen = static_cast<u32>(auth.size());
    remote.dataB = params.data();
    remote.dataBLen = static_cast<u32>(params.size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        u8 cmd[256];
        u32 n = sizeof cmd;
        g_asked = 0;
        const u32 rc = row.verify ? row.verify(kFatSlot, 1, oldK.data(), 16, cmd, &n)
                                  : row.change(kFatSlot, 1, oldK.data(), 16, newK.data(), 16, cmd, &n);
        ASSERT_EQ(rc, 0u);
        // The request's length is checked by itself, because a form that asked for more bytes than
        // it used would still build the right command.
        EXPECT_EQ(g_asked, row.challenge) << "the challenge it asks for";
        EXPECT_EQ(ToHex(Bytes(cmd, cmd + n)), ToHex(row.expect));
        // A key of another length, and a command buffer too small for it.
        n = sizeof cmd;
        // One length is 15 instead of 16: the key itself for a verify, the new key for a change,
        // where the old key stays valid.
        EXPECT_EQ(row.verify ? row.verify(kFatSlot, 1, oldK.data(), 15, cmd, &n)
                             : row.change(kFatSlot, 1, oldK.data(), 16, newK.data(), 15, cmd, &n),
                  SLOT_ERR_PARAM);
        // One byte less than the command needs. These forms answer with a parameter error, not the
        // small-buffer code the remote command gives.
        n = static_cast<u32>(row.expect.size()) - 1;
        EXPECT_EQ(row.verify ? row.verify(kFatSlot, 1, oldK.data(), 16, cmd, &n)
                             : row.change(kFatSlot, 1, oldK.data(), 16, newK.data(), 16, cmd, &n),
                  SLOT_ERR_PARAM);

        // The form itself over the same challenge, given: no slot 2 asked.
        auto over = [&](u32 challengeLen) {
            // Each call overwrites the length, so the full room is set again before every use of
            // the lambda.
            n = sizeof cmd;
            return row.verifyOver ? row.verifyOver(kFatSlot, 1, r16.data(), challengeLen, oldK.data(), 16, cmd, &n)
                                  : row.changeOver(kFatSlot, 1, r16.data(), challengeLen, oldK.data(), 16,
                                                   newK.data(), 16, cmd, &n);
        };
        g_asked = 0;
        ASSERT_EQ(over(row.challenge), 0u);
        EXPECT_EQ(g_asked, 0u);
        EXPECT_EQ(ToHex(Bytes(cmd, cmd + n)), ToHex(row.expect));
        // Asks with 15 or 7 bytes, depending on the form. The array behind the pointer is longer,
        // so the stated length alone causes the refusal.
        EXPECT_EQ(over(row.challenge - 1), SLOT_ERR_PARAM) << "a challenge of another length";
        if (!row.changeOver) continue;

        // In slot 19: C1 of 80 3B 01 01 is the form's data over the reader's challenge.
        ScopedPatch<FatTokenInstallHooks> in19(
            *FatTokenGetHooks(), [&row](BlkFatTokenHooksTag& t) { t.BuildChangeCmdWithChallenge = row.changeOver; });
        // Drops the 5-byte header, leaving the cryptogram and its MAC, which is what the C1 item
        // must contain.
        const Bytes data = Part(row.expect, 5, row.expect.size() - 5);
        n = sizeof cmd;
        ASSERT_EQ(FatCosBuildRemotePinCmd(kFatSlot, FAT_REMOTE_RECORD_USER_PIN, &remote, oldK.data(), 16, newK.data(),
                                          16, cmd, &n),
                  0u);
        // The items take 6 + 3 bytes besides the form's data. A 20-byte form gives 29 and the
        // 52-byte one gives 61, so both lengths fit in one byte.
        const Bytes items = Cat(Cat(Hex("C00003A1A2A3 C100"), Bytes{static_cast<u8>(data.size())}), data);
        EXPECT_EQ(ToHex(Bytes(cmd, cmd + n)),
                  ToHex(Cat(Cat(Hex("803B0101"), Bytes{static_cast<u8>(items.size())}), items)));
    }

    // The masked reference-2 proof: SM4 under key XOR value over R and 16
    // host bytes; OpenSSL deciphers it back to the challenge.
    const Bytes mask = Hex("A5A5A5A55A5A5A5AF0F0F0F00F0F0F0F");
    // This form takes 32 bytes as its key argument, the key followed by the mask. The 16 bytes of
    // the key alone are refused further down.
    const Bytes both = Cat(oldK, mask);
    u8 cmd[256];
    u32 n = sizeof cmd;
    ASSERT_EQ(FatTokenVerifyCmdRef2Masked(kFatSlot, 2, both.data(), 32, cmd, &n), 0u);
    ASSERT_EQ(n, 5u + 32);
    EXPECT_EQ(g_asked, 16u);
    EXPECT_EQ(ToHex(Bytes(cmd, cmd + 5)), "8082000220");
    EXPECT_EQ(Part(Evp(EVP_sm4_ecb(), false, Xor(oldK, mask), Bytes(cmd + 5, cmd + n)), 0, 16), r16);
    // Deciphering with the unmasked key must not give the challenge. Without this check, a form
    // that ignored the mask in some way could go unnoticed.
    EXPECT_NE(Part(Evp(EVP_sm4_ecb(), false, oldK, Bytes(cmd + 5, cmd + n)), 0, 16), r16) << "the mask counts";
    n = sizeof cmd;
    EXPECT_EQ(FatTokenVerifyCmdRef2Masked(kFatSlot, 2, both.data(), 16, cmd, &n), SLOT_ERR_PARAM);
    // Over a given challenge: the same proof, no slot 2 asked.
    const Bytes given = Hex("00112233445566778899AABBCCDDEEFF");
    g_asked = 0;
    n = sizeof cmd;
    ASSERT_EQ(FatTokenVerifyCmdRef2MaskedWithChallenge(kFatSlot, 2, given.data(), 16, both.data(), 32, cmd, &n), 0u);
    EXPECT_EQ(g_asked, 0u);
    EXPECT_EQ(Part(Evp(EVP_sm4_ecb(), false, Xor(oldK, mask), Bytes(cmd + 5, cmd + n)), 0, 16), given);
    n = sizeof cmd;
    EXPECT_EQ(FatTokenVerifyCmdRef2MaskedWithChallenge(kFatSlot, 2, given.data(), 8, both.data(), 32, cmd, &n),
              SLOT_ERR_PARAM);

    // Without hook slot 2 no form has a challenge.
    ScopedPatch<FatTokenInstallHooks> none(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) { t.GetRandom = nullptr; });
    n = sizeof cmd;
    EXPECT_EQ(FatTokenChangeCmdSm4(kFatSlot, 1, oldK.data(), 16, newK.data(), 16, cmd, &n), QV_ERR_INVALID_DATA);
}

// ---- the remote operations ---------------------------------------------------------------------------

// What the test members of hook slots 20 to 22 were given.
struct RemoteSeen {
    // The pointers are kept to compare addresses, showing that the caller's own objects were
    // handed on. The byte arrays are copies, since they are looked at after the call.
    int calls = 0;
    u32 ref = 0, room = 0, inLen = 0;
    u8 code = 0;
    const void* block = nullptr;
    const void* param = nullptr;
    Bytes value, newPin;
} g_seen;
QvErrorCode g_stepRc = 0;  // what the remote format step answers
Bytes g_stepAnswer;

// A complete command, a 5-byte header announcing 4 bytes of data. Its instruction 2C is what the
// remote fixture's card recognises.
const Bytes kRemoteCmd = Hex("802C0106 04 A1A2A3A4");
u32 TestRemoteUnblock(u32, u32 ref, u8 code, const BlkRemoteAuthTag* block, const u8* value, u32 valueLen,
                      const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    ++g_seen.calls;
    // The room is noted before the length is overwritten with the command's size; the other order
    // would lose what the driver offered.
    g_seen.ref = ref, g_seen.code = code, g_seen.block = block, g_seen.room = *cmdLen;
    g_seen.value.assign(value, value + valueLen);
    g_seen.newPin.assign(newPin, newPin + newLen);
    std::memcpy(cmd, kRemoteCmd.data(), kRemoteCmd.size());
    *cmdLen = static_cast<u32>(kRemoteCmd.size());
    return 0;
}
u32 TestRemoteFormat(u32, u8 code, const BlkRemoteAuthTag* block, const BlkInitTokenParamTag* param, u8* out,
                     u32* outLen)
{
    ++g_seen.calls;
    g_seen.code = code, g_seen.block = block, g_seen.param = param, g_seen.room = *outLen;
    // The answer and its length are written whatever g_stepRc says, so a row can combine a waiting
    // status with an empty answer.
    std::memcpy(out, g_stepAnswer.data(), g_stepAnswer.size());
    *outLen = static_cast<u32>(g_stepAnswer.size());
    return g_stepRc;
}
u32 TestRemoteParams(u32, u8* buffer, u32 inLen, u32* outLen)
{
    ++g_seen.calls;
    g_seen.inLen = inLen;
    g_seen.block = buffer;
    *outLen = 24;
    // A failing status together with a length of 24 lets the test see that both are passed back,
    // and that an error does not wipe the length.
    return QvCardStatus(0x6A88);
}

// Adds a card that answers by the kind of command instead of by script order, because the remote
// operations mix counter reads, the command and a varying number of waits.
class FatRemoteTest : public FatPinTest {
protected:
    BlkRemoteAuthTag block{};
    const Bytes proof = Bytes(64, 0x5A);
    const Bytes value = Hex("000102030405060708090A0B0C0D0E0F"), newPin = Hex("F0E0D0C0B0A090807060504030201000");
    BlkInitTokenParamTag param{};
    // The card's answers: the user PIN's tries left (read before the
    // command, then after it), the command's status and the wait's answer.
    std::vector<u32> left;
    // The position in left, moved on by each read of the counters and set back by ForgetCounters.
    size_t counterReads = 0;
    Reply sent, polled;

    void SetUp() override
    {
        FatPinTest::SetUp();
        // A failed ASSERT in the base set-up returns from that function only, so it has to be
        // looked for before this one goes on.
        if (HasFatalFailure()) return;
        // Opening the file this way empties it, so these lines replace the script the base set-up
        // wrote.
        std::ofstream(ui + "/script") << "0x10004 delay=60000 ok\n* ok\n";
        block.kind = 0;
        block.hashAlg = QV_HASH_SM3;
        block.dataA = proof.data();
        block.dataALen = static_cast<u32>(proof.size());
        param.labelLen = kInitTokenNoLength;
        param.pinLen = kInitTokenNoLength;
        g_seen = RemoteSeen();
        // Returning true means the reply has been filled in. Returning false leaves the command to
        // the card's own handling.
        card.extra = [this](const Bytes& c, Reply* reply) {
            if (c.size() > 5 && c[1] == 0x33 && c[5] == 0xB9) {
                // The index stops at the last entry: with {2, 6} the first read gives 2 and each
                // later one 6. The list must not be empty, or size() - 1 would wrap around.
                const u32 l = left[std::min(counterReads++, left.size() - 1)];
                *reply = PinInfo(1, l);
                return true;
            }
            if (c.size() > 2 && c[1] == 0x2C) return *reply = sent, true;
            if (c[0] == 0xFF) return *reply = polled, true;
            return false;
        };
    }
    void TearDown() override
    {
        // The function holds a pointer to this fixture, so it is taken off before anything else is
        // torn down.
        card.extra = nullptr;
        FatPinTest::TearDown();
    }
    // Makes the next look at the user PIN's counts go to the card and begin again with the first
    // entry of left.
    void ForgetCounters()
    {
        BlkFatTokenCtxTag* ctx = nullptr;
        ASSERT_EQ(FatTokenGetCtx(kFatSlot, &ctx), 0u);
        FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
        counterReads = 0;
    }
    // Counts the waiting commands, those of class FF, from the last mark onwards.
    size_t Polls() const
    {
        size_t n = 0;
        for (size_t i = card.mark; i < card.sent.size(); ++i) n += card.sent[i].bytes[0] == 0xFF;
        return n;
    }
};

// With hook slots 20 to 22 empty, each remote operation answers at once:
// no card command (not even the counters) and no dialog.
TEST_F(FatRemoteTest, EmptySlotsAnswerBeforeAnyCardCommandOrDialog)
{
    // The block, the values and the parameters are all valid at first, so the answers come from
    // the empty slots and from nothing else.
    card.Mark();
    EXPECT_EQ(FatTokenUnblockPinRemote(kFatSlot, 0, &block, value.data(), 16, newPin.data(), 16), QV_ERR_INVALID_DATA);
    EXPECT_EQ(FatTokenInitTokenRemote(kFatSlot, &block, &param, 0, 0), QV_ERR_INVALID_DATA);
    u8 buffer[64];
    u32 len = sizeof buffer;
    EXPECT_EQ(FatTokenGetRemoteAuthParam(kFatSlot, 255, 1, buffer, 0, &len), QV_ERR_INVALID_DATA);
    EXPECT_EQ(card.Since(), 0u);
    EXPECT_EQ(Captured("main"), 0u) << "no UI session was started";
    // A block the card cannot take comes first, whatever the slots hold.
    block.hashAlg = QV_HASH_SHA1;
    // The slots are still empty, yet the codes change to a parameter and a range error. This shows
    // that the block's hash and the application index are checked before the slot.
    EXPECT_EQ(FatTokenUnblockPinRemote(kFatSlot, 0, &block, value.data(), 16, newPin.data(), 16), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenUnblockPinRemote(kFatSlot, 3, &block, value.data(), 16, newPin.data(), 16), SLOT_ERR_RANGE);
}

// Slot 20 gets the buffer, the input length and the answer length as the
// caller gave them, and its answer is the operation's.
TEST_F(FatRemoteTest, RemoteParametersAreTheMembersAnswer)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.RemoteAuthParamHook = TestRemoteParams; });
    u8 buffer[64];
    u32 len = sizeof buffer;
    EXPECT_EQ(FatTokenGetRemoteAuthParam(kFatSlot, 255, 1, buffer, 7, &len), QvCardStatus(0x6A88));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.block, static_cast<const void*>(buffer));
    EXPECT_EQ(g_seen.inLen, 7u);
    EXPECT_EQ(len, 24u);
    // A missing length pointer and an application index other than 255 are refused by the driver
    // itself. The call count stays at 1, so neither request reached the member.
    EXPECT_EQ(FatTokenGetRemoteAuthParam(kFatSlot, 255, 1, buffer, 7, nullptr), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenGetRemoteAuthParam(kFatSlot, 1, 1, buffer, 7, &len), SLOT_ERR_RANGE);
    EXPECT_EQ(g_seen.calls, 1);
}

// The remote unblock: the member's command goes through hook slot 0 under
// the kind-11 dialog; the card's confirmation statuses are waited on; on
// success the user counters are read again and full, on failure they keep
// what the card said before.
TEST_F(FatRemoteTest, RemoteUnblockWaitsOnTheCardsStatusesAndRereadsTheCounters)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.BuildRemoteUnblockCmd = TestRemoteUnblock; });
    // Each row gives the card's status for the command and the answer to the wait; polls is how
    // many waiting commands may follow.
    struct Row {
        const char* name;
        Reply sent, polled;
        QvErrorCode rc;
        size_t polls;
    };
    const Row rows[] = {
        {"no press asked", Ok(), Ok(), 0, 0},
        {"a second confirmation asked (908D)", Sw(0x908D), Ok(), 0, 1},
        {"the tries shown (9093)", Sw(0x9093), Ok(), 0, 1},
        {"the last of that range (90AF)", Sw(0x90AF), Ok(), 0, 1},
        {"90B2", Sw(0x90B2), Ok(), 0, 1},
        {"cancelled on the token", Sw(0x908D), Sw(0x6FF8), SLOT_ERR_CANCELLED, 1},
        {"refused by the card", Sw(0x6982), Ok(), QvCardStatus(0x6982), 0},
        {"not a confirmation status (90B1)", Sw(0x90B1), Ok(), QvCardStatus(0x90B1), 0},
    };
    // The stored terminate requests add up over the rows, so each row expects one more than the
    // row before.
    size_t dialogs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ForgetCounters();
        // The read before the command gives 2 and the one after a success gives 6. The value left
        // in the cache therefore tells whether the second read took place.
        left = {2, 6};
        sent = row.sent, polled = row.polled;
        card.Mark();
        // Status 908D leads to one wait, and its answer decides: a plain success gives 0, while
        // 6FF8 gives the cancelled error. Status 90B1 causes no wait and comes back as the card's
        // error.
        EXPECT_EQ(FatTokenUnblockPinRemote(kFatSlot, 0, &block, value.data(), 16, newPin.data(), 16), row.rc)
            << std::hex;
        EXPECT_EQ(Closed(++dialogs), dialogs) << "the dialog was opened and closed";
        EXPECT_EQ(Polls(), row.polls);
        EXPECT_EQ(ToHex(SentWith(0x2C)), ToHex(kRemoteCmd));
        EXPECT_EQ(ModeOf(0x2C), 4u) << "through hook slot 0";
        u32 maximum = 0, remaining = 0, initial = 0;
        card.Mark();
        ASSERT_EQ(FatTokenGetPinInfo(kFatSlot, 0, 1, &maximum, &remaining, &initial), 0u);
        EXPECT_EQ(card.Since(), 0u) << "from the cache";
        // The mark just above and the absence of commands show that the operation itself refreshed
        // the count; this read only looks it up.
        EXPECT_EQ(remaining, row.rc == 0 ? 6u : 2u);
    }
    // The record holds the last call's values. The arguments are the same in each row, so checking
    // them once after the loop is enough.
    EXPECT_EQ(g_seen.ref, FAT_PIN_REF_USER);
    EXPECT_EQ(g_seen.code, 6u) << "SM3 under the SM2 key family";
    EXPECT_EQ(g_seen.block, static_cast<const void*>(&block));
    EXPECT_EQ(g_seen.value, value);
    EXPECT_EQ(g_seen.newPin, newPin);
    EXPECT_EQ(g_seen.room, 1152u);
}

// The remote initialisation: the member's answer (directly or through the
// wait) must end with 90 00, then the token is read again; the parameters
// reach the member as the caller gave them.
TEST_F(FatRemoteTest, RemoteInitialisationChecksTheAnswerAndRereadsTheToken)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.InitTokenRemoteHook = TestRemoteFormat; });
    // The step's code and answer are what the test member returns; the polled reply matters only
    // for a code that leads to the wait. The last member says whether the token must be read
    // afterwards.
    struct Row {
        const char* name;
        QvErrorCode step;
        Bytes answer;
        Reply polled;
        QvErrorCode rc;
        bool reread;
    };
    const Row rows[] = {
        {"done at once", 0, Hex("9000"), Ok(), 0, true},
        {"a longer answer ending 90 00", 0, Hex("01029000"), Ok(), 0, true},
        {"a longer answer ending 6A 80", 0, Hex("01026A80"), Ok(), SLOT_ERR_INIT_STATUS, false},
        {"9083, the final answer through the wait", QvCardStatus(0x9083), {}, Ok(Hex("AB9000")), 0, true},
        {"9085, a final answer ending 6A 80", QvCardStatus(0x9085), {}, Ok(Hex("AB6A80")), SLOT_ERR_INIT_STATUS, false},
        {"cancelled on the token", QvCardStatus(0x9083), {}, Sw(0x6FF8), SLOT_ERR_CANCELLED, false},
        {"refused by the card", QvCardStatus(0x6982), {}, Ok(), QvCardStatus(0x6982), false},
    };
    size_t dialogs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_stepRc = row.step;
        g_stepAnswer = row.answer;
        polled = row.polled;
        card.Mark();
        // The last two bytes of the final answer decide. 01 02 90 00 is accepted, and 01 02 6A 80
        // gives the initialisation error although the step itself returned 0. After 9083 or 9085
        // the same test applies to the answer from the wait.
        EXPECT_EQ(FatTokenInitTokenRemote(kFatSlot, &block, &param, 1, 2), row.rc) << std::hex;
        EXPECT_EQ(Closed(++dialogs), dialogs);
        // Instruction B0 after the mark shows the token being read again. On a failed or cancelled
        // initialisation no such command may appear.
        EXPECT_EQ(card.Count(0xB0) > 0, row.reread) << "the header read again";
    }
    EXPECT_EQ(g_seen.code, 6u);
    EXPECT_EQ(g_seen.block, static_cast<const void*>(&block));
    EXPECT_EQ(g_seen.param, static_cast<const void*>(&param));
    EXPECT_EQ(g_seen.room, 1024u);
}

// ---- the maps ------------------------------------------------------------------------------------

TEST(FatMaps, SymmetricHashAndHashIndexTables)
{
    // The code starts at 9 because the first expected answer is 0; starting from 0 would hide a
    // call that wrote nothing.
    u8 code = 9;
    u32 block = 0, key = 0;
    ASSERT_EQ(FatSymmAlgToCard(QV_SYMM_3DES_2KEY, &code, &block, &key), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(block, 8u);
    EXPECT_EQ(key, 16u);
    ASSERT_EQ(FatSymmAlgToCard(QV_SYMM_SM4, &code, &block, &key), 0u);
    EXPECT_EQ(code, 8u);
    // The block and key outputs are null in this call, and the unsupported algorithm is still
    // answered with a parameter error.
    EXPECT_EQ(FatSymmAlgToCard(QV_SYMM_RC4, &code, nullptr, nullptr), SLOT_ERR_PARAM);

    // The same hash call depends on the key family: SHA-1 is refused under SM2, where SM3 gives 6,
    // and raw data under RSA gives 127.
    EXPECT_EQ(FatHashAlgToCard(FAT_FAMILY_SM2, QV_HASH_SHA1, &code), SLOT_ERR_PARAM);
    ASSERT_EQ(FatHashAlgToCard(FAT_FAMILY_SM2, QV_HASH_SM3, &code), 0u);
    EXPECT_EQ(code, 6u);
    ASSERT_EQ(FatHashAlgToCard(FAT_FAMILY_RSA, QV_HASH_RAW, &code), 0u);
    EXPECT_EQ(code, 127u);

    // Index -> card byte: 0 C1; 1 and 2 (MD5, SHA-1) refused; 3.. C2 on.
    const int expect[17] = {0xC1, -1, -1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, -1};
    // The loop goes one past the last valid index. Index 3 gives C2 and index 15 gives CE, that is
    // C2 + 12, and index 16 must be refused. The entries are ints so that -1 can mark a refusal
    // beside the byte values.
    for (u32 i = 0; i <= 16; ++i) {
        u8 b = 0;
        const QvErrorCode rc = FatHashIndexToCard(i, &b);
        if (expect[i] < 0) {
            EXPECT_EQ(rc, SLOT_ERR_PARAM) << i;
        } else {
            EXPECT_EQ(rc, 0u) << i;
            EXPECT_EQ(b, expect[i]) << i;
        }
    }
}

}  // namespace
