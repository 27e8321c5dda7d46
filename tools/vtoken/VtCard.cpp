#include "VtCard.h"

#include "VtGm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace vt {
namespace {

constexpr size_t kPiece = 256;       // data bytes per answer before 61xx continuation
constexpr size_t kMaxSessions = 8;   // several host processes may each hold one
constexpr size_t kMaxTrace = 4096;   // command headers kept for the trace request
const uint8_t kAtr[] = {0x3B, 0x0A, 'Q', 'V', 'G', 'M', 'T', 'O', 'K', 'E', 'N', 0x01};
const uint8_t kSetupHeader[4] = {0x02, 0x00, 0x00, 0x08};

uint16_t SwOf(const Bytes& answer) {
    return answer.size() >= 2 ? Be16(&answer[answer.size() - 2]) : 0x6F00;
}

void AppendSw(Bytes* b, uint16_t sw) {
    b->push_back(static_cast<uint8_t>(sw >> 8));
    b->push_back(static_cast<uint8_t>(sw));
}

// The host's set-alias fingerprint command announces 20 data bytes (Lc 14)
// and sends 19; the card takes the bytes that came.
Apdu ParseFingerAlias(const Bytes& raw) {
    Apdu a;
    if (raw.size() == 24 && raw[0] == 0x80 && raw[1] == 0x57 && raw[2] == 0x0B && raw[4] == 0x14) {
        a.cla = raw[0];
        a.ins = raw[1];
        a.p1 = raw[2];
        a.p2 = raw[3];
        a.data.assign(raw.begin() + 5, raw.end());
        a.ok = true;
    }
    return a;
}

}  // namespace

Apdu Apdu::Parse(const Bytes& raw) {
    Apdu a;
    size_t n = raw.size();
    if (n < 4) return a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    if (n == 4) { a.ok = true; return a; }
    if (n == 5) { a.le = raw[4] ? raw[4] : 256; a.ok = true; return a; }
    if (raw[4] != 0) {  // short Lc
        size_t lc = raw[4];
        if (n != 5 + lc && n != 6 + lc) return a;
        a.data.assign(raw.begin() + 5, raw.begin() + 5 + lc);
        if (n == 6 + lc) a.le = raw[5 + lc] ? raw[5 + lc] : 256;
        a.ok = true;
        return a;
    }
    if (n == 7) { a.le = Be16(&raw[5]) ? Be16(&raw[5]) : 65536; a.ok = true; return a; }  // extended Le only
    size_t lc = Be16(&raw[5]);
    if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return a;
    a.data.assign(raw.begin() + 7, raw.begin() + 7 + lc);
    if (n == 9 + lc) a.le = Be16(&raw[7 + lc]) ? Be16(&raw[7 + lc]) : 65536;
    a.ok = true;
    return a;
}

std::unique_ptr<Card> Card::Open(const std::string& stateDir, const std::string& serial, EVP_PKEY* makerKey,
                                 std::string* err) {
    std::unique_ptr<Card> c(new Card());
    c->serial_ = serial;
    c->makerKey_ = makerKey;
    if (!c->state_.Load(stateDir, serial, err)) return nullptr;
    Bytes der;
    if (c->state_.Has("device.sm2.private")) {
        if (!FromHex(c->state_.Get("device.sm2.private"), &der) || !(c->deviceKey_ = Sm2FromPrivateDer(der))) {
            *err = "state of " + serial + ": bad device key";
            return nullptr;
        }
    } else {
        // A blank card: its own key pair is made on first use.
        c->deviceKey_ = Sm2Generate();
        der = Sm2PrivateDer(c->deviceKey_.get());
        if (!c->deviceKey_ || der.empty()) {
            *err = "cannot generate a device key";
            return nullptr;
        }
        c->state_.Set("serial", serial);
        c->state_.Set("device.sm2.private", Hex(der));
        if (!c->state_.Save(err)) return nullptr;
    }
    OPENSSL_cleanse(der.data(), der.size());
    return c;
}

bool Card::SaveState() {
    std::string err;
    return state_.Save(&err);
}

Bytes Card::PowerOn() {
    counters_.powerOn++;
    remainder_.clear();
    pending_ = false;
    held_ = false;
    return Bytes(std::begin(kAtr), std::end(kAtr));
}

void Card::PowerLoss() {
    if (gm_) gm_->PowerLoss();
    sessions_.clear();
    remainder_.clear();
    pending_ = false;
    held_ = false;
}

CardEvent Card::Finish(Bytes outer) {
    // Long answers go in pieces; the rest waits for GET RESPONSE.
    remainder_.clear();
    if (outer.size() > kPiece + 2) {
        uint16_t sw = SwOf(outer);
        outer.resize(outer.size() - 2);
        remainder_.assign(outer.begin() + kPiece, outer.end());
        remainderSw_ = sw;
        outer.resize(kPiece);
        AppendSw(&outer, static_cast<uint16_t>(0x6100 | (remainder_.size() > 255 ? 0 : remainder_.size())));
    }
    if (armedBusy_) {
        held_ = true;
        heldPolls_ = armedBusy_ - 1;
        heldAnswer_ = std::move(outer);
        armedBusy_ = 0;
        return CardEvent{CardEvent::kBusy, {}, 0};
    }
    return CardEvent{CardEvent::kAnswer, std::move(outer), 0};
}

void Card::Trace(const char* kind, const Apdu& a) {
    char line[64];
    int n = snprintf(line, sizeof line, "%s %02X %02X %02X %02X lc=%zu", kind, a.cla, a.ins, a.p1, a.p2, a.data.size());
    // The tagged commands say what they are in their first data byte.
    if (a.ins == 0x33 && !a.data.empty() && n > 0 && static_cast<size_t>(n) < sizeof line)
        snprintf(line + n, sizeof line - static_cast<size_t>(n), " tag=%02X", a.data[0]);
    AddTrace(line);
}

void Card::AddTrace(std::string line) {
    if (trace_.size() >= kMaxTrace) {
        trace_.pop_front();
        traceDropped_++;
    }
    trace_.push_back(std::move(line));
}

std::string Card::TakeTrace() {
    std::string out;
    if (traceDropped_) out = "dropped " + std::to_string(traceDropped_) + "\n";
    for (const std::string& line : trace_) out += line + "\n";
    trace_.clear();
    traceDropped_ = 0;
    return out;
}

CardEvent Card::Command(const Bytes& raw) {
    counters_.commands++;
    Apdu a = Apdu::Parse(raw);
    if (a.ok && a.cla == 0x00 && a.ins == 0xC0) {
        Trace("plain", a);
        bool collect = false;
        Bytes r = GetResponse(a, &collect);
        if (collect) return Collect();
        return CardEvent{CardEvent::kAnswer, std::move(r), 0};
    }
    remainder_.clear();
    held_ = false;  // a new command abandons an answer the host never collected
    if (!a.ok) a = ParseFingerAlias(raw);
    if (!a.ok) return Finish(Sw(0x6700));
    if (a.cla == 0x80 && a.ins == 0x33 && a.p1 == 0x4B && a.p2 == 0x4E) {
        Trace("setup", a);
        return Finish(SecureSetup(a));
    }
    if (a.cla == 0x80 && a.ins == 0x33 && a.p1 == 0x53 && a.p2 == 0x4D) return Finish(Unwrap(a));
    Trace("plain", a);
    return Finish(Dispatch(a, CommandContext{}));
}

Bytes Card::GetResponse(const Apdu& a, bool* collect) {
    if (remainder_.empty()) {
        *collect = true;
        return {};
    }
    size_t want = a.le ? std::min<size_t>(a.le, kPiece) : kPiece;
    size_t n = std::min(want, remainder_.size());
    Bytes out(remainder_.begin(), remainder_.begin() + n);
    remainder_.erase(remainder_.begin(), remainder_.begin() + n);
    if (remainder_.empty())
        AppendSw(&out, remainderSw_);
    else
        AppendSw(&out, static_cast<uint16_t>(0x6100 | (remainder_.size() > 255 ? 0 : remainder_.size())));
    return out;
}

CardEvent Card::Collect() {
    counters_.controlCommands++;
    AddTrace("control");
    if (held_) {
        if (heldPolls_ > 0) {
            heldPolls_--;
            return CardEvent{CardEvent::kBusy, {}, 0};
        }
        held_ = false;
        return CardEvent{CardEvent::kAnswer, std::move(heldAnswer_), 0};
    }
    if (!pending_) return CardEvent{CardEvent::kAnswer, Sw(0x6985), 0};
    if (!steps_.empty()) {
        Clock::time_point now = Clock::now();
        if (now < stepReady_) return CardEvent{CardEvent::kBusy, {}, 0};
        uint8_t code = steps_.front().progress;
        steps_.pop_front();
        if (!steps_.empty()) stepReady_ = now + std::chrono::milliseconds(steps_.front().delayMs);
        return CardEvent{CardEvent::kProgress, {}, code};
    }
    pending_ = false;
    Bytes answer = std::move(pendingAnswer_);
    if (pendingSession_) answer = FindSession(pendingSession_) ? Wrap(pendingSession_, answer) : Sw(0x6FFB);
    return Finish(std::move(answer));
}

void Card::StartPending(std::deque<PendingStep> steps, Bytes finalAnswer, const CommandContext& ctx) {
    pending_ = true;
    steps_ = std::move(steps);
    stepReady_ = Clock::now() + std::chrono::milliseconds(steps_.empty() ? 0 : steps_.front().delayMs);
    pendingAnswer_ = std::move(finalAnswer);
    pendingSession_ = ctx.sessionId;
}

Bytes Card::Dispatch(const Apdu& a, const CommandContext& ctx) {
    if (hasArmedStatus_) {
        hasArmedStatus_ = false;
        return Sw(armedStatus_);
    }
    if (a.cla == 0xE0) return TestCommand(a, ctx);
    return CardCommandSet(*this, a, ctx);
}

// Commands of class E0 exercise the road below the card command set.
Bytes Card::TestCommand(const Apdu& a, const CommandContext& ctx) {
    switch (a.ins) {
    case 0x01: {  // echo
        Bytes r = a.data;
        AppendSw(&r, 0x9000);
        return r;
    }
    case 0x02: {  // P1P2 bytes of i mod 256
        size_t n = static_cast<size_t>(a.p1) << 8 | a.p2;
        Bytes r(n);
        for (size_t i = 0; i < n; i++) r[i] = static_cast<uint8_t>(i);
        AppendSw(&r, 0x9000);
        return r;
    }
    case 0x03:  // the status word P1P2
        return Sw(static_cast<uint16_t>(a.p1 << 8 | a.p2));
    case 0x04: {  // a pending answer: steps of (u16 delay ms, u8 progress)
        if (a.data.size() % 3) return Sw(0x6700);
        std::deque<PendingStep> steps;
        for (size_t i = 0; i < a.data.size(); i += 3) steps.push_back({Be16(&a.data[i]), a.data[i + 2]});
        StartPending(std::move(steps), Sw(0x9000), ctx);
        return Sw(0x9000);
    }
    case 0x05: {  // store a state item
        char key[16];
        snprintf(key, sizeof key, "item.%02X%02X", a.p1, a.p2);
        if (!state_.Set(key, Hex(a.data))) return Sw(0x6A80);
        return SaveState() ? Sw(0x9000) : Sw(0x6581);
    }
    case 0x06: {  // read a state item
        char key[16];
        snprintf(key, sizeof key, "item.%02X%02X", a.p1, a.p2);
        Bytes r;
        if (!state_.Has(key) || !FromHex(state_.Get(key), &r)) return Sw(0x6A88);
        AppendSw(&r, 0x9000);
        return r;
    }
    default:
        return Sw(0x6D00);
    }
}

Card::Session* Card::FindSession(uint32_t id) {
    for (Session& s : sessions_)
        if (s.id == id) {
            s.lastUse = ++useClock_;
            return &s;
        }
    return nullptr;
}

// Secure channel set-up with SM2 (the host's transmit mode 4).
Bytes Card::SecureSetup(const Apdu& a) {
    if (a.data.size() < 4) return Sw(0x6700);
    if (memcmp(a.data.data(), kSetupHeader, 4) != 0) return Sw(0x6A86);  // RSA set-ups are not offered
    if (a.data.size() != 68) return Sw(0x6700);
    PKey host = Sm2FromPublic(a.data.data() + 4);
    if (!host) return Sw(0x6A80);

    Session s;
    uint8_t secret[20];
    do {
        if (!RandomBytes(secret, sizeof secret)) return Sw(0x6F00);
        memcpy(&s.id, secret, 4);
    } while (s.id == 0 || FindSession(s.id));
    memcpy(s.key, secret + 4, 16);

    Bytes r(kSetupHeader, kSetupHeader + 4);
    r.resize(312);
    if (!Sm2PublicXY(deviceKey_.get(), &r[4])) return Sw(0x6F00);
    Bytes signedPart(r.begin(), r.begin() + 68);
    if (!Sm2SignDigest(makerKey_, Sm3(signedPart), &r[68])) return Sw(0x6F00);
    Bytes cipher;
    bool ok = Sm2Encrypt(host.get(), Bytes(secret, secret + 20), &cipher) && cipher.size() == 116;
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) return Sw(0x6F00);
    memcpy(&r[132], cipher.data(), 116);  // C1, C3, C2
    Bytes transcript = a.data;
    transcript.insert(transcript.end(), r.begin(), r.begin() + 248);
    if (!Sm2SignDigest(deviceKey_.get(), Sm3(transcript), &r[248])) return Sw(0x6F00);

    s.lastUse = ++useClock_;
    if (sessions_.size() >= kMaxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                       [](const Session& x, const Session& y) { return x.lastUse < y.lastUse; });
        sessions_.erase(oldest);
    }
    sessions_.push_back(s);
    counters_.secureSetups++;
    AppendSw(&r, 0x9000);
    return r;
}

Bytes Card::Unwrap(const Apdu& a) {
    const Bytes& b = a.data;
    if (b.size() < 8 + 16 || (b.size() - 8) % 16 || b[0] || b[1] || b[2] || b[3] >= 16) return Sw(0x6988);
    uint32_t id;
    memcpy(&id, &b[4], 4);
    Session* s = FindSession(id);
    if (!s) return Sw(0x6FFB);
    Bytes plain;
    if (!Sm4Ecb(false, s->key, Bytes(b.begin() + 8, b.end()), &plain)) return Sw(0x6988);
    size_t g = b[3];
    if (g) {
        size_t at = plain.size() - g;
        bool padOk = plain[at] == 0x80 && std::all_of(plain.begin() + at + 1, plain.end(), [](uint8_t x) { return !x; });
        if (!padOk) return Sw(0x6988);
        plain.resize(at);
    }
    counters_.wrappedCommands++;
    Apdu inner = Apdu::Parse(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (inner.ok) Trace("wrapped", inner);
    Bytes answer = inner.ok ? Dispatch(inner, CommandContext{id}) : Sw(0x6700);
    return Wrap(id, answer);
}

// P | data | SW | 80 00.. enciphered under the session key, 9000 outside.
Bytes Card::Wrap(uint32_t sessionId, const Bytes& inner) {
    Session* s = FindSession(sessionId);
    if (!s) return Sw(0x6FFB);
    size_t p = (16 - (inner.size() + 1) % 16) % 16;
    Bytes plain;
    plain.reserve(inner.size() + 1 + p);
    plain.push_back(static_cast<uint8_t>(p));
    plain.insert(plain.end(), inner.begin(), inner.end());
    if (p) {
        plain.push_back(0x80);
        plain.resize(plain.size() + p - 1, 0);
    }
    Bytes out;
    bool ok = Sm4Ecb(true, s->key, plain, &out);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return Sw(0x6F00);
    AppendSw(&out, 0x9000);
    return out;
}

}  // namespace vt
