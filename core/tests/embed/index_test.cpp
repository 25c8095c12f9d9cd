/*
 * Checks the in-memory signature index against simple reference models: a brute-force sort for
 * shortlist order, a map for contents after many changes, and a load that runs while another
 * thread changes the index. Queries go in as float vectors, so vector_of turns a chosen signature
 * into a vector that has it, and distance recomputes the expected bit difference. The index has to
 * be loaded before it takes changes, which is why the first two tests begin with load_empty.
 */
#include "context/vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "support/test_ctx.h"

using namespace vorlane;

namespace {

using Sig = std::vector<std::uint8_t>;

Sig random_sig(std::mt19937_64& rng) {
  Sig s(48);
  for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  return s;
}

std::uint32_t distance(const Sig& a, const Sig& b) {
  std::uint32_t d = 0;
  // XOR leaves a 1 where the signatures differ, so 0b1001 against 0b0001 adds 1. Both must have
  // the same length, as only the size of a is checked.
  for (std::size_t i = 0; i < a.size(); ++i) d += static_cast<std::uint32_t>(std::popcount(unsigned(a[i] ^ b[i])));
  return d;
}

// A vector whose signature is `s`.
std::vector<float> vector_of(const Sig& s) {
  // One component per bit, lowest bit first: a first byte of 0b101 gives 0.5, -0.5, 0.5 and then
  // five times -0.5. The 48 bytes used here make 384 components.
  std::vector<float> v(s.size() * 8);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (s[i / 8] >> (i % 8)) & 1 ? 0.5f : -0.5f;
  return v;
}

// An index loaded from an empty table.
void load_empty(support::TestCtx& t) {
  auto db = t.ctx->read();
  ASSERT_TRUE(t.ctx->vectors.ensure_loaded(*db));
  ASSERT_TRUE(t.ctx->vectors.loaded());
}

}  // namespace

TEST(VectorIndex, ShortlistIsTheNearestNWithEarlierEntriesWinningTies) {
  auto t = support::test_ctx();
  load_empty(t);
  VectorIndex& index = t.ctx->vectors;
  std::mt19937_64 rng(8);
  std::vector<Sig> sigs;
  for (int i = 0; i < 3000; ++i) {
    // Few distinct signatures near the query's, so that distances tie often.
    Sig s(48, 0);
    // Flipping the same bit twice cancels out, so the distance to the zero signature is 4, 2 or 0.
    // With 3000 entries on three distances, nearly every cut of the list falls inside a tie.
    for (int b = 0; b < 4; ++b) s[rng() % 48] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    sigs.push_back(s);
    index.add(i, 0, s);
  }
  const Sig zero(48, 0);
  // Tuples sort by distance first and then by id. Ids are added in ascending order, so the lower
  // id is also the earlier entry.
  std::vector<std::tuple<std::uint32_t, std::int64_t>> brute;  // (distance, position = message id)
  for (int i = 0; i < 3000; ++i) brute.emplace_back(distance(sigs[static_cast<std::size_t>(i)], zero), i);
  std::sort(brute.begin(), brute.end());
  // 5000 asks for more than the index holds and must give all 3000 entries.
  for (std::size_t n : {1u, 7u, 100u, 800u, 3000u, 5000u}) {
    const auto list = index.shortlist(vector_of(zero), n);
    ASSERT_EQ(list.size(), std::min<std::size_t>(n, 3000)) << n;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i], (Shortlisted{std::get<1>(brute[i]), 0, std::get<0>(brute[i])})) << n << " #" << i;
    }
  }
  EXPECT_TRUE(index.shortlist(vector_of(zero), 0).empty());
}

// Many replaces, removes and single-chunk adds (enough to close up dropped entries several times) leave the
// index holding exactly each message's latest chunks, once each.
TEST(VectorIndex, HoldsEachMessagesLatestChunksThroughChurn) {
  auto t = support::test_ctx();
  load_empty(t);
  VectorIndex& index = t.ctx->vectors;
  std::map<std::pair<std::int64_t, std::uint32_t>, Sig> model;
  std::mt19937_64 rng(7);
  // Removes all chunks of a message from the model, since a replace with one chunk must also
  // forget an older second and third.
  auto drop = [&](std::int64_t msg) { std::erase_if(model, [&](auto& e) { return e.first.first == msg; }); };
  for (int op = 0; op < 20'000; ++op) {
    const auto msg = static_cast<std::int64_t>(rng() % 500);
    const auto kind = rng() % 10;
    if (kind < 6) {
      std::vector<Sig> chunks(1 + rng() % 3);
      for (auto& s : chunks) s = random_sig(rng);
      index.replace(msg, chunks);
      drop(msg);
      for (std::uint32_t c = 0; c < chunks.size(); ++c) model[{msg, c}] = chunks[c];
    } else if (kind < 8) {
      index.remove(msg);
      drop(msg);
    } else {
      const auto c = static_cast<std::uint32_t>(rng() % 3);
      // An add sets this one chunk and leaves the message's others alone, so a message may hold
      // chunk 2 without chunk 0.
      model[{msg, c}] = random_sig(rng);
      index.add(msg, c, model[{msg, c}]);
    }
  }
  EXPECT_EQ(index.size(), model.size());
  const Sig q = random_sig(rng);
  // Far above the 1500 entries possible (500 messages with up to 3 chunks), so the list is the
  // whole index.
  auto list = index.shortlist(vector_of(q), 1'000'000);
  std::vector<Shortlisted> want;
  for (auto& [key, s] : model) want.push_back({key.first, key.second, distance(s, q)});
  // Ties come out in the index's own entry order, which the model does not track, so both sides
  // are sorted by key before they are compared.
  auto by_key = [](const Shortlisted& a, const Shortlisted& b) {
    return std::tie(a.message_id, a.chunk) < std::tie(b.message_id, b.chunk);
  };
  std::sort(list.begin(), list.end(), by_key);
  std::sort(want.begin(), want.end(), by_key);
  EXPECT_EQ(list, want);
}

// A message stored while a load reads the table (its row committed after the load's snapshot) is in the
// installed set, not lost until the next reload.
TEST(VectorIndex, ChangesMadeDuringALoadAreKept) {
  auto t = support::test_ctx();
  {
    auto db = t.ctx->write();
    ASSERT_TRUE(db->exec_script("PRAGMA foreign_keys = OFF;"));
    auto tx = db->transaction();
    ASSERT_TRUE(tx);
    std::mt19937_64 rng(9);
    for (int i = 1; i <= 300'000; ++i)
      ASSERT_TRUE(db->exec("INSERT INTO embedding_signatures VALUES (?1, 0, ?2)", i, random_sig(rng)));
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(db->exec_script("PRAGMA foreign_keys = ON;"));
  }
  VectorIndex& index = t.ctx->vectors;
  std::thread loader([&] {
    auto db = t.ctx->read();
    EXPECT_TRUE(index.ensure_loaded(*db));
  });
  while (!index.loading() && !index.loaded()) std::this_thread::yield();
  const Sig mine(48, 0xAB);
  // This id lies beyond the table's 1 to 300,000, so only the change itself can bring it in; the
  // remove below takes out a row that the load may already have read.
  index.replace(1'000'000, {mine});
  index.remove(5);
  // Sampled before the join, after which the index is loaded in any case. Had the load ended
  // earlier, the test would pass without covering the overlap.
  const bool during_load = !index.loaded();
  loader.join();
  ASSERT_TRUE(during_load) << "the load ended before the change; a larger table is needed";
  // 300,000 rows, plus the new message, minus message 5.
  EXPECT_EQ(index.size(), 300'000u);
  const auto list = index.shortlist(vector_of(mine), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Shortlisted{1'000'000, 0, 0}));
}
