// The Slot client: how code inside a process reaches the Slot interface.
//
// The PKCS#11 and SKF providers (and the manager program, which binds the
// list of a library it loaded) never call Slot functions directly.  They
// bind one copy of a Slot function list per process, keep a reference count
// of its users, start the Slot layer on the first XSlotLibInit and stop it on
// the last XSlotLibFinal, and call every entry through a wrapper named
// XSlot<name without the Slot prefix>.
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

// A wrapper called while no list is bound answers QV_ERR_NOT_INITIALIZED; one
// whose entry the bound list lacks, SLOT_ERR_NO_FUNCTION.

using PFN_SlotGetFunctionList = u32 (*)(BlkSlotFunListTag*);

// The library binds its own list; the manager passes the getter it found in
// the library it loaded.  Every call takes one common-runtime reference,
// kept even when the call fails, and XSlotLibFinal gives one back.
u32 XSlotLibInit();
u32 XSlotLibInitFrom(PFN_SlotGetFunctionList getList);
u32 XSlotLibFinal();

// The process lock around binding: a word holding the holder's pid, so a
// child forked while its parent held it can tell the stale owner and take
// the lock over.
void _SlotLibGetLock();
void _SlotLibReleaseLock();

// The device-event poll a caller may run as a worker thread (QvThreadBegin)
// of its own: lists the slots and fetches each one's events every 200 ms
// until the thread is asked to stop.  Its argument is the address where the
// starter stores the thread's handle.  The library never starts it.
long ThreadMonitorProc(void* handleSlot);

// In a child of fork, before anything else runs there (a fork handler the
// client registers at load calls it; a provider's own fork handler may call
// it again, which changes nothing): the binding, its reference count and the
// Slot layer below it are forgotten without a word to the parent's devices
// (SlotForgetAfterFork), so that the child's first XSlotLibInit starts the
// layer afresh with connections of its own.  References that the child's
// providers held are void; they bind again.
void XSlotForgetAfterFork();

// The bound list, or null while unbound.
const BlkSlotFunListTag* XSlotBoundList();

// Entries the client deliberately offers no wrapper for: callers use their
// extended forms (SlotCntAccessKeyPair-based reads, SlotCachePinVerifyEx ...).
constexpr bool XSlotHasWrapper(u32 entry)
{
    return entry >= 3 && entry <= kSlotFunctionCount && entry != 28 && entry != 30 && entry != 31 &&
           entry != 35 && entry != 39 && entry != 61 && entry != 62 && entry != 98;
}

// Entry numbers by name, from the table.
enum XSlotEntry : u32 {
#define QV_XSLOT_ENTRY(n, name, frame) kXEntry_##name = n,
    QV_SLOT_FUNCTIONS(QV_XSLOT_ENTRY)
#undef QV_XSLOT_ENTRY
};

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

template <u32 Entry, typename... Args>
u32 XSlotCall(Args... args)
{
    static_assert(XSlotHasWrapper(Entry), "the client offers no wrapper for this entry");
    const BlkSlotFunListTag* list = XSlotBoundList();
    if (!list) return QV_ERR_NOT_INITIALIZED;
    void* entry = list->entries[Entry - 1];
    if (!entry) return SLOT_ERR_NO_FUNCTION;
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
#define QV_XSLOT_WRAPPER(n, name, frame) \
    template <typename... Args>          \
    inline u32 X##name(Args... args)     \
    {                                    \
        return XSlotCall<n>(args...);    \
    }
QV_SLOT_FUNCTIONS(QV_XSLOT_WRAPPER)
#undef QV_XSLOT_WRAPPER

// SlotUiVerifyPin in the default dialog mode with the caller's value.
u32 XSlotUiVerifyPinDefaultMode(u32 slotId, u32 pinType, u32 value);
