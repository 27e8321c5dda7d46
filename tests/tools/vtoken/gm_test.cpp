// The GM card command set of vtoken, family by family, through a CCID token
// on the virtual bus, with the host side of every proof built independently
// here.  Signatures are checked with the openssl command line.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>

#include "host_keys.h"
#include "tests/support/sm2_bad_scalars.h"
#include "vt_client.h"

// The host's own SM2 key agreement is the peer of the card's.
#include "QvCommonLib.h"
#include "QvSm2Agt.h"

namespace {

using namespace vtc;

class Gm : public testing::Test {
protected:
    Vtoken vt;

    void SetUp() override { ASSERT_TRUE(vt.InsertCcid()); }

    Answer Cmd(const Bytes& apdu) { return vt.Exchange(apdu); }
    uint16_t Sw(const Bytes& apdu) { return Cmd(apdu).sw; }

    Bytes Random(unsigned n) {
        Answer a = Cmd(Cat({H("80500000 00"), B16(n)}));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data;
    }

    static Bytes AppRecord(const std::string& name, const std::string& so, const std::string& user, uint32_t soTries,
                           uint32_t userTries, uint32_t rights) {
        Bytes r(80, 0);
        memcpy(&r[0], name.data(), name.size());
        memcpy(&r[32], so.data(), so.size());
        memcpy(&r[52], user.data(), user.size());
        Bytes t = B32(soTries);
        std::copy(t.begin(), t.end(), r.begin() + 48);
        t = B32(userTries);
        std::copy(t.begin(), t.end(), r.begin() + 68);
        t = B32(rights);
        std::copy(t.begin(), t.end(), r.begin() + 72);
        return r;
    }

    uint16_t CreateApp(const std::string& name, const std::string& so = "admin123", const std::string& user = "123456",
                       uint32_t rights = 0x11) {
        return Sw(Ext("80200000", AppRecord(name, so, user, 10, 5, rights)));
    }

    uint16_t OpenApp(const std::string& name) {
        Answer a = Cmd(Ext("80260000", Str(name)));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data.size() >= 10 ? static_cast<uint16_t>(a.data[8] << 8 | a.data[9]) : 0;
    }

    // Verify-PIN proof: SM4-ECB under the PIN key of 08 00 R 80 00..
    uint16_t Verify(uint16_t app, bool user, const std::string& pin) {
        Bytes r = Random(8);
        Bytes block = Cat({{0x08, 0x00}, r, {0x80, 0, 0, 0, 0, 0}});
        return Sw(Cat({H(user ? "8018000100" : "8018000000"), {0x00, 0x12}, B16(app), Sm4(true, PinKey(pin), block)}));
    }

    // Change-PIN (84 16) and unblock (84 1A) commands with their MAC.
    uint16_t ChangeOrUnblock(bool unblock, uint16_t app, bool user, const std::string& keyPin, const std::string& newPin) {
        // change: u8 length, 00; unblock: u16 length, low byte first (the same bytes for short PINs)
        Bytes plain = Cat({{static_cast<uint8_t>(newPin.size()), 0x00}, Str(newPin), {0x80}});
        while (plain.size() % 16) plain.push_back(0);
        Bytes c = Sm4(true, PinKey(keyPin), plain);
        Bytes cmd = Cat({H(unblock ? "841A0000" : (user ? "84160001" : "84160000")),
                         {0x00, 0x00, static_cast<uint8_t>(c.size() + 6)}, B16(app), c});
        Bytes r = Random(8);
        return Sw(Cat({cmd, Mac4(PinKey(keyPin), r, cmd)}));
    }

    uint16_t CreateCnt(uint16_t app, const std::string& name) {
        Answer a = Cmd(Ext("80400000", Cat({B16(app), Str(name)})));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data.size() == 2 ? static_cast<uint16_t>(a.data[0] << 8 | a.data[1]) : 0;
    }

    // An application "APP" with the user logged in and a container "C".
    void Ready(uint16_t* app, uint16_t* cnt) {
        ASSERT_EQ(CreateApp("APP"), 0x9000);
        *app = OpenApp("APP");
        ASSERT_EQ(Verify(*app, true, "123456"), 0x9000);
        *cnt = CreateCnt(*app, "C");
    }

    std::string File(const std::string& name, const Bytes& data) {
        std::string path = vt.dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return path;
    }

    int Openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        testspawn::Stdio io;
        io.err = testspawn::kDevNull;
        return testspawn::Run(argv, nullptr, io);
    }
};

// ---------------------------------------------------------------------------

TEST_F(Gm, DeviceInformationFollowsTheCardSettings) {
    Answer a = Cmd(H("80040000000000"));
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&a.data[164])), vt.serial);
    EXPECT_EQ(a.data[196], 2);                                   // command-format version
    EXPECT_EQ(a.data[224] << 8 | a.data[225], 2048);             // largest command data
    EXPECT_EQ(a.data[228] << 8 | a.data[229], 5);                // fingerprint sensor
    EXPECT_EQ(Be32(&a.data[212]), 0x400u);                       // device authentication with SM4

    EXPECT_EQ(vt.Fault("cos-version", "1"), "");
    EXPECT_EQ(vt.Fault("max-data", "1024"), "");
    EXPECT_NE(vt.Fault("max-data", "10"), "");
    a = Cmd(H("80040000000000"));
    EXPECT_EQ(a.data[196], 1);
    EXPECT_EQ(a.data[224] << 8 | a.data[225], 1024);

    // Label: 32 bytes go, 33 do not.
    EXPECT_EQ(Sw(Ext("80020000", Bytes(32, 'L'))), 0x9000);
    EXPECT_EQ(Sw(Ext("80020000", Bytes(33, 'L'))), 0x6700);
    a = Cmd(H("80040000000000"));
    EXPECT_EQ(Bytes(a.data.begin() + 132, a.data.begin() + 164), Bytes(32, 'L'));
}

TEST_F(Gm, RandomMediaIdAndParameters) {
    Bytes r1 = Random(2048), r2 = Random(16);
    EXPECT_EQ(r1.size(), 2048u);
    EXPECT_NE(Bytes(r1.begin(), r1.begin() + 16), r2);
    Answer none = Cmd(H("80500000000000"));  // Le 0000: nothing
    EXPECT_EQ(none.sw, 0x9000);
    EXPECT_TRUE(none.data.empty());

    EXPECT_EQ(Sw(Cat({H("8033000007D005"), Str("MEDIA")})), 0x9000);
    Answer v = Cmd(Cat({H("8033000022D120"), Bytes(32, 0)}));
    ASSERT_EQ(v.sw, 0x9000);
    EXPECT_EQ(v.data, Cat({{0xD1, 5}, Str("MEDIA")}));
    EXPECT_EQ(Sw(Cat({H("80330000 000004 E002"), {1, 2}})), 0x9000);
    EXPECT_EQ(Sw(H("80330000 000002 E000")), 0x9000);
}

TEST_F(Gm, DeviceAuthenticationAndDevicePin) {
    Bytes key = Str("1234567812345678");
    EXPECT_EQ(Sw(Ext("84120002", Bytes(20, 0))), 0x6982);  // no device authentication yet
    Bytes r = Random(8);
    Bytes wrongKey(16, 7);
    EXPECT_EQ(Sw(Ext("80100000", Sm4(true, wrongKey, Cat({r, Bytes(8, 0)})))), 0x6300);
    EXPECT_EQ(Sw(Ext("80100000", Sm4(true, key, Cat({r, Bytes(8, 0)})))), 0x6985);  // the challenge went
    r = Random(8);
    EXPECT_EQ(Sw(Ext("80100002", Sm4(true, key, Cat({r, Bytes(8, 0)})))), 0x6A86);  // SM1 code on this version
    r = Random(8);
    EXPECT_EQ(Sw(Ext("80100000", Sm4(true, key, Cat({r, Bytes(8, 0)})))), 0x9000);
    Bytes newKey(16, 0x42);
    EXPECT_EQ(Sw(Ext("801200FF", newKey)), 0x9000);
    r = Random(16);
    EXPECT_EQ(Sw(Ext("80100000", Sm4(true, newKey, r))), 0x9000);

    // The long form: the key's length, the key and padding enciphered under
    // the current key, and a MAC over the header and that cryptogram.
    const Bytes nextKey(16, 0x24);
    const auto change = [&](const Bytes& plain, bool goodMac) {
        const Bytes c = Sm4(true, newKey, plain);
        r = Random(8);
        Bytes mac = Mac4(newKey, r, Cat({H("84120000000024"), c}));
        if (!goodMac) mac[0] ^= 1;
        return Sw(Ext("84120000", Cat({c, mac})));
    };
    const Bytes plain = Cat({{16, 0}, nextKey, {0x80}, Bytes(13, 0)});
    EXPECT_EQ(change(plain, false), 0x6988);
    EXPECT_EQ(change(Cat({{17, 0}, nextKey, {0x80}, Bytes(13, 0)}), true), 0x6A80) << "a length past the padding";
    EXPECT_EQ(change(Cat({{16, 0}, nextKey, {0x00}, Bytes(13, 0)}), true), 0x6A80) << "no padding";
    EXPECT_EQ(change(plain, true), 0x9000);
    r = Random(16);
    EXPECT_EQ(Sw(Ext("80100000", Sm4(true, nextKey, r))), 0x9000);

    // Device PIN: information, verify (E1), change (E2).
    Answer info = Cmd(H("80330000000006E30400000000"));
    ASSERT_EQ(info.sw, 0x9000);
    EXPECT_EQ(Bytes(info.data.begin() + 2, info.data.end()), (Bytes{6, 6, 1}));
    r = Random(8);
    EXPECT_EQ(Sw(Cat({H("80330000000012E110"), Sm4(true, PinKey("12345678"), Cat({r, Bytes(8, 0)}))})), 0x9000);
    r = Random(8);
    EXPECT_EQ(Sw(Cat({H("80330000000012E110"), Sm4(true, PinKey("bad"), Cat({r, Bytes(8, 0)}))})), 0x63C5);
    Bytes c = Sm4(true, PinKey("12345678"), PinKey("87654321"));
    r = Random(8);
    EXPECT_EQ(Sw(Cat({H("80330000000016E214"), c, Mac4(PinKey("12345678"), r, c)})), 0x9000);
    r = Random(8);
    EXPECT_EQ(Sw(Cat({H("80330000000012E110"), Sm4(true, PinKey("87654321"), Cat({r, Bytes(8, 0)}))})), 0x9000);
    info = Cmd(H("80330000000006E30400000000"));
    EXPECT_EQ(Bytes(info.data.begin() + 2, info.data.end()), (Bytes{6, 6, 0}));
}

TEST_F(Gm, ApplicationsCreateListOpenCloseDelete) {
    EXPECT_EQ(Sw(H("80220000000000")), 0x6A88);  // no applications
    EXPECT_EQ(CreateApp("ONE"), 0x9000);
    EXPECT_EQ(CreateApp("ONE"), 0x6A89);
    EXPECT_EQ(Sw(Cat({H("8033000058E458"), AppRecord("TWO", "so", "user", 10, 6, 0xFF)})), 0x6700);
    EXPECT_EQ(Sw(Cat({H("803300005AE458"), AppRecord("TWO", "so", "user", 10, 6, 0xFF), B32(0), B32(0x00010103)})),
              0x9000);
    Answer list = Cmd(H("80220000000000"));
    ASSERT_EQ(list.sw, 0x9000);
    EXPECT_EQ(list.data, Cat({Str("ONE"), {0}, Str("TWO"), {0, 0}}));

    Answer open = Cmd(Ext("80260000", Str("ONE")));
    ASSERT_EQ(open.sw, 0x9000);
    ASSERT_EQ(open.data.size(), 10u);
    EXPECT_EQ(Be32(&open.data[0]), 0x11u);
    EXPECT_EQ(open.data[4], 5);  // user PIN tries
    open = Cmd(Ext("80260000", Str("TWO")));
    ASSERT_EQ(open.data.size(), 12u);  // extended application
    EXPECT_EQ(open.data[11], 0x03);
    EXPECT_EQ(Sw(Ext("80260000", Str("NONE"))), 0x6A88);
    EXPECT_EQ(Sw(Cat({H("80280000000002"), B16(0x7777)})), 0x6A88);

    EXPECT_EQ(Sw(Ext("80240000", Str("NONE"))), 0x6A8B);
    EXPECT_EQ(Sw(Ext("80240000", Str("ONE"))), 0x9000);
    EXPECT_EQ(Sw(Ext("80240000", Str("TWO"))), 0x9000);
    EXPECT_EQ(Sw(H("80220000000000")), 0x6A88);
}

// The aimed faults reach any one command of a call: a skip count lets the
// first K matching commands pass, and a cut from the end leaves an answer
// one byte (or M bytes) short whatever its length.
TEST_F(Gm, AimedFaultsHitTheCommandTheirSkipCountNames) {
    ASSERT_EQ(CreateApp("ONE"), 0x9000);
    ASSERT_EQ(CreateApp("TWO"), 0x9000);
    const Bytes list = H("80220000000000");
    const Bytes names = Cat({Str("ONE"), {0}, Str("TWO"), {0, 0}});
    const Bytes media = Cat({H("8033000022D120"), Bytes(32, 0)});  // 80 33 tag D1
    const Bytes lock = H("80330000000002E000");                      // 80 33 tag E0
    struct Row {
        const char* kind;
        const char* arg;
        std::vector<Answer> want;  // the next list commands' answers, in order
    };
    const Answer whole{names, 0x9000};
    for (const Row& r : {
             Row{"fail-command", "22=6F00", {{{}, 0x6F00}, whole}},
             Row{"fail-command", "22=6581@1", {whole, {{}, 0x6581}, whole}},
             Row{"fail-command", "22=6A80@3", {whole, whole, whole, {{}, 0x6A80}, whole}},
             Row{"cut-command", "22=4", {{Cat({Str("ONE"), {0}}), 0x9000}, whole}},
             Row{"cut-command", "22=0@2", {whole, whole, {{}, 0x9000}, whole}},
             Row{"cut-command", "22=-1", {{Cat({Str("ONE"), {0}, Str("TWO"), {0}}), 0x9000}, whole}},
             Row{"cut-command", "22=-3@1", {whole, {Cat({Str("ONE"), {0}, Str("TW")}), 0x9000}, whole}},
             Row{"cut-command", "22=-9", {{{}, 0x9000}, whole}},
             Row{"cut-command", "22=-40", {{{}, 0x9000}, whole}},
             Row{"cut-command", "22=100", {whole, whole}},
         }) {
        SCOPED_TRACE(std::string(r.kind) + " " + r.arg);
        ASSERT_EQ(vt.Fault(r.kind, r.arg), "");
        for (size_t i = 0; i < r.want.size(); ++i) {
            const Answer a = Cmd(list);
            EXPECT_EQ(a.sw, r.want[i].sw) << "list command " << i;
            EXPECT_EQ(a.data, r.want[i].data) << "list command " << i;
        }
    }

    // A tag's count passes over the other tags of 80 33.
    ASSERT_EQ(vt.Fault("fail-command", "33.D1=6A80@1"), "");
    EXPECT_EQ(Sw(media), 0x9000);
    EXPECT_EQ(Sw(lock), 0x9000);
    EXPECT_EQ(Sw(media), 0x6A80);
    EXPECT_EQ(Sw(media), 0x9000);
    ASSERT_EQ(vt.Fault("cut-command", "33.D1=-1@1"), "");
    EXPECT_EQ(Sw(lock), 0x9000);
    EXPECT_EQ(Cmd(media).data.size(), 2u);
    const Answer cut = Cmd(media);
    EXPECT_EQ(cut.sw, 0x9000);
    EXPECT_EQ(cut.data.size(), 1u);

    // Armings queue, and each counts every command of its instruction
    // from its arming on, also those another arming hit.
    ASSERT_EQ(vt.Fault("fail-command", "22=6F00"), "");
    ASSERT_EQ(vt.Fault("cut-command", "22=0@1"), "");
    ASSERT_EQ(vt.Fault("fail-command", "22=6581"), "");
    EXPECT_EQ(Sw(list), 0x6F00);
    EXPECT_EQ(Cmd(list).data, Bytes{});
    EXPECT_EQ(Sw(list), 0x6581);
    EXPECT_EQ(Cmd(list).data, names);

    // A cut leaves a refusal as it is.
    ASSERT_EQ(vt.Fault("cut-command", "26=-1"), "");
    EXPECT_EQ(Sw(Ext("80260000", Str("NONE"))), 0x6A88);
    EXPECT_EQ(Sw(Ext("80260000", Str("ONE"))), 0x9000);

    for (const char* bad : {"22=6F00@", "22=6F00@x", "22=6F00@-1", "22=6F00@1@2", "2=", "22", "@1"})
        EXPECT_NE(vt.Fault("fail-command", bad), "") << bad;
    for (const char* bad : {"22=-0", "22=1@", "22=x", "22=1@+1", "33.E7=", "22=3@1 "})
        EXPECT_NE(vt.Fault("cut-command", bad), "") << bad;
    EXPECT_EQ(Cmd(list).data, names) << "a refused arming arms nothing";

    // "none" drops what is armed and not yet served.
    ASSERT_EQ(vt.Fault("fail-command", "22=6F00@1"), "");
    ASSERT_EQ(vt.Fault("cut-command", "22=0"), "");
    ASSERT_EQ(vt.Fault("cut-command", "none"), "");
    EXPECT_EQ(Cmd(list).data, names);
    EXPECT_EQ(Cmd(list).data, names);
}

TEST_F(Gm, PinProofsCountersAndLoginState) {
    ASSERT_EQ(CreateApp("APP"), 0x9000);
    uint16_t app = OpenApp("APP");
    Answer info = Cmd(Cat({H("80140001000002"), B16(app)}));
    EXPECT_EQ(info.data, (Bytes{5, 5, 1}));

    // No challenge: 6985.  Wrong proofs count down to 63C0, then 6983.
    EXPECT_EQ(Sw(Cat({H("80180001000012"), B16(app), Bytes(16, 0)})), 0x6985);
    EXPECT_EQ(Verify(app, true, "bad"), 0x63C4);
    EXPECT_EQ(Verify(app, true, "123456"), 0x9000);
    EXPECT_EQ(Cmd(Cat({H("80140001000002"), B16(app)})).data, (Bytes{5, 5, 1}));
    for (uint16_t left = 5; left > 0; left--) EXPECT_EQ(Verify(app, true, "bad"), 0x63C0 | (left - 1));
    EXPECT_EQ(Verify(app, true, "bad"), 0x6983);
    EXPECT_EQ(Verify(app, true, "123456"), 0x6983);

    // The SO unblocks the user PIN; the old user PIN no longer serves.
    EXPECT_EQ(ChangeOrUnblock(true, app, true, "wrongso", "654321"), 0x63C9);
    EXPECT_EQ(ChangeOrUnblock(true, app, true, "admin123", "654321"), 0x9000);
    EXPECT_EQ(Cmd(Cat({H("80140001000002"), B16(app)})).data, (Bytes{5, 5, 0}));
    EXPECT_EQ(Cmd(Cat({H("80140000000002"), B16(app)})).data, (Bytes{10, 10, 1}));
    EXPECT_EQ(Verify(app, true, "123456"), 0x63C4);
    EXPECT_EQ(Verify(app, true, "654321"), 0x9000);

    // Change with the MAC under the old PIN key: 13 and 14 characters cross a block.
    EXPECT_EQ(ChangeOrUnblock(false, app, true, "nope", "abcdefghijklm"), 0x63C4);
    EXPECT_EQ(ChangeOrUnblock(false, app, true, "654321", "abcdefghijklm"), 0x9000);
    EXPECT_EQ(ChangeOrUnblock(false, app, true, "abcdefghijklm", "abcdefghijklmn"), 0x9000);
    EXPECT_EQ(Verify(app, true, "abcdefghijklmn"), 0x9000);
    EXPECT_EQ(ChangeOrUnblock(false, app, false, "admin123", "newso"), 0x9000);
    EXPECT_EQ(Verify(app, false, "newso"), 0x9000);

    // Logged in: a container can be made; clear-security-state and close end that.
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str("C1")}))), 0x9000);
    EXPECT_EQ(Sw(Cat({H("801C0000000002"), B16(app)})), 0x9000);
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str("C2")}))), 0x6982);
    EXPECT_EQ(Verify(app, true, "abcdefghijklmn"), 0x9000);
    EXPECT_EQ(Sw(Cat({H("80280000000002"), B16(app)})), 0x9000);
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str("C2")}))), 0x6982);
}

TEST_F(Gm, PinMaterialOutsideTheSecureChannelIsFlagged) {
    EXPECT_EQ(vt.Counter("plain_secrets"), 0);
    ASSERT_EQ(CreateApp("APP"), 0x9000);  // carries both PINs
    uint16_t app = OpenApp("APP");
    EXPECT_EQ(vt.Counter("plain_secrets"), 1);
    Verify(app, true, "123456");
    EXPECT_EQ(vt.Counter("plain_secrets"), 2);
    Cmd(Cat({H("80140001000002"), B16(app)}));  // PIN information carries no secret
    EXPECT_EQ(vt.Counter("plain_secrets"), 2);
}

TEST_F(Gm, ContainersCertificatesAndObjectItems) {
    ASSERT_EQ(CreateApp("APP"), 0x9000);
    uint16_t app = OpenApp("APP");
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str("C")}))), 0x6982);
    ASSERT_EQ(Verify(app, true, "123456"), 0x9000);
    EXPECT_EQ(Sw(Cat({H("80460000000002"), B16(app)})), 0x6A94);
    uint16_t cnt = CreateCnt(app, "C");
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str("C")}))), 0x6E02);
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Bytes(65, 'n')}))), 0x6A80);
    Answer a = Cmd(Ext("80420000", Cat({B16(app), Str("C")})));
    EXPECT_EQ(a.data, B16(cnt));
    EXPECT_EQ(Sw(Ext("80420000", Cat({B16(app), Str("X")}))), 0x6A88);
    CreateCnt(app, "D");
    EXPECT_EQ(Cmd(Cat({H("80460000000002"), B16(app)})).data, Cat({Str("C"), {0}, Str("D"), {0, 0}}));
    EXPECT_EQ(Sw(Cat({H("80440000000004"), B16(app), B16(cnt)})), 0x9000);

    // Certificates: signing (flag 1) and exchange (flag 0) kept apart.
    Bytes cert(600);
    for (size_t i = 0; i < cert.size(); i++) cert[i] = static_cast<uint8_t>(i * 3);
    EXPECT_EQ(Sw(Ext("804C0000", Cat({B16(app), B16(cnt), {1}, B32(600), cert}))), 0x9000);
    a = Cmd(Cat({H("804E0100000004"), B16(app), B16(cnt)}));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, Cat({B32(600), cert}));
    EXPECT_EQ(Sw(Cat({H("804E0000000004"), B16(app), B16(cnt)})), 0x6A88);
    Answer info = Cmd(Ext("804A0000", Cat({B16(app), Str("C")})));
    ASSERT_EQ(info.data.size(), 19u);
    EXPECT_EQ(info.data[9], 1);
    EXPECT_EQ(Be32(&info.data[11]), 600u);
    EXPECT_EQ(Sw(Cat({H("803300000AEC08"), B16(app), B16(cnt), {0, 0, 0, 1}})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("804E0100000004"), B16(app), B16(cnt)})), 0x6A88);

    // Object items.
    EXPECT_EQ(Sw(Cat({H("8033000017E515"), B16(app), B16(cnt), {4}, B32(10), B32(0xFF), B32(0xFF), B32(0xFF)})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("80330000 000013 E80010"), B16(app), B16(cnt), {4}, B32(7), Str("objdata")})), 0x9000);
    a = Cmd(Cat({H("803300000BE709"), B16(app), B16(cnt), {4}, B32(100)}));
    EXPECT_EQ(a.data, Cat({B32(7), Str("objdata")}));
    a = Cmd(Cat({H("8033000006E604"), B16(app), B16(cnt)}));
    ASSERT_EQ(a.data.size(), 28u);
    EXPECT_EQ(Be32(&a.data[12]), 7u);          // item 4
    EXPECT_EQ(Be32(&a.data[24]), 1u << 4);     // present mask
    EXPECT_EQ(Sw(Cat({H("8033000008E906"), B16(app), B16(cnt), {4, 0}})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("8033000008E906"), B16(app), B16(cnt), {4, 0}})), 0x6A93);

    EXPECT_EQ(Sw(Ext("80480000", Cat({B16(app), Str("C")}))), 0x9000);
    EXPECT_EQ(Sw(Ext("80480000", Cat({B16(app), Str("D")}))), 0x9000);
    EXPECT_EQ(Sw(Cat({H("80460000000002"), B16(app)})), 0x6A94);
}

// The `containers` setting fills an application in one step: numbered
// UUID-shaped names after those already there, answered by the card's own
// list (in 61xx pieces) and its commands, keys when asked, kept over a
// restart; arguments it cannot serve are refused with a message.
TEST_F(Gm, ContainersSettingFillsAnApplication) {
    ASSERT_EQ(CreateApp("APP"), 0x9000);
    uint16_t app = OpenApp("APP");
    ASSERT_EQ(Verify(app, true, "123456"), 0x9000);
    CreateCnt(app, "mine");
    for (const char* bad : {"", "APP", "NONE=3", "APP=0", "APP=x", "APP=-1", "APP=3,rsa", "APP=65535"})
        EXPECT_NE(vt.Fault("containers", bad), "") << bad;
    ASSERT_EQ(vt.Fault("containers", "APP=300"), "");
    auto name = [](unsigned i) {
        char b[40];
        snprintf(b, sizeof b, "%08x-0000-4000-8000-%012x", i, i);
        return std::string(b);
    };
    Bytes want = Cat({Str("mine"), {0}});
    for (unsigned i = 1; i < 300; ++i) want = Cat({want, Str(name(i)), {0}});
    want.push_back(0);
    EXPECT_EQ(Cmd(Cat({H("80460000000002"), B16(app)})).data, want);
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str(name(7))}))), 0x6E02);
    ASSERT_EQ(vt.Fault("containers", "APP=302,sm2"), "");
    const Bytes opened = Cmd(Ext("80420000", Cat({B16(app), Str(name(301))}))).data;
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(Sw(Ext("80740200", Cat({B16(app), opened, Bytes(32, 7)}))), 0x9000) << "an SM2 signing key";

    vt.Restart();
    Bytes again = Cmd(Cat({H("80460000000002"), B16(app)})).data;
    EXPECT_EQ(again.size(), want.size() + 2 * 37);
}

TEST_F(Gm, FilesWithRightsOffsetsAndStatusWords) {
    ASSERT_EQ(CreateApp("APP", "admin123", "123456", 0x10), 0x9000);
    uint16_t app = OpenApp("APP");
    auto create = [&](const std::string& name, uint32_t size, uint32_t rd, uint32_t wr) {
        Bytes n(32, 0);
        memcpy(n.data(), name.data(), name.size());
        return Cmd(Cat({{0x80, 0x30}, B16(app), {0, 0, 0x2C}, n, B32(size), B32(rd), B32(wr)})).sw;
    };
    EXPECT_EQ(Cmd(Cat({{0x80, 0x34}, B16(app), {0, 0, 0}})).sw, 0x6A94);
    EXPECT_EQ(create("F", 100, 0x10, 0x10), 0x6982);  // creating needs the user here
    ASSERT_EQ(Verify(app, true, "123456"), 0x9000);
    EXPECT_EQ(create("F", 100, 0x10, 0x10), 0x9000);
    EXPECT_EQ(create("F", 100, 0x10, 0x10), 0x6A89);
    EXPECT_EQ(create("PUB", 70000, 0xFF, 0x10), 0x9000);

    Answer info = Cmd(Cat({{0x80, 0x36}, B16(app), {0, 0, 1}, Str("F")}));
    EXPECT_EQ(info.data, Cat({B32(100), B32(0x10), B32(0x10)}));
    EXPECT_EQ(Cmd(Cat({{0x80, 0x36}, B16(app), {0, 0, 1}, Str("Z")})).sw, 0x6A82);
    EXPECT_EQ(Cmd(Cat({{0x80, 0x34}, B16(app), {0, 0, 0}})).data, Cat({Str("F"), {0}, Str("PUB"), {0, 0}}));

    auto write = [&](const std::string& name, uint32_t off, const Bytes& data) {
        return Sw(Ext("803A00" + std::string(off > 0xFFFF ? "01" : "00"),
                      Cat({B16(app), B16(off & 0xFFFF), B16(static_cast<unsigned>(name.size())), Str(name),
                           B16(static_cast<unsigned>(data.size())), data})));
    };
    auto read = [&](const std::string& name, uint32_t off, unsigned len) {
        return Cmd(Ext("803800" + std::string(off > 0xFFFF ? "01" : "00"),
                       Cat({B16(app), B16(off & 0xFFFF), B16(len), B16(static_cast<unsigned>(name.size())), Str(name)})));
    };
    EXPECT_EQ(write("F", 10, Str("hello")), 0x9000);
    EXPECT_EQ(write("F", 98, Str("toolong")), 0x6A84);
    EXPECT_EQ(read("F", 8, 9).data, Cat({{0, 0}, Str("hello"), {0, 0}}));
    EXPECT_EQ(read("F", 99, 10).data.size(), 1u);
    EXPECT_EQ(write("PUB", 0x10002, Str("far")), 0x9000);  // offset above 64 KiB through P2
    EXPECT_EQ(read("PUB", 0x10002, 3).data, Str("far"));

    // Rights: after clear-security-state only the public file reads.
    EXPECT_EQ(Sw(Cat({H("801C0000000002"), B16(app)})), 0x9000);
    EXPECT_EQ(read("F", 0, 4).sw, 0x6982);
    EXPECT_EQ(read("PUB", 0, 4).sw, 0x9000);
    EXPECT_EQ(write("PUB", 0, Str("x")), 0x6982);
    EXPECT_EQ(Cmd(Cat({{0x80, 0x32}, B16(app), {0, 0, 3}, Str("PUB")})).sw, 0x6982);
    ASSERT_EQ(Verify(app, true, "123456"), 0x9000);
    EXPECT_EQ(Cmd(Cat({{0x80, 0x32}, B16(app), {0, 0, 3}, Str("PUB")})).sw, 0x9000);
    EXPECT_EQ(Cmd(Cat({{0x80, 0x32}, B16(app), {0, 0, 3}, Str("PUB")})).sw, 0x6A82);
}

TEST_F(Gm, Sm2SignaturesVerifyWithOpenssl) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    Answer pub = Cmd(Cat({H("80700000000008"), B16(app), B16(cnt), B32(256)}));
    ASSERT_EQ(pub.sw, 0x9000);
    ASSERT_EQ(pub.data.size(), 64u);
    Answer exp = Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)}));
    EXPECT_EQ(exp.data, Cat({B32(256), pub.data}));
    EVP_PKEY* k = Sm2Pub(pub.data);
    ASSERT_NE(k, nullptr);
    std::string pem = PemOf(k, vt.dir + "/sm2.pem");
    EVP_PKEY_free(k);

    // Over a digest (80 74 P1 02): openssl pkeyutl checks the raw digest.
    Bytes digest(32);
    for (int i = 0; i < 32; i++) digest[i] = static_cast<uint8_t>(i + 1);
    Answer sig = Cmd(Ext("80740200", Cat({B16(app), B16(cnt), digest})));
    ASSERT_EQ(sig.sw, 0x9000);
    ASSERT_EQ(sig.data.size(), 68u);
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in", File("d", digest), "-sigfile",
                       File("s", DerSig(&sig.data[4]))}),
              0);
    // Over data with the signer's id (80 74 P1 01 and tag ED): openssl dgst -sm3 with distid.
    Bytes msg = Str("message to sign");
    sig = Cmd(Ext("80740100", Cat({B16(app), B16(cnt), B32(16), Str("1234567812345678"), msg})));
    ASSERT_EQ(sig.sw, 0x9000);
    std::string m = File("m", msg);
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", pem, "-sigopt", "distid:1234567812345678", "-signature",
                       File("s1", DerSig(&sig.data[4])), m}),
              0);
    Bytes v = Cat({B16(app), B16(cnt), {0, 1}, B32(5), Str("ALICE"), B32(static_cast<uint32_t>(msg.size())), msg});
    sig = Cmd(Cat({{0x80, 0x33, 0, 0, 0, 0, static_cast<uint8_t>(v.size() + 3), 0xED}, B16(static_cast<unsigned>(v.size())), v}));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_EQ(Be32(&sig.data[0]), 32u);
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", pem, "-sigopt", "distid:ALICE", "-signature",
                       File("s2", DerSig(&sig.data[4])), m}),
              0);
    // A bad signature is refused by openssl (the check above is not vacuous).
    sig.data[10] ^= 1;
    EXPECT_NE(Openssl({"dgst", "-sm3", "-verify", pem, "-sigopt", "distid:ALICE", "-signature",
                       File("s3", DerSig(&sig.data[4])), m}),
              0);
}

TEST_F(Gm, RsaKeysSignAndDecrypt) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    Answer mod = Cmd(Cat({H("80540000000006"), B16(app), B16(cnt), B16(1024)}));
    ASSERT_EQ(mod.sw, 0x9000);
    ASSERT_EQ(mod.data.size(), 128u);
    EXPECT_EQ(Sw(Cat({H("80540000000006"), B16(app), B16(cnt), B16(1000)})), 0x6A80);
    Answer exp = Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)}));
    ASSERT_EQ(exp.data.size(), 4u + 128 + 4);
    EXPECT_EQ(Bytes(exp.data.begin() + 132, exp.data.end()), (Bytes{0, 1, 0, 1}));
    EVP_PKEY* k = RsaPub(mod.data, {1, 0, 1});
    std::string pem = PemOf(k, vt.dir + "/rsa.pem");

    // PKCS#1 v1.5 over a SHA-256 digest (P1 01, P2 03): openssl dgst -sha256 -verify.
    Bytes msg = Str("rsa message");
    Bytes digest(32);
    unsigned n = 0;
    EVP_Digest(msg.data(), msg.size(), digest.data(), &n, EVP_sha256(), nullptr);
    Answer sig = Cmd(Ext("80580103", Cat({B16(app), B16(cnt), digest})));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", pem, "-signature", File("rs", sig.data), File("rm", msg)}), 0);

    // An exchange key (tag EA, code 01 02): decryption through the raw operation of tag ED.
    Answer xmod = Cmd(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x01, 0x02, 0, 0}}));
    ASSERT_EQ(xmod.sw, 0x9000);
    EVP_PKEY* xk = RsaPub(xmod.data, {1, 0, 1});
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, xk, nullptr);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    Bytes secret = Str("secret!"), cipher(128);
    size_t cl = cipher.size();
    EVP_PKEY_encrypt(c, cipher.data(), &cl, secret.data(), secret.size());
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(xk);
    EVP_PKEY_free(k);
    Bytes v = Cat({B16(app), B16(cnt), {0, 0}, B32(128), cipher});
    Answer dec = Cmd(Cat({H("80330000"), {0x00, static_cast<uint8_t>((v.size() + 3) >> 8), static_cast<uint8_t>(v.size() + 3)},
                          {0xED}, B16(static_cast<unsigned>(v.size())), v}));
    ASSERT_EQ(dec.sw, 0x9000);
    ASSERT_EQ(dec.data.size(), 4u + 128);
    EXPECT_EQ(dec.data[4 + 1], 0x02);  // PKCS#1 type 2 block, unpadded by the host
    EXPECT_EQ(Bytes(dec.data.end() - 7, dec.data.end()), secret);

    // A session key wrapped to either half imports (80 A0): the card tries the exchange key, then the signing key.
    const Bytes sk(16, 0x6B), block(16, 0x01);
    for (const Bytes* modulus : {&mod.data, &xmod.data}) {
        EVP_PKEY* wk = RsaPub(*modulus, {1, 0, 1});
        EVP_PKEY_CTX* wc = EVP_PKEY_CTX_new_from_pkey(nullptr, wk, nullptr);
        EVP_PKEY_encrypt_init(wc);
        EVP_PKEY_CTX_set_rsa_padding(wc, RSA_PKCS1_PADDING);
        Bytes wrapped(modulus->size());
        size_t wl = wrapped.size();
        ASSERT_EQ(EVP_PKEY_encrypt(wc, wrapped.data(), &wl, sk.data(), sk.size()), 1);
        EVP_PKEY_CTX_free(wc);
        EVP_PKEY_free(wk);
        Answer id = Cmd(Ext("80A00000", Cat({B16(app), B16(cnt), B32(0x401), B32(static_cast<uint32_t>(wl)), wrapped})));
        ASSERT_EQ(id.sw, 0x9000) << modulus->size();
        Bytes ids = Cat({B16(app), B16(cnt), id.data});
        ASSERT_EQ(Sw(Ext("80A40000", Cat({ids, B32(0x401), B16(0), B32(0), B32(0)}))), 0x9000);
        EXPECT_EQ(Cmd(Ext("80A60000", Cat({ids, block}))).data, Sm4(true, sk, block));
    }
    EXPECT_EQ(Sw(Ext("80A00000", Cat({B16(app), B16(cnt), B32(0x401), B32(128), Bytes(128, 0x77)}))), 0x6A80);
}

// A tagged command with a u16 tag length, in the extended header form.
Bytes LongTlv(uint8_t tag, const Bytes& v) {
    size_t lc = v.size() + 3;
    return Cat({H("80330000"), {0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc), tag},
                B16(static_cast<unsigned>(v.size())), v});
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// RSA-4096 keys made on the card: the 512-byte modulus comes back in
// 256-byte pieces, and a PKCS#1 signature verifies with openssl.
TEST_F(Gm, Rsa4096KeyGenerationAndSignature) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    Answer mod = Cmd(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x04, 0x01, 0, 0}}));
    ASSERT_EQ(mod.sw, 0x9000);
    ASSERT_EQ(mod.data.size(), 512u);
    Answer pub = Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)}));
    ASSERT_EQ(pub.sw, 0x9000);
    EXPECT_EQ(pub.data, Cat({B32(4096), mod.data, {0, 1, 0, 1}}));
    Answer info = Cmd(Ext("804A0000", Cat({B16(app), Str("C")})));
    ASSERT_EQ(info.sw, 0x9000);
    EXPECT_EQ(Be32(&info.data[1]), 4096u);

    Bytes msg = Str("four thousand ninety-six"), digest(32);
    unsigned n = 0;
    EVP_Digest(msg.data(), msg.size(), digest.data(), &n, EVP_sha256(), nullptr);
    Answer sig = Cmd(Ext("80580103", Cat({B16(app), B16(cnt), digest})));
    ASSERT_EQ(sig.sw, 0x9000);
    ASSERT_EQ(sig.data.size(), 512u);
    EVP_PKEY* k = RsaPub(mod.data, {1, 0, 1});
    std::string pem = PemOf(k, vt.dir + "/rsa4096.pem");
    EVP_PKEY_free(k);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", pem, "-signature", File("s4096", sig.data), File("m4096", msg)}), 0);
    // A session key exported to the 4096-bit key (80 5C, size code 08) and
    // unwrapped again by the card (80 A0) is the same key.
    Answer k1 = Cmd(Ext("80A20000", Cat({B16(app), B16(cnt), B32(0x401), B16(16), Bytes(16, 0x3C)})));
    ASSERT_EQ(k1.sw, 0x9000);
    Answer wrapped = Cmd(Ext("805C0000", Cat({B16(app), B16(cnt), k1.data, {0, 0, 0x08, 0}, mod.data, {0, 1, 0, 1}})));
    ASSERT_EQ(wrapped.sw, 0x9000);
    ASSERT_EQ(wrapped.data.size(), 512u);
    Answer k2 = Cmd(Ext("80A00000", Cat({B16(app), B16(cnt), B32(0x401), B32(512), wrapped.data})));
    ASSERT_EQ(k2.sw, 0x9000);
    for (const Bytes& id : {k1.data, k2.data}) {
        Bytes ids = Cat({B16(app), B16(cnt), id});
        ASSERT_EQ(Sw(Ext("80A40000", Cat({ids, B32(0x401), B16(0), B32(0), B32(0)}))), 0x9000);
        Answer e = Cmd(Ext("80A60000", Cat({ids, Bytes(16, 0)})));
        EXPECT_EQ(e.data, Sm4(true, Bytes(16, 0x3C), Bytes(16, 0)));
    }
    // 80 54 takes 4096 as well; other sizes stay refused.
    EXPECT_EQ(Sw(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x03, 0x01, 0, 0}})), 0x6A80);
    EXPECT_EQ(Sw(Cat({H("80540000000006"), B16(app), B16(cnt), B16(3072)})), 0x6A80);
}

// RSA key envelopes made with the openssl command line: the session key
// wrapped to the container's RSA signing key, the key pair (PKCS#1 DER)
// enciphered with it, PKCS#7-padded.
class GmRsaEnvelope : public Gm {
protected:
    uint16_t app = 0, cnt = 0;
    std::string signPem;

    void SetUp() override {
        Gm::SetUp();
        Ready(&app, &cnt);
        Answer mod = Cmd(Cat({H("80540000000006"), B16(app), B16(cnt), B16(2048)}));
        ASSERT_EQ(mod.sw, 0x9000);
        EVP_PKEY* k = RsaPub(mod.data, {1, 0, 1});
        signPem = PemOf(k, vt.dir + "/sign.pem");
        EVP_PKEY_free(k);
    }

    // A new key pair of that size: its PKCS#1 DER and modulus.
    void NewKey(unsigned bits, Bytes* der, Bytes* modulus) {
        std::string pem = vt.dir + "/new.pem", out = vt.dir + "/new.der";
        ASSERT_EQ(Openssl({"genrsa", "-out", pem, std::to_string(bits)}), 0);
        ASSERT_EQ(Openssl({"rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", out}), 0);
        *der = ReadAll(out);
        const unsigned char* p = der->data();
        EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
        ASSERT_NE(k, nullptr);
        BIGNUM* nb = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &nb);
        modulus->assign(static_cast<size_t>(BN_num_bytes(nb)), 0);
        BN_bn2bin(nb, modulus->data());
        BN_free(nb);
        EVP_PKEY_free(k);
    }

    // openssl enc (PKCS#7 padding) of the DER under a new SM4 key, and
    // openssl pkeyutl (PKCS#1 v1.5) of that key to the signing key.
    void Seal(const Bytes& der, bool cbc, Bytes* wrapped, Bytes* keyData) {
        Bytes sk = Random(16);
        std::string hex;
        for (uint8_t b : sk) hex += "0123456789ABCDEF"[b >> 4], hex += "0123456789ABCDEF"[b & 15];
        std::vector<std::string> enc = {"enc", cbc ? "-sm4-cbc" : "-sm4-ecb", "-K", hex, "-in", File("der", der),
                                        "-out", vt.dir + "/enc.bin"};
        if (cbc) enc.insert(enc.end(), {"-iv", std::string(32, '0')});
        ASSERT_EQ(Openssl(enc), 0);
        ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", signPem, "-in", File("sk", sk), "-out",
                           vt.dir + "/wrapped.bin"}),
                  0);
        *keyData = ReadAll(vt.dir + "/enc.bin");
        *wrapped = ReadAll(vt.dir + "/wrapped.bin");
    }

    Bytes ExchangeModulus(uint16_t c) {
        Answer a = Cmd(Cat({H("80880100000004"), B16(app), B16(c)}));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data.size() > 8 ? Bytes(a.data.begin() + 4, a.data.end() - 4) : Bytes();
    }
    static Bytes Head(uint16_t a, uint16_t c, uint8_t part, uint8_t usage) {
        return Cat({B16(a), B16(c), {0x00, part, usage, 0x02}});
    }
    static Bytes L32(const Bytes& b) { return Cat({B32(static_cast<uint32_t>(b.size())), b}); }
};

TEST_F(GmRsaEnvelope, WholeEnvelopeInTagEfAndInThe56Command) {
    Bytes der, modulus, wrapped, keyData;
    NewKey(1024, &der, &modulus);
    Seal(der, false, &wrapped, &keyData);
    Bytes body = Cat({B32(0x401), L32(wrapped), B32(1024), L32(keyData)});
    ASSERT_EQ(Sw(LongTlv(0xEF, Cat({Head(app, cnt, 0, 0x01), B32(static_cast<uint32_t>(body.size())), body}))), 0x9000);
    EXPECT_EQ(ExchangeModulus(cnt), modulus);

    // The older command, CBC from a zero IV, into the exchange key of the same container.
    NewKey(2048, &der, &modulus);
    Seal(der, true, &wrapped, &keyData);
    ASSERT_EQ(Sw(Ext("80560000", Cat({B16(app), B16(cnt), B32(0x402), L32(wrapped), B32(2048), L32(keyData)}))), 0x9000);
    EXPECT_EQ(ExchangeModulus(cnt), modulus);
    // The imported key works: a raw private operation (tag ED) inverts the public one.
    Bytes x(256, 0x11);
    x[0] = 0;
    EVP_PKEY* pk = RsaPub(modulus, {1, 0, 1});
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr);
    EVP_PKEY_encrypt_init(pc);
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_NO_PADDING);
    Bytes y(256);
    size_t yl = y.size();
    ASSERT_EQ(EVP_PKEY_encrypt(pc, y.data(), &yl, x.data(), x.size()), 1);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(pk);
    Answer raw = Cmd(LongTlv(0xED, Cat({B16(app), B16(cnt), {0, 0}, L32(y)})));
    ASSERT_EQ(raw.sw, 0x9000);
    EXPECT_EQ(raw.data, L32(x));

    // Usage byte 0x04: into the signing key.
    NewKey(1024, &der, &modulus);
    Seal(der, false, &wrapped, &keyData);
    body = Cat({B32(0x401), L32(wrapped), B32(1024), L32(keyData)});
    ASSERT_EQ(Sw(LongTlv(0xEF, Cat({Head(app, cnt, 0, 0x07), B32(static_cast<uint32_t>(body.size())), body}))), 0x9000);
    Answer signPub = Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)}));
    EXPECT_EQ(Bytes(signPub.data.begin() + 4, signPub.data.end() - 4), modulus);
}

TEST_F(GmRsaEnvelope, Rsa4096InThreeParts) {
    Bytes der, modulus, wrapped, keyData;
    NewKey(4096, &der, &modulus);
    Seal(der, false, &wrapped, &keyData);
    ASSERT_GT(keyData.size(), 1280u);
    Bytes part1 = LongTlv(0xEF, Cat({Head(app, cnt, 1, 0x01), B32(static_cast<uint32_t>(wrapped.size() + 8)),
                                     B32(0x401), L32(wrapped)}));
    Bytes part2 = LongTlv(0xEF, Cat({Head(app, cnt, 2, 0x01), B32(1288), B32(4096), B32(1280),
                                     Bytes(keyData.begin(), keyData.begin() + 1280)}));
    Bytes part3 = LongTlv(0xEF, Cat({Head(app, cnt, 3, 0x01), L32(Bytes(keyData.begin() + 1280, keyData.end()))}));
    // Out of order: refused, and what was collected is dropped.
    EXPECT_EQ(Sw(part2), 0x6985);
    ASSERT_EQ(Sw(part1), 0x9000);
    EXPECT_EQ(Sw(part3), 0x6985);
    EXPECT_EQ(Sw(part2), 0x6985);
    ASSERT_EQ(Sw(part1), 0x9000);
    ASSERT_EQ(Sw(part2), 0x9000);
    ASSERT_EQ(Sw(part3), 0x9000);
    EXPECT_EQ(ExchangeModulus(cnt), modulus);
}

TEST_F(GmRsaEnvelope, BadEnvelopesAreRefused) {
    Bytes der, modulus, wrapped, keyData;
    NewKey(1024, &der, &modulus);
    Seal(der, false, &wrapped, &keyData);
    auto send = [&](uint16_t c, uint32_t code, const Bytes& w, uint32_t bits, const Bytes& d) {
        Bytes body = Cat({B32(code), L32(w), B32(bits), L32(d)});
        return Sw(LongTlv(0xEF, Cat({Head(app, c, 0, 0x01), B32(static_cast<uint32_t>(body.size())), body})));
    };
    EXPECT_EQ(send(cnt, 0x401, wrapped, 2048, keyData), 0x6A80);  // not the size announced
    EXPECT_EQ(send(cnt, 0x402, wrapped, 1024, keyData), 0x6A80);  // CBC does not decipher ECB data
    EXPECT_EQ(send(cnt, 0x80000801, wrapped, 1024, keyData), 0x6A80);  // an AES-128 key is 16 bytes too, wrong cipher
    Bytes bad = wrapped;
    bad[5] ^= 1;
    EXPECT_EQ(send(cnt, 0x401, bad, 1024, keyData), 0x6A80);  // the session key does not unwrap
    EXPECT_EQ(send(cnt, 0x401, wrapped, 1024, Bytes(keyData.begin(), keyData.end() - 16)), 0x6A80);  // cut
    uint16_t sm2 = CreateCnt(app, "SM2");
    ASSERT_EQ(Cmd(Cat({H("80700000000008"), B16(app), B16(sm2), B32(256)})).sw, 0x9000);
    EXPECT_EQ(send(sm2, 0x401, wrapped, 1024, keyData), 0x6A88);  // no RSA key to unwrap with
    // A length word that does not match its fields.
    Bytes body = Cat({B32(0x401), L32(wrapped), B32(1024), L32(keyData)});
    EXPECT_EQ(Sw(LongTlv(0xEF, Cat({Head(app, cnt, 0, 0x01), B32(static_cast<uint32_t>(body.size() + 1)), body}))),
              0x6700);
    // Nothing was imported by any of these.
    EXPECT_EQ(Sw(Cat({H("80880100000004"), B16(app), B16(cnt)})), 0x6A88);
    ASSERT_EQ(send(cnt, 0x401, wrapped, 1024, keyData), 0x9000);
    EXPECT_EQ(ExchangeModulus(cnt), modulus);
    // Without the user: refused.
    ASSERT_EQ(Sw(Ext("801C0000", B16(app))), 0x9000);
    EXPECT_EQ(send(cnt, 0x401, wrapped, 1024, keyData), 0x6982);
}

// External public-key operations: the key travels in the command.
TEST_F(Gm, ExternalVerifyAndEncrypt) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    Answer mod = Cmd(Cat({H("80540000000006"), B16(app), B16(cnt), B16(1024)}));
    ASSERT_EQ(mod.sw, 0x9000);
    Bytes digest(32, 0x42);
    Answer sig = Cmd(Ext("80580103", Cat({B16(app), B16(cnt), digest})));
    ASSERT_EQ(sig.sw, 0x9000);
    auto rsaVerify = [&](const std::string& head, const Bytes& data, const Bytes& s) {
        return Sw(Ext(head, Cat({{0, 0, 0x04, 0}, mod.data, {0, 1, 0, 1}, B32(static_cast<uint32_t>(data.size())), data,
                                 B16(static_cast<unsigned>(s.size())), s})));
    };
    EXPECT_EQ(rsaVerify("805E0103", digest, sig.data), 0x9000);
    // The host sends the exponent in its stored length: three bytes work too.
    EXPECT_EQ(Sw(Ext("805E0103", Cat({{0, 0, 0x04, 0}, mod.data, {1, 0, 1}, B32(32), digest, B16(128), sig.data}))),
              0x9000);
    Bytes bad = sig.data;
    bad[7] ^= 1;
    EXPECT_EQ(rsaVerify("805E0103", digest, bad), 0x6A80);
    EXPECT_EQ(rsaVerify("805E0102", digest, sig.data), 0x6A80);  // a SHA-256 digest is not a SHA-1 one
    // P1 02: the raw public operation gives the data back.
    Bytes x(128, 0x33);
    x[0] = 0;
    Answer raw = Cmd(Ext("80580200", Cat({B16(app), B16(cnt), x})));
    ASSERT_EQ(raw.sw, 0x9000);
    EXPECT_EQ(rsaVerify("805E0200", x, raw.data), 0x9000);
    x[5] ^= 1;
    EXPECT_EQ(rsaVerify("805E0200", x, raw.data), 0x6A80);

    // SM2 over a digest as it stands, and SM2 encryption to a given key.
    Answer xy = Cmd(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x81, 0x02, 0, 0}}));
    ASSERT_EQ(xy.sw, 0x9000);
    uint16_t c2 = CreateCnt(app, "S");
    Answer spub = Cmd(Cat({H("80700000000008"), B16(app), B16(c2), B32(256)}));
    ASSERT_EQ(spub.sw, 0x9000);
    Answer rs = Cmd(Ext("80740200", Cat({B16(app), B16(c2), digest})));
    ASSERT_EQ(rs.sw, 0x9000);
    Bytes r_s(rs.data.begin() + 4, rs.data.end());
    EXPECT_EQ(Sw(Ext("80760000", Cat({B32(32), spub.data, B32(32), digest, r_s}))), 0x9000);
    r_s[40] ^= 1;
    EXPECT_EQ(Sw(Ext("80760000", Cat({B32(32), spub.data, B32(32), digest, r_s}))), 0x6A80);
    EXPECT_EQ(Sw(Ext("80760000", Cat({B32(32), spub.data, B32(32), digest}))), 0x6700);

    Answer blob = Cmd(Ext("807A0000", Cat({B32(32), xy.data, B32(11), Str("for the key")})));
    ASSERT_EQ(blob.sw, 0x9000);
    ASSERT_EQ(blob.data.size(), 164u + 11);
    EXPECT_EQ(blob.data[160], 11);  // CipherLen, little-endian as the host copies it
    // The container's exchange key deciphers it (tag ED): X, Y, hash, cipher.
    Bytes v = Cat({B16(app), B16(cnt), {0, 0}, B32(256), Bytes(blob.data.begin() + 32, blob.data.begin() + 64),
                   Bytes(blob.data.begin() + 96, blob.data.begin() + 160), B32(11),
                   Bytes(blob.data.begin() + 164, blob.data.end())});
    Answer dec = Cmd(LongTlv(0xED, v));
    ASSERT_EQ(dec.sw, 0x9000);
    EXPECT_EQ(dec.data, Cat({B32(11), Str("for the key")}));
}

// The key commands added for agreement, envelopes and external keys, cut
// short at many lengths on a ready container: a status word every time,
// nothing imported, and the token still answers.
TEST_F(Gm, TruncatedKeyCommandsGetStatusWords) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    ASSERT_EQ(Cmd(Cat({H("80540000000006"), B16(app), B16(cnt), B16(1024)})).sw, 0x9000);
    Answer xy = Cmd(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x81, 0x02, 0, 0}}));
    ASSERT_EQ(xy.sw, 0x9000);
    Bytes point = Cat({B32(256), xy.data});
    Answer ra = Cmd(Ext("80820000", Cat({B16(app), B16(cnt), B32(0x401), B32(1), Str("A")})));
    ASSERT_EQ(ra.sw, 0x9000);
    Bytes ids = Cat({B16(app), B16(cnt)});
    Bytes junk(200, 0x5C);
    const std::vector<Bytes> full = {
        Ext("80840000", Cat({ids, B32(0x401), point, point, B32(1), Str("A"), B32(1), Str("B")})),
        Ext("80860000", Cat({ids, Bytes(ra.data.end() - 4, ra.data.end()), point, point, B32(1), Str("B")})),
        Ext("80560000", Cat({ids, B32(0x401), B32(128), Bytes(128, 1), B32(1024), B32(64), Bytes(64, 2)})),
        LongTlv(0xEF, Cat({ids, {0, 0, 1, 2}, B32(128 + 64 + 16), B32(0x401), B32(128), Bytes(128, 1), B32(1024),
                           B32(64), Bytes(64, 2)})),
        LongTlv(0xEF, Cat({ids, {0, 1, 1, 2}, B32(128 + 8), B32(0x401), B32(128), Bytes(128, 1)})),
        LongTlv(0xEF, Cat({ids, {0, 2, 1, 2}, B32(72), B32(1024), B32(64), Bytes(64, 2)})),
        Ext("805E0103", Cat({{0, 0, 4, 0}, Bytes(128, 0xC1), {0, 1, 0, 1}, B32(32), Bytes(32, 3), B16(128), junk})),
        Ext("80760000", Cat({B32(32), xy.data, B32(32), Bytes(32, 3), Bytes(64, 4)})),
        Ext("807A0000", Cat({B32(32), xy.data, B32(5), Str("hello")})),
    };
    for (const Bytes& cmd : full) {
        for (size_t len = 7; len < cmd.size(); len += 5) {
            Bytes cut(cmd.begin(), cmd.begin() + static_cast<long>(len));
            size_t lc = len - 7;  // keep the header honest about the data it carries
            cut[5] = static_cast<uint8_t>(lc >> 8);
            cut[6] = static_cast<uint8_t>(lc);
            if (cmd[1] == 0x33 && lc >= 3) {  // and the tag about its value, so the value's own fields are cut
                cut[8] = static_cast<uint8_t>((lc - 3) >> 8);
                cut[9] = static_cast<uint8_t>(lc - 3);
            }
            uint16_t sw = Sw(cut);
            EXPECT_TRUE(sw != 0x9000 && sw != 0) << std::hex << int(cmd[1]) << " cut at " << std::dec << len;
        }
    }
    EXPECT_EQ(Sw(Cat({H("80880100000004"), ids})), 0x9000);  // the exchange key is still the generated one
    EXPECT_EQ(Cmd(Cat({H("80880100000004"), ids})).data, point);
}

TEST_F(Gm, Sm2DecryptionAndKeyImport) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    ASSERT_EQ(Cmd(Cat({H("80700000000008"), B16(app), B16(cnt), B32(256)})).sw, 0x9000);
    Answer signPub = Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)}));

    // Plain import of an SM2 scalar (mode 0x81) into the exchange key.
    Bytes d = H("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    Bytes v = Cat({B16(app), B16(cnt), B32(0x81), B32(36), B32(256), d});
    ASSERT_EQ(Sw(Cat({H("80330000"), {0x00, 0x00, static_cast<uint8_t>(v.size() + 3), 0xEF}, B16(static_cast<unsigned>(v.size())), v})),
              0x9000);
    Answer xpub = Cmd(Cat({H("80880100000004"), B16(app), B16(cnt)}));
    ASSERT_EQ(xpub.sw, 0x9000);
    EXPECT_EQ(Bytes(xpub.data.begin() + 4, xpub.data.begin() + 36),
              H("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));

    // Decryption with it (tag ED): x, y, hash, cipher.
    EVP_PKEY* k = Sm2Pub(Bytes(xpub.data.begin() + 4, xpub.data.end()));
    Bytes c = Sm2Enc(k, Str("sm2 plaintext"));
    EVP_PKEY_free(k);
    v = Cat({B16(app), B16(cnt), {0, 0}, B32(256), Bytes(c.begin(), c.begin() + 96), B32(static_cast<uint32_t>(c.size() - 96)),
             Bytes(c.begin() + 96, c.end())});
    Answer dec = Cmd(Cat({H("80330000"), {0x00, 0x00, static_cast<uint8_t>(v.size() + 3), 0xED}, B16(static_cast<unsigned>(v.size())), v}));
    ASSERT_EQ(dec.sw, 0x9000);
    EXPECT_EQ(dec.data, Cat({B32(13), Str("sm2 plaintext")}));

    // An envelope (tag EF, 82): SM4 key enciphered to the signing key, scalar under SM4-ECB.
    Bytes sk(16, 0x5A);
    Bytes d2 = H("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
    EVP_PKEY* wrap = Sm2Pub(Bytes(signPub.data.begin() + 4, signPub.data.end()));
    Bytes wrapped = Sm2Enc(wrap, sk);
    EVP_PKEY_free(wrap);
    // The matching public key comes from the plain import of the same scalar into a second container.
    uint16_t cnt2 = CreateCnt(app, "C2");
    v = Cat({B16(app), B16(cnt2), B32(0x81), B32(36), B32(256), d2});
    ASSERT_EQ(Sw(Cat({H("80330000"), {0x00, 0x00, static_cast<uint8_t>(v.size() + 3), 0xEF}, B16(static_cast<unsigned>(v.size())), v})),
              0x9000);
    Bytes pub2 = Cmd(Cat({H("80880100000004"), B16(app), B16(cnt2)})).data;
    pub2.erase(pub2.begin(), pub2.begin() + 4);
    Bytes rest = Cat({B32(0x401), B32(256), Bytes(wrapped.begin(), wrapped.begin() + 96), B32(16),
                      Bytes(wrapped.begin() + 96, wrapped.end()), B32(256), pub2, B32(32), Sm4(true, sk, d2)});
    v = Cat({B16(app), B16(cnt), {0, 0, 0x03, 0x82}, B32(static_cast<uint32_t>(rest.size())), rest});
    ASSERT_EQ(Sw(Cat({H("80330000"), {0x00, static_cast<uint8_t>((v.size() + 3) >> 8), static_cast<uint8_t>(v.size() + 3), 0xEF},
                      B16(static_cast<unsigned>(v.size())), v})),
              0x9000);
    EXPECT_EQ(Cmd(Cat({H("80880100000004"), B16(app), B16(cnt)})).data, Cat({B32(256), pub2}));
    // A wrong public key in the envelope is refused.
    rest[rest.size() - 40] ^= 1;
    v = Cat({B16(app), B16(cnt), {0, 0, 0x03, 0x82}, B32(static_cast<uint32_t>(rest.size())), rest});
    EXPECT_EQ(Sw(Cat({H("80330000"), {0x00, static_cast<uint8_t>((v.size() + 3) >> 8), static_cast<uint8_t>(v.size() + 3), 0xEF},
                      B16(static_cast<unsigned>(v.size())), v})),
              0x6A80);
}

// A private value that is no SM2 key is refused at once with a status word,
// by the plain import and by the envelope: with d = n - 1 no signature
// exists, and a card holding it would try for one forever.  Each comes with
// the point its value gives, so that only the range refuses n - 1, n + 1
// and 2^256 - 1.  n - 2 goes in and signs.
TEST_F(Gm, Sm2PrivateValuesOutsideTheRangeAreRefused) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    ASSERT_EQ(Cmd(Cat({H("80700000000008"), B16(app), B16(cnt), B32(256)})).sw, 0x9000);
    Answer signPub = Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)}));
    ASSERT_EQ(signPub.sw, 0x9000);
    auto tagEf = [&](const Bytes& v) {
        return Sw(Cat({H("80330000"), {0x00, static_cast<uint8_t>((v.size() + 3) >> 8), static_cast<uint8_t>(v.size() + 3), 0xEF},
                       B16(static_cast<unsigned>(v.size())), v}));
    };
    auto plain = [&](const Bytes& d) { return tagEf(Cat({B16(app), B16(cnt), B32(0x81), B32(36), B32(256), d})); };
    auto envelope = [&](const Bytes& d, const Bytes& x, const Bytes& y) {
        const Bytes sk(16, 0x3C);
        EVP_PKEY* wrap = Sm2Pub(Bytes(signPub.data.begin() + 4, signPub.data.end()));
        const Bytes wrapped = Sm2Enc(wrap, sk);
        EVP_PKEY_free(wrap);
        Bytes rest = Cat({B32(0x401), B32(256), Bytes(wrapped.begin(), wrapped.begin() + 96), B32(16),
                          Bytes(wrapped.begin() + 96, wrapped.end()), B32(256), x, y, B32(32), Sm4(true, sk, d)});
        return tagEf(Cat({B16(app), B16(cnt), {0, 0, 0x03, 0x82}, B32(static_cast<uint32_t>(rest.size())), rest}));
    };
    const auto rows = sm2test::BadScalars();
    ASSERT_EQ(rows.size(), 5u);
    for (const sm2test::BadScalar& row : rows) {
        EXPECT_EQ(plain(row.d), 0x6A80) << "d = " << row.what;
        EXPECT_EQ(envelope(row.d, row.x, row.y), 0x6A80) << "d = " << row.what;
    }
    EXPECT_EQ(Cmd(Cat({H("80880100000004"), B16(app), B16(cnt)})).sw, 0x6A88) << "no exchange key came in";

    const sm2test::BadScalar largest = sm2test::LargestScalar();
    ASSERT_EQ(plain(largest.d), 0x9000);
    Bytes digest(32, 0x17);
    Answer sig = Cmd(Cat({H("80330000"), {0x00, 0x00, 0x2D, 0xED}, B16(42), B16(app), B16(cnt), {0, 0}, B32(32), digest}));
    ASSERT_EQ(sig.sw, 0x9000);
    ASSERT_EQ(sig.data.size(), 68u);
    EVP_PKEY* k = Sm2Pub(Cat({largest.x, largest.y}));
    ASSERT_NE(k, nullptr);
    const std::string pem = PemOf(k, vt.dir + "/largest.pem");
    EVP_PKEY_free(k);
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in", File("d", digest), "-sigfile",
                       File("s", DerSig(&sig.data[4]))}),
              0);
}

TEST_F(Gm, SessionKeyCiphersAndMac) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    Bytes key = H("0123456789ABCDEFFEDCBA9876543210");
    Answer id = Cmd(Ext("80A20000", Cat({B16(app), B16(cnt), B32(0x401), B16(16), key})));
    ASSERT_EQ(id.sw, 0x9000);
    ASSERT_EQ(id.data.size(), 2u);
    Bytes kid = id.data;
    Bytes pre = Cat({B16(app), B16(cnt), kid});
    Bytes plain = H("0123456789ABCDEFFEDCBA98765432100123456789ABCDEFFEDCBA9876543210");

    // ECB: the GM/T 0002 known answer.
    ASSERT_EQ(Sw(Ext("80A40000", Cat({pre, B32(0x401), B16(0), B32(0), B32(0)}))), 0x9000);
    Answer e1 = Cmd(Ext("80A80000", Cat({pre, Bytes(plain.begin(), plain.begin() + 16)})));
    EXPECT_EQ(e1.data, H("681EDF34D206965E86B3E94F536E4246"));
    Answer e2 = Cmd(Ext("80AA0000", Cat({pre, Bytes(plain.begin() + 16, plain.end())})));
    EXPECT_EQ(e2.data, H("681EDF34D206965E86B3E94F536E4246"));
    EXPECT_EQ(Sw(Ext("80A80000", Cat({pre, Bytes(16, 0)}))), 0x6985);  // the final ended it

    // CBC across update commands equals one CBC run.
    Bytes iv(16, 0x11);
    ASSERT_EQ(Sw(Ext("80A40000", Cat({pre, B32(0x402), B16(16), iv, B32(0), B32(0)}))), 0x9000);
    Bytes c1 = Cmd(Ext("80A80000", Cat({pre, Bytes(plain.begin(), plain.begin() + 16)}))).data;
    Bytes c2 = Cmd(Ext("80AA0000", Cat({pre, Bytes(plain.begin() + 16, plain.end())}))).data;
    EXPECT_EQ(Cat({c1, c2}), Sm4(true, key, plain, true, iv));
    EXPECT_EQ(Sw(Ext("80A80000", Cat({pre, Bytes(5, 0)}))), 0x6985);
    ASSERT_EQ(Sw(Ext("80AC0000", Cat({pre, B32(0x402), B16(16), iv, B32(0), B32(0)}))), 0x9000);
    EXPECT_EQ(Cmd(Ext("80B20000", Cat({pre, c1, c2}))).data, plain);

    // Asked to pad, the final pads a partial block (PKCS#7) and the
    // decryption final strips it again.
    ASSERT_EQ(Sw(Ext("80A40000", Cat({pre, B32(0x402), B16(16), iv, B32(1), B32(0)}))), 0x9000);
    Bytes padded = Cmd(Ext("80AA0000", Cat({pre, Bytes(plain.begin(), plain.begin() + 20)}))).data;
    Bytes expect = Bytes(plain.begin(), plain.begin() + 20);
    expect.insert(expect.end(), 12, 12);
    EXPECT_EQ(padded, Sm4(true, key, expect, true, iv));
    ASSERT_EQ(Sw(Ext("80AC0000", Cat({pre, B32(0x402), B16(16), iv, B32(1), B32(0)}))), 0x9000);
    EXPECT_EQ(Cmd(Ext("80B20000", Cat({pre, padded}))).data, Bytes(plain.begin(), plain.begin() + 20));
    ASSERT_EQ(Sw(Ext("80AC0000", Cat({pre, B32(0x402), B16(16), iv, B32(1), B32(0)}))), 0x9000);
    EXPECT_EQ(Sw(Ext("80B20000", Cat({pre, c1, c2}))), 0x6A80);  // no padding at its end

    // MAC: the last CBC block.
    ASSERT_EQ(Sw(Ext("80BC0000", Cat({pre, B32(0x410), B16(16), Bytes(16, 0), B32(0), B32(0)}))), 0x9000);
    EXPECT_EQ(Sw(Ext("80C00000", Cat({pre, Bytes(plain.begin(), plain.begin() + 16)}))), 0x9000);
    Bytes mac = Cmd(Ext("80C20000", Cat({pre, Bytes(plain.begin() + 16, plain.end())}))).data;
    Bytes full = Sm4(true, key, plain, true, Bytes(16, 0));
    EXPECT_EQ(mac, Bytes(full.end() - 16, full.end()));

    // AES-128 and three-key triple DES, ECB.
    Bytes aesKey = H("2B7E151628AED2A6ABF7158809CF4F3C");
    Bytes aid = Cmd(Ext("80A20000", Cat({B16(app), B16(cnt), B32(0x80000801), B16(16), aesKey}))).data;
    Bytes apre = Cat({B16(app), B16(cnt), aid});
    ASSERT_EQ(Sw(Ext("80A40000", Cat({apre, B32(0x80000801), B16(0), B32(0), B32(0)}))), 0x9000);
    EXPECT_EQ(Cmd(Ext("80A60000", Cat({apre, H("6BC1BEE22E409F96E93D7E117393172A")}))).data,
              H("3AD77BB40D7A3660A89ECAF32466EF97"));
    EXPECT_EQ(Sw(Ext("80A20000", Cat({B16(app), B16(cnt), B32(0x80000401), B16(16), key}))), 0x6700);
    EXPECT_EQ(Sw(Ext("80A20000", Cat({B16(app), B16(cnt), B32(0x00000101), B16(16), key}))), 0x6A80);  // no SM1

    // Destroyed keys are gone.
    EXPECT_EQ(Sw(Ext("80C40000", pre)), 0x9000);
    EXPECT_EQ(Sw(Ext("80A40000", Cat({pre, B32(0x401), B16(0), B32(0), B32(0)}))), 0x6A88);
}

TEST_F(Gm, SessionKeysWrappedWithSm2) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    ASSERT_EQ(Cmd(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x81, 0x02, 0, 0}})).sw, 0x9000);  // SM2 exchange key
    Bytes xpub = Cmd(Cat({H("80880100000004"), B16(app), B16(cnt)})).data;
    ASSERT_EQ(xpub.size(), 68u);

    // Import (80 A0) of an SM4 key wrapped to the exchange key.
    Bytes key = H("0123456789ABCDEFFEDCBA9876543210");
    EVP_PKEY* k = Sm2Pub(Bytes(xpub.begin() + 4, xpub.end()));
    Bytes c = Sm2Enc(k, key);
    EVP_PKEY_free(k);
    Bytes wrapped = Cat({B32(256), Bytes(c.begin(), c.begin() + 96), B32(16), Bytes(c.begin() + 96, c.end())});
    Answer id = Cmd(Ext("80A00000", Cat({B16(app), B16(cnt), B32(0x401), B32(static_cast<uint32_t>(wrapped.size())), wrapped})));
    ASSERT_EQ(id.sw, 0x9000);
    Bytes pre = Cat({B16(app), B16(cnt), id.data});
    ASSERT_EQ(Sw(Ext("80A40000", Cat({pre, B32(0x401), B16(0), B32(0), B32(0)}))), 0x9000);
    EXPECT_EQ(Cmd(Ext("80A60000", Cat({pre, H("0123456789ABCDEFFEDCBA9876543210")}))).data,
              H("681EDF34D206965E86B3E94F536E4246"));

    // Export (80 80) to the same key gives an ECC cipher blob image whose key decrypts alike:
    // import it back and compare the ciphers of both key ids.
    Answer blob = Cmd(Ext("80800000", Cat({pre, B32(32), Bytes(xpub.begin() + 4, xpub.end())})));
    ASSERT_EQ(blob.sw, 0x9000);
    ASSERT_EQ(blob.data.size(), 164u + 16);
    EXPECT_EQ(blob.data[160], 16);  // CipherLen, host (little-endian) order
    Bytes back = Cat({B32(256), Bytes(blob.data.begin() + 32, blob.data.begin() + 64),
                      Bytes(blob.data.begin() + 96, blob.data.begin() + 128), Bytes(blob.data.begin() + 128, blob.data.begin() + 160),
                      B32(16), Bytes(blob.data.begin() + 164, blob.data.end())});
    Answer id2 = Cmd(Ext("80A00000", Cat({B16(app), B16(cnt), B32(0x401), B32(static_cast<uint32_t>(back.size())), back})));
    ASSERT_EQ(id2.sw, 0x9000);
    Bytes pre2 = Cat({B16(app), B16(cnt), id2.data});
    ASSERT_EQ(Sw(Ext("80A40000", Cat({pre2, B32(0x401), B16(0), B32(0), B32(0)}))), 0x9000);
    EXPECT_EQ(Cmd(Ext("80A60000", Cat({pre2, H("0123456789ABCDEFFEDCBA9876543210")}))).data,
              H("681EDF34D206965E86B3E94F536E4246"));

    // A new key (80 78) for an outside SM2 key: the answer layout of the host's reader.
    Answer gen = Cmd(Ext("80780000", Cat({B16(app), B16(cnt), B32(256), Bytes(xpub.begin() + 4, xpub.end()), B32(0x401)})));
    ASSERT_EQ(gen.sw, 0x9000);
    ASSERT_EQ(gen.data.size(), 4u + 96 + 4 + 16 + 2);
    EXPECT_EQ(Be32(&gen.data[0]), 256u);
    EXPECT_EQ(Be32(&gen.data[100]), 16u);
}

// SM2 key agreement: the card as responder (80 84) and as sponsor (80 82,
// 80 86) against the host's own implementation, and two containers of the
// card against each other.  Each agreed key is compared through the card's
// cipher: SM4-ECB of a block under the card's key id must equal SM4-ECB under
// the host's key.
class GmAgree : public Gm {
protected:
    static constexpr uint32_t kSm4Ecb = 0x401;
    uint16_t app = 0, cnt = 0;
    BlkAsymKeyTag cardPub{};  // the container's exchange key
    BlkAsymKeyTag host{};     // the host's static key pair

    void SetUp() override {
        ASSERT_EQ(QvCommonLibInit(), 0u);
        Gm::SetUp();
        Ready(&app, &cnt);
        Answer xy = Cmd(Cat({H("803300000AEA08"), B16(app), B16(cnt), {0x81, 0x02, 0, 0}}));
        ASSERT_EQ(xy.sw, 0x9000);
        cardPub = PubOf(xy.data.data());
        host.keyType = QV_ASYM_SM2;
        host.keyLen = 32;
        ASSERT_EQ(QvAsymGenKeyPair(&host), 0u);
    }

    void TearDown() override { QvCommonLibRelease(); }

    static BlkAsymKeyTag PubOf(const uint8_t* xy) {
        BlkAsymKeyTag k{};
        k.keyType = QV_ASYM_SM2;
        k.keyLen = 32;
        memcpy(k.sm2.x, xy, 32);
        memcpy(k.sm2.y, xy + 32, 32);
        return k;
    }
    static Bytes Point(const BlkAsymKeyTag& k) {
        return Cat({B32(256), Bytes(k.sm2.x, k.sm2.x + 32), Bytes(k.sm2.y, k.sm2.y + 32)});
    }
    static Bytes Id(const std::string& id) { return Cat({B32(static_cast<uint32_t>(id.size())), Str(id)}); }

    // SM4-ECB of one block under the card's session key.
    Bytes CardEcb(uint16_t c, uint16_t keyId, const Bytes& block) {
        Bytes ids = Cat({B16(app), B16(c), B16(keyId)});
        EXPECT_EQ(Sw(Ext("80A40000", Cat({ids, B32(kSm4Ecb), B16(0), B32(0), B32(0)}))), 0x9000);
        Answer e = Cmd(Ext("80A60000", Cat({ids, block})));
        EXPECT_EQ(e.sw, 0x9000);
        return e.data;
    }
};

TEST_F(GmAgree, CardAsResponderMatchesTheHostSponsor) {
    const Bytes block = Str("sixteen bytes!!!");
    for (const char* sponsorId : {"ALICE", ""}) {  // "" : both sides take the default identity
        SCOPED_TRACE(sponsorId);
        BlkAsymKeyTag temp{};
        BlkSm2AgtCtxTag* ctx = nullptr;
        ASSERT_EQ(QvSm2AgtSponsorInit(*sponsorId ? sponsorId : nullptr, &host, &temp, &ctx), 0u);
        Answer r = Cmd(Ext("80840000", Cat({B16(app), B16(cnt), B32(kSm4Ecb), Point(host), Point(temp),
                                            Id("BOB"), Id(sponsorId)})));
        ASSERT_EQ(r.sw, 0x9000);
        ASSERT_EQ(r.data.size(), 4u + 64 + 4);
        EXPECT_EQ(Be32(&r.data[0]), 256u);
        BlkAsymKeyTag rb = PubOf(&r.data[4]);
        uint8_t key[16];
        ASSERT_EQ(QvSm2AgtSponsorGenSKey(ctx, "BOB", &cardPub, &rb, sizeof key, key), 0u);
        QvSm2AgtSponsorFinal(&ctx);
        uint32_t keyId = Be32(&r.data[68]);
        ASSERT_LT(keyId, 0x10000u);
        EXPECT_EQ(CardEcb(cnt, static_cast<uint16_t>(keyId), block), Sm4(true, Bytes(key, key + 16), block));
    }
}

TEST_F(GmAgree, CardAsSponsorMatchesTheHostResponder) {
    Answer ra = Cmd(Ext("80820000", Cat({B16(app), B16(cnt), B32(kSm4Ecb), Id("CARD")})));
    ASSERT_EQ(ra.sw, 0x9000);
    ASSERT_EQ(ra.data.size(), 4u + 64 + 4);
    BlkAsymKeyTag raKey = PubOf(&ra.data[4]);
    uint32_t handle = Be32(&ra.data[68]);

    BlkAsymKeyTag rb{};
    uint8_t key[16];
    ASSERT_EQ(QvSm2AgtResponderGenSKey("CARD", &cardPub, &raKey, "HOST", &host, sizeof key, &rb, key), 0u);
    Bytes step2 = Ext("80860000", Cat({B16(app), B16(cnt), B32(handle), Point(host), Point(rb), Id("HOST")}));
    Answer k = Cmd(step2);
    ASSERT_EQ(k.sw, 0x9000);
    ASSERT_EQ(k.data.size(), 4u);
    const Bytes block = Str("another block...");
    EXPECT_EQ(CardEcb(cnt, static_cast<uint16_t>(Be32(&k.data[0])), block), Sm4(true, Bytes(key, key + 16), block));
    // The temporary key served its one agreement.
    EXPECT_EQ(Sw(step2), 0x6A88);
}

TEST_F(GmAgree, TwoContainersOfTheCardAgree) {
    uint16_t other = CreateCnt(app, "D");
    ASSERT_EQ(Cmd(Cat({H("80700000000008"), B16(app), B16(other), B32(256)})).sw, 0x9000);  // a signing key only
    Answer otherXy = Cmd(Cat({H("80880000000004"), B16(app), B16(other)}));
    ASSERT_EQ(otherXy.sw, 0x9000);
    Bytes otherPub = Bytes(otherXy.data.begin(), otherXy.data.end());  // u32 256, X, Y
    Bytes cardPubWire = Point(cardPub);

    // "C" sponsors, "D" responds with its signing key (it has no exchange key), "C" finishes.
    Answer ra = Cmd(Ext("80820000", Cat({B16(app), B16(cnt), B32(kSm4Ecb), Id("C")})));
    ASSERT_EQ(ra.sw, 0x9000);
    Answer rb = Cmd(Ext("80840000", Cat({B16(app), B16(other), B32(kSm4Ecb), cardPubWire,
                                          Bytes(ra.data.begin(), ra.data.begin() + 68), Id("D"), Id("C")})));
    ASSERT_EQ(rb.sw, 0x9000);
    Answer ka = Cmd(Ext("80860000", Cat({B16(app), B16(cnt), Bytes(ra.data.begin() + 68, ra.data.end()), otherPub,
                                          Bytes(rb.data.begin(), rb.data.begin() + 68), Id("D")})));
    ASSERT_EQ(ka.sw, 0x9000);
    const Bytes block(16, 0x5A);
    Bytes a = CardEcb(cnt, static_cast<uint16_t>(Be32(&ka.data[0])), block);
    Bytes b = CardEcb(other, static_cast<uint16_t>(Be32(&rb.data[68])), block);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a, b);
}

TEST_F(GmAgree, RefusalsGetTheirStatusWords) {
    BlkAsymKeyTag temp{};
    temp.keyType = QV_ASYM_SM2;
    temp.keyLen = 32;
    ASSERT_EQ(QvAsymGenKeyPair(&temp), 0u);
    auto responder = [&](uint16_t c, uint32_t code, const Bytes& p, const Bytes& r) {
        return Sw(Ext("80840000", Cat({B16(app), B16(c), B32(code), p, r, Id("A"), Id("B")})));
    };
    Bytes offCurve = Point(host);
    offCurve.back() ^= 1;
    EXPECT_EQ(responder(cnt, kSm4Ecb, offCurve, Point(temp)), 0x6A80);    // a point off the curve
    EXPECT_EQ(responder(cnt, kSm4Ecb, Point(host), offCurve), 0x6A80);
    EXPECT_EQ(responder(cnt, 0x80000301, Point(host), Point(temp)), 0x6A80);  // no such cipher
    Bytes bits192 = Point(host);
    bits192[2] = 0x00;
    bits192[3] = 0xC0;
    EXPECT_EQ(responder(cnt, kSm4Ecb, bits192, Point(temp)), 0x6A80);
    EXPECT_EQ(Sw(Ext("80840000", Cat({B16(app), B16(cnt), B32(kSm4Ecb), Point(host)}))), 0x6700);  // cut short
    EXPECT_EQ(Sw(Ext("80860000", Cat({B16(app), B16(cnt), B32(77), Point(host), Point(temp), Id("B")}))), 0x6A88);
    uint16_t empty = CreateCnt(app, "E");
    EXPECT_EQ(responder(empty, kSm4Ecb, Point(host), Point(temp)), 0x6A88);  // no SM2 key
    // A sponsor handle belongs to its container.
    Answer ra = Cmd(Ext("80820000", Cat({B16(app), B16(cnt), B32(kSm4Ecb), Id("A")})));
    ASSERT_EQ(ra.sw, 0x9000);
    EXPECT_EQ(Sw(Ext("80860000", Cat({B16(app), B16(empty), Bytes(ra.data.begin() + 68, ra.data.end()), Point(host),
                                      Point(temp), Id("B")}))),
              0x6A88);
    // Without the user the private key is not used.
    ASSERT_EQ(Sw(Ext("801C0000", B16(app))), 0x9000);
    EXPECT_EQ(responder(cnt, kSm4Ecb, Point(host), Point(temp)), 0x6982);
    EXPECT_EQ(Sw(Ext("80820000", Cat({B16(app), B16(cnt), B32(kSm4Ecb), Id("A")}))), 0x6982);
}

TEST_F(Gm, DigestCommands) {
    Bytes msg = Str("abc");
    ASSERT_EQ(Sw(H("80B40003000000")), 0x9000);
    EXPECT_EQ(Sw(Ext("80B80000", Bytes(msg.begin(), msg.begin() + 1))), 0x9000);
    EXPECT_EQ(Cmd(Ext("80BA0000", Bytes(msg.begin() + 1, msg.end()))).data,
              H("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    ASSERT_EQ(Sw(H("80B40001000000")), 0x9000);
    EXPECT_EQ(Cmd(Ext("80B60000", msg)).data, H("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"));
    EXPECT_EQ(Sw(Ext("80B60000", msg)), 0x6985);
}

TEST_F(Gm, FingerprintsWithScriptedEvents) {
    ASSERT_EQ(CreateApp("APP"), 0x9000);
    uint16_t app = OpenApp("APP");
    auto enrol = [&](uint8_t id, const std::string& alias) {
        Bytes al(16, 0);
        memcpy(al.data(), alias.data(), alias.size());
        return Sw(Cat({H("805702001A"), B16(app), {1, id}, al, B16(3), B16(30), B16(0)}));
    };
    EXPECT_EQ(Sw(Cat({H("8057008103"), B16(app), {1}})), 0x6A83);  // nothing enrolled

    // Enrolment: 90E0, then progress E1 E2 E3 and the answer 00.
    ASSERT_EQ(vt.Fault("finger", "press"), "");
    EXPECT_NE(vt.Fault("finger", "slap"), "");
    ASSERT_EQ(enrol(2, "thumb"), 0x90E0);
    uint16_t sw;
    std::vector<uint8_t> progress;
    EXPECT_EQ(vt.Collect(&sw, &progress), Bytes{0});
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(progress, (std::vector<uint8_t>{0xE1, 0xE2, 0xE3}));
    ASSERT_EQ(vt.Fault("finger", "press"), "");
    ASSERT_EQ(enrol(5, "index"), 0x90E0);
    vt.Collect(&sw);
    Answer list = Cmd(Cat({H("8057008103"), B16(app), {1}}));
    ASSERT_EQ(list.sw, 0x9000);
    ASSERT_EQ(list.data.size(), 1u + 1 + 34);
    EXPECT_EQ(list.data[0], 35);
    EXPECT_EQ(list.data[1], 1);
    EXPECT_EQ(list.data[2], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&list.data[3])), "thumb");
    EXPECT_EQ(list.data[19], 5);

    // Alias: the 19 data bytes the host sends behind Lc 14.
    Bytes al(16, 0);
    memcpy(al.data(), "ring", 4);
    EXPECT_EQ(Sw(Cat({H("80570B0114"), B16(app), {5}, al})), 0x9000);
    list = Cmd(Cat({H("8057008103"), B16(app), {1}}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&list.data[20])), "ring");

    // Verification, long form: 00, tries left, then the 24-byte value.
    ASSERT_EQ(vt.Fault("finger", "press"), "");
    ASSERT_EQ(Sw(Cat({H("8057030205"), B16(app), {1, 0, 0}})), 0x90E0);
    Bytes ok = vt.Collect(&sw);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(ok.size(), 27u);
    EXPECT_EQ(Bytes(ok.begin(), ok.begin() + 3), (Bytes{0, 0, 5}));
    Bytes value(ok.begin() + 3, ok.end());

    // A wrong finger: 01 and the tries left; a time-out: 6FF9.
    ASSERT_EQ(vt.Fault("finger", "wrong"), "");
    ASSERT_EQ(Sw(Cat({H("8057030103"), B16(app), {1}})), 0x90E0);
    EXPECT_EQ(vt.Collect(&sw), (Bytes{1, 0, 4}));
    EXPECT_EQ(Cmd(Cat({H("8057010004"), B16(app), {1, 0}})).data, (Bytes{0, 5, 0, 4, 0}));
    ASSERT_EQ(vt.Fault("finger", "timeout"), "");
    ASSERT_EQ(Sw(Cat({H("8057030103"), B16(app), {1}})), 0x90E0);
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF9);

    // No finger comes: the host cancels.
    ASSERT_EQ(Sw(Cat({H("8057030103"), B16(app), {1}})), 0x90E0);
    uint16_t busy;
    vt.Send(H("00C0000000"), &busy);
    EXPECT_EQ(busy, 0x9060);
    EXPECT_EQ(Sw(H("8057050000")), 0x9000);
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF8);
    EXPECT_EQ(Sw(H("8057050000")), 0x6FFA);

    // Cached PIN proof: first 8 bytes of the value, HMAC-SHA-256(value, 16 random bytes).
    Bytes r = Random(16), mac(32);
    unsigned ml = 0;
    HMAC(EVP_sha256(), value.data(), static_cast<int>(value.size()), r.data(), r.size(), mac.data(), &ml);
    EXPECT_EQ(Sw(Cat({H("80570D001C"), B16(app), {1, 3}, Bytes(value.begin(), value.begin() + 8), Bytes(mac.begin(), mac.begin() + 16)})),
              0x9000);
    r = Random(16);
    EXPECT_EQ(Sw(Cat({H("80570D001C"), B16(app), {1, 3}, Bytes(value.begin(), value.begin() + 8), Bytes(mac.begin(), mac.begin() + 16)})),
              0x6A8C);

    // Delete one finger, then all.
    EXPECT_EQ(Sw(Cat({H("8057040104"), B16(app), {1, 2}})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("8057040003"), B16(app), {1}})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("8057008103"), B16(app), {1}})), 0x6A83);
}

TEST_F(Gm, StateSurvivesARestart) {
    uint16_t app, cnt;
    Ready(&app, &cnt);
    ASSERT_EQ(ChangeOrUnblock(false, app, true, "123456", "secret9"), 0x9000);
    ASSERT_EQ(Verify(app, true, "wrong"), 0x63C4);
    Answer pub = Cmd(Cat({H("80700000000008"), B16(app), B16(cnt), B32(256)}));
    ASSERT_EQ(Sw(Ext("804C0000", Cat({B16(app), B16(cnt), {1}, B32(4), Str("CERT")}))), 0x9000);
    Bytes name(32, 0);
    name[0] = 'F';
    ASSERT_EQ(Verify(app, true, "secret9"), 0x9000);
    ASSERT_EQ(Verify(app, true, "wrong"), 0x63C4);
    ASSERT_EQ(Cmd(Cat({{0x80, 0x30}, B16(app), {0, 0, 0x2C}, name, B32(8), B32(0xFF), B32(0xFF)})).sw, 0x9000);
    ASSERT_EQ(Sw(Ext("803A0000", Cat({B16(app), B16(0), B16(1), Str("F"), B16(4), Str("DATA")}))), 0x9000);
    ASSERT_EQ(Sw(Ext("80020000", Str("my token"))), 0x9000);
    std::string before = vt.serial;

    vt.Restart();
    ASSERT_EQ(vt.serial, before);
    // Logins are gone, the PIN counters and keys are not.
    EXPECT_EQ(Cmd(Cat({H("80140001000002"), B16(app)})).data, (Bytes{5, 4, 0}));
    EXPECT_EQ(Sw(Ext("80400000", Cat({B16(app), Str("C2")}))), 0x6982);
    EXPECT_EQ(Verify(app, true, "123456"), 0x63C3);
    EXPECT_EQ(Verify(app, true, "secret9"), 0x9000);
    EXPECT_EQ(Cmd(Cat({H("80880000000004"), B16(app), B16(cnt)})).data, Cat({B32(256), pub.data}));
    EXPECT_EQ(Cmd(Cat({H("804E0100000004"), B16(app), B16(cnt)})).data, Cat({B32(4), Str("CERT")}));
    EXPECT_EQ(Cmd(Ext("80380000", Cat({B16(app), B16(0), B16(8), B16(1), Str("F")}))).data,
              Cat({Str("DATA"), Bytes(4, 0)}));
    Answer info = Cmd(H("80040000000000"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&info.data[132]), 8), "my token");
    // The signing key still signs.
    Bytes digest(32, 7);
    EXPECT_EQ(Sw(Ext("80740200", Cat({B16(app), B16(cnt), digest}))), 0x9000);

    // The state file holds no PIN.
    std::ifstream in(vt.state + "/" + vt.serial + ".state");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("736563726574"), std::string::npos);  // "secret" in hex
}

// With defer-writes on the card changes in memory alone; turning it off
// writes the state file once, and so does the server's end.
TEST_F(Gm, DeferredWritesReachTheStateFileWhenTurnedOffOrAtTheEnd) {
    const std::string path = vt.state + "/" + vt.serial + ".state";
    auto stateFile = [&] {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto label = [&] {
        Answer info = Cmd(H("80040000000000"));
        return info.data.size() > 140 ? std::string(reinterpret_cast<char*>(&info.data[132]), 8) : std::string();
    };
    ASSERT_EQ(Sw(Ext("80020000", Str("before.."))), 0x9000);
    for (const char* bad : {"", "yes", "ON"}) EXPECT_NE(vt.Fault("defer-writes", bad), "") << bad;
    const std::string before = stateFile();

    ASSERT_EQ(vt.Fault("defer-writes", "on"), "");
    ASSERT_EQ(Sw(Ext("80020000", Str("deferred"))), 0x9000);
    ASSERT_EQ(CreateApp("APP"), 0x9000);
    EXPECT_EQ(label(), "deferred");
    EXPECT_EQ(stateFile(), before) << "nothing written while on";
    ASSERT_EQ(vt.Fault("clear", ""), "");
    EXPECT_EQ(stateFile(), before) << "clear leaves it on";
    ASSERT_EQ(vt.Fault("defer-writes", "off"), "");
    EXPECT_NE(stateFile(), before) << "written when turned off";
    vt.Restart();
    EXPECT_EQ(label(), "deferred");
    EXPECT_NE(OpenApp("APP"), 0) << "the application made while writes waited";

    ASSERT_EQ(vt.Fault("defer-writes", "on"), "");
    ASSERT_EQ(Sw(Ext("80020000", Str("at end.."))), 0x9000);
    vt.Restart();
    EXPECT_EQ(label(), "at end..") << "written when the server ended";
}

TEST_F(Gm, MalformedCommandsGetStatusWords) {
    // Every instruction with no data, with short data and with junk: a status word, never a hang.
    for (int ins = 0; ins < 256; ins += 2) {
        for (const Bytes& data : {Bytes{}, Bytes{1}, Bytes(3, 0xFF), Bytes(300, 0xA5)}) {
            Bytes cmd = data.empty() ? Bytes{0x80, static_cast<uint8_t>(ins), 0, 0}
                                     : Ext("80" + std::string(1, "0123456789ABCDEF"[ins >> 4]) +
                                               std::string(1, "0123456789ABCDEF"[ins & 15]) + "0000",
                                           data);
            uint16_t sw = Sw(cmd);
            EXPECT_NE(sw, 0) << "INS " << ins;
            if (ins == 0x57 && sw == 0x90E0) Sw(H("8057050000"));
        }
    }
    EXPECT_EQ(Sw(H("80040000000000")), 0x9000);  // still alive
}

}  // namespace
