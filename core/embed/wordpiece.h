#pragma once
// The WordPiece tokenizer of BERT-style embedding models, read from the model's tokenizer.json.
//
//   auto tok = VL_TRY(embed::WordPiece::from_json(file_bytes));
//   std::vector<std::int64_t> ids = tok.encode("Café opens at 9!");   // [CLS] cafe opens at 9 ! [SEP]
//
// Text is normalised as BERT's basic tokenizer does (control characters dropped, white space unified,
// CJK ideographs made words of their own, then accents stripped and lower-cased when the file asks), split
// at white space and around each punctuation character, and each word is cut greedily into the longest
// pieces the vocabulary holds ("##" marks a piece that continues a word). A word that cannot be cut, or
// is longer than the file's limit, becomes the unknown token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vorlane::embed {

class WordPiece {
 public:
  // Ids per text at most, [CLS] and [SEP] included.
  static constexpr std::size_t kMaxTokens = 512;

  // Errors: Json for a file that is not JSON, not a WordPiece model, or lacks [CLS], [SEP] or its unknown
  // token in the vocabulary.
  static Result<WordPiece> from_json(std::string_view tokenizer_json);

  // [CLS], the pieces of the text (cut after the first max_tokens - 2), [SEP].
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens = kMaxTokens) const;
  // The id that fills a shorter text's places in a batch: [PAD], or 0 when the vocabulary lacks it.
  std::int64_t pad_id() const { return pad_; }
  // The words the text splits into after normalisation, before they are cut into pieces.
  std::vector<std::string> words(std::string_view text) const;

 private:
  void pieces_of(std::string_view word, std::vector<std::int64_t>& out) const;
  std::string normalise(std::string_view text) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::string prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::int64_t unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
  bool lowercase_ = true;
  bool strip_accents_ = true;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
};

}  // namespace vorlane::embed
