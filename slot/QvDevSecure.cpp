// The secure channel with the token: a session negotiated once per slot with
// a signed key exchange (RSA in modes 2 and 3, SM2 in mode 4), then every
// command wrapped and enciphered under the session key.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QvDevSlot.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvFile.h"
#include "common/QvSettings.h"
#include "common/QvShareMem.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "slot/usb/QvDevTransport.h"

namespace {

#include "QvMakerKeys.inc"

typedef std::vector<u8> Bytes;

constexpr u32 kHashSha1 = QV_HASH_SHA1;
constexpr u32 kHashSm3 = QV_HASH_SM3;
constexpr u32 kWrapBuffer = 4112;
constexpr u32 kMaxMakerKeysFile = 64 * 1024;  // a valid file is under 2 KiB

bool HexToBytes(const std::string& hex, Bytes* out)
{
    out->clear();
    int hi = -1;
    for (char c : hex) {
        if (isspace(static_cast<unsigned char>(c))) continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        const int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(static_cast<u8>(hi << 4 | v));
            hi = -1;
        }
    }
    return hi < 0;
}

// Of fixed sizes, so that the keys hold no memory of their own and nothing
// destroys them at exit: a card command of a final function called from an
// application's exit handler may set the channel up again.
struct MakerKeys {
    u8 rsa2048[256], rsa1024[128], sm2[64];
};

// Takes a value that has the key's size.
template <size_t N>
void KeepKey(u8 (&key)[N], const Bytes& value)
{
    if (value.size() == N) memcpy(key, value.data(), N);
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    return HexToBytes(hex, &out) ? out : Bytes();
}

// The maker's keys: the file the `secure_channel.maker_keys` setting names
// (lines "key = value" in hex), else the built-in test set.  A file that
// does not give a key of the right size keeps the built-in one for it.
const MakerKeys& Maker()
{
    static MakerKeys keys;
    static std::once_flag once;
    std::call_once(once, [] {
        KeepKey(keys.rsa2048, FromHex(kBuiltinRsa2048Modulus));
        KeepKey(keys.rsa1024, FromHex(kBuiltinRsa1024Modulus));
        KeepKey(keys.sm2, FromHex(kBuiltinSm2Public));
        const std::string path = QvSettingString("secure_channel.maker_keys", "");
        if (path.empty()) return;
        // A few lines of hex; anything larger is no key file.
        const std::string text = QvFileReadTextUpToA(path.c_str(), kMaxMakerKeysFile);
        if (text.empty()) return;
        std::map<std::string, Bytes> found;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            line = line.substr(0, line.find('#'));
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            key.erase(0, key.find_first_not_of(" \t"));
            key.erase(key.find_last_not_of(" \t") + 1);
            Bytes value;
            if (HexToBytes(line.substr(eq + 1), &value)) found[key] = value;
        }
        KeepKey(keys.rsa2048, found["rsa2048.modulus"]);
        KeepKey(keys.rsa1024, found["rsa1024.modulus"]);
        KeepKey(keys.sm2, found["sm2.public"]);
    });
    return keys;
}

// The modulus of the maker's 1024-bit (short) or 2048-bit RSA key.
const u8* MakerModulus(bool short1024, u32* length)
{
    const MakerKeys& keys = Maker();
    *length = short1024 ? sizeof keys.rsa1024 : sizeof keys.rsa2048;
    return short1024 ? keys.rsa1024 : keys.rsa2048;
}

const u8 kExponent[3] = {0x01, 0x00, 0x01};

const u8 kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

u32 Exchange(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared, const Bytes& cmd, u8* response, u32* length)
{
    BlkDevTransportOpsTag ops;
    if (u32 rc = QvDevGetTransportOps(shared->transportType, &ops)) return rc;
    BlkDevExchangeTag ctx{ops.Transmit, (shared->flags & QV_SLOT_ENVELOPE) ? 1u : 0u, local->transport, 0};
    return QvDevApduExchange(&ctx, cmd.data(), static_cast<u32>(cmd.size()), response, length);
}

u32 Ecb(u32 alg, const u8 key[16], bool encrypt, const u8* in, u32 len, u8* out)
{
    u32 outLen = len;
    return encrypt ? QvSymmEncEcb(alg, key, in, len, out, &outLen) : QvSymmDecEcb(alg, key, in, len, out, &outLen);
}
u32 Sm4Ecb(const u8 key[16], bool encrypt, const u8* in, u32 len, u8* out)
{
    return Ecb(QV_SYMM_SM4, key, encrypt, in, len, out);
}
u32 Des3Ecb(const u8 key[16], bool encrypt, const u8* in, u32 len, u8* out)
{
    return Ecb(QV_SYMM_3DES_2KEY, key, encrypt, in, len, out);
}

struct Sha1 {
    QvHashHandle h = nullptr;
    Sha1() { QvHashInit(&h, nullptr, kHashSha1); }
    ~Sha1()
    {
        if (h) QvHashRelease(h);
    }
    void Add(const u8* p, size_t n) { QvHashUpdate(h, p, static_cast<u32>(n)); }
    Bytes Final()
    {
        Bytes d(20);
        QvHashFinal(h, d.data());
        return d;
    }
};

Bytes Sha1Of(const u8* p, size_t n)
{
    Bytes d(20);
    QvHashData(kHashSha1, p, static_cast<u32>(n), d.data());
    return d;
}

// An RSA key of 1024 bits made for one set-up and wiped after it.
struct HostRsa {
    u8 n[128], e[4], d[128], p[64], q[64], dp[64], dq[64], qinv[64];
    ~HostRsa() { QvMemSafeClear(this, sizeof *this); }
    u32 Generate() { return QvRsaGen(1024, n, e, d, p, q, dp, dq, qinv); }
    u32 Private(const u8* in, u8* out) { return QvRsaDec(128, p, q, dp, dq, qinv, in, out); }
};

// A PKCS#1 type-1 block of 128 bytes around the SHA-1 DigestInfo of a hash.
Bytes Type1Block(const Bytes& sha1)
{
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t msg = sizeof kSha1DigestInfo + 20;
    block[128 - msg - 1] = 0x00;
    memcpy(block.data() + 128 - msg, kSha1DigestInfo, sizeof kSha1DigestInfo);
    memcpy(block.data() + 128 - 20, sha1.data(), 20);
    return block;
}

// True when block (a public-key result) is type 1 and its message starts
// with the SHA-1 DigestInfo of digest.
bool BlockCarries(const u8* block, u32 len, const Bytes& digest)
{
    const u32 off = QvDevCheckPkcs1Type1(block, len);
    return off && len - off >= 35 && memcmp(block + off, kSha1DigestInfo, 15) == 0 &&
           memcmp(block + off + 15, digest.data(), 20) == 0;
}

// ---- one secure session for all processes of the user --------------------------------
//
// The token keeps few sessions (eight on the reference card) and makes room
// for a new one by dropping the least recently used.  Were each process to
// negotiate its own, nine processes signing in turn would push each other's
// sessions out and set up again at nearly every command.  The processes of
// one user take turns on a slot anyway (the slot's device lock), so they
// share one session: the process that sets it up publishes it in a block of
// the user's private IPC directory, and the others take it from there.  The
// key gives nothing a process of the user could not have by setting up a
// session of its own; the block (0600, in the 0700 directory) goes when the
// user's last process closes it and is zeroed when one that every holder
// left is taken over.  Without the block each process keeps its own session,
// as before.

// One slot's published session (native byte order).
struct BlkDevSharedSessionTag {
    u32 flags;      // bit 0: holds a session
    u32 mode;       // the transmit mode of its set-up (2, 3 or 4)
    u32 sessionId;  // as the token handed it over
    u8 key[16];
    u8 device[20];  // SHA-1 of the device's transport type, id and name
    u8 reserved[16];
};
static_assert(sizeof(BlkDevSharedSessionTag) == 64, "a published session is 64 bytes");
static_assert(offsetof(BlkDevSharedSessionTag, sessionId) == 8, "session id at 8");
static_assert(offsetof(BlkDevSharedSessionTag, key) == 12, "key at 12");
static_assert(offsetof(BlkDevSharedSessionTag, device) == 28, "device at 28");
constexpr u32 kSharedSessionBlockSize = kDevSlotCount * sizeof(BlkDevSharedSessionTag);

// The block's lock guards only short copies; a holder that hangs costs a
// set-up of this process's own, never a hang.
constexpr u32 kShareLockMs = 5000;

QvShareMemHandle g_shareBlock = nullptr;

// Which device a session belongs to: a slot keeps its number when its token
// leaves, and may later hold another one.
void DeviceMark(const BlkDevSlotTag* shared, u8 out[20])
{
    const size_t nameLen = strnlen(shared->name, sizeof shared->name);
    Bytes id(8 + nameLen);
    memcpy(id.data(), &shared->transportType, 4);
    memcpy(id.data() + 4, &shared->deviceId, 4);
    memcpy(id.data() + 8, shared->name, nameLen);
    QvHashData(kHashSha1, id.data(), static_cast<u32>(id.size()), out);
}

// The slot's published record under the block's lock: run(record) with the
// lock held; false when there is no block, no such slot or no lock.
template <typename Fn>
bool WithPublished(const BlkDevSlotLocalTag* local, Fn run)
{
    if (!g_shareBlock || local->slot < 1 || local->slot > kDevSlotCount) return false;
    if (QvShareMemLockTimeout(g_shareBlock, kShareLockMs) != 0) return false;
    void* data = nullptr;
    const bool ok = QvShareMemGetData(g_shareBlock, &data) == 0 && data;
    if (ok) run(static_cast<BlkDevSharedSessionTag*>(data)[local->slot - 1]);
    QvShareMemUnlock(g_shareBlock);
    return ok;
}

// Takes the user's session of this device and mode into the local entry
// when one is published (it replaces a local one that differs).
void AdoptPublished(BlkDevSlotLocalTag* local, const BlkDevSlotTag* shared, u32 mode)
{
    u8 mark[20];
    DeviceMark(shared, mark);
    WithPublished(local, [&](BlkDevSharedSessionTag& rec) {
        if (!(rec.flags & 1) || rec.mode != mode || memcmp(rec.device, mark, sizeof mark) != 0) return;
        local->session.sessionId = rec.sessionId;
        memcpy(local->session.key, rec.key, sizeof rec.key);
        local->session.flags |= 1;
    });
}

void Publish(const BlkDevSlotLocalTag* local, const BlkDevSlotTag* shared, u32 mode)
{
    u8 mark[20];
    DeviceMark(shared, mark);
    WithPublished(local, [&](BlkDevSharedSessionTag& rec) {
        QvMemSafeClear(&rec, sizeof rec);
        rec.mode = mode;
        rec.sessionId = local->session.sessionId;
        memcpy(rec.key, local->session.key, sizeof rec.key);
        memcpy(rec.device, mark, sizeof mark);
        rec.flags = 1;
    });
}

void Establish(BlkDevSlotLocalTag* local, const u8* idAndKey)
{
    memcpy(&local->session.sessionId, idAndKey, 4);
    memcpy(local->session.key, idAndKey + 4, 16);
    local->session.flags |= 1;
}

u32 SetupSm2(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared)
{
    u8 d[32], x[32], y[32];
    if (QvSm2GenKey(d, x, y) != 0) return QV_DEV_ERR_SETUP;
    Bytes cmd = {0x80, 0x33, 0x4B, 0x4E, 0x44, 0x02, 0x00, 0x00, 0x08};
    cmd.insert(cmd.end(), x, x + 32);
    cmd.insert(cmd.end(), y, y + 32);
    u8 r[512];
    u32 n = sizeof r;
    u32 rc = Exchange(local, shared, cmd, r, &n);
    auto fail = [&](u32 code) {
        QvMemSafeClear(d, sizeof d);
        return code;
    };
    if (QvIsDeviceGone(rc)) return fail(rc);
    if (rc || n != 312) return fail(QV_DEV_ERR_SETUP);

    // The maker vouches for the token's key; the token signs the transcript.
    const u8* maker = Maker().sm2;
    u8 e[32];
    if (QvHashData(kHashSm3, r, 68, e) != 32 || QvSm2Verify(maker, maker + 32, e, r + 68, r + 100) != 0)
        return fail(QV_DEV_ERR_SETUP);
    Bytes transcript(cmd.begin() + 5, cmd.end());
    transcript.insert(transcript.end(), r, r + 248);
    if (QvHashData(kHashSm3, transcript.data(), static_cast<u32>(transcript.size()), e) != 32 ||
        QvSm2Verify(r + 4, r + 36, e, r + 248, r + 280) != 0)
        return fail(QV_DEV_ERR_SETUP);

    u8 ct[116];
    memcpy(ct, r + 132, 64);        // C1
    memcpy(ct + 64, r + 228, 20);   // C2
    memcpy(ct + 84, r + 196, 32);   // C3
    u8 plain[64];
    u32 plainLen = sizeof plain;
    rc = QvSm2DecWithMode(d, ct, sizeof ct, plain, &plainLen, QV_SM2_C1C2C3);
    if (rc || plainLen != 20) {
        QvMemSafeClear(plain, sizeof plain);
        return fail(QV_DEV_ERR_SETUP);
    }
    Establish(local, plain);
    QvMemSafeClear(plain, sizeof plain);
    return fail(0);
}

// Mode 2: the token shows its key (vouched for by a maker RSA key), the host
// answers with its own signed key, and the token sends the session key
// enciphered to the host and signed.
u32 SetupRsaTwoStep(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared)
{
    Bytes a = {0x80, 0x33, 0x4B, 0x4E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03, 0, 0, 0, 0};
    QvGetRand(a.data() + 13, 4);
    u8 ra[1024];
    u32 n = sizeof ra;
    u32 rc = Exchange(local, shared, a, ra, &n);
    if (QvIsDeviceGone(rc)) return rc;
    if (rc || n < 2) return QV_DEV_ERR_SETUP;
    Sha1 t1, t2;
    t1.Add(a.data() + 5, 12);
    t1.Add(ra, n);
    t2.Add(a.data() + 5, 12);
    t2.Add(ra, n);

    u32 k = 0;
    const u8* makerN = MakerModulus(ra[1] != 0, &k);
    if (n < 12 + k) return QV_DEV_ERR_SETUP;
    Bytes block(k);
    if (QvRsaEnc(k, makerN, kExponent, sizeof kExponent, ra + 12, block.data()) != 0) return QV_DEV_ERR_SETUP;
    const u32 off = QvDevCheckPkcs1Type1(block.data(), k);
    if (!off || k - off < 20) return QV_DEV_ERR_SETUP;
    const Bytes hash(block.begin() + off, block.begin() + off + 20);
    Bytes tokenN(block.begin() + off + 20, block.end());
    if (tokenN.size() != 128) {
        if (n < 12 + k + 31) return QV_DEV_ERR_SETUP;
        tokenN.insert(tokenN.end(), ra + 12 + k, ra + 12 + k + 31);
    }
    if (tokenN.size() != 128 || Sha1Of(tokenN.data(), tokenN.size()) != hash) return QV_DEV_ERR_SETUP;

    HostRsa host;
    if (host.Generate() != 0) return QV_DEV_ERR_SETUP;
    Bytes b = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00};
    b.insert(b.end(), host.n, host.n + 128);
    t1.Add(b.data() + 7, 132);
    t2.Add(b.data() + 7, 132);
    Bytes sig(128);
    Bytes pad = Type1Block(t1.Final());
    if (host.Private(pad.data(), sig.data()) != 0) return QV_DEV_ERR_SETUP;
    b.insert(b.end(), sig.begin(), sig.end());
    u8 rb[1024];
    n = sizeof rb;
    rc = Exchange(local, shared, b, rb, &n);
    if (QvIsDeviceGone(rc)) return rc;
    if (rc || n < 256) return QV_DEV_ERR_SETUP;
    t2.Add(sig.data(), sig.size());
    t2.Add(rb, 128);
    Bytes check(128);
    if (QvRsaEnc(128, tokenN.data(), kExponent, sizeof kExponent, rb + 128, check.data()) != 0 ||
        !BlockCarries(check.data(), 128, t2.Final()))
        return QV_DEV_ERR_SETUP;
    u8 plain[128];
    if (host.Private(rb, plain) != 0 || plain[0] != 0x00 || plain[1] != 0x02) {
        QvMemSafeClear(plain, sizeof plain);
        return QV_DEV_ERR_SETUP;
    }
    Establish(local, plain + 108);
    QvMemSafeClear(plain, sizeof plain);
    return 0;
}

// Mode 3: one exchange; the token's key arrives in two halves, one vouched
// for by the maker's 128-byte key and one enciphered to the host.
u32 SetupRsaOneStep(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared)
{
    HostRsa host;
    if (host.Generate() != 0) return QV_DEV_ERR_SETUP;
    Bytes cmd = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x00, 0x84, 0x02, 0x00, 0x00, 0x00};
    cmd.insert(cmd.end(), host.n, host.n + 128);
    u8 r[1024];
    u32 n = sizeof r;
    u32 rc = Exchange(local, shared, cmd, r, &n);
    if (QvIsDeviceGone(rc)) return rc;
    if (rc || n < 384) return QV_DEV_ERR_SETUP;
    Sha1 t;
    t.Add(cmd.data() + 7, 132);
    t.Add(r, n - 128);

    const u8* makerN = Maker().rsa1024;
    u8 first[128];
    if (QvRsaEnc(128, makerN, kExponent, sizeof kExponent, r, first) != 0) return QV_DEV_ERR_SETUP;
    // 00 01, eight FF, 00, a 35-byte SHA-1 DigestInfo, then 82 bytes of the token's modulus.
    if (first[0] != 0x00 || first[1] != 0x01 || memcmp(first + 2, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) != 0 ||
        first[10] != 0x00 || memcmp(first + 11, kSha1DigestInfo, 15) != 0)
        return QV_DEV_ERR_SETUP;
    const Bytes hash(first + 26, first + 46);
    u8 second[128];
    if (host.Private(r + 128, second) != 0 || second[0] != 0x00 || second[1] != 0x02) {
        QvMemSafeClear(second, sizeof second);
        return QV_DEV_ERR_SETUP;
    }
    Bytes tokenN(first + 46, first + 128);
    tokenN.insert(tokenN.end(), second + 62, second + 108);
    Bytes check(128);
    const bool ok = Sha1Of(tokenN.data(), tokenN.size()) == hash &&
                    QvRsaEnc(128, tokenN.data(), kExponent, sizeof kExponent, r + 256, check.data()) == 0 &&
                    BlockCarries(check.data(), 128, t.Final());
    if (ok) Establish(local, second + 108);
    QvMemSafeClear(second, sizeof second);
    return ok ? 0 : QV_DEV_ERR_SETUP;
}

}  // namespace

u32 QvDevGetChannelPubKey(u32 selector, u8* buffer, u32* length)
{
    u32 size = 0;
    const u8* key = MakerModulus(selector != 0, &size);
    return QvGetReturnData(key, size, buffer, length);
}

u32 QvDevCheckPkcs1Type1(const u8* block, u32 length)
{
    if (!block || (length != 128 && length != 256)) return 0;
    if (block[0] != 0x00 || block[1] != 0x01) return 0;
    u32 i = 2;
    while (i < length && block[i] == 0xFF) ++i;
    if (i - 2 < 8 || i >= length || block[i] != 0x00) return 0;
    return i + 1;
}

u32 QvDevSecureTransmit(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared, u32 mode, const u8* command, u32 length,
                        u8* response, u32* responseLength)
{
    if (!local || !shared || !command || !length) return QV_ERR_INVALID_PARAM;
    if (mode < 2 || mode > 4) return QV_DEV_ERR_BAD_ARG;
    // Another process of the user may have set up (or replaced) the session.
    AdoptPublished(local, shared, mode);
    if (!(local->session.flags & 1)) {
        local->session.setupWord = 0;
        const u32 rc = mode == 4 ? SetupSm2(local, shared)
                       : mode == 2 ? SetupRsaTwoStep(local, shared)
                                   : SetupRsaOneStep(local, shared);
        if (rc) {
            local->session.flags &= ~1u;
            return rc;
        }
        Publish(local, shared, mode);
    }
    const u32 block = mode == 4 ? 16 : 8;
    const QvDevEcbFn ecb = mode == 4 ? Sm4Ecb : Des3Ecb;
    const bool control = QvDevIsControlCommand(command, length, nullptr);
    Bytes wrapped;
    if (control) {
        wrapped.assign(command, command + length);
    } else {
        wrapped.resize(length + 32);
        u32 wlen = static_cast<u32>(wrapped.size());
        if (u32 rc = QvDevWrapCommand(block, ecb, &local->session, command, length, wrapped.data(), &wlen)) return rc;
        wrapped.resize(wlen);
    }
    Bytes answer(kWrapBuffer);
    u32 n = kWrapBuffer;
    u32 rc = Exchange(local, shared, wrapped, answer.data(), &n);
    if (rc) {
        if ((rc & 0x6A80) == 0x6A80 && QvIsCardStatus(rc) && !QvIsDeviceGone(rc)) return QV_DEV_ERR_SESSION_LOST;
        return rc;
    }
    rc = QvDevUnwrapAnswer(block, ecb, &local->session, answer.data(), n, response, responseLength);
    QvMemSafeClear(answer.data(), n);
    return rc;
}

u32 QvDevSessionShareOpen(u32 tableId)
{
    if (g_shareBlock) return 0;
    char name[64];
    snprintf(name, sizeof name, "QvDevSession_%08X", tableId);
    const u32 rc = QvShareMemOpen(name, kSharedSessionBlockSize, &g_shareBlock);
    if (rc) g_shareBlock = nullptr;
    return rc;
}

void QvDevSessionShareClose()
{
    if (g_shareBlock) QvShareMemClose(g_shareBlock);
    g_shareBlock = nullptr;
}

void QvDevSessionShareForget() { g_shareBlock = nullptr; }

void QvDevSessionShareDrop(const BlkDevSlotLocalTag* local, const BlkDevSlotTag* shared, bool anySession)
{
    if (!local || !shared) return;
    u8 mark[20];
    DeviceMark(shared, mark);
    WithPublished(local, [&](BlkDevSharedSessionTag& rec) {
        if (!(rec.flags & 1) || memcmp(rec.device, mark, sizeof mark) != 0) return;
        // A process that lost a session the others have replaced already
        // leaves the new one alone.
        if (!anySession && rec.sessionId != local->session.sessionId) return;
        QvMemSafeClear(&rec, sizeof rec);
    });
}
