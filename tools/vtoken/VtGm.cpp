// The GM command set: dispatch by instruction, the persistent model, the
// security state and the card settings reached through vtoken's control
// commands.
#include "VtGm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "VtGmCrypto.h"

namespace vt {
namespace {

// The model crosses the state file as one hex value: a small big-endian
// record stream, versioned so a later vtoken can extend it.
constexpr uint8_t kModelVersion = 1;

// Writes the record stream that In reads back. Numbers go high byte first, and variable data
// follows a 32-bit length: the string "ab" becomes 00 00 00 02 61 62.
class Out {
public:
    void U8(uint8_t v) { b.push_back(v); }
    void U16(uint16_t v) { U8(static_cast<uint8_t>(v >> 8)); U8(static_cast<uint8_t>(v)); }
    void U32(uint32_t v) { U16(static_cast<uint16_t>(v >> 16)); U16(static_cast<uint16_t>(v)); }
    void Blob(const Bytes& v) { U32(static_cast<uint32_t>(v.size())); b.insert(b.end(), v.begin(), v.end()); }
    void Str(const std::string& s) { Blob(Bytes(s.begin(), s.end())); }
    // A PIN has a fixed 19 bytes and no length: 16 of key, then maximum, tries left and the
    // default flag.
    void Pin(const GmPin& p) { b.insert(b.end(), p.key, p.key + 16); U8(p.maxTries); U8(p.left); U8(p.isDefault); }
    void Half(const GmKeyHalf& h) { U8(h.type); Blob(h.priv); Blob(h.pub); Blob(h.cert); }
    Bytes b;
};

// Reads what Out wrote. An overrun sets ok_ to false for good and gives zeros or empty values, so
// a caller can read a run of fields and test ok() once. It keeps a reference, so the bytes must
// outlive it.
class In {
public:
    explicit In(const Bytes& v) : b_(v) {}
    bool ok() const { return ok_; }
    uint8_t U8() {
        if (at_ >= b_.size()) { ok_ = false; return 0; }
        return b_[at_++];
    }
    // The high byte is read in a statement of its own, because C++ does not fix which operand of |
    // is evaluated first.
    uint16_t U16() { uint16_t h = U8(); return static_cast<uint16_t>(h << 8 | U8()); }
    uint32_t U32() { uint32_t h = U16(); return h << 16 | U16(); }
    Bytes Blob() {
        uint32_t n = U32();
        // Compared with what is left rather than by adding n to the offset, so a huge length
        // cannot wrap around. at_ never passes the size, so the subtraction is sound.
        if (!ok_ || b_.size() - at_ < n) { ok_ = false; return {}; }
        Bytes v(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return v;
    }
    std::string Str() { Bytes v = Blob(); return std::string(v.begin(), v.end()); }
    void Pin(GmPin* p) {
        for (uint8_t& k : p->key) k = U8();
        p->maxTries = U8();
        p->left = U8();
        p->isDefault = U8();
    }
    void Half(GmKeyHalf* h) { h->type = U8(); h->priv = Blob(); h->pub = Blob(); h->cert = Blob(); }

private:
    const Bytes& b_;
    size_t at_ = 0;
    bool ok_ = true;
};

// The order of these writes is the format. Deserialize repeats it field by field, so a change
// belongs in both and calls for a new model version. Each list is preceded by its count.
Bytes Serialize(const GmModel& m) {
    Out o;
    o.U8(kModelVersion);
    o.Str(m.label);
    o.Str(m.mediaId);
    o.Blob(m.params);
    o.Blob(m.devAuthKey);
    o.Pin(m.devPin);
    o.U8(m.cosVersion);
    o.U8(m.cosMinor);
    o.U16(m.maxData);
    o.U8(m.fingerprintSensor);
    o.U16(m.nextAppId);
    o.U16(m.nextCntId);
    o.U32(static_cast<uint32_t>(m.apps.size()));
    for (const GmApp& a : m.apps) {
        o.U16(a.id);
        o.Str(a.name);
        o.Pin(a.so);
        o.Pin(a.user);
        o.U32(a.createRight);
        o.U32(a.extra1);
        o.U32(a.extra2);
        o.U8(a.extended);
        o.U16(a.fpMax);
        o.U16(a.fpLeft);
        o.Blob(a.fpValue);
        o.U32(static_cast<uint32_t>(a.containers.size()));
        for (const GmContainer& c : a.containers) {
            o.U16(c.id);
            o.Str(c.name);
            o.Half(c.sign);
            o.Half(c.exch);
            o.U32(static_cast<uint32_t>(c.objects.size()));
            for (const auto& kv : c.objects) {
                o.U8(kv.first);
                o.Blob(kv.second);
            }
        }
        o.U32(static_cast<uint32_t>(a.files.size()));
        for (const GmFile& f : a.files) {
            o.Str(f.name);
            o.Blob(f.data);
            o.U32(f.readRight);
            o.U32(f.writeRight);
        }
        o.U32(static_cast<uint32_t>(a.fingers.size()));
        for (const GmFinger& f : a.fingers) {
            o.U8(f.group);
            o.U8(f.id);
            // The alias has a fixed 16 bytes and is written without a length.
            o.b.insert(o.b.end(), f.alias, f.alias + 16);
        }
    }
    return o.b;
}

// Fills m as it goes, so after false it may hold part of a model and has to be discarded, as Load
// does.
bool Deserialize(const Bytes& b, GmModel* m) {
    In in(b);
    if (in.U8() != kModelVersion) return false;
    m->label = in.Str();
    m->mediaId = in.Str();
    m->params = in.Blob();
    m->devAuthKey = in.Blob();
    in.Pin(&m->devPin);
    m->cosVersion = in.U8();
    m->cosMinor = in.U8();
    m->maxData = in.U16();
    m->fingerprintSensor = in.U8() != 0;
    m->nextAppId = in.U16();
    m->nextCntId = in.U16();
    uint32_t apps = in.U32();
    // Testing ok() on each round stops a damaged count, say FFFFFFFF, at the first read past the
    // end instead of looping through it. The inner loops do the same.
    for (uint32_t i = 0; in.ok() && i < apps; i++) {
        GmApp a;
        a.id = in.U16();
        a.name = in.Str();
        in.Pin(&a.so);
        in.Pin(&a.user);
        a.createRight = in.U32();
        a.extra1 = in.U32();
        a.extra2 = in.U32();
        a.extended = in.U8() != 0;
        a.fpMax = in.U16();
        a.fpLeft = in.U16();
        a.fpValue = in.Blob();
        uint32_t n = in.U32();
        for (uint32_t j = 0; in.ok() && j < n; j++) {
            GmContainer c;
            c.id = in.U16();
            c.name = in.Str();
            in.Half(&c.sign);
            in.Half(&c.exch);
            uint32_t k = in.U32();
            for (uint32_t x = 0; in.ok() && x < k; x++) {
                // The index is read in its own statement: in an assignment, C++17 evaluates the
                // right side first, which would take the blob before its index.
                uint8_t idx = in.U8();
                c.objects[idx] = in.Blob();
            }
            a.containers.push_back(std::move(c));
        }
        n = in.U32();
        for (uint32_t j = 0; in.ok() && j < n; j++) {
            GmFile f;
            f.name = in.Str();
            f.data = in.Blob();
            f.readRight = in.U32();
            f.writeRight = in.U32();
            a.files.push_back(std::move(f));
        }
        n = in.U32();
        for (uint32_t j = 0; in.ok() && j < n; j++) {
            GmFinger f;
            f.group = in.U8();
            f.id = in.U8();
            for (uint8_t& c : f.alias) c = in.U8();
            a.fingers.push_back(f);
        }
        m->apps.push_back(std::move(a));
    }
    // One test covers the reads above, since a failure is never reset. Bytes left over at the end
    // are not refused.
    return in.ok();
}

// Sets a factory PIN with full tries and the default mark; the user-pin control clears that mark
// again. PinKey must give at least 16 bytes, as the copy does not check.
void SetPin(GmPin* p, const Bytes& pin, uint8_t tries) {
    Bytes k = PinKey(pin);
    memcpy(p->key, k.data(), 16);
    p->maxTries = p->left = tries;
    p->isDefault = 1;
}

}  // namespace

GmCard::GmCard(Card& card) : card_(card) { Load(); }

void GmCard::Load() {
    Bytes b;
    // The model counts only if it is present, is valid hex and parses to the end. Any failure
    // falls through to the blank card, which also replaces a half-read model.
    if (card_.state().Has("gm.model") && FromHex(card_.state().Get("gm.model"), &b) && Deserialize(b, &m_)) {
        OPENSSL_cleanse(b.data(), b.size());
        return;
    }
    // A blank card (or a model this version cannot read): factory settings.
    m_ = GmModel();
    m_.label = "vtoken";
    std::string k = gmrule::kBlankDevAuthKey;
    m_.devAuthKey.assign(k.begin(), k.end());
    std::string dp = gmrule::kBlankDevicePin;
    SetPin(&m_.devPin, Bytes(dp.begin(), dp.end()), gmrule::kDevicePinTries);
}

bool GmCard::Save() {
    // Writes that wait need no model yet: it is made when they are done.
    if (card_.StateWritesDeferred()) return card_.SaveState();
    Bytes b = Serialize(m_);
    // The state is written out only when the value could be set.
    bool ok = card_.state().Set("gm.model", Hex(b)) && card_.SaveState();
    // The serialized model holds PIN keys and private key halves, so this copy is wiped.
    OPENSSL_cleanse(b.data(), b.size());
    return ok;
}

// Drops what lives only while the card has power: logins, challenge, session keys, and envelopes,
// agreements and digests under way. The model stays, and so do armed faults in aimed_.
void GmCard::PowerLoss() {
    login_.clear();
    openCount_.clear();
    challenge_.clear();
    skeys_.clear();
    agreements_.clear();
    envParts_ = EnvelopeParts();
    remote_.clear();
    digestRunning_ = false;
    fingerScript_.clear();
}

// The pointer leads into the model's vector, so adding or deleting an application can make it
// invalid; look it up again afterwards.
GmApp* GmCard::AppById(uint16_t id) {
    for (GmApp& a : m_.apps)
        if (a.id == id) return &a;
    return nullptr;
}

GmApp* GmCard::AppByName(const std::string& name) {
    for (GmApp& a : m_.apps)
        if (a.name == name) return &a;
    return nullptr;
}

GmContainer* GmCard::Cnt(GmApp* app, uint16_t id) {
    // Taking a null application lets Resolve chain both lookups and answer 6A88 once, whichever id
    // is unknown.
    if (!app) return nullptr;
    for (GmContainer& c : app->containers)
        if (c.id == id) return &c;
    return nullptr;
}

// Only the low byte is compared for "anyone", which needs no login. Otherwise one matching role is
// enough: a right with both the user and SO bits is met by either login to this application.
bool GmCard::Allowed(const GmApp& app, uint32_t right) const {
    if ((right & 0xFF) == gmrule::kRightAnyone) return true;
    auto it = login_.find(app.id);
    if (it == login_.end()) return false;
    return ((right & gmrule::kRightUser) && it->second.user) || ((right & gmrule::kRightSo) && it->second.so);
}

Bytes GmCard::TakeChallenge() {
    Bytes c = std::move(challenge_);
    // A moved-from vector has an unspecified content, so it is cleared to make sure that a
    // challenge is used only once.
    challenge_.clear();
    return c;
}

uint16_t GmCard::PinAnswerFail(GmPin& pin) {
    // The counter stops at 0. With 10 tries left it falls to 9, is saved, and the answer is 63C9.
    if (pin.left) pin.left--;
    Save();
    return static_cast<uint16_t>(0x63C0 | (pin.left & 0x0F));
}

void GmCard::FlagPlain(const Apdu& a, const CommandContext& ctx, const char* what) {
    // Commands inside a secure session are not counted. The others are counted and logged here,
    // not refused.
    if (ctx.sessionId) return;
    plainSecrets_++;
    fprintf(stderr, "vtoken: token %s: command %02X %02X %02X %02X carries %s outside the secure channel\n",
            card_.serial().c_str(), a.cla, a.ins, a.p1, a.p2, what);
}

// Every instruction of the command set, once: its handler, what its leading
// fields name and, for a handler that serves several instructions, which of
// them this is.  Instructions not listed answer 6D00.
const GmCard::Route GmCard::kRoutes[] = {
    // Device.
    {0x04, Target::kCard, &GmCard::DeviceInfo, 0},
    {0x02, Target::kCard, &GmCard::SetLabel, 0},
    {0x50, Target::kCard, &GmCard::Random, 0},
    {0x10, Target::kCard, &GmCard::DeviceAuth, 0},
    {0x12, Target::kCard, &GmCard::ChangeDeviceKey, 0},
    {0x3B, Target::kCard, &GmCard::RemoteUnblock, 0},
    {0x33, Target::kCard, &GmCard::Tagged, 0},
    // Applications.
    {0x20, Target::kCard, &GmCard::CreateAppCmd, 0},
    {0x22, Target::kCard, &GmCard::ListApps, 0},
    {0x24, Target::kCard, &GmCard::DeleteApp, 0},
    {0x26, Target::kCard, &GmCard::OpenApp, 0},
    {0x28, Target::kCard, &GmCard::CloseApp, 0},
    // PINs.
    {0x14, Target::kApp, &GmCard::PinInfo, 0},
    {0x1C, Target::kApp, &GmCard::ClearSecurity, 0},
    {0x18, Target::kApp, &GmCard::VerifyPin, 0},
    {0x16, Target::kApp, &GmCard::NewPin, kPinChange},
    {0x1A, Target::kApp, &GmCard::NewPin, kPinUnblock},
    // Containers and certificates.
    {0x40, Target::kApp, &GmCard::CreateCnt, 0},
    {0x42, Target::kApp, &GmCard::OpenCnt, 0},
    {0x48, Target::kApp, &GmCard::DeleteCnt, 0},
    {0x4A, Target::kApp, &GmCard::CntInfo, 0},
    {0x46, Target::kApp, &GmCard::ListCnts, 0},
    {0x44, Target::kAppThenCnt, &GmCard::CloseCnt, 0},
    {0x4C, Target::kAppThenCnt, &GmCard::WriteCert, 0},
    {0x4E, Target::kAppThenCnt, &GmCard::ReadCert, 0},
    // Key pairs, signatures, session keys and envelopes of a container.
    {0x54, Target::kCnt, &GmCard::GenKeyPair, kKeyRsa},
    {0x70, Target::kCnt, &GmCard::GenKeyPair, kKeySm2},
    {0x88, Target::kCnt, &GmCard::ReadPubKey, 0},
    {0x74, Target::kCnt, &GmCard::Sm2Sign, 0},
    {0x58, Target::kCnt, &GmCard::RsaSign, 0},
    {0xA2, Target::kCnt, &GmCard::PlainSessionKey, 0},
    {0xA0, Target::kCnt, &GmCard::WrappedSessionKey, 0},
    {0x78, Target::kCnt, &GmCard::Sm2NewSessionKey, 0},
    {0x5A, Target::kCnt, &GmCard::RsaNewSessionKey, 0},
    {0x5C, Target::kCnt, &GmCard::RsaExportSessionKey, 0},
    {0x80, Target::kCnt, &GmCard::Sm2ExportSessionKey, 0},
    {0x72, Target::kCnt, &GmCard::Sm2EnvelopeCmd, 0},
    {0x56, Target::kCnt, &GmCard::RsaEnvelopeCmd, 0},
    {0x82, Target::kCnt, &GmCard::Agree, kAgreeSponsorStart},
    {0x84, Target::kCnt, &GmCard::Agree, kAgreeResponder},
    {0x86, Target::kCnt, &GmCard::Agree, kAgreeSponsorEnd},
    // Public-key operations with a key the command carries.
    {0x5E, Target::kCard, &GmCard::ExternalRsaVerify, 0},
    {0x76, Target::kCard, &GmCard::ExternalSm2, kSm2Verify},
    {0x7A, Target::kCard, &GmCard::ExternalSm2, kSm2Encrypt},
    // Files.
    {0x30, Target::kAppInP1P2, &GmCard::CreateFile, 0},
    {0x32, Target::kAppInP1P2, &GmCard::DeleteFile, 0},
    {0x34, Target::kAppInP1P2, &GmCard::ListFiles, 0},
    {0x36, Target::kAppInP1P2, &GmCard::FileInfo, 0},
    {0x38, Target::kApp, &GmCard::ReadFile, 0},
    {0x3A, Target::kApp, &GmCard::WriteFile, 0},
    // The card's digest.
    {0xB4, Target::kCard, &GmCard::DigestInit, 0},
    {0xB8, Target::kCard, &GmCard::DigestUpdate, 0},
    {0xB6, Target::kCard, &GmCard::DigestFinal, 0},
    {0xBA, Target::kCard, &GmCard::DigestFinal, 0},
    // Session-key ciphers and MACs: init, single (init's data at once), update, final.
    {0xA4, Target::kSessionKey, &GmCard::CipherInit, GmSessionKey::kEncrypt},
    {0xA6, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kEncrypt | kLastStep},
    {0xA8, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kEncrypt},
    {0xAA, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kEncrypt | kLastStep},
    {0xAC, Target::kSessionKey, &GmCard::CipherInit, GmSessionKey::kDecrypt},
    {0xAE, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kDecrypt | kLastStep},
    {0xB0, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kDecrypt},
    {0xB2, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kDecrypt | kLastStep},
    {0xBC, Target::kSessionKey, &GmCard::CipherInit, GmSessionKey::kMac},
    {0xBE, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kMac | kLastStep},
    {0xC0, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kMac},
    {0xC2, Target::kSessionKey, &GmCard::CipherStep, GmSessionKey::kMac | kLastStep},
    {0xC4, Target::kSessionKey, &GmCard::DestroySessionKey, 0},
    // Fingerprints.
    {0x57, Target::kCard, &GmCard::Finger, 0},
};

// The leading fields of a command, in the order the card reads them: a
// field missing answers 6700 before an unknown id answers 6A88.
bool GmCard::Resolve(Target target, GmCall& call, Bytes* refused) {
    Field& f = call.f;
    switch (target) {
    case Target::kCard:
        return true;
    // The application is looked up before the container id is read. Two data bytes with an unknown
    // application therefore answer 6A88 here, while kCnt, which reads both fields first, answers
    // 6700.
    case Target::kApp:
    case Target::kAppThenCnt:
        call.app = AppById(f.U16());
        // The comma expression stores the status for the host and returns false in one statement.
        if (!f.ok) return *refused = Sw(0x6700), false;
        if (!call.app) return *refused = Sw(0x6A88), false;
        if (target == Target::kApp) return true;
        call.c = Cnt(call.app, f.U16());
        if (!f.ok) return *refused = Sw(0x6700), false;
        if (!call.c) return *refused = Sw(0x6A88), false;
        return true;
    case Target::kAppInP1P2:
        // P1 is the high byte: P1 01 and P2 02 name application 0102. The data is left untouched
        // for the handler.
        call.app = AppById(static_cast<uint16_t>(call.a.p1 << 8 | call.a.p2));
        if (!call.app) return *refused = Sw(0x6A88), false;
        return true;
    case Target::kCnt: {
        uint16_t appId = f.U16(), cntId = f.U16();
        if (!f.ok) return *refused = Sw(0x6700), false;
        call.app = AppById(appId);
        // An unknown application gives a null pointer, which Cnt turns into null, so one test
        // covers both ids.
        call.c = Cnt(call.app, cntId);
        if (!call.c) return *refused = Sw(0x6A88), false;
        return true;
    }
    case Target::kSessionKey: {
        uint16_t appId = f.U16(), cntId = f.U16();
        call.keyId = f.U16();
        if (!f.ok || call.a.data.size() > m_.maxData) return *refused = Sw(0x6700), false;  // more than the card takes at once
        auto it = skeys_.find(call.keyId);
        // Session keys are found by their own id alone, but the command must also name the
        // application and container the key belongs to; otherwise it is treated as unknown.
        if (it == skeys_.end() || it->second.appId != appId || it->second.cntId != cntId)
            return *refused = Sw(0x6A88), false;
        // Points into the stored entry, so a handler that erases the key must not use the pointer
        // afterwards.
        call.key = &it->second;
        return true;
    }
    }
    return *refused = Sw(0x6F00), false;
}

bool GmCard::Aim(const Apdu& a, AimedFault* hit) {
    // Every armed fault counts the commands of its instruction that reach
    // the card after its arming, whether or not another fault hit them; the
    // oldest whose count has run out takes the command.
    auto taken = aimed_.end();
    for (auto it = aimed_.begin(); it != aimed_.end(); ++it) {
        // A tag of -1 matches any command of the instruction. With a tag set, the first data byte
        // must equal it, so a command without data never matches.
        if (it->ins != a.ins || (it->tag >= 0 && (a.data.empty() || a.data[0] != it->tag))) continue;
        // 36=6F00@2 lets two commands 36 pass, counting down from 2, and takes the third.
        if (it->skip > 0) {
            it->skip--;
            continue;
        }
        // The loop goes on after a hit so that later faults still count this command. Another one
        // that is ready stays armed and takes the next match.
        if (taken == aimed_.end()) taken = it;
    }
    if (taken == aimed_.end()) return false;
    *hit = *taken;
    // Copied out first, as erasing ends the entry; each armed fault therefore strikes once.
    aimed_.erase(taken);
    return true;
}

Bytes GmCard::Command(const Apdu& a, const CommandContext& ctx) {
    // Classes 00 to 03 answer 6D00 and other foreign classes 6E00. This comes before Aim, so such
    // commands do not count towards an armed fault.
    if (a.cla != 0x80 && a.cla != 0x84) return Sw((a.cla & 0xFC) == 0x00 ? 0x6D00 : 0x6E00);
    AimedFault f;
    if (!Aim(a, &f)) return Run(a, ctx);
    // A fault with a status answers in place of the command, which does not run and changes
    // nothing in the model.
    if (!f.cut && !f.lost) return Sw(f.sw);
    // The command runs; a successful answer loses its data's tail, or any
    // answer is lost on its way back.
    Bytes answer = Run(a, ctx);
    // Tested before the cut, since a lost answer applies to failures as well. The command has run,
    // so its effects on the card remain although the host gets no answer.
    if (f.lost) {
        card_.LoseAnswer();
        return answer;
    }
    // Only a 9000 answer is cut; an error passes as it is.
    if (answer.size() < 2 || answer[answer.size() - 2] != 0x90 || answer[answer.size() - 1] != 0x00) return answer;
    const size_t data = answer.size() - 2;
    const size_t drop = f.keep < 0 ? static_cast<size_t>(-f.keep) : 0;
    // With 20 data bytes, keep 10 leaves the first 10, keep -3 leaves 17 and keep -30 leaves none.
    // A keep above 20 leaves the data whole.
    const size_t keep = f.keep >= 0 ? std::min<size_t>(data, static_cast<size_t>(f.keep)) : data - std::min(data, drop);
    answer.resize(keep);
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

Bytes GmCard::Run(const Apdu& a, const CommandContext& ctx) {
    for (const Route& r : kRoutes) {
        // The instruction alone selects the route; the class was settled in Command. Handlers
        // listed for several instructions tell them apart by call.variant.
        if (r.ins != a.ins) continue;
        GmCall call(a, ctx);
        call.variant = r.variant;
        Bytes refused;
        // A handler runs only after its leading fields resolved, so it can rely on the pointers
        // its target promises.
        if (!Resolve(r.target, call, &refused)) return refused;
        return (this->*r.run)(call);
    }
    return Sw(0x6D00);
}

bool GmCard::ParseAim(const std::string& arg, bool cut, AimedFault* f) {
    std::string head = arg;
    const size_t at = arg.find('@');
    if (at != std::string::npos) {
        const std::string k = arg.substr(at + 1);
        // One to nine decimal digits: this keeps out the signs and spaces that strtoul would
        // accept, and the value fits 32 bits.
        if (k.empty() || k.size() > 9 || k.find_first_not_of("0123456789") != std::string::npos) return false;
        f->skip = strtoul(k.c_str(), nullptr, 10);
        head = arg.substr(0, at);
    }
    unsigned ins = 0, tag = 0, sw = 0;
    long n = 0;
    // %n stores how many characters were read. Comparing that with the whole length refuses
    // trailing text, as in 38=10x.
    int used = 0;
    const int whole = static_cast<int>(head.size());
    bool tagged = false, ok = false;
    if (cut) {
        // The form with a tag is tried first: 33.E7=4 gives ins 33, tag E7 and N 4. 38=10 stops at
        // the missing dot and is read by the second pattern, which sets ins again.
        if (sscanf(head.c_str(), "%2x.%2x=%ld%n", &ins, &tag, &n, &used) == 3 && used == whole)
            ok = tagged = true;
        else
            ok = sscanf(head.c_str(), "%2x=%ld%n", &ins, &n, &used) == 2 && used == whole;
        // "-0" would read as 0 and cut everything: a cut from the end names
        // at least one byte.
        if (ok && n == 0 && head.find('-') != std::string::npos) ok = false;
        // Bounded so that Command can negate a count from the end without overflow.
        if (ok && (n > 0xFFFFFF || n < -0xFFFFFF)) ok = false;
    } else {
        // Same two patterns, but the value is a status word of up to four hex digits.
        if (sscanf(head.c_str(), "%2x.%2x=%4x%n", &ins, &tag, &sw, &used) == 3 && used == whole)
            ok = tagged = true;
        else
            ok = sscanf(head.c_str(), "%2x=%4x%n", &ins, &sw, &used) == 2 && used == whole;
    }
    if (!ok) return false;
    f->ins = static_cast<uint8_t>(ins);
    // -1 stands for no tag, which leaves 00 usable as a real one.
    f->tag = tagged ? static_cast<int>(tag) : -1;
    f->sw = static_cast<uint16_t>(sw);
    f->cut = cut;
    f->keep = n;
    return true;
}

// Card settings through `vtoken fault --serial S KIND ARG`; they persist.
bool GmCard::Control(const std::string& kind, const std::string& arg, std::string* err) {
    // Base 0 accepts decimal, 0x hex and octal, so 010 means 8. A leading minus is refused because
    // strtoul would wrap it into a large positive number. The empty test comes first, as end is
    // still null then.
    auto number = [&](unsigned long max, unsigned long* v) {
        char* end = nullptr;
        *v = arg.empty() ? 0 : strtoul(arg.c_str(), &end, 0);
        if (arg.empty() || *end || arg[0] == '-' || *v > max) {
            *err = "bad argument for " + kind + ": " + arg;
            return false;
        }
        return true;
    };
    unsigned long v = 0;
    if (kind == "cos-version") {
        if (!number(255, &v)) return false;
        m_.cosVersion = static_cast<uint8_t>(v);
    } else if (kind == "max-data") {
        if (!number(65535, &v) || v < 64) {
            // number() has already written its message if it failed; the range message is for
            // values such as 63 that parsed well. This counts on err being empty on entry.
            if (err->empty()) *err = "max-data is 64 to 65535";
            return false;
        }
        m_.maxData = static_cast<uint16_t>(v);
    } else if (kind == "fingerprint-sensor") {
        if (!number(1, &v)) return false;
        m_.fingerprintSensor = v != 0;
    } else if (kind == "finger") {
        // Eight characters, the last a digit: finger=3 passes, finger=12 does not.
        bool presented = arg.size() == 8 && arg.rfind("finger=", 0) == 0 && arg[7] >= '0' && arg[7] <= '9';
        if (arg != "press" && !presented && arg != "wrong" && arg != "timeout" && arg != "cancel") {
            *err = "finger events: press, finger=N (N 0..9), wrong, timeout, cancel";
            return false;
        }
        // Events queue up in memory in the order given. Returning here skips the save, as they are
        // not part of the model.
        fingerScript_.push_back(arg);
        return true;
    } else if (kind == "containers") {
        if (!FillContainers(arg, err)) return false;
    } else if (kind == "user-pin") {
        // APP=PIN: the user PIN changed by another host, whose program then
        // closes the application (every login ends).
        const size_t eq = arg.find('=');
        // Without a "=" no substring is taken and the lookup counts as failed. The first "="
        // splits the argument, so a PIN may contain further ones.
        GmApp* app = eq == std::string::npos ? nullptr : AppByName(arg.substr(0, eq));
        // An empty PIN is refused too: "=" as the last character makes eq + 1 equal the size.
        if (!app || eq + 1 == arg.size()) {
            *err = "user-pin takes APP=PIN of an application the card holds";
            return false;
        }
        const Bytes k = PinKey(Bytes(arg.begin() + eq + 1, arg.end()));
        memcpy(app->user.key, k.data(), 16);
        // Full tries again, so this also lifts a block on the user PIN.
        app->user.left = app->user.maxTries;
        app->user.isDefault = 0;
        login_.clear();
    } else if (kind == "logout") {
        // What another host's last CloseApp does to everyone using the card.
        login_.clear();
        // Logins are not in the model, so there is nothing to save.
        return true;
    } else if (kind == "fail-command" || kind == "cut-command" || kind == "lose-answer") {
        // INS[.TAG]=SW[@K] (hex; K decimal) or INS[.TAG]=N[@K] (INS and TAG
        // hex, N and K decimal): not kept in the state file.
        if (arg == "none") {
            // What a test armed and its call never reached goes, before it
            // can hit a later call.
            aimed_.clear();
            return true;
        }
        AimedFault f;
        // lose-answer INS[.TAG][@K] reads as a cut that keeps everything.
        const bool lose = kind == "lose-answer";
        std::string aim = arg;
        // Puts "=0" before the "@" or at the end: 54@1 becomes 54=0@1 and 54 becomes 54=0, which
        // ParseAim reads as a cut.
        if (lose && arg.find('=') == std::string::npos) aim.insert(std::min(arg.find('@'), arg.size()), "=0");
        // An unchanged text means that the argument already had a "=", which lose-answer does not
        // take.
        if ((lose && aim == arg) || !ParseAim(aim, kind != "fail-command", &f)) {
            *err = kind == "cut-command"
                       ? "cut-command takes INS[.TAG]=N[@K], INS and TAG in hex, N and K decimal (N < 0: all but the "
                         "last -N bytes), e.g. 38=10, 33.E7=4 or 46=-3@1"
                   : lose ? "lose-answer takes INS[.TAG][@K], INS and TAG in hex and K decimal, e.g. 54 or 33.E8@1"
                          : "fail-command takes INS[.TAG]=SW[@K], SW in hex and K decimal, e.g. 33.E8=6A80 or 36=6F00@2";
            return false;
        }
        // Command looks at this flag before it cuts, so the 0 put in above never shortens the
        // answer.
        f.lost = lose;
        // Added at the end, which keeps the list in order of age; Aim relies on that to prefer the
        // oldest.
        aimed_.push_back(f);
        return true;
    } else {
        *err = "unknown fault kind: " + kind;
        return false;
    }
    // Reached by the kinds that change the model; finger events, logouts and command faults have
    // returned before.
    if (!Save()) {
        *err = "cannot write the state file";
        return false;
    }
    return true;
}

}  // namespace vt
