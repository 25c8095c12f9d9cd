/*
 * Turns text into the token ids an embedding model takes. from_json builds the tokenizer and
 * refuses files it could not follow, so encode has no failure path. encode asks words for the
 * split text, which first has normalise clean it, then hands each word to pieces_of, which appends
 * ids to one shared list. The code point walk needs valid UTF-8, so normalise repairs the bytes
 * before anything else reads them.
 */
#include "embed/wordpiece.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vorlane::embed {
namespace {

using nlohmann::json;

// Tab, line feed and carriage return count as white space, every other code point of a C* category
// (controls, formats, unassigned, private use) is dropped.
bool is_control(UChar32 c) {
  // These three are controls by category, so they must leave before the switch. Dropped, "a\nb"
  // would join into the one word "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

// The CJK Unified Ideographs blocks (not kana or hangul, which are written with spaces).
bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Every ASCII symbol counts, as in BERT's vocabularies, besides Unicode punctuation proper.
bool is_punctuation(UChar32 c) {
  // The ranges are printable ASCII without space, letters and digits. Characters such as $, + and
  // ~ are symbols in Unicode, so the category mask alone would miss them.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return U_GET_GC_MASK(c) & U_GC_P_MASK;
}

void append(std::string& out, UChar32 c) {
  // Four bytes is the longest UTF-8 form, and the macro does no bounds check of its own.
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// Calls f(code point, byte offset, byte length) for each code point of valid UTF-8.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    // U8_NEXT moves i past the code point, so its start is kept first; "é" at offset 3 gives at 3
    // and length 2.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    f(c, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
  }
}

Result<std::int64_t> id_of(const std::unordered_map<std::string, std::int64_t>& vocab, const std::string& token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return fail(Error::json("tokenizer: " + token + " is not in the vocabulary"));
  return it->second;
}

}  // namespace

Result<WordPiece> WordPiece::from_json(std::string_view tokenizer_json) {
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  const json j = json::parse(tokenizer_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error::json("tokenizer: not a JSON object"));
  const auto model = j.find("model");
  if (model == j.end() || !model->is_object() || model->value("type", "") != "WordPiece")
    return fail(Error::json("tokenizer: not a WordPiece model"));
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return fail(Error::json("tokenizer: no vocabulary"));

  WordPiece w;
  w.vocab_.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0)
      return fail(Error::json("tokenizer: the id of " + token + " is not a non-negative integer"));
    w.vocab_.emplace(token, id.get<std::int64_t>());
  }
  const auto text_or = [](const json& o, const char* key, std::string fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  w.prefix_ = text_or(*model, "continuing_subword_prefix", "##");
  // A negative, fractional or missing limit leaves the default of 100.
  if (auto m = model->find("max_input_chars_per_word"); m != model->end() && m->is_number_unsigned())
    w.max_word_chars_ = m->get<std::size_t>();
  // The special ids are looked up once the vocabulary is filled. The unknown token's name may come
  // from the file, while [CLS] and [SEP] are fixed.
  w.unk_ = VL_TRY(id_of(w.vocab_, text_or(*model, "unk_token", "[UNK]")));
  w.cls_ = VL_TRY(id_of(w.vocab_, "[CLS]"));
  w.sep_ = VL_TRY(id_of(w.vocab_, "[SEP]"));
  if (auto pad = w.vocab_.find("[PAD]"); pad != w.vocab_.end()) w.pad_ = pad->second;

  // No normaliser leaves text as it is; any other kind than BERT's would cut words we cannot reproduce.
  const auto norm = j.find("normalizer");
  if (norm == j.end() || norm->is_null()) {
    // The text still gets its UTF-8 repair, and words still splits it at white space and
    // punctuation.
    w.lowercase_ = w.strip_accents_ = w.clean_text_ = w.chinese_chars_ = false;
  } else if (norm->is_object() && norm->value("type", "") == "BertNormalizer") {
    const auto flag = [&](const char* key, bool fallback) {
      auto it = norm->find(key);
      return it != norm->end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    w.clean_text_ = flag("clean_text", true);
    w.chinese_chars_ = flag("handle_chinese_chars", true);
    w.lowercase_ = flag("lowercase", true);
    // Read after lowercase_, which is its default: a file with lowercase false and no
    // strip_accents keeps its accents.
    w.strip_accents_ = flag("strip_accents", w.lowercase_);  // null follows lowercase
  } else {
    return fail(Error::json("tokenizer: unsupported normalizer"));
  }
  return w;
}

std::string WordPiece::normalise(std::string_view text) const {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  each_code_point(valid, [&](UChar32 c, std::size_t, std::size_t) {
    if (clean_text_) {
      // Repaired bytes (U+FFFD) go with the controls.
      if (c == 0 || c == 0xFFFD || is_control(c)) return;
      if (u_isUWhiteSpace(c)) c = ' ';
    }
    // The spaces make words cut here: two ideographs in a row come out as two words, and the
    // doubled space between them adds no empty one.
    if (chinese_chars_ && is_cjk(c)) {
      out += ' ';
      append(out, c);
      out += ' ';
      return;
    }
    append(out, c);
  });
  if (strip_accents_) out = text::strip_accents(out);
  if (lowercase_) out = text::lower(out);
  return out;
}

std::vector<std::string> WordPiece::words(std::string_view text) const {
  const std::string norm = normalise(text);
  std::vector<std::string> out;
  // npos means no word is open. For "hi, yo", the comma at 2 closes "hi" and is added itself, the
  // space finds nothing open, "y" opens a word at 4, and the end closes "yo".
  std::size_t start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (start != std::string::npos) out.emplace_back(norm, start, end - start);
    start = std::string::npos;
  };
  each_code_point(norm, [&](UChar32 c, std::size_t at, std::size_t len) {
    if (u_isUWhiteSpace(c)) {
      flush(at);
    } else if (is_punctuation(c)) {
      flush(at);
      out.emplace_back(norm, at, len);
    } else if (start == std::string::npos) {
      start = at;
    }
  });
  // A last word has no separator after it to close it.
  flush(norm.size());
  return out;
}

// Greedy longest match: with "play" and "##ing" in the vocabulary, "playing" is tried whole, then
// shortened from the end until "play" matches, and the rest matches as "##ing". Cuts fall on code
// point bounds, so a multi-byte character is not split.
void WordPiece::pieces_of(std::string_view word, std::vector<std::int64_t>& out) const {
  // Byte offsets of the word's code points, and its end.
  std::vector<std::size_t> bounds;
  each_code_point(word, [&](UChar32, std::size_t at, std::size_t) { bounds.push_back(at); });
  // Checked before the end offset is added, while the size is still the number of code points, not
  // bytes.
  if (bounds.size() > max_word_chars_) {
    out.push_back(unk_);
    return;
  }
  bounds.push_back(word.size());
  // Where this word's ids begin, so a failure part way can take them back without touching earlier
  // words.
  const std::size_t mark = out.size();
  std::string candidate;
  for (std::size_t from = 0; from + 1 < bounds.size();) {
    std::size_t to = bounds.size() - 1;
    for (; to > from; --to) {
      candidate.assign(from ? prefix_ : std::string());
      candidate.append(word.substr(bounds[from], bounds[to] - bounds[from]));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        out.push_back(it->second);
        break;
      }
    }
    // Not even a single code point matched at this position.
    if (to == from) {
      // One uncuttable remainder makes the whole word unknown.
      out.resize(mark);
      out.push_back(unk_);
      return;
    }
    from = to;
  }
}

std::vector<std::int64_t> WordPiece::encode(std::string_view text, std::size_t max_tokens) const {
  std::vector<std::int64_t> ids{cls_};
  // Pieces allowed besides [CLS] and [SEP]. A limit of 0 or 1 still gives those two ids.
  const std::size_t room = max_tokens > 2 ? max_tokens - 2 : 0;
  for (const auto& word : words(text)) {
    if (ids.size() - 1 >= room) break;
    pieces_of(word, ids);
  }
  // The last word may overshoot. With max_tokens 5, room is 3; words of 2 and 3 pieces make 6 ids
  // with [CLS], cut to 4, and [SEP] brings them to 5.
  if (ids.size() - 1 > room) ids.resize(room + 1);
  ids.push_back(sep_);
  return ids;
}

}  // namespace vorlane::embed
