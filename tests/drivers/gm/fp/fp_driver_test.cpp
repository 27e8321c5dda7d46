// The GM driver's fingerprint operations against a scripted card: what goes
// on the wire (and through which channel), the cached finger list, the
// finger wait with the UI switched off, and the card's answers the driver
// must turn into the right results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/gm/token_fixture.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmTokenFp.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotFp.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"

using namespace gmtest;

namespace {

constexpr u32 kPlain = 0, kSecure = 4;
constexpr QvErrorCode kNotRecognised = 0xE06163CF;

// A record of the card's finger list: l, group id, then id and 16-byte alias
// per finger.
Bytes Group(u8 group, const std::vector<std::pair<u8, std::string>>& fingers)
{
    // The length byte counts the group byte and 17 bytes per finger, but not itself: two fingers
    // give 35. It holds 14 fingers at most, since 15 would make 256 and wrap to 0.
    Bytes r = {static_cast<u8>(1 + 17 * fingers.size()), group};
    for (const auto& f : fingers) {
        r.push_back(f.first);
        // The alias field is zero-padded and need not end in a zero byte; a longer name than 16
        // characters would overrun it.
        Bytes alias(16, 0);
        std::memcpy(alias.data(), f.second.data(), f.second.size());
        r.insert(r.end(), alias.begin(), alias.end());
    }
    return r;
}

// The product profile with PIN caching (field 17) switched as a test wants.
BlkProductCfgTag g_profile;
// Hands out the address of g_profile, so a test that changes a field after SetUp changes what
// later callers see.
u32 TestProfile(const BlkProductCfgTag** out)
{
    *out = &g_profile;
    return 0;
}

class GmFp : public TokenFixture {
protected:
    void SetUp() override
    {
        TokenFixture::SetUp();
        const BlkProductCfgTag* builtIn = nullptr;
        ASSERT_EQ(GetProductConfig(&builtIn), 0u);
        // The built-in profile is copied before the override below is registered. Copying it for
        // every test also undoes a field that an earlier test switched.
        g_profile = *builtIn;
        TokenDrvRegSetTestProductConfig(TestProfile);
        UiClientInit(1, 0, nullptr);  // no dialogs: the finger wait runs on its own
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
        FakeCard& card = FakeCard::Get();
        // The tests below expect these last two bytes, 0102, at the start of the data in their
        // commands.
        card.Queue(Hex("00000000 05 05 05 05 0102"));  // the application's id: 0102
        u32 index = 0;
        ASSERT_EQ(GmTokenAppOpen(kTokenSlot, "APP", &index), 0u);
        app = static_cast<u8>(index);
        // Opening the application has sent commands of its own; without this the counts and
        // positions in Sent() would be off.
        card.sent.clear();
    }
    void TearDown() override
    {
        UiClientFinal();
        TokenDrvRegClearTestOverrides();
        TokenFixture::TearDown();
    }

    static std::vector<SentCommand>& Sent() { return FakeCard::Get().sent; }
    static void Queue(u16 sw, Bytes data = {}) { FakeCard::Get().Queue(sw, std::move(data)); }
    // Tells a poll by its length of eight and its four leading FF bytes; the other four are not
    // looked at.
    static bool IsPoll(const SentCommand& c)
    {
        return c.bytes.size() == 8 && c.bytes[0] == 0xFF && c.bytes[1] == 0xFF && c.bytes[2] == 0xFF &&
               c.bytes[3] == 0xFF;
    }

    BlkGmTokenCtxTag* ctx = nullptr;
    u8 app = 0;
};

TEST_F(GmFp, WrongTypeIsRefusedWithoutACommand)
{
    u8 ids[16];
    u32 count = 16;
    char alias[17];
    u32 len = sizeof alias;
    BlkFpEnumInfoTag info = {};
    u8 value[64];
    u32 valueLen = sizeof value;
    // Nothing is queued, so a command that slipped through would be answered with 9000 and also
    // show in Sent().
    for (u32 type : {1u, 5u, 8u}) {
        EXPECT_EQ(GmTokenFpEnum(kTokenSlot, app, type, ids, &count), SLOT_ERR_PARAM);
        EXPECT_EQ(GmTokenFpGetAlias(kTokenSlot, app, type, 1, alias, &len), SLOT_ERR_PARAM);
        EXPECT_EQ(GmTokenFpEnumAlias(kTokenSlot, app, type, &info), SLOT_ERR_PARAM);
        EXPECT_EQ(GmTokenFpSetAlias(kTokenSlot, app, type, 1, "x"), SLOT_ERR_PARAM);
        EXPECT_EQ(GmTokenFpUnregister(kTokenSlot, app, type, 1), SLOT_ERR_PARAM);
        EXPECT_EQ(GmTokenFpRegister(kTokenSlot, app, type, 1, 0, "x"), SLOT_ERR_PARAM);
        EXPECT_EQ(GmTokenFpVerify(kTokenSlot, app, type, 1, value, &valueLen), SLOT_ERR_PARAM);
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(GmFp, UserListIsCachedTheSecondKindIsNot)
{
    Queue(0x9000, Group(1, {{2, "thumb"}, {5, "index"}}));
    u8 ids[16] = {};
    u32 count = 16;
    ASSERT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_USER, ids, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 5);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].bytes, Hex("80 57 00 81 03 0102 01")) << "group 1 with aliases";
    EXPECT_EQ(Sent()[0].mode, kSecure);

    // Fingers 2 and 5: the alias of 5 is the one stored with 5; from the cache.
    char alias[17] = {};
    u32 len = sizeof alias;
    ASSERT_EQ(GmTokenFpGetAlias(kTokenSlot, app, GM_FP_TYPE_USER, 5, alias, &len), 0u);
    EXPECT_STREQ(alias, "index");
    EXPECT_EQ(len, 6u);
    // The length is capacity on entry and result on return, so it has to be set again: the call
    // before left it at 6.
    len = sizeof alias;
    EXPECT_EQ(GmTokenFpGetAlias(kTokenSlot, app, GM_FP_TYPE_USER, 3, alias, &len), SLOT_ERR_NOT_FOUND);
    EXPECT_EQ(GmTokenFpGetAlias(kTokenSlot, app, GM_FP_TYPE_USER, 10, alias, &len), SLOT_ERR_NOT_FOUND);
    len = 3;
    EXPECT_EQ(GmTokenFpGetAlias(kTokenSlot, app, GM_FP_TYPE_USER, 2, alias, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 6u) << "the alias and its NUL";
    EXPECT_EQ(Sent().size(), 1u) << "the cached list answered";

    // Capacity 2 with three fingers of the second kind, read from the card each time.
    Queue(0x9000, Group(0, {{1, "a"}, {2, "b"}, {3, "c"}}));
    // The count works the same way. With room for 2 the call fails but still reports the 3 fingers
    // there are, so a caller can come back with a larger array.
    count = 2;
    EXPECT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_SECOND, ids, &count), SLOT_ERR_OUTPUT_SMALL);
    EXPECT_EQ(count, 3u);
    // Queued a second time because this kind is read anew at each call; an empty queue would
    // answer 9000 with no record.
    Queue(0x9000, Group(0, {{1, "a"}, {2, "b"}, {3, "c"}}));
    count = 16;
    EXPECT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_SECOND, ids, &count), 0u);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Sent()[2].bytes, Hex("80 57 00 81 03 0102 00"));
    // An empty name marks a cache entry as unused. Entry 0 belongs to the user's fingers, entry 1
    // to the second kind.
    EXPECT_EQ(ctx->image->fpLists[1].name[0], 0) << "only the user's list is cached";
}

TEST_F(GmFp, ACachedListWithAnImpossibleCountIsReadFromTheCardAgain)
{
    Queue(0x9000, Group(1, {{2, "thumb"}}));
    // Room for 255 ids keeps the capacity above the count of 200 planted below, so a driver that
    // believed that count could not be stopped by the output being too small.
    u8 ids[255] = {};
    u32 count = sizeof ids;
    ASSERT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_USER, ids, &count), 0u);
    ASSERT_EQ(Sent().size(), 1u);

    // Another process left a count beyond the ten entries in the shared image.
    ctx->image->fpLists[0].count = 200;
    Queue(0x9000, Group(1, {{2, "thumb"}, {4, "ring"}}));
    count = sizeof ids;
    ASSERT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_USER, ids, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 4);
    EXPECT_EQ(Sent().size(), 2u) << "the card was asked again";
    EXPECT_EQ(ctx->image->fpLists[0].count, 2) << "and its list cached in place of the broken one";
}

TEST_F(GmFp, NothingEnrolledAndTheAliasRecord)
{
    // The card's 6A83 has to come out as success with a count of 0, not as an error.
    Queue(0x6A83);
    u8 ids[16];
    u32 count = 16;
    ASSERT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_SECOND, ids, &count), 0u);
    EXPECT_EQ(count, 0u);

    Queue(0x9000, Group(1, {{7, "sixteen-chars-ab"}}));
    BlkFpEnumInfoTag info;
    // The fill shows which bytes the driver leaves alone. The type is at offset 8, the count at 12
    // and the first entry at 13: four untouched bytes, the finger id at 17, the alias from 18 and
    // its NUL at 34.
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(GmTokenFpEnumAlias(kTokenSlot, app, GM_FP_TYPE_USER, &info), 0u);
    const u8* raw = reinterpret_cast<const u8*>(&info);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[i], 0xA5) << "byte " << i << " is the caller's";
    u32 type;
    std::memcpy(&type, raw + 8, 4);
    EXPECT_EQ(type, GM_FP_TYPE_USER);
    EXPECT_EQ(raw[12], 1);
    EXPECT_EQ(raw[13], 0xA5) << "an entry's first four bytes are the caller's";
    EXPECT_EQ(raw[17], 7);
    // Sixteen characters fill the card's alias field with no zero byte after them, so the driver
    // has to add the terminator itself.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 18)), "sixteen-chars-ab");
    EXPECT_EQ(raw[18 + 16], 0);
}

TEST_F(GmFp, RemovalAndAliasesDropTheCachedList)
{
    Queue(0x9000, Group(1, {{2, "thumb"}}));
    u8 ids[16];
    u32 count = 16;
    ASSERT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_USER, ids, &count), 0u);
    ASSERT_NE(ctx->image->fpLists[0].name[0], 0);

    // No reply is queued here: the fake card's default of 9000 without data is all this command
    // needs.
    ASSERT_EQ(GmTokenFpSetAlias(kTokenSlot, app, GM_FP_TYPE_SECOND, 2, "new"), 0u);
    // Lc counts the 19 data bytes the command carries.
    EXPECT_EQ(Sent().back().bytes, Hex("80 57 0B 01 13 0102 02 6E6577" + std::string(26, '0')));
    EXPECT_EQ(Sent().back().mode, kPlain);
    EXPECT_EQ(ctx->image->fpLists[0].name[0], 0) << "the command names no group: the user's list may have changed";
    EXPECT_EQ(GmTokenFpSetAlias(kTokenSlot, app, GM_FP_TYPE_USER, 2, "seventeen-chars-x"), SLOT_ERR_PARAM);

    // The list has to be cached again first, or the check after the removal would hold without the
    // removal having dropped anything.
    Queue(0x9000, Group(1, {{2, "new"}}));
    ASSERT_EQ(GmTokenFpEnum(kTokenSlot, app, GM_FP_TYPE_USER, ids, &count), 0u);
    ASSERT_NE(ctx->image->fpLists[0].name[0], 0);
    ASSERT_EQ(GmTokenFpUnregister(kTokenSlot, app, GM_FP_TYPE_USER, 2), 0u);
    EXPECT_EQ(Sent().back().bytes, Hex("80 57 04 01 04 0102 01 02"));
    EXPECT_EQ(Sent().back().mode, kSecure);
    EXPECT_EQ(ctx->image->fpLists[0].name[0], 0);
    // Finger id 0xFF sends a different form: P2 is 0 and the data end after the group, so Lc is 3
    // instead of 4.
    ASSERT_EQ(GmTokenFpUnregister(kTokenSlot, app, GM_FP_TYPE_SECOND, 0xFF), 0u);
    EXPECT_EQ(Sent().back().bytes, Hex("80 57 04 00 03 0102 00"));
}

TEST_F(GmFp, RegistrationAnsweredAtOnceNeverPolls)
{
    // With the queue empty the card answers 9000 straight away, so the one command must be all
    // that is sent.
    ASSERT_EQ(GmTokenFpRegister(kTokenSlot, app, GM_FP_TYPE_USER, 4, 0, "ring"), 0u);
    ASSERT_EQ(Sent().size(), 1u);
    const Bytes& c = Sent()[0].bytes;
    ASSERT_GE(c.size(), 13u);
    // Only the start is compared: five header bytes, the application id, group, finger and the
    // four letters of the alias make 13.
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 13), Hex("80 57 02 01 18 0102 01 04 72696E67"));
    EXPECT_EQ(Sent()[0].mode, kSecure);
}

TEST_F(GmFp, RegistrationWaitsForTheFinger)
{
    Queue(0x90E0);          // the card waits for a finger
    Queue(0x90E1);          // touches...
    Queue(0x90E2);
    Queue(0x9000, {0x00});  // stored
    ASSERT_EQ(GmTokenFpRegister(kTokenSlot, app, GM_FP_TYPE_USER, 4, 1, "ring"), 0u);
    ASSERT_EQ(Sent().size(), 4u);
    EXPECT_EQ(Sent()[0].bytes[3], 0x00) << "the form with the extra word";
    // Four replies were queued: the first answered the registration itself, so the polls start at
    // index 1.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(IsPoll(Sent()[i])) << i;
        EXPECT_EQ(Sent()[i].mode, kSecure) << "collected in the channel the command went in";
    }

    // The sensor times out, or the user cancels on the key.
    const struct {
        u16 sw;
        QvErrorCode rc;
    } ends[] = {{0x6FF9, SLOT_ERR_TIMEOUT}, {0x6FF8, SLOT_ERR_CANCELLED}};
    for (const auto& c : ends) {
        // Each case uses up both of its replies, the first on the command and the second on a
        // single poll, so nothing is left over for the next.
        Sent().clear();
        Queue(0x90E0);
        Queue(c.sw);
        EXPECT_EQ(GmTokenFpRegister(kTokenSlot, app, GM_FP_TYPE_USER, 4, 0, "ring"), c.rc);
        EXPECT_EQ(Sent().size(), 2u);
    }
}

TEST_F(GmFp, CancelHookCountsAnIdleSensorAsDone)
{
    const struct {
        u16 sw;
        QvErrorCode rc;
    } cases[] = {{0x9000, 0}, {0x6FF8, 0}, {0x6FFA, 0}, {0x6A80, QvCardStatus(0x6A80)}};
    // 6FF8 ends a registration as cancelled, but here it is success, as is 6FFA. Another error
    // status still reaches the caller.
    for (const auto& c : cases) {
        Sent().clear();
        Queue(c.sw);
        EXPECT_EQ(GmTokenFpPoll(kTokenSlot), c.rc) << std::hex << c.sw;
        ASSERT_EQ(Sent().size(), 1u);
        EXPECT_EQ(Sent()[0].bytes, Hex("80 57 05 00 00"));
        EXPECT_EQ(Sent()[0].mode, kPlain);
    }
}

TEST_F(GmFp, VerificationAttemptsAndTheCachedTries)
{
    // Three attempts, three unrecognised fingers.
    Queue(0x9000, Hex("0005 0005 00"));  // the fingerprint PIN information, read once
    // Each attempt takes two replies, one to the command and one to the poll. The poll's data are
    // a result byte, 01 for a finger not recognised, and the tries left in two bytes, so the last
    // attempt leaves 2.
    for (u16 left : {4, 3, 2}) {
        Queue(0x90E0);
        Queue(0x9000, Bytes{0x01, 0x00, static_cast<u8>(left)});
    }
    u8 value[64];
    u32 len = sizeof value;
    EXPECT_EQ(GmTokenFpVerify(kTokenSlot, app, GM_FP_TYPE_USER, 3, value, &len), kNotRecognised);
    size_t verifies = 0;
    // Sent() also holds the polls and the read of the PIN information, so the verifications are
    // picked out by their second and third bytes.
    for (const SentCommand& c : Sent())
        if (c.bytes.size() > 3 && c.bytes[1] == 0x57 && c.bytes[2] == 0x03) {
            ++verifies;
            EXPECT_EQ(c.bytes, Hex("80 57 03 02 05 0102 01 0000")) << "the long form: PIN caching is on";
            EXPECT_EQ(c.mode, kSecure);
        }
    EXPECT_EQ(verifies, 3u);
    u32 remaining = 0, maximum = 0;
    // No reply is queued for this call, so the numbers have to come from what the driver kept: the
    // maximum from the information read earlier, the tries from the last answer.
    ASSERT_EQ(GmTokenGetPinInfo(kTokenSlot, app, GM_FP_TYPE_USER, &maximum, &remaining, nullptr), 0u);
    EXPECT_EQ(remaining, 2u) << "the tries the card gave with the last one";
    EXPECT_EQ(maximum, 5u);

    // The right finger: the card's value for PIN caching, tries back to the maximum.
    Sent().clear();
    // Result byte 0, tries 5, then the 24 bytes of the value, C0 to D7. Only those 24 may reach
    // the caller, which is why value[0] is C0.
    Bytes answer = {0x00, 0x00, 0x05};
    for (u8 i = 0; i < 24; ++i) answer.push_back(static_cast<u8>(0xC0 + i));
    Queue(0x90E0);
    Queue(0x90E1);
    Queue(0x9000, answer);
    len = sizeof value;
    ASSERT_EQ(GmTokenFpVerify(kTokenSlot, app, GM_FP_TYPE_USER, 1, value, &len), 0u);
    ASSERT_EQ(len, 24u);
    EXPECT_EQ(value[0], 0xC0);
    EXPECT_EQ(value[23], 0xC0 + 23);
    ASSERT_EQ(GmTokenGetPinInfo(kTokenSlot, app, GM_FP_TYPE_USER, &maximum, &remaining, nullptr), 0u);
    EXPECT_EQ(remaining, 5u);

    // A size query, then a blocked finger PIN answered at once.
    Queue(0x90E0);
    Queue(0x9000, answer);
    // With no buffer and a length of 0 the verification still runs and uses both replies; only the
    // value is held back and its size of 24 reported.
    len = 0;
    EXPECT_EQ(GmTokenFpVerify(kTokenSlot, app, GM_FP_TYPE_USER, 1, nullptr, &len), 0u);
    EXPECT_EQ(len, 24u);
    // This status comes with no tries count and without a wait for the finger, yet the tries kept
    // by the driver must drop to 0.
    Queue(0x6983);
    len = sizeof value;
    EXPECT_EQ(GmTokenFpVerify(kTokenSlot, app, GM_FP_TYPE_USER, 1, value, &len), QvCardStatus(0x6983));
    ASSERT_EQ(GmTokenGetPinInfo(kTokenSlot, app, GM_FP_TYPE_USER, &maximum, &remaining, nullptr), 0u);
    EXPECT_EQ(remaining, 0u);
}

TEST_F(GmFp, WithoutPinCachingTheValueStaysEmpty)
{
    // Switched after SetUp, which works because the registered profile is g_profile itself; the
    // next SetUp copies the built-in one over it.
    g_profile.pinCacheMode = 0;
    Queue(0x9000, Hex("0005 0005 00"));
    Queue(0x90E0);
    Bytes answer = {0x00, 0x00, 0x05};
    // Brings the answer to 27 bytes, the three leading ones and 24 of 77, as long as one that
    // carries a value. The length of 0 below thus shows that the driver ignores the extra bytes.
    answer.resize(27, 0x77);
    Queue(0x9000, answer);
    u8 value[64];
    u32 len = sizeof value;
    ASSERT_EQ(GmTokenFpVerify(kTokenSlot, app, GM_FP_TYPE_SECOND, 1, value, &len), 0u);
    EXPECT_EQ(len, 0u);
    // The short form has P2 01 and only the application id and group as data. All commands are
    // searched, since the PIN information and the poll are among them.
    bool shortForm = false;
    for (const SentCommand& c : Sent()) shortForm |= c.bytes == Hex("80 57 03 01 03 0102 00");
    EXPECT_TRUE(shortForm) << "the card is not asked for the value";
}

}  // namespace
