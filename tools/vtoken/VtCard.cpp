#include "VtCard.h"

#include "VtFat.h"
#include "VtGm.h"
#include "VtGmCrypto.h"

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
const uint8_t kFatAtr[] = {0x3B, 0x0A, 'Q', 'V', 'F', 'A', 'T', 'C', 'A', 'R', 'D', 0x01};
const uint8_t kSetupHeader[4] = {0x02, 0x00, 0x00, 0x08};
const uint8_t kRsaStartHeader[4] = {0x00, 0x00, 0x00, 0x01};
const uint8_t kRsaFinishHeader[4] = {0x01, 0x01, 0x00, 0x00};
const uint8_t kRsaOneStepHeader[4] = {0x02, 0x00, 0x00, 0x00};
const uint8_t kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint32_t kDes2Key = 0x80000200;  // two-key triple DES, the cipher of modes 2 and 3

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

std::unique_ptr<Card> Card::Open(const std::string& stateDir, const std::string& serial, const MakerKeys* maker,
                                 Family family, uint16_t vendor, uint16_t product, std::string* err) {
    std::unique_ptr<Card> c(new Card());
    c->serial_ = serial;
    c->maker_ = maker;
    c->vendor_ = vendor;
    c->product_ = product;
    if (!c->state_.Load(stateDir, serial, err)) return nullptr;
    const bool known = c->state_.Has("device.sm2.private");
    const Family stored = c->state_.Get("card.family") == "fat" ? Family::kFat : Family::kGm;
    if (known && family != Family::kAuto && family != stored) {
        *err = "card " + serial + " speaks the " + (stored == Family::kFat ? "FAT" : "GM") + " command set";
        return nullptr;
    }
    c->family_ = known ? stored : family == Family::kFat ? Family::kFat : Family::kGm;
    if (!known && c->family_ == Family::kFat) c->state_.Set("card.family", "fat");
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
    if (c->family_ == Family::kFat) c->fat();  // a new FAT card's files are made and stored now
    return c;
}

bool Card::SaveState() {
    if (deferWrites_) {
        writesWaiting_ = true;
        return true;
    }
    std::string err;
    return state_.Save(&err);
}

bool Card::DeferStateWrites(bool on) {
    deferWrites_ = on;
    if (on || !writesWaiting_) return true;
    writesWaiting_ = false;
    // The GM command set keeps its model apart from the state: it is put
    // there as it stands now.
    if (family_ != Family::kFat && gm_) return gm_->Save();
    return SaveState();
}

Card::~Card() { DeferStateWrites(false); }

Bytes Card::PowerOn() {
    counters_.powerOn++;
    remainder_.clear();
    pending_ = false;
    heldByCommandSet_ = false;
    held_ = false;
    if (family_ == Family::kFat) return Bytes(std::begin(kFatAtr), std::end(kFatAtr));
    return Bytes(std::begin(kAtr), std::end(kAtr));
}

void Card::PowerLoss() {
    heldByCommandSet_ = false;
    if (gm_) gm_->PowerLoss();
    if (fat_) fat_->PowerLoss();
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
    if (traceTransfers_) line += " @" + std::to_string(transferAt_);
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

Bytes Card::Reslice(Bytes answer, size_t maxBytes) {
    if (answer.size() <= maxBytes || maxBytes < 3 || answer.size() < 2) return answer;
    const uint16_t sw = SwOf(answer);
    const size_t keep = maxBytes - 2;
    Bytes rest(answer.begin() + static_cast<long>(keep), answer.end() - 2);
    if (remainder_.empty()) remainderSw_ = sw;
    remainder_.insert(remainder_.begin(), rest.begin(), rest.end());
    answer.resize(keep);
    AppendSw(&answer, static_cast<uint16_t>(0x6100 | (remainder_.size() > 255 ? 0 : remainder_.size())));
    return answer;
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
    if (heldByCommandSet_) {
        CardEvent ev = fat().ConfirmPoll();
        if (ev.kind != CardEvent::kAnswer) return ev;
        pendingAnswer_ = std::move(ev.answer);
        heldByCommandSet_ = false;
    }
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
    if (hasAfterStatus_ && (a.cla << 8 | a.ins) == afterClaIns_) {
        hasAfterStatus_ = false;
        ArmStatus(afterStatus_);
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

// Secure-channel set-ups, told apart by the first bytes of their data:
// 02 00 00 08 SM2 (the host's transmit mode 4), 00 00 00 01 and then
// 01 01 00 00 the RSA set-up in two exchanges (mode 2), 02 00 00 00 the RSA
// set-up in one exchange (mode 3).
Bytes Card::SecureSetup(const Apdu& a) {
    if (a.data.size() < 4) return Sw(0x6700);
    if (memcmp(a.data.data(), kSetupHeader, 4) == 0) return Sm2Setup(a);
    if (memcmp(a.data.data(), kRsaStartHeader, 4) == 0) return RsaSetupStart(a);
    if (memcmp(a.data.data(), kRsaFinishHeader, 4) == 0) return RsaSetupFinish(a);
    if (memcmp(a.data.data(), kRsaOneStepHeader, 4) == 0) return RsaSetupOneStep(a);
    return Sw(0x6A86);
}

// A session secret: its id (4 bytes, as they go on the wire), non-zero and
// not in use, and its key (16 bytes).
bool Card::NewSecret(uint8_t secret[20]) {
    uint32_t id = 0;
    do {
        if (!RandomBytes(secret, 20)) return false;
        memcpy(&id, secret, 4);
    } while (id == 0 || FindSession(id));
    return true;
}

// The session of a set-up whose answer goes out; the least recently used
// session makes room.
void Card::AddSession(uint8_t block, const uint8_t secret[20]) {
    Session s;
    memcpy(&s.id, secret, 4);
    memcpy(s.key, secret + 4, 16);
    s.block = block;
    s.lastUse = ++useClock_;
    if (sessions_.size() >= kMaxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                       [](const Session& x, const Session& y) { return x.lastUse < y.lastUse; });
        sessions_.erase(oldest);
    }
    sessions_.push_back(s);
    counters_.secureSetups++;
}

bool Card::SessionEcb(const Session& s, bool encrypt, const Bytes& in, Bytes* out) {
    if (s.block == 16) return Sm4Ecb(encrypt, s.key, in, out);
    return SymmRun(kDes2Key, false, encrypt, Bytes(s.key, s.key + 16), nullptr, in, out);
}

// SM2 set-up: the card's key vouched for by the maker, the session secret
// enciphered to the host, the transcript signed by the card.
Bytes Card::Sm2Setup(const Apdu& a) {
    if (a.data.size() != 68) return Sw(0x6700);
    PKey host = Sm2FromPublic(a.data.data() + 4);
    if (!host) return Sw(0x6A80);

    Bytes r(kSetupHeader, kSetupHeader + 4);
    r.resize(312);
    if (!Sm2PublicXY(deviceKey_.get(), &r[4])) return Sw(0x6F00);
    Bytes signedPart(r.begin(), r.begin() + 68);
    if (!Sm2SignDigest(maker_->sm2.get(), Sm3(signedPart), &r[68])) return Sw(0x6F00);
    uint8_t secret[20];
    Bytes cipher;
    bool ok = NewSecret(secret) && Sm2Encrypt(host.get(), Bytes(secret, secret + 20), &cipher) &&
              cipher.size() == 116;
    if (ok) {
        memcpy(&r[132], cipher.data(), 116);  // C1, C3, C2
        Bytes transcript = a.data;
        transcript.insert(transcript.end(), r.begin(), r.begin() + 248);
        ok = Sm2SignDigest(deviceKey_.get(), Sm3(transcript), &r[248]);
    }
    // The session starts only with an answer that carries it.
    if (ok) AddSession(16, secret);
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) return Sw(0x6F00);
    AppendSw(&r, 0x9000);
    return r;
}

EVP_PKEY* Card::RsaTokenKey() {
    if (!rsaKey_) rsaKey_ = RsaGenerate(1024);
    return rsaKey_.get();
}

// The maker's private operation on a PKCS#1 type-1 block of 128 bytes:
// 00 01, FF bytes, 00, then the message.
static bool MakerBlock(EVP_PKEY* maker, const Bytes& message, Bytes* out) {
    if (!maker || message.size() > 128 - 11) return false;
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[128 - message.size() - 1] = 0x00;
    std::copy(message.begin(), message.end(), block.end() - static_cast<long>(message.size()));
    return RsaRawPrivate(maker, block, out) && out->size() == 128;
}

// Mode 2, first command: 00 00 00 01 00 03 00 03 | 4 random bytes.  The
// answer: 00, 01 (the maker key with the 128-byte modulus vouches), ten
// zero bytes, the maker's type-1 block of SHA-1(M) and the first 97 bytes of
// the card's modulus M, then the other 31 bytes of M.  The transcript waits
// for the second command.
Bytes Card::RsaSetupStart(const Apdu& a) {
    rsaTranscript_.clear();
    if (a.data.size() != 12) return Sw(0x6700);
    EVP_PKEY* key = RsaTokenKey();
    Bytes m, e;
    if (!key || !RsaPublic(key, &m, &e) || m.size() != 128) return Sw(0x6F00);
    Bytes message = Sha1(m);
    message.insert(message.end(), m.begin(), m.begin() + 97);
    Bytes r = {0x00, 0x01};
    r.resize(12, 0x00);
    Bytes vouched;
    if (!MakerBlock(maker_->rsa1024.get(), message, &vouched)) return Sw(0x6F00);
    r.insert(r.end(), vouched.begin(), vouched.end());
    r.insert(r.end(), m.begin() + 97, m.end());
    rsaTranscript_ = a.data;
    rsaTranscript_.insert(rsaTranscript_.end(), r.begin(), r.end());
    AppendSw(&r, 0x9000);
    return r;
}

// Mode 2, second command: 01 01 00 00 | host modulus | host signature of
// SHA-1(command A's data, answer A, these 132 bytes).  The answer: the
// session id and key enciphered to the host (PKCS#1 v1.5), then the card's
// signature of SHA-1(all of that transcript, the host signature, the
// enciphered secret).
Bytes Card::RsaSetupFinish(const Apdu& a) {
    Bytes transcript = std::move(rsaTranscript_);
    rsaTranscript_.clear();
    if (transcript.empty()) return Sw(0x6985);
    if (a.data.size() != 260) return Sw(0x6700);
    PKey host = RsaFromPublic(Bytes(a.data.begin() + 4, a.data.begin() + 132), Bytes{0x01, 0x00, 0x01});
    if (!host || EVP_PKEY_get_bits(host.get()) != 1024) return Sw(0x6A80);
    transcript.insert(transcript.end(), a.data.begin(), a.data.begin() + 132);
    const Bytes sig(a.data.begin() + 132, a.data.end());
    if (!RsaVerifyPkcs1(host.get(), 0x02, Sha1(transcript), sig)) return Sw(0x6A80);
    transcript.insert(transcript.end(), sig.begin(), sig.end());

    uint8_t secret[20];
    if (!NewSecret(secret)) return Sw(0x6F00);
    Bytes r, cardSig;
    bool ok = RsaEncryptPkcs1(host.get(), Bytes(secret, secret + 20), &r) && r.size() == 128;
    if (ok) {
        transcript.insert(transcript.end(), r.begin(), r.end());
        ok = RsaSignPkcs1(RsaTokenKey(), 0x02, Sha1(transcript), &cardSig) && cardSig.size() == 128;
    }
    if (ok) AddSession(8, secret);
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) return Sw(0x6F00);
    r.insert(r.end(), cardSig.begin(), cardSig.end());
    AppendSw(&r, 0x9000);
    return r;
}

// Mode 3: 02 00 00 00 | host modulus.  The answer: the maker's type-1 block
// of the SHA-1 DigestInfo of the card's modulus M and M's first 82 bytes;
// M's other 46 bytes, the session id and key enciphered to the host
// (PKCS#1 v1.5); the card's signature of SHA-1(the 132 command bytes and the
// first two parts).
Bytes Card::RsaSetupOneStep(const Apdu& a) {
    if (a.data.size() != 132) return Sw(0x6700);
    PKey host = RsaFromPublic(Bytes(a.data.begin() + 4, a.data.end()), Bytes{0x01, 0x00, 0x01});
    if (!host || EVP_PKEY_get_bits(host.get()) != 1024) return Sw(0x6A80);
    EVP_PKEY* key = RsaTokenKey();
    Bytes m, e;
    if (!key || !RsaPublic(key, &m, &e) || m.size() != 128) return Sw(0x6F00);
    Bytes message(kSha1DigestInfo, kSha1DigestInfo + sizeof kSha1DigestInfo);
    const Bytes hash = Sha1(m);
    message.insert(message.end(), hash.begin(), hash.end());
    message.insert(message.end(), m.begin(), m.begin() + 82);
    Bytes r;
    if (!MakerBlock(maker_->rsa1024.get(), message, &r)) return Sw(0x6F00);

    uint8_t secret[20];
    if (!NewSecret(secret)) return Sw(0x6F00);
    Bytes inner(m.begin() + 82, m.end());
    inner.insert(inner.end(), secret, secret + 20);
    Bytes enciphered, cardSig;
    bool ok = RsaEncryptPkcs1(host.get(), inner, &enciphered) && enciphered.size() == 128;
    OPENSSL_cleanse(inner.data(), inner.size());
    if (ok) {
        r.insert(r.end(), enciphered.begin(), enciphered.end());
        Bytes transcript = a.data;
        transcript.insert(transcript.end(), r.begin(), r.end());
        ok = RsaSignPkcs1(key, 0x02, Sha1(transcript), &cardSig) && cardSig.size() == 128;
    }
    if (ok) AddSession(8, secret);
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) return Sw(0x6F00);
    r.insert(r.end(), cardSig.begin(), cardSig.end());
    AppendSw(&r, 0x9000);
    return r;
}

// 00 00 00 g | session id | the command, 80 and g - 1 zeros, enciphered in
// blocks of the session's cipher (16 bytes when the session is unknown).
Bytes Card::Unwrap(const Apdu& a) {
    const Bytes& b = a.data;
    if (b.size() < 8 || b[0] || b[1] || b[2]) return Sw(0x6988);
    uint32_t id;
    memcpy(&id, &b[4], 4);
    auto known = std::find_if(sessions_.begin(), sessions_.end(), [id](const Session& x) { return x.id == id; });
    const size_t block = known == sessions_.end() ? 16 : known->block;
    if (b.size() < 8 + block || (b.size() - 8) % block || b[3] >= block) return Sw(0x6988);
    Session* s = FindSession(id);
    if (!s) return Sw(0x6FFB);
    Bytes plain;
    if (!SessionEcb(*s, false, Bytes(b.begin() + 8, b.end()), &plain)) return Sw(0x6988);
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
    const size_t block = s->block;
    size_t p = (block - (inner.size() + 1) % block) % block;
    Bytes plain;
    plain.reserve(inner.size() + 1 + p);
    plain.push_back(static_cast<uint8_t>(p));
    plain.insert(plain.end(), inner.begin(), inner.end());
    if (p) {
        plain.push_back(0x80);
        plain.resize(plain.size() + p - 1, 0);
    }
    Bytes out;
    bool ok = SessionEcb(*s, true, plain, &out);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return Sw(0x6F00);
    AppendSw(&out, 0x9000);
    return out;
}

}  // namespace vt
