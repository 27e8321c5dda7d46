// Public keys the token does not hold: a client makes a session public key
// from a certificate or a key it was given (RSA modulus and exponent, SM2
// point) and checks signatures, enciphers and recovers signed data with it.
// The signatures are made independently by libcrypto, and by the token's
// own keys (checked with an imported copy of the token's public key); each
// is checked as made and damaged, in one part and in parts, against a
// private vtoken.  Ciphertexts are opened by libcrypto or by the token's
// private key.  A key no path can use is refused at the init call, never at
// the call that would use it.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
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

// A key's number, big-endian: in its own length, or left-padded to `width`
// bytes (the SM2 scalar is a fixed 32 bytes, and about one key in 256 has a
// scalar whose first byte is zero).
Bytes BnParam(EVP_PKEY* key, const char* name, int width = 0)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Bytes();
    Bytes v(static_cast<size_t>(width ? width : BN_num_bytes(bn)));
    if (BN_bn2binpad(bn, v.data(), static_cast<int>(v.size())) < 0) v.clear();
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

// The RSA private key's eight parts, in the order of their attributes.
std::vector<Bytes> RsaParts(EVP_PKEY* key)
{
    std::vector<Bytes> parts;
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        parts.push_back(BnParam(key, name));
    return parts;
}

// libcrypto opens a ciphertext with its private key: RSA with a padding,
// SM2 from the token's raw C1 C3 C2.  Empty when it cannot.
Bytes PeerDecrypt(EVP_PKEY* key, const Bytes& cipher, int rsaPadding)
{
    const Bytes in = EVP_PKEY_is_a(key, "SM2") ? openssltest::Sm2RawToDer(cipher) : cipher;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(in.size() + 64);
    size_t len = out.size();
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(ctx, rsaPadding) == 1) &&
                    EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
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
    // The session public key of a libcrypto key, RSA or SM2; 0 when it could
    // not be made.
    CK_OBJECT_HANDLE PublicOf(EVP_PKEY* key)
    {
        if (!EVP_PKEY_is_a(key, "SM2"))
            return Create(RsaPublic(BnParam(key, OSSL_PKEY_PARAM_RSA_N), BnParam(key, OSSL_PKEY_PARAM_RSA_E)));
        Bytes x, y;
        Sm2Point(key, &x, &y);
        return HasFatalFailure() ? 0 : Create(Sm2Public(x, y));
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

    // Session private keys: what a client that holds a key's parts may make.
    static Tmpl RsaPrivate(const std::vector<Bytes>& parts)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false);
        return t.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true).RsaParts(parts);
    }
    static Tmpl Sm2Private(const Bytes& x, const Bytes& y, const Bytes& d)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, Vendor().keySm2).Bool(CKA_TOKEN, false);
        t.Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
        t.Raw(Vendor().attrSm2X, x.data(), x.size()).Raw(Vendor().attrSm2Y, y.data(), y.size());
        return t.Raw(Vendor().attrSm2Private, d.data(), d.size());
    }

    // An encryption in one part, or in updates of `piece` bytes and the
    // final; *announced is what the size query of the one part answered.
    CK_RV Encrypt(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& plain, Bytes* out, size_t piece = 0,
                  CK_ULONG* announced = nullptr)
    {
        CK_MECHANISM m{type, nullptr, 0};
        if (CK_RV rc = C_EncryptInit(session, &m, key)) return rc;
        u8* in = const_cast<u8*>(plain.data());
        out->assign(plain.size() + 1024, 0);
        CK_ULONG len = 0;
        if (piece == 0) {
            if (CK_RV rc = C_Encrypt(session, in, plain.size(), nullptr, &len)) return rc;
            if (announced) *announced = len;
            len = out->size();
            const CK_RV rc = C_Encrypt(session, in, plain.size(), out->data(), &len);
            out->resize(rc == CKR_OK ? len : 0);
            return rc;
        }
        size_t made = 0;
        for (size_t at = 0; at < plain.size(); at += piece) {
            len = out->size() - made;
            if (CK_RV rc = C_EncryptUpdate(session, in + at, std::min(piece, plain.size() - at), out->data() + made,
                                           &len))
                return rc;
            made += len;
        }
        len = out->size() - made;
        const CK_RV rc = C_EncryptFinal(session, out->data() + made, &len);
        out->resize(rc == CKR_OK ? made + len : 0);
        return rc;
    }
    CK_RV Decrypt(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& cipher, Bytes* out)
    {
        CK_MECHANISM m{type, nullptr, 0};
        if (CK_RV rc = C_DecryptInit(session, &m, key)) return rc;
        out->assign(cipher.size() + 64, 0);
        CK_ULONG len = out->size();
        const CK_RV rc = C_Decrypt(session, const_cast<u8*>(cipher.data()), cipher.size(), out->data(), &len);
        out->resize(rc == CKR_OK ? len : 0);
        return rc;
    }
    // Verify-recover, after a size query that must keep the operation.
    CK_RV Recover(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& sig, Bytes* out)
    {
        CK_MECHANISM m{type, nullptr, 0};
        if (CK_RV rc = C_VerifyRecoverInit(session, &m, key)) return rc;
        u8* s = const_cast<u8*>(sig.data());
        CK_ULONG len = 0;
        if (CK_RV rc = C_VerifyRecover(session, s, sig.size(), nullptr, &len)) return rc;
        out->assign(len, 0);
        const CK_RV rc = C_VerifyRecover(session, s, sig.size(), out->data(), &len);
        out->resize(rc == CKR_OK ? len : 0);
        return rc;
    }

    long Commands() { return vt.Counter(serial, "commands"); }

    // A key pair generated on the token.
    void TokenPair(CK_MECHANISM_TYPE gen, const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        Tmpl pt, st;
        pt.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        const u8 e[] = {1, 0, 1};
        if (gen == CKM_RSA_PKCS_KEY_PAIR_GEN) pt.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
        st.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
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
    const CK_OBJECT_HANDLE rsaKey = PublicOf(rsa.get()), sm2Key = PublicOf(sm2.get());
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
        {"an all-zero SM2 point", Sm2Public(Bytes(32, 0), Bytes(32, 0)), {sm3sign, sm2sign}, CKR_KEY_TYPE_INCONSISTENT},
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

Bytes LeftPad(const Bytes& b, size_t k) { return Join(Bytes(k - b.size(), 0), b); }

// Encryption with every public-key mechanism the module lists for it, to
// session keys (libcrypto's, and copies of the token's public keys) and to
// the token's own public keys: each ciphertext is opened by the other half
// (libcrypto, or the token's private key) and gives the plaintext back.  A
// session key enciphers with no login and sends the card nothing; SM2 also
// in parts, to the same form the token's own encryption makes.
TEST_F(P11VerifyPublicKey, SessionKeysEncryptForEveryMechanismAndTheOtherHalfOpens)
{
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(rsa && sm2);
    const CK_OBJECT_HANDLE rsaKey = PublicOf(rsa.get()), sm2Key = PublicOf(sm2.get());
    CK_OBJECT_HANDLE tokRsa = 0, tokRsaPriv = 0, tokSm2 = 0, tokSm2Priv = 0;
    ASSERT_NO_FATAL_FAILURE(TokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, "er", &tokRsa, &tokRsaPriv));
    ASSERT_NO_FATAL_FAILURE(TokenPair(Vendor().sm2KeyPairGen, "es", &tokSm2, &tokSm2Priv));
    const CK_OBJECT_HANDLE rsaCopy = Create(RsaPublic(Attr(tokRsa, CKA_MODULUS), Attr(tokRsa, CKA_PUBLIC_EXPONENT)));
    const CK_OBJECT_HANDLE sm2Copy = Create(Sm2Public(Attr(tokSm2, Vendor().attrSm2X), Attr(tokSm2, Vendor().attrSm2Y)));
    ASSERT_TRUE(rsaKey && sm2Key && rsaCopy && sm2Copy);

    // Who opens a key's ciphertexts, and the modulus length (0 for SM2).
    struct Key {
        const char* what;
        CK_OBJECT_HANDLE handle;
        bool session;
        EVP_PKEY* peer;             // libcrypto's private key, or
        CK_OBJECT_HANDLE tokenPriv;  // the token's
        size_t k;
    };
    const Key rsaKeys[] = {{"libcrypto's RSA key", rsaKey, true, rsa.get(), 0, 256},
                           {"a copy of the token's RSA key", rsaCopy, true, nullptr, tokRsaPriv, 128},
                           {"the token's RSA key", tokRsa, false, nullptr, tokRsaPriv, 128}};
    const Key sm2Keys[] = {{"libcrypto's SM2 key", sm2Key, true, sm2.get(), 0, 0},
                           {"a copy of the token's SM2 key", sm2Copy, true, nullptr, tokSm2Priv, 0},
                           {"the token's SM2 key", tokSm2, false, nullptr, tokSm2Priv, 0}};
    struct Case {
        std::string what;
        const Key* key;
        CK_MECHANISM_TYPE mech;
        Bytes plain;
        size_t piece;
        Bytes cipher;
    };
    std::vector<Case> cases;
    for (const Key& key : rsaKeys) {
        Bytes block = Pattern(key.k, 6);
        block[0] = 0x00;  // below the modulus
        for (const Bytes& p : {Pattern(1, 7), Pattern(key.k - 11, 8)})
            cases.push_back({"RSA_PKCS of " + std::to_string(p.size()), &key, CKM_RSA_PKCS, p, 0, {}});
        for (const Bytes& p : {block, Pattern(100, 9)})
            cases.push_back({"RSA_X_509 of " + std::to_string(p.size()), &key, CKM_RSA_X_509, p, 0, {}});
    }
    for (const Key& key : sm2Keys)
        for (CK_MECHANISM_TYPE m : {Vendor().sm2Encrypt, Vendor().sm2EncryptAlt})
            for (size_t n : {size_t(1), size_t(300)})
                for (size_t piece : {size_t(0), size_t(7)})
                    cases.push_back({"SM2 of " + std::to_string(n) + (piece ? " in parts" : ""), &key, m,
                                     Pattern(n, static_cast<u32>(n)), piece, {}});

    // Enciphered with no login: the session keys first, counting card commands.
    ASSERT_EQ(C_Logout(session), CKR_OK);
    for (bool session : {true, false}) {
        const long before = Commands();
        for (Case& c : cases) {
            if (c.key->session != session) continue;
            SCOPED_TRACE(c.what + " to " + c.key->what);
            CK_ULONG announced = 0;
            ASSERT_EQ(Encrypt(c.mech, c.key->handle, c.plain, &c.cipher, c.piece, &announced), CKR_OK);
            const size_t want = c.key->k ? c.key->k : c.plain.size() + 96;
            EXPECT_EQ(c.cipher.size(), want);
            if (!c.piece) {
                EXPECT_EQ(announced, want) << "the size query";
            }
        }
        if (session) {
            EXPECT_EQ(Commands(), before) << "a session key enciphers on the host";
        }
    }
    // Too long for the mechanism, or nothing to encipher: refused at the call.
    for (const Key& key : rsaKeys) {
        SCOPED_TRACE(key.what);
        Bytes out;
        EXPECT_EQ(Encrypt(CKM_RSA_PKCS, key.handle, Pattern(key.k - 10, 1), &out), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(Encrypt(CKM_RSA_X_509, key.handle, Pattern(key.k + 1, 1), &out), CKR_DATA_LEN_RANGE);
    }
    for (CK_OBJECT_HANDLE key : {sm2Key, sm2Copy}) {
        Bytes out;
        EXPECT_EQ(Encrypt(Vendor().sm2Encrypt, key, Bytes(), &out), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(Encrypt(Vendor().sm2Encrypt, key, Bytes(), &out, 7), CKR_DATA_LEN_RANGE) << "in parts";
    }

    // Opened by the other half.
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + " to " + c.key->what);
        const bool raw = c.mech == CKM_RSA_X_509;
        const Bytes want = raw ? LeftPad(c.plain, c.key->k) : c.plain;
        Bytes got;
        if (c.key->peer) {
            got = PeerDecrypt(c.key->peer, c.cipher, raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
        } else {
            ASSERT_EQ(Decrypt(c.mech, c.key->tokenPriv, c.cipher, &got), CKR_OK);
        }
        EXPECT_EQ(testhex::ToHex(got), testhex::ToHex(want));
    }
}

// Verify-recover with RSA public keys, the token's own and keys it does not
// hold: the signed data comes back (the whole block for RSA_X_509), with no
// login and no card command; a damaged signature does not give it.
TEST_F(P11VerifyPublicKey, RsaVerifyRecoverWithSessionAndTokenKeys)
{
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    ASSERT_TRUE(rsa);
    const CK_OBJECT_HANDLE rsaKey = PublicOf(rsa.get());
    CK_OBJECT_HANDLE tokRsa = 0, tokRsaPriv = 0;
    ASSERT_NO_FATAL_FAILURE(TokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, "vrr", &tokRsa, &tokRsaPriv));
    const CK_OBJECT_HANDLE rsaCopy = Create(RsaPublic(Attr(tokRsa, CKA_MODULUS), Attr(tokRsa, CKA_PUBLIC_EXPONENT)));
    ASSERT_TRUE(rsaKey && rsaCopy);

    struct Case {
        std::string what;
        CK_MECHANISM_TYPE mech;
        std::vector<CK_OBJECT_HANDLE> keys;
        Bytes data, sig, recovered;
    };
    std::vector<Case> cases;
    const Bytes value = Pattern(20, 1);
    const Bytes info = Join(testhex::Hex("3031300d060960864801650304020105000420"), Pattern(32, 2));
    for (const Bytes* d : {&value, &info})
        cases.push_back({"libcrypto RSA_PKCS of " + std::to_string(d->size()), CKM_RSA_PKCS, {rsaKey}, *d,
                         SignValue(rsa.get(), *d, RSA_PKCS1_PADDING), *d});
    Bytes block = Pattern(256, 3);
    block[0] = 0x00;
    cases.push_back({"libcrypto RSA_X_509", CKM_RSA_X_509, {rsaKey}, block, SignValue(rsa.get(), block, RSA_NO_PADDING),
                     block});
    Bytes tokBlock = Pattern(128, 4);
    tokBlock[0] = 0x00;
    for (const Bytes* d : {&value, &info}) {
        CK_RV rv = CKR_OK;
        const Bytes sig = Sign(CKM_RSA_PKCS, tokRsaPriv, *d, &rv);
        ASSERT_EQ(rv, CKR_OK);
        cases.push_back({"token RSA_PKCS of " + std::to_string(d->size()), CKM_RSA_PKCS, {tokRsa, rsaCopy}, *d, sig,
                         *d});
    }
    CK_RV rv = CKR_OK;
    const Bytes tokSig = Sign(CKM_RSA_X_509, tokRsaPriv, tokBlock, &rv);
    ASSERT_EQ(rv, CKR_OK);
    cases.push_back({"token RSA_X_509", CKM_RSA_X_509, {tokRsa, rsaCopy}, tokBlock, tokSig, tokBlock});

    ASSERT_EQ(C_Logout(session), CKR_OK);
    const long before = Commands();
    for (const Case& c : cases)
        for (CK_OBJECT_HANDLE key : c.keys) {
            SCOPED_TRACE(c.what + ", key " + std::to_string(key));
            ASSERT_FALSE(c.sig.empty());
            Bytes got;
            EXPECT_EQ(Recover(c.mech, key, c.sig, &got), CKR_OK);
            EXPECT_EQ(testhex::ToHex(got), testhex::ToHex(c.recovered));
            Bytes flipped = c.sig;
            flipped[flipped.size() / 2] ^= 0x10;
            const CK_RV damaged = Recover(c.mech, key, flipped, &got);
            if (c.mech == CKM_RSA_PKCS) {
                EXPECT_EQ(damaged, CKR_SIGNATURE_INVALID) << "a bit flipped";
            } else {
                EXPECT_NE(testhex::ToHex(got), testhex::ToHex(c.recovered)) << "a bit flipped";
            }
            EXPECT_EQ(Recover(c.mech, key, Bytes(c.sig.begin(), c.sig.end() - 1), &got), CKR_SIGNATURE_LEN_RANGE);
            EXPECT_EQ(Recover(c.mech, key, Bytes(c.sig.size(), 0xFF), &got), CKR_SIGNATURE_INVALID)
                << "above the modulus";
        }
    EXPECT_EQ(Commands(), before) << "a public key recovers on the host";
}

// A key that no path can use is refused at the init call with the code
// PKCS#11 gives, and the refused init leaves no operation behind: the
// private-key operations need a private key the token holds, encryption
// and verify-recover public values the host takes, and SM2 recovers nothing.
TEST_F(P11VerifyPublicKey, KeysNoPathCanUseAreRefusedAtInit)
{
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(rsa && sm2);
    const std::vector<Bytes> parts = RsaParts(rsa.get());
    const Bytes &n = parts[0], &e = parts[1];
    Bytes x, y;
    ASSERT_NO_FATAL_FAILURE(Sm2Point(sm2.get(), &x, &y));
    const Bytes d = BnParam(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    Bytes offCurve = y;
    offCurve[31] ^= 0x01;
    const Bytes big(384, 0xC7), small(64, 0xC7);  // 3072 and 512 bits, odd
    CK_OBJECT_HANDLE tokRsa = 0, tokRsaPriv = 0, tokSm2 = 0, tokSm2Priv = 0;
    ASSERT_NO_FATAL_FAILURE(TokenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, "nr", &tokRsa, &tokRsaPriv));
    ASSERT_NO_FATAL_FAILURE(TokenPair(Vendor().sm2KeyPairGen, "ns", &tokSm2, &tokSm2Priv));
    const CK_OBJECT_HANDLE sessRsa = Create(RsaPublic(n, e)), sessSm2 = Create(Sm2Public(x, y));
    const CK_OBJECT_HANDLE sessRsaPriv = Create(RsaPrivate(parts)), sessSm2Priv = Create(Sm2Private(x, y, d));
    ASSERT_TRUE(sessRsa && sessSm2 && sessRsaPriv && sessSm2Priv);

    // Each operation: its init, the call the init starts, and an input that
    // call would take.
    struct Op {
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_RV (*run)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
        CK_ULONG inLen;
    };
    const Op kEncrypt{C_EncryptInit, C_Encrypt, 32}, kDecrypt{C_DecryptInit, C_Decrypt, 128},
        kSign{C_SignInit, C_Sign, 32}, kSignRecover{C_SignRecoverInit, C_SignRecover, 32},
        kVerifyRecover{C_VerifyRecoverInit, C_VerifyRecover, 128};
    const CK_MECHANISM_TYPE sm2enc = Vendor().sm2Encrypt, sm2alt = Vendor().sm2EncryptAlt;
    const CK_MECHANISM_TYPE sm3sign = Vendor().sm2Sm3Sign, sm2sign = Vendor().sm2Sign;
    const struct {
        const char* what;
        Op op;
        std::vector<CK_OBJECT_HANDLE> keys;
        std::vector<CK_MECHANISM_TYPE> mechs;
        CK_RV want;
    } rows[] = {
        {"SM2 recovers no data", kVerifyRecover, {sessSm2, tokSm2}, {sm2sign, sm3sign}, CKR_MECHANISM_INVALID},
        {"SM2 signs no recoverable data", kSignRecover, {tokSm2Priv}, {sm2sign, sm3sign}, CKR_MECHANISM_INVALID},
        {"an SM2 signature mechanism enciphers nothing", kEncrypt, {sessSm2, tokSm2}, {sm2sign, sm3sign},
         CKR_MECHANISM_INVALID},
        {"an SM2 signature mechanism deciphers nothing", kDecrypt, {tokSm2Priv}, {sm2sign, sm3sign},
         CKR_MECHANISM_INVALID},
        {"a 3072-bit modulus", kEncrypt, {Create(RsaPublic(big, e))}, {CKM_RSA_PKCS, CKM_RSA_X_509}, CKR_KEY_SIZE_RANGE},
        {"a 3072-bit modulus", kVerifyRecover, {Create(RsaPublic(big, e))}, {CKM_RSA_PKCS, CKM_RSA_X_509},
         CKR_KEY_SIZE_RANGE},
        {"a 512-bit modulus", kEncrypt, {Create(RsaPublic(small, e))}, {CKM_RSA_PKCS}, CKR_KEY_SIZE_RANGE},
        {"an even exponent", kEncrypt, {Create(RsaPublic(n, {0x01, 0x00, 0x00}))}, {CKM_RSA_PKCS, CKM_RSA_X_509},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an even exponent", kVerifyRecover, {Create(RsaPublic(n, {0x01, 0x00, 0x00}))}, {CKM_RSA_PKCS},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an SM2 point off the curve", kEncrypt, {Create(Sm2Public(x, offCurve))}, {sm2enc, sm2alt},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an all-zero SM2 point", kEncrypt, {Create(Sm2Public(Bytes(32, 0), Bytes(32, 0)))}, {sm2enc, sm2alt},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an SM2 point with a zero coordinate", kEncrypt, {Create(Sm2Public(Bytes(32, 0), y))}, {sm2enc, sm2alt},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an RSA key, SM2 encryption", kEncrypt, {sessRsa, tokRsa}, {sm2enc, sm2alt}, CKR_KEY_TYPE_INCONSISTENT},
        {"an SM2 key, RSA encryption", kEncrypt, {sessSm2, tokSm2}, {CKM_RSA_PKCS, CKM_RSA_X_509},
         CKR_KEY_TYPE_INCONSISTENT},
        {"an SM2 key, RSA verify-recover", kVerifyRecover, {sessSm2, tokSm2}, {CKM_RSA_PKCS},
         CKR_KEY_TYPE_INCONSISTENT},
        {"CKA_VERIFY_RECOVER false", kVerifyRecover, {Create(RsaPublic(n, e).Bool(CKA_VERIFY_RECOVER, false))},
         {CKM_RSA_PKCS}, CKR_KEY_FUNCTION_NOT_PERMITTED},
        // The token's public key would reach its private half without the
        // login a private key asks.
        {"a public key deciphers nothing", kDecrypt, {sessRsa, tokRsa}, {CKM_RSA_PKCS, CKM_RSA_X_509},
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a public key deciphers nothing", kDecrypt, {sessSm2, tokSm2}, {sm2enc, sm2alt},
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a private key the token does not hold", kDecrypt, {sessRsaPriv}, {CKM_RSA_PKCS, CKM_RSA_X_509},
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a private key the token does not hold", kDecrypt, {sessSm2Priv}, {sm2enc}, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a private key the token does not hold", kSign, {sessRsaPriv},
         {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA256_RSA_PKCS}, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a private key the token does not hold", kSign, {sessSm2Priv}, {sm2sign, sm3sign},
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a private key the token does not hold", kSignRecover, {sessRsaPriv}, {CKM_RSA_PKCS},
         CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    u8 buf[1024] = {1};
    for (const auto& r : rows)
        for (CK_OBJECT_HANDLE key : r.keys)
            for (CK_MECHANISM_TYPE m : r.mechs) {
                SCOPED_TRACE(std::string(r.what) + ", key " + std::to_string(key) + ", mechanism " + std::to_string(m));
                ASSERT_NE(key, 0u);
                CK_MECHANISM mech{m, nullptr, 0};
                CK_ULONG len = sizeof buf;
                EXPECT_EQ(r.op.init(session, &mech, key), r.want);
                EXPECT_EQ(r.op.run(session, buf, r.op.inLen, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
            }

    // Without a login the token's private key is the user's, and its public
    // key still opens nothing.
    ASSERT_EQ(C_Logout(session), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_DecryptInit(session, &pkcs, tokRsaPriv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_DecryptInit(session, &pkcs, tokRsa), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(C_SignInit(session, &pkcs, tokRsa), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

}  // namespace
