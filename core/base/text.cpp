/*
 * Checks, repairs, folds and splits UTF-8 text, taking character properties and case mapping from
 * ICU. One routine judges sequences for both the check and the repair, so the two agree on what is
 * ill-formed. The case and accent functions repair non-ASCII text before ICU sees it, and fold
 * works on what lower returns. Splitting, trimming and the blank test run on next_word, whose
 * caller keeps the position between calls. The pieces handed out are views into the caller's text,
 * which must outlive them.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace vorlane::text {
namespace {

// Length of the well-formed UTF-8 sequence at p, or 0 with `bad` set to the length of the maximal
// ill-formed subpart (at least 1), so that one U+FFFD stands for it.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // The second byte's range narrows after four lead bytes: E0 and F0 raise the lower end to refuse
  // overlong forms, ED lowers the upper end to refuse surrogates, and F4 lowers it to stop at
  // U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    // Stray continuation bytes land here, as do C0 and C1, which could only begin overlong forms,
    // and F5 and above, which would exceed U+10FFFF.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
    // The byte that fails is not part of the bad piece, so it is judged afresh: E2 82 41 gives bad
    // = 2 and the "A" survives. Text cut short inside a sequence fails here too.
    if (k >= n || p[k] < lo_k || p[k] > hi_k) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// U8_NEXT yields a negative value for ill-formed bytes, so they count as part of a word, not as
// white space.
bool is_ws(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(p + i, s.size() - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, run = 0, bad = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(p + i, s.size() - i, bad);
    if (len) {
      i += len;
      continue;
    }
    // Well-formed bytes from run up to i are copied in one go, just before the replacement
    // character.
    out.append(s.substr(run, i - run));
    out.append(kReplacementCharacter);
    i += bad;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const std::string valid = to_valid_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // Under the root locale "I" becomes "i" whatever the user's language; Turkish rules would give a
  // dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string strip_accents(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  const std::string valid = to_valid_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // If ICU has no normalizer to give, the repaired text goes back with its accents on.
  if (U_FAILURE(status)) return valid;
  const icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size()))), status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  out.reserve(valid.size());
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // The index counts UTF-16 units, and a character above U+FFFF takes two.
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string upper_first(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  if (valid.empty()) return valid;
  int32_t first = 0;
  // Moves first past one whole character, so it holds that character's byte length: 2 for "éa".
  // The rest is appended from there, however long the upper-cased form is.
  U8_FWD_1(reinterpret_cast<const uint8_t*>(valid.data()), first, static_cast<int32_t>(valid.size()));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), first));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  out.append(valid, static_cast<std::size_t>(first));
  return out;
}

std::string fold(std::string_view s) {
  const std::string low = lower(s);
  if (is_ascii(low)) return low;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return low;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(low));
  icu::UnicodeString out, parts;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    // Lower-casing can itself produce such a mark: "İ" becomes "i" followed by U+0307.
    if (c >= 0x300 && c <= 0x36F) continue;  // a combining diacritic on its own
    // A Latin letter with marks becomes its ASCII letter; letters of other scripts keep theirs.
    if (c >= 0x80 && nfd->getDecomposition(c, parts) && parts.length() > 1) {
      // The text is already lower-case, so testing a to z is enough. The decomposition is a full
      // one: "ế" yields "e" and two marks, and each must have a non-zero combining class for the
      // letter to be reduced to "e".
      const UChar32 base = parts.char32At(0);
      bool marks_only = base >= 'a' && base <= 'z';
      for (int32_t j = U16_LENGTH(base); marks_only && j < parts.length();) {
        const UChar32 m = parts.char32At(j);
        j += U16_LENGTH(m);
        marks_only = u_getCombiningClass(m) != 0;
      }
      if (marks_only) {
        out.append(base);
        continue;
      }
    }
    out.append(c);
  }
  std::string folded;
  out.toUTF8String(folded);
  return folded;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (cp < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Alphabetic leaves out digits such as "٣" and signs such as "²"; the numeric categories bring
  // them in.
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::int32_t next_char(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto j = static_cast<int64_t>(i);
  UChar32 c;
  // The macro reads the byte at j before it compares j with the length, hence the need for i <
  // s.size().
  U8_NEXT(p, j, static_cast<int64_t>(s.size()), c);
  i = static_cast<std::size_t>(j);
  return c;
}

std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  each_word_span(s, [&](std::size_t b, std::size_t e, bool) { out.emplace_back(b, e); });
  return out;
}

std::optional<std::string_view> next_word(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int64_t>(s.size());
  int64_t i = static_cast<int64_t>(pos), start = -1;
  while (i < n) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (is_ws(c)) {
      if (start >= 0) {
        // The white space that ended the word is consumed as well: "a b" from 0 returns "a" and
        // leaves pos at 2.
        pos = static_cast<std::size_t>(i);
        return s.substr(start, at - start);
      }
    } else if (start < 0) {
      start = at;
    }
  }
  // With pos at the end, a further call finds nothing, which is what stops the callers' loops.
  pos = s.size();
  if (start >= 0) return s.substr(start);
  return std::nullopt;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (auto w = next_word(s, pos)) pieces.push_back(*w);
  return pieces;
}

bool is_blank(std::string_view s) {
  std::size_t pos = 0;
  return !next_word(s, pos);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t pos = 0;
  const auto first = next_word(s, pos);
  // Blank text gives a view with a null data(), not one pointing into s.
  if (!first) return {};
  std::string_view last = *first;
  while (auto w = next_word(s, pos)) last = *w;
  // Both words are views into s, so their pointers give the offset and length, and inner white
  // space stays: "  a b " yields offset 2 and length 3.
  return s.substr(static_cast<std::size_t>(first->data() - s.data()),
                  static_cast<std::size_t>(last.data() + last.size() - first->data()));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
        // pass as below 0x20 and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace vorlane::text
