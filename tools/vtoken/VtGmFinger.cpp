// Fingerprints (INS 57).  Enrolment and verification answer 90E0 (waiting
// for a finger) and go on as a pending answer that the host collects; what
// the finger does comes from the scripted events (`vtoken fault --serial S
// finger press|finger=N|wrong|timeout|cancel`, one per operation, in order).
// Without a scripted event the sensor waits until the host cancels (80 57 05).
// Pending answers: press -> 00 (enrolment) or 00, u16 tries left and, for the
// long verify form, the 24-byte value for PIN caching; finger=N is the finger
// enrolled as N (a verification passes only when N is enrolled in the group;
// an enrolment takes it like press); wrong -> 01, u16 tries left (a
// verification with none left is refused at once: 6983); timeout -> 6FF9;
// cancel -> 6FF8.
#include <openssl/crypto.h>

#include <cstdlib>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

constexpr unsigned kStepMs = 30;
constexpr unsigned kNoFingerMs = 120000;
constexpr size_t kMaxFingers = 10;

}  // namespace

// One instruction; P1 names the operation.  Every operation but the cancel
// names the application first.
Bytes GmCard::Finger(GmCall& call) {
    if (!m_.fingerprintSensor) return Sw(0x6D00);
    if (call.a.p1 == 0x05) {  // cancel the running enrolment or verification
        return card_.CancelPending(Sw(0x6FF8)) ? Sw(0x9000) : Sw(0x6FFA);
    }
    Bytes refused;
    if (!Resolve(Target::kApp, call, &refused)) return refused;
    switch (call.a.p1) {
    case 0x00:
        return FingerList(call);
    case 0x01:
        return FingerInfo(call);
    case 0x02:  // enrol
    case 0x03:  // verify
        return FingerRun(call);
    case 0x04:
        return FingerDelete(call);
    case 0x0B:
        return FingerAlias(call);
    case 0x0D:
        return FingerCachedPin(call);
    }
    return Sw(0x6A86);
}

// Records of l, group id, then (finger id, 16-byte alias) entries.
Bytes GmCard::FingerList(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmApp* app = call.app;
    bool oneGroup = a.p2 & 0x01;
    uint8_t group = oneGroup ? f.U8() : 0xFF;
    if (!f.End()) return Sw(0x6700);
    Bytes r;
    for (int g = 0; g < 256; g++) {
        if (oneGroup && g != group) continue;
        Bytes rec = {static_cast<uint8_t>(g)};
        for (const GmFinger& x : app->fingers)
            if (x.group == g) {
                rec.push_back(x.id);
                rec.insert(rec.end(), x.alias, x.alias + 16);  // zero when not set
            }
        if (rec.size() == 1) continue;
        r.push_back(static_cast<uint8_t>(rec.size()));
        r.insert(r.end(), rec.begin(), rec.end());
    }
    return r.empty() ? Sw(0x6A83) : Ok(r);
}

// U16 maximum, u16 tries left, u8 default flag; 03 clears the state.
Bytes GmCard::FingerInfo(GmCall& call) {
    Field& f = call.f;
    GmApp* app = call.app;
    f.U8();
    uint8_t clear = f.U8();
    if (!f.End()) return Sw(0x6700);
    if (clear == 0x03) login_[app->id].finger = false;
    Bytes r;
    Put16(&r, app->fpMax);
    Put16(&r, app->fpLeft);
    r.push_back(0);
    return Ok(r);
}

// Enrol (P1 02): group, finger id, alias, enrolment words; verify (P1 03):
// group [, 00 00].
Bytes GmCard::FingerRun(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmApp* app = call.app;
    uint8_t group = f.U8();
    GmFinger finger;
    finger.group = group;
    if (a.p1 == 0x02) {
        finger.id = f.U8();
        Bytes alias = f.Take(16);
        if (!f.ok || a.data.size() < 24 || finger.id > 9) return Sw(f.ok ? 0x6A80 : 0x6700);
        memcpy(finger.alias, alias.data(), 16);
    } else if (a.p2 == 0x02 ? a.data.size() != 5 : a.data.size() != 3) {
        return Sw(0x6700);
    }
    if (a.p1 == 0x03 && app->fpLeft == 0) return Sw(0x6983);
    std::string event = fingerScript_.empty() ? "" : fingerScript_.front();
    if (!fingerScript_.empty()) fingerScript_.pop_front();
    std::deque<Card::PendingStep> steps;
    Bytes answer;
    if (event.empty()) {
        steps.push_back({kNoFingerMs, 0xE1});
        answer = Sw(0x6FF9);
    } else if (event == "timeout") {
        steps.push_back({kStepMs, 0xE1});
        answer = Sw(0x6FF9);
    } else if (event == "cancel") {
        steps.push_back({kStepMs, 0xE1});
        answer = Sw(0x6FF8);
    } else if (a.p1 == 0x02) {  // enrolment: three touches
        for (uint8_t i = 1; i <= 3; i++) steps.push_back({kStepMs, static_cast<uint8_t>(0xE0 + i)});
        if (event == "press" || event.rfind("finger=", 0) == 0) {
            bool replaced = false;
            for (GmFinger& x : app->fingers)
                if (x.group == group && x.id == finger.id) {
                    x = finger;
                    replaced = true;
                }
            if (!replaced && app->fingers.size() >= kMaxFingers) return Sw(0x6A84);
            if (!replaced) app->fingers.push_back(finger);
            if (!Save()) return Sw(0x6581);
            answer = Ok(Bytes{0x00});
        } else {
            answer = Ok(Bytes{0x01, 0x00, 0x00});
        }
    } else {  // verification
        steps.push_back({kStepMs, 0xE1});
        // press: any enrolled finger of the group; finger=N: the one enrolled as N.
        int presented = event.rfind("finger=", 0) == 0 ? atoi(event.c_str() + 7) : -1;
        bool known = false;
        for (const GmFinger& x : app->fingers)
            known |= x.group == group && (presented < 0 || x.id == presented);
        if ((event == "press" || presented >= 0) && known) {
            app->fpLeft = app->fpMax;
            login_[app->id].finger = true;
            Bytes r = {0x00};
            Put16(&r, app->fpLeft);
            if (a.p2 == 0x02) r.insert(r.end(), app->fpValue.begin(), app->fpValue.end());
            answer = Ok(r);
        } else {
            if (app->fpLeft) app->fpLeft--;
            // The last try answers like the others, with none left; the
            // next verification is refused at once (6983).
            Bytes r = {0x01};
            Put16(&r, app->fpLeft);
            answer = Ok(r);
        }
        if (!Save()) return Sw(0x6581);
    }
    card_.StartPending(std::move(steps), std::move(answer), call.ctx);
    return Sw(0x90E0);
}

// Group [, finger id].
Bytes GmCard::FingerDelete(GmCall& call) {
    Field& f = call.f;
    GmApp* app = call.app;
    uint8_t group = f.U8();
    uint8_t id = call.a.p2 == 0x01 ? f.U8() : 0xFF;
    if (!f.End()) return Sw(0x6700);
    size_t before = app->fingers.size();
    for (auto it = app->fingers.begin(); it != app->fingers.end();)
        it = it->group == group && (id == 0xFF || it->id == id) ? app->fingers.erase(it) : std::next(it);
    if (before == app->fingers.size()) return Sw(0x6A88);
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Finger id, alias (16 bytes, or fewer: zero-padded).
Bytes GmCard::FingerAlias(GmCall& call) {
    Field& f = call.f;
    GmApp* app = call.app;
    uint8_t id = f.U8();
    Bytes alias = f.Rest();
    if (!f.ok || alias.empty() || alias.size() > 16) return Sw(0x6700);
    alias.resize(16, 0);
    bool found = false;
    for (GmFinger& x : app->fingers)
        if (x.id == id) {
            memcpy(x.alias, alias.data(), 16);
            found = true;
        }
    if (!found) return Sw(0x6A88);
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// A cached PIN: the first 8 bytes of the value, HMAC-SHA-256(value, challenge).
Bytes GmCard::FingerCachedPin(GmCall& call) {
    Field& f = call.f;
    GmApp* app = call.app;
    FlagPlain(call.a, call.ctx, "a cached PIN proof");
    f.U8();
    uint8_t hash = f.U8();
    Bytes proof = f.Take(24);
    Bytes c = TakeChallenge();
    if (!f.End()) return Sw(0x6700);
    if (hash != 0x03) return Sw(0x6A86);
    if (c.size() < 16) return Sw(0x6985);
    if (app->fpValue.size() != 24 || CRYPTO_memcmp(proof.data(), app->fpValue.data(), 8) != 0) return Sw(0x6A83);
    Bytes mac = HmacSha256(app->fpValue, Bytes(c.begin(), c.begin() + 16));
    if (mac.size() < 16 || CRYPTO_memcmp(mac.data(), proof.data() + 8, 16) != 0) return Sw(0x6A8C);
    login_[app->id].finger = true;
    return Sw(0x9000);
}

}  // namespace vt
