// The manager's binding of the token library.  The manager does not link the
// library: it loads it at run time from an absolute path (the setting
// "manager.library"), binds the library's Slot function list, and reaches
// every token operation through the manager's own Slot<Name> entry points,
// which are generated from the one Slot function table and forward to the
// bound list through the Slot client's XSlot<Name> wrappers.
//
// A monitor thread lists the slots every 200 ms so that the library reports
// arrivals, removals and token changes to the registered callback; every
// device event therefore reaches the manager on that thread.
#pragma once
#include <cwchar>
#include <string>

#include "common/QvTypes.h"
#include "slot/SlotClient.h"
#include "slot/SlotLib.h"

// The library path when the settings name none: where the install puts it,
// fixed from the prefix at configure time.
#ifndef TOKENP11_INSTALLED_LIBRARY
#define TOKENP11_INSTALLED_LIBRARY "/usr/lib/libtokenp11.so"
#endif
constexpr char kTmDefaultLibraryPath[] = TOKENP11_INSTALLED_LIBRARY;
// The place of the manager's callback among the library's eight.
constexpr u32 kTmCallbackIndex = 4;
// Entry points the manager offers: SlotLibFinal and the generated ones.
constexpr u32 kTmSlotEntryPointCount = 133;

// The library to load: the setting "manager.library", else the default.
std::string TmLibraryPath();

// Loads (once) and initialises the library, reference-counted.  A path that
// is not absolute is refused with QV_ERR_INVALID_PARAM and nothing is
// loaded; a missing library or SlotGetFunctionList gives QV_ERR_NOT_FOUND.
// With a callback, it is registered at callbackIndex and the monitor thread
// is started by the first successful call.  Each successful call holds one
// common-runtime reference until its XSlotLibFinal; a failed call holds none.
u32 XSlotLibInit(const char* path, u32 callbackIndex, SlotDevEventCallback callback);
// Gives back one successful XSlotLibInit; the last stops the monitor,
// finalises and unloads the library.  At count 0 it does nothing and
// returns 0.

// The state of the binding, for tests and the status window.
bool TmSlotLibLoaded();
bool TmSlotMonitorRunning();
u32 TmSlotLibRefCount();

// The manager's own entry points around the binding.
extern "C" u32 SlotLibInitA(const char* path, SlotDevEventCallback callback);
extern "C" u32 SlotLibInitW(const wchar_t* path, SlotDevEventCallback callback);
extern "C" u32 SlotLibFinal();

// Calls entry n of the bound list with the caller's arguments.
template <u32 Entry, typename... Args>
u32 TmSlotCallEntry(Args... args)
{
    static_assert(Entry >= 1 && Entry <= kSlotFunctionCount, "an entry of the table");
    const BlkSlotFunListTag* list = XSlotBoundList();
    if (!list) return QV_ERR_NOT_INITIALIZED;
    void* entry = list->entries[Entry - 1];
    if (!entry) return SLOT_ERR_NO_FUNCTION;
    return reinterpret_cast<u32 (*)(Args...)>(entry)(args...);
}

// What a generated entry point does: the Slot client's wrapper where it has
// one; otherwise (the older entries whose records differ from their newer
// forms) the library's own entry, which converts the record itself.
template <u32 Entry, typename... Args>
u32 TmSlotForward(Args... args)
{
    if constexpr (XSlotHasWrapper(Entry))
        return XSlotCall<Entry>(args...);
    else
        return TmSlotCallEntry<Entry>(args...);
}
