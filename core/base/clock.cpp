/*
 * Turns clock times into stored milliseconds and day counts into calendar dates, by integer
 * arithmetic alone.
 */
#include "base/clock.h"

namespace vorlane {

std::int64_t to_epoch_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_ms() { return to_epoch_ms(std::chrono::system_clock::now()); }

CivilDate civil_from_days(std::int64_t days) {
  // Counted from 0000-03-01 in 400-year eras, so the leap day ends each counted year.
  days += 719468;
  // Division truncates toward zero, so a negative count is lowered first to round down; doe then
  // stays in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the counted year: day 0 gives yoe 369, doy 306, mp 10, hence
  // 1970-01-01.
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2);
  return out;
}

}  // namespace vorlane
