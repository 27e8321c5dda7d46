// The FAT card's PINs, device authentication and key writes (rules in
// fatrule, VtFat.h).
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "VtFat.h"
#include "VtFatCrypto.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

// Flips each bit, so 0F becomes F0. The PIN recipes append the result to 8 challenge bytes to get
// 16, the length of a session key or of one SM4 block.
Bytes Complement(const uint8_t* p, size_t n) {
    Bytes r(p, p + n);
    for (uint8_t& b : r) b = static_cast<uint8_t>(~b);
    return r;
}

// Sizes are compared first, so CRYPTO_memcmp never reads past the shorter buffer. Its running time
// does not depend on where the bytes differ, which matters for MACs and proofs.
bool Equal(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wipes the bytes it holds when it goes.
struct Secret {
    Bytes b;
    // Runs on early returns too, so a method that refuses half way needs no wiping of its own.
    // Copies taken into plain Bytes are not covered.
    ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

// The two items of the remote commands: C0 L(2) c0, then C1 L(2) c1, and
// nothing after them.
bool TwoItems(const Bytes& d, Bytes* c0, Bytes* c1) {
    // Walks the data with one offset. For C0 00 02 AA BB C1 00 01 CC the first item has n = 2 and
    // moves it to 5, the second has n = 1 and moves it to 9, the size. An item of length 0 passes
    // here, so callers check for the sizes they need.
    size_t at = 0;
    for (Bytes* item : {c0, c1}) {
        const uint8_t tag = item == c0 ? 0xC0 : 0xC1;
        // Tag and length must be inside the data before they are read; the next check does the
        // same for the value.
        if (at + 3 > d.size() || d[at] != tag) return false;
        const size_t n = Be16(&d[at + 1]);
        if (at + 3 + n > d.size()) return false;
        item->assign(d.begin() + static_cast<long>(at + 3), d.begin() + static_cast<long>(at + 3 + n));
        at += 3 + n;
    }
    return at == d.size();
}

}  // namespace

void FatCard::PlainSecret(const Apdu& a, const CommandContext& ctx) {
    // A nonzero session id means the command came through the secure channel. Otherwise it is
    // counted and logged, but not refused here.
    if (ctx.sessionId) return;
    plainSecrets_++;
    fprintf(stderr, "vtoken: card %s: %02X %02X %02X %02X carried secret material outside the secure channel\n",
            card_.serial().c_str(), a.cla, a.ins, a.p1, a.p2);
}

// A challenge serves one command: it is gone after this call whether or not it was long enough. A
// longer one is accepted and its first n bytes are used, so 16 random bytes also satisfy a command
// that needs 8.
bool FatCard::TakeChallenge(size_t n, Bytes* r) {
    if (challenge_.size() < n) {
        challenge_.clear();
        return false;
    }
    r->assign(challenge_.begin(), challenge_.begin() + static_cast<long>(n));
    // Wiped before clear(), which only sets the size to 0 and leaves the bytes in memory.
    OPENSSL_cleanse(challenge_.data(), challenge_.size());
    challenge_.clear();
    return true;
}

// 00 84 00 00 Le: Le random bytes (8 to 2048), kept as the challenge.
Bytes FatCard::Challenge(const Apdu& a) {
    if (a.p1 || a.p2) return Sw(0x6A86);
    // An Le of 0 or above 2048 is refused. Whether the challenge is long enough for its use is
    // decided later, by the n that TakeChallenge is given.
    if (!a.data.empty() || a.le == 0 || a.le > 2048) return Sw(0x6700);
    Bytes r(a.le);
    if (!RandomBytes(r.data(), r.size())) return Sw(0x6F00);
    // Kept before the status bytes are appended, so that 90 00 does not become part of the
    // challenge.
    challenge_ = r;
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

Bytes FatCard::WrongPin(uint8_t ref) {
    Pin& p = pins_[ref];
    verified_[ref] = false;
    // The counter stops at 0 instead of wrapping to 255. With 3 tries left the answer is 63C2. The
    // new count goes to the state before the answer, so a restart does not give the try back.
    if (p.left) p.left--;
    SavePins();
    return Sw(static_cast<uint16_t>(0x63C0 | p.left));
}

// 80 82 00 ref (1, 3: 8 bytes, or as the verify form says; 2: 32 bytes)
// and 00 82 00 04 (16 bytes).
Bytes FatCard::Verify(const Apdu& a) {
    using fatrule::VerifyForm;
    const uint8_t ref = a.p2;
    const bool slot7 = ref == 1 || ref == 3;
    // The selectable forms touch references 1 and 3 only; 2 and 4 keep their own fixed
    // computations below.
    const VerifyForm form = slot7 ? verifyForm_ : VerifyForm::kStandard;
    // Reference 4 and the DES form need class 00, the others a class other than 00. The != below
    // refuses a mismatch: reference 1 in standard form with class 80 compares false with false and
    // passes.
    const bool extClass = ref == 4 || form == VerifyForm::kDes;
    if (a.p1 != 0 || ref < 1 || ref > 4 || extClass != (a.cla == 0x00)) return Sw(0x6A86);
    const size_t want = ref == 2 ? 32 : ref == 4 ? 16 : form == VerifyForm::kSm4 ? 16 : 8;
    if (a.data.size() != want) return Sw(0x6700);
    Pin& p = pins_[ref];
    // This refusal and those around it come before TakeChallenge, so a command with a wrong
    // length, no key or no tries left does not use up the challenge.
    if (p.key.size() != 16) return Sw(0x6A88);
    if (p.left == 0) return Sw(0x6983);
    Secret r;
    // The DES form and reference 4 encipher 8 challenge bytes; the others, reference 2 included,
    // work on 16.
    if (!TakeChallenge(ref == 4 || form == VerifyForm::kDes ? 8 : 16, &r.b)) return Sw(0x6985);
    Secret expect, sk;
    bool ok = false;
    if (slot7 && form == VerifyForm::kSm4) {
        // Both halves doubled with their complements: whole SM4 blocks.
        Bytes q(r.b.begin() + 8, r.b.end()), nq = Complement(q.data(), 8);
        q.insert(q.end(), nq.begin(), nq.end());
        Bytes block(r.b.begin(), r.b.begin() + 8), nb = Complement(r.b.data(), 8);
        block.insert(block.end(), nb.begin(), nb.end());
        // The second half of the challenge gives a session key under the PIN key, and the first
        // half enciphered under that key is the proof. If the first step fails, && keeps the
        // unfinished key from being used.
        ok = Sm4Ecb(true, p.key.data(), q, &sk.b) && Sm4Ecb(true, sk.b.data(), block, &expect.b);
    } else if (slot7 && form == VerifyForm::kDes) {
        // No session key here: the 8-byte challenge is enciphered directly under the PIN key and
        // gives the 8-byte proof.
        ok = Des2Ecb(true, p.key, r.b, &expect.b);
    } else if (slot7) {
        Bytes q(r.b.begin() + 8, r.b.end());
        Bytes nq = Complement(q.data(), 8);
        q.insert(q.end(), nq.begin(), nq.end());
        // Same two steps as the SM4 form, but the first half already fills one 8-byte DES block,
        // so only the key half needs its complement.
        ok = Des2Ecb(true, p.key, q, &sk.b) && Des2Ecb(true, sk.b, Bytes(r.b.begin(), r.b.begin() + 8), &expect.b);
    } else if (ref == 2) {
        // The proof is R in the first half of what the PIN key deciphers.
        Secret plain;
        // This goes the other way round: the host's 32 bytes are deciphered and only the first 16
        // compared. The size test must stay ahead of the comparison, which reads 16 bytes.
        ok = Sm4Ecb(false, p.key.data(), a.data, &plain.b) && plain.b.size() == 32 &&
             CRYPTO_memcmp(plain.b.data(), r.b.data(), 16) == 0;
        // The proof has passed by now; copying the data lets the common comparison below succeed
        // for this branch too.
        if (ok) expect.b = a.data;
    } else {
        Bytes block = r.b;
        // The 8-byte challenge is filled with zeros to one 16-byte SM4 block.
        block.resize(16, 0);
        ok = Sm4Ecb(true, p.key.data(), block, &expect.b);
    }
    // A cipher step that fails is treated like a wrong proof and also costs a try.
    if (!ok || !Equal(expect.b, a.data)) return WrongPin(ref);
    p.left = p.max;
    verified_[ref] = true;
    // This flag is what ChangeDevAuthKey asks for; ExternalAuth can set it as well.
    if (ref == 4) extAuthed_ = true;
    return SavePins() ? Sw(0x9000) : Sw(0x6581);
}

// 80 24 00 ref 14 (34 in the SM3 form): the new key enciphered, and its MAC,
// by the change form's recipe.
Bytes FatCard::ChangePin(const Apdu& a) {
    if (a.p1 != 0) return Sw(0x6A86);
    // The reference is checked in ChangePinBy, because Remote arrives there with a reference of
    // its own.
    return ChangePinBy(a.p2, a.data);
}

// The change cryptogram E || MAC for reference ref, over the last challenge,
// by the change form's recipe.
Bytes FatCard::ChangePinBy(uint8_t ref, const Bytes& data) {
    using fatrule::ChangeForm;
    if (ref < 1 || ref > 3) return Sw(0x6A86);
    const ChangeForm form = changeForm_;
    // The SM3 form carries a 16-byte key and its 32-byte digest, 48 in all; the others carry the
    // key alone. With the 4-byte MAC the data is 52 (34 hex) or 20 (14 hex) bytes.
    const size_t cryptogram = form == ChangeForm::kSm4Sm3 ? 48 : 16;
    if (data.size() != cryptogram + 4) return Sw(0x6700);
    Pin& p = pins_[ref];
    if (p.key.size() != 16) return Sw(0x6A88);
    if (p.left == 0) return Sw(0x6983);
    Secret r, sk, fresh;
    if (!TakeChallenge(8, &r.b)) return Sw(0x6985);
    // q is the challenge followed by its complement. It is the input for the session key, and in
    // the XOR form also the mask over the new key.
    Bytes q = r.b, nq = Complement(r.b.data(), 8);
    q.insert(q.end(), nq.begin(), nq.end());
    const Bytes e(data.begin(), data.begin() + static_cast<long>(cryptogram)),
        mac(data.begin() + static_cast<long>(cryptogram), data.end());
    bool ok = false;
    if (form == ChangeForm::kSm4 || form == ChangeForm::kSm4Sm3) {
        // The SM4 MAC takes a 16-byte start value: the 8 challenge bytes, then zeros. RetailMac4
        // below is given the 8 bytes as they are.
        uint8_t iv[16] = {};
        memcpy(iv, r.b.data(), 8);
        Secret plain;
        // The order matters: session key, then MAC, then deciphering. A cryptogram whose MAC is
        // wrong is never deciphered.
        ok = Sm4Ecb(true, p.key.data(), q, &sk.b) && Equal(Sm4Mac4(sk.b.data(), iv, e), mac) &&
             Sm4Ecb(false, sk.b.data(), e, &plain.b) && plain.b.size() == cryptogram;
        // The digest behind the key must match the key just deciphered, a second check after the
        // MAC. Both ranges rely on the 48 bytes tested above.
        if (ok && form == ChangeForm::kSm4Sm3)
            ok = Equal(DigestByCode(0x01, Bytes(plain.b.begin(), plain.b.begin() + 16)),
                       Bytes(plain.b.begin() + 16, plain.b.end()));
        if (ok) fresh.b.assign(plain.b.begin(), plain.b.begin() + 16);
    } else if (form == ChangeForm::kPlain) {
        // The PIN key itself serves for the MAC and the cipher; q is not used.
        ok = Equal(RetailMac4(p.key, r.b.data(), e), mac) && Des2Ecb(false, p.key, e, &fresh.b);
    } else {
        ok = Des2Ecb(true, p.key, q, &sk.b) && Equal(RetailMac4(sk.b, r.b.data(), e), mac) &&
             Des2Ecb(false, sk.b, e, &fresh.b);
        // What was deciphered is still masked. If the first challenge byte is 5A, byte 0 is XORed
        // with 5A and byte 8 with its complement A5.
        if (ok && form == ChangeForm::kXor)
            for (size_t i = 0; i < 16; ++i) fresh.b[i] ^= q[i];
    }
    // A bad MAC costs the reference a try just as a wrong proof in Verify does, so both commands
    // share one counter.
    if (!ok) return WrongPin(ref);
    p.key = fresh.b;
    p.left = p.max;
    // Bit 0 records that the key was replaced; SetPins clears it and PinInfo reports it.
    p.state |= 1;
    verified_[ref] = true;
    return SavePins() ? Sw(0x9000) : Sw(0x6581);
}

// 80 3B 00 00 Le: the remote-authentication parameters, Le fresh random
// bytes (8 to 256) kept as the challenge, as GET CHALLENGE keeps its own.
// 80 3B 01 ref: C0 L(2) the issuer's authorisation, C1 L(2) the change
// cryptogram of 80 24, checked and run as 80 24 runs it.
Bytes FatCard::Remote(const Apdu& a) {
    if (a.p1 == 0x00) {
        if (a.p2 != 0) return Sw(0x6A86);
        // A narrower range than Challenge's own is checked first; with P1, P2 and the data already
        // settled, the copied command then passes Challenge's checks.
        if (!a.data.empty() || a.le < 8 || a.le > 256) return Sw(0x6700);
        Apdu challenge = a;
        challenge.ins = 0x84;
        return Challenge(challenge);
    }
    if (a.p1 != 0x01) return Sw(0x6A86);
    Bytes authorisation;
    Secret cryptogram;
    // Only the form of the two items is judged here. The cryptogram's length is left to
    // ChangePinBy, which answers 6700 for a wrong one.
    if (!TwoItems(a.data, &authorisation, &cryptogram.b) || authorisation.empty()) return Sw(0x6A80);
    return ChangePinBy(a.p2, cryptogram.b);
}

// 80 12 00 08 10: the new device-authentication key in plain; 84 12 00 08
// Lc: enciphered under the old key with a MAC (fatrule).  Both after device
// authentication.
Bytes FatCard::ChangeDevAuthKey(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0x08) return Sw(0x6A86);
    if (!extAuthed_) return Sw(0x6982);
    Secret key;
    if (a.cla == 0x80) {
        if (a.data.size() != 16) return Sw(0x6A80);
        key.b = a.data;
    } else {
        // f is the cryptogram's length without the 4-byte MAC, or 0 for data too short to hold
        // one. For 36 bytes it is 32, two SM4 blocks. The limit of FF lets the size fit the single
        // Lc byte in the MAC input.
        const size_t f = a.data.size() < 4 ? 0 : a.data.size() - 4;
        if (f == 0 || f % 16 || a.data.size() > 0xFF) return Sw(0x6700);
        Secret r;
        if (!TakeChallenge(8, &r.b)) return Sw(0x6985);
        const Bytes& old = pins_[4].key;
        uint8_t iv[16] = {};
        memcpy(iv, r.b.data(), 8);
        // The MAC covers the header as an extended one (00 00 Lc) and the cryptogram.
        Bytes mac{a.cla, a.ins, a.p1, a.p2, 0x00, 0x00, static_cast<uint8_t>(a.data.size())};
        mac.reserve(mac.size() + f);
        mac.insert(mac.end(), a.data.begin(), a.data.begin() + static_cast<long>(f));
        // A wrong MAC answers 6988 and, unlike WrongPin, leaves the counter of reference 4 alone.
        if (old.size() != 16 || !Equal(Sm4Mac4(old.data(), iv, mac), Bytes(a.data.begin() + static_cast<long>(f), a.data.end())))
            return Sw(0x6988);
        // The plaintext: the key's length (low byte first), the key, 80 and zeros.
        Secret plain;
        if (!Sm4Ecb(false, old.data(), Bytes(a.data.begin(), a.data.begin() + static_cast<long>(f)), &plain.b) ||
            plain.b.size() != f)
            return Sw(0x6F00);
        const size_t len = plain.b[0] | static_cast<size_t>(plain.b[1]) << 8;
        // For a 16-byte key, 2 + 16 + 1 = 19 bytes round up to 32, so f must be 32; an extra block
        // of zeros is refused. The first test keeps the index of the 80 byte inside the plaintext.
        bool padded = 2 + len < f && plain.b[2 + len] == 0x80 && (2 + len + 1 + 15) / 16 * 16 == f;
        for (size_t i = 2 + len + 1; padded && i < f; ++i) padded = plain.b[i] == 0;
        if (!padded || len != 16) return Sw(0x6A80);
        key.b.assign(plain.b.begin() + 2, plain.b.begin() + 18);
    }
    pins_[4].key = key.b;
    // A new key starts with full tries, so this also lifts a block on reference 4.
    pins_[4].left = pins_[4].max;
    pins_[4].state |= 1;
    return SavePins() ? Sw(0x9000) : Sw(0x6581);
}

// 80 2C 83 81 14: the new user key under the SO key, and its MAC.  80 2C 01
// is the remote unblock.
Bytes FatCard::Unblock(const Apdu& a) {
    if (a.p1 == 0x01) return RemoteUnblock(a);
    if (a.p1 != 0x83 || a.p2 != 0x81) return Sw(0x6A86);
    if (a.data.size() != 20) return Sw(0x6700);
    Pin& so = pins_[3];
    if (so.key.size() != 16) return Sw(0x6A88);
    // Only the SO counter is tested. The user's may be 0, since replacing a blocked user PIN is
    // what this command does.
    if (so.left == 0) return Sw(0x6983);
    Secret r, fresh;
    if (!TakeChallenge(16, &r.b)) return Sw(0x6985);
    const Bytes c(a.data.begin(), a.data.begin() + 16), mac(a.data.begin() + 16, a.data.end());
    // A failure costs the SO a try, as it is the SO key that is being proved.
    if (!Equal(RetailMac4(so.key, r.b.data(), c), mac) || !Des2Ecb(false, so.key, c, &fresh.b)) return WrongPin(3);
    so.left = so.max;
    Pin& user = pins_[1];
    user.key = fresh.b;
    user.left = user.max;
    user.state |= 1;
    return SavePins() ? Sw(0x9000) : Sw(0x6581);
}

// ---- remote operations under the issuer's signature

// The issuer's signature rs over the last challenge and the card serial, by
// the code's hash; 0 when it verifies (the challenge out), else the status.
uint16_t FatCard::CheckIssuer(uint8_t code, const Bytes& rs, Bytes* challenge) {
    // The checks up to TakeChallenge leave the challenge in place for another attempt; from there
    // on it is spent, even when the signature turns out wrong.
    if (code != 6 && code != 7) return 0x6A86;
    if (issuerKey_.size() != 64) return 0x6A88;
    if (rs.size() != 64) return 0x6A80;
    if (!TakeChallenge(16, challenge)) return 0x6985;
    // The signed message is challenge || serial, so a signature holds for one card and one
    // challenge.
    Bytes m = *challenge;
    m.insert(m.end(), set_.serial.begin(), set_.serial.end());
    PKey issuer = Sm2FromPublic(issuerKey_.data());
    if (!issuer) return 0x6F00;
    Bytes digest;
    if (code == 6) {
        const std::string id = fatrule::kDefaultSm2Id;
        // Code 6 follows the SM2 signature scheme: Z, made from the signer's ID and public key,
        // goes in front of the message before hashing. Code 7 hashes the message alone.
        Bytes zm = Sm2Z(Bytes(id.begin(), id.end()), issuerKey_.data());
        zm.insert(zm.end(), m.begin(), m.end());
        digest = DigestByCode(0x01, zm);
    } else {
        digest = DigestByCode(0x03, m);
    }
    // The size test also catches a digest that could not be made; it gets the same status as a bad
    // signature.
    if (digest.size() != 32 || !Sm2VerifyDigest(issuer.get(), digest, rs.data())) return 0x6982;
    return 0;
}

// 80 2C 01 code Lc, C0 L(2) r || s, C1 L(2) C || MAC4.
Bytes FatCard::RemoteUnblock(const Apdu& a) {
    Bytes rs;
    Secret sealed;  // C || MAC4
    // 16 bytes of cryptogram and 4 of MAC. Malformed data is refused before CheckIssuer and so
    // does not spend the challenge.
    if (!TwoItems(a.data, &rs, &sealed.b) || sealed.b.size() != 20) return Sw(0x6A80);
    Secret r, fresh;
    // The challenge that the issuer signed comes back in r and also starts the MAC below, which
    // ties the sealed key to this authorisation.
    if (uint16_t sw = CheckIssuer(a.p2, rs, &r.b)) return Sw(sw);
    const std::string def = fatrule::kDefaultUserPin;
    Secret k;
    // The transport key comes from the default user PIN and the serial, not from the present user
    // key, so it works whatever the PIN was changed to.
    k.b = FatPinKey(Bytes(def.begin(), def.end()), set_.serial);
    const Bytes c(sealed.b.begin(), sealed.b.begin() + 16), mac(sealed.b.begin() + 16, sealed.b.end());
    if (!Equal(RetailMac4(k.b, r.b.data(), c), mac)) return Sw(0x6988);
    if (!Des2Ecb(false, k.b, c, &fresh.b)) return Sw(0x6F00);
    Pin& user = pins_[1];
    user.key = fresh.b;
    user.left = user.max;
    user.state |= 1;
    // A login made with the old PIN ends; the user has to verify with the new one.
    verified_[1] = false;
    return SavePins() ? Sw(0x9000) : Sw(0x6581);
}

// Item 88 with 3E 5F, code, r || s: the format an issuer authorised.
Bytes FatCard::RemoteFormat(const uint8_t* v, size_t len, const CommandContext& ctx) {
    // Three leading bytes and a 64-byte signature. The third is the hash code, which CheckIssuer
    // judges.
    if (len != 3 + 64) return Sw(0x6700);
    Secret r;
    if (uint16_t sw = CheckIssuer(v[2], Bytes(v + 3, v + len), &r.b)) return Sw(sw);
    return CardFormat({}, ctx);
}

bool FatCard::SetPinForm(const std::string& name, std::string* err) {
    using fatrule::ChangeForm;
    using fatrule::VerifyForm;
    // Two enum types share the form column as plain bytes; the verify flag tells which of them a
    // row is cast back to.
    static const struct {
        const char* name;
        bool verify;
        uint8_t form;
    } kForms[] = {
        {"verify-sm4", true, static_cast<uint8_t>(VerifyForm::kSm4)},
        {"verify-des", true, static_cast<uint8_t>(VerifyForm::kDes)},
        {"change-xor", false, static_cast<uint8_t>(ChangeForm::kXor)},
        {"change-plain", false, static_cast<uint8_t>(ChangeForm::kPlain)},
        {"change-sm4", false, static_cast<uint8_t>(ChangeForm::kSm4)},
        {"change-sm4-sm3", false, static_cast<uint8_t>(ChangeForm::kSm4Sm3)},
    };
    // "standard" resets both forms, while the other names change just one: verify-sm4 followed by
    // change-xor leaves both in force.
    if (name == "standard") {
        verifyForm_ = VerifyForm::kStandard;
        changeForm_ = ChangeForm::kStandard;
    } else {
        bool known = false;
        for (const auto& f : kForms) {
            if (name != f.name) continue;
            known = true;
            if (f.verify)
                verifyForm_ = static_cast<VerifyForm>(f.form);
            else
                changeForm_ = static_cast<ChangeForm>(f.form);
        }
        if (!known) {
            *err = "pin-form takes standard, verify-sm4, verify-des, change-xor, change-plain, change-sm4 or "
                   "change-sm4-sm3";
            return false;
        }
    }
    // Two bytes, the verify form first; LoadPinForms reads them in this order.
    card_.state().Set("fat.pin_form",
                      Hex(Bytes{static_cast<uint8_t>(verifyForm_), static_cast<uint8_t>(changeForm_)}));
    if (!card_.SaveState()) {
        *err = "cannot save the card state";
        return false;
    }
    return true;
}

bool FatCard::SetIssuerKey(const std::string& hex, std::string* err) {
    Bytes key;
    // An empty key is accepted and means no issuer, after which CheckIssuer answers 6A88.
    // Sm2FromPublic is reached only with 64 bytes to read.
    if (!FromHex(hex, &key) || (key.size() != 64 && !key.empty()) || (!key.empty() && !Sm2FromPublic(key.data()))) {
        *err = "remote-issuer-key takes X || Y of an SM2 public key, 128 hex digits (empty: none)";
        return false;
    }
    issuerKey_ = key;
    card_.state().Set("fat.issuer", Hex(key));
    if (!card_.SaveState()) {
        *err = "cannot save the card state";
        return false;
    }
    return true;
}

void FatCard::LoadPinForms() {
    Bytes f;
    // Both bytes are range-checked before the cast to an enum, and a bad or missing value leaves
    // the forms as they were. A form numbered above these limits needs them raised.
    if (FromHex(card_.state().Get("fat.pin_form"), &f) && f.size() == 2 &&
        f[0] <= static_cast<uint8_t>(fatrule::VerifyForm::kDes) &&
        f[1] <= static_cast<uint8_t>(fatrule::ChangeForm::kSm4Sm3)) {
        verifyForm_ = static_cast<fatrule::VerifyForm>(f[0]);
        changeForm_ = static_cast<fatrule::ChangeForm>(f[1]);
    }
    Bytes k;
    if (FromHex(card_.state().Get("fat.issuer"), &k) && k.size() == 64) issuerKey_ = k;
}

// 86 08 C: C = 3DES-ECB(external-authentication key, 8-byte challenge).
Bytes FatCard::ExternalAuth(const Bytes& c) {
    Secret r, expect;
    if (c.size() != 8) return Sw(0x6700);
    if (!TakeChallenge(8, &r.b)) return Sw(0x6985);
    if (!Des2Ecb(true, extAuthKey_, r.b, &expect.b) || !Equal(expect.b, c)) {
        // A wrong cryptogram also takes back an earlier authentication. The refusals above for a
        // bad length or a missing challenge do not.
        extAuthed_ = false;
        return Sw(0x6300);
    }
    extAuthed_ = true;
    return Sw(0x9000);
}

// 84 D4 00 00 Lc: the key record enciphered, then MAC4 over header and cipher.
Bytes FatCard::WriteKey(const Apdu& a) {
    if (a.p1 || a.p2) return Sw(0x6A86);
    // At least one 8-byte cipher block and the 4-byte MAC; 28 bytes, for example, are three blocks
    // and the MAC.
    if (a.data.size() < 12 || (a.data.size() - 4) % 8) return Sw(0x6700);
    Secret r;
    if (!TakeChallenge(4, &r.b)) return Sw(0x6985);
    // Four challenge bytes, filled with zeros to the 8 that start the MAC.
    r.b.resize(8, 0);
    const Bytes c(a.data.begin(), a.data.end() - 4), mac(a.data.end() - 4, a.data.end());
    // The Lc under the MAC counts the MAC's own 4 bytes too.
    Bytes header{a.cla, a.ins, a.p1, a.p2, static_cast<uint8_t>(a.data.size())};
    header.reserve(header.size() + c.size());
    header.insert(header.end(), c.begin(), c.end());
    // Which key: the record says, so try the two the host may have used.
    Secret md5;
    md5.b = Md5(keyWriteConstant_);
    // The MAC picks the key: one that does not match is passed over, and 6988 comes only when
    // neither does.
    for (const Bytes* key : {&extAuthKey_, &md5.b}) {
        Secret record;
        if (!Equal(RetailMac4(*key, r.b.data(), header), mac) || !Des2Ecb(false, *key, c, &record.b)) continue;
        const Bytes& rec = record.b;
        // The record must agree with the key that opened it: diversified records belong to the MD5
        // key, the rest to the external-authentication key. Reading rec[1] and rec[2] is in range
        // because the cipher text holds at least 8 bytes.
        const bool diversified = rec[1] != 0 || (rec[2] & 0x7F) != 0;
        if (diversified != (key == &md5.b) || rec[0] < 7 || static_cast<size_t>(rec[0]) + 1 > rec.size())
            return Sw(0x6A80);
        // rec[0] counts the bytes after itself, 7 of them header. With rec[0] = 23 the value is
        // bytes 8 to 23, a 16-byte key; with 7 it is empty.
        Bytes value(rec.begin() + 8, rec.begin() + rec[0] + 1);
        if (rec[1] == 0) {
            if (value.size() != 16) return Sw(0x6A80);
            extAuthKey_ = value;
        } else {
            // A later write under the same id replaces the earlier key.
            writtenKeys_[rec[1]] = value;
        }
        return SavePins() ? Sw(0x9000) : Sw(0x6581);
    }
    return Sw(0x6988);
}

// B9 value: type, 00, 00, max << 4 | left, and in the long form the state.
Bytes FatCard::PinInfo(const Bytes& v) {
    // 84 is a second name for reference 4; the answer still repeats the byte that was asked. v
    // must hold at least one byte.
    const uint8_t ref = v[0] == 0x84 ? 4 : v[0];
    if (ref < 1 || ref > 4) return Sw(0x6A88);
    const Pin& p = pins_[ref];
    // Both counts share a byte, so each must stay below 16: max 6 with 5 left gives 65.
    Bytes r{0xB9, static_cast<uint8_t>(v.size()), v[0], 0, 0, static_cast<uint8_t>(p.max << 4 | p.left)};
    if (v.size() == 6) r.insert(r.end(), {static_cast<uint8_t>(p.state & 3), 0});
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

bool FatCard::SetPins(const std::string& user, const std::string& so, std::string* err) {
    Bytes u(user.begin(), user.end()), s(so.begin(), so.end());
    // References 1 and 3 get keys made from PIN and serial, so the same PIN gives its key per
    // card; 2 takes its default text as the key and 4 a key written in hex. Nothing is saved here,
    // so the caller has to store the result.
    pins_[1].key = FatPinKey(u, set_.serial);
    pins_[3].key = FatPinKey(s, set_.serial);
    OPENSSL_cleanse(u.data(), u.size());
    OPENSSL_cleanse(s.data(), s.size());
    std::string dk = fatrule::kDefaultDeviceKeyPin;
    pins_[2].key.assign(dk.begin(), dk.end());
    FromHex(fatrule::kDefaultDevAuthKey, &pins_[4].key);
    for (int i = 1; i <= 4; i++) {
        pins_[i].max = pins_[i].left = fatrule::kPinTries;
        pins_[i].state = 0;
        verified_[i] = false;
    }
    if (pins_[1].key.size() != 16 || pins_[3].key.size() != 16) {
        *err = "cannot make the PIN keys";
        return false;
    }
    return true;
}

// fat.pins: per reference 1..4 the key length, key, max, left, state; then
// the external-authentication key, the key-write constant and written keys.
bool FatCard::SavePins() {
    // LoadPins reads the same sequence, and there is no version byte, so a change of layout has to
    // be made in both. Lengths are single bytes, which limits each field to 255.
    Bytes b;
    for (int i = 1; i <= 4; i++) {
        b.push_back(static_cast<uint8_t>(pins_[i].key.size()));
        b.insert(b.end(), pins_[i].key.begin(), pins_[i].key.end());
        b.insert(b.end(), {pins_[i].max, pins_[i].left, pins_[i].state});
    }
    auto field = [&](const Bytes& v) {
        b.push_back(static_cast<uint8_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    field(extAuthKey_);
    field(keyWriteConstant_);
    // Written keys come last and without a count; LoadPins takes id and field pairs until the
    // bytes run out.
    for (auto& kv : writtenKeys_) {
        b.push_back(kv.first);
        field(kv.second);
    }
    card_.state().Set("fat.pins", Hex(b));
    OPENSSL_cleanse(b.data(), b.size());
    return card_.SaveState();
}

bool FatCard::LoadPins() {
    Bytes b;
    if (!FromHex(card_.state().Get("fat.pins"), &b)) return false;
    size_t at = 0;
    auto field = [&](Bytes* v) {
        // The length byte and the whole field must be inside the record before anything is copied.
        // A false here ends LoadPins, with the fields read so far already replaced.
        if (at >= b.size() || at + 1 + b[at] > b.size()) return false;
        v->assign(b.begin() + static_cast<long>(at) + 1, b.begin() + static_cast<long>(at + 1 + b[at]));
        at += 1 + v->size();
        return true;
    };
    for (int i = 1; i <= 4; i++) {
        if (!field(&pins_[i].key) || at + 3 > b.size()) return false;
        pins_[i].max = b[at];
        pins_[i].left = b[at + 1];
        pins_[i].state = b[at + 2];
        at += 3;
    }
    if (!field(&extAuthKey_) || !field(&keyWriteConstant_)) return false;
    while (at < b.size()) {
        uint8_t id = b[at++];
        Bytes v;
        if (!field(&v)) return false;
        writtenKeys_[id] = v;
    }
    OPENSSL_cleanse(b.data(), b.size());
    return true;
}

}  // namespace vt
