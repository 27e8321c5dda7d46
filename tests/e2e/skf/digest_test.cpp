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

// The ids given to SKF_DigestInit are the single bits 1, 2 and 4, which leaves 8 free as the
// unknown algorithm that SizeQueriesAndArguments expects to be refused.
constexpr ULONG kSgdSm3 = 1, kSgdSha1 = 2, kSgdSha256 = 4;
// Sixteen characters; the calls that pass a literal 16 as the id length depend on this.
const char kId[] = "1234567812345678";

Bytes Abc() { return Bytes{'a', 'b', 'c'}; }

// The digest openssl's command line gives of data.
Bytes OpensslDigest(const std::string& dir, const std::string& name, const Bytes& data)
{
    // The file names are fixed, so each call overwrites the input and output of the one before;
    // the result is read back before returning.
    openssltest::WriteFile(dir + "/in", data);
    // A failed command yields an empty result instead of whatever an earlier call left in the
    // output file. It can't equal a real digest, so the comparison in the test fails.
    if (openssltest::Openssl({"dgst", "-" + name, "-binary", "-out", dir + "/out", dir + "/in"}) != 0) return {};
    return openssltest::ReadFile(dir + "/out");
}

Bytes Sm3(const Bytes& data)
{
    Bytes out(32);
    unsigned n = 0;
    // One-shot hashing through EVP, without the token interface, so it can serve as the expected
    // side. SM3 gives 32 bytes, which is why the buffer has a fixed size.
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

Bytes Be32(const BIGNUM* v)
{
    Bytes out(32);
    // Pads on the left with zeros to 32 bytes. A number whose top byte is zero would otherwise
    // come out as 31 bytes and shift everything hashed or copied after it.
    BN_bn2binpad(v, out.data(), 32);
    return out;
}

// A fresh SM2 point of the test's own, as the interface's blob.
ECCPUBLICKEYBLOB Sm2Blob(Bytes* x, Bytes* y)
{
    // The key differs on every run, so expected values have to be computed from the x and y handed
    // back, never written down as constants.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *bx = nullptr, *by = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it, hence
    // the null initialisers above and the BN_free calls below.
    EVP_PKEY_get_bn_param(key, "qx", &bx);
    EVP_PKEY_get_bn_param(key, "qy", &by);
    *x = Be32(bx);
    *y = Be32(by);
    BN_free(bx);
    BN_free(by);
    EVP_PKEY_free(key);
    // Zeroing matters: a 256-bit coordinate sits at offset 32 of its field, and the 32 bytes in
    // front of it must stay zero.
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
    // The id length goes in as a bit count in two big-endian bytes. The 16 characters of kId give
    // 128, so 00 80; an id of 18 characters gives 144, so 00 90.
    const size_t bits = id.size() * 8;
    Bytes in = {static_cast<u8>(bits >> 8), static_cast<u8>(bits)};
    in.insert(in.end(), id.begin(), id.end());
    // The order is part of the definition: a, b, the generator, then the public key, each 32
    // bytes. The prime p is fetched but not hashed. With kId the input is 2 + 16 + 6 * 32 = 210
    // bytes.
    for (const Bytes& part : {Be32(a), Be32(b), Be32(gx), Be32(gy), x, y})
        in.insert(in.end(), part.begin(), part.end());
    for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
    EC_GROUP_free(g);
    return Sm3(in);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    // The first argument is taken by value, so appending changes a copy and the caller's Z can be
    // used again for the next expected value.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture whose helpers drive one hash handle each way the interface offers. They return values,
// so they check with EXPECT: the ASSERT macros need a function returning void. A failed call is
// recorded and the test runs on.
class SkfDigest : public SkfToken {
protected:
    std::string dir = testtmp::MakeTempDir("skfdigest");
    void TearDown() override
    {
        // GoogleTest calls just the most derived TearDown, so the token's own cleanup has to be
        // invoked from here.
        SkfToken::TearDown();
        testtmp::RemoveTempDir(dir);
    }

    // The digest of data by SKF_Digest, with its size query first.
    Bytes OneCall(HANDLE h, const Bytes& data)
    {
        // A null output buffer asks for the length alone. The query must leave the hash
        // unfinished, because the second call passes the whole of the data again on the same
        // handle.
        ULONG size = 0;
        EXPECT_EQ(skf.SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), nullptr, &size),
                  SAR_OK);
        Bytes out(size);
        EXPECT_EQ(skf.SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out.data(), &size),
                  SAR_OK);
        // The size is both capacity and result. Cutting the buffer to what came back makes a wrong
        // length show up as a mismatch in the caller's comparison.
        out.resize(size);
        return out;
    }

    // The digest of data fed one byte, then the rest, then finished.
    Bytes Pieces(HANDLE h, const Bytes& data)
    {
        // Empty data makes no update at all, so the final call directly follows the init. The
        // guard also keeps size() - 1 below from wrapping round at zero.
        if (!data.empty()) {
            EXPECT_EQ(skf.SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), 1), SAR_OK);
            // The first byte puts the rest out of step with the hash's 64-byte blocks: 1000 bytes
            // go in as 1 and 999, so the implementation must carry partial blocks between calls.
            EXPECT_EQ(skf.SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()) + 1, static_cast<ULONG>(data.size() - 1)),
                      SAR_OK);
        }
        ULONG size = 0;
        // The size query on the final call must not end the hash either; the next line finishes
        // the same handle.
        EXPECT_EQ(skf.SKF_DigestFinal(h, nullptr, &size), SAR_OK);
        Bytes out(size);
        EXPECT_EQ(skf.SKF_DigestFinal(h, out.data(), &size), SAR_OK);
        out.resize(size);
        return out;
    }

    // Without an id the length passed is 0. If the init fails, the failure is recorded and the
    // handle returned is normally still null.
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
    // The EVP side is checked against the published vector first, since other tests use Sm3 as
    // their expected value.
    EXPECT_EQ(Sm3(Abc()), testhex::Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"))
        << "the peer itself agrees with the standard";
    struct Case {
        ULONG alg;
        const char* openssl;
        size_t length;
    };
    // 1000 bytes make 15 full 64-byte blocks and 40 bytes over, while "abc" fits in a single
    // block, so both block handling and padding are exercised.
    const Bytes longer(1000, 0x5A);
    for (const Case& c : {Case{kSgdSm3, "sm3", 32}, Case{kSgdSha1, "sha1", 20}, Case{kSgdSha256, "sha256", 32}}) {
        for (const Bytes& data : {Abc(), longer}) {
            const Bytes want = OpensslDigest(dir, c.openssl, data);
            // Stops here when the command line failed and gave nothing, before an empty value is
            // used as the expected digest.
            ASSERT_EQ(want.size(), c.length) << c.openssl;
            // Each way gets a handle of its own, so neither result can lean on state left by the
            // other.
            HANDLE one = Init(c.alg);
            EXPECT_EQ(OneCall(one, data), want) << c.openssl << " one call";
            EXPECT_EQ(skf.SKF_CloseHandle(one), SAR_OK);
            HANDLE parts = Init(c.alg);
            EXPECT_EQ(Pieces(parts, data), want) << c.openssl << " in pieces";
            EXPECT_EQ(skf.SKF_CloseHandle(parts), SAR_OK);
        }
    }
    HANDLE h = Init(kSgdSm3);
    // Compares the interface directly with the published vector, with no OpenSSL result in
    // between.
    EXPECT_EQ(OneCall(h, Abc()), testhex::Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
}

TEST_F(SkfDigest, SizeQueriesAndArguments)
{
    HANDLE h = Init(kSgdSha256);
    BYTE small[8];
    ULONG size = sizeof small;
    // Eight bytes can't hold a 32-byte digest. The temporary from Abc() lives until the end of the
    // full expression, so its pointer is valid throughout the call.
    EXPECT_EQ(skf.SKF_Digest(h, Abc().data(), 3, small, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u) << "the needed length comes back";
    EXPECT_EQ(skf.SKF_Digest(h, nullptr, 3, small, &size), SAR_INVALIDPARAMERR);
    // The short buffer finished nothing: asked again with room, the digest comes.
    Bytes out(32);
    // The size carries over from the calls above, where 32 was reported, and matches the room in
    // out. A right digest shows that neither refused call fed or finished the hash.
    EXPECT_EQ(skf.SKF_Digest(h, Abc().data(), 3, out.data(), &size), SAR_OK);
    EXPECT_EQ(out, OpensslDigest(dir, "sha256", Abc()));
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
    h = Init(kSgdSha1);
    EXPECT_EQ(skf.SKF_DigestUpdate(h, Abc().data(), 3), SAR_OK);
    size = sizeof small;
    // The same rule for the final call: the three bytes already fed must survive the refusal, as
    // the digest below proves.
    EXPECT_EQ(skf.SKF_DigestFinal(h, small, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 20u);
    out.assign(20, 0);
    EXPECT_EQ(skf.SKF_DigestFinal(h, out.data(), &size), SAR_OK);
    EXPECT_EQ(out, OpensslDigest(dir, "sha1", Abc()));
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);

    HANDLE none = nullptr;
    EXPECT_EQ(skf.SKF_DigestInit(dev, 8, nullptr, nullptr, 0, &none), SAR_INVALIDPARAMERR) << "8 names no digest";
    EXPECT_EQ(skf.SKF_DigestInit(dev, kSgdSm3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
    Bytes x, y;
    ECCPUBLICKEYBLOB pub = Sm2Blob(&x, &y);
    // The length is a plausible 16, so the null id pointer is what has to be noticed.
    EXPECT_EQ(skf.SKF_DigestInit(dev, kSgdSm3, &pub, nullptr, 16, &none), SAR_INVALIDPARAMERR)
        << "a key without an id";
    // The refused calls that were given this variable must leave it untouched.
    EXPECT_EQ(none, nullptr);
    // Without a key the id is ignored: plain SM3.
    HANDLE plain = nullptr;
    // The id is given with its real length but no key, so the expected value below has no Z in
    // front.
    ASSERT_EQ(skf.SKF_DigestInit(dev, kSgdSm3, nullptr, reinterpret_cast<unsigned char*>(const_cast<char*>(kId)), 16,
                                 &plain),
              SAR_OK);
    EXPECT_EQ(OneCall(plain, Abc()), Sm3(Abc()));
    EXPECT_EQ(skf.SKF_CloseHandle(plain), SAR_OK);
    // The variable still holds the old value after the close, and the interface has to recognise
    // it as stale for updates and for a second close.
    EXPECT_EQ(skf.SKF_DigestUpdate(plain, Abc().data(), 3), SAR_INVALIDHANDLEERR) << "closed";
    EXPECT_EQ(skf.SKF_CloseHandle(plain), SAR_INVALIDHANDLEERR);
}

// With a public key and an id the hash starts with Z: over the empty message
// it is SM3(Z); over "abc", fed whole or in pieces, SM3(Z || "abc").
TEST_F(SkfDigest, Sm3WithZ)
{
    Bytes x, y;
    ECCPUBLICKEYBLOB pub = Sm2Blob(&x, &y);
    // Z is computed from the same x and y that went into the blob, so both sides hash the same
    // key.
    const Bytes z = Z(kId, x, y);

    HANDLE empty = Init(kSgdSm3, &pub, kId);
    // Pieces makes no update for empty data, so what is finished here is the state the init left
    // behind, with Z already absorbed.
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
    // This id has 18 characters against 16 before, so its length prefix changes as well as its
    // text. An implementation with a fixed id would pass the cases above and fail here.
    EXPECT_EQ(Pieces(other, Abc()), Sm3(Cat(Z("ALICE123@YAHOO.COM", x, y), Abc())));
    EXPECT_EQ(skf.SKF_CloseHandle(other), SAR_OK);
}

// A hash hangs on its device: disconnecting closes it, closing an
// application does not.
TEST_F(SkfDigest, DisconnectClosesHashHandles)
{
    // The hash is opened before the application exists, so it can't belong to it.
    HANDLE h = Init(kSgdSha1);
    HAPPLICATION app = CreateApp("SKFHASH");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(skf.SKF_CloseApplication(app), SAR_OK);
    EXPECT_EQ(skf.SKF_DigestUpdate(h, Abc().data(), 3), SAR_OK) << "the application's close leaves it";
    ASSERT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
    // The handle is dead after the disconnect, so the fixture must not go on holding it.
    dev = nullptr;
    EXPECT_EQ(skf.SKF_DigestUpdate(h, Abc().data(), 3), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
}

// ---- SM2 key agreement ------------------------------------------------------------------------------

// The sponsor's two steps and the responder's one between two containers of
// the token give one key on each side: they encrypt alike.
TEST_F(SkfDigest, KeyAgreementBetweenTwoContainersGivesKeysThatEncryptAlike)
{
    HAPPLICATION app = CreateApp("SKFAGREE");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(LoginUser(app), SAR_OK);
    HCONTAINER sponsor = nullptr, responder = nullptr;
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("sponsor"), &sponsor), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("responder"), &responder), SAR_OK);
    ECCPUBLICKEYBLOB sponsorPub{}, responderPub{};
    ASSERT_EQ(skf.SKF_GenECCKeyPair(sponsor, 0x00020100, &sponsorPub), SAR_OK);
    ASSERT_EQ(skf.SKF_GenECCKeyPair(responder, 0x00020100, &responderPub), SAR_OK);
    BYTE sponsorId[] = "sponsor@example";
    BYTE responderId[] = "responder@example";
    // Subtracting one drops the terminating zero, leaving 15 and 17 bytes; a counted zero would
    // change the id that both sides hash.
    const ULONG sponsorIdLen = sizeof sponsorId - 1, responderIdLen = sizeof responderId - 1;

    // Bad lengths and blobs are refused before the token is asked.
    vt.Ctl({"trace", "--serial", serial});
    // The buffer really holds 33 bytes, so the length passed describes memory that exists and the
    // refusal is about the length itself.
    BYTE longId[33];
    memset(longId, 'x', sizeof longId);
    ECCPUBLICKEYBLOB temp{};
    HANDLE none = nullptr;
    EXPECT_EQ(skf.SKF_GenerateAgreementDataWithECC(sponsor, 0x401, &temp, longId, 33, &none), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_GenerateAgreementDataWithECC(sponsor, 0x401, &temp, longId, 0, &none), SAR_INVALIDPARAMERR);
    // A copy of a valid key with nothing but the bit length changed, so the refusal can't come
    // from the coordinates. The other key in the call is a valid point too.
    ECCPUBLICKEYBLOB odd = sponsorPub;
    odd.BitLen = 255;
    EXPECT_EQ(skf.SKF_GenerateAgreementDataAndKeyWithECC(responder, 0x401, &odd, &sponsorPub, &temp, responderId,
                                                         responderIdLen, sponsorId, sponsorIdLen, &none),
              SAR_INVALIDPARAMERR);
    const std::string trace = vt.Ctl({"trace", "--serial", serial});
    // The trace is searched as text, with spaces on both sides so that whole bytes match. Finding
    // either pair would mean a refused call had reached the token.
    EXPECT_EQ(trace.find(" 80 82 "), std::string::npos) << trace;
    EXPECT_EQ(trace.find(" 80 84 "), std::string::npos) << trace;

    ECCPUBLICKEYBLOB sponsorTemp{}, responderTemp{};
    HANDLE agreement = nullptr, responderKey = nullptr, sponsorKey = nullptr;
    // The order is fixed by the data: the sponsor's temporary key goes to the responder, whose own
    // temporary key comes back for the last step. The agreement handle carries the sponsor's side
    // between its two steps.
    ASSERT_EQ(skf.SKF_GenerateAgreementDataWithECC(sponsor, 0x401, &sponsorTemp, sponsorId, sponsorIdLen, &agreement),
              SAR_OK);
    EXPECT_EQ(sponsorTemp.BitLen, 256u);
    // The responder has all it needs at once, so this call returns both its temporary public key
    // and its session key. Its own id comes first, then the sponsor's.
    ASSERT_EQ(skf.SKF_GenerateAgreementDataAndKeyWithECC(responder, 0x401, &sponsorPub, &sponsorTemp, &responderTemp,
                                                         responderId, responderIdLen, sponsorId, sponsorIdLen,
                                                         &responderKey),
              SAR_OK);
    ASSERT_EQ(skf.SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, responderId, responderIdLen,
                                         &sponsorKey),
              SAR_OK);

    Bytes data(48);
    // The values wrap past 255 (47 * 7 = 329 becomes 73), and the three 16-byte blocks differ from
    // one another.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    BLOCKCIPHERPARAM p{};
    Bytes a(48), b(48), back(48);
    ULONG na = 48, nb = 48, nback = 48;
    ASSERT_EQ(skf.SKF_EncryptInit(sponsorKey, p), SAR_OK);
    ASSERT_EQ(skf.SKF_Encrypt(sponsorKey, data.data(), 48, a.data(), &na), SAR_OK);
    ASSERT_EQ(skf.SKF_EncryptInit(responderKey, p), SAR_OK);
    ASSERT_EQ(skf.SKF_Encrypt(responderKey, data.data(), 48, b.data(), &nb), SAR_OK);
    EXPECT_EQ(a, b) << "both sides hold the same key";
    // Rules out a cipher that copies its input, for which the two outputs would also be equal.
    EXPECT_NE(a, data);
    // Crosses the sides: what the sponsor's key encrypted is decrypted with the responder's.
    ASSERT_EQ(skf.SKF_DecryptInit(responderKey, p), SAR_OK);
    ASSERT_EQ(skf.SKF_Decrypt(responderKey, a.data(), 48, back.data(), &nback), SAR_OK);
    EXPECT_EQ(back, data);

    // The agreement stays until closed; its keys and it go with their container.
    EXPECT_EQ(skf.SKF_CloseHandle(agreement), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseHandle(agreement), SAR_INVALIDHANDLEERR);
    // Closing the container has to invalidate the key derived in it, though that key was never
    // closed by itself.
    ASSERT_EQ(skf.SKF_CloseContainer(responder), SAR_OK);
    EXPECT_EQ(skf.SKF_EncryptInit(responderKey, p), SAR_INVALIDHANDLEERR);
    // The sponsor's key outlives the agreement it came from, and its container is still open, so
    // closing it succeeds.
    EXPECT_EQ(skf.SKF_CloseHandle(sponsorKey), SAR_OK);
}

}  // namespace
}  // namespace skfe2e
