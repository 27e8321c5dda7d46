// C_WrapKey and C_UnwrapKey on the host path, end to end with session keys,
// each checked by an outside peer: an openssl RSA key wrapped under 3DES is
// a PKCS#8 that openssl deciphers, asn1parse shows without a negative
// INTEGER and Python's cryptography loads with the same modulus; an AES key
// wraps as `openssl enc` enciphers; a secret key travels under RSA PKCS#1
// both ways with `openssl pkeyutl`.  Then the refusals, as a table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"

namespace {

using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;
using p11test::Bytes;
using p11test::Tmpl;

std::string Hex(const Bytes& b) { return testhex::ToHex(b); }

// Key bytes of a pattern, each byte of odd parity (DES keys want it).
Bytes KeyBytes(size_t n, u8 seed)
{
    // The cast keeps the sum modulo 256. With seed 0x31 the first byte is 0x31, which has three
    // bits set and stays; the second is 0x31 + 53 = 0x66, which has four and becomes 0x67.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        u8 v = static_cast<u8>(seed + i * 53);
        // Flipping the lowest bit changes the count of set bits by one, so an even count turns
        // odd. DES uses that bit for parity alone, so the cipher's effective key does not change.
        if (!(__builtin_popcount(v) & 1)) v ^= 1;
        b[i] = v;
    }
    return b;
}

// Upper-case hex without leading zeros, as Python's format(n, 'X') gives it.
std::string BigHex(const Bytes& b)
{
    // The bytes 0A BC give "ABC". The loop below stops at one digit, so a zero value stays "0"
    // instead of becoming an empty string.
    std::string hex = Hex(b);
    while (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
    // toupper is defined only for unsigned char values and EOF, hence the inner cast.
    for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

// Secret and RsaKeys make session objects (CKA_TOKEN false) with the flags wrapping needs. Wrap
// and Unwrap take the mechanism by value because Cryptoki wants a non-const pointer while the
// tests hold const ones. The copy still points at the caller's IV, so that buffer must outlive the
// call.
class P11Wrap : public p11test::TokenSession {
protected:
    // A readable session secret key that may wrap, unwrap and be wrapped.
    CK_OBJECT_HANDLE Secret(CK_KEY_TYPE type, const Bytes& value, bool extractable = true, bool wrap = true)
    {
        // CKA_UNWRAP is fixed to true here; a test that needs a key without it has to build its
        // own template.
        return Create(std::move(Tmpl()
                                    .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                    .Ulong(CKA_KEY_TYPE, type)
                                    .Bool(CKA_TOKEN, false)
                                    .Bool(CKA_SENSITIVE, false)
                                    .Bool(CKA_EXTRACTABLE, extractable)
                                    .Bool(CKA_WRAP, wrap)
                                    .Bool(CKA_UNWRAP, true)
                                    .Raw(CKA_VALUE, value.data(), value.size())));
    }
    // The RSA key of an openssl PEM file as session objects.
    void RsaKeys(const std::string& pem, CK_OBJECT_HANDLE* priv, CK_OBJECT_HANDLE* pub, std::vector<Bytes>* parts)
    {
        // A fatal assertion needs a void function and returns from this helper only, so the
        // handles come back through pointers and callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        // In parts, index 0 is the modulus, 1 the public exponent, 2 the private exponent and 7
        // the coefficient.
        ASSERT_TRUE(openssltest::RsaPrivateParts(pem, parts));
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false);
        // The key is extractable, so when a test sees it refused for wrapping, a missing
        // CKA_EXTRACTABLE cannot be the cause.
        t.Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true).Bool(CKA_DECRYPT, true).Bool(CKA_UNWRAP, true);
        t.RsaParts(*parts);
        *priv = Create(t);
        *pub = Create(std::move(Tmpl()
                                    .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                                    .Ulong(CKA_KEY_TYPE, CKK_RSA)
                                    .Bool(CKA_TOKEN, false)
                                    .Bool(CKA_WRAP, true)
                                    .Bool(CKA_ENCRYPT, true)
                                    .Raw(CKA_MODULUS, (*parts)[0].data(), (*parts)[0].size())
                                    .Raw(CKA_PUBLIC_EXPONENT, (*parts)[1].data(), (*parts)[1].size())));
    }
    CK_RV Wrap(CK_MECHANISM m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes* out)
    {
        CK_ULONG n = 0;
        // The usual two calls of Cryptoki: a null buffer asks for the length, then the second call
        // fills a buffer of that size. If the size query fails, its code is returned and out is
        // left as it was.
        CK_RV rc = C_WrapKey(session, &m, wrapping, key, nullptr, &n);
        if (rc != CKR_OK) return rc;
        out->assign(n, 0);
        rc = C_WrapKey(session, &m, wrapping, key, out->data(), &n);
        // The size query may answer more than is finally written, so out is cut to the length the
        // second call reports.
        out->resize(n);
        return rc;
    }
    CK_RV Unwrap(CK_MECHANISM m, CK_OBJECT_HANDLE unwrapping, const Bytes& wrapped, Tmpl t, CK_OBJECT_HANDLE* out)
    {
        // The attribute list is taken from t, which is a parameter of this function and so lives
        // until C_UnwrapKey has returned.
        auto v = t.Get();
        return C_UnwrapKey(session, &m, unwrapping, const_cast<u8*>(wrapped.data()), wrapped.size(), v.data(),
                           v.size(), out);
    }
};

TEST_F(P11Wrap, OpensslRsaKeyUnderDes3IsAValidPkcs8AndComesBack)
{
    const std::string d = vt.dir;
    // A 2048-bit modulus has its top bit set, so its DER INTEGER needs a leading zero byte.
    // Without that byte the number would read as negative, which the checks below look for.
    ASSERT_EQ(Openssl({"genrsa", "-out", d + "/rsa.pem", "2048"}), 0);
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    std::vector<Bytes> parts;
    ASSERT_NO_FATAL_FAILURE(RsaKeys(d + "/rsa.pem", &priv, &pub, &parts));
    const Bytes des3 = KeyBytes(24, 0x31);
    const CK_OBJECT_HANDLE kek = Secret(CKK_DES3, des3);
    Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    // The mechanism holds a pointer to iv, not the bytes, and serves both the wrap and the unwrap;
    // iv must stay unchanged in between.
    const CK_MECHANISM mech{CKM_DES3_CBC_PAD, iv.data(), iv.size()};

    Bytes wrapped;
    ASSERT_EQ(Wrap(mech, kek, priv, &wrapped), CKR_OK);
    ASSERT_EQ(wrapped.size() % 8, 0u);
    WriteFile(d + "/wrapped", wrapped);
    // With -K openssl takes the raw key and expects no salt. It also checks and strips the
    // padding, so a zero exit already says that the last block was padded properly.
    ASSERT_EQ(Openssl({"enc", "-d", "-des-ede3-cbc", "-K", Hex(des3), "-iv", Hex(iv), "-in", d + "/wrapped", "-out",
                       d + "/key.p8"}),
              0);

    // The RSAPrivateKey inside (after the outer header, version and
    // algorithm) holds no negative INTEGER: the modulus keeps its sign byte.
    std::string tree;
    // Offset 22 is the OCTET STRING holding the RSAPrivateKey: 4 bytes of outer SEQUENCE header, 3
    // of version and 15 of algorithm identifier. The 4 holds because the body is longer than 255
    // bytes and needs a two-byte length.
    ASSERT_EQ(Openssl({"asn1parse", "-inform", "DER", "-in", d + "/key.p8", "-strparse", "22"}, &tree), 0);
    // asn1parse prints an INTEGER's value after a colon, so a negative one shows as ":-".
    EXPECT_EQ(tree.find(":-"), std::string::npos) << tree;
    // Without this check an empty dump would pass the one above.
    EXPECT_NE(tree.find("INTEGER"), std::string::npos) << tree;

    // Python's cryptography (which refuses a negative modulus) loads it.
    std::string n;
    ASSERT_EQ(vtokentest::Run({"/usr/bin/python3", "-c",
                               "import sys\n"
                               "from cryptography.hazmat.primitives.serialization import load_der_private_key\n"
                               "k = load_der_private_key(open(sys.argv[1], 'rb').read(), None)\n"
                               "print(format(k.private_numbers().public_numbers.n, 'X'))\n",
                               d + "/key.p8"},
                              &n),
              0);
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    EXPECT_EQ(n, BigHex(parts[0]));

    // And it comes back as the same key.
    CK_OBJECT_HANDLE back = 0;
    // The template names no key type, so the CKK_RSA checked below has to come out of the PKCS#8
    // itself. A secret key has no such wrapper and must have its type named.
    ASSERT_EQ(Unwrap(mech, kek, wrapped,
                     std::move(Tmpl()
                                   .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                                   .Bool(CKA_TOKEN, false)
                                   .Bool(CKA_SENSITIVE, false)
                                   .Bool(CKA_SIGN, true)),
                     &back),
              CKR_OK);
    EXPECT_EQ(Ulong(back, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(Attr(back, CKA_MODULUS), parts[0]);
    EXPECT_EQ(Attr(back, CKA_PRIVATE_EXPONENT), parts[2]);
    EXPECT_EQ(Attr(back, CKA_COEFFICIENT), parts[7]);
    // CKA_LOCAL marks keys generated on the token; an unwrapped key came from outside, even if the
    // same token wrapped it.
    EXPECT_FALSE(Flag(back, CKA_LOCAL));
}

TEST_F(P11Wrap, AesKeyUnderAesCbcPadIsWhatOpensslEnciphersAndComesBack)
{
    const Bytes kekValue = KeyBytes(16, 0x11), keyValue = KeyBytes(32, 0x77);
    const CK_OBJECT_HANDLE kek = Secret(CKK_AES, kekValue), key = Secret(CKK_AES, keyValue);
    Bytes iv(16);
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<u8>(0xF0 - i);
    const CK_MECHANISM mech{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    Bytes wrapped;
    ASSERT_EQ(Wrap(mech, kek, key, &wrapped), CKR_OK);
    EXPECT_EQ(wrapped.size(), 48u) << "a full block of padding after 32 bytes";

    const std::string d = vt.dir;
    WriteFile(d + "/key", keyValue);
    // CBC with a fixed key and IV is deterministic and openssl enc pads by default in the same
    // way, so the two ciphertexts can be compared byte for byte.
    ASSERT_EQ(Openssl({"enc", "-aes-128-cbc", "-K", Hex(kekValue), "-iv", Hex(iv), "-in", d + "/key", "-out",
                       d + "/ct"}),
              0);
    EXPECT_EQ(wrapped, ReadFile(d + "/ct"));

    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(Unwrap(mech, kek, wrapped,
                     std::move(Tmpl()
                                   .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                   .Ulong(CKA_KEY_TYPE, CKK_AES)
                                   .Ulong(CKA_VALUE_LEN, 32)
                                   .Bool(CKA_TOKEN, false)
                                   .Bool(CKA_SENSITIVE, false)),
                     &back),
              CKR_OK);
    EXPECT_EQ(Attr(back, CKA_VALUE), keyValue);

    // A size query under 3DES: 16 bytes pad to 24.
    const CK_OBJECT_HANDLE des3 = Secret(CKK_DES3, KeyBytes(24, 0x05));
    const CK_OBJECT_HANDLE aes16 = Secret(CKK_AES, KeyBytes(16, 0x09));
    // The IV has the block size of the wrapping cipher, 8 for 3DES, although the key being wrapped
    // is an AES key.
    Bytes iv8(8, 0);
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv8.data(), iv8.size()};
    CK_ULONG n = 0;
    ASSERT_EQ(C_WrapKey(session, &pad, des3, aes16, nullptr, &n), CKR_OK);
    // 16 is already a multiple of 8, so padding adds a whole block: 16 + 8 = 24.
    EXPECT_EQ(n, 24u);
}

TEST_F(P11Wrap, SecretKeyTravelsUnderRsaPkcs1BothWaysWithOpenssl)
{
    const std::string d = vt.dir;
    const CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};

    // openssl wraps to a key pair of the token (only the token deciphers
    // with a private key), we unwrap.
    CK_OBJECT_HANDLE tokenPub = 0, tokenPriv = 0;
    {
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // The public exponent 65537 as big-endian bytes.
        const u8 e[] = {1, 0, 1};
        Tmpl pt, vt_;
        pt.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, "W").Text(CKA_ID, "W#2");
        // The private half gets CKA_DECRYPT but no CKA_UNWRAP, and the unwrap below is still
        // expected to succeed with it.
        vt_.Text(CKA_LABEL, "W").Text(CKA_ID, "W#2").Bool(CKA_DECRYPT, true);
        auto a = pt.Get(), b = vt_.Get();
        ASSERT_EQ(C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), &tokenPub, &tokenPriv),
                  CKR_OK);
    }
    ASSERT_TRUE(openssltest::RsaPublicPem(Attr(tokenPub, CKA_MODULUS), Attr(tokenPub, CKA_PUBLIC_EXPONENT),
                                          d + "/token.pem"));
    const Bytes secret = KeyBytes(24, 0x5A);
    WriteFile(d + "/secret", secret);
    // For an RSA key pkeyutl pads with PKCS#1 v1.5 unless told otherwise, which matches
    // CKM_RSA_PKCS. That padding takes at least 11 bytes, so a 128-byte modulus carries up to 117
    // and the 24 here fit.
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", d + "/token.pem", "-in", d + "/secret", "-out",
                       d + "/ct"}),
              0);
    CK_OBJECT_HANDLE key = 0;
    // No CKA_VALUE_LEN is given: the length follows from the deciphered bytes, and the check below
    // expects 24. The key is made extractable because it is wrapped again further down.
    ASSERT_EQ(Unwrap(mech, tokenPriv, ReadFile(d + "/ct"),
                     std::move(Tmpl()
                                   .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                   .Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
                                   .Bool(CKA_TOKEN, false)
                                   .Bool(CKA_SENSITIVE, false)
                                   .Bool(CKA_EXTRACTABLE, true)),
                     &key),
              CKR_OK);
    EXPECT_EQ(Attr(key, CKA_VALUE), secret);
    EXPECT_EQ(Ulong(key, CKA_VALUE_LEN), 24u);

    // We wrap to openssl's key, openssl unwraps.
    ASSERT_EQ(Openssl({"genrsa", "-out", d + "/rsa.pem", "1024"}), 0);
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    std::vector<Bytes> parts;
    ASSERT_NO_FATAL_FAILURE(RsaKeys(d + "/rsa.pem", &priv, &pub, &parts));
    Bytes wrapped;
    ASSERT_EQ(Wrap(mech, pub, key, &wrapped), CKR_OK);
    // The ciphertext is as long as the modulus, 1024 / 8 = 128 bytes. Its padding is random, so
    // only the deciphered text can be compared, not the ciphertext.
    EXPECT_EQ(wrapped.size(), 128u);
    WriteFile(d + "/ct2", wrapped);
    ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", d + "/rsa.pem", "-in", d + "/ct2", "-out", d + "/pt"}), 0);
    EXPECT_EQ(ReadFile(d + "/pt"), secret);

    // A private key never travels under RSA PKCS#1.
    CK_ULONG n = 0;
    EXPECT_EQ(C_WrapKey(session, const_cast<CK_MECHANISM*>(&mech), pub, priv, nullptr, &n), CKR_KEY_NOT_WRAPPABLE);
}

TEST_F(P11Wrap, RefusalsAndTheBusyContext)
{
    const CK_OBJECT_HANDLE kek = Secret(CKK_DES3, KeyBytes(24, 0x21));
    // Extractable but without CKA_WRAP, so as a wrapping key it lacks just that permission.
    const CK_OBJECT_HANDLE noWrap = Secret(CKK_DES3, KeyBytes(24, 0x23), true, false);
    const CK_OBJECT_HANDLE des2 = Secret(CKK_DES2, KeyBytes(16, 0x25));
    const CK_OBJECT_HANDLE sealed = Secret(CKK_AES, KeyBytes(16, 0x27), false);
    const CK_OBJECT_HANDLE aes = Secret(CKK_AES, KeyBytes(16, 0x29));
    Bytes iv(8, 0);
    const CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    const CK_MECHANISM cbc{CKM_DES3_CBC, iv.data(), iv.size()};
    const CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Each refused row breaks one condition and keeps the rest valid, so the expected code points
    // at that condition. The last row is the counterpart that succeeds: 16 bytes are two whole
    // 3DES blocks and need no padding.
    struct Row {
        const char* what;
        CK_MECHANISM mech;
        CK_OBJECT_HANDLE wrapping, key;
        CK_RV expect;
    } rows[] = {
        {"no wrapping key", pad, 0, aes, CKR_WRAPPING_KEY_HANDLE_INVALID},
        {"no key", pad, kek, 0, CKR_KEY_HANDLE_INVALID},
        {"wrapping key without CKA_WRAP", pad, noWrap, aes, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"two-key 3DES", pad, kek, des2, CKR_KEY_NOT_WRAPPABLE},
        {"not extractable", pad, kek, sealed, CKR_KEY_UNEXTRACTABLE},
        {"a secret under a signature mechanism", sign, kek, aes, CKR_KEY_NOT_WRAPPABLE},
        {"a secret under unpadded CBC", cbc, kek, aes, CKR_OK},
    };
    for (Row& r : rows) {
        CK_ULONG n = 0;
        // A size query is enough: the refusal has to come before any output buffer is involved.
        EXPECT_EQ(C_WrapKey(session, &r.mech, r.wrapping, r.key, nullptr, &n), r.expect) << r.what;
    }

    // Unwrapping: the template names the class, and the key must unwrap.
    Bytes wrapped;
    // These 24 bytes, 16 of key and 8 of padding, feed the unwraps below. The key starts with
    // 0x29, not with the 0x30 that opens a DER SEQUENCE, so it cannot parse as PKCS#8.
    ASSERT_EQ(Wrap(pad, kek, aes, &wrapped), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Unwrap(pad, kek, wrapped, std::move(Tmpl().Ulong(CKA_KEY_TYPE, CKK_AES)), &h), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(Unwrap(pad, kek, wrapped, std::move(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY)), &h),
              CKR_TEMPLATE_INCOMPLETE);
    // The same key bytes as kek, so the refusal must come from CKA_UNWRAP and not from a wrong
    // key. The temporary KeyBytes lives until the whole statement ends, after Create has returned.
    const CK_OBJECT_HANDLE noUnwrap = Create(std::move(Tmpl()
                                                           .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                           .Ulong(CKA_KEY_TYPE, CKK_DES3)
                                                           .Bool(CKA_TOKEN, false)
                                                           .Bool(CKA_UNWRAP, false)
                                                           .Raw(CKA_VALUE, KeyBytes(24, 0x21).data(), 24)));
    EXPECT_EQ(Unwrap(pad, noUnwrap, wrapped,
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES)), &h),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    // A secret key's bytes are no PKCS#8 private key.
    EXPECT_EQ(Unwrap(pad, kek, wrapped, std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, false)),
                     &h),
              CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);

    // An encryption in progress keeps the session's encrypt context: the
    // wrap is refused and the encryption goes on.
    Bytes block(16, 0x42), out(32);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(session, &ecb, aes), CKR_OK);
    CK_ULONG n = 0;
    // The same mechanism and keys wrapped successfully above, so only the running encryption can
    // explain this refusal, and it already applies to a size query.
    EXPECT_EQ(C_WrapKey(session, const_cast<CK_MECHANISM*>(&pad), kek, aes, nullptr, &n), CKR_OPERATION_ACTIVE);
    CK_ULONG outLen = out.size();
    // One block in ECB gives 16 bytes, well within out. This single-part call also ends the
    // operation, so the derivation below meets no active context.
    EXPECT_EQ(C_Encrypt(session, block.data(), block.size(), out.data(), &outLen), CKR_OK);

    CK_MECHANISM derive{CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0};
    EXPECT_EQ(C_DeriveKey(session, &derive, kek, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
