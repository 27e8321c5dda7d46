// Display-and-confirm signing on the in-process card: how a message is cut
// into the card's commands (the protocol's own cut, the separator and the
// field-name editions), what the first command carries, and the codes of
// the paths that end early.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "drivers/fat/FatDisplay.h"
#include "drivers/fat/FatErrors.h"
#include "cnt_fixture.h"
#include "tests/support/threads.h"

using namespace fattest;

namespace {

// One display-signing command as the card saw it.
struct Seen {
    u8 p1 = 0, p2 = 0;
    Bytes names;  // item B1 (field-name edition)
    Bytes state;  // item C1
    Bytes count;  // the 5 bytes after C2's length, with a state
    Bytes text;
};

// Undoes the command layout: seven header bytes (class, instruction, P1, P2, a zero and a two-byte
// length), then the data. Commands that open a message carry tagged items before the text; middle
// and last ones carry text alone.
Seen Parse(const Bytes& c)
{
    Seen s;
    s.p1 = c[2], s.p2 = c[3];
    size_t at = 7;
    if (s.p1 == 0x01 || s.p1 == 0x04 || s.p1 == 0x81) {
        // B1 is optional and comes before the other items. Its length takes two bytes, so the item
        // fills 3 + l bytes.
        if (c[at] == 0xB1) {
            const size_t l = static_cast<size_t>(c[at + 1]) << 8 | c[at + 2];
            s.names.assign(c.begin() + at + 3, c.begin() + at + 3 + l);
            at += 3 + l;
        }
        EXPECT_EQ(c[at], 0xC0);
        // C0 is stepped over whole: tag, one length byte and two bytes of value.
        at += 4;
        EXPECT_EQ(c[at], 0xC1);
        const size_t n = c[at + 1];
        s.state.assign(c.begin() + at + 2, c.begin() + at + 2 + n);
        at += 2 + n;
        EXPECT_EQ(c[at], 0xC2);
        const size_t l = static_cast<size_t>(c[at + 1]) << 8 | c[at + 2];
        // C2's length includes the five count bytes when there is a state. With three bytes of
        // text it is 5 + 3 = 8.
        EXPECT_EQ(l, c.size() - at - 3) << "C2 covers the rest of the command";
        at += 3;
        // The count is present only when C1 is not empty; without this test the first five bytes
        // of text would be taken for it.
        if (n) {
            s.count.assign(c.begin() + at, c.begin() + at + 5);
            at += 5;
        }
    }
    s.text.assign(c.begin() + at, c.end());
    return s;
}

// What a test expects of one command: its P1 and the bytes of message text in it. Items such as
// the field names are not part of the length.
struct Piece {
    u8 mode;
    u32 length;
};

// Holds one RSA and one SM2 container on the in-process card. A test calls Describe to fill
// message and desc, then Sign, then looks at the commands through Pieces or ExpectPieces. Scripted
// replies are used up first; after them the card behaves as if it signed without a press.
class FatDisplayTest : public FatCntFixture {
protected:
    u32 rsa = 0, sm2 = 0;
    std::deque<Reply> replies;  // the 80 38 answers; signature when none is left
    const Bytes signature = Bytes(64, 0x5A);  // the SM2 key's; the RSA key's is 256 bytes
    static Bytes SignatureOn(bool onSm2) { return Bytes(onSm2 ? 64 : 256, 0x5A); }
    Bytes message;
    BlkSignDescTag desc;

    void SetUp() override
    {
        FatCntFixture::SetUp();
        card.extra = [this](const Bytes& c, Reply* r) {
            if (c.size() > 3 && c[0] == 0x80 && c[1] == 0x38) {
                if (!replies.empty()) {
                    *r = replies.front();
                    replies.pop_front();
                } else {
                    // Only a single command (01) or the last piece (06) brings a signature. First
                    // and middle pieces get a bare 9000.
                    const bool answers = c[2] == 0x01 || c[2] == 0x06;
                    // Called for every unscripted piece, even where the result is not sent,
                    // because the key is named in the first piece and the signature is due at the
                    // last.
                    const Bytes sig = Signature(c);  // the key of the signing, as its first piece names it
                    *r = answers ? Ok(sig) : Ok();
                }
                return true;
            }
            // Everything but 80 38 goes on to the fixture's key commands; without that the
            // containers and keys below could not be made.
            return KeyCommand(c, r);
        };
        // Both containers get a key pair under key number 2 only. Number 1 stays empty, which the
        // missing-key check relies on.
        ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "rsa", &rsa), 0u);
        ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(rsa), 2, QV_ASYM_RSA, 2048, 0), 0u);
        ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "sm2", &sm2), 0u);
        ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(sm2), 2, QV_ASYM_SM2, 256, 0), 0u);
    }

    // Rebuilds message and desc from nothing, so a test may call it again between signings. The
    // text repeats the alphabet, which makes a lost, doubled or swapped piece show up in the
    // joined text.
    void Describe(u32 hashAlg, u32 length, bool zFlag = false, u32 stateLength = 0, u32 hashed = kSignDescNoCount)
    {
        message.resize(length);
        for (u32 i = 0; i < length; ++i) message[i] = static_cast<u8>('a' + i % 26);
        std::memset(&desc, 0, sizeof desc);
        desc.type = 2;
        desc.hashAlg = hashAlg;
        desc.charSet = kSignDescNoCharSet;
        desc.sm2ZFlag = zFlag ? 1 : 0;
        std::memcpy(desc.userId, "1234567812345678", 16);
        desc.userIdLen = 16;
        std::memset(desc.value, 0x77, stateLength);
        desc.valueLen = stateLength;
        desc.hashedCount = hashed;
        // The description points into message and holds no copy. A test that assigns or resizes
        // message afterwards must set this pointer again.
        desc.data = message.data();
        desc.dataLen = length;
        std::strcpy(desc.displayText, "Pay 100.00 to ACME");
    }

    QvErrorCode Sign(u32 cnt, u8* sig, u32* sigLen)
    {
        // Commands counts from this mark, so the commands of an earlier signing or of the key
        // set-up are not seen as pieces of this one.
        card.Mark();
        return FatTokenCntSignHashEx(kFatSlot, 0, static_cast<u16>(cnt), 2, &desc, sig, sigLen);
    }

    std::vector<Seen> Pieces()
    {
        std::vector<Seen> out;
        for (const Sent& s : Commands(0x38)) {
            EXPECT_EQ(s.mode, 4u) << "display signing goes through the hook transmit";
            out.push_back(Parse(s.bytes));
        }
        return out;
    }

    // The pieces carry the message, in order, once.
    void ExpectPieces(const std::vector<Piece>& expected)
    {
        const std::vector<Seen> seen = Pieces();
        // A wrong number of pieces ends this helper at once, because the loop below indexes
        // expected by the position in seen. It does not end the calling test.
        ASSERT_EQ(seen.size(), expected.size());
        Bytes joined;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].p1, expected[i].mode) << "piece " << i;
            EXPECT_EQ(seen[i].text.size(), expected[i].length) << "piece " << i;
            // P2 carries the hash code in the opening command only; the pieces that follow must
            // leave it zero.
            if (seen[i].p1 == FAT_SIGN_MIDDLE || seen[i].p1 == FAT_SIGN_LAST) {
                EXPECT_EQ(seen[i].p2, 0u);
            }
            joined.insert(joined.end(), seen[i].text.begin(), seen[i].text.end());
        }
        EXPECT_EQ(joined, message);
    }
};

TEST_F(FatDisplayTest, MessagesAreCutAsTheTableSays)
{
    struct Case {
        const char* name;
        bool onSm2;
        u32 hashAlg;
        bool zFlag;
        u32 stateLength;
        u32 length;
        u8 card;  // P2 of the first command
        std::vector<Piece> pieces;
    };
    // First pieces hold up to 1920 bytes and later ones up to 1984, always in whole hash blocks
    // until the last. With SHA-256, 6000 = 1920 + 2 x 1984 + 112. 1984 is not a multiple of
    // SHA-512's 128, so there the middle pieces stay at 1920. An SM2 user id without a saved state
    // takes 32 bytes off the first piece, 1920 - 32 = 1888, as the 32-byte Z value is hashed ahead
    // of the text. A saved state already covers it, and 1900 bytes fit in one command.
    const Case cases[] = {
        {"1920 bytes in one command", false, QV_HASH_SHA256, false, 0, 1920, 1, {{1, 1920}}},
        {"1921 bytes with SHA-256", false, QV_HASH_SHA256, false, 0, 1921, 1, {{4, 1920}, {6, 1}}},
        {"SM2 with a user id, no saved state", true, QV_HASH_SM3, true, 0, 1900, 6, {{4, 1888}, {6, 12}}},
        {"SM2 without a user id", true, QV_HASH_SM3, false, 0, 1900, 6, {{1, 1900}}},
        {"SM2 with a user id and a saved state", true, QV_HASH_SM3, true, 32, 1900, 6, {{1, 1900}}},
        {"6000 bytes with SHA-256", false, QV_HASH_SHA256, false, 0, 6000, 1,
         {{4, 1920}, {5, 1984}, {5, 1984}, {6, 112}}},
        {"6000 bytes with SHA-512", false, QV_HASH_SHA512, false, 64, 6000, 3,
         {{4, 1920}, {5, 1920}, {5, 1920}, {6, 240}}},
        {"an empty message", false, QV_HASH_SHA1, false, 0, 0, 0, {{1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A saved state needs a count of the bytes it covers. 128 is a whole number of blocks for
        // each hash used here; without a state the no-count value is given.
        Describe(c.hashAlg, c.length, c.zFlag, c.stateLength, c.stateLength ? 128 : kSignDescNoCount);
        u8 sig[512];
        // The call writes the signature's length back, so the buffer size has to be set anew for
        // each case.
        u32 len = sizeof sig;
        ASSERT_EQ(Sign(c.onSm2 ? sm2 : rsa, sig, &len), 0u) << std::hex;
        EXPECT_EQ(Bytes(sig, sig + len), SignatureOn(c.onSm2));
        ExpectPieces(c.pieces);
        const std::vector<Seen> seen = Pieces();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].p2, c.card);
        EXPECT_EQ(seen[0].state, Bytes(c.stateLength, 0x77));
        // With a saved state the byte count it covers follows, high byte first.
        EXPECT_EQ(seen[0].count, c.stateLength ? Hex("00000080 00") : Bytes());
    }
}

TEST_F(FatDisplayTest, TheFirstCommandIsLaidOutByteForByte)
{
    // Three letters, a 32-byte state and a count of 64 fill each item that a command without field
    // names can have.
    Describe(QV_HASH_SHA256, 3, false, 32, 64);
    u8 sig[512];
    u32 len = sizeof sig;
    ASSERT_EQ(Sign(rsa, sig, &len), 0u);
    const std::vector<Sent> sent = Commands(0x38);
    ASSERT_EQ(sent.size(), 1u);
    // The data length 0x31 is 49: 4 bytes of C0, 2 + 32 of C1, 3 of C2's head and the 8 it
    // announces. Those 8 are the count 00000040, a zero byte and "abc". The 64 characters '7' read
    // as 32 bytes of 0x77.
    EXPECT_EQ(sent[0].bytes, Hex("80380101 00 0031 C002 9000 C120" + std::string(64, '7') + "C2 0008 00000040 00 616263"));
}

TEST_F(FatDisplayTest, PathsThatEndEarly)
{
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        QvErrorCode rc;
        size_t commands;  // 80 38 commands sent
    };
    // Status 6FEB gives the signature error whichever piece it meets. A status without a meaning
    // of its own here, such as 6985, comes back wrapped by QvCardStatus.
    const Case cases[] = {
        {"the token cannot show the first piece", {Sw(0x6FEB)}, SLOT_ERR_SIGNATURE, 1},
        {"the token cannot show a middle piece", {Ok(), Sw(0x6FEB)}, SLOT_ERR_SIGNATURE, 2},
        {"another card error on a piece", {Ok(), Ok(), Sw(0x6985)}, QvCardStatus(0x6985), 3},
        {"cancelled at once", {Ok(), Ok(), Ok(), Sw(0x6FF8)}, SLOT_ERR_CANCELLED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 6000 bytes with SHA-256 make four pieces, so the position of the failing reply is also
        // the number of commands expected: nothing may follow a refusal. The fourth reply answers
        // the last piece.
        Describe(QV_HASH_SHA256, 6000);
        replies.assign(c.replies.begin(), c.replies.end());
        u8 sig[512];
        u32 len = sizeof sig;
        EXPECT_EQ(Sign(rsa, sig, &len), c.rc) << std::hex;
        EXPECT_EQ(Commands(0x38).size(), c.commands);
        replies.clear();
    }
}

TEST_F(FatDisplayTest, TheSignatureComesWithThePress)
{
    // 100 bytes fit in one command, so a single 908C is enough to put the signing into its wait.
    Describe(QV_HASH_SM3, 100);
    // Differs from the signature the card gives at once, so a match proves that the bytes came
    // from the poll.
    const Bytes late(64, 0x3C);
    struct Case {
        const char* name;
        std::vector<Reply> polls;
        QvErrorCode rc;
    };
    const Case cases[] = {
        {"pressed after a wait", {Sw(0x90F0), Ok(late)}, 0},
        {"cancelled on the token", {Sw(0x90F0), Sw(0x6FF8)}, SLOT_ERR_CANCELLED},
        {"timed out", {Sw(0x6FF9)}, SLOT_ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The signing command asks for the press; the polls (the control
        // block FF FF FF FF ...) bring the outcome.
        replies = {Sw(0x908C)};
        card.extra = [this, &c](const Bytes& cmd, Reply* r) {
            // The counter is static inside the lambda and therefore shared by the handlers of all
            // three cases. The signing command sets it back to zero, which starts each case at its
            // first poll.
            static size_t poll = 0;
            if (cmd.size() > 3 && cmd[0] == 0x80 && cmd[1] == 0x38) {
                poll = 0;
                *r = replies.empty() ? Ok(signature) : replies.front();
                if (!replies.empty()) replies.pop_front();
                return true;
            }
            // A poll beyond the script gets 6F00, which no case expects. Polling on after a final
            // answer thus fails the test and cannot loop on.
            if (cmd.size() == 8 && cmd[0] == 0xFF && cmd[1] == 0xFF) {
                *r = poll < c.polls.size() ? c.polls[poll++] : Sw(0x6F00);
                return true;
            }
            return KeyCommand(cmd, r);
        };
        u8 sig[128];
        u32 len = sizeof sig;
        EXPECT_EQ(Sign(sm2, sig, &len), c.rc) << std::hex;
        if (c.rc == 0) {
            EXPECT_EQ(Bytes(sig, sig + len), late);
        }
    }
}

TEST_F(FatDisplayTest, NothingIsSentWithoutAMemberAKeyOrACardCode)
{
    Describe(QV_HASH_SHA256, 10);
    u8 sig[512];
    u32 len = sizeof sig;
    {
        // The patch lasts for the enclosing braces only. The second block therefore starts with
        // DisplaySign in place again and tests the empty settings member alone.
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                                [](BlkFatTokenHooksTag& t) { t.DisplaySign = nullptr; });
        EXPECT_EQ(Sign(rsa, sig, &len), QV_ERR_INVALID_DATA);
    }
    {
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                                [](BlkFatTokenHooksTag& t) { t.GetConfirmSettings = nullptr; });
        EXPECT_EQ(Sign(rsa, sig, &len), QV_ERR_INVALID_DATA);
    }
    // The containers have a key under number 2 only, so number 1 is a valid choice with nothing
    // behind it.
    EXPECT_EQ(FatTokenCntSignHashEx(kFatSlot, 0, static_cast<u16>(rsa), 1, &desc, sig, &len), SLOT_ERR_MISSING)
        << "no exchange key";
    EXPECT_EQ(FatTokenCntSignHashEx(kFatSlot, 3, static_cast<u16>(rsa), 2, &desc, sig, &len), SLOT_ERR_RANGE);
    // The signature's size, asked or too small a buffer, before anything is sent.
    u32 need = 0;
    // A null buffer asks for the size: the call succeeds and reports 256 bytes, which is 2048
    // bits.
    EXPECT_EQ(FatTokenCntSignHashEx(kFatSlot, 0, static_cast<u16>(rsa), 2, &desc, nullptr, &need), 0u);
    EXPECT_EQ(need, 256u);
    // One byte less than an SM2 signature needs. The call fails but still writes the needed 64
    // into the length.
    need = 63;
    EXPECT_EQ(FatTokenCntSignHashEx(kFatSlot, 0, static_cast<u16>(sm2), 2, &desc, sig, &need), SLOT_ERR_OUTPUT_SMALL);
    EXPECT_EQ(need, 64u);
    len = sizeof sig;
    desc.hashAlg = QV_HASH_SHA1;
    EXPECT_EQ(Sign(sm2, sig, &len), SLOT_ERR_PARAM) << "SM2 signs with SM3 or SHA-256 only";
    Describe(QV_HASH_SHA256, 10, false, 300, 64);
    EXPECT_EQ(Sign(rsa, sig, &len), SLOT_ERR_PARAM) << "a state longer than its item";
    EXPECT_TRUE(Commands(0x38).empty());
}

// ---- the separator edition ---------------------------------------------------------------------------

// A message of fields "name=value" joined by "~|~", each field a fixed size.
Bytes Fields(u32 total, u32 field)
{
    Bytes m;
    // The separator goes in before each field except the first. Fields of 100 bytes put separators
    // at 100, 203, 306 and so on, 103 apart.
    while (m.size() < total) {
        if (!m.empty()) m.insert(m.end(), {'~', '|', '~'});
        // Fields hold capital letters only, so neither '~' nor '|' can turn up inside one and add
        // a separator by chance.
        for (u32 i = 0; i < field && m.size() < total; ++i) m.push_back(static_cast<u8>('A' + i % 26));
    }
    // A separator inserted just below total can run up to two bytes past it; the resize cuts the
    // message back to its exact size.
    m.resize(total);
    return m;
}

TEST(FatSignPlanTest, SeparatorCuts)
{
    // Both messages are longer than the first window of 1920 bytes. The single separator at 1900
    // lies inside that window, so the two differ only in whether one is found.
    Bytes noSeparator(2000, 'x');
    Bytes oneSeparator(2000, 'x');
    std::memcpy(&oneSeparator[1900], "~|~", 3);
    Bytes openEnd = Fields(4000, 1000);  // separators at 1000, 2003, 3006
    // Puts the first two bytes of a separator at the very end of the first window. The byte at
    // 1920 stays a letter: the window's ending alone decides the step back, not a whole separator.
    openEnd[1918] = '~';
    openEnd[1919] = '|';
    struct Case {
        const char* name;
        Bytes msg;
        QvErrorCode rc;
        std::vector<FatSignPiece> plan;
    };
    // A piece is mode, offset and length. For 1600 bytes the last separator is at 100 + 14 x 103 =
    // 1542, and the block boundary under it is 1536. In the last case the first window steps back
    // from 1920 to 1856; from there the last separator is at 3006 - 1856 = 1150, so 17 blocks or
    // 1088 bytes go next.
    const Case cases[] = {
        // Separators at 100 + 103k: the first window's last at 1854 (d 1792);
        // the window from 1792 has its last at 1913 (d 1856); 1352 remain.
        {"fields of 100: cut at the block under the last separator", Fields(5000, 100), 0,
         {{4, 0, 1792}, {5, 1792, 1856}, {6, 3648, 1352}}},
        {"no separator in the first window", noSeparator, SLOT_ERR_SIGNATURE, {}},
        {"one separator: the whole window goes", oneSeparator, 0, {{4, 0, 1920}, {6, 1920, 80}}},
        {"a short message of 1600 bytes", Fields(1600, 100), 0, {{4, 0, 1536}, {6, 1536, 64}}},
        {"a short message with one separator only", Fields(1600, 1000), SLOT_ERR_SIGNATURE, {}},
        {"a window ending in ~| steps back a block", openEnd, 0, {{4, 0, 1856}, {5, 1856, 1088}, {6, 2944, 1056}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FatSignPiece> plan;
        EXPECT_EQ(FatSignPlanSeparated(c.msg.data(), static_cast<u32>(c.msg.size()), &plan), c.rc) << std::hex;
        // A refused message has no plan to compare, so the plan is looked at only after success.
        if (c.rc == 0) {
            EXPECT_EQ(plan, c.plan);
        }
    }
}

TEST(FatSignPlanTest, FieldNameCuts)
{
    // Builds a message of 'v' bytes with both name lists in it, beginning at namesAt with the one
    // given. The 'v' bytes after the lists matter too, as L runs from namesAt to the end of the
    // message.
    auto named = [](u32 total, u32 namesAt, const char* first) {
        Bytes m(total, 'v');
        // "_field_" is seven characters long, so the character at index 7 tells the two names
        // apart: 'd' or 'D'. The other name is then added, so both are present in either order.
        const std::string names = std::string(first) + "=a,b;" +
                                  (first[7] == 'd' ? "_field_DispNameCNs" : "_field_dispNames") + "=c,d";
        std::memcpy(&m[namesAt], names.data(), names.size());
        return m;
    };
    struct Case {
        const char* name;
        Bytes msg;
        u32 block;
        bool lessZ;
        QvErrorCode rc;
        u32 namesAt;
        std::vector<FatSignPiece> plan;
    };
    // The first command shares 1920 bytes between the text, the names and the three bytes of B1's
    // head, which leaves 1917 - L. With L = 500 that is 1417, or 22 blocks of 64 = 1408, less 32
    // for Z = 1376. With L = 100 and blocks of 128 it is 14 x 128 = 1792. With L = 3000 nothing is
    // left, and the plan fails.
    const Case cases[] = {
        // L = 1000: first = 64 x floor(917 / 64) = 896.
        {"names 1000 bytes from the end", named(4000, 3000, "_field_dispNames"), 64, false, 0, 3000,
         {{4, 0, 896}, {5, 896, 1984}, {6, 2880, 1120}}},
        {"the Chinese names first; SM2 with Z", named(3000, 2500, "_field_DispNameCNs"), 64, true, 0, 2500,
         {{4, 0, 1376}, {6, 1376, 1624}}},
        {"SHA-512 blocks", named(3000, 2900, "_field_dispNames"), 128, false, 0, 2900,
         {{4, 0, 1792}, {6, 1792, 1208}}},
        {"one of the names missing", Bytes(3000, 'v'), 64, false, SLOT_ERR_SIGNATURE, 0, {}},
        {"names that fill the first command", named(4000, 1000, "_field_dispNames"), 64, false, SLOT_ERR_SIGNATURE,
         1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FatSignPiece> plan;
        u32 at = 0;
        EXPECT_EQ(FatSignPlanFieldNames(c.msg.data(), static_cast<u32>(c.msg.size()), c.block, c.lessZ, &at, &plan),
                  c.rc);
        // On failure neither the position nor the plan is checked; the code is the whole result.
        if (c.rc) continue;
        EXPECT_EQ(at, c.namesAt);
        EXPECT_EQ(plan, c.plan);
    }
}

TEST_F(FatDisplayTest, TheSeparatorEditionCutsOnlyForItsCard)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.DisplaySign = FatTokenDisplaySignSeparated; });
    // The same message as the first case of SeparatorCuts, so the two tests must agree on the cut:
    // 1792, 1856 and 1352.
    const Bytes fields = Fields(5000, 100);
    Bytes bd;
    // Keeps the fixture's handler, which still has to answer the signing and key commands. The new
    // one takes out only the card query and passes the rest on.
    auto extra = card.extra;
    card.extra = [&](const Bytes& c, Reply* r) {
        // The query is 15 bytes: five of header and ten of data that begin with tag BD. Its answer
        // is whatever the running case put into bd.
        if (c.size() == 15 && c[1] == 0x33 && c[5] == 0xBD) {
            EXPECT_EQ(c, Hex("80330000 0A BD08 0201 000000000000"));
            *r = Ok(bd);
            return true;
        }
        return extra(c, r);
    };
    struct Case {
        const char* name;
        Bytes answer;
        u32 hashAlg;
        std::vector<Piece> pieces;
    };
    // The fields of 100 cut as in SeparatorCuts; the plain cut otherwise.
    const std::vector<Piece> cut = {{4, 1792}, {5, 1856}, {6, 1352}}, plain = {{4, 1920}, {5, 1984}, {6, 1096}};
    // The separator cut needs two things at once: an answer equal to the full ten bytes, no
    // shorter and no longer, and SHA-1, whose card code is 0. If either fails, the signing still
    // succeeds with the plain cut, 5000 = 1920 + 1984 + 1096.
    const Case cases[] = {
        {"the separator card", Hex("BD08 0203 589B 2016 0819"), QV_HASH_SHA1, cut},
        {"an empty answer is no card's", {}, QV_HASH_SHA1, plain},
        {"a cut answer is no card's", Hex("BD08 0203 589B"), QV_HASH_SHA1, plain},
        {"another card", Hex("BD08 0203 589B 2016 0820"), QV_HASH_SHA1, plain},
        {"a longer answer is another card's", Hex("BD08 0203 589B 2016 0819 00"), QV_HASH_SHA1, plain},
        {"a hash other than the card's code 0", Hex("BD08 0203 589B 2016 0819"), QV_HASH_SHA256, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bd = c.answer;
        Describe(c.hashAlg, 5000);
        // Replaces the alphabet text with one of the same 5000 bytes, so dataLen stays right. The
        // assignment may move the storage, which is why the data pointer is set again.
        message = fields;
        desc.data = message.data();
        u8 sig[512];
        u32 len = sizeof sig;
        ASSERT_EQ(Sign(rsa, sig, &len), 0u) << std::hex;
        ExpectPieces(c.pieces);
    }
}

TEST_F(FatDisplayTest, TheFieldNameEditionSendsTheNamesFirst)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.DisplaySign = FatTokenDisplaySignFieldNames; });
    Describe(QV_HASH_SHA256, 4000);
    const std::string names = "_field_dispNames=Payee,Amount;_field_DispNameCNs=x,y";
    // The names end exactly where the message ends, so L is their own length, 52 bytes.
    std::memcpy(&message[4000 - names.size()], names.data(), names.size());
    u8 sig[512];
    u32 len = sizeof sig;
    ASSERT_EQ(Sign(rsa, sig, &len), 0u);
    // L = 52: 64 x floor(1865 / 64) = 1856 message bytes in the first command.
    ExpectPieces({{4, 1856}, {5, 1984}, {6, 160}});
    const std::vector<Seen> seen = Pieces();
    // The names travel twice: ahead of the text as item B1, and at their place in the message,
    // since ExpectPieces has already found the joined text equal to the whole message.
    EXPECT_EQ(seen[0].names, Bytes(names.begin(), names.end()));
    // A short message goes the protocol's own way.
    Describe(QV_HASH_SHA256, 1920);
    // Describe has written plain letters over the names, so this message has none. It signs all
    // the same: up to 1920 bytes the names are not asked for.
    len = sizeof sig;
    ASSERT_EQ(Sign(rsa, sig, &len), 0u);
    ExpectPieces({{1, 1920}});
    EXPECT_TRUE(Pieces()[0].names.empty());
}

// ---- the threaded editions -----------------------------------------------------------------------------

using testthreads::Threads;
using testthreads::ThreadsBackTo;

// A threaded form in hook slot 13 and a counting member in slot 24; the
// card answers the pieces, the result poll (80 38 02 P2), the result (80 38
// 03) and the control block from scripts, and notes which thread sent what.
class FatThreadedTest : public FatDisplayTest {
protected:
    // Hides the parsed Seen of the namespace within this class. Here the raw command is kept, with
    // the transmit mode and the thread that sent it.
    struct Seen {
        Bytes command;
        u32 mode;
        std::thread::id thread;
    };
    std::deque<Reply> pieces;  // answers of the display-signing commands (9000 when none is left)
    std::deque<Reply> polls;   // answers of the result poll, or of the control block
    std::vector<Seen> seen;
    const Bytes late = Bytes(64, 0x3C);  // the signature the confirmation brings (the RSA key's: lateRsa)
    const Bytes lateRsa = Bytes(256, 0x3C);
    // Taken when the fixture is built, on the thread that later calls Sign, so it stands for the
    // calling thread in the comparisons below.
    const std::thread::id caller = std::this_thread::get_id();

    // A hook member is a plain function and cannot reach the fixture, so the count lives in a
    // static. It is atomic because the member may run on the sending thread.
    static std::atomic<int>& Refreshes()
    {
        static std::atomic<int> n{0};
        return n;
    }
    // 0xFFFFFFFF stands for "not called"; the values a refresh brings in these tests are 0 and 1.
    static std::atomic<u32>& RefreshValue()
    {
        static std::atomic<u32> v{0xFFFFFFFF};
        return v;
    }
    // Notes the call and passes it on to the real member, so the countdown behaves as it does
    // without the counting.
    static u32 CountingRefresh(u32 value, const void* block)
    {
        ++Refreshes();
        RefreshValue() = value;
        return FatTokenHookRefreshConfirm(value, block);
    }

    void SetUp() override
    {
        FatDisplayTest::SetUp();
        // A sanitizer's helper thread starts with the process's first other
        // thread and stays: it is started here, before anything is counted.
        std::thread([] {}).join();
        // Takes the place of the handler set by FatDisplayTest, so the replies queue of that class
        // has no effect here; pieces and polls are used instead.
        card.extra = [this](const Bytes& c, Reply* r) {
            auto next = [](std::deque<Reply>& q, Reply otherwise) {
                if (q.empty()) return otherwise;
                // Copied before the pop, which destroys the element.
                const Reply front = q.front();
                q.pop_front();
                return front;
            };
            const bool control = c.size() == 8 && c[0] == 0xFF && c[1] == 0xFF && c[2] == 0xFF && c[3] == 0xFF;
            if (!control && (c.size() < 4 || c[0] != 0x80 || c[1] != 0x38)) return KeyCommand(c, r);
            // The mode is read from the newest entry in card.sent, so the command has to be
            // recorded there before this handler runs.
            seen.push_back({c, card.sent.back().mode, std::this_thread::get_id()});
            // P2 tells the two uses of 80 38 02 apart: the result poll carries a time-out that is
            // not zero, the cancel step carries zero. A poll past the script gets 6F00 and so ends
            // with an error.
            if (control || (c[2] == 0x02 && c[3] != 0)) *r = next(polls, Sw(0x6F00));
            else if (c[2] == 0x02) *r = Ok();  // the cancel step
            else if (c[2] == 0x03) *r = Ok(Bytes(Signature(c).size(), 0x3C));
            else {
                // The returned signature is dropped on purpose. The call is needed so that a later
                // fetch, which names no key, gets the right size: 64 bytes for SM2 or 256 for RSA.
                Signature(c);  // notes the signing's key
                *r = next(pieces, Ok());
            }
            return true;
        };
    }

    // What the card saw of a kind: pieces (P1 1, 4, 5, 6), result polls,
    // fetches, cancel steps, control blocks.
    std::vector<Seen> Of(const char* kind) const
    {
        std::vector<Seen> out;
        for (const Seen& x : seen) {
            const Bytes& c = x.command;
            // The first byte is enough here, since the handler stores nothing but control blocks
            // and 80 38 commands.
            const bool control = c[0] == 0xFF;
            const std::string k = control ? "control"
                                  : c[2] == 0x02 ? (c[3] ? "poll" : "cancel")
                                  : c[2] == 0x03 ? "fetch"
                                                 : "piece";
            if (k == kind) out.push_back(x);
        }
        return out;
    }

    // One signing through CntSignHashEx with member in slot 13: the result,
    // with no thread left behind.
    QvErrorCode SignWith(FatHookDisplaySign member, u32 cnt, Bytes* sig)
    {
        // Both members are patched for this one signing and put back on return, so each case
        // starts from the same table.
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [member](BlkFatTokenHooksTag& t) {
            t.DisplaySign = member;
            t.RefreshConfirm = CountingRefresh;
        });
        seen.clear();
        Refreshes() = 0;
        RefreshValue() = 0xFFFFFFFF;
        // Counted just before the signing and compared after it, so a sender thread that is not
        // joined fails the case.
        const size_t threads = Threads();
        u8 out[512];
        // The pattern differs from both signature fills, 5A and 3C, so bytes the signing did not
        // write cannot pass for a signature.
        std::memset(out, 0xA5, sizeof out);
        u32 len = sizeof out;
        const QvErrorCode rc = Sign(cnt, out, &len);
        EXPECT_TRUE(ThreadsBackTo(threads)) << "no thread outlives the signing";
        // After a failure the signature comes back empty, which is what the failing cases list as
        // their expected bytes.
        sig->assign(out, out + (rc == 0 ? len : 0));
        return rc;
    }
    // SignWith over a 3000-byte message (SM3 for the SM2 key, SHA-256 for
    // the RSA one), the card's answers to the pieces and the polls scripted.
    QvErrorCode SignScripted(FatHookDisplaySign member, bool onSm2, const std::vector<Reply>& pieceAnswers,
                             const std::vector<Reply>& pollAnswers, Bytes* sig)
    {
        // With either key 3000 bytes are cut into two pieces, 1920 and 1080. A script of two
        // answers therefore covers the whole sending, the second one being the reply to the last
        // piece.
        Describe(onSm2 ? QV_HASH_SM3 : QV_HASH_SHA256, 3000);
        pieces.assign(pieceAnswers.begin(), pieceAnswers.end());
        polls.assign(pollAnswers.begin(), pollAnswers.end());
        return SignWith(member, onSm2 ? sm2 : rsa, sig);
    }
};

TEST_F(FatThreadedTest, TheCallerPollsTheConfirmationsResult)
{
    // The poll carries the confirmation's time-out as the card codes it.
    u32 timeout = 0, flag = 0;
    ASSERT_EQ(FatTokenGetHooks()->GetConfirmSettings(kFatSlot, 1, &timeout, &flag), 0u);
    const u32 seconds = timeout ? timeout : 60;
    // Below 128 the time-out is sent in seconds; from 128 on the top bit is set and the rest is
    // whole minutes. 60 becomes 3C, and 180 becomes 80 | 3 = 83. A setting of zero counts as 60
    // seconds.
    const u8 p2 = static_cast<u8>(seconds < 128 ? seconds : 0x80 | seconds / 60);
    struct Case {
        const char* name;
        bool onSm2;
        Reply last;  // the last piece's answer
        std::vector<Reply> polls;
        QvErrorCode rc;
        Bytes sig;
        bool cancelStep;  // the card is told to stop waiting afterwards
    };
    // 9000 on the poll means the signature is ready to be fetched. 6FF3 ends the wait as well, and
    // then the signature that came with the last piece is used; if there was none, as in the 6FF4
    // case, the result is a bad answer. Only the unexpected 6A80 leaves the card possibly still
    // waiting, so only there does the cancel step follow.
    const Case cases[] = {
        {"SM2: pressed after a wait", true, Sw(0x908C), {Sw(0x90F0), Ok()}, 0, late, false},
        {"RSA: pressed, sent from the calling thread", false, Sw(0x908C), {Ok()}, 0, lateRsa, false},
        {"cancelled on the token", true, Sw(0x908C), {Sw(0x90F0), Sw(0x6FF8)}, SLOT_ERR_CANCELLED, {}, false},
        {"the card's time-out", true, Sw(0x908A), {Sw(0x6FF9)}, SLOT_ERR_TIMEOUT, {}, false},
        {"signed without a press: the sending's signature", true, Ok(signature), {Sw(0x6FF3)}, 0, signature, false},
        {"over with no signature at all", true, Sw(0x908C), {Sw(0x6FF4)}, QV_APDU_ERR_ANSWER, {}, false},
        {"a card error on the poll", true, Sw(0x908C), {Sw(0x6A80)}, QvCardStatus(0x6A80), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sig;
        EXPECT_EQ(SignScripted(FatTokenDisplaySignThreadPoll, c.onSm2, {Ok(), c.last}, c.polls, &sig), c.rc)
            << std::hex;
        EXPECT_EQ(sig, c.sig);
        ASSERT_EQ(Of("piece").size(), 2u);
        for (const Seen& p : Of("piece")) {
            EXPECT_EQ(p.thread != caller, c.onSm2) << "SM2 sends from a thread of its own, RSA does not";
            EXPECT_EQ(p.mode, 4u);
        }
        const std::vector<Seen> asked = Of("poll");
        // One poll for each scripted answer: 90F0 means ask again, and any other status ends the
        // polling.
        EXPECT_EQ(asked.size(), c.polls.size());
        for (const Seen& p : asked) {
            EXPECT_EQ(p.thread, caller) << "the calling thread polls";
            EXPECT_EQ(p.command, Bytes({0x80, 0x38, 0x02, p2, 0x00}));
            EXPECT_EQ(p.mode, 0u);
        }
        const std::vector<Seen> fetched = Of("fetch");
        // The fetch is a separate command, sent only after a poll that ended with 9000. Every
        // other outcome must do without it.
        EXPECT_EQ(fetched.size(), c.polls.back().sw == 0x9000 ? 1u : 0u);
        for (const Seen& f : fetched) EXPECT_EQ(f.mode, 1u);
        EXPECT_EQ(Of("cancel").size(), c.cancelStep ? 1u : 0u);
        EXPECT_TRUE(Of("control").empty());
        EXPECT_EQ(Refreshes(), 0);
    }
    // A sending the card refuses is not polled for.
    Bytes sig;
    EXPECT_EQ(SignScripted(FatTokenDisplaySignThreadPoll, true, {Sw(0x6FEB)}, {}, &sig), SLOT_ERR_SIGNATURE);
    EXPECT_TRUE(Of("poll").empty());
    EXPECT_TRUE(Of("cancel").empty());
}

TEST_F(FatThreadedTest, TheSenderWaitsAndRestartsTheCountdown)
{
    struct Case {
        const char* name;
        bool onSm2;
        Reply last;
        std::vector<Reply> polls;  // the control block's answers
        QvErrorCode rc;
        Bytes sig;
        int refreshes;
        u32 value;  // what slot 24 was given: the status's low bit
    };
    // 9088 and 9089 restart the countdown once and hand on their low bit, 0 or 1. 908C leads to
    // the same wait with no restart, so the value stays at its starting mark. The signature comes
    // with the control block's 9000, and no separate fetch is scripted.
    const Case cases[] = {
        {"9088: the countdown starts over, then the press", true, Sw(0x9088), {Sw(0x90F0), Ok(late)}, 0, late, 1, 0},
        {"9089", true, Sw(0x9089), {Ok(late)}, 0, late, 1, 1},
        {"908C: waited for without a restart", true, Sw(0x908C), {Ok(late)}, 0, late, 0, 0xFFFFFFFF},
        {"RSA: all on the calling thread", false, Sw(0x9088), {Ok(lateRsa)}, 0, lateRsa, 1, 0},
        {"cancelled on the token", true, Sw(0x9088), {Sw(0x90F0), Sw(0x6FF8)}, SLOT_ERR_CANCELLED, {}, 1, 0},
        {"the card's time-out", true, Sw(0x9089), {Sw(0x6FF9)}, SLOT_ERR_TIMEOUT, {}, 1, 1},
        {"no press asked", true, Ok(signature), {}, 0, signature, 0, 0xFFFFFFFF},
        {"the token cannot show the text", true, Sw(0x6FEB), {}, SLOT_ERR_SIGNATURE, {}, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sig;
        EXPECT_EQ(SignScripted(FatTokenDisplaySignThreadWait, c.onSm2, {Ok(), c.last}, c.polls, &sig), c.rc)
            << std::hex;
        EXPECT_EQ(sig, c.sig);
        EXPECT_EQ(Refreshes(), c.refreshes);
        EXPECT_EQ(RefreshValue(), c.value);
        // Joins the pieces and the control blocks, since both have to come from one thread and
        // through the same transmit mode. The name hides the fixture's card inside this loop.
        std::vector<Seen> card = Of("piece");
        const std::vector<Seen> controls = Of("control");
        // Equal counts show that the waiting stopped at the final answer. The cases without a
        // press script no answers, so there no control block may be sent at all.
        EXPECT_EQ(controls.size(), c.polls.size());
        card.insert(card.end(), controls.begin(), controls.end());
        for (const Seen& x : card) {
            EXPECT_EQ(x.thread != caller, c.onSm2) << "the card is the sender's alone";
            EXPECT_EQ(x.mode, 4u);
        }
        EXPECT_TRUE(Of("poll").empty());
        EXPECT_TRUE(Of("cancel").empty()) << "the card gave its final answer";
    }
}

}  // namespace
