// Local wall-clock time, read once and broken into fields for the several text layouts.
#pragma once

#include <ctime>

namespace kwol {

struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
};

// The system's clock: the one the log facility and the file sink read unless a test gives
// them another.
inline std::time_t systemClock() {
  return std::time(nullptr);
}

LocalTime toLocalTime(std::time_t t);
inline LocalTime localNow() {
  return toLocalTime(systemClock());
}

// Writes "YYYY<sep>MM<sep>DD" into out (10 bytes), returns out + 10.
char* formatDate(char* out, const LocalTime& t, char sep);
// Writes "HH:MM:SS" into out (8 bytes), returns out + 8.
char* formatTimeOfDay(char* out, const LocalTime& t);

}  // namespace kwol
