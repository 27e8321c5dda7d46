// How the GM driver settles a whole shadow it finds on the card, against a
// scripted card: what the file's range holds decides (the bytes before the
// write, the write's own cut-short mix of them and its new bytes, or a
// later write of someone else), and only bytes the card gave alike twice
// drop a shadow; a read it refuses or answers short keeps it, and the read
// of the file answers the failure.
//
// The card takes 256 bytes a command: a file write goes in pieces of 215,
// a read in pieces of 256.  The file, 600 bytes, was being written whole
// (three pieces, the last one first) when the write was cut.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvList.h"
#include "common/QvMark.h"
#include "common/QvSettings.h"
#include "crypto/QvCommonLib.h"
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenFile.h"
#include "tests/drivers/gm/fake_card.h"
#include "tests/drivers/gm/shadow_image.h"
#include "tests/drivers/gm/standin_context.h"
#include "tests/support/temp_dir.h"

namespace {

using gmshadow::Bytes;
using gmtest::FakeCard;

constexpr u32 kSlot = 1;
constexpr u16 kAppId = 0x0102;
constexpr u32 kSize = 600, kPiece = 215, kRead = 256;
constexpr u32 kTorn = 0xE060310E, kShort = 0xE0603102;
constexpr char kFile[] = "F";

template <class T>
void* Copy(void* item)
{
    void* copy = nullptr;
    return QvMemAlloc(&copy, item, sizeof(T)) == 0 ? copy : nullptr;
}
void Free(void* item) { QvMemFree(&item); }

Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed * 41 + i * 13 + (i >> 8));
    return b;
}
const Bytes kOld = Pattern(kSize, 1), kNew = Pattern(kSize, 2);

// Bytes [from, to) of b replaced by those of with.
Bytes With(Bytes b, const Bytes& with, u32 from, u32 to)
{
    std::copy(with.begin() + from, with.begin() + to, b.begin() + from);
    return b;
}
// The later bytes of another program at offset.
Bytes Later(Bytes b, u32 offset)
{
    const Bytes later = Pattern(50, 3);
    std::copy(later.begin(), later.end(), b.begin() + offset);
    return b;
}

class GmFileShadow : public testing::Test {
protected:
    void SetUp() override
    {
        dir = testtmp::MakeTempDir("gmshadow");
        std::ofstream(dir + "/settings") << "ipc.dir = " << dir << "/ipc\n";
        setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
        QvSettingsReload();
        ASSERT_EQ(QvCommonLibInit(), 0u);
        card.Install();
        ASSERT_NO_FATAL_FAILURE(standIn.Make(kSlot));
        ctx = standIn.ctx;
        ASSERT_EQ(QvListCreate(&ctx->fileList, Copy<BlkGmFileTag>, Free, nullptr), 0u);
        KeepDevInfo();
        card.Queue(Bytes{0, 0, 0, 0x11, 6, 6, 10, 10, kAppId >> 8, kAppId & 0xFF});
        BlkGmAppLocalTag* local = nullptr;
        ASSERT_EQ(GmTokenAppOpenByName(ctx, "APP", &local, nullptr), 0u);
        app = static_cast<u8>(local->index);
    }
    void TearDown() override
    {
        QvListDestroy(ctx->fileList);
        ctx->fileList = nullptr;
        standIn.Drop();
        card.Uninstall();
        QvCommonLibRelease();
        testtmp::RemoveTempDir(dir);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    // The device information as the driver keeps it: 256 bytes a command.
    // A settle that deletes a shadow drops it; the next call reads it from
    // here again, with no command.
    void KeepDevInfo()
    {
        ctx->image->devInfo.maxCommandData = 256;
        ctx->image->devInfo.mediaIdLen = 2;
        memcpy(ctx->image->devInfo.mediaId, "M1", 2);
        ctx->image->devInfoFlags |= 1;
    }

    // What this process knew of the application's files goes (as when the
    // token comes back); the file is found again (its information).
    u32 FreshFile()
    {
        GmTokenFilesForgetApp(ctx, "APP");
        card.Queue(gmtest::Cat({Be32(kSize), Be32(0xFF), Be32(0x10)}));
        u32 file = 0;
        EXPECT_EQ(GmTokenFileFindEx(kSlot, app, kFile, &file), 0u);
        card.sent.clear();
        return file;
    }
    static Bytes Be32(u32 v) { return Bytes{u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }

    // Answers of reads of b in commands of kRead bytes.
    void QueueReads(const Bytes& b)
    {
        for (size_t at = 0; at < b.size(); at += kRead)
            card.Queue(Bytes(b.begin() + at, b.begin() + std::min<size_t>(at + kRead, b.size())));
    }
    // A look at the shadow: its head, the rest of it, then the file's range.
    void QueueLook(const Bytes& shadow, const Bytes& held)
    {
        card.Queue(Bytes(shadow.begin(), shadow.begin() + 80));
        QueueReads(Bytes(shadow.begin() + 80, shadow.end()));
        QueueReads(held);
    }
    // The instruction bytes of the commands sent, and the offsets of the
    // file writes ("3A"), in order.
    std::string Sent(std::vector<u32>* writes = nullptr)
    {
        std::string out;
        for (const auto& s : card.sent) {
            char two[4];
            snprintf(two, sizeof two, "%02X ", s.bytes[1]);
            out += two;
            // 80 3A 00 P2 Lc(3) AppId(2) offset(2)
            if (writes && s.bytes[1] == 0x3A) writes->push_back(u32(s.bytes[3]) << 16 | s.bytes[9] << 8 | s.bytes[10]);
        }
        if (!out.empty()) out.pop_back();
        return out;
    }
    // The card's list of the application's files: the file and its shadow,
    // each name ended by its zero byte, and the list by one more.
    void QueueListing()
    {
        const std::string list = std::string(kFile) + '\0' + gmshadow::ShadowName(kFile) + '\0' + '\0';
        card.Queue(Bytes(list.begin(), list.end()));
    }

    FakeCard& card = FakeCard::Get();
    gmtest::StandInContext standIn;
    BlkGmTokenCtxTag* ctx = nullptr;
    u8 app = 0;
    std::string dir;
    const Bytes shadow = gmshadow::ShadowBytes(kFile, 0, kPiece, kOld, kNew);
};

// The first read of the file in a process lists the application's files
// (34), finds the shadow and looks at it: its head, the rest of it, the
// file's range (seven reads).  Then, by what the range holds:
enum class Fault {
    kNone,
    kFlipped,       // the first look's answer of the range has a bit flipped
    kSpoiledHead,   // the first look's answer of the head has a bit flipped
    kCutShort,      // the answer of the range's second read is short, the file as long as the range
    kShorterFile,   // the same, and the card's information on the file says it is shorter
    kRefused,       // the card refuses the first read of the range
    kFinishRefused  // the card refuses the first finishing write
};

TEST_F(GmFileShadow, TheRangeDecidesAndOnlyWhatTheCardGaveAlikeTwiceDropsAShadow)
{
    struct Row {
        const char* what;
        Bytes held;  // the file's range as the card holds it
        Fault fault;
        std::string sent;            // the commands of the settle, after the first look
        std::vector<u32> finish;     // the offsets the settle writes, in order
        u32 rc;                      // the read's answer
        Bytes read;                  // and what it gives
    };
    const Bytes lastNew = With(kOld, kNew, 430, kSize), twoNew = With(kOld, kNew, 215, kSize);
    const std::string look = "38 38 38 38 38 38 38";
    const Row rows[] = {
        {"the bytes before the write: finished, its last piece first", kOld, Fault::kNone, "3A 3A 3A 32",
         {430, 215, 0}, 0, kNew},
        {"its last piece written", lastNew, Fault::kNone, "3A 3A 32", {215, 0}, 0, kNew},
        {"two pieces written", twoNew, Fault::kNone, "3A 32", {0}, 0, kNew},
        {"every piece written: only the shadow goes", kNew, Fault::kNone, "32", {}, 0, kNew},
        {"its first piece written and not the others, not the write's order: left", With(kOld, kNew, 0, 215),
         Fault::kNone, look + " 32", {}, 0, With(kOld, kNew, 0, 215)},
        {"a later write into a piece still as before: left", Later(lastNew, 10), Fault::kNone, look + " 32", {}, 0,
         Later(lastNew, 10)},
        {"a later write into a piece the write made: left", Later(lastNew, 500), Fault::kNone, look + " 32", {}, 0,
         Later(lastNew, 500)},
        {"an answer of the range gone wrong once: kept", lastNew, Fault::kFlipped, look, {}, kTorn, {}},
        {"an answer of the head gone wrong once: kept", lastNew, Fault::kSpoiledHead, look, {}, kTorn, {}},
        {"an answer of the range cut short: kept", lastNew, Fault::kCutShort, "36", {}, kShort, {}},
        {"the file made again shorter: dropped", lastNew, Fault::kShorterFile, "36 32", {}, kShort, {}},
        {"the read of the range refused: kept", lastNew, Fault::kRefused, "", {}, kTorn, {}},
        {"the finish refused, the range as before the write: kept, the file read", kOld, Fault::kFinishRefused,
         "3A", {430}, 0, kOld},
        {"the finish refused, the range a mix: kept, the file not read", lastNew, Fault::kFinishRefused, "3A",
         {215}, kTorn, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const u32 file = FreshFile();
        QueueListing();
        Bytes head(shadow.begin(), shadow.begin() + 80);
        if (r.fault == Fault::kSpoiledHead) head[50] ^= 1;  // within the name's padding: the digest fails
        card.Queue(head);
        QueueReads(Bytes(shadow.begin() + 80, shadow.end()));
        Bytes held = r.held;
        if (r.fault == Fault::kFlipped) held[300] ^= 0x10;
        if (r.fault == Fault::kSpoiledHead) {
            // A shadow whose digest fails is no write's: its file is not read.
        } else if (r.fault == Fault::kRefused) {
            card.Queue(0x6581);
        } else if (r.fault == Fault::kCutShort || r.fault == Fault::kShorterFile) {
            card.Queue(Bytes(held.begin(), held.begin() + kRead));
            card.Queue(Bytes(held.begin() + kRead, held.begin() + kRead + 10));
            card.Queue(gmtest::Cat({Be32(r.fault == Fault::kCutShort ? kSize : 266), Be32(0xFF), Be32(0x10)}));
        } else {
            QueueReads(held);
        }
        const std::string& sent = r.sent;
        if (sent.rfind("38", 0) == 0) QueueLook(shadow, r.held);  // the second look, as the card holds it
        if (r.fault == Fault::kFinishRefused) card.Queue(0x6581);
        if (r.rc == 0) {
            // The write's answers (none), the deletion's, then the read.
            for (size_t i = 0; i < r.finish.size() && r.fault != Fault::kFinishRefused; ++i) card.Queue(0x9000);
            if (sent.find("32") != std::string::npos) card.Queue(0x9000);
            QueueReads(r.read);
        }
        Bytes out(kSize);
        EXPECT_EQ(GmTokenFileRead(kSlot, app, file, out.data(), 0, kSize), r.rc);
        if (r.rc == 0) {
            EXPECT_TRUE(out == r.read);
        }
        std::vector<u32> writes;
        const std::string all = Sent(&writes);
        // The first look: the head, the rest, the range's reads until one failed.
        const std::string firstLook = r.fault == Fault::kSpoiledHead ? "34 38 38 38 38"
                                      : r.fault == Fault::kRefused   ? "34 38 38 38 38 38"
                                      : r.fault == Fault::kCutShort || r.fault == Fault::kShorterFile
                                          ? "34 38 38 38 38 38 38"
                                          : "34 " + look;
        // The file read once the settle let it: whole, or up to an answer short.
        const std::string reads = r.rc == 0 ? " 38 38 38" : r.fault == Fault::kShorterFile ? " 38" : "";
        EXPECT_EQ(all, firstLook + (sent.empty() ? "" : " " + sent) + reads);
        EXPECT_EQ(writes, r.finish);
        card.replies.clear();
        KeepDevInfo();
    }
}

// A shadow the card kept is tried again at the next use of its file (no
// listing again), and settled when the card lets it.
TEST_F(GmFileShadow, AShadowKeptIsTriedAgainAtTheNextRead)
{
    const u32 file = FreshFile();
    QueueListing();
    card.Queue(0x6581);  // its head refused
    Bytes out(kSize);
    EXPECT_EQ(GmTokenFileRead(kSlot, app, file, out.data(), 0, kSize), kTorn);
    EXPECT_EQ(Sent(), "34 38");

    card.sent.clear();
    QueueLook(shadow, kOld);
    card.Queue(0x9000);
    card.Queue(0x9000);
    card.Queue(0x9000);
    card.Queue(0x9000);
    QueueReads(kNew);
    EXPECT_EQ(GmTokenFileRead(kSlot, app, file, out.data(), 0, kSize), 0u);
    EXPECT_TRUE(out == kNew);
    EXPECT_EQ(Sent(), "38 38 38 38 38 38 38 3A 3A 3A 32 38 38 38");

    // Settled: the next read is the read alone.
    card.sent.clear();
    KeepDevInfo();
    QueueReads(kNew);
    EXPECT_EQ(GmTokenFileRead(kSlot, app, file, out.data(), 0, kSize), 0u);
    EXPECT_EQ(Sent(), "38 38 38");
}

}  // namespace
