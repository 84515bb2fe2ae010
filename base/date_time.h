// date_time.h - the day-number date of the stored formats.
//
// A `DateTime` is a double: the whole part counts days from 1899-12-30
// (day 0), the fraction is the time of day (0.5 = noon), in local time.
// Before day 0 the whole part is negative and the fraction still counts
// forward from midnight: -1.25 is 1899-12-29 06:00.
//
//   DateTime d = *EncodeDateTime({2026, 12, 13, 8, 30, 0, 0});
//   DateParts p = DecodeDateTime(d);      // p.year == 2026 ...
//   DateTime now = LocalNow();            // through the injectable clock
//
// Pure functions, thread-safe; conversions to and from Unix time use the
// process's TZ through localtime_r alone (never mktime, which resets the
// C library's zone state on every call).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace base {

using DateTime = double;

// Days from day 0 to 1970-01-01.
inline constexpr double kUnixEpochDay = 25569.0;
inline constexpr double kMsPerDay = 86400000.0;
// The day numbers of 0001-01-01 and 9999-12-31, the calendar's ends.
inline constexpr double kMinDayNumber = -693593.0;
inline constexpr double kMaxDayNumber = 2958465.0;

struct DateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int day_of_week = 0;  // 1 = Sunday .. 7 = Saturday (filled by DecodeDateTime only)
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

// The day number of a calendar date or time of day; nullopt when a field is
// out of range (month 13, 31 April, hour 24, year outside 1..9999).
std::optional<DateTime> EncodeDate(int year, int month, int day);
std::optional<DateTime> EncodeTime(int hour, int minute, int second, int millisecond);
std::optional<DateTime> EncodeDateTime(const DateParts& parts);

// Calendar fields of a day number. Milliseconds are rounded, so values
// written by EncodeDateTime decode to the same fields. A value that is not a
// number or lies past the last day (+-kMaxDayNumber) gives the fields of
// day 0.
DateParts DecodeDateTime(DateTime dt);

// Local time: the day number of a Unix time in the process's time zone, and
// back. A local time that a clock change skips is read with the offset in
// force before the change (02:30 of a spring-forward night is 03:30 of the
// new offset); one that a change repeats names its later instant.
DateTime DateTimeFromUnixLocal(int64_t unix_seconds, int millisecond = 0);
// The Unix time of the local date-time `dt`; nullopt when `dt` lies outside
// the years 1..9999 or the C library cannot convert times near it.
std::optional<int64_t> TryDateTimeToUnixLocal(DateTime dt);
// As TryDateTimeToUnixLocal, -1 when there is no answer.
int64_t DateTimeToUnixLocal(DateTime dt);

// Seconds from 1970-01-01 00:00 to `dt`, truncated toward zero, with no
// time-zone conversion; and its inverse.
int64_t DateTimeToUnix(DateTime dt);
DateTime UnixToDateTime(int64_t seconds);

// The packed MS-DOS date-time (date in the high 16 bits, time in the low 16
// bits, two-second resolution). Dates before 1980 or after 2107 give 0.
uint32_t DateTimeToDos(DateTime dt);
// nullopt when the packed value is not a valid date and time.
std::optional<DateTime> DosToDateTime(uint32_t dos);

// The current local date and time, read through the current clock.
DateTime LocalNow();

}  // namespace base
