/*
 * Tests how a mail message is assigned to a split, together with a reason sentence and a
 * confidence, from the single decision up to what is stored. The first tests hand decide_facts and
 * reason_for facts, histories and models altered or built in memory, so a given step can be
 * provoked without training anything. The later ones go through classify_messages and
 * explain_triage and check the rows those leave in the database. All of them build on the Decide
 * fixture, and messages come from add, whose returned row ids are what the triage calls take.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "actions/fixture.h"
#include "store/settings.h"
#include "triage/decision.h"
#include "triage/examples.h"

using namespace vorlane;
using triage::Decision;

namespace {

class Decide : public support::ActionsTest {
 protected:
  // A model of one class whose probability is p whatever the features (zero weights, the bias its logit).
  static triage::model::Model sure(std::string split, float p, std::size_t dim) {
    // The 13 values after the dim embedding values are the signal slots. With zero weights the
    // score is the bias alone, and the sigmoid undoes the logit: p = 0.3 gives log(0.3 / 0.7),
    // about -0.85, which maps back to 0.3. Keep p strictly between 0 and 1, or the logit is not
    // finite.
    return {{{std::move(split), std::vector<float>(dim + 13, 0.0f), std::log(p / (1 - p))}}};
  }
  // Takes splits and dimension from the fixture's own database and embedder, so they agree with
  // the facts a test loads. With with_model the model is present but has no classes, which lets a
  // decision fall through to the rules; a case that needs a model's verdict replaces it with
  // sure().
  triage::Env env(bool with_model = true) {
    triage::Env e;
    e.splits = store::list_splits(*ctx().read()).value();
    e.dim = t.embedder->dim();
    if (with_model) e.model = triage::model::Model{};
    return e;
  }
};

// The cases walk down the chain: the off switch, a move by hand, own mail, a reply in the thread,
// a moved sender, descriptions, the model and last the rules. The message called plain comes from
// a no-reply address, so with nothing else set it ends in notifications at 0.90; any other result
// shows that an earlier step decided.
TEST_F(Decide, TheChainOnATableOfCases) {
  const auto ids = add({{.id = "m1", .thread = "t1", .from = "Shop <noreply@shop.example>"},
                        {.id = "m2", .thread = "t2"},
                        {.id = "m3", .thread = "t3"}});
  const auto [plain, moved, moved_gone] = std::tuple{ids[0], ids[1], ids[2]};
  ASSERT_TRUE(triage::record_example(*ctx().write(), moved, triage::source::kMove, "receipts"));
  // No split is called "gone", so this move must be passed over and the decision must go on down
  // the chain.
  ASSERT_TRUE(triage::record_example(*ctx().write(), moved_gone, triage::source::kMove, "gone"));
  const auto base = triage::signals::load(*ctx().read(), plain).value();
  const auto text_vector = t.embedder->vector_of(base.embed_text);
  // Scaling the message's own vector by k makes k its similarity to a description. The score is a
  // dot product with a unit vector, so 0.4 comes out as confidence 0.4, where a cosine would give
  // 1 for any positive k.
  auto scaled = [&](float k) {
    auto v = text_vector;
    for (auto& x : v) x *= k;
    return v;
  };

  using Facts = triage::signals::MsgFacts;
  using History = triage::signals::SenderHistory;
  struct Case {
    const char* name;
    std::int64_t message;
    // Edits the inputs in place just before the decision, after env() and the stored facts have
    // been loaded.
    std::function<void(triage::Env&, Facts&, History&)> set;
    Decision want;
  };
  // The doubtful split is named in the sentence while the message stays in people, and the
  // confidence remains the model's own 0.69. At 0.71 the same split is accepted. A verdict for
  // people needs no such certainty, as the case at 0.3 shows.
  const std::string unsure = "Might be Notifications, but not sure enough to move it out of the main inbox.";
  const std::vector<Case> cases = {
      {"triage off, even when moved", moved, [](auto& e, auto&, auto&) { e.enabled = false; },
       {"people", "Triage is off.", 1.0f}},
      {"moved by hand", moved, [](auto&, auto&, auto&) {}, {"receipts", "You moved this to Receipts.", 1.0f}},
      {"moved to a split since deleted", moved_gone, [](auto& e, auto&, auto&) { e.model.reset(); },
       {"people", "No sign of automated mail, so it stays in the main inbox.", 0.5f}},
      {"own message, with an unsubscribe header", plain,
       [](auto&, auto& f, auto&) { f.sender_email = f.account_email, f.has_unsubscribe = true; },
       {"people", "You sent this.", 1.0f}},
      {"replied in the thread", plain, [](auto&, auto& f, auto&) { f.replied_in_thread = true; },
       {"people", "You replied in this thread.", 1.0f}},
      {"sender moved", plain, [](auto&, auto&, auto& h) { h.moved_split = "newsletters"; },
       {"newsletters", "You moved mail from this sender to Newsletters.", 0.99f}},
      {"sender moved to a split since deleted", plain,
       [&](auto& e, auto&, auto& h) { h.moved_split = "gone", e.model = sure("people", 0.3f, e.dim); },
       {"people", "Similar to mail you keep in People.", 0.3f}},
      {"description at 0.4 moves below 0.7", plain,
       [&](auto& e, auto&, auto&) { e.descriptions = {{"other", scaled(0.2f)}, {"calendar", scaled(0.4f)}}; },
       {"calendar", "Matches the description of Calendar.", 0.4f}},
      {"description at 0.3 leaves it to the model", plain,
       [&](auto& e, auto&, auto&) {
         // 0.3 is too weak for a description to decide, while 0.4 in the case before was enough,
         // even though that is far below what the model needs.
         e.descriptions = {{"calendar", scaled(0.3f)}};
         e.model = sure("notifications", 0.69f, e.dim);
       },
       {"people", unsure, 0.69f}},
      {"model sure enough", plain, [&](auto& e, auto&, auto&) { e.model = sure("notifications", 0.71f, e.dim); },
       {"notifications", "Similar to mail you keep in Notifications.", 0.71f}},
      {"model with no classes falls to the rules", plain, [](auto&, auto&, auto&) {},
       {"notifications", "Sent from a no-reply address.", 0.90f}},
      {"learning off ignores sender moves and descriptions", plain,
       [&](auto& e, auto&, auto& h) {
         // Both settings would win if learning were on: the sender move at 0.99 and a description
         // that matches fully at 1.0.
         e.learned = false, h.moved_split = "newsletters";
         e.descriptions = {{"calendar", scaled(1.0f)}};
       },
       {"notifications", "Sent from a no-reply address.", 0.90f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Environment, facts and history are made afresh for each case, so one case's edits can't
    // reach the next.
    auto e = env();
    auto facts = triage::signals::load(*ctx().read(), c.message).value();
    auto history = facts.sender;
    c.set(e, facts, history);
    const auto d = triage::decide_facts(e, *ctx().read(), *t.embedder, c.message, facts, history);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->split_id, c.want.split_id);
    EXPECT_EQ(d->reason, c.want.reason);
    // The tolerance covers float rounding in the sigmoid and the dot product.
    EXPECT_NEAR(d->confidence, c.want.confidence, 1e-5);
  }
}

// Most cases also set evidence for a weaker rule, which pins the order as well as the sentence. A
// calendar invitation loses to having replied to the sender, for example, but beats an unsubscribe
// header. The last case shows that attachments and stars alone move nothing out of people.
TEST_F(Decide, EachRuleWithItsConfidenceAndSentence) {
  const auto m = add({{.id = "m1", .thread = "t1", .from = "Ann <ann@example.com>"}})[0];
  using Facts = triage::signals::MsgFacts;
  using History = triage::signals::SenderHistory;
  struct Case {
    std::function<void(Facts&, History&)> set;
    Decision want;
  };
  const std::vector<Case> cases = {
      {[](auto& f, auto& h) { h.replied = true, f.calendar = true; },
       {"people", "You have replied to this sender.", 0.95f}},
      {[](auto& f, auto&) { f.calendar = true, f.has_unsubscribe = true; },
       {"calendar", "Has a calendar invitation.", 0.97f}},
      {[](auto& f, auto& h) { h.contact = true, f.subject = "Your order"; },
       {"people", "From someone you have written to.", 0.90f}},
      {[](auto& f, auto&) { f.subject = "Your order", f.sender_email = "noreply@shop.example"; },
       {"receipts", "The subject looks like a receipt or order.", 0.90f}},
      {[](auto& f, auto&) { f.has_unsubscribe = true, f.sender_email = "noreply@shop.example"; },
       {"newsletters", "Has an unsubscribe header.", 0.95f}},
      {[](auto& f, auto&) { f.sender_email = "noreply@shop.example", f.precedence = "bulk"; },
       {"notifications", "Sent from a no-reply address.", 0.90f}},
      {[](auto& f, auto&) { f.precedence = "bulk"; }, {"notifications", "Marked as bulk mail.", 0.85f}},
      {[](auto& f, auto& h) { f.has_attachments = true, h.starred = 2; },
       {"people", "No sign of automated mail, so it stays in the main inbox.", 0.5f}},
  };
  for (bool learned_off : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want.reason);
      auto e = env(!learned_off);  // learning off, or a model without classes: the rules decide alike
      e.learned = !learned_off;
      auto facts = triage::signals::load(*ctx().read(), m).value();
      auto history = facts.sender;
      c.set(facts, history);
      const auto d = triage::decide_facts(e, *ctx().read(), *t.embedder, m, facts, history);
      ASSERT_TRUE(d) << d.error().display();
      // Compares whole decisions exactly, which works here because the rules give fixed
      // confidences instead of computed ones.
      EXPECT_EQ(*d, c.want);
    }
  }
}

// The evidence of a signal is its weight times its feature, set against the share of the
// embedding. In the first case the vector gives 1 * 1 = 1 and kBulk gives 2 * 1 = 2, so the bulk
// sentence is named; with a weight of 0.5 the vector wins. A vector share of -3 counts as 0, so
// even 0.1 beats it, but a signal at -0.1 does not.
TEST_F(Decide, ReasonNamesTheStrongestEvidence) {
  constexpr std::size_t dim = 2;
  // Puts the two embedding values first and sets the listed signals to 1 behind them, the same
  // layout the class weights use.
  auto feats = [](float a, float b, std::initializer_list<std::size_t> on) {
    std::vector<float> f{a, b};
    f.resize(dim + 13, 0.0f);
    for (auto i : on) f[dim + i] = 1.0f;
    return f;
  };
  auto cls = [](float wa, float wb, std::initializer_list<std::pair<std::size_t, float>> sig) {
    triage::model::Class c{"x", std::vector<float>(dim + 13, 0.0f), 5.0f};  // the bias never counts
    c.weights[0] = wa, c.weights[1] = wb;
    for (auto [i, w] : sig) c.weights[dim + i] = w;
    return c;
  };
  using namespace triage::signals;
  const std::string similar = "Similar to mail you keep in X.";
  struct Case {
    triage::model::Class c;
    std::vector<float> f;
    std::string want;
  } cases[] = {
      {cls(1, 0, {{kBulk, 2}}), feats(1, 0, {kBulk}), std::string(kSentences[kBulk])},
      {cls(1, 0, {{kBulk, 0.5f}}), feats(1, 0, {kBulk}), similar},
      {cls(1, 0, {{kBulk, 1}}), feats(1, 0, {kBulk}), similar},  // a tie is the vector's
      {cls(-3, 0, {{kBulk, 0.1f}}), feats(1, 0, {kBulk}), std::string(kSentences[kBulk])},  // negative share is 0
      {cls(-3, 0, {{kBulk, -0.1f}}), feats(1, 0, {kBulk}), similar},
      {cls(0, 0, {{kBulk, 9}}), feats(1, 0, {}), similar},  // a signal not set is no evidence
      {cls(0, 0, {{kCalendar, 2}, {kBulk, 2}}), feats(0, 0, {kCalendar, kBulk}), std::string(kSentences[kBulk])},
      {cls(0, 0, {{kCalendar, 3}, {kBulk, 2}}), feats(0, 0, {kCalendar, kBulk}), std::string(kSentences[kCalendar])},
  };
  // The sentence uses the name passed in, "X", not the class's own "x". With kCalendar and kBulk
  // equal at 2 the answer must be kBulk; raising kCalendar to 3 turns it round.
  for (const auto& c : cases) EXPECT_EQ(triage::reason_for(c.c, c.f, dim, "X"), c.want);
}

TEST_F(Decide, StoringTwiceWritesOnceAndOwnMailBringsTheThreadBack) {
  // With learning off the rules decide, so the expected sentences don't depend on a model or on
  // descriptions.
  ASSERT_TRUE(ctx().write()->exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('triage.learned', 'false')"));
  auto ids = add({{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}, .from = "Shop <noreply@shop.example>"},
                  {.id = "m2", .thread = "t2", .date = 2, .labels = {"INBOX"}, .from = "Bulk <noreply@bulk.example>"}});
  // Runs the classification in a transaction of its own and commits before returning, so the dumps
  // that follow read stored results. The value returned is the list of threads that changed.
  auto classify = [&](std::vector<std::int64_t> which) {
    auto db = ctx().write();
    auto tx = db->transaction().value();
    auto r = triage::classify_messages(*db, *t.embedder, which);
    EXPECT_TRUE(tx.commit());
    return r.value();
  };
  EXPECT_EQ(classify({}), std::vector<std::int64_t>{});
  // The messages go in as second, first, yet the threads come back as first, second: the result
  // doesn't follow the order of the request.
  EXPECT_EQ(classify({ids[1], ids[0]}), (std::vector<std::int64_t>{thread_of(ids[0]), thread_of(ids[1])}));
  EXPECT_EQ(dump("SELECT split_id, triage_reason FROM messages WHERE id = " + std::to_string(ids[0])),
            "notifications|Sent from a no-reply address.|\n");
  EXPECT_EQ(dump("SELECT split_id FROM threads WHERE id = " + std::to_string(thread_of(ids[0]))), "notifications|\n");
  // The same decisions again change nothing, not even with another confidence stored.
  ASSERT_TRUE(ctx().write()->exec("UPDATE messages SET triage_confidence = 0.1"));
  EXPECT_EQ(classify({ids[0], ids[1]}), std::vector<std::int64_t>{});
  // The user's own reply brings its thread's sorted mail back to people.
  ids.push_back(add({{.id = "m3", .thread = "t1", .date = 3, .from = "Me <me@example.com>", .to = "shop@x.org"}})[0]);
  // Only the new reply is passed, but the older message of its thread is decided again too, so its
  // reason changes from the no-reply sentence to the one about the reply.
  EXPECT_EQ(classify({ids[2]}), std::vector<std::int64_t>{thread_of(ids[0])});
  EXPECT_EQ(dump("SELECT triage_reason FROM messages WHERE thread_id = " + std::to_string(thread_of(ids[0])) +
                 " ORDER BY id"),
            "You replied in this thread.|\nYou sent this.|\n");
  // The address the user wrote to is now a contact, the fact behind the rule "From someone you
  // have written to."
  EXPECT_EQ(dump("SELECT contact FROM triage_senders WHERE email = 'shop@x.org'"), "1|\n");
}

TEST_F(Decide, ExplainClassifiesOnlyWhatHasNoReason) {
  const auto m = add({{.id = "m1", .thread = "t1", .from = "Shop <noreply@shop.example>"}})[0];
  ASSERT_TRUE(ctx().write()->exec("INSERT INTO settings (key, value) VALUES ('triage.learned', 'false')"));
  // Clearing the reason makes the next explain_triage decide and store the result, as the split
  // checked below shows.
  ASSERT_TRUE(ctx().write()->exec("UPDATE messages SET triage_reason = ''"));
  EXPECT_EQ(triage::explain_triage(ctx(), m).value(), "Sent from a no-reply address.");
  EXPECT_EQ(dump("SELECT split_id FROM messages"), "notifications|\n");
  // Asked again it answers what is stored, even when a decision now would differ.
  ASSERT_TRUE(ctx().write()->exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('triage.enabled', 'false')"));
  // A new decision would say "Triage is off.", so the old sentence proves that the stored one was
  // returned.
  EXPECT_EQ(triage::explain_triage(ctx(), m).value(), "Sent from a no-reply address.");
  EXPECT_EQ(triage::explain_triage(ctx(), 999).error().display(), "not found: message 999");
}

// Whether triage is on is never guessed: a failed read of the settings fails the decision.
TEST_F(Decide, ASettingsReadThatFailsReachesTheCaller) {
  const auto m = add({{.id = "m1", .thread = "t1", .from = "Shop <noreply@shop.example>"}})[0];
  // Needed because a stored reason is answered as it is, which would hide the failing settings
  // read.
  ASSERT_TRUE(ctx().write()->exec("UPDATE messages SET triage_reason = ''"));
  // Renaming the table makes any query on settings fail in the database itself, unlike a missing
  // row, which is no error.
  ASSERT_TRUE(ctx().write()->exec("ALTER TABLE settings RENAME TO settings_away"));
  auto r = triage::explain_triage(ctx(), m);
  ASSERT_FALSE(r) << r.value();
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  ASSERT_TRUE(ctx().write()->exec("ALTER TABLE settings_away RENAME TO settings"));
}

}  // namespace
