#include "base/wake.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"

using namespace vorlane;
using namespace std::chrono_literals;

namespace {

// The count a sleep is given is read before the sleeper looks for work: a ring in between is not lost.
TEST(Alarm, ARingBeforeTheSleepEndsItAndAStopSetBeforeOrDuringASleepEndsIt) {
  Alarm alarm;
  StopFlag stop;
  const auto seen = alarm.rings();
  alarm.ring();
  EXPECT_EQ(alarm.sleep_until(seen, Alarm::kNever, stop), seen + 1);

  std::thread sleeper([&] { alarm.sleep_until(seen + 1, Alarm::kNever, stop); });
  ASSERT_TRUE(support::eventually([&] { return alarm.parked().due == Alarm::kNever; }));
  stop = true;
  sleeper.join();  // nothing else could end a sleep with nothing due
  EXPECT_EQ(alarm.sleep_for(seen + 1, 24h, stop), seen + 1);  // already stopped: returns at once

  stop = false;  // started again: sleeps sleep until their due time
  EXPECT_EQ(alarm.sleep_until(seen + 1, Alarm::Clock::now(), stop), seen + 1);
  EXPECT_EQ(alarm.parked().sleeps, 4u);
  EXPECT_FALSE(alarm.parked().due);
}

}  // namespace
