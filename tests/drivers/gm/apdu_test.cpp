// Byte-exact checks of the GM card command builders against a scripted card:
// one table per command family, with the answers of the wrong shape or length
// each builder must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/vtoken_fixture.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmHooks.h"
#include "slot/QvSkfBlob.h"
#include "fake_card.h"

using namespace gmtest;

namespace {

// Slot number passed to every builder that takes one. The tests also use it as the first half of
// the key when they look into the card's kept blobs, so a call made with another slot would miss
// the record they check.
constexpr u32 kSlot = 3;

// One row of a command table. Rows are written as positional braces, so the field order is part of
// the format: a new field goes at the end, or every row has to change. The callables mostly
// capture the test's locals by reference, which works because RunTable runs each row while those
// locals are still alive.
struct Case {
    const char* name;
    std::vector<Reply> replies;         // answers, in order
    std::function<QvErrorCode()> run;   // the builder call
    std::vector<std::string> commands;  // hex of every command expected on the wire
    // The exact code expected, since different failures must stay apart. In the tables
    // QV_APDU_ERR_ARG always goes with an empty command list, because the builder refuses before
    // it sends, while QV_APDU_ERR_ANSWER follows a command whose reply was rejected.
    QvErrorCode rc;
    std::function<void()> check;        // further checks of the outputs (may be empty)
};

// Puts the scripted card in place around each test. FakeCard::Get() hands out one shared object,
// so what a test queues or records is still there for the next step of the same test until Reset
// is called.
class GmApduTest : public ::testing::Test {
protected:
    void SetUp() override { FakeCard::Get().Install(); }
    // GoogleTest runs TearDown even when an ASSERT has left the test body early, so the card is
    // taken out again after a failed test too.
    void TearDown() override { FakeCard::Get().Uninstall(); }

    // Plays each row against a freshly reset card: queue the replies, run the builder, compare the
    // return code, then the number and bytes of the commands, and last the outputs. Many rows
    // expect success with no reply queued, so they rely on the card answering success without data
    // when its queue is empty.
    static void RunTable(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            // Adds the row's name to each failure message raised inside this iteration, since the
            // failing line number alone is the same for all rows.
            SCOPED_TRACE(c.name);
            FakeCard& card = FakeCard::Get();
            // Sent commands, queued replies and kept records of the previous row have to go first.
            // Otherwise the count below would include old commands, and a leftover reply would be
            // handed to the wrong builder.
            card.Reset();
            for (const Reply& r : c.replies)
                card.replies.push_back(r);
            // A wrong code is recorded without stopping, so the commands and outputs of the same
            // row are still compared and shown.
            EXPECT_EQ(c.run(), c.rc) << std::hex << "rc";
            // This has to be an ASSERT because the loop below indexes card.sent by the expected
            // count. On a mismatch it returns from RunTable, so the later rows of that table do
            // not run.
            ASSERT_EQ(card.sent.size(), c.commands.size());
            for (size_t i = 0; i < c.commands.size(); ++i)
                EXPECT_EQ(card.sent[i].bytes, Hex(c.commands[i])) << "command " << i;
            // Rows that pass {} hold an empty std::function, and calling one would throw
            // std::bad_function_call.
            if (c.check)
                c.check();
        }
    }
};

// A reply with the success status word 9000. Without an argument it carries no data, which is how
// a row says that an earlier command in a sequence simply succeeds before a later one fails.
Reply Ok(Bytes data = {}) { return Reply{0x9000, std::move(data)}; }
// A bare status word with no data, used for card refusals such as 6A88 and also for refusals that
// the builder is expected to turn into success.
Reply Sw(u16 sw) { return Reply{sw, {}}; }
// Builds hex text, not bytes: Repeat("4C", 32) gives 64 characters that Hex later turns into 32
// bytes. The result can therefore be joined directly to the other parts of an expected command
// string.
std::string Repeat(const std::string& hexByte, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += hexByte;
    return s;
}

// SM4 CBC-MAC (ISO/IEC 9797-1 padding 2, 4 bytes) keyed by SHA-1 of pin
// over data with IV = random || 0^8, computed by the openssl command line.
Bytes SslMac(const Bytes& pin, const Bytes& random, const Bytes& data)
{
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal. When it fails, the function returns an empty result, which cannot
    // equal the 4 MAC bytes of a command, so the calling test fails instead of passing unnoticed.
    char dir[] = "/tmp/gmmac-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const std::string d = dir;
    auto hex = [](const Bytes& b) { return testhex::ToHex(b); };
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before openssl is started to read it; a named stream would still hold the bytes in
    // its buffer.
    std::ofstream(d + "/pin", std::ios::binary).write(reinterpret_cast<const char*>(pin.data()), pin.size());
    std::string digest;
    // With -r the digest comes first on the output line, ahead of the file name, which is what
    // lets the key be cut from the front of the string below.
    vtokentest::Run({"/usr/bin/openssl", "dgst", "-sha1", "-r", d + "/pin"}, &digest);
    Bytes padded = data;
    // Padding 2 adds the 80 byte in every case, so input that already fills a block grows by
    // another one. The 16 bytes of the device PIN case become 17 and then 32; the 25 bytes of the
    // user PIN case become 26 and then 32.
    padded.push_back(0x80);
    while (padded.size() % 16 != 0)
        padded.push_back(0);
    std::ofstream(d + "/data", std::ios::binary).write(reinterpret_cast<const char*>(padded.data()), padded.size());
    Bytes iv = random;
    // The card's random is 8 bytes and the cipher block 16, so the second half of the IV is filled
    // with zeros.
    iv.resize(16, 0);
    // SM4 takes a 128-bit key, so only the first 32 hex digits, 16 of the 20 SHA-1 bytes, are
    // used. -nopad is needed because the data is padded already; without it openssl would append a
    // block and the last block would no longer be the MAC.
    vtokentest::Run({"/usr/bin/openssl", "enc", "-sm4-cbc", "-nopad", "-K", digest.substr(0, 32), "-iv", hex(iv),
                     "-in", d + "/data", "-out", d + "/out"});
    std::ifstream in(d + "/out", std::ios::binary);
    // The extra parentheses around the first iterator keep this a variable definition. Without
    // them the line would declare a function named out.
    const Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The directory is removed before the length is checked, so the early return below leaves no
    // files behind.
    vtokentest::Run({"/bin/rm", "-rf", d});
    if (out.size() < 16)
        return {};
    // The MAC is the first 4 bytes of the last cipher block. With 32 bytes of output these are
    // bytes 16 to 19.
    return Bytes(out.end() - 16, out.end() - 12);
}

// Plain TEST without the fixture, because these lookups take numbers and return numbers and no
// card is involved.
TEST(GmCodes, HashSymmetricAndRsaSizeCodes)
{
    // The card codes do not follow the order of the identifiers: 80000006 maps to 01, while
    // 80000002, 80000003 and 80000005 keep their low byte. The identifiers just outside the known
    // range, 80000001 and 80000007, have to give FF, so a lookup that only masks the low byte
    // would fail here.
    EXPECT_EQ(GmCardHashCode(0x80000002), 0x02);
    EXPECT_EQ(GmCardHashCode(0x80000003), 0x03);
    EXPECT_EQ(GmCardHashCode(0x80000005), 0x05);
    EXPECT_EQ(GmCardHashCode(0x80000006), 0x01);
    EXPECT_EQ(GmCardHashCode(0x80000001), 0xFF);
    EXPECT_EQ(GmCardHashCode(0x80000007), 0xFF);
    // The code joins an algorithm part and a mode part in the low byte. Mode 1 gives 02, mode 0
    // gives 01, mode 4 gives 10 and mode 8 gives 08, so algorithm 1024 in mode 1 is 0400 plus 02.
    // Zero means that the pair has no code, which is why mode 3 must not fall through to a
    // neighbouring value.
    EXPECT_EQ(GmSymmAlgCode(1024, 1), 0x00000402u);
    EXPECT_EQ(GmSymmAlgCode(8, 0), 0x80000801u);
    EXPECT_EQ(GmSymmAlgCode(512, 4), 0x00000110u);
    EXPECT_EQ(GmSymmAlgCode(4, 8), 0x80000408u);
    EXPECT_EQ(GmSymmAlgCode(2048, 0), 0u);  // RC4 has no card code
    EXPECT_EQ(GmSymmAlgCode(1024, 3), 0u);
    // The argument is the modulus length in bytes and the code is the high byte of its length in
    // bits: 128 bytes are 1024 bits, hex 0400, so 04. For 192 bytes that arithmetic would give 06,
    // but the answer has to be 00, so the function must go by the supported sizes and not just
    // divide.
    EXPECT_EQ(GmRsaSizeCode(128), 0x04);
    EXPECT_EQ(GmRsaSizeCode(256), 0x08);
    EXPECT_EQ(GmRsaSizeCode(512), 0x10);
    EXPECT_EQ(GmRsaSizeCode(192), 0x00);
}

// Expected commands read as four header bytes, then 00 and a two-byte data length, then the data.
// The label ABC gives 00 00 03 and three bytes, and 32 characters give 00 00 20. In the PIN
// information rows the PIN type picks the fourth header byte: type 1 sends 01 and type 2 sends 00.
TEST_F(GmApduTest, DeviceApplicationAndPin)
{
    u32 maxR = 0, rem = 0, def = 0;
    u8 list[16] = {};
    // Used both ways: the caller puts in the room it has, the builder puts back the length of the
    // list. Since a row overwrites it, each listing row sets it again before its call.
    u32 listLen = sizeof(list);
    u8 app[GM_APP_RECORD_SIZE] = {};
    const std::string label32 = Repeat("4C", 32);
    RunTable({
        {"set label", {}, [] { return GmApduSetLabel(kSlot, "ABC", 3); }, {"80 02 00 00 00 00 03 414243"}, 0, {}},
        {"32-byte label", {},
         [] { return GmApduSetLabel(kSlot, std::string(32, 'L').c_str(), 32); },
         {"80 02 00 00 00 00 20" + label32}, 0, {}},
        {"33-byte label refused", {}, [] { return GmApduSetLabel(kSlot, std::string(33, 'L').c_str(), 33); },
         {}, QV_APDU_ERR_ARG, {}},
        {"empty label refused", {}, [] { return GmApduSetLabel(kSlot, "", 0); }, {}, QV_APDU_ERR_ARG, {}},
        {"user PIN info", {Ok(Hex("0A 05 01"))},
         [&] { return GmApduGetPinInfo(kSlot, 0x0102, 1, &maxR, &rem, &def); },
         {"80 14 00 01 00 00 02 0102"}, 0,
         [&] {
             // The three answer bytes 0A 05 01 go to the outputs in that order: the maximum 10,
             // the tries left 5 and the default flag 1. The rows that follow depend on this order,
             // as they refuse a second byte larger than the first.
             EXPECT_EQ(maxR, 10u);
             EXPECT_EQ(rem, 5u);
             EXPECT_EQ(def, 1u);
         }},
        {"SO PIN info", {Ok(Hex("0F 0F 00"))}, [&] { return GmApduGetPinInfo(kSlot, 0x0102, 2, &maxR, &rem, &def); },
         {"80 14 00 00 00 00 02 0102"}, 0, {}},
        {"PIN info answer too short", {Ok(Hex("0A 05"))},
         [&] { return GmApduGetPinInfo(kSlot, 1, 1, &maxR, &rem, &def); }, {"80 14 00 01 00 00 02 0001"},
         QV_APDU_ERR_ANSWER, {}},
        // 6 of 6 with its lowest bit flipped on the way: no count a card keeps.
        {"PIN info with more tries left than the maximum", {Ok(Hex("06 07 00"))},
         [&] {
             // A recognisable value is put in all three outputs first, because earlier rows have
             // left valid counts there. If the builder stored 6 and 7 before comparing them, the
             // check below would find those instead of EE.
             maxR = rem = def = 0xEE;
             return GmApduGetPinInfo(kSlot, 1, 1, &maxR, &rem, &def);
         },
         {"80 14 00 01 00 00 02 0001"}, QV_APDU_ERR_ANSWER,
         [&] {
             EXPECT_EQ(maxR, 0xEEu);
             EXPECT_EQ(rem, 0xEEu);
         }},
        {"PIN info with every try left", {Ok(Hex("06 06 00"))},
         [&] { return GmApduGetPinInfo(kSlot, 1, 1, &maxR, &rem, &def); }, {"80 14 00 01 00 00 02 0001"}, 0,
         [&] { EXPECT_EQ(rem, 6u); }},
        {"PIN type 3 refused", {}, [&] { return GmApduGetPinInfo(kSlot, 1, 3, &maxR, &rem, &def); }, {},
         QV_APDU_ERR_ARG, {}},
        {"clear secure state", {}, [] { return GmApduClearSecureState(kSlot, 0x0A0B); },
         {"80 1C 00 00 00 00 02 0A0B"}, 0, {}},
        {"enumerate applications", {Ok(Str(std::string("A1\0B2\0\0", 7)))},
         [&] {
             listLen = sizeof(list);
             return GmApduEnumApp(kSlot, list, &listLen);
         },
         {"80 22 00 00 00 00 00"}, 0, [&] { EXPECT_EQ(listLen, 7u); }},
        {"no applications: one zero byte", {Sw(0x6A88)},
         [&] {
             listLen = sizeof(list);
             // The first byte is made non-zero beforehand, so the check can tell a terminator
             // written by the builder from a buffer that was never touched.
             list[0] = 0x55;
             return GmApduEnumApp(kSlot, list, &listLen);
         },
         {"80 22 00 00 00 00 00"}, 0,
         [&] {
             // Status 6A88 is turned into success with an empty list. An empty list is one zero
             // byte and length 1, not length 0, so a caller that walks the names up to an empty
             // one finds its end at once.
             EXPECT_EQ(listLen, 1u);
             EXPECT_EQ(list[0], 0);
         }},
        {"delete application", {}, [] { return GmApduDeleteApp(kSlot, "APP", 3); },
         {"80 24 00 00 00 00 03 415050"}, 0, {}},
        {"open application, extended answer", {Ok(Hex("00000102 0304 0506 0708 09 0A"))},
         [&] { return GmApduOpenApp(kSlot, "APP", 3, app); }, {"80 26 00 00 00 00 03 415050"}, 0,
         [&] {
             // The fields are copied out with memcpy because they sit at offsets such as 6, 10 and
             // 14 of a byte array, where a direct u32 read could be misaligned.
             u32 id, ext, extra;
             u16 w6, w8;
             std::memcpy(&id, app, 4);
             std::memcpy(&w6, app + 6, 2);
             std::memcpy(&w8, app + 8, 2);
             std::memcpy(&ext, app + 10, 4);
             std::memcpy(&extra, app + 14, 4);
             // The card sends 00000102 high byte first and the record holds it as a native word,
             // so the builder swaps it. The 16-bit fields at offsets 6 and 8 are handled the same
             // way, while the single byte 03 stays as it is at offset 4.
             EXPECT_EQ(id, 0x102u);
             EXPECT_EQ(app[4], 0x03);
             EXPECT_EQ(w6, 0x0506);
             EXPECT_EQ(w8, 0x0708);
             // This word reads 1 and not the 09 that stands before the last answer byte, whereas
             // the last byte 0A is widened to a word at offset 14. The record is therefore not a
             // plain copy of the answer.
             EXPECT_EQ(ext, 1u);
             EXPECT_EQ(extra, 0x0Au);
         }},
        {"open application answer too short", {Ok(Hex("00000102 0304"))},
         [&] { return GmApduOpenApp(kSlot, "APP", 3, app); }, {"80 26 00 00 00 00 03 415050"},
         QV_APDU_ERR_ANSWER, {}},
        {"close application", {Sw(0x6A88)},
         [] {
             // The row returns its own 0, so only the command bytes are checked here. The card's
             // refusal 6A88 is scripted to show that closing still sends just one command and asks
             // for nothing more.
             GmApduCloseApp(kSlot, 7);
             return QvErrorCode{0};
         },
         {"80 28 00 00 00 00 02 0007"}, 0, {}},
    });
}

// Covers how the device record is kept: the first call asks the card, later calls return the
// stored record, and a rejected answer is not stored. The serial number, ids and ATR are then read
// through their own functions.
TEST_F(GmApduTest, DeviceInformationIsReadOncePerAttachment)
{
    FakeCard& card = FakeCard::Get();
    card.Queue(FakeCard::DevInfo(0x0800));
    const u8* first = nullptr;
    // An ASSERT, since first is read right below and stays null when the call fails.
    ASSERT_EQ(GmApduGetDevInfo(kSlot, &first), 0u);
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(card.sent[0].bytes, Hex("80 04 00 00 00 00 00"));
    EXPECT_EQ(card.sent[0].mode, 0u);
    u32 word;
    u16 block;
    std::memcpy(&word, first + 200, 4);
    std::memcpy(&block, first + GM_DEVINFO_BLOCK, 2);
    // The word at offset 200 and the block size are compared as native integers, so this also pins
    // the byte order in which the stored record is kept. The block size must be the value given to
    // DevInfo above.
    EXPECT_EQ(word, 0x12000034u);
    EXPECT_EQ(block, 0x0800);
    const u8* second = nullptr;
    ASSERT_EQ(GmApduGetDevInfo(kSlot, &second), 0u);
    // The same pointer and an unchanged command count show together that the second call was
    // served from the kept record. Callers are thus given the stored bytes themselves and not a
    // copy of their own.
    EXPECT_EQ(second, first);
    EXPECT_EQ(card.sent.size(), 1u);

    // A short record is refused and nothing is kept.
    card.Reset();
    card.Queue(Bytes(287, 0));
    EXPECT_EQ(GmApduGetDevInfo(kSlot, &first), QV_APDU_ERR_ANSWER);
    // A stored short record would be returned by every later call on the slot without asking the
    // card again, so the length must be checked before anything is kept.
    EXPECT_EQ(card.blobs.count({kSlot, QV_ATTR_DRIVER_INFO}), 0u);

    // The serial number through the hook table's GetDevInfo.
    card.Reset();
    card.Queue(FakeCard::DevInfo(0x0800, "SN-42"));
    u8 serial[64];
    u32 serialLen = sizeof(serial);
    ASSERT_EQ(GmApduHookGetDevInfo(kSlot, serial, &serialLen), 0u);
    // The string is built from the returned length, so the comparison also fails if the length
    // counts a terminator or padding after SN-42.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), serialLen), "SN-42");
    u16 vid = 0, pid = 0;
    // Only one reply was queued after the Reset and the call above has used it. The ids therefore
    // have to come without another data-carrying answer from the card.
    ASSERT_EQ(GmDevGetIds(kSlot, &vid, &pid), 0u);
    EXPECT_EQ(vid, 0x55AA);
    EXPECT_EQ(pid, 0x21C1);
    u8 atr[8];
    // Two bytes of room for a 4-byte ATR: the call has to refuse and put the needed length in the
    // same variable, so that a caller can allocate and try again.
    u32 atrLen = 2;
    EXPECT_EQ(GmDevGetAtr(kSlot, atr, &atrLen), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(atrLen, 4u);
}

// Plain information answers (device, PIN, container, device PIN) each have
// one defined length.  For every command: the exact length is taken, and an
// empty answer, one byte short and one byte over are refused with the
// answer code, with nothing written to the outputs and, for the device
// record, nothing kept.
TEST_F(GmApduTest, PlainInformationAnswersAreHeldToTheirLength)
{
    struct Command {
        const char* name;
        u32 size;
        std::function<QvErrorCode()> run;
    };
    // Each output gets a different start value, so a refused answer that writes to just one of
    // them, or to the wrong one, shows up in the checks below.
    u32 a = 0xAAAA, b = 0xBBBB, c = 0xCCCC, d = 0xDDDD;
    // Eight bytes longer than the record. The spare bytes stay at EE and reveal a builder that
    // copies more than the record into the caller's memory.
    u8 rec[GM_CNT_RECORD_SIZE + 8];
    const u8* devInfo = nullptr;
    const std::vector<Command> commands = {
        {"device information", GM_DEVINFO_SIZE, [&] { return GmApduGetDevInfo(kSlot, &devInfo); }},
        {"PIN information", GM_PININFO_SIZE, [&] { return GmApduGetPinInfo(kSlot, 1, 1, &a, &b, &c); }},
        {"container information", GM_CNT_RECORD_SIZE, [&] { return GmApduGetCntInfo(kSlot, 1, "C1", 2, rec); }},
        {"device PIN information", GM_DEVPININFO_SIZE, [&] { return GmApduGetDevPinInfo(kSlot, 0, &a, &b, &c); }},
        {"device PIN information, short form", GM_DEVPININFO_SHORT_SIZE,
         [&] { return GmApduGetDevPinInfoShort(kSlot, 2, &a, &b, &c, &d); }},
    };
    FakeCard& card = FakeCard::Get();
    for (const Command& cmd : commands) {
        // Zero, one below, one above and far above the defined size surround the only length that
        // is taken. The far value matters for builders that would accept a longer answer and
        // ignore its tail.
        for (u32 len : {0u, cmd.size - 1, cmd.size + 1, cmd.size + 100, cmd.size}) {
            SCOPED_TRACE(std::string(cmd.name) + ", answer of " + std::to_string(len) + " bytes");
            card.Reset();
            // Filling with 01 makes the maximum and the tries left equal, so the rule against more
            // tries than the maximum is not triggered. A refusal here can only come from the
            // length.
            card.Queue(Bytes(len, 0x01));
            // Start values are restored for every length, because a run that succeeded has
            // overwritten them.
            a = 0xAAAA, b = 0xBBBB, c = 0xCCCC, d = 0xDDDD;
            std::memset(rec, 0xEE, sizeof rec);
            devInfo = nullptr;
            const QvErrorCode rc = cmd.run();
            // Holds for refused answers as well: the builder sends its command once and does not
            // try again when the length is wrong.
            EXPECT_EQ(card.sent.size(), 1u);
            if (len == cmd.size) {
                EXPECT_EQ(rc, 0u);
                EXPECT_EQ(rec[GM_CNT_RECORD_SIZE], 0xEE) << "nothing past the container record";
                continue;
            }
            EXPECT_EQ(rc, QV_APDU_ERR_ANSWER);
            EXPECT_EQ(a, 0xAAAAu);
            EXPECT_EQ(b, 0xBBBBu);
            EXPECT_EQ(c, 0xCCCCu);
            EXPECT_EQ(d, 0xDDDDu);
            EXPECT_EQ(rec[0], 0xEE);
            EXPECT_EQ(devInfo, nullptr);
            EXPECT_EQ(card.blobs.count({kSlot, QV_ATTR_DRIVER_INFO}), 0u) << "no device record kept";
        }
    }
}

TEST_F(GmApduTest, RandomBytesComeInCardSizedBlocks)
{
    struct Row {
        u16 block;
        u32 count;
        std::vector<u32> requests;
    };
    // The numbers follow one rule: a request takes 2048 bytes as long as more than 2048 and more
    // than the card's block size remain, and otherwise takes the rest. With block 4096, 5000 bytes
    // give 2048 and then 2952, which fits one block. With block 1024, the 2952 left are split
    // again into 2048 and 904.
    const Row rows[] = {
        {4096, 5000, {2048, 2952}}, {1024, 5000, {2048, 2048, 904}}, {0, 3000, {2048, 952}},
        {100, 150, {150}},  // below 2048 the request never exceeds what remains
        {100, 50, {50}},
    };
    FakeCard& card = FakeCard::Get();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.count);
        card.Reset();
        // The builder reads the device record first to learn the block size, so that record has to
        // be the first reply. It is also why the random requests start at index 1 of the sent
        // commands and why the count is one higher.
        card.Queue(FakeCard::DevInfo(r.block));
        for (u32 k : r.requests)
            card.Queue(Bytes(k, 0x5A));
        // One byte more than asked for, left at 0 as a guard. The last requested byte must read 5A
        // and the one after it must still be 0.
        std::vector<u8> out(r.count + 1, 0);
        ASSERT_EQ(GmApduGenRandom(kSlot, out.data(), r.count), 0u);
        ASSERT_EQ(card.sent.size(), r.requests.size() + 1);
        for (size_t i = 0; i < r.requests.size(); ++i) {
            const u32 k = r.requests[i];
            // The requested length follows the header as a two-byte number, high byte first: 2952
            // is hex 0B88 and goes out as 0B 88.
            EXPECT_EQ(card.sent[i + 1].bytes, Cat({Hex("80 50 00 00 00"), {u8(k >> 8), u8(k)}}));
        }
        EXPECT_EQ(out[r.count - 1], 0x5A);
        EXPECT_EQ(out[r.count], 0);  // never past the caller's count
    }

    // Zero bytes would send Le 0000 (65536): refused without a command.
    card.Reset();
    // Both refusals come before the device record is read, as the empty command list below shows.
    // The argument check must therefore stay ahead of the block size lookup.
    u8 buf[16];
    EXPECT_EQ(GmApduGenRandom(kSlot, buf, 0), QV_APDU_ERR_ARG);
    EXPECT_EQ(GmApduGenRandom(kSlot, nullptr, 4), QV_APDU_ERR_ARG);
    EXPECT_TRUE(card.sent.empty());

    // Answers shorter or longer than asked: the card's answer does not fit.
    card.Queue(FakeCard::DevInfo(4096));
    card.Queue(Bytes(15, 1));
    EXPECT_EQ(GmApduGenRandom(kSlot, buf, 16), QV_APDU_ERR_ANSWER);
    card.Reset();
    card.Queue(FakeCard::DevInfo(4096));
    card.Queue(Bytes(17, 1));
    EXPECT_EQ(GmApduGenRandom(kSlot, buf, 16), QV_APDU_ERR_ANSWER);

    // Through the secure channel.
    card.Reset();
    card.Queue(FakeCard::DevInfo(4096));
    card.Queue(Bytes(16, 7));
    ASSERT_EQ(GmApduGenRandomHook(kSlot, buf, 16), 0u);
    ASSERT_EQ(card.sent.size(), 2u);
    // The command bytes are the same as over the plain route; only the mode tells the two apart.
    // Index 1 is the random request, as the device record was fetched before it.
    EXPECT_EQ(card.sent[1].mode, 4u);
    EXPECT_EQ(card.sent[1].bytes, Hex("80 50 00 00 00 00 10"));
}

// Covers the container commands and the certificate pair. Creating a container that exists is not
// an error for the caller: on status 6E02 the builder sends the open command with the same
// application id and name and returns the id from that answer.
TEST_F(GmApduTest, ContainersAndCertificates)
{
    u16 cnt = 0;
    u8 rec[GM_CNT_RECORD_SIZE] = {};
    u8 cert[16] = {};
    u32 certLen = sizeof(cert);
    // Names of 64 and 65 characters lie on both sides of the limit. The longest accepted one gives
    // a data length of hex 42, which is the 2 bytes of the application id plus 64.
    const std::string name64(64, 'N');
    const std::string name65(65, 'N');
    RunTable({
        {"create container", {Ok(Hex("0007"))}, [&] { return GmApduCreateCnt(kSlot, 1, "C1", 2, &cnt); },
         {"80 40 00 00 00 00 04 0001 4331"}, 0, [&] { EXPECT_EQ(cnt, 7); }},
        {"create existing container opens it", {Sw(0x6E02), Ok(Hex("0009"))},
         [&] { return GmApduCreateCnt(kSlot, 1, "C1", 2, &cnt); },
         {"80 40 00 00 00 00 04 0001 4331", "80 42 00 00 00 00 04 0001 4331"}, 0, [&] { EXPECT_EQ(cnt, 9); }},
        {"create answer without id", {Ok(Hex("07"))}, [&] { return GmApduCreateCnt(kSlot, 1, "C1", 2, &cnt); },
         {"80 40 00 00 00 00 04 0001 4331"}, QV_APDU_ERR_ANSWER, {}},
        {"64-byte name", {Ok(Hex("0001"))}, [&] { return GmApduOpenCnt(kSlot, 1, name64.c_str(), 64, &cnt); },
         {"80 42 00 00 00 00 42 0001" + Repeat("4E", 64)}, 0, {}},
        {"65-byte name refused", {}, [&] { return GmApduOpenCnt(kSlot, 1, name65.c_str(), 65, &cnt); }, {},
         QV_APDU_ERR_ARG, {}},
        {"close container", {}, [] { return GmApduCloseCnt(kSlot, 1, 2); }, {"80 44 00 00 00 00 04 0001 0002"}, 0,
         {}},
        {"no containers: one zero byte", {Sw(0x6A94)},
         [&] {
             // The certificate buffer doubles as the list buffer here. Status 6A94 is treated as
             // an empty list and reported as a single zero byte, so the length becomes 1.
             certLen = sizeof(cert);
             return GmApduEnumCnt(kSlot, 1, cert, &certLen);
         },
         {"80 46 00 00 00 00 02 0001"}, 0, [&] { EXPECT_EQ(certLen, 1u); }},
        {"delete container", {}, [] { return GmApduDeleteCnt(kSlot, 1, "C1", 2); },
         {"80 48 00 00 00 00 04 0001 4331"}, 0, {}},
        {"container information, long form", {Ok(Hex("01 00000002 00000003 AA BB 00000004 00000005"))},
         [&] { return GmApduGetCntInfo(kSlot, 1, "C1", 2, rec); }, {"80 4A 00 00 00 00 04 0001 4331"}, 0,
         [&] {
             // The answer is 19 bytes: one byte, two words, the bytes AA BB, and two more words.
             // The words land at offsets 1, 5, 11 and 15, none of them a multiple of 4, so they
             // are copied out and not read in place.
             u32 w1, w5, w11, w15;
             std::memcpy(&w1, rec + 1, 4);
             std::memcpy(&w5, rec + 5, 4);
             std::memcpy(&w11, rec + 11, 4);
             std::memcpy(&w15, rec + 15, 4);
             EXPECT_EQ(rec[0], 1);
             // The words arrive high byte first and must be stored as native integers, so 00000002
             // reads as 2. The record keeps the card's offsets but not its byte order.
             EXPECT_EQ(w1, 2u);
             EXPECT_EQ(w5, 3u);
             EXPECT_EQ(w11, 4u);
             EXPECT_EQ(w15, 5u);
         }},
        {"container information too long", {Ok(Bytes(20, 0))}, [&] { return GmApduGetCntInfo(kSlot, 1, "C1", 2, rec); },
         {"80 4A 00 00 00 00 04 0001 4331"}, QV_APDU_ERR_ANSWER, {}},
        {"import signing certificate", {}, [] { return GmApduImportCert(kSlot, 1, 2, 2, Hex("3082").data(), 2); },
         {"80 4C 00 00 00 00 0B 0001 0002 01 00000002 3082"}, 0, {}},
        {"import exchange certificate", {}, [] { return GmApduImportCert(kSlot, 1, 2, 1, Hex("30").data(), 1); },
         {"80 4C 00 00 00 00 0A 0001 0002 00 00000001 30"}, 0, {}},
        {"certificate larger than one command refused", {},
         [] {
             // One byte more than a command can carry. From 4096 bytes go 7 for the header with
             // its length and 9 for the two ids, the usage byte and the certificate length, which
             // leaves 4080; the vector holds 4081.
             Bytes big(4096 - 7 - 9 + 1, 0x30);
             return GmApduImportCert(kSlot, 1, 2, 1, big.data(), static_cast<u32>(big.size()));
         },
         {}, QV_APDU_ERR_TOO_LONG, {}},
        {"export certificate", {Ok(Hex("00000003 308201"))},
         [&] {
             certLen = sizeof(cert);
             return GmApduExportCert(kSlot, 1, 2, 2, cert, &certLen);
         },
         {"80 4E 01 00 00 00 04 0001 0002"}, 0,
         [&] {
             // The answer begins with a 4-byte length that is removed: the caller gets the 3
             // certificate bytes and the length 3, not 7.
             EXPECT_EQ(certLen, 3u);
             EXPECT_EQ(cert[2], 0x01);
         }},
        {"certificate length beyond the answer", {Ok(Hex("00000009 308201"))},
         [&] {
             // The answer claims 9 bytes but carries 3. Copying by the claimed length would read
             // past the answer, so the two have to be compared before anything is copied.
             certLen = sizeof(cert);
             return GmApduExportCert(kSlot, 1, 2, 1, cert, &certLen);
         },
         {"80 4E 00 00 00 00 04 0001 0002"}, QV_APDU_ERR_ANSWER, {}},
        {"certificate larger than the caller's buffer", {Ok(Cat({Hex("00000020"), Bytes(32, 1)}))},
         [&] {
             // Here the answer itself is sound and only the caller's 16 bytes are too few, so the
             // code differs from the bad-answer one and the length is set to the 32 bytes needed.
             certLen = sizeof(cert);
             return GmApduExportCert(kSlot, 1, 2, 1, cert, &certLen);
         },
         {"80 4E 00 00 00 00 04 0001 0002"}, QV_ERR_BUFFER_TOO_SMALL, [&] { EXPECT_EQ(certLen, 32u); }},
    });
}


// The container list is read whole up to 64 KiB, past the 4 KiB of one
// command's answer buffer; a longer answer is the card's fault, not a short
// buffer of the caller's.  The caller's size query and short buffer keep
// their meaning.
TEST_F(GmApduTest, ContainerListsAreReadWholeUpTo64KiB)
{
    // Sixteen bytes larger than the longest permitted list, so the row with a 65537-byte answer
    // has enough room. Its refusal can then only come from the limit on the answer and not from
    // the caller's buffer.
    std::vector<u8> out(65536 + 16);
    u32 len = 0;
    const std::string enumCnt = "80 46 00 00 00 00 02 0001";
    // Makes a list of n bytes that ends in two zeros, the end of the last name and the end of the
    // list. It needs n to be at least 2, as it writes at n - 2.
    auto list = [](size_t n) {
        Bytes b(n, 'c');
        b[n - 2] = 0;
        b[n - 1] = 0;
        return b;
    };
    // A room of 0 passes a null buffer, which is the form of a size query: the call succeeds and
    // only sets the length. Any other room passes the real buffer, and 19999 bytes for a list of
    // 20000 then give the too-small code with the same length.
    auto enumInto = [&](u32 room) {
        len = room;
        return GmApduEnumCnt(kSlot, 1, room ? out.data() : nullptr, &len);
    };
    RunTable({
        {"one byte past the old 4 KiB", {Ok(list(4097))}, [&] { return enumInto(65536); }, {enumCnt}, 0,
         [&] {
             EXPECT_EQ(len, 4097u);
             // Compares the contents as well as the length, so bytes lost or repeated around the
             // 4096 boundary would be found.
             EXPECT_EQ(Bytes(out.begin(), out.begin() + 4097), list(4097));
         }},
        {"the longest list", {Ok(list(65536))}, [&] { return enumInto(65536); }, {enumCnt}, 0,
         [&] { EXPECT_EQ(len, 65536u); }},
        {"a size query", {Ok(list(20000))}, [&] { return enumInto(0); }, {enumCnt}, 0,
         [&] { EXPECT_EQ(len, 20000u); }},
        {"a caller's short buffer", {Ok(list(20000))}, [&] { return enumInto(19999); }, {enumCnt},
         QV_ERR_BUFFER_TOO_SMALL, [&] { EXPECT_EQ(len, 20000u); }},
        {"longer than any list", {Ok(list(65537))}, [&] { return enumInto(65536 + 16); }, {enumCnt},
         QV_APDU_ERR_ANSWER, {}},
    });
}
TEST_F(GmApduTest, KeyPairsAndPublicKeyCommands)
{
    BlkAsymKeyTag key = {};
    const BlkAsymKeyTag sm2 = Sm2Key();
    const BlkAsymKeyTag rsa1024 = RsaKey(128);
    const BlkAsymKeyTag rsa4096 = RsaKey(512);
    // A key whose material is that of a 1024-bit key but whose length field says 192 bytes. That
    // size has no card code, so it has to be refused before any command is sent.
    BlkAsymKeyTag odd = RsaKey(128);
    odd.keyLen = 192;
    u8 out[600] = {};
    u32 outLen = sizeof(out);
    u32 handle = 0;
    RunTable({
        {"RSA 1024 key pair", {Ok(Bytes(128, 0xC5))},
         [&] { return GmApduGenRsaKeyPair(kSlot, 1, 2, 1024, &key); }, {"80 54 00 00 00 00 06 0001 0002 0400"}, 0,
         [&] {
             // The answer holds nothing but the 128 modulus bytes. The key type, the length and
             // the 4-byte exponent that ends in 01 have to be filled in by the builder.
             EXPECT_EQ(key.keyType, 1u);
             EXPECT_EQ(key.keyLen, 128u);
             EXPECT_EQ(key.rsa.modulus[127], 0xC5);
             EXPECT_EQ(key.rsa.exponentLen, 4u);
             EXPECT_EQ(key.rsa.exponent[3], 0x01);
         }},
        {"RSA modulus shorter than the key", {Ok(Bytes(127, 0xC5))},
         [&] { return GmApduGenRsaKeyPair(kSlot, 1, 2, 1024, &key); }, {"80 54 00 00 00 00 06 0001 0002 0400"},
         QV_APDU_ERR_ANSWER, {}},
        {"RSA key size the card lacks", {}, [&] { return GmApduGenRsaKeyPair(kSlot, 1, 2, 1536, &key); }, {},
         QV_APDU_ERR_ARG, {}},
        {"SM2 key pair", {Ok(Cat({Bytes(32, 0x01), Bytes(32, 0x02)}))},
         [&] { return GmApduGenEccKeyPair(kSlot, 1, 2, 256, &key); }, {"80 70 00 00 00 00 08 0001 0002 00000100"},
         0,
         [&] {
             EXPECT_EQ(key.keyType, 2u);
             // X is filled with 01 and Y with 02, so the last byte of X and the first byte of Y
             // show that the 64-byte answer was split exactly after 32.
             EXPECT_EQ(key.sm2.x[31], 0x01);
             EXPECT_EQ(key.sm2.y[0], 0x02);
         }},
        {"SM2 point cut short", {Ok(Bytes(63, 1))}, [&] { return GmApduGenEccKeyPair(kSlot, 1, 2, 256, &key); },
         {"80 70 00 00 00 00 08 0001 0002 00000100"}, QV_APDU_ERR_ANSWER, {}},
        {"RSA 1024 session-key export", {Ok(Bytes(128, 0xEE))},
         [&] {
             // The data length hex 8E is 142: three 2-byte ids, two bytes 00 00, the size as 04
             // 00, 128 modulus bytes and a 4-byte exponent. The length variable is set again
             // because an earlier call may have changed it.
             outLen = sizeof(out);
             return GmApduRsaExportSessionKey(kSlot, 1, 2, 3, &rsa1024, out, &outLen);
         },
         {"80 5C 00 00 00 00 8E 0001 0002 0003 0000 04 00" + Repeat("AB", 128) + "00010001"}, 0,
         [&] { EXPECT_EQ(outLen, 128u); }},
        {"RSA 4096 key has its own size code", {},
         [&] {
             // The data length needs both of its bytes here: hex 0210 is 528, of which the modulus
             // takes 512. The size goes out as 10 00, so the card can tell this key from the
             // smaller ones.
             outLen = sizeof(out);
             return GmApduExtRsaVerify(kSlot, 1, 0x80000003, &rsa4096, Hex("AA").data(), 1, Hex("BB").data(), 1);
         },
         {"80 5E 02 03 00 02 10 0000 10 00" + Repeat("AB", 512) + "00010001 00000001 AA 0001 BB"}, 0, {}},
        {"unsupported RSA size refused, not sent as 2048", {},
         [&] {
             outLen = sizeof(out);
             return GmApduRsaExportSessionKey(kSlot, 1, 2, 3, &odd, out, &outLen);
         },
         {}, QV_APDU_ERR_ARG, {}},
        {"SM2 session-key export", {Ok(Cat({Bytes(160, 0x77), Hex("10000000"), Bytes(16, 0x78)}))},
         [&] {
             // The whole blob is returned: 160 bytes, a length word and 16 cipher bytes make 180.
             // This length word stands low byte first, 10000000 for 16, unlike the big-endian
             // numbers in the command.
             outLen = sizeof(out);
             return GmApduEccExportSessionKey(kSlot, 1, 2, 3, &sm2, out, &outLen);
         },
         {"80 80 00 00 00 00 4A 0001 0002 0003 00000020" + Repeat("11", 32) + Repeat("22", 32)}, 0,
         [&] { EXPECT_EQ(outLen, 180u); }},
        {"SM2 session-key export whose cipher length is not the cipher's",
         {Ok(Cat({Bytes(160, 0x77), Hex("11000000"), Bytes(16, 0x78)}))},
         [&] {
             // The length word says 17 while 16 bytes follow. Since the blob is passed on as it
             // is, a caller trusting that word would read one byte past the end, so the answer is
             // refused.
             outLen = sizeof(out);
             return GmApduEccExportSessionKey(kSlot, 1, 2, 3, &sm2, out, &outLen);
         },
         {"80 80 00 00 00 00 4A 0001 0002 0003 00000020" + Repeat("11", 32) + Repeat("22", 32)}, QV_APDU_ERR_ANSWER,
         {}},
        {"agreement data", {Ok(Cat({Hex("00000100"), Bytes(64, 3), Hex("0000ABCD")}))},
         [&] { return GmApduGenAgreementData(kSlot, 1, 2, 1024, 0, Hex("31323334").data(), 4, &key, &handle); },
         {"80 82 00 00 00 00 10 0001 0002 00000401 00000004 31323334"}, 0,
         [&] {
             // The answer is a bit length, the 64-byte point and a 4-byte handle sent high byte
             // first. The next row leaves out the handle and has to be refused, as the agreement
             // could not be continued without it.
             EXPECT_EQ(handle, 0xABCDu);
             EXPECT_EQ(key.sm2.y[31], 3);
         }},
        {"agreement data without the handle", {Ok(Cat({Hex("00000100"), Bytes(64, 3)}))},
         [&] { return GmApduGenAgreementData(kSlot, 1, 2, 1024, 0, Hex("31").data(), 1, &key, &handle); },
         {"80 82 00 00 00 00 0D 0001 0002 00000401 00000001 31"}, QV_APDU_ERR_ANSWER, {}},
        {"agreement with an unknown algorithm", {},
         [&] { return GmApduGenAgreementData(kSlot, 1, 2, 2048, 0, Hex("31").data(), 1, &key, &handle); }, {},
         QV_APDU_ERR_ARG, {}},
        {"card-side SM2 verification", {},
         [&] { return GmApduExtEccVerify(kSlot, &sm2, Hex("AA").data(), 1, Bytes(64, 0x5A).data()); },
         {"80 76 00 00 00 00 89 00000020" + Repeat("11", 32) + Repeat("22", 32) + "00000001 AA" + Repeat("5A", 64)},
         0, {}},
        {"card-side SM2 verification without a signature", {},
         [&] { return GmApduExtEccVerify(kSlot, &sm2, Hex("AA").data(), 1, nullptr); }, {}, QV_APDU_ERR_ARG, {}},
        {"card-side SM2 verification with an RSA key", {},
         [&] { return GmApduExtEccVerify(kSlot, &rsa1024, Hex("AA").data(), 1, Bytes(64, 0x5A).data()); }, {},
         QV_APDU_ERR_ARG, {}},
        {"card-side SM2 encryption: the blob image as it came",
         {Ok(Cat({Bytes(160, 0x33), Hex("02000000 CCDD")}))},
         [&] {
             // Filled with FF so that the byte after the answer is a guard. The answer is 160
             // bytes, a 4-byte length and 2 cipher bytes, so index 165 is the last written and 166
             // must stay FF.
             std::memset(out, 0xFF, sizeof(out));
             outLen = sizeof(out);
             return GmApduExtEccEncrypt(kSlot, &sm2, Hex("AABB").data(), 2, out, &outLen);
         },
         {"80 7A 00 00 00 00 4A 00000020" + Repeat("11", 32) + Repeat("22", 32) + "00000002 AABB"}, 0,
         [&] {
             EXPECT_EQ(outLen, 166u);
             EXPECT_EQ(out[159], 0x33);
             EXPECT_EQ(out[160], 0x02);
             EXPECT_EQ(out[165], 0xDD);
             EXPECT_EQ(out[166], 0xFF) << "nothing written past the answer";
         }},
        {"card-side SM2 encryption whose cipher is not as long as the data",
         {Ok(Cat({Bytes(160, 0x33), Hex("01000000 CC")}))},
         [&] {
             // SM2 ciphertext is as long as its plaintext. The answer is consistent in itself,
             // with length 1 and one byte, but 2 bytes were sent, so the cipher length has to be
             // compared with the input too.
             outLen = sizeof(out);
             return GmApduExtEccEncrypt(kSlot, &sm2, Hex("AABB").data(), 2, out, &outLen);
         },
         {"80 7A 00 00 00 00 4A 00000020" + Repeat("11", 32) + Repeat("22", 32) + "00000002 AABB"},
         QV_APDU_ERR_ANSWER, {}},
        {"card-side SM2 encryption into less than the answer", {Ok(Cat({Bytes(160, 0x33), Hex("01000000 CC")}))},
         [&] {
             // A room of 100 for an answer of 165. The builder returns QV_APDU_ERR_SMALL with the
             // needed length, whereas the certificate export uses QV_ERR_BUFFER_TOO_SMALL for the
             // same situation, so callers cannot test for one code alone.
             outLen = 100;
             return GmApduExtEccEncrypt(kSlot, &sm2, Hex("AA").data(), 1, out, &outLen);
         },
         {"80 7A 00 00 00 00 49 00000020" + Repeat("11", 32) + Repeat("22", 32) + "00000001 AA"}, QV_APDU_ERR_SMALL,
         [&] { EXPECT_EQ(outLen, 165u); }},
        {"card-side SM2 encryption without an output", {},
         [&] { return GmApduExtEccEncrypt(kSlot, &sm2, Hex("AA").data(), 1, nullptr, &outLen); }, {},
         QV_APDU_ERR_ARG, {}},
    });
}

// In the file rows the application id usually stands in header bytes three and four, as in 01 02.
// Reading and writing instead use those bytes for the upper half of the offset and move the id
// into the data. On creation the name is padded with zeros to 32 or 64 bytes, which makes the data
// 44 or 76 bytes.
TEST_F(GmApduTest, Files)
{
    BlkGmFileAttrTag attr = {};
    u8 out[32] = {};
    u32 outLen = sizeof(out);
    RunTable({
        {"create file", {},
         [] { return GmApduCreateFile(kSlot, 0x0102, "F", 0x100, 0x10, 0x11, 0); },
         {"80 30 01 02 00 00 2C 46" + Repeat("00", 31) + "00000100 00000010 00000011"}, 0, {}},
        {"create file, long name form", {},
         [] { return GmApduCreateFile(kSlot, 0x0102, "F", 1, 2, 3, 1); },
         {"80 30 01 02 00 00 4C 46" + Repeat("00", 63) + "00000001 00000002 00000003"}, 0, {}},
        {"file information", {Ok(Hex("00000400 000000FF 00000011"))},
         [&] { return GmApduGetFileInfo(kSlot, 0x0102, "F1", 2, &attr); }, {"80 36 01 02 00 00 02 4631"}, 0,
         [&] {
             // The answer has only three 4-byte words, so the name in the record has to come from
             // the argument. That makes the accepted length exactly 12, and the next row refuses
             // 13.
             EXPECT_STREQ(attr.name, "F1");
             EXPECT_EQ(attr.size, 0x400u);
             EXPECT_EQ(attr.readRights, 0xFFu);
             EXPECT_EQ(attr.writeRights, 0x11u);
         }},
        {"file information of 13 bytes", {Ok(Bytes(13, 0))},
         [&] { return GmApduGetFileInfo(kSlot, 0x0102, "F1", 2, &attr); }, {"80 36 01 02 00 00 02 4631"},
         QV_APDU_ERR_ANSWER, {}},
        {"read beyond 64 KiB", {Ok(Hex("0102"))},
         [&] {
             // The offset 12345 does not fit into 16 bits, so it is split: the upper part 0001
             // goes into the header and the lower part 2345 into the data, after the application
             // id. Dropping the upper part would quietly read from another place in the file.
             outLen = sizeof(out);
             return GmApduReadFile(kSlot, 0x0001, "F", 1, 0x12345, 2, out, &outLen);
         },
         {"80 38 00 01 00 00 09 0001 2345 0002 0001 46"}, 0, [&] { EXPECT_EQ(outLen, 2u); }},
        {"read answer longer than asked", {Ok(Hex("010203"))},
         [&] {
             // The buffer has room for all three bytes, yet the answer is refused because only 2
             // were requested. The check goes by the request and not by the caller's space.
             outLen = sizeof(out);
             return GmApduReadFile(kSlot, 1, "F", 1, 0, 2, out, &outLen);
         },
         {"80 38 00 00 00 00 09 0001 0000 0002 0001 46"}, QV_APDU_ERR_ANSWER, {}},
        {"write file", {}, [] { return GmApduWriteFile(kSlot, 1, "F", 1, 0x10, Hex("AABB").data(), 2); },
         {"80 3A 00 00 00 00 0B 0001 0010 0001 46 0002 AABB"}, 0, {}},
        {"delete file", {}, [] { return GmApduDeleteFile(kSlot, 0x0A0B, "F", 1); }, {"80 32 0A 0B 00 00 01 46"}, 0,
         {}},
        {"enumerate files", {Ok(Str(std::string("F\0\0", 3)))},
         [&] {
             outLen = sizeof(out);
             return GmApduEnumFiles(kSlot, 0x0A0B, out, &outLen);
         },
         {"80 34 0A 0B 00 00 00"}, 0, [&] { EXPECT_EQ(outLen, 3u); }},
        {"no files: one zero byte", {Sw(0x6A94)},
         [&] {
             // The same 6A94 rule as for containers: the status becomes success and the list is
             // one zero byte.
             outLen = sizeof(out);
             return GmApduEnumFiles(kSlot, 0x0A0B, out, &outLen);
         },
         {"80 34 0A 0B 00 00 00"}, 0, [&] { EXPECT_EQ(outLen, 1u); }},
    });
}

TEST_F(GmApduTest, SessionKeyCipherAndDigest)
{
    // Parameters shared by the init rows. Algorithm 1024 in mode 1 goes out as 00000402, followed
    // by the IV length 0010, the 16 IV bytes and the padding flag, which together with the three
    // ids and a closing word makes 36 bytes, hex 24.
    BlkGmSymmParamTag p = {};
    p.symmAlg = 1024;
    p.mode = 1;
    p.ivLen = 16;
    std::memset(p.iv, 0x49, 16);
    p.padding = 1;
    // Differs from the accepted parameters only in the padding flag, so the refusal can have no
    // other cause.
    BlkGmSymmParamTag bad = p;
    bad.padding = 2;
    const BlkAsymKeyTag sm2 = Sm2Key();
    // Kept at 8 bytes on purpose: the rows with 9-byte results use it to reach the too-small path.
    u8 out[8] = {};
    u32 outLen = sizeof(out);
    RunTable({
        {"encrypt init", {}, [&] { return GmApduEncryptInit(kSlot, 1, 2, 3, &p); },
         {"80 A4 00 00 00 00 24 0001 0002 0003 00000402 0010" + Repeat("49", 16) + "00000001 00000000"}, 0, {}},
        {"MAC init", {}, [&] { return GmApduMacInit(kSlot, 1, 2, 3, &p); },
         {"80 BC 00 00 00 00 24 0001 0002 0003 00000402 0010" + Repeat("49", 16) + "00000001 00000000"}, 0, {}},
        {"padding flag 2 refused", {}, [&] { return GmApduDecryptInit(kSlot, 1, 2, 3, &bad); }, {},
         QV_APDU_ERR_ARG, {}},
        {"encrypt update", {Ok(Hex("0102030405060708"))},
         [&] {
             outLen = sizeof(out);
             return GmApduEncryptUpdate(kSlot, 1, 2, 3, Hex("AABBCCDDEEFF0011").data(), 8, out, &outLen);
         },
         {"80 A8 00 00 00 00 0E 0001 0002 0003 AABBCCDDEEFF0011"}, 0, [&] { EXPECT_EQ(outLen, 8u); }},
        {"an update answering other than it was given", {Ok(Hex("0102030405060708"))},
         [&] {
             // An update has to return as many bytes as it was given. Eight bytes would fit the
             // buffer, but only 2 were sent, so the answer cannot belong to this command.
             outLen = sizeof(out);
             return GmApduEncryptUpdate(kSlot, 1, 2, 3, Hex("AABB").data(), 2, out, &outLen);
         },
         {"80 A8 00 00 00 00 08 0001 0002 0003 AABB"}, QV_APDU_ERR_ANSWER, {}},
        {"result larger than the caller's buffer", {Ok(Bytes(9, 1))},
         [&] {
             // Nine bytes in and nine out satisfy the length rule, so it is the caller's 8-byte
             // buffer that stops the call. The length is still set to 9 for a second attempt.
             outLen = sizeof(out);
             return GmApduDecryptUpdate(kSlot, 1, 2, 3, Bytes(9, 0xAA).data(), 9, out, &outLen);
         },
         {"80 B0 00 00 00 00 0F 0001 0002 0003" + Repeat("AA", 9)}, QV_APDU_ERR_SMALL, [&] { EXPECT_EQ(outLen, 9u); }},
        {"decrypt final without data", {},
         [&] {
             // A final call may come with a null pointer and length 0, and the command then
             // carries just the three ids. The single-shot and digest update rows refuse the same
             // input, so this check cannot be shared between them.
             outLen = sizeof(out);
             return GmApduDecryptFinal(kSlot, 1, 2, 3, nullptr, 0, 0, out, &outLen);
         },
         {"80 B2 00 00 00 00 06 0001 0002 0003"}, 0, [&] { EXPECT_EQ(outLen, 0u); }},
        {"MAC update", {}, [] { return GmApduMacUpdate(kSlot, 1, 2, 3, Hex("01").data(), 1); },
         {"80 C0 00 00 00 00 07 0001 0002 0003 01"}, 0, {}},
        {"destroy session key", {}, [] { return GmApduDestroySessionKey(kSlot, 1, 2, 3); },
         {"80 C4 00 00 00 00 06 0001 0002 0003"}, 0, {}},
        {"digest init SHA-256", {}, [] { return GmApduDigestInit(kSlot, 0x80000003, nullptr, nullptr, 0); },
         {"80 B4 00 03 00 00 00"}, 0, {}},
        {"digest init SM3 with signer", {},
         [&] { return GmApduDigestInit(kSlot, 0x80000006, &sm2, Hex("31323334").data(), 4); },
         {"80 B4 00 01 00 00 4C 00000020" + Repeat("11", 32) + Repeat("22", 32) + "00000004 31323334"}, 0, {}},
        {"digest init SM3 without signer", {},
         [] { return GmApduDigestInit(kSlot, 0x80000006, nullptr, nullptr, 0); }, {}, QV_APDU_ERR_ARG, {}},
        {"single-shot encrypt", {Ok(Hex("0102"))},
         [&] {
             // In the single-shot rows the number after the data length is the size of the answer
             // that the row queues. It is 2 for this cipher call and 4 for the MAC, where it
             // differs from the length of the input.
             outLen = sizeof(out);
             return GmApduEncrypt(kSlot, 1, 2, 3, Hex("AABB").data(), 2, 2, out, &outLen);
         },
         {"80 A6 00 00 00 00 08 0001 0002 0003 AABB"}, 0, [&] { EXPECT_EQ(outLen, 2u); }},
        {"single-shot decrypt", {Ok(Hex("0304"))},
         [&] {
             outLen = sizeof(out);
             return GmApduDecrypt(kSlot, 1, 2, 3, Hex("CC").data(), 1, 2, out, &outLen);
         },
         {"80 AE 00 00 00 00 07 0001 0002 0003 CC"}, 0, [&] { EXPECT_EQ(outLen, 2u); }},
        {"single-shot MAC", {Ok(Hex("05060708"))},
         [&] {
             outLen = sizeof(out);
             return GmApduMac(kSlot, 1, 2, 3, Hex("DD").data(), 1, 4, out, &outLen);
         },
         {"80 BE 00 00 00 00 07 0001 0002 0003 DD"}, 0, [&] { EXPECT_EQ(outLen, 4u); }},
        {"single-shot encrypt needs data", {},
         [&] {
             outLen = sizeof(out);
             return GmApduEncrypt(kSlot, 1, 2, 3, nullptr, 0, 0, out, &outLen);
         },
         {}, QV_APDU_ERR_ARG, {}},
        {"single-shot MAC needs the output length", {},
         [] { return GmApduMac(kSlot, 1, 2, 3, Hex("DD").data(), 1, 16, nullptr, nullptr); }, {}, QV_APDU_ERR_ARG, {}},
        {"digest", {Ok(Hex("0A0B0C0D"))},
         [&] {
             outLen = sizeof(out);
             return GmApduDigest(kSlot, Hex("AABB").data(), 2, 4, out, &outLen);
         },
         {"80 B6 00 00 00 00 02 AABB"}, 0, [&] { EXPECT_EQ(outLen, 4u); }},
        {"digest needs data", {},
         [&] {
             outLen = sizeof(out);
             return GmApduDigest(kSlot, nullptr, 0, 32, out, &outLen);
         },
         {}, QV_APDU_ERR_ARG, {}},
        {"digest update", {}, [] { return GmApduDigestUpdate(kSlot, Hex("01").data(), 1); },
         {"80 B8 00 00 00 00 01 01"}, 0, {}},
        {"digest update needs data", {}, [] { return GmApduDigestUpdate(kSlot, nullptr, 0); }, {},
         QV_APDU_ERR_ARG, {}},
        {"digest final without data", {Ok(Bytes(8, 0x44))},
         [&] {
             // With no data left the command still goes out, with a data length of zero, because
             // it is what makes the card return the digest. A digest update without data is
             // refused instead.
             outLen = sizeof(out);
             return GmApduDigestFinal(kSlot, nullptr, 0, 8, out, &outLen);
         },
         {"80 BA 00 00 00 00 00"}, 0, [&] { EXPECT_EQ(outLen, 8u); }},
        {"digest longer than the caller's buffer", {Ok(Bytes(9, 0x44))},
         [&] {
             outLen = sizeof(out);
             return GmApduDigestFinal(kSlot, Hex("01").data(), 1, 9, out, &outLen);
         },
         {"80 BA 00 00 00 00 01 01"}, QV_APDU_ERR_SMALL, [&] { EXPECT_EQ(outLen, 9u); }},
    });
}

// Covers the tagged command family and the other extension commands. Small tagged commands have a
// one-byte data length, as in 0E ED 000B, where 14 is the tag, a 2-byte inner length and 11 bytes.
// Some status words become success: 6A93 on deleting an object means that it is gone already.
TEST_F(GmApduTest, ExtensionAndSecureChannelCommands)
{
    BlkAsymKeyTag key = {};
    u8 out[400] = {};
    u32 outLen = sizeof(out);
    u16 keyId = 0;
    u32 words[7] = {};
    u8 pub[64] = {};
    // Large enough that the data length cannot be written in one byte, so the row using it reaches
    // the long form of the header.
    const Bytes data300(300, 0xD0);
    RunTable({
        {"private-key operation with a two-byte Lc", {Ok(Cat({Hex("00000100"), Bytes(256, 0xCA)}))},
         [&] {
             // The 300 data bytes follow 10 bytes of ids, flags and count, which gives the inner
             // length hex 0136. The tag and that length add 3 more, so the outer length is hex
             // 0139 and is written as 00 01 39. In the answer the leading count is removed and 256
             // bytes remain.
             outLen = sizeof(out);
             return GmApduPrivKeyOpTlv(kSlot, 1, 2, 2, data300.data(), 300, 256, out, &outLen);
         },
         {"80 33 00 00 00 01 39 ED 0136 0001 0002 00 01 0000012C" + Repeat("D0", 300)}, 0,
         [&] { EXPECT_EQ(outLen, 256u); }},
        {"private-key answer longer than it says", {Ok(Hex("00000009 CAFE"))},
         [&] {
             outLen = sizeof(out);
             return GmApduPrivKeyOpTlv(kSlot, 1, 2, 1, Hex("01").data(), 1, 128, out, &outLen);
         },
         {"80 33 00 00 0E ED 000B 0001 0002 00 00 00000001 01"}, QV_APDU_ERR_ANSWER, {}},
        {"private-key result shorter than the modulus, whole as it counts",
         {Ok(Cat({Hex("0000007F"), Bytes(127, 0xCA)}))},
         [&] {
             // The count 127 agrees with the bytes that follow, but a result for a 128-byte
             // modulus has to be 128 bytes long. Passing the short one on would shift every byte
             // of the number, so being consistent is not enough here.
             outLen = sizeof(out);
             return GmApduPrivKeyOpTlv(kSlot, 1, 2, 1, Hex("01").data(), 1, 128, out, &outLen);
         },
         {"80 33 00 00 0E ED 000B 0001 0002 00 00 00000001 01"}, QV_APDU_ERR_ANSWER, {}},
        {"RSA 2048 key pair, tagged", {Ok(Bytes(256, 0x42))},
         [&] { return GmApduGenKeyPairTlv(kSlot, 1, 2, 1, 2048, &key); },
         {"80 33 00 00 0A EA 08 0001 0002 0202 0000"}, 0, [&] { EXPECT_EQ(key.keyLen, 256u); }},
        {"SM2 key pair, tagged", {Ok(Bytes(64, 0x42))}, [&] { return GmApduGenKeyPairTlv(kSlot, 1, 2, 2, 256, &key); },
         {"80 33 00 00 0A EA 08 0001 0002 8101 0000"}, 0, {}},
        // The low byte of the size code names the half: 01 signing, 02 exchange.
        {"RSA 2048 signing key pair, tagged", {Ok(Bytes(256, 0x42))},
         [&] { return GmApduGenKeyPairTlv(kSlot, 1, 2, 2, 2048, &key); },
         {"80 33 00 00 0A EA 08 0001 0002 0201 0000"}, 0, [&] { EXPECT_EQ(key.keyType, 1u); }},
        {"SM2 exchange key pair, tagged", {Ok(Bytes(64, 0x42))},
         [&] { return GmApduGenKeyPairTlv(kSlot, 1, 2, 1, 256, &key); },
         {"80 33 00 00 0A EA 08 0001 0002 8102 0000"}, 0, [&] { EXPECT_EQ(key.keyType, 2u); }},
        {"key pair of no half", {}, [&] { return GmApduGenKeyPairTlv(kSlot, 1, 2, 3, 256, &key); }, {},
         QV_APDU_ERR_ARG, {}},
        {"SM2 tagged answer cut short", {Ok(Bytes(40, 0x42))},
         [&] { return GmApduGenKeyPairTlv(kSlot, 1, 2, 2, 256, &key); },
         {"80 33 00 00 0A EA 08 0001 0002 8101 0000"}, QV_APDU_ERR_ANSWER, {}},
        {"object deleted already", {Sw(0x6A93)}, [] { return GmApduObjectDelete(kSlot, 1, 2, 3, 0); },
         {"80 33 00 00 08 E9 06 0001 0002 03 00"}, 0, {}},
        {"object information", {Ok(Hex("00000001 00000002 00000003 00000004 00000005 00000006 00000007"))},
         [&] { return GmApduObjectInfo(kSlot, 1, 2, words); }, {"80 33 00 00 06 E6 04 0001 0002"}, 0,
         [&] { EXPECT_EQ(words[6], 7u); }},
        {"object information cut short", {Ok(Bytes(27, 0))}, [&] { return GmApduObjectInfo(kSlot, 1, 2, words); },
         {"80 33 00 00 06 E6 04 0001 0002"}, QV_APDU_ERR_ANSWER, {}},
        {"object read of 3 bytes", {Ok(Hex("010203"))},
         [&] {
             // Three bytes cannot even hold the 4-byte count that opens the answer, so the length
             // must be checked before the count is read.
             outLen = sizeof(out);
             return GmApduObjectRead(kSlot, 1, 2, 3, 16, out, &outLen);
         },
         {"80 33 00 00 0B E7 09 0001 0002 03 00000010"}, QV_APDU_ERR_ANSWER, {}},
        {"object read carrying fewer bytes than it counts", {Ok(Hex("00000010 0102030405"))},
         [&] {
             // The count equals the 16 bytes asked for but only 5 follow. The count has to be
             // compared with what arrived as well as with what was requested.
             outLen = sizeof(out);
             return GmApduObjectRead(kSlot, 1, 2, 3, 16, out, &outLen);
         },
         {"80 33 00 00 0B E7 09 0001 0002 03 00000010"}, QV_APDU_ERR_ANSWER, {}},
        {"object read counting more than was asked", {Ok(Cat({Hex("00000011"), Bytes(17, 1)}))},
         [&] {
             // All 17 counted bytes are present and would fit into the buffer, yet the caller
             // asked for 16, so the answer is refused.
             outLen = sizeof(out);
             return GmApduObjectRead(kSlot, 1, 2, 3, 16, out, &outLen);
         },
         {"80 33 00 00 0B E7 09 0001 0002 03 00000010"}, QV_APDU_ERR_ANSWER, {}},
        {"object read shorter than asked, whole as it counts", {Ok(Hex("00000005 0102030405"))},
         [&] {
             // Fewer bytes than asked for are accepted when the count matches the data: 5 of 16
             // give success and length 5. A private-key result is held to its full length instead,
             // because there a shorter one has no meaning.
             outLen = sizeof(out);
             return GmApduObjectRead(kSlot, 1, 2, 3, 16, out, &outLen);
         },
         {"80 33 00 00 0B E7 09 0001 0002 03 00000010"}, 0, [&] { EXPECT_EQ(outLen, 5u); }},
        {"cached PIN with no retries left", {Sw(0x6300)},
         [] { return GmApduCachePinVerify(kSlot, 1, 6, 0x80000006, Bytes(24, 9).data()); },
         {"80 57 0D 00 1C 0001 06 01" + Repeat("09", 24)}, 0xE06163C0u, {}},
        {"cached PIN of the wrong kind", {Sw(0x6A83)},
         [] { return GmApduCachePinVerify(kSlot, 1, 6, 0x80000006, Bytes(24, 9).data()); },
         {"80 57 0D 00 1C 0001 06 01" + Repeat("09", 24)}, SLOT_ERR_NO_LOGIN, {}},
        {"symmetric key answer of 4 bytes", {Ok(Hex("00010002"))},
         [&] { return GmApduSetSymmKey(kSlot, 1, 2, 1024, 0, Bytes(16, 1).data(), 16, &keyId); },
         {"80 A2 00 00 00 00 1A 0001 0002 00000401 0010" + Repeat("01", 16)}, QV_APDU_ERR_ANSWER, {}},
        {"symmetric key", {Ok(Hex("0005"))},
         [&] { return GmApduSetSymmKey(kSlot, 1, 2, 1024, 0, Bytes(16, 1).data(), 16, &keyId); },
         {"80 A2 00 00 00 00 1A 0001 0002 00000401 0010" + Repeat("01", 16)}, 0, [&] { EXPECT_EQ(keyId, 5); }},
        {"fingerprint alias: Lc matches its 19 data bytes", {},
         [] { return GmApduFpSetAlias(kSlot, 1, 4, "thumb"); },
         {"80 57 0B 01 13 0001 04 7468756D62" + Repeat("00", 11)}, 0, {}},
        {"alias of 17 characters refused", {}, [] { return GmApduFpSetAlias(kSlot, 1, 4, "12345678901234567"); },
         {}, QV_APDU_ERR_ARG, {}},
        {"container key delete of an unknown size", {}, [] { return GmApduCntKeyDelete(kSlot, 1, 2, 24, 1); }, {},
         SLOT_ERR_NOT_SUPPORTED, {}},
        {"container key delete", {}, [] { return GmApduCntKeyDelete(kSlot, 1, 2, 16, 2); },
         {"80 33 00 00 0A EC 08 0001 0002 000000 01"}, 0, {}},
        {"remote authentication parameters",
         {Ok(Cat({Hex("C0 0002 AABB C1 0084 00000100"), Bytes(32, 0x0C), Bytes(32, 0x0D), Bytes(64, 0)}))},
         [&] {
             // The C0 part holds the 2 bytes returned in out, and the C1 part is hex 84, or 132,
             // bytes long: a 4-byte bit length and 128 bytes. The first 64 of those go to pub, so
             // the trailing zeros are left out.
             outLen = sizeof(out);
             return GmApduGetRemoteAuthParam(kSlot, 1, Hex("0102").data(), 2, out, &outLen, pub);
         },
         {"80 3B 02 00 0C C00004 0001 0000 C1 0002 0102"}, 0,
         [&] {
             EXPECT_EQ(outLen, 2u);
             EXPECT_EQ(pub[0], 0x0C);  // X starts after the bit length
             EXPECT_EQ(pub[63], 0x0D);
         }},
        {"remote authentication answer without the key", {Ok(Hex("C0 0002 AABB C1 0084 00000100"))},
         [&] {
             // The C1 part announces 132 bytes, but the answer ends after the bit length. Reading
             // the coordinates by the announced length would run past the answer.
             outLen = sizeof(out);
             return GmApduGetRemoteAuthParam(kSlot, 1, Hex("0102").data(), 2, out, &outLen, pub);
         },
         {"80 3B 02 00 0C C00004 0001 0000 C1 0002 0102"}, QV_APDU_ERR_ANSWER, {}},
        {"remote authentication key cut short of its 132 bytes",
         {Ok(Cat({Hex("C0 0002 AABB C1 0084 00000100"), Bytes(32, 0x0C), Bytes(32, 0x0D)}))},
         [&] {
             // Both coordinates are present, so the bytes needed for pub have arrived. The answer
             // is still refused, because 68 bytes follow a length that says 132.
             outLen = sizeof(out);
             return GmApduGetRemoteAuthParam(kSlot, 1, Hex("0102").data(), 2, out, &outLen, pub);
         },
         {"80 3B 02 00 0C C00004 0001 0000 C1 0002 0102"}, QV_APDU_ERR_ANSWER, {}},
        {"public key, SM2", {Ok(Cat({Hex("00000100"), Bytes(64, 0x33)}))},
         [&] { return GmApduExportPublicKey(kSlot, 1, 2, 1, &key); }, {"80 88 01 00 00 00 04 0001 0002"}, 0,
         [&] { EXPECT_EQ(key.keyType, 2u); }},
        {"public key, RSA without its exponent", {Ok(Cat({Hex("00000400"), Bytes(128, 0x33)}))},
         [&] { return GmApduExportPublicKey(kSlot, 1, 2, 2, &key); }, {"80 88 00 00 00 00 04 0001 0002"},
         QV_APDU_ERR_ANSWER, {}},
        {"SM2 signature", {Ok(Cat({Hex("00000100"), Bytes(32, 0x0A), Bytes(32, 0x0B)}))},
         [&] {
             outLen = 64;
             return GmApduEccSign(kSlot, 1, 2, 1, nullptr, 0, Bytes(32, 0x48).data(), 32, out, &outLen);
         },
         {"80 74 02 00 00 00 24 0001 0002" + Repeat("48", 32)}, 0,
         [&] {
             // Only the two 32-byte halves are returned and the leading bit length is removed.
             // Byte 32 is the first of the second half, so it shows that nothing was shifted.
             EXPECT_EQ(outLen, 64u);
             EXPECT_EQ(out[32], 0x0B);
         }},
        {"SM2 signature into a small buffer", {Ok(Cat({Hex("00000100"), Bytes(64, 0x0A)}))},
         [&] {
             // One byte less than a signature needs. Here the code is SLOT_ERR_OUTPUT_SMALL and
             // not the small-buffer code of the cipher commands.
             outLen = 63;
             return GmApduEccSign(kSlot, 1, 2, 1, nullptr, 0, Bytes(32, 0x48).data(), 32, out, &outLen);
         },
         {"80 74 02 00 00 00 24 0001 0002" + Repeat("48", 32)}, SLOT_ERR_OUTPUT_SMALL, {}},
        {"media id", {}, [] { return GmApduSetMediaId(kSlot, Hex("0102").data(), 2); },
         {"80 33 00 00 04 D0 02 0102"}, 0, {}},
        {"parameter command", {}, [] { return GmApduSetParamCommand(kSlot); }, {"80 33 00 00 00 00 02 E0 00"}, 0,
         {}},
    });
    // The secure ones went out in mode 4, the plain ones in mode 0.
    FakeCard& card = FakeCard::Get();
    // Clears what the table left behind, so that indexes 0 and 1 below are the two commands sent
    // next. The table itself compares only bytes and never the mode, which is why the route is
    // checked separately here.
    card.Reset();
    ASSERT_EQ(GmApduSetParamCommand(kSlot), 0u);
    ASSERT_EQ(GmApduObjectDelete(kSlot, 1, 2, 3, 0), 0u);
    ASSERT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[0].mode, 4u);
    EXPECT_EQ(card.sent[1].mode, 0u);
}

TEST_F(GmApduTest, EmptyHookTransmitSendsNothing)
{
    // Empties two entries of the hook table. The patch is held in a named local because a
    // temporary would be destroyed at the end of the statement, before the calls below are made.
    ScopedPatch<GmTokenInstallHooks> empty(*GmTokenGetHooks(), [](BlkGmTokenHooksTag& t) {
        t.Transmit = nullptr;
        t.GetDevInfo = nullptr;
    });
    FakeCard& card = FakeCard::Get();
    // The random builder reads the device record over the plain transmit before it needs the hook,
    // so it has to be given that record. Without it the call would fail over the record and never
    // reach the missing hook.
    card.Queue(FakeCard::DevInfo(4096));
    u8 buf[8];
    u32 len = sizeof(buf);
    u16 keyId;
    EXPECT_EQ(GmApduSetParamCommand(kSlot), QV_ERR_INVALID_DATA);
    EXPECT_EQ(GmApduSetSymmKey(kSlot, 1, 2, 1024, 0, buf, 8, &keyId), QV_ERR_INVALID_DATA);
    EXPECT_EQ(GmApduHookGetDevInfo(kSlot, buf, &len), QV_ERR_INVALID_DATA);
    EXPECT_EQ(GmApduGenRandomHook(kSlot, buf, 8), QV_ERR_INVALID_DATA);
    // Only the device record was read (over the plain transmit).
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(card.sent[0].bytes, Hex("80 04 00 00 00 00 00"));
}

// A PIN command as the PIN operations send it: the bytes the hook table
// returns into a room of the size given, through the secure transmit.  The
// builder may write only the bytes it reports (none when it fails): the rest
// of the buffer is a guard.  *reported gets the length it gave back.
QvErrorCode SendBuilt(const std::function<QvErrorCode(u8*, u32*)>& build, u32 room = GM_APDU_BUFFER,
                      u32* reported = nullptr)
{
    // The guard has to differ from the bytes the builders write in these tests, such as 5A and E5,
    // as a stray byte equal to the guard would not be noticed.
    constexpr u8 kGuard = 0xA5;
    // One byte longer than the largest room, so at least one guard byte remains even when a
    // builder fills all of it. With a smaller room an overrun stays inside this array and is
    // found, and does not damage the stack.
    u8 command[GM_APDU_BUFFER + 1];
    std::memset(command, kGuard, sizeof(command));
    u32 length = room;
    const QvErrorCode rc = build(command, &length);
    if (reported != nullptr)
        *reported = length;
    // On success the guard begins after the reported length. On failure it begins at 0, so a
    // builder that wrote half a command before refusing is caught as well.
    for (u32 i = rc == 0 ? length : 0; i < sizeof(command); ++i) {
        if (command[i] != kGuard) {
            ADD_FAILURE() << "byte " << i << " written past the command";
            break;
        }
    }
    if (rc != 0)
        return rc;
    u8 answer[GM_APDU_BUFFER];
    u32 answerLength = sizeof(answer);
    // Only the return code of the transmit matters; the answer is dropped. Commands built here
    // travel on the secure route, which the card records as mode 4.
    return GmApduTransmit(kSlot, GmRoute::Secure, command, length, answer, &answerLength);
}

// The verify command both ways: sent by the raw builder, then as the PIN
// operations send it; both must put the same bytes on the wire.
QvErrorCode VerifyBothWays(u16 appId, u32 pinType, const Bytes& proof)
{
    const QvErrorCode rc = GmApduVerifyPinRaw(kSlot, appId, pinType, proof.data(), static_cast<u32>(proof.size()));
    if (rc != 0)
        return rc;
    return SendBuilt([&](u8* command, u32* length) {
        return GmApduVerifyPinCmd(appId, pinType, proof.data(), static_cast<u32>(proof.size()), command, length);
    });
}

// Besides the PIN proofs this covers the choice of the fourth header byte in device
// authentication: SM4 sends 00 on a version-2 token but 02 on an older one, SM1 sends 02, SSF33
// sends 01 and DES is refused.
TEST_F(GmApduTest, PinProofAndDeviceAuthenticationCommands)
{
    const Bytes proof(16, 0x5A);
    u32 reported = 0;
    // Builds a verify command for application 11 and keeps the length it reports. The complete
    // command is 25 bytes, 7 of header, 2 before the proof and 16 of proof, so rooms of 25 and 24
    // lie on both sides of the limit.
    auto built = [&](u32 pinType, const Bytes& p, u32 room = GM_APDU_BUFFER) {
        return SendBuilt(
            [&, pinType](u8* command, u32* length) {
                return GmApduVerifyPinCmd(0x11, pinType, p.data(), static_cast<u32>(p.size()), command, length);
            },
            room, &reported);
    };
    // Returns a check for the table. The expected length is captured by value because the
    // parameter is gone when the check runs, while reported is captured by reference so that the
    // value is read after the builder has set it.
    auto reports = [&](u32 length) { return [&reported, length] { EXPECT_EQ(reported, length); }; };
    RunTable({
        {"verify with a caller-built proof, user PIN", {}, [&] { return VerifyBothWays(0x11, 1, proof); },
         {"80 18 00 01 00 00 12 0011" + Repeat("5A", 16), "80 18 00 01 00 00 12 0011" + Repeat("5A", 16)}, 0, {}},
        {"verify, SO PIN", {}, [&] { return VerifyBothWays(0x11, 2, proof); },
         {"80 18 00 00 00 00 12 0011" + Repeat("5A", 16), "80 18 00 00 00 00 12 0011" + Repeat("5A", 16)}, 0, {}},
        {"verify, unknown PIN type", {}, [&] { return VerifyBothWays(0x11, 3, proof); }, {}, QV_APDU_ERR_ARG, {}},
        {"verify as sent, unknown PIN type", {}, [&] { return built(3, proof); }, {}, QV_APDU_ERR_ARG, {}},
        {"verify as sent, device PIN: the tagged form", {}, [&] { return built(5, proof); },
         {"80 33 00 00 00 00 12 E1 10" + Repeat("5A", 16)}, 0, reports(25)},
        {"verify as sent into a room of exactly its 25 bytes", {}, [&] { return built(1, proof, 25); },
         {"80 18 00 01 00 00 12 0011" + Repeat("5A", 16)}, 0, reports(25)},
        {"verify as sent into a room one byte short: refused, nothing written, the length needed", {},
         [&] { return built(1, proof, 24); }, {}, QV_APDU_ERR_SMALL, reports(25)},
        {"verify as sent into no room", {}, [&] { return built(5, proof, 0); }, {}, QV_APDU_ERR_SMALL, reports(25)},
        {"verify as sent, device PIN with a proof of another length", {}, [&] { return built(5, Bytes(8, 0x5A)); },
         {}, QV_APDU_ERR_ARG, {}},
        {"verify as sent, no proof", {}, [&] { return built(1, Bytes()); }, {}, QV_APDU_ERR_ARG, {}},
        {"verify, the raw builder refuses the device PIN", {},
         [&] { return GmApduVerifyPinRaw(kSlot, 0x11, 5, proof.data(), 16); }, {}, QV_APDU_ERR_ARG, {}},
        {"device authentication, SM4 on a version-2 token", {},
         [&] { return GmApduDevAuth(kSlot, QV_SYMM_SM4, 2, proof.data(), 16); },
         {"80 10 00 00 00 00 10" + Repeat("5A", 16)}, 0, {}},
        {"device authentication, SM4 on an older token", {},
         [&] { return GmApduDevAuth(kSlot, QV_SYMM_SM4, 1, proof.data(), 16); },
         {"80 10 00 02 00 00 10" + Repeat("5A", 16)}, 0, {}},
        {"device authentication, SM1 on a version-2 token", {},
         [&] { return GmApduDevAuth(kSlot, QV_SYMM_SM1, 2, proof.data(), 8); },
         {"80 10 00 02 00 00 08" + Repeat("5A", 8)}, 0, {}},
        {"device authentication, SSF33", {}, [&] { return GmApduDevAuth(kSlot, QV_SYMM_SSF33, 0, proof.data(), 8); },
         {"80 10 00 01 00 00 08" + Repeat("5A", 8)}, 0, {}},
        {"device authentication, an unknown algorithm", {},
         [&] { return GmApduDevAuth(kSlot, QV_SYMM_DES, 2, proof.data(), 8); }, {}, QV_APDU_ERR_ARG, {}},
        {"new authentication key of 16 bytes", {},
         [&] { return GmApduChangeDevAuthKey(kSlot, QV_SYMM_SM4, proof.data(), 16); },
         {"80 12 00 FF 00 00 10" + Repeat("5A", 16)}, 0, {}},
        {"new authentication key of 24 bytes, SM4", {},
         [&] { return GmApduChangeDevAuthKey(kSlot, QV_SYMM_SM4, Bytes(24, 1).data(), 24); },
         {"84 12 00 02 00 00 18" + Repeat("01", 24)}, 0, {}},
        {"new authentication key, by version", {},
         [&] { return GmApduChangeDevAuthKeyV(kSlot, QV_SYMM_SM1, 2, proof.data(), 16); },
         {"84 12 00 02 00 00 10" + Repeat("5A", 16)}, 0, {}},
        {"unblock with caller-built data", {}, [&] { return GmApduUnblockPinMac(kSlot, 0x11, proof.data(), 16); },
         {"84 1A 00 00 00 00 12 0011" + Repeat("5A", 16)}, 0, {}},
        {"remote unblock", {},
         [&] { return GmApduUnblockPinRemote(kSlot, 0x11, QV_HASH_SM3, Hex("AABB").data(), 2, Hex("CC").data(), 1); },
         {"80 3B 03 01 00 00 10 C00004 0011 0000 C1 0002 AABB C2 0001 CC"}, 0, {}},
        {"remote unblock with a missing part", {},
         [&] { return GmApduUnblockPinRemote(kSlot, 0x11, QV_HASH_SM3, nullptr, 2, Hex("CC").data(), 1); }, {},
         QV_ERR_INVALID_DATA, {}},
        {"remote unblock with a part larger than the command", {},
         [&] {
             // 4090 bytes alone are below 4096, but with the 7-byte header, the 7-byte id part and
             // 3 bytes of tag and length they come to 4107. The builder has to check the total and
             // not just each part, and it reports QV_ERR_INVALID_LENGTH here.
             const Bytes big(4090, 1);
             return GmApduUnblockPinRemote(kSlot, 0x11, QV_HASH_SM3, big.data(), 4090, Hex("CC").data(), 1);
         },
         {}, QV_ERR_INVALID_LENGTH, {}},
    });
}

TEST_F(GmApduTest, ChangePinWithMacMatchesOpenssl)
{
    // 84 16 00 P2, AppId, the enciphered new PIN, and the SM4 CBC-MAC over
    // what precedes it under SHA-1(old PIN), IV = card random || 0^8; the
    // device PIN's tagged form 80 33 / E2 14 has the MAC over the cipher only.
    // Each comes from the raw builder and as the PIN operations send it.
    const Bytes enc(16, 0xE5);
    u8 key[16];
    // The builder used by the PIN operations takes the derived key, whereas the raw one takes the
    // old PIN and derives it itself. Both must lead to the same MAC for 1234, which ties the two
    // derivations together.
    ASSERT_EQ(GmPinKeyDerive(Str("1234").data(), 4, key), 0u);
    // The new PIN's cipher is one block, so the command is 7 header bytes, 2 bytes, 16 of cipher
    // and 4 of MAC, 29 in all. The default room is ample; the rows with 29 and 28 test the limit.
    auto built = [&](u32 pinType, u32 room = GM_APDU_BUFFER) {
        return SendBuilt(
            [&, pinType](u8* command, u32* length) {
                return GmApduChangePinCmd(kSlot, 0x11, pinType, key, enc.data(), 16, command, length);
            },
            room);
    };
    struct Way {
        const char* name;
        std::function<QvErrorCode()> run;
        std::string head;
        // With 0 the MAC covers the header as well, 25 bytes. With 9 it skips the header and the
        // E2 14 pair and covers just the 16 cipher bytes.
        size_t macFrom;  // where the MAC's input starts
    };
    const Way ways[] = {
        {"raw, user PIN", [&] { return GmApduChangePinMac(kSlot, 0x11, 1, Str("1234").data(), 4, enc.data(), 16); },
         "84 16 00 01 00 00 16 0011", 0},
        {"as sent, user PIN", [&] { return built(1); }, "84 16 00 01 00 00 16 0011", 0},
        {"as sent, SO PIN", [&] { return built(2); }, "84 16 00 00 00 00 16 0011", 0},
        {"as sent, device PIN", [&] { return built(5); }, "80 33 00 00 00 00 16 E2 14", 9},
        {"as sent into a room of exactly its 29 bytes", [&] { return built(1, 29); }, "84 16 00 01 00 00 16 0011",
         0},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        FakeCard& card = FakeCard::Get();
        card.Reset();
        // The replies are queued in the order in which the builder asks: the device record for the
        // block size, then the 8 random bytes for the IV. The change command is the third and gets
        // the card's default success.
        card.Queue(FakeCard::DevInfo(256));
        card.Queue(Hex("1122334455667788"));
        ASSERT_EQ(w.run(), 0u);
        ASSERT_EQ(card.sent.size(), 3u);
        EXPECT_EQ(card.sent[1].bytes, Hex("80 50 00 00 00 00 08")) << "8 random bytes";
        const Bytes& cmd = card.sent[2].bytes;
        // The expected command without its MAC. The length byte 16 in the header is hex for 22 and
        // already counts the 4 MAC bytes, so the header must be complete before the MAC is
        // computed over it.
        const Bytes head = Hex(w.head + Repeat("E5", 16));
        ASSERT_EQ(cmd.size(), head.size() + 4);
        EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + head.size()), head);
        EXPECT_EQ(card.sent[2].mode, 4u);
        // The 4 bytes at the end are compared with a MAC computed outside the tested code, so an
        // error shared by the builder and its own cipher functions would still be found.
        EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()),
                  SslMac(Str("1234"), Hex("1122334455667788"), Bytes(head.begin() + w.macFrom, head.end())));
    }
    // Empties the card so that the final check on the sent commands sees only the refused calls
    // below.
    FakeCard::Get().Reset();
    EXPECT_EQ(GmApduChangePinMac(kSlot, 0x11, 5, Str("1234").data(), 4, enc.data(), 16), QV_APDU_ERR_ARG);
    u8 out[GM_APDU_BUFFER];
    // A room of zero, yet the calls below expect the argument code. Arguments are therefore
    // checked before the size of the buffer.
    u32 outLen = 0;
    EXPECT_EQ(GmApduChangePinCmd(kSlot, 0x11, 3, key, enc.data(), 16, out, &outLen), QV_APDU_ERR_ARG);
    EXPECT_EQ(GmApduChangePinCmd(kSlot, 0x11, 5, key, enc.data(), 32, out, &outLen), QV_APDU_ERR_ARG)
        << "the device PIN's cipher is one block";
    EXPECT_EQ(GmApduChangePinCmd(kSlot, 0x11, 1, key, nullptr, 16, out, &outLen), QV_APDU_ERR_ARG);
    for (const u32 pinType : {1u, 5u}) {
        SCOPED_TRACE(pinType);
        u32 reported = 0;
        // The room is checked before the random is fetched, as no command may reach the card. The
        // guard in SendBuilt also confirms that nothing was written.
        EXPECT_EQ(SendBuilt(
                      [&](u8* command, u32* length) {
                          return GmApduChangePinCmd(kSlot, 0x11, pinType, key, enc.data(), 16, command, length);
                      },
                      28, &reported),
                  QV_APDU_ERR_SMALL)
            << "a room one byte short of the 29 the command needs";
        EXPECT_EQ(reported, 29u) << "the length needed";
    }
    EXPECT_TRUE(FakeCard::Get().sent.empty()) << "a refused command asks the card for nothing";
}

TEST_F(GmApduTest, KeyImportAndPrivateKeyCommands)
{
    const BlkAsymKeyTag sm2 = Sm2Key();
    u8 blob[300] = {};
    u16 keyId = 0;
    u8 out[300] = {};
    u32 outLen = sizeof(out);
    // An SM2 ciphertext as the caller passes it: X, Y, the hash and 5 cipher bytes, 101 in all,
    // with no length field. The builder has to insert the length 5 before the cipher, and anything
    // shorter than the 96-byte head is refused.
    const Bytes cipher = Cat({Bytes(32, 0x0C), Bytes(32, 0x0D), Bytes(32, 0x0E), Bytes(5, 0x0F)});
    // The answer in the order sent by the card: bit length, X, Y, hash, cipher length, cipher and
    // key id. Since the id comes after the cipher, a wrong cipher length would also move the place
    // it is read from, which the overrun row covers.
    const Bytes sessionAnswer = Cat({Hex("00000100"), Bytes(32, 0x01), Bytes(32, 0x02), Bytes(32, 0x03),
                                     Hex("00000003 AABBCC 0007")});
    RunTable({
        {"SM2 session key", {Ok(sessionAnswer)},
         [&] { return GmApduEccGenSessionKey(kSlot, 1, 2, QV_SYMM_SM4, 0, &sm2, blob, sizeof(blob), &keyId); },
         {"80 78 00 00 00 00 4C 0001 0002 00000100" + Repeat("11", 32) + Repeat("22", 32) + "00000401"}, 0,
         [&] {
             EXPECT_EQ(keyId, 7);
             // The card sends 32-byte coordinates and the blob has 64-byte fields with the value
             // at their end. Bytes 0 to 31 are therefore zero, X begins at 32, Y at 96, and the
             // hash at 128.
             EXPECT_EQ(blob[31], 0);
             EXPECT_EQ(blob[32], 0x01);
             EXPECT_EQ(blob[96], 0x02);
             EXPECT_EQ(blob[128], 0x03);
             u32 cl;
             std::memcpy(&cl, blob + 160, 4);
             // Sent high byte first as 00000003 and stored as a native word at offset 160. The
             // cipher begins at 164, so its third byte is at 166 and the blob needs 167 bytes; the
             // small-blob row offers 166.
             EXPECT_EQ(cl, 3u);
             EXPECT_EQ(blob[166], 0xCC);
         }},
        {"SM2 session key whose cipher length overruns the answer",
         {Ok(Cat({Hex("00000100"), Bytes(96, 0x01), Hex("00000009 AABBCC 0007")}))},
         [&] { return GmApduEccGenSessionKey(kSlot, 1, 2, QV_SYMM_SM4, 0, &sm2, blob, sizeof(blob), &keyId); },
         {"80 78 00 00 00 00 4C 0001 0002 00000100" + Repeat("11", 32) + Repeat("22", 32) + "00000401"},
         QV_APDU_ERR_ANSWER, {}},
        {"SM2 session key into a small blob", {Ok(sessionAnswer)},
         [&] { return GmApduEccGenSessionKey(kSlot, 1, 2, QV_SYMM_SM4, 0, &sm2, blob, 166, &keyId); },
         {"80 78 00 00 00 00 4C 0001 0002 00000100" + Repeat("11", 32) + Repeat("22", 32) + "00000401"},
         QV_APDU_ERR_SMALL, {}},
        {"tagged SM2 signature", {Ok(Cat({Hex("00000020"), Bytes(32, 0x0A), Bytes(32, 0x0B)}))},
         [&] {
             // The answer opens with the length of one half, hex 20, followed by both halves. Only
             // the 64 signature bytes are returned, so the last byte of the second half has to be
             // at index 63.
             outLen = 64;
             return GmApduEccSignTlv(kSlot, 1, 2, 2, Hex("AA").data(), 1, Hex("BBCC").data(), 2, out, &outLen);
         },
         {"80 33 00 00 14 ED 0011 0001 0002 00 01 00000001 AA 00000002 BBCC"}, 0,
         [&] {
             EXPECT_EQ(outLen, 64u);
             EXPECT_EQ(out[63], 0x0B);
         }},
        {"tagged SM2 signature without its second part", {},
         [&] { return GmApduEccSignTlv(kSlot, 1, 2, 2, Hex("AA").data(), 1, nullptr, 0, out, &outLen); }, {},
         QV_ERR_INVALID_PARAM, {}},
        {"tagged SM2 decryption", {Ok(Hex("00000005 4142434445"))},
         [&] {
             // The command has an inner length of 115: 6 bytes of ids and flags, the bit length,
             // 96 bytes of head, the cipher length and 5 cipher bytes. The answer's count is
             // removed, which leaves 5 bytes.
             outLen = sizeof(out);
             return GmApduEccDecryptTlv(kSlot, 1, 2, 1, cipher.data(), static_cast<u32>(cipher.size()), 32, out,
                                        &outLen);
         },
         {"80 33 00 00 76 ED 0073 0001 0002 00 00 00000100" + Repeat("0C", 32) + Repeat("0D", 32) +
          Repeat("0E", 32) + "00000005" + Repeat("0F", 5)},
         0, [&] { EXPECT_EQ(outLen, 5u); }},
        {"tagged SM2 decryption of a ciphertext shorter than its head", {},
         [&] { return GmApduEccDecryptTlv(kSlot, 1, 2, 1, cipher.data(), 90, 32, out, &outLen); }, {},
         QV_APDU_ERR_ARG, {}},
        {"key pair written, leading word high byte first", {},
         [&] {
             // The first four bytes are taken as a word and sent in reverse, 04030201, while the
             // EE after them is unchanged. That is why data of 3 bytes is refused in the next row:
             // it has no complete leading word.
             Bytes data = {0x01, 0x02, 0x03, 0x04, 0xEE};
             return GmApduWriteAsymKeyTlv(kSlot, 1, 2, 0x00010203, data.data(), 5);
         },
         {"80 33 00 00 00 00 14 EF 0011 0001 0002 00010203 00000005 04030201 EE"}, 0, {}},
        {"key pair data of 3 bytes", {},
         [&] { return GmApduWriteAsymKeyTlv(kSlot, 1, 2, 0, Hex("010203").data(), 3); }, {}, QV_APDU_ERR_ARG, {}},
        {"RSA key pair, older form", {},
         [&] {
             return GmApduImportRsaKeyPair(kSlot, 1, 2, QV_SYMM_SM4, 0, Hex("AABB").data(), 2, 1024,
                                           Hex("CC").data(), 1);
         },
         {"80 56 00 00 00 00 17 0001 0002 00000401 00000002 AABB 00000400 00000001 CC"}, 0, {}},
    });
}

TEST_F(GmApduTest, EnvelopedKeyImports)
{
    // An SM2 envelope: coordinates right-aligned in 64-byte fields.
    std::vector<u8> raw(sizeof(BlkSkfEnvelopedKeyTag) + 8, 0);
    // The buffer is 8 bytes larger than the structure because the cipher at its end is longer than
    // the structure may provide for. The zero fill also leaves the front half of every 64-byte
    // coordinate field empty.
    auto* env = reinterpret_cast<BlkSkfEnvelopedKeyTag*>(raw.data());
    env->Version = 1;
    env->ulSymmAlgID = 0x401;
    env->ulBits = 256;
    // Fills the whole 64-byte field, but the expected commands carry only 32 bytes of 77 for a
    // 256-bit key. A builder that sent the full field would be caught by the length and by the
    // bytes.
    std::memset(env->cbEncryptedPriKey, 0x77, 64);
    env->PubKey.BitLen = 256;
    // The values go into the last 32 bytes of their fields. A builder that took the first 32 would
    // send zeros in place of 31.
    std::memset(env->PubKey.XCoordinate + 32, 0x31, 32);
    std::memset(env->PubKey.YCoordinate + 32, 0x32, 32);
    std::memset(env->ECCCipherBlob.XCoordinate + 32, 0x41, 32);
    std::memset(env->ECCCipherBlob.YCoordinate + 32, 0x42, 32);
    std::memset(env->ECCCipherBlob.HASH, 0x43, 32);
    env->ECCCipherBlob.CipherLen = 2;
    env->ECCCipherBlob.Cipher[0] = 0x44;
    env->ECCCipherBlob.Cipher[1] = 0x45;
    // The cipher as it stands in the command: coordinates cut to 32 bytes, the hash, and the
    // length now high byte first. Both versions of the older form use the same block and the same
    // total of 222 bytes, so only the order of the parts tells them apart.
    const std::string cipher = Repeat("41", 32) + Repeat("42", 32) + Repeat("43", 32) + "00000002 4445";
    const std::string pub = "00000100" + Repeat("31", 32) + Repeat("32", 32);
    // The second part of a 4096-bit import carries 1280 bytes of key data, so 1300 bytes leave 20
    // for the third part and all three parts are used.
    const Bytes key4096 = Bytes(1300, 0x66);
    RunTable({
        {"SM2 envelope, tagged", {}, [&] { return GmApduEnvImportEccTlv(kSlot, 1, 2, 2, 1, env); },
         {"80 33 00 00 00 00 E5 EF 00E2 0001 0002 00 00 03 82 000000D6 00000401 00000100" + cipher + pub +
          "00000020" + Repeat("77", 32)},
         0, {}},
        {"SM2 envelope, tagged, exchange usage", {}, [&] { return GmApduEnvImportEccTlv(kSlot, 1, 2, 2, 2, env); },
         {"80 33 00 00 00 00 E5 EF 00E2 0001 0002 00 00 07 82 000000D6 00000401 00000100" + cipher + pub +
          "00000020" + Repeat("77", 32)},
         0, {}},
        {"SM2 envelope, older form, version 1", {},
         [&] { return GmApduImportEccKeyPair(kSlot, 1, 2, 1, 0x00020100, env); },
         {"80 72 00 00 00 00 DE 0001 0002 00000001 00000401 00000100 00000020" + Repeat("77", 32) +
          Repeat("31", 32) + Repeat("32", 32) + "00000100" + cipher},
         0, {}},
        {"SM2 envelope, older form, version 2", {},
         [&] { return GmApduImportEccKeyPair(kSlot, 1, 2, 2, 0x00020100, env); },
         {"80 72 00 00 00 00 DE 0001 0002 00020100 00000401 00000100" + cipher + pub + "00000020" +
          Repeat("77", 32)},
         0, {}},
        {"RSA envelope in one command", {},
         [&] {
             return GmApduEnvImportRsaTlv(kSlot, 1, 2, 1, 1, QV_SYMM_SM4, 0, Hex("AABB").data(), 2, 2048,
                                          Hex("CCDD").data(), 2);
         },
         {"80 33 00 00 00 00 23 EF 0020 0001 0002 00 00 01 02 00000014 00000401 00000002 AABB 00000800 "
          "00000002 CCDD"},
         0, {}},
        {"RSA 4096 envelope in three parts", {},
         [&] {
             // The part number counts 01, 02, 03 behind the ids. The first part has the algorithm
             // and the enciphered symmetric key, the second the bit length, the count hex 500 and
             // 1280 bytes, and the third the remaining 20 bytes without any count.
             return GmApduEnvImportRsaTlv(kSlot, 1, 2, 1, 1, QV_SYMM_SM4, 0, Hex("AABB").data(), 2, 4096,
                                          key4096.data(), 1300);
         },
         {"80 33 00 00 00 00 19 EF 0016 0001 0002 00 01 01 02 0000000A 00000401 00000002 AABB",
          "80 33 00 00 00 05 17 EF 0514 0001 0002 00 02 01 02 00000508 00001000 00000500" + Repeat("66", 1280),
          "80 33 00 00 00 00 23 EF 0020 0001 0002 00 03 01 02 00000014" + Repeat("66", 20)},
         0, {}},
        {"RSA 4096 envelope with a failing second part", {Ok(), Sw(0x6A80)},
         [&] {
             // The first part succeeds and the second is refused. The builder has to stop there
             // and return the card's status: the third part is missing from the expected commands.
             return GmApduEnvImportRsaTlv(kSlot, 1, 2, 1, 1, QV_SYMM_SM4, 0, Hex("AABB").data(), 2, 4096,
                                          key4096.data(), 1300);
         },
         {"80 33 00 00 00 00 19 EF 0016 0001 0002 00 01 01 02 0000000A 00000401 00000002 AABB",
          "80 33 00 00 00 05 17 EF 0514 0001 0002 00 02 01 02 00000508 00001000 00000500" + Repeat("66", 1280)},
         QvCardStatus(0x6A80), {}},
        {"RSA 4096 envelope with too little key data", {},
         [&] {
             // One byte short of the 1280 that the second part needs. The check has to come before
             // the first part goes out, so that the card is not left with an unfinished import.
             return GmApduEnvImportRsaTlv(kSlot, 1, 2, 1, 1, QV_SYMM_SM4, 0, Hex("AABB").data(), 2, 4096,
                                          key4096.data(), 1279);
         },
         {}, SLOT_ERR_PARAM, {}},
    });
}

TEST_F(GmApduTest, DeviceValuesAndFingerprintCommands)
{
    u8 out[64] = {};
    u32 outLen = sizeof(out);
    u32 a = 0, b = 0, c = 0, d = 0;
    BlkGmFpGroupTag groups[3] = {};
    u32 count = 3;
    // One fingerprint entry is an id byte and a 16-byte alias, 17 bytes in all. The lengths in the
    // list rows are built from this number.
    const std::string entry = "05" + Repeat("61", 16);
    RunTable({
        {"device value D1", {Ok(Hex("D1 03 AABBCC"))},
         [&] {
             // The command sends as many zero bytes as the length argument says, 33 or hex 21. The
             // answer's tag D1 and its length 03 are removed, so 3 bytes come back.
             outLen = sizeof(out);
             return GmApduReadTagD1(kSlot, 33, out, &outLen);
         },
         {"80 33 00 00 23 D1 21" + Repeat("00", 33)}, 0, [&] { EXPECT_EQ(outLen, 3u); }},
        {"device value longer than its answer", {Ok(Hex("D1 09 AABBCC"))},
         [&] {
             // The value claims 9 bytes and has 3, so the length must be checked against the
             // answer and not just against the caller's buffer, which would hold 9.
             outLen = sizeof(out);
             return GmApduReadTagD1(kSlot, 33, out, &outLen);
         },
         {"80 33 00 00 23 D1 21" + Repeat("00", 33)}, QV_APDU_ERR_ANSWER, {}},
        {"device PIN information, short form", {Ok(Hex("0A 0B 01 07"))},
         [&] { return GmApduGetDevPinInfoShort(kSlot, 2, &a, &b, &c, &d); }, {"80 33 00 00 06 E3 04 000000 02"}, 0,
         [&] {
             // The first two values change places: the answer begins 0A 0B, while the first output
             // receives 0B and the second 0A. The longer form in the next row has its counts in
             // the other order, so the two cannot share a decoder.
             EXPECT_EQ(a, 0x0Bu);
             EXPECT_EQ(b, 0x0Au);
             EXPECT_EQ(c, 1u);
             EXPECT_EQ(d, 7u);
         }},
        {"device PIN information with more tries left than the maximum", {Ok(Hex("E3 03 06 07 00"))},
         [&] { return GmApduGetDevPinInfo(kSlot, 0, &a, &b, &c); }, {"80 33 00 00 00 00 06 E3 04 000000 00"},
         QV_APDU_ERR_ANSWER, {}},
        {"fingerprint list, nothing enrolled, both groups", {Sw(0x6A83)},
         [&] {
             // Status 6A83 means that nothing is enrolled and is turned into success. The builder
             // then writes groups 0 and 1 itself but does not touch the count, so a caller must
             // not take 3 as the number of groups returned.
             count = 3;
             return GmApduFpList(kSlot, 1, 0xFF, 1, groups, &count);
         },
         {"80 57 00 80 02 0001"}, 0,
         [&] {
             EXPECT_EQ(count, 3u) << "the count stays as it was";
             EXPECT_EQ(groups[0].groupId, 0);
             EXPECT_EQ(groups[0].count, 0);
             EXPECT_EQ(groups[1].groupId, 1);
         }},
        {"fingerprint list of one group", {Ok(Hex("12 06" + entry + "23 07" + entry + entry))},
         [&] {
             count = 3;
             return GmApduFpList(kSlot, 1, 0xFF, 1, groups, &count);
         },
         {"80 57 00 80 02 0001"}, 0,
         [&] {
             // A record's first byte counts what follows it: the group id and 17 bytes for each
             // entry. Hex 12 is 18, so one entry, and hex 23 is 35, so two.
             EXPECT_EQ(count, 2u);
             EXPECT_EQ(groups[0].groupId, 6);
             EXPECT_EQ(groups[0].count, 1);
             EXPECT_EQ(groups[0].entries[0].id, 5);
             EXPECT_EQ(groups[0].entries[0].alias[15], 0x61);
             EXPECT_EQ(groups[1].count, 2);
         }},
        {"fingerprint list with a record of the wrong length", {Ok(Hex("13 06" + entry + "00"))},
         [&] {
             // Hex 13 is 19, which leaves 18 bytes for entries, and that is not a multiple of 17.
             // The data is all there, so only the division into entries can reveal the error.
             count = 3;
             return GmApduFpList(kSlot, 1, 6, 1, groups, &count);
         },
         {"80 57 00 81 03 0001 06"}, QV_APDU_ERR_ANSWER, {}},
        {"fingerprint list longer than its answer", {Ok(Hex("23 06" + entry))},
         [&] {
             // The record announces 35 bytes, two entries, and just one is present. Trusting the
             // announced length would read the second entry from beyond the answer.
             count = 3;
             return GmApduFpList(kSlot, 1, 6, 1, groups, &count);
         },
         {"80 57 00 81 03 0001 06"}, QV_APDU_ERR_ANSWER, {}},
        {"fingerprint list with more groups than room", {Ok(Hex("12 06" + entry + "12 07" + entry))},
         [&] {
             // Both records are well formed and only the caller's array is too short. The limit
             // has to be checked before each group is written, since the second one would
             // otherwise land past the room the caller declared.
             count = 1;
             return GmApduFpList(kSlot, 1, 0xFF, 1, groups, &count);
         },
         {"80 57 00 80 02 0001"}, QV_APDU_ERR_SMALL, {}},
        {"fingerprint PIN information", {Ok(Hex("0005 0003 01"))},
         [&] { return GmApduFpGetInfo(kSlot, 1, 6, 1, &a, &b, &c); }, {"80 57 01 00 04 0001 06 03"}, 0,
         [&] {
             // The two counts are 2-byte numbers, high byte first. The last answer byte is
             // translated and not copied, as 01 gives 2.
             EXPECT_EQ(a, 5u);
             EXPECT_EQ(b, 3u);
             EXPECT_EQ(c, 2u);
         }},
        {"fingerprint PIN information cut short", {Ok(Hex("0005 0003"))},
         [&] { return GmApduFpGetInfo(kSlot, 1, 6, 0, &a, &b, &c); }, {"80 57 01 00 04 0001 06 00"},
         QV_APDU_ERR_ANSWER, {}},
        {"fingerprint PIN information with more tries left than the maximum", {Ok(Hex("0005 0006 01"))},
         [&] { return GmApduFpGetInfo(kSlot, 1, 6, 0, &a, &b, &c); }, {"80 57 01 00 04 0001 06 00"},
         QV_APDU_ERR_ANSWER, {}},
        {"fingerprint enrolment with the extra word", {},
         [&] {
             // The record is 29 bytes with the alias in front and fields at offsets 17, 19, 21 and
             // 25. These offsets are not aligned, so the values are put in with memcpy.
             u8 record[29] = {'t', 'h', 'u', 'm', 'b'};
             const u16 v17 = 0x0102, v19 = 0x0304;
             // The word at 21 decides whether the word at 25 is sent. When it is 1, the low half
             // of 00050607 goes out as 0607 and the data is 26 bytes long; the next row leaves it
             // 0, and the data is 24 bytes with 01 as the fourth header byte.
             const u32 w21 = 1, w25 = 0x00050607;
             std::memcpy(record + 17, &v17, 2);
             std::memcpy(record + 19, &v19, 2);
             std::memcpy(record + 21, &w21, 4);
             std::memcpy(record + 25, &w25, 4);
             return GmApduFpRegister(kSlot, 1, 6, 2, record);
         },
         {"80 57 02 00 1A 0001 06 02 7468756D62" + Repeat("00", 11) + "0102 0304 0607"}, 0, {}},
        {"fingerprint enrolment without it", {},
         [&] {
             // The remaining bytes of the array are zero-initialised, so the word at 21 is 0 and
             // the shorter command is chosen.
             u8 record[29] = {'t'};
             return GmApduFpRegister(kSlot, 1, 6, 2, record);
         },
         {"80 57 02 01 18 0001 06 02 74" + Repeat("00", 15) + "0000 0000"}, 0, {}},
        {"fingerprint check, long form refused", {Sw(0x6A86)}, [] { return GmApduFpVerify(kSlot, 1, 6, 1); },
         {"80 57 03 02 05 0001 06 0000", "80 57 03 01 03 0001 06"}, 0, {}},
        {"fingerprint check, long form taken", {}, [] { return GmApduFpVerify(kSlot, 1, 6, 1); },
         {"80 57 03 02 05 0001 06 0000"}, 0, {}},
        {"fingerprint check, short form", {Sw(0x6FF8)}, [] { return GmApduFpVerify(kSlot, 1, 6, 0); },
         {"80 57 03 01 03 0001 06"}, QvCardStatus(0x6FF8), {}},
    });
}

}  // namespace
