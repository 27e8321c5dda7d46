// Byte-exact checks of the FAT-COS command builders against a scripted
// card: one table per command family, with the answers of the wrong shape
// or length each builder must refuse.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/QvScopedOverride.h"
#include "common/QvSettings.h"
#include "crypto/QvAsymKey.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatHooks.h"
#include "fake_fat_card.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/temp_dir.h"

using namespace fattest;

namespace {

// The builders and the record helpers below must name the same slot: a record that LoadedInfo
// stores here is the one a builder finds when it looks up its limits and version.
constexpr u32 kSlot = 4;

// One exchange with the scripted card. RunTable hands out the replies in order, calls run, and
// compares the bytes on the wire before the check. Rows that send commands with no replies and
// still expect 0 rely on the fake card answering success when nothing is scripted.
struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::function<QvErrorCode()> run;
    // The spaces only group the fields for the reader, since Hex drops them. An empty list is a
    // claim of its own: the builder must refuse or finish without sending anything.
    std::vector<std::string> commands;  // hex of every command on the wire
    // Compared for equality, so a status word the builder passes on is written as
    // QvCardStatus(sw), while a refusal made by the driver itself is written as its own code.
    QvErrorCode rc;
    // Optional. It runs after the wire comparison, so it may look at the outputs of run, and it
    // may also drive the card again without disturbing the commands already compared.
    std::function<void()> check;
};

// Counts copies, not characters: Rep("AA", 1024) is 2048 hex digits, which Hex turns into 1024
// bytes. With n = 0 the result is empty.
std::string Rep(const std::string& hexByte, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += hexByte;
    return s;
}

// A COS information record already loaded, as after the token's open.
BlkFatCosInfoTag* LoadedInfo(u16 version, u16 readLimit, u16 writeLimit, u8 feature = 0)
{
    // No data but a size asks for an empty record of that size. The pointer fetched next refers to
    // the stored record itself, so the writes below change what the builders see, and the caller
    // must not free it.
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, sizeof(BlkFatCosInfoTag));
    void* blob = nullptr;
    u32 size = 0;
    CardDevGetBlob(kSlot, QV_ATTR_DRIVER_INFO, &blob, &size);
    auto* r = static_cast<BlkFatCosInfoTag*>(blob);
    r->cosVersion = version;
    r->readLimit = readLimit;
    r->writeLimit = writeLimit;
    // The builders read their optional features from this last capability byte. A value of 0x80,
    // for example, makes key generation append its extra parameter.
    r->cap5to8[3] = feature;
    // With both bits set the record counts as complete and builders do not query the card first.
    // The identification tables put the field back to 1, because with bit 2 set their command
    // would not be sent.
    r->loaded = 1 | 2;
    return r;
}

// GoogleTest makes a new fixture for each test, so the fake card is installed and removed around
// every one, and tests share nothing through the fixture itself.
class FatApduTest : public ::testing::Test {
protected:
    void SetUp() override { FakeFatCard::Get().Install(); }
    // Runs even after a fatal assertion in the test body, so a failed test does not leave the fake
    // card in place for the next one.
    void TearDown() override
    {
        FakeFatCard::Get().Uninstall();
    }

    // Runs each row in a fixed order: reset the card, prepare the record, load the replies, call
    // the builder, compare. The optional setup is repeated for each row, so a row cannot profit
    // from a record that an earlier row loaded.
    static void RunTable(const std::vector<Case>& cases, std::function<void()> before = {})
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeFatCard& card = FakeFatCard::Get();
            card.Reset();
            // Must follow the reset and precede the call: the builder takes version and limits
            // from the record this stores, and a row that expects queries needs the record to
            // start without the answers.
            if (before) before();
            card.Script(c.replies);
            EXPECT_EQ(c.run(), c.rc) << std::hex << "rc";
            // A wrong count ends the whole table here. Without the fatal form the loop below could
            // index past the end of the sent commands, and the check would judge outputs of an
            // exchange that already went wrong.
            ASSERT_EQ(card.sent.size(), c.commands.size());
            for (size_t i = 0; i < c.commands.size(); ++i)
                EXPECT_EQ(card.sent[i].bytes, Hex(c.commands[i])) << "command " << i;
            if (c.check) c.check();
        }
    }
};

// Offsets travel in P1 P2 and lengths as two bytes after a zero byte. At a limit of 1024, a read
// of 3000 bytes becomes 1024 + 1024 + 952 at offsets 0x0000, 0x0400 and 0x0800. The range check
// covers the end of the read as well as its start: 0xFFF0 + 0x20 is 0x10010, past 16 bits, so
// nothing is sent.
TEST_F(FatApduTest, FilePrimitivesChunkByTheCardLimits)
{
    // Static so that the lambdas can use it without a capture. It keeps its contents from row to
    // row, so a check may rely only on bytes that its own row wrote.
    static u8 buf[4000];
    // 952 is the remainder of 3000 after two full pieces, 0x03B8 in the last command. The
    // different fill shows whether that piece lands behind the other two.
    const std::string a = Rep("AA", 1024), b = Rep("BB", 952);
    RunTable(
        {
            {"select", {}, [] { return FatCosSelect(kSlot, 0x1C4D); }, {"00A4000002 1C4D"}, 0, {}},
            {"3000 bytes at read limit 1024", {Ok(Hex(a)), Ok(Hex(a)), Ok(Hex(b))},
             [] { return FatCosReadBinary(kSlot, 0, 3000, buf); },
             {"80B0000000 0400", "80B0040000 0400", "80B0080000 03B8"}, 0,
             [] {
                 EXPECT_EQ(buf[0], 0xAA);
                 // Offsets 2047 and 2048 are the two sides of the join between the second and
                 // third piece, so a piece written at the wrong place in the buffer shows up here.
                 EXPECT_EQ(buf[2047], 0xAA);
                 EXPECT_EQ(buf[2048], 0xBB);
                 EXPECT_EQ(buf[2999], 0xBB);
             }},
            {"a short piece is refused", {Ok(Hex(Rep("AA", 1000)))}, [] { return FatCosReadBinary(kSlot, 0, 3000, buf); },
             {"80B0000000 0400"}, QV_APDU_ERR_ANSWER, {}},
            {"a card error ends the read", {Sw(0x6B00)}, [] { return FatCosReadBinary(kSlot, 16, 8, buf); },
             {"80B0001000 0008"}, QvCardStatus(0x6B00), {}},
            {"past the 16-bit file range: nothing sent", {}, [] { return FatCosReadBinary(kSlot, 0xFFF0, 0x20, buf); },
             {}, QV_APDU_ERR_ARG, {}},
            {"read of 0 bytes sends nothing", {}, [] { return FatCosReadBinary(kSlot, 5, 0, buf); }, {}, 0, {}},
            {"update of 0 bytes sends nothing", {}, [] { return FatCosUpdateBinary(kSlot, buf, 5, 0); }, {}, 0, {}},
            {"update in pieces of the write limit", {},
             [] {
                 // 1500 bytes split into 1024 + 476. The start offset 0x10 is carried along, so
                 // the second piece goes to 0x0410 with length 0x01DC.
                 std::memset(buf, 0x11, 1500);
                 return FatCosUpdateBinary(kSlot, buf, 0x10, 1500);
             },
             {"80D6001000 0400" + Rep("11", 1024), "80D6041000 01DC" + Rep("11", 476)}, 0, {}},
        },
        [] { LoadedInfo(0x0205, 1024, 1024); });
}

// FatCosGetInfo sends two queries, BB and then B3, and fills the record from both answers.
// FatCosLoadIdentification sends B6. In both cases the COS version picks the length of the
// request, while the answer is judged by its own length.
TEST_F(FatApduTest, CapabilityAndIdentificationByCosVersion)
{
    // After the two head bytes come the read limit, the write limit, one byte, four capability
    // bytes, a flag byte and the card kind: 2 + 2 + 1 + 4 + 1 + 1 = 11, the 0B of the head.
    const std::string bb = "BB0B 0400 0200 01 02030405 83 04";
    const std::string b3 = "B308 00000001 00010000";
    BlkFatCosInfoTag* r = nullptr;
    // Builds a setup step that leaves a record knowing nothing but its version. The rows using it
    // expect no version command, so the version has to be there before FatCosGetInfo runs.
    auto fresh = [](u16 version) {
        // Captured by value because the returned function runs later, inside RunTable, when the
        // parameter of the outer lambda is gone.
        return [version] {
            // Setting the size to 0 first drops the old record. Without this step the loaded marks
            // of the previous row could survive, and FatCosGetInfo would answer from the record
            // instead of sending its queries.
            CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
            CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, sizeof(BlkFatCosInfoTag));
            void* blob = nullptr;
            u32 size = 0;
            CardDevGetBlob(kSlot, QV_ATTR_DRIVER_INFO, &blob, &size);
            static_cast<BlkFatCosInfoTag*>(blob)->cosVersion = version;
        };
    };
    struct Form {
        u16 version;
        std::string command;
    };
    // The two versions sit on either side of the switch: 517 asks with 11 zero bytes (Lc 0D = 2 +
    // 11), 516 with 10 (Lc 0C = 2 + 10).
    for (const Form& form : {Form{517, "80330000 0D BB0B" + Rep("00", 11)}, Form{516, "80330000 0C BB0A" + Rep("00", 10)}}) {
        SCOPED_TRACE(form.version);
        // Both versions get the same 13-byte answer. At 516 the request named 0A and the answer
        // says 0B, yet the card kind is still taken, so the parsing follows what came back and not
        // what was asked for.
        RunTable({{"BB by version", {Ok(Hex(bb)), Ok(Hex(b3))}, [&] { return FatCosGetInfo(kSlot, &r); },
                   {form.command, "80330000 0A B308 0000000000000000"}, 0,
                   [&] {
                       EXPECT_EQ(r->readLimit, 0x400);
                       EXPECT_EQ(r->writeLimit, 0x200);
                       // The last capability byte is 05 and the flag byte 83 has bit 7 set, so the
                       // record holds 0x05 | 0x80 = 0x85.
                       EXPECT_EQ(r->cap5to8[3], 0x85) << "feature byte takes bit 7 of the flag byte";
                       // The flag byte 83 is 1000 0011 in binary. Its bit 0 ends up here, its bit
                       // 1 in the envelope setting checked below, and its bit 7 in the feature
                       // byte above.
                       EXPECT_EQ(r->flagBit0, 1u);
                       // The last byte of the 13-byte answer. The shorter answer in the next table
                       // has no such byte and gives kind 5 instead.
                       EXPECT_EQ(r->cardKind, 4u);
                       EXPECT_EQ(r->capacity, 0x10000u);
                       EXPECT_EQ(FakeFatCard::Get().envelope, 1u) << "flag bit 1 turns envelope chaining on";
                   }}},
                 fresh(form.version));
    }
    // An answer of 12 bytes is complete but stops before the card kind. Anything shorter is
    // refused after the first query, and B3 is not sent. A read limit of 0 is refused at the same
    // point, since a read cut into pieces of 0 bytes would never advance.
    RunTable(
        {
            {"a 12-byte answer gives card kind 5", {Ok(Hex("BB0A 0400 0200 01 02030405 01")), Ok(Hex(b3))},
             [&] { return FatCosGetInfo(kSlot, &r); }, {"80330000 0C BB0A" + Rep("00", 10), "80330000 0A B308" + Rep("00", 8)},
             0, [&] { EXPECT_EQ(r->cardKind, 5u); }},
            {"a short answer is refused", {Ok(Hex("BB0A 0400 0200 01 0203"))}, [&] { return FatCosGetInfo(kSlot, &r); },
             {"80330000 0C BB0A" + Rep("00", 10)}, QV_APDU_ERR_ANSWER, {}},
            {"a zero read limit is refused (it would loop)", {Ok(Hex("BB0A 0000 0200 01 02030405 01"))},
             [&] { return FatCosGetInfo(kSlot, &r); }, {"80330000 0C BB0A" + Rep("00", 10)}, QV_APDU_ERR_ANSWER, {}},
            {"a short capacity answer is refused", {Ok(Hex(bb)), Ok(Hex("B308 0000"))},
             [&] { return FatCosGetInfo(kSlot, &r); },
             {"80330000 0C BB0A" + Rep("00", 10), "80330000 0A B308" + Rep("00", 8)}, QV_APDU_ERR_ANSWER, {}},
        },
        fresh(516));

    // Identification: 6A80 once gives the form 8 bytes shorter; twice is returned.
    const std::string id = "B60C 3A59 D015 0102030405060708";
    // The long form carries 28 zero bytes (Lc 1E) and the retry 20 (Lc 16). Only one retry is
    // made, so a second 6A80 becomes the result. The setup uses version 0x0205, which is 517, and
    // clears bit 2 of the loaded mark so that the query is really sent.
    RunTable({{"long identification", {Ok(Hex(id))}, [] { return FatCosLoadIdentification(kSlot); },
               {"80330000 1E B61C" + Rep("00", 28)}, 0, {}},
              {"6A80 retried shorter", {Sw(0x6A80), Ok(Hex(id))}, [] { return FatCosLoadIdentification(kSlot); },
               {"80330000 1E B61C" + Rep("00", 28), "80330000 16 B614" + Rep("00", 20)}, 0,
               [] {
                   u8 s[8] = {};
                   // In and out: the room in the buffer before the call, the length of the serial
                   // after it. The serial is the last 8 bytes of the B6 answer, behind two
                   // two-byte fields.
                   u32 n = sizeof s;
                   EXPECT_EQ(FatCosGetSerial(kSlot, s, &n), 0u);
                   EXPECT_EQ(Bytes(s, s + n), Hex("0102030405060708"));
               }},
              {"6A80 twice returned", {Sw(0x6A80), Sw(0x6A80)}, [] { return FatCosLoadIdentification(kSlot); },
               {"80330000 1E B61C" + Rep("00", 28), "80330000 16 B614" + Rep("00", 20)}, QvCardStatus(0x6A80), {}},
              {"short answer refused", {Ok(Hex("B60C 3A59"))}, [] { return FatCosLoadIdentification(kSlot); },
               {"80330000 1E B61C" + Rep("00", 28)}, QV_APDU_ERR_ANSWER, {}}},
             [] { LoadedInfo(0x0205, 1024, 1024)->loaded = 1; });
    // Version 0x0101 is 257, below 512, so the 20-byte form goes out at once and there is no
    // longer form to fall back from.
    RunTable({{"short identification below 512", {Ok(Hex(id))}, [] { return FatCosLoadIdentification(kSlot); },
               {"80330000 16 B614" + Rep("00", 20)}, 0, {}}},
             [] { LoadedInfo(0x0101, 1024, 1024)->loaded = 1; });
}

// The version is asked for once and then kept in the record. What FatCosInvalidate throws away
// depends on that version, which the loop at the end checks on both sides of 517.
TEST_F(FatApduTest, VersionAndInvalidation)
{
    u16 v = 0;
    // The setup drops the record, so each row has to ask the card. The caller's word 0x0201 is
    // sent as data and the card's own word comes back. In the 9FFB row three equal commands go
    // out: the 6A88 to the second is dropped and the third answer gives 0x0206.
    RunTable({
        {"version read once", {Ok(Hex("BD02 0205"))}, [&] { return FatCosGetVersion(kSlot, 0x0201, &v); },
         {"80330000 04 BD02 0201"}, 0,
         [&] {
             EXPECT_EQ(v, 0x0205);
             u16 again = 0;
             // Called inside the check, with the record of this row still in place. The count
             // staying at 1 proves that no second command went out.
             EXPECT_EQ(FatCosGetVersion(kSlot, 0x0201, &again), 0u);
             EXPECT_EQ(again, 0x0205);
             EXPECT_EQ(FakeFatCard::Get().sent.size(), 1u) << "answered from the record";
         }},
        {"9FFB: twice more, the first repeat ignored", {Sw(0x9FFB), Sw(0x6A88), Ok(Hex("BD02 0206"))},
         [&] { return FatCosGetVersion(kSlot, 0x0201, &v); },
         {"80330000 04 BD02 0201", "80330000 04 BD02 0201", "80330000 04 BD02 0201"}, 0,
         [&] { EXPECT_EQ(v, 0x0206); }},
        {"short version answer", {Ok(Hex("BD02 02"))}, [&] { return FatCosGetVersion(kSlot, 0x0201, &v); },
         {"80330000 04 BD02 0201"}, QV_APDU_ERR_ANSWER, {}},
    },
             [] { CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0); });

    // LoadedInfo marks the record complete, so without the invalidation no version would send
    // anything. That makes the command count a direct measure of whether FatCosInvalidate had an
    // effect.
    for (u16 version : {517, 516}) {
        FakeFatCard::Get().Reset();
        LoadedInfo(version, 1024, 1024);
        // Scripted for both versions, though at 516 neither reply is used, because the record
        // stays valid.
        FakeFatCard::Get().Script({Ok(Hex("BB0A 0400 0200 01 02030405 01")), Ok(Hex("B308 00000001 00010000"))});
        EXPECT_EQ(FatCosInvalidate(kSlot), 0u);
        BlkFatCosInfoTag* r = nullptr;
        EXPECT_EQ(FatCosGetInfo(kSlot, &r), 0u);
        // At 517 the two queries BB and B3 are repeated, but no version query, so the version
        // outlives the invalidation. Below 517 the call succeeds and changes nothing that
        // FatCosGetInfo would notice.
        EXPECT_EQ(FakeFatCard::Get().sent.size(), version == 517 ? 2u : 0u) << version;
    }
}

// Builds an RSA key whose parts are plain fills, so each one can be recognised in a command. n is
// the modulus length in bytes. It must be even and, like the exponent, fit the arrays of the key
// record, as nothing is checked here.
BlkAsymKeyTag RsaKey(u32 n, Bytes exponent)
{
    // Starts from zeros, and only the first and the last CRT part are filled below. The three
    // parts between them therefore appear as zeros in the expected private-key file.
    BlkAsymKeyTag k = {};
    k.keyType = QV_ASYM_RSA;
    k.keyLen = n;
    std::memset(k.rsa.modulus, 0xAB, n);
    k.rsa.exponentLen = static_cast<u32>(exponent.size());
    // Stored from index 0 without padding, so 010001 takes three bytes. Filling it up to four is
    // the work of the builder.
    std::memcpy(k.rsa.exponent, exponent.data(), exponent.size());
    std::memset(k.rsa.prime1, 0x01, n / 2);
    std::memset(k.rsa.coefficient, 0x05, n / 2);
    return k;
}

// Key files start with a type byte, a two-byte length and one more byte. The writers select the
// file and then update it from offset 0, while the readers and FatCosGenKeyPair must parse the
// same layout and refuse any key that is cut short, too long or of another kind than asked for.
TEST_F(FatApduTest, KeyFilesAndKeyGeneration)
{
    static BlkAsymKeyTag key;
    const BlkAsymKeyTag rsa = RsaKey(128, Hex("010001"));
    // 4 head bytes + 128 modulus bytes + 4 exponent bytes = 136, the 0088 of the update command.
    // The exponent has gained a leading zero byte.
    const std::string rsaPub = "02 0080 00" + Rep("AB", 128) + "00010001";
    // The private file is 4 + 5 x 64 = 324 bytes, 0x0144. A public read asks for 264 bytes, so a
    // 136-byte key comes back with 128 spare bytes behind it. A modulus length of 0x40 is out of
    // range, and 0x0100 is in range but not the 128 asked for: both are refused.
    RunTable(
        {
            {"RSA public key with a 3-byte exponent", {}, [&] { return FatCosWritePublicKey(kSlot, 0x8000, &rsa); },
             {"00A4000002 8000", "80D6000000 0088" + rsaPub}, 0, {}},
            {"RSA private key, CRT parts", {}, [&] { return FatCosWritePrivateKey(kSlot, 0x9000, &rsa); },
             {"00A4000002 9000", "80D6000000 0144 85 0080 00" + Rep("01", 64) + Rep("00", 64 * 3) + Rep("05", 64)}, 0,
             {}},
            {"read back: the exponent loses its zero byte", {Ok(Hex(rsaPub + Rep("00", 264 - 136)))},
             [&] { return FatCosReadPublicKey(kSlot, 128, &key); }, {"80B0000000 0108"}, 0,
             [&] {
                 EXPECT_EQ(key.keyType, QV_ASYM_RSA);
                 // The file holds 00010001. Dropping the leading zero gives back the three bytes
                 // that RsaKey started from, so writing and reading agree.
                 EXPECT_EQ(key.rsa.exponentLen, 3u);
                 EXPECT_EQ(Bytes(key.rsa.exponent, key.rsa.exponent + 3), Hex("010001"));
             }},
            {"other key lengths refused", {}, [&] { return FatCosReadPublicKey(kSlot, 64, &key); }, {}, SLOT_ERR_PARAM,
             {}},
            {"modulus length outside 128-512", {Ok(Hex("02 0040 00" + Rep("AB", 260)))},
             [&] { return FatCosReadPublicKey(kSlot, 128, &key); }, {"80B0000000 0108"}, QV_APDU_ERR_ANSWER, {}},
            {"a key of another length than the record names", {Ok(Hex("02 0100 00" + Rep("AB", 260)))},
             [&] { return FatCosReadPublicKey(kSlot, 128, &key); }, {"80B0000000 0108"}, QV_APDU_ERR_ANSWER, {}},
            {"temporary key pair into file 0",
             {Ok(Hex("00 0100 01" + Rep("11", 32) + Rep("22", 32) + "80 0100 01" + Rep("DD", 32)))},
             [&] { return FatCosGenKeyPair(kSlot, 0, 0x9001, 0x02, 0x1234, &key); }, {"80460302 00"}, 0,
             [&] {
                 EXPECT_EQ(key.keyType, QV_ASYM_SM2);
                 // The last byte of y proves that both 32-byte halves were split at the right
                 // place: an error of one byte would run into the private part behind it.
                 EXPECT_EQ(key.sm2.y[31], 0x22);
                 // With public file 0 the answer carries the private part as well, and such an
                 // exchange must not take the ordinary path to the card.
                 EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 4u) << "through the hook transmit";
             }},
            {"SM2 pair with its private part", {Ok(Hex("00 0100 01" + Rep("11", 64) + "80 0100 01" + Rep("DD", 32)))},
             [&] { return FatCosGenKeyPair(kSlot, 0x8001, 0x9001, 0x02, 0x1234, &key); }, {"80460002 04 8001 9001"},
             0, [&] { EXPECT_EQ(key.sm2.d[0], 0xDD); }},
            {"a malformed key answer gives a code", {Ok(Hex("00 0100 01" + Rep("11", 20)))},
             [&] { return FatCosGenKeyPair(kSlot, 0x8001, 0x9001, 0x02, 0, &key); }, {"80460002 04 8001 9001"},
             QV_APDU_ERR_ANSWER, {}},
            {"a temporary pair without its private part", {Ok(Hex("00 0100 01" + Rep("11", 64)))},
             [&] { return FatCosGenKeyPair(kSlot, 0, 0x9001, 0x02, 0x1234, &key); }, {"80460302 00"},
             QV_APDU_ERR_ANSWER, {}},
            {"a private part of another key", {Ok(Hex("00 0100 01" + Rep("11", 64) + "85 0080 00" + Rep("DD", 320)))},
             [&] { return FatCosGenKeyPair(kSlot, 0, 0x9001, 0x02, 0x1234, &key); }, {"80460302 00"},
             QV_APDU_ERR_ANSWER, {}},
            {"bytes past the key", {Ok(Hex("00 0100 01" + Rep("11", 64) + "00"))},
             [&] { return FatCosGenKeyPair(kSlot, 0x8001, 0x9001, 0x02, 0, &key); }, {"80460002 04 8001 9001"},
             QV_APDU_ERR_ANSWER, {}},
        },
        [] { LoadedInfo(0x0205, 1024, 1024); });
    const std::string sm2Pub = "00 0100 01" + Rep("11", 64), sm2Pri = "80 0100 01" + Rep("DD", 32);
    // The same call as in the table above, where the feature byte was 0 and 0x1234 was left out.
    // With bit 7 set it is appended and Lc grows from 4 to 6. A null key pointer is allowed and
    // means the caller does not want the parsed key, although the answer must still be well
    // formed.
    RunTable({{"feature bit 7 adds the parameter", {Ok(Hex(sm2Pub))},
               [&] { return FatCosGenKeyPair(kSlot, 0x8001, 0x9001, 0x02, 0x1234, nullptr); },
               {"80460002 06 8001 9001 1234"}, 0, {}},
              {"public file 0 ignores the feature byte", {Ok(Hex(sm2Pub + sm2Pri))},
               [&] { return FatCosGenKeyPair(kSlot, 0, 0x9001, 0x02, 0x1234, nullptr); }, {"80460302 00"}, 0, {}}},
             [] { LoadedInfo(0x0205, 1024, 1024, 0x80); });
}

// P1 tells the card which piece it gets: 3 the whole ciphertext, 1 the first 96 bytes, 0 a middle
// piece, 2 the end. Only pieces 3 and 1 carry the key file. The plaintext is 96 bytes shorter than
// the ciphertext, so 100 bytes in give 4 out, and exactly 96 hold no message and are refused.
TEST_F(FatApduTest, Sm2DecryptionPieces)
{
    static u8 out[4096];
    static u32 outLen;
    // Carries a stream from call to call: whether the first piece has gone, and the bytes held
    // back. Rows that start a new decryption clear it first, or they would continue the previous
    // one.
    static BlkFatSm2DecStateTag st;
    static Bytes ct(96 + 64 * 40);
    // Counts up modulo 256, so a piece cut at a slightly wrong offset differs from the expected
    // hex.
    for (size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<u8>(i);
    // The hex of n ciphertext bytes from the given offset. The range must lie within ct, because
    // the iterators are not checked. Static, as ct is, so that no row needs a capture.
    static const auto hexOf = [](size_t from, size_t n) { return testhex::ToHex(Bytes(ct.begin() + from, ct.begin() + from + n)); };
    // Write limit 512. In the row with middle pieces the input is 96 + 448 + 32 = 576 bytes: the
    // head goes first, then 512 - 192 = 320 bytes, then the remaining 128, and the last 32 stay in
    // the state because they may turn out to be the end of the ciphertext.
    RunTable(
        {
            {"one shot of exactly 96 bytes is refused", {},
             [] {
                 st = {};
                 outLen = sizeof out;
                 return FatCosSm2Decrypt(kSlot, 0x9001, 1, &st, ct.data(), 96, out, &outLen);
             },
             {}, QV_APDU_ERR_ANSWER, {}},
            {"one shot of 100 bytes", {Ok(Hex("01020304"))},
             [] {
                 st = {};
                 outLen = sizeof out;
                 return FatCosSm2Decrypt(kSlot, 0x9001, 1, &st, ct.data(), 100, out, &outLen);
             },
             {"80340300 66" + hexOf(0, 100) + "9001"}, 0, [] { EXPECT_EQ(outLen, 4u); }},
            {"first update of 128: one 96-byte head, 32 held back", {Ok(Bytes(32, 0x61))},
             [] {
                 st = {};
                 outLen = sizeof out;
                 return FatCosSm2Decrypt(kSlot, 0x9001, 0, &st, ct.data(), 128, out, &outLen);
             },
             {"80340100 62" + hexOf(0, 96) + "9001"}, 0,
             [] {
                 EXPECT_EQ(st.started, 1u);
                 // The final call with no new data sends the 32 held bytes alone.
                 FakeFatCard::Get().Script({});
                 outLen = sizeof out;
                 EXPECT_EQ(FatCosSm2Decrypt(kSlot, 0x9001, 1, &st, nullptr, 0, out, &outLen), 0u);
                 // Loading a new script also empties the list of sent commands, so only the final
                 // call is counted here. It gets no new data and still has to send the 32 bytes
                 // kept in st, from offset 96 on.
                 ASSERT_EQ(FakeFatCard::Get().sent.size(), 1u);
                 EXPECT_EQ(FakeFatCard::Get().sent[0].bytes, Hex("80340200 20" + hexOf(96, 32)));
             }},
            {"middle pieces of L = W - 192 bytes", {Ok(Bytes(32, 0x61)), Ok(Bytes(320, 0x62)), Ok(Bytes(128, 0x63))},
             [] {
                 st = {};
                 outLen = sizeof out;
                 return FatCosSm2Decrypt(kSlot, 0x9001, 0, &st, ct.data(), 96 + 64 * 7 + 32, out, &outLen);
             },
             {"80340100 62" + hexOf(0, 96) + "9001", "80340000 0001 40" + hexOf(96, 320),
              "80340000 80" + hexOf(416, 128)},
             0, {}},
            {"size query", {},
             [] {
                 st = {};
                 // A null output makes the call a pure length query: 200 - 96 = 104 bytes, worked
                 // out without the card.
                 outLen = 0;
                 return FatCosSm2Decrypt(kSlot, 0x9001, 1, &st, ct.data(), 200, nullptr, &outLen);
             },
             {}, 0, [] { EXPECT_EQ(outLen, 104u); }},
            {"output too small", {},
             [] {
                 st = {};
                 // Room for 10 bytes where 104 are needed. The call fails before sending and puts
                 // the needed length in outLen, so the caller can come back with a larger buffer.
                 outLen = 10;
                 return FatCosSm2Decrypt(kSlot, 0x9001, 1, &st, ct.data(), 200, out, &outLen);
             },
             {}, QV_APDU_ERR_SMALL, [] { EXPECT_EQ(outLen, 104u); }},
            {"a middle piece of another length is refused unsent", {},
             [] {
                 outLen = sizeof out;
                 // Middle pieces must be whole multiples of 64 bytes, and 65 is not. The piece
                 // function checks this for itself and does not depend on FatCosSm2Decrypt having
                 // cut the data properly.
                 return FatCosSm2DecryptPiece(kSlot, 0x9001, 0, ct.data(), 65, out, &outLen);
             },
             {}, QV_APDU_ERR_ANSWER, {}},
            {"an unknown kind is refused unsent", {},
             [] {
                 outLen = sizeof out;
                 return FatCosSm2DecryptPiece(kSlot, 0x9001, 4, ct.data(), 64, out, &outLen);
             },
             {}, QV_APDU_ERR_ARG, {}},
            {"an answer longer than the C2 bytes it carries is refused", {Ok(Bytes(40, 1))},
             [] {
                 outLen = 8;
                 // The last 32 bytes of the ending piece give no plaintext, so a piece of 32 must
                 // be answered with nothing. The 40 bytes that come back are refused.
                 return FatCosSm2DecryptPiece(kSlot, 0x9001, 2, ct.data(), 32, out, &outLen);
             },
             {"80340200 20" + hexOf(0, 32)}, QV_APDU_ERR_ANSWER, {}},
            {"an answer shorter than the C2 bytes it carries is refused", {Ok(Bytes(3, 1))},
             [] {
                 outLen = 8;
                 // 36 bytes carry 36 - 32 = 4 bytes of message, but the card returns 3. The length
                 // is set to 0, so the caller cannot take the partial answer for plaintext.
                 return FatCosSm2DecryptPiece(kSlot, 0x9001, 2, ct.data(), 36, out, &outLen);
             },
             {"80340200 24" + hexOf(0, 36)}, QV_APDU_ERR_ANSWER, [] { EXPECT_EQ(outLen, 0u); }},
        },
        [] { LoadedInfo(0x0205, 1024, 512); });
    // A middle piece holds W - 192 bytes and must reach 64, which makes 256 the smallest usable
    // limit. With 255 only 63 are left, and the stream is refused at its first call, before the
    // head is sent and the card is left in the middle of a decryption.
    RunTable({{"a write limit below 256 cannot stream", {},
               [] {
                   st = {};
                   outLen = sizeof out;
                   return FatCosSm2Decrypt(kSlot, 0x9001, 0, &st, ct.data(), 128, out, &outLen);
               },
               {}, QV_APDU_ERR_ANSWER, {}}},
             [] { LoadedInfo(0x0205, 1024, 255); });
}

// Two-key 3DES ECB of one block by OpenSSL itself.
Bytes Des2Ecb(const Bytes& key, const Bytes& block)
{
    // Room for two blocks. The input must be 8 or 16 bytes: the authentication test passes one
    // block, the unblock test a 16-byte key.
    Bytes out(16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    // Without this OpenSSL would add a full padding block: the result would not match the card's
    // format, and a 16-byte input would give 24 bytes, more than out can hold.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    // Cut to what was written: 8 bytes for one block, 16 for two. With padding off and whole
    // blocks the final step adds nothing, so m stays 0.
    out.resize(n + m);
    return out;
}

// Checks both states of the settings: with no key configured the two commands fail unsent, and
// with a key configured the card's challenge comes back enciphered under it. The expected
// cryptogram is computed here by OpenSSL, independently of the driver.
TEST_F(FatApduTest, DeviceAuthenticationKeysAreSettings)
{
    const std::string dir = testtmp::MakeTempDir("fatauth");
    ASSERT_FALSE(dir.empty());
    // Points the settings at a file that does not exist yet, so that nothing configured on the
    // machine running the test can supply a key.
    setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
    QvSettingsReload();
    // Unset: no built-in key, nothing sent.
    RunTable({{"external authentication without a key", {}, [] { return FatCosExternalAuth(kSlot); }, {},
               QV_ERR_INVALID_DATA, {}},
              {"key write without a constant", {},
               [] {
                   const u8 k[16] = {};
                   return FatCosWriteKey(kSlot, 1, 0, 0, 0, 0, 1, k, 16);
               },
               {}, QV_ERR_INVALID_DATA, {}}});

    const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
    FILE* f = fopen((dir + "/settings").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "fat.ext_auth_key = %s\n", testhex::ToHex(key).c_str());
    // Closed before the reload, because the line may still sit in the stream's buffer until then
    // and the reload would find an empty file.
    fclose(f);
    QvSettingsReload();
    const Bytes challenge = Hex("0102030405060708");
    // The driver asks for an 8-byte challenge and answers with item 86 holding 8 enciphered bytes,
    // so Lc is 2 + 8 = 0A. A challenge of any other length would not make one whole block, and the
    // two-byte one ends the exchange before the second command.
    RunTable({{"external authentication", {Ok(challenge)}, [] { return FatCosExternalAuth(kSlot); },
               {"0084000008", "80330000 0A 8608" + testhex::ToHex(Des2Ecb(key, challenge))}, 0, {}},
              {"short challenge refused", {Ok(Hex("0102"))}, [] { return FatCosExternalAuth(kSlot); }, {"0084000008"},
               QV_APDU_ERR_ANSWER, {}}});
    // Undone in this order: the variable goes first, so that the reload falls back to the normal
    // settings and later tests do not see the key. Only then is the directory removed.
    unsetenv("TOKENP11_SETTINGS");
    QvSettingsReload();
    testtmp::RemoveTempDir(dir);
}

TEST_F(FatApduTest, RandomPinInformationAndSettings)
{
    // Larger than the 2100 bytes of the longest request, since the rows draw straight into it.
    static u8 buf[2200];
    static u32 mx, rem, third;
    // Random requests are rounded up and the surplus is dropped: 5 bytes ask for 8, 20 ask for 32.
    // A request of 2100 takes 2048, then 32, then 32 again for the 20 that remain. The card must
    // deliver the rounded length, so 4 bytes instead of 8 are an error.
    RunTable(
        {
            {"20 random bytes", {Ok(Bytes(32, 7))}, [] { return FatTokenHookGetRandom(kSlot, 0, buf, 20); },
             {"0084000020"}, 0, {}},
            {"2100 random bytes", {Ok(Bytes(2048, 1)), Ok(Bytes(32, 2)), Ok(Bytes(32, 3))},
             [] { return FatTokenHookGetRandom(kSlot, 0, buf, 2100); }, {"0084000000 0800", "0084000020", "0084000020"},
             0, [] { EXPECT_EQ(buf[2099], 3); }},
            {"5 random bytes ask for 8", {Ok(Bytes(8, 1))}, [] { return FatTokenHookGetRandom(kSlot, 0, buf, 5); },
             {"0084000008"}, 0, {}},
            {"a short random answer", {Ok(Bytes(4, 1))}, [] { return FatTokenHookGetRandom(kSlot, 0, buf, 8); },
             {"0084000008"}, QV_APDU_ERR_ANSWER, {}},
            {"user PIN information", {Ok(Hex("B904 01 00 00 A3"))},
             [] { return FatCosGetPinInfo(kSlot, 1, &mx, &rem, &third); }, {"80330000 06 B904 01 00 0000"}, 0,
             [] {
                 // The last byte of the answer holds both counters: A3 gives a maximum of 10 in
                 // the high half and 3 tries left in the low half.
                 EXPECT_EQ(mx, 10u);
                 EXPECT_EQ(rem, 3u);
             }},
            {"blocked: outputs untouched", {Sw(0x6983)},
             [] {
                 // 77 is outside the 0 to 15 that half a byte can hold, so it can only survive if
                 // the outputs were not written. The call returns 0 for a blocked PIN, so a caller
                 // must set its own values beforehand.
                 mx = rem = 77;
                 return FatCosGetPinInfo(kSlot, 1, &mx, &rem, &third);
             },
             {"80330000 06 B904 01 00 0000"}, 0, [] { EXPECT_EQ(rem, 77u); }},
            {"short PIN answer", {Ok(Hex("B904 01"))}, [] { return FatCosGetPinInfo(kSlot, 4, &mx, &rem, &third); },
             {"80330000 06 B904 841A 0000"}, QV_APDU_ERR_ANSWER, {}},
            {"more tries left than the maximum: outputs untouched", {Ok(Hex("B904 01 00 00 67"))},
             [] {
                 // The answer ends in 67, a maximum of 6 with 7 tries left. That cannot be right,
                 // so it is refused, and neither output may receive half of it.
                 mx = rem = 77;
                 return FatCosGetPinInfo(kSlot, 1, &mx, &rem, &third);
             },
             {"80330000 06 B904 01 00 0000"}, QV_APDU_ERR_ANSWER,
             [] {
                 EXPECT_EQ(mx, 77u);
                 EXPECT_EQ(rem, 77u);
             }},
            {"language", {}, [] { return FatCosSetLangId(kSlot, 2); }, {"80360202 01 02"}, 0, {}},
            {"character-set list", {Ok(Hex("01 02 05"))},
             [] {
                 u32 list[8];
                 // The room in entries before the call, the number of entries after it. Each
                 // answer byte becomes one 32-bit entry.
                 u32 n = 8;
                 const QvErrorCode rc = FatCosGetCharSetList(kSlot, list, &n);
                 EXPECT_EQ(n, 3u);
                 EXPECT_EQ(list[2], 5u);
                 return rc;
             },
             {"80360301 00"}, 0, {}},
            {"cancel poll: 6FFA counts as done", {Sw(0x6FFA)}, [] { return FatConfirmCancelStep(kSlot); },
             {"80380200 00"}, 0, {}},
        },
        [] {
            LoadedInfo(0x0101, 1024, 1024);
            // the identification the long PIN form depends on: another maker's product
        });
}

// The distinct values of kA and kB show in which order the two parts are placed. kBig only
// supplies length, for the rows around the one-byte Lc limit.
const u8 kA[] = {0xA1, 0xA2}, kB[] = {0xB1, 0xB2, 0xB3}, kBig[256] = {};

// In the 80 30 command the parts and the closing word share one Lc byte: 200 + 53 + 2 = 255 still
// fits, 200 + 54 + 2 = 256 does not. The time-out has one byte too: 90 seconds is sent as 5A, and
// 600 seconds as 8A, which is 10 minutes with the top bit set.
TEST_F(FatApduTest, SigningHelpersAndTheBuildersNothingCalls)
{
    static u8 a8, b8;
    static u8 out[256];
    static u32 outLen;
    // Four words but two ranges: the count passed below is in pairs. The command data is two
    // leading words and 2 x 4 bytes, 12 in all, the 0C on the wire.
    static const u16 ranges[] = {0x0001, 0x0010, 0x0100, 0x0200};
    RunTable(
        {
            {"sign result", {Ok(Bytes(64, 0xAB))},
             [] {
                 // On entry this is the signature length the caller expects for the key. The card
                 // is asked for up to 0x80 bytes, and an answer of any other length than this one
                 // is refused, as the row with 63 bytes shows.
                 outLen = 64;
                 return FatCosGetSignResult(kSlot, out, &outLen);
             },
             {"80380300 80"}, 0, [] { EXPECT_EQ(outLen, 64u); }},
            {"a sign result of another length than the key's", {Ok(Bytes(63, 0xAB))},
             [] {
                 outLen = 64;
                 return FatCosGetSignResult(kSlot, out, &outLen);
             },
             {"80380300 80"}, QV_APDU_ERR_ANSWER, {}},
            {"sign mode", {Ok(Hex("0102"))}, [] { return FatCosGetSignMode(kSlot, 0x9001, &a8, &b8); },
             {"80370300 02 9001"}, 0, [] { EXPECT_EQ(b8, 2); }},
            {"sign mode, short answer", {Ok(Hex("01"))}, [] { return FatCosGetSignMode(kSlot, 0x9001, &a8, &b8); },
             {"80370300 02 9001"}, QV_APDU_ERR_ANSWER, {}},
            {"key-pair check", {}, [] { return FatCosCheckKeyPair(kSlot, 0x8001, 0x9001); }, {"80370400 04 8001 9001"},
             0, {}},
            {"range list", {}, [] { return FatCosSendRangeList(kSlot, 0x1111, 0x2222, ranges, 2); },
             {"80390000 0C 1111 2222 0001 0010 0100 0200"}, 0, {}},
            {"80 0E", {}, [] { return FatCosCommand0E(kSlot); }, {"800E0000 00"}, 0, {}},
            {"80 0E with a word", {}, [] { return FatCosCommand0EWord(kSlot, 0x1234); }, {"800E0000 02 1234"}, 0, {}},
            {"80 30: b, then a, then the word", {}, [] { return FatCosCommand30(kSlot, 0x1234, kA, 2, kB, 3); },
             {"80300300 07 B1B2B3 A1A2 1234"}, 0, {}},
            {"80 30 with the word alone", {}, [] { return FatCosCommand30(kSlot, 0x0001, nullptr, 0, nullptr, 0); },
             {"80300300 02 0001"}, 0, {}},
            {"80 30: the card's refusal as it is", {Sw(0x6A86)}, [] { return FatCosCommand30(kSlot, 7, kA, 1, kB, 1); },
             {"80300300 04 B1 A1 0007"}, QvCardStatus(0x6A86), {}},
            {"80 30: past one Lc byte, nothing sent", {},
             [] { return FatCosCommand30(kSlot, 7, kBig, 200, kBig, 54); }, {}, QV_APDU_ERR_TOO_LONG, {}},
            {"80 30: exactly one Lc byte", {}, [] { return FatCosCommand30(kSlot, 7, kBig, 200, kBig, 53); },
             {"80300300 FF" + Rep("00", 253) + "0007"}, 0, {}},
            {"80 30: a length without its bytes, nothing sent", {},
             [] { return FatCosCommand30(kSlot, 7, nullptr, 2, kB, 3); }, {}, QV_APDU_ERR_ARG, {}},
            {"confirmation time-out in seconds", {}, [] { return FatCosSetConfirmTimeOut(kSlot, 90); }, {"8038025A 00"},
             0, {}},
            {"confirmation time-out in minutes", {}, [] { return FatCosSetConfirmTimeOut(kSlot, 600); },
             {"8038028A 00"}, 0, {}},
            {"PIN information set", {Ok(Hex("B904 00 33 01 00"))}, [] { return FatCosSetPinInfo(kSlot, 0x33); },
             {"80330000 06 B904 00 33 01 00"}, 0, {}},
            {"activate", {}, [] { return FatCosActivateFile(kSlot, 0xEF01); }, {"00440000 02 EF01"}, 0, {}},
            {"create EF", {}, [] { return FatCosCreateEf(kSlot, 0xEF02, 7, 0x0100, 1, 0, 1); },
             {"80E00000 0D 00 EF02 07 01 00 0100 00 01 00 00 01"}, 0, {}},
            {"item 88: the format answers its status alone", {},
             [] {
                 outLen = sizeof out;
                 // A bare success status is a valid result here: the call returns 0 and sets the
                 // length to 0. When a value does come back, its two head bytes are checked and
                 // removed, so 8802 A1A2 yields A1A2.
                 return FatCosGetInfoItem88(kSlot, 0x6B2F, out, &outLen);
             },
             {"80330000 04 8802 6B2F"}, 0, [] { EXPECT_EQ(outLen, 0u); }},
            {"item 88 with a value", {Ok(Hex("8802 A1A2"))},
             [] {
                 outLen = sizeof out;
                 return FatCosGetInfoItem88(kSlot, 0x0101, out, &outLen);
             },
             {"80330000 04 8802 0101"}, 0, [] { EXPECT_EQ(Bytes(out, out + outLen), Hex("A1A2")); }},
            {"item 88, a torn answer", {Ok(Hex("88"))},
             [] {
                 outLen = sizeof out;
                 // One byte cannot hold both the tag and the length, so it is refused. Only an
                 // answer with no data at all counts as an empty result.
                 return FatCosGetInfoItem88(kSlot, 0x0101, out, &outLen);
             },
             {"80330000 04 8802 0101"}, QV_APDU_ERR_ANSWER, {}},
            {"payment DF", {}, [] { return FatCosCreatePaymentDf(kSlot); },
             {"80E00000 1B 003F0004000120000000000005 315041592E5359532E4444463031"}, 0, {}},
        },
        [] { LoadedInfo(0x0205, 1024, 1024); });
}

// Hook slots 1 and 3: the device identification of item 12 and an
// edition's of item 16, the device record and its sister that falls back
// to the product's customer tag.
BlkProductCfgTag g_tagged;
// Stands in for the product lookup. It hands out the address of a global, which stays valid
// however long the driver keeps it, and reports success with 0.
u32 TaggedProfile(const BlkProductCfgTag** out)
{
    *out = &g_tagged;
    return 0;
}

// The item readers strip the two head bytes and check the length inside the item against both the
// answer and the size they expect. FatTokenHookReadDevInfoOrTag differs from them: when it fails
// to read the record it still fills the buffer, with the customer tag, and returns the failure.
TEST_F(FatApduTest, IdentificationReadersAndTheDeviceRecord)
{
    static u8 out[128];
    static u32 outLen;
    const std::string id12 = "D10C" + Rep("31", 12), zeros12 = Rep("00", 12), zeros16 = Rep("00", 16);
    const std::string record = "D780" + Rep("5C", 128);
    // Cleared as a whole first, so the customer tag set next is the one field that can influence
    // the fallback.
    g_tagged = BlkProductCfgTag{};
    g_tagged.customerTag = 0x5A51424B;
    TokenDrvRegSetTestProductConfig(TaggedProfile);
    // Makes the run step for one reader and one buffer size. A room of 0 passes a null pointer,
    // which turns the call into a length query.
    auto read = [](FatHookRead reader, u32 room) {
        return [reader, room] {
            outLen = room;
            return reader(kSlot, room ? out : nullptr, &outLen);
        };
    };
    // Item 16 is a fixed prefix of 6 characters and the card's 10 bytes, 16 in all. With room for
    // 15 it fails but still reports 16. The length query also goes to the card, because the item
    // has to be read before its length can be confirmed.
    RunTable({
        {"item 12", {Ok(Hex(id12))}, read(FatTokenGetInfoItem12, sizeof out), {"80330000 0E D10C" + zeros12}, 0,
         [] { EXPECT_EQ(Bytes(out, out + outLen), Bytes(12, 0x31)); }},
        {"item 16: TRUSMV and the card's 10 bytes", {Ok(Hex("D10A 30313233343536373839"))},
         read(FatTokenGetInfoItem16, sizeof out), {"80330000 12 D110" + zeros16}, 0,
         [] { EXPECT_EQ(std::string(out, out + outLen), "TRUSMV0123456789"); }},
        {"item 16: the length alone", {Ok(Hex("D10A 30313233343536373839"))}, read(FatTokenGetInfoItem16, 0),
         {"80330000 12 D110" + zeros16}, 0, [] { EXPECT_EQ(outLen, 16u); }},
        {"item 16: too small a buffer", {Ok(Hex("D10A 30313233343536373839"))}, read(FatTokenGetInfoItem16, 15),
         {"80330000 12 D110" + zeros16}, QV_APDU_ERR_SMALL, [] { EXPECT_EQ(outLen, 16u); }},
        {"item 16: an item of 12 bytes is not the edition's", {Ok(Hex(id12))}, read(FatTokenGetInfoItem16, sizeof out),
         {"80330000 12 D110" + zeros16}, QV_APDU_ERR_ANSWER, {}},
        {"item 16: an item longer than its answer", {Ok(Hex("D10A 3031"))}, read(FatTokenGetInfoItem16, sizeof out),
         {"80330000 12 D110" + zeros16}, QV_APDU_ERR_ANSWER, {}},
        {"device record", {Ok(Hex(record))},
         [] { return FatTokenHookReadDevInfoOrTag(kSlot, out, 128); }, {"80330000 08 D706 868E 0000 0080"}, 0,
         [] { EXPECT_EQ(Bytes(out, out + 128), Bytes(128, 0x5C)); }},
        {"no device record: the customer tag at 15..18, zeros elsewhere", {Sw(0x6A88)},
         [] {
             // Filled with a value that occurs nowhere in the expected result, so bytes the
             // fallback forgot to clear would be seen.
             std::memset(out, 0xEE, sizeof out);
             return FatTokenHookReadDevInfoOrTag(kSlot, out, 128);
         },
         {"80330000 08 D706 868E 0000 0080"}, QvCardStatus(0x6A88),
         [] {
             Bytes want(128, 0);
             const Bytes tag = Hex("5A51424B");
             // The tag 0x5A51424B is written with its highest byte first, at offsets 15 to 18, and
             // the other 124 bytes are zero. The result code is still the card's 6A88, so a caller
             // must not take the code to mean that the buffer is unset.
             std::copy(tag.begin(), tag.end(), want.begin() + 15);
             EXPECT_EQ(Bytes(out, out + 128), want);
         }},
        {"an empty record is no record: its failure, with the tag", {Ok(Hex("D700"))},
         [] { return FatTokenHookReadDevInfoOrTag(kSlot, out, 128); }, {"80330000 08 D706 868E 0000 0080"},
         QV_APDU_ERR_ANSWER, [] { EXPECT_EQ(out[15], 0x5A); }},
        {"a record under 24 bytes: nothing sent", {}, [] { return FatTokenHookReadDevInfoOrTag(kSlot, out, 23); }, {},
         SLOT_ERR_PARAM, {}},
    });
    // The override is global and not part of the fixture, so it has to be removed by hand or later
    // tests would get g_tagged as their product.
    TokenDrvRegClearTestOverrides();
}

// One step polls the card once and the caller repeats it. A status of 90F0 returns 0 with done
// still 0, which means ask again, while 9087 is handed back as it is. A cancel or time-out on the
// token becomes a slot error, which ends the wait.
TEST_F(FatApduTest, ConfirmationWaitKeepsPollingOn9087)
{
    static u8 buf[64];
    static u32 n, done;
    RunTable({{"9087 goes back to the runner unchanged", {Sw(0x9087)},
               [] {
                   // Set before each call, since it is the room in the buffer on entry and may be
                   // changed by the call.
                   n = sizeof buf;
                   return FatConfirmWaitStep(kSlot, nullptr, buf, &n, &done);
               },
               {"FFFFFFFF 14050000"}, QvCardStatus(0x9087), [] { EXPECT_EQ(done, 0u); }},
              {"still waiting", {Sw(0x90F0)},
               [] {
                   n = sizeof buf;
                   return FatConfirmWaitStep(kSlot, nullptr, buf, &n, &done);
               },
               {"FFFFFFFF 14050000"}, 0, [] { EXPECT_EQ(done, 0u) << "the user has still to press"; }},
              {"cancel on the token", {Sw(0x6FF8)},
               [] {
                   n = sizeof buf;
                   return FatConfirmWaitStep(kSlot, nullptr, buf, &n, &done);
               },
               {"FFFFFFFF 14050000"}, SLOT_ERR_CANCELLED, {}},
              {"card time-out", {Sw(0x6FF9)},
               [] {
                   n = sizeof buf;
                   return FatConfirmWaitStep(kSlot, nullptr, buf, &n, &done);
               },
               {"FFFFFFFF 14050000"}, SLOT_ERR_TIMEOUT, {}}},
             [] { LoadedInfo(0x0205, 1024, 1024); });

    // An empty transmit hook: every hook command fails unsent.
    ScopedPatch<FatTokenInstallHooks> empty(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) { t.Transmit = nullptr; });
    // The other path of the hook table: a missing transmit function must give an error, and the
    // command must not fall back to the ordinary transmit, which would show up as a sent command.
    RunTable({{"no transmit hook", {}, [] { return FatCosGenKeyPair(kSlot, 0, 0, 2, 0, nullptr); }, {},
               QV_ERR_INVALID_DATA, {}}},
             [] { LoadedInfo(0x0205, 1024, 1024); });
}


// ---- PIN commands, session keys, confirmation result, record file ------------------------------

namespace pinhooks {
// Stand-ins for the cryptogram members: each writes a command naming its
// hook slot in P1, the reference in P2 and the PIN bytes as data.
u32 Build(u8 hookSlot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    // On entry the length holds the room in the buffer. The check comes before any write and
    // counts the 5 header bytes, so an 8-byte PIN needs 13.
    if (*cmdLen < 5 + len) return QV_ERR_BUFFER_TOO_SMALL;
    // The hook number in P1 is what the tables look for: it shows on the wire which member of the
    // hook table was called. Lc is a single byte, so the data must stay within 255 bytes.
    const u8 head[5] = {0x80, 0x82, hookSlot, static_cast<u8>(ref), static_cast<u8>(len)};
    std::memcpy(cmd, head, 5);
    std::memcpy(cmd + 5, pin, len);
    *cmdLen = 5 + len;
    return 0;
}
// The three verify members differ only in the number they pass on. The first argument, which the
// hook signature requires, is ignored.
u32 Verify7(u32, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen) { return Build(7, ref, pin, len, cmd, cmdLen); }
u32 Verify8(u32, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen) { return Build(8, ref, pin, len, cmd, cmdLen); }
u32 Verify9(u32, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen) { return Build(9, ref, pin, len, cmd, cmdLen); }
u32 Change(u8 hookSlot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    // Old and new PIN are joined in this order, up to 64 bytes together.
    u8 both[64] = {};
    if (oldLen + newLen > sizeof both) return SLOT_ERR_PARAM;
    // The old PIN may be absent, as in Change11, which passes a null pointer. Copying is skipped
    // then, because memcpy must not be given a null pointer.
    if (oldLen) std::memcpy(both, oldPin, oldLen);
    std::memcpy(both + oldLen, newPin, newLen);
    const u32 rc = Build(hookSlot, ref, both, oldLen + newLen, cmd, cmdLen);
    // Build always writes the verify instruction 82, so it is replaced afterwards. The rest of the
    // header and the data are the same for both commands.
    cmd[1] = 0x24;
    return rc;
}
u32 Change10(u32, u32 ref, const u8* o, u32 ol, const u8* n, u32 nl, u8* cmd, u32* cmdLen)
{
    return Change(10, ref, o, ol, n, nl, cmd, cmdLen);
}
// Leaves out the old value even when the caller supplies one, so the row for this hook expects Lc
// 08, the new key alone, where the ordinary change expects 0C.
u32 Change11(u32, u32 ref, const u8*, u32, const u8* n, u32 nl, u8* cmd, u32* cmdLen)
{
    return Change(11, ref, nullptr, 0, n, nl, cmd, cmdLen);
}
// A member that claims more than the buffer it was given.
u32 Overstated(u32, u32, const u8*, u32, u8*, u32* cmdLen)
{
    *cmdLen = 300;
    return 0;
}
}  // namespace pinhooks

// The retail MAC of ISO/IEC 9797-1 (padding 2, single DES under the first
// key half, the last block under the two-key key), by OpenSSL block by block.
Bytes RetailMac4(const Bytes& key, const Bytes& iv, Bytes data)
{
    // The 0x80 byte is added even when the data already fills whole blocks: 16 bytes become 24.
    // There is thus always at least one block, and the loop below always reaches its last one.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    Bytes single(key.begin(), key.begin() + 8);
    // With both halves equal, the middle decryption undoes the first encryption, which leaves one
    // DES step. That way Des2Ecb can serve for both kinds of block.
    single.insert(single.end(), key.begin(), key.begin() + 8);  // K1 K1: single DES
    // Only the first 8 bytes of the start value count. The unblock test passes its whole 16-byte
    // challenge and relies on this.
    Bytes h(iv.begin(), iv.begin() + 8);
    for (size_t at = 0; at < data.size(); at += 8) {
        Bytes x(8);
        for (int i = 0; i < 8; ++i) x[i] = h[i] ^ data[at + i];
        // Each block is mixed with the previous result before it is enciphered. The full two-key
        // operation is used for the last block alone; using it earlier would give another MAC.
        h = Des2Ecb(at + 8 == data.size() ? key : single, x);
    }
    // The card takes the leftmost 4 of the 8 bytes.
    h.resize(4);
    return h;
}

// The driver does not build these cryptograms itself: the PIN reference selects a member of the
// hook table. References 1 and 3 use slot 7, 2 uses slot 8 and 4 uses slot 9. For changes, 1 uses
// slot 10 and 4 uses slot 11. P2 carries the reference, so both can be read off the expected
// commands.
TEST_F(FatApduTest, PinCommandsTakeTheirCryptogramsFromTheHookTable)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) {
        t.BuildVerifyCmd = pinhooks::Verify7;
        t.BuildVerifyCmdRef2 = pinhooks::Verify8;
        t.BuildExtAuthCmd = pinhooks::Verify9;
        t.BuildChangeCmd = pinhooks::Change10;
        t.BuildChangeKeyCmd = pinhooks::Change11;
    });
    static const Bytes pin = Hex("0102030405060708"), other = Hex("A1A2A3A4");
    RunTable(
        {
            {"user PIN: slot 7", {}, [] { return FatCosPinCommand(kSlot, 1, pin.data(), 8); },
             {"80820701 08 0102030405060708"}, 0,
             [] { EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 4u) << "PIN proofs go through the hook transmit"; }},
            {"SO PIN: slot 7", {}, [] { return FatCosPinCommand(kSlot, 3, pin.data(), 8); },
             {"80820703 08 0102030405060708"}, 0, {}},
            {"device-key PIN: slot 8", {}, [] { return FatCosPinCommand(kSlot, 2, pin.data(), 8); },
             {"80820802 08 0102030405060708"}, 0, {}},
            {"device authentication: slot 9", {}, [] { return FatCosPinCommand(kSlot, 4, pin.data(), 8); },
             {"80820904 08 0102030405060708"}, 0, {}},
            {"a wrong PIN is the card's answer", {Sw(0x63C4)}, [] { return FatCosPinCommand(kSlot, 1, pin.data(), 8); },
             {"80820701 08 0102030405060708"}, QvCardStatus(0x63C4), {}},
            {"change: slot 10", {}, [] { return FatCosChangePinCommand(kSlot, 1, other.data(), 4, pin.data(), 8); },
             {"80240A01 0C A1A2A3A4 0102030405060708"}, 0,
             [] { EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 4u); }},
            {"change of the device-authentication key: slot 11", {},
             [] { return FatCosChangePinCommand(kSlot, 4, other.data(), 4, pin.data(), 8); },
             {"80240B04 08 0102030405060708"}, 0, {}},
            {"no PIN: nothing sent", {}, [] { return FatCosPinCommand(kSlot, 1, nullptr, 0); }, {}, QV_APDU_ERR_ARG, {}},
        });

    // Empty slots fail unsent; a member that overstates its length is not trusted.
    hooks->BuildVerifyCmdRef2 = nullptr;
    // The installed table is changed between the two RunTable calls, so the second one sees
    // missing members. The first table must be finished by then, as it needs all five.
    hooks->BuildChangeKeyCmd = nullptr;
    // Reports success and a length of 300 without having written a command. The driver has to
    // compare that length with its own buffer before sending, or it would transmit bytes beyond
    // it.
    hooks->BuildVerifyCmd = pinhooks::Overstated;
    RunTable({
        {"empty slot 8", {}, [] { return FatCosPinCommand(kSlot, 2, pin.data(), 8); }, {}, QV_ERR_INVALID_DATA, {}},
        {"empty slot 11", {}, [] { return FatCosChangePinCommand(kSlot, 4, nullptr, 0, pin.data(), 8); }, {},
         QV_ERR_INVALID_DATA, {}},
        {"an overstated command", {}, [] { return FatCosPinCommand(kSlot, 1, pin.data(), 8); }, {}, QV_APDU_ERR_ANSWER,
         {}},
    });
}

// The exchange has two steps: fetch a 16-byte challenge, then send the new user key enciphered
// under the SO key, followed by a MAC. The challenge is the start value of the MAC, so a command
// recorded earlier does not fit a new challenge.
TEST_F(FatApduTest, UnblockIsCipheredAndMacedUnderTheSoKey)
{
    static const Bytes so = Hex("00112233445566778899AABBCCDDEEFF"), user = Hex("FEDCBA98765432100123456789ABCDEF");
    const Bytes challenge = Hex("0102030405060708 1112131415161718");
    const Bytes c = Des2Ecb(so, user);
    // Lc 14 is 20 bytes: 16 of cryptogram and 4 of MAC. The MAC is taken over the cryptogram
    // alone, and the command header does not enter it.
    const std::string expected = "802C8381 14" + testhex::ToHex(c) + testhex::ToHex(RetailMac4(so, challenge, c));
    RunTable({
        {"unblock", {Ok(challenge)}, [] { return FatCosUnblockPinCommand(kSlot, so.data(), 16, user.data(), 16); },
         {"0084000010", expected}, 0,
         [] {
             EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 4u);
             EXPECT_EQ(FakeFatCard::Get().sent[1].mode, 4u);
         }},
        {"a short challenge", {Ok(Hex("0102"))},
         [] { return FatCosUnblockPinCommand(kSlot, so.data(), 16, user.data(), 16); }, {"0084000010"},
         QV_APDU_ERR_ANSWER, {}},
        {"keys of another length: nothing sent", {},
         [] { return FatCosUnblockPinCommand(kSlot, so.data(), 8, user.data(), 16); }, {}, QV_APDU_ERR_ARG, {}},
    });
    // The challenge is drawn through this hook member, so without it there is no start value and
    // the call must stop before the first command.
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) { t.GetRandom = nullptr; });
    RunTable({{"no random member: nothing sent", {},
               [] { return FatCosUnblockPinCommand(kSlot, so.data(), 16, user.data(), 16); }, {}, QV_ERR_INVALID_DATA,
               {}}});
}

// FatCosSKeyInit loads or names the key, and FatCosSKeyCipher then sends the data in pieces. P1 is
// 1 for a key from the host and 4 for one held by the card, 2 for a piece with more to follow and
// 3 for the last piece of a final call. P2 carries the algorithm byte.
TEST_F(FatApduTest, SessionKeyCommands)
{
    static u8 out[4096];
    static u32 outLen;
    static Bytes data(2100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    static const auto hexOf = [](size_t from, size_t n) {
        return testhex::ToHex(Bytes(data.begin() + from, data.begin() + from + n));
    };
    static const Bytes key = Hex("000102030405060708090A0B0C0D0E0F"), iv = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    // The host key command holds one parameter byte, 16 key bytes and 16 IV bytes: 33, or 21 in
    // hex. The card-held form needs only that byte and the reference. An input of 2100 bytes at
    // limit 1024 goes out as 1024 + 1024 + 52, and only the last of the three has P1 3.
    RunTable(
        {
            {"host key with IV: through the hook transmit", {},
             [] { return FatCosSKeyInit(kSlot, 0x08, 0, key.data(), 16, 0x02, iv.data(), 16); },
             {"80CC0108 21 02" + testhex::ToHex(key) + testhex::ToHex(iv)}, 0,
             [] { EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 4u) << "key bytes never go plain"; }},
            {"card-held key by reference, plain", {},
             [] { return FatCosSKeyInit(kSlot, 0x08, 0xFF, nullptr, 0, 0x00, nullptr, 0); }, {"80CC0408 02 00FF"}, 0,
             [] { EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 0u); }},
            {"an oversized IV: nothing sent", {},
             [] { return FatCosSKeyInit(kSlot, 0x08, 0, key.data(), 16, 0, data.data(), 65); }, {}, QV_APDU_ERR_ARG,
             {}},
            {"final in pieces of the write limit, answers appended",
             {Ok(Bytes(1024, 1)), Ok(Bytes(1024, 2)), Ok(Bytes(52, 3))},
             [] {
                 outLen = sizeof out;
                 return FatCosSKeyCipher(kSlot, 0x08, 1, data.data(), 2100, out, &outLen);
             },
             {"80CC0208 000400" + hexOf(0, 1024), "80CC0208 000400" + hexOf(1024, 1024), "80CC0308 000034" + hexOf(2048, 52)},
             0,
             [] {
                 // Each answer is appended behind the one before it, so the total equals the
                 // input, and the last byte comes from the third answer.
                 EXPECT_EQ(outLen, 2100u);
                 EXPECT_EQ(out[2099], 3);
             }},
            {"an update keeps P1 2 to the end", {Ok(Bytes(16, 4))},
             [] {
                 outLen = sizeof out;
                 return FatCosSKeyCipher(kSlot, 0x00, 0, data.data(), 16, out, &outLen);
             },
             {"80CC0200 000010" + hexOf(0, 16)}, 0, [] { EXPECT_EQ(outLen, 16u); }},
            {"a MAC's update answers nothing", {},
             [] {
                 // No output room and no answer is the normal course of a MAC update. The card may
                 // answer a piece with nothing or with as many bytes as it was sent; the 15 bytes
                 // for 16 in the next row are neither, so they are refused and the length goes
                 // back to 0.
                 outLen = 0;
                 return FatCosSKeyCipher(kSlot, 0x00, 0, data.data(), 16, out, &outLen);
             },
             {"80CC0200 000010" + hexOf(0, 16)}, 0, [] { EXPECT_EQ(outLen, 0u); }},
            {"a piece answered short", {Ok(Bytes(15, 4))},
             [] {
                 outLen = sizeof out;
                 return FatCosSKeyCipher(kSlot, 0x00, 0, data.data(), 16, out, &outLen);
             },
             {"80CC0200 000010" + hexOf(0, 16)}, QV_APDU_ERR_ANSWER, [] { EXPECT_EQ(outLen, 0u); }},
            {"no data, final: the header form", {Ok(Hex("AABBCCDD AABBCCDD"))},
             [] {
                 // With no data left, the final call sends the bare header with P1 3, and the
                 // length of the answer is not tied to any input: 8 bytes come back here.
                 outLen = sizeof out;
                 return FatCosSKeyCipher(kSlot, 0x00, 1, nullptr, 0, out, &outLen);
             },
             {"80CC0300 00"}, 0, [] { EXPECT_EQ(outLen, 8u); }},
            {"an answer beyond the bytes sent", {Ok(Bytes(32, 1))},
             [] {
                 // Room for 16 bytes, and 16 sent, but 32 come back. The answer is refused and not
                 // cut to fit.
                 outLen = 16;
                 return FatCosSKeyCipher(kSlot, 0x08, 1, data.data(), 16, out, &outLen);
             },
             {"80CC0308 000010" + hexOf(0, 16)}, QV_APDU_ERR_ANSWER, {}},
        },
        [] { LoadedInfo(0x0205, 1024, 1024); });
    // The limit is rounded down to whole 16-byte blocks: 1000 becomes 62 x 16 = 992, or 03E0. The
    // 1008 bytes therefore go out as 992 + 16, and no piece ends inside a block.
    RunTable({{"a write limit of 1000 sends whole blocks of 992", {},
               [] {
                   outLen = 0;
                   return FatCosSKeyCipher(kSlot, 0x08, 0, data.data(), 1008, nullptr, &outLen);
               },
               {"80CC0208 0003E0" + hexOf(0, 992), "80CC0208 000010" + hexOf(992, 16)}, 0, {}}},
             [] { LoadedInfo(0x0205, 1024, 1000); });
    // 15 rounds down to 0 bytes for each piece. That has to be refused, because pieces of length 0
    // would never use up the data.
    RunTable({{"a write limit below one block", {},
               [] {
                   outLen = 0;
                   return FatCosSKeyCipher(kSlot, 0x08, 0, data.data(), 16, nullptr, &outLen);
               },
               {}, QV_APDU_ERR_ANSWER, {}}},
             [] { LoadedInfo(0x0205, 1024, 15); });
}

// FatCosGetConfirmResult polls with 80 38 02, the time-out in P2, and fetches the signature with
// 80 38 03 only after a plain success. Unlike FatConfirmWaitStep it returns 90F0 to the caller as
// a card status. The record file is created first and then filled by one command for each of its
// five records.
TEST_F(FatApduTest, ConfirmResultAndRecordFile)
{
    static u8 out[600];
    static u32 outLen, done;
    static const auto run = [] {
        outLen = 64;  // the key's signature
        // Neither 0 nor 1, so the checks can tell that the call wrote the flag itself, also when
        // it fails.
        done = 7;
        return FatCosGetConfirmResult(kSlot, 0x1E, out, &outLen, &done);
    };
    RunTable({
        {"pressed: the result is fetched", {Ok(), Ok(Hex(Rep("44", 64)))}, run, {"8038021E 00", "80380300 00"}, 0,
         [] {
             // Set for every outcome that ends the wait, including a cancel and a time-out, which
             // return errors. Callers therefore need both the flag and the code.
             EXPECT_EQ(done, 1u);
             EXPECT_EQ(Bytes(out, out + outLen), Bytes(64, 0x44));
             EXPECT_EQ(FakeFatCard::Get().sent[1].mode, 1u);
         }},
        {"6FF7: done without a result", {Sw(0x6FF7)}, run, {"8038021E 00"}, 0,
         [] {
             EXPECT_EQ(done, 1u);
             EXPECT_EQ(outLen, 0u);
         }},
        {"cancelled on the token", {Sw(0x6FF8)}, run, {"8038021E 00"}, SLOT_ERR_CANCELLED, [] { EXPECT_EQ(done, 1u); }},
        {"timed out", {Sw(0x6FF9)}, run, {"8038021E 00"}, SLOT_ERR_TIMEOUT, [] { EXPECT_EQ(done, 1u); }},
        {"still waiting: the status goes back", {Sw(0x90F0)}, run, {"8038021E 00"}, QvCardStatus(0x90F0),
         [] { EXPECT_EQ(done, 0u); }},
        {"a result of another length than the key's signature", {Ok(), Ok(Bytes(64, 1))},
         [] {
             // The caller expects 8 bytes and the card returns 64. The confirmation took place,
             // yet done remains 0, because no usable signature was obtained.
             outLen = 8;
             return FatCosGetConfirmResult(kSlot, 0, out, &outLen, &done);
         },
         {"80380200 00", "80380300 00"}, QV_APDU_ERR_ANSWER, [] { EXPECT_EQ(done, 0u); }},
        {"record file", {}, [] { return FatCosCreateRecordFile(kSlot); },
         {"80E00000 0D 00EF0105 01000A00 00000000 00", "00DC0104 04 41410000", "00DC0204 04 41420000",
          "00DC0304 04 41430000", "00DC0404 04 42414200", "00DC0504 04 42424300"},
         0, {}},
        {"record file: a refused record ends it", {Ok(), Sw(0x6A84)}, [] { return FatCosCreateRecordFile(kSlot); },
         {"80E00000 0D 00EF0105 01000A00 00000000 00", "00DC0104 04 41410000"}, QvCardStatus(0x6A84), {}},
    });
}

// ---- signing, agreement, envelopes ------------------------------------------------------------

BlkAsymKeyTag Sm2Point(u8 x, u8 y)
{
    // The private part and the rest of the record stay zero. The coordinates are plain fills, so a
    // test using this key can show where x and y land in a command but nothing about the
    // arithmetic.
    BlkAsymKeyTag k = {};
    k.keyType = QV_ASYM_SM2;
    k.keyLen = 32;
    std::memset(k.sm2.x, x, 32);
    std::memset(k.sm2.y, y, 32);
    return k;
}

// Signing commands are lists of tagged items. In the short form the B0 item, if any, comes first,
// then C0 with the key file and C1 with the data. The display form uses a two-byte length, and
// only a whole text or a first piece carries the key and state items; later pieces are text alone.
TEST_F(FatApduTest, SigningCommands)
{
    static u8 out[1100];
    static u32 outLen;
    static const Bytes hash = Hex(Rep("11", 32)), extra = Hex("0101 A1A2A3A4A5A6A7A8"), state = Hex(Rep("5A", 40));
    static const Bytes text = Hex(Rep("74", 300));
    // In the short form 4 bytes of C0 item, a 2-byte C1 head and 250 of data make 256, one more
    // than Lc can say. In the whole display command the C2 item is 4 + 1 + 300 = 305 bytes (0131),
    // and all items together are 4 + 42 + 3 + 305 = 354 (0162).
    RunTable({
        {"sign with data, no extra", {Ok(Hex("5151"))},
         [] {
             outLen = 2;  // the key's signature
             return FatCosSignWithData(kSlot, 0x9001, 0x06, hash.data(), 32, nullptr, 0, out, &outLen);
         },
         {"80380106 26 C002 9001 C120" + Rep("11", 32)}, 0,
         [] {
             EXPECT_EQ(outLen, 2u);
             EXPECT_EQ(FakeFatCard::Get().sent[0].mode, 4u);
         }},
        {"sign with data and a B0 item", {},
         [] {
             outLen = sizeof out;
             return FatCosSignWithData(kSlot, 0x9002, 0x01, hash.data(), 32, extra.data(), 10, out, &outLen);
         },
         {"80380101 32 B00A 0101A1A2A3A4A5A6A7A8 C002 9002 C120" + Rep("11", 32)}, 0, {}},
        {"sign with data that outgrows Lc: nothing sent", {},
         [] {
             outLen = sizeof out;
             return FatCosSignWithData(kSlot, 0x9002, 0x01, text.data(), 250, nullptr, 0, out, &outLen);
         },
         {}, QV_APDU_ERR_TOO_LONG, {}},
        {"display sign, whole, with count", {Ok(Hex("AABB"))},
         [] {
             outLen = 2;  // the key's signature
             return FatCosDisplaySign(kSlot, 0x9001, 0x05, 0x01, state.data(), 40, 0x01020304, 0x09, text.data(), 300,
                                      out, &outLen);
         },
         {"80380105 00 0162 C002 9001 C128" + Rep("5A", 40) + "C2 0131 01020304 09" + Rep("74", 300)}, 0,
         [] { EXPECT_EQ(outLen, 2u); }},
        {"display sign, first piece without a count", {},
         [] { return FatCosDisplaySign(kSlot, 0x9001, 0x05, 0x04, nullptr, 0, kFatNoCount, 0, text.data(), 3, nullptr, nullptr); },
         {"80380405 00 000C C002 9001 C100 C2 0003 747474"}, 0, {}},
        {"display sign, middle piece: text alone, P2 0", {},
         [] { return FatCosDisplaySign(kSlot, 0x9001, 0x05, 0x05, state.data(), 40, 7, 1, text.data(), 4, nullptr, nullptr); },
         {"80380500 00 0004 74747474"}, 0, {}},
        {"display sign: the token rejects the data", {Sw(0x6FEB)},
         [] { return FatCosDisplaySign(kSlot, 0x9001, 0, 0x06, nullptr, 0, 0, 0, text.data(), 1, nullptr, nullptr); },
         {"80380600 00 0001 74"}, QvCardStatus(0x6FEB), {}},
    });
}

// The device signature must bring back items C0, C1 and C2, each exactly once, and C0 must not be
// empty. The key readers after it check the length of the answer against the number and form of
// the keys asked for.
TEST_F(FatApduTest, DeviceSignatureAndEncryptedPublicKeys)
{
    static u8 b0[8], b1[8], b2[8];
    static BlkFatDevSignOutTag o;
    static const Bytes d1 = Hex("D1D1D1"), d2 = Hex("D2D2");
    static BlkFatDevSignReqTag req = {0x8001, 0x06, 0x07, 0x08, 0x1234, d1.data(), 3, d2.data(), 2};
    static const auto run = [] {
        // The length fields hold the room on entry and the item lengths on return, so they have to
        // be set again before each call.
        o = {b0, sizeof b0, b1, sizeof b1, b2, sizeof b2};
        return FatCosDeviceSign(kSlot, &req, &o);
    };
    // The data is 10 + 6 + 4 = 20 bytes, the 0014 of the header. The lengths are not uniform: C1
    // has a two-byte length here and C2 a one-byte length, while in the answer all three have two
    // bytes.
    const std::string cmd = "80FB0000 00 0014 C008 00 8001 06 07 08 1234 C1 0003 D1D1D1 C2 02 D2D2";
    static u8 keys[64], keys2[128];
    static u32 keysLen;
    static const u16 ids[] = {0x8000, 0x8003};
    // The first two fields choose P1: a leading 0 gives P1 0, a 1 with a zero word gives 2, and a
    // 1 with a non-zero word gives 1. Only P1 1 sends the word and the 15 bytes ahead of the file
    // ids: 2 + 15 + 2 x 2 = 21, or 15 in hex.
    static BlkFatEncPubKeyReqTag enc = {1, 0x0203, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    RunTable({
        {"device signature: three items to three buffers", {Ok(Hex("C0 0002 AAAA C2 0001 CC C1 0003 BBBBBB"))}, run,
         {cmd}, 0,
         [] {
             EXPECT_EQ(Bytes(b0, b0 + o.c0Len), Hex("AAAA"));
             // The card sent C2 before C1. Items are assigned by tag and not by position, so each
             // still reaches its own buffer.
             EXPECT_EQ(Bytes(b1, b1 + o.c1Len), Hex("BBBBBB"));
             EXPECT_EQ(Bytes(b2, b2 + o.c2Len), Hex("CC"));
         }},
        {"an item longer than its buffer", {Ok(Hex("C0 0009" + Rep("AA", 9) + "C1 0000 C2 0001 CC"))}, run, {cmd},
         QV_APDU_ERR_SMALL,
         [] {
             // The needed length, 9, is reported although the buffer holds 8, so the caller learns
             // how much room to bring.
             EXPECT_EQ(o.c0Len, 9u);
             EXPECT_EQ(o.c1Len, 0u);
         }},
        {"an item running past the answer", {Ok(Hex("C0 0005 AAAA"))}, run, {cmd}, QV_APDU_ERR_ANSWER, {}},
        {"an item missing", {Ok(Hex("C0 0002 AAAA C1 0000"))}, run, {cmd}, QV_APDU_ERR_ANSWER, {}},
        {"an item twice", {Ok(Hex("C0 0002 AAAA C1 0000 C2 0001 CC C2 0001 CC"))}, run, {cmd}, QV_APDU_ERR_ANSWER, {}},
        {"no signature", {Ok(Hex("C0 0000 C1 0000 C2 0001 CC"))}, run, {cmd}, QV_APDU_ERR_ANSWER, {}},
        {"an unknown tag", {Ok(Hex("C3 0001 AA"))}, run, {cmd}, QV_APDU_ERR_ANSWER, {}},
        {"a torn item header", {Ok(Hex("C0 00"))}, run, {cmd}, QV_APDU_ERR_ANSWER, {}},
        {"encrypted public keys, P1 1 with the prefix", {Ok(Hex(Rep("05", 16)))},
         [] {
             keysLen = sizeof keys;
             return FatCosReadEncryptedPubKey(kSlot, 2, ids, &enc, keys, &keysLen);
         },
         {"80370100 15 0203 0102030405060708090A0B0C0D0E0F 8000 8003"}, 0, [] { EXPECT_EQ(keysLen, 16u); }},
        {"enciphered keys not in whole blocks", {Ok(Hex(Rep("05", 15)))},
         [] {
             keysLen = sizeof keys;
             return FatCosReadEncryptedPubKey(kSlot, 2, ids, &enc, keys, &keysLen);
         },
         {"80370100 15 0203 0102030405060708090A0B0C0D0E0F 8000 8003"}, QV_APDU_ERR_ANSWER, {}},
        {"encrypted public keys, P1 0", {Ok(Hex("00 0100 01" + Rep("11", 64)))},
         [] {
             static const BlkFatEncPubKeyReqTag zero = {};
             // One plain SM2 key is 4 head bytes and 64 of coordinates, 68 in all. In the next row
             // two files are named but only 68 bytes come back, so a key is missing and the answer
             // is refused.
             keysLen = 128;
             return FatCosReadEncryptedPubKey(kSlot, 1, ids, &zero, keys2, &keysLen);
         },
         {"80370000 02 8000"}, 0, [] { EXPECT_EQ(keysLen, 68u); }},
        {"public keys in the plain: one missing", {Ok(Hex("00 0100 01" + Rep("11", 64)))},
         [] {
             static const BlkFatEncPubKeyReqTag zero = {};
             keysLen = 128;
             return FatCosReadEncryptedPubKey(kSlot, 2, ids, &zero, keys2, &keysLen);
         },
         {"80370000 04 8000 8003"}, QV_APDU_ERR_ANSWER, {}},
        {"encrypted public keys, P1 2; too small gives the length", {Ok(Bytes(112, 1))},
         [] {
             static const BlkFatEncPubKeyReqTag two = {1, 0, {}};
             keysLen = sizeof keys;
             return FatCosReadEncryptedPubKey(kSlot, 1, ids + 1, &two, keys, &keysLen);
         },
         {"80370200 02 8003"}, QV_APDU_ERR_SMALL, [] { EXPECT_EQ(keysLen, 112u); }},
        {"device data for an SM2 key, as the card answers it", {Ok(Hex("0102 0304 AABB" + Rep("00", 22)))},
         [] {
             keysLen = sizeof keys;
             return FatCosGetDeviceData(kSlot, 1, keys, &keysLen);
         },
         {"80330000 03 FA01 01"}, 0,
         [] { EXPECT_EQ(Bytes(keys, keys + keysLen), Hex("01020304AABB" + Rep("00", 22))); }},
        {"device data cut short", {Ok(Hex("0102 0304 AABB"))},
         [] {
             keysLen = sizeof keys;
             return FatCosGetDeviceData(kSlot, 1, keys, &keysLen);
         },
         {"80330000 03 FA01 01"}, QV_APDU_ERR_ANSWER, {}},
        {"device data signed by an RSA pair's public-key file", {Ok(Hex("5151"))},
         [] {
             keysLen = 2;  // the key's signature
             return FatCosSignDeviceData(kSlot, 0, 0x8002, 1, keys, &keysLen);
         },
         {"80470000 03 8002 01"}, 0, [] { EXPECT_EQ(keysLen, 2u); }},
        {"a device-data signature longer than the key's", {Ok(Bytes(80, 7))},
         [] {
             // The caller expects a 64-byte signature and gets 80. The call fails and leaves the
             // length as it was.
             keysLen = 64;
             return FatCosSignDeviceData(kSlot, 1, 0x8000, 6, keys, &keysLen);
         },
         {"80470001 03 8000 06"}, QV_APDU_ERR_ANSWER, [] { EXPECT_EQ(keysLen, 64u); }},
    });
}

// The sponsor takes two commands, 83 and later 87, and the responder one, 85. All the builders
// take points as key records and write them as 64 bytes under a tag. The tags are numbered
// separately for each command: the first point is C2 for the responder but C1 in the sponsor's
// second step.
TEST_F(FatApduTest, Sm2KeyAgreementCommands)
{
    static BlkAsymKeyTag temp;
    static const BlkAsymKeyTag a = Sm2Point(0xA1, 0xA2), b = Sm2Point(0xB1, 0xB2);
    static const Bytes id = Hex("31323334"), peerId = Hex("414243");
    const std::string tempAnswer = "00 0100 01" + Rep("71", 32) + Rep("72", 32);
    // 40 is the item length in hex, 64 bytes for x and y. With the tags and ids the responder's
    // data comes to 4 + 6 + 66 + 66 + 5 = 147, or 93.
    const std::string points = "40" + Rep("A1", 32) + Rep("A2", 32);
    RunTable({
        {"sponsor, first step", {Ok(Hex(tempAnswer))},
         [] { return FatCosSm2AgreeGenData(kSlot, 0x9001, 0x08, id.data(), 4, &temp); }, {"80830008 06 9001 31323334"},
         0,
         [] {
             EXPECT_EQ(temp.keyType, QV_ASYM_SM2);
             // The first byte of x and the last byte of y bound the 64 bytes, so a parse that
             // starts or ends at the wrong place fails.
             EXPECT_EQ(temp.sm2.x[0], 0x71);
             EXPECT_EQ(temp.sm2.y[31], 0x72);
         }},
        {"a temporary key too short", {Ok(Hex("00 0100 01" + Rep("71", 40)))},
         [] { return FatCosSm2AgreeGenData(kSlot, 0x9001, 0x08, id.data(), 4, &temp); }, {"80830008 06 9001 31323334"},
         QV_APDU_ERR_ANSWER, {}},
        {"responder, one step", {Ok(Hex(tempAnswer))},
         [] { return FatCosSm2AgreeGenDataAndKey(kSlot, 0x9002, 0x08, id.data(), 4, peerId.data(), 3, &a, &b, &temp); },
         {"80850008 93 C002 9002 C104 31323334 C2" + points + " C340" + Rep("B1", 32) + Rep("B2", 32) + " C403 414243"},
         0, [] { EXPECT_EQ(temp.sm2.x[31], 0x71); }},
        {"sponsor, second step", {},
         [] { return FatCosSm2AgreeGenKey(kSlot, peerId.data(), 3, &a, &b); },
         {"80870000 89 C003 414243 C1" + points + " C240" + Rep("B1", 32) + Rep("B2", 32)}, 0, {}},
        {"an RSA key is no point: nothing sent", {},
         [] {
             // The builder must look at the key type first: reading an RSA record as a point would
             // send bytes of the modulus as coordinates.
             const BlkAsymKeyTag rsa = RsaKey(128, Hex("010001"));
             return FatCosSm2AgreeGenKey(kSlot, peerId.data(), 3, &rsa, &b);
         },
         {}, QV_APDU_ERR_ARG, {}},
    });
}

// A key usually goes out in one command, with a form byte of 0, 1 or 2 ahead of the two envelope
// numbers and the file ids. The long RSA kind is split over three commands told apart by P1 1, 2
// and 3: the header with the wrapped key, the first 1280 key bytes, then the rest.
TEST_F(FatApduTest, EnvelopeImport)
{
    static Bytes key(1300);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i);
    static const Bytes wrapped = Hex("5757575757");
    static const BlkAsymKeyTag point = Sm2Point(0x0A, 0x0B);
    static const auto keyHex = [](size_t from, size_t n) {
        return testhex::ToHex(Bytes(key.begin() + from, key.begin() + from + n));
    };
    RunTable({
        {"a long RSA key in three commands", {},
         [] {
             // 1300 bytes are split into 1280 and 20. With its 3-byte item head the second command
             // carries 1283 bytes, 0503, and the third 23, 0017. The envelope only points at the
             // key bytes, so they must outlive the call.
             const BlkFatEnvelopeTag env = {1, 2, wrapped.data(), 5, key.data(), 1300};
             return FatCosImportEnvelopedKey(kSlot, 0x8001, 0x9001, 0x0003, &env, nullptr);
         },
         {"80FA0102 00 0016 03000000 0001 0002 8001 9001 0003 C0 0005 5757575757",
          "80FA0202 00 0503 C1 0500" + keyHex(0, 1280), "80FA0302 00 0017 C1 0014" + keyHex(1280, 20)},
         0, [] { EXPECT_EQ(FakeFatCard::Get().sent[2].mode, 4u); }},
        {"a long RSA key shorter than its first piece", {},
         [] {
             // One byte short of the fixed first piece of 1280. This is found before the header
             // command is sent, so the card is not left with an import it cannot finish.
             const BlkFatEnvelopeTag env = {1, 2, wrapped.data(), 5, key.data(), 1279};
             return FatCosImportEnvelopedKey(kSlot, 0x8001, 0x9001, 3, &env, nullptr);
         },
         {}, SLOT_ERR_PARAM, {}},
        {"a refused first command ends it", {Sw(0x6A80)},
         [] {
             const BlkFatEnvelopeTag env = {1, 2, wrapped.data(), 5, key.data(), 1300};
             return FatCosImportEnvelopedKey(kSlot, 0x8001, 0x9001, 3, &env, nullptr);
         },
         {"80FA0102 00 0016 03000000 0001 0002 8001 9001 0003 C0 0005 5757575757"}, QvCardStatus(0x6A80), {}},
        {"SM2 under SM4 with its public key: form 2", {},
         [] {
             // The form is 2 because a public key is passed along, which adds a C2 item of 64
             // bytes. The data is 11 + 8 + 7 + 67 = 93 bytes, the 005D of the header. Without the
             // wrapped key and the point, the next row uses form 1 and leaves both items out.
             const BlkFatEnvelopeTag env = {8, 0x80, wrapped.data(), 5, key.data(), 4};
             return FatCosImportEnvelopedKey(kSlot, 0x8002, 0x9002, 0, &env, &point);
         },
         {"80FA0002 00 005D 02 0008 0080 8002 9002 0000 C0 0005 5757575757 C1 0004 00010203 C2 0040" + Rep("0A", 32) +
          Rep("0B", 32)},
         0, {}},
        {"SM2 without a wrapped key: form 1", {},
         [] {
             const BlkFatEnvelopeTag env = {8, 0x80, nullptr, 0, key.data(), 2};
             return FatCosImportEnvelopedKey(kSlot, 0x8002, 0x9002, 0, &env, nullptr);
         },
         {"80FA0002 00 0010 01 0008 0080 8002 9002 0000 C1 0002 0001"}, 0, {}},
        {"an RSA key of another kind: form 0", {},
         [] {
             const BlkFatEnvelopeTag env = {1, 1, wrapped.data(), 5, key.data(), 2};
             return FatCosImportEnvelopedKey(kSlot, 0x8002, 0x9002, 0, &env, nullptr);
         },
         {"80FA0002 00 0018 00 0001 0001 8002 9002 0000 C0 0005 5757575757 C1 0002 0001"}, 0, {}},
        {"larger than the command buffer: nothing sent", {},
         [] {
             // The key alone is as long as the whole command buffer, so the header and item heads
             // no longer fit. The size has to be checked before anything is copied.
             static Bytes big(FAT_CMD_MAX, 1);
             const BlkFatEnvelopeTag env = {1, 1, nullptr, 0, big.data(), FAT_CMD_MAX};
             return FatCosImportEnvelopedKey(kSlot, 0x8002, 0x9002, 0, &env, nullptr);
         },
         {}, QV_APDU_ERR_TOO_LONG, {}},
    });
}

}  // namespace
