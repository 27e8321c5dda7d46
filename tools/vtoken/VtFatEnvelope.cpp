// The FAT card's key traffic in bulk: envelope import (80 FA), the device
// signature in one command (80 FB) and the public-key export (80 37 00..02).
// Rules in fatrule, VtFat.h.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "VtFat.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}
void Put16(Bytes* b, size_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}

// Wipes the bytes it holds when it goes.
struct Secret {
    Bytes b;
    ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

// A bounded reader of command data: every read past the end clears ok.
struct Cursor {
    const Bytes& d;
    size_t at = 0;
    bool ok = true;
    explicit Cursor(const Bytes& data, size_t from = 0) : d(data), at(from) {}
    bool Has(size_t n) const { return ok && at + n <= d.size(); }
    uint8_t U8() {
        if (!Has(1)) return ok = false, 0;
        return d[at++];
    }
    uint16_t U16() {
        if (!Has(2)) return ok = false, 0;
        at += 2;
        return Be16(&d[at - 2]);
    }
    Bytes Take(size_t n) {
        if (!Has(n)) return ok = false, Bytes();
        at += n;
        return Bytes(d.begin() + static_cast<long>(at - n), d.begin() + static_cast<long>(at));
    }
    // tag, a one- or two-byte length, the value.
    bool Item(uint8_t tag, bool wide, Bytes* v) {
        if (!Has(1) || d[at] != tag) return false;
        at++;
        const size_t n = wide ? U16() : U8();
        *v = Take(n);
        return ok;
    }
    bool End() const { return ok && at == d.size(); }
};

// The envelope's fields after its header: u16 code, kind, a, b, c.
constexpr size_t kFields = 10;

// [C0 wrapped] C1 L(2) key [C2 L(2) X Y], to the end; C0's length one byte
// wide or two.
bool EnvelopeItems(const Bytes& d, size_t from, bool wideC0, Bytes* wrapped, Bytes* key, Bytes* xy) {
    Cursor c(d, from);
    wrapped->clear(), key->clear(), xy->clear();
    if (c.Has(1) && d[c.at] == 0xC0 && !c.Item(0xC0, wideC0, wrapped)) return false;
    if (!c.Item(0xC1, true, key)) return false;
    if (c.Has(1) && !c.Item(0xC2, true, xy)) return false;
    return c.End();
}

// The length of the public-key layout a key file holds; 0 for none.
size_t PublicLayoutSize(const Bytes& f) {
    if (f.size() >= 68 && f[0] == 0x00 && Be16(&f[1]) == 256 && f[3] == 0x01) return 68;
    if (f.size() < 8 || f[0] != 0x02 || f[3] != 0x00) return 0;
    const size_t n = Be16(&f[1]);
    return n >= 128 && n <= 512 && f.size() >= 8 + n ? 8 + n : 0;
}

}  // namespace

// ---- envelope import

Bytes FatCard::ImportEnvelope(const Apdu& a) {
    if (a.p2 != 0x02 || a.p1 > 3) {
        envelope_.Reset();
        return Sw(0x6A86);
    }
    if (!verified_[1]) {
        envelope_.Reset();
        return Sw(0x6982);
    }
    const Bytes& d = a.data;
    if (a.p1 == 0) {
        envelope_.Reset();
        // The header is m 00 00 00 (as the three-part form's 03 00 00 00);
        // a one-byte header m is taken too.
        for (size_t h : {4, 1}) {
            if (d.size() < h + kFields || (h == 4 && (d[1] || d[2] || d[3]))) continue;
            for (bool wide : {false, true}) {
                Secret key;
                Bytes wrapped, xy;
                if (!EnvelopeItems(d, h + kFields, wide, &wrapped, &key.b, &xy)) continue;
                Bytes head{d[0]};
                head.insert(head.end(), d.begin() + static_cast<long>(h), d.begin() + static_cast<long>(h + kFields));
                return RunEnvelope(head, wrapped, key.b, xy);
            }
        }
        return Sw(0x6700);
    }
    if (a.p1 == 1) {
        envelope_.Reset();
        Cursor c(d);
        Bytes prefix = c.Take(4), fields = c.Take(kFields), wrapped;
        if (!c.Item(0xC0, true, &wrapped) || !c.End()) return Sw(0x6700);
        if (prefix != Bytes{0x03, 0x00, 0x00, 0x00}) return Sw(0x6A80);
        envelope_.head = Bytes{0x03};
        envelope_.head.insert(envelope_.head.end(), fields.begin(), fields.end());
        envelope_.wrapped = wrapped;
        envelope_.next = 2;
        return Sw(0x9000);
    }
    if (envelope_.next != a.p1) {
        envelope_.Reset();
        return Sw(0x6985);
    }
    Cursor c(d);
    Secret part;
    if (!c.Item(0xC1, true, &part.b) || !c.End() || (a.p1 == 2 && part.b.size() != 1280)) {
        envelope_.Reset();
        return Sw(0x6700);
    }
    envelope_.key.insert(envelope_.key.end(), part.b.begin(), part.b.end());
    if (a.p1 == 2) {
        envelope_.next = 3;
        return Sw(0x9000);
    }
    Bytes r = RunEnvelope(envelope_.head, envelope_.wrapped, envelope_.key, {});
    envelope_.Reset();
    return r;
}

// head: m, then u16 code, kind, a, b, c.
Bytes FatCard::RunEnvelope(const Bytes& head, const Bytes& wrapped, const Bytes& enc, const Bytes& xy) {
    const uint8_t m = head[0];
    const uint16_t code = Be16(&head[1]), kind = Be16(&head[3]), wrapFile = Be16(&head[5]), pubId = Be16(&head[7]),
                   privId = Be16(&head[9]);
    const bool sm2 = kind == 0x80;
    const unsigned bits = kind == 0 ? 1024 : kind == 1 ? 2048 : kind == 2 ? 4096 : 0;
    if (!sm2 && !bits) return Sw(0x6A80);
    const bool mOk = m == 3   ? kind == 2
                     : m == 1 ? sm2 && wrapped.empty()
                     : m == 2 ? sm2 && code == 8 && !wrapped.empty()
                     : m == 0 ? !(sm2 && (wrapped.empty() || code == 8))
                              : false;
    if (!mOk || (wrapFile == 0) != wrapped.empty() || (!sm2 && !xy.empty()) || (sm2 && !xy.empty() && xy.size() != 64))
        return Sw(0x6A80);
    if (pubId < fatrule::kPublicKeyBase || pubId >= fatrule::kPublicKeyBase + 0x100 ||
        privId < fatrule::kPrivateKeyBase || privId >= fatrule::kPrivateKeyBase + 0x100 || !files_.count(pubId) ||
        !files_.count(privId))
        return Sw(0x6A82);

    // The key material, unwrapped.
    Secret plain;
    if (wrapFile) {
        PKey wrap = KeyOf(wrapFile);
        const fatrule::SymmAlg* alg = fatrule::SymmAlgOf(static_cast<uint8_t>(code));
        if (!wrap) return Sw(0x6A88);
        Secret session;
        const bool unwrapped = EVP_PKEY_is_a(wrap.get(), "SM2") ? Sm2Decrypt(wrap.get(), wrapped, &session.b)
                                                                 : RsaDecryptPkcs1(wrap.get(), wrapped, &session.b);
        if (!alg || !unwrapped || session.b.size() != alg->key || enc.empty() || enc.size() % alg->block ||
            !fatrule::SymmCipher(*alg, false, false, session.b, nullptr, enc, &plain.b))
            return Sw(0x6A80);
        if (!sm2) {
            // PKCS#7 padding: n bytes of value n, 1 <= n <= the block size.
            const size_t pad = plain.b.back();
            bool padded = pad >= 1 && pad <= alg->block;
            for (size_t i = 0; padded && i < pad; i++) padded = plain.b[plain.b.size() - 1 - i] == pad;
            if (!padded) return Sw(0x6A80);
            plain.b.resize(plain.b.size() - pad);
        }
    } else {
        plain.b = enc;
    }
    PKey key;
    if (sm2) {
        const bool padded64 = plain.b.size() == 64 && std::all_of(plain.b.begin(), plain.b.begin() + 32,
                                                                  [](uint8_t x) { return x == 0; });
        if (plain.b.size() != 32 && !padded64) return Sw(0x6A80);
        key = Sm2FromPrivate(plain.b.data() + (padded64 ? 32 : 0));
        uint8_t pub[64];
        if (!key || !Sm2PublicXY(key.get(), pub) || (!xy.empty() && CRYPTO_memcmp(pub, xy.data(), 64) != 0))
            return Sw(0x6A80);
    } else {
        key = RsaFromPkcs1Der(plain.b);
        if (!key || static_cast<unsigned>(EVP_PKEY_get_bits(key.get())) != bits) return Sw(0x6A80);
    }
    Bytes pub;
    Secret priv;
    if (!KeyLayouts(key.get(), &pub, &priv.b)) return Sw(0x6A80);
    return WriteKeyFiles(pubId, privId, pub, priv.b);
}

// ---- 80 FB: the device signature in one command

Bytes FatCard::DeviceSignature(const Apdu& a) {
    if (a.p1 || a.p2) return Sw(0x6A86);
    Cursor c(a.data);
    Bytes request, host1, host2;
    if (!c.Item(0xC0, false, &request) || request.size() != 8 || !c.Item(0xC1, true, &host1) ||
        !c.Item(0xC2, false, &host2) || !c.End())
        return Sw(0x6700);
    if (!verified_[1]) return Sw(0x6982);
    const uint16_t file = Be16(&request[1]);
    const uint8_t code1 = request[3], code2 = request[4];
    uint16_t privId = 0;
    if (file >= fatrule::kPublicKeyBase && file < fatrule::kPublicKeyBase + 0x100)
        privId = static_cast<uint16_t>(file - fatrule::kPublicKeyBase + fatrule::kPrivateKeyBase);
    else if (file >= fatrule::kPrivateKeyBase && file < fatrule::kPrivateKeyBase + 0x100)
        privId = file;
    PKey key = KeyOf(privId);
    if (!key) return Sw(0x6A88);
    Bytes device;
    Put16(&device, set_.vendor);
    Put16(&device, set_.product);
    device.insert(device.end(), set_.serial.begin(), set_.serial.end());
    const size_t at = device.size();
    device.resize(at + 16);
    if (!RandomBytes(device.data() + at, 16)) return Sw(0x6F00);
    device.insert(device.end(), host1.begin(), host1.end());
    device.insert(device.end(), host2.begin(), host2.end());
    if (device.size() > 2048) return Sw(0x6700);
    auto sign = [&](uint8_t code) {
        const Bytes digest = DigestForCode(key.get(), code, device);
        return digest.empty() ? Bytes() : SignDigest(key.get(), code, digest);
    };
    const Bytes sig1 = sign(code1);
    const Bytes sig2 = code2 ? sign(code2) : Bytes();
    if (sig1.empty() || (code2 && sig2.empty())) return Sw(0x6A80);
    Bytes r;
    const Bytes* items[3] = {&sig1, &sig2, &device};
    for (uint8_t i = 0; i < 3; i++) {
        r.push_back(static_cast<uint8_t>(0xC0 + i));
        Put16(&r, items[i]->size());
        r.insert(r.end(), items[i]->begin(), items[i]->end());
    }
    return Ok(r);
}

// ---- 80 37 00..02: public keys of key files, plain or enciphered

Bytes FatCard::ExportPublicKeys(const Apdu& a) {
    if (a.p2) return Sw(0x6A86);
    const size_t prefix = a.p1 == 1 ? 17 : 0;
    if (a.data.size() < prefix + 2 || (a.data.size() - prefix) % 2) return Sw(0x6700);
    Bytes keys;
    for (size_t i = prefix; i < a.data.size(); i += 2) {
        auto f = files_.find(Be16(&a.data[i]));
        const size_t n = f == files_.end() || f->first < fatrule::kPublicKeyBase ||
                                 f->first >= fatrule::kPublicKeyBase + 0x100
                             ? 0
                             : PublicLayoutSize(f->second);
        if (!n) return Sw(0x6A88);
        keys.insert(keys.end(), f->second.begin(), f->second.begin() + static_cast<long>(n));
    }
    if (a.p1 == 0) return Ok(keys);
    const Bytes& deviceKey = pins_[2].key;
    if (deviceKey.size() != 16) return Sw(0x6A88);
    Secret k;
    k.b = deviceKey;
    if (a.p1 == 1) {
        Bytes h = Sm3(Bytes(a.data.begin(), a.data.begin() + 17));
        h.resize(16);
        if (!Sm4Ecb(true, deviceKey.data(), h, &k.b)) return Sw(0x6F00);
    }
    keys.push_back(0x80);
    keys.resize((keys.size() + 15) / 16 * 16, 0);
    Bytes out;
    if (!Sm4Ecb(true, k.b.data(), keys, &out)) return Sw(0x6F00);
    return Ok(out);
}

}  // namespace vt
