#pragma once
// Text of message parts: charset conversion and the plain-text rendering of HTML.
#include <string>
#include <string_view>

namespace vorlane::mime {

// Converts `bytes` written in `charset` to UTF-8 through GMime's iconv cache. Undecodable bytes
// become U+FFFD. A missing, unknown or ASCII/UTF-8 label reads the bytes as UTF-8 when they are,
// else as windows-1252 (the usual truth behind a wrong or missing label). Never fails.
std::string to_utf8(std::string_view bytes, const char* charset);

// The readable text of an HTML document: scripts, styles and the head left out, blocks on lines
// of their own, quoted blocks prefixed with "> ", white space collapsed outside <pre>.
std::string html_to_text(std::string_view html);

}  // namespace vorlane::mime
