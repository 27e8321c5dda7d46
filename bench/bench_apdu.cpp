// APDU exchanges per second against vtoken, through the device slot
// manager, with no simulated latency; and the USB transfers each exchange
// costs, read from vtoken's counters (framing B: one 64-byte report per 61
// bytes each way is the minimum).
//
//   bench_apdu [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/support/vtoken_fixture.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"

namespace {

struct Bench {
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0;
    Bench()
    {
        serial = vt.Insert("hid");
        const BlkProductCfgTag* p = nullptr;
        if (GetProductConfig(&p) != 0 || QvDevInit(&p->devCfg) != 0) return;
        u32 slots[32], n = 32;
        if (QvDevEnum(slots, &n) == 0 && n) slot = slots[0];
    }
    ~Bench() { QvDevFinal(); }
};

Bench& Shared()
{
    static Bench b;
    return b;
}

void Exchange(benchmark::State& state, u32 mode)
{
    Bench& b = Shared();
    if (!b.slot) {
        state.SkipWithError("no token");
        return;
    }
    const u32 dataLen = static_cast<u32>(state.range(0));
    std::vector<u8> cmd = {0xE0, 0x01, 0x00, 0x00, static_cast<u8>(dataLen)};
    cmd.resize(5 + dataLen, 0x5A);
    std::vector<u8> out(4096);
    u32 len = 4096;
    QvDevTransmit(b.slot, mode, cmd.data(), static_cast<u32>(cmd.size()), out.data(), &len);  // session set-up
    const long before = b.vt.Counter(b.serial, "usb_transfers");
    for (auto _ : state) {
        len = 4096;
        if (QvDevTransmit(b.slot, mode, cmd.data(), static_cast<u32>(cmd.size()), out.data(), &len) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    const long transfers = b.vt.Counter(b.serial, "usb_transfers") - before;
    state.counters["usb_transfers_per_exchange"] =
        static_cast<double>(transfers) / static_cast<double>(state.iterations());
    // The fewest reports framing B allows for this command and its answer.
    const u32 cmdLen = mode == 4 ? 5 + 8 + (dataLen + 16) / 16 * 16 : 5 + dataLen;
    const u32 answerLen = mode == 4 ? (dataLen + 3 + 16) / 16 * 16 + 2 : dataLen + 2;
    state.counters["usb_transfers_minimum"] = (cmdLen + 60) / 61 + (answerLen + 60) / 61;
    state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

void BM_PlainExchange(benchmark::State& state) { Exchange(state, 0); }
void BM_SecureExchange(benchmark::State& state) { Exchange(state, 4); }

BENCHMARK(BM_PlainExchange)->Arg(16)->Arg(122)->Arg(250)->UseRealTime();
BENCHMARK(BM_SecureExchange)->Arg(16)->Arg(122)->Arg(250)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
