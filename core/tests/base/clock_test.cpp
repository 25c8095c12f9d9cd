#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace vorlane;

TEST(Clock, EpochMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(to_epoch_ms(system_clock::time_point{}), 0);
  EXPECT_EQ(to_epoch_ms(system_clock::time_point{} - hours(24)), 0);
  EXPECT_EQ(to_epoch_ms(system_clock::time_point{} + seconds(3) + nanoseconds(1'999'999)), 3001);
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(Clock, CivilDatesAreProlepticGregorian) {
  struct Case {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day;
  } cases[] = {
      {0, 1970, 1, 1},
      {-1, 1969, 12, 31},
      {19787, 2024, 3, 5},
      {19782, 2024, 2, 29},     // a leap day
      {11016, 2000, 2, 29},     // divisible by 400: leap
      {-25508, 1900, 3, 1},     // divisible by 100 only: 1900-02-28 is followed by March
      {-719468, 0, 3, 1},       // before the calendar existed, counted on
      {-719469, 0, 2, 29},      // the year 0 is a leap year
  };
  for (const auto& c : cases) {
    const CivilDate d = civil_from_days(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
  }
}
