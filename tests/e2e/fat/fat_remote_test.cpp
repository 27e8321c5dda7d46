// The FAT remote operations end to end against vtoken's FAT card, with hook
// members installed by the test as an edition would install its own: the
// remote-authentication parameters (a fresh card challenge and the card
// serial), the remote unblock (80 2C 01: the issuer's SM2 signature over
// those parameters and the new user PIN under the default one) and the
// remote format (item 88 3E5F with the signature).  The remote issuer is
// played here with OpenSSL; vtoken checks the signature with its own.  The
// tokenui stand-in serves the dialogs; a second process reads back what the
// card holds.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/QvScopedOverride.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatToken.h"
#include "fat_e2e_support.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "tests/support/hex.h"
#include "tests/support/spawn.h"

namespace {

using Bytes = std::vector<u8>;
using fate2e::kUserPin;

const u8* B(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// ---- the members an edition would install --------------------------------------------------

// Slot 20: what the issuer signs, a fresh 16-byte card challenge followed by
// the 8-byte card serial.
constexpr u32 kParamsLen = 24;
u32 IssuerParams(u32 slot, u8* buffer, u32, u32* outLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (u32 rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (ctx->serialLen != 8) return SLOT_ERR_PARAM;
    const u32 room = *outLen;
    *outLen = kParamsLen;
    if (!buffer) return 0;
    if (room < kParamsLen) return SLOT_ERR_OUTPUT_SMALL;
    if (u32 rc = FatTokenGetHooks()->GetRandom(slot, 1, buffer, 16)) return rc;
    std::memcpy(buffer + 16, ctx->serial, 8);
    return 0;
}

// Slot 22: 80 2C 01 code, C0 the signature (data A of the block), C1 the new
// user PIN under the default one and its MAC chained from the challenge
// (the first bytes of data B, the parameters the issuer signed).
u32 IssuerUnblock(u32, u32 ref, u8 code, const BlkRemoteAuthTag* block, const u8* value, u32 valueLen,
                  const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (ref != FAT_PIN_REF_USER || valueLen != 16 || newLen != 16 || block->dataALen != 64 || block->dataBLen < 8)
        return SLOT_ERR_PARAM;
    Bytes c(20);
    u32 n = 16;
    if (u32 rc = QvSymmEncEcb(QV_SYMM_3DES_2KEY, value, newPin, 16, c.data(), &n)) return rc;
    n = 4;
    if (u32 rc = QvSymmMac(QV_SYMM_3DES_2KEY, value, block->dataB, c.data(), 16, c.data() + 16, &n)) return rc;
    Bytes apdu = {0x80, 0x2C, 0x01, code, 3 + 64 + 3 + 20, 0xC0, 0x00, 0x40};
    apdu.insert(apdu.end(), block->dataA, block->dataA + 64);
    apdu.insert(apdu.end(), {0xC1, 0x00, 0x14});
    apdu.insert(apdu.end(), c.begin(), c.end());
    if (*cmdLen < apdu.size()) return SLOT_ERR_OUTPUT_SMALL;
    std::memcpy(cmd, apdu.data(), apdu.size());
    *cmdLen = static_cast<u32>(apdu.size());
    return 0;
}

// Slot 21: 80 33 00 00 45, item 88 with 3E 5F, the code and the signature,
// through hook slot 0; the card's answer into out.
u32 IssuerFormat(u32 slot, u8 code, const BlkRemoteAuthTag* block, const BlkInitTokenParamTag*, u8* out, u32* outLen)
{
    if (block->dataALen != 64) return SLOT_ERR_PARAM;
    Bytes apdu = {0x80, 0x33, 0x00, 0x00, 2 + 67, 0x88, 67, 0x3E, 0x5F, code};
    apdu.insert(apdu.end(), block->dataA, block->dataA + 64);
    return FatTokenGetHooks()->Transmit(slot, apdu.data(), static_cast<u32>(apdu.size()), out, outLen);
}

// ---- the remote issuer, with OpenSSL ----------------------------------------------------------

struct Issuer {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ~Issuer() { EVP_PKEY_free(key); }

    // X || Y in hex, for the card.
    std::string PublicHex() const
    {
        u8 point[65];
        size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) != 1 || n != 65)
            return "";
        return testhex::ToHex(Bytes(point + 1, point + 65));
    }
    // r || s over the message: SM3 over Z of the default id first, or the
    // SHA-256 digest signed as it stands.
    Bytes Sign(const Bytes& message, bool sm3) const
    {
        Bytes der(128);
        size_t n = der.size();
        if (sm3) {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
            EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
            EVP_MD_CTX_set_pkey_ctx(md, pctx);
            const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                            EVP_DigestSign(md, der.data(), &n, message.data(), message.size()) == 1;
            EVP_MD_CTX_free(md);
            EVP_PKEY_CTX_free(pctx);
            if (!ok) return {};
        } else {
            u8 digest[32];
            unsigned dn = 0;
            EVP_Digest(message.data(), message.size(), digest, &dn, EVP_sha256(), nullptr);
            EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
            const bool ok = EVP_PKEY_sign_init(pctx) == 1 && EVP_PKEY_sign(pctx, der.data(), &n, digest, dn) == 1;
            EVP_PKEY_CTX_free(pctx);
            if (!ok) return {};
        }
        const u8* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
        if (!sig) return {};
        Bytes rs(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return rs;
    }
};

class FatRemoteE2e : public fate2e::FatCardTest {
protected:
    FatRemoteE2e() : FatCardTest("fatremoteui", 20000) {}

    Issuer issuer;
    Bytes params, signature;
    BlkRemoteAuthTag block{};

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        ASSERT_NO_FATAL_FAILURE(Attach());
        ASSERT_NO_FATAL_FAILURE(StartStandIn());
        ASSERT_FALSE(issuer.PublicHex().empty());
        Fault("remote-issuer-key", issuer.PublicHex());
    }

    size_t Dialogs(size_t expect = 0) { return ClosedDialogs(expect, 100); }

    // The parameters from the card, and the issuer's answer over them as the
    // block (kind 0) the caller passes on.
    void Authorise(bool sm3 = true)
    {
        params.assign(64, 0);
        u32 len = static_cast<u32>(params.size());
        ASSERT_EQ(XSlotGetRemoteAuthParam(slot, 1u, params.data(), &len, static_cast<void*>(nullptr)), 0u);
        ASSERT_EQ(len, kParamsLen);
        params.resize(len);
        Sign(sm3);
    }
    void Sign(bool sm3 = true)
    {
        signature = issuer.Sign(params, sm3);
        ASSERT_EQ(signature.size(), 64u);
        block = BlkRemoteAuthTag{};
        block.kind = 0;
        block.hashAlg = sm3 ? QV_HASH_SM3 : QV_HASH_SHA256;
        block.dataA = signature.data();
        block.dataALen = 64;
        block.dataB = params.data();
        block.dataBLen = static_cast<u32>(params.size());
    }
    u32 Unblock(const std::string& newPin)
    {
        return XSlotUnblockPinRemote(slot, &block, 1u, B(newPin), L(newPin), static_cast<void*>(nullptr));
    }
    u32 Init()
    {
        BlkInitTokenParamTag p{};
        p.labelLen = kInitTokenNoLength;
        p.pinLen = kInitTokenNoLength;
        return XSlotInitTokenRemote(slot, &block, &p, 0u, 0u);
    }
    u32 Remaining(u32 type = 1u)
    {
        u32 maxTries = 0, remaining = 0, isDefault = 0;
        EXPECT_EQ(XSlotGetPinInfo(slot, type, &maxTries, &remaining, &isDefault), 0u);
        return remaining;
    }
    // The second process's answer.
    std::string Peer(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{FAT_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        testspawn::Run(argv, &out);
        return out;
    }
};

auto RemoteMembers = [](BlkFatTokenHooksTag& t) {
    t.RemoteAuthParamHook = IssuerParams;
    t.BuildRemoteUnblockCmd = IssuerUnblock;
    t.InitTokenRemoteHook = IssuerFormat;
};

// A blocked user PIN comes back under the issuer's signature over a fresh
// challenge; a tampered or stale signature changes nothing (and costs the
// SO PIN nothing).  On success the dialog came and went, the counters are
// full, the mark is gone and another process proves the new PIN.
TEST_F(FatRemoteE2e, TheIssuersSignatureUnblocksTheUserPin)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), RemoteMembers);
    for (u32 left = 5;; --left) {
        ASSERT_EQ(Verify("99999999"), QV_SW_PIN_RETRY | left);
        if (left == 0) break;
    }
    ASSERT_TRUE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
    const std::string fresh = "24682468";

    ASSERT_NO_FATAL_FAILURE(Authorise());
    signature[10] ^= 0x01;
    EXPECT_EQ(Unblock(fresh), QvCardStatus(0x6982)) << "a tampered signature";
    ASSERT_NO_FATAL_FAILURE(Authorise());
    const Bytes stale = signature;
    ASSERT_NO_FATAL_FAILURE(Authorise());
    block.dataA = stale.data();
    EXPECT_EQ(Unblock(fresh), QvCardStatus(0x6982)) << "a signature over an earlier challenge";
    EXPECT_EQ(Verify(fresh), QV_SW_BLOCKED);
    EXPECT_EQ(Remaining(2u), 6u) << "the SO PIN was never involved";

    const size_t dialogs = Dialogs();
    ASSERT_NO_FATAL_FAILURE(Authorise());
    ASSERT_EQ(Unblock(fresh), 0u);
    EXPECT_EQ(Dialogs(dialogs + 1), dialogs + 1);
    EXPECT_EQ(Remaining(), 6u);
    EXPECT_FALSE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
    EXPECT_EQ(Peer({"changepin", fresh, "13571357"}), "rc=0\n");

    // The SHA-256 form of the signature serves as well.
    ASSERT_NO_FATAL_FAILURE(Authorise(false));
    ASSERT_EQ(Unblock("11223344"), 0u);
    EXPECT_EQ(Verify("13571357"), QV_SW_PIN_RETRY | 5);
    EXPECT_EQ(Verify("11223344"), 0u);
}

// With the card asking for a press (908D): a cancel on the token leaves the
// PIN as it was, a press unblocks.
TEST_F(FatRemoteE2e, TheRemoteUnblockWaitsForThePress)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), RemoteMembers);
    Fault("confirm", "2C");
    Fault("press", "cancel");
    ASSERT_NO_FATAL_FAILURE(Authorise());
    EXPECT_EQ(Unblock("24682468"), SLOT_ERR_CANCELLED);
    EXPECT_EQ(Dialogs(1), 1u);
    EXPECT_EQ(Verify(kUserPin), 0u) << "unchanged";
    Fault("press", "press");
    ASSERT_NO_FATAL_FAILURE(Authorise());
    EXPECT_EQ(Unblock("24682468"), 0u);
    EXPECT_EQ(Dialogs(2), 2u);
    Fault("confirm", "");
    EXPECT_EQ(Verify("24682468"), 0u);
}

// The remote initialisation formats the card only under a good signature
// and a press, then reads the token again: the earlier file is gone, the
// default PIN holds and another process lists the new file system.
TEST_F(FatRemoteE2e, TheIssuersSignatureFormatsTheCardAndTheTokenIsReadAgain)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), RemoteMembers);
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), 0u);
    ASSERT_EQ(XSlotChangePin(slot, 1u, B(kUserPin), L(kUserPin), B(std::string("13572468")), 8u), 0u);
    ASSERT_EQ(Peer({"list"}), "rc=0 files=3\n");

    ASSERT_NO_FATAL_FAILURE(Authorise());
    signature[63] ^= 0x80;
    EXPECT_EQ(Init(), QvCardStatus(0x6982));
    Fault("confirm", "33");
    Fault("press", "cancel");
    ASSERT_NO_FATAL_FAILURE(Authorise());
    EXPECT_EQ(Init(), SLOT_ERR_CANCELLED);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), SLOT_ERR_FILE_EXISTS) << "nothing formatted";
    EXPECT_EQ(Verify("13572468"), 0u);

    const size_t dialogs = Dialogs();
    Fault("press", "press");
    ASSERT_NO_FATAL_FAILURE(Authorise());
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Dialogs(dialogs + 1), dialogs + 1);
    EXPECT_EQ(Peer({"list"}), "rc=0 files=2\n") << "the token information and the container table";
    Fault("confirm", "");
    EXPECT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), 0u) << "the old file went with the format";
    EXPECT_EQ(Verify(kUserPin), 0u) << "the card's default PINs again";
    EXPECT_TRUE(TokenFlags() & FAT_FLAG_PIN_TO_BE_CHANGED);
}

}  // namespace
