// Text utilities: hex text <-> bytes, trimming and searching, id/name
// lookup tables, wildcard matching, the program's directory, USB ids from a
// device path, and character-set conversion between UTF-8, GB18030, Big5
// (code page 950) and wide text (wchar_t, UTF-32).  A = narrow, W = wide.
#pragma once
#include <cwchar>

#include "QvTypes.h"

// ---- code pages (numbered as Windows numbers them) -----------------------------
enum : u32 {
    QV_CP_DEFAULT = 0,  // UTF-8
    QV_CP_GB18030 = 54936,
    QV_CP_BIG5 = 950,
    QV_CP_UTF8 = 65001,
};

// ---- lookup tables, defined by their users -----------------------------------------
// Ended by an entry whose name is empty.
struct BlkIdNameTag {
    u32 id;
    char name[32];
};
// Ended by {0xFFFFFFFF, 0xFFFFFFFF}.
struct BlkIdValueTag {
    u32 id;
    u32 value;
};

// ---- hex text and bytes -----------------------------------------------------------
// Pairs of hex digits to bytes until the text ends; a non-hex character counts
// as 0, an odd last digit fills the high nibble.  Returns the bytes written;
// the caller provides (length + 1) / 2 bytes.
u32 QvAsc2Hex(const char* text, u8* out);
// Upper-case hex and a NUL; returns 2 * len.  out holds 2 * len + 1 chars.
u32 QvHex2Asc(const u8* bytes, u32 len, char* out);
u32 QvHex2AscNoZeroLeading(const u8* bytes, int len, char* out);
// Size-query forms: the needed length is 2 * len + 1 characters.
QvErrorCode QvHexToAscA(const u8* bytes, u32 len, char* out, u32* pLen);
QvErrorCode QvHexToAscW(const u8* bytes, u32 len, wchar_t* out, u32* pLen);
// Strict decoding (len -1: up to the NUL).  Odd length or a non-hex
// character: QV_ERR_INVALID_DATA.  Null out: *count = len / 2.
// The caller provides len / 2 bytes.
QvErrorCode QvAscToHexA(const char* text, int len, u8* out, u32* count);
QvErrorCode QvAscToHexW(const wchar_t* text, int len, u8* out, u32* count);
int QvIsHexrStringA(const char* text, int len);
int QvIsHexStringW(const wchar_t* text, int len);

// ---- searching and measuring ----------------------------------------------------
// First character that is not a blank or a control character (codes 1..32).
const char* QvStrTrimLeftA(const char* text);
const wchar_t* QvStrTrimLeftW(const wchar_t* text);
const char* QvStrFindOneOfCharA(const char* text, const char* set);
const wchar_t* QvStrFindOneOfCharW(const wchar_t* text, const wchar_t* set);
// Characters before the first NUL, LF or CR.
u32 QvStrGetOneLineLengthA(const char* text);
u32 QvStrGetOneLineLengthW(const wchar_t* text);

const char* QvFindNameViaId(u32 id, const BlkIdNameTag* table);
u32 QvFindIdViaName(const char* name, const BlkIdNameTag* table);   // 0xFFFFFFFF: none
u32 QvFindValueViaId(u32 id, const BlkIdValueTag* table);          // 0xFFFFFFFF: none
u32 QvFindIdViaValue(u32 value, const BlkIdValueTag* table);       // 0xFFFFFFFF: none

// Wildcards: ? one character, * any run, [abc] [^a-z] classes, \ escape.
// 1 when the pattern matches the whole text.
int QvStrMatch(const char* pattern, const char* text, int ignoreCase);
int QvStrMatchLen(const char* pattern, int patternLen, const char* text, int textLen, int ignoreCase);

// Copies a text by the size-query convention (needs strlen + 1).
QvErrorCode QvChar2Char(const char* text, char* out, u32* pLen);
// The running program's directory with a trailing '/'; out holds 4096 bytes.
QvErrorCode QvGetCurrentPath(char* out);
// "...VID_1A2B&PID_3C4D..." (any case) -> 0x1A2B3C4D and 1; 0 when no
// vendor id (out unchanged) or no product id (out = vendor id alone).
int QvGetVidPidFromName(const char* name, u32* out);

// ---- character sets ---------------------------------------------------------------
// All follow the size-query convention in their own units (bytes for
// narrow, wchar_t for wide), the terminating NUL included; with a null
// output an upper bound is stored.  Code page 0 and 65001 are UTF-8.
// Empty text or an unknown code page: QV_ERR_INVALID_PARAM; text that is not
// valid in its code page or cannot be represented: QV_ERR_INVALID_DATA.
QvErrorCode QvMultiByteToMultiByte(const char* text, u32 srcCp, u32 dstCp, char* out, u32* pLen);
QvErrorCode QvMultiByteToWideChar(const char* text, u32 srcCp, wchar_t* out, u32* pLen);
QvErrorCode QvWideCharToMultiByte(const wchar_t* text, u32 dstCp, char* out, u32* pLen);
// One iconv pass over the whole input.  Output full: QV_ERR_BUFFER_TOO_SMALL;
// bad or incomplete input: QV_ERR_INVALID_DATA; unknown charset:
// QV_ERR_INVALID_PARAM.  *outUsed (optional) gets the bytes written.
QvErrorCode iconv_convert(const char* fromCharset, const char* toCharset, const void* in, u32 inLen,
                          void* out, u32 outCap, u32* outUsed = nullptr);
