// Key pairs, public keys, private-key operations, key import and the
// session keys made or unwrapped with a container's keys.
#include <openssl/crypto.h>

#include <algorithm>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

constexpr uint16_t kDeviceLevel = 0xFFFF;

PKey PrivOf(const GmKeyHalf& h) { return h.priv.empty() ? nullptr : KeyFromPrivateDer(h.priv); }
PKey PubOf(const GmKeyHalf& h) { return h.pub.empty() ? nullptr : KeyFromPublicDer(h.pub); }

bool Store(GmKeyHalf* h, uint8_t type, EVP_PKEY* k, bool withPrivate) {
    Bytes pub = PublicDer(k);
    Bytes priv = withPrivate ? PrivateDer(k) : Bytes();
    if (pub.empty() || (withPrivate && priv.empty())) return false;
    OPENSSL_cleanse(h->priv.data(), h->priv.size());
    h->type = type;
    h->pub = pub;
    h->priv = priv;
    OPENSSL_cleanse(priv.data(), priv.size());
    return true;
}

// The public key as the card answers it: SM2 X, Y; RSA modulus (and, when
// asked, its 4-byte exponent).
bool PublicAnswer(const GmKeyHalf& h, bool withExponent, Bytes* out) {
    PKey k = PubOf(h);
    if (!k) return false;
    if (h.type == 2) {
        uint8_t xy[64];
        if (!Sm2PublicXY(k.get(), xy)) return false;
        out->insert(out->end(), xy, xy + 64);
        return true;
    }
    Bytes n, e;
    if (!RsaPublic(k.get(), &n, &e)) return false;
    out->insert(out->end(), n.begin(), n.end());
    if (withExponent) out->insert(out->end(), e.begin(), e.end());
    return true;
}

uint32_t BitsOf(const GmKeyHalf& h) {
    PKey k = PubOf(h);
    return k ? static_cast<uint32_t>(h.type == 2 ? 256 : EVP_PKEY_get_bits(k.get())) : 0;
}

// The session-key algorithm of a card code: its algorithm part when the card
// has it, else 0.
uint32_t AlgOf(uint32_t code) {
    uint32_t alg = code & 0xFFFFFF00u;
    return SymmBlock(alg) ? alg : 0;
}

// An SM2 ciphertext (C1 C3 C2) as the SKF ECC cipher blob the host copies as
// it stands: XCoordinate[64], YCoordinate[64] right-aligned, HASH[32], u32
// CipherLen in the host's (little-endian) order, Cipher.
Bytes CipherBlobImage(const Bytes& cipher) {
    Bytes r(165 - 1 + (cipher.size() - 96), 0);
    std::copy(cipher.begin(), cipher.begin() + 32, r.begin() + 32);
    std::copy(cipher.begin() + 32, cipher.begin() + 64, r.begin() + 96);
    std::copy(cipher.begin() + 64, cipher.begin() + 96, r.begin() + 128);
    uint32_t clen = static_cast<uint32_t>(cipher.size() - 96);
    for (int i = 0; i < 4; i++) r[160 + i] = static_cast<uint8_t>(clen >> (8 * i));
    std::copy(cipher.begin() + 96, cipher.end(), r.begin() + 164);
    return r;
}

// The modulus length of an RSA key in a command: size code 04 for 128
// bytes, 08 for 256 or 512; behind the modulus come a 1- to 4-byte exponent
// and `tail` more bytes.  0 when no length fits what is left.
size_t ModulusLength(uint8_t sizeCode, size_t left, size_t tail) {
    for (size_t n : {size_t(128), size_t(256), size_t(512)}) {
        if ((sizeCode == 0x04) != (n == 128)) continue;
        if (left >= n + tail + 1 && left <= n + tail + 4) return n;
    }
    return 0;
}

}  // namespace

Bytes GmCard::SetSymmKey(uint16_t appId, uint16_t cntId, uint32_t code, const Bytes& key) {
    // Application and container FFFF: a key of the device itself.
    bool device = appId == kDeviceLevel && cntId == kDeviceLevel;
    GmApp* app = AppById(appId);
    if (!device && (!app || !Cnt(app, cntId))) return Sw(0x6A88);
    uint32_t alg = AlgOf(code);
    if (!alg) return Sw(0x6A80);
    if (key.size() != SymmKeyLength(alg)) return Sw(0x6700);
    if (skeys_.size() >= 64) return Sw(0x6A84);
    while (!nextKeyId_ || skeys_.count(nextKeyId_)) nextKeyId_++;
    GmSessionKey& s = skeys_[nextKeyId_];
    s.appId = appId;
    s.cntId = cntId;
    s.alg = alg;
    s.key = key;
    Bytes r;
    Put16(&r, nextKeyId_++);
    return Ok(r);
}

// Key generation into a half: RSA 1024/2048/4096, SM2 256.
static Bytes Generate(GmKeyHalf* h, bool rsa, unsigned bits) {
    bool known = !rsa ? bits == 256 : std::find(std::begin(gmrule::kRsaSizes), std::end(gmrule::kRsaSizes), bits) !=
                                          std::end(gmrule::kRsaSizes);
    if (!known) return Sw(0x6A80);
    PKey k = rsa ? RsaGenerate(bits) : Sm2Generate();
    if (!k || !Store(h, rsa ? 1 : 2, k.get(), true)) return Sw(0x6F00);
    Bytes r;
    if (!PublicAnswer(*h, false, &r)) return Sw(0x6F00);
    return r;
}

// The signing key pair: RSA (u16 bits -> modulus) or SM2 (u32 bits -> X, Y).
Bytes GmCard::GenKeyPair(GmCall& call) {
    Field& f = call.f;
    const bool rsa = call.variant == kKeyRsa;
    unsigned bits = rsa ? f.U16() : f.U32();
    if (!f.End()) return Sw(0x6700);
    if (!Allowed(*call.app, gmrule::kKeyRight)) return Sw(0x6982);
    Bytes r = Generate(&call.c->sign, rsa, bits);
    if (r.size() == 2) return r;
    return Save() ? Ok(r) : Sw(0x6581);
}

// A public key; P1 01 is the exchange key.
Bytes GmCard::ReadPubKey(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmContainer* c = call.c;
    if (!f.End()) return Sw(0x6700);
    const GmKeyHalf& h = a.p1 == 0x01 ? c->exch : c->sign;
    if (!h.type) return Sw(0x6A88);
    Bytes r;
    Put32(&r, BitsOf(h));
    if (!PublicAnswer(h, true, &r)) return Sw(0x6F00);
    return Ok(r);
}

// An SM2 signature: P1 02 over a digest, P1 01 over data with a signer id.
Bytes GmCard::Sm2Sign(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmApp* app = call.app;
    GmContainer* c = call.c;
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    PKey k = c->sign.type == 2 ? PrivOf(c->sign) : nullptr;
    if (!k) return Sw(0x6A88);
    uint8_t rs[64];
    if (a.p1 == 0x02) {
        Bytes digest = f.Rest();
        if (digest.size() != 32) return Sw(0x6700);
        if (!Sm2SignDigest(k.get(), digest, rs)) return Sw(0x6F00);
    } else if (a.p1 == 0x01) {
        Bytes id = f.Take(f.U32());
        Bytes data = f.Rest();
        if (!f.ok) return Sw(0x6700);
        if (!Sm2SignWithId(k.get(), id, data, rs)) return Sw(0x6F00);
    } else {
        return Sw(0x6A86);
    }
    Bytes r;
    Put32(&r, 256);
    r.insert(r.end(), rs, rs + 64);
    return Ok(r);
}

// An RSA signature: P1 01 PKCS#1 v1.5 of a digest (P2 hash code), P1 02 raw.
Bytes GmCard::RsaSign(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmApp* app = call.app;
    GmContainer* c = call.c;
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    PKey k = c->sign.type == 1 ? PrivOf(c->sign) : nullptr;
    if (!k) return Sw(0x6A88);
    Bytes data = f.Rest(), sig;
    bool ok = a.p1 == 0x02 ? RsaRawPrivate(k.get(), data, &sig) : RsaSignPkcs1(k.get(), a.p2, data, &sig);
    return ok ? Ok(sig) : Sw(0x6A80);
}

// A session key in the clear.
Bytes GmCard::PlainSessionKey(GmCall& call) {
    Field& f = call.f;
    FlagPlain(call.a, call.ctx, "a session key");
    uint32_t code = f.U32();
    Bytes key = f.Take(f.U16());
    if (!f.End()) return Sw(0x6700);
    return SetSymmKey(call.app->id, call.c->id, code, key);
}

// A session key wrapped to the container's exchange key, else its signing key.
Bytes GmCard::WrappedSessionKey(GmCall& call) {
    Field& f = call.f;
    GmApp* app = call.app;
    GmContainer* c = call.c;
    uint32_t code = f.U32();
    Bytes wrapped = f.Take(f.U32());
    if (!f.End()) return Sw(0x6700);
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    if (c->exch.priv.empty() && c->sign.priv.empty()) return Sw(0x6A88);
    uint32_t alg = AlgOf(code);
    Bytes key;
    bool ok = false;
    for (const GmKeyHalf* h : {&c->exch, &c->sign}) {
        PKey k = PrivOf(*h);
        if (!k) continue;
        if (h->type == 2) {  // u32 bits, X, Y, hash, u32 length, cipher
            Field w(wrapped);
            uint32_t bits = w.U32();
            Bytes c1c3 = w.Take(96);
            Bytes c2 = w.Take(w.U32());
            c1c3.insert(c1c3.end(), c2.begin(), c2.end());
            ok = bits == 256 && w.End() && Sm2Decrypt(k.get(), c1c3, &key);
        } else {
            ok = RsaDecryptPkcs1(k.get(), wrapped, &key);
        }
        // The host wraps to either half; a key of the wrong length came
        // from the wrong one.
        if (ok && (!alg || key.size() == SymmKeyLength(alg))) break;
        OPENSSL_cleanse(key.data(), key.size());
        ok = false;
    }
    if (!ok) return Sw(0x6A80);
    Bytes r = SetSymmKey(app->id, c->id, code, key);
    OPENSSL_cleanse(key.data(), key.size());
    return r;
}

// A new session key, SM2-enciphered to the given key.
Bytes GmCard::Sm2NewSessionKey(GmCall& call) {
    Field& f = call.f;
    uint32_t bits = f.U32();
    Bytes xy = f.Take(64);
    uint32_t code = f.U32();
    if (!f.End() || bits != 256) return Sw(0x6700);
    PKey pub = Sm2FromPublic(xy.data());
    uint32_t alg = AlgOf(code);
    if (!pub || !alg) return Sw(0x6A80);
    Bytes key(SymmKeyLength(alg)), cipher;
    if (!RandomBytes(key.data(), key.size()) || !Sm2Encrypt(pub.get(), key, &cipher)) return Sw(0x6F00);
    Bytes id = SetSymmKey(call.app->id, call.c->id, code, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (id.size() != 4) return id;
    Bytes r;
    Put32(&r, 256);
    r.insert(r.end(), cipher.begin(), cipher.begin() + 96);
    Put32(&r, static_cast<uint32_t>(cipher.size() - 96));
    r.insert(r.end(), cipher.begin() + 96, cipher.end());
    r.insert(r.end(), id.begin(), id.begin() + 2);
    return Ok(r);
}

// A new session key, RSA PKCS#1-enciphered to the given key.
Bytes GmCard::RsaNewSessionKey(GmCall& call) {
    Field& f = call.f;
    uint32_t code = f.U32();
    uint32_t bits = f.U32();
    Bytes n = f.Take(bits / 8), e = f.Take(4);
    if (!f.End()) return Sw(0x6700);
    PKey pub = RsaFromPublic(n, e);
    uint32_t alg = AlgOf(code);
    if (!pub || !alg) return Sw(0x6A80);
    Bytes key(SymmKeyLength(alg)), wrapped;
    if (!RandomBytes(key.data(), key.size()) || !RsaEncryptPkcs1(pub.get(), key, &wrapped)) return Sw(0x6F00);
    Bytes id = SetSymmKey(call.app->id, call.c->id, code, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (id.size() != 4) return id;
    Bytes r(id.begin(), id.begin() + 2);
    r.insert(r.end(), wrapped.begin(), wrapped.end());
    return Ok(r);
}

// Exporting a session key: the key's u16 id, then the public key to encipher it to.
static const GmSessionKey* ExportedKey(Field& f, const std::map<uint16_t, GmSessionKey>& keys, Bytes* refused) {
    auto it = keys.find(f.U16());
    if (!f.ok) return *refused = Sw(0x6700), nullptr;
    if (it == keys.end()) return *refused = Sw(0x6A88), nullptr;
    return &it->second;
}

// RSA PKCS#1 to the given key: 00 00, size code (04: 1024 bits, 08: larger),
// 00, modulus, exponent (the host sends its stored length, 1 to 4 bytes).
Bytes GmCard::RsaExportSessionKey(GmCall& call) {
    Field& f = call.f;
    Bytes refused;
    const GmSessionKey* k = ExportedKey(f, skeys_, &refused);
    if (!k) return refused;
    f.Take(2);
    uint8_t size = f.U8();
    f.U8();
    size_t nLen = ModulusLength(size, f.Left(), 0);
    Bytes n = f.Take(nLen), e = f.Take(f.Left());
    if (!nLen || !f.End()) return Sw(0x6700);
    PKey pub = RsaFromPublic(n, e);
    Bytes wrapped;
    if (!pub) return Sw(0x6A80);
    if (!RsaEncryptPkcs1(pub.get(), k->key, &wrapped)) return Sw(0x6F00);
    return Ok(wrapped);
}

// SM2 to the given key, as the SKF ECC cipher blob image.
Bytes GmCard::Sm2ExportSessionKey(GmCall& call) {
    Field& f = call.f;
    Bytes refused;
    const GmSessionKey* k = ExportedKey(f, skeys_, &refused);
    if (!k) return refused;
    uint32_t cl = f.U32();
    Bytes xy = f.Take(2 * cl);
    if (!f.End() || cl != 32) return Sw(0x6700);
    PKey pub = Sm2FromPublic(xy.data());
    Bytes cipher;
    if (!pub) return Sw(0x6A80);
    if (!Sm2Encrypt(pub.get(), k->key, &cipher)) return Sw(0x6F00);
    return Ok(CipherBlobImage(cipher));
}

// An SM2 envelope, older command; its field order follows the command-format version.
Bytes GmCard::Sm2EnvelopeCmd(GmCall& call) {
    Field& f = call.f;
    GmContainer* c = call.c;
    FlagPlain(call.a, call.ctx, "key material");
    if (!Allowed(*call.app, gmrule::kKeyRight)) return Sw(0x6982);
    Bytes cipherBlob, pub, encPriv;
    uint32_t symm;
    if (m_.cosVersion < 2) {
        f.U32();
        symm = f.U32();
        f.U32();
        encPriv = f.Take(f.U32());
        pub = f.Take(64);
        f.U32();
        cipherBlob = f.Take(96);
        Bytes c2 = f.Take(f.U32());
        cipherBlob.insert(cipherBlob.end(), c2.begin(), c2.end());
    } else {
        f.U32();
        symm = f.U32();
        f.U32();
        cipherBlob = f.Take(96);
        Bytes c2 = f.Take(f.U32());
        cipherBlob.insert(cipherBlob.end(), c2.begin(), c2.end());
        f.U32();
        pub = f.Take(64);
        encPriv = f.Take(f.U32());
    }
    if (!f.End()) return Sw(0x6700);
    return EccEnvelope(c, &c->exch, symm, cipherBlob, pub, encPriv);
}

// An RSA envelope, older command, into the exchange key.
Bytes GmCard::RsaEnvelopeCmd(GmCall& call) {
    Field& f = call.f;
    GmContainer* c = call.c;
    FlagPlain(call.a, call.ctx, "key material");
    uint32_t code = f.U32();
    Bytes wrapped = f.Take(f.U32());
    uint32_t bits = f.U32();
    Bytes keyData = f.Take(f.U32());
    if (!f.End()) return Sw(0x6700);
    if (!Allowed(*call.app, gmrule::kKeyRight)) return Sw(0x6982);
    return RsaEnvelope(c, &c->exch, code, wrapped, bits, keyData);
}

// An SM2 key pair in a GM/T 0016 envelope: the session key is enciphered
// with SM2 to the container's signing key, the private scalar with that
// session key in ECB; the public key must match the scalar.
Bytes GmCard::EccEnvelope(GmContainer* c, GmKeyHalf* half, uint32_t symm, const Bytes& cipherBlob, const Bytes& pub,
                          const Bytes& encPriv) {
    PKey wrap = c->sign.type == 2 ? PrivOf(c->sign) : nullptr;
    if (!wrap) return Sw(0x6A88);
    uint32_t alg = AlgOf(symm);
    Bytes key, d;
    bool ok = alg && (symm & 0xFF) == 0x01 && pub.size() == 64 && encPriv.size() == 32 &&
              Sm2Decrypt(wrap.get(), cipherBlob, &key) && key.size() == SymmKeyLength(alg) &&
              SymmRun(alg, false, false, key, nullptr, encPriv, &d) && d.size() == 32;
    OPENSSL_cleanse(key.data(), key.size());
    PKey k = ok ? Sm2FromPrivate(d.data()) : nullptr;
    OPENSSL_cleanse(d.data(), d.size());
    uint8_t xy[64];
    if (!k || !Sm2PublicXY(k.get(), xy) || memcmp(xy, pub.data(), 64) != 0) return Sw(0x6A80);
    if (!Store(half, 2, k.get(), true)) return Sw(0x6F00);
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Tag EA: generate a key pair; u16 code: high byte 01/02/04 RSA
// 1024/2048/4096, 81 SM2; low byte 01 the signing key, 02 the exchange key.
Bytes GmCard::GenKeyTlv(const Bytes& v) {
    Field f(v);
    GmApp* app = AppById(f.U16());
    GmContainer* c = Cnt(app, f.U16());
    uint16_t code = f.U16();
    f.U16();
    if (!f.End()) return Sw(0x6700);
    if (!c) return Sw(0x6A88);
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    uint8_t size = static_cast<uint8_t>(code >> 8), spec = static_cast<uint8_t>(code);
    if (spec != 1 && spec != 2) return Sw(0x6A80);
    unsigned bits = size == 0x01 ? 1024 : size == 0x02 ? 2048 : size == 0x04 ? 4096 : size == 0x81 ? 256 : 0;
    if (!bits) return Sw(0x6A80);
    Bytes r = Generate(spec == 1 ? &c->sign : &c->exch, size != 0x81, bits);
    if (r.size() == 2) return r;
    return Save() ? Ok(r) : Sw(0x6581);
}

// Tag ED: a private-key operation.  AppId, CntId, 00, key spec byte (01 the
// signing key), then:
//  - SM2 decryption: u32 256, X, Y, hash, u32 length, cipher -> u32 m, plain;
//  - SM2 signature, two parts: u32 id length, id, u32 length, data; an empty
//    id signs the data as a 32-byte digest, else SM3(Z || data) -> u32 32, r, s;
//  - one part: SM2 signs it as a 32-byte digest (-> u32 64, r || s); RSA
//    runs the raw private-key operation on it (-> u32 m, m bytes).
Bytes GmCard::PrivateKeyOp(const Bytes& v) {
    Field f(v);
    GmApp* app = AppById(f.U16());
    GmContainer* c = Cnt(app, f.U16());
    f.U8();
    bool sign = f.U8() == 1;
    if (!f.ok) return Sw(0x6700);
    if (!c) return Sw(0x6A88);
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    const GmKeyHalf& h = sign ? c->sign : c->exch;
    PKey k = PrivOf(h);
    if (!k) return Sw(0x6A88);
    Bytes rest = f.Rest();
    Bytes r;
    if (h.type == 2 && rest.size() >= 104 && Be16(&rest[0]) == 0 && Be16(&rest[2]) == 256 &&
        rest.size() == 104 + (static_cast<size_t>(rest[100]) << 24 | rest[101] << 16 | rest[102] << 8 | rest[103])) {
        Bytes cipher(rest.begin() + 4, rest.begin() + 100), plain;
        cipher.insert(cipher.end(), rest.begin() + 104, rest.end());
        if (!Sm2Decrypt(k.get(), cipher, &plain)) return Sw(0x6A80);
        Put32(&r, static_cast<uint32_t>(plain.size()));
        r.insert(r.end(), plain.begin(), plain.end());
        OPENSSL_cleanse(plain.data(), plain.size());
        return Ok(r);
    }
    Field p(rest);
    Bytes first = p.Take(p.U32());
    if (!p.ok) return Sw(0x6700);
    if (p.End()) {  // one part
        if (h.type == 2) {
            uint8_t rs[64];
            if (first.size() != 32 || !Sm2SignDigest(k.get(), first, rs)) return Sw(0x6A80);
            Put32(&r, 64);
            r.insert(r.end(), rs, rs + 64);
            return Ok(r);
        }
        Bytes out;
        if (!RsaRawPrivate(k.get(), first, &out)) return Sw(0x6A80);
        Put32(&r, static_cast<uint32_t>(out.size()));
        r.insert(r.end(), out.begin(), out.end());
        return Ok(r);
    }
    Bytes second = p.Take(p.U32());
    if (!p.End() || h.type != 2) return Sw(0x6700);
    uint8_t rs[64];
    bool ok = first.empty() ? second.size() == 32 && Sm2SignDigest(k.get(), second, rs)
                            : Sm2SignWithId(k.get(), first, second, rs);
    if (!ok) return Sw(0x6A80);
    Put32(&r, 32);
    r.insert(r.end(), rs, rs + 64);
    return Ok(r);
}

// Tag EF: a key pair written in clear (AppId, CntId, u32 mode, u32 length,
// u32 bits, key fields: mode 0 RSA public, 1 RSA with private, 0x80 SM2
// public, 0x81 SM2 private scalar; into the exchange key) or an SM2
// envelope (AppId, CntId, 00, part, usage, 82; usage bit 0x04 selects the
// signing key) or an RSA envelope (type byte 02, whole or in parts).
Bytes GmCard::ImportKey(const Bytes& v) {
    Field f(v);
    GmApp* app = AppById(f.U16());
    GmContainer* c = Cnt(app, f.U16());
    if (!f.ok || v.size() < 8) return Sw(0x6700);
    if (!c) return Sw(0x6A88);
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    if (v[6] != 0 && (v[7] == 0x82 || v[7] == 0x02)) {
        uint8_t usage = v[6];
        if (v[7] == 0x02) {
            f.Take(4);
            return RsaEnvelopePart(c, app->id, v[5], usage, &f);
        }
        f.Take(4);
        f.U32();
        uint32_t symm = f.U32();
        uint32_t bits = f.U32();
        if (bits != 256) return Sw(0x6A80);
        Bytes cipherBlob = f.Take(96);
        Bytes c2 = f.Take(f.U32());
        cipherBlob.insert(cipherBlob.end(), c2.begin(), c2.end());
        uint32_t pubBits = f.U32();
        Bytes pub = f.Take(64);
        Bytes encPriv = f.Take(f.U32());
        if (!f.End() || pubBits != 256) return Sw(0x6700);
        return EccEnvelope(c, (usage & 0x04) ? &c->sign : &c->exch, symm, cipherBlob, pub, encPriv);
    }
    uint32_t mode = f.U32();
    Field key(f.Take(f.U32()));
    if (!f.End()) return Sw(0x6700);
    uint32_t bits = key.U32();
    size_t n = bits / 8;
    PKey k;
    switch (mode) {
    case 0x00: {
        Bytes m = key.Take(n), e = key.Take(4);
        if (key.End()) k = RsaFromPublic(m, e);
        break;
    }
    case 0x01: {
        std::vector<Bytes> parts = {key.Take(n), key.Take(4), key.Take(n)};
        for (int i = 0; i < 5; i++) parts.push_back(key.Take(n / 2));
        if (key.End()) k = RsaFromParts(parts);
        for (Bytes& b : parts) OPENSSL_cleanse(b.data(), b.size());
        break;
    }
    case 0x80: {
        Bytes xy = key.Take(64);
        if (key.End() && bits == 256) k = Sm2FromPublic(xy.data());
        break;
    }
    case 0x81: {
        Bytes d = key.Take(32);
        if (key.End() && bits == 256) k = Sm2FromPrivate(d.data());
        OPENSSL_cleanse(d.data(), d.size());
        break;
    }
    default:
        return Sw(0x6A80);
    }
    if (!k) return Sw(0x6A80);
    if (!Store(&c->exch, (mode & 0x80) ? 2 : 1, k.get(), mode & 1)) return Sw(0x6F00);
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

}  // namespace vt

namespace vt {

// An RSA key pair in an envelope: the session key unwrapped with the
// container's RSA signing key, then the key data deciphered and parsed.
Bytes GmCard::RsaEnvelope(GmContainer* c, GmKeyHalf* half, uint32_t code, const Bytes& wrapped, uint32_t bits,
                          const Bytes& keyData) {
    PKey wrap = c->sign.type == 1 ? PrivOf(c->sign) : nullptr;
    if (!wrap) return Sw(0x6A88);
    uint32_t alg = AlgOf(code);
    uint8_t mode = static_cast<uint8_t>(code);
    if (!alg || (mode != 0x01 && mode != 0x02) ||
        std::find(std::begin(gmrule::kRsaSizes), std::end(gmrule::kRsaSizes), bits) == std::end(gmrule::kRsaSizes))
        return Sw(0x6A80);
    Bytes key, plain;
    Bytes iv(SymmBlock(alg), 0);
    bool ok = RsaDecryptPkcs1(wrap.get(), wrapped, &key) && key.size() == SymmKeyLength(alg) &&
              SymmRun(alg, mode == 0x02, false, key, &iv, keyData, &plain) && !plain.empty();
    OPENSSL_cleanse(key.data(), key.size());
    // PKCS#7 padding: n bytes of value n, 1 <= n <= the block size.
    size_t pad = ok ? plain.back() : 0;
    ok = ok && pad >= 1 && pad <= iv.size() && pad <= plain.size();
    for (size_t i = 0; ok && i < pad; i++) ok = plain[plain.size() - 1 - i] == pad;
    if (ok) plain.resize(plain.size() - pad);
    PKey k = ok ? RsaFromPkcs1Der(plain) : nullptr;
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!k || static_cast<uint32_t>(EVP_PKEY_get_bits(k.get())) != bits) return Sw(0x6A80);
    if (!Store(half, 1, k.get(), true)) return Sw(0x6F00);
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Tag EF type 02 after AppId CntId 00 part usage 02.  Part 0, the whole
// envelope: u32 length, u32 code, u32 w, wrapped key, u32 bits, u32 d, key
// data.  Part 1: u32 length, u32 code, u32 w, wrapped key.  Part 2: u32
// length, u32 bits, u32 n, n bytes of key data.  Part 3: u32 n, the rest of
// the key data, which completes the envelope.
Bytes GmCard::RsaEnvelopePart(GmContainer* c, uint16_t appId, uint8_t part, uint8_t usage, Field* f) {
    GmKeyHalf* half = (usage & 0x04) ? &c->sign : &c->exch;
    EnvelopeParts& e = envParts_;
    auto drop = [&] {
        OPENSSL_cleanse(e.keyData.data(), e.keyData.size());
        e = EnvelopeParts();
    };
    if (part == 0 || part == 1) {
        uint32_t length = f->U32();
        size_t from = f->at;
        uint32_t code = f->U32();
        Bytes wrapped = f->Take(f->U32());
        uint32_t bits = part == 0 ? f->U32() : 0;
        Bytes keyData = part == 0 ? f->Take(f->U32()) : Bytes();
        if (!f->End() || length != f->at - from) return Sw(0x6700);
        if (part == 0) return RsaEnvelope(c, half, code, wrapped, bits, keyData);
        drop();
        e.appId = appId;
        e.cntId = c->id;
        e.usage = usage;
        e.code = code;
        e.wrapped = wrapped;
        e.next = 2;
        return Sw(0x9000);
    }
    if (part > 3) return Sw(0x6A86);
    if (e.next != part || e.appId != appId || e.cntId != c->id || e.usage != usage) {
        drop();
        return Sw(0x6985);
    }
    if (part == 2) {
        uint32_t length = f->U32();
        size_t from = f->at;
        e.bits = f->U32();
        e.keyData = f->Take(f->U32());
        if (!f->End() || length != f->at - from) {
            drop();
            return Sw(0x6700);
        }
        e.next = 3;
        return Sw(0x9000);
    }
    Bytes rest = f->Take(f->U32());
    if (!f->End()) {
        drop();
        return Sw(0x6700);
    }
    e.keyData.insert(e.keyData.end(), rest.begin(), rest.end());
    OPENSSL_cleanse(rest.data(), rest.size());
    Bytes r = RsaEnvelope(c, half, e.code, e.wrapped, e.bits, e.keyData);
    drop();
    return r;
}

// External public-key operations, with the key in the command:
//  80 5E P1 P2: 00 00, size code, 00, modulus, exponent (1-4), u32 n, data,
//  u16 m, signature.  P1 01: PKCS#1 v1.5 over the digest with the
//  DigestInfo of hash code P2; P1 02: the raw public operation on the
//  signature must give the data.
//  80 76: u32 c (32), X, Y, u32 n, digest, r, s: SM2 over the digest as it stands.
//  80 7A: u32 c (32), X, Y, u32 n, data: SM2 encryption, answered as the
//  cipher-blob image of 80 80.
// An RSA signature checked with the key the command carries.
Bytes GmCard::ExternalRsaVerify(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    f.Take(2);
    uint8_t size = f.U8();
    f.U8();
    // The modulus and exponent lengths follow from the size code and the
    // length fields behind them: take the first reading that ends exactly.
    Bytes n, e, data, sig;
    bool parsed = false;
    for (size_t nLen : {size_t(128), size_t(256), size_t(512)}) {
        for (size_t eLen = 4; eLen >= 1 && !parsed && (size == 0x04) == (nLen == 128); eLen--) {
            Field g = f;
            n = g.Take(nLen);
            e = g.Take(eLen);
            data = g.Take(g.U32());
            sig = g.Take(g.U16());
            parsed = g.End();
        }
    }
    if (!parsed) return Sw(0x6700);
    PKey pub = RsaFromPublic(n, e);
    if (!pub) return Sw(0x6A80);
    bool ok;
    if (a.p1 == 0x01) {
        ok = RsaVerifyPkcs1(pub.get(), a.p2, data, sig);
    } else if (a.p1 == 0x02) {
        Bytes out;
        ok = RsaRawPublic(pub.get(), sig, &out) && out == data;
    } else {
        return Sw(0x6A86);
    }
    return ok ? Sw(0x9000) : Sw(0x6A80);
}

// An SM2 signature checked with, or data enciphered to, the key the command carries.
Bytes GmCard::ExternalSm2(GmCall& call) {
    Field& f = call.f;
    const bool verify = call.variant == kSm2Verify;
    uint32_t cl = f.U32();
    Bytes xy = f.Take(2 * static_cast<size_t>(cl & 0xFF));
    Bytes data = f.Take(f.U32());
    Bytes rs = verify ? f.Take(64) : Bytes();
    if (!f.End() || cl != 32) return Sw(0x6700);
    PKey pub = Sm2FromPublic(xy.data());
    if (!pub) return Sw(0x6A80);
    if (verify) return Sm2VerifyDigest(pub.get(), data, rs.data()) ? Sw(0x9000) : Sw(0x6A80);
    Bytes cipher;
    if (data.empty() || !Sm2Encrypt(pub.get(), data, &cipher)) return Sw(0x6A80);
    return Ok(CipherBlobImage(cipher));
}

}  // namespace vt
