// Display-and-confirm signing end to end: the FAT driver sends the message
// to vtoken's FAT card in the protocol's pieces, the card hashes on from the
// host's saved mid-state (or from the start, Z first for SM2), the tokenui
// stand-in shows the confirmation, and openssl is the judge of every
// signature.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatDisplay.h"
#include "drivers/fat/FatEdition.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatToken.h"
#include "fat_e2e_support.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRecords.h"
#include "tests/support/attached_slot.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/support/uistub_captures.h"
#include "tests/support/uistub_standin.h"

namespace {

using Bytes = std::vector<u8>;
using openssltest::Openssl;
using openssltest::WriteFile;
using fate2e::g_profile;

Bytes Sm2SigToDer(const Bytes& sig)
{
    using openssltest::DerItem;
    Bytes body = DerItem(0x02, Bytes(sig.begin(), sig.begin() + 32));
    const Bytes s = DerItem(0x02, Bytes(sig.begin() + 32, sig.end()));
    body.insert(body.end(), s.begin(), s.end());
    return DerItem(0x30, body);
}

class FatDisplayE2e : public fate2e::FatCardTest {
protected:
    FatDisplayE2e() : FatCardTest("fatdisp") {}
    u32 rsa = 0, sm2 = 0;
    BlkAsymKeyTag rsaKey, sm2Key;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(
            StartLoggedIn([](BlkProductCfgTag& p) { p.devCfg.tableId = fate2e::OwnTableId(0x0E000000u); }));
        rsa = MakeKey("rsa", 1, 1024, &rsaKey, "rsa.pem");
        sm2 = MakeKey("sm2", 2, 256, &sm2Key, "sm2.pem");
    }

    // A container with a signature key pair (through the driver, under the
    // slot lock) and its public key as a PEM file.
    u32 MakeKey(const char* name, u32 alg, u32 bits, BlkAsymKeyTag* key, const char* pem)
    {
        const u32 cnt = Container(name);
        const u32 index = cnt >> 16;
        EXPECT_EQ(XSlotCntGenKey(cnt, 2, alg, bits, 0, nullptr), 0u);
        std::memset(key, 0, sizeof *key);
        EXPECT_EQ(XSlotCntReadPubKey2(cnt, 2, key), 0u);
        EXPECT_TRUE(fate2e::PublicPem(*key, Path(pem)));
        return index;
    }

    // The description of message: the first `prefix` bytes (Z ahead of them
    // for SM2) already hashed on the host into a saved mid-state, or none.
    BlkSignDescTag Describe(const Bytes& message, u32 hashAlg, bool sm2Z, u32 prefix, bool saved)
    {
        BlkSignDescTag d;
        std::memset(&d, 0, sizeof d);
        d.type = 2;
        d.hashAlg = hashAlg;
        d.charSet = kSignDescNoCharSet;
        d.sm2ZFlag = sm2Z ? 1 : 0;
        std::memcpy(d.userId, "1234567812345678", 16);
        d.userIdLen = 16;
        d.hashedCount = kSignDescNoCount;
        d.data = message.data();
        d.dataLen = static_cast<u32>(message.size());
        std::strcpy(d.displayText, "Transfer 250.00 CNY");
        if (!saved) return d;
        QvHashHandle h = nullptr;
        EXPECT_EQ(QvHashInit(&h, nullptr, hashAlg), 0u);
        if (sm2Z) {
            u8 z[32];
            EXPECT_EQ(QvSm2GetZa(nullptr, sm2Key.sm2.x, sm2Key.sm2.y, z), 0u);
            EXPECT_EQ(QvHashUpdate(h, z, 32), 0u);
        }
        EXPECT_EQ(QvHashUpdate(h, message.data(), prefix), 0u);
        u32 block = 0, mid = 0, digest = 0;
        EXPECT_EQ(QvHashGetParam(hashAlg, &block, &mid, &digest), 0u);
        u32 count = 0;
        EXPECT_EQ(QvHashGetMidValue(h, d.value, &count), 0u);
        QvHashRelease(h);
        d.valueLen = mid;
        d.hashedCount = count;
        d.data += prefix;
        d.dataLen -= prefix;
        return d;
    }

    u32 Sign(u32 index, const BlkSignDescTag& d, Bytes* sig)
    {
        u8 out[512];
        u32 len = sizeof out;
        if (u32 rc = XSlotLock(slot)) return rc;
        const u32 rc = FatTokenCntSignHashEx(slot, 0, static_cast<u16>(index), 2, &d, out, &len);
        XSlotUnlock(slot);
        if (rc == 0) sig->assign(out, out + len);
        return rc;
    }

    // openssl's verdict on a signature over the whole message.
    int Verify(bool onSm2, const char* digest, const Bytes& message, const Bytes& sig, std::string* out)
    {
        WriteFile(Path("msg"), message);
        WriteFile(Path("sig"), onSm2 ? Sm2SigToDer(sig) : sig);
        std::vector<std::string> argv = {openssltest::kOpenssl, "pkeyutl", "-verify", "-pubin", "-inkey",
                                         Path(onSm2 ? "sm2.pem" : "rsa.pem"), "-rawin", "-digest", digest, "-in",
                                         Path("msg"), "-sigfile", Path("sig")};
        if (onSm2) argv.insert(argv.end(), {"-pkeyopt", "distid:1234567812345678"});
        return vtokentest::Run(argv, out);
    }

    // The confirmation requests the stand-in received, deciphered.
    std::vector<tagBlkUiParam> Confirmations() { return uistubtest::Captured(ui.dir + "/cap", UI_REQ_CONFIRM); }
};

Bytes Text(size_t n)
{
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<u8>(' ' + i % 90);
    return m;
}

TEST_F(FatDisplayE2e, EveryCutSignsForOpensslAfterAPress)
{
    struct Case {
        const char* name;
        bool onSm2;
        u32 hashAlg;
        const char* digest;
        bool z;
        size_t length;
        u32 prefix;  // host-hashed bytes in a saved state (0: none)
        long commands;
    };
    const Case cases[] = {
        {"1920 bytes in one command", false, QV_HASH_SHA256, "sha256", false, 1920, 0, 1},
        {"1921 bytes with SHA-256: 1920 + 1", false, QV_HASH_SHA256, "sha256", false, 1921, 0, 2},
        {"SM2 with a user id and no saved state: 1888 + 12", true, QV_HASH_SM3, "sm3", true, 1900, 0, 2},
        {"6000 bytes with SHA-256: 1920, 1984, 1984, 112", false, QV_HASH_SHA256, "sha256", false, 6000, 0, 4},
        {"6000 bytes with SHA-512: middle pieces of 1920", false, QV_HASH_SHA512, "sha512", false, 6000, 0, 4},
        {"a saved SHA-256 state of 128 bytes", false, QV_HASH_SHA256, "sha256", false, 5000, 128, 3},
        {"a saved SM3 state holding Z", true, QV_HASH_SM3, "sm3", true, 3000, 32, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes message = Text(c.length);
        const BlkSignDescTag d = Describe(message, c.hashAlg, c.z, c.prefix, c.prefix != 0);
        Fault("confirm", "38");
        Fault("press", "press");
        const long before = Count("fat_cmd_8038");
        Bytes sig;
        ASSERT_EQ(Sign(c.onSm2 ? sm2 : rsa, d, &sig), 0u) << std::hex;
        EXPECT_EQ(Count("fat_cmd_8038") - before, c.commands);
        ASSERT_EQ(sig.size(), c.onSm2 ? 64u : 128u);
        std::string out;
        EXPECT_EQ(Verify(c.onSm2, c.digest, message, sig, &out), 0) << out;
    }
}

TEST_F(FatDisplayE2e, TheDialogShowsTheTextWithinItsField)
{
    const Bytes message = Text(300);
    BlkSignDescTag d = Describe(message, QV_HASH_SHA256, false, 0, false);
    std::memset(d.displayText, 'T', sizeof d.displayText);  // no terminator of its own
    Fault("confirm", "38");
    Fault("press", "press");
    Bytes sig;
    ASSERT_EQ(Sign(rsa, d, &sig), 0u);
    const std::vector<tagBlkUiParam> shown = Confirmations();
    ASSERT_FALSE(shown.empty());
    const u8* p = shown.back().payload;
    u32 kind = 0, hasText = 0, policy = 0;
    std::memcpy(&kind, p + FAT_PAYLOAD_KIND, 4);
    std::memcpy(&hasText, p + FAT_PAYLOAD_VALUE, 4);
    std::memcpy(&policy, p + FAT_PAYLOAD_POLICY, 4);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(hasText, 1u);
    EXPECT_EQ(Bytes(p + FAT_PAYLOAD_TEXT_AT, p + FAT_PAYLOAD_TEXT_AT + 2047), Bytes(2047, 'T'));
    EXPECT_EQ(p[FAT_PAYLOAD_TEXT_AT + 2047], 0) << "the text ends with its terminator";
    EXPECT_NE(policy, 0x54545454u) << "the policy word is not overwritten by the text";
}

TEST_F(FatDisplayE2e, CancelTimeOutAndTextTheTokenCannotShow)
{
    const Bytes message = Text(3000);
    const BlkSignDescTag d = Describe(message, QV_HASH_SM3, true, 0, false);
    Bytes sig;
    Fault("confirm", "38");
    Fault("press", "cancel");
    EXPECT_EQ(Sign(sm2, d, &sig), SLOT_ERR_CANCELLED);
    Fault("confirm", "38");
    Fault("press", "timeout");
    EXPECT_EQ(Sign(sm2, d, &sig), SLOT_ERR_TIMEOUT);
    // A control byte in a middle piece: 6FEB, and nothing more is sent.
    Bytes bad = Text(6000);
    bad[2500] = 0x01;
    const BlkSignDescTag b = Describe(bad, QV_HASH_SM3, true, 0, false);
    const long before = Count("fat_cmd_8038");
    EXPECT_EQ(Sign(sm2, b, &sig), SLOT_ERR_SIGNATURE);
    EXPECT_EQ(Count("fat_cmd_8038") - before, 2);
    // The card is ready for the next signing.
    Fault("confirm", "38");
    Fault("press", "press");
    ASSERT_EQ(Sign(sm2, d, &sig), 0u);
    std::string out;
    EXPECT_EQ(Verify(true, "sm3", message, sig, &out), 0) << out;
}

// The confirmation closing with OK while the token still waits for its
// press gives no signature: the signing fails as cancelled, the caller's
// buffer keeps what it held, and the token signs again after a press.
TEST_F(FatDisplayE2e, AConfirmationClosedWithOkGivesNoSignature)
{
    const Bytes message = Text(3000);
    const BlkSignDescTag d = Describe(message, QV_HASH_SM3, true, 0, false);
    Fault("confirm", "38");
    std::ofstream(ui.dir + "/script") << "0x10004 delay=300 ok\n* ok\n";
    u8 out[512];
    std::memset(out, 0xA5, sizeof out);
    u32 len = sizeof out;
    ASSERT_EQ(XSlotLock(slot), 0u);
    EXPECT_EQ(FatTokenCntSignHashEx(slot, 0, static_cast<u16>(sm2), 2, &d, out, &len), SLOT_ERR_CANCELLED);
    XSlotUnlock(slot);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xA5)) << "nothing was copied";

    std::ofstream(ui.dir + "/script") << fate2e::kConfirmScript;
    Fault("press", "press");
    Bytes sig;
    ASSERT_EQ(Sign(sm2, d, &sig), 0u);
    std::string verdict;
    EXPECT_EQ(Verify(true, "sm3", message, sig, &verdict), 0) << verdict;
}

// The bank edition's signing with its own PIN proof: the cached user PIN
// proves itself inside the signing command, and vtoken checks it first.
TEST_F(FatDisplayE2e, ASigningCarriesTheCachedPinsProof)
{
    g_profile.pinCacheMode = 1;  // the process keeps its cached PIN
    const std::string text = "signed with the cached PIN's proof";
    const Bytes message(text.begin(), text.end());
    u8 z[32];
    ASSERT_EQ(QvSm2GetZa(nullptr, sm2Key.sm2.x, sm2Key.sm2.y, z), 0u);
    Bytes zm(z, z + 32);
    zm.insert(zm.end(), message.begin(), message.end());
    u8 e[32];
    ASSERT_EQ(QvHashData(QV_HASH_SM3, zm.data(), static_cast<u32>(zm.size()), e), 32u);
    auto sign = [&](const std::string& cached, Bytes* sig) {
        EXPECT_EQ(XSlotCachePinSet(slot, reinterpret_cast<const u8*>(cached.data()), static_cast<u32>(cached.size())),
                  0u);
        u8 out[128];
        u32 len = 64;  // the key's signature
        if (u32 rc = XSlotLock(slot)) return rc;
        u16 keyRef = 0;
        u32 keyType = 0;
        u32 rc = FatTokenGetKeyRef(slot, 0, sm2, 2, &keyRef, &keyType);
        if (rc == 0) rc = FatTokenSignWithPin(slot, keyRef, 6, e, 32, out, &len);
        XSlotUnlock(slot);
        if (rc == 0) sig->assign(out, out + len);
        return rc;
    };
    const long before = Count("fat_cmd_8038");
    Bytes sig;
    EXPECT_TRUE(QvIsPinRetry(sign("11111111", &sig))) << "a wrong cached PIN fails its proof";
    ASSERT_EQ(sign("47203958", &sig), 0u);
    EXPECT_EQ(Count("fat_cmd_8038") - before, 2);
    ASSERT_EQ(sig.size(), 64u);
    std::string out;
    EXPECT_EQ(Verify(true, "sm3", message, sig, &out), 0) << out;
}

// ---- the threaded forms of the bank editions --------------------------------------------------------------

using testthreads::Threads;
using testthreads::ThreadsBackTo;

std::atomic<int> g_refreshes{0};
u32 CountingRefresh(u32 value, const void* block)
{
    ++g_refreshes;
    return FatTokenHookRefreshConfirm(value, block);
}

// Each threaded form in slot 13 (and a counting member in slot 24) against
// vtoken's card and the stand-in's dialog: openssl checks the signature,
// and every way the confirmation ends leaves no thread, no open dialog and
// no confirmation the card still waits on.
TEST_F(FatDisplayE2e, TheThreadedFormsEndEveryWay)
{
    Fault("d5", "90");  // the signing confirmation counts down 90 s
    // A sanitizer's helper thread starts with the process's first other
    // thread and stays: it is started here, before anything is counted.
    std::thread([] {}).join();
    const FatHookDisplaySign poll = FatTokenDisplaySignThreadPoll, wait = FatTokenDisplaySignThreadWait;
    struct Case {
        const char* name;
        FatHookDisplaySign member;
        bool onSm2;
        const char* status;  // what the card waits with
        const char* event;   // what the user does on the token (none: the dialog's script says)
        const char* dialog;
        QvErrorCode rc;
        int refreshes;
    };
    const char* kUp = "0x10004 delay=60000 ok";
    const char* kCancel = "0x10004 cancel";
    const Case cases[] = {
        {"poll: SM2, pressed", poll, true, "908C", "press", kUp, 0, 0},
        {"poll: RSA, pressed", poll, false, "908C", "press", kUp, 0, 0},
        {"poll: cancelled on the token", poll, true, "908C", "cancel", kUp, SLOT_ERR_CANCELLED, 0},
        {"poll: timed out", poll, true, "908C", "timeout", kUp, SLOT_ERR_TIMEOUT, 0},
        {"poll: cancelled in the dialog", poll, true, "908C", nullptr, kCancel, SLOT_ERR_CANCELLED, 0},
        {"wait: SM2, 9088, pressed", wait, true, "9088", "press", kUp, 0, 1},
        {"wait: RSA, 9089, pressed", wait, false, "9089", "press", kUp, 0, 1},
        {"wait: 908C, pressed", wait, true, "908C", "press", kUp, 0, 0},
        {"wait: cancelled on the token", wait, true, "9088", "cancel", kUp, SLOT_ERR_CANCELLED, 1},
        {"wait: timed out", wait, true, "9089", "timeout", kUp, SLOT_ERR_TIMEOUT, 1},
        {"wait: cancelled in the dialog", wait, true, "9088", nullptr, kCancel, SLOT_ERR_CANCELLED, 1},
    };
    const Bytes message = Text(3000);
    size_t closed = ClosedDialogs(0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(ui.dir + "/script") << c.dialog << "\n* ok\n";
        Fault("confirm", "38");
        Fault("sign-confirm", c.status);
        if (c.event) Fault("press", c.event);
        const BlkSignDescTag d = Describe(message, c.onSm2 ? QV_HASH_SM3 : QV_HASH_SHA256, c.onSm2, 0, false);
        const size_t updates = uistubtest::Captured(ui.dir + "/cap", UI_CTRL_UPDATE).size();
        vt.Ctl({"trace", "--serial", serial});
        g_refreshes = 0;
        const size_t threads = Threads();
        Bytes sig;
        {
            ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [&c](BlkFatTokenHooksTag& t) {
                t.DisplaySign = c.member;
                t.RefreshConfirm = CountingRefresh;
            });
            EXPECT_EQ(Sign(c.onSm2 ? sm2 : rsa, d, &sig), c.rc) << std::hex;
        }
        EXPECT_TRUE(ThreadsBackTo(threads)) << "no thread outlives the signing";
        if (c.rc == 0) {
            std::string out;
            EXPECT_EQ(Verify(c.onSm2, c.onSm2 ? "sm3" : "sha256", message, sig, &out), 0) << out;
        }
        EXPECT_EQ(g_refreshes, c.refreshes);
        // Slot 24's restart reaches the dialog as an update of its countdown
        // (RSA shows no dialog: nothing to update).
        const std::vector<tagBlkUiParam> shown = uistubtest::Captured(ui.dir + "/cap", UI_CTRL_UPDATE);
        ASSERT_EQ(shown.size(), updates + (c.onSm2 ? static_cast<size_t>(c.refreshes) : 0));
        if (c.onSm2 && c.refreshes) {
            u32 kind = 0, timeout = 0, deadline = 0;
            std::memcpy(&kind, shown.back().payload + FAT_PAYLOAD_KIND, 4);
            std::memcpy(&timeout, shown.back().payload + FAT_PAYLOAD_TIMEOUT, 4);
            std::memcpy(&deadline, shown.back().payload + FAT_PAYLOAD_DEADLINE, 4);
            EXPECT_EQ(kind, 1u);
            EXPECT_EQ(timeout, 90u);
            EXPECT_NE(deadline, 0u);
        }
        const std::string trace = vt.Ctl({"trace", "--serial", serial});
        // The first form asks for the result with the time-out's code (90 s).
        EXPECT_EQ(trace.find("80 38 02 5A") != std::string::npos, c.member == poll && c.event) << trace;
        // A confirmation the dialog ended is ended on the card too.
        EXPECT_EQ(trace.find("80 38 02 00") != std::string::npos, c.event == nullptr) << trace;
        EXPECT_EQ(ClosedDialogs(++closed, 100), closed) << "the dialog was closed";
    }
    // The card is free for the next signing.
    std::ofstream(ui.dir + "/script") << fate2e::kConfirmScript;
    Fault("sign-confirm", "908C");
    Fault("press", "press");
    const BlkSignDescTag d = Describe(message, QV_HASH_SM3, true, 0, false);
    Bytes sig;
    ASSERT_EQ(Sign(sm2, d, &sig), 0u);
    std::string out;
    EXPECT_EQ(Verify(true, "sm3", message, sig, &out), 0) << out;
}

}  // namespace
