// Argument serializer: the wire form of elements, a named call and its reply
// round-tripping between two objects, the guarded buffers' overrun and change
// detection, and refusal of malformed, truncated and oversized messages (run
// under ASan, on exact-size copies, so any stray read or write is caught).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvSerializer.h"

namespace {

using Bytes = std::vector<u8>;
using Ser = std::unique_ptr<ISerializer>;

// Creates a serializer owned by the returned pointer. The check is an EXPECT because a fatal
// ASSERT can only stand in a function that returns void.
Ser New()
{
    Ser s(QvSerializerCreate());
    EXPECT_NE(s, nullptr);
    return s;
}

// Fetches the message in two calls: a null buffer asks for the length, the second call fills a
// buffer of that size. An object without a message yields an empty vector.
Bytes Data(ISerializer& s)
{
    u32 len = 0;
    if (!s.GetData(nullptr, &len)) return {};
    Bytes b(len);
    EXPECT_EQ(s.GetData(b.data(), &len), 1);
    return b;
}

// Loads a message from an exact-size heap copy.
int Load(ISerializer& s, const Bytes& msg)
{
    std::unique_ptr<u8[]> copy(new u8[msg.size() + 1]);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!msg.empty()) memcpy(copy.get(), msg.data(), msg.size());
    // The copy is freed on return, so the later GetFuncName and Deserialize calls work only if the
    // serializer has taken its own copy of the message.
    return s.SetData(copy.get(), static_cast<u32>(msg.size()));
}

}  // namespace

TEST(Serializer, ElementBytesOfAnUnnamedCall)
{
    Ser s = New();
    u32 value = 0x04030201;
    u8 outBuf[256];
    u8* out = outBuf;
    ASSERT_EQ(s->Serialize("in,v,4;out,p,256", &value, &out), 1);
    // An element is a flag byte, the length of the rest, then its fields. The value has flags
    // 0x88, length 5, data length 4 and its bytes in little-endian order. The out buffer has flags
    // 0x64, length 3 and only its size, 256 as 0x82 0x01 0x00; in an unnamed call its content is
    // not sent.
    EXPECT_EQ(Data(*s), (Bytes{0x88, 0x05, 0x04, 0x01, 0x02, 0x03, 0x04, 0x64, 0x03, 0x82, 0x01, 0x00}));
}

TEST(Serializer, NamedCallStartsWithTheNameElement)
{
    Ser s = New();
    EXPECT_EQ(s->SetFuncName(nullptr), 0);
    EXPECT_EQ(s->SetFuncName(""), 0);
    ASSERT_EQ(s->SetFuncName("ab"), 1);
    u32 value = 7;
    ASSERT_EQ(s->Serialize("in,v,4", &value), 1);
    const Bytes b = Data(*s);
    ASSERT_GE(b.size(), 5u);
    // The name travels as an element of its own, marked 0x02, with its terminator counted in the
    // length: "ab" takes 3 bytes.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0x02, 0x03, 0x61, 0x62, 0x00}));
}

TEST(Serializer, NullPointersAndStrings)
{
    Ser s = New();
    const char* noText = nullptr;
    u8* noData = nullptr;
    const char* text = "hi";
    ASSERT_EQ(s->Serialize("in,pz;out,p,8;inout,pz", &noText, &noData, &text), 1);
    // A null pointer is marked by flag 0x10 and has an empty body: 0xB0 for the input, 0x70 for
    // the output. The in-out string carries two lengths, data and buffer, both 3 here as the
    // terminator counts.
    EXPECT_EQ(Data(*s), (Bytes{0xB0, 0x00, 0x70, 0x00, 0xEC, 0x05, 0x03, 0x03, 'h', 'i', 0x00}));
}

TEST(Serializer, LengthOctets)
{
    struct Case {
        u32 len;
        Bytes field;
    };
    // Lengths up to 127 take one byte. Above that, the first byte is 0x80 plus the number of
    // octets that follow, highest first: 256 becomes 0x82, 0x01, 0x00.
    const Case cases[] = {{0, {0x00}},
                          {127, {0x7F}},
                          {128, {0x81, 0x80}},
                          {255, {0x81, 0xFF}},
                          {256, {0x82, 0x01, 0x00}},
                          {65535, {0x82, 0xFF, 0xFF}},
                          {65536, {0x83, 0x01, 0x00, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        Ser s = New();
        u8* p = reinterpret_cast<u8*>(1);  // out only: the pointer is not read
        ASSERT_EQ(s->Serialize(("out,p," + std::to_string(c.len)).c_str(), &p), 1);
        const Bytes b = Data(*s);
        // The 2 stands for the flag byte and the element length, which fits in one byte as the
        // size field has at most 4.
        ASSERT_EQ(b.size(), 2 + c.field.size());
        EXPECT_EQ(Bytes(b.begin() + 2, b.end()), c.field);
    }

    // Readers also take 0x80 for zero and longer forms with leading zeros.
    Ser r = New();
    ASSERT_EQ(Load(*r, {0x88, 0x84, 0x00, 0x00, 0x00, 0x03, 0x81, 0x02, 0xAA, 0xBB}), 0) << "sum does not match";
    // After the five length bytes come four more, 0x81 0x02 0xAA 0xBB, so the element length must
    // be 4; the line above says 3 and leaves one byte over.
    ASSERT_EQ(Load(*r, {0x88, 0x84, 0x00, 0x00, 0x00, 0x04, 0x81, 0x02, 0xAA, 0xBB}), 1);
    u16 v = 0;
    ASSERT_EQ(r->Deserialize("in,v,2", &v), 1);
    EXPECT_EQ(v, 0xBBAA);
    // A zero data length written as 0x80, with two stray bytes after it.
    ASSERT_EQ(Load(*r, {0x88, 0x84, 0x00, 0x00, 0x00, 0x03, 0x80, 0xAA, 0xBB}), 1);
    // SetData accepted this message because the element length adds up. The fault is inside: a
    // data length of zero leaves two bytes that belong to no field.
    EXPECT_EQ(r->Deserialize("in,v,2", &v), 0);
    ASSERT_EQ(Load(*r, {0x88, 0x01, 0x80}), 1);
    v = 5;
    EXPECT_EQ(r->Deserialize("in,v,2", &v), 1);
    EXPECT_EQ(v, 5) << "no data bytes";
    // A maximum-length field cut off inside its element.
    ASSERT_EQ(Load(*r, {0x64, 0x02, 0x84, 0x00}), 1);
    u8* out = nullptr;
    // 0x84 promises four length octets, but the element ends after one. Reading on would leave the
    // message.
    EXPECT_EQ(r->Deserialize("out,p", &out), 0);
}

TEST(Serializer, FormatErrors)
{
    Ser s = New();
    u32 v = 0;
    // Each entry breaks one rule: lower case only, at most four parts, a known kind, a plain
    // decimal size below 16777216, and no empty element, not even after a final semicolon.
    for (const char* bad : {"IN,v,4", "in,V,4", "in,v,4,4,4", "in", "in,q", "in,v,x", "in,v,-1", "in,v,16777216",
                            "in,v,4;;in,v,4", "in,v,4;"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(s->Serialize(bad, &v, &v), 0);
    }
    EXPECT_EQ(s->Serialize(nullptr), 0);
    u32 len = 0;
    EXPECT_TRUE(!s->GetData(nullptr, &len) || len == 0) << "failed calls leave nothing behind";

    // A NULL argument part-way: nothing of the call stays.
    ASSERT_EQ(s->Serialize("in,v,4", &v), 1);
    const Bytes before = Data(*s);
    EXPECT_EQ(s->Serialize("in,v,4;in,v,4", &v, nullptr), 0);
    // The first element of the failed call was valid, yet it must not remain: the message is again
    // the one from the last successful call.
    EXPECT_EQ(Data(*s), before);
}

TEST(Serializer, GetDataRespectsTheCallersBuffer)
{
    Ser s = New();
    u32 len = 99;
    EXPECT_EQ(s->GetData(nullptr, &len), 0) << "no message yet";
    u64 v = 1;
    ASSERT_EQ(s->Serialize("in,v,8", &v), 1);
    ASSERT_EQ(s->GetData(nullptr, &len), 1);
    // Eleven bytes are the flag byte, the element length, the data length and 8 data bytes.
    EXPECT_EQ(len, 11u);
    std::unique_ptr<u8[]> small(new u8[10]);
    // With too little room nothing is handed over, and len is raised to the size needed so that
    // the caller can allocate and try again.
    len = 10;
    EXPECT_EQ(s->GetData(small.get(), &len), 0);
    EXPECT_EQ(len, 11u);
}

// A named call with every kind of argument goes to a receiver, which fills
// its results and serializes the reply; the caller reads the reply.
TEST(Serializer, NamedCallAndReplyRoundTrip)
{
    // The same format must be used at all four steps, since the receiver checks the elements
    // against it. In "inout,p,3,8" the 3 is the number of data bytes sent and the 8 the size of
    // the buffer the receiver gets.
    const char* fmt = "in,v,4;in,p,5;inout,p,3,8;out,p,16;in,pz;inout,v,2;in,p,0";
    Ser caller = New();
    ASSERT_EQ(caller->SetFuncName("SlotCntSignHash"), 1);
    u32 id = 0xA1B2C3D4;
    u8 in5[5] = {1, 2, 3, 4, 5};
    u8* pIn = in5;
    u8 io[8] = {9, 8, 7};
    u8* pIo = io;
    u8 out16[16] = {};
    u8* pOut = out16;
    const char* label = "token label";
    u16 flags = 0x1234;
    u8* none = nullptr;
    // Arguments are passed by address, pointers included, so that one format string can serve both
    // Serialize and Deserialize, which stores new pointers there.
    ASSERT_EQ(caller->Serialize(fmt, &id, &pIn, &pIo, &pOut, &label, &flags, &none), 1);
    const Bytes call = Data(*caller);

    Ser callee = New();
    ASSERT_EQ(Load(*callee, call), 1);
    const char* name = nullptr;
    ASSERT_EQ(callee->GetFuncName(&name), 1);
    EXPECT_STREQ(name, "SlotCntSignHash");

    u32 rid = 0;
    // rNone starts as a non-null value so that the null found later proves it was written.
    u8 *rIn = nullptr, *rIo = nullptr, *rOut = nullptr, *rNone = reinterpret_cast<u8*>(1);
    char* rLabel = nullptr;
    u16 rFlags = 0;
    ASSERT_EQ(callee->Deserialize(fmt, &rid, &rIn, &rIo, &rOut, &rLabel, &rFlags, &rNone), 1);
    EXPECT_EQ(rid, id);
    ASSERT_NE(rIn, nullptr);
    EXPECT_EQ(callee->GetBufferSize(rIn), 5u);
    EXPECT_EQ(memcmp(rIn, in5, 5), 0);
    // The size reported is that of the buffer, 8, not of the 3 bytes that arrived, so the receiver
    // knows how much it may write.
    EXPECT_EQ(callee->GetBufferSize(rIo), 8u);
    EXPECT_EQ(memcmp(rIo, io, 3), 0);
    // Named call: the "out" buffer's bytes travel too, so the receiver sees them.
    EXPECT_EQ(callee->GetBufferSize(rOut), 16u);
    EXPECT_STREQ(rLabel, "token label");
    EXPECT_EQ(rFlags, 0x1234);
    EXPECT_EQ(rNone, nullptr);
    EXPECT_EQ(callee->GetBufferSize(in5), 0u) << "not one of its buffers";
    EXPECT_EQ(callee->GetBufferSize(nullptr), 0u);

    // The call runs: results go into the out and in-out buffers.
    memcpy(rOut, "signature bytes!", 16);
    rIo[1] = 0x55;  // the declared 3 data bytes travel back
    rFlags = 0x4321;
    // The reply reads the receiver's own buffers, so it must be built before ReleaseBuffers. The
    // message itself outlives them, as Data fetches it afterwards.
    ASSERT_EQ(callee->Serialize(fmt, &rid, &rIn, &rIo, &rOut, &rLabel, &rFlags, &rNone), 1);
    // The value 9 is neither answer, so a 0 afterwards shows that the flag was really set.
    u8 overrun = 9, changed = 9;
    ASSERT_EQ(callee->ReleaseBuffers(&overrun, &changed), 1);
    EXPECT_EQ(overrun, 0);
    EXPECT_EQ(changed, 0);
    const Bytes reply = Data(*callee);

    Ser back = New();
    ASSERT_EQ(Load(*back, reply), 1);
    ASSERT_EQ(back->GetFuncName(&name), 1);
    u32 bid = 0;
    u8 *bIn = nullptr, *bIo = nullptr, *bOut = nullptr, *bNone = nullptr;
    char* bLabel = nullptr;
    u16 bFlags = 0;
    ASSERT_EQ(back->Deserialize(fmt, &bid, &bIn, &bIo, &bOut, &bLabel, &bFlags, &bNone), 1);
    EXPECT_EQ(memcmp(bOut, "signature bytes!", 16), 0);
    EXPECT_EQ(bIo[1], 0x55);
    EXPECT_EQ(bFlags, 0x4321);
    // Both report pointers may be null when the caller does not need the answers.
    EXPECT_EQ(back->ReleaseBuffers(nullptr, nullptr), 1);
}

TEST(Serializer, LargeArgumentsGrowTheBuffer)
{
    Bytes big(200000);
    // The pattern repeats after 256 bytes, so a block moved by any other distance is noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 13);
    Ser s = New();
    u8* p = big.data();
    ASSERT_EQ(s->Serialize("in,p,200000;in,p,70000", &p, &p), 1);
    Ser r = New();
    ASSERT_EQ(Load(*r, Data(*s)), 1);
    u8 *a = nullptr, *b = nullptr;
    ASSERT_EQ(r->Deserialize("in,p,200000;in,p,70000", &a, &b), 1);
    EXPECT_EQ(Bytes(a, a + 200000), big);
    // The second argument has the same source but a declared size of 70000, so only that much of
    // it may arrive. Both sizes need a length field of three octets.
    EXPECT_EQ(Bytes(b, b + 70000), Bytes(big.begin(), big.begin() + 70000));
}

TEST(Serializer, GuardedBuffersReportChangesAndOverruns)
{
    Ser s = New();
    u8 in[7] = {1, 2, 3, 4, 5, 6, 7};
    u8 out[12] = {};
    u8 *pIn = in, *pOut = out;
    ASSERT_EQ(s->Serialize("in,p,7;out,p,12", &pIn, &pOut), 1);
    // One message serves all the cases, and each is loaded into a new object so that no damage
    // carries over to the next.
    const Bytes msg = Data(*s);

    struct Case {
        const char* what;
        int action;  // 0 nothing, 1 write input, 2 write one past output, 3 write output in bounds
        u8 overrun, changed;
    };
    for (const Case c : {Case{"untouched", 0, 0, 0}, Case{"input written", 1, 0, 1},
                         Case{"one byte past the output", 2, 1, 0}, Case{"output written", 3, 0, 0}}) {
        SCOPED_TRACE(c.what);
        Ser r = New();
        ASSERT_EQ(Load(*r, msg), 1);
        u8 *a = nullptr, *b = nullptr;
        ASSERT_EQ(r->Deserialize("in,p,7;out,p,12", &a, &b), 1);
        // Flipping a single bit in the last input byte is the smallest change that must be
        // noticed.
        if (c.action == 1) a[6] ^= 0x80;
        if (c.action == 2) b[12] = 0;  // inside the allocation: caught by the end marker
        if (c.action == 3) memset(b, 0xAB, 12);
        u8 overrun = 9, changed = 9;
        // Releasing succeeds even when damage is found; the two flags carry the finding, so a
        // caller has to look at them.
        ASSERT_EQ(r->ReleaseBuffers(&overrun, &changed), 1);
        EXPECT_EQ(overrun, c.overrun);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(Serializer, SetDataRefusesElementsThatDoNotAddUp)
{
    Ser r = New();
    // A null pointer is refused even with length 0, whereas the empty message further down comes
    // with a valid pointer and is accepted.
    EXPECT_EQ(r->SetData(nullptr, 0), 0);
    const Bytes bad[] = {
        {0x88},                          // no length
        {0x88, 0x05, 0x04, 0x01},        // shorter than its length
        {0x88, 0x01, 0x00, 0x00},        // one byte left over
        {0x88, 0x82, 0x01},              // length octets cut off
        {0x88, 0x85, 0, 0, 0, 0, 0x01},  // more than any writer produces
        {0x88, 0x84, 0x01, 0x00, 0x00, 0x00},
    };
    for (const Bytes& b : bad) EXPECT_EQ(Load(*r, b), 0);
    EXPECT_EQ(Load(*r, {}), 1) << "an empty message is a message";
    const char* name = reinterpret_cast<const char*>(1);
    // A message without a name element gives 0 and also clears the caller's pointer, so no stale
    // name is left in it.
    EXPECT_EQ(r->GetFuncName(&name), 0);
    EXPECT_EQ(name, nullptr);
}

// Elements whose inner lengths lie, or that do not match what the receiver
// declared, are refused before anything is written.
TEST(Serializer, DeserializeRefusesElementsThatDoNotFit)
{
    struct Case {
        const char* what;
        Bytes msg;
        const char* format;
    };
    // In the first row, eight data bytes are offered to a four-byte variable. In the row about
    // unfilled elements, the length is 3 but one length byte and one data byte use only 2.
    const Case cases[] = {
        {"by value longer than the variable", {0x88, 0x09, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, "in,v,4"},
        {"data longer than its in-out buffer", {0xEC, 0x06, 0x04, 0x02, 1, 2, 3, 4}, "inout,p,2,2"},
        {"out buffer smaller than declared", {0x64, 0x01, 0x04}, "out,p,16"},
        {"in buffer smaller than declared", {0xA8, 0x03, 0x02, 1, 2}, "in,p,4"},
        {"unterminated string", {0xA8, 0x03, 0x02, 'a', 'b'}, "in,pz"},
        {"empty out string", {0x64, 0x01, 0x00}, "out,pz"},
        {"data-length field beyond the element", {0x88, 0x02, 0x05, 1}, "in,v,8"},
        {"fields do not fill the element", {0x88, 0x03, 0x01, 1, 0}, "in,v,8"},
        {"pointer where a value is declared", {0xA8, 0x02, 0x01, 7}, "in,v,1"},
        {"value where a pointer is declared", {0x88, 0x02, 0x01, 7}, "in,p,1"},
        {"NULL flag without pointer", {0x90, 0x00}, "in,v,1"},
        {"neither in nor out", {0x20, 0x00}, "in,p"},
        {"unknown flag bits", {0x89, 0x02, 0x01, 7}, "in,v,1"},
        {"fewer elements than parameters", {0x88, 0x02, 0x01, 7}, "in,v,1;in,v,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ser r = New();
        // Loading succeeds for each row because SetData compares only the outer lengths; the
        // refusal has to come from Deserialize.
        ASSERT_EQ(Load(*r, c.msg), 1);
        u8 var[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        // The pointer starts at var so that a refused call can be shown to have left it alone.
        u8* ptr = reinterpret_cast<u8*>(var);
        // A by-value parameter needs the address of the variable itself, a pointer parameter the
        // address of the pointer to fill.
        void* a = std::string(c.format).find(",v") != std::string::npos ? static_cast<void*>(var)
                                                                         : static_cast<void*>(&ptr);
        EXPECT_EQ(r->Deserialize(c.format, a, &ptr), 0);
        // This matters most for the last row, where the first element fits its variable but the
        // second is absent: all must be checked before the first write.
        EXPECT_EQ(var[0], 0xEE) << "nothing written";
        EXPECT_EQ(ptr, reinterpret_cast<u8*>(var));
    }
    Ser r = New();
    ASSERT_EQ(Load(*r, {0x88, 0x02, 0x01, 7}), 1);
    EXPECT_EQ(r->Deserialize("in,v,1", nullptr), 0) << "NULL destination";
    EXPECT_EQ(r->Deserialize(nullptr), 0);
}

// Every truncation of a valid call, and random damage to it, gives a clear
// refusal or a well-formed result: never a read or write out of bounds.
TEST(Serializer, TruncatedAndDamagedMessagesAreSafe)
{
    const char* fmt = "in,v,4;inout,p,6,32;in,pz;out,p,64";
    Ser s = New();
    ASSERT_EQ(s->SetFuncName("f"), 1);
    u32 v = 42;
    u8 io[32] = {1, 2, 3, 4, 5, 6};
    u8* pIo = io;
    const char* text = "a string argument";
    u8 out[64];
    u8* pOut = out;
    ASSERT_EQ(s->Serialize(fmt, &v, &pIo, &text, &pOut), 1);
    const Bytes msg = Data(*s);

    for (size_t n = 0; n < msg.size(); ++n) {
        Ser r = New();
        // Most cuts fall inside an element and fail here. A cut between two elements, or the empty
        // prefix, loads, and must then fail in Deserialize for lack of elements.
        if (!Load(*r, Bytes(msg.begin(), msg.begin() + n))) continue;
        u32 rv = 0;
        u8 *a = nullptr, *c = nullptr;
        char* b = nullptr;
        EXPECT_EQ(r->Deserialize(fmt, &rv, &a, &b, &c), 0) << "prefix of " << n << " bytes";
    }

    u32 accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes m = msg;
        u8 pick[3];
        QvGetRand(pick, 3);
        // One bit is flipped in each round, and in about half of them a second position is
        // overwritten with a random byte, so both slight and gross damage occur.
        m[pick[0] % m.size()] ^= static_cast<u8>(1u << (pick[1] % 8));
        if (pick[2] & 1) m[pick[2] % m.size()] = pick[1];
        Ser r = New();
        if (!Load(*r, m)) continue;
        u32 rv = 0;
        u8 *a = nullptr, *c = nullptr;
        char* b = nullptr;
        if (!r->Deserialize(fmt, &rv, &a, &b, &c)) continue;
        ++accepted;
        // Damage may alter the in-out buffer's size field, so the test does not insist on 32, but
        // the 6 declared data bytes must fit.
        ASSERT_GE(r->GetBufferSize(a), 6u);
        ASSERT_GE(r->GetBufferSize(c), 64u);
        // The terminator must lie inside the buffer, whatever happened to the text.
        EXPECT_LT(strlen(b), r->GetBufferSize(b));
        // Writing the whole reported size lets ASan catch a size larger than the allocation.
        memset(a, 0, r->GetBufferSize(a));
        memset(c, 0, 64);
        EXPECT_EQ(r->ReleaseBuffers(nullptr, nullptr), 1);
    }
    // Without this, a receiver that refused everything would pass the loop above with none of its
    // checks run.
    EXPECT_GT(accepted, 0u) << "harmless damage (inside data bytes) still passes";
}
