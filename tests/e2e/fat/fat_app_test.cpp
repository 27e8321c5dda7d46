// The Slot layer's applications on a FAT token end to end: the Slot
// function list, the FAT driver's file operations and vtoken's FAT card,
// with the tokenui stand-in answering the confirmations that the create's
// initialisation and PIN changes bring.  A second process that loads the FAT
// test library as an outside program does sees what the first one left on
// the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/fat/FatCnt.h"
#include "fat_e2e_support.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotApp.h"
#include "slot/SlotClient.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;
using Names = std::vector<std::string>;

using fate2e::kUserPin;  // vtoken's format default

const u8* B(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// The profile the case runs under: the FAT test library's, with the
// mapping word a case sets.
using fate2e::g_profile;

class FatAppE2e : public fate2e::FatCardTest {
protected:
    FatAppE2e() : FatCardTest("fatappui", 20000) {}
    std::string defaultApp;

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile([this](BlkProductCfgTag& p) {
            ASSERT_EQ(p.appNameMapping, kAppMappingRecordFiles) << "named applications are the built-in mapping";
            defaultApp = p.defaultAppName;
        }));
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        Attach();
    }

    Names Apps()
    {
        u32 len = 0;
        EXPECT_EQ(XSlotAppEnum(slot, static_cast<char*>(nullptr), &len), 0u);
        std::vector<char> buf(len + 1, '\0');
        EXPECT_EQ(XSlotAppEnum(slot, buf.data(), &len), 0u);
        Names names;
        for (u32 at = 0; at < len && buf[at]; at += static_cast<u32>(names.back().size()) + 1)
            names.emplace_back(&buf[at]);
        return names;
    }
    u32 Create(const char* name, const std::string& so, const std::string& user, u32 soRetries = 10)
    {
        u32 h = 0;
        const u32 rc = XSlotAppCreate(slot, name, so.empty() ? nullptr : B(so), L(so), soRetries, B(user), L(user),
                                      5u, 0xFFu, &h);
        if (rc == 0) {
            EXPECT_EQ(h, slot);
        }
        return rc;
    }
    u32 Open(const std::string& name)
    {
        u32 h = 0;
        const u32 rc = XSlotAppOpen(slot, name.c_str(), &h);
        if (rc == 0) {
            EXPECT_EQ(h, slot);
        }
        return rc;
    }
    // The first 32 bytes of the kind-1 file of that name, as the card gives them.
    Bytes RecordFile(const std::string& name)
    {
        u32 ids[512], n = 512;
        EXPECT_EQ(XSlotFileEnum(slot, 1u, ids, &n), 0u);
        for (u32 i = 0; i < n; ++i) {
            char got[64];
            u32 len = sizeof got;
            if (XSlotFileGetName(slot, ids[i], got, &len) != 0 || std::string(got, len) != name) continue;
            Bytes rec(32);
            EXPECT_EQ(XSlotFileRead(slot, ids[i], rec.data(), 0u, 32u), 0u);
            return rec;
        }
        return {};
    }
    std::string Peer(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {FAT_APP_PEER, FAT_TEST_LIBRARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(testspawn::Run(argv, &out), 0) << out;
        return out;
    }
    std::string Hex(u32 v)
    {
        char text[16];
        snprintf(text, sizeof text, "%x", v);
        return text;
    }
    long Writes() { return std::max(0L, vt.Counter(serial, "fat_cmd_80D6")); }
};

Bytes Record(u8 soRetries, u8 flags)
{
    Bytes r(32, 0);
    r[0] = soRetries;
    r[1] = 1;
    r[2] = flags;
    return r;
}

TEST_F(FatAppE2e, ANamedApplicationIsCreatedListedOpenedAndDeleted)
{
    // A formatted card without records shows the default application.
    EXPECT_EQ(Apps(), Names{defaultApp});
    EXPECT_EQ(Open(defaultApp), 0u);

    ASSERT_EQ(Create("payroll", "11223344", "55667788"), 0u);
    // The card holds the application's PINs and its record.
    EXPECT_EQ(XSlotVerifyPin(slot, 2u, B(std::string("11223344")), 8u), 0u);
    EXPECT_EQ(XSlotVerifyPin(slot, 1u, B(std::string("55667788")), 8u), 0u);
    EXPECT_EQ(RecordFile("rhm_app_payroll"), Record(10, 0));
    EXPECT_EQ(Apps(), Names{"payroll"});
    EXPECT_EQ(Open("payroll"), 0u);
    EXPECT_EQ(Open(defaultApp), SLOT_ERR_MISSING);
    EXPECT_EQ(Create("payroll", "", "55667788"), SLOT_ERR_EXISTS);

    // Another process sees it through the library's function list.
    EXPECT_EQ(Peer({"list"}), "rc=0 apps=payroll,\n");
    EXPECT_EQ(Peer({"open", "payroll"}), "rc=0 handle=" + Hex(slot) + "\n");
    EXPECT_EQ(Peer({"open", defaultApp}), "rc=e060310a handle=0\n");

    // Deleting it takes its containers along: as many as the card's table
    // holds (vtoken's format lays down 4 of the driver's 8).
    u32 made = 0, index = 0, rc = 0;
    ASSERT_EQ(XSlotLock(slot), 0u);
    while (made <= FAT_MAX_CONTAINERS &&
           (rc = FatTokenCntCreate(slot, 0, ("ledger" + std::to_string(made)).c_str(), &index)) == 0)
        ++made;
    XSlotUnlock(slot);
    EXPECT_EQ(rc, SLOT_ERR_NO_FREE);
    EXPECT_EQ(made, 4u);
    u32 handles[FAT_MAX_CONTAINERS], n = FAT_MAX_CONTAINERS;
    ASSERT_EQ(XSlotCntList(slot, handles, &n), 0u);
    ASSERT_EQ(n, made);
    ASSERT_EQ(XSlotAppDelete(slot, "payroll"), 0u);
    n = FAT_MAX_CONTAINERS;
    ASSERT_EQ(XSlotCntList(slot, handles, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(RecordFile("rhm_app_payroll"), Record(10, 1));
    u32 len = 7;
    EXPECT_EQ(XSlotAppEnum(slot, static_cast<char*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Open("payroll"), SLOT_ERR_MISSING);
    EXPECT_EQ(XSlotAppDelete(slot, "payroll"), SLOT_ERR_MISSING);
    EXPECT_EQ(Peer({"list"}), "rc=0 apps=\n");

    // The name is free again: a new application takes it, without an SO PIN.
    ASSERT_EQ(Create("payroll", "", "13572468", 4), 0u);
    EXPECT_EQ(RecordFile("rhm_app_payroll"), Record(4, 0));
    EXPECT_EQ(XSlotVerifyPin(slot, 1u, B(std::string("13572468")), 8u), 0u);
    EXPECT_EQ(Peer({"list"}), "rc=0 apps=payroll,\n");
}

TEST_F(FatAppE2e, DeletingTheDefaultApplicationLeavesADeletedRecord)
{
    ASSERT_EQ(XSlotAppDelete(slot, defaultApp.c_str()), 0u);
    EXPECT_EQ(RecordFile("rhm_app_" + defaultApp), Record(0, 1));
    EXPECT_TRUE(Apps().empty());
    EXPECT_EQ(Open(defaultApp), SLOT_ERR_MISSING);
    EXPECT_EQ(Peer({"list"}), "rc=0 apps=\n");
    EXPECT_EQ(Peer({"open", defaultApp}), "rc=e060310a handle=0\n");
    // Names too long for a record file are refused before the card.
    EXPECT_EQ(Open(std::string(25, 'n')), SLOT_ERR_PARAM);
    EXPECT_EQ(Create(std::string(25, 'n').c_str(), "", kUserPin), SLOT_ERR_PARAM);

    // A record file too short to be a record gives the driver's short-read
    // code, here and in the other process.
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "rhm_app_short", 10u, 1u, &file), 0u);
    u32 len = 0;
    EXPECT_EQ(XSlotAppEnum(slot, static_cast<char*>(nullptr), &len), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(Open("short"), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(Peer({"list"}), "rc=" + Hex(SLOT_ERR_SHORT_READ) + " apps=\n");
}

TEST_F(FatAppE2e, TheSingleApplicationMappingKeepsTheCardAsItIs)
{
    g_profile.appNameMapping = kAppMappingSingleApp;
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "rhm_app_other", 32u, 1u, &file), 0u);
    const long writes = Writes();
    EXPECT_EQ(Apps(), Names{defaultApp});
    EXPECT_EQ(Open(defaultApp), 0u);
    EXPECT_EQ(Open("other"), SLOT_ERR_MISSING);
    EXPECT_EQ(Create(defaultApp.c_str(), "11223344", "55667788"), 0u);
    EXPECT_EQ(Create("other", "11223344", "55667788"), SLOT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(XSlotAppDelete(slot, defaultApp.c_str()), 0u);
    EXPECT_EQ(Apps(), Names{defaultApp}) << "the single application stays";
    EXPECT_EQ(Writes(), writes) << "nothing was written to the card";
    EXPECT_EQ(XSlotVerifyPin(slot, 1u, B(kUserPin), L(kUserPin)), 0u) << "the PINs are as they were";
    g_profile.appNameMapping = 7;
    u32 len = 0;
    EXPECT_EQ(XSlotAppEnum(slot, static_cast<char*>(nullptr), &len), SLOT_ERR_PARAM);
}

}  // namespace
