// Key pairs, signatures, decryption and the host-side key operations of the
// smart-token interface, against vtoken, with OpenSSL (its library for the
// test's own keys, its command line as the peer that checks) on the other
// side of every operation.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>

#include "skf_token.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/sm2_bad_scalars.h"

namespace skfe2e {
namespace {

using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;

// Codes the tests compare with that have no SAR_ name here. The first comes back when the
// container lacks the pair asked for, the second when SKF_ExtECCVerify finds that signature and
// digest do not match.
constexpr ULONG kKeyNotFound = 0x0A00001B;
constexpr ULONG kVerifyFailed = 0x0A100010;
// SKF_GenECCKeyPair takes other SM2 identifiers as well: the first SM2 test gets a signature pair
// with 0x00020400, while 0x00020300 is refused.
constexpr ULONG kSgdSm2 = 0x00020100;
// The ECB identifier goes into the SM2 envelope, whose 32-byte private value needs no padding. The
// CBC one goes with the RSA import, whose DER has no fixed length and is padded.
constexpr ULONG kSgdSm4Ecb = 0x00000401;
constexpr ULONG kSgdSm4Cbc = 0x00000402;
// Sixteen characters, so 128 bits or 0x0080, the two bytes Sm2Digest puts before the ID. The array
// has a seventeenth byte, its ending zero, which must stay out of Z; that is why callers pass 16
// and not sizeof. A new ID of another length means changing those places too.
constexpr char kUserId[] = "1234567812345678";

// The vendor functions these tests call, declared here as the vendor's
// documentation gives them.
using RsaDecryptFn = ULONG (*)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*);
using RsaDecryptByTypeFn = ULONG (*)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*, ULONG);
using EccDecryptFn = ULONG (*)(HCONTAINER, ECCCIPHERBLOB*, BYTE*, ULONG*);

// Lets a unique_ptr own an OpenSSL key. A key that OpenSSL refused to build is held as null, and
// tests check for that with ASSERT_TRUE before using it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The bytes differ on each run, so no expected result can be written down; tests compare with what
// openssl computes or with the input itself.
Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// The buffer is exactly the 32 bytes SM3 gives, so the length EVP_Digest reports in n is not
// needed.
Bytes Sm3(const Bytes& in)
{
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

// Takes two digits at a time up to the ending zero. An odd last digit is dropped: "ABC" gives the
// single byte AB.
Bytes Hex(const char* hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// The SM2 digest e = SM3(Z || M), Z from the user ID and the public key.
Bytes Sm2Digest(const Bytes& x, const Bytes& y, const Bytes& msg)
{
    Bytes z = {0x00, 0x80};  // the ID's length in bits
    z.insert(z.end(), kUserId, kUserId + 16);
    // The curve's parameters come after the ID and before the key's coordinates, the order in
    // which SM2 defines Z. Any other order gives another Z, and openssl, which computes Z for
    // itself, would refuse the signature.
    for (const char* c : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        const Bytes v = Hex(c);
        z.insert(z.end(), v.begin(), v.end());
    }
    z.insert(z.end(), x.begin(), x.end());
    z.insert(z.end(), y.begin(), y.end());
    // Two hashes: the first gives the 32 bytes of Z, the second covers Z followed by the message.
    // The signing calls take this final digest and never see the message, so Z has to be in it
    // already.
    Bytes m = Sm3(z);
    m.insert(m.end(), msg.begin(), msg.end());
    return Sm3(m);
}

// The blobs keep big-endian numbers at the right end of fixed-width fields. With width 64 and n 32
// this returns bytes 32 to 63; for a 1024-bit modulus in its 256-byte field, bytes 128 to 255. n
// must not be greater than width.
Bytes Tail(const BYTE* field, size_t width, size_t n) { return Bytes(field + width - n, field + width); }

// The reverse of Tail. The whole field is cleared first, so a 32-byte value in 64 bytes leaves
// bytes 0 to 31 zero, which matters because the token refuses a private value with anything set
// there. v must be no longer than width, as the offset is an unsigned subtraction.
void PutRight(BYTE* field, size_t width, const Bytes& v)
{
    memset(field, 0, width);
    memcpy(field + width - v.size(), v.data(), v.size());
}

// Gives a key's number at a fixed width. BN_bn2binpad fills up with leading zeros, so a 32-byte
// value that happens to start with a zero byte still comes out as 32 bytes and its position in a
// blob holds. OpenSSL allocates bn, and it is freed here.
Bytes BnBytes(const EVP_PKEY* k, const char* name, size_t width)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes out(width);
    BN_bn2binpad(bn, out.data(), static_cast<int>(width));
    BN_free(bn);
    return out;
}

// ---- SM2 keys on the OpenSSL side ----------------------------------------------------------------

Pkey Sm2FromParts(const Bytes& x, const Bytes& y, const Bytes* d)
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    // 0x04 marks an uncompressed point: with x and y of 32 bytes each, the octet string is 65
    // bytes long.
    Bytes point = {0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // A null d asks for a public key: no private number is pushed, and the import below selects
    // EVP_PKEY_PUBLIC_KEY to match.
    BIGNUM* bn = d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr;
    if (bn) OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    // The builder keeps a reference to bn and copies its value here, so bn may be freed after this
    // call but not before it.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    // k is still null if the import failed, for instance because the point is not on the curve;
    // the caller then gets an empty Pkey.
    return Pkey(k);
}

// One key in the forms the tests need: pkey for OpenSSL and the PEM files, d, x and y as bare
// 32-byte numbers for digests and ciphers, and the blobs for the token interface. NewSm2 fills
// them all from the same key; a test that changes one form must work on a copy or the forms no
// longer agree.
struct Sm2Key {
    Pkey pkey;
    Bytes d, x, y;
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
};

Sm2Key NewSm2()
{
    Sm2Key k;
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    k.d = BnBytes(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // The point is 0x04, x, y, so x lies at bytes 1 to 32 and y at bytes 33 to 64.
    unsigned char point[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
    k.x.assign(point + 1, point + 33);
    k.y.assign(point + 33, point + 65);
    // BitLen states the key's size, 256, and not that of the coordinate fields, which have 64
    // bytes or 512 bits.
    k.pub.BitLen = 256;
    PutRight(k.pub.XCoordinate, 64, k.x);
    PutRight(k.pub.YCoordinate, 64, k.y);
    k.pri.BitLen = 256;
    PutRight(k.pri.PrivateKey, 64, k.d);
    return k;
}

void WritePem(const std::string& path, EVP_PKEY* k, bool withPrivate)
{
    FILE* f = fopen(path.c_str(), "w");
    // A fatal assertion leaves only the function it stands in. Callers wrap WritePem in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too and does not run openssl without its key
    // file.
    ASSERT_NE(f, nullptr);
    // No cipher and no passphrase are given, so the openssl command can read the private key
    // without asking for one.
    if (withPrivate) PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_PUBKEY(f, k);
    fclose(f);
}

// GM/T 0009 DER of an SM2 encryption by OpenSSL to the key.
Bytes Sm2Encrypt(EVP_PKEY* k, const Bytes& plain)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx);
    // With no output buffer this call gives an upper bound for the size. The second call sets n to
    // the real length and the vector is cut to it, since DER integers vary in length and bytes
    // left at the end would not belong to the encoding.
    EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size());
    Bytes out(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
}

// A cipher blob with room for its cipher, from the raw x || y || hash || cipher.
Bytes CipherBlob(const Bytes& raw)
{
    // The struct already counts the first cipher byte, hence the minus 1; the 96 are x, y and hash
    // of 32 bytes each. A raw text of 112 bytes has 16 cipher bytes and takes sizeof - 1 + 16. raw
    // must have at least 96 bytes, or the unsigned size wraps.
    Bytes blob(sizeof(ECCCIPHERBLOB) - 1 + raw.size() - 96, 0);
    auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    PutRight(b->XCoordinate, 64, Bytes(raw.begin(), raw.begin() + 32));
    PutRight(b->YCoordinate, 64, Bytes(raw.begin() + 32, raw.begin() + 64));
    memcpy(b->HASH, raw.data() + 64, 32);
    const ULONG n = static_cast<ULONG>(raw.size() - 96);
    memcpy(&b->CipherLen, &n, 4);
    // The cipher runs on past the struct's declared end, so it is copied by offset into the
    // vector, which was sized for it above.
    memcpy(blob.data() + offsetof(ECCCIPHERBLOB, Cipher), raw.data() + 96, n);
    return blob;
}

// The reverse of CipherBlob. It trusts CipherLen and reads that many bytes from the cipher's
// offset, so the blob must sit in a buffer with room for them and its length word must have been
// set by a successful call.
Bytes RawOfBlob(const ECCCIPHERBLOB* b)
{
    Bytes raw = Tail(b->XCoordinate, 64, 32);
    const Bytes y = Tail(b->YCoordinate, 64, 32);
    raw.insert(raw.end(), y.begin(), y.end());
    raw.insert(raw.end(), b->HASH, b->HASH + 32);
    const BYTE* c = reinterpret_cast<const BYTE*>(b) + offsetof(ECCCIPHERBLOB, Cipher);
    raw.insert(raw.end(), c, c + b->CipherLen);
    return raw;
}

Bytes SigDer(const ECCSIGNATUREBLOB& s)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // r and s are the right halves of their 64-byte fields. ECDSA_SIG_set0 takes over both
    // numbers, so freeing sig frees them as well and they must not be freed again.
    ECDSA_SIG_set0(sig, BN_bin2bn(s.r + 32, 32, nullptr), BN_bin2bn(s.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

ECCSIGNATUREBLOB SigBlob(const Bytes& der)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // Starts all zero, so the left halves stay zero once r and s are written to the right.
    // BN_bn2binpad puts back the leading zeros DER leaves out: an r of 31 bytes gets a zero at
    // r[32] and begins at r[33].
    ECCSIGNATUREBLOB out{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.s + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

// ---- RSA keys on the OpenSSL side ----------------------------------------------------------------

Pkey RsaFromParams(const std::vector<std::pair<const char*, Bytes>>& parts, bool withPrivate)
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    // The numbers must live until OSSL_PARAM_BLD_to_param has copied them, because the builder
    // only refers to them. They are gathered here and freed together at the end.
    std::vector<BIGNUM*> bns;
    for (const auto& [name, v] : parts) {
        bns.push_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        OSSL_PARAM_BLD_push_BN(b, name, bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    for (BIGNUM* bn : bns) BN_free(bn);
    return Pkey(k);
}

Pkey RsaPublic(const RSAPUBLICKEYBLOB& blob)
{
    // BitLen 1024 takes the last 128 bytes of the 256-byte modulus field. The exponent is read as
    // four big-endian bytes, so 00 01 00 01 is 65537, and leading zeros do no harm.
    return RsaFromParams({{OSSL_PKEY_PARAM_RSA_N, Tail(blob.Modulus, 256, blob.BitLen / 8)},
                          {OSSL_PKEY_PARAM_RSA_E, Bytes(blob.PublicExponent, blob.PublicExponent + 4)}},
                         false);
}

Pkey RsaPrivate(const RSAPRIVATEKEYBLOB& b)
{
    // For 2048 bits n is 256 and h 128, so the fields are full. For 1024 bits n is 128 and h 64:
    // the modulus and private exponent fill the right half of 256 bytes, the primes, their
    // exponents and the coefficient the right half of 128.
    const size_t n = b.BitLen / 8, h = n / 2;
    return RsaFromParams({{OSSL_PKEY_PARAM_RSA_N, Tail(b.Modulus, 256, n)},
                          {OSSL_PKEY_PARAM_RSA_E, Bytes(b.PublicExponent, b.PublicExponent + 4)},
                          {OSSL_PKEY_PARAM_RSA_D, Tail(b.PrivateExponent, 256, n)},
                          {OSSL_PKEY_PARAM_RSA_FACTOR1, Tail(b.Prime1, 128, h)},
                          {OSSL_PKEY_PARAM_RSA_FACTOR2, Tail(b.Prime2, 128, h)},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT1, Tail(b.Prime1Exponent, 128, h)},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT2, Tail(b.Prime2Exponent, 128, h)},
                          {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, Tail(b.Coefficient, 128, h)}},
                         true);
}

Bytes Cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& in, bool pad)
{
    // Leaves room for the padding, at most one 16-byte block. With pad, 32 bytes of input become
    // 48, as full blocks get a whole block more; without it they stay 32, and the input must be a
    // multiple of 16 or the final step gives an error.
    Bytes out(in.size() + 32);
    // The zero IV is the one the token assumes for the CBC form; ECB takes no notice of it.
    const Bytes iv(16, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// PKCS#1 v1.5 encryption by OpenSSL to the key.
Bytes RsaEncrypt(EVP_PKEY* k, const Bytes& plain)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx);
    // With this padding the cipher text always has the modulus length: a 16-byte session key to a
    // 1024-bit key gives 128 bytes.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size());
    Bytes out(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
}

// ---- the fixture ----------------------------------------------------------------------------------

class SkfKeys : public SkfToken {
protected:
    // app and cnt are opened anew by SetUp for each test, with the user logged in and the
    // container still without any key pair. A test therefore generates or imports what it needs,
    // and can also check what the token answers when a pair is missing.
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    // Holds the files passed between the test and the openssl command. Names such as "msg" and
    // "pub.pem" are used again by several helpers, so a later call in the same test overwrites an
    // earlier file.
    std::string dir;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SkfToken::SetUp());
        dir = testtmp::MakeTempDir("skfkeys");
        ASSERT_FALSE(dir.empty());
        app = CreateApp("SKFKEYS");
        ASSERT_NE(app, nullptr);
        // The login comes before the container is made and before the private-key calls of the
        // tests, none of which logs in again.
        ASSERT_EQ(LoginUser(app), SAR_OK);
        ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("keys"), &cnt), SAR_OK);
    }

    void TearDown() override
    {
        SkfToken::TearDown();
        testtmp::RemoveTempDir(dir);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    template <typename Fn>
    Fn Vendor(const char* name)
    {
        // Looked up in the library the fixture has already loaded, so these functions work on the
        // same device and container handles as the skf table. A name that is not exported is
        // reported by the check below.
        void* sym = dlsym(skf.library, name);
        EXPECT_NE(sym, nullptr) << name;
        Fn fn = nullptr;
        // dlsym gives an object pointer. Copying its bytes turns it into a function pointer
        // without a cast between the two kinds.
        memcpy(&fn, &sym, sizeof sym);
        return fn;
    }

    // SM2 decryption with a container key through the vendor export.
    ULONG EccDecrypt(HCONTAINER c, const Bytes& raw, Bytes* plain)
    {
        Bytes blob = CipherBlob(raw);
        ULONG n = 0;
        const auto fn = Vendor<EccDecryptFn>("SKF_ECCDecrypt");
        // Asks for the size first, with no buffer. An error here is returned at once and plain is
        // left as it was; after the second call plain is cut to the length the token reports.
        if (ULONG rc = fn(c, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), nullptr, &n)) return rc;
        plain->assign(n, 0);
        const ULONG rc = fn(c, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), plain->data(), &n);
        plain->resize(n);
        return rc;
    }

    // openssl dgst checks an SM2 signature of msg, made with the user ID, for
    // the public key (x, y).
    void ExpectOpensslSm2Verifies(const Bytes& x, const Bytes& y, const Bytes& msg, const ECCSIGNATUREBLOB& sig)
    {
        // openssl gets the message and the user ID and works out Z and the digest by itself. A
        // pass therefore confirms Sm2Digest along with the token's signature.
        Pkey key = Sm2FromParts(x, y, nullptr);
        ASSERT_TRUE(key);
        ASSERT_NO_FATAL_FAILURE(WritePem(Path("pub.pem"), key.get(), false));
        WriteFile(Path("msg"), msg);
        WriteFile(Path("sig.der"), SigDer(sig));
        std::string out;
        EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", Path("pub.pem"), "-sigopt", std::string("distid:") + kUserId,
                           "-signature", Path("sig.der"), Path("msg")},
                          &out),
                  0)
            << out;
    }

    // openssl pkeyutl's encryption of plain to the public key in the file pem.
    void OpensslEncryptTo(const std::string& pem, const Bytes& plain, Bytes* ct)
    {
        // pem is a name inside dir and not a path. The result comes back through ct because the
        // ASSERT macros need a function that returns void. For SM2 keys the text is DER and must
        // go through Sm2DerToRaw before it becomes a blob.
        WriteFile(Path("plain"), plain);
        ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path(pem), "-in", Path("plain"), "-out",
                           Path("ct")}),
                  0);
        *ct = ReadFile(Path("ct"));
    }

    // 1 picks the signature pair and 0 the exchange pair. As it returns a value it can only use
    // EXPECT: after a failure the test goes on with whatever the zeroed blob then holds.
    ECCPUBLICKEYBLOB ExportEcc(BOOL sign)
    {
        ECCPUBLICKEYBLOB pub{};
        ULONG n = sizeof pub;
        EXPECT_EQ(skf.SKF_ExportPublicKey(cnt, sign, reinterpret_cast<BYTE*>(&pub), &n), SAR_OK);
        EXPECT_EQ(n, sizeof pub);
        return pub;
    }
};

// ---- SM2 ---------------------------------------------------------------------------------------------

// The container's signature with Z of the user ID verifies with openssl's
// distinguishing-ID option, and the token checks its own signature.
TEST_F(SkfKeys, Sm2SignatureWithZVerifiesWithOpenssl)
{
    ECCPUBLICKEYBLOB pub{};
    EXPECT_EQ(skf.SKF_GenECCKeyPair(cnt, 0x00020300, &pub), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf.SKF_GenECCKeyPair(cnt, 0x00020400, &pub), SAR_OK) << "any SM2 identifier gives the signature pair";
    EXPECT_EQ(pub.BitLen, 256u);
    ULONG n = 0;
    ASSERT_EQ(skf.SKF_ExportPublicKey(cnt, 1, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, sizeof(ECCPUBLICKEYBLOB));
    // Too small for certain, as the two coordinate fields alone take 128 bytes.
    BYTE small[64];
    n = sizeof small;
    EXPECT_EQ(skf.SKF_ExportPublicKey(cnt, 1, small, &n), SAR_BUFFER_TOO_SMALL);
    const ECCPUBLICKEYBLOB exported = ExportEcc(1);
    EXPECT_EQ(memcmp(&exported, &pub, sizeof pub), 0);
    n = sizeof small;
    // The missing pair is reported even though this is only a size query with no buffer. Only the
    // signature pair has been made so far, and 2 selects the other.
    EXPECT_EQ(skf.SKF_ExportPublicKey(cnt, 2, nullptr, &n), kKeyNotFound) << "only a low byte of 1 means signature";
    ULONG type = 0;
    EXPECT_EQ(skf.SKF_GetContainerType(cnt, &type), SAR_OK);
    // Type 2 is what a container with an SM2 pair reports.
    EXPECT_EQ(type, 2u);

    const Bytes x = Tail(pub.XCoordinate, 64, 32), y = Tail(pub.YCoordinate, 64, 32);
    const Bytes msg = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 't', 'h', 'e', ' ', 't', 'o', 'k', 'e', 'n'};
    Bytes e = Sm2Digest(x, y, msg);
    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(skf.SKF_ECCSignData(cnt, e.data(), 31, &sig), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf.SKF_ECCSignData(cnt, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0)) << "r and s sit in the right halves";

    ASSERT_NO_FATAL_FAILURE(ExpectOpensslSm2Verifies(x, y, msg, sig));

    EXPECT_EQ(skf.SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
    // One flipped bit must make the check fail. Only "not SAR_OK" is asked of SKF_ECCVerify; the
    // exact code is held for SKF_ExtECCVerify in a later test.
    e[0] ^= 1;
    EXPECT_NE(skf.SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
}

// The digest with Z comes from the token's own SKF_DigestInit with the
// container's public key and the user ID; its signature verifies with openssl.
TEST_F(SkfKeys, Sm2DigestInitWithTheKeyAndSignatureVerifyWithOpenssl)
{
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(skf.SKF_GenECCKeyPair(cnt, kSgdSm2, &pub), SAR_OK);
    HANDLE hash = nullptr;
    // The length 16 leaves out the zero that ends kUserId. With the key and ID given here, the
    // hash object starts from Z, and SKF_Digest needs just the message.
    const ULONG rc = skf.SKF_DigestInit(dev, 1, &pub, reinterpret_cast<unsigned char*>(const_cast<char*>(kUserId)),
                                        16, &hash);
    ASSERT_EQ(rc, SAR_OK);
    const Bytes msg = Random(300);
    Bytes e(32);
    ULONG n = 32;
    ASSERT_EQ(skf.SKF_Digest(hash, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), e.data(), &n),
              SAR_OK);
    EXPECT_EQ(n, 32u);
    skf.SKF_CloseHandle(hash);
    // Comparing the digest before signing tells a wrong Z apart from a wrong signature if the
    // openssl check below fails.
    EXPECT_EQ(e, Sm2Digest(Tail(pub.XCoordinate, 64, 32), Tail(pub.YCoordinate, 64, 32), msg));
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(skf.SKF_ECCSignData(cnt, e.data(), 32, &sig), SAR_OK);
    ExpectOpensslSm2Verifies(Tail(pub.XCoordinate, 64, 32), Tail(pub.YCoordinate, 64, 32), msg, sig);
}

// OpenSSL's signature passes both verifications; the host-side signature
// verifies with openssl; a wrong one gives the vendor code.
TEST_F(SkfKeys, Sm2ExternalSignAndVerifyMeetOpenssl)
{
    Sm2Key k = NewSm2();
    ASSERT_NO_FATAL_FAILURE(WritePem(Path("k.pem"), k.pkey.get(), true));
    const Bytes msg = Random(100);
    WriteFile(Path("msg"), msg);
    ASSERT_EQ(Openssl({"dgst", "-sm3", "-sign", Path("k.pem"), "-sigopt", std::string("distid:") + kUserId, "-out",
                       Path("osig.der"), Path("msg")}),
              0);
    // openssl writes the signature as DER, while the token's calls take r and s in fixed fields.
    ECCSIGNATUREBLOB sig = SigBlob(ReadFile(Path("osig.der")));
    Bytes e = Sm2Digest(k.x, k.y, msg);
    EXPECT_EQ(skf.SKF_ECCVerify(dev, &k.pub, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &k.pub, e.data(), 32, &sig), SAR_OK);
    e[5] ^= 0x40;
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &k.pub, e.data(), 32, &sig), kVerifyFailed);
    EXPECT_NE(skf.SKF_ECCVerify(dev, &k.pub, e.data(), 32, &sig), SAR_OK);
    // Puts the flipped bit back, so the digest is right again: the next call is refused for its
    // length of 31 alone, and the signature made below is over the true digest.
    e[5] ^= 0x40;
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &k.pub, e.data(), 31, &sig), SAR_INVALIDPARAMERR);

    ECCSIGNATUREBLOB mine{};
    EXPECT_EQ(skf.SKF_ExtECCSign(dev, &k.pri, e.data(), 31, &mine), SAR_INVALIDPARAMERR)
        << "the digest is 32 bytes: a shorter one would be read past its end";
    ASSERT_EQ(skf.SKF_ExtECCSign(dev, &k.pri, e.data(), 32, &mine), SAR_OK);
    WriteFile(Path("sig.der"), SigDer(mine));
    std::string out;
    // The -prverify option checks with the private key file, from which openssl takes the public
    // half, so no second PEM file is written.
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-prverify", Path("k.pem"), "-sigopt", std::string("distid:") + kUserId,
                       "-signature", Path("sig.der"), Path("msg")},
                      &out),
              0)
        << out;
    ECCPRIVATEKEYBLOB bad = k.pri;
    // 512 bits would fit the 64-byte field, but a key of that size is refused even though the
    // value in it is unchanged and good.
    bad.BitLen = 512;
    EXPECT_EQ(skf.SKF_ExtECCSign(dev, &bad, e.data(), 32, &mine), SAR_INVALIDPARAMERR);
}

// Host-side SM2 encryption opens with openssl pkeyutl; openssl's cipher
// text opens on the host.
TEST_F(SkfKeys, Sm2ExternalEncryptAndDecryptMeetOpenssl)
{
    Sm2Key k = NewSm2();
    ASSERT_NO_FATAL_FAILURE(WritePem(Path("k.pem"), k.pkey.get(), true));
    // SM2 draws its key stream from SM3 in blocks of 32 bytes: one byte uses part of a block, 32
    // bytes exactly one, and 200 bytes need seven, the last cut to 8.
    for (size_t len : {1u, 32u, 200u}) {
        const Bytes plain = Random(len);
        Bytes blob(sizeof(ECCCIPHERBLOB) + len, 0);
        auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
        ASSERT_EQ(skf.SKF_ExtECCEncrypt(dev, &k.pub, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(len), c),
                  SAR_OK);
        EXPECT_EQ(c->CipherLen, len);
        // The blob's fields are put in a row and encoded as DER, the form pkeyutl reads.
        WriteFile(Path("ct.der"), openssltest::Sm2RawToDer(RawOfBlob(c)));
        ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", Path("k.pem"), "-in", Path("ct.der"), "-out",
                           Path("pt")}),
                  0);
        EXPECT_EQ(ReadFile(Path("pt")), plain) << len;

        WriteFile(Path("plain"), plain);
        ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-inkey", Path("k.pem"), "-in", Path("plain"), "-out",
                           Path("oct.der")}),
                  0);
        Bytes theirs = CipherBlob(openssltest::Sm2DerToRaw(ReadFile(Path("oct.der"))));
        auto* tc = reinterpret_cast<ECCCIPHERBLOB*>(theirs.data());
        ULONG n = 0;
        ASSERT_EQ(skf.SKF_ExtECCDecrypt(dev, &k.pri, tc, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, len);
        Bytes out(len);
        // One byte short is answered with SAR_INVALIDPARAMERR here, not with SAR_BUFFER_TOO_SMALL
        // as in SKF_ExportPublicKey. n is both input and output, so it is set again before the
        // call that must succeed.
        n = static_cast<ULONG>(len - 1);
        EXPECT_EQ(skf.SKF_ExtECCDecrypt(dev, &k.pri, tc, out.data(), &n), SAR_INVALIDPARAMERR);
        n = static_cast<ULONG>(len);
        ASSERT_EQ(skf.SKF_ExtECCDecrypt(dev, &k.pri, tc, out.data(), &n), SAR_OK);
        EXPECT_EQ(out, plain);
    }
    // A length word that claims more than any cipher text is refused, not read.
    Bytes blob = CipherBlob(Bytes(96 + 16, 1));
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    // Adding the 96 bytes of x, y and hash to this in 32 bits wraps round to 80, so a limit
    // checked on that sum would let it through.
    c->CipherLen = 0xFFFFFFF0u;
    Bytes out(64);
    ULONG n = 64;
    EXPECT_EQ(skf.SKF_ExtECCDecrypt(dev, &k.pri, c, out.data(), &n), SAR_INVALIDPARAMERR);
}

// SM2 private values that are no key (0, n - 1, n, n + 1, 2^256 - 1, and a
// value wider than 32 bytes in the blob's 64): the host-side operations
// refuse them as a blob that does not parse, before they lock the device,
// so no card command goes out.
TEST_F(SkfKeys, ExternalSm2OperationsRefusePrivateValuesOutsideTheRange)
{
    // A private value with the point used to encrypt to it. what names the row in failure
    // messages.
    struct Row {
        std::string what;
        ECCPRIVATEKEYBLOB pri;
        Bytes x, y;
    };
    std::vector<Row> rows;
    for (const sm2test::BadScalar& b : sm2test::BadScalars()) {
        // n - 1 counts as no key although it is below n: SM2 signing needs the inverse of 1 + d,
        // and with d = n - 1 that sum is 0 modulo n.
        Row r{"d = " + b.what, {}, b.x, b.y};
        r.pri.BitLen = 256;
        PutRight(r.pri.PrivateKey, 64, b.d);
        rows.push_back(r);
    }
    // Fixes the number of shared rows, so that one dropped from the list cannot go unnoticed. The
    // wide value is added afterwards.
    ASSERT_EQ(rows.size(), 5u);
    {
        const Sm2Key k = NewSm2();
        Row wide{"a good value with a byte set above its 32", k.pri, k.x, k.y};
        // The 32-byte value sits at bytes 32 to 63, so byte 31 is the one just above it and the
        // number becomes d + 2^256. Code that looked at the right half alone would see a good key
        // and accept it.
        wide.pri.PrivateKey[31] = 0x01;
        rows.push_back(wide);
    }
    const Bytes e = Random(32);
    for (Row& r : rows) {
        // A cipher text to the point the value gives, which d mod n would open.
        Pkey pub = Sm2FromParts(r.x, r.y, nullptr);
        ASSERT_TRUE(pub) << r.what;
        Bytes ct = CipherBlob(openssltest::Sm2DerToRaw(Sm2Encrypt(pub.get(), e)));
        auto* c = reinterpret_cast<ECCCIPHERBLOB*>(ct.data());
        // Read just before the two host-side calls. The key and cipher text above come from
        // OpenSSL alone, so any rise in the count would be due to those calls.
        const long before = vt.Counter(serial, "commands");
        ECCSIGNATUREBLOB sig{};
        EXPECT_EQ(skf.SKF_ExtECCSign(dev, &r.pri, const_cast<BYTE*>(e.data()), 32, &sig), SAR_INVALIDPARAMERR)
            << r.what;
        Bytes out(32);
        ULONG n = static_cast<ULONG>(out.size());
        EXPECT_EQ(skf.SKF_ExtECCDecrypt(dev, &r.pri, c, out.data(), &n), SAR_INVALIDPARAMERR) << r.what;
        EXPECT_EQ(vt.Counter(serial, "commands"), before) << r.what << ": nothing reached the card";
    }
    // n - 2 is a key.
    const sm2test::BadScalar largest = sm2test::LargestScalar();
    // The largest value allowed must still sign and verify; this shows that the refusals above
    // come from the range check and not from the form of the blob.
    ECCPRIVATEKEYBLOB pri{};
    pri.BitLen = 256;
    PutRight(pri.PrivateKey, 64, largest.d);
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    PutRight(pub.XCoordinate, 64, largest.x);
    PutRight(pub.YCoordinate, 64, largest.y);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(skf.SKF_ExtECCSign(dev, &pri, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &pub, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
}

// An SM2 exchange pair made by OpenSSL comes in an envelope with an SM4 key
// wrapped for the signature pair; it then opens what OpenSSL encrypts to it.
TEST_F(SkfKeys, Sm2EnvelopeFromOpensslImportsAndDecrypts)
{
    // The signature pair must exist before the import, since the session key is wrapped to its
    // public key and the token unwraps it with the private one.
    ECCPUBLICKEYBLOB signPub{};
    ASSERT_EQ(skf.SKF_GenECCKeyPair(cnt, kSgdSm2, &signPub), SAR_OK);
    Pkey wrapKey = Sm2FromParts(Tail(signPub.XCoordinate, 64, 32), Tail(signPub.YCoordinate, 64, 32), nullptr);
    Sm2Key k = NewSm2();
    const Bytes session = Random(16);
    const Bytes wrapped = openssltest::Sm2DerToRaw(Sm2Encrypt(wrapKey.get(), session));
    // The private value is exactly two SM4 blocks, so it is enciphered without padding and stays
    // 32 bytes.
    const Bytes encD = Cipher(EVP_sm4_ecb(), session, k.d, false);
    ASSERT_EQ(encD.size(), 32u);

    const Bytes cipher = CipherBlob(wrapped);
    // The cipher blob is the envelope's last member and varies in length, so the size is its
    // offset plus the blob's real size and not sizeof.
    Bytes env(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipher.size(), 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    e->Version = 1;
    e->ulSymmAlgID = kSgdSm4Ecb;
    e->ulBits = 256;
    PutRight(e->cbEncryptedPriKey, 64, encD);
    e->PubKey = k.pub;
    memcpy(env.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), cipher.data(), cipher.size());

    // Length words that claim more than their fields are refused first.
    for (auto bad : {std::pair<ULONG, ULONG>{1024, 16}, {0, 16}, {260, 16}, {256, 0xFFFFFFFFu}, {256, 65}}) {
        // Each row spoils a fresh copy, so env stays good for the import after the loop. The true
        // values are 256 and 16: 1024 bits would be 128 bytes, twice the 64-byte field, and 65 is
        // more than the 16 cipher bytes present.
        Bytes copy = env;
        auto* c = reinterpret_cast<ENVELOPEDKEYBLOB*>(copy.data());
        c->ulBits = bad.first;
        c->ECCCipherBlob.CipherLen = bad.second;
        EXPECT_EQ(skf.SKF_ImportECCKeyPair(cnt, c), SAR_INVALIDPARAMERR) << bad.first << " " << bad.second;
    }
    ASSERT_EQ(skf.SKF_ImportECCKeyPair(cnt, e), SAR_OK);
    // The exchange pair is exported as the same blob OpenSSL's key gave, zeros on the left
    // included, so the whole struct can be compared.
    const ECCPUBLICKEYBLOB exch = ExportEcc(0);
    EXPECT_EQ(memcmp(&exch, &k.pub, sizeof exch), 0);

    const Bytes plain = Random(48);
    // Only the public half is written. The private half that opens the text is the one the token
    // unwrapped from the envelope.
    ASSERT_NO_FATAL_FAILURE(WritePem(Path("exch.pem"), k.pkey.get(), false));
    Bytes ct;
    ASSERT_NO_FATAL_FAILURE(OpensslEncryptTo("exch.pem", plain, &ct));
    Bytes out;
    ASSERT_EQ(EccDecrypt(cnt, openssltest::Sm2DerToRaw(ct), &out), SAR_OK);
    EXPECT_EQ(out, plain);

    // The signature pair decrypts with the selector form; a wrapped key
    // whose length word lies is refused before any copy.
    const auto exDecrypt = Vendor<ULONG (*)(HCONTAINER, ULONG, ECCCIPHERBLOB*, BYTE*, ULONG*)>("SKF_Ex_PrvKeyDecrypt");
    // wrapKey is the public half of the container's signature pair, which selector 1 picks in the
    // call below.
    Bytes toSign = CipherBlob(openssltest::Sm2DerToRaw(Sm2Encrypt(wrapKey.get(), plain)));
    Bytes got(plain.size());
    ULONG n = static_cast<ULONG>(got.size());
    ASSERT_EQ(exDecrypt(cnt, 1, reinterpret_cast<ECCCIPHERBLOB*>(toSign.data()), got.data(), &n), SAR_OK);
    EXPECT_EQ(got, plain);
    // Here too the sum wraps in 32 bits: 0xFFFFFFC0 plus 96 is 32, a length that looks harmless.
    reinterpret_cast<ECCCIPHERBLOB*>(toSign.data())->CipherLen = 0xFFFFFFC0u;
    n = static_cast<ULONG>(got.size());
    EXPECT_EQ(exDecrypt(cnt, 1, reinterpret_cast<ECCCIPHERBLOB*>(toSign.data()), got.data(), &n),
              SAR_INVALIDPARAMERR);
}

// The card commands of an SKF signature are those of the Slot layer's own
// signing path plus only what the hook's cached-PIN check sends.
TEST_F(SkfKeys, SignatureAddsOnlyTheCachedPinCheckToTheSlotPath)
{
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(skf.SKF_GenECCKeyPair(cnt, kSgdSm2, &pub), SAR_OK);
    const Bytes e = Random(32);
    ECCSIGNATUREBLOB sig{};
    // This first signature is not measured. Without it the recorded one could contain commands
    // sent only the first time.
    ASSERT_EQ(skf.SKF_ECCSignData(cnt, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);  // caches warm

    // The Slot functions of the same library, as their callers declare them.
    const auto slotList = Vendor<ULONG (*)(ULONG, ULONG*, ULONG*)>("SlotList");
    const auto appOpen = Vendor<ULONG (*)(ULONG, const char*, ULONG*)>("SlotAppOpen");
    const auto cntFind = Vendor<ULONG (*)(ULONG, const char*, ULONG*)>("SlotCntFind");
    const auto hashInit = Vendor<ULONG (*)(ULONG, ULONG, ULONG*)>("SlotHashInit");
    const auto hashSet = Vendor<ULONG (*)(ULONG, const BYTE*)>("SlotHashSetValue");
    const auto hashRelease = Vendor<ULONG (*)(ULONG)>("SlotHashRelease");
    const auto signHash = Vendor<ULONG (*)(ULONG, ULONG, ULONG, BYTE*, ULONG*, void*, void*)>("SlotCntSignHash");
    ULONG ids[32], count = 32, slotApp = 0, slotCnt = 0;
    ASSERT_EQ(slotList(1, ids, &count), SAR_OK);
    // slotSign uses ids[0], so there must be no other token in the list that it could mean.
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(appOpen(ids[0], "SKFKEYS", &slotApp), SAR_OK);
    ASSERT_EQ(cntFind(slotApp, "keys", &slotCnt), SAR_OK);
    // Signs the same digest as the SKF call, straight through the Slot functions. The result is r
    // and s with no padding, 64 bytes, where the SKF blob gives each of them a 64-byte field.
    auto slotSign = [&] {
        ULONG h = 0;
        ASSERT_EQ(hashInit(ids[0], 0x80000006u, &h), SAR_OK);
        ASSERT_EQ(hashSet(h, e.data()), SAR_OK);
        BYTE out[256];
        ULONG n = sizeof out;
        ASSERT_EQ(signHash(slotCnt, 2, h, out, &n, nullptr, nullptr), SAR_OK);
        EXPECT_EQ(n, 64u);
        hashRelease(h);
    };
    // Run once unrecorded, so that the Slot path is as warm as the SKF path when both are
    // compared.
    ASSERT_NO_FATAL_FAILURE(slotSign());

    auto commands = [&] {
        std::vector<std::string> lines;
        std::istringstream in(vt.Ctl({"trace", "--serial", serial}));
        // Each line is cut at " lc=", leaving how the command was sent and its header, so that
        // lengths and what follows them do not make two equal commands differ. A line without that
        // mark is kept whole.
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line.substr(0, line.find(" lc=")));
        return lines;
    };
    // Reads the trace and drops the result, so the next read starts with slotSign. The comparison
    // rests on each read returning just the commands sent since the one before.
    commands();
    ASSERT_NO_FATAL_FAILURE(slotSign());
    const std::vector<std::string> slotPath = commands();
    ASSERT_EQ(skf.SKF_ECCSignData(cnt, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    const std::vector<std::string> skfPath = commands();
    ASSERT_FALSE(slotPath.empty());
    // The Slot path's commands, in order, and the rest the PIN check.
    std::vector<std::string> extra;
    // at is the next Slot command awaited. With a Slot path of A, B and an SKF path of P, A, B, P
    // goes to extra and at ends at 2. A missing or misplaced Slot command leaves at short of the
    // end.
    size_t at = 0;
    for (const std::string& line : skfPath) {
        if (at < slotPath.size() && line == slotPath[at]) ++at;
        else extra.push_back(line);
    }
    EXPECT_EQ(at, slotPath.size()) << "every command of the Slot path, in its order";
    std::string all;
    for (const std::string& l : extra) all += l + "\n";
    // The card's count of user-PIN tries (a cached PIN goes only while it
    // stands full), the card's challenge and the user PIN's verification
    // (P2 1) over the secure channel: nothing else.
    EXPECT_EQ(extra, (std::vector<std::string>{"plain 80 14 00 01", "plain 80 50 00 00", "wrapped 80 18 00 01"}))
        << all;
}

// ---- RSA ---------------------------------------------------------------------------------------------

class SkfRsaKeys : public SkfKeys, public ::testing::WithParamInterface<ULONG> {};

// The signature pair signs each DigestInfo case as openssl expects, decrypts
// what openssl encrypts, and verifies through the token.
TEST_P(SkfRsaKeys, SignatureDecryptionAndVerification)
{
    // 1024 or 2048, from the list at the end of the file; lengths below are derived from it, 128
    // or 256 bytes.
    const ULONG bits = GetParam();
    const ULONG modLen = bits / 8;
    RSAPUBLICKEYBLOB pub{};
    EXPECT_EQ(skf.SKF_GenRSAKeyPair(cnt, 3072, &pub), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf.SKF_GenRSAKeyPair(cnt, bits, &pub), SAR_OK);
    EXPECT_EQ(pub.AlgID, 0x00010000u);
    EXPECT_EQ(pub.BitLen, bits);
    RSAPUBLICKEYBLOB exported{};
    ULONG n = sizeof exported;
    ASSERT_EQ(skf.SKF_ExportPublicKey(cnt, 1, reinterpret_cast<BYTE*>(&exported), &n), SAR_OK);
    EXPECT_EQ(n, sizeof exported);
    EXPECT_EQ(memcmp(&exported, &pub, sizeof pub), 0);
    Pkey key = RsaPublic(pub);
    ASSERT_TRUE(key);
    ASSERT_NO_FATAL_FAILURE(WritePem(Path("pub.pem"), key.get(), false));

    const Bytes msg = Random(77);
    WriteFile(Path("msg"), msg);
    Bytes sha256(32), sha1(20), md5(16);
    unsigned dl = 0;
    EVP_Digest(msg.data(), msg.size(), sha256.data(), &dl, EVP_sha256(), nullptr);
    EVP_Digest(msg.data(), msg.size(), sha1.data(), &dl, EVP_sha1(), nullptr);
    EVP_Digest(msg.data(), msg.size(), md5.data(), &dl, EVP_md5(), nullptr);
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The caller supplies the whole DigestInfo, a 19-byte header and the 32-byte digest, 51 bytes
    // in all. The token adds padding but no header, so the input must already be what openssl
    // builds from the message.
    const Bytes sha256Info = join(Hex("3031300d060960864801650304020105000420"), sha256);
    const Bytes sha1Info = join(Hex("3021300906052b0e03021a05000414"), sha1);
    // Inputs with a dgst name are checked against the message. The others carry no DigestInfo, so
    // pkeyutl strips the padding from the signature and the rest must equal the input. The longest
    // data is 117 bytes for 1024 bits and 245 for 2048.
    struct Case {
        const char* name;
        Bytes input;
        const char* dgst;  // openssl dgst verifies the message; none: the recovered block is the input
    } cases[] = {
        {"SHA-256 DigestInfo", sha256Info, "-sha256"},
        {"SHA-1 DigestInfo", sha1Info, "-sha1"},
        {"MD5 || SHA-1", join(md5, sha1), nullptr},
        {"20 bytes of data", sha1, nullptr},
        {"the longest data", Random(modLen - 11), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG sigLen = 0;
        ASSERT_EQ(skf.SKF_RSASignData(cnt, const_cast<BYTE*>(c.input.data()), static_cast<ULONG>(c.input.size()),
                                      nullptr, &sigLen),
                  SAR_OK);
        EXPECT_EQ(sigLen, modLen);
        Bytes sig(sigLen);
        ASSERT_EQ(skf.SKF_RSASignData(cnt, const_cast<BYTE*>(c.input.data()), static_cast<ULONG>(c.input.size()),
                                      sig.data(), &sigLen),
                  SAR_OK);
        WriteFile(Path("sig"), sig);
        std::string out;
        if (c.dgst) {
            EXPECT_EQ(Openssl({"dgst", c.dgst, "-verify", Path("pub.pem"), "-signature", Path("sig"), Path("msg")},
                              &out),
                      0)
                << out;
        } else {
            ASSERT_EQ(Openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", Path("pub.pem"), "-in", Path("sig"),
                               "-out", Path("rec")}),
                      0);
            EXPECT_EQ(ReadFile(Path("rec")), c.input);
        }
        EXPECT_EQ(skf.SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(c.input.data()), static_cast<ULONG>(c.input.size()),
                                    sig.data(), sigLen),
                  SAR_OK);
        // Spoils one bit in the middle, after the good signature has been written out and checked.
        sig[sigLen / 2] ^= 1;
        EXPECT_NE(skf.SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(c.input.data()),
                                    static_cast<ULONG>(c.input.size()), sig.data(), sigLen),
                  SAR_OK);
    }
    // PKCS#1 v1.5 needs 11 bytes of the block: two leading ones, at least eight of filler and a
    // zero. For 1024 bits that leaves 117, and this input has 118.
    const Bytes tooLong = Random(modLen - 10);
    ULONG sigLen = modLen;
    Bytes sig(modLen);
    EXPECT_EQ(skf.SKF_RSASignData(cnt, const_cast<BYTE*>(tooLong.data()), static_cast<ULONG>(tooLong.size()),
                                  sig.data(), &sigLen),
              SAR_INVALIDPARAMERR)
        << "the limit is the modulus length less 11";

    // The signature pair decrypts through the type form; the exchange pair
    // is missing.
    const Bytes secret = Random(24);
    Bytes ct;
    ASSERT_NO_FATAL_FAILURE(OpensslEncryptTo("pub.pem", secret, &ct));
    const auto byType = Vendor<RsaDecryptByTypeFn>("SKFEX_RSADecrypt");
    Bytes plain(256);
    ULONG pn = 0;
    // In this call 2 selects the signature pair, whereas SKF_ExportPublicKey selects it with 1.
    // The size query gives the exact length of the secret, 24, and not the modulus length.
    ASSERT_EQ(byType(cnt, ct.data(), modLen, nullptr, &pn, 2), SAR_OK);
    EXPECT_EQ(pn, secret.size());
    // A buffer that is too small still gets the needed length back in pn, so a caller can try
    // again with the right size.
    pn = 4;
    EXPECT_EQ(byType(cnt, ct.data(), modLen, plain.data(), &pn, 2), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(pn, secret.size());
    pn = static_cast<ULONG>(plain.size());
    ASSERT_EQ(byType(cnt, ct.data(), modLen, plain.data(), &pn, 2), SAR_OK);
    plain.resize(pn);
    EXPECT_EQ(plain, secret);
    pn = 256;
    EXPECT_EQ(Vendor<RsaDecryptFn>("SKF_RSADecrypt")(cnt, ct.data(), modLen, plain.data(), &pn), kKeyNotFound);
    // 384 less the length swaps the two sizes: 128 becomes 256 and 256 becomes 128.
    EXPECT_EQ(byType(cnt, ct.data(), 384 - modLen, plain.data(), &pn, 2), 0x0A000021u)
        << "a cipher text of the other modulus length";
}

// The host generates a key openssl checks; the raw operations equal openssl
// without padding.
TEST_P(SkfRsaKeys, ExternalKeyAndRawOperationsMatchOpenssl)
{
    const ULONG bits = GetParam();
    const ULONG modLen = bits / 8;
    RSAPRIVATEKEYBLOB pri{};
    EXPECT_EQ(skf.SKF_GenExtRSAKey(dev, 1536, &pri), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf.SKF_GenExtRSAKey(dev, bits, &pri), SAR_OK);
    Pkey key = RsaPrivate(pri);
    ASSERT_TRUE(key);
    ASSERT_NO_FATAL_FAILURE(WritePem(Path("k.pem"), key.get(), true));
    std::string out;
    EXPECT_EQ(Openssl({"rsa", "-check", "-noout", "-in", Path("k.pem")}, &out), 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;

    RSAPUBLICKEYBLOB pub{};
    // The private blob begins with the same members as the public one, up to the public exponent,
    // so its first bytes serve as the public key.
    memcpy(&pub, &pri, sizeof pub);
    Bytes in = Random(modLen);
    // Raw RSA takes a number smaller than the modulus. A modulus of full length starts with a byte
    // of 0x80 or more, so 0x01 in front keeps any random block below it.
    in[0] = 0x01;  // below the modulus
    WriteFile(Path("in"), in);
    ULONG n = 0;
    ASSERT_EQ(skf.SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), modLen, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, modLen);
    Bytes mine(modLen);
    n = modLen - 1;
    EXPECT_EQ(skf.SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), modLen, mine.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), modLen - 1, mine.data(), &n), SAR_INVALIDPARAMERR);
    n = modLen;
    ASSERT_EQ(skf.SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), modLen, mine.data(), &n), SAR_OK);
    // Without padding the result is fixed by the key and the input, so the two outputs can be
    // compared byte for byte.
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-inkey", Path("k.pem"), "-pkeyopt", "rsa_padding_mode:none", "-in",
                       Path("in"), "-out", Path("pubout")}),
              0);
    EXPECT_EQ(mine, ReadFile(Path("pubout")));

    n = modLen - 1;
    EXPECT_EQ(skf.SKF_ExtRSAPriKeyOperation(dev, &pri, in.data(), modLen, mine.data(), &n), SAR_INVALIDPARAMERR);
    n = modLen;
    // Applies the private key to the same block, not to the result above, so an error in the
    // public operation cannot hide one here.
    ASSERT_EQ(skf.SKF_ExtRSAPriKeyOperation(dev, &pri, in.data(), modLen, mine.data(), &n), SAR_OK);
    ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", Path("k.pem"), "-pkeyopt", "rsa_padding_mode:none", "-in",
                       Path("in"), "-out", Path("priout")}),
              0);
    EXPECT_EQ(mine, ReadFile(Path("priout")));
}

// An RSA exchange pair made by OpenSSL arrives as its PKCS#1 DER under an
// SM4 key wrapped for the signature pair, and opens openssl's cipher text.
TEST_P(SkfRsaKeys, EnvelopeFromOpensslImportsAndDecrypts)
{
    const ULONG bits = GetParam();
    RSAPUBLICKEYBLOB signPub{};
    // The signature pair is 1024 bits in both runs, whatever the size of the key to import, so the
    // wrapped session key is always 128 bytes.
    ASSERT_EQ(skf.SKF_GenRSAKeyPair(cnt, 1024, &signPub), SAR_OK);
    Pkey wrapKey = RsaPublic(signPub);
    Pkey k(EVP_RSA_gen(bits));
    ASSERT_TRUE(k);
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(k.get(), &der);
    ASSERT_GT(derLen, 0);
    const Bytes plainDer(der, der + derLen);
    // Wipes OpenSSL's buffer before freeing it, as it holds the private key; plainDer is the copy
    // used from here on.
    OPENSSL_clear_free(der, static_cast<size_t>(derLen));
    const Bytes session = Random(16);
    // The token takes the key enciphered in CBC with a zero IV and PKCS#7 padding.
    Bytes enc = Cipher(EVP_sm4_cbc(), session, plainDer, true);
    Bytes wrapped = RsaEncrypt(wrapKey.get(), session);
    ASSERT_EQ(wrapped.size(), 128u);

    // 200 is the length of no RSA block used here, 128 or 256. This and the unknown algorithm
    // below are refused with different codes, and the container must still take the good import
    // after both.
    EXPECT_EQ(skf.SKF_ImportRSAKeyPair(cnt, kSgdSm4Cbc, wrapped.data(), 200, enc.data(),
                                       static_cast<ULONG>(enc.size())),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ImportRSAKeyPair(cnt, 0x00000405, wrapped.data(), 128, enc.data(),
                                       static_cast<ULONG>(enc.size())),
              SAR_NOTSUPPORTYETERR);
    ASSERT_EQ(skf.SKF_ImportRSAKeyPair(cnt, kSgdSm4Cbc, wrapped.data(), 128, enc.data(),
                                       static_cast<ULONG>(enc.size())),
              SAR_OK);
    RSAPUBLICKEYBLOB exch{};
    ULONG n = sizeof exch;
    ASSERT_EQ(skf.SKF_ExportPublicKey(cnt, 0, reinterpret_cast<BYTE*>(&exch), &n), SAR_OK);
    EXPECT_EQ(exch.BitLen, bits);
    // Compares the token's modulus with the one OpenSSL generated, which shows that the exchange
    // pair is the imported key and not a new one.
    EXPECT_EQ(Tail(exch.Modulus, 256, bits / 8), BnBytes(k.get(), OSSL_PKEY_PARAM_RSA_N, bits / 8));

    ASSERT_NO_FATAL_FAILURE(WritePem(Path("exch.pem"), k.get(), false));
    const Bytes secret = Random(32);
    Bytes ct;
    ASSERT_NO_FATAL_FAILURE(OpensslEncryptTo("exch.pem", secret, &ct));
    Bytes plain(256);
    n = static_cast<ULONG>(plain.size());
    ASSERT_EQ(Vendor<RsaDecryptFn>("SKF_RSADecrypt")(cnt, ct.data(), static_cast<ULONG>(ct.size()), plain.data(), &n),
              SAR_OK);
    plain.resize(n);
    EXPECT_EQ(plain, secret);
}

// A hash object of the token's digest functions signs through the vendor's
// sign-hash form as openssl expects.
TEST_F(SkfKeys, RsaSignHashOfATokenDigestVerifiesWithOpenssl)
{
    RSAPUBLICKEYBLOB pub{};
    ASSERT_EQ(skf.SKF_GenRSAKeyPair(cnt, 1024, &pub), SAR_OK);
    HANDLE hash = nullptr;
    const ULONG rc = skf.SKF_DigestInit(dev, 4, nullptr, nullptr, 0, &hash);
    ASSERT_EQ(rc, SAR_OK);
    const Bytes msg = Random(1000);
    ASSERT_EQ(skf.SKF_DigestUpdate(hash, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size())), SAR_OK);
    Bytes digest(32);
    ULONG n = 32;
    // The hash must be finished before it can be signed. signHash below is given the hash handle
    // and not the digest bytes.
    ASSERT_EQ(skf.SKF_DigestFinal(hash, digest.data(), &n), SAR_OK);
    const auto signHash = Vendor<ULONG (*)(HCONTAINER, ULONG, HANDLE, BYTE*, ULONG*)>("SKF_RSASignHash");
    ULONG sigLen = 0;
    // The size query must leave the finished hash usable, as the next call signs the same object.
    ASSERT_EQ(signHash(cnt, 1, hash, nullptr, &sigLen), SAR_OK);
    EXPECT_EQ(sigLen, 128u);
    Bytes sig(sigLen);
    ASSERT_EQ(signHash(cnt, 1, hash, sig.data(), &sigLen), SAR_OK);
    // A valid handle of the wrong kind, the container in place of a hash, must be refused as well.
    EXPECT_EQ(signHash(cnt, 1, cnt, sig.data(), &sigLen), SAR_INVALIDHANDLEERR);
    skf.SKF_CloseHandle(hash);
    Pkey key = RsaPublic(pub);
    ASSERT_NO_FATAL_FAILURE(WritePem(Path("pub.pem"), key.get(), false));
    WriteFile(Path("msg"), msg);
    WriteFile(Path("sig"), sig);
    std::string out;
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", Path("pub.pem"), "-signature", Path("sig"), Path("msg")}, &out),
              0)
        << out;
}

// Runs each TEST_P once per size. The tests count on just these two: the blobs' modulus field has
// 256 bytes, and 384 - modLen gives the other length only for 128 and 256.
INSTANTIATE_TEST_SUITE_P(Bits, SkfRsaKeys, ::testing::Values(1024u, 2048u));

}  // namespace
}  // namespace skfe2e
