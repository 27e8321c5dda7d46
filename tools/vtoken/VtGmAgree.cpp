// The card side of SM2 key agreement: the sponsor's two steps (80 82, then
// 80 86 with the responder's keys and id) and the responder's single step
// (80 84: the sponsor's two keys, then the responder's own id and the
// sponsor's id).
// Both sides end with the same session key; the card keeps it under a key
// id like any other session key.
#include <openssl/crypto.h>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

// A public point as the host sends it: u32 bits (256), X, Y.
bool TakePoint(Field* f, Bytes* xy) {
    uint32_t bits = f->U32();
    *xy = f->Take(64);
    return f->ok && bits == 256;
}

Bytes IdOr(const Bytes& id) {
    if (!id.empty()) return id;
    std::string d = gmrule::kDefaultSm2Id;
    return Bytes(d.begin(), d.end());
}

// The temporary key pair of one agreement: scalar and point.
bool TempKey(Bytes* d, Bytes* xy) {
    PKey k = Sm2Generate();
    d->assign(32, 0);
    xy->assign(64, 0);
    return k && Sm2PrivateScalar(k.get(), d->data()) && Sm2PublicXY(k.get(), xy->data());
}

Bytes PointAnswer(const Bytes& xy, uint32_t handle) {
    Bytes r;
    Put32(&r, 256);
    r.insert(r.end(), xy.begin(), xy.end());
    Put32(&r, handle);
    return r;
}

}  // namespace

Bytes GmCard::Agree(GmCall& call) {
    const uint8_t step = call.variant;
    GmApp* app = call.app;
    GmContainer* c = call.c;
    Field* f = &call.f;
    uint32_t handle = step == kAgreeSponsorEnd ? f->U32() : 0;
    uint32_t code = step == kAgreeSponsorEnd ? 0 : f->U32();
    Bytes peerP, peerR, id1, id2;
    if (step == kAgreeSponsorStart) {
        id1 = f->Take(f->U32());
        if (!f->End()) return Sw(0x6700);
    } else {
        bool first = TakePoint(f, &peerP);
        bool points = TakePoint(f, &peerR) && first;
        id1 = f->Take(f->U32());
        if (step == kAgreeResponder) id2 = f->Take(f->U32());
        if (!f->End()) return Sw(0x6700);
        if (!points) return Sw(0x6A80);
    }
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);

    // The agreeing half: the one the sponsor's first step chose, else the
    // exchange key when it is SM2, else the signing key.
    bool exchange = c->exch.type == 2;
    Agreement sponsor;
    if (step == kAgreeSponsorEnd) {
        auto it = agreements_.find(handle);
        if (it == agreements_.end() || it->second.appId != app->id || it->second.cntId != c->id) return Sw(0x6A88);
        sponsor = std::move(it->second);
        agreements_.erase(it);  // one use, pass or fail
        exchange = sponsor.exchange;
        code = sponsor.code;
    }
    const GmKeyHalf& half = exchange ? c->exch : c->sign;
    PKey own = half.type == 2 && !half.priv.empty() ? KeyFromPrivateDer(half.priv) : nullptr;
    if (!own) return Sw(0x6A88);
    uint32_t alg = code & 0xFFFFFF00u;
    size_t keyLen = SymmKeyLength(alg);
    if (!keyLen) return Sw(0x6A80);
    uint8_t ownXY[64], ownD[32];
    if (!Sm2PublicXY(own.get(), ownXY) || !Sm2PrivateScalar(own.get(), ownD)) return Sw(0x6F00);

    Bytes r;
    if (step == kAgreeSponsorStart) {  // sponsor, first step: a temporary key pair and a handle
        Agreement g;
        g.appId = app->id;
        g.cntId = c->id;
        g.code = code;
        g.exchange = exchange;
        g.id = IdOr(id1);
        OPENSSL_cleanse(ownD, sizeof ownD);
        if (Sm2Z(g.id, ownXY).empty()) return Sw(0x6A80);
        if (!TempKey(&g.tempD, &g.tempXY)) return Sw(0x6F00);
        while (agreements_.size() >= gmrule::kAgreementsKept) agreements_.erase(agreements_.begin());
        while (!nextAgreement_ || agreements_.count(nextAgreement_)) nextAgreement_++;
        uint32_t h = nextAgreement_++;
        r = PointAnswer(g.tempXY, h);
        agreements_[h] = std::move(g);
        return Ok(r);
    }

    Bytes key, zS, zR, tempD, tempXY;
    bool ok;
    if (step == kAgreeResponder) {  // responder: its temporary key and the key, at once (its own id comes first)
        zS = Sm2Z(IdOr(id2), peerP.data());
        zR = Sm2Z(IdOr(id1), ownXY);
        ok = TempKey(&tempD, &tempXY) && !zS.empty() && !zR.empty() &&
             Sm2AgreeKey(ownD, tempD.data(), tempXY.data(), peerP.data(), peerR.data(), zS, zR, keyLen, &key);
    } else {  // sponsor, second step: the responder's keys and id
        zS = Sm2Z(sponsor.id, ownXY);
        zR = Sm2Z(IdOr(id1), peerP.data());
        tempXY = sponsor.tempXY;
        ok = !zS.empty() && !zR.empty() &&
             Sm2AgreeKey(ownD, sponsor.tempD.data(), sponsor.tempXY.data(), peerP.data(), peerR.data(), zS, zR,
                         keyLen, &key);
    }
    OPENSSL_cleanse(ownD, sizeof ownD);
    OPENSSL_cleanse(tempD.data(), tempD.size());
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        return Sw(0x6A80);  // a peer point off the curve, or a degenerate result
    }
    Bytes id = SetSymmKey(app->id, c->id, code, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (id.size() != 4) return id;
    uint32_t keyId = static_cast<uint32_t>(id[0] << 8 | id[1]);
    if (step == kAgreeSponsorEnd) {
        Put32(&r, keyId);
        return Ok(r);
    }
    return Ok(PointAnswer(tempXY, keyId));
}

}  // namespace vt
