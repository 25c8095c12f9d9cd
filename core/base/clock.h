#pragma once
#include <chrono>
#include <cstdint>

namespace vorlane {

// Milliseconds since the Unix epoch (truncated); 0 for a time before the epoch. Every stored time has this form.
std::int64_t to_epoch_ms(std::chrono::system_clock::time_point t);
// The current wall-clock time as to_epoch_ms.
std::int64_t now_ms();

}  // namespace vorlane
