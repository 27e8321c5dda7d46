#include "QvCfg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LinuxGlobalApi.h"
#include "QvCfgItems.h"
#include "QvCommon.h"
#include "QvSettings.h"

// A cell owns a copy of its value followed by one NUL, so a text read from
// the tree is always terminated even when the data set forgot its NUL.
struct CfgCell {
    u32 type;
    u32 len;
    u8* value;  // null while the cell is empty
};

struct CfgSlot {
    u32 columns;  // 0, then CFG_COLUMNS
    CfgCell* cells;
};

struct CfgGroup {
    u32 slots;  // 0, then CFG_INDEXES
    CfgSlot* slotArr;
};

struct BlkCfgTreeTag {
    u32 groups;  // 0, then CFG_GROUPS
    CfgGroup* groupArr;
};

// A handle does not build the tree: it looks values up where the record area
// holds them, through a table of cells sorted by group, index and column.
// The built-in data set is read in place with the table generated for it
// (both live as long as the program).  Any other area is checked, copied
// and indexed into one block with the handle, so the caller may drop its
// bytes.  A value that a local setting replaces lives in a block of its own
// on the handle's list and is found there first.
struct CfgOwnedValue {
    CfgOwnedValue* next;
    u32 cell;  // CellOf the cell it replaces
    u32 len;   // the bytes follow the header, then one NUL
};

struct BlkCfgTag {
    u8 column;
    u32 cellCount;
    const CfgCellRef* cells;  // sorted by key
    const u8* area;           // the record area the cells point into
    u32 copyLen;              // bytes of the area copied into this block (0: read in place)
    CfgOwnedValue* owned;     // values that replace built-in defaults, the latest first
};

namespace {

// Expansion bounds: stored text read for expansion, each referenced value,
// and the passes over the text.  A text that still expands after the last
// pass holds a reference loop.
constexpr u32 kMaxStoredText = 2047;
constexpr u32 kMaxRefValue = 1024;
constexpr u32 kMinWorkCapacity = 1024;
constexpr int kMaxPasses = 5;

u32 ReadLe32(const u8* p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void WriteLe32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

template <typename T> QvErrorCode AllocArray(T** out, u32 count)
{
    return QvMemAlloc(reinterpret_cast<void**>(out), nullptr, static_cast<u32>(sizeof(T) * count));
}

CfgCell* FindCell(const BlkCfgTreeTag* tree, u32 group, u32 index, u32 column)
{
    if (!tree || group >= tree->groups) return nullptr;
    const CfgGroup& g = tree->groupArr[group];
    if (index >= g.slots) return nullptr;
    const CfgSlot& s = g.slotArr[index];
    if (column >= s.columns) return nullptr;
    CfgCell* c = &s.cells[column];
    return c->value ? c : nullptr;
}

void FreeCell(CfgCell* c)
{
    if (c->value) QvMemSafeClear(c->value, c->len + 1);  // defaults include PINs and keys
    QvMemFree(&c->value);
    c->len = 0;
    c->type = 0;
}

QvErrorCode SetCell(CfgCell* c, u32 type, const u8* value, u32 len)
{
    if (len == UINT32_MAX) return QV_ERR_INVALID_PARAM;
    u8* copy = nullptr;
    QvErrorCode rc = QvMemAlloc(reinterpret_cast<void**>(&copy), nullptr, len + 1);
    if (rc) return rc;
    if (len) memcpy(copy, value, len);
    copy[len] = 0;
    c->type = type;
    c->len = len;
    c->value = copy;
    return QV_OK;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text a reference stands for, or false to leave the reference as it is
// (missing item or column, raw item, value over kMaxRefValue bytes).
bool ResolveRef(const BlkCfgTag* cfg, CfgItemId id, std::string* text)
{
    const u32 type = CfgItemType(id);
    if (type == CFG_TYPE_STRING) {
        char value[kMaxRefValue];
        u32 len = sizeof value;
        if (QvCfgGetValue(cfg, id, value, &len)) return false;
        text->assign(value, strnlen(value, len));
        return true;
    }
    if (type == CFG_TYPE_U8 || type == CFG_TYPE_U16 || type == CFG_TYPE_U32) {
        u32 v = 0;
        if (QvCfgGetU4(cfg, id, &v)) return false;
        char digits[16];
        snprintf(digits, sizeof digits, "%d", static_cast<i32>(v));
        text->assign(digits);
        return true;
    }
    return false;
}

// One pass over src into dst (capacity cap, NUL included).  *expanded tells
// whether any reference was replaced.
QvErrorCode ExpandPass(const BlkCfgTag* cfg, const char* src, char* dst, size_t cap, bool* expanded)
{
    size_t out = 0;
    auto emit = [&](const char* s, size_t n) {
        if (out + n >= cap) return false;
        memcpy(dst + out, s, n);
        out += n;
        return true;
    };
    *expanded = false;
    const char* p = src;
    for (;;) {
        const char* ref = strstr(p, "$(0x");
        const char* close = ref ? strchr(ref + 4, ')') : nullptr;
        if (!close) {
            if (!emit(p, strlen(p))) return QV_ERR_BUFFER_TOO_SMALL;
            break;
        }
        CfgItemId id = 0;
        const char* d = ref + 4;
        for (; d < close; ++d) {
            const int v = HexDigit(*d);
            if (v < 0) break;
            id = id << 4 | static_cast<u32>(v);
        }
        if (d != close) {  // not a reference: keep "$(0x" and scan on behind it
            if (!emit(p, static_cast<size_t>(ref + 4 - p))) return QV_ERR_BUFFER_TOO_SMALL;
            p = ref + 4;
            continue;
        }
        std::string value;
        if (!ResolveRef(cfg, id, &value)) {
            if (!emit(p, static_cast<size_t>(close + 1 - p))) return QV_ERR_BUFFER_TOO_SMALL;
        } else {
            if (!emit(p, static_cast<size_t>(ref - p)) || !emit(value.data(), value.size()))
                return QV_ERR_BUFFER_TOO_SMALL;
            *expanded = true;
        }
        p = close + 1;
    }
    dst[out] = 0;
    return QV_OK;
}

// ---- walking a record area -------------------------------------------------------------

// Hands every entry of a string set to sink(column, text, length).  A set
// that does not end exactly on an entry is QV_ERR_INVALID_DATA; a failure of
// the sink ends the walk and is handed back.
template <typename Sink> QvErrorCode WalkStringSet(const u8* value, u32 len, Sink&& sink)
{
    u32 pos = 0;
    while (len - pos > 5) {
        const u8 column = value[pos];
        const u32 t = ReadLe32(value + pos + 1);
        if (t > len - pos - 5) return QV_ERR_INVALID_DATA;
        if (const QvErrorCode rc = sink(column, value + pos + 5, t)) return rc;
        pos += t + 5;
    }
    return pos == len ? QV_OK : QV_ERR_INVALID_DATA;
}

// Hands every value of a record area to sink(id, column, value, length):
// column 0 for a number or raw item, each entry's own for a string set.  A
// record that runs past the area, or 1 to 8 bytes left after the last one
// (so a last record with an empty value), is QV_ERR_INVALID_DATA.
template <typename Sink> QvErrorCode WalkRecords(const u8* records, u32 len, Sink&& sink)
{
    u32 pos = 0;
    while (len - pos >= 9) {
        const CfgItemId id = ReadLe32(records + pos);
        const u32 n = ReadLe32(records + pos + 4);
        if (n > len - pos - 8) return QV_ERR_INVALID_DATA;
        const u8* value = records + pos + 8;
        const QvErrorCode rc =
            CfgItemType(id) == CFG_TYPE_STRING
                ? WalkStringSet(value, n, [&](u8 column, const u8* text, u32 t) { return sink(id, column, text, t); })
                : sink(id, 0, value, n);
        if (rc) return rc;
        pos += n + 8;
    }
    return pos == len ? QV_OK : QV_ERR_INVALID_DATA;
}

// Any fault of the data is reported as malformed data; only running out of
// memory keeps its own code.
QvErrorCode AsParseResult(QvErrorCode rc)
{
    return rc == QV_OK || rc == QV_ERR_NO_MEMORY ? rc : QV_ERR_INVALID_DATA;
}

// ---- a handle's cells ---------------------------------------------------------------------

// Group, index and column in one number that sorts as the tree's levels do;
// a cell's key adds the value type below it.
constexpr u32 CellKey(u32 group, u32 index, u32 column) { return group << 18 | index << 6 | column; }
constexpr u32 CellOf(const CfgCellRef& c) { return c.key >> 4; }
constexpr u32 TypeOf(const CfgCellRef& c) { return c.key & 0xF; }

const CfgCellRef* LowerBound(const BlkCfgTag* cfg, u32 cell)
{
    return std::lower_bound(cfg->cells, cfg->cells + cfg->cellCount, cell,
                            [](const CfgCellRef& c, u32 want) { return CellOf(c) < want; });
}

const CfgCellRef* FindCell(const BlkCfgTag* cfg, u32 cell)
{
    const CfgCellRef* c = LowerBound(cfg, cell);
    return c != cfg->cells + cfg->cellCount && CellOf(*c) == cell ? c : nullptr;
}

// A value as the handle answers it: the stored type, and the bytes of a
// local setting where one replaced them.
struct CfgValue {
    u32 type;
    u32 len;
    const u8* bytes;
};

bool FindValue(const BlkCfgTag* cfg, u32 group, u32 index, u32 column, CfgValue* out)
{
    if (group >= CFG_GROUPS || index >= CFG_INDEXES || column >= CFG_COLUMNS) return false;
    const u32 want = CellKey(group, index, column);
    const CfgCellRef* c = FindCell(cfg, want);
    if (!c) return false;
    *out = CfgValue{TypeOf(*c), c->len, cfg->area + c->offset};
    for (const CfgOwnedValue* o = cfg->owned; o; o = o->next) {
        if (o->cell == want) {
            out->len = o->len;
            out->bytes = reinterpret_cast<const u8*>(o + 1);
            break;
        }
    }
    return true;
}

// A handle over an area other than the built-in one, in one block: the
// handle, the cells and a copy of the area.  The cells are counted and the
// format checked first, then filled and sorted; a cell given twice (an item
// twice, or a language twice in one set) is refused as the tree refuses it.
QvErrorCode BuildHandle(const u8* data, u32 len, BlkCfgTag** out)
{
    u32 count = 0;
    QvErrorCode rc = WalkRecords(data, len, [&](CfgItemId id, u8 column, const u8*, u32) {
        if (CfgItemGroup(id) >= CFG_GROUPS || column >= CFG_COLUMNS) return QV_ERR_INVALID_DATA;
        ++count;
        return QV_OK;
    });
    if (rc) return QV_ERR_INVALID_DATA;

    constexpr size_t head = (sizeof(BlkCfgTag) + alignof(CfgCellRef) - 1) / alignof(CfgCellRef) * alignof(CfgCellRef);
    const u64 total = head + static_cast<u64>(count) * sizeof(CfgCellRef) + len;
    if (total > UINT32_MAX) return QV_ERR_NO_MEMORY;
    u8* block = nullptr;
    if ((rc = QvMemAlloc(reinterpret_cast<void**>(&block), nullptr, static_cast<u32>(total)))) return rc;
    BlkCfgTag* cfg = reinterpret_cast<BlkCfgTag*>(block);
    CfgCellRef* cells = reinterpret_cast<CfgCellRef*>(block + head);
    u8* copy = reinterpret_cast<u8*>(cells + count);
    if (len) memcpy(copy, data, len);
    cfg->cells = cells;
    cfg->cellCount = count;
    cfg->area = copy;
    cfg->copyLen = len;
    u32 n = 0;
    WalkRecords(copy, len, [&](CfgItemId id, u8 column, const u8* value, u32 vlen) {
        const u32 key = CellKey(CfgItemGroup(id), CfgItemIndex(id), column) << 4 | CfgItemType(id);
        cells[n++] = CfgCellRef{key, vlen, static_cast<u32>(value - copy)};
        return QV_OK;
    });
    std::sort(cells, cells + count, [](const CfgCellRef& a, const CfgCellRef& b) { return a.key < b.key; });
    for (u32 i = 1; i < count; ++i) {
        if (CellOf(cells[i]) == CellOf(cells[i - 1])) {
            QvCfgRelease(cfg);
            return QV_ERR_INVALID_DATA;
        }
    }
    *out = cfg;
    return QV_OK;
}

// A handle over the built-in record area with its generated cells.
QvErrorCode BuiltinHandle(BlkCfgTag** out)
{
    BlkCfgTag* cfg = nullptr;
    const QvErrorCode rc = QvMemAlloc(reinterpret_cast<void**>(&cfg), nullptr, sizeof *cfg);
    if (rc) return rc;
    cfg->cells = g_CfgBuiltinCells;
    cfg->cellCount = g_u4CfgBuiltinCellCount;
    cfg->area = g_pu1ConfigProjTKX + 4;
    *out = cfg;
    return QV_OK;
}

// ---- local settings over the built-in defaults -------------------------------------

// The handle keeps a copy of the value (followed by one NUL) in place of the
// cell's; the cell's type stays.
QvErrorCode OwnValue(BlkCfgTag* cfg, const CfgCellRef& c, const u8* value, u32 len)
{
    if (len > UINT32_MAX - sizeof(CfgOwnedValue) - 1) return QV_ERR_INVALID_PARAM;
    CfgOwnedValue* owned = nullptr;
    const QvErrorCode rc =
        QvMemAlloc(reinterpret_cast<void**>(&owned), nullptr, static_cast<u32>(sizeof(CfgOwnedValue) + len + 1));
    if (rc) return rc;
    if (len) memcpy(owned + 1, value, len);
    owned->cell = CellOf(c);
    owned->len = len;
    owned->next = cfg->owned;
    cfg->owned = owned;
    return QV_OK;
}

// A number or raw item's value.
QvErrorCode ReplaceValue(BlkCfgTag* cfg, CfgItemId id, const u8* value, u32 len)
{
    const CfgCellRef* c = FindCell(cfg, CellKey(CfgItemGroup(id), CfgItemIndex(id), 0));
    return c ? OwnValue(cfg, *c, value, len) : QV_ERR_NOT_FOUND;
}

// Readers take these values into 64-byte buffers; anything else is refused
// and the built-in value stays.
constexpr size_t kMaxSecretLen = 64;

void OverrideText(BlkCfgTag* cfg, CfgItemId id, const char* key)
{
    std::string v = QvSettingString(key, "");
    if (!v.empty() && v.size() <= kMaxSecretLen)
        ReplaceValue(cfg, id, reinterpret_cast<const u8*>(v.data()), static_cast<u32>(v.size()));
    if (!v.empty()) QvMemSafeClear(&v[0], static_cast<u32>(v.size()));
}

void OverrideHex(BlkCfgTag* cfg, CfgItemId id, const char* key)
{
    std::vector<u8> v;
    if (QvSettingHex(key, "", &v) && !v.empty() && v.size() <= kMaxSecretLen)
        ReplaceValue(cfg, id, v.data(), static_cast<u32>(v.size()));
    if (!v.empty()) QvMemSafeClear(v.data(), static_cast<u32>(v.size()));
}

// Every 8-digit word of the device filter that names the built-in maker's
// vendor id gets the configured one; the product ids stay.
std::string ReplaceMakerVid(std::string s, u16 vid)
{
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of("=|,", start);
        if (end == std::string::npos) end = s.size();
        if (end - start == 8) {
            u32 word = 0;
            bool hex = true;
            for (size_t i = start; i < end && hex; ++i) {
                const int v = HexDigit(s[i]);
                hex = v >= 0;
                word = word << 4 | static_cast<u32>(v < 0 ? 0 : v);
            }
            if (hex && (word >> 16) == CFG_BUILTIN_MAKER_VID) {
                char digits[5];
                snprintf(digits, sizeof digits, "%04X", vid);
                s.replace(start, 4, digits);
            }
        }
        start = end + 1;
    }
    return s;
}

// Every language of the filter; the cells of one item sit side by side.
void OverrideMakerVid(BlkCfgTag* cfg)
{
    const u16 vid = QvSettingMakerVid();
    if (vid == CFG_BUILTIN_MAKER_VID) return;
    const CfgItemId id = CFG_USB_ALLOW_FILTER;
    const u32 first = CellKey(CfgItemGroup(id), CfgItemIndex(id), 0);
    const CfgCellRef* const end = cfg->cells + cfg->cellCount;
    for (const CfgCellRef* c = LowerBound(cfg, first); c != end && CellOf(*c) >> 6 == first >> 6; ++c) {
        const char* text = reinterpret_cast<const char*>(cfg->area + c->offset);
        const std::string s = ReplaceMakerVid(std::string(text, strnlen(text, c->len)), vid);
        OwnValue(cfg, *c, reinterpret_cast<const u8*>(s.c_str()), static_cast<u32>(s.size() + 1));
    }
}

void ApplyLocalSettings(BlkCfgTag* cfg)
{
    OverrideText(cfg, CFG_DEFAULT_USER_PIN, "pin.default_user");
    OverrideText(cfg, CFG_DEFAULT_SO_PIN, "pin.default_so");
    OverrideHex(cfg, CFG_DEFAULT_DEVICE_AUTH_KEY, "device.default_auth_key");
    OverrideHex(cfg, CFG_PIN_FORM_VALUE, "pin.form_value");
    OverrideMakerVid(cfg);
}

}  // namespace

// ---- the tree ---------------------------------------------------------------------------

QvErrorCode CfgTreeCreate(BlkCfgTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    return AllocArray(out, 1);
}

void CfgTreeDestroy(BlkCfgTreeTag* tree)
{
    if (!tree) return;
    for (u32 g = 0; g < tree->groups; ++g) {
        CfgGroup& grp = tree->groupArr[g];
        for (u32 i = 0; i < grp.slots; ++i) {
            CfgSlot& slot = grp.slotArr[i];
            for (u32 c = 0; c < slot.columns; ++c) FreeCell(&slot.cells[c]);
            QvMemFree(&slot.cells);
        }
        QvMemFree(&grp.slotArr);
    }
    QvMemFree(&tree->groupArr);
    QvMemFree(&tree);
}

QvErrorCode CfgTreeAddValue(BlkCfgTreeTag* tree, u32 group, u32 index, u32 column, u32 type,
                            const u8* value, u32 len)
{
    if (!tree || group >= CFG_GROUPS || index >= CFG_INDEXES || column >= CFG_COLUMNS) return QV_ERR_INVALID_PARAM;
    if (!value && len) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc;
    if (!tree->groups) {
        if ((rc = AllocArray(&tree->groupArr, CFG_GROUPS))) return rc;
        tree->groups = CFG_GROUPS;
    }
    CfgGroup& grp = tree->groupArr[group];
    if (!grp.slots) {
        if ((rc = AllocArray(&grp.slotArr, CFG_INDEXES))) return rc;
        grp.slots = CFG_INDEXES;
    }
    CfgSlot& slot = grp.slotArr[index];
    if (!slot.columns) {
        if ((rc = AllocArray(&slot.cells, CFG_COLUMNS))) return rc;
        slot.columns = CFG_COLUMNS;
    }
    CfgCell& cell = slot.cells[column];
    if (cell.value || cell.len) return QV_ERR_INVALID_PARAM;  // a duplicate item or language entry
    return SetCell(&cell, type, value, len);
}

QvErrorCode CfgTreeGetValue(const BlkCfgTreeTag* tree, u32 group, u32 index, u32 column, u32* type,
                            u8* buf, u32* pLen)
{
    if (!tree || !pLen) return QV_ERR_INVALID_PARAM;
    const CfgCell* c = FindCell(tree, group, index, column);
    if (!c) return QV_ERR_NOT_FOUND;
    if (type) *type = c->type;
    return QvGetReturnData(c->value, c->len, buf, pLen);
}

QvErrorCode CfgParseString(BlkCfgTreeTag* tree, CfgItemId id, const u8* value, u32 len)
{
    if (!tree || (!value && len)) return QV_ERR_INVALID_PARAM;
    return AsParseResult(WalkStringSet(value, len, [&](u8 column, const u8* text, u32 t) {
        return CfgTreeAddValue(tree, CfgItemGroup(id), CfgItemIndex(id), column, CfgItemType(id), text, t);
    }));
}

QvErrorCode CfgTreeParse(const u8* records, u32 len, BlkCfgTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!records && len) return QV_ERR_INVALID_PARAM;
    BlkCfgTreeTag* tree = nullptr;
    QvErrorCode rc = CfgTreeCreate(&tree);
    if (rc) return rc;
    rc = WalkRecords(records, len, [&](CfgItemId id, u8 column, const u8* value, u32 n) {
        return CfgTreeAddValue(tree, CfgItemGroup(id), CfgItemIndex(id), column, CfgItemType(id), value, n);
    });
    if (rc) {
        CfgTreeDestroy(tree);
        return AsParseResult(rc);
    }
    *out = tree;
    return QV_OK;
}

// ---- handles -------------------------------------------------------------------------------

QvErrorCode QvLang2CfgLang(u32 langId, u8* column)
{
    if (!column) return QV_ERR_INVALID_PARAM;
    switch (langId) {
    case 0: *column = CFG_LANG_SIMPLIFIED_CHINESE; break;
    case 2: *column = CFG_LANG_TRADITIONAL_CHINESE; break;
    default: *column = CFG_LANG_ENGLISH; break;
    }
    return QV_OK;
}

QvErrorCode QvCfgInit(const u8* data, u32 len, BlkCfgTag** out)
{
    if (out) *out = nullptr;
    if (!data || !out) return QV_ERR_INVALID_PARAM;
    const bool builtin = data == g_pu1ConfigProjTKX + 4;
    BlkCfgTag* cfg = nullptr;
    // The generated cells describe the whole built-in area; a part of it is
    // read like any other area.
    const QvErrorCode rc =
        builtin && len == g_u4ConfigProjTKXSize - 4 ? BuiltinHandle(&cfg) : BuildHandle(data, len, &cfg);
    if (rc) return rc;
    if (builtin) ApplyLocalSettings(cfg);
    u32 lang = 0;
    QvOsGetLanguage(&lang);  // every new handle starts in the system's language
    QvLang2CfgLang(lang, &cfg->column);
    *out = cfg;
    return QV_OK;
}

QvErrorCode QvCfgInitBuiltin(BlkCfgTag** out)
{
    const u32 len = static_cast<u32>(g_pu1ConfigProjTKX[0]) << 24 | static_cast<u32>(g_pu1ConfigProjTKX[1]) << 16 |
                    static_cast<u32>(g_pu1ConfigProjTKX[2]) << 8 | g_pu1ConfigProjTKX[3];
    if (len != g_u4ConfigProjTKXSize - 4) return QV_ERR_INVALID_DATA;
    return QvCfgInit(g_pu1ConfigProjTKX + 4, len, out);
}

QvErrorCode QvCfgRelease(BlkCfgTag* cfg)
{
    if (!cfg) return QV_OK;
    // Defaults include PINs and keys.
    for (CfgOwnedValue* o = cfg->owned; o;) {
        CfgOwnedValue* next = o->next;
        QvMemSafeClear(o + 1, o->len);
        QvMemFree(reinterpret_cast<void**>(&o));
        o = next;
    }
    if (cfg->copyLen) QvMemSafeClear(const_cast<u8*>(cfg->area), cfg->copyLen);
    QvMemFree(reinterpret_cast<void**>(&cfg));
    return QV_OK;
}

QvErrorCode QvCfgSetLangId(BlkCfgTag* cfg, u32 langId)
{
    if (!cfg) return QV_ERR_INVALID_PARAM;
    return QvLang2CfgLang(langId, &cfg->column);
}

QvErrorCode QvCfgGetValue(const BlkCfgTag* cfg, CfgItemId id, void* buf, u32* pLen)
{
    if (!cfg || !pLen) return QV_ERR_INVALID_PARAM;
    const u32 column = CfgItemType(id) == CFG_TYPE_STRING ? cfg->column : 0;
    CfgValue v;
    if (!FindValue(cfg, CfgItemGroup(id), CfgItemIndex(id), column, &v)) return QV_ERR_NOT_FOUND;
    const QvErrorCode rc = QvGetReturnData(v.bytes, v.len, buf, pLen);
    if (rc) return rc;
    return v.type == CfgItemType(id) ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode QvCfgGetU4(const BlkCfgTag* cfg, CfgItemId id, u32* out)
{
    const u32 type = CfgItemType(id);
    if (!out || (type != CFG_TYPE_U8 && type != CFG_TYPE_U16 && type != CFG_TYPE_U32)) return QV_ERR_INVALID_PARAM;
    u8 bytes[4] = {};
    u32 len = sizeof bytes;
    const QvErrorCode rc = QvCfgGetValue(cfg, id, bytes, &len);
    if (rc) return rc;
    u32 v = ReadLe32(bytes);
    if (type == CFG_TYPE_U8) v &= 0xFF;
    if (type == CFG_TYPE_U16) v &= 0xFFFF;
    *out = v;
    return QV_OK;
}

QvErrorCode QvCfgGetU2(const BlkCfgTag* cfg, CfgItemId id, u16* out)
{
    if (!out || CfgItemType(id) != CFG_TYPE_U16) return QV_ERR_INVALID_PARAM;
    u8 bytes[2] = {};
    u32 len = sizeof bytes;
    const QvErrorCode rc = QvCfgGetValue(cfg, id, bytes, &len);
    if (rc) return rc;
    *out = static_cast<u16>(bytes[0] | bytes[1] << 8);
    return QV_OK;
}

QvErrorCode QvCfgGetU1(const BlkCfgTag* cfg, CfgItemId id, u8* out)
{
    if (!out || CfgItemType(id) != CFG_TYPE_U8) return QV_ERR_INVALID_PARAM;
    u8 byte = 0;
    u32 len = 1;
    const QvErrorCode rc = QvCfgGetValue(cfg, id, &byte, &len);
    if (rc) return rc;
    *out = byte;
    return QV_OK;
}

QvErrorCode QvCfgGetString(const BlkCfgTag* cfg, CfgItemId id, char* buf, u32* pLen)
{
    if (CfgItemType(id) != CFG_TYPE_STRING || !cfg || !pLen) return QV_ERR_INVALID_PARAM;
    char stored[kMaxStoredText + 1] = {};
    u32 len = kMaxStoredText;
    QvErrorCode rc = QvCfgGetValue(cfg, id, stored, &len);
    if (rc) return rc;

    const size_t textLen = strnlen(stored, len);
    const size_t cap = textLen * 2 >= kMinWorkCapacity ? textLen * 2 : kMinWorkCapacity;
    std::vector<char> a(cap), b(cap);
    memcpy(a.data(), stored, textLen);
    a[textLen] = 0;
    char* src = a.data();
    char* dst = b.data();
    // Up to kMaxPasses passes, each expanding what the one before brought in;
    // one more pass that still finds something to expand means a loop.
    for (int pass = 0; pass <= kMaxPasses; ++pass) {
        bool expanded = false;
        if ((rc = ExpandPass(cfg, src, dst, cap, &expanded))) return rc;
        if (!expanded) break;
        if (pass == kMaxPasses) return QV_ERR_INVALID_DATA;
        std::swap(src, dst);
    }
    return QvGetReturnString(src, static_cast<u32>(strlen(src)), buf, pLen);
}

// ---- building configuration data ----------------------------------------------------------

const u8* CfgBlobFindItem(const u8* records, u32 len, CfgItemId id)
{
    if (!records) return nullptr;
    u32 pos = 0;
    while (len - pos >= 8) {
        if (ReadLe32(records + pos) == id) return records + pos;
        const u64 step = 8ull + ReadLe32(records + pos + 4);
        if (step >= len - pos) break;
        pos += static_cast<u32>(step);
    }
    return nullptr;
}

const u8* CfgBlobFindString(const u8* value, u32 len, u8 column)
{
    if (!value) return nullptr;
    u32 pos = 0;
    while (len - pos >= 5) {
        if (value[pos] == column) return value + pos;
        const u64 step = 5ull + ReadLe32(value + pos + 1);
        if (step >= len - pos) break;
        pos += static_cast<u32>(step);
    }
    return nullptr;
}

const char* CfgStrFindChar(const char* text, int ch)
{
    if (!text) return nullptr;
    const char c = static_cast<char>(ch);
    for (; *text; ++text)
        if (*text == c) return text;
    return nullptr;
}

QvErrorCode CfgMacroGetName(const char* text, char* name, u32 capacity)
{
    if (!text || !name || text[0] != '$' || text[1] != '(') return QV_ERR_INVALID_PARAM;
    const char* p = text + 2;
    u32 n = 0;
    for (; *p != ')'; ++p, ++n)
        if (!*p || *p == '$' || *p == '(') return QV_ERR_INVALID_PARAM;
    if (n > capacity) return QV_ERR_INVALID_PARAM;
    memcpy(name, text + 2, n);
    return QV_OK;
}

namespace {

// A new block {header, payload}; 0 and a null block when it cannot be made.
u32 BuildBlock(const u8* header, u32 headerLen, const void* payload, u32 len, u8** out)
{
    if (!out) return 0;
    *out = nullptr;
    if (len > UINT32_MAX - headerLen || (!payload && len)) return 0;
    u8* block = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&block), nullptr, headerLen + len)) return 0;
    memcpy(block, header, headerLen);
    if (len) memcpy(block + headerLen, payload, len);
    *out = block;
    return headerLen + len;
}

// Replaces, appends or removes the entry at `found` (null: none) of a blob:
// the bytes before it, the new entry, the bytes after it.
u32 SpliceBlob(const u8* blob, u32 len, const u8* found, u32 foundLen, const u8* entry, u32 entryLen, u8** out)
{
    const u32 before = found ? static_cast<u32>(found - blob) : len;
    const u32 after = found ? len - before - foundLen : 0;
    const u64 total = static_cast<u64>(before) + entryLen + after;
    if (total == 0 || total > UINT32_MAX) return 0;
    u8* block = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&block), nullptr, static_cast<u32>(total))) return 0;
    if (before) memcpy(block, blob, before);
    if (entryLen) memcpy(block + before, entry, entryLen);
    if (after) memcpy(block + before + entryLen, found + foundLen, after);
    *out = block;
    return static_cast<u32>(total);
}

// Length of the entry at p (header + payload), cut to what remains.
u32 EntryLen(const u8* blob, u32 len, const u8* p, u32 header, u32 lenOffset)
{
    const u32 remain = len - static_cast<u32>(p - blob);
    const u64 n = static_cast<u64>(header) + ReadLe32(p + lenOffset);
    return n > remain ? remain : static_cast<u32>(n);
}

// Puts entry (null: none, the old one removed) where the blob's entry at
// found stands (null: none, the new one appended).  The found entry has a
// header of header bytes with its length word at lenOffset.  Frees entry.
u32 SpliceEntry(const u8* blob, u32 len, const u8* found, u32 header, u32 lenOffset, u8* entry, u32 entryLen,
                u8** out)
{
    const u32 foundLen = found ? EntryLen(blob, len, found, header, lenOffset) : 0;
    const u32 n = SpliceBlob(blob, len, found, foundLen, entry, entryLen, out);
    QvMemFree(&entry);
    return n;
}

}  // namespace

u32 CfgBuildStringEntry(u8 column, const void* text, u32 len, u8** out)
{
    u8 header[5] = {column};
    WriteLe32(header + 1, len);
    return BuildBlock(header, sizeof header, text, len, out);
}

u32 CfgBuildItem(CfgItemId id, const void* value, u32 len, u8** out)
{
    u8 header[8];
    WriteLe32(header, id);
    WriteLe32(header + 4, len);
    return BuildBlock(header, sizeof header, value, len, out);
}

u32 CfgBlobSetString(const u8* value, u32 len, u8 column, const void* text, u32 textLen, u8** out)
{
    if (!out) return 0;
    *out = nullptr;
    if (!value) len = 0;
    u8* entry = nullptr;
    u32 entryLen = 0;
    if (text && !(entryLen = CfgBuildStringEntry(column, text, textLen, &entry))) return 0;
    return SpliceEntry(value, len, CfgBlobFindString(value, len, column), 5, 1, entry, entryLen, out);
}

u32 CfgBlobSetItem(const u8* records, u32 len, CfgItemId id, const void* value, u32 valueLen, u8** out)
{
    if (!out) return 0;
    *out = nullptr;
    if (!records) len = 0;
    u8* entry = nullptr;
    u32 entryLen = 0;
    if (value && !(entryLen = CfgBuildItem(id, value, valueLen, &entry))) return 0;
    return SpliceEntry(records, len, CfgBlobFindItem(records, len, id), 8, 4, entry, entryLen, out);
}
