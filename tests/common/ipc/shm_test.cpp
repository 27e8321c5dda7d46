// Named shared memory: sizes, bounds, sharing between real processes and
// between handles of one process.
#include "common/QvShareMem.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::Peer;

TEST_F(IpcTest, ShareMemOpenCreateAndBounds)
{
    QvShareMemHandle h = nullptr;
    // A size of 0 asks only to attach to a block that already exists, so with none of that name
    // the open must fail rather than create one.
    EXPECT_EQ(QvShareMemOpen("nothing", 0, &h), QV_ERR_IPC_MISSING);
    ASSERT_EQ(QvShareMemOpen("blk", 16, &h), QV_OK);
    u32 size = 0;
    EXPECT_EQ(QvShareMemGetSize(h, &size), QV_OK);
    EXPECT_EQ(size, 16u);
    u8 buf[16];
    EXPECT_EQ(QvShareMemRead(h, 0, buf, 16), QV_OK);
    for (u8 b : buf) EXPECT_EQ(b, 0) << "a new block reads as zeros";

    const u8 four[4] = {1, 2, 3, 4};
    // 14 + 4 = 18 runs past the 16 bytes. The write is refused as a whole: the two bytes that
    // would have fit are not stored either, as the read below checks.
    EXPECT_EQ(QvShareMemWrite(h, 14, four, 4), QV_ERR_NO_MEMORY);
    // In 32 bits 0xFFFFFFFF + 4 wraps to 3, which would pass a plain comparison with 16.
    EXPECT_EQ(QvShareMemWrite(h, 0xFFFFFFFF, four, 4), QV_ERR_NO_MEMORY) << "no wrap of offset + length";
    EXPECT_EQ(QvShareMemRead(h, 0, buf, 16), QV_OK);
    for (u8 b : buf) EXPECT_EQ(b, 0) << "nothing written";
    // 12 + 4 = 16 ends exactly at the block's end, the last offset at which four bytes fit.
    EXPECT_EQ(QvShareMemWrite(h, 12, four, 4), QV_OK);
    void* data = nullptr;
    ASSERT_EQ(QvShareMemGetData(h, &data), QV_OK);
    EXPECT_EQ(memcmp(static_cast<u8*>(data) + 12, four, 4), 0);

    EXPECT_EQ(QvShareMemRead(nullptr, 0, buf, 1), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvShareMemRead(h, 0, nullptr, 1), QV_ERR_INVALID_PARAM);
    // The refused call gets the live handle as its output, and the close below still needs that
    // handle unchanged.
    EXPECT_EQ(QvShareMemCreate2(nullptr, 1, "blk", 16, &h), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvShareMemClose(h), QV_OK);
    EXPECT_FALSE(Exists(ipcDir + "/shm.blk"));
}

TEST_F(IpcTest, SecondOpenInProcessSharesSizeAndRefusesMore)
{
    QvShareMemHandle a = nullptr, b = nullptr;
    ASSERT_EQ(QvShareMemOpen("two", 32, &a), QV_OK);
    EXPECT_EQ(QvShareMemOpen("two", 64, &b), QV_ERR_INVALID_LENGTH)
        << "the block is only 32 bytes in this process";
    // Asking for less than the block has is accepted, and the handle then reports the full 32
    // bytes, not 8.
    ASSERT_EQ(QvShareMemOpen("two", 8, &b), QV_OK);
    u32 size = 0;
    EXPECT_EQ(QvShareMemGetSize(b, &size), QV_OK);
    EXPECT_EQ(size, 32u);
    // Bytes 28 to 31 lie beyond the 8 that b asked for, so reading them through b shows that it
    // reaches the whole block.
    EXPECT_EQ(QvShareMemWrite(a, 28, "abcd", 4), QV_OK);
    char got[4];
    EXPECT_EQ(QvShareMemRead(b, 28, got, 4), QV_OK);
    EXPECT_EQ(memcmp(got, "abcd", 4), 0);
    // The lock is recursive per thread across both handles.
    EXPECT_EQ(QvShareMemLock(a), QV_OK);
    // With a timeout of 0 this would fail at once if the hold taken through a counted as someone
    // else's.
    EXPECT_EQ(QvShareMemLockTimeout(b, 0), QV_OK);
    EXPECT_EQ(QvShareMemUnlock(b), QV_OK);
    EXPECT_EQ(QvShareMemUnlock(a), QV_OK);
    EXPECT_EQ(QvShareMemUnlock(a), QV_ERR_MUTEX_NOT_OWNED);
    EXPECT_EQ(QvShareMemClose(b), QV_OK);
    EXPECT_EQ(QvShareMemClose(a), QV_OK);
}

TEST_F(IpcTest, BlockWrittenInOneProcessIsReadInAnother)
{
    Peer writer;
    ASSERT_TRUE(writer.Start({"shm-write", "shared", "64", "hello from the peer"}));
    ASSERT_EQ(writer.ReadLine(), "written");

    QvShareMemHandle h = nullptr;
    ASSERT_EQ(QvShareMemOpen2(0, "shared", &h), QV_OK);
    u32 size = 0;
    EXPECT_EQ(QvShareMemGetSize(h, &size), QV_OK);
    EXPECT_EQ(size, 64u);
    char text[64] = {};
    // Reading 63 of the 64 bytes leaves the last zero of text in place, so it is a terminated
    // string whatever the block holds.
    EXPECT_EQ(QvShareMemRead(h, 0, text, 63), QV_OK);
    EXPECT_STREQ(text, "hello from the peer");

    const char answer[] = "and back from the test";
    EXPECT_EQ(QvShareMemWrite(h, 0, answer, sizeof answer), QV_OK);
    // The cue goes out only after the write has returned, so the peer cannot read the old text.
    writer.WriteLine("read");
    EXPECT_EQ(writer.ReadLine(), answer);

    Peer reader;
    ASSERT_TRUE(reader.Start({"shm-read", "shared"}));
    EXPECT_EQ(reader.ReadLine(), std::string("64 ") + answer);
    EXPECT_EQ(reader.Wait(), 0);

    // The writer must be gone before the handle here is closed: the file disappears with the last
    // holder.
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(QvShareMemClose(h), QV_OK);
    EXPECT_FALSE(Exists(ipcDir + "/shm.shared"));
}

TEST_F(IpcTest, BlockLeftByACrashStartsAgainFromZeros)
{
    Peer writer;
    ASSERT_TRUE(writer.Start({"shm-write", "again", "64", "old"}));
    ASSERT_EQ(writer.ReadLine(), "written");
    writer.Kill();  // leaves without closing: the file stays, nobody holds it
    writer.Wait();
    ASSERT_TRUE(Exists(ipcDir + "/shm.again"));

    // This runs before the test opens the block itself, since that handle would count as a live
    // holder.
    Peer late;
    ASSERT_TRUE(late.Start({"shm-read", "again"}));
    EXPECT_EQ(late.ReadLine(), "E0600017") << "an open without a size needs a live holder";
    late.Wait();
    QvShareMemHandle h = nullptr;
    ASSERT_EQ(QvShareMemOpen("again", 64, &h), QV_OK);
    // The first byte starts as 1, so a read that copies nothing is noticed too.
    char text[8] = {1};
    EXPECT_EQ(QvShareMemRead(h, 0, text, sizeof text), QV_OK);
    for (char c : text) EXPECT_EQ(c, 0) << "taken over zero-filled";
    EXPECT_EQ(QvShareMemClose(h), QV_OK);
    EXPECT_FALSE(Exists(ipcDir + "/shm.again"));
}
