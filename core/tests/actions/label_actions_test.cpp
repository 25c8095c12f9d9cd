#include <gtest/gtest.h>

#include <functional>

#include "actions/actions.h"
#include "actions/fixture.h"
#include "actions/outbox.h"
#include "api/core.h"
#include "base/clock.h"
#include "store/ingest.h"
#include "support/stub_provider.h"
#include "sync/engine.h"

using namespace vorlane;

namespace {

class LabelActions : public support::ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    // t1: Ann's unread mail, the user's reply, Bob's unread mail (newest); t2: one read message from Ann.
    const auto ids = add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX", "UNREAD"}},
                          {.id = "m2", .thread = "t1", .date = 20, .labels = {"INBOX", "SENT"},
                           .from = "Me <me@example.com>"},
                          {.id = "m3", .thread = "t1", .date = 30, .labels = {"INBOX", "UNREAD"},
                           .from = "Bob <bob@example.com>"},
                          {.id = "m4", .thread = "t2", .date = 40, .labels = {"INBOX"}}});
    t1 = thread_of(ids[0]);
    t2 = thread_of(ids[3]);
  }
  // The label changes the action queued for the server, as "p:l+ p:l-".
  std::string queued() {
    std::string out;
    const auto payloads = ctx().read()->query<std::string>("SELECT payload FROM outbox ORDER BY id").value();
    for (const auto& text : payloads) {
      const auto ops = actions::outbox::parse_modify_ops(text).value();
      for (const auto& op : ops)
        out += (out.empty() ? "" : " ") + op.p + ":" + op.l + (op.a ? "+" : "-");
    }
    return out;
  }
  std::string examples() { return dump("SELECT m.provider_message_id, e.source, e.split_id FROM triage_examples e "
                                       "JOIN messages m ON m.id = e.message_id ORDER BY e.id"); }
  Core core() { return t.core(); }
  std::int64_t t1 = 0, t2 = 0;
};

TEST_F(LabelActions, EachActionsChangesTextAndUndo) {
  struct Case {
    const char* name;
    std::function<Result<UndoToken>(Core&, std::vector<std::int64_t>)> run;
    const char* description;
    const char* ops;       // what reaches the outbox
    const char* examples;  // what triage learnt
    std::vector<int> touched;  // of t1 (1) and t2 (2)
  };
  const std::vector<Case> cases = {
      {"archive", [](Core& c, auto ids) { return c.archive(ids); }, "Archived.",
       "m1:INBOX- m2:INBOX- m3:INBOX- m4:INBOX-", "m3|archive_unread|other|\n", {1, 2}},
      {"trash", [](Core& c, auto ids) { return c.trash(ids); }, "Trashed.",
       "m1:TRASH+ m2:TRASH+ m3:TRASH+ m1:INBOX- m2:INBOX- m3:INBOX- m4:TRASH+ m4:INBOX-", "", {1, 2}},
      {"mark read", [](Core& c, auto ids) { return c.mark_read(ids, true); }, "Marked read.", "m1:UNREAD- m3:UNREAD-",
       "", {1}},
      {"mark unread", [](Core& c, auto ids) { return c.mark_read(ids, false); }, "Marked unread.", "m4:UNREAD+", "", {2}},
      {"star", [](Core& c, auto ids) { return c.add_label(ids, "STARRED"); }, "Starred.",
       "m1:STARRED+ m2:STARRED+ m3:STARRED+ m4:STARRED+", "m3|star|people|\nm4|star|people|\n", {1, 2}},
      {"add label", [](Core& c, auto ids) { return c.add_label(ids, "\tLabel_1\t"); }, "Labelled.",
       "m1:\tLabel_1\t+ m2:\tLabel_1\t+ m3:\tLabel_1\t+ m4:\tLabel_1\t+", "", {1, 2}},
      {"remove label", [](Core& c, auto ids) { return c.remove_label(ids, "SENT"); }, "Label removed.", "m2:SENT-", "", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> touched;
    for (int i : c.touched) touched.push_back(i == 1 ? t1 : t2);
    const std::string before = labels();
    auto rx = ctx().subscribe();
    auto core = this->core();
    const auto start = now_ms();
    auto token = c.run(core, {t1, t2});
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(token->description, c.description);
    EXPECT_EQ(token->token.size(), 36u);
    EXPECT_GE(token->expires_at, start + 3'600'000);
    EXPECT_EQ(queued(), c.ops);
    EXPECT_EQ(examples(), c.examples);
    EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed(touched));
    EXPECT_EQ(core.last_undo().value(), *token);

    ASSERT_TRUE(core.undo(token->token));
    EXPECT_EQ(labels(), before);
    EXPECT_EQ(examples(), "");
    EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE state <> 'cancelled'"), 0);
    EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed(touched));
    EXPECT_FALSE(core.last_undo().value());
    support::expect_counts_consistent(*ctx().write());
    ASSERT_TRUE(ctx().write()->exec("DELETE FROM outbox"));
  }
  // The sender counts went up and came back down.
  EXPECT_EQ(dump("SELECT email, starred, archived_unread FROM triage_senders ORDER BY email"),
            "ann@example.com|0|0|\nbob@example.com|0|0|\n");
}

TEST_F(LabelActions, RefusedBeforeAnythingIsWritten) {
  auto core = this->core();
  struct Case {
    std::function<Result<UndoToken>()> run;
    const char* error;
  };
  const std::vector<Case> cases = {
      {[&] { return core.archive({}); }, "invalid input: no threads"},
      {[&] { return core.trash({t1, 999, 998}); }, "not found: thread 999"},
      // The id is shown as given, untrimmed.
      {[&] { return core.add_label({t1}, ""); }, "invalid input: bad label id "},
      {[&] { return core.add_label({t1}, " \t"); }, "invalid input: bad label id  \t"},
      {[&] { return core.add_label({t1}, " Label_1"); }, "invalid input: bad label id  Label_1"},
      {[&] { return core.remove_label({t1}, "Label_1 "); }, "invalid input: bad label id Label_1 "},
      {[&] { return core.remove_label({t1}, "My label"); }, "invalid input: bad label id My label"},
  };
  const std::string before = labels();
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(labels(), before);
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM outbox) + (SELECT count(*) FROM undo_log)"), 0);
}

TEST_F(LabelActions, ArchiveAndStarTeachOnlyWhatTheyShould) {
  auto core = this->core();
  // t2 has no unread mail: archiving it teaches nothing.
  ASSERT_TRUE(core.archive({t2}));
  EXPECT_EQ(examples(), "");
  // Archiving it again changes nothing, yet answers a token and announces "anything may have changed".
  auto rx = ctx().subscribe();
  auto again = core.archive({t2});
  ASSERT_TRUE(again);
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({}));
  // A thread of the user's own mail only: starred, no example.
  const auto mine = add({{.id = "m9", .thread = "t9", .date = 90, .labels = {"INBOX"}, .from = "me@example.com"}});
  ASSERT_TRUE(core.add_label({thread_of(mine[0])}, "STARRED"));
  EXPECT_EQ(examples(), "");
  EXPECT_EQ(labels().find("m9|INBOX,STARRED|") != std::string::npos, true);
}

TEST_F(LabelActions, UndoOnceAndOnlyWithinItsTime) {
  auto core = this->core();
  const auto a = core.mark_read({t1}, true).value();
  const auto b = core.mark_read({t2}, false).value();
  EXPECT_EQ(actions::undo(ctx(), b.token, b.expires_at + 1).error().display(), "invalid input: too late to undo");
  ASSERT_TRUE(actions::undo(ctx(), b.token, b.expires_at));
  EXPECT_EQ(core.undo(b.token).error().display(), "not found: undo token " + b.token);
  EXPECT_EQ(core.undo("nope").error().display(), "not found: undo token nope");
  EXPECT_EQ(actions::last_undo(ctx(), a.expires_at).value(), a);
  EXPECT_FALSE(actions::last_undo(ctx(), a.expires_at + 1).value());

  // Entries made in the same millisecond: the larger token is the newer.
  ASSERT_TRUE(ctx().write()->exec(
      "INSERT INTO undo_log (token, created_at, expires_at, description, inverse) VALUES "
      "('zz', 5, 9000000000000, 'Z.', '{}'), ('zy', 5, 9000000000000, 'Y.', '{}'), ('aa', 4, 9000000000000, 'A.', '{}')"));
  ASSERT_TRUE(ctx().write()->exec("UPDATE undo_log SET created_at = 1 WHERE token = ?1", a.token));
  EXPECT_EQ(core.last_undo().value()->token, "zz");
  // A send of a draft that is not there, and unreadable entries, are refused and leave the entry live.
  ASSERT_TRUE(ctx().write()->exec(
      "UPDATE undo_log SET inverse = '{\"type\":\"cancelSend\",\"draft_id\":3}' WHERE token = 'zz'"));
  EXPECT_EQ(core.undo("zz").error(), Error::not_found("draft 3"));
  EXPECT_EQ(core.undo("zy").error().kind(), Error::Kind::Json);
  EXPECT_EQ(count("SELECT count(*) FROM undo_log WHERE undone = 0 AND token IN ('zz', 'zy')"), 2);
}

TEST_F(LabelActions, UndoPutsLabelsBackOnTheMessagesThatAreLeft) {
  auto core = this->core();
  const auto a = core.archive({t1}).value();
  // Sync removed one of the thread's messages meanwhile (deleted on the server).
  ASSERT_TRUE(ctx().write()->exec("DELETE FROM messages WHERE provider_message_id = 'm1'"));
  ASSERT_TRUE(core.undo(a.token));
  EXPECT_EQ(dump("SELECT m.provider_message_id FROM message_labels l JOIN messages m ON m.id = l.message_id "
                 "WHERE l.label_id = 'INBOX' AND m.thread_id = " + std::to_string(t1) + " ORDER BY 1"),
            "m2|\nm3|\n");
}

// A provider that answers one message, in a thread the store already holds.
class OneMessage : public support::StubProvider {
 public:
  Result<RawMessage> get_message(const std::string& id) override {
    support::Msg m{.id = id, .thread = "t1", .date = 50, .labels = {"UNREAD"}};
    return RawMessage{m.id, m.thread, m.labels, support::raw_of(m), m.date};
  }
};

TEST_F(LabelActions, PendingChangesWinOverTheServersLabelsUntilSent) {
  const auto token = core().archive({t1}).value();
  auto in_inbox = [&] { return count("SELECT in_inbox FROM threads WHERE id = " + std::to_string(t1)); };
  ASSERT_EQ(in_inbox(), 0);
  // The server still shows m1 in the inbox: ingest writes its state, the batch lays the archive over it.
  auto server_state = [&] {
    auto db = ctx().write();
    auto tx = db->transaction();
    support::Msg m{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX", "UNREAD"}};
    auto r = store::ingest::ingest(*db, account, RawMessage{m.id, m.thread, m.labels, support::raw_of(m), m.date});
    ASSERT_TRUE(r);
    ASSERT_TRUE(actions::outbox::reapply_pending(*db, t1));
    ASSERT_TRUE(tx->commit());
  };
  server_state();
  EXPECT_EQ(in_inbox(), 0);
  // Claimed by the worker: still laid over.
  auto row = actions::outbox::claim(ctx(), "pending", now_ms()).value();
  ASSERT_TRUE(row);
  server_state();
  EXPECT_EQ(in_inbox(), 0);

  // Through a sync batch: m1 shows INBOX again as the server had it; new mail of the thread arrives and the
  // batch re-applies the pending archive to the thread.
  ASSERT_TRUE(ctx().write()->exec("INSERT INTO message_labels (message_id, label_id) SELECT id, 'INBOX' FROM messages "
                                  "WHERE provider_message_id = 'm1'"));
  ctx().edit_providers([&](auto& list) { list.push_back({account, std::make_shared<OneMessage>()}); });
  ASSERT_TRUE(sync::engine::apply(ctx(), account, {sync::engine::Op::fetch("m5")}));
  EXPECT_EQ(labels().find("m1|UNREAD|") != std::string::npos, true) << labels();

  // Once the change is done, the server's state stands.
  ASSERT_TRUE(actions::outbox::set_state(*ctx().write(), row->id, "done", std::nullopt, std::nullopt, now_ms()));
  server_state();
  EXPECT_EQ(in_inbox(), 1);
  (void)token;
}

}  // namespace
