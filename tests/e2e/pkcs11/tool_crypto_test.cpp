// pkcs11-tool, an outside peer, signs, verifies, decrypts and hashes through
// the shared library against a private vtoken; openssl checks each result.
// The key pairs are made in the token's containers through the Slot
// interface and reach pkcs11-tool as the object store shows them.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "crypto/QvAsymKey.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using openssltest::Bytes;
using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;

// Hex strings stand in for raw bytes in the comparisons below, so a mismatch prints readably, and
// pkcs11-tool takes its --id in this form.
std::string Hex(const Bytes& b) { return testhex::ToHex(b); }

// Imports the modulus and exponent, read as big-endian numbers, into an OpenSSL key and writes it
// as the public key PEM that -pubin and dgst -verify read. keyLen is the modulus length in bytes.
// Returns false when the import, the opening of the file or the write fails.
bool RsaPublicPem(const BlkAsymKeyTag& pub, const std::string& path)
{
    BIGNUM* n = BN_bin2bn(pub.rsa.modulus, static_cast<int>(pub.keyLen), nullptr);
    BIGNUM* e = BN_bin2bn(pub.rsa.exponent, static_cast<int>(pub.rsa.exponentLen), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder only refers to n and e until this call copies them into params, so neither may
    // be freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // A failed step ends the chain and leaves key null, which the frees below accept.
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        FILE* f = fopen(path.c_str(), "w");
        ok = f && PEM_write_PUBKEY(f, key) == 1;
        if (f) fclose(f);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return ok;
}

// SetUp makes one RSA pair through the library in this process and leaves its public half in
// pub.pem. Each test then runs pkcs11-tool as a separate process on the same token and has openssl
// check or produce the other side, passing data through files in the vtoken's directory.
class P11ToolCrypto : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(vt.Insert("hid").empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        // The configured PIN comes with a length, so it is copied by count; Key() later hands the
        // same PIN to pkcs11-tool.
        pin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        // A container "rsa" with a 2048-bit signature pair, made through the
        // Slot interface.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        const CK_SLOT_ID slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u);
        u32 app = 0, cnt = 0;
        ASSERT_EQ(XSlotAppOpen(static_cast<u32>(slot), static_cast<const char*>(cfg->defaultAppName), &app), 0u);
        ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
        ASSERT_EQ(XSlotCntCreate(app, "rsa", &cnt), 0u);
        // The first 2u picks the signature half of the container, and the read below must name the
        // same half to get this pair's public key.
        ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 1u, 2048u, 0u, static_cast<void*>(nullptr)), 0u);
        BlkAsymKeyTag pub;
        memset(&pub, 0, sizeof pub);
        ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2u, &pub), 0u);
        // The modulus length in bytes, 256 for this 2048-bit pair; signatures and raw blocks are
        // measured against it.
        k = pub.keyLen;
        ASSERT_TRUE(RsaPublicPem(pub, Path("pub.pem")));
        C_Finalize(nullptr);
        // A sanitised library needs its runtime loaded into pkcs11-tool.
        preload = vtokentest::SanitizerPreload();
    }

    std::string Path(const std::string& name) const { return vt.dir + "/" + name; }

    // pkcs11-tool with the library; its output in *out.
    int Tool(std::vector<std::string> args, std::string* out = nullptr)
    {
        // env takes the preload entries as assignments ahead of the command; with none, it just
        // runs the tool.
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), preload.begin(), preload.end());
        argv.insert(argv.end(), {"/usr/bin/pkcs11-tool", "--module", TOKENP11_LIB_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        std::string text;
        const int rc = vtokentest::Run(argv, &text);
        if (out) *out = text;
        // A non-zero exit already fails the test here, with the tool's output, so this helper does
        // not suit a call that is expected to be refused.
        if (rc != 0) ADD_FAILURE() << "pkcs11-tool failed:\n" << text;
        return rc;
    }
    // Arguments that log in and pick the pair by its id: the container's name, then #1 for the
    // signature half. As hex, "rsa#1" becomes 7273612331.
    std::vector<std::string> Key() const
    {
        return {"--login", "--pin", pin, "--id", Hex(Bytes{'r', 's', 'a', '#', '1'})};
    }

    vtokentest::Vtoken vt;
    std::string pin;
    std::vector<std::string> preload;
    u32 k = 0;
};

TEST_F(P11ToolCrypto, SignaturesVerifyWithOpenssl)
{
    WriteFile(Path("msg"), Bytes(1000, 'm'));
    struct Row {
        const char* mech;
        const char* digest;
    } rows[] = {{"SHA256-RSA-PKCS", "-sha256"}, {"SHA1-RSA-PKCS", "-sha1"}};
    for (const Row& r : rows) {
        std::vector<std::string> args = Key();
        args.insert(args.end(), {"--sign", "-m", r.mech, "-i", Path("msg"), "-o", Path("sig")});
        ASSERT_EQ(Tool(args), 0) << r.mech;
        // An RSA signature is as long as the modulus, whatever the digest.
        EXPECT_EQ(ReadFile(Path("sig")).size(), k);
        EXPECT_EQ(Openssl({"dgst", r.digest, "-verify", Path("pub.pem"), "-signature", Path("sig"), Path("msg")}), 0)
            << r.mech;
        // and pkcs11-tool verifies it on the token
        args = Key();
        args.insert(args.end(), {"--verify", "-m", r.mech, "-i", Path("msg"), "--signature-file", Path("sig")});
        std::string out;
        ASSERT_EQ(Tool(args, &out), 0) << r.mech;
        EXPECT_NE(out.find("Signature is valid"), std::string::npos) << out;
    }
    // RSA-PKCS over a DigestInfo the caller made.
    ASSERT_EQ(Openssl({"dgst", "-sha256", "-binary", "-out", Path("h"), Path("msg")}), 0);
    // RSA-PKCS pads its input without hashing it, so the caller supplies the whole structure:
    // these 19 bytes and the 32-byte hash make 51.
    Bytes info = testhex::Hex("3031300d060960864801650304020105000420");
    const Bytes h = ReadFile(Path("h"));
    info.insert(info.end(), h.begin(), h.end());
    WriteFile(Path("info"), info);
    std::vector<std::string> args = Key();
    args.insert(args.end(), {"--sign", "-m", "RSA-PKCS", "-i", Path("info"), "-o", Path("rawsig")});
    ASSERT_EQ(Tool(args), 0);
    // With no digest named, pkeyutl compares the signed content with the input file as it stands.
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("pub.pem"), "-in", Path("info"), "-sigfile",
                       Path("rawsig")}),
              0);
    // The same signature as SHA256-RSA-PKCS over the message.
    args = Key();
    args.insert(args.end(), {"--sign", "-m", "SHA256-RSA-PKCS", "-i", Path("msg"), "-o", Path("sig256")});
    ASSERT_EQ(Tool(args), 0);
    // PKCS #1 v1.5 signature padding has no random part, so both routes must give identical bytes.
    EXPECT_EQ(Hex(ReadFile(Path("rawsig"))), Hex(ReadFile(Path("sig256"))));
}

TEST_F(P11ToolCrypto, DecryptionOfOpensslCiphertextAndRawBlocks)
{
    WriteFile(Path("pt"), Bytes{'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("pub.pem"), "-in", Path("pt"), "-out",
                       Path("ct")}),
              0);
    std::vector<std::string> args = Key();
    args.insert(args.end(), {"--decrypt", "-m", "RSA-PKCS", "-i", Path("ct"), "-o", Path("back")});
    ASSERT_EQ(Tool(args), 0);
    EXPECT_EQ(Hex(ReadFile(Path("back"))), Hex(ReadFile(Path("pt"))));

    Bytes block(k, 0x5A);
    // Raw RSA needs a number below the modulus. A 2048-bit modulus has its top bit set, so a zero
    // first byte ensures that; it also shows whether decryption keeps leading zeros, returning 256
    // bytes and not 255.
    block[0] = 0;
    WriteFile(Path("block"), block);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("pub.pem"), "-pkeyopt",
                       "rsa_padding_mode:none", "-in", Path("block"), "-out", Path("rawct")}),
              0);
    args = Key();
    args.insert(args.end(), {"--decrypt", "-m", "RSA-X-509", "-i", Path("rawct"), "-o", Path("rawback")});
    ASSERT_EQ(Tool(args), 0);
    const Bytes back = ReadFile(Path("rawback"));
    EXPECT_EQ(back.size(), k) << "all k bytes";
    EXPECT_EQ(Hex(back), Hex(block));
}

// Hashing uses no key, so these runs pass no login or id.
TEST_F(P11ToolCrypto, HashEqualsOpensslDgst)
{
    // The length is no multiple of the 64- or 128-byte hash blocks (both leave 35 bytes), so the
    // last block is a partial one.
    Bytes msg(100003);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<u8>(i * 7);
    WriteFile(Path("msg"), msg);
    for (const char* m : {"SHA256", "SHA-1", "MD5", "SHA512"}) {
        ASSERT_EQ(Tool({"--hash", "-m", m, "-i", Path("msg"), "-o", Path("h")}), 0) << m;
        // openssl names digests as lower-case options: "SHA256" becomes "-sha256", while "SHA-1"
        // is mapped by hand to lose its inner hyphen.
        std::string name = std::string(m) == "SHA-1" ? "-sha1" : std::string("-") + m;
        for (char& c : name) c = static_cast<char>(tolower(c));
        ASSERT_EQ(Openssl({"dgst", name, "-binary", "-out", Path("want"), Path("msg")}), 0);
        EXPECT_EQ(Hex(ReadFile(Path("h"))), Hex(ReadFile(Path("want")))) << m;
    }
}

}  // namespace
