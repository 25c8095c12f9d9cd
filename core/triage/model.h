#pragma once
// The learned part of triage: one logistic classifier per split over a message's vector followed by its 13
// signals, trained on the user's examples and a fixed cold-start set of generated mail, stored in
// triage_model (one row per class, replaced whole at every save).
//
//   auto set = VL_TRY(triage::model::training_set(conn, embedder));   // on a reader
//   auto m = VL_TRY(triage::model::fit(set, embedder));                // no connection needed
//   VL_CHECK(m.save(write_conn, set.counts, now_ms()));
//   auto p = m.probs(triage::model::features(vector, signals));       // one probability per class
//
// Training is deterministic: the same samples, split ids and dimension give the same weights.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/embedder.h"
#include "store/db.h"
#include "triage/signals.h"

namespace vorlane::triage::model {

struct Class {
  std::string split_id;
  std::vector<float> weights;  // dim + 13: the vector's, then the signals' in their fixed order
  float bias = 0;
  bool operator==(const Class&) const = default;
};

struct Sample {
  std::vector<float> features;
  std::string label;  // a split id
  float weight = 1;
};

struct Model {
  // Loaded: ascending split id; trained: the order of the split ids trained.
  std::vector<Class> classes;

  // One probability per class, in class order.
  std::vector<float> probs(std::span<const float> features) const;
  // None when nothing is stored or any class's weights are not dim + 13 long (such rows are left alone).
  // Errors: Db.
  static Result<std::optional<Model>> load(store::Conn& conn, std::size_t dim);
  // Replaces every stored class; a split without a count stores 0 examples. Runs in the caller's transaction.
  // Errors: Db.
  Status save(store::Conn& conn, const std::map<std::string, std::int64_t>& counts, std::int64_t trained_at) const;
};

struct TrainingSet {
  std::vector<std::string> split_ids;
  std::vector<Sample> samples;
  std::map<std::string, std::int64_t> counts;  // examples per split id
};

// A user split needs this many examples for a class of its own; below it its description serves.
inline constexpr std::int64_t kMinExamples = 5;

std::vector<float> features(std::span<const float> vector, const signals::Signals& s);
Model train(std::span<const Sample> samples, const std::vector<std::string>& split_ids, std::size_t dim);
// The generated mail every model starts from, built once per embedding model and process and shared.
// Errors: the embedder's (the previous cache entry stays).
Result<std::shared_ptr<const std::vector<Sample>>> cold_samples(Embedder& embedder);
// The message's stored vector for this embedding model (normalised), else its text embedded now, else
// zeros; always dim long.
// Errors: Db.
Result<std::vector<float>> embedding(store::Conn& conn, Embedder& embedder, std::int64_t message_id,
                                     const std::string& embed_text);
// The splits to train and the latest example of each message (moves first, then newest; at most 2000).
// Errors: Db; NotFound "message {id}".
Result<TrainingSet> training_set(store::Conn& conn, Embedder& embedder);
// The cold-start set followed by the set's samples, trained.
// Errors: the embedder's, while the cold-start set of its model is not built yet.
Result<Model> fit(const TrainingSet& set, Embedder& embedder);
// training_set, fit and save on this one connection.
// Errors: as those.
Result<Model> retrain(store::Conn& conn, Embedder& embedder);

// The newest trained_at of the stored model; none when nothing is stored.
// Errors: Db.
Result<std::optional<std::int64_t>> trained_at(store::Conn& conn);

}  // namespace vorlane::triage::model
