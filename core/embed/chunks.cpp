/*
 * Turns a mail body into short texts for embedding. clean_body reduces it line by line to words
 * joined by single spaces, and chunks cuts that text into pieces at those spaces. Both measure
 * length in code points through truncate_chars, which expects UTF-8.
 */
#include "embed/chunks.h"

#include "base/text.h"

namespace vorlane::embed {
namespace {

// One byte under 4 times 3600: a UTF-8 character takes at most 4 bytes, so longer text already
// holds the 3600 characters that are kept and later lines need no reading.
constexpr std::size_t kMaxCleanBytes = 14'399;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool ends_reading(std::string_view t) {
  if (t == "--") return true;
  if (t.size() > 20 && t.starts_with("-----Original Message")) return true;
  return t.starts_with("On ") && t.ends_with("wrote:");
}

}  // namespace

std::string_view truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Stops at the lead byte of character n + 1, so the continuation bytes of character n stay
    // with it.
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string clean_body(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = text::trim_white_space(line);
    if (ends_reading(t)) break;
    if (!t.starts_with('>')) {
      for (std::string_view w : text::split_white_space(t)) {
        if (!out.empty()) out += ' ';
        out += w;
      }
    }
    if (out.size() > kMaxCleanBytes || nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.resize(truncate_chars(out, kCleanChars).size());
  return out;
}

std::vector<std::string> chunks(std::string_view subject, std::string_view from_name, std::string_view body) {
  const std::string text = clean_body(body);
  std::string_view rest = text;
  std::vector<std::string_view> pieces;
  // Text left over after kMaxChunks pieces is dropped.
  while (!rest.empty() && pieces.size() < kMaxChunks) {
    std::string_view piece = truncate_chars(rest, kChunkChars);
    if (piece.size() < rest.size()) {
      // Clean text separates words with single spaces: end the piece before its last one.
      const std::size_t blank = piece.rfind(' ');
      // A piece with no space is part of one overlong word and is cut mid-word, so each pass still
      // shortens rest.
      if (blank != std::string_view::npos && blank > 0) piece = piece.substr(0, blank);
    }
    pieces.push_back(piece);
    rest.remove_prefix(piece.size());
    rest = text::trim_white_space(rest);
  }
  std::vector<std::string> out;
  std::string first;
  first.append(subject).append("\n").append(from_name).append("\n");
  if (!pieces.empty()) first.append(pieces[0]);
  out.push_back(std::move(first));
  for (std::size_t i = 1; i < pieces.size(); ++i) out.emplace_back(pieces[i]);
  return out;
}

}  // namespace vorlane::embed
