// The model hook members that need no token: the table, the description of
// data to be signed, signature lengths and the configuration query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/QvXml.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotHooks.h"

namespace {

constexpr u32 kSha1 = 0x80000002, kSha256 = 0x80000003, kSm3 = 0x80000006, kMd5Sha1 = 0x80000007;

using SignDataReader = u32 (*)(u32, u32, const u8*, u32, BlkSignDataTag*);

// The description one of the readers gives of the text, over a record full of
// garbage so that a field left unset shows.
BlkSignDataTag Parse(u32 hashId, const std::string& text, SignDataReader reader = &SlotHookParseSignData)
{
    BlkSignDataTag sd;
    memset(&sd, 0xA5, sizeof sd);
    EXPECT_EQ(reader(0u, hashId, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), &sd), 0u);
    return sd;
}

// The older document shapes.
BlkSignDataTag ParseR(u32 hashId, const std::string& text) { return Parse(hashId, text, &SlotHookParseSignDataR); }

const char kPayment[] = "<?xml version=\"1.0\"?><T><D><M><k>Amount:</k><v>100</v></M></D></T>";

TEST(SlotHookTable, TheEightMembersOfThisBuild)
{
    // Each member is the function itself, under its own type: a call through
    // the table is a call of the function as it is declared.
    const BlkSlotModelHooksTag& t = gs_blkSlotModelHooks;
    EXPECT_EQ(t.pfnCntCreatePrepare, &SlotHookCntCreatePrepare);
    EXPECT_EQ(t.pfnParseSignData, &SlotHookParseSignData);
    EXPECT_EQ(t.pfnGetKeyUsePolicy, &SlotHookGetKeyUsePolicy);
    EXPECT_EQ(t.pfnGetConfigValue, &SlotHookGetConfigValue);
    EXPECT_EQ(t.pfnUiVerifyPin, &SlotHookUiVerifyPin);
    EXPECT_EQ(t.pfnUiChangePin, &SlotHookUiChangePin);
    EXPECT_EQ(t.pfnGetSignatureLength, &SlotHookGetSignatureLength);
    EXPECT_EQ(t.pfnPreCall, &SlotHookPreCallDefault);
}

TEST(SlotHookParseSignData, HashesThatNeverReadXmlLeavePlainData)
{
    for (u32 id : {0x80000001u, kSha1, 0x80000004u, 0x80000005u, kMd5Sha1}) {
        const BlkSignDataTag sd = Parse(id, kPayment);
        EXPECT_EQ(sd.kind, kSignDataPlain) << std::hex << id;
        EXPECT_EQ(sd.preHashLimit, sizeof kPayment - 1);
        EXPECT_EQ(sd.xmlEncoding, kSignDataNoXmlEncoding);
        EXPECT_STREQ(sd.displayText, "");
    }
}

TEST(SlotHookParseSignData, PaymentXmlBecomesDisplayLines)
{
    const std::string text = kPayment;
    const BlkSignDataTag sd = Parse(kSm3, text);
    EXPECT_EQ(sd.hashId, kSm3);
    EXPECT_EQ(sd.data, reinterpret_cast<const u8*>(text.data()));
    EXPECT_EQ(sd.dataLen, text.size());
    EXPECT_EQ(sd.kind, kSignDataXml);
    EXPECT_EQ(sd.preHashLimit, 0u);
    EXPECT_EQ(sd.xmlEncoding, kSignDataNoXmlEncoding) << "the declaration names no encoding";
    EXPECT_STREQ(sd.displayText, "Amount:100<BR>");
    EXPECT_EQ(sd.sm2ZFlag, 1u);
    EXPECT_EQ(sd.signerIdLen, 16u);
    EXPECT_EQ(std::string(sd.signerId, 16), "1234567812345678");
    EXPECT_EQ(sd.signerId[16], 0);
}

TEST(SlotHookParseSignData, DocumentShapes)
{
    const struct {
        const char* xml;
        u32 kind;
        const char* display;
    } cases[] = {
        // lower-case root, "d" matched without regard to case, other children skipped
        {"<t><x/><d><M><k>To:</k><v>Bob</v></M><M><k>Sum:</k><v>5</v></M></d></t>", kSignDataXml,
         "To:Bob<BR>Sum:5<BR>"},
        {"<T><D><M><k>Note:</k><v/></M></D></T>", kSignDataXml, "Note:<BR>"},  // missing text is empty
        {"<T/>", kSignDataXml, ""},
        {"<T><D><M><k>A</k></M></D></T>", kSignDataPlain, ""},             // no "v"
        {"<T><D><M><k>A</k><x>1</x></M></D></T>", kSignDataPlain, ""},     // two children, no "v"
        {"<T><D><N><k>A</k><v>1</v></N></D></T>", kSignDataPlain, ""},     // not an "M"
        {"<X><D><M><k>A</k><v>1</v></M></D></X>", kSignDataPlain, ""},     // wrong root
        {"<T><D><M><k>A</k><v>1</v></M></D>", kSignDataPlain, ""},         // not XML
        {"amount=100", kSignDataPlain, ""},
        {" \r\n\t<T/>", kSignDataXml, ""},                                    // white space before the root
        {"\xEF\xBB\xBF<T/>", kSignDataXml, ""},                                // a UTF-8 byte-order mark
        {"x<T/>", kSignDataPlain, ""},                                         // text before the root
    };
    for (const auto& c : cases) {
        const BlkSignDataTag sd = Parse(kSm3, c.xml);
        EXPECT_EQ(sd.kind, c.kind) << c.xml;
        EXPECT_STREQ(sd.displayText, c.display) << c.xml;
        EXPECT_EQ(sd.preHashLimit, 0u) << "SM3 data is hashed on the token when XML reading fails";
    }
    // Other hashes keep the host's pre-hash of data that is not the XML.
    const BlkSignDataTag sha = Parse(kSha256, "amount=100");
    EXPECT_EQ(sha.kind, kSignDataPlain);
    EXPECT_EQ(sha.preHashLimit, 10u);
    // A long plain message is plain whatever it holds further on.
    const std::string big = std::string(1 << 20, 'm') + "<T/>";
    const BlkSignDataTag longPlain = Parse(kSha256, big);
    EXPECT_EQ(longPlain.kind, kSignDataPlain);
    EXPECT_EQ(longPlain.preHashLimit, big.size());
}

TEST(SlotHookParseSignData, TextKeepsItsBlanksAndTheParserSettingIsRestored)
{
    ASSERT_EQ(QvXmlSetCondenseWhiteSpace(1), 0u);
    BlkSignDataTag sd = Parse(kSm3, "<T><D><M><k>Pay  to:</k><v> A  B </v></M></D></T>");
    EXPECT_STREQ(sd.displayText, "Pay  to: A  B <BR>");
    u32 flag = 0;
    ASSERT_EQ(QvXmlGetCondenseWhiteSpace(&flag), 0u);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(QvXmlSetCondenseWhiteSpace(0), 0u);
    sd = Parse(kSm3, "<T><D><M><k>a</k><v>b</v></M></D></T>");
    ASSERT_EQ(QvXmlGetCondenseWhiteSpace(&flag), 0u);
    EXPECT_EQ(flag, 0u);
    QvXmlSetCondenseWhiteSpace(1);
}

TEST(SlotHookParseSignData, EncodingOfTheDeclaration)
{
    const BlkSignDataTag sd =
        Parse(kSm3, "<?xml version=\"1.0\" encoding=\"GBK\"?><T><D><M><k>k</k><v>v</v></M></D></T>");
    EXPECT_EQ(sd.kind, kSignDataXml);
    EXPECT_EQ(sd.xmlEncoding, u32(QV_XML_GBK));
}

TEST(SlotHookParseSignData, DisplayTextStaysWithinItsBuffer)
{
    // 40 pairs of 60 characters need more than the 2048 bytes of the display.
    std::string xml = "<T><D>";
    for (int i = 0; i < 40; ++i) xml += "<M><k>" + std::string(30, 'k') + "</k><v>" + std::string(30, 'v') + "</v></M>";
    xml += "</D></T>";
    BlkSignDataTag sd = Parse(kSm3, xml);
    EXPECT_EQ(sd.kind, kSignDataPlain) << "a cut display would show the user less than is signed";
    EXPECT_STREQ(sd.displayText, "");
    // What fits is shown whole: 31 lines of 64 characters plus "<BR>" (2108 > 2047) do not, 30 do.
    xml = "<T><D>";
    for (int i = 0; i < 30; ++i) xml += "<M><k>" + std::string(30, 'k') + "</k><v>" + std::string(30, 'v') + "</v></M>";
    xml += "</D></T>";
    sd = Parse(kSm3, xml);
    EXPECT_EQ(sd.kind, kSignDataXml);
    EXPECT_EQ(strlen(sd.displayText), 30u * 64u);
}

TEST(SlotHookParseSignData, NoDataIsPlainAndNeverReadPastItsLength)
{
    BlkSignDataTag sd;
    memset(&sd, 0, sizeof sd);
    EXPECT_EQ(SlotHookParseSignData(0u, kSm3, nullptr, 0u, &sd), 0u);
    EXPECT_EQ(sd.kind, kSignDataPlain);
    EXPECT_EQ(sd.preHashLimit, 0u);
    // Only the given length is XML: the bytes after it are not read.
    const std::string text = std::string(kPayment) + "garbage";
    EXPECT_EQ(SlotHookParseSignData(0u, kSm3, reinterpret_cast<const u8*>(text.data()),
                                    static_cast<u32>(sizeof kPayment - 1), &sd),
              0u);
    EXPECT_EQ(sd.kind, kSignDataXml);
    EXPECT_EQ(SlotHookParseSignData(0u, kSm3, nullptr, 0u, nullptr), 0u);
}

TEST(SlotHookSignatureLength, BytesForKeyTypeAndSize)
{
    const struct {
        u32 type, bits, length;
    } cases[] = {{1, 1024, 128}, {1, 2048, 256}, {2, 256, 64}, {3, 256, 32}, {1, 4096, 512}};
    for (const auto& c : cases) {
        u32 len = 0;
        EXPECT_EQ(SlotHookGetSignatureLength(0u, c.type, c.bits, 0u, &len), 0u);
        EXPECT_EQ(len, c.length) << c.type << "/" << c.bits;
    }
    EXPECT_NE(SlotHookGetSignatureLength(0u, 2u, 256u, 0u, nullptr), 0u);
}

TEST(SlotHookConfigValue, PinCacheModeOnQueryOne)
{
    const BlkProductCfgTag* cfg = nullptr;
    ASSERT_EQ(GetProductConfig(&cfg), 0u);
    u32 value = 77;
    EXPECT_EQ(SlotHookGetConfigValue(0u, 1u, &value), 0u);
    EXPECT_EQ(value, cfg->pinCacheMode);
    EXPECT_EQ(value, 1u);
    value = 77;
    EXPECT_EQ(SlotHookGetConfigValue(0u, 2u, &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_NE(SlotHookGetConfigValue(0u, 1u, nullptr), 0u);
}

TEST(SlotHookParseSignDataR, OlderDocumentShapes)
{
    const struct {
        const char* xml;
        u32 kind;
        const char* display;
    } cases[] = {
        {"<R><S><V><T>Payee:</T><D>Bob</D></V><V><T>Amount:</T><D>100</D></V></S></R>", kSignDataXml,
         "Payee:Bob<BR>Amount:100<BR>"},
        {"<R><E><V><T>To:</T><D>Bob</D></V></E></R>", kSignDataXml, "To:Bob<BR>"},      // "E" when no "S"
        {"<R><S><X/><V><D>1</D><T>a</T></V></S></R>", kSignDataXml, "1a<BR>"},          // other children skipped
        {"<R><S><v><T>a</T></v></S></R>", kSignDataXml, ""},                            // "V" compared exactly
        {"<R><S><V/></S></R>", kSignDataXml, "<BR>"},                                    // an empty line
        {"<R><S><V><T>a</T><Q>b</Q></V></S></R>", kSignDataPlain, ""},                  // neither "T" nor "D"
        {"<R><Z/></R>", kSignDataPlain, ""},                                             // no "S" or "E"
        {"<T><D><M><k>a</k><v>b</v></M></D></T>", kSignDataPlain, ""},                   // the newer shape
        {"not xml", kSignDataPlain, ""},
    };
    for (const auto& c : cases) {
        const BlkSignDataTag sd = ParseR(kSm3, c.xml);
        EXPECT_EQ(sd.kind, c.kind) << c.xml;
        EXPECT_STREQ(sd.displayText, c.display) << c.xml;
        EXPECT_EQ(sd.preHashLimit, 0u) << "SM3 hashes on the host either way: " << c.xml;
    }
    // Another hash keeps its pre-hash limit on plain data.
    const std::string plain = "<R/>";
    EXPECT_EQ(ParseR(kSha256, plain).preHashLimit, plain.size());
    EXPECT_EQ(ParseR(kSha256, plain).kind, kSignDataPlain);
}

TEST(SlotHookParseSignDataR, LineOfAtMostSixteenPartsAndBoundedDisplay)
{
    std::string parts;
    for (int i = 0; i < 20; ++i) parts += "<T>" + std::to_string(i % 10) + "</T>";
    EXPECT_STREQ(ParseR(kSm3, "<R><S><V>" + parts + "</V></S></R>").displayText, "0123456789012345<BR>");
    // A display longer than its buffer is not cut: the data is signed plain.
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "<V><T>" + std::string(60, 'x') + "</T></V>";
    const BlkSignDataTag sd = ParseR(kSm3, "<R><S>" + lines + "</S></R>");
    EXPECT_EQ(sd.kind, kSignDataPlain);
    EXPECT_STREQ(sd.displayText, "");
}

TEST(SlotHookParseSignDataR, HashesThatNeverReadXmlAndTheWhiteSpaceSetting)
{
    const std::string xml = "<R><S><V><T>a  b</T></V></S></R>";
    const BlkSignDataTag sd = ParseR(kSha1, xml);
    EXPECT_EQ(sd.kind, kSignDataPlain);
    EXPECT_EQ(sd.preHashLimit, xml.size());
    EXPECT_EQ(sd.signerIdLen, 16u);
    EXPECT_EQ(std::string(sd.signerId, 16), "1234567812345678");
    // The older reader leaves the parser's white-space setting alone.
    u32 before = 0, after = 0;
    QvXmlGetCondenseWhiteSpace(&before);
    ParseR(kSm3, xml);
    QvXmlGetCondenseWhiteSpace(&after);
    EXPECT_EQ(after, before);
}

TEST(SlotHookDefaultSignData, PlainWhateverTheHash)
{
    for (u32 hashId : {kSha1, kSha256, kSm3, kMd5Sha1}) {
        const BlkSignDataTag sd = Parse(hashId, kPayment, &SlotHookDefaultSignData);
        EXPECT_EQ(sd.kind, kSignDataPlain);
        EXPECT_EQ(sd.hashId, hashId);
        EXPECT_EQ(sd.dataLen, sizeof kPayment - 1);
        EXPECT_EQ(sd.preHashLimit, sizeof kPayment - 1);
        EXPECT_EQ(sd.xmlEncoding, kSignDataNoXmlEncoding);
        EXPECT_STREQ(sd.displayText, "");
    }
}

TEST(SlotHookHandles, SplitAndPackAgain)
{
    const u32 h = SlotHookPackCntHandle(7, 3, 0x1234);
    EXPECT_EQ(h, 0x12340307u);
    u32 slot = 0, app = 0, cnt = 0;
    SlotHookSplitCntHandle(h, &slot, &app, &cnt);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(app, 3u);
    EXPECT_EQ(cnt, 0x1234u);
    SlotHookSplitCntHandle(h, nullptr, nullptr, nullptr);  // every output optional
    SlotHookSplitHandle(h, &slot, nullptr);
    EXPECT_EQ(SlotHookPackHandle(slot, 3), 0x0307u);
    EXPECT_EQ(SlotHookCheckRemoteSession(), 0u) << "a local session";
}

}  // namespace
