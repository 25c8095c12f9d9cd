/*
 * Follows an embedding vector from its compact forms to search results: quantised bytes with a
 * scale, a signature of one bit per component, storage under a message and model, and lookup. A
 * search first takes a shortlist from the in-memory signature index and then rescores those
 * entries with the stored vectors, loading the index from its table if it is absent. Storing
 * therefore has two targets, the tables and, once loaded, the index in the shared Ctx, and several
 * tests check that the two stay in step.
 */
#include "embed/vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "embed/fixture.h"
#include "support/test_ctx.h"

using namespace vorlane;
using namespace vorlane::embed;
using embed_test::add_messages;
using embed_test::count;
using embed_test::random_unit;

namespace {

// The write handle is held for this one call and released on return, so a test can take a read
// handle or store again straight afterwards.
Status put(Ctx& ctx, std::string_view model, std::int64_t id, const std::vector<std::vector<float>>& vs) {
  auto db = ctx.write();
  return store_vectors(ctx, *db, model, id, vs);
}

// A failed search is reported as a test failure and gives an empty list, so the caller's size
// checks fail too instead of reading a missing value.
std::vector<vectors::Scored> search(Ctx& ctx, std::string_view model, const std::vector<float>& q, std::size_t k) {
  auto db = ctx.read();
  auto r = vectors::search(ctx.vectors, *db, model, q, k);
  EXPECT_TRUE(r) << r.error().display();
  return r.value_or(std::vector<vectors::Scored>{});
}

}  // namespace

TEST(Quantize, ScaleIsTheLargestMagnitudeOver127) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A byte is the component divided by the scale. In the first case 0.5 * 127 = 63.5 becomes 64
  // and 0.25 * 127 = 31.75 becomes 32. In the last the largest magnitude is 2, so -1 gives -63.5
  // and then -64. A scale of 0 marks a vector with nothing to scale.
  const struct {
    std::vector<float> v;
    float scale;
    std::vector<std::int8_t> bytes;
  } cases[] = {
      {{0.5f, -1.0f, 0.25f}, 1.0f / 127, {64, -127, 32}},  // halves round away from zero
      {{0, 0, 0}, 0, {0, 0, 0}},
      {{}, 0, {}},
      {{nan, 2.0f, -1.0f}, 2.0f / 127, {0, 127, -64}},  // not-a-number neither sets the scale nor a byte
  };
  for (const auto& c : cases) {
    const auto q = vectors::quantize(c.v);
    EXPECT_FLOAT_EQ(q.scale, c.scale);
    EXPECT_EQ(q.bytes, c.bytes);
  }
}

TEST(Signature, OneBitPerPositiveComponentLeastSignificantFirst) {
  // Components 0 and 3 are positive, which sets bits 0 and 3 of the first byte; a zero counts as
  // not positive. The ninth component starts a second byte, whose unused bits stay 0.
  const std::vector<float> v = {1, -1, 0, 2, 0, 0, 0, 0, 0.1f};
  EXPECT_EQ(vectors::signature(v), (std::vector<std::uint8_t>{0b1001, 0b1}));
  EXPECT_EQ(vectors::signature(std::vector<float>(384, 1.0f)).size(), 48u);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Bytes fill a word from its low end, so byte 1 is the lowest of the first word and the ninth
  // byte stands alone in the second.
  EXPECT_EQ(vectors::to_words(bytes, 2), (std::vector<std::uint64_t>{0x0807060504030201ull, 0x09}));
  EXPECT_EQ(vectors::to_words(bytes, 1), (std::vector<std::uint64_t>{0x0807060504030201ull}));  // cut
  EXPECT_EQ(vectors::to_words(bytes, 3)[2], 0u);                                                  // padded
}

TEST(StoreVectors, ReplacesTheMessagesChunksAndReadsBackChunkZero) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 2);
  std::mt19937_64 rng(1);
  const auto a = random_unit(rng, 16), b = random_unit(rng, 16), c = random_unit(rng, 16);
  ASSERT_TRUE(put(ctx, "m1", ids[0], {a, b, c}));
  ASSERT_TRUE(put(ctx, "m2", ids[0], {b}));  // re-embedded with one chunk
  // The new set replaces all three old chunks although they belong to another model: a message
  // keeps vectors of one model at a time.
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings"), 1);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embedding_signatures"), 1);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE model = 'm2'"), 1);

  auto db = ctx.read();
  const auto v = message_vector(*db, ids[0]);
  ASSERT_TRUE(v);
  double dot = 0, len = 0;
  // The vector read back was quantised, so it matches b only closely. With both at about unit
  // length, the dot product is their cosine.
  for (std::size_t i = 0; i < v->size(); ++i) dot += (*v)[i] * b[i], len += (*v)[i] * (*v)[i];
  EXPECT_NEAR(len, 1.0, 1e-5);
  EXPECT_GT(dot, 0.999);
  EXPECT_FALSE(message_vector(*db, ids[1]));  // no chunk 0: absent, not an error
}

TEST(VectorSearch, ShortlistsSixteenPerResultAtLeast800) {
  // 50 * 16 is exactly 800, so 51 is the first count to rise above the minimum, with 816.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 800}, {10, 800}, {50, 800}, {51, 816}, {100, 1600}};
  for (auto [k, n] : cases) EXPECT_EQ(vectors::shortlist_len(k), n) << k;
}

TEST(VectorSearch, BestChunkPerMessageAndOnlyTheCurrentModel) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 4);
  std::mt19937_64 rng(2);
  const auto q = random_unit(rng, 32);
  auto near = q;
  near[0] += 0.3f;
  const auto far = random_unit(rng, 32);
  ASSERT_TRUE(put(ctx, "m", ids[0], {far, q}));                      // best chunk: the query itself
  ASSERT_TRUE(put(ctx, "m", ids[1], {near}));
  ASSERT_TRUE(put(ctx, "old", ids[2], {q}));                          // another model
  // Sixteen times 0.25 squared is 1, so this vector has unit length too and differs only in its
  // dimension.
  ASSERT_TRUE(put(ctx, "m", ids[3], {std::vector<float>(16, 0.25f)}));  // another dimension
  const auto hits = search(ctx, "m", q, 10);
  // Two of the four messages remain, and the first appears once although both of its chunks match
  // the model.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message_id, ids[0]);
  EXPECT_NEAR(hits[0].score, 1.0, 0.02);
  EXPECT_EQ(hits[1].message_id, ids[1]);
  EXPECT_EQ(search(ctx, "m", q, 1).size(), 1u);
}

TEST(VectorSearch, ReloadsAfterClearAndIgnoresAddsWhileAbsent) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 2);
  std::mt19937_64 rng(3);
  const auto a = random_unit(rng, 64), b = random_unit(rng, 64);
  ASSERT_TRUE(put(ctx, "m", ids[0], {a}));  // index absent: only the table has it
  EXPECT_FALSE(ctx.vectors.loaded());
  EXPECT_EQ(search(ctx, "m", a, 5).size(), 1u);  // the search loaded it
  EXPECT_EQ(ctx.vectors.size(), 1u);
  ASSERT_TRUE(put(ctx, "m", ids[1], {b}));  // loaded: the index takes it at once
  EXPECT_EQ(ctx.vectors.size(), 2u);

  ctx.vectors.clear();
  // Adding to an absent index must not make it look loaded, or the next search would see message
  // 999 alone and skip the table.
  ctx.vectors.add(999, 0, vectors::signature(a));
  EXPECT_FALSE(ctx.vectors.loaded());
  const auto hits = search(ctx, "m", b, 5);
  // The reload took both rows from the table, and the ignored entry 999 has left no trace.
  EXPECT_EQ(ctx.vectors.size(), 2u);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message_id, ids[1]);
}

TEST(VectorIndex, ReembeddingReplacesSignaturesInsteadOfCrowdingTheShortlist) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 50);
  std::mt19937_64 rng(4);
  const auto q = random_unit(rng, 64);
  {
    auto db = ctx.read();
    ASSERT_TRUE(ctx.vectors.ensure_loaded(*db));
  }
  // Starts at 1: the first message is kept for the repeated storing below.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(put(ctx, "m", ids[i], {random_unit(rng, 64)}));
  // The same message stored again and again, each time with three chunks at the query and then with one.
  for (int round = 0; round < 5; ++round) ASSERT_TRUE(put(ctx, "m", ids[0], {q, q, q}));
  ASSERT_TRUE(put(ctx, "m", ids[0], {q}));
  // One entry for each of the 50 messages. Had the old chunks stayed, 16 entries at distance 0
  // would fill all five places of the shortlist.
  EXPECT_EQ(ctx.vectors.size(), ids.size());
  const auto list = ctx.vectors.shortlist(q, 5);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (Shortlisted{ids[0], 0, 0}));
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_NE(list[i].message_id, ids[0]);
}

TEST(VectorSearch, FindsTheExactTopTenOfABruteForceScan) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  constexpr int kN = 10'000;
  constexpr std::size_t kDim = 384;
  const auto ids = add_messages(ctx, kN);
  std::mt19937_64 rng(5);
  std::vector<std::vector<float>> stored;
  {
    // One transaction for all 10,000 messages. The block ends the write before the read handle
    // below is taken, and the index, absent until then, loads the committed rows.
    auto db = ctx.write();
    auto tx = db->transaction();
    ASSERT_TRUE(tx);
    for (auto id : ids) {
      stored.push_back(random_unit(rng, kDim));
      ASSERT_TRUE(store_vectors(ctx, *db, "m", id, {stored.back()}));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto db = ctx.read();
  ASSERT_TRUE(ctx.vectors.ensure_loaded(*db));
  for (int query = 0; query < 20; ++query) {
    // Queries near a stored vector; the brute force scores the stored, quantised vectors.
    auto q = stored[static_cast<std::size_t>(query) * 37];
    const auto noise = random_unit(rng, kDim);
    double len = 0;
    // Noise of length 0.8 on a unit vector gives a length of about 1.28, so after scaling the
    // query's cosine with its source is about 0.78: near, but not equal.
    for (std::size_t i = 0; i < kDim; ++i) q[i] += 0.8f * noise[i], len += double(q[i]) * q[i];
    for (auto& x : q) x = static_cast<float>(x / std::sqrt(len));
    std::vector<vectors::Scored> brute;
    for (auto id : ids) {
      const auto v = message_vector(*db, id).value();
      float s = 0;
      for (std::size_t i = 0; i < kDim; ++i) s += v[i] * q[i];
      brute.push_back({id, s});
    }
    // Equal scores go to the lower message id, which fixes one order and lets the lists be
    // compared entry by entry.
    std::sort(brute.begin(), brute.end(), [](auto& a, auto& b) {
      return a.score != b.score ? a.score > b.score : a.message_id < b.message_id;
    });
    brute.resize(10);
    // Random vectors carry no structure for the signatures to find, so the shortlist must be long: half
    // the set finds the exact top ten of every query here (the default 800 finds about eight).
    const auto hits = vectors::rescore(*db, "m", q, ctx.vectors.shortlist(q, kN / 2), 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(*hits, brute) << "query " << query;
    // With every entry shortlisted the result is the brute force for any query.
    const auto all = vectors::rescore(*db, "m", q, ctx.vectors.shortlist(q, kN), 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, brute);
  }
}
