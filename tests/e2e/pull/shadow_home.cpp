// shadow_home: a program of the shadow tests, with the settings (and so the
// IPC directory: its home) of the file it is given.
//
//   shadow_home SETTINGS PIN ACTION...
//
// runs the actions in turn through SKF, logged in with PIN, on the file
// shadowhome::kFile of the token's first application, one line each:
//   make         makes the file (anyone reads, the user writes) and writes
//                the old bytes whole: "make RC"
//   await-write  reads a byte (the application's files looked at, the file
//                known), prints "ready", waits for a line, writes the new
//                bytes whole: "write RC"; then waits for another line, and
//                when it says "read", finds the token again (it may have
//                left the bus meanwhile), reads the file whole as read does
//                and waits for another
//   read         reads the file whole: "read RC DIGEST" (DIGEST "-" when
//                the read failed)
//   patch        writes the later bytes at offset 0: "patch RC"
// or, alone, through the Slot functions and the card's write command, past
// every settle (a program without this library):
//   raw OFFSET   writes the later bytes at OFFSET and reads the file whole
//                back: "raw RC DIGEST"
// RC in hex; DIGEST the first 8 bytes of the bytes' SHA-256, in hex.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/QvSettings.h"
#include "crypto/QvHash.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmTokenApp.h"
#include "skf/SkfExports.h"
#include "tests/e2e/pull/skf_start.h"
#include "tests/e2e/pull/shadow_home.h"
#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<u8>;
using shadowhome::kFile;
using shadowhome::kPatch;
using shadowhome::kSize;
using shadowhome::Pattern;

constexpr ULONG kAnyone = 0xFF, kUser = 0x10;

DEVHANDLE g_dev = nullptr;
HAPPLICATION g_app = nullptr;

std::string Digest(const Bytes& b)
{
    u8 d[64];
    const u32 n = QvHashData(QV_HASH_SHA256, b.data(), static_cast<u32>(b.size()), d);
    return testhex::ToHex(d, std::min<u32>(n, 8));
}

void Say(const std::string& what, unsigned long rc, const std::string& more = "")
{
    printf("%s %lX%s\n", what.c_str(), rc, more.empty() ? "" : (" " + more).c_str());
    fflush(stdout);
}

ULONG StartSkf(const std::string& pin) { return pullprobe::StartSkf(pin, &g_dev, &g_app); }

ULONG Write(u32 offset, Bytes b)
{
    return SKF_WriteFile(g_app, const_cast<char*>(kFile), offset, b.data(), static_cast<ULONG>(b.size()));
}

ULONG Read(Bytes* b)
{
    b->assign(kSize, 0);
    ULONG n = kSize;
    const ULONG rc = SKF_ReadFile(g_app, const_cast<char*>(kFile), 0, kSize, b->data(), &n);
    b->resize(rc == SAR_OK ? n : 0);
    return rc;
}

int Skf(const std::string& pin, const std::vector<std::string>& actions)
{
    if (ULONG rc = StartSkf(pin)) {
        Say("start", rc);
        return 3;
    }
    std::string line;
    for (const std::string& a : actions) {
        Bytes b;
        if (a == "make") {
            ULONG rc = SKF_CreateFile(g_app, const_cast<char*>(kFile), kSize, kAnyone, kUser);
            if (rc == SAR_OK) rc = Write(0, Pattern(kSize, shadowhome::kOld));
            Say("make", rc);
        } else if (a == "await-write") {
            b.resize(1);
            ULONG n = 1;
            if (ULONG rc = SKF_ReadFile(g_app, const_cast<char*>(kFile), 0, 1, b.data(), &n)) {
                Say("prime", rc);
                return 3;
            }
            printf("ready\n");
            fflush(stdout);
            std::getline(std::cin, line);
            Say("write", Write(0, Pattern(kSize, shadowhome::kNew)));
            while (std::getline(std::cin, line) && line == "read") {
                ULONG rc = StartSkf(pin);
                if (rc == SAR_OK) rc = Read(&b);
                Say("read", rc, rc == SAR_OK ? Digest(b) : "-");
            }
        } else if (a == "read") {
            const ULONG rc = Read(&b);
            Say("read", rc, rc == SAR_OK ? Digest(b) : "-");
        } else if (a == "patch") {
            Say("patch", Write(0, Pattern(kPatch, shadowhome::kLater)));
        } else {
            Say("unknown " + a, 1);
            return 2;
        }
    }
    return 0;
}

// The card reached under the slot's lock, as another program does that
// knows nothing of shadows.
int Raw(const std::string& pin, u32 offset)
{
    u32 slot = 0, app = 0;
    const BlkProductCfgTag* cfg = nullptr;
    u32 rc = e2etest::OpenDefaultApp(&slot, &app, &cfg);
    if (rc == 0) rc = XSlotVerifyPin(app, 1u, reinterpret_cast<const u8*>(pin.data()), static_cast<u32>(pin.size()));
    if (rc == 0) rc = XSlotLock(slot);
    Bytes held(kSize, 0);
    if (rc == 0) {
        {
            GmAppScope scope(slot, (app >> 8) & 0xFF);
            const u16 appId = static_cast<u16>(scope.rc == 0 ? scope.app->appId : 0);
            const u32 nameLen = sizeof kFile - 1;
            const Bytes later = Pattern(kPatch, shadowhome::kLater);
            rc = scope.rc ? scope.rc : GmApduWriteFile(slot, appId, kFile, nameLen, offset, later.data(), kPatch);
            for (u32 at = 0; rc == 0 && at < kSize; at += 2000) {
                u32 got = std::min<u32>(2000, kSize - at);
                rc = GmApduReadFile(slot, appId, kFile, nameLen, at, got, held.data() + at, &got);
            }
        }
        XSlotUnlock(slot);
    }
    Say("raw", rc, rc == 0 ? Digest(held) : "-");
    XSlotLibFinal();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    setenv("TOKENP11_SETTINGS", argv[1], 1);
    QvSettingsReload();
    const std::string pin = argv[2];
    if (std::string(argv[3]) == "raw") return argc == 5 ? Raw(pin, static_cast<u32>(atol(argv[4]))) : 2;
    return Skf(pin, std::vector<std::string>(argv + 3, argv + argc));
}
