#pragma once
// Proving a worker rests without timing it: a worker sleeping on an Alarm with nothing due (Alarm::kNever)
// can be woken only by a ring or its stop flag, so while neither happens it runs no pass, however long.
//
//   const auto rest = support::at_rest(ctx.embed_work);      // barrier: asleep, nothing due
//   ... writes the worker does not serve ...
//   support::expect_same_rest(ctx.embed_work, rest);         // barrier: the same sleep, never rung
#include <gtest/gtest.h>

#include <cstdint>

#include "base/wake.h"
#include "support/eventually.h"

namespace vorlane::support {

struct Rest {
  std::uint64_t sleeps = 0, rings = 0;
};

// Waits until the worker on `alarm` sleeps with nothing due and no ring ending the sleep.
inline Rest at_rest(const Alarm& alarm) {
  eventually([&] {
    const auto p = alarm.parked();
    return p.due == Alarm::kNever && !p.rung;
  });
  return {alarm.parked().sleeps, alarm.rings()};
}

// Still in the sleep `rest` found: no ring since, and no pass began another sleep.
inline void expect_same_rest(const Alarm& alarm, const Rest& rest) {
  const auto p = alarm.parked();
  EXPECT_EQ(alarm.rings(), rest.rings) << "rung at rest";
  EXPECT_EQ(p.sleeps, rest.sleeps) << "a pass ran at rest";
  EXPECT_EQ(p.due, Alarm::kNever);
}

}  // namespace vorlane::support
