// Session keys, ciphers and MACs through the smart-token interface against
// vtoken, checked against the openssl command line and OpenSSL itself: keys
// set in plain, made by the token and unwrapped by OpenSSL, held by the
// host; SM4 in ECB and CBC, padded or not, in one call and in pieces; the
// SM4 CBC-MAC; size queries; and what a disconnect leaves on the token.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "skf_token.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"

namespace skfe2e {
namespace {

constexpr ULONG kSm4Ecb = 0x401, kSm4Cbc = 0x402, kSm4Mac = 0x410;

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}


// A caller's RSA key pair (OpenSSL) and its public blob.
struct RsaPeer {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    RSAPUBLICKEYBLOB blob{};
    RsaPeer()
    {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &n);
        EVP_PKEY_get_bn_param(key, "e", &e);
        blob.AlgID = 0x00010000;
        blob.BitLen = 2048;
        BN_bn2binpad(n, blob.Modulus, 256);
        BN_bn2binpad(e, blob.PublicExponent, 4);
        BN_free(n);
        BN_free(e);
    }
    ~RsaPeer() { EVP_PKEY_free(key); }
    Bytes Decrypt(const Bytes& in) const
    {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        Bytes out(256);
        size_t n = out.size();
        const bool ok = EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()) == 1;
        EVP_PKEY_CTX_free(c);
        out.resize(ok ? n : 0);
        return out;
    }
};

// A caller's SM2 key pair (OpenSSL) and its public blob.
struct Sm2Peer {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ECCPUBLICKEYBLOB blob{};
    Sm2Peer()
    {
        BIGNUM *x = nullptr, *y = nullptr;
        EVP_PKEY_get_bn_param(key, "qx", &x);
        EVP_PKEY_get_bn_param(key, "qy", &y);
        blob.BitLen = 256;
        BN_bn2binpad(x, blob.XCoordinate + 32, 32);
        BN_bn2binpad(y, blob.YCoordinate + 32, 32);
        BN_free(x);
        BN_free(y);
    }
    ~Sm2Peer() { EVP_PKEY_free(key); }
    // The interface's cipher blob opened by OpenSSL (GM/T 0009 DER).
    Bytes Decrypt(const ECCCIPHERBLOB* blob) const
    {
        Bytes raw(blob->XCoordinate + 32, blob->XCoordinate + 64);
        raw.insert(raw.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
        raw.insert(raw.end(), blob->HASH, blob->HASH + 32);
        raw.insert(raw.end(), blob->Cipher, blob->Cipher + blob->CipherLen);
        return openssltest::Sm2DecryptRaw(key, raw);
    }
};

// OpenSSL encrypts to a public key: RSA with PKCS#1 v1.5, SM2 as GM/T 0009 DER.
Bytes PeerEncrypt(EVP_PKEY* key, const Bytes& plain, bool rsa)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512);
    size_t n = out.size();
    bool ok = EVP_PKEY_encrypt_init(c) == 1;
    if (ok && rsa) ok = EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_encrypt(c, out.data(), &n, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? n : 0);
    return out;
}

// An SM2 cipher text of OpenSSL as the interface's ECCCIPHERBLOB bytes.
Bytes BlobOfDer(const Bytes& der)
{
    const Bytes raw = openssltest::Sm2DerToRaw(der);
    Bytes blob(sizeof(ECCCIPHERBLOB) - 1 + raw.size() - 96, 0);
    auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    memcpy(b->XCoordinate + 32, raw.data(), 32);
    memcpy(b->YCoordinate + 32, raw.data() + 32, 32);
    memcpy(b->HASH, raw.data() + 64, 32);
    const ULONG cipherLen = static_cast<ULONG>(raw.size() - 96);
    memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipherLen, sizeof cipherLen);
    memcpy(blob.data() + offsetof(ECCCIPHERBLOB, Cipher), raw.data() + 96, cipherLen);
    return blob;
}

// An ECCCIPHERBLOB with room for a session key.
struct CipherBlob {
    alignas(4) BYTE bytes[sizeof(ECCCIPHERBLOB) + 64] = {};
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes); }
};

class SkfCipher : public SkfToken {
protected:
    std::string dir = testtmp::MakeTempDir("skfcipher");
    void TearDown() override
    {
        SkfToken::TearDown();
        testtmp::RemoveTempDir(dir);
    }

    // What openssl enc makes of data under SM4 (mode "ecb" or "cbc").
    Bytes OpensslEnc(const std::string& mode, const Bytes& key, const Bytes& iv, bool pad, const Bytes& data)
    {
        openssltest::WriteFile(dir + "/in", data);
        std::vector<std::string> args = {"enc", "-sm4-" + mode, "-e", "-K", testhex::ToHex(key), "-nosalt", "-in",
                                         dir + "/in", "-out", dir + "/out"};
        if (mode != "ecb") args.insert(args.end(), {"-iv", testhex::ToHex(iv)});
        if (!pad) args.push_back("-nopad");
        std::vector<std::string> argv = {openssltest::kOpenssl};
        argv.insert(argv.end(), args.begin(), args.end());
        if (vtokentest::Run(argv, nullptr) != 0) return {};
        return openssltest::ReadFile(dir + "/out");
    }

    HANDLE SetKey(const Bytes& key, ULONG alg)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(skf.SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), alg, &h), SAR_OK) << std::hex << alg;
        return h;
    }

    // One direction of the cipher: its init, one-call, piece and final steps.
    struct Direction {
        decltype(SkfClient::SKF_EncryptInit) init;
        decltype(SkfClient::SKF_Encrypt) once;
        decltype(SkfClient::SKF_EncryptUpdate) update;
        decltype(SkfClient::SKF_EncryptFinal) last;
    };
    Direction Encrypting() const
    {
        return {skf.SKF_EncryptInit, skf.SKF_Encrypt, skf.SKF_EncryptUpdate, skf.SKF_EncryptFinal};
    }
    Direction Decrypting() const
    {
        return {skf.SKF_DecryptInit, skf.SKF_Decrypt, skf.SKF_DecryptUpdate, skf.SKF_DecryptFinal};
    }

    // One call, with its size query first; query gets what the query named.
    Bytes Once(const Direction& d, HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& in, ULONG* query)
    {
        EXPECT_EQ(d.init(h, p), SAR_OK);
        ULONG size = 0;
        EXPECT_EQ(d.once(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), nullptr, &size), SAR_OK);
        *query = size;
        Bytes out(size);
        EXPECT_EQ(d.once(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &size), SAR_OK);
        out.resize(size);
        return out;
    }

    // The input in the pieces given (the last: the rest), then the final step.
    Bytes Pieces(const Direction& d, HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& in,
                 std::initializer_list<size_t> leading)
    {
        EXPECT_EQ(d.init(h, p), SAR_OK);
        std::vector<size_t> pieces(leading);
        size_t rest = in.size();
        for (size_t piece : leading) rest -= piece;
        pieces.push_back(rest);
        Bytes out;
        size_t at = 0;
        for (size_t piece : pieces) {
            Bytes chunk(piece + 32);
            ULONG n = static_cast<ULONG>(chunk.size());
            EXPECT_EQ(d.update(h, const_cast<BYTE*>(in.data()) + at, static_cast<ULONG>(piece), chunk.data(), &n),
                      SAR_OK);
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
            at += piece;
        }
        Bytes last(32);
        ULONG n = static_cast<ULONG>(last.size());
        EXPECT_EQ(d.last(h, last.data(), &n), SAR_OK);
        out.insert(out.end(), last.begin(), last.begin() + n);
        return out;
    }

    Bytes EncryptOnce(HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& data)
    {
        ULONG query = 0;
        return Once(Encrypting(), h, p, data, &query);
    }

    // Pieces of 5 and 20 bytes, the rest, then the final step.
    Bytes EncryptPieces(HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& data)
    {
        return Pieces(Encrypting(), h, p, data, {5, 20});
    }

    Bytes DecryptOnce(HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& cipher)
    {
        ULONG query = 0;
        Bytes out = Once(Decrypting(), h, p, cipher, &query);
        EXPECT_EQ(query, cipher.size()) << "the size query names the cipher text's length";
        return out;
    }

    Bytes DecryptPieces(HANDLE h, const BLOCKCIPHERPARAM& p, const Bytes& cipher)
    {
        return Pieces(Decrypting(), h, p, cipher, {7});
    }

    // A logged-in application with one container.
    HCONTAINER Container(const char* app, HAPPLICATION* appOut = nullptr)
    {
        HAPPLICATION a = CreateApp(app);
        EXPECT_EQ(LoginUser(a), SAR_OK);
        HCONTAINER c = nullptr;
        EXPECT_EQ(skf.SKF_CreateContainer(a, const_cast<char*>("keys"), &c), SAR_OK);
        if (appOut) *appOut = a;
        return c;
    }

    // How many session keys the card destroyed since the last look.
    int DestroyedSince()
    {
        const std::string trace = vt.Ctl({"trace", "--serial", serial});
        int n = 0;
        for (size_t at = trace.find(" 80 C4 "); at != std::string::npos; at = trace.find(" 80 C4 ", at + 1)) ++n;
        return n;
    }
};

// SM4 in ECB and CBC, padded or not, whole blocks and not, in one call and in
// pieces, equal openssl enc; and back again.
TEST_F(SkfCipher, Sm4EqualsOpensslEncInOneCallAndInPieces)
{
    const Bytes key = Random(16), iv = Random(16);
    struct Case {
        ULONG alg;
        const char* mode;
        ULONG padding;
        size_t length;
    };
    const Case cases[] = {
        {kSm4Ecb, "ecb", 0, 48}, {kSm4Ecb, "ecb", 1, 37}, {kSm4Ecb, "ecb", 1, 32},
        {kSm4Cbc, "cbc", 0, 48}, {kSm4Cbc, "cbc", 1, 37}, {kSm4Cbc, "cbc", 1, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " padding " + std::to_string(c.padding) + " length " +
                     std::to_string(c.length));
        const Bytes data = Random(c.length);
        const Bytes want = OpensslEnc(c.mode, key, iv, c.padding != 0, data);
        ASSERT_FALSE(want.empty());
        HANDLE h = SetKey(key, c.alg);
        ASSERT_NE(h, nullptr);
        const BLOCKCIPHERPARAM p = skftest::CipherParam(c.alg == kSm4Ecb ? Bytes() : iv, c.padding);
        EXPECT_EQ(EncryptOnce(h, p, data), want);
        EXPECT_EQ(EncryptPieces(h, p, data), want);
        EXPECT_EQ(DecryptOnce(h, p, want), data);
        EXPECT_EQ(DecryptPieces(h, p, want), data);
        EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
    }
}

TEST_F(SkfCipher, SizeQueriesAndArguments)
{
    HANDLE h = SetKey(Random(16), kSm4Ecb);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(skf.SKF_EncryptInit(h, skftest::CipherParam({}, 1)), SAR_OK);
    Bytes data(32, 0x11);
    ULONG size = 0;
    EXPECT_EQ(skf.SKF_Encrypt(h, data.data(), 32, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 48u) << "32 bytes padded need a whole block more";
    Bytes out(47);
    size = 47;
    EXPECT_EQ(skf.SKF_Encrypt(h, data.data(), 32, out.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(skf.SKF_Encrypt(h, nullptr, 32, out.data(), &size), SAR_INVALIDPARAMERR);

    EXPECT_EQ(skf.SKF_EncryptInit(h, skftest::CipherParam({}, 2)), SAR_INVALIDPARAMERR) << "padding 0 or 1 only";
    BLOCKCIPHERPARAM longIv = skftest::CipherParam(Random(16), 0);
    longIv.IVLen = 33;  // more than the IV field holds
    EXPECT_EQ(skf.SKF_EncryptInit(h, longIv), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_DecryptInit(h, longIv), SAR_INVALIDPARAMERR);

    // Unpadded data that is not whole blocks is refused, not cut.
    ASSERT_EQ(skf.SKF_EncryptInit(h, skftest::CipherParam({}, 0)), SAR_OK);
    Bytes odd(20, 0x22);
    size = 64;
    out.assign(64, 0);
    EXPECT_NE(skf.SKF_Encrypt(h, odd.data(), 20, out.data(), &size), SAR_OK);

    HANDLE none = nullptr;
    EXPECT_EQ(skf.SKF_SetSymmKey(dev, data.data(), 0x405, &none), SAR_NOTSUPPORTYETERR) << "no mode 0x05";
    EXPECT_EQ(skf.SKF_SetSymmKey(dev, data.data(), 0x00000801, &none), SAR_NOTSUPPORTYETERR) << "no family 0x800";
    EXPECT_EQ(skf.SKF_SetSymmKey(dev, nullptr, kSm4Ecb, &none), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(skf.SKF_EncryptInit(h, skftest::CipherParam({}, 0)), SAR_INVALIDHANDLEERR) << "closed";
}

// The MAC under an SM4-MAC key is the last block of SM4-CBC from the IV, in
// one call and in pieces; a key made for CBC gives none on this token.
TEST_F(SkfCipher, Sm4MacEqualsCbcMac)
{
    const Bytes key = Random(16), iv = Random(16), data = Random(64);
    const Bytes want = Sm4CbcMac(key, iv, data);
    HANDLE h = SetKey(key, kSm4Mac);
    ASSERT_NE(h, nullptr);
    BLOCKCIPHERPARAM p = skftest::CipherParam(iv, 0);

    HANDLE mac = nullptr;
    ASSERT_EQ(skf.SKF_MacInit(h, &p, &mac), SAR_OK);
    ULONG size = 0;
    EXPECT_EQ(skf.SKF_Mac(mac, const_cast<BYTE*>(data.data()), 64, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 16u);
    Bytes got(size);
    EXPECT_EQ(skf.SKF_Mac(mac, const_cast<BYTE*>(data.data()), 64, got.data(), &size), SAR_OK) << "one call";
    EXPECT_EQ(got, want);
    EXPECT_EQ(skf.SKF_CloseHandle(mac), SAR_OK);

    ASSERT_EQ(skf.SKF_MacInit(h, &p, &mac), SAR_OK);
    EXPECT_EQ(skf.SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()), 16), SAR_OK);
    EXPECT_EQ(skf.SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()) + 16, 48), SAR_OK);
    size = 0;
    EXPECT_EQ(skf.SKF_MacFinal(mac, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 16u);
    got.assign(size, 0);
    EXPECT_EQ(skf.SKF_MacFinal(mac, got.data(), &size), SAR_OK);
    EXPECT_EQ(got, want) << "in pieces";

    BLOCKCIPHERPARAM longIv = p;
    longIv.IVLen = 40;
    HANDLE other = nullptr;
    EXPECT_EQ(skf.SKF_MacInit(h, &longIv, &other), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_MacInit(h, nullptr, &other), SAR_INVALIDPARAMERR);
    HANDLE cbc = SetKey(key, kSm4Cbc);
    EXPECT_EQ(skf.SKF_MacInit(cbc, &p, &other), SAR_NOTSUPPORTYETERR) << "a GM token MACs with MAC keys only";

    // Closing the key closes its MAC handles.
    ASSERT_EQ(skf.SKF_MacInit(h, &p, &mac), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(skf.SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()), 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_CloseHandle(cbc), SAR_OK);
}

// The token makes a key and hands it out wrapped under the caller's RSA or
// SM2 key; OpenSSL unwraps it, and it encrypts as openssl enc does.
TEST_F(SkfCipher, ExportedSessionKeysUnwrapWithOpenssl)
{
    HCONTAINER c = Container("SKFEXPORT");
    ASSERT_NE(c, nullptr);
    const RsaPeer rsa;
    const Sm2Peer sm2;
    const Bytes data = Random(32), iv = Random(16);

    Bytes wrapped(256);
    ULONG size = 255;
    HANDLE h = nullptr;
    RSAPUBLICKEYBLOB rsaBlob = rsa.blob;
    EXPECT_EQ(skf.SKF_RSAExportSessionKey(c, kSm4Ecb, &rsaBlob, wrapped.data(), &size, &h), SAR_INVALIDPARAMERR)
        << "less room than the modulus";
    size = 256;
    ASSERT_EQ(skf.SKF_RSAExportSessionKey(c, kSm4Ecb, &rsaBlob, wrapped.data(), &size, &h), SAR_OK);
    ASSERT_EQ(size, 256u);
    const Bytes rsaKey = rsa.Decrypt(wrapped);
    ASSERT_EQ(rsaKey.size(), 16u);
    EXPECT_EQ(EncryptOnce(h, skftest::CipherParam({}, 0), data), OpensslEnc("ecb", rsaKey, {}, false, data));
    // The host never saw the value: there is nothing to hand out by handle.
    EXPECT_EQ(skf.SKF_Ex_RSAExportSessionKeyByHandle(h, &rsaBlob, wrapped.data(), &size), SAR_NOTSUPPORTYETERR);
    ECCPUBLICKEYBLOB sm2Blob = sm2.blob;
    CipherBlob spare;
    EXPECT_EQ(skf.SKF_Ex_ECCExportSessionKeyByHandle(h, &sm2Blob, spare.get()), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);

    CipherBlob blob;
    ASSERT_EQ(skf.SKF_ECCExportSessionKey(c, kSm4Cbc, &sm2Blob, blob.get(), &h), SAR_OK);
    EXPECT_EQ(blob.get()->CipherLen, 16u);
    const Bytes sm2Key = sm2.Decrypt(blob.get());
    ASSERT_EQ(sm2Key.size(), 16u);
    EXPECT_EQ(EncryptOnce(h, skftest::CipherParam(iv, 1), data), OpensslEnc("cbc", sm2Key, iv, true, data));
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(skf.SKF_ECCExportSessionKey(c, kSm4Cbc, nullptr, blob.get(), &h), SAR_INVALIDPARAMERR);
}

// Keys whose value the host holds leave by handle under a caller's RSA key;
// a key drawn on the host has no Slot key, and closing it removes it.
TEST_F(SkfCipher, HostHeldKeysExportByHandleAndClose)
{
    HCONTAINER c = Container("SKFHOSTKEY");
    ASSERT_NE(c, nullptr);
    const RsaPeer rsa;
    RSAPUBLICKEYBLOB blob = rsa.blob;

    const Bytes key = Random(16);
    HANDLE set = SetKey(key, kSm4Ecb);
    ULONG size = 0;
    EXPECT_EQ(skf.SKF_Ex_RSAExportSessionKeyByHandle(set, &blob, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 256u);
    Bytes wrapped(size);
    size = 255;
    EXPECT_EQ(skf.SKF_Ex_RSAExportSessionKeyByHandle(set, &blob, wrapped.data(), &size), SAR_BUFFER_TOO_SMALL);
    size = 256;
    ASSERT_EQ(skf.SKF_Ex_RSAExportSessionKeyByHandle(set, &blob, wrapped.data(), &size), SAR_OK);
    EXPECT_EQ(rsa.Decrypt(wrapped), key) << "the value that was set";
    const Sm2Peer sm2;
    ECCPUBLICKEYBLOB sm2Blob = sm2.blob;
    CipherBlob cipher;
    ASSERT_EQ(skf.SKF_Ex_ECCExportSessionKeyByHandle(set, &sm2Blob, cipher.get()), SAR_OK);
    EXPECT_EQ(sm2.Decrypt(cipher.get()), key) << "under SM2 too";
    EXPECT_EQ(skf.SKF_CloseHandle(set), SAR_OK);

    HANDLE drawn = nullptr;
    ASSERT_EQ(skf.SKF_Ex_GenerateKey(c, kSm4Cbc, &drawn), SAR_OK);
    size = 256;
    ASSERT_EQ(skf.SKF_Ex_RSAExportSessionKeyByHandle(drawn, &blob, wrapped.data(), &size), SAR_OK);
    const Bytes value = rsa.Decrypt(wrapped);
    EXPECT_EQ(value.size(), 16u);
    EXPECT_NE(value, Bytes(16, 0));
    (void)DestroyedSince();
    EXPECT_EQ(skf.SKF_CloseHandle(drawn), SAR_OK) << "a key with no Slot key closes";
    EXPECT_EQ(DestroyedSince(), 0) << "and the token is not asked";
    EXPECT_EQ(skf.SKF_CloseHandle(drawn), SAR_INVALIDHANDLEERR) << "its record is gone";
    blob.BitLen = 1000;
    EXPECT_EQ(skf.SKF_Ex_RSAExportSessionKeyByHandle(set, &blob, wrapped.data(), &size), SAR_INVALIDPARAMERR);
}

// A session key wrapped by OpenSSL under a container's exchange key (SM2 or
// RSA) imports, and encrypts as openssl enc does with the key OpenSSL wrapped.
TEST_F(SkfCipher, ImportedSessionKeysWrappedByOpenssl)
{
    HAPPLICATION app = nullptr;
    HCONTAINER sm2Cnt = Container("SKFIMPORT", &app);
    ASSERT_NE(sm2Cnt, nullptr);
    HCONTAINER rsaCnt = nullptr;
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("rsa"), &rsaCnt), SAR_OK);
    ECCPUBLICKEYBLOB sm2Pub{};
    ASSERT_EQ(skf.SKF_Ex_GenECCKeyPair(sm2Cnt, 1, 0x00020100, &sm2Pub), SAR_OK);
    RSAPUBLICKEYBLOB rsaPub{};
    ASSERT_EQ(skf.SKF_Ex_GenRSAKeyPair(rsaCnt, 1, 1024, &rsaPub), SAR_OK);
    EVP_PKEY* sm2 = Sm2Of(sm2Pub);
    EVP_PKEY* rsa = RsaOf(rsaPub);
    ASSERT_TRUE(sm2 && rsa);
    const Bytes data = Random(48), iv = Random(16);

    const Bytes key1 = Random(16);
    Bytes wrapped = BlobOfDer(PeerEncrypt(sm2, key1, false));
    HANDLE h = nullptr;
    ASSERT_EQ(skf.SKF_ImportSessionKey(sm2Cnt, kSm4Ecb, wrapped.data(), static_cast<ULONG>(wrapped.size()), &h),
              SAR_OK);
    EXPECT_EQ(EncryptOnce(h, skftest::CipherParam({}, 0), data), OpensslEnc("ecb", key1, {}, false, data)) << "SM2-wrapped";
    EXPECT_EQ(DecryptOnce(h, skftest::CipherParam({}, 0), OpensslEnc("ecb", key1, {}, false, data)), data);
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);

    const Bytes key2 = Random(16);
    wrapped = PeerEncrypt(rsa, key2, true);
    ASSERT_EQ(wrapped.size(), 128u);
    ASSERT_EQ(skf.SKF_ImportSessionKey(rsaCnt, kSm4Cbc, wrapped.data(), 128, &h), SAR_OK);
    EXPECT_EQ(EncryptPieces(h, skftest::CipherParam(iv, 1), data), OpensslEnc("cbc", key2, iv, true, data)) << "RSA-wrapped";
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);

    EXPECT_EQ(skf.SKF_ImportSessionKey(rsaCnt, kSm4Cbc, wrapped.data(), 0, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ImportSessionKey(rsaCnt, kSm4Cbc, nullptr, 128, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ImportSessionKey(rsaCnt, 0x405, wrapped.data(), 128, &h), SAR_NOTSUPPORTYETERR);
    // Under a key it was not wrapped for the token refuses it.
    const Bytes other = Random(128);
    EXPECT_NE(skf.SKF_ImportSessionKey(rsaCnt, kSm4Ecb, const_cast<BYTE*>(other.data()), 128, &h), SAR_OK);
    EVP_PKEY_free(sm2);
    EVP_PKEY_free(rsa);
}

// A disconnect destroys every session key this process made on the token,
// so a program that connects again and again never fills the card.
TEST_F(SkfCipher, DisconnectLeavesNoSessionKeyOnTheToken)
{
    HCONTAINER c = Container("SKFLEAVE");
    ASSERT_NE(c, nullptr);
    const RsaPeer rsa;
    RSAPUBLICKEYBLOB blob = rsa.blob;
    HANDLE keys[4] = {};
    keys[0] = SetKey(Random(16), kSm4Ecb);
    keys[1] = SetKey(Random(16), kSm4Mac);
    Bytes wrapped(256);
    ULONG size = 256;
    ASSERT_EQ(skf.SKF_RSAExportSessionKey(c, kSm4Cbc, &blob, wrapped.data(), &size, &keys[2]), SAR_OK);
    ASSERT_EQ(skf.SKF_Ex_GenerateKey(c, kSm4Ecb, &keys[3]), SAR_OK);  // host only
    (void)DestroyedSince();
    ASSERT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
    dev = nullptr;
    EXPECT_EQ(DestroyedSince(), 3) << "one destroy per key the token held";
    for (HANDLE k : keys) EXPECT_EQ(skf.SKF_CloseHandle(k), SAR_INVALIDHANDLEERR);

    // The card holds at most 64 session keys: more rounds than that succeed
    // only when every round's key left with its connection.
    for (int round = 0; round < 70; ++round) {
        ASSERT_NO_FATAL_FAILURE(ConnectWhenListed());
        HANDLE k = nullptr;
        ASSERT_EQ(skf.SKF_SetSymmKey(dev, Random(16).data(), kSm4Ecb, &k), SAR_OK) << "round " << round;
        ASSERT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
        dev = nullptr;
    }
}

}  // namespace
}  // namespace skfe2e
