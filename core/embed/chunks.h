#pragma once
// The texts a message is embedded as: its body without quoted history and signature, cut into up to three
// pieces of at most 1200 characters; chunk 0 leads with the subject and the sender's name.
//
//   auto texts = embed::chunks(subject, from_name, body_text);   // 1 to 3 texts; chunk 0 always present
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::embed {

inline constexpr std::size_t kMaxChunks = 3;
inline constexpr std::size_t kChunkChars = 1200;
inline constexpr std::size_t kCleanChars = 3600;

// The body's words joined by single spaces, up to the first signature marker, "-----Original Message" or
// "On ... wrote:" line, without lines quoted with ">"; at most 3600 characters.
std::string clean_body(std::string_view body);
// 1 to 3 texts: subject, line feed, sender name, line feed and the first piece; then the next pieces.
std::vector<std::string> chunks(std::string_view subject, std::string_view from_name, std::string_view body);
// The longest prefix of at most n characters (code points), cut at a character boundary.
std::string_view truncate_chars(std::string_view text, std::size_t n);

}  // namespace vorlane::embed
