#pragma once
// The encodings Google's answers and requests use: strict JSON and base64url.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlane::gmail {

// The whole text as one JSON value. Syntax errors, trailing text and an object holding a key twice are
// Error::Json (the reader's message; for a repeated key "duplicate key \"k\"").
Result<nlohmann::json> parse_strict(std::string_view text);

// Base64url (RFC 4648 URL-safe alphabet) without padding; base64::decode reads it back.
std::string base64url_encode(std::string_view bytes);

}  // namespace vorlane::gmail
