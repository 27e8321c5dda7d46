// The built-in configuration data, the handles that read it, and the
// configuration tree.
//
// Data set: a 4-byte big-endian length L, then L bytes of records
// {u32 id, u32 length n, n bytes of value}, all little-endian.  A string set
// value is a run of entries {u8 column, u32 length t, t bytes of UTF-8 text
// ending in NUL}; columns are 0 English, 1 Simplified Chinese, 2 Traditional
// Chinese.  Texts may refer to other items as "$(0x<id in hex>)".
//
// An item id (CfgItemId): group in bits 20-23, value type in bits 16-19,
// index in bits 0-11.  Group and index alone name an item.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

typedef u32 CfgItemId;

// Value types (bits 16-19 of an id).
enum CfgValueType : u32 {
    CFG_TYPE_RAW = 0,
    CFG_TYPE_STRING = 1,
    CFG_TYPE_U8 = 2,
    CFG_TYPE_U16 = 3,
    CFG_TYPE_U32 = 4,
};

// Text columns of a string set.
enum CfgLangId : u8 {
    CFG_LANG_ENGLISH = 0,
    CFG_LANG_SIMPLIFIED_CHINESE = 1,
    CFG_LANG_TRADITIONAL_CHINESE = 2,
};

constexpr u32 CfgItemGroup(CfgItemId id) { return (id >> 20) & 0xF; }
constexpr u32 CfgItemType(CfgItemId id) { return (id >> 16) & 0xF; }
constexpr u32 CfgItemIndex(CfgItemId id) { return id & 0xFFF; }

// Fixed bounds of the tree.
constexpr u32 CFG_GROUPS = 8;
constexpr u32 CFG_INDEXES = 4096;
constexpr u32 CFG_COLUMNS = 64;

// The built-in data set (generated from common/cfgdata/records.txt): the
// length word followed by the records.  Every program holds the same bytes.
extern const u8 g_pu1ConfigProjTKX[];
extern const u32 g_u4ConfigProjTKXSize;  // bytes of the whole array, length word included

// Where a value of a record area sits: an item's value (column 0) or one text
// of a string set.  key = group << 22 | index << 10 | column << 4 | value type.
struct CfgCellRef {
    u32 key;
    u32 len;
    u32 offset;  // in the record area
};
// The cells of the built-in data set sorted by key, generated with it, so a
// handle over it neither walks nor sorts the records.
extern const CfgCellRef g_CfgBuiltinCells[];
extern const u32 g_u4CfgBuiltinCellCount;

struct BlkCfgTreeTag;  // three-level table group -> index -> column
struct BlkCfgTag;      // a handle: the values by group, index and column, and the current text column

// ---- handles -------------------------------------------------------------------
// Builds a handle over a record area (the bytes after the length word).  The
// text column starts from the operating system's language.  Malformed
// records: QV_ERR_INVALID_DATA and *out null.
//
// A handle built over the built-in data set answers the local settings
// (QvSettings.h) in place of the built-in defaults for these items:
//   0x00000012 default user PIN          pin.default_user          (text)
//   0x00000015 default SO PIN            pin.default_so            (text)
//   0x00000018 device-authentication key device.default_auth_key   (hex)
//   0x0010002F PIN-form value            pin.form_value            (hex)
//   0x00110002 accepted USB devices      usb.maker_vid             (hex vendor id;
//              replaces the built-in maker id in every word of the filter)
QvErrorCode QvCfgInit(const u8* data, u32 len, BlkCfgTag** out);
// The same over the built-in data set.
QvErrorCode QvCfgInitBuiltin(BlkCfgTag** out);
QvErrorCode QvCfgRelease(BlkCfgTag* cfg);

// Language ids as the operating system gives them: 0 Simplified Chinese,
// 1 English, 2 Traditional Chinese; anything else reads English.
QvErrorCode QvLang2CfgLang(u32 langId, u8* column);
QvErrorCode QvCfgSetLangId(BlkCfgTag* cfg, u32 langId);

// The stored bytes of an item (a string set: the current column's text with
// its NUL, references not expanded), by the size-query convention.
QvErrorCode QvCfgGetValue(const BlkCfgTag* cfg, CfgItemId id, void* buf, u32* pLen);
// Numbers: GetU4 widens u8 and u16 items; GetU2 and GetU1 take only their type.
QvErrorCode QvCfgGetU4(const BlkCfgTag* cfg, CfgItemId id, u32* out);
QvErrorCode QvCfgGetU2(const BlkCfgTag* cfg, CfgItemId id, u16* out);
QvErrorCode QvCfgGetU1(const BlkCfgTag* cfg, CfgItemId id, u8* out);
// The current column's text with references expanded, by the size-query
// convention (the needed length counts the NUL).  A chain of references that
// does not end within the expansion bound (a loop) gives QV_ERR_INVALID_DATA.
QvErrorCode QvCfgGetString(const BlkCfgTag* cfg, CfgItemId id, char* buf, u32* pLen);

// ---- the tree ----------------------------------------------------------------------
// The same checks of the data as a handle makes, into a table of its own
// with a copy of every value.  Handles do not build it.
QvErrorCode CfgTreeCreate(BlkCfgTreeTag** out);
void CfgTreeDestroy(BlkCfgTreeTag* tree);
QvErrorCode CfgTreeAddValue(BlkCfgTreeTag* tree, u32 group, u32 index, u32 column, u32 type,
                            const u8* value, u32 len);
QvErrorCode CfgTreeGetValue(const BlkCfgTreeTag* tree, u32 group, u32 index, u32 column, u32* type,
                            u8* buf, u32* pLen);
QvErrorCode CfgParseString(BlkCfgTreeTag* tree, CfgItemId id, const u8* value, u32 len);
QvErrorCode CfgTreeParse(const u8* records, u32 len, BlkCfgTreeTag** out);

// ---- building configuration data -----------------------------------------------------
// Blocks handed out come from QvMemAlloc and go back through QvMemFree.
const u8* CfgBlobFindItem(const u8* records, u32 len, CfgItemId id);
const u8* CfgBlobFindString(const u8* value, u32 len, u8 column);
const char* CfgStrFindChar(const char* text, int ch);
// Copies the name between "$(" and the next ")" into name (no NUL added).
QvErrorCode CfgMacroGetName(const char* text, char* name, u32 capacity);
u32 CfgBuildStringEntry(u8 column, const void* text, u32 len, u8** out);
u32 CfgBuildItem(CfgItemId id, const void* value, u32 len, u8** out);
u32 CfgBlobSetString(const u8* value, u32 len, u8 column, const void* text, u32 textLen, u8** out);
u32 CfgBlobSetItem(const u8* records, u32 len, CfgItemId id, const void* value, u32 valueLen,
                   u8** out);
