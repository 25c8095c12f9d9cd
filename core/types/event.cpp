#include "types/event.h"

namespace vorlane {

std::string_view to_text(SendState s) { return enum_texts(s)[static_cast<std::size_t>(s)]; }

std::string_view CoreEvent::type() const {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::tag; }, payload);
}

std::string CoreEvent::to_json() const { return ::vorlane::to_json(*this); }

}  // namespace vorlane
