// The probes' way into SKF: the first token listed (waiting for the bus to
// show one), its first application opened, the user's PIN verified.
#pragma once
#include <unistd.h>

#include <string>

#include "skf/SkfExports.h"

namespace pullprobe {

inline ULONG StartSkf(const std::string& pin, DEVHANDLE* dev, HAPPLICATION* app)
{
    constexpr ULONG kUser = 1;  // the user PIN of an SKF application
    char names[256] = {};
    ULONG size = sizeof names;
    for (int i = 0; i < 100; ++i) {
        size = sizeof names;
        if (SKF_EnumDev(1, names, &size) == SAR_OK && size > 2) break;
        usleep(100000);
    }
    if (ULONG rc = SKF_ConnectDev(names, dev)) return rc;
    char apps[256] = {};
    size = sizeof apps;
    if (ULONG rc = SKF_EnumApplication(*dev, apps, &size)) return rc;
    if (ULONG rc = SKF_OpenApplication(*dev, apps, app)) return rc;
    ULONG retry = 0;
    return SKF_VerifyPIN(*app, kUser, const_cast<char*>(pin.c_str()), &retry);
}

}  // namespace pullprobe
