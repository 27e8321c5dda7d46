// Digests through the smart-token interface against vtoken: the standard's
// vectors and the openssl command line, in one call and in pieces, the SM2
// pre-hash Z, size queries and what closes a hash handle.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "skf_token.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"

namespace skfe2e {
namespace {

constexpr ULONG kSgdSm3 = 1, kSgdSha1 = 2, kSgdSha256 = 4;
const char kId[] = "1234567812345678";

Bytes Abc() { return Bytes{'a', 'b', 'c'}; }

// The digest openssl's command line gives of data.
Bytes OpensslDigest(const std::string& dir, const std::string& name, const Bytes& data)
{
    openssltest::WriteFile(dir + "/in", data);
    if (openssltest::Openssl({"dgst", "-" + name, "-binary", "-out", dir + "/out", dir + "/in"}) != 0) return {};
    return openssltest::ReadFile(dir + "/out");
}

Bytes Sm3(const Bytes& data)
{
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

Bytes Be32(const BIGNUM* v)
{
    Bytes out(32);
    BN_bn2binpad(v, out.data(), 32);
    return out;
}

// A fresh SM2 point of the test's own, as the interface's blob.
ECCPUBLICKEYBLOB Sm2Blob(Bytes* x, Bytes* y)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *bx = nullptr, *by = nullptr;
    EVP_PKEY_get_bn_param(key, "qx", &bx);
    EVP_PKEY_get_bn_param(key, "qy", &by);
    *x = Be32(bx);
    *y = Be32(by);
    BN_free(bx);
    BN_free(by);
    EVP_PKEY_free(key);
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    memcpy(blob.XCoordinate + 32, x->data(), 32);
    memcpy(blob.YCoordinate + 32, y->data(), 32);
    return blob;
}

// Z of GM/T 0003 from the curve's own parameters (OpenSSL's SM2 group).
Bytes Z(const std::string& id, const Bytes& x, const Bytes& y)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
    const size_t bits = id.size() * 8;
    Bytes in = {static_cast<u8>(bits >> 8), static_cast<u8>(bits)};
    in.insert(in.end(), id.begin(), id.end());
    for (const Bytes& part : {Be32(a), Be32(b), Be32(gx), Be32(gy), x, y}) in.insert(in.end(), part.begin(), part.end());
    for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
    EC_GROUP_free(g);
    return Sm3(in);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SkfDigest : public SkfToken {
protected:
    std::string dir = testtmp::MakeTempDir("skfdigest");
    void TearDown() override
    {
        SkfToken::TearDown();
        testtmp::RemoveTempDir(dir);
    }

    // The digest of data by SKF_Digest, with its size query first.
    Bytes OneCall(HANDLE h, const Bytes& data)
    {
        ULONG size = 0;
        EXPECT_EQ(skf.SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), nullptr, &size),
                  SAR_OK);
        Bytes out(size);
        EXPECT_EQ(skf.SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out.data(), &size),
                  SAR_OK);
        out.resize(size);
        return out;
    }

    // The digest of data fed one byte, then the rest, then finished.
    Bytes Pieces(HANDLE h, const Bytes& data)
    {
        if (!data.empty()) {
            EXPECT_EQ(skf.SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), 1), SAR_OK);
            EXPECT_EQ(skf.SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()) + 1, static_cast<ULONG>(data.size() - 1)),
                      SAR_OK);
        }
        ULONG size = 0;
        EXPECT_EQ(skf.SKF_DigestFinal(h, nullptr, &size), SAR_OK);
        Bytes out(size);
        EXPECT_EQ(skf.SKF_DigestFinal(h, out.data(), &size), SAR_OK);
        out.resize(size);
        return out;
    }

    HANDLE Init(ULONG alg, ECCPUBLICKEYBLOB* pub = nullptr, const char* id = nullptr)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(skf.SKF_DigestInit(dev, alg, pub, reinterpret_cast<unsigned char*>(const_cast<char*>(id)),
                                     id ? static_cast<ULONG>(strlen(id)) : 0, &h),
                  SAR_OK);
        return h;
    }
};

// SM3("abc") of GB/T 32905, and every digest equal openssl dgst, whole and in
// pieces; the size of each is asked first.
TEST_F(SkfDigest, KnownAnswersAndOpensslInOneCallAndInPieces)
{
    EXPECT_EQ(Sm3(Abc()), testhex::Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"))
        << "the peer itself agrees with the standard";
    struct Case {
        ULONG alg;
        const char* openssl;
        size_t length;
    };
    const Bytes longer(1000, 0x5A);
    for (const Case& c : {Case{kSgdSm3, "sm3", 32}, Case{kSgdSha1, "sha1", 20}, Case{kSgdSha256, "sha256", 32}}) {
        for (const Bytes& data : {Abc(), longer}) {
            const Bytes want = OpensslDigest(dir, c.openssl, data);
            ASSERT_EQ(want.size(), c.length) << c.openssl;
            HANDLE one = Init(c.alg);
            EXPECT_EQ(OneCall(one, data), want) << c.openssl << " one call";
            EXPECT_EQ(skf.SKF_CloseHandle(one), SAR_OK);
            HANDLE parts = Init(c.alg);
            EXPECT_EQ(Pieces(parts, data), want) << c.openssl << " in pieces";
            EXPECT_EQ(skf.SKF_CloseHandle(parts), SAR_OK);
        }
    }
    HANDLE h = Init(kSgdSm3);
    EXPECT_EQ(OneCall(h, Abc()), testhex::Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
}

TEST_F(SkfDigest, SizeQueriesAndArguments)
{
    HANDLE h = Init(kSgdSha256);
    BYTE small[8];
    ULONG size = sizeof small;
    EXPECT_EQ(skf.SKF_Digest(h, Abc().data(), 3, small, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u) << "the needed length comes back";
    EXPECT_EQ(skf.SKF_Digest(h, nullptr, 3, small, &size), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);

    HANDLE none = nullptr;
    EXPECT_EQ(skf.SKF_DigestInit(dev, 8, nullptr, nullptr, 0, &none), SAR_INVALIDPARAMERR) << "8 names no digest";
    EXPECT_EQ(skf.SKF_DigestInit(dev, kSgdSm3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
    Bytes x, y;
    ECCPUBLICKEYBLOB pub = Sm2Blob(&x, &y);
    EXPECT_EQ(skf.SKF_DigestInit(dev, kSgdSm3, &pub, nullptr, 16, &none), SAR_INVALIDPARAMERR)
        << "a key without an id";
    EXPECT_EQ(none, nullptr);
    // Without a key the id is ignored: plain SM3.
    HANDLE plain = nullptr;
    ASSERT_EQ(skf.SKF_DigestInit(dev, kSgdSm3, nullptr, reinterpret_cast<unsigned char*>(const_cast<char*>(kId)), 16,
                                 &plain),
              SAR_OK);
    EXPECT_EQ(OneCall(plain, Abc()), Sm3(Abc()));
    EXPECT_EQ(skf.SKF_CloseHandle(plain), SAR_OK);
    EXPECT_EQ(skf.SKF_DigestUpdate(plain, Abc().data(), 3), SAR_INVALIDHANDLEERR) << "closed";
    EXPECT_EQ(skf.SKF_CloseHandle(plain), SAR_INVALIDHANDLEERR);
}

// With a public key and an id the hash starts with Z: over the empty message
// it is SM3(Z); over "abc", fed whole or in pieces, SM3(Z || "abc").
TEST_F(SkfDigest, Sm3WithZ)
{
    Bytes x, y;
    ECCPUBLICKEYBLOB pub = Sm2Blob(&x, &y);
    const Bytes z = Z(kId, x, y);

    HANDLE empty = Init(kSgdSm3, &pub, kId);
    EXPECT_EQ(Pieces(empty, {}), Sm3(z)) << "SM3(Z) of the empty message";
    EXPECT_EQ(skf.SKF_CloseHandle(empty), SAR_OK);

    HANDLE one = Init(kSgdSm3, &pub, kId);
    EXPECT_EQ(OneCall(one, Abc()), Sm3(Cat(z, Abc())));
    EXPECT_EQ(skf.SKF_CloseHandle(one), SAR_OK);

    HANDLE parts = Init(kSgdSm3, &pub, kId);
    EXPECT_EQ(Pieces(parts, Abc()), Sm3(Cat(z, Abc())));
    EXPECT_EQ(skf.SKF_CloseHandle(parts), SAR_OK);

    // Another id, another Z.
    HANDLE other = Init(kSgdSm3, &pub, "ALICE123@YAHOO.COM");
    EXPECT_EQ(Pieces(other, Abc()), Sm3(Cat(Z("ALICE123@YAHOO.COM", x, y), Abc())));
    EXPECT_EQ(skf.SKF_CloseHandle(other), SAR_OK);
}

// A hash hangs on its device: disconnecting closes it, closing an
// application does not.
TEST_F(SkfDigest, DisconnectClosesHashHandles)
{
    HANDLE h = Init(kSgdSha1);
    HAPPLICATION app = CreateApp("SKFHASH");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(skf.SKF_CloseApplication(app), SAR_OK);
    EXPECT_EQ(skf.SKF_DigestUpdate(h, Abc().data(), 3), SAR_OK) << "the application's close leaves it";
    ASSERT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
    dev = nullptr;
    EXPECT_EQ(skf.SKF_DigestUpdate(h, Abc().data(), 3), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
}

}  // namespace
}  // namespace skfe2e
