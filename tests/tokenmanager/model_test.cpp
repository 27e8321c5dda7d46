// The object base, the factory, the configuration object and the device
// manager's events, against the real library and a private vtoken.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tm_fixture.h"
#include "tokenmanager/Config.h"

namespace {

using namespace quorvex;
using tmtest::ManagerTest;

// A new object starts with one reference, held by whoever called the factory. AddRef takes the
// count to 2, and the two Releases bring it through 1 to 0; each call returns the count after its
// change.
TEST(ObjectModel, ReleaseToZeroDestroysAndIdsIncrease)
{
    IManagerFactory* factory = IManagerFactory::GetInstance();
    EXPECT_EQ(factory, IManagerFactory::GetInstance());
    IConfig* a = factory->CreateConfig(1);
    IConfig* b = factory->CreateConfig(1);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->GetObjedtId(), 0u);
    EXPECT_GT(b->GetObjedtId(), a->GetObjedtId());
    EXPECT_EQ(a->AddRef(), 2u);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->Release(), 0u);  // destroyed (ASan reports a use after this)
    EXPECT_EQ(b->Release(), 0u);
    // Both of these getters give null here, so a caller has to check the result before using it.
    EXPECT_EQ(factory->GetSingletonCertStore(nullptr), nullptr);
    EXPECT_EQ(factory->GetSingletonNotificationManager(nullptr), nullptr);
}

// Each GetSingletonDeviceManager call hands out a reference, even when it returns the existing
// object, so two calls need two Releases. The second one returning 0 shows that the factory keeps
// no counted reference of its own.
TEST(ObjectModel, DeviceManagerIsOneUntilItsLastReleaseThenMadeAnew)
{
    IManagerFactory* factory = IManagerFactory::GetInstance();
    Ref<IConfig> config(factory->CreateConfig(1));
    IDeviceManager* first = factory->GetSingletonDeviceManager(config.get());
    IDeviceManager* again = factory->GetSingletonDeviceManager(nullptr);
    EXPECT_EQ(first, again);
    const u32 id = first->GetObjedtId();
    again->Release();
    EXPECT_EQ(first->Release(), 0u);
    Ref<IDeviceManager> fresh(factory->GetSingletonDeviceManager(config.get()));
    // Ids are compared and not pointers, because the allocator may place the new manager at the
    // old one's address.
    EXPECT_NE(fresh->GetObjedtId(), id) << "no freed manager is handed out again";
    EXPECT_EQ(fresh->Init(), 0xE0600007u);
}

TEST(Config, StringsNumbersAndTheirFailures)
{
    Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
    char text[128];
    ASSERT_EQ(config->GetString(kCfgLibraryDescription, text, sizeof text), 0u);
    EXPECT_GT(strlen(text), 0u);
    // Two bytes hold one character and the terminator; a longer text is refused with an error, not
    // cut to fit.
    char tiny[2];
    EXPECT_EQ(config->GetString(kCfgLibraryDescription, tiny, sizeof tiny), 0xE0600005u);
    const char* def = "x";
    // EXPECT_EQ on two char pointers compares addresses, so this demands the caller's own pointer
    // back. The STREQ below compares characters.
    EXPECT_EQ(config->GetString(0x0001FFFEu, def), def) << "a missing record gives the default itself";
    EXPECT_STREQ(config->GetString(kCfgLibraryDescription, def), text);
    EXPECT_EQ(config->GetU4(kCfgCustomerNumber, 7u), 0x00584B54u);
    EXPECT_EQ(config->GetU4(0x0004FFFEu, 7u), 7u);
    // Starts at 99 so that the 0 expected below must have been written by the call.
    u32 language = 99;
    EXPECT_EQ(config->GetProductLanguage(&language), 0u);
    EXPECT_EQ(language, 0u);
    EXPECT_EQ(config->SaveProductLanguage(1), 0xE0FFFFFFu);
    // The cast picks the wide-character overload, which answers null here and not the default
    // passed in.
    EXPECT_EQ(config->GetString(kCfgLibraryDescription, static_cast<const wchar_t*>(L"w")), nullptr);
}

TEST(Config, DefaultTextBufferIsPerThread)
{
    Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
    const char* mine = config->GetString(kCfgLibraryDescription, "");
    const char* theirs = nullptr;
    // The thread has ended once join returns, so its pointer may dangle: it is only compared
    // below, never read through.
    std::thread([&] { theirs = config->GetString(kCfgLibraryDescription, ""); }).join();
    EXPECT_NE(mine, theirs) << "another thread's read does not overwrite this one's text";
    EXPECT_GT(strlen(mine), 0u);
}

// One table of (token action, tokens present) -> kinds broadcast, in order.
TEST_F(ManagerTest, EventsTable)
{
    struct Step {
        const char* action;
        size_t presentBefore;
        std::vector<u32> kinds;
    };
    // The steps build on one another: the device count runs 0, 1, 2, 1, 1, 0, so reordering a row
    // breaks those after it. Only the removal that leaves no token adds kEventNoDevice.
    const Step steps[] = {
        {"insert", 0, {kEventInserted, kEventDefaultUserPin}},
        {"insert", 1, {kEventInserted, kEventDefaultUserPin}},
        {"remove", 2, {kEventRemoved}},
        {"0x200 present", 1, {}},
        {"remove", 1, {kEventRemoved, kEventNoDevice}},
    };
    std::vector<std::string> serials;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.action) + " with " + std::to_string(s.presentBefore) + " present");
        ASSERT_EQ(manager->GetDeviceCount(), s.presentBefore);
        const std::string action = s.action;
        if (action == "insert") {
            serials.push_back(vt.Insert("hid"));
            EXPECT_EQ(recorder->Take(s.kinds.size()), s.kinds);
        } else if (action == "remove") {
            vt.Ctl({"remove", "--serial", serials.back()});
            serials.pop_back();
            EXPECT_EQ(recorder->Take(s.kinds.size()), s.kinds);
        } else {
            u32 pos = 0;
            Ref<ICryptDevice> device(manager->EnumDevice(&pos));
            ASSERT_TRUE(device);
            // Passes the event straight to the manager while the token stays inserted, so nothing
            // may be removed or broadcast.
            static_cast<CDeviceManager*>(manager.get())->OnSlotEvent(device->GetSlotId(), 0x200);
            EXPECT_EQ(manager->GetDeviceCount(), 1u) << "the present token's device is kept";
            EXPECT_EQ(recorder->Take(0), s.kinds);
        }
    }
}

// This registration comes on top of the fixture's own. Both deliveries of one event come before
// the next event, hence the pairs in the expected list.
TEST_F(ManagerTest, HandlerRegisteredTwiceGetsEachEventTwice)
{
    ASSERT_EQ(manager->RegisterEventHandler(recorder.get()), 0u);
    vt.Insert("hid");
    EXPECT_EQ(recorder->Take(4), (std::vector<u32>{kEventInserted, kEventInserted, kEventDefaultUserPin,
                                                   kEventDefaultUserPin}));
}

TEST_F(ManagerTest, ParserRowsAndDevicesByPosition)
{
    auto* m = static_cast<CDeviceManager*>(manager.get());
    u32 count = 0;
    EXPECT_EQ(m->GetEventParsers(nullptr, &count), 0u);
    EXPECT_EQ(count, kEventParserRows);
    BlkDeviceEventParserTag rows[kEventParserRows];
    // The array really has kEventParserRows entries; only the stated capacity is too small, which
    // gives the same code as GetString's short buffer.
    count = 10;
    EXPECT_EQ(m->GetEventParsers(rows, &count), 0xE0600005u);
    // Codes with no row produce nothing; unknown slots are dropped.
    EXPECT_EQ(CDeviceManager::CheckDeviceEvent(0x20, kEventPinChanged, nullptr), 0u);
    EXPECT_EQ(m->OnSlotEvent(31, 0x10), 0xE0600008u);
    // The position is read and written: with no token inserted, the search from 5 finds nothing
    // and leaves it at the end, kMaxDevices.
    u32 pos = 5;
    EXPECT_EQ(manager->EnumDevice(&pos), nullptr);
    EXPECT_EQ(pos, kMaxDevices);
    EXPECT_EQ(manager->GetDevice(31u), nullptr);
}

}  // namespace
