// The library's side of the libusb tests.  It runs under usbfsbridge, so the
// real libusb (through umockdev's preload) reaches vtoken's tokens as usbfs
// devices, with the setting `virtual_bus.socket` unset.  One scenario a run;
// it prints what it saw and exits 0 when everything held, 1 otherwise.
//
//   libusb_client exchange hid|ccid|scsi
//   libusb_client remove   hid|ccid|scsi VTOKEN SOCKET SERIAL
//   libusb_client slots    ROUNDS
//   libusb_client pair     ROUNDS
//   libusb_client presence VTOKEN SOCKET SERIAL
//   libusb_client listed   VTOKEN SOCKET SERIAL
//   libusb_client final    ORDER VTOKEN SOCKET SERIAL
//   libusb_client finalize VTOKEN SOCKET SERIAL
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/spawn.h"
#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvDevApdu.h"
#include "slot/QvProductCfg.h"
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

// The one token the transport lists: its name, the device manager and the
// token's device object.  0 with all set, else what Fail answered (a
// manager found stays set, for the caller to release).
struct TheToken {
    std::string name;
    QvUsb::IQvUsbDeviceManager* manager = nullptr;
    QvUsb::IQvUsbDevice* dev = nullptr;
};
int FindTheToken(Transport& t, TheToken* out)
{
    if (!t.Init(QV_DEV_TYPE_HID)) return Fail("init");
    const std::vector<std::string> names = t.Names();
    if (names.size() != 1) return Fail("the token is not found", static_cast<u32>(names.size()));
    out->name = names[0];
    out->manager = QvUsb::QvUsbGetManager();
    if (!out->manager) return Fail("device manager");
    out->dev = out->manager->Find(out->name.c_str());
    return out->dev ? 0 : Fail("the device object");
}

// What the library asks libusb after an exchange broke: whether the bus
// still lists the device.  Listed while attached; once the token is pulled,
// no longer listed, before the library has handled libusb's departure
// notice (no call here handles libusb's events).
int Listed(const char* vtoken, const char* socket, const std::string& serial)
{
    Transport t;
    TheToken token;
    int result = FindTheToken(t, &token);
    if (!token.manager) return result;
    QvUsb::IQvUsbDeviceManager* manager = token.manager;
    QvUsb::IQvUsbDevice* dev = token.dev;
    if (!result && !dev->StillOnBus()) result = Fail("a token on the bus is not listed");
    const long since = NowMs();
    if (!result && Vtoken(vtoken, socket, {"remove", "--serial", serial}) != 0) result = Fail("pull the token");
    while (!result && dev->StillOnBus() && NowMs() - since < 20000) usleep(10000);
    if (!result && dev->StillOnBus()) result = Fail("a pulled token is still listed");
    if (!result)
        printf("unlisted after %ld ms, its departure notice %s\n", NowMs() - since,
               dev->HasLeft() ? "handled" : "not handled yet");
    if (dev) dev->Release();
    manager->Release();
    if (!result) printf("listed ok\n");
    return result;
}

// Waits (bounded) until the bus no longer lists the device, without
// handling libusb's events: its departure notice stays pending.
bool AwaitUnlisted(QvUsb::IQvUsbDevice* dev)
{
    const long end = NowMs() + 20000;
    while (dev->StillOnBus() && NowMs() < end) usleep(10000);
    return !dev->StillOnBus();
}

// Waits (bounded) until the manager has handled the departure notice of a
// device (Find handles libusb's pending events).
bool AwaitHandled(QvUsb::IQvUsbDeviceManager* manager, QvUsb::IQvUsbDevice* dev, const std::string& name)
{
    const long end = NowMs() + 20000;
    for (;;) {
        QvUsb::IQvUsbDevice* found = manager->Find(name.c_str());
        if (found) found->Release();
        if (!found && dev->HasLeft()) return true;
        if (NowMs() > end) return false;
        usleep(10000);
    }
}

// One order of a pull and the transports' Final.
struct FinalOrder {
    const char* name;
    enum { kBefore, kDuring, kAfter } pull;
    bool handled;      // the departure notice is handled before the Final
    bool heldPast;     // the caller lets go of its device object after the Final
    bool managerPast;  // ... and of its manager: the transports start again on it
};

const FinalOrder kFinalOrders[] = {
    {"pending-released", FinalOrder::kBefore, false, false, false},
    {"pending-held", FinalOrder::kBefore, false, true, false},
    {"handled-released", FinalOrder::kBefore, true, false, false},
    {"handled-held", FinalOrder::kBefore, true, true, false},
    {"during-released", FinalOrder::kDuring, false, false, false},
    {"during-held", FinalOrder::kDuring, false, true, false},
    {"after-held", FinalOrder::kAfter, false, true, false},
    {"pending-restart", FinalOrder::kBefore, false, true, true},
};

// The token pulled and the transports finalised in the order of that name:
// nothing touches a libusb device after its context closed, whichever holder
// lets go last, and the transports start again afterwards and find the token
// put back.
int PulledThenFinal(const std::string& order, const char* vtoken, const char* socket, const std::string& serial)
{
    const FinalOrder* o = nullptr;
    for (const FinalOrder& f : kFinalOrders)
        if (order == f.name) o = &f;
    if (!o) return Fail("no such order");
    int result = 0;
    {
        Transport t;
        TheToken token;
        result = FindTheToken(t, &token);
        if (!token.manager) return result;
        QvUsb::IQvUsbDeviceManager* manager = token.manager;
        QvUsb::IQvUsbDevice* dev = token.dev;
        pid_t pulling = -1;
        if (!result && o->pull == FinalOrder::kBefore) {
            if (Vtoken(vtoken, socket, {"remove", "--serial", serial}) != 0) result = Fail("pull the token");
            else if (!AwaitUnlisted(dev)) result = Fail("a pulled token is still listed");
            else if (o->handled && !AwaitHandled(manager, dev, token.name))
                result = Fail("the departure was not handled");
            else if (!o->handled && dev->HasLeft())
                result = Fail("the departure was handled too soon");
        }
        if (!result && o->pull == FinalOrder::kDuring) {
            pulling = testspawn::Spawn({vtoken, "--socket", socket, "remove", "--serial", serial});
            if (pulling < 0) result = Fail("pull the token");
        }
        if (!o->heldPast && dev) dev->Release();
        if (!o->managerPast) manager->Release();
        t.ops.Final();
        if (!result && o->pull == FinalOrder::kAfter) {
            if (Vtoken(vtoken, socket, {"remove", "--serial", serial}) != 0) result = Fail("pull the token");
            // libusb's departure news, taken in after the Final.
            else if (!AwaitUnlisted(dev)) result = Fail("a token pulled after the Final is still listed");
        }
        if (pulling > 0 && testspawn::Wait(pulling) != 0) result = Fail("pull the token");
        if (o->heldPast && dev) dev->Release();
        if (!result && o->managerPast) {
            // The transports start again on the manager kept, over the
            // context its back end kept, and find the token put back.
            if (Vtoken(vtoken, socket, {"insert", "--transport", "hid", "--serial", serial}) != 0)
                result = Fail("put the token back");
            else if (!t.Init(QV_DEV_TYPE_HID)) result = Fail("init again on the kept manager");
            else if (!t.WaitForCount(1)) result = Fail("the token put back is not found on the kept manager");
            else if (u32 rc = t.Open()) result = Fail("open the token put back", rc);
            else if (u32 rc2 = t.PowerOn()) result = Fail("power on the token put back", rc2);
            t.Close();
        }
        if (o->managerPast) manager->Release();
        // ~Transport: a second Final, with nothing left to do unless the
        // transports started again.
    }
    if (result) return result;
    if (!o->managerPast) {
        // Fresh transports, a fresh manager and context.
        if (Vtoken(vtoken, socket, {"insert", "--transport", "hid", "--serial", serial}) != 0)
            return Fail("put the token back");
        Transport again;
        if (!again.Init(QV_DEV_TYPE_HID)) return Fail("init after the Final");
        if (!again.WaitForCount(1)) return Fail("the token put back is not found");
        if (u32 rc = again.Open()) return Fail("open the token put back", rc);
        if (u32 rc = again.PowerOn()) return Fail("power on the token put back", rc);
    }
    printf("final ok\n");
    return 0;
}

// What a user meets: a PKCS#11 client that lists its token, has it pulled
// and ends (C_Finalize) before the library handled libusb's departure
// notice.
int PulledThenFinalize(const char* vtoken, const char* socket, const std::string& serial)
{
    if (C_Initialize(nullptr) != CKR_OK) return Fail("C_Initialize");
    int result = 0;
    CK_SLOT_ID slots[32];
    CK_ULONG n = 32;
    if (C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n != 1) result = Fail("the token is not listed", n);
    // The library's own device object, to see the bus drop the token.
    QvUsb::IQvUsbDeviceManager* manager = QvUsb::QvUsbGetManager();
    QvUsb::IQvUsbDevice* dev = nullptr;
    if (!result && !manager) result = Fail("device manager");
    if (!result) {
        QvUsb::IQvUsbDevice* devices[32];
        u32 count = 32;
        if (manager->List(devices, &count, QvUsb::QV_USB_CLASS_HID) != 0 || count != 1)
            result = Fail("the device object", count);
        for (u32 i = 0; i < count; ++i) {
            if (i == 0) dev = devices[0];
            else devices[i]->Release();
        }
    }
    if (!result && Vtoken(vtoken, socket, {"remove", "--serial", serial}) != 0) result = Fail("pull the token");
    if (!result && !AwaitUnlisted(dev)) result = Fail("a pulled token is still listed");
    if (!result && dev->HasLeft()) result = Fail("the departure was handled too soon");
    if (dev) dev->Release();
    if (manager) manager->Release();
    if (C_Finalize(nullptr) != CKR_OK && !result) result = Fail("C_Finalize");
    if (!result) printf("finalize ok\n");
    return result;
}

// Whether the slot shows a token (C_GetSlotInfo).
bool SlotShowsToken(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info;
    return C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
}

// Calls only C_GetSlotInfo until the slot shows `want` (a minute at most);
// the calls begun two seconds or more after `since` that still showed the
// other state are counted in *late.  Two looks at the bus, not one: the
// news of the token reaches libusb through the bridge and udev, each on a
// thread of its own, and may miss the first look on a loaded machine.
bool PollSlot(CK_SLOT_ID slot, bool want, long since, long* late)
{
    *late = 0;
    const long limit = NowMs() + 60000;
    for (long calls = 0;; ++calls) {
        const long begun = NowMs();
        if (SlotShowsToken(slot) == want) {
            printf("%s shown after %ld ms, %ld calls\n", want ? "token" : "no token", NowMs() - since, calls + 1);
            return true;
        }
        if (begun - since >= 2050) ++*late;
        if (begun > limit) return false;
    }
}

// A PKCS#11 client that keeps the library loaded and polls only the slot
// information: the token pulled shows gone, put back shows again, each
// within two seconds, and a new session logs in and signs.
int Presence(const char* vtoken, const char* socket, const std::string& serial)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (GetProductConfig(&cfg) != 0) return Fail("product profile");
    std::string pin(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
    auto* pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]);
    if (C_Initialize(nullptr) != CKR_OK) return Fail("C_Initialize");
    int result = 0;
    CK_SLOT_ID slots[32];
    CK_ULONG n = 32;
    CK_SESSION_HANDLE s = 0;
    const CK_MECHANISM gen{gs_blkP11VendorNumbers.sm2KeyPairGen, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    long late = 0;
    if (C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n != 1) return Fail("the token is not listed", n);
    const CK_SLOT_ID slot = slots[0];
    if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        C_Login(s, CKU_USER, pinBytes, pin.size()) != CKR_OK ||
        C_GenerateKeyPair(s, const_cast<CK_MECHANISM*>(&gen), pub, 1, priv, 2, &pubKey, &privKey) != CKR_OK)
        result = Fail("a key pair on the token");
    long since = NowMs();
    if (!result && Vtoken(vtoken, socket, {"remove", "--serial", serial}) != 0) result = Fail("pull the token");
    if (!result && !PollSlot(slot, false, since, &late)) result = Fail("the pull never showed");
    if (!result && late) result = Fail("calls begun two seconds after the pull showed the token", late);
    CK_SESSION_INFO si;
    if (!result && C_GetSessionInfo(s, &si) != CKR_SESSION_HANDLE_INVALID) result = Fail("a session outlived the token");
    since = NowMs();
    if (!result && Vtoken(vtoken, socket, {"insert", "--transport", "hid", "--serial", serial}) != 0)
        result = Fail("put the token back");
    if (!result && !PollSlot(slot, true, since, &late)) result = Fail("the token put back never showed");
    if (!result && late) result = Fail("calls begun two seconds after the put-back showed no token", late);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG found = 0;
    if (!result && (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
                    C_Login(s, CKU_USER, pinBytes, pin.size()) != CKR_OK || C_FindObjectsInit(s, find, 1) != CKR_OK ||
                    C_FindObjects(s, &privKey, 1, &found) != CKR_OK || C_FindObjectsFinal(s) != CKR_OK || found != 1))
        result = Fail("a login and the key on the token put back");
    CK_MECHANISM sign{gs_blkP11VendorNumbers.sm2Sign, nullptr, 0};
    u8 digest[32] = {1, 2, 3}, sig[128];
    CK_ULONG sigLen = sizeof sig;
    if (!result && (C_SignInit(s, &sign, privKey) != CKR_OK || C_Sign(s, digest, sizeof digest, sig, &sigLen) != CKR_OK))
        result = Fail("a signature on the token put back");
    C_Finalize(nullptr);
    if (!result) printf("presence ok\n");
    return result;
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
    if (what == "presence" && argc == 5) return Presence(argv[2], argv[3], argv[4]);
    if (what == "listed" && argc == 5) return Listed(argv[2], argv[3], argv[4]);
    if (what == "final" && argc == 6) return PulledThenFinal(argv[2], argv[3], argv[4], argv[5]);
    if (what == "finalize" && argc == 5) return PulledThenFinalize(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: see the top of libusb_client.cpp\n");
    return 2;
}
