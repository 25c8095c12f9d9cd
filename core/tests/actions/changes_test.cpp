/*
 * Checks that applying a Delta and then its inverse leaves the store as it was, that the JSON
 * forms match character for character and malformed text is refused, and that generated ids keep
 * their layout without repeats. The store tests share a fixture that renders the affected tables
 * as one text, so whole states are compared as strings. The remaining tests work on plain values
 * and touch no database.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "actions/changes.h"
#include "actions/fixture.h"
#include "triage/examples.h"

using namespace vorlane;
using actions::Delta;

namespace {

class Changes : public support::ActionsTest {
 protected:
  // Every table a change set may reach, and what is recomputed from them.
  std::string snapshot() {
    std::string out;
    // Each query is ordered, so the text depends on the rows and not on storage order; the SQL
    // goes in front of its rows to show which table differs.
    for (const char* sql : {
             "SELECT * FROM message_labels ORDER BY 1, 2",
             "SELECT id, split_id, unread FROM messages ORDER BY id",
             "SELECT * FROM threads ORDER BY id",
             "SELECT * FROM thread_views ORDER BY 1, 2, 3",
             // A view's counter row stays once made, at zero when it empties.
             "SELECT * FROM view_counts WHERE total <> 0 OR unread <> 0 ORDER BY 1",
             "SELECT * FROM snoozes ORDER BY 1",
             "SELECT * FROM blocked_senders ORDER BY 1",
             "SELECT * FROM triage_examples ORDER BY 1",
             "SELECT * FROM triage_senders ORDER BY 1, 2",
         })
      out += std::string(sql) + "\n" + dump(sql);
    return out;
  }
  // Runs the change in its own transaction. A failure is reported through EXPECT_TRUE and answered
  // with an empty list, so the test goes on.
  std::vector<std::int64_t> apply(const Delta& d) {
    auto db = ctx().write();
    auto r = db->transact([&] { return actions::apply(*db, d); });
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(std::vector<std::int64_t>{});
  }
};

TEST_F(Changes, ApplyThenInverseRestoresEveryTable) {
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX", "UNREAD"}},
                        {.id = "m2", .thread = "t1", .date = 20, .labels = {"INBOX"}},
                        {.id = "m3", .thread = "t2", .date = 30, .labels = {"INBOX", "STARRED"}}});
  const std::int64_t t1 = thread_of(ids[0]), t2 = thread_of(ids[2]);
  // The index picks both ids of a message: 2 gives ids[2] and "m3".
  auto op = [&](int i, std::int64_t t, const char* l, bool a) {
    return actions::LabelOp{ids[i], "m" + std::to_string(i + 1), t, l, a};
  };
  {  // the sender's row exists before, as a forgotten example leaves it
    auto db = ctx().write();
    // Without this row the examples case could not match its snapshot: forgetting an example
    // lowers the sender's counts but keeps the row.
    auto r = triage::record_example(*db, ids[0], triage::source::kReply, std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
  }
  struct Case {
    const char* name;
    // A function and not a ready Delta, because the examples case writes to the store while
    // building it, which has to happen after the first snapshot.
    std::function<Delta()> make;
  };
  const std::vector<Case> cases = {
      {"labels", [&] {
         return Delta{.labels = {op(0, t1, "INBOX", false), op(1, t1, "INBOX", false), op(0, t1, "UNREAD", false),
                                 op(2, t2, "STARRED", false), op(2, t2, "TRASH", true), op(1, t1, "Label_7", true)}};
       }},
      {"snoozes", [&] { return Delta{.snoozes = {{t1, std::nullopt, 5'000'000'000'000}}}; }},
      {"splits", [&] {
         // Old value first, then new: nullopt says the message had no split, and the inverse swaps
         // the two.
         return Delta{.splits = {{ids[0], t1, std::nullopt, "receipts"}, {ids[2], t2, std::nullopt, "people"}}};
       }},
      {"blocked", [&] { return Delta{.blocked = {{"ann@example.com", true}, {"@spam.example", true}}}; }},
      {"examples", [&] {
         // As an action does it: the example is recorded beside the change set, which only lists it.
         auto db = ctx().write();
         auto id = triage::record_example(*db, ids[0], triage::source::kStar, std::nullopt);
         EXPECT_TRUE(id);
         return Delta{.labels = {op(0, t1, "STARRED", true)}, .examples = {id.value_or(0)}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot();
    const Delta d = c.make();
    const auto touched = apply(d);
    EXPECT_EQ(touched, d.threads());
    // Guards against an apply that does nothing, which would pass the comparison after the
    // inverse.
    EXPECT_NE(snapshot(), before);
    // The cases share one store, so each starts from what the previous inverse restored.
    apply(d.inverse());
    EXPECT_EQ(snapshot(), before);
  }
  support::expect_counts_consistent(*ctx().write());

  // Adding a label a message has, or removing one it lacks, leaves the labels as they are.
  const std::string labels_before = labels();
  // Relies on the loop having restored the labels: m1 carries INBOX and m3 has no TRASH.
  apply(Delta{.labels = {op(0, t1, "INBOX", true), op(2, t2, "TRASH", false)}});
  EXPECT_EQ(labels(), labels_before);
}

TEST_F(Changes, EmptyChangeSetTouchesNothing) {
  // The stored message provides a thread that an empty change set could wrongly report.
  add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"}}});
  EXPECT_TRUE(apply(Delta{}).empty());
}

TEST(ChangeSets, InverseOfInverseKeepsOperationsDropsExamples) {
  const Delta d{.labels = {{1, "p1", 9, "INBOX", false}, {2, "p2", 9, "TRASH", true}},
                .snoozes = {{9, std::nullopt, 100}},
                .splits = {{1, 9, "people", std::nullopt}},
                .blocked = {{"@x.org", true}},
                .examples = {4, 5},
                .forget_examples = {6}};
  const Delta inv = d.inverse();
  EXPECT_EQ(inv.labels.front().l, "TRASH");  // the last change is reverted first
  EXPECT_FALSE(inv.labels.front().a);
  // Examples 4 and 5 turn into ones to forget, while 6 is not carried over; inverting again
  // therefore leaves both lists empty.
  EXPECT_EQ(inv.forget_examples, (std::vector<std::int64_t>{4, 5}));
  EXPECT_TRUE(inv.examples.empty());
  Delta twice = inv.inverse();
  EXPECT_EQ(twice.labels, d.labels);
  EXPECT_EQ(twice.snoozes, d.snoozes);
  EXPECT_EQ(twice.splits, d.splits);
  EXPECT_EQ(twice.blocked, d.blocked);
  EXPECT_TRUE(twice.examples.empty());
  EXPECT_TRUE(twice.forget_examples.empty());
  // Four entries name thread 9, yet it is listed once.
  EXPECT_EQ(d.threads(), std::vector<std::int64_t>{9});
}

// The undo log stores an inverse as this text, so renaming a key would make entries already
// written unreadable.
TEST(ChangeSets, JsonFormsAreExact) {
  const Delta d{.labels = {{12, "18c\"x", 3, "INBOX", false}},
                .snoozes = {{3, std::nullopt, 1700000000000}},
                .splits = {{12, 3, "people", std::nullopt}},
                .blocked = {{"@x.org", true}},
                .examples = {7},
                .forget_examples = {}};
  const std::string delta_text =
      R"({"labels":[{"m":12,"p":"18c\"x","t":3,"l":"INBOX","a":false}],"snoozes":[[3,null,1700000000000]],)"
      R"("splits":[[12,3,"people",null]],"blocked":[["@x.org",true]],"examples":[7],"forget_examples":[]})";
  EXPECT_EQ(actions::to_json(d), delta_text);
  EXPECT_EQ(actions::to_json(actions::Inverse{d}), R"({"type":"delta","delta":)" + delta_text + "}");
  EXPECT_EQ(actions::to_json(actions::Inverse{actions::CancelSend{42}}), R"({"type":"cancelSend","draft_id":42})");
  EXPECT_EQ(actions::to_json(Delta{}),
            R"({"labels":[],"snoozes":[],"splits":[],"blocked":[],"examples":[],"forget_examples":[]})");

  // Reading: what was written comes back; missing lists are empty, unknown keys ignored.
  EXPECT_EQ(actions::delta_from_json(delta_text).value(), d);
  auto inv = actions::inverse_from_json(R"({"type":"delta","delta":{"labels":[],"extra":1}})");
  ASSERT_TRUE(inv) << inv.error().display();
  EXPECT_EQ(std::get<Delta>(*inv), Delta{});
  // Keys are accepted in another order than they are written.
  EXPECT_EQ(std::get<actions::CancelSend>(actions::inverse_from_json(R"({"draft_id":5,"type":"cancelSend"})").value()),
            actions::CancelSend{5});

  // Leniency ends at missing lists and unknown keys: repeated keys, incomplete operations and
  // wrong shapes come back as Json errors.
  for (const char* bad : {
           R"({"labels":[],"labels":[]})",                               // repeated key
           R"({"labels":[{"m":1,"p":"a","t":2,"l":"X","a":true,"a":false}]})",  // repeated key in an operation
           R"({"labels":[{"m":1,"p":"a","t":2,"l":"X"}]})",              // an operation lacks a key
           R"({"snoozes":[[1,2]]})",                                     // a change of the wrong shape
           R"({"splits":[[1,2,3,null]]})",                               // a split that is not text
       }) {
    auto r = actions::delta_from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << bad;
  }
  for (const char* bad : {R"({"type":"redo","delta":{}})", R"({"type":"delta"})", R"({"type":"cancelSend"})"})
    EXPECT_FALSE(actions::inverse_from_json(bad)) << bad;
}

TEST(UniqueId, LayoutAndNoRepeatsAcrossThreads) {
  // Sixteen digits of the first argument, then the low 16 bits of the counter: 0x12345 leaves
  // 2345.
  EXPECT_EQ(actions::unique_id(0x0123456789abcdefULL, 0x12345, 7).substr(0, 20), "0123456789abcdef2345");
  // Same clock, counters 65,536 apart: the low digits agree, the mixed part does not.
  EXPECT_NE(actions::unique_id(5, 1, 7), actions::unique_id(5, 1 + 65536, 7));

  // The 80,000 ids exceed the 65,536 values of the four counter digits, so those must repeat and
  // uniqueness rests on the other digits.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i)
    workers.emplace_back([&, i] {
      // Each thread appends only to its own list, and the outer vector was sized beforehand, so no
      // lock is needed.
      for (int k = 0; k < kEach; ++k) made[i].push_back(actions::unique_id());
    });
  for (auto& w : workers) w.join();
  std::set<std::string> all;
  for (const auto& list : made)
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 36u);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
