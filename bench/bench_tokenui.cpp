// How fast a PIN dialog comes up and goes away: from SlotUiVerifyPin to the
// dialog's window mapped, with tokenui not yet running (cold: the library
// starts it), after the tokenui this process used has gone, and already
// running (warm), and from the Enter that confirms
// the PIN to the call's return.  The library, the real tokenui and a private
// vtoken; runs on a display of its own:
//   scripts/with-xvfb.sh build/bench/bench_tokenui
// Each iteration is one whole dialog; the time reported is the measured
// stretch only (manual time).
#include <benchmark/benchmark.h>
// After Google Benchmark: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "../tests/support/attached_slot.h"
#include "../tests/support/tokenui_real.h"
#include "../tests/support/vtoken_fixture.h"
#include "common/LinuxGlobalApi.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotUi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The token, the library and a connection to the display, once per run.
struct World {
    std::unique_ptr<vtokentest::Vtoken> vt;
    Display* dpy = nullptr;
    u32 app = 0;
    std::string pin;
    bool ok = false;

    World()
    {
        vt.reset(new vtokentest::Vtoken("tokenui.path = " + tokenuitest::TokenUiPath() + "\n"));
        dpy = XOpenDisplay(nullptr);
        if (dpy == nullptr || vt->Insert("hid").empty() || XSlotLibInit() != 0) return;
        const u32 slot = e2etest::AttachedSlot();
        const BlkProductCfgTag* cfg = nullptr;
        if (slot == 0 || GetProductConfig(&cfg) != 0) return;
        pin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        ok = XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app) == 0;
        XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
        XSync(dpy, False);
    }
    ~World()
    {
        XSlotLibFinal();
        tokenuitest::StopAll(vt->settings);
        if (dpy) XCloseDisplay(dpy);
    }
};

World& TheWorld()
{
    static World w;
    return w;
}

// The next top-level window mapped (0 when none within 30 s).
Window NextMapped(Display* dpy)
{
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == MapNotify) return e.xmap.window;
        }
        usleep(1000);
    }
    return 0;
}

void Key(Display* dpy, Window w, KeySym sym)
{
    XKeyEvent k;
    memset(&k, 0, sizeof k);
    k.display = dpy;
    k.window = w;
    k.root = DefaultRootWindow(dpy);
    k.same_screen = True;
    k.keycode = XKeysymToKeycode(dpy, sym);
    for (int type : {KeyPress, KeyRelease}) {
        k.type = type;
        XSendEvent(dpy, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
    }
    XFlush(dpy);
}

// One dialog: call, wait for the window, type the PIN, Enter, wait for the
// return.  The times to the window and from the Enter.
bool OneDialog(World& w, double* toMapped, double* enterToReturn)
{
    XSync(w.dpy, False);
    while (XPending(w.dpy)) {
        XEvent e;
        XNextEvent(w.dpy, &e);
    }
    const auto start = Clock::now();
    auto call = std::async(std::launch::async, [&w] {
        BlkUiVerifyPolicyTag policy{1, 0};
        return XSlotUiVerifyPin(w.app, 1u, &policy, nullptr);
    });
    const Window win = NextMapped(w.dpy);
    const auto mapped = Clock::now();
    if (win == 0) return false;
    // The keys go to the window that has the focus (the dialog's entry).
    Window focus = 0;
    int revert = 0;
    for (int i = 0; i < 3000 && focus != win; ++i) {
        XGetInputFocus(w.dpy, &focus, &revert);
        if (focus != win) usleep(1000);
    }
    for (char c : w.pin) Key(w.dpy, focus, XStringToKeysym(std::string(1, c).c_str()));
    usleep(100000);  // the counters catch up, OK becomes sensitive
    const auto enter = Clock::now();
    Key(w.dpy, focus, XK_Return);
    const u32 rc = call.get();
    const auto done = Clock::now();
    XSlotClearSecureState(w.app);
    *toMapped = std::chrono::duration<double>(mapped - start).count();
    *enterToReturn = std::chrono::duration<double>(done - enter).count();
    return rc == 0;
}

void BM_VerifyPinDialogCold(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("no token, library or display");
    for (auto _ : state) {
        state.PauseTiming();
        tokenuitest::StopAll(w.vt->settings);
        state.ResumeTiming();
        double mapped = 0, enter = 0;
        if (!OneDialog(w, &mapped, &enter)) return state.SkipWithError("the dialog did not answer");
        state.SetIterationTime(mapped);
    }
}

// The tokenui this process used has gone (its session ended, it was
// stopped): the library knows that from the process id tokenui's answers
// carried, and starts another at once instead of probing the dead channels.
void BM_VerifyPinDialogAfterTokenUiGone(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("no token, library or display");
    for (auto _ : state) {
        state.PauseTiming();
        double mapped = 0, enter = 0;
        if (!OneDialog(w, &mapped, &enter)) return state.SkipWithError("the dialog did not answer");  // used
        tokenuitest::StopAll(w.vt->settings);
        state.ResumeTiming();
        if (!OneDialog(w, &mapped, &enter)) return state.SkipWithError("the dialog did not answer");
        state.SetIterationTime(mapped);
    }
}

void BM_VerifyPinDialogWarm(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("no token, library or display");
    double mapped = 0, enter = 0;
    if (!OneDialog(w, &mapped, &enter)) return state.SkipWithError("the dialog did not answer");  // tokenui runs
    for (auto _ : state) {
        if (!OneDialog(w, &mapped, &enter)) return state.SkipWithError("the dialog did not answer");
        state.SetIterationTime(mapped);
    }
}

void BM_VerifyPinEnterToReturn(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("no token, library or display");
    double mapped = 0, enter = 0;
    for (auto _ : state) {
        if (!OneDialog(w, &mapped, &enter)) return state.SkipWithError("the dialog did not answer");
        state.SetIterationTime(enter);
    }
}

BENCHMARK(BM_VerifyPinDialogCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPinDialogAfterTokenUiGone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPinDialogWarm)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPinEnterToReturn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
