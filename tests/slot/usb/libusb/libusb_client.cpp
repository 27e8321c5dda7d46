// The library's side of the libusb tests.  It runs under usbfsbridge, so the
// real libusb (through umockdev's preload) reaches vtoken's tokens as usbfs
// devices, with the setting `virtual_bus.socket` unset.  One scenario a run;
// it prints what it saw and exits 0 when everything held, 1 otherwise.
//
//   libusb_client exchange hid|ccid|scsi
//   libusb_client remove   hid|ccid|scsi VTOKEN SOCKET SERIAL
//   libusb_client slots    ROUNDS
//   libusb_client pair     ROUNDS
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/spawn.h"
#include "slot/QvDevApdu.h"
#include "slot/SlotLib.h"
#include "slot/SlotTokenInfo.h"
#include "slot/usb/QvDevTransport.h"
#include "slot/usb/QvUsb.h"

namespace {

using Bytes = std::vector<u8>;

int Fail(const char* what, u32 rc = 0)
{
    printf("FAILED: %s (0x%08X)\n", what, rc);
    return 1;
}

long NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

u32 TypeOf(const std::string& transport)
{
    if (transport == "ccid") return QV_DEV_TYPE_CCID;
    if (transport == "scsi") return QV_DEV_TYPE_SCSI;
    return QV_DEV_TYPE_HID;
}

// One transport of the library over libusb, as the Slot layer drives it.
struct Transport {
    BlkDevTransportOpsTag ops{};
    void* handle = nullptr;
    BlkDevExchangeTag ctx{};

    ~Transport()
    {
        Close();
        if (ops.Final) ops.Final();
    }

    bool Init(u32 type)
    {
        if (QvDevGetTransportOps(type, &ops) != 0) return false;
        BlkDevCfgTag cfg{};
        cfg.transports = QV_TRANSPORT_HID | QV_TRANSPORT_CCID | QV_TRANSPORT_SCSI;
        for (auto& list : cfg.allow) {
            list.count = 1;
            list.entries[0] = 0x3A59C11F;  // vtoken's vendor and product id
        }
        return ops.Init(&cfg) == 0;
    }

    std::vector<std::string> Names()
    {
        static std::vector<std::string> names;
        names.clear();
        ops.Enumerate([](const char* name, const char*, u32 id, u32) -> u32 {
            if (id == 0x3A59C11Fu) names.push_back(name);
            return 0;
        });
        return names;
    }

    // Waits (bounded) until the library sees `count` tokens.
    bool WaitForCount(size_t count, long limitMs = 20000)
    {
        const long end = NowMs() + limitMs;
        while (NowMs() < end) {
            if (Names().size() == count) return true;
            usleep(20000);
        }
        return false;
    }

    u32 Open()
    {
        const std::vector<std::string> names = Names();
        if (names.size() != 1) return QV_DEV_ERR_NOT_OPEN;
        printf("device %s\n", names[0].c_str());
        u32 rc = ops.Open(names[0].c_str(), 2, &handle);
        ctx = {ops.Transmit, 0, handle, 0};
        return rc;
    }

    void Close()
    {
        if (handle) ops.Close(handle);
        handle = nullptr;
    }

    u32 PowerOn()
    {
        u8 atr[64];
        u32 len = sizeof atr;
        u32 rc = ops.PowerOn(handle, atr, &len);
        if (rc) return rc;
        const Bytes want = {0x3B, 0x0A, 0x51, 0x56, 0x47, 0x4D, 0x54, 0x4F, 0x4B, 0x45, 0x4E, 0x01};
        return Bytes(atr, atr + len) == want ? 0 : 1;
    }

    u32 Exchange(const Bytes& cmd, Bytes* out)
    {
        out->assign(8192, 0);
        u32 len = static_cast<u32>(out->size());
        u32 rc = QvDevApduExchange(&ctx, cmd.data(), static_cast<u32>(cmd.size()), out->data(), &len);
        out->resize(len);
        return rc;
    }

    // Echo (several frames each way), a long answer through 61xx
    // continuation, and a status word: the transfers of every size.
    int Check()
    {
        Bytes echo = {0xE0, 0x01, 0x00, 0x00, 200};
        for (int i = 0; i < 200; ++i) echo.push_back(static_cast<u8>(i * 7));
        Bytes out;
        if (u32 rc = Exchange(echo, &out)) return Fail("echo", rc);
        if (out != Bytes(echo.begin() + 5, echo.end())) return Fail("echo answer");
        if (u32 rc = Exchange({0xE0, 0x02, 0x0B, 0xB8}, &out)) return Fail("long answer", rc);
        if (out.size() != 3000) return Fail("long answer length", static_cast<u32>(out.size()));
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != static_cast<u8>(i)) return Fail("long answer byte", static_cast<u32>(i));
        if (u32 rc = Exchange({0xE0, 0x03, 0x6A, 0x82}, &out); rc != 0xE0616A82u) return Fail("status word", rc);
        return 0;
    }
};

int Exchange(const std::string& transport)
{
    Transport t;
    if (!t.Init(TypeOf(transport))) return Fail("init");
    if (u32 rc = t.Open()) return Fail("open", rc);
    if (u32 rc = t.PowerOn()) return Fail("power on", rc);
    if (int rc = t.Check()) return rc;
    printf("exchange ok\n");
    return 0;
}

int Vtoken(const char* vtoken, const char* socket, std::vector<std::string> args)
{
    std::vector<std::string> argv = {vtoken, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return testspawn::Run(argv, nullptr, {}, 30000);
}

int Remove(const std::string& transport, const char* vtoken, const char* socket, const std::string& serial)
{
    Transport t;
    if (!t.Init(TypeOf(transport))) return Fail("init");
    if (u32 rc = t.Open()) return Fail("open", rc);
    if (u32 rc = t.PowerOn()) return Fail("power on", rc);
    // The token leaves after the first transfer of the next command.
    if (Vtoken(vtoken, socket, {"fault", "--serial", serial, "remove-after", "1"}) != 0) return Fail("arm the fault");
    Bytes echo = {0xE0, 0x01, 0x00, 0x00, 200};
    echo.resize(205, 0x5A);
    Bytes out;
    const long start = NowMs();
    const u32 rc = t.Exchange(echo, &out);
    printf("removed mid-command: 0x%08X after %ld ms\n", rc, NowMs() - start);
    // The removal itself ends the exchange: a transport that missed it would
    // wait out its transfers and answer a time-out code instead.
    if (rc != QV_DEV_ERR_NOT_OPEN) return Fail("device-removed code", rc);
    t.Close();
    if (!t.WaitForCount(0)) return Fail("the departure was not seen");

    if (Vtoken(vtoken, socket, {"insert", "--transport", transport, "--serial", serial}) != 0)
        return Fail("insert again");
    if (!t.WaitForCount(1)) return Fail("the re-inserted token was not found");
    if (u32 rc2 = t.Open()) return Fail("open again", rc2);
    if (u32 rc2 = t.PowerOn()) return Fail("power on again", rc2);
    if (int rc2 = t.Check()) return rc2;
    printf("remove ok\n");
    return 0;
}

// The Slot layer: list the tokens and read the token's information, rounds
// times, printing the serial each time.
int Slots(int rounds)
{
    if (u32 rc = SlotLibInit()) return Fail("SlotLibInit", rc);
    int result = 0;
    for (int i = 0; i < rounds && result == 0; ++i) {
        u32 slots[32];
        u32 count = 32;
        if (u32 rc = SlotList(1, slots, &count)) result = Fail("SlotList", rc);
        else if (count != 1) result = Fail("token count", count);
        if (result) break;
        BlkTokenInfoTag info = {};
        info.size = sizeof info;
        info.version = 2;
        if (u32 rc = SlotGetTokenInfo(slots[0], &info)) {
            result = Fail("SlotGetTokenInfo", rc);
            break;
        }
        const size_t n = info.serialLen < sizeof info.serial ? info.serialLen : sizeof info.serial;
        printf("serial %.*s\n", static_cast<int>(n), reinterpret_cast<const char*>(info.serial));
    }
    SlotLibFinal();
    return result;
}

// Two processes on one token at once: a copy of this program runs the same
// rounds while this one does.
int Pair(const char* self, int rounds)
{
    testspawn::Stdio io;
    const pid_t other = testspawn::Spawn({self, "slots", std::to_string(rounds)}, io);
    if (other < 0) return Fail("start the second process");
    const int mine = Slots(rounds);
    const int theirs = testspawn::Wait(other);
    printf("first process %d, second process %d\n", mine, theirs);
    return mine == 0 && theirs == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (getenv("TOKENP11_SETTINGS") == nullptr) return Fail("TOKENP11_SETTINGS is not set");
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "exchange" && argc == 3) return Exchange(argv[2]);
    if (what == "remove" && argc == 6) return Remove(argv[2], argv[3], argv[4], argv[5]);
    if (what == "slots" && argc == 3) return Slots(atoi(argv[2]));
    if (what == "pair" && argc == 3) return Pair("/proc/self/exe", atoi(argv[2]));
    fprintf(stderr, "usage: see the top of libusb_client.cpp\n");
    return 2;
}
