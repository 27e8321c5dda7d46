// What a user of the token feels: Slot functions per second against vtoken,
// with no simulated latency and with 2 ms per USB transfer (as a real token's
// round trips cost), and the card commands, USB transfers and secure-channel
// set-ups each operation costs, read from vtoken's counters.
//
//   bench_slot [--benchmark_filter=...] [--slot_trace]
//   bench_slot --slot_session
//
// --slot_trace prints the card commands of one operation of each case (the
// headers only, as vtoken's trace gives them), to look for redundant ones.
// --slot_session runs no benchmark: it walks through an application's session
// (start, list, token information, login, container, certificate, signing,
// stop) and prints the card commands of each step.
//
// Every case runs through the library's internal Slot client, that is through
// the Slot function list, as the PKCS#11 and SKF providers call it.  The
// argument of each case is the simulated latency in microseconds per USB
// transfer.  scripts/bench.sh turns the JSON report into bench/RESULTS.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "../tests/support/vtoken_fixture.h"
#include "news_conditions.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatToken.h"
#include "drivers/gm/GmToken.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

bool g_trace = false;
// The running case is a cached call under a news condition: a first
// operation, untimed, takes whatever news the condition's change made.
bool g_settle = false;

constexpr u32 kSignSpec = 2;           // the signing half of a container
constexpr u32 kNotSupported = 0xE0603001;
constexpr u32 kEventContent = 0x10;    // "token content changed", as another process reports it
constexpr u32 kFileSize = 4096;
// Long enough for the token cache's stamp to go stale.
constexpr useconds_t kStaleWaitUs = static_cast<useconds_t>(kTokenCacheFreshMs + 50) * 1000;

// The counters of one token that the figures come from.
struct Counts {
    long transfers = 0, commands = 0, setups = 0, claimConflicts = 0;
};

// The GM token's slot, waited for while the bus comes up.  The FAT cases add
// a card of their own, so the first slot listed is not always the GM token.
u32 GmSlot()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        u32 ids[32] = {}, count = 32;
        if (XSlotList(1u, ids, &count) == 0) {
            for (u32 k = 0; k < count; ++k) {
                u32 cls = 0, size = sizeof cls;
                if (QvDevGetAttr(ids[k], QV_ATTR_CLASS, &cls, &size) == 0 && cls == QV_TOKEN_TYPE_GM) return ids[k];
            }
        }
        usleep(100000);
    }
    return 0;
}

// One private vtoken with one HID token, the Slot layer up, the default
// application open and the user logged in, and the key pairs, certificate and
// file the cases use.
class Rig {
public:
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0, app = 0, cntSm2 = 0, cntRsa = 0, hashSm3 = 0, hashSha256 = 0, file = 0;
    std::vector<u8> pin;
    std::string error;     // why the rig is not usable; empty when it is
    std::string fileSkip;  // why the file case is skipped; empty when it runs

    Rig() : serial(vt.Insert("hid")) {}

    bool up() const { return up_; }

    // Starts the Slot layer (when it is not running) and brings the token to
    // the state the cases start from.
    bool Up()
    {
        if (up_) return error.empty();
        up_ = true;
        error.clear();
        if (serial.empty()) return Fail("vtoken did not insert a token");
        if (u32 rc = XSlotLibInit()) return Fail("SlotLibInit", rc);
        slot = FindSlot();
        if (!slot) return Fail("the token did not show up in SlotList");
        const BlkProductCfgTag* cfg = nullptr;
        if (u32 rc = GetProductConfig(&cfg)) return Fail("the product configuration", rc);
        pin.assign(cfg->defaultUserPin.data, cfg->defaultUserPin.data + cfg->defaultUserPin.length);
        if (u32 rc = XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app))
            return Fail("SlotAppOpen", rc);
        if (u32 rc = XSlotVerifyPin(app, 1u, pin.data(), static_cast<u32>(pin.size())))
            return Fail("SlotVerifyPin", rc);
        if (!cntSm2Made_) {
            if (!MakeContainer("bench-sm2", 2, 256, &cntSm2)) return false;
            if (!MakeContainer("bench-rsa", 1, 2048, &cntRsa)) return false;
            if (!WriteCertificate()) return false;
            cntSm2Made_ = true;
        } else {
            if (u32 rc = XSlotCntFind(app, "bench-sm2", &cntSm2)) return Fail("SlotCntFind", rc);
            if (u32 rc = XSlotCntFind(app, "bench-rsa", &cntRsa)) return Fail("SlotCntFind", rc);
        }
        if (!Hash(QV_HASH_SM3, &hashSm3) || !Hash(QV_HASH_SHA256, &hashSha256)) return false;
        MakeFile();
        return true;
    }

    // Stops the Slot layer (the cold-start case needs it down).
    void Down()
    {
        if (!up_) return;
        if (hashSm3) XSlotHashRelease(hashSm3);
        if (hashSha256) XSlotHashRelease(hashSha256);
        hashSm3 = hashSha256 = 0;
        XSlotLibFinal();
        up_ = false;
    }

    ~Rig() { Down(); }

    u32 FindSlot() { return GmSlot(); }

    // The token whose counters Read gives: the GM token unless a case names another.
    std::string counted;

    Counts Read()
    {
        Counts c;
        const std::string text = vt.Ctl({"counters", "--serial", counted.empty() ? serial : counted});
        auto value = [&](const char* name) {
            const std::string key = std::string("\n") + name + " ";
            const size_t at = ("\n" + text).find(key);
            return at == std::string::npos ? -1L : atol(text.c_str() + at + key.size() - 1);
        };
        c.transfers = value("usb_transfers");
        c.commands = value("commands");
        c.setups = value("secure_setups");
        c.claimConflicts = value("claim_conflicts");
        return c;
    }

    std::string TakeTrace() { return vt.Ctl({"trace", "--serial", serial}); }
    void Latency(long us) { vt.Ctl({"latency", std::to_string(us)}); }

private:
    bool up_ = false;
    bool cntSm2Made_ = false;

    bool Fail(const std::string& what, u32 rc = 0)
    {
        char code[32] = "";
        if (rc) snprintf(code, sizeof code, " failed: 0x%08X", rc);
        error = what + code;
        return false;
    }

    bool MakeContainer(const char* name, u32 keyType, u32 bits, u32* cnt)
    {
        if (XSlotCntFind(app, name, cnt) == 0) XSlotCntDelete(*cnt, 0x33u);
        if (u32 rc = XSlotCntCreate(app, name, cnt)) return Fail("SlotCntCreate", rc);
        if (u32 rc = XSlotCntGenKey(*cnt, kSignSpec, keyType, bits, 0u, static_cast<void*>(nullptr)))
            return Fail("SlotCntGenKey", rc);
        return true;
    }

    // A self-signed certificate of about 1.2 KB (an RSA-2048 subject key and
    // signature, the size of a bank's user certificate) beside the SM2 key.
    bool WriteCertificate()
    {
        const std::string der = vt.dir + "/cert.der", key = vt.dir + "/cert.key";
        if (vtokentest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                             "-quiet", "-out", key}) != 0 ||
            vtokentest::Run({"/usr/bin/openssl", "req", "-x509", "-key", key, "-subj",
                             "/CN=Bench User/O=Quorv/OU=Benchmarks/C=CN", "-days", "365", "-outform", "DER", "-out",
                             der}) != 0)
            return Fail("openssl req");
        FILE* f = fopen(der.c_str(), "rb");
        if (!f) return Fail("reading the certificate");
        std::vector<u8> cert(8192);
        cert.resize(fread(cert.data(), 1, cert.size(), f));
        fclose(f);
        if (u32 rc = XSlotCntWriteCert(cntSm2, kSignSpec, cert.data(), static_cast<u32>(cert.size())))
            return Fail("SlotCntWriteCert", rc);
        return true;
    }

    bool Hash(u32 alg, u32* h)
    {
        static const char kMessage[] = "Pay 100.00 to the order of the benchmark.";
        if (u32 rc = XSlotHashInit(slot, alg, h)) return Fail("SlotHashInit", rc);
        if (u32 rc = XSlotHashData(*h, reinterpret_cast<const u8*>(kMessage), sizeof kMessage - 1, 1u))
            return Fail("SlotHashData", rc);
        return true;
    }

    void MakeFile()
    {
        fileSkip.clear();
        u32 rc = XSlotFileFindEx(app, "bench4k", &file);
        if (rc != 0 && rc != kNotSupported) {
            rc = XSlotFileCreateViaNameEx(app, "bench4k", kFileSize, 0xFFu, 0x10u, &file);
            std::vector<u8> data(kFileSize);
            for (u32 i = 0; i < kFileSize; ++i) data[i] = static_cast<u8>(i * 7);
            if (rc == 0) rc = XSlotFileWrite(app, file, data.data(), 0u, kFileSize);
        }
        if (rc == kNotSupported)
            fileSkip = "the GM driver does not offer file operations in this build";
        else if (rc != 0) {
            char text[96];
            snprintf(text, sizeof text, "making the 4 KB file failed: 0x%08X", rc);
            fileSkip = text;
        }
    }
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

// Reads the counters around the timed loop and reports them per operation.
class Meter {
public:
    Meter(benchmark::State& state, Rig& rig) : state_(state), rig_(rig)
    {
        rig_.Latency(state.range(0));
        before_ = rig_.Read();
    }
    // Leaves out what the benchmark itself sent between iterations.
    void Exclude(const Counts& from, const Counts& to)
    {
        before_.transfers += to.transfers - from.transfers;
        before_.commands += to.commands - from.commands;
        before_.setups += to.setups - from.setups;
    }
    void Done()
    {
        const Counts after = rig_.Read();
        rig_.Latency(0);
        const double n = static_cast<double>(state_.iterations());
        if (n == 0) return;
        const double transfers = static_cast<double>(after.transfers - before_.transfers) / n;
        state_.counters["commands"] = static_cast<double>(after.commands - before_.commands) / n;
        state_.counters["transfers"] = transfers;
        state_.counters["secure_setups"] = static_cast<double>(after.setups - before_.setups) / n;
        state_.counters["latency_us"] = static_cast<double>(state_.range(0));
        // What the wire alone costs at this latency, to compare with the time.
        state_.counters["wire_ms"] = transfers * static_cast<double>(state_.range(0)) / 1000.0;
        state_.counters["ops_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    }

private:
    benchmark::State& state_;
    Rig& rig_;
    Counts before_;
};

// Runs one operation outside the timing and prints its card commands.
template <typename Op>
void ShowTrace(benchmark::State& state, const char* name, Rig& rig, Op op)
{
    static std::set<std::string> shown;
    if (!g_trace || state.range(0) != 0 || !shown.insert(name).second) return;
    rig.TakeTrace();
    op();
    fprintf(stderr, "---- %s: card commands of one operation\n%s\n", name, rig.TakeTrace().c_str());
}

// Sets up the rig for a case; false (and the case skipped) when it cannot.
bool Ready(benchmark::State& state, Rig& rig)
{
    if (!rig.Up()) {
        state.SkipWithError(rig.error.c_str());
        return false;
    }
    return true;
}

#define CHECK_RC(expr)                                             \
    if (u32 rc_ = (expr)) {                                        \
        char text_[96];                                            \
        snprintf(text_, sizeof text_, #expr " 0x%08X", rc_);       \
        state.SkipWithError(text_);                                \
        break;                                                     \
    }

// Times one operation: its card commands once (when asked), then the loop and
// the counters per operation.  untimed, when given, runs before each
// operation outside the timing.
template <typename Op, typename Untimed = std::nullptr_t>
void Measure(benchmark::State& state, const char* name, Rig& rig, Op op, Untimed untimed = nullptr)
{
    if (g_settle) op();
    ShowTrace(state, name, rig, op);
    Meter meter(state, rig);
    for (auto _ : state) {
        if constexpr (!std::is_null_pointer_v<Untimed>) {
            state.PauseTiming();
            untimed();
            state.ResumeTiming();
        }
        CHECK_RC(op());
    }
    meter.Done();
}

// ---- the cases ----------------------------------------------------------------------------

// The wire alone: a test command of 16 bytes echoed by the card through the
// device layer, plain (one report each way: 2 USB transfers).  At 2 ms per
// transfer its time shows what vtoken's simulated latency really costs on this
// machine (the sleep overshoots), against which the cases below are judged.
void BM_WireEcho(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    u8 cmd[5 + 16] = {0xE0, 0x01, 0x00, 0x00, 16};
    u8 out[64];
    u32 len = sizeof out;
    Meter meter(state, rig);
    for (auto _ : state) {
        len = sizeof out;
        CHECK_RC(QvDevTransmit(rig.slot, 0u, cmd, sizeof cmd, out, &len));
    }
    meter.Done();
}

// Library start and the first SlotList from cold: the Slot layer starts,
// attaches the token (device information, the token cache, the default
// application) and lists it.  "Cold" means that no process holds the token
// cache: before each start the benchmark waits (untimed) until the cache's
// stamp is older than its 800 ms freshness, so the start rebuilds it.  The
// library's stop after each start (it closes the application) is neither
// timed nor counted.
void BM_LibStartAndList(benchmark::State& state)
{
    Rig& rig = TheRig();
    rig.Down();
    auto start = [&] {
        u32 rc = XSlotLibInit();
        u32 ids[32] = {}, count = 32;
        if (rc == 0) rc = XSlotList(1u, ids, &count);
        return rc != 0 ? rc : count == 0 ? kNotSupported : 0u;
    };
    // The first start ever makes the token's default application: not what
    // an everyday start costs.
    start();
    XSlotLibFinal();
    static bool shown = false;
    bool trace = g_trace && state.range(0) == 0 && !shown;
    Meter meter(state, rig);
    for (auto _ : state) {
        state.PauseTiming();
        usleep(kStaleWaitUs);
        if (trace) rig.TakeTrace();
        state.ResumeTiming();
        const u32 rc = start();
        state.PauseTiming();
        if (trace) {
            fprintf(stderr, "---- %s: card commands of one operation\n%s\n", __func__, rig.TakeTrace().c_str());
            trace = false;
            shown = true;
        }
        const Counts before = rig.Read();
        XSlotLibFinal();
        meter.Exclude(before, rig.Read());
        state.ResumeTiming();
        if (rc != 0) {
            state.SkipWithError("SlotList found no token from cold");
            break;
        }
    }
    meter.Done();
}

// SlotList while the token is attached: what a manager polling every 200 ms
// costs the token.
void BM_ListAttached(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    u32 ids[32], count = 32;
    auto op = [&] {
        count = 32;
        return XSlotList(1u, ids, &count);
    };
    Measure(state, __func__, rig, op);
}

// Token information while the token cache holds it: no card command.
void BM_TokenInfoFresh(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    BlkTokenInfoTag info;
    auto op = [&] { return XSlotGetTokenInfo(rig.slot, &info); };
    op();
    Measure(state, __func__, rig, op);
}

// Token information after another user of the token cache reported a
// content change (the change counter bump a label change or a new container
// makes): the cache no longer holds the device information and the read goes
// to the card.  The bump is what the other process leaves in the shared
// cache; here this process makes it, a few hundred nanoseconds of the loop.
void BM_TokenInfoStale(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    BlkTokenInfoTag info;
    auto bump = [&] {
        BlkSlotCtxTag* ctx = nullptr;
        if (SlotCtxAcquire(rig.slot, &ctx) == 0) {
            ctx->ops.SetEvent(rig.slot, kEventContent);
            SlotCtxRelease(ctx);
        }
    };
    auto op = [&] {
        bump();
        return XSlotGetTokenInfo(rig.slot, &info);
    };
    Measure(state, __func__, rig, op);
}

void BM_VerifyPin(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    auto op = [&] { return XSlotVerifyPin(rig.app, 1u, rig.pin.data(), static_cast<u32>(rig.pin.size())); };
    Measure(state, __func__, rig, op);
}

void Sign(benchmark::State& state, bool sm2)
{
    const char* name = sm2 ? "BM_SignSm2" : "BM_SignRsa2048";
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    u8 sig[512];
    u32 len = sizeof sig;
    auto op = [&] {
        len = sizeof sig;
        return XSlotCntSignHash(sm2 ? rig.cntSm2 : rig.cntRsa, kSignSpec, sm2 ? rig.hashSm3 : rig.hashSha256, sig,
                                &len, static_cast<void*>(nullptr), static_cast<void*>(nullptr));
    };
    Measure(state, name, rig, op);
}
void BM_SignSm2(benchmark::State& state) { Sign(state, true); }
void BM_SignRsa2048(benchmark::State& state) { Sign(state, false); }

// A certificate read the way an application reads one: the length first,
// then the certificate.
u32 ReadCert(Rig& rig, std::vector<u8>* cert)
{
    u32 len = 0;
    u32 rc = XSlotCntReadCert(rig.cntSm2, kSignSpec, static_cast<u8*>(nullptr), &len);
    if (rc == 0) rc = XSlotCntReadCert(rig.cntSm2, kSignSpec, cert->data(), &len);
    return rc;
}

// A certificate read as a process makes it after attaching to a token whose
// cache had gone stale: the length first, then the certificate, while the
// token cache holds neither the container record nor the certificate (both
// dropped before each read, untimed).
void BM_CertReadFromCard(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    std::vector<u8> cert(8192);
    // What a token cache rebuilt by a stale attach holds: no container
    // record and no cached certificate.
    auto drop = [&] {
        BlkSlotCtxTag* ctx = nullptr;
        if (SlotCtxAcquire(rig.slot, &ctx) == 0) {
            BlkGmTokenCtxTag* gm = nullptr;
            if (GmTokenCtxGetBound(rig.slot, &gm) == 0) GmTokenDropCachedContent(gm);
            SlotCtxRelease(ctx);
        }
    };
    auto op = [&] { return ReadCert(rig, &cert); };
    drop();
    Measure(state, __func__, rig, op, drop);
}

// The same read once the token cache holds the certificate.
void BM_CertReadCached(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    std::vector<u8> cert(8192);
    auto op = [&] { return ReadCert(rig, &cert); };
    op();
    Measure(state, __func__, rig, op);
}

void BM_FileRead4K(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    if (!rig.fileSkip.empty()) {
        state.SkipWithError(("skipped: " + rig.fileSkip).c_str());
        return;
    }
    // A change event makes the process forget its file handles: find the
    // file again (the cases before this one report changes).
    if (u32 rc = XSlotFileFindEx(rig.app, "bench4k", &rig.file)) {
        char text[64];
        snprintf(text, sizeof text, "SlotFileFindEx 0x%08X", rc);
        state.SkipWithError(text);
        return;
    }
    std::vector<u8> data(kFileSize);
    auto op = [&] { return XSlotFileRead(rig.app, rig.file, data.data(), 0u, kFileSize); };
    Measure(state, __func__, rig, op);
}

// ---- the FAT token ---------------------------------------------------------------------------
// A FAT card beside the GM token, driven through the FAT driver's file
// system directly under the slot lock, so that the figures are the file
// system's own and not the Slot layer's.  The figures to watch are the card commands per
// operation: a warm image reads nothing, a create or delete costs the check
// for another user's changes (a select and one bitmap read) and the writes
// the on-card format needs.
struct FatRig {
    std::string serial, error;
    u32 slot = 0;
    bool tried = false;

    bool Up(Rig& rig)
    {
        if (tried) return error.empty();
        tried = true;
        serial = rig.vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
        if (serial.empty()) return Fail("vtoken did not insert a FAT card");
        rig.vt.Ctl({"fault", "--serial", serial, "format", ""});
        // The card answers the device identification with its media id, empty
        // on a new card: give it one, then plug it in again to attach it.
        u32 ids[32], n = 32;
        XSlotList(1u, ids, &n);
        u32 device = DeviceSlot();
        if (!device) return Fail("the FAT card is not on the bus");
        static const u8 setId[] = {0x80, 0x33, 0x00, 0x00, 0x0E, 0xD0, 0x0C, 'B', 'E', 'N', 'C', 'H', 'M', 'E',
                                   'D', 'I', 'A', '0', '1'};
        u8 answer[64];
        u32 len = sizeof answer;
        QvDevLock(device, 10000);
        const u32 rc = QvDevTransmit(device, 0, setId, sizeof setId, answer, &len);
        QvDevUnlock(device);
        if (rc) return Fail("setting the media id", rc);
        rig.vt.Ctl({"remove", "--serial", serial});
        for (int i = 0; i < 50 && DeviceSlot(); ++i) {
            n = 32;
            XSlotList(0u, ids, &n);
            usleep(100000);
        }
        rig.vt.Ctl({"insert", "--transport", "hid", "--card", "fat", "--serial", serial});
        for (int i = 0; i < 50 && !slot; ++i) {
            n = 32;
            XSlotList(1u, ids, &n);
            for (u32 k = 0; k < n && !slot; ++k) {
                u32 c = 0, size = 4;
                if (QvDevGetAttr(ids[k], QV_ATTR_CLASS, &c, &size) == 0 && c == 1) slot = ids[k];
            }
            if (!slot) usleep(100000);
        }
        if (!slot) return Fail("the FAT card was not attached");
        std::vector<u8> data(kFileSize);
        for (u32 i = 0; i < kFileSize; ++i) data[i] = static_cast<u8>(i * 7);
        if (u32 rc2 = WithFs([&](BlkFatTokenCtxTag* ctx) {
                u32 r = FatFsCreate(ctx, 0xAA10, kFileSize, 1, nullptr, 0);
                return r ? r : FatFsFileWrite(ctx, 0, kFileSize, data.data());
            }))
            return Fail("making the 4 KB file", rc2);
        return true;
    }

    static u32 DeviceSlot()
    {
        for (u32 s = 1; s <= 32; ++s) {
            u32 c = 0, size = 4;
            if (QvDevGetAttr(s, QV_ATTR_CLASS, &c, &size) == 0 && c == 1) return s;
        }
        return 0;
    }

    template <typename F>
    u32 WithFs(F f)
    {
        if (u32 rc = XSlotLock(slot)) return rc;
        BlkFatTokenCtxTag* ctx = nullptr;
        u32 rc = FatTokenGetFsCtx(slot, &ctx);
        if (rc == 0) rc = f(ctx);
        XSlotUnlock(slot);
        return rc;
    }

    bool Fail(const std::string& what, u32 rc = 0)
    {
        char code[32] = "";
        if (rc) snprintf(code, sizeof code, " failed: 0x%08X", rc);
        error = what + code;
        return false;
    }
};

FatRig& TheFatRig()
{
    static FatRig rig;
    return rig;
}

template <typename Op>
void MeasureFat(benchmark::State& state, const char* name, Op op)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    FatRig& fat = TheFatRig();
    if (!fat.Up(rig)) {
        state.SkipWithError(fat.error.c_str());
        return;
    }
    rig.counted = fat.serial;
    auto fsOp = [&] { return fat.WithFs(op); };
    fsOp();  // warms the image
    // The file-system commands alone (select, READ and UPDATE BINARY),
    // without the GET RESPONSE pieces framing A adds to long answers.
    auto fsCommands = [&] {
        long n = 0;
        for (const char* ins : {"fat_cmd_00A4", "fat_cmd_80B0", "fat_cmd_80D6"}) {
            const long v = rig.vt.Counter(fat.serial, ins);
            n += v > 0 ? v : 0;
        }
        return n;
    };
    const long before = fsCommands();
    Measure(state, name, rig, fsOp);
    if (state.iterations() > 0)
        state.counters["fs_commands"] =
            static_cast<double>(fsCommands() - before) / static_cast<double>(state.iterations());
    rig.counted.clear();
}

// A 4 KB file found and read from a warm image: no card command at all.
void BM_FatFileRead4K(benchmark::State& state)
{
    std::vector<u8> data(kFileSize);
    MeasureFat(state, __func__, [&](BlkFatTokenCtxTag* ctx) {
        u32 rc = FatFsFind(ctx, 0xAA10, nullptr, 0, 1, nullptr);
        return rc ? rc : FatFsFileRead(ctx, 0, kFileSize, data.data());
    });
}

// A 1 KB file of region 2 created and deleted: 17 file-system commands.
// The create: select and bitmap read (the check for another user's
// changes), select of the data file and the entry cluster, select of the
// header file, the chain and the two bitmap copies (8).  The delete: the
// check (2), select of the data file and two wipes of at most 1024 bytes,
// select of the header file, the chain entry and the two bitmap copies (9).
// "commands" counts the GET RESPONSE pieces besides: framing A reads each
// answer with the report id of the previous one, so after a short answer a
// 64-byte bitmap comes in pieces.
void BM_FatFileCreateDelete(benchmark::State& state)
{
    MeasureFat(state, __func__, [&](BlkFatTokenCtxTag* ctx) {
        u32 rc = FatFsCreate(ctx, 0xAC20, 1024, 2, nullptr, 0);
        return rc ? rc : FatFsDelete(ctx, 0xAC20, 2);
    });
}

// The product profile built from the built-in configuration data, as every
// library start builds it: the data set opened, about a hundred items read,
// the handle released.  No token is involved; the argument is 0 only to keep
// the row's name in the form of the others.
void BM_ProductProfileBuild(benchmark::State& state)
{
    BlkProductCfgTag profile;
    for (auto _ : state) CHECK_RC(LoadProductConfig(&profile));
}

// Latency per USB transfer in microseconds: none, and 2 ms.
void Latencies(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_LibStartAndList)->Apply(Latencies)->Iterations(5);
BENCHMARK(BM_WireEcho)->Apply(Latencies);
BENCHMARK(BM_ListAttached)->Apply(Latencies);
BENCHMARK(BM_TokenInfoFresh)->Apply(Latencies);
BENCHMARK(BM_TokenInfoStale)->Apply(Latencies);
BENCHMARK(BM_VerifyPin)->Apply(Latencies);
BENCHMARK(BM_SignSm2)->Apply(Latencies);
BENCHMARK(BM_SignRsa2048)->Apply(Latencies);
BENCHMARK(BM_CertReadFromCard)->Apply(Latencies);
BENCHMARK(BM_CertReadCached)->Apply(Latencies);
BENCHMARK(BM_FileRead4K)->Apply(Latencies);
BENCHMARK(BM_FatFileRead4K)->Apply(Latencies);
BENCHMARK(BM_FatFileCreateDelete)->Apply(Latencies);
BENCHMARK(BM_ProductProfileBuild)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The calls the token cache answers, again under the other conditions of the
// library's news directory (news_conditions.h): 10 other users' news files
// of the token (where the benchmark runs as root), and a busy directory.
// They send nothing, so at no latency only; named BM_<case><suffix>/0 and
// registered in main, after the rows above, which see no other user's news.
const struct {
    const char* name;
    void (*fn)(benchmark::State&);
} kCachedCalls[] = {
    {"BM_ListAttached", BM_ListAttached},
    {"BM_TokenInfoFresh", BM_TokenInfoFresh},
    {"BM_CertReadCached", BM_CertReadCached},
};

void UnderNews(benchmark::State& state, benchnews::News news, void (*fn)(benchmark::State&))
{
    static benchnews::NewsDir dir;
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    if (const std::string why = dir.Set(news, rig.vt.news, benchnews::GmKey(rig.serial)); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    g_settle = true;
    fn(state);
    g_settle = false;
}

void RegisterCachedCallsUnderNews()
{
    for (const benchnews::Condition& cond : benchnews::kConditions) {
        if (cond.news == benchnews::News::None) continue;
        for (const auto& call : kCachedCalls)
            benchmark::RegisterBenchmark((std::string(call.name) + cond.suffix).c_str(),
                                         [news = cond.news, fn = call.fn](benchmark::State& s) { UnderNews(s, news, fn); })
                ->Arg(0)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
}

// ---- many processes on one token ---------------------------------------------------------

// One worker: a process of its own (this program again) that starts the
// library, logs in and signs with the SM2 key for the given time, then
// prints "ok N errors E first 0xXXXXXXXX".
int Worker(long ms)
{
    // The parent's vtoken is reached through the settings file it left in
    // the environment.
    if (u32 rc = XSlotLibInit()) return printf("ok 0 errors 1 first 0x%08X\n", rc), 1;
    const u32 slot = GmSlot();
    const BlkProductCfgTag* cfg = nullptr;
    u32 app = 0, cnt = 0, hash = 0, rc = slot ? GetProductConfig(&cfg) : 0xE0600010u;
    if (rc == 0) rc = XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app);
    if (rc == 0) {
        const std::vector<u8> pin(cfg->defaultUserPin.data, cfg->defaultUserPin.data + cfg->defaultUserPin.length);
        rc = XSlotVerifyPin(app, 1u, pin.data(), static_cast<u32>(pin.size()));
    }
    if (rc == 0) rc = XSlotCntFind(app, "bench-sm2", &cnt);
    static const char kMessage[] = "Pay 100.00 to the order of the benchmark.";
    if (rc == 0) rc = XSlotHashInit(slot, QV_HASH_SM3, &hash);
    if (rc == 0) rc = XSlotHashData(hash, reinterpret_cast<const u8*>(kMessage), sizeof kMessage - 1, 1u);
    // Ready: the parent starts every worker's clock at once.
    printf("ready\n");
    fflush(stdout);
    char go[16];
    if (!fgets(go, sizeof go, stdin)) go[0] = 0;
    long ok = 0, errors = rc ? 1 : 0;
    u32 first = rc;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::milliseconds(ms);
    long firstAtMs = -1;  // when the first failure came, from the start of the run
    while (rc == 0 && std::chrono::steady_clock::now() < end) {
        u8 sig[128];
        u32 len = sizeof sig;
        const u32 r = XSlotCntSignHash(cnt, kSignSpec, hash, sig, &len, static_cast<void*>(nullptr),
                                       static_cast<void*>(nullptr));
        if (r == 0) {
            ++ok;
        } else {
            if (!errors++) {
                first = r;
                firstAtMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - begin)
                                                  .count());
            }
        }
    }
    if (hash) XSlotHashRelease(hash);
    XSlotLibFinal();
    printf("ok %ld errors %ld first 0x%08X at %ld\n", ok, errors, first, firstAtMs);
    return 0;
}

// What a group of workers did together.
struct GroupResult {
    long ok = 0, errors = 0;
    std::string firstError;
    double seconds = 0;
    Counts start, before, after;  // start: before the workers start the library
};

// Starts one worker per settings file (the environment's own for ""), lets
// them all sign at once for runMs and collects what they did.
GroupResult RunWorkers(Rig& rig, const std::vector<std::string>& settings, long runMs)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::vector<pid_t> pids;
    std::vector<int> ins, outs;
    GroupResult r;
    r.start = rig.Read();
    for (const std::string& file : settings) {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) break;
        testspawn::Stdio io;
        io.in = down[0];
        io.out = up[1];
        std::vector<std::string> argv;
        if (!file.empty()) argv = {"/usr/bin/env", "TOKENP11_SETTINGS=" + file};
        argv.insert(argv.end(), {exe, "--slot_worker", std::to_string(runMs)});
        pids.push_back(testspawn::Spawn(argv, io));
        close(up[1]);
        close(down[0]);
        outs.push_back(up[0]);
        ins.push_back(down[1]);
    }
    // Every worker has started the library and logged in: then all sign.
    std::vector<std::string> text(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        char c;
        while (text[i].find('\n') == std::string::npos && read(outs[i], &c, 1) == 1) text[i] += c;
        text[i].clear();
    }
    r.before = rig.Read();
    const auto start = std::chrono::steady_clock::now();
    for (int fd : ins) {
        if (write(fd, "go\n", 3) != 3) {}
        close(fd);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        char buf[256];
        for (ssize_t got; (got = read(outs[i], buf, sizeof buf)) > 0;) text[i].append(buf, static_cast<size_t>(got));
        close(outs[i]);
        testspawn::Wait(pids[i]);
        long o = 0, e = 0, at = -1;
        unsigned f = 0;
        if (sscanf(text[i].c_str(), "ok %ld errors %ld first 0x%x at %ld", &o, &e, &f, &at) < 3) e = 1, f = 0xFFFFFFFF;
        r.ok += o;
        r.errors += e;
        if (e && r.firstError.empty()) {
            char code[64];
            snprintf(code, sizeof code, "0x%08X at %ld of %ld ms", f, at, runMs);
            r.firstError = code;
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.after = rig.Read();
    return r;
}

void Report(benchmark::State& state, const GroupResult& r, long runMs)
{
    state.SetIterationTime(r.seconds);
    state.counters["signs_per_s"] = static_cast<double>(r.ok) / (runMs / 1000.0);
    state.counters["setups_per_10s"] = static_cast<double>(r.after.setups - r.before.setups) * 10000.0 / runMs;
    // Start and login included: each process's first set-up shows here.
    state.counters["setups"] = static_cast<double>(r.after.setups - r.start.setups);
    state.counters["errors"] = static_cast<double>(r.errors);
    state.counters["claim_conflicts"] = static_cast<double>(r.after.claimConflicts - r.before.claimConflicts);
    if (!r.firstError.empty()) state.SetLabel("first error " + r.firstError);
}

// N processes of one user signing on one token at once for 5 s: signatures
// per second in all, secure-channel set-ups per 10 s of signing and in all
// (the token keeps 8 sessions; the processes of one user share one) and
// failed signatures (there should be none, only waiting).
void BM_SignSm2Processes(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    rig.Down();  // only the workers hold sessions while they run
    constexpr long kRunMs = 5000;
    for (auto _ : state) {
        const GroupResult r = RunWorkers(rig, std::vector<std::string>(static_cast<size_t>(state.range(0))), kRunMs);
        state.counters["processes"] = static_cast<double>(state.range(0));
        Report(state, r, kRunMs);
    }
}

// Two users signing on one token at once: each has an IPC directory of its
// own, so nothing but the USB claim orders their exchanges, exactly as for
// two accounts on one machine.  The argument is how long a claim that the
// other holds is waited for: 0 behaves as the library did before it waited
// (the busy claim failed the exchange at once).
void BM_SignSm2TwoUsers(benchmark::State& state)
{
    Rig& rig = TheRig();
    if (!Ready(state, rig)) return;
    rig.Down();
    constexpr long kRunMs = 5000;
    std::vector<std::string> files;
    for (const char* user : {"a", "b"}) {
        const std::string file = rig.vt.dir + "/settings-" + user;
        FILE* f = fopen(file.c_str(), "w");
        if (!f) return state.SkipWithError("cannot write the second user's settings");
        fprintf(f, "virtual_bus.socket = %s\nipc.dir = %s/ipc-%s\nnews.dir = %s\nusb.claim_wait_ms = %ld\n",
                rig.vt.socket.c_str(), rig.vt.dir.c_str(), user, rig.vt.news.c_str(), static_cast<long>(state.range(0)));
        fclose(f);
        files.push_back(file);
    }
    for (auto _ : state) Report(state, RunWorkers(rig, files, kRunMs), kRunMs);
}
BENCHMARK(BM_SignSm2TwoUsers)->Arg(0)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignSm2Processes)->Arg(1)->Arg(8)->Arg(12)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the session walk-through ------------------------------------------------------------

int Session()
{
    Rig& rig = TheRig();
    if (!rig.Up()) {
        fprintf(stderr, "bench_slot: %s\n", rig.error.c_str());
        return 1;
    }
    rig.Down();
    usleep(kStaleWaitUs);  // no process holds the token cache any more
    u32 ids[32], count = 32, app = 0, cnt = 0, hash = 0, maxTries = 0, left = 0, isDefault = 0;
    BlkTokenInfoTag info;
    BlkSlotCntInfoTag cntInfo;
    std::vector<u8> cert(8192);
    u8 sig[128];
    u32 certLen = 0, sigLen = sizeof sig;
    char names[1024];
    u32 namesLen = sizeof names, cnts[16], cntCount = 16;
    BlkAsymKeyTag pub;
    static const char kMessage[] = "Pay 100.00 to the order of the benchmark.";
    const BlkProductCfgTag* cfg = nullptr;
    GetProductConfig(&cfg);
    struct Step {
        const char* name;
        std::function<u32()> run;
    } steps[] = {
        {"SlotLibInit", [&] { return XSlotLibInit(); }},
        {"SlotList", [&] { return XSlotList(1u, ids, &count); }},
        {"SlotGetTokenInfo", [&] { return XSlotGetTokenInfo(ids[0], &info); }},
        {"SlotGetTokenInfo again", [&] { return XSlotGetTokenInfo(ids[0], &info); }},
        {"SlotAppOpen", [&] { return XSlotAppOpen(ids[0], static_cast<const char*>(cfg->defaultAppName), &app); }},
        {"SlotGetPinInfo", [&] { return XSlotGetPinInfo(app, 1u, &maxTries, &left, &isDefault); }},
        {"SlotVerifyPin", [&] { return XSlotVerifyPin(app, 1u, rig.pin.data(), static_cast<u32>(rig.pin.size())); }},
        {"SlotVerifyPin again", [&] { return XSlotVerifyPin(app, 1u, rig.pin.data(), static_cast<u32>(rig.pin.size())); }},
        {"SlotAppEnum", [&] { return XSlotAppEnum(ids[0], names, &namesLen); }},
        {"SlotAppEnum again", [&] { namesLen = sizeof names; return XSlotAppEnum(ids[0], names, &namesLen); }},
        {"SlotCntList", [&] { return XSlotCntList(app, cnts, &cntCount); }},
        {"SlotCntList again", [&] { cntCount = 16; return XSlotCntList(app, cnts, &cntCount); }},
        {"SlotCntFind", [&] { return XSlotCntFind(app, "bench-sm2", &cnt); }},
        {"SlotCntGetInfo", [&] { return XSlotCntGetInfo(cnt, &cntInfo); }},
        {"SlotCntReadPubKey2", [&] { return XSlotCntReadPubKey2(cnt, kSignSpec, &pub); }},
        {"SlotCntReadCert (length)", [&] { return XSlotCntReadCert(cnt, kSignSpec, static_cast<u8*>(nullptr), &certLen); }},
        {"SlotCntReadCert", [&] { return XSlotCntReadCert(cnt, kSignSpec, cert.data(), &certLen); }},
        {"SlotHashInit (SM3 with Z)", [&] { return XSlotHashInit(ids[0], QV_HASH_SM3, &hash); }},
        {"SlotHashData", [&] { return XSlotHashData(hash, reinterpret_cast<const u8*>(kMessage), sizeof kMessage - 1, 1u); }},
        {"SlotCntSignHash (SM2)", [&] { return XSlotCntSignHash(cnt, kSignSpec, hash, sig, &sigLen, static_cast<void*>(nullptr), static_cast<void*>(nullptr)); }},
        {"SlotHashRelease", [&] { return XSlotHashRelease(hash); }},
        {"SlotAppClose", [&] { return XSlotAppClose(app); }},
        {"SlotLibFinal", [&] { return XSlotLibFinal(); }},
    };
    rig.TakeTrace();
    for (const Step& step : steps) {
        const u32 rc = step.run();
        const std::string trace = rig.TakeTrace();
        printf("---- %s: 0x%08X\n%s%s", step.name, rc, trace.c_str(), trace.empty() ? "" : "\n");
    }
    printf("(certificate: %u bytes)\n", certLen);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--slot_trace") == 0)
            g_trace = true;
        else if (strcmp(argv[i], "--slot_session") == 0)
            return Session();
        else if (strcmp(argv[i], "--slot_worker") == 0 && i + 1 < argc)
            return Worker(atol(argv[i + 1]));
        else {
            fprintf(stderr, "bench_slot: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    RegisterCachedCallsUnderNews();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
