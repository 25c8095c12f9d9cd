#pragma once
#include <chrono>
#include <cstdint>

namespace vorlane {

// Milliseconds since the Unix epoch (truncated); 0 for a time before the epoch. Every stored time has this form.
std::int64_t to_epoch_ms(std::chrono::system_clock::time_point t);
// The current wall-clock time as to_epoch_ms.
std::int64_t now_ms();

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};
// The date `days` days after 1970-01-01 (before it when negative); no time zone enters.
CivilDate civil_from_days(std::int64_t days);

}  // namespace vorlane
