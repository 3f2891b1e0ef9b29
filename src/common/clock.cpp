/*
 * Breaks a time into local calendar fields and writes them as fixed-width digits, without a
 * terminating zero.
 */
#include "common/clock.hpp"

namespace kwol {

LocalTime toLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Pads to two digits: 7 gives "07".
static char* two(char* out, int v) {
  out[0] = static_cast<char>('0' + (v / 10) % 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

char* formatDate(char* out, const LocalTime& t, char sep) {
  int y = t.year;
  out[0] = static_cast<char>('0' + (y / 1000) % 10);
  out[1] = static_cast<char>('0' + (y / 100) % 10);
  out = two(out + 2, y % 100);
  *out++ = sep;
  out = two(out, t.month);
  *out++ = sep;
  return two(out, t.day);
}

char* formatTimeOfDay(char* out, const LocalTime& t) {
  out = two(out, t.hour);
  *out++ = ':';
  out = two(out, t.minute);
  *out++ = ':';
  return two(out, t.second);
}

}  // namespace kwol
