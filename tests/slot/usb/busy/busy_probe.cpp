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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <libusb.h>

#include "common/QvCommon.h"
#include "common/QvSettings.h"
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    if (cmd == "hold") return Hold(argc > 2 && std::string(argv[2]) == "keep-driver");
    if (cmd == "list") return List();
    return 2;
}
