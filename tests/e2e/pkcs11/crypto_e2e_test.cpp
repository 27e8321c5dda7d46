// The cryptographic exports end to end over a private vtoken: contexts and
// their end-of-operation rules, digests and random numbers, host ciphers and
// MACs through the exports, the vendor cipher on the token, and RSA and SM2
// signatures and decryption with keys in the token's containers, checked by
// the openssl command line.
//
// The object store supplies key objects to the crypto layer; these tests
// hand it their own through the crypto layer's key seam, so that each
// family is shown here with exactly the attributes it reads.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_keyref.h"
#include "PKCS11/newpkcs11/interface/p11_session.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using openssltest::Bytes;
using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::RsaPublicPem;
using openssltest::Sm2PublicPem;
using openssltest::WriteFile;

// Comparing hex text instead of byte vectors makes a failed EXPECT_EQ print both values in full
// and readable.
std::string Hex(const Bytes& b) { return testhex::ToHex(b); }
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Pattern(size_t n, u32 seed)
{
    // The factor 29 is odd, so the bytes take all 256 values before they repeat, and the seed only
    // shifts the start. Pattern(16, 1) begins 11, 40, 69. The result depends on n and seed alone,
    // so a test can build the same bytes twice. With n = 0 the vector is empty and its data() may
    // be null.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 29 + seed * 11) & 0xFF);
    return b;
}

// ---- the keys the tests hand the crypto layer ------------------------------------------------------

struct TestKey {
    // The raw value bytes of each attribute the key has. An attribute left out here is not set on
    // the object handed to the crypto layer, which is how a test shows a key that lacks it.
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
    // A container of 0 marks a key that lives only in host memory, and TestKeyResolver refuses it.
    // A key on the token needs all three values.
    u32 container = 0, keySpec = 0, app = 0;
};
// The two seam functions below receive a handle but no test object, so the keys live in this
// global. The fixture empties it before and after each test, so a handle used in one test means
// nothing in the next.
std::map<CK_OBJECT_HANDLE, TestKey> g_keys;

// Looks the handle up in g_keys and copies that entry's attributes to the object, whatever slot or
// session is asking. An unknown handle answers CKR_OBJECT_HANDLE_INVALID here, which C_EncryptInit
// reports to its caller as CKR_KEY_HANDLE_INVALID.
CK_RV TestKeySource(CK_SLOT_ID, BlkP11SessionTag*, CK_OBJECT_HANDLE h, P11KeyObject* out)
{
    auto it = g_keys.find(h);
    if (it == g_keys.end()) return CKR_OBJECT_HANDLE_INVALID;
    for (const auto& a : it->second.attrs) out->Set(a.first, a.second.data(), a.second.size());
    return CKR_OK;
}
// Translates a handle into the container, key half and application that hold the key on the token.
// The three outputs are written only on success. A key built by SecretKey keeps container 0 and so
// answers QV_ERR_NOT_FOUND, just like an unknown handle.
u32 TestKeyResolver(u32, CK_OBJECT_HANDLE h, u32* container, u32* keySpec, u32* app)
{
    auto it = g_keys.find(h);
    if (it == g_keys.end() || !it->second.container) return QV_ERR_NOT_FOUND;
    *container = it->second.container;
    *keySpec = it->second.keySpec;
    *app = it->second.app;
    return 0;
}

// A CK_ULONG attribute is stored in the machine's own width and byte order, so its bytes are
// copied as they lie in memory.
Bytes UlongBytes(CK_ULONG v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}
// A PKCS#11 boolean attribute is a single byte, so it must not go through UlongBytes.
Bytes Bool(bool v) { return Bytes{static_cast<u8>(v ? 1 : 0)}; }

// A secret key with every use, as one made without a use named reads.
TestKey SecretKey(CK_KEY_TYPE type, const Bytes& value)
{
    TestKey k;
    k.attrs[CKA_CLASS] = UlongBytes(CKO_SECRET_KEY);
    k.attrs[CKA_KEY_TYPE] = UlongBytes(type);
    k.attrs[CKA_VALUE] = value;
    // All six uses are granted, so a test of a refused use has to take one away, as the HMAC test
    // does with CKA_SIGN.
    for (CK_ATTRIBUTE_TYPE use : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP})
        k.attrs[use] = Bool(true);
    return k;
}

// ---- the fixture --------------------------------------------------------------------------------------

class P11CryptoE2E : public p11test::TokenSession {
protected:
    // Tests that use keys in containers call Login themselves. The digest, MAC, random number and
    // vendor cipher tests run in a session that has not logged in.
    P11CryptoE2E() { loginAtSetUp = false; }
    // Fills cfg, which Login reads for the application name and the factory PIN test copies, then
    // puts the test's key source and resolver in place. Keys are cleared first so that the seams
    // start out with nothing to find.
    void BeforeInitialize() override
    {
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        g_keys.clear();
        source.emplace(TestKeySource);
        resolver.emplace(TestKeyResolver);
    }
    void TearDown() override
    {
        // The base class closes down first, while the key source and resolver still answer. Only
        // then are the overrides dropped, which puts the previous ones back, and the keys they
        // read are cleared last.
        TokenSession::TearDown();
        source.reset();
        resolver.reset();
        g_keys.clear();
    }
    // Held as optionals because the overrides have to begin in BeforeInitialize and end at a
    // chosen point of TearDown, not with the construction and destruction of the fixture.
    std::optional<ScopedOverride<P11KeySourceInstall>> source;
    std::optional<ScopedOverride<P11KeyResolverInstall>> resolver;

    // Logs the user in through the PKCS#11 session, then opens the default application through the
    // slot layer. TokenKeyPair needs the resulting app handle, so this comes first. A failed
    // ASSERT leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Login()
    {
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        ASSERT_EQ(XSlotAppOpen(static_cast<u32>(slot), static_cast<const char*>(cfg->defaultAppName), &app), 0u);
    }

    // A container with a fresh key pair in the signature half; the two
    // handles name its private and its public key.
    void TokenKeyPair(const char* name, u32 keyType, u32 bits, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub,
                      BlkAsymKeyTag* publicKey)
    {
        // The order is fixed: the container must exist before a pair is generated in it, and the
        // public key can be read back only after that. A keyType of 1 means RSA and is labelled
        // CKK_RSA; other values are labelled as SM2, for which the tests pass 2 with 256 bits.
        u32 cnt = 0;
        ASSERT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        ASSERT_EQ(XSlotCntGenKey(cnt, 2u, keyType, bits, 0u, static_cast<void*>(nullptr)), 0u);
        // Callers declare the structure without an initialiser, so whatever the read does not fill
        // is zero and not leftover memory.
        memset(publicKey, 0, sizeof *publicKey);
        ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2u, publicKey), 0u);
        const CK_KEY_TYPE type = keyType == 1 ? CKK_RSA : gs_blkP11VendorNumbers.keySm2;
        // Both handles lead to the same container and key half; only their attributes differ. The
        // role is decided by comparing with priv, so the two handles must be different numbers, or
        // the container would end up with a private entry alone.
        for (CK_OBJECT_HANDLE handle : {priv, pub}) {
            TestKey k;
            k.container = cnt;
            k.keySpec = 2;
            k.app = app;
            const bool isPriv = handle == priv;
            k.attrs[CKA_CLASS] = UlongBytes(isPriv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
            k.attrs[CKA_KEY_TYPE] = UlongBytes(type);
            k.attrs[CKA_TOKEN] = Bool(true);
            k.attrs[CKA_PRIVATE] = Bool(isPriv);
            // The private key may sign and decrypt, the public key verify and encrypt. The
            // opposite uses are left out altogether, not set to false.
            k.attrs[isPriv ? CKA_SIGN : CKA_VERIFY] = Bool(true);
            k.attrs[isPriv ? CKA_DECRYPT : CKA_ENCRYPT] = Bool(true);
            // Only RSA entries carry public values. The modulus is the first keyLen bytes of its
            // array and the exponent the first exponentLen bytes. An SM2 entry has no public point
            // among its attributes.
            if (keyType == 1) {
                k.attrs[CKA_MODULUS] = Bytes(publicKey->rsa.modulus, publicKey->rsa.modulus + publicKey->keyLen);
                k.attrs[CKA_PUBLIC_EXPONENT] =
                    Bytes(publicKey->rsa.exponent, publicKey->rsa.exponent + publicKey->rsa.exponentLen);
            }
            g_keys[handle] = k;
        }
    }

    // Runs init and a single-part signature with a mechanism that has no parameter. Without rv, a
    // failure is recorded against the test; with rv, the first failing code goes to the caller,
    // who states what it should be. The 512-byte buffer has room for the 256-byte RSA signatures
    // used here.
    Bytes Sign(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv = nullptr)
    {
        CK_MECHANISM mech = {m, nullptr, 0};
        CK_RV rc = C_SignInit(session, &mech, key);
        Bytes sig(512);
        CK_ULONG len = sig.size();
        if (rc == CKR_OK) rc = C_Sign(session, const_cast<u8*>(data.data()), data.size(), sig.data(), &len);
        if (rv) *rv = rc;
        else EXPECT_EQ(rc, CKR_OK) << std::hex << m;
        // len says something about the signature only after success, so a failure returns an empty
        // vector. That is why the SM2 test asserts that a signature is not empty before it gives
        // it to openssl.
        sig.resize(rc == CKR_OK ? len : 0);
        return sig;
    }

    // Works as Sign does, with the same two ways of reporting. The 1024 bytes of room are more
    // than the longest plaintext it is given to recover, the 300-byte SM2 secret.
    Bytes Decrypt(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& in, CK_RV* rv = nullptr)
    {
        CK_MECHANISM mech = {m, nullptr, 0};
        CK_RV rc = C_DecryptInit(session, &mech, key);
        Bytes out(1024);
        CK_ULONG len = out.size();
        if (rc == CKR_OK) rc = C_Decrypt(session, const_cast<u8*>(in.data()), in.size(), out.data(), &len);
        if (rv) *rv = rc;
        else EXPECT_EQ(rc, CKR_OK) << std::hex << m;
        out.resize(rc == CKR_OK ? len : 0);
        return out;
    }

    // Points at the product configuration, which the fixture does not own. It is set in
    // BeforeInitialize, so it can be used from there on; app stays 0 until Login.
    const BlkProductCfgTag* cfg = nullptr;
    u32 app = 0;
};

// ---- contexts and their end ------------------------------------------------------------------------

TEST_F(P11CryptoE2E, InitChecksAndContextStates)
{
    g_keys[0x80000001] = SecretKey(CKK_AES, Pattern(16, 1));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(C_EncryptInit(0, &ecb, 0x80000001), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_EncryptInit(session, nullptr, 0x80000001), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_EncryptInit(session, &ecb, 0), CKR_KEY_HANDLE_INVALID);
    // Decryption answers the same mistakes with another code: a null mechanism and a zero key are
    // both CKR_ARGUMENTS_BAD here, while C_EncryptInit tells them apart. The codes are pinned for
    // each function, so the checks of the two cannot simply be shared.
    EXPECT_EQ(C_DecryptInit(session, nullptr, 0x80000001), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DecryptInit(session, &ecb, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_EncryptInit(session, &ecb, 0x7777), CKR_KEY_HANDLE_INVALID) << "no such key";

    u8 buf[64] = {};
    // The length goes in as the room in the buffer and comes out as the bytes made, so it is set
    // again before a call that depends on it.
    CK_ULONG len = sizeof buf;
    // This also shows that none of the refused inits above left an operation behind.
    EXPECT_EQ(C_Encrypt(session, buf, 16, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
    len = sizeof buf;
    EXPECT_EQ(C_EncryptUpdate(session, buf, 16, buf, &len), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(C_EncryptInit(session, &ecb, 0x80000001), CKR_OK);
    EXPECT_EQ(C_EncryptInit(session, &ecb, 0x80000001), CKR_OPERATION_ACTIVE);
    len = sizeof buf;
    ASSERT_EQ(C_EncryptUpdate(session, buf, 16, buf, &len), CKR_OK);
    len = sizeof buf;
    EXPECT_EQ(C_Encrypt(session, buf, 16, buf, &len), CKR_OPERATION_ACTIVE) << "single part after an update";
    EXPECT_EQ(C_EncryptUpdate(session, buf, 16, buf, &len), CKR_OPERATION_NOT_INITIALIZED) << "and it ended";

    // A size query keeps the operation; the real call ends it.
    ASSERT_EQ(C_EncryptInit(session, &ecb, 0x80000001), CKR_OK);
    // Neither the query with a null output nor the 8-byte buffer uses up the operation, so the
    // third call still succeeds. ECB adds no padding, hence 16 bytes in and 16 out. The fourth
    // call finds the operation gone.
    len = 0;
    ASSERT_EQ(C_Encrypt(session, buf, 16, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 16u);
    len = 8;
    EXPECT_EQ(C_Encrypt(session, buf, 16, buf, &len), CKR_BUFFER_TOO_SMALL);
    len = sizeof buf;
    EXPECT_EQ(C_Encrypt(session, buf, 16, buf, &len), CKR_OK);
    EXPECT_EQ(C_Encrypt(session, buf, 16, buf, &len), CKR_OPERATION_NOT_INITIALIZED);

    // A bad argument ends the session's operation of that kind.
    ASSERT_EQ(C_EncryptInit(session, &ecb, 0x80000001), CKR_OK);
    EXPECT_EQ(C_EncryptUpdate(session, buf, 16, buf, nullptr), CKR_ARGUMENTS_BAD);
    len = sizeof buf;
    EXPECT_EQ(C_EncryptUpdate(session, buf, 16, buf, &len), CKR_OPERATION_NOT_INITIALIZED);

    // A given CBC IV is one block; none means zeros.
    u8 shortIv[8] = {};
    CK_MECHANISM cbcShort = {CKM_AES_CBC, shortIv, sizeof shortIv};
    // Eight bytes are half an AES block. The refused init starts nothing, otherwise the next
    // C_EncryptInit would answer CKR_OPERATION_ACTIVE.
    EXPECT_EQ(C_EncryptInit(session, &cbcShort, 0x80000001), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM cbcNone = {CKM_AES_CBC, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(session, &cbcNone, 0x80000001), CKR_OK);
    // Each run writes to an array of its own, so buf, the input of both, stays unchanged between
    // them. What buf holds from the steps above does not matter, since the two ciphertexts are
    // compared only with each other.
    u8 zeroIvOut[16];
    len = sizeof zeroIvOut;
    ASSERT_EQ(C_Encrypt(session, buf, 16, zeroIvOut, &len), CKR_OK);
    u8 zeros[16] = {};
    CK_MECHANISM cbcZero = {CKM_AES_CBC, zeros, sizeof zeros};
    ASSERT_EQ(C_EncryptInit(session, &cbcZero, 0x80000001), CKR_OK);
    u8 explicitOut[16];
    len = sizeof explicitOut;
    ASSERT_EQ(C_Encrypt(session, buf, 16, explicitOut, &len), CKR_OK);
    EXPECT_EQ(memcmp(zeroIvOut, explicitOut, 16), 0);

    EXPECT_EQ(C_SeedRandom(0x123456, buf, 4), CKR_OK) << "any non-zero handle";
    EXPECT_EQ(C_SeedRandom(0, buf, 4), CKR_SESSION_HANDLE_INVALID);
}

// The SM3 value comes from openssl over the same file, so one-part and multi-part digests are both
// checked against an implementation outside the library.
TEST_F(P11CryptoE2E, DigestsThroughTheExports)
{
    const Bytes msg = Pattern(100000, 2);
    WriteFile(vt.dir + "/msg", msg);
    ASSERT_EQ(Openssl({"dgst", "-sm3", "-binary", "-out", vt.dir + "/d", vt.dir + "/msg"}), 0);
    const Bytes want = ReadFile(vt.dir + "/d");
    CK_MECHANISM sm3 = {gs_blkP11VendorNumbers.sm3, nullptr, 0};

    ASSERT_EQ(C_DigestInit(session, &sm3), CKR_OK);
    Bytes d(32);
    CK_ULONG len = 0;
    ASSERT_EQ(C_Digest(session, const_cast<u8*>(msg.data()), msg.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    len = 31;
    EXPECT_EQ(C_Digest(session, const_cast<u8*>(msg.data()), msg.size(), d.data(), &len), CKR_BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(C_Digest(session, const_cast<u8*>(msg.data()), msg.size(), d.data(), &len), CKR_OK);
    EXPECT_EQ(Hex(d), Hex(want));
    EXPECT_EQ(C_Digest(session, const_cast<u8*>(msg.data()), msg.size(), d.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(C_DigestInit(session, &sm3), CKR_OK);
    // 100000 bytes in steps of 777 make 129 updates, the last of 544 bytes. 777 is not a multiple
    // of SM3's 64-byte block, so the pieces cut across blocks and the digest must carry partial
    // blocks from call to call.
    for (size_t at = 0; at < msg.size(); at += 777)
        ASSERT_EQ(C_DigestUpdate(session, const_cast<u8*>(msg.data()) + at, std::min<size_t>(777, msg.size() - at)),
                  CKR_OK);
    len = 32;
    ASSERT_EQ(C_DigestFinal(session, d.data(), &len), CKR_OK);
    EXPECT_EQ(Hex(d), Hex(want));

    // The empty message has a digest.
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    // A null data pointer is accepted when the length is 0, and the result is SHA-256 of no bytes
    // at all.
    ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
    len = 32;
    ASSERT_EQ(C_Digest(session, nullptr, 0, d.data(), &len), CKR_OK);
    EXPECT_EQ(Hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // C_DigestKey: a secret key's value is digested; a public key is refused and ends the operation.
    g_keys[0x80000002] = SecretKey(CKK_GENERIC_SECRET, Str("abc"));
    // The class is the one attribute this key has, so the refusal below cannot depend on a missing
    // use or value being read first.
    TestKey pub;
    pub.attrs[CKA_CLASS] = UlongBytes(CKO_PUBLIC_KEY);
    g_keys[0x80000003] = pub;
    ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
    ASSERT_EQ(C_DigestKey(session, 0x80000002), CKR_OK);
    len = 32;
    ASSERT_EQ(C_DigestFinal(session, d.data(), &len), CKR_OK);
    // This is SHA-256 of the three bytes "abc", so C_DigestKey fed in the key's CKA_VALUE and
    // nothing else, such as a length or a type.
    EXPECT_EQ(Hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
    EXPECT_EQ(C_DigestKey(session, 0x80000003), CKR_KEY_INDIGESTIBLE);
    EXPECT_EQ(C_DigestFinal(session, d.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    CK_MECHANISM md2 = {CKM_MD2, nullptr, 0};
    EXPECT_EQ(C_DigestInit(session, &md2), CKR_MECHANISM_INVALID);
}

TEST_F(P11CryptoE2E, HmacThroughTheExports)
{
    // Key and message are a published HMAC-MD5 test case, so the expected MAC below does not come
    // from this library.
    g_keys[0x80000004] = SecretKey(CKK_GENERIC_SECRET, Str("Jefe"));
    const Bytes what = Str("what do ya want for nothing?");
    CK_MECHANISM mac = {CKM_MD5_HMAC, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000004), CKR_OK);
    // An update of no bytes is accepted even with a null pointer, and it leaves the operation
    // running for the next update.
    EXPECT_EQ(C_SignUpdate(session, nullptr, 0), CKR_OK) << "nothing to add";
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(what.data()), 1), CKR_OK);
    u8 sig[64];
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(C_Sign(session, const_cast<u8*>(what.data()), what.size(), sig, &len), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_SignFinal(session, sig, &len), CKR_OPERATION_NOT_INITIALIZED) << "the failed C_Sign ended it";
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000004), CKR_OK);
    // The 28-byte message goes in as 10 and 18 bytes, and the MAC must be the one of the whole
    // message.
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(what.data()), 10), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(what.data()) + 10, what.size() - 10), CKR_OK);
    len = sizeof sig;
    ASSERT_EQ(C_SignFinal(session, sig, &len), CKR_OK);
    EXPECT_EQ(Hex(Bytes(sig, sig + len)), "750c783e6ab0b503eaa86e310a5db738");

    CK_MECHANISM sha1 = {CKM_SHA_1_HMAC, nullptr, 0};
    ASSERT_EQ(C_VerifyInit(session, &sha1, 0x80000004), CKR_OK);
    // The array has the full 20 bytes of a SHA-1 MAC, so it is refused for its value and not for
    // its length. The second call shows that a failed verification ends the operation as a
    // successful one would.
    u8 wrong[20] = {};
    EXPECT_EQ(C_Verify(session, const_cast<u8*>(what.data()), what.size(), wrong, sizeof wrong), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(C_Verify(session, const_cast<u8*>(what.data()), what.size(), wrong, sizeof wrong),
              CKR_OPERATION_NOT_INITIALIZED);
    // Empty data is a message.
    ASSERT_EQ(C_SignInit(session, &sha1, 0x80000004), CKR_OK);
    len = sizeof sig;
    EXPECT_EQ(C_Sign(session, nullptr, 0, sig, &len), CKR_OK);
    EXPECT_EQ(len, 20u);

    // Key usage: a signature needs CKA_SIGN itself; CKA_SIGN_RECOVER is
    // the use of a signature with recovery.
    TestKey noSign = SecretKey(CKK_GENERIC_SECRET, Str("k"));
    noSign.attrs[CKA_SIGN] = Bool(false);
    g_keys[0x80000005] = noSign;
    EXPECT_EQ(C_SignInit(session, &sha1, 0x80000005), CKR_KEY_FUNCTION_NOT_PERMITTED);
    noSign.attrs[CKA_SIGN_RECOVER] = Bool(true);
    // g_keys holds a copy, so a changed attribute reaches the crypto layer only once the key is
    // stored again.
    g_keys[0x80000005] = noSign;
    EXPECT_EQ(C_SignInit(session, &sha1, 0x80000005), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(P11CryptoE2E, RandomNumbers)
{
    u8 buf[64] = {};
    EXPECT_EQ(C_GenerateRandom(session, nullptr, 0), CKR_OK) << "nothing asked, nothing sent";
    EXPECT_EQ(C_GenerateRandom(session, buf, 0), CKR_OK);
    ASSERT_EQ(C_GenerateRandom(session, buf, sizeof buf), CKR_OK);
    // buf started as zeros, so a call that reported success without writing would be caught here.
    // 64 random bytes that are all zero are not a practical possibility.
    EXPECT_NE(Bytes(buf, buf + 64), Bytes(64, 0));
    EXPECT_EQ(C_GenerateRandom(0, buf, 8), CKR_SESSION_HANDLE_INVALID);
    // A null buffer is an error only when bytes are asked for; with length 0 it passed above.
    EXPECT_EQ(C_GenerateRandom(session, nullptr, 8), CKR_ARGUMENTS_BAD);
}

// ---- the vendor cipher on the token ------------------------------------------------------------------

TEST_F(P11CryptoE2E, VendorCipherRunsOnTheToken)
{
    // vtoken answers the vendor cipher with SM4 (its documented stand-in),
    // so openssl's SM4 is the reference here.
    const Bytes key = Pattern(16, 4), iv = Pattern(16, 5), plain = Pattern(100, 6);
    g_keys[0x80000006] = SecretKey(gs_blkP11VendorNumbers.keyB16, key);
    WriteFile(vt.dir + "/in", plain);
    ASSERT_EQ(Openssl({"enc", "-sm4-cbc", "-K", Hex(key), "-iv", Hex(iv), "-in", vt.dir + "/in", "-out",
                       vt.dir + "/out"}),
              0);
    const Bytes want = ReadFile(vt.dir + "/out");
    // PKCS#11 takes the parameter through a pointer to non-const, so a copy is handed over. The
    // same mechanism serves the decryption below, so the copy must still hold the IV after the
    // encryption.
    Bytes ivCopy = iv;
    CK_MECHANISM mech = {gs_blkP11VendorNumbers.b16CbcPad, ivCopy.data(), ivCopy.size()};
    ASSERT_EQ(C_EncryptInit(session, &mech, 0x80000006), CKR_OK);
    Bytes out(256);
    CK_ULONG len = out.size();
    ASSERT_EQ(C_Encrypt(session, const_cast<u8*>(plain.data()), plain.size(), out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(Hex(out), Hex(want));

    ASSERT_EQ(C_DecryptInit(session, &mech, 0x80000006), CKR_OK);
    Bytes back;
    // The 112 bytes arrive as 40, 40 and 32. Since 40 is not a multiple of 16, the cipher has to
    // keep a partial block between updates. An update may give fewer bytes than it took, so only
    // the first len bytes of part are kept.
    for (size_t at = 0; at < want.size(); at += 40) {
        Bytes part(128);
        len = part.size();
        ASSERT_EQ(C_DecryptUpdate(session, const_cast<u8*>(want.data()) + at, std::min<size_t>(40, want.size() - at),
                                  part.data(), &len),
                  CKR_OK);
        back.insert(back.end(), part.begin(), part.begin() + static_cast<long>(len));
    }
    // The final call gives what the updates held back, without the padding, so that back ends at
    // the original 100 bytes.
    Bytes last(32);
    len = last.size();
    ASSERT_EQ(C_DecryptFinal(session, last.data(), &len), CKR_OK);
    back.insert(back.end(), last.begin(), last.begin() + static_cast<long>(len));
    EXPECT_EQ(Hex(back), Hex(plain));
}

// The vendor cipher's buffers follow the size rules: the size a query
// answers is enough, a buffer one byte short answers CKR_BUFFER_TOO_SMALL
// and leaves the operation for the retry, and what is enciphered comes back
// whole from a single-part decryption, padded or not.
TEST_F(P11CryptoE2E, VendorCipherTakesTheSizeItsQueryAnswers)
{
    g_keys[0x80000006] = SecretKey(gs_blkP11VendorNumbers.keyB16, Pattern(16, 4));
    const Bytes iv = Pattern(16, 5);
    struct Row {
        const char* what;
        CK_MECHANISM_TYPE mech;
        bool hasIv;
        size_t step;  // plaintext lengths 0, step, 2 step, ... up to 100
    };
    // With padding, every length from 0 to 100 is tried. Without it the input must be whole
    // blocks, so the step of 16 tries 0, 16 and so on up to 96.
    const Row rows[] = {{"CBC_PAD", gs_blkP11VendorNumbers.b16CbcPad, true, 1},
                        {"CBC", gs_blkP11VendorNumbers.b16Cbc, true, 16},
                        {"ECB", gs_blkP11VendorNumbers.b16Ecb, false, 16}};
    for (const Row& r : rows) {
        for (size_t n = 0; n <= 100; n += r.step) {
            SCOPED_TRACE(std::string(r.what) + " of " + std::to_string(n) + " bytes");
            // At n = 0 the data pointer may be null, and the calls below must still take it as an
            // empty message and not as a bad argument.
            const Bytes plain = Pattern(n, 7);
            Bytes param = iv;
            CK_MECHANISM mech = {r.mech, r.hasIv ? param.data() : nullptr, r.hasIv ? param.size() : 0};
            ASSERT_EQ(C_EncryptInit(session, &mech, 0x80000006), CKR_OK);
            CK_ULONG need = 0;
            ASSERT_EQ(C_Encrypt(session, const_cast<u8*>(plain.data()), n, nullptr, &need), CKR_OK);
            // The extra byte keeps data() from being null when need is 0; a null output would turn
            // the real call into another size query. The vector is cut to the true length
            // afterwards.
            Bytes cipher(need + 1);
            // When need is 0 this wraps round to a huge value, but it is used only inside the
            // branch for need > 0, and len is set again after that.
            CK_ULONG len = need - 1;
            if (need > 0) {
                ASSERT_EQ(C_Encrypt(session, const_cast<u8*>(plain.data()), n, cipher.data(), &len),
                          CKR_BUFFER_TOO_SMALL);
                // A refusal for room also answers the size that is needed, the same number the
                // query gave.
                EXPECT_EQ(len, need);
            }
            len = need;
            ASSERT_EQ(C_Encrypt(session, const_cast<u8*>(plain.data()), n, cipher.data(), &len), CKR_OK)
                << "the retry with the size asked for";
            ASSERT_EQ(len, need);
            cipher.resize(len);
            EXPECT_EQ(C_Encrypt(session, const_cast<u8*>(plain.data()), n, cipher.data(), &len),
                      CKR_OPERATION_NOT_INITIALIZED)
                << "the operation ended with its output";

            // An empty ciphertext, possible where an empty plaintext gets no padding, leaves
            // nothing to decrypt.
            if (cipher.empty()) continue;
            param = iv;
            ASSERT_EQ(C_DecryptInit(session, &mech, 0x80000006), CKR_OK);
            Bytes back(256);
            len = back.size();
            ASSERT_EQ(C_Decrypt(session, cipher.data(), cipher.size(), back.data(), &len), CKR_OK);
            back.resize(len);
            EXPECT_EQ(Hex(back), Hex(plain));
        }
    }
}

// ---- RSA and SM2 with keys in the token's containers ------------------------------------------------

TEST_F(P11CryptoE2E, RsaSignaturesVerifyWithOpenssl)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    BlkAsymKeyTag pub;
    // 0x21 becomes the private and 0x22 the public key of a 2048-bit pair, so each signature below
    // is 256 bytes long.
    ASSERT_NO_FATAL_FAILURE(TokenKeyPair("rsa", 1, 2048, 0x21, 0x22, &pub));
    const std::string pem = vt.dir + "/rsa.pem";
    ASSERT_TRUE(RsaPublicPem(pub, pem));
    const Bytes msg = Str("signed on the token, checked by openssl");
    WriteFile(vt.dir + "/msg", msg);

    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* digest;
    } rows[] = {{CKM_SHA256_RSA_PKCS, "-sha256"}, {CKM_SHA1_RSA_PKCS, "-sha1"}};
    for (const Row& r : rows) {
        // The token signs, openssl verifies with the exported public key, and then C_Verify does
        // the same through the exports. An error shared by the library's signing and verifying
        // would pass the last check but not openssl's.
        const Bytes sig = Sign(r.mech, 0x21, msg);
        ASSERT_EQ(sig.size(), 256u);
        WriteFile(vt.dir + "/sig", sig);
        EXPECT_EQ(Openssl({"dgst", r.digest, "-verify", pem, "-signature", vt.dir + "/sig", vt.dir + "/msg"}), 0)
            << r.digest;
        // and the token verifies it
        CK_MECHANISM mech = {r.mech, nullptr, 0};
        ASSERT_EQ(C_VerifyInit(session, &mech, 0x22), CKR_OK);
        EXPECT_EQ(C_Verify(session, const_cast<u8*>(msg.data()), msg.size(), const_cast<u8*>(sig.data()), sig.size()),
                  CKR_OK);
    }
    // CKM_RSA_PKCS over a SHA-256 DigestInfo is the same signature.
    std::string dgst;
    ASSERT_EQ(Openssl({"dgst", "-sha256", "-binary", "-out", vt.dir + "/h", vt.dir + "/msg"}), 0);
    // The 19 bytes of DER come before the 32-byte hash, 51 bytes in all. CKM_RSA_PKCS only pads
    // and signs what it is given, so the caller has to supply this prefix.
    Bytes info = testhex::Hex("3031300d060960864801650304020105000420");
    const Bytes hash = ReadFile(vt.dir + "/h");
    info.insert(info.end(), hash.begin(), hash.end());
    const Bytes raw = Sign(CKM_RSA_PKCS, 0x21, info);
    // PKCS#1 v1.5 signatures contain no randomness, so equal input gives equal bytes and the
    // signatures can be compared directly. The multi-part result further down relies on the same
    // fact.
    EXPECT_EQ(Hex(raw), Hex(Sign(CKM_SHA256_RSA_PKCS, 0x21, msg)));
    WriteFile(vt.dir + "/info", info);
    WriteFile(vt.dir + "/rawsig", raw);
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in", vt.dir + "/info", "-sigfile",
                       vt.dir + "/rawsig"}),
              0);
    // Multi-part hash-and-sign.
    CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &sha256, 0x21), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(msg.data()), 5), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(msg.data()) + 5, msg.size() - 5), CKR_OK);
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(C_SignFinal(session, sig.data(), &len), CKR_OK);
    EXPECT_EQ(Hex(sig), Hex(raw));
    // Single-part mechanisms have no update.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &pkcs, 0x21), CKR_OK);
    // The refused update also ends the operation, so the C_SignFinal after it finds nothing to
    // finish.
    EXPECT_EQ(C_SignUpdate(session, const_cast<u8*>(msg.data()), 5), CKR_FUNCTION_NOT_SUPPORTED);
    len = sig.size();
    EXPECT_EQ(C_SignFinal(session, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // Size rules.
    CK_RV rv = CKR_OK;
    // PKCS#1 v1.5 padding takes at least 11 bytes of the 256, which leaves 245 for data; 246 is
    // the first length that does not fit.
    Sign(CKM_RSA_PKCS, 0x21, Bytes(246, 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    ASSERT_EQ(C_VerifyInit(session, &sha256, 0x22), CKR_OK);
    // One byte short of the modulus length is reported as a wrong length, which is a different
    // answer from a signature of the right length that does not match.
    EXPECT_EQ(C_Verify(session, const_cast<u8*>(msg.data()), msg.size(), sig.data(), 255), CKR_SIGNATURE_LEN_RANGE);
}

TEST_F(P11CryptoE2E, RsaDecryptionOfOpensslCiphertext)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    BlkAsymKeyTag pub;
    ASSERT_NO_FATAL_FAILURE(TokenKeyPair("rsa", 1, 2048, 0x31, 0x32, &pub));
    const std::string pem = vt.dir + "/rsa.pem";
    ASSERT_TRUE(RsaPublicPem(pub, pem));
    const Bytes secret = Str("a secret for the token");
    WriteFile(vt.dir + "/pt", secret);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", vt.dir + "/pt", "-out", vt.dir + "/ct"}),
              0);
    // openssl pads with PKCS#1 v1.5 by default here, which is what CKM_RSA_PKCS removes.
    EXPECT_EQ(Hex(Decrypt(CKM_RSA_PKCS, 0x31, ReadFile(vt.dir + "/ct"))), Hex(secret));

    // A raw block comes back whole: all k bytes.
    Bytes block = Pattern(256, 9);
    // With a leading zero the block is a smaller number than any 2048-bit modulus, as raw RSA
    // requires. It also proves that CKM_RSA_X_509 gives back leading zeros, since all 256 bytes
    // are compared.
    block[0] = 0;
    WriteFile(vt.dir + "/block", block);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:none", "-in",
                       vt.dir + "/block", "-out", vt.dir + "/rawct"}),
              0);
    const Bytes back = Decrypt(CKM_RSA_X_509, 0x31, ReadFile(vt.dir + "/rawct"));
    EXPECT_EQ(back.size(), 256u);
    EXPECT_EQ(Hex(back), Hex(block));
    // The same block as PKCS#1 v1.5 is not a type-2 block.
    CK_RV rv = CKR_OK;
    // A type-2 block begins 00 02, while this one begins 00 80, because Pattern gives 29 + 99 =
    // 128 at index 1.
    Decrypt(CKM_RSA_PKCS, 0x31, ReadFile(vt.dir + "/rawct"), &rv);
    EXPECT_EQ(rv, CKR_DATA_INVALID);
    // A key that is not on the token cannot decrypt.
    TestKey host = g_keys[0x31];
    host.attrs[CKA_TOKEN] = Bool(false);
    g_keys[0x33] = host;
    Decrypt(CKM_RSA_PKCS, 0x33, ReadFile(vt.dir + "/ct"), &rv);
    EXPECT_EQ(rv, CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(P11CryptoE2E, PrivateTokenKeysNeedALoggedInSession)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    BlkAsymKeyTag pub;
    ASSERT_NO_FATAL_FAILURE(TokenKeyPair("rsa", 1, 1024, 0x41, 0x42, &pub));
    // The pair has to be made before this, because creating it relies on Login. Afterwards the
    // private key, with CKA_PRIVATE true, is refused already at init, while the public key of the
    // same container is accepted.
    ASSERT_EQ(C_Logout(session), CKR_OK);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_SignInit(session, &mech, 0x41), CKR_USER_NOT_LOGGED_IN) << "the card may still be verified";
    CK_MECHANISM dec = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_DecryptInit(session, &dec, 0x41), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_VerifyInit(session, &mech, 0x42), CKR_OK) << "a public key needs no login";
}

TEST_F(P11CryptoE2E, Sm2SignaturesAndDecryption)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    BlkAsymKeyTag pub;
    ASSERT_NO_FATAL_FAILURE(TokenKeyPair("sm2", 2, 256, 0x51, 0x52, &pub));
    const std::string pem = vt.dir + "/sm2.pem";
    ASSERT_TRUE(Sm2PublicPem(pub, pem));
    const Bytes msg = Str("SM2 with SM3: Z is put in front of the message");
    WriteFile(vt.dir + "/msg", msg);
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;

    // SM2 with SM3: openssl checks it with the default user id.
    const Bytes sig = Sign(v.sm2Sm3Sign, 0x51, msg);
    ASSERT_FALSE(sig.empty());
    WriteFile(vt.dir + "/sig", sig);
    // With -rawin openssl gets the message itself and works out Z and the SM3 hash on its own, so
    // the check passes only if both sides use the same user id and the same hash input.
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-digest", "sm3", "-pkeyopt",
                       "distid:1234567812345678", "-in", vt.dir + "/msg", "-sigfile", vt.dir + "/sig"}),
              0);
    CK_MECHANISM sm3sign = {v.sm2Sm3Sign, nullptr, 0};
    ASSERT_EQ(C_VerifyInit(session, &sm3sign, 0x52), CKR_OK);
    EXPECT_EQ(C_Verify(session, const_cast<u8*>(msg.data()), msg.size(), const_cast<u8*>(sig.data()), sig.size()),
              CKR_OK);

    // The plain SM2 signature over 32 bytes.
    const Bytes digest = Pattern(32, 3);
    const Bytes sig32 = Sign(v.sm2Sign, 0x51, digest);
    ASSERT_FALSE(sig32.empty());
    WriteFile(vt.dir + "/dg", digest);
    WriteFile(vt.dir + "/sig32", sig32);
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in", vt.dir + "/dg", "-sigfile",
                       vt.dir + "/sig32"}),
              0);
    CK_RV rv = CKR_OK;
    Sign(v.sm2Sign, 0x51, Pattern(31, 3), &rv);
    EXPECT_EQ(rv, CKR_DATA_INVALID);
    CK_MECHANISM plain = {v.sm2Sign, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &plain, 0x51), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(C_Sign(session, const_cast<u8*>(digest.data()), 32, nullptr, &len), CKR_OK);
    // 72 is the most a DER signature of two 256-bit numbers can take: each is up to 33 bytes plus
    // 2 of header, so 2 * 35 plus 2 for the outer header. A real signature may be shorter, so a
    // caller must use the length the signing call returns.
    EXPECT_EQ(len, 72u);
    EXPECT_EQ(C_SignUpdate(session, const_cast<u8*>(digest.data()), 32), CKR_FUNCTION_NOT_SUPPORTED);

    // openssl's ciphertext, as C1 C3 C2, decrypts in one part and in pieces.
    const Bytes secret = Pattern(300, 8);
    WriteFile(vt.dir + "/pt", secret);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", vt.dir + "/pt", "-out", vt.dir + "/ct"}),
              0);
    const Bytes raw = openssltest::Sm2DerToRaw(ReadFile(vt.dir + "/ct"));
    // C1 is two 32-byte coordinates and C3 a 32-byte hash, so the raw form is 96 bytes longer than
    // the plaintext: 396 bytes for 300.
    ASSERT_EQ(raw.size(), 96u + secret.size());
    EXPECT_EQ(Hex(Decrypt(v.sm2Encrypt, 0x51, raw)), Hex(secret));

    // In pieces: the token takes the ciphertext whole at the final call.
    const Bytes shortSecret = Pattern(30, 12);
    WriteFile(vt.dir + "/spt", shortSecret);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", vt.dir + "/spt", "-out",
                       vt.dir + "/sct"}),
              0);
    const Bytes shortRaw = openssltest::Sm2DerToRaw(ReadFile(vt.dir + "/sct"));
    CK_MECHANISM enc = {v.sm2Encrypt, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(session, &enc, 0x51), CKR_OK);
    Bytes back;
    // The raw ciphertext is 30 + 96 = 126 bytes, so the updates take 40, 40, 40 and 6. Whatever
    // each one gives is appended, so the loop holds also when an update gives nothing.
    for (size_t at = 0; at < shortRaw.size(); at += 40) {
        Bytes part(512);
        len = part.size();
        ASSERT_EQ(C_DecryptUpdate(session, const_cast<u8*>(shortRaw.data()) + at,
                                  std::min<size_t>(40, shortRaw.size() - at), part.data(), &len),
                  CKR_OK);
        back.insert(back.end(), part.begin(), part.begin() + static_cast<long>(len));
    }
    Bytes last(512);
    len = last.size();
    ASSERT_EQ(C_DecryptFinal(session, last.data(), &len), CKR_OK);
    back.insert(back.end(), last.begin(), last.begin() + static_cast<long>(len));
    EXPECT_EQ(Hex(back), Hex(shortSecret));

    // A ciphertext the final call finds damaged is reported, and the
    // operation ends.
    ASSERT_EQ(C_DecryptInit(session, &enc, 0x51), CKR_OK);
    Bytes part(512);
    len = part.size();
    // Only 200 of the 396 bytes are sent, in two updates that both succeed. The damage can be
    // noticed only in C_DecryptFinal, so a caller must not take successful updates as proof of a
    // good ciphertext.
    ASSERT_EQ(C_DecryptUpdate(session, const_cast<u8*>(raw.data()), 100, part.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = part.size();
    ASSERT_EQ(C_DecryptUpdate(session, const_cast<u8*>(raw.data()) + 100, 100, part.data(), &len), CKR_OK);
    len = part.size();
    EXPECT_NE(C_DecryptFinal(session, part.data(), &len), CKR_OK) << "200 bytes of a longer ciphertext";
    len = part.size();
    EXPECT_EQ(C_DecryptFinal(session, part.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    // The token encrypts to its public key; the private key opens it.
    CK_MECHANISM encPub = {v.sm2Encrypt, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(session, &encPub, 0x52), CKR_OK);
    Bytes ct(512);
    len = ct.size();
    ASSERT_EQ(C_Encrypt(session, const_cast<u8*>(shortSecret.data()), shortSecret.size(), ct.data(), &len), CKR_OK);
    ct.resize(len);
    // SM2 encryption uses a fresh random number each time, so the ciphertext cannot be compared
    // with an expected one. The test checks its least length and then decrypts it.
    EXPECT_GE(ct.size(), shortSecret.size() + 96);
    EXPECT_EQ(Hex(Decrypt(v.sm2Encrypt, 0x51, ct)), Hex(shortSecret));
    // A final call with no update before it is refused in both directions, but with different
    // codes: CKR_DATA_LEN_RANGE for encryption here and CKR_ENCRYPTED_DATA_LEN_RANGE for
    // decryption below.
    ASSERT_EQ(C_EncryptInit(session, &encPub, 0x52), CKR_OK);
    len = ct.size();
    EXPECT_EQ(C_EncryptFinal(session, ct.data(), &len), CKR_DATA_LEN_RANGE) << "nothing to encrypt";

    // A final with nothing pending.
    ASSERT_EQ(C_DecryptInit(session, &enc, 0x51), CKR_OK);
    len = last.size();
    EXPECT_EQ(C_DecryptFinal(session, last.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// SM2 in pieces gives what one part gives, at every length one part takes:
// around the 64- and 128-byte pieces the token was once fed, and up to the
// longest ciphertext the token decrypts in one part.
TEST_F(P11CryptoE2E, Sm2InPiecesGivesWhatOnePartGives)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    BlkAsymKeyTag pub;
    ASSERT_NO_FATAL_FAILURE(TokenKeyPair("sm2", 2, 256, 0x51, 0x52, &pub));
    CK_MECHANISM mech = {gs_blkP11VendorNumbers.sm2Encrypt, nullptr, 0};
    // One part (piece 0) or pieces of a size; empty with *rv set on failure.
    auto run = [&](bool encrypt, const Bytes& in, size_t piece, CK_RV* rv) {
        const CK_OBJECT_HANDLE key = encrypt ? 0x52 : 0x51;
        *rv = encrypt ? C_EncryptInit(session, &mech, key) : C_DecryptInit(session, &mech, key);
        // 256 spare bytes cover the 96 by which encryption lengthens its input, so a refusal seen
        // here is not caused by lack of room.
        Bytes out(in.size() + 256);
        CK_ULONG len = out.size();
        u8* data = const_cast<u8*>(in.data());
        if (*rv != CKR_OK) return Bytes();
        if (piece == 0) {
            *rv = encrypt ? C_Encrypt(session, data, in.size(), out.data(), &len)
                          : C_Decrypt(session, data, in.size(), out.data(), &len);
            out.resize(*rv == CKR_OK ? len : 0);
            return out;
        }
        size_t made = 0;
        for (size_t at = 0; at < in.size() && *rv == CKR_OK; at += piece) {
            // Each call is told only the room that is left after the bytes already made, and made
            // grows only by what a successful call reports. A failed update stops the loop, and
            // the final call is then skipped.
            len = out.size() - made;
            const CK_ULONG n = std::min(piece, in.size() - at);
            *rv = encrypt ? C_EncryptUpdate(session, data + at, n, out.data() + made, &len)
                          : C_DecryptUpdate(session, data + at, n, out.data() + made, &len);
            if (*rv == CKR_OK) made += len;
        }
        if (*rv != CKR_OK) return Bytes();
        len = out.size() - made;
        *rv = encrypt ? C_EncryptFinal(session, out.data() + made, &len)
                      : C_DecryptFinal(session, out.data() + made, &len);
        out.resize(*rv == CKR_OK ? made + len : 0);
        return out;
    };
    auto encrypt = [&](const Bytes& plain, size_t piece) {
        CK_RV rv = CKR_OK;
        const Bytes c = run(true, plain, piece, &rv);
        // This has to be EXPECT and not ASSERT, because a fatal assertion cannot be used in a
        // function that returns a value. After a failure the caller goes on with an empty
        // ciphertext.
        EXPECT_EQ(rv, CKR_OK) << "encrypting " << plain.size() << " bytes in pieces of " << piece;
        return c;
    };

    // The longest plaintext whose ciphertext the token decrypts in one part.
    size_t good = 1, bad = 8192;
    while (bad - good > 1) {
        const size_t mid = (good + bad) / 2;
        CK_RV rv = CKR_OK;
        run(false, encrypt(Pattern(mid, 3), 0), 0, &rv);
        (rv == CKR_OK ? good : bad) = mid;
    }
    const size_t most = good;
    ASSERT_GT(most, 300u);

    // The lengths sit one below, at and one above 64, 128 and 256, then at the limit just found,
    // where an error in joining pieces would show.
    for (size_t n : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(127), size_t(128), size_t(129),
                     size_t(255), size_t(256), size_t(257), most - 1, most}) {
        const Bytes plain = Pattern(n, 9);
        const Bytes one = encrypt(plain, 0);
        ASSERT_EQ(one.size(), n + 96);
        // A piece of 7 divides neither 64 nor 128, so its boundaries drift across them, while the
        // other two fall exactly on them.
        for (size_t piece : {size_t(7), size_t(64), size_t(128)}) {
            SCOPED_TRACE(std::to_string(n) + " bytes in pieces of " + std::to_string(piece));
            CK_RV rv = CKR_OK;
            // Enciphered in pieces: the form one part makes, which one part opens.
            const Bytes many = encrypt(plain, piece);
            // Two encryptions of one plaintext differ in their bytes, so only the sizes are
            // compared and the decryption has to prove the content.
            EXPECT_EQ(many.size(), one.size());
            EXPECT_EQ(Hex(run(false, many, 0, &rv)), Hex(plain));
            EXPECT_EQ(rv, CKR_OK);
            // Deciphered in pieces: what one part gives.
            EXPECT_EQ(Hex(run(false, one, piece, &rv)), Hex(plain));
            EXPECT_EQ(rv, CKR_OK);
        }
    }
    // One byte more is refused in pieces as in one part.
    const Bytes over = encrypt(Pattern(most + 1, 9), 0);
    CK_RV single = CKR_OK, pieces = CKR_OK;
    run(false, over, 0, &single);
    run(false, over, 128, &pieces);
    EXPECT_NE(single, CKR_OK);
    EXPECT_EQ(pieces, single);
}

// A profile whose signing policy asks that the factory PIN be changed first.
BlkProductCfgTag g_changeFirst;
u32 ChangeFirstProfile(const BlkProductCfgTag** out)
{
    *out = &g_changeFirst;
    return 0;
}

TEST_F(P11CryptoE2E, FactoryPinMustBeChangedBeforeSigning)
{
    // Everything but the two entries below is taken from the configuration in force, so Login,
    // which still reads cfg, opens the same application name.
    g_changeFirst = *cfg;
    g_changeFirst.keyUse[3].enabled = 1;
    g_changeFirst.keyUse[4].enabled = 1;
    // The profile in force before (the FAT test registration's, in this
    // program) comes back at the end of the case.
    const ScopedOverride<TokenDrvRegSetTestProductConfig> profile(ChangeFirstProfile);
    ASSERT_NO_FATAL_FAILURE(Login());
    BlkAsymKeyTag pub;
    ASSERT_NO_FATAL_FAILURE(TokenKeyPair("rsa", 1, 1024, 0x61, 0x62, &pub));
    const Bytes msg = Str("policy");
    CK_RV rv = CKR_OK;
    // Login and key generation went through under the same PIN; the policy stops only the use of
    // the key.
    Sign(CKM_SHA256_RSA_PKCS, 0x61, msg, &rv);
    EXPECT_EQ(rv, 0x00080000UL) << "the factory PIN signs nothing";
    const std::string fresh = "86420975";
    // userPin keeps the old value, so a further login in this test would have to use fresh. The
    // session stays logged in, and the next signature is made without a new login.
    EXPECT_EQ(C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&userPin[0]), userPin.size(),
                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(fresh.data())), fresh.size()),
              CKR_OK);
    Sign(CKM_SHA256_RSA_PKCS, 0x61, msg, &rv);
    EXPECT_EQ(rv, CKR_OK) << "after the change it signs";
}

TEST_F(P11CryptoE2E, SignInitWhileAnotherThreadSignsAnswersOperationActive)
{
    g_keys[0x80000007] = SecretKey(CKK_GENERIC_SECRET, Str("key"));
    CK_MECHANISM mac = {CKM_SHA_1_HMAC, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000007), CKR_OK);
    u8 part[] = {'a', 'b'};
    ASSERT_EQ(C_SignUpdate(session, part, sizeof part), CKR_OK);
    // A second init of the same session, from another thread, is refused
    // while this signing is active, as every other init is: it does not
    // wait for the signing to end.
    CK_RV second = CKR_GENERAL_ERROR;
    // The signing is ended only further down, by this thread, so an init that waited for it would
    // make join hang and not fail. Joining before second is read also means that the two threads
    // do not touch it at once.
    std::thread other([&] { second = C_SignInit(session, &mac, 0x80000007); });
    other.join();
    EXPECT_EQ(second, CKR_OPERATION_ACTIVE);
    u8 sig[20];
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(C_SignFinal(session, sig, &len), CKR_OK) << "the refused init left the signing alone";
    // Once it ended, the next init starts its own operation.
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000007), CKR_OK);
    len = sizeof sig;
    // No update came before, so this is the MAC of an empty message, as with C_Sign and no data in
    // the HMAC test.
    EXPECT_EQ(C_SignFinal(session, sig, &len), CKR_OK);
}

TEST_F(P11CryptoE2E, Ssl3MacThroughTheExports)
{
    g_keys[0x80000008] = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 1));
    // The parameter is the length of the MAC in bytes. SHA-1 yields 20, so 21 is the first value
    // that is too long. Both mechanisms point at m itself, so it has to hold the intended length
    // whenever an init reads it.
    CK_ULONG m = 21;
    CK_MECHANISM tooLong = {CKM_SSL3_SHA1_MAC, &m, sizeof m};
    EXPECT_EQ(C_SignInit(session, &tooLong, 0x80000008), CKR_MECHANISM_PARAM_INVALID);
    m = 8;
    CK_MECHANISM mac = {CKM_SSL3_SHA1_MAC, &m, sizeof m};
    const Bytes data = Pattern(50, 2);
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000008), CKR_OK);
    // The buffer has exactly the 8 bytes asked for, so the call succeeds only if the MAC really is
    // cut to that length.
    u8 one[8];
    CK_ULONG len = sizeof one;
    ASSERT_EQ(C_Sign(session, const_cast<u8*>(data.data()), data.size(), one, &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    // In parts the same MAC; a single-part call after an update is refused.
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000008), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(data.data()), 20), CKR_OK);
    len = sizeof one;
    // The refusal also ends the operation, as it does for HMAC, which is why the init that follows
    // succeeds without a C_SignFinal.
    EXPECT_EQ(C_Sign(session, const_cast<u8*>(data.data()), data.size(), one, &len), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(C_SignInit(session, &mac, 0x80000008), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(data.data()), 20), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, const_cast<u8*>(data.data()) + 20, 30), CKR_OK);
    u8 parts[8];
    len = sizeof parts;
    ASSERT_EQ(C_SignFinal(session, parts, &len), CKR_OK);
    EXPECT_EQ(Hex(Bytes(parts, parts + 8)), Hex(Bytes(one, one + 8)));
    // Verification takes the 8-byte MAC with the same parameter; the length in the mechanism and
    // the length of the signature passed in agree.
    ASSERT_EQ(C_VerifyInit(session, &mac, 0x80000008), CKR_OK);
    EXPECT_EQ(C_Verify(session, const_cast<u8*>(data.data()), data.size(), one, sizeof one), CKR_OK);
}

}  // namespace
