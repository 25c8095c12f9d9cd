/*
 * Provides the two encodings used around HTTP calls: JSON text read with repeated keys refused,
 * and bytes written as base64url in groups of three.
 */
#include "gmail/codec.h"

#include "types/json.h"

namespace vorlane::gmail {

Result<nlohmann::json> parse_strict(std::string_view text) { return parse_json_unique<nlohmann::json>(text); }

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain; the missing low bytes count as zero and no padding is written. "Ma"
  // gives v = 0x4D6100, hence indexes 19, 22, 4 and "TWE".
  if (bytes.size() - i == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace vorlane::gmail
