#pragma once
// Waits for the event that proves a point instead of for a time: polls `done` until it holds. The limit only
// ends a test that would otherwise hang; a loaded machine never comes near it.
//   ASSERT_TRUE(support::eventually([&] { return ctx.stop.load(); }));
#include <chrono>
#include <thread>

namespace vorlane::support {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vorlane::support
