/*
 * Follows the learned model from training to storage and back, and checks how its input is built.
 * Made-up samples drive model::train directly, while recorded examples go through training_set,
 * which labels, weights and orders them. Feature vectors are 13 values longer than the embedding,
 * and a stored model loads only if its weights have the matching length. The last tests cover
 * where embeddings come from and how the cold-start samples are shared between calls.
 */
#include <gtest/gtest.h>

#include "actions/fixture.h"
#include "triage/decision.h"
#include "triage/examples.h"
#include "triage/model.h"

using namespace vorlane;
namespace model = vorlane::triage::model;

namespace {

class Model : public support::ActionsTest {
 protected:
  std::int64_t example(std::int64_t message, std::string_view source, std::optional<std::string> split) {
    return triage::record_example(*ctx().write(), message, source, split).value();
  }
  // Writes the row directly, using the id as the name too. ASSERT_TRUE needs a void function, and
  // its failure leaves only this helper, not the calling test.
  void user_split(const std::string& id) {
    ASSERT_TRUE(ctx().write()->exec("INSERT INTO splits (id, name, position) VALUES (?1, ?1, 9)", id));
  }
};

// Builds the same samples on every run. Indexes 0, 3, 6 and so on are labelled "a", the rest "b",
// and the weights alternate between 1 and 2. Features lie between 0 and 0.8: for i = 1 and k = 2,
// (7 + 6) % 5 is 3, which gives 0.6.
std::vector<model::Sample> samples(std::size_t n, std::size_t dim) {
  std::vector<model::Sample> out;
  for (std::size_t i = 0; i < n; ++i) {
    model::Sample s{std::vector<float>(dim + 13, 0.0f), i % 3 == 0 ? "a" : "b", 1.0f + static_cast<float>(i % 2)};
    for (std::size_t k = 0; k < s.features.size(); ++k) s.features[k] = static_cast<float>((i * 7 + k * 3) % 5) / 5.0f;
    out.push_back(std::move(s));
  }
  return out;
}

TEST_F(Model, TrainingIsDeterministicAndLearns) {
  constexpr std::size_t dim = 4;
  auto set = samples(40, dim);
  // Class "a" is told apart by the first feature.
  for (auto& s : set) s.features[0] = s.label == "a" ? 1.0f : 0.0f;
  const auto m = model::train(set, {"a", "b", "none"}, dim);
  // Compares the floats exactly, so even a tiny difference between two runs over the same input
  // fails.
  EXPECT_EQ(m.classes, model::train(set, {"a", "b", "none"}, dim).classes);
  ASSERT_EQ(m.classes.size(), 3u);
  EXPECT_EQ(m.classes[0].weights.size(), dim + 13);
  // Sample 0 is an "a" and sample 1 a "b", so the two probabilities of class "a" must fall on
  // either side of one half.
  const auto pa = m.probs(set[0].features), pb = m.probs(set[1].features);
  EXPECT_GT(pa[0], 0.5f);
  EXPECT_LT(pb[0], 0.5f);
  EXPECT_LT(pa[2], 0.1f);  // a split without positives is trained on negatives only

  // A different sample order is a different model: the shuffle is seeded, not skipped.
  auto reversed = set;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_NE(model::train(reversed, {"a"}, dim).classes[0], m.classes[0]);

  // Zero samples: all-zero weights and bias; one sample is trained, never shuffled.
  const auto empty = model::train({}, {"a"}, dim);
  EXPECT_EQ(empty.classes[0], (model::Class{"a", std::vector<float>(dim + 13, 0.0f), 0.0f}));
  const auto one = model::train(std::span(set).first(1), {"a"}, dim);
  // The first sample is labelled "a", and a lone positive pushes the bias up from 0.
  EXPECT_GT(one.classes[0].bias, 0.0f);
}

TEST_F(Model, StoredWeightsRoundTripAndAWrongLengthCountsAsNone) {
  const auto m = model::train(samples(10, 384), {"people", "travel"}, 384);
  {
    auto db = ctx().write();
    ASSERT_TRUE(m.save(*db, {{"people", 3}}, 1234));
  }
  // 384 + 13 weights of 4 bytes each make 1588 bytes. "travel" is missing from the counts given to
  // save, so it is stored with 0 examples.
  EXPECT_EQ(dump("SELECT split_id, length(weights), n_examples, trained_at FROM triage_model ORDER BY split_id"),
            "people|1588|3|1234|\ntravel|1588|0|1234|\n");
  const auto loaded = model::Model::load(*ctx().read(), 384).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->classes, m.classes);
  // A dimension of 383 would need 1584 bytes. The misfit gives an empty value, not an error.
  EXPECT_FALSE(model::Model::load(*ctx().read(), 383).value());
  // One class of another length spoils the whole model, and the next environment trains a new one.
  ASSERT_TRUE(ctx().write()->exec("UPDATE triage_model SET weights = substr(weights, 1, 1584) WHERE split_id = 'travel'"));
  // "people" still has its 1588 bytes; the shortened "travel" row, one float less, is enough to
  // reject both.
  EXPECT_FALSE(model::Model::load(*ctx().read(), 384).value());
  auto env = triage::Env::load(*ctx().write(), *t.embedder);
  ASSERT_TRUE(env) << env.error().display();
  ASSERT_TRUE(env->model);
  // Every class of the new model has a row of full length, newer than the 1234 saved above.
  EXPECT_EQ(count("SELECT count(*) FROM triage_model WHERE length(weights) = 1588 AND trained_at > 1234"),
            static_cast<std::int64_t>(env->model->classes.size()));
  // "travel" was saved as a class but is no row in splits, so the new training leaves it out and
  // its old row is gone.
  EXPECT_EQ(count("SELECT count(*) FROM triage_model WHERE split_id = 'travel'"), 0);
}

TEST_F(Model, UserSplitsNeedFiveExamplesAndOnlyEachMessagesLatestCounts) {
  user_split("travel");
  std::vector<support::Msg> msgs;
  // The dates rise with the index, so m5 is the newest message.
  for (int i = 0; i < 6; ++i)
    msgs.push_back({.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i), .date = i});
  const auto ids = add(msgs);
  // Four messages for "travel" here and m5 below make exactly the five that a user split needs.
  for (int i = 0; i < 4; ++i) example(ids[i], triage::source::kMove, "travel");
  example(ids[5], triage::source::kMove, "travel");
  example(ids[5], triage::source::kStar, std::nullopt);  // m5's latest: a star for people
  const auto builtin = std::vector<std::string>{"people", "newsletters", "receipts", "notifications", "calendar", "other"};
  {
    auto set = model::training_set(*ctx().read(), *t.embedder).value();
    EXPECT_EQ(set.counts.at("travel"), 5);  // counts take every example...
    EXPECT_EQ(set.split_ids.size(), builtin.size() + 1);
    // Six examples lie on five messages, as m4 has none and m5 has two. The moves of m3 to m0 come
    // first, then m5 with its star, although m5 is the newest.
    ASSERT_EQ(set.samples.size(), 5u);  // ...the samples one per message, moves first, newest first
    EXPECT_EQ(set.samples[0].label, "travel");
    EXPECT_EQ(set.samples[0].weight, 5.0f);
    EXPECT_EQ(set.samples[4].label, "people");
    EXPECT_EQ(set.samples[4].weight, 2.0f);
    EXPECT_EQ(set.samples[0].features.size(), t.embedder->dim() + 13);
  }
  // Takes "travel" from five examples to four. m5's older move still counts towards those four.
  ASSERT_TRUE(ctx().write()->exec("DELETE FROM triage_examples WHERE message_id = ?1", ids[0]));
  auto set = model::training_set(*ctx().read(), *t.embedder).value();
  // One example short, the user split is no longer a class; the built-in ones stay however few
  // examples they have.
  EXPECT_EQ(std::find(set.split_ids.begin(), set.split_ids.end(), "travel"), set.split_ids.end());
  for (const auto& id : builtin)
    EXPECT_NE(std::find(set.split_ids.begin(), set.split_ids.end(), id), set.split_ids.end()) << id;
}

TEST_F(Model, StoredVectorsAreUsedOnlyWhenTheyFit) {
  const auto m = add({{.id = "m1", .thread = "t1", .subject = "Lunch", .body = "Lunch on Friday?"}})[0];
  const auto facts = triage::signals::load(*ctx().read(), m).value();
  const auto fresh = t.embedder->vector_of(facts.embed_text);
  // Reads the stored row on each call, so every change to the embeddings table below shows in the
  // next result.
  auto vector = [&] { return model::embedding(*ctx().read(), *t.embedder, m, facts.embed_text).value(); };
  EXPECT_EQ(vector(), fresh);
  // A stored vector of this model: bytes times the scale, normalised.
  std::vector<std::uint8_t> bytes(384, 0);
  // The bytes are signed: 0xFC is 252 - 256 = -4.
  bytes[0] = 3, bytes[1] = 0xFC;  // 3, -4
  ASSERT_TRUE(ctx().write()->exec("INSERT INTO embeddings VALUES (?1, 0, 'test-384', 0.5, ?2)", m, bytes));
  auto v = vector();
  // With the scale of 0.5 the values are 1.5 and -2, a vector of length 2.5; divided by that
  // length they become 0.6 and -0.8.
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], -0.8f);
  // Another length, or another model: embedded afresh; a failing embedder gives zeros.
  ASSERT_TRUE(ctx().write()->exec("UPDATE embeddings SET vector = zeroblob(383)"));
  EXPECT_EQ(vector(), fresh);
  // The length fits again here, so the model name alone causes the refusal.
  ASSERT_TRUE(ctx().write()->exec("UPDATE embeddings SET vector = ?1, model = 'other'", bytes));
  EXPECT_EQ(vector(), fresh);
  t.embedder->fail = true;
  // The failure comes back as a usable vector of full length, not as an error.
  EXPECT_EQ(vector(), std::vector<float>(384, 0.0f));
}

TEST_F(Model, ColdSamplesAreBuiltOncePerModelAndAFailureIsTriedAgain) {
  support::FakeEmbedder e(9);  // a model id no other test uses: the cache is process-wide
  e.fail = true;
  EXPECT_EQ(model::cold_samples(e).error().display(), "io error: embedder failed");
  e.fail = false;
  // The failed call above left nothing behind in the cache that would block this one.
  const auto first = model::cold_samples(e).value();
  const int calls = e.embed_calls;
  EXPECT_EQ(model::cold_samples(e).value(), first);  // shared, not rebuilt
  EXPECT_EQ(e.embed_calls, calls);
  ASSERT_GE(first->size(), 300u);
  std::set<std::string> labels;
  for (const auto& s : *first) {
    labels.insert(s.label);
    ASSERT_EQ(s.features.size(), 9u + 13u);
  }
  // No cold-start sample is labelled "other", although it is a built-in split.
  EXPECT_EQ(labels, (std::set<std::string>{"calendar", "newsletters", "notifications", "people", "receipts"}));
}

}  // namespace
