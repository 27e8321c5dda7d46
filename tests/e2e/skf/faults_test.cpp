// Calls that once reported one thing and did another, or killed the caller:
// an oversized signer id, a missing PIN, a forked child; and the key
// agreement checked against an outside implementation of the exchange.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "skf_token.h"

namespace skfe2e {
namespace {

constexpr ULONG kSgdSm3 = 1;
// ExpectKey recomputes the encryption as SM4-ECB, so this id and that check have to change
// together.
constexpr ULONG kSgdSm4Ecb = 0x401;
constexpr ULONG kSgdSm2 = 0x00020100;

// ---- a signer id longer than its 16-bit bit length holds ----------------------------------------

TEST_F(SkfToken, DigestInitRefusesSignerIdsOverTheirFieldInAChild)
{
    // The generator point of SM2 serves as a valid public key.
    ECCPUBLICKEYBLOB pub{};
    // The init needs a valid point but no private key, so fixed coordinates will do and no key has
    // to be generated.
    pub.BitLen = 256;
    const Bytes gx = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
                      0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
    const Bytes gy = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
                      0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
    // Each coordinate is right-aligned: it starts at offset 32, and the zeroed bytes before it
    // stay as they are.
    memcpy(pub.XCoordinate + 32, gx.data(), 32);
    memcpy(pub.YCoordinate + 32, gy.data(), 32);
    // Long enough for the cases of 8192 bytes and less. The two huge lengths reach far beyond it,
    // so a call that read by them could crash, which is why the cases run in a child.
    std::vector<unsigned char> id(8192, 'i');

    // GoogleTest failures recorded in a forked child don't reach the parent, so the child reports
    // by its exit status: 0 for success, otherwise a number naming the step.
    const int status = InChild([&] {
        // The child needs a connection of its own, because the parent's handles are invalid after
        // a fork.
        DEVHANDLE d = ConnectAgain(skf);
        if (!d) return 2;
        // 8191 bytes fit the field but not the Z computation, which stops
        // one byte short: it is refused too, by another code.
        struct Case {
            ULONG len;
            bool ok;
        };
        // The field holds the length in bits, up to 65535. 8190 bytes make 65520 and fit; 8192
        // make 65536, whose low 16 bits are 0. The low bits of 0x80000000 * 8 are 0 as well, so a
        // check made after the cut would miss them.
        const Case cases[] = {{0xFFFFFFFF, false}, {0x80000000, false}, {8192, false}, {8190, true}, {16, true}};
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            HANDLE h = nullptr;
            const ULONG rc = skf.SKF_DigestInit(d, kSgdSm3, &pub, id.data(), cases[i].len, &h);
            // Starting at 10 keeps the case numbers apart from the 2 used for a failed connection;
            // status 12, for example, is the case of 8192 bytes.
            if (rc != (cases[i].ok ? SAR_OK : SAR_INVALIDPARAMERR)) return 10 + static_cast<int>(i);
            if (rc == SAR_OK) skf.SKF_CloseHandle(h);
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "10 + n: case n answered otherwise; 1000 + n: killed by signal n";
}

// ---- no PIN is no logout -------------------------------------------------------------------------

TEST_F(SkfToken, VerifyPinWithoutAPinIsRefusedAndKeepsTheLogin)
{
    HAPPLICATION app = CreateApp("SKFNOPIN", 0xFF);
    ASSERT_NE(app, nullptr);
    // The file exists to be written to later: whether a write succeeds tells whether the user is
    // logged in.
    ASSERT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("userdata"), 64, 0xFF, 0x10), SAR_OK);
    ASSERT_EQ(LoginUser(app), SAR_OK);
    const std::string trace0 = vt.Ctl({"trace", "--serial", serial});
    // Null and empty are separate inputs that must be refused alike, and each is tried with both
    // PIN types, 1 and 0.
    for (char* pin : {static_cast<char*>(nullptr), const_cast<char*>("")}) {
        ULONG retry = 77;
        EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, pin, &retry), SAR_INVALIDPARAMERR) << (pin ? "empty" : "NULL");
        EXPECT_EQ(skf.SKF_VerifyPIN(app, 0, pin, &retry), SAR_INVALIDPARAMERR) << (pin ? "empty" : "NULL");
    }
    BYTE data[16] = {1, 2, 3};
    // This has the same arguments as the write at the end, which is refused once the secure state
    // is cleared. That contrast is what makes success here prove that the login survived.
    EXPECT_EQ(skf.SKF_WriteFile(app, const_cast<char*>("userdata"), 0, data, sizeof data), SAR_OK)
        << "the user is still logged in";
    // The explicit way out stays.
    ASSERT_EQ(skf.SKF_ClearSecureState(app), SAR_OK);
    // Shows that the file really needs the login; without this the earlier success would say
    // nothing.
    EXPECT_EQ(skf.SKF_WriteFile(app, const_cast<char*>("userdata"), 0, data, sizeof data), kSecurityStatus);
}

// ---- a forked child --------------------------------------------------------------------------------

TEST_F(SkfToken, ForkedChildStartsAfreshAndInheritedHandlesAreInvalid)
{
    // Opened before the fork, so the child inherits a handle value that is live in the parent.
    HAPPLICATION app = CreateApp("SKFFORK");
    ASSERT_NE(app, nullptr);
    BYTE r[8];
    // Uses the connection before the fork, so the provider is already running in the parent when
    // the child is made.
    ASSERT_EQ(skf.SKF_GenRandom(dev, r, sizeof r), SAR_OK);

    // Each step returns its own number because assertions made in the child would be lost to the
    // parent. The lambda captures by reference and so sees the parent's handle values.
    const int status = InChild([&] {
        BYTE buf[8];
        // The first call starts the provider afresh: the token is listed.
        char list[256];
        ULONG size = sizeof list;
        // Enumeration needs no handle, so it can come first and show that the provider works
        // before the inherited handles are tried.
        if (skf.SKF_EnumDev(1, list, &size) != SAR_OK) return 2;
        // The parent's handles mean nothing here.
        if (skf.SKF_GenRandom(dev, buf, sizeof buf) != SAR_INVALIDHANDLEERR) return 3;
        // Both kinds of inherited handle are tried, device and application. The step has code 10
        // because the numbers up to 9 are taken by the other steps.
        if (skf.SKF_ClearSecureState(app) != SAR_INVALIDHANDLEERR) return 10;
        // The token is connected afresh and answers.
        DEVHANDLE d = ConnectAgain(skf);
        if (!d) return 4;
        if (skf.SKF_GenRandom(d, buf, sizeof buf) != SAR_OK) return 5;
        HAPPLICATION a = nullptr;
        // The application was created by the parent and is found by name: what the token stores is
        // common to both processes, while handles are not.
        if (skf.SKF_OpenApplication(d, const_cast<char*>("SKFFORK"), &a) != SAR_OK) return 6;
        ULONG retry = 0;
        // The child has to log in through its own application handle; the inherited one was
        // refused above.
        if (skf.SKF_VerifyPIN(a, 1, const_cast<char*>("87654321"), &retry) != SAR_OK) return 7;
        if (skf.SKF_CloseApplication(a) != SAR_OK) return 8;
        // The child closes what it opened, and the checks after it show that this leaves the
        // parent's connection alone.
        return skf.SKF_DisConnectDev(d) == SAR_OK ? 0 : 9;
    });
    EXPECT_EQ(status, 0) << "the child's failing step, or 1000 + signal";

    // The parent goes on as before.
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, sizeof r), SAR_OK);
    // The parent's application handle must still work although the child opened, logged in to and
    // closed the same application.
    EXPECT_EQ(LoginUser(app), SAR_OK);
}

// ---- SM2 key agreement against an outside implementation ---------------------------------------

// One party of the SM2 key exchange (GM/T 0003.3) written from OpenSSL's
// EC and big-number primitives and SM3, independent of the library's
// crypto: a static key d/P, an ephemeral key r/R, and its id.
struct OutsideParty {
    // Members are initialised in the order they are declared, so the group has to stay above the
    // points that are created from it.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* d = BN_new();
    BIGNUM* r = BN_new();
    EC_POINT* P = EC_POINT_new(group);
    EC_POINT* R = EC_POINT_new(group);
    std::string id;

    explicit OutsideParty(std::string who) : id(std::move(who))
    {
        // The order belongs to the group and must not be freed. Both private numbers are drawn
        // below it.
        const BIGNUM* n = EC_GROUP_get0_order(group);
        BN_rand_range(d, n);
        BN_rand_range(r, n);
        // The scalar in this position multiplies the generator, so P = d * G, and likewise R = r *
        // G on the next line.
        EC_POINT_mul(group, P, d, nullptr, nullptr, ctx);
        EC_POINT_mul(group, R, r, nullptr, nullptr, ctx);
    }
    // The struct owns these raw pointers and has no copy operations of its own. A copy would free
    // them twice, so pass it by reference.
    ~OutsideParty()
    {
        EC_POINT_free(P);
        EC_POINT_free(R);
        BN_free(d);
        BN_free(r);
        BN_CTX_free(ctx);
        EC_GROUP_free(group);
    }

    Bytes Coord(const BIGNUM* v) const
    {
        Bytes out(32);
        // Left-padded to a fixed 32 bytes, because Xy, Blob and Z all rely on fixed offsets.
        BN_bn2binpad(v, out.data(), 32);
        return out;
    }
    // x and y of a point, 32 bytes each.
    Bytes Xy(const EC_POINT* p) const
    {
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(group, p, x, y, ctx);
        // The result is 64 bytes with x at 0 and y at 32; Blob splits it at that offset.
        Bytes out = Coord(x);
        const Bytes yb = Coord(y);
        out.insert(out.end(), yb.begin(), yb.end());
        BN_free(x);
        BN_free(y);
        return out;
    }
    ECCPUBLICKEYBLOB Blob(const EC_POINT* p) const
    {
        ECCPUBLICKEYBLOB b{};
        b.BitLen = 256;
        const Bytes xy = Xy(p);
        memcpy(b.XCoordinate + 32, xy.data(), 32);
        memcpy(b.YCoordinate + 32, xy.data() + 32, 32);
        return b;
    }
    // The inverse of Blob, reading each coordinate from offset 32. The point returned belongs to
    // the caller, who must free it.
    EC_POINT* Point(const ECCPUBLICKEYBLOB& b) const
    {
        BIGNUM* x = BN_bin2bn(b.XCoordinate + 32, 32, nullptr);
        BIGNUM* y = BN_bin2bn(b.YCoordinate + 32, 32, nullptr);
        EC_POINT* p = EC_POINT_new(group);
        EC_POINT_set_affine_coordinates(group, p, x, y, ctx);
        BN_free(x);
        BN_free(y);
        return p;
    }
    static Bytes Sm3(const Bytes& in)
    {
        Bytes out(32);
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr);
        return out;
    }
    // Z = SM3(ENTL || ID || a || b || xG || yG || xP || yP).
    Bytes Z(const std::string& who, const EC_POINT* pub) const
    {
        BIGNUM* p = BN_new();
        BIGNUM* a = BN_new();
        BIGNUM* b = BN_new();
        EC_GROUP_get_curve(group, p, a, b, ctx);
        // The id length in bits, as two big-endian bytes: "sponsor@token" has 13 characters, so
        // 104 and the bytes 00 68.
        const size_t bits = who.size() * 8;
        Bytes in = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        in.insert(in.end(), who.begin(), who.end());
        // Xy supplies both coordinates of a point at once, so these four parts are the six values
        // of the formula, in its order.
        for (const Bytes& part : {Coord(a), Coord(b), Xy(EC_GROUP_get0_generator(group)), Xy(pub)})
            in.insert(in.end(), part.begin(), part.end());
        BN_free(p);
        BN_free(a);
        BN_free(b);
        return Sm3(in);
    }
    // x̄ = 2^127 + (x mod 2^127) of a point's x.
    BIGNUM* XBar(const EC_POINT* p) const
    {
        BIGNUM* x = BN_new();
        EC_POINT_get_affine_coordinates(group, p, x, nullptr, ctx);
        // Keeps the low 127 bits, then the next line sets bit 127, so the result lies between
        // 2^127 and 2^128 - 1. The number returned is the caller's to free.
        BN_mask_bits(x, 127);
        BN_set_bit(x, 127);
        return x;
    }
    // The shared point t (Ppeer + x̄peer Rpeer), t = d + x̄own r mod n (h = 1),
    // and the key KDF(x || y || Z_sponsor || Z_responder, 16 bytes).
    Bytes Key(const EC_POINT* peerP, const EC_POINT* peerR, const Bytes& zSponsor, const Bytes& zResponder) const
    {
        // Both sides meet because P + x̄ R of a party equals its own t times G. Each side
        // multiplies the other's sum by its own t, so both reach t_own * t_peer * G without
        // sending a private number.
        const BIGNUM* n = EC_GROUP_get0_order(group);
        BIGNUM* t = BN_new();
        BIGNUM* own = XBar(R);
        // The own half uses this party's temporary point and private number; the peer's half below
        // uses public points alone.
        BN_mod_mul(t, own, r, n, ctx);
        BN_mod_add(t, t, d, n, ctx);
        BIGNUM* peer = XBar(peerR);
        EC_POINT* sum = EC_POINT_new(group);
        // The null scalar leaves the generator out, so this is x̄ times the peer's temporary
        // point.
        EC_POINT_mul(group, sum, nullptr, peerR, peer, ctx);
        EC_POINT_add(group, sum, sum, peerP, ctx);
        EC_POINT_mul(group, sum, nullptr, sum, t, ctx);
        Bytes z = Xy(sum);
        // The sponsor's Z goes first whichever side is computing. Swapping the two would give
        // another key although the shared point is the same.
        z.insert(z.end(), zSponsor.begin(), zSponsor.end());
        z.insert(z.end(), zResponder.begin(), zResponder.end());
        Bytes in = z;
        // The key derivation appends a 32-bit counter starting at 1. One SM3 output of 32 bytes
        // covers the 16 needed, so there is no second round; the input is 64 + 32 + 32 + 4 = 132
        // bytes.
        in.insert(in.end(), {0, 0, 0, 1});
        Bytes k = Sm3(in);
        k.resize(16);
        EC_POINT_free(sum);
        BN_free(peer);
        BN_free(own);
        BN_free(t);
        return k;
    }
};

// Fixture that leaves the token with one container and a static SM2 key pair, so that each test
// can put the token on either side of the exchange against an OutsideParty.
class SkfAgreement : public SkfToken {
protected:
    HCONTAINER cnt = nullptr;
    ECCPUBLICKEYBLOB tokenPub{};
    void SetUp() override
    {
        // A fatal failure in the base setup returns just from that function; the wrapper stops
        // this one too, before a missing device is used.
        ASSERT_NO_FATAL_FAILURE(SkfToken::SetUp());
        HAPPLICATION app = CreateApp("SKFOUTSIDE");
        ASSERT_NE(app, nullptr);
        // The login comes before the container and its key pair are created.
        ASSERT_EQ(LoginUser(app), SAR_OK);
        ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("agree"), &cnt), SAR_OK);
        ASSERT_EQ(skf.SKF_GenECCKeyPair(cnt, kSgdSm2, &tokenPub), SAR_OK);
    }
    // The token's key encrypts data as SM4-ECB under key does.
    void ExpectKey(HANDLE tokenKey, const Bytes& key)
    {
        Bytes data(32);
        // The bytes wrap past 255 (31 * 13 + 1 = 404 becomes 148), which gives two different
        // 16-byte blocks.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
        BLOCKCIPHERPARAM p{};
        Bytes out(32);
        ULONG n = 32;
        ASSERT_EQ(skf.SKF_EncryptInit(tokenKey, p), SAR_OK);
        ASSERT_EQ(skf.SKF_Encrypt(tokenKey, data.data(), 32, out.data(), &n), SAR_OK);
        // The length goes in as capacity and comes back as the output size, so a short output
        // fails the comparison.
        out.resize(n);
        // The test holds a handle and not the key bytes, so the keys are compared by what they
        // encrypt.
        EXPECT_EQ(out, Sm4Ecb(key, data)) << "the token's agreed key is the outside party's";
    }
};

TEST_F(SkfAgreement, TokenAsSponsorAgreesWithAnOutsideResponder)
{
    OutsideParty responder("responder@outside");
    const std::string sponsorId = "sponsor@token";
    ECCPUBLICKEYBLOB tokenTemp{};
    HANDLE agreement = nullptr, key = nullptr;
    ASSERT_EQ(skf.SKF_GenerateAgreementDataWithECC(cnt, kSgdSm4Ecb, &tokenTemp,
                                                   reinterpret_cast<BYTE*>(const_cast<char*>(sponsorId.data())),
                                                   static_cast<ULONG>(sponsorId.size()), &agreement),
              SAR_OK);
    // The responder's static and temporary keys don't depend on the sponsor's message, so they
    // could be made before the exchange began.
    ECCPUBLICKEYBLOB rP = responder.Blob(responder.P), rR = responder.Blob(responder.R);
    ASSERT_EQ(skf.SKF_GenerateKeyWithECC(agreement, &rP, &rR,
                                         reinterpret_cast<BYTE*>(const_cast<char*>(responder.id.data())),
                                         static_cast<ULONG>(responder.id.size()), &key),
              SAR_OK);
    EC_POINT* sP = responder.Point(tokenPub);
    EC_POINT* sR = responder.Point(tokenTemp);
    // Each Z takes the party's static key, never the temporary one. The outside party works out
    // both, with the token's id and public key for the sponsor's.
    const Bytes k = responder.Key(sP, sR, responder.Z(sponsorId, sP), responder.Z(responder.id, responder.P));
    // Freed before the check below, which may leave the test early.
    EC_POINT_free(sP);
    EC_POINT_free(sR);
    ASSERT_NO_FATAL_FAILURE(ExpectKey(key, k));
    EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseHandle(agreement), SAR_OK);
}

TEST_F(SkfAgreement, TokenAsResponderAgreesWithAnOutsideSponsor)
{
    OutsideParty sponsor("sponsor@outside");
    const std::string responderId = "responder@token";
    ECCPUBLICKEYBLOB sP = sponsor.Blob(sponsor.P), sR = sponsor.Blob(sponsor.R), tokenTemp{};
    HANDLE key = nullptr;
    // As responder the token does its part in a single call, so there is a key to close but no
    // agreement handle.
    ASSERT_EQ(skf.SKF_GenerateAgreementDataAndKeyWithECC(
                  cnt, kSgdSm4Ecb, &sP, &sR, &tokenTemp, reinterpret_cast<BYTE*>(const_cast<char*>(responderId.data())),
                  static_cast<ULONG>(responderId.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sponsor.id.data())),
                  static_cast<ULONG>(sponsor.id.size()), &key),
              SAR_OK);
    EC_POINT* rP = sponsor.Point(tokenPub);
    EC_POINT* rR = sponsor.Point(tokenTemp);
    // The outside party is now the sponsor, so its own Z comes first; in the test above it came
    // second. Together the two tests show that the order follows the role and not the side
    // computing it.
    const Bytes k = sponsor.Key(rP, rR, sponsor.Z(sponsor.id, sponsor.P), sponsor.Z(responderId, rP));
    EC_POINT_free(rP);
    EC_POINT_free(rR);
    ASSERT_NO_FATAL_FAILURE(ExpectKey(key, k));
    EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
}

}  // namespace
}  // namespace skfe2e
