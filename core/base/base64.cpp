/*
 * Decodes base64 in one pass: length and padding are settled first, then each letter adds six bits
 * to an accumulator that gives up a byte once eight are there.
 */
#include "base/base64.h"

namespace vorlane::base64 {
namespace {

int value_of(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Alphabet::Url ? '-' : '+')) return 62;
  if (c == (alphabet == Alphabet::Url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet) {
  if (text.size() % 4 == 0) {
    // Padding only as the last one or two characters of a whole group.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (alphabet == Alphabet::Standard) {
    return std::unexpected(std::string("invalid length"));
  }
  // One letter beyond whole groups holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value_of(text[i], alphabet);
    if (v < 0) return std::unexpected("invalid character at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      // Keeps only the bits not yet written, so the last ones can be checked after the loop: "QQ"
      // gives "A" and leaves 0000, while "QR" gives "A" but leaves 0001 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::unexpected(std::string("non-zero trailing bits"));
  return out;
}

}  // namespace vorlane::base64
