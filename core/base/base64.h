#pragma once
// Base64 (RFC 4648), read strictly: text that is not exactly one canonical encoding is refused, so that one
// byte string has one accepted text.
//
//   auto bytes = base64::decode(j["raw"], base64::Alphabet::Url);   // Gmail's messages and attachments
//   if (!bytes) return fail(Error::provider("bad base64: " + bytes.error()));
#include <expected>
#include <string>
#include <string_view>

namespace vorlane::base64 {

// Letters 62 and 63: "+" and "/", or the URL-safe "-" and "_".
enum class Alphabet { Standard, Url };

// The bytes the text encodes. Only the alphabet's 64 letters (no white space, no letter of the other
// alphabet), "=" only as the last one or two characters of a whole four-letter group, and no non-zero bits
// left over. Standard text is padded to whole groups; URL-safe text may leave its padding off, as Gmail's
// answers do.
// Errors: the reason as text: "invalid length", "invalid character at offset {i}", "non-zero trailing bits".
std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet);

}  // namespace vorlane::base64
