/*
 * Renders an Error as text: a prefix chosen by its kind, then the detail, and the same text again
 * as a JSON string.
 */
#include "base/error.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace vorlane {

Error Error::errno_io(int err) { return io(std::strerror(err), err); }

std::string Error::display() const {
  switch (kind_) {
    case Kind::NotFound: return "not found: " + detail_;
    case Kind::InvalidInput: return "invalid input: " + detail_;
    case Kind::Db: return "database error: " + detail_;
    case Kind::Io: return "io error: " + detail_;
    case Kind::Json: return "json error: " + detail_;
    case Kind::Provider: return "provider error: " + detail_;
    case Kind::Auth: return "sign-in required: " + detail_;
    // This kind and Offline are raised with an empty detail, so the fixed text says it all.
    case Kind::HistoryExpired: return "history expired";
    case Kind::Offline: return "offline";
  }
  // Reached only when kind_ holds none of the listed values.
  return detail_;
}

std::string Error::to_json() const {
  // Invalid UTF-8 in a wrapped message must not make the error itself unwritable.
  return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlane
