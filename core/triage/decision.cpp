/*
 * Decides which split a message belongs to, with a reason and a confidence, and stores that
 * decision. Env::load gathers the settings, splits, model and description vectors once, and the
 * functions below take that Env for one message or many. decide_facts tries the user's own actions
 * first, then what was learned, then fixed rules, and returns at the first that settles the
 * matter. classify_with stores the outcome and refreshes the thread if something changed. The
 * classify functions run on the caller's connection, while explain_triage and reclassify_all open
 * their own transactions.
 */
#include "triage/decision.h"

#include <array>
#include <set>

#include "store/mail.h"
#include "store/settings.h"
#include "store/threads.h"
#include "triage/examples.h"

namespace vorlane::triage {
namespace {

using signals::Signal;

// When nothing learned decides, the first rule whose signal is set does.
struct Rule {
  Signal signal;
  std::string_view split;
  float confidence;
};
// Order decides, not confidence: a calendar mail from someone the user has replied to goes to
// people at 0.95, although the calendar rule below has 0.97. Moving a row therefore changes
// results. The confidence still has to pass keep_or_move before mail leaves people.
constexpr std::array<Rule, 7> kRules{{
    {signals::kRepliedToSender, "people", 0.95f},
    {signals::kCalendar, "calendar", 0.97f},
    {signals::kContact, "people", 0.90f},
    {signals::kReceiptSubject, "receipts", 0.90f},
    {signals::kUnsubscribeHeader, "newsletters", 0.95f},
    {signals::kNoreplySender, "notifications", 0.90f},
    {signals::kBulk, "notifications", 0.85f},
}};
constexpr std::string_view kNoRule = "No sign of automated mail, so it stays in the main inbox.";
constexpr float kNoRuleConfidence = 0.5f;
constexpr float kMovedSenderConfidence = 0.99f;

// Stops at the shorter of the two spans, so unequal lengths cannot read out of bounds; an empty
// span gives 0.
float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

Result<std::optional<Decision>> learned(const Env& env, store::Conn& conn, Embedder& embedder,
                                        std::int64_t message_id, const signals::MsgFacts& facts,
                                        const signals::SenderHistory& history, const signals::Signals& s) {
  // Comes before the embedding, so a sender whose mail was moved costs no embedding call. A split
  // missing from the Env is passed over, and the later steps decide.
  if (history.moved_split && env.has_split(*history.moved_split))
    return decision(*history.moved_split,
                    "You moved mail from this sender to " + env.name(*history.moved_split) + ".",
                    kMovedSenderConfidence);
  const auto vector = VL_TRY(model::embedding(conn, embedder, message_id, facts.embed_text));
  const std::pair<std::string, std::vector<float>>* best = nullptr;
  float best_score = 0;
  for (const auto& d : env.descriptions) {
    const float score = dot(vector, d.second);
    // On equal scores the later description wins, as the later class does below. Dropping the test
    // for a null best would leave it null when all scores are negative.
    if (!best || score >= best_score) best = &d, best_score = score;
  }
  // A match here is returned as it is, without keep_or_move; kDescriptionScore is the only
  // threshold it has to pass.
  if (best && best_score >= kDescriptionScore)
    return decision(best->first, "Matches the description of " + env.name(best->first) + ".", best_score);
  // An empty result means "no opinion" and sends decide_facts on to the rules. It also ensures
  // that classes[top] below has an element to refer to. The model pointer itself must have been
  // checked by the caller.
  if (env.model->classes.empty()) return std::optional<Decision>{};
  const auto f = model::features(vector, s);
  const auto p = env.model->probs(f);
  std::size_t top = 0;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p[i] >= p[top]) top = i;
  const auto& c = env.model->classes[top];
  return env.keep_or_move(c.split_id, reason_for(c, f, env.dim, env.name(c.split_id)), p[top]);
}

}  // namespace

// For decisions that are certain and keep the mail in people, such as the user's own messages or
// triage being off.
Decision decision(std::string reason) { return {"people", std::move(reason), 1.0f}; }
Decision decision(std::string split_id, std::string reason, float confidence) {
  return {std::move(split_id), std::move(reason), confidence};
}

Result<Env> Env::load(store::Conn& conn, Embedder& embedder, Untrained untrained) {
  Env env;
  env.enabled = VL_TRY(store::read_setting(conn, store::settings::kTriageEnabled));
  env.learned = VL_TRY(store::read_setting(conn, store::settings::kTriageLearned));
  env.splits = VL_TRY(store::list_splits(conn));
  env.dim = embedder.dim();
  // The Env returned here has its splits but no model. That is enough for decide_facts, which
  // still needs names and has_split for mail moved by hand and for the rules.
  if (!env.enabled || !env.learned) return env;
  env.model = VL_TRY(model::Model::load(conn, env.dim));
  if (!env.model) {
    auto trained = model::retrain(conn, embedder);
    if (trained) {
      env.model = std::move(*trained);
    } else if (untrained == Untrained::Fail || trained.error().kind() == Error::Kind::Db) {
      // A store error is the transaction's trouble, never something to decide around.
      return fail(std::move(trained).error());
    }
  }
  if (!env.model) return env;
  const auto counts = VL_TRY(example_counts(conn));
  std::vector<std::string> ids, texts;
  for (const auto& s : env.splits) {
    if (s.builtin || !s.description) continue;
    const auto n = counts.find(s.id);
    // A description only stands in until the split has kMinExamples examples. A split absent from
    // counts has none, so its description takes part.
    if (n != counts.end() && n->second >= model::kMinExamples) continue;
    ids.push_back(s.id);
    texts.push_back(*s.description);
  }
  if (!texts.empty()) {
    // Without their vectors the descriptions simply do not take part.
    auto vectors = embedder.embed(texts);
    // All or nothing: vectors are matched to ids by position, so if the count differs none of them
    // is used.
    if (vectors && vectors->size() == ids.size())
      for (std::size_t i = 0; i < ids.size(); ++i) env.descriptions.emplace_back(ids[i], std::move((*vectors)[i]));
  }
  return env;
}

std::string Env::name(std::string_view split_id) const {
  for (const auto& s : splits)
    if (s.id == split_id) return s.name;
  // An unknown split is named by its id, so a reason text can still be built.
  return std::string(split_id);
}

bool Env::has_split(std::string_view split_id) const {
  for (const auto& s : splits)
    if (s.id == split_id) return true;
  return false;
}

Decision Env::keep_or_move(std::string split_id, std::string reason, float confidence) const {
  // Staying in people needs no minimum, which is why the fallback with confidence 0.5 passes.
  // Anything else below kMoveConfidence is turned into people, with the doubted split named in the
  // reason and its low confidence kept.
  if (split_id == "people" || confidence >= kMoveConfidence) return decision(std::move(split_id), std::move(reason), confidence);
  return decision("people", "Might be " + name(split_id) + ", but not sure enough to move it out of the main inbox.",
                  confidence);
}

Result<Decision> decide_facts(const Env& env, store::Conn& conn, Embedder& embedder, std::int64_t message_id,
                              const signals::MsgFacts& facts, const signals::SenderHistory& history) {
  if (!env.enabled) return decision("Triage is off.");
  const auto moved = VL_TRY(moved_example(conn, message_id));
  // What the user did with this very message outranks everything but the switch that turns triage
  // off. If the split no longer exists in the Env, the decision falls through to the steps below.
  if (moved && env.has_split(*moved)) return decision(*moved, "You moved this to " + env.name(*moved) + ".", 1.0f);
  if (facts.sender_email == facts.account_email) return decision("You sent this.");
  if (facts.replied_in_thread) return decision("You replied in this thread.");
  const auto s = signals::compute(facts, history);
  if (env.model && env.learned) {
    auto d = VL_TRY(learned(env, conn, embedder, message_id, facts, history, s));
    if (d) return std::move(*d);
  }
  for (const auto& r : kRules)
    if (s[r.signal])
      return env.keep_or_move(std::string(r.split), std::string(signals::kSentences[r.signal]), r.confidence);
  return env.keep_or_move("people", std::string(kNoRule), kNoRuleConfidence);
}

// Weights and features share one layout: first dim embedding values, then one value per signal, so
// signal i is at dim + i. The reason is the sentence of the set signal with the largest weight, if
// that weight exceeds the embedding's share. With a share of 0.4, a weight of 0.6 gives the
// sentence and 0.3 gives "Similar to mail".
std::string reason_for(const model::Class& c, std::span<const float> features, std::size_t dim,
                       std::string_view name) {
  const std::size_t n = std::min({dim, c.weights.size(), features.size()});
  // The floor of 0 means a signal with a negative weight, which speaks against the class, can
  // never be given as the reason.
  const float vector_share = std::max(0.0f, dot(std::span(c.weights).first(n), features.first(n)));
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < signals::kSignalCount; ++i) {
    const std::size_t k = dim + i;
    if (k >= features.size() || k >= c.weights.size() || features[k] <= 0) continue;
    if (!best || c.weights[k] >= c.weights[dim + *best]) best = i;
  }
  if (best && c.weights[dim + *best] > vector_share) return std::string(signals::kSentences[*best]);
  return "Similar to mail you keep in " + std::string(name) + ".";
}

Result<Classified> classify_with(const Env& env, store::Conn& conn, Embedder& embedder, std::int64_t message_id) {
  const auto facts = VL_TRY(signals::load(conn, message_id));
  Classified out;
  out.decision = VL_TRY(decide_facts(env, conn, embedder, message_id, facts, facts.sender));
  out.thread_id = facts.thread_id;
  out.changed = VL_TRY(store::decide_message(conn, message_id, out.decision.split_id, out.decision.reason,
                                             out.decision.confidence));
  // Only the user's own mail is learned from. A true result counts as a change even if the stored
  // decision stayed the same, so the thread is refreshed below.
  if (facts.sender_email == facts.account_email && VL_TRY(learn_from_sent(conn, message_id, facts))) out.changed = true;
  if (out.changed) VL_CHECK(store::refresh_thread(conn, facts.thread_id));
  return out;
}

Result<Decision> classify_message(store::Conn& conn, Embedder& embedder, std::int64_t message_id) {
  const auto env = VL_TRY(Env::load(conn, embedder));
  return VL_TRY(classify_with(env, conn, embedder, message_id)).decision;
}

Result<std::vector<std::int64_t>> classify_messages(store::Conn& conn, Embedder& embedder,
                                                    const std::vector<std::int64_t>& message_ids) {
  if (message_ids.empty()) return std::vector<std::int64_t>{};
  // With UseRules, a model that cannot be trained does not stop the batch, and messages are then
  // decided by the rules. A store error still fails the call.
  const auto env = VL_TRY(Env::load(conn, embedder, Untrained::UseRules));
  std::set<std::int64_t> threads;
  for (auto id : message_ids) {
    const auto c = VL_TRY(classify_with(env, conn, embedder, id));
    if (c.changed) threads.insert(c.thread_id);
  }
  return std::vector<std::int64_t>(threads.begin(), threads.end());
}

Result<std::string> explain_triage(Ctx& ctx, std::int64_t message_id) {
  {
    // The inner block gives up the read handle before the write handle is taken further down. A
    // missing row is an error, while a row with a null or empty reason goes on to be classified.
    auto db = ctx.read();
    const auto row = VL_TRY(
        db->query_opt<std::optional<std::string>>("SELECT triage_reason FROM messages WHERE id = ?1", message_id));
    if (!row) return fail(Error::not_found("message " + std::to_string(message_id)));
    if (*row && !(*row)->empty()) return std::move(**row);
  }
  const auto embedder = ctx.embedder();
  if (!embedder) return fail(Error::invalid_input("no embedding model is installed"));
  auto db = ctx.write();
  auto tx = VL_TRY(db->transaction());
  auto d = VL_TRY(classify_message(*db, *embedder, message_id));
  VL_CHECK(tx.commit());
  return std::move(d.reason);
}

Result<std::uint64_t> reclassify_all(Ctx& ctx, std::uint32_t page) {
  const auto embedder = ctx.embedder();
  if (!embedder) return 0;
  // A limit of 0 would fetch no ids, and the loop would end at once with nothing done, so a page
  // has at least one message.
  const std::int64_t limit = page == 0 ? 1 : page;
  std::int64_t cursor = 0;
  std::uint64_t count = 0;
  for (;;) {
    std::set<std::int64_t> threads;
    {
      auto db = ctx.write();
      auto tx = VL_TRY(db->transaction());
      // Continues after the last id seen instead of using an offset, so threads leaving the inbox
      // between pages cause no skips. With ids 1, 4 and 9 and a page of 2, the rounds fetch 1 and
      // 4, then 9, then nothing, which ends the loop.
      const auto ids = VL_TRY(db->query<std::int64_t>(
          "SELECT m.id FROM messages m JOIN threads t ON t.id = m.thread_id "
          "WHERE m.id > ?1 AND t.in_inbox = 1 ORDER BY m.id LIMIT ?2",
          cursor, limit));
      if (ids.empty()) return count;
      cursor = ids.back();
      const auto env = VL_TRY(Env::load(*db, *embedder));
      for (auto id : ids) {
        const auto c = VL_TRY(classify_with(env, *db, *embedder, id));
        // Counts messages, while the set holds threads: two changed messages in one thread add 2
        // to the count but one id to the event.
        if (c.changed) threads.insert(c.thread_id), ++count;
      }
      VL_CHECK(tx.commit());
    }
    // Sent after the commit and outside the block holding the write handle, so whoever reacts to
    // the event can read the new state. Pages already committed stay so if a later one fails.
    if (!threads.empty()) ctx.emit(CoreEvent::threads_changed({threads.begin(), threads.end()}));
  }
}

}  // namespace vorlane::triage
