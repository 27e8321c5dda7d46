// FAT containers, key pairs and certificates end to end: the Slot function
// list, the FAT driver, the device layer and vtoken's FAT card, with the
// tokenui stand-in showing the confirmations.  openssl is the judge of what
// the card signs and of what the host encrypts; what openssl encrypts the
// card decrypts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatToken.h"
#include "fat_e2e_support.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"

namespace {

using Bytes = std::vector<u8>;
using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;

// Returns the key parameter as a big-endian number, padded with zeros on the left to exactly
// `width` bytes, so it fits the fixed-size fields it is copied into. The exponent 65537 at width 3
// comes out as 01 00 01.
Bytes Bn(const EVP_PKEY* pk, const char* name, int width)
{
    // Must start as null: openssl then allocates the number itself, and this function owns it and
    // frees it below.
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(pk, name, &v);
    Bytes out(static_cast<size_t>(width));
    BN_bn2binpad(v, out.data(), width);
    // Clears the memory before freeing it, since the number may be a private prime or scalar.
    BN_clear_free(v);
    return out;
}

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    // 64 bytes is the largest digest openssl produces; the resize below cuts the buffer to the
    // real length, 32 for both SHA-256 and SM3.
    Bytes out(64);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// r || s as openssl's DER signature.
Bytes Sm2SigToDer(const u8* sig)
{
    using openssltest::DerItem;
    // `sig` must have 64 readable bytes, so callers assert the size first. r and s each become a
    // DER INTEGER (tag 0x02), and the two together form the body of a SEQUENCE (tag 0x30).
    Bytes body = DerItem(0x02, Bytes(sig, sig + 32));
    const Bytes s = DerItem(0x02, Bytes(sig + 32, sig + 64));
    body.insert(body.end(), s.begin(), s.end());
    return DerItem(0x30, body);
}

// Runs each case on a logged-in token whose containers hold a signature key (spec 2) and an
// exchange key (spec 1) side by side. Cases that count confirmations take `Closed()` before the
// operation and then call `WaitClosed` with that number plus the dialogs expected since, so
// earlier dialogs do not matter.
class FatKeysE2e : public fate2e::FatCardTest {
protected:
    FatKeysE2e() : FatCardTest("fatkeys") {}
    void SetUp() override
    {
        // A fatal failure inside the helper only leaves the helper; the macro makes it end SetUp
        // as well.
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn([](BlkProductCfgTag& p) {
            p.devCfg.tableId = fate2e::OwnTableId(0x0D000000u);
            p.singleKeyUsage = 0;  // both slots of a container in use
        }));
    }

    // Opening the stream truncates the file, so each call replaces the previous rule instead of
    // adding to it. The catch-all line is written again each time, so dialogs the rule does not
    // match still get an answer.
    void Script(const std::string& rule) { std::ofstream(ui.dir + "/script") << rule << "\n* ok\n"; }
    // Dialogs closed so far (the stand-in stores each request as it arrives).
    size_t Closed() { return ClosedDialogs(0, 0); }
    // Waits first, because a dialog may close slightly after the call that opened it returns. The
    // comparison is for equality, so one dialog too many fails just as one too few does.
    void WaitClosed(size_t n)
    {
        ClosedDialogs(n, 200);
        EXPECT_EQ(Closed(), n) << "every confirmation dialog was closed";
    }

    // Signs a digest the host made, through a hash handle.
    u32 Sign(u32 cnt, u32 spec, u32 hashAlg, const Bytes& digest, Bytes* sig)
    {
        // The hash handle is released on success and on failure once it exists. `sig` is assigned
        // only when everything succeeded, which lets a caller check that a refused signature left
        // it empty. No digest length is passed on, so `digest` must be as long as the output of
        // `hashAlg`: 32 bytes for SHA-256 and SM3.
        u32 h = 0;
        if (u32 rc = XSlotHashInit(slot, hashAlg, &h)) return rc;
        u32 rc = XSlotHashSetValue(h, digest.data());
        u8 out[512];
        u32 len = sizeof out;
        if (rc == 0) rc = XSlotCntSignHash(cnt, spec, h, out, &len, nullptr, nullptr);
        XSlotHashRelease(h);
        if (rc == 0) sig->assign(out, out + len);
        return rc;
    }
};

// Follows one RSA signature key from generation to verification, with a press on the token for the
// key pair and another for the signature. Both openssl and the host then check the result.
TEST_F(FatKeysE2e, Rsa2048ConfirmedByAPressSignsForOpenssl)
{
    const u32 cnt = Container("rsa");
    u32 found = 0;
    ASSERT_EQ(XSlotCntFind(slot, "rsa", &found), 0u);
    EXPECT_EQ(found, cnt);
    // 46 is the instruction that generates a key pair and 38 the one that signs. Both are listed,
    // so each of the two presses queued below is used by one of them.
    Fault("confirm", "46,38");
    Fault("press", "press");
    Fault("press", "press");
    const size_t closed = Closed();
    // The arguments after the container are the key spec (2, signature), the algorithm (1 for RSA,
    // 2 for SM2) and the key size in bits.
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, 1, 2048, 0, nullptr), 0u);
    WaitClosed(closed + 1);
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.keyBits, 2048u);
    const BlkAsymKeyTag pub = PublicKey(cnt, 2);
    ASSERT_EQ(pub.keyLen, 256u);
    ASSERT_TRUE(fate2e::PublicPem(pub, Path("rsa.pem")));

    const std::string text = "a message the FAT card signs with RSA-2048";
    const Bytes data(text.begin(), text.end());
    Bytes sig;
    ASSERT_EQ(Sign(cnt, 2, QV_HASH_SHA256, Digest(EVP_sha256(), data), &sig), 0u);
    WaitClosed(closed + 2);
    ASSERT_EQ(sig.size(), 256u);
    WriteFile(Path("data"), data);
    WriteFile(Path("sig"), sig);
    std::string out;
    // With -rawin openssl hashes the message itself, so this also proves that the digest handed to
    // the card belongs to that message.
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("rsa.pem"), "-rawin", "-digest", "sha256", "-in",
                       Path("data"), "-sigfile", Path("sig")},
                      &out),
              0)
        << out;
    // The host verifies it as well, and refuses a changed signature.
    const Bytes digest = Digest(EVP_sha256(), data);
    u32 h = 0;
    ASSERT_EQ(XSlotHashInit(slot, QV_HASH_SHA256, &h), 0u);
    ASSERT_EQ(XSlotHashSetValue(h, digest.data()), 0u);
    EXPECT_EQ(XSlotVerifySignHash2(slot, &pub, h, sig.data(), static_cast<u32>(sig.size())), 0u);
    // Flipping one bit is certain to change the signature. The hash handle is the same as in the
    // accepted check, so the signature is the only difference between the two calls.
    sig[5] ^= 1;
    EXPECT_NE(XSlotVerifySignHash2(slot, &pub, h, sig.data(), static_cast<u32>(sig.size())), 0u);
    XSlotHashRelease(h);
}

TEST_F(FatKeysE2e, Sm2SignsAndDecryptsWhatOpensslMade)
{
    const u32 cnt = Container("sm2");
    // Only key generation is listed here, so the two presses go to the two key pairs and the
    // signature further down needs none.
    Fault("confirm", "46");
    Fault("press", "press");
    Fault("press", "press");
    const size_t closed = Closed();
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    WaitClosed(closed + 1);
    ASSERT_EQ(XSlotCntGenKey(cnt, 1, 2, 256, 0, nullptr), 0u);
    WaitClosed(closed + 2);
    const BlkAsymKeyTag sign = PublicKey(cnt, 2), exch = PublicKey(cnt, 1);
    ASSERT_EQ(sign.keyType, QV_ASYM_SM2);
    ASSERT_TRUE(fate2e::PublicPem(sign, Path("sign.pem")));
    ASSERT_TRUE(fate2e::PublicPem(exch, Path("exch.pem")));

    // e = SM3(Z || M) with the default id; the card signs it as it stands.
    const std::string text = "SM2 over the FAT card";
    const Bytes data(text.begin(), text.end());
    u8 z[32];
    // The null id selects the default one, which openssl is given by name as distid below. Z
    // depends on the id and the public key, so a different id on either side would give a
    // different e and the verification would fail.
    ASSERT_EQ(QvSm2GetZa(nullptr, sign.sm2.x, sign.sm2.y, z), 0u);
    Bytes zm(z, z + 32);
    zm.insert(zm.end(), data.begin(), data.end());
    Bytes sig;
    ASSERT_EQ(Sign(cnt, 2, QV_HASH_SM3, Digest(EVP_sm3(), zm), &sig), 0u);
    ASSERT_EQ(sig.size(), 64u);
    WriteFile(Path("data"), data);
    // openssl gets the bare message, not Z || M, because it computes Z itself from the public key
    // and the distid.
    WriteFile(Path("sig"), Sm2SigToDer(sig.data()));
    std::string out;
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("sign.pem"), "-rawin", "-digest", "sm3",
                       "-pkeyopt", "distid:1234567812345678", "-in", Path("data"), "-sigfile", Path("sig")},
                      &out),
              0)
        << out;

    // openssl encrypts to the exchange key; the card decrypts C1 C2 C3,
    // whole and in pieces.
    Bytes msg(300);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes (index 36 gives 253,
    // index 37 wraps to 4, index 256 gives 1 again), so a lost or swapped piece shows up in the
    // comparison.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<u8>(i * 7 + 1);
    WriteFile(Path("msg"), msg);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("exch.pem"), "-in", Path("msg"), "-out",
                       Path("ct")}),
              0);
    const Bytes c1c3c2 = openssltest::Sm2DerToRaw(ReadFile(Path("ct")));
    // The 96 extra bytes are C1, a point of 64 bytes without its 04 prefix, and C3, an SM3 hash of
    // 32. C2 is as long as the message, so 300 bytes give 396.
    ASSERT_EQ(c1c3c2.size(), msg.size() + 96);
    Bytes cipher(c1c3c2.size());
    // openssl's order is C1 C3 C2 while the card's decryption takes C1 C2 C3, so the hash has to
    // move to the end. The length stays the same.
    ASSERT_EQ(SlotSm2CipherReorder(c1c3c2.data(), static_cast<u32>(c1c3c2.size()), 0, cipher.data()), 0u);
    u8 plain[512];
    u32 len = sizeof plain;
    ASSERT_EQ(XSlotCntDec(cnt, 1, 1, cipher.data(), static_cast<u32>(cipher.size()), plain, &len), 0u);
    EXPECT_EQ(Bytes(plain, plain + len), msg);

    // Pieces: a first update of 128 + 64 bytes, a later one of 64 + 64,
    // then the rest with C3.
    Bytes joined;
    // The pieces are 192, 128 and 76 bytes long. They carry 128, 64 + 64 and 44 bytes of C2, which
    // add up to the 300 of the message; the last piece ends with the 32 bytes of C3.
    const size_t cuts[] = {0, 192, 320, cipher.size()};
    for (int i = 0; i < 3; ++i) {
        // `len` is the buffer's capacity on the way in and the plaintext's length on the way out,
        // so it must be reset before every piece.
        len = sizeof plain;
        // Only the last piece is marked final; the earlier ones leave the decryption open for the
        // next call.
        const u32 final = i == 2 ? 1 : 0;
        ASSERT_EQ(XSlotCntDec(cnt, 1, final, cipher.data() + cuts[i], static_cast<u32>(cuts[i + 1] - cuts[i]), plain,
                              &len),
                  0u)
            << "piece " << i;
        joined.insert(joined.end(), plain, plain + len);
    }
    EXPECT_EQ(joined, msg);
}

// Imports an RSA key pair made by openssl, so that openssl holds the same private key and can
// decrypt what is encrypted under the container's key.
TEST_F(FatKeysE2e, AWrittenKeyPairEncryptsOnTheHostForOpensslAndItsCertificateReadsBack)
{
    const u32 cnt = Container("written");
    EVP_PKEY* pk = EVP_RSA_gen(2048);
    ASSERT_NE(pk, nullptr);
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof key);
    key.keyType = QV_ASYM_RSA;
    key.keyLen = 256;
    const Bytes n = Bn(pk, OSSL_PKEY_PARAM_RSA_N, 256), e = Bn(pk, OSSL_PKEY_PARAM_RSA_E, 3);
    std::memcpy(key.rsa.modulus, n.data(), 256);
    key.rsa.exponentLen = 3;
    std::memcpy(key.rsa.exponent, e.data(), 3);
    const char* parts[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Paired by index with `parts`, so the two orders must match. Each value is half as long as
    // the 256-byte modulus, hence the width of 128.
    u8* fields[5] = {key.rsa.prime1, key.rsa.prime2, key.rsa.exponent1, key.rsa.exponent2, key.rsa.coefficient};
    for (int i = 0; i < 5; ++i) {
        const Bytes v = Bn(pk, parts[i], 128);
        std::memcpy(fields[i], v.data(), 128);
    }
    BIO* bio = BIO_new_file(Path("priv.pem").c_str(), "w");
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, pk, nullptr, nullptr, 0, nullptr, nullptr), 1);
    BIO_free(bio);

    // The counter is compared with its value just before the write, so only this key import is
    // judged.
    const long plainSecrets = Count("plain_secrets");
    ASSERT_EQ(XSlotCntWriteAsymKey(cnt, 1, 0, &key), 0u);
    EXPECT_EQ(Count("plain_secrets"), plainSecrets) << "the private key went only through the secure channel";
    const std::string text = "host encryption under a written key";
    const Bytes msg(text.begin(), text.end());
    u8 ct[256];
    u32 len = sizeof ct;
    ASSERT_EQ(XSlotCntEnc(cnt, 1, 0, msg.data(), static_cast<u32>(msg.size()), ct, &len), 0u);
    ASSERT_EQ(len, 256u);
    WriteFile(Path("ct"), Bytes(ct, ct + len));
    // pkeyutl uses PKCS #1 v1.5 padding unless told otherwise, so getting the message back also
    // shows that the encryption padded it that way.
    ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", Path("priv.pem"), "-in", Path("ct"), "-out", Path("pt")}), 0);
    EXPECT_EQ(ReadFile(Path("pt")), msg);

    // A certificate of that key, byte for byte back.
    const Bytes cert = fate2e::SelfSignedCert(pk, 7, 365, "FAT e2e");
    // The key is freed only here because the certificate above is made with it.
    EVP_PKEY_free(pk);
    ASSERT_EQ(XSlotCntWriteCert(cnt, 1, cert.data(), static_cast<u32>(cert.size())), 0u);
    Bytes back(2048);
    len = static_cast<u32>(back.size());
    ASSERT_EQ(XSlotCntReadCert(cnt, 1, back.data(), &len), 0u);
    // The read left the certificate's real length in `len`; without the resize the unused rest of
    // the 2048 bytes would spoil the comparison.
    back.resize(len);
    EXPECT_EQ(back, cert);
}

// Imports an SM2 key pair in two layers: the container's signature key unwraps a session key, and
// the session key unwraps the private scalar. The imported pair lands in the exchange slot (spec
// 1), next to the signature key that unwrapped it.
TEST_F(FatKeysE2e, AnSm2EnvelopeUnwrappedByTheSignatureKeyDecryptsForOpenssl)
{
    const u32 cnt = Container("envelope");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    ASSERT_TRUE(fate2e::PublicPem(PublicKey(cnt, 2), Path("wrap.pem")));
    // The key pair to import, made by openssl: its scalar under a session
    // key (SM4-ECB), the session key under the container's signature key.
    EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(pk, nullptr);
    // The fixed width matters: a scalar with leading zero bytes would otherwise come out short,
    // while the encryption below reads exactly 32 bytes.
    const Bytes d = Bn(pk, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    u8 point[65];
    size_t pointLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pk, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen), 1);
    // 65 bytes is the uncompressed form, 04 || X || Y, which is why X is taken at offset 1 and Y
    // at offset 33 below.
    ASSERT_EQ(pointLen, 65u);
    EVP_PKEY_free(pk);
    const Bytes session = testhex::Hex("00112233445566778899AABBCCDDEEFF");
    Bytes enc(48);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, session.data(), nullptr);
    // The scalar is exactly two SM4 blocks, so no padding is wanted. With padding left on, the
    // result would grow from 32 to 48 bytes.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, enc.data(), &n, d.data(), 32);
    EVP_EncryptFinal_ex(c, enc.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    enc.resize(static_cast<size_t>(n + m));
    WriteFile(Path("session"), session);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("wrap.pem"), "-in", Path("session"), "-out",
                       Path("session.ct")}),
              0);
    // The 16-byte session key becomes 112 bytes, 64 + 32 + 16. The envelope takes it in the order
    // C1 C3 C2, so it is not reordered as the ciphertext for `XSlotCntDec` is further down.
    const Bytes wrapped = openssltest::Sm2DerToRaw(ReadFile(Path("session.ct")));
    BlkSlotEnvelopeTag env{8, kEnvKeyKindSm2, wrapped.data(), static_cast<u32>(wrapped.size()), enc.data(),
                           static_cast<u32>(enc.size())};
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof pub);
    pub.keyType = QV_ASYM_SM2;
    pub.keyLen = 32;
    std::memcpy(pub.sm2.x, point + 1, 32);
    std::memcpy(pub.sm2.y, point + 33, 32);
    ASSERT_EQ(XSlotCntEnvImportAsymKey2(cnt, 1, 2, &env, &pub), 0u);
    const BlkAsymKeyTag imported = PublicKey(cnt, 1);
    // This compares the public half only; the decryption below is what proves that the private
    // scalar arrived intact.
    EXPECT_EQ(0, std::memcmp(imported.sm2.x, pub.sm2.x, 32));

    // openssl encrypts to the imported key; the card decrypts it.
    ASSERT_TRUE(fate2e::PublicPem(imported, Path("imported.pem")));
    const std::string text = "under an imported key";
    const Bytes msg(text.begin(), text.end());
    WriteFile(Path("msg"), msg);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("imported.pem"), "-in", Path("msg"), "-out",
                       Path("ct")}),
              0);
    const Bytes c1c3c2 = openssltest::Sm2DerToRaw(ReadFile(Path("ct")));
    Bytes cipher(c1c3c2.size());
    ASSERT_EQ(SlotSm2CipherReorder(c1c3c2.data(), static_cast<u32>(c1c3c2.size()), 0, cipher.data()), 0u);
    u8 plain[256];
    u32 len = sizeof plain;
    ASSERT_EQ(XSlotCntDec(cnt, 1, 1, cipher.data(), static_cast<u32>(cipher.size()), plain, &len), 0u);
    EXPECT_EQ(Bytes(plain, plain + len), msg);
}

// Checks a deletion from several sides: the command sent to the card, the container list, the
// lookup by name, and the reuse of what was freed.
TEST_F(FatKeysE2e, DeletingAContainerWipesItsKeyAndZeroesItsRecord)
{
    const u32 cnt = Container("doomed");
    // A second container makes the list check meaningful: one entry must remain, so a deletion
    // that took everything would fail too.
    Container("kept");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    const long wipes = Count("fat_cmd_8039");
    ASSERT_EQ(XSlotCntDelete(cnt, 0x33), 0u);
    EXPECT_EQ(Count("fat_cmd_8039") - wipes, 1);
    // `n` goes in as the number of handles the array can hold and comes back as the number of
    // containers.
    u32 handles[8], n = 8;
    ASSERT_EQ(XSlotCntList(slot, handles, &n), 0u);
    EXPECT_EQ(n, 1u);
    u32 found = 0;
    EXPECT_EQ(XSlotCntFind(slot, "doomed", &found), SLOT_ERR_NO_CONTAINER);
    // The same container slot and the same key number serve a new container.
    const u32 again = Container("again");
    EXPECT_EQ(again, cnt);
    EXPECT_EQ(XSlotCntGenKey(again, 2, 2, 256, 0, nullptr), 0u);
}

// Takes a generation through a cancel, a timeout and a press, and then cancels a signature. The
// two refusals must keep their own error codes, and the dialog must close in all four cases.
TEST_F(FatKeysE2e, ConfirmationsCancelledOrTimedOutCloseTheirDialog)
{
    const u32 cnt = Container("refused");
    Fault("confirm", "46");
    const size_t closed = Closed();
    Fault("press", "cancel");
    EXPECT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), SLOT_ERR_CANCELLED);
    WaitClosed(closed + 1);
    Fault("confirm", "46");
    Fault("press", "timeout");
    EXPECT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), SLOT_ERR_TIMEOUT);
    WaitClosed(closed + 2);
    BlkSlotCntInfoTag info;
    // Zero flags mean that the signature slot is still empty, so a refused generation leaves
    // nothing half made behind.
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.flags, 0u) << "no key after a refusal";
    // Signing refused on the token.
    Fault("confirm", "46");
    Fault("press", "press");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    WaitClosed(closed + 3);
    // Replaces the list set before, so that from here the signature waits for a press and key
    // generation no longer does.
    Fault("confirm", "38");
    Fault("press", "cancel");
    Bytes sig;
    // Any 32 bytes will do as the digest, because the signature is refused before anyone could
    // verify it.
    EXPECT_EQ(Sign(cnt, 2, QV_HASH_SM3, Bytes(32, 0x42), &sig), SLOT_ERR_CANCELLED);
    WaitClosed(closed + 4);
}

// The confirmation closing with OK is not the press on the token: while the
// token still waits, every road fails as cancelled and changes nothing, and
// the token, told to stop waiting, serves the next press.
TEST_F(FatKeysE2e, AConfirmationClosedWithOkIsNoPress)
{
    const u32 cnt = Container("unpressed");
    // Generated before any instruction is set to wait for a press, so this key needs no
    // confirmation.
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    const BlkAsymKeyTag sign = PublicKey(cnt, 2);
    ASSERT_TRUE(fate2e::PublicPem(sign, Path("unpressed.pem")));
    // Stays without a key until the key pair case, which needs an empty slot to show that the
    // cancelled run created nothing.
    const u32 fresh = Container("no key yet");
    // `tries` is the starting point for the PIN case: a verification cancelled for want of a press
    // must not use up an attempt.
    u32 maxTries = 0, tries = 0, isDefault = 0;
    ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &tries, &isDefault), 0u);

    // What the user signs: e = SM3(Z || M), a new message on every road.
    int signings = 0;
    Bytes message;
    // The counter gives each run its own message: the cancelled run signs number 1 and the pressed
    // run number 2. `message` keeps the latest one for openssl, so a signature left over from the
    // cancelled run would not verify.
    auto signNew = [&](Bytes* sig) {
        const std::string text = "signed after a press, " + std::to_string(++signings);
        message.assign(text.begin(), text.end());
        u8 z[32];
        EXPECT_EQ(QvSm2GetZa(nullptr, sign.sm2.x, sign.sm2.y, z), 0u);
        Bytes zm(z, z + 32);
        zm.insert(zm.end(), message.begin(), message.end());
        return Sign(cnt, 2, QV_HASH_SM3, Digest(EVP_sm3(), zm), sig);
    };
    Bytes sig;
    // Each row is run twice by the loop below, first without a press and then with one.
    // `unchanged` checks the state after the first run and `done` the result of the second.
    const struct {
        const char* road;
        const char* instructions;  // what the token asks a press for
        std::function<u32()> run;
        std::function<void()> unchanged;  // after the cancel
        std::function<void()> done;       // after the press
    } roads[] = {
        {"a signature", "38", [&] { return signNew(&sig); }, [&] { EXPECT_TRUE(sig.empty()) << "no signature"; },
         [&] {
             ASSERT_EQ(sig.size(), 64u);
             WriteFile(Path("data"), message);
             WriteFile(Path("sig"), Sm2SigToDer(sig.data()));
             std::string out;
             EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("unpressed.pem"), "-rawin", "-digest",
                                "sm3", "-pkeyopt", "distid:1234567812345678", "-in", Path("data"), "-sigfile",
                                Path("sig")},
                               &out),
                       0)
                 << "the signature is over the new message: " << out;
         }},
        {"a key pair", "46", [&] { return XSlotCntGenKey(fresh, 2, 2, 256, 0, nullptr); },
         [&] {
             BlkSlotCntInfoTag info;
             ASSERT_EQ(XSlotCntGetInfo(fresh, &info), 0u);
             EXPECT_EQ(info.sign.flags, 0u) << "no key";
         },
         [&] { EXPECT_EQ(PublicKey(fresh, 2).keyType, QV_ASYM_SM2); }},
        {"the user PIN", "82", [&] { return Verify(fate2e::kUserPin); },
         [&] {
             u32 left = 0;
             ASSERT_EQ(XSlotGetPinInfo(slot, 1u, &maxTries, &left, &isDefault), 0u);
             EXPECT_EQ(left, tries);
         },
         [] {}},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        // Stays in force for both runs of the row, so the second run needs a press as well.
        Fault("confirm", r.instructions);
        // The dialog closes with OK after a short delay while no press is queued, so the dialog's
        // answer is all that can end this wait.
        Script("0x10004 delay=300 ok");
        sig.clear();
        vt.Ctl({"trace", "--serial", serial});  // read: the trace starts empty
        // Ended by the dialog, not by the token's own minute (which answers
        // SLOT_ERR_TIMEOUT): the token was told to stop, and that was the
        // last it was asked.
        EXPECT_EQ(r.run(), SLOT_ERR_CANCELLED) << "the token was not pressed";
        // Read before `unchanged` runs, because its own queries could add commands to the trace
        // and the stop would no longer be the last line.
        const std::string trace = vt.Ctl({"trace", "--serial", serial});
        EXPECT_EQ(vtokentest::LastTraceLine(trace), "plain 80 38 02 00 lc=0") << "the token was told to stop:\n"
                                                                              << trace;
        r.unchanged();
        // The token was told to stop: the next request waits for its own press.
        Script("0x10004 delay=60000 ok");
        // The press is queued only now, after the cancelled run. The dialog's delay of 60000,
        // against 300 before, keeps its OK out of the way, so the success comes from the press.
        Fault("press", "press");
        EXPECT_EQ(r.run(), 0u) << "the token serves the next press";
        r.done();
    }
    // Empties the list, so nothing that runs after the loop waits for a press.
    Fault("confirm", "");
}

}  // namespace
