#pragma once
// Waits for the event that proves a point instead of for a time: polls `done` until it holds. It sets no
// limit of its own, so a loaded machine can never fail a test here; a test whose event never comes is
// ended by its CTest timeout.
//   ASSERT_TRUE(support::eventually([&] { return ctx.stop.load(); }));
#include <chrono>
#include <thread>

namespace vorlane::support {

template <class F>
bool eventually(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

}  // namespace vorlane::support
