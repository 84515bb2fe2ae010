#include "base/date_time.h"

#include <cerrno>
#include <chrono>
#include <cmath>

#include "base/clock.h"

namespace base {

namespace {

// Days from 0001-01-01 to the first day of `year` (proleptic Gregorian).
int64_t DaysBeforeYear(int64_t year) {
  int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

// Day 0 (1899-12-30) counted from 0001-01-01.
const int64_t kDayZero = DaysBeforeYear(1899) + 334 + 29;  // Jan..Nov of 1899 plus 29 days of December

void CivilFromDays(int64_t days_since_0001, int& year, int& month, int& day) {
  // Howard Hinnant's algorithm, shifted to an epoch of 0000-03-01.
  int64_t z = days_since_0001 + 306;  // 0001-01-01 is day 306 after 0000-03-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

std::optional<DateTime> EncodeDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  int64_t days = DaysBeforeYear(year);
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  days += day - 1;
  return static_cast<double>(days - kDayZero);
}

std::optional<DateTime> EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    return std::nullopt;
  }
  return ((hour * 60.0 + minute) * 60.0 * 1000.0 + second * 1000.0 + millisecond) / kMsPerDay;
}

std::optional<DateTime> EncodeDateTime(const DateParts& p) {
  auto date = EncodeDate(p.year, p.month, p.day);
  auto time = EncodeTime(p.hour, p.minute, p.second, p.millisecond);
  if (!date || !time) return std::nullopt;
  return *date >= 0 ? *date + *time : *date - *time;
}

DateParts DecodeDateTime(DateTime dt) {
  DateParts p;
  // Beyond the years 1..9999 (and NaN) there is no calendar date; the cast
  // below would also be undefined for huge values.
  if (!std::isfinite(dt) || std::fabs(dt) >= kMaxDayNumber + 1.0) return p;
  double whole = std::trunc(dt);
  int64_t ms = std::llround(std::fabs(dt - whole) * kMsPerDay);
  auto days = static_cast<int64_t>(whole);
  if (ms >= static_cast<int64_t>(kMsPerDay)) {  // rounding reached the next midnight
    ms -= static_cast<int64_t>(kMsPerDay);
    days += 1;
  }
  CivilFromDays(days + kDayZero, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  // Day 0 was a Saturday (7).
  int64_t dow = (days + 6) % 7;
  if (dow < 0) dow += 7;
  p.day_of_week = static_cast<int>(dow) + 1;
  return p;
}

DateTime DateTimeFromUnixLocal(int64_t unix_seconds, int millisecond) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return UnixToDateTime(unix_seconds);
  DateParts p{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisecond, 0};
  auto dt = EncodeDateTime(p);
  return dt ? *dt : UnixToDateTime(unix_seconds);
}

namespace {

// The offset from UTC, in seconds, of the process's zone at Unix time `t`.
std::optional<int64_t> ZoneOffsetAt(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

}  // namespace

// Resolved with localtime_r alone: mktime re-reads the zone (tzset) on
// every call and writes glibc's zone globals, which threads converting
// times at once must not do. The local fields are counted as seconds with
// no zone ("wall"), and the offset that maps them back is found in at
// most two probes. A local time that a clock change skips takes the offset
// in force before the change (02:30 of a spring-forward night is 03:30 of
// the new offset, as mktime gives it); a repeated one takes the later.
std::optional<int64_t> TryDateTimeToUnixLocal(DateTime dt) {
  if (!std::isfinite(dt) || dt < kMinDayNumber || dt >= kMaxDayNumber + 1.0) return std::nullopt;
  const DateParts p = DecodeDateTime(dt);
  const std::optional<DateTime> day = EncodeDate(p.year, p.month, p.day);
  if (!day) return std::nullopt;
  const int64_t wall = (static_cast<int64_t>(*day) - static_cast<int64_t>(kUnixEpochDay)) * 86400 +
                       int64_t{p.hour} * 3600 + int64_t{p.minute} * 60 + p.second;
  const std::optional<int64_t> first = ZoneOffsetAt(wall);
  if (!first) return std::nullopt;
  const std::optional<int64_t> second = ZoneOffsetAt(wall - *first);
  if (!second) return std::nullopt;
  return wall - *second;
}

int64_t DateTimeToUnixLocal(DateTime dt) { return TryDateTimeToUnixLocal(dt).value_or(-1); }

int64_t DateTimeToUnix(DateTime dt) { return static_cast<int64_t>((dt - kUnixEpochDay) * 86400.0); }

DateTime UnixToDateTime(int64_t seconds) { return kUnixEpochDay + static_cast<double>(seconds) / 86400.0; }

uint32_t DateTimeToDos(DateTime dt) {
  DateParts p = DecodeDateTime(dt);
  if (p.year < 1980 || p.year > 2107) return 0;
  uint32_t date = static_cast<uint32_t>(((p.year - 1980) << 9) | (p.month << 5) | p.day);
  uint32_t time = static_cast<uint32_t>((p.hour << 11) | (p.minute << 5) | (p.second / 2));
  return (date << 16) | time;
}

std::optional<DateTime> DosToDateTime(uint32_t dos) {
  uint32_t date = dos >> 16;
  uint32_t time = dos & 0xFFFF;
  DateParts p{static_cast<int>((date >> 9) + 1980), static_cast<int>((date >> 5) & 0xF), static_cast<int>(date & 0x1F),
              static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 0x3F), static_cast<int>((time & 0x1F) * 2),
              0, 0};
  return EncodeDateTime(p);
}

DateTime LocalNow() {
  auto now = CurrentClock().WallNow();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return DateTimeFromUnixLocal(secs, static_cast<int>(ms - secs * 1000));
}

}  // namespace base
