// CRC catalogue: published check values, an independent implementation
// (Python's crcmod) over the check input and over random data, piecewise
// feeding, and argument errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvCrc.h"
#include "peer_process.h"
#include "tests/support/hex.h"

namespace {

// The array also holds a terminator, so callers pass the length 9 explicitly instead of using
// sizeof.
const char kCheck[] = "123456789";

// One expected result. The table built from it must keep the order of the library's catalogue,
// because the first test compares the two by index.
struct CheckValue {
    u32 id;
    const char* name;
    // Wide enough for the 64-bit models; narrower CRCs sit in the low bits, as in the value the
    // library returns.
    u64 check;
};

// Check values over "123456789" as published in the CRC catalogues.
const CheckValue kPublished[] = {
    {QV_CRC_8_NORMAL, "CRC_8_NORMAL", 0xF4},
    {QV_CRC_8_I_CODE, "CRC_8_I_CODE", 0x7E},
    {QV_CRC_8_ITU, "CRC_8_ITU", 0xA1},
    {QV_CRC_8_ROHC, "CRC_8_ROHC", 0xD0},
    {QV_CRC_8_MAXIM, "CRC_8_MAXIM", 0xA1},
    {QV_CRC_16_NORMAL, "CRC_16_NORMAL", 0xBB3D},
    {QV_CRC_16_MAXIM, "CRC_16_MAXIM", 0x44C2},
    {QV_CRC_16_USB, "CRC_16_USB", 0xB4C8},
    {QV_CRC_16_MODBUS, "CRC_16_MODBUS", 0x4B37},
    {QV_CRC_16_CCITT, "CRC_16_CCITT", 0x2189},
    {QV_CRC_16_CCITT_FALSE, "CRC_16_CCITT_FALSE", 0x29B1},
    {QV_CRC_16_X25, "CRC_16_X25", 0x906E},
    {QV_CRC_16_XMODEM, "CRC_16_XMODEM", 0x31C3},
    {QV_CRC_16_DNP, "CRC_16_DNP", 0xEA82},
    {QV_CRC_32_NORMAL, "CRC_32_NORMAL", 0xCBF43926},
    {QV_CRC_32_MPEG2, "CRC_32_MPEG2", 0x0376E6E7},
    {QV_CRC_32_BZIP2, "CRC_32_BZIP2", 0xFC891918},
    {QV_CRC_32_POSIX, "CRC_32_POSIX", 0x765E7680},
    {QV_CRC_32_JAMCRC, "CRC_32_JAMCRC", 0x340BC6D9},
    {QV_CRC_32_XFER, "CRC_32_XFER", 0xBD0BE338},
    {QV_CRC_32_C, "CRC_32_C", 0xE3069283},
    {QV_CRC_32_D, "CRC_32_D", 0x87315576},
    {QV_CRC_32_Q, "CRC_32_Q", 0x3010BF7F},
    {QV_CRC_64_ECMA_182, "CRC_64_ECMA_182", 0x6C40DF5F0B497347ull},
    {QV_CRC_64_GO_ISO, "CRC_64_GO_ISO", 0xB90956C775A41001ull},
    {QV_CRC_64_WE, "CRC_64_WE", 0x62EC59E3F1A4F00Aull},
    {QV_CRC_64_XZ, "CRC_64_XZ", 0x995DC9BBDF1939FAull},
};

std::string Hex(const std::vector<u8>& data) { return testhex::ToHex(data); }

// crcmod's "initCrc" is the register start value XORed with the final XOR
// (the CRC of the empty input); its polynomial carries the top bit.
const char kCrcmodScript[] = R"(
import sys, crcmod
for line in sys.stdin:
    w, poly, init, xo, rev, data = line.split()
    w = int(w); init = int(init, 16); xo = int(xo, 16)
    f = crcmod.mkCrcFun((1 << w) | int(poly, 16), initCrc=init ^ xo, rev=rev == '1', xorOut=xo)
    print('%x' % f(bytes.fromhex(data)))
)";

}  // namespace

// Names and ids are compared position by position, then each id is looked up again and must lead
// to a model with the same polynomial and width as the catalogue entry.
TEST(Crc, CatalogueHoldsEveryModelOnce)
{
    u32 count = 0;
    const BlkCrcModelTag* models = QvCrcCatalogue(&count);
    // Both sizes are asserted before the loop, since i indexes the two tables and a longer
    // catalogue would read past the end of kPublished.
    ASSERT_EQ(count, 27u);
    ASSERT_EQ(sizeof kPublished / sizeof kPublished[0], 27u);
    for (u32 i = 0; i < count; ++i) {
        SCOPED_TRACE(models[i].name);
        EXPECT_STREQ(models[i].name, kPublished[i].name);
        EXPECT_EQ(models[i].id, kPublished[i].id);
        BlkCrcModelTag copy{};
        ASSERT_EQ(QvCrcGetModel(models[i].id, &copy), QV_OK);
        EXPECT_EQ(copy.poly, models[i].poly);
        EXPECT_EQ(copy.width, models[i].width);
    }
}

TEST(Crc, EveryModelGivesItsPublishedCheckValue)
{
    for (const CheckValue& c : kPublished) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QvCrc(kCheck, 9, c.id), c.check);
    }
}

// An independent implementation agrees on the check input and on random data
// of several lengths, for every model.
TEST(Crc, AgreesWithCrcmod)
{
    std::vector<std::vector<u8>> inputs = {std::vector<u8>(kCheck, kCheck + 9)};
    // The lengths must stay above zero: the script splits a request line at white space into six
    // fields, and empty data would leave only five.
    for (u32 len : {1u, 3u, 64u, 1000u}) {
        std::vector<u8> d(len);
        QvGetRand(d.data(), len);
        inputs.push_back(d);
    }

    std::ostringstream req;
    // Our results are stored in the order the requests are written, model by model and input by
    // input, so the k-th answer line belongs to the k-th entry.
    std::vector<u64> ours;
    u32 count = 0;
    const BlkCrcModelTag* models = QvCrcCatalogue(&count);
    for (u32 i = 0; i < count; ++i)
        for (const auto& in : inputs) {
            const BlkCrcModelTag& m = models[i];
            // std::hex stays in force on the stream, so std::dec has to follow before the line
            // ends. Otherwise the next line's width 32 would be written as 20, which the script
            // reads as decimal twenty.
            req << m.width << ' ' << std::hex << m.poly << ' ' << m.init << ' ' << m.xorOut << ' '
                << std::dec << (m.reflect ? 1 : 0) << ' ' << Hex(in) << '\n';
            ours.push_back(QvCrc(in.data(), static_cast<u32>(in.size()), m.id));
        }

    std::string out;
    // One Python run answers the whole batch, 27 models times 5 inputs, instead of starting a
    // process for each value.
    ASSERT_EQ(peer::Python(kCrcmodScript, req.str(), &out), 0) << "python3-crcmod must be installed";
    std::istringstream lines(out);
    for (size_t k = 0; k < ours.size(); ++k) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "crcmod answered " << k << " values";
        // Recovers the model from the position: with 5 inputs, k = 7 is model 1, input 2.
        SCOPED_TRACE(models[k / inputs.size()].name);
        // The script prints bare hexadecimal digits, hence base 16, and stoull because a CRC can
        // fill 64 bits.
        EXPECT_EQ(std::stoull(line, nullptr, 16), ours[k]) << "input " << k % inputs.size();
    }
}

TEST(Crc, PiecewiseFeedingMatchesOneShot)
{
    for (const CheckValue& c : kPublished) {
        SCOPED_TRACE(c.name);
        // Splits after 1, 4 and 7 bytes, leaving 8, 5 and 2 for the second call, so neither piece
        // is empty; an empty update is an error.
        for (u32 split = 1; split < 9; split += 3) {
            BlkCrcCtxTag* ctx = nullptr;
            ASSERT_EQ(QvCrcInit(c.id, &ctx), QV_OK);
            QvCrcUpdate(ctx, kCheck, split);
            // Update reports the value so far, final XOR applied.
            EXPECT_EQ(QvCrcUpdate(ctx, kCheck + split, 9 - split), c.check);
            // The last update already returned the finished value, so this also shows that the
            // final XOR is not applied a second time. The call clears the context pointer as well.
            EXPECT_EQ(QvCrcFinal(&ctx), c.check);
            EXPECT_EQ(ctx, nullptr);
        }
    }
}

// With no data the register keeps its start value and only the final XOR acts: for the normal
// CRC-32, 0xFFFFFFFF ^ 0xFFFFFFFF = 0, while the MPEG-2 model has no final XOR and keeps
// 0xFFFFFFFF. A null pointer is accepted as long as the length is 0.
TEST(Crc, EmptyInputGivesInitXorFinal)
{
    EXPECT_EQ(QvCrc("", 0, QV_CRC_32_NORMAL), 0u);
    EXPECT_EQ(QvCrc(nullptr, 0, QV_CRC_32_MPEG2), 0xFFFFFFFFu);
    EXPECT_EQ(QvCrc(nullptr, 0, QV_CRC_8_I_CODE), 0xFDu);
    EXPECT_EQ(QvCrc(nullptr, 0, QV_CRC_64_ECMA_182), 0u);
}

TEST(Crc, BadArgumentsFail)
{
    // A non-null dummy that is not dereferenced. It lets the null check in the loop show that a
    // failed init clears the caller's pointer.
    BlkCrcCtxTag* ctx = reinterpret_cast<BlkCrcCtxTag*>(1);
    // None of these ids may name a model, and the three entry points that take an id must all
    // refuse them.
    for (u32 id : {0x00u, 0x06u, 0x10u, 0x25u, 0x2Cu, 0x35u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(QvCrcInit(id, &ctx), QV_ERR_INVALID_PARAM);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(QvCrc(kCheck, 9, id), QV_CRC_FAILED);
        BlkCrcModelTag m;
        EXPECT_EQ(QvCrcGetModel(id, &m), QV_ERR_INVALID_PARAM);
    }
    EXPECT_EQ(QvCrcInit(QV_CRC_32_NORMAL, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCrcGetModel(QV_CRC_32_NORMAL, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCrc(nullptr, 9, QV_CRC_32_NORMAL), QV_CRC_FAILED);

    ASSERT_EQ(QvCrcInit(QV_CRC_16_X25, &ctx), QV_OK);
    EXPECT_EQ(QvCrcUpdate(nullptr, kCheck, 9), QV_CRC_FAILED);
    EXPECT_EQ(QvCrcUpdate(ctx, nullptr, 9), QV_CRC_FAILED);
    // A zero length is an error for an update, although the one-shot QvCrc accepts it.
    EXPECT_EQ(QvCrcUpdate(ctx, kCheck, 0), QV_CRC_FAILED);
    // The failed calls left the running value alone.
    QvCrcUpdate(ctx, kCheck, 9);
    // This is the plain X.25 check value, which would not come out if one of the three failed
    // calls had changed the register.
    EXPECT_EQ(QvCrcFinal(&ctx), 0x906Eu);
    EXPECT_EQ(QvCrcFinal(&ctx), QV_CRC_FAILED) << "a cleared context";
    EXPECT_EQ(QvCrcFinal(nullptr), QV_CRC_FAILED);
}
