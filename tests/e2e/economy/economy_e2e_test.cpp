// Card-command economy end to end: on a real token every card command is a
// USB round trip of a few milliseconds, so each Slot operation must send the
// card exactly the commands its job needs -- nothing twice, nothing the token
// cache already holds, the secure channel set up once per session, and a
// certificate read in as many pieces as its length needs.  The commands are
// read from vtoken's command trace (headers only) and its counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/vtoken_fixture.h"
#include "crypto/QvHash.h"
#include "drivers/gm/GmToken.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotFile.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

using Lines = std::vector<std::string>;

constexpr u32 kSignSpec = 2;
constexpr u32 kEventContent = 0x10;

// The card's answers come in pieces of 256 data bytes (61xx, then GET RESPONSE).
u32 PiecesFor(u32 answerDataLen) { return answerDataLen <= 256 ? 1 : (answerDataLen + 255) / 256; }

class EconomyE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0, app = 0;
    const BlkProductCfgTag* cfg = nullptr;

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        // The first start on a new token makes its default application: the
        // everyday start is a later one, after the token cache went stale
        // (no process stamped it for 800 ms), as when an application starts.
        ASSERT_TRUE(Start());
        XSlotLibFinal();
        usleep(static_cast<useconds_t>(kTokenCacheFreshMs + 100) * 1000);
        ASSERT_TRUE(Start());
        Commands();
    }
    void TearDown() override { XSlotLibFinal(); }

    bool Start()
    {
        if (XSlotLibInit() != 0) return false;
        slot = e2etest::AttachedSlot(false);
        return slot != 0;
    }

    // The card commands since the last call: "KIND CLA INS P1 P2" (and the
    // tag of INS 33), without the lengths.
    Lines Commands()
    {
        const std::string text = vt.Ctl({"trace", "--serial", serial});
        Lines out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            const size_t lc = line.find(" lc=");
            if (lc != std::string::npos) line.erase(lc, line.find(' ', lc + 1) - lc);
            if (!line.empty()) out.push_back(line);
            at = end + 1;
        }
        return out;
    }

    size_t Count(const Lines& lines, const std::string& command)
    {
        size_t n = 0;
        for (const std::string& l : lines) n += l == command;
        return n;
    }

    void Login()
    {
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
        ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
    }

    u32 Container(const char* name, u32 keyType, u32 bits)
    {
        u32 cnt = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        EXPECT_EQ(XSlotCntGenKey(cnt, kSignSpec, keyType, bits, 0u, static_cast<void*>(nullptr)), 0u);
        return cnt;
    }

    // What another process's change leaves in the shared token cache.
    void ReportContentChange()
    {
        BlkSlotCtxTag* ctx = nullptr;
        ASSERT_EQ(SlotCtxAcquire(slot, &ctx), 0u);
        ctx->ops.SetEvent(slot, kEventContent);
        SlotCtxRelease(ctx);
    }

    // What a token cache rebuilt by a stale attach holds of containers: nothing.
    void DropCachedContainers()
    {
        BlkSlotCtxTag* ctx = nullptr;
        ASSERT_EQ(SlotCtxAcquire(slot, &ctx), 0u);
        BlkGmTokenCtxTag* gm = nullptr;
        ASSERT_EQ(GmTokenCtxGetBound(slot, &gm), 0u);
        GmTokenDropCachedContent(gm);
        SlotCtxRelease(ctx);
    }

    std::vector<u8> Certificate(const std::string& keySpec)
    {
        const std::string key = vt.dir + "/cert.key", der = vt.dir + "/cert.der";
        EXPECT_EQ(vtokentest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", keySpec == "ec" ? "EC" : "RSA",
                                   "-pkeyopt",
                                   keySpec == "ec" ? "ec_paramgen_curve:prime256v1" : "rsa_keygen_bits:" + keySpec,
                                   "-quiet", "-out", key}),
                  0);
        EXPECT_EQ(vtokentest::Run({"/usr/bin/openssl", "req", "-x509", "-key", key, "-subj", "/CN=Economy/O=Quorv",
                                   "-days", "30", "-outform", "DER", "-out", der}),
                  0);
        std::vector<u8> cert(16384);
        FILE* f = fopen(der.c_str(), "rb");
        if (f == nullptr) return {};
        cert.resize(fread(cert.data(), 1, cert.size(), f));
        fclose(f);
        return cert;
    }
};

TEST_F(EconomyE2E, StartListsTheTokenWithTheAttachCommandsOnly)
{
    XSlotLibFinal();
    EXPECT_EQ(Commands(), Lines({"plain 80 28 00 00"}));  // the stop closes the application: its login ends
    ASSERT_TRUE(Start());
    // Device information (its serial number names the token cache; 288 bytes
    // come in two pieces) and the default application; no secure channel yet.
    EXPECT_EQ(Commands(), Lines({"plain 80 04 00 00", "plain 00 C0 00 00", "plain 80 26 00 00"}));
    u32 ids[32], count = 32;
    ASSERT_EQ(XSlotList(1u, ids, &count), 0u);
    EXPECT_EQ(Commands(), Lines());
}

TEST_F(EconomyE2E, TokenInformationIsReadFromTheCardOnlyAfterAChange)
{
    BlkTokenInfoTag info;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(Commands(), Lines({"plain 80 14 00 01"}));  // the user PIN's tries and default flag
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        EXPECT_EQ(Commands(), Lines()) << "read " << i + 2;
    }
    ReportContentChange();
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(Commands(), Lines({"plain 80 04 00 00", "plain 00 C0 00 00"}));  // the PIN state did not change
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(Commands(), Lines());
}

TEST_F(EconomyE2E, SecureChannelIsSetUpOnceAndEveryLoginIsChallengeAndProof)
{
    ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
    EXPECT_EQ(Commands(), Lines());  // the start opened it already
    const long setups = vt.Counter(serial, "secure_setups");
    ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
    EXPECT_EQ(Commands(), Lines({"plain 80 14 00 01", "plain 80 50 00 00", "setup 80 33 4B 4E tag=02",
                                 "plain 00 C0 00 00", "wrapped 80 18 00 01"}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
        EXPECT_EQ(Commands(), Lines({"plain 80 50 00 00", "wrapped 80 18 00 01"})) << "login " << i + 2;
    }
    EXPECT_EQ(vt.Counter(serial, "secure_setups"), setups + 1);
}

TEST_F(EconomyE2E, EachSignatureIsOneCardOperation)
{
    Login();
    const u32 sm2 = Container("sm2", 2, 256);
    const u32 rsa = Container("rsa", 1, 2048);
    static const u8 kMessage[] = "economy";
    struct {
        u32 cnt, hashAlg;
        Lines commands;
    } cases[] = {
        {sm2, QV_HASH_SM3, {"wrapped 80 74 02 00"}},
        // 256 bytes of signature and the channel's padding: two pieces.
        {rsa, QV_HASH_SHA256, {"wrapped 80 58 02 03", "plain 00 C0 00 00"}},
    };
    for (const auto& c : cases) {
        u32 h = 0;
        ASSERT_EQ(XSlotHashInit(slot, c.hashAlg, &h), 0u);
        ASSERT_EQ(XSlotHashData(h, kMessage, sizeof kMessage - 1, 1u), 0u);
        Commands();
        for (int i = 0; i < 2; ++i) {
            u8 sig[256];
            u32 len = sizeof sig;
            ASSERT_EQ(XSlotCntSignHash(c.cnt, kSignSpec, h, sig, &len, static_cast<void*>(nullptr),
                                       static_cast<void*>(nullptr)),
                      0u);
            EXPECT_EQ(Commands(), c.commands) << "hash 0x" << std::hex << c.hashAlg << " signature " << i + 1;
        }
        XSlotHashRelease(h);
    }
}

TEST_F(EconomyE2E, CertificateReadSendsOnlyThePiecesItsLengthNeeds)
{
    Login();
    for (const char* keySpec : {"ec", "2048", "3072"}) {
        SCOPED_TRACE(keySpec);
        const std::vector<u8> cert = Certificate(keySpec);
        ASSERT_GT(cert.size(), 200u);
        const u32 cnt = Container((std::string("cert-") + keySpec).c_str(), 2, 256);
        ASSERT_EQ(XSlotCntWriteCert(cnt, kSignSpec, cert.data(), static_cast<u32>(cert.size())), 0u);

        // The token cache holds what was written: the length query and the
        // read send nothing.
        Commands();
        u32 len = 0;
        ASSERT_EQ(XSlotCntReadCert(cnt, kSignSpec, static_cast<u8*>(nullptr), &len), 0u);
        ASSERT_EQ(len, cert.size());
        std::vector<u8> back(len);
        ASSERT_EQ(XSlotCntReadCert(cnt, kSignSpec, back.data(), &len), 0u);
        EXPECT_EQ(back, cert);
        EXPECT_EQ(Commands(), Lines());

        // With a cache that holds no container, the length query loads the
        // container once and the certificate comes in as many pieces as its
        // length (and the card's 4-byte length word) needs; the read that
        // follows sends nothing.
        DropCachedContainers();
        len = 0;
        ASSERT_EQ(XSlotCntReadCert(cnt, kSignSpec, static_cast<u8*>(nullptr), &len), 0u);
        ASSERT_EQ(len, cert.size());
        back.assign(len, 0);
        ASSERT_EQ(XSlotCntReadCert(cnt, kSignSpec, back.data(), &len), 0u);
        EXPECT_EQ(back, cert);
        const Lines sent = Commands();
        EXPECT_EQ(Count(sent, "plain 80 4E 01 00"), 1u);
        EXPECT_EQ(Count(sent, "plain 00 C0 00 00"), PiecesFor(4 + len) - 1) << len << " bytes";
        for (const char* once : {"plain 80 42 00 00", "plain 80 4A 00 00", "plain 80 33 00 00 tag=E6",
                                 "wrapped 80 88 00 00"})
            EXPECT_EQ(Count(sent, once), 1u) << once;
        EXPECT_EQ(sent.size(), 4 + PiecesFor(4 + len));
    }
}

TEST_F(EconomyE2E, FileReadSendsOnlyThePiecesItsLengthNeeds)
{
    Login();
    constexpr u32 kSize = 4096;
    u32 file = 0;
    const u32 made = XSlotFileCreateViaNameEx(app, "economy", kSize, 0xFFu, 0x10u, &file);
    if (made == 0xE0603001u) GTEST_SKIP() << "the GM driver offers no file operations in this build";
    ASSERT_EQ(made, 0u);
    std::vector<u8> data(kSize);
    for (u32 i = 0; i < kSize; ++i) data[i] = static_cast<u8>(i * 13 + 1);
    ASSERT_EQ(XSlotFileWrite(app, file, data.data(), 0u, kSize), 0u);
    Commands();
    // Each command brings 256 new bytes: the reads (the card takes at most
    // 2048 bytes a read here) and their continuation pieces, nothing else.
    for (int i = 0; i < 2; ++i) {
        std::vector<u8> back(kSize);
        ASSERT_EQ(XSlotFileRead(app, file, back.data(), 0u, kSize), 0u);
        EXPECT_EQ(back, data);
        const Lines sent = Commands();
        EXPECT_EQ(Count(sent, "plain 80 38 00 00"), 2u) << "read " << i + 1;
        EXPECT_EQ(sent.size(), kSize / 256) << "read " << i + 1;
    }
    std::vector<u8> part(100);
    ASSERT_EQ(XSlotFileRead(app, file, part.data(), 1000u, 100u), 0u);
    EXPECT_EQ(part, std::vector<u8>(data.begin() + 1000, data.begin() + 1100));
    EXPECT_EQ(Commands(), Lines({"plain 80 38 00 00"}));
}

TEST_F(EconomyE2E, TheTraceCarriesHeadersOnlyAndEmptiesWhenRead)
{
    ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
    ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
    const std::string text = vt.Ctl({"trace", "--serial", serial});
    EXPECT_NE(text.find("wrapped 80 18 00 01 lc=18"), std::string::npos) << text;
    const std::string pin(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
    EXPECT_EQ(text.find(pin), std::string::npos);
    EXPECT_EQ(vt.Ctl({"trace", "--serial", serial}), "");
    int status = 0;
    vt.Ctl({"trace", "--serial", "ABCDEF"}, &status);
    EXPECT_NE(status, 0);
}

}  // namespace
