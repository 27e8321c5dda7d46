// The FAT card of vtoken, family by family, through the virtual bus: files,
// information items, format, state across restarts, HID framing A byte for
// byte.  Everything the host would compute is computed here independently.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <map>
#include <thread>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>

#include "fat_fixture.h"

namespace {

using namespace vtc;
using namespace fattest;

TEST_F(Fat, AnswerToResetAndUsbIdentity) {
    // A CCID power-on message (62) goes out on endpoint 01, and the answer is read from endpoint
    // 82. The card's bytes start at offset 18 because the 10-byte CCID header follows 8 bytes of
    // bus reply.
    Bytes r = vt.Request(0x21, Cat({Vtoken::Le32(vt.handle), {0x01}, Vtoken::Le32(10), Vtoken::Le32(5000),
                                    H("62000000000000010000")}));
    ASSERT_EQ(Vtoken::Status(r), 0);
    r = vt.Request(0x21, Cat({Vtoken::Le32(vt.handle), {0x82}, Vtoken::Le32(4096), Vtoken::Le32(5000)}));
    ASSERT_GE(r.size(), 18u);
    // The second byte, 0A, announces ten historical bytes and no interface bytes: nine letters of
    // QVFATCARD and the final 01. Changing the text means changing that count too.
    EXPECT_EQ(Bytes(r.begin() + 18, r.end()), Cat({H("3B0A"), Str("QVFATCARD"), {1}}));
    // A FAT card stays FAT: asking for a GM card under its serial is refused.
    std::string serial = vt.serial;
    // The card is taken out before the new insert, so that the refusal is about the kind of card
    // and not about a serial that is still in use.
    vt.Request(0x41, Vtoken::Text16(serial));
    Bytes again = vt.Request(0x40, Cat({{2}, Vtoken::Le16(0xC11F), Vtoken::Text16(serial), {2}}));
    EXPECT_NE(Vtoken::Status(again), 0);
}

TEST_F(Fat, FilesSelectReadUpdateWithinLimits) {
    EXPECT_EQ(Sw(H("80B00000000010")), 0x6986) << "nothing selected";
    EXPECT_EQ(Select(0x4321), 0x6A82);
    EXPECT_EQ(Sw(H("00A401000210 00")), 0x6A86);
    ASSERT_EQ(Select(0x1000), 0x9000);  // the data file: 3072 bytes
    Bytes d(300);
    // Seven is odd, so 256 neighbouring bytes are all different. A piece of the long answer that
    // came from a wrong offset or was sent twice would therefore show in the comparison, which a
    // constant fill would hide.
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(Update(2700, d), 0x9000);
    Answer a = Read(2700, 300);  // longer than one answer piece: 61xx on the way
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, d);
    // The bound is exact: 3000 + 73 = 3073 is one byte past the 3072 of the file, while 3000 + 72
    // ends right on it. Reads and writes over the end have different status words, 6B00 and 6A84.
    EXPECT_EQ(Read(3000, 73).sw, 0x6B00) << "past the end";
    EXPECT_EQ(Read(3000, 72).sw, 0x9000);
    EXPECT_EQ(Update(3000, Bytes(73, 1)), 0x6A84);
    // 1025 bytes from offset 0 would fit the 3072-byte file, so this refusal can come from the
    // transfer limit of 1024 alone. The limit answers 6700, unlike the end of the file.
    EXPECT_EQ(Read(0, 1025).sw, 0x6700) << "above the read limit";
    EXPECT_EQ(Update(0, Bytes(1025, 1)), 0x6700) << "above the write limit";
    ASSERT_EQ(vt.Fault("read-limit", "256"), "");
    EXPECT_EQ(Read(0, 257).sw, 0x6700);
    EXPECT_EQ(Read(0, 256).sw, 0x9000);
    // Key files: public 520 bytes, private 1284 bytes and never read back.
    ASSERT_EQ(Select(0x8003), 0x9000);
    // 264 + 256 = 520 ends exactly at the end of the public file, and one byte further is refused.
    // The private file below is probed the same way: 1280 + 4 = 1284 is accepted and 1281 + 4 is
    // not.
    EXPECT_EQ(Read(264, 256).sw, 0x9000);
    EXPECT_EQ(Read(265, 256).sw, 0x6B00);
    ASSERT_EQ(Select(0x9007), 0x9000);
    EXPECT_EQ(Update(1280, Bytes(4, 9)), 0x9000);
    EXPECT_EQ(Update(1281, Bytes(4, 9)), 0x6A84);
    // The write to this same file has just succeeded, so 6982 concerns reading and not selection
    // or existence.
    EXPECT_EQ(Read(0, 4).sw, 0x6982);
    EXPECT_EQ(Select(0x9008), 0x6A82) << "8 key numbers";
    // Counters by class and instruction, and the bytes moved.
    EXPECT_EQ(vt.Counter("fat_cmd_80D6"), 5);
    // Refused updates count as commands but move no bytes. Five updates were sent: at 2700, at
    // 3000, the oversized one at 0, and those at 1280 and 1281. The first and the fourth
    // succeeded, giving 300 + 4.
    EXPECT_EQ(vt.Counter("fat_written_bytes"), 300 + 4);
}

TEST_F(Fat, InformationItems) {
    // An information request is a tag, a length and that many placeholder bytes, and this answer
    // has the same shape: 2 + 20 = 22 bytes. The serial is read now because a later step sets
    // another one, and the device id is compared with this first value.
    const Bytes born = Info(Cat({H("B614"), Bytes(20, 0)})).data;  // the serial the card was born with
    ASSERT_EQ(born.size(), 22u);
    std::string bornHex;
    // Offsets 6 to 13 follow the tag, the length and two 2-byte USB ids. The eight bytes become 16
    // upper-case digits, the text expected of a new card's device id.
    for (size_t i = 6; i < 14; i++) {
        char two[3];
        snprintf(two, sizeof two, "%02X", born[i]);
        bornHex += two;
    }
    ASSERT_EQ(vt.Fault("write-limit", "0x300"), "");
    ASSERT_EQ(vt.Fault("feature", "0x80"), "");
    ASSERT_EQ(vt.Fault("flags", "0x41"), "");
    ASSERT_EQ(vt.Fault("card-kind", "7"), "");
    Answer a = Info(Cat({H("BB0B"), Bytes(11, 0)}));
    EXPECT_EQ(a.sw, 0x9000);
    // The answer carries the read limit 0400, still the default, then the write limit 0300 set
    // above. The last three bytes are the feature, flags and card kind, so the three settings are
    // told apart by their values 80, 41 and 07.
    EXPECT_EQ(a.data, H("BB0B 0400 0300 00 000000 80 41 07"));
    a = Info(Cat({H("BB0A"), Bytes(10, 0)}));
    EXPECT_EQ(a.data, H("BB0A 0400 0300 00 000000 80 41")) << "short form: 12 bytes, no card kind";
    EXPECT_EQ(Info(H("BB0100")).sw, 0x6700);

    ASSERT_EQ(vt.Fault("capacity1", "5"), "");
    ASSERT_EQ(vt.Fault("capacity", "0x12345"), "");
    // The fields come in the order capacity1, capacity, both four bytes with the high byte first.
    // Two different values make a swap visible.
    EXPECT_EQ(Info(Cat({H("B308"), Bytes(8, 0)})).data, H("B308 00000005 00012345"));

    ASSERT_EQ(vt.Fault("card-serial", "0102030405060708"), "");
    a = Info(Cat({H("B61C"), Bytes(28, 0)}));
    // The long form has 28 bytes: 4 of USB ids, 8 of serial and 16 zeros. The short form B614 has
    // the same start with 8 zeros, 20 bytes in all.
    EXPECT_EQ(a.data, Cat({H("B61C 3A59 D015 0102030405060708"), Bytes(16, 0)}));
    ASSERT_EQ(vt.Fault("usb-ids", "1234:D022"), "");
    EXPECT_EQ(Info(Cat({H("B614"), Bytes(20, 0)})).data, Cat({H("B614 1234 D022 0102030405060708"), Bytes(8, 0)}));

    EXPECT_EQ(Info(H("BD020201")).data, H("BD02 0205"));
    ASSERT_EQ(vt.Fault("cos-version", "0x1FF"), "");
    EXPECT_EQ(Info(H("BD020201")).data, H("BD02 01FF"));
    // 0x1FF is 511, one below the bound, so the long form that worked a few lines earlier under
    // version 0x0205 is now refused. The other items still answer with this version set.
    EXPECT_EQ(Info(Cat({H("B61C"), Bytes(28, 0)})).sw, 0x6A80) << "long identification before version 512";
    EXPECT_EQ(Info(H("BD020202")).sw, 0x6A88);

    ASSERT_EQ(vt.Fault("data-item", "0001:A1A2A3"), "");
    // The request names item 0001 and asks for 5 bytes. The stored value has 3, so two zeros fill
    // it up, and the length byte of the answer is the 5 returned, not the 6 sent. An item that was
    // not set reads as zeros with no error.
    EXPECT_EQ(Info(H("D706 0001 0000 0005")).data, H("D705 A1A2A30000"));
    EXPECT_EQ(Info(H("D706 0002 0000 0002")).data, H("D702 0000"));

    EXPECT_EQ(Info(H("E10100")).data, H("E101 00"));
    // E0 writes the one-byte value that E1 reads; the reads before and after show 00 turning into
    // 33.
    EXPECT_EQ(Info(H("E00133")).sw, 0x9000);
    EXPECT_EQ(Info(H("E10100")).data, H("E101 33"));

    ASSERT_EQ(vt.Fault("d5", "0x4455"), "");
    EXPECT_EQ(Info(H("D5020000")).data, H("D502 4455"));
    // Item 88 differs from D7 here: an unset number answers 6A88 instead of zeros, until the
    // setting gives it a value.
    EXPECT_EQ(Info(H("88020001")).sw, 0x6A88);
    ASSERT_EQ(vt.Fault("item-88", "0001:CAFE"), "");
    EXPECT_EQ(Info(H("88020001")).data, H("8802 CAFE"));

    // D1: the device id, whole, whatever length the host asks with (it reads
    // the length from the answer); a new card's is its serial in hex digits.
    const Bytes d1 = Cat({H("D10C"), Bytes(12, 0)});
    EXPECT_EQ(Info(d1).data, Cat({H("D110"), Str(bornHex)})) << "the serial the card was born with, not the one set later";
    ASSERT_EQ(vt.Fault("device-id", "4445564943452D4944"), "");
    EXPECT_EQ(Info(d1).data, Cat({H("D109"), Str("DEVICE-ID")}));
    // A request with room for 2 bytes still gets the 9-byte id whole. The host must therefore take
    // the length from the answer and not from what it asked for.
    EXPECT_EQ(Info(Cat({H("D102"), Bytes(2, 0)})).data, Cat({H("D109"), Str("DEVICE-ID")}));
    EXPECT_EQ(Info(H("D003 414243")).sw, 0x9000) << "D0 sets the same id";
    EXPECT_EQ(Info(d1).data, H("D103 414243"));
    EXPECT_EQ(Info(Cat({H("D021"), Bytes(33, 1)})).sw, 0x6700) << "at most 32 bytes";
    ASSERT_EQ(vt.Fault("device-id", ""), "");
    EXPECT_EQ(Info(d1).data, H("D100")) << "an empty id, for the host's refusal";
    // 66 hex digits make 33 bytes, so the setting keeps the same 32-byte limit as the D0 command.
    EXPECT_NE(vt.Fault("device-id", std::string(66, 'A')), "");

    EXPECT_EQ(Info(Cat({H("D618"), Bytes(24, 0)})).data, Cat({H("D618 0000 0000"), Bytes(20, 0)}));
    EXPECT_EQ(Info(H("D203 010203")).sw, 0x9000);
    // After one D2 of three bytes the first field has gone from 0 to 1 and the second from 0 to 3,
    // while the other 20 bytes stay zero.
    EXPECT_EQ(Info(Cat({H("D618"), Bytes(24, 0)})).data, Cat({H("D618 0001 0003"), Bytes(20, 0)}));
    EXPECT_EQ(Info(H("77020000")).sw, 0x6A88);
    EXPECT_EQ(Info(H("BB0B00")).sw, 0x6700) << "length byte and data disagree";
}

// The default format, read back and walked as the host's file system would.
TEST_F(Fat, FormatLaysOutTheBankGeometry) {
    ASSERT_EQ(vt.Fault("card-serial", "1122334455667788"), "");
    ASSERT_EQ(vt.Fault("format"), "");
    // 481 bytes are the fixed part of the header file. The tables and the cluster area come after
    // it, and the offsets used below are relative to the start of this file. Its numbers are
    // stored with the low byte first.
    Bytes h = ReadFile(0x1C4D, 481);
    ASSERT_EQ(h.size(), 481u);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 16), H("1122334455667788"));
    EXPECT_EQ(std::string(h.begin() + 41, h.begin() + 49), "QvkToken");
    EXPECT_EQ(h[57], 8);
    EXPECT_EQ(h[58], 64);
    EXPECT_EQ(Le(h, 59, 2), 832u);
    EXPECT_EQ(Le(h, 61, 4), 22528u);
    // 3072 is the length of the second region, which agrees with the size of the data file 1000 in
    // the file test.
    EXPECT_EQ(Le(h, 65, 4), 3072u);
    EXPECT_EQ(Le(h, 69, 2), 64u);
    EXPECT_EQ(std::string(h.begin() + 73, h.begin() + 85), "PLXCertKeyII");
    EXPECT_EQ(Le(h, 151, 2), 0x55AAu);
    EXPECT_EQ(Bytes(h.begin() + 153, h.begin() + 161), H("08 20 0002 00000000"));

    // The parts lie one after another: header 481, two bitmaps of 64, the link table of 832, then
    // region 1. That puts the first cluster at 481 + 128 + 832 = 1441, and 22528 / 64 gives 352
    // clusters.
    const size_t n = 64, a = 832, c = 64, region1 = 481 + 2 * n + a;
    Bytes all = ReadFile(0x1C4D, region1 + 22528);
    ASSERT_EQ(all.size(), region1 + 22528);
    EXPECT_EQ(Bytes(all.begin() + 481, all.begin() + 481 + n), Bytes(all.begin() + 481 + n, all.begin() + 481 + 2 * n))
        << "both bitmaps";
    // Walk region 1: every first cluster that the bitmap marks used.
    std::map<uint16_t, Bytes> files;
    for (size_t i = 0; i < 22528 / c; i++) {
        // There is one 2-byte link for each cluster. Bit 15 marks the first cluster of a file, and
        // the low 14 bits name the next one.
        uint16_t link = static_cast<uint16_t>(Le(all, 481 + 2 * n + 2 * i, 2));
        // Bitmap bits run from the lowest bit of the byte upwards, so cluster 9 is bit 1 of the
        // second byte.
        bool used = all[481 + i / 8] >> (i % 8) & 1;
        // Both conditions are needed: without the first, the walk would start again in the middle
        // of a chain, and without the second it would take in a cluster that the bitmap calls
        // free.
        if (!(link & 0x8000) || !used) continue;
        Bytes chain;
        for (size_t k = i;;) {
            chain.insert(chain.end(), all.begin() + static_cast<long>(region1 + k * c),
                         all.begin() + static_cast<long>(region1 + (k + 1) * c));
            // The mask removes the first-cluster mark before the number is compared or used as an
            // index. 3FFF, all 14 bits set, ends the chain.
            uint16_t next = static_cast<uint16_t>(Le(all, 481 + 2 * n + 2 * k, 2)) & 0x3FFF;
            if (next == 0x3FFF) break;
            // A link outside region 1 stops the test here, before the next turn would copy from
            // beyond the buffer.
            ASSERT_LT(next, 22528 / c);
            k = next;
        }
        // A file's first cluster opens with a 17-byte head: bytes 4 to 7 hold the content size, 8
        // and 9 the id, 10 to 13 the number of its own first cluster, and 15 the length of the
        // name. The name and then the content follow.
        EXPECT_EQ(Le(chain, 0, 4), 1u);
        EXPECT_EQ(Le(chain, 10, 4), i);
        EXPECT_EQ(chain[14], 0x5A);
        uint32_t size = Le(chain, 4, 4);
        size_t name = chain[15];
        // The sizes come from the card's bytes, so they are held against the collected chain
        // before the slice below is taken. The chain is usually longer than the content because it
        // consists of whole clusters.
        ASSERT_GE(chain.size(), 17 + name + size);
        files[static_cast<uint16_t>(Le(chain, 8, 2))] =
            Bytes(chain.begin() + 17 + static_cast<long>(name), chain.begin() + 17 + static_cast<long>(name + size));
    }
    // The count is checked before the lookups by id, since indexing a map with an absent key adds
    // an empty entry.
    ASSERT_EQ(files.size(), 2u);
    const Bytes& info = files[0xF001];
    ASSERT_EQ(info.size(), 56u);
    EXPECT_EQ(info[0], 1);
    EXPECT_EQ(std::string(info.begin() + 4, info.begin() + 16), "PLXCertKeyII");
    EXPECT_EQ(info[40], 4);
    EXPECT_EQ(Le(info, 44, 4), 0x0088040Du);
    EXPECT_EQ(info[52], 20);
    EXPECT_EQ(info[53], 6);
    EXPECT_EQ(files[0xF002], Bytes(448, 0));
    // F001 takes 2 clusters (17 + 56 bytes), F002 8 (17 + 448): bits 0..9.
    EXPECT_EQ(Bytes(all.begin() + 481, all.begin() + 483), H("FF03"));

    // Another geometry: 128-byte clusters, 2 key numbers.
    ASSERT_EQ(vt.Fault("format", "cluster=128,keys=2,n=32,a=512,r1=16384,r2=4096"), "");
    // The header must show the new numbers, and the card must act on them: with 2 key numbers,
    // file 8002 no longer exists, and with r2=4096 the data file ends at 4096 instead of 3072.
    h = ReadFile(0x1C4D, 160);
    EXPECT_EQ(Le(h, 69, 2), 128u);
    EXPECT_EQ(h[57], 2);
    EXPECT_EQ(Select(0x8002), 0x6A82);
    ASSERT_EQ(Select(0x1000), 0x9000);
    EXPECT_EQ(Read(4095, 1).sw, 0x9000);
    EXPECT_EQ(Read(4096, 1).sw, 0x6B00);
    EXPECT_NE(vt.Fault("format", "cluster=100"), "") << "not a power of two";
    EXPECT_NE(vt.Fault("format", "r1=64000"), "") << "the header file passes 64 KiB";
}

TEST_F(Fat, RawWriteGivesHostileHeaders) {
    ASSERT_EQ(vt.Fault("format"), "");
    ASSERT_EQ(vt.Fault("file-write", "1C4D:69:0001"), "");  // cluster size 256
    // The bytes 00 01 read as 0x0100 with the low byte first. The raw write changes the field
    // without laying the file out again, so the header can disagree with the real clusters.
    Bytes h = ReadFile(0x1C4D, 71);
    EXPECT_EQ(Bytes(h.begin() + 69, h.end()), H("0001"));
    ASSERT_EQ(vt.Fault("file-write", "ABCD:10:EEFF"), "");  // a new file of 12 bytes
    Bytes f = ReadFile(0xABCD, 12);
    // The write starts at offset 10 of a file that did not exist, so the ten bytes before it are
    // filled with zeros.
    EXPECT_EQ(f, Cat({Bytes(10, 0), H("EEFF")}));
    // Two bytes at 65535 would end at 65537, past 64 KiB.
    EXPECT_NE(vt.Fault("file-write", "ABCD:65535:0102"), "");
    EXPECT_NE(vt.Fault("file-write", "nothex"), "");
}

// Every file, whatever digits its id has: the header file 1C4D was once
// missing from the state, and a restarted card had a blank header.
TEST_F(Fat, FilesWithLetteredIdsSurviveRestart) {
    constexpr uint16_t kHeaderFile = 0x1C4D;
    ASSERT_EQ(vt.Fault("file-write", "ABCD:0:C0FFEE"), "");
    ASSERT_EQ(Select(kHeaderFile), 0x9000);
    // This file is changed by a card command and ABCD by a setting, so both ways of writing are
    // carried over the restart.
    ASSERT_EQ(Update(16, H("5AA55AA5")), 0x9000);
    const Bytes header = Read(0, 64).data;
    // The length is required here so that the comparison after the restart cannot pass on two
    // empty reads.
    ASSERT_EQ(header.size(), 64u);
    vt.Restart();
    ASSERT_EQ(Select(kHeaderFile), 0x9000);
    EXPECT_EQ(Read(0, 64).data, header);
    EXPECT_EQ(Bytes(header.begin() + 16, header.begin() + 20), H("5AA55AA5"));
    ASSERT_EQ(Select(0xABCD), 0x9000);
    EXPECT_EQ(Read(0, 3).data, H("C0FFEE"));
}

TEST_F(Fat, StateSurvivesRestartAndKill) {
    ASSERT_EQ(Select(0x5555), 0x9000);
    ASSERT_EQ(Update(512, H("0102030405")), 0x9000);
    ASSERT_EQ(vt.Fault("cos-version", "0x0210"), "");
    vt.Restart();
    ASSERT_EQ(Select(0x5555), 0x9000);
    EXPECT_EQ(Read(512, 5).data, H("0102030405"));
    EXPECT_EQ(Info(H("BD020201")).data, H("BD02 0210"));
    EXPECT_EQ(Cmd(Cat({H("80330000 0C BB0A"), Bytes(10, 0)})).data.size(), 12u);

    // kill -9 in the middle of a slow state write: the old or the new bytes.
    ASSERT_EQ(vt.Fault("slow-write", "3000"), "");
    // The offset 0x0200 travels in the two parameter bytes, and 00 0005 is the extended length
    // form. These are the same five bytes that were written before, at offset 512.
    Bytes apdu = Cat({H("80D6 0200 00 0005"), H("A1A2A3A4A5")});
    // A CCID transfer block is built by hand: 6F, a 4-byte length, then slot 0, sequence 9 and
    // three zeros, which make the 10-byte header.
    Bytes msg = Cat({{0x6F}, Vtoken::Le32(static_cast<uint32_t>(apdu.size())), {0, 9, 0, 0, 0}, apdu});
    // The request runs in its own thread because it waits for the slowed write, while this thread
    // has to find the moment to kill the server. Until the join, this thread leaves the shared
    // connection alone.
    std::thread writer([&] {
        vt.Request(0x21, Cat({Vtoken::Le32(vt.handle), {0x01}, Vtoken::Le32(static_cast<uint32_t>(msg.size())),
                              Vtoken::Le32(5000), msg}));
    });
    bool seen = false;  // the temporary state file exists: the write is under way
    // Up to 500 looks, 10 ms apart, give the write about 5 seconds to begin. A directory that
    // cannot be opened counts as nothing seen in that turn.
    for (int i = 0; i < 500 && !seen; i++) {
        DIR* d = opendir(vt.state.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strncmp(e->d_name, ".tmp-", 5) == 0) seen = true;
        if (d) closedir(d);
        usleep(10000);
    }
    EXPECT_TRUE(seen);
    // The order matters. Killing first breaks the connection and so frees the writer; joining
    // first would let the write finish and the test would prove nothing. The dead process is then
    // reaped and the old socket path removed, since a new server could not bind to a path that
    // still exists.
    kill(vt.server, SIGKILL);
    writer.join();
    waitpid(vt.server, nullptr, 0);
    vt.server = -1;
    close(vt.fd);
    unlink(vt.socketPath.c_str());
    vt.Start();
    ASSERT_TRUE(vt.InsertCcid(vt.serial));
    ASSERT_EQ(Select(0x5555), 0x9000);
    Bytes back = Read(512, 5).data;
    // Two outcomes are accepted because the kill may fall before or after the new file takes the
    // old one's place. A mixture of old and new bytes, or an empty read, fails.
    EXPECT_TRUE(back == H("0102030405") || back == H("A1A2A3A4A5"));
    EXPECT_EQ(Info(H("BD020201")).data, H("BD02 0210"));
}

// ---- PINs and device authentication, proofs built here with OpenSSL

TEST_F(FatPin, VerifyCountsDownAndBlocks) {
    const Bytes user = FatPinKey("11112222", serial), wrong = FatPinKey("11112223", serial);
    EXPECT_EQ(Sw(H("808200010811223344556677 88")), 0x6985) << "no challenge";
    EXPECT_EQ(Verify(1, user), 0x9000);
    // The high digit is the maximum number of tries and the low digit those left: after one wrong
    // proof it becomes 65, and a right one brings it back to 66.
    EXPECT_EQ(Counters(1), 0x66);
    EXPECT_EQ(Verify(1, wrong), 0x63C5);
    EXPECT_EQ(Counters(1), 0x65);
    EXPECT_EQ(Verify(1, user), 0x9000) << "a right proof restores the maximum";
    EXPECT_EQ(Counters(1), 0x66);
    // Six wrong proofs run from 63C5 down to 63C0. The last of them still gets a count as its
    // answer; 6983 begins with the next proof, right or wrong.
    for (int left = 5; left >= 0; left--) EXPECT_EQ(Verify(1, wrong), 0x63C0 | left);
    EXPECT_EQ(Verify(1, wrong), 0x6983);
    EXPECT_EQ(Verify(1, user), 0x6983) << "blocked";
    EXPECT_EQ(Verify(3, FatPinKey("99998888", serial)), 0x9000) << "the SO PIN is reference 3";
    // A challenge serves one proof.
    Bytes r = Challenge(16);
    // The proof has two steps: the second half of the challenge and its complement, enciphered
    // under the PIN key, give a 16-byte session key, and that key enciphers the first half. The
    // fixture's Verify is not used because the same proof has to be sent twice.
    Bytes sk = Des3(true, user, Cat({Bytes(r.begin() + 8, r.end()), Not(Bytes(r.begin() + 8, r.end()))}));
    Bytes proof = Cat({H("8082000308"), Des3(true, sk, Bytes(r.begin(), r.begin() + 8))});
    // The user's key is tried against reference 3, so it is a wrong proof for the SO PIN and
    // leaves 5 tries. Even this failure uses up the challenge, so the repeat gets 6985 and no
    // further try is lost.
    EXPECT_EQ(Sw(proof), 0x63C5);
    EXPECT_EQ(Sw(proof), 0x6985);
    // Reference 2: SM4 over R and 16 host bytes, under the 16-byte device key.
    const Bytes deviceKey = Str("1234567812345678");
    r = Challenge(16);
    EXPECT_EQ(Sw(Cat({H("8082000220"), Sm4Ecb(true, deviceKey, Cat({r, Bytes(16, 0x5A)}))})), 0x9000);
    r = Challenge(16);
    // The key and the challenge are right but stand in the wrong order: R must be the first 16
    // bytes, and a block of zeros there is refused.
    EXPECT_EQ(Sw(Cat({H("8082000220"), Sm4Ecb(true, deviceKey, Cat({Bytes(16, 0), r}))})), 0x63C5);
    // Refused proofs count as well. There is 1 without a challenge, 3 before the loop, 6 in it, 2
    // while blocked, 1 for the SO PIN, 2 that share a challenge and 2 for reference 2, which makes
    // 17.
    EXPECT_EQ(vt.Counter("plain_secrets"), 17) << "every proof came outside the secure channel";
}

TEST_F(FatPin, ChangeAndUnblock) {
    const Bytes user = FatPinKey("11112222", serial), fresh = FatPinKey("55556666", serial);
    const Bytes so = FatPinKey("99998888", serial);
    uint8_t state = 0xFF;
    EXPECT_EQ(Counters(1, &state), 0x66);
    EXPECT_EQ(state, 0) << "still the initial PIN";
    // The old key is right here and the MAC alone is spoilt, yet a try is lost. The good change
    // that follows puts the counter back to 66 and turns the state from 0 to 1.
    EXPECT_EQ(Change(1, user, fresh, true), 0x63C5) << "a wrong MAC counts as a wrong PIN";
    EXPECT_EQ(Change(1, user, fresh), 0x9000);
    EXPECT_EQ(Counters(1, &state), 0x66);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Verify(1, user), 0x63C5);
    EXPECT_EQ(Verify(1, fresh), 0x9000);
    // Block it, then unblock with the SO PIN and a new user PIN.
    for (int i = 0; i < 6; i++) Verify(1, user);
    // The six wrong proofs used up the tries, so even the right PIN is refused now. That makes the
    // unblock below do real work.
    EXPECT_EQ(Verify(1, fresh), 0x6983);
    const Bytes third = FatPinKey("13572468", serial);
    Bytes r = Challenge(16);
    // In the unblock the new key is enciphered directly under the SO key, with no session key
    // between them. The challenge enters through the MAC, so 16 bytes of cryptogram and 4 of MAC
    // give the length 14 hex.
    Bytes c = Des3(true, so, third);
    EXPECT_EQ(Sw(Cat({H("802C838114"), c, Retail4(so, Bytes(r.begin(), r.begin() + 8), c)})), 0x9000);
    EXPECT_EQ(Counters(1), 0x66);
    EXPECT_EQ(Verify(1, third), 0x9000);
    // A wrong unblock MAC counts the SO PIN down.
    r = Challenge(16);
    // The cryptogram is unchanged, but the MAC starts from the second half of the challenge
    // instead of the first. The user PIN is not touched; it is the SO counter that drops.
    EXPECT_EQ(Sw(Cat({H("802C838114"), c, Retail4(so, Bytes(r.begin() + 8, r.end()), c)})), 0x63C5);
    EXPECT_EQ(Counters(3), 0x65);
    // The SO PIN changes under its own reference; all of it survives a restart.
    const Bytes so2 = FatPinKey("24681357", serial);
    EXPECT_EQ(Change(3, so, so2), 0x9000);
    vt.Restart();
    EXPECT_EQ(Verify(1, third), 0x9000);
    EXPECT_EQ(Verify(3, so2), 0x9000);
    // The SO counter stood at 65 before its change, so 66 shows that the lost try was restored,
    // and the state 1 shows that the change was kept over the restart.
    EXPECT_EQ(Counters(3, &state), 0x66);
    EXPECT_EQ(state, 1);
}

// 80 3B: the remote-authentication parameters give the challenge, and the
// remote change carries the 80 24 cryptogram over it in C1.
TEST_F(FatPin, RemoteChangeOverTheRemoteParameters) {
    const Bytes user = FatPinKey("11112222", serial), fresh = FatPinKey("55556666", serial);
    auto params = [&] {
        Answer a = Cmd(H("803B000010"));
        EXPECT_EQ(a.sw, 0x9000);
        EXPECT_EQ(a.data.size(), 16u);
        return a.data;
    };
    // This is the ordinary change cryptogram: the session key comes from r and its complement
    // under the old key, and enciphers the new key. With a 16-byte e and a 4-byte MAC it has 20
    // bytes, the 14 hex seen in the C1 items.
    auto cryptogram = [](const Bytes& oldKey, const Bytes& newKey, const Bytes& r) {
        Bytes sk = Des3(true, oldKey, Cat({r, Not(r)}));
        Bytes e = Des3(true, sk, newKey);
        return Cat({e, Retail4(sk, r, e)});
    };
    auto remote = [](uint8_t p1, const Bytes& data) {
        return Cat({H("803B"), {p1, 0x01, static_cast<uint8_t>(data.size())}, data});
    };
    // An item is a tag byte, a 2-byte length and the contents. The authorisation C0 has to come
    // first and the cryptogram C1 second.
    auto items = [](const Bytes& auth, const Bytes& c) {
        return Cat({{0xC0}, B16(static_cast<unsigned>(auth.size())), auth, {0xC1}, B16(static_cast<unsigned>(c.size())),
                    c});
    };
    EXPECT_EQ(Sw(H("803B000007")), 0x6700) << "fewer than 8 bytes";
    // The card's reading of the items, each refused before any check.
    auto challenge = [&] {
        const Bytes p = params();
        return Bytes(p.begin(), p.begin() + 8);
    };
    Bytes r = challenge();
    const Bytes good = cryptogram(user, fresh, r);
    const struct {
        const char* name;
        Bytes apdu;
        uint16_t sw;
    } refused[] = {
        {"C1 before C0", remote(1, Cat({H("C10014"), good, H("C00001AA")})), 0x6A80},
        {"no authorisation", remote(1, items({}, good)), 0x6A80},
        {"a byte left over", remote(1, Cat({items(H("AA"), good), H("00")})), 0x6A80},
        {"C1 cut short", remote(1, Cat({H("C00001AA C10014"), Bytes(good.begin(), good.begin() + 10)})), 0x6A80},
        {"another P1", remote(3, items(H("AA"), good)), 0x6A86},
    };
    // One challenge serves the whole table because these refusals come before the cryptogram is
    // looked at. They cost no tries either: the wrong old PIN that follows still leaves 5 of 6.
    for (const auto& c : refused) EXPECT_EQ(Sw(c.apdu), c.sw) << c.name;
    // The challenge is the parameters' first 8 bytes; a wrong old PIN counts down.
    r = challenge();
    EXPECT_EQ(Sw(remote(1, items(H("AA"), cryptogram(fresh, fresh, r)))), 0x63C5);
    r = challenge();
    const Bytes apdu = remote(1, items(H("A1A2A3"), cryptogram(user, fresh, r)));
    EXPECT_EQ(Sw(apdu), 0x9000);
    EXPECT_EQ(Sw(apdu), 0x6985) << "the challenge goes with its use";
    EXPECT_EQ(Verify(1, user), 0x63C5);
    EXPECT_EQ(Verify(1, fresh), 0x9000);
}

TEST_F(Fat, Command30TakesDataEndingWithItsWord) {
    EXPECT_EQ(Sw(H("8030030005 B1A1A2 0102")), 0x9000);
    EXPECT_EQ(Sw(H("8030030002 0102")), 0x9000);
    // The word 0102 alone is the shortest data accepted; one byte cannot hold it and is a length
    // error.
    EXPECT_EQ(Sw(H("8030030001 01")), 0x6700);
    EXPECT_EQ(Sw(H("8030020002 0102")), 0x6A86);
}

// The PIN forms: one setting of the card, kept across a restart; an
// unknown name is refused.  Proofs here follow PROTOCOL.md's recipes.
TEST_F(FatPin, PinFormsAreASettingKeptAcrossARestart) {
    const Bytes user = FatPinKey("11112222", serial), fresh = FatPinKey("55556666", serial);
    EXPECT_NE(vt.Fault("pin-form", "verify-md5"), "");
    ASSERT_EQ(vt.Fault("pin-form", "verify-sm4"), "");
    // SM4 works on 16-byte blocks, so the 8-byte half is joined with its complement before it is
    // enciphered. The proof becomes 16 bytes long where the standard one has 8.
    auto sm4Proof = [&](const Bytes& key) {
        Bytes r = Challenge(16);
        Bytes hi(r.begin() + 8, r.end()), lo(r.begin(), r.begin() + 8);
        Bytes sk = Sm4Ecb(true, key, Cat({hi, Not(hi)}));
        return Sw(Cat({H("8082000110"), Sm4Ecb(true, sk, Cat({lo, Not(lo)}))}));
    };
    EXPECT_EQ(sm4Proof(user), 0x9000);
    EXPECT_EQ(Verify(1, user), 0x6700) << "the standard proof is of another length";
    vt.Restart();
    // 63C5 leaves 5 tries of 6, so the proof of the wrong length sent before the restart was not
    // charged as a wrong PIN.
    EXPECT_EQ(sm4Proof(FatPinKey("11112223", serial)), 0x63C5);
    EXPECT_EQ(sm4Proof(user), 0x9000) << "the form was kept";

    // The SM3 change form: the digest behind the new key must match it.
    ASSERT_EQ(vt.Fault("pin-form", "change-sm4-sm3"), "");
    // The 16-byte key and its 32-byte SM3 digest are enciphered together to 48 bytes. The MAC is
    // the first 4 bytes of the last CBC block over that text padded with 80 and zeros, starting
    // from r and 8 zeros. 48 + 4 = 52 is the length 34 hex.
    auto sm3Change = [&](const Bytes& oldKey, const Bytes& newKey, bool spoil) {
        Bytes r = Challenge(8);
        Bytes sk = Sm4Ecb(true, oldKey, Cat({r, Not(r)}));
        Bytes digest = Sm3(newKey);
        // The digest is spoilt before enciphering, so the MAC still matches and the digest check
        // alone can refuse the change.
        if (spoil) digest[0] ^= 1;
        Bytes e = Sm4Ecb(true, sk, Cat({newKey, digest}));
        Bytes padded = Cat({e, H("80"), Bytes(15, 0)});
        Bytes chain = Cipher(EVP_sm4_cbc(), true, sk, padded, Cat({r, Bytes(8, 0)}));
        return Sw(Cat({H("8024000134"), e, Bytes(chain.end() - 16, chain.end() - 12)}));
    };
    EXPECT_EQ(sm3Change(user, fresh, true), 0x63C5) << "a digest that does not match";
    EXPECT_EQ(sm3Change(user, fresh, false), 0x9000);
    ASSERT_EQ(vt.Fault("pin-form", "standard"), "");
    // The PIN was changed under the SM3 form and is proved here in the standard one: the forms
    // alter how a proof is built, not the stored key.
    EXPECT_EQ(Verify(1, fresh), 0x9000);
}

// The remote unblock and format under the issuer's SM2 signature over the
// challenge and the card serial, signed here with OpenSSL; every refusal
// changes nothing.
TEST_F(FatPin, RemoteCommandsUnderTheIssuersSignature) {
    EVP_PKEY* issuer = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(issuer, nullptr);
    Bytes point(65);
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(issuer, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n), 1);
    auto sign = [&](const Bytes& r) {
        const Bytes m = Cat({r, serial});
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(issuer, nullptr);
        // The signer's id is set before the signing starts because SM2 hashes a value derived from
        // the id and the public key ahead of the message. A different id would give a signature
        // the card refuses.
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        Bytes der(80);
        size_t len = der.size();
        EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, issuer);
        EVP_DigestSign(md, der.data(), &len, m.data(), m.size());
        EVP_MD_CTX_free(md);
        // Attaching a key context to a digest context leaves its ownership with the caller, so it
        // is freed separately, after the digest context that refers to it.
        EVP_PKEY_CTX_free(pctx);
        const uint8_t* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
        Bytes rs(64);
        // OpenSSL gives a DER signature, while the card takes r and s as 32 bytes each. The padded
        // conversion keeps leading zeros; without it a short r would shift s.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return rs;
    };
    const Bytes def = FatPinKey("47203958", serial), fresh = FatPinKey("24682468", serial);
    // The data is 3 + 64 bytes of signature item and 3 + 20 of cryptogram item, 90 in all. Here
    // the default user key serves as the old key for both cipher and MAC, and spoilMac damages the
    // MAC while leaving the signature good.
    auto unblock = [&](uint8_t code, const Bytes& rs, const Bytes& r, bool spoilMac) {
        Bytes c = Des3(true, def, fresh), mac = Retail4(def, Bytes(r.begin(), r.begin() + 8), c);
        if (spoilMac) mac[0] ^= 1;
        Bytes data = Cat({H("C00040"), rs, H("C10014"), c, mac});
        return Sw(Cat({H("802C01"), {code, static_cast<uint8_t>(data.size())}, data}));
    };
    // The two items are read first: out of order, cut short, left over or
    // a C1 that is no 20-byte C || MAC is refused (6A80) before anything else.
    const Bytes c0 = Cat({H("C00040"), Bytes(64, 0x22)}), c1 = Cat({H("C10014"), Bytes(20, 0x11)});
    const struct {
        const char* name;
        Bytes data;
    } framing[] = {
        {"C1 before C0", Cat({c1, c0})},
        {"a byte left over", Cat({c0, c1, H("00")})},
        {"C1 of 19 bytes", Cat({c0, H("C10013"), Bytes(19, 0x11)})},
        {"C1 cut short", Cat({c0, H("C10014"), Bytes(10, 0x11)})},
    };
    for (const auto& f : framing)
        EXPECT_EQ(Sw(Cat({H("802C0106"), {static_cast<uint8_t>(f.data.size())}, f.data})), 0x6A80) << f.name;
    Bytes r = Challenge(16);
    EXPECT_EQ(unblock(6, sign(r), r, false), 0x6A88) << "no issuer key";
    EXPECT_NE(vt.Fault("remote-issuer-key", "0102"), "");
    // The exported point starts with the format byte 04 of an uncompressed point; the card wants
    // the 64 bytes of X and Y behind it.
    ASSERT_EQ(vt.Fault("remote-issuer-key", testhex::ToHex(Bytes(point.begin() + 1, point.end()))), "");
    EXPECT_EQ(unblock(5, sign(r), r, false), 0x6A86) << "a code the issuer does not sign with";
    // The same challenge has served since the missing-key case, as neither that refusal nor the
    // bad code used it up. The failed signature check does, so the correct signature on the next
    // line comes too late.
    EXPECT_EQ(unblock(6, sign(Bytes(16, 0)), r, false), 0x6982) << "a signature over something else";
    EXPECT_EQ(unblock(6, sign(r), r, false), 0x6985) << "the challenge served one command";
    r = Challenge(16);
    // The signature is good this time, so the check of the MAC is reached. It answers 6988, and
    // the old PIN still works afterwards.
    EXPECT_EQ(unblock(6, sign(r), r, true), 0x6988);
    EXPECT_EQ(Verify(1, FatPinKey("11112222", serial)), 0x9000) << "nothing changed";
    r = Challenge(16);
    EXPECT_EQ(unblock(6, sign(r), r, false), 0x9000);
    EXPECT_EQ(Verify(1, fresh), 0x9000);
    EXPECT_EQ(Counters(3), 0x66) << "the SO PIN was not involved";

    // The remote format: item 88 3E5F, the code and the signature.
    r = Challenge(16);
    Bytes rs = sign(r);
    // 44 hex is 68: two bytes of item number, the code, 64 of signature and one too many. The
    // right length is 43 hex, 67.
    EXPECT_EQ(Info(Cat({H("8844 3E5F 06"), rs, H("00")})).sw, 0x6700);
    rs[5] ^= 1;
    EXPECT_EQ(Info(Cat({H("8843 3E5F 06"), rs})).sw, 0x6982);
    EXPECT_EQ(Verify(1, fresh), 0x9000) << "not formatted";
    r = Challenge(16);
    EXPECT_EQ(Info(Cat({H("8843 3E5F 06"), sign(r)})).sw, 0x9000);
    EXPECT_EQ(Verify(1, def), 0x9000) << "formatted: the default PINs";
    EVP_PKEY_free(issuer);
}

TEST_F(FatPin, DeviceAuthenticationAndKeyWrites) {
    Bytes devKey = H("3A91C5E7240B6DF8193E5A7C2B604D8F");
    // The same key write is sent before and after the authentication, so the two answers differ by
    // that alone. It replaces the device key with sixteen bytes of 42.
    EXPECT_EQ(Sw(Cat({H("80120008 10"), Bytes(16, 0x42)})), 0x6982) << "device authentication first";
    Bytes r = Challenge(8);
    EXPECT_EQ(Sw(Cat({H("0082000410"), Sm4Ecb(true, devKey, Cat({r, Bytes(8, 0)}))})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("80120008 10"), Bytes(16, 0x42)})), 0x9000);
    r = Challenge(8);
    // The old device key now fails and the new one passes, which proves the replacement and not
    // just the 9000 of the write.
    EXPECT_EQ(Sw(Cat({H("0082000410"), Sm4Ecb(true, devKey, Cat({r, Bytes(8, 0)}))})), 0x63C5);
    r = Challenge(8);
    EXPECT_EQ(Sw(Cat({H("0082000410"), Sm4Ecb(true, Bytes(16, 0x42), Cat({r, Bytes(8, 0)}))})), 0x9000);

    // External authentication: 3DES-ECB of the challenge under the key.
    const Bytes ext = Str("1234567812345678");
    r = Challenge(8);
    EXPECT_EQ(Info(Cat({H("8608"), Des3(true, ext, r)})).sw, 0x9000);
    r = Challenge(8);
    EXPECT_EQ(Info(Cat({H("8608"), Des3(true, Bytes(16, 1), r)})).sw, 0x6300);

    // MAC-protected key write of key id 0: the external-authentication key.
    const Bytes newExt = H("00112233445566778899AABBCCDDEEFF");
    // The first byte, 23, counts the bytes behind it: 7 of header and 16 of key. The second byte
    // is the key id. With 24 bytes in all the record is three whole DES blocks and needs no
    // padding.
    Bytes record = Cat({{16 + 7, 0, 0x80, 1, 0, 2, 3, 0x11}, newExt});  // 24 bytes
    r = Challenge(4);
    Bytes c = Des3(true, ext, record);
    Bytes head = H("84D40000");
    head.push_back(static_cast<uint8_t>(c.size() + 4));
    // The MAC starts from the 4-byte challenge and four zeros, and covers the command head as well
    // as the cryptogram. The length in the head must therefore already count the 4 MAC bytes, 24 +
    // 4 = 28, before the MAC is computed.
    Bytes mac = Retail4(ext, Cat({r, Bytes(4, 0)}), Cat({head, c}));
    EXPECT_EQ(Sw(Cat({head, c, mac})), 0x9000);
    r = Challenge(8);
    EXPECT_EQ(Info(Cat({H("8608"), Des3(true, newExt, r)})).sw, 0x9000) << "the written key authenticates";
    // Key id 5 under the MD5 of the constant; a wrong MAC is refused.
    ASSERT_EQ(vt.Fault("key-write-constant", "ABCDEFGHI"), "");
    // The MD5 digest is 16 bytes, the size of a two-key triple-DES key, so it is used as the key
    // just as it comes.
    Bytes md5(16);
    unsigned n;
    EVP_Digest("ABCDEFGHI", 9, md5.data(), &n, EVP_md5(), nullptr);
    record = Cat({{16 + 7, 5, 0x80, 1, 0, 2, 3, 0x11}, Bytes(16, 0x77)});
    r = Challenge(4);
    c = Des3(true, md5, record);
    mac = Retail4(md5, Cat({r, Bytes(4, 0)}), Cat({head, c}));
    mac[3] ^= 0x10;
    EXPECT_EQ(Sw(Cat({head, c, mac})), 0x6988);
    r = Challenge(4);
    // The cryptogram is used again because it does not depend on the challenge; the MAC does, and
    // is computed anew.
    mac = Retail4(md5, Cat({r, Bytes(4, 0)}), Cat({head, c}));
    EXPECT_EQ(Sw(Cat({head, c, mac})), 0x9000);
}

// ---- keys: generation, signing (checked by the openssl command line), decryption

TEST_F(FatKey, RsaGenerationSigningAndDecryption) {
    Bytes pub = Gen(0, 16);
    ASSERT_EQ(pub.size(), 4u + 128 + 4);
    // The answer is a 4-byte head, in which 0080 is the modulus length 128, then the modulus and a
    // 4-byte exponent.
    EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 4), H("02 0080 00"));
    EXPECT_EQ(ReadFile(0x8000, pub.size()), pub) << "the public key file holds what the card answered";
    ASSERT_EQ(Select(0x9000), 0x9000);
    EXPECT_EQ(Read(0, 4).sw, 0x6982);
    EVP_PKEY* k = RsaPub(Bytes(pub.begin() + 4, pub.begin() + 132), Bytes(pub.begin() + 132, pub.end()));
    ASSERT_NE(k, nullptr);
    const std::string pem = PemOf(k, vt.dir + "/rsa.pem");
    EVP_PKEY_free(k);

    // SHA-256 (code 1) of a message hashed here; then the card hashes it (0x81).
    const Bytes msg = Str("a message signed by the FAT card");
    Bytes digest(32);
    unsigned n;
    EVP_Digest(msg.data(), msg.size(), digest.data(), &n, EVP_sha256(), nullptr);
    Answer s = Sign(0, 0x01, digest);
    ASSERT_EQ(s.sw, 0x9000);
    ASSERT_EQ(s.data.size(), 128u);
    std::string data = File("msg", msg);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", pem, "-signature", File("sig1", s.data), data}), 0);
    // Code 81 is code 01 with the top bit set: the card is given the message and hashes it itself.
    // The same OpenSSL check must accept both signatures.
    s = Sign(0, 0x81, msg);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", pem, "-signature", File("sig2", s.data), data}), 0);
    EXPECT_EQ(Cmd(H("8038030080")).data, s.data) << "the last signature again";
    s = Sign(0, 0x04, Bytes(16, 0x33));  // MD5's DigestInfo
    ASSERT_EQ(s.sw, 0x9000);
    std::string recovered;
    EXPECT_EQ(Openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", pem, "-in", File("sig3", s.data), "-hexdump"},
                      &recovered),
              0);
    // The recovered block is the DER structure in front of an MD5 digest: its length 20 hex covers
    // 14 bytes of algorithm and 2 + 16 of digest. The dash in the middle is how the hex dump
    // separates its two groups of eight.
    EXPECT_NE(recovered.find("30 20 30 0c 06 08 2a 86-48 86 f7 0d 02 05 05 00"), std::string::npos) << recovered;
    EXPECT_EQ(Sign(0, 0x01, Bytes(31, 1)).sw, 0x6A80) << "a digest of the wrong length";
    EXPECT_EQ(Sign(5, 0x01, digest).sw, 0x6A88) << "an empty key file";

    // Decryption of what openssl enciphers with the public key: the raw
    // block, padding and all (the host removes it).
    std::string cipher = vt.dir + "/cipher";
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", data, "-out", cipher}), 0);
    std::ifstream in(cipher, std::ios::binary);
    // The extra parentheses around the first argument are needed; without them the line would
    // declare a function.
    Bytes c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(c.size(), 128u);
    Answer d = Cmd(Cat({H("808A9000 00"), B16(128), c}));
    EXPECT_EQ(d.sw, 0x9000);
    ASSERT_EQ(d.data.size(), 128u);
    // PKCS#1 v1.5 takes at least 11 bytes of a 128-byte block, which leaves 117. The raw block is
    // then 00 02, filler, a zero just before the message, and the message at the end.
    ASSERT_LT(msg.size(), 117u);
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 2), H("0002"));
    EXPECT_EQ(d.data[128 - msg.size() - 1], 0x00);
    EXPECT_EQ(Bytes(d.data.end() - static_cast<long>(msg.size()), d.data.end()), msg);

    // The key-pair check; the key survives a restart (login does not).
    EXPECT_EQ(Sw(H("8037040004 8000 9000")), 0x9000);
    Gen(1, 16);
    // Public file 8001 belongs to the second pair and private file 9000 to the first. Both hold
    // valid keys, so the refusal comes from the mismatch.
    EXPECT_EQ(Sw(H("8037040004 8001 9000")), 0x6A80);
    vt.Restart();
    // Without a login the restarted card refuses to sign. After the PIN is verified, the signature
    // is checked with the PEM written before the restart, which shows that it is still the same
    // key.
    EXPECT_EQ(Sign(0, 0x01, digest).sw, 0x6982);
    ASSERT_EQ(Verify(1, FatPinKey("11112222", serial)), 0x9000);
    s = Sign(0, 0x01, digest);
    EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", pem, "-signature", File("sig4", s.data), data}), 0);
}

TEST_F(FatKey, Sm2SigningAndDecryptionInPieces) {
    Bytes pub = Gen(2, 1);
    ASSERT_EQ(pub.size(), 68u);
    EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 4), H("00 0100 01"));
    EVP_PKEY* k = Sm2Pub(Bytes(pub.begin() + 4, pub.end()));
    ASSERT_NE(k, nullptr);
    const std::string pem = PemOf(k, vt.dir + "/sm2.pem");
    const Bytes msg = Str("SM2 over Z and the message");
    std::string data = File("msg", msg);
    Answer s = Sign(2, 0x86, msg);  // the card takes SM3(Z || data)
    ASSERT_EQ(s.sw, 0x9000);
    ASSERT_EQ(s.data.size(), 64u);
    // OpenSSL reads a DER signature, so the card's 64 bytes of r and s are converted first. The
    // distid option gives the signer's id that goes into Z; it must equal the one the card uses.
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", pem, "-sigopt", "distid:1234567812345678", "-signature",
                       File("sig", DerSig(s.data.data())), data}),
              0);
    s = Sign(2, 0x06, Bytes(32, 0x5C));  // a digest as it stands
    ASSERT_EQ(s.sw, 0x9000);
    EXPECT_EQ(Sign(2, 0x01, Bytes(32, 0x5C)).sw, 0x6A86) << "an RSA code for an SM2 key";

    // Decryption: C1 || C2 || C3 from OpenSSL's C1 C3 C2.
    Bytes plain(200);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes raw = Sm2Enc(k, plain);
    EVP_PKEY_free(k);
    ASSERT_EQ(raw.size(), 96u + 200);
    // C1 is a 64-byte point and C3 a 32-byte digest, and C2 is as long as the plain text. The card
    // wants the digest last, so that a stream can be checked at its end.
    Bytes c1(raw.begin(), raw.begin() + 64), c3(raw.begin() + 64, raw.begin() + 96), c2(raw.begin() + 96, raw.end());
    Bytes ct = Cat({c1, c2, c3});
    // Whole (kind 3), key reference last.
    Answer d = Cmd(Cat({H("80340300 00"), B16(static_cast<unsigned>(ct.size() + 2)), ct, B16(0x9002)}));
    EXPECT_EQ(d.sw, 0x9000);
    EXPECT_EQ(d.data, plain);
    // In pieces: first 96 + ref, a middle 64, the last 40 + C3.
    d = Cmd(Cat({H("80340100 62"), Bytes(ct.begin(), ct.begin() + 96), B16(0x9002)}));
    // The first piece is 62 hex, 98 bytes: C1 of 64, 32 bytes of C2 and the 2-byte key reference.
    // The card returns the plain text as it goes: 32, 64, 64 and 40 bytes make the 200.
    EXPECT_EQ(d.data, Bytes(plain.begin(), plain.begin() + 32));
    d = Cmd(Cat({H("80340000 40"), Bytes(ct.begin() + 96, ct.begin() + 160)}));
    EXPECT_EQ(d.data, Bytes(plain.begin() + 32, plain.begin() + 96));
    d = Cmd(Cat({H("80340000 40"), Bytes(ct.begin() + 160, ct.begin() + 224)}));
    EXPECT_EQ(d.data, Bytes(plain.begin() + 96, plain.begin() + 160));
    // 48 hex is 72: the last 40 bytes of C2 and the 32 of C3. The whole digest has to be in this
    // piece, as it is the one that is checked.
    d = Cmd(Cat({H("80340200 48"), Bytes(ct.begin() + 224, ct.end())}));
    EXPECT_EQ(d.sw, 0x9000);
    EXPECT_EQ(d.data, Bytes(plain.begin() + 160, plain.end()));
    // A spoilt C3 is refused at the last piece; no stream running then.
    Bytes bad = ct;
    bad.back() ^= 1;
    EXPECT_EQ(Sw(Cat({H("80340300 00"), B16(static_cast<unsigned>(bad.size() + 2)), bad, B16(0x9002)})), 0x6A80);
    EXPECT_EQ(Sw(Cat({H("80340000 40"), Bytes(64, 0)})), 0x6985);
}

TEST_F(FatKey, TemporaryPairsLoginAndRangeWipe) {
    Answer t = Cmd(H("80460301"));
    ASSERT_EQ(t.sw, 0x9000);
    // 4 + 64 bytes of public key and 4 + 32 of private key make 104, which puts the private head
    // at offset 68.
    ASSERT_EQ(t.data.size(), 3u * 32 + 8) << "SM2: public layout, then the private one";
    EXPECT_EQ(Bytes(t.data.begin() + 68, t.data.begin() + 72), H("80 0100 01"));
    t = Cmd(H("80460310"));
    ASSERT_EQ(t.sw, 0x9000);
    // 128 * 7 / 2 + 12 is 460. The public part takes 4 + 128 + 4 = 136, where the private head is
    // looked for, and 324 bytes remain for the private part.
    EXPECT_EQ(t.data.size(), 128u * 7 / 2 + 12);
    EXPECT_EQ(Bytes(t.data.begin() + 136, t.data.begin() + 140), H("85 0080 00"));

    Gen(3, 1);
    ASSERT_EQ(Select(0x5555), 0x9000);
    ASSERT_EQ(Update(0, Bytes(1024, 0xEE)), 0x9000);
    // After the two file ids come pairs of offset and length: 512 bytes from 0 and 16 bytes from
    // 768. The store was filled with EE beforehand, so the 256 untouched bytes between the two
    // ranges can be told from wiped ones.
    EXPECT_EQ(Sw(H("803900000C 8003 9003 0000 0200 0300 0010")), 0x9000);
    EXPECT_EQ(ReadFile(0x8003, 68), Bytes(68, 0));
    Bytes store = ReadFile(0x5555, 1024);
    EXPECT_EQ(Bytes(store.begin(), store.begin() + 512), Bytes(512, 0));
    EXPECT_EQ(Bytes(store.begin() + 512, store.begin() + 768), Bytes(256, 0xEE));
    EXPECT_EQ(Bytes(store.begin() + 768, store.begin() + 784), Bytes(16, 0));
    EXPECT_EQ(Sw(H("8039000008 0000 0000 3FF0 0100")), 0x6A84) << "a range past the unit store";

    // Without the user: no generation, signing, wipe.
    vt.Request(0x41, Vtoken::Text16(vt.serial));
    // Putting the same card back in ends the login but keeps its contents, so 6982 below is about
    // the missing user.
    ASSERT_TRUE(vt.InsertCcid(vt.serial));
    EXPECT_EQ(Sw(H("8046000104 8004 9004")), 0x6982);
    EXPECT_EQ(Sw(H("8039000004 8003 9003")), 0x6982);
}

TEST_F(FatPin, CardFormatsItselfWithANewUserPin) {
    // 88 6B2F: the default geometry and the default PINs.
    ASSERT_EQ(vt.Fault("file-write", "1C4D:151:0000"), "");  // unformatted
    EXPECT_EQ(Info(H("88026B2F")).sw, 0x9000);
    Bytes h = ReadFile(0x1C4D, 153);
    // The mark at offset 151 was zeroed before, so its return shows that the card wrote the header
    // again.
    EXPECT_EQ(Le(h, 151, 2), 0x55AAu);
    EXPECT_EQ(Verify(1, FatPinKey("47203958", serial)), 0x9000);
    // 88 3E5D g <change-PIN command>: formats, then changes the user PIN.
    const Bytes def = FatPinKey("47203958", serial), fresh = FatPinKey("86421357", serial);
    Bytes r = Challenge(8);
    Bytes sk = Des3(true, def, Cat({r, Not(r)}));
    Bytes e = Des3(true, sk, fresh);
    // This is a complete change command of 5 + 20 = 25 bytes, nested in the item below, whose
    // length byte is 25 + 4 = 29. Its old key is the default one, because formatting resets the
    // PIN before the command runs. The challenge was drawn before the format and still has to hold
    // after it.
    Bytes change = Cat({H("8024000114"), e, Retail4(sk, r, e)});
    // 88, g + 4, 3E 5D, g (two bytes), the command of g bytes.
    Bytes item = Cat({{0x88, static_cast<uint8_t>(change.size() + 4)}, H("3E5D"),
                      B16(static_cast<unsigned>(change.size())), change});
    EXPECT_EQ(Info(item).sw, 0x9000);
    // 9000 for the item would not prove that the nested command ran; the default PIN being refused
    // does.
    EXPECT_EQ(Verify(1, def), 0x63C5);
    EXPECT_EQ(Verify(1, fresh), 0x9000);
    // 3E5E needs the device-key PIN.
    EXPECT_EQ(Info(H("88023E5E")).sw, 0x6982);
    r = Challenge(16);
    ASSERT_EQ(Sw(Cat({H("8082000220"), Sm4Ecb(true, Str("1234567812345678"), Cat({r, Bytes(16, 0)}))})), 0x9000);
    EXPECT_EQ(Info(H("88023E5E")).sw, 0x9000);
}

// ---- confirmations, language, hashing, session keys

TEST_F(FatPin, ConfirmationsOnTheKey) {
    const Bytes user = FatPinKey("11112222", serial);
    // The list names instructions in hex: 82 is the PIN proof, 39 the range wipe.
    ASSERT_EQ(vt.Fault("confirm", "82,39"), "");
    EXPECT_EQ(Verify(1, user), 0x9096) << "waits for the user, 6 tries left";
    uint16_t sw = 0;
    ASSERT_EQ(vt.Fault("press", "press"), "");
    // Collect fetches the final status word of the waiting command; the press itself is answered
    // through the setting.
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x9000) << "pressed: the command ran";
    // Busy until the press comes.
    EXPECT_EQ(Verify(1, FatPinKey("00000000", serial)), 0x9096);
    // While the command waits, asking for its answer gives 9060. The wrong proof before it got
    // 9096 just as a right one would, so the host learns nothing about the PIN until the press.
    EXPECT_EQ(vt.Xfr(H("00C0000000")), H("9060"));
    ASSERT_EQ(vt.Fault("press", "press"), "");
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x63C5) << "the proof was wrong all along";
    // Cancel on the key, time-out, and the host's cancel.
    EXPECT_EQ(Verify(1, user), 0x9095);
    ASSERT_EQ(vt.Fault("press", "cancel"), "");
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF8);
    EXPECT_EQ(Verify(1, user), 0x9095);
    ASSERT_EQ(vt.Fault("press", "timeout"), "");
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF9);
    EXPECT_EQ(Verify(1, user), 0x9095);
    EXPECT_EQ(Sw(H("8038020000")), 0x9000) << "the cancel poll";
    vt.Collect(&sw);
    EXPECT_EQ(sw, 0x6FF8);
    EXPECT_EQ(Sw(H("8038020000")), 0x6FFA) << "nothing running";
    // Cancels and time-outs charge no try. The 5 also explains the answers 9095 above, whose last
    // digit is the number of tries left.
    EXPECT_EQ(Counters(1), 0x65) << "only the pressed wrong proof counted";
    // The card's own time-out: 1 second.
    EXPECT_EQ(Sw(H("8038020100")), 0x9000);
    EXPECT_EQ(Verify(1, user), 0x9095);
    // The card's time-out is 1 second and the loop allows about 4, at 10 ms a turn. It ends at the
    // first answer that is not the busy word.
    for (int i = 0; i < 400; i++) {
        Bytes r = vt.Xfr(H("00C0000000"));
        if (r != H("9060")) {
            EXPECT_EQ(r, H("6FF9"));
            break;
        }
        usleep(10000);
    }
    ASSERT_EQ(vt.Fault("confirm", ""), "");
    EXPECT_EQ(Verify(1, user), 0x9000);
}

TEST_F(Fat, LanguageAndCharacterSet) {
    EXPECT_EQ(Cmd(H("8036030300")).data, H("0102"));
    // The third byte picks the action, 02 to set and 03 to read, and the fourth the value. This
    // sets the second value to 3 and the next line the first to 2, which gives 0203.
    EXPECT_EQ(Sw(H("8036020201 03")), 0x9000);
    EXPECT_EQ(Sw(H("8036020101 02")), 0x9000);
    // 07 is not in the list of allowed values, which is read back below as 0102, and the refusal
    // leaves the earlier choice standing.
    EXPECT_EQ(Sw(H("8036020101 07")), 0x6A80);
    EXPECT_EQ(Cmd(H("8036030300")).data, H("0203"));
    EXPECT_EQ(Cmd(H("8036030200")).data, H("010203"));
    EXPECT_EQ(Cmd(H("8036030100")).data, H("0102"));
    vt.Restart();
    EXPECT_EQ(Cmd(H("8036030300")).data, H("0203"));
}

// The buffer has room for the longest digest and is cut to the length OpenSSL reports, so one
// helper serves the whole table of hash kinds.
Bytes Digest(const EVP_MD* md, const Bytes& d) {
    Bytes o(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), o.data(), &n, md, nullptr);
    o.resize(n);
    return o;
}

TEST_F(Fat, CardHashing) {
    const Bytes part1(300, 0x41), part2 = Str("tail");
    struct Case {
        uint8_t code;
        const EVP_MD* md;
    } cases[] = {{0xC1, EVP_sha1()}, {0xC2, EVP_sha256()}, {0xC3, EVP_sha384()},
                 {0xC4, EVP_sha512()}, {0xC5, EVP_sm3()}, {0xC6, EVP_md5()}};
    for (const Case& c : cases) {
        // The start command already carries data, and those three bytes are part of the hash: the
        // expected digest runs over them, the 300 bytes of the update and the tail sent with the
        // final command.
        EXPECT_EQ(Sw(Cat({H("80CC06"), {c.code, 3}, H("5A5A5A")})), 0x9000);
        EXPECT_EQ(Sw(Cat({H("80CC07"), {c.code}, {0}, B16(300), part1})), 0x9000);
        Answer a = Cmd(Cat({H("80CC08"), {c.code}, {0}, B16(4), part2}));
        EXPECT_EQ(a.sw, 0x9000);
        EXPECT_EQ(a.data, Digest(c.md, Cat({H("5A5A5A"), part1, part2}))) << std::hex << int(c.code);
    }
    EXPECT_EQ(Sw(H("80CC08C200")), 0x6985) << "no hash running";
    EXPECT_EQ(Sw(H("80CC06C700")), 0x6A86);
}

// The shared Cipher helper takes the input before the IV; this wrapper puts the IV next to the
// key, as the calls below are written.
Bytes Enc(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
    return Cipher(c, enc, key, in, iv);
}

TEST_F(Fat, SessionKeyCiphers) {
    const Bytes key = H("00112233445566778899AABBCCDDEEFF"), iv = H("0F0E0D0C0B0A09080706050403020100");
    Bytes data(64);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    // SM4-CBC encryption over two updates and a final.
    ASSERT_EQ(Sw(Cat({H("80CC0108 21 02"), key, iv})), 0x9000);
    // The third byte is the step, 01 start, 02 update, 03 final, and the fourth the algorithm. The
    // start data was 1 mode byte, 16 of key and 16 of IV, 21 hex. Comparing the joined pieces with
    // one OpenSSL run shows that the chaining carries over from update to final.
    Answer a1 = Cmd(Cat({H("80CC0208 00"), B16(32), Bytes(data.begin(), data.begin() + 32)}));
    Answer a2 = Cmd(Cat({H("80CC0308 00"), B16(32), Bytes(data.begin() + 32, data.end())}));
    EXPECT_EQ(Cat({a1.data, a2.data}), Enc(EVP_sm4_cbc(), true, key, iv, data));
    // AES-128 ECB decryption.
    Bytes ct = Enc(EVP_aes_128_ecb(), true, key, {}, data);
    ASSERT_EQ(Sw(Cat({H("80CC0105 11 01"), key})), 0x9000);
    EXPECT_EQ(Cmd(Cat({H("80CC0305 00"), B16(64), ct})).data, data);
    // Single DES and three-key triple DES, ECB.
    const Bytes k8(key.begin(), key.begin() + 8), k24 = Cat({key, k8});
    ASSERT_EQ(Sw(Cat({H("80CC0101 09 00"), k8})), 0x9000);
    // The expected value uses two-key triple DES with both halves equal: enciphering, deciphering
    // and enciphering with one key leaves a single DES.
    EXPECT_EQ(Cmd(Cat({H("80CC0301 00"), B16(16), Bytes(data.begin(), data.begin() + 16)})).data,
              Enc(EVP_des_ede_ecb(), true, Cat({k8, k8}), {}, Bytes(data.begin(), data.begin() + 16)));
    ASSERT_EQ(Sw(Cat({H("80CC0102 19 00"), k24})), 0x9000);
    EXPECT_EQ(Cmd(Cat({H("80CC0302 00"), B16(16), Bytes(data.begin(), data.begin() + 16)})).data,
              Enc(EVP_des_ede3_ecb(), true, k24, {}, Bytes(data.begin(), data.begin() + 16)));
    // A MAC: the last CBC block (SM4, zero IV).
    ASSERT_EQ(Sw(Cat({H("80CC0108 11 04"), key})), 0x9000);
    // In MAC mode an update returns just its status, and the final command returns one block
    // whatever the length. No IV was given at the start, so the expected chain begins from zeros.
    EXPECT_EQ(Sw(Cat({H("80CC0208 00"), B16(16), Bytes(data.begin(), data.begin() + 16)})), 0x9000);
    Answer mac = Cmd(Cat({H("80CC0308 00"), B16(48), Bytes(data.begin() + 16, data.end())}));
    Bytes full = Enc(EVP_sm4_cbc(), true, key, Bytes(16, 0), data);
    EXPECT_EQ(mac.data, Bytes(full.end() - 16, full.end()));
    // Whole blocks only; another algorithm than the running one; no card keys.
    ASSERT_EQ(Sw(Cat({H("80CC0108 11 00"), key})), 0x9000);
    EXPECT_EQ(Sw(Cat({H("80CC0205 00"), B16(16), Bytes(16, 0)})), 0x6985);
    EXPECT_EQ(Sw(Cat({H("80CC0208 00"), B16(15), Bytes(15, 0)})), 0x6700);
    EXPECT_EQ(Sw(H("80CC0408 02 00 01")), 0x6A88) << "no card-held key but the agreed one (FF)";
    EXPECT_EQ(Sw(Cat({H("80CC0103 11 00"), key})), 0x6A80) << "the external ciphers";
    // Seven start commands carried a key: CBC, AES, single DES, triple DES, the MAC, the one for
    // the block checks and the refused algorithm 03. The start that names a card-held key by
    // reference carries none and is not counted.
    EXPECT_EQ(vt.Counter("plain_secrets"), 7) << "every key came outside the secure channel, the refused one too";
}

TEST_F(FatKey, DeviceSignaturesOverFreshDeviceData) {
    Bytes pub = Gen(6, 1);
    EVP_PKEY* k = Sm2Pub(Bytes(pub.begin() + 4, pub.end()));
    ASSERT_NE(k, nullptr);
    const std::string pem = PemOf(k, vt.dir + "/dev.pem");
    EVP_PKEY_free(k);
    EXPECT_EQ(Sw(H("80470001 03 8006 06")), 0x6985) << "no device data yet";
    Answer dd = Info(H("FA0101"));
    ASSERT_EQ(dd.sw, 0x9000);
    ASSERT_EQ(dd.data.size(), 28u);
    EXPECT_EQ(Bytes(dd.data.begin(), dd.data.begin() + 12), H("3A59 D015 0102030405060708"));
    EXPECT_NE(Info(H("FA0101")).data, dd.data) << "fresh each time";
    // The device data is fetched again because the signature covers the latest answer, and the
    // comparison above has already replaced the first one.
    dd = Info(H("FA0101"));
    Answer s = Cmd(H("80470001 03 8006 06"));
    ASSERT_EQ(s.sw, 0x9000);
    ASSERT_EQ(s.data.size(), 64u);
    // OpenSSL is given all 28 bytes as the message. The signature would not verify if the card
    // signed other data or an earlier answer.
    EXPECT_EQ(Openssl({"dgst", "-sm3", "-verify", pem, "-sigopt", "distid:1234567812345678", "-signature",
                       File("devsig", DerSig(s.data.data())), File("devdata", dd.data)}),
              0);
    EXPECT_EQ(Sw(H("80470000 03 8006 01")), 0x6A80) << "an RSA request for an SM2 key";
    EXPECT_EQ(Sw(H("80470001 03 8007 06")), 0x6A88) << "no key there";
}

// The card plays both sides of an SM2 agreement with two of its keys; both
// sides must land on the same key at reference FF.  (The agreement code is
// the GM card's, which the host library's own agreement checks.)
TEST_F(FatKey, Sm2AgreementGivesTheSameKeyToBothSides) {
    Bytes sponsor = Gen(4, 1), responder = Gen(5, 1);
    const Bytes sp(sponsor.begin() + 4, sponsor.end()), rp(responder.begin() + 4, responder.end());
    const Bytes idA = Str("sponsor@example"), idB = Str("responder@example");
    // The sponsor's step names its private file and its own id. The answer is a 4-byte head and
    // the 64-byte temporary public point, which goes on to the other side.
    Answer t1 = Cmd(Cat({H("80830008"), {static_cast<uint8_t>(2 + idA.size())}, B16(0x9004), idA}));
    ASSERT_EQ(t1.sw, 0x9000);
    ASSERT_EQ(t1.data.size(), 68u);
    const Bytes tA(t1.data.begin() + 4, t1.data.end());
    // The responder gets everything in one command: its private file, its own id, the sponsor's
    // lasting and temporary points, and the sponsor's id.
    Bytes body = Cat({H("C002"), B16(0x9005), {0xC1, static_cast<uint8_t>(idB.size())}, idB, H("C240"), sp, H("C340"), tA,
                      {0xC4, static_cast<uint8_t>(idA.size())}, idA});
    Answer t2 = Cmd(Cat({H("80850008"), {static_cast<uint8_t>(body.size())}, body}));
    ASSERT_EQ(t2.sw, 0x9000);
    const Bytes tB(t2.data.begin() + 4, t2.data.end());
    const Bytes block(16, 0x3C);
    // The agreed key is not handed out, so it is compared by its effect: a fixed block is
    // enciphered under reference FF, and equal results mean equal keys.
    auto encipher = [&]() {
        EXPECT_EQ(Sw(H("80CC0408 02 00 FF")), 0x9000);
        return Cmd(Cat({H("80CC0308 00"), B16(16), block})).data;
    };
    // This has to be taken before the sponsor's step, since both sides leave their key at the same
    // reference.
    const Bytes byResponder = encipher();
    body = Cat({{0xC0, static_cast<uint8_t>(idB.size())}, idB, H("C140"), rp, H("C240"), tB});
    EXPECT_EQ(Sw(Cat({H("80870000"), {static_cast<uint8_t>(body.size())}, body})), 0x9000);
    const Bytes bySponsor = encipher();
    ASSERT_EQ(bySponsor.size(), 16u);
    EXPECT_EQ(bySponsor, byResponder);
    EXPECT_EQ(Sw(Cat({H("80870000"), {static_cast<uint8_t>(body.size())}, body})), 0x6985) << "one use";
    EXPECT_EQ(Sw(H("80CC0405 02 00 FF")), 0x6A88) << "the agreed key is an SM4 key";
}

// ---- HID framing A, byte for byte

class FatHid : public Fat {
protected:
    void SetUp() override { ASSERT_TRUE(vt.InsertFat(1, 0xD022)); }

    static size_t ReportSize(unsigned id) {
        // Report sizes grow in steps of 8, 64, 128 and 256, and the constants make the ranges
        // join: id 34 is 272 bytes, 35 is 336, 39 is 656 and 43 is 1296.
        return id <= 34 ? 8 * id : id <= 38 ? 64 * id - 1904 : id <= 42 ? 128 * id - 4336 : 256 * id - 9712;
    }
    // Sends one frame in the smallest report that holds it.
    int32_t SendFrame(uint8_t type, const Bytes& payload) {
        // The search adds 3 for the id, padding and type bytes. A payload of 13 needs 16 and gets
        // report 2 with no padding; one of 2 gets report 1 with 3 bytes of padding, and the second
        // byte tells the receiver how many to drop.
        unsigned id = 1;
        while (ReportSize(id) < payload.size() + 3) id++;
        Bytes f(ReportSize(id), 0);
        f[0] = static_cast<uint8_t>(id);
        f[1] = static_cast<uint8_t>(f.size() - payload.size() - 3);
        f[2] = type;
        std::copy(payload.begin(), payload.end(), f.begin() + 3);
        int32_t st;
        // This is the HID SET_REPORT request: 03 in the high byte of the value means a feature
        // report and the low byte is its id. ReadReport uses the matching GET_REPORT.
        vt.Control(0x21, 0x09, static_cast<uint16_t>(0x0300 | id), static_cast<uint16_t>(f.size()), f, &st);
        return st;
    }
    // The id says how much the host is ready to take. The answer may come in a smaller report, so
    // callers ask for 51 when they want it whole and read the real id from the first byte.
    Bytes ReadReport(uint8_t id) {
        int32_t st;
        Bytes r = vt.Control(0xA1, 0x01, static_cast<uint16_t>(0x0300 | id), static_cast<uint16_t>(ReportSize(id)), {},
                             &st);
        EXPECT_GT(st, 0);
        return r;
    }
};

TEST_F(FatHid, PlainFramesByteForByte) {
    // PowerOn: type 8, the answer to reset in report 2 (12 + 3 bytes -> 16).
    ASSERT_EQ(SendFrame(8, {}), 8);
    EXPECT_EQ(ReadReport(51), Cat({H("02 01 08 3B0A"), Str("QVFATCARD"), H("01 00")}));
    // A 5-byte command goes in report 1: 01 00 04 and the command.
    ASSERT_EQ(SendFrame(4, H("E003 6A82")), 8);  // test command: answers status 6A82
    EXPECT_EQ(ReadReport(2), H("01 03 04 6A82 000000"));
    ASSERT_EQ(SendFrame(4, H("E001000004 A1A2A3A4")), 16);
    EXPECT_EQ(ReadReport(1), H("01 00 04 A1A2A3 6101")) << "an answer larger than the report read goes in pieces";
    ASSERT_EQ(SendFrame(4, H("00C0000001")), 8);
    // Report 1 has room for 5 payload bytes. The first read gave three data bytes and 6101, one
    // byte left, and this command fetches that byte with the final 9000.
    EXPECT_EQ(ReadReport(1), H("01 02 04 A4 9000 0000"));
    ASSERT_EQ(SendFrame(4, H("E00200FA")), 8);  // 250 bytes and 9000: 252 payload bytes -> report 32 (256)
    Bytes big = ReadReport(51);
    ASSERT_EQ(big.size(), 256u);
    EXPECT_EQ(big[0], 32);
    EXPECT_EQ(big[1], 1);
    EXPECT_EQ(big[2], 4);
    // The test command's data counts upwards, so the last of the 250 bytes is 249. It stands
    // behind the 3-byte frame head, right before 9000.
    EXPECT_EQ(big[3 + 249], 249);
    EXPECT_EQ(Bytes(big.begin() + 253, big.begin() + 255), H("9000"));
    // A malformed report (size and id disagree) stalls.
    int32_t st;
    vt.Control(0x21, 0x09, 0x0302, 8, Bytes(8, 0), &st);
    EXPECT_EQ(st, -9);
}

TEST_F(FatHid, PendingAnswerGivesStatusFrames) {
    // A pending answer: 30 ms, progress 0x81, then 9000.
    ASSERT_EQ(SendFrame(4, H("E004000003 001E81")), 16);
    EXPECT_EQ(ReadReport(51), Cat({H("01 03 04 9000"), Bytes(3, 0)}));
    // Reads with nothing due are the host's control command: busy frames
    // (byte 7 0x60, byte 5 3, byte 6 2), a progress frame (byte 7 0x00), the answer.
    std::vector<uint8_t> seen;
    Bytes last;
    // The loop is bounded, so an answer that fails to come ends in a failed comparison below and
    // not in a hang.
    for (int i = 0; i < 1000; i++) {
        Bytes r = ReadReport(1);
        ASSERT_EQ(r.size(), 8u);
        // The type byte tells the frames apart: it is 0 in busy and progress frames, and a real
        // answer has a type of its own, 04 here.
        if (r[2] != 0) {
            last = r;
            break;
        }
        EXPECT_EQ(r[0], 1);
        if (r[7] == 0x60) {
            EXPECT_EQ(r[5], 3);
            EXPECT_EQ(r[6], 2);
            usleep(2000);
        } else {
            EXPECT_EQ(r[7], 0x00);
            seen.push_back(r[6]);
        }
    }
    // The progress value must turn up exactly once; a report repeated on every poll would make
    // this list longer.
    EXPECT_EQ(seen, Bytes{0x81});
    EXPECT_EQ(last, H("01 03 04 9000 000000"));
    EXPECT_EQ(ReadReport(1), H("01 03 04 6985 000000")) << "nothing pending";
}

TEST_F(FatHid, SessionKeyExchangeAndEncipheredFrames) {
    // The host's 1024-bit key; the card answers its secret enciphered to it.
    EVP_PKEY* host = EVP_RSA_gen(1024);
    ASSERT_NE(host, nullptr);
    BIGNUM* nb = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(host, "n", &nb), 1);
    Bytes modulus(128);
    // The padded form fixes the modulus at 128 bytes with the high byte first, whatever its
    // leading byte is.
    BN_bn2binpad(nb, modulus.data(), 128);
    BN_free(nb);
    // Without a session an enciphered frame answers 6FFB in a plain frame.
    ASSERT_EQ(SendFrame(36, H("00 01020304 0011223344556677")), 16);
    EXPECT_EQ(ReadReport(51), H("01 03 04 6FFB 000000"));

    ASSERT_EQ(SendFrame(32, Cat({{0}, modulus})), 136);
    Bytes ans = ReadReport(2);
    ASSERT_EQ(ans.size(), 16u) << "the answer (132 bytes) does not fit report 2: it is cut as USB would cut it";
    // The exchange is done again because reading the cut report used up the first answer. The key
    // taken below belongs to this second run.
    ASSERT_EQ(SendFrame(32, Cat({{0}, modulus})), 136);
    ans = ReadReport(51);
    ASSERT_EQ(ans.size(), 136u);
    EXPECT_EQ(Bytes(ans.begin(), ans.begin() + 4), H("11 04 20 00")) << "report 17, pad 4, type 32, payload 00 + 128";
    // The host's raw private operation: bytes 108..111 the id, 112..127 the key.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(host, nullptr);
    EVP_PKEY_decrypt_init(c);
    // Padding removal is switched off so that the test sees the whole block and can check its
    // layout as well as the secret.
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    Bytes plain(128);
    size_t pn = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(c, plain.data(), &pn, ans.data() + 4, 128), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(host);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 2), H("0002")) << "PKCS#1 v1.5 type 2";
    EXPECT_EQ(plain[107], 0);
    // The secret is the last 20 bytes, 128 - 108: a 4-byte session id and a 16-byte key. The zero
    // at offset 107 ends the padding in front of it.
    const Bytes id(plain.begin() + 108, plain.begin() + 112), key(plain.begin() + 112, plain.end());

    // An enciphered command: g, id, 3DES-ECB(command 80 00..).
    auto wrap = [&](const Bytes& cmd) {
        // g is the number of bytes added to reach whole DES blocks. An 8-byte command gets none
        // and no 80 mark either; a 4-byte one gets 80 and three zeros, and g = 4 goes out in clear
        // so that the receiver can cut them off.
        size_t g = (8 - cmd.size() % 8) % 8;
        Bytes p = cmd;
        if (g) {
            p.push_back(0x80);
            p.resize(cmd.size() + g, 0);
        }
        return Cat({{static_cast<uint8_t>(g)}, id, Des3(true, key, p)});
    };
    ASSERT_EQ(SendFrame(36, wrap(H("E001000003 A1A2A3"))), 16);  // 1 + 4 + 8 = 13 payload bytes
    Bytes f = ReadReport(51);
    ASSERT_EQ(f.size(), 16u);  // payload 1 + 4 + 8 = 13 -> report 2, pad 0
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), Cat({H("02 00 24 03")}));
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 8), id);
    // Three data bytes and the status word make 5, so 3 bytes of padding follow, which is the 03
    // at the start of the payload.
    EXPECT_EQ(Des3(false, key, Bytes(f.begin() + 8, f.end())), H("A1A2A3 9000 800000"));
    // A wrong id, then a body that is not whole blocks.
    ASSERT_EQ(SendFrame(36, Cat({{0}, H("FFFFFFFF"), Bytes(8, 0)})), 16);
    EXPECT_EQ(ReadReport(2), H("01 03 04 6FFB 000000"));
    ASSERT_EQ(SendFrame(36, Cat({{0}, id, Bytes(7, 0)})), 16);
    f = ReadReport(2);
    EXPECT_EQ(f[2], 36);
    // This error comes enciphered, whereas a wrong id gets 6FFB in a plain frame: the id was
    // right, so the session still holds.
    EXPECT_EQ(Des3(false, key, Bytes(f.begin() + 8, f.begin() + 16)), H("6988 800000000000"));
    // lose-session ends the HID session.
    ASSERT_EQ(vt.Fault("lose-session"), "");
    // The frame is well formed and uses the id and key that worked before, so the refusal comes
    // from the lost session alone.
    ASSERT_EQ(SendFrame(36, wrap(H("E0030000"))), 16);
    EXPECT_EQ(ReadReport(2), H("01 03 04 6FFB 000000"));
}

}  // namespace
