/*
 * Pins down how text becomes a hashed bag-of-words vector: a word's hash picks a bucket and a
 * sign, and the result is scaled to unit length. The tests go from one word's bucket, through
 * splitting and case folding, to the batch and query calls agreeing with each other.
 */
#include "embed/hash_embedder.h"

#include <gtest/gtest.h>

#include <cmath>

using vorlane::embed::HashEmbedder;

namespace {

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

}  // namespace

TEST(HashEmbedder, IdAndDimension) {
  HashEmbedder e(384);
  EXPECT_EQ(e.model_id(), "hash-384");
  EXPECT_EQ(e.dim(), 384u);
  EXPECT_EQ(e.vector_of("anything").size(), 384u);
}

TEST(HashEmbedder, BucketAndSignOfOneWord) {
  // FNV-1a of "a" is 0xaf63dc4c8601ec8c: negative as a signed number, so that bucket gets -1.
  HashEmbedder e(384);
  auto v = e.vector_of("A");
  // The remainder is 268. The input is upper-case "A" but the hash is that of "a", so folding
  // comes before hashing.
  const std::size_t bucket = 0xaf63dc4c8601ec8cull % 384;
  EXPECT_FLOAT_EQ(v[bucket], -1.0f);
  EXPECT_NEAR(norm(v), 1.0, 1e-6);
}

TEST(HashEmbedder, SameWordsSameVector) {
  HashEmbedder e(384);
  const std::pair<const char*, const char*> same[] = {
      {"Invoice #42", "invoice 42"},
      {"ÉCOLE, Café!", "école café"},
      {"  tabs\tand\nlines ", "tabs and lines"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(e.vector_of(a), e.vector_of(b)) << a;
  // Punctuation separates words: "a,b" is two words, "ab" one.
  EXPECT_NE(e.vector_of("a,b"), e.vector_of("ab"));
  // Word order does not count, only which words occur.
  EXPECT_EQ(e.vector_of("a,b"), e.vector_of("b a"));
}

TEST(HashEmbedder, NoWordsGiveZeros) {
  HashEmbedder e(384);
  // The last text is not valid UTF-8 and yields no word either. The zeros must stay zeros:
  // dividing by a length of 0 would give NaN.
  for (const char* text : {"", "#!?... ---", "\xff\xfe"}) {
    auto v = e.vector_of(text);
    EXPECT_EQ(v, std::vector<float>(384, 0.0f)) << text;
  }
}

TEST(HashEmbedder, UnitLengthAndQueryEqualsDocument) {
  HashEmbedder e(384);
  const std::vector<std::string> texts = {"Quarterly report for the board", "日本語 テキスト 2024", "x"};
  auto vs = e.embed(texts);
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_NEAR(norm((*vs)[i]), 1.0, 1e-6);
    EXPECT_EQ(*e.embed_query(texts[i]), (*vs)[i]);
  }
  EXPECT_TRUE(e.embed({})->empty());
}
