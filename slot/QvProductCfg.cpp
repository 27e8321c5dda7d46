/*
 * Builds the product profile from the built-in configuration, using tables that pair profile
 * fields with configuration items, and hands out one shared copy per process. GetProductConfig
 * runs LoadProductConfig once; that walks the tables through ReadRows and ReadRow, and fills the
 * device filters through GetDevFilterLists and ParseVidPidList. Order matters in the load: the
 * language is switched partway, and some fields are computed from others read earlier. A failed
 * item read ends the load, except for the filters, which come out empty.
 */
#include "QvProductCfg.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/LinuxGlobalApi.h"
#include "common/QvCfg.h"
#include "common/QvErrors.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {

// ---- the profile's fields as data ---------------------------------------------------

enum class Kind { U32, Value64, String };

// The offset locates the field inside BlkProductCfgTag, and kind decides how ReadRow casts that
// address, so the kind must match the member's real type. For Value64 the capacity comes from the
// member itself, not from size.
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
    U32F(customerTag, CFG_CUSTOMER_TAG),
    U32F(userPinMin, CFG_USER_PIN_MIN_LEN),
    U32F(userPinMax, CFG_USER_PIN_MAX_LEN),
    VALF(defaultUserPin, CFG_DEFAULT_USER_PIN),
    U32F(soPinMin, CFG_SO_PIN_MIN_LEN),
    U32F(soPinMax, CFG_SO_PIN_MAX_LEN),
    VALF(defaultSoPin, CFG_DEFAULT_SO_PIN),
    U32F(authKeyMin, CFG_DEVICE_AUTH_KEY_MIN_LEN),
    U32F(authKeyMax, CFG_DEVICE_AUTH_KEY_MAX_LEN),
    VALF(defaultAuthKey, CFG_DEFAULT_DEVICE_AUTH_KEY),
    U32F(labelMin, CFG_LABEL_MIN_LEN),
    U32F(labelMax, CFG_LABEL_MAX_LEN),
    STRF(defaultLabel, CFG_DEFAULT_LABEL),
    U32F(formatSetsPin, CFG_POLICY_FORMAT_SETS_PIN),
    U32F(singleKeyUsage, CFG_POLICY_SINGLE_KEY_USAGE),
    U32F(snFromDeviceId, CFG_POLICY_SN_FROM_DEVICE_ID),
    U32F(pinCacheMode, CFG_POLICY_PIN_CACHE_MODE),
};

// Key-use triples: mode item, bit of the enable item, second item.
struct TripleRow {
    u32 mode, bit, second;
};
// The bits do not follow the row order. With enable bits 0x06, bit 1 turns on policy 6 and bit 2
// policy 2; bit 6 belongs to no row.
const TripleRow kKeyUse[7] = {
    {CFG_KEY_USE_POLICY1_MODE, 0, CFG_KEY_USE_POLICY1_WORD},
    {CFG_KEY_USE_POLICY2_MODE, 2, CFG_KEY_USE_POLICY2_WORD},
    {CFG_KEY_USE_POLICY3_MODE, 3, CFG_KEY_USE_POLICY3_WORD},
    {CFG_KEY_USE_POLICY4_MODE, 4, CFG_KEY_USE_POLICY4_WORD},
    {CFG_KEY_USE_POLICY5_MODE, 5, CFG_KEY_USE_POLICY5_WORD},
    {CFG_KEY_USE_POLICY6_MODE, 1, CFG_KEY_USE_POLICY6_WORD},
    {CFG_KEY_USE_POLICY7_MODE, 7, CFG_KEY_USE_POLICY7_WORD},
};

// The deny filter has no item in the built-in data: it reads as empty.
constexpr u32 kDenyFilterItem = 0x00110003;

// Fields 40-41.
const FieldRow kUiModes[] = {
    U32F(uiMode, CFG_UI_MODE),
    U32F(dialogMode, CFG_DIALOG_MODE),
};

// (value, enabled) pairs: value item, bit of the enable item.
struct PairRow {
    u32 item, bit;
};
// With enable bits 0x60, bits 5 and 6 switch on the sign and verify-PIN rows, and the other five
// stay off.
const PairRow kPairs[7] = {
    {CFG_CONFIRM_TIMEOUT_INIT, 1},
    {CFG_CONFIRM_TIMEOUT_VERIFY_PIN, 6},
    {CFG_CONFIRM_TIMEOUT_CHANGE_PIN, 8},
    {CFG_CONFIRM_TIMEOUT_SIGN, 5},
    {CFG_CONFIRM_TIMEOUT_DELETE_KEY, 10},
    {CFG_CONFIRM_TIMEOUT_GEN_KEY, 2},
    {CFG_CONFIRM_TIMEOUT_UNBLOCK_PIN, 12},
};
const PairRow kPairs86[2] = {{CFG_FP_REGISTER_TIMEOUT, 13}, {CFG_FP_VERIFY_TIMEOUT, 13}};

// Fields 56-63, still in the system language.
const FieldRow kMiddle[] = {
    STRF(libraryDescription, CFG_LIBRARY_DESCRIPTION),
    U32F(words57[0], CFG_PROFILE_WORD_57),
    U32F(words57[1], CFG_PROFILE_WORD_58),
    U32F(words57[2], CFG_PROFILE_WORD_59),
    U32F(words57[3], CFG_PROFILE_WORD_60),
    U32F(words57[4], CFG_PROFILE_WORD_61),
    U32F(words57[5], CFG_PROFILE_WORD_62),
    U32F(words57[6], CFG_PROFILE_WORD_63),
};

// Fields 64 on, read in English.
const FieldRow kEnglish[] = {
    U32F(hostCipherAlg, CFG_HOST_CIPHER_ALG),
    STRF(defaultAppName, CFG_DEFAULT_APP_NAME),
    STRF(caName, CFG_CA_NAME),
    STRF(manufacturer, CFG_MANUFACTURER),
    STRF(makerShortName, CFG_MAKER_SHORT_NAME),
    STRF(p11LibraryDescription, CFG_P11_LIBRARY_DESCRIPTION),
    STRF(tokenModel, CFG_TOKEN_MODEL),
    VALF(pinFormValue, CFG_PIN_FORM_VALUE),
    U32F(policyWords78[0], CFG_POLICY_WORD_78),
    U32F(policyWords78[1], CFG_POLICY_WORD_79),
    U32F(policyWords78[2], CFG_POLICY_WORD_80),
    U32F(policyWords78[3], CFG_POLICY_WORD_81),
    U32F(policyWords78[4], CFG_POLICY_WORD_82),
    U32F(policyWords78[5], CFG_POLICY_WORD_83),
    U32F(pollInterval84, CFG_POLL_INTERVAL_84),
    U32F(pollInterval85, CFG_POLL_INTERVAL_85),
};
const FieldRow kTail[] = {
    U32F(pinPromptRetries, CFG_PIN_PROMPT_RETRIES),
};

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
        // The load has zeroed the field, so its length must be set to the capacity before the
        // read.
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

// Stops at the first failing row, leaving earlier rows filled. The array reference carries its own
// row count, so a table can grow without touching the callers.
template <size_t N>
u32 ReadRows(const BlkCfgTag* cfg, const FieldRow (&rows)[N], BlkProductCfgTag* p)
{
    for (const FieldRow& row : rows)
        if (u32 rc = ReadRow(cfg, row, p)) return rc;
    return 0;
}

}  // namespace

// Zeroes *p, then fills it; after a failure *p may hold a partly read profile, so only a zero
// result makes it usable.
u32 LoadProductConfig(BlkProductCfgTag* p)
{
    if (!p) return QV_ERR_INVALID_PARAM;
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
        if ((rc = QvCfgGetU4(cfg, CFG_KEY_USE_ENABLE_BITS, &enable))) return rc;
        for (int i = 0; i < 7; ++i) {
            BlkKeyUsePolicyTag& t = p->keyUse[i];
            if ((rc = QvCfgGetU4(cfg, kKeyUse[i].mode, &t.mode))) return rc;
            t.enabled = (enable >> kKeyUse[i].bit) & 1;
            if ((rc = QvCfgGetU4(cfg, kKeyUse[i].second, &t.second))) return rc;
        }
        BlkDevCfgTag& dev = p->devCfg;
        dev.tableId = p->customerTag;
        if ((rc = QvCfgGetU4(cfg, CFG_TRANSPORT_ENABLE, &dev.transports))) return rc;
        // The two filters never fail the load: an unreadable one stays empty.
        u32 h = kVidPidListMax, c = kVidPidListMax, s = kVidPidListMax;
        GetDevFilterLists(cfg, 1, dev.allow[0].entries, &h, dev.allow[1].entries, &c, dev.allow[2].entries, &s);
        dev.allow[0].count = h, dev.allow[1].count = c, dev.allow[2].count = s;
        // The first call replaced the capacities with entry counts. Without this reset, three
        // entries in an allow list would limit the matching deny list to three.
        h = c = s = kVidPidListMax;
        GetDevFilterLists(cfg, 0, dev.deny[0].entries, &h, dev.deny[1].entries, &c, dev.deny[2].entries, &s);
        dev.deny[0].count = h, dev.deny[1].count = c, dev.deny[2].count = s;

        if ((rc = ReadRows(cfg, kUiModes, p))) return rc;
        // Reuses enable: the key-use bits are finished with, and the value read here also serves
        // the two pairs86 rows after the language switch.
        if ((rc = QvCfgGetU4(cfg, CFG_CONFIRM_ENABLE_BITS, &enable))) return rc;
        for (int i = 0; i < 7; ++i) {
            if ((rc = QvCfgGetU4(cfg, kPairs[i].item, &p->pairs[i].value))) return rc;
            p->pairs[i].enabled = (enable >> kPairs[i].bit) & 1;
        }
        if ((rc = ReadRows(cfg, kMiddle, p))) return rc;
        QvCfgSetLangId(cfg, 1);  // from here on in English
        if ((rc = ReadRows(cfg, kEnglish, p))) return rc;
        p->appNameMapping = 0;
        // Copies eight characters and no terminator; any bytes of the field after them are still
        // zero from the memset.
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

namespace {

BlkProductCfgTag g_profile;
std::once_flag g_loadOnce;
u32 g_loadResult = 0;

}  // namespace

// A failed load is remembered as well: later calls get the same error and a null pointer without
// another try. On success the callers share the one static profile, which is not theirs to free.
u32 GetProductConfig(const BlkProductCfgTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    // Loaded once per process; concurrent first callers wait for the one load.
    std::call_once(g_loadOnce, [] { g_loadResult = LoadProductConfig(&g_profile); });
    *out = g_loadResult ? nullptr : &g_profile;
    return g_loadResult;
}

// *count is the capacity going in and the number of entries coming out. "10|zz|20" gives 0x10, 0,
// 0x20 and a count of 3, so a piece that is not hex keeps its place. Pieces beyond the capacity
// are dropped without an error.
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
        // A bar at the very end adds no entry, so "10|" counts one, while an empty piece between
        // two bars is stored as 0.
        if (!bar || !bar[1]) break;
        p = bar + 1;
    }
    *count = n;
    return 0;
}

// The text "HID=10|20,SCSI=30" gives two HID entries, no CCID entry and one SCSI entry. Each key
// is searched from the start of the text, so the sections may come in any order. The result is 0
// even when the text could not be read; the counts are then 0 too.
u32 GetDevFilterLists(const BlkCfgTag* cfg, u32 mode, u32* hid, u32* hidCount, u32* ccid, u32* ccidCount, u32* scsi,
                      u32* scsiCount)
{
    u32* lists[3] = {hid, ccid, scsi};
    u32* counts[3] = {hidCount, ccidCount, scsiCount};
    u32 capacity[3];
    for (int i = 0; i < 3; ++i) {
        // The capacity is saved before the count is zeroed. Clearing lists and counts up front
        // means a failed read leaves them empty rather than stale.
        capacity[i] = counts[i] ? *counts[i] : 0;
        if (lists[i] && capacity[i]) memset(lists[i], 0, capacity[i] * sizeof(u32));
        if (counts[i]) *counts[i] = 0;
    }
    char text[2048];
    u32 len = sizeof text;
    if (!cfg || QvCfgGetString(cfg, mode == 1 ? CFG_USB_ALLOW_FILTER : kDenyFilterItem, text, &len) != 0) return 0;
    static const char* const kKeys[3] = {"HID=", "PCSC=", "SCSI="};
    for (int i = 0; i < 3; ++i) {
        const char* at = strstr(text, kKeys[i]);
        if (!at || !counts[i]) continue;
        at += strlen(kKeys[i]);
        // Without the cut at the comma, bars in the next section would add their entries to this
        // list.
        const char* comma = strchr(at, ',');
        const std::string part = comma ? std::string(at, comma) : std::string(at);
        u32 n = capacity[i];
        ParseVidPidList(part.c_str(), lists[i], &n);
        *counts[i] = n;
    }
    return 0;
}
