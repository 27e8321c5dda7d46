// The command kit and device interface both token drivers stand on: the
// header forms byte for byte, the refusal of what does not fit, the one send
// path, the sized-copy rule, and the device table a test swaps for a card.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivers/CardCmd.h"
#include "drivers/CardDevice.h"
#include "tests/support/hex.h"

using testhex::Hex;
using Bytes = std::vector<u8>;

namespace {

constexpr u32 kSmall = 16;  // a capacity small enough to overflow in a test
using SmallCmd = card::Cmd<kSmall>;
using BigCmd = card::Cmd<0x10008>;  // room past what an extended Lc carries

// Copies out the command as it stands. The length field is only right after Finish, so the tests
// call that first.
Bytes Built(const SmallCmd& cmd) { return Bytes(cmd.Data(), cmd.Data() + cmd.Length()); }

// ---- header forms ----------------------------------------------------------------------------
struct FormCase {
    // One way of building a command, with the bytes it must give.
    const char* name;
    std::function<void(SmallCmd&)> build;
    const char* bytes;  // after Finish
};

TEST(CardCmd, EachHeaderFormLaysOutItsBytes)
{
    // A short command is four header bytes, a one-byte length and the data: 80 12 01 02, then 02,
    // then A1B2. The extended form writes 00 and a two-byte length instead, so four data bytes
    // give 00 0004. BeginS0 and BeginE0 put the expected answer length in that place and carry no
    // data.
    const std::vector<FormCase> cases = {
        {"short, data", [](SmallCmd& c) { c.BeginS(0x80, 0x12, 0x01, 0x02), c.U16(0xA1B2); }, "80 12 01 02 02 A1B2"},
        {"short, no data", [](SmallCmd& c) { c.BeginS(0x00, 0xA4, 0x00, 0x00); }, "00 A4 00 00 00"},
        {"extended, data", [](SmallCmd& c) { c.BeginE(0x80, 0x34, 0x00, 0x01), c.U32(0x01020304); },
         "80 34 00 01 00 0004 01020304"},
        {"short Le", [](SmallCmd& c) { c.BeginS0(0x00, 0x84, 0x00, 0x00, 8); }, "00 84 00 00 08"},
        {"extended Le", [](SmallCmd& c) { c.BeginE0(0x80, 0xB0, 0x12, 0x34, 0x0400); }, "80 B0 12 34 00 0400"},
        {"tagged, short", [](SmallCmd& c) { c.BeginTagged(false), c.U8(0xBD), c.U8(2), c.U16(0x0201); },
         "80 33 00 00 04 BD 02 0201"},
        {"tagged, extended", [](SmallCmd& c) { c.BeginTagged(true), c.U8(0xE2); }, "80 33 00 00 00 0001 E2"},
        {"zeros and bytes", [](SmallCmd& c) { c.BeginS(0x80, 0x46, 0x03, 0x00), c.Zeros(3), c.Append("AB", 2); },
         "80 46 03 00 05 000000 4142"},
        {"a second Begin starts afresh",
         [](SmallCmd& c) { c.BeginE(0x80, 0x01, 0, 0), c.Zeros(8), c.BeginS0(0x80, 0x02, 0, 0, 0); },
         "80 02 00 00 00"},
    };
    for (const FormCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        SmallCmd cmd;
        fc.build(cmd);
        ASSERT_EQ(cmd.Finish(), 0u);
        EXPECT_EQ(Built(cmd), Hex(fc.bytes));
        // card::Send finishes the command it is given, so one that was finished earlier must come
        // through unchanged.
        ASSERT_EQ(cmd.Finish(), 0u) << "finishing again";
        EXPECT_EQ(Built(cmd), Hex(fc.bytes)) << "gives the same command";
    }
}

TEST(CardCmd, RefusesWhatDoesNotFitInsteadOfCuttingIt)
{
    // The buffer holds 16 bytes. An extended header takes 7 and a short one 5, so the overflowing
    // cases need 7 + 10 = 17, 5 + 16 = 21, 7 + 6 + 4 = 17 and 7 + 9 + 1 + 2 = 19 bytes. The
    // remaining case fails for its null source, not for its size.
    const std::vector<std::pair<const char*, std::function<void(SmallCmd&)>>> cases = {
        {"bytes past the buffer", [](SmallCmd& c) { c.BeginE(0x80, 1, 0, 0), c.Append("0123456789", 10); }},
        {"zeros past the buffer", [](SmallCmd& c) { c.BeginS(0x80, 1, 0, 0), c.Zeros(kSmall); }},
        {"a word past the buffer", [](SmallCmd& c) { c.BeginE(0x80, 1, 0, 0), c.Zeros(6), c.U32(1); }},
        {"data with no source", [](SmallCmd& c) { c.BeginS(0x80, 1, 0, 0), c.Append(nullptr, 1); }},
        {"an Le past the buffer", [](SmallCmd& c) { c.BeginE(0x80, 1, 0, 0), c.Zeros(9), c.U8(0), c.U16(0); }},
    };
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        SmallCmd cmd;
        build(cmd);
        // The building calls are made without looking at any result. An overflow is remembered and
        // reported here, so a caller has to check Finish before using the bytes.
        EXPECT_EQ(cmd.Finish(), QV_APDU_ERR_TOO_LONG);
    }
    SmallCmd cmd;
    cmd.BeginS(0x80, 1, 0, 0);
    // 5 header bytes and 11 zeros fill the 16 exactly.
    cmd.Zeros(kSmall - 5);
    EXPECT_EQ(cmd.Room(), 0u);
    EXPECT_EQ(cmd.Finish(), 0u) << "exactly full fits";
    cmd.Append("", 0);
    EXPECT_EQ(cmd.Finish(), 0u) << "nothing appended is no overflow";
}

TEST(CardCmd, RefusesDataLongerThanItsLcCarries)
{
    // The buffer holds 65544 bytes, more than the 7 + 65536 of the longest command tried here.
    // What gets refused is therefore the length field's limit and not the room.
    BigCmd cmd;
    cmd.BeginS(0x80, 1, 0, 0);
    cmd.Zeros(255);
    EXPECT_EQ(cmd.Finish(), 0u);
    // Data can still be added after Finish, and the next Finish counts it.
    cmd.U8(0);
    EXPECT_EQ(cmd.Finish(), QV_APDU_ERR_TOO_LONG) << "256 bytes under a one-byte Lc";
    // Begin also clears the refusal left by the command before, or the Finish below could not
    // succeed.
    cmd.BeginE(0x80, 1, 0, 0);
    cmd.Zeros(0xFFFF);
    EXPECT_EQ(cmd.Finish(), 0u);
    // Bytes 4 to 6 are the 00 that marks the extended form and the two-byte length.
    EXPECT_EQ(Bytes(cmd.Data() + 4, cmd.Data() + 7), Hex("00 FFFF"));
    cmd.U8(0);
    EXPECT_EQ(cmd.Finish(), QV_APDU_ERR_TOO_LONG) << "65536 bytes under a two-byte Lc";
}

TEST(CardCmd, ByteOrderIsBigEndian)
{
    u8 b[4] = {};
    card::PutBe32(b, 0x01020304);
    EXPECT_EQ(Bytes(b, b + 4), Hex("01020304"));
    EXPECT_EQ(card::GetBe32(b), 0x01020304u);
    card::PutBe16(b, 0xFFEE1234);  // only the low 16 bits are placed
    EXPECT_EQ(Bytes(b, b + 2), Hex("1234"));
    EXPECT_EQ(card::GetBe16(b), 0x1234u);
}

// ---- the send path ----------------------------------------------------------------------------
enum class Route { Plain };

// What the fake transmit saw and what it is to answer. The tests set it up before a send and read
// it afterwards.
struct Wire {
    std::vector<Bytes> sent;
    Bytes answer;
    u32 claimed = 0;     // when non-zero, the length the transmit reports
    u32 roomSeen = 0;    // the capacity it was handed
    bool answerNull = false;
    QvErrorCode rc = 0;  // what the transmit answers
};
// Shared by the send tests, so each one resets it first; otherwise commands and answers from an
// earlier test would remain.
Wire g_wire;

// Plays the card's side of card::Send: records the command, then answers from g_wire.
QvErrorCode Transmit(u32, Route, const u8* command, u32 length, u8* answer, u32* answerLength)
{
    g_wire.sent.emplace_back(command, command + length);
    g_wire.answerNull = answer == nullptr;
    // Read before the length is overwritten below, since the same variable carries the room in and
    // the answer's length out.
    g_wire.roomSeen = *answerLength;
    // The copy is cut to the room offered, so the fake stays inside the buffer even when claimed
    // reports a longer answer.
    const u32 n = g_wire.answer.size() < *answerLength ? static_cast<u32>(g_wire.answer.size()) : *answerLength;
    if (answer != nullptr && n != 0)
        std::memcpy(answer, g_wire.answer.data(), n);
    *answerLength = g_wire.claimed != 0 ? g_wire.claimed : n;
    return g_wire.rc;
}

TEST(CardSend, FinishesSendsAndBoundsTheAnswer)
{
    g_wire = {};
    g_wire.answer = Hex("0A0B0C");
    SmallCmd cmd;
    cmd.BeginS(0x80, 0x26, 0, 0);
    cmd.Append("AB", 2);
    card::Answer<8> a;
    // Under this rule the three bytes pass without any length being stated.
    const card::AnswerRule any{card::Shape::Parsed, 0, 0, {}};
    // The command has not been finished by hand; Send does it.
    ASSERT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, any), 0u);
    ASSERT_EQ(g_wire.sent.size(), 1u);
    EXPECT_EQ(g_wire.sent[0], Hex("80 26 00 00 02 4142")) << "Lc set on the way out";
    EXPECT_EQ(g_wire.roomSeen, 8u) << "the answer buffer's whole room";
    EXPECT_EQ(Bytes(a.data, a.data + a.len), Hex("0A0B0C"));

    card::Answer<8>* none = nullptr;
    const card::AnswerRule nothing{card::Shape::None, 0, 0, {}};
    // The same command goes out a second time, this time with no answer buffer.
    ASSERT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, none, nothing), 0u);
    EXPECT_TRUE(g_wire.answerNull);
    EXPECT_EQ(g_wire.roomSeen, 0u) << "no answer wanted: no room offered";
}

TEST(CardSend, SendsNothingThatDoesNotFit)
{
    g_wire = {};
    SmallCmd cmd;
    cmd.BeginS(0x80, 0x26, 0, 0);
    // 5 header bytes and 16 zeros do not fit in 16.
    cmd.Zeros(kSmall);
    card::Answer<8> a;
    const card::AnswerRule any{card::Shape::Parsed, 0, 0, {}};
    EXPECT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, any), QV_APDU_ERR_TOO_LONG);
    EXPECT_TRUE(g_wire.sent.empty());
}

// ---- the answer's rule ------------------------------------------------------------------------
TEST(CardAnswerRule, AnAnswerOfAnotherShapeDoesNotFit)
{
    using card::Shape;
    constexpr u32 none = card::kNoLength;
    struct Case {
        const char* what;
        card::AnswerRule rule;
        const char* answer;
        // The length the caller expects, or kNoLength when it has none to give.
        u32 expected;
        QvErrorCode want;
    };
    // Fixed wants exactly its first number and Range anything from the first to the second.
    // Expected wants the caller's length, and UpTo anything from its first number to that length.
    // Counted starts with a four-byte count of what follows, so 00000002 AA is one byte short. In
    // a NameList every name ends in 00 and a further 00 ends the list, so 4100 4242 00 00 holds
    // two names and a lone 00 holds none.
    const Case cases[] = {
        {"fixed, whole", {Shape::Fixed, 3, 0, {}}, "010203", none, 0},
        {"fixed, cut", {Shape::Fixed, 3, 0, {}}, "0102", none, QV_APDU_ERR_ANSWER},
        {"fixed, nothing", {Shape::Fixed, 3, 0, {}}, "", none, QV_APDU_ERR_ANSWER},
        {"fixed, longer", {Shape::Fixed, 3, 0, {}}, "01020304", none, QV_APDU_ERR_ANSWER},
        {"range, shortest", {Shape::Range, 2, 3, {}}, "0102", none, 0},
        {"range, longest", {Shape::Range, 2, 3, {}}, "010203", none, 0},
        {"range, below", {Shape::Range, 2, 3, {}}, "01", none, QV_APDU_ERR_ANSWER},
        {"expected, as long", {Shape::Expected, 0, 0, {}}, "0102", 2, 0},
        {"expected, one byte short", {Shape::Expected, 0, 0, {}}, "01", 2, QV_APDU_ERR_ANSWER},
        {"expected, no length given", {Shape::Expected, 0, 0, {}}, "01", none, QV_APDU_ERR_ANSWER},
        {"up to, shorter", {Shape::UpTo, 1, 0, {}}, "01", 4, 0},
        {"up to, longer", {Shape::UpTo, 1, 0, {}}, "0102030405", 4, QV_APDU_ERR_ANSWER},
        {"up to, below its least", {Shape::UpTo, 1, 0, {}}, "", 4, QV_APDU_ERR_ANSWER},
        {"counted, whole", {Shape::Counted, 0, 0, {}}, "00000002 AABB", none, 0},
        {"counted, cut", {Shape::Counted, 0, 0, {}}, "00000002 AA", none, QV_APDU_ERR_ANSWER},
        {"counted, more than counted", {Shape::Counted, 0, 0, {}}, "00000001 AABB", none, QV_APDU_ERR_ANSWER},
        {"counted, no count", {Shape::Counted, 0, 0, {}}, "000000", none, QV_APDU_ERR_ANSWER},
        {"counted, beyond the length expected", {Shape::Counted, 0, 0, {}}, "00000002 AABB", 1, QV_APDU_ERR_ANSWER},
        {"names, two", {Shape::NameList, 0, 0, {}}, "4100 4242 00 00", none, 0},
        {"names, none", {Shape::NameList, 0, 0, {}}, "00", none, 0},
        {"names, without the list's 00", {Shape::NameList, 0, 0, {}}, "4100 4242 00", none, QV_APDU_ERR_ANSWER},
        {"names, cut inside a name", {Shape::NameList, 0, 0, {}}, "4100 42", none, QV_APDU_ERR_ANSWER},
        {"names, nothing", {Shape::NameList, 0, 0, {}}, "", none, QV_APDU_ERR_ANSWER},
        {"names, bytes past the list's end", {Shape::NameList, 0, 0, {}}, "4100 00 42", none, QV_APDU_ERR_ANSWER},
        {"parsed by its builder", {Shape::Parsed, 0, 0, {}}, "01", none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes a = Hex(c.answer);
        // The 0 is the status: the command succeeded, so only the answer's shape decides.
        EXPECT_EQ(card::CheckAnswer(c.rule, 0, a.data(), static_cast<u32>(a.size()), c.expected), c.want);
    }
}

TEST(CardAnswerRule, OnlyTheCommandsOwnNoneStatusesMeanNone)
{
    // The last member lists the card statuses that mean "there is none" for this command, here
    // 6A82 alone.
    const card::AnswerRule file{card::Shape::Fixed, 12, 0, {0x6A82}};
    // Returned as it came, so the caller can tell that nothing is there from an answer that went
    // wrong.
    EXPECT_EQ(card::CheckAnswer(file, QV_SW_NO_FILE, nullptr, 0, card::kNoLength), QV_SW_NO_FILE);
    // These three mean "none" under the items rule below, but not under this one, so they become
    // an answer error instead of reading as an empty result.
    for (u16 other : {0x6A88, 0x6A93, 0x6A94})
        EXPECT_EQ(card::CheckAnswer(file, QvCardStatus(other), nullptr, 0, card::kNoLength), QV_APDU_ERR_ANSWER)
            << std::hex << other << " is none of a thing this command does not look up";
    for (u16 refusal : {0x6F00, 0x6982, 0x6A80, 0x6700})
        EXPECT_EQ(card::CheckAnswer(file, QvCardStatus(refusal), nullptr, 0, card::kNoLength), QvCardStatus(refusal))
            << "a refusal stays the card's word";
    // An error from the device also passes through unchanged.
    EXPECT_EQ(card::CheckAnswer(file, QV_DEV_ERR_GONE, nullptr, 0, card::kNoLength), QV_DEV_ERR_GONE);

    // A rule names as many statuses as its command has for "none", the last
    // of them as well as the first, and a status outside the common list
    // (a card that does not know the command holds nothing of the kind).
    const card::AnswerRule items{card::Shape::Fixed, 28, 0, {0x6A93, 0x6A88, 0x6D00, 0x6E00, 0x6A81, 0x6A94}};
    // With every place filled, the loop below also covers the last one, which a search that
    // stopped early would miss.
    static_assert(sizeof(items.none) / sizeof(items.none[0]) == card::kRuleNoneMax, "every place used");
    for (u16 none : items.none) {
        EXPECT_TRUE(card::NamesNone(items, QvCardStatus(none))) << std::hex << none;
        EXPECT_EQ(card::CheckAnswer(items, QvCardStatus(none), nullptr, 0, card::kNoLength), QvCardStatus(none));
    }
    // The last value has the digits of a listed status but is not wrapped by QvCardStatus, so it
    // does not count as the card's word.
    for (QvErrorCode other : {QvCardStatus(0x6A82), QvCardStatus(0x6F00), QV_DEV_ERR_GONE, QvErrorCode{0},
                              static_cast<QvErrorCode>(0x6A93)})
        EXPECT_FALSE(card::NamesNone(items, other)) << std::hex << other;
}

TEST(CardSend, AnAnswerThatDoesNotFitLeavesNothing)
{
    g_wire = {};
    g_wire.answer = Hex("0A0B0C");
    SmallCmd cmd;
    cmd.BeginS(0x80, 0x26, 0, 0);
    card::Answer<8> a;
    // One byte more than the answer has.
    const card::AnswerRule four{card::Shape::Fixed, 4, 0, {}};
    EXPECT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, four), QV_APDU_ERR_ANSWER);
    EXPECT_EQ(a.len, 0u);
    // The transmit had already written its three bytes into the buffer, so Send has to clear them
    // as well as the length.
    EXPECT_EQ(Bytes(a.data, a.data + 3), Bytes(3, 0)) << "the bytes wiped";
    const card::AnswerRule three{card::Shape::Fixed, 3, 0, {}};
    EXPECT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, three), 0u);
    EXPECT_EQ(Bytes(a.data, a.data + a.len), Hex("0A0B0C"));

    // An answer the room cannot hold is no answer of the command: one the
    // transmit says it wrote past the room, or could not fit.
    const card::AnswerRule any{card::Shape::Parsed, 0, 0, {}};
    // One more than the 8 bytes of room. Had Send accepted this, a.len would point past the end of
    // a.data.
    g_wire.claimed = 9;
    EXPECT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, any), QV_APDU_ERR_ANSWER);
    EXPECT_EQ(a.len, 0u);
    // Back to the honest length, so that the return code alone causes the next refusal.
    g_wire.claimed = 0;
    g_wire.rc = QV_ERR_BUFFER_TOO_SMALL;
    EXPECT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, any), QV_APDU_ERR_ANSWER);
    EXPECT_EQ(a.len, 0u);
    EXPECT_EQ(Bytes(a.data, a.data + 3), Bytes(3, 0)) << "the bytes wiped";
    // A device error stays what it is, and leaves nothing either.
    g_wire.rc = QV_DEV_ERR_GONE;
    // The three bytes would satisfy this rule, so it is the device's error that empties the
    // answer.
    EXPECT_EQ(card::Send(Transmit, 1, Route::Plain, cmd, &a, three), QV_DEV_ERR_GONE);
    EXPECT_EQ(a.len, 0u);
}

// ---- the sized-copy rule ----------------------------------------------------------------------
TEST(CardSizedCopy, FollowsTheBuildersRule)
{
    const u8 src[3] = {1, 2, 3};
    u8 out[4] = {};
    u32 len = 0;
    // Without a length there is nowhere to read the room from or to report the size to.
    EXPECT_EQ(card::SizedCopy(src, 3, out, nullptr), QV_ERR_INVALID_PARAM);
    len = 0;
    EXPECT_EQ(card::SizedCopy(src, 3, nullptr, &len), 0u);
    EXPECT_EQ(len, 3u) << "no output: the length alone";
    len = 2;
    EXPECT_EQ(card::SizedCopy(src, 3, out, &len), QV_APDU_ERR_SMALL);
    EXPECT_EQ(len, 3u) << "too small: the length needed";
    EXPECT_EQ(out[0], 0) << "and nothing copied";
    // The room is 4 and comes back as the 3 bytes copied.
    len = sizeof(out);
    EXPECT_EQ(card::SizedCopy(src, 3, out, &len), 0u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(Bytes(out, out + 3), Hex("010203"));
}

// ---- the device table -------------------------------------------------------------------------
struct Device {
    // Handed out by address and not copied, so a pointer obtained from it is good only until the
    // vector is assigned again.
    Bytes policy;
    bool hasPolicy = false;
    // The one word behind every attribute other than the policy, whichever id is used.
    u32 word = 0;
    u32 lastMode = 0;
};
// Shared by the table's functions and the tests; the fixture resets it before each test.
Device g_dev;

// Notes the mode and answers with no bytes.
u32 DevTransmit(u32, u32 mode, const u8*, u32, u8*, u32* responseLength)
{
    g_dev.lastMode = mode;
    *responseLength = 0;
    return 0;
}
u32 DevGetAttr(u32, u32 id, void* out, u32* size)
{
    // The policy is answered with a pointer to the device's own bytes, every other attribute with
    // a copy of the word. out therefore points to a pointer in the first case and to a u32 in the
    // second.
    if (id == QV_ATTR_POLICY) {
        *static_cast<void**>(out) = g_dev.hasPolicy ? g_dev.policy.data() : nullptr;
        *size = g_dev.hasPolicy ? static_cast<u32>(g_dev.policy.size()) : 0;
        return 0;
    }
    std::memcpy(out, &g_dev.word, sizeof(g_dev.word));
    *size = sizeof(g_dev.word);
    return 0;
}
u32 DevSetAttr(u32, u32, const void* data, u32 size)
{
    // A value of any other size is left out, though the call still reports success.
    if (size == sizeof(g_dev.word))
        std::memcpy(&g_dev.word, data, size);
    return 0;
}
u32 DevPowerOn(u32, u8*, u32* length)
{
    *length = 0;
    return 0;
}
// The entries are matched by position. The table is used by address, as CardDevGetOps returning
// &kDevice shows, so it must outlive its time in place.
const BlkCardDevOpsTag kDevice = {DevTransmit, DevGetAttr, DevSetAttr, DevPowerOn};

class CardDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_dev = {};
        // Setting a table returns the one it replaces. That is the library's own here, because
        // TearDown puts it back after every test.
        library_ = CardDevSetOps(&kDevice);
    }
    // Without this the fake would still be in place for whatever runs next.
    void TearDown() override { CardDevSetOps(nullptr); }
    const BlkCardDevOpsTag* library_ = nullptr;
};

TEST_F(CardDevice, ATestTableStandsInUntilTheLibrarysComesBack)
{
    EXPECT_EQ(CardDevGetOps(), &kDevice);
    u32 answerLength = 0;
    ASSERT_EQ(CardDevTransmit(1, CARD_DEV_MODE_SECURE_SM2, nullptr, 0, nullptr, &answerLength), 0u);
    // The mode reaches the table's function as it was given.
    EXPECT_EQ(g_dev.lastMode, CARD_DEV_MODE_SECURE_SM2);
    EXPECT_EQ(CardDevSetOps(nullptr), &kDevice) << "the replaced table is handed back";
    EXPECT_EQ(CardDevGetOps(), library_) << "NULL puts the library's own back";
    CardDevSetOps(&kDevice);
}

TEST_F(CardDevice, WordsAndBlobs)
{
    ASSERT_EQ(CardDevSetWord(1, QV_ATTR_SET_ENVELOPE, 7), 0u);
    u32 v = 0;
    ASSERT_EQ(CardDevGetWord(1, QV_ATTR_SET_ENVELOPE, &v), 0u);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(CardDevGetWord(1, QV_ATTR_SET_ENVELOPE, nullptr), QV_ERR_INVALID_PARAM);
    // Both start with other values so that the null and the 0 below must have been written by the
    // call.
    void* blob = &v;
    u32 size = 1;
    // The table's function itself answers 0 with a null pointer; it is CardDevGetBlob that turns
    // this into an error.
    EXPECT_EQ(CardDevGetBlob(1, QV_ATTR_POLICY, &blob, &size), QV_DEV_ERR_BAD_ARG) << "no blob";
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(CardDevGetBlob(1, QV_ATTR_POLICY, nullptr, &size), QV_ERR_INVALID_PARAM);
}

TEST_F(CardDevice, ThePolicyWordOrTheFallback)
{
    EXPECT_EQ(CardDevPolicyWord(1, 5), 5u) << "no policy blob";
    g_dev.hasPolicy = true;
    // The word is at offset 272 and ends at 276, so 275 bytes are one too few. The 0xEE filling
    // would show in the result if it were read anyway.
    g_dev.policy.assign(275, 0xEE);
    EXPECT_EQ(CardDevPolicyWord(1, 5), 5u) << "a blob too short for the word";
    g_dev.policy.assign(312, 0);
    const u32 word = 1;
    // Everything around the word is zero, so the 1 can only come from offset 272. It is stored in
    // the machine's own byte order.
    std::memcpy(g_dev.policy.data() + 272, &word, 4);
    EXPECT_EQ(CardDevPolicyWord(1, 5), 1u);
}

}  // namespace
