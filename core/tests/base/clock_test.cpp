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
