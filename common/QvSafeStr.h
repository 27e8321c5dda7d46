// Bounded string and memory functions.  The runtime never calls the C
// library's unbounded string functions directly: every copy, concatenation,
// format, comparison and case change goes through these, which take the
// destination's capacity, accept null pointers without faulting and always
// leave a terminated destination.
//
// Narrow strings are bytes (UTF-8 or GB18030); wide strings are wchar_t
// (32-bit).  Capacities count bytes for narrow and wchar_t for wide calls.
//
// Results: copy/move/concatenate/format return 1 when the whole result
// fitted, 0 otherwise (bad argument or truncation) -- except QvWcsPrintf /
// QvWcsVPrintf, which return 1 also after truncating.  Comparisons return
// <0, 0, >0.  Case functions return the string they changed.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cwchar>

#include "QvTypes.h"

// A null pointer or length 0 counts as empty; equal prefixes compare by length.
int QvMemCmp(const void* a, int aLen, const void* b, int bLen);
// As QvMemCmp, bytes compared through toupper.
int QvMemICmp(const void* a, int aLen, const void* b, int bLen);

size_t QvStrlen(const char* s);
size_t QvWcslen(const wchar_t* s);
u32 QvStrnlen(const char* s, u32 max);
u32 QvWcsnlen(const wchar_t* s, u32 max);
char* QvStrTok(char* s, const char* delims, char** context);

int QvMemMove(void* dst, size_t capacity, const void* src, size_t len);
int QvWMemMove(wchar_t* dst, size_t capacity, const wchar_t* src, size_t count);
// 1 when QvMemCpy succeeds; else 0 (the destination is then zeroed).
int QvMemCopy(void* dst, size_t capacity, const void* src, size_t len);
int QvWMemCopy(wchar_t* dst, size_t capacity, const wchar_t* src, size_t count);

char* QvStrUpper(char* s, size_t capacity);
char* QvStrLower(char* s, size_t capacity);
wchar_t* QvWcsUpper(wchar_t* s, size_t capacity);
wchar_t* QvWcsLower(wchar_t* s, size_t capacity);

// Null strings compare as empty.
int QvStrCmp(const char* a, const char* b);
int QvWcsCmp(const wchar_t* a, const wchar_t* b);
int QvStrICmp(const char* a, const char* b);
int QvWcsICmp(const wchar_t* a, const wchar_t* b);

int QvStrCopy(char* dst, size_t capacity, const char* src);
int QvWcsCopy(wchar_t* dst, size_t capacity, const wchar_t* src);
int QvStrCat(char* dst, size_t capacity, const char* src);
int QvWcsCat(wchar_t* dst, size_t capacity, const wchar_t* src);

int QvStrVPrintf(char* buf, size_t capacity, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int QvStrPrintf(char* buf, size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int QvWcsVPrintf(wchar_t* buf, size_t capacity, const wchar_t* fmt, va_list ap);
int QvWcsPrintf(wchar_t* buf, size_t capacity, const wchar_t* fmt, ...);
