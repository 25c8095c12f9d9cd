#pragma once
// Unicode text helpers used across the core: UTF-8 checking and repair, Unicode White_Space and full
// case mapping (ICU, not the C locale).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlane::text {

// U+FFFD in UTF-8: what stands for each ill-formed piece of repaired text.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);
// The byte with an ASCII capital letter lower-cased; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// Byte-wise equality with the ASCII letters folded (other bytes compared as they are). Inline: search
// compares every word of the mail it scores.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
// Whether `s` starts with `prefix`, ASCII letters folded.
constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}
// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s);
// `s` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Full Unicode lower-casing (root locale) of UTF-8 text; invalid bytes are repaired first.
std::string lower(std::string_view s);
// `s` canonically decomposed (NFD) without its nonspacing marks: "Café" becomes "Cafe", "İ" becomes "I";
// invalid bytes are repaired first.
std::string strip_accents(std::string_view s);
// `s` with its first character fully upper-cased (root locale; "ß" becomes "SS") and the rest unchanged;
// invalid bytes are repaired first.
std::string upper_first(std::string_view s);
// Lower-cased, Latin letters with diacritics as their ASCII letter and combining diacritics dropped, as
// the full-text index's tokenizer ("unicode61 remove_diacritics 2") folds words: text folded here
// compares equal to what the index stored. Letters of other scripts keep their marks (й stays й).
std::string fold(std::string_view s);
// Letters and numbers of any script: the Alphabetic property or a numeric general category.
bool is_alphanumeric(char32_t c);
// A character of a numeric general category (decimal digits of any script, letter and other numbers).
bool is_numeric(char32_t c);
// The character that begins at byte i of `s` (i < s.size()), i moved past it; negative for an ill-formed
// sequence, i then moved past that.
std::int32_t next_char(std::string_view s, std::size_t& i);
// Calls fn(first, second, ascii) for each span word_spans gives, in order, without building the list;
// ascii tells whether the span is all ASCII. An fn that answers bool stops the walk by answering false.
template <class F>
void each_word_span(std::string_view s, F&& fn) {
  auto call = [&](std::size_t b, std::size_t e, bool ascii) {
    if constexpr (std::is_same_v<decltype(fn(b, e, ascii)), bool>) {
      return fn(b, e, ascii);
    } else {
      fn(b, e, ascii);
      return true;
    }
  };
  std::size_t i = 0, start = 0;
  bool in = false, ascii = true;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(s[i]);
    bool word;
    bool plain = true;
    if (b < 0x80) {
      ++i;
      word = static_cast<unsigned char>((b | 0x20) - 'a') < 26 || static_cast<unsigned char>(b - '0') < 10;
    } else {
      const std::int32_t c = next_char(s, i);
      word = c >= 0 && is_alphanumeric(static_cast<char32_t>(c));
      plain = false;
    }
    if (word) {
      if (!in) {
        in = true;
        start = at;
        ascii = true;
      }
      ascii = ascii && plain;
    } else if (in) {
      in = false;
      if (!call(start, at, ascii)) return;
    }
  }
  if (in) call(start, s.size(), ascii);
}
// Byte spans [first, second) of the maximal runs of alphanumeric characters of `s`, in order; ill-formed
// bytes separate runs.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view s);
// The next piece of `s` at or after `pos` that holds no Unicode White_Space; `pos` moves past it.
// None when only white space is left.
std::optional<std::string_view> next_word(std::string_view s, std::size_t& pos);
// The pieces of `s` between runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view s);
// Whether the text is empty or nothing but Unicode White_Space.
bool is_blank(std::string_view s);
// `s` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s);
// `s` in double quotes, with quotes, backslashes and control characters escaped (\", \\, \t, \n, \r,
// \u{1b}): how an error detail shows text the user gave, surrounding spaces and tabs visible.
std::string quoted(std::string_view s);

}  // namespace vorlane::text
