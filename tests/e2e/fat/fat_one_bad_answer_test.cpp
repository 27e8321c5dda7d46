// One bad card answer to a FAT token's common calls, end to end against
// vtoken's FAT card: each card command a call sends (as vtoken's trace shows
// it, so the rows follow the code) is answered once with a refusal or cut
// short, and the call answers an error or exactly what the token holds; the
// same program's next call, with no fault, answers what the token holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatToken.h"
#include "fat_e2e_support.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace {

using Bytes = std::vector<u8>;

// The answers each command gets: two refusals, and its data cut to nothing
// and to lengths one byte short of the answers these calls get (a 4-byte
// version item, an 8-byte PIN item, 13 bytes of capability, 64 bytes of an
// SM2 signature or 68 of its public key, 128 of an RSA-1024 signature).
const std::vector<std::string> kRefusals = {"6F00", "6985"};
const std::vector<int> kCuts = {0, 3, 7, 12, 63, 67, 127};

struct Call {
    const char* name;
    std::function<void()> prepare;   // what makes the call go to the card as a new program's would
    std::function<u32(Bytes*)> run;  // the call, and what it answered
    std::function<bool(const Bytes& got, const Bytes& sound)> same = [](const Bytes& a, const Bytes& b) { return a == b; };
    std::vector<std::string> refusals = kRefusals;
    std::vector<int> cuts = kCuts;
};

class FatOneBadAnswer : public fate2e::FatCardTest {
protected:
    FatOneBadAnswer() : FatCardTest("fatbad") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn([](BlkProductCfgTag& p) {
            p.devCfg.tableId = fate2e::OwnTableId(0x0E000000u);
            p.singleKeyUsage = 0;
        }));
        rsa = Container("rsa");
        sm2 = Container("sm2");
        ASSERT_EQ(XSlotCntGenKey(rsa, 2, 1, 1024, 0, nullptr), 0u);
        ASSERT_EQ(XSlotCntGenKey(sm2, 2, 2, 256, 0, nullptr), 0u);
        sm2Key = PublicKey(sm2, 2);
        ASSERT_EQ(sm2Key.keyType, QV_ASYM_SM2);
    }

    u32 rsa = 0, sm2 = 0;
    BlkAsymKeyTag sm2Key{};

    // What the image keeps of the token (token information, PIN counters,
    // container table, public keys) is dropped, as in a program that has
    // read nothing yet.
    void Forget()
    {
        EXPECT_EQ(Locked([&]() -> QvErrorCode {
                      BlkFatTokenCtxTag* ctx = nullptr;
                      QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx);
                      if (rc) return rc;
                      FatImageHead(ctx)->cacheFlags = 0;
                      for (u32 k = 1; k <= 8; ++k) FatImageDropPubKey(ctx, k);
                      return 0;
                  }),
                  0u);
    }

    u32 Sign(u32 cnt, u32 hashAlg, const Bytes& digest, Bytes* sig)
    {
        u32 h = 0;
        if (u32 rc = XSlotHashInit(slot, hashAlg, &h)) return rc;
        u32 rc = XSlotHashSetValue(h, digest.data());
        u8 out[512];
        u32 len = sizeof out;
        if (rc == 0) rc = XSlotCntSignHash(cnt, 2, h, out, &len, nullptr, nullptr);
        XSlotHashRelease(h);
        sig->assign(out, out + (rc == 0 ? len : 0));
        return rc;
    }

    // The card commands (INS, with the item of 80 33) the trace since the
    // last one shows, but the secure channel's own.
    std::set<std::string> Traced()
    {
        std::istringstream lines(vt.Ctl({"trace", "--serial", serial}));
        std::set<std::string> keys;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string kind, cla, ins, p1, p2, lc, tag;
            if (!(words >> kind >> cla >> ins >> p1 >> p2 >> lc)) continue;
            if (kind != "plain" && kind != "wrapped") continue;
            if (ins == "C0" || ins == "A6") continue;  // the engine's collections of an answer
            words >> tag;
            keys.insert(ins + (tag.rfind("tag=", 0) == 0 ? "." + tag.substr(4) : ""));
        }
        return keys;
    }

    void Rows(const Call& c)
    {
        SCOPED_TRACE(c.name);
        c.prepare();
        Traced();
        Bytes sound;
        ASSERT_EQ(c.run(&sound), 0u) << "the call without a fault";
        const std::set<std::string> keys = Traced();
        ASSERT_FALSE(keys.empty()) << "the call sends card commands";
        struct Bad {
            std::string kind, arg;
        };
        for (const std::string& key : keys) {
            std::vector<Bad> bad;
            for (const std::string& sw : c.refusals) bad.push_back({"fail-command", key + "=" + sw});
            for (int n : c.cuts) bad.push_back({"cut-command", key + "=" + std::to_string(n)});
            for (const Bad& b : bad) {
                SCOPED_TRACE(b.kind + " " + b.arg);
                c.prepare();
                ASSERT_NO_FATAL_FAILURE(Fault(b.kind, b.arg));
                Bytes got;
                const u32 rc = c.run(&got);
                if (rc == 0) {
                    EXPECT_TRUE(c.same(got, sound)) << "success with something else than the token holds";
                }
                EXPECT_NE(rc, SLOT_ERR_NOT_FOUND) << "what is there is not missing";
                EXPECT_NE(rc, SLOT_ERR_MISSING) << "what is there is not missing";
                c.prepare();
                Bytes again;
                EXPECT_EQ(c.run(&again), 0u) << std::hex << "the next call";
                EXPECT_TRUE(c.same(again, sound)) << "the next call answers what the token holds";
            }
        }
    }
};

TEST_F(FatOneBadAnswer, TokenInformation)
{
    Rows({"token information", [this] { Forget(); },
          [this](Bytes* out) {
              BlkTokenInfoTag info;
              SlotTokenInfoPrepare(&info);
              const u32 rc = XSlotGetTokenInfo(slot, &info);
              const u8* p = reinterpret_cast<const u8*>(&info);
              out->assign(p, p + sizeof info);
              return rc;
          }});
}

TEST_F(FatOneBadAnswer, PublicKeysAndContainers)
{
    Rows({"a container's public keys", [this] { Forget(); },
          [this](Bytes* out) {
              u32 found = 0;
              u32 rc = XSlotCntFind(slot, "sm2", &found);
              if (rc == 0 && found != sm2) return 0xBADu;
              BlkAsymKeyTag a, b;
              std::memset(&a, 0, sizeof a);
              std::memset(&b, 0, sizeof b);
              if (rc == 0) rc = XSlotCntReadPubKey2(sm2, 2, &a);
              if (rc == 0) rc = XSlotCntReadPubKey2(rsa, 2, &b);
              const u8* pa = reinterpret_cast<const u8*>(&a);
              const u8* pb = reinterpret_cast<const u8*>(&b);
              out->assign(pa, pa + sizeof a);
              out->insert(out->end(), pb, pb + sizeof b);
              return rc;
          }});
}

// A new program attaches the token (its version, capability, capacity,
// identification, device items and PIN counters) and reads the file system
// into an image another program left stale: it lists the files or fails,
// and the program after it lists them.
TEST_F(FatOneBadAnswer, ANewProgramAttachesAndListsTheFiles)
{
    Call c{"a new program's listing",
           [this] {
               EXPECT_EQ(Locked([&]() -> QvErrorCode {
                             BlkFatTokenCtxTag* ctx = nullptr;
                             QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx);
                             if (rc == 0) FatImageHead(ctx)->stamp = 0;  // nobody has used it for a while
                             return rc;
                         }),
                         0u);
           },
           [](Bytes* out) -> u32 {
               std::string text;
               testspawn::Run({FAT_PEER, "list"}, &text);
               out->assign(text.begin(), text.end());
               return text.rfind("rc=0 ", 0) == 0 ? 0 : 1;
           }};
    // A program whose attach failed waits its few seconds for the token
    // before it gives up: one refusal and the answer cut to nothing for each
    // command here (the cuts one byte short of each of these items are the
    // driver's tests').
    c.refusals = {"6F00"};
    c.cuts = {0};
    Rows(c);
}

TEST_F(FatOneBadAnswer, RsaSignature)
{
    // RSA PKCS#1 v1.5 is deterministic: the signature is the token's answer.
    const Bytes digest(32, 0x5C);
    Rows({"an RSA-1024 signature", [] {}, [&](Bytes* sig) { return Sign(rsa, QV_HASH_SHA256, digest, sig); }});
}

TEST_F(FatOneBadAnswer, Sm2Signature)
{
    const Bytes digest(32, 0x3A);
    Rows({"an SM2 signature", [] {}, [&](Bytes* sig) { return Sign(sm2, QV_HASH_SM3, digest, sig); },
          [&](const Bytes& got, const Bytes&) {
              return got.size() == 64 && QvSm2Verify(sm2Key.sm2.x, sm2Key.sm2.y, digest.data(), got.data(),
                                                      got.data() + 32) == 0;
          }});
}

// A key pair generated again into a container, the card's answer to the
// generation refused or cut: the card may have made the new pair, and the
// same program then reads the container's public key as a program that has
// read nothing yet (nothing kept of the old key stands in for it).
TEST_F(FatOneBadAnswer, AGenerationWhoseAnswerIsLostIsReadAgain)
{
    auto key = [&](BlkAsymKeyTag* out) {
        std::memset(out, 0, sizeof *out);
        return XSlotCntReadPubKey2(sm2, 2, out);
    };
    BlkAsymKeyTag before;
    ASSERT_EQ(key(&before), 0u);  // kept by the image from here on
    // Refused; its data (an SM2 public key of 68 bytes) cut to nothing and
    // one byte short; its answer lost on the way back.
    const std::pair<const char*, const char*> faults[] = {
        {"fail-command", "46=6F00"}, {"cut-command", "46=0"}, {"cut-command", "46=67"}, {"lose-answer", "46"}};
    for (const auto& [kind, arg] : faults) {
        SCOPED_TRACE(arg);
        ASSERT_NO_FATAL_FAILURE(Fault(kind, arg));
        const u32 rc = XSlotCntGenKey(sm2, 2, 2, 256, 0, nullptr);
        BlkAsymKeyTag same, fresh;
        ASSERT_EQ(key(&same), 0u) << std::hex << "the generation answered " << rc;
        Forget();
        ASSERT_EQ(key(&fresh), 0u);
        EXPECT_EQ(std::memcmp(&same, &fresh, sizeof same), 0)
            << std::hex << "the generation answered " << rc << ": the same program reads another key than the card's";
        if (rc == 0) {
            EXPECT_NE(std::memcmp(&same, &before, sizeof same), 0) << "a success leaves the new key";
        }
        before = fresh;
    }
}

}  // namespace
