// busy_probe: the other programs of the busy-token tests.
//
//   busy_probe hold [keep-driver]
//       takes interface 0 of the first token on the virtual bus (settings
//       file of the environment) from the kernel driver and claims it,
//       prints "held", waits for a line on standard input, lets go and
//       prints "released".  The kernel driver is not given back, as by a
//       program that lost the race to give it back, unless keep-driver.
//   busy_probe list
//       starts the library, lists the tokens once and reads the first one's
//       information: prints "count N rc R" and "info RC".
//   busy_probe secure N
//       starts the library, then sends N commands to the first token
//       through the secure channel (under the slot's device lock, as every
//       caller does) and prints "done OK ERRORS FIRST" (FIRST the first
//       failure, hex).  Then reads standard input: "again" sends N more and
//       prints again, anything else (or its end) stops the library and exits.
//       It keeps the library open in between, as a long-running application.
//   busy_probe p11
//       through PKCS#11: C_Initialize and C_GetSlotList (tokens present),
//       printing "init RC" and "slots N RC"; then waits for a line on
//       standard input, opens a session on the first slot and prints
//       "open RC MS" (MS: how long the call took), then "info RC" of
//       C_GetTokenInfo on that slot.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libusb.h>

#include "common/QvCommon.h"
#include "common/QvSettings.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "slot/usb/QvUsbBackend.h"

namespace {

void Arrived(void* context, QvUsb::UsbDeviceRef device, QvUsb::HotplugEvent event)
{
    auto* first = static_cast<QvUsb::UsbDeviceRef*>(context);
    if (event == QvUsb::HotplugEvent::Arrived && !*first) *first = device;
}

int Hold(bool giveBack)
{
    const std::string socket = QvSettingString("virtual_bus.socket", "");
    auto bus = QvUsb::QvUsbCreateVirtualBackend(socket.c_str());
    QvUsb::UsbDeviceRef device = nullptr;
    if (!bus || bus->Start(Arrived, &device) != 0) return 3;
    for (int i = 0; i < 500 && !device; ++i) {
        QvOsSleep(10);
        bus->HandleEvents();
    }
    QvUsb::UsbHandleRef h = nullptr;
    if (!device || bus->Open(device, &h) != 0) return 4;
    if (bus->KernelDriverActive(h, 0) == 1) bus->DetachKernelDriver(h, 0);
    if (bus->ClaimInterface(h, 0) != 0) return 5;
    printf("held\n");
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin)) line[0] = 0;
    bus->ReleaseInterface(h, 0);
    if (giveBack) bus->AttachKernelDriver(h, 0);
    bus->Close(h);
    bus->Stop();
    printf("released\n");
    fflush(stdout);
    return 0;
}

int List()
{
    if (u32 rc = XSlotLibInit()) {
        printf("init %08X\n", rc);
        return 3;
    }
    u32 ids[32] = {};
    u32 count = 0;
    const u32 rc = XSlotList(1u, ids, &count);
    printf("count %u rc %08X\n", count, rc);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    const u32 infoRc = count ? XSlotGetTokenInfo(ids[0], &info) : 0xFFFFFFFFu;
    printf("info %08X\n", infoRc);
    fflush(stdout);
    XSlotLibFinal();
    return rc == 0 && count == 1 && infoRc == 0 ? 0 : 1;
}

// N random-number commands (GM instruction 50) in the secure channel.
void SecureRound(u32 slot, int n)
{
    long ok = 0, errors = 0;
    u32 first = 0;
    for (int i = 0; i < n; ++i) {
        static const u8 kRandom[5] = {0x80, 0x50, 0x00, 0x00, 0x08};
        u8 answer[64];
        u32 len = sizeof answer;
        u32 rc = QvDevLock(slot, 60000);
        if (rc == 0) {
            rc = QvDevTransmit(slot, 4, kRandom, sizeof kRandom, answer, &len);
            QvDevUnlock(slot);
        }
        if (rc == 0 && len == 8) {
            ++ok;
        } else if (!errors++) {
            first = rc ? rc : 0xFFFFFFFFu;
        }
    }
    printf("done %ld %ld %08X\n", ok, errors, first);
    fflush(stdout);
}

int Secure(int n)
{
    if (u32 rc = XSlotLibInit()) {
        printf("init %08X\n", rc);
        return 3;
    }
    u32 slot = 0;
    for (int attempt = 0; attempt < 100 && !slot; ++attempt) {
        u32 ids[32] = {}, count = 32;
        if (XSlotList(1u, ids, &count) == 0 && count > 0)
            slot = ids[0];
        else
            QvOsSleep(100);
    }
    if (!slot) {
        printf("no token\n");
        XSlotLibFinal();
        return 4;
    }
    char line[64];
    do
        SecureRound(slot, n);
    while (fgets(line, sizeof line, stdin) && strncmp(line, "again", 5) == 0);
    XSlotLibFinal();
    return 0;
}

long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Pkcs11()
{
    printf("init %lX\n", C_Initialize(nullptr));
    CK_SLOT_ID ids[32];
    CK_ULONG count = 32;
    const CK_RV listed = C_GetSlotList(CK_TRUE, ids, &count);
    printf("slots %lu %lX\n", listed == CKR_OK ? count : 0, listed);
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin) || listed != CKR_OK || count == 0) return 1;
    CK_SESSION_HANDLE session = 0;
    const long start = NowMs();
    const CK_RV opened = C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    printf("open %lX %ld\n", opened, NowMs() - start);
    CK_TOKEN_INFO info;
    printf("info %lX\n", C_GetTokenInfo(ids[0], &info));
    fflush(stdout);
    C_Finalize(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    if (cmd == "hold") return Hold(argc > 2 && std::string(argv[2]) == "keep-driver");
    if (cmd == "list") return List();
    if (cmd == "p11") return Pkcs11();
    if (cmd == "secure" && argc > 2) return Secure(atoi(argv[2]));
    return 2;
}
