// The zone offset of local time, from the broken-down local and UTC forms of
// one instant, as it lands in the "savedAt" text.
#include <gtest/gtest.h>

#include "platform/system.h"

namespace kestrive {
namespace {

// Calendar date and clock time without seconds; brokenDown sets the seconds to 7 in every case.
struct Civil {
    int year, month, day, hour, minute;
};

// A broken-down time as localtime/gmtime fill it (the fields the offset reads).
std::tm brokenDown(const Civil& c) {
    // Days in a common year before each month's first day; March starts after 31 + 28 = 59.
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // Gregorian rule: 2024 is a leap year, and 2100 is not, being divisible by 100 but not by 400.
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    // tm_yday counts from 0. So 29 February 2024 gives 31 + 29 - 1 = 59, and 1 March 2024 gives 59
    // + 1 - 1 + 1 = 60.
    t.tm_yday = before[c.month - 1] + c.day - 1 + (leap && c.month > 2 ? 1 : 0);
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    // A fixed nonzero second, which shows up as :07 in every expected text.
    t.tm_sec = 7;
    return t;
}

TEST(LocalTime, OffsetFromTheTwoBrokenDownTimes) {
    struct Case {
        const char* name;
        Civil local, utc;
        int offset;
        const char* text;  // rfc3339 of the local time with that offset
    };
    const Case cases[] = {
        {"east, local already in the new year",
         {2027, 1, 1, 1, 30},
         {2026, 12, 31, 17, 30},
         480,
         "2027-01-01T01:30:07+08:00"},
        {"east, after a leap year",
         {2025, 1, 1, 1, 30},
         {2024, 12, 31, 17, 30},
         480,
         "2025-01-01T01:30:07+08:00"},
        {"west, local still in the old year",
         {2026, 12, 31, 22, 0},
         {2027, 1, 1, 3, 0},
         -300,
         "2026-12-31T22:00:07-05:00"},
        {"west, the old year a leap year",
         {2024, 12, 31, 19, 0},
         {2025, 1, 1, 0, 0},
         -300,
         "2024-12-31T19:00:07-05:00"},
        {"west half hour across the year end",
         {2026, 12, 31, 22, 0},
         {2027, 1, 1, 1, 30},
         -210,
         "2026-12-31T22:00:07-03:30"},
        {"east half hour across the year end",
         {2027, 1, 1, 2, 0},
         {2026, 12, 31, 20, 30},
         330,
         "2027-01-01T02:00:07+05:30"},
        {"east quarter hour", {2026, 6, 15, 0, 10}, {2026, 6, 14, 18, 25}, 345, "2026-06-15T00:10:07+05:45"},
        {"fourteen hours east across the year end",
         {2027, 1, 1, 10, 0},
         {2026, 12, 31, 20, 0},
         840,
         "2027-01-01T10:00:07+14:00"},
        {"twelve hours west, same day",
         {2026, 7, 1, 0, 0},
         {2026, 7, 1, 12, 0},
         -720,
         "2026-07-01T00:00:07-12:00"},
        {"leap day behind, local on 1 March",
         {2024, 3, 1, 0, 30},
         {2024, 2, 29, 23, 30},
         60,
         "2024-03-01T00:30:07+01:00"},
        {"leap day itself, west",
         {2024, 2, 29, 23, 0},
         {2024, 3, 1, 8, 0},
         -540,
         "2024-02-29T23:00:07-09:00"},
        {"century year without a leap day",
         {2101, 1, 1, 0, 15},
         {2100, 12, 31, 23, 0},
         75,
         "2101-01-01T00:15:07+01:15"},
        {"UTC at the year end", {2026, 12, 31, 23, 59}, {2026, 12, 31, 23, 59}, 0, "2026-12-31T23:59:07Z"},
    };
    for (const Case& c : cases) {
        // Across a year end the years and tm_yday differ. For example, local 2027-01-01 01:30 has
        // yday 0 while UTC 2026-12-31 17:30 has yday 364, yet the offset must come out as 8 hours,
        // 480 minutes.
        int offset = utcOffsetMinutes(brokenDown(c.local), brokenDown(c.utc));
        EXPECT_EQ(offset, c.offset) << c.name;
        // The computed offset, not the expected one, goes into the text, so a wrong offset fails
        // both checks. A zero offset is written as Z.
        LocalTime t{c.local.year, c.local.month, c.local.day, c.local.hour, c.local.minute, 7, offset};
        EXPECT_EQ(rfc3339(t), c.text) << c.name;
    }
}

}  // namespace
}  // namespace kestrive
