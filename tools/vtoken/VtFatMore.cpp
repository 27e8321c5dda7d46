// The FAT card's confirmations on the key, language and character set,
// card hashing and session-key ciphers.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "VtFat.h"
#include "VtFatCrypto.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

}  // namespace

// ---- confirmations

// The status a command that waits for the user answers first.
uint16_t FatCard::ConfirmStatus(const Apdu& a) const {
    switch (a.ins) {
    case 0x82:
    case 0x24: return static_cast<uint16_t>(0x9090 | pins_[a.p2 >= 1 && a.p2 <= 4 ? a.p2 : 1].left);
    case 0x2C: return a.p1 == 0x01 ? 0x908D : static_cast<uint16_t>(0x9090 | pins_[3].left);
    case 0x46: return 0x908B;
    case 0x38:
        if (!IsDisplaySign(a)) return 0x90B1;
        if (signConfirmSw_ != 0x908C) return signConfirmSw_;
        return a.p1 == 0x81 ? 0x908A : 0x908C;
    case 0x39:
    case 0x33: return 0x9083;
    default: return 0x9090;
    }
}

bool FatCard::NeedsConfirm(const Apdu& a) const {
    if (inConfirm_ || !confirmIns_.count(a.ins) || a.cla != 0x80) return false;
    switch (a.ins) {
    case 0x82: return a.p2 == 1 || a.p2 == 3;
    case 0x46: return a.p1 == 0;
    case 0x38:  // a signature comes out; a last piece with no signing running is refused at once
        return a.p1 == 0x01 || a.p1 == 0x81 || (a.p1 == 0x06 && display_.running);
    case 0x33:
        return a.data.size() >= 4 && a.data[0] == 0x88 &&
               (Be16(&a.data[2]) == fatrule::kFormatCode || Be16(&a.data[2]) == fatrule::kFormatWithPin ||
                Be16(&a.data[2]) == fatrule::kFormatRemote);
    default: return true;
    }
}

Bytes FatCard::StartConfirm(const Apdu& a, const CommandContext& ctx) {
    confirmApdu_ = a;
    confirmCtx_ = ctx;
    confirmDeadline_ = Clock::now() + std::chrono::seconds(confirmTimeoutS_);
    card_.StartHeldPending(ctx);
    return Sw(ConfirmStatus(a));
}

// How a running confirmation ends: the next scripted event, "timeout" once
// the card's time-out has passed, "" while the user has not answered yet.
std::string FatCard::NextConfirmEvent() {
    if (!confirmEvents_.empty()) {
        std::string ev = confirmEvents_.front();
        confirmEvents_.pop_front();
        return ev;
    }
    return Clock::now() < confirmDeadline_ ? std::string() : std::string("timeout");
}

// The host's control command while a confirmation runs: busy until the
// scripted event (or the card's time-out), then the command's own answer,
// 6FF8 (cancelled on the key) or 6FF9 (timed out).
CardEvent FatCard::ConfirmPoll() {
    const std::string ev = NextConfirmEvent();
    if (ev.empty()) return CardEvent{CardEvent::kBusy, {}, 0};
    Bytes answer;
    if (ev == "press") {
        inConfirm_ = true;
        answer = Dispatch(confirmApdu_, confirmCtx_);
        inConfirm_ = false;
    } else {
        answer = Sw(ev == "cancel" ? 0x6FF8 : 0x6FF9);
        if (IsDisplaySign(confirmApdu_)) display_.Reset();  // the signing ends with its confirmation
    }
    OPENSSL_cleanse(confirmApdu_.data.data(), confirmApdu_.data.size());
    confirmApdu_ = Apdu();
    return CardEvent{CardEvent::kAnswer, answer, 0};
}

// 80 38 02 P2 00: P2 0 cancels a running confirmation (9000; its answer
// becomes 6FF8), nothing running: 6FFA; another P2 sets the confirmation
// time-out (seconds below 128, else minutes in the low 7 bits) and, while a
// display signing waits for the user, asks for its result.
Bytes FatCard::ConfirmControl(const Apdu& a) {
    if (a.p2) {
        confirmTimeoutS_ = a.p2 & 0x80 ? (a.p2 & 0x7F) * 60u : a.p2;
        if (card_.heldPending() && IsDisplaySign(confirmApdu_)) return ConfirmResult();
        return Sw(0x9000);
    }
    if (!card_.heldPending()) return Sw(0x6FFA);
    if (IsDisplaySign(confirmApdu_)) display_.Reset();
    card_.CancelPending(Sw(0x6FF8));
    return Sw(0x9000);
}

// The result of a display signing's confirmation, asked for instead of
// collected: 90F0 while the user has not answered (the card's time-out not
// yet passed); else the confirmation ends with the next scripted event:
// press signs and answers 9000 (the signature waits for 80 38 03; a failing
// signing answers its own status), cancel 6FF8, time-out 6FF9.  Nothing is
// left for the control command to collect.
Bytes FatCard::ConfirmResult() {
    const std::string ev = NextConfirmEvent();
    if (ev.empty()) return Sw(0x90F0);
    uint16_t sw = ev == "cancel" ? 0x6FF8 : 0x6FF9;
    if (ev == "press") {
        inConfirm_ = true;
        const Bytes answer = Dispatch(confirmApdu_, confirmCtx_);
        inConfirm_ = false;
        sw = answer.size() >= 2 ? Be16(&answer[answer.size() - 2]) : 0x6F00;
    } else {
        display_.Reset();
    }
    OPENSSL_cleanse(confirmApdu_.data.data(), confirmApdu_.data.size());
    confirmApdu_ = Apdu();
    card_.CancelPending(Sw(0x6985));
    return Sw(sw);
}

// ---- language and character set

// 80 36 02 02 01 id / 80 36 02 01 01 cs: set; 80 36 03 03 00: character set,
// language; 80 36 03 02 00 / 03 01 00: the lists.
Bytes FatCard::Language(const Apdu& a) {
    if (a.p1 == 0x02 && (a.p2 == 0x01 || a.p2 == 0x02)) {
        if (a.data.size() != 1) return Sw(0x6700);
        const Bytes& list = a.p2 == 0x02 ? fatrule::kLanguages : fatrule::kCharSets;
        if (std::find(list.begin(), list.end(), a.data[0]) == list.end()) return Sw(0x6A80);
        (a.p2 == 0x02 ? lang_ : charSet_) = a.data[0];
        card_.state().Set("fat.lang", Hex(Bytes{charSet_, lang_}));
        return card_.SaveState() ? Sw(0x9000) : Sw(0x6581);
    }
    if (a.p1 == 0x03) {
        if (a.p2 == 0x03) return Ok(Bytes{charSet_, lang_});
        if (a.p2 == 0x02) return Ok(fatrule::kLanguages);
        if (a.p2 == 0x01) return Ok(fatrule::kCharSets);
    }
    return Sw(0x6A86);
}

// ---- 80 30 03 00 Lc data: data that ends with a two-byte word, taken as it
// stands (9000); the card keeps nothing of it the host reads back.
Bytes FatCard::Command30(const Apdu& a) {
    if (a.p1 != 0x03 || a.p2 != 0x00) return Sw(0x6A86);
    if (a.data.size() < 2) return Sw(0x6700);
    return Sw(0x9000);
}

// ---- hashing: 80 CC 06 alg [prefix] init, 07 update, 08 final

const EVP_MD* FatCard::HashOf(uint8_t code) {
    switch (code) {
    case 0xC1: return EVP_sha1();
    case 0xC2: return EVP_sha256();
    case 0xC3: return EVP_sha384();
    case 0xC4: return EVP_sha512();
    case 0xC5: return EVP_sm3();
    case 0xC6: return EVP_md5();
    default: return nullptr;
    }
}

Bytes FatCard::Hash(const Apdu& a) {
    const EVP_MD* md = HashOf(a.p2);
    if (!md) return Sw(0x6A86);
    if (a.p1 == 0x06) {
        EVP_MD_CTX_free(hash_);
        hash_ = EVP_MD_CTX_new();
        hashCode_ = a.p2;
        if (!hash_ || EVP_DigestInit_ex(hash_, md, nullptr) != 1 ||
            (!a.data.empty() && EVP_DigestUpdate(hash_, a.data.data(), a.data.size()) != 1))
            return Sw(0x6F00);
        return Sw(0x9000);
    }
    if (!hash_ || hashCode_ != a.p2) return Sw(0x6985);
    if (a.data.size() > set_.writeLimit) return Sw(0x6700);
    if (!a.data.empty() && EVP_DigestUpdate(hash_, a.data.data(), a.data.size()) != 1) return Sw(0x6F00);
    if (a.p1 == 0x07) return Sw(0x9000);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    bool ok = EVP_DigestFinal_ex(hash_, out.data(), &n) == 1;
    EVP_MD_CTX_free(hash_);
    hash_ = nullptr;
    if (!ok) return Sw(0x6F00);
    out.resize(n);
    return Ok(out);
}

// ---- session keys: 80 CC 01 alg Lc mode key [iv] (04: a card key
// reference, of which this card holds none), 02 update, 03 final.

Bytes FatCard::SessionKey(const Apdu& a, const CommandContext& ctx) {
    if (a.p1 == 0x01 || a.p1 == 0x04) {
        const bool held = a.p1 == 0x04;
        if (!held) PlainSecret(a, ctx);
        const fatrule::SymmAlg* alg = fatrule::SymmAlgOf(a.p2);
        if (!alg) return Sw(0x6A80);
        const size_t keyField = held ? 1 : alg->key;
        if (a.data.size() != 1 + keyField && a.data.size() != 1 + keyField + alg->block) return Sw(0x6700);
        if (held && (a.data[1] != 0xFF || !agreedAlg_ || agreedAlg_ != alg)) return Sw(0x6A88);
        const uint8_t mode = a.data[0];
        if (mode > 4) return Sw(0x6A80);
        cipher_.Reset();
        cipher_.alg = alg;
        cipher_.mode = mode;
        if (held)
            cipher_.key = agreedKey_;
        else
            cipher_.key.assign(a.data.begin() + 1, a.data.begin() + 1 + static_cast<long>(alg->key));
        cipher_.iv.assign(alg->block, 0);
        if (a.data.size() > 1 + keyField)
            cipher_.iv.assign(a.data.begin() + 1 + static_cast<long>(keyField), a.data.end());
        cipher_.running = true;
        return Sw(0x9000);
    }
    if (!cipher_.running || cipher_.alg->code != a.p2) return Sw(0x6985);
    const bool last = a.p1 == 0x03;
    if (a.data.size() > set_.writeLimit || a.data.size() % cipher_.alg->block) {
        if (last) cipher_.Reset();
        return Sw(0x6700);
    }
    Bytes out;
    bool ok = true;
    if (!a.data.empty()) {
        const bool mac = cipher_.mode == 4;
        const bool cbc = mac || cipher_.mode == 2 || cipher_.mode == 3;
        const bool enc = mac || cipher_.mode == 0 || cipher_.mode == 2;
        ok = fatrule::SymmCipher(*cipher_.alg, cbc, enc, cipher_.key, &cipher_.iv, a.data, &out);
        if (ok && mac) out.clear();
    }
    if (!ok) {
        cipher_.Reset();
        return Sw(0x6F00);
    }
    if (last) {
        if (cipher_.mode == 4) out = cipher_.iv;  // the MAC: the last CBC block, in full
        cipher_.Reset();
    }
    return Ok(out);
}

// The card's symmetric algorithms by their code; single DES runs as triple
// DES with its key twice, since OpenSSL keeps single DES in its legacy
// provider.
namespace fatrule {
const SymmAlg* SymmAlgOf(uint8_t code) {
    static const SymmAlg kAlgs[] = {
        {0, 8, 16}, {1, 8, 8}, {2, 8, 24}, {5, 16, 16}, {6, 16, 24}, {7, 16, 32}, {8, 16, 16},
    };
    for (const SymmAlg& a : kAlgs)
        if (a.code == code) return &a;
    return nullptr;
}

bool SymmCipher(const SymmAlg& alg, bool cbc, bool encrypt, const Bytes& key, Bytes* iv, const Bytes& in,
                Bytes* out) {
    const EVP_CIPHER* c = nullptr;
    Bytes k = key;
    switch (alg.code) {
    case 0: c = cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(); break;
    case 1:
        c = cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
        k.insert(k.end(), key.begin(), key.end());
        break;
    case 2: c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(); break;
    case 5: c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb(); break;
    case 6: c = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb(); break;
    case 7: c = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb(); break;
    case 8: c = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(); break;
    default: return false;
    }
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    out->assign(in.size() + 32, 0);
    int n = 0, m = 0;
    bool ok = x && EVP_CipherInit_ex(x, c, nullptr, k.data(), cbc ? iv->data() : nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
              EVP_CipherUpdate(x, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(x, out->data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    OPENSSL_cleanse(k.data(), k.size());
    if (!ok) return false;
    out->resize(static_cast<size_t>(n + m));
    if (cbc && out->size() >= alg.block)
        iv->assign((encrypt ? out->end() : in.end()) - static_cast<long>(alg.block), encrypt ? out->end() : in.end());
    return true;
}
}  // namespace fatrule

}  // namespace vt

namespace vt {

// ---- SM2 key agreement; the agreed key becomes the card-held session key
// at key reference FF (80 CC 04 .. FF).

namespace {
Bytes IdOr(const Bytes& id) {
    if (!id.empty()) return id;
    const std::string d = fatrule::kDefaultSm2Id;
    return Bytes(d.begin(), d.end());
}
bool TempPair(Bytes* d, Bytes* xy) {
    PKey k = Sm2Generate();
    d->assign(32, 0);
    xy->assign(64, 0);
    return k && Sm2PrivateScalar(k.get(), d->data()) && Sm2PublicXY(k.get(), xy->data());
}
Bytes PublicLayout(const Bytes& xy) {
    Bytes r{0x00, 0x01, 0x00, 0x01};
    r.insert(r.end(), xy.begin(), xy.end());
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}
}  // namespace

Bytes FatCard::Agree(const Apdu& a) {
    if (!verified_[1]) return Sw(0x6982);
    const Bytes& d = a.data;
    if (a.ins == 0x83) {  // sponsor, first step: keyRef(2), own id
        const fatrule::SymmAlg* alg = fatrule::SymmAlgOf(a.p2);
        if (d.size() < 2) return Sw(0x6700);
        if (!alg) return Sw(0x6A80);
        PKey own = KeyOf(Be16(d.data()));
        if (!own || !EVP_PKEY_is_a(own.get(), "SM2")) return Sw(0x6A88);
        Agreement g;
        g.keyRef = Be16(d.data());
        g.alg = alg;
        g.id = IdOr(Bytes(d.begin() + 2, d.end()));
        if (!TempPair(&g.tempD, &g.tempXY)) return Sw(0x6F00);
        OPENSSL_cleanse(agreement_.tempD.data(), agreement_.tempD.size());
        agreement_ = g;
        OPENSSL_cleanse(g.tempD.data(), g.tempD.size());
        return PublicLayout(agreement_.tempXY);
    }
    // The TLV items (one-byte lengths) of 80 85 and 80 87.
    std::map<uint8_t, Bytes> it;
    for (size_t i = 0; i < d.size();) {
        if (i + 2 > d.size() || i + 2 + d[i + 1] > d.size()) return Sw(0x6700);
        it[d[i]].assign(d.begin() + static_cast<long>(i) + 2, d.begin() + static_cast<long>(i + 2 + d[i + 1]));
        i += 2 + d[i + 1];
    }
    Bytes key, zS, zR, tempD, tempXY, peerP, peerR;
    uint8_t ownD[32], ownXY[64];
    const fatrule::SymmAlg* alg = nullptr;
    PKey own;
    bool ok = false;
    if (a.ins == 0x85) {  // responder: C0 keyRef, C1 own id, C2 sponsor key, C3 sponsor temporary key, C4 sponsor id
        alg = fatrule::SymmAlgOf(a.p2);
        if (!it.count(0xC0) || it[0xC0].size() != 2 || it[0xC2].size() != 64 || it[0xC3].size() != 64)
            return Sw(0x6700);
        if (!alg) return Sw(0x6A80);
        own = KeyOf(Be16(it[0xC0].data()));
        if (!own || !EVP_PKEY_is_a(own.get(), "SM2") || !Sm2PrivateScalar(own.get(), ownD) ||
            !Sm2PublicXY(own.get(), ownXY))
            return Sw(0x6A88);
        peerP = it[0xC2];
        peerR = it[0xC3];
        zS = Sm2Z(IdOr(it[0xC4]), peerP.data());
        zR = Sm2Z(IdOr(it[0xC1]), ownXY);
        ok = TempPair(&tempD, &tempXY) && !zS.empty() && !zR.empty() &&
             Sm2AgreeKey(ownD, tempD.data(), tempXY.data(), peerP.data(), peerR.data(), zS, zR, alg->key, &key);
    } else {  // sponsor, second step: C0 responder id, C1 responder key, C2 responder temporary key
        if (!agreement_.alg) return Sw(0x6985);
        Agreement g = agreement_;
        OPENSSL_cleanse(agreement_.tempD.data(), agreement_.tempD.size());
        agreement_ = Agreement();  // one use, pass or fail
        if (it[0xC1].size() != 64 || it[0xC2].size() != 64) return Sw(0x6700);
        alg = g.alg;
        own = KeyOf(g.keyRef);
        if (!own || !Sm2PrivateScalar(own.get(), ownD) || !Sm2PublicXY(own.get(), ownXY)) return Sw(0x6A88);
        peerP = it[0xC1];
        peerR = it[0xC2];
        zS = Sm2Z(g.id, ownXY);
        zR = Sm2Z(IdOr(it[0xC0]), peerP.data());
        ok = !zS.empty() && !zR.empty() &&
             Sm2AgreeKey(ownD, g.tempD.data(), g.tempXY.data(), peerP.data(), peerR.data(), zS, zR, alg->key, &key);
        OPENSSL_cleanse(g.tempD.data(), g.tempD.size());
    }
    OPENSSL_cleanse(ownD, sizeof ownD);
    OPENSSL_cleanse(tempD.data(), tempD.size());
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        return Sw(0x6A80);
    }
    OPENSSL_cleanse(agreedKey_.data(), agreedKey_.size());
    agreedKey_ = key;
    agreedAlg_ = alg;
    OPENSSL_cleanse(key.data(), key.size());
    return a.ins == 0x85 ? PublicLayout(tempXY) : Sw(0x9000);
}

}  // namespace vt
