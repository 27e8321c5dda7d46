// The FAT test build's one extra unit: linked into the FAT test library (the
// library's own objects relinked with it) and into the FAT end-to-end tests,
// it registers the FAT driver for token type 1 and a product profile that
// also lets the maker's FAT products through the device filter.  The shipped
// library never contains it: there, the device filter lets no FAT product
// through and no FAT token is listed.
#include "drivers/fat/FatDriver.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"

#include "common/QvSettings.h"

namespace {

// The maker's FAT products the virtual token shows (device class 1).
constexpr u16 kFatProducts[] = {0xD015, 0xD016, 0xD022, 0xC025};

u32 FatTestProfile(const BlkProductCfgTag** out)
{
    static BlkProductCfgTag profile;
    static const bool made = [] {
        const BlkProductCfgTag* builtIn = nullptr;
        if (GetProductConfig(&builtIn) != 0 || !builtIn) return false;
        profile = *builtIn;
        const u32 vid = QvSettingMakerVid();
        BlkVidPidListTag& hid = profile.devCfg.allow[0];
        for (u16 pid : kFatProducts)
            if (hid.count < kVidPidListMax) hid.entries[hid.count++] = vid << 16 | pid;
        return true;
    }();
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = made ? &profile : nullptr;
    return made ? 0 : QV_ERR_INVALID_DATA;
}

const bool g_registered = [] {
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_FAT, FatTokenGetFunctionList);
    TokenDrvRegSetTestProductConfig(FatTestProfile);
    return true;
}();

}  // namespace
