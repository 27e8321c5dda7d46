// The file, object, session-key and fingerprint Slot functions over a
// stand-in driver: what reaches the driver, what is refused before it, and
// how lists, names and handles come back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "tests/support/fake_token_driver.h"
#include "tests/support/vtoken_fixture.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvSymm.h"
#include "slot/SlotCtx.h"
#include "slot/SlotFile.h"
#include "slot/SlotFp.h"
#include "slot/SlotLib.h"
#include "slot/SlotObject.h"
#include "slot/SlotSKey.h"

namespace {

// kParam is the result expected when an argument is refused, kSmall when the caller's buffer is
// too short for the answer.
constexpr u32 kParam = 0xE0603004;
constexpr u32 kSmall = 0xE0600005;

// What the stand-in driver saw last.
struct Seen {
    u32 calls = 0;
    u32 slot = 0, app = 0, cnt = 0, a = 0, b = 0, c = 0;
    std::string name;
    // Set by SKeyCreate alone, and only to compare with null; it is never read through.
    const void* ptr = nullptr;
};
Seen g_seen;
std::vector<u8> g_fingers;  // enrolled finger ids the stand-in lists

// Overwrites all six numbers on every call, so an argument left out reads back as 0 and not as a
// leftover. name and ptr are not touched and keep their value from an earlier call.
void Saw(u32 slot, u32 app, u32 cnt = 0, u32 a = 0, u32 b = 0, u32 c = 0)
{
    ++g_seen.calls;
    g_seen.slot = slot;
    g_seen.app = app;
    g_seen.cnt = cnt;
    g_seen.a = a;
    g_seen.b = b;
    g_seen.c = c;
}

u32 FileFindEx(u32 slot, u8 app, const char* name, u32* file)
{
    Saw(slot, app);
    g_seen.name = name;
    *file = 0x00112233;
    return 0;
}
u32 FileRead(u32 slot, u8 app, u32 file, u8* buffer, u32 offset, u32 length)
{
    Saw(slot, app, 0, file, offset, length);
    // Fills exactly the length asked for, so a test can look at its last byte to see that the
    // whole length arrived.
    std::memset(buffer, 0xA5, length);
    return 0;
}
u32 FileEnum(u32 slot, u32 kind, u32* list, u32* count)
{
    Saw(slot, 0, 0, kind, *count);
    // Writes three ids whatever room *count gives, so the caller must pass a buffer of its own
    // that holds at least three. Saw has to come first, because *count is replaced below.
    for (u32 i = 0; i < 3; ++i) list[i] = 100 + i;
    *count = 3;
    return 0;
}
u32 FileEnumName(u32 slot, u8 app, char* names, u32* length)
{
    Saw(slot, app, 0, *length);
    // Six bytes: "a" and its NUL, "bc" and its NUL, then the NUL that ends the literal, which
    // serves as the empty name closing the list.
    static const char kNames[] = "a\0bc\0";
    std::memcpy(names, kNames, sizeof(kNames));
    *length = sizeof(kNames);
    return 0;
}
u32 FileGetName(u32 slot, u8 app, u32 file, char* name, u32* length)
{
    Saw(slot, app, 0, file, *length);
    // Copies five characters and no NUL, so the length is the only sign of where the name ends.
    std::memcpy(name, "notes", 5);
    *length = 5;
    return 0;
}
// The stand-in stores g_objects objects (ids 0x00100000 + i) in every list
// and answers a listing as the GM driver does: the count it needs when the
// room is short, with nothing written.  The room it was given is in c.
u32 g_objects = 0;
u32 ObjectList(u32 slot, u8 app, u32 privateFlag, u32* list, u32* count)
{
    // Runs before QvGetReturnCount, which may change *count; the room offered would otherwise be
    // lost.
    Saw(slot, app, 0, privateFlag, *count, *count);
    std::vector<u32> ids(g_objects);
    for (u32 i = 0; i < g_objects; ++i) ids[i] = 0x00100000 + i;
    return QvGetReturnCount(ids.data(), g_objects, list, count, sizeof(u32));
}
u32 ObjectGetCntHandle(u32 slot, u8 app, u32 object, u16* cnt, u32* spec)
{
    Saw(slot, app, 0, object);
    *cnt = 0x8003;
    *spec = 2;
    return 0;
}
u32 AppGetId(u32 slot, u8 app, u32* id)
{
    Saw(slot, app);
    *id = 0x4321;
    return 0;
}
u32 SKeyCreate(u32 slot, u8 app, u16 cnt, u32 alg, u32 usage, const BlkAsymKeyTag* key, u8*, u32*, u32* keyId)
{
    Saw(slot, app, cnt, alg, usage);
    // Keeps the address so that a test can tell a key kept on the token (null) from one wrapped
    // for a protecting key. The output buffer and its length are left alone.
    g_seen.ptr = key;
    *keyId = 0x77;
    return 0;
}
u32 SKeyExport(u32 slot, u8 app, u16 cnt, u32 keyId, u32 alg, const BlkAsymKeyTag*, u8*, u32*)
{
    Saw(slot, app, cnt, keyId, alg);
    return 0;
}
u32 SKeyImport(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, const u8*, u32 length, u32* keyId)
{
    Saw(slot, app, cnt, desc->mode, length);
    *keyId = 0x55;
    return 0;
}
u32 SKeyInit(u32 slot, u8 app, u16 cnt, u32 keyId, const BlkSymmParamTag*)
{
    Saw(slot, app, cnt, keyId);
    return 0;
}
u32 SKeyUpdate(u32 slot, u8 app, u16 cnt, u32 keyId, const u8*, u32 inLen, u8*, u32* outLen)
{
    Saw(slot, app, cnt, keyId, inLen);
    *outLen = inLen;
    return 0;
}
// Reports a 16-byte block for a size query; a real final is counted in c.
u32 SKeyFinal(u32 slot, u8 app, u16 cnt, u32 keyId, u8* out, u32* outLen)
{
    Saw(slot, app, cnt, keyId, 0, out != nullptr);
    // Writes sixteen bytes without looking at *outLen, so the caller must have learned the size
    // first, through a call with a null buffer.
    if (out != nullptr) std::memset(out, 0x3C, 16);
    *outLen = 16;
    return 0;
}
u32 FpEnum(u32 slot, u8 app, u32 type, u8* ids, u32* count)
{
    Saw(slot, app, 0, type);
    // Too little room is an error here and *count stays as it was, unlike ObjectList, which hands
    // back the count needed.
    if (*count < g_fingers.size()) return 0xE060300C;
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!g_fingers.empty()) std::memcpy(ids, g_fingers.data(), g_fingers.size());
    *count = static_cast<u32>(g_fingers.size());
    return 0;
}
// Counts only the calls that change the enrolled list. Listings move g_seen.calls instead, so a
// lookup made before a change does not disturb this number.
u32 g_fpChanges = 0;
u32 FpRegister(u32, u8, u32, u8 id, u32, const char*)
{
    ++g_fpChanges;
    // Appends without looking for duplicates, so a refusal of a second enrolment cannot come from
    // here.
    g_fingers.push_back(id);
    return 0;
}
u32 FpUnregister(u32, u8, u32, u8 id)
{
    ++g_fpChanges;
    g_seen.a = id;
    // Empties the whole list whatever id is given, which fits the id 255 that FingerprintRules
    // passes.
    g_fingers.clear();
    return 0;
}
u32 FpEnumAlias(u32, u8, u32 type, BlkFpEnumInfoTag* info)
{
    info->pinType = type;
    info->count = 1;
    info->entries[0].fingerId = 4;
    std::memcpy(info->entries[0].alias, "left", 5);
    return 0;
}

class SlotForwarders : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    faketoken::Driver drv;
    u32 slot = 0;

    void Attach()
    {
        drv.ops.FileFindEx = FileFindEx;
        drv.ops.FileRead = FileRead;
        drv.ops.FileEnum = FileEnum;
        drv.ops.FileEnumName = FileEnumName;
        drv.ops.FileGetName = FileGetName;
        drv.ops.ObjectList = ObjectList;
        drv.ops.ObjectGetCntHandle = ObjectGetCntHandle;
        drv.ops.AppGetId = AppGetId;
        drv.ops.SKeyCreate = SKeyCreate;
        drv.ops.SKeyExport = SKeyExport;
        drv.ops.SKeyImport = SKeyImport;
        drv.ops.SKeyOperationInit = SKeyInit;
        drv.ops.SKeyOperationUpdate = SKeyUpdate;
        drv.ops.SKeyOperationFinal = SKeyFinal;
        drv.ops.FpEnum = FpEnum;
        drv.ops.FpRegister = FpRegister;
        drv.ops.FpUnregister = FpUnregister;
        drv.ops.FpEnumAlias = FpEnumAlias;
        ASSERT_EQ(0u, SlotLibInit());
        vt.Insert("hid");
        u32 ids[32];
        // In: the room in ids. Out: the number of slots found, which must be exactly one for
        // ids[0] to be the inserted token.
        u32 n = 32;
        ASSERT_EQ(0u, SlotList(1, ids, &n));
        ASSERT_EQ(1u, n);
        slot = ids[0];
    }
    void SetUp() override
    {
        // The globals outlive the fixture object, so without this a test would start with the
        // counts and fingers of the one before it.
        g_seen = Seen();
        g_fingers.clear();
        g_fpChanges = 0;
        g_objects = 0;
    }
    // Runs before vt and drv are destroyed, so the library is shut down while the token and the
    // driver table still exist.
    void TearDown() override { SlotLibFinal(); }
    // An application handle has the slot in the low byte and the application index in the next:
    // with slot 1, App(2) is 0x201.
    u32 App(u32 index) const { return slot | (index << 8); }
};

TEST_F(SlotForwarders, FileNamesAreCheckedBeforeTheDriver)
{
    Attach();
    u32 file = 0;
    // One character over the limit; the 32-character name further down is the longest that passes.
    const std::string tooLong(33, 'f');
    EXPECT_EQ(kParam, SlotFileFindEx(App(1), tooLong.c_str(), &file));
    EXPECT_EQ(kParam, SlotFileFindEx(App(1), "", &file));
    EXPECT_EQ(kParam, SlotFileFindEx(App(1), "x", nullptr));
    EXPECT_EQ(0u, g_seen.calls);
    const std::string longest(32, 'f');
    ASSERT_EQ(0u, SlotFileFindEx(App(1), longest.c_str(), &file));
    EXPECT_EQ(0x00112233u, file);
    EXPECT_EQ(slot, g_seen.slot);
    EXPECT_EQ(1u, g_seen.app);
    EXPECT_EQ(longest, g_seen.name);
}

// The last call needs an empty slot. slot % 32 + 1 gives a different number within 1 to 32: 1
// becomes 2, and 32 wraps to 1.
TEST_F(SlotForwarders, FileReadTakesSlotAndApplicationFromTheHandle)
{
    Attach();
    u8 buf[40] = {};
    EXPECT_EQ(kParam, SlotFileRead(App(3), 9, buf, 0, 0));
    EXPECT_EQ(kParam, SlotFileRead(App(3), 9, nullptr, 0, 4));
    ASSERT_EQ(0u, SlotFileRead(App(3), 9, buf, 17, sizeof(buf)));
    EXPECT_EQ(3u, g_seen.app);
    EXPECT_EQ(9u, g_seen.a);
    EXPECT_EQ(17u, g_seen.b);
    // The last of the forty bytes, so the full length has reached the driver.
    EXPECT_EQ(0xA5, buf[39]);
    // A slot without a token.
    EXPECT_EQ(0xE0603000u, SlotFileRead((slot % 32 + 1) | 0x100, 9, buf, 0, 4));
}

TEST_F(SlotForwarders, FileListsFollowTheSizeQuery)
{
    Attach();
    u32 count = 0;
    EXPECT_EQ(kParam, SlotFileEnum(slot, 3, nullptr, &count));
    ASSERT_EQ(0u, SlotFileEnum(slot, 1, nullptr, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(512u, g_seen.b);  // the driver always gets the full scratch
    u32 ids[2];
    count = 2;
    EXPECT_EQ(kSmall, SlotFileEnum(slot, 2, ids, &count));
    EXPECT_EQ(3u, count);
    u32 all[3];
    // count is still 3 from the refused call, which is just the room that all has.
    ASSERT_EQ(0u, SlotFileEnum(slot, 2, all, &count));
    EXPECT_EQ(102u, all[2]);

    u32 len = 0;
    ASSERT_EQ(0u, SlotFileEnumName(App(1), nullptr, &len));
    EXPECT_EQ(6u, len);
    char names[6];
    len = 5;
    EXPECT_EQ(kSmall, SlotFileEnumName(App(1), names, &len));
    len = 6;
    ASSERT_EQ(0u, SlotFileEnumName(App(1), names, &len));
    EXPECT_EQ(0, std::memcmp(names, "a\0bc\0", 6));

    char name[5];
    len = sizeof(name);
    ASSERT_EQ(0u, SlotFileGetName(App(1), 7, name, &len));
    // The driver is offered 33 bytes although the caller has 5; the caller's length is checked
    // against the name that comes back.
    EXPECT_EQ(33u, g_seen.b);
    EXPECT_EQ(0, std::memcmp(name, "notes", 5));
    EXPECT_EQ(kParam, SlotFileGetName(App(1), 7, name, nullptr));
}

// A listing of stored objects follows the size query however many there
// are: a NULL list gives the count, a short one the count needed and no
// byte written, a long enough one every id, from one driver listing.
TEST_F(SlotForwarders, ObjectListsHoldEveryObjectPast512)
{
    Attach();
    u32 count = 0;
    EXPECT_EQ(kParam, SlotObjectList(App(1), 0, nullptr, nullptr));
    EXPECT_EQ(0u, g_seen.calls);
    constexpr u32 kSentinel = 0xA5A5A5A5;
    // 511, 512 and 513 stand on both sides of the 512-entry room seen in the file listing; 0 is
    // the empty token and 5000 lies far past it.
    for (u32 objects : {0u, 3u, 511u, 512u, 513u, 600u, 5000u}) {
        SCOPED_TRACE(objects);
        g_objects = objects;
        // A nonzero start shows that a null list makes this a size query: 7 must not be taken as
        // room, or 511 objects would give kSmall.
        count = 7;
        ASSERT_EQ(0u, SlotObjectList(App(1), 1, nullptr, &count));
        EXPECT_EQ(objects, count) << "the size query";
        EXPECT_EQ(1u, g_seen.a) << "the private flag reaches the driver";
        // With no objects there is no shorter list, and objects - 1 would wrap to 0xFFFFFFFF.
        if (objects > 0) {
            std::vector<u32> shortList(objects - 1, kSentinel);
            count = objects - 1;
            const u32 before = g_seen.calls;
            EXPECT_EQ(kSmall, SlotObjectList(App(1), 0, shortList.data(), &count));
            EXPECT_EQ(objects, count) << "the count needed comes back";
            EXPECT_EQ(std::vector<u32>(objects - 1, kSentinel), shortList) << "nothing written";
            EXPECT_EQ(before + 1, g_seen.calls) << "one listing";
        }
        // Once with exact room and once with nine spare entries, which must keep the sentinel. For
        // no objects the exact list is empty and its data() may be null; the result is 0 with a
        // count of 0 either way.
        for (u32 room : {objects, objects + 9}) {
            std::vector<u32> ids(room, kSentinel);
            count = room;
            const u32 before = g_seen.calls;
            ASSERT_EQ(0u, SlotObjectList(App(1), 0, ids.data(), &count));
            ASSERT_EQ(objects, count);
            EXPECT_EQ(before + 1, g_seen.calls) << "one listing";
            for (u32 i = 0; i < objects; ++i) ASSERT_EQ(0x00100000 + i, ids[i]) << i;
            for (u32 i = objects; i < room; ++i) EXPECT_EQ(kSentinel, ids[i]) << "past the list";
        }
    }
    // A caller's room larger than any token lists is not taken at its word.
    g_objects = 4;
    std::vector<u32> ids(8);
    count = 0xFFFFFFFF;
    ASSERT_EQ(0u, SlotObjectList(App(1), 0, ids.data(), &count));
    EXPECT_EQ(4u, count);
    EXPECT_LT(g_seen.c, 0x01000000u) << "the driver's room is bounded";
}

TEST_F(SlotForwarders, ObjectHandlesOfAGmToken)
{
    Attach();
    u32 h = 0;
    ASSERT_EQ(0u, SlotObjectGetHandle(App(2), kSlotObjectHandleKind, 5, &h));
    // 0x90000000 marks the handle, application 2 sits at bit 20 (0x00200000), and object id 5
    // fills the low bits.
    EXPECT_EQ(0x90200005u, h);
    u32 kind = 0, id = 0, app = 0;
    ASSERT_EQ(0u, SlotObjectParseHandle(slot, h, &kind, &id, &app));
    EXPECT_EQ(kSlotObjectHandleKind, kind);
    EXPECT_EQ(5u, id);
    EXPECT_EQ(App(2), app);
    // Bit 16 of this plain object id turns kind 4 into 0x8004. The two null outputs are simply
    // skipped.
    ASSERT_EQ(0u, SlotObjectParseHandle(slot, 0x40010003, &kind, nullptr, nullptr));
    EXPECT_EQ(0x8004u, kind);
    EXPECT_EQ(kParam, SlotObjectGetHandle(App(2), 1, 5, &h));

    u32 cntHandle = 0, spec = 0;
    // The stray 0x0055 in the upper half must be dropped, not mixed into the result. With slot 1
    // the container handle is 0x80030201: 0x8003 from the driver over application 2 and slot 1.
    ASSERT_EQ(0u, SlotObjectGetCntHandle(App(2) | 0x00550000, 11, &cntHandle, &spec));
    EXPECT_EQ((0x8003u << 16) | App(2), cntHandle);
    EXPECT_EQ(2u, spec);
}

TEST_F(SlotForwarders, IdsViaHandles)
{
    Attach();
    u32 id = 0;
    // Each of these three calls has one bad argument, and the answer is 0xE0600007, not the kParam
    // used elsewhere.
    EXPECT_EQ(0xE0600007u, SlotGetIdViaHandle(App(1), 0, 2, &id));
    EXPECT_EQ(0xE0600007u, SlotGetIdViaHandle(App(1), 2, 0, &id));
    EXPECT_EQ(0xE0600007u, SlotGetIdViaHandle(App(1), 0, 0, nullptr));
    ASSERT_EQ(0u, SlotGetIdViaHandle(App(1), 0, 0, &id));
    EXPECT_EQ(slot, id);
    ASSERT_EQ(0u, SlotGetIdViaHandle(App(1), 0, 1, &id));
    EXPECT_EQ(0x4321u, id);
    // No token in the slot.
    EXPECT_EQ(0xE0603000u, SlotGetIdViaHandle(slot % 32 + 1, 0, 0, &id));
}

TEST_F(SlotForwarders, SessionKeyHandlesAndChecks)
{
    Attach();
    // The container number goes into the upper 16 bits above application and slot: with slot 1
    // this is 0x80020101.
    const u32 cnt = App(1) | (0x8002u << 16);
    u64 key = 0;
    // A key kept on the token.
    ASSERT_EQ(0u, SlotSKeyCreate(cnt, QV_SYMM_SM4, 0, nullptr, nullptr, nullptr, &key));
    // A session-key handle is the driver's key id in the upper 32 bits over the container handle,
    // here 0x0000007780020101 for slot 1.
    EXPECT_EQ((0x77ull << 32) | cnt, key);
    EXPECT_EQ(nullptr, g_seen.ptr);
    EXPECT_EQ(0x8002u, g_seen.cnt);

    // A short export buffer: the needed size, no driver call.
    BlkAsymKeyTag rsa;
    std::memset(&rsa, 0, sizeof(rsa));
    rsa.keyType = QV_ASYM_RSA;
    rsa.keyLen = 256;
    u8 out[256];
    u32 len = 255;
    // Cleared so that the zero checked below covers both the short export and the size query.
    g_seen.calls = 0;
    EXPECT_EQ(kSmall, SlotSKeyExport(key, QV_SYMM_SM4, &rsa, out, &len));
    EXPECT_EQ(256u, len);
    EXPECT_EQ(0u, SlotSKeyCreate(cnt, QV_SYMM_SM4, 0, &rsa, nullptr, &len, &key));  // size query
    EXPECT_EQ(256u, len);
    EXPECT_EQ(0u, g_seen.calls);
    ASSERT_EQ(0u, SlotSKeyExport(key, QV_SYMM_SM4, &rsa, out, &len));
    // key still carries the first id, so the size query before this export must not have changed
    // it.
    EXPECT_EQ(0x77u, g_seen.a);

    // Plain import at slot level must match the key length.
    BlkSKeyDescTag desc;
    std::memset(&desc, 0, sizeof(desc));
    // The three-key 3DES named below takes 24 bytes, so a 16-byte value is refused and a 24-byte
    // one passes.
    desc.length = 20;
    desc.mode = 1;
    desc.symmAlg = QV_SYMM_3DES_3KEY;
    u8 value[24] = {};
    EXPECT_EQ(kParam, SlotSKeyImport(slot, &desc, value, 16, &key));
    ASSERT_EQ(0u, SlotSKeyImport(slot, &desc, value, 24, &key));
    // A bare slot handle names no application or container, so the driver gets 0xFF and 0xFFFF,
    // and the same ones fill the new handle: 0x55FFFFFF01 for slot 1.
    EXPECT_EQ(0xFFu, g_seen.app);
    EXPECT_EQ(0xFFFFu, g_seen.cnt);
    EXPECT_EQ((0x55ull << 32) | 0xFFFFFF00u | slot, key);

    BlkSymmParamTag p;
    std::memset(&p, 0, sizeof(p));
    p.symmAlg = QV_SYMM_SM4;
    // The fields are changed step by step: mode 2 is refused, then padding 2 with mode 1, and only
    // mode 1 with padding 1 goes through.
    p.mode = 2;
    EXPECT_EQ(kParam, SlotSKeyOperationInit(key, &p));
    p.mode = 1;
    p.padding = 2;
    EXPECT_EQ(kParam, SlotSKeyOperationInit(key, &p));
    p.padding = 1;
    EXPECT_EQ(0u, SlotSKeyOperationInit(key, &p));

    u32 outLen = 99;
    g_seen.calls = 0;
    EXPECT_EQ(0u, SlotSKeyOperationUpdate(key, nullptr, 0, out, &outLen));
    EXPECT_EQ(0u, outLen);
    EXPECT_EQ(0u, g_seen.calls);
}

TEST_F(SlotForwarders, FinalIntoAShortBufferLeavesTheOperationRunning)
{
    Attach();
    const u64 key = (0x12ull << 32) | App(1);
    u8 out[16];
    u32 len = 15;
    EXPECT_EQ(kSmall, SlotSKeyOperationFinal(key, out, &len));
    EXPECT_EQ(16u, len);
    EXPECT_EQ(0u, g_seen.c);  // only the size was asked
    // len is now 16 from the refused call, so the same buffer passes and the driver is given it
    // for the real final.
    ASSERT_EQ(0u, SlotSKeyOperationFinal(key, out, &len));
    EXPECT_EQ(1u, g_seen.c);
    EXPECT_EQ(16u, len);
    EXPECT_EQ(0x3C, out[15]);
    EXPECT_EQ(kParam, SlotSKeyOperationFinal(key, out, nullptr));
}

TEST_F(SlotForwarders, FingerprintRules)
{
    Attach();
    // Each of the four calls has one value out of range: finger 10, type 5, a null alias, an alias
    // of 17 characters.
    EXPECT_EQ(kParam, SlotFpRegister(App(1), 6, 10, 0, "x", nullptr, nullptr));
    EXPECT_EQ(kParam, SlotFpRegister(App(1), 5, 1, 0, "x", nullptr, nullptr));
    EXPECT_EQ(kParam, SlotFpRegister(App(1), 6, 1, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(kParam, SlotFpRegister(App(1), 6, 1, 0, "seventeen-chars!!", nullptr, nullptr));
    EXPECT_EQ(0u, g_fpChanges);
    ASSERT_EQ(0u, SlotFpRegister(App(1), 6, 3, 0, "thumb", nullptr, nullptr));
    EXPECT_EQ(0xE0603109u, SlotFpRegister(App(1), 6, 3, 0, "thumb", nullptr, nullptr));
    // Still one, so the repeated finger was refused before the driver's register call.
    EXPECT_EQ(1u, g_fpChanges);

    u32 count = 0;
    ASSERT_EQ(0u, SlotFpEnum(App(1), 6, nullptr, &count));
    EXPECT_EQ(1u, count);

    // A finger that is not enrolled: nothing to remove, no driver call.
    EXPECT_EQ(0u, SlotFpUnregister(App(1), 6, 4));
    EXPECT_EQ(1u, g_fpChanges);
    EXPECT_EQ(kParam, SlotFpUnregister(App(1), 6, 10));
    ASSERT_EQ(0u, SlotFpUnregister(App(1), 6, 255));
    EXPECT_EQ(255u, g_seen.a);
    EXPECT_EQ(0u, SlotFpUnregister(App(1), 6, 255));  // nothing enrolled any more
    EXPECT_EQ(2u, g_fpChanges);

    u32 len = 0;
    // Nothing is enrolled by now, and the size still comes back: 16 characters and a NUL, whatever
    // alias is stored.
    ASSERT_EQ(0u, SlotFpGetAlias(App(1), 6, 3, nullptr, &len));
    EXPECT_EQ(17u, len);

    BlkFpEnumInfoTag info;
    std::memset(&info, 0, sizeof(info));
    // One byte less than the 233-byte record, so it is refused.
    info.size = 232;
    EXPECT_EQ(0xE060300Cu, SlotFpEnumAlias(App(1), 6, &info));
    info.size = 233;
    ASSERT_EQ(0u, SlotFpEnumAlias(App(1), 7, &info));
    EXPECT_EQ(233u, info.size);
    EXPECT_EQ(7u, info.pinType);
    EXPECT_EQ(4, info.entries[0].fingerId);
    EXPECT_STREQ("left", info.entries[0].alias);
}

}  // namespace
