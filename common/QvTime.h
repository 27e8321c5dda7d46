// Clock and calendar: a 64-bit time value (microseconds since 1601-01-01
// 00:00:00 UTC), a broken-down calendar record, UTC and local conversions
// that hold far outside the 32-bit time_t range, validation, formatting with
// a small pattern language, and a millisecond stopwatch.
#pragma once
#include <ctime>

#include "QvTypes.h"

// Microseconds between 1601-01-01 and 1970-01-01.
constexpr u64 QV_TIME_UNIX_EPOCH = 11644473600000000ull;

// Calendar record, all fields u16.
struct BlkSysTimeTag {
    u16 year;  // full year, e.g. 2024
    u16 month;      // 1-12
    u16 day;        // 1-31
    u16 dayOfWeek;  // 0 = Sunday
    u16 hour;
    u16 minute;
    u16 second;
    u16 millisecond;
    u16 microsecond;  // within the millisecond
    u8 reserved[8];   // zeroed by every conversion
};
static_assert(sizeof(BlkSysTimeTag) == 26, "calendar record layout");

// Stopwatch made by QvTimingStart.
struct BlkTimingTag {
    u32 tag;  // QV_TIMING_TAG
    u64 start;    // monotonic milliseconds
    u64 lastLap;  // 0 until the first lap
};
constexpr u32 QV_TIMING_TAG = 0x54494D45;

// The current time value (0 if the clock reads before 1601).
u64 QvTime();
// Unix seconds and the microsecond remainder; a value with the high bit set
// is QV_ERR_INVALID_DATA.
QvErrorCode QvTime2Time64t(u64 value, i64* seconds, u32* micros);
// UTC breakdown; QV_ERR_INVALID_DATA when the result is not a valid record
// (years before 1900 or after 65535).
QvErrorCode QvTimeToSysTime(u64 value, BlkSysTimeTag* out);
// The record taken as UTC (day of week ignored).
QvErrorCode QvSysTimeToQvTime(const BlkSysTimeTag* in, u64* out);
// UTC record -> local record in place.
QvErrorCode QvSysTimeToLocal(BlkSysTimeTag* t);
// UTC value -> local wall-clock time on the same scale, and back.
QvErrorCode QvTimeToLocal(u64* value);
QvErrorCode QvTimeToGm(u64* value);
QvErrorCode QvTimeLocal(BlkSysTimeTag* out);
QvErrorCode QvTimeGm(BlkSysTimeTag* out);
// The record itself when valid (year >= 1900, real date, second <= 60, ...).
const BlkSysTimeTag* QvTimeCheck(const BlkSysTimeTag* t);
// Formats by the size-query convention.  Null or empty pattern:
// "YYYY-MM-DD HH:mm:ss".  Pattern letters: YYYY/YY year, MM month, DD day,
// HH hour, hh 12-hour, mm minute, ss second (a single letter drops the
// leading zero), SSS millisecond, uuu microsecond, tt AM/PM (t: A/P).
QvErrorCode QvSysTimeFormat(const BlkSysTimeTag* t, const char* pattern, char* out, u32* pLen);

BlkTimingTag* QvTimingStart();
// Milliseconds since the last lap (or the start); records a lap.
// 0xFFFFFFFF for a bad stopwatch.
u32 QvTiming(BlkTimingTag* w);
// Milliseconds since the start; *lap gets those since the last lap.  Frees
// the stopwatch and nulls the pointer.  0xFFFFFFFF for a bad stopwatch.
u32 QvTimingEnd(BlkTimingTag** pw, u32* lap);
QvErrorCode QvTimingDestroy(BlkTimingTag** pw);

// ---- 64-bit calendar helpers --------------------------------------------------
// The 64-bit-year record has the platform's layout here.
typedef struct tm TM;
typedef i64 Time64_T;
Time64_T __timegm64(const TM* t);
TM* __gmtime64_r(const Time64_T* t, TM* out);
TM* __localtime64_r(const Time64_T* t, TM* out);
// A year in 1971-2037 with the same calendar (leap year, weekdays).
int safe_year(i64 year);
void copy_tm_to_TM(const struct tm* src, TM* dst);
void copy_TM_to_tm(const TM* src, struct tm* dst);
