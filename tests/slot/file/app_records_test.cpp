// The application directory of FAT tokens over a stand-in driver that keeps
// the token's files in memory: the record files the Slot layer writes and
// reads, the nested steps of a create and a delete, and what a record file
// that the card holds in a bad shape gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/QvDevPolicy.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotApp.h"
#include "slot/SlotCtx.h"
#include "slot/SlotLib.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/fake_token_driver.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// ---- the stand-in FAT token ------------------------------------------------------------------
struct File {
    u32 id;
    std::string name;
    Bytes data;
};
struct Change {
    u32 type;
    std::string from, to;
};
struct Card {
    std::vector<File> files;
    u32 nextId = 0xAA00;
    std::vector<u32> containers;  // container numbers
    std::vector<u32> cntDeleted;  // (number << 8) | what
    u32 cntLists = 0;             // listings asked of the driver
    u32 cntDeleteFailsAt = 0;     // a number whose delete fails
    std::vector<BlkInitTokenParamTag> inits;
    std::vector<Change> changes;
    u32 nameFailsFor = 0;         // a file id whose name cannot be read
    u32 fileCalls = 0;
    u32 initFails = 0;            // what InitToken answers instead of formatting
    u32 changeFailsFor = 0;       // the PIN type whose change fails
    u32 createFails = 0;          // what FileCreateViaName answers
} g;

File* FindFile(u32 id)
{
    for (File& f : g.files)
        if (f.id == id) return &f;
    return nullptr;
}
void AddFile(const std::string& name, const Bytes& data)
{
    g.files.push_back({g.nextId++, name, data});
}
Bytes Record(u8 soRetries, u8 flags)
{
    Bytes r(32, 0);
    r[0] = soRetries;
    r[1] = 1;
    r[2] = flags;
    return r;
}

u32 Open(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    *header = {16, QV_TOKEN_TYPE_FAT, 0, slot};
    std::memset(info, 0, sizeof *info);
    BlkDevPolicyTag policy;
    std::memset(&policy, 0, sizeof policy);
    return QvDevSetAttr(slot, QV_ATTR_POLICY, &policy, sizeof policy);
}
u32 FileEnum(u32, u32 kind, u32* list, u32* count)
{
    ++g.fileCalls;
    if (kind != 1) return QV_ERR_INVALID_PARAM;
    if (g.files.size() > *count) return QV_ERR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < g.files.size(); ++i) list[i] = g.files[i].id;
    *count = static_cast<u32>(g.files.size());
    return 0;
}
u32 FileGetName(u32, u8 app, u32 file, char* name, u32* length)
{
    ++g.fileCalls;
    const File* f = FindFile(file);
    if (app != 0 || !f) return SLOT_ERR_MISSING;
    if (file == g.nameFailsFor) return QV_ERR_GENERIC;
    if (f->name.size() > *length) return QV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(name, f->name.data(), f->name.size());
    *length = static_cast<u32>(f->name.size());
    return 0;
}
u32 FileRead(u32, u8 app, u32 file, u8* buffer, u32 offset, u32 length)
{
    ++g.fileCalls;
    const File* f = FindFile(file);
    if (app != 0 || !f) return SLOT_ERR_MISSING;
    if (offset + length > f->data.size()) return SLOT_ERR_SHORT_READ;
    std::memcpy(buffer, f->data.data() + offset, length);
    return 0;
}
u32 FileWrite(u32, u8 app, u32 file, const u8* data, u32 offset, u32 length)
{
    ++g.fileCalls;
    File* f = FindFile(file);
    if (app != 0 || !f) return SLOT_ERR_MISSING;
    if (offset + length > f->data.size()) return SLOT_ERR_SHORT_READ;
    std::memcpy(f->data.data() + offset, data, length);
    return 0;
}
u32 FileDelete(u32, u8 app, u32 file)
{
    ++g.fileCalls;
    for (size_t i = 0; i < g.files.size(); ++i)
        if (app == 0 && g.files[i].id == file) {
            g.files.erase(g.files.begin() + static_cast<long>(i));
            return 0;
        }
    return SLOT_ERR_MISSING;
}
u32 FileCreateViaName(u32, const char* name, u32 size, u32 kind, u32* file)
{
    ++g.fileCalls;
    if (kind != 1) return QV_ERR_INVALID_PARAM;
    if (g.createFails) return g.createFails;
    for (const File& f : g.files)
        if (f.name == name) return SLOT_ERR_FILE_EXISTS;
    AddFile(name, Bytes(size, 0));
    *file = g.files.back().id;
    return 0;
}
u32 GetTokenInfo(u32, BlkTokenInfoTag* info)
{
    std::memcpy(info->label, "Office key", 10);
    info->labelLen = 10;
    return 0;
}
// The card formats itself: every file goes.
u32 InitToken(u32, const BlkInitTokenParamTag* p)
{
    if (g.initFails) return g.initFails;
    g.inits.push_back(*p);
    g.files.clear();
    g.containers.clear();
    return 0;
}
u32 EncodePin(u32, u32*, const u8* pin, u32 len, u8* out, u32* outLen)
{
    std::memcpy(out, pin, len);
    *outLen = len;
    return 0;
}
u32 ChangePin(u32, u8, u32 type, const u8* a, u32 aLen, const u8* b, u32 bLen)
{
    if (type == g.changeFailsFor) return QV_SW_PIN_RETRY | 4;
    g.changes.push_back({type, std::string(reinterpret_cast<const char*>(a), aLen),
                         std::string(reinterpret_cast<const char*>(b), bLen)});
    return 0;
}
// As the drivers list: without a list, the count alone.
u32 CntList(u32, u8, u32* list, u32* count)
{
    ++g.cntLists;
    if (!list) {
        *count = static_cast<u32>(g.containers.size());
        return 0;
    }
    if (g.containers.size() > *count) return QV_ERR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < g.containers.size(); ++i) list[i] = g.containers[i];
    *count = static_cast<u32>(g.containers.size());
    return 0;
}
u32 CntDelete(u32, u8, u16 cnt, u32 what)
{
    if (cnt == g.cntDeleteFailsAt) return QvCardStatus(0x6982);
    g.cntDeleted.push_back(static_cast<u32>(cnt) << 8 | what);
    return 0;
}

// The built-in profile with the stand-in's product let through and the
// mapping word a case sets.
BlkProductCfgTag g_profile;
u32 Profile(const BlkProductCfgTag** out)
{
    *out = &g_profile;
    return 0;
}

constexpr u32 kParam = SLOT_ERR_PARAM;
constexpr u32 kMissing = SLOT_ERR_MISSING;

class FatApps : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    faketoken::Driver drv{QV_TOKEN_TYPE_FAT};
    u32 slot = 0;
    std::string defaultApp;

    void SetUp() override
    {
        g = Card();
        const BlkProductCfgTag* builtIn = nullptr;
        ASSERT_EQ(GetProductConfig(&builtIn), 0u);
        g_profile = *builtIn;
        BlkVidPidListTag& hid = g_profile.devCfg.allow[0];
        hid.entries[hid.count++] = 0x3A591234;  // a maker product of the FAT family
        ASSERT_EQ(g_profile.appNameMapping, kAppMappingRecordFiles) << "the built-in mapping";
        defaultApp = g_profile.defaultAppName;
        TokenDrvRegSetTestProductConfig(Profile);

        drv.ops.Open = Open;
        drv.ops.FileEnum = FileEnum;
        drv.ops.FileGetName = FileGetName;
        drv.ops.FileRead = FileRead;
        drv.ops.FileWrite = FileWrite;
        drv.ops.FileDelete = FileDelete;
        drv.ops.FileCreateViaName = FileCreateViaName;
        drv.ops.GetTokenInfo = GetTokenInfo;
        drv.ops.InitToken = InitToken;
        drv.ops.EncodePin = EncodePin;
        drv.ops.ChangePin = ChangePin;
        drv.ops.CntList = CntList;
        drv.ops.CntDelete = CntDelete;
        ASSERT_EQ(SlotLibInit(), 0u);
        vt.Ctl({"insert", "--transport", "hid", "--product", "1234"});
        u32 ids[32], n = 32;
        ASSERT_EQ(SlotList(1, ids, &n), 0u);
        ASSERT_EQ(n, 1u);
        slot = ids[0];
    }
    void TearDown() override { SlotLibFinal(); }

    // The list as names; the reported length is checked against it.
    std::vector<std::string> Apps()
    {
        u32 len = 0;
        EXPECT_EQ(SlotAppEnum(slot, nullptr, &len), 0u);
        std::vector<char> buf(len + 1, 'x');
        u32 got = len;
        EXPECT_EQ(SlotAppEnum(slot, buf.data(), &got), 0u);
        EXPECT_EQ(got, len);
        std::vector<std::string> names;
        if (len == 0) return names;
        EXPECT_EQ(buf[len - 1], '\0');
        EXPECT_EQ(buf[len], 'x') << "nothing written past the length";
        for (u32 at = 0; at < len && buf[at]; at += static_cast<u32>(names.back().size()) + 1)
            names.emplace_back(&buf[at]);
        return names;
    }
    u32 Create(const char* name, const char* so = "SO-PIN-1", const char* user = "USER-PIN", u32 soRetries = 6,
               u32 userRetries = 9)
    {
        u32 h = 0;
        const u32 rc = SlotAppCreate(slot, name, reinterpret_cast<const u8*>(so), so ? u32(strlen(so)) : 0u,
                                     soRetries, reinterpret_cast<const u8*>(user), u32(strlen(user)), userRetries,
                                     0xFF, &h);
        if (rc == 0) {
            EXPECT_EQ(h, slot) << "a FAT application's handle is the slot";
        }
        return rc;
    }
    u32 OpenApp(const std::string& name)
    {
        u32 h = 0xDEAD;
        const u32 rc = SlotAppOpen(slot, name.c_str(), &h);
        EXPECT_EQ(h, rc == 0 ? slot : 0xDEADu);
        return rc;
    }
    const File* FileNamed(const std::string& name)
    {
        for (const File& f : g.files)
            if (f.name == name) return &f;
        return nullptr;
    }
};

TEST_F(FatApps, ANamedApplicationLivesInItsRecordFile)
{
    // A token without records shows the default application.
    EXPECT_EQ(Apps(), std::vector<std::string>{defaultApp});
    EXPECT_EQ(OpenApp(defaultApp), 0u);
    EXPECT_EQ(OpenApp("alpha"), kMissing);

    ASSERT_EQ(Create("alpha"), 0u);
    // The token was initialised anew keeping its label, then both PINs moved
    // from the profile's defaults.
    ASSERT_EQ(g.inits.size(), 1u);
    EXPECT_EQ(g.inits[0].kind, 0u);
    EXPECT_EQ(std::string(g.inits[0].label, g.inits[0].labelLen), "Office key");
    EXPECT_EQ(g.inits[0].pinLen, 0u);
    EXPECT_EQ(g.inits[0].userPinRetries, 9u);
    ASSERT_EQ(g.changes.size(), 2u);
    const std::string defSo(reinterpret_cast<const char*>(g_profile.defaultSoPin.data), g_profile.defaultSoPin.length);
    const std::string defUser(reinterpret_cast<const char*>(g_profile.defaultUserPin.data),
                              g_profile.defaultUserPin.length);
    EXPECT_EQ(g.changes[0].type, 2u);
    EXPECT_EQ(g.changes[0].from, defSo);
    EXPECT_EQ(g.changes[0].to, "SO-PIN-1");
    EXPECT_EQ(g.changes[1].type, 1u);
    EXPECT_EQ(g.changes[1].from, defUser);
    EXPECT_EQ(g.changes[1].to, "USER-PIN");
    const File* rec = FileNamed("rhm_app_alpha");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->data, Record(6, 0));

    EXPECT_EQ(Apps(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(OpenApp("alpha"), 0u);
    EXPECT_EQ(OpenApp(defaultApp), kMissing) << "a token with records shows only them";
    EXPECT_EQ(Create("alpha"), SLOT_ERR_EXISTS);
    EXPECT_EQ(g.inits.size(), 1u) << "an existing application stops the create before the token is touched";

    // Deleting marks the record and drops the containers.
    g.containers = {1, 3};
    ASSERT_EQ(SlotAppDelete(slot, "alpha"), 0u);
    EXPECT_EQ(FileNamed("rhm_app_alpha")->data, Record(6, 1));
    EXPECT_EQ(g.cntDeleted, (std::vector<u32>{0x133, 0x333}));
    EXPECT_TRUE(Apps().empty());
    u32 len = 99;
    EXPECT_EQ(SlotAppEnum(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u) << "no applications";
    EXPECT_EQ(OpenApp("alpha"), kMissing);
    EXPECT_EQ(OpenApp(defaultApp), kMissing);
    EXPECT_EQ(SlotAppDelete(slot, "alpha"), kMissing);

    // A deleted name is taken again: its old record goes, a new one is written.
    ASSERT_EQ(Create("alpha", nullptr, "OTHER-PIN", 3), 0u);
    EXPECT_EQ(g.changes.size(), 3u) << "no SO PIN given: only the user PIN moves";
    EXPECT_EQ(FileNamed("rhm_app_alpha")->data, Record(3, 0));
    EXPECT_EQ(Apps(), std::vector<std::string>{"alpha"});
}

TEST_F(FatApps, CreatingTakesTheWholeTokenAndListsKeepCardOrder)
{
    ASSERT_EQ(Create("alpha"), 0u);
    // Records of other applications the card holds (written by another
    // host, say) are listed in the card's order, deleted ones left out.
    AddFile("rhm_app_beta", Record(5, 0));
    AddFile("notes", Bytes(4, 0));
    AddFile("rhm_app_gone", Record(5, 1));
    AddFile("rhm_app_gamma", Record(5, 0xFE));  // other flag bits mean nothing
    EXPECT_EQ(Apps(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // A create initialises the token: the other records go with it.
    ASSERT_EQ(Create("delta"), 0u);
    EXPECT_EQ(Apps(), std::vector<std::string>{"delta"});
    // Created without a name: the token has no record, and shows the default.
    ASSERT_EQ(Create(nullptr), 0u);
    EXPECT_TRUE(g.files.empty());
    EXPECT_EQ(Apps(), std::vector<std::string>{defaultApp});
}

// A step of a create that fails ends it with its code; the steps after it
// do not run, and what ran before stays.
TEST_F(FatApps, AFailingCreateStepEndsTheCreate)
{
    struct Case {
        const char* what;
        u32 initFails, changeFailsFor, createFails;
        u32 inits, changes;  // steps that ran
    };
    const Case cases[] = {
        {"the initialisation is cancelled", SLOT_ERR_CANCELLED, 0, 0, 0, 0},
        {"the card refuses the default SO PIN", 0, 2, 0, 1, 0},
        {"the card refuses the default user PIN", 0, 1, 0, 1, 1},
        {"the card has no room for the record", 0, 0, SLOT_ERR_LIST_FULL, 1, 2},
    };
    for (const Case& c : cases) {
        g = Card();
        AddFile("rhm_app_old", Record(1, 0));
        g.initFails = c.initFails;
        g.changeFailsFor = c.changeFailsFor;
        g.createFails = c.createFails;
        const u32 want = c.initFails ? c.initFails : c.createFails ? c.createFails : QV_SW_PIN_RETRY | 4;
        EXPECT_EQ(Create("alpha"), want) << c.what;
        EXPECT_EQ(g.inits.size(), c.inits) << c.what;
        EXPECT_EQ(g.changes.size(), c.changes) << c.what;
        EXPECT_EQ(FileNamed("rhm_app_alpha"), nullptr) << c.what;
        EXPECT_EQ(FileNamed("rhm_app_old") != nullptr, c.inits == 0) << c.what;
    }
}

TEST_F(FatApps, NamesAreBoundedBeforeTheCard)
{
    // The prefix is 8 characters: 24 more fit, 25 do not.
    const std::string fits(24, 'n'), over(25, 'n'), tooLong(33, 'n');
    for (const std::string& name : {over, tooLong, std::string()}) {
        g.fileCalls = 0;
        u32 h = 0;
        EXPECT_EQ(Create(name.c_str()), kParam) << name.size();
        EXPECT_EQ(SlotAppOpen(slot, name.c_str(), &h), kParam) << name.size();
        EXPECT_EQ(SlotAppDelete(slot, name.c_str()), kParam) << name.size();
        EXPECT_EQ(g.fileCalls, 0u) << name.size();
    }
    EXPECT_TRUE(g.inits.empty());
    ASSERT_EQ(Create(fits.c_str()), 0u);
    EXPECT_NE(FileNamed("rhm_app_" + fits), nullptr);
    EXPECT_EQ(OpenApp(fits), 0u);
    u32 h = 0;
    EXPECT_EQ(SlotAppOpen(slot, "alpha", nullptr), kParam);
    EXPECT_EQ(SlotAppOpen(slot, nullptr, &h), kParam);
    EXPECT_EQ(SlotAppEnum(slot, nullptr, nullptr), kParam);
}

// Record files the card holds in a shape this layer never writes.
TEST_F(FatApps, BadRecordsFromTheCardGiveAClearCode)
{
    AddFile("rhm_app_short", Bytes(10, 0));
    u32 len = 0;
    EXPECT_EQ(SlotAppEnum(slot, nullptr, &len), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(OpenApp("short"), SLOT_ERR_SHORT_READ);
    // A record whose flags byte is there but not the rest: deletable, not openable.
    g.files[0].data = Bytes(3, 0);
    EXPECT_EQ(OpenApp("short"), SLOT_ERR_SHORT_READ);
    ASSERT_EQ(SlotAppDelete(slot, "short"), 0u);
    EXPECT_EQ(g.files[0].data, (Bytes{0, 0, 1}));
    // An empty one: nothing to read, and a create makes it anew.
    g.files[0].data.clear();
    EXPECT_EQ(SlotAppDelete(slot, "short"), SLOT_ERR_SHORT_READ);
    ASSERT_EQ(Create("short"), 0u);
    EXPECT_EQ(FileNamed("rhm_app_short")->data, Record(6, 0));

    // Names that are no application's: the bare prefix, one with a NUL
    // inside, and a name the card cannot give.  They are passed over.
    AddFile("rhm_app_", Record(1, 0));
    AddFile(std::string("rhm_app_x\0y", 11), Record(1, 0));
    AddFile("rhm_app_hidden", Record(1, 0));
    g.nameFailsFor = g.files.back().id;
    EXPECT_EQ(Apps(), std::vector<std::string>{"short"});
    EXPECT_EQ(OpenApp("hidden"), kMissing);
}

TEST_F(FatApps, AListThatOutgrowsTheWorkBufferSaysSo)
{
    // 400 applications of 24 characters: 25 bytes each in the list.  The
    // 8449-byte work buffer keeps two bytes spare: 337 names fit (8425
    // bytes), the 338th does not.
    for (int i = 0; i < 400; ++i) {
        char name[40];
        snprintf(name, sizeof name, "rhm_app_%024d", i);
        AddFile(name, Record(1, 0));
    }
    u32 len = 0;
    EXPECT_EQ(SlotAppEnum(slot, nullptr, &len), SLOT_ERR_LIST_FULL);
    EXPECT_EQ(len, 337u * 25u + 1u);
    // Opening a name that has no record still answers "no such application",
    // however long the list.
    EXPECT_EQ(OpenApp(defaultApp), kMissing);
    EXPECT_EQ(OpenApp("absent"), kMissing);
    EXPECT_EQ(OpenApp(std::string(24 - 3, '0') + "399"), 0u);
}

TEST_F(FatApps, TheListFollowsTheSizeQuery)
{
    AddFile("rhm_app_one", Record(1, 0));
    AddFile("rhm_app_three", Record(1, 0));
    const char want[] = "one\0three\0";  // and the final NUL of the literal
    u32 len = 0;
    ASSERT_EQ(SlotAppEnum(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, sizeof want);
    char buf[sizeof want] = {};
    len = sizeof want - 1;
    EXPECT_EQ(SlotAppEnum(slot, buf, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, sizeof want);
    EXPECT_EQ(buf[0], '\0') << "the buffer stays untouched";
    ASSERT_EQ(SlotAppEnum(slot, buf, &len), 0u);
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
}

TEST_F(FatApps, TheDefaultApplicationWithoutARecord)
{
    // Deleting it from a token without records leaves a deleted record.
    g.containers = {2};
    ASSERT_EQ(SlotAppDelete(slot, defaultApp.c_str()), 0u);
    const File* rec = FileNamed("rhm_app_" + defaultApp);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->data, Record(0, 1));
    EXPECT_EQ(g.cntDeleted, std::vector<u32>{0x233});
    u32 len = 5;
    ASSERT_EQ(SlotAppEnum(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(OpenApp(defaultApp), kMissing);
    EXPECT_EQ(SlotAppDelete(slot, defaultApp.c_str()), kMissing);

    // While another application is on the token the default one is not
    // there: deleting it finds nothing and leaves that application's
    // containers be.
    g.files.clear();
    g.cntDeleted.clear();
    AddFile("rhm_app_alpha", Record(1, 0));
    g.containers = {1};
    EXPECT_EQ(SlotAppDelete(slot, defaultApp.c_str()), kMissing);
    EXPECT_TRUE(g.cntDeleted.empty());
    EXPECT_EQ(g.files.size(), 1u);
}

// A driver may hold more containers than a fixed list would take (the FAT
// card holds 8; the Slot layer serves any driver): every one goes, found by
// a count and one listing.
TEST_F(FatApps, DeletingAnApplicationDropsEveryContainerItHolds)
{
    AddFile("rhm_app_alpha", Record(1, 0));
    std::vector<u32> expect;
    for (u32 n = 1; n <= 300; ++n) {
        g.containers.push_back(n);
        expect.push_back(n << 8 | 0x33);
    }
    ASSERT_EQ(SlotAppDelete(slot, "alpha"), 0u);
    EXPECT_EQ(g.cntDeleted, expect);
    EXPECT_EQ(g.cntLists, 2u);
}

TEST_F(FatApps, AContainerThatWillNotGoEndsTheDelete)
{
    AddFile("rhm_app_alpha", Record(1, 0));
    g.containers = {1, 2, 3};
    g.cntDeleteFailsAt = 2;
    EXPECT_EQ(SlotAppDelete(slot, "alpha"), QvCardStatus(0x6982));
    EXPECT_EQ(g.cntDeleted, std::vector<u32>{0x133});
    EXPECT_EQ(FileNamed("rhm_app_alpha")->data, Record(1, 1)) << "the record was marked first";
}

// The other mappings the profile may carry.
TEST_F(FatApps, TheSingleApplicationAndUnknownMappings)
{
    g_profile.appNameMapping = kAppMappingSingleApp;
    AddFile("rhm_app_alpha", Record(1, 0));  // records mean nothing here
    EXPECT_EQ(Apps(), std::vector<std::string>{defaultApp});
    EXPECT_EQ(OpenApp(defaultApp), 0u);
    EXPECT_EQ(OpenApp("alpha"), kMissing);
    g.fileCalls = 0;
    EXPECT_EQ(Create(defaultApp.c_str()), 0u);
    EXPECT_EQ(Create("alpha"), SLOT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Create(nullptr), kParam);
    EXPECT_EQ(SlotAppDelete(slot, defaultApp.c_str()), 0u);
    EXPECT_EQ(g.fileCalls, 0u);
    EXPECT_TRUE(g.inits.empty());
    EXPECT_TRUE(g.changes.empty());

    for (u32 mapping : {1u, 3u, 0xFFFFFFFFu}) {
        g_profile.appNameMapping = mapping;
        u32 len = 0, h = 0;
        EXPECT_EQ(SlotAppEnum(slot, nullptr, &len), kParam) << mapping;
        EXPECT_EQ(SlotAppOpen(slot, defaultApp.c_str(), &h), kParam) << mapping;
        EXPECT_EQ(Create(defaultApp.c_str()), kParam) << mapping;
        EXPECT_EQ(SlotAppDelete(slot, defaultApp.c_str()), kParam) << mapping;
    }
    EXPECT_EQ(g.fileCalls, 0u);
}

TEST_F(FatApps, FileFindMatchesWholeNamesInCardOrder)
{
    AddFile("rhm_app_ab", Record(1, 0));
    AddFile("rhm_app_a", Record(1, 0));
    AddFile("rhm_app_a", Record(2, 0));
    u32 id = 0;
    EXPECT_EQ(SlotAppFileFind(slot, "rhm_app_a", &id), 0u);
    EXPECT_EQ(id, g.files[1].id) << "the first of two equal names";
    EXPECT_EQ(SlotAppFileFind(slot, "rhm_app_", &id), kMissing);
    EXPECT_EQ(SlotAppFileFind(slot, std::string(33, 'a').c_str(), &id), kParam);
    g.nameFailsFor = g.files[1].id;
    EXPECT_EQ(SlotAppFileFind(slot, "rhm_app_a", &id), 0u);
    EXPECT_EQ(id, g.files[2].id) << "an unreadable name is passed over";
    // More files than a search looks at: the enumeration's error.
    g.files.assign(600, File{0, "x", {}});
    for (u32 i = 0; i < 600; ++i) g.files[i].id = i + 1;
    EXPECT_EQ(SlotAppFileFind(slot, "x", &id), QV_ERR_BUFFER_TOO_SMALL);
}

}  // namespace
