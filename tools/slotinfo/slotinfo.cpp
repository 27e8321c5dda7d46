// slotinfo: loads libtokenp11 the way an application does, binds the Slot
// function list and shows what it found.
//
//   slotinfo [path/to/libtokenp11.so]
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "slot/SlotApi.h"

// Loads a library, asks it to fill a function list, then looks up six functions by name and
// searches the list for each address. The two routes check each other: the run ends with 1 at the
// first name that is missing or not listed, and with 0 when all six agree.
int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "libtokenp11.so";
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<u32 (*)(BlkSlotFunListTag*)>(dlsym(lib, "SlotGetFunctionList"));
    auto getFunction = reinterpret_cast<void* (*)(const char*)>(dlsym(lib, "SlotGetFunction"));
    if (!getList || !getFunction) {
        fprintf(stderr, "%s does not export the Slot interface\n", path);
        return 1;
    }
    BlkSlotFunListTag list;
    memset(&list, 0, sizeof list);
    // Set after the memset, which would otherwise wipe it, and before the call that receives the
    // list.
    list.size = sizeof list;
    if (u32 rc = getList(&list)) {
        fprintf(stderr, "SlotGetFunctionList failed: 0x%08X\n", rc);
        return 1;
    }
    printf("Loaded %s\n", path);
    printf("Slot function list: %u bytes, version 0x%X, %u entries\n", list.size, list.version,
           kSlotFunctionCount);
    for (const char* name : {"SlotLibInit", "SlotList", "SlotGetTokenInfo", "SlotVerifyPin", "SlotCntSignHash",
                             "SlotGetEvent"}) {
        void* fn = getFunction(name);
        u32 entry = 0;
        // Entries count from 1, so a match at entries[4] prints as 5 and 0 means the address is
        // not in the list.
        for (u32 n = 1; n <= kSlotFunctionCount; ++n)
            if (list.entries[n - 1] == fn) entry = n;
        printf("  %-20s entry %3u %s\n", name, entry, fn ? "bound" : "missing");
        if (!fn || !entry) return 1;
    }
    dlclose(lib);
    return 0;
}
