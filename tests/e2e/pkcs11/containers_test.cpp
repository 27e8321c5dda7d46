// A token whose application holds hundreds of key containers, through
// PKCS#11: a key pair whose id is a 20-byte hash (as NSS gives, so the pair
// takes a container of its own) is made after the others, every key is
// found from a second process and the new key signs, across the sizes where
// a fixed host buffer once cut the container list; a pair whose container
// would make the list longer than the library reads is refused before
// anything is made.  vtoken fills the application in one step (its
// `containers` setting, each filler with an SM2 signing pair).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvProductCfg.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Tmpl;

// The id a client gives: 20 bytes of a hash, no "#n" ending.
const Bytes kId = {0x3a, 0x91, 0x0c, 0x5e, 0x77, 0x21, 0xd4, 0x08, 0x6b, 0xf2,
                   0x19, 0x40, 0xaa, 0x5d, 0x83, 0x12, 0xc7, 0x6e, 0x2f, 0x94};

// RSA PKCS#1 v1.5 with SHA-256 over msg, checked by OpenSSL with the modulus.
bool OpensslVerifies(const Bytes& modulus, const Bytes& msg, const Bytes& sig)
{
    EVP_PKEY* key = openssltest::RsaPublicKey(modulus, {1, 0, 1});
    EVP_MD_CTX* md = key ? EVP_MD_CTX_new() : nullptr;
    const bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

class P11Containers : public p11test::TokenSession {
protected:
    // The provider's application holds n containers, those missing made by
    // vtoken, with an SM2 signing pair each when asked.
    void Fill(unsigned n, bool withKeys)
    {
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        ASSERT_EQ(vt.FillContainers(serial, cfg->defaultAppName, n, withKeys), 0)
            << "vtoken could not fill the application";
    }

    // An RSA 1024 pair with the client's id.
    CK_RV GenerateRsa(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        const u8 e[] = {1, 0, 1};
        Tmpl pubT, privT;
        pubT.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3);
        privT.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        for (Tmpl* t : {&pubT, &privT}) t->Text(CKA_LABEL, "many").Raw(CKA_ID, kId.data(), kId.size());
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pubT.Get();
        auto b = privT.Get();
        return C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), pub, priv);
    }
};

// A count of containers, and whether vtoken's fillers hold a key each.
struct Count {
    unsigned containers;
    bool fillersHoldKeys;
};

void PrintTo(const Count& c, std::ostream* os)
{
    *os << c.containers << (c.fillersHoldKeys ? " containers with a key each" : " containers, the last with a key");
}

class P11ContainerCounts : public P11Containers, public testing::WithParamInterface<Count> {};

// The new pair's container is the last of the application's; a second
// process finds the private key of every container and signs with the new
// one, and OpenSSL checks the signature.
TEST_P(P11ContainerCounts, EveryKeyIsFoundAndTheLastOneSigns)
{
    const Count count = GetParam();
    ASSERT_NO_FATAL_FAILURE(Fill(count.containers - 1, count.fillersHoldKeys));
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenerateRsa(&pub, &priv), CKR_OK);
    const size_t keys = count.fillersHoldKeys ? count.containers : 1;

    const int status = StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
        Tmpl privateKeys;
        privateKeys.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
        if (Find(privateKeys, s).size() != keys) return 1;
        const auto mine = Find(std::move(privateKeys.Raw(CKA_ID, kId.data(), kId.size())), s);
        if (mine.size() != 1) return 2;
        const Bytes msg = {'t', 'h', 'e', ' ', 'l', 'a', 's', 't', ' ', 'k', 'e', 'y'};
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes sig(128);
        CK_ULONG n = sig.size();
        if (C_SignInit(s, &m, mine[0]) != CKR_OK ||
            C_Sign(s, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n) != CKR_OK || n != 128)
            return 3;
        Bytes modulus(128);
        CK_ATTRIBUTE a{CKA_MODULUS, modulus.data(), modulus.size()};
        if (C_GetAttributeValue(s, mine[0], &a, 1) != CKR_OK || a.ulValueLen != 128) return 4;
        return OpensslVerifies(modulus, msg, sig) ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << "the child's failing step, or 1000 + signal";
}

// 110 / 111 containers of 36 characters: where a 4 KiB answer stopped
// holding the list, each container with a key; 512 / 513: where the list
// stopped at 512 names, the fillers empty (a search of a token with more
// containers than the driver's 128 shared records reads each one again).
INSTANTIATE_TEST_SUITE_P(AcrossTheOldBounds, P11ContainerCounts,
                         testing::Values(Count{110, true}, Count{111, true}, Count{512, false}, Count{513, false}),
                         [](const testing::TestParamInfo<Count>& c) {
                             return std::to_string(c.param.containers) + (c.param.fillersHoldKeys ? "Keyed" : "Empty");
                         });

// A token with more containers than the driver's 128 shared records, and
// past 512 pairs (once the most descriptions a process kept): the first
// search reads each container's information once, and a client that opens a
// session, logs in, searches and closes again for each key, as GnuTLS does,
// then reads nothing more.
class P11ManyContainers : public P11Containers, public testing::WithParamInterface<size_t> {};

TEST_P(P11ManyContainers, ASearchReadsEachContainerOnceAndLoginsReadNothingAgain)
{
    const size_t containers = GetParam();
    ASSERT_NO_FATAL_FAILURE(Fill(static_cast<unsigned>(containers), true));
    Tmpl privateKeys;
    privateKeys.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    vt.Ctl({"trace", "--serial", serial});  // the trace starts here
    ASSERT_EQ(Find(privateKeys).size(), containers);
    const std::string trace = vt.Ctl({"trace", "--serial", serial});
    ASSERT_EQ(trace.find("dropped"), std::string::npos) << "the trace kept every command";
    size_t infos = 0;
    for (size_t at = trace.find(" 80 4A "); at != std::string::npos; at = trace.find(" 80 4A ", at + 1)) ++infos;
    EXPECT_EQ(infos, containers) << "each container's information is read once";

    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    session = 0;
    for (int key = 0; key < 3; ++key) {
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        ASSERT_EQ(C_Login(s, CKU_USER, Pin(), userPin.size()), CKR_OK);
        const long before = vt.Counter(serial, "commands");
        EXPECT_EQ(Find(privateKeys, s).size(), containers);
        EXPECT_EQ(vt.Counter(serial, "commands"), before) << "the search of key " << key;
        ASSERT_EQ(C_CloseSession(s), CKR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(PastTheOldBounds, P11ManyContainers, testing::Values(130, 520));

// With 1771 containers of 36 characters the list holds 65528 of the 65536
// bytes the library reads: a pair that needs a container of its own is
// refused with nothing sent to make the container or the key.
TEST_F(P11Containers, APairPastTheListIsRefusedBeforeAnythingIsMade)
{
    ASSERT_NO_FATAL_FAILURE(Fill(1771, false));
    vt.Ctl({"trace", "--serial", serial});  // the trace starts here
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(GenerateRsa(&pub, &priv), static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(pub, 0u);
    EXPECT_EQ(priv, 0u);
    const std::string trace = vt.Ctl({"trace", "--serial", serial});
    EXPECT_EQ(trace.find("80 40 00 00"), std::string::npos) << "a container was asked for:\n" << trace;
    EXPECT_EQ(trace.find("80 54 00 00"), std::string::npos) << "a key was asked for";
    EXPECT_EQ(trace.find("tag=EA"), std::string::npos) << "a key was asked for";
}

}  // namespace
