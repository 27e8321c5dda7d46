// Time values and calendar records checked against Python's datetime and
// date(1), including the 1601 epoch, 2038, years past 2100 and zones other
// than UTC.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvTime.h"
#include "peer_util.h"

namespace {

// An absolute path, so the interpreter used as reference does not depend on PATH.
const char kPython[] = "/usr/bin/python3";

// Moves the origin from 1970 back to 1601 and scales to microseconds: second 0 becomes
// 11644473600000000. Seconds before 1601 would make the sum negative and wrap in the cast, so
// -11644473600 is the lowest usable input.
u64 FromUnix(i64 sec, u32 usec = 0)
{
    return static_cast<u64>(sec + 11644473600LL) * 1000000u + usec;
}

// Gives the inside of a Python list literal; an empty vector gives an empty list, which Python
// accepts as well.
std::string Join(const std::vector<i64>& v)
{
    std::ostringstream s;
    for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

// Unix seconds spanning 1601 to 9999: 1900, 1969/1970, 2038 on both sides,
// 2100 (not a leap year) and 2400 (a leap year).
const std::vector<i64> kInstants = {
    -11644473600LL,  // 1601-01-01
    -2208988800LL,   // 1900-01-01
    -1,          0,           951782400,   // 2000-02-29
    2147483647,  2147483648LL, 4102444800LL, 4107542400LL, 4107455999LL,
    13574476800LL,  // 2400-02-29
    253402300799LL,  // 9999-12-31 23:59:59
    1718454245,
};

// The fields stand in the order in which the script prints them and the stream reads them. wday
// counts from Sunday as 0.
struct Broken {
    int year, month, day, wday, hour, minute, second;
};

// Adds a timedelta to 1970 in the script, which works for negative and far-off seconds alike.
// isoweekday gives 7 for Sunday, and the remainder by 7 turns that into 0. A failed run is
// reported here with EXPECT, as ASSERT cannot be used in a function that returns a value; the
// caller then sees too few records.
std::vector<Broken> PythonUtc(const std::vector<i64>& secs)
{
    const std::string script =
        "import datetime\n"
        "for n in [" + Join(secs) + "]:\n"
        "    d = datetime.datetime(1970,1,1) + datetime.timedelta(seconds=n)\n"
        "    print(d.year, d.month, d.day, d.isoweekday() % 7, d.hour, d.minute, d.second)\n";
    int st = -1;
    // The shell gets the script inside single quotes, so the script itself must not contain one.
    const std::string out = peer::Run(std::string(kPython) + " -c '" + script + "'", &st);
    EXPECT_EQ(st, 0);
    std::istringstream in(out);
    std::vector<Broken> r;
    Broken b;
    while (in >> b.year >> b.month >> b.day >> b.wday >> b.hour >> b.minute >> b.second) r.push_back(b);
    return r;
}

// Local wall-clock time of each instant, as seconds on the UTC scale.
std::vector<i64> PythonLocal(const char* zone, const std::vector<i64>& secs)
{
    // Dropping the zone from the local time and subtracting a plain 1970 leaves the wall clock as
    // if it were UTC. For Asia/Shanghai, instant 0 gives 28800, eight hours ahead.
    const std::string script =
        "import datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo(\"" + std::string(zone) + "\")\n"
        "e = datetime.datetime(1970,1,1)\n"
        "for n in [" + Join(secs) + "]:\n"
        "    w = (datetime.datetime(1970,1,1,tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=n)).astimezone(z)\n"
        "    print((w.replace(tzinfo=None) - e) // datetime.timedelta(seconds=1))\n";
    int st = -1;
    const std::string out = peer::Run(std::string(kPython) + " -c '" + script + "'", &st);
    EXPECT_EQ(st, 0);
    std::istringstream in(out);
    std::vector<i64> r;
    i64 v;
    while (in >> v) r.push_back(v);
    return r;
}

// Changes the zone of the whole process and puts it back on leaving the scope. tzset follows each
// change so that the C library takes up the new value.
class TzGuard {
public:
    explicit TzGuard(const char* tz)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard()
    {
        // An unset TZ means the system's default zone while an empty one does not, so the two
        // cases are restored differently.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(Time, EpochConstants)
{
    // Both start at 1 so that the zeros below must come from the call.
    i64 s = 1;
    u32 us = 1;
    EXPECT_EQ(QvTime2Time64t(11644473600000000ull, &s, &us), QV_OK);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(us, 0u);
    EXPECT_EQ(QvTime2Time64t(0, &s, &us), QV_OK);
    // Python: datetime(1601,1,1,tzinfo=utc).timestamp()
    int st = -1;
    const std::string py = peer::Run(std::string(kPython) +
                                         " -c 'import datetime; print(int(datetime.datetime(1601,1,1,"
                                         "tzinfo=datetime.timezone.utc).timestamp()))'",
                                     &st);
    ASSERT_EQ(st, 0);
    // s still holds the result for value 0, which is -11644473600.
    EXPECT_EQ(s, std::stoll(py));
    // A value with the top bit set is bad data, whereas a missing output is a bad parameter.
    EXPECT_EQ(QvTime2Time64t(1ull << 63, &s, &us), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvTime2Time64t(5, nullptr, &us), QV_ERR_INVALID_PARAM);

    // The system clock read just before and just after bounds the value.
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    const u64 now = QvTime();
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, FromUnix(before.tv_sec, static_cast<u32>(before.tv_usec)));
    EXPECT_LE(now, FromUnix(after.tv_sec, static_cast<u32>(after.tv_usec)));
    ASSERT_EQ(QvTime2Time64t(now, &s, &us), QV_OK);
    EXPECT_GE(s, static_cast<i64>(before.tv_sec));
    EXPECT_LE(s, static_cast<i64>(after.tv_sec));
}

TEST(Time, UtcBreakdownAgainstPython)
{
    const std::vector<Broken> expect = PythonUtc(kInstants);
    // Catches a failed script and keeps expect[i] within range below.
    ASSERT_EQ(expect.size(), kInstants.size());
    for (size_t i = 0; i < kInstants.size(); ++i) {
        const Broken& e = expect[i];
        // The fraction must split into 123 milliseconds and 456 microseconds.
        const u64 v = FromUnix(kInstants[i], 123456);
        BlkSysTimeTag t;
        // The 0xAA fill exposes a field that the conversion leaves unwritten, the reserved ones
        // included.
        memset(&t, 0xAA, sizeof t);
        const QvErrorCode rc = QvTimeToSysTime(v, &t);
        // The 1601 instant is a valid time value but has no calendar record, so there is nothing
        // further to compare.
        if (e.year < 1900) {
            EXPECT_EQ(rc, QV_ERR_INVALID_DATA) << "records start in 1900";
            continue;
        }
        ASSERT_EQ(rc, QV_OK) << kInstants[i];
        EXPECT_EQ(t.year, e.year) << kInstants[i];
        EXPECT_EQ(t.month, e.month);
        EXPECT_EQ(t.day, e.day);
        EXPECT_EQ(t.dayOfWeek, e.wday) << kInstants[i];
        EXPECT_EQ(t.hour, e.hour);
        EXPECT_EQ(t.minute, e.minute);
        EXPECT_EQ(t.second, e.second);
        EXPECT_EQ(t.millisecond, 123);
        EXPECT_EQ(t.microsecond, 456);
        for (u8 r : t.reserved) EXPECT_EQ(r, 0);
        u64 back = 0;
        // The way back must be exact to the microsecond, so no field may round.
        ASSERT_EQ(QvSysTimeToQvTime(&t, &back), QV_OK);
        EXPECT_EQ(back, v);
    }
}

TEST(Time, UtcBreakdownAgainstDate)
{
    // Each element is spelled as i64 so that the braced list has a single type.
    for (i64 n : {i64{2147483648LL}, i64{4102444800LL}, i64{-2208988800LL}}) {
        int st = -1;
        const std::string out =
            peer::Trim(peer::Run("date -u -d @" + std::to_string(n) + " '+%Y-%m-%d %H:%M:%S'", &st));
        ASSERT_EQ(st, 0);
        BlkSysTimeTag t;
        ASSERT_EQ(QvTimeToSysTime(FromUnix(n), &t), QV_OK);
        char text[32];
        u32 len = sizeof text;
        // A null pattern selects the default layout, the same as the one asked of date. The length
        // comes back with the terminator counted: 19 characters give 20.
        ASSERT_EQ(QvSysTimeFormat(&t, nullptr, text, &len), QV_OK);
        EXPECT_EQ(out, text);
        EXPECT_EQ(len, strlen(text) + 1);
    }
}

TEST(Time, LocalZonesAgainstPython)
{
    const std::vector<i64> instants = {
        0,          1718454245,  // summer
        1702382400, 2147483648LL, 2500000000LL, 3900000000LL,  // 2093, daylight saving
        4118000000LL,  // 2100-06-30
        -631152000LL,  // 1950
        -2208988800LL,  // 1900
    };
    // New York has daylight saving in the northern summer, Adelaide in the southern one with a
    // half-hour offset, and Shanghai now keeps a fixed offset.
    for (const char* zone : {"America/New_York", "Asia/Shanghai", "Australia/Adelaide"}) {
        const std::vector<i64> expect = PythonLocal(zone, instants);
        ASSERT_EQ(expect.size(), instants.size()) << zone;
        // Lives for one pass of the loop, so the previous zone is back before the next one is set.
        TzGuard tz(zone);
        for (size_t i = 0; i < instants.size(); ++i) {
            // The 789 microseconds have to survive both conversions, as zone offsets are whole
            // seconds.
            u64 v = FromUnix(instants[i], 789);
            ASSERT_EQ(QvTimeToLocal(&v), QV_OK);
            i64 s;
            u32 us;
            ASSERT_EQ(QvTime2Time64t(v, &s, &us), QV_OK);
            EXPECT_EQ(s, expect[i]) << zone << " " << instants[i];
            EXPECT_EQ(us, 789u);
            // A wall-clock time in the hour repeated at the end of daylight saving stands for two
            // instants and cannot always return to the right one, so keep instants added above out
            // of that hour.
            ASSERT_EQ(QvTimeToGm(&v), QV_OK);
            EXPECT_EQ(v, FromUnix(instants[i], 789)) << "round trip " << zone << " " << instants[i];
        }
    }
}

TEST(Time, SysTimeToLocalKeepsSubSeconds)
{
    TzGuard tz("CST-8");  // POSIX form: eight hours ahead, no daylight saving
    BlkSysTimeTag t;
    // Eight hours on from 23:00 is 07:00 the next day, so the hour carries into the day, month,
    // year and weekday. The 5005 microseconds are 5 milliseconds and 5 microseconds.
    ASSERT_EQ(QvTimeToSysTime(FromUnix(4102444800LL - 3600, 5005), &t), QV_OK);  // 2099-12-31 23:00
    ASSERT_EQ(QvSysTimeToLocal(&t), QV_OK);
    EXPECT_EQ(t.year, 2100);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(t.dayOfWeek, 5);  // a Friday
    EXPECT_EQ(t.millisecond, 5);
    EXPECT_EQ(t.microsecond, 5);
    // A copy of a good record, so the month is the only thing wrong with it.
    BlkSysTimeTag bad = t;
    bad.month = 13;
    EXPECT_EQ(QvSysTimeToLocal(&bad), QV_ERR_INVALID_PARAM);

    BlkSysTimeTag now;
    ASSERT_EQ(QvTimeLocal(&now), QV_OK);
    ASSERT_EQ(QvTimeGm(&t), QV_OK);
    EXPECT_NE(QvTimeCheck(&now), nullptr);
    EXPECT_EQ((now.hour + 24 - t.hour) % 24 == 8 || (now.hour + 24 - t.hour) % 24 == 9, true);
}

TEST(Time, CheckRecord)
{
    // Zeroes the record first, so fields not passed are 0, the weekday among them. The valid dates
    // below pass with that weekday although it is not theirs: the check looks at its range, not at
    // whether it fits the date.
    auto make = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        BlkSysTimeTag t;
        memset(&t, 0, sizeof t);
        t.year = static_cast<u16>(y);
        t.month = static_cast<u16>(mo);
        t.day = static_cast<u16>(d);
        t.hour = static_cast<u16>(h);
        t.minute = static_cast<u16>(mi);
        t.second = static_cast<u16>(s);
        return t;
    };
    struct Case {
        BlkSysTimeTag t;
        bool valid;
    };
    // 1900 and 2100 divide by 100 but not by 400 and so have no 29 February, while 2000 has one.
    // Second 60 is let through as a leap second, but hour 24 is not.
    const Case cases[] = {
        {make(1900, 2, 29), false}, {make(2000, 2, 29), true},     {make(2100, 2, 29), false},
        {make(2024, 12, 31, 23, 59, 60), true}, {make(2024, 1, 1, 24), false}, {make(1899, 12, 31), false},
        {make(2024, 4, 31), false}, {make(2024, 0, 1), false},     {make(2024, 1, 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(QvTimeCheck(&c.t) != nullptr, c.valid) << c.t.year << "-" << c.t.month;
    BlkSysTimeTag t = make(2024, 1, 1);
    t.dayOfWeek = 7;
    EXPECT_EQ(QvTimeCheck(&t), nullptr);
    // Back to a valid weekday, so that the millisecond alone causes the next refusal.
    t.dayOfWeek = 0;
    t.millisecond = 1000;
    EXPECT_EQ(QvTimeCheck(&t), nullptr);
    EXPECT_EQ(QvTimeCheck(nullptr), nullptr);
    u64 v;
    // t still carries the 1000 milliseconds, so the conversion applies the same check.
    EXPECT_EQ(QvSysTimeToQvTime(&t, &v), QV_ERR_INVALID_PARAM);
}

TEST(Time, SafeYearKeepsTheCalendar)
{
    // From 1901 to 2099 the calendar repeats every 28 years, which takes 2038 to 2010 and 1970 to
    // 1998. 2100 has no leap day and needs another partner: like 2027 it is a common year that
    // starts on a Friday.
    EXPECT_EQ(safe_year(2038), 2010);
    EXPECT_EQ(safe_year(1970), 1998);
    EXPECT_EQ(safe_year(2100), 2027);
    EXPECT_EQ(safe_year(1900), 1979);
    EXPECT_EQ(safe_year(2000), 2000);
    // Every year maps to one of the same kind (leap or not) that starts on
    // the same weekday, so that whole-day shifts keep the zone rules aligned.
    auto jan1 = [](i64 y) {
        TM tm;
        memset(&tm, 0, sizeof tm);
        // tm_year counts from 1900, and the zeroed tm_mon is January.
        tm.tm_year = static_cast<int>(y - 1900);
        tm.tm_mday = 1;
        // Integer division rounds toward zero, so one day is taken off when the remainder is
        // negative.
        const i64 days = __timegm64(&tm) / 86400 - (__timegm64(&tm) % 86400 < 0);
        // Adding 7 lifts a negative remainder to zero or above, and 4 is Thursday counted from
        // Sunday as 0. Day 0 gives (0 + 7 + 4) % 7 = 4.
        return ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    };
    auto leap = [](i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    for (i64 y = 1000; y <= 3000; ++y) {
        const int s = safe_year(y);
        // The years 1971 to 2037 lie wholly within signed 32-bit time, which ends in January 2038.
        ASSERT_GE(s, 1971) << y;
        ASSERT_LE(s, 2037) << y;
        ASSERT_EQ(leap(s), leap(y)) << y;
        ASSERT_EQ(jan1(s), jan1(y)) << y << " -> " << s;
    }
}

TEST(Time, TimegmMatchesPlatformOverWideRange)
{
    // Runs from the start of year 1 to a year beyond 280000. Each value is broken down and put
    // together again, so the two functions are checked against each other.
    for (i64 s : {i64{-62135596800LL}, i64{-11644473600LL}, i64{-1}, i64{0}, i64{2147483648LL},
                  i64{253402300799LL}, i64{9000000000000LL}}) {
        TM tm;
        ASSERT_NE(__gmtime64_r(&s, &tm), nullptr);
        EXPECT_EQ(__timegm64(&tm), s);
    }
    TM src;
    memset(&src, 0, sizeof src);
    src.tm_year = 200;
    TM dst;
    copy_tm_to_TM(&src, &dst);
    EXPECT_EQ(dst.tm_year, 200);
    // A null source clears the destination, so the 200 copied just before must be gone.
    copy_TM_to_tm(nullptr, &dst);
    EXPECT_EQ(dst.tm_year, 0);
}

TEST(Time, FormatPatterns)
{
    BlkSysTimeTag t;
    memset(&t, 0, sizeof t);
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 13;
    t.minute = 7;
    t.second = 9;
    t.millisecond = 42;
    t.microsecond = 7;
    struct Case {
        const char* pattern;
        const char* text;
    };
    // hh is the 12-hour clock and HH the 24-hour one, so 13 shows as 01 or 13. Longer runs are
    // split: HHH is HH and then H, giving 1313, and the fifth Y of YYYYY is left as text. SS has
    // no meaning and is copied, as is an M directly after a D.
    const Case cases[] = {
        {"YYYY-MM-DD hh:mm:ss tt", "2024-03-05 01:07:09 PM"},
        {"YY", "24"},
        {"Y", "Y"},
        {"YYYYY", "2024Y"},
        {"SS", "SS"},
        {"SSS.uuu", "042.007"},
        {"DM", "5M"},
        {"M/D H", "3/5 13"},
        {"HHH", "1313"},
        {"t", "P"},
        {"", "2024-03-05 13:07:09"},
        {"[x]", "[x]"},
    };
    for (const Case& c : cases) {
        char out[64];
        u32 len = sizeof out;
        ASSERT_EQ(QvSysTimeFormat(&t, c.pattern, out, &len), QV_OK) << c.pattern;
        EXPECT_STREQ(out, c.text) << c.pattern;
        EXPECT_EQ(len, strlen(c.text) + 1);
    }
    // On the 12-hour clock the hour 0 is written as 12.
    t.hour = 0;
    t.minute = 30;
    char out[8];
    u32 len = sizeof out;
    ASSERT_EQ(QvSysTimeFormat(&t, "h", out, &len), QV_OK);
    EXPECT_STREQ(out, "12");
    // A null buffer asks for the size only: four digits and the terminator make 5.
    len = 0;
    EXPECT_EQ(QvSysTimeFormat(&t, "YYYY", nullptr, &len), QV_OK);
    EXPECT_EQ(len, 5u);
    // One byte short: the four digits would fit but not the terminator. The needed size is still
    // reported.
    len = 4;
    EXPECT_EQ(QvSysTimeFormat(&t, "YYYY", out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(QvSysTimeFormat(&t, "YYYY", out, nullptr), QV_ERR_INVALID_PARAM);
    // The whole record is checked before formatting, even where the pattern does not use the bad
    // field.
    t.month = 0;
    len = sizeof out;
    EXPECT_EQ(QvSysTimeFormat(&t, "YYYY", out, &len), QV_ERR_INVALID_PARAM);
}

TEST(Time, Stopwatch)
{
    // Milliseconds of the monotonic clock: the readings fit between the
    // clock read before the start and after each reading, however slowly the
    // machine runs.
    const u64 t0 = QvOsGetTickCount64();
    BlkTimingTag* w = QvTimingStart();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->tag, QV_TIMING_TAG);
    // This reading also marks the start of the lap that QvTimingEnd reports.
    const u32 first = QvTiming(w);
    EXPECT_LE(first, QvOsGetTickCount64() - t0);
    Sleep(20);
    // 0xFFFFFFFF is the failure value of the timing calls and could never pass for a lap of the
    // expected size by being small, so the upper check on the total guards it through the sum
    // below.
    u32 lap = 0xFFFFFFFF;
    const u32 total = QvTimingEnd(&w, &lap);
    EXPECT_LE(total, QvOsGetTickCount64() - t0);
    EXPECT_GE(lap, 20u) << "the lap runs from the last reading";
    EXPECT_EQ(total, first + lap) << "the total runs from the start";
    EXPECT_EQ(w, nullptr);
    // The first call set w to null, so ending the stopwatch twice gives the failure value.
    EXPECT_EQ(QvTimingEnd(&w, &lap), 0xFFFFFFFFu);
    EXPECT_EQ(QvTiming(nullptr), 0xFFFFFFFFu);
    BlkTimingTag fake{};
    EXPECT_EQ(QvTiming(&fake), 0xFFFFFFFFu) << "wrong tag";
    // The fake record is on the stack, so it must be refused by its tag before anything tries to
    // free it.
    BlkTimingTag* pf = &fake;
    EXPECT_EQ(QvTimingDestroy(&pf), QV_ERR_INVALID_PARAM);
}
