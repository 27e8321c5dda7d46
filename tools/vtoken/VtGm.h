// The GM card command set of the virtual token: device, applications, PINs,
// containers and keys, files and objects, session keys and ciphers,
// fingerprints.  The persistent model is kept in the card's state file; the
// security state (logins, challenge, session keys, running ciphers) lives
// only while the token stays on the bus.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "VtCard.h"

namespace vt {

// ---------------------------------------------------------------------------
// Card-side rules the host side leaves to the card.  Every assumption about
// what the card does where the host only sends commands lives here, so the
// driver side can be matched against one list (PROTOCOL.md section 10 says
// the same in prose).
namespace gmrule {
// Access rights of GM/T 0016: 0x01 the SO, 0x10 the user, 0xFF anyone; a
// right may combine the first two.  A right that is not met answers 6982.
constexpr uint32_t kRightSo = 0x01;
constexpr uint32_t kRightUser = 0x10;
constexpr uint32_t kRightAnyone = 0xFF;
// Key pairs, certificates, containers and private-key operations need the
// user of the application; cipher work with a session key needs nothing
// more than holding its key id.
constexpr uint32_t kKeyRight = kRightUser;
// Creating and deleting applications needs no device authentication: the
// host creates its default application on its own while opening a token.
// Logins are per application and end with close-application (80 28),
// clear-security-state (80 1C) and the token leaving the bus (not PowerOn:
// several host processes share one token).
// A challenge is the last random answer (its first 16 bytes); it is kept
// until a PIN proof or a device authentication uses it (pass or fail) or a
// new random answer replaces it.
// Only the PIN key (first 16 bytes of SHA-1 of the PIN) and the counters are
// stored, never the PIN.  The default-PIN flag is 1 from the creation of the
// application until that PIN is first changed or unblocked.
// A wrong PIN proof answers 63Cx (x = tries left, 63C0 for the last one);
// once no try is left every proof answers 6983.
// Missing things: applications, containers, keys and certificates 6A88;
// files 6A82; a file or application that exists 6A89; an existing container
// 6E02, no application/container/file to list 6A88/6A94/6A94, an object item
// that is not there 6A93.
// Device authentication: SM4-ECB under the device key of the challenge,
// zero-padded to 16 bytes; the blank card's device key is the 16 ASCII bytes
// "1234567812345678" and its device PIN "12345678" (6 tries).
constexpr const char* kBlankDevAuthKey = "1234567812345678";
constexpr const char* kBlankDevicePin = "12345678";
constexpr uint8_t kDevicePinTries = 6;
// SM2 key agreement (80 82 / 84 / 86, GM/T 0003.3 with h = 1): the
// container agrees with its exchange key when that is SM2, else with its
// signing key; it needs the user like any private-key use.  In 80 84 the
// first id is the sponsor's and the second the responder's (the card's own);
// the key's Z values are always Z(sponsor) then Z(responder).  An empty id
// stands for the default identity "1234567812345678".  A sponsor's
// temporary key (the agreement handle of 80 82) serves one 80 86, at most
// kAgreementsKept wait at once (the oldest goes), and none survives the
// token leaving the bus.  The agreed key is a session key of the algorithm
// the command names, its length that algorithm's key length.
constexpr const char* kDefaultSm2Id = "1234567812345678";
constexpr size_t kAgreementsKept = 16;
// A wrapped session key (80 A0) is unwrapped with the container's exchange
// key, and when that fails with its signing key: the host wraps to the half
// its caller names, and the command does not say which.
// RSA key envelopes (tag EF type 02, 80 56): the session key is wrapped with
// RSA PKCS#1 v1.5 to the container's RSA signing key; the key data is the
// new key pair as PKCS#1 RSAPrivateKey DER, enciphered under the session key
// by the envelope's algorithm code (mode 01 ECB, 02 CBC from a zero IV) with
// PKCS#7 padding, and its size must be the envelope's key bits.  Tag EF puts
// it into the signing key when the usage byte has 0x04, else into the
// exchange key; 80 56 into the exchange key.  An envelope in parts (part
// byte 1, 2, 3) is collected across commands for one container; a part out
// of order answers 6985 and drops what was collected.
// RSA keys: 1024, 2048 and 4096 bits.
constexpr unsigned kRsaSizes[] = {1024, 2048, 4096};
// External public-key operations (80 5E, 76, 7A) need no login: a signature
// that does not verify answers 6A80.
}  // namespace gmrule

// ---------------------------------------------------------------------------
// Big-endian fields of a command's data; a read past the end clears ok.
struct Field {
    explicit Field(Bytes v, size_t from = 0) : b(std::move(v)), at(from) {}
    uint8_t U8() {
        if (at >= b.size()) { ok = false; return 0; }
        return b[at++];
    }
    uint16_t U16() { uint16_t h = U8(); return static_cast<uint16_t>(h << 8 | U8()); }
    uint32_t U32() { uint32_t h = U16(); return h << 16 | U16(); }
    Bytes Take(size_t n) {
        if (!ok || b.size() - at < n) { ok = false; return {}; }
        Bytes v(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        at += n;
        return v;
    }
    Bytes Rest() { return Take(Left()); }
    size_t Left() const { return ok ? b.size() - at : 0; }
    bool End() const { return ok && at == b.size(); }
    Bytes b;  // a copy: fields often come from temporaries
    size_t at;
    bool ok = true;
};
inline void Put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes* b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}
inline Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// ---------------------------------------------------------------------------
// The persistent model.
struct GmPin {
    uint8_t key[16] = {};  // first 16 bytes of SHA-1 of the PIN
    uint8_t maxTries = 0, left = 0, isDefault = 0;
};

struct GmKeyHalf {
    uint8_t type = 0;  // 0 none, 1 RSA, 2 SM2
    Bytes priv;        // PKCS#8 DER of the private key (empty: public only)
    Bytes pub;         // SubjectPublicKeyInfo DER
    Bytes cert;
};

struct GmContainer {
    uint16_t id = 0;
    std::string name;
    GmKeyHalf sign, exch;
    std::map<uint8_t, Bytes> objects;  // object items 1..6 (tags E5-E9)
};

struct GmFile {
    std::string name;
    Bytes data;
    uint32_t readRight = 0, writeRight = 0;
};

struct GmFinger {
    uint8_t group = 0, id = 0;
    uint8_t alias[16] = {};
};

struct GmApp {
    uint16_t id = 0;
    std::string name;
    GmPin so, user;
    uint32_t createRight = 0;
    uint32_t extra1 = 0, extra2 = 0;  // the extended creation words (tag E4)
    bool extended = false;
    std::vector<GmContainer> containers;
    std::vector<GmFile> files;
    std::vector<GmFinger> fingers;
    uint16_t fpMax = 5, fpLeft = 5;
    Bytes fpValue;  // 24-byte value the fingerprint check gives for PIN caching
};

struct GmModel {
    std::string label, mediaId;
    Bytes params;
    Bytes devAuthKey;
    GmPin devPin;
    uint8_t cosVersion = 2, cosMinor = 0;
    uint16_t maxData = 2048;
    bool fingerprintSensor = true;
    uint16_t nextAppId = 1, nextCntId = 1;
    std::vector<GmApp> apps;
};

// ---------------------------------------------------------------------------
// The volatile security state and running operations.
struct GmSessionKey {
    uint16_t appId = 0, cntId = 0;
    uint32_t alg = 0;  // algorithm part of the card code (mode bits removed)
    Bytes key;
    // A running cipher or MAC.
    enum Op { kNone, kEncrypt, kDecrypt, kMac } op = kNone;
    uint8_t mode = 0;  // 0x01 ECB, 0x02 CBC, 0x10 MAC
    Bytes iv;          // chaining value
    bool pad = false;  // the final pads (encryption) or strips (decryption), PKCS#7
};

struct GmLogin {
    bool user = false, so = false, finger = false;
};

// A card command on its way from the routing table to its handler: the
// APDU, where it came from, its data as fields (read past what the row's
// target consumed) and what that target found.
struct GmCall {
    GmCall(const Apdu& apdu, const CommandContext& context) : a(apdu), ctx(context), f(apdu.data) {}
    const Apdu& a;
    const CommandContext& ctx;
    Field f;
    uint8_t variant = 0;  // the row's variant of a handler that serves several instructions
    GmApp* app = nullptr;
    GmContainer* c = nullptr;
    uint16_t keyId = 0;  // session-key commands: the key's id, and the key
    GmSessionKey* key = nullptr;
};

class GmCard {
public:
    explicit GmCard(Card& card);
    Bytes Command(const Apdu& a, const CommandContext& ctx);
    void PowerLoss();
    bool Control(const std::string& kind, const std::string& arg, std::string* err);
    uint64_t plainSecrets() const { return plainSecrets_; }
    // Puts the model into the card's state and writes it (writes the card
    // defers wait).
    bool Save();

private:
    // The command by its route, no armed fault.
    Bytes Run(const Apdu& a, const CommandContext& ctx);
    // What a command's leading fields name, resolved before its handler runs.
    enum class Target : uint8_t {
        kCard,        // nothing
        kApp,         // u16 application id
        kAppInP1P2,   // the application id in P1-P2
        kAppThenCnt,  // u16 application id, checked before the u16 container id is read
        kCnt,         // u16 application id and u16 container id, read together
        kSessionKey,  // u16 application, container and key ids; the data within the card's limit
    };
    using Handler = Bytes (GmCard::*)(GmCall&);
    struct Route {
        uint8_t ins;
        Target target;
        Handler run;
        uint8_t variant;
    };
    static const Route kRoutes[];
    // Variants: PIN change or unblock; key pair kind; the agreement's step;
    // external SM2 use; a cipher step's operation (GmSessionKey::Op) and
    // whether it is the last step.
    static constexpr uint8_t kPinChange = 1, kPinUnblock = 2;
    static constexpr uint8_t kKeyRsa = 1, kKeySm2 = 2;
    static constexpr uint8_t kAgreeSponsorStart = 1, kAgreeResponder = 2, kAgreeSponsorEnd = 3;
    static constexpr uint8_t kSm2Verify = 1, kSm2Encrypt = 2;
    static constexpr uint8_t kLastStep = 0x80;
    bool Resolve(Target target, GmCall& call, Bytes* refused);

    // Device (VtGmDevice.cpp).
    Bytes DeviceInfo(GmCall& call);
    Bytes SetLabel(GmCall& call);
    Bytes Random(GmCall& call);
    Bytes DeviceAuth(GmCall& call);
    Bytes ChangeDeviceKey(GmCall& call);
    Bytes RemoteUnblock(GmCall& call);
    Bytes Tagged(GmCall& call);
    // Applications, PINs, containers, files (VtGmApps.cpp).
    Bytes CreateAppCmd(GmCall& call);
    Bytes ListApps(GmCall& call);
    Bytes DeleteApp(GmCall& call);
    Bytes OpenApp(GmCall& call);
    Bytes CloseApp(GmCall& call);
    Bytes PinInfo(GmCall& call);
    Bytes ClearSecurity(GmCall& call);
    Bytes VerifyPin(GmCall& call);
    Bytes NewPin(GmCall& call);
    Bytes CreateCnt(GmCall& call);
    Bytes OpenCnt(GmCall& call);
    Bytes DeleteCnt(GmCall& call);
    Bytes CntInfo(GmCall& call);
    Bytes ListCnts(GmCall& call);
    Bytes CloseCnt(GmCall& call);
    Bytes WriteCert(GmCall& call);
    Bytes ReadCert(GmCall& call);
    Bytes CreateFile(GmCall& call);
    Bytes DeleteFile(GmCall& call);
    Bytes ListFiles(GmCall& call);
    Bytes FileInfo(GmCall& call);
    Bytes ReadFile(GmCall& call);
    Bytes WriteFile(GmCall& call);
    // Key pairs, signatures, session keys, envelopes (VtGmKeys.cpp, VtGmAgree.cpp).
    Bytes GenKeyPair(GmCall& call);
    Bytes ReadPubKey(GmCall& call);
    Bytes Sm2Sign(GmCall& call);
    Bytes RsaSign(GmCall& call);
    Bytes PlainSessionKey(GmCall& call);
    Bytes WrappedSessionKey(GmCall& call);
    Bytes Sm2NewSessionKey(GmCall& call);
    Bytes RsaNewSessionKey(GmCall& call);
    Bytes RsaExportSessionKey(GmCall& call);
    Bytes Sm2ExportSessionKey(GmCall& call);
    Bytes Sm2EnvelopeCmd(GmCall& call);
    Bytes RsaEnvelopeCmd(GmCall& call);
    Bytes Agree(GmCall& call);
    Bytes ExternalRsaVerify(GmCall& call);
    Bytes ExternalSm2(GmCall& call);
    // Session-key ciphers and the card's digest (VtGmCiphers.cpp).
    Bytes DigestInit(GmCall& call);
    Bytes DigestUpdate(GmCall& call);
    Bytes DigestFinal(GmCall& call);
    Bytes DestroySessionKey(GmCall& call);
    Bytes CipherInit(GmCall& call);
    Bytes CipherStep(GmCall& call);
    // Fingerprints (VtGmFinger.cpp): one instruction, its operation in P1.
    Bytes Finger(GmCall& call);
    Bytes FingerList(GmCall& call);
    Bytes FingerInfo(GmCall& call);
    Bytes FingerRun(GmCall& call);
    Bytes FingerDelete(GmCall& call);
    Bytes FingerAlias(GmCall& call);
    Bytes FingerCachedPin(GmCall& call);

    // Tagged sub-commands.
    Bytes PrivateKeyOp(const Bytes& v);
    Bytes GenKeyTlv(const Bytes& v);
    Bytes RsaEnvelope(GmContainer* c, GmKeyHalf* half, uint32_t code, const Bytes& wrapped, uint32_t bits,
                      const Bytes& keyData);
    Bytes RsaEnvelopePart(GmContainer* c, uint16_t appId, uint8_t part, uint8_t usage, Field* f);
    Bytes EccEnvelope(GmContainer* c, GmKeyHalf* half, uint32_t symm, const Bytes& cipherBlob, const Bytes& pub,
                      const Bytes& encPriv);
    Bytes ImportKey(const Bytes& v);
    Bytes Objects(uint8_t tag, const Bytes& v);
    Bytes SetSymmKey(uint16_t appId, uint16_t cntId, uint32_t code, const Bytes& key);
    Bytes DevicePinProof(uint8_t tag, const Bytes& v);
    Bytes CreateApp(const uint8_t* rec, bool extended, uint32_t extra1, uint32_t extra2);

    // Helpers.
    GmApp* AppById(uint16_t id);
    GmApp* AppByName(const std::string& name);
    bool FillContainers(const std::string& arg, std::string* err);
    GmContainer* Cnt(GmApp* app, uint16_t id);
    bool Allowed(const GmApp& app, uint32_t right) const;
    void Load();
    Bytes DevInfo() const;
    Bytes TakeChallenge();
    uint16_t PinAnswerFail(GmPin& pin);
    void FlagPlain(const Apdu& a, const CommandContext& ctx, const char* what);

    Card& card_;
    GmModel m_;
    std::map<uint16_t, GmLogin> login_;
    std::map<uint16_t, unsigned> openCount_;
    Bytes challenge_;
    bool devAuthed_ = false;
    std::map<uint16_t, GmSessionKey> skeys_;
    uint16_t nextKeyId_ = 1;
    // SM2 key agreement: the sponsor's side between its two steps (80 82,
    // 80 86), kept until it is used or the token leaves the bus.
    struct Agreement {
        uint16_t appId = 0, cntId = 0;
        uint32_t code = 0;     // the session key's card algorithm code
        bool exchange = true;  // which half of the container agrees
        Bytes tempD, tempXY;   // the temporary key pair
        Bytes id;              // the sponsor's identity
        ~Agreement() { OPENSSL_cleanse(tempD.data(), tempD.size()); }
    };
    std::map<uint32_t, Agreement> agreements_;
    // An RSA envelope arriving in parts (tag EF, part 1, 2, 3).
    struct EnvelopeParts {
        uint16_t appId = 0, cntId = 0;
        uint8_t usage = 0, next = 0;  // next: the part awaited (0: none)
        uint32_t code = 0, bits = 0;
        Bytes wrapped, keyData;
    } envParts_;
    uint32_t nextAgreement_ = 1;
    // Remote unblock: a one-time key and challenge per application.
    struct Remote {
        Bytes priv, challenge;
    };
    std::map<uint16_t, Remote> remote_;
    // Digest (B4-BA): the card gathers the data and hashes it at the end.
    bool digestRunning_ = false;
    uint8_t digestCode_ = 0;
    Bytes digestData_;
    // Scripted finger events and the running finger operation.
    std::deque<std::string> fingerScript_;
    uint64_t plainSecrets_ = 0;
    // A status armed for one command of one instruction (and, for the
    // tagged 80 33, one tag): `fail-command INS[.TAG]=SW[@K]`; answered
    // once.  Or that command run and its answer's data cut short:
    // `cut-command INS[.TAG]=N[@K]`; or run and its answer lost on the way
    // back: `lose-answer INS[.TAG][@K]`.  K commands of that instruction
    // pass first, so that a test reaches any one command of a call.
    struct AimedFault {
        uint8_t ins = 0;
        int tag = -1;  // -1: any data
        uint16_t sw = 0;
        bool cut = false;   // run it and keep part of its data, instead of answering sw
        bool lost = false;  // run it and lose its whole answer
        long keep = 0;      // a cut: >= 0 the first `keep` bytes, < 0 all but the last -keep
        unsigned long skip = 0;  // matching commands still to pass before this one hits
    };
    // Whether an aimed fault hits the command (then taken off into *hit),
    // counting the command against those that let it pass.
    bool Aim(const Apdu& a, AimedFault* hit);
    // `fail-command` (a status) or `cut-command` (a cut) argument; false
    // when it does not parse.
    static bool ParseAim(const std::string& arg, bool cut, AimedFault* f);
    std::deque<AimedFault> aimed_;
};

}  // namespace vt
