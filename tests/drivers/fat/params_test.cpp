// The FAT parameters, protect key, reset, the one application, the PIN
// encoding of types 17 and 18, session-key records and driver parameters on
// the in-process card.  The operations that show a confirmation run with
// the scripted tokenui stand-in; each checks the bytes the card got.
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/QvScopedOverride.h"
#include "common/QvSettings.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatSKey.h"
#include "drivers/fat/FatTokenInfo.h"
#include "fat_fixture.h"
#include "slot/ui/QvUiRequest.h"
#include "tests/support/uistub_standin.h"

using namespace fattest;

namespace {

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string Text(const Bytes& b, size_t from, size_t n) { return std::string(b.begin() + from, b.begin() + from + n); }

// The fixture with the stand-in answering every dialog: a confirmation
// stays up until the card gives its final answer.
class FatParamsTest : public FatFixture {
protected:
    std::string ui;
    BlkFatTokenCtxTag* ctx = nullptr;

    void SetUp() override
    {
        ui = testtmp::MakeTempDir("fatparams");
        ASSERT_FALSE(ui.empty());
        FatFixture::SetUp();
        std::ofstream(dir + "/settings", std::ios::app) << uistubtest::StandInSettings(ui, 5000);
        QvSettingsReload();
        std::ofstream(ui + "/script") << "0x10004 delay=60000 ok\n* ok\n";
        const u32 tableId = 0x0F000000u | (static_cast<u32>(getpid()) & 0x00FFFFFFu);
        UiClientInit(0, tableId, nullptr);
        card.Format(Geometry());
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
        u8 wait = 0;
        ASSERT_EQ(FatCosGetParamE1(kFatSlot, &wait), 0u);  // cached: the dialogs' context reads nothing
    }
    void TearDown() override
    {
        UiClientFinal();
        uistubtest::StopStandIns(ui + "/log");
        FatFixture::TearDown();
        testtmp::RemoveTempDir(ui);
    }
    void Setting(const std::string& line)
    {
        std::ofstream(dir + "/settings", std::ios::app) << line << "\n";
        QvSettingsReload();
    }
    // Dialogs closed so far (the stand-in stores each close as it arrives).
    size_t Closed(size_t expect)
    {
        auto count = [&] {
            size_t n = 0;
            if (DIR* d = opendir((ui + "/cap").c_str())) {
                while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("00002-", 0) == 0;
                closedir(d);
            }
            return n;
        };
        for (int i = 0; i < 100 && count() < expect; ++i) usleep(30000);
        return count();
    }
    // The commands of one instruction (and, for 80 33, one item tag) since the script began.
    std::vector<Sent> Sent33(u8 tag) const
    {
        std::vector<Sent> out;
        for (const Sent& s : card.sent)
            if (s.bytes.size() > 5 && s.bytes[1] == 0x33 && s.bytes[5] == tag) out.push_back(s);
        return out;
    }
};

TEST(FatProtectKeyCounter, TwoAsciiDigitsCountUpAndWrapTo01)
{
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {{"00", "01"}, {"09", "10"}, {"41", "42"}, {"98", "99"}, {"99", "01"}};
    for (const Case& c : cases) {
        const u16 from = static_cast<u16>(c.from[0] << 8 | c.from[1]);
        const u16 next = FatProtectKeyCounterNext(from);
        EXPECT_EQ(std::string({static_cast<char>(next >> 8), static_cast<char>(next & 0xFF)}), c.to) << c.from;
    }
    // A card that never held a key answers no digits: the first update is 01.
    EXPECT_EQ(FatProtectKeyCounterNext(0x0000), ('0' << 8) | '1');
    EXPECT_EQ(FatProtectKeyCounterNext(0x0001), ('0' << 8) | '1');
}

// The counter 09 becomes 10 and 99 becomes 01 in the time block after the
// key; the block ends in the tail of the setting; the card's press status
// waits and a cancel on the token comes back as SLOT_ERR_CANCELLED.
TEST_F(FatParamsTest, ProtectKeyUpdateCarriesTheNextCounterTheTimeAndTheTail)
{
    ctx->customerTag = FAT_CUSTOMER_ZQBK;
    BlkFatProtectKeyTag key;
    std::memset(&key, 0, sizeof key);
    key.length = 24;
    for (u32 i = 0; i < 24; ++i) key.key[i] = static_cast<u8>(0xA0 + i);

    // Unset tail: nothing goes to the card.
    card.Script({});
    EXPECT_EQ(FatTokenUpdateProtectKey(kFatSlot, &key), QV_ERR_INVALID_DATA);
    EXPECT_TRUE(card.sent.empty());
    Setting("fat.protect_key_tail = 5A51424B");

    struct Case {
        const char* counter;  // what the card reports
        const char* sent;     // what the update carries
        std::vector<Reply> afterSet;
        QvErrorCode rc;
    };
    const Case cases[] = {
        {"3039", "10", {Ok()}, 0},
        {"3939", "01", {Sw(0x9082), Sw(0x90F0), Ok()}, 0},
        {"3132", "13", {Sw(0x9093), Sw(0x6FF8)}, SLOT_ERR_CANCELLED},
    };
    size_t dialogs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        std::vector<Reply> replies = {Ok(Cat({Hex("D618"), Hex(c.counter), Hex("002E"), Bytes(20, 0)}))};
        replies.insert(replies.end(), c.afterSet.begin(), c.afterSet.end());
        card.Script(replies);
        const time_t before = time(nullptr);
        EXPECT_EQ(FatTokenUpdateProtectKey(kFatSlot, &key), c.rc) << std::hex;
        const time_t after = time(nullptr);
        EXPECT_EQ(Closed(++dialogs), dialogs) << "the dialog closes";
        const std::vector<Sent> set = Sent33(0xD2);
        ASSERT_EQ(set.size(), 1u);
        const Bytes& b = set[0].bytes;
        EXPECT_EQ(set[0].mode, CARD_DEV_MODE_SECURE_SM2) << "the key goes through the secure channel";
        ASSERT_EQ(b.size(), 5u + 2 + 24 + 22);
        EXPECT_EQ(testhex::ToHex(Bytes(b.begin(), b.begin() + 7)), "8033000030d22e");
        EXPECT_EQ(Bytes(b.begin() + 7, b.begin() + 31), Bytes(key.key, key.key + 24));
        EXPECT_EQ(Text(b, 31, 2), c.sent);
        EXPECT_EQ(Text(b, 33, 2), "00");
        // The local date of the call, which may have passed midnight.
        auto date = [](time_t at) {
            char text[15];
            struct tm local;
            localtime_r(&at, &local);
            std::strftime(text, sizeof text, "%Y%m%d", &local);
            return std::string(text);
        };
        const std::string sentDate = Text(b, 35, 8);
        EXPECT_TRUE(sentDate == date(before) || sentDate == date(after))
            << sentDate << ": the local date opens the 14 time digits";
        for (size_t i = 35; i < 49; ++i) EXPECT_TRUE(b[i] >= '0' && b[i] <= '9') << i;
        EXPECT_EQ(testhex::ToHex(Bytes(b.begin() + 49, b.end())), "5a51424b");
    }

    // A key of another length, or a card OS before 512: the key alone.
    key.length = 16;
    card.Script({Ok()});
    EXPECT_EQ(FatTokenUpdateProtectKey(kFatSlot, &key), 0u);
    ASSERT_EQ(card.sent.size(), 1u) << "no information read first";
    EXPECT_EQ(testhex::ToHex(Bytes(card.sent[0].bytes.begin(), card.sent[0].bytes.begin() + 7)), "8033000012d210");

    // Another edition: refused before anything is sent.
    ctx->customerTag = 0x504C5800;
    card.Script({});
    EXPECT_EQ(FatTokenUpdateProtectKey(kFatSlot, &key), SLOT_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(card.sent.empty());
}

TEST_F(FatParamsTest, ProtectKeyInformationReadsTwoWordsHighByteFirst)
{
    BlkFatProtectKeyInfoTag info;
    std::memset(&info, 0xEE, sizeof info);
    card.Script({Ok(Cat({Hex("D618 3039 0102"), Hex("0A0B0C0D0E0F101112131415161718"), Bytes(5, 0)}))});
    ASSERT_EQ(FatTokenGetProtectKeyInfo(kFatSlot, &info), 0u);
    EXPECT_EQ(Val(info.counter), 0x3039u);
    EXPECT_EQ(Val(info.second), 0x0102u);
    EXPECT_EQ(Bytes(info.rest, info.rest + 14), Hex("0A0B0C0D0E0F1011121314151617"));
    EXPECT_EQ(testhex::ToHex(card.sent[0].bytes), "803300001ad618" + std::string(48, '0'));
}

// SetParam shows its dialog at once; the card's press status waits, the
// value is cached for GetParam, and a cancel comes back as such.
TEST_F(FatParamsTest, SetParamConfirmsOnTheTokenAndGetParamReadsItBack)
{
    BlkFatParamTag p = {{0, 0}, 1};
    card.Script({Sw(0x908E), Sw(0x90F0), Ok()});
    EXPECT_EQ(FatTokenSetParam(kFatSlot, &p), 0u);
    EXPECT_EQ(Closed(1), 1u);
    EXPECT_EQ(testhex::ToHex(card.sent[0].bytes), "8033000003e00101");
    EXPECT_EQ(card.sent[0].mode, CARD_DEV_MODE_SECURE_SM2);
    card.Script({});
    BlkFatParamTag got = {{7, 7}, 9};
    EXPECT_EQ(FatTokenGetParam(kFatSlot, &got), 0u);
    EXPECT_EQ(Val(got.value), 1u);
    EXPECT_TRUE(card.sent.empty()) << "answered from the cache";

    p.value = 0;
    card.Script({Sw(0x908E), Sw(0x6FF8)});
    EXPECT_EQ(FatTokenSetParam(kFatSlot, &p), SLOT_ERR_CANCELLED);
    EXPECT_EQ(Closed(2), 2u);
    EXPECT_EQ(FatTokenSetParam(kFatSlot, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(FatTokenGetParam(kFatSlot, nullptr), QV_ERR_INVALID_PARAM);
}

TEST_F(FatParamsTest, GetParamOfACardThatDoesNotAnswerIsOne)
{
    BlkFatCosInfoTag* cos = nullptr;
    ASSERT_EQ(FatCosGetInfo(kFatSlot, &cos), 0u);
    cos->paramCache = 0;
    card.Script({Sw(0x6D00)});
    BlkFatParamTag got = {{0, 0}, 0};
    EXPECT_EQ(FatTokenGetParam(kFatSlot, &got), 0u);
    EXPECT_EQ(Val(got.value), 1u);
}

// The signing time-out goes through the secure channel as D4 and two bytes,
// high first; its press status waits; the card's answer is not mapped.
TEST_F(FatParamsTest, SignTimeOutIsSentAndTheCardsAnswerComesBackUnmapped)
{
    card.Script({Sw(0x9087), Sw(0x90F0), Ok()});
    EXPECT_EQ(FatTokenSet2GSignTimeOut(kFatSlot, 300), 0u);
    EXPECT_EQ(Closed(1), 1u);
    EXPECT_EQ(testhex::ToHex(card.sent[0].bytes), "8033000004d402012c");
    EXPECT_EQ(card.sent[0].mode, CARD_DEV_MODE_SECURE_SM2);
    card.Script({Sw(0x9087), Sw(0x6FF8)});
    EXPECT_EQ(FatTokenSet2GSignTimeOut(kFatSlot, 30), SLOT_ERR_CANCELLED) << "the wait's own answer";
    EXPECT_EQ(Closed(2), 2u);
    card.Script({Sw(0x6A80)});
    EXPECT_EQ(FatTokenSet2GSignTimeOut(kFatSlot, 30), QvCardStatus(0x6A80));
    EXPECT_EQ(Closed(3), 3u);
    card.Script({});
    EXPECT_EQ(FatTokenSet2GSignTimeOut(kFatSlot, 0x10000), SLOT_ERR_PARAM);
    EXPECT_TRUE(card.sent.empty());
}

TEST_F(FatParamsTest, ExtendedParametersAndContextValues)
{
    void* blob = nullptr;
    u32 size = 0;
    ASSERT_EQ(CardDevGetBlob(kFatSlot, QV_ATTR_POLICY, &blob, &size), 0u);
    u8* policy = static_cast<u8*>(blob);
    const u32 one = 1, zero = 0, style = 2, w308 = 0x11223344;
    for (u32 i = 0; i < 4; ++i) std::memcpy(policy + FAT_POLICY_HASH_SUPPORT_AT + 4 * i, &one, 4);
    std::memcpy(policy + FAT_POLICY_HASH_SUPPORT_AT + 8, &zero, 4);  // no SHA-384
    std::memcpy(policy + 272, &style, 4);
    std::memcpy(policy + 308, &w308, 4);
    u8 record[QV_TOKEN_PARAMEX_SIZE];
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(FatTokenGetParamEx(kFatSlot, record), 0u);
    BlkFatParamExTag p;
    std::memcpy(&p, record, sizeof p);
    EXPECT_EQ(Val(p.zero), 0u);
    EXPECT_EQ(Val(p.confirmStyle), 2u);
    EXPECT_EQ(Val(p.cosVersion), 0x0205u);
    EXPECT_EQ(Val(p.vendorId), 0x3A59u);
    EXPECT_EQ(Val(p.productId), 0xC025u);
    EXPECT_EQ(Val(p.unsupportedHash), QV_HASH_SHA384);
    EXPECT_EQ(Val(p.sm3), QV_HASH_SM3);
    EXPECT_EQ(record[32], 0xEE) << "32 bytes and no more";

    u8 values[FAT_CTX_VALUES_SIZE];
    ASSERT_EQ(FatTokenGetCtxValues(kFatSlot, values), 0u);
    EXPECT_EQ(testhex::ToHex(Bytes(values, values + 6)), "593a25c00502");
    EXPECT_EQ(Bytes(values + 6, values + 18), card.deviceId);
    u32 n = 0, w = 0;
    std::memcpy(&n, values + 40, 4);
    std::memcpy(&w, values + 44, 4);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(w, w308);

    // Confirmation style 1: no time-out asked, so no settings hook needed.
    std::memcpy(policy + 272, &one, 4);
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.GetConfirmSettings = nullptr; });
    ASSERT_EQ(FatTokenGetParamEx(kFatSlot, record), 0u);
    std::memcpy(&p, record, sizeof p);
    EXPECT_EQ(Val(p.signTimeout), 0u);
    std::memcpy(policy + 272, &style, 4);
    EXPECT_EQ(FatTokenGetParamEx(kFatSlot, record), QV_ERR_INVALID_DATA);
}

TEST_F(FatParamsTest, ResetAnswersTheCardsAtr)
{
    u8 atr[32];
    u32 n = sizeof atr;
    ASSERT_EQ(FatTokenReset(kFatSlot, atr, &n), 0u);
    EXPECT_EQ(Bytes(atr, atr + n), Hex("3B 02 14 50"));
    n = 2;
    EXPECT_EQ(FatTokenReset(kFatSlot, atr, &n), QV_APDU_ERR_SMALL);
    EXPECT_EQ(n, 4u);
}

TEST_F(FatParamsTest, TheOneApplication)
{
    u32 app = 7, id = 7;
    EXPECT_EQ(FatTokenAppCreate(kFatSlot, "any", nullptr, 0, 0, nullptr, 0, 0, 0, &app), 0u);
    EXPECT_EQ(app, 0u);
    app = 7;
    EXPECT_EQ(FatTokenAppOpen(kFatSlot, "other", &app), 0u);
    EXPECT_EQ(app, 0u);
    EXPECT_EQ(FatTokenAppGetId(kFatSlot, 255, &id), 0u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(FatTokenAppGetId(kFatSlot, 3, &id), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(FatTokenAppClose(kFatSlot, 0), 0u);
    EXPECT_EQ(FatTokenAppClose(kFatSlot, 3), SLOT_ERR_RANGE);
    char names[8] = "keep";
    u32 len = sizeof names;
    EXPECT_EQ(FatTokenAppEnum(kFatSlot, names, &len), 0u);
    EXPECT_EQ(std::string(names), "keep");
    EXPECT_EQ(len, 8u) << "nothing is written";
    EXPECT_EQ(FatTokenAppDelete(kFatSlot, "x"), 0u);
    EXPECT_EQ(FatTokenAppGetInfo(kFatSlot, 0, nullptr), 0xFFFFFFFFu);
}

TEST_F(FatParamsTest, EncodePinTypes17And18ReturnThePinUnchanged)
{
    const Bytes pin = {'1', '2', '3', '4', '5', '6'};
    struct Case {
        u32 type, becomes;
    };
    for (const Case& c : {Case{17, 1}, Case{18, 2}, Case{9, 9}}) {
        u32 type = c.type;
        u8 out[64];
        u32 n = sizeof out;
        ASSERT_EQ(FatTokenEncodePin(kFatSlot, &type, pin.data(), 6, out, &n), 0u) << c.type;
        EXPECT_EQ(type, c.becomes);
        EXPECT_EQ(Bytes(out, out + n), pin) << c.type;
    }
    u32 type = 1;
    u8 key[64];
    u32 n = sizeof key;
    ASSERT_EQ(FatTokenEncodePin(kFatSlot, &type, pin.data(), 6, key, &n), 0u);
    EXPECT_EQ(n, 16u) << "type 1 is hashed into the 16-byte key";
    const Bytes long65(65, '1');
    n = sizeof key;
    type = 17;
    EXPECT_EQ(FatTokenEncodePin(kFatSlot, &type, long65.data(), 65, key, &n), SLOT_ERR_PARAM);
}

// Hook slots 25 and 26 are empty in this configuration; a test table shows
// what the records do with a card that keeps keys.
u32 g_cardHandle = 0x42;
u32 g_imported = 0;
u32 ImportHook(u32, u32, u32, const u8*, u32 len, u32* cardHandle)
{
    g_imported = len;
    *cardHandle = g_cardHandle;
    return 0;
}
u32 FindHook(u32, u32, u32, u32, u32* cardHandle)
{
    *cardHandle = g_cardHandle;
    return 0;
}

TEST_F(FatParamsTest, SessionKeyHandlesAndTheCardKeyInRecordZero)
{
    BlkSKeyDescTag d;
    std::memset(&d, 0, sizeof d);
    d.mode = 3;
    d.symmAlg = QV_SYMM_SM4;
    u32 h = 0;
    const Bytes wrapped(48, 0x77);
    EXPECT_EQ(FatTokenSKeyFind(kFatSlot, 0, 0xFFFF, &d, &h), QV_ERR_INVALID_DATA) << "hook 26 empty";
    EXPECT_EQ(FatTokenSKeyImport(kFatSlot, 0, 0xFFFF, &d, wrapped.data(), 48, &h), QV_ERR_INVALID_DATA)
        << "hook 25 empty";

    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) {
        t.ImportWrappedSKey = ImportHook;
        t.FindSKey = FindHook;
    });
    g_cardHandle = 0x42;
    ASSERT_EQ(FatTokenSKeyImport(kFatSlot, 0, 0xFFFF, &d, wrapped.data(), 48, &h), 0u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(g_imported, 48u);
    FatSKeyRecord* r0 = FatSKeyRecordOf(ctx, 1);
    EXPECT_EQ(Val(r0->keyLen), 0u);
    EXPECT_EQ(Val(r0->cardHandle), 0x42u);
    h = 0;
    ASSERT_EQ(FatTokenSKeyFind(kFatSlot, 0, 0xFFFF, &d, &h), 0u) << "the same key found again";
    EXPECT_EQ(h, 1u);
    // Another card key replaces an idle record 0, not a busy one.
    g_cardHandle = 0x43;
    r0->flags |= FAT_SKEY_STARTED;
    EXPECT_EQ(FatTokenSKeyFind(kFatSlot, 0, 0xFFFF, &d, &h), SLOT_ERR_RANGE);
    EXPECT_EQ(Val(r0->cardHandle), 0x42u);
    r0->flags &= ~FAT_SKEY_STARTED;
    ASSERT_EQ(FatTokenSKeyFind(kFatSlot, 0, 0xFFFF, &d, &h), 0u);
    EXPECT_EQ(Val(r0->cardHandle), 0x43u);
    d.mode = 1;
    EXPECT_EQ(FatTokenSKeyFind(kFatSlot, 0, 0xFFFF, &d, &h), SLOT_ERR_PARAM) << "only card keys are found";

    // Host keys take records 1..15; handle 17 and a free record are errors.
    const Bytes value(16, 0x31);
    for (u32 i = 0; i < 15; ++i) {
        ASSERT_EQ(FatTokenSKeyImport(kFatSlot, 0, 0xFFFF, &d, value.data(), 16, &h), 0u) << i;
        EXPECT_EQ(h, i + 2);
    }
    EXPECT_EQ(FatTokenSKeyImport(kFatSlot, 0, 0xFFFF, &d, value.data(), 16, &h), SLOT_ERR_NO_FREE);
    EXPECT_EQ(FatTokenSKeyImport(kFatSlot, 0, 0xFFFF, &d, value.data(), 15, &h), SLOT_ERR_PARAM) << "key length";
    EXPECT_EQ(FatTokenSKeyDestroy(kFatSlot, 0, 0xFFFF, 17), SLOT_ERR_RANGE);
    EXPECT_EQ(FatTokenSKeyDestroy(kFatSlot, 0, 0xFFFF, 0), SLOT_ERR_RANGE);
    EXPECT_EQ(FatTokenSKeyDestroy(kFatSlot, 0, 3, 5), SLOT_ERR_NOT_FOUND) << "another owner";
    EXPECT_EQ(FatTokenSKeyDestroy(kFatSlot, 0, 0xFFFF, 5), 0u);
    EXPECT_EQ(FatTokenSKeyDestroy(kFatSlot, 0, 0xFFFF, 5), SLOT_ERR_NOT_FOUND) << "a free record";
    EXPECT_EQ(FatTokenSKeyDestroy(kFatSlot, 4, 0xFFFF, 6), SLOT_ERR_RANGE) << "application 4";
    // A container must hold the key pair (this card's file system has no
    // container table at all).
    d.keySpec = 1;
    EXPECT_NE(FatTokenSKeyImport(kFatSlot, 0, 1, &d, value.data(), 16, &h), 0u);
    d.keySpec = 3;
    EXPECT_EQ(FatTokenSKeyImport(kFatSlot, 0, 1, &d, value.data(), 16, &h), SLOT_ERR_PARAM);
}

TEST_F(FatParamsTest, DriverParameters9And10)
{
    const u32 v = 0xA5;
    EXPECT_EQ(FatTokenSetDrvParam(kFatSlot, 9, reinterpret_cast<const u8*>(&v), 4, 0), 0u);
    u8 out[4] = {};
    EXPECT_EQ(FatTokenGetDrvParam(kFatSlot, 9, out, 4), 0u);
    u32 got = 0;
    std::memcpy(&got, out, 4);
    EXPECT_EQ(got, v);
    EXPECT_EQ(FatTokenGetDrvParam(kFatSlot, 9, out, 3), SLOT_ERR_OUTPUT_SMALL);
    EXPECT_EQ(FatTokenGetDrvParam(kFatSlot, 10, out, 4), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenSetDrvParam(kFatSlot, 9, reinterpret_cast<const u8*>(&v), 3, 0), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenSetDrvParam(kFatSlot, 8, reinterpret_cast<const u8*>(&v), 4, 0), SLOT_ERR_PARAM);
    // Id 10 records a container's certificate: this card's file system has
    // no container table (the end-to-end test lists a real one).
    const u32 block[3] = {0, 1, 2};
    EXPECT_NE(FatTokenSetDrvParam(kFatSlot, 10, reinterpret_cast<const u8*>(block), 12, 0), 0u);
    EXPECT_EQ(FatTokenSetDrvParam(kFatSlot, 10, reinterpret_cast<const u8*>(block), 8, 0), SLOT_ERR_PARAM);
}

}  // namespace
