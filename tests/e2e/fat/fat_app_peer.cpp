// The second process of the FAT application cases: loads the FAT test
// library as an outside program loads the library, binds its Slot function
// list and reports what it sees of the token's applications (settings from
// the environment).
//   fat_app_peer LIBRARY list        "rc=<hex> apps=<name>,<name>,"
//   fat_app_peer LIBRARY open NAME   "rc=<hex> handle=<hex>"
// The handle is printed as it came; the test compares it with its slot.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "slot/SlotApi.h"

namespace {

#define QV_ENTRY_NUMBER(n, name, frame, client, manager) constexpr unsigned k##name = n;
QV_SLOT_FUNCTIONS(QV_ENTRY_NUMBER)
#undef QV_ENTRY_NUMBER

BlkSlotFunListTag g_list;

template <typename F>
F Entry(unsigned n)
{
    F f;
    std::memcpy(&f, &g_list.entries[n - 1], sizeof f);
    return f;
}

// The first attached token's slot; a token just inserted needs a scan or two.
u32 AttachedSlot()
{
    auto list = Entry<u32 (*)(u32, u32*, u32*)>(kSlotList);
    for (int attempt = 0; attempt < 50; ++attempt) {
        u32 ids[32] = {}, count = 32;
        if (list(1, ids, &count) == 0 && count > 0) return ids[0];
        usleep(100000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string what = argv[2];
    if (!(what == "list" && argc == 3) && !(what == "open" && argc == 4)) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 3;
    auto getList = reinterpret_cast<u32 (*)(BlkSlotFunListTag*)>(dlsym(lib, "SlotGetFunctionList"));
    g_list.size = kSlotFunListSize;  // the caller says how much room it has
    if (!getList || getList(&g_list) != 0 || g_list.version != kSlotFunListVersion) return 4;
    if (Entry<u32 (*)()>(kSlotLibInit)() != 0) return 5;
    const u32 slot = AttachedSlot();
    if (!slot) {
        Entry<u32 (*)()>(kSlotLibFinal)();
        return 6;
    }
    if (what == "list") {
        char names[8449] = {};
        u32 len = sizeof names - 1;
        const u32 rc = Entry<u32 (*)(u32, char*, u32*)>(kSlotAppEnum)(slot, names, &len);
        std::printf("rc=%x apps=", rc);
        for (u32 at = 0; rc == 0 && at < len && names[at]; at += static_cast<u32>(std::strlen(names + at)) + 1)
            std::printf("%s,", names + at);
        std::printf("\n");
    } else {
        u32 handle = 0;
        const u32 rc = Entry<u32 (*)(u32, const char*, u32*)>(kSlotAppOpen)(slot, argv[3], &handle);
        std::printf("rc=%x handle=%x\n", rc, handle);
    }
    Entry<u32 (*)()>(kSlotLibFinal)();
    return 0;
}
