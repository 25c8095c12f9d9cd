/*
 * Checks the life of a draft: saving, listing, attaching, deleting, moving to another account and
 * loading for the message builder. A change to a draft writes its row and queues work in the
 * outbox, so the tests read both, and a refused call must leave both alone. Queued upserts name
 * the draft instead of copying it, which lets a run of saves share one pending row. Deleting marks
 * the row and keeps it, so readers differ on whether they still see it. States that come from
 * sending are set with SQL, as nothing here sends.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "actions/outbox.h"
#include "compose/drafts.h"
#include "compose/fixture.h"
#include "store/settings.h"

namespace vorlane {
namespace {

using support::DraftsTest;

TEST_F(DraftsTest, SavesReadBackAndQueueOneUpsertWhilePending) {
  auto in = input();
  in.cc = {{"Bo", "bo@example.com"}};
  in.body_html = "<p>Body</p>";
  const auto d = save(in);
  EXPECT_EQ(d.account_id, one);
  EXPECT_EQ(d.state, "editing");
  EXPECT_EQ(d.to, in.to);
  EXPECT_EQ(d.cc, in.cc);
  // The draft a save returns must equal the one read back, field for field, so a caller can go on
  // with it without loading it again.
  EXPECT_EQ(compose::get_draft(ctx(), d.id).value(), d);

  in.id = d.id;
  for (int i = 0; i < 10; ++i) {
    in.subject = "Edit " + std::to_string(i);
    save(in);
  }
  // Eleven saves leave one row: each finds the upsert still pending and adds none.
  EXPECT_EQ(outbox(), std::vector<std::string>{"draft_upsert:pending"});
  EXPECT_EQ(compose::get_draft(ctx(), d.id).value().subject, "Edit 9");
  // The payload holds the id alone, so the pending row stays right however often the draft is
  // edited. Putting content into it would mean rewriting it on each save.
  EXPECT_EQ(ctx().read()->query_one<std::string>("SELECT op_key || ' ' || payload FROM outbox").value(),
            "draft:" + std::to_string(d.id) + " {\"draft_id\":" + std::to_string(d.id) + "}");

  // An upsert the worker has taken does not carry later edits: the next save queues another behind it.
  ASSERT_TRUE(actions::outbox::claim(ctx(), "pending", now_ms() + 1000).value());
  // The first of these saves queues a new row because the old one is claimed; the second finds
  // that new row pending and shares it.
  save(in);
  save(in);
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:claimed", "draft_upsert:pending"}));
}

TEST_F(DraftsTest, DeleteCancelsPendingUpsertsAndQueuesOneDelete) {
  const auto d = save(input());
  const auto other = save(input("Other"));
  ASSERT_TRUE(compose::delete_draft(ctx(), d.id));
  // Rows are in the order they were queued. Only the deleted draft's upsert is cancelled; the
  // other draft's stays, as rows are matched by draft and not by kind alone.
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:cancelled", "draft_upsert:pending",
                                                "draft_delete:pending"}));
  EXPECT_EQ(ctx().read()->query_one<std::string>("SELECT op_key FROM outbox WHERE kind = 'draft_delete'").value(),
            "draft:" + std::to_string(d.id));
  auto listed = compose::list_drafts(ctx()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, other.id);
  // To its users a deleted draft is simply missing, so reading, deleting and saving it give the
  // same error as an id that never existed, and a late save cannot bring it back.
  const std::string missing = "not found: draft " + std::to_string(d.id);
  EXPECT_EQ(compose::get_draft(ctx(), d.id).error().display(), missing);
  EXPECT_EQ(compose::delete_draft(ctx(), d.id).error().display(), missing);
  auto in = input();
  in.id = d.id;
  EXPECT_EQ(compose::save_with(ctx(), in, std::nullopt).error().display(), missing);
  EXPECT_EQ(outbox().size(), 3u);
}

TEST_F(DraftsTest, OnlyEditingAndFailedDraftsChange) {
  auto d = save(input());
  auto in = input("Again");
  in.id = d.id;
  // In these states the mail may be on its way or already out, so an edit would make the draft
  // differ from what was sent.
  for (std::string_view state : {"scheduled", "sending", "sent", "uncertain"}) {
    exec("UPDATE drafts SET state = '" + std::string(state) + "' WHERE id = " + std::to_string(d.id));
    const std::string err = "invalid input: draft " + std::to_string(d.id) + " is " + std::string(state) +
                            "; cancel the send first";
    EXPECT_EQ(compose::save_with(ctx(), in, std::nullopt).error().display(), err);
    EXPECT_EQ(compose::delete_draft(ctx(), d.id).error().display(), err);
    // The database file serves as a path that surely exists, so the refusal comes from the draft's
    // state and not from the file.
    EXPECT_EQ(compose::attach_file(ctx(), d.id, t.db_path).error().display(), err);
  }
  exec("UPDATE drafts SET state = 'failed' WHERE id = " + std::to_string(d.id));
  // Saving a failed draft puts it back to editing.
  EXPECT_EQ(save(in).state, "editing");
  in.id = 9999;
  EXPECT_EQ(compose::save_with(ctx(), in, std::nullopt).error().display(), "not found: draft 9999");
  // A save with an unknown id fails and does not insert a new draft, so the one row from the start
  // is still alone.
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 1);
}

TEST_F(DraftsTest, ChoosesAndChecksTheAccount) {
  const auto [m2, t2] = add(two, {.id = "m2", .thread = "t2", .date = 10});
  const std::int64_t missing = 9999;
  const std::string mismatch = "invalid input: the draft and the mail it answers are in different accounts";
  struct Case {
    const char* name;
    std::optional<std::int64_t> default_account;  // the accounts.default setting
    std::optional<std::int64_t> account, thread, reply;
    std::variant<std::int64_t, std::string> want;  // the account, or the error
  };
  // The owner of the thread or message answered decides first, and an accountId given must agree
  // with it. Without mail to answer, accountId wins, then the setting if it names an existing
  // account, then the smallest id. A missing thread has no owner, so it gives the mismatch error
  // even when no accountId is set.
  const Case cases[] = {
      {"setting names an account", two, {}, {}, {}, two},
      {"no setting: smallest id", {}, {}, {}, {}, one},
      {"setting names no account", missing, {}, {}, {}, one},
      {"the thread's owner beats the setting", one, {}, t2, {}, two},
      {"the message's owner", one, {}, {}, m2, two},
      {"accountId beats the setting", two, one, {}, {}, one},
      {"accountId against the thread", {}, one, t2, {}, mismatch},
      {"accountId against the message", {}, one, {}, m2, mismatch},
      {"missing thread", {}, {}, missing, {}, mismatch},
      {"missing thread with accountId", {}, two, missing, {}, mismatch},
  };
  for (const auto& c : cases) {
    {
      auto db = ctx().write();
      // Cleared for each case, or one without a setting would inherit the account of the case
      // before it.
      ASSERT_TRUE(db->exec("DELETE FROM settings WHERE key = 'accounts.default'"));
      if (c.default_account) ASSERT_TRUE(store::set_setting(*db, "accounts.default", *c.default_account));
    }
    auto in = input();
    in.account_id = c.account;
    in.thread_id = c.thread;
    in.in_reply_to = c.reply;
    auto r = compose::save_with(ctx(), in, std::nullopt);
    if (const auto* acct = std::get_if<std::int64_t>(&c.want)) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->account_id, *acct) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), std::get<std::string>(c.want)) << c.name;
    }
  }
  // A text setting counts as 0, so the smallest id wins.
  ASSERT_TRUE(store::set_setting(*ctx().write(), "accounts.default", "2"));
  // Account two has id 2, so reading the text "2" as a number would have picked it.
  EXPECT_EQ(save(input()).account_id, one);

  // An update never moves the draft; a thread given replaces the stored one, none keeps it.
  auto d = save(input());
  auto in = input();
  in.id = d.id;
  in.account_id = two;
  EXPECT_EQ(compose::save_with(ctx(), in, std::nullopt).error().display(),
            "invalid input: a draft cannot move to another account");
  const auto t1 = add(one, {.id = "m1", .thread = "t1", .date = 10}).second;
  in.account_id.reset();
  in.thread_id = t1;
  EXPECT_EQ(save(in).thread_id, t1);
  in.thread_id.reset();
  EXPECT_EQ(save(in).thread_id, t1);
  // The thread belongs to account two and the draft to one. The refusal must also leave the stored
  // thread as it was, which the last check reads back.
  in.thread_id = t2;
  EXPECT_EQ(compose::save_with(ctx(), in, std::nullopt).error().display(), mismatch);
  EXPECT_EQ(compose::get_draft(ctx(), d.id).value().thread_id, t1);
}

TEST_F(DraftsTest, NoAccountNoDraft) {
  exec("DELETE FROM accounts");
  EXPECT_EQ(compose::save_with(ctx(), input(), std::nullopt).error().display(),
            "invalid input: no account to send from");
  // Neither count can be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(count("SELECT count(*) FROM drafts") + count("SELECT count(*) FROM outbox"), 0);
}

TEST_F(DraftsTest, ListsLiveDraftsOfEveryAccountNewestFirst) {
  std::vector<std::int64_t> ids;
  for (auto acct : {one, two, one, two, one, one}) {
    auto in = input();
    in.account_id = acct;
    ids.push_back(save(in).id);
  }
  // updated_at: ids[0..5] = 5, 7, 7, 1, 9, 3; states leave out sent and deleted only.
  const std::pair<int, const char*> rows[] = {{5, "editing"}, {7, "scheduled"}, {7, "failed"},
                                              {1, "uncertain"}, {9, "sent"},    {3, "deleted"}};
  for (std::size_t i = 0; i < ids.size(); ++i)
    exec("UPDATE drafts SET updated_at = " + std::to_string(rows[i].first) + ", state = '" + rows[i].second +
         "' WHERE id = " + std::to_string(ids[i]));
  exec("UPDATE drafts SET to_json = 'not json' WHERE id = " + std::to_string(ids[0]));
  std::vector<std::int64_t> listed;
  const auto drafts = compose::list_drafts(ctx()).value();
  for (const auto& d : drafts) listed.push_back(d.id);
  // Newest first gives 7, 7, 5, 1, and the two drafts at 7 come with the higher id first. The sent
  // draft, though newest at 9, and the deleted one are left out.
  EXPECT_EQ(listed, (std::vector<std::int64_t>{ids[2], ids[1], ids[0], ids[3]}));
  // Unreadable recipients count as none, so one bad row does not hide the whole list. A broken
  // attachment list is treated otherwise: there get_draft fails.
  EXPECT_TRUE(compose::get_draft(ctx(), ids[0]).value().to.empty());
  EXPECT_EQ(compose::get_draft(ctx(), ids[4]).value().state, "sent");
}

TEST_F(DraftsTest, AttachesFilesByPath) {
  const auto d = save(input());
  const std::string path = t.dir->file("report.pdf");
  std::ofstream(path) << "pdf";
  ASSERT_TRUE(compose::attach_file(ctx(), d.id, path));
  auto twice = compose::attach_file(ctx(), d.id, path);
  ASSERT_TRUE(twice) << twice.error().display();
  // Attaching a path again adds a second entry; entries are not matched by path.
  EXPECT_EQ(twice->kept_attachments, (std::vector<std::string>{"report.pdf", "report.pdf"}));
  EXPECT_GT(twice->updated_at, 0);
  EXPECT_EQ(outbox(), std::vector<std::string>{"draft_upsert:pending"});

  // A directory exists but cannot be attached, which is invalid input; a missing path below is an
  // I/O error instead.
  EXPECT_EQ(compose::attach_file(ctx(), d.id, t.dir->path().string()).error().display(),
            "invalid input: " + t.dir->path().string() + " is not a file");
  auto gone = compose::attach_file(ctx(), d.id, t.dir->file("missing.pdf"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Error::Kind::Io);
  EXPECT_EQ(compose::attach_file(ctx(), 9999, path).error().display(), "not found: draft 9999");
}

TEST_F(DraftsTest, BuilderDataCarriesTheAnsweredMessagesIds) {
  const auto t0 = add(one, {.id = "p1", .thread = "t0", .date = 5}).second;
  const auto answered =
      add(one, {.id = "m2", .thread = "t1", .date = 10, .extra_headers = "References: <m1@x> <m2@example.com>\r\n"})
          .first;
  auto in = input();
  in.in_reply_to = answered;
  const auto d = save(in);
  auto data = compose::load_data(*ctx().read(), d.id).value();
  EXPECT_EQ(data.account_email, "me@example.com");
  EXPECT_EQ(data.in_reply_to, "m2@example.com");
  // The References header already ends with the answered message's own id, which is therefore not
  // added again. The ids are held without their angle brackets.
  EXPECT_EQ(data.references, (std::vector<std::string>{"m1@x", "m2@example.com"}));
  EXPECT_EQ(data.provider_thread_id, std::nullopt);  // the draft names no thread

  // Without a stored Message-ID there is nothing to put in In-Reply-To, but the references still
  // come from the header kept with the message.
  exec("UPDATE messages SET rfc_message_id = NULL WHERE id = " + std::to_string(answered));
  data = compose::load_data(*ctx().read(), d.id).value();
  EXPECT_EQ(data.in_reply_to, std::nullopt);
  EXPECT_EQ(data.references, (std::vector<std::string>{"m1@x", "m2@example.com"}));

  in = input();
  in.thread_id = t0;
  const auto plain_draft = save(in);
  data = compose::load_data(*ctx().read(), plain_draft.id).value();
  EXPECT_EQ(data.provider_thread_id, "t0");
  EXPECT_TRUE(data.references.empty());
  ASSERT_TRUE(compose::delete_draft(ctx(), plain_draft.id));
  // Unlike get_draft, load_data still returns a deleted draft, so whoever builds from it has to
  // look at the state.
  EXPECT_EQ(compose::load_data(*ctx().read(), plain_draft.id).value().state, "deleted");
}

// Reopening a saved draft and choosing another From, with nothing else edited: the draft is saved under
// the new account at once, not discarded to wait for an edit that may never come.
TEST_F(DraftsTest, AnotherFromSavesTheReopenedDraftAtOnce) {
  auto in = input();
  in.attachments = std::vector<AttachmentUpload>{{"a.txt", "text/plain", 1, "eA=="}};
  const auto saved = save(in);
  const std::string path = t.dir->file("plan.txt");
  std::ofstream(path) << "plan";
  // The draft now has one inline upload and one file by path, so the move below must carry both
  // kinds of entry.
  const auto reopened = compose::attach_file(ctx(), saved.id, path).value();

  auto moved = compose::change_account(ctx(), reopened.id, two);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_NE(moved->id, reopened.id);
  EXPECT_EQ(moved->account_id, two);
  EXPECT_EQ(moved->state, "editing");
  // Only the three fields that must differ are copied over before comparing whole drafts, so any
  // other field the move lost would show.
  auto same = *moved;
  same.id = reopened.id;
  same.account_id = reopened.account_id;
  same.updated_at = reopened.updated_at;
  EXPECT_EQ(same, reopened);  // every field and attachment came along
  EXPECT_EQ(compose::get_draft(ctx(), reopened.id).error().display(),
            "not found: draft " + std::to_string(reopened.id));
  // A move is a delete in the old account and a new draft in the other: the first upsert is
  // cancelled, a delete is queued under the old id and an upsert under the new one.
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:cancelled", "draft_delete:pending",
                                                "draft_upsert:pending"}));
  // Choosing the account the draft already has returns it unchanged, with the same id and
  // updated_at.
  EXPECT_EQ(compose::change_account(ctx(), moved->id, two).value(), *moved);

  // A reply stays with its mail; sent, missing and unknown accounts change nothing.
  const auto thread = add(one, {.id = "m1", .thread = "t1", .date = 10}).second;
  auto reply_in = input();
  reply_in.thread_id = thread;
  const auto reply = save(reply_in);
  const auto outbox_before = outbox();
  EXPECT_EQ(compose::change_account(ctx(), reply.id, two).error().display(),
            "invalid input: the draft and the mail it answers are in different accounts");
  EXPECT_EQ(compose::change_account(ctx(), moved->id, 9999).error().display(), "not found: account 9999");
  exec("UPDATE drafts SET state = 'scheduled' WHERE id = " + std::to_string(moved->id));
  EXPECT_EQ(compose::change_account(ctx(), moved->id, one).error().display(),
            "invalid input: draft " + std::to_string(moved->id) + " is scheduled; cancel the send first");
  EXPECT_EQ(outbox(), outbox_before);
  // The two live drafts are the moved one and the reply; the refused moves made no further copies.
  EXPECT_EQ(count("SELECT count(*) FROM drafts WHERE state <> 'deleted'"), 2);
}

}  // namespace
}  // namespace vorlane
