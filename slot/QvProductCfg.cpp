#include "QvProductCfg.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/LinuxGlobalApi.h"
#include "common/QvCfg.h"
#include "common/QvErrors.h"

namespace {

// ---- the profile's fields as data ---------------------------------------------------

enum class Kind { U32, Value64, String };

struct FieldRow {
    size_t offset;
    Kind kind;
    u32 item;
    u32 size;  // strings: the buffer size
};

#define U32F(field, item) {offsetof(BlkProductCfgTag, field), Kind::U32, item, 4}
#define VALF(field, item) {offsetof(BlkProductCfgTag, field), Kind::Value64, item, 64}
#define STRF(field, item) {offsetof(BlkProductCfgTag, field), Kind::String, item, sizeof(BlkProductCfgTag::field)}

// Fields 1-17, read in the system language.
const FieldRow kHead[] = {
    U32F(customerTag, 0x0004000E),   U32F(userPinMin, 0x00020010),       U32F(userPinMax, 0x00020011),
    VALF(defaultUserPin, 0x00000012), U32F(soPinMin, 0x00020013),        U32F(soPinMax, 0x00020014),
    VALF(defaultSoPin, 0x00000015),  U32F(authKeyMin, 0x00020016),       U32F(authKeyMax, 0x00020017),
    VALF(defaultAuthKey, 0x00000018), U32F(labelMin, 0x00020019),        U32F(labelMax, 0x0002001A),
    STRF(defaultLabel, 0x0001001B),  U32F(policyWords[0], 0x00120006),   U32F(policyWords[1], 0x00120033),
    U32F(policyWords[2], 0x00120032), U32F(policyWords[3], 0x00120007),
};

// Key-use triples: mode item, bit of the enable item, second item.
struct TripleRow {
    u32 mode, bit, second;
};
constexpr u32 kKeyUseEnableItem = 0x00040001;
const TripleRow kKeyUse[7] = {
    {0x00120009, 0, 0x00120037}, {0x0012000B, 2, 0x00120039}, {0x0012000C, 3, 0x0012003A},
    {0x0012000D, 4, 0x0012003B}, {0x0012000E, 5, 0x0012003C}, {0x0012000A, 1, 0x00120038},
    {0x00120035, 7, 0x0012003D},
};

constexpr u32 kTransportEnableItem = 0x00140001;
constexpr u32 kAllowFilterItem = 0x00110002;
constexpr u32 kDenyFilterItem = 0x00110003;

// Fields 40-41.
const FieldRow kUiModes[] = {U32F(uiMode, 0x00120010), U32F(dialogMode, 0x00120011)};

// (value, enabled) pairs: value item, bit of the enable item.
struct PairRow {
    u32 item, bit;
};
constexpr u32 kPairEnableItem = 0x0014001F;
const PairRow kPairs[7] = {{0x00140013, 1}, {0x00140014, 6}, {0x00140015, 8}, {0x00140012, 5},
                           {0x00140016, 10}, {0x0014001D, 2}, {0x0014001C, 12}};
const PairRow kPairs86[2] = {{0x00140046, 13}, {0x00140048, 13}};

// Fields 56-63, still in the system language.
const FieldRow kMiddle[] = {
    STRF(libraryDescription, 0x0001000F), U32F(words57[0], 0x00140022), U32F(words57[1], 0x00140023),
    U32F(words57[2], 0x00140024),        U32F(words57[3], 0x00140021), U32F(words57[4], 0x00140025),
    U32F(words57[5], 0x00140020),        U32F(words57[6], 0x00140026),
};

// Fields 64 on, read in English.
const FieldRow kEnglish[] = {
    U32F(word64, 0x00140030),          STRF(defaultAppName, 0x00110031),
    STRF(caName, 0x0001000B),          STRF(manufacturer, 0x00010007),
    STRF(makerShortName, 0x00010006),  STRF(p11LibraryDescription, 0x0011002D),
    STRF(tokenModel, 0x0011002E),      VALF(pinFormValue, 0x0010002F),
    U32F(policyWords78[0], 0x0012003F), U32F(policyWords78[1], 0x00120040),
    U32F(policyWords78[2], 0x00120041), U32F(policyWords78[3], 0x00120042),
    U32F(policyWords78[4], 0x00120043), U32F(policyWords78[5], 0x00120044),
    U32F(pollInterval84, 0x00140045),  U32F(pollInterval85, 0x00140047),
};
const FieldRow kTail[] = {U32F(pinPromptRetries, 0x00140049)};

#undef U32F
#undef VALF
#undef STRF

u32 ReadRow(const BlkCfgTag* cfg, const FieldRow& row, BlkProductCfgTag* p)
{
    u8* at = reinterpret_cast<u8*>(p) + row.offset;
    switch (row.kind) {
    case Kind::U32: return QvCfgGetU4(cfg, row.item, reinterpret_cast<u32*>(at));
    case Kind::Value64: {
        auto* v = reinterpret_cast<BlkCfgValue64*>(at);
        v->length = sizeof v->data;
        return QvCfgGetValue(cfg, row.item, v->data, &v->length);
    }
    case Kind::String: {
        u32 len = row.size;
        return QvCfgGetString(cfg, row.item, reinterpret_cast<char*>(at), &len);
    }
    }
    return QV_ERR_INVALID_PARAM;
}

template <size_t N>
u32 ReadRows(const BlkCfgTag* cfg, const FieldRow (&rows)[N], BlkProductCfgTag* p)
{
    for (const FieldRow& row : rows)
        if (u32 rc = ReadRow(cfg, row, p)) return rc;
    return 0;
}

u32 Load(BlkProductCfgTag* p)
{
    memset(p, 0, sizeof *p);
    BlkCfgTag* cfg = nullptr;
    u32 rc = QvCfgInitBuiltin(&cfg);
    if (rc) return rc;
    u32 lang = 0;
    QvOsGetLanguage(&lang);
    QvCfgSetLangId(cfg, lang);

    u32 enable = 0;
    auto run = [&]() -> u32 {
        if ((rc = ReadRows(cfg, kHead, p))) return rc;
        if ((rc = QvCfgGetU4(cfg, kKeyUseEnableItem, &enable))) return rc;
        for (int i = 0; i < 7; ++i) {
            BlkKeyUsePolicyTag& t = p->keyUse[i];
            if ((rc = QvCfgGetU4(cfg, kKeyUse[i].mode, &t.mode))) return rc;
            t.enabled = (enable >> kKeyUse[i].bit) & 1;
            if ((rc = QvCfgGetU4(cfg, kKeyUse[i].second, &t.second))) return rc;
        }
        BlkDevCfgTag& dev = p->devCfg;
        dev.tableId = p->customerTag;
        if ((rc = QvCfgGetU4(cfg, kTransportEnableItem, &dev.transports))) return rc;
        // The two filters never fail the load: an unreadable one stays empty.
        u32 h = kVidPidListMax, c = kVidPidListMax, s = kVidPidListMax;
        GetDevFilterLists(cfg, 1, dev.allow[0].entries, &h, dev.allow[1].entries, &c, dev.allow[2].entries, &s);
        dev.allow[0].count = h, dev.allow[1].count = c, dev.allow[2].count = s;
        h = c = s = kVidPidListMax;
        GetDevFilterLists(cfg, 0, dev.deny[0].entries, &h, dev.deny[1].entries, &c, dev.deny[2].entries, &s);
        dev.deny[0].count = h, dev.deny[1].count = c, dev.deny[2].count = s;

        if ((rc = ReadRows(cfg, kUiModes, p))) return rc;
        if ((rc = QvCfgGetU4(cfg, kPairEnableItem, &enable))) return rc;
        for (int i = 0; i < 7; ++i) {
            if ((rc = QvCfgGetU4(cfg, kPairs[i].item, &p->pairs[i].value))) return rc;
            p->pairs[i].enabled = (enable >> kPairs[i].bit) & 1;
        }
        if ((rc = ReadRows(cfg, kMiddle, p))) return rc;
        QvCfgSetLangId(cfg, 1);  // from here on in English
        if ((rc = ReadRows(cfg, kEnglish, p))) return rc;
        p->appNameMapping = 0;
        memcpy(p->appNamePrefix, "rhm_app_", 8);
        p->word74 = 0;
        p->word75 = 1;
        p->cachedPinLifetime = 0;
        p->defaultAppNamePresent = p->defaultAppName[0] ? 1 : 0;
        for (int i = 0; i < 2; ++i) {
            if ((rc = QvCfgGetU4(cfg, kPairs86[i].item, &p->pairs86[i].value))) return rc;
            p->pairs86[i].enabled = (enable >> kPairs86[i].bit) & 1;
        }
        return ReadRows(cfg, kTail, p);
    };
    rc = run();
    QvCfgRelease(cfg);
    return rc;
}

BlkProductCfgTag g_profile;
std::once_flag g_loadOnce;
u32 g_loadResult = 0;

}  // namespace

u32 GetProductConfig(const BlkProductCfgTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    // Loaded once per process; concurrent first callers wait for the one load.
    std::call_once(g_loadOnce, [] { g_loadResult = Load(&g_profile); });
    *out = g_loadResult ? nullptr : &g_profile;
    return g_loadResult;
}

u32 ParseVidPidList(const char* text, u32* entries, u32* count)
{
    if (!count) return QV_ERR_INVALID_PARAM;
    const u32 capacity = *count;
    *count = 0;
    if (!text || !*text || !capacity || !entries) return 0;
    u32 n = 0;
    const char* p = text;
    while (n < capacity) {
        const char* bar = strchr(p, '|');
        const std::string piece = bar ? std::string(p, bar) : std::string(p);
        char* end = nullptr;
        const unsigned long v = strtoul(piece.c_str(), &end, 16);
        entries[n++] = end && end != piece.c_str() ? static_cast<u32>(v) : 0;  // unparsable: 0, counted
        if (!bar || !bar[1]) break;
        p = bar + 1;
    }
    *count = n;
    return 0;
}

u32 GetDevFilterLists(const BlkCfgTag* cfg, u32 mode, u32* hid, u32* hidCount, u32* ccid, u32* ccidCount, u32* scsi,
                      u32* scsiCount)
{
    u32* lists[3] = {hid, ccid, scsi};
    u32* counts[3] = {hidCount, ccidCount, scsiCount};
    u32 capacity[3];
    for (int i = 0; i < 3; ++i) {
        capacity[i] = counts[i] ? *counts[i] : 0;
        if (lists[i] && capacity[i]) memset(lists[i], 0, capacity[i] * sizeof(u32));
        if (counts[i]) *counts[i] = 0;
    }
    char text[2048];
    u32 len = sizeof text;
    if (!cfg || QvCfgGetString(cfg, mode == 1 ? kAllowFilterItem : kDenyFilterItem, text, &len) != 0) return 0;
    static const char* const kKeys[3] = {"HID=", "PCSC=", "SCSI="};
    for (int i = 0; i < 3; ++i) {
        const char* at = strstr(text, kKeys[i]);
        if (!at || !counts[i]) continue;
        at += strlen(kKeys[i]);
        const char* comma = strchr(at, ',');
        const std::string part = comma ? std::string(at, comma) : std::string(at);
        u32 n = capacity[i];
        ParseVidPidList(part.c_str(), lists[i], &n);
        *counts[i] = n;
    }
    return 0;
}
