// The FAT card's display signing: the text to sign comes in one command or
// in pieces, is "shown" (checked for what a display can show), hashed on
// from the host's saved mid-state or from the start, and signed once the
// last piece is in (rules in fatrule, VtFat.h).
#include <openssl/crypto.h>

#include "VtFat.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// The card's own engine for a signing code; false for MD5 and RIPEMD-160.
bool OwnKind(uint8_t code, bool sm2, MidHash::Kind* kind) {
    if (sm2) {
        if (code != 6 && code != 7) return false;
        *kind = code == 6 ? MidHash::kSm3 : MidHash::kSha256;
        return true;
    }
    static const MidHash::Kind kRsa[4] = {MidHash::kSha1, MidHash::kSha256, MidHash::kSha384, MidHash::kSha512};
    if (code > 3) return false;
    *kind = kRsa[code];
    return true;
}

// What a display cannot show: control bytes other than tab, CR and LF.
bool Showable(const Bytes& text) {
    for (uint8_t b : text)
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') return false;
    return true;
}

}  // namespace

// 80 38 01 carries both the plain signing and the whole-text display
// signing; the latter has the C2 item with its two-byte length after C0 and
// C1.  P1 4, 5, 6 and 0x81 are display signing only.
bool FatCard::IsDisplaySign(const Apdu& a) const {
    if (a.cla != 0x80 || a.ins != 0x38) return false;
    if (a.p1 == 0x04 || a.p1 == 0x05 || a.p1 == 0x06 || a.p1 == 0x81) return true;
    if (a.p1 != 0x01) return false;
    const Bytes& d = a.data;
    if (d.size() < 4 || d[0] != 0xC0 || d[1] != 2) return false;
    const size_t c1 = 4;
    if (d.size() < c1 + 2 || d[c1] != 0xC1) return false;
    const size_t c2 = c1 + 2 + d[c1 + 1];
    return c2 + 3 <= d.size() && d[c2] == 0xC2 && Be16(&d[c2 + 1]) == d.size() - c2 - 3;
}

Bytes FatCard::DisplaySign(const Apdu& a) {
    const bool first = a.p1 == 0x01 || a.p1 == 0x04 || a.p1 == 0x81;
    const bool last = a.p1 != 0x04 && a.p1 != 0x05;
    if (!verified_[1]) {
        display_.Reset();
        return Sw(0x6982);
    }
    Bytes text;
    if (first) {
        display_.Reset();
        lastSignature_.clear();  // 80 38 03 never hands out an earlier signing's
        const Bytes& d = a.data;
        // C0 02 keyRef, C1 n state, C2 L(2) [count(4) countByte] text.
        if (d.size() < 6 || d[0] != 0xC0 || d[1] != 2 || d[4] != 0xC1) return Sw(0x6700);
        const size_t n = d[5], c2 = 6 + n;
        if (c2 + 3 > d.size() || d[c2] != 0xC2 || Be16(&d[c2 + 1]) != d.size() - c2 - 3) return Sw(0x6700);
        const Bytes state(d.begin() + 6, d.begin() + static_cast<long>(c2));
        size_t at = c2 + 3;
        uint32_t count = 0;
        if (!state.empty()) {
            if (at + 5 > d.size()) return Sw(0x6700);
            count = static_cast<uint32_t>(Be16(&d[at])) << 16 | Be16(&d[at + 2]);
            at += 5;  // the count byte is not used
        }
        text.assign(d.begin() + static_cast<long>(at), d.end());
        display_.keyRef = Be16(&d[2]);
        display_.code = a.p2;
        PKey key = KeyOf(display_.keyRef);
        if (!key) return Sw(0x6A88);
        const bool sm2 = EVP_PKEY_is_a(key.get(), "SM2");
        MidHash::Kind kind;
        display_.own = OwnKind(a.p2, sm2, &kind);
        if (!state.empty()) {
            if (!display_.own) return Sw(0x6A86);
            if (!display_.mid.Resume(kind, state, count)) return Sw(0x6A80);
        } else if (display_.own) {
            display_.mid.Start(kind);
            if (sm2) {
                uint8_t xy[64];
                const std::string id = fatrule::kDefaultSm2Id;
                if (!Sm2PublicXY(key.get(), xy)) return Sw(0x6F00);
                display_.mid.Update(Sm2Z(Bytes(id.begin(), id.end()), xy));
            }
        } else {
            const EVP_MD* md = a.p2 == 4 ? EVP_md5() : a.p2 == 5 ? EVP_ripemd160() : nullptr;
            if (sm2 || !md) return Sw(0x6A86);
            display_.evp = EVP_MD_CTX_new();
            if (!display_.evp || EVP_DigestInit_ex(display_.evp, md, nullptr) != 1) {
                display_.Reset();
                return Sw(0x6F00);
            }
        }
        display_.running = true;
    } else {
        if (!display_.running) return Sw(0x6985);
        if (a.p2 != 0) {
            display_.Reset();
            return Sw(0x6A86);
        }
        text = a.data;
    }
    if (!Showable(text)) {
        display_.Reset();
        return Sw(0x6FEB);
    }
    if (display_.own) {
        display_.mid.Update(text);
    } else if (EVP_DigestUpdate(display_.evp, text.data(), text.size()) != 1) {
        display_.Reset();
        return Sw(0x6F00);
    }
    if (!last) return Sw(0x9000);

    Bytes digest;
    if (display_.own) {
        digest = display_.mid.Final();
    } else {
        digest.resize(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        if (EVP_DigestFinal_ex(display_.evp, digest.data(), &n) != 1) n = 0;
        digest.resize(n);
    }
    const uint16_t keyRef = display_.keyRef;
    const uint8_t code = display_.code;
    display_.Reset();
    PKey key = KeyOf(keyRef);
    if (!key) return Sw(0x6A88);
    Bytes sig = SignDigest(key.get(), code, digest);
    if (sig.empty()) return Sw(0x6A80);
    lastSignature_ = sig;
    return Ok(sig);
}

}  // namespace vt
