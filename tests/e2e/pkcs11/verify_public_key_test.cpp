// Verification with public keys the token does not hold: a client makes a
// session public key from a certificate or a key it was given (RSA modulus
// and exponent, SM2 point) and checks signatures with it.  The signatures
// are made independently by libcrypto, and by the token's own keys (checked
// with an imported copy of the token's public key); each is checked as made
// and damaged, in one part and in parts, against a private vtoken.  A key no
// verification can use is refused at C_VerifyInit, never at the check.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

Bytes Pattern(size_t n, u32 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 29 + seed * 11 + (i >> 8)) & 0xFF);
    return b;
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- the independent signer: libcrypto ------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes BnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Bytes();
    Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, v.data());
    BN_free(bn);
    return v;
}

// The SM2 point as x and y, 32 bytes each.
void Sm2Point(EVP_PKEY* key, Bytes* x, Bytes* y)
{
    u8 point[65] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
    ASSERT_EQ(len, 65u);
    x->assign(point + 1, point + 33);
    y->assign(point + 33, point + 65);
}

// A signature of a prepared value: PKCS#1 v1.5 type 1 or none (the raw
// private operation) for RSA, the plain signature of a digest for SM2.
Bytes SignValue(EVP_PKEY* key, const Bytes& tbs, int rsaPadding)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes sig(1024);
    size_t len = sig.size();
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    (rsaPadding < 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, rsaPadding) == 1) &&
                    EVP_PKEY_sign(ctx, sig.data(), &len, tbs.data(), tbs.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(ok ? len : 0);
    return sig;
}

// A hash-and-sign signature of a message; SM2 with SM3 covers Z of the
// default signer id of GM/T 0009.
Bytes SignMessage(EVP_PKEY* key, const char* digest, const Bytes& msg)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkey = nullptr;
    Bytes sig(1024);
    size_t len = sig.size();
    const bool ok = md && EVP_DigestSignInit_ex(md, &pkey, digest, nullptr, nullptr, key, nullptr) == 1 &&
                    (!EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_CTX_set1_id(pkey, "1234567812345678", 16) == 1) &&
                    EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    sig.resize(ok ? len : 0);
    return sig;
}

Bytes Digest(const char* name, const Bytes& msg)
{
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), d.data(), &len, EVP_get_digestbyname(name), nullptr);
    d.resize(len);
    return d;
}

// ---- the fixture ------------------------------------------------------------------------------

class P11VerifyPublicKey : public p11test::TokenSession {
protected:
    CK_OBJECT_HANDLE Create(Tmpl t)
    {
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK);
        return h;
    }
    // A session public key, as a client makes one from a certificate.
    static Tmpl RsaPublic(const Bytes& n, const Bytes& e)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false);
        t.Raw(CKA_MODULUS, n.data(), n.size()).Raw(CKA_PUBLIC_EXPONENT, e.data(), e.size());
        return t;
    }
    static Tmpl Sm2Public(const Bytes& x, const Bytes& y)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, Vendor().keySm2).Bool(CKA_TOKEN, false);
        t.Raw(Vendor().attrSm2X, x.data(), x.size()).Raw(Vendor().attrSm2Y, y.data(), y.size());
        return t;
    }

    // The key's answer to a signature: in one part, or in two updates and the final.
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig, bool parts = false)
    {
        CK_MECHANISM m{type, nullptr, 0};
        if (CK_RV rc = C_VerifyInit(session, &m, key)) return rc;
        u8* d = const_cast<u8*>(data.data());
        u8* s = const_cast<u8*>(sig.data());
        if (!parts) return C_Verify(session, d, data.size(), s, sig.size());
        const size_t half = data.size() / 2;
        if (CK_RV rc = C_VerifyUpdate(session, d, half)) return rc;
        if (CK_RV rc = C_VerifyUpdate(session, d + half, data.size() - half)) return rc;
        return C_VerifyFinal(session, s, sig.size());
    }

    long Commands() { return vt.Counter(serial, "commands"); }

    // A key pair generated on the token.
    void TokenPair(CK_MECHANISM_TYPE gen, const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        Tmpl pt, st;
        pt.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true);
        const u8 e[] = {1, 0, 1};
        if (gen == CKM_RSA_PKCS_KEY_PAIR_GEN) pt.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
        st.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true);
        for (Tmpl* t : {&pt, &st}) t->Text(CKA_LABEL, label).Text(CKA_ID, label + "#1");
        CK_MECHANISM m{gen, nullptr, 0};
        auto a = pt.Get();
        auto b = st.Get();
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), pub, priv), CKR_OK);
    }
};

// A signature and how it is damaged: each damage has the answer PKCS#11 gives.
struct Case {
    std::string what;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    Bytes data, sig;
    bool rsa, parts;  // parts: the mechanism takes its data in parts
};

struct Damage {
    const char* what;
    Bytes sig;
    CK_RV want;
};

std::vector<Damage> Damages(const Case& c)
{
    std::vector<Damage> out;
    Bytes flipped = c.sig;
    flipped[flipped.size() / 2] ^= 0x10;
    out.push_back({"a bit flipped", flipped, CKR_SIGNATURE_INVALID});
    if (c.rsa) {
        out.push_back({"one byte short", Bytes(c.sig.begin(), c.sig.end() - 1), CKR_SIGNATURE_LEN_RANGE});
        out.push_back({"one byte long", Join(c.sig, {0}), CKR_SIGNATURE_LEN_RANGE});
        out.push_back({"above the modulus", Bytes(c.sig.size(), 0xFF), CKR_SIGNATURE_INVALID});
    } else {
        Bytes notDer = c.sig;
        notDer[0] = 0x31;
        out.push_back({"no DER SEQUENCE", notDer, CKR_SIGNATURE_INVALID});
        out.push_back({"r || s, not DER", Bytes(64, 0x5A), CKR_SIGNATURE_INVALID});
        out.push_back({"longer than any", Join(c.sig, Bytes(73 - c.sig.size(), 0)), CKR_SIGNATURE_LEN_RANGE});
        out.push_back({"shorter than any", Bytes(c.sig.begin(), c.sig.begin() + 7), CKR_SIGNATURE_LEN_RANGE});
    }
    return out;
}

// Every RSA mechanism the module lists and both SM2 signatures, with
// session keys: as made the signature verifies; damaged, or over other data,
// it does not.  The check sends the card nothing and needs no login.
TEST_F(P11VerifyPublicKey, SessionKeysVerifyEveryMechanismGoodAndDamaged)
{
    const Bytes msg = Pattern(1000, 1);
    std::vector<Case> cases;

    // Keys and signatures of libcrypto.
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(rsa && sm2);
    const CK_OBJECT_HANDLE rsaKey =
        Create(RsaPublic(BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N), BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_E)));
    Bytes x, y;
    ASSERT_NO_FATAL_FAILURE(Sm2Point(sm2.get(), &x, &y));
    const CK_OBJECT_HANDLE sm2Key = Create(Sm2Public(x, y));
    ASSERT_TRUE(rsaKey && sm2Key);
    const struct {
        CK_MECHANISM_TYPE mech;
        const char* digest;
    } hashSign[] = {{CKM_MD5_RSA_PKCS, "MD5"},       {CKM_SHA1_RSA_PKCS, "SHA1"},     {CKM_SHA256_RSA_PKCS, "SHA256"},
                    {CKM_SHA384_RSA_PKCS, "SHA384"}, {CKM_SHA512_RSA_PKCS, "SHA512"}};
    for (const auto& h : hashSign)
        cases.push_back({std::string("libcrypto ") + h.digest, h.mech, rsaKey, msg,
                         SignMessage(rsa.get(), h.digest, msg), true, true});
    const Bytes info = Join(testhex::Hex("3031300d060960864801650304020105000420"), Digest("SHA256", msg));
    const Bytes md5sha1 = Join(Digest("MD5", msg), Digest("SHA1", msg));
    const Bytes other = Pattern(20, 2);  // neither a DigestInfo nor 36 bytes
    for (const Bytes* d : {&info, &md5sha1, &other})
        cases.push_back({"libcrypto RSA_PKCS of " + std::to_string(d->size()) + " bytes", CKM_RSA_PKCS, rsaKey, *d,
                         SignValue(rsa.get(), *d, RSA_PKCS1_PADDING), true, false});
    Bytes block = Pattern(256, 3);
    block[0] = 0x00;  // below the modulus
    const Bytes shortBlock = Pattern(100, 4);
    cases.push_back({"libcrypto RSA_X_509 of a whole block", CKM_RSA_X_509, rsaKey, block,
                     SignValue(rsa.get(), block, RSA_NO_PADDING), true, false});
    cases.push_back({"libcrypto RSA_X_509 of 100 bytes", CKM_RSA_X_509, rsaKey, shortBlock,
                     SignValue(rsa.get(), Join(Bytes(156, 0), shortBlock), RSA_NO_PADDING), true, false});
    cases.push_back({"libcrypto SM2 with SM3", Vendor().sm2Sm3Sign, sm2Key, msg, SignMessage(sm2.get(), "SM3", msg),
                     false, true});
    const Bytes digest = Digest("SM3", msg);
    cases.push_back({"libcrypto SM2 of a digest", Vendor().sm2Sign, sm2Key, digest, SignValue(sm2.get(), digest, -1),
                     false, false});

    // Signatures of the token's keys, checked with session copies of their public keys.
    CK_OBJECT_HANDLE tokRsa = 0, tokRsaPriv = 0, tokSm2 = 0, tokSm2Priv = 0;
    ASSERT_NO_FATAL_FAILURE(TokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, "vr", &tokRsa, &tokRsaPriv));
    ASSERT_NO_FATAL_FAILURE(TokenPair(Vendor().sm2KeyPairGen, "vs", &tokSm2, &tokSm2Priv));
    const CK_OBJECT_HANDLE rsaCopy = Create(RsaPublic(Attr(tokRsa, CKA_MODULUS), Attr(tokRsa, CKA_PUBLIC_EXPONENT)));
    const CK_OBJECT_HANDLE sm2Copy = Create(Sm2Public(Attr(tokSm2, Vendor().attrSm2X), Attr(tokSm2, Vendor().attrSm2Y)));
    ASSERT_TRUE(rsaCopy && sm2Copy);
    Bytes tokBlock = Pattern(128, 5);
    tokBlock[0] = 0x00;
    const struct {
        const char* what;
        CK_MECHANISM_TYPE mech;
        Bytes data;
        bool rsa, parts;
    } tokenSigned[] = {
        {"MD5", CKM_MD5_RSA_PKCS, msg, true, true},
        {"SHA1", CKM_SHA1_RSA_PKCS, msg, true, true},
        {"SHA256", CKM_SHA256_RSA_PKCS, msg, true, true},
        {"SHA384", CKM_SHA384_RSA_PKCS, msg, true, true},
        {"SHA512", CKM_SHA512_RSA_PKCS, msg, true, true},
        {"RSA_PKCS of a DigestInfo", CKM_RSA_PKCS, info, true, false},
        {"RSA_PKCS of 36 bytes", CKM_RSA_PKCS, md5sha1, true, false},
        {"RSA_PKCS of 20 bytes", CKM_RSA_PKCS, other, true, false},
        {"RSA_X_509", CKM_RSA_X_509, tokBlock, true, false},
        {"SM2 with SM3", Vendor().sm2Sm3Sign, msg, false, true},
        {"SM2 of a digest", Vendor().sm2Sign, digest, false, false},
    };
    for (const auto& t : tokenSigned) {
        CK_RV rv = CKR_OK;
        const Bytes sig = Sign(t.mech, t.rsa ? tokRsaPriv : tokSm2Priv, t.data, &rv);
        ASSERT_EQ(rv, CKR_OK) << "the token signs " << t.what;
        cases.push_back({std::string("token ") + t.what, t.mech, t.rsa ? rsaCopy : sm2Copy, t.data, sig, t.rsa, t.parts});
    }

    const long before = Commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.sig.empty());
        EXPECT_EQ(Verify(c.mech, c.key, c.data, c.sig), CKR_OK) << "as made";
        Bytes otherData = c.data;
        otherData[otherData.size() - 1] ^= 0x01;
        EXPECT_EQ(Verify(c.mech, c.key, otherData, c.sig), CKR_SIGNATURE_INVALID) << "over other data";
        for (const Damage& d : Damages(c))
            EXPECT_EQ(Verify(c.mech, c.key, c.data, d.sig), d.want) << d.what;
        if (!c.parts) continue;
        EXPECT_EQ(Verify(c.mech, c.key, c.data, c.sig, true), CKR_OK) << "in parts";
        EXPECT_EQ(Verify(c.mech, c.key, c.data, Damages(c)[0].sig, true), CKR_SIGNATURE_INVALID) << "in parts, damaged";
    }
    EXPECT_EQ(Commands(), before) << "a session key's check sends the card nothing";

    // A public key needs no login.
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(Verify(cases.front().mech, cases.front().key, cases.front().data, cases.front().sig), CKR_OK);
    EXPECT_EQ(Verify(cases.back().mech, cases.back().key, cases.back().data, cases.back().sig), CKR_OK);
}

// A key that no verification can use is refused at C_VerifyInit with the
// code PKCS#11 gives, and the refused init leaves no operation behind.
TEST_F(P11VerifyPublicKey, KeysNoVerificationCanUseAreRefusedAtInit)
{
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    ASSERT_TRUE(rsa);
    const Bytes n = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N), e = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_E);
    const Bytes msg = Str("checked by a key the token does not hold");
    const Bytes sig = SignMessage(rsa.get(), "SHA256", msg);
    const CK_OBJECT_HANDLE good = Create(RsaPublic(n, e));
    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(sm2);
    Bytes x, y;
    ASSERT_NO_FATAL_FAILURE(Sm2Point(sm2.get(), &x, &y));
    Bytes offCurve = y;
    offCurve[31] ^= 0x01;
    const u8 ecParams[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};  // the SM2 curve's OID
    const Bytes ecPoint = Join(Join({0x04, 0x41, 0x04}, x), y);
    Bytes big(384, 0xC7), small(64, 0xC7);  // 3072 and 512 bits, odd

    const CK_MECHANISM_TYPE sm3sign = Vendor().sm2Sm3Sign, sm2sign = Vendor().sm2Sign;
    const struct {
        const char* what;
        Tmpl key;
        std::vector<CK_MECHANISM_TYPE> mechs;
        CK_RV want;
    } rows[] = {
        {"CKA_VERIFY false", RsaPublic(n, e).Bool(CKA_VERIFY, false), {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS},
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a 3072-bit modulus", RsaPublic(big, e), {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS, CKM_RSA_X_509}, CKR_KEY_SIZE_RANGE},
        {"a 512-bit modulus", RsaPublic(small, e), {CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS}, CKR_KEY_SIZE_RANGE},
        {"an even exponent", RsaPublic(n, {0x01, 0x00, 0x00}), {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an exponent of 1", RsaPublic(n, {0x01}), {CKM_SHA256_RSA_PKCS}, CKR_KEY_TYPE_INCONSISTENT},
        {"an exponent wider than 32 bits", RsaPublic(n, {0x01, 0x00, 0x00, 0x00, 0x01}), {CKM_SHA256_RSA_PKCS},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an RSA key, SM2 mechanisms", RsaPublic(n, e), {sm3sign, sm2sign}, CKR_KEY_TYPE_INCONSISTENT},
        {"an SM2 key, RSA mechanisms", Sm2Public(x, y), {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS, CKM_RSA_X_509},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an SM2 point off the curve", Sm2Public(x, offCurve), {sm3sign, sm2sign}, CKR_KEY_TYPE_INCONSISTENT},
        {"an EC key on the SM2 curve",
         Tmpl()
             .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .Ulong(CKA_KEY_TYPE, CKK_EC)
             .Bool(CKA_TOKEN, false)
             .Raw(CKA_EC_PARAMS, ecParams, sizeof ecParams)
             .Raw(CKA_EC_POINT, ecPoint.data(), ecPoint.size()),
         {sm3sign, sm2sign},
         CKR_KEY_TYPE_INCONSISTENT},
        // No path computes MD2: the mechanism is listed, but serves no key.
        {"MD2 with RSA", RsaPublic(n, e), {CKM_MD2_RSA_PKCS}, CKR_MECHANISM_INVALID},
    };
    for (const auto& r : rows) {
        const CK_OBJECT_HANDLE key = Create(r.key);
        ASSERT_NE(key, 0u) << r.what;
        for (CK_MECHANISM_TYPE m : r.mechs) {
            SCOPED_TRACE(std::string(r.what) + ", mechanism " + std::to_string(m));
            CK_MECHANISM mech{m, nullptr, 0};
            EXPECT_EQ(C_VerifyInit(session, &mech, key), r.want);
            EXPECT_EQ(Verify(CKM_SHA256_RSA_PKCS, good, msg, sig), CKR_OK) << "no operation was left behind";
        }
    }
    // A signature with MD2 is refused at its init too.
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_NO_FATAL_FAILURE(TokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, "md2", &pub, &priv));
    CK_MECHANISM md2{CKM_MD2_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_SignInit(session, &md2, priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_VerifyInit(session, &md2, pub), CKR_MECHANISM_INVALID);
}

}  // namespace
