#include "base/clock.h"

namespace vorlane {

std::int64_t to_epoch_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_ms() { return to_epoch_ms(std::chrono::system_clock::now()); }

}  // namespace vorlane
