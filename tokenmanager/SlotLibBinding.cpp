// The manager's entry points around the Slot client's binding.
#include "tokenmanager/SlotLibBinding.h"

#include <cstring>

#include "common/QvErrors.h"
#include "common/QvSettings.h"
#include "common/QvString.h"

std::string TmLibraryPath() { return QvSettingString("manager.library", kTmDefaultLibraryPath); }

extern "C" u32 SlotLibInitA(const char* path, SlotDevEventCallback callback)
{
    const u32 rc = XSlotLibInit(path, kTmCallbackIndex, callback);
    // The failed init's code is what the caller gets; the result of this call is dropped.
    if (rc) XSlotRegDevEventCallback(kTmCallbackIndex, 0u, static_cast<SlotDevEventCallback>(nullptr));
    return rc;
}

extern "C" u32 SlotLibInitW(const wchar_t* path, SlotDevEventCallback callback)
{
    char narrow[8192];
    memset(narrow, 0, sizeof narrow);
    u32 length = sizeof narrow;
    // length goes in as the size of the buffer. A path that cannot be converted returns its error
    // before the library is touched.
    if (QvErrorCode rc = QvWideCharToMultiByte(path, 65001, narrow, &length)) return rc;
    narrow[sizeof narrow - 1] = '\0';
    return SlotLibInitA(narrow, callback);
}

extern "C" u32 SlotLibFinal()
{
    // Unregistered first, so that no event is sent to the callback while the library shuts down.
    XSlotRegDevEventCallback(kTmCallbackIndex, 0u, static_cast<SlotDevEventCallback>(nullptr));
    return XSlotLibFinal();
}
