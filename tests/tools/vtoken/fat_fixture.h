// The fixtures of vtoken's FAT card tests: a private vtoken with a FAT card,
// the host's proofs built with OpenSSL, a user logged in for the key tests.
#pragma once
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_keys.h"
#include "tests/support/spawn.h"
#include "vt_client.h"

namespace fattest {

using namespace vtc;

// Builds the host's side of the card protocol, so that tests can send commands and check the
// answers against values computed apart from the card. The free functions do the cryptography on
// byte strings. The fixtures stack: the base inserts the card and wraps its commands, the next
// sets a known serial and PINs and answers challenges, and the last logs the user in and generates
// and uses keys. Each derived SetUp runs its base first, because login needs the formatted card.
inline uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

class Fat : public testing::Test {
protected:
    Vtoken vt;

    void SetUp() override { ASSERT_TRUE(vt.InsertFat()); }

    Answer Cmd(const Bytes& apdu) { return vt.Exchange(apdu); }
    uint16_t Sw(const Bytes& apdu) { return Cmd(apdu).sw; }
    uint16_t Select(uint16_t id) { return Sw(Cat({H("00A4000002"), B16(id)})); }
    Answer Read(uint16_t off, uint16_t n) { return Cmd(Cat({H("80B0"), B16(off), {0}, B16(n)})); }
    uint16_t Update(uint16_t off, const Bytes& d) {
        return Sw(Cat({H("80D6"), B16(off), {0}, B16(static_cast<unsigned>(d.size())), d}));
    }
    Answer Info(const Bytes& tlv) { return Cmd(Cat({H("80330000"), {static_cast<uint8_t>(tlv.size())}, tlv})); }
    // Reads in pieces of at most 1024 bytes: n = 1500 takes 1024 at offset 0 and 476 at offset
    // 1024. A refused read ends the loop and returns the bytes read so far.
    Bytes ReadFile(uint16_t id, size_t n) {
        EXPECT_EQ(Select(id), 0x9000);
        Bytes out;
        for (size_t off = 0; off < n;) {
            uint16_t k = static_cast<uint16_t>(std::min<size_t>(1024, n - off));
            Answer a = Read(static_cast<uint16_t>(off), k);
            EXPECT_EQ(a.sw, 0x9000);
            if (a.sw != 0x9000) return out;
            out.insert(out.end(), a.data.begin(), a.data.end());
            off += k;
        }
        return out;
    }
};

inline Bytes Cipher(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& in, const Bytes& iv = {}) {
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
    // Callers pass whole blocks and pad for themselves. With padding left on, an 8-byte DES block
    // would encrypt to 16 bytes, and decryption would look for padding that isn't there.
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(x, out.data() + n, &m);
    EVP_CIPHER_CTX_free(x);
    out.resize(static_cast<size_t>(n + m));
    return out;
}
inline Bytes Des3(bool enc, const Bytes& key, const Bytes& in) { return Cipher(EVP_des_ede_ecb(), enc, key, in); }
// Single DES (only in the legacy provider) is triple DES with one key twice.
inline Bytes Des1(bool enc, const Bytes& k8, const Bytes& in) { return Des3(enc, Cat({k8, k8}), in); }
inline Bytes Sm3(const Bytes& d) {
    Bytes o(32);
    unsigned n;
    EVP_Digest(d.data(), d.size(), o.data(), &n, EVP_sm3(), nullptr);
    return o;
}
inline Bytes Sm4Ecb(bool enc, const Bytes& key, const Bytes& in) { return Cipher(EVP_sm4_ecb(), enc, key, in); }
inline Bytes Not(Bytes b) {
    for (uint8_t& x : b) x = static_cast<uint8_t>(~x);
    return b;
}
// ISO/IEC 9797-1 MAC algorithm 3 (the retail MAC), padding 2, first 4 bytes.
inline Bytes Retail4(const Bytes& key, const Bytes& iv8, Bytes data) {
    // The 0x80 goes in even when the data already fills its blocks, so a 16-byte cryptogram is
    // MACed as 24 bytes.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());
    Bytes h = iv8;
    for (size_t i = 0; i < data.size(); i += 8) {
        for (int j = 0; j < 8; j++) h[static_cast<size_t>(j)] ^= data[i + static_cast<size_t>(j)];
        h = Des1(true, k1, h);
    }
    // The second key half is used only here, after the last block; the chaining above is single
    // DES under the first half.
    h = Des1(false, k2, h);
    h = Des1(true, k1, h);
    return Bytes(h.begin(), h.begin() + 4);
}
// The first half of the SM3 digest is the SM4 key that encrypts the second half, giving 16 bytes.
// The serial is hashed in, so one PIN yields different keys on cards with different serials.
inline Bytes FatPinKey(const std::string& pin, const Bytes& serial) {
    Bytes h = Sm3(Cat({Str(pin), serial}));
    return Sm4Ecb(true, Bytes(h.begin(), h.begin() + 16), Bytes(h.begin() + 16, h.end()));
}

class FatPin : public Fat {
protected:
    // Must stay equal to the serial set in SetUp, or the PIN keys computed here won't match the
    // card's.
    const Bytes serial = H("0102030405060708");
    void SetUp() override {
        Fat::SetUp();
        ASSERT_EQ(vt.Fault("card-serial", "0102030405060708"), "");
        ASSERT_EQ(vt.Fault("format", "user=11112222,so=99998888"), "");
    }
    Bytes Challenge(unsigned n) {
        Answer a = Cmd(Cat({H("00840000"), {static_cast<uint8_t>(n)}}));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data;
    }
    // Proves knowledge of the key without sending it. The last 8 challenge bytes and their
    // complement, encrypted under the PIN key, form a 16-byte session key, which then encrypts the
    // first 8 bytes as the proof.
    uint16_t Verify(uint8_t ref, const Bytes& key) {
        Bytes r = Challenge(16);
        Bytes sk = Des3(true, key, Cat({Bytes(r.begin() + 8, r.end()), Not(Bytes(r.begin() + 8, r.end()))}));
        return Sw(Cat({H("808200"), {ref, 8}, Des3(true, sk, Bytes(r.begin(), r.begin() + 8))}));
    }
    // One 8-byte challenge serves both as session key input and as the MAC's starting value. The
    // fixed length 20 is a 16-byte encrypted key plus 4 MAC bytes, so newKey must be 16 bytes.
    uint16_t Change(uint8_t ref, const Bytes& oldKey, const Bytes& newKey, bool spoilMac = false) {
        Bytes r = Challenge(8);
        Bytes sk = Des3(true, oldKey, Cat({r, Not(r)}));
        Bytes e = Des3(true, sk, newKey);
        Bytes mac = Retail4(sk, r, e);
        // Flips one bit of the MAC alone, so a refusal can't come from the cryptogram.
        if (spoilMac) mac[0] ^= 1;
        return Sw(Cat({H("802400"), {ref, 20}, e, mac}));
    }
    uint8_t Counters(uint8_t ref, uint8_t* state = nullptr) {
        Answer a = Info(Cat({H("B906"), {ref}, Bytes(5, 0)}));
        EXPECT_EQ(a.sw, 0x9000);
        // A short answer gives 0xFF and leaves the caller's state untouched.
        if (a.data.size() < 8) return 0xFF;
        if (state) *state = a.data[6];
        return a.data[5];
    }
};

class FatKey : public FatPin {
protected:
    void SetUp() override {
        FatPin::SetUp();
        ASSERT_EQ(Verify(1, FatPinKey("11112222", serial)), 0x9000);
    }
    std::string File(const std::string& name, const Bytes& data) {
        std::string path = vt.dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the data is on file
        // before openssl is given the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return path;
    }
    int Openssl(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> argv{"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        testspawn::Stdio io;
        io.err = testspawn::kDevNull;
        return testspawn::Run(argv, out, io);
    }
    // Generates key k (0-based) with the code; returns the public layout.
    Bytes Gen(unsigned k, uint8_t code) {
        // Key k fills a pair of files: k = 2 puts the public key in 8002 and the private key in
        // 9002.
        Answer a = Cmd(Cat({H("804600"), {code, 4}, B16(0x8000 + k), B16(0x9000 + k)}));
        EXPECT_EQ(a.sw, 0x9000);
        return a.data;
    }
    Answer Sign(unsigned k, uint8_t code, const Bytes& data) {
        // The body is 6 bytes plus the data and its length goes in one byte, so data can be at
        // most 249 bytes.
        Bytes body = Cat({H("C002"), B16(0x9000 + k), {0xC1, static_cast<uint8_t>(data.size())}, data});
        return Cmd(Cat({H("803801"), {code, static_cast<uint8_t>(body.size())}, body}));
    }
};

}  // namespace fattest
