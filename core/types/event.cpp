/*
 * Answers an event's tag and JSON text from whichever alternative its payload holds.
 */
#include "types/event.h"

namespace vorlane {

std::string_view CoreEvent::type() const {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::tag; }, payload);
}

std::string CoreEvent::to_json() const { return ::vorlane::to_json(*this); }

}  // namespace vorlane
