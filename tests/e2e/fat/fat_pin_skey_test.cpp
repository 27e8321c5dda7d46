// The FAT driver's PINs, initialisation, session keys and card hashing end
// to end: the Slot function list, the FAT test registration and vtoken's FAT
// card, with the tokenui stand-in answering the confirmation dialogs.  What
// the card computes is checked against the openssl command line.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/QvScopedOverride.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatToken.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "slot/QvSgd.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "fat_e2e_support.h"
#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;
using testhex::Hex;
using testhex::ToHex;

using fate2e::kUserPin;  // vtoken's format defaults
const std::string kSoPin = "30927617";

const u8* B(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

BlkInitTokenParamTag PlainInit()
{
    BlkInitTokenParamTag p;
    std::memset(&p, 0, sizeof p);
    p.labelLen = kInitTokenNoLength;
    p.pinLen = kInitTokenNoLength;
    return p;
}

std::atomic<u32> g_events{0};
void CountDataEvents(u32, u32 code)
{
    if (code & 0x10) ++g_events;
}

class FatPinE2e : public fate2e::FatCardTest {
protected:
    FatPinE2e() : FatCardTest("fatpinui", 20000) {}

    // The library's own profile: this case sets none.
    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        Attach();
    }
    void TearDown() override
    {
        XSlotRegDevEventCallback(7, 0, nullptr);
        FatCardTest::TearDown();
    }

    size_t Dialogs(size_t expect = 0) { return ClosedDialogs(expect, 100); }

    QvErrorCode WithFs(const std::function<QvErrorCode(BlkFatTokenCtxTag*)>& f)
    {
        if (u32 rc = XSlotLock(slot)) return rc;
        BlkFatTokenCtxTag* ctx = nullptr;
        QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx);
        if (rc == 0) rc = f(ctx);
        XSlotUnlock(slot);
        return rc;
    }
    // Data-change events seen by this process after a few polls.
    u32 PollDataEvents(bool untilOne)
    {
        for (int i = 0; i < 150; ++i) {
            u32 bits = 0;
            XSlotGetEvent(slot, &bits);
            if (untilOne && g_events > 0) break;
            if (!untilOne && i >= 5) break;
            usleep(20000);
        }
        return g_events.load();
    }
};

TEST_F(FatPinE2e, VerifyOpensTheDialogOnlyWithTwoTriesLeftAndGetPinInfoAnswersFromTheCache)
{
    EXPECT_EQ(Verify(kUserPin), 0u);
    const std::string wrong = "00000000";
    EXPECT_EQ(Verify(wrong), QV_SW_PIN_RETRY | 5);
    // The wrong PIN left the count in the cache: no card command for it.
    const long items = Cmds("8033");
    u32 maxTries = 0, remaining = 0, isDefault = 9;
    ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(Cmds("8033"), items);
    EXPECT_EQ(maxTries, 6u);
    EXPECT_EQ(remaining, 5u);
    EXPECT_EQ(isDefault, 1u);

    EXPECT_EQ(Verify(wrong), QV_SW_PIN_RETRY | 4);
    EXPECT_EQ(Verify(wrong), QV_SW_PIN_RETRY | 3);
    EXPECT_EQ(Dialogs(), 0u) << "no dialog while more than two tries remain";
    EXPECT_EQ(Verify(wrong), QV_SW_PIN_RETRY | 2) << "3 tries left: sent without a dialog";
    EXPECT_EQ(Dialogs(), 0u);
    EXPECT_EQ(Verify(kUserPin), 0u) << "2 tries left: the dialog opened";
    EXPECT_EQ(Dialogs(1), 1u);
    ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(remaining, 6u) << "a right PIN fills the count again";
    EXPECT_EQ(std::max(0L, vt.Counter(serial, "plain_secrets")), 0L) << "every proof went through the secure channel";
}

TEST_F(FatPinE2e, AUserPinChangeClearsTheMarkAndAnotherProcessSeesIt)
{
    ASSERT_TRUE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED) << "a formatted card asks for a new user PIN";
    g_events = 0;
    ASSERT_EQ(XSlotRegDevEventCallback(7, 1, CountDataEvents), 0u);
    PollDataEvents(false);
    const long dialogs = static_cast<long>(Dialogs());
    std::string out;
    testspawn::Run({FAT_PEER, "changepin", kUserPin, "11112222"}, &out);
    EXPECT_EQ(out, "rc=0\n");
    EXPECT_EQ(PollDataEvents(true), 1u) << "this process learns of the other's change";
    EXPECT_FALSE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
    EXPECT_EQ(static_cast<long>(Dialogs(dialogs + 1)), dialogs + 1) << "the change showed its dialog";
    EXPECT_EQ(Verify(kUserPin), QV_SW_PIN_RETRY | 5);
    EXPECT_EQ(Verify("11112222"), 0u);
}

TEST_F(FatPinE2e, AnSoPinChangeTouchesNeitherTheMarkNorTheUserCounts)
{
    u32 maxTries = 0, remaining = 0, isDefault = 0;
    ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &remaining, &isDefault), 0u);  // cached now
    g_events = 0;
    ASSERT_EQ(XSlotRegDevEventCallback(7, 1, CountDataEvents), 0u);
    PollDataEvents(false);
    ASSERT_EQ(XSlotChangePin(slot, 2u, B(kSoPin), L(kSoPin), B(std::string("87654321")), 8u), 0u);
    EXPECT_EQ(PollDataEvents(false), 0u);
    EXPECT_TRUE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
    const long items = Cmds("8033");
    ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(Cmds("8033"), items) << "the user PIN's cached counts stay valid";
    ASSERT_EQ(XSlotGetPinInfo(slot, 2u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(isDefault, 0u) << "the SO PIN is no longer the initial one";
    EXPECT_EQ(Verify("87654321", 2), 0u);
}

TEST_F(FatPinE2e, TheSoPinUnblocksABlockedUserPin)
{
    for (u32 left = 5;; --left) {
        ASSERT_EQ(Verify("99999999"), QV_SW_PIN_RETRY | left);
        if (left == 0) break;
    }
    EXPECT_EQ(Verify(kUserPin), QV_SW_BLOCKED);
    const size_t dialogs = Dialogs();
    ASSERT_EQ(XSlotUnblockPin(slot, B(kSoPin), L(kSoPin), B(std::string("24682468")), 8u), 0u);
    EXPECT_EQ(Dialogs(dialogs + 1), dialogs + 1);
    u32 maxTries = 0, remaining = 0, isDefault = 0;
    ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(remaining, 6u);
    EXPECT_FALSE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
    EXPECT_EQ(Verify("24682468"), 0u);
    // A wrong SO PIN counts the SO PIN down and changes nothing.
    EXPECT_EQ(XSlotUnblockPin(slot, B(std::string("11111111")), 8u, B(kUserPin), L(kUserPin)), QV_SW_PIN_RETRY | 5);
    EXPECT_EQ(Verify("24682468"), 0u);
}

// With the token asking for a press: the PIN operations and the format wait
// for it in their dialogs; a cancel on the token changes nothing.
TEST_F(FatPinE2e, PinOperationsAndTheFormatWaitForThePressOnTheToken)
{
    Fault("confirm", "82,24,2C,33");
    Fault("press", "press");
    EXPECT_EQ(Verify(kUserPin), 0u) << "verified after the press";
    EXPECT_EQ(Dialogs(1), 1u);
    Fault("press", "cancel");
    EXPECT_EQ(XSlotChangePin(slot, 1u, B(kUserPin), L(kUserPin), B(std::string("11112222")), 8u), SLOT_ERR_CANCELLED);
    EXPECT_EQ(Dialogs(2), 2u);
    Fault("press", "press");
    EXPECT_EQ(XSlotUnblockPin(slot, B(kSoPin), L(kSoPin), B(std::string("24682468")), 8u), 0u);
    Fault("press", "press");
    EXPECT_EQ(Verify("24682468"), 0u) << "the unblock's new PIN, not the cancelled change's";
    Fault("press", "press");
    const BlkInitTokenParamTag p = PlainInit();
    EXPECT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(Dialogs(5), 5u) << "every dialog was closed";
    Fault("confirm", "");
    EXPECT_EQ(Verify(kUserPin), 0u) << "formatted: the default PIN again";
}

// Device authentication: the caller's proof over a card challenge goes as
// it is; after it the card takes a new key, and only the new key proves.
TEST_F(FatPinE2e, DeviceAuthenticationAndANewKey)
{
    ASSERT_EQ(XSlotLock(slot), 0u);
    // SM4-ECB under the key of the first 8 challenge bytes and 8 zeros.
    auto proof = [&](const Bytes& key) {
        Bytes block(16, 0), out(32);
        EXPECT_EQ(FatTokenGetHooks()->GetRandom(slot, 1, block.data(), 8), 0u);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data(), &n, block.data(), 16);
        EVP_CIPHER_CTX_free(c);
        out.resize(static_cast<size_t>(n));
        return out;
    };
    const Bytes oldKey = Hex("3A91C5E7240B6DF8193E5A7C2B604D8F"), newKey = Hex("00112233445566778899AABBCCDDEEFF");
    Bytes p = proof(oldKey);
    EXPECT_EQ(XSlotVerifyPin(slot, 4u, p.data(), 16u), 0u);
    EXPECT_EQ(XSlotChangePin(slot, 4u, static_cast<const u8*>(nullptr), 0u, newKey.data(), 16u), 0u);
    p = proof(oldKey);
    EXPECT_TRUE(QvIsPinRetry(XSlotVerifyPin(slot, 4u, p.data(), 16u)));
    p = proof(newKey);
    EXPECT_EQ(XSlotVerifyPin(slot, 4u, p.data(), 16u), 0u);
    XSlotUnlock(slot);
}

// ---- token initialisation ------------------------------------------------------------------------


TEST_F(FatPinE2e, InitTokenFormatsTheCardAndRereadsIt)
{
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), 0u);
    ASSERT_EQ(XSlotChangePin(slot, 1u, B(kUserPin), L(kUserPin), B(std::string("13572468")), 8u), 0u);
    const BlkInitTokenParamTag p = PlainInit();
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), 0u) << "the old file went with the format";
    EXPECT_EQ(Verify(kUserPin), 0u) << "the card's default PINs again";
    EXPECT_TRUE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
}

// A format step whose answer is longer than 2 bytes and ends in 6A 80.
u32 FormatAnswering6A80(u32, const BlkInitTokenParamTag*, u8* out, u32* outLen)
{
    const u8 answer[] = {0x01, 0x02, 0x6A, 0x80};
    if (*outLen < sizeof answer) return SLOT_ERR_OUTPUT_SMALL;
    std::memcpy(out, answer, sizeof answer);
    *outLen = sizeof answer;
    return 0;
}

TEST_F(FatPinE2e, AnInitAnswerNotEndingIn9000FailsAndLeavesTheImage)
{
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "kept", 10u, 1u, &file), 0u);
    {
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                                [](BlkFatTokenHooksTag& t) { t.FormatToken = FormatAnswering6A80; });
        // The image but its owner stamp (every call renews it) and its count of
        // changes (an init is counted whatever its result).
        auto image = [&] {
            Bytes copy;
            WithFs([&](BlkFatTokenCtxTag* ctx) {
                const u32 size = FatImageHead(ctx)->size;
                copy.assign(ctx->image, ctx->image + size);
                std::fill(copy.begin() + offsetof(BlkFatTokenCacheTag, stamp),
                          copy.begin() + offsetof(BlkFatTokenCacheTag, loginChanges), 0);
                return 0u;
            });
            return copy;
        };
        // The token information read first, as a caller reads it before an
        // init: the initialisation dialog describes the token from it, and the
        // caches that fills are not what the case looks at.
        BlkTokenInfoTag info;
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        const Bytes before = image();
        const long select = Cmds("00A4"), read = Cmds("80B0");
        const BlkInitTokenParamTag p = PlainInit();
        EXPECT_EQ(XSlotInitToken(slot, &p), SLOT_ERR_INIT_STATUS);
        EXPECT_EQ(image(), before);
        EXPECT_EQ(Cmds("00A4"), select);
        EXPECT_EQ(Cmds("80B0"), read) << "nothing was read again";
    }
    EXPECT_EQ(XSlotFileCreateViaName(slot, "kept", 10u, 1u, &file), SLOT_ERR_FILE_EXISTS);
}

// ---- files by name ------------------------------------------------------------------------------

TEST_F(FatPinE2e, NamedFilesTakeTheRegionTheirRightsAskForAndListInOrder)
{
    u32 open = 0, guarded = 0, plain2 = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(slot, "open", 10u, 0xFFu, 0xFFu, &open), 0u);
    EXPECT_EQ(open & 0x80000000u, 0u) << "rights FF/FF: region 1";
    ASSERT_EQ(XSlotFileCreateViaNameEx(slot, "guarded", 10u, 0x01u, 0xFFu, &guarded), 0u);
    EXPECT_EQ(guarded & 0x80000000u, 0x80000000u) << "rights 01/FF: region 2, bit 31 set";
    ASSERT_EQ(XSlotFileCreateViaName(slot, "second", 10u, 2u, &plain2), 0u);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "open", 10u, 1u, &plain2), SLOT_ERR_FILE_EXISTS);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "x", 10u, 3u, &plain2), SLOT_ERR_PARAM);
    char names[256] = {};
    u32 len = sizeof names;
    ASSERT_EQ(XSlotFileEnumName(slot, names, &len), 0u);
    const std::string listed(names, len);
    EXPECT_EQ(listed, std::string("open\0guarded\0second\0", 20)) << "region 1, then region 2";
}

// ---- session keys -------------------------------------------------------------------------------

class FatSKeyE2e : public FatPinE2e {
protected:
    std::string tmp = testtmp::MakeTempDir("fatskey");
    ~FatSKeyE2e() override { testtmp::RemoveTempDir(tmp); }

    // A host key the driver draws itself, wrapped under nothing.
    u32 CreateSm4(u64* h)
    {
        return XSlotSKeyCreate(slot, static_cast<u32>(QV_SYMM_SM4), 0u, static_cast<const BlkAsymKeyTag*>(nullptr),
                               static_cast<u8*>(nullptr), static_cast<u32*>(nullptr), h);
    }

    u64 Import(u32 alg, const Bytes& key)
    {
        BlkSKeyDescTag d;
        std::memset(&d, 0, sizeof d);
        d.length = 20;
        d.mode = 1;
        d.symmAlg = alg;
        u64 h = 0;
        EXPECT_EQ(XSlotSKeyImport(slot, &d, key.data(), static_cast<u32>(key.size()), &h), 0u);
        return h;
    }
    // openssl enc over data, no salt, the key and IV in hex.
    Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool pad,
                     bool decrypt = false)
    {
        openssltest::WriteFile(tmp + "/in", data);
        std::vector<std::string> args = {"enc", decrypt ? "-d" : "-e", "-" + cipher, "-K", ToHex(key), "-in",
                                         tmp + "/in", "-out", tmp + "/out"};
        if (!iv.empty()) args.insert(args.end(), {"-iv", ToHex(iv)});
        if (!pad) args.push_back("-nopad");
        std::vector<std::string> argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(testspawn::Run(argv), 0) << cipher;
        return openssltest::ReadFile(tmp + "/out");
    }
    // The card enciphers one SM4 ECB block under session key h as openssl
    // does under the key's value, and the final step gives nothing more.
    void ExpectSm4EcbUnder(u64 h, const Bytes& key)
    {
        BlkSymmParamTag p;
        std::memset(&p, 0, sizeof p);
        p.symmAlg = QV_SYMM_SM4, p.encrypt = 1;
        ASSERT_EQ(XSlotSKeyOperationInit(h, &p), 0u);
        const Bytes block = Hex("000102030405060708090A0B0C0D0E0F");
        Bytes out(16);
        u8 sink[16];
        u32 n16 = 16, none = sizeof sink;
        ASSERT_EQ(XSlotSKeyOperationUpdate(h, block.data(), 16u, out.data(), &n16), 0u);
        ASSERT_EQ(XSlotSKeyOperationFinal(h, sink, &none), 0u);
        EXPECT_EQ(none, 0u);
        EXPECT_EQ(ToHex(out), ToHex(OpensslEnc("sm4-ecb", key, Bytes(), block, false)));
    }
};

TEST_F(FatSKeyE2e, FifteenHostKeysFitAndTheSixteenthDoesNot)
{
    std::vector<u64> keys;
    for (int i = 0; i < 15; ++i) {
        u64 h = 0;
        ASSERT_EQ(CreateSm4(&h), 0u) << i;
        keys.push_back(h);
    }
    u64 h = 0;
    EXPECT_EQ(CreateSm4(&h), SLOT_ERR_NO_FREE);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "fifteen handles";
    ASSERT_EQ(XSlotSKeyDestroy(keys[3]), 0u);
    EXPECT_EQ(CreateSm4(&h), 0u)
        << "a destroyed key's record is free again";
}

// A key made on the host leaves only wrapped under the caller's RSA key:
// openssl unwraps it, and the card's encryption under the key equals
// openssl's under the unwrapped value.
TEST_F(FatSKeyE2e, ACreatedKeyLeavesWrappedAndOpensslUnwrapsIt)
{
    ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                                    tmp + "/rsa.pem"}),
              0);
    std::string modulus;
    ASSERT_EQ(openssltest::Openssl({"rsa", "-in", tmp + "/rsa.pem", "-noout", "-modulus"}, &modulus), 0);
    const Bytes n = Hex(modulus.substr(modulus.find('=') + 1, 256));
    ASSERT_EQ(n.size(), 128u);
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof pub);
    pub.keyType = QV_ASYM_RSA;
    pub.keyLen = 128;
    pub.rsa.exponentLen = 3;
    pub.rsa.exponent[0] = 1, pub.rsa.exponent[1] = 0, pub.rsa.exponent[2] = 1;
    std::memcpy(pub.rsa.modulus, n.data(), 128);

    Bytes wrapped(128);
    u32 wrappedLen = 128;
    u64 h = 0;
    ASSERT_EQ(XSlotSKeyCreate(slot, static_cast<u32>(QV_SYMM_SM4), 0u, static_cast<const BlkAsymKeyTag*>(&pub),
                              wrapped.data(), &wrappedLen, &h),
              0u);
    ASSERT_EQ(wrappedLen, 128u);
    openssltest::WriteFile(tmp + "/wrapped", wrapped);
    ASSERT_EQ(openssltest::Openssl({"pkeyutl", "-decrypt", "-inkey", tmp + "/rsa.pem", "-in", tmp + "/wrapped", "-out",
                                    tmp + "/key"}),
              0);
    const Bytes key = openssltest::ReadFile(tmp + "/key");
    ASSERT_EQ(key.size(), 16u);

    Bytes again(128);
    u32 againLen = 128;
    ASSERT_EQ(XSlotSKeyExport(h, static_cast<u32>(QV_SYMM_SM4), static_cast<const BlkAsymKeyTag*>(&pub), again.data(),
                              &againLen),
              0u);
    openssltest::WriteFile(tmp + "/wrapped", again);
    ASSERT_EQ(openssltest::Openssl({"pkeyutl", "-decrypt", "-inkey", tmp + "/rsa.pem", "-in", tmp + "/wrapped", "-out",
                                    tmp + "/key2"}),
              0);
    EXPECT_EQ(openssltest::ReadFile(tmp + "/key2"), key) << "the export wraps the same key";
    ExpectSm4EcbUnder(h, key);
}

// An SM2 key pair of the test's own (OpenSSL), its public half as the
// driver's key record, and its decryption of the token's raw cipher text,
// which libcrypto reads as C1 C3 C2.
struct Sm2Recipient {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BlkAsymKeyTag pub;
    Sm2Recipient()
    {
        std::memset(&pub, 0, sizeof pub);
        pub.keyType = QV_ASYM_SM2;
        pub.keyLen = 32;
        u8 point[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
        std::memcpy(pub.sm2.x, point + 1, 32);
        std::memcpy(pub.sm2.y, point + 33, 32);
    }
    ~Sm2Recipient() { EVP_PKEY_free(key); }
    Bytes Decrypt(const Bytes& raw) const { return openssltest::Sm2DecryptRaw(key, raw); }
};

// Under an SM2 key the key leaves as C1 C3 C2, 96 bytes longer than the key:
// libcrypto opens it, and the card enciphers as openssl does under it.  The
// size query answers the room the driver then writes into, no more.
TEST_F(FatSKeyE2e, AKeyWrappedUnderSm2OpensWithLibcrypto)
{
    const Sm2Recipient peer;
    u32 need = 0;
    u64 h = 0;
    ASSERT_EQ(XSlotSKeyCreate(slot, static_cast<u32>(QV_SYMM_SM4), 0u, static_cast<const BlkAsymKeyTag*>(&peer.pub),
                              static_cast<u8*>(nullptr), &need, &h),
              0u);
    ASSERT_EQ(need, 16u + 96);
    Bytes wrapped(need);
    u32 len = need - 1;
    EXPECT_EQ(XSlotSKeyCreate(slot, static_cast<u32>(QV_SYMM_SM4), 0u, static_cast<const BlkAsymKeyTag*>(&peer.pub),
                              wrapped.data(), &len, &h),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, need);
    len = need;
    ASSERT_EQ(XSlotSKeyCreate(slot, static_cast<u32>(QV_SYMM_SM4), 0u, static_cast<const BlkAsymKeyTag*>(&peer.pub),
                              wrapped.data(), &len, &h),
              0u);
    ASSERT_EQ(len, 16u + 96);
    wrapped.resize(len);
    const Bytes key = peer.Decrypt(wrapped);
    ASSERT_EQ(key.size(), 16u) << "libcrypto opens C1 C3 C2";

    Bytes again(need);
    u32 againLen = need;
    ASSERT_EQ(XSlotSKeyExport(h, static_cast<u32>(QV_SYMM_SM4), static_cast<const BlkAsymKeyTag*>(&peer.pub),
                              again.data(), &againLen),
              0u);
    again.resize(againLen);
    EXPECT_EQ(peer.Decrypt(again), key) << "the export wraps the same key";
    ExpectSm4EcbUnder(h, key);
}

// The smart-token interface over the FAT token: the cipher blob of
// SKF_ECCExportSessionKey carries the key in its cipher field and the hash
// in its hash field, so its recipient opens it.
TEST_F(FatSKeyE2e, TheSkfExportOfASessionKeyOpensWithLibcrypto)
{
    const Sm2Recipient peer;
    // The first SKF call starts the SKF provider in this process; it stops
    // with the case, so that the next cases meet the token as they left it.
    struct StopProvider {
        ~StopProvider() { SkfLibFinalLocked(); }
    } stop;
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(names, &dev), 0u) << names;
    char apps[256] = {};
    size = sizeof apps;
    ASSERT_EQ(SKF_EnumApplication(dev, apps, &size), 0u);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev, apps, &app), 0u) << apps;
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, 1 /* the user */, const_cast<char*>(kUserPin.c_str()), &retry), 0u);
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("wrapto"), &cnt), 0u);

    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, peer.pub.sm2.x, 32);
    std::memcpy(blob.YCoordinate + 32, peer.pub.sm2.y, 32);
    // The blob's cipher field runs on past the structure: room for the key.
    std::vector<u8> room(sizeof(ECCCIPHERBLOB) + 32);
    ECCCIPHERBLOB& cipher = *reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(cnt, SGD_SMS4_ECB, &blob, &cipher, &key), 0u);
    ASSERT_EQ(cipher.CipherLen, 16u);
    Bytes raw(cipher.XCoordinate + 32, cipher.XCoordinate + 64);
    raw.insert(raw.end(), cipher.YCoordinate + 32, cipher.YCoordinate + 64);
    raw.insert(raw.end(), cipher.HASH, cipher.HASH + 32);
    raw.insert(raw.end(), cipher.Cipher, cipher.Cipher + cipher.CipherLen);
    const Bytes value = peer.Decrypt(raw);
    ASSERT_EQ(value.size(), 16u) << "the blob's hash and cipher fields are where a recipient reads them";

    // The key the blob carries is the one the token enciphers with.
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    ASSERT_EQ(SKF_EncryptInit(key, param), 0u);
    const Bytes block = Hex("00112233445566778899AABBCCDDEEFF");
    BYTE out[32];
    ULONG outLen = sizeof out;
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(block.data()), 16, out, &outLen), 0u);
    EXPECT_EQ(ToHex(Bytes(out, out + outLen)), ToHex(OpensslEnc("sm4-ecb", value, Bytes(), block, false)));
    EXPECT_EQ(SKF_CloseHandle(key), 0u);
    EXPECT_EQ(SKF_CloseContainer(cnt), 0u);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

struct CipherCase {
    const char* name;
    u32 alg;
    const char* openssl;  // the ECB or CBC cipher of the same algorithm
    u32 block;
    u32 keyLen;
    bool onCard;  // three-key triple DES runs on the host, without a MAC
};
const CipherCase kCiphers[] = {
    {"SM4", QV_SYMM_SM4, "sm4", 16, 16, true},
    {"two-key 3DES", QV_SYMM_3DES_2KEY, "des-ede", 8, 16, true},
    {"three-key 3DES", QV_SYMM_3DES_3KEY, "des-ede3", 8, 24, false},
};

TEST_F(FatSKeyE2e, CardCiphersEqualOpensslEnc)
{
    Bytes data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(0x30 + i * 7);
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        Bytes key(c.keyLen), iv(c.block);
        for (u32 i = 0; i < c.keyLen; ++i) key[i] = static_cast<u8>(0xA0 ^ (i * 13));
        for (u32 i = 0; i < c.block; ++i) iv[i] = static_cast<u8>(0x11 * (i + 1));
        const u64 h = Import(c.alg, key);
        const long cardCiphers = Cmds("80CC");
        const std::string ecb = std::string(c.openssl) + "-ecb", cbc = std::string(c.openssl) + "-cbc";

        // ECB and CBC in two uneven pieces: 20 + 12 bytes give 16 + 16 (SM4).
        for (u32 mode : {0u, 1u}) {
            SCOPED_TRACE(mode ? "CBC" : "ECB");
            BlkSymmParamTag p;
            std::memset(&p, 0, sizeof p);
            p.symmAlg = c.alg, p.encrypt = 1, p.mode = mode;
            if (mode) p.ivLen = c.block, std::memcpy(p.iv, iv.data(), c.block);
            ASSERT_EQ(XSlotSKeyOperationInit(h, &p), 0u);
            Bytes out(64);
            u32 a = 64, b = 64, f = 64;
            ASSERT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 20u, out.data(), &a), 0u);
            ASSERT_EQ(XSlotSKeyOperationUpdate(h, data.data() + 20, 12u, out.data() + a, &b), 0u);
            if (c.block == 16) {
                EXPECT_EQ(a, 16u);
                EXPECT_EQ(b, 16u);
            }
            ASSERT_EQ(XSlotSKeyOperationFinal(h, out.data() + a + b, &f), 0u);
            EXPECT_EQ(f, 0u);
            out.resize(a + b);
            EXPECT_EQ(ToHex(out), ToHex(OpensslEnc(mode ? cbc : ecb, key, mode ? iv : Bytes(), data, false)));
        }

        // The MAC: the last block of the CBC encryption from a zero IV.
        BlkSymmParamTag m;
        std::memset(&m, 0, sizeof m);
        m.symmAlg = c.alg, m.encrypt = 1, m.mode = 4;
        if (!c.onCard) {
            EXPECT_EQ(XSlotSKeyOperationInit(h, &m), SLOT_ERR_PARAM);
            EXPECT_EQ(Cmds("80CC"), cardCiphers) << "the host ran it: the key never reached the card";
            EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
            continue;
        }
        ASSERT_EQ(XSlotSKeyOperationInit(h, &m), 0u);
        u32 none = 64;
        u8 sink[64];
        // A MAC update has no output: one without a buffer still takes its data.
        ASSERT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 20u, static_cast<u8*>(nullptr), &none), 0u);
        EXPECT_EQ(none, 0u);
        none = 64;
        ASSERT_EQ(XSlotSKeyOperationUpdate(h, data.data() + 20, 12u, sink, &none), 0u);
        EXPECT_EQ(none, 0u);
        Bytes mac(64);
        u32 macLen = 64;
        ASSERT_EQ(XSlotSKeyOperationFinal(h, mac.data(), &macLen), 0u);
        mac.resize(macLen);
        const Bytes chain = OpensslEnc(cbc, key, Bytes(c.block, 0), data, false);
        EXPECT_EQ(ToHex(mac), ToHex(Bytes(chain.end() - c.block, chain.end())));

        // A padded decryption of one block: nothing on update, the plaintext at the final.
        const Bytes message = Hex("48 65 6C 6C 6F");
        const Bytes cipher = OpensslEnc(ecb, key, Bytes(), message, true);
        ASSERT_EQ(cipher.size(), c.block);
        BlkSymmParamTag d;
        std::memset(&d, 0, sizeof d);
        d.symmAlg = c.alg, d.encrypt = 0, d.mode = 0, d.padding = 1;
        ASSERT_EQ(XSlotSKeyOperationInit(h, &d), 0u);
        Bytes plain(64);
        u32 n = 64;
        ASSERT_EQ(XSlotSKeyOperationUpdate(h, cipher.data(), static_cast<u32>(cipher.size()), plain.data(), &n), 0u);
        EXPECT_EQ(n, 0u);
        n = 64;
        ASSERT_EQ(XSlotSKeyOperationFinal(h, plain.data(), &n), 0u);
        plain.resize(n);
        EXPECT_EQ(plain, message);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
    EXPECT_EQ(std::max(0L, vt.Counter(serial, "plain_secrets")), 0L) << "every key went through the secure channel";
}

// A second init restarts the operation with its own parameters: an encryption
// left half-way does not make the decryption that follows run as one.
TEST_F(FatSKeyE2e, ASecondInitRestartsWithItsParameters)
{
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    const u64 h = Import(QV_SYMM_SM4, key);
    Bytes block(16, 0x5A);
    BlkSymmParamTag e;
    std::memset(&e, 0, sizeof e);
    e.symmAlg = QV_SYMM_SM4, e.encrypt = 1;
    ASSERT_EQ(XSlotSKeyOperationInit(h, &e), 0u);
    Bytes out(32);
    u32 n = 32;
    ASSERT_EQ(XSlotSKeyOperationUpdate(h, block.data(), 7u, out.data(), &n), 0u);  // 7 bytes pending
    BlkSymmParamTag d = e;
    d.encrypt = 0;
    ASSERT_EQ(XSlotSKeyOperationInit(h, &d), 0u);
    const Bytes cipher = OpensslEnc("sm4-ecb", key, Bytes(), block, false);
    n = 32;
    ASSERT_EQ(XSlotSKeyOperationUpdate(h, cipher.data(), 16u, out.data(), &n), 0u);
    out.resize(n);
    EXPECT_EQ(out, block) << "the decryption ran, with nothing of the encryption pending";
    n = 32;
    EXPECT_EQ(XSlotSKeyOperationFinal(h, out.data(), &n), 0u);
}

TEST_F(FatSKeyE2e, CardHashingEqualsOpensslDgst)
{
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 31 + 7);
    openssltest::WriteFile(tmp + "/data", data);
    struct HashCase {
        u32 code;
        const char* openssl;
    };
    for (const HashCase& c : {HashCase{6, "-sm3"}, HashCase{3, "-sha256"}}) {
        SCOPED_TRACE(c.openssl);
        u32 h = 0;
        ASSERT_EQ(XSlotHashInit(slot, c.code, &h), 0u);
        const long before = Cmds("80CC");
        ASSERT_EQ(XSlotHashData(h, data.data(), 100u, 0u), 0u);
        ASSERT_EQ(XSlotHashData(h, data.data() + 100, 200u, 1u), 0u);
        EXPECT_GT(Cmds("80CC"), before) << "the card hashed";
        Bytes digest(64);
        u32 n = 64;
        ASSERT_EQ(XSlotHashGetValue(h, digest.data(), &n), 0u);
        digest.resize(n);
        XSlotHashRelease(h);
        std::string out;
        ASSERT_EQ(testspawn::Run({"/usr/bin/openssl", "dgst", c.openssl, "-r", tmp + "/data"}, &out), 0);
        EXPECT_EQ(ToHex(digest), out.substr(0, out.find(' ')));
    }
    // MD5 and SHA-1 have no card code of their own.
    u32 h = 0;
    EXPECT_EQ(XSlotHashInit(slot, 1u, &h), SLOT_ERR_PARAM);
    EXPECT_EQ(XSlotHashInit(slot, 2u, &h), SLOT_ERR_PARAM);
}

}  // namespace
