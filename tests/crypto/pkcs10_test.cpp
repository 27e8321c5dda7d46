// PKCS#10 requests: ours checked by `openssl req -verify`, OpenSSL's read by us.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QvAsymKey.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvHash.h"
#include "QvP10.h"
#include "QvSettings.h"
#include "asym_test_util.h"

using namespace asymtest;

namespace {

// Builds PKCS#10 requests with fresh keys and has both `openssl req` and QvP10ParseRequest read
// them. SignedRequest takes the route a caller would: make the request info, sign exactly those
// bytes, then wrap info and signature into the request, with a size query before each build. The
// other tests read requests that OpenSSL made, locate the info inside a request, and check the
// order in which the step-by-step builder accepts its parts.
BlkAsymKeyTag Sm2Key()
{
    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    // Type and length are set by hand because QvSm2GenKey is given only the three number fields.
    k.keyType = QV_ASYM_SM2;
    k.keyLen = 32;
    EXPECT_EQ(QvSm2GenKey(k.sm2.d, k.sm2.x, k.sm2.y), 0u);
    return k;
}

BlkAsymKeyTag RsaKey()
{
    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    k.keyType = QV_ASYM_RSA;
    // The length is in bytes, so this is a 1024-bit key. Type and length must be in place before
    // the call, which gets nothing else to tell it what to generate.
    k.keyLen = 128;
    EXPECT_EQ(QvAsymGenKeyPair(&k), 0u);
    return k;
}

// Info, signature on it, whole request.
Bytes SignedRequest(const BlkAsymKeyTag& key, const BlkAsymKeyTag* second, u32 hash, const char* dn)
{
    u32 len = 0;
    EXPECT_EQ(QvP10MakeRequestInfo(&key, second, dn, nullptr, &len), 0u);
    Bytes info(len);
    EXPECT_EQ(QvP10MakeRequestInfo(&key, second, dn, info.data(), &len), 0u);
    u8 sig[512];
    u32 sigLen = sizeof(sig);
    // The signature covers the encoded info byte for byte, so the same buffer must go into the
    // request; a fresh encoding that differed anywhere would not verify.
    EXPECT_EQ(QvAsymSignMsg(&key, hash, info.data(), len, sig, &sigLen), 0u);
    u32 reqLen = 0;
    // The signature goes in without its length, so the buffer must hold a complete signature for
    // the key named in the info.
    EXPECT_EQ(QvP10BuildSignedRequest(info.data(), len, sig, hash, nullptr, &reqLen), 0u);
    Bytes req(reqLen);
    EXPECT_EQ(QvP10BuildSignedRequest(info.data(), len, sig, hash, req.data(), &reqLen), 0u);
    return req;
}

TEST(Pkcs10, OpensslVerifiesOurRequests)
{
    TempDir dir;
    const BlkAsymKeyTag rsa = RsaKey();
    const BlkAsymKeyTag sm2 = Sm2Key();
    struct {
        const char* name;
        const BlkAsymKeyTag* key;
        const BlkAsymKeyTag* second;
        u32 hash;
        // Extra options for openssl, starting with a space because they are joined directly to
        // -noout. SM2 hashes a signer ID along with the message, so the verifier must be given the
        // ID used for signing.
        const char* vfy;
    } cases[] = {
        {"rsa", &rsa, nullptr, QV_HASH_SHA256, ""},
        {"rsa2", &rsa, &sm2, QV_HASH_SHA256, ""},
        {"sm2", &sm2, nullptr, QV_HASH_SM3, " -vfyopt distid:1234567812345678"},
        {"sm2b", &sm2, &rsa, QV_HASH_SM3, " -vfyopt distid:1234567812345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes req = SignedRequest(*c.key, c.second, c.hash, "CN=qv test,O=Quorv,C=CN");
        const std::string f = dir.File(c.name);
        WriteFile(f, req);
        EXPECT_TRUE(Shell("openssl req -inform DER -in " + f + " -verify -noout" + c.vfy));
        // And we read it back, second key included.
        BlkAsymKeyTag key, second;
        char dn[256];
        u32 dnLen = sizeof(dn);
        ASSERT_EQ(QvP10ParseRequest(req.data(), static_cast<int>(req.size()), &key, &second, dn, &dnLen), 0u);
        EXPECT_EQ(key.keyType, c.key->keyType);
        if (c.second) {
            EXPECT_EQ(second.keyType, c.second->keyType);
            // SM2 and RSA keys keep their numbers in different members of the key, so the type
            // decides what to compare. Only public parts are compared, as a request carries no
            // private key.
            if (c.second->keyType == QV_ASYM_SM2) {
                EXPECT_EQ(ToHex(second.sm2.x, 32), ToHex(c.second->sm2.x, 32));
                EXPECT_EQ(ToHex(second.sm2.y, 32), ToHex(c.second->sm2.y, 32));
            } else {
                EXPECT_EQ(ToHex(second.rsa.modulus, 128), ToHex(c.second->rsa.modulus, 128));
            }
        }
        // A changed byte in the info breaks the signature.
        Bytes bad = req;
        // The flipped bit may break the encoding or only the signature, so any non-zero code is
        // accepted.
        bad[bad.size() / 3] ^= 1;
        dnLen = sizeof(dn);
        EXPECT_NE(QvP10ParseRequest(bad.data(), static_cast<int>(bad.size()), &key, nullptr, dn, &dnLen), 0u);
    }
}

TEST(Pkcs10, ChallengeIsWrappedInItsSet)
{
    TempDir dir;
    const BlkAsymKeyTag rsa = RsaKey();
    const BlkAsymKeyTag sm2 = Sm2Key();
    const Bytes req = SignedRequest(rsa, &sm2, QV_HASH_SHA256, "CN=attr");
    WriteFile(dir.File("r"), req);
    // The text dump shows the challenge only if OpenSSL can decode the attribute, so finding the
    // string also checks how it is encoded.
    ASSERT_TRUE(Shell("openssl req -inform DER -in " + dir.File("r") + " -noout -text -out " + dir.File("t")));
    const Bytes text = ReadFile(dir.File("t"));
    const std::string s(text.begin(), text.end());
    EXPECT_NE(s.find(QV_P10_CHALLENGE_DEFAULT), std::string::npos) << s;
}

TEST(Pkcs10, ChallengeComesFromTheSettings)
{
    TempDir dir;
    // This process's settings, plus a challenge of our own.
    const std::string before = QvSettingsPath();
    // The current settings are copied whole so that the others stay in force. The added line
    // starts with a newline in case the file does not end with one.
    Bytes text = ReadFile(before);
    const std::string extra = "\np10.challenge = Zx9Qw2\n";
    text.insert(text.end(), extra.begin(), extra.end());
    WriteFile(dir.File("settings"), text);
    setenv("TOKENP11_SETTINGS", dir.File("settings").c_str(), 1);
    // Changing the variable is not enough; the settings have to be read again from the new path.
    QvSettingsReload();
    const BlkAsymKeyTag rsa = RsaKey();
    const BlkAsymKeyTag sm2 = Sm2Key();
    const Bytes req = SignedRequest(rsa, &sm2, QV_HASH_SHA256, "CN=setting");
    // Restored before the first ASSERT that follows. Leaving early with the variable still set
    // would point later tests at a file in this test's temporary directory.
    setenv("TOKENP11_SETTINGS", before.c_str(), 1);
    QvSettingsReload();
    WriteFile(dir.File("r"), req);
    ASSERT_TRUE(Shell("openssl req -inform DER -in " + dir.File("r") + " -verify -noout -text -out " + dir.File("t")));
    const Bytes out = ReadFile(dir.File("t"));
    const std::string s(out.begin(), out.end());
    EXPECT_NE(s.find("Zx9Qw2"), std::string::npos) << s;
    // The configured challenge must replace the default, not stand beside it.
    EXPECT_EQ(s.find(QV_P10_CHALLENGE_DEFAULT), std::string::npos) << s;
}

TEST(Pkcs10, OpensslRequestsParse)
{
    TempDir dir;
    struct {
        const char* name;
        const char* args;
        u32 type;
    } cases[] = {
        {"rsa", "-newkey rsa:1024", QV_ASYM_RSA},
        {"ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1", QV_ASYM_PRIME256V1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = dir.File(c.name);
        ASSERT_TRUE(Shell(std::string("openssl req -new ") + c.args + " -nodes -keyout " + f + ".key -subj /CN=peer/O=Org" +
                          " -outform DER -out " + f));
        const Bytes req = ReadFile(f);
        BlkAsymKeyTag key;
        char dn[256];
        u32 dnLen = sizeof(dn);
        ASSERT_EQ(QvP10ParseRequest(req.data(), static_cast<int>(req.size()), &key, nullptr, dn, &dnLen), 0u);
        EXPECT_EQ(key.keyType, c.type);
        // Only the name itself is looked for, which leaves the layout of the DN string open.
        EXPECT_NE(std::string(dn).find("peer"), std::string::npos) << dn;
    }
}

// Where the CertificationRequestInfo of a request sits: behind the request's
// header, as long as the info that was signed.
TEST(Pkcs10, InfoSpanOfARequest)
{
    const BlkAsymKeyTag key = RsaKey();
    const Bytes req = SignedRequest(key, nullptr, QV_HASH_SHA256, "CN=span,O=Org");
    u32 infoLen = 0;
    // The same key and DN give the length of the info that was signed, to compare with the span
    // found in the tree.
    ASSERT_EQ(QvP10MakeRequestInfo(&key, nullptr, "CN=span,O=Org", nullptr, &infoLen), 0u);
    BlkBerTreeTag* tree = nullptr;
    ASSERT_EQ(QvBerTreeDeflat(req.data(), static_cast<u32>(req.size()), &tree), 0u);
    int head = 0, span = 0;
    ASSERT_EQ(QvP10GetInfoSpan(tree, &head, &span), 0u);
    // The request is longer than 255 bytes, so its length takes two bytes after 82. The header is
    // then 4 bytes, and the info, itself a SEQUENCE, starts at offset 4.
    EXPECT_EQ(head, 4) << "30 82 and two length bytes";
    EXPECT_EQ(span, static_cast<int>(infoLen));
    EXPECT_EQ(req[static_cast<size_t>(head)], 0x30);
    EXPECT_EQ(QvP10GetInfoSpan(tree, nullptr, &span), QV_ERR_INVALID_PARAM);
    QvBerTreeFree(tree);

    BlkBerTreeTag* empty = nullptr;
    // A SEQUENCE without children is a valid tree but has no info to point at, which is a data
    // error and not an argument error.
    ASSERT_EQ(QvBerTreeNew(0x30, 0, nullptr, &empty), 0u);
    EXPECT_EQ(QvP10GetInfoSpan(empty, &head, &span), QV_ERR_INVALID_DATA);
    QvBerTreeFree(empty);
}

TEST(Pkcs10, BuilderStatesAndArguments)
{
    const BlkAsymKeyTag rsa = RsaKey();
    u32 len = 0;
    EXPECT_EQ(QvP10MakeRequestInfo(&rsa, nullptr, "CN=a", nullptr, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvP10MakeRequestInfoEx(2, &rsa, nullptr, "CN=a", nullptr, &len), QV_ERR_INVALID_PARAM);
    BlkAsymKeyTag odd = rsa;
    // 192 bytes means a 1536-bit RSA key, a size the builder refuses. The refusal must leave the
    // builder usable, because the good key is set on it below.
    odd.keyLen = 192;
    BlkP10ReqTag* req = nullptr;
    ASSERT_EQ(QvP10ReqNew(&req), 0u);
    EXPECT_EQ(QvP10ReqSetKey(req, &odd), QV_ERR_INVALID_PARAM);
    u8 sig[128] = {};
    // The signature is refused while subject and key are missing.
    EXPECT_EQ(QvP10ReqSetSignature(req, sig, QV_HASH_SHA256), QV_ERR_WRONG_STATE);
    ASSERT_EQ(QvP10ReqSetSubject(req, "CN=b"), 0u);
    ASSERT_EQ(QvP10ReqSetKey(req, &rsa), 0u);
    // With subject and key set, the info can be had but the signed request cannot: the signature
    // has to be added in between.
    EXPECT_EQ(QvP10ReqGetSignedRequest(req, nullptr, &len), QV_ERR_WRONG_STATE);
    EXPECT_EQ(QvP10ReqGetInfo(req, nullptr, &len), 0u);
    QvP10ReqFree(req);
    // SM2 signs only with SM3.
    const BlkAsymKeyTag sm2 = Sm2Key();
    ASSERT_EQ(QvP10MakeRequestInfo(&sm2, nullptr, "CN=c", nullptr, &len), 0u);
    Bytes info(len);
    ASSERT_EQ(QvP10MakeRequestInfo(&sm2, nullptr, "CN=c", info.data(), &len), 0u);
    // The value of the signature does not matter, as the hash has to be refused for the SM2 key
    // found in the info.
    u8 sig64[64] = {1};
    EXPECT_EQ(QvP10BuildSignedRequest(info.data(), len, sig64, QV_HASH_SHA256, nullptr, &len), QV_ERR_INVALID_PARAM);
    // Garbage never crashes the reader.
    const Bytes junk = Random(200, 5);
    BlkAsymKeyTag key;
    char dn[64];
    u32 dnLen = sizeof(dn);
    EXPECT_NE(QvP10ParseRequest(junk.data(), 200, &key, nullptr, dn, &dnLen), 0u);
}

}  // namespace
