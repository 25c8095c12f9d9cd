/*
 * Learns, stores and applies one yes-or-no logistic classifier per split. Generated mail and the
 * user's own examples are both reduced to an embedding followed by signals, and stochastic
 * gradient descent fits every class on the combined list. Retraining gathers the examples, adds
 * the cold-start set, fits and saves; scoring loads the rows back and runs the same dot product
 * and sigmoid. The feature layout must therefore stay identical between training, storage and
 * scoring. The cold-start samples sit in a process-wide cache behind a mutex, since embedding them
 * is the costly step.
 */
#include "triage/model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/text.h"
#include "mock/sample_gen.h"
#include "store/mail.h"
#include "triage/examples.h"

namespace vorlane::triage::model {
namespace {

constexpr int kPasses = 12;
// Pulls each weight slightly towards zero at every step, which keeps weights from growing without
// bound on separable samples.
constexpr float kDecay = 0.0001f;
constexpr std::uint64_t kShuffleSeed = 0x9e3779b97f4a7c12ULL;
constexpr std::uint64_t kColdSeed = 0xC01D;
// A lower bound: whole threads are added until it is reached, so the last one may go past it.
constexpr std::size_t kColdMessages = 600;
constexpr std::size_t kEmbedBatch = 64;
constexpr std::int64_t kMaxExamples = 2000;

// Zero gives 0.5. For a very negative z the exponential overflows to infinity and the result is 0,
// not NaN.
float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// Stops at the shorter input, so a length mismatch goes unnoticed here; Model::load checks lengths
// for that reason.
float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// SplitMix64, advancing the caller's state. The standard library's shuffle may differ between
// implementations, which would break repeatable training.
std::uint64_t splitmix(std::uint64_t& s) {
  s += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Takes pointers so that the shared cold-start samples are not copied; they must outlive the call.
Model train_refs(const std::vector<const Sample*>& samples, const std::vector<std::string>& split_ids,
                 std::size_t dim) {
  const std::size_t d = dim + signals::kSignalCount;
  std::vector<std::size_t> order(samples.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  Model model;
  model.classes.reserve(split_ids.size());
  for (const auto& split : split_ids) {
    Class c{split, std::vector<float>(d, 0.0f), 0.0f};
    // The seed restarts for each class but the order does not: it carries on from the previous
    // class's last shuffle. A class's weights therefore depend on its place in split_ids as well
    // as on the samples.
    std::uint64_t s = kShuffleSeed;
    for (int pass = 0; pass < kPasses; ++pass) {
      // Fisher-Yates from the last index down to 1; with no samples or one, the body never runs.
      for (std::size_t i = order.size(); i-- > 1;) std::swap(order[i], order[splitmix(s) % (i + 1)]);
      // Falls from 0.5 in the first pass to 0.25 in the second and about 0.042 in the twelfth, so
      // late passes only fine-tune.
      const float rate = 0.5f / static_cast<float>(pass + 1);
      for (std::size_t k : order) {
        const Sample& x = *samples[k];
        // One against the rest: a sample whose label has no class of its own still counts as a
        // negative for every class.
        const float y = x.label == split ? 1.0f : 0.0f;
        const std::size_t m = std::min(x.features.size(), d);
        const float q = sigmoid(c.bias + dot({c.weights.data(), m}, {x.features.data(), m}));
        // The log-loss gradient scaled by the sample's weight. From zero weights q is 0.5, so a
        // matching move of weight 5 gives g = -2.5 and raises the bias by 1.25 at rate 0.5; a
        // non-matching sample of weight 1 lowers it by 0.25.
        const float g = x.weight * (q - y);
        for (std::size_t i = 0; i < m; ++i) c.weights[i] -= rate * (g * x.features[i] + kDecay * c.weights[i]);
        // The bias is not decayed, so it stays free to follow how common the split is.
        c.bias -= rate * g;
      }
    }
    model.classes.push_back(std::move(c));
  }
  return model;
}

// Writes each float low byte first whatever the host's byte order, so 1.0 (0x3F800000) is stored
// as 00 00 80 3F. floats_of must mirror this.
std::vector<std::uint8_t> bytes_of(const std::vector<float>& w) {
  std::vector<std::uint8_t> out(w.size() * 4);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto u = std::bit_cast<std::uint32_t>(w[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return out;
}

// One to three leftover bytes at the end are dropped.
std::vector<float> floats_of(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

// Multiplies the sample's gradient, so one move pushes as hard as five replies. Replies and unread
// archives weigh the same as a cold-start sample.
float source_weight(std::string_view source) {
  if (source == source::kMove) return 5.0f;
  if (source == source::kUnsubscribe) return 3.0f;
  if (source == source::kStar) return 2.0f;
  return 1.0f;
}

struct Pending {
  std::string text;
  signals::Signals signals;
  std::string label;
};

// The generated mailbox read as a user's would be: what the sample account sent makes its recipients
// contacts (and replied-to senders) and its threads its own, for the mail that comes after.
std::vector<Pending> cold_pending() {
  mock::SampleGen gen(kColdSeed);
  std::vector<mock::SampleMessage> msgs;
  while (msgs.size() < kColdMessages) {
    auto t = gen.thread();
    for (auto& m : t) msgs.push_back(std::move(m));
  }
  // Threads are generated one after another, but the sets below may only know what happened before
  // each message. The stable sort keeps the generator's order for equal dates.
  std::ranges::stable_sort(msgs, {}, &mock::SampleMessage::date);
  const std::string own(mock::kSampleAddress);
  std::set<std::string> contacts, replied, own_threads;
  std::vector<Pending> out;
  for (const auto& m : msgs) {
    const std::string from = text::lower(m.from.address);
    // Sent mail only builds up history and yields no sample itself.
    if (from == own) {
      for (const auto& r : m.to) {
        const std::string a = text::lower(r.address);
        contacts.insert(a);
        if (m.in_reply_to) replied.insert(a);
      }
      own_threads.insert(m.thread_id);
      continue;
    }
    signals::MsgFacts f;
    f.sender_email = from;
    f.sender_name = m.from.name;
    f.subject = m.subject;
    f.account_email = own;
    for (const auto& r : m.to) f.to.push_back(text::lower(r.address));
    f.in_reply_to = m.in_reply_to;
    f.has_unsubscribe = m.list_unsubscribe.has_value();
    f.calendar = m.invitation.has_value();
    f.has_attachments = !m.attachments.empty() || m.invitation.has_value();
    f.replied_in_thread = own_threads.contains(m.thread_id);
    signals::SenderHistory h;
    h.contact = contacts.contains(from);
    h.replied = replied.contains(from);
    out.push_back({signals::embed_text(f.sender_name, f.sender_email, f.subject, m.text), signals::compute(f, h),
                   std::string(mock::kSplitIds[m.kind])});
  }
  return out;
}

// Holds one entry; asking with another embedding model replaces it.
struct ColdCache {
  std::mutex mu;
  std::string model_id;
  std::shared_ptr<const std::vector<Sample>> samples;
};
ColdCache& cold_cache() {
  static ColdCache c;
  return c;
}

}  // namespace

std::vector<float> features(std::span<const float> vector, const signals::Signals& s) {
  std::vector<float> out(vector.begin(), vector.end());
  out.reserve(vector.size() + s.size());
  for (bool b : s) out.push_back(b ? 1.0f : 0.0f);
  return out;
}

// Each class is scored on its own, so the values need not add up to 1 and several can be high at
// once.
std::vector<float> Model::probs(std::span<const float> f) const {
  std::vector<float> out;
  out.reserve(classes.size());
  for (const auto& c : classes) out.push_back(sigmoid(c.bias + dot(c.weights, f)));
  return out;
}

Result<std::optional<Model>> Model::load(store::Conn& conn, std::size_t dim) {
  Model m;
  bool fits = true;
  VL_CHECK(conn.each("SELECT split_id, weights, bias FROM triage_model ORDER BY split_id", [&](const store::Row& r) {
    Class c{r.text(0), floats_of(r.bytes_view(1)), static_cast<float>(r.f64(2))};
    // One misfit rejects the whole model. With a vector of 384 each class needs 397 weights; after
    // a change of dimension, dot would otherwise pair signal weights with vector values.
    fits = fits && c.weights.size() == dim + signals::kSignalCount;
    m.classes.push_back(std::move(c));
  }));
  if (m.classes.empty() || !fits) return std::optional<Model>{};
  return std::optional<Model>{std::move(m)};
}

Status Model::save(store::Conn& conn, const std::map<std::string, std::int64_t>& counts,
                   std::int64_t trained_at) const {
  // Clearing first also drops classes of splits that are no longer trained.
  VL_CHECK(conn.exec("DELETE FROM triage_model"));
  for (const auto& c : classes) {
    const auto n = counts.find(c.split_id);
    VL_CHECK(conn.exec(
        "INSERT INTO triage_model (split_id, weights, bias, n_examples, trained_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        c.split_id, bytes_of(c.weights), static_cast<double>(c.bias), n == counts.end() ? 0 : n->second,
        trained_at));
  }
  return {};
}

Model train(std::span<const Sample> samples, const std::vector<std::string>& split_ids, std::size_t dim) {
  std::vector<const Sample*> refs;
  refs.reserve(samples.size());
  for (const auto& s : samples) refs.push_back(&s);
  return train_refs(refs, split_ids, dim);
}

Result<std::shared_ptr<const std::vector<Sample>>> cold_samples(Embedder& embedder) {
  auto& cache = cold_cache();
  // Held while building: a second caller waits for this build rather than embedding the same texts again.
  std::lock_guard lock(cache.mu);
  const std::string id = embedder.model_id();
  if (cache.samples && cache.model_id == id) return cache.samples;
  const auto pending = cold_pending();
  auto out = std::make_shared<std::vector<Sample>>();
  out->reserve(pending.size());
  for (std::size_t begin = 0; begin < pending.size(); begin += kEmbedBatch) {
    const std::size_t end = std::min(pending.size(), begin + kEmbedBatch);
    std::vector<std::string> texts;
    for (std::size_t i = begin; i < end; ++i) texts.push_back(pending[i].text);
    // An error returns before the cache is touched, so a half-built set is never kept.
    const auto vectors = VL_TRY(embedder.embed(texts));
    // The second bound guards against an embedder that returns fewer vectors than texts; the texts
    // left over give no sample.
    for (std::size_t i = begin; i < end && i - begin < vectors.size(); ++i)
      out->push_back({features(vectors[i - begin], pending[i].signals), pending[i].label, 1.0f});
  }
  cache.model_id = id;
  cache.samples = std::move(out);
  return cache.samples;
}

Result<std::vector<float>> embedding(store::Conn& conn, Embedder& embedder, std::int64_t message_id,
                                     const std::string& embed_text) {
  const std::size_t dim = embedder.dim();
  std::optional<std::vector<float>> stored;
  VL_CHECK(conn.each(
      "SELECT scale, vector FROM embeddings WHERE message_id = ?1 AND model = ?2 ORDER BY chunk LIMIT 1",
      [&](const store::Row& r) {
        const auto bytes = r.bytes_view(1);
        // A vector of another length is ignored, and the text is embedded below instead.
        if (bytes.size() != dim) return;
        const auto scale = static_cast<float>(r.f64(0));
        std::vector<float> v(dim);
        float norm = 0;
        for (std::size_t i = 0; i < dim; ++i) {
          // Stored bytes are signed: 0xFE is -2, which a scale of 0.01 turns into -0.02.
          v[i] = static_cast<float>(static_cast<std::int8_t>(bytes[i])) * scale;
          norm += v[i] * v[i];
        }
        norm = std::sqrt(norm);
        // An all-zero vector stays zero; dividing by its norm would give NaN.
        if (norm > 0)
          for (auto& x : v) x /= norm;
        stored = std::move(v);
      },
      message_id, embedder.model_id()));
  if (stored) return std::move(*stored);
  // An embedder failure is not passed on. The zeros returned instead cancel the vector's share of
  // the score and keep the signals at their positions, leaving signals and bias to decide.
  auto fresh = embedder.embed({embed_text});
  if (fresh && fresh->size() == 1 && fresh->front().size() == dim) return std::move(fresh->front());
  return std::vector<float>(dim, 0.0f);
}

Result<TrainingSet> training_set(store::Conn& conn, Embedder& embedder) {
  TrainingSet set;
  set.counts = VL_TRY(example_counts(conn));
  for (const auto& s : VL_TRY(store::list_splits(conn))) {
    const auto n = set.counts.find(s.id);
    // Counts come from all example rows, while training below uses one per message, so a split
    // with 5 examples on 3 messages gets its class from 3 samples.
    if (s.builtin || (n != set.counts.end() && n->second >= kMinExamples)) set.split_ids.push_back(s.id);
  }
  // The highest id per message wins whatever its source: a message moved and later starred trains
  // as the star. Moves sort first so that the limit cuts other sources before them.
  const auto rows = VL_TRY((conn.query<std::int64_t, std::string, std::string>(
      "SELECT message_id, split_id, source FROM triage_examples "
      "WHERE id IN (SELECT max(id) FROM triage_examples GROUP BY message_id) "
      "ORDER BY source = 'move' DESC, id DESC LIMIT ?1",
      kMaxExamples)));
  set.samples.reserve(rows.size());
  for (const auto& [message_id, split, source] : rows) {
    const auto facts = VL_TRY(signals::load(conn, message_id));
    const auto vector = VL_TRY(embedding(conn, embedder, message_id, facts.embed_text));
    // The signals use the sender's history as it stands now, not as it was when the example was
    // recorded.
    set.samples.push_back({features(vector, signals::compute(facts, facts.sender)), split, source_weight(source)});
  }
  return set;
}

// Cold samples go first, and that order feeds the shuffle, so swapping the two loops would change
// the weights. Holding the shared pointer keeps the references valid even if the cache is replaced
// meanwhile.
Result<Model> fit(const TrainingSet& set, Embedder& embedder) {
  const auto cold = VL_TRY(cold_samples(embedder));
  std::vector<const Sample*> refs;
  refs.reserve(cold->size() + set.samples.size());
  for (const auto& s : *cold) refs.push_back(&s);
  for (const auto& s : set.samples) refs.push_back(&s);
  return train_refs(refs, set.split_ids, embedder.dim());
}

Result<Model> retrain(store::Conn& conn, Embedder& embedder) {
  // Taken before the examples are read, so one recorded during training is not dated earlier than
  // the model that missed it.
  const std::int64_t at = now_ms();
  const auto set = VL_TRY(training_set(conn, embedder));
  auto m = VL_TRY(fit(set, embedder));
  VL_CHECK(m.save(conn, set.counts, at));
  return m;
}

Result<std::optional<std::int64_t>> trained_at(store::Conn& conn) {
  // max over an empty table still yields one row, holding null, so query_one fits and null becomes
  // none.
  return conn.query_one<std::optional<std::int64_t>>("SELECT max(trained_at) FROM triage_model");
}

}  // namespace vorlane::triage::model
