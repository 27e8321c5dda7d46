// The product profile as the library builds it from the built-in
// configuration data with no local settings: every field, byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/QvErrors.h"
#include "common/QvSettings.h"
#include "slot/QvProductCfg.h"

namespace {

// The bytes of a field as hex; a run of four or more zero bytes shows as
// "0*<count>" so the long empty lists stay readable.
std::string FieldHex(const u8* p, size_t n)
{
    std::string out;
    char two[32];
    for (size_t i = 0; i < n;) {
        size_t run = 0;
        while (i + run < n && p[i + run] == 0) ++run;
        if (run >= 4) {
            snprintf(two, sizeof two, "0*%zu", run);
            if (!out.empty()) out += ' ';
            out += two;
            i += run;
            if (i < n) out += ' ';
            continue;
        }
        snprintf(two, sizeof two, "%02X", p[i]);
        out += two;
        ++i;
    }
    return out;
}

struct Field {
    const char* name;
    size_t offset, size;
    const char* bytes;  // as FieldHex shows them
};

#define F(field, hex) {#field, offsetof(BlkProductCfgTag, field), sizeof(BlkProductCfgTag::field), hex}
const Field kFields[] = {
#include "product_cfg_fields.inc"
};
#undef F

TEST(ProductProfileBuild, EveryFieldHoldsTheBuiltInValue)
{
    setenv("TOKENP11_SETTINGS", "/nonexistent/tokenp11-settings", 1);
    QvSettingsReload();
    BlkProductCfgTag p;
    memset(&p, 0xA5, sizeof p);
    ASSERT_EQ(LoadProductConfig(&p), 0u);
    const u8* base = reinterpret_cast<const u8*>(&p);
    size_t covered = 0;
    for (const Field& f : kFields) {
        EXPECT_EQ(FieldHex(base + f.offset, f.size), f.bytes) << f.name;
        covered += f.size;
    }
    EXPECT_LE(covered, sizeof p);
    EXPECT_GE(covered + 16, sizeof p) << "every field of the profile is listed";

    // Padding is zero too: the record is cleared before it is filled.
    BlkProductCfgTag again;
    memset(&again, 0x5A, sizeof again);
    ASSERT_EQ(LoadProductConfig(&again), 0u);
    EXPECT_EQ(memcmp(&p, &again, sizeof p), 0) << "two builds give the same bytes";

    const BlkProductCfgTag* kept = nullptr;
    ASSERT_EQ(GetProductConfig(&kept), 0u);
    EXPECT_EQ(memcmp(kept, &p, sizeof p), 0) << "the kept profile is the same build";
    EXPECT_EQ(LoadProductConfig(nullptr), QV_ERR_INVALID_PARAM);
    unsetenv("TOKENP11_SETTINGS");
    QvSettingsReload();
}

}  // namespace
