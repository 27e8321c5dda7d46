// The FAT card's key pairs: generation into the key files, signing,
// decryption (RSA whole, SM2 in pieces), key-pair checks and the range-list
// wipe.  Keys live only in their card files, in the layouts the host reads.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "VtFat.h"
#include "VtFatCrypto.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

void Put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}
Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn BnOf(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bytes BytesOf(const BIGNUM* b, size_t n) {
    Bytes r(n);
    if (BN_bn2binpad(b, r.data(), static_cast<int>(n)) < 0) return {};
    return r;
}
Bytes Param(EVP_PKEY* k, const char* name, size_t n) {
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &b)) return {};
    Bytes r = BytesOf(b, n);
    BN_clear_free(b);
    return r;
}

// The TLV items of a command, one-byte lengths: tag -> value.
bool Items(const Bytes& d, size_t from, std::map<uint8_t, Bytes>* out) {
    for (size_t i = from; i < d.size();) {
        if (i + 2 > d.size() || i + 2 + d[i + 1] > d.size()) return false;
        (*out)[d[i]].assign(d.begin() + static_cast<long>(i) + 2, d.begin() + static_cast<long>(i + 2 + d[i + 1]));
        i += 2 + d[i + 1];
    }
    return true;
}

const uint8_t kMd5Info[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86,
                            0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kRipemdInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                               0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};

}  // namespace

// Public layout: RSA 02, n (u16 bytes), 00, modulus, exponent in 4 bytes;
// SM2 00, bits (u16), 01, X, Y.  Private: RSA 85, n, 00, p, q, dp, dq, qinv;
// SM2 80, bits, 01, d.
bool FatCard::KeyLayouts(EVP_PKEY* k, Bytes* pub, Bytes* priv) {
    if (EVP_PKEY_is_a(k, "SM2")) {
        uint8_t xy[64], d[32];
        if (!Sm2PublicXY(k, xy) || !Sm2PrivateScalar(k, d)) return false;
        *pub = Bytes{0x00, 0x01, 0x00, 0x01};
        pub->insert(pub->end(), xy, xy + 64);
        *priv = Bytes{0x80, 0x01, 0x00, 0x01};
        priv->insert(priv->end(), d, d + 32);
        OPENSSL_cleanse(d, sizeof d);
        return true;
    }
    Bytes m, e;
    if (!RsaPublic(k, &m, &e)) return false;
    const size_t n = m.size();
    *pub = Bytes{0x02};
    Put16(pub, static_cast<uint32_t>(n));
    pub->push_back(0);
    pub->insert(pub->end(), m.begin(), m.end());
    pub->insert(pub->end(), e.begin(), e.end());
    *priv = Bytes{0x85};
    Put16(priv, static_cast<uint32_t>(n));
    priv->push_back(0);
    for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        Bytes part = Param(k, name, n / 2);
        if (part.empty()) return false;
        priv->insert(priv->end(), part.begin(), part.end());
        OPENSSL_cleanse(part.data(), part.size());
    }
    return true;
}

// The key pair of a private-key file 0x9000 + k, with its public half from
// 0x8000 + k.  Null when either file does not hold a key.
PKey FatCard::KeyOf(uint16_t privFile) {
    if (privFile < fatrule::kPrivateKeyBase || privFile >= fatrule::kPrivateKeyBase + 0x100) return nullptr;
    auto pv = files_.find(privFile);
    auto pb = files_.find(static_cast<uint16_t>(privFile - fatrule::kPrivateKeyBase + fatrule::kPublicKeyBase));
    if (pv == files_.end() || pb == files_.end() || pv->second.size() < 4 || pb->second.size() < 4) return nullptr;
    const Bytes& p = pv->second;
    const Bytes& q = pb->second;
    if (p[0] == 0x80 && p[3] == 0x01 && Be16(&p[1]) == 256 && p.size() >= 36) return Sm2FromPrivate(&p[4]);
    const size_t n = Be16(&q[1]);
    if (p[0] != 0x85 || q[0] != 0x02 || n < 128 || n > 512 || n % 2 || Be16(&p[1]) != n || q.size() < 8 + n ||
        p.size() < 4 + 5 * (n / 2))
        return nullptr;
    Bytes modulus(q.begin() + 4, q.begin() + 4 + static_cast<long>(n)), e(q.begin() + 4 + static_cast<long>(n),
                                                                           q.begin() + 8 + static_cast<long>(n));
    std::vector<Bytes> parts = {modulus, e, {}};
    for (int i = 0; i < 5; i++)
        parts.emplace_back(p.begin() + 4 + static_cast<long>(i * n / 2), p.begin() + 4 + static_cast<long>((i + 1) * n / 2));
    // d = e^-1 mod (p - 1)(q - 1): the file keeps the CRT parts only.
    Bn bp = BnOf(parts[3]), bq = BnOf(parts[4]), be = BnOf(e), phi(BN_new()), d(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    bool ok = bp && bq && be && phi && d && ctx && BN_sub_word(bp.get(), 1) && BN_sub_word(bq.get(), 1) &&
              BN_mul(phi.get(), bp.get(), bq.get(), ctx) && BN_mod_inverse(d.get(), be.get(), phi.get(), ctx);
    BN_CTX_free(ctx);
    if (!ok) return nullptr;
    parts[2] = BytesOf(d.get(), n);
    PKey key = RsaFromParts(parts);
    for (Bytes& b : parts) OPENSSL_cleanse(b.data(), b.size());
    return key;
}

// 80 46 00 P2 04 pub(2) priv(2) [2 bytes]: a key pair into the two files,
// answering the public key; 80 46 03 P2 00: a temporary pair, answering
// the public and the private key.  P2: 1 SM2; 16, 48, 56 RSA 1024, 2048,
// 4096 (another RSA code: 2048).
Bytes FatCard::GenKeyPair(const Apdu& a) {
    const bool temporary = a.p1 == 3;
    if (a.p1 != 0 && !temporary) return Sw(0x6A86);
    if (temporary ? !a.data.empty() : (a.data.size() != 4 && a.data.size() != 6)) return Sw(0x6700);
    if (!temporary && !verified_[1]) return Sw(0x6982);
    uint16_t pubId = 0, privId = 0;
    if (!temporary) {
        pubId = Be16(&a.data[0]);
        privId = Be16(&a.data[2]);
        if (!files_.count(pubId) || !files_.count(privId)) return Sw(0x6A82);
    }
    PKey key = a.p2 == 1 ? Sm2Generate() : RsaGenerate(a.p2 == 16 ? 1024 : a.p2 == 56 ? 4096 : 2048);
    Bytes pub, priv;
    if (!key || !KeyLayouts(key.get(), &pub, &priv)) return Sw(0x6F00);
    Bytes r = pub;
    if (temporary) {
        r.insert(r.end(), priv.begin(), priv.end());
        OPENSSL_cleanse(priv.data(), priv.size());
        return Ok(r);
    }
    const Bytes sw = WriteKeyFiles(pubId, privId, pub, priv);
    OPENSSL_cleanse(priv.data(), priv.size());
    return sw == Sw(0x9000) ? Ok(r) : sw;
}

// Both key files, zero-filled behind the layouts, kept at once.
Bytes FatCard::WriteKeyFiles(uint16_t pubId, uint16_t privId, const Bytes& pub, const Bytes& priv) {
    Bytes& pf = files_[pubId];
    Bytes& vf = files_[privId];
    if (pub.size() > pf.size() || priv.size() > vf.size()) return Sw(0x6A84);
    std::fill(pf.begin(), pf.end(), 0);
    std::fill(vf.begin(), vf.end(), 0);
    std::copy(pub.begin(), pub.end(), pf.begin());
    std::copy(priv.begin(), priv.end(), vf.begin());
    card_.state().Set(FileKey(pubId), Hex(pf));
    card_.state().Set(FileKey(privId), Hex(vf));
    return card_.SaveState() ? Sw(0x9000) : Sw(0x6581);
}

// The hash of a signing code: RSA 0 SHA-1, 1 SHA-256, 2 SHA-384, 3 SHA-512,
// 4 MD5, 5 RIPEMD-160; SM2 6 SM3, 7 SHA-256.
static const EVP_MD* HashOfCode(uint8_t code) {
    switch (code) {
    case 0: return EVP_sha1();
    case 1:
    case 7: return EVP_sha256();
    case 2: return EVP_sha384();
    case 3: return EVP_sha512();
    case 4: return EVP_md5();
    case 5: return EVP_ripemd160();
    case 6: return EVP_sm3();
    default: return nullptr;
    }
}

Bytes FatCard::DigestForCode(EVP_PKEY* key, uint8_t code, const Bytes& data) {
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    const EVP_MD* md = HashOfCode(code);
    if (!md || sm2 != (code == 6 || code == 7)) return {};
    Bytes m;
    if (sm2 && code == 6) {
        uint8_t xy[64];
        const std::string id = fatrule::kDefaultSm2Id;
        if (!Sm2PublicXY(key, xy)) return {};
        m = Sm2Z(Bytes(id.begin(), id.end()), xy);
    }
    m.insert(m.end(), data.begin(), data.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr) != 1) return {};
    out.resize(n);
    return out;
}

Bytes FatCard::SignDigest(EVP_PKEY* key, uint8_t code, const Bytes& digest) {
    Bytes sig;
    if (EVP_PKEY_is_a(key, "SM2")) {
        uint8_t rs[64];
        if ((code != 6 && code != 7) || digest.size() != 32 || !Sm2SignDigest(key, digest, rs)) return {};
        return Bytes(rs, rs + 64);
    }
    // The GM helpers add the DigestInfo of SHA-1 and SHA-2 (their codes 02
    // to 05); MD5's and RIPEMD-160's come from the tables above.
    static const uint8_t kGm[4] = {0x02, 0x03, 0x04, 0x05};
    if (code <= 3) return RsaSignPkcs1(key, kGm[code], digest, &sig) ? sig : Bytes();
    if (code == 127) return RsaSignPkcs1(key, 0xFF, digest, &sig) ? sig : Bytes();
    if ((code != 4 && code != 5) || digest.size() != (code == 4 ? 16u : 20u)) return {};
    Bytes block = code == 4 ? Bytes(std::begin(kMd5Info), std::end(kMd5Info))
                            : Bytes(std::begin(kRipemdInfo), std::end(kRipemdInfo));
    block.insert(block.end(), digest.begin(), digest.end());
    return RsaSignPkcs1(key, 0xFF, block, &sig) ? sig : Bytes();
}

// 80 38 01 P2 Lc [B0 len extra] C0 02 keyRef C1 len hash.  P2: the signing
// code, + 0x80 when the card hashes the data itself (SM2: SM3 of Z with the
// default id and the data).  B0 01 01 proof: the slot-7 user-PIN proof
// within the command.  The user must be logged in.
Bytes FatCard::SignHash(const Apdu& a) {
    std::map<uint8_t, Bytes> it;
    if (!Items(a.data, 0, &it) || !it.count(0xC0) || !it.count(0xC1) || it[0xC0].size() != 2) return Sw(0x6700);
    if (it.count(0xB0)) {
        const Bytes& b0 = it[0xB0];
        if (b0.size() != 10 || b0[0] != 1 || b0[1] != 1) return Sw(0x6A80);
        Apdu v;
        v.cla = 0x80, v.ins = 0x82, v.p2 = 1;
        v.data.assign(b0.begin() + 2, b0.end());
        Bytes r = Verify(v);
        if (Be16(&r[r.size() - 2]) != 0x9000) return r;
    }
    if (!verified_[1]) return Sw(0x6982);
    PKey key = KeyOf(Be16(it[0xC0].data()));
    if (!key) return Sw(0x6A88);
    const uint8_t code = a.p2 & 0x7F;
    const bool hashHere = a.p2 & 0x80;
    const bool sm2 = EVP_PKEY_is_a(key.get(), "SM2");
    if (sm2 ? (code != 6 && code != 7) : ((code > 5 && code != 127) || (hashHere && code == 127))) return Sw(0x6A86);
    const Bytes& data = it[0xC1];
    const Bytes digest = hashHere ? DigestForCode(key.get(), code, data) : data;
    if (sm2 && digest.size() != 32) return Sw(0x6700);
    const Bytes sig = SignDigest(key.get(), code, digest);
    if (sig.empty()) return Sw(0x6A80);
    lastSignature_ = sig;
    return Ok(sig);
}

// 80 8A keyRef(2) 00 Lh Ll cipher: the raw RSA private operation.  The
// block is answered as it stands: the host removes the padding (or asks for
// the raw block), so the card never looks inside it.
Bytes FatCard::RsaDecrypt(const Apdu& a) {
    if (!verified_[1]) return Sw(0x6982);
    PKey key = KeyOf(static_cast<uint16_t>(a.p1 << 8 | a.p2));
    if (!key || EVP_PKEY_is_a(key.get(), "SM2")) return Sw(0x6A88);
    Bytes m, e, block;
    if (!RsaPublic(key.get(), &m, &e) || a.data.size() != m.size() || !RsaRawPrivate(key.get(), a.data, &block))
        return Sw(0x6700);
    Bytes r = Ok(block);
    OPENSSL_cleanse(block.data(), block.size());
    return r;
}

// 80 34 P1 00: SM2 decryption of C1 (64) || C2 || C3 (32) in pieces.  P1 1
// (first: C1 and 32 + 64k bytes of C2, key reference last), 0 (middle: 64k
// bytes), 2 (last: the rest of C2 and C3), 3 (whole, key reference last).
// Each piece answers the plaintext of its C2 bytes; the last checks C3
// (6A80 when it does not match, the stream ends either way).
Bytes FatCard::Sm2DecryptPiece(const Apdu& a) {
    const uint8_t kind = a.p1;
    if (kind > 3 || a.p2) return Sw(0x6A86);
    Bytes d = a.data;
    if (kind == 1 || kind == 3) {
        if (d.size() < 2 + 64) return Sw(0x6700);
        if (!verified_[1]) return Sw(0x6982);
        const uint16_t ref = Be16(&d[d.size() - 2]);
        d.resize(d.size() - 2);
        PKey key = KeyOf(ref);
        if (!key || !EVP_PKEY_is_a(key.get(), "SM2")) return Sw(0x6A88);
        uint8_t priv[32];
        bool ok = Sm2PrivateScalar(key.get(), priv) && sm2_.Start(priv, d.data());
        OPENSSL_cleanse(priv, sizeof priv);
        if (!ok) return Sw(0x6A80);
        d.erase(d.begin(), d.begin() + 64);
    } else if (!sm2_.running) {
        return Sw(0x6985);
    }
    Bytes c3;
    if (kind >= 2) {
        if (d.size() < 32) {
            sm2_.Stop();
            return Sw(0x6700);
        }
        c3.assign(d.end() - 32, d.end());
        d.resize(d.size() - 32);
    }
    Bytes plain = sm2_.Run(d);
    if (kind >= 2) {
        bool ok = sm2_.Check(c3);
        sm2_.Stop();
        if (!ok) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return Sw(0x6A80);
        }
    }
    return Ok(plain);
}

bool FatCard::Sm2Stream::Start(const uint8_t d[32], const uint8_t c1[64]) {
    Stop();
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
    EC_POINT* s = g ? EC_POINT_new(g) : nullptr;
    Bn k(BN_bin2bn(d, 32, nullptr));
    uint8_t pt[65] = {0x04};
    memcpy(pt + 1, c1, 64);
    uint8_t out[65];
    bool ok = g && p && s && k && EC_POINT_oct2point(g, p, pt, sizeof pt, nullptr) == 1 &&
              EC_POINT_is_on_curve(g, p, nullptr) == 1 && EC_POINT_mul(g, s, nullptr, p, k.get(), nullptr) == 1 &&
              !EC_POINT_is_at_infinity(g, s) &&
              EC_POINT_point2oct(g, s, POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, nullptr) == sizeof out;
    EC_POINT_free(p);
    EC_POINT_free(s);
    EC_GROUP_free(g);
    if (!ok) return false;
    memcpy(xy, out + 1, 64);
    OPENSSL_cleanse(out, sizeof out);
    hash = EVP_MD_CTX_new();
    if (!hash || EVP_DigestInit_ex(hash, EVP_sm3(), nullptr) != 1 || EVP_DigestUpdate(hash, xy, 32) != 1) {
        Stop();
        return false;
    }
    counter = 0;
    used = 32;
    running = true;
    return true;
}

Bytes FatCard::Sm2Stream::Run(const Bytes& c2) {
    Bytes m(c2.size());
    for (size_t i = 0; i < c2.size(); i++) {
        if (used == 32) {
            Bytes z(xy, xy + 64);
            ++counter;
            for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<uint8_t>(counter >> s));
            Bytes t = Sm3(z);
            memcpy(block, t.data(), 32);
            OPENSSL_cleanse(t.data(), t.size());
            OPENSSL_cleanse(z.data(), z.size());
            used = 0;
        }
        m[i] = c2[i] ^ block[used++];
    }
    EVP_DigestUpdate(hash, m.data(), m.size());
    return m;
}

bool FatCard::Sm2Stream::Check(const Bytes& c3) {
    uint8_t u[32];
    unsigned n = 0;
    bool ok = EVP_DigestUpdate(hash, xy + 32, 32) == 1 && EVP_DigestFinal_ex(hash, u, &n) == 1 && n == 32 &&
              c3.size() == 32 && CRYPTO_memcmp(u, c3.data(), 32) == 0;
    return ok;
}

void FatCard::Sm2Stream::Stop() {
    if (hash) EVP_MD_CTX_free(hash);
    hash = nullptr;
    running = false;
    OPENSSL_cleanse(xy, sizeof xy);
    OPENSSL_cleanse(block, sizeof block);
}

// 80 37 P1 00: 03 signing mode of a key file (two bytes 00 00: plain
// signing), 04 key-pair check (public file, private file: 9000 or 6A80).
Bytes FatCard::KeyQuery(const Apdu& a) {
    if (a.p1 == 3) {
        if (a.data.size() != 2) return Sw(0x6700);
        if (!files_.count(Be16(a.data.data()))) return Sw(0x6A82);
        return Ok(Bytes{0x00, 0x00});
    }
    if (a.p1 == 4) {
        if (a.data.size() != 4) return Sw(0x6700);
        const uint16_t pub = Be16(&a.data[0]), priv = Be16(&a.data[2]);
        if (priv - fatrule::kPrivateKeyBase != pub - fatrule::kPublicKeyBase) {
            // Another pairing: compare the public halves.
            PKey k = KeyOf(priv);
            auto f = files_.find(pub);
            Bytes p, v;
            if (!k || f == files_.end() || !KeyLayouts(k.get(), &p, &v)) return Sw(0x6A88);
            OPENSSL_cleanse(v.data(), v.size());
            return f->second.size() >= p.size() && std::equal(p.begin(), p.end(), f->second.begin()) ? Sw(0x9000)
                                                                                                       : Sw(0x6A80);
        }
        PKey k = KeyOf(priv);
        if (!k) return Sw(0x6A88);
        Bytes p, v;
        if (!KeyLayouts(k.get(), &p, &v)) return Sw(0x6A80);
        OPENSSL_cleanse(v.data(), v.size());
        // The key rebuilt from the private file must match the public file.
        const Bytes& f = files_[pub];
        return f.size() >= p.size() && std::equal(p.begin(), p.end(), f.begin()) ? Sw(0x9000) : Sw(0x6A80);
    }
    return Sw(0x6A86);
}

// 80 39 00 00 Lc a(2) b(2) {u16 offset, u16 length}...: zeroes the key files
// a and b (0: none) and the ranges of the unit store.  The user must be
// logged in.
Bytes FatCard::RangeWipe(const Apdu& a) {
    if (a.data.size() < 4 || a.data.size() % 4) return Sw(0x6700);
    if (!verified_[1]) return Sw(0x6982);
    Bytes& store = files_[fatrule::kUnitStore];
    for (size_t i = 4; i < a.data.size(); i += 4)
        if (static_cast<size_t>(Be16(&a.data[i])) + Be16(&a.data[i + 2]) > store.size()) return Sw(0x6A84);
    for (size_t i = 0; i < 4; i += 2) {
        uint16_t id = Be16(&a.data[i]);
        if (!id) continue;
        auto f = files_.find(id);
        if (f == files_.end() || id < fatrule::kPublicKeyBase) return Sw(0x6A82);
    }
    for (size_t i = 0; i < 4; i += 2) {
        uint16_t id = Be16(&a.data[i]);
        if (!id) continue;
        std::fill(files_[id].begin(), files_[id].end(), 0);
        card_.state().Set(FileKey(id), Hex(files_[id]));
    }
    for (size_t i = 4; i < a.data.size(); i += 4)
        std::fill(store.begin() + Be16(&a.data[i]), store.begin() + Be16(&a.data[i]) + Be16(&a.data[i + 2]), 0);
    card_.state().Set(FileKey(fatrule::kUnitStore), Hex(store));
    return card_.SaveState() ? Sw(0x9000) : Sw(0x6581);
}

}  // namespace vt

namespace vt {

Bytes FatCard::DeviceData() {
    Bytes d;
    Put16(&d, set_.vendor);
    Put16(&d, set_.product);
    d.insert(d.end(), set_.serial.begin(), set_.serial.end());
    size_t at = d.size();
    d.resize(at + 16);
    if (!RandomBytes(d.data() + at, 16)) return Sw(0x6F00);
    deviceData_ = d;
    return Ok(d);
}

// 80 47 00 P2 03 pub(2) code: the last device data signed by that key pair.
Bytes FatCard::DeviceSign(const Apdu& a) {
    if (a.p1 != 0 || a.p2 > 1) return Sw(0x6A86);
    if (a.data.size() != 3) return Sw(0x6700);
    if (!verified_[1]) return Sw(0x6982);
    if (deviceData_.empty()) return Sw(0x6985);
    const uint16_t pub = Be16(a.data.data());
    if (pub < fatrule::kPublicKeyBase || pub >= fatrule::kPublicKeyBase + 0x100) return Sw(0x6A88);
    PKey key = KeyOf(static_cast<uint16_t>(pub - fatrule::kPublicKeyBase + fatrule::kPrivateKeyBase));
    if (!key) return Sw(0x6A88);
    const bool sm2 = EVP_PKEY_is_a(key.get(), "SM2");
    const uint8_t code = a.data[2];
    if (sm2 != (a.p2 == 1) || code != (sm2 ? 6 : 1)) return Sw(0x6A80);
    const Bytes sig = SignDigest(key.get(), code, DigestForCode(key.get(), code, deviceData_));
    if (sig.empty()) return Sw(0x6F00);
    return Ok(sig);
}

}  // namespace vt
