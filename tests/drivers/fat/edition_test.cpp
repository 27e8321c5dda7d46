// The bank editions' routines on the in-process card: the bank header and
// the file system the bank format lays down on older cards, the format
// steps' choices, the diversified device key (checked against openssl's
// triple DES and SM4), and the remote-operation (80 3B) and empty-header commands.
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/QvSettings.h"
#include "drivers/fat/FatEdition.h"
#include "drivers/fat/FatPin.h"
#include "slot/QvPinProtect.h"
#include "slot/SlotPin.h"
#include "cnt_fixture.h"

using namespace fattest;

namespace {

// Runs one ECB pass over whole blocks. With padding off the output is as long as the input, so
// `in` must be a multiple of the cipher's block: 8 bytes for DES, 16 for SM4. The key length is
// the cipher's own, 16 bytes for both ciphers used here.
Bytes Ecb(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt = true)
{
    // The spare 32 bytes leave room for a final block; the resize below cuts the vector to what
    // was really written.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // Set after the init, since the setting belongs to the prepared context. With padding on, an
    // encryption would gain an extra block and no longer match the card's bytes.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Builds v || ~v, which turns an 8-byte value into the two DES blocks that a 16-byte key is
// derived from. For example 5C becomes 5C A3.
Bytes WithComplement(const Bytes& v)
{
    // The loop walks `v` and not `out`, because growing the vector being walked would invalidate
    // its iterators.
    Bytes out = v;
    for (u8 b : v) out.push_back(static_cast<u8>(~b));
    return out;
}

// Adds the bank commands to the card by way of its `extra` hook and keeps the last format command,
// so that a test can compare it byte for byte.
class FatEditionTest : public FatCntFixture {
protected:
    Bytes format88;  // the last 80 33 .. 88 command the card saw
    // The status the card gives the format step. Anything but 9000 reaches the driver as
    // QvCardStatus of this word.
    u16 formatSw = 0x9000;

    void SetUp() override
    {
        // Installing the card clears `extra`, so the hook has to go in after the base set-up.
        FatCntFixture::SetUp();
        card.extra = [this](const Bytes& c, Reply* r) {
            // Byte 5 is the first data byte, behind CLA INS P1 P2 Lc. It tells the format step
            // (88) from the information items that share instruction 33.
            if (c.size() >= 9 && c[0] == 0x80 && c[1] == 0x33 && c[5] == 0x88) {
                format88 = c;
                *r = Sw(formatSw);
                return true;
            }
            // The reply echoes byte 7 of the request, hence the test for at least 8 bytes.
            if (c.size() >= 8 && c[0] == 0x80 && c[1] == 0x33 && c[5] == 0xB9) {
                *r = Ok(Bytes{0xB9, 6, c[7], 0, 0, 0x55, 0, 0});
                return true;
            }
            // Verify, change and remote commands succeed without data. The exception is a bare
            // 5-byte 3B header, which asks for data and gets 8 bytes whatever length it names.
            if (c.size() >= 2 && c[0] == 0x80 && (c[1] == 0x82 || c[1] == 0x24 || c[1] == 0x3B)) {
                *r = c[1] == 0x3B && c.size() == 5 ? Ok(Hex("0102030405060708")) : Ok();
                return true;
            }
            // Tried last, so the answers above win over the key commands; false from here hands
            // the command to the card's own simulation.
            return KeyCommand(c, r);
        };
    }

    void Settings(const std::string& lines)
    {
        // Appending keeps the earlier lines, ipc.dir among them. The temporary stream closes at
        // the end of this statement, so the reload reads a complete file.
        std::ofstream(dir + "/settings", std::ios::app) << lines;
        QvSettingsReload();
    }

    // The card OS version the driver keeps for the device.
    void CosVersion(u16 version)
    {
        BlkFatCosInfoTag* info = nullptr;
        // The version lives in two places, the info record and the open context; both are set so
        // that they cannot disagree.
        ASSERT_EQ(FatCosGetInfo(kFatSlot, &info), 0u);
        info->cosVersion = version;
        ctx->cosVersion = version;
    }

    // Builds the format parameters. An empty `pin` is marked as absent by kInitTokenNoLength, not
    // by length 0, and the label starts out absent too. The PIN must fit the record's field, as
    // the copy does not check it.
    static BlkInitTokenParamTag Init(const std::string& pin = "", u32 kind = 0)
    {
        BlkInitTokenParamTag p;
        std::memset(&p, 0, sizeof p);
        p.kind = kind;
        p.labelLen = kInitTokenNoLength;
        p.pinLen = pin.empty() ? kInitTokenNoLength : static_cast<u32>(pin.size());
        std::memcpy(p.pin, pin.data(), pin.size());
        return p;
    }
};

TEST(FatBankHeaderTest, TheHeaderHasTheFieldsOfTheBankEdition)
{
    const Bytes serial = Hex("0102030405060708");
    u8 h[FAT_HEADER_SIZE];
    // Prefilled with EE, so a byte the routine leaves unwritten shows up against the zeros
    // expected between the fields.
    std::memset(h, 0xEE, sizeof h);
    FatTokenBankHeader(serial.data(), 8, h);
    Bytes expected(FAT_HEADER_SIZE, 0);
    auto put = [&](size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), expected.begin() + at); };
    put(0, {1});
    put(8, serial);
    put(41, Bytes{'Q', 'v', 'k', 'T', 'o', 'k', 'e', 'n'});
    // Numbers are little-endian: 4003 is 0x0340 = 832, 00580000 is 22528, 000C0000 is 3072 and
    // 4000 is 64. These are also the defaults of Geometry.
    put(57, Hex("08 40 4003 00580000 000C0000 4000"));  // keys, N, A, region 1, region 2, cluster size
    put(73, Bytes{'P', 'L', 'X', 'C', 'e', 'r', 't', 'K', 'e', 'y', 'I', 'I'});
    put(151, Hex("AA55 08 20 0002"));  // magic, unit table: 8 entries, 32 units of 512
    EXPECT_EQ(Bytes(h, h + FAT_HEADER_SIZE), expected);
    BlkFatGeometryTag geo;
    ASSERT_EQ(FatFsCheckHeader(h, 0, &geo), 0u) << "the driver accepts what it writes";
    EXPECT_EQ(geo.cluster, 64u);
    // 22528 / 64 = 352 clusters in region 1 and 3072 / 64 = 48 in region 2, together 400.
    EXPECT_EQ(geo.c1 + geo.c2, 400u);

    u8 info[FAT_TOKEN_INFO_SIZE];
    FatTokenBankInfo(info);
    Bytes want(FAT_TOKEN_INFO_SIZE, 0);
    want[0] = 1;
    std::memcpy(&want[4], "PLXCertKeyII", 12);
    const Bytes tail = Hex("04 141414 0D048800 00000000 14 06");
    // The tail is 14 bytes long and fills offsets 40 to 53; what lies around it and the name stays
    // 0.
    std::copy(tail.begin(), tail.end(), want.begin() + 40);
    EXPECT_EQ(Bytes(info, info + sizeof info), want);
}

TEST_F(FatEditionTest, TheBankFormatLaysDownAFileSystemOnOlderCardsOnly)
{
    // Two adjacent versions, with the outcome chosen by FAT_BANK_COS_BELOW further down. The token
    // is not reopened in between, so each pass has to spoil the header and the cached PIN again.
    for (u16 version : {0x01FF, 0x0200}) {
        SCOPED_TRACE(version);
        // A card whose header is not the bank's, and files of the old one.
        card.files[FAT_FILE_HEADER][73] = 'X';
        // A recognisable pattern, so that the zeros checked later must come from the format.
        std::memset(FatImageHead(ctx)->cachedPin, 0xC5, 72);
        CosVersion(version);
        // Marked after the preparations, so the count of UPDATE BINARY commands covers the format
        // alone.
        card.Mark();
        const BlkInitTokenParamTag p = Init();
        u8 out[64];
        u32 n = sizeof out;
        ASSERT_EQ(FatTokenBankFormat(kFatSlot, &p, out, &n), 0u) << std::hex;
        EXPECT_EQ(format88, Hex("80330000 04 8802 6B2F")) << "the format step first";
        if (version >= FAT_BANK_COS_BELOW) {
            EXPECT_EQ(card.Count(0xD6), 0u) << "nothing written on a newer card";
            EXPECT_EQ(card.files[FAT_FILE_HEADER][73], 'X');
            continue;
        }
        u8 header[FAT_HEADER_SIZE];
        FatTokenBankHeader(card.serial.data(), 8, header);
        // Looks at the card's own file, not at the driver's image. The file goes on behind the
        // header, so just its first FAT_HEADER_SIZE bytes are compared.
        const Bytes& f = card.files[FAT_FILE_HEADER];
        EXPECT_EQ(Bytes(f.begin(), f.begin() + FAT_HEADER_SIZE), Bytes(header, header + FAT_HEADER_SIZE));
        // The masked value is 0 when neither flag is set: both cached copies describe the file
        // system that was just replaced.
        EXPECT_EQ(FatImageHead(ctx)->cacheFlags & (FAT_CACHE_TOKEN_INFO | FAT_CACHE_CNT_TABLE), 0u);
        EXPECT_EQ(Bytes(FatImageHead(ctx)->cachedPin, FatImageHead(ctx)->cachedPin + 72), Bytes(72, 0))
            << "the image forgets the cached PIN of the PINs the format reset";
        u8 info[FAT_TOKEN_INFO_SIZE], want[FAT_TOKEN_INFO_SIZE];
        FatTokenBankInfo(want);
        // The read takes no file argument, so the find before it decides which file is read.
        ASSERT_EQ(FatFsFind(ctx, FAT_FILE_TOKEN_INFO, nullptr, 0, 1, nullptr), 0u);
        ASSERT_EQ(FatFsFileRead(ctx, 0, sizeof info, info), 0u);
        EXPECT_EQ(Bytes(info, info + sizeof info), Bytes(want, want + sizeof want));
        u8 table[FAT_BANK_CNT_TABLE];
        // Filled with EE, so the zeros expected below must have come from the card.
        std::memset(table, 0xEE, sizeof table);
        ASSERT_EQ(FatFsFind(ctx, FAT_FILE_CNT_TABLE, nullptr, 0, 1, nullptr), 0u);
        // The old table was 4 records: the same 448 bytes, all zero now.
        ASSERT_EQ(FatFsFileRead(ctx, 0, sizeof table, table), 0u);
        EXPECT_EQ(Bytes(table, table + sizeof table), Bytes(sizeof table, 0));
    }
}

TEST_F(FatEditionTest, ABankFormatThatFailsAfterTheFormatStepAnnouncesEvent8)
{
    CosVersion(0x01FF);
    // Taken as a base because the counter need not start at 0.
    const u32 before = FatImageHead(ctx)->counters[1];
    const BlkInitTokenParamTag p = Init();
    u8 out[64];
    u32 n = sizeof out;
    // The format step and the header file's select go through; its write does not.
    card.failAfter = 2;
    EXPECT_NE(FatTokenBankFormat(kFatSlot, &p, out, &n), 0u);
    EXPECT_EQ(FatImageHead(ctx)->counters[1], before + 1);
    // A format step that fails announces nothing.
    card.failAfter = -1;
    formatSw = 0x6A80;
    EXPECT_EQ(FatTokenBankFormat(kFatSlot, &p, out, &n), QvCardStatus(0x6A80));
    // Still one above the start: the first failure counted, the refused format step did not.
    EXPECT_EQ(FatImageHead(ctx)->counters[1], before + 1);
}

TEST_F(FatEditionTest, TheFormatStepsChoices)
{
    Profile().formatSetsPin = 0;
    u8 out[64];
    u32 n = sizeof out;
    BlkInitTokenParamTag p = Init("99887766");
    ASSERT_EQ(FatTokenHookFormat(kFatSlot, &p, out, &n), 0u);
    EXPECT_EQ(format88, Hex("80330000 04 8802 6B2F")) << "switch off: the format code";

    // Switch on: the SO-PIN field becomes the user PIN through an embedded change.
    Profile().formatSetsPin = 1;
    n = sizeof out;
    ASSERT_EQ(FatTokenHookFormat(kFatSlot, &p, out, &n), 0u);
    // The embedded change is 25 bytes: a 5-byte header and 0x14 = 20 bytes of data. In front of it
    // stand 88 1D, the format code and the length 0019, 6 bytes in all, which makes Lc 31 = 0x1F.
    // The encoded PIN itself is not compared.
    ASSERT_EQ(format88.size(), 5u + 6u + 25u);
    EXPECT_EQ(Bytes(format88.begin(), format88.begin() + 16), Hex("80330000 1F 881D 3E5D 0019 80240001 14"));
    // The default PIN or no PIN: the format code.
    const BlkProductCfgTag& prof = Profile();
    // The PIN is taken from the profile by its length, so the case holds whatever default the
    // profile carries.
    p = Init(std::string(reinterpret_cast<const char*>(prof.defaultUserPin.data), prof.defaultUserPin.length));
    n = sizeof out;
    ASSERT_EQ(FatTokenHookFormat(kFatSlot, &p, out, &n), 0u);
    EXPECT_EQ(format88, Hex("80330000 04 8802 6B2F"));

    // Hook slot 4 empty with the switch on: nothing is sent.
    {
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                                [](BlkFatTokenHooksTag& t) { t.EncodePinHook = nullptr; });
        p = Init("99887766");
        format88.clear();
        card.Mark();
        n = sizeof out;
        EXPECT_EQ(FatTokenHookFormat(kFatSlot, &p, out, &n), QV_ERR_INVALID_DATA);
        EXPECT_EQ(card.Since(), 0u);
    }

    // A change builder that claims more bytes than the room it was given:
    // refused before anything goes out.
    {
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) {
            t.BuildChangeCmd = [](u32, u32, const u8*, u32, const u8*, u32, u8*, u32* cmdLen) -> u32 {
                *cmdLen = 300;
                return 0;
            };
        });
        card.Mark();
        n = sizeof out;
        EXPECT_EQ(FatTokenHookFormat(kFatSlot, &p, out, &n), QV_APDU_ERR_ANSWER);
        EXPECT_EQ(card.Since(), 0u);
    }

    // The record form: first word 0, and a label or PIN length given.
    Profile().formatSetsPin = 0;
    struct Case {
        const char* name;
        BlkInitTokenParamTag p;
        QvErrorCode rc;
        bool sent;
    };
    // Just the length is set; the label's bytes stay zero and the PIN stays absent.
    BlkInitTokenParamTag labelled = Init();
    labelled.labelLen = 4;
    const Case cases[] = {
        {"a first word other than 0", Init("", 1), QV_ERR_INVALID_PARAM, false},
        {"neither label nor PIN: a format code that is no number", Init(), SLOT_ERR_PARAM, false},
        {"a label", labelled, 0, true},
        {"a PIN", Init("99887766"), 0, true},
    };
    // The first case also lacks a label and a PIN, yet expects the other error code, so the first
    // word has to be checked before the lengths.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.Mark();
        // `n` is the room on the way in and may come back changed, so each call gets it afresh.
        n = sizeof out;
        EXPECT_EQ(FatTokenFormatWithRecord(kFatSlot, &c.p, out, &n), c.rc);
        EXPECT_EQ(card.Since() > 0, c.sent);
    }
}

TEST_F(FatEditionTest, TheDiversifiedDeviceKeyVerifiesTheDeviceKeyPin)
{
    // Unset root or text: nothing is sent.
    card.Mark();
    EXPECT_EQ(FatTokenDevKeyAuth(kFatSlot), QV_ERR_INVALID_DATA);
    // The root's 16 characters are themselves the 16 key bytes; they are not read as hex, which
    // would give 8.
    Settings("fat.devkey_root = 0123456789ABCDEF\n");
    EXPECT_EQ(FatTokenDevKeyAuth(kFatSlot), QV_ERR_INVALID_DATA);
    Settings("fat.devkey_text = QBK1\n");
    // Covers both refused calls, as the mark was set before the first of them.
    EXPECT_EQ(card.Since(), 0u);

    void* blob = nullptr;
    u32 size = 0;
    ASSERT_EQ(CardDevGetBlob(kFatSlot, QV_ATTR_POLICY, &blob, &size), 0u);
    const Bytes tag = Hex("5A51424B");
    // Writes through the address of the device's own blob, so the driver meets the tag at its next
    // read. The blob must hold at least 260 bytes.
    std::memcpy(static_cast<u8*>(blob) + 256, tag.data(), 4);
    ASSERT_EQ(FatTokenDevKeyAuth(kFatSlot), 0u) << std::hex;

    // openssl's two-key triple DES derives the same key: the SM4 proof of
    // the card's challenge (5C...) decrypts under it.
    const EVP_CIPHER* des = EVP_des_ede_ecb();
    const Bytes root = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    const Bytes d = Hex("51424B31 4B42515A");  // "QBK1", then policy bytes 259..256
    // Two levels: the root encrypts the text and policy bytes with their complement into a middle
    // key, and that key encrypts the serial with its complement into the device key. Each input is
    // 16 bytes, and so is each result.
    const Bytes kek = Ecb(des, root, WithComplement(d));
    const Bytes key = Ecb(des, kek, WithComplement(Bytes(card.serial.begin(), card.serial.begin() + 8)));
    const std::vector<Sent> verify = Commands(0x82);
    ASSERT_EQ(verify.size(), 1u);
    ASSERT_EQ(verify[0].bytes.size(), 5u + 32u);
    EXPECT_EQ(Bytes(verify[0].bytes.begin(), verify[0].bytes.begin() + 5), Hex("80820002 20"));
    // Decrypting spares the test from knowing the second SM4 block: the first 16 bytes must be the
    // challenge, and the rest is not checked.
    const Bytes plain = Ecb(EVP_sm4_ecb(), key, Bytes(verify[0].bytes.begin() + 5, verify[0].bytes.end()), false);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), Bytes(16, 0x5C));
    u8 k[16];
    // Calls the derivation directly, with the root still coming from the settings.
    ASSERT_EQ(FatTokenDevKeyDerive(d.data(), card.serial.data(), k), 0u);
    EXPECT_EQ(Bytes(k, k + 16), key);

    // The response form: 00 82 00 82 08 and the challenge under K.
    u8 cmd[16];
    u32 n = sizeof cmd;
    ASSERT_EQ(FatTokenDevKeyAuthResponse(kFatSlot, d.data(), cmd, &n), 0u);
    // 5 header bytes and one 8-byte DES block.
    ASSERT_EQ(n, 13u);
    EXPECT_EQ(Bytes(cmd, cmd + 5), Hex("00820082 08"));
    EXPECT_EQ(Bytes(cmd + 5, cmd + 13), Ecb(des, key, Bytes(8, 0x5C)));

    // The unlocked format: authenticate, unlock, authenticate, format.
    card.Mark();
    const BlkInitTokenParamTag p = Init();
    u8 out[64];
    n = sizeof out;
    ASSERT_EQ(FatTokenFormatUnlocked(kFatSlot, &p, out, &n), 0u);
    EXPECT_EQ(Commands(0x82).size(), 2u);
    EXPECT_EQ(format88, Hex("80330000 04 8802 6B2F"));
}

TEST_F(FatEditionTest, ASigningCarriesTheCachedPinsProof)
{
    const Bytes hash(32, 0x11);
    u8 sig[128];
    u32 len = sizeof sig;
    card.Mark();
    EXPECT_EQ(FatTokenSignWithPin(kFatSlot, 0x9001, 6, hash.data(), 32, sig, &len), SLOT_ERR_NO_LOGIN);
    EXPECT_EQ(card.Since(), 0u) << "no cached PIN: nothing sent";

    // The process's cached PIN: the encoded PIN under the protection cipher.
    const Bytes pinKey = Hex("00112233445566778899AABBCCDDEEFF");
    BlkCachedPinRecTag rec;
    std::memset(&rec, 0, sizeof rec);
    // Holds the field's room before the encryption and the true length after it.
    rec.length = sizeof rec.value;
    ASSERT_EQ(P11PinProtectEncrypt(kFatSlot, pinKey.data(), 16, rec.value, &rec.length), 0u);
    // The context keeps the record as raw bytes, so the whole of it is copied, length included.
    std::memcpy(ctx->cachedPin, &rec, sizeof rec);
    len = 64;  // the key's signature
    ASSERT_EQ(FatTokenSignWithPin(kFatSlot, 0x9001, 6, hash.data(), 32, sig, &len), 0u);
    const std::vector<Sent> signs = Commands(0x38);
    ASSERT_EQ(signs.size(), 1u);
    const Bytes& c = signs[0].bytes;
    // Header 5, proof object 12 (B0 0A 01 01 and 8 bytes of proof), key reference 4, hash object
    // 34. The data comes to 50 = 0x32, the Lc checked next.
    ASSERT_EQ(c.size(), 5u + 12u + 4u + 34u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 9), Hex("80380106 32 B00A 0101"));
    EXPECT_EQ(Bytes(c.begin() + 17, c.end()), Hex("C002 9001 C120" + std::string(64, '1')));
    // The proof as openssl computes it over the card's challenge (5C...):
    // SK = 3DES(PIN, R2 || ~R2), proof = 3DES(SK, R1).
    const EVP_CIPHER* des = EVP_des_ede_ecb();
    // The card answers each challenge with 5C bytes, so R1 and R2 are both eight times 5C here.
    const Bytes sk = Ecb(des, pinKey, WithComplement(Bytes(8, 0x5C)));
    EXPECT_EQ(Bytes(c.begin() + 9, c.begin() + 17), Ecb(des, sk, Bytes(8, 0x5C)));
}

TEST_F(FatEditionTest, TheRemoteCommandFamilyAndTheEmptyHeaders)
{
    u8 cmd[400];
    u32 n = sizeof cmd;
    ASSERT_EQ(FatCosBuildRemoteCmd(0x01, 0x02, Hex("AABB").data(), 2, Hex("CC").data(), 1, cmd, &n), 0u);
    // Both fields carry a two-byte length: 3 + 2 for C0 and 3 + 1 for C1 give Lc 9.
    EXPECT_EQ(Bytes(cmd, cmd + n), Hex("803B0102 09 C00002AABB C10001CC"));
    const Bytes big(300, 0x11);
    n = sizeof cmd;
    ASSERT_EQ(FatCosBuildRemoteCmd(0x01, 0x00, nullptr, 0, big.data(), 300, cmd, &n), 0u);
    // An empty C0 takes 3 bytes and C1 takes 3 + 300, together 306 = 0x132. That is past one
    // length byte, so the length becomes 00 01 32 and the header grows from 5 to 7 bytes.
    EXPECT_EQ(n, 7u + 306u);
    EXPECT_EQ(Bytes(cmd, cmd + 15), Hex("803B0100 000132 C00000 C1012C 1111"));
    n = sizeof cmd;
    // 3 + 3 + 65533 = 65539 no longer fits a two-byte length. `big` holds just 300 bytes, so the
    // refusal has to come before any copying.
    EXPECT_EQ(FatCosBuildRemoteCmd(0x01, 0x00, nullptr, 0, big.data(), 0xFFFD, cmd, &n), QV_APDU_ERR_ANSWER);

    card.Mark();
    u8 out[16];
    u32 len = sizeof out;
    ASSERT_EQ(FatTokenSendRemoteFormat(kFatSlot, out, &len), 0u);
    ASSERT_EQ(card.Since(), 1u);
    EXPECT_EQ(card.sent.back().bytes, Hex("803B0200 08 C00000 C100023E5D"));
    EXPECT_EQ(card.sent.back().mode, 4u) << "through hook slot 0";
    len = 4;
    EXPECT_EQ(FatCosReadRemoteAuthParam(kFatSlot, out, &len), SLOT_ERR_PARAM) << "a buffer under 8 bytes";
    len = sizeof out;
    // The caller's room becomes the length asked for. The hook still returns 8 bytes, and a short
    // answer is an error, not a partial success.
    EXPECT_EQ(FatCosReadRemoteAuthParam(kFatSlot, out, &len), QV_APDU_ERR_ANSWER) << "8 bytes where 16 were asked";
    EXPECT_EQ(card.sent.back().bytes, Hex("803B0000 10"));
    len = 8;
    ASSERT_EQ(FatCosReadRemoteAuthParam(kFatSlot, out, &len), 0u);
    EXPECT_EQ(card.sent.back().bytes, Hex("803B0000 08"));
    EXPECT_EQ(Bytes(out, out + len), Hex("0102030405060708"));

    ASSERT_EQ(FatCosEmptyVerify(kFatSlot, 3), 0u);
    EXPECT_EQ(card.sent.back().bytes, Hex("80820003 00"));
    ASSERT_EQ(FatCosEmptyChange(kFatSlot, 1), 0u);
    EXPECT_EQ(card.sent.back().bytes, Hex("80240001 00"));
    u32 version = 0;
    ASSERT_EQ(FatTokenGetCosVersion(kFatSlot, &version), 0u);
    // The version that Reset() gives the card.
    EXPECT_EQ(version, 0x0205u);
}

}  // namespace
