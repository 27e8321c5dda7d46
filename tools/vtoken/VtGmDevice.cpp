// Device commands: device information, label, random numbers, device
// authentication, media id, parameters, the device PIN and remote unblock;
// and the dispatch of the tagged commands (INS 33).
#include <openssl/crypto.h>

#include <algorithm>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

constexpr size_t kDevInfoSize = 288;
constexpr uint32_t kSymmCaps = 0x0000041C;   // 3DES (2 and 3 keys), AES, SM4
constexpr uint32_t kAsymCaps = 0x00030700;   // RSA, SM2 sign / exchange / encrypt
constexpr uint32_t kHashCaps = 0x00000007;   // SM3, SHA-1, SHA-256
constexpr uint32_t kDevAuthAlg = 0x00000400; // SM4
constexpr uint32_t kTotalSpace = 0x00100000;

void PutText(Bytes* r, size_t at, size_t width, const std::string& s) {
    memcpy(&(*r)[at], s.data(), std::min(width, s.size()));
}

void Be32At(Bytes* r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*r)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Be16At(Bytes* r, size_t at, uint16_t v) {
    (*r)[at] = static_cast<uint8_t>(v >> 8);
    (*r)[at + 1] = static_cast<uint8_t>(v);
}

// The device-authentication algorithm code in P2 by command-format version.
uint8_t Sm4AuthP2(uint8_t cosVersion) { return cosVersion < 2 ? 0x02 : 0x00; }

bool IsLongLength(uint8_t tag) { return tag == 0xE8 || tag == 0xED || tag == 0xEF || tag == 0xF7; }

}  // namespace

Bytes GmCard::DevInfo() const {
    Bytes r(kDevInfoSize, 0);
    r[0] = 1;  // record version 1.0
    PutText(&r, 4, 64, "Quorv");
    PutText(&r, 68, 64, "Quorv virtual token");
    PutText(&r, 132, 32, m_.label);
    PutText(&r, 164, 32, card_.serial());
    r[196] = m_.cosVersion;
    r[197] = m_.cosMinor;
    r[198] = 1;  // firmware 1.0
    r[199] = 0;
    Be32At(&r, 200, kSymmCaps);
    Be32At(&r, 204, kAsymCaps);
    Be32At(&r, 208, kHashCaps);
    Be32At(&r, 212, kDevAuthAlg);
    size_t used = 0;
    for (const GmApp& a : m_.apps)
        for (const GmFile& f : a.files) used += f.data.size();
    Be32At(&r, 216, kTotalSpace);
    Be32At(&r, 220, used > kTotalSpace ? 0 : static_cast<uint32_t>(kTotalSpace - used));
    Be16At(&r, 224, m_.maxData);
    Be16At(&r, 226, 2);  // a token
    Be16At(&r, 228, m_.fingerprintSensor ? 5 : 0);
    return r;
}

Bytes GmCard::DeviceInfo(GmCall&) { return Ok(DevInfo()); }

Bytes GmCard::SetLabel(GmCall& call) {
    const Apdu& a = call.a;
    if (a.data.empty() || a.data.size() > 32) return Sw(0x6700);
    m_.label.assign(a.data.begin(), a.data.end());
    m_.label.resize(strnlen(m_.label.c_str(), m_.label.size()));
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Random bytes; they are also the next challenge.
Bytes GmCard::Random(GmCall& call) {
    const Apdu& a = call.a;
    size_t n = a.le == 65536 ? 0 : a.le;  // E0 form: Le 0000 asks for nothing
    if (!a.data.empty() || n > std::max<size_t>(m_.maxData, 2048)) return Sw(0x6700);
    Bytes r(n);
    if (n && !RandomBytes(r.data(), n)) return Sw(0x6F00);
    challenge_.assign(r.begin(), r.begin() + static_cast<long>(std::min<size_t>(n, 16)));
    return Ok(r);
}

// Device authentication: SM4-ECB of the zero-padded challenge.
Bytes GmCard::DeviceAuth(GmCall& call) {
    const Apdu& a = call.a;
    FlagPlain(a, call.ctx, "device authentication data");
    Bytes c = TakeChallenge();
    if (a.p2 != Sm4AuthP2(m_.cosVersion)) return Sw(0x6A86);
    if (a.data.size() != 16) return Sw(0x6700);
    if (c.empty()) return Sw(0x6985);
    c.resize(16, 0);
    Bytes expect;
    if (!Sm4Ecb(true, m_.devAuthKey.data(), c, &expect)) return Sw(0x6F00);
    devAuthed_ = CRYPTO_memcmp(expect.data(), a.data.data(), 16) == 0;
    return devAuthed_ ? Sw(0x9000) : Sw(0x6300);
}

// Change the device-authentication key.
Bytes GmCard::ChangeDeviceKey(GmCall& call) {
    const Apdu& a = call.a;
    FlagPlain(a, call.ctx, "a device-authentication key");
    if (!devAuthed_) return Sw(0x6982);
    Bytes key;
    if (a.cla == 0x80 && a.p2 == 0xFF) {  // short form: the new key itself
        key = a.data;
    } else {  // a cryptogram under the old key, then a 4-byte MAC over header and cryptogram
        if (a.p2 != Sm4AuthP2(m_.cosVersion)) return Sw(0x6A86);
        const size_t f = a.data.size() < 4 ? 0 : a.data.size() - 4;
        if (f == 0 || f % 16 != 0 || a.data.size() > 0xFF) return Sw(0x6700);
        Bytes c = TakeChallenge();
        if (c.size() < 8) return Sw(0x6985);
        uint8_t iv[16] = {};
        memcpy(iv, c.data(), 8);
        // The MAC covers the header as sent (extended Lc) and the cryptogram.
        // Sized once and filled in place: GCC 12 misreads an insert after a 7-byte list.
        Bytes mac(7 + f);
        const uint8_t header[7] = {a.cla, a.ins, a.p1, a.p2, 0x00, 0x00, static_cast<uint8_t>(a.data.size())};
        memcpy(mac.data(), header, sizeof header);
        memcpy(mac.data() + sizeof header, a.data.data(), f);
        if (Sm4Mac4(m_.devAuthKey.data(), iv, mac) != Bytes(a.data.begin() + static_cast<long>(f), a.data.end()))
            return Sw(0x6988);
        // The plaintext: the key's length (low byte first), the key, ISO/IEC 9797-1 padding 2.
        Bytes plain;
        if (!Sm4Ecb(false, m_.devAuthKey.data(), Bytes(a.data.begin(), a.data.begin() + static_cast<long>(f)),
                    &plain) ||
            plain.size() != f)
            return Sw(0x6F00);
        const size_t len = plain[0] | static_cast<size_t>(plain[1]) << 8;
        bool padded = 2 + len < f && plain[2 + len] == 0x80 && (2 + len + 1 + 15) / 16 * 16 == f;
        for (size_t i = 2 + len + 1; padded && i < f; ++i) padded = plain[i] == 0;
        if (padded) key.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(len));
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!padded) return Sw(0x6A80);
    }
    if (key.size() != 16) return Sw(0x6700);
    m_.devAuthKey = key;
    OPENSSL_cleanse(key.data(), key.size());
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Remote unblock.  80 3B 02: the card answers a 16-byte challenge (C0) and a
// one-time SM2 public key (C1: u32 bits, X, Y, 64 zero bytes).  80 3B 03: C1
// holds SM4-ECB under the SO PIN key of that challenge (the remote side
// knows the SO PIN), C2 the new user PIN enciphered with SM2 to the one-time
// key.  A one-time key serves one attempt.
Bytes GmCard::RemoteUnblock(GmCall& call) {
    const Apdu& a = call.a;
    Field f(a.data);
    if (f.U8() != 0xC0 || f.U16() != 4) return Sw(0x6A80);
    GmApp* app = AppById(f.U16());
    f.U16();
    if (!f.ok) return Sw(0x6700);
    if (!app) return Sw(0x6A88);
    if (f.U8() != 0xC1) return Sw(0x6A80);
    Bytes c1 = f.Take(f.U16());
    if (!f.ok) return Sw(0x6700);
    if (a.p1 == 0x02) {
        Remote r;
        r.challenge.resize(16);
        PKey k = Sm2Generate();
        uint8_t xy[64];
        if (!k || !RandomBytes(r.challenge.data(), 16) || !Sm2PublicXY(k.get(), xy)) return Sw(0x6F00);
        r.priv = PrivateDer(k.get());
        Bytes out = {0xC0, 0x00, 0x10};
        out.insert(out.end(), r.challenge.begin(), r.challenge.end());
        out.insert(out.end(), {0xC1, 0x00, 0x84});
        Put32(&out, 256);
        out.insert(out.end(), xy, xy + 64);
        out.resize(out.size() + 64, 0);
        remote_[app->id] = std::move(r);
        return Ok(out);
    }
    if (a.p1 != 0x03) return Sw(0x6A86);
    if (f.U8() != 0xC2) return Sw(0x6A80);
    Bytes c2 = f.Take(f.U16());
    if (!f.End()) return Sw(0x6700);
    auto it = remote_.find(app->id);
    if (it == remote_.end()) return Sw(0x6985);
    Remote r = std::move(it->second);
    remote_.erase(it);
    if (app->so.left == 0) return Sw(0x6983);
    Bytes expect;
    if (!Sm4Ecb(true, app->so.key, r.challenge, &expect)) return Sw(0x6F00);
    if (c1.size() != 16 || CRYPTO_memcmp(expect.data(), c1.data(), 16) != 0) return Sw(PinAnswerFail(app->so));
    PKey k = KeyFromPrivateDer(r.priv);
    Bytes pin;
    if (!k || !Sm2Decrypt(k.get(), c2, &pin) || pin.empty() || pin.size() > 64) return Sw(0x6A80);
    Bytes key = PinKey(pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    memcpy(app->user.key, key.data(), 16);
    app->user.left = app->user.maxTries;
    app->user.isDefault = 0;
    app->so.left = app->so.maxTries;
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Device PIN proofs: E1 (verify: SM4-ECB under the PIN key of the challenge
// and 8 zero bytes) and E2 (change: the new PIN key enciphered under the old
// one, then a 4-byte MAC over that ciphertext with the challenge as IV).
Bytes GmCard::DevicePinProof(uint8_t tag, const Bytes& v) {
    Bytes c = TakeChallenge();
    if ((tag == 0xE1 && v.size() != 16) || (tag == 0xE2 && v.size() != 20)) return Sw(0x6700);
    if (c.size() < 8) return Sw(0x6985);
    if (m_.devPin.left == 0) return Sw(0x6983);
    if (tag == 0xE1) {
        Bytes block(c.begin(), c.begin() + 8), expect;
        block.resize(16, 0);
        if (!Sm4Ecb(true, m_.devPin.key, block, &expect)) return Sw(0x6F00);
        if (CRYPTO_memcmp(expect.data(), v.data(), 16) != 0) return Sw(PinAnswerFail(m_.devPin));
        m_.devPin.left = m_.devPin.maxTries;
        return Save() ? Sw(0x9000) : Sw(0x6581);
    }
    uint8_t iv[16] = {};
    memcpy(iv, c.data(), 8);
    Bytes cipher(v.begin(), v.begin() + 16);
    if (Sm4Mac4(m_.devPin.key, iv, cipher) != Bytes(v.begin() + 16, v.end())) return Sw(PinAnswerFail(m_.devPin));
    Bytes key;
    if (!Sm4Ecb(false, m_.devPin.key, cipher, &key)) return Sw(0x6F00);
    memcpy(m_.devPin.key, key.data(), 16);
    OPENSSL_cleanse(key.data(), key.size());
    m_.devPin.left = m_.devPin.maxTries;
    m_.devPin.isDefault = 0;
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// INS 33: one TLV per command, the tag selects the function.
Bytes GmCard::Tagged(GmCall& call) {
    const Apdu& a = call.a;
    const CommandContext& ctx = call.ctx;
    if (a.p1 || a.p2) return Sw(0x6A86);
    Field f(a.data);
    uint8_t tag = f.U8();
    size_t len = IsLongLength(tag) ? f.U16() : f.U8();
    if (!f.ok) return Sw(0x6700);
    Bytes v = f.Rest();
    if (v.size() != len) return Sw(0x6700);
    switch (tag) {
    case 0xD0:  // media id
        if (v.empty() || v.size() > 57) return Sw(0x6700);
        m_.mediaId.assign(v.begin(), v.end());
        return Save() ? Sw(0x9000) : Sw(0x6581);
    case 0xD1: {  // a device value: the media id (the request's zero bytes give its room)
        size_t m = std::min(v.size(), m_.mediaId.size());
        Bytes out = {0xD1, static_cast<uint8_t>(m)};
        out.insert(out.end(), m_.mediaId.begin(), m_.mediaId.begin() + static_cast<long>(m));
        return Ok(out);
    }
    case 0xE0:  // parameter data; E0 00 is the parameter command, which resets them
        m_.params = v;
        return Save() ? Sw(0x9000) : Sw(0x6581);
    case 0xE1:
    case 0xE2:
        FlagPlain(a, ctx, "a device PIN proof");
        return DevicePinProof(tag, v);
    case 0xE3: {  // device PIN information: E3 03, maximum, remaining, default flag
        if (v.size() != 4) return Sw(0x6700);
        return Ok(Bytes{0xE3, 0x03, m_.devPin.maxTries, m_.devPin.left, m_.devPin.isDefault});
    }
    case 0xE4: {
        FlagPlain(a, ctx, "PINs");
        if (v.size() != 88) return Sw(0x6700);
        Field w(v, 80);
        uint32_t e1 = w.U32(), e2 = w.U32();
        return CreateApp(v.data(), true, e1, e2);
    }
    case 0xE5: case 0xE6: case 0xE7: case 0xE8: case 0xE9:
        return Objects(tag, v);
    case 0xEA:
        return GenKeyTlv(v);
    case 0xEB: case 0xEC:
        return Objects(tag, v);
    case 0xED:
        return PrivateKeyOp(v);
    case 0xEF:
        FlagPlain(a, ctx, "key material");
        return ImportKey(v);
    case 0xF7: {
        FlagPlain(a, ctx, "a session key");
        Field w(v);
        uint16_t app = w.U16(), cnt = w.U16();
        uint32_t code = w.U32();
        Bytes key = w.Take(w.U16());
        if (!w.End()) return Sw(0x6700);
        return SetSymmKey(app, cnt, code, key);
    }
    default:
        return Sw(0x6A86);
    }
}

}  // namespace vt
