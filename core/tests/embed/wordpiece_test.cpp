// The WordPiece tokenizer against hand-worked cases on a small vocabulary.
#include "embed/wordpiece.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

using vorlane::embed::WordPiece;

namespace {

const std::vector<std::string> kVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", ",", "!", "#", "42",
                                         "cafe", "naive", "un", "##aff", "##able", "x", "a", "##a", "\xE4\xB8\xAD",
                                         "\xE6\x96\x87", "$", "5"};

std::string tokenizer_json(const std::string& normalizer) {
  std::string vocab;
  for (std::size_t i = 0; i < kVocab.size(); ++i)
    vocab += (i ? "," : "") + nlohmann::json(kVocab[i]).dump() + ":" + std::to_string(i);
  return R"({"normalizer": )" + normalizer + R"(, "pre_tokenizer": {"type": "BertPreTokenizer"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100, "vocab": {)" + vocab + "}}}";
}

const std::string kBert =
    R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})";

std::vector<std::string> tokens(const WordPiece& w, std::string_view text, std::size_t max = WordPiece::kMaxTokens) {
  std::vector<std::string> out;
  for (auto id : w.encode(text, max)) out.push_back(kVocab.at(static_cast<std::size_t>(id)));
  return out;
}

using Tokens = std::vector<std::string>;

TEST(WordPiece, HandWorkedCases) {
  auto w = WordPiece::from_json(tokenizer_json(kBert));
  ASSERT_TRUE(w) << w.error().display();
  struct Case {
    const char* text;
    Tokens want;  // between [CLS] and [SEP]
  } cases[] = {
      {"", {}},
      {"Hello, World!", {"hello", ",", "world", "!"}},
      {"Invoice #42", {"[UNK]", "#", "42"}},
      {"$5", {"$", "5"}},                                           // ASCII symbols split like punctuation
      {"Caf\xC3\xA9 NA\xC3\x8FVE", {"cafe", "naive"}},              // accents go after lower-casing
      {"Cafe\xCC\x81", {"cafe"}},                                   // a combining accent too
      {"unaffable", {"un", "##aff", "##able"}},                     // longest pieces first
      {"unaffablex", {"[UNK]"}},                                    // "##x" is missing: the whole word
      {"xyz", {"[UNK]"}},
      {"hel\xC2\xADlo\x01 world", {"hello", "world"}},              // soft hyphen and controls dropped
      {"hello\xE2\x80\x83world\nhello", {"hello", "world", "hello"}},  // Unicode white space splits
      {"\xE4\xB8\xAD\xE6\x96\x87hello", {"\xE4\xB8\xAD", "\xE6\x96\x87", "hello"}},  // ideographs stand alone
      {"hello\xFFworld", {"[UNK]"}},                                // a bad byte is dropped, not a split
  };
  for (const auto& c : cases) {
    Tokens want{"[CLS]"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back("[SEP]");
    EXPECT_EQ(tokens(*w, c.text), want) << c.text;
  }
}

TEST(WordPiece, LongWordsAndTruncation) {
  auto w = WordPiece::from_json(tokenizer_json(kBert)).value();
  // A word of 100 characters is cut into pieces; one of 101 is unknown.
  EXPECT_EQ(w.encode(std::string(100, 'a')).size(), 102u);
  EXPECT_EQ(tokens(w, std::string(101, 'a')), (Tokens{"[CLS]", "[UNK]", "[SEP]"}));

  std::string many;
  for (int i = 0; i < 600; ++i) many += "hello ";
  auto ids = w.encode(many);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids.back(), 3);
  EXPECT_EQ(ids[510], 4);
  // The cut may fall inside a word's pieces.
  EXPECT_EQ(tokens(w, "hello unaffable", 4), (Tokens{"[CLS]", "hello", "un", "[SEP]"}));
}

TEST(WordPiece, NormaliserFlagsAndBadFiles) {
  // Without lower-casing, accents stay too (strip_accents null follows lowercase).
  auto cased = WordPiece::from_json(tokenizer_json(R"({"type": "BertNormalizer", "lowercase": false})")).value();
  EXPECT_EQ(cased.words("Caf\xC3\xA9 Hello!"), (std::vector<std::string>{"Caf\xC3\xA9", "Hello", "!"}));
  auto plain = WordPiece::from_json(tokenizer_json("null")).value();
  EXPECT_EQ(plain.words("A\xC2\xAD" "b"), (std::vector<std::string>{"A\xC2\xAD" "b"}));

  const std::string bad_files[] = {"not json", "{}", tokenizer_json(R"({"type": "Lowercase"})"),
                                   R"({"model": {"type": "BPE", "vocab": {}}})",
                                   R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[SEP]": 1}}})"};
  for (const auto& bad : bad_files) {
    auto r = WordPiece::from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), vorlane::Error::Kind::Json) << bad;
  }
}

}  // namespace
