// The Slot client: how code inside a process reaches the Slot interface.
//
// The PKCS#11 and SKF providers and the manager program never call Slot
// functions directly.  They bind one copy of a Slot function list per
// process, keep a reference count of its users, start the Slot layer on the
// first init and stop it on the last XSlotLibFinal, and call every entry
// through a wrapper named XSlot<name without the Slot prefix>.  The library
// binds its own list; the manager binds the list of the library it loads at
// run time.  Both are this one client.
//
// The wrappers are generated from the one table of the function list, so
// their names and entry numbers cannot drift from it.  Each forwards the
// caller's arguments unchanged to the bound entry: callers pass the entry's
// own argument types (the few entries with a narrow argument, and the
// token-information header, are adjusted in XSlotCall).
#pragma once
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/QvErrors.h"
#include "slot/SlotApi.h"
#include "slot/SlotFunctionTable.h"
#include "slot/SlotLib.h"

// A wrapper called while no list is bound answers QV_ERR_NOT_INITIALIZED; one
// whose entry the bound list lacks, SLOT_ERR_NO_FUNCTION.

using PFN_SlotGetFunctionList = u32 (*)(BlkSlotFunListTag*);

// Where the client takes its list from, and what the first init starts
// beside it.
struct XSlotSource {
    // The getter of a list linked into this program (the library's own) ...
    PFN_SlotGetFunctionList getList = nullptr;
    // ... or the absolute path of a library to load, whose exported
    // SlotGetFunctionList gives the list.  The library stays loaded while
    // its list is bound and is unloaded when the client lets the list go.
    // A path that is not absolute is refused with QV_ERR_INVALID_PARAM (it
    // would load whatever the current directory offers); a missing library
    // or getter gives QV_ERR_NOT_FOUND.
    const char* library = nullptr;
    // With a callback, the first init registers it at callbackIndex and
    // starts the monitor thread (ThreadMonitorProc); a failure there
    // finalises the layer again and unregisters the callback.  Only the
    // manager asks for it: the library never starts the monitor.
    SlotDevEventCallback callback = nullptr;
    u32 callbackIndex = 0;
};

// Binds the list once, starts the Slot layer on the first successful call
// and counts the others.  Each successful call holds one common-runtime
// reference until its XSlotLibFinal; a failed call holds none.  The list
// stays bound after a failed start of the layer, so a later call retries it.
u32 XSlotLibInitFrom(const XSlotSource& source);
inline u32 XSlotLibInitFrom(PFN_SlotGetFunctionList getList) { return XSlotLibInitFrom(XSlotSource{getList}); }
// The library's providers: the library's own list.
inline u32 XSlotLibInit() { return XSlotLibInitFrom(&SlotGetFunctionList); }
// The manager: the library at path, its callback registered at
// callbackIndex and the monitor thread running.
u32 XSlotLibInit(const char* path, u32 callbackIndex, SlotDevEventCallback callback);
// Gives back one successful init; the last stops the monitor thread, stops
// the Slot layer and lets the list (and a loaded library) go.  A failing
// stop keeps the binding and its user, so a later final retries it.  At
// count 0 it does nothing and returns 0.
u32 XSlotLibFinal();

// The process lock around binding: a word holding the holder's pid, so a
// child forked while its parent held it can tell the stale owner and take
// the lock over.
void _SlotLibGetLock();
void _SlotLibReleaseLock();

// The device-event poll that the first init runs as a worker thread when
// the binder gave a callback: lists the slots and fetches each one's events
// every 200 ms until the thread is asked to stop.  Its argument is the
// address where the starter stores the thread's handle.
long ThreadMonitorProc(void* handleSlot);

// In a child of fork, before anything else runs there (a fork handler the
// client registers at load calls it; a provider's own fork handler may call
// it again, which changes nothing): the binding, its reference count and,
// where this client is part of the library, the Slot layer below it are
// forgotten without a word to the parent's devices (SlotForgetAfterFork),
// so that the child's first init starts the layer afresh with connections
// of its own.  References that the child's providers held are void; they
// bind again.
void XSlotForgetAfterFork();

// The bound list, or null while unbound.
const BlkSlotFunListTag* XSlotBoundList();
// The number of successful inits not yet given back, and whether the
// monitor thread runs (for tests and the manager's status).
u32 XSlotLibRefCount();
bool XSlotMonitorRunning();

// Entry numbers by name, from the table.
enum XSlotEntry : u32 {
#define QV_XSLOT_ENTRY(n, name, frame, client, manager) kXEntry_##name = n,
    QV_SLOT_FUNCTIONS(QV_XSLOT_ENTRY)
#undef QV_XSLOT_ENTRY
};

// Whether the client offers a wrapper for entry n: the table's client
// column.  Entries without one are reached through their extended forms
// (or, for 1 and 2, through XSlotLibInit and XSlotLibFinal).
constexpr bool XSlotHasWrapper(u32 entry)
{
    constexpr SlotClientForm forms[] = {
#define QV_XSLOT_FORM(n, name, frame, client, manager) SlotClientForm::client,
        QV_SLOT_FUNCTIONS(QV_XSLOT_FORM)
#undef QV_XSLOT_FORM
    };
    return entry >= 1 && entry <= kSlotFunctionCount && forms[entry - 1] == SlotClientForm::Wrapper;
}

namespace xslot_detail {
// Calls fn with argument Narrow passed as type T (the entry's own narrow
// type) and every other argument as the caller gave it.
template <size_t Narrow, typename T, typename Tuple, size_t... Is>
u32 InvokeNarrowed(void* fn, const Tuple& args, std::index_sequence<Is...>)
{
    using Fn = u32 (*)(std::conditional_t<Is == Narrow, T, std::tuple_element_t<Is, Tuple>>...);
    return reinterpret_cast<Fn>(fn)(
        static_cast<std::conditional_t<Is == Narrow, T, std::tuple_element_t<Is, Tuple>>>(std::get<Is>(args))...);
}
void WriteTokenInfoHeader(void* info);
}  // namespace xslot_detail

namespace xslot_detail {
// The bound entry n, or the answer for its absence.
inline u32 FindEntry(u32 n, void** entry)
{
    const BlkSlotFunListTag* list = XSlotBoundList();
    if (!list) return QV_ERR_NOT_INITIALIZED;
    *entry = list->entries[n - 1];
    return *entry ? 0 : SLOT_ERR_NO_FUNCTION;
}
}  // namespace xslot_detail

// Calls entry n of the bound list with the caller's arguments as they are,
// wrapper or not: the manager's entry points for entries without a wrapper
// reach the library's own entry this way.
template <u32 Entry, typename... Args>
u32 XSlotCallEntry(Args... args)
{
    static_assert(Entry >= 1 && Entry <= kSlotFunctionCount, "an entry of the table");
    void* entry = nullptr;
    if (u32 rc = xslot_detail::FindEntry(Entry, &entry)) return rc;
    return reinterpret_cast<u32 (*)(Args...)>(entry)(args...);
}

template <u32 Entry, typename... Args>
u32 XSlotCall(Args... args)
{
    static_assert(XSlotHasWrapper(Entry), "the client offers no wrapper for this entry");
    void* entry = nullptr;
    if (u32 rc = xslot_detail::FindEntry(Entry, &entry)) return rc;
    const auto all = std::make_tuple(args...);
    const auto seq = std::index_sequence_for<Args...>{};
    if constexpr (Entry == kXEntry_SlotGetTokenInfo) {
        // The driver learns which layout the caller holds from this header.
        if (void* info = std::get<1>(all)) xslot_detail::WriteTokenInfoHeader(info);
    }
    if constexpr (Entry == kXEntry_SlotFileFind || Entry == kXEntry_SlotSelectFile)
        return xslot_detail::InvokeNarrowed<1, u16>(entry, all, seq);
    else if constexpr (Entry == kXEntry_SlotFpRegister || Entry == kXEntry_SlotFpUnregister ||
                       Entry == kXEntry_SlotFpGetAlias)
        return xslot_detail::InvokeNarrowed<2, u8>(entry, all, seq);
    else
        return reinterpret_cast<u32 (*)(Args...)>(entry)(args...);
}

// XSlotVerifyPin(...) calls entry 36, and so on for every entry of the table.
// (Entries 1 and 2 are reached through XSlotLibInit and XSlotLibFinal above,
// which overload resolution prefers to their generated forms.)
#define QV_XSLOT_WRAPPER(n, name, frame, client, manager) \
    template <typename... Args>                           \
    inline u32 X##name(Args... args)                      \
    {                                                     \
        return XSlotCall<n>(args...);                     \
    }
QV_SLOT_FUNCTIONS(QV_XSLOT_WRAPPER)
#undef QV_XSLOT_WRAPPER

// SlotUiVerifyPin in the default dialog mode with the caller's value.
u32 XSlotUiVerifyPinDefaultMode(u32 slotId, u32 pinType, u32 value);
