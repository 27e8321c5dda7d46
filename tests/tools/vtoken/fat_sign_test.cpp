// vtoken's FAT card: display signing from the host's saved mid-state,
// envelope import, the one-command device signature, the public-key export
// and the enciphered device-key change.  The host's side is computed here:
// mid-states by the library's own hash engines (the card's real peer),
// everything else with OpenSSL; signatures are checked by the openssl
// command line or by OpenSSL over digests taken here.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "crypto/QvCommonLib.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "fat_fixture.h"

namespace {

using namespace vtc;
using namespace fattest;

Bytes Digest(const EVP_MD* md, const Bytes& d) {
    Bytes o(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), o.data(), &n, md, nullptr);
    o.resize(n);
    return o;
}

size_t Be16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0x20 + (i * 7 + seed) % 95);  // showable text
    return b;
}

// Z of the default id for an SM2 public point, by the library's own code.
Bytes ZOf(const Bytes& xy) {
    Bytes z(32);
    EXPECT_EQ(QvSm2GetZa("1234567812345678", xy.data(), xy.data() + 32, z.data()), 0u);
    return z;
}

// r || s over a digest as it stands, checked by OpenSSL.
bool Sm2VerifiesDigest(const Bytes& xy, const Bytes& digest, const Bytes& rs) {
    EVP_PKEY* k = Sm2Pub(xy);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    const Bytes der = DerSig(rs.data());
    const bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
}

class FatDisplay : public FatKey {
protected:
    Bytes rsaPub, sm2Pub;
    std::string rsaPem, sm2Pem;
    void SetUp() override {
        ASSERT_EQ(QvCommonLibInit(), 0u);  // the library's curves, for its Z
        FatKey::SetUp();
        rsaPub = Gen(0, 16);
        sm2Pub = Gen(2, 1);
        ASSERT_EQ(rsaPub.size(), 136u);
        ASSERT_EQ(sm2Pub.size(), 68u);
        EVP_PKEY* k = RsaPub(Bytes(rsaPub.begin() + 4, rsaPub.begin() + 132), Bytes(rsaPub.begin() + 132, rsaPub.end()));
        rsaPem = PemOf(k, vt.dir + "/rsa.pem");
        EVP_PKEY_free(k);
        k = Sm2Pub(Sm2Xy());
        sm2Pem = PemOf(k, vt.dir + "/sm2.pem");
        EVP_PKEY_free(k);
    }
    void TearDown() override {
        FatKey::TearDown();
        QvCommonLibRelease();
    }
    Bytes Sm2Xy() const { return Bytes(sm2Pub.begin() + 4, sm2Pub.end()); }

    Answer Display(uint8_t p1, uint8_t p2, const Bytes& data) {
        return Cmd(Cat({H("8038"), {p1, p2, 0}, B16(static_cast<unsigned>(data.size())), data}));
    }
    // C0 key, C1 state, C2 [count, count byte] text.
    static Bytes First(unsigned k, const Bytes& state, uint32_t count, const Bytes& text) {
        const Bytes rest = state.empty() ? text : Cat({B32(count), {0x01}, text});
        return Cat({H("C002"), B16(0x9000 + k), {0xC1, static_cast<uint8_t>(state.size())}, state, {0xC2},
                    B16(static_cast<unsigned>(rest.size())), rest});
    }
    // The host's side of a saved state: its engine hashes the prefix and
    // exports the chaining value and the count.
    static Bytes MidState(u32 alg, const Bytes& prefix, uint32_t* count) {
        QvHashHandle h = nullptr;
        EXPECT_EQ(QvHashInit(&h, nullptr, alg), 0u);
        EXPECT_EQ(QvHashUpdate(h, prefix.data(), static_cast<u32>(prefix.size())), 0u);
        u32 block = 0, midLen = 0, digestLen = 0, c = 0;
        EXPECT_EQ(QvHashGetInfo(h, &block, &midLen, &digestLen), 0u);
        Bytes mid(midLen);
        EXPECT_EQ(QvHashGetMidValue(h, mid.data(), &c), 0u);
        QvHashRelease(h);
        *count = c;
        return mid;
    }
    // The text as the host's display signing sends it: up to 1920 bytes in
    // one command (P1 1), else a first piece of 1920, middle pieces of 2048
    // - block and the last; the answer of the last command.
    Answer SendText(unsigned k, uint8_t code, const Bytes& state, uint32_t count, const Bytes& text, size_t block,
                    std::vector<size_t>* pieces = nullptr) {
        const size_t e = 1920, middle = 2048 - block;
        if (text.size() <= e) {
            if (pieces) pieces->push_back(text.size());
            return Display(0x01, code, First(k, state, count, text));
        }
        Answer a = Display(0x04, code, First(k, state, count, Bytes(text.begin(), text.begin() + e)));
        if (pieces) pieces->push_back(e);
        size_t at = e;
        while (a.sw == 0x9000 && text.size() - at > middle) {
            a = Display(0x05, 0, Bytes(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + middle)));
            if (pieces) pieces->push_back(middle);
            at += middle;
        }
        if (a.sw != 0x9000) return a;
        if (pieces) pieces->push_back(text.size() - at);
        return Display(0x06, 0, Bytes(text.begin() + static_cast<long>(at), text.end()));
    }
};

// Each hash the card goes on with, against the digest OpenSSL takes of the
// whole message: the card's own compression code (SHA-1, SHA-2, SM3) from
// the host's mid-state and from the start, and OpenSSL's MD5 from the start.
TEST_F(FatDisplay, SignaturesGoOnFromTheHostsMidState) {
    struct Case {
        const char* name;
        bool sm2;
        uint8_t code;
        u32 alg;  // the host's hash id
        const char* dgst;
        size_t block, prefix, text;  // prefix 0: no saved state
    };
    const Case cases[] = {
        {"SHA-1 from a state", false, 0, 0x80000002, "-sha1", 64, 64 * 3, 3000},
        {"SHA-256 from a state", false, 1, 0x80000003, "-sha256", 64, 64, 6000},
        {"SHA-256 from the start", false, 1, 0x80000003, "-sha256", 64, 0, 6000},
        {"SHA-384 from a state", false, 2, 0x80000004, "-sha384", 128, 128 * 2, 2500},
        {"SHA-512 from a state", false, 3, 0x80000005, "-sha512", 128, 128 * 5, 4100},
        {"SHA-512 in one command", false, 3, 0x80000005, "-sha512", 128, 0, 1920},
        {"MD5 from the start", false, 4, 0x80000001, "-md5", 64, 0, 300},
        {"SM3 from a state", true, 6, 0x80000006, "-sm3", 64, 64 * 2 - 32, 3000},
        {"SM3 from the start, Z added by the card", true, 6, 0x80000006, "-sm3", 64, 0, 1888},
        {"SHA-256 of Z and the text from a state", true, 7, 0x80000003, nullptr, 64, 64 * 4 - 32, 2100},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes message = Pattern(c.prefix + c.text, static_cast<uint8_t>(n));
        const Bytes prefix(message.begin(), message.begin() + static_cast<long>(c.prefix));
        const Bytes text(message.begin() + static_cast<long>(c.prefix), message.end());
        Bytes state;
        uint32_t count = 0;
        if (c.prefix) {
            // An SM2 key's hashed data starts with Z.
            state = MidState(c.alg, c.sm2 ? Cat({ZOf(Sm2Xy()), prefix}) : prefix, &count);
            ASSERT_EQ(count % c.block, 0u);
        }
        Answer s = SendText(c.sm2 ? 2 : 0, c.code, state, count, text, c.block);
        ASSERT_EQ(s.sw, 0x9000);
        const std::string tag = std::to_string(n++);
        if (!c.sm2) {
            ASSERT_EQ(s.data.size(), 128u);
            EXPECT_EQ(Openssl({"dgst", c.dgst, "-verify", rsaPem, "-signature", File("sig" + tag, s.data),
                               File("msg" + tag, message)}),
                      0);
        } else if (c.code == 6) {
            ASSERT_EQ(s.data.size(), 64u);
            EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", sm2Pem, "-sigopt", "distid:1234567812345678", "-signature",
                               File("sig" + tag, DerSig(s.data.data())), File("msg" + tag, message)}),
                      0);
        } else {
            ASSERT_EQ(s.data.size(), 64u);
            EXPECT_TRUE(Sm2VerifiesDigest(Sm2Xy(), Digest(EVP_sha256(), Cat({ZOf(Sm2Xy()), message})), s.data));
        }
        EXPECT_EQ(Cmd(H("8038030080")).data, s.data) << "kept for 80 38 03";
    }
}

// The card's own hashes at the edges of their padding: texts that end just
// before, at and after the room for the length field and the block end,
// from the start and after one block of saved state; each signature is
// checked here by OpenSSL over its own digest of the same message.
TEST_F(FatDisplay, OwnHashesAtBlockEdges) {
    struct Case {
        uint8_t code;
        u32 alg;
        const EVP_MD* md;
        size_t block;
    };
    const Case cases[] = {{0, 0x80000002, EVP_sha1(), 64},
                          {1, 0x80000003, EVP_sha256(), 64},
                          {2, 0x80000004, EVP_sha384(), 128},
                          {3, 0x80000005, EVP_sha512(), 128}};
    EVP_PKEY* pub = RsaPub(Bytes(rsaPub.begin() + 4, rsaPub.begin() + 132), Bytes(rsaPub.begin() + 132, rsaPub.end()));
    for (const Case& c : cases) {
        const size_t lengthField = c.block == 128 ? 16 : 8;
        const size_t b = c.block;
        for (size_t n : {size_t{0}, size_t{1}, b - lengthField - 1, b - lengthField, b - 1, b, b + 1,
                         2 * b - lengthField - 1, 2 * b - lengthField}) {
            for (bool withState : {false, true}) {
                SCOPED_TRACE("code " + std::to_string(c.code) + ", " + std::to_string(n) + " bytes" +
                             (withState ? " after a state" : ""));
                const Bytes message = Pattern((withState ? b : 0) + n, static_cast<uint8_t>(n));
                Bytes state;
                uint32_t count = 0;
                if (withState) state = MidState(c.alg, Bytes(message.begin(), message.begin() + static_cast<long>(b)), &count);
                Answer s = Display(0x01, c.code, First(0, state, count, Bytes(message.begin() + (withState ? static_cast<long>(b) : 0), message.end())));
                ASSERT_EQ(s.sw, 0x9000);
                EVP_MD_CTX* v = EVP_MD_CTX_new();
                EXPECT_EQ(EVP_DigestVerifyInit(v, nullptr, c.md, nullptr, pub), 1);
                EXPECT_EQ(EVP_DigestVerify(v, s.data.data(), s.data.size(), message.data(), message.size()), 1);
                EVP_MD_CTX_free(v);
            }
        }
    }
    EVP_PKEY_free(pub);
    // SM3 with the card's Z in front (32 bytes, so the edges move by 32).
    for (size_t n : {size_t{23}, size_t{24}, size_t{31}, size_t{32}, size_t{33}, size_t{87}, size_t{88}}) {
        SCOPED_TRACE("SM3, " + std::to_string(n) + " bytes");
        const Bytes message = Pattern(n, static_cast<uint8_t>(n));
        Answer s = Display(0x01, 6, First(2, {}, 0, message));
        ASSERT_EQ(s.sw, 0x9000);
        EXPECT_TRUE(Sm2VerifiesDigest(Sm2Xy(), Digest(EVP_sm3(), Cat({ZOf(Sm2Xy()), message})), s.data));
    }
}

// The host's piece sizes (a 6000-byte SHA-256 text: 1920, 1984, 1984, 112)
// and what the card refuses on the way.
TEST_F(FatDisplay, PiecesAndRefusals) {
    std::vector<size_t> pieces;
    EXPECT_EQ(SendText(0, 1, {}, 0, Pattern(6000, 1), 64, &pieces).sw, 0x9000);
    EXPECT_EQ(pieces, (std::vector<size_t>{1920, 1984, 1984, 112}));
    pieces.clear();
    EXPECT_EQ(SendText(0, 1, {}, 0, Pattern(1921, 2), 64, &pieces).sw, 0x9000);
    EXPECT_EQ(pieces, (std::vector<size_t>{1920, 1}));

    EXPECT_EQ(Display(0x05, 0, Pattern(10, 0)).sw, 0x6985) << "a middle piece without a first";
    EXPECT_EQ(Display(0x06, 0, Pattern(10, 0)).sw, 0x6985);
    uint32_t count = 0;
    const Bytes state = MidState(0x80000003, Pattern(64, 0), &count);
    EXPECT_EQ(Display(0x01, 1, First(0, state, 65, Pattern(10, 0))).sw, 0x6A80) << "a count that is not whole blocks";
    EXPECT_EQ(Display(0x01, 1, First(0, Bytes(state.begin(), state.begin() + 20), 64, Pattern(10, 0))).sw, 0x6A80)
        << "a state of another hash's length";
    EXPECT_EQ(Display(0x01, 4, First(0, Bytes(16, 1), 64, Pattern(10, 0))).sw, 0x6A86) << "MD5 has no state form";
    EXPECT_EQ(Display(0x01, 1, First(5, {}, 0, Pattern(10, 0))).sw, 0x6A88) << "no key in file 9005";
    EXPECT_EQ(Display(0x01, 6, First(0, {}, 0, Pattern(10, 0))).sw, 0x6A86) << "an SM2 code for an RSA key";

    // A text the display cannot show: 6FEB, and the signing is over.
    EXPECT_EQ(Display(0x04, 1, First(0, {}, 0, Pattern(1920, 3))).sw, 0x9000);
    EXPECT_EQ(Display(0x05, 0, Cat({Pattern(100, 0), {0x01}, Pattern(100, 0)})).sw, 0x6FEB);
    EXPECT_EQ(Display(0x06, 0, Pattern(10, 0)).sw, 0x6985);
    EXPECT_EQ(Display(0x01, 1, First(0, {}, 0, Str("tab\tCR\rLF\n are shown"))).sw, 0x9000);

    // The user must be logged in.
    vt.Restart();
    EXPECT_EQ(Display(0x01, 1, First(0, {}, 0, Pattern(10, 0))).sw, 0x6982);
}

// Confirmation on the token: 908C (908A for P1 0x81), then the signature on
// a press, 6FF8 on a cancel, 6FF9 on the card's time-out; a cancelled or
// timed-out signing is over.
TEST_F(FatDisplay, ConfirmedOnTheToken) {
    ASSERT_EQ(vt.Fault("confirm", "38"), "");
    const Bytes text = Pattern(3000, 4);
    uint16_t sw = 0;
    // Pieces run at once; the last one waits for the press.
    EXPECT_EQ(Display(0x04, 1, First(0, {}, 0, Bytes(text.begin(), text.begin() + 1920))).sw, 0x9000);
    EXPECT_EQ(Display(0x06, 0, Bytes(text.begin() + 1920, text.end())).sw, 0x908C);
    ASSERT_EQ(vt.Fault("press", "press"), "");
    Bytes sig = vt.Collect(&sw);
    ASSERT_EQ(sw, 0x9000);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", rsaPem, "-signature", File("sig", sig), File("msg", text)}), 0);

    EXPECT_EQ(Display(0x81, 6, First(2, {}, 0, Pattern(100, 5))).sw, 0x908A);
    ASSERT_EQ(vt.Fault("press", "press"), "");
    sig = vt.Collect(&sw);
    ASSERT_EQ(sw, 0x9000);
    EXPECT_EQ(sig.size(), 64u);

    EXPECT_EQ(Display(0x04, 1, First(0, {}, 0, Bytes(text.begin(), text.begin() + 1920))).sw, 0x9000);
    EXPECT_EQ(Display(0x06, 0, Bytes(text.begin() + 1920, text.end())).sw, 0x908C);
    ASSERT_EQ(vt.Fault("press", "cancel"), "");
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF8);
    EXPECT_EQ(Display(0x06, 0, Pattern(10, 0)).sw, 0x6985) << "cancelled: the signing is over";

    EXPECT_EQ(Display(0x01, 1, First(0, {}, 0, Pattern(10, 0))).sw, 0x908C);
    ASSERT_EQ(vt.Fault("press", "timeout"), "");
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF9);

    // The host's cancel step.
    EXPECT_EQ(Display(0x04, 1, First(0, {}, 0, Bytes(text.begin(), text.begin() + 1920))).sw, 0x9000);
    EXPECT_EQ(Display(0x06, 0, Bytes(text.begin() + 1920, text.end())).sw, 0x908C);
    EXPECT_EQ(Sw(H("8038020000")), 0x9000);
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF8);
    EXPECT_EQ(Display(0x06, 0, Pattern(10, 0)).sw, 0x6985);
}

// The threaded forms' side of a confirmation: the result poll (80 38 02 P2
// 00, P2 not 0) in place of the control command, then 80 38 03 for the
// signature; and the restarting statuses 9088 / 9089 that `sign-confirm`
// sets.  80 38 03 never gives an earlier signing's signature.
TEST_F(FatDisplay, TheResultPollAndTheRestartingStatuses) {
    ASSERT_EQ(vt.Fault("confirm", "38"), "");
    const Bytes text = Pattern(3000, 6);
    auto wait = [&](uint16_t expect) {
        EXPECT_EQ(Display(0x04, 1, First(0, {}, 0, Bytes(text.begin(), text.begin() + 1920))).sw, 0x9000);
        EXPECT_EQ(Display(0x06, 0, Bytes(text.begin() + 1920, text.end())).sw, expect);
    };
    struct Case {
        const char* name;
        const char* event;
        uint16_t poll;       // the poll's answer once the event is in
        uint16_t fetch;      // 80 38 03 afterwards
    };
    const Case cases[] = {
        {"pressed", "press", 0x9000, 0x9000},
        {"cancelled on the token", "cancel", 0x6FF8, 0x6985},
        {"timed out", "timeout", 0x6FF9, 0x6985},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wait(0x908C);
        EXPECT_EQ(Sw(H("8038023C00")), 0x90F0) << "the user has not answered yet";
        ASSERT_EQ(vt.Fault("press", c.event), "");
        EXPECT_EQ(Sw(H("8038023C00")), c.poll);
        const Answer sig = Cmd(H("8038030000"));
        ASSERT_EQ(sig.sw, c.fetch);
        if (c.fetch == 0x9000) {
            EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", rsaPem, "-signature", File("sig", sig.data),
                               File("msg", text)}),
                      0);
        }
        uint16_t sw = 0;
        vt.Collect(&sw);
        EXPECT_EQ(sw, 0x6985) << "nothing left for the control command";
        EXPECT_EQ(Display(0x06, 0, Pattern(10, 0)).sw, 0x6985) << "the signing is over";
    }
    // With no signing waiting the poll only sets the time-out.
    EXPECT_EQ(Sw(H("8038023C00")), 0x9000);

    for (const char* restart : {"9088", "9089"}) {
        SCOPED_TRACE(restart);
        ASSERT_EQ(vt.Fault("sign-confirm", restart), "");
        wait(static_cast<uint16_t>(std::stoul(restart, nullptr, 16)));
        ASSERT_EQ(vt.Fault("press", "press"), "");
        uint16_t sw = 0;
        const Bytes sig = vt.Collect(&sw);
        ASSERT_EQ(sw, 0x9000);
        EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", rsaPem, "-signature", File("sig", sig), File("msg", text)}),
                  0);
    }
    EXPECT_NE(vt.Fault("sign-confirm", "9087"), "") << "only the card's confirmation statuses";
    ASSERT_EQ(vt.Fault("sign-confirm", "908C"), "");
    wait(0x908C);
    EXPECT_EQ(Sw(H("8038020000")), 0x9000);
}

// ---- envelope import

// An SM2 or RSA key pair made here, the form the card stores it in.
struct HostKey {
    EVP_PKEY* k = nullptr;
    ~HostKey() { EVP_PKEY_free(k); }
    Bytes Scalar() const {
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        Bytes b(32);
        BN_bn2binpad(d, b.data(), 32);
        BN_clear_free(d);
        return b;
    }
    Bytes Xy() const {
        Bytes pt(65);
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &n);
        return Bytes(pt.begin() + 1, pt.end());
    }
    Bytes Pkcs1Der() const {
        unsigned char* p = nullptr;
        const int n = i2d_PrivateKey(k, &p);
        Bytes b(p, p + n);
        OPENSSL_free(p);
        return b;
    }
    Bytes Modulus() const {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes b(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, b.data());
        BN_free(n);
        return b;
    }
};

Bytes Pkcs7(Bytes b, size_t block) {
    const size_t pad = block - b.size() % block;
    b.insert(b.end(), pad, static_cast<uint8_t>(pad));
    return b;
}

Bytes RsaEncrypt(const Bytes& layout, const Bytes& msg) {
    const size_t n = Be16(&layout[1]);
    EVP_PKEY* k = RsaPub(Bytes(layout.begin() + 4, layout.begin() + 4 + static_cast<long>(n)),
                         Bytes(layout.begin() + 4 + static_cast<long>(n), layout.begin() + 8 + static_cast<long>(n)));
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    size_t len = 0;
    EVP_PKEY_encrypt(c, nullptr, &len, msg.data(), msg.size());
    Bytes out(len);
    EVP_PKEY_encrypt(c, out.data(), &len, msg.data(), msg.size());
    out.resize(len);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return out;
}

// The one-command form: m 00 00 00, code, kind, a, b, c, [C0], C1, [C2].
Bytes EnvelopeCommand(uint8_t m, uint16_t code, uint16_t kind, uint16_t a, uint16_t b, uint16_t c, const Bytes& wrapped,
                      const Bytes& key, const Bytes& xy) {
    Bytes d = Cat({{m, 0, 0, 0}, B16(code), B16(kind), B16(a), B16(b), B16(c)});
    if (!wrapped.empty()) d = Cat({d, {0xC0, static_cast<uint8_t>(wrapped.size())}, wrapped});
    d = Cat({d, {0xC1}, B16(static_cast<unsigned>(key.size())), key});
    if (!xy.empty()) d = Cat({d, {0xC2}, B16(static_cast<unsigned>(xy.size())), xy});
    return Cat({H("80FA000200"), B16(static_cast<unsigned>(d.size())), d});
}

TEST_F(FatKey, EnvelopesImportKeyPairs) {
    const Bytes wrapSm2 = Gen(2, 1), wrapRsa = Gen(0, 16);
    EVP_PKEY* wk = Sm2Pub(Bytes(wrapSm2.begin() + 4, wrapSm2.end()));
    const Bytes session = H("00112233445566778899AABBCCDDEEFF");

    // SM2 under an SM4 session key wrapped to the SM2 key of file 9002.
    HostKey sm2;
    sm2.k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(sm2.k, nullptr);
    const Bytes wrapped = Sm2Enc(wk, session);  // C1 C3 C2
    EVP_PKEY_free(wk);
    const Bytes enc = Sm4Ecb(true, session, sm2.Scalar());
    EXPECT_EQ(Sw(EnvelopeCommand(2, 8, 0x80, 0x9002, 0x8003, 0x9003, wrapped, enc, Cat({sm2.Xy()}))), 0x9000);
    EXPECT_EQ(ReadFile(0x8003, 68), Cat({H("00 0100 01"), sm2.Xy()}));
    const Bytes msg = Str("signed by an imported key");
    Answer s = Sign(3, 0x86, msg);
    ASSERT_EQ(s.sw, 0x9000);
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", PemOf(sm2.k, vt.dir + "/imp.pem"), "-sigopt",
                       "distid:1234567812345678", "-signature", File("sig", DerSig(s.data.data())), File("msg", msg)}),
              0);
    // The scalar in a 64-byte field; the same key unwrapped (m = 1, no C0).
    EXPECT_EQ(Sw(EnvelopeCommand(2, 8, 0x80, 0x9002, 0x8004, 0x9004, wrapped,
                                 Sm4Ecb(true, session, Cat({Bytes(32, 0), sm2.Scalar()})), {})),
              0x9000);
    EXPECT_EQ(ReadFile(0x8004, 68), ReadFile(0x8003, 68));
    EXPECT_EQ(Sw(EnvelopeCommand(1, 0, 0x80, 0, 0x8005, 0x9005, {}, sm2.Scalar(), sm2.Xy())), 0x9000);
    EXPECT_EQ(ReadFile(0x8005, 68), ReadFile(0x8003, 68));
    // Refusals: a public key that is not the scalar's, m against the fields,
    // a session key under another key, a file that is no key file.
    EXPECT_EQ(Sw(EnvelopeCommand(2, 8, 0x80, 0x9002, 0x8006, 0x9006, wrapped, enc, Bytes(64, 7))), 0x6A80);
    EXPECT_EQ(Sw(EnvelopeCommand(0, 8, 0x80, 0x9002, 0x8006, 0x9006, wrapped, enc, {})), 0x6A80);
    EXPECT_EQ(Sw(EnvelopeCommand(2, 8, 0x80, 0x9003, 0x8006, 0x9006, wrapped, enc, {})), 0x6A80);
    EXPECT_EQ(Sw(EnvelopeCommand(2, 8, 0x80, 0x9002, 0x1000, 0x9006, wrapped, enc, {})), 0x6A82);

    // RSA-2048 under an AES-128 session key wrapped to the RSA key of 9000:
    // the PKCS#1 DER with PKCS#7 padding.
    HostKey rsa;
    rsa.k = EVP_RSA_gen(2048);
    ASSERT_NE(rsa.k, nullptr);
    const Bytes rsaEnc = Cipher(EVP_aes_128_ecb(), true, session, Pkcs7(rsa.Pkcs1Der(), 16));
    const Bytes rsaWrapped = RsaEncrypt(wrapRsa, session);
    EXPECT_EQ(Sw(EnvelopeCommand(0, 5, 1, 0x9000, 0x8006, 0x9006, rsaWrapped, rsaEnc, {})), 0x9000);
    const Bytes layout = ReadFile(0x8006, 264);
    EXPECT_EQ(Bytes(layout.begin(), layout.begin() + 260), Cat({H("02 0100 00"), rsa.Modulus()}));
    s = Sign(6, 0x81, msg);
    ASSERT_EQ(s.sw, 0x9000);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", PemOf(rsa.k, vt.dir + "/rsa.pem"), "-signature",
                       File("rsig", s.data), File("msg", msg)}),
              0);
    EXPECT_EQ(Sw(EnvelopeCommand(0, 5, 0, 0x9000, 0x8007, 0x9007, rsaWrapped, rsaEnc, {})), 0x6A80)
        << "kind 0 says RSA-1024";
    Bytes badPad = Cipher(EVP_aes_128_ecb(), true, session, Cat({rsa.Pkcs1Der(), Bytes(16 - rsa.Pkcs1Der().size() % 16, 0)}));
    EXPECT_EQ(Sw(EnvelopeCommand(0, 5, 1, 0x9000, 0x8007, 0x9007, rsaWrapped, badPad, {})), 0x6A80) << "no PKCS#7 padding";

    // Login first.
    vt.Restart();
    EXPECT_EQ(Sw(EnvelopeCommand(1, 0, 0x80, 0, 0x8005, 0x9005, {}, sm2.Scalar(), sm2.Xy())), 0x6982);
}

// An RSA-4096 key comes in three commands: P1 1 the fields and the wrapped
// key, P1 2 the first 1280 bytes of the key, P1 3 the rest.
TEST_F(FatKey, ALongRsaEnvelopeComesInThreeCommands) {
    const Bytes wrapRsa = Gen(0, 16);
    const Bytes session = H("0F0E0D0C0B0A09080706050403020100");
    HostKey rsa;
    rsa.k = EVP_RSA_gen(4096);
    ASSERT_NE(rsa.k, nullptr);
    const Bytes enc = Sm4Ecb(true, session, Pkcs7(rsa.Pkcs1Der(), 16));
    ASSERT_GT(enc.size(), 1280u);
    const Bytes wrapped = RsaEncrypt(wrapRsa, session);
    auto ext = [](uint8_t p1, const Bytes& d) { return Cat({H("80FA"), {p1, 2, 0}, B16(static_cast<unsigned>(d.size())), d}); };
    const Bytes part1 = ext(1, Cat({H("03000000"), B16(8), B16(2), B16(0x9000), B16(0x8001), B16(0x9001), {0xC0},
                                    B16(static_cast<unsigned>(wrapped.size())), wrapped}));
    const Bytes part2 = ext(2, Cat({H("C10500"), Bytes(enc.begin(), enc.begin() + 1280)}));
    const Bytes rest(enc.begin() + 1280, enc.end());
    const Bytes part3 = ext(3, Cat({{0xC1}, B16(static_cast<unsigned>(rest.size())), rest}));
    EXPECT_EQ(Sw(part2), 0x6985) << "out of order";
    EXPECT_EQ(Sw(part1), 0x9000);
    EXPECT_EQ(Sw(part3), 0x6985) << "the second part skipped";
    EXPECT_EQ(Sw(part1), 0x9000);
    EXPECT_EQ(Sw(part2), 0x9000);
    EXPECT_EQ(Sw(part3), 0x9000);
    const Bytes layout = ReadFile(0x8001, 520);
    EXPECT_EQ(Bytes(layout.begin(), layout.begin() + 516), Cat({H("02 0200 00"), rsa.Modulus()}));
    const Bytes msg = Str("four thousand and ninety-six bits");
    Answer s = Sign(1, 0x81, msg);
    ASSERT_EQ(s.sw, 0x9000);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", PemOf(rsa.k, vt.dir + "/rsa4096.pem"), "-signature",
                       File("sig", s.data), File("msg", msg)}),
              0);
}

// ---- 80 FB: the device signature in one command

TEST_F(FatKey, DeviceSignatureInOneCommand) {
    const Bytes rsaPub = Gen(0, 16), sm2Pub = Gen(2, 1);
    auto request = [](uint16_t file, uint8_t code1, uint8_t code2, const Bytes& host1, const Bytes& host2) {
        const Bytes d = Cat({H("C008 00"), B16(file), {code1, code2}, H("00 0000"), {0xC1},
                             B16(static_cast<unsigned>(host1.size())), host1, {0xC2, static_cast<uint8_t>(host2.size())},
                             host2});
        return Cat({H("80FB000000"), B16(static_cast<unsigned>(d.size())), d});
    };
    // Answer items C0, C1, C2 with two-byte lengths.
    auto items = [](const Bytes& a) {
        std::vector<Bytes> out;
        for (size_t at = 0; at + 3 <= a.size() && out.size() < 3;) {
            EXPECT_EQ(a[at], 0xC0 + out.size());
            const size_t n = Be16(&a[at + 1]);
            out.emplace_back(a.begin() + static_cast<long>(at + 3), a.begin() + static_cast<long>(at + 3 + n));
            at += 3 + n;
        }
        return out;
    };
    const Bytes host1 = Str("a challenge of the host"), host2 = Str("and a note");
    Answer a = Cmd(request(0x8000, 1, 0, host1, host2));
    ASSERT_EQ(a.sw, 0x9000);
    std::vector<Bytes> it = items(a.data);
    ASSERT_EQ(it.size(), 3u);
    EXPECT_EQ(it[0].size(), 128u);
    EXPECT_TRUE(it[1].empty()) << "no second code";
    ASSERT_EQ(it[2].size(), 28 + host1.size() + host2.size());
    EXPECT_EQ(Bytes(it[2].begin(), it[2].begin() + 12), H("3A59 D015 0102030405060708"));
    EXPECT_EQ(Bytes(it[2].begin() + 28, it[2].end()), Cat({host1, host2}));
    EVP_PKEY* k = RsaPub(Bytes(rsaPub.begin() + 4, rsaPub.begin() + 132), Bytes(rsaPub.begin() + 132, rsaPub.end()));
    const std::string rsaPem = PemOf(k, vt.dir + "/rsa.pem");
    EVP_PKEY_free(k);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", rsaPem, "-signature", File("s1", it[0]), File("d1", it[2])}), 0);

    // SM2 with both codes, the private file named: SM3 over Z, then SHA-256.
    a = Cmd(request(0x9002, 6, 7, host1, {}));
    ASSERT_EQ(a.sw, 0x9000);
    it = items(a.data);
    ASSERT_EQ(it.size(), 3u);
    const Bytes xy(sm2Pub.begin() + 4, sm2Pub.end());
    k = Sm2Pub(xy);
    const std::string sm2Pem = PemOf(k, vt.dir + "/sm2.pem");
    EVP_PKEY_free(k);
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", sm2Pem, "-sigopt", "distid:1234567812345678", "-signature",
                       File("s2", DerSig(it[0].data())), File("d2", it[2])}),
              0);
    ASSERT_EQ(it[1].size(), 64u);
    EXPECT_TRUE(Sm2VerifiesDigest(xy, Digest(EVP_sha256(), it[2]), it[1]));

    EXPECT_EQ(Sw(request(0x8007, 1, 0, host1, host2)), 0x6A88) << "no key there";
    EXPECT_EQ(Sw(request(0x8000, 6, 0, host1, host2)), 0x6A80) << "an SM2 code for an RSA key";
    EXPECT_EQ(Sw(request(0x8000, 1, 0, Bytes(2048 - 28, 'x'), {1})), 0x6700) << "device data over 2048 bytes";
    EXPECT_EQ(Sw(Cat({H("80FB000000 0004 C002 8000")})), 0x6700);
    vt.Restart();
    EXPECT_EQ(Sw(request(0x8000, 1, 0, host1, host2)), 0x6982);
}

// ---- 80 37 00..02: the public keys of key files, plain or enciphered

TEST_F(FatKey, PublicKeysExportedPlainOrEnciphered) {
    const Bytes rsaPub = Gen(0, 16), sm2Pub = Gen(2, 1);
    const Bytes plain = Cat({rsaPub, sm2Pub});
    EXPECT_EQ(Cmd(H("80370000 04 8000 8002")).data, plain);
    const Bytes deviceKey = Str("ABCDEFGHIJKLMNOP");
    ASSERT_EQ(vt.Fault("device-key-pin", "4142434445464748494A4B4C4D4E4F50"), "");
    // The plain keys, then 80 and zeros to whole blocks.
    auto padded = [](const Bytes& b) {
        Bytes p = Cat({b, {0x80}});
        p.resize((p.size() + 15) / 16 * 16, 0);
        return p;
    };
    Answer a = Cmd(H("80370200 04 8000 8002"));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(Sm4Ecb(false, deviceKey, a.data), padded(plain));
    const Bytes prefix = Cat({H("0007"), Str("fifteen bytes..")});
    a = Cmd(Cat({H("80370100 15"), prefix, H("8002 8000")}));
    ASSERT_EQ(a.sw, 0x9000);
    const Bytes h = Sm3(prefix);
    const Bytes k = Sm4Ecb(true, deviceKey, Bytes(h.begin(), h.begin() + 16));
    EXPECT_EQ(Sm4Ecb(false, k, a.data), padded(Cat({sm2Pub, rsaPub})));
    EXPECT_EQ(Sw(H("80370000 02 8005")), 0x6A88) << "an empty key file";
    EXPECT_EQ(Sw(H("80370000 02 9000")), 0x6A88) << "not a public-key file";
    EXPECT_EQ(Sw(H("80370000 03 800000")), 0x6700);
}

// ---- 84 12: the device-authentication key changed under the old one

TEST_F(FatPin, EncipheredDeviceKeyChange) {
    const Bytes oldKey = H("3A91C5E7240B6DF8193E5A7C2B604D8F"), newKey = H("00112233445566778899AABBCCDDEEFF");
    auto authenticate = [&](const Bytes& key) {
        const Bytes r = Challenge(8);
        return Sw(Cat({H("0082000410"), Sm4Ecb(true, key, Cat({r, Bytes(8, 0)}))}));
    };
    // SM4-ECB(old, len (low byte first) || key || 80 ..), then the SM4 CBC-MAC
    // of the extended header and the cryptogram from 8 challenge bytes.
    auto command = [&](const Bytes& key, bool spoil) {
        Bytes plain = Cat({{static_cast<uint8_t>(key.size()), 0}, key, {0x80}});
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        const Bytes c = Sm4Ecb(true, oldKey, plain);
        const Bytes head = Cat({H("84120008 0000"), {static_cast<uint8_t>(c.size() + 4)}});
        Bytes m = Cat({head, c, {0x80}});
        m.resize((m.size() + 15) / 16 * 16, 0);
        const Bytes r = Challenge(8);
        const Bytes mac = Cipher(EVP_sm4_cbc(), true, oldKey, m, Cat({r, Bytes(8, 0)}));
        Bytes tag(mac.end() - 16, mac.end() - 12);
        if (spoil) tag[0] ^= 1;
        return Cat({H("84120008"), {static_cast<uint8_t>(c.size() + 4)}, c, tag});
    };
    EXPECT_EQ(Sw(command(newKey, false)), 0x6982) << "device authentication first";
    ASSERT_EQ(authenticate(oldKey), 0x9000);
    EXPECT_EQ(Sw(command(newKey, true)), 0x6988) << "a wrong MAC";
    EXPECT_EQ(Sw(command(Bytes(15, 1), false)), 0x6A80) << "a key of 15 bytes";
    EXPECT_EQ(Sw(command(newKey, false)), 0x9000);
    EXPECT_EQ(authenticate(oldKey), 0x63C5);
    EXPECT_EQ(authenticate(newKey), 0x9000);
    EXPECT_GE(vt.Counter("plain_secrets"), 1) << "key material outside the secure channel is counted";
}

}  // namespace
