// The manager's binding of the token library.  The manager does not link the
// library: the Slot client loads it at run time from an absolute path (the
// setting "manager.library") and binds the library's Slot function list, and
// the manager reaches every token operation through its own Slot<Name>
// entry points, which are generated from the one Slot function table and
// forward to the bound list through the client's XSlot<Name> wrappers.
//
// The manager is the one binder that gives the client a callback: the
// client's monitor thread then lists the slots every 200 ms so that the
// library reports arrivals, removals and token changes to it; every device
// event therefore reaches the manager on that thread.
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

// Entry points the manager offers: the generated ones and those written by
// hand, as the table's manager column says (SlotLibInitA/W stand in for
// entry 1 and are not counted).
constexpr u32 TmCountEntryPoints()
{
    constexpr SlotManagerForm forms[] = {
#define QV_TM_FORM(n, name, frame, client, manager) SlotManagerForm::manager,
        QV_SLOT_FUNCTIONS(QV_TM_FORM)
#undef QV_TM_FORM
    };
    u32 count = 0;
    for (SlotManagerForm form : forms) count += form != SlotManagerForm::Absent;
    return count - 1;
}
constexpr u32 kTmSlotEntryPointCount = TmCountEntryPoints();

// The library to load: the setting "manager.library", else the default.
std::string TmLibraryPath();

// The manager's own entry points around the binding: the client's
// XSlotLibInit(path, kTmCallbackIndex, callback) and XSlotLibFinal, with the
// callback unregistered on a failed init and before the final.
extern "C" u32 SlotLibInitA(const char* path, SlotDevEventCallback callback);
extern "C" u32 SlotLibInitW(const wchar_t* path, SlotDevEventCallback callback);
extern "C" u32 SlotLibFinal();

// What a generated entry point does: the Slot client's wrapper where it has
// one; otherwise (the older entries whose records differ from their newer
// forms) the library's own entry, which converts the record itself.
template <u32 Entry, typename... Args>
u32 TmSlotForward(Args... args)
{
    if constexpr (XSlotHasWrapper(Entry))
        return XSlotCall<Entry>(args...);
    else
        return XSlotCallEntry<Entry>(args...);
}
