// The name a dialog shows for its token, from the request's caller text: a
// plain name as it stands, and the label item of the device information a
// FAT token's driver sends in its place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/ui/QvUiRecords.h"
#include "tokenui/CConfig.h"
#include "tokenui/GUIBase.h"

namespace {

using Bytes = std::vector<u8>;

// One item: u16 tag, u16 length (little-endian), the value.
Bytes Item(u16 tag, const std::string& value, size_t width)
{
    Bytes b = {static_cast<u8>(tag), static_cast<u8>(tag >> 8), static_cast<u8>(width), static_cast<u8>(width >> 8)};
    std::string v = value;
    v.resize(width, '\0');
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

tagBlkUiParam WithText(const Bytes& text)
{
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    if (!text.empty()) memcpy(r.text, text.data(), text.size());
    r.textLength = static_cast<u16>(text.size());
    return r;
}

Bytes Plain(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(CallerText, ANameOrTheLabelOfADeviceInformationList)
{
    // What the FAT driver sends: id, label (64 bytes), PIN tries, policy.
    const Bytes fat = Join({Item(1, "MEDIAID00001", 12), Item(kUiCallerItemLabel, "PLXCertKeyII", 64),
                            Item(3, "\x05", 4), Item(8, "", 4)});
    Bytes cut = fat;
    cut.resize(fat.size() - 2);  // the last item runs past the text
    const struct {
        const char* what;
        Bytes text;
        std::string shown;
    } cases[] = {
        {"a plain name", Plain("Token 0001"), "Token 0001"},
        {"nothing", Bytes(), ""},
        {"the FAT device information", fat, "PLXCertKeyII"},
        {"a label padded with blanks", Join({Item(kUiCallerItemLabel, "Finance key   ", 32)}), "Finance key"},
        {"the label item first", Join({Item(kUiCallerItemLabel, "first", 8), Item(1, "x", 1)}), "first"},
        {"a list without a label", Join({Item(1, "MEDIAID00001", 12)}), "\x01"},
        {"a list cut short", cut, "\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(UiCallerText(WithText(c.text)), c.shown) << c.what;
}

TEST(CallerText, ThePinTipsNameTheFatToken)
{
    // "Please input Device %s PIN (...)": the token's name, not an empty gap.
    CConfig cfg;
    cfg.SetLanguage(1);
    const std::string tips = cfg.GetString(0x0021007E, "");
    ASSERT_NE(tips.find("%s"), std::string::npos) << tips;
    const Bytes fat = Join({Item(1, "MEDIAID00001", 12), Item(kUiCallerItemLabel, "PLXCertKeyII", 64)});
    const std::string shown = UiFormatText(tips, UiCallerText(WithText(fat)));
    EXPECT_NE(shown.find("Please input Device PLXCertKeyII PIN"), std::string::npos) << shown;
}

}  // namespace
