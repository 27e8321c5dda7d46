/*
 * Converts between 64-bit time values, calendar records and Unix seconds, formats records and runs
 * a stopwatch. A time value counts microseconds from 1601-01-01 with the top bit clear;
 * ValueToUnix and UnixToValue are the crossing points, and the calendar work happens on Unix
 * seconds through __timegm64, __gmtime64_r and __localtime64_r. Records pass QvTimeCheck both when
 * read and when produced. Local time is held as a shifted value that decodes to wall-clock fields
 * as if it were UTC, so a value does not say which kind it is.
 */
#include "QvTime.h"

#include <sys/time.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "LinuxGlobalApi.h"
#include "QvArray.h"
#include "QvCommon.h"

static_assert(offsetof(BlkSysTimeTag, microsecond) == 16 && offsetof(BlkSysTimeTag, reserved) == 18,
              "calendar record layout");

namespace {

constexpr i64 kUnixEpochSeconds = 11644473600;  // 1601-01-01 .. 1970-01-01
constexpr u64 kHighBit = 1ull << 63;

// Years that share the calendar of each position in the 28-year solar cycle.
const int kSafeYearsLow[28] = {1996, 1997, 1998, 1971, 1972, 1973, 1974, 1975, 1976, 1977,
                               1978, 1979, 1980, 1981, 1982, 1983, 1984, 1985, 1986, 1987,
                               1988, 1989, 1990, 1991, 1992, 1993, 1994, 1995};
const int kSafeYearsHigh[28] = {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025,
                                2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033, 2034, 2035,
                                2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015};

bool IsLeap(i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(i64 y, int month /* 1-12 */)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(y) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (exact
// for every year, in whole 400-year cycles of 146,097 days).
i64 DaysFromCivil(i64 y, i64 m, i64 d)
{
    // January and February count as the end of the previous year, which puts a leap day last and
    // keeps leap years out of the month formula. For 1970-01-01: y 1969, era 4, yoe 369, doy 306,
    // doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are lowered by 399 first to round down:
    // year -1 falls in era -1 with yoe 399.
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const i64 yoe = y - era * 400;
    const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The value is unsigned, so the remainder is not negative even for instants before 1970: value 0
// becomes -11644473600 seconds and 0 microseconds.
bool ValueToUnix(u64 value, i64* sec, u32* usec)
{
    if (value & kHighBit) return false;
    *sec = static_cast<i64>(value / 1000000) - kUnixEpochSeconds;
    *usec = static_cast<u32>(value % 1000000);
    return true;
}

bool UnixToValue(i64 sec, u32 usec, u64* value)
{
    if (sec < -kUnixEpochSeconds) return false;
    const u64 s = static_cast<u64>(sec + kUnixEpochSeconds);
    // Compares by division because the product itself could overflow; usec is taken off first so
    // that the sum stays below the reserved top bit.
    if (s > (kHighBit - 1 - usec) / 1000000) return false;
    *value = s * 1000000 + usec;
    return true;
}

// Fills out before checking it, so a failed check leaves the rejected fields there. Microseconds
// split in two: 123456 becomes 123 and 456.
bool TmToRecord(const TM& tm, u32 usec, BlkSysTimeTag* out)
{
    const i64 year = static_cast<i64>(tm.tm_year) + 1900;
    if (year < 0 || year > 0xFFFF) return false;
    memset(out, 0, sizeof *out);
    out->year = static_cast<u16>(year);
    out->month = static_cast<u16>(tm.tm_mon + 1);
    out->day = static_cast<u16>(tm.tm_mday);
    out->dayOfWeek = static_cast<u16>(tm.tm_wday);
    out->hour = static_cast<u16>(tm.tm_hour);
    out->minute = static_cast<u16>(tm.tm_min);
    out->second = static_cast<u16>(tm.tm_sec);
    out->millisecond = static_cast<u16>(usec / 1000);
    out->microsecond = static_cast<u16>(usec % 1000);
    return QvTimeCheck(out) != nullptr;
}

i64 MonotonicMs() { return static_cast<i64>(GetTickCount64()); }

bool GoodWatch(const BlkTimingTag* w) { return w && w->tag == QV_TIMING_TAG; }

}  // namespace

// ---- 64-bit calendar helpers --------------------------------------------------

Time64_T __timegm64(const TM* t)
{
    if (!t) return 0;
    i64 year = static_cast<i64>(t->tm_year) + 1900;
    i64 mon = t->tm_mon;
    // Brings months outside 0 to 11 into range and carries the year: month -1 becomes month 11 of
    // the year before. Days, hours, minutes and seconds need no such step, as they add linearly.
    year += mon / 12;
    mon %= 12;
    if (mon < 0) {
        mon += 12;
        --year;
    }
    const i64 days = DaysFromCivil(year, mon + 1, 1) + t->tm_mday - 1;
    return days * 86400 + static_cast<i64>(t->tm_hour) * 3600 + static_cast<i64>(t->tm_min) * 60 + t->tm_sec;
}

TM* __gmtime64_r(const Time64_T* t, TM* out)
{
    if (!t || !out) return nullptr;
    const time_t tt = static_cast<time_t>(*t);
    return gmtime_r(&tt, out);
}

// Finds a year from 1971 to 2037 with the same first weekday and length, so the zone's
// weekday-based rules fall on the same dates. For 2100, c is 2100 + 11 = 2111, which is 11 modulo
// 28, and kSafeYearsHigh[11] is 2027; both start on a Friday and have 365 days.
int safe_year(i64 year)
{
    if (year >= 1971 && year <= 2037) return static_cast<int>(year);
    const i64 d = year <= 2000 ? year - 2000 : year - 2001;
    i64 c = year + 16 * (d / 100 - d / 400);
    if (year <= 2000) c -= 8;
    auto exceptionCentury = [](i64 y) { return y % 100 == 0 && y % 400 != 0; };
    if (exceptionCentury(year)) c += 11;
    if (exceptionCentury(year - 1)) c += 17;
    c %= 28;
    if (c < 0) c += 28;
    return year <= 1970 ? kSafeYearsLow[c] : kSafeYearsHigh[c];
}

TM* __localtime64_r(const Time64_T* t, TM* out)
{
    if (!t || !out) return nullptr;
    const time_t tt = static_cast<time_t>(*t);
    if (localtime_r(&tt, out)) return out;

    // The platform cannot place this instant: take the zone's rules from a
    // year with the same calendar inside its range.
    TM gm;
    if (!__gmtime64_r(t, &gm)) return nullptr;
    const i64 realYear = static_cast<i64>(gm.tm_year) + 1900;
    TM safe = gm;
    if (realYear < 1970 || realYear > 2037) safe.tm_year = safe_year(realYear) - 1900;
    const time_t safeSec = static_cast<time_t>(__timegm64(&safe));
    TM local;
    if (!localtime_r(&safeSec, &local)) return nullptr;
    i64 year = realYear;
    const int monDiff = local.tm_mon - gm.tm_mon;
    if (monDiff == 11) --year;  // local time is still in the previous year
    if (monDiff == -11) ++year;
    local.tm_year = static_cast<int>(year - 1900);
    // Day 365 counts from 0 and exists only in a leap year; the substitute year may have been one
    // where the real year is not.
    if (!IsLeap(year) && local.tm_yday == 365) local.tm_yday = 364;
    *out = local;
    return out;
}

void copy_tm_to_TM(const struct tm* src, TM* dst)
{
    if (!dst) return;
    if (src)
        *dst = *src;
    else
        memset(dst, 0, sizeof *dst);
}

void copy_TM_to_tm(const TM* src, struct tm* dst) { copy_tm_to_TM(src, dst); }

// ---- time values ----------------------------------------------------------------

u64 QvTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    u64 v = 0;
    return UnixToValue(tv.tv_sec, static_cast<u32>(tv.tv_usec), &v) ? v : 0;
}

QvErrorCode QvTime2Time64t(u64 value, i64* seconds, u32* micros)
{
    if (!seconds) return QV_ERR_INVALID_PARAM;
    i64 s;
    u32 us;
    if (!ValueToUnix(value, &s, &us)) return QV_ERR_INVALID_DATA;
    *seconds = s;
    if (micros) *micros = us;
    return QV_OK;
}

QvErrorCode QvTimeToSysTime(u64 value, BlkSysTimeTag* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    i64 s;
    u32 us;
    TM tm;
    if (!ValueToUnix(value, &s, &us) || !__gmtime64_r(&s, &tm)) return QV_ERR_INVALID_DATA;
    return TmToRecord(tm, us, out) ? QV_OK : QV_ERR_INVALID_DATA;
}

// Second 60 passes the check and __timegm64 carries it: 23:59:60 becomes 00:00:00 of the next day.
// dayOfWeek is range-checked but otherwise ignored.
QvErrorCode QvSysTimeToQvTime(const BlkSysTimeTag* in, u64* out)
{
    if (!out || !QvTimeCheck(in)) return QV_ERR_INVALID_PARAM;
    TM tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = in->year - 1900;
    tm.tm_mon = in->month - 1;
    tm.tm_mday = in->day;
    tm.tm_hour = in->hour;
    tm.tm_min = in->minute;
    tm.tm_sec = in->second;
    u64 v;
    if (!UnixToValue(__timegm64(&tm), static_cast<u32>(in->millisecond) * 1000 + in->microsecond, &v))
        return QV_ERR_INVALID_DATA;
    *out = v;
    return QV_OK;
}

// Encodes the local wall-clock fields as if they were UTC. In a zone two hours ahead, 12:00 UTC
// turns into a value that decodes as 14:00; applying this twice would shift twice.
QvErrorCode QvTimeToLocal(u64* value)
{
    if (!value) return QV_ERR_INVALID_PARAM;
    i64 s;
    u32 us;
    TM tm;
    if (!ValueToUnix(*value, &s, &us) || !__localtime64_r(&s, &tm)) return QV_ERR_INVALID_DATA;
    u64 v;
    if (!UnixToValue(__timegm64(&tm), us, &v)) return QV_ERR_INVALID_DATA;
    *value = v;
    return QV_OK;
}

// Goes the opposite way to QvTimeToLocal: the value is split into wall-clock fields and mktime
// works out which instant they mean in the local zone.
QvErrorCode QvTimeToGm(u64* value)
{
    if (!value) return QV_ERR_INVALID_PARAM;
    i64 s;
    u32 us;
    TM tm;
    if (!ValueToUnix(*value, &s, &us) || !__gmtime64_r(&s, &tm)) return QV_ERR_INVALID_DATA;
    const TM wall = tm;
    tm.tm_isdst = -1;  // let the zone's rules decide
    tm.tm_wday = -1;   // mktime leaves it untouched when it fails
    time_t utc = mktime(&tm);
    i64 result = utc;
    // A return of -1 from mktime is also a real instant, one second before 1970 UTC, so failure is
    // recognised by the untouched weekday instead.
    if (tm.tm_wday == -1) {
        // The platform cannot place the year: use the zone's rules of a year
        // with the same calendar and move the result back by whole days.
        TM safe = wall;
        safe.tm_year = safe_year(static_cast<i64>(wall.tm_year) + 1900) - 1900;
        TM probe = safe;
        probe.tm_isdst = -1;
        probe.tm_wday = -1;
        utc = mktime(&probe);
        if (probe.tm_wday == -1) return QV_ERR_INVALID_DATA;
        // Adds the distance between the same wall time in the two years, both counted as UTC,
        // which keeps the zone offset found for the substitute year.
        result = static_cast<i64>(utc) + (__timegm64(&wall) - __timegm64(&safe));
    }
    u64 v;
    if (!UnixToValue(result, us, &v)) return QV_ERR_INVALID_DATA;
    *value = v;
    return QV_OK;
}

QvErrorCode QvSysTimeToLocal(BlkSysTimeTag* t)
{
    u64 v;
    if (!t || QvSysTimeToQvTime(t, &v) != QV_OK) return QV_ERR_INVALID_PARAM;
    // The new record is built in r so that *t keeps its old contents when a step fails.
    BlkSysTimeTag r;
    if (QvTimeToLocal(&v) != QV_OK || QvTimeToSysTime(v, &r) != QV_OK) return QV_ERR_INVALID_DATA;
    *t = r;
    return QV_OK;
}

QvErrorCode QvTimeLocal(BlkSysTimeTag* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    u64 v = QvTime();
    if (QvTimeToLocal(&v) != QV_OK) return QV_ERR_INVALID_DATA;
    return QvTimeToSysTime(v, out);
}

QvErrorCode QvTimeGm(BlkSysTimeTag* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    return QvTimeToSysTime(QvTime(), out);
}

const BlkSysTimeTag* QvTimeCheck(const BlkSysTimeTag* t)
{
    // The month is tested before DaysInMonth uses it as an index. 1900-02-29 is refused, since
    // 1900 divides by 100 but not by 400; 2000-02-29 is accepted.
    if (!t || t->year < 1900 || t->month < 1 || t->month > 12 || t->dayOfWeek > 6) return nullptr;
    if (t->day < 1 || t->day > DaysInMonth(t->year, t->month)) return nullptr;
    if (t->hour > 23 || t->minute > 59 || t->second > 60 || t->millisecond > 999 || t->microsecond > 999)
        return nullptr;
    return t;
}

// ---- formatting -------------------------------------------------------------------

namespace {

// State of one formatting run: pos walks the n characters of pattern p, and rc holds the first
// append error, after which Put does nothing.
struct Formatter {
    const BlkSysTimeTag* t;
    const char* p;
    size_t n;
    size_t pos;
    BlkArrayTag* out;
    QvErrorCode rc;

    void Put(const char* s, size_t len)
    {
        if (rc == QV_OK) rc = QvArrayAppend(out, s, static_cast<u32>(len));
    }
    void PutNumber(const char* fmt, unsigned v)
    {
        char buf[16];
        const int len = snprintf(buf, sizeof buf, fmt, v);
        Put(buf, static_cast<size_t>(len));
    }
    size_t Run(char c) const
    {
        size_t k = 0;
        while (pos + k < n && p[pos + k] == c) ++k;
        return k;
    }
};

// Pairs of a letter give the two-digit value; an odd last letter gives the
// value without its leading zero.
void convertOtherDateTime(Formatter& f, char letter, unsigned value)
{
    // pos moves only in the last line, since Run measures from it. HHH at 7 o'clock gives 07 and
    // then 7.
    size_t k = f.Run(letter);
    for (; k >= 2; k -= 2) f.PutNumber("%02u", value);
    if (k) f.PutNumber("%u", value);
    f.pos += f.Run(letter);
}

// Groups of three give the three-digit value; one or two letters left over
// are copied.
void convertMilliOrMicroseconds(Formatter& f, char letter, unsigned value)
{
    size_t k = f.Run(letter);
    for (; k >= 3; k -= 3) f.PutNumber("%03u", value);
    // The run is one repeated letter, so copying from its start gives the right leftovers: SSSS
    // with 7 ms gives 007S.
    if (k) f.Put(f.p + f.pos, k);
    f.pos += f.Run(letter);
}

void convertYear(Formatter& f)
{
    // Takes fours, then one pair, then a single letter: in 2024, YYYYYY gives 202424, YYY gives
    // 24Y and a lone Y stays Y.
    size_t k = f.Run('Y');
    for (; k >= 4; k -= 4) f.PutNumber("%04u", f.t->year);
    if (k >= 2) {
        f.PutNumber("%02u", f.t->year % 100u);
        k -= 2;
    }
    if (k) f.Put("Y", 1);
    f.pos += f.Run('Y');
}

void convertAmPm(Formatter& f)
{
    const char* text = f.t->hour < 12 ? "AM" : "PM";
    // A pair yields both letters and a leftover only the first, so ttt in the afternoon gives PMP.
    size_t k = f.Run('t');
    for (; k >= 2; k -= 2) f.Put(text, 2);
    if (k) f.Put(text, 1);
    f.pos += f.Run('t');
}

}  // namespace

QvErrorCode QvSysTimeFormat(const BlkSysTimeTag* t, const char* pattern, char* out, u32* pLen)
{
    if (!pLen || !QvTimeCheck(t)) return QV_ERR_INVALID_PARAM;
    BlkArrayTag* text = nullptr;
    QvErrorCode rc = QvArrayInit(&text);
    if (rc != QV_OK) return rc;
    if (!pattern || !*pattern) {
        char buf[64];
        const int len = snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day,
                                 t->hour, t->minute, t->second);
        rc = QvArrayAppend(text, buf, static_cast<u32>(len));
    } else {
        Formatter f{t, pattern, strlen(pattern), 0, text, QV_OK};
        // Hours 0 and 12 both show as 12; 13 shows as 1.
        const unsigned hour12 = t->hour % 12 == 0 ? 12u : t->hour % 12u;
        while (f.pos < f.n && f.rc == QV_OK) {
            if (f.p[f.pos] == 'Y') convertYear(f);
            if (f.pos < f.n && f.p[f.pos] == 'M') convertOtherDateTime(f, 'M', t->month);
            if (f.pos < f.n && f.p[f.pos] == 'D') convertOtherDateTime(f, 'D', t->day);
            if (f.pos < f.n && f.p[f.pos] == 'H') convertOtherDateTime(f, 'H', t->hour);
            if (f.pos < f.n && f.p[f.pos] == 'h') convertOtherDateTime(f, 'h', hour12);
            if (f.pos < f.n && f.p[f.pos] == 'm') convertOtherDateTime(f, 'm', t->minute);
            if (f.pos < f.n && f.p[f.pos] == 's') convertOtherDateTime(f, 's', t->second);
            if (f.pos < f.n && f.p[f.pos] == 'S') convertMilliOrMicroseconds(f, 'S', t->millisecond);
            if (f.pos < f.n && f.p[f.pos] == 'u') convertMilliOrMicroseconds(f, 'u', t->microsecond);
            if (f.pos < f.n && f.p[f.pos] == 't') convertAmPm(f);
            if (f.pos < f.n) f.Put(f.p + f.pos++, 1);
        }
        rc = f.rc;
    }
    if (rc == QV_OK)
        rc = QvGetReturnString(QvArrayGetData(text), QvArrayGetSize(text), out, pLen);
    // Reached on success and on error alike, and only after the text has been handed to
    // QvGetReturnString, which still reads the array's data.
    QvArrayRelease(text);
    return rc;
}

// ---- stopwatch --------------------------------------------------------------------

BlkTimingTag* QvTimingStart()
{
    BlkTimingTag* w = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&w), nullptr, sizeof *w) != QV_OK) return nullptr;
    w->tag = QV_TIMING_TAG;
    w->start = static_cast<u64>(MonotonicMs());
    return w;
}

namespace {
// 0xFFFFFFFF is kept for errors, here a clock that went backwards; longer spans stop at
// 0xFFFFFFFE, about 49.7 days in milliseconds.
u32 Since(u64 now, u64 then)
{
    if (now < then) return 0xFFFFFFFFu;
    const u64 d = now - then;
    return d >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<u32>(d);
}
}  // namespace

u32 QvTiming(BlkTimingTag* w)
{
    if (!GoodWatch(w)) return 0xFFFFFFFFu;
    const u64 now = static_cast<u64>(MonotonicMs());
    // A lastLap of 0 stands for no lap yet, so the first lap runs from start.
    const u32 d = Since(now, w->lastLap ? w->lastLap : w->start);
    // A failed measurement leaves lastLap alone, so the next lap is still measured from the last
    // good point.
    if (d != 0xFFFFFFFFu) w->lastLap = now;
    return d;
}

u32 QvTimingEnd(BlkTimingTag** pw, u32* lap)
{
    if (!pw || !GoodWatch(*pw)) return 0xFFFFFFFFu;
    BlkTimingTag* w = *pw;
    const u64 now = static_cast<u64>(MonotonicMs());
    const u32 total = Since(now, w->start);
    // Both spans use the same now, and the lap is read before the record is destroyed below.
    if (lap) *lap = Since(now, w->lastLap ? w->lastLap : w->start);
    QvTimingDestroy(pw);
    return total;
}

QvErrorCode QvTimingDestroy(BlkTimingTag** pw)
{
    if (!pw || !GoodWatch(*pw)) return QV_ERR_INVALID_PARAM;
    QvMemSafeClear(*pw, sizeof **pw);
    QvMemFree(pw);
    return QV_OK;
}
