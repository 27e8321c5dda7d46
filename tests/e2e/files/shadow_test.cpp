// Writes of more than one card command go through a shadow on the token:
// what they cost, and what the token's next user makes of a shadow that a
// cut-off write left (found by the user's mark, by a listing of the
// application's files, or by a longer write of the file).  The leftovers are
// made raw on the card, in the shadow's form as the tests read it
// (tests/drivers/gm/shadow_image.h), so the driver settles shadows it did
// not make itself.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvMark.h"
#include "crypto/QvCommonLib.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmTokenApp.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "tests/drivers/gm/shadow_image.h"
#include "tests/support/attached_slot.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;
using gmshadow::ShadowName;

constexpr u32 kAnyone = 0xFF, kUser = 0x10, kSo = 0x01;
constexpr u32 kSize = 5000;
constexpr u32 kCardNotAllowed = 0xE0616982;
constexpr u32 kTorn = 0xE060310E;

Bytes Pattern(u32 n, u32 seed)
{
    Bytes b(n);
    for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 151 + seed * 17 + (i >> 8));
    return b;
}

// The card takes 2007 bytes of a file a write command: a write's pieces.
constexpr u32 kPiece = 2007;

Bytes ShadowBytes(const std::string& target, u32 offset, const Bytes& old, const Bytes& data)
{
    return gmshadow::ShadowBytes(target, offset, kPiece, old, data);
}

class ShadowE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0, app = 0;
    const BlkProductCfgTag* cfg = nullptr;
    const Bytes before = Pattern(kSize, 1), after = Pattern(kSize, 2);

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(e2etest::OpenDefaultApp(&slot, &app, &cfg), 0u);
        ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
    }
    void TearDown() override { XSlotLibFinal(); }

    // The instructions of the card commands since the last look ("30" make
    // a file, "32" delete one, "34" list them, "36" a file's information,
    // "38" read, "3A" write), without the GET RESPONSEs ("00 C0") that
    // collect a long answer over HID.
    std::vector<std::string> Instructions()
    {
        std::istringstream in(vt.Ctl({"trace", "--serial", serial}));
        std::vector<std::string> out;
        for (std::string kind, cla, ins, rest; in >> kind >> cla >> ins && std::getline(in, rest);)
            if (!(cla == "00" && ins == "C0")) out.push_back(ins);
        return out;
    }

    u32 File(const std::string& name, u32 rights = kUser)
    {
        u32 file = 0;
        EXPECT_EQ(XSlotFileCreateViaNameEx(app, name.c_str(), kSize, kAnyone, rights, &file), 0u);
        EXPECT_EQ(XSlotFileWrite(app, file, before.data(), 0u, kSize), 0u);
        return file;
    }
    Bytes Read(u32 file, u32* rc = nullptr)
    {
        Bytes b(kSize);
        const u32 r = XSlotFileRead(app, file, b.data(), 0u, kSize);
        if (rc) *rc = r;
        EXPECT_TRUE(rc != nullptr || r == 0) << std::hex << r;
        return r == 0 ? b : Bytes();
    }
    std::vector<std::string> Listed()
    {
        std::vector<char> buf(4096);
        u32 len = static_cast<u32>(buf.size());
        EXPECT_EQ(XSlotFileEnumName(app, buf.data(), &len), 0u);
        std::vector<std::string> names;
        for (size_t at = 0; at < len && buf[at] != 0; at += names.back().size() + 1) names.emplace_back(&buf[at]);
        return names;
    }

    // The card reached past the library (under the slot's lock), as another
    // program or a cut-off write leaves it.
    u32 Raw(const std::function<u32(u16 appId)>& what)
    {
        if (u32 rc = XSlotLock(slot)) return rc;
        u32 rc = 0;
        {
            GmAppScope scope(slot, (app >> 8) & 0xFF);
            rc = scope.rc ? scope.rc : what(static_cast<u16>(scope.app->appId));
        }
        XSlotUnlock(slot);
        return rc;
    }
    std::vector<std::string> CardFiles()
    {
        std::vector<std::string> names;
        Raw([&](u16 appId) {
            Bytes list(GM_FILE_LIST_MAX);
            u32 n = static_cast<u32>(list.size());
            const u32 rc = GmApduEnumFiles(slot, appId, list.data(), &n);
            for (u32 at = 0; rc == 0 && at < n && list[at] != 0; at += static_cast<u32>(names.back().size()) + 1)
                names.emplace_back(reinterpret_cast<const char*>(&list[at]));
            return rc;
        });
        return names;
    }
    void PutShadow(const std::string& name, const Bytes& bytes, u32 readRights, u32 writeRights)
    {
        ASSERT_EQ(Raw([&](u16 appId) {
                      u32 rc = GmApduCreateFile(slot, appId, name.c_str(), static_cast<u32>(bytes.size()),
                                                readRights, writeRights, 0);
                      for (u32 at = 0; rc == 0 && at < bytes.size(); at += 1500)
                          rc = GmApduWriteFile(slot, appId, name.c_str(), static_cast<u32>(name.size()), at,
                                               bytes.data() + at,
                                               std::min<u32>(1500, static_cast<u32>(bytes.size()) - at));
                      return rc;
                  }),
                  0u);
    }
    // Bytes written straight into a file, in one command.
    void PutBytes(u32 file, u32 offset, const Bytes& bytes)
    {
        ASSERT_EQ(XSlotFileWrite(app, file, bytes.data(), offset, static_cast<u32>(bytes.size())), 0u);
    }
    // The user's mark of a file: the token's serial (its media id),
    // application and file name, in hex.
    std::string MarkOf(const std::string& file)
    {
        const std::string appName = cfg->defaultAppName;
        return "filewrite." + QvMarkHex(serial.data(), serial.size()) + "." +
               QvMarkHex(appName.data(), appName.size()) + "." + QvMarkHex(file.data(), file.size());
    }
};

// A write that fits one command costs that command; a longer one reads
// what its range holds (for the shadow to keep a digest of each piece),
// makes the shadow, fills it (its head in the last command), writes the
// file and deletes the shadow; nothing of it is left listed, on the card or
// marked.
TEST_F(ShadowE2E, OneCommandGoesStraightAndALongerWriteThroughAShadowItDeletes)
{
    const u32 file = File("doc");
    EXPECT_EQ(Read(file), before);
    Instructions();
    const Bytes small = Pattern(2000, 3);
    ASSERT_EQ(XSlotFileWrite(app, file, small.data(), 100u, 2000u), 0u);
    EXPECT_EQ(Instructions(), std::vector<std::string>({"3A"}));

    ASSERT_EQ(XSlotFileWrite(app, file, after.data(), 0u, kSize), 0u);
    // 5000 bytes read in three commands of 2048; 5176 bytes of shadow (the
    // head, three digests, the new bytes) in three commands of 2007, 5000
    // of the file in three.
    EXPECT_EQ(Instructions(),
              std::vector<std::string>({"38", "38", "38", "30", "3A", "3A", "3A", "3A", "3A", "3A", "32"}));
    EXPECT_EQ(Read(file), after);
    EXPECT_EQ(CardFiles(), std::vector<std::string>({"doc"}));
    EXPECT_FALSE(QvMarkGet(MarkOf("doc"), nullptr));
}

// Looking for shadows on the card costs a program one listing of the
// application's files, at its first use of one of them (another user's or
// another machine's cut-off write leaves no mark here); after it, a read or
// a write costs its own commands, as it did before shadows were looked for.
TEST_F(ShadowE2E, AProgramListsTheFilesOnceAndThenAUseCostsItsOwnCommands)
{
    File("doc");
    // Another program.
    XSlotLibFinal();
    ASSERT_EQ(e2etest::OpenDefaultApp(&slot, &app, &cfg), 0u);
    ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
    Instructions();
    u32 file = 0;
    ASSERT_EQ(XSlotFileFindEx(app, "doc", &file), 0u);
    EXPECT_EQ(Instructions(), std::vector<std::string>({"36"}));
    EXPECT_EQ(Read(file), before);
    EXPECT_EQ(Instructions(), std::vector<std::string>({"34", "38", "38", "38"}));
    EXPECT_EQ(Read(file), before);
    EXPECT_EQ(Instructions(), std::vector<std::string>({"38", "38", "38"}));
    PutBytes(file, 10, Bytes(100, 7));
    EXPECT_EQ(Instructions(), std::vector<std::string>({"3A"}));
}

// What a cut-off write left, and the first use of the file that finds it.
// A whole shadow is written into its file (the state after the write), any
// other shadow is dropped (the state before); either way it is gone, and so
// is the mark.
TEST_F(ShadowE2E, WhatACutOffWriteLeftIsPutRightAtTheNextUse)
{
    // The first command of a write of the whole file: its last piece (the
    // card takes 2007 bytes a command).
    const size_t kLast = 2 * 2007;
    enum Shadow { kWhole, kHeadless, kWrongDigest, kNone };
    enum Use { kList, kFind, kRead, kWrite, kDelete, kCreate };
    struct Row {
        const char* what;
        Shadow shadow;
        bool torn;     // the file holds the write's first command (its last piece)
        bool marked;   // the user's mark names the shadow
        Use use;
        bool written;  // the file then holds the write's bytes
    };
    const Row rows[] = {
        {"a whole shadow, the file torn, a read of the marked file", kWhole, true, true, kRead, true},
        {"a whole shadow, the file torn, another user's listing (no mark)", kWhole, true, false, kList, true},
        {"a whole shadow, the file untouched, a look-up of the marked file", kWhole, false, true, kFind, true},
        {"a whole shadow found by a longer write that meets no mark", kWhole, true, false, kWrite, true},
        {"a whole shadow, the file torn, the marked file deleted", kWhole, true, true, kDelete, true},
        {"a whole shadow whose file another program deleted, a file made under its name", kWhole, false, true,
         kCreate, false},
        {"a shadow without its head, a longer write of the marked file", kHeadless, false, true, kWrite, false},
        {"a shadow whose bytes its digest does not cover, a listing", kWrongDigest, false, false, kList, false},
        {"a mark and no shadow (cut before it was made), a read", kNone, false, true, kRead, false},
    };
    // The later write: in more than one command (so that it makes a shadow
    // of its own), not over the whole range.
    const Bytes patch = Pattern(3000, 9);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string name = "f" + std::to_string(++n);
        u32 file = File(name);
        Bytes shadow = ShadowBytes(name, 0, before, after);
        if (r.shadow == kHeadless) memset(shadow.data(), 0, 80);
        if (r.shadow == kWrongDigest) shadow[80 + 4000] ^= 1;
        if (r.shadow != kNone) PutShadow(ShadowName(name), shadow, kAnyone, kUser);
        if (r.torn) PutBytes(file, kLast, Bytes(after.begin() + kLast, after.end()));
        if (r.marked) {
            ASSERT_EQ(QvMarkSet(MarkOf(name), "shadow 0 5000"), 0u);
        }
        if (r.use == kCreate) {
            // Deleted by a program that did not see the mark.
            ASSERT_EQ(Raw([&](u16 appId) { return GmApduDeleteFile(slot, appId, name.c_str(), 2u); }), 0u);
        }

        Bytes want = r.written ? after : before;
        switch (r.use) {
        case kList: {
            const std::vector<std::string> listed = Listed();
            EXPECT_EQ(listed.back(), name);
            for (const std::string& f : listed) EXPECT_NE(f.rfind("QVOBJ", 0), 0u) << "listed: " << f;
            break;
        }
        case kFind: {
            u32 found = 0;
            EXPECT_EQ(XSlotFileFindEx(app, name.c_str(), &found), 0u);
            EXPECT_EQ(found, file);
            break;
        }
        case kRead: break;  // the read below
        case kWrite:
            PutBytes(file, 2000, patch);
            std::copy(patch.begin(), patch.end(), want.begin() + 2000);
            break;
        case kDelete: EXPECT_EQ(XSlotFileDelete(app, file), 0u); break;
        case kCreate:
            ASSERT_EQ(XSlotFileCreateViaNameEx(app, name.c_str(), kSize, kAnyone, kUser, &file), 0u);
            want.assign(kSize, 0);
            break;
        }
        if (r.use != kRead) {
            for (const std::string& f : CardFiles()) EXPECT_NE(f, ShadowName(name)) << "the shadow is left";
        }
        if (r.use == kDelete) {
            for (const std::string& f : CardFiles()) EXPECT_NE(f, name) << "the file is left";
        } else {
            const Bytes got = Read(file);
            EXPECT_TRUE(got == want) << "the file holds " << (got == before ? "the bytes before the write"
                                                              : got == after ? "the write's bytes"
                                                                             : "other bytes");
        }
        for (const std::string& f : CardFiles()) EXPECT_NE(f, ShadowName(name)) << "the shadow is left";
        EXPECT_FALSE(QvMarkGet(MarkOf(name), nullptr)) << "the mark is left";
    }
}

// A shadow the caller may not read is neither listed nor touched, and its
// file is neither read (it may be torn: the card gave nothing to tell) nor
// written, short or long (a later settle would find the write in its way):
// each is refused as the card refused the look at the shadow.
TEST_F(ShadowE2E, AShadowTheCallerMayNotReadStaysHiddenAndHoldsBackReadsAndWrites)
{
    const u32 file = File("kept");
    PutShadow(ShadowName("kept"), ShadowBytes("kept", 0, before, after), kSo, kUser);
    EXPECT_EQ(Listed(), std::vector<std::string>({"kept"}));
    EXPECT_EQ(CardFiles(), std::vector<std::string>({"kept", ShadowName("kept")}));
    u32 rc = 0;
    Read(file, &rc);
    EXPECT_EQ(rc, kCardNotAllowed);
    EXPECT_EQ(XSlotFileWrite(app, file, after.data(), 0u, kSize), kCardNotAllowed);
    EXPECT_EQ(XSlotFileWrite(app, file, after.data(), 0u, 100u), kCardNotAllowed);
    EXPECT_EQ(CardFiles(), std::vector<std::string>({"kept", ShadowName("kept")}));
    EXPECT_FALSE(QvMarkGet(MarkOf("kept"), nullptr));
}

// Where the card makes no shadow (no room left), a longer write goes
// straight to the file, its range marked as torn until the last command is
// answered: a write cut off there leaves bytes that a read reports, never
// gives as data, until a whole write covers them.
TEST_F(ShadowE2E, WithoutRoomForTheShadowTheWriteGoesStraightAndATornRangeIsReported)
{
    const u32 file = File("full");
    // vtoken's card holds 1 MiB of files: 1000 bytes are left free.  Its
    // state file is not written meanwhile (a megabyte at every command).
    ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "defer-writes", "on"}), "");
    u32 filler = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "filler", 0x100000 - kSize - 1000, kAnyone, kUser, &filler), 0u);
    EXPECT_EQ(Read(file), before);  // the device information read again, with the free space
    Instructions();
    ASSERT_EQ(XSlotFileWrite(app, file, after.data(), 0u, kSize), 0u);
    EXPECT_EQ(Instructions(), std::vector<std::string>({"38", "38", "38", "30", "3A", "3A", "3A"}));
    EXPECT_EQ(Read(file), after);
    EXPECT_FALSE(QvMarkGet(MarkOf("full"), nullptr));

    // Refused at its second command: the first one's bytes are in.
    ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "status-after", "803A:6581"}), "");
    EXPECT_EQ(XSlotFileWrite(app, file, before.data(), 0u, kSize), 0xE0616581u);
    u32 rc = 0;
    Read(file, &rc);
    EXPECT_EQ(rc, kTorn);
    Bytes tail(100);
    EXPECT_EQ(XSlotFileRead(app, file, tail.data(), kSize - 100, 100u), kTorn);
    ASSERT_EQ(XSlotFileWrite(app, file, after.data(), 0u, kSize), 0u);
    EXPECT_EQ(Read(file), after);
    EXPECT_FALSE(QvMarkGet(MarkOf("full"), nullptr));

    // Refused at its first command (the one after the refused shadow):
    // nothing changed, nothing is marked.
    ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "status-after", "8030:6581"}), "");
    EXPECT_EQ(XSlotFileWrite(app, file, before.data(), 0u, kSize), 0xE0616581u);
    EXPECT_EQ(Read(file), after);
    EXPECT_FALSE(QvMarkGet(MarkOf("full"), nullptr));
}

// A write past the file's end is refused before any byte of the file
// changes (its last piece goes first), and its shadow goes with it.
TEST_F(ShadowE2E, AWritePastTheEndChangesNothing)
{
    const u32 file = File("short");
    EXPECT_EQ(XSlotFileWrite(app, file, after.data(), 1000u, kSize), 0xE0616A84u);
    EXPECT_EQ(CardFiles(), std::vector<std::string>({"short"}));
    EXPECT_FALSE(QvMarkGet(MarkOf("short"), nullptr));
    EXPECT_TRUE(Read(file) == before);
}

// A write refused within its shadow (the card's memory failing) leaves the
// file as it was, and the next use drops the shadow.
TEST_F(ShadowE2E, AWriteRefusedInsideItsShadowLeavesTheFileAsItWas)
{
    const u32 file = File("half");
    ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "status-after", "803A:6581"}), "");
    EXPECT_EQ(XSlotFileWrite(app, file, after.data(), 0u, kSize), 0xE0616581u);
    EXPECT_EQ(CardFiles(), std::vector<std::string>({"half", ShadowName("half")}));
    EXPECT_EQ(Read(file), before);
    EXPECT_EQ(CardFiles(), std::vector<std::string>({"half"}));
    EXPECT_FALSE(QvMarkGet(MarkOf("half"), nullptr));
}

}  // namespace
