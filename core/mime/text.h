#pragma once
// Text helpers shared by message parsing: UTF-8 repair, Unicode white space and lower-casing
// (ICU, not the C locale), charset conversion and the plain-text rendering of HTML.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::mime {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s);
// `s` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Full Unicode lower-casing (root locale) of UTF-8 text; invalid bytes are repaired first.
std::string lower(std::string_view s);
// The next piece of `s` at or after `pos` that holds no Unicode White_Space; `pos` moves past it.
// None when only white space is left.
std::optional<std::string_view> next_word(std::string_view s, std::size_t& pos);
// The pieces of `s` between runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view s);
// Whether the text is empty or nothing but Unicode White_Space.
bool is_blank(std::string_view s);
// `s` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s);

// Converts `bytes` written in `charset` to UTF-8 through GMime's iconv cache. Undecodable bytes
// become U+FFFD. A missing, unknown or ASCII/UTF-8 label reads the bytes as UTF-8 when they are,
// else as windows-1252 (the usual truth behind a wrong or missing label). Never fails.
std::string to_utf8(std::string_view bytes, const char* charset);

// The readable text of an HTML document: scripts, styles and the head left out, blocks on lines
// of their own, quoted blocks prefixed with "> ", white space collapsed outside <pre>.
std::string html_to_text(std::string_view html);

}  // namespace vorlane::mime
