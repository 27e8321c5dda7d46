// The USB device manager: which interfaces it keeps and how it names them.
#include <gtest/gtest.h>

#include <thread>

#include "fake_bus.h"
#include "slot/usb/QvUsb.h"

using fakebus::Bus;
using fakebus::Device;

namespace {

// Each entry of portNumbers becomes two hex digits of the Location part, so port 1 gives 010A03.
// The 0x0A in the middle shows that the digits are upper-case hex, and a different port keeps two
// otherwise equal devices apart.
std::shared_ptr<Device> MakeDevice(u16 vid, u16 pid, std::vector<QvUsb::UsbInterfaceDesc> itfs, u8 port)
{
    auto d = std::make_shared<Device>();
    d->desc.vendorId = vid;
    d->desc.productId = pid;
    d->desc.busNumber = 2;
    d->desc.portNumbers = {port, 0x0A, 3};
    d->desc.configs.push_back({std::move(itfs)});
    return d;
}

// Entries hold the vendor in the high 16 bits and the product in the low 16, with FFFF matching
// any product, so all ones lets every device through. The deny lists stay empty because cfg is
// zeroed.
BlkDevCfgTag AllowAll()
{
    BlkDevCfgTag cfg{};
    cfg.transports = QV_TRANSPORT_HID | QV_TRANSPORT_CCID | QV_TRANSPORT_SCSI;
    for (auto& list : cfg.allow) {
        list.count = 1;
        list.entries[0] = 0xFFFFFFFF;
    }
    return cfg;
}

struct Manager {
    // Borrowed: the manager owns the bus, so this pointer is good only until Release.
    Bus* bus;
    QvUsb::IQvUsbDeviceManager* m;
    explicit Manager(std::vector<std::shared_ptr<Device>> devices, const BlkDevCfgTag& cfg = AllowAll())
    {
        auto b = std::make_unique<Bus>();
        b->devices = std::move(devices);
        // The raw pointer must be taken before the move below, which leaves b empty.
        bus = b.get();
        m = QvUsb::QvUsbCreateManager(std::move(b));
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(m->Init(&cfg), 0u);
    }
    ~Manager()
    {
        m->Final();
        m->Release();
    }
    std::vector<std::string> Names(u32 cls)
    {
        QvUsb::IQvUsbDevice* devs[32];
        // In: the room in devs, which List refuses below 32. Out: the number of entries filled.
        u32 n = 32;
        EXPECT_EQ(m->List(devs, &n, cls), 0u);
        std::vector<std::string> names;
        for (u32 i = 0; i < n; ++i) {
            names.push_back(devs[i]->GetFullName());
            // Every listed object carries a reference for the caller. The name is copied into a
            // string first, so it outlives the object.
            devs[i]->Release();
        }
        return names;
    }
};

TEST(UsbManager, CompositeDeviceGivesOneEntryPerInterface)
{
    Manager mgr({MakeDevice(0x3A59, 0xC11F, {{0, 3, {}}, {1, 11, {{0x02, 2}, {0x81, 2}}}}, 1)});
    EXPECT_EQ(mgr.Names(3), std::vector<std::string>{"IOUSB#Vid_3A59&Pid_C11F#Bus_02#Location_010A03#Class=03,Interface=00"});
    // The class is printed in hex, so 11 becomes 0B, and the interface number tells the two
    // entries of one device apart.
    EXPECT_EQ(mgr.Names(11), std::vector<std::string>{"IOUSB#Vid_3A59&Pid_C11F#Bus_02#Location_010A03#Class=0B,Interface=01"});
    EXPECT_TRUE(mgr.Names(8).empty());
}

TEST(UsbManager, FdProductsOfferOnlyInterfaceZeroOverHid)
{
    Manager mgr({MakeDevice(0x3A59, 0xFD01, {{0, 3, {}}, {1, 3, {}}}, 1)});
    auto names = mgr.Names(3);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("Interface=00"), std::string::npos);
}

TEST(UsbManager, AllowAndDenyLists)
{
    BlkDevCfgTag cfg = AllowAll();
    // The USB layer takes deny entries out of the allow list; what a
    // wildcard allow entry lets in is refused later by the slot filter.
    cfg.allow[0].count = 3;
    // Three entries go in and the denials take two out: 3A59B00A by exact match, 1111C11F by its
    // vendor. Only 3A59C11F is left, though all three devices are plugged in.
    cfg.allow[0].entries[0] = 0x3A59C11F;
    cfg.allow[0].entries[1] = 0x3A59B00A;
    cfg.allow[0].entries[2] = 0x1111C11F;
    cfg.deny[0].count = 2;
    cfg.deny[0].entries[0] = 0x3A59B00A;  // this product
    cfg.deny[0].entries[1] = 0x1111FFFF;  // every product of this vendor
    Manager mgr({MakeDevice(0x3A59, 0xC11F, {{0, 3, {}}}, 1), MakeDevice(0x3A59, 0xB00A, {{0, 3, {}}}, 2),
                 MakeDevice(0x1111, 0xC11F, {{0, 3, {}}}, 3)},
                cfg);
    auto names = mgr.Names(3);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("Pid_C11F"), std::string::npos);
    EXPECT_NE(names[0].find("Vid_3A59"), std::string::npos);

    BlkDevCfgTag none = AllowAll();
    none.transports = 0;
    // A configuration that enables no transport is refused with a code of its own, even on a
    // manager that is already set up.
    EXPECT_EQ(mgr.m->Init(&none), 0xE0601000u);
}

TEST(UsbManager, ListNeedsRoomForThirtyTwo)
{
    Manager mgr({});
    QvUsb::IQvUsbDevice* devs[32];
    // One short of the minimum. The bus is empty, so the refusal depends on the room offered and
    // not on how many devices there are.
    u32 n = 31;
    EXPECT_EQ(mgr.m->List(devs, &n, 3), 0xE0600005u);
}

TEST(UsbManager, UnpluggedDeviceLivesWhileHeldAndSaysItLeft)
{
    // The test keeps its own shared_ptr, so dev->refs can still be read after the manager and the
    // holder have let go.
    auto dev = MakeDevice(0x3A59, 0xC11F, {{0, 3, {}}}, 1);
    auto other = MakeDevice(0x3A59, 0xC11F, {{0, 3, {}}}, 2);
    Manager mgr({dev, other});
    const std::string name = "IOUSB#Vid_3A59&Pid_C11F#Bus_02#Location_010A03#Class=03,Interface=00";
    // Find hands out a reference, to be given back with Release just as for List.
    QvUsb::IQvUsbDevice* held = mgr.m->Find(name.c_str());
    QvUsb::IQvUsbDevice* stays = mgr.m->Find("IOUSB#Vid_3A59&Pid_C11F#Bus_02#Location_020A03#Class=03,Interface=00");
    ASSERT_NE(held, nullptr);
    ASSERT_NE(stays, nullptr);
    ASSERT_NE(held, stays);
    // The counter is not tied to this manager, so the test compares against a starting value
    // rather than zero.
    const u32 departures = QvUsb::QvUsbDepartures();
    EXPECT_FALSE(held->HasLeft());
    // The notice comes on a thread of the bus's own, outside any call.
    std::thread([&] { mgr.bus->Unplug(dev); }).join();
    EXPECT_EQ(QvUsb::QvUsbDepartures(), departures + 1) << "one known device left";
    EXPECT_TRUE(held->HasLeft()) << "the holder learns it from its object, without asking the bus";
    EXPECT_FALSE(stays->HasLeft());
    stays->Release();
    EXPECT_EQ(mgr.m->Find(name.c_str()), nullptr) << "the entry is cleared at once";
    EXPECT_EQ(held->GetFullName(), name) << "the holder's object is still whole";
    // The object still holds the bus device although the manager's entry is gone.
    EXPECT_GT(dev->refs, 0);
    held->Release();
    EXPECT_EQ(dev->refs, 0) << "the last holder lets the bus device go";
}

TEST(UsbManager, OpenTakesOnlyItsOwnInterfaceFromTheKernel)
{
    auto dev = MakeDevice(0x3A59, 0xC11F, {{0, 3, {}}}, 1);
    // Interface 0 starts out bound to a kernel driver; -1 stands for none.
    dev->kernelDriverItf = 0;
    Manager mgr({dev});
    QvUsb::IQvUsbDevice* d = mgr.m->Find(mgr.Names(3).at(0).c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Open(), 0u);
    // claimed holds an interface number, not a count: 0 is the interface opened, -1 means nothing
    // is claimed.
    EXPECT_EQ(dev->claimed, 0);
    EXPECT_EQ(dev->kernelDriverItf, -1);
    d->Close();
    EXPECT_EQ(dev->claimed, -1);
    EXPECT_EQ(dev->kernelDriverItf, 0) << "the kernel driver gets its interface back";
    d->Release();
}

}  // namespace
